#pragma once
// Content model of the receive view, free of widgets so that it can be tested and measured
// directly: the text store, character-format runs, background ranges and case-insensitive
// search. The index of wrapped rows is RichLayout.h; the decoder of received bytes
// Utf8Decoder.h.
//
// Positions (TextPos) are UTF-16 code units, the indices of a QString holding the text; the log's
// bytes have positions of their own (LogOffset). A character outside the Basic Multilingual
// Plane takes two positions. The document is a table of pieces: text the program appends is
// stored (in chunks of 65536 positions, one byte per position while a chunk holds only Latin-1,
// two bytes once it holds anything else); received bytes stay in their log and are decoded a
// piece at a time when painted or searched, so memory does not grow with them.

#include "platform/richview/RichPositions.h"
#include "platform/richview/RichSource.h"
#include "platform/richview/Utf8Decoder.h"

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringView>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Character format of a run of text, in the terms of the rich edit's character-format record.
struct RichFormat {
    QString face;
    int heightTwips = 180; // 1/20 point
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeout = false;
    QColor color = QColor(0, 0, 0);

    bool operator==(const RichFormat& other) const = default;
    // Formats that lay out text with the same advances.
    bool sameMetrics(const RichFormat& other) const {
        return face == other.face && heightTwips == other.heightTwips && bold == other.bold &&
               italic == other.italic;
    }
};

// Converts a Windows COLORREF (0x00BBGGRR) to a colour and back.
QColor ColorFromRef(uint32_t colorRef);
uint32_t RefFromColor(const QColor& color);

class RichText {
    struct Piece;

public:
    static constexpr qsizetype kMaxLength = qsizetype(1) << 60; // far beyond any log
    static constexpr int kChunkBits = 16;
    static constexpr qsizetype kChunkSize = qsizetype(1) << kChunkBits;
    // Source bytes per piece: the unit of decoding for paints and searches.
    static constexpr uint32_t kPieceBytes = 1 << 16;

    struct Run {
        TextPos start;
        int format;
    };

    // Contiguous units from begin to end: unit[pos - begin] is the unit at position pos. Exactly
    // one of narrow (Latin-1) and wide (UTF-16) is set; hold keeps decoded units alive.
    struct Units {
        const uint8_t* narrow = nullptr;
        const char16_t* wide = nullptr;
        TextPos begin;
        TextPos end;
        std::shared_ptr<const void> hold;
        char16_t operator[](TextPos pos) const {
            return narrow ? char16_t(narrow[pos - begin]) : wide[pos - begin];
        }
    };

    RichText();
    ~RichText();
    RichText(const RichText&) = delete;
    RichText& operator=(const RichText&) = delete;

    // Content. Appends go at the end with the insertion format and background. The text held
    // in the object (AppendUtf8, AppendText) is stored; source bytes are only referenced.
    void Clear();
    void AppendUtf8(const char* data, qsizetype size);
    void AppendText(QStringView text);
    // Shows the source's bytes [position, position + n) in a form, with or without time stamps.
    // Text forms read the bytes once to count their characters.
    void AppendSource(RichSource& source, LogOffset position, uint64_t n, RichForm form,
                      bool stamps = false);
    // Units of a time stamp, "[hh:mm:ss.mmm] ".
    static constexpr qsizetype kStampUnits = 15;
    // Source bytes appended whose text-with-returns counts are not learnt yet. They are learnt
    // in steps (IndexSourceStep, in the background), or at once when that form is asked for.
    uint64_t SourceIndexLag() const { return m_sourceSeen - m_sourceIndexed; }
    // Learns the counts of up to maxBytes more; true once nothing is left.
    bool IndexSourceStep(uint64_t maxBytes);
    qsizetype Length() const { return m_length; }
    TextPos End() const { return TextPos(m_length); }
    char16_t At(TextPos pos) const {
        if (pos < m_hot.begin || pos >= m_hot.end) {
            m_hot = UnitsAt(pos);
        }
        return m_hot[pos];
    }
    // The units around pos (0 <= pos < Length()).
    Units UnitsAt(TextPos pos) const;
    QString Text(TextPos start, TextPos end) const;
    // The source bytes a stretch of the hex form shows, read back from the source: each byte
    // whose two digits both lie in [start, end). Time stamps, their line breaks, stored text and
    // the text forms stand for no bytes.
    QByteArray HexBytes(TextPos start, TextPos end) const;
    // Storage of the text held in the object, in chunks: narrow (Latin-1) or wide (UTF-16).
    bool ChunkIsWide(qsizetype chunk) const { return bool(m_chunks[size_t(chunk)].wide); }
    // Bytes held: stored text, the piece table, the index of the source and decoded pieces.
    size_t StoreBytes() const;

