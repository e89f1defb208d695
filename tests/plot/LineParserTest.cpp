/*
 * Tests how lines of text become numeric samples, one value per series. A table drives a parser
 * through the lines of each case and checks the last line's values together with the state that
 * builds up over the lines: the series' names, their order and the count of skipped lines. A
 * series without a usable number holds NaN, which never equals itself, so values are compared
 * through SameValues. A second test goes past the limit on series and then checks that Reset
 * starts afresh.
 */
#include "plot/LineParser.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr double N = std::nan("");

// NaN equal to NaN: a series the line gave no sample for.
bool SameValues(const std::vector<double>& a, const std::vector<double>& b) {
    // Checked first because the loop indexes b by a's length. It also tells a series that is
    // absent from one that is present but holds NaN.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) {
            return false;
        }
    }
    return true;
}

std::string Show(const std::vector<double>& values) {
    std::string text = "[";
    for (const double v : values) {
        // A size above 1 means a value already follows the bracket, so no comma comes before the
        // first value.
        text += (text.size() > 1 ? ", " : "") + std::to_string(v);
    }
    return text + "]";
}

struct Case {
    const char* what;
    std::vector<std::string> lines; // parsed in turn; the last one is checked
    bool taken;                     // the last line gave samples
    std::vector<double> values;     // its values, by series
    std::vector<std::string> names; // every series' name after it
    uint64_t skipped;               // lines skipped in all
};

TEST(LineParser, ReadsTheFormsDevicesPrint) {
    // Two things carry over between lines. A line of words counts as skipped unless data of the
    // same width follows: "volts" then "1.5" ends with 0 skipped, three words before two columns
    // with 1. Series also keep their places: after "a:1 b:2", the line "b:3 c:4" gives NaN for a,
    // 3 for b, and adds c as the third.
    const std::vector<Case> cases = {
        {"commas", {"1,2,3"}, true, {1, 2, 3}, {"1", "2", "3"}, 0},
        {"blanks and tabs", {"  1 2\t\t3 "}, true, {1, 2, 3}, {"1", "2", "3"}, 0},
        {"semicolons with blanks", {"1; 2 ;3"}, true, {1, 2, 3}, {"1", "2", "3"}, 0},
        {"signs, exponents, a leading point",
         {"-1.5e3,+2,.5,1E-2"},
         true,
         {-1500, 2, 0.5, 0.01},
         {"1", "2", "3", "4"},
         0},
        {"trailing separator", {"4,5,"}, true, {4, 5}, {"1", "2"}, 0},
        {"empty column keeps the places", {"1,,3"}, true, {1, N, 3}, {"1", "2", "3"}, 0},
        {"name:value", {"temp:21.5 hum:40"}, true, {21.5, 40}, {"temp", "hum"}, 0},
        {"name=value with commas", {"temp=21.5,hum=40"}, true, {21.5, 40}, {"temp", "hum"}, 0},
        {"name: value", {"temp: 21.5, hum: 40"}, true, {21.5, 40}, {"temp", "hum"}, 0},
        {"names keep the order first seen",
         {"a:1 b:2", "b:3 c:4"},
         true,
         {N, 3, 4},
         {"a", "b", "c"},
         0},
        {"a series that appears late", {"1,2", "1,2,3"}, true, {1, 2, 3}, {"1", "2", "3"}, 0},
        {"a header names the columns",
         {"time,volts", "1,2.5"},
         true,
         {1, 2.5},
         {"time", "volts"},
         0},
        {"a header of another width names nothing",
         {"time volts amps", "1,2"},
         true,
         {1, 2},
         {"1", "2"},
         1},
        {"a line of words with nothing after it", {"hello world"}, false, {}, {}, 1},
        {"nan and inf hold their places",
         {"1,nan,inf,-inf"},
         true,
         {1, N, N, N},
         {"1", "2", "3", "4"},
         0},
        {"out of a double's range",
         {"1e400," + std::string(400, '9')},
         true,
         {N, N},
         {"1", "2"},
         0},
        {"a number with a unit is no number", {"21.5C"}, false, {}, {}, 1},
        {"a decimal comma is a separator", {"3,5"}, true, {3, 5}, {"1", "2"}, 0},
        {"a clock time is no pair", {"12:00:01 5"}, false, {}, {}, 1},
        {"noise", {std::string("\x01\x02\xff,\x80", 5)}, false, {}, {}, 1},
        {"empty line", {""}, false, {}, {}, 1},
        {"hex is no number", {"0x1F"}, false, {}, {}, 1},
        {"a name without value", {"temp: hum:3"}, false, {}, {}, 1},
        {"text between numbers",
         {"Booting ESP32 now", "1", "wifi is up", "2"},
         true,
         {2},
         {"1"},
         2},
        {"a word before a single column names it", {"volts", "1.5"}, true, {1.5}, {"volts"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new parser, since names and the skipped count outlive a line.
        LineParser parser;
        std::vector<double> values;
        bool taken = false;
        for (const std::string& line : c.lines) {
            taken = parser.Parse(line, values);
        }
        EXPECT_EQ(taken, c.taken);
        // What values holds after a line that gave no samples is left unchecked.
        if (c.taken) {
            EXPECT_TRUE(SameValues(values, c.values)) << Show(values);
        }
        std::vector<std::string> names;
        for (size_t s = 0; s < parser.SeriesCount(); ++s) {
            names.push_back(parser.Name(s));
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(parser.SkippedLines(), c.skipped);
        EXPECT_FALSE(parser.Capped());
    }
}

// A thousand names on one line, then columns beyond the cap: the first series are kept, the rest
// left out and said so; memory stays with the kept ones.
TEST(LineParser, KeepsAtMostTheCapOfSeries) {
    std::string line;
    for (int i = 0; i < 1000; ++i) {
        // Name, position and value share the number i, so n63 and 63 at index 63 show that the
        // first series were kept, in order.
        line += "n" + std::to_string(i) + ":" + std::to_string(i) + " ";
    }
    LineParser parser;
    std::vector<double> values;
    ASSERT_TRUE(parser.Parse(line, values));
    EXPECT_EQ(parser.SeriesCount(), LineParser::kMaxSeries);
    ASSERT_EQ(values.size(), LineParser::kMaxSeries);
    EXPECT_EQ(values[63], 63);
    EXPECT_EQ(parser.Name(63), "n63");
    EXPECT_TRUE(parser.Capped());

    ASSERT_TRUE(parser.Parse("1,2", values)); // no room for columns either
    EXPECT_EQ(parser.SeriesCount(), LineParser::kMaxSeries);

    // The count of 2 below shows that the old names are gone too: had they stayed, it would still
    // stand at the cap.
    parser.Reset();
    EXPECT_FALSE(parser.Capped());
    ASSERT_TRUE(parser.Parse("1,2", values));
    EXPECT_EQ(parser.SeriesCount(), 2u);
}

} // namespace
