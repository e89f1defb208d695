// Search of the receive view's text: case-insensitive (simple case folding) find from a
// position, every occurrence of a long text on two threads over a snapshot of the pieces, and
// the word a double-click selects.
#include "platform/richview/RichText.h"

#include "platform/ThreadName.h"
#include "platform/richview/RichTextParts.h"

#include <QChar>
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <array>
#include <bit>
#include <cstring>
#include <thread>

namespace {

// Folded form of each Latin-1 unit. Entries are 16 bits wide because a fold can leave Latin-1:
// 0xB5 (micro sign) becomes U+03BC. The static is built once, on first use, and the language makes
// that safe when both search threads arrive together.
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

// One unit in, one unit out, so a position in folded text is the same position in the original. A
// surrogate is half a character and is returned as it is, so characters above U+FFFF match only
// exactly.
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

// Compares from the second unit on: the caller has already matched the first. Units are fetched by
// text position, so an occurrence may run across the end of the span that Find is scanning.
bool RichText::MatchAt(qsizetype pos, const QString& folded) const {
    const qsizetype n = folded.size();
    if (pos + n > m_length) {
        return false;
    }
    for (qsizetype i = 1; i < n; ++i) {
        if (Fold(At(TextPos(pos + i))) != folded[i].unicode()) {
            return false;
        }
    }
    return true;
}

// Returns the first occurrence at or after start, or -1 when there is none, the needle is empty or
// it cannot fit in what remains. A negative start counts as 0. Unlike FindAll, it reads the live
// text, not a snapshot.
TextPos RichText::Find(QStringView needle, TextPos start) const {
    const qsizetype n = needle.size();
    const qsizetype from = std::max<qsizetype>(start.value(), 0);
    if (n == 0 || from + n > m_length) {
        return TextPos(-1);
    }
    QString folded(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) {
        folded[i] = QChar(Fold(needle[i].unicode()));
    }
    const char16_t first = folded[0].unicode();
    // Answers for a byte without folding it. A needle that starts with U+03BC marks only 0xB5; if
    // no byte folds to the first unit, narrow spans are passed over without a call to MatchAt.
    std::array<bool, 256> isFirst{};
    const auto& fold = Latin1Fold();
    for (unsigned b = 0; b < 256; ++b) {
        isFirst[b] = fold[b] == first;
    }
    const qsizetype last = m_length - n; // last possible start
    qsizetype pos = from;
    while (pos <= last) {
        const Units u = UnitsAt(TextPos(pos));
        // The span may reach past the last possible start. With 10 units of text and a needle of
        // 3, last is 7 and the scan stops before 8.
        const qsizetype stop = std::min(u.end.value(), last + 1);
        if (u.wide) {
            // Shifted back by the span's start, so that p is indexed by text position.
            const char16_t* p = u.wide - u.begin.value();
            for (; pos < stop; ++pos) {
                if (Fold(p[pos]) == first && MatchAt(pos, folded)) {
                    return TextPos(pos);
                }
            }
        } else {
            const uint8_t* p = u.narrow - u.begin.value();
            for (; pos < stop; ++pos) {
                if (isFirst[p[pos]] && MatchAt(pos, folded)) {
                    return TextPos(pos);
                }
            }
        }
    }
    return TextPos(-1);
}

// Searches the whole text before it returns, with no way to cancel, and gives the number of
// occurrences.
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
    // Slots run parallel to m_pieces. Only stored pieces have their text taken here; the slots of
    // the others stay empty, and FindIn decodes those pieces from m_source when it reaches them.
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
                // The first match goes to slot 0 and later ones to slot 1. Both slots are
                // meaningful only when count is 2; with more, neither shortcut is chosen and Next
                // falls back to the table.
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
            // For 'a' the bytes are 0x41 and 0x61, and want is 0x61. Only these two give 0x61
            // after the OR, so a hit needs no second check.
            const uint8_t want = m_bytes[0] | 0x20;
#if defined(__SSE2__)
            const __m128i bit = _mm_set1_epi8(0x20);
            const __m128i wanted = _mm_set1_epi8(char(want));
            // A block is loaded only when all 16 bytes lie before end; the plain loop below takes
            // the rest. The lowest set bit of the mask is the earliest hit.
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

// Returns the occurrences in ascending order, none overlapping. If cancel is set during the
// search, the result holds just what was found until then. progress is added to, not reset, so the
// caller sets its starting value.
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
        // Finds the first piece that starts after the middle. With 6,000,000 units and pieces at
        // 0, 2,500,000 and 3,500,000, split is 2 and the boundary 3,500,000. If the last piece
        // covers the middle, there is nothing to split off and one pass does it all.
        const auto middle = std::upper_bound(
            m_pieces.begin(), m_pieces.end(), m_length / 2,
            [](qsizetype pos, const Piece& piece) { return pos < piece.start.value(); });
        split = size_t(middle - m_pieces.begin());
    }
    if (split == 0 || split >= m_pieces.size()) {
        return FindIn(folded, 0, 0, m_length, cancel, progress);
    }
    const qsizetype boundary = m_pieces[split].start.value();
    Ranges second;
    // The thread writes into second and reads locals of this call by reference, so second must not
    // be touched, nor the call left, before the join.
    std::thread other(
        [&] { second = FindIn(folded, split, boundary, m_length, cancel, progress); });
    NameThread(other, "view-find-2");
    Ranges found = FindIn(folded, 0, 0, boundary, cancel, progress);
    other.join();
    // The second half began at the boundary as if nothing came before. When the last
    // occurrence of the first half reaches over it, the second half is searched again after
    // that occurrence, so that no two overlap (rare: it takes an occurrence on the boundary).
    const qsizetype allowed = found.empty() ? 0 : found.back().second.value();
    // Take "aa" over a run of a's at 99 to 104 with the boundary at 100. The first half finds
    // 99-101, the second 100-102 and 102-104; searched again from 101 it gives 101-103 and
    // 103-105, as a single pass would. The repeat gets no progress counter, so its units are not
    // counted twice.
    if (allowed > boundary && !(cancel && cancel->load(std::memory_order_relaxed))) {
        second = FindIn(folded, split, allowed, m_length, cancel, nullptr);
    }
    found.insert(found.end(), second.begin(), second.end());
    return found;
}

