#pragma once
// One series' samples and their minimum and maximum over blocks of 8, 64, 512, ... samples, all
// kept on disk in an unnamed file (gone with the process) that the series of a plot share, with a
// small tail and a few cached pages per level in memory, so that memory stays flat at any number
// of samples. The minimum and
// maximum over any range are exact and read at most 14 entries per level: the whole blocks a
// range covers come from the coarsest level that has them, the parts at its ends from the finer
// ones. No Qt; one thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// An unnamed file handed out in segments of 1 MB to the levels of many series, so that a plot
// holds one descriptor however many series and levels it has.
class SegmentFile {
public:
    static constexpr uint64_t kSegmentBytes = uint64_t(1) << 20;

    explicit SegmentFile(const std::string& dir);
    ~SegmentFile();
    SegmentFile(const SegmentFile&) = delete;
    SegmentFile& operator=(const SegmentFile&) = delete;

    int Fd() const { return m_fd; }
    // The number of a segment no one has yet.
    uint64_t NewSegment() { return m_segments++; }

private:
    int m_fd;
    uint64_t m_segments = 0;
};

class Envelopes {
public:
    static constexpr uint64_t kFan = 8;

    struct Span {
        double min = std::numeric_limits<double>::infinity();
        double max = -std::numeric_limits<double>::infinity();
        bool Empty() const { return min > max; }
        void Add(double value) {
            // A NaN (no sample) compares false and changes nothing.
            min = value < min ? value : min;
            max = value > max ? value : max;
        }
        void Add(const Span& other) {
            min = other.min < min ? other.min : min;
            max = other.max > max ? other.max : max;
        }
        bool operator==(const Span&) const = default;
    };

    explicit Envelopes(std::shared_ptr<SegmentFile> file);
    // With a file of its own in dir.
    explicit Envelopes(const std::string& dir);
    ~Envelopes();
    Envelopes(const Envelopes&) = delete;
    Envelopes& operator=(const Envelopes&) = delete;

    // NaN: a sample number without a value.
    void Append(double value);
    uint64_t Count() const { return m_count; }
    // False once a file could not be made or written (a full disk): appends stop counting.
    bool Ok() const { return m_ok; }

    double Value(uint64_t index);
    // Over the samples [from, to).
    Span MinMax(uint64_t from, uint64_t to);
    // Asks the system to read ahead, at once and in large parts, what a drawing of [from, to)
    // in columns of perColumn samples will read of the levels, so that pages not in memory
    // come in one go rather than one by one as the columns ask for them.
    void Prefetch(uint64_t from, uint64_t to, double perColumn);
    // [from, to) cut into columns as a plot's pixel columns: column i covers
    // [ColumnEdge(i), ColumnEdge(i + 1)).
    void Columns(uint64_t from, uint64_t to, size_t columns, std::vector<Span>& out);
    // Where column i of [from, to) in columns begins: from + (to - from) * i / columns, moved
    // back to the start of its block of 8^k samples, for the largest block of at most an eighth
    // of a column. An eighth of a pixel is nothing on screen, and a column then starts where
    // the coarse levels do: its ends need no reads of the finer ones.
    static uint64_t ColumnEdge(uint64_t from, uint64_t to, size_t columns, size_t i);
    // index moved back to the start of its block, for a column of perColumn samples.
    static uint64_t Snap(uint64_t index, double perColumn);
    // That block: the largest 8^k of at most an eighth of a column.
    static uint64_t SnapBlock(double perColumn);

private:
    class Level;
    Level& LevelAt(size_t level);
    Span Entry(size_t level, uint64_t index);

    std::shared_ptr<SegmentFile> m_file;
    std::vector<std::unique_ptr<Level>> m_levels; // 0: the samples; k: spans of 8^k samples
    std::vector<Span> m_open;                     // per level k >= 1, the block being filled
    uint64_t m_count = 0;
    bool m_ok = true;
};
