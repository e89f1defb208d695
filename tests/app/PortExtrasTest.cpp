// What a serial terminal offers beyond the first design, through the main window on the
// offscreen platform: DTR, RTS and a break from the port-state picture's menu with the modem
// lines in its tooltip, reopening a port whose device comes back, a typed rate, and the send
// lines' history. Devices are simulated on pseudo-terminals; a scriptable port stands in for
// the modem lines a pseudo-terminal lacks.
#include "app/NetPortsDlg.h"
#include "app/TarvoDlg.h"
#include "bottombar/BottomDlg.h"
#include "platform/net/NetConnect.h"

#include "bottombar/HexText.h"
#include "platform/port/Termios2.h"
#include "platform/window/Prompts.h"
#include "tests/app/MainWindowWorld.h"
#include "tests/support/DefaultSettings.h"
#include "tests/support/FakePort.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"
#include "tools/DeviceSim.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QTime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::Pump;
using testsupport::PumpUntil;
using testsupport::ReadFile;

namespace {

class PortExtras : public testsupport::MainWindowWorld {
protected:
    // Every open gets a new scriptable port, as a device plugged in anew.
    void StartOnFakePorts() {
        Start();
        m_dlg->ComxForTest().SetPortOpener([this](int, bool overlapped) {
            m_fake = std::make_shared<FakePort>(overlapped);
            return m_fake;
        });
        ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    }
    // A right click on a header control; the menu answers with choose (or is dismissed).
    std::vector<MenuItem> RightClick(int controlId, std::optional<int> choose) {
        std::vector<MenuItem> offered;
        SetMenuHandler([&](const MenuRequest& r) -> std::optional<int> {
            offered = r.items;
            return choose;
        });
        const QPoint at = m_dlg->Control(controlId)->geometry().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, m_dlg->mapToGlobal(at));
        QApplication::sendEvent(m_dlg.get(), &event);
        SetMenuHandler(nullptr);
        return offered;
    }
    void ToggleReopen() { RightClick(IDC_FIND_PORTS, ID_REOPEN); }
    QString Status() { return m_dlg->StatusText(); }
    QString LinesTip() { return m_dlg->Control(IDC_PORT_STATE)->toolTip(); }
    void Click(int id) { m_bar->ControlAs<QAbstractButton>(id)->click(); }
    std::string Ini() {
        m_dlg->ComxForTest().Flush();
        return ReadFile("TARVO.ini");
    }
    uint32_t DeviceRate(int port = 8) {
        TtyTermios2 t;
        EXPECT_TRUE(ReadTtyTermios2(m_ports.Device(port).LineFd(), t));
        EXPECT_EQ(t.cflag & TTY_CBAUD, TTY_BOTHER);
        return t.ospeed;
    }

    std::shared_ptr<FakePort> m_fake;
};

const MenuItem* Item(const std::vector<MenuItem>& items, int id) {
    for (const MenuItem& item : items) {
        if (item.id == id) {
            return &item;
        }
    }
    return nullptr;
}

// ---- Modem lines and break ------------------------------------------------------------------

TEST_F(PortExtras, ThePortPictureMenuSetsDtrAndRtsAndTheChoiceHoldsAtTheNextOpen) {
    StartOnFakePorts();
    std::vector<MenuItem> menu = RightClick(IDC_PORT_STATE, std::nullopt);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].text, "DTR");
    EXPECT_EQ(menu[0].checked, std::optional<bool>(true));
    EXPECT_EQ(menu[1].text, "RTS");
    EXPECT_EQ(menu[1].checked, std::optional<bool>(true));
    EXPECT_EQ(menu[2].id, 0);
    EXPECT_EQ(menu[3].text, "Send Break");
    EXPECT_TRUE(menu[3].enabled);
    EXPECT_FALSE(menu[3].checked.has_value());
    // The header beside it has its own menu, without these.
    EXPECT_EQ(Item(RightClick(IDC_STATUS, std::nullopt), ID_DTR), nullptr);

    RightClick(IDC_PORT_STATE, ID_DTR);
    EXPECT_FALSE(m_fake->Dtr());
    EXPECT_TRUE(m_fake->Rts());
    menu = RightClick(IDC_PORT_STATE, ID_RTS);
    EXPECT_EQ(menu[0].checked, std::optional<bool>(false));
    EXPECT_FALSE(m_fake->Rts());

    // Closed: no break, the lines can still be chosen for the next open.
    Click(IDC_OPEN);
    ASSERT_FALSE(m_bar->IsOpen());
    menu = RightClick(IDC_PORT_STATE, ID_RTS);
    EXPECT_FALSE(Item(menu, ID_SEND_BREAK)->enabled);
    EXPECT_TRUE(m_messages.empty());
    Click(IDC_OPEN);
    ASSERT_TRUE(m_bar->IsOpen());
    EXPECT_EQ(m_fake->LineLog(), (std::vector<std::string>{"DTR=0", "RTS=1"}));

    // A setting change opens anew: the choice again.
    const std::shared_ptr<FakePort> before = m_fake;
    QComboBox* bits = m_bar->ControlAs<QComboBox>(IDC_DATA_BITS);
    bits->setCurrentIndex(bits->findText("7"));
    emit bits->activated(bits->currentIndex());
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen() && m_fake != before; }));
    EXPECT_EQ(m_fake->LineLog(), (std::vector<std::string>{"DTR=0", "RTS=1"}));
}

