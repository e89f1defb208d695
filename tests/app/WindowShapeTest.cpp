// The main window with both bars and the send panel: compact form, hiding the bottom bar,
// docking the panel, and the wiring of the right bar and the panel to the port state.
#include "app/AboutDlg.h"
#include "app/MainLayout.h"
#include "app/TarvoDlg.h"
#include "bottombar/BottomDlg.h"

#include "panels/SendMoreDlg.h"
#include "platform/window/Prompts.h"
#include "resources/Icons.h"
#include "tests/app/MainWindowWorld.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"
#include "tools/DeviceSim.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLineEdit>
#include <gtest/gtest.h>

using testsupport::Pump;
using testsupport::PumpUntil;

namespace {

// Runs the main window in the test's own process against a simulated device, and checks how its
// shape, its two bars and its send panel react to clicks, resizes, received words and Escape.
// SetUp plugs the device in before Start, then shows the window and waits until the port is open,
// so each test begins with a live connection. The tests act through the real controls or SetOuter,
// then read the state back from the dialog. Effects that arrive later, such as received text or
// docking after a move, are polled with PumpUntil; the others are checked directly.
class WindowShape : public testsupport::MainWindowWorld {
protected:
    void SetUp() override {
        m_sim = &Plug();
        Start();
        m_dlg->show();
        // A fatal failure here makes gtest skip the test body, so no test runs with a closed port.
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->PortOpen(); }));
    }
    // The cast is unchecked, so the id must belong to a button. click() runs the connected slots
    // before it returns, which is why callers can check the result on the next line. On a disabled
    // button it does nothing.
    void ClickRight(int id) {
        static_cast<QAbstractButton*>(m_dlg->RightBar().Control(id))->click();
    }
    // Sets the outer rectangle, the way a user's drag would leave it.
    void SetOuter(const QRect& outer) {
        // setGeometry takes the client area, while the tests think in outer rectangles. The
        // difference between the two is measured for each edge on every call: if the client starts
        // 5 pixels right of the frame, an outer left of 100 becomes a client left of 105. Without
        // a frame all four offsets are 0.
        const QRect frame = m_dlg->frameGeometry();
        const QRect client = m_dlg->geometry();
        m_dlg->setGeometry(outer.adjusted(client.left() - frame.left(), client.top() - frame.top(),
                                          client.right() - frame.right(),
                                          client.bottom() - frame.bottom()));
        Pump(20);
    }

    // Not owned: it points at the device that Plug returned by reference.
    SimDevice* m_sim = nullptr;
};

TEST_F(WindowShape, CompactTileAndBack) {
    CRightDlg& right = m_dlg->RightBar();
    SetOuter(QRect(100, 80, 600, 450)); // outer x 100 to 700
    ClickRight(IDC_RIGHT_COMPACT);
    const QRect tile = m_dlg->frameGeometry();
    EXPECT_FALSE(right.Expanded());
    // This is 132 pixels left of the old right edge at 700. The width is only bounded from below,
    // because the header's buttons may need more room.
    EXPECT_EQ(tile.x(), 568);
    // At least the right bar's width + 17: wider where the header's first buttons and "<v"
    // need it.
    EXPECT_GE(tile.width(), right.BarWidth() + 17);
    EXPECT_EQ(m_dlg->height(), COMPACT_CLIENT_HEIGHT_NEW); // m_osCode 7 on Linux
    EXPECT_FALSE(m_dlg->BottomBar().isVisible());
    QWidget* expand = m_dlg->Control(IDC_EXPAND);
    EXPECT_TRUE(expand->isVisible());
    // The button's last column lies one pixel past the last visible one: in a window 150 wide, a
    // button 20 wide stands at x 131 and covers 131 to 150, while the window ends at 149. So the
    // loop below asks only the other two buttons to lie wholly inside.
    EXPECT_EQ(expand->x() + expand->width() - 1, m_dlg->width());
    // "<v" covers neither the port picture nor the pin, and nothing of the bar or the view
    // shows under the header.
    for (int id : {IDC_PORT_STATE, IDC_TOPMOST}) {
        QWidget* button = m_dlg->Control(id);
        EXPECT_TRUE(m_dlg->rect().contains(button->geometry())) << id;
        EXPECT_FALSE(expand->geometry().intersects(button->geometry())) << id;
    }
    EXPECT_FALSE(right.isVisible());
    // Checked by position: the view only has to lie outside the client area, whether or not it
    // counts as visible.
    EXPECT_TRUE(m_dlg->View().geometry().intersected(m_dlg->rect()).isEmpty());

    static_cast<QAbstractButton*>(expand)->click(); // "<v"
    EXPECT_TRUE(right.Expanded());
    EXPECT_EQ(m_dlg->frameGeometry(), QRect(100, 80, 600, 450)); // where it was
    EXPECT_TRUE(m_dlg->BottomBar().isVisible());
    EXPECT_TRUE(right.isVisible());
    EXPECT_FALSE(expand->isVisible());
    EXPECT_EQ(right.ControlText(IDC_RIGHT_COMPACT), ">>");
}

