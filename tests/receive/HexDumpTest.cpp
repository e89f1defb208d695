#include "receive/HexDump.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(HexDump, ParsesTheHexDisplayForm) {
    struct Case {
        std::string text;
        Bytes bytes;
    };
    const Case cases[] = {
        {"41 42 0D 0A ", {0x41, 0x42, 0x0D, 0x0A}},
        {"1 42 43", {0x42, 0x43}}, // a lone digit at the start is skipped
        {"4142", {0x41}},          // only a pair at the start or after a blank counts
        {" 41", {0x41}},
        {"", {}},
        {"4", {}},
        {"41 4", {0x41}}, // a lone digit at the end
        {"41 4g 43", {0x41, 0x43}},
        {"ff FF aB", {0xFF, 0xFF, 0xAB}},
        {"00 0D FF ", {0x00, 0x0D, 0xFF}},
        {"  41  42", {0x41, 0x42}},
        {"zz 41", {0x41}},
        // Time stamps between packets are not bytes, also when the selection starts in one.
        {"[15:30:12.345] 41 42 \n[15:30:12.400] 43 ", {0x41, 0x42, 0x43}},
        {"30:12.345] 41", {0x41}},
        {"12.345] 41", {0x41}},
        {"45] 41", {0x41}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseHexDump(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(HexDump, StopsAtTheGivenLength) {
    char text[] = "41 42 43";
    EXPECT_EQ(ParseHexDump(text, 4), 1u); // "41 4": the pair 42 is cut by the length
    char more[] = "41 42 43";
    EXPECT_EQ(ParseHexDump(more, 8), 3u);
    EXPECT_EQ(static_cast<unsigned char>(more[2]), 0x43);
}

} // namespace
