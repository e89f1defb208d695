#pragma once
// The program's message boxes caught while the object lives: kept in the order they came (or
// only dropped), none shown. Every prompt handler a test set is taken back at the end, so no
// test's answers reach the next one.

#include "platform/window/Prompts.h"

#include <vector>

namespace testsupport {

class CaughtPrompts {
public:
    // Message boxes are dropped.
    CaughtPrompts() {
        SetMessageHandler([](const MessageRequest&) {});
    }
    // Message boxes are appended to messages, which must outlive this object.
    explicit CaughtPrompts(std::vector<MessageRequest>& messages) {
        SetMessageHandler([&messages](const MessageRequest& r) { messages.push_back(r); });
    }
    ~CaughtPrompts() {
        SetMessageHandler(nullptr);
        SetFileHandler(nullptr);
        SetFontHandler(nullptr);
        SetColorHandler(nullptr);
        SetMenuHandler(nullptr);
    }
    CaughtPrompts(const CaughtPrompts&) = delete;
    CaughtPrompts& operator=(const CaughtPrompts&) = delete;
};

} // namespace testsupport
