/*
 * Turns the bytes of the receive log into samples: Catch reads chunks, the splitter cuts them into
 * lines, the parser makes a row of values from a line, and AddSample appends the row. Times and
 * curves share one numbering: a curve holds sample k at k - first, and the parser's series s is
 * curve s. Reset throws all of it away together.
 */
#include "plot/PlotData.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr size_t kReadBytes = 256 * 1024;

} // namespace

PlotData::PlotData(std::string dir) : m_dir(std::move(dir)) {
    Reset();
}

// The new m_resets tells holders of sample numbers that theirs are void. The constructor comes
// through here too, so m_times exists before the first Catch.
void PlotData::Reset() {
    ++m_resets;
    m_file = std::make_shared<SegmentFile>(m_dir);
    m_times = std::make_unique<Envelopes>(m_file);
    m_series.clear();
    m_splitter.Reset();
    m_parser.Reset();
    m_samples = 0;
    m_longLines = 0;
    m_position = 0;
}

bool PlotData::Ok() const {
    if (!m_times->Ok()) {
        return false;
    }
    for (const Curve& series : m_series) {
        if (!series.samples->Ok()) {
            return false;
        }
    }
    return true;
}

bool PlotData::Catch(RichSource& log, uint64_t stored, size_t budget) {
    const uint64_t generation = log.Generation();
    if (!m_started || generation != m_generation || stored < m_position) {
        Reset();
        m_generation = generation;
        m_started = true;
    }
    // One call reads at most budget bytes: with 10 MiB stored and a budget of 4 MiB, m_position
    // goes to 4, 8 and 10 MiB, and only the third call gives true.
    const uint64_t end = std::min<uint64_t>(stored, m_position + budget);
    while (m_position < end && Ok()) {
        const size_t want = size_t(std::min<uint64_t>(kReadBytes, end - m_position));
        m_buffer.resize(want);
        const size_t got = log.Read(m_position, m_buffer.data(), want);
        if (got == 0) {
            break;
        }
        // The arrival in force at each line's first byte: the entries come in order, as do
        // the lines.
        log.Arrivals(m_position, m_position + got, m_arrivals);
        size_t next = 0;
        // With arrivals at 0 and 100, lines starting at 40 and 130 get the first and the second.
        // NaN when no entry is at or before the line's start.
        const auto timeOf = [&](uint64_t position) {
            while (next + 1 < m_arrivals.size() && m_arrivals[next + 1].position <= position) {
                ++next;
            }
            return next < m_arrivals.size() && m_arrivals[next].position <= position
                       ? double(m_arrivals[next].timeMs)
                       : std::nan("");
        };
        m_splitter.Feed(m_buffer.data(), got, m_position, [&](const LineSplitter::Line& line) {
            if (line.cut) {
                ++m_longLines; // its start alone could read as numbers it does not hold
                return;
            }
            if (m_parser.Parse(line.text, m_values)) {
                AddSample(m_values, timeOf(line.start));
            }
        });
        m_position += got;
    }
    return m_position >= stored;
}

void PlotData::AddSample(const std::vector<double>& values, double timeMs) {
    for (size_t s = 0; s < values.size(); ++s) {
        if (s == m_series.size()) {
            m_series.push_back({m_samples, std::make_unique<Envelopes>(m_file), {}});
        }
        Curve& series = m_series[s];
        const double value = values[s];
        // NaN is appended too: a gap left out would shift every later sample of the curve.
        series.samples->Append(value);
        if (!std::isnan(value)) {
            Stats& stats = series.stats;
            stats.last = value;
            stats.min = stats.any ? std::min(stats.min, value) : value;
            stats.max = stats.any ? std::max(stats.max, value) : value;
            stats.any = true;
        }
    }
    m_times->Append(timeMs);
    ++m_samples;
}
