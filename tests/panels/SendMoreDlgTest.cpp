// The multi-string send panel on the offscreen platform, sending to the device simulator.
#include "panels/SendMoreDlg.h"

#include "bottombar/HexText.h"
#include "platform/Profile.h"
#include "platform/window/Prompts.h"
#include "port/PosixPort.h"
#include "serial/Comx.h"
#include "tests/support/CaughtPrompts.h"
#include "tests/support/PortsWorld.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"
#include "tools/DeviceSim.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <gtest/gtest.h>

using testsupport::WriteFile;

using testsupport::Pump;
using testsupport::PumpUntil;

namespace {

// Reads the steady clock, so a change of the wall clock during a test cannot distort an interval.
// The value means something only as a difference between two calls.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Stands in for the main window and records what the panel reports to it. The counts run over the
// whole test, while tests empty the list of frames themselves just before the step they want to
// observe.
class FakeHost : public SendMoreHost {
public:
    void UpdateTxCount() override { ++txUpdates; }
    void SendMoreClosed() override { ++closed; }
    void FollowSendPanel(const QRect& frame) override { follows.push_back(frame); }

    int txUpdates = 0;
    int closed = 0;
    std::vector<QRect> follows;
};

// One simulated device on port 8 serves the whole test, even when Start builds a new panel and
// COMX several times. Its received bytes, the transmit count and the host's counters therefore
// carry on across a Start, and tests that restart compare against a size taken beforehand.
class SendPanel : public ::testing::Test {
protected:
    void SetUp() override { m_sim = &m_ports.Plug(8); }
    void TearDown() override { Stop(); }
    // A fresh settings file (only the SendMore section given) and a fresh panel on it.
    void Start(const std::string& sendMore) {
        // The earlier panel and COMX have to be gone before the file is rewritten, so that nothing
        // left over from them can mix with the new settings.
        Stop();
        WriteFile("TARVO.ini", "[SendMore]\n" + sendMore);
        m_comx = std::make_unique<COMX>();
        m_comx->SetPortOpener(OpenMappedPosixPort);
        g_pComx = m_comx.get();
        // COMX is given the address of the count, which Start does not reset, so a test with
        // several Starts sees a running total.
        m_comx->SetTransmitCounter(&m_txCount);
        m_dlg = std::make_unique<CSendMoreDlg>(m_host, *m_comx);
    }
    void Stop() {
        // The panel was built on a reference to the COMX, so it goes first. The global pointer is
        // cleared before the object it points to is destroyed.
        m_dlg.reset();
        g_pComx = nullptr;
        m_comx.reset();
    }
    // A failed ASSERT leaves just this helper; the calling test carries on with the port closed.
    void OpenPort() { ASSERT_TRUE(m_comx->Open(8, 115200, 0, 8, 0)); }

    // The SendMore key as the file holds it once pending writes are done.
    std::string Ini(const std::string& key) {
        m_comx->Flush();
        // The default text lets a test tell an absent key from one that is stored empty.
        return ReadProfileString("SendMore", key, "<missing>", 4096, "./TARVO.ini");
    }
    // Rows are counted from 1 here, as in the settings keys, while the id arrays start at 0; row 7
    // is thus element 6.
    QLineEdit* Edit(int row) { return m_dlg->ControlAs<QLineEdit>(SEND_MORE_STRING_IDS[row - 1]); }
    QLineEdit* Description(int row) {
        return m_dlg->ControlAs<QLineEdit>(SEND_MORE_DESCRIPTION_IDS[row - 1]);
    }
    QLineEdit* Period() { return m_dlg->ControlAs<QLineEdit>(IDC_CYCLE_PERIOD); }
    // A period typed and confirmed with Enter.
    void EnterPeriod(const QString& text) {
        Period()->setText(text);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // sendEvent delivers the key before it returns, so a test can check the effect of Enter
        // without pumping events.
        QApplication::sendEvent(Period(), &enter);
    }
    QWidget* Widget(int id) { return m_dlg->Control(id); }
    void Click(int id) { m_dlg->ControlAs<QAbstractButton>(id)->click(); }
    void ClickHex(int row) { Click(SEND_MORE_HEX_IDS[row - 1]); }
    void ClickSend(int row) { Click(SEND_MORE_BUTTON_IDS[row - 1]); }
    bool HexChecked(int row) { return m_dlg->IsChecked(SEND_MORE_HEX_IDS[row - 1]); }
    QString Label() { return m_dlg->ControlText(IDC_CYCLE_COUNT); }
    bool Cycling() { return m_dlg->TimerRunning(TIMER_CYCLE_SEND); }
    // Typing at the end of an edit.
    static void Type(QLineEdit* edit, const QString& text) {
        // Moves the cursor to the end without selecting, so insert appends instead of replacing a
        // selection.
        edit->end(false);
        edit->insert(text);
    }
    bool WaitReceived(std::size_t n, int ms = 5000) {
        // The count covers everything received since the device was plugged in, so n is a total
        // and not a number of new bytes.
        return PumpUntil([&] { return m_sim->Received().size() >= n; }, ms);
    }