TEST_F(PortExtras, SendBreakGoesOutAfterWhatWasSentAndTheStatusSaysSo) {
    StartOnFakePorts();
    Click(IDC_SEND2); // line 2: the hex bytes 55 AA
    ASSERT_EQ(m_fake->Written(), "\x55\xAA");
    RightClick(IDC_PORT_STATE, ID_SEND_BREAK);
    EXPECT_EQ(m_fake->LineLog(), (std::vector<std::string>{"DTR=1", "RTS=1", "BREAK 250 after 2"}));
    EXPECT_EQ(Status(), "COM8 Break Sent");
}

TEST_F(PortExtras, APortWithoutModemLinesSaysSoAndKeepsTheChoice) {
    StartOpen(); // a pseudo-terminal: no DTR, RTS or modem status
    EXPECT_EQ(LinesTip(), "CTS, DSR, DCD, RI: not reported by this port");
    RightClick(IDC_PORT_STATE, ID_DTR);
    EXPECT_EQ(Status(), "COM8 Has No Modem Lines");
    EXPECT_FALSE(m_dlg->ComxForTest().Dtr());
    EXPECT_EQ(RightClick(IDC_PORT_STATE, std::nullopt)[0].checked, std::optional<bool>(false));
    EXPECT_TRUE(m_bar->IsOpen());
}

TEST_F(PortExtras, TheTooltipFollowsTheModemLinesAsTheyChange) {
    Start();
    EXPECT_EQ(LinesTip(), "CTS, DSR, DCD, RI: port closed");
    std::shared_ptr<FakePort> fake = std::make_shared<FakePort>();
    fake->SetModemStatus(MS_DSR_ON);
    m_dlg->ComxForTest().SetPortOpener([fake](int, bool) { return fake; });
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    EXPECT_EQ(LinesTip(), "CTS: off\nDSR: on\nDCD: off\nRI: off");
    // The lines are watched while the pointer is on the picture that shows them.
    QWidget* picture = m_dlg->Control(IDC_PORT_STATE);
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), picture->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(picture, &enter);

    struct Change {
        uint32_t status;
        uint32_t event;
        const char* tip;
    };
    const Change changes[] = {
        {MS_DSR_ON | MS_CTS_ON, EV_CTS, "CTS: on\nDSR: on\nDCD: off\nRI: off"},
        {MS_CTS_ON, EV_DSR, "CTS: on\nDSR: off\nDCD: off\nRI: off"},
        {MS_CTS_ON | MS_RLSD_ON, EV_RLSD, "CTS: on\nDSR: off\nDCD: on\nRI: off"},
        {MS_CTS_ON | MS_RLSD_ON | MS_RING_ON, EV_RING, "CTS: on\nDSR: off\nDCD: on\nRI: on"},
        {0, EV_CTS | EV_RLSD | EV_RING, "CTS: off\nDSR: off\nDCD: off\nRI: off"},
    };
    qint64 slowest = 0;
    for (const Change& c : changes) {
        QElapsedTimer clock;
        clock.start();
        fake->SetModemStatus(c.status);
        fake->RaiseEvents(c.event);
        EXPECT_TRUE(PumpUntil([&] { return LinesTip() == c.tip; })) << c.tip;
        slowest = std::max(slowest, clock.elapsed());
    }
    std::printf("modem line change to tooltip: at most %lld ms\n", static_cast<long long>(slowest));
    EXPECT_LT(slowest, 1000); // the goal is 100 ms; this bound only catches a missing update

    Click(IDC_OPEN);
    EXPECT_EQ(LinesTip(), "CTS, DSR, DCD, RI: port closed");
}

// ---- Reopen when the port returns ----------------------------------------------------------

