// The row index of the receive view, measured with fixed and varying advances.
#include "platform/richview/RichLayout.h"

#include <QString>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Every character 10 pixels wide, bold ones 15; tab stops every 40 pixels.
class FixedMeasurer : public RichMeasurer {
public:
    const int32_t* Latin1Advances(int, const RichFormat& format) override {
        for (int i = 0; i < 256; ++i) {
            m_table[i] = (format.bold ? 15 : 10) * 64;
        }
        return m_table;
    }
    int32_t Advance(int, const RichFormat& format, char32_t) override {
        return (format.bold ? 15 : 10) * 64;
    }
    int32_t TabStop() override { return 40 * 64; }

private:
    int32_t m_table[256];
};

std::vector<qsizetype> Rows(const RichLayout& layout) {
    std::vector<qsizetype> rows;
    for (qsizetype r = 0; r < layout.RowCount(); ++r) {
        rows.push_back(layout.RowStart(RowNumber(r)).value());
    }
    return rows;
}

std::vector<TextPos> TextPositions(const std::vector<qsizetype>& positions) {
    std::vector<TextPos> out;
    for (const qsizetype p : positions) {
        out.push_back(TextPos(p));
    }
    return out;
}

struct LayoutFixture : ::testing::Test {
    RichText text;
    FixedMeasurer measurer;
    RichLayout layout{text, measurer};

    void SetUp() override { SetWidthPx(100); }
    void SetWidthPx(int px) {
        layout.SetWidth(int64_t(px) * 64);
        layout.RebuildStep(RichText::kMaxLength);
    }
    void Append(const std::string& utf8) {
        text.AppendUtf8(utf8.data(), qsizetype(utf8.size()));
        layout.Extend();
    }
};

} // namespace

TEST_F(LayoutFixture, WrapsAtBlanksElseAnywhereAndBreaksAtLineFeeds) {
    struct Case {
        std::string content;
        std::vector<qsizetype> rows;
    };
    const std::vector<Case> cases = {
        {"aaaa bbbb cccc", {0, 10}},                // wraps after the blank that fits
        {"aaaa bbbbbbb", {0, 5}},                   // the word moves down whole
        {"xxxxxxxxxxxxxxxxxxxxxxxxx", {0, 10, 20}}, // no blank: anywhere
        {"ab\ncd\n", {0, 3, 6}},                    // an empty last row after the final LF
        {"abcdefghij     k", {0, 15}},              // blanks hang past the edge
        {"41 42 43 44 45 46", {0, 9}},              // hex text wraps between bytes
        {"a\tb\tc\td", {0, 6}},                     // tabs go to stops at 40 pixels
        {"ab\r\ncd", {0, 4}},                       // CR takes no room
    };
    for (const Case& c : cases) {
        text.Clear();
        layout.Reset();
        Append(c.content);
        EXPECT_EQ(Rows(layout), c.rows) << c.content;
    }
}

// Rows of text whose printable ASCII all takes one advance (as in a fixed-pitch face) are found
// many characters at a time; they are the rows of the rules applied one character at a time:
// words and runs of hex bytes, blanks, tabs, line feeds, returns and controls (no room), Latin-1
// letters, appended in parts, at several widths.
TEST_F(LayoutFixture, RowsOfOneAdvanceTextAreTheRowsOfTheRulesCharacterByCharacter) {
    const auto reference = [](const std::u16string& t, int64_t width) {
        std::vector<qsizetype> rows{0};
        int64_t x = 0;
        qsizetype rowStart = 0;
        qsizetype lastBreak = -1;
        for (qsizetype pos = 0; pos < qsizetype(t.size()); ++pos) {
            const char16_t c = t[size_t(pos)];
            if (c == '\n') {
                rows.push_back(pos + 1);
                rowStart = pos + 1;
                x = 0;
                lastBreak = -1;
                continue;
            }
            const int64_t a = c == '\t' ? 40 * 64 - x % (40 * 64) : c < 0x20 ? 0 : 10 * 64;
            if (c == ' ' || c == '\t') {
                x += a;
                lastBreak = pos + 1;
                continue;
            }
            if (x + a > width && pos > rowStart && a > 0) {
                rowStart = lastBreak > rowStart ? lastBreak : pos;
                rows.push_back(rowStart);
                x = 0;
                lastBreak = -1;
                pos = rowStart - 1; // measured again from the row's start
                continue;
            }
            x += a;
        }
        return rows;
    };
    static const char* const pieces[] = {"sensor",
                                         "=",
                                         "21.5",
                                         " ",
                                         " ",
                                         "\t",
                                         "\n",
                                         "\r\n",
                                         "4F 4B 0D 0A ",
                                         "\x01",
                                         "caf\xC3\xA9",
                                         "\xC3\xBF",
                                         "abcdefghijklmnopqrstuvwxyz0123456789"};
    std::string bytes;
    uint32_t r = 99;
    while (bytes.size() < 60000) {
        r = r * 1103515245u + 12345u;
        bytes += pieces[(r >> 16) % std::size(pieces)];
    }
    const std::u16string units =
        QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toStdU16String();
    for (const int px : {7, 100, 333, 1000}) {
        SCOPED_TRACE(px);
        text.Clear();
        layout.Reset();
        SetWidthPx(px);
        for (size_t at = 0; at < bytes.size(); at += 4099) {
            Append(bytes.substr(at, 4099));
        }
        ASSERT_EQ(text.Length(), qsizetype(units.size()));
        EXPECT_EQ(Rows(layout), reference(units, int64_t(px) * 64));
        layout.Invalidate();
        layout.RebuildStep(RichText::kMaxLength);
        EXPECT_EQ(Rows(layout), reference(units, int64_t(px) * 64));
    }
}

