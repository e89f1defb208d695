// Source bytes in their forms: a piece of the text store decoded from the source (hex digits,
// text, time stamps) for the paint, the row index and search, and the few pieces kept decoded,
// among them those an append decodes as it counts them.
#include "platform/richview/RichText.h"

#include "platform/HexBytes.h"
#include "platform/richview/RichTextParts.h"

#include <QChar>
#include <algorithm>
#include <cstring>
#include <ctime>

using namespace richparts;

namespace {

// "[hh:mm:ss.mmm] " in local time, or "[--:--:--.---] " for an unknown time: kStampUnits bytes.
void FormatStamp(int64_t timeMs, char* out) {
    if (timeMs == kUnknownTime) {
        std::memcpy(out, "[--:--:--.---] ", RichText::kStampUnits);
        return;
    }
    // Stamps come in runs from the same second: the local time of the last one is kept.
    thread_local int64_t lastSecond = INT64_MIN;
    thread_local std::tm local{};
    const int64_t second = timeMs >= 0 ? timeMs / 1000 : (timeMs - 999) / 1000;
    if (second != lastSecond) {
        const std::time_t t = std::time_t(second);
        if (!localtime_r(&t, &local)) {
            local = std::tm{};
        }
        lastSecond = second;
    }
    const int ms = int(timeMs - second * 1000);
    const auto two = [](char* at, int value) {
        at[0] = char('0' + value / 10 % 10);
        at[1] = char('0' + value % 10);
    };
    out[0] = '[';
    two(out + 1, local.tm_hour);
    out[3] = ':';
    two(out + 4, local.tm_min);
    out[6] = ':';
    two(out + 7, local.tm_sec);
    out[9] = '.';
    out[10] = char('0' + ms / 100);
    two(out + 11, ms % 100);
    out[13] = ']';
    out[14] = ' ';
}

} // namespace

// Units decoded from a piece of bytes, one buffer per thread.
static char16_t* DecodeBuffer() {
    thread_local std::unique_ptr<char16_t[]> buffer;
    if (!buffer) {
        buffer = std::make_unique_for_overwrite<char16_t[]>(RichText::kPieceBytes + 2);
    }
    return buffer.get();
}

