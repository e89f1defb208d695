#include "platform/richview/RichText.h"

#include "platform/ThreadName.h"

#include <QChar>
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

const std::array<char16_t, 256>& Latin1Fold() {
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            t[i] = char16_t(QChar::toCaseFolded(char32_t(i)));
        }
        return t;
    }();
    return table;
}

inline char16_t Fold(char16_t unit) {
    if (unit < 256) {
        return Latin1Fold()[unit];
    }
    if (QChar::isSurrogate(unit)) {
        return unit;
    }
    return char16_t(QChar::toCaseFolded(char32_t(unit)));
}

inline bool IsWordUnit(char16_t u) {
    return u == '_' || QChar(u).isLetterOrNumber();
}

} // namespace

QColor ColorFromRef(uint32_t colorRef) {
    return QColor(int(colorRef & 0xFF), int((colorRef >> 8) & 0xFF), int((colorRef >> 16) & 0xFF));
}

uint32_t RefFromColor(const QColor& color) {
    return uint32_t(color.red()) | (uint32_t(color.green()) << 8) | (uint32_t(color.blue()) << 16);
}

// ---------------------------------------------------------------------------------------------
// Utf8Decoder

// ---------------------------------------------------------------------------------------------
// Forms of source bytes

namespace {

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

// Whether a word of ASCII bytes holds a zero byte.
inline bool HasZeroByte(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    return ((w - ones) & ~w & (ones << 7)) != 0;
}

// The decoder as an automaton, for counting: the state says which continuation bytes are still
// wanted and the range the next one must lie in.
enum : uint8_t {
    kGround,
    kTail1,     // one more completes a character of the Basic Multilingual Plane
    kTail1Wide, // one more completes a character beyond it (two units)
    kTail2,     // two more, the next in 80-BF
    kTail2Low,  // two more, the next above 80 (after E0)
    kTail2High, // two more, the next below BF (after ED)
    kTail2Wide, // two more of a four-byte sequence
    kTail3,     // three more, the next in 80-BF
    kTail3Low,  // three more, the next above 80 (after F0)
    kTail3High, // three more, the next below BF (after F4)
    kStates
};
// A table entry: the next state's row (state * 256) in the low twelve bits, so that the next
// lookup is one add away; the units given in the next two; and for decoding: the first unit
// given is U+FFFD (the second, if any, is the byte's own ASCII character or U+FFFD), the byte
// continues the sequence, the byte is left out.
constexpr uint32_t kRowMask = 0xFFF;
constexpr int kUnitShift = 12;
constexpr int kReplacementShift = 14;
constexpr int kContinuesShift = 15;
constexpr int kLeftOutShift = 16;
constexpr uint32_t kReplacementFirst = 1u << kReplacementShift;
constexpr uint32_t kContinues = 1u << kContinuesShift;
constexpr uint32_t kLeftOut = 1u << kLeftOutShift;
using AutomatonTable = std::array<uint32_t, size_t(kStates) * 256>;

struct Step {
    uint8_t next;
    uint8_t units;
    uint32_t flags = 0;
};

constexpr Step FromGround(int b) {
    const Utf8Lead& lead = kUtf8Leads[size_t(b)];
    const bool low = lead.low > 0x80;
    const bool high = lead.high < 0xBF;
    switch (lead.length) {
    case 2:
        return {kTail1, 0};
    case 3:
        return {low ? kTail2Low : high ? kTail2High : kTail2, 0};
    case 4:
        return {low ? kTail3Low : high ? kTail3High : kTail3, 0};
    default:
        return {kGround, 1}; // ASCII, or a byte no sequence starts with: U+FFFD
    }
}

constexpr AutomatonTable MakeAutomaton(bool keepReturns) {
    AutomatonTable table{};
    // The range of the next byte in a state: the second byte's of the lead bytes that lead to
    // it, 80-BF in the states that no lead byte leads to.
    std::array<int, kStates> lowers{};
    std::array<int, kStates> uppers{};
    lowers.fill(0x80);
    uppers.fill(0xBF);
    for (int b = 0; b < 256; ++b) {
        if (kUtf8Leads[size_t(b)].length > 1) {
            lowers[FromGround(b).next] = kUtf8Leads[size_t(b)].low;
            uppers[FromGround(b).next] = kUtf8Leads[size_t(b)].high;
        }
    }
    for (int s = 0; s < kStates; ++s) {
        const int lower = lowers[size_t(s)];
        const int upper = uppers[size_t(s)];
        Step in{kGround, 0}; // a byte in range
        switch (s) {
        case kTail1:
            in = {kGround, 1};
            break;
        case kTail1Wide:
            in = {kGround, 2};
            break;
        case kTail2:
            in = {kTail1, 0};
            break;
        case kTail2Low:
        case kTail2High:
            in = {kTail1, 0};
            break;
        case kTail2Wide:
            in = {kTail1Wide, 0};
            break;
        case kTail3:
            in = {kTail2Wide, 0};
            break;
        case kTail3Low:
        case kTail3High:
            in = {kTail2Wide, 0};
            break;
        default:
            break;
        }
        for (int b = 0; b < 256; ++b) {
            Step step;
            if (b == 0 || (b == '\r' && !keepReturns)) {
                step = {uint8_t(s), 0, kLeftOut}; // left out before the decoder
            } else if (s == kGround) {
                step = FromGround(b);
                if (b >= 0x80 && step.units == 1) {
                    step.flags = kReplacementFirst;
                }
            } else if (b >= lower && b <= upper) {
                step = in;
                step.flags = kContinues;
            } else {
                // The sequence so far is one U+FFFD; the byte starts afresh.
                step = FromGround(b);
                ++step.units;
                step.flags = kReplacementFirst;
            }
            table[size_t(s) * 256 + size_t(b)] =
                uint32_t(step.next) * 256 | uint32_t(step.units) << kUnitShift | step.flags;
        }
    }
    return table;
}

constexpr AutomatonTable kTextAutomaton = MakeAutomaton(false);
constexpr AutomatonTable kReturnsAutomaton = MakeAutomaton(true);

// The sixteen-byte steps of decoding test the lead bytes whose second byte's range is narrower
// than 80-BF one by one: these four, E0 and F0 raising its lower end, ED and F4 lowering its upper.
constexpr bool OnlyFourLeadsNarrow() {
    for (int b = 0; b < 256; ++b) {
        const Utf8Lead& lead = kUtf8Leads[size_t(b)];
        const bool low = b == 0xE0 || b == 0xF0;
        const bool high = b == 0xED || b == 0xF4;
        if ((lead.low != 0x80) != low || (lead.high != 0xBF) != high) {
            return false;
        }
    }
    return true;
}
static_assert(OnlyFourLeadsNarrow());

inline bool LeftOut(uint8_t byte, bool keepReturns) {
    return byte == 0 || (byte == '\r' && !keepReturns);
}

// The automaton for decoding: each entry says how the byte changes the code point built so far,
// code = code * codeMul + bits (64 and the byte's six bits while a sequence goes on, 1 and 0
// for a byte left out, 0 and the byte's own bits when it starts afresh), and what the two units
// written for it are: first = ((code * firstMul) >> 10) + firstAdd (a constant with firstMul 0:
// ASCII or U+FFFD; the code point with 1024; its high surrogate with 1) and second =
// (code & 0x3FF) + secondAdd (the low surrogate; after a U+FFFD the byte's own ASCII character,
// which is its code then, or U+FFFD over a code of 0). Multiplies rather than shifts and masks:
// fewer operations a byte.
struct DecodeStep {
    uint32_t codeMul = 0;
    uint32_t firstMul = 0;
    uint16_t row = 0;
    uint16_t firstAdd = 0;
    uint16_t secondAdd = 0;
    uint8_t bits = 0;
    uint8_t units = 0;
};
using DecodeTable = std::array<DecodeStep, size_t(kStates) * 256>;

constexpr DecodeTable MakeDecodeTable(const AutomatonTable& automaton) {
    DecodeTable table{};
    for (size_t i = 0; i < table.size(); ++i) {
        const uint32_t step = automaton[i];
        const auto b = uint8_t(i % 256);
        DecodeStep& d = table[i];
        d.row = uint16_t(step & kRowMask);
        d.units = uint8_t((step >> kUnitShift) & 3u);
        if (step & kLeftOut) {
            d.codeMul = 1;
        } else if (step & kContinues) {
            d.codeMul = 64;
            d.bits = b & 0x3F;
        } else {
            d.bits =
                b & kUtf8Leads[b].bits; // all of an ASCII byte, none of a byte that starts nothing
        }
        if (step & kReplacementFirst) {
            d.firstAdd = 0xFFFD;
            d.secondAdd = b < 0x80 ? 0 : 0xFFFD;
        } else if (!(step & kContinues) || d.units == 1) {
            d.firstMul = 1024; // ASCII, or a character of the Basic Multilingual Plane
        } else if (d.units == 2) {
            d.firstMul = 1;
            d.firstAdd = 0xD7C0;
            d.secondAdd = 0xDC00;
        }
    }
    return table;
}

constexpr DecodeTable kTextDecode = MakeDecodeTable(kTextAutomaton);
constexpr DecodeTable kReturnsDecode = MakeDecodeTable(kReturnsAutomaton);

// The first byte from at on (before stop) from which decoding can start afresh: one that is no
// continuation byte (nor left out) sets the state by itself, the same from every state, and the
// state before it only adds the U+FFFD of a sequence it cuts; after three continuation bytes in
// a row no sequence is open (none is longer than four bytes), so the next byte starts from the
// ground state whatever it is. begin: where the bytes start.
inline const uint8_t* SyncPoint(const uint8_t* at, const uint8_t* stop, const uint8_t* begin,
                                bool keepReturns) {
    for (; at < stop; ++at) {
        if (!IsUtf8Continuation(*at) && !LeftOut(*at, keepReturns)) {
            return at;
        }
        if (at - begin >= 3 && IsUtf8Continuation(at[-1]) && IsUtf8Continuation(at[-2]) &&
            IsUtf8Continuation(at[-3])) {
            return at;
        }
    }
    return stop;
}

} // namespace

