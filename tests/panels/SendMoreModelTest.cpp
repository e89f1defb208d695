/*
 * Drives the row cycle and the text helpers of the model directly, with no panel on screen. The
 * cycle tests fill m_rowText and m_periodText, call StartCycleAt, and then step the model with
 * CycleTick, whose callback receives the 0-based row to send. The label comes separately from
 * CycleLabelUpdate, which yields text only when it has changed, so the tests carry the current
 * label along in a string of their own. The remaining tests cover the period text, cutting text to
 * an edit limit, and the string that holds one hex flag per row.
 */
#include "panels/SendMoreModel.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Row numbers are 1-based, as the labels show them, while m_rowText is 0-based, hence the minus
// one; a number below 1 would index outside the rows. The text is "row" plus the number, so every
// listed row counts as filled.
SendMoreModel WithRows(std::initializer_list<int> rowNumbers, const char* period = "1000") {
    SendMoreModel model;
    for (const int number : rowNumbers) {
        model.m_rowText[static_cast<std::size_t>(number - 1)] = "row" + std::to_string(number);
    }
    model.m_periodText = period;
    // Comes after the rows and the period are set, because the count, the position and m_periodMs
    // are worked out from them here. Rows changed later need RowTextChanged to be noticed.
    model.StartCycleAt();
    return model;
}

