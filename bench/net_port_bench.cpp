// Network port figures: a device streaming through Debian's ser2net on loopback (a
// pseudo-terminal as its device), read in the same run, on the server's raw TCP port and then on
// its RFC 2217 port, by
//   1. a plain socket reader (recv into 64 KB; on RFC 2217 also the telnet decoding in place),
//   2. the engine on a network port, with the same arrival records as for a local port,
// each checking every byte against the stream's pattern. Prints MB/s, the engine's share of the
// plain reader's on the same port (goal: at least 0.8), bytes lost or wrong, and the memory the
// process grew by over the run (goal: flat).
// Usage: net_port_bench [MB]   (default 1024; build with -DCMAKE_BUILD_TYPE=Release)
#include "platform/net/NetConnect.h"
#include "platform/net/Rfc2217.h"
#include "port/NetPort.h"
#include "serial/CnComm.h"
#include "tools/DeviceSim.h"
#include "tools/Ser2net.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long ResidentMb() {
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Writes the stream pattern into the device end until told to stop.
class Feeder {
public:
    explicit Feeder(int master) : m_master(master) {
        // A terminal's master may block a large write although poll said it had room.
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] {
            unsigned char block[65536];
            uint64_t at = 0;
            while (!m_stop) {
                for (size_t i = 0; i < sizeof block; ++i) {
                    block[i] = SimDevice::StreamByte(at + i);
                }
                size_t done = 0;
                while (done < sizeof block && !m_stop) {
                    pollfd p{m_master, POLLOUT, 0};
                    if (poll(&p, 1, 100) <= 0) {
                        continue;
                    }
                    const ssize_t r = write(m_master, block + done, sizeof block - done);
                    if (r > 0) {
                        done += size_t(r);
                    }
                }
                at += sizeof block;
            }
        });
    }
    ~Feeder() {
        m_stop = true;
        m_thread.join();
    }

private:
    int m_master;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Figures {
    double mbps = 0;
    uint64_t bad = 0;
    uint64_t bytes = 0;
};

// On telnet, only the client's start and the decoding (in place, no allocation).
Figures PlainReader(uint16_t port, NetProtocol protocol, uint64_t total, int master) {
    NetConnectResult connected = ConnectTcp("127.0.0.1", port, 3000);
    if (connected.fd < 0) {
        std::printf("plain reader: %s\n", connected.error.c_str());
        return {};
    }
    const bool telnet = protocol == NetProtocol::Rfc2217;
    Rfc2217Decoder decoder;
    std::vector<uint8_t> reply;
    std::vector<Rfc2217Event> events;
    if (telnet) {
        Rfc2217::AppendStart(reply);
        send(connected.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    std::vector<unsigned char> buffer(65536);
    // What an earlier run left on the way is let through first, so the count starts with the
    // stream's first byte.
    for (pollfd p{connected.fd, POLLIN, 0}; poll(&p, 1, 300) > 0;) {
        const ssize_t r = recv(connected.fd, buffer.data(), buffer.size(), 0);
        if (r <= 0) {
            break;
        }
        if (telnet) { // the negotiation is answered
            reply.clear();
            events.clear();
            decoder.Feed(std::span<const uint8_t>(buffer.data(), size_t(r)), buffer.data(), reply,
                         events);
            send(connected.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    Feeder feeder(master);
    Figures f;
    const auto start = Clock::now();
    while (f.bytes < total) {
        pollfd p{connected.fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            break;
        }
        ssize_t r = recv(connected.fd, buffer.data(), buffer.size(), 0);
        if (r <= 0) {
            break;
        }
        if (telnet) {
            reply.clear();
            events.clear();
            r = ssize_t(decoder.Feed(std::span<const uint8_t>(buffer.data(), size_t(r)),
                                     buffer.data(), reply, events));
            if (!reply.empty()) {
                send(connected.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        for (ssize_t i = 0; i < r; ++i) {
            f.bad += buffer[size_t(i)] != SimDevice::StreamByte(f.bytes + uint64_t(i));
        }
        f.bytes += uint64_t(r);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.mbps = double(f.bytes) / 1e6 / seconds;
    close(connected.fd);
    return f;
}

class CountingEngine : public CnComm {
public:
    void OnReceive() override {
        unsigned char chunk[1024];
        const uint32_t n = ReadForHook(chunk);
        uint64_t bad = 0;
        const uint64_t at = m_count;
        for (uint32_t i = 0; i < n; ++i) {
            bad += chunk[i] != SimDevice::StreamByte(at + i);
        }
        m_bad += bad;
        m_count = at + n;
    }
    std::atomic<uint64_t> m_count{0}, m_bad{0};
};

Figures EngineReader(uint16_t port, NetProtocol protocol, uint64_t total, int master) {
    NetConnectResult connected = ConnectTcp("127.0.0.1", port, 3000);
    if (connected.fd < 0) {
        std::printf("engine: %s\n", connected.error.c_str());
        return {};
    }
    CountingEngine engine;
    engine.SetPreparedPort(OpenNetPort(connected.fd, protocol, true));
    if (!engine.Open(21, 115200, NOPARITY, 8, ONESTOPBIT)) {
        std::printf("engine: the open failed\n");
        return {};
    }
    // As for the plain reader: what an earlier run left is counted out before the stream starts.
    for (uint64_t seen = ~uint64_t(0); seen != engine.m_count;) {
        seen = engine.m_count;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    engine.m_count = 0;
    engine.m_bad = 0;
    Feeder feeder(master);
    const auto start = Clock::now();
    auto last = start;
    uint64_t seen = 0;
    while (engine.m_count < total) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (engine.m_count != seen) {
            seen = engine.m_count;
            last = Clock::now();
        } else if (Clock::now() - last > std::chrono::seconds(5)) {
            break;
        }
    }
    Figures f;
    f.bytes = engine.m_count;
    f.bad = engine.m_bad;
    f.mbps = double(f.bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
    engine.Close(500);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t total = mb * 1000 * 1000;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("net_port_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    Ser2net server;
    if (const std::string error = server.Start(folder.string()); !error.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("%llu MB from a pseudo-terminal through ser2net on loopback\n",
                static_cast<unsigned long long>(mb));
    const long startMb = ResidentMb();
    struct Run {
        const char* name;
        uint16_t port;
        NetProtocol protocol;
    };
    for (const Run& run : {Run{"raw TCP", server.tcpPort, NetProtocol::Tcp},
                           Run{"RFC 2217", server.rfcPort, NetProtocol::Rfc2217}}) {
        const Figures plain = PlainReader(run.port, run.protocol, total, server.master);
        std::printf("  plain socket reader on %-8s %7.1f MB/s, %llu wrong\n", run.name, plain.mbps,
                    static_cast<unsigned long long>(plain.bad));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long before = ResidentMb();
        const Figures f = EngineReader(run.port, run.protocol, total, server.master);
        std::printf("  engine on %-21s %7.1f MB/s, %.2f of the plain reader (goal: at least 0.80), "
                    "%llu of %llu MB taken, %llu wrong; memory %+ld MB over the run "
                    "(goal: flat)\n",
                    run.name, f.mbps, plain.mbps > 0 ? f.mbps / plain.mbps : 0.0,
                    static_cast<unsigned long long>(f.bytes / 1000000),
                    static_cast<unsigned long long>(mb), static_cast<unsigned long long>(f.bad),
                    ResidentMb() - before);
    }
    std::printf("  process memory: %ld MB at the start, %ld MB at the end\n", startMb,
                ResidentMb());
    server.Stop();
    std::filesystem::remove_all(folder);
    return 0;
}