    // Members are destroyed in reverse order, so the working directory and the ports outlast the
    // objects that use them, and the message list exists before the prompt catcher that is handed
    // it.
    testsupport::ScopedWorkDir m_work;
    testsupport::PortsWorld m_ports;
    SimDevice* m_sim = nullptr;
    std::vector<MessageRequest> m_messages;
    testsupport::CaughtPrompts m_prompts{m_messages};
    int64_t m_txCount = 0;
    FakeHost m_host;
    std::unique_ptr<COMX> m_comx;
    std::unique_ptr<CSendMoreDlg> m_dlg;
};

TEST_F(SendPanel, CycleSendsRows2And5OncePerPeriod) {
    Start("String2=R2\nString5=R5\nCycSendTime=1000\n");
    OpenPort();
    // The label reads row/number of filled rows. Before the first tick it names the row that will
    // go first; after a tick it names the row just sent.
    EXPECT_EQ(Label(), "2/2");
    EXPECT_FALSE(Widget(IDC_CYCLE_PERIOD)->isEnabled());
    Click(IDC_CYCLE_SEND);
    EXPECT_TRUE(Widget(IDC_CYCLE_PERIOD)->isEnabled());
    const int64_t start = NowMs();
    std::vector<int64_t> at;
    std::vector<QString> labels;
    // Each row holds two bytes, so totals of 2, 4 and 6 mark the first, second and third tick.
    for (std::size_t n : {2u, 4u, 6u}) {
        ASSERT_TRUE(WaitReceived(n)) << m_sim->Received();
        at.push_back(NowMs() - start);
        labels.push_back(Label());
    }
    Click(IDC_CYCLE_SEND);
    EXPECT_FALSE(Cycling());
    EXPECT_EQ(m_sim->Received(), "R2R5R2");
    EXPECT_EQ(labels, (std::vector<QString>{"2/2", "5/2", "2/2"}));
    // A period apart each (generous bounds: the machine may be loaded).
    EXPECT_GE(at[0], 950);
    EXPECT_LE(at[0], 2000);
    // The bound is looser than for the first tick because a time is taken when the wait notices
    // the bytes. If the first is noticed 300 ms late, the next gap measures about 700 ms although
    // the timer kept its period.
    EXPECT_GE(at[1] - at[0], 600);
    EXPECT_LE(at[1] - at[0], 1600);
    EXPECT_GE(at[2] - at[1], 600);
    EXPECT_LE(at[2] - at[1], 1600);
    // The transmit count is in bytes, 3 sends of 2, while the host is told once per send.
    EXPECT_EQ(m_txCount, 6);
    EXPECT_EQ(m_host.txUpdates, 3);
}

// The search for the first row begins after row 1 and wraps round. With rows 1 and 3 filled it
// finds row 3, giving c, a, c; with row 1 alone it comes back to row 1.
TEST_F(SendPanel, CycleOrderFromStart) {
    struct Case {
        const char* rows;
        const char* label;
        const char* first;
    };
    for (const Case& c :
         {Case{"String1=a\nString3=c\n", "3/2", "cac"}, Case{"String1=a\n", "1/1", "aaa"}}) {
        Start(std::string(c.rows) + "CycSendTime=40\n");
        OpenPort();
        EXPECT_EQ(Label(), c.label) << c.rows;
        const std::size_t before = m_sim->Received().size();
        Click(IDC_CYCLE_SEND);
        ASSERT_TRUE(WaitReceived(before + 3)) << c.rows;
        Click(IDC_CYCLE_SEND);
        // Takes three bytes only, as further 40 ms ticks may arrive before the click that ends the
        // cycle.
        EXPECT_EQ(m_sim->Received().substr(before, 3), c.first) << c.rows;
    }
}

TEST_F(SendPanel, NoRowFilledStartsNothing) {
    Start("CycSendTime=40\n");
    OpenPort();
    EXPECT_EQ(Label(), "0/0");
    Click(IDC_CYCLE_SEND);
    EXPECT_FALSE(Cycling());
    // An accepted period starts the timer even so; its first tick finds nothing and stops it.
    EnterPeriod("50");
    EXPECT_TRUE(Cycling());
    EXPECT_TRUE(PumpUntil([&] { return !Cycling(); }));
    EXPECT_EQ(m_sim->Received(), "");
    EXPECT_EQ(Label(), "0/0");
}

TEST_F(SendPanel, TypingIntoARowWhileCyclingMakesItNextAndRestartsThePeriod) {
    Start("String2=R2\nString5=R5\nCycSendTime=1000\n");
    OpenPort();
    Click(IDC_CYCLE_SEND);
    ASSERT_TRUE(WaitReceived(2));
    Pump(400); // row 5 would follow 600 ms from now without the restart
    Type(Edit(7), "R7");
    const int64_t typed = NowMs();
    // Row 7 is next, and there are now three filled rows: 2, 5 and 7.
    EXPECT_EQ(Label(), "7/3");
    ASSERT_TRUE(WaitReceived(4));
    const int64_t after = NowMs() - typed;
    Click(IDC_CYCLE_SEND);
    EXPECT_EQ(m_sim->Received(), "R2R7");
    // Without a restart the next send would come about 600 ms after the typing; 900 tells that
    // apart from a full period of 1000.
    EXPECT_GE(after, 900);
    EXPECT_EQ(Ini("String7"), "R7");
}

// In the flag text 01 the first character keeps row 1 as text and the second makes row 2 hex. The
// unpaired 5 in "AA 5" is not sent, so the row yields the single byte AA and the total is 2 + 1 =
// 3.
TEST_F(SendPanel, TextAndHexRowsSendTheirBytesOnly) {
    Start("String1=AT\nStringHex2=AA 5\nHexSend=01\n");
    OpenPort();
    const QString label = Label();
    ClickSend(1);
    ClickSend(2);
    ClickSend(3); // empty: nothing
    ASSERT_TRUE(WaitReceived(3));
    // Gives a stray byte time to arrive, so that the exact comparison below can catch it.
    Pump(200);
    EXPECT_EQ(m_sim->Received(), "AT\xAA");
    EXPECT_EQ(m_txCount, 3);
    // Three clicks give three updates although row 3 has nothing to send, so this is not a count
    // of rows transmitted.
    EXPECT_EQ(m_host.txUpdates, 3);
    EXPECT_EQ(Label(), label); // a manual send does not move the cycle
}

// The two forms of a row live in separate keys, String3 and StringHex3, and the box chooses which
// one the edit shows. Row 3 owns the third character of the flag text.
TEST_F(SendPanel, HexBoxSwapsFormsAndChangesOnlyItsFlag) {
    Start("String3=hello\nStringHex3=01 02\nHexSend=0000000000000000000\n");
    EXPECT_EQ(Edit(3)->text(), "hello");
    ClickHex(3);
    EXPECT_EQ(Edit(3)->text(), "01 02");
    EXPECT_EQ(Ini("HexSend"), "0010000000000000000");
    ClickHex(3);
    EXPECT_EQ(Edit(3)->text(), "hello");
    EXPECT_EQ(Ini("HexSend"), "0000000000000000000");
    EXPECT_EQ(Ini("String3"), "hello");
    EXPECT_EQ(Ini("StringHex3"), "01 02");

    // A refused character in the hex form: warning, removed again, nothing stored.
    ClickHex(3);
    Type(Edit(3), "G");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, QString::fromUtf8(HEX_INPUT_WARNING));
    EXPECT_EQ(m_messages[0].caption, "Warning:");
    EXPECT_EQ(m_messages[0].icon, MessageIcon::Warning);
    // The removal may need the event loop, so the test waits for it instead of checking at once.
    EXPECT_TRUE(PumpUntil([&] { return Edit(3)->text() == "01 02"; }))
        << Edit(3)->text().toStdString();
    EXPECT_EQ(Ini("StringHex3"), "01 02");
    EXPECT_EQ(Ini("String3"), "hello");
    // Still one message: taking the character out again must not raise a second warning.
    EXPECT_EQ(m_messages.size(), 1u);
}

