/*
 * Plays the device end of a serial line on a pseudo-terminal, with one background thread doing the
 * traffic on the master side. Create opens the pair, makes the link and starts Run; the public
 * methods then change settings or queue bytes under m_mutex and, where Run has to act at once,
 * wake it through an eventfd. Run sends queued bytes, due text lines and stream bytes to the host,
 * and gathers what the host writes for Received and WaitReceived. Unplug must join the thread
 * before it closes the descriptors that Run polls.
 */
#include "tools/DeviceSim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::unique_ptr<SimDevice> SimDevice::Create(const std::string& portsDir, int port,
                                             std::string* error) {
    auto fail = [&](const std::string& what) -> std::unique_ptr<SimDevice> {
        if (error != nullptr) {
            *error = what + ": " + std::strerror(errno);
        }
        return nullptr;
    };
    // When a later step fails, the destructor closes what was opened so far; descriptors not yet
    // opened are still -1.
    std::unique_ptr<SimDevice> sim(new SimDevice());
    sim->m_masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (sim->m_masterFd < 0 || grantpt(sim->m_masterFd) != 0 || unlockpt(sim->m_masterFd) != 0) {
        return fail("cannot create a pseudo-terminal");
    }
    char name[128] = {};
    if (ptsname_r(sim->m_masterFd, name, sizeof name) != 0) {
        return fail("cannot name the pseudo-terminal");
    }
    sim->m_slavePath = name;
    // The device keeps the line open itself, so the host may come and go.
    sim->m_slaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (sim->m_slaveFd < 0) {
        return fail("cannot open " + sim->m_slavePath);
    }
    // The line is left in the kernel's default state (IXON, ICRNL, echo), as a freshly
    // plugged adapter has it: the host must make it raw itself.
    fcntl(sim->m_masterFd, F_SETFL, fcntl(sim->m_masterFd, F_GETFL) | O_NONBLOCK);
    sim->m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    sim->m_linkPath = (std::filesystem::path(portsDir) / ("COM" + std::to_string(port))).string();
    std::error_code ec;
    // A link left under this name would make create_symlink fail. The result of the removal is not
    // looked at, because the next call overwrites ec.
    std::filesystem::remove(sim->m_linkPath, ec);
    std::filesystem::create_symlink(sim->m_slavePath, sim->m_linkPath, ec);
    if (ec) {
        errno = ec.value();
        return fail("cannot link " + sim->m_linkPath);
    }
    SimDevice* raw_sim = sim.get();
    // Started last, so no failure path has a thread to stop. The raw pointer stays valid because
    // the destructor joins the thread through Unplug.
    sim->m_thread = std::thread([raw_sim] { raw_sim->Run(); });
    return sim;
}

SimDevice::~SimDevice() {
    Unplug();
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
    }
}

void SimDevice::Wake() {
    const uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
}

void SimDevice::SetEcho(bool on) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_echo = on;
}

void SimDevice::SetReading(bool on) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_reading = on;
    }
    Wake();
}

void SimDevice::StartLines(const std::string& text, uint32_t periodMs) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lineText = text;
        // Run takes a period of 0 as no lines, so 0 becomes 1. With m_nextLine set to now, the
        // first line goes out at once.
        m_linePeriod = std::max<uint32_t>(periodMs, 1);
        m_nextLine = NowMs();
    }
    Wake();
}

void SimDevice::StartStream(uint64_t bytesPerSecond, uint64_t total) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_streaming = true;
        m_streamRate = bytesPerSecond;
        m_streamTotal = total;
        m_streamStart = NowMs();
        m_streamSent = 0;
    }
    Wake();
}

void SimDevice::StopLines() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_linePeriod = 0;
    }
    Wake();
}

void SimDevice::StopStream() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_streaming = false;
}

void SimDevice::Send(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_out += bytes;
    }
    Wake();
}

std::string SimDevice::Received() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

bool SimDevice::WaitReceived(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_received is never emptied, so n counts from the creation of the device, and bytes that
    // came before the call count too.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_received.size() >= n; });
}

// True as soon as Run has generated the last bytes of a limited stream, which may be before the
// line accepts them. Also true when no stream was started.
bool SimDevice::StreamDone() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return !m_streaming;
}

bool SimDevice::WaitStreamDone(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return !m_streaming; });
}