uint8_t Utf8Decoder::AutomatonState() const {
    if (m_need == 0) {
        return kGround;
    }
    const int left = m_need - m_seen;
    if (left == 1) {
        return m_need == 3 ? kTail1Wide : kTail1;
    }
    if (left == 2) {
        if (m_need == 3) {
            return kTail2Wide;
        }
        return m_lower > 0x80 ? kTail2Low : m_upper < 0xBF ? kTail2High : kTail2;
    }
    return m_lower > 0x80 ? kTail3Low : m_upper < 0xBF ? kTail3High : kTail3;
}

void Utf8Decoder::Resume(const uint8_t* first, const uint8_t* last, bool keepReturns) {
    // A sequence is pending at last: its lead byte is the last byte before last that is no
    // continuation byte (all after it are, or are left out). Before first, it was this one.
    const uint8_t* q = last;
    while (q > first && (IsUtf8Continuation(q[-1]) || LeftOut(q[-1], keepReturns))) {
        --q;
    }
    if (q > first) {
        --q;
        Reset();
    }
    for (; q < last; ++q) {
        if (!LeftOut(*q, keepReturns)) {
            char32_t out[2];
            Feed(*q, out);
        }
    }
}

size_t Utf8Decoder::CountUnits(const uint8_t* p, size_t n, bool keepReturns) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    const uint32_t* const table = (keepReturns ? kReturnsAutomaton : kTextAutomaton).data();
    const uint8_t* const first = p;
    const uint8_t* const e = p + n;
    uint32_t row = uint32_t(AutomatonState()) * 256;
    size_t units = 0;
    while (p < e) {
        // Plain ASCII eight bytes at a time.
        while (row == 0 && e - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & (ones << 7)) {
                break;
            }
            if (HasZeroByte(w) || (!keepReturns && HasZeroByte(w ^ (ones * '\r')))) {
                for (int i = 0; i < 8; ++i) {
                    units += size_t(!LeftOut(p[i], keepReturns));
                }
            } else {
                units += 8;
            }
            p += 8;
        }
        // Each byte's step waits for the one before: four quarters of a stretch walk side by
        // side, each but the first from a point where decoding can start afresh (SyncPoint).
        const uint8_t* const stop = std::min(e, p + 128);
        const auto syncAt = [&](const uint8_t* at) {
            return SyncPoint(at, stop, first, keepReturns);
        };
        const uint8_t* const s1 = syncAt(p + (stop - p) / 4);
        const uint8_t* const s2 = syncAt(std::max(s1, p + (stop - p) / 2));
        const uint8_t* const s3 = syncAt(std::max(s2, p + 3 * (stop - p) / 4));
        const auto walk = [table](const uint8_t*& at, uint32_t& r, size_t& u) {
            const uint32_t step = table[r + *at++];
            u += (step >> kUnitShift) & 3u;
            r = step & kRowMask;
        };
        const uint8_t* q1 = s1;
        const uint8_t* q2 = s2;
        const uint8_t* q3 = s3;
        uint32_t row1 = 0, row2 = 0, row3 = 0;
        size_t units1 = 0, units2 = 0, units3 = 0;
        for (ptrdiff_t k = std::min({s1 - p, s2 - s1, s3 - s2, stop - s3}); k > 0; --k) {
            walk(p, row, units);
            walk(q1, row1, units1);
            walk(q2, row2, units2);
            walk(q3, row3, units3);
        }
        while (p < s1) {
            walk(p, row, units);
        }
        while (q1 < s2) {
            walk(q1, row1, units1);
        }
        while (q2 < s3) {
            walk(q2, row2, units2);
        }
        while (q3 < stop) {
            walk(q3, row3, units3);
        }
        // The quarters joined in order; an empty one changes nothing.
        const auto join = [&](bool empty, uint32_t r, size_t u) {
            if (!empty) {
                units += u + (row != 0 ? 1 : 0);
                row = r;
            }
        };
        join(s1 == s2, row1, units1);
        join(s2 == s3, row2, units2);
        join(s3 == stop, row3, units3);
        p = stop;
    }
    if (row == 0) {
        Reset();
    } else {
        Resume(first, e, keepReturns);
    }
    return units;
}

size_t Utf8Decoder::DecodeUnits(const uint8_t* p, size_t n, bool keepReturns, char16_t* out,
                                char16_t& above) {
    const DecodeStep* const decode = (keepReturns ? kReturnsDecode : kTextDecode).data();
    const uint8_t* const first = p;
    const uint8_t* const e = p + n;
    char16_t* o = out;
    uint32_t row = uint32_t(AutomatonState()) * 256;
    uint32_t code = m_code;
    int misses = 0; // sixteen-byte steps in a row that took few bytes
    while (p < e) {
        // Every byte writes two units and keeps as many as it gives: no branches, which random
        // bytes would make guesses.
        const auto step = [decode](const uint8_t* at, uint32_t& r, uint32_t& c, char16_t*& to) {
            const DecodeStep& d = decode[r + *at];
            r = d.row;
            c = c * d.codeMul + d.bits;
            to[0] = char16_t(((c * d.firstMul) >> 10) + d.firstAdd);
            to[1] = char16_t((c & 0x3FFu) + d.secondAdd);
            to += d.units;
        };
        // Sixteen bytes at a time up to the first that is left out or goes on a sequence: in
        // the ground state each byte before it gives one unit, ASCII itself, any other byte
        // U+FFFD (one no sequence starts with, or a lead byte the next one cuts short). That
        // byte and the sequence it starts go by the table. A step that takes few bytes counts
        // as a miss; after four in a row, stretches of the table.
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i ret = _mm_set1_epi8(keepReturns ? 0 : '\r');
        const __m128i replacement = _mm_set1_epi16(short(0xFFFD));
        const auto in = [](__m128i x, int lo, int hi) { // lo <= x <= hi, unsigned
            const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(char(lo)));
            return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(char(hi - lo))), t);
        };
        const auto is = [](__m128i x, int b) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(char(b))); };
        while (row == 0 && e - p > 16 && misses < 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            // Lead bytes whose next byte is a continuation byte out of their range.
            const __m128i outOfRange = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(is(v, 0xE0), in(next, 0x80, kUtf8Leads[0xE0].low - 1)),
                             _mm_and_si128(is(v, 0xF0), in(next, 0x80, kUtf8Leads[0xF0].low - 1))),
                _mm_or_si128(
                    _mm_and_si128(is(v, 0xED), in(next, kUtf8Leads[0xED].high + 1, 0xBF)),
                    _mm_and_si128(is(v, 0xF4), in(next, kUtf8Leads[0xF4].high + 1, 0xBF))));
            // A lead byte that goes on: the next is in the range its sequence takes, or is left
            // out (the one after decides).
            const __m128i nextLeft =
                _mm_or_si128(_mm_cmpeq_epi8(next, zero), _mm_cmpeq_epi8(next, ret));
            const __m128i goesOn = _mm_and_si128(
                in(v, kUtf8FirstLead, kUtf8LastLead),
                _mm_or_si128(_mm_andnot_si128(outOfRange, in(next, 0x80, 0xBF)), nextLeft));
            const __m128i left = _mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, ret));
            const unsigned stops = unsigned(_mm_movemask_epi8(_mm_or_si128(goesOn, left)));
            const __m128i high = _mm_cmplt_epi8(v, zero); // 80-FF
            const __m128i low8 = _mm_unpacklo_epi8(v, zero);
            const __m128i high8 = _mm_unpackhi_epi8(v, zero);
            const __m128i lowHigh = _mm_unpacklo_epi8(high, high);
            const __m128i highHigh = _mm_unpackhi_epi8(high, high);
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(o),
                _mm_or_si128(_mm_andnot_si128(lowHigh, low8), _mm_and_si128(lowHigh, replacement)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8),
                             _mm_or_si128(_mm_andnot_si128(highHigh, high8),
                                          _mm_and_si128(highHigh, replacement)));
            if (stops == 0) {
                o += 16;
                p += 16;
                misses = 0;
                continue;
            }
            const int k = std::countr_zero(stops);
            o += k;
            p += k;
            misses = k < 4 ? misses + 1 : 0;
            // Three steps whatever the sequence's length, which seldom leave it open: a loop
            // that stops at its end would be a guess.
            for (int i = 0; i < 3 && p < e; ++i) {
                step(p++, row, code, o);
            }
            while (p < e && row != 0) {
                step(p++, row, code, o);
            }
        }
