#include "app/TarvoDlg.h"
#include "app/AboutDlg.h"

#include "bottombar/BottomDlg.h"

#include "platform/window/Prompts.h"
#include "platform/window/QuitSignals.h"
#include "resources/Icons.h"
#include "tests/app/MainWindowWorld.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"
#include "tools/DeviceSim.h"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

using testsupport::Pump;
using testsupport::PumpUntil;

// Adds the simulator and short accessors to the shared world, which supplies the window m_dlg, the
// caught m_messages, the work folder and Transmit. Tests may destroy and rebuild m_dlg, so a
// reference taken from it must not outlive that step.
class MainWindow : public testsupport::MainWindowWorld {
protected:
    void SetUp() override {
        // The device is plugged in before Start, so that the port is already there when the window
        // looks for ports.
        m_sim = &Plug();
        Start();
    }
    // The bottom bar opens the configured port (COM8 by default) half a second after start.
    void OpenPort() {
        // A failed ASSERT leaves this helper only, not the test that called it; the caller runs on
        // and fails at its own next wait.
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->BottomBar().IsOpen(); }));
        ASSERT_TRUE(m_dlg->PortOpen());
    }
    // Line ends are normalised in this text: a received "\r\n" is compared as a single "\n".
    QString ViewText() { return m_dlg->View().ToPlainText(); }
    QString Label(int id) { return m_dlg->ControlText(id); }

    // Borrowed from the fixture's base, which Plug() returns it from by reference; nothing here
    // deletes it.
    SimDevice* m_sim = nullptr;
};

TEST_F(MainWindow, StartsWithItsHeaderAndSettings) {
    EXPECT_EQ(m_dlg->windowTitle(), "Tarvo");
    EXPECT_EQ(Label(IDC_RX_COUNT), "R:0");
    EXPECT_EQ(Label(IDC_TX_COUNT), "S:0");
    EXPECT_EQ(Label(IDC_STATUS), "None");
    EXPECT_EQ(Label(IDC_PORT_LIST), "8,"); // the bottom bar found the simulator's port
    EXPECT_TRUE(m_dlg->Control(IDC_EXPAND)->isHidden());
    EXPECT_EQ(g_pMainDlg, m_dlg.get());
    EXPECT_EQ(g_pComx, &m_dlg->ComxForTest());
    EXPECT_EQ(m_dlg->Received().m_dispBufSize, 582542u);
    EXPECT_EQ(m_dlg->TopMost(), 1);
    EXPECT_TRUE(m_dlg->windowFlags() & Qt::WindowStaysOnTopHint);
    // Settings are flushed first, since the next check reads the file and not the values in
    // memory.
    m_dlg->ComxForTest().Flush();
    EXPECT_NE(ReadFile("TARVO.ini").find("CycSendTime=1000"), std::string::npos);
    EXPECT_EQ(m_dlg->ReceiveFormat().yHeight, 180);
    EXPECT_FALSE(m_dlg->TimerRunning(TIMER_RX_DRAIN)); // nothing arrived: nothing to drain
}

TEST_F(MainWindow, ReceivedBytesShowAsTextOrHex) {
    OpenPort();
    // The explicit length keeps the NUL inside the string. Six bytes are counted, yet the view
    // shows only "A\nBC": the CR LF pair becomes one line break and the NUL leaves no character.
    m_sim->Send(std::string("A\r\nB\0C", 6));
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "A\nBC"; })) << ViewText().toStdString();
    EXPECT_EQ(Label(IDC_RX_COUNT), "R:6");

    // The switch affects what arrives from now on; the text already shown stays as it was, so the
    // hex digits follow straight after "C".
    m_dlg->SetHexView(true);
    m_sim->Send(std::string("\x00\x0D\xFF", 3));
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "A\nBC00 0D FF "; }))
        << ViewText().toStdString();

    // 3000 bytes at once arrive whole and in order.
    m_dlg->SetHexView(false);
    // A running alphabet makes a swapped or missing piece visible in the comparison, which a block
    // of equal characters would hide.
    std::string block;
    for (int i = 0; i < 3000; ++i) {
        block += static_cast<char>('a' + i % 26);
    }
    m_sim->Send(block);
    // 6 text bytes, 3 hex bytes and this block of 3000 give 3009. Once the label says so, the view
    // has to hold the whole block too.
    ASSERT_TRUE(PumpUntil([&] { return Label(IDC_RX_COUNT) == "R:3009"; }));
    EXPECT_TRUE(ViewText().endsWith(QString::fromLatin1(block.data(), 3000)));
}

// Under a stream the drains come ten times a second; "R:" is painted a few times a second and
// ends on the whole count.
TEST_F(MainWindow, TheReceivedCountIsPaintedAFewTimesASecondAndEndsOnTheTotal) {
    m_dlg->show();
    Pump(100);
    OpenPort();
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            paints += e->type() == QEvent::Paint ? 1 : 0;
            return false;
        }
    } counter;
    QWidget* label = m_dlg->Control(IDC_RX_COUNT);
    label->installEventFilter(&counter);
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    while (clock.elapsed() < 2000) {
        m_sim->Send("0123456789\r\n");
        sent += 12;
        Pump(20);
    }
    const QString total = QStringLiteral("R:%1").arg(sent);
    ASSERT_TRUE(PumpUntil([&] { return Label(IDC_RX_COUNT) == total; }));
    Pump(300);
    label->removeEventFilter(&counter);
    EXPECT_EQ(Label(IDC_RX_COUNT), total);
    // Two seconds at four a second, the last one after the stream; ten a second before.
    EXPECT_GE(counter.paints, 3);
    EXPECT_LE(counter.paints, 11);
}

