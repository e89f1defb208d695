// The plot's figures against its goals: how fast received lines are parsed into samples (goal:
// 1 MB/s of lines with a core to spare), how long a redraw after a zoom or pan takes at 1 M,
// 10 M and 100 M samples in 8 series (goal: <= 16 ms) and the memory the samples take beyond
// the program's own (goal: <= 100 MB); beside them, where Qt Charts is built in, a QLineSeries
// chart of the same data in the same run.
// Usage: plot_bench [--max N] [--no-charts] [--cold]   (samples per series at most, default
//   100000000; without the Qt Charts runs; the system's file cache dropped before each first
//   redraw, as root)
//   (build with -DCMAKE_BUILD_TYPE=Release for the figures; runs offscreen unless
//    QT_QPA_PLATFORM says otherwise)
#include "plot/LineParser.h"
#include "plot/LineSplitter.h"
#include "plot/PlotData.h"
#include "plot/PlotView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef TARVO_BENCH_CHARTS
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QValueAxis>
#endif

namespace {

constexpr int kSeries = 8;
constexpr size_t kLineBytes = 8 * 11; // 8 fields of "+0.1234567," (the last ends in CR LF)

double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double RssMb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6) / 1024.0;
        }
    }
    return 0;
}

double Wave(int series, uint64_t sample) {
    const double t = double(sample) / 1000.0;
    return std::sin(t * (series + 1)) * (series + 1) + 0.1 * std::sin(double(sample) * 0.7);
}

// Line k of a device that prints 8 numbers a line, each line the same length, so that any
// byte of the stream is known without the ones before it.
void Line(uint64_t sample, char* out) {
    for (int s = 0; s < kSeries; ++s) {
        std::snprintf(out + s * 11, 12, "%+.7f,", std::clamp(Wave(s, sample) / 10, -0.999, 0.999));
    }
    out[kLineBytes - 2] = '\r';
    out[kLineBytes - 1] = '\n';
}

// The receive log of such a device after n lines, made up as it is read.
class WaveLog : public RichSource {
public:
    explicit WaveLog(uint64_t lines) : m_lines(lines) {}
    uint64_t Size() const { return m_lines * kLineBytes; }
    size_t Read(uint64_t position, void* destination, size_t n) override {
        n = size_t(std::min<uint64_t>(n, Size() - std::min(position, Size())));
        auto* out = static_cast<char*>(destination);
        char line[kLineBytes + 1];
        for (size_t done = 0; done < n;) {
            const uint64_t at = position + done;
            Line(at / kLineBytes, line);
            const size_t from = size_t(at % kLineBytes);
            const size_t take = std::min(n - done, kLineBytes - from);
            std::memcpy(out + done, line + from, take);
            done += take;
        }
        return n;
    }
    uint64_t Generation() const override { return 0; }

private:
    uint64_t m_lines;
};

void Goal(const std::string& what, const std::string& figure, const std::string& goal) {
    std::printf("%-52s %-40s goal: %s\n", what.c_str(), figure.c_str(), goal.c_str());
    std::fflush(stdout);
}

std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The first redraw of the view as it stands (painted at once, as the user waits for it after a
// zoom), and the fastest of two more, in ms. Painted into one image kept for all of them, as a
// window paints into its kept backing store: a grab would make a new image each time.
struct Redrawn {
    double first = 0, again = 0;
};
// With --cold, the system's cache of files is dropped before each first redraw (as root): the
// envelopes' pages must come from the disk, as after a long time or a busy machine.
bool g_cold = false;

void DropFileCache() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "1\n";
}

Redrawn Redraw(QWidget& view) {
    Redrawn r;
    if (g_cold) {
        DropFileCache();
    }
    QImage image(view.size(), QImage::Format_RGB32);
    image.fill(0);
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        view.render(&image);
        const double ms = timer.nsecsElapsed() / 1e6;
        if (i == 0) {
            r.first = ms;
        } else {
            r.again = i == 1 ? ms : std::min(r.again, ms);
        }
    }
    return r;
}

