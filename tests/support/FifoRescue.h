#pragma once
// A guard for calls that must not wait in open on a FIFO: when the call has not returned in time,
// the FIFO's other end is opened, so a call blocked in open comes back (and the test fails on
// Rescued()) instead of hanging the test.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

class FifoRescue {
public:
    explicit FifoRescue(std::string fifo, std::chrono::seconds after = std::chrono::seconds(10))
        : FifoRescue(std::vector<std::string>{std::move(fifo)}, after) {}
    explicit FifoRescue(std::vector<std::string> fifos,
                        std::chrono::seconds after = std::chrono::seconds(10))
        : m_fifos(std::move(fifos)) {
        std::signal(SIGPIPE, SIG_IGN); // a rescued writer must not end the test
        m_thread = std::thread([this, after] {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_wake.wait_for(lock, after, [this] { return m_done; })) {
                return;
            }
            m_rescued = true;
            // A reader lets a blocked writer's open finish (its bytes go into the pipe); a writer
            // that leaves at once lets a blocked reader's open finish, with the end of the data.
            for (const std::string& fifo : m_fifos) {
                m_readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) {
                    ::close(writer);
                }
            }
        });
    }
    ~FifoRescue() {
        Done();
        for (const int fd : m_readers) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    FifoRescue(const FifoRescue&) = delete;
    FifoRescue& operator=(const FifoRescue&) = delete;

    // The call under test returned: no rescue is needed any more.
    void Done() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // True when the call had to be freed from its open.
    bool Rescued() {
        Done();
        return m_rescued;
    }

private:
    std::vector<std::string> m_fifos;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_rescued = false;
    std::vector<int> m_readers;
    std::thread m_thread;
};

} // namespace testsupport
