#pragma once
// When the user-interface thread takes what arrived: only after something did, and at most once
// per period, so an idle port costs the window no wake-ups and a busy one no more than before.
// The monitor thread reports arrivals; the first one since the last drain asks for a wake-up.

#include <algorithm>
#include <atomic>
#include <cstdint>

// Something done at most once per period: how long to wait before doing it again.
class Pace {
public:
    explicit Pace(int64_t periodMs) : m_periodMs(periodMs) {}
    // How long to wait at nowMs (0: now).
    int64_t DelayMs(int64_t nowMs) const {
        return std::clamp<int64_t>(m_lastMs + m_periodMs - nowMs, 0, m_periodMs);
    }
    void Done(int64_t nowMs) { m_lastMs = nowMs; }
    int64_t PeriodMs() const { return m_periodMs; }

private:
    const int64_t m_periodMs;
    int64_t m_lastMs = INT64_MIN / 2; // the first time at once
};

class DrainSchedule {
public:
    explicit DrainSchedule(int64_t periodMs) : m_pace(periodMs) {}

    // Monitor thread, after an append: true when the user-interface thread must be woken (no
    // drain is due yet).
    bool Arrived() { return !m_due.exchange(true, std::memory_order_acq_rel); }

    // User-interface thread, woken: how long to wait before draining (0: now), keeping drains a
    // period apart.
    int64_t DelayMs(int64_t nowMs) const { return m_pace.DelayMs(nowMs); }

    // User-interface thread, just before a drain: what arrives from now on asks again.
    void Draining(int64_t nowMs) {
        m_due.store(false, std::memory_order_release);
        m_pace.Done(nowMs);
    }

    // User-interface thread, after a drain that took bytes: the next drain is set a period on,
    // so what arrives meanwhile needs no wake-up of its own (one wake-up a period while bytes
    // come; a drain that finds none sets nothing, and the next arrival asks again).
    void NextSet() { m_due.store(true, std::memory_order_release); }

    int64_t PeriodMs() const { return m_pace.PeriodMs(); }

private:
    std::atomic<bool> m_due{false};
    Pace m_pace; // the first arrival drains at once
};

// The title's animation: a frame further at most every periodMs, and only when bytes came, so
// the window icon stands still while the port is quiet.
class TitleFrameClock {
public:
    explicit TitleFrameClock(int64_t periodMs) : m_pace(periodMs) {}
    // A drain showed bytes at nowMs: true when the next frame is due.
    bool BytesShown(int64_t nowMs) {
        if (m_pace.DelayMs(nowMs) > 0) {
            return false;
        }
        m_pace.Done(nowMs);
        return true;
    }

private:
    Pace m_pace;
};
