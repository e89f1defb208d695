/*
 * Checks the list of sent texts that Up and Down walk through. Older takes the text being edited
 * and keeps it when browsing starts, and Newer hands it back after the newest entry. Add and
 * StopBrowsing both end the browsing.
 */
#include "bottombar/SendHistory.h"

#include <gtest/gtest.h>

namespace {

TEST(SendHistory, UpGoesBackDownComesForwardToTheTextBeingEdited) {
    SendHistory h;
    EXPECT_EQ(h.Older("draft"), std::nullopt); // nothing sent yet
    EXPECT_EQ(h.Newer(), std::nullopt);
    for (const char* text : {"a", "b", "", "c"}) {
        h.Add(text);
    }
    EXPECT_EQ(h.Size(), 3u); // the empty text is not kept
    // Each step: Up (with the text shown) or Down, and what it gives.
    struct Step {
        bool up;
        std::optional<std::string> gives;
    };
    // Up at the oldest entry gives nothing and stays on "a", so the next Down gives "b". Getting
    // the draft back ends the walk, and Up then starts again at "c".
    const Step steps[] = {
        {true, "c"},  {true, "b"},      {true, "a"},           {true, std::nullopt}, {false, "b"},
        {false, "c"}, {false, "draft"}, {false, std::nullopt}, {true, "c"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.up ? h.Older("draft") : h.Newer(), s.gives);
    }
    EXPECT_TRUE(h.Browsing());
    h.StopBrowsing();
    EXPECT_EQ(h.Older("edited"), "c");
    EXPECT_EQ(h.Newer(), "edited");
}

TEST(SendHistory, ATextSentAgainMovesToTheNewestAndOnlyFiftyAreKept) {
    SendHistory h;
    h.Add("a");
    h.Add("b");
    h.Add("a");
    EXPECT_EQ(h.Size(), 2u);
    EXPECT_EQ(h.Older(""), "a");
    EXPECT_EQ(h.Older(""), "b");
    h.Add("b"); // ends the browsing
    EXPECT_FALSE(h.Browsing());
    EXPECT_EQ(h.Older(""), "b");

    SendHistory full;
    for (int i = 1; i <= 60; ++i) {
        full.Add(std::to_string(i));
    }
    EXPECT_EQ(full.Size(), SendHistory::kDepth);
    std::optional<std::string> last;
    for (std::optional<std::string> t = full.Older(""); t; t = full.Older("")) {
        last = t;
    }
    // Of 1 to 60 the newest fifty stay, 11 to 60, and the walk back ends on the oldest.
    EXPECT_EQ(last, "11");
}

} // namespace