// Advances that differ from character to character, bold ones wider; with a table of the plane
// (parts of it not known until asked, as a font's pages are) or without, through Advance only.
// Beyond the plane, below plane 15, the characters of one high surrogate share an advance, which
// the measurer with a table tells.
class VaryingMeasurer : public RichMeasurer {
public:
    explicit VaryingMeasurer(bool table) : m_table(table) {
        for (int b = 0; b < 2; ++b) {
            for (int c = 0; c < 256; ++c) {
                m_latin1[b][c] = Of(char32_t(c), b);
            }
            std::fill(m_plane[b].begin(), m_plane[b].end(), -1);
        }
    }
    static int32_t Of(char32_t c, bool bold) {
        const char32_t k = c >= 0x10000 && c < 0xF0000 ? 0x10000 + (c >> 10) : c;
        return int32_t((k * 7 % 13) + (c > 0xFF ? 9 : 4) + (bold ? 2 : 0)) * 64;
    }
    int32_t PairAdvance(int, const RichFormat& f, char16_t high) override {
        const char32_t first = QChar::surrogateToUcs4(high, 0xDC00);
        return m_table && first < 0xF0000 ? Of(first, f.bold) : -1;
    }
    const int32_t* Latin1Advances(int, const RichFormat& f) override { return m_latin1[f.bold]; }
    int32_t Advance(int, const RichFormat& f, char32_t c) override {
        if (c < 0x10000) {
            // The whole page becomes known, as a font's do.
            for (char32_t u = c & 0xFF00; u < (c & 0xFF00) + 0x100; ++u) {
                m_plane[f.bold][u] = Of(u, f.bold);
            }
        }
        return Of(c, f.bold);
    }
    const int32_t* BmpAdvances(int, const RichFormat& f) override {
        return m_table ? m_plane[f.bold].data() : nullptr;
    }
    int32_t TabStop() override { return 40 * 64; }

private:
    bool m_table;
    int32_t m_latin1[2][256];
    std::vector<int32_t> m_plane[2] = {std::vector<int32_t>(0x10000),
                                       std::vector<int32_t>(0x10000)};
};

// Binary bytes much like the device simulator's (i % 251): long runs of ASCII, controls and
// replacement characters, with Latin-1 letters above 7F among them.
std::string BinaryBytes(int n) {
    std::string bytes(100, '\n'); // more line feeds in a row than a step tells at once
    for (int i = 0; i < n; ++i) {
        bytes +=
            i % 7 == 0 ? std::string("\xC3") + char(0x80 + i % 64) : std::string(1, char(i % 251));
    }
    return bytes;
}

