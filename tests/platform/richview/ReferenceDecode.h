#pragma once
// A plain UTF-8 decoder for the tests of the receive view's decoder and the counts of its forms.

#include <cstdint>
#include <string>
#include <vector>

// UTF-8 decoded the plain way, by the table of well-formed sequences, over the whole stream at
// once: each maximal subpart of an ill-formed sequence is one U+FFFD; zero bytes (and carriage
// returns unless kept) are dropped first; a sequence still open at the end gives nothing yet.
inline std::u16string ReferenceDecode(const std::string& stream, bool keepReturns) {
    std::vector<uint8_t> b;
    for (const char ch : stream) {
        if (ch != 0 && (ch != '\r' || keepReturns)) {
            b.push_back(uint8_t(ch));
        }
    }
    std::u16string out;
    size_t i = 0;
    while (i < b.size()) {
        const unsigned lead = b[i];
        if (lead < 0x80) {
            out += char16_t(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned lower = 0x80;
        unsigned upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            lower = lead == 0xE0 ? 0xA0 : 0x80; // no overlongs
            upper = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            lower = lead == 0xF0 ? 0x90 : 0x80; // no overlongs
            upper = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        char32_t code = lead & (0xFF >> (length + 1));
        size_t k = 1;
        while (k < length && i + k < b.size()) {
            const unsigned next = b[i + k];
            if (next < (k == 1 ? lower : 0x80u) || next > (k == 1 ? upper : 0xBFu)) {
                break;
            }
            code = (code << 6) | (next & 0x3F);
            ++k;
        }
        if (k == length) {
            if (code >= 0x10000) {
                out += char16_t(0xD800 + ((code - 0x10000) >> 10));
                out += char16_t(0xDC00 + (code & 0x3FF));
            } else {
                out += char16_t(code);
            }
        } else if (i + k == b.size()) {
            break; // open at the end
        } else {
            out += u'\uFFFD';
        }
        i += k;
    }
    return out;
}
