#pragma once
// The row index of the receive view: where the text wraps at a width, kept sparse and built in
// steps, over a RichText measured by a RichMeasurer.

#include "platform/richview/RichText.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// Width measurement for the row index, in 1/64 pixel.
class RichMeasurer {
public:
    virtual ~RichMeasurer() = default;
    // Advances of the characters 0 to 255 in the font of a format; the pointer stays valid until
    // the measurer is told that the format's font changed. Control characters are not looked up.
    virtual const int32_t* Latin1Advances(int formatId, const RichFormat& format) = 0;
    // Advance of any other character (code point) in that font.
    virtual int32_t Advance(int formatId, const RichFormat& format, char32_t c) = 0;
    // Advances of the Basic Multilingual Plane in that font, indexed by unit, negative where not
    // known yet (Advance tells them; surrogates are never read); null when the measurer keeps
    // none. Valid as long as the Latin-1 table.
    virtual const int32_t* BmpAdvances(int formatId, const RichFormat& format) {
        (void)formatId, (void)format;
        return nullptr;
    }
    // The one advance of the 1024 characters a high surrogate starts where they all take the
    // same (as where the font has none of them); negative where they differ or it is not told.
    virtual int32_t PairAdvance(int formatId, const RichFormat& format, char16_t high) {
        (void)formatId, (void)format, (void)high;
        return -1;
    }
    // Distance between tab stops.
    virtual int32_t TabStop() = 0;
};

// Index of the rows the text wraps into at a given width. Lines break after LF; a line wider
// than the width wraps after its last blank (space or tab) that fits, or before the first
// character that does not fit when it has none. Blanks never start a new row, so they hang past
// the edge. CR and the other control characters take no room.
//
// The index is sparse: the scan's state every kMarkChars characters and the rows before it.
// A row's start or a position's row is found by scanning from the mark before it. Appends only
// extend the index. A new width or new advances start a rebuild that runs in steps (the caller
// gives each step a budget), while RowsFrom() lays out any part at once.
class RichLayout {
public:
    static constexpr qsizetype kMarkChars = qsizetype(1) << 17;

    RichLayout(const RichText& text, RichMeasurer& measurer);

    // Width in 1/64 pixel. A change starts a rebuild.
    void SetWidth(int64_t width);
    int64_t Width() const { return m_width; }
    // The advances changed (a format of the text changed its font): start a rebuild.
    void Invalidate();
    // The text was cleared.
    void Reset();
    // The text grew at its end. With inBackground, more than a little new text is left to a
    // rebuild, so that the append itself costs next to nothing.
    void Extend(bool inBackground = false);

    bool IsCurrent() const { return !m_building; }
    // Rebuilds over at most maxChars characters; returns true once the index is current.
    bool RebuildStep(qsizetype maxChars);
    // Position up to which the rebuild has gone; rows starting before it are exact.
    TextPos RebuildPosition() const { return m_building ? TextPos(m_new.state.pos) : m_text.End(); }
    // Rows found so far by the running rebuild (all rows when current).
    qsizetype PartialRowCount() const { return (m_building ? m_new : m_index).rows + 1; }

    // Valid while current.
    qsizetype RowCount() const { return m_index.rows + 1; }
    TextPos RowStart(RowNumber row) const { return TextPos(StartOfRow(m_index, row.value())); }
    TextPos RowEnd(RowNumber row) const {
        return row.value() + 1 < RowCount() ? RowStart(row + 1) : m_text.End();
    }
    RowNumber RowOf(TextPos pos) const { return RowNumber(RowHolding(m_index, pos.value())); }
    // Row of pos in the partial index of a running rebuild; row -1 when it has not got there yet.
    RowNumber PartialRowOf(TextPos pos) const;
    TextPos PartialRowStart(RowNumber row) const {
        return TextPos(StartOfRow(m_building ? m_new : m_index, row.value()));
    }