TEST_F(MainWindow, CommandWordClearsOnceAndTheChunkShowsAfterwards) {
    m_dlg->ComxForTest().SetCmd("AB");
    m_dlg->SetCommandClears(true);
    OpenPort();
    testing::internal::CaptureStdout();
    m_sim->Send("xA");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "xA"; }));
    m_sim->Send("By");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "By"; })) << ViewText().toStdString();
    m_sim->Send("AAB and AB");
    Pump(300);
    const std::string out = testing::internal::GetCapturedStdout();
    // "AAB": the second A restarts nothing, so no word there; " AB" completes one: one action.
    EXPECT_EQ(out, "find cmd!!!\nfind cmd!!!\n");
    EXPECT_EQ(ViewText(), "AAB and AB");
    EXPECT_TRUE(PumpUntil([&] { return Label(IDC_RX_COUNT) == "R:10"; }));
}

// Both actions of the command word need the window's thread, which is exactly the thread that
// closes the port. If the close waited for the worker while the worker waited for the window, each
// would hold up the other until a timeout.
TEST_F(MainWindow, ClosingWhileTheCommandWordWaitsForTheWindowNeitherStallsNorCrashes) {
    struct Case {
        const char* name;
        bool clear, expand;
    };
    // One case for each action, with the other switched off, so that a stall can be put down to
    // one of them.
    for (const Case c : {Case{"Clear", true, false}, Case{"Expand", false, true}}) {
        SCOPED_TRACE(c.name);
        m_dlg->ComxForTest().SetCmd("AB");
        m_dlg->SetCommandClears(c.clear);
        m_dlg->SetCommandExpands(c.expand);
        m_dlg->RightBar().SetExpanded(false); // compact, so that Expand acts
        OpenPort();
        testing::internal::CaptureStdout();
        m_sim->StartLines("AB\r\n", 1);
        // This thread serves no events now: the monitor thread's hand-over waits in the mailbox.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        QElapsedTimer took;
        took.start();
        // Called without pumping first, so the worker's request is still unanswered when the close
        // begins.
        m_dlg->BottomBar().ClosePort();
        const qint64 ms = took.elapsed();
        const std::string out = testing::internal::GetCapturedStdout();
        // Without this check a run in which the word came too late would pass without having
        // tested anything.
        ASSERT_NE(out.find("find cmd!!!"), std::string::npos); // the word did arrive
        std::printf("%s: close while a hand-over waits took %lld ms\n", c.name,
                    static_cast<long long>(ms));
        EXPECT_LT(ms, 500); // it used to wait its whole bound (1.5 s)
        EXPECT_FALSE(m_dlg->PortOpen());
        // The window goes while the device still sends: no worker is left to touch it.
        m_dlg->BottomBar().OpenPort();
        ASSERT_TRUE(m_dlg->PortOpen());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        took.restart();
        // Destroys the window with its port open and lines still coming in, so its destructor has
        // to stop the worker by itself.
        m_dlg.reset();
        std::printf("%s: window gone in %lld ms\n", c.name, static_cast<long long>(took.elapsed()));
        EXPECT_LT(took.elapsed(), 1500);
        // The next case starts from a fresh window with none of the state of the one just
        // destroyed.
        m_dlg = std::make_unique<CTarvoDlg>();
    }
}