TEST_F(SendPanel, ClearAllEmptiesEveryRowAndKey) {
    Start("String1=a\nStringHex4=AA\nStringDsp9=nine\nString19=z\nHexSend=0001000000000000001\n");
    // Filled through the edit and not the file, so clearing is also checked on a value entered
    // while the panel is open.
    Description(2)->setText("two");
    const QString label = Label();
    Click(IDC_CLEAR_ALL);
    for (int row = 1; row <= 19; ++row) {
        const std::string n = std::to_string(row);
        EXPECT_EQ(Ini("String" + n), "") << row;
        EXPECT_EQ(Ini("StringHex" + n), "") << row;
        EXPECT_EQ(Ini("StringDsp" + n), "") << row;
        EXPECT_EQ(Edit(row)->text(), "") << row;
        EXPECT_EQ(Description(row)->text(), "") << row;
        EXPECT_FALSE(HexChecked(row)) << row;
    }
    EXPECT_EQ(Ini("HexSend"), std::string(19, '0'));
    // Clearing leaves the cycle label as it was, still showing the row and count from before.
    EXPECT_EQ(Label(), label);
}

TEST_F(SendPanel, PortClosingStopsTheCycleUntilTheUserActs) {
    Start("String2=x\nCycSendTime=40\n");
    OpenPort();
    Click(IDC_CYCLE_SEND);
    ASSERT_TRUE(WaitReceived(1));
    // What closing the port does to the panel.
    m_dlg->EnableSending(false);
    m_comx->Close(500);
    EXPECT_FALSE(Cycling());
    // The box stays checked although the timer has stopped. This is why a later restart by the box
    // takes two clicks, one to uncheck it and one to check it.
    EXPECT_TRUE(m_dlg->IsChecked(IDC_CYCLE_SEND));
    EXPECT_FALSE(Widget(IDC_CYCLE_SEND)->isEnabled());
    EXPECT_FALSE(Widget(SEND_MORE_BUTTON_IDS[0])->isEnabled());

    OpenPort();
    m_dlg->EnableSending(true);
    const std::size_t before = m_sim->Received().size();
    // Many 40 ms periods fit in this wait, so a cycle that resumed by itself would show up as
    // extra bytes.
    Pump(300);
    EXPECT_FALSE(Cycling());
    EXPECT_EQ(m_sim->Received().size(), before);

    // An edited period starts it again.
    Period()->setText("45");
    ASSERT_TRUE(WaitReceived(before + 2));
    EXPECT_EQ(Ini("CycSendTime"), "45");

    // So does clicking the box (off, then on).
    m_dlg->EnableSending(false);
    m_dlg->EnableSending(true);
    EXPECT_FALSE(Cycling());
    Click(IDC_CYCLE_SEND);
    Click(IDC_CYCLE_SEND);
    EXPECT_TRUE(Cycling());
}

