// Content model and row index of the receive view, measured with fixed advances.
#include "platform/richview/RichText.h"

#include "tests/support/StampedBytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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
        rows.push_back(layout.RowStart(r));
    }
    return rows;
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

TEST(Utf8Decoding, StreamsSplitAndInvalidSequences) {
    struct Case {
        std::vector<std::string> pieces;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {{"A\xC3\xA9"}, u"A\u00E9"},
        {{"\xE4\xB8", "\xAD"}, u"\u4E2D"},           // split between two appends
        {{"\xE4", "\xB8", "\xAD", "x"}, u"\u4E2Dx"}, // one byte per append
        {{"\xF0\x9F\x98", "\x80"}, u"\U0001F600"},   // two positions
        {{"\xFF"}, u"\uFFFD"},                       // invalid byte
        {{"\xE2\x82", "A"}, u"\uFFFDA"},             // truncated sequence, then ASCII
        {{"\xC0\x80"}, u"\uFFFD\uFFFD"},             // overlong: each byte invalid
        {{"\xED\xA0\x80"}, u"\uFFFD\uFFFD\uFFFD"},   // a surrogate encoded
        {{"a\x80"
          "b"},
         u"a\uFFFDb"}, // lone continuation byte
    };
    for (const Case& c : cases) {
        RichText text;
        for (const std::string& piece : c.pieces) {
            text.AppendUtf8(piece.data(), qsizetype(piece.size()));
        }
        EXPECT_EQ(text.Text(0, text.Length()), QString::fromStdU16String(c.expected))
            << c.pieces.front();
    }
}

TEST(Utf8Decoding, TextAppendInterruptsAnUnfinishedSequence) {
    RichText text;
    text.AppendUtf8("\xE4\xB8", 2);
    text.AppendText(u"ok");
    EXPECT_EQ(text.Text(0, text.Length()), QString::fromStdU16String(u"\uFFFDok"));
}

// Counting and decoding by table must give what feeding byte by byte gives, and leave the
// decoder in the same state, wherever the bytes are cut: every invalid form, zero bytes and
// carriage returns inside sequences, and random bytes.
TEST(Utf8Decoding, CountingAndDecodingByTableAgreeWithFeedingWhereverTheBytesAreCut) {
    const auto feed = [](Utf8Decoder& d, const std::string& bytes, bool keepReturns) {
        std::u16string units;
        for (const char ch : bytes) {
            const auto b = uint8_t(ch);
            if (b == 0 || (b == '\r' && !keepReturns)) {
                continue;
            }
            char32_t out[2];
            const int n = d.Feed(b, out);
            for (int i = 0; i < n; ++i) {
                if (out[i] >= 0x10000) {
                    units += QChar::highSurrogate(out[i]);
                    units += QChar::lowSurrogate(out[i]);
                } else {
                    units += char16_t(out[i]);
                }
            }
        }
        return units;
    };
    // Literals with zero bytes in them: their lengths from the arrays, not counted by hand.
    static constexpr char kPlain[] = "plain ASCII, long enough for the word loop\r\n\0and more\r";
    static constexpr char kBroken[] = "\xE4\0\xB8\r\xAD\xF0\r\x9F\0\x98\r\x80\xC3\r\xA9";
    std::vector<std::string> streams = {
        std::string(kPlain, sizeof kPlain - 1),
        "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", // valid: 1, 1 and 2 units
        "\xE0\x80\xE0\xA0\x80\xED\x9F\xBF\xED\xA0\x80\xF0\x8F\xF0\x90\x80\x80",
        "\xF4\x8F\xBF\xBF\xF4\x90\xF5\xFF\xC0\xC1\xC2\x80\x80\xBF",
        std::string(kBroken, sizeof kBroken - 1),
        "\xE4\xB8", // left pending
    };
    std::string random;
    uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        // Mostly high bytes, some ASCII, zero bytes and returns, runs of ASCII now and then.
        const unsigned r = (x >> 16) & 0xFF;
        if (r < 8) {
            random += char(r % 2 ? 0 : '\r');
        } else if (r < 16) {
            random += std::string(20, 'a');
        } else {
            random += char(r);
        }
    }
    streams.push_back(random);
    for (const bool keepReturns : {false, true}) {
        for (const std::string& stream : streams) {
            for (size_t cut :
                 {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(997)}) {
                Utf8Decoder fed;
                Utf8Decoder counted;
                Utf8Decoder decoded;
                std::u16string byFeed;
                size_t byCount = 0;
                std::u16string byTable;
                for (size_t at = 0; at < stream.size(); at += cut) {
                    const std::string part = stream.substr(at, cut);
                    const auto* bytes = reinterpret_cast<const uint8_t*>(part.data());
                    const std::u16string fedPart = feed(fed, part, keepReturns);
                    byFeed += fedPart;
                    byCount += counted.CountUnits(bytes, part.size(), keepReturns);
                    std::u16string out(part.size() + 2, u'\0');
                    char16_t above = 0;
                    out.resize(
                        decoded.DecodeUnits(bytes, part.size(), keepReturns, out.data(), above));
                    byTable += out;
                    ASSERT_EQ(byCount, byFeed.size()) << "cut " << cut << " at " << at;
                    ASSERT_TRUE(counted == fed) << "cut " << cut << " at " << at;
                    ASSERT_TRUE(decoded == fed) << "cut " << cut << " at " << at;
                    ASSERT_EQ(above > 0xFF, std::any_of(fedPart.begin(), fedPart.end(),
                                                        [](char16_t u) { return u > 0xFF; }));
                }
                EXPECT_EQ(byTable, byFeed) << "cut " << cut;
            }
        }
    }
}