// Each stored text is tried from start-up on: the window is built from it, opens the port and has
// auto-send switched on, and at no point may a message appear.
TEST_F(MainWindow, BadStoredPeriodsAreRefusedByTheRuleWithoutABoxAndThePortOpens) {
    struct Case {
        const char* stored;
        const char* kept; // what the rule leaves in the edit
        int periodMs;
    };
    // Text that is refused leaves an empty edit and a period of 0, and a leading zero is enough
    // for that ("007"). "-5" is kept as a number, so the timer has to be held back by its value
    // and not by an empty edit.
    const Case cases[] = {{"0", "", 0},     {"007", "", 0}, {"abc", "", 0},
                          {"-5", "-5", -5}, {"", "", 0},    {"250", "250", 250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
        // The old window goes before the file is written, so that nothing it saves on its way out
        // can replace the values under test.
        m_dlg.reset();
        // Both periods get the same text, since the bottom bar and the send panel each read their
        // own key.
        WriteFile("TARVO.ini", std::string("[SEND]\nAutoSendTime=") + c.stored +
                                   "\n[SendMore]\nCycSendTime=" + c.stored + "\n");
        m_messages.clear();
        m_dlg = std::make_unique<CTarvoDlg>();
        // The streamed front() is evaluated only when the check fails, and then the list is not
        // empty.
        EXPECT_TRUE(m_messages.empty()) << m_messages.front().text.toStdString();
        const QString period = m_dlg->BottomBar().ControlText(IDC_PERIOD);
        // An entry with no text puts no demand on the bottom bar's edit, nor on the timer further
        // down; the send panel's model is checked for it all the same.
        if (*c.stored != '\0') {
            EXPECT_EQ(period.toStdString(), c.kept);
        }
        EXPECT_EQ(m_dlg->SendPanel().Model().m_periodText, c.kept);
        EXPECT_EQ(m_dlg->SendPanel().Model().m_periodMs, c.periodMs);
        m_dlg->show();
        OpenPort();
        EXPECT_TRUE(m_messages.empty());
        // Auto-send with the period left: a period below 1 ms sends nothing on a timer.
        m_dlg->BottomBar().SetChecked(IDC_AUTO_SEND, true);
        // The box is ticked first and its command sent afterwards, so that the handler finds the
        // new state.
        m_dlg->BottomBar().SendCommand(IDC_AUTO_SEND);
        if (*c.stored != '\0') {
            // 250 starts the timer; 0 and -5 must not.
            EXPECT_EQ(m_dlg->TimerRunning(TIMER_AUTO_SEND), c.periodMs >= 1);
        }
    }
}

// Pausing stops counting and display but not the search for the command word, so a device can
// still clear the window while reception is paused.
TEST_F(MainWindow, PauseKeepsTheCountButTheCommandWordStillClears) {
    m_dlg->ComxForTest().SetCmd("ZZ");
    m_dlg->SetCommandClears(true);
    OpenPort();
    m_sim->Send("12345");
    ASSERT_TRUE(PumpUntil([&] { return Label(IDC_RX_COUNT) == "R:5"; }));
    m_dlg->SetRxPaused(true);
    m_sim->Send("67890");
    // Nothing is expected to change, so there is no condition to wait for; the time gives a
    // wrongly counted chunk the chance to show up.
    Pump(300);
    EXPECT_EQ(Label(IDC_RX_COUNT), "R:5");
    m_sim->Send("..ZZ..");
    // The earlier "12345" goes, and the chunk with the word stays out of both view and counter
    // because of the pause, hence R:0 and not R:6.
    ASSERT_TRUE(PumpUntil([&] { return ViewText().isEmpty(); }));
    EXPECT_EQ(Label(IDC_RX_COUNT), "R:0");
}

TEST_F(MainWindow, CaptureAppendsExactlyTheBytesAndAFailureCostsOneMessage) {
    const std::string file = (m_work.Path() / "cap.bin").string();
    WriteFile(file, "old|");
    m_dlg->RightBar().CaptureTo(file);
    OpenPort();
    const std::string bytes("\x00\x01\xFEtext\r\n", 9);
    m_sim->Send(bytes);
    ASSERT_TRUE(PumpUntil([&] { return ReadFile(file).size() == 13; }));
    EXPECT_EQ(ReadFile(file), "old|" + bytes);
    EXPECT_EQ(ViewText(), "");
    EXPECT_EQ(Label(IDC_RX_COUNT), "R:9");

    // The folder is gone: one message, "F" unticked, the bytes shown, receiving goes on.
    m_dlg->RightBar().CaptureTo((m_work.Path() / "missing" / "cap.bin").string());
    m_sim->Send("abc");
    ASSERT_TRUE(PumpUntil([&] { return !m_messages.empty(); }));
    EXPECT_EQ(m_messages[0].text, "Rx2File Open File Fail!!!\n");
    EXPECT_TRUE(m_dlg->RightBar().CaptureFileForTest().empty());
    EXPECT_FALSE(m_dlg->RightBar().IsChecked(IDC_RIGHT_CAPTURE));
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "abc"; }));
    m_sim->Send("more");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "abcmore"; }));
    // "R:" is painted a few times a second: it follows within a quarter of a second.
    EXPECT_TRUE(PumpUntil([&] { return Label(IDC_RX_COUNT) == "R:16"; }));
    EXPECT_EQ(m_messages.size(), 1u);

    // A full disk: the file opens but takes nothing.
    testsupport::FullTmpfs full;
    if (!full.Mounted()) {
        GTEST_SKIP() << "mounting a full tmpfs is not permitted here";
    }
    m_dlg->RightBar().CaptureTo(full.File("cap.bin"));
    m_sim->Send("full");
    ASSERT_TRUE(PumpUntil([&] { return m_messages.size() == 2; }));
    EXPECT_EQ(m_messages[1].text, "Rx2File Write File Fail!!!\n");
    // The number as the message always had it, and the reason a Linux reader knows it by.
    EXPECT_EQ(m_dlg->StatusText().toStdString(), "Capture,Can't write file " +
                                                     full.File("cap.bin") +
                                                     ", error = 13 (No space left on device)");
    EXPECT_FALSE(m_dlg->RightBar().IsChecked(IDC_RIGHT_CAPTURE));
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "abcmorefull"; }));
    m_sim->Send("!");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "abcmorefull!"; }));
    EXPECT_TRUE(PumpUntil([&] { return Label(IDC_RX_COUNT) == "R:21"; }));
    EXPECT_EQ(m_messages.size(), 2u);
}