// Can be called again: the thread is joined once and closed descriptors become -1, so the
// destructor's call after an explicit one changes nothing.
void SimDevice::Unplug() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        Wake();
        m_thread.join();
    }
    // The link goes once, and only while it still names this device: a device plugged in
    // since under the same name keeps its link.
    std::error_code ec;
    if (m_masterFd >= 0 && !m_linkPath.empty() &&
        std::filesystem::read_symlink(m_linkPath, ec) == m_slavePath) {
        std::filesystem::remove(m_linkPath, ec);
    }
    if (m_masterFd >= 0) {
        close(m_masterFd);
        m_masterFd = -1;
    }
    if (m_slaveFd >= 0) {
        close(m_slaveFd);
        m_slaveFd = -1;
    }
}

void SimDevice::Run() {
    std::vector<unsigned char> chunk(65536);
    std::string pending; // taken from m_out or the stream, not yet accepted by the line
    size_t pendingPos = 0;
    for (;;) {
        bool reading = false;
        int timeout = -1;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_stop) {
                return;
            }
            reading = m_reading;
            const int64_t now = NowMs();
            if (m_linePeriod != 0) {
                if (now >= m_nextLine) {
                    m_out += m_lineText;
                    // Counted from now and not from the missed time, so a late pass sends one line
                    // and no burst: due at 1000 with period 100 but reached at 1250, the next is
                    // due at 1350.
                    m_nextLine = now + m_linePeriod;
                }
                timeout = static_cast<int>(m_nextLine - now);
            }
            if (pendingPos == pending.size()) {
                pending.clear();
                pendingPos = 0;
            }
            if (pending.empty() && !m_out.empty()) {
                // Takes the whole queue, but only once the previous bytes are gone, so the output
                // keeps its order. Queued bytes go ahead of the next stream chunk.
                pending.swap(m_out);
            }
            if (pending.empty() && m_streaming) {
                const uint64_t sent = m_streamSent;
                uint64_t want = chunk.size();
                if (m_streamTotal != 0) {
                    want = std::min<uint64_t>(want, m_streamTotal - sent);
                }
                if (m_streamRate != 0) {
                    // At 11520 bytes a second, 2880 bytes are due after 250 ms; with 2000 sent,
                    // 880 more are wanted. The test of due against sent keeps the unsigned
                    // difference from wrapping.
                    const uint64_t due = m_streamRate * uint64_t(now - m_streamStart) / 1000;
                    want = std::min<uint64_t>(want, due > sent ? due - sent : 0);
                    if (want == 0) {
                        // Wake when about 10 ms worth of bytes is due.
                        const int next = 10;
                        timeout = timeout < 0 ? next : std::min(timeout, next);
                    }
                }
                // A byte's value follows its number in the whole stream, not in the chunk: after a
                // first chunk of 65536 bytes, the next starts with 65536 mod 251 = 25.
                for (uint64_t i = 0; i < want; ++i) {
                    pending.push_back(static_cast<char>(StreamByte(sent + i)));
                }
                m_streamSent = sent + want;
                if (m_streamTotal != 0 && m_streamSent == m_streamTotal) {
                    m_streaming = false;
                    m_changed.notify_all();
                }
            }
        }
        pollfd fds[2] = {{m_masterFd, 0, 0}, {m_wakeFd, POLLIN, 0}};
        if (reading) {
            fds[0].events |= POLLIN;
        }
        if (!pending.empty()) {
            fds[0].events |= POLLOUT;
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents) {
            uint64_t value = 0;
            (void)!read(m_wakeFd, &value, sizeof value);
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t r = read(m_masterFd, chunk.data(), chunk.size());
            if (r > 0) {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_received.append(reinterpret_cast<const char*>(chunk.data()), size_t(r));
                if (m_echo) {
                    m_out.append(reinterpret_cast<const char*>(chunk.data()), size_t(r));
                }
                m_changed.notify_all();
            }
        }
        if (!pending.empty() && (fds[0].revents & POLLOUT)) {
            const ssize_t w =
                write(m_masterFd, pending.data() + pendingPos, pending.size() - pendingPos);
            if (w > 0) {
                // The non-blocking write may take only a part; a later pass sends the rest from
                // pendingPos.
                pendingPos += size_t(w);
                if (pendingPos == pending.size()) {
                    pending.clear();
                    pendingPos = 0;
                }
            }
        }
        // poll reports these conditions even when no events are asked for, so it would return at
        // once on every pass.
        if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & (POLLIN | POLLOUT))) {
            // Nobody on the line side: don't spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}
