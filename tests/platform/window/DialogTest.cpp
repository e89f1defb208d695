/*
 * Tests building dialogs from templates, converting dialog units to pixels and delivering edits,
 * timer ticks and commands, then the prompts and the icons. Recorder's overrides append what
 * arrives to vectors, which the tests compare. Posted work and timer ticks arrive only while
 * events are processed, so those tests set things up and then spin PumpUntil until the recorded
 * state changes. The prompt handlers are set through free functions, not per window, so the test
 * that installs them also removes them.
 */
#include "platform/window/Dialog.h"
#include "platform/window/Prompts.h"
#include "resources/Icons.h"
#include "tests/support/PumpEvents.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using testsupport::PumpUntil;

namespace {

const DialogTemplate TEST_TEMPLATE = {
    9001,
    "Test",
    100,
    80,
    8,
    DIALOG_CLOSE_BOX,
    {
        {10, ControlKind::Edit, "start", 4, 4, 60, 12, STYLE_NONE, 8},
        {11, ControlKind::PushButton, "Go", 4, 20, 30, 12},
        {12, ControlKind::CheckBox, "Hex", 40, 20, 30, 12, STYLE_HIDDEN},
        {13, ControlKind::Custom, "", 10, 40, 50, 20},
    },
};

class Recorder : public Dialog {
public:
    Recorder() : Dialog(TEST_TEMPLATE) {}
    std::vector<int> commands, edits, ticks;
    std::vector<bool> onUiThread;

protected:
    void OnCommand(int id) override {
        commands.push_back(id);
        // thread() is the thread the dialog belongs to, so this shows whether a command sent from
        // elsewhere was moved there before it ran.
        onUiThread.push_back(QThread::currentThread() == thread());
    }
    void OnEditChange(int id) override { edits.push_back(id); }
    void OnTimer(int id) override { ticks.push_back(id); }
};

TEST(DialogUnits, ConvertWithRounding) {
    // With a base of 6 by 13, x is scaled by 6/4 and y by 13/8. Y(202) is 328.25 and becomes 328,
    // while X(-3) is -4.5 and becomes -5: halves move away from zero on the negative side too.
    const DialogBaseUnits units{6, 13};
    EXPECT_EQ(units.X(4), 6);
    EXPECT_EQ(units.X(315), 473); // 472.5 rounds away from zero
    EXPECT_EQ(units.Y(8), 13);
    EXPECT_EQ(units.Y(202), 328);
    EXPECT_EQ(units.X(-3), -5);
}

TEST(Dialog, BuildsControlsFromTheTemplate) {
    Dialog main(102);
    EXPECT_EQ(main.windowTitle(), "Tarvo");
    auto* rx = main.ControlAs<QLabel>(1019);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->text(), "R:0");
    const DialogBaseUnits& u = main.BaseUnits();
    // The right and bottom edges are converted from 27 + 49 and 0 + 11, not from the width and
    // height. The - 1 is there because a QRect built from two points includes the second one.
    EXPECT_EQ(rx->geometry(),
              QRect(QPoint(u.X(27), u.Y(0)), QPoint(u.X(27 + 49) - 1, u.Y(11) - 1)));
    EXPECT_EQ(main.size(), QSize(u.X(315), u.Y(202)));
    EXPECT_EQ(main.Control(1000), nullptr); // the view is supplied by the window

    Recorder d;
    auto* custom = new QLabel("view");
    d.AttachControl(13, custom);
    EXPECT_EQ(d.Control(13), custom);
    EXPECT_EQ(custom->geometry(), d.ControlRect(*TEST_TEMPLATE.Control(13)));
    EXPECT_TRUE(d.Control(12)->isHidden());
    EXPECT_EQ(d.ControlAs<QLineEdit>(10)->maxLength(), 8);
    EXPECT_THROW(Dialog(4242), std::logic_error);
}

TEST(Dialog, UnitsComeFromTheDialogFontAsWindowsMeasuresThem) {
    for (const int id : {100, 102, 129, 130, 138}) {
        Dialog d(id);
        EXPECT_EQ(d.font().pointSize(), d.Template().fontPoints);
        const QFontMetrics metrics(d.font());
        // 52 letters divided by 26 give twice the average width, and (n + 1) / 2 halves that,
        // rounding up: a total of 338 gives 13, then 7. Dividing by 52 at once would truncate to
        // 6.
        const int letters = metrics.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        EXPECT_EQ(d.BaseUnits().charWidth, (letters / 26 + 1) / 2) << id;
        EXPECT_EQ(d.BaseUnits().charHeight, metrics.height()) << id;
    }
    // Edges are converted, not sizes: controls that touch in dialog units never overlap, as the
    // send panel's buttons 12 (y 155, 12 high) and 13 (y 167).
    Dialog panel(138);
    // A vertical dialog unit is an eighth of the character height, so eight successive offsets
    // cover every remainder the rounding can meet.
    for (int dy = 0; dy < 8; ++dy) {
        const ControlTemplate a{1, ControlKind::PushButton, "", 0, 155 + dy, 10, 12};
        const ControlTemplate b{2, ControlKind::PushButton, "", 0, 167 + dy, 10, 12};
        EXPECT_FALSE(panel.ControlRect(a).intersects(panel.ControlRect(b))) << dy;
        EXPECT_EQ(panel.ControlRect(a).bottom() + 1, panel.ControlRect(b).top()) << dy;
    }
}

