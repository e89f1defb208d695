// Counting and decoding of received bytes by table: the decoder as an automaton whose tables are
// made at compile time from the lead-byte table, walked several stretches at a time, with
// sixteen-byte steps over ASCII and invalid bytes where SSE2 is there. Feeding a byte at a time
// (Utf8Decoder::Feed, in the header) is the reference these agree with.
#include "platform/richview/Utf8Decoder.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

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

#if defined(__SSE2__)
// Bytes lo <= x <= hi (unsigned), and bytes equal to b.
inline __m128i InRange(__m128i x, int lo, int hi) {
    const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(char(lo)));
    return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(char(hi - lo))), t);
}
inline __m128i Equals(__m128i x, int b) {
    return _mm_cmpeq_epi8(x, _mm_set1_epi8(char(b)));
}

// For each set of eight units (a bit each), the shuffle that packs those units to the front,
// and their number (counted here: a processor with SSSE3 may lack the instruction that counts).
struct PackUnits {
    std::array<uint8_t, 16> shuffle;
    size_t count;
};
constexpr std::array<PackUnits, 256> kPackUnits = [] {
    std::array<PackUnits, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        t[m].shuffle.fill(0x80);
        unsigned k = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((m >> lane) & 1) {
                t[m].shuffle[2 * k] = uint8_t(2 * lane);
                t[m].shuffle[2 * k + 1] = uint8_t(2 * lane + 1);
                ++k;
            }
        }
        t[m].count = k;
    }
    return t;
}();

// Packing units by a shuffle wants SSSE3, which not every machine the program runs on has;
// TARVO_NO_SSSE3 lets the tests take the way of those machines.
const bool kHasSsse3 = __builtin_cpu_supports("ssse3") && std::getenv("TARVO_NO_SSSE3") == nullptr;