TEST_F(WindowShape, DraggingACompactTileTallerMakesItNormalWithoutTheBottomBar) {
    CRightDlg& right = m_dlg->RightBar();
    ClickRight(IDC_RIGHT_COMPACT);
    ASSERT_FALSE(right.Expanded());
    const QRect tile = m_dlg->frameGeometry();
    // The top left corner stays put and only the size grows, as when the lower right corner is
    // dragged.
    SetOuter(QRect(tile.topLeft(), QSize(tile.width() + 200, tile.height() + 200)));
    EXPECT_TRUE(right.Expanded());
    EXPECT_FALSE(right.BottomBarVisible());
    EXPECT_FALSE(m_dlg->BottomBar().isVisible());
    EXPECT_FALSE(m_dlg->Control(IDC_EXPAND)->isVisible());
    EXPECT_TRUE(right.isVisible());
    // A following ">>" saves the new size.
    const QSize dragged = m_dlg->frameGeometry().size();
    ClickRight(IDC_RIGHT_COMPACT);
    // The right bar is hidden in the compact form, yet click() still works on a hidden button as
    // long as it is enabled. The first click shrinks the window, this one restores it.
    ClickRight(IDC_RIGHT_COMPACT);
    EXPECT_EQ(m_dlg->frameGeometry().size(), dragged);
}

TEST_F(WindowShape, HidingTheBottomBarKeepsTheViewHeight) {
    CRightDlg& right = m_dlg->RightBar();
    const int viewHeight = m_dlg->View().height();
    const int outerHeight = m_dlg->frameGeometry().height();
    const int barHeight = m_dlg->BottomBar().BarHeight();
    ClickRight(IDC_RIGHT_BOTTOM_BAR); // "^^"
    EXPECT_EQ(right.ControlText(IDC_RIGHT_BOTTOM_BAR), "vv");
    EXPECT_FALSE(m_dlg->BottomBar().isVisible());
    // The window gives up exactly the bar's height: 500 with a bar of 90 becomes 410, so the view
    // above neither grows nor shrinks.
    EXPECT_EQ(m_dlg->frameGeometry().height(), outerHeight - barHeight);
    EXPECT_EQ(m_dlg->View().height(), viewHeight);
    ClickRight(IDC_RIGHT_BOTTOM_BAR); // "vv"
    EXPECT_EQ(right.ControlText(IDC_RIGHT_BOTTOM_BAR), "^^");
    EXPECT_TRUE(m_dlg->BottomBar().isVisible());
    EXPECT_EQ(m_dlg->frameGeometry().height(), outerHeight);
    EXPECT_EQ(m_dlg->View().height(), viewHeight);
}

