// The row index of the receive view: the scan that wraps rows (Latin-1 and wide units, by the
// advances of each format), the sparse marks and recent rows, steps of a rebuild, and rows laid
// out from any position.
#include "platform/richview/RichLayout.h"

#include <QChar>
#include <algorithm>
#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdlib>

namespace {

// A high surrogate whose pairs' advance has not been asked for yet: it is asked once the scan
// has met such pairs a few times (finding it may look at all 1024 characters, and random bytes
// meet most high surrogates only now and then), counted up from kPairUnmet.
constexpr int32_t kPairUnknown = -2;
constexpr int32_t kPairUnmet = kPairUnknown - 64;

// The plane's entry of a unit that takes the full rules: so negative that a sum of eight entries
// with one such among them is negative, whatever the others (each below kPlaneAdvances).
constexpr int32_t kFullRules = -(1 << 27);
constexpr int32_t kPlaneAdvances = 1 << 24;
int32_t PlaneEntry(int32_t advance) {
    return advance >= 0 && advance < kPlaneAdvances ? advance : kFullRules;
}

// The one advance of every printable ASCII character (a blank among them) in a font where they
// all take the same, as in the fixed-pitch faces a terminal is read in; 0 where they differ.
int32_t UniformAsciiAdvance(const int32_t* latin1) {
    const int32_t a = latin1[' '];
    for (int c = 0x21; c < 0x7F; ++c) {
        if (latin1[c] != a) {
            return 0;
        }
    }
    return std::max(a, 0);
}

// How many of the n bytes from s on are printable ASCII (0x20 to 0x7E), and the last blank among
// those (-1: none).
qsizetype PrintableRun(const uint8_t* s, qsizetype n, qsizetype& lastBlank) {
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(0x20);
    const __m128i span = _mm_set1_epi8(0x7E - 0x20);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i t = _mm_sub_epi8(v, low);
        const unsigned printable =
            unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, span), t)));
        unsigned blanks = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, low)));
        const int run = printable == 0xFFFF ? 16 : std::countr_one(printable);
        blanks &= (1u << run) - 1;
        if (blanks != 0) {
            lastBlank = i + std::bit_width(blanks) - 1;
        }
        if (run < 16) {
            return i + run;
        }
    }
#endif
    for (; i < n && s[i] >= 0x20 && s[i] < 0x7F; ++i) {
        if (s[i] == ' ') {
            lastBlank = i;
        }
    }
    return i;
}

#if defined(__SSE2__)
// Whether each surrogate among the eight units from s[i] on (of n, with before more readable
// ahead of s) is beside its other half.
[[gnu::always_inline]] inline bool Paired(const char16_t* s, qsizetype i, qsizetype n,
                                          qsizetype before) {
    const __m128i top = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)),
                                      _mm_set1_epi16(short(0xFC00)));
    const unsigned halves = unsigned(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(top, _mm_set1_epi16(short(0xD800))),
                                          _mm_cmpeq_epi16(top, _mm_set1_epi16(short(0xDC00))))));
    const unsigned highs = halves & 0xFF;
    const unsigned lows = halves >> 8;
    const unsigned next = i + 8 < n && QChar::isLowSurrogate(s[i + 8]);
    const unsigned prev = i + before > 0 && QChar::isHighSurrogate(s[i - 1]);
    return ((highs & ~((lows >> 1) | (next << 7))) | (lows & ~((highs << 1) | prev))) == 0;
}

