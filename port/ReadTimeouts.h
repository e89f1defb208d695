#pragma once
// When a ReadFile that has not got all its bytes ends, by the port's read time-outs: a total
// for the read (multiplier per byte plus a constant) and a longest silence between two bytes
// once the first has come.

#include "serial/SerialPort.h"

#include <algorithm>
#include <cstdint>

class ReadTimeouts {
public:
    ReadTimeouts(const COMMTIMEOUTS& t, uint32_t n, int64_t startMs)
        : m_interval(t.ReadIntervalTimeout), m_startMs(startMs),
          m_total(uint64_t(t.ReadTotalTimeoutMultiplier) * n + t.ReadTotalTimeoutConstant),
          m_immediate(t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                      t.ReadTotalTimeoutConstant == 0) {}

    // The read returns at once with what is there.
    bool Immediate() const { return m_immediate; }

    // How long the read may still wait for more: -1 without bound, 0 when its time is over.
    int64_t Left(int64_t nowMs, uint32_t read, int64_t lastByteMs) const {
        bool bounded = false;
        int64_t left = 0;
        if (m_total != 0) {
            bounded = true;
            left = int64_t(m_startMs + int64_t(m_total)) - nowMs;
        }
        if (read > 0 && m_interval != 0 && m_interval != MAXDWORD) {
            const int64_t silence = lastByteMs + m_interval - nowMs;
            left = bounded ? std::min(left, silence) : silence;
            bounded = true;
        }
        return bounded ? std::max<int64_t>(left, 0) : -1;
    }

    // How long the read's total time-out still runs: -1 without one.
    int64_t TotalLeft(int64_t nowMs) const {
        return m_total == 0 ? -1
                            : std::max<int64_t>(int64_t(m_startMs + int64_t(m_total)) - nowMs, 0);
    }

private:
    uint32_t m_interval;
    int64_t m_startMs;
    uint64_t m_total;
    bool m_immediate;
};
