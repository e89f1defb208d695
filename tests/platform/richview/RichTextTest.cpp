// The text store of the receive view: source forms and their counts, chunks, formats,
// backgrounds, the bytes the hex form stands for.
#include "platform/richview/RichText.h"

#include "tests/platform/richview/ReferenceDecode.h"
#include "tests/support/StampedBytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The counts of the form with returns that the text form's appends tell the source index: the
// whole source shown again with returns, after appends of the text form in ticks of several
// sizes, is the plain decoding of its bytes, returns inside sequences and at the ends of
// appends and blocks among them.
TEST(RichTextSource, TheTextFormTellsTheCountsOfTheFormWithReturns) {
    testsupport::StampedBytes source;
    uint32_t x = 77;
    const size_t block = RichText::kPieceBytes;
    while (source.bytes.size() < 5 * block) {
        x = x * 1103515245u + 12345u;
        const unsigned r = (x >> 16) & 0xFF;
        if (r < 4) {
            source.bytes += "\xE4\r\xB8\xAD\xF0\x9F\r\x98\x80\r\xC3\r"; // returns inside sequences
        } else if (r < 48) {
            source.bytes += "line\r\n";
        } else {
            source.bytes += char(r);
        }
    }
    // Returns in sequences open at the ends of two blocks.
    source.bytes.replace(block - 2, 4, "\xE4\r\xB8\xAD");
    source.bytes.replace(3 * block - 2, 4, "\xF0\r\r\x9F");
    for (const size_t tick : {block, size_t(1000), size_t(65535), size_t(3 * block + 5)}) {
        RichText text;
        for (size_t at = 0; at < source.bytes.size(); at += tick) {
            text.AppendSource(source, LogOffset(at), std::min(tick, source.bytes.size() - at),
                              RichForm::Text);
        }
        ASSERT_EQ(text.Text(TextPos(0), text.End()),
                  QString::fromStdU16String(ReferenceDecode(source.bytes, false)));
        while (!text.IndexSourceStep(block)) {
        }
        text.Clear();
        text.AppendSource(source, LogOffset(0), source.bytes.size(), RichForm::TextWithReturns);
        EXPECT_EQ(text.Text(TextPos(0), text.End()),
                  QString::fromStdU16String(ReferenceDecode(source.bytes, true)))
            << "tick " << tick;
    }
}

TEST(RichTextStore, WidensAChunkAndReadsAcrossChunks) {
    RichText text;
    const std::string a(RichText::kChunkSize + 10, 'a');
    text.AppendUtf8(a.data(), qsizetype(a.size()));
    EXPECT_FALSE(text.ChunkIsWide(1));
    text.AppendText(u"\u4E2Dz");
    EXPECT_TRUE(text.ChunkIsWide(1));
    EXPECT_FALSE(text.ChunkIsWide(0));
    ASSERT_EQ(text.Length(), RichText::kChunkSize + 12);
    const QString tail = text.Text(TextPos(RichText::kChunkSize - 2), text.End());
    EXPECT_EQ(tail, QString(12, QChar('a')) + QString::fromStdU16String(u"\u4E2Dz"));
    EXPECT_EQ(text.At(TextPos(RichText::kChunkSize + 10)), u'\u4E2D');
    text.Clear();
    EXPECT_EQ(text.Length(), 0);
    EXPECT_EQ(text.Text(TextPos(0), TextPos(5)), QString());
}

TEST(RichTextFormats, AppendsKeepTheirFormatsUntilAppliedToAll) {
    RichText text;
    RichFormat red;
    red.color = QColor(255, 0, 0);
    RichFormat bold;
    bold.bold = true;
    text.SetInsertionFormat(red);
    text.AppendText(u"red ");
    text.SetInsertionFormat(bold);
    text.AppendText(u"bold");
    text.SetInsertionFormat(red);
    text.AppendText(u"");
    text.AppendText(u" red");
    EXPECT_EQ(text.Format(text.FormatAt(TextPos(0))), red);
    EXPECT_EQ(text.Format(text.FormatAt(TextPos(3))), red);
    EXPECT_EQ(text.Format(text.FormatAt(TextPos(4))), bold);
    EXPECT_EQ(text.Format(text.FormatAt(TextPos(7))), bold);
    EXPECT_EQ(text.Format(text.FormatAt(TextPos(8))), red);
    EXPECT_EQ(text.Runs().size(), 3u);

    RichFormat green;
    green.color = QColor(0, 128, 0);
    EXPECT_TRUE(text.ApplyFormatToAll(green)); // bold text changes its advances
    EXPECT_EQ(text.Runs().size(), 1u);
    EXPECT_EQ(text.Format(text.FormatAt(TextPos(5))), green);
    EXPECT_EQ(text.Format(text.InsertionFormat()), green);
    RichFormat blue;
    blue.color = QColor(0, 0, 255);
    EXPECT_FALSE(text.ApplyFormatToAll(blue)); // only the colour changes
}

