/*
 * Turns typed hex text into bytes and judges edits of hex, period and rate fields, without any
 * state between calls. Parsing passes over whatever is not a hex digit, so it accepts text the
 * checks would refuse. The change checks look at the inserted stretch alone; the period one then
 * judges the whole new text as well.
 */
#include "bottombar/HexText.h"

#include "platform/Text.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

int ParseHexText(unsigned char* out, std::string_view text) {
    std::size_t digits = 0;
    for (char c : text) {
        const int v = HexDigitValue(c);
        if (v >= 0) {
            out[digits++] = static_cast<unsigned char>(v);
        }
    }
    // Packing in place works because i / 2 never passes i, so a digit is read before its slot is
    // reused. "1A 2" stores 1, A, 2 and returns 1 byte, 0x1A; the shifted 2 stays in out[1],
    // uncounted.
    for (std::size_t i = 0; i < digits; ++i) {
        if (i % 2 == 0) {
            out[i / 2] = static_cast<unsigned char>(out[i] << 4);
        } else {
            out[i / 2] = static_cast<unsigned char>(out[i / 2] | out[i]);
        }
    }
    return static_cast<int>(digits / 2);
}

std::vector<unsigned char> ParseHexText(std::string_view text) {
    std::vector<unsigned char> bytes(text.size());
    bytes.resize(static_cast<std::size_t>(ParseHexText(bytes.data(), text)));
    return bytes;
}

bool CheckHexInput(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    const char last = text.back();
    return HexDigitValue(last) >= 0 || last == ' ';
}

namespace {

// The characters a change from before to after put in: after without what the two share at
// the start and at the end.
std::string_view Inserted(std::string_view before, std::string_view after) {
    std::size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) {
        ++prefix;
    }
    std::size_t suffix = 0;
    // The suffix may not reach into the prefix: from "11" to "111" the prefix takes 2, leaving
    // suffix 0 and "1" as inserted. Overlap would make the length below wrap around.
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
        ++suffix;
    }
    return after.substr(prefix, after.size() - prefix - suffix);
}

} // namespace

bool CheckHexChange(std::string_view before, std::string_view after) {
    for (char c : Inserted(before, after)) {
        if (HexDigitValue(c) < 0 && c != ' ') {
            return false;
        }
    }
    return true;
}

PeriodInput CheckPeriodChange(std::string_view before, std::string_view after) {
    for (char c : Inserted(before, after)) {
        if (!IsDigit(c) && c != '-' && c != '+') {
            return {PeriodInput::Refused, 0};
        }
    }
    // A pure deletion inserts nothing, yet can still be refused here: "105" without its 1 leaves
    // "05".
    return CheckPeriodInput(after);
}

PeriodInput CheckPeriodInput(std::string_view text) {
    if (text.empty()) {
        return {PeriodInput::Empty, 0};
    }
    if (text.front() == '0' || !IsDigit(text.back())) {
        return {PeriodInput::Refused, 0};
    }
    return {PeriodInput::Accepted, DecimalValue(text)};
}

std::optional<int32_t> CheckRateInput(std::string_view text) {
    return DecimalIn(text, TYPED_RATE_MIN, TYPED_RATE_MAX);
}