// Up to sixteen bytes, from the ground state, of ASCII (none left out) and well-formed sequences
// (text in any script), decoded side by side: each byte's code point is made as if a sequence
// started there, from it and the two bytes after it, and those of the bytes that start one are
// kept; a four-byte sequence's high surrogate at its lead, its low one at the byte after.
// Takes the bytes up to the first that is anything else (or belongs to a sequence that is),
// and not a sequence that goes on past the sixteen; returns their number (0: the table takes
// the bytes) and the units written to o (room for sixteen). Reads p[0] to p[17].
__attribute__((target("ssse3"), always_inline)) inline int
SequencesStep(const uint8_t* p, __m128i ret, char16_t* o, size_t& units) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i cont = InRange(v, 0x80, 0xBF);
    const __m128i lead2 = InRange(v, kUtf8FirstLead, 0xDF);
    const __m128i lead3 = InRange(v, 0xE0, 0xEF);
    const __m128i lead4 = InRange(v, 0xF0, kUtf8LastLead);
    const __m128i longer = _mm_or_si128(lead3, lead4);
    const __m128i lead = _mm_or_si128(lead2, longer);
    // Continuation bytes are exactly those a lead one to three bytes before wants; E0, ED, F0
    // and F4 narrow their second byte's range; any other byte above 7F (C0, C1, F5-FF) or a
    // byte left out goes to the table.
    const __m128i wanted = _mm_or_si128(
        _mm_or_si128(_mm_slli_si128(lead, 1), _mm_slli_si128(longer, 2)), _mm_slli_si128(lead4, 3));
    const auto narrows = [&](int leadByte, int lo, int hi) {
        return _mm_and_si128(_mm_slli_si128(Equals(v, leadByte), 1), InRange(v, lo, hi));
    };
    const __m128i narrowed =
        _mm_or_si128(_mm_or_si128(narrows(0xE0, 0x80, kUtf8Leads[0xE0].low - 1),
                                  narrows(0xED, kUtf8Leads[0xED].high + 1, 0xBF)),
                     _mm_or_si128(narrows(0xF0, 0x80, kUtf8Leads[0xF0].low - 1),
                                  narrows(0xF4, kUtf8Leads[0xF4].high + 1, 0xBF)));
    const __m128i other = _mm_andnot_si128(_mm_or_si128(cont, lead), _mm_cmplt_epi8(v, zero));
    const __m128i left = _mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, ret));
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_xor_si128(cont, wanted), narrowed),
                                     _mm_or_si128(other, left));
    const unsigned starts = ~unsigned(_mm_movemask_epi8(cont)) & 0xFFFF;
    const unsigned leads4 = unsigned(_mm_movemask_epi8(lead4));
    // A sequence that starts in the last three bytes and ends after them: left for the next step.
    const unsigned past = (unsigned(_mm_movemask_epi8(lead)) & 0x8000) |
                          (unsigned(_mm_movemask_epi8(longer)) & 0x4000) | (leads4 & 0x2000);
    int take = past != 0 ? std::countr_zero(past) : 16;
    if (const unsigned faults = unsigned(_mm_movemask_epi8(bad)); faults != 0) {
        // A byte a sequence wanted cuts it short: that sequence goes to the table too.
        const int first = std::countr_zero(faults);
        const unsigned before = starts & ((1u << first) - 1);
        const bool cuts = ((unsigned(_mm_movemask_epi8(wanted)) >> first) & 1) != 0;
        take = std::min(take, !cuts ? first : before == 0 ? 0 : int(std::bit_width(before)) - 1);
        if (take < 4) {
            return 0; // random bytes: the table's stretches serve better
        }
    }
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i lows = _mm_slli_si128(lead4, 1); // where the low surrogates go
    const unsigned kept = (starts | (leads4 << 1)) & ((1u << take) - 1);
    const __m128i six = _mm_set1_epi16(0x3F);
    size_t n = 0;
    for (int half = 0; half < 2; ++half) {
        const auto widen = [&](__m128i x) {
            return half == 0 ? _mm_unpacklo_epi8(x, x) : _mm_unpackhi_epi8(x, x);
        };
        const auto bytes = [&](__m128i x) {
            return half == 0 ? _mm_unpacklo_epi8(x, zero) : _mm_unpackhi_epi8(x, zero);
        };
        const __m128i b0 = bytes(v);
        const __m128i six1 = _mm_and_si128(bytes(v1), six);
        const __m128i six2 = _mm_and_si128(bytes(v2), six);
        const __m128i two =
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x1F)), 6), six1);
        const __m128i three =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b0, 12), _mm_slli_epi16(six1, 6)), six2);
        // (code point - 10000) >> 10 over D800, and at the next byte, whose bytes after it are
        // the sequence's last two, (code point & 3FF) over DC00.
        const __m128i high = _mm_add_epi16(
            _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(7)), 8),
                                      _mm_slli_epi16(six1, 2)),
                         _mm_srli_epi16(six2, 4)),
            _mm_set1_epi16(short(0xD800 - 0x40)));
        const __m128i low = _mm_or_si128(
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(six1, _mm_set1_epi16(0xF)), 6), six2),
            _mm_set1_epi16(short(0xDC00)));
        const __m128i is2 = widen(lead2);
        const __m128i is3 = widen(lead3);
        const __m128i is4 = widen(lead4);
        const __m128i isLow = widen(lows);
        const __m128i point = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_and_si128(is3, three), _mm_and_si128(is2, two)),
                         _mm_or_si128(_mm_and_si128(is4, high), _mm_and_si128(isLow, low))),
            _mm_andnot_si128(_mm_or_si128(_mm_or_si128(is2, is3), _mm_or_si128(is4, isLow)), b0));
        const unsigned m = (kept >> (8 * half)) & 0xFF;
        const __m128i pack =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPackUnits[m].shuffle.data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + n), _mm_shuffle_epi8(point, pack));
        n += kPackUnits[m].count;
    }
    units = n;
    return take;
}

// Steps of sixteen bytes as above for as long as they take some, from p on (while eighteen bytes
// are left before e); returns the bytes taken and adds the units written to o.
__attribute__((target("ssse3"))) size_t Sequences(const uint8_t* p, const uint8_t* e,
                                                  bool keepReturns, char16_t*& o) {
    const __m128i ret = _mm_set1_epi8(keepReturns ? 0 : '\r');
    const uint8_t* const start = p;
    while (e - p >= 18) {
        size_t units = 0;
        const int taken = SequencesStep(p, ret, o, units);
        if (taken == 0) {
            break;
        }
        p += taken;
        o += units;
    }
    return size_t(p - start);
}
#endif

