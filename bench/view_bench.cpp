// Figures of the receive view at the sizes the program meets: appends, a hex re-render, painting,
// jumps, find with highlighting and re-wrapping on resize, in an 800 x 600 view, offscreen.
// Usage: view_bench [--quick]   (--quick: sizes divided by 20, for a smoke run)
#include "platform/HexBytes.h"
#include "platform/richview/RichView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

double Ms(QElapsedTimer& t) {
    return t.nsecsElapsed() / 1e6;
}

long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0) {
            return std::atol(line.c_str() + n + 1);
        }
    }
    return -1;
}

void ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// Text like a device's log: lines of about 70 characters.
QByteArray TextData(qsizetype size, int seed = 0) {
    QByteArray out;
    out.reserve(size + 128);
    int seq = seed;
    while (out.size() < size) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "12_1215_0531%02d sensor=%03d temp=%d.%d status=OK seq=%08d payload=abcdef\n",
                      seq % 60, seq % 997, 20 + seq % 7, seq % 10, seq);
        out += line;
        ++seq;
    }
    out.truncate(size);
    return out;
}

// Hex view text: two upper-case digits and a blank per byte, no line breaks.
QByteArray HexData(qsizetype size, unsigned seed = 1) {
    QByteArray out(size, Qt::Uninitialized);
    unsigned x = seed;
    for (qsizetype i = 0; i + 2 < size; i += 3) {
        x = x * 1103515245u + 12345u;
        const auto b = static_cast<unsigned char>(x >> 16);
        FormatHex(&b, 1, out.data() + i);
    }
    for (qsizetype i = size - size % 3; i < size; ++i) {
        out[i] = '0';
    }
    return out;
}

void Fill(RichView& view, qsizetype total, bool hex) {
    const qsizetype piece = 4 << 20;
    for (qsizetype done = 0; done < total; done += piece) {
        const qsizetype n = std::min(piece, total - done);
        view.AppendUtf8(hex ? HexData(n, unsigned(done)) : TextData(n, int(done / 70)));
    }
    view.FinishLayout();
}

// An append as the drain does it: insert, scroll to the bottom (posted by the drain, run here at
// once) and the paint that follows. Pending events are handled outside the timing.
double AppendAndPaint(RichView& view, const QByteArray& data) {
    QApplication::processEvents();
    QElapsedTimer t;
    t.start();
    view.AppendUtf8(data);
    view.ScrollToBottom();
    view.viewport()->repaint();
    const double ms = Ms(t);
    QApplication::processEvents();
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double AppendFigure(RichView& view, bool hex, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const QByteArray data = hex ? HexData(100 * 1024, unsigned(i)) : TextData(100 * 1024, i);
        times.push_back(AppendAndPaint(view, data));
    }
    return Median(times);
}

