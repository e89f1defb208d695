// The main window on a real X server (Xvfb started by the test), with and without a window
// manager, driven by xdotool: what only a real window system shows (flags, stacking, focus,
// frames and modal loops).
#include "app/AboutDlg.h"
#include "app/MainLayout.h"
#include "app/TarvoDlg.h"
#include "bottombar/BottomDlg.h"

#include "panels/SendMoreDlg.h"
#include "platform/window/Prompts.h"
#include "tests/support/PortsWorld.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDisplay.h"
#include "tools/DeviceSim.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::Pump;
using testsupport::PumpUntil;
using testsupport::RunTool;

namespace {

std::unique_ptr<testsupport::XServer> g_server;
// One manager for the whole run: managers started and ended between tests on one server leave
// windows of the next test unmapped now and then.
std::unique_ptr<testsupport::WindowManager> g_wm;

enum class Wm { None, Openbox };

std::string WmName(const testing::TestParamInfo<Wm>& info) {
    return info.param == Wm::None ? "NoWindowManager" : "Openbox";
}

bool Xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    RunTool(argv, &status);
    return status == 0;
}

// A real click on the middle of a widget.
bool Click(QWidget* widget) {
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return Xdo({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
}

bool Key(const std::string& key) {
    return Xdo({"key", key});
}

bool Viewable(QWidget* window) {
    return testsupport::XWindowViewable(window->winId());
}

bool Above(QWidget* window) {
    return testsupport::XWindowNetState(window->winId()).find("_NET_WM_STATE_ABOVE") !=
           std::string::npos;
}

// Whether window a is stacked above window b (their frames, with a manager).
bool StackedAbove(QWidget* a, QWidget* b) {
    const std::vector<unsigned long> order = testsupport::XStackingOrder();
    const auto ia = std::find(order.begin(), order.end(), testsupport::XTopLevelOf(a->winId()));
    const auto ib = std::find(order.begin(), order.end(), testsupport::XTopLevelOf(b->winId()));
    return ia != order.end() && ib != order.end() && ia > ib;
}

// Where the server has a window's frame and its client area.
// In the coordinates of Qt's widgets (the server's pixels divided by QT_SCALE_FACTOR's ratio).
QRect ToQRect(const testsupport::XRect& r, double ratio) {
    const auto scaled = [ratio](int pixels) {
        return static_cast<int>(std::lround(pixels / ratio));
    };
    return QRect(scaled(r.x), scaled(r.y), scaled(r.width), scaled(r.height));
}
QRect ServerOuter(QWidget* window) {
    return ToQRect(testsupport::XOuterRect(window->winId()), window->devicePixelRatioF());
}
QRect ServerClient(QWidget* window) {
    return ToQRect(testsupport::XClientRect(window->winId()), window->devicePixelRatioF());
}

// The buttons the manager drew at the right end of a window's title bar, as the screen shows it:
// runs of columns unlike the bar's background (its most common column) at least half as wide as
// the bar is high (thinner ones are edge lines), counted from the right until a gap wider than a
// button (the title's text lies beyond it).
int TitleButtonsAtRight(unsigned long window) {
    const testsupport::XRect outer = testsupport::XOuterRect(window);
    const testsupport::XRect client = testsupport::XClientRect(window);
    // Inside the frame's edges, clear of the lines above and below the bar.
    const testsupport::XRect bar{client.x, outer.y + 3, client.width, client.y - outer.y - 6};
    const std::vector<unsigned long> pixels = testsupport::XScreenPixels(bar);
    if (bar.height <= 0 || pixels.size() != static_cast<std::size_t>(bar.width * bar.height)) {
        return -1;
    }
    std::vector<std::vector<unsigned long>> columns(static_cast<std::size_t>(bar.width));
    for (int x = 0; x < bar.width; ++x) {
        for (int y = 0; y < bar.height; ++y) {
            columns[x].push_back(pixels[static_cast<std::size_t>(y * bar.width + x)]);
        }
    }
    std::map<std::vector<unsigned long>, int> seen;
    for (const auto& column : columns) {
        ++seen[column];
    }
    const auto background =
        std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    // The runs from the right: where each ends (its left column) and how wide it is.
    std::vector<std::pair<int, int>> runs;
    for (int x = bar.width - 1; x >= 0; --x) {
        if (columns[x] == background) {
            continue;
        }
        int width = 0;
        while (x >= 0 && columns[x] != background) {
            ++width;
            --x;
        }
        if (width >= bar.height / 2) {
            runs.emplace_back(x + 1, width);
        }
    }
    int buttons = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i > 0 && runs[i - 1].first - (runs[i].first + runs[i].second) > runs[0].second) {
            break;
        }
        ++buttons;
    }
    return buttons;
}