// Which bytes of a block (bit i for byte i) start which complete sequences, and which give a unit
// of their own (fresh: not taken by a lead byte before them), from the kinds of its bytes: a
// lead byte always starts a sequence, and a continuation byte belongs to the lead byte one to
// three before it whose sequence it fits, or is a U+FFFD of its own. Bits past the block's last
// byte are garbage; a block is read only up to a byte no sequence runs over.
enum ByteKind {
    kCont,
    kLead2,
    kLead3,
    kLead4,
    kE0, // the lead bytes that narrow their second byte's range
    kED,
    kF0,
    kF4,
    kAfterE0, // bytes in those ranges
    kAfterED,
    kAfterF0,
    kAfterF4,
    kByteKinds
};
// The byte values of each kind, lowest and highest.
constexpr std::array<std::pair<int, int>, kByteKinds> kByteKindRanges = {{
    {0x80, 0xBF},
    {kUtf8FirstLead, 0xDF},
    {0xE0, 0xEF},
    {0xF0, kUtf8LastLead},
    {0xE0, 0xE0},
    {0xED, 0xED},
    {0xF0, 0xF0},
    {0xF4, 0xF4},
    {kUtf8Leads[0xE0].low, 0xBF},
    {0x80, kUtf8Leads[0xED].high},
    {kUtf8Leads[0xF0].low, 0xBF},
    {0x80, kUtf8Leads[0xF4].high},
}};
template <class Mask> using ByteKinds = std::array<Mask, kByteKinds>; // a mask each
// The lanes of a vector of units OR-ed (stored to lanes): whether any unit is beyond Latin-1.
template <size_t N> inline uint32_t OrOf(const uint32_t (&lanes)[N]) {
    uint32_t all = 0;
    for (const uint32_t lane : lanes) {
        all |= lane;
    }
    return all;
}

template <class Mask> struct BlockMasks { Mask two, three, four, fresh; };
template <class Mask> inline BlockMasks<Mask> SequenceMasks(const ByteKinds<Mask>& k) {
    const Mask cont = k[kCont];
    const Mask lead2 = k[kLead2], lead3 = k[kLead3], lead4 = k[kLead4];
    const Mask second =
        ((lead2 | lead3 | lead4) & ~(k[kE0] | k[kED] | k[kF0] | k[kF4]) & (cont >> 1)) |
        (k[kE0] & (k[kAfterE0] >> 1)) | (k[kED] & (k[kAfterED] >> 1)) |
        (k[kF0] & (k[kAfterF0] >> 1)) | (k[kF4] & (k[kAfterF4] >> 1));
    const Mask third = (lead3 | lead4) & second & (cont >> 2);
    const Mask fourth = lead4 & third & (cont >> 3);
    // Bytes a lead byte before them takes (a cut sequence's too: it is one U+FFFD).
    return {Mask(lead2 & second), Mask(lead3 & third), fourth,
            Mask(~((second << 1) | (third << 2) | (fourth << 3)))};
}

#if defined(__x86_64__)
// Sixty-four bytes at a time, on processors that can pack bytes and units by a mask (AVX-512
// with VBMI2); TARVO_NO_AVX512 lets the tests take the way of the others.
#define TARVO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")))
const bool kHasAvx512 =
    kHasSsse3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
    __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
    __builtin_cpu_supports("bmi2") && std::getenv("TARVO_NO_AVX512") == nullptr;

TARVO_AVX512 inline uint64_t InRange64(__m512i x, int lo, int hi) {
    if (lo == hi) {
        return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(char(lo)));
    }
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8(char(lo))),
                                  _mm512_set1_epi8(char(hi - lo)));
}

// Sixty-four bytes from the ground state as masks, bit i for the i-th byte kept (those left out
// packed away first). A lead byte always starts a sequence, and a continuation byte belongs to
// the lead byte one to three before it whose sequence it fits, or is a U+FFFD of its own; so
// every byte is decided by the bytes around it, with no state carried from byte to byte. The
// block ends before its last byte (from the second on) that is neither a continuation byte nor
// left out: no sequence runs over that one. Where the next block starts then follows from the
// bytes alone, without decoding them, so that blocks need not wait for each other.
struct Block {
    __m512i bytes;  // the bytes kept, packed to the front
    uint64_t ascii; // ASCII bytes
    uint64_t two;   // lead bytes of complete two-byte sequences
    uint64_t three; // of three-byte ones
    uint64_t four;  // of four-byte ones (a high surrogate there, a low one at the byte after)
    uint64_t units; // the bytes that give a unit, before the block's end
    size_t taken;   // bytes of the 64 before the end, with those left out among them
    bool plain;     // ASCII only: the bytes are their own units
};