TEST_F(SendPanel, PeriodOfZeroOrBelowStartsNoTimer) {
    for (const char* period : {"0", "-5"}) {
        Start(std::string("String2=x\nCycSendTime=") + period + "\n");
        OpenPort();
        Click(IDC_CYCLE_SEND);
        EXPECT_FALSE(Cycling()) << period;
        Type(Edit(4), "y");
        EXPECT_FALSE(Cycling()) << period;
        // Row 4 becomes next and counts as filled beside row 2, even though no timer runs.
        EXPECT_EQ(Label(), "4/2");
        EnterPeriod("40");
        EXPECT_TRUE(Cycling()) << period;
        // A sign typed before the digits passes the input rule but stops the cycle.
        EnterPeriod("-40");
        EXPECT_FALSE(Cycling()) << period;
        // The negative period is stored as entered, although it stops the cycle.
        EXPECT_EQ(Ini("CycSendTime"), "-40");
        Type(Edit(4), "z");
        EXPECT_FALSE(Cycling()) << period;
    }
    // A leading 0 typed is refused and removed.
    Period()->clear();
    m_messages.clear();
    Type(Period(), "0");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, QString::fromUtf8(PERIOD_INPUT_WARNING));
    EXPECT_TRUE(Period()->text().isEmpty());
}

