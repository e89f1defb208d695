#pragma once
// When received bytes arrived, kept beside the receive log for the view's time stamps: a few
// bytes per entry, not per byte. No Qt.
//
// An entry says that the bytes from its position on came at its time. The pipeline adds one for
// a chunk that came after a silence (a packet starts) or that starts a line in a new millisecond,
// so the time of a line's first byte is the time of the last entry at or before it.
//
// Threads: one adding thread; Get from any thread; Clear serialised with Add by the caller.

#include "platform/richview/RichSource.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class ArrivalTimes {
public:
    // Positions only grow: an entry at or before the last one's position is dropped (no bytes
    // came between them).
    void Add(uint64_t position, int64_t timeMs, bool afterSilence);
    // The entry in force at from (the last at or before it), then every later one before to.
    void Get(uint64_t from, uint64_t to, std::vector<RichArrival>& out) const;
    void Clear();
    size_t Count() const;
    // Bytes held.
    size_t Bytes() const;

private:
    // The entries after every kGroup-th are kept as deltas; each group starts from a full entry.
    static constexpr size_t kGroup = 64;
    struct Group {
        RichArrival first;
        size_t offset = 0; // of the deltas of the entries after first
    };
    void Put(uint64_t value);

    mutable std::mutex m_lock;
    std::vector<Group> m_groups;
    // Per entry: varint(position delta), varint(zigzag(time delta) << 1 | silence).
    std::vector<uint8_t> m_deltas;
    RichArrival m_last;
    size_t m_count = 0;
};