TEST(RichTextBackgrounds, RangesSplitMergeAndFollowTheInsertionPoint) {
    RichText text;
    text.AppendText(u"0123456789");
    text.SetBackground(TextPos(2), TextPos(8), 0xff0000ffu);
    text.SetBackground(TextPos(4), TextPos(6), 0xff00ff00u);
    EXPECT_EQ(text.BackgroundAt(TextPos(1)), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(TextPos(3)), 0xff0000ffu);
    EXPECT_EQ(text.BackgroundAt(TextPos(5)), 0xff00ff00u);
    EXPECT_EQ(text.BackgroundAt(TextPos(7)), 0xff0000ffu);
    EXPECT_EQ(text.BackgroundAt(TextPos(8)), std::nullopt);
    EXPECT_EQ(text.BackgroundRangeCount(), 3u);
    text.SetBackground(TextPos(4), TextPos(6),
                       0xff0000ffu); // same colour as both neighbours: one range again
    EXPECT_EQ(text.BackgroundRangeCount(), 1u);
    text.SetBackground(TextPos(0), TextPos(3), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(TextPos(2)), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(TextPos(3)), 0xff0000ffu);

    text.SetInsertionBackground(0xffffffffu);
    text.AppendText(u"ab");
    text.AppendText(u"cd");
    EXPECT_EQ(text.BackgroundAt(TextPos(9)), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(TextPos(10)), 0xffffffffu);
    EXPECT_EQ(text.BackgroundAt(TextPos(13)), 0xffffffffu);
    const auto spans = text.Backgrounds(TextPos(5), TextPos(14));
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, TextPos(3));
    EXPECT_EQ(spans[0].end, TextPos(8));
    EXPECT_EQ(spans[1].start, TextPos(10));
    EXPECT_EQ(spans[1].end, TextPos(14)); // the two appends make one range
}

TEST(RichTextBackgrounds, AgreeWithAColourPerPositionUnderRandomEdits) {
    RichText text;
    std::u16string content;
    for (int i = 0; i < 100; ++i) {
        content += i % 7 == 0 ? u"aB " : u"xab";
    }
    text.AppendText(content);
    const qsizetype n = text.Length();
    std::vector<std::optional<QRgb>> model(static_cast<size_t>(n));
    const QRgb colors[] = {0xff111111u, 0xff222222u, 0xff333333u};
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    for (int op = 0; op < 600; ++op) {
        if (op % 50 == 49) {
            const QRgb c = colors[next(3)];
            const std::u16string needle = next(2) ? u"ab" : u"b x";
            int expected = 0;
            for (qsizetype p = 0; p + qsizetype(needle.size()) <= n;) {
                bool match = true;
                for (size_t k = 0; k < needle.size(); ++k) {
                    match = match && QChar::toCaseFolded(content[size_t(p) + k]) == needle[k];
                }
                if (match) {
                    std::fill_n(model.begin() + p, needle.size(), c);
                    ++expected;
                    p += qsizetype(needle.size());
                } else {
                    ++p;
                }
            }
            EXPECT_EQ(text.HighlightAll(needle, c), expected);
        } else {
            const qsizetype s = next(uint32_t(n));
            const qsizetype e = std::min(n, s + qsizetype(next(40)));
            const uint32_t pick = next(4);
            const std::optional<QRgb> c =
                pick == 3 ? std::nullopt : std::optional<QRgb>(colors[pick]);
            text.SetBackground(TextPos(s), TextPos(e), c);
            std::fill(model.begin() + s, model.begin() + e, c);
        }
        for (qsizetype p = 0; p < n; ++p) {
            ASSERT_EQ(text.BackgroundAt(TextPos(p)), model[size_t(p)])
                << "op " << op << " pos " << p;
        }
        const auto spans = text.Backgrounds(TextPos(0), TextPos(n));
        for (size_t k = 1; k < spans.size(); ++k) {
            ASSERT_TRUE(spans[k - 1].end < spans[k].start || (spans[k - 1].end == spans[k].start &&
                                                              spans[k - 1].color != spans[k].color))
                << "op " << op; // ordered, apart, merged
        }
    }
}