// The scan of wide units by table breaks rows exactly where the full rules do: random bytes
// decoded (replacement characters, characters of every page, surrogate pairs, controls, blanks,
// tabs and line feeds) in runs of two formats, at several widths, rebuilt and extended by
// appends.
TEST(RichLayoutWide, RowsByTableAreTheRowsOfTheFullRules) {
    std::string bytes;
    uint32_t x = 7;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        const unsigned r = (x >> 16) & 0xFF;
        bytes += r % 29 == 0 ? ' ' : r % 97 == 0 ? '\t' : r % 61 == 0 ? '\n' : char(r);
        if (r % 43 == 0) {
            bytes += "\xF0\x9F\x98\x80\xE4\xB8\xAD"; // a pair and a character of the plane
        }
    }
    bytes += BinaryBytes(60000);
    RichText text;
    VaryingMeasurer byTable(true);
    VaryingMeasurer byRules(false);
    RichLayout fast(text, byTable);
    RichLayout full(text, byRules);
    // Rows compared at a sample of rows (each a scan from a mark) and all of them in one scan.
    const auto sample = [](const RichLayout& layout) {
        std::vector<qsizetype> rows{layout.RowCount()};
        for (qsizetype r = 0; r < layout.RowCount(); r += 997) {
            rows.push_back(layout.RowStart(RowNumber(r)).value());
        }
        return rows;
    };
    // Widths a 64th of a pixel either side of whole pixels too: a row that would end exactly
    // at the edge of the next or previous width must wrap by one unit the other way.
    for (const int64_t width : {30 * 64, 333 * 64 - 1, 1000 * 64 + 1}) {
        SCOPED_TRACE(width);
        text.Clear();
        fast.Reset();
        full.Reset();
        fast.SetWidth(width);
        full.SetWidth(width);
        // Bold and plain in runs of 1 to 40 bytes: the scan meets the end of a run
        // at every offset.
        RichFormat format;
        uint32_t r = 3;
        for (size_t at = 0; at < bytes.size();) {
            const size_t partEnd = std::min(bytes.size(), at + 70001);
            for (; at < partEnd; format.bold = !format.bold) {
                r = r * 1103515245u + 12345u;
                const size_t n = std::min(partEnd - at, size_t(1 + (r >> 16) % 40));
                text.SetInsertionFormat(format);
                text.AppendUtf8(bytes.data() + at, qsizetype(n));
                at += n;
            }
            fast.Extend();
            full.Extend();
        }
        fast.RebuildStep(RichText::kMaxLength);
        full.RebuildStep(RichText::kMaxLength);
        ASSERT_GT(full.RowCount(), 100);
        EXPECT_EQ(sample(fast), sample(full));
        fast.Invalidate();
        fast.RebuildStep(RichText::kMaxLength);
        EXPECT_EQ(sample(fast), sample(full));
        const int all = int(full.RowCount());
        EXPECT_EQ(fast.RowsFrom(TextPos(0), all), full.RowsFrom(TextPos(0), all));
    }
}

// The rows of the text by table and by the full rules alike at widths from first to last, all of
// them and those of scans told to stop after 1 to stops - 1 rows (wherever a step ends them).
void ExpectRowsOfTheRules(const RichText& text, int64_t first, int64_t last, int64_t step,
                          int stops = 0) {
    VaryingMeasurer byTable(true);
    VaryingMeasurer byRules(false);
    RichLayout fast(text, byTable);
    RichLayout full(text, byRules);
    for (int64_t width = first; width < last; width += step) {
        SCOPED_TRACE(width);
        fast.SetWidth(width);
        full.SetWidth(width);
        fast.RebuildStep(RichText::kMaxLength);
        full.RebuildStep(RichText::kMaxLength);
        const int all = int(full.RowCount());
        ASSERT_EQ(fast.RowsFrom(TextPos(0), all), full.RowsFrom(TextPos(0), all));
        for (int count = 1; count < stops; ++count) {
            ASSERT_EQ(fast.RowsFrom(TextPos(0), count), full.RowsFrom(TextPos(0), count));
        }
    }
}

// Surrogate pairs in runs, cut by the steps at every place, and halves of pairs alone (which take
// the advance of U+FFFD): rows end where the full rules end them, in short lines and in rows of
// many steps.
TEST(RichLayoutWide, SurrogatePairsAndLoneHalvesWrapByTheRules) {
    for (const bool longLines : {false, true}) {
        SCOPED_TRACE(longLines);
        std::u16string units;
        uint32_t r = 11;
        for (int i = 0; i < 3000; ++i) {
            r = r * 1103515245u + 12345u;
            switch ((r >> 16) % 9) {
            case 0:
                units += u"\U0001F600\U0001F525"; // one high surrogate's, then another's
                break;
            case 1:
                units += u"\U000F0041"; // plane 15: advances that differ within a high surrogate
                break;
            case 2:
                units += char16_t(0xD83D); // a high surrogate alone
                units += u'a';
                break;
            case 3:
                units += u'b';
                units += char16_t(0xDE00); // a low one alone
                break;
            case 4:
                // Now and then more line feeds in a row than a step tells at once.
                if (!longLines || (r >> 20) % 16 == 0) {
                    units += std::u16string((r >> 20) % 8 == 0 ? 100 : 1, u'\n');
                }
                break;
            default:
                units += std::u16string(size_t(1 + (r >> 20) % 9), char16_t(0x4E00 + (r >> 24)));
                units += u' ';
            }
        }
        RichText text;
        text.AppendText(QStringView(units.data(), qsizetype(units.size())));
        ExpectRowsOfTheRules(text, (longLines ? 600 : 150) * 64, (longLines ? 640 : 190) * 64,
                             64 + 5);
    }
}

