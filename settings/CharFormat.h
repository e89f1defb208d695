#pragma once
// The receive view's character format and its text form, the value of the Font setting:
// "%d,%d,%d,%d,%d,%d,%d,%d,%s," (eight signed numbers and the bare face name).

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t CFM_BOLD = 0x00000001;
inline constexpr uint32_t CFM_ITALIC = 0x00000002;
inline constexpr uint32_t CFM_UNDERLINE = 0x00000004;
inline constexpr uint32_t CFM_STRIKEOUT = 0x00000008;
inline constexpr uint32_t CFM_CHARSET = 0x08000000;
inline constexpr uint32_t CFM_FACE = 0x20000000;
inline constexpr uint32_t CFM_COLOR = 0x40000000;
inline constexpr uint32_t CFM_SIZE = 0x80000000;

inline constexpr uint32_t CFE_BOLD = 0x0001;
inline constexpr uint32_t CFE_ITALIC = 0x0002;
inline constexpr uint32_t CFE_UNDERLINE = 0x0004;
inline constexpr uint32_t CFE_STRIKEOUT = 0x0008;

inline constexpr std::size_t FACE_NAME_BYTES = 32; // the name and its terminating zero

struct CharFormat {
    uint32_t cbSize = 60;
    uint32_t dwMask = 0;
    uint32_t dwEffects = 0;
    int32_t yHeight = 0;      // twips
    int32_t yOffset = 0;      // twips
    uint32_t crTextColor = 0; // 0x00BBGGRR
    uint8_t bCharSet = 0;
    uint8_t bPitchAndFamily = 0;
    char szFaceName[FACE_NAME_BYTES] = {};

    std::string_view FaceName() const { return szFaceName; }
};

std::string FormatFontString(const CharFormat& format);

// Reads a Font text into format, field by field; false when the text is not usable (size 0 to
// 29, height below 50, a face name shorter than 2 bytes, or a field too long to hold).
bool ParseFontString(std::string_view text, CharFormat& format);
