// The text store of the receive view: the table of pieces (text the program appends, kept in
// chunks, and ranges of source bytes in a form), the appends, the index of the source's counts,
// reading units and bytes back, and the formats and backgrounds of ranges. Decoding pieces of
// source bytes is in RichPieces.cpp, search in RichFind.cpp, the row index in RichLayout.cpp.
#include "platform/richview/RichText.h"

#include "platform/richview/RichTextParts.h"

#include <QChar>
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

using namespace richparts;

namespace {

// UTF-16 units the bytes give in a text form. Counting runs once per received byte.
size_t CountText(const uint8_t* p, size_t n, bool keepReturns, Utf8Decoder& decoder) {
    return decoder.CountUnits(p, n, keepReturns);
}

// Line feeds among n bytes, sixteen bytes at a time.
size_t CountNewlines(const uint8_t* p, size_t n) {
    // After the SSE2 loop, i stands at the first byte no whole block covered, so the plain loop
    // below counts the remaining 0 to 15 bytes. Without SSE2 it starts at 0 and counts them all.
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
        // The column counts are added in two halves of eight bytes, one sum in word 0 and the
        // other in word 4. A half is at most 8 * 255 = 2040, so it fits the 16-bit extract.
        const __m128i wide = _mm_sad_epu8(sums, _mm_setzero_si128());
        count += size_t(_mm_cvtsi128_si32(wide)) + size_t(_mm_extract_epi16(wide, 4));
    }
#endif
    for (; i < n; ++i) {
        count += p[i] == '\n';
    }
    return count;
}

// Line starts among n bytes: the first byte when atLineStart, and each byte after a line feed.
// atLineStart then tells whether the byte after them starts a line.
size_t CountLineStarts(const uint8_t* p, size_t n, bool& atLineStart) {
    if (n == 0) {
        return 0;
    }
    size_t lines = atLineStart ? 1 : 0;
    const uint8_t* const last = p + n - 1;
    // The search stops short of the last byte: a line feed there starts a line in the bytes that
    // follow, which atLineStart passes on. With atLineStart set, "a\nb\n" gives 2 lines and leaves
    // the flag set.
    for (const uint8_t* q = p;
         (q = static_cast<const uint8_t*>(std::memchr(q, '\n', size_t(last - q)))); ++q) {
        ++lines;
    }
    atLineStart = *last == '\n';
    return lines;
}

} // namespace

// Red is in the lowest byte, the reverse of QRgb's order: 0x0000FF is pure red. RefFromColor packs
// the same layout and drops alpha.
QColor ColorFromRef(uint32_t colorRef) {
    return QColor(int(colorRef & 0xFF), int((colorRef >> 8) & 0xFF), int((colorRef >> 16) & 0xFF));
}

uint32_t RefFromColor(const QColor& color) {
    return uint32_t(color.red()) | (uint32_t(color.green()) << 8) | (uint32_t(color.blue()) << 16);
}

// Format 0 is the default one, so an index into m_formats is valid before any format has been set.
RichText::RichText() {
    m_formats.push_back(RichFormat{});
    m_used.push_back(0);
}

RichText::~RichText() = default;

// Empties the document but keeps the formats, the insertion format and the index of the source's
// counts, so the same source can be appended again without counting its bytes anew. m_hot is reset
// because it may point into the chunks freed here. The decoder starts afresh too: a sequence left
// unfinished before the clear must not join the next text.
void RichText::Clear() {
    m_chunks.clear();
    m_chunks.shrink_to_fit();
    m_storedLength = 0;
    m_pieces.clear();
    m_pieces.shrink_to_fit();
    m_length = 0;
    m_decoder.Reset();
    m_sourceNext = kNoSource;
    m_cache.clear();
    m_hot = Units{};
    m_runs.clear();
    m_runs.shrink_to_fit();
    m_backgrounds.clear();
    m_backgrounds.shrink_to_fit();
    m_used.assign(1, m_insertFormat);
    ++m_generation;
}

// A chunk counts at its full size however little of it is filled, because Tail and AppendUnit
// allocate the whole array at once.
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

// Gives the chunk that still has room, adding a narrow one when the last is full. The reference
// holds until the next call, which may grow m_chunks and move its elements. The new array is left
// uninitialised; units from size on must not be read.
RichText::Chunk& RichText::Tail() {
    if (m_chunks.empty() || m_chunks.back().size == kChunkSize) {
        Chunk c;
        c.narrow = std::make_unique_for_overwrite<uint8_t[]>(size_t(kChunkSize));
        m_chunks.push_back(std::move(c));
    }
    return m_chunks.back();
}

