#pragma once
// The main window as the window tests start it: in a working folder of its own, on a ports folder
// of its own with the devices the test plugs, its message boxes kept in m_messages.

#include "app/TarvoDlg.h"
#include "bottombar/BottomDlg.h"
#include "tests/support/CaughtPrompts.h"
#include "tests/support/PortsWorld.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace testsupport {

class MainWindowWorld : public ::testing::Test {
protected:
    // The window goes before the devices, the prompts and the folders.
    void TearDown() override { m_dlg.reset(); }

    SimDevice& Plug(int port = 8) { return m_ports.Plug(port); }
    void Start() {
        m_dlg = std::make_unique<CTarvoDlg>();
        m_bar = &m_dlg->BottomBar();
    }
    // COM8 plugged and the window started: the bar opens it half a second later.
    void StartOpen() {
        Plug();
        Start();
        ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    }

    ScopedWorkDir m_work;
    PortsWorld m_ports;
    std::vector<MessageRequest> m_messages;
    CaughtPrompts m_prompts{m_messages};
    std::unique_ptr<CTarvoDlg> m_dlg;
    CBottomDlg* m_bar = nullptr;
};

} // namespace testsupport