namespace {

// UTF-8 decoded the plain way, by the table of well-formed sequences, over the whole stream at
// once: each maximal subpart of an ill-formed sequence is one U+FFFD; zero bytes (and carriage
// returns unless kept) are dropped first; a sequence still open at the end gives nothing yet.
std::u16string ReferenceDecode(const std::string& stream, bool keepReturns) {
    std::vector<uint8_t> b;
    for (const char ch : stream) {
        if (ch != 0 && (ch != '\r' || keepReturns)) {
            b.push_back(uint8_t(ch));
        }
    }
    std::u16string out;
    size_t i = 0;
    while (i < b.size()) {
        const unsigned lead = b[i];
        if (lead < 0x80) {
            out += char16_t(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned lower = 0x80;
        unsigned upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            lower = lead == 0xE0 ? 0xA0 : 0x80; // no overlongs
            upper = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            lower = lead == 0xF0 ? 0x90 : 0x80; // no overlongs
            upper = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        char32_t code = lead & (0xFF >> (length + 1));
        size_t k = 1;
        while (k < length && i + k < b.size()) {
            const unsigned next = b[i + k];
            if (next < (k == 1 ? lower : 0x80u) || next > (k == 1 ? upper : 0xBFu)) {
                break;
            }
            code = (code << 6) | (next & 0x3F);
            ++k;
        }
        if (k == length) {
            if (code >= 0x10000) {
                out += char16_t(0xD800 + ((code - 0x10000) >> 10));
                out += char16_t(0xDC00 + (code & 0x3FF));
            } else {
                out += char16_t(code);
            }
        } else if (i + k == b.size()) {
            break; // open at the end
        } else {
            out += u'\uFFFD';
        }
        i += k;
    }
    return out;
}

} // namespace

// The table-driven decoding of received bytes against the plain decoder above: tricky sequences
// (overlongs, encoded surrogates, code points above U+10FFFF, lone continuation bytes, sequences
// cut by ASCII, by another lead byte, by a zero byte or a return, ASCII runs of every length
// between them), each stream cut at every position, counted, decoded, and shown by a text
// whose source piece starts at the cut.
TEST(Utf8Decoding, TheTableAgreesWithAPlainDecoderAtEveryCut) {
    static constexpr char kZeroes[] = "\xE4\0\xB8\r\xAD\0\r\xF0\x9F\r\0\x98\x80\xC3\r\xA9\r\0";
    std::vector<std::string> streams = {
        "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
        "\xC0\x80\xC1\xBF\xE0\x80\x80\xE0\x9F\xBF\xF0\x80\x80\x80\xF0\x8F\xBF\xBFz", // overlongs
        "\xED\xA0\x80\xED\xBF\xBF\xED\x9F\xBF\xEE\x80\x80",                          // surrogates
        "\xF4\x90\x80\x80\xF5\x80\x80\x80\xF7\xBF\xBF\xBF\xF8\x88\x80\x80\x80\xFC\x84\x80\x80"
        "\x80\x80\xFE\xFF", // above U+10FFFF
        "a\x80\xBF\x80\x80\x80\x80"
        "b\xBF", // lone continuation bytes
        "\xE4\xB8"
        "A\xF0\x9F\x98\xE4\xB8\xAD\xC3\xC3\xA9\xF0\x9F\xC2", // cut sequences
        std::string(kZeroes, sizeof kZeroes - 1),
    };
    // ASCII runs of 0 to 40 bytes between the tricky ones, so that every sequence meets the
    // eight- and sixteen-byte steps at every offset.
    std::string mixed;
    for (int run = 0; run <= 40; ++run) {
        mixed += std::string(size_t(run), char('a' + run % 26));
        mixed += streams[size_t(run) % streams.size()].substr(0, size_t(run % 7) + 1);
    }
    streams.push_back(mixed);
    std::string random;
    uint32_t x = 2024;
    while (random.size() < 1500) {
        x = x * 1103515245u + 12345u;
        const unsigned r = (x >> 16) & 0xFF;
        random += r < 24 ? std::string(r, 'q') : std::string(1, char(r));
    }
    streams.push_back(random);
    // Long runs of continuation bytes after complete and open sequences, zero bytes and returns
    // among them (the device simulator's stream, i % 251, is much like this).
    std::string runs;
    for (int i = 0; i < 700; ++i) {
        runs += char(i % 251);
        if (i % 97 == 0) {
            runs += i % 2 ? "\xF0\x9F\x98\x80\x80\x80\x80" : "\xE4\xB8\xBF\xBF\xBF\xBF";
        }
    }
    streams.push_back(runs);

    testsupport::StampedBytes source;
    for (const bool keepReturns : {false, true}) {
        const RichForm form = keepReturns ? RichForm::TextWithReturns : RichForm::Text;
        for (const std::string& stream : streams) {
            const std::u16string whole = ReferenceDecode(stream, keepReturns);
            source.bytes = stream;
            for (size_t cut = 0; cut <= stream.size(); ++cut) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
                const size_t rest = stream.size() - cut;
                Utf8Decoder counted;
                const size_t firstCount = counted.CountUnits(bytes, cut, keepReturns);
                const size_t count =
                    firstCount + counted.CountUnits(bytes + cut, rest, keepReturns);
                Utf8Decoder decoded;
                std::u16string out(stream.size() + 4, u'\0');
                char16_t above = 0;
                size_t n = decoded.DecodeUnits(bytes, cut, keepReturns, out.data(), above);
                ASSERT_EQ(n, firstCount) << "cut " << cut;
                ASSERT_EQ(out.substr(0, n), ReferenceDecode(stream.substr(0, cut), keepReturns))
                    << "cut " << cut;
                n += decoded.DecodeUnits(bytes + cut, rest, keepReturns, out.data() + n, above);
                out.resize(n);
                ASSERT_EQ(count, whole.size()) << "cut " << cut;
                ASSERT_EQ(out, whole) << "cut " << cut;
                ASSERT_TRUE(counted == decoded) << "cut " << cut;
                ASSERT_EQ(above > 0xFF, std::any_of(whole.begin(), whole.end(),
                                                    [](char16_t u) { return u > 0xFF; }))
                    << "cut " << cut;

                RichText text;
                text.AppendSource(source, 0, cut, form);
                text.AppendSource(source, cut, rest, form);
                ASSERT_EQ(text.Text(0, text.Length()), QString::fromStdU16String(whole))
                    << "cut " << cut;
            }
        }
    }
}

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
            text.AppendSource(source, at, std::min(tick, source.bytes.size() - at), RichForm::Text);
        }
        ASSERT_EQ(text.Text(0, text.Length()),
                  QString::fromStdU16String(ReferenceDecode(source.bytes, false)));
        while (!text.IndexSourceStep(block)) {
        }
        text.Clear();
        text.AppendSource(source, 0, source.bytes.size(), RichForm::TextWithReturns);
        EXPECT_EQ(text.Text(0, text.Length()),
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
    const QString tail = text.Text(RichText::kChunkSize - 2, text.Length());
    EXPECT_EQ(tail, QString(12, QChar('a')) + QString::fromStdU16String(u"\u4E2Dz"));
    EXPECT_EQ(text.At(RichText::kChunkSize + 10), u'\u4E2D');
    text.Clear();
    EXPECT_EQ(text.Length(), 0);
    EXPECT_EQ(text.Text(0, 5), QString());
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
    EXPECT_EQ(text.Format(text.FormatAt(0)), red);
    EXPECT_EQ(text.Format(text.FormatAt(3)), red);
    EXPECT_EQ(text.Format(text.FormatAt(4)), bold);
    EXPECT_EQ(text.Format(text.FormatAt(7)), bold);
    EXPECT_EQ(text.Format(text.FormatAt(8)), red);
    EXPECT_EQ(text.Runs().size(), 3u);

    RichFormat green;
    green.color = QColor(0, 128, 0);
    EXPECT_TRUE(text.ApplyFormatToAll(green)); // bold text changes its advances
    EXPECT_EQ(text.Runs().size(), 1u);
    EXPECT_EQ(text.Format(text.FormatAt(5)), green);
    EXPECT_EQ(text.Format(text.InsertionFormat()), green);
    RichFormat blue;
    blue.color = QColor(0, 0, 255);
    EXPECT_FALSE(text.ApplyFormatToAll(blue)); // only the colour changes
}