// storedAt counts stored units alone, while start counts the whole document, and the two drift
// apart once source bytes have been shown. Stored text after a source piece therefore needs a new
// piece, although it goes on in the same chunk.
RichText::Piece& RichText::StoredTail() {
    if (m_pieces.empty() || !m_pieces.back().stored ||
        m_pieces.back().storedAt + m_pieces.back().length != m_storedLength) {
        Piece p;
        p.start = End();
        p.storedAt = m_storedLength;
        m_pieces.push_back(p);
    }
    return m_pieces.back();
}

// The bytes become the units U+0000 to U+00FF unchanged; nothing is decoded here. Text beyond
// kMaxLength is dropped. The piece is fetched once, as the loop doesn't touch m_pieces, but the
// chunk is fetched again on each pass because the previous one may be full.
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
    // The first unit above 0xFF turns the whole chunk to two bytes per unit. The array moves, so
    // pointers handed out by UnitsAt for this chunk end here.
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

// Code points below 0x100 take the narrow path and don't widen a chunk. One above 0xFFFF needs two
// units, U+1F600 for instance D83D and DE00, and is dropped when only one still fits, so that the
// text never ends in half a pair.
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
        AppendCodePoint(Utf8Decoder::kReplacement);
    }
}

// BeginAppend and EndAppend enclose each append. The run is opened before it is known whether any
// unit will come, and EndAppend removes it again if none did, which keeps the starts of the runs
// strictly rising for RunIndexAt.
void RichText::BeginAppend() {
    m_hot = Units{}; // stored chunks may widen
    if (m_runs.empty() || m_runs.back().format != m_insertFormat) {
        m_runs.push_back(Run{End(), m_insertFormat});
    }
}

void RichText::EndAppend(qsizetype oldLength) {
    if (!m_runs.empty() && m_runs.back().start == End()) {
        m_runs.pop_back(); // nothing was added
    }
    if (m_length > oldLength && m_insertBackground) {
        SetBackground(TextPos(oldLength), End(), m_insertBackground);
    }
}

// The decoder keeps its state between calls, so a sequence split over two appends is completed by
// the second. The ASCII shortcut is barred while one is pending: the decoder must see the byte
// that cuts the sequence off. That is also why one byte can give more than one code point.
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
    // The text is UTF-16 already and bypasses the decoder, so a pending byte sequence has to be
    // closed first; otherwise its replacement character would appear after this text.
    InterruptSequence();
    for (const QChar ch : text) {
        AppendUnit(ch.unicode());
    }
    EndAppend(old);
}