TARVO_AVX512 inline ByteKinds<uint64_t> KindsOf64(__m512i v) {
    ByteKinds<uint64_t> kinds;
    for (size_t k = 0; k < kinds.size(); ++k) {
        kinds[k] = InRange64(v, kByteKindRanges[k].first, kByteKindRanges[k].second);
    }
    return kinds;
}

// The bytes of v left out: zero bytes, and those equal to ret (a return, or 0 where returns are
// kept).
TARVO_AVX512 inline uint64_t LeftOut64(__m512i v, __m512i ret) {
    return _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512()) | _mm512_cmpeq_epi8_mask(v, ret);
}

// Whether any of the bytes from p to e is left out (a zero byte, or a return unless kept):
// asked once for all the bytes of a call, not for each run of blocks, which the table's steps
// between may make many.
TARVO_AVX512 bool AnyLeftOut(const uint8_t* p, const uint8_t* e, bool keepReturns) {
    const __m512i ret = _mm512_set1_epi8(keepReturns ? 0 : '\r');
    uint64_t left = 0;
    for (; e - p >= 64 && left == 0; p += 64) {
        left = LeftOut64(_mm512_loadu_si512(p), ret);
    }
    if (left == 0 && p < e) {
        const __mmask64 tail = _bzhi_u64(~0ull, unsigned(e - p));
        left = LeftOut64(_mm512_maskz_loadu_epi8(tail, p), ret) & tail;
    }
    return left != 0;
}

// False for a block of fewer than five bytes kept, all but the first continuation bytes. Without
// kLeftOut the bytes hold none to leave out (AnyLeftOut said so), and packing them is skipped.
template <bool kLeftOut>
TARVO_AVX512 inline bool MakeBlock(const uint8_t* p, __m512i ret, Block& b) {
    const __m512i raw = _mm512_loadu_si512(p);
    const uint64_t left = kLeftOut ? LeftOut64(raw, ret) : 0;
    const uint64_t keep = ~left;
    const int count = std::popcount(keep);
    // No branch on whether any is left out: random bytes have some in one block of five.
    const __m512i v = kLeftOut ? _mm512_maskz_compress_epi8(keep, raw) : raw;
    b.bytes = v;
    if (_mm512_movepi8_mask(raw) == 0) {
        b.ascii = b.units = count == 64 ? ~0ull : (1ull << count) - 1;
        b.two = b.three = b.four = 0;
        b.taken = 64;
        b.plain = true;
        return true;
    }
    const uint64_t starts = ~(InRange64(raw, 0x80, 0xBF) | left) & ~1ull;
    int end;     // input bytes decided
    int decided; // kept bytes among them
    if (starts != 0) {
        end = 63 - std::countl_zero(starts);
        decided = std::popcount(keep & ((1ull << end) - 1));
    } else if (count >= 5) {
        // Continuation bytes after the first: three of them end any sequence, so the last
        // starts afresh.
        end = 63 - std::countl_zero(keep);
        decided = count - 1;
    } else {
        return false;
    }
    const BlockMasks<uint64_t> m = SequenceMasks(KindsOf64(v));
    b.ascii = ~_mm512_movepi8_mask(v);
    b.two = m.two;
    b.three = m.three;
    b.four = m.four;
    b.units = (m.fresh | (m.four << 1)) & ((1ull << decided) - 1);
    b.taken = size_t(end);
    b.plain = false;
    return true;
}

// Half of the 64 bytes (32 from half * 32 on), widened to units.
TARVO_AVX512 inline __m512i WidenHalf(__m512i x, int half) {
    return _mm512_cvtepu8_epi16(half == 0 ? _mm512_maskz_extracti64x4_epi64(0xFF, x, 0)
                                          : _mm512_maskz_extracti64x4_epi64(0xFF, x, 1));
}