// A source emptied under the text (a clear racing the background indexing) gives back less
// than was appended: the indexing step ends instead of asking again without end.
TEST(RichTextSource, IndexingStopsWhereTheSourceHasNoMoreBytes) {
    class Shrinking : public RichSource {
    public:
        size_t Read(uint64_t position, void* destination, size_t n) override {
            if (position >= bytes.size()) {
                return 0;
            }
            n = std::min<size_t>(n, bytes.size() - size_t(position));
            std::memcpy(destination, bytes.data() + position, n);
            return n;
        }
        uint64_t Generation() const override { return 0; }
        std::string bytes = "hello world";
    } source;
    RichText text;
    text.AppendSource(source, LogOffset(0), source.bytes.size(), RichForm::Hex);
    ASSERT_GT(text.SourceIndexLag(), 0u);
    source.bytes.resize(5);
    EXPECT_TRUE(text.IndexSourceStep(RichText::kPieceBytes));
    EXPECT_EQ(text.SourceIndexLag(), 0u);
    source.bytes.clear();
    text.AppendSource(source, LogOffset(11), 4, RichForm::Hex);
    EXPECT_TRUE(text.IndexSourceStep(RichText::kPieceBytes));
}

// A stretch of the hex form stands for the received bytes whose two digits it holds, read from
// the source: a time stamp's digits, whole or cut, and text of the program's own stand for none,
// wherever the stretch begins or ends.
TEST(RichTextHex, OnlyTheDigitsOfReceivedBytesStandForBytes) {
    testsupport::StampedBytes source;
    // Bytes that read like stamp digits: 34 45 12, then after a silence 44 45, whose stamp ends
    // in ".345] ".
    source.bytes = "\x34\x45\x12\x44\x45";
    const int64_t second = 1'765'000'000'000; // a whole second, in ms since the epoch
    source.arrivals = {{0, second + 12, true}, {3, second + 2345, true}};
    RichText text;
    text.AppendSource(source, LogOffset(0), 3, RichForm::Hex, true);
    text.AppendSource(source, LogOffset(3), 2, RichForm::Hex, true);
    const qsizetype stamp2 = text.Text(TextPos(0), text.End()).lastIndexOf('[');
    const qsizetype hexEnd = text.Length();
    ASSERT_EQ(stamp2, 25);
    ASSERT_EQ(text.Text(TextPos(9), TextPos(23)), ".012] 34 45 12");
    ASSERT_EQ(text.Text(TextPos(stamp2 + 9), TextPos(hexEnd)), ".345] 44 45 ");
    text.AppendText(u"zz 41 42 \n"); // as the help or a note of the program
    text.AppendSource(source, LogOffset(0), 2, RichForm::Text); // "4E"

    const QByteArray all("\x34\x45\x12\x44\x45", 5);
    const QByteArray first = all.left(3);
    const QByteArray last = all.right(2);
    struct Case {
        const char* name;
        qsizetype start, end;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"everything", 0, text.Length(), all},
        {"\"345] 44 45\"", stamp2 + 10, hexEnd, last},
        {"\"5] 44 45\"", stamp2 + 12, hexEnd, last},
        {"\"] 44 45\"", stamp2 + 13, hexEnd, last},
        {"\"012] 34\"", 10, 17, all.left(1)},
        {"\"2.012] 34 45\"", 8, 20, all.left(2)},
        {"from a byte's second digit", 16, hexEnd, all.mid(1)},
        {"up to a byte's first digit", 15, 19, all.left(1)},
        {"\"12 \\n[1\": up into a stamp's hours", 21, stamp2 + 2, all.mid(2, 1)},
        {"up into a stamp's milliseconds", 0, stamp2 + 12, first},
        {"a stamp alone", stamp2 - 1, stamp2 + RichText::kStampUnits, {}},
        {"the program's own text", hexEnd, hexEnd + 10, {}},
        {"the text form", hexEnd + 10, text.Length(), {}},
        {"nothing", 17, 17, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text.HexBytes(TextPos(c.start), TextPos(c.end)), c.bytes) << c.name;
    }
    // Every place inside a stamp (and its line break) as the start or the end.
    for (qsizetype k = 0; k <= RichText::kStampUnits; ++k) {
        EXPECT_EQ(text.HexBytes(TextPos(k), TextPos(hexEnd)), all) << k;
        EXPECT_EQ(text.HexBytes(TextPos(stamp2 - 1 + k), text.End()), last) << k;
        EXPECT_EQ(text.HexBytes(TextPos(0), TextPos(stamp2 - 1 + k)), first) << k;
    }
}

TEST(RichColors, ConvertsWindowsColorRefs) {
    EXPECT_EQ(ColorFromRef(0x408000), QColor(0, 128, 64)); // the help text's green
    EXPECT_EQ(ColorFromRef(0xFFFFFF), QColor(255, 255, 255));
    EXPECT_EQ(RefFromColor(QColor(181, 181, 255)), 0xFFB5B5u);
    EXPECT_EQ(RefFromColor(QColor(255, 0, 0)), 0x0000FFu);
}
