/*
 * Turns a line of text into a row of doubles, one entry per series. Tokenize cuts the line into
 * views of its bytes, and Parse checks the tokens before it looks up a series, so a line that
 * proves to be text adds none. Nameless tokens then find their series by position and named ones
 * by name, both as indices into m_series, which only grows until Reset. A line of names is kept
 * aside and tried on the very next line parsed.
 */
#include "plot/LineParser.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsFieldEnd(char c) {
    return c == ',' || c == ';';
}

// A number in C's form whatever the locale; true with NaN for nan, inf and numbers out of a
// double's range, which hold their column's place without a sample.
bool Number(std::string_view text, double& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') {
        ++begin; // from_chars takes a minus only
    }
    // No second sign may follow a skipped plus: "+-5" would otherwise reach from_chars as "-5" and
    // pass. A lone "+" leaves nothing to read.
    if (begin == end || *begin == '+' || (*begin == '-' && begin != text.data())) {
        return false;
    }
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    // The whole word has to be used up: "12abc" stops at the a and is text, not 12.
    if (stop != end) {
        return false;
    }
    if (error == std::errc::result_out_of_range ||
        (error == std::errc() && !std::isfinite(value))) {
        value = kNone;
        return true;
    }
    return error == std::errc();
}

bool Printable(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool ValidName(std::string_view name) {
    return !name.empty() && name.size() <= LineParser::kMaxNameLength && Printable(name);
}

// A word that may name a column: it starts with a letter, an underscore or a character beyond
// ASCII, and is no number (nan, inf).
bool ColumnName(std::string_view text) {
    if (!ValidName(text)) {
        return false;
    }
    const auto first = static_cast<unsigned char>(text.front());
    // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range covers both cases.
    const bool letter = (first | 0x20) >= 'a' && (first | 0x20) <= 'z';
    double ignored = 0;
    return (letter || first == '_' || first >= 0x80) && !Number(text, ignored);
}

} // namespace

// Fills m_tokens with views into line, good only as long as the caller's bytes. "1,,2" gives 1, an
// empty token and 2; ",1" gives an empty token first; a comma at the end adds nothing. False when
// a name lacks its value or a value its name.
bool LineParser::Tokenize(std::string_view line) {
    m_tokens.clear();
    std::string_view waiting; // a "name:" whose value is the next word
    bool fieldOpen = false;   // a comma or semicolon was seen and no word after it yet
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        const char c = line[i];
        if (IsBlank(c)) {
            ++i;
            continue;
        }
        if (IsFieldEnd(c)) {
            if (fieldOpen || (m_tokens.empty() && waiting.empty())) {
                // Two field ends with nothing between, or one first: an empty column.
                if (!waiting.empty()) {
                    return false;
                }
                m_tokens.push_back({});
            }
            fieldOpen = true;
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && !IsBlank(line[end]) && !IsFieldEnd(line[end])) {
            ++end;
        }
        const std::string_view word = line.substr(i, end - i);
        i = end;
        fieldOpen = false;
        // Only the first mark splits the word: "12:30:05" becomes name 12 and value 30:05, which
        // Parse then refuses as a number.
        const size_t mark = word.find_first_of(":=");
        if (mark == std::string_view::npos) {
            m_tokens.push_back({waiting, word});
            waiting = {};
        } else if (!waiting.empty() || mark == 0) {
            return false;
        } else if (mark + 1 == word.size()) {
            waiting = word.substr(0, mark);
        } else {
            m_tokens.push_back({word.substr(0, mark), word.substr(mark + 1)});
        }
    }
    return waiting.empty();
}

bool LineParser::AllNames() const {
    if (m_tokens.empty() || m_tokens.size() > kMaxSeries) {
        return false;
    }
    for (const Token& token : m_tokens) {
        if (!token.name.empty() || !ColumnName(token.value)) {
            return false;
        }
    }
    return true;
}