// Whether the eight units from s[i] on (of n, with before more readable ahead of s) all have
// their advances in the plane and fit in a row at x; then their sum and the blanks among them
// (two bits a unit). The plane holds a pair's advance at its high surrogate and 0 at its low one,
// which count only so paired; a surrogate alone, or cut off by the end of the units, is left to
// the full rules. All eight are looked up without a branch on their kind: in random bytes no
// test of which to look up can be foreseen, and a missed one costs more than the lookups.
inline bool EightFit(const char16_t* s, qsizetype i, qsizetype n, qsizetype before,
                     const int32_t* plane, int64_t x, int64_t width, int64_t& sum,
                     unsigned& blanks) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    blanks = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_set1_epi16(' '))));
    const bool surrogates =
        _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(short(0xF800))),
                                          _mm_set1_epi16(short(0xD800)))) != 0;
    // One add a unit: an entry of the full rules makes the sum negative.
    int32_t total = 0;
    for (int k = 0; k < 8; ++k) {
        total += plane[s[i + k]];
    }
    sum = total;
    return total >= 0 && x + total <= width && (!surrogates || Paired(s, i, n, before));
}
#endif

#if defined(__x86_64__)
// Thirty-two units a step where the processor looks sixteen-bit values up by a vector of
// indices (AVX-512 BW); TARVO_NO_AVX512 lets the tests take the way of the others.
#define TARVO_AVX512 __attribute__((target("avx512f,avx512bw,avx2,popcnt")))
const bool kHasAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        std::getenv("TARVO_NO_AVX512") == nullptr;

// Steps of thirty-two of the n units from s on while all are Latin-1 or U+FFFD (the text of
// binary bytes: ASCII and the replacement characters of invalid ones), with their advances in
// latin (sixteen bits each, negative for the units of the full rules) and replacement (negative
// where not known), and they fit in a row at x. A line feed ends a row here when the units before
// it fit: the next row's start (after it) goes to rows, at most maxRows of them, and x and
// lastBlank start again. Returns the units taken, adds their advances to x, sets lastBlank to
// the place after the last blank among them (unchanged where none and no row ended), and foreign
// when a unit beyond Latin-1 stopped the steps.
TARVO_AVX512 qsizetype LatinRun(const char16_t* s, qsizetype n, const int16_t* latin,
                                int32_t replacement, int64_t& x, int64_t width,
                                qsizetype& lastBlank, bool& foreign, qsizetype* rows, int& rowCount,
                                int maxRows) {
    __m512i t[8];
    for (int k = 0; k < 8; ++k) {
        t[k] = _mm512_loadu_si512(latin + 32 * k);
    }
    const __m512i fffd = _mm512_set1_epi16(short(0xFFFD));
    const __m512i replacementAdvance = _mm512_set1_epi16(short(replacement));
    qsizetype i = 0;
    int64_t at = x;
    foreign = false;
    rowCount = 0;
    while (i + 32 <= n) {
        const __m512i u = _mm512_loadu_si512(s + i);
        const __mmask32 latin1 = _mm512_cmplt_epu16_mask(u, _mm512_set1_epi16(0x100));
        const __mmask32 replaced = replacement >= 0 ? _mm512_cmpeq_epi16_mask(u, fffd) : 0;
        if (~(latin1 | replaced) != 0) {
            foreign = true;
            break;
        }
        // Four tables of 64 by the low six bits, chosen between by bits 6 and 7.
        const __mmask32 bit6 = _mm512_test_epi16_mask(u, _mm512_set1_epi16(0x40));
        const __mmask32 bit7 = _mm512_test_epi16_mask(u, _mm512_set1_epi16(0x80));
        const __m512i low = _mm512_mask_blend_epi16(bit6, _mm512_permutex2var_epi16(t[0], u, t[1]),
                                                    _mm512_permutex2var_epi16(t[2], u, t[3]));
        const __m512i high = _mm512_mask_blend_epi16(bit6, _mm512_permutex2var_epi16(t[4], u, t[5]),
                                                     _mm512_permutex2var_epi16(t[6], u, t[7]));
        const __m512i a = _mm512_mask_blend_epi16(
            replaced, _mm512_mask_blend_epi16(bit7, low, high), replacementAdvance);
        // Units of the full rules: a line feed first among them ends the row, a tab goes to
        // those rules.
        const uint32_t special = _mm512_movepi16_mask(a);
        const uint32_t first = special & (0u - special);
        if (special != 0 && ((first & _mm512_cmpeq_epi16_mask(u, _mm512_set1_epi16('\n'))) == 0 ||
                             rowCount == maxRows)) {
            break;
        }
        const __m512i pairs = _mm512_madd_epi16(
            special == 0 ? a : _mm512_maskz_mov_epi16(first - 1, a), _mm512_set1_epi16(1));
        const __m256i quads = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, pairs, 0),
                                               _mm512_maskz_extracti64x4_epi64(0xFF, pairs, 1));
        __m128i sum4 =
            _mm_add_epi32(_mm256_castsi256_si128(quads), _mm256_extracti128_si256(quads, 1));
        sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0x4E));
        sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0xB1));
        const int64_t sum = _mm_cvtsi128_si32(sum4);
        if (at + sum > width) {
            break; // the row ends among them: the steps after find where
        }
        if (special == 0) {
            at += sum;
            const uint32_t blanks = _mm512_cmpeq_epi16_mask(u, _mm512_set1_epi16(' '));
            if (blanks != 0) {
                lastBlank = i + std::bit_width(blanks);
            }
            i += 32;
            continue;
        }
        // The row ends at the line feed; the next starts after it.
        i += std::countr_zero(special) + 1;
        rows[rowCount++] = i;
        at = 0;
        lastBlank = -1;
    }
    x = at;
    return i;
}
#endif