    // Formats are interned; ids stay valid for the life of the object.
    int InternFormat(const RichFormat& format);
    const RichFormat& Format(int id) const { return m_formats[size_t(id)]; }
    int FormatCount() const { return int(m_formats.size()); }
    void SetInsertionFormat(const RichFormat& format);
    int InsertionFormat() const { return m_insertFormat; }
    // The whole text and the insertion point take the format. Returns true when advances change.
    bool ApplyFormatToAll(const RichFormat& format);
    int FormatAt(TextPos pos) const;
    const std::vector<Run>& Runs() const { return m_runs; }
    // Index in Runs() of the run holding pos (runs must not be empty).
    size_t RunIndexAt(TextPos pos) const;
    // Ids of the formats used by the text or the insertion point; Generation() changes with them.
    const std::vector<int>& UsedFormats() const { return m_used; }
    unsigned Generation() const { return m_generation; }

    // Background colours of ranges; no value means the view's own background shows.
    void SetBackground(TextPos start, TextPos end, std::optional<QRgb> color);
    void SetInsertionBackground(std::optional<QRgb> color) { m_insertBackground = color; }
    std::optional<QRgb> InsertionBackground() const { return m_insertBackground; }
    std::optional<QRgb> BackgroundAt(TextPos pos) const;
    size_t BackgroundRangeCount() const { return m_backgrounds.size(); }
    // Background ranges overlapping [start, end), in order, as (start, end, colour).
    struct Span {
        TextPos start;
        TextPos end;
        QRgb color;
    };
    std::vector<Span> Backgrounds(TextPos start, TextPos end) const;

    // Case-insensitive search (simple case folding) for needle from position from on; position
    // -1 when there is none.
    TextPos Find(QStringView needle, TextPos from) const;
    // Finds every occurrence from position 0, non-overlapping, and gives each the background.
    // Returns the number of occurrences.
    int HighlightAll(QStringView needle, QRgb color);

    // A search that may run on another thread: the document as it stands now, the stored
    // text copied, source bytes referenced (the source must not be emptied while it runs).
    class Search {
    public:
        using Ranges = std::vector<std::pair<TextPos, TextPos>>;
        // Every non-overlapping occurrence from position 0, case-insensitive; a long text is
        // searched on two threads. Stops early when cancel turns true; progress is increased by
        // the positions searched.
        Ranges FindAll(QStringView needle, const std::atomic<bool>* cancel = nullptr,
                       std::atomic<qsizetype>* progress = nullptr) const;
        qsizetype Length() const { return m_length; }

    private:
        friend class RichText;
        // Occurrences that start from firstPiece's start up to startLimit, not before allowed.
        Ranges FindIn(const std::u16string& folded, size_t firstPiece, qsizetype allowed,
                      qsizetype startLimit, const std::atomic<bool>* cancel,
                      std::atomic<qsizetype>* progress) const;
        std::vector<Piece> m_pieces;
        std::vector<QString> m_stored; // the units of each stored piece
        RichSource* m_source = nullptr;
        qsizetype m_length = 0;
    };
    std::shared_ptr<const Search> SearchSnapshot() const;
    // Gives the ranges (sorted, not overlapping) the background.
    void HighlightRanges(const Search::Ranges& ranges, QRgb color);

    // The word around pos, with the blanks after it, as double-click selects it: [first, second).
    std::pair<TextPos, TextPos> WordAt(TextPos pos) const;

private:
    // No source position: where a text-form append ended, after a hex one.
    static constexpr LogOffset kNoSource{UINT64_MAX};

    struct Chunk {
        std::unique_ptr<uint8_t[]> narrow;
        std::unique_ptr<char16_t[]> wide;
        qsizetype size = 0;
    };
    struct BgRange {
        TextPos start;
        TextPos end;
        QRgb color;
    };
    // A stretch of the document: stored text (at a position of the chunk store) or source
    // bytes in a form, with the decoder's state before its first byte.
    struct Piece {
        TextPos start;          // document position
        qsizetype length = 0;   // UTF-16 units
        LogOffset at;           // source pieces: where their bytes start
        qsizetype storedAt = 0; // stored pieces: where their units start in the chunks
        uint32_t bytes = 0;     // source bytes
        bool stored = true;
        RichForm form = RichForm::Text;
        bool stamps = false;    // time stamps shown
        bool lineStart = false; // text forms: the first byte starts a line
        Utf8Decoder decoder;
    };
    struct Decoded;
    // Units of the source's text-with-returns form per piece-sized block from position 0, so
    // that the whole source can be shown in that form without reading it again.
    struct SourceBlock {
        uint32_t units = 0;
        uint32_t newlines = 0;    // line feeds among its bytes
        bool lastNewline = false; // its last byte is a line feed
        Utf8Decoder decoder;      // before the block's first byte
    };

