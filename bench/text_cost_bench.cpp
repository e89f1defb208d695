// What the text form of received bytes costs the receive view per MB, by kind of bytes: log lines
// of ASCII, the device simulator's binary stream, random bytes, valid UTF-8 in many scripts and
// invalid UTF-8. The bytes stream into a view (800 x 600) by reference, as the drain appends them
// from the log: a tick appends a slice and posts the follow to the end, then the event loop runs
// until the row index is current again (its background slices), with the paint that follows.
// Figures are CPU time of the process per MB, split into the appends (counting the characters),
// the paints and the rest (row index and the source's counts in the background), and each kind's
// ratio to ASCII against the goal of 1.5. Then the first paint of a screen of rows not painted
// before, at jumps through the text, and the row index made again at another width, per kind.
// Runs on the platform QT_QPA_PLATFORM names (offscreen when unset); on an X server (Xvfb) too.
// Usage: text_cost_bench [--mb N] [--warm N] [--tick KB] [--face NAME] [--kind WORD] [--jumps N]
//                        [--repeat N]
//   --mb    MB of each kind measured (default 32), after --warm MB (default 128) streamed
//           first, measured apart, and a clear; --tick: bytes appended per tick (default 1024 KB).
//           Random bytes meet nearly all of the plane's 61,000 characters only after about 100
//           MB, each measured when first met
//   --kind  only the kinds whose name holds WORD (and ASCII, the measure of the others)
//   --jumps jumps whose first paint is measured (default 20)
//   --repeat rounds of runs, each kind once a round; the least of each kind's taken (default 3)
//   --perf-fifo PATH: perf's control pipe, enabled over the measured streams of the last round
//           only (the figures are of warm font caches, as the least of the rounds is), for
//           perf record -D -1 --control fifo:PATH
//   --face  the view's font face (default 宋体, the program's default, which stands in through
//           the Windows face substitutes; "" for the widget's own font)
//   (build with -DCMAKE_BUILD_TYPE=Release for the figures)
#include "platform/richview/RichView.h"
#include "platform/window/Fonts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QScrollBar>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr qsizetype MB = qsizetype(1) << 20;

double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

class MemorySource : public RichSource {
public:
    explicit MemorySource(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    size_t Read(uint64_t position, void* destination, size_t n) override {
        if (position >= uint64_t(m_bytes.size())) {
            return 0;
        }
        n = std::min<size_t>(n, size_t(uint64_t(m_bytes.size()) - position));
        std::memcpy(destination, m_bytes.constData() + position, n);
        return n;
    }
    uint64_t Generation() const override { return 0; }
    qsizetype Size() const { return m_bytes.size(); }

private:
    QByteArray m_bytes;
};

// The view with its paints timed.
class TimedView : public RichView {
public:
    double paintMs = 0;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        const double start = CpuMs();
        RichView::paintEvent(event);
        paintMs += CpuMs() - start;
        ++paints;
    }
};

struct Random {
    uint64_t state;
    explicit Random(uint64_t seed)
        : state(0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull)) {}
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state >> 32);
    }
};

QByteArray AsciiLines(qsizetype size, uint64_t seed) {
    QByteArray out;
    out.reserve(size + 128);
    for (int seq = int(seed % 1000) * 1000000; out.size() < size; ++seq) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "12_1215_0531%02d sensor=%03d temp=%d.%d status=OK seq=%08d payload=abcdef\n",
                      seq % 60, seq % 997, 20 + seq % 7, seq % 10, seq);
        out += line;
    }
    out.truncate(size);
    return out;
}

QByteArray SimulatorStream(qsizetype size, uint64_t) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        out[i] = char(i % 251); // SimDevice::StreamByte
    }
    return out;
}

QByteArray RandomBytes(qsizetype size, uint64_t seed) {
    QByteArray out(size, Qt::Uninitialized);
    Random r(seed);
    for (qsizetype i = 0; i < size; ++i) {
        out[i] = char(r.Next() & 0xFF);
    }
    return out;
}

