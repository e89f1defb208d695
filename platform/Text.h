#pragma once
// Small text helpers shared across the program.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The leading-number reading of a text: leading blanks skipped, an optional sign, then digits up
// to the first other character; 0 when there are none. Values beyond 32 bits saturate.
int32_t DecimalValue(std::string_view text);

// Local time as "%y_%m%d_%H%M%S", the stamp in saved file names; empty when it cannot be formed.
std::string TimestampText(std::time_t when);
std::string TimestampText();

// 0 to 15 for the hex digits 0-9, A-F and a-f; -1 for any other character.
int HexDigitValue(char c);

// The longest prefix of text of at most maxBytes bytes that does not split a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);
