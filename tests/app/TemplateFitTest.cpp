// Every window built from its template at its designed size, with the fonts the scripts install:
// no control outside its window, no two controls on each other, every caption fully shown.
#include "app/AboutDlg.h"
#include "app/TarvoDlg.h"
#include "bottombar/BottomDlg.h"

#include "platform/window/Prompts.h"
#include "tests/support/CaughtPrompts.h"
#include "tests/support/PortsWorld.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <gtest/gtest.h>

using testsupport::Pump;

namespace {

// Describes a control for a failure message by class, caption, position and size, in the form
// QLabel "R:0" 4,6 50x18. Controls of other kinds get an empty caption.
std::string Name(const QWidget* w) {
    QString text;
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
        text = b->text();
    } else if (auto* l = qobject_cast<const QLabel*>(w)) {
        text = l->text();
    } else if (auto* g = qobject_cast<const QGroupBox*>(w)) {
        text = g->title();
    }
    return std::string(w->metaObject()->className()) + " \"" + text.toStdString() + "\" " +
           std::to_string(w->x()) + "," + std::to_string(w->y()) + " " +
           std::to_string(w->width()) + "x" + std::to_string(w->height());
}

// What does not fit among the template's controls of a window (its direct children, shown).
std::vector<std::string> FitProblems(const Dialog& window) {
    std::vector<QWidget*> controls;
    // Direct children have their geometry in the window's own coordinates, so they can be compared
    // with its rect and with each other without mapping.
    for (QWidget* w : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w->isWindow() || w->isHidden() || qobject_cast<Dialog*>(w) != nullptr ||
            qobject_cast<RichView*>(w) != nullptr) {
            continue; // other windows, the bars (checked on their own) and the view
        }
        controls.push_back(w);
    }
    std::vector<std::string> problems;
    const QRect inside = window.rect();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        QWidget* w = controls[i];
        // An empty rectangle intersects nothing, so a collapsed control would slip through the
        // overlap check if it were not reported here.
        if (w->width() <= 0 || w->height() <= 0) {
            problems.push_back("no room: " + Name(w));
        }
        if (!inside.contains(w->geometry())) {
            problems.push_back("outside the window: " + Name(w));
        }
        // Starting at i + 1 takes each pair once and never compares a control with itself.
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            QWidget* v = controls[j];
            const bool group = qobject_cast<QGroupBox*>(w) || qobject_cast<QGroupBox*>(v);
            if (group) {
                // A group holds controls whole; it may not cut through one.
                QWidget* g = qobject_cast<QGroupBox*>(w) ? w : v;
                QWidget* other = g == w ? v : w;
                // Being fully inside or fully outside is fine; only a partial overlap is reported.
                // Two groups are not reported against each other.
                if (g->geometry().intersects(other->geometry()) &&
                    !g->geometry().contains(other->geometry()) &&
                    !qobject_cast<QGroupBox*>(other)) {
                    problems.push_back("cut by a group: " + Name(other) + " / " + Name(g));
                }
                continue;
            }
            // Controls that merely touch pass: one at x 0 with width 10 covers 0 to 9, and its
            // neighbour may start at 10.
            if (w->geometry().intersects(v->geometry())) {
                problems.push_back("overlap: " + Name(w) + " / " + Name(v));
            }
        }
        // Captions: the text must fit the room the style gives it.
        const QFontMetrics fm = w->fontMetrics();
        // Both stay empty for kinds of control not handled below, which skips the caption check
        // for them.
        QString text;
        QRect room;
        if (auto* box = qobject_cast<QCheckBox*>(w)) {
            // The style is asked for the room beside the tick mark, since the full width of the
            // box would be too generous.
            QStyleOptionButton option;
            option.initFrom(box);
            option.text = box->text();
            text = box->text();
            room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            text = button->text();
            // Takes 2 pixels off each side and 1 off top and bottom, so a 60x20 button leaves
            // 56x18 for its text.
            room = button->rect().adjusted(2, 1, -2, -1); // the bevel
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            text = label->text();
            room = label->contentsRect();
        }
        // The text is measured as one line, and an exact fit is accepted.
        if (!text.isEmpty() &&
            (fm.horizontalAdvance(text) > room.width() || fm.height() > room.height())) {
            problems.push_back("caption cut: " + Name(w) + " needs " +
                               std::to_string(fm.horizontalAdvance(text)) + "x" +
                               std::to_string(fm.height()) + " has " +
                               std::to_string(room.width()) + "x" + std::to_string(room.height()));
        }
    }
    return problems;
}