TEST(RichTextBackgrounds, RangesSplitMergeAndFollowTheInsertionPoint) {
    RichText text;
    text.AppendText(u"0123456789");
    text.SetBackground(2, 8, 0xff0000ffu);
    text.SetBackground(4, 6, 0xff00ff00u);
    EXPECT_EQ(text.BackgroundAt(1), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(3), 0xff0000ffu);
    EXPECT_EQ(text.BackgroundAt(5), 0xff00ff00u);
    EXPECT_EQ(text.BackgroundAt(7), 0xff0000ffu);
    EXPECT_EQ(text.BackgroundAt(8), std::nullopt);
    EXPECT_EQ(text.BackgroundRangeCount(), 3u);
    text.SetBackground(4, 6, 0xff0000ffu); // same colour as both neighbours: one range again
    EXPECT_EQ(text.BackgroundRangeCount(), 1u);
    text.SetBackground(0, 3, std::nullopt);
    EXPECT_EQ(text.BackgroundAt(2), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(3), 0xff0000ffu);

    text.SetInsertionBackground(0xffffffffu);
    text.AppendText(u"ab");
    text.AppendText(u"cd");
    EXPECT_EQ(text.BackgroundAt(9), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(10), 0xffffffffu);
    EXPECT_EQ(text.BackgroundAt(13), 0xffffffffu);
    const auto spans = text.Backgrounds(5, 14);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 3);
    EXPECT_EQ(spans[0].end, 8);
    EXPECT_EQ(spans[1].start, 10);
    EXPECT_EQ(spans[1].end, 14); // the two appends make one range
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
            text.SetBackground(s, e, c);
            std::fill(model.begin() + s, model.begin() + e, c);
        }
        for (qsizetype p = 0; p < n; ++p) {
            ASSERT_EQ(text.BackgroundAt(p), model[size_t(p)]) << "op " << op << " pos " << p;
        }
        const auto spans = text.Backgrounds(0, n);
        for (size_t k = 1; k < spans.size(); ++k) {
            ASSERT_TRUE(spans[k - 1].end < spans[k].start || (spans[k - 1].end == spans[k].start &&
                                                              spans[k - 1].color != spans[k].color))
                << "op " << op; // ordered, apart, merged
        }
    }
}