TEST_F(PortExtras, AReturningPortOpensAgainWithTheSameSettingsWhenAskedFor) {
    StartOpen();
    std::vector<MenuItem> menu = RightClick(IDC_STATUS, std::nullopt);
    ASSERT_NE(Item(menu, ID_REOPEN), nullptr);
    EXPECT_EQ(Item(menu, ID_REOPEN)->text, "Reopen When Port Returns");
    EXPECT_EQ(Item(menu, ID_REOPEN)->checked, std::optional<bool>(false));
    ToggleReopen();
    EXPECT_EQ(Item(RightClick(IDC_STATUS, std::nullopt), ID_REOPEN)->checked,
              std::optional<bool>(true));
    // The one change the file gets: a section of its own at the end.
    EXPECT_EQ(Ini(), testsupport::DefaultSettingsFile() + "[OPTIONS]\nReopenOnReturn=1\n");

    QComboBox* baud = m_bar->ControlAs<QComboBox>(IDC_BAUD);
    baud->setCurrentIndex(baud->findText("9600"));
    emit baud->activated(baud->currentIndex());
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));

    m_ports.Device(8).Unplug();
    ASSERT_TRUE(PumpUntil([&] { return !m_bar->IsOpen(); }));
    EXPECT_FALSE(m_dlg->PortOpen());
    EXPECT_EQ(Status(), "COM8 Gone, Reopens When It Returns");
    Pump(300); // nothing to open meanwhile
    EXPECT_FALSE(m_bar->IsOpen());

    QElapsedTimer clock;
    clock.start();
    Plug();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }, 3000));
    const qint64 took = clock.elapsed();
    std::printf("port back to port open: %lld ms\n", static_cast<long long>(took));
    EXPECT_LT(took, 1000);
    EXPECT_EQ(Status(), "COM8 Returned, Reopened");
    EXPECT_EQ(m_bar->LastPortStatus(), "COM8 Opened,9600,8,1,0");
    EXPECT_EQ(DeviceRate(), 9600u);
    // And it works: the new device gets what line 2 sends.
    Click(IDC_SEND2);
    EXPECT_TRUE(m_ports.Device(8).WaitReceived(2, 3000));
    EXPECT_EQ(m_ports.Device(8).Received(), "\x55\xAA");

    // Twice in a row.
    m_ports.Device(8).Unplug();
    ASSERT_TRUE(PumpUntil([&] { return !m_bar->IsOpen(); }));
    Plug();
    EXPECT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }, 3000));
}

TEST_F(PortExtras, APortClosedByTheUserOrAnotherPortIsNeverReopened) {
    Plug(3);
    StartOpen();
    ToggleReopen();

    // Closed by the user, then unplugged and back: stays closed.
    Click(IDC_OPEN);
    ASSERT_FALSE(m_bar->IsOpen());
    m_ports.Device(8).Unplug();
    Pump(200);
    Plug();
    Pump(1500);
    EXPECT_FALSE(m_bar->IsOpen());
    EXPECT_FALSE(m_dlg->PortOpen());

    // Gone while open, but the user closes and opens by hand meanwhile: the user's close wins.
    Click(IDC_OPEN);
    ASSERT_TRUE(m_bar->IsOpen());
    m_ports.Device(8).Unplug();
    ASSERT_TRUE(PumpUntil([&] { return !m_bar->IsOpen(); }));
    Click(IDC_OPEN); // fails: nothing there
    EXPECT_EQ(m_bar->LastPortStatus(), "COM8 Open Failed!!!,");
    Plug();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }, 3000)); // still its return
    Click(IDC_OPEN);
    m_ports.Device(8).Unplug();
    Plug();
    Pump(1500);
    EXPECT_FALSE(m_bar->IsOpen());

    // Another port comes and goes: COM8 stays as it is.
    Click(IDC_OPEN);
    ASSERT_TRUE(m_bar->IsOpen());
    m_ports.Device(3).Unplug();
    Plug(3);
    Pump(500);
    EXPECT_TRUE(m_bar->IsOpen());
    EXPECT_EQ(m_bar->LastPortStatus(), "COM8 Opened,115200,8,1,0");
}