class X11Window : public ::testing::TestWithParam<Wm> {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_server && g_server->Running()) << "Xvfb did not start";
        if (GetParam() == Wm::Openbox) {
            ASSERT_TRUE(g_wm && g_wm->Running()) << "openbox did not start";
        }
        m_sim = &m_ports.Plug(8);
        m_dlg = std::make_unique<CTarvoDlg>();
        m_dlg->move(160, 120);
    }
    void TearDown() override { m_dlg.reset(); }

    // Runs the steps one after another from the main window's own modal loop, each from a new
    // pass of it, and returns how many ran before the loop ended. A step that ends the loop by
    // mistake leaves the rest unrun.
    std::size_t RunModal(const std::vector<std::function<void()>>& steps) {
        std::size_t ran = 0;
        QTimer next;
        next.setSingleShot(true);
        QObject::connect(&next, &QTimer::timeout, [&] {
            if (ran == steps.size() || testing::Test::HasFatalFailure()) {
                static_cast<QDialog&>(*m_dlg).done(0);
                return;
            }
            steps[ran++]();
            next.start(0);
        });
        next.start(0);
        m_dlg->exec();
        return ran;
    }
    void WaitShown() {
        ASSERT_TRUE(PumpUntil([&] { return Viewable(m_dlg.get()); }, 10000));
        if (GetParam() == Wm::Openbox) {
            ASSERT_TRUE(PumpUntil([&] { return Above(m_dlg.get()); }, 10000));
        }
        Pump(200);
    }

    testsupport::ScopedWorkDir m_work;
    testsupport::PortsWorld m_ports;
    SimDevice* m_sim = nullptr;
    std::unique_ptr<CTarvoDlg> m_dlg;
};

TEST_P(X11Window, PinTogglesOnTopAndNothingElse) {
    QRect outer;
    QWidget* pin = nullptr;
    const std::size_t ran = RunModal({
        [&] { WaitShown(); },
        [&] {
            outer = m_dlg->frameGeometry();
            pin = m_dlg->Control(IDC_TOPMOST);
            ASSERT_TRUE(Click(pin));
            ASSERT_TRUE(PumpUntil([&] { return !m_dlg->TopMost(); }));
        },
        [&] {
            Pump(300);
            EXPECT_TRUE(Viewable(m_dlg.get()));
            EXPECT_FALSE(m_dlg->windowFlags() & Qt::WindowStaysOnTopHint);
            if (GetParam() == Wm::Openbox) {
                EXPECT_TRUE(PumpUntil([&] { return !Above(m_dlg.get()); }));
            }
            EXPECT_EQ(m_dlg->frameGeometry(), outer);
            ASSERT_TRUE(Click(pin));
            ASSERT_TRUE(PumpUntil([&] { return m_dlg->TopMost(); }));
        },
        [&] {
            Pump(300);
            EXPECT_TRUE(Viewable(m_dlg.get()));
            EXPECT_TRUE(m_dlg->windowFlags() & Qt::WindowStaysOnTopHint);
            if (GetParam() == Wm::Openbox) {
                EXPECT_TRUE(PumpUntil([&] { return Above(m_dlg.get()); }));
            }
            EXPECT_EQ(m_dlg->frameGeometry(), outer);
        },
    });
    EXPECT_EQ(ran, 4u) << "the window's modal loop ended";
}

TEST_P(X11Window, EscapeLeavesTheBarsAndThePanelShown) {
    struct Case {
        const char* name;
        std::function<QWidget*()> target; // the control that gets the focus
        bool click;                       // by a click, else by the keyboard's focus chain
    };
    const std::vector<Case> cases = {
        {"bottom-bar edit", [&] { return m_dlg->BottomBar().Control(IDC_LINE2); }, true},
        {"H", [&] { return m_dlg->RightBar().Control(IDC_RIGHT_HEX); }, true},
        {"right-bar button", [&] { return m_dlg->RightBar().Control(IDC_RIGHT_SAVE); }, false},
        {"send-panel edit", [&] { return m_dlg->SendPanel().Control(SEND_MORE_STRING_IDS[2]); },
         true},
        // The main window's own Escape closes nothing either: what was received stays.
        {"receive view", [&]() -> QWidget* { return &m_dlg->View(); }, true},
    };
    std::vector<std::function<void()>> steps{
        [&] { WaitShown(); },
        [&] {
            m_dlg->BottomBar().ToggleSendMore();
            ASSERT_TRUE(PumpUntil([&] { return Viewable(&m_dlg->SendPanel()); }));
            Pump(200);
        }};
    for (const Case& c : cases) {
        steps.push_back([&] {
            QWidget* target = c.target();
            if (c.click) {
                ASSERT_TRUE(Click(target));
            } else {
                target->activateWindow();
                target->setFocus(Qt::TabFocusReason);
            }
            ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == target; })) << c.name;
            ASSERT_TRUE(Key("Escape"));
            Pump(300);
            CRightDlg& right = m_dlg->RightBar();
            EXPECT_TRUE(m_dlg->BottomBar().isVisible()) << c.name;
            EXPECT_TRUE(right.isVisible()) << c.name;
            EXPECT_TRUE(right.BottomBarVisible()) << c.name;
            EXPECT_EQ(right.ControlText(IDC_RIGHT_BOTTOM_BAR), "^^") << c.name;
            EXPECT_EQ(right.ControlText(IDC_RIGHT_COMPACT), ">>") << c.name;
            EXPECT_TRUE(m_dlg->SendPanel().isVisible()) << c.name;
            EXPECT_EQ(m_dlg->SendPanelShown(), 1) << c.name;
            EXPECT_TRUE(Viewable(m_dlg.get())) << c.name;
        });
    }
    EXPECT_EQ(RunModal(steps), steps.size());
}

