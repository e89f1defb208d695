/*
 * Runs the parsers for typed hex, send periods and baud rates over tables of inputs and expected
 * results. The rows pin down where they differ: ParseHexText skips what it can't use,
 * CheckHexInput judges a text by its end, and the period and rate checks can refuse. The loops
 * print the input on failure, so a new rule needs just a new row.
 */
#include "bottombar/HexText.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(HexText, ParseHexText) {
    struct Case {
        const char* text;
        Bytes bytes;
    };
    // Hex digits pair up in order across whatever stands between them, and a last digit without a
    // partner is dropped. "1 23" holds 1, 2, 3 and gives 0x12; "0x1F" holds 0, 1, F and gives
    // 0x01, the x being skipped like a separator.
    const Case cases[] = {
        {"AA 55", {0xAA, 0x55}},
        {"55 AA", {0x55, 0xAA}},
        {"AA55", {0xAA, 0x55}},
        {"A A 5 5", {0xAA, 0x55}},
        {"A-A-5-5", {0xAA, 0x55}},
        {"1 23", {0x12}},
        {"0x1F", {0x01}},
        {"ABC", {0xAB}},
        {"aa bb", {0xAA, 0xBB}},
        {"", {}},
        {"xyz ,;", {}},
        {"\x80\xff"
         "12\t34",
         {0x12, 0x34}},
        {"0g0", {0x00}},
        {"00 0D FF", {0x00, 0x0D, 0xFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseHexText(c.text), c.bytes) << c.text;
    }
    // The caller's buffer needs only one byte per character of the text.
    unsigned char out[8];
    EXPECT_EQ(ParseHexText(out, "01234567"), 4);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0x23, 0x45, 0x67}));
}

TEST(HexText, CheckHexInputLooksAtTheLastCharacterOnly) {
    for (const char* ok : {"", "A", "aa ", "09", "fF", "g1", "xx f"}) {
        EXPECT_TRUE(CheckHexInput(ok)) << ok;
    }
    // The tab is refused here although ParseHexText skips it; a space passes.
    for (const char* bad : {"g", "AA g", "1,", "12\t", "A\x80"}) {
        EXPECT_FALSE(CheckHexInput(bad)) << bad;
    }
}

TEST(HexText, CheckPeriodInput) {
    struct Case {
        const char* text;
        PeriodInput::Result result;
        int32_t period;
    };
    // Reading stops at the first letter, so "1a2" gives 1, while a letter at the end refuses the
    // text.
    const Case cases[] = {
        {"", PeriodInput::Empty, 0},         {"0", PeriodInput::Refused, 0},
        {"05", PeriodInput::Refused, 0},     {"12a", PeriodInput::Refused, 0},
        {"1a2", PeriodInput::Accepted, 1},   {"1000", PeriodInput::Accepted, 1000},
        {"500", PeriodInput::Accepted, 500}, {"99999999", PeriodInput::Accepted, 99999999},
        {"-5", PeriodInput::Accepted, -5},   {" 7", PeriodInput::Accepted, 7},
    };
    for (const Case& c : cases) {
        const PeriodInput p = CheckPeriodInput(c.text);
        EXPECT_EQ(p.result, c.result) << c.text;
        EXPECT_EQ(p.period, c.period) << c.text;
    }
}

TEST(HexText, CheckRateInputTakesDecimalRatesFrom50To20Million) {
    struct Case {
        const char* text;
        std::optional<int32_t> rate;
    };
    // Both limits are inclusive. The long row of nines does not fit even 64 bits and must not wrap
    // round into the range.
    const Case cases[] = {
        {"50", 50},
        {"20000000", 20000000},
        {" 31250 ", 31250},
        {"0009600", 9600},
        {"49", std::nullopt},
        {"0", std::nullopt},
        {"20000001", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"96 00", std::nullopt},
        {"+9600", std::nullopt},
        {"-9600", std::nullopt},
        {"9600.0", std::nullopt},
        {"0x2580", std::nullopt},
        {"9600\t", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckRateInput(c.text), c.rate) << c.text;
    }
}

} // namespace