TEST_F(WindowShape, CommandWordExpandsOnlyACompactWindow) {
    m_dlg->ComxForTest().SetCmd("GROW");
    // The wait below compares the view's whole text with the word, so the word has to stay in the
    // view.
    m_dlg->SetCommandClears(false);
    m_dlg->SetCommandExpands(true);
    const QSize normal = m_dlg->frameGeometry().size();
    m_sim->Send("GROW"); // normal window: nothing happens to it
    // Once the text is in the view the word has arrived, so the size check that follows is not
    // made too early.
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->View().ToPlainText() == "GROW"; }));
    EXPECT_EQ(m_dlg->frameGeometry().size(), normal);

    ClickRight(IDC_RIGHT_COMPACT);
    ASSERT_FALSE(m_dlg->RightBar().Expanded());
    // The leading dots show that the word is found in the middle of the data, not only at its
    // start.
    m_sim->Send("..GROW");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->RightBar().Expanded(); }));
    EXPECT_EQ(m_dlg->frameGeometry().size(), normal);
}

TEST_F(WindowShape, SendPanelStaysDockedAndPullsTheWindowAlong) {
    CSendMoreDlg& panel = m_dlg->SendPanel();
    static_cast<QAbstractButton*>(m_dlg->BottomBar().Control(IDC_SEND_MORE))->click();
    ASSERT_TRUE(panel.isVisible());
    // Adds the width instead of using QRect::right(), which is one less: a window at x 100 and 600
    // wide needs the panel at 700, but right() gives 699. Only the relation between the two is
    // compared, so it holds whichever of them moved.
    auto docked = [&] {
        const QRect main = m_dlg->frameGeometry();
        return panel.frameGeometry().topLeft() == QPoint(main.x() + main.width(), main.y());
    };
    EXPECT_TRUE(docked());
    m_dlg->move(m_dlg->pos() + QPoint(30, 20));
    ASSERT_TRUE(PumpUntil(docked, 2000));
    SetOuter(QRect(m_dlg->frameGeometry().topLeft(), m_dlg->frameGeometry().size() + QSize(80, 0)));
    ASSERT_TRUE(PumpUntil(docked, 2000));

    panel.move(panel.pos() + QPoint(50, 10)); // the user drags the panel
    ASSERT_TRUE(PumpUntil(docked, 2000));

    // Called through QDialog, where reject() is public; it is virtual, so an override in the panel
    // would still run.
    static_cast<QDialog&>(panel).reject(); // its close box hides it
    EXPECT_EQ(m_dlg->SendPanelShown(), 0);
}

TEST_F(WindowShape, BarsFollowThePortState) {
    CRightDlg& right = m_dlg->RightBar();
    auto* stop = static_cast<QAbstractButton*>(right.Control(IDC_RIGHT_PAUSE));
    // The panel is never opened in this test: its controls exist, follow the port and can be
    // clicked while it is hidden.
    auto* rowSend = m_dlg->SendPanel().Control(SEND_MORE_BUTTON_IDS[0]);
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_TRUE(rowSend->isEnabled());

    stop->click(); // pause: the header's port picture shows it
    EXPECT_EQ(m_dlg->RxPaused(), 1);
    EXPECT_EQ(m_dlg->Control(IDC_PORT_STATE)->property("iconId").toInt(), ICON_PORT_PAUSED);

    m_dlg->BottomBar().ClosePort();
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_FALSE(rowSend->isEnabled());
    EXPECT_EQ(m_dlg->Control(IDC_PORT_STATE)->property("iconId").toInt(), ICON_PORT_CLOSED);

    m_dlg->BottomBar().OpenPort(); // reopening resumes receiving
    ASSERT_TRUE(m_dlg->PortOpen());
    // The pause set before the port was closed was still 1, so 0 here shows that opening clears
    // it.
    EXPECT_EQ(m_dlg->RxPaused(), 0);
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_TRUE(rowSend->isEnabled());

    // A row of the panel reaches the device and is counted.
    auto* row = m_dlg->SendPanel().ControlAs<QLineEdit>(SEND_MORE_STRING_IDS[0]);
    row->setText("AT");
    static_cast<QAbstractButton*>(rowSend)->click();
    // Two bytes are the whole of "AT": the row sends its text with no line ending added, and the
    // counter agrees.
    ASSERT_TRUE(m_sim->WaitReceived(2, 5000));
    EXPECT_EQ(m_sim->Received(), "AT");
    EXPECT_EQ(m_dlg->ControlText(IDC_TX_COUNT), "S:2");

    // The capture path and the clear live in the right bar now.
    m_sim->Send("xyz");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->View().ToPlainText() == "xyz"; }));
    static_cast<QAbstractButton*>(m_dlg->BottomBar().Control(IDC_CLEAR))->click();
    EXPECT_EQ(m_dlg->View().ToPlainText(), "");
    EXPECT_EQ(m_dlg->ControlText(IDC_RX_COUNT), "R:0");
}

} // namespace