    void BeginAppend();
    void EndAppend(qsizetype oldLength);
    void AppendNarrow(const uint8_t* data, qsizetype size);
    void AppendUnit(char16_t unit);
    void AppendCodePoint(char32_t c);
    void InterruptSequence();
    Chunk& Tail();
    Piece& StoredTail();
    size_t PieceIndexAt(TextPos pos) const;
    // Where a block of the source index (kPieceBytes each) starts.
    static LogOffset BlockStart(uint64_t block) { return LogOffset(block * kPieceBytes); }
    std::shared_ptr<const Decoded> Decode(size_t piece) const;
    // Any thread: the units of a piece read from the source, in a buffer of at least capacity
    // units; in reuse's buffers when no one else holds it and they are large enough.
    static std::shared_ptr<Decoded> DecodePiece(const Piece& piece, RichSource* source,
                                                size_t capacity = 0,
                                                std::shared_ptr<Decoded> reuse = nullptr);
    static void DecodeMore(Decoded& decoded, const Piece& piece, RichSource* source);
    // Buffers for at least need units, reuse's when no one else holds it and they are large
    // enough.
    static std::shared_ptr<Decoded> EmptyDecoded(size_t need, std::shared_ptr<Decoded> reuse);
    // Text forms: n bytes appended to piece index decoded with the append's decoder, their units
    // kept for the piece in the cache (read next by the row index and the paint) when they join
    // what it holds of it; returns their number. whole: the source gave every byte asked for.
    size_t DecodeAppended(size_t index, const uint8_t* bytes, size_t n, bool whole,
                          bool keepReturns);
    void IndexSource(const uint8_t* bytes, size_t n);
    // The text form's append of n bytes at position (textUnits, from the decoder state before)
    // tells the source index's counts of their block, when the block is told whole.
    void NoteSourceHint(LogOffset position, const uint8_t* bytes, size_t n, size_t textUnits,
                        const Utf8Decoder& before);
    void AppendFromIndex(LogOffset& position, LogOffset end, bool stamps);
    // Whether the source byte at position starts a line (its line state is known after a text
    // append that ended there; otherwise the byte before it is read).
    bool StartsLine(RichSource& source, LogOffset position) const;
    void MarkUsed(int format);
    // Gives sorted, non-overlapping ranges the colour over whatever they cover, in one pass.
    void OverlayBackgrounds(const Search::Ranges& ranges, QRgb color);
    size_t FirstBackgroundEndingAfter(TextPos pos) const;
    bool MatchAt(qsizetype pos, const QString& folded) const;

    std::vector<Chunk> m_chunks; // the stored text
    qsizetype m_storedLength = 0;
    std::vector<Piece> m_pieces;
    qsizetype m_length = 0;
    Utf8Decoder m_decoder;
    RichSource* m_source = nullptr;
    // Where the last text-form append of source bytes ended, and whether a line starts there.
    LogOffset m_sourceNext = kNoSource;
    bool m_sourceLineStart = true;

    std::vector<SourceBlock> m_sourceIndex;
    // Counts of blocks not indexed yet, told by the text form's appends (SourceBlock's, for the
    // first covered bytes of the block).
    struct SourceHint {
        uint64_t block = 0;
        uint32_t covered = 0;
        uint32_t units = 0;
        uint32_t newlines = 0;
        bool lastNewline = false;
        Utf8Decoder before; // the decoder's state before the block's first byte
        Utf8Decoder after;  // and after the covered bytes
    };
    std::deque<SourceHint> m_sourceHints;
    LogOffset m_sourceIndexed; // bytes [0, m_sourceIndexed) are in m_sourceIndex
    LogOffset m_sourceSeen;    // bytes [0, m_sourceSeen) were appended
    uint64_t m_sourceGeneration = 0;
    Utf8Decoder m_sourceDecoder;

    struct CacheEntry {
        size_t piece;
        qsizetype length;
        std::shared_ptr<Decoded> units;
        uint64_t lastUse;
    };
    // Pieces decoded and kept: what a view shows and what a drain appends. The last megabyte
    // of an append is decoded as it is appended, with room to spare for the pieces before it,
    // which the row index and the paint read first (else reading in order would evict each
    // piece just before it is read).
    static constexpr size_t kCachePieces = 20;
    static constexpr size_t kAppendDecodedPieces = 16;
    bool m_appendedWide = false; // the last piece decoded while appended took UTF-16
    // The entry of piece index, else a free one, else the one least recently used.
    CacheEntry& CacheSlot(size_t index) const;
    mutable std::vector<CacheEntry> m_cache;
    mutable uint64_t m_cacheTick = 0;
    mutable Units m_hot;

    std::vector<RichFormat> m_formats;
    std::vector<Run> m_runs;
    std::vector<int> m_used;
    unsigned m_generation = 0;
    int m_insertFormat = 0;
    std::optional<QRgb> m_insertBackground;
    std::vector<BgRange> m_backgrounds; // sorted, non-overlapping, neighbours of one colour merged
};