TEST(RichTextFind, CaseInsensitiveAndNonOverlapping) {
    struct Case {
        std::u16string content;
        std::u16string needle;
        int count;
    };
    const std::vector<Case> cases = {
        {u"AB ab aB", u"ab", 3},
        {u"aaa", u"aa", 1},
        {u"aaaa", u"aa", 2},
        {u"\u00C9t\u00E9 \u00E9T\u00C9", u"\u00E9t\u00E9", 2},
        {u"\u0391\u03b2 \u03b1\u0392", u"\u03b1\u03b2", 2},
        {u"abc", u"abcd", 0},
        {u"", u"a", 0},
    };
    for (const Case& c : cases) {
        RichText text;
        text.AppendText(c.content);
        EXPECT_EQ(text.HighlightAll(c.needle, 0xffffff00u), c.count)
            << QString::fromStdU16String(c.content).toStdString();
    }
    RichText text;
    text.AppendText(u"AB ab aB");
    text.HighlightAll(u"ab", 0xffffff00u);
    EXPECT_EQ(text.BackgroundAt(0), 0xffffff00u);
    EXPECT_EQ(text.BackgroundAt(2), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(7), 0xffffff00u);
    EXPECT_EQ(text.Find(u"AB", 1), 3);
    EXPECT_EQ(text.Find(u"zz", 0), -1);
}

