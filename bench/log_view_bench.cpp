// The receive log and the view that renders from it, measured against their goals while the main
// window runs (on the platform QT_QPA_PLATFORM names, offscreen when unset) and the device
// simulator streams as fast as the line takes bytes:
//   - resident memory after 100 MB and after N GB in text and in hex view, the log's disk use;
//   - ingest, and the rate at which the screen shows the bytes: until every byte was drained,
//     every row counted, the view at the end and painted (the rate at which bytes were merely
//     handed to the view is printed beside it);
//   - at N GB: "H" ticked and unticked, jumps to start and end, a resize, "Clr" and the disk
//     space it gives back;
//   - find of 50,000 occurrences in 1 GB: right after the fill, once the rows are counted, and
//     with a click every 10 ms, with how long a click waits meanwhile;
//   - keystroke and click latency under a full-speed stream, and when in it the worst came;
//   - CPU share at an 80-character line every 7 ms and at 1 MB/s in text view (and idle), in
//     process; bench/user_cost.sh measures the real program beside picocom from outside.
// Every time is measured once, as it comes; nothing is warmed up or repeated for a better figure.
// MB and GB are 2^20 and 2^30 bytes.
// With --stamps, only the cost of time stamps: each form streamed with them off and on, twice,
// in one run, and the memory the arrival times take, at full speed and at 11.5 KB/s.
// With --screen, what the screen shows of ASCII lines, random bytes and the simulator's stream in
// both forms at full speed, then find and latency: for an X display (bench/user_cost.sh).
// Usage: log_view_bench [--gb N] [--quick] [--rate MBps] [--stamps] [--screen]
//   --gb     bytes streamed in each form (default 10 GB; --quick and --stamps: 1 GB; --screen:
//            0.25 GB of each kind)
//   --rate   the streams' pace (default 0: as fast as the line takes them). The log stops
//            storing when its writer falls far behind, so on a disk slower than the
//            pseudo-terminal the figures at N GB need a pace the disk keeps up with.
//        (build with -DCMAKE_BUILD_TYPE=Release for the figures)
#include "app/TarvoDlg.h"
#include "tools/DeviceSim.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/statvfs.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MB = uint64_t(1) << 20;
constexpr uint64_t GB = uint64_t(1) << 30;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double MsSince(int64_t startNs) {
    return (NowNs() - startNs) / 1e6;
}

std::string Fmt(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void Progress(const char* format, ...) {
    static const int64_t start = NowNs();
    std::fprintf(stderr, "[%6.1f s] ", (NowNs() - start) / 1e9);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Ends the run when the user-interface thread stays away from the event loop for minutes: a
// hung program then gives a message instead of a bench that never ends.
class Watchdog {
public:
    static constexpr int64_t kLimitNs = int64_t(300) * 1000000000;

    Watchdog() : m_thread([this] { Run(); }) {}
    ~Watchdog() {
        m_stop = true;
        m_thread.join();
    }
    void Beat() { m_lastBeat = NowNs(); }

private:
    void Run() {
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (NowNs() - m_lastBeat > kLimitNs) {
                std::fprintf(stderr,
                             "the user-interface thread has not returned to the event loop for "
                             "%lld s: giving up\n",
                             static_cast<long long>(kLimitNs / 1000000000));
                std::_Exit(3);
            }
        }
    }

    std::atomic<int64_t> m_lastBeat{NowNs()};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

Watchdog* g_watchdog = nullptr;

void ProcessEvents(QEventLoop::ProcessEventsFlags flags) {
    QApplication::processEvents(flags);
    if (g_watchdog != nullptr) {
        g_watchdog->Beat();
    }
}

std::string SizeText(uint64_t bytes) {
    if (bytes >= GB) {
        return Fmt("%.2f GB", double(bytes) / GB);
    }
    return Fmt("%.1f MB", double(bytes) / MB);
}

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) {
            return std::atol(line.c_str() + n);
        }
    }
    return -1;
}

double RssMb() {
    return StatusKb("VmRSS:") / 1024.0;
}

double PeakMb() {
    return StatusKb("VmHWM:") / 1024.0;
}

// Starts a new peak (VmHWM) from the present resident size.
void ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

uint64_t FreeDiskBytes(const std::string& dir) {
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) {
        return 0;
    }
    return uint64_t(fs.f_bavail) * fs.f_frsize;
}

