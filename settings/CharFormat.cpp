/*
 * Turns a character format into a text of nine fields, each ended by a comma, and reads such a
 * text back. Both directions rely on the same field order, with the face name last.
 */
#include "settings/CharFormat.h"

#include "platform/Text.h"

#include <cstdio>
#include <cstring>

namespace {

// Longest field the reader holds (its 34-byte area less the terminator).
constexpr std::size_t MAX_FIELD = 33;

} // namespace

std::string FormatFontString(const CharFormat& f) {
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%d,%d,%d,%d,%d,%d,%d,%d,",
                  static_cast<int32_t>(f.cbSize), static_cast<int32_t>(f.dwMask),
                  static_cast<int32_t>(f.dwEffects), f.yHeight, f.yOffset,
                  static_cast<int32_t>(f.crTextColor), static_cast<int>(f.bCharSet),
                  static_cast<int>(f.bPitchAndFamily));
    return std::string(numbers) + std::string(f.FaceName()) + ",";
}

// Fields are stored as they are read, even some that make the result false, so a caller should
// drop f on false. Fields absent from the text keep their old values, and text after the last
// comma is ignored.
bool ParseFontString(std::string_view text, CharFormat& f) {
    bool usable = true;
    int field = 0;
    std::size_t start = 0;
    for (std::size_t comma = text.find(','); comma != std::string_view::npos && field < 9;
         start = comma + 1, comma = text.find(',', start), ++field) {
        const std::string_view value = text.substr(start, comma - start);
        if (value.size() > MAX_FIELD) {
            // Longer than any field can be: refused rather than cut, so a damaged text is
            // never half taken.
            usable = false;
            // The loop header still advances, so the following fields keep their positions.
            continue;
        }
        const int32_t number = DecimalValue(value);
        switch (field) {
        case 0:
            f.cbSize = static_cast<uint32_t>(number);
            // Sizes 0 to 29 are refused; a negative number passes, being a large value once stored
            // unsigned.
            usable = usable && !(number >= 0 && number <= 29);
            break;
        case 1:
            f.dwMask = static_cast<uint32_t>(number);
            break;
        case 2:
            f.dwEffects = static_cast<uint32_t>(number);
            break;
        case 3:
            f.yHeight = number;
            usable = usable && number >= 50;
            break;
        case 4:
            f.yOffset = number;
            break;
        case 5:
            f.crTextColor = static_cast<uint32_t>(number);
            break;
        case 6:
            // Only the low byte is kept: 256 becomes 0.
            f.bCharSet = static_cast<uint8_t>(number & 0xFF);
            break;
        case 7:
            f.bPitchAndFamily = static_cast<uint8_t>(number & 0xFF);
            break;
        case 8:
            if (value.size() >= FACE_NAME_BYTES) {
                usable = false;
            } else {
                // The copy adds no terminator; the zeros left behind it end the name.
                std::memset(f.szFaceName, 0, sizeof f.szFaceName);
                value.copy(f.szFaceName, value.size());
                usable = usable && value.size() >= 2;
            }
            break;
        }
    }
    return usable;
}