#endif
        if (p == e) {
            break;
        }
        // Each byte's step waits for the one before, so two halves of a stretch walk side by
        // side, as in counting: the second half from a point where decoding can start afresh,
        // its units written apart and moved after the first's (with the U+FFFD of a sequence the
        // first half left open). The second half's units go right after the room the first
        // half's can take, which keeps all within n + 2 units.
        misses = std::min(misses, 2); // the sixteen-byte steps are tried again after the stretch
        const uint8_t* const stop = std::min(e, p + 256);
        const uint8_t* const split = SyncPoint(p + (stop - p) / 2, stop, first, keepReturns);
        if (row != 0 || stop - p < 32 || split == stop || o - out > p - first) {
            for (const uint8_t* const end = std::min(e, p + 16); p < end; ++p) {
                step(p, row, code, o);
            }
            continue;
        }
        char16_t* const otherStart = o + (split - p) + 1;
        char16_t* other = otherStart;
        uint32_t otherRow = 0;
        uint32_t otherCode = 0;
        const uint8_t* q = split;
        for (const uint8_t* const together = q + std::min(split - p, stop - split); q < together;
             ++p, ++q) {
            step(p, row, code, o);
            step(q, otherRow, otherCode, other);
        }
        for (; p < split; ++p) {
            step(p, row, code, o);
        }
        for (; q < stop; ++q) {
            step(q, otherRow, otherCode, other);
        }
        if (row != 0) {
            *o++ = char16_t(kReplacement);
        }
        std::memmove(o, otherStart, size_t(other - otherStart) * sizeof(char16_t));
        o += other - otherStart;
        row = otherRow;
        code = otherCode;
        p = stop;
    }
    if (row == 0) {
        Reset();
    } else {
        Resume(first, e, keepReturns);
    }
    // Whether any unit is beyond Latin-1, in a pass of its own that vectorises.
    const size_t given = size_t(o - out);
    uint32_t seen = 0;
    for (size_t i = 0; i < given; ++i) {
        seen |= out[i];
    }
    above = char16_t(above | seen);
    return given;
}

namespace {

// UTF-16 units the bytes give in a text form. Counting runs once per received byte.
size_t CountText(const uint8_t* p, size_t n, bool keepReturns, Utf8Decoder& decoder) {
    return decoder.CountUnits(p, n, keepReturns);
}

// Line feeds among n bytes, sixteen bytes at a time.
size_t CountNewlines(const uint8_t* p, size_t n) {
    size_t count = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    while (n - i >= 16) {
        // Each byte of sums counts the matches in its column (a match compares as -1) over at
        // most 255 blocks, then the sixteen counts are added up.
        __m128i sums = _mm_setzero_si128();
        for (size_t blocks = std::min<size_t>((n - i) / 16, 255); blocks > 0; --blocks, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(v, lf));
        }
        const __m128i wide = _mm_sad_epu8(sums, _mm_setzero_si128());
        count += size_t(_mm_cvtsi128_si32(wide)) + size_t(_mm_extract_epi16(wide, 4));
    }
#endif
    for (; i < n; ++i) {
        count += p[i] == '\n';
    }
    return count;
}

