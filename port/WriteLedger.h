#pragma once
// The record a port keeps of its writes: each accepted write's number, the results of the latest
// finished ones, and the result of the last one started (GetWriteResult). Not locked: the port
// holds its own lock around every call.

#include "serial/SerialPort.h"

#include <algorithm>
#include <cstdint>
#include <deque>

class WriteLedger {
public:
    static constexpr uint32_t kIncomplete = 996; // ERROR_IO_INCOMPLETE

    // The number of a newly accepted write.
    uint64_t Start() { return ++m_lastStarted; }
    uint64_t LastStarted() const { return m_lastStarted; }

    void Finish(uint64_t id, uint32_t count, bool ok) {
        m_finished.push_back({id, count, ok});
        if (m_finished.size() > kRemembered) {
            m_finished.pop_front();
        }
        m_lastFinished = std::max(m_lastFinished, id);
        if (id == m_lastStarted) {
            m_lastCount = count;
            m_lastOk = ok;
        }
    }

    // GetWriteResult: the last started write's count once it finished. failure is the cause a
    // failed write leaves (the device gone, or aborted).
    bool LastResult(uint32_t& written, uint32_t failure) const {
        written = 0;
        if (m_lastStarted == 0) {
            SetLastPortError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (m_lastFinished != m_lastStarted) {
            SetLastPortError(kIncomplete);
            return false;
        }
        written = m_lastCount;
        if (!m_lastOk) {
            SetLastPortError(failure);
            return false;
        }
        return true;
    }

    // GetWriteResultOf for a write that finished: Done or Failed with its count; Pending when
    // it is not among the finished ones (the port then tells whether it is still under way).
    PortIo ResultOf(uint64_t id, uint32_t& written, uint32_t failure) const {
        written = 0;
        for (auto it = m_finished.rbegin(); it != m_finished.rend(); ++it) {
            if (it->id == id) {
                written = it->count;
                if (!it->ok) {
                    SetLastPortError(failure);
                    return PortIo::Failed;
                }
                return PortIo::Done;
            }
        }
        return PortIo::Pending;
    }

private:
    static constexpr size_t kRemembered = 256; // older results are forgotten
    struct Finished {
        uint64_t id;
        uint32_t count;
        bool ok;
    };
    std::deque<Finished> m_finished;
    uint64_t m_lastStarted = 0;
    uint64_t m_lastFinished = 0;
    uint32_t m_lastCount = 0;
    bool m_lastOk = true;
};
