#pragma once
// Hex text of the send lines and the send panel, and the input rules of their edits.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Packs the stream of hex digits of text into bytes, two digits a byte; every other character is
// skipped and an odd last digit dropped. out needs room for text.size() bytes (digits are
// stored one a byte before they are packed in place). Returns the number of bytes.
int ParseHexText(unsigned char* out, std::string_view text);
std::vector<unsigned char> ParseHexText(std::string_view text);

// Typing rule of a hex-mode edit: only the last character is examined.
bool CheckHexInput(std::string_view text);
// The same rule for any change (typing anywhere, a paste, a drop): every character the change
// from before to after put in must be a hex digit or a blank.
bool CheckHexChange(std::string_view before, std::string_view after);

struct PeriodInput {
    enum Result { Empty, Refused, Accepted };
    Result result = Empty;
    int32_t period = 0; // milliseconds, when accepted
};
// Rule of a period edit: refused when it starts with '0' or does not end in a digit.
PeriodInput CheckPeriodInput(std::string_view text);
// The same rule for any change (a paste too): also refused when the change put in anything but
// digits and signs.
PeriodInput CheckPeriodChange(std::string_view before, std::string_view after);

// A rate typed into the BitRate list: decimal digits (blanks around them allowed) naming 50 to
// 20,000,000 bits per second; nullopt for anything else.
inline constexpr int32_t TYPED_RATE_MIN = 50;
inline constexpr int32_t TYPED_RATE_MAX = 20000000;
std::optional<int32_t> CheckRateInput(std::string_view text);

inline constexpr const char* HEX_INPUT_WARNING = "Input Must: 0~9,a~f,A~F,space";
inline constexpr const char* PERIOD_INPUT_WARNING = "Input Must: 0~9\r\nAnd Fist Num Can't be 0";
inline constexpr const char* RATE_INPUT_WARNING = "Input Must: 50~20000000";
inline constexpr const char* INPUT_WARNING_CAPTION = "Warning:";