// COM8 -> <by-id>/COM8 -> /dev/pts/N, as the README advises with /dev/serial/by-id: unplugging
// takes the by-id link and the device away and leaves COM8 dangling.
TEST_F(PortExtras, APortLinkedThroughAStableNameGoesAndReturnsWithItsDevice) {
    testsupport::TempDir byId;
    const auto plugById = [&] { m_ports.PlugIn(byId.Path(), 8); };
    plugById();
    std::filesystem::create_symlink(m_ports.Device(8).LinkPath(), m_ports.Path() / "COM8");
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    ToggleReopen();
    EXPECT_EQ(m_bar->PortListText(), "8,");

    m_ports.Device(8).Unplug();
    ASSERT_TRUE(std::filesystem::is_symlink(m_ports.Path() / "COM8"));
    ASSERT_TRUE(PumpUntil([&] { return !m_bar->IsOpen(); }, 3000));
    EXPECT_FALSE(m_dlg->PortOpen());
    EXPECT_EQ(Status(), "COM8 Gone, Reopens When It Returns");
    EXPECT_EQ(m_bar->PortListText(), "");

    plugById(); // a new pseudo-terminal behind the same by-id name
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }, 3000));
    EXPECT_EQ(Status(), "COM8 Returned, Reopened");
    EXPECT_EQ(m_bar->PortListText(), "8,");
    Click(IDC_SEND2);
    EXPECT_TRUE(m_ports.Device(8).WaitReceived(2, 3000));
    EXPECT_EQ(m_ports.Device(8).Received(), "\x55\xAA");
}

TEST_F(PortExtras, WithoutTheOptionAReturningPortStaysClosedAndTheFileStaysTheResetOne) {
    StartOpen();
    m_ports.Device(8).Unplug();
    ASSERT_TRUE(PumpUntil([&] { return !m_bar->IsOpen(); }));
    EXPECT_EQ(Status(), "COM8 Close\n,");
    Plug();
    Pump(1500);
    EXPECT_FALSE(m_bar->IsOpen());
    // It came back unasked for: switching the option on now does not reopen it later.
    m_ports.Device(8).Unplug();
    Pump(200);
    ToggleReopen();
    Plug();
    EXPECT_FALSE(PumpUntil([&] { return m_bar->IsOpen(); }, 1500));

    // Switched on after the device went away while open, before it returns: it reopens.
    ToggleReopen();
    Click(IDC_OPEN);
    ASSERT_TRUE(m_bar->IsOpen());
    m_ports.Device(8).Unplug();
    ASSERT_TRUE(PumpUntil([&] { return !m_bar->IsOpen(); }));
    ToggleReopen();
    Plug();
    EXPECT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }, 3000));
    m_dlg.reset();
    EXPECT_EQ(ReadFile("TARVO.ini"),
              testsupport::DefaultSettingsFile() + "[OPTIONS]\nReopenOnReturn=1\n");

    // A default start in a fresh directory writes the reset file and nothing else.
    testsupport::ScopedWorkDir other;
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    m_dlg.reset();
    EXPECT_EQ(ReadFile("TARVO.ini"), testsupport::DefaultSettingsFile());
}

// ---- A typed rate ---------------------------------------------------------------------------

class TypedRate : public PortExtras {
protected:
    QComboBox* Rates() { return m_bar->ControlAs<QComboBox>(IDC_BAUD); }
    // Types into the BitRate box as a user does and presses Enter.
    void TypeRate(const QString& text) {
        QLineEdit* edit = Rates()->lineEdit();
        edit->selectAll();
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QApplication::sendEvent(edit, &del);
        for (QChar c : text) {
            QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(edit, &key);
        }
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(edit, &enter);
    }
    std::vector<QString> Items() {
        std::vector<QString> items;
        for (int i = 0; i < Rates()->count(); ++i) {
            items.push_back(Rates()->itemText(i));
        }
        return items;
    }
};

TEST_F(TypedRate, ARateTypedIsUsedListedAndStored) {
    StartOpen();
    struct Case {
        const char* typed;
        uint32_t rate;
        const char* list;
    };
    const Case cases[] = {
        {"12345", 12345,
         "110,300,600,1200,2400,4800,9600,12345,14400,19200,38400,56000,57600,115200,128000,"
         "256000"},
        {" 50 ", 50,
         "50,110,300,600,1200,2400,4800,9600,12345,14400,19200,38400,56000,57600,115200,128000,"
         "256000"},
        {"20000000", 20000000,
         "50,110,300,600,1200,2400,4800,9600,12345,14400,19200,38400,56000,57600,115200,128000,"
         "256000,20000000"},
        {"9600", 9600, nullptr}, // listed already: chosen
    };
    for (const Case& c : cases) {
        const std::vector<QString> before = Items();
        TypeRate(QString::fromLatin1(c.typed));
        const QString rate = QString::number(c.rate);
        EXPECT_EQ(Rates()->currentText(), rate) << c.typed;
        ASSERT_TRUE(PumpUntil([&] { return m_bar->LastPortStatus().contains("," + rate + ","); }))
            << c.typed << ": " << m_bar->LastPortStatus().toStdString();
        EXPECT_TRUE(m_bar->IsOpen()) << c.typed;
        EXPECT_EQ(DeviceRate(), c.rate) << c.typed;
        const std::string ini = Ini();
        EXPECT_NE(ini.find("BitRate=" + rate.toStdString() + "\n"), std::string::npos) << c.typed;
        if (c.list != nullptr) {
            EXPECT_NE(ini.find(std::string("BitRateList=") + c.list + "\n"), std::string::npos)
                << c.typed << "\n"
                << ini;
            EXPECT_EQ(Items().size(), before.size() + 1) << c.typed;
        } else {
            EXPECT_EQ(Items(), before) << c.typed;
        }
    }
    EXPECT_TRUE(m_messages.empty());

    // The next start offers the typed rates and opens with the last one.
    m_dlg.reset();
    Start();
    EXPECT_EQ(Rates()->currentText(), "9600");
    EXPECT_NE(Rates()->findText("12345"), -1);
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    EXPECT_EQ(DeviceRate(), 9600u);
}