// The receive log's disk fills while data streams in: the status says so until a clear, "R:"
// counts every byte, the view shows what was stored, a save writes exactly that, and receiving
// goes on.
TEST(MainWindowStore, AFullDiskKeepsWhatWasStoredAndTheProgramReceiving) {
    testsupport::ScopedWorkDir work;
    testsupport::SmallTmpfs cache("3m");
    if (!cache.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    const char* oldCache = std::getenv("XDG_CACHE_HOME");
    const std::string restoreCache = oldCache != nullptr ? oldCache : "";
    setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1); // where the receive log lives
    testsupport::PortsWorld ports;
    SimDevice* sim = &ports.Plug(8);
    std::vector<MessageRequest> messages;
    testsupport::CaughtPrompts prompts(messages);
    {
        CTarvoDlg dlg;
        dlg.show();
        ASSERT_TRUE(PumpUntil([&] { return dlg.BottomBar().IsOpen(); }));
        ASSERT_EQ(dlg.Received().Log()->Directory(), cache.Path().string() + "/tarvo");
        // Printable lines (the text view shows them byte for byte), until the log is full.
        auto line = [](uint64_t i) {
            char text[64];
            std::snprintf(text, sizeof text, "record %08llu ok\n",
                          static_cast<unsigned long long>(i));
            return std::string(text);
        };
        std::string sent;
        uint64_t next = 0;
        QElapsedTimer clock;
        clock.start();
        while (!dlg.Received().Log()->Full() && clock.elapsed() < 60000) {
            std::string burst;
            while (burst.size() < (256 << 10)) {
                burst += line(next++);
            }
            sim->Send(burst);
            sent += burst;
            Pump(20);
        }
        ASSERT_TRUE(dlg.Received().Log()->Full());
        std::string more;
        while (more.size() < 5000) {
            more += line(next++);
        }
        sim->Send(more);
        sent += more;
        const QString total = QStringLiteral("R:%1").arg(sent.size());
        ASSERT_TRUE(PumpUntil([&] { return dlg.ControlText(IDC_RX_COUNT) == total; }, 30000))
            << dlg.ControlText(IDC_RX_COUNT).toStdString() << " of " << sent.size();
        const uint64_t stored = dlg.Received().StoredSize();
        ASSERT_GT(stored, 0u);
        ASSERT_LT(stored, sent.size());
        ASSERT_TRUE(PumpUntil([&] { return dlg.Received().DrainedSize() == stored; }));
        EXPECT_EQ(dlg.ControlText(IDC_STATUS).toStdString(), kReceiveStoreFullText);
        EXPECT_TRUE(dlg.View().ToPlainText().toStdString() == sent.substr(0, stored));

        // Save writes what was stored, byte for byte (the working directory is a real disk).
        dlg.RightBar().SaveReceiveData();
        std::vector<std::filesystem::path> saved;
        for (const auto& entry : std::filesystem::directory_iterator(work.Path())) {
            if (entry.path().filename().string().starts_with("SavedFile")) {
                saved.push_back(entry.path());
            }
        }
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_TRUE(ReadFile(saved[0].string()) == sent.substr(0, stored));

        // The status says the store is full for as long as it is: in the tooltip of the save's
        // message, and in place of the port's status once a message has passed or the port's
        // status changes (which the tooltip shows after it).
        const QString full = QString::fromUtf8(kReceiveStoreFullText);
        const QString opened = QStringLiteral("COM8 Opened,115200,8,1,0");
        EXPECT_EQ(dlg.ControlText(IDC_STATUS), "Save File Ok");
        EXPECT_EQ(dlg.StatusText(), "Save File Ok\n" + full);
        ASSERT_TRUE(PumpUntil([&] { return dlg.ControlText(IDC_STATUS) == full; }));
        EXPECT_EQ(dlg.StatusText(), full + '\n' + opened);
        dlg.RescanPorts();
        EXPECT_EQ(dlg.ControlText(IDC_STATUS), "Find Uart Port...");
        ASSERT_TRUE(PumpUntil([&] { return dlg.ControlText(IDC_STATUS) == full; }));
        EXPECT_EQ(dlg.StatusText(), full + '\n' + opened);
        dlg.BottomBar().ClosePort();
        EXPECT_EQ(dlg.ControlText(IDC_STATUS), full);
        EXPECT_EQ(dlg.StatusText(), full + "\nCOM8 Close\n,");
        ASSERT_TRUE(dlg.BottomBar().OpenPort());
        EXPECT_EQ(dlg.StatusText(), full + '\n' + opened);

        // Still receiving: counted, and once cleared, stored and shown again.
        sim->Send("tail\n");
        const QString after = QStringLiteral("R:%1").arg(sent.size() + 5);
        ASSERT_TRUE(PumpUntil([&] { return dlg.ControlText(IDC_RX_COUNT) == after; }));
        dlg.ClearReceive();
        sim->Send("fresh\n");
        ASSERT_TRUE(PumpUntil([&] { return dlg.View().ToPlainText() == "fresh\n"; }));
        EXPECT_TRUE(PumpUntil([&] { return dlg.ControlText(IDC_RX_COUNT) == "R:6"; }));
        // The clear made room: the port's status alone again.
        EXPECT_EQ(dlg.ControlText(IDC_STATUS), opened);
        EXPECT_EQ(dlg.StatusText(), opened);
        EXPECT_TRUE(dlg.PortOpen());
        EXPECT_TRUE(messages.empty());
        dlg.ComxForTest().Close(500);
    }
    if (restoreCache.empty()) {
        unsetenv("XDG_CACHE_HOME");
    } else {
        setenv("XDG_CACHE_HOME", restoreCache.c_str(), 1);
    }
}

