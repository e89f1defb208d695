/*
 * Keeps sent texts in a deque, with an index that is set only while browsing. Add drops that index
 * before it erases or shifts entries, so it never refers to a moved one.
 */
#include "bottombar/SendHistory.h"

#include <algorithm>

void SendHistory::Add(const std::string& text) {
    m_at.reset();
    if (text.empty()) {
        return;
    }
    const auto old = std::find(m_texts.begin(), m_texts.end(), text);
    if (old != m_texts.end()) {
        m_texts.erase(old);
    }
    m_texts.push_back(text);
    if (m_texts.size() > kDepth) {
        m_texts.pop_front();
    }
}

std::optional<std::string> SendHistory::Older(const std::string& current) {
    if (!m_at) {
        if (m_texts.empty()) {
            return std::nullopt;
        }
        m_draft = current;
        m_at = m_texts.size() - 1;
        return m_texts[*m_at];
    }
    if (*m_at == 0) {
        return std::nullopt;
    }
    return m_texts[--*m_at];
}

std::optional<std::string> SendHistory::Newer() {
    if (!m_at) {
        return std::nullopt;
    }
    if (*m_at + 1 < m_texts.size()) {
        return m_texts[++*m_at];
    }
    // Stepping past the newest ends browsing, so the next Older saves a fresh draft.
    m_at.reset();
    return m_draft;
}