// Of the n wide units from s on, those whose advances the plane has and that fit in a row at x,
// up to the first that does not: eight a step while they fit, then one at a time. Returns the
// units taken, adds their advances to x, and sets lastBlank to the place after the last blank
// among them (unchanged where none). A function of its own, so that the steps keep their
// registers whatever the scan around them holds.
[[gnu::noinline]] qsizetype WideFit(const char16_t* s, qsizetype n, qsizetype before,
                                    const int32_t* plane, int64_t& x, int64_t width,
                                    qsizetype& lastBlank) {
    qsizetype i = 0;
    int64_t at = x;
    qsizetype blank = lastBlank;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        int64_t sum;
        unsigned blanks;
        if (!EightFit(s, i, n, before, plane, at, width, sum, blanks)) {
            break;
        }
        // After the last blank, chosen without a branch: in text of words a step holds a blank
        // about every other time.
        const qsizetype any = -qsizetype(blanks != 0);
        blank ^= (blank ^ (i + std::bit_width(blanks | 1) / 2)) & any;
        at += sum;
    }
    const qsizetype stepEnd = std::min(n, i + 8);
#else
    (void)before;
    const qsizetype stepEnd = n;
#endif
    int32_t a;
    while (i < stepEnd && !QChar::isSurrogate(s[i]) && (a = plane[s[i]]) >= 0 && at + a <= width) {
        blank = s[i] == ' ' ? i + 1 : blank;
        at += a;
        ++i;
    }
    x = at;
    lastBlank = blank;
    return i;
}

} // namespace

// Finds where text wraps by one resumable scan, whose whole state is the row's start, the
// position, the width used so far and the last blank. Grow() drives that scan forward and saves
// copies of the state as marks; lookups copy a mark and scan on from it, and RowsFrom() starts
// from a bare state. All of them therefore wrap by the same rules. A new width or new advances
// drop the advance planes and make RebuildStep() fill m_new, which replaces m_index when it
// reaches the end of the text.
RichLayout::RichLayout(const RichText& text, RichMeasurer& measurer)
    : m_text(text), m_measurer(measurer) {}

int32_t RichLayout::TabAdvance(int64_t x) const {
    return TabAdvance(x, m_measurer.TabStop());
}

int32_t RichLayout::TabAdvance(int64_t x, int32_t stop) {
    if (stop <= 0) {
        return 0;
    }
    return int32_t(stop - x % stop);
}

