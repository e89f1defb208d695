// Receive log figures: appends of 1023-byte chunks (as the engine hands them over) up to a
// size, the memory held meanwhile, the writer's pace, random reads, a save and a clear.
// Usage: receive_log_bench [--mb N] [--rate MBps] [--dir PATH] [--reads N]
//   --mb     bytes to append, in MB (default 256; 10240 for the 10 GB case if the disk allows)
//   --rate   a line's pace in MB/s (default 0: as fast as the disk takes the blocks; appends
//            far outrunning the disk would only measure the log's stop when its writer falls
//            behind)
//   --dir    where the log and the saved copy go (default: the log's own default directory)
//   --reads  random reads of each size (default 2000)
#include "receive/ReceiveLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmRSS and VmHWM from /proc/self/status, in MB.
void Memory(double& rss, double& peak) {
    std::ifstream status("/proc/self/status");
    std::string line;
    rss = peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            rss = std::atof(line.c_str() + 6) / 1024;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::atof(line.c_str() + 6) / 1024;
        }
    }
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Call times in steps of 0.05 us up to 100 us, and the longest; fixed in size, so that it adds
// nothing to the memory the figures are about.
class Histogram {
public:
    void Add(double us) {
        ++m_counts[std::min<size_t>(kBuckets - 1, size_t(us / kStep))];
        ++m_total;
        m_sum += us;
        m_max = std::max(m_max, us);
    }
    double Sum() const { return m_sum; }
    double Percentile(double p) const {
        const uint64_t rank = uint64_t(p * double(m_total));
        uint64_t seen = 0;
        for (size_t i = 0; i + 1 < kBuckets; ++i) {
            seen += m_counts[i];
            if (seen > rank) {
                return double(i + 1) * kStep;
            }
        }
        return m_max;
    }
    double Max() const { return m_max; }

private:
    static constexpr double kStep = 0.05;
    static constexpr size_t kBuckets = 2001;
    std::vector<uint64_t> m_counts = std::vector<uint64_t>(kBuckets);
    uint64_t m_total = 0;
    double m_sum = 0;
    double m_max = 0;
};

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

constexpr size_t kChunk = 1023;
constexpr size_t kSource = 1 << 20;

} // namespace