// A piece of bytes read back from the source, one buffer per thread and use (counting, decoding)
// kept for good: a buffer allocated afresh for every piece faults its pages in every time.
enum ReadUse { kCountUse, kDecodeUse };
uint8_t* ReadBuffer(ReadUse use) {
    thread_local std::unique_ptr<uint8_t[]> buffers[2];
    auto& buffer = buffers[use];
    if (!buffer) {
        buffer = std::make_unique_for_overwrite<uint8_t[]>(RichText::kPieceBytes);
    }
    return buffer.get();
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// A time no arrival tells.
constexpr int64_t kUnknownTime = INT64_MIN;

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

// Line starts among n bytes: the first byte when atLineStart, and each byte after a line feed.
// atLineStart then tells whether the byte after them starts a line.
size_t CountLineStarts(const uint8_t* p, size_t n, bool& atLineStart) {
    if (n == 0) {
        return 0;
    }
    size_t lines = atLineStart ? 1 : 0;
    const uint8_t* const last = p + n - 1;
    for (const uint8_t* q = p;
         (q = static_cast<const uint8_t*>(std::memchr(q, '\n', size_t(last - q)))); ++q) {
        ++lines;
    }
    atLineStart = *last == '\n';
    return lines;
}

// Walks the arrivals of a range in order of position.
class ArrivalCursor {
public:
    ArrivalCursor() = default;
    ArrivalCursor(RichSource* source, uint64_t from, uint64_t to) {
        if (source && to > from) {
            source->Arrivals(from, to, m_list);
        }
    }
    // The time of the byte at position (positions asked in order).
    int64_t TimeAt(uint64_t position) {
        while (m_next < m_list.size() && m_list[m_next].position <= position) {
            m_time = m_list[m_next++].timeMs;
        }
        return m_time;
    }
    // The first position at or after position where bytes came after a silence, with its time;
    // UINT64_MAX when none is left.
    std::pair<uint64_t, int64_t> NextSilence(uint64_t position) {
        while (m_silence < m_list.size() &&
               (m_list[m_silence].position < position || !m_list[m_silence].afterSilence)) {
            ++m_silence;
        }
        if (m_silence == m_list.size()) {
            return {UINT64_MAX, kUnknownTime};
        }
        return {m_list[m_silence].position, m_list[m_silence].timeMs};
    }

private:
    std::vector<RichArrival> m_list;
    size_t m_next = 0;
    size_t m_silence = 0;
    int64_t m_time = kUnknownTime;
};

// Units of the line break and stamp a hex form shows before the byte at position, after a
// silence: the first byte of the source needs no break.
inline qsizetype HexStampUnits(uint64_t position) {
    return RichText::kStampUnits + (position != 0 ? 1 : 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// RichText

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

// Units decoded from a piece of bytes, one buffer per thread.
static char16_t* DecodeBuffer() {
    thread_local std::unique_ptr<char16_t[]> buffer;
    if (!buffer) {
        buffer = std::make_unique_for_overwrite<char16_t[]>(RichText::kPieceBytes + 2);
    }
    return buffer.get();
}

RichText::RichText() {
    m_formats.push_back(RichFormat{});
    m_used.push_back(0);
}

RichText::~RichText() = default;

void RichText::Clear() {
    m_chunks.clear();
    m_chunks.shrink_to_fit();
    m_storedLength = 0;
    m_pieces.clear();
    m_pieces.shrink_to_fit();
    m_length = 0;
    m_decoder.Reset();
    m_sourceNext = UINT64_MAX;
    m_cache.clear();
    m_hot = Units{};
    m_runs.clear();
    m_runs.shrink_to_fit();
    m_backgrounds.clear();
    m_backgrounds.shrink_to_fit();
    m_used.assign(1, m_insertFormat);
    ++m_generation;
}

size_t RichText::StoreBytes() const {
    size_t bytes = 0;
    for (const Chunk& c : m_chunks) {
        bytes += c.wide ? size_t(kChunkSize) * 2 : size_t(kChunkSize);
    }
    bytes += m_chunks.capacity() * sizeof(Chunk) + m_pieces.capacity() * sizeof(Piece) +
             m_sourceIndex.capacity() * sizeof(SourceBlock);
    for (const CacheEntry& e : m_cache) {
        bytes += size_t(e.length) * (e.units->wide ? 2 : 1);
    }
    return bytes;
}

RichText::Chunk& RichText::Tail() {
    if (m_chunks.empty() || m_chunks.back().size == kChunkSize) {
        Chunk c;
        c.narrow = std::make_unique_for_overwrite<uint8_t[]>(size_t(kChunkSize));
        m_chunks.push_back(std::move(c));
    }
    return m_chunks.back();
}

RichText::Piece& RichText::StoredTail() {
    if (m_pieces.empty() || !m_pieces.back().stored ||
        qsizetype(m_pieces.back().at) + m_pieces.back().length != m_storedLength) {
        Piece p;
        p.start = m_length;
        p.at = uint64_t(m_storedLength);
        m_pieces.push_back(p);
    }
    return m_pieces.back();
}

void RichText::AppendNarrow(const uint8_t* data, qsizetype size) {
    size = std::min(size, kMaxLength - m_length);
    Piece& piece = StoredTail();
    while (size > 0) {
        Chunk& t = Tail();
        const qsizetype k = std::min(size, kChunkSize - t.size);
        if (t.wide) {
            char16_t* dst = t.wide.get() + t.size;
            for (qsizetype i = 0; i < k; ++i) {
                dst[i] = data[i];
            }
        } else {
            std::memcpy(t.narrow.get() + t.size, data, size_t(k));
        }
        t.size += k;
        m_storedLength += k;
        piece.length += k;
        m_length += k;
        data += k;
        size -= k;
    }
}

void RichText::AppendUnit(char16_t unit) {
    if (m_length >= kMaxLength) {
        return;
    }
    Piece& piece = StoredTail();
    Chunk& t = Tail();
    if (!t.wide && unit > 0xFF) {
        t.wide = std::make_unique_for_overwrite<char16_t[]>(size_t(kChunkSize));
        for (qsizetype i = 0; i < t.size; ++i) {
            t.wide[size_t(i)] = t.narrow[size_t(i)];
        }
        t.narrow.reset();
    }
    if (t.wide) {
        t.wide[size_t(t.size)] = unit;
    } else {
        t.narrow[size_t(t.size)] = uint8_t(unit);
    }
    ++t.size;
    ++m_storedLength;
    ++piece.length;
    ++m_length;
}

void RichText::AppendCodePoint(char32_t c) {
    if (c < 0x100) {
        const uint8_t b = uint8_t(c);
        AppendNarrow(&b, 1);
    } else if (c < 0x10000) {
        AppendUnit(char16_t(c));
    } else if (m_length + 2 <= kMaxLength) {
        AppendUnit(QChar::highSurrogate(c));
        AppendUnit(QChar::lowSurrogate(c));
    }
}

void RichText::InterruptSequence() {
    if (m_decoder.Pending()) {
        // An unfinished byte sequence is cut off by what follows.
        m_decoder.Reset();
        AppendCodePoint(kReplacement);
    }
}

void RichText::BeginAppend() {
    m_hot = Units{}; // stored chunks may widen
    if (m_runs.empty() || m_runs.back().format != m_insertFormat) {
        m_runs.push_back(Run{m_length, m_insertFormat});
    }
}

void RichText::EndAppend(qsizetype oldLength) {
    if (!m_runs.empty() && m_runs.back().start == m_length) {
        m_runs.pop_back(); // nothing was added
    }
    if (m_length > oldLength && m_insertBackground) {
        SetBackground(oldLength, m_length, m_insertBackground);
    }
}

void RichText::AppendUtf8(const char* data, qsizetype size) {
    const qsizetype old = m_length;
    BeginAppend();
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* const e = p + size;
    while (p < e && m_length < kMaxLength) {
        if (!m_decoder.Pending()) {
            // Plain ASCII is copied as it is.
            const uint8_t* q = AsciiRunEnd(p, e);
            if (q > p) {
                AppendNarrow(p, q - p);
                p = q;
                continue;
            }
        }
        char32_t out[2];
        const int n = m_decoder.Feed(*p++, out);
        for (int i = 0; i < n; ++i) {
            AppendCodePoint(out[i]);
        }
    }
    EndAppend(old);
}

void RichText::AppendText(QStringView text) {
    const qsizetype old = m_length;
    BeginAppend();
    InterruptSequence();
    for (const QChar ch : text) {
        AppendUnit(ch.unicode());
    }
    EndAppend(old);
}

void RichText::AppendSource(RichSource& source, uint64_t position, uint64_t n, RichForm form,
                            bool stamps) {
    if (&source != m_source || source.Generation() != m_sourceGeneration) {
        // Another source, or this one emptied: its index starts again.
        m_source = &source;
        m_sourceGeneration = source.Generation();
        m_sourceIndex.clear();
        m_sourceHints.clear();
        m_sourceIndexed = 0;
        m_sourceSeen = 0;
        m_sourceDecoder.Reset();
        m_sourceNext = UINT64_MAX;
        m_cache.clear();
    }
    const qsizetype old = m_length;
    BeginAppend();
    if (form == RichForm::Hex) {
        InterruptSequence(); // as the digits would, had they been appended as text
    }
    const uint64_t end = position + n;
    m_sourceSeen = std::max(m_sourceSeen, end);
    if (form != RichForm::Hex && n > 0) {
        m_sourceLineStart = StartsLine(source, position);
    }
    if (form == RichForm::TextWithReturns) {
        if (m_sourceIndexed < end) {
            IndexSourceStep(end - m_sourceIndexed);
        }
        AppendFromIndex(position, end, stamps);
    }
    ArrivalCursor arrivals;
    if (form == RichForm::Hex && stamps) {
        arrivals = ArrivalCursor(&source, position, end);
    }
    while (position < end) {
        Piece* last = m_pieces.empty() ? nullptr : &m_pieces.back();
        if (!last || last->stored || last->form != form || last->stamps != stamps ||
            last->at + last->bytes != position || last->bytes >= kPieceBytes) {
            Piece p;
            p.start = m_length;
            p.at = position;
            p.stored = false;
            p.form = form;
            p.stamps = stamps;
            p.lineStart = m_sourceLineStart;
            p.decoder = m_decoder;
            m_pieces.push_back(p);
            last = &m_pieces.back();
        }
        // A chunk never crosses a block of the source index, so that its counts can tell the
        // block's.
        const size_t k = size_t(std::min<uint64_t>(
            {end - position, kPieceBytes - last->bytes, kPieceBytes - position % kPieceBytes}));
        qsizetype units = 3 * qsizetype(k);
        if (form == RichForm::Hex) {
            for (uint64_t at = arrivals.NextSilence(position).first; stamps && at < position + k;
                 at = arrivals.NextSilence(at + 1).first) {
                units += HexStampUnits(at);
            }
        } else {
            uint8_t* const bytes = ReadBuffer(kCountUse);
            // Bytes the source could not give back count as nothing.
            const size_t got = source.Read(position, bytes, k);
            const bool keepReturns = form == RichForm::TextWithReturns;
            const Utf8Decoder before = m_decoder;
            if (!stamps && end - position <= kAppendDecodedPieces * uint64_t(kPieceBytes)) {
                // The pieces the row index and the paint read next: decoded now, once.
                units = qsizetype(
                    DecodeAppended(m_pieces.size() - 1, bytes, got, got == k, keepReturns));
            } else {
                units = qsizetype(CountText(bytes, got, keepReturns, m_decoder));
            }
            if (!keepReturns && got == k) {
                NoteSourceHint(position, bytes, got, size_t(units), before);
            }
            if (stamps) {
                units += kStampUnits * qsizetype(CountLineStarts(bytes, got, m_sourceLineStart));
            } else if (got > 0) {
                m_sourceLineStart = bytes[got - 1] == '\n';
            }
        }
        last->bytes += uint32_t(k);
        last->length += units;
        m_length += units;
        position += k;
    }
    if (n > 0) {
        m_sourceNext = form == RichForm::Hex ? UINT64_MAX : end;
    }
    EndAppend(old);
}

bool RichText::StartsLine(RichSource& source, uint64_t position) const {
    if (position == 0 || position == m_sourceNext) {
        return position == 0 || m_sourceLineStart;
    }
    uint8_t before = 0;
    return source.Read(position - 1, &before, 1) == 1 && before == '\n';
}

namespace {

// Units of the text-with-returns form of n bytes, from those of the text form (textUnits), both
// forms in the state before them: the forms differ only where a return is, and only until
// their states meet again, a few bytes on. So both automata walk only from a byte before each
// return that sets the state by itself (or from where the forms last met) to where their states
// meet. False when they have not met by the last byte.
bool ReturnsUnits(const uint8_t* p, size_t n, size_t textUnits, uint32_t row, size_t& units) {
    const uint32_t* const text = kTextAutomaton.data();
    const uint32_t* const returns = kReturnsAutomaton.data();
    const uint8_t* const e = p + n;
    const uint8_t* from = p; // the forms agree here, in state row
    ptrdiff_t difference = 0;
    for (const uint8_t* cr;
         (cr = static_cast<const uint8_t*>(std::memchr(from, '\r', size_t(e - from))));) {
        const uint8_t* q = cr;
        while (q > from && (IsUtf8Continuation(q[-1]) || LeftOut(q[-1], false))) {
            --q;
        }
        uint32_t textRow = row;
        if (q > from) {
            --q; // sets the state by itself, alike in both forms
            textRow = 0;
        }
        uint32_t returnsRow = textRow;
        const uint8_t* lastReturn = cr;
        for (; q < e && (q <= lastReturn || textRow != returnsRow); ++q) {
            lastReturn = *q == '\r' ? q : lastReturn;
            const uint32_t a = text[textRow + *q];
            const uint32_t b = returns[returnsRow + *q];
            difference += ptrdiff_t((b >> kUnitShift) & 3u) - ptrdiff_t((a >> kUnitShift) & 3u);
            textRow = a & kRowMask;
            returnsRow = b & kRowMask;
        }
        if (textRow != returnsRow) {
            return false;
        }
        from = q;
        row = textRow;
    }
    units = size_t(ptrdiff_t(textUnits) + difference);
    return true;
}

} // namespace

void RichText::NoteSourceHint(uint64_t position, const uint8_t* bytes, size_t n, size_t textUnits,
                              const Utf8Decoder& before) {
    const uint64_t block = position / kPieceBytes;
    const uint32_t offset = uint32_t(position % kPieceBytes);
    if (position < m_sourceIndexed || n == 0) {
        return;
    }
    if (offset == 0) {
        constexpr size_t kMaxHints = 4096; // 256 MB not indexed yet
        if (m_sourceHints.size() >= kMaxHints) {
            return;
        }
        m_sourceHints.push_back(SourceHint{block, 0, 0, 0, false, before, before});
    }
    if (m_sourceHints.empty()) {
        return;
    }
    SourceHint& h = m_sourceHints.back();
    size_t units = 0;
    if (h.block != block || h.covered != offset || !(h.after == before) ||
        !ReturnsUnits(bytes, n, textUnits, uint32_t(before.AutomatonState()) * 256, units)) {
        if (h.block == block) {
            m_sourceHints.pop_back(); // not told whole: counted when indexed
        }
        return;
    }
    h.covered += uint32_t(n);
    h.units += uint32_t(units);
    h.newlines += uint32_t(CountNewlines(bytes, n));
    h.lastNewline = bytes[n - 1] == '\n';
    h.after = m_decoder;
}

void RichText::IndexSource(const uint8_t* bytes, size_t n) {
    while (n > 0) {
        const uint64_t offset = m_sourceIndexed % kPieceBytes;
        if (offset == 0) {
            m_sourceIndex.push_back(SourceBlock{0, 0, false, m_sourceDecoder});
        }
        const size_t k = size_t(std::min<uint64_t>(n, kPieceBytes - offset));
        SourceBlock& block = m_sourceIndex.back();
        block.units += uint32_t(CountText(bytes, k, true, m_sourceDecoder));
        block.newlines += uint32_t(CountNewlines(bytes, k));
        block.lastNewline = bytes[k - 1] == '\n';
        m_sourceIndexed += k;
        bytes += k;
        n -= k;
    }
}

bool RichText::IndexSourceStep(uint64_t maxBytes) {
    if (m_source && m_source->Generation() != m_sourceGeneration) {
        // Emptied since: what was seen is gone; the next append starts the index again.
        m_sourceIndex.clear();
        m_sourceHints.clear();
        m_sourceIndexed = m_sourceSeen = 0;
        return true;
    }
    const uint64_t end = std::min(m_sourceSeen, m_sourceIndexed + maxBytes);
    while (m_sourceIndexed < end && m_source) {
        // A whole block the text form's appends have told: its counts without reading it.
        while (!m_sourceHints.empty() &&
               m_sourceHints.front().block * kPieceBytes < m_sourceIndexed) {
            m_sourceHints.pop_front();
        }
        if (!m_sourceHints.empty() && end - m_sourceIndexed >= kPieceBytes) {
            const SourceHint& h = m_sourceHints.front();
            if (h.block * kPieceBytes == m_sourceIndexed && h.covered == kPieceBytes &&
                h.before == m_sourceDecoder) {
                m_sourceIndex.push_back(SourceBlock{h.units, h.newlines, h.lastNewline, h.before});
                m_sourceDecoder = h.after;
                m_sourceIndexed += kPieceBytes;
                m_sourceHints.pop_front();
                continue;
            }
        }
        uint8_t* const bytes = ReadBuffer(kCountUse);
        const size_t k = size_t(std::min<uint64_t>(end - m_sourceIndexed, kPieceBytes));
        const size_t got = m_source->Read(m_sourceIndexed, bytes, k);
        IndexSource(bytes, got);
        if (got < k) {
            m_sourceSeen = m_sourceIndexed; // what the source cannot give back is not learnt
            break;
        }
    }
    return m_sourceIndexed >= m_sourceSeen;
}

void RichText::AppendFromIndex(uint64_t& position, uint64_t end, bool stamps) {
    const uint64_t known = std::min(end, m_sourceIndexed);
    while (position % kPieceBytes == 0 && position + kPieceBytes <= known) {
        const size_t block = size_t(position / kPieceBytes);
        const SourceBlock& b = m_sourceIndex[block];
        if (!(b.decoder == m_decoder)) {
            return;
        }
        Piece p;
        p.start = m_length;
        p.length = qsizetype(b.units);
        p.at = position;
        p.bytes = kPieceBytes;
        p.stored = false;
        p.form = RichForm::TextWithReturns;
        p.stamps = stamps;
        p.lineStart = m_sourceLineStart;
        p.decoder = b.decoder;
        if (stamps) {
            const qsizetype lines =
                qsizetype(m_sourceLineStart) + b.newlines - qsizetype(b.lastNewline);
            p.length += kStampUnits * lines;
        }
        m_pieces.push_back(p);
        m_length += p.length;
        m_decoder =
            block + 1 < m_sourceIndex.size() ? m_sourceIndex[block + 1].decoder : m_sourceDecoder;
        m_sourceLineStart = b.lastNewline;
        position += kPieceBytes;
    }
}

size_t RichText::PieceIndexAt(qsizetype pos) const {
    const auto it =
        std::upper_bound(m_pieces.begin(), m_pieces.end(), pos,
                         [](qsizetype p, const Piece& piece) { return p < piece.start; });
    return it == m_pieces.begin() ? 0 : size_t(it - m_pieces.begin() - 1);
}

void RichText::DecodeMore(Decoded& d, const Piece& piece, RichSource* source) {
    const uint32_t want = piece.bytes - d.bytes;
    const uint64_t from = piece.at + d.bytes;
    uint8_t* const bytes = ReadBuffer(kDecodeUse);
    const size_t got = source ? source->Read(from, bytes, want) : 0;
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
                    putStamp(time, at != 0);
                }
                stop = size_t(
                    std::min<uint64_t>(got, arrivals.NextSilence(from + i + 1).first - from));
            }
            // Digits are ASCII, so a buffer that is narrow stays narrow.
            uint8_t* out = d.narrow.get();
            for (; i < stop && d.units + 3 <= length; ++i) {
                out[d.units] = uint8_t(kHexDigits[bytes[i] >> 4]);
                out[d.units + 1] = uint8_t(kHexDigits[bytes[i] & 15]);
                out[d.units + 2] = ' ';
                d.units += 3;
            }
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

RichText::Units RichText::UnitsAt(qsizetype pos) const {
    Units u;
    if (pos < 0 || pos >= m_length) {
        return u;
    }
    const size_t index = PieceIndexAt(pos);
    const Piece& piece = m_pieces[index];
    const qsizetype pieceEnd = piece.start + piece.length;
    if (piece.stored) {
        const qsizetype at = qsizetype(piece.at) + (pos - piece.start);
        const Chunk& c = m_chunks[size_t(at >> kChunkBits)];
        const qsizetype offset = at & (kChunkSize - 1);
        const qsizetype chunkBegin = pos - offset; // document position of the chunk's first unit
        u.begin = std::max(piece.start, chunkBegin);
        u.end = std::min(pieceEnd, chunkBegin + c.size);
        if (c.wide) {
            u.wide = c.wide.get() + (u.begin - chunkBegin);
        } else {
            u.narrow = c.narrow.get() + (u.begin - chunkBegin);
        }
        return u;
    }
    std::shared_ptr<const Decoded> decoded = Decode(index);
    u.begin = piece.start;
    u.end = pieceEnd;
    u.narrow = decoded->narrow.get();
    u.wide = decoded->wide.get();
    u.hold = std::move(decoded);
    return u;
}

QString RichText::Text(qsizetype start, qsizetype end) const {
    start = std::clamp<qsizetype>(start, 0, m_length);
    end = std::clamp<qsizetype>(end, start, m_length);
    QString out;
    out.resize(end - start);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    qsizetype pos = start;
    while (pos < end) {
        const Units u = UnitsAt(pos);
        const qsizetype k = std::min(end, u.end) - pos;
        if (u.wide) {
            std::memcpy(dst, u.wide + (pos - u.begin), size_t(k) * sizeof(char16_t));
        } else {
            const uint8_t* src = u.narrow + (pos - u.begin);
            for (qsizetype i = 0; i < k; ++i) {
                dst[i] = src[i];
            }
        }
        dst += k;
        pos += k;
    }
    return out;
}

QByteArray RichText::HexBytes(qsizetype start, qsizetype end) const {
    start = std::clamp<qsizetype>(start, 0, m_length);
    end = std::clamp<qsizetype>(end, start, m_length);
    // Where the bytes are in the source, found from the layout of the pieces alone: a stamp's
    // digits look like data and must not be read as such.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (size_t i = start < end ? PieceIndexAt(start) : m_pieces.size();
         i < m_pieces.size() && m_pieces[i].start < end; ++i) {
        const Piece& piece = m_pieces[i];
        if (piece.stored || piece.form != RichForm::Hex || !m_source) {
            continue;
        }
        ArrivalCursor arrivals;
        if (piece.stamps) {
            arrivals = ArrivalCursor(m_source, piece.at, piece.at + piece.bytes);
        }
        qsizetype pos = piece.start;
        uint64_t at = piece.at;
        const uint64_t stop = piece.at + piece.bytes;
        while (at < stop && pos < end) {
            uint64_t next = stop;
            if (piece.stamps) {
                if (arrivals.NextSilence(at).first == at) {
                    pos += HexStampUnits(at);
                }
                next = std::min(stop, arrivals.NextSilence(at + 1).first);
            }
            // Bytes [at, next) stand from pos on, each as two digits and a blank.
            const qsizetype count = qsizetype(next - at);
            const qsizetype first = start > pos ? (start - pos + 2) / 3 : 0;
            const qsizetype after =
                end - pos >= 2 ? std::min(count, (end - pos - 2) / 3 + 1) : qsizetype(0);
            if (first < after) {
                const uint64_t from = at + uint64_t(first);
                const uint64_t to = at + uint64_t(after);
                if (!ranges.empty() && ranges.back().second == from) {
                    ranges.back().second = to;
                } else {
                    ranges.emplace_back(from, to);
                }
            }
            pos += 3 * count;
            at = next;
        }
    }
    uint64_t total = 0;
    for (const auto& [from, to] : ranges) {
        total += to - from;
    }
    QByteArray bytes(qsizetype(total), Qt::Uninitialized);
    qsizetype got = 0;
    for (const auto& [from, to] : ranges) {
        const size_t n = size_t(to - from);
        const size_t read = m_source->Read(from, bytes.data() + got, n);
        got += qsizetype(read);
        if (read < n) {
            break; // bytes the source no longer has are not made up
        }
    }
    bytes.resize(got);
    return bytes;
}

int RichText::InternFormat(const RichFormat& format) {
    for (size_t i = 0; i < m_formats.size(); ++i) {
        if (m_formats[i] == format) {
            return int(i);
        }
    }
    m_formats.push_back(format);
    return int(m_formats.size() - 1);
}

void RichText::MarkUsed(int format) {
    if (std::find(m_used.begin(), m_used.end(), format) == m_used.end()) {
        m_used.push_back(format);
        ++m_generation;
    }
}

void RichText::SetInsertionFormat(const RichFormat& format) {
    m_insertFormat = InternFormat(format);
    MarkUsed(m_insertFormat);
}

bool RichText::ApplyFormatToAll(const RichFormat& format) {
    const int id = InternFormat(format);
    bool metricsChange = false;
    for (const Run& r : m_runs) {
        metricsChange = metricsChange || !m_formats[size_t(r.format)].sameMetrics(format);
    }
    m_runs.clear();
    if (m_length > 0) {
        m_runs.push_back(Run{0, id});
    }
    m_insertFormat = id;
    m_used.assign(1, id);
    ++m_generation;
    return metricsChange;
}

size_t RichText::RunIndexAt(qsizetype pos) const {
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), pos,
                               [](qsizetype p, const Run& r) { return p < r.start; });
    return it == m_runs.begin() ? 0 : size_t(it - m_runs.begin() - 1);
}