TEST(Dialog, EditChangesFireExceptInTheBulkExchange) {
    Recorder d;
    d.SetControlText(10, "one");
    EXPECT_EQ(d.edits, (std::vector<int>{10}));
    {
        // The guard works for as long as it lives, hence the inner braces. Text and check state
        // set meanwhile are stored, and the notifications are dropped rather than delayed: the
        // count is still 1 after the block.
        Dialog::BulkExchange quiet(d);
        d.SetControlText(10, "two");
        d.SetChecked(12, true);
    }
    EXPECT_EQ(d.edits.size(), 1u);
    EXPECT_EQ(d.ControlText(10), "two");
    EXPECT_TRUE(d.IsChecked(12));
    d.SetControlText(10, "three");
    EXPECT_EQ(d.edits.size(), 2u);
}

TEST(Dialog, PostedBackspaceRemovesTheLastCharacter) {
    Recorder d;
    auto* edit = d.ControlAs<QLineEdit>(10);
    edit->setText("AAg");
    // setText leaves the cursor at the end, so the backspace takes the g.
    Dialog::PostBackspace(edit);
    EXPECT_EQ(edit->text(), "AAg"); // posted, not sent
    PumpUntil([&] { return edit->text() == "AA"; });
    EXPECT_EQ(edit->text(), "AA");
}

TEST(Dialog, TimersById) {
    Recorder d;
    d.SetTimer(3, 5);
    d.SetTimer(3, 5); // replaces, does not add a second timer
    d.SetTimer(4, 5);
    PumpUntil([&] { return d.ticks.size() >= 6; });
    d.KillTimer(3);
    EXPECT_FALSE(d.TimerRunning(3));
    EXPECT_TRUE(d.TimerRunning(4));
    const auto threes = std::count(d.ticks.begin(), d.ticks.end(), 3);
    const auto fours = std::count(d.ticks.begin(), d.ticks.end(), 4);
    EXPECT_LE(std::abs(threes - fours), 2); // one timer each
    // Ticks of timer 3 recorded before KillTimer are discarded, so the ones that follow must all
    // come from timer 4.
    d.ticks.clear();
    PumpUntil([&] { return d.ticks.size() >= 3; });
    EXPECT_EQ(std::count(d.ticks.begin(), d.ticks.end(), 3), 0);
}

TEST(Dialog, CommandsPostedAndSent) {
    Recorder d;
    d.PostCommand(1003);
    EXPECT_TRUE(d.commands.empty());
    PumpUntil([&] { return !d.commands.empty(); });
    EXPECT_EQ(d.commands, (std::vector<int>{1003}));

    d.SendCommand(1008); // same thread: at once
    EXPECT_EQ(d.commands.back(), 1008);

    // From another thread the sender waits until the window's thread ran the command.
    std::atomic<bool> returned{false};
    std::size_t seenOnReturn = 0;
    // The size is read on the sender's thread as soon as SendCommand returns. It is 3 only if the
    // window has already run the command: 1003 posted, 1008 sent, 1003 from here.
    std::thread sender([&] {
        d.SendCommand(1003);
        seenOnReturn = d.commands.size();
        returned = true;
    });
    // This thread has to pump events before join(): the sender is blocked until its command runs
    // here, so joining first would leave each thread waiting for the other.
    PumpUntil([&] { return returned.load(); });
    sender.join();
    EXPECT_EQ(seenOnReturn, 3u);
    EXPECT_EQ(d.onUiThread, (std::vector<bool>{true, true, true}));

    static_cast<QAbstractButton*>(d.Control(11))->click();
    EXPECT_EQ(d.commands.back(), 11);
}

TEST(Prompts, HandlersAnswerInsteadOfDialogs) {
    std::vector<MessageRequest> messages;
    SetMessageHandler([&](const MessageRequest& r) { messages.push_back(r); });
    SetFileHandler([](const FileRequest& r) -> std::optional<QString> {
        return r.kind == FileChoice::Open ? std::optional<QString>("/tmp/x") : std::nullopt;
    });
    ShowMessage(nullptr, "Input Must: 0~9", "Warning:", MessageIcon::Warning);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, "Warning:");
    EXPECT_EQ(messages[0].icon, MessageIcon::Warning);
    EXPECT_EQ(ChooseFile(nullptr, FileChoice::Open, "", ""), QString("/tmp/x"));
    EXPECT_EQ(ChooseFile(nullptr, FileChoice::Save, "", ""), std::nullopt);
    // The message handler refers to the local messages vector, so it must be gone before the test
    // returns.
    SetMessageHandler(nullptr);
    SetFileHandler(nullptr);
}

TEST(Icons, EveryIconIdHasAPicture) {
    for (int id : {128, 131, 132, 133, 134, 135, 136, 139, 140}) {
        EXPECT_FALSE(ProgramIcon(id).isNull()) << id;
    }
    EXPECT_TRUE(ProgramIcon(999).isNull());
    const QPixmap strip = TitleAnimationStrip();
    EXPECT_EQ(strip.size(), QSize(159, 33));
    for (int frame = 0; frame < TITLE_ANIM_FRAMES; ++frame) {
        EXPECT_FALSE(TitleAnimationFrame(frame).isNull());
    }
    // Distinct pictures for the distinct states of the port button.
    EXPECT_NE(ProgramIcon(133).pixmap(16).toImage(), ProgramIcon(140).pixmap(16).toImage());
    EXPECT_NE(ProgramIcon(139).pixmap(16).toImage(), ProgramIcon(140).pixmap(16).toImage());
}

} // namespace