int main(int argc, char** argv) {
    uint64_t megabytes = 256;
    double rate = 0;
    std::string dir;
    int reads = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--mb") {
            megabytes = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (flag == "--rate") {
            rate = std::atof(argv[i + 1]);
        } else if (flag == "--dir") {
            dir = argv[i + 1];
        } else if (flag == "--reads") {
            reads = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--mb N] [--rate MBps] [--dir PATH] [--reads N]\n",
                         argv[0]);
            return 2;
        }
    }
    const uint64_t total = megabytes << 20;

    // Byte p of the stream is source[p % kSource]; the copy past the end serves chunks that wrap.
    std::vector<unsigned char> source(kSource + kChunk);
    std::mt19937 random(1);
    for (size_t i = 0; i < kSource; ++i) {
        source[i] = static_cast<unsigned char>(random());
    }
    std::memcpy(source.data() + kSource, source.data(), kChunk);

    double rss0 = 0, peak0 = 0;
    Memory(rss0, peak0);
    ReceiveLog::Options options;
    options.directory = dir;
    ReceiveLog log(options);
    if (!log.Ok()) {
        std::fprintf(stderr, "no log file could be made in %s\n",
                     dir.empty() ? ReceiveLog::DefaultDirectory().c_str() : dir.c_str());
        return 1;
    }
    std::printf("log in %s, blocks of %zu KB, %zu cached\n", log.Directory().c_str(),
                options.blockSize / 1024, options.cacheBlocks);

    // 1. Appends: the time of each call, and the page faults the appending thread takes.
    const auto start = Clock::now();
    const long faultsStart = MinorFaults();
    Histogram times;
    double waited = 0;
    uint64_t position = 0;
    uint64_t nextReport = uint64_t(1) << 30;
    const uint64_t lead = options.maxBacklogBytes / 2;
    while (position < total) {
        // The source goes no faster than the disk (or the line) allows.
        if (position % (64 * 1024) < kChunk) {
            const auto pause = Clock::now();
            while (log.Size() - log.WrittenSize() > lead ||
                   (rate > 0 && double(position) / 1048576 > rate * Since(start))) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            waited += Since(pause);
        }
        const size_t n = size_t(std::min<uint64_t>(kChunk, total - position));
        const auto before = Clock::now();
        log.Append(source.data() + position % kSource, n);
        times.Add(Since(before) * 1e6);
        position += n;
        if (position >= nextReport) {
            double rss = 0, peak = 0;
            Memory(rss, peak);
            std::printf("  after %llu MB: RSS %.1f MB\n", (unsigned long long)(position >> 20),
                        rss);
            nextReport += uint64_t(1) << 30;
        }
    }
    const double appendSeconds = Since(start);
    const long faults = MinorFaults() - faultsStart;
    std::printf("append: %llu MB in %.2f s: %.0f MB/s sustained in 1023-byte chunks (%.2f s "
                "waiting for the disk%s)\n",
                (unsigned long long)megabytes, appendSeconds, double(megabytes) / appendSeconds,
                waited, rate > 0 ? " or the line" : "");
    std::printf("append: %.3f ms per MB inside Append (%.0f MB/s); one call: median %.2f us, "
                "p99.9 %.1f us, max %.0f us; %ld page faults in the appending thread\n",
                times.Sum() / 1e3 / double(megabytes), double(megabytes) / (times.Sum() / 1e6),
                times.Percentile(0.5), times.Percentile(0.999), times.Max(), faults);
    if (log.Full()) {
        std::printf("append: the log stopped storing at %llu MB (%s)\n",
                    (unsigned long long)(log.Size() >> 20),
                    log.StopReason() == ReceiveLog::Stop::Backlog ? "the disk fell behind"
                                                                  : "the disk is full");
    }

    // 2. The writer catches up; memory meanwhile and after.
    const uint64_t whole = log.Size() / options.blockSize * options.blockSize;
    while (log.WrittenSize() < whole && !log.Full()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double writeSeconds = Since(start);
    double rss = 0, peak = 0;
    Memory(rss, peak);
    std::printf(
        "disk: everything written %.2f s after the first append (%.0f MB/s); file %.0f MB\n",
        writeSeconds, double(log.WrittenSize()) / 1048576 / writeSeconds,
        double(log.DiskBytes()) / 1048576);
    std::printf("memory: RSS %.1f MB after %llu MB (%.1f MB before the log), peak %.1f MB; %zu "
                "blocks in memory\n",
                rss, (unsigned long long)megabytes, rss0, peak, log.BlocksInMemory());

    // 3. Random reads, checked against the stream.
    const uint64_t size = log.Size();
    for (const size_t length : {size_t(4096), size_t(65536)}) {
        std::vector<double> times;
        std::vector<unsigned char> buffer(length);
        uint64_t wrong = 0;
        for (int i = 0; i < reads; ++i) {
            const uint64_t at = random() % (size - length);
            const auto before = Clock::now();
            const size_t got = log.Read(at, buffer.data(), length);
            times.push_back(Since(before) * 1e6);
            for (size_t k = 0; k < got; ++k) {
                wrong += buffer[k] != source[(at + k) % kSource];
            }
            wrong += length - got;
        }
        std::printf("read %zu KB at random: median %.0f us, p99 %.0f us, max %.0f us; bytes "
                    "wrong %llu\n",
                    length / 1024, Percentile(times, 0.5), Percentile(times, 0.99),
                    Percentile(times, 1.0), (unsigned long long)wrong);
    }
    Memory(rss, peak);
    std::printf("memory: RSS %.1f MB after the reads\n", rss);

    // 4. Save everything to a file beside the log.
    const std::string savePath = log.Directory() + "/receive_log_bench.save";
    const int fd = ::open(savePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::unlink(savePath.c_str());
        const auto before = Clock::now();
        const bool ok = log.Save(fd, 0, size);
        ::fsync(fd);
        const double seconds = Since(before);
        std::printf("save: %llu MB in %.2f s: %.0f MB/s (fsync included)%s\n",
                    (unsigned long long)(size >> 20), seconds, double(size) / 1048576 / seconds,
                    ok ? "" : "; FAILED");
        ::close(fd);
    }

    // 5. Clear.
    const double diskBefore = double(log.DiskBytes()) / 1048576;
    const auto before = Clock::now();
    log.Clear();
    const double clearMs = Since(before) * 1e3;
    std::printf("clear: %.2f ms; file %.0f MB before, %.0f MB after\n", clearMs, diskBefore,
                double(log.DiskBytes()) / 1048576);
    return 0;
}