TEST_F(MainWindow, UnpluggingClosesThePortAndTransmitCounts) {
    // The array has 11 bytes with its terminator, so the length 10 is passed separately.
    const char ten[] = "0123456789";
    Transmit(ten, 10);
    EXPECT_EQ(m_dlg->TxCount(), 0); // closed: nothing counted

    OpenPort();
    Transmit(ten, 10);
    EXPECT_EQ(m_dlg->TxCount(), 10);
    // The label is refreshed by hand, so the check does not depend on when the window would do it.
    m_dlg->UpdateTxCount();
    EXPECT_EQ(Label(IDC_TX_COUNT), "S:10");
    // The bytes must have reached the device before it is pulled out, or the unplugging would race
    // with the sending.
    ASSERT_TRUE(m_sim->WaitReceived(10, 5000));

    m_sim->Unplug();
    // The window learns of the loss through its events, so the port is not yet closed when Unplug
    // returns.
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->PortOpen(); }));
    m_dlg->ComxForTest().Close(500); // nothing more happens
    EXPECT_FALSE(m_dlg->PortOpen());
}

TEST_F(MainWindow, ClearEmptiesViewAndCounters) {
    OpenPort();
    m_sim->Send("hello");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "hello"; }));
    // Gives the transmit counter something to lose; otherwise S:0 after the clear would prove
    // nothing.
    Transmit("x", 1);
    // The command is posted and runs later from the event loop, hence the wait instead of a direct
    // check.
    m_dlg->RightBar().PostCommand(IDC_RIGHT_CLEAR); // as the view's "Clear Display" does
    ASSERT_TRUE(PumpUntil([&] { return ViewText().isEmpty(); }));
    EXPECT_EQ(Label(IDC_RX_COUNT), "R:0");
    EXPECT_EQ(Label(IDC_TX_COUNT), "S:0");
    m_sim->Send("next");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "next"; }));
}

TEST_F(MainWindow, StatusTextsTitleAndTopMost) {
    m_dlg->ShowStatusFor("first", 5000);
    // The second text has to bring its own 50 ms with it. If the first text's 5000 ms still
    // applied, the return to the port's status would come far later.
    m_dlg->ShowStatusFor("Find SelCnt = 3", 50); // replaces and restarts
    EXPECT_EQ(Label(IDC_STATUS), "Find SelCnt = 3");
    ASSERT_TRUE(PumpUntil([&] { return Label(IDC_STATUS) == m_dlg->LastPortStatus(); }));
    EXPECT_FALSE(m_dlg->TimerRunning(TIMER_STATUS));

    m_dlg->SetMainTitle("Tarvo[8,115200]");
    EXPECT_EQ(m_dlg->windowTitle(), "Tarvo[8,115200]");

    auto* pin = m_dlg->ControlAs<QAbstractButton>(IDC_TOPMOST);
    // Two clicks go off and on again; each time the stored value, the window flag and the icon
    // have to agree.
    pin->click();
    EXPECT_EQ(m_dlg->TopMost(), 0);
    EXPECT_FALSE(m_dlg->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(pin->property("iconId").toInt(), ICON_TOPMOST_OFF);
    pin->click();
    EXPECT_EQ(m_dlg->TopMost(), 1);
    EXPECT_TRUE(m_dlg->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(pin->property("iconId").toInt(), ICON_TOPMOST_ON);

    m_dlg->ControlAs<QAbstractButton>(IDC_FIND_PORTS)->click();
    EXPECT_EQ(Label(IDC_STATUS), "Find Uart Port...");
    EXPECT_TRUE(m_dlg->Control(IDC_FIND_PORTS)->isEnabled());
}

TEST_F(MainWindow, StatusTextsTooLongForTheBoxAreShortenedVisiblyAndWholeInTheTooltip) {
    // Shown first, so that the status box has the size its text is fitted to.
    m_dlg->show();
    auto* status = m_dlg->ControlAs<QLabel>(IDC_STATUS);
    const QString ellipsis = QStringLiteral("\u2026");
    struct Case {
        QString text;
        QString toolTip;
        bool tooWide; // the first line is wider than the box
    };
    // The tooltip keeps the text's line breaks except the one before a lone ",", which is joined
    // to the line above: "COM8 Close\n," reads "COM8 Close,".
    const Case cases[] = {
        {"File send stopped: 3480 of 270177 bytes sent",
         "File send stopped: 3480 of 270177 bytes sent", true},
        {"COM8 Gone, Reopens When It Returns, after a longer absence",
         "COM8 Gone, Reopens When It Returns, after a longer absence", true},
        {"COM8 Close\n,", "COM8 Close,", false},
        {"Save File Ok\nReceive store full\nCOM8 Close\n,",
         "Save File Ok\nReceive store full\nCOM8 Close,", false},
    };
    for (const Case& c : cases) {
        m_dlg->ShowStatusFor(c.text, 5000);
        // Only the first line is meant for the box; the rest is found in the tooltip.
        const QString line = c.text.section('\n', 0, 0);
        const QString shown = status->text();
        const QFontMetrics metrics(status->font());
        // Checks the table against the font in use: a text marked too wide that happened to fit
        // would leave the shortening untested.
        ASSERT_EQ(metrics.horizontalAdvance(line) > status->contentsRect().width(), c.tooWide)
            << line.toStdString();
        EXPECT_LE(metrics.horizontalAdvance(shown), status->contentsRect().width())
            << shown.toStdString();
        if (c.tooWide) {
            EXPECT_TRUE(shown.endsWith(ellipsis)) << shown.toStdString();
            // Without its last character, the ellipsis, the shown text must be an unchanged
            // beginning of the line.
            EXPECT_TRUE(line.startsWith(shown.chopped(1))) << shown.toStdString();
        } else {
            EXPECT_EQ(shown, line);
        }
        EXPECT_EQ(status->toolTip().toStdString(), c.toolTip.toStdString());
        EXPECT_EQ(m_dlg->StatusText(), c.text);
    }

    // A box made wide enough shows a long text whole.
    m_dlg->ShowStatusFor(cases[0].text, 5000);
    // Only the box changes here, with no new call to set the text, so the shortened form has to be
    // worked out again on resizing. The 40 pixels are slack for margins.
    status->resize(QFontMetrics(status->font()).horizontalAdvance(cases[0].text) + 40,
                   status->height());
    EXPECT_EQ(status->text(), cases[0].text);
}

// The modem lines are waited for only while their picture, whose tooltip shows them, has the
// pointer: a port whose driver cannot wait for changes is polled only meanwhile.
TEST_F(MainWindow, ModemLinesAreWatchedOnlyWhileThePointerIsOnTheirPicture) {
    constexpr uint32_t modem = EV_CTS | EV_DSR | EV_RLSD | EV_RING;
    OpenPort();
    EXPECT_EQ(m_dlg->ComxForTest().EventMask() & modem, 0u);
    // Received bytes are waited for all along; hovering adds the modem lines to the mask and
    // leaving takes them away again.
    EXPECT_NE(m_dlg->ComxForTest().EventMask() & EV_RXCHAR, 0u);
    QWidget* picture = m_dlg->Control(IDC_PORT_STATE);
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), picture->mapToGlobal(QPointF(2, 2)));
    // sendEvent delivers at once, so the mask can be checked without pumping.
    QApplication::sendEvent(picture, &enter);
    EXPECT_EQ(m_dlg->ComxForTest().EventMask() & modem, modem);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(picture, &leave);
    EXPECT_EQ(m_dlg->ComxForTest().EventMask() & modem, 0u);
    // Changing the mask twice on an open port must leave the reading intact.
    m_sim->Send("still read\n");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "still read\n"; }));
}

