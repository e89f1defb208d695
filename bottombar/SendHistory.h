#pragma once
// What a send line sent, for Up and Down to bring back, as a shell's history does: the newest
// last, each text once, at most kDepth of them, in memory only.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

class SendHistory {
public:
    static constexpr std::size_t kDepth = 50;

    // A text was sent: it becomes the newest (moved there if it was older); browsing ends. An
    // empty text is not kept.
    void Add(const std::string& text);
    // Up: the next older text, nullopt when there is none. The first step keeps current, the
    // text being edited, for Down to bring back after the newest.
    std::optional<std::string> Older(const std::string& current);
    // Down: the next newer text, or the kept one after the newest; nullopt when not browsing.
    std::optional<std::string> Newer();
    // The user changed the text shown: the next Up starts again from the newest.
    void StopBrowsing() { m_at.reset(); }

    std::size_t Size() const { return m_texts.size(); }
    bool Browsing() const { return m_at.has_value(); }

private:
    std::deque<std::string> m_texts; // oldest first
    std::optional<std::size_t> m_at; // the text shown while browsing
    std::string m_draft;
};