// Row numbers (1-based) sent by the next ticks, with the label written at each send.
struct Tick {
    // 0 is no row: RunTicks uses it, with the label "stopped", for the tick on which the model
    // ends the cycle.
    int row;
    std::string label;
    bool operator==(const Tick&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so a wrong
// tick shows its row and label and not its raw bytes.
void PrintTo(const Tick& t, std::ostream* out) {
    *out << "{row " << t.row << ", \"" << t.label << "\"}";
}

// label: what the counter shows, kept up to date across calls.
std::vector<Tick> RunTicks(SendMoreModel& model, int ticks, std::string& label) {
    std::vector<Tick> sent;
    for (int i = 0; i < ticks; ++i) {
        // The label is asked for inside the callback because the position moves on once the send
        // is over. An empty update means the text is unchanged, so the label carried in from
        // before is recorded again: with row 1 alone filled, "1/1" repeats on each tick.
        const bool running = model.CycleTick([&](int row) {
            // The panel's send writes the label while the position is still the row sent.
            if (auto text = model.CycleLabelUpdate()) {
                label = *text;
            }
            sent.push_back({row + 1, label});
        });
        // A stopped cycle adds one marker and ends the loop, so the result can be shorter than the
        // number of ticks asked for.
        if (!running) {
            sent.push_back({0, "stopped"});
            break;
        }
    }
    return sent;
}

struct CycleCase {
    const char* name;
    std::vector<int> rows;
    // The label before any tick: the row due next, a slash, and the number of filled rows. Rows 1
    // and 3 give "3/2", since row 3 goes first.
    const char* firstLabel;
    std::vector<Tick> ticks;
};

class CycleOrder : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CycleOrder, SendsTheFilledRowsInTurn) {
    const CycleCase& c = GetParam();
    SendMoreModel model;
    for (const int number : c.rows) {
        model.m_rowText[static_cast<std::size_t>(number - 1)] = "x";
    }
    model.m_periodText = "1000";
    model.StartCycleAt();
    const std::optional<std::string> first = model.CycleLabelUpdate();
    ASSERT_TRUE(first.has_value()); // the first update always writes
    EXPECT_EQ(*first, c.firstLabel);
    std::string label = *first;
    // The length of the expected list also sets how many ticks run, so a cycle that stops early
    // shows up as a difference in the list.
    EXPECT_EQ(RunTicks(model, static_cast<int>(c.ticks.size()), label), c.ticks);
}

// The position skips empty rows and wraps from the last row to the first: with rows 1 and 19
// filled the order is 19, 1, 19. The case names become part of the test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, CycleOrder,
    ::testing::Values(
        CycleCase{"Rows2And5", {2, 5}, "2/2", {{2, "2/2"}, {5, "5/2"}, {2, "2/2"}, {5, "5/2"}}},
        // Start counts as if row 1 had just been sent: row 1 comes last in the first pass.
        CycleCase{"Rows1And3", {1, 3}, "3/2", {{3, "3/2"}, {1, "1/2"}, {3, "3/2"}}},
        CycleCase{"OnlyRow1", {1}, "1/1", {{1, "1/1"}, {1, "1/1"}, {1, "1/1"}}},
        CycleCase{"OnlyRow19", {19}, "19/1", {{19, "19/1"}, {19, "19/1"}}},
        CycleCase{"Rows1And19", {1, 19}, "19/2", {{19, "19/2"}, {1, "1/2"}, {19, "19/2"}}},
        CycleCase{"NoRows", {}, "0/0", {{0, "stopped"}}}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

TEST(SendMoreCycle, TypingIntoARowMakesItTheNextOne) {
    SendMoreModel model = WithRows({2, 5});
    std::string label = model.CycleLabelUpdate().value_or("");
    ASSERT_EQ(RunTicks(model, 1, label), (std::vector<Tick>{{2, "2/2"}})); // now at row 5
    model.m_rowText[6] = "typed";
    // Index 6 is row 7. Filling it raises the count from 2 to 3 and moves the position there,
    // ahead of row 5, which was due. Row 5 then waits for the wrap: 7, 2, 5.
    ASSERT_TRUE(model.RowTextChanged(6));
    EXPECT_EQ(model.m_rowCount, 3);
    label = model.CycleLabelUpdate().value_or("");
    EXPECT_EQ(label, "7/3");
    EXPECT_EQ(RunTicks(model, 3, label), (std::vector<Tick>{{7, "7/3"}, {2, "2/3"}, {5, "5/3"}}));
}

TEST(SendMoreCycle, EmptyingARowKeepsPositionAndCount) {
    SendMoreModel model = WithRows({2, 5});
    std::string label = model.CycleLabelUpdate().value_or("");
    model.m_rowText[1].clear();
    // False means that nothing was recomputed: the position stays on the emptied row and the count
    // stays 2, so the label is still "2/2" and there is no update to write.
    EXPECT_FALSE(model.RowTextChanged(1));
    EXPECT_EQ(model.m_cycleRow, 1);
    EXPECT_EQ(model.m_rowCount, 2);
    EXPECT_FALSE(model.CycleLabelUpdate().has_value());
    // The emptied row is sent (nothing), then the position moves on to the filled one.
    EXPECT_EQ(RunTicks(model, 3, label), (std::vector<Tick>{{2, "2/2"}, {5, "5/2"}, {5, "5/2"}}));
}

TEST(SendMoreCycle, AllRowsClearedStopsAfterOneMoreTick) {
    SendMoreModel model = WithRows({3});
    model.m_rowText[2].clear(); // "Clear All": position and count are not recomputed
    std::vector<int> sent;
    // The position still points at row 3, so this tick sends index 2 and returns true. The search
    // for the next filled row then finds none and leaves -1, on which the second tick returns
    // false without calling back.
    EXPECT_TRUE(model.CycleTick([&](int r) { sent.push_back(r); }));
    EXPECT_EQ(sent, std::vector<int>{2});
    EXPECT_EQ(model.m_cycleRow, -1);
    EXPECT_FALSE(model.CycleTick([&](int r) { sent.push_back(r); }));
    EXPECT_EQ(sent.size(), 1u);
}

TEST(SendMoreCycle, LabelWritesOnlyOnChange) {
    SendMoreModel model = WithRows({4});
    EXPECT_EQ(model.CycleLabelUpdate(), "4/1");
    EXPECT_FALSE(model.CycleLabelUpdate().has_value());
    model.m_rowText[8] = "x";
    // Row 9 becomes the next one and the count rises to 2, so the label changes from "4/1" to
    // "9/2" and is handed out again.
    model.RowTextChanged(8);
    EXPECT_EQ(model.CycleLabelUpdate(), "9/2");
}

TEST(SendMoreCycle, PeriodBelowOneNeverRuns) {
    struct Case {
        const char* period;
        int ms;
        bool runs;
    };
    // The period text is read as a leading integer: spaces before it are skipped, anything after
    // it is dropped, and text without a number gives 0. So " 25x" is 25 ms, and "abc" is 0 and
    // cannot run.
    for (const Case& c :
         {Case{"1000", 1000, true}, Case{"1", 1, true}, Case{"0", 0, false}, Case{"-5", -5, false},
          Case{"", 0, false}, Case{"abc", 0, false}, Case{" 25x", 25, true}}) {
        SendMoreModel model = WithRows({2}, c.period);
        EXPECT_EQ(model.m_periodMs, c.ms) << c.period;
        EXPECT_EQ(model.CycleCanRun(true), c.runs) << c.period;
        EXPECT_FALSE(model.CycleCanRun(false)) << c.period;
    }
    // A valid period is not enough by itself: with no filled row there is nothing to send, so the
    // cycle cannot run.
    SendMoreModel empty = WithRows({}, "1000");
    EXPECT_FALSE(empty.CycleCanRun(true));
}

TEST(SendMoreText, CutToEditLimitCountsAsTheEditDoes) {
    struct Case {
        std::string text;
        int limit;
        std::string expected;
    };
    const std::string a300(300, 'a');
    const std::string han = "汉";                 // 3 bytes, one unit
    const std::string emoji = "\xF0\x9F\x98\x80"; // 4 bytes, two units
    // The limit counts UTF-16 units, not bytes, and a character is kept whole or dropped. Six
    // letters plus the two-unit emoji make 8, over the limit of 7, so just the letters remain;
    // five letters plus the emoji make exactly 7 and all of it stays.
    for (const Case& c : {
             Case{a300, 250, std::string(250, 'a')},
             Case{"short", 250, "short"},
             Case{std::string(30, 'd'), 30, std::string(30, 'd')},
             Case{"123456789012", 8, "12345678"},
             Case{han + han + han, 2, han + han},
             Case{"abcdef" + emoji, 7, "abcdef"}, // the pair would not fit
             Case{"abcde" + emoji, 7, "abcde" + emoji},
             Case{"", 8, ""},
         }) {
        EXPECT_EQ(CutToEditLimit(c.text, c.limit), c.expected) << c.text << " @" << c.limit;
    }
}

TEST(SendMoreText, HexFlagsAreOnePerRowAndCompletedWithZeros) {
    // The normal form has 19 characters, one for each row: shorter text is filled up with '0' on
    // the right, longer text is cut.
    EXPECT_EQ(NormalisedHexFlags("1"), "1" + std::string(18, '0'));
    EXPECT_EQ(NormalisedHexFlags(""), std::string(19, '0'));
    EXPECT_EQ(NormalisedHexFlags(std::string(20, '1')), std::string(19, '1'));
    std::string flags = "10";
    // The text is brought to its normal length first, so "10" grows to 19 characters before index
    // 4 is set, and flag 0 keeps its value.
    SetHexFlag(flags, 4, true);
    EXPECT_EQ(flags, "1000100000000000000");
    SetHexFlag(flags, 0, false);
    EXPECT_EQ(flags, "0000100000000000000");
    SetHexFlag(flags, 19, true); // no such row
    EXPECT_EQ(flags, "0000100000000000000");
    EXPECT_TRUE(HexFlag("0x", 1)); // any character but '0' is a hex row
    EXPECT_FALSE(HexFlag("0x", 0));
    // Reading needs no normalised text: an index past the end counts as not set.
    EXPECT_FALSE(HexFlag("0x", 5));
}

} // namespace
