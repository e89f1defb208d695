#pragma once
// What the receive view shows by reference, without Qt, so that the byte log's owners can offer
// it.

#include <cstddef>
#include <cstdint>
#include <vector>

// When received bytes arrived: the bytes from position on (up to the next arrival) came at
// timeMs, in milliseconds since the epoch. afterSilence: the line was quiet before them, so a
// packet starts at position.
struct RichArrival {
    uint64_t position = 0;
    int64_t timeMs = 0;
    bool afterSilence = false;
};

// Bytes the view shows by reference instead of holding them: an append-only log kept elsewhere
// (on disk), read back when rows are painted or searched.
class RichSource {
public:
    virtual ~RichSource() = default;
    // Copies the bytes [position, position + n) to destination; returns how many there were.
    // Also called from a search's worker threads, never while the source is emptied: the view
    // is cleared (which ends its searches) before its source.
    virtual size_t Read(uint64_t position, void* destination, size_t n) = 0;
    // Changes whenever bytes already appended may change (the log was emptied).
    virtual uint64_t Generation() const = 0;
    // The arrivals of the bytes [from, to): the one in force at from (the last at or before it),
    // then every later one before to, in order. None when the source keeps no times. Called from
    // the same threads as Read.
    virtual void Arrivals(uint64_t from, uint64_t to, std::vector<RichArrival>& out) {
        (void)from, (void)to;
        out.clear();
    }
};

// How source bytes are shown. Text: UTF-8 with zero bytes and carriage returns left out;
// TextWithReturns: only zero bytes left out; Hex: two upper-case digits and a blank per byte.
// With time stamps, "[hh:mm:ss.mmm] " (local time) stands before the first byte of each line in
// the text forms, and in hex form a new line starts with one at each byte after a silence.
enum class RichForm : uint8_t { Text, TextWithReturns, Hex };