TEST_F(MainWindow, TitleAnimationCyclesFourFrames) {
    for (int i = 0; i < 6; ++i) {
        m_dlg->NextTitleFrame();
        // The first call yields frame 0, so six calls give 0, 1, 2, 3, 0, 1.
        EXPECT_EQ(m_dlg->TitleFrame(), i % 4);
    }
    EXPECT_EQ(m_dlg->TitleFrame(), 1);
}

// Nothing wakes the window for nothing: with the port open and quiet no drain is due and the
// title stands still; bytes drain, turn the title a frame, and leave nothing scheduled behind.
TEST_F(MainWindow, AQuietOpenPortSchedulesNothing) {
    OpenPort();
    // Leaves time for whatever the opening itself sets off, so that the frame noted next is one at
    // rest.
    Pump(300);
    EXPECT_FALSE(m_dlg->TimerRunning(TIMER_RX_DRAIN));
    const int frame = m_dlg->TitleFrame();
    m_sim->Send("tick\n");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "tick\n"; }));
    EXPECT_NE(m_dlg->TitleFrame(), frame);
    // The text can be visible while the drain timer still runs, so its end is awaited before the
    // second quiet spell is measured.
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->TimerRunning(TIMER_RX_DRAIN); }));
    const int after = m_dlg->TitleFrame();
    Pump(500);
    EXPECT_EQ(m_dlg->TitleFrame(), after);
    EXPECT_FALSE(m_dlg->TimerRunning(TIMER_RX_DRAIN));
}

TEST_F(MainWindow, HeaderMenuOpensTheAboutBox) {
    std::vector<MenuItem> offered;
    // Answers the menu in place of a popup: it keeps the entries for the checks below and picks
    // the About entry.
    SetMenuHandler([&](const MenuRequest& r) -> std::optional<int> {
        offered = r.items;
        return ID_ABOUT;
    });
    QString aboutTitle;
    // Armed before the menu event, because the About box is modal and blocks sendEvent until it
    // closes. The timer fires inside the box's own loop, reads the title and accepts it.
    QTimer::singleShot(50, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            aboutTitle = box->windowTitle();
            static_cast<QDialog*>(box)->accept();
        }
    });
    // Beside the port-state picture, which has a menu of its own.
    const QPoint at(m_dlg->Control(IDC_FIND_PORTS)->geometry().center());
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, m_dlg->mapToGlobal(at));
    QApplication::sendEvent(m_dlg.get(), &event);
    // The handler refers to a local list, so it is removed before that list goes out of scope.
    SetMenuHandler(nullptr);
    // Must stop the test on a mismatch, since the entries are indexed next.
    ASSERT_EQ(offered.size(), 5u);
    EXPECT_EQ(offered[0].text, "关于 Tarvo(&A)...");
    EXPECT_EQ(offered[3].text, "Network Ports...");
    EXPECT_EQ(offered[4].text, "Share Port on TCP...");
    // An entry that can be ticked holds a value even while unticked; a plain one holds none.
    EXPECT_EQ(offered[4].checked, false);
    EXPECT_FALSE(offered[0].checked.has_value());
    EXPECT_EQ(offered[1].id, 0); // a separator
    EXPECT_EQ(aboutTitle, "关于 Tarvo");
    // The box's own words carry the project's one version, the design's 1.0.
    CAboutDlg about(m_dlg.get());
    EXPECT_EQ(about.ControlText(1001), QStringLiteral("Tarvo，1.0 版"));
}

