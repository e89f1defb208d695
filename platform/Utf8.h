#pragma once
// The one table of well-formed UTF-8 that the checks of stored texts and the receive view's
// decoder both follow: what each byte starts and the range its second byte must lie in.

#include <array>
#include <cstddef>
#include <cstdint>

// What a byte starts: length 1 for ASCII, 2 to 4 for a lead byte, 0 for a byte no sequence
// starts with (a continuation byte, C0, C1, F5-FF). The second byte of a sequence lies in
// [low, high], narrower than 80-BF after E0 (no overlong forms), ED (no surrogates), F0 (no
// overlong forms) and F4 (nothing above U+10FFFF); the bytes after it in 80-BF. bits: the bits
// the byte gives the code point (all of an ASCII byte's, none of a byte that starts nothing).
struct Utf8Lead {
    uint8_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    uint8_t bits = 0;
};

inline constexpr std::array<Utf8Lead, 256> kUtf8Leads = [] {
    std::array<Utf8Lead, 256> t{};
    for (int b = 0; b < 0x80; ++b) {
        t[std::size_t(b)] = {1, 0x80, 0xBF, 0x7F};
    }
    for (int b = 0xC2; b <= 0xDF; ++b) {
        t[std::size_t(b)] = {2, 0x80, 0xBF, 0x1F};
    }
    for (int b = 0xE0; b <= 0xEF; ++b) {
        t[std::size_t(b)] = {3, 0x80, 0xBF, 0x0F};
    }
    for (int b = 0xF0; b <= 0xF4; ++b) {
        t[std::size_t(b)] = {4, 0x80, 0xBF, 0x07};
    }
    t[0xE0].low = 0xA0;
    t[0xED].high = 0x9F;
    t[0xF0].low = 0x90;
    t[0xF4].high = 0x8F;
    return t;
}();

// The first and last bytes that start a sequence of more than one byte.
inline constexpr uint8_t kUtf8FirstLead = 0xC2;
inline constexpr uint8_t kUtf8LastLead = 0xF4;
static_assert(kUtf8Leads[kUtf8FirstLead].length == 2 && kUtf8Leads[kUtf8FirstLead - 1].length == 0);
static_assert(kUtf8Leads[kUtf8LastLead].length == 4 && kUtf8Leads[kUtf8LastLead + 1].length == 0);

inline constexpr bool IsUtf8Continuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}
