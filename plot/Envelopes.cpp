#include "plot/Envelopes.h"

#include "receive/ReceiveLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

SegmentFile::SegmentFile(const std::string& dir) : m_fd(OpenUnnamed(dir)) {}

SegmentFile::~SegmentFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// One level's entries: those written to the shared file, segment by segment, then a tail in
// memory; reads through a few cached pages, chosen by page number.
class Envelopes::Level {
public:
    static constexpr size_t kTailBytes = 16 * 1024; // divides a segment: a flush stays in one
    // A redraw of all of a long series reads the ends of every pixel column: pages this large
    // take many columns' ends in one read.
    static constexpr size_t kPageBytes = 32 * 1024;
    static constexpr size_t kPages = 4;

    Level(SegmentFile& file, size_t entryBytes)
        : m_file(file), m_entryBytes(entryBytes), m_pageEntries(kPageBytes / entryBytes) {
        m_tail.reserve(kTailBytes);
    }

    bool Ok() const { return m_file.Fd() >= 0 && m_ok; }

    // False once the level's file took no more (only a flush, here, can change that).
    bool Append(const void* entry) {
        const auto* bytes = static_cast<const unsigned char*>(entry);
        m_tail.insert(m_tail.end(), bytes, bytes + m_entryBytes);
        if (m_tail.size() >= kTailBytes) {
            Flush();
        }
        return Ok();
    }

    // Copies entry index (one that was appended) to out; false when it could not be read.
    bool Get(uint64_t index, void* out) {
        if (index >= m_flushed) {
            std::memcpy(out, m_tail.data() + (index - m_flushed) * m_entryBytes, m_entryBytes);
            return true;
        }
        const uint64_t page = index / m_pageEntries;
        Page& cached = m_pages[page % kPages];
        // A page read before a later flush reached it holds fewer entries than are stored now.
        if (cached.number != page || index % m_pageEntries >= cached.entries) {
            const uint64_t first = page * m_pageEntries;
            const uint64_t count = std::min<uint64_t>(m_pageEntries, m_flushed - first);
            if (!PreadAll(m_file.Fd(), cached.bytes.data(), count * m_entryBytes,
                          FileOffset(first * m_entryBytes))) {
                cached.number = UINT64_MAX;
                return false;
            }
            cached.number = page;
            cached.entries = count;
        }
        std::memcpy(out, cached.bytes.data() + (index % m_pageEntries) * m_entryBytes,
                    m_entryBytes);
        return true;
    }

    // Read-ahead of the stored entries [first, last) (those still in memory need none).
    void Prefetch(uint64_t first, uint64_t last) {
        last = std::min(last, m_flushed);
        for (uint64_t at = first * m_entryBytes; at < last * m_entryBytes;) {
            // A segment at a time: the level's bytes lie together only within one.
            const uint64_t end =
                std::min(last * m_entryBytes,
                         (at / SegmentFile::kSegmentBytes + 1) * SegmentFile::kSegmentBytes);
            ::posix_fadvise(m_file.Fd(), off_t(FileOffset(at)), off_t(end - at),
                            POSIX_FADV_WILLNEED);
            at = end;
        }
    }

private:
    struct Page {
        uint64_t number = UINT64_MAX;
        uint64_t entries = 0; // read from the file
        std::array<unsigned char, kPageBytes> bytes{};
    };

    // Where the level's byte at offset is in the file (pages and flushes stay in a segment).
    uint64_t FileOffset(uint64_t offset) const {
        return m_segments[offset / SegmentFile::kSegmentBytes] * SegmentFile::kSegmentBytes +
               offset % SegmentFile::kSegmentBytes;
    }

    void Flush() {
        const uint64_t offset = m_flushed * m_entryBytes;
        if (offset % SegmentFile::kSegmentBytes == 0) {
            m_segments.push_back(m_file.NewSegment());
        }
        if (!Ok() || !PwriteAll(m_file.Fd(), m_tail.data(), m_tail.size(), FileOffset(offset))) {
            m_ok = false; // the tail stays readable; no more comes
            return;
        }
        m_flushed += m_tail.size() / m_entryBytes;
        m_tail.clear();
    }

