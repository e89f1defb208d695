#pragma once
// Small text helpers shared across the program.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The leading-number reading of a text: leading blanks skipped, an optional sign, then digits up
// to the first other character; 0 when there are none. Values beyond 32 bits saturate.
int32_t DecimalValue(std::string_view text);
// Decimal digits only, blanks around them allowed, naming a number from low to high; nullopt
// for anything else (a sign, an exponent, digits beyond the range, however many).
std::optional<int32_t> DecimalIn(std::string_view text, int32_t low, int32_t high);

char AsciiLower(char c);
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// Local time as "%y_%m%d_%H%M%S", the stamp in saved file names; empty when it cannot be formed.
std::string TimestampText(std::time_t when);
std::string TimestampText();

// 0 to 15 for the hex digits 0-9, A-F and a-f; -1 for any other character.
int HexDigitValue(char c);

// The longest prefix of text of at most maxBytes bytes that does not split a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsUtf8(std::string_view text);

// The longest prefix of a stored text of at most maxBytes bytes that does not split a
// character: UTF-8 characters when the text is UTF-8, otherwise GB18030 ones (the code page of
// settings written on Chinese Windows systems).
std::string_view CutStoredText(std::string_view text, std::size_t maxBytes);

// The longest prefix of a stored text (UTF-8, or GB18030 when it is not UTF-8) that holds at
// most maxChars characters.
std::string_view CutStoredChars(std::string_view text, std::size_t maxChars);
