// The receive view's document over a real receive log: what it shows by reference must be, to
// the character, what formatting the bytes and appending the text would show.
#include "platform/richview/RichLayout.h"
#include "receive/ArrivalTimes.h"
#include "receive/ReceiveLog.h"
#include "receive/ReceivePipeline.h"
#include "tests/support/TempDir.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

class LogSource : public RichSource {
public:
    explicit LogSource(ReceiveLog& log) : m_log(log) {}
    size_t Read(uint64_t position, void* destination, size_t n) override {
        return m_log.Read(position, destination, n);
    }
    uint64_t Generation() const override { return m_log.Generation(); }
    void Arrivals(uint64_t from, uint64_t to, std::vector<RichArrival>& out) override {
        arrivals.Get(from, to, out);
    }
    ArrivalTimes arrivals;

private:
    ReceiveLog& m_log;
};

// Lines with CR LF, zero bytes, UTF-8 of every length, invalid and cut sequences, raw noise.
Bytes MixedPayload(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<std::string> words = {"line\r\n", "\r",           std::string(1, '\0'),
                                            "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                            "\xE2\x82", "\x80",         "\xFF",
                                            "\xF0\x9F", "\xED\xA0\x80", "\t",
                                            " ",        "word",         "\xC3\r\xA9"};
    Bytes bytes;
    while (bytes.size() < n) {
        if (random() % 4 == 0) {
            for (int i = 0; i < 16; ++i) {
                bytes.push_back(static_cast<unsigned char>(random()));
            }
        } else {
            const std::string& w = words[random() % words.size()];
            bytes.insert(bytes.end(), w.begin(), w.end());
        }
    }
    bytes.resize(n);
    return bytes;
}

std::string Formatted(const Bytes& bytes, size_t from, size_t to, RichForm form) {
    std::string out(3 * (to - from) + 1, '\0');
    size_t n = 0;
    if (form == RichForm::Hex) {
        n = FormatHex(bytes.data() + from, to - from, out.data());
    } else {
        n = FormatText(bytes.data() + from, to - from, out.data(),
                       form == RichForm::TextWithReturns);
    }
    out.resize(n);
    return out;
}

// Arrivals now and then, some after silences, the clock set back once.
std::vector<RichArrival> SomeArrivals(size_t bytes, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<RichArrival> all;
    int64_t time = 1'765'000'000'000 + int64_t(random() % 86'400'000);
    for (uint64_t at = 0; at < bytes; at += 1 + random() % (random() % 3 ? 200 : 9000)) {
        time += all.size() == 40 ? -3'600'000 : int64_t(random() % (random() % 2 ? 3 : 70000));
        all.push_back({at, time, all.empty() || random() % 3 == 0});
    }
    return all;
}

// The reference of a stamped form, made byte by byte with Qt's own formatting of local time.
std::string StampedFormatted(const Bytes& bytes, size_t from, size_t to, RichForm form,
                             const std::vector<RichArrival>& all) {
    const auto stamp = [](int64_t ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString("[hh:mm:ss.zzz] ").toStdString();
    };
    std::string out;
    size_t next = 0;
    int64_t time = 0;
    for (size_t p = from; p < to; ++p) {
        bool silence = false;
        for (; next < all.size() && all[next].position <= p; ++next) {
            time = all[next].timeMs;
            silence = all[next].position == p && all[next].afterSilence;
        }
        if (form == RichForm::Hex && silence) {
            out += (p > 0 ? "\n" : "") + stamp(time);
        } else if (form != RichForm::Hex && (p == 0 || bytes[p - 1] == '\n')) {
            out += stamp(time);
        }
        out += Formatted(bytes, p, p + 1, form);
    }
    return out;
}

// Every character 10 pixels wide; tab stops every 40 pixels.
class FixedMeasurer : public RichMeasurer {
public:
    FixedMeasurer() { std::fill(std::begin(m_table), std::end(m_table), 10 * 64); }
    const int32_t* Latin1Advances(int, const RichFormat&) override { return m_table; }
    int32_t Advance(int, const RichFormat&, char32_t) override { return 10 * 64; }
    int32_t TabStop() override { return 40 * 64; }

private:
    int32_t m_table[256];
};

struct LogView : ::testing::Test {
    testsupport::TempDir dir;
    std::unique_ptr<ReceiveLog> log;
    std::unique_ptr<LogSource> source;