    SegmentFile& m_file;
    size_t m_entryBytes;
    uint64_t m_pageEntries;
    std::vector<uint64_t> m_segments; // the file's segment of each of the level's
    std::vector<unsigned char> m_tail;
    uint64_t m_flushed = 0; // entries in the file
    std::array<Page, kPages> m_pages;
    bool m_ok = true;
};

Envelopes::Envelopes(std::shared_ptr<SegmentFile> file) : m_file(std::move(file)) {
    m_ok = LevelAt(0).Ok();
}

Envelopes::Envelopes(const std::string& dir) : Envelopes(std::make_shared<SegmentFile>(dir)) {}

Envelopes::~Envelopes() = default;

Envelopes::Level& Envelopes::LevelAt(size_t level) {
    while (m_levels.size() <= level) {
        m_levels.push_back(
            std::make_unique<Level>(*m_file, m_levels.empty() ? sizeof(double) : sizeof(Span)));
        m_open.emplace_back();
    }
    return *m_levels[level];
}

void Envelopes::Append(double value) {
    if (!m_ok) {
        return;
    }
    m_ok = LevelAt(0).Append(&value);
    ++m_count;
    // Each block that this sample completes becomes an entry of the level above.
    Span done;
    done.Add(value);
    uint64_t filled = m_count;
    for (size_t level = 1;; ++level) {
        LevelAt(level);
        m_open[level].Add(done);
        if (filled % kFan != 0) {
            break;
        }
        done = m_open[level];
        m_open[level] = Span{};
        m_ok = LevelAt(level).Append(&done) && m_ok;
        filled /= kFan;
    }
}

double Envelopes::Value(uint64_t index) {
    double value = std::nan("");
    if (index < m_count) {
        m_levels[0]->Get(index, &value);
    }
    return value;
}

Envelopes::Span Envelopes::Entry(size_t level, uint64_t index) {
    if (level == 0) {
        Span span;
        span.Add(Value(index));
        return span;
    }
    Span span;
    m_levels[level]->Get(index, &span);
    return span;
}

Envelopes::Span Envelopes::MinMax(uint64_t from, uint64_t to) {
    Span span;
    to = std::min(to, m_count);
    // Going up a level, the range's ends move to block boundaries: what lies before the first
    // whole block and after the last is taken at this level.
    for (size_t level = 0; from < to; ++level) {
        if (level + 1 >= m_levels.size() || to - from < kFan) {
            for (uint64_t i = from; i < to; ++i) {
                span.Add(Entry(level, i));
            }
            break;
        }
        while (from % kFan != 0 && from < to) {
            span.Add(Entry(level, from++));
        }
        while (to % kFan != 0 && from < to) {
            span.Add(Entry(level, --to));
        }
        from /= kFan;
        to /= kFan;
    }
    return span;
}

void Envelopes::Prefetch(uint64_t from, uint64_t to, double perColumn) {
    to = std::min(to, m_count);
    // Columns start on blocks of SnapBlock's size: that level and the ones above it are read.
    size_t level = 0;
    uint64_t block = 1;
    for (const uint64_t snap = SnapBlock(perColumn); block < snap; block *= kFan) {
        ++level;
    }
    for (; level < m_levels.size() && from < to; ++level, block *= kFan) {
        m_levels[level]->Prefetch(from / block, (to + block - 1) / block);
    }
}

uint64_t Envelopes::SnapBlock(double perColumn) {
    uint64_t block = 1;
    while (double(block * kFan * kFan) <= perColumn) {
        block *= kFan;
    }
    return block;
}

uint64_t Envelopes::Snap(uint64_t index, double perColumn) {
    return index - index % SnapBlock(perColumn);
}

uint64_t Envelopes::ColumnEdge(uint64_t from, uint64_t to, size_t columns, size_t i) {
    if (i == 0 || columns == 0) {
        return from;
    }
    if (i >= columns) {
        return to;
    }
    const uint64_t width = to - from;
    const uint64_t exact = from + uint64_t((unsigned __int128)width * i / columns);
    return std::max(from, Snap(exact, double(width) / double(columns)));
}

void Envelopes::Columns(uint64_t from, uint64_t to, size_t columns, std::vector<Span>& out) {
    out.assign(columns, Span{});
    if (to <= from || columns == 0) {
        return;
    }
    for (size_t i = 0; i < columns; ++i) {
        out[i] = MinMax(ColumnEdge(from, to, columns, i), ColumnEdge(from, to, columns, i + 1));
    }
}