// The bytes moved one place to the front (the last repeated): byte i + 1 at i.
TARVO_AVX512 inline __m512i NextBytes(__m512i x) {
    const __m512i next = _mm512_set_epi8(
        63, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42,
        41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
        18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    return _mm512_maskz_permutexvar_epi8(~0ull, next, x);
}

// One half of a block's units (32 bytes from half * 32 on) made and packed to o; returns their
// number. Each byte's unit is made as if a sequence started there (as in SequencesStep), then
// the one its kind wants is chosen: ASCII, a code point, a surrogate, or U+FFFD. v1, v2: the
// block's bytes moved one and two places to the front (NextBytes).
TARVO_AVX512 inline size_t PutHalf(const Block& b, __m512i v1, __m512i v2, int half, char16_t* o,
                                   __m512i& seen) {
    const __m512i six = _mm512_set1_epi16(0x3F);
    const __m512i b0 = WidenHalf(b.bytes, half);
    const __m512i six1 = _mm512_and_si512(WidenHalf(v1, half), six);
    const __m512i six2 = _mm512_and_si512(WidenHalf(v2, half), six);
    const auto bits = [half](uint64_t m) { return __mmask32(m >> (32 * half)); };
    __m512i unit = _mm512_set1_epi16(short(0xFFFD));
    unit = _mm512_mask_mov_epi16(unit, bits(b.ascii), b0);
    unit = _mm512_mask_mov_epi16(
        unit, bits(b.two),
        _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b0, _mm512_set1_epi16(0x1F)), 6), six1));
    unit = _mm512_mask_mov_epi16(
        unit, bits(b.three),
        _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi16(b0, 12), _mm512_slli_epi16(six1, 6)),
                        six2));
    unit = _mm512_mask_mov_epi16(
        unit, bits(b.four),
        _mm512_add_epi16(
            _mm512_or_si512(
                _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b0, _mm512_set1_epi16(7)), 8),
                                _mm512_slli_epi16(six1, 2)),
                _mm512_srli_epi16(six2, 4)),
            _mm512_set1_epi16(short(0xD800 - 0x40))));
    unit = _mm512_mask_mov_epi16(
        unit, bits(b.four << 1),
        _mm512_or_si512(
            _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(six1, _mm512_set1_epi16(0xF)), 6),
                            six2),
            _mm512_set1_epi16(short(0xDC00))));
    const __mmask32 units = bits(b.units);
    const __m512i packed = _mm512_maskz_compress_epi16(units, unit);
    _mm512_storeu_si512(o, packed);
    seen = _mm512_or_si512(seen, packed);
    return size_t(std::popcount(units));
}

// Blocks from the ground state while 64 bytes are left (o with room for the units of the bytes
// and 64 more); returns the bytes taken, each block ending in the ground state, and ORs the
// units written into seen (the bits beyond the units written are zero).
template <bool kLeftOut>
TARVO_AVX512 size_t DecodeBlocks(const uint8_t* p, const uint8_t* e, bool keepReturns, char16_t*& o,
                                 uint32_t& seen) {
    const __m512i ret = _mm512_set1_epi8(keepReturns ? 0 : '\r');
    const uint8_t* const start = p;
    __m512i any = _mm512_setzero_si512();
    Block b;
    while (e - p >= 64 && MakeBlock<kLeftOut>(p, ret, b)) {
        if (b.plain) {
            // ASCII: its bytes widened; those after the units written are zero.
            _mm512_storeu_si512(o, WidenHalf(b.bytes, 0));
            _mm512_storeu_si512(o + 32, WidenHalf(b.bytes, 1));
            o += std::popcount(b.units);
        } else {
            const __m512i v1 = NextBytes(b.bytes);
            const __m512i v2 = NextBytes(v1);
            const size_t first = PutHalf(b, v1, v2, 0, o, any);
            o += first + PutHalf(b, v1, v2, 1, o + first, any);
        }
        p += b.taken;
    }
    alignas(64) uint32_t lanes[16];
    _mm512_store_si512(lanes, any);
    seen |= OrOf(lanes);
    return size_t(p - start);
}

template <bool kLeftOut>
TARVO_AVX512 size_t CountBlocks(const uint8_t*& p, const uint8_t* e, bool keepReturns) {
    const __m512i ret = _mm512_set1_epi8(keepReturns ? 0 : '\r');
    size_t units = 0;
    Block b;
    while (e - p >= 64 && MakeBlock<kLeftOut>(p, ret, b)) {
        units += size_t(std::popcount(b.units));
        p += b.taken;
    }
    return units;
}
#endif

#if defined(__x86_64__)
// Thirty-two bytes at a time where AVX2 is there but not AVX-512 (most processors of laptops):
// the masks of the blocks of 64, but no packing by mask, so bytes left out end a block and
// units are packed eight at a time by table. TARVO_NO_AVX2 lets the tests take the way of
// processors without it.
#define TARVO_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
const bool kHasAvx2 = !kHasAvx512 && kHasSsse3 && __builtin_cpu_supports("avx2") &&
                      __builtin_cpu_supports("bmi2") && std::getenv("TARVO_NO_AVX2") == nullptr;

