/*
 * Reads numbers out of text, forms time stamps, compares names and cuts text at character
 * boundaries. The functions hold no state, and the cutting ones return views into the caller's
 * text, which must outlive them. CutStoredText and CutStoredChars first decide through IsUtf8
 * which encoding the whole text has, then step through it with CharLength; CutUtf8 takes UTF-8 for
 * granted and looks only at the bytes around the cut.
 */
#include "platform/Text.h"

#include "platform/Utf8.h"

#include <algorithm>
#include <limits>

// Reads as far as it can and does not fail: " -12x" gives -12 and "x" gives 0.
int32_t DecimalValue(std::string_view text) {
    std::size_t i = 0;
    auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number so that INT32_MIN is reachable without overflow.
    constexpr int64_t low = std::numeric_limits<int32_t>::min();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 - (text[i] - '0');
        // Clamping after each digit keeps the next multiplication far inside 64 bits, however long
        // the number is.
        if (value < low) {
            value = low;
        }
    }
    if (!negative) {
        value = -value;
        // The negative range is one wider: "2147483648" arrives here as 2147483648 and becomes
        // 2147483647, while with a minus sign it is kept exactly.
        if (value > std::numeric_limits<int32_t>::max()) {
            value = std::numeric_limits<int32_t>::max();
        }
    }
    return static_cast<int32_t>(value);
}

std::string TimestampText(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) {
        return {};
    }
    // The stamp takes 14 characters, so the buffer has ample room.
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%y_%m%d_%H%M%S", &local);
    return std::string(text, n);
}

std::string TimestampText() {
    return TimestampText(std::time(nullptr));
}

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    // The text is longer than maxBytes, so text[cut] exists. It is the first byte left out; if it
    // continues a character, that character has to go whole. With the bytes 61 C3 A9 and a limit
    // of 2, the cut moves from A9 to C3 and leaves 61.
    std::size_t cut = maxBytes;
    // Back up over continuation bytes (at most three) so a character is never split.
    for (int back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut = maxBytes; // not UTF-8 at all: cut at the byte limit
    }
    return text.substr(0, cut);
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool IsUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const Utf8Lead& lead = kUtf8Leads[p[i]];
        if (lead.length == 1) {
            ++i;
            continue;
        }
        // The length test comes first, so p[i + 1] is read only inside the text. The table's range
        // then rejects sequences such as E0 80 80, whose second byte lies below A0.
        if (lead.length == 0 || i + lead.length > n || p[i + 1] < lead.low ||
            p[i + 1] > lead.high) {
            return false;
        }
        for (std::size_t k = 2; k < lead.length; ++k) {
            if (!IsUtf8Continuation(p[i + k])) {
                return false;
            }
        }
        i += lead.length;
    }
    return true;
}

namespace {

// Bytes of the character at i: UTF-8 when utf8, otherwise GB18030 (one byte below 0x80, two
// bytes with a lead of 0x81-0xFE and a trail of 0x40-0xFE, or four bytes: lead, digit, lead,
// digit). GB18030 is walked from the start, since its trail bytes can look like leads.
std::size_t CharLength(std::string_view text, std::size_t i, bool utf8) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    std::size_t length = 1;
    if (utf8) {
        while (i + length < text.size() && (at(i + length) & 0xC0) == 0x80) {
            ++length;
        }
    } else if (at(i) >= 0x81 && at(i) <= 0xFE && i + 1 < text.size()) {
        // A digit as second byte marks the four-byte form; the last two bytes are not checked.
        if (at(i + 1) >= 0x30 && at(i + 1) <= 0x39) {
            length = 4;
        } else if (at(i + 1) >= 0x40 && at(i + 1) <= 0xFE) {
            length = 2;
        }
    }
    // A character broken off at the end counts with the bytes it has. The result is at least 1 for
    // an i inside the text, so the callers' loops advance.
    return std::min(length, text.size() - i);
}

} // namespace

std::string_view CutStoredText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    const bool utf8 = IsUtf8(text);
    std::size_t i = 0;
    // Ends without a size test, since the text is longer than maxBytes and some character must
    // cross the limit. The bytes B0 A1 B0 A1 with a limit of 3 keep the first two.
    for (;;) {
        const std::size_t length = CharLength(text, i, utf8);
        if (i + length > maxBytes) {
            return text.substr(0, i);
        }
        i += length;
    }
}

std::string_view CutStoredChars(std::string_view text, std::size_t maxChars) {
    const bool utf8 = IsUtf8(text);
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < maxChars; ++chars) {
        i += CharLength(text, i, utf8);
    }
    return text.substr(0, i);
}

std::optional<int32_t> DecimalIn(std::string_view text, int32_t low, int32_t high) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // Only outer spaces go; a tab or an inner space fails the digit test below.
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        // Tested at each digit: with high at 100, "1000000" is refused at its fourth digit.
        if (value > high) {
            return std::nullopt; // and no overflow however many digits follow
        }
    }
    if (value < low) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Bytes outside A-Z pass unchanged whatever the locale, so the parts of a UTF-8 character are left
// alone.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}
