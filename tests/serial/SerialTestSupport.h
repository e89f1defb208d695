#pragma once
// Helpers for the serial tests: a simulated device on a ports folder of its own, waiting for
// conditions, a recording notification target, and an engine whose receive operation collects
// bytes.

#include "serial/CnComm.h"
#include "tests/support/PortsWorld.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace serialtest {

// Polls until the condition holds or the time is up; returns the condition's last value.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A simulated device linked as COM<Port> in a ports folder of the test's own.
template <int Port> class OnSimulatedPort : public ::testing::Test {
protected:
    static constexpr int kPort = Port;
    void SetUp() override { m_sim = &m_ports.Plug(Port); }

    testsupport::PortsWorld m_ports;
    SimDevice* m_sim = nullptr;
};

std::string Pattern(size_t n, uint64_t start = 0);

struct Message {
    uint32_t message;
    intptr_t port;
    intptr_t value;
    bool posted;
    bool operator==(const Message&) const = default;
};

inline void PrintTo(const Message& m, std::ostream* out) {
    *out << "{" << m.message << ", port " << m.port << ", " << m.value
         << (m.posted ? ", posted}" : ", sent}");
}

class RecordingTarget : public CommNotifyTarget {
public:
    bool IsAlive() const override { return m_alive; }
    void PostCommMessage(uint32_t message, intptr_t port, intptr_t value) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_messages.push_back({message, port, value, true});
    }
    void SendCommMessage(uint32_t message, intptr_t port, intptr_t value) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_messages.push_back({message, port, value, false});
    }
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_messages.clear();
    }
    bool m_alive = true;

private:
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

// An engine whose receive operation does what the program's receive hook does: takes at most
// 1023 bytes per call and keeps them, and notes a device that has gone.
class CollectingEngine : public CnComm {
public:
    void OnReceive() override {
        for (;;) {
            unsigned char chunk[1024];
            const uint32_t n = ReadForHook(chunk);
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                if (n != 0) {
                    m_data.append(reinterpret_cast<char*>(chunk), n);
                    m_chunks.push_back(n);
                } else if (GetLastPortError() == ERROR_BAD_COMMAND && m_goneAt == 0) {
                    m_goneAt = NowMs();
                }
                ++m_calls;
            }
            if (m_onReceive) {
                m_onReceive(n);
            }
            // From the read buffer the hook takes everything there is, 1023 bytes at a time.
            if (!(Options() & OPT_READ_BUFFER) || ReadBuffered() == 0) {
                return;
            }
        }
    }
    uint32_t MonitorLoop() override {
        const uint32_t code = CnComm::MonitorLoop();
        m_monitorEnded = true;
        return code;
    }
    std::string Data() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_data;
    }
    size_t DataSize() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_data.size();
    }
    std::vector<uint32_t> Chunks() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_chunks;
    }
    int64_t GoneAt() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_goneAt;
    }
    int Calls() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }

    std::function<void(uint32_t)> m_onReceive; // set before opening
    std::atomic<bool> m_monitorEnded{false};

private:
    std::mutex m_mutex;
    std::string m_data;
    std::vector<uint32_t> m_chunks;
    int64_t m_goneAt = 0;
    int m_calls = 0;
};

} // namespace serialtest