// Finds occurrences that start at or after allowed and before startLimit, reading from firstPiece
// on. allowed moves to the end of each hit, which keeps hits from overlapping. folded must not be
// empty. An occurrence that starts before firstPiece is not seen, as there is no carry yet; in a
// split search the first half finds it.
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
         index < m_pieces.size() && m_pieces[index].start.value() < startLimit + n - 1; ++index) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            break;
        }
        const Piece& piece = m_pieces[index];
        const qsizetype start = piece.start.value();
        if (piece.length == 0) {
            continue;
        }
        // Keeps the decoded units alive while narrow and wide point into them.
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
            // An occurrence that starts in the carry reaches at most n - 1 units into this piece,
            // so the window needs no more. If the piece is too short to complete it, the size test
            // fails and the carry takes it on to the next piece.
            std::u16string window = carry;
            for (qsizetype i = 0; i < std::min(len, n - 1); ++i) {
                window.push_back(Fold(unit(i)));
            }
            for (qsizetype w = 0; w < qsizetype(carry.size()); ++w) {
                const qsizetype pos = carryStart + w;
                if (pos >= allowed && pos < startLimit && w + n <= qsizetype(window.size()) &&
                    window.compare(size_t(w), size_t(n), folded) == 0) {
                    found.emplace_back(TextPos(pos), TextPos(pos + n));
                    allowed = pos + n;
                }
            }
        }

        // Occurrences inside the piece.
        qsizetype i = std::max<qsizetype>(allowed - start, 0);
        // Negative when the piece is shorter than the needle or starts past the limit; the loop
        // then does not run.
        const qsizetype last = std::min(len - n, startLimit - 1 - start); // last start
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
                found.emplace_back(TextPos(start + i), TextPos(start + i + n));
                allowed = start + i + n;
                // Resumes after the hit: "aa" in "aaaa" is found at 0 and 2, not at 1.
                i += n;
            } else {
                ++i;
            }
        }

        // Carry the last n - 1 units (folded) on.
        if (n > 1) {
            std::u16string next;
            // A short piece adds to the old carry, so a needle can span several pieces. For "abc"
            // in "xa", "b", "cd" the carry goes from "xa" to "ab", starting at 1, and the third
            // piece completes the hit 1-4.
            if (len < n - 1) {
                next = carry;
            }
            for (qsizetype j = std::max<qsizetype>(0, len - (n - 1)); j < len; ++j) {
                next.push_back(Fold(unit(j)));
            }
            const qsizetype end = start + len;
            if (qsizetype(next.size()) > n - 1) {
                next.erase(0, next.size() - size_t(n - 1));
            }
            carry = std::move(next);
            carryStart = end - qsizetype(carry.size());
        }
        // Units past startLimit are left out, because the other half counts them.
        if (progress && start < startLimit) {
            progress->fetch_add(std::min(len, startLimit - start), std::memory_order_relaxed);
        }
    }
    return found;
}

// Outside the text both ends are End(), an empty range. On a unit that is no letter, digit or
// underscore, just that unit is selected.
std::pair<TextPos, TextPos> RichText::WordAt(TextPos pos) const {
    if (pos < TextPos(0) || pos >= End()) {
        return {End(), End()};
    }
    if (!IsWordUnit(At(pos))) {
        return {pos, pos + 1};
    }
    TextPos s = pos;
    while (s > TextPos(0) && IsWordUnit(At(s - 1))) {
        --s;
    }
    TextPos e = pos + 1;
    while (e < End() && IsWordUnit(At(e))) {
        ++e;
    }
    // Spaces after the word join the selection: in "foo_1  bar", position 2 gives 0 to 7. Tabs and
    // line ends do not.
    while (e < End() && At(e) == ' ') {
        ++e;
    }
    return {s, e};
}
