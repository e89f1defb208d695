#pragma once
// Turns a selected piece of the hex display ("41 42 0D ") back into bytes.

#include <cstddef>
#include <string>
#include <vector>

// Every pair of hex digits after a blank is a byte, and so is a pair at the very start unless a
// time stamp's ':', '.' or ']' follows it (the selection began inside a stamp); all else is
// skipped. The bytes are written over the start of text. Returns their number.
std::size_t ParseHexDump(char* text, std::size_t length);
std::vector<unsigned char> ParseHexDump(std::string text);