TEST_F(TypedRate, ARateOutOfRangeOrNotANumberIsRefusedWithAWarning) {
    StartOpen();
    const std::string file = Ini();
    const std::vector<QString> items = Items();
    for (const char* typed : {"49", "0", "20000001", "99999999999999999999", "12a", "-300", "96 00",
                              "+9600", "9600.5"}) {
        m_messages.clear();
        TypeRate(QString::fromLatin1(typed));
        ASSERT_EQ(m_messages.size(), 1u) << typed;
        EXPECT_EQ(m_messages[0].text, QString::fromUtf8(RATE_INPUT_WARNING)) << typed;
        EXPECT_EQ(m_messages[0].caption, "Warning:") << typed;
        EXPECT_EQ(m_messages[0].icon, MessageIcon::Warning) << typed;
        // The rate in use is back in the box; nothing changed, the port stayed open.
        EXPECT_EQ(Rates()->currentText(), "115200") << typed;
        EXPECT_EQ(Items(), items) << typed;
        EXPECT_TRUE(m_bar->IsOpen()) << typed;
    }
    Pump(400);
    EXPECT_EQ(m_bar->LastPortStatus(), "COM8 Opened,115200,8,1,0");
    EXPECT_EQ(Ini(), file);
    // An emptied box just shows the rate again.
    m_messages.clear();
    TypeRate(QString());
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(Rates()->currentText(), "115200");
}

TEST_F(TypedRate, LeavingTheBoxTakesTheRateToo) {
    StartOpen();
    m_dlg->show();
    m_dlg->activateWindow();
    QApplication::setActiveWindow(m_dlg.get());
    QLineEdit* edit = Rates()->lineEdit();
    edit->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return edit->hasFocus(); }));
    edit->selectAll();
    for (QChar c : QStringLiteral("31250")) { // MIDI
        QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &key);
    }
    Pump(300); // typing alone does nothing
    EXPECT_EQ(m_bar->LastPortStatus(), "COM8 Opened,115200,8,1,0");
    m_bar->Control(IDC_LINE2)->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->LastPortStatus() == "COM8 Opened,31250,8,1,0"; }));
    EXPECT_EQ(DeviceRate(), 31250u);
}

// ---- Send history ---------------------------------------------------------------------------

class SendHistoryInLines : public PortExtras {
protected:
    QLineEdit* Line(int id) { return m_bar->ControlAs<QLineEdit>(id); }
    void Key(int id, Qt::Key key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(Line(id), &event);
    }
    void Type(int id, const QString& text) {
        for (QChar c : text) {
            QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(Line(id), &key);
        }
    }
    void SendText(int id, const QString& text) {
        Line(id)->selectAll();
        Type(id, text);
        Click(id == IDC_LINE1 ? IDC_SEND1 : IDC_SEND2);
    }
};

