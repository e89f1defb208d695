// Search of the receive view's text: find, every occurrence on two threads, words.
#include "platform/richview/RichText.h"

#include "tests/support/StampedBytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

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
    EXPECT_EQ(text.BackgroundAt(TextPos(0)), 0xffffff00u);
    EXPECT_EQ(text.BackgroundAt(TextPos(2)), std::nullopt);
    EXPECT_EQ(text.BackgroundAt(TextPos(7)), 0xffffff00u);
    EXPECT_EQ(text.Find(u"AB", TextPos(1)), TextPos(3));
    EXPECT_EQ(text.Find(u"zz", TextPos(0)), TextPos(-1));
}

TEST(RichTextFind, MatchesAcrossChunkBoundaries) {
    RichText text;
    const std::string pad(RichText::kChunkSize - 2, '.');
    text.AppendUtf8(pad.data(), qsizetype(pad.size()));
    text.AppendText(u"NeedLE\u4E2D");
    EXPECT_EQ(text.Find(u"needle", TextPos(0)), TextPos(RichText::kChunkSize - 2));
    EXPECT_EQ(text.Find(u"le\u4E2D", TextPos(0)), TextPos(RichText::kChunkSize + 2));
}

TEST(RichTextWords, DoubleClickWordTakesTrailingBlanks) {
    RichText text;
    text.AppendText(u"one two_2  three,");
    EXPECT_EQ(text.WordAt(TextPos(5)), std::make_pair(TextPos(4), TextPos(11)));
    EXPECT_EQ(text.WordAt(TextPos(0)), std::make_pair(TextPos(0), TextPos(4)));
    EXPECT_EQ(text.WordAt(TextPos(16)), std::make_pair(TextPos(16), TextPos(17)));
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
    text.AppendSource(source, LogOffset(0), source.bytes.size(), RichForm::Text);
    text.AppendText(u"aab aab");
    for (const char16_t* needle : {u"aa", u"AAB", u"ba"}) {
        const QString n = QString::fromStdU16String(needle);
        RichText::Search::Ranges expected;
        for (TextPos at = text.Find(n, TextPos(0)); at >= TextPos(0);
             at = text.Find(n, at + n.size())) {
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