TEST_P(X11Window, AboutBoxComesAboveTheWindowThatStaysOnTop) {
    bool shown = false;
    bool above = false;
    bool closedByClick = false;
    std::string actions; // what the manager offers for the box
    int buttons = -1;    // the buttons on its frame's title bar
    QTimer check;
    check.setSingleShot(true);
    QObject::connect(&check, &QTimer::timeout, [&] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (about == nullptr) {
            return;
        }
        QPointer<CAboutDlg> alive(about);
        shown = PumpUntil([&] { return Viewable(about); }, 5000);
        Pump(300);
        actions = testsupport::XWindowAtoms(about->winId(), "_NET_WM_ALLOWED_ACTIONS");
        buttons = TitleButtonsAtRight(about->winId());
        EXPECT_EQ(about->parentWidget(), m_dlg.get());
        above = StackedAbove(about, m_dlg.get());
        // A click on its button must reach it, not the window under it.
        Click(about->Control(1));
        closedByClick = PumpUntil([&] { return alive.isNull() || !alive->isVisible(); }, 3000);
        if (!closedByClick && alive) {
            alive->reject();
        }
    });
    const std::size_t ran = RunModal({
        [&] { WaitShown(); },
        [&] {
            check.start(100);
            m_dlg->ShowAbout();
        },
    });
    EXPECT_EQ(ran, 2u);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(above) << "the about box is stacked under the main window";
    EXPECT_TRUE(closedByClick);
    if (GetParam() == Wm::Openbox) {
        // A box to read and close: not minimised, not maximised, not resized; its frame shows
        // the close button alone.
        EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
        for (const char* action : {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                   "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE",
                                   "_NET_WM_ACTION_FULLSCREEN"}) {
            EXPECT_EQ(actions.find(action), std::string::npos) << actions;
        }
        EXPECT_EQ(buttons, 1) << "buttons on the about box's title bar";
    }
}

TEST_P(X11Window, TheFontDialogsColourChooserComesAboveItAndColoursTheText) {
    const QColor chosen(200, 220, 255);
    bool fontShown = false;
    bool colorShown = false;
    bool colorAbove = false;
    QPointer<QFontDialog> font;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<QFontDialog*>(modal); dialog != nullptr && !font) {
            font = dialog;
            fontShown = PumpUntil([&] { return Viewable(dialog); }, 5000);
            Pump(300);
            // Whatever goes wrong, the dialog ends and the test with it.
            QTimer::singleShot(10000, dialog, [dialog] { dialog->reject(); });
            for (auto* button : dialog->findChildren<QPushButton*>()) {
                if (button->text() == "Color...") {
                    Click(button); // a real click: the button is there to be pressed
                }
            }
        } else if (auto* color = qobject_cast<QColorDialog*>(modal); color != nullptr) {
            watch.stop();
            colorShown = PumpUntil([&] { return Viewable(color); }, 5000);
            Pump(300);
            colorAbove = StackedAbove(color, font) && StackedAbove(color, m_dlg.get());
            color->setCurrentColor(chosen);
            color->accept();
            QTimer::singleShot(100, font, [&] {
                if (font) {
                    Click(font->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
                }
            });
        }
    });
    const std::size_t ran = RunModal({
        [&] { WaitShown(); },
        [&] {
            watch.start(50);
            static_cast<QAbstractButton*>(m_dlg->BottomBar().Control(IDC_FONT))->click();
        },
    });
    if (font) {
        font->reject(); // should the click have missed
    }
    EXPECT_EQ(ran, 2u);
    EXPECT_TRUE(fontShown);
    EXPECT_TRUE(colorShown);
    if (GetParam() == Wm::Openbox) {
        EXPECT_TRUE(colorAbove) << "the colour chooser is stacked under the font dialog";
    }
    EXPECT_EQ(m_dlg->View().InsertionFormat().color, chosen);
    EXPECT_EQ(ColorFromRef(m_dlg->ReceiveFormat().crTextColor), chosen);
}

// While a popup menu runs its own loop: reads its items, then clicks the one with the text.
class MenuClicker {
public:
    explicit MenuClicker(QString choose) : m_choose(std::move(choose)) {
        QObject::connect(&m_watch, &QTimer::timeout, [this] { Look(); });
    }
    void Start() { m_watch.start(50); }
    QStringList texts;
    std::vector<bool> ticked;

private:
    void Look() {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || m_chose || !Viewable(menu)) {
            return;
        }
        m_chose = true;
        m_watch.stop();
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            texts << action->text();
            ticked.push_back(action->isChecked());
            if (action->text() == m_choose) {
                chosen = action;
            }
        }
        ASSERT_NE(chosen, nullptr);
        const QPoint at = menu->mapToGlobal(menu->actionGeometry(chosen).center());
        Xdo({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    }
    QString m_choose;
    bool m_chose = false;
    QTimer m_watch;
};

