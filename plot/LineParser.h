#pragma once
// Reads the numbers a device prints, one line at a time, into series:
//   - numbers separated by commas, semicolons, blanks or tabs: a series per column ("1,2,3");
//   - name:value or name=value pairs (also "name: value"): a series per name, in the order
//     first seen ("temp:21.5 hum:40");
//   - a line of names followed by a line with as many numbers names those columns;
//   - numbers are integers or decimals with a point, with sign and exponent, whatever the
//     locale; nan and inf hold a column's place without a sample.
// Any other line is skipped and counted. Past kMaxSeries series, further columns and names are
// left out and Capped() says so. Parsing allocates only for a series' first sight and for a
// line of names; never per number. No Qt; one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class LineParser {
public:
    static constexpr size_t kMaxSeries = 64;
    static constexpr size_t kMaxNameLength = 64;

    // Parses one line (without its end). When it holds samples, values gets one entry per
    // series (NaN for the series it does not give) and the result is true; values keeps its
    // storage from line to line.
    bool Parse(std::string_view line, std::vector<double>& values);

    size_t SeriesCount() const { return m_series.size(); }
    // A column's series is named "1", "2", ... until a line of names names it.
    const std::string& Name(size_t series) const { return m_series[series].name; }
    // Lines that gave no samples: text, noise, a line of names no numbers followed.
    uint64_t SkippedLines() const { return m_skipped; }
    // Some line had more series than are kept.
    bool Capped() const { return m_capped; }

    // Forgets every series and count (the log was cleared).
    void Reset();

private:
    struct Series {
        std::string name;
        size_t column = SIZE_MAX; // the unnamed column it reads, if any
    };
    struct Token {
        std::string_view name; // empty for a lone number
        std::string_view value;
    };

    bool Tokenize(std::string_view line);
    bool AllNames() const;
    size_t ColumnSeries(size_t column);
    size_t NamedSeries(std::string_view name);
    void ApplyHeader(size_t columns);

    std::vector<Series> m_series;
    std::vector<size_t> m_columns; // the series of each unnamed column (SIZE_MAX: not kept)
    std::vector<Token> m_tokens;   // the line being parsed
    // A line of names waiting for its numbers: its bytes and each name's place in them.
    std::string m_headerText;
    std::vector<std::pair<size_t, size_t>> m_header;
    bool m_headerPending = false;
    uint64_t m_skipped = 0;
    bool m_capped = false;
    size_t m_lastNamed = 0; // where the search for the next name starts
};
