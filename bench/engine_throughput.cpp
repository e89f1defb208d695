// Port engine figures: bytes from the device simulator through the engine (program's option
// value: monitor thread, overlapped) to a receive operation that only counts and checks them.
//   1. 64 MB as fast as the line takes them: MB/s, CPU seconds per MB, bytes lost.
//   2. A 115200 baud stream for 5 s: CPU share of the monitor thread, bytes lost.
//   3. An open port with no traffic for 10 s: CPU time used.
#include "port/PosixPort.h"
#include "serial/CnComm.h"
#include "tools/DeviceSim.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// The result's meaning depends on the clock: given a thread's CPU clock it is the CPU time that
// thread has used, not elapsed time. 1 s and 500000000 ns give 1.5.
double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User plus system time of all threads since the process started, the simulator's share included,
// so callers subtract an earlier reading.
double ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the bytes and checks each against the simulator's stream pattern.
class CountingEngine : public CnComm {
public:
    CountingEngine() { SetPortOpener(OpenMappedPosixPort); }
    void OnReceive() override {
        // Done on the first call because pthread_self() names the monitor thread only from inside
        // it.
        if (!m_haveClock) {
            pthread_getcpuclockid(pthread_self(), &m_clock);
            m_haveClock = true;
        }
        unsigned char chunk[1024];
        const uint32_t n = ReadForHook(chunk);
        // The running count doubles as the position in the stream. After one dropped byte, later
        // ones are compared one place off, so m_bad shows that order broke rather than how many
        // bytes went missing.
        uint64_t expected = m_count;
        uint64_t bad = 0;
        for (uint32_t i = 0; i < n; ++i) {
            bad += chunk[i] != SimDevice::StreamByte(expected + i);
        }
        // Added before m_count moves on: main waits on m_count and then reads m_bad, which by then
        // covers those bytes.
        m_bad += bad;
        m_count = expected + n;
        m_cpu = Seconds(m_clock);
    }
    // Atomic because the monitor thread writes them while main polls and reads them.
    std::atomic<uint64_t> m_count{0}, m_bad{0};
    std::atomic<double> m_cpu{0};
    std::atomic<bool> m_haveClock{false};
    clockid_t m_clock{};
};

// Tests the condition before the deadline, so one that already holds succeeds even with no time
// left. The condition runs on the calling thread, about once a millisecond.
bool WaitFor(const std::function<bool()>& condition, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

int main() {
    // A writable array, since mkdtemp puts the final name in place of the X's.
    char dirTemplate[] = "/tmp/tarvo-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;
    // Set before any port is opened, and to the directory the simulator gets, so both sides agree
    // on where port 1 is.
    setenv("TARVO_PORTS_DIR", dir.c_str(), 1);
    std::string error;
    auto sim = SimDevice::Create(dir, 1, &error);
    if (!sim) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    int status = 0;

    {
        const uint64_t total = 64ull << 20;
        // Each measurement has its own engine, so its count starts at 0 along with the stream's
        // pattern.
        CountingEngine engine;
        if (!engine.Open(1, 3000000, 0, 8, 0)) {
            std::fprintf(stderr, "cannot open COM1\n");
            return 1;
        }
        const double cpu0 = ProcessCpu();
        const auto start = std::chrono::steady_clock::now();
        sim->StartStream(0, total);
        const bool all = WaitFor([&] { return engine.m_count >= total; }, 300);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = ProcessCpu() - cpu0;
        const double monitorCpu = engine.m_cpu;
        const uint64_t got = engine.m_count;
        // The shortfall plus the mismatches. std::min keeps the unsigned subtraction from wrapping
        // if more than total arrived; 10 bytes short with no mismatch gives 10.
        const uint64_t lost = (total - std::min(got, total)) + engine.m_bad;
        const double mb = double(total) / (1 << 20);
        std::printf("full speed: %.0f MB in %.2f s: %.1f MB/s\n", mb, wall, mb / wall);
        std::printf("full speed: CPU %.4f s/MB in the monitor thread, %.4f s/MB for the whole "
                    "process (simulator included)\n",
                    monitorCpu / mb, cpu / mb);
        std::printf("full speed: bytes lost or out of order: %llu%s\n",
                    static_cast<unsigned long long>(lost), all ? "" : " (timed out)");
        // Or-ed in, so a loss in either stream run makes the exit code 1 whatever the other run
        // gives.
        status |= lost != 0;
        engine.Close(500);
    }

    {
        CountingEngine engine;
        engine.Open(1, 115200, 0, 8, 0);
        const double seconds = 5;
        // Ten line bits carry one byte (start, eight data, stop), so 115200 baud is 11520 bytes a
        // second, about 57600 in the 5 s.
        sim->StartStream(115200 / 10, 0);
        // Waiting for the first receive keeps the opening of the port out of the CPU figures.
        WaitFor([&] { return engine.m_haveClock.load(); }, 5);
        const double thread0 = engine.m_cpu;
        const double cpu0 = ProcessCpu();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double monitorCpu = engine.m_cpu - thread0;
        const double cpu = ProcessCpu() - cpu0;
        // Stopped before the total is read, so sent no longer grows while the last bytes get up to
        // 5 s to arrive.
        sim->StopStream();
        const uint64_t sent = sim->StreamSent();
        WaitFor([&] { return engine.m_count >= sent; }, 5);
        const uint64_t lost = (sent - std::min<uint64_t>(engine.m_count, sent)) + engine.m_bad;
        std::printf("115200 baud: %.2f%% CPU in the monitor thread, %.2f%% for the whole "
                    "process, %llu bytes received, %llu lost\n",
                    100 * monitorCpu / seconds, 100 * cpu / seconds,
                    static_cast<unsigned long long>(engine.m_count.load()),
                    static_cast<unsigned long long>(lost));
        status |= lost != 0;
        engine.Close(500);
    }

    {
        CountingEngine engine;
        engine.Open(1, 115200, 0, 8, 0);
        // Lets the work of opening finish before the first CPU reading; no stream is started in
        // this block.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double cpu0 = ProcessCpu();
        const double seconds = 10;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = ProcessCpu() - cpu0;
        std::printf("idle open port: %.4f s CPU over %.0f s (whole process)\n", cpu, seconds);
        engine.Close(500);
    }
    sim.reset();
    std::filesystem::remove_all(dir);
    return status;
}