int RichText::FormatAt(qsizetype pos) const {
    if (m_runs.empty() || pos >= m_length) {
        return m_runs.empty() || pos < 0 ? m_insertFormat : m_runs.back().format;
    }
    return m_runs[RunIndexAt(pos)].format;
}

namespace {

// Appends a range, merging it into the last one when they touch and share the colour.
template <class Range> void PushRange(std::vector<Range>& v, const Range& r) {
    if (r.start >= r.end) {
        return;
    }
    if (!v.empty() && v.back().end == r.start && v.back().color == r.color) {
        v.back().end = r.end;
    } else {
        v.push_back(r);
    }
}

} // namespace

size_t RichText::FirstBackgroundEndingAfter(qsizetype pos) const {
    const auto it = std::partition_point(m_backgrounds.begin(), m_backgrounds.end(),
                                         [pos](const BgRange& r) { return r.end <= pos; });
    return size_t(it - m_backgrounds.begin());
}

void RichText::SetBackground(qsizetype start, qsizetype end, std::optional<QRgb> color) {
    start = std::clamp<qsizetype>(start, 0, m_length);
    end = std::clamp<qsizetype>(end, start, m_length);
    if (start == end) {
        return;
    }
    const qsizetype s = start;
    const qsizetype e = end;
    auto& v = m_backgrounds;
    if (v.empty() || s >= v.back().end) {
        // At the end, as for the text of each append: no copying.
        if (color) {
            PushRange(v, BgRange{s, e, *color});
        }
        return;
    }
    const size_t i = FirstBackgroundEndingAfter(start);
    size_t j = i;
    while (j < v.size() && v[j].start < e) {
        ++j;
    }
    std::vector<BgRange> pieces;
    if (i > 0) {
        pieces.push_back(v[i - 1]); // merged with the new pieces where they touch
    }
    if (i < j && v[i].start < s) {
        PushRange(pieces, BgRange{v[i].start, s, v[i].color});
    }
    if (color) {
        PushRange(pieces, BgRange{s, e, *color});
    }
    if (i < j && v[j - 1].end > e) {
        PushRange(pieces, BgRange{e, v[j - 1].end, v[j - 1].color});
    }
    if (j < v.size()) {
        PushRange(pieces, v[j]);
        ++j;
    }
    const size_t first = i > 0 ? i - 1 : 0;
    v.erase(v.begin() + qsizetype(first), v.begin() + qsizetype(j));
    v.insert(v.begin() + qsizetype(first), pieces.begin(), pieces.end());
}

