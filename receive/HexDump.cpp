/*
 * Decodes in place: the first characters are judged on their own, then a scan takes three
 * characters per byte or steps over one. The vector overload works on its own copy of the text.
 */
#include "receive/HexDump.h"

#include "platform/Text.h"

std::size_t ParseHexDump(char* text, std::size_t length) {
    // Gives -1 past the end, so the look-ahead below needs no bounds checks.
    auto digit = [&](std::size_t i) { return i < length ? HexDigitValue(text[i]) : -1; };
    auto blank = [&](std::size_t i) { return i < length && text[i] == ' '; };
    std::size_t i = 0;
    std::size_t n = 0;
    const bool inStamp = length > 2 && (text[2] == ':' || text[2] == '.' || text[2] == ']');
    if (digit(0) >= 0 && digit(1) >= 0 && !inStamp) {
        text[n++] = static_cast<char>(digit(0) * 16 + digit(1));
        i = 2;
    } else if (digit(0) >= 0 && blank(1)) {
        i = 1; // a lone digit at the start is skipped
    }
    // "4142 0D" gives 41 and 0D: 42 has no blank before it.
    while (i < length) {
        if (blank(i) && digit(i + 1) >= 0 && digit(i + 2) >= 0) {
            // Written behind the reading position (n <= i / 3 + 1), so the source is intact.
            text[n++] = static_cast<char>(digit(i + 1) * 16 + digit(i + 2));
            i += 3;
        } else {
            ++i;
        }
    }
    return n;
}

std::vector<unsigned char> ParseHexDump(std::string text) {
    const std::size_t n = ParseHexDump(text.data(), text.size());
    return std::vector<unsigned char>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}