// Binary bytes in one format, where the scan takes many units a step: rows end where the full
// rules end them at widths a pixel apart, so that a step meets the edge of a row at every place.
TEST(RichLayoutWide, BinaryBytesInOneFormatWrapByTheRules) {
    const std::string bytes = BinaryBytes(20000);
    RichText text;
    text.AppendUtf8(bytes.data(), qsizetype(bytes.size()));
    ExpectRowsOfTheRules(text, 300 * 64, 340 * 64, 64 + 7, 60);
}

TEST_F(LayoutFixture, AppendsExtendTheIndexAsARebuildWouldBuildIt) {
    RichFormat bold;
    bold.bold = true;
    const std::vector<std::string> pieces = {"41 42 0D 0A ",
                                             "hello world, this is",
                                             " a long line without end",
                                             "\n",
                                             "short\n",
                                             "\xE4\xB8",
                                             "\xAD\xE6\x96\x87 mixed \xF0\x9F\x98\x80 emoji ",
                                             "verylongwordthatneverendsandwrapsanywhere",
                                             " tail\t\ttabs "};
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i % 3 == 1) {
                text.SetInsertionFormat(bold);
            } else {
                text.SetInsertionFormat(RichFormat{});
            }
            Append(pieces[i]);
        }
    }
    const auto incremental = Rows(layout);
    EXPECT_GT(incremental.size(), 20u);
    layout.Invalidate();
    EXPECT_FALSE(layout.IsCurrent());
    int steps = 0;
    while (!layout.RebuildStep(7)) {
        ++steps;
    }
    EXPECT_GT(steps, 10);
    EXPECT_EQ(Rows(layout), incremental);
    // Laying out from any row start gives the same rows.
    const auto from = layout.RowsFrom(TextPos(incremental[5]), 4);
    EXPECT_EQ(from, TextPositions(
                        std::vector<qsizetype>(incremental.begin() + 5, incremental.begin() + 10)));
}

TEST_F(LayoutFixture, RebuildAtANewWidthCatchesUpWithAppends) {
    std::string hex;
    for (int i = 0; i < 2000; ++i) {
        hex += "A5 ";
    }
    Append(hex);
    EXPECT_EQ(layout.RowCount(), 667); // three bytes a row: a fourth would not fit
    layout.SetWidth(int64_t(200) * 64);
    layout.RebuildStep(1000);
    EXPECT_FALSE(layout.IsCurrent());
    EXPECT_EQ(layout.PartialRowOf(TextPos(5000)), RowNumber(-1));
    EXPECT_EQ(layout.PartialRowOf(TextPos(150)), RowNumber(7));
    Append(hex); // while rebuilding
    while (!layout.RebuildStep(1000)) {
    }
    EXPECT_EQ(layout.RowCount(), 572); // 4000 bytes, 7 a row
    EXPECT_EQ(layout.RowStart(RowNumber(1)), TextPos(21));
    EXPECT_EQ(layout.RowOf(TextPos(50)), RowNumber(2));
    // While not indexed, rows before a position start at its line's start when that is near...
    layout.SetWidth(int64_t(100) * 64);
    auto before = layout.RowsBefore(TextPos(9000), 40);
    EXPECT_EQ(before.front(), TextPos(0));
    EXPECT_EQ(before.back(), TextPos(9000));
    EXPECT_EQ(before.size(), 1001u);
    // ... else at a blank near the given distance before it.
    for (int i = 0; i < 10; ++i) {
        Append(hex);
    }
    before = layout.RowsBefore(TextPos(71000), 40);
    EXPECT_EQ(before.front(), TextPos(70959));
    EXPECT_EQ(before.back(), TextPos(70995));
    // ... and over several lines up to the end of the text.
    Append("\naa\nbb\ncc\n");
    const qsizetype length = text.Length();
    EXPECT_EQ(layout.RowsBefore(TextPos(length), 4),
              TextPositions({length - 6, length - 3, length}));
}