// A real right click on the middle of a widget.
bool RightClick(QWidget* widget) {
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return Xdo({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "3"});
}

TEST_P(X11Window, PortPictureRightClickOpensItsMenuWithTheLinesTicked) {
    MenuClicker menu("DTR");
    const std::size_t ran = RunModal({
        [&] { WaitShown(); },
        [&] {
            ASSERT_TRUE(PumpUntil([&] { return m_dlg->BottomBar().IsOpen(); }));
            menu.Start();
            ASSERT_TRUE(RightClick(m_dlg->Control(IDC_PORT_STATE)));
            EXPECT_TRUE(PumpUntil([&] { return !m_dlg->ComxForTest().Dtr(); }, 5000));
        },
    });
    EXPECT_EQ(ran, 2u);
    EXPECT_EQ(menu.texts, (QStringList{"DTR", "RTS", "", "Send Break"}));
    EXPECT_EQ(menu.ticked, (std::vector<bool>{true, true, false, false}));
    EXPECT_FALSE(m_dlg->ComxForTest().Dtr());
    EXPECT_TRUE(m_dlg->ComxForTest().Rts());
}

TEST_P(X11Window, ViewRightClickTicksTimeStampsAndTheViewShowsThem) {
    MenuClicker menu("Time Stamps");
    CMyRichEdit& view = m_dlg->View();
    const std::size_t ran = RunModal({
        [&] { WaitShown(); },
        [&] {
            ASSERT_TRUE(PumpUntil([&] { return m_dlg->BottomBar().IsOpen(); }));
            m_sim->Send("hello\n");
            ASSERT_TRUE(PumpUntil([&] { return view.ToPlainText() == "hello\n"; }));
            menu.Start();
            ASSERT_TRUE(RightClick(view.viewport()));
            EXPECT_TRUE(PumpUntil([&] { return view.m_timeStamps; }, 5000));
        },
    });
    EXPECT_EQ(ran, 2u);
    ASSERT_GE(menu.texts.size(), 2);
    EXPECT_EQ(menu.texts.end()[-2], "Time Stamps");
    const QRegularExpression stamped(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] hello\n$)");
    EXPECT_TRUE(stamped.match(view.ToPlainText()).hasMatch()) << view.ToPlainText().toStdString();
}

TEST_P(X11Window, CompactTileComesBackWhereItWas) {
    QRect before;
    std::vector<std::function<void()>> steps{[&] {
        WaitShown();
        before = m_dlg->frameGeometry();
    }};
    for (int cycle = 0; cycle < 10; ++cycle) {
        steps.push_back([&, cycle] {
            ASSERT_TRUE(Click(m_dlg->RightBar().Control(IDC_RIGHT_COMPACT)));
            ASSERT_TRUE(PumpUntil([&] { return !m_dlg->RightBar().Expanded(); }));
            Pump(300);
            QWidget* back = m_dlg->Control(IDC_EXPAND);
            ASSERT_TRUE(back->isVisible());
            ASSERT_TRUE(Click(back));
            ASSERT_TRUE(PumpUntil([&] { return m_dlg->RightBar().Expanded(); }));
            Pump(300);
            EXPECT_EQ(m_dlg->frameGeometry(), before) << "after cycle " << cycle + 1;
            EXPECT_TRUE(m_dlg->BottomBar().isVisible());
        });
    }
    EXPECT_EQ(RunModal(steps), steps.size());
}

TEST_P(X11Window, WholeWindowShowsAtItsDesignedSize) {
    const QSize designed = m_dlg->size();
    const std::size_t ran = RunModal({
        [&] { WaitShown(); },
        [&] {
            m_dlg->BottomBar().ToggleSendMore();
            ASSERT_TRUE(PumpUntil([&] { return Viewable(&m_dlg->SendPanel()); }));
            Pump(300);
            EXPECT_EQ(m_dlg->size(), designed);
            const QRect screen = m_dlg->screen()->availableGeometry();
            EXPECT_TRUE(screen.contains(m_dlg->frameGeometry()))
                << "frame " << m_dlg->frameGeometry().y() << "+" << m_dlg->frameGeometry().height()
                << " screen " << screen.height();
            EXPECT_TRUE(m_dlg->rect().contains(m_dlg->BottomBar().geometry()));
            // The panel shows its last line whole.
            CSendMoreDlg& panel = m_dlg->SendPanel();
            EXPECT_TRUE(panel.rect().contains(panel.Control(IDC_CLEAR_ALL)->geometry()));
            EXPECT_TRUE(screen.contains(panel.frameGeometry()));
        },
    });
    EXPECT_EQ(ran, 2u);
}

