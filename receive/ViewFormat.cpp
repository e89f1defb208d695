/*
 * Turns the settings' character-format record into the receive view's format, reading only what
 * its mask marks valid, and back again by overwriting a copy of a base record, whose other members
 * keep their values.
 */
#include "receive/ViewFormat.h"

#include "settings/StoredText.h"

#include <cstring>

RichFormat RichFormatFromCharFormat(const CharFormat& f) {
    RichFormat r;
    if (f.dwMask & CFM_FACE) {
        r.face = ShownText(f.szFaceName); // 宋体 in GBK from a Windows system too
    }
    if ((f.dwMask & CFM_SIZE) && f.yHeight > 0) {
        r.heightTwips = f.yHeight;
    }
    // An effect whose mask bit is clear comes out off, whatever its effect bit says.
    r.bold = (f.dwMask & CFM_BOLD) && (f.dwEffects & CFE_BOLD);
    r.italic = (f.dwMask & CFM_ITALIC) && (f.dwEffects & CFE_ITALIC);
    r.underline = (f.dwMask & CFM_UNDERLINE) && (f.dwEffects & CFE_UNDERLINE);
    r.strikeout = (f.dwMask & CFM_STRIKEOUT) && (f.dwEffects & CFE_STRIKEOUT);
    if (f.dwMask & CFM_COLOR) {
        r.color = ColorFromRef(f.crTextColor);
    }
    return r;
}

CharFormat CharFormatFromRichFormat(const RichFormat& r, const CharFormat& base) {
    CharFormat f = base;
    f.cbSize = 60;
    f.dwMask = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_SIZE | CFM_COLOR |
               CFM_FACE | CFM_CHARSET;
    f.dwEffects = (r.bold ? CFE_BOLD : 0) | (r.italic ? CFE_ITALIC : 0) |
                  (r.underline ? CFE_UNDERLINE : 0) | (r.strikeout ? CFE_STRIKEOUT : 0);
    f.yHeight = r.heightTwips;
    f.crTextColor = RefFromColor(r.color);
    const QByteArray face = r.face.toUtf8();
    std::memset(f.szFaceName, 0, sizeof f.szFaceName);
    // Cut at a character boundary so the name stays valid UTF-8.
    qsizetype n = std::min<qsizetype>(face.size(), FACE_NAME_BYTES - 1);
    // The byte at n is the first one dropped; while it continues a character, the cut moves back
    // to that character's lead byte. A three-byte character starting at FACE_NAME_BYTES - 2 is
    // thus left out whole.
    while (n > 0 && n < face.size() && (static_cast<unsigned char>(face[n]) & 0xC0) == 0x80) {
        --n;
    }
    std::memcpy(f.szFaceName, face.constData(), static_cast<std::size_t>(n));
    return f;
}