// The edits hold 250 characters for a string, 30 for a description and 8 for the period. Loading a
// longer value cuts what is shown but must not write the cut text back to the file.
TEST_F(SendPanel, TextsLongerThanTheEditsAreShownCutAndKeptWhole) {
    Start("String2=" + std::string(300, 'a') + "\nStringHex1=AB\nStringDsp1=" +
          std::string(40, 'd') + "\nCycSendTime=123456789012\nHexSend=1\n");
    EXPECT_EQ(Edit(2)->text().toStdString(), std::string(250, 'a'));
    EXPECT_EQ(Ini("String2"), std::string(300, 'a')); // the user did not change it
    EXPECT_EQ(Description(1)->text().toStdString(), std::string(30, 'd'));
    EXPECT_EQ(Ini("StringDsp1"), std::string(40, 'd'));
    EXPECT_EQ(Period()->text(), "12345678");
    EXPECT_EQ(Ini("CycSendTime"), "123456789012");
    // The cycle works with the cut value, 12345678, while the file keeps all twelve digits.
    EXPECT_EQ(m_dlg->Model().m_periodMs, 12345678);
    // The short flag text: row 1 in hex form, every other row in text form.
    EXPECT_TRUE(HexChecked(1));
    EXPECT_EQ(Edit(1)->text(), "AB");
    for (int row = 2; row <= 19; ++row) {
        EXPECT_FALSE(HexChecked(row)) << row;
    }
    // A flag text shorter than 19 characters is filled up with zeros, so each row has its own
    // character.
    EXPECT_EQ(m_comx->m_strMoreHexSend, "1" + std::string(18, '0'));
    ClickHex(19);
    EXPECT_EQ(Ini("HexSend"), "1" + std::string(17, '0') + "1");
    // Saving a flag must not drag the shortened text of row 2 into the file.
    EXPECT_EQ(Ini("String2"), std::string(300, 'a'));
    // An edit of the row is what the user changed: written as the edit holds it.
    Edit(2)->setText(QString(249, 'a') + "b");
    EXPECT_EQ(Ini("String2"), std::string(249, 'a') + "b");
}

TEST_F(SendPanel, ClosingHidesAndTheCycleGoesOn) {
    Start("String1=q\nCycSendTime=40\n");
    OpenPort();
    m_dlg->show();
    Click(IDC_CYCLE_SEND);
    m_dlg->close();
    EXPECT_TRUE(m_dlg->isHidden());
    EXPECT_EQ(m_host.closed, 1);
    EXPECT_TRUE(Cycling());
    // Bytes keep arriving while the panel is hidden, which shows that sending does not depend on
    // its being visible.
    ASSERT_TRUE(WaitReceived(3));
}

TEST_F(SendPanel, WideningWidensOnlyTheStringColumnAndDraggingMovesTheMainWindow) {
    Start("");
    m_dlg->show();
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->isVisible(); }));
    Pump(50);
    struct Row {
        QRect hex, string, description, button;
    };
    auto rows = [&] {
        std::vector<Row> out;
        for (int r = 0; r < SEND_MORE_ROWS; ++r) {
            out.push_back({Widget(SEND_MORE_HEX_IDS[r])->geometry(),
                           Widget(SEND_MORE_STRING_IDS[r])->geometry(),
                           Widget(SEND_MORE_DESCRIPTION_IDS[r])->geometry(),
                           Widget(SEND_MORE_BUTTON_IDS[r])->geometry()});
        }
        return out;
    };
    const std::vector<Row> before = rows();
    // At the template's size the buttons end at the right edge.
    EXPECT_EQ(before[0].button.right() + 1, m_dlg->width());
    const int oldWidth = m_dlg->width();
    m_host.follows.clear();
    m_dlg->resize(oldWidth + 120, m_dlg->height() + 40);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->width() == oldWidth + 120; }));
    Pump(50);
    const std::vector<Row> after = rows();
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        EXPECT_EQ(after[r].hex, before[r].hex) << r;
        // adjusted moves just the right edge by 120, so the string column grows; the columns after
        // it are translated, keeping their size. The extra height of 40 changes no row.
        EXPECT_EQ(after[r].string, before[r].string.adjusted(0, 0, 120, 0)) << r;
        EXPECT_EQ(after[r].description, before[r].description.translated(120, 0)) << r;
        EXPECT_EQ(after[r].button, before[r].button.translated(120, 0)) << r;
    }
    EXPECT_EQ(Widget(IDC_HEADER_SEND)->x(), after[0].button.x());
    EXPECT_EQ(Widget(IDC_HEADER_DESCRIPTION)->x(), after[0].description.x());
    // This header is centred over its column, so it shifts by half of the added width, unlike the
    // two above that align with the left edge of theirs.
    EXPECT_EQ(Widget(IDC_HEADER_STRING)->x(),
              after[0].string.x() +
                  (after[0].string.width() - Widget(IDC_HEADER_STRING)->width()) / 2);
    EXPECT_FALSE(m_host.follows.empty()); // a resize docks the main window too

    // Dragging the panel asks the main window to follow it.
    m_host.follows.clear();
    const QPoint to = m_dlg->pos() + QPoint(50, 30);
    m_dlg->move(to);
    ASSERT_TRUE(PumpUntil([&] { return !m_host.follows.empty(); }));
    EXPECT_EQ(m_host.follows.back().topLeft(), m_dlg->frameGeometry().topLeft());
    EXPECT_EQ(m_host.follows.back(), m_dlg->frameGeometry());

    // The main window placing the panel is not followed back.
    m_host.follows.clear();
    m_dlg->DockAt(to + QPoint(20, 0), QMargins());
    // A move event may arrive late; without this wait the empty list would prove little.
    Pump(100);
    EXPECT_EQ(m_dlg->frameGeometry().topLeft(), to + QPoint(20, 0));
    EXPECT_TRUE(m_host.follows.empty());
}

