#pragma once
// The receive view's UTF-8 decoder, apart from the text model that uses it: received bytes are
// counted and decoded by table at the rate they come, which wants code of its own that can be
// tested and measured alone. Which bytes start which sequences comes from platform/Utf8.h.

#include "platform/Utf8.h"

#include <cstddef>
#include <cstdint>

// Incremental UTF-8 decoder: keeps an incomplete sequence between calls and turns every maximal
// invalid subpart into one U+FFFD, as the WHATWG and Unicode recommendations do.
class Utf8Decoder {
public:
    static constexpr char32_t kReplacement = 0xFFFD;

    // Feeds one byte; writes 0, 1 or 2 code points to out and returns their number.
    int Feed(uint8_t byte, char32_t out[2]);
    bool Pending() const { return m_need != 0; }
    void Reset() { *this = Utf8Decoder{}; }
    bool operator==(const Utf8Decoder& other) const = default;
    // UTF-16 units that Feed would give for the bytes of a text form (zero bytes, and carriage
    // returns unless keepReturns, left out before they reach the decoder), leaving the decoder
    // as Feed would. A table per byte instead of Feed's branches: received bytes are counted
    // as they come, and random bytes would make nearly every branch a guess.
    size_t CountUnits(const uint8_t* p, size_t n, bool keepReturns);
    // The same bytes decoded: writes the units Feed would give (with surrogate pairs) to out,
    // which must have room for n + 2, and returns their number; above is OR-ed with each unit
    // (so that above > 0xFF tells a unit beyond Latin-1).
    size_t DecodeUnits(const uint8_t* p, size_t n, bool keepReturns, char16_t* out,
                       char16_t& above);

    // Units of the text-with-returns form of n bytes, from those of the text form (textUnits),
    // both forms starting in this decoder's state; false when it cannot tell (units is then
    // left as it was) and the bytes must be counted.
    bool ReturnsUnits(const uint8_t* p, size_t n, size_t textUnits, size_t& units) const;

    // The state of the table-driven automaton that stands for the decoder's.
    uint8_t AutomatonState() const;

private:
    // Back from the automaton (replaying the bytes of the sequence still pending, from last on).
    void Resume(const uint8_t* first, const uint8_t* last, bool keepReturns);
    // The decoder's state after the bytes to last, which left the automaton in row.
    void Finish(const uint8_t* first, const uint8_t* last, uint32_t row, bool keepReturns);

    char32_t m_code = 0;
    uint8_t m_need = 0;
    uint8_t m_seen = 0;
    uint8_t m_lower = 0x80;
    uint8_t m_upper = 0xBF;
};

// Inline: it runs once per byte that is not ASCII.
inline int Utf8Decoder::Feed(uint8_t byte, char32_t out[2]) {
    int n = 0;
    for (;;) {
        if (m_need == 0) {
            const Utf8Lead& lead = kUtf8Leads[byte];
            if (lead.length == 1) {
                out[n++] = byte;
            } else if (lead.length == 0) {
                out[n++] = kReplacement;
            } else {
                m_need = lead.length - 1;
                m_code = byte & lead.bits;
                m_lower = lead.low;
                m_upper = lead.high;
            }
            return n;
        }
        if (byte < m_lower || byte > m_upper) {
            // The sequence so far is one invalid subpart; the byte starts afresh.
            Reset();
            out[n++] = kReplacement;
            continue;
        }
        m_lower = 0x80;
        m_upper = 0xBF;
        m_code = (m_code << 6) | (byte & 0x3F);
        if (++m_seen == m_need) {
            out[n++] = m_code;
            Reset();
        }
        return n;
    }
}
