#pragma once
// When the user-interface thread takes what arrived: only after something did, and at most once
// per period, so an idle port costs the window no wake-ups and a busy one no more than before.
// The monitor thread reports arrivals; the first one since the last drain asks for a wake-up.

#include <algorithm>
#include <atomic>
#include <cstdint>

class DrainSchedule {
public:
    explicit DrainSchedule(int64_t periodMs) : m_periodMs(periodMs) {}

    // Monitor thread, after an append: true when the user-interface thread must be woken (no
    // drain is due yet).
    bool Arrived() { return !m_due.exchange(true, std::memory_order_acq_rel); }

    // User-interface thread, woken: how long to wait before draining (0: now), keeping drains a
    // period apart.
    int64_t DelayMs(int64_t nowMs) const {
        return std::clamp<int64_t>(m_lastDrainMs + m_periodMs - nowMs, 0, m_periodMs);
    }

    // User-interface thread, just before a drain: what arrives from now on asks again.
    void Draining(int64_t nowMs) {
        m_due.store(false, std::memory_order_release);
        m_lastDrainMs = nowMs;
    }

    // User-interface thread, after a drain that took bytes: the next drain is set a period on,
    // so what arrives meanwhile needs no wake-up of its own (one wake-up a period while bytes
    // come; a drain that finds none sets nothing, and the next arrival asks again).
    void NextSet() { m_due.store(true, std::memory_order_release); }

    int64_t PeriodMs() const { return m_periodMs; }

private:
    const int64_t m_periodMs;
    std::atomic<bool> m_due{false};
    int64_t m_lastDrainMs = INT64_MIN / 2; // the first arrival drains at once
};

// A running count's label ("R:"): painted at once when the last count shown is at least periodMs
// old, else later with the newest count, so that drains ten times a second repaint it a few
// times a second and the last count always shows.
class CountPace {
public:
    explicit CountPace(int64_t periodMs) : m_periodMs(periodMs) {}
    // A new count at nowMs: how long to wait before showing it (0: now).
    int64_t DelayMs(int64_t nowMs) const {
        return std::clamp<int64_t>(m_lastShownMs + m_periodMs - nowMs, 0, m_periodMs);
    }
    void Shown(int64_t nowMs) { m_lastShownMs = nowMs; }

private:
    const int64_t m_periodMs;
    int64_t m_lastShownMs = INT64_MIN / 2;
};

// The title's animation: a frame further at most every periodMs, and only when bytes came, so
// the window icon stands still while the port is quiet.
class TitleFrameClock {
public:
    explicit TitleFrameClock(int64_t periodMs) : m_periodMs(periodMs) {}
    // A drain showed bytes at nowMs: true when the next frame is due.
    bool BytesShown(int64_t nowMs) {
        if (nowMs - m_lastFrameMs < m_periodMs) {
            return false;
        }
        m_lastFrameMs = nowMs;
        return true;
    }

private:
    const int64_t m_periodMs;
    int64_t m_lastFrameMs = INT64_MIN / 2;
};