// Words from many scripts, some of which no installed font may have, in lines of about 70
// characters.
QByteArray Multilingual(qsizetype size, uint64_t seed) {
    static const char* const words[] = {
        "temp\xC3\xA9rature",                               // Latin-1
        "\xCE\xB8\xCE\xB5\xCF\x81\xCE\xBC\xCE\xBF\xCE\xBA", // Greek
        "\xD0\xB4\xD0\xB0\xD1\x82\xD1\x87\xD0\xB8\xD0\xBA", // Cyrillic
        "\xE6\x8E\xA5\xE6\x94\xB6\xE6\x95\xB0\xE6\x8D\xAE", // Chinese
        "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF",             // Katakana
        "\xEC\x84\xBC\xEC\x84\x9C",                         // Hangul
        "\xD8\xAD\xD8\xB1\xD8\xA7\xD8\xB1\xD8\xA9",         // Arabic
        "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA",         // Hebrew
        "\xE0\xB8\xAD\xE0\xB8\xB8\xE0\xB8\x93",             // Thai
        "\xE0\xA4\xA4\xE0\xA4\xBE\xE0\xA4\xAA",             // Devanagari
        "\xE2\x88\x91\xE2\x88\x9A\xE2\x89\xA0\xE2\x86\x92", // mathematics, arrows
        "\xF0\x9F\x98\x80\xF0\x9F\x94\xA5",                 // emoji, outside the BMP
        "\xE1\x8A\xA0\xE1\x88\x9B\xE1\x88\xAD",             // Ethiopic
        "value=42",
    };
    constexpr int kWords = int(sizeof words / sizeof words[0]);
    QByteArray out;
    out.reserve(size + 256);
    Random r(seed);
    int column = 0;
    while (out.size() < size) {
        const char* w = words[r.Next() % kWords];
        out += w;
        column += int(std::strlen(w)) / 2;
        if (column > 70) {
            out += '\n';
            column = 0;
        } else {
            out += ' ';
        }
    }
    out.truncate(size);
    return out;
}

// ASCII words with invalid sequences among them: lone continuation bytes, cut sequences,
// overlong forms, encoded surrogates, bytes no sequence starts with.
QByteArray InvalidUtf8(qsizetype size, uint64_t seed) {
    static const char* const bad[] = {
        "\x80",         "\xBF\xBF",     "\xC3",         "\xE4\xB8",         "\xF0\x9F\x98",
        "\xC0\xAF",     "\xE0\x80\xAF", "\xED\xA0\x80", "\xF5\x80\x80",     "\xF8\x88\x80\x80\x80",
        "\xFF\xFE\xFD", "\xC2\x41",     "\xE4\x41",     "\xF4\x90\x80\x80",
    };
    constexpr int kBad = int(sizeof bad / sizeof bad[0]);
    QByteArray out;
    out.reserve(size + 256);
    Random r(seed);
    int column = 0;
    while (out.size() < size) {
        if (r.Next() % 3 == 0) {
            out += "rx";
            column += 2;
        }
        const char* b = bad[r.Next() % kBad];
        out += b;
        column += int(std::strlen(b));
        if (column > 70) {
            out += '\n';
            column = 0;
        } else if (r.Next() % 4 == 0) {
            out += ' ';
            ++column;
        }
    }
    out.truncate(size);
    return out;
}

struct Kind {
    const char* name;
    QByteArray (*make)(qsizetype, uint64_t);
};

struct Result {
    double totalMs = 0, appendMs = 0, paintMs = 0, restMs = 0;
    int paints = 0;
    double wallMs = 0;
    qsizetype characters = 0;
    double jumpPaintMs = 0;
    double rewrapMs = 0;
};

RichFormat ViewFormat(const QString& face) {
    RichFormat f;
    f.face = face;
    f.heightTwips = 180;
    return f;
}

void RunUntilSettled(TimedView& view) {
    do {
        QApplication::processEvents();
    } while (!view.IsLayoutCurrent() || view.Model().SourceIndexLag() > 0);
    QApplication::processEvents(); // the paint posted by the last slice
}

