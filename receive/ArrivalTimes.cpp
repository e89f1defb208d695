/*
 * Keeps a growing list of positions and times as one byte stream of deltas, cut into groups that
 * each begin with a full entry in an index in memory. Add appends at the stream's tail; Flush
 * moves the complete groups at its head to the file and advances the border between the two. Get
 * searches the index, then decodes forward. Group offsets count from the start of the whole
 * stream, so they stay valid when deltas move.
 */
#include "receive/ArrivalTimes.h"

#include "receive/ReceiveLog.h"

#include <algorithm>
#include <unistd.h>

namespace {

// Folds the sign into the lowest bit so that small steps either way stay small: 0, -1, 1, -2
// become 0, 1, 2, 3.
uint64_t ZigZag(int64_t v) {
    return (uint64_t(v) << 1) ^ uint64_t(v >> 63);
}

int64_t UnZigZag(uint64_t v) {
    return int64_t(v >> 1) ^ -int64_t(v & 1);
}

// Leaves p at the next value. There is no end check: the caller must know how many values follow.
uint64_t TakeVarint(const uint8_t*& p) {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t byte = *p++;
        value |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            return value;
        }
    }
}

} // namespace

ArrivalTimes::ArrivalTimes(std::string directory, size_t spillBytes)
    : m_directory(std::move(directory)), m_spillBytes(spillBytes) {}

ArrivalTimes::~ArrivalTimes() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void ArrivalTimes::SetDirectory(std::string directory) {
    std::lock_guard<std::mutex> file(m_fileLock);
    std::lock_guard<std::mutex> guard(m_lock);
    // A file that already holds deltas stays open, since its groups can be read only from there.
    if (directory != m_directory && m_fd >= 0 && m_fileBytes == 0) {
        ::close(m_fd); // an empty file elsewhere: the next spill opens one in the new place
        m_fd = -1;
    }
    m_directory = std::move(directory);
}

// Seven bits per byte, lowest first, the top bit meaning that more follow: 300 becomes 0xAC 0x02.
void ArrivalTimes::Put(uint64_t value) {
    while (value >= 0x80) {
        m_deltas.push_back(uint8_t(value | 0x80));
        value >>= 7;
    }
    m_deltas.push_back(uint8_t(value));
}

void ArrivalTimes::Add(uint64_t position, int64_t timeMs, bool afterSilence) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_count > 0 && position <= m_last.position) {
        return;
    }
    const RichArrival entry{position, timeMs, afterSilence};
    if (m_count % kGroup == 0) {
        // This entry writes no deltas; the offset marks where those of the next one will begin.
        m_groups.push_back(Group{entry, m_fileBytes + m_deltas.size()});
    } else {
        // The wall clock may be set back: the time delta has a sign. Lines under 128 bytes
        // a few milliseconds apart take two bytes.
        Put(position - m_last.position);
        // Five milliseconds on and after a silence: zigzag gives 10, shifted and marked 21, one
        // byte.
        Put((ZigZag(timeMs - m_last.timeMs) << 1) | (afterSilence ? 1 : 0));
    }
    m_last = entry;
    ++m_count;
}

void ArrivalTimes::Flush() {
    std::lock_guard<std::mutex> file(m_fileLock);
    std::vector<uint8_t> complete;
    uint64_t at = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Whole groups only, so that each group is in one place: all before the newest.
        const size_t ready = m_groups.empty() ? 0 : size_t(m_groups.back().offset - m_fileBytes);
        if (m_fileFailed || m_directory.empty() || ready == 0 || ready < m_spillBytes) {
            return;
        }
        if (m_fd < 0) {
            m_fd = OpenUnnamed(m_directory);
            if (m_fd < 0) {
                m_fileFailed = true;
                return;
            }
        }
        complete.assign(m_deltas.begin(), m_deltas.begin() + ptrdiff_t(ready));
        at = m_fileBytes;
    }
    // Readers meanwhile still find these bytes in memory.
    if (!PwriteAll(m_fd, complete.data(), complete.size(), at)) {
        // A full disk: what did not fit stays in memory, and so does all that follows.
        std::lock_guard<std::mutex> guard(m_lock);
        m_fileFailed = true;
        return;
    }
    // Entries added during the write lie behind the written bytes, so just that many leave the
    // front. Erasing them and moving the border under one lock keeps readers from looking in the
    // wrong place.
    std::lock_guard<std::mutex> guard(m_lock);
    m_deltas.erase(m_deltas.begin(), m_deltas.begin() + ptrdiff_t(complete.size()));
    m_fileBytes += complete.size();
}