void RichText::OverlayBackgrounds(const std::vector<std::pair<qsizetype, qsizetype>>& ranges,
                                  QRgb color) {
    std::vector<BgRange> old;
    old.swap(m_backgrounds);
    auto& out = m_backgrounds;
    out.reserve(old.size() + ranges.size());
    size_t i = 0;
    for (const auto& [s, e] : ranges) {
        while (i < old.size() && old[i].end <= s) {
            PushRange(out, old[i++]);
        }
        if (i < old.size() && old[i].start < s) {
            PushRange(out, BgRange{old[i].start, s, old[i].color});
        }
        PushRange(out, BgRange{s, e, color});
        while (i < old.size() && old[i].end <= e) {
            ++i;
        }
        if (i < old.size() && old[i].start < e) {
            old[i].start = e; // the rest of a range the occurrence cut into
        }
    }
    while (i < old.size()) {
        PushRange(out, old[i++]);
    }
    out.shrink_to_fit();
}

std::optional<QRgb> RichText::BackgroundAt(qsizetype pos) const {
    const size_t i = FirstBackgroundEndingAfter(pos);
    if (i < m_backgrounds.size() && qsizetype(m_backgrounds[i].start) <= pos) {
        return m_backgrounds[i].color;
    }
    return std::nullopt;
}

std::vector<RichText::Span> RichText::Backgrounds(qsizetype start, qsizetype end) const {
    std::vector<Span> out;
    for (size_t i = FirstBackgroundEndingAfter(start);
         i < m_backgrounds.size() && qsizetype(m_backgrounds[i].start) < end; ++i) {
        out.push_back(Span{m_backgrounds[i].start, m_backgrounds[i].end, m_backgrounds[i].color});
    }
    return out;
}

bool RichText::MatchAt(qsizetype pos, const QString& folded) const {
    const qsizetype n = folded.size();
    if (pos + n > m_length) {
        return false;
    }
    for (qsizetype i = 1; i < n; ++i) {
        if (Fold(At(pos + i)) != folded[i].unicode()) {
            return false;
        }
    }
    return true;
}

qsizetype RichText::Find(QStringView needle, qsizetype from) const {
    const qsizetype n = needle.size();
    from = std::max<qsizetype>(from, 0);
    if (n == 0 || from + n > m_length) {
        return -1;
    }
    QString folded(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) {
        folded[i] = QChar(Fold(needle[i].unicode()));
    }
    const char16_t first = folded[0].unicode();
    std::array<bool, 256> isFirst{};
    const auto& fold = Latin1Fold();
    for (unsigned b = 0; b < 256; ++b) {
        isFirst[b] = fold[b] == first;
    }
    const qsizetype last = m_length - n; // last possible start
    qsizetype pos = from;
    while (pos <= last) {
        const Units u = UnitsAt(pos);
        const qsizetype stop = std::min(u.end, last + 1);
        if (u.wide) {
            const char16_t* p = u.wide - u.begin;
            for (; pos < stop; ++pos) {
                if (Fold(p[pos]) == first && MatchAt(pos, folded)) {
                    return pos;
                }
            }
        } else {
            const uint8_t* p = u.narrow - u.begin;
            for (; pos < stop; ++pos) {
                if (isFirst[p[pos]] && MatchAt(pos, folded)) {
                    return pos;
                }
            }
        }
    }
    return -1;
}

int RichText::HighlightAll(QStringView needle, QRgb color) {
    const Search::Ranges found = SearchSnapshot()->FindAll(needle);
    HighlightRanges(found, color);
    return int(found.size());
}

void RichText::HighlightRanges(const Search::Ranges& ranges, QRgb color) {
    OverlayBackgrounds(ranges, color);
}

std::shared_ptr<const RichText::Search> RichText::SearchSnapshot() const {
    auto search = std::make_shared<Search>();
    search->m_pieces = m_pieces;
    search->m_stored.resize(m_pieces.size());
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        const Piece& p = m_pieces[i];
        if (p.stored) {
            search->m_stored[i] = Text(p.start, p.start + p.length);
        }
    }
    search->m_source = m_source;
    search->m_length = m_length;
    return search;
}

namespace {

// Where the first unit of a folded needle may stand in Latin-1 units.
class FirstUnitScan {
public:
    explicit FirstUnitScan(char16_t first) {
        const auto& fold = Latin1Fold();
        int count = 0;
        for (unsigned b = 0; b < 256; ++b) {
            m_is[b] = fold[b] == first;
            if (m_is[b]) {
                m_bytes[std::min(count, 1)] = uint8_t(b);
                ++count;
            }
        }
        m_none = count == 0;
        // Upper and lower case of most letters differ in one bit: one compare after an OR.
        m_pair = count == 2 && (m_bytes[0] ^ m_bytes[1]) == 0x20;
        m_single = count == 1;
    }
    // Next index in [i, end) whose unit may start an occurrence; end when there is none.
    qsizetype Next(const uint8_t* p, qsizetype i, qsizetype end) const {
        if (m_none) {
            return end;
        }
        if (m_single) {
            const void* hit = std::memchr(p + i, m_bytes[0], size_t(end - i));
            return hit ? static_cast<const uint8_t*>(hit) - p : end;
        }
        if (m_pair) {
            const uint8_t want = m_bytes[0] | 0x20;
#if defined(__SSE2__)
            const __m128i bit = _mm_set1_epi8(0x20);
            const __m128i wanted = _mm_set1_epi8(char(want));
            for (; i + 16 <= end; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, bit), wanted));
                if (m != 0) {
                    return i + std::countr_zero(unsigned(m));
                }
            }
#endif
            for (; i < end; ++i) {
                if ((p[i] | 0x20) == want) {
                    return i;
                }
            }
            return end;
        }
        for (; i < end; ++i) {
            if (m_is[p[i]]) {
                return i;
            }
        }
        return end;
    }

private:
    std::array<bool, 256> m_is{};
    uint8_t m_bytes[2] = {};
    bool m_none = false;
    bool m_single = false;
    bool m_pair = false;
};

} // namespace