TEST_F(SendHistoryInLines, UpAndDownBringBackWhatTheLineSentNewestFirst) {
    StartOpen();
    for (const char* text : {"01", "02", "03"}) {
        SendText(IDC_LINE2, text); // line 2 starts in hex mode
    }
    ASSERT_TRUE(m_ports.Device(8).WaitReceived(3, 3000));
    Line(IDC_LINE2)->selectAll();
    Type(IDC_LINE2, "0A 0B"); // typed, not sent
    const std::pair<Qt::Key, const char*> steps[] = {
        {Qt::Key_Up, "03"},      {Qt::Key_Up, "02"},      {Qt::Key_Up, "01"},
        {Qt::Key_Up, "01"},      {Qt::Key_Down, "02"},    {Qt::Key_Down, "03"},
        {Qt::Key_Down, "0A 0B"}, {Qt::Key_Down, "0A 0B"}, {Qt::Key_Up, "03"},
    };
    for (const auto& [key, text] : steps) {
        Key(IDC_LINE2, key);
        EXPECT_EQ(Line(IDC_LINE2)->text(), text);
    }
    // A recalled text is the line's text: stored, and sent as it is.
    Key(IDC_LINE2, Qt::Key_Up);
    ASSERT_EQ(Line(IDC_LINE2)->text(), "02");
    EXPECT_NE(Ini().find("SendStringHex1=02\n"), std::string::npos);
    Click(IDC_SEND2);
    ASSERT_TRUE(m_ports.Device(8).WaitReceived(4, 3000));
    EXPECT_EQ(m_ports.Device(8).Received(), std::string("\x01\x02\x03\x02"));
    // Sent again, it is the newest now, and kept once.
    Key(IDC_LINE2, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE2)->text(), "02");
    Key(IDC_LINE2, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE2)->text(), "03");
    Key(IDC_LINE2, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE2)->text(), "01");
    Key(IDC_LINE2, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE2)->text(), "01");

    // Typing ends the browsing: Up starts from the newest again.
    Type(IDC_LINE2, "F");
    Key(IDC_LINE2, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE2)->text(), "02");
    Key(IDC_LINE2, Qt::Key_Down);
    EXPECT_EQ(Line(IDC_LINE2)->text(), "01F");
}

TEST_F(SendHistoryInLines, EachLineAndModeKeepsItsOwnFiftyAndAFilePathHasNone) {
    StartOpen();
    // Line 1 starts in file mode: the path stays whatever Up says.
    const QString path = Line(IDC_LINE1)->text();
    Key(IDC_LINE1, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE1)->text(), path);
    Click(IDC_FILE_SEND); // text mode now
    ASSERT_FALSE(m_bar->IsChecked(IDC_FILE_SEND));
    for (int i = 1; i <= 55; ++i) {
        SendText(IDC_LINE1, QStringLiteral("line %1").arg(i));
    }
    SendText(IDC_LINE2, "AB");
    for (int i = 55; i >= 6; --i) {
        Key(IDC_LINE1, Qt::Key_Up);
        ASSERT_EQ(Line(IDC_LINE1)->text(), QStringLiteral("line %1").arg(i));
    }
    Key(IDC_LINE1, Qt::Key_Up); // the oldest five are gone
    EXPECT_EQ(Line(IDC_LINE1)->text(), "line 6");

    // Hex mode of line 1 has a history of its own (empty), line 2 too.
    Click(IDC_HEX1);
    const QString hex = Line(IDC_LINE1)->text();
    Key(IDC_LINE1, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE1)->text(), hex);
    Key(IDC_LINE2, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE2)->text(), "AB");
    Click(IDC_HEX1);
    Key(IDC_LINE1, Qt::Key_Up);
    EXPECT_EQ(Line(IDC_LINE1)->text(), "line 55");
    EXPECT_TRUE(m_messages.empty());
}

// ---- Time stamps ----------------------------------------------------------------------------

// Milliseconds of the day a stamp "[hh:mm:ss.mmm] " tells.
int StampMs(const QString& stamp) {
    const QTime t = QTime::fromString(stamp.mid(1, 12), "hh:mm:ss.zzz");
    EXPECT_TRUE(t.isValid()) << stamp.toStdString();
    return t.msecsSinceStartOfDay();
}

