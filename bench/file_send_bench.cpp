// File send of a large file while the main window runs (offscreen), to a device on a
// pseudo-terminal that reads and drops what comes (so only Tarvo's own memory is measured):
// the time the window thread spends in Send before the first chunk (the start), the resident
// memory the send adds while it runs, the longest file-send tick and the rate it reaches.
// The file is sparse (made with ftruncate), so it costs no disk; its holes read as zeros.
// Usage: file_send_bench [--gb N] [--baud RATE] [--seconds S]   (default 1.5 GB, 20000000, 3)
#include "app/TarvoDlg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

long RssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

// The main window, with the time each file-send tick takes.
class MeasuredDlg : public CTarvoDlg {
public:
    qint64 longestTickUs = 0;

protected:
    void OnTimer(int id) override {
        if (id != TIMER_FILE_SEND) {
            CTarvoDlg::OnTimer(id);
            return;
        }
        QElapsedTimer tick;
        tick.start();
        CTarvoDlg::OnTimer(id);
        longestTickUs = std::max(longestTickUs, tick.nsecsElapsed() / 1000);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    double gigabytes = 1.5;
    long baud = 20000000;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--gb") == 0) {
            gigabytes = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--baud") == 0) {
            baud = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        }
    }
    const auto length = static_cast<off_t>(gigabytes * (1u << 30));

    const auto work =
        std::filesystem::temp_directory_path() / ("tarvo-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(work / "ports");
    std::filesystem::current_path(work);
    setenv("TARVO_PORTS_DIR", (work / "ports").c_str(), 1);
    {
        std::ofstream ini("TARVO.ini");
        ini << "[COM_SETTING]\nPortNum=COM8\nBitRate=" << baud << "\n[SEND]\nFileSend=1\n";
    }
    const std::string path = (work / "big.bin").string();
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, length) != 0) {
            std::fprintf(stderr, "cannot make %s\n", path.c_str());
            return 1;
        }
        ::close(fd);
    }

    // The device: its side of the line reads everything and keeps nothing.
    int master = -1;
    int line = -1;
    char tty[256] = {};
    if (::openpty(&master, &line, tty, nullptr, nullptr) != 0 ||
        ::symlink(tty, (work / "ports" / "COM8").c_str()) != 0) {
        std::fprintf(stderr, "cannot make the device's pseudo-terminal\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread device([&] {
        static char buf[1 << 16];
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                [[maybe_unused]] const ssize_t n = ::read(master, buf, sizeof buf);
            }
        }
    });

    QApplication app(argc, argv);
    MeasuredDlg dlg;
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
    dlg.BottomBar().ControlAs<QLineEdit>(IDC_LINE1)->setText(QString::fromStdString(path));
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    const long rssBefore = RssKb();
    QElapsedTimer start;
    start.start();
    dlg.BottomBar().SendLine1(); // what the Send button runs
    const double startMs = start.nsecsElapsed() / 1e6;
    if (!dlg.FileSending()) {
        std::fprintf(stderr, "the send did not start\n");
        return 1;
    }
    long rssPeak = RssKb();
    long rssFirstSecond = 0;
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < seconds * 1000 && dlg.FileSending()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        rssPeak = std::max(rssPeak, RssKb());
        if (rssFirstSecond == 0 && running.elapsed() >= 1000) {
            rssFirstSecond = rssPeak;
        }
    }
    const double ranSeconds = running.nsecsElapsed() / 1e9;
    const uint64_t sent = dlg.FileSend().m_fileSent;
    const std::size_t buffer = dlg.FileSend().BufferCapacity();
    if (dlg.FileSending()) {
        dlg.BottomBar().SendLine1(); // Stop
    }

    std::printf("file %.2f GB (sparse), %ld baud, sent for %.1f s\n", gigabytes, baud, ranSeconds);
    std::printf("%-34s %12s   %s\n", "figure", "value", "goal");
    std::printf("%-34s %9.3f ms   instant (well under a 16 ms frame)\n",
                "window thread in Send (start)", startMs);
    std::printf("%-34s %9.1f MB   flat (about one chunk, %zu bytes here)\n",
                "resident memory added, first 1 s", (rssFirstSecond - rssBefore) / 1024.0, buffer);
    std::printf("%-34s %9.1f MB   the same as after 1 s\n", "resident memory added, all",
                (rssPeak - rssBefore) / 1024.0);
    std::printf("%-34s %9.3f ms   short (one chunk read and issued)\n", "longest file-send tick",
                dlg.longestTickUs / 1000.0);
    std::printf("%-34s %9.2f MB/s %s\n", "sent", sent / ranSeconds / (1 << 20),
                "the line rate (baud / 10 bytes a second)");

    dlg.ComxForTest().Close(500);
    stop = true;
    device.join();
    ::close(master);
    ::close(line);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    return 0;
}