TEST(RichTextFind, MatchesAcrossChunkBoundaries) {
    RichText text;
    const std::string pad(RichText::kChunkSize - 2, '.');
    text.AppendUtf8(pad.data(), qsizetype(pad.size()));
    text.AppendText(u"NeedLE\u4E2D");
    EXPECT_EQ(text.Find(u"needle", 0), RichText::kChunkSize - 2);
    EXPECT_EQ(text.Find(u"le\u4E2D", 0), RichText::kChunkSize + 2);
}

TEST(RichTextWords, DoubleClickWordTakesTrailingBlanks) {
    RichText text;
    text.AppendText(u"one two_2  three,");
    EXPECT_EQ(text.WordAt(5), std::make_pair(qsizetype(4), qsizetype(11)));
    EXPECT_EQ(text.WordAt(0), std::make_pair(qsizetype(0), qsizetype(4)));
    EXPECT_EQ(text.WordAt(16), std::make_pair(qsizetype(16), qsizetype(17)));
}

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

// Advances that differ from character to character; with a table of the plane (parts of it not
// known until asked, as a font's pages are) or without, through Advance only.
class VaryingMeasurer : public RichMeasurer {
public:
    explicit VaryingMeasurer(bool table) : m_table(table) {
        for (int c = 0; c < 256; ++c) {
            m_latin1[c] = Of(char32_t(c));
        }
        std::fill(m_plane.begin(), m_plane.end(), -1);
    }
    static int32_t Of(char32_t c) { return int32_t((c * 7 % 13) + (c > 0xFF ? 9 : 4)) * 64; }
    const int32_t* Latin1Advances(int, const RichFormat&) override { return m_latin1; }
    int32_t Advance(int, const RichFormat&, char32_t c) override {
        if (c < 0x10000) {
            // The whole page becomes known, as a font's do.
            for (char32_t u = c & 0xFF00; u < (c & 0xFF00) + 0x100; ++u) {
                m_plane[u] = Of(u);
            }
        }
        return Of(c);
    }
    const int32_t* BmpAdvances(int, const RichFormat&) override {
        return m_table ? m_plane.data() : nullptr;
    }
    int32_t TabStop() override { return 40 * 64; }

private:
    bool m_table;
    int32_t m_latin1[256];
    std::vector<int32_t> m_plane = std::vector<int32_t>(0x10000);
};

// The scan of wide units by table breaks rows exactly where the full rules do: random bytes
// decoded (replacement characters, characters of every page, surrogate pairs, controls, blanks,
// tabs and line feeds), at several widths, rebuilt and extended by appends.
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
    RichText text;
    VaryingMeasurer byTable(true);
    VaryingMeasurer byRules(false);
    RichLayout fast(text, byTable);
    RichLayout full(text, byRules);
    // Rows compared at a sample of rows (each a scan from a mark) and all of them in one scan.
    const auto sample = [](const RichLayout& layout) {
        std::vector<qsizetype> rows{layout.RowCount()};
        for (qsizetype r = 0; r < layout.RowCount(); r += 997) {
            rows.push_back(layout.RowStart(r));
        }
        return rows;
    };
    for (const int px : {30, 333, 1000}) {
        SCOPED_TRACE(px);
        text.Clear();
        fast.Reset();
        full.Reset();
        fast.SetWidth(int64_t(px) * 64);
        full.SetWidth(int64_t(px) * 64);
        for (size_t at = 0; at < bytes.size(); at += 70001) {
            const std::string part = bytes.substr(at, 70001);
            text.AppendUtf8(part.data(), qsizetype(part.size()));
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
        EXPECT_EQ(fast.RowsFrom(0, all), full.RowsFrom(0, all));
    }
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
    const auto from = layout.RowsFrom(incremental[5], 4);
    EXPECT_EQ(from, std::vector<qsizetype>(incremental.begin() + 5, incremental.begin() + 10));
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
    EXPECT_EQ(layout.PartialRowOf(5000), -1);
    EXPECT_EQ(layout.PartialRowOf(150), 7);
    Append(hex); // while rebuilding
    while (!layout.RebuildStep(1000)) {
    }
    EXPECT_EQ(layout.RowCount(), 572); // 4000 bytes, 7 a row
    EXPECT_EQ(layout.RowStart(1), 21);
    EXPECT_EQ(layout.RowOf(50), 2);
    // While not indexed, rows before a position start at its line's start when that is near...
    layout.SetWidth(int64_t(100) * 64);
    auto before = layout.RowsBefore(9000, 40);
    EXPECT_EQ(before.front(), 0);
    EXPECT_EQ(before.back(), 9000);
    EXPECT_EQ(before.size(), 1001u);
    // ... else at a blank near the given distance before it.
    for (int i = 0; i < 10; ++i) {
        Append(hex);
    }
    before = layout.RowsBefore(71000, 40);
    EXPECT_EQ(before.front(), 70959);
    EXPECT_EQ(before.back(), 70995);
    // ... and over several lines up to the end of the text.
    Append("\naa\nbb\ncc\n");
    const qsizetype length = text.Length();
    EXPECT_EQ(layout.RowsBefore(length, 4),
              (std::vector<qsizetype>{length - 6, length - 3, length}));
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
    text.AppendSource(source, 0, source.bytes.size(), RichForm::Hex);
    ASSERT_GT(text.SourceIndexLag(), 0u);
    source.bytes.resize(5);
    EXPECT_TRUE(text.IndexSourceStep(RichText::kPieceBytes));
    EXPECT_EQ(text.SourceIndexLag(), 0u);
    source.bytes.clear();
    text.AppendSource(source, 11, 4, RichForm::Hex);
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
    text.AppendSource(source, 0, 3, RichForm::Hex, true);
    text.AppendSource(source, 3, 2, RichForm::Hex, true);
    const qsizetype stamp2 = text.Text(0, text.Length()).lastIndexOf('[');
    const qsizetype hexEnd = text.Length();
    ASSERT_EQ(stamp2, 25);
    ASSERT_EQ(text.Text(9, 23), ".012] 34 45 12");
    ASSERT_EQ(text.Text(stamp2 + 9, hexEnd), ".345] 44 45 ");
    text.AppendText(u"zz 41 42 \n");                 // as the help or a note of the program
    text.AppendSource(source, 0, 2, RichForm::Text); // "4E"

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
        EXPECT_EQ(text.HexBytes(c.start, c.end), c.bytes) << c.name;
    }
    // Every place inside a stamp (and its line break) as the start or the end.
    for (qsizetype k = 0; k <= RichText::kStampUnits; ++k) {
        EXPECT_EQ(text.HexBytes(k, hexEnd), all) << k;
        EXPECT_EQ(text.HexBytes(stamp2 - 1 + k, text.Length()), last) << k;
        EXPECT_EQ(text.HexBytes(0, stamp2 - 1 + k), first) << k;
    }
}