    void Store(const Bytes& bytes) {
        ReceiveLog::Options options;
        options.directory = dir.Path().string();
        options.blockSize = 4096; // many log blocks under one piece of the view
        log = std::make_unique<ReceiveLog>(options);
        ASSERT_TRUE(log->Ok());
        log->Append(bytes.data(), bytes.size());
        source = std::make_unique<LogSource>(*log);
    }
    void Arrive(const std::vector<RichArrival>& all) {
        for (const RichArrival& a : all) {
            source->arrivals.Add(a.position, a.timeMs, a.afterSilence);
        }
    }

    // Appends the bytes in drains of random sizes, with a message of the program's own now
    // and then, to the view by reference and as text to a reference.
    void Drain(const Bytes& bytes, RichForm form, uint32_t seed, RichText& view, RichText& ref,
               const std::vector<RichArrival>* stamps = nullptr) {
        std::mt19937 random(seed);
        size_t from = 0;
        while (from < bytes.size()) {
            const size_t n =
                std::min<size_t>(bytes.size() - from, 1 + random() % (random() % 2 ? 70000 : 3000));
            view.AppendSource(*source, LogOffset(from), n, form, stamps != nullptr);
            if (view.Length() > 0) {
                (void)view.At(view.End() - 1); // the growing last piece decoded as it grows
            }
            const std::string text = stamps ? StampedFormatted(bytes, from, from + n, form, *stamps)
                                            : Formatted(bytes, from, from + n, form);
            ref.AppendUtf8(text.data(), qsizetype(text.size()));
            if (random() % 5 == 0) {
                view.AppendText(u"\n>Send file Kick\n");
                ref.AppendText(u"\n>Send file Kick\n");
            }
            from += n;
        }
    }
};

void ExpectSameDocument(const RichText& view, const RichText& ref, uint32_t seed) {
    ASSERT_EQ(view.Length(), ref.Length());
    ASSERT_EQ(view.Text(TextPos(0), view.End()), ref.Text(TextPos(0), ref.End()));
    std::mt19937 random(seed);
    for (int i = 0; i < 200; ++i) {
        const qsizetype a = qsizetype(random() % uint32_t(ref.Length()));
        const qsizetype b = std::min(ref.Length(), a + qsizetype(random() % 300000));
        ASSERT_EQ(view.At(TextPos(a)), ref.At(TextPos(a))) << a;
        ASSERT_EQ(view.Text(TextPos(a), TextPos(b)), ref.Text(TextPos(a), TextPos(b)))
            << a << ".." << b;
    }
    for (const char16_t* needle : {u"LINE\nW", u"\u00C9", u"\uFFFD\uFFFD", u"0D 0A 00", u"kick"}) {
        const QString n = QString::fromStdU16String(needle);
        // Every occurrence at once, as the highlight finds them, against one find at a time.
        RichText::Search::Ranges expected;
        for (TextPos at = ref.Find(n, TextPos(0)); at >= TextPos(0);
             at = ref.Find(n, at + n.size())) {
            expected.emplace_back(at, at + n.size());
        }
        ASSERT_EQ(view.SearchSnapshot()->FindAll(n), expected);
        for (qsizetype from = 0; from >= 0 && from < ref.Length();) {
            const qsizetype at = ref.Find(n, TextPos(from)).value();
            ASSERT_EQ(view.Find(n, TextPos(from)).value(), at);
            from = at < 0 ? -1 : at + 1 + qsizetype(random() % 50000);
        }
    }
}

} // namespace

TEST_F(LogView, EveryFormAgreesWithTheFormattedTextToTheCharacter) {
    const Bytes bytes = MixedPayload(600000, 1);
    Store(bytes);
    for (RichForm form : {RichForm::Text, RichForm::TextWithReturns, RichForm::Hex}) {
        SCOPED_TRACE(int(form));
        RichText view;
        RichText ref;
        Drain(bytes, form, 2 + uint32_t(form), view, ref);
        ExpectSameDocument(view, ref, 7);
        // Memory does not follow the bytes: no more than the decoded pieces in use.
        EXPECT_LT(view.StoreBytes(), size_t(4) << 20);

        FixedMeasurer measurer;
        RichLayout a(view, measurer);
        RichLayout b(ref, measurer);
        for (RichLayout* l : {&a, &b}) {
            l->SetWidth(333 * 64);
            l->RebuildStep(RichText::kMaxLength);
        }
        ASSERT_EQ(a.RowCount(), b.RowCount());
        for (qsizetype r = 0; r < b.RowCount(); r += 611) {
            ASSERT_EQ(a.RowStart(RowNumber(r)), b.RowStart(RowNumber(r))) << r;
            ASSERT_EQ(a.RowOf(b.RowStart(RowNumber(r)) + 1), b.RowOf(b.RowStart(RowNumber(r)) + 1))
                << r;
        }
    }
}