TARVO_AVX2 inline uint32_t InRange32(__m256i x, int lo, int hi) {
    const __m256i t = _mm256_sub_epi8(x, _mm256_set1_epi8(char(lo)));
    return uint32_t(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(char(hi - lo))), t)));
}

struct Block32 {
    uint32_t ascii, two, three, four;
    uint32_t units; // the bytes that give a unit, before the block's end
    int taken;      // bytes before the end (0: the table takes the bytes up to one left out)
    int leftAt;     // the first byte left out, 32 where none is
    bool plain;     // ASCII only
};

// From the ground state. A byte left out ends the block before the last byte ahead of it that
// no sequence runs over (an ASCII block takes all but those left out).
TARVO_AVX2 inline void MakeBlock32(const uint8_t* p, __m256i ret, Block32& b) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const uint32_t left = uint32_t(_mm256_movemask_epi8(_mm256_or_si256(
        _mm256_cmpeq_epi8(raw, _mm256_setzero_si256()), _mm256_cmpeq_epi8(raw, ret))));
    const uint32_t high = uint32_t(_mm256_movemask_epi8(raw));
    b.leftAt = left == 0 ? 32 : std::countr_zero(left);
    if (high == 0) {
        b.ascii = b.units = ~left;
        b.two = b.three = b.four = 0;
        b.taken = 32;
        b.plain = true;
        return;
    }
    b.plain = false;
    ByteKinds<uint32_t> kinds;
    for (size_t k = 0; k < kinds.size(); ++k) {
        kinds[k] = InRange32(raw, kByteKindRanges[k].first, kByteKindRanges[k].second);
    }
    // Bytes from the second on, before any left out, that are no continuation bytes; with
    // none left out and none such, the last one (three continuation bytes end any sequence).
    const uint32_t before = b.leftAt == 32 ? ~0u : (1u << b.leftAt) - 1;
    const uint32_t starts = ~kinds[kCont] & before & ~1u;
    b.taken = starts != 0 ? 31 - std::countl_zero(starts) : left == 0 ? 31 : 0;
    const BlockMasks<uint32_t> m = SequenceMasks(kinds);
    b.ascii = ~high;
    b.two = m.two;
    b.three = m.three;
    b.four = m.four;
    b.units = (m.fresh | (m.four << 1)) & ((1u << b.taken) - 1);
}

TARVO_AVX2 inline __m256i Widen16(const uint8_t* at) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// Sixteen lanes of sixteen bits, all ones where the mask's bit is set.
TARVO_AVX2 inline __m256i Lanes16(uint32_t mask) {
    const __m256i bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                           8192, 16384, short(0x8000));
    return _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(short(mask)), bits), bits);
}

// A block's units packed to o (room for 40), as PutHalf makes them; returns their number and
// ORs them into seen.
TARVO_AVX2 inline size_t PutBlock32(const uint8_t* p, const Block32& b, char16_t* o,
                                    __m256i& seen) {
    size_t n = 0;
    for (int half = 0; half < 2; ++half) {
        const uint8_t* const q = p + 16 * half;
        const __m256i six = _mm256_set1_epi16(0x3F);
        const __m256i b0 = Widen16(q);
        const __m256i six1 = _mm256_and_si256(Widen16(q + 1), six);
        const __m256i six2 = _mm256_and_si256(Widen16(q + 2), six);
        const auto bits = [half](uint32_t m) { return (m >> (16 * half)) & 0xFFFF; };
        __m256i unit = _mm256_set1_epi16(short(0xFFFD));
        unit = _mm256_blendv_epi8(unit, b0, Lanes16(bits(b.ascii)));
        // ASCII only: no sequences to make.
        if (!b.plain) {
            unit = _mm256_blendv_epi8(
                unit,
                _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(0x1F)), 6),
                                six1),
                Lanes16(bits(b.two)));
            unit = _mm256_blendv_epi8(
                unit,
                _mm256_or_si256(
                    _mm256_or_si256(_mm256_slli_epi16(b0, 12), _mm256_slli_epi16(six1, 6)), six2),
                Lanes16(bits(b.three)));
            unit = _mm256_blendv_epi8(
                unit,
                _mm256_add_epi16(
                    _mm256_or_si256(
                        _mm256_or_si256(
                            _mm256_slli_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(7)), 8),
                            _mm256_slli_epi16(six1, 2)),
                        _mm256_srli_epi16(six2, 4)),
                    _mm256_set1_epi16(short(0xD800 - 0x40))),
                Lanes16(bits(b.four)));
            unit = _mm256_blendv_epi8(
                unit,
                _mm256_or_si256(
                    _mm256_or_si256(
                        _mm256_slli_epi16(_mm256_and_si256(six1, _mm256_set1_epi16(0xF)), 6), six2),
                    _mm256_set1_epi16(short(0xDC00))),
                Lanes16(bits(b.four << 1)));
        }
        const uint32_t kept = bits(b.units);
        seen = _mm256_or_si256(seen, _mm256_and_si256(unit, Lanes16(kept)));
        for (int group = 0; group < 2; ++group) {
            const __m128i units =
                group == 0 ? _mm256_castsi256_si128(unit) : _mm256_extracti128_si256(unit, 1);
            const PackUnits& pack = kPackUnits[(kept >> (8 * group)) & 0xFF];
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(o + n),
                _mm_shuffle_epi8(
                    units, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pack.shuffle.data()))));
            n += pack.count;
        }
    }
    return n;
}