// A long text is searched in two halves at once; the occurrences are exactly those of one pass,
// also when one reaches over the split and shifts every later one (a run of one letter).
TEST(RichTextSearch, TheTwoHalvesOfALongSearchJoinAsOnePass) {
    testsupport::StampedBytes source; // no arrivals: bytes only
    // 'b' at even places, then a run of 'a' across the middle: pairs of "aa" start at odd
    // positions, so the one at the split (a piece boundary, an even position) reaches over it.
    source.bytes.assign(80 * RichText::kPieceBytes, 'a');
    for (size_t at = 0; at < 30 * RichText::kPieceBytes; at += 976) {
        source.bytes[at] = 'b';
    }
    for (size_t at = 60 * RichText::kPieceBytes; at < source.bytes.size(); at += 1231) {
        source.bytes.replace(at, 3, "xAb");
    }
    RichText text;
    text.AppendSource(source, 0, source.bytes.size(), RichForm::Text);
    text.AppendText(u"aab aab");
    for (const char16_t* needle : {u"aa", u"AAB", u"ba"}) {
        const QString n = QString::fromStdU16String(needle);
        RichText::Search::Ranges expected;
        for (qsizetype at = text.Find(n, 0); at >= 0; at = text.Find(n, at + n.size())) {
            expected.emplace_back(at, at + n.size());
        }
        std::atomic<qsizetype> progress{0};
        const RichText::Search::Ranges found =
            text.SearchSnapshot()->FindAll(n, nullptr, &progress);
        ASSERT_EQ(found.size(), expected.size()) << n.toStdString();
        EXPECT_TRUE(found == expected) << n.toStdString();
        EXPECT_EQ(progress.load(), text.Length());
    }
}

TEST(RichColors, ConvertsWindowsColorRefs) {
    EXPECT_EQ(ColorFromRef(0x408000), QColor(0, 128, 64)); // the help text's green
    EXPECT_EQ(ColorFromRef(0xFFFFFF), QColor(255, 255, 255));
    EXPECT_EQ(RefFromColor(QColor(181, 181, 255)), 0xFFB5B5u);
    EXPECT_EQ(RefFromColor(QColor(255, 0, 0)), 0x0000FFu);
}