TEST_F(PortExtras, TimeStampsTellWhenEachLineAndPacketCameAndCopyButNotSaveTakesThem) {
    StartOpen();
    SimDevice& device = m_ports.Device(8);
    CMyRichEdit& view = m_dlg->View();
    const auto text = [&] { return view.ToPlainText(); };
    const int before = QTime::currentTime().msecsSinceStartOfDay();
    device.Send("abc");
    ASSERT_TRUE(PumpUntil([&] { return text() == "abc"; }));
    const int after = QTime::currentTime().msecsSinceStartOfDay();

    // Switched on, everything already shown gets its stamp at once.
    view.OnMenuCommand(ID_VIEW_TIME_STAMPS);
    ASSERT_EQ(text().size(), 15 + 3);
    const int first = StampMs(text());
    EXPECT_GE(first, before - 1);
    EXPECT_LE(first, after + 1);
    EXPECT_NE(Ini().find("[OPTIONS]\nTimeStamps=1\n"), std::string::npos);

    // The line goes on after a pause; the stamp stays with its first byte. A new line gets
    // the time of its own first byte.
    Pump(300);
    device.Send("def\nxyz\n");
    ASSERT_TRUE(PumpUntil([&] { return text().endsWith("xyz\n"); }));
    const QRegularExpression lines(R"(^(\[\S{12}\] )abcdef\n(\[\S{12}\] )xyz\n$)");
    const QRegularExpressionMatch m = lines.match(text());
    ASSERT_TRUE(m.hasMatch()) << text().toStdString();
    EXPECT_EQ(StampMs(m.captured(1)), first);
    const int second = StampMs(m.captured(2));
    EXPECT_GE(second - first, 290);

    // In hex, the bytes after the silence start a line of their own.
    m_dlg->RightBar().ControlAs<QAbstractButton>(IDC_RIGHT_HEX)->click();
    EXPECT_EQ(text(), m.captured(1) + "61 62 63 \n" + m.captured(2) + "64 65 66 0A 78 79 7A 0A ");
    view.SelectAll();
    view.Copy();
    EXPECT_EQ(QApplication::clipboard()->text(), text());

    // Save keeps the bytes as they came.
    m_dlg->RightBar().SaveReceiveData();
    std::string saved;
    for (const auto& entry : std::filesystem::directory_iterator(m_work.Path())) {
        if (entry.path().filename().string().starts_with("SavedFile")) {
            saved = ReadFile(entry.path().string());
        }
    }
    EXPECT_EQ(saved, "61 62 63 64 65 66 0A 78 79 7A 0A ");

    view.OnMenuCommand(ID_VIEW_TIME_STAMPS);
    EXPECT_EQ(text(), "61 62 63 64 65 66 0A 78 79 7A 0A ");
    EXPECT_NE(Ini().find("[OPTIONS]\nTimeStamps=0\n"), std::string::npos);
}

TEST_F(PortExtras, PacketsAFewMillisecondsApartStandOnLinesOfTheirOwnInHex) {
    // A poll answered every 25 ms: the port's read waits up to 100 ms for more, but each part
    // keeps the time it came.
    StartOpen();
    CMyRichEdit& view = m_dlg->View();
    m_dlg->RightBar().ControlAs<QAbstractButton>(IDC_RIGHT_HEX)->click();
    const std::string packet("\x01\x03\x02\x00\x7B\xF8\x67", 7);
    const int packets = 20;
    m_ports.Device(8).StartLines(packet, 25);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->Received().ReceivedCount() >= 7u * packets; }));
    m_ports.Device(8).StopLines();
    Pump(300);
    view.OnMenuCommand(ID_VIEW_TIME_STAMPS);
    const QStringList lines = view.ToPlainText().split('\n');
    const QString one = "01 03 02 00 7B F8 67 ";
    int alone = 0;
    int total = 0;
    for (const QString& line : lines) {
        ASSERT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] )").match(line).hasMatch())
            << line.toStdString();
        // Never a packet cut in two; two together only when the machine was too busy to read
        // between them.
        const QString bytes = line.mid(15);
        ASSERT_EQ(bytes.size() % one.size(), 0) << line.toStdString();
        ASSERT_EQ(bytes, one.repeated(bytes.size() / one.size())) << line.toStdString();
        total += int(bytes.size() / one.size());
        alone += bytes == one ? 1 : 0;
    }
    EXPECT_EQ(total, int(m_dlg->Received().ReceivedCount() / 7));
    EXPECT_GE(alone, total / 2) << view.ToPlainText().toStdString();
}

} // namespace