// As DecodeBlocks, 32 bytes a block, while 64 bytes are left; stops at a byte left out that
// the table must take.
TARVO_AVX2 size_t DecodeBlocks32(const uint8_t* p, const uint8_t* e, bool keepReturns, char16_t*& o,
                                 uint32_t& seen) {
    const __m256i ret = _mm256_set1_epi8(keepReturns ? 0 : '\r');
    const uint8_t* const start = p;
    __m256i any = _mm256_setzero_si256();
    Block32 b;
    while (e - p >= 64) {
        MakeBlock32(p, ret, b);
        if (b.taken == 0) {
            break;
        }
        o += PutBlock32(p, b, o, any);
        p += b.taken;
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), any);
    seen |= OrOf(lanes);
    return size_t(p - start);
}

TARVO_AVX2 size_t CountBlocks32(const uint8_t*& p, const uint8_t* e, bool keepReturns) {
    const __m256i ret = _mm256_set1_epi8(keepReturns ? 0 : '\r');
    size_t units = 0;
    Block32 b;
    while (e - p >= 64) {
        MakeBlock32(p, ret, b);
        if (b.taken == 0) {
            break;
        }
        units += size_t(std::popcount(b.units));
        p += b.taken;
    }
    return units;
}
#endif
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

void Utf8Decoder::Finish(const uint8_t* first, const uint8_t* last, uint32_t row,
                         bool keepReturns) {
    if (row == 0) {
        Reset();
    } else {
        Resume(first, last, keepReturns);
    }
}

size_t Utf8Decoder::CountUnits(const uint8_t* p, size_t n, bool keepReturns) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    const uint32_t* const table = (keepReturns ? kReturnsAutomaton : kTextAutomaton).data();
    const uint8_t* const first = p;
    const uint8_t* const e = p + n;
    uint32_t row = uint32_t(AutomatonState()) * 256;
    size_t units = 0;
#if defined(__x86_64__)
    if (kHasAvx512 || kHasAvx2) {
        // Blocks from the ground state; the table for the bytes a block cannot take (64 bytes
        // mostly left out, or with AVX2 those up to one left out, then until the ground state)
        // and the last ones.
        const ptrdiff_t stretch = kHasAvx512 ? 64 : 1;
        const bool leftOut = kHasAvx512 && AnyLeftOut(p, e, keepReturns);
        while (p < e) {
            if (row == 0) {
                units += !kHasAvx512 ? CountBlocks32(p, e, keepReturns)
                         : leftOut   ? CountBlocks<true>(p, e, keepReturns)
                                     : CountBlocks<false>(p, e, keepReturns);
            }
            for (const uint8_t* const end = e - p < 64 ? e : p + stretch;
                 p < end || (p < e && row != 0);) {
                const uint32_t step = table[row + *p++];
                units += (step >> kUnitShift) & 3u;
                row = step & kRowMask;
            }
        }
    }