double Paint(RichView& view) {
    QElapsedTimer t;
    t.start();
    view.viewport()->repaint();
    return Ms(t);
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const qsizetype scale = quick ? 20 : 1;
    const qsizetype big = 100'000'000 / scale;
    const qsizetype rerender = 30'000'000 / scale;
    const qsizetype findSize = 10'000'000 / scale;
    std::printf("receive view figures%s (800 x 600, offscreen)\n", quick ? " [quick]" : "");
    std::printf(
        "QPlainTextEdit on this machine, for comparison: append 94 ms at 0.6 M characters and "
        "2 s at 10 M; re-render 30 M hex 11-16 s, 1.2 GB peak; repaint 0.5 s; 50,000 "
        "highlights > 180 s\n\n");

    RichView view;
    view.resize(800, 600);
    view.show();
    QApplication::processEvents();

    // Appends of 100 KB with the paint that follows, into an empty view and a full one.
    for (int hex = 0; hex < 2; ++hex) {
        view.Clear();
        const double empty = AppendFigure(view, hex, 9);
        view.Clear();
        malloc_trim(0);
        const long before = StatusKb("VmRSS:");
        QElapsedTimer fill;
        fill.start();
        Fill(view, big, hex);
        const double fillMs = Ms(fill);
        malloc_trim(0);
        const double held = (StatusKb("VmRSS:") - before) * 1024.0 / view.TextLength();
        const double full = AppendFigure(view, hex, 9);
        std::printf("append 100 KB %-4s + paint: %7.2f ms at 0, %7.2f ms at %lld M characters "
                    "(goal <= 5 ms, within x2)\n",
                    hex ? "hex" : "text", empty, full, (long long)(big / 1'000'000));
        std::printf("  filled in %.0f ms (data made in 4 MB pieces, appended, indexed); %lld rows; "
                    "%.2f bytes per character held\n",
                    fillMs, (long long)view.Layout().RowCount(), held);
    }

    // For comparison: text outside Latin-1 takes the slower path of the store and the index.
    {
        RichView cjk;
        cjk.resize(800, 600);
        cjk.show();
        QApplication::processEvents();
        QByteArray data;
        while (data.size() < 100 * 1024) {
            data +=
                "\xE6\x8E\xA5\xE6\x94\xB6\xE6\x95\xB0\xE6\x8D\xAE \xE6\xB8\xA9\xE5\xBA\xA6=21.5 "
                "\xE7\x8A\xB6\xE6\x80\x81\xE6\xAD\xA3\xE5\xB8\xB8\n";
        }
        const double first = AppendAndPaint(cjk, data);
        const double again = AppendAndPaint(cjk, data);
        std::printf("append 100 KB UTF-8 Chinese text + paint: %.2f ms the first time (glyph "
                    "measuring), %.2f ms after\n",
                    first, again);
    }

    // Paint of one screen at several scroll positions, and jumps, with the full hex view.
    {
        QScrollBar* bar = view.verticalScrollBar();
        std::printf("paint one screen at %lld M characters:",
                    (long long)(view.TextLength() / 1'000'000));
        double worstFirst = 0;
        double worstMedian = 0;
        for (int share : {0, 10, 33, 50, 77, 99, 100}) {
            bar->setValue(int(qint64(bar->maximum()) * share / 100));
            const double first = Paint(view);
            std::vector<double> again;
            for (int i = 0; i < 5; ++i) {
                again.push_back(Paint(view));
            }
            const double median = Median(again);
            worstFirst = std::max(worstFirst, first);
            worstMedian = std::max(worstMedian, median);
            std::printf(" %d%%: %.2f/%.2f ms;", share, first, median);
        }
        std::printf("\n  (first paint after the scroll / median of 5 more) worst %.2f / %.2f ms "
                    "(goal <= 5 ms)\n",
                    worstFirst, worstMedian);
        QElapsedTimer t;
        t.start();
        view.ScrollToTop();
        view.viewport()->repaint();
        const double toTop = Ms(t);
        t.restart();
        view.ScrollToBottom();
        view.viewport()->repaint();
        const double toEnd = Ms(t);
        std::printf(
            "jump to start + paint: %.2f ms; jump to end + paint: %.2f ms (goal <= 10 ms)\n", toTop,
            toEnd);
    }

    // Resize re-wrap of the full view: the visible part at once, the rest in the background.
    {
        view.ScrollToBottom();
        QApplication::processEvents();
        QElapsedTimer t;
        t.start();
        view.resize(700, 600); // delivers the resize event at once: the view is shown
        view.viewport()->repaint();
        const double visible = Ms(t);
        if (view.Layout().Width() != (view.viewport()->width() - 2 * view.LeftMargin()) * 64) {
            std::printf("(resize event not delivered at once)\n");
        }
        const bool doneAtOnce = view.IsLayoutCurrent();
        while (!view.IsLayoutCurrent()) {
            QApplication::processEvents();
        }
        const double all = Ms(t);
        std::printf("resize re-wrap of %lld M characters: visible part %.2f ms (goal < 20 ms)%s, "
                    "complete in the background after %.0f ms\n",
                    (long long)(view.TextLength() / 1'000'000), visible,
                    doneAtOnce ? " [finished at once]" : "", all);
        view.resize(800, 600);
        QApplication::processEvents();
        view.FinishLayout();
    }

    // Replace the content with a re-rendered hex store and paint; peak memory of the operation.
    {
        view.Clear();
        QApplication::processEvents();
        malloc_trim(0); // give the freed content back, so that the baseline is the empty view
        const long before = StatusKb("VmRSS:");
        ResetPeak();
        QElapsedTimer t;
        t.start();
        QByteArray block = HexData(rerender); // the formatted block of the re-render
        const double format = Ms(t);
        view.Clear();
        view.AppendUtf8(block);
        block = QByteArray();
        view.ScrollToBottom();
        view.viewport()->repaint();
        const double total = Ms(t);
        const long peak = StatusKb("VmHWM:");
        malloc_trim(0);
        const long after = StatusKb("VmRSS:");
        std::printf("replace with %lld M hex characters + paint: %.1f ms (formatting the block "
                    "%.1f ms; goal <= 300 ms)\n",
                    (long long)(rerender / 1'000'000), total, format);
        std::printf("  peak memory above the empty view: %.2f bytes per character with the "
                    "formatted block, %.2f held by the view afterwards (goal <= 3)\n",
                    (peak - before) * 1024.0 / rerender, (after - before) * 1024.0 / rerender);

        // A find of one digit in that hex view: millions of highlights.
        const long rss = StatusKb("VmRSS:");
        t.restart();
        const int found = view.HighlightAll("0", QColor(255, 181, 181));
        view.viewport()->repaint();
        const double ms = Ms(t);
        malloc_trim(0);
        std::printf("  find + highlight of \"0\" there: %d occurrences in %.0f ms, %.0f MB more\n",
                    found, ms, (StatusKb("VmRSS:") - rss) / 1024.0);
    }

    // Find and highlight 50,000 occurrences in 10 M characters, then appends and paints.
    {
        view.Clear();
        const qsizetype lines = findSize / 200;
        QByteArray data;
        data.reserve(findSize);
        for (qsizetype i = 0; i < lines; ++i) {
            QByteArray line = TextData(199, int(i));
            line.replace(100, 5, "ERR42");
            line[198] = '\n';
            data += line;
            data += ' ';
        }
        view.AppendUtf8(data);
        view.FinishLayout();
        view.ScrollToBottom();
        const double appendBefore = AppendFigure(view, false, 5);
        const double paintBefore = Paint(view);
        QElapsedTimer t;
        t.start();
        const int found = view.HighlightAll("err42", QColor(255, 255, 127));
        view.viewport()->repaint();
        const double ms = Ms(t);
        const double appendAfter = AppendFigure(view, false, 5);
        const double paintAfter = Paint(view);
        std::printf(
            "find + highlight %d occurrences in %lld M characters: %.1f ms (goal <= 200 ms)\n",
            found, (long long)(findSize / 1'000'000), ms);
        std::printf("  append 100 KB + paint before/after: %.2f / %.2f ms; paint %.2f / %.2f ms\n",
                    appendBefore, appendAfter, paintBefore, paintAfter);
    }
    return 0;
}