int g_jumps = 20;

// perf's control pipe (perf record -D -1 --control fifo:PATH): the profile takes only the
// measured streams, not the warm-up nor the making of the bytes.
FILE* g_perf = nullptr;
bool g_lastRound = false;
void Profile(bool on) {
    if (g_perf != nullptr) {
        std::fputs(on ? "enable\n" : "disable\n", g_perf);
        std::fflush(g_perf);
    }
}

// Streams [from, to) of the source into the view a tick at a time, as the drain does.
void Stream(TimedView& view, MemorySource& source, qsizetype from, qsizetype to, qsizetype tick,
            Result& r) {
    view.paintMs = 0;
    view.paints = 0;
    QElapsedTimer wall;
    wall.start();
    const double start = CpuMs();
    for (qsizetype at = from; at < to; at += tick) {
        const qsizetype n = std::min(tick, to - at);
        const double before = CpuMs();
        view.AppendSource(source, uint64_t(at), uint64_t(n), RichForm::Text);
        view.PostFollowEnd();
        r.appendMs += CpuMs() - before;
        RunUntilSettled(view);
    }
    r.totalMs = CpuMs() - start;
    r.wallMs = double(wall.nsecsElapsed()) / 1e6;
    r.paintMs = view.paintMs;
    r.paints = view.paints;
    r.restMs = r.totalMs - r.appendMs - r.paintMs;
    r.characters = view.TextLength();
}

qsizetype g_warmMb = 128;