void SamplesRun(uint64_t samples, const std::string& dir) {
    const double rssBefore = RssMb();
    WaveLog log(samples);
    PlotData data(dir);
    const double cpu0 = CpuMs();
    QElapsedTimer timer;
    timer.start();
    while (!data.Catch(log, log.Size(), size_t(64) << 20)) {
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double cpu = CpuMs() - cpu0;
    const double mb = double(log.Size()) / (1 << 20);
    const std::string size =
        samples >= 1000000 ? std::to_string(samples / 1000000) + " M" : std::to_string(samples);
    if (data.Samples() != samples || data.SeriesCount() != kSeries) {
        std::printf("the plot holds %llu samples in %zu series, not %llu in 8\n",
                    (unsigned long long)data.Samples(), data.SeriesCount(),
                    (unsigned long long)samples);
    }
    Goal(size + " samples x 8: read and parsed",
         Fmt("%.0f MB in %.1f s = %.1f MB/s", mb, seconds, mb / seconds),
         Fmt("1 MB/s with a core to spare (%.0f ms CPU per MB)", cpu / mb));

    PlotView view;
    view.resize(1000, 500);
    view.SetData(&data);
    view.show();
    QApplication::processEvents();
    view.FitAll();
    const Redrawn all = Redraw(view);
    // Twenty wheel steps into the middle.
    view.SetFollow(false, 1);
    const QRect area = view.PlotArea();
    for (int i = 0; i < 20; ++i) {
        QWheelEvent wheel(QPointF(area.center()), view.mapToGlobal(QPointF(area.center())),
                          QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(&view, &wheel);
    }
    const Redrawn zoomed = Redraw(view);
    view.SetFollow(true, 1000);
    const Redrawn follow = Redraw(view);
    Goal("  redraw, first (again): all", Fmt("%.1f (%.1f) ms", all.first, all.again), "<= 16 ms");
    Goal("  zoomed in 20 wheel steps", Fmt("%.1f (%.1f) ms", zoomed.first, zoomed.again),
         "<= 16 ms");
    Goal("  following the last 1000", Fmt("%.1f (%.1f) ms", follow.first, follow.again),
         "<= 16 ms");
    Goal("  memory beyond the program's",
         Fmt("%.1f MB (RSS %.0f MB)", RssMb() - rssBefore, RssMb()), "<= 100 MB");
}

#ifdef TARVO_BENCH_CHARTS
void ChartsRun(uint64_t samples) {
    const double rssBefore = RssMb();
    QElapsedTimer timer;
    timer.start();
    auto* chart = new QChart;
    for (int s = 0; s < kSeries; ++s) {
        QList<QPointF> points;
        points.reserve(qsizetype(samples));
        for (uint64_t k = 0; k < samples; ++k) {
            points.append(QPointF(double(k), std::clamp(Wave(s, k) / 10, -0.999, 0.999)));
        }
        auto* series = new QLineSeries;
        series->replace(points);
        chart->addSeries(series);
    }
    chart->createDefaultAxes();
    chart->legend()->hide();
    QChartView view(chart);
    view.resize(1000, 500);
    view.show();
    QApplication::processEvents();
    const double built = timer.nsecsElapsed() / 1e9;
    const Redrawn all = Redraw(*view.viewport());
    auto* x = qobject_cast<QValueAxis*>(chart->axes(Qt::Horizontal).value(0));
    if (x != nullptr) {
        const double middle = double(samples) / 2;
        x->setRange(middle - double(samples) / 200, middle + double(samples) / 200);
    }
    const Redrawn zoomed = Redraw(*view.viewport());
    const std::string size =
        samples >= 1000000 ? std::to_string(samples / 1000000) + " M" : std::to_string(samples);
    Goal("  Qt Charts, " + size + " x 8: redraw all / a hundredth",
         Fmt("%.1f / %.1f ms (built in %.1f s)", all.first, zoomed.first, built),
         "the plot's beside it");
    Goal("  Qt Charts memory", Fmt("%.0f MB", RssMb() - rssBefore), "");
}
#endif

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    uint64_t max = 100000000;
    bool charts = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--max") == 0 && i + 1 < argc) {
            max = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--no-charts") == 0) {
            charts = false;
        } else if (std::strcmp(argv[i], "--cold") == 0) {
            g_cold = true;
        } else {
            std::fprintf(stderr, "usage: plot_bench [--max N] [--no-charts] [--cold]\n");
            return 2;
        }
    }
    (void)charts; // without Qt Charts built in, there is nothing to leave out
    QApplication app(argc, argv);
    const auto dir =
        std::filesystem::temp_directory_path() / ("tarvo-plot-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    // Parsing alone: 64 MB of lines through the splitter and the parser.
    {
        WaveLog log(uint64_t(64 << 20) / kLineBytes);
        std::vector<char> bytes(log.Size());
        log.Read(0, bytes.data(), bytes.size());
        LineSplitter splitter;
        LineParser parser;
        std::vector<double> values;
        uint64_t lines = 0;
        const double cpu0 = CpuMs();
        splitter.Feed(bytes.data(), bytes.size(), 0, [&](const LineSplitter::Line& line) {
            lines += parser.Parse(line.text, values) ? 1 : 0;
        });
        const double cpu = CpuMs() - cpu0;
        const double mb = double(bytes.size()) / (1 << 20);
        if (lines != log.Size() / kLineBytes) {
            std::printf("only %llu of the lines gave samples\n", (unsigned long long)lines);
        }
        Goal("Lines of 8 numbers split and parsed",
             Fmt("%.0f MB/s, %.1f M lines/s", mb / (cpu / 1e3), double(lines) / cpu / 1e3),
             ">= 2 MB/s (1 MB/s with a core to spare)");
    }
    for (uint64_t samples : {uint64_t(1000000), uint64_t(10000000), uint64_t(100000000)}) {
        if (samples > max) {
            break;
        }
        SamplesRun(samples, dir.string());
#ifdef TARVO_BENCH_CHARTS
        if (!charts) {
            continue;
        }
        if (samples <= 1000000) {
            ChartsRun(samples);
        } else {
            // Measured once: 15.7 GB and 153 s to build at 10 M x 8.
            Goal("  Qt Charts, " + std::to_string(samples / 1000000) + " M x 8",
                 "not run: 1.6 GB per million samples x 8", "the plot's beside it");
        }
#endif
    }
    std::filesystem::remove_all(dir);
    return 0;
}
