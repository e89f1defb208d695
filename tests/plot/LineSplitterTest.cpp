#include "plot/LineSplitter.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Got {
    std::string text;
    uint64_t start;
    bool cut;
    bool operator==(const Got&) const = default;
};

void PrintTo(const Got& got, std::ostream* out) {
    *out << '"' << got.text << "\" at " << got.start << (got.cut ? " cut" : "");
}

std::vector<Got> Split(const std::string& bytes, size_t cut, size_t cap) {
    LineSplitter splitter(cap);
    std::vector<Got> lines;
    const auto take = [&](const LineSplitter::Line& line) {
        lines.push_back({std::string(line.text), line.start, line.cut});
    };
    splitter.Feed(bytes.data(), cut, 0, take);
    splitter.Feed(bytes.data() + cut, bytes.size() - cut, cut, take);
    return lines;
}

// Every line end (LF, CR LF, CR), with the bytes fed in two chunks cut at every place, also
// between the CR and LF of a pair: the same lines at the same offsets.
TEST(LineSplitter, EndsLinesAtEveryKindOfEndWhereverTheChunksAreCut) {
    const std::string bytes = "a,1\nb\r\nc\rd\r\r\ne\n\n" + std::string(10, 'x') + "\ny";
    const std::vector<Got> expected = {
        {"a,1", 0, false}, {"b", 4, false},  {"c", 7, false}, {"d", 9, false},
        {"", 11, false},   {"e", 13, false}, {"", 15, false}, {"xxxxxx", 16, true},
    };
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        EXPECT_EQ(Split(bytes, cut, 6), expected) << "cut at " << cut;
    }
}

// A line of megabytes keeps only its first bytes; the lines after it come as before.
TEST(LineSplitter, KeepsOnlyTheCapOfALongLine) {
    LineSplitter splitter(16);
    std::vector<Got> lines;
    const auto take = [&](const LineSplitter::Line& line) {
        lines.push_back({std::string(line.text), line.start, line.cut});
    };
    const std::string chunk(1 << 20, '7');
    for (int i = 0; i < 8; ++i) {
        splitter.Feed(chunk.data(), chunk.size(), uint64_t(i) << 20, take);
    }
    splitter.Feed("\n1,2\n", 5, 8u << 20, take);
    const std::vector<Got> expected = {{std::string(16, '7'), 0, true},
                                       {"1,2", (8u << 20) + 1, false}};
    EXPECT_EQ(lines, expected);
}

} // namespace
