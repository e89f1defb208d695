#pragma once
// The rows of the multi-string send panel and its cycle, without the window: which rows are
// filled, which row the next tick sends, the counter text, the per-row hex flags and the edit
// limits. The panel keeps one of these and feeds it what its edits hold.

#include <array>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int SEND_MORE_ROWS = 19;
// Most characters each edit takes (string, description, period).
inline constexpr int ROW_TEXT_LIMIT = 250;
inline constexpr int ROW_DESCRIPTION_LIMIT = 30;
inline constexpr int PERIOD_TEXT_LIMIT = 8;

// The longest prefix of a UTF-8 text that an edit of the given limit holds. Characters are
// counted as the edit counts them (UTF-16 units, so a character outside the basic plane counts
// two); a character is never split.
std::string CutToEditLimit(std::string_view text, int limit);

// The hex flag text: one character per row, '0' for a text row, anything else for a hex row.
// Normalised to exactly one character per row; missing rows are text rows.
std::string NormalisedHexFlags(std::string_view flags);
bool HexFlag(std::string_view flags, int row);
// Sets the flag of one row ('1' or '0'), leaving every other position as it is.
void SetHexFlag(std::string& flags, int row, bool hex);

class SendMoreModel {
public:
    // Rows whose string is not empty.
    int CountFilledRows() const;
    // The filled row after m_cycleRow, wrapping to the first; m_cycleRow itself when it is the only
    // one; -1 when no row is filled.
    int NextCycleRow() const;

    // After the rows and the period text were loaded: the period's value, the count, and the
    // position as if row 1 had just been sent.
    void StartCycleAt();

    // The text of a row changed to what m_rowText holds: a non-empty row becomes the cycle's
    // position. Returns false for an empty row (position and count then stay as they were).
    bool RowTextChanged(int row);

    // Whether the cycle timer may run now with Cycle Send in the given state: rows to send and a
    // period of at least 1 ms (a period of 0 or below never runs a timer).
    bool CycleCanRun(bool cycleChecked) const;
    bool PeriodUsable() const { return m_periodMs >= 1; }

    // One tick of the cycle timer. Returns false when the timer must stop (nothing to send);
    // otherwise calls send(row) with the row of the current position and advances the position.
    template <typename Send> bool CycleTick(Send&& send) {
        if (m_rowCount == 0 || m_cycleRow == -1) {
            return false;
        }
        if (m_cycleRow < SEND_MORE_ROWS) {
            send(m_cycleRow);
        }
        m_cycleRow = NextCycleRow();
        return true;
    }

    // The counter text "%d/%d" (row number of the position, filled rows) when it differs from the
    // text last written; nothing when the label is up to date.
    std::optional<std::string> CycleLabelUpdate();

    std::array<std::string, SEND_MORE_ROWS> m_rowText;
    std::array<std::string, SEND_MORE_ROWS> m_rowDescription;
    std::string m_periodText;
    int m_periodMs = 0;
    int m_cycleRow = -1;
    int m_rowCount = 0;

private:
    // What the counter label shows: no row is -2, so the first update always writes.
    int m_labelRow = -2;
    int m_labelCount = 0;
};
