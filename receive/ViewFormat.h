#pragma once
// The character-format record of the settings in the terms of the receive view, and back.

#include "platform/richview/RichText.h"
#include "settings/CharFormat.h"

// Fields the record's mask marks invalid keep the view's defaults.
RichFormat RichFormatFromCharFormat(const CharFormat& format);
// A record with size, colour, face, character set and the four effects valid.
CharFormat CharFormatFromRichFormat(const RichFormat& format, const CharFormat& base);