void RichText::DecodeMore(Decoded& d, const Piece& piece, RichSource* source) {
    const uint32_t want = piece.bytes - d.bytes;
    const LogOffset from = piece.at + d.bytes;
    uint8_t* const bytes = ReadBuffer(kDecodeUse);
    const size_t got = source ? source->Read(from.value(), bytes, want) : 0;
    d.whole = d.whole && got == want;
    const size_t length = std::min(size_t(piece.length), d.capacity);
    ArrivalCursor arrivals;
    if (piece.stamps) {
        arrivals = ArrivalCursor(source, from, from + got);
    }
    // Latin-1 until a wider character comes.
    const auto widen = [&] { d.Widen(); };
    const auto put = [&](char16_t u) {
        if (d.units >= length) {
            return;
        }
        if (!d.wide && u > 0xFF) {
            widen();
        }
        if (d.wide) {
            d.wide[d.units++] = u;
        } else {
            d.narrow[d.units++] = uint8_t(u);
        }
    };
    const auto putAscii = [&](const char* a, size_t k) {
        if (!d.wide) {
            const size_t room = std::min(k, length - d.units);
            std::memcpy(d.narrow.get() + d.units, a, room);
            d.units += room;
            return;
        }
        for (size_t i = 0; i < k; ++i) {
            put(char16_t(uint8_t(a[i])));
        }
    };
    const auto putStamp = [&](int64_t timeMs, bool lineBreak) {
        char stamp[1 + kStampUnits] = {'\n'};
        FormatStamp(timeMs, stamp + 1);
        putAscii(lineBreak ? stamp : stamp + 1, size_t(kStampUnits) + (lineBreak ? 1 : 0));
    };
    if (piece.form == RichForm::Hex) {
        size_t i = 0;
        while (i < got) {
            size_t stop = got;
            if (piece.stamps) {
                const auto [at, time] = arrivals.NextSilence(from + i);
                if (at == from + i) {
                    putStamp(time, at != LogOffset(0));
                }
                stop = size_t(
                    std::min<uint64_t>(got, arrivals.NextSilence(from + i + 1).first - from));
            }
            // Digits are ASCII, so a buffer that is narrow stays narrow.
            const size_t take =
                std::min(stop - i, (length - std::min(length, d.units)) / kHexCharsPerByte);
            d.units +=
                FormatHex(bytes + i, take, reinterpret_cast<char*>(d.narrow.get() + d.units));
            i += take;
            if (i < stop) {
                break; // the piece's count is reached
            }
        }
    } else {
        const bool keepReturns = piece.form == RichForm::TextWithReturns;
        const auto feed = [&](const uint8_t* a, const uint8_t* b) {
            FeedText(
                a, b, keepReturns, d.decoder,
                [&](const uint8_t* p, const uint8_t* q) {
                    const size_t k = size_t(q - p);
                    // Plain ASCII is copied as it is.
                    if (!d.wide && !std::memchr(p, 0, k) &&
                        (keepReturns || !std::memchr(p, '\r', k))) {
                        putAscii(reinterpret_cast<const char*>(p), k);
                        return;
                    }
                    for (; p < q; ++p) {
                        if (*p != 0 && (*p != '\r' || keepReturns)) {
                            put(*p);
                        }
                    }
                },
                [&](char32_t c) {
                    if (c < 0x10000) {
                        put(char16_t(c));
                    } else {
                        put(QChar::highSurrogate(c));
                        put(QChar::lowSurrogate(c));
                    }
                });
        };
        if (!piece.stamps && !d.wide && !d.decoder.Pending() &&
            AsciiRunEnd(bytes, bytes + got) == bytes + got) {
            feed(bytes, bytes + got); // plain ASCII, copied as it is
        } else if (!piece.stamps) {
            // Anything else by table, a piece at once.
            char16_t* const decodedUnits = DecodeBuffer();
            char16_t above = 0;
            const size_t given =
                d.decoder.DecodeUnits(bytes, got, keepReturns, decodedUnits, above);
            d.Put(decodedUnits, std::min(given, length - std::min(length, d.units)), above > 0xFF);
        }
        // With stamps, line by line: each line's stamp before its first byte.
        for (const uint8_t *p = bytes, *e = p + got; piece.stamps && p < e;) {
            if (d.lineStart) {
                putStamp(arrivals.TimeAt(from + uint64_t(p - bytes)), false);
            }
            const auto* feedEnd = static_cast<const uint8_t*>(std::memchr(p, '\n', size_t(e - p)));
            const uint8_t* next = feedEnd ? feedEnd + 1 : e;
            feed(p, next);
            d.lineStart = next[-1] == '\n';
            p = next;
        }
    }
    d.bytes += uint32_t(got);
    // Exactly the units counted when the piece was appended: what the source could not give
    // back is shown as '?'.
    while (d.units < length) {
        if (d.wide) {
            d.wide[d.units++] = u'?';
        } else {
            d.narrow[d.units++] = '?';
        }
    }
}

std::shared_ptr<RichText::Decoded> RichText::DecodePiece(const Piece& piece, RichSource* source,
                                                         size_t capacity,
                                                         std::shared_ptr<Decoded> reuse) {
    std::shared_ptr<Decoded> decoded =
        EmptyDecoded(std::max(capacity, size_t(piece.length)), std::move(reuse));
    decoded->decoder = piece.decoder;
    decoded->lineStart = piece.lineStart;
    DecodeMore(*decoded, piece, source);
    return decoded;
}

std::shared_ptr<RichText::Decoded> RichText::EmptyDecoded(size_t need,
                                                          std::shared_ptr<Decoded> reuse) {
    std::shared_ptr<Decoded> decoded;
    if (reuse && reuse.use_count() == 1 && reuse->capacity >= need) {
        // The buffers of a decoding no one reads any more: fresh ones of this size would have
        // their pages faulted in anew.
        decoded = std::move(reuse);
        auto narrow = decoded->narrow ? std::move(decoded->narrow) : std::move(decoded->oldNarrow);
        auto wide = std::move(decoded->wide);
        const size_t room = decoded->capacity;
        *decoded = Decoded{};
        decoded->capacity = room;
        decoded->narrow = std::move(narrow);
        decoded->spareWide = std::move(wide);
    } else {
        decoded = std::make_shared<Decoded>();
        decoded->capacity = need;
        decoded->narrow = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(need, 1));
    }
    return decoded;
}

