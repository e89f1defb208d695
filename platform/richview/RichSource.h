#pragma once
// What the receive view shows by reference, without Qt, so that the byte log's owners can offer
// it.

#include <cstddef>
#include <cstdint>

// Bytes the view shows by reference instead of holding them: an append-only log kept elsewhere
// (on disk), read back when rows are painted or searched.
class RichSource {
public:
    virtual ~RichSource() = default;
    // Copies the bytes [position, position + n) to destination; returns how many there were.
    // Also called from a search's worker thread, never while the source is emptied: the view
    // is cleared (which ends its searches) before its source.
    virtual size_t Read(uint64_t position, void* destination, size_t n) = 0;
    // Changes whenever bytes already appended may change (the log was emptied).
    virtual uint64_t Generation() const = 0;
};

// How source bytes are shown. Text: UTF-8 with zero bytes and carriage returns left out;
// TextWithReturns: only zero bytes left out; Hex: two upper-case digits and a blank per byte.
enum class RichForm : uint8_t { Text, TextWithReturns, Hex };