TEST_F(SendPanel, AHalfTypedCyclePeriodDoesNotAct) {
    Start("String1=r\nCycSendTime=5000\n");
    OpenPort();
    m_dlg->EnableSending(true);
    Click(IDC_CYCLE_SEND);
    ASSERT_TRUE(Cycling());
    Period()->clear();
    for (const char* c : {"1", "0", "0", "0"}) { // passes through a 1 ms period
        Type(Period(), c);
        Pump(60);
    }
    EXPECT_EQ(Ini("CycSendTime"), "1000"); // stored as typed
    EXPECT_LE(m_sim->Received().size(), 1u) << "sent while the period was half typed";
    // Outlasts the settling delay by 200 ms, after which the typed period has reached the model.
    Pump(PERIOD_SETTLE_MS + 200);
    EXPECT_EQ(m_dlg->Model().m_periodMs, 1000);
    const std::size_t settled = m_sim->Received().size();
    // A window of 1300 ms over a period of 1000 holds one or two ticks, depending on where in the
    // period it starts.
    Pump(1300);
    EXPECT_GE(m_sim->Received().size(), settled + 1);
    EXPECT_LE(m_sim->Received().size(), settled + 2);
    // Enter takes it at once.
    EnterPeriod("30");
    EXPECT_EQ(m_dlg->Model().m_periodMs, 30);
}

// A paste is taken or refused as a whole. At position 2 of "01 02", " 0A" gives "01 0A 02",
// whereas "zz hello 11" is dropped entirely, including its valid digits, and the cursor stays put.
TEST_F(SendPanel, RefusedPastesLeaveARowAndThePeriodAsTheyWere) {
    Start("HexSend=1\nStringHex1=01 02\nCycSendTime=250\n");
    struct Case {
        const char* paste;
        const char* after;
        std::size_t warnings;
    };
    const Case cases[] = {
        {"zz hello QQ", "01 02", 1},
        {"zz hello 11", "01 02", 1},
        {" 0A", "01 0A 02", 0},
    };
    for (const Case& c : cases) {
        Edit(1)->setText("01 02");
        Edit(1)->setCursorPosition(2);
        m_messages.clear();
        Edit(1)->insert(QString::fromUtf8(c.paste));
        EXPECT_EQ(Edit(1)->text().toStdString(), c.after) << c.paste;
        EXPECT_EQ(m_messages.size(), c.warnings) << c.paste;
        if (c.warnings > 0) {
            EXPECT_EQ(Edit(1)->cursorPosition(), 2) << c.paste;
        }
        // Checks again after events have run, so that a delayed correction cannot alter the text
        // unnoticed.
        Pump(50);
        EXPECT_EQ(Edit(1)->text().toStdString(), c.after) << c.paste;
        EXPECT_EQ(Ini("StringHex1"), c.after) << c.paste;
    }
    m_messages.clear();
    Period()->setCursorPosition(1);
    // The 9 alone would be acceptable, but the x makes the whole paste fail, so 250 does not turn
    // into 2950.
    Period()->insert("9x");
    EXPECT_EQ(Period()->text(), "250");
    EXPECT_EQ(Period()->cursorPosition(), 1);
    EXPECT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(Ini("CycSendTime"), "250");
}

} // namespace