TEST_F(LogView, ShowingTheWholeLogAgainTakesTheCountsLearntWhileItCameIn) {
    const Bytes bytes = MixedPayload(500000, 3);
    Store(bytes);
    RichText view;
    RichText ignored;
    Drain(bytes, RichForm::Text, 4, view, ignored); // learns the counts on the way

    // Shown again in the other forms, as the "H" box does: the whole log, nothing in between.
    for (RichForm form : {RichForm::TextWithReturns, RichForm::Hex, RichForm::TextWithReturns}) {
        SCOPED_TRACE(int(form));
        view.Clear();
        view.AppendSource(*source, LogOffset(0), bytes.size(), form);
        RichText ref;
        const std::string text = Formatted(bytes, 0, bytes.size(), form);
        ref.AppendUtf8(text.data(), qsizetype(text.size()));
        ExpectSameDocument(view, ref, 11);
    }

    // A part of the log, ending inside a sequence, and the rest afterwards.
    view.Clear();
    const size_t cut = 3 * 65536 + 17;
    view.AppendSource(*source, LogOffset(0), cut, RichForm::TextWithReturns);
    view.AppendSource(*source, LogOffset(cut), bytes.size() - cut, RichForm::TextWithReturns);
    RichText ref;
    const std::string text = Formatted(bytes, 0, bytes.size(), RichForm::TextWithReturns);
    ref.AppendUtf8(text.data(), qsizetype(text.size()));
    ExpectSameDocument(view, ref, 13);
}

TEST_F(LogView, AnEmptiedLogIsIndexedAfresh) {
    const Bytes first = MixedPayload(200000, 5);
    Store(first);
    RichText view;
    RichText ignored;
    Drain(first, RichForm::Text, 6, view, ignored);

    // The log is emptied and fills with other bytes; the view is cleared with it. What the
    // view had not learnt of the old bytes is given up, not waited for.
    ASSERT_GT(view.SourceIndexLag(), 0u);
    log->Clear();
    EXPECT_TRUE(view.IndexSourceStep(1 << 20));
    const Bytes second = MixedPayload(150000, 8);
    log->Append(second.data(), second.size());
    view.Clear();
    Drain(second, RichForm::Text, 9, view, ignored);
    view.Clear();
    view.AppendSource(*source, LogOffset(0), second.size(), RichForm::TextWithReturns);
    RichText ref;
    const std::string text = Formatted(second, 0, second.size(), RichForm::TextWithReturns);
    ref.AppendUtf8(text.data(), qsizetype(text.size()));
    ExpectSameDocument(view, ref, 17);
}

TEST_F(LogView, TimeStampsStandBeforeEachLineAndEachPacketInEveryForm) {
    const Bytes bytes = MixedPayload(400000, 21);
    Store(bytes);
    const std::vector<RichArrival> all = SomeArrivals(bytes.size(), 22);
    Arrive(all);
    for (RichForm form : {RichForm::Text, RichForm::TextWithReturns, RichForm::Hex}) {
        SCOPED_TRACE(int(form));
        // Drains cut lines and packets anywhere; a line's stamp comes with its first byte.
        RichText view;
        RichText ref;
        Drain(bytes, form, 23 + uint32_t(form), view, ref, &all);
        ExpectSameDocument(view, ref, 29);

        // Shown again whole, as a switch of the item or of "H" does, from what was learnt.
        view.Clear();
        view.AppendSource(*source, LogOffset(0), bytes.size(), form, true);
        ref.Clear();
        const std::string text = StampedFormatted(bytes, 0, bytes.size(), form, all);
        ref.AppendUtf8(text.data(), qsizetype(text.size()));
        ExpectSameDocument(view, ref, 31);
    }
}