// An empty list gives an empty string, so a comparison with "" passes when all is well and
// otherwise prints each problem on its own line.
std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "  " + line + "\n";
    }
    return text;
}

// No device: the window starts on an empty ports folder.
class TemplateFit : public ::testing::Test {
protected:
    // The members exist before a test builds its window and are destroyed after it, in reverse
    // order, so the folder and the ports outlast the window.
    testsupport::ScopedWorkDir m_work;
    testsupport::PortsWorld m_ports;
    testsupport::CaughtPrompts m_prompts;
};

TEST_F(TemplateFit, EveryControlIsWholeAndApart) {
    CTarvoDlg main;
    main.show();
    // Opens the send panel, so that it is measured in the state in which it is used.
    main.BottomBar().ToggleSendMore();
    // Layout changes take effect through events, so geometry is read only after pumping.
    Pump(50);
    CAboutDlg about(&main);
    about.show();
    Pump(20);
    // The bars and the panel are listed on their own because the check of the main window leaves
    // out children that are dialogs.
    const std::pair<const char*, const Dialog*> windows[] = {
        {"main window", &main},          {"bottom bar", &main.BottomBar()},
        {"right bar", &main.RightBar()}, {"send panel", &main.SendPanel()},
        {"about box", &about},
    };
    for (const auto& [name, window] : windows) {
        EXPECT_EQ(Join(FitProblems(*window)), "") << name;
    }
    // The bars lie inside the main window.
    EXPECT_TRUE(main.rect().contains(main.BottomBar().geometry()));
    EXPECT_TRUE(main.rect().contains(main.RightBar().geometry()));
    about.hide();
}

// The header's own controls (not the bars, the view or "<v").
std::vector<QWidget*> HeaderControls(const CTarvoDlg& main) {
    std::vector<QWidget*> controls;
    // The same selection as in FitProblems. The two have to stay in step, or a control could be
    // checked against its neighbours but not against the bars.
    for (QWidget* w : main.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!w->isWindow() && !w->isHidden() && qobject_cast<Dialog*>(w) == nullptr &&
            qobject_cast<RichView*>(w) == nullptr) {
            controls.push_back(w);
        }
    }
    return controls;
}

// Asks for ever smaller sizes and checks whatever size the window settles on, first with the
// bottom bar and then without it.
TEST_F(TemplateFit, TheSmallestMainWindowKeepsEveryControlOfTheBarsWholeAndApart) {
    CTarvoDlg main;
    main.show();
    Pump(50);
    // The last sizes are far too small to hold the controls; the test relies on the window
    // refusing to shrink below what it needs.
    const QSize tries[] = {QSize(480, 439), QSize(300, 250), QSize(200, 150), QSize(1, 1)};
    // The order matters: the bar is visible at the start and one click hides it, so the hidden
    // case has to come second.
    for (const bool bottomBarShown : {true, false}) {
        if (!bottomBarShown) {
            // Goes through the real button, so the layout changes the way it does for a user.
            static_cast<QAbstractButton*>(main.RightBar().Control(IDC_RIGHT_BOTTOM_BAR))->click();
            ASSERT_FALSE(main.RightBar().BottomBarVisible());
        }
        for (const QSize& size : tries) {
            SCOPED_TRACE((bottomBarShown ? "bottom bar shown, " : "bottom bar hidden, ") +
                         std::to_string(size.width()) + "x" + std::to_string(size.height()));
            main.resize(size);
            Pump(20);
            std::vector<const Dialog*> windows{&main, &main.RightBar()};
            std::vector<QRect> bars{main.RightBar().geometry()};
            if (bottomBarShown) {
                // A hidden bar is left out, since it would fail the visibility check and takes no
                // room.
                windows.push_back(&main.BottomBar());
                bars.push_back(main.BottomBar().geometry());
            }
            for (const Dialog* window : windows) {
                EXPECT_TRUE(window->isVisible());
                EXPECT_EQ(Join(FitProblems(*window)), "");
            }
            for (std::size_t i = 0; i < bars.size(); ++i) {
                EXPECT_TRUE(main.rect().contains(bars[i]));
                // With the bottom bar hidden there is one bar and this loop has nothing to
                // compare.
                for (std::size_t j = i + 1; j < bars.size(); ++j) {
                    EXPECT_FALSE(bars[i].intersects(bars[j])) << "the bars overlap";
                }
                // FitProblems skips the bars among the main window's children, so a bar covering a
                // header control would be noticed only here.
                for (QWidget* control : HeaderControls(main)) {
                    EXPECT_FALSE(bars[i].intersects(control->geometry())) << Name(control);
                }
            }
        }
    }
}

} // namespace
