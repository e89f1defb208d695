// Re-render of a full receive store through the right bar ("H" switched): a 10 MB store of
// log-like text formatted as hex (30 M characters) and back as text into an 800 x 600 view, with
// the paint that follows, and the peak memory above the empty view. Offscreen.
// Usage: rerender_bench [MB]   (default 10)
#include "panels/RightDlg.h"
#include "receive/MyRichEdit.h"
#include "receive/ReceivePipeline.h"
#include "settings/CharFormat.h"

#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>

namespace {

// Finds the status line that starts with key and returns its number in kB, or -1 when no line
// matches. The key must include the colon: for "VmRSS:" the text is read from offset 7, past the
// separator, and atol skips the blanks before the digits.
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0) {
            return std::atol(line.c_str() + n + 1);
        }
    }
    return -1;
}

// Writing 5 to clear_refs makes the kernel lower VmHWM to the present resident size. Without it,
// each Figure after the first would report the highest peak of the whole process so far.
void ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// The parts of the main window the right bar uses.
class Host : public QWidget, public RightBarHost, public ReceiveSink, public ReceiveViewHost {
public:
    // No layout manages the two children, so the view stays at 800 x 600 and each paint covers the
    // same area. The bar starts 2 pixels right of it.
    Host() {
        m_view = new CMyRichEdit(*this, this);
        m_view->setGeometry(0, 0, 800, 600);
        m_bar = new CRightDlg(*this, this);
        m_bar->move(802, 0);
        resize(840, 600);
    }
    ReceivePipeline& ReceiveStore() override { return m_rx; }
    CMyRichEdit& ReceiveView() override { return *m_view; }
    const CharFormat& ReceiveFormat() override { return m_format; }
    // HexView and HexShown both read this one flag, so the pipeline and the view cannot disagree
    // about the form.
    void SetHexView(bool hex) override { m_hexView = hex ? 1 : 0; }
    bool RxPaused() override { return m_rxPaused != 0; }
    void SetRxPaused(bool paused) override { m_rxPaused = paused ? 1 : 0; }
    void ResetTxCount() override { m_txCount = 0; }
    void UpdateRxCount() override {}
    void UpdateTxCount() override {}
    void ShowStatusFor(const QString&, int) override {}
    bool PortOpen() override { return false; }
    void SetPortStateIcon(int) override {}
    void ToggleCompact() override {}
    void ToggleBottomBar() override {}
    void RepaintMainWindow() override {}
    std::string OpenFileDir() override { return {}; }
    CommandWord CurrentCommandWord() override { return {}; }
    bool ClearOnCommand() override { return false; }
    bool ExpandOnCommand() override { return false; }
    void SendClearCommand() override {}
    void SendExpandCommand() override {}
    bool Paused() override { return false; }
    bool HexView() override { return m_hexView != 0; }
    std::string CaptureFile() override { return {}; }
    void CaptureFailed(bool, int) override {}
    void AppendToView(const char*, std::size_t) override {}
    void ShowRxCount(uint64_t) override {}
    void ShowStoreFull(bool) override {}
    uint64_t DrainedCount() override { return m_rx.DrainedSize(); }
    bool HexShown() override { return m_hexView != 0; }
    void PostClearDisplay() override {}
    void TimeStampsChanged() override {}

    ReceivePipeline m_rx{*this};
    CMyRichEdit* m_view = nullptr;
    CRightDlg* m_bar = nullptr;
    CharFormat m_format;
    std::atomic<int> m_hexView{0};
    std::atomic<int> m_rxPaused{0};
    int64_t m_txCount = 0;
};

// Switches "H" as a click does and paints; prints time and memory.
void Figure(Host& host, bool hex, uint64_t stored) {
    // The baseline must be the empty view: the text of the previous run is dropped, pending events
    // run, and malloc_trim hands freed heap back before VmRSS is read.
    host.m_view->Clear();
    QApplication::processEvents();
    malloc_trim(0);
    const long before = StatusKb("VmRSS:");
    ResetPeak();
    QElapsedTimer t;
    t.start();
    host.m_bar->SetChecked(IDC_RIGHT_HEX, hex);
    host.m_bar->RerenderReceiveView();
    const double render = t.nsecsElapsed() / 1e6;
    // repaint() paints before it returns, where update() would only post an event and leave the
    // paint out of the total. The timer keeps running, so total includes render.
    host.m_view->viewport()->repaint();
    const double total = t.nsecsElapsed() / 1e6;
    const long peak = StatusKb("VmHWM:");
    const double characters = static_cast<double>(host.m_view->TextLength());
    std::printf("re-render %.1f MB store as %s (%.1f M characters) + paint: %.1f ms "
                "(re-render alone %.1f ms; goal <= 300 ms)\n",
                stored / 1e6, hex ? "hex" : "text", characters / 1e6, total, render);
    // The kB are turned into bytes first: a rise of 87,891 kB over 30 M characters gives 3.00.
    std::printf("  peak memory above the empty view: %.2f bytes per character (goal <= 3)\n",
                (peak - before) * 1024.0 / characters);
}

} // namespace

int main(int argc, char** argv) {
    // Must come before QApplication is constructed, which picks the platform then. A platform
    // already named in the environment is kept.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    const uint64_t size = megabytes * 1'000'000;

    Host host;
    // A hidden widget ignores repaint(), so the host has to be shown before the figures are taken.
    host.show();
    QApplication::processEvents();
    host.m_rx.Initialise(115200);
    // Log-like lines, in chunks as the receive hook hands them over.
    std::string data;
    // Whole lines are added until size is reached, and the resize below cuts the excess. At 45
    // bytes a line, 10,000,000 bytes take 222,223 lines, of which 35 bytes are cut.
    for (int seq = 0; data.size() < size; ++seq) {
        char line[128];
        std::snprintf(line, sizeof line, "sensor=%03d temp=%d.%d status=OK seq=%08d\r\n", seq % 997,
                      20 + seq % 7, seq % 10, seq);
        data += line;
    }
    data.resize(size);
    for (std::size_t at = 0; at < data.size(); at += 1023) {
        // The last chunk may be shorter: 10,000,000 bytes make 9,775 full chunks and one of 175.
        const std::size_t n = std::min<std::size_t>(1023, data.size() - at);
        host.m_rx.AppendReceived(n, reinterpret_cast<const unsigned char*>(data.data()) + at);
    }
    data = std::string();
    {
        // The read position is moved under the receive lock, and the enclosing block releases it
        // before the re-renders start.
        std::lock_guard<std::recursive_mutex> guard(g_rxLock);
        host.m_rx.m_rxReadPos = host.m_rx.StoredSize(); // everything drained
    }
    std::printf("receive store: %llu bytes in the receive log (%llu on disk)\n",
                (unsigned long long)host.m_rx.StoredSize(),
                (unsigned long long)host.m_rx.Log()->WrittenSize());

    // The host starts in text form, so each of the three calls really changes the form. The second
    // hex run shows the cost once the process has already rendered both forms.
    Figure(host, true, size);
    Figure(host, false, size);
    Figure(host, true, size);
    return 0;
}