TEST(MainWindowSizing, FastRatesGetLargerStoresAndBadFontsTheDefault) {
    testsupport::ScopedWorkDir work;
    // Written before the window is built, as the rate and the font are read during construction.
    WriteFile("TARVO.ini", "[COM_SETTING]\nBitRate=921600\n[FONT]\nFont=60,0,0,10,0,0,0,0,X,\n");
    CTarvoDlg dlg;
    // With this bit rate the size is 345600, against the 582542 that the fixture's start-up finds.
    EXPECT_EQ(dlg.Received().m_dispBufSize, 345600u);
    EXPECT_EQ(dlg.ComxForTest().m_strFont, DEFAULT_FONT_TEXT);
    dlg.ComxForTest().Flush();
    // The refused font is replaced in the file as well as in memory, so the next start does not
    // meet it again.
    EXPECT_NE(ReadFile("TARVO.ini").find(std::string("Font=") + DEFAULT_FONT_TEXT),
              std::string::npos);
    EXPECT_EQ(dlg.ReceiveFormat().yHeight, 180);
}

} // namespace

namespace {

// Runs the window in its own modal loop, opens a prompt inside it, raises SIGTERM while the prompt
// is up, and expects both loops to end. Each case uses the same window again.
TEST_F(MainWindow, QuitSignalEndsTheWindowWhileAPromptIsOpen) {
    struct Case {
        const char* name;
        std::function<void()> open;
    };
    CBottomDlg& bar = m_dlg->BottomBar();
    const std::vector<Case> cases = {
        {"message box",
         [&] { ShowMessage(&bar, QStringLiteral("text"), QStringLiteral("Tarvo")); }},
        {"send panel's message box",
         [&] {
             ShowMessage(&m_dlg->SendPanel(), QStringLiteral("text"), QStringLiteral("Tarvo"));
         }},
        {"file dialog", [&] { bar.ChooseSendFile(); }},
        {"colour dialog", [&] { bar.ChooseBackColor(); }},
        {"font dialog", [&] { bar.ChooseViewFont(); }},
        {"about box", [&] { m_dlg->ShowAbout(); }},
        {"menu",
         [&] {
             PopupMenu(m_dlg.get(), {{1, QStringLiteral("item"), true}}, QPoint(10, 10));
         }},
        // A second prompt asked for after the quit began opens no loop of its own.
        {"two message boxes",
         [&] {
             ShowMessage(&bar, QStringLiteral("one"), QStringLiteral("Tarvo"));
             ShowMessage(&bar, QStringLiteral("two"), QStringLiteral("Tarvo"));
         }},
    };
    // Removes the handler that catches messages in the other tests; here real boxes with real
    // event loops are needed.
    SetMessageHandler(nullptr);
    for (const Case& c : cases) {
        // The quit of the previous case leaves prompts refused from then on, so each round has to
        // allow them again.
        ResumePrompts();
        QuitSignals quit([&] { m_dlg->Quit(); });
        bool returned = false;
        bool signalled = false;
        bool timedOut = false;
        // Queued so that it runs once exec() below has started. open() blocks in the prompt's
        // loop, so the flag after it is set only when the prompt has returned.
        QTimer::singleShot(0, m_dlg.get(), [&] {
            c.open();
            returned = true;
        });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // The main window is modal itself while exec() runs, so it does not count as a prompt.
            // A menu is a popup and not modal, which is why it is looked for separately.
            QWidget* modal = QApplication::activeModalWidget();
            const bool promptOpen =
                (modal != nullptr && modal != m_dlg.get()) || QApplication::activePopupWidget();
            // The poll keeps firing while the prompt closes; the flag limits each case to one
            // signal.
            if (promptOpen && !signalled) {
                signalled = true;
                // Every modal prompt is a child of the main window and shares its layer.
                if (modal != nullptr && modal != m_dlg.get()) {
                    EXPECT_EQ(modal->parentWidget(), m_dlg.get()) << c.name;
                    EXPECT_TRUE(modal->windowFlags() & Qt::WindowStaysOnTopHint) << c.name;
                }
                raise(SIGTERM);
            }
        });
        poll.start(20);
        // If the signal fails to end the prompt, this closes everything by force after 8 seconds,
        // so the case fails instead of hanging the run.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            timedOut = true;
            EndAllPrompts(m_dlg.get());
            m_dlg->reject();
        });
        watchdog.start(8000);
        m_dlg->exec();
        EXPECT_TRUE(signalled) << c.name;
        EXPECT_TRUE(returned) << c.name;
        EXPECT_FALSE(timedOut) << c.name << ": the prompt outlived the quit signal";
        EXPECT_FALSE(m_dlg->isVisible()) << c.name;
    }
    // Whether prompts are refused is state outside this window, so it is reset for the tests that
    // follow.
    ResumePrompts();
}

} // namespace