TEST_P(X11Window, CompactBeforeTheWindowShowsIsATileWithItsExpandButton) {
    // As TARVO_COMPACT=1 does: ">>" from the first pass of the window's loop, before the window
    // system showed it. Repeated on fresh windows: whether the manager answered first varies.
    for (int start = 0; start < 5; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        if (start > 0) {
            m_dlg = std::make_unique<CTarvoDlg>();
            m_dlg->move(160, 120);
        }
        const std::size_t ran = RunModal({
            [&] { m_dlg->RightBar().SendCommand(IDC_RIGHT_COMPACT); },
            [&] { WaitShown(); },
            [&] {
                Pump(300);
                QWidget* expand = m_dlg->Control(IDC_EXPAND);
                EXPECT_FALSE(m_dlg->RightBar().Expanded());
                EXPECT_TRUE(expand->isVisible());
                EXPECT_TRUE(Viewable(expand));
                EXPECT_EQ(m_dlg->height(), COMPACT_CLIENT_HEIGHT_NEW);
                EXPECT_TRUE(m_dlg->rect().intersects(expand->geometry()));
            },
        });
        EXPECT_EQ(ran, 3u);
    }
}

TEST_P(X11Window, SendPanelStaysAboveThePinnedWindow) {
    CSendMoreDlg& panel = m_dlg->SendPanel();
    const std::size_t ran = RunModal({
        [&] { WaitShown(); },
        [&] {
            ASSERT_EQ(m_dlg->TopMost(), 1);
            m_dlg->BottomBar().ToggleSendMore();
            ASSERT_TRUE(PumpUntil([&] { return Viewable(&panel); }));
            Pump(300);
            // The user clicks into the pinned window: the panel beside it stays in sight.
            ASSERT_TRUE(Click(m_dlg->View().viewport()));
            Pump(500);
            EXPECT_TRUE(StackedAbove(&panel, m_dlg.get()));
            if (GetParam() == Wm::Openbox) {
                EXPECT_TRUE(Above(&panel));
            }
        },
        [&] {
            // Unpinned, the panel is an ordinary window again.
            ASSERT_TRUE(Click(m_dlg->Control(IDC_TOPMOST)));
            ASSERT_TRUE(PumpUntil([&] { return !m_dlg->TopMost(); }));
            if (GetParam() == Wm::Openbox) {
                EXPECT_TRUE(PumpUntil([&] { return !Above(&panel); }));
            }
            EXPECT_TRUE(Viewable(&panel));
        },
    });
    EXPECT_EQ(ran, 3u);
}

std::string Text(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) +
           "x" + std::to_string(r.height());
}

// Equal, or at a fractional QT_SCALE_FACTOR equal up to the rounding of each edge to a pixel.
bool Matches(const QRect& a, const QRect& b, int slack) {
    return std::abs(a.left() - b.left()) <= slack && std::abs(a.top() - b.top()) <= slack &&
           std::abs(a.right() - b.right()) <= slack && std::abs(a.bottom() - b.bottom()) <= slack;
}

TEST_P(X11Window, GeometryDoesNotDependOnWhenTheManagerAnswers) {
    // Fresh windows, each acted on as soon as the server shows it: a compact round trip, then
    // the send panel docked. What the server shows must be exact every time.
    for (int start = 0; start < 30; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        if (start > 0) {
            m_dlg = std::make_unique<CTarvoDlg>();
            m_dlg->move(160, 120);
        }
        const QSize designed = m_dlg->size();
        const int slack = m_dlg->devicePixelRatioF() == 1.0 ? 0 : 1;
        const auto same = [slack](const QRect& a, const QRect& b) { return Matches(a, b, slack); };
        QRect outer, client, expectedTile;
        const std::size_t ran = RunModal({
            [&] {
                ASSERT_TRUE(PumpUntil([&] { return Viewable(m_dlg.get()); }, 10000));
                outer = ServerOuter(m_dlg.get());
                client = ServerClient(m_dlg.get());
                ASSERT_TRUE(same(QRect(client.topLeft(), designed), client)) << Text(client);
                const QSize frame = outer.size() - client.size();
                const int minClient =
                    CompactMinClientWidth(m_dlg->Control(IDC_TOPMOST)->geometry().right() + 1,
                                          m_dlg->Control(IDC_EXPAND)->width());
                expectedTile =
                    CompactOuter(outer, m_dlg->RightBar().BarWidth(), 7, frame, minClient);
                m_dlg->RightBar().SendCommand(IDC_RIGHT_COMPACT); // ">>" at once
            },
            [&] {
                PumpUntil([&] { return same(ServerOuter(m_dlg.get()), expectedTile); }, 3000);
                Pump(100);
                EXPECT_TRUE(same(ServerOuter(m_dlg.get()), expectedTile))
                    << Text(ServerOuter(m_dlg.get())) << " for " << Text(expectedTile);
                EXPECT_NEAR(ServerClient(m_dlg.get()).height(), COMPACT_CLIENT_HEIGHT_NEW, slack);
                EXPECT_FALSE(m_dlg->RightBar().Expanded());
                m_dlg->SendCommand(IDC_EXPAND); // "<v"
            },
            [&] {
                PumpUntil([&] { return same(ServerOuter(m_dlg.get()), outer); }, 3000);
                Pump(100);
                EXPECT_TRUE(same(ServerOuter(m_dlg.get()), outer))
                    << Text(ServerOuter(m_dlg.get())) << " for " << Text(outer);
                EXPECT_TRUE(same(ServerClient(m_dlg.get()), client))
                    << Text(ServerClient(m_dlg.get())) << " for " << Text(client);
                EXPECT_TRUE(Viewable(m_dlg.get()));
                EXPECT_TRUE(m_dlg->RightBar().Expanded());
                m_dlg->BottomBar().ToggleSendMore();
            },
            [&] {
                CSendMoreDlg& panel = m_dlg->SendPanel();
                const QRect dock(QPoint(outer.right() + 1, outer.top()), QSize(1, 1));
                const auto docked = [&] {
                    return same(QRect(ServerOuter(&panel).topLeft(), QSize(1, 1)), dock);
                };
                PumpUntil(docked, 3000);
                Pump(100);
                EXPECT_TRUE(docked()) << Text(ServerOuter(&panel)) << " beside " << Text(outer);
                EXPECT_TRUE(same(ServerOuter(m_dlg.get()), outer))
                    << Text(ServerOuter(m_dlg.get())) << " for " << Text(outer);
            },
        });
        EXPECT_EQ(ran, 4u);
        if (HasFailure()) {
            break; // one start's account is enough
        }
    }
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
    for (int waited = 0; !done(); waited += 20) {
        if (waited >= ms) {
            return false;
        }
        usleep(20000);
    }
    return true;
}