int32_t RichLayout::CharAdvance(TextPos pos, int format, int64_t x) const {
    const char16_t u = m_text.At(pos);
    const RichFormat& f = m_text.Format(format);
    if (u < 0x20) {
        return u == '\t' ? TabAdvance(x) : 0;
    }
    if (u < 0x100) {
        return m_measurer.Latin1Advances(format, f)[u];
    }
    if (QChar::isHighSurrogate(u)) {
        return SurrogateAdvance(format, f, u, pos + 1 < m_text.End() ? m_text.At(pos + 1) : u'\0');
    }
    if (QChar::isLowSurrogate(u)) {
        return SurrogateAdvance(format, f, u, pos > TextPos(0) ? m_text.At(pos - 1) : u'\0');
    }
    return m_measurer.Advance(format, f, u);
}

int32_t RichLayout::SurrogateAdvance(int format, const RichFormat& f, char16_t u,
                                     char16_t other) const {
    if (QChar::isHighSurrogate(u)) {
        return m_measurer.Advance(format, f,
                                  QChar::isLowSurrogate(other) ? QChar::surrogateToUcs4(u, other)
                                                               : char32_t(0xFFFD));
    }
    return QChar::isHighSurrogate(other) ? 0 : m_measurer.Advance(format, f, 0xFFFD);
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
            plane[size_t(c)] = special ? kFullRules : c < 0x20 ? 0 : PlaneEntry(latin1[c]);
        }
        std::fill_n(plane.get() + 0x100, 0x10000 - 0x100, kFullRules);
        const int32_t* bmp = m_measurer.BmpAdvances(format, f);
        for (int c = 0x100; bmp && c < 0x10000; ++c) {
            if (!QChar::isSurrogate(char16_t(c))) {
                plane[size_t(c)] = PlaneEntry(bmp[c]);
            }
        }
    }
    return plane.get();
}

const int16_t* RichLayout::Latin16(int format) const {
#if defined(__x86_64__)
    if (!kHasAvx512) {
        return nullptr;
    }
    const int32_t* plane = Plane(format);
    if (size_t(format) >= m_latin16.size()) {
        m_latin16.resize(size_t(format) + 1);
    }
    auto& latin = m_latin16[size_t(format)];
    if (!latin.made) {
        latin.made = true;
        latin.usable = std::all_of(plane, plane + 0x100, [](int32_t a) { return a <= 0x7FFF; });
        std::transform(plane, plane + 0x100, latin.advances.begin(),
                       [](int32_t a) { return int16_t(a < 0 ? -1 : a); });
    }
    return latin.usable ? latin.advances.data() : nullptr;
#else
    (void)format;
    return nullptr;
#endif
}

int32_t* RichLayout::Pairs(int format) const {
    if (size_t(format) >= m_pairs.size()) {
        m_pairs.resize(size_t(format) + 1);
    }
    auto& pairs = m_pairs[size_t(format)];
    if (!pairs) {
        pairs = std::make_unique_for_overwrite<int32_t[]>(1024);
        std::fill_n(pairs.get(), 1024, kPairUnmet);
    }
    return pairs.get();
}

void RichLayout::LearnPage(int format, char16_t c) const {
    const int32_t* bmp = m_measurer.BmpAdvances(format, m_text.Format(format));
    int32_t* plane = m_plane[size_t(format)].get();
    const int first = std::max(0x100, c & 0xFF00);
    for (int u = first; bmp && u < (c & 0xFF00) + 0x100; ++u) {
        if (!QChar::isSurrogate(char16_t(u))) {
            plane[u] = PlaneEntry(bmp[u]);
        }
    }
}

void RichLayout::LearnPair(int format, char16_t high, int32_t advance) const {
    int32_t* plane = m_plane[size_t(format)].get();
    if (PlaneEntry(advance) != advance) {
        return;
    }
    if (plane[0xDC00] < 0) {
        std::fill_n(plane + 0xDC00, 0x400, 0);
    }
    plane[high] = advance;
}