namespace {

TEST_F(MainWindow, ColoursFollowTheUsersBackgroundAroundAFind) {
    const QColor dark(20, 30, 40);
    // Answers the colour dialog with a fixed dark colour, so that ChooseBackColor runs to its end
    // without a user.
    SetColorHandler([&](const ColorRequest&) { return std::optional<QColor>(dark); });
    m_dlg->BottomBar().ChooseBackColor();
    SetColorHandler(nullptr);
    m_dlg->show();
    OpenPort();
    CMyRichEdit& view = m_dlg->View();
    // The colour of the picture at the middle of a character's box (the spaces carry no glyph).
    auto shownAt = [&](qsizetype pos) {
        // The repaint is given time to happen before the picture is taken; otherwise old colours
        // could be read.
        view.update();
        Pump(50);
        const QImage picture = view.viewport()->grab().toImage();
        const QRectF box = view.CharRect(pos);
        EXPECT_FALSE(box.isEmpty()) << pos;
        return QColor(picture.pixel(box.center().toPoint()));
    };
    const QColor find1 = ColorFromRef(FIND_COLORS[1]);

    m_sim->Send("k a b k\r\n");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "k a b k\n"; }));
    // Positions count from 0 in "k a b k\n": 1 is the space after the first k, and 3 is the space
    // inside the "a b" searched for next.
    EXPECT_EQ(shownAt(1), dark);
    EXPECT_EQ(view.HighlightText(QStringLiteral("a b")), 1);
    EXPECT_EQ(shownAt(3), find1); // the find sits on top
    EXPECT_EQ(shownAt(1), dark);

    m_sim->Send("m n\r\n");
    ASSERT_TRUE(PumpUntil([&] { return ViewText() == "k a b k\nm n\n"; }));
    // The second line starts at 8, so 9 is its space. New text gets the user's background, not the
    // colour of the find.
    EXPECT_EQ(shownAt(9), dark) << "text arriving after a find";
    EXPECT_EQ(shownAt(3), find1);

    view.ClearFindColor();
    // Clearing the find brings back the dark background the user chose, not a default one.
    EXPECT_EQ(shownAt(3), dark) << "Clear Find Color";
    EXPECT_EQ(shownAt(1), dark);
    m_sim->Send("p q\r\n");
    ASSERT_TRUE(PumpUntil([&] { return ViewText().endsWith("p q\n"); }));
    // The third line starts at 12, which puts its space at 13.
    EXPECT_EQ(shownAt(13), dark) << "text arriving after Clear Find Color";
    EXPECT_EQ(shownAt(9), dark);
}

} // namespace

namespace {

TEST_F(MainWindow, SelectingWhileDataArrivesKeepsTheViewStill) {
    m_dlg->show();
    OpenPort();
    CMyRichEdit& view = m_dlg->View();
    QScrollBar* bar = view.verticalScrollBar();
    int sent = 0;
    // The numbering runs on across calls, so each block ends in a line the view has not held
    // before and the wait cannot succeed on older text.
    auto sendLines = [&](int n) {
        std::string block;
        for (int i = 0; i < n; ++i) {
            block += "line " + std::to_string(sent++) + "\r\n";
        }
        m_sim->Send(block);
        const QString last = QStringLiteral("line %1\n").arg(sent - 1);
        ASSERT_TRUE(PumpUntil([&] { return ViewText().endsWith(last); }));
        // The text may be in place before the scroll position has settled.
        Pump(50);
    };
    // Sent straight to the viewport, which handles the mouse; `held` gives the buttons down after
    // the event, so a release passes none.
    auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
        QMouseEvent event(type, at, view.viewport()->mapToGlobal(at), Qt::LeftButton, held,
                          Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &event);
    };
    sendLines(100);
    ASSERT_TRUE(view.IsAtBottom());

    // The left button held in the view: nothing scrolls under the mouse.
    mouse(QEvent::MouseButtonPress, QPoint(20, 10), Qt::LeftButton);
    // Taken after the press, as the position that later data must leave alone.
    const qsizetype top = view.TopPosition();
    sendLines(30);
    EXPECT_EQ(view.TopPosition(), top);
    mouse(QEvent::MouseMove, QPoint(60, 40), Qt::LeftButton);
    const QString selected = view.SelectedText();
    EXPECT_FALSE(selected.isEmpty());
    // More data during a drag may change neither the position nor the selection made so far.
    sendLines(30);
    EXPECT_EQ(view.TopPosition(), top);
    EXPECT_EQ(view.SelectedText(), selected);
    mouse(QEvent::MouseButtonRelease, QPoint(60, 40), Qt::NoButton);
    // Letting go does not have to scroll by itself; following shows with the next data that
    // arrives.
    sendLines(5);
    EXPECT_TRUE(view.IsAtBottom()) << "following resumes once the button is let go";

    // Scrolled up from the end: the view stays; back at the end it follows again.
    bar->setValue(bar->value() - 10);
    const qsizetype scrolled = view.TopPosition();
    sendLines(30);
    EXPECT_EQ(view.TopPosition(), scrolled);
    EXPECT_FALSE(view.IsAtBottom());
    // Reaching the end by hand is enough to switch following on again; no other action is needed.
    bar->setValue(bar->maximum());
    sendLines(30);
    EXPECT_TRUE(view.IsAtBottom());
}

} // namespace