std::set<int> ThreadIds() {
    std::set<int> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::atoi(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    return ids;
}

// CPU time of one thread of this process, in ns (schedstat; clock ticks from stat without it).
int64_t ThreadCpuNs(int tid) {
    {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        long long ns = 0;
        if (in >> ns) {
            return ns;
        }
    }
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        const size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (fields.size() < 13) {
        return 0;
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    return (std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) * (1000000000 / hz);
}

struct ThreadTime {
    std::string name;
    int64_t ns = 0;
};

std::map<int, ThreadTime> ThreadTimes() {
    std::map<int, ThreadTime> times;
    for (const int tid : ThreadIds()) {
        ThreadTime& t = times[tid];
        std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::getline(comm, t.name);
        if (tid == ::getpid()) {
            t.name = "main (user interface)";
        }
        t.ns = ThreadCpuNs(tid);
    }
    return times;
}

// The threads that took the most CPU between two snapshots, in % of one core.
std::string Busiest(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after,
                    const std::set<int>& simulator, int64_t wallNs) {
    std::vector<std::pair<int64_t, std::string>> used;
    for (const auto& [tid, t] : after) {
        const auto it = before.find(tid);
        const int64_t ns = t.ns - (it != before.end() ? it->second.ns : 0);
        used.emplace_back(ns, simulator.count(tid) != 0 ? "simulator" : t.name);
    }
    std::sort(used.rbegin(), used.rend());
    std::string text;
    for (size_t i = 0; i < used.size() && i < 4; ++i) {
        text += Fmt("%s%s %.2f %%", i == 0 ? "" : ", ", used[i].second.c_str(),
                    100.0 * double(used[i].first) / double(wallNs));
    }
    return text;
}

int64_t ProcessCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The find runs on a worker once the view has FindBusy(); until then HighlightText returns
// when it is done.
template <typename View> bool FindRunning(const View& view) {
    if constexpr (requires {
                      { view.FindBusy() } -> std::convertible_to<bool>;
                  }) {
        return view.FindBusy();
    } else {
        return false;
    }
}

// Input events that carry the time they were posted.
class ProbeMouse : public QMouseEvent {
public:
    ProbeMouse(Type type, const QPointF& local, const QPointF& global,
               const QPointingDevice* device)
        : QMouseEvent(type, local, global, Qt::LeftButton,
                      type == MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier,
                      device),
          postedNs(NowNs()) {}
    const int64_t postedNs;
};

class ProbeKey : public QKeyEvent {
public:
    ProbeKey(Type type, int key, const QString& text)
        : QKeyEvent(type, key, Qt::NoModifier, text), postedNs(NowNs()) {}
    const int64_t postedNs;
};

// Sees the probes arrive (and counts the view's paints); user-interface thread only.
class ProbeFilter : public QObject {
public:
    std::vector<double> clickMs, keyMs;
    std::vector<int64_t> clickAtNs, keyAtNs; // when each was delivered
    uint64_t delivered = 0;
    uint64_t paints = 0;
    QObject* paintTarget = nullptr;

    void Reset() {
        clickMs.clear();
        keyMs.clear();
        clickAtNs.clear();
        keyAtNs.clear();
        delivered = 0;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched == paintTarget) {
            ++paints;
        } else if (auto* mouse = dynamic_cast<ProbeMouse*>(event)) {
            clickMs.push_back((NowNs() - mouse->postedNs) / 1e6);
            clickAtNs.push_back(NowNs());
            ++delivered;
        } else if (auto* key = dynamic_cast<ProbeKey*>(event)) {
            keyMs.push_back((NowNs() - key->postedNs) / 1e6);
            keyAtNs.push_back(NowNs());
            ++delivered;
        }
        return false;
    }
};

// Posts clicks (press and release) to the view and, when given a key target, keystrokes (a
// letter, then a backspace) from a thread of its own, so that a busy user-interface thread
// delays their delivery, not their posting.
class Poster {
public:
    Poster(QWidget* clickTarget, QWidget* keyTarget, std::chrono::milliseconds period)
        : m_click(clickTarget), m_key(keyTarget), m_period(period),
          m_local(clickTarget->width() / 2.0, clickTarget->height() / 2.0),
          m_global(clickTarget->mapToGlobal(m_local)),
          m_device(QPointingDevice::primaryPointingDevice()) {}
    ~Poster() { Stop(); }

    void Start() {
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    uint64_t Posted() const { return m_posted; }

private:
    void Run() {
        // Clicks and keys take turns, half a period apart.
        const auto step = m_key != nullptr ? m_period / 2 : m_period;
        auto next = std::chrono::steady_clock::now();
        bool letter = true;
        for (uint64_t i = 0; !m_stop; ++i) {
            next += step;
            std::this_thread::sleep_until(next);
            if (m_key == nullptr || i % 2 == 0) {
                QCoreApplication::postEvent(
                    m_click, new ProbeMouse(QEvent::MouseButtonPress, m_local, m_global, m_device));
                QCoreApplication::postEvent(m_click, new ProbeMouse(QEvent::MouseButtonRelease,
                                                                    m_local, m_global, m_device));
            } else {
                const int key = letter ? Qt::Key_X : Qt::Key_Backspace;
                const QString text = letter ? QStringLiteral("x") : QStringLiteral("\b");
                QCoreApplication::postEvent(m_key, new ProbeKey(QEvent::KeyPress, key, text));
                QCoreApplication::postEvent(m_key, new ProbeKey(QEvent::KeyRelease, key, text));
                letter = !letter;
            }
            m_posted += 2;
        }
    }

    QWidget* m_click;
    QWidget* m_key;
    std::chrono::milliseconds m_period;
    QPointF m_local, m_global;
    const QPointingDevice* m_device;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_posted{0};
    std::thread m_thread;
};

// Why the log no longer stores, empty while it does.
std::string StopText(const ReceivePipeline& rx) {
    const ReceiveLog* log = rx.Log();
    if (log == nullptr || !log->Full()) {
        return {};
    }
    const char* why = "";
    switch (log->StopReason()) {
    case ReceiveLog::Stop::DiskFull:
        why = "disk full";
        break;
    case ReceiveLog::Stop::WriteFailed:
        why = "write failed";
        break;
    case ReceiveLog::Stop::Backlog:
        why = "writer backlog";
        break;
    case ReceiveLog::Stop::None:
        break;
    }
    return Fmt("the log stopped storing at %s (%s)", SizeText(log->Size()).c_str(), why);
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Max(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// 1 GB of device log lines in which "MARK" occurs exactly 50,000 times, evenly spread; the
// filler holds no "mark" in any case, and none can form across a joint.
class MarkedText {
public:
    static constexpr uint64_t kTotal = GB;
    static constexpr uint64_t kMarks = 50000;

    bool Done() const { return m_produced == kTotal; }
    uint64_t Produced() const { return m_produced; }

    std::string Next(size_t size) {
        static const std::string line =
            "The quick brown fox jumps over the lazy dog 0123456789\r\n";
        std::string out;
        out.reserve(size);
        while (out.size() < size && m_produced < kTotal) {
            // Segment i: filler, then "MARK"; the first kTotal % kMarks segments are a byte
            // longer so that the segments fill kTotal exactly.
            const uint64_t length = kTotal / kMarks + (m_segment < kTotal % kMarks ? 1 : 0);
            const uint64_t filler = length - 4;
            if (m_inSegment < filler) {
                const size_t n =
                    size_t(std::min<uint64_t>(filler - m_inSegment, size - out.size()));
                for (size_t i = 0; i < n; ++i) {
                    out += line[m_fillerPos];
                    m_fillerPos = (m_fillerPos + 1) % line.size();
                }
                m_inSegment += n;
                m_produced += n;
            } else {
                const size_t k = size_t(m_inSegment - filler);
                const size_t n = std::min<size_t>(4 - k, size - out.size());
                out.append(std::string_view("MARK").substr(k, n));
                m_inSegment += n;
                m_produced += n;
                if (m_inSegment == length) {
                    ++m_segment;
                    m_inSegment = 0;
                }
            }
        }
        return out;
    }

private:
    uint64_t m_produced = 0;
    uint64_t m_segment = 0;
    uint64_t m_inSegment = 0;
    size_t m_fillerPos = 0;
};

// The kinds of bytes streamed: the simulator's counter (a line feed every 251 bytes), log lines
// of ASCII, random bytes (mostly invalid UTF-8 in the text form).
enum class Bytes { Simulator, Ascii, Random };

const char* BytesName(Bytes kind) {
    switch (kind) {
    case Bytes::Simulator:
        return "the simulator's stream";
    case Bytes::Ascii:
        return "ASCII log lines";
    case Bytes::Random:
        return "random bytes";
    }
    return "";
}

// Makes the bytes of the kinds the bench sends itself, a piece at a time.
class ByteMaker {
public:
    ByteMaker(Bytes kind, uint64_t total) : m_kind(kind), m_left(total) {}

    std::string Next(size_t size) {
        size = size_t(std::min<uint64_t>(size, m_left));
        std::string out(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            if (m_kind == Bytes::Random) {
                // xorshift64
                m_state ^= m_state << 13;
                m_state ^= m_state >> 7;
                m_state ^= m_state << 17;
                out[i] = static_cast<char>(m_state >> 24);
            } else {
                static const std::string line =
                    "12:00:00.000 sensor 3: temperature 21.5 C, humidity 40 %, ok\r\n";
                out[i] = line[m_at];
                m_at = (m_at + 1) % line.size();
            }
        }
        m_left -= size;
        return out;
    }

private:
    Bytes m_kind;
    uint64_t m_left;
    uint64_t m_state = 0x9E3779B97F4A7C15ull;
    size_t m_at = 0;
};

// A device's log line: 78 characters, CR, LF.
const std::string kDeviceLine = std::string(78, '0') + "\r\n";

struct StreamResult {
    uint64_t total = 0;
    double rss100Received = -1;  // MB, when 100 MB had been received
    double rss100 = -1;          // MB, when 100 MB had reached the view
    uint64_t rss100At = 0;       // bytes in the view at that sample
    double rssEnd = 0, peak = 0; // MB
    double ingestS = 0;
    double viewS = 0;   // until every byte was handed to the view
    double screenS = 0; // until the screen showed the end with every row counted
    uint64_t drained = 0;
    uint64_t diskBytes = 0;
    bool intact = false;
    std::string stopped; // why the log stopped storing, if it did
};

// Where a figure was taken: the view at its end, and how far down its top row is.
struct Place {
    bool atBottom = false;
    double topPct = 0;
};

struct ViewResult {
    double paintMs = 0;
    double homeMs = 0, homePaintMs = 0, endMs = 0, endPaintMs = 0;
    Place home, end;
    // "H" toggled away from this form and back: toggle call and first paint, and where the
    // view stood then.
    double awayMs = 0, awayPaintMs = 0, backMs = 0, backPaintMs = 0;
    Place away, back;
    double toggleRowsS = 0; // until the row index was current again after the toggles
    bool toggleRowsDone = false;
    double resizeMs = 0, resizeWaitMs = 0, resizePaintMs = 0, rewrapS = 0;
    bool rewrapDone = false;
    double clearMs = 0, clearPaintMs = 0;
    uint64_t diskBefore = 0, diskAfter = 0;
    int64_t freedBytes = 0; // filesystem free space gained a second after the clear
};

// Background work after a toggle or a resize is waited for this long at most; the next figure
// may then overlap with what is left of it.
constexpr int64_t kBackgroundCapMs = 30000;

class Bench {
public:
    Bench(CTarvoDlg& dlg, SimDevice& sim, std::set<int> simThreads)
        : m_dlg(dlg), m_sim(sim), m_simThreads(std::move(simThreads)), m_view(dlg.View()) {
        m_filter.paintTarget = m_view.viewport();
        m_view.viewport()->installEventFilter(&m_filter);
        m_line2 = m_dlg.BottomBar().Control(IDC_LINE2);
        if (m_line2 != nullptr) {
            m_line2->installEventFilter(&m_filter);
        }
        m_hexBox = m_dlg.RightBar().ControlAs<QAbstractButton>(IDC_RIGHT_HEX);
        m_clearButton = m_dlg.RightBar().ControlAs<QAbstractButton>(IDC_RIGHT_CLEAR);
    }

    bool Ready() const { return m_hexBox != nullptr && m_clearButton != nullptr; }

    // Runs the event loop as exec() would until done() or the time is up; false on timeout.
    // A quiet program posts nothing: a tick makes sure that conditions that only time makes
    // true are looked at (left out where the process's CPU is measured).
    template <typename Done> bool RunUntil(Done done, int64_t timeoutMs, bool tick = true) {
        QTimer ticker;
        if (tick) {
            ticker.start(10);
        }
        const int64_t start = NowNs();
        while (!done()) {
            if (MsSince(start) > timeoutMs) {
                return false;
            }
            ProcessEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }
    // The same without sleeping between events, for short timed waits.
    template <typename Done> bool SpinUntil(Done done, int64_t timeoutMs) {
        const int64_t start = NowNs();
        while (!done()) {
            if (MsSince(start) > timeoutMs) {
                return false;
            }
            ProcessEvents(QEventLoop::AllEvents);
        }
        return true;
    }
    void RunFor(int64_t ms) {
        bool up = false;
        QTimer::singleShot(int(ms), Qt::PreciseTimer, [&up] { up = true; });
        RunUntil([&] { return up; }, ms + 1000, false);
    }

    // Waits until the line has been quiet for 300 ms and everything stored was drained.
    void WaitQuiet() {
        uint64_t last = m_dlg.Received().ReceivedCount();
        int64_t since = NowNs();
        RunUntil(
            [&] {
                const uint64_t now = m_dlg.Received().ReceivedCount();
                if (now != last) {
                    last = now;
                    since = NowNs();
                }
                return MsSince(since) >= 300 &&
                       m_dlg.Received().DrainedSize() >= m_dlg.Received().StoredSize();
            },
            120000);
    }

    // A synchronous paint of the view's rows; its time in ms (-1 when no paint came).
    double Paint() {
        const uint64_t before = m_filter.paints;
        const int64_t start = NowNs();
        m_view.viewport()->repaint();
        const double ms = MsSince(start);
        return m_filter.paints > before ? ms : -1;
    }

    void SetHex(bool hex) {
        if (m_hexBox->isChecked() != hex) {
            m_hexBox->click();
        }
    }

    void ClickClear() { m_clearButton->click(); }

    // Clears, then streams total bytes of a kind at the given pace (0: full speed; the
    // simulator's stream only) in the given form until the screen shows all of it: every byte
    // drained into the view, its rows all counted, the view at the end and the paint that
    // asked for done.
    StreamResult Stream(bool hex, uint64_t total, uint64_t bytesPerSecond,
                        Bytes kind = Bytes::Simulator) {
        ClickClear();
        SetHex(hex);
        WaitQuiet();
        ClickClear();
        StreamResult r;
        r.total = total;
        ResetPeak();
        const ReceivePipeline& rx = m_dlg.Received();
        const int64_t start = NowNs();
        ByteMaker maker(kind, total);
        uint64_t sent = 0;
        if (kind == Bytes::Simulator) {
            m_sim.StartStream(bytesPerSecond, total);
            sent = total;
        }
        int64_t lastNote = start;
        RunUntil(
            [&] {
                const uint64_t received = rx.ReceivedCount();
                const uint64_t drained = rx.DrainedSize();
                // Kept ahead of the line without holding the whole stream.
                while (sent < total && sent < received + 64 * MB) {
                    const std::string piece = maker.Next(4 * MB);
                    m_sim.Send(piece);
                    sent += piece.size();
                }
                if (r.ingestS == 0 && received >= total) {
                    r.ingestS = (NowNs() - start) / 1e9;
                }
                if (r.viewS == 0 && drained >= total) {
                    r.viewS = (NowNs() - start) / 1e9;
                }
                if (r.rss100Received < 0 && received >= 100 * MB) {
                    r.rss100Received = RssMb();
                }
                if (r.rss100 < 0 && drained >= 100 * MB) {
                    r.rss100 = RssMb();
                    r.rss100At = drained;
                }
                if (MsSince(lastNote) > 10000) {
                    lastNote = NowNs();
                    Progress("  received %s, in the view %s, RSS %.0f MB",
                             SizeText(received).c_str(), SizeText(drained).c_str(), RssMb());
                }
                // A log that stopped storing has nothing more to drain once the stream ended.
                const bool drainedAll =
                    drained >= total || (received >= total && rx.Log() != nullptr &&
                                         rx.Log()->Full() && drained >= rx.StoredSize());
                return drainedAll && m_view.IsLayoutCurrent() && m_view.IsAtBottom();
            },
            40 * 60 * 1000);
        // The paint the last change asked for.
        QApplication::sendPostedEvents();
        ProcessEvents(QEventLoop::AllEvents);
        r.stopped = StopText(rx);
        r.screenS = (NowNs() - start) / 1e9;
        if (r.ingestS == 0) {
            r.ingestS = r.screenS;
        }
        if (r.viewS == 0) {
            r.viewS = r.screenS;
        }
        r.drained = rx.DrainedSize();
        r.rssEnd = RssMb();
        r.peak = PeakMb();
        r.diskBytes = rx.Log() != nullptr ? rx.Log()->DiskBytes() : 0;
        r.intact = rx.StoredSize() == total && rx.ReceivedCount() == total &&
                   (kind != Bytes::Simulator || Sample(total));
        if (kind == Bytes::Simulator) {
            m_sim.WaitStreamDone(10000);
        }
        return r;
    }

    // The stored bytes at 64 places, compared with what the simulator sent.
    bool Sample(uint64_t total) {
        std::vector<unsigned char> piece(64 * 1024);
        for (int i = 0; i < 64; ++i) {
            const uint64_t at = (total - piece.size()) / 63 * i;
            const size_t n = m_dlg.ReceiveStoreForTest().ReadStore(at, piece.data(), piece.size());
            if (n != piece.size()) {
                return false;
            }
            for (size_t k = 0; k < n; ++k) {
                if (piece[k] != SimDevice::StreamByte(at + k)) {
                    return false;
                }
            }
        }
        return true;
    }

    // What the user does with a full view: paint, jump to start and end, tick "H" and untick
    // it, resize the window and back, clear.
    Place Where() const {
        Place p;
        p.atBottom = m_view.IsAtBottom();
        p.topPct = m_view.TextLength() > 0
                       ? 100.0 * double(m_view.TopPosition()) / double(m_view.TextLength())
                       : 0;
        return p;
    }

    ViewResult Handle(bool hex) {
        ViewResult v;
        v.paintMs = Paint();

        QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
        int64_t start = NowNs();
        QApplication::sendEvent(&m_view, &home);
        v.homeMs = MsSince(start);
        v.homePaintMs = Paint();
        v.home = Where();
        QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
        start = NowNs();
        QApplication::sendEvent(&m_view, &end);
        v.endMs = MsSince(start);
        v.endPaintMs = Paint();
        v.end = Where();

        start = NowNs();
        m_hexBox->click();
        v.awayMs = MsSince(start);
        v.awayPaintMs = Paint();
        v.away = Where();
        if (m_dlg.HexShown() == hex) {
            Progress("  \"H\" did not change the form");
        }
        start = NowNs();
        m_hexBox->click();
        v.backMs = MsSince(start);
        v.backPaintMs = Paint();
        v.back = Where();
        v.toggleRowsDone = RunUntil([&] { return m_view.IsLayoutCurrent(); }, kBackgroundCapMs);
        v.toggleRowsS = (NowNs() - start) / 1e9;

        const QSize size = m_dlg.size();
        const int widthBefore = m_view.viewport()->width();
        start = NowNs();
        m_dlg.resize(640, 480);
        SpinUntil([&] { return m_view.viewport()->width() != widthBefore; }, 2000);
        v.resizeWaitMs = MsSince(start);
        v.resizePaintMs = Paint();
        v.resizeMs = MsSince(start);
        v.rewrapDone = RunUntil([&] { return m_view.IsLayoutCurrent(); }, kBackgroundCapMs);
        v.rewrapS = (NowNs() - start) / 1e9;

        const std::string dir =
            m_dlg.Received().Log() != nullptr ? m_dlg.Received().Log()->Directory() : ".";
        v.diskBefore = m_dlg.Received().Log() != nullptr ? m_dlg.Received().Log()->DiskBytes() : 0;
        const uint64_t freeBefore = FreeDiskBytes(dir);
        start = NowNs();
        ClickClear();
        v.clearMs = MsSince(start);
        v.clearPaintMs = Paint();
        v.diskAfter = m_dlg.Received().Log() != nullptr ? m_dlg.Received().Log()->DiskBytes() : 0;
        if (m_view.TextLength() != 0) {
            Progress("  the view is not empty after \"Clr\"");
        }
        RunFor(1000);
        v.freedBytes = int64_t(FreeDiskBytes(dir)) - int64_t(freeBefore);
        // Back to the first size, over an empty view.
        m_dlg.resize(size);
        SpinUntil([&] { return m_view.viewport()->width() == widthBefore; }, 2000);
        return v;
    }

    // One find of "MARK" over the filled view: from the call until it is done and painted.
    struct FindRun {
        double callMs = 0, doneMs = 0, paintMs = 0;
        int returned = 0;
        QString status;
        double longestClickMs = 0;
        size_t clicks = 0;
        double TotalMs() const { return doneMs + std::max(paintMs, 0.0); }
    };
    struct FindResult {
        // Right after the fill (the row index may still be counting), again once it is
        // current, and again with a click in the view every 10 ms.
        FindRun first, settled, clicked;
        bool filled = false;
        std::string stopped;
    };

    FindRun FindOnce(bool clicks) {
        FindRun f;
        m_view.ClearFindColor();
        Paint();
        m_filter.Reset();
        Poster poster(m_view.viewport(), nullptr, std::chrono::milliseconds(10));
        if (clicks) {
            poster.Start();
        }
        const int64_t start = NowNs();
        f.returned = m_view.HighlightText(QStringLiteral("MARK"));
        f.callMs = MsSince(start);
        RunUntil([&] { return !FindRunning(m_view); }, 120000);
        f.doneMs = MsSince(start);
        f.paintMs = Paint();
        poster.Stop();
        // Every click posted while the find ran is answered before the figure is taken.
        const uint64_t posted = poster.Posted();
        RunUntil([&] { return m_filter.delivered >= posted; }, 10000);
        f.longestClickMs = Max(m_filter.clickMs);
        f.clicks = m_filter.clickMs.size();
        f.status = m_dlg.StatusText();
        return f;
    }

    FindResult Find() {
        FindResult f;
        ClickClear();
        SetHex(false);
        WaitQuiet();
        ClickClear();
        const ReceivePipeline& rx = m_dlg.Received();
        MarkedText text;
        uint64_t sent = 0;
        int64_t lastNote = NowNs();
        RunUntil(
            [&] {
                // Keep the simulator supplied without holding the whole gigabyte, and no faster
                // than the log's writer takes the bytes: the fill is not what is measured.
                const uint64_t written = rx.Log() != nullptr ? rx.Log()->WrittenSize() : 0;
                while (!text.Done() &&
                       sent < std::min(rx.ReceivedCount() + 64 * MB, written + 16 * MB)) {
                    const std::string piece = text.Next(4 * MB);
                    m_sim.Send(piece);
                    sent += piece.size();
                }
                if (MsSince(lastNote) > 10000) {
                    lastNote = NowNs();
                    Progress("  received %s, in the view %s", SizeText(rx.ReceivedCount()).c_str(),
                             SizeText(rx.DrainedSize()).c_str());
                }
                if (text.Done() && rx.ReceivedCount() >= MarkedText::kTotal &&
                    rx.Log() != nullptr && rx.Log()->Full() &&
                    rx.DrainedSize() >= rx.StoredSize()) {
                    return true;
                }
                return text.Done() && rx.DrainedSize() >= MarkedText::kTotal;
            },
            40 * 60 * 1000);
        f.stopped = StopText(rx);
        f.filled = rx.StoredSize() == MarkedText::kTotal && rx.DrainedSize() == MarkedText::kTotal;
        f.first = FindOnce(false);
        RunUntil([&] { return m_view.IsLayoutCurrent(); }, kBackgroundCapMs);
        f.settled = FindOnce(false);
        f.clicked = FindOnce(true);
        return f;
    }

    struct LatencyResult {
        std::vector<double> keyMs, clickMs;
        std::vector<double> keyAtS, clickAtS; // since the stream started
        uint64_t received = 0;
        double seconds = 0;
    };

    // Keystrokes to the second send line and clicks in the view, each every 20 ms, while the
    // simulator streams at full speed into the text view.
    LatencyResult Latency(int seconds) {
        LatencyResult l;
        ClickClear();
        SetHex(false);
        WaitQuiet();
        ClickClear();
        m_filter.Reset();
        Poster poster(m_view.viewport(), m_line2, std::chrono::milliseconds(20));
        m_sim.StartStream(0, 0);
        const int64_t start = NowNs();
        poster.Start();
        RunFor(int64_t(seconds) * 1000);
        poster.Stop();
        m_sim.StopStream();
        l.seconds = (NowNs() - start) / 1e9;
        l.received = m_dlg.Received().ReceivedCount();
        const uint64_t posted = poster.Posted();
        RunUntil([&] { return m_filter.delivered >= posted; }, 10000);
        l.keyMs = m_filter.keyMs;
        l.clickMs = m_filter.clickMs;
        for (const int64_t at : m_filter.keyAtNs) {
            l.keyAtS.push_back((at - start) / 1e9);
        }
        for (const int64_t at : m_filter.clickAtNs) {
            l.clickAtS.push_back((at - start) / 1e9);
        }
        return l;
    }

    struct CpuResult {
        double programPct = 0, processPct = 0;
        uint64_t received = 0;
        double seconds = 0;
        std::string threads;
    };

    // The process's CPU time over wall time while the simulator streams at a steady rate into
    // the text view (0: no stream, the port open and quiet); "program" leaves out the
    // simulator's own thread.
    // Lines sent one at a time every periodMs for seconds: what the arrival times take for them.
    struct LinesResult {
        uint64_t received = 0;
        size_t arrivalBytes = 0, entries = 0;
        uint64_t fileBytes = 0;
    };
    LinesResult Lines(const std::string& line, uint32_t periodMs, int seconds) {
        ClickClear();
        SetHex(false);
        WaitQuiet();
        ClickClear();
        m_sim.StartLines(line, periodMs);
        RunFor(int64_t(seconds) * 1000);
        m_sim.StopLines();
        WaitQuiet();
        LinesResult r;
        r.received = m_dlg.Received().ReceivedCount();
        r.arrivalBytes = m_dlg.Received().Arrivals().Bytes();
        r.entries = m_dlg.Received().Arrivals().Count();
        r.fileBytes = m_dlg.Received().Arrivals().FileBytes();
        return r;
    }

    // With a line, the simulator sends it every periodMs instead, as a device prints.
    CpuResult Cpu(uint64_t bytesPerSecond, int seconds, const std::string& line = {},
                  uint32_t periodMs = 0) {
        CpuResult c;
        ClickClear();
        SetHex(false);
        WaitQuiet();
        ClickClear();
        const std::map<int, ThreadTime> threadsBefore = ThreadTimes();
        const int64_t simBefore = SimCpuNs();
        const int64_t cpuBefore = ProcessCpuNs();
        const int64_t start = NowNs();
        if (!line.empty()) {
            m_sim.StartLines(line, periodMs);
        } else if (bytesPerSecond != 0) {
            m_sim.StartStream(bytesPerSecond, bytesPerSecond * uint64_t(seconds));
        }
        RunFor(int64_t(seconds) * 1000);
        if (!line.empty()) {
            m_sim.StopLines();
        }
        const int64_t wall = NowNs() - start;
        const int64_t cpu = ProcessCpuNs() - cpuBefore;
        const int64_t sim = SimCpuNs() - simBefore;
        c.threads = Busiest(threadsBefore, ThreadTimes(), m_simThreads, wall);
        c.seconds = wall / 1e9;
        c.received = m_dlg.Received().ReceivedCount();
        c.processPct = 100.0 * double(cpu) / double(wall);
        c.programPct = 100.0 * double(cpu - sim) / double(wall);
        m_sim.StopStream();
        return c;
    }

private:
    int64_t SimCpuNs() const {
        int64_t ns = 0;
        for (const int tid : m_simThreads) {
            ns += ThreadCpuNs(tid);
        }
        return ns;
    }

    CTarvoDlg& m_dlg;
    SimDevice& m_sim;
    std::set<int> m_simThreads;
    CMyRichEdit& m_view;
    QWidget* m_line2 = nullptr;
    QAbstractButton* m_hexBox = nullptr;
    QAbstractButton* m_clearButton = nullptr;
    ProbeFilter m_filter;
};

void Goal(const std::string& what, const std::string& figure, const std::string& goal) {
    std::printf("%-50s %-44s goal: %s\n", what.c_str(), figure.c_str(), goal.c_str());
}

std::string Ms(double ms) {
    return ms < 0 ? std::string("no paint") : Fmt("%.1f ms", ms);
}

double IngestRate(const StreamResult& s) {
    return double(s.total) / MB / s.ingestS;
}

// The bytes over the time until the screen showed all of them; beside it the rate at which they
// were handed to the view, which is all an older version of this bench counted.
std::string ScreenRate(const StreamResult& s) {
    return Fmt("%.1f MB/s = %.0f %% of ingest (handed to the view %.1f MB/s)%s",
               double(s.drained) / MB / s.screenS,
               100 * (double(s.drained) / s.screenS) / (double(s.total) / s.ingestS),
               double(s.drained) / MB / s.viewS,
               s.drained < s.total ? (", only " + SizeText(s.drained)).c_str() : "");
}

} // namespace

// Time stamps off and on, twice, in each form; then the arrival times' memory on a slow line.
int StampsRun(Bench& bench, CTarvoDlg& dlg, uint64_t total, uint64_t bytesPerSecond,
              const std::string& pace) {
    struct Row {
        bool hex, on;
        StreamResult r;
        size_t arrivalBytes, entries;
        uint64_t fileBytes;
    };
    std::vector<Row> rows;
    for (const bool hex : {false, true}) {
        for (int round = 0; round < 2; ++round) {
            for (const bool on : {false, true}) {
                dlg.View().m_timeStamps = on;
                Progress("%s view, time stamps %s: streaming %s at %s", hex ? "hex" : "text",
                         on ? "on" : "off", SizeText(total).c_str(), pace.c_str());
                const StreamResult r = bench.Stream(hex, total, bytesPerSecond);
                rows.push_back({hex, on, r, dlg.Received().Arrivals().Bytes(),
                                dlg.Received().Arrivals().Count(),
                                dlg.Received().Arrivals().FileBytes()});
            }
        }
    }
    // Lines of 251 bytes at 11.5 KB/s: about 46 lines a second, each in its own millisecond.
    dlg.View().m_timeStamps = true;
    Progress("text view, time stamps on: 11,520 B/s for 20 s");
    const Bench::CpuResult slowOn = bench.Cpu(11520, 20);
    const size_t slowBytes = dlg.Received().Arrivals().Bytes();
    const size_t slowEntries = dlg.Received().Arrivals().Count();
    dlg.View().m_timeStamps = false;
    Progress("text view, time stamps off: 11,520 B/s for 20 s");
    const Bench::CpuResult slowOff = bench.Cpu(11520, 20);
    // The dearest case: short lines, each read on its own in a millisecond of its own.
    Progress("text view: a line of 80 bytes every 10 ms for 10 s");
    const Bench::LinesResult shortLines = bench.Lines(std::string(78, 'x') + "\r\n", 10, 10);
    bench.ClickClear();

    std::printf("\nlog_view_bench --stamps: %s per stream at %s, main window 800 x 600 "
                "(%s), the simulator's stream (byte i = i mod 251: a line feed every 251 "
                "bytes)\n\n",
                SizeText(total).c_str(), pace.c_str(),
                QGuiApplication::platformName().toUtf8().constData());
    bool intact = true;
    for (const Row& row : rows) {
        const StreamResult& s = row.r;
        intact = intact && s.intact;
        const double ingest = double(s.total) / MB / s.ingestS;
        const double view = double(s.drained) / MB / s.screenS;
        Goal(Fmt("%s view, time stamps %s", row.hex ? "hex " : "text", row.on ? "on " : "off"),
             Fmt("ingest %.1f MB/s, on screen %.1f MB/s, RSS %.0f MB, arrival times in memory "
                 "%zu B (%zu entries, %llu B in their file) = %.4f %% of the bytes%s",
                 ingest, view, s.rssEnd, row.arrivalBytes, row.entries,
                 (unsigned long long)row.fileBytes,
                 100.0 * double(row.arrivalBytes) / double(s.total),
                 s.intact ? "" : ", NOT INTACT"),
             "no change on / off; arrival times <= 1 %");
    }
    Goal("CPU at 11.5 KB/s, text view, time stamps on / off",
         Fmt("%.2f %% / %.2f %% of one core", slowOn.programPct, slowOff.programPct), "");
    Goal("  arrival times at 11.5 KB/s, lines of 251 bytes",
         Fmt("%zu B (%zu entries) for %s = %.2f %% of the bytes", slowBytes, slowEntries,
             SizeText(slowOn.received).c_str(),
             100.0 * double(slowBytes) / double(std::max<uint64_t>(slowOn.received, 1))),
         "<= 1 %");
    Goal("  arrival times, a line of 80 bytes every 10 ms",
         Fmt("%zu B (%zu entries) for %s = %.2f %% of the bytes", shortLines.arrivalBytes,
             shortLines.entries, SizeText(shortLines.received).c_str(),
             100.0 * double(shortLines.arrivalBytes) /
                 double(std::max<uint64_t>(shortLines.received, 1))),
         "<= 1 %");
    return intact ? 0 : 1;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// Median, 99th percentile and the worst wait, and when in the stream the worst came: the first
// drains of a full-speed stream are the dearest.
std::string Waits(const std::vector<double>& ms, const std::vector<double>& atS) {
    const auto worst = std::max_element(ms.begin(), ms.end());
    const double when = worst != ms.end() && size_t(worst - ms.begin()) < atS.size()
                            ? atS[size_t(worst - ms.begin())]
                            : 0;
    const auto over = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 50; });
    return Fmt("median %.1f, 99 %% %.1f, max %.1f ms at %.1f s; %zu of %zu over 50 ms", Median(ms),
               Percentile(ms, 0.99), Max(ms), when, size_t(over), ms.size());
}

void PrintLatency(const Bench::LatencyResult& latency) {
    Goal("Keystroke latency under a full-speed stream", Waits(latency.keyMs, latency.keyAtS),
         "median <= 20 ms, max <= 100 ms");
    Goal("Click latency under a full-speed stream", Waits(latency.clickMs, latency.clickAtS),
         "median <= 20 ms, max <= 100 ms");
    Goal("  the stream meanwhile",
         Fmt("%s in %.1f s = %.1f MB/s", SizeText(latency.received).c_str(), latency.seconds,
             double(latency.received) / MB / latency.seconds),
         "");
}

void PrintFind(const Bench::FindResult& find) {
    const auto run = [&](const Bench::FindRun& f) {
        return Fmt("%.0f ms (call %.0f, paint %s), found %d%s", f.TotalMs(), f.callMs,
                   Ms(f.paintMs).c_str(), f.returned,
                   find.filled ? "" : (" NOT 1 GB: " + find.stopped).c_str());
    };
    Goal("Find and highlight 50,000 \"MARK\" in 1 GB", run(find.settled), "<= 1 s");
    Goal("  right after the fill, rows still counted", run(find.first), "");
    Goal("  with a click in the view every 10 ms", run(find.clicked), "");
    Goal("  what the find said",
         Fmt("status \"%s\"", find.settled.status.toUtf8().replace('\n', ' ').constData()),
         "50,000 found");
    Goal("  longest wait of a click meanwhile",
         Fmt("%.1f ms over %zu events", find.clicked.longestClickMs, find.clicked.clicks),
         "<= 50 ms");
}

// What the screen shows of each kind of bytes streamed at full speed, in both forms; then find
// and input latency. Meant for an X display (bench/user_cost.sh runs it on its Xvfb).
int ScreenRun(Bench& bench, uint64_t total) {
    struct Row {
        Bytes kind;
        bool hex;
        StreamResult r;
    };
    std::vector<Row> rows;
    for (const Bytes kind : {Bytes::Ascii, Bytes::Random, Bytes::Simulator}) {
        for (const bool hex : {false, true}) {
            Progress("%s view: %s of %s at full speed", hex ? "hex" : "text",
                     SizeText(total).c_str(), BytesName(kind));
            rows.push_back({kind, hex, bench.Stream(hex, total, 0, kind)});
        }
    }
    Progress("find: filling 1 GB with 50,000 \"MARK\"");
    const Bench::FindResult find = bench.Find();
    Progress("latency: keystrokes and clicks every 20 ms under a full-speed stream, 15 s");
    const Bench::LatencyResult latency = bench.Latency(15);
    bench.ClickClear();

    std::printf("\nlog_view_bench --screen: %s of each kind at full speed, main window 800 x 600 "
                "on %s\n\n",
                SizeText(total).c_str(), QGuiApplication::platformName().toUtf8().constData());
    bool intact = true;
    for (const Row& row : rows) {
        intact = intact && row.r.intact;
        Goal(Fmt("On screen, %s, %s view", BytesName(row.kind), row.hex ? "hex" : "text"),
             Fmt("ingest %.1f MB/s; ", IngestRate(row.r)) + ScreenRate(row.r) +
                 (row.r.intact ? "" : ", NOT INTACT"),
             ">= 95 % of ingest");
    }
    PrintFind(find);
    PrintLatency(latency);
    return intact && find.filled ? 0 : 1;
}

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    double gigabytes = 0;
    double rate = 0;
    bool stamps = false;
    bool screen = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            gigabytes = 1;
        } else if (std::strcmp(argv[i], "--stamps") == 0) {
            stamps = true;
        } else if (std::strcmp(argv[i], "--screen") == 0) {
            screen = true;
        } else if (std::strcmp(argv[i], "--gb") == 0 && i + 1 < argc) {
            gigabytes = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            rate = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: log_view_bench [--gb N] [--quick] [--rate MBps] [--stamps] "
                         "[--screen]\n");
            return 2;
        }
    }
    if (gigabytes == 0) {
        gigabytes = screen ? 0.25 : stamps ? 1 : 10;
    }
    if (!(gigabytes > 0) || !(rate >= 0)) {
        std::fprintf(stderr, "--gb needs a size above 0, --rate a pace of 0 or more\n");
        return 2;
    }
    const uint64_t bytesPerSecond = uint64_t(rate * double(MB));
    const std::string pace = rate > 0 ? Fmt("%.0f MB/s", rate) : std::string("full speed");
    const uint64_t total = uint64_t(gigabytes * double(GB));
    const std::string atSize = SizeText(total);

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
    const std::set<int> threadsBefore = ThreadIds();
    auto sim = SimDevice::Create((work / "ports").string(), 8, &error);
    if (!sim) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    std::set<int> simThreads;
    for (const int tid : ThreadIds()) {
        if (threadsBefore.count(tid) == 0) {
            simThreads.insert(tid);
        }
    }

    int status = 0;
    Watchdog watchdog;
    g_watchdog = &watchdog;
    {
        CTarvoDlg dlg;
        dlg.resize(800, 600);
        dlg.show();
        Bench bench(dlg, *sim, simThreads);
        if (!bench.Ready()) {
            std::fprintf(stderr, "the right bar's \"H\" or \"Clr\" is missing\n");
            return 1;
        }
        if (!bench.RunUntil([&] { return dlg.PortOpen(); }, 10000)) {
            std::fprintf(stderr, "the simulated port did not open\n");
            return 1;
        }
        const int64_t runStart = NowNs();
        if (screen) {
            status = ScreenRun(bench, total);
            std::printf("\nrun took %.0f s\n", (NowNs() - runStart) / 1e9);
            dlg.ComxForTest().Close(500);
            return status;
        }
        if (stamps) {
            status = StampsRun(bench, dlg, total, bytesPerSecond, pace);
            std::printf("\nrun took %.0f s\n", (NowNs() - runStart) / 1e9);
            dlg.ComxForTest().Close(500);
            return status;
        }

        Progress("text view: streaming %s at %s", atSize.c_str(), pace.c_str());
        const StreamResult textStream = bench.Stream(false, total, bytesPerSecond);
        Progress("text view: at %s, paint, jumps, \"H\" twice, resize, \"Clr\"", atSize.c_str());
        const ViewResult textView = bench.Handle(false);
        Progress("hex view: streaming %s at %s", atSize.c_str(), pace.c_str());
        const StreamResult hexStream = bench.Stream(true, total, bytesPerSecond);
        Progress("hex view: at %s, paint, jumps, \"H\" twice, resize, \"Clr\"", atSize.c_str());
        const ViewResult hexView = bench.Handle(true);
        Progress("find: filling 1 GB with 50,000 \"MARK\"");
        const Bench::FindResult find = bench.Find();
        Progress("latency: keystrokes and clicks every 20 ms under a full-speed stream, 15 s");
        const Bench::LatencyResult latency = bench.Latency(15);
        Progress("CPU: the port open and quiet for 5 s");
        const Bench::CpuResult idle = bench.Cpu(0, 5);
        Progress("CPU: an 80-character line every 7 ms for 20 s, text view");
        const Bench::CpuResult slow = bench.Cpu(0, 20, kDeviceLine, 7);
        Progress("CPU: 1 MB/s for 10 s, text view");
        const Bench::CpuResult fast = bench.Cpu(MB, 10);
        bench.ClickClear();
        const double runS = (NowNs() - runStart) / 1e9;

        std::printf("\nlog_view_bench: %s per form at %s, main window 800 x 600 (%s), "
                    "the simulator's stream (byte i = i mod 251)\n\n",
                    atSize.c_str(), pace.c_str(),
                    QGuiApplication::platformName().toUtf8().constData());
        // What the view held at the figures taken after each stream (less than the size
        // streamed only when the log stopped storing).
        const std::string atText = SizeText(textStream.drained);
        const std::string atHex = SizeText(hexStream.drained);
        const std::string atBoth = atText == atHex ? atText : atText + " / " + atHex;
        // Sampled when 100 MB had been received, and when 100 MB had reached the view.
        const auto rss100 = [](const StreamResult& s) {
            const std::string received =
                s.rss100Received < 0 ? std::string("-") : Fmt("%.0f MB", s.rss100Received);
            const std::string shown =
                s.rss100 < 0 ? std::string("never reached")
                             : Fmt("%.0f MB (at %s)", s.rss100, SizeText(s.rss100At).c_str());
            return received + ", in the view " + shown;
        };
        Goal("RSS after 100 MB received, text view", rss100(textStream), "<= 80 MB");
        Goal("RSS after 100 MB received, hex view", rss100(hexStream), "<= 80 MB");
        Goal("RSS after " + atSize + " received, text view",
             Fmt("%.0f MB (peak %.0f MB)", textStream.rssEnd, textStream.peak), "<= 200 MB");
        Goal("RSS after " + atSize + " received, hex view",
             Fmt("%.0f MB (peak %.0f MB)", hexStream.rssEnd, hexStream.peak), "<= 200 MB");
        Goal("Log's disk use at " + atBoth + ", text / hex",
             SizeText(textStream.diskBytes) + " / " + SizeText(hexStream.diskBytes),
             "the bytes received, on disk");
        const auto intact = [](const StreamResult& r) {
            return r.intact ? std::string("yes")
                            : "NO" + (r.stopped.empty() ? "" : ": " + r.stopped);
        };
        Goal("Stored bytes complete and right, text / hex",
             intact(textStream) + " / " + intact(hexStream), "every byte kept");
        Goal("Ingest at " + pace + ", text / hex view",
             Fmt("%.1f / %.1f MB/s", IngestRate(textStream), IngestRate(hexStream)),
             "every byte kept");
        Goal("On screen, text view", ScreenRate(textStream), ">= 95 % of ingest");
        Goal("On screen, hex view", ScreenRate(hexStream), ">= 95 % of ingest");
        const auto place = [](const Place& p) {
            return p.atBottom ? std::string("at the end") : Fmt("top at %.0f %%", p.topPct);
        };
        const auto toggle = [&](double call, double paint, const Place& p) {
            return Fmt("%.1f ms (toggle %.1f + paint %s), %s", call + std::max(paint, 0.0), call,
                       Ms(paint).c_str(), place(p).c_str());
        };
        const auto rows = [](bool done, double seconds) {
            return Fmt("%s%.1f s", done ? "" : "> ", seconds);
        };
        Goal("\"H\" ticked at " + atText + " (text to hex)",
             toggle(textView.awayMs, textView.awayPaintMs, textView.away), "first paint <= 50 ms");
        Goal("\"H\" unticked at " + atText + " (hex to text)",
             toggle(textView.backMs, textView.backPaintMs, textView.back), "first paint <= 50 ms");
        Goal("  all rows of the text form after that",
             rows(textView.toggleRowsDone, textView.toggleRowsS), "in the background");
        Goal("\"H\" unticked at " + atHex + ", hex stream",
             toggle(hexView.awayMs, hexView.awayPaintMs, hexView.away), "first paint <= 50 ms");
        Goal("\"H\" ticked again at " + atHex + ", hex stream",
             toggle(hexView.backMs, hexView.backPaintMs, hexView.back), "first paint <= 50 ms");
        Goal("  all rows of the hex form after that",
             rows(hexView.toggleRowsDone, hexView.toggleRowsS), "in the background");
        const auto jump = [&](double key, double paint, const Place& p) {
            return Fmt("%.1f ms (key %.1f + paint %s), %s", key + std::max(paint, 0.0), key,
                       Ms(paint).c_str(), place(p).c_str());
        };
        Goal("Home and paint at " + atText + ", text view",
             jump(textView.homeMs, textView.homePaintMs, textView.home), "<= 10 ms");
        Goal("End and paint at " + atText + ", text view",
             jump(textView.endMs, textView.endPaintMs, textView.end), "<= 10 ms");
        Goal("Home and paint at " + atHex + ", hex view",
             jump(hexView.homeMs, hexView.homePaintMs, hexView.home), "<= 10 ms");
        Goal("End and paint at " + atHex + ", hex view",
             jump(hexView.endMs, hexView.endPaintMs, hexView.end), "<= 10 ms");
        Goal("Paint of the rows at the end, text / hex view",
             Ms(textView.paintMs) + " / " + Ms(hexView.paintMs), "proportional to the screen");
        const auto resize = [&](const ViewResult& v) {
            return Fmt("%.1f ms (resize %.1f + paint %s), all rows %s", v.resizeMs, v.resizeWaitMs,
                       Ms(v.resizePaintMs).c_str(), rows(v.rewrapDone, v.rewrapS).c_str());
        };
        Goal("Resize 800 x 600 to 640 x 480 at " + atText + ", text", resize(textView),
             "visible rows <= 20 ms, the rest behind");
        Goal("Resize 800 x 600 to 640 x 480 at " + atHex + ", hex", resize(hexView),
             "visible rows <= 20 ms, the rest behind");
        const auto clear = [](const ViewResult& v) {
            return Fmt("%.1f ms (+ paint %s)", v.clearMs, Ms(v.clearPaintMs).c_str());
        };
        Goal("\"Clr\" at " + atBoth + ", text / hex view", clear(textView) + " / " + clear(hexView),
             "<= 10 ms");
        const auto disk = [](const ViewResult& v) {
            return Fmt("%s to %s, disk free %+.2f GB", SizeText(v.diskBefore).c_str(),
                       SizeText(v.diskAfter).c_str(), double(v.freedBytes) / GB);
        };
        Goal("Log's disk use over \"Clr\", text", disk(textView), "the disk space returned");
        Goal("Log's disk use over \"Clr\", hex", disk(hexView), "the disk space returned");
        PrintFind(find);
        PrintLatency(latency);
        Goal("CPU with the port open and quiet (for reference)",
             Fmt("%.2f %% (with the simulator %.2f %%; %.1f s)", idle.programPct, idle.processPct,
                 idle.seconds),
             "");
        Goal("CPU at 11.4 KB/s in lines, text view, % of one core",
             Fmt("%.2f %% (with the simulator %.2f %%; %s in %.1f s)", slow.programPct,
                 slow.processPct, SizeText(slow.received).c_str(), slow.seconds),
             "<= picocom's: bench/user_cost.sh measures both");
        Goal("CPU at 1 MB/s, text view, % of one core",
             Fmt("%.2f %% (with the simulator %.2f %%; %s in %.1f s)", fast.programPct,
                 fast.processPct, SizeText(fast.received).c_str(), fast.seconds),
             "");
        Goal("  busiest threads at 11.4 KB/s", slow.threads, "");
        Goal("  busiest threads at 1 MB/s", fast.threads, "");
        std::printf("\nrun took %.0f s\n", runS);

        status = textStream.intact && hexStream.intact && find.filled ? 0 : 1;
        dlg.ComxForTest().Close(500);
    }
    g_watchdog = nullptr;
    sim.reset();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    return status;
}
