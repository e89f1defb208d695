#include "receive/ArrivalTimes.h"

#include <algorithm>

namespace {

uint64_t ZigZag(int64_t v) {
    return (uint64_t(v) << 1) ^ uint64_t(v >> 63);
}

int64_t UnZigZag(uint64_t v) {
    return int64_t(v >> 1) ^ -int64_t(v & 1);
}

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
        m_groups.push_back(Group{entry, m_deltas.size()});
    } else {
        // The wall clock may be set back: the time delta has a sign. Lines under 128 bytes
        // a few milliseconds apart take two bytes.
        Put(position - m_last.position);
        Put((ZigZag(timeMs - m_last.timeMs) << 1) | (afterSilence ? 1 : 0));
    }
    m_last = entry;
    ++m_count;
}

void ArrivalTimes::Get(uint64_t from, uint64_t to, std::vector<RichArrival>& out) const {
    out.clear();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_groups.empty()) {
        return;
    }
    auto group = std::upper_bound(
        m_groups.begin(), m_groups.end(), from,
        [](uint64_t position, const Group& g) { return position < g.first.position; });
    if (group != m_groups.begin()) {
        --group;
    }
    bool inForce = false;
    for (; group != m_groups.end(); ++group) {
        const size_t index = size_t(group - m_groups.begin());
        const size_t n = std::min(kGroup, m_count - index * kGroup);
        RichArrival e = group->first;
        const uint8_t* p = m_deltas.data() + group->offset;
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) {
                e.position += TakeVarint(p);
                const uint64_t time = TakeVarint(p);
                e.afterSilence = (time & 1) != 0;
                e.timeMs += UnZigZag(time >> 1);
            }
            if (e.position >= to) {
                return;
            }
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
        }
    }
}

void ArrivalTimes::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_groups.clear();
    m_groups.shrink_to_fit();
    m_deltas.clear();
    m_deltas.shrink_to_fit();
    m_last = RichArrival{};
    m_count = 0;
}

size_t ArrivalTimes::Count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}

size_t ArrivalTimes::Bytes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_groups.capacity() * sizeof(Group) + m_deltas.capacity();
}
