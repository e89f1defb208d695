/*
 * Works out what the cycle sends next and how texts and flags fit the panel's fixed limits. The
 * panel fills the row texts first; the count and position are then derived from them on loading
 * and on a change to a filled row, and each tick reads both.
 */
#include "panels/SendMoreModel.h"

#include "platform/Text.h"

#include <algorithm>

std::string CutToEditLimit(std::string_view text, int limit) {
    std::size_t i = 0;
    int units = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        int cost = 1;
        if (lead >= 0xF0) {
            length = 4;
            cost = 2; // a surrogate pair in the edit
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        // The check comes before the character is taken: with limit 3, two letters and a surrogate
        // pair would cost 4, so the letters alone remain.
        if (units + cost > limit) {
            break;
        }
        units += cost;
        // The minimum keeps a sequence broken off at the end of the text within bounds.
        i = std::min(text.size(), i + length);
    }
    return std::string(text.substr(0, i));
}

std::string NormalisedHexFlags(std::string_view flags) {
    std::string out(flags.substr(0, SEND_MORE_ROWS));
    out.resize(SEND_MORE_ROWS, '0');
    return out;
}

bool HexFlag(std::string_view flags, int row) {
    const auto r = static_cast<std::size_t>(row);
    return row >= 0 && r < flags.size() && flags[r] != '0';
}

void SetHexFlag(std::string& flags, int row, bool hex) {
    if (row < 0 || row >= SEND_MORE_ROWS) {
        return;
    }
    if (flags.size() < SEND_MORE_ROWS) {
        flags.resize(SEND_MORE_ROWS, '0');
    }
    flags[static_cast<std::size_t>(row)] = hex ? '1' : '0';
}

int SendMoreModel::CountFilledRows() const {
    int count = 0;
    for (const std::string& text : m_rowText) {
        count += text.empty() ? 0 : 1;
    }
    return count;
}

int SendMoreModel::NextCycleRow() const {
    if (CountFilledRows() == 0) {
        return -1;
    }
    for (int r = m_cycleRow + 1; r < SEND_MORE_ROWS; ++r) {
        if (!m_rowText[static_cast<std::size_t>(r)].empty()) {
            return r;
        }
    }
    // The wrap includes m_cycleRow itself, so a single filled row is sent on every tick.
    for (int r = 0; r <= m_cycleRow && r < SEND_MORE_ROWS; ++r) {
        if (!m_rowText[static_cast<std::size_t>(r)].empty()) {
            return r;
        }
    }
    return -1;
}

void SendMoreModel::StartCycleAt() {
    m_periodMs = DecimalValue(m_periodText);
    m_rowCount = CountFilledRows();
    // With rows 0 and 3 filled the cycle starts at 3; with row 0 alone it starts at 0.
    m_cycleRow = 0;
    m_cycleRow = NextCycleRow();
}

bool SendMoreModel::RowTextChanged(int row) {
    if (row < 0 || row >= SEND_MORE_ROWS || m_rowText[static_cast<std::size_t>(row)].empty()) {
        return false;
    }
    m_cycleRow = row;
    m_rowCount = CountFilledRows();
    return true;
}

bool SendMoreModel::CycleCanRun(bool cycleChecked) const {
    return cycleChecked && m_rowCount > 0 && PeriodUsable();
}

std::optional<std::string> SendMoreModel::CycleLabelUpdate() {
    if (m_cycleRow == m_labelRow && m_rowCount == m_labelCount) {
        return std::nullopt;
    }
    m_labelRow = m_cycleRow;
    m_labelCount = m_rowCount;
    // Rows count from 1 here, so no position (-1) and no rows read "0/0".
    return std::to_string(m_cycleRow + 1) + "/" + std::to_string(m_rowCount);
}