namespace {

TEST_F(WindowShape, EscapeInTheBarsAndThePanelHidesNothing) {
    struct Case {
        const char* name;
        QWidget* focus;
    };
    // Opened before the loop, since every case expects the panel to be visible still.
    m_dlg->BottomBar().ToggleSendMore();
    const Case cases[] = {
        {"bottom-bar edit", m_dlg->BottomBar().Control(IDC_LINE1)},
        {"H", m_dlg->RightBar().Control(IDC_RIGHT_HEX)},
        {"right-bar button", m_dlg->RightBar().Control(IDC_RIGHT_CLEAR)},
        {"send-panel edit", m_dlg->SendPanel().Control(SEND_MORE_HEX_IDS[0])},
    };
    // The cases share one window that is not reset between them, so after a failure look at the
    // first name reported; the later ones may only repeat it.
    for (const Case& c : cases) {
        c.focus->setFocus();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // Delivered straight to the control and handled before the call returns. A key the control
        // ignores climbs through its parents up to its window, and a plain QDialog there would
        // answer Escape with reject() and hide itself.
        QApplication::sendEvent(c.focus, &escape);
        Pump(20);
        CRightDlg& right = m_dlg->RightBar();
        EXPECT_TRUE(m_dlg->BottomBar().isVisible()) << c.name;
        EXPECT_TRUE(right.isVisible()) << c.name;
        EXPECT_TRUE(right.BottomBarVisible()) << c.name;
        EXPECT_EQ(right.ControlText(IDC_RIGHT_BOTTOM_BAR), "^^") << c.name;
        EXPECT_TRUE(m_dlg->SendPanel().isVisible()) << c.name;
        EXPECT_EQ(m_dlg->SendPanelShown(), 1) << c.name;
        EXPECT_TRUE(m_dlg->isVisible()) << c.name;
    }
}

TEST_F(WindowShape, EscapeInTheMainWindowClosesNothing) {
    // What was received would go with the window: only the close box and the window manager
    // close it.
    int finished = 0;
    // Counts how often the dialog ends, which closes the gap that visibility alone would leave.
    QObject::connect(m_dlg.get(), &QDialog::finished, [&](int) { ++finished; });
    QWidget* const targets[] = {&m_dlg->View(), m_dlg.get()};
    for (QWidget* target : targets) {
        target->setFocus();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(target, &escape);
        Pump(20);
        EXPECT_TRUE(m_dlg->isVisible()) << target->metaObject()->className();
        EXPECT_EQ(finished, 0) << target->metaObject()->className();
        EXPECT_TRUE(m_dlg->PortOpen()) << target->metaObject()->className();
    }
    // A dialog over it still cancels on Escape.
    CAboutDlg about(m_dlg.get());
    // show() returns at once, where exec() would block in its own loop before the key could be
    // sent.
    about.show();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&about, &escape);
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Rejected);
    EXPECT_TRUE(m_dlg->isVisible());
}

} // namespace
