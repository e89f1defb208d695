#pragma once
// What the source files of the receive view's text model (RichText.cpp, RichPieces.cpp,
// RichFind.cpp) share: runs of ASCII, feeding a text form to the decoder, the read buffers, the
// arrivals of a range and the decoded units of a piece. Not for the model's users.

#include "platform/richview/RichText.h"

#include <QChar>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace richparts {

// End of the run of ASCII bytes that starts at p, eight bytes tested at a time.
inline const uint8_t* AsciiRunEnd(const uint8_t* p, const uint8_t* e) {
    while (e - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) {
            break;
        }
        p += 8;
    }
    while (p < e && *p < 0x80) {
        ++p;
    }
    return p;
}

// Feeds the bytes of a text form to the decoder, leaving out zero bytes and, unless
// keepReturns, carriage returns before they reach it. Runs of ASCII met while no sequence is
// pending go to ascii(first, last) whole; every other code point to code(c).
template <class Ascii, class Code>
void FeedText(const uint8_t* p, const uint8_t* e, bool keepReturns, Utf8Decoder& decoder,
              Ascii&& ascii, Code&& code) {
    while (p < e) {
        if (!decoder.Pending()) {
            const uint8_t* q = AsciiRunEnd(p, e);
            if (q > p) {
                ascii(p, q);
                p = q;
                continue;
            }
        }
        const uint8_t byte = *p++;
        if (byte == 0 || (byte == '\r' && !keepReturns)) {
            continue;
        }
        char32_t out[2];
        const int n = decoder.Feed(byte, out);
        for (int i = 0; i < n; ++i) {
            code(out[i]);
        }
    }
}

// A piece of bytes read back from the source, one buffer per thread and use (counting, decoding)
// kept for good: a buffer allocated afresh for every piece faults its pages in every time.
enum ReadUse { kCountUse, kDecodeUse };
inline uint8_t* ReadBuffer(ReadUse use) {
    thread_local std::unique_ptr<uint8_t[]> buffers[2];
    auto& buffer = buffers[use];
    if (!buffer) {
        buffer = std::make_unique_for_overwrite<uint8_t[]>(RichText::kPieceBytes);
    }
    return buffer.get();
}

// A time no arrival tells.
constexpr int64_t kUnknownTime = INT64_MIN;

// Walks the arrivals of a range in order of position.
class ArrivalCursor {
public:
    ArrivalCursor() = default;
    ArrivalCursor(RichSource* source, LogOffset from, LogOffset to) {
        if (source && to > from) {
            source->Arrivals(from.value(), to.value(), m_list);
        }
    }
    // The time of the byte at position (positions asked in order).
    int64_t TimeAt(LogOffset position) {
        while (m_next < m_list.size() && LogOffset(m_list[m_next].position) <= position) {
            m_time = m_list[m_next++].timeMs;
        }
        return m_time;
    }
    // The first position at or after position where bytes came after a silence, with its time;
    // UINT64_MAX when none is left.
    std::pair<LogOffset, int64_t> NextSilence(LogOffset position) {
        while (m_silence < m_list.size() && (LogOffset(m_list[m_silence].position) < position ||
                                             !m_list[m_silence].afterSilence)) {
            ++m_silence;
        }
        if (m_silence == m_list.size()) {
            return {LogOffset(UINT64_MAX), kUnknownTime};
        }
        return {LogOffset(m_list[m_silence].position), m_list[m_silence].timeMs};
    }

private:
    std::vector<RichArrival> m_list;
    size_t m_next = 0;
    size_t m_silence = 0;
    int64_t m_time = kUnknownTime;
};

// Units of the line break and stamp a hex form shows before the byte at position, after a
// silence: the first byte of the source needs no break.
inline qsizetype HexStampUnits(LogOffset position) {
    return RichText::kStampUnits + (position != LogOffset(0) ? 1 : 0);
}

} // namespace richparts

// The units of a piece decoded from the source, Latin-1 until a wider character comes.
struct RichText::Decoded {
    std::unique_ptr<uint8_t[]> narrow;
    std::unique_ptr<char16_t[]> wide;
    std::unique_ptr<uint8_t[]> oldNarrow;  // kept for readers that took it before a widening
    std::unique_ptr<char16_t[]> spareWide; // of a decoding before, taken when one is needed
    size_t capacity = 0;                   // units the buffer holds
    size_t units = 0;
    uint32_t bytes = 0;     // source bytes decoded
    Utf8Decoder decoder;    // after them
    bool lineStart = false; // text forms: the next byte starts a line
    bool whole = true;      // every byte asked for was given back

    // From Latin-1 to UTF-16 once a wider character comes.
    void Widen() {
        wide =
            spareWide ? std::move(spareWide) : std::make_unique_for_overwrite<char16_t[]>(capacity);
        std::copy_n(narrow.get(), units, wide.get());
        oldNarrow = std::move(narrow);
    }
    // Appends k Latin-1 units (at most the room left).
    void PutAscii(const uint8_t* from, size_t k) {
        k = std::min(k, capacity - std::min(capacity, units));
        if (wide) {
            std::copy_n(from, k, wide.get() + units);
        } else {
            std::memcpy(narrow.get() + units, from, k);
        }
        units += k;
    }
    // Appends k units (at most the room left); anyWide: one of them is beyond Latin-1.
    void Put(const char16_t* from, size_t k, bool anyWide) {
        k = std::min(k, capacity - std::min(capacity, units));
        if (!wide && anyWide && k > 0) {
            Widen();
        }
        if (wide) {
            std::memcpy(wide.get() + units, from, k * sizeof(char16_t));
        } else {
            for (size_t i = 0; i < k; ++i) {
                narrow[units + i] = uint8_t(from[i]);
            }
        }
        units += k;
    }
};