// The result points into m_deltas or buffer, so it holds only while the caller keeps m_lock and
// leaves buffer alone.
const uint8_t* ArrivalTimes::GroupDeltas(size_t index, std::vector<uint8_t>& buffer) const {
    const uint64_t begin = m_groups[index].offset;
    if (begin >= m_fileBytes) {
        return m_deltas.data() + (begin - m_fileBytes);
    }
    const uint64_t end = index + 1 < m_groups.size() ? m_groups[index + 1].offset : m_fileBytes;
    buffer.resize(size_t(end - begin));
    if (!PreadAll(m_fd, buffer.data(), buffer.size(), begin)) {
        return nullptr; // the file could not give them back: the group is not known
    }
    return buffer.data();
}

void ArrivalTimes::Get(uint64_t from, uint64_t to, std::vector<RichArrival>& out) const {
    out.clear();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_groups.empty()) {
        return;
    }
    // With groups starting at 0, 1000 and 2000, a from of 1500 finds 2000 and steps back to 1000.
    auto group = std::upper_bound(
        m_groups.begin(), m_groups.end(), from,
        [](uint64_t position, const Group& g) { return position < g.first.position; });
    if (group != m_groups.begin()) {
        --group;
    }
    std::vector<uint8_t> buffer;
    bool inForce = false;
    const auto take = [&](const RichArrival& e) {
        if (e.position <= from) {
            // Only the last entry at or before from is in force.
            if (inForce) {
                out.back() = e;
            } else {
                out.push_back(e);
                inForce = true;
            }
        } else {
            out.push_back(e);
        }
    };
    for (; group != m_groups.end(); ++group) {
        const size_t index = size_t(group - m_groups.begin());
        RichArrival e = group->first;
        if (e.position >= to) {
            return;
        }
        take(e);
        // The newest group may be short: of 300 entries the third group has 300 - 256 = 44, so 43
        // pairs of deltas. If they cannot be read back, the group still gives its first entry.
        const size_t n = std::min(kGroup, m_count - index * kGroup);
        const uint8_t* p = n > 1 ? GroupDeltas(index, buffer) : nullptr;
        for (size_t i = 1; p != nullptr && i < n; ++i) {
            e.position += TakeVarint(p);
            const uint64_t time = TakeVarint(p);
            e.afterSilence = (time & 1) != 0;
            e.timeMs += UnZigZag(time >> 1);
            if (e.position >= to) {
                return;
            }
            take(e);
        }
    }
}

void ArrivalTimes::Clear() {
    std::lock_guard<std::mutex> file(m_fileLock);
    std::lock_guard<std::mutex> guard(m_lock);
    m_groups.clear();
    m_groups.shrink_to_fit();
    m_deltas.clear();
    m_deltas.shrink_to_fit();
    m_last = RichArrival{};
    m_count = 0;
    // Offsets start again at 0, so old bytes must not remain counted in the file.
    if (m_fd >= 0 && ::ftruncate(m_fd, 0) != 0) {
        ::close(m_fd); // a file that cannot be emptied is left for a new one
        m_fd = -1;
    }
    m_fileBytes = 0;
    m_fileFailed = false;
}

size_t ArrivalTimes::Count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}

size_t ArrivalTimes::Bytes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_groups.capacity() * sizeof(Group) + m_deltas.capacity();
}

uint64_t ArrivalTimes::FileBytes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fileBytes;
}