template <class OnRow> void RichLayout::Scan(State& s, qsizetype end, OnRow&& onRow) const {
    const auto& runs = m_text.Runs();
    if (runs.empty()) {
        s.pos = std::max(s.pos, end);
        return;
    }
    const int64_t width = m_width;
    const qsizetype length = m_text.Length();
    const int32_t tabStop = m_measurer.TabStop(); // asked once: it asks the device
    qsizetype latinRetry = s.pos;                 // where the steps over Latin-1 are tried again
    qsizetype latinBackoff = 256;
    int latinMisses = 0;
    size_t ri = m_text.RunIndexAt(TextPos(s.pos));
    while (s.pos < end) {
        while (ri + 1 < runs.size() && runs[ri + 1].start.value() <= s.pos) {
            ++ri;
        }
        while (ri > 0 && runs[ri].start.value() > s.pos) {
            --ri;
        }
        const int fmt = runs[ri].format;
        const qsizetype runEnd = ri + 1 < runs.size() ? runs[ri + 1].start.value() : length;
        const RichText::Units units = m_text.UnitsAt(TextPos(s.pos));
        const qsizetype base = units.begin.value();
        const qsizetype segEnd = std::min({end, runEnd, units.end.value()});
        qsizetype pos = s.pos;
        int64_t x = s.x;
        qsizetype rowStart = s.rowStart;
        qsizetype lastBreak = s.lastBreak;
        bool stop = false;
        // One scan for both forms of units: Latin-1 takes every advance from the table, wide
        // units only their Latin-1 characters.
        const RichFormat& format = m_text.Format(fmt);
        const int32_t* adv = m_measurer.Latin1Advances(fmt, format);
        const int32_t uniform = units.narrow ? UniformAsciiAdvance(adv) : 0;
        const auto scan = [&](const auto* p, auto advance, qsizetype limit) {
            for (; pos < limit; ++pos) {
                if constexpr (sizeof(*p) == 1) {
                    // Printable ASCII of one advance: as many as fit in the row at once, none
                    // of which wraps; the last blank among them is where the row may wrap.
                    if (uniform > 0 && x < width) {
                        const qsizetype n = std::min<qsizetype>(limit - pos, (width - x) / uniform);
                        qsizetype blank = -1;
                        const qsizetype run = PrintableRun(p + (pos - base), n, blank);
                        if (blank >= 0) {
                            lastBreak = pos + blank + 1;
                        }
                        pos += run;
                        x += run * uniform;
                        if (pos == limit) {
                            break;
                        }
                    }
                }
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
        const qsizetype first = std::max(base, runs[ri].start.value());
        if (units.narrow) {
            do {
                scan(
                    units.narrow,
                    [&](char16_t c) {
                        return c >= ' ' ? adv[c] : c == '\t' ? TabAdvance(x, tabStop) : 0;
                    },
                    segEnd);
            } while (!stop && pos < segEnd && pos >= first);
        } else {
            // Wide units (the replacement characters of invalid bytes among them): runs of units
            // that neither break a line nor wrap by the plane's table alone, a blank marking
            // where a row may wrap without a branch; the others one at a time by the full rules.
            int32_t* const plane = Plane(fmt);
            // The faster steps are for the view's measurer, which keeps the plane's advances;
            // others measure by the full rules.
            const bool tables = m_measurer.BmpAdvances(fmt, format) != nullptr;
            int32_t* const pairs = tables ? Pairs(fmt) : nullptr;
            const char16_t* const p = units.wide;
            const auto advance = [&](char16_t c) {
                if (plane[c] >= 0 && !QChar::isSurrogate(c)) {
                    return plane[c];
                }
                if (c < 0x100) {
                    return c == '\t' ? TabAdvance(x, tabStop) : adv[c];
                }
                // A surrogate's neighbour from these units where they hold it, rather than from
                // the text as CharAdvance takes it (which a measurer without tables keeps, so
                // that the tests' reference stays apart from this).
                const bool high = QChar::isHighSurrogate(c);
                if (const qsizetype other = high ? pos + 1 : pos - 1;
                    pairs != nullptr && QChar::isSurrogate(c) && other >= base &&
                    other < units.end.value()) {
                    if (high) {
                        if (int32_t& pair = pairs[c - 0xD800]; pair < kPairUnknown) {
                            ++pair;
                        } else if (pair == kPairUnknown) {
                            pair = m_measurer.PairAdvance(fmt, format, c);
                            LearnPair(fmt, c, pair);
                        }
                    }
                    return SurrogateAdvance(fmt, format, c, p[other - base]);
                }
                const int32_t a = CharAdvance(TextPos(pos), fmt, x);
                if (!QChar::isSurrogate(c)) {
                    LearnPage(fmt, c);
                }
                return a;
            };
            const int16_t* const latin = tables ? Latin16(fmt) : nullptr;
            while (pos < segEnd) {
#if defined(__x86_64__)
                if (latin != nullptr && pos >= latinRetry) {
                    const qsizetype from = pos;
                    const int32_t replacement = plane[0xFFFD] <= 0x7FFF ? plane[0xFFFD] : -1;
                    qsizetype blank = -1;
                    bool foreign = false;
                    qsizetype rows[64];
                    int rowCount = 0;
                    pos += LatinRun(p + (from - base), segEnd - from, latin, replacement, x, width,
                                    blank, foreign, rows, rowCount, int(std::size(rows)));
                    lastBreak = blank >= 0 ? from + blank : rowCount > 0 ? -1 : lastBreak;
                    // The rows that line feeds ended, told in order; one told to stop at leaves
                    // the scan at its start, as the line feed's own step would.
                    for (int r = 0; r < rowCount && !stop; ++r) {
                        rowStart = from + rows[r];
                        if (!onRow(rowStart)) {
                            pos = rowStart;
                            x = 0;
                            lastBreak = -1;
                            stop = true;
                        }
                    }
                    if (stop) {
                        break;
                    }
                    // Text in other scripts: after a few tries in a row that such a character
                    // stops short of a step (one alone, or a pair, costs one or two), the steps
                    // are tried again some way on, twice as far each time.
                    if (pos - from >= 32) {
                        // A step taken; only a run of them (not the odd one of random bytes)
                        // shortens the way to the next try.
                        latinMisses = 0;
                        latinBackoff = pos - from >= 128 ? 256 : latinBackoff;
                    } else if (foreign && ++latinMisses >= 3) {
                        latinMisses = 0;
                        latinRetry = pos + latinBackoff;
                        latinBackoff = std::min<qsizetype>(2 * latinBackoff, qsizetype(1) << 16);
                    }
                }
#endif
                {
                    const qsizetype from = pos;
                    qsizetype blank = -1;
                    pos += WideFit(p + (from - base), segEnd - from, from - base, plane, x, width,
                                   blank);
                    lastBreak = blank >= 0 ? from + blank : lastBreak;
                }
                if (pos == segEnd) {
                    break;
                }
                scan(p, advance, pos + 1);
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
    // The state keeps the unfinished row, so appended text goes on with it exactly as if it had
    // been there from the start.
    while (index.state.pos < end) {
        const qsizetype mark = index.marks.back().state.pos + kMarkChars;
        Scan(index.state, std::min(end, mark), [&index](qsizetype start) {
            ++index.rows;
            index.recent.push_back(start);
            return true;
        });
        if (index.state.pos == mark) {
            index.marks.push_back(Mark{index.state, index.rows});
            // The new mark is the last, so this is the one before it: with marks at rows 0, 1500
            // and 3100, recent is cut to start at row 1500. The current row is always kept, so
            // recent is never empty.
            const qsizetype first = index.marks[index.marks.size() - 2].rows;
            index.recent.erase(index.recent.begin(),
                               index.recent.begin() + (first - index.recentFirst));
            index.recentFirst = first;
        }
    }
}

// Compares row starts and not scan positions, because a mark may stand in the middle of a row that
// began before it. A very long row can give several marks the same start; the last is taken, for
// the shortest scan.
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
        // From a mark at row 1000, row 1200 is the 200th start reported, and the scan stops there.
        return ++rows < row;
    });
    return found;
}

qsizetype RichLayout::RowHolding(const Index& index, qsizetype pos) const {
    pos = std::clamp<qsizetype>(pos, 0, index.state.pos);
    if (pos >= index.recent.front()) {
        // The first start after pos is one row too far, hence the - 1. With recent {900, 960,
        // 1040} from row 12, position 1000 gives 12 + 2 - 1 = 13, and 960 itself also belongs to
        // row 13.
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
    m_pairs.clear();
    m_latin16.clear();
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
        // The rebuild goes on from where the index stood instead of from 0. The moved-from index
        // is assigned anew because the other methods count on its first mark and first recent row.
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
    // With 120000 characters and a budget of 50000, the steps end at 50000, 100000 and 120000, and
    // the third returns true. A negative budget counts as 0.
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

RowNumber RichLayout::PartialRowOf(TextPos pos) const {
    if (!m_building) {
        return RowOf(pos);
    }
    if (pos.value() >= m_new.state.pos) {
        return RowNumber(-1);
    }
    return RowNumber(RowHolding(m_new, pos.value()));
}

std::vector<TextPos> RichLayout::RowsFrom(TextPos from, int count) const {
    std::vector<TextPos> out;
    const qsizetype pos = std::clamp<qsizetype>(from.value(), 0, m_text.Length());
    out.push_back(TextPos(pos));
    if (count <= 0) {
        return out;
    }
    State s;
    s.rowStart = s.pos = pos;
    Scan(s, m_text.Length(), [&](qsizetype start) {
        out.push_back(TextPos(start));
        // The list holds count + 1 entries when the scan stops: for two rows, both starts and the
        // start of the third, which is the end of the second.
        return int(out.size()) <= count;
    });
    if (int(out.size()) <= count) {
        out.push_back(m_text.End()); // end of the last row
    }
    return out;
}

std::vector<TextPos> RichLayout::RowsBefore(TextPos at, qsizetype backChars) const {
    const qsizetype pos = std::clamp<qsizetype>(at.value(), 0, m_text.Length());
    const qsizetype want = std::max<qsizetype>(pos - backChars, 0);
    const Index& index = m_building ? m_new : m_index;
    // A current index also answers for the end of the text. During a rebuild the position the scan
    // stands at is not yet taken in, so it is left out.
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
            if (m_text.At(TextPos(p)) == '\n') {
                from = p + 1;
                break;
            }
        }
        // The search reached the start of the text, which is a row start as good as one after a
        // line feed.
        if (from < 0 && limit == 0) {
            from = 0;
        }
        if (from < 0) {
            // Without a space within some 255 units, want itself serves. Rows laid out from such a
            // guess can differ from the index's up to the next line feed, where the scan starts
            // afresh and they agree again.
            from = want;
            for (qsizetype p = want; p > 0 && p > want - 256; --p) {
                if (m_text.At(TextPos(p - 1)) == ' ') {
                    from = p;
                    break;
                }
            }
        }
    }
    std::vector<TextPos> out{TextPos(from)};
    State s;
    s.rowStart = s.pos = from;
    // With rows at 0, 80, 160 and 240, pos 170 and backChars 100, want is 70: the indexed case
    // starts at 0, gives 0, 80 and 160, and stops at 240.
    Scan(s, m_text.Length(), [&](qsizetype start) {
        if (start > pos) {
            return false;
        }
        if (indexed && start <= want) {
            out.assign(1, TextPos(start));
        } else {
            out.push_back(TextPos(start));
        }
        return true;
    });
    return out;
}
