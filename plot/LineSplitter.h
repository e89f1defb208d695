#pragma once
// Cuts received bytes into lines for the plot: a line ends at LF, CR LF or CR, also when the two
// bytes of a CR LF come in different chunks. A line longer than the cap is not kept whole: its
// first bytes are handed on marked as cut, the rest passed over, so that a megabyte without a
// line end costs no more memory than a line. No Qt; one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class LineSplitter {
public:
    static constexpr size_t kDefaultCap = 4096;

    explicit LineSplitter(size_t cap = kDefaultCap) : m_cap(cap) {}

    // One line, without its end. start is the log offset of its first byte.
    struct Line {
        std::string_view text;
        uint64_t start = 0;
        bool cut = false; // longer than the cap: text holds its first bytes
    };

    // Feeds the bytes that follow the ones fed before, at log offset position; calls
    // take(const Line&) for each line they end. A view handed to take lives until it returns.
    template <typename Take> void Feed(const char* data, size_t size, uint64_t position, Take take);

    // Starts over (the log was cleared): the line begun is forgotten.
    void Reset() {
        m_line.clear();
        m_lineLength = 0;
        m_afterCr = false;
    }

private:
    template <typename Take> void End(uint64_t end, Take& take);

    size_t m_cap;
    std::string m_line;        // the begun line's kept bytes
    uint64_t m_lineLength = 0; // bytes of the begun line, kept or not
    bool m_afterCr = false;    // the last byte fed was a CR: a LF next ends nothing
};

template <typename Take>
void LineSplitter::Feed(const char* data, size_t size, uint64_t position, Take take) {
    size_t i = 0;
    if (m_afterCr && size > 0) {
        m_afterCr = false;
        if (data[0] == '\n') {
            i = 1; // the LF of a CR LF split between chunks
        }
    }
    while (i < size) {
        // The bytes up to the next line end, kept up to the cap.
        size_t end = i;
        while (end < size && data[end] != '\n' && data[end] != '\r') {
            ++end;
        }
        if (m_line.size() < m_cap) {
            m_line.append(data + i, std::min(end - i, m_cap - m_line.size()));
        }
        m_lineLength += end - i;
        if (end == size) {
            return;
        }
        End(position + end, take);
        if (data[end] == '\r') {
            if (end + 1 == size) {
                m_afterCr = true;
                return;
            }
            if (data[end + 1] == '\n') {
                ++end;
            }
        }
        i = end + 1;
    }
}

template <typename Take> void LineSplitter::End(uint64_t end, Take& take) {
    Line line;
    line.text = m_line;
    line.start = end - m_lineLength;
    line.cut = m_lineLength > m_cap;
    take(line);
    m_line.clear();
    m_lineLength = 0;
}