// The program itself as a separate process on the test's server, in a working directory of its
// own with its own simulated COM8; its windows are found by the process id the server records.
class RunningProgram {
public:
    // With trace, the program prints what TARVO_TRACE=1 gives to a file Trace() reads.
    explicit RunningProgram(const std::string& portsDir, bool trace = false) {
        // Made before the fork: this process has threads, so the child only calls what is safe.
        std::vector<std::string> env{"TARVO_PORTS_DIR=" + portsDir};
        if (trace) {
            env.emplace_back("TARVO_TRACE=1");
        }
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("TARVO_PORTS_DIR=", 0) != 0) {
                env.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string dir = m_work.Path().string();
        const std::string out = trace ? m_work.File("trace.txt") : std::string("/dev/null");
        char* const argv[] = {const_cast<char*>(TARVO_PROGRAM), nullptr};
        m_pid = fork();
        if (m_pid == 0) {
            const int devNull = open("/dev/null", O_WRONLY);
            const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (chdir(dir.c_str()) != 0 || devNull < 0 || output < 0) {
                _exit(126);
            }
            dup2(output, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            execve(TARVO_PROGRAM, argv, envp.data());
            _exit(127);
        }
    }
    ~RunningProgram() {
        if (m_pid <= 0) {
            return;
        }
        kill(m_pid, SIGTERM);
        if (!WaitUntil([this] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 5000)) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The program's shown window whose title matches the pattern, or 0.
    std::string Trace() const {
        std::ifstream in(m_work.File("trace.txt"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unsigned long Window(const std::string& title) const {
        const std::string ids = RunTool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                         std::to_string(m_pid), "--name", title});
        return std::strtoul(ids.c_str(), nullptr, 10);
    }

private:
    testsupport::TempDir m_work;
    pid_t m_pid = -1;
};

std::string Name(unsigned long window) {
    return RunTool({"xdotool", "getwindowname", std::to_string(window)});
}

bool ClickAt(const QPoint& at) {
    return Xdo({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
}

TEST_P(X11Window, TheProgramComesBackFromItsTileWhereItWas) {
    // Each start of the real program, acted on as soon as the server shows it: ">>", "<v", then
    // "Send..". The window must come back to the very rectangle it had, and the panel dock at it.
    // Where to click comes from a window built here the same way (device pixels, from its
    // client area's corners).
    const double ratio = m_dlg->devicePixelRatioF();
    const int slack = ratio == 1.0 ? 0 : 1;
    const auto device = [ratio](const QPoint& p) {
        return QPoint(static_cast<int>(std::lround(p.x() * ratio)),
                      static_cast<int>(std::lround(p.y() * ratio)));
    };
    const auto centreIn = [&](QWidget* control) {
        return control->mapTo(m_dlg.get(), control->rect().center());
    };
    const QSize designed = m_dlg->size() * ratio;
    const QPoint compact = device(centreIn(m_dlg->RightBar().Control(IDC_RIGHT_COMPACT)));
    const QPoint sendMore = device(centreIn(m_dlg->BottomBar().Control(IDC_SEND_MORE)));
    m_dlg->ToggleCompact(); // hidden: only to learn where "<v" stands, from the right edge
    const QPoint expandCentre = centreIn(m_dlg->Control(IDC_EXPAND));
    const QPoint expandFromRight =
        device(QPoint(m_dlg->width() - expandCentre.x(), expandCentre.y()));

    testsupport::PortsFolder ports; // the program's, not this process's
    ports.Plug(8);
    const auto same = [slack](const testsupport::XRect& a, const testsupport::XRect& b) {
        return std::abs(a.x - b.x) <= slack && std::abs(a.y - b.y) <= slack &&
               std::abs(a.x + a.width - b.x - b.width) <= slack &&
               std::abs(a.y + a.height - b.y - b.height) <= slack;
    };
    const auto text = [](const testsupport::XRect& r) {
        return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) +
               "x" + std::to_string(r.height);
    };
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        RunningProgram program(ports.Path().string());
        unsigned long main = 0;
        ASSERT_TRUE(WaitUntil([&] { return (main = program.Window("^Tarvo")) != 0; }, 10000));
        const auto framed = [&] {
            return GetParam() == Wm::None ||
                   !testsupport::XWindowAtoms(main, "_NET_FRAME_EXTENTS").empty() ||
                   testsupport::XOuterRect(main) != testsupport::XClientRect(main);
        };
        ASSERT_TRUE(WaitUntil(framed, 5000));
        const testsupport::XRect outer = testsupport::XOuterRect(main);
        const testsupport::XRect client = testsupport::XClientRect(main);
        ASSERT_EQ(QSize(client.width, client.height), designed) << text(client);

        ASSERT_TRUE(ClickAt(QPoint(client.x, client.y) + compact)); // ">>"
        const auto tile = [&] {
            return std::abs(testsupport::XClientRect(main).height -
                            static_cast<int>(std::lround(COMPACT_CLIENT_HEIGHT_NEW * ratio))) <=
                   slack;
        };
        ASSERT_TRUE(WaitUntil(tile, 3000)) << text(testsupport::XClientRect(main));
        const testsupport::XRect tiled = testsupport::XClientRect(main);
        ASSERT_TRUE(ClickAt(QPoint(tiled.x + tiled.width - expandFromRight.x(),
                                   tiled.y + expandFromRight.y()))); // "<v"
        WaitUntil([&] { return same(testsupport::XOuterRect(main), outer); }, 3000);
        usleep(100000);
        EXPECT_TRUE(same(testsupport::XOuterRect(main), outer))
            << text(testsupport::XOuterRect(main)) << " for " << text(outer);
        EXPECT_TRUE(same(testsupport::XClientRect(main), client))
            << text(testsupport::XClientRect(main)) << " for " << text(client);

        // "Send.." works once the port is open (the title then names it).
        ASSERT_TRUE(
            WaitUntil([&] { return Name(main).find(",115200]") != std::string::npos; }, 5000))
            << Name(main);
        ASSERT_TRUE(ClickAt(QPoint(client.x, client.y) + sendMore));
        unsigned long panel = 0;
        ASSERT_TRUE(WaitUntil([&] { return (panel = program.Window("^SendMore")) != 0; }, 3000));
        const auto docked = [&] {
            const testsupport::XRect p = testsupport::XOuterRect(panel);
            return std::abs(p.x - (outer.x + outer.width)) <= slack &&
                   std::abs(p.y - outer.y) <= slack;
        };
        WaitUntil(docked, 3000);
        EXPECT_TRUE(docked()) << text(testsupport::XOuterRect(panel)) << " beside " << text(outer);
        EXPECT_TRUE(same(testsupport::XOuterRect(main), outer))
            << text(testsupport::XOuterRect(main)) << " for " << text(outer);
        if (HasFailure()) {
            break; // one start's account is enough
        }
    }
}

// The real program plots what a device sends: opened with its key, the plot draws the sine's
// peaks and troughs on the square wave's two levels, in the two series' colours, the legend
// names both, and "Clr" empties it.
TEST_P(X11Window, ThePlotDrawsTheWavesTheDeviceSends) {
    const double ratio = m_dlg->devicePixelRatioF();
    const QPoint clearAt =
        m_dlg->RightBar()
            .Control(IDC_RIGHT_CLEAR)
            ->mapTo(m_dlg.get(), m_dlg->RightBar().Control(IDC_RIGHT_CLEAR)->rect().center());
    const QPoint clear(static_cast<int>(std::lround(clearAt.x() * ratio)),
                       static_cast<int>(std::lround(clearAt.y() * ratio)));
    testsupport::PortsFolder ports; // the program's, not this process's
    SimDevice& sim = ports.Plug(8);
    const auto send = [&](int from, int count) {
        std::string text;
        for (int i = from; i < from + count; ++i) {
            const double phase = double(i % 100) / 100;
            text += "sin:" + std::to_string(std::sin(2 * M_PI * phase)) +
                    ",sq:" + (phase < 0.5 ? "1" : "-1") + "\r\n";
        }
        sim.Send(text);
    };
    RunningProgram program(ports.Path().string(), true);
    unsigned long main = 0;
    ASSERT_TRUE(WaitUntil([&] { return (main = program.Window("^Tarvo")) != 0; }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return Name(main).find(",115200]") != std::string::npos; }, 5000))
        << Name(main);
    send(0, 250); // before the plot opens: shown as well
    usleep(300000);
    ASSERT_TRUE(Xdo({"windowfocus", "--sync", std::to_string(main)}));
    ASSERT_TRUE(Key("ctrl+p"));
    unsigned long plot = 0;
    ASSERT_TRUE(WaitUntil([&] { return (plot = program.Window("^Tarvo Plot")) != 0; }, 5000));
    // On top, as a click on it would bring it (a small screen has no room beside the main one;
    // pinned as the main window is, it can come above it).
    const auto toFront = [&] {
        // A click on its status line, at its left end (the main window is narrower).
        const testsupport::XRect area = testsupport::XClientRect(plot);
        ClickAt(QPoint(area.x + static_cast<int>(8 * ratio),
                       area.y + area.height - static_cast<int>(8 * ratio)));
        if (GetParam() == Wm::None) {
            Xdo({"windowraise", std::to_string(plot)});
        }
        usleep(300000);
    };
    toFront();
    send(250, 250);
    ASSERT_TRUE(WaitUntil(
        [&] { return program.Trace().find("plot: sin, sq\n") != std::string::npos; }, 5000))
        << program.Trace();
    usleep(500000); // the last lines drawn

    // Rows of the plot (left of the legend, on the screen) by how many pixels of a colour they
    // hold.
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size() * ratio;
    const auto rows = [&](unsigned long colour) {
        testsupport::XRect area = testsupport::XClientRect(plot);
        area.width = std::min(area.width, screen.width() - area.x);
        area.height = std::min(area.height, screen.height() - area.y);
        const std::vector<unsigned long> pixels = testsupport::XScreenPixels(area);
        std::vector<int> count(size_t(area.height), 0);
        for (int y = 0; y < area.height && !pixels.empty(); ++y) {
            for (int x = 0; x < area.width * 6 / 10; ++x) {
                const unsigned long p = pixels[size_t(y) * size_t(area.width) + size_t(x)];
                const auto near = [](unsigned long a, unsigned long b) {
                    return std::abs(int(a & 0xFF) - int(b & 0xFF)) < 40 &&
                           std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF)) < 40 &&
                           std::abs(int(a >> 16) - int(b >> 16)) < 40;
                };
                count[size_t(y)] += near(p, colour) ? 1 : 0;
            }
        }
        return count;
    };
    const unsigned long sinColour = 0x1f77b4, squareColour = 0xd62728;
    std::vector<int> square = rows(squareColour);
    std::vector<int> sine = rows(sinColour);
    // The square's two levels: the rows with long red runs.
    int high = -1, low = -1;
    for (size_t y = 0; y < square.size(); ++y) {
        if (square[y] >= 40) {
            high = high < 0 ? int(y) : high;
            low = int(y);
        }
    }
    ASSERT_GE(high, 0) << "no square wave drawn";
    ASSERT_GT(low - high, 100 * ratio) << high << " to " << low;
    // Near a level: the square's line, drawn over the sine, is thicker at larger scales.
    const int reach = 3 + static_cast<int>(std::lround(4 * ratio));
    const auto sineNear = [&](int row) {
        int n = 0;
        for (int y = std::max(0, row - reach); y <= std::min(int(sine.size()) - 1, row + reach);
             ++y) {
            n += sine[size_t(y)];
        }
        return n;
    };
    EXPECT_GE(sineNear(high), 3) << "the sine's peaks on the square's high level";
    EXPECT_GE(sineNear(low), 3) << "its troughs on the low level";
    EXPECT_GE(sineNear((high + low) / 2), 3) << "and it crosses the middle";

