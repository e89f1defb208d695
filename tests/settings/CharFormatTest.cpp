/*
 * Checks the comma-separated font text in both directions: what ParseFontString stores or refuses,
 * and what FormatFontString writes back. Each field ends with a comma, the face name being the
 * ninth and last.
 */
#include "settings/CharFormat.h"

#include "settings/SettingsRecord.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(CharFormat, DefaultTextParses) {
    CharFormat f;
    ASSERT_TRUE(ParseFontString(DEFAULT_FONT_TEXT, f));
    EXPECT_EQ(f.cbSize, 60u);
    // The text holds this mask as the signed number -402653169, which is 0xE800000F when read as
    // 32 unsigned bits.
    EXPECT_EQ(f.dwMask, 0xE800000Fu);
    EXPECT_EQ(f.dwEffects, 0u);
    EXPECT_EQ(f.yHeight, 180);
    EXPECT_EQ(f.crTextColor, 0u);
    EXPECT_EQ(f.bCharSet, 134);
    EXPECT_EQ(f.bPitchAndFamily, 2);
    EXPECT_EQ(f.FaceName(), "宋体");
    EXPECT_EQ(FormatFontString(f), DEFAULT_FONT_TEXT);
}

TEST(CharFormat, RefusedAndAcceptedTexts) {
    struct Case {
        std::string text;
        bool usable;
    };
    const std::string face500(500, 'F');
    // The limits are tested on both sides: height 49 or less and size 29 or less are refused, and
    // a face of 31 bytes fits while 32 leaves no room for the terminator. Text without a comma
    // completes no field, so nothing is refused.
    const Case cases[] = {
        {"60,-402653169,0,40,0,0,134,2,宋体,", false}, // height below 50
        {"60,-402653169,0,50,0,0,134,2,宋体,", true},
        {"20,-402653169,0,180,0,0,134,2,宋体,", false}, // size below 30
        {"30,-402653169,0,180,0,0,134,2,宋体,", true},
        {"60,-402653169,0,180,0,0,134,2,A,", false}, // one-byte face
        {"60,-402653169,0,180,0,0,134,2,Arial,", true},
        {"60,-402653169,0,180,0,0,134,2,", true},       // eight fields: face kept
        {"60,-402653169,0,180,0,0,134,2,Arial", true},  // bytes after the last comma ignored
        {"60,0,0,180,0,0,0,0," + face500 + ",", false}, // face too long to hold
        {"60,0,0,180,0,0,0,0," + std::string(31, 'F') + ",", true},
        {"60,0,0,180,0,0,0,0," + std::string(32, 'F') + ",", false},
        {"60," + std::string(40, '1') + ",0,180,0,0,0,0,Arial,", false}, // field too long
        {"", true},
        {"garbage", true},
        {",,,,,,,,,", false}, // size 0
    };
    for (const Case& c : cases) {
        CharFormat f;
        // A known name beforehand makes the length check below meaningful for refused texts too.
        std::strcpy(f.szFaceName, "Before");
        EXPECT_EQ(ParseFontString(c.text, f), c.usable) << c.text.substr(0, 60);
        EXPECT_LT(std::strlen(f.szFaceName), FACE_NAME_BYTES);
    }
    CharFormat f;
    std::strcpy(f.szFaceName, "Kept");
    ASSERT_TRUE(ParseFontString("60,-402653169,0,180,0,0,134,2,", f));
    EXPECT_EQ(f.FaceName(), "Kept");
}

TEST(CharFormat, TextFormWritesSignedNumbers) {
    CharFormat f;
    f.dwMask = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_SIZE | CFM_COLOR |
               CFM_FACE | CFM_CHARSET;
    // Bold is 1 and italic 2, which gives the 3 in the text.
    f.dwEffects = CFE_BOLD | CFE_ITALIC;
    f.yHeight = 240;
    // Red sits in the lowest byte, so pure red is written as 255.
    f.crTextColor = 0x0000FF;
    f.bCharSet = 0;
    f.bPitchAndFamily = 49;
    std::strcpy(f.szFaceName, "DejaVu Sans Mono");
    EXPECT_EQ(FormatFontString(f), "60,-402653169,3,240,0,255,0,49,DejaVu Sans Mono,");

    CharFormat back;
    ASSERT_TRUE(ParseFontString(FormatFontString(f), back));
    EXPECT_EQ(back.dwMask, f.dwMask);
    EXPECT_EQ(back.dwEffects, f.dwEffects);
    EXPECT_EQ(back.crTextColor, f.crTextColor);
    EXPECT_EQ(back.FaceName(), f.FaceName());
}

} // namespace