RichText::Search::Ranges RichText::Search::FindAll(QStringView needle,
                                                   const std::atomic<bool>* cancel,
                                                   std::atomic<qsizetype>* progress) const {
    const qsizetype n = needle.size();
    if (n == 0 || m_pieces.empty()) {
        return {};
    }
    std::u16string folded(size_t(n), u'\0');
    for (qsizetype i = 0; i < n; ++i) {
        folded[size_t(i)] = Fold(needle[i].unicode());
    }
    // A long text is searched in two halves at once, split at a piece boundary.
    constexpr qsizetype kSplitFrom = qsizetype(1) << 22;
    size_t split = 0;
    if (m_length >= kSplitFrom && std::thread::hardware_concurrency() > 1) {
        const auto middle =
            std::upper_bound(m_pieces.begin(), m_pieces.end(), m_length / 2,
                             [](qsizetype pos, const Piece& piece) { return pos < piece.start; });
        split = size_t(middle - m_pieces.begin());
    }
    if (split == 0 || split >= m_pieces.size()) {
        return FindIn(folded, 0, 0, m_length, cancel, progress);
    }
    const qsizetype boundary = m_pieces[split].start;
    Ranges second;
    std::thread other(
        [&] { second = FindIn(folded, split, boundary, m_length, cancel, progress); });
    NameThread(other, "view-find-2");
    Ranges found = FindIn(folded, 0, 0, boundary, cancel, progress);
    other.join();
    // The second half began at the boundary as if nothing came before. When the last
    // occurrence of the first half reaches over it, the second half is searched again after
    // that occurrence, so that no two overlap (rare: it takes an occurrence on the boundary).
    const qsizetype allowed = found.empty() ? 0 : found.back().second;
    if (allowed > boundary && !(cancel && cancel->load(std::memory_order_relaxed))) {
        second = FindIn(folded, split, allowed, m_length, cancel, nullptr);
    }
    found.insert(found.end(), second.begin(), second.end());
    return found;
}

RichText::Search::Ranges RichText::Search::FindIn(const std::u16string& folded, size_t firstPiece,
                                                  qsizetype allowed, qsizetype startLimit,
                                                  const std::atomic<bool>* cancel,
                                                  std::atomic<qsizetype>* progress) const {
    Ranges found;
    const qsizetype n = qsizetype(folded.size());
    const char16_t first = folded[0];
    const FirstUnitScan scan(first);
    const auto& fold = Latin1Fold();
    // The last n - 1 units before the current piece, for occurrences that cross into it.
    std::u16string carry;
    qsizetype carryStart = 0;

    // Pieces past the limit are read only for occurrences that start before it.
    for (size_t index = firstPiece;
         index < m_pieces.size() && m_pieces[index].start < startLimit + n - 1; ++index) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            break;
        }
        const Piece& piece = m_pieces[index];
        if (piece.length == 0) {
            continue;
        }
        std::shared_ptr<const Decoded> decoded;
        const uint8_t* narrow = nullptr;
        const char16_t* wide = nullptr;
        if (piece.stored) {
            wide = reinterpret_cast<const char16_t*>(m_stored[index].constData());
        } else {
            decoded = DecodePiece(piece, m_source);
            narrow = decoded->narrow.get();
            wide = decoded->wide.get();
        }
        const qsizetype len = piece.length;
        const auto unit = [&](qsizetype i) { return narrow ? char16_t(narrow[i]) : wide[i]; };
        const auto foldedAt = [&](qsizetype i) { return narrow ? fold[narrow[i]] : Fold(wide[i]); };

        // Occurrences that start in the carried units and end in this piece.
        if (!carry.empty()) {
            std::u16string window = carry;
            for (qsizetype i = 0; i < std::min(len, n - 1); ++i) {
                window.push_back(Fold(unit(i)));
            }
            for (qsizetype w = 0; w < qsizetype(carry.size()); ++w) {
                const qsizetype pos = carryStart + w;
                if (pos >= allowed && pos < startLimit && w + n <= qsizetype(window.size()) &&
                    window.compare(size_t(w), size_t(n), folded) == 0) {
                    found.emplace_back(pos, pos + n);
                    allowed = pos + n;
                }
            }
        }

        // Occurrences inside the piece.
        qsizetype i = std::max<qsizetype>(allowed - piece.start, 0);
        const qsizetype last = std::min(len - n, startLimit - 1 - piece.start); // last start
        while (i <= last) {
            if (narrow) {
                i = scan.Next(narrow, i, last + 1);
                if (i > last) {
                    break;
                }
            } else if (Fold(wide[i]) != first) {
                ++i;
                continue;
            }
            qsizetype k = 1;
            while (k < n && foldedAt(i + k) == folded[size_t(k)]) {
                ++k;
            }
            if (k == n) {
                found.emplace_back(piece.start + i, piece.start + i + n);
                allowed = piece.start + i + n;
                i += n;
            } else {
                ++i;
            }
        }

        // Carry the last n - 1 units (folded) on.
        if (n > 1) {
            std::u16string next;
            if (len < n - 1) {
                next = carry;
            }
            for (qsizetype j = std::max<qsizetype>(0, len - (n - 1)); j < len; ++j) {
                next.push_back(Fold(unit(j)));
            }
            const qsizetype end = piece.start + len;
            if (qsizetype(next.size()) > n - 1) {
                next.erase(0, next.size() - size_t(n - 1));
            }
            carry = std::move(next);
            carryStart = end - qsizetype(carry.size());
        }
        if (progress && piece.start < startLimit) {
            progress->fetch_add(std::min(len, startLimit - piece.start), std::memory_order_relaxed);
        }
    }
    return found;
}

std::pair<qsizetype, qsizetype> RichText::WordAt(qsizetype pos) const {
    if (pos < 0 || pos >= m_length) {
        return {m_length, m_length};
    }
    if (!IsWordUnit(At(pos))) {
        return {pos, pos + 1};
    }
    qsizetype s = pos;
    while (s > 0 && IsWordUnit(At(s - 1))) {
        --s;
    }
    qsizetype e = pos + 1;
    while (e < m_length && IsWordUnit(At(e))) {
        ++e;
    }
    while (e < m_length && At(e) == ' ') {
        ++e;
    }
    return {s, e};
}

// ---------------------------------------------------------------------------------------------
// RichLayout

RichLayout::RichLayout(const RichText& text, RichMeasurer& measurer)
    : m_text(text), m_measurer(measurer) {}

int32_t RichLayout::TabAdvance(int64_t x) const {
    const int32_t stop = m_measurer.TabStop();
    if (stop <= 0) {
        return 0;
    }
    return int32_t(stop - x % stop);
}

int32_t RichLayout::CharAdvance(qsizetype pos, int format, int64_t x) const {
    const char16_t u = m_text.At(pos);
    const RichFormat& f = m_text.Format(format);
    if (u < 0x20) {
        return u == '\t' ? TabAdvance(x) : 0;
    }
    if (u < 0x100) {
        return m_measurer.Latin1Advances(format, f)[u];
    }
    if (QChar::isHighSurrogate(u)) {
        if (pos + 1 < m_text.Length() && QChar::isLowSurrogate(m_text.At(pos + 1))) {
            return m_measurer.Advance(format, f, QChar::surrogateToUcs4(u, m_text.At(pos + 1)));
        }
        return m_measurer.Advance(format, f, 0xFFFD);
    }
    if (QChar::isLowSurrogate(u)) {
        if (pos > 0 && QChar::isHighSurrogate(m_text.At(pos - 1))) {
            return 0;
        }
        return m_measurer.Advance(format, f, 0xFFFD);
    }
    return m_measurer.Advance(format, f, u);
}

int32_t* RichLayout::Plane(int format) const {
    if (size_t(format) >= m_plane.size()) {
        m_plane.resize(size_t(format) + 1);
    }
    auto& plane = m_plane[size_t(format)];
    if (!plane) {
        const RichFormat& f = m_text.Format(format);
        const int32_t* latin1 = m_measurer.Latin1Advances(format, f);
        plane = std::make_unique_for_overwrite<int32_t[]>(0x10000);
        for (int c = 0; c < 0x100; ++c) {
            const bool special = c == '\n' || c == '\t';
            plane[size_t(c)] = special ? -1 : c < 0x20 ? 0 : latin1[c];
        }
        std::fill_n(plane.get() + 0x100, 0x10000 - 0x100, -1);
        const int32_t* bmp = m_measurer.BmpAdvances(format, f);
        for (int c = 0x100; bmp && c < 0x10000; ++c) {
            if (!QChar::isSurrogate(char16_t(c))) {
                plane[size_t(c)] = bmp[c];
            }
        }
    }
    return plane.get();
}

void RichLayout::LearnPage(int format, char16_t c) const {
    const int32_t* bmp = m_measurer.BmpAdvances(format, m_text.Format(format));
    int32_t* plane = m_plane[size_t(format)].get();
    const int first = std::max(0x100, c & 0xFF00);
    for (int u = first; bmp && u < (c & 0xFF00) + 0x100; ++u) {
        if (!QChar::isSurrogate(char16_t(u))) {
            plane[u] = bmp[u];
        }
    }
}