namespace {

TEST_F(PortExtras, NetworkPortsAreDeclaredInTheirDialogAndListedWithTheirAddress) {
    Plug(8);
    Start();
    const std::vector<MenuItem> offered = RightClick(IDC_FIND_PORTS, std::nullopt);
    ASSERT_NE(Item(offered, ID_NET_PORTS), nullptr);
    EXPECT_EQ(Item(offered, ID_NET_PORTS)->text, QStringLiteral("Network Ports..."));

    CNetPortsDlg dialog(m_dlg->ComxForTest(), m_dlg.get());
    struct Refusal {
        int number;
        QString host;
        const char* problem;
    };
    const Refusal refusals[] = {
        {8, "lab-pi", "COM8 not stored: COM8 is a device port"},
        {21, "", "COM21 not stored: missing host"},
        {21, "lab pi", "COM21 not stored: host \"lab pi\" is not a name or address"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.problem);
        dialog.m_number->setValue(r.number);
        dialog.m_host->setText(r.host);
        EXPECT_FALSE(dialog.ApplyEntry());
        EXPECT_EQ(dialog.Problem(), QString::fromUtf8(r.problem));
    }
    EXPECT_EQ(Ini().find("NETPORTS"), std::string::npos) << "nothing refused is written";

    dialog.m_number->setValue(21);
    dialog.m_protocol->setCurrentIndex(0);
    dialog.m_host->setText(QStringLiteral("Lab-Pi"));
    dialog.m_tcpPort->setValue(7001);
    ASSERT_TRUE(dialog.ApplyEntry()) << dialog.Problem().toStdString();
    dialog.m_number->setValue(22);
    dialog.m_protocol->setCurrentIndex(1);
    dialog.m_host->setText(QStringLiteral("::1"));
    dialog.m_tcpPort->setValue(4001);
    ASSERT_TRUE(dialog.ApplyEntry());
    EXPECT_TRUE(dialog.Problem().isEmpty());
    EXPECT_EQ(dialog.m_table->rowCount(), 2);
    const std::string ini = Ini();
    EXPECT_NE(ini.find("[NETPORTS]"), std::string::npos);
    EXPECT_NE(ini.find("COM21=rfc2217://lab-pi:7001"), std::string::npos);
    EXPECT_NE(ini.find("COM22=tcp://[::1]:4001"), std::string::npos);

    // The list shows them, the address in the tooltip, without connecting to anything.
    m_bar->ProbePorts(0, false);
    auto* list = m_bar->ControlAs<QComboBox>(IDC_PORT);
    const int at = list->findText(QStringLiteral("COM21"));
    ASSERT_GE(at, 0);
    EXPECT_EQ(list->itemData(at, Qt::ToolTipRole).toString(),
              QStringLiteral("rfc2217://lab-pi:7001"));

    // Choosing a row fills the fields; removing takes the key out of the file.
    dialog.m_table->setCurrentCell(1, 0);
    EXPECT_EQ(dialog.m_number->value(), 22);
    EXPECT_EQ(dialog.m_host->text(), QStringLiteral("::1"));
    EXPECT_EQ(dialog.m_protocol->currentText(), QStringLiteral("tcp"));
    dialog.RemoveEntry();
    EXPECT_EQ(dialog.m_table->rowCount(), 1);
    EXPECT_EQ(Ini().find("COM22="), std::string::npos);
    m_bar->ProbePorts(0, false);
    EXPECT_EQ(list->findText(QStringLiteral("COM22")), -1);
}

} // namespace

namespace {

TEST_F(PortExtras, ASharedPortGivesClientsWhatTheDeviceSendsAndSendsWhatTheyWrite) {
    StartOpen();
    SimDevice& device = m_ports.Device(8);
    EXPECT_EQ(m_dlg->SetSharing(true, QStringLiteral("lab-pi:7000"), true),
              QStringLiteral("\"lab-pi\" is not a numeric address (or localhost)"));
    EXPECT_FALSE(m_dlg->Share().Running());
    EXPECT_EQ(Ini().find("[SHARE]"), std::string::npos) << "nothing stored before it is on";

    ASSERT_EQ(m_dlg->SetSharing(true, QStringLiteral("127.0.0.1:0"), true), QString());
    EXPECT_TRUE(Status().startsWith(QStringLiteral("Port shared on 127.0.0.1:")))
        << Status().toStdString();
    NetConnectResult client = ConnectTcp("127.0.0.1", m_dlg->Share().ListeningPort(), 2000);
    ASSERT_GE(client.fd, 0) << client.error;
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->Share().Clients() == 1; }));

    const std::string bytes("\x00\xFF hello\r\n", 10);
    device.Send(bytes);
    std::string got;
    ASSERT_TRUE(PumpUntil([&] {
        char buffer[64];
        const ssize_t r = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (r > 0) {
            got.append(buffer, size_t(r));
        }
        return got.size() >= bytes.size();
    }));
    EXPECT_EQ(got, bytes);

    ASSERT_EQ(send(client.fd, "AT\r", 3, 0), 3);
    ASSERT_TRUE(PumpUntil([&] { return device.Received().size() >= 3; }));
    EXPECT_EQ(device.Received(), "AT\r");
    EXPECT_EQ(m_dlg->ControlText(IDC_TX_COUNT), QStringLiteral("S:3"));
    EXPECT_NE(Ini().find("[SHARE]"), std::string::npos);
    EXPECT_NE(Ini().find("On=1"), std::string::npos);

    ASSERT_EQ(m_dlg->SetSharing(false, QStringLiteral("127.0.0.1:0"), true), QString());
    EXPECT_FALSE(m_dlg->Share().Running());
    EXPECT_NE(Ini().find("On=0"), std::string::npos);
    close(client.fd);
}

} // namespace