#endif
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
    Finish(first, e, row, keepReturns);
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
    int misses = 0;           // sixteen-byte steps in a row that took few bytes
    const uint8_t* retry = p; // where sequences side by side are tried again
    ptrdiff_t backoff = 256;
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
#if defined(__x86_64__)
    if (kHasAvx512 || kHasAvx2) {
        // As in counting. The units written so far are at most the bytes taken and one U+FFFD,
        // so a block's units have room while 64 bytes are left.
        const ptrdiff_t stretch = kHasAvx512 ? 64 : 1;
        uint32_t seen = 0;
        const bool leftOut = kHasAvx512 && AnyLeftOut(p, e, keepReturns);
        while (p < e) {
            if (row == 0) {
                p += !kHasAvx512 ? DecodeBlocks32(p, e, keepReturns, o, seen)
                     : leftOut   ? DecodeBlocks<true>(p, e, keepReturns, o, seen)
                                 : DecodeBlocks<false>(p, e, keepReturns, o, seen);
            }
            const char16_t* const from = o;
            for (const uint8_t* const end = e - p < 64 ? e : p + stretch;
                 p < end || (p < e && row != 0); ++p) {
                step(p, row, code, o);
            }
            for (const char16_t* u = from; u < o; ++u) {
                seen |= *u;
            }
        }
        Finish(first, e, row, keepReturns);
        above = char16_t(above | (seen & 0xFFFF) | (seen >> 16));
        return size_t(o - out);
    }
#endif
    while (p < e) {
        // Sixteen bytes at a time up to the first that is left out or goes on a sequence: in
        // the ground state each byte before it gives one unit, ASCII itself, any other byte
        // U+FFFD (one no sequence starts with, or a lead byte the next one cuts short). That
        // byte and the sequence it starts go by the table. A step that takes few bytes counts
        // as a miss; after four in a row, stretches of the table.
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i ret = _mm_set1_epi8(keepReturns ? 0 : '\r');
        const __m128i replacement = _mm_set1_epi16(short(0xFFFD));
        while (row == 0 && e - p > 16 && misses < 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            // Lead bytes whose next byte is a continuation byte out of their range.
            const __m128i outOfRange = _mm_or_si128(
                _mm_or_si128(
                    _mm_and_si128(Equals(v, 0xE0), InRange(next, 0x80, kUtf8Leads[0xE0].low - 1)),
                    _mm_and_si128(Equals(v, 0xF0), InRange(next, 0x80, kUtf8Leads[0xF0].low - 1))),
                _mm_or_si128(
                    _mm_and_si128(Equals(v, 0xED), InRange(next, kUtf8Leads[0xED].high + 1, 0xBF)),
                    _mm_and_si128(Equals(v, 0xF4),
                                  InRange(next, kUtf8Leads[0xF4].high + 1, 0xBF))));
            // A lead byte that goes on: the next is in the range its sequence takes, or is left
            // out (the one after decides).
            const __m128i nextLeft =
                _mm_or_si128(_mm_cmpeq_epi8(next, zero), _mm_cmpeq_epi8(next, ret));
            const __m128i goesOn = _mm_and_si128(
                InRange(v, kUtf8FirstLead, kUtf8LastLead),
                _mm_or_si128(_mm_andnot_si128(outOfRange, InRange(next, 0x80, 0xBF)), nextLeft));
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
            // Well-formed sequences side by side, from a byte that starts one. Random bytes start
            // short runs of them: after one, the next bytes are not tried, twice as many after each
            // such run in a row.
            size_t taken = 0;
            if (kHasSsse3 && p >= retry && kUtf8Leads[*p].length >= 2) {
                taken = Sequences(p, e, keepReturns, o);
                if (taken < 16) {
                    retry = p + std::min<ptrdiff_t>(backoff, e - p);
                    backoff = std::min<ptrdiff_t>(2 * backoff, 1 << 16);
                } else {
                    backoff = 256;
                }
            }
            if (taken > 0) {
                p += taken;
                misses = taken >= 16 ? 0 : misses + 1;
                continue;
            }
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
    Finish(first, e, row, keepReturns);
    // Whether any unit is beyond Latin-1, in a pass of its own that vectorises.
    const size_t given = size_t(o - out);
    uint32_t seen = 0;
    for (size_t i = 0; i < given; ++i) {
        seen |= out[i];
    }
    above = char16_t(above | seen);
    return given;
}

// The text form and the one with returns differ only where a return is, and only until
// their states meet again, a few bytes on. So both automata walk only from a byte before each
// return that sets the state by itself (or from where the forms last met) to where their states
// meet. False when they have not met by the last byte.
bool Utf8Decoder::ReturnsUnits(const uint8_t* p, size_t n, size_t textUnits, size_t& units) const {
    uint32_t row = uint32_t(AutomatonState()) * 256;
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