    // "Clr" on the main window, brought to the front first.
    Xdo({GetParam() == Wm::None ? "windowraise" : "windowactivate", std::to_string(main)});
    usleep(300000);
    const testsupport::XRect client = testsupport::XClientRect(main);
    ASSERT_TRUE(ClickAt(QPoint(client.x, client.y) + clear));
    const auto emptied = [&] {
        const std::string trace = program.Trace();
        const size_t shown = trace.find("plot: sin, sq\n");
        return shown != std::string::npos && trace.find("plot: \n", shown) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil(emptied, 5000)) << program.Trace();
    toFront();
    square = rows(squareColour);
    EXPECT_EQ(*std::max_element(square.begin(), square.end()), 0) << "the plot is empty";
}

// The run's window manager: TARVO_X_WM=openbox, else none (the build registers one run of each).
std::vector<Wm> WmOfThisRun() {
    const char* wm = std::getenv("TARVO_X_WM");
    return {wm != nullptr && std::string(wm) == "openbox" ? Wm::Openbox : Wm::None};
}

INSTANTIATE_TEST_SUITE_P(Display, X11Window, testing::ValuesIn(WmOfThisRun()), WmName);

} // namespace

// On X, Qt talks to the session bus through libdbus, which keeps a buffer for the whole process:
// not ours to free, and not a leak of this program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no server.
    if (testing::GTEST_FLAG(list_tests)) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QApplication app(argc, argv);
        return RUN_ALL_TESTS();
    }
    g_server = std::make_unique<testsupport::XServer>();
    if (g_server->Running()) {
        setenv("DISPLAY", g_server->Display().c_str(), 1);
        if (WmOfThisRun().front() == Wm::Openbox) {
            g_wm = std::make_unique<testsupport::WindowManager>(g_server->Display());
        }
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    int status = 1;
    {
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    g_wm.reset();
    g_server.reset();
    return status;
}
