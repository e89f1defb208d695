#pragma once
// When received bytes arrived, kept beside the receive log for the view's time stamps: a few
// bytes per entry, not per byte, and in memory only the newest of them and a sparse index, the
// rest in an unnamed file beside the log: about 0.3 bytes in memory per entry. No Qt.
//
// An entry says that the bytes from its position on came at its time. The pipeline adds one for
// a part of a chunk that came after a silence (a packet starts) or that starts a line in a new
// millisecond, so the time of a line's first byte is the time of the last entry at or before it.
//
// Threads: one adding thread (Add, then Flush outside any lock others need); Get from any
// thread; Clear serialised with Add by the caller. Only Flush writes the file, so neither Add
// nor Get waits for the disk (Clear waits for a write in progress).

#include "platform/richview/RichSource.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ArrivalTimes {
public:
    // Entries go to a file in directory, a group at a time once at least spillBytes of them are
    // in memory (empty directory: they stay in memory). Without a file, or once writing it
    // failed, they all stay in memory.
    explicit ArrivalTimes(std::string directory = {}, size_t spillBytes = 0);
    ~ArrivalTimes();
    ArrivalTimes(const ArrivalTimes&) = delete;
    ArrivalTimes& operator=(const ArrivalTimes&) = delete;

    // The directory of the file for later entries (empty: memory only).
    void SetDirectory(std::string directory);
    // Positions only grow: an entry at or before the last one's position is dropped (no bytes
    // came between them).
    void Add(uint64_t position, int64_t timeMs, bool afterSilence);
    // Adding thread: writes the complete groups to the file once spillBytes of them are held.
    void Flush();
    // The entry in force at from (the last at or before it), then every later one before to.
    void Get(uint64_t from, uint64_t to, std::vector<RichArrival>& out) const;
    // Forgets every entry and gives the file's space back.
    void Clear();
    size_t Count() const;
    // Bytes held in memory.
    size_t Bytes() const;
    // Bytes in the file.
    uint64_t FileBytes() const;

private:
    // The entries after every kGroup-th are kept as deltas; each group starts from a full entry.
    static constexpr size_t kGroup = 128;
    struct Group {
        RichArrival first;
        uint64_t offset = 0; // of the deltas of the entries after first, in the whole stream
    };
    void Put(uint64_t value);
    // The deltas of a group: from memory or read back from the file.
    const uint8_t* GroupDeltas(size_t index, std::vector<uint8_t>& buffer) const;

    std::string m_directory;
    const size_t m_spillBytes;
    std::mutex m_fileLock; // a write of the file against Clear; taken before m_lock
    mutable std::mutex m_lock;
    int m_fd = -1;
    bool m_fileFailed = false;
    uint64_t m_fileBytes = 0; // deltas [0, m_fileBytes) of the stream are in the file
    std::vector<Group> m_groups;
    // Deltas [m_fileBytes, ...) of the stream; per entry: varint(position delta),
    // varint(zigzag(time delta) << 1 | silence).
    std::vector<uint8_t> m_deltas;
    RichArrival m_last;
    size_t m_count = 0;
};