// The first warm MB (the view meets the kind's characters for the first time), then a clear and
// size bytes more, the figure of a stream that goes on.
Result Measure(const Kind& kind, qsizetype size, qsizetype tick, const QString& face, uint64_t seed,
               double& firstMsPerMb) {
    const qsizetype warm = g_warmMb * MB;
    MemorySource source(kind.make(warm + size, seed));
    TimedView view;
    view.resize(800, 600);
    view.show();
    view.SetInsertionFormat(ViewFormat(face));
    QApplication::processEvents();
    Result first;
    Stream(view, source, 0, warm, tick, first);
    firstMsPerMb = warm > 0 ? first.totalMs / double(g_warmMb) : 0;
    view.Clear();
    QApplication::processEvents();
    Result r;
    Profile(g_lastRound &&
            (std::strcmp(kind.name, "ASCII lines") != 0 || std::getenv("PROFILE_ASCII")));
    Stream(view, source, warm, warm + size, tick, r);
    Profile(false);

    // First paints of screens not painted before: jumps through the text.
    QScrollBar* bar = view.verticalScrollBar();
    double jumpMs = 0;
    for (int i = 0; i < g_jumps; ++i) {
        bar->setValue(int(qint64(bar->maximum()) * (2 * i + 1) / (2 * g_jumps)));
        const double before = CpuMs();
        view.viewport()->repaint();
        jumpMs += CpuMs() - before;
    }
    r.jumpPaintMs = g_jumps > 0 ? jumpMs / g_jumps : 0;

    // The whole row index made again at a width a pixel narrower or wider, as a resize does
    // (its first slice in the resize itself): the least of three, without the paints.
    for (int i = 0; i < 3; ++i) {
        const int width = std::array{799, 801, 800}[size_t(i)];
        const double before = CpuMs();
        const double painted = view.paintMs;
        view.resize(width, 600);
        while (view.width() != width) { // the window system answers in its own time
            QApplication::processEvents();
        }
        view.FinishLayout();
        const double ms = CpuMs() - before - (view.paintMs - painted);
        r.rewrapMs = i == 0 ? ms : std::min(r.rewrapMs, ms);
        RunUntilSettled(view);
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    AddWindowsFaceSubstitutes();
    qsizetype mb = 32;
    qsizetype tickKb = 1024;
    std::string only;
    int repeat = 3;
    QString face = QString::fromUtf8("\xE5\xAE\x8B\xE4\xBD\x93"); // 宋体
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mb") == 0) {
            mb = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--tick") == 0) {
            tickKb = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--repeat") == 0) {
            repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--warm") == 0) {
            g_warmMb = std::max(0, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--perf-fifo") == 0) {
            g_perf = std::fopen(argv[i + 1], "w");
        } else if (std::strcmp(argv[i], "--jumps") == 0) {
            g_jumps = std::max(0, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--kind") == 0) {
            only = argv[i + 1];
        } else if (std::strcmp(argv[i], "--face") == 0) {
            face = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    const QString family =
        QFontInfo(QFont(face.isEmpty() ? QApplication::font().family() : face)).family();
    std::printf("text form cost per MB (%lld MB of each kind after the first %lld, %lld KB a tick, "
                "800 x 600, platform %s, face \"%s\" shown as %s)\n\n",
                (long long)mb, (long long)g_warmMb, (long long)tickKb,
                qPrintable(QGuiApplication::platformName()), qPrintable(face), qPrintable(family));
    const Kind kinds[] = {
        {"ASCII lines", AsciiLines},    {"simulator stream (i % 251)", SimulatorStream},
        {"random bytes", RandomBytes},  {"valid UTF-8, many scripts", Multilingual},
        {"invalid UTF-8", InvalidUtf8},
    };
    std::printf("%-28s %9s %8s %8s %8s %7s %8s %9s %8s %7s  %s\n", "kind", "CPU ms/MB", "append",
                "index", "paint", "paints", "MB/s", "jump+pnt", "first", "rewrap",
                "ratio to ASCII (goal <= 1.5)");
    double ascii = 0;
    bool allMet = true;
    // The least of a few runs of each kind: other work on the machine only ever adds. The runs
    // go in rounds, every kind once a round, so that a spell of such work falls on all kinds
    // alike rather than on the one measured then. Each run has bytes of its own, as a stream
    // that goes on does: the same bytes again would find every character's glyphs already in
    // the font engines' caches.
    std::vector<const Kind*> chosen;
    for (const Kind& kind : kinds) {
        if (chosen.empty() || only.empty() || std::strstr(kind.name, only.c_str())) {
            chosen.push_back(&kind);
        }
    }
    std::vector<Result> best(chosen.size());
    std::vector<double> firsts(chosen.size());
    for (int i = 0; i < repeat; ++i) {
        g_lastRound = i + 1 == repeat;
        for (size_t k = 0; k < chosen.size(); ++k) {
            double f = 0;
            const Result one = Measure(*chosen[k], mb * MB, tickKb * 1024, face, uint64_t(i), f);
            if (i == 0 || one.totalMs < best[k].totalMs) {
                best[k] = one;
                firsts[k] = f;
            }
        }
    }
    for (size_t k = 0; k < chosen.size(); ++k) {
        const Result& r = best[k];
        const double perMb = r.totalMs / double(mb);
        if (ascii == 0) {
            ascii = perMb;
        }
        const double ratio = perMb / ascii;
        const bool met = ratio <= 1.5;
        allMet = allMet && met;
        std::printf("%-28s %9.2f %8.2f %8.2f %8.2f %7d %8.1f %7.2fms %8.2f %7.2f  %.2f %s\n",
                    chosen[k]->name, perMb, r.appendMs / double(mb), r.restMs / double(mb),
                    r.paintMs / double(mb), r.paints, double(mb) / (r.wallMs / 1e3), r.jumpPaintMs,
                    firsts[k], r.rewrapMs / double(mb), ratio, met ? "met" : "NOT MET");
    }
    std::printf("\nCPU ms/MB = append (counting) + index (row index and counts, in the background) "
                "+ paint; jump+pnt: first paint of a screen after a jump, average of the jumps;\n"
                "first: CPU ms/MB over the first MB of the kind (characters met for the first "
                "time), before a clear and the measured stream;\n"
                "rewrap: CPU ms/MB of the whole row index made again at a width a pixel apart (a "
                "resize), the least of three\n");
    std::printf("goal: every kind within 1.5 x ASCII's CPU per MB: %s\n",
                allMet ? "met" : "NOT MET");
    return 0;
}