// Adds pieces that refer to the source bytes and stores none of the text, but the units must be
// counted now, since later pieces start where these end. The source is kept by pointer and must
// outlive its use here. Bytes covered by the index are taken from it; the rest is read and counted
// in the loop.
void RichText::AppendSource(RichSource& source, LogOffset position, uint64_t n, RichForm form,
                            bool stamps) {
    if (&source != m_source || source.Generation() != m_sourceGeneration) {
        // Another source, or this one emptied: its index starts again.
        m_source = &source;
        m_sourceGeneration = source.Generation();
        m_sourceIndex.clear();
        m_sourceHints.clear();
        m_sourceIndexed = LogOffset(0);
        m_sourceSeen = LogOffset(0);
        m_sourceDecoder.Reset();
        m_sourceNext = kNoSource;
        m_cache.clear();
    }
    const qsizetype old = m_length;
    BeginAppend();
    if (form == RichForm::Hex) {
        InterruptSequence(); // as the digits would, had they been appended as text
    }
    const LogOffset end = position + n;
    // Raised before the index is used, because IndexSourceStep goes no further than m_sourceSeen.
    m_sourceSeen = std::max(m_sourceSeen, end);
    if (form != RichForm::Hex && n > 0) {
        m_sourceLineStart = StartsLine(source, position);
    }
    if (form == RichForm::TextWithReturns) {
        if (m_sourceIndexed < end) {
            IndexSourceStep(end - m_sourceIndexed);
        }
        // Moves position past the blocks it could add, so the loop below handles what is left: an
        // unaligned start, an incomplete last block, or everything if the decoder states differ.
        AppendFromIndex(position, end, stamps);
    }
    ArrivalCursor arrivals;
    if (form == RichForm::Hex && stamps) {
        arrivals = ArrivalCursor(&source, position, end);
    }
    while (position < end) {
        // A piece is extended while the bytes go on without a gap in the same form and it isn't
        // full. A new one records the decoder and line start in force at its first byte, so that
        // it can be decoded later without the pieces before it.
        Piece* last = m_pieces.empty() ? nullptr : &m_pieces.back();
        if (!last || last->stored || last->form != form || last->stamps != stamps ||
            last->at + last->bytes != position || last->bytes >= kPieceBytes) {
            Piece p;
            p.start = End();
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
        const size_t k = size_t(std::min<uint64_t>({end - position, kPieceBytes - last->bytes,
                                                    kPieceBytes - position.value() % kPieceBytes}));
        // Two digits and a blank per byte, so 10 bytes give 30 units. The text forms replace this
        // value with a count of their own.
        qsizetype units = 3 * qsizetype(k);
        if (form == RichForm::Hex) {
            // Adds the width of the stamp before each byte of this chunk that follows a silence.
            // The width is asked for per position, as HexBytes does when it steps over the same
            // stamps; the two must agree or the bytes copied would shift.
            for (LogOffset at = arrivals.NextSilence(position).first; stamps && at < position + k;
                 at = arrivals.NextSilence(at + 1).first) {
                units += HexStampUnits(at);
            }
        } else {
            uint8_t* const bytes = ReadBuffer(kCountUse);
            // Bytes the source could not give back count as nothing.
            const size_t got = source.Read(position.value(), bytes, k);
            const bool keepReturns = form == RichForm::TextWithReturns;
            // Counting moves m_decoder on, and NoteSourceHint needs the state on both sides of
            // these bytes.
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
            // CountLineStarts updates m_sourceLineStart itself. Without stamps the last byte alone
            // decides it, and it stays as it was when nothing could be read.
            if (stamps) {
                units += kStampUnits * qsizetype(CountLineStarts(bytes, got, m_sourceLineStart));
            } else if (got > 0) {
                m_sourceLineStart = bytes[got - 1] == '\n';
            }
        }
        // The piece takes all k bytes even if fewer were read, so its range in the source stays
        // continuous with the next chunk's.
        last->bytes += uint32_t(k);
        last->length += units;
        m_length += units;
        position += k;
    }
    // Lets the next text append at this position use m_sourceLineStart without reading a byte
    // back. The hex form doesn't keep that flag up to date, so it withdraws the shortcut.
    if (n > 0) {
        m_sourceNext = form == RichForm::Hex ? kNoSource : end;
    }
    EndAppend(old);
}

// The first byte of the source starts a line. Elsewhere the remembered flag serves when the append
// continues the previous one; otherwise the byte before position is read, and one that can't be
// read counts as no line feed.
bool RichText::StartsLine(RichSource& source, LogOffset position) const {
    if (position == LogOffset(0) || position == m_sourceNext) {
        return position == LogOffset(0) || m_sourceLineStart;
    }
    uint8_t before = 0;
    return source.Read((position - 1).value(), &before, 1) == 1 && before == '\n';
}

// Gathers, from bytes the Text form has just counted, what the index would find for a block with
// returns kept, so that IndexSourceStep needn't read the block again. A block may be told in
// parts: with blocks of 65536 bytes, parts of 40000 and 25536 bytes make it whole if the second
// starts at offset 40000.
void RichText::NoteSourceHint(LogOffset position, const uint8_t* bytes, size_t n, size_t textUnits,
                              const Utf8Decoder& before) {
    const uint64_t block = position.value() / kPieceBytes;
    const uint32_t offset = uint32_t(position.value() % kPieceBytes);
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
    // A part is added only if it starts where the hint ends and with the decoder state the hint
    // ended in. A gap, a repeat or other text in between would make the sum wrong, so the block's
    // hint is given up.
    SourceHint& h = m_sourceHints.back();
    size_t units = 0;
    if (h.block != block || h.covered != offset || !(h.after == before) ||
        !before.ReturnsUnits(bytes, n, textUnits, units)) {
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

// The bytes must be those at m_sourceIndexed. They are split at block borders: from 0, with blocks
// of 65536, 100000 bytes fill one block and put 34464 into a second. A block keeps the decoder
// state before its first byte, and its counts are always those with returns kept.
void RichText::IndexSource(const uint8_t* bytes, size_t n) {
    while (n > 0) {
        const uint64_t offset = m_sourceIndexed.value() % kPieceBytes;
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

// Indexes at most maxBytes more, so a caller can spread the work, and returns true once nothing
// seen is left to index.
bool RichText::IndexSourceStep(uint64_t maxBytes) {
    if (m_source && m_source->Generation() != m_sourceGeneration) {
        // Emptied since: what was seen is gone; the next append starts the index again.
        m_sourceIndex.clear();
        m_sourceHints.clear();
        m_sourceIndexed = m_sourceSeen = LogOffset(0);
        return true;
    }
    const LogOffset end = std::min(m_sourceSeen, m_sourceIndexed + maxBytes);
    while (m_sourceIndexed < end && m_source) {
        // A whole block the text form's appends have told: its counts without reading it.
        while (!m_sourceHints.empty() &&
               BlockStart(m_sourceHints.front().block) < m_sourceIndexed) {
            m_sourceHints.pop_front();
        }
        // The hint must cover the whole block and start from the index's own decoder state, as a
        // sequence carried in from the block before changes the count. Taking it moves the decoder
        // to the hint's end state, just as counting would.
        if (!m_sourceHints.empty() && end - m_sourceIndexed >= kPieceBytes) {
            const SourceHint& h = m_sourceHints.front();
            if (BlockStart(h.block) == m_sourceIndexed && h.covered == kPieceBytes &&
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
        const size_t got = m_source->Read(m_sourceIndexed.value(), bytes, k);
        IndexSource(bytes, got);
        if (got < k) {
            m_sourceSeen = m_sourceIndexed; // what the source cannot give back is not learnt
            break;
        }
    }
    return m_sourceIndexed >= m_sourceSeen;
}

// Adds whole blocks from their counts without reading a byte. It stops at the first unaligned or
// incompletely indexed block, or where the document's decoder state isn't the one the block was
// counted with, for example after an append that began in the middle of the source.
void RichText::AppendFromIndex(LogOffset& position, LogOffset end, bool stamps) {
    const LogOffset known = std::min(end, m_sourceIndexed);
    while (position.value() % kPieceBytes == 0 && position + kPieceBytes <= known) {
        const size_t block = size_t(position.value() / kPieceBytes);
        const SourceBlock& b = m_sourceIndex[block];
        if (!(b.decoder == m_decoder)) {
            return;
        }
        Piece p;
        p.start = End();
        p.length = qsizetype(b.units);
        p.at = position;
        p.bytes = kPieceBytes;
        p.stored = false;
        p.form = RichForm::TextWithReturns;
        p.stamps = stamps;
        p.lineStart = m_sourceLineStart;
        p.decoder = b.decoder;
        // The same number CountLineStarts would find: a closing line feed starts its line in the
        // next block. A block that begins a line and holds 3 line feeds, one of them its last
        // byte, has 1 + 3 - 1 = 3 stamps.
        if (stamps) {
            const qsizetype lines =
                qsizetype(m_sourceLineStart) + b.newlines - qsizetype(b.lastNewline);
            p.length += kStampUnits * lines;
        }
        m_pieces.push_back(p);
        m_length += p.length;
        // The state after a block is the one stored before the next. For the last block of the
        // index it is m_sourceDecoder, which stands right behind it because the block is complete.
        m_decoder =
            block + 1 < m_sourceIndex.size() ? m_sourceIndex[block + 1].decoder : m_sourceDecoder;
        m_sourceLineStart = b.lastNewline;
        position += kPieceBytes;
    }
}

// The last piece starting at or before pos: with starts 0, 100 and 250, position 99 gives 0 and
// 250 gives 2. A piece whose bytes give no units shares its start with the next one, and the later
// is chosen. An empty table also gives 0, so callers check the range first.
size_t RichText::PieceIndexAt(TextPos pos) const {
    const auto it = std::upper_bound(m_pieces.begin(), m_pieces.end(), pos,
                                     [](TextPos p, const Piece& piece) { return p < piece.start; });
    return it == m_pieces.begin() ? 0 : size_t(it - m_pieces.begin() - 1);
}

// Gives the longest stretch around the position that lies in one piece and one chunk, so callers
// walk a range by going on from end. Outside the text the result is empty. For source pieces, hold
// keeps the decoded units alive even if the cache drops them.
RichText::Units RichText::UnitsAt(TextPos at) const {
    const qsizetype pos = at.value();
    Units u;
    if (pos < 0 || pos >= m_length) {
        return u;
    }
    const size_t index = PieceIndexAt(TextPos(pos));
    const Piece& piece = m_pieces[index];
    const qsizetype start = piece.start.value();
    const qsizetype pieceEnd = start + piece.length;
    if (piece.stored) {
        // From document position to stored position and back. For a piece at 500 with storedAt
        // 300, position 510 is stored unit 310. If that is in the first chunk, chunkBegin is 200,
        // begin is 500, and the pointer goes 300 units into the chunk.
        const qsizetype stored = piece.storedAt + (pos - start);
        const Chunk& c = m_chunks[size_t(stored >> kChunkBits)];
        const qsizetype offset = stored & (kChunkSize - 1);
        const qsizetype chunkBegin = pos - offset; // document position of the chunk's first unit
        const qsizetype begin = std::max(start, chunkBegin);
        u.begin = TextPos(begin);
        u.end = TextPos(std::min(pieceEnd, chunkBegin + c.size));
        if (c.wide) {
            u.wide = c.wide.get() + (begin - chunkBegin);
        } else {
            u.narrow = c.narrow.get() + (begin - chunkBegin);
        }
        return u;
    }
    std::shared_ptr<const Decoded> decoded = Decode(index);
    u.begin = TextPos(start);
    u.end = TextPos(pieceEnd);
    u.narrow = decoded->narrow.get();
    u.wide = decoded->wide.get();
    u.hold = std::move(decoded);
    return u;
}

// Both ends are clamped to the text, and an end before the start gives an empty string. Narrow
// units are widened one by one, as a byte is the code unit itself.
QString RichText::Text(TextPos from, TextPos to) const {
    const qsizetype start = std::clamp<qsizetype>(from.value(), 0, m_length);
    const qsizetype end = std::clamp<qsizetype>(to.value(), start, m_length);
    QString out;
    out.resize(end - start);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    qsizetype pos = start;
    while (pos < end) {
        const Units u = UnitsAt(TextPos(pos));
        const qsizetype k = std::min(end, u.end.value()) - pos;
        if (u.wide) {
            std::memcpy(dst, u.wide + (pos - u.begin.value()), size_t(k) * sizeof(char16_t));
        } else {
            const uint8_t* src = u.narrow + (pos - u.begin.value());
            for (qsizetype i = 0; i < k; ++i) {
                dst[i] = src[i];
            }
        }
        dst += k;
        pos += k;
    }
    return out;
}

// Gives the source bytes whose two digits both lie in the range; stored text and other forms are
// passed over. Ranges are collected first and read afterwards, so that neighbouring pieces are
// read in one go.
QByteArray RichText::HexBytes(TextPos from, TextPos to) const {
    const qsizetype start = std::clamp<qsizetype>(from.value(), 0, m_length);
    const qsizetype end = std::clamp<qsizetype>(to.value(), start, m_length);
    // Where the bytes are in the source, found from the layout of the pieces alone: a stamp's
    // digits look like data and must not be read as such.
    std::vector<std::pair<LogOffset, LogOffset>> ranges;
    for (size_t i = start < end ? PieceIndexAt(TextPos(start)) : m_pieces.size();
         i < m_pieces.size() && m_pieces[i].start < TextPos(end); ++i) {
        const Piece& piece = m_pieces[i];
        if (piece.stored || piece.form != RichForm::Hex || !m_source) {
            continue;
        }
        ArrivalCursor arrivals;
        if (piece.stamps) {
            arrivals = ArrivalCursor(m_source, piece.at, piece.at + piece.bytes);
        }
        qsizetype pos = piece.start.value();
        LogOffset at = piece.at;
        const LogOffset stop = piece.at + piece.bytes;
        while (at < stop && pos < end) {
            LogOffset next = stop;
            if (piece.stamps) {
                // The stamp stands before its byte, so pos skips it first. The run then ends at
                // the next byte with a stamp, which keeps the spacing of three units per byte
                // regular inside it.
                if (arrivals.NextSilence(at).first == at) {
                    pos += HexStampUnits(at);
                }
                next = std::min(stop, arrivals.NextSilence(at + 1).first);
            }
            // Bytes [at, next) stand from pos on, each as two digits and a blank.
            const qsizetype count = qsizetype(next - at);
            // Byte i has its digits at pos + 3i and the unit after. first rounds up, leaving out a
            // byte whose first digit is cut off; after needs both digits but not the blank. With
            // pos 0, start 1 and end 8, first is 1 and after is 3: bytes 1 and 2.
            const qsizetype first = start > pos ? (start - pos + 2) / 3 : 0;
            const qsizetype after =
                end - pos >= 2 ? std::min(count, (end - pos - 2) / 3 + 1) : qsizetype(0);
            if (first < after) {
                const LogOffset from = at + uint64_t(first);
                const LogOffset to = at + uint64_t(after);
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
        const size_t read = m_source->Read(from.value(), bytes.data() + got, n);
        got += qsizetype(read);
        if (read < n) {
            break; // bytes the source no longer has are not made up
        }
    }
    bytes.resize(got);
    return bytes;
}

// Runs and m_used refer to formats by index, so entries are added but not removed or reordered.
// Equal formats share an index, which lets BeginAppend compare plain numbers.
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
    // Compared before the runs are dropped, as they alone tell which formats the text had. A
    // document without runs reports no change of metrics.
    for (const Run& r : m_runs) {
        metricsChange = metricsChange || !m_formats[size_t(r.format)].sameMetrics(format);
    }
    m_runs.clear();
    if (m_length > 0) {
        m_runs.push_back(Run{TextPos(0), id});
    }
    m_insertFormat = id;
    m_used.assign(1, id);
    ++m_generation;
    return metricsChange;
}

size_t RichText::RunIndexAt(TextPos pos) const {
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), pos,
                               [](TextPos p, const Run& r) { return p < r.start; });
    return it == m_runs.begin() ? 0 : size_t(it - m_runs.begin() - 1);
}

// At or past the end the last run's format holds, and without any runs the insertion format.
int RichText::FormatAt(TextPos pos) const {
    if (m_runs.empty() || pos >= End()) {
        return m_runs.empty() || pos < TextPos(0) ? m_insertFormat : m_runs.back().format;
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

// Relies on m_backgrounds being sorted and free of overlaps. Ends are exclusive, so a range ending
// exactly at pos is passed over.
size_t RichText::FirstBackgroundEndingAfter(TextPos pos) const {
    const auto it = std::partition_point(m_backgrounds.begin(), m_backgrounds.end(),
                                         [pos](const BgRange& r) { return r.end <= pos; });
    return size_t(it - m_backgrounds.begin());
}

// Without a colour the background of the range is removed. Only the ranges touched and one
// neighbour on either side are rebuilt: blue on [4, 6) inside red [0, 10) leaves red [0, 4), blue
// [4, 6) and red [6, 10), with i = 0 and j = 1 as both remainders come from one range.
void RichText::SetBackground(TextPos start, TextPos end, std::optional<QRgb> color) {
    start = std::clamp(start, TextPos(0), End());
    end = std::clamp(end, start, End());
    if (start == end) {
        return;
    }
    const TextPos s = start;
    const TextPos e = end;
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
    // The following range is taken in as well, so that PushRange can merge it with the new end if
    // the colours match.
    if (j < v.size()) {
        PushRange(pieces, v[j]);
        ++j;
    }
    const size_t first = i > 0 ? i - 1 : 0;
    v.erase(v.begin() + qsizetype(first), v.begin() + qsizetype(j));
    v.insert(v.begin() + qsizetype(first), pieces.begin(), pieces.end());
}

// One pass over both lists, where SetBackground would move the tail of the list for each
// occurrence. The occurrences must be in order and not overlap. Grey on [0, 10) with occurrences
// [2, 4) and [6, 7) keeps grey on [0, 2), [4, 6) and [7, 10).
void RichText::OverlayBackgrounds(const Search::Ranges& ranges, QRgb color) {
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
        // Ranges the occurrence covers to their end are dropped; a range reaching beyond it stays
        // at i, since the next occurrence may cut it again.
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

std::optional<QRgb> RichText::BackgroundAt(TextPos pos) const {
    const size_t i = FirstBackgroundEndingAfter(pos);
    // The range found may begin after pos, which then lies in a gap without a background.
    if (i < m_backgrounds.size() && m_backgrounds[i].start <= pos) {
        return m_backgrounds[i].color;
    }
    return std::nullopt;
}

// The spans come back whole, not cut to [start, end): the first may begin before start and the
// last may reach past end.
std::vector<RichText::Span> RichText::Backgrounds(TextPos start, TextPos end) const {
    std::vector<Span> out;
    for (size_t i = FirstBackgroundEndingAfter(start);
         i < m_backgrounds.size() && m_backgrounds[i].start < end; ++i) {
        out.push_back(Span{m_backgrounds[i].start, m_backgrounds[i].end, m_backgrounds[i].color});
    }
    return out;
}
