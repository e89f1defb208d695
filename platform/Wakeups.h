#pragma once
// What the threads of the ports and the share have in common: a steady clock in milliseconds
// for their time-outs, and the eventfd that wakes a thread out of its poll.

#include <chrono>
#include <cstdint>
#include <unistd.h>

inline int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline void SignalEventFd(int fd) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

// Takes every wake-up given so far (the descriptor is non-blocking).
inline void DrainEventFd(int fd) {
    uint64_t value = 0;
    while (read(fd, &value, sizeof value) > 0) {
    }
}
