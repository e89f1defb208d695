#pragma once
// The hex form of bytes wherever the program shows them (received, sent, a file's head): two
// upper-case digits and a blank per byte, "4F 4B ".

#include <cstddef>

inline constexpr std::size_t kHexCharsPerByte = 3;

// Writes kHexCharsPerByte * n characters to out and returns how many.
inline std::size_t FormatHex(const unsigned char* data, std::size_t n, char* out) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        out[kHexCharsPerByte * i] = kDigits[data[i] >> 4];
        out[kHexCharsPerByte * i + 1] = kDigits[data[i] & 0x0F];
        out[kHexCharsPerByte * i + 2] = ' ';
    }
    return kHexCharsPerByte * n;
}