size_t RichText::DecodeAppended(size_t index, const uint8_t* bytes, size_t n, bool whole,
                                bool keepReturns) {
    const Piece& piece = m_pieces[index];
    const Utf8Decoder before = m_decoder;
    // The piece's units so far are kept whole, or it starts here: the new ones join them.
    CacheEntry* entry = nullptr;
    for (CacheEntry& e : m_cache) {
        if (e.piece == index) {
            entry = &e;
        }
    }
    const bool joins = entry && entry->length == piece.length && entry->units->whole &&
                       entry->units->bytes == piece.bytes && entry->units->decoder == before &&
                       entry->units->units == size_t(piece.length) &&
                       entry->units->capacity >= size_t(piece.length) + n + 2;
    if (!joins && piece.bytes == 0) {
        entry = &CacheSlot(index);
        std::shared_ptr<Decoded> fresh =
            EmptyDecoded(size_t(kPieceBytes) + 2, std::move(entry->units));
        fresh->decoder = before;
        fresh->lineStart = piece.lineStart;
        *entry = CacheEntry{index, 0, std::move(fresh), 0};
    } else if (!joins) {
        // Decoded again from the source when it is read.
        return m_decoder.CountUnits(bytes, n, keepReturns);
    }
    Decoded& d = *entry->units;
    size_t given = n;
    if (!m_decoder.Pending() && AsciiRunEnd(bytes, bytes + n) == bytes + n &&
        !std::memchr(bytes, 0, n) && (keepReturns || !std::memchr(bytes, '\r', n))) {
        d.PutAscii(bytes, n); // plain ASCII, its own units
    } else if (d.wide || m_appendedWide) {
        // Wide like the piece before: decoded in place.
        if (!d.wide) {
            d.Widen();
        }
        char16_t above = 0;
        given = m_decoder.DecodeUnits(bytes, n, keepReturns, d.wide.get() + d.units, above);
        d.units += given;
    } else {
        char16_t* const units = DecodeBuffer();
        char16_t above = 0;
        given = m_decoder.DecodeUnits(bytes, n, keepReturns, units, above);
        d.Put(units, given, above > 0xFF);
    }
    m_appendedWide = bool(d.wide);
    d.bytes += uint32_t(n);
    d.whole = d.whole && whole;
    d.decoder = m_decoder;
    entry->length += qsizetype(given);
    entry->lastUse = ++m_cacheTick;
    return given;
}

RichText::CacheEntry& RichText::CacheSlot(size_t index) const {
    for (CacheEntry& e : m_cache) {
        if (e.piece == index) {
            return e;
        }
    }
    if (m_cache.size() < kCachePieces) {
        return m_cache.emplace_back();
    }
    return *std::min_element(
        m_cache.begin(), m_cache.end(),
        [](const CacheEntry& a, const CacheEntry& b) { return a.lastUse < b.lastUse; });
}

std::shared_ptr<const RichText::Decoded> RichText::Decode(size_t index) const {
    const Piece& piece = m_pieces[index];
    CacheEntry* slot = nullptr;
    for (CacheEntry& e : m_cache) {
        if (e.piece == index) {
            if (e.length == piece.length) {
                e.lastUse = ++m_cacheTick;
                return e.units;
            }
            Decoded& d = *e.units;
            if (d.whole && e.length < piece.length && size_t(piece.length) <= d.capacity &&
                d.bytes <= piece.bytes) {
                // The piece at the end grew: only its new bytes are decoded.
                DecodeMore(d, piece, m_source);
                e.length = piece.length;
                e.lastUse = ++m_cacheTick;
                return e.units;
            }
            slot = &e;
        }
    }
    if (!slot) {
        slot = &CacheSlot(index);
    }
    // The last piece may still grow: room for all it can hold.
    const bool growing = index + 1 == m_pieces.size() && piece.bytes < kPieceBytes;
    // Stamps add to that; a piece that outgrows its room is decoded again with twice as much.
    size_t capacity = 0;
    if (growing) {
        capacity = (piece.form == RichForm::Hex ? 3 : 1) * size_t(kPieceBytes);
        if (piece.stamps) {
            capacity = std::max(capacity + capacity / 4, 2 * size_t(piece.length));
        }
    }
    std::shared_ptr<Decoded> decoded =
        DecodePiece(piece, m_source, capacity, std::move(slot->units));
    *slot = CacheEntry{index, piece.length, decoded, ++m_cacheTick};
    return decoded;
}
