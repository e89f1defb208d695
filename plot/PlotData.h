#pragma once
// The series a plot draws, read from the receive log: each line that gives numbers is one sample
// number, with the arrival time of its first byte. Reads the log where it left off, a budget at
// a time, so that a plot opened over a long log catches up without holding the window; starts
// over when the log was cleared. No Qt; one thread.

#include "platform/richview/RichSource.h"
#include "plot/Envelopes.h"
#include "plot/LineParser.h"
#include "plot/LineSplitter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PlotData {
public:
    // The samples' files go to dir (the receive log's folder).
    explicit PlotData(std::string dir);

    // Reads up to budget bytes of what the log holds beyond what was read (stored: the log's
    // size now). True when it caught up.
    bool Catch(RichSource& log, uint64_t stored, size_t budget);

    uint64_t Samples() const { return m_samples; }
    size_t SeriesCount() const { return m_series.size(); }
    const std::string& Name(size_t series) const { return m_parser.Name(series); }
    // A series that appeared late starts at a later sample number.
    uint64_t First(size_t series) const { return m_series[series].first; }
    // Samples First(series) onwards, counted from 0.
    Envelopes& Series(size_t series) { return *m_series[series].samples; }
    // Each sample's arrival in ms since the epoch (NaN when the log keeps no times).
    Envelopes& Times() { return *m_times; }

    struct Stats {
        double last = 0, min = 0, max = 0;
        bool any = false;
    };
    const Stats& SeriesStats(size_t series) const { return m_series[series].stats; }

    // Lines that gave no samples, those longer than a line may be among them.
    uint64_t SkippedLines() const { return m_parser.SkippedLines() + m_longLines; }
    bool Capped() const { return m_parser.Capped(); }
    // False once the disk took no more: the samples stop there.
    bool Ok() const;
    uint64_t ReadPosition() const { return m_position; }
    // Changes with every start over: samples numbered before it are gone.
    uint64_t Generation() const { return m_resets; }

    // Forgets everything; the next Catch reads the log from its start.
    void Reset();

private:
    struct Curve {
        uint64_t first = 0;
        std::unique_ptr<Envelopes> samples;
        Stats stats;
    };
    void AddSample(const std::vector<double>& values, double timeMs);

    std::string m_dir;
    std::shared_ptr<SegmentFile> m_file;
    LineSplitter m_splitter;
    LineParser m_parser;
    std::vector<Curve> m_series;
    std::unique_ptr<Envelopes> m_times;
    uint64_t m_samples = 0;
    uint64_t m_longLines = 0;
    uint64_t m_position = 0;
    uint64_t m_generation = 0; // the log's
    uint64_t m_resets = 0;
    bool m_started = false;
    std::vector<char> m_buffer;
    std::vector<RichArrival> m_arrivals;
    std::vector<double> m_values;
};
