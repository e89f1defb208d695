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

std::string_view PeriodTextAfterRefusals(std::string_view text) {
    while (CheckPeriodInput(text).result == PeriodInput::Refused) {
        text.remove_suffix(1);
    }
    return text;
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