template <class OnRow> void RichLayout::Scan(State& s, qsizetype end, OnRow&& onRow) const {
    const auto& runs = m_text.Runs();
    if (runs.empty()) {
        s.pos = std::max(s.pos, end);
        return;
    }
    const int64_t width = m_width;
    const qsizetype length = m_text.Length();
    size_t ri = m_text.RunIndexAt(s.pos);
    while (s.pos < end) {
        while (ri + 1 < runs.size() && runs[ri + 1].start <= s.pos) {
            ++ri;
        }
        while (ri > 0 && runs[ri].start > s.pos) {
            --ri;
        }
        const int fmt = runs[ri].format;
        const qsizetype runEnd = ri + 1 < runs.size() ? runs[ri + 1].start : length;
        const RichText::Units units = m_text.UnitsAt(s.pos);
        const qsizetype base = units.begin;
        const qsizetype segEnd = std::min({end, runEnd, units.end});
        qsizetype pos = s.pos;
        int64_t x = s.x;
        qsizetype rowStart = s.rowStart;
        qsizetype lastBreak = s.lastBreak;
        bool stop = false;
        // One scan for both forms of units: Latin-1 takes every advance from the table, wide
        // units only their Latin-1 characters.
        const int32_t* adv = m_measurer.Latin1Advances(fmt, m_text.Format(fmt));
        const auto scan = [&](const auto* p, auto advance, qsizetype limit) {
            for (; pos < limit; ++pos) {
                const char16_t c = p[pos - base];
                if (c == '\n') {
                    rowStart = pos + 1;
                    x = 0;
                    lastBreak = -1;
                    if (!onRow(rowStart)) {
                        ++pos;
                        stop = true;
                        return;
                    }
                    continue;
                }
                const int32_t a = advance(c);
                if (c == ' ' || c == '\t') {
                    x += a;
                    lastBreak = pos + 1;
                    continue;
                }
                if (x + a > width && pos > rowStart && a > 0) {
                    if (lastBreak > rowStart) {
                        // Wrap after the last blank; the carried word is measured again.
                        rowStart = pos = lastBreak;
                        x = 0;
                        lastBreak = -1;
                        stop = !onRow(rowStart);
                        return;
                    }
                    rowStart = pos;
                    x = 0;
                    lastBreak = -1;
                    if (!onRow(rowStart)) {
                        stop = true;
                        return;
                    }
                }
                x += a;
            }
        };
        // A row wrapped after a blank goes on from the blank, here while the blank is among
        // these units and in this run.
        const qsizetype first = std::max(base, runs[ri].start);
        if (units.narrow) {
            do {
                scan(
                    units.narrow,
                    [&](char16_t c) { return c >= ' '    ? adv[c]
                                             : c == '\t' ? TabAdvance(x)
                                                         : 0; },
                    segEnd);
            } while (!stop && pos < segEnd && pos >= first);
        } else {
            // Wide units (the replacement characters of invalid bytes among them): runs of units
            // that neither break a line nor wrap by the plane's table alone, a blank marking
            // where a row may wrap without a branch; the others one at a time by the full rules.
            int32_t* const plane = Plane(fmt);
            const char16_t* const p = units.wide;
            const auto advance = [&](char16_t c) {
                if (plane[c] >= 0) {
                    return plane[c];
                }
                if (c < 0x100) {
                    return c == '\t' ? TabAdvance(x) : adv[c];
                }
                const int32_t a = CharAdvance(pos, fmt, x);
                if (!QChar::isSurrogate(c)) {
                    LearnPage(fmt, c);
                }
                return a;
            };
            while (pos < segEnd) {
                int32_t a;
                while (pos < segEnd && (a = plane[p[pos - base]]) >= 0 && x + a <= width) {
                    lastBreak = p[pos - base] == ' ' ? pos + 1 : lastBreak;
                    x += a;
                    ++pos;
                }
                if (pos == segEnd) {
                    break;
                }
                const qsizetype next = pos + 1;
                scan(p, advance, next);
                if (stop || pos < first) {
                    break; // the scan ended, or went back to a blank before these units
                }
            }
        }
        s.pos = pos;
        s.x = x;
        s.rowStart = rowStart;
        s.lastBreak = lastBreak;
        if (stop) {
            return;
        }
    }
}

void RichLayout::Grow(Index& index, qsizetype end) const {
    while (index.state.pos < end) {
        const qsizetype mark = index.marks.back().state.pos + kMarkChars;
        Scan(index.state, std::min(end, mark), [&index](qsizetype start) {
            ++index.rows;
            index.recent.push_back(start);
            return true;
        });
        if (index.state.pos == mark) {
            index.marks.push_back(Mark{index.state, index.rows});
            const qsizetype first = index.marks[index.marks.size() - 2].rows;
            index.recent.erase(index.recent.begin(),
                               index.recent.begin() + (first - index.recentFirst));
            index.recentFirst = first;
        }
    }
}

const RichLayout::Mark& RichLayout::MarkBefore(const Index& index, qsizetype pos) const {
    // The last mark whose row starts at or before pos.
    const auto it =
        std::upper_bound(index.marks.begin(), index.marks.end(), pos,
                         [](qsizetype p, const Mark& m) { return p < m.state.rowStart; });
    return it == index.marks.begin() ? index.marks.front() : *(it - 1);
}

qsizetype RichLayout::StartOfRow(const Index& index, qsizetype row) const {
    row = std::clamp<qsizetype>(row, 0, index.rows);
    if (row >= index.recentFirst) {
        return index.recent[size_t(row - index.recentFirst)];
    }
    const auto it = std::upper_bound(index.marks.begin(), index.marks.end(), row,
                                     [](qsizetype r, const Mark& m) { return r < m.rows; });
    const Mark& mark = it == index.marks.begin() ? index.marks.front() : *(it - 1);
    if (mark.rows == row) {
        return mark.state.rowStart;
    }
    State s = mark.state;
    qsizetype rows = mark.rows;
    qsizetype found = s.rowStart;
    Scan(s, index.state.pos, [&](qsizetype start) {
        found = start;
        return ++rows < row;
    });
    return found;
}

qsizetype RichLayout::RowHolding(const Index& index, qsizetype pos) const {
    pos = std::clamp<qsizetype>(pos, 0, index.state.pos);
    if (pos >= index.recent.front()) {
        const auto it = std::upper_bound(index.recent.begin(), index.recent.end(), pos);
        return index.recentFirst + (it - index.recent.begin()) - 1;
    }
    const Mark& mark = MarkBefore(index, pos);
    State s = mark.state;
    qsizetype rows = mark.rows;
    Scan(s, index.state.pos, [&](qsizetype start) {
        if (start > pos) {
            return false;
        }
        ++rows;
        return true;
    });
    return rows;
}

void RichLayout::SetWidth(int64_t width) {
    width = std::max<int64_t>(width, 1);
    if (width == m_width) {
        return;
    }
    m_width = width;
    Invalidate();
}

void RichLayout::Invalidate() {
    m_plane.clear();
    m_building = true;
    m_new = Index{};
    if (m_text.Length() == 0) {
        RebuildStep(0);
    }
}

void RichLayout::Reset() {
    m_building = false;
    m_new = Index{};
    m_index = Index{};
}

void RichLayout::Extend(bool inBackground) {
    if (m_building) {
        return; // the rebuild catches up with the new text
    }
    if (inBackground && m_text.Length() - m_index.state.pos > kMarkChars / 2) {
        m_new = std::move(m_index);
        m_index = Index{};
        m_building = true;
        return;
    }
    Grow(m_index, m_text.Length());
}

bool RichLayout::RebuildStep(qsizetype maxChars) {
    if (!m_building) {
        return true;
    }
    const qsizetype end =
        std::min(m_text.Length(), m_new.state.pos + std::max<qsizetype>(maxChars, 0));
    Grow(m_new, end);
    if (m_new.state.pos >= m_text.Length()) {
        m_index = std::move(m_new);
        m_new = Index{};
        m_new.marks.shrink_to_fit();
        m_building = false;
    }
    return !m_building;
}

qsizetype RichLayout::PartialRowOf(qsizetype pos) const {
    if (!m_building) {
        return RowOf(pos);
    }
    if (pos >= m_new.state.pos) {
        return -1;
    }
    return RowHolding(m_new, pos);
}

std::vector<qsizetype> RichLayout::RowsFrom(qsizetype pos, int count) const {
    std::vector<qsizetype> out;
    pos = std::clamp<qsizetype>(pos, 0, m_text.Length());
    out.push_back(pos);
    if (count <= 0) {
        return out;
    }
    State s;
    s.rowStart = s.pos = pos;
    Scan(s, m_text.Length(), [&](qsizetype start) {
        out.push_back(start);
        return int(out.size()) <= count;
    });
    if (int(out.size()) <= count) {
        out.push_back(m_text.Length()); // end of the last row
    }
    return out;
}

std::vector<qsizetype> RichLayout::RowsBefore(qsizetype pos, qsizetype backChars) const {
    pos = std::clamp<qsizetype>(pos, 0, m_text.Length());
    const qsizetype want = std::max<qsizetype>(pos - backChars, 0);
    const Index& index = m_building ? m_new : m_index;
    const bool indexed = m_building ? pos < index.state.pos : pos <= index.state.pos;
    qsizetype from = -1;
    if (indexed) {
        // Any row start is as good as the scan that reached it: go on from want's row.
        from = StartOfRow(index, RowHolding(index, want));
    } else {
        // Not indexed yet: start from the start of want's line when it is near, else from a
        // blank.
        const qsizetype limit = std::max<qsizetype>(want - RichText::kChunkSize, 0);
        for (qsizetype p = want - 1; p >= limit; --p) {
            if (m_text.At(p) == '\n') {
                from = p + 1;
                break;
            }
        }
        if (from < 0 && limit == 0) {
            from = 0;
        }
        if (from < 0) {
            from = want;
            for (qsizetype p = want; p > 0 && p > want - 256; --p) {
                if (m_text.At(p - 1) == ' ') {
                    from = p;
                    break;
                }
            }
        }
    }
    std::vector<qsizetype> out{from};
    State s;
    s.rowStart = s.pos = from;
    Scan(s, m_text.Length(), [&](qsizetype start) {
        if (start > pos) {
            return false;
        }
        if (indexed && start <= want) {
            out.assign(1, start);
        } else {
            out.push_back(start);
        }
        return true;
    });
    return out;
}