bool LineParser::Parse(std::string_view line, std::vector<double>& values) {
    const bool words = Tokenize(line);
    bool numbers = words && !m_tokens.empty();
    for (const Token& token : m_tokens) {
        double ignored = 0;
        if (!numbers) {
            break;
        }
        numbers = (token.name.empty() || ValidName(token.name)) &&
                  (token.value.empty() || Number(token.value, ignored));
    }
    if (!numbers) {
        const bool header = words && AllNames();
        // Anything but numbers ends the wait of an earlier header, even an empty line; a new line
        // of names takes its place.
        m_headerPending = false;
        if (header) {
            // The bytes belong to the caller, so they are copied, and places are kept as offsets,
            // which hold in the copy too: "temp,hum" gives 0 and 5, with lengths 4 and 3.
            m_headerText.assign(line);
            m_header.clear();
            for (const Token& token : m_tokens) {
                m_header.emplace_back(size_t(token.value.data() - line.data()), token.value.size());
            }
            m_headerPending = true;
        }
        ++m_skipped; // a line of names counts until numbers follow it
        return false;
    }
    size_t columns = 0;
    bool named = false;
    for (const Token& token : m_tokens) {
        columns += token.name.empty() ? 1 : 0;
        named = named || !token.name.empty();
    }
    // A header gets one chance: it is dropped unless this line has no named token and as many
    // columns. When it applies, its count in m_skipped is taken back.
    if (m_headerPending) {
        m_headerPending = false;
        if (!named && columns == m_header.size()) {
            ApplyHeader(columns);
            --m_skipped;
        }
    }
    values.assign(m_series.size(), kNone);
    size_t column = 0;
    for (const Token& token : m_tokens) {
        const size_t series = token.name.empty() ? ColumnSeries(column++) : NamedSeries(token.name);
        if (series == SIZE_MAX) {
            continue;
        }
        if (series >= values.size()) {
            values.resize(series + 1, kNone);
        }
        double value = kNone;
        if (!token.value.empty()) {
            Number(token.value, value);
        }
        values[series] = value;
    }
    values.resize(m_series.size(), kNone);
    return true;
}

// Finds the series of a column counted from 0, or makes one named by its place from 1. Gives
// SIZE_MAX when kMaxSeries are taken; Parse then passes over that token alone.
size_t LineParser::ColumnSeries(size_t column) {
    if (column < m_columns.size() && m_columns[column] != SIZE_MAX) {
        return m_columns[column];
    }
    if (m_series.size() >= kMaxSeries) {
        m_capped = true;
        return SIZE_MAX;
    }
    if (column >= m_columns.size()) {
        m_columns.resize(column + 1, SIZE_MAX);
    }
    m_series.push_back({std::to_string(column + 1), column});
    m_columns[column] = m_series.size() - 1;
    return m_columns[column];
}

size_t LineParser::NamedSeries(std::string_view name) {
    // Devices print their names in the same order every line: the search starts after the
    // series found last.
    const size_t count = m_series.size();
    // With temp at 0 and hum at 1, the search after hum starts at (1 + 1 + 0) % 2 = 0 and meets
    // temp at once. The last k comes back to m_lastNamed, so every series is tried; with no series
    // the modulo is not reached.
    for (size_t k = 0; k < count; ++k) {
        const size_t at = (m_lastNamed + 1 + k) % count;
        if (m_series[at].name == name) {
            m_lastNamed = at;
            return at;
        }
    }
    if (count >= kMaxSeries) {
        m_capped = true;
        return SIZE_MAX;
    }
    m_series.push_back({std::string(name), SIZE_MAX});
    m_lastNamed = count;
    return count;
}

// Points columns at series by name, so samples follow a name when columns change places: after
// "a,b", a header "b,a" sends column 0 to series 1 and column 1 to series 0. A name not yet known
// renames the series ColumnSeries gives.
void LineParser::ApplyHeader(size_t columns) {
    for (size_t k = 0; k < columns && k < m_header.size(); ++k) {
        const std::string_view name =
            std::string_view(m_headerText).substr(m_header[k].first, m_header[k].second);
        // A name some series already has: the column joins that series.
        size_t existing = SIZE_MAX;
        for (size_t s = 0; s < m_series.size(); ++s) {
            if (m_series[s].name == name) {
                existing = s;
            }
        }
        if (existing != SIZE_MAX) {
            if (k >= m_columns.size()) {
                m_columns.resize(k + 1, SIZE_MAX);
            }
            m_columns[k] = existing;
            continue;
        }
        const size_t series = ColumnSeries(k);
        if (series != SIZE_MAX) {
            m_series[series].name = std::string(name);
        }
    }
}

void LineParser::Reset() {
    m_series.clear();
    m_columns.clear();
    m_tokens.clear();
    m_headerText.clear();
    m_header.clear();
    m_headerPending = false;
    m_skipped = 0;
    m_capped = false;
    m_lastNamed = 0;
}
