#pragma once
// The receive pipeline's windows when only its log matters: commands, views and counts go
// nowhere.

#include "receive/ReceivePipeline.h"

namespace testsupport {

class QuietSink : public ReceiveSink {
public:
    CommandWord CurrentCommandWord() override { return {}; }
    bool ClearOnCommand() override { return false; }
    bool ExpandOnCommand() override { return false; }
    void SendClearCommand() override {}
    void SendExpandCommand() override {}
    bool Paused() override { return false; }
    bool HexView() override { return false; }
    std::string CaptureFile() override { return {}; }
    void CaptureFailed(bool, int) override {}
    void AppendToView(const char*, std::size_t) override {}
    void ShowRxCount(uint64_t) override {}
    void ShowStoreFull(bool) override {}
};

} // namespace testsupport
