// The receive view's UTF-8 decoder: feeding, counting and decoding by table, against each other
// and a plain decoder, and through the text model's appends.
#include "platform/richview/Utf8Decoder.h"

#include "platform/richview/RichText.h"
#include "tests/platform/richview/ReferenceDecode.h"
#include "tests/support/StampedBytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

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
        EXPECT_EQ(text.Text(TextPos(0), text.End()), QString::fromStdU16String(c.expected))
            << c.pieces.front();
    }
}

TEST(Utf8Decoding, TextAppendInterruptsAnUnfinishedSequence) {
    RichText text;
    text.AppendUtf8("\xE4\xB8", 2);
    text.AppendText(u"ok");
    EXPECT_EQ(text.Text(TextPos(0), text.End()), QString::fromStdU16String(u"\uFFFDok"));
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
    // Text in sequences of every length (the edges of the second bytes after E0, ED, F0 and F4
    // among them), decoded sixteen bytes side by side, with a fault now and then at any place.
    static const char* const valid[] = {"\xC2\x80",
                                        "\xDF\xBF",
                                        "\xD0\xB4",
                                        "\xE0\xA0\x80",
                                        "\xE0\xBF\xBF",
                                        "\xED\x80\x80",
                                        "\xED\x9F\xBF",
                                        "\xE4\xB8\xAD",
                                        "\xEF\xBF\xBD",
                                        "\xF0\x90\x80\x80",
                                        "\xF0\x9F\x98\x80",
                                        "\xF4\x8F\xBF\xBF",
                                        "\xF3\xA0\x80\x81",
                                        "a",
                                        " "};
    static const std::string faults[] = {"\xE0\x9F\xBF",
                                         "\xED\xA0\x80",
                                         "\xF0\x8F\xBF\xBF",
                                         "\xF4\x90\x80\x80",
                                         "\xE4\xB8",
                                         "\xF0\x9F\x98",
                                         "\xC3",
                                         "\x80",
                                         "\xC0\xAF",
                                         "\xF5",
                                         "\r",
                                         std::string(1, '\0')};
    std::string text;
    while (text.size() < 30000) {
        x = x * 1103515245u + 12345u;
        const unsigned r = (x >> 16) % 1000;
        text += r < 15 ? faults[r % std::size(faults)] : std::string(valid[r % std::size(valid)]);
    }
    streams.push_back(text);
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
        // One byte to leave out, among the last of a call's bytes that a block still reaches
        // (a block decides its bytes up to the last that starts a sequence).
        for (size_t n = 64; n < 200; ++n) {
            for (const char left : {'\0', '\r'}) {
                std::string bytes;
                while (bytes.size() + 2 <= n - 2) {
                    bytes += "\xC3\xA9";
                }
                bytes.resize(n - 2, 'a');
                bytes += left;
                bytes += "\xC3";
                Utf8Decoder fed;
                Utf8Decoder counted;
                Utf8Decoder decoded;
                const std::u16string byFeed = feed(fed, bytes, keepReturns);
                const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
                EXPECT_EQ(counted.CountUnits(p, n, keepReturns), byFeed.size()) << n;
                std::u16string out(n + 2, u'\0');
                char16_t above = 0;
                out.resize(decoded.DecodeUnits(p, n, keepReturns, out.data(), above));
                EXPECT_EQ(out, byFeed) << n;
            }
        }
    }
}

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
    // A byte left out inside a sequence (the decoder takes the byte after it instead), after
    // every byte of it, at every place against the sixteen-byte steps.
    std::string cutByLeftOut;
    static const char* const sequences[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
    for (int run = 0; run < 20; ++run) {
        for (const std::string s : sequences) {
            for (size_t at = 1; at < s.size(); ++at) {
                cutByLeftOut += std::string(size_t(run), 'w');
                cutByLeftOut += s.substr(0, at) + (run % 2 ? '\r' : '\0') + s.substr(at);
            }
        }
    }
    streams.push_back(cutByLeftOut);
    // Sequences whose bytes lie far apart among bytes left out: a block of them keeps only a few.
    std::string farApart;
    for (const std::string s : {"\xF1\x80\x80\x80", "\xE4\xB8\xAD", "\xF0\x9F\x98"}) {
        for (const char c : s) {
            farApart += c;
            farApart += std::string(21, farApart.size() % 2 ? '\r' : '\0');
        }
        farApart += "\x80\x80";
    }
    streams.push_back(farApart);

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
                text.AppendSource(source, LogOffset(0), cut, form);
                text.AppendSource(source, LogOffset(cut), rest, form);
                ASSERT_EQ(text.Text(TextPos(0), text.End()), QString::fromStdU16String(whole))
                    << "cut " << cut;
            }
        }
    }
}