    // Lays out rows from pos as if a row started there: returns the starts of at most count rows
    // (the first is pos) followed by the end of the last one.
    std::vector<TextPos> RowsFrom(TextPos pos, int count) const;
    // Starts of the rows from a row start before pos up to pos: uses the index where it is
    // current, else the start of pos's line when it is near, else a blank near
    // pos - backChars. The last element is the start of the row that holds pos.
    std::vector<TextPos> RowsBefore(TextPos pos, qsizetype backChars) const;

    // Advance of the character at pos at row offset x, with the rules of the index.
    int32_t CharAdvance(TextPos pos, int format, int64_t x) const;
    // Bytes the index holds.
    size_t IndexBytes() const {
        return (m_index.marks.capacity() + m_new.marks.capacity()) * sizeof(Mark);
    }

private:
    struct State {
        qsizetype rowStart = 0;
        qsizetype pos = 0;
        int64_t x = 0;
        qsizetype lastBreak = -1; // position after the last blank of the row
    };
    struct Mark {
        State state;
        qsizetype rows = 0; // row starts before state.rowStart's row: that row's index
    };
    struct Index {
        std::vector<Mark> marks{Mark{}};
        State state; // where the scan stands
        qsizetype rows = 0;
        // Starts of the rows from the mark before the last one on: the rows a view following
        // the end asks for, without a scan.
        std::vector<qsizetype> recent{0};
        qsizetype recentFirst = 0; // row of recent[0]
    };
    // Scans from state.pos to end; calls onRow(start) for each new row; stops early when it
    // returns false.
    template <class OnRow> void Scan(State& state, qsizetype end, OnRow&& onRow) const;
    // Scans the index on to end, leaving a mark every kMarkChars characters.
    void Grow(Index& index, qsizetype end) const;
    const Mark& MarkBefore(const Index& index, qsizetype pos) const;
    qsizetype StartOfRow(const Index& index, qsizetype row) const;
    qsizetype RowHolding(const Index& index, qsizetype pos) const;
    int32_t TabAdvance(int64_t x) const;
    static int32_t TabAdvance(int64_t x, int32_t stop);
    // The scan's advances of the Basic Multilingual Plane in a format, made on first use: negative
    // where a unit takes the full rules (line feed, tab, surrogates, advances the measurer has
    // not given yet); LearnPage takes in those of c's page once it has them. LearnPair takes in
    // the one advance of a high surrogate's pairs, and 0 at the low surrogates: those hold only
    // for a surrogate beside its other half, which the readers check.
    int32_t* Plane(int format) const;
    void LearnPage(int format, char16_t c) const;
    void LearnPair(int format, char16_t high, int32_t advance) const;
    // The plane's Latin-1 advances in sixteen bits, for steps of many units at once; null where
    // the processor has no such steps or an advance does not fit.
    const int16_t* Latin16(int format) const;
    // The measurer's PairAdvance by high surrogate (from 0xD800), asked once the scan has met
    // the high surrogate's pairs a few times.
    int32_t* Pairs(int format) const;
    // A surrogate's advance by the rules: a high one's before a low one, the pair's; a low one's
    // after a high one, 0; either alone, U+FFFD's. other: the unit after a high surrogate, or
    // before a low one (0 where there is none).
    int32_t SurrogateAdvance(int format, const RichFormat& f, char16_t u, char16_t other) const;

    const RichText& m_text;
    RichMeasurer& m_measurer;
    int64_t m_width = 64 * 100;
    Index m_index;
    bool m_building = false;
    Index m_new;
    mutable std::vector<std::unique_ptr<int32_t[]>> m_plane; // per format
    mutable std::vector<std::unique_ptr<int32_t[]>> m_pairs; // per format
    struct Latin16Table {
        bool made = false;
        bool usable = false;
        std::array<int16_t, 256> advances{};
    };
    mutable std::vector<Latin16Table> m_latin16; // per format
};
