// Received bytes all the way to the view: the device simulator streams 64 MB as fast as the line
// takes them while the main window runs (offscreen), once in text and once in hex form.
// Prints MB/s into the receive log (ingest) and through to the view, the longest stall of the
// user interface (the longest gap between two drain ticks), peak memory per MB received, the
// resident memory at the end and bytes lost.
// Usage: pipeline_throughput [MB]   (build with -DCMAKE_BUILD_TYPE=Release for the figures)
#include "app/TarvoDlg.h"
#include "tools/DeviceSim.h"

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    return 0;
}

// The main window, with the gaps between its drain ticks recorded.
class MeasuredDlg : public CTarvoDlg {
public:
    qint64 longestGapMs = 0;
    QElapsedTimer sinceTick;

protected:
    void OnTimer(int id) override {
        if (id == TIMER_RX_DRAIN) {
            if (sinceTick.isValid()) {
                longestGapMs = std::max(longestGapMs, sinceTick.elapsed());
            }
            sinceTick.start();
        }
        CTarvoDlg::OnTimer(id);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const uint64_t total = megabytes << 20;

    const auto work =
        std::filesystem::temp_directory_path() / ("tarvo-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(work / "ports");
    std::filesystem::current_path(work);
    setenv("TARVO_PORTS_DIR", (work / "ports").c_str(), 1);

    // The bottom bar opens the configured port by itself, half a second after start.
    {
        std::ofstream ini("TARVO.ini");
        ini << "[COM_SETTING]\nPortNum=COM8\nBitRate=921600\n";
    }
    QApplication app(argc, argv);
    std::string error;
    auto sim = SimDevice::Create((work / "ports").string(), 8, &error);
    if (!sim) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    MeasuredDlg dlg;
    dlg.resize(800, 600);
    dlg.show();
    QElapsedTimer opening;
    opening.start();
    while (!dlg.PortOpen() && opening.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (!dlg.PortOpen()) {
        std::fprintf(stderr, "the simulated port did not open\n");
        return 1;
    }

    std::printf("%-5s %6s %12s %12s %14s %12s %10s %8s\n", "form", "MB", "ingest MB/s", "view MB/s",
                "longest stall", "peak MB/MB", "RSS MB", "lost");
    int failures = 0;
    for (int hex = 0; hex <= 1; ++hex) {
        dlg.ClearReceive();
        dlg.SetHexView(hex != 0);
        const long rssBefore = StatusKb("VmRSS:");
        dlg.longestGapMs = 0;
        dlg.sinceTick.invalidate();
        sim->StartStream(0, total);
        QElapsedTimer clock;
        clock.start();
        double ingestSeconds = 0;
        // Done when everything arrived and was drained into the view.
        while (true) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents); // as exec() would
            if (ingestSeconds == 0 && dlg.Received().ReceivedCount() >= total) {
                ingestSeconds = clock.nsecsElapsed() / 1e9;
            }
            if (dlg.Received().DrainedSize() >= total || clock.elapsed() > 600000) {
                break;
            }
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (ingestSeconds == 0) {
            ingestSeconds = seconds;
        }
        uint64_t lost = total;
        {
            // Every stored byte compared with what the simulator sent, read back from the log.
            const uint64_t got = dlg.Received().StoredSize();
            uint64_t wrong = 0;
            std::vector<unsigned char> piece(1 << 20);
            for (uint64_t at = 0; at < got;) {
                const std::size_t n =
                    dlg.ReceiveStoreForTest().ReadStore(at, piece.data(), piece.size());
                if (n == 0) {
                    break;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    wrong += piece[i] != SimDevice::StreamByte(at + i);
                }
                at += n;
            }
            lost = (got < total ? total - got : 0) + wrong;
        }
        const long peak = StatusKb("VmHWM:");
        std::printf("%-5s %6llu %12.1f %12.1f %11lld ms %12.2f %10.1f %8llu\n",
                    hex ? "hex" : "text", static_cast<unsigned long long>(megabytes),
                    megabytes / ingestSeconds, megabytes / seconds,
                    static_cast<long long>(dlg.longestGapMs),
                    (peak - rssBefore) / 1024.0 / static_cast<double>(megabytes),
                    StatusKb("VmRSS:") / 1024.0, static_cast<unsigned long long>(lost));
        failures += lost != 0;
        sim->WaitStreamDone(10000);
    }
    dlg.ComxForTest().Close(500);
    sim.reset();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    return failures == 0 ? 0 : 1;
}
