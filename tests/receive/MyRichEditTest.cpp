/*
 * Drives a CMyRichEdit through a fake host and checks its context menu, its find with colours, and
 * the saving of selected hex digits as bytes. A test puts text into the view, selects part of it
 * and calls the command. The result is read back from the view's text, colours and selection, from
 * the statuses the host recorded, or from the file that was written. Questions and messages that
 * would open a window go to handlers the test installs and takes out again. Finds over short text
 * finish inside the call, while a long one needs the event loop to run before its count is there.
 */
#include "receive/MyRichEdit.h"

#include "platform/Text.h"
#include "platform/window/Prompts.h"
#include "tests/support/FifoRescue.h"
#include "tests/support/StampedBytes.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QThread>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stands in for the window: it answers the view's questions from plain fields and records its
// requests, so a test sets the state first and counts the calls afterwards.
class Host : public ReceiveViewHost {
public:
    // Starts above zero because with zero the context menu is empty, and most tests here do not
    // care about the drained count.
    uint64_t drained = 1;
    bool hex = false;
    // Each entry is the text and its duration in milliseconds, in the order shown; back() is the
    // latest status.
    std::vector<std::pair<QString, int>> statuses;
    int clears = 0;

    uint64_t DrainedCount() override { return drained; }
    bool HexShown() override { return hex; }
    void ShowStatusFor(const QString& text, int ms) override { statuses.emplace_back(text, ms); }
    void PostClearDisplay() override { ++clears; }
    void TimeStampsChanged() override { ++stampChanges; }
    int stampChanges = 0;
    void ShowPlot() override { ++plots; }
    int plots = 0;
};

// Reduces a menu to its ids, so one comparison checks both which items are there and their order.
std::vector<int> Ids(const std::vector<MenuItem>& items) {
    std::vector<int> ids;
    for (const MenuItem& item : items) {
        ids.push_back(item.id);
    }
    return ids;
}

// Every test gets its own host and view. The size is fixed so that a click at (5, 5) falls inside
// the viewport.
class ViewTest : public ::testing::Test {
protected:
    ViewTest() { view.resize(400, 300); }
    void Show(const QString& text) { view.AppendText(text); }
    // Selects the first occurrence, matching case. ASSERT_GE in a helper leaves only the helper,
    // so after a miss the test goes on with the old selection, though it is already marked as
    // failed.
    void Select(const QString& text) {
        const qsizetype at = view.ToPlainText().indexOf(text);
        ASSERT_GE(at, 0);
        view.SetSelection(at, at + text.size());
    }
    // Must stay declared before the view, which is constructed with a reference to it: members are
    // built in this order and destroyed in reverse.
    Host host;
    CMyRichEdit view{host};
};

// Walks one view through its states in turn; each step builds on the selection, hex flag and
// highlight left by the one before, so the order of the blocks matters.
TEST_F(ViewTest, ContextMenuItemsFollowTheState) {
    Show("AB ab aB 0123456789");
    host.drained = 0;
    EXPECT_TRUE(view.ContextMenuItems().empty()); // nothing drained yet: no menu

    host.drained = 5;
    // Without a selection there are only the items that need none; the 0 entry stands between the
    // two groups.
    EXPECT_EQ(Ids(view.ContextMenuItems()), (std::vector<int>{104, 105, 0, 109, 110}));

    Select("0123456789");
    auto items = view.ContextMenuItems();
    EXPECT_EQ(Ids(items), (std::vector<int>{103, 108, 104, 105, 0, 109, 110}));
    EXPECT_EQ(items[0].text, "C&opy");
    // The dots come at ten characters even though nothing was cut off; the nine characters of the
    // next selection are shown without them.
    EXPECT_EQ(items[1].text, "Find: 0123456789...");
    EXPECT_EQ(items[2].text, "Clear Display");
    EXPECT_EQ(items[3].text, "Select &All");

    Select("012345678");
    EXPECT_EQ(view.ContextMenuItems()[1].text, "Find: 012345678");

    host.hex = true;
    // Leaves a highlight behind, which is what item 107 depends on below.
    view.FindAndHighlight();
    EXPECT_EQ(Ids(view.ContextMenuItems()),
              (std::vector<int>{103, 108, 107, 106, 104, 105, 0, 109, 110}));
    // An empty range drops the selection but not the highlight: 103, 108 and 106 go, while 107
    // stays.
    view.SetSelection(3, 3);
    EXPECT_EQ(Ids(view.ContextMenuItems()), (std::vector<int>{107, 104, 105, 0, 109, 110}));

    // "Time Stamps" is a check item that tells the host when it changes; "Plot..." after it
    // asks the host for the plot.
    const auto stamps = [&] { return view.ContextMenuItems().end()[-2]; };
    // The lambda builds a new menu on each call and returns a copy of its last item but one, so
    // the checked state is current and does not refer into the temporary list.
    EXPECT_EQ(stamps().text, "Time Stamps");
    EXPECT_EQ(stamps().checked, std::optional<bool>(false));
    view.OnMenuCommand(ID_VIEW_TIME_STAMPS);
    EXPECT_TRUE(view.m_timeStamps);
    EXPECT_EQ(host.stampChanges, 1);
    EXPECT_EQ(stamps().checked, std::optional<bool>(true));
    EXPECT_EQ(view.ContextMenuItems().back().text, "&Plot...\tCtrl+P");
    view.OnMenuCommand(ID_VIEW_PLOT);
    EXPECT_EQ(host.plots, 1);

    view.OnMenuCommand(ID_VIEW_CLEAR);
    EXPECT_EQ(host.clears, 1);
    view.OnMenuCommand(ID_VIEW_SELECT_ALL);
    EXPECT_EQ(view.SelectedText(), view.ToPlainText());
}

// Takes the whole path from the mouse event to the command, with the menu handler in the place of
// the user who picks an item.
TEST_F(ViewTest, RightClickRunsTheChosenItem) {
    Show("abc abc");
    Select("abc");
    std::vector<int> offered;
    SetMenuHandler([&](const MenuRequest& r) -> std::optional<int> {
        // Keeps what the menu offered, to be compared after the click; the returned id is the item
        // that counts as chosen.
        offered = Ids(r.items);
        return ID_VIEW_FIND;
    });
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    // sendEvent delivers directly and returns when the view has handled the press, so the results
    // can be checked at once.
    QCoreApplication::sendEvent(view.viewport(), &press);
    // The handler holds a reference to a local variable, so it must be gone before the test
    // returns.
    SetMenuHandler(nullptr);
    EXPECT_EQ(offered, (std::vector<int>{103, 108, 104, 105, 0, 109, 110}));
    EXPECT_EQ(view.m_findColorIndex, 1);
    ASSERT_FALSE(host.statuses.empty());
    EXPECT_EQ(host.statuses.back().first, "Find SelCnt = 2");
}

TEST_F(ViewTest, FindCountsCaseInsensitiveNonOverlapping) {
    struct Case {
        QString text, needle;
        int count;
    };
    // Case is ignored, so all three pairs count in the first text. In "aaa" the search goes on
    // behind the match at 0, where a single "a" is left, which gives 1 and not 2.
    const Case cases[] = {{"AB ab aB", "ab", 3}, {"aaa", "aa", 1}, {"xyz", "xyz", 1}};
    for (const Case& c : cases) {
        view.Clear();
        // Set by hand so that each text starts from the same colour step, whatever the find before
        // it left.
        view.m_findColorIndex = 0;
        Show(c.text);
        Select(c.needle);
        view.FindAndHighlight();
        EXPECT_EQ(host.statuses.back().first, QString("Find SelCnt = %1").arg(c.count))
            << c.text.toStdString();
        EXPECT_EQ(host.statuses.back().second, 10000);
    }
    // The occurrences get the colour; other text keeps none.
    view.Clear();
    view.m_findColorIndex = 0;
    Show("AB ab aB x");
    // Picks the lower-case pair at 3, so the matches at 0 and 6 are found only by ignoring case.
    // Position 7 is the last letter of the third match and 9 is the "x".
    Select("ab");
    view.FindAndHighlight();
    EXPECT_EQ(view.BackgroundAt(0), ColorFromRef(FIND_COLORS[1]));
    EXPECT_EQ(view.BackgroundAt(7), ColorFromRef(FIND_COLORS[1]));
    EXPECT_NE(view.BackgroundAt(9), ColorFromRef(FIND_COLORS[1]));
    EXPECT_EQ(view.SelectedText(), "ab"); // the selection is kept
}

// Index 0 stands for no highlight and finds use 1 to 6, so the seventh find is back at 1.
TEST_F(ViewTest, FindColoursCycleAndAFailedFirstFindKeepsOne) {
    Show("word");
    Select("word");
    std::vector<int> indexes;
    for (int i = 0; i < 7; ++i) {
        view.FindAndHighlight();
        indexes.push_back(view.m_findColorIndex);
        EXPECT_EQ(view.BackgroundAt(0), ColorFromRef(FIND_COLORS[view.m_findColorIndex]));
    }
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 3, 4, 5, 6, 1}));

    view.ClearFindColor();
    EXPECT_EQ(view.m_findColorIndex, 0);
    EXPECT_FALSE(view.BackgroundAt(0).isValid()); // the view's own background shows
    EXPECT_FALSE(view.HasSelection());
    EXPECT_EQ(view.SelectionStart(), 0);

    // A find without result takes its colour step back, but never below 1.
    EXPECT_EQ(view.HighlightText("absent"), 0);
    EXPECT_EQ(view.m_findColorIndex, 1);
    EXPECT_EQ(host.statuses.back().first, "Find SelCnt = 0");
    // Two hits move the index from 1 to 3. The miss that follows goes to 4 and back to 3, and the
    // colour already on "word" stays as it was.
    view.HighlightText("word");
    view.HighlightText("word");
    EXPECT_EQ(view.m_findColorIndex, 3);
    view.HighlightText("absent");
    EXPECT_EQ(view.m_findColorIndex, 3);
    EXPECT_EQ(view.BackgroundAt(0), ColorFromRef(FIND_COLORS[3]));
}

// The hex view with time stamps, then a note of the program's own: only the received bytes
// whose two digits are selected are saved, never a stamp's digits or the note's.
TEST_F(ViewTest, SaveSelectionAsBinary) {
    // The save writes into the working directory. The bare file names used below for reading and
    // removing also depend on it.
    testsupport::ScopedWorkDir work;
    testsupport::StampedBytes source;
    source.bytes = "\x41\x42\x0D\x0A\x43\x44\x45";
    const int64_t second = 1'765'000'000'000; // ms since the epoch
    // Gives the offset of a first byte and its arrival time. Offset 5 is the byte 44, and 2345 ms
    // past the second makes its stamp end in ".345]".
    source.arrivals = {{0, second + 12, true}, {5, second + 2345, true}};
    view.AppendSource(source, 0, source.bytes.size(), RichForm::Hex, true);
    // This note looks like hex digits but was not received, so nothing in it may reach a file.
    Show("\nzz 41 42\n");
    ASSERT_TRUE(view.ToPlainText().contains(".345] 44 45 \nzz 41 42\n"));
    struct Case {
        QString selection;
        QByteArray bytes;
    };
    // A byte counts only with both digits selected: "1 42 0D" starts at the second digit of 41 and
    // yields 42 0D, and "0A 4" ends in the middle of 43 and yields 0A. In "345] 44 45" the stamp's
    // own 45 must not be taken for a byte.
    const Case cases[] = {{view.ToPlainText(), QByteArray("\x41\x42\x0D\x0A\x43\x44\x45", 7)},
                          {"41 42 0D 0A ", QByteArray("\x41\x42\x0D\x0A", 4)},
                          {"1 42 0D", QByteArray("\x42\x0D", 2)},
                          {"0A 4", QByteArray("\x0A", 1)},
                          {"345] 44 45", QByteArray("\x44\x45", 2)},
                          {"43 \n[", QByteArray("\x43", 1)},
                          {"zz 41 42", QByteArray()}};
    for (const Case& c : cases) {
        Select(c.selection);
        view.SaveSelAsBin();
        // Also holds for the note alone: a selection without received bytes still saves, as an
        // empty file.
        EXPECT_EQ(host.statuses.back(), std::make_pair(QString("Save bin File Ok"), 5000));
        const QStringList files = QDir(work.Path().c_str()).entryList({"SavedFile*.bin"});
        ASSERT_EQ(files.size(), 1);
        EXPECT_TRUE(
            QRegularExpression("^SavedFile\\d\\d_\\d{4}_\\d{6}\\.bin$").match(files[0]).hasMatch());
        EXPECT_EQ(QByteArray::fromStdString(testsupport::ReadFile(files[0].toStdString())), c.bytes)
            << c.selection.toStdString();
        // The next case expects exactly one file, so this one has to go first.
        QFile::remove(files[0]);
    }
}

// In a working folder others can write to (as /tmp), whatever stands under the name the save
// takes: only a regular file of the user's own is written, never through another user's link,
// and a FIFO is not waited on.
TEST_F(ViewTest, SaveSelectionWritesOnlyTheUsersOwnRegularFile) {
    constexpr uid_t OTHER_USER = 65534; // nobody
    testsupport::ScopedWorkDir work;
    // Holds the file the planted links point to, outside the working folder, so that writing
    // through a link would show there.
    testsupport::TempDir elsewhere;
    ::chmod(work.Path().c_str(), 01777);
    const std::string victim = elsewhere.File("victim.txt");
    struct Case {
        const char* name;
        // Giving a file or link to another user takes root, so such cases are left out for an
        // ordinary user.
        bool needsRoot;
        void (*plant)(const std::string& path, const std::string& victim);
        const char* error; // in the message
    };
    const Case cases[] = {
        {"FIFO", false, [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0666); },
         "6 (Not a regular file)"},
        {"link to a device", false,
         [](const std::string& p, const std::string&) { ::symlink("/dev/zero", p.c_str()); },
         "6 (Not a regular file)"},
        {"link planted by another user", true,
         [](const std::string& p, const std::string& v) {
             ::symlink(v.c_str(), p.c_str());
             // lchown changes the owner of the link itself; chown would follow it and give away
             // the victim instead. The result is kept only to satisfy the compiler.
             [[maybe_unused]] int r = ::lchown(p.c_str(), OTHER_USER, OTHER_USER);
         },
         "5 (Permission denied)"},
        {"another user's file", true,
         [](const std::string& p, const std::string&) {
             testsupport::WriteFile(p, "theirs");
             ::chmod(p.c_str(), 0666);
             // Mode 0666 would let anyone write the file, so the refusal can only be about who
             // owns it.
             [[maybe_unused]] int r = ::chown(p.c_str(), OTHER_USER, OTHER_USER);
         },
         "5 (Permission denied)"},
    };
    std::vector<MessageRequest> messages;
    SetMessageHandler([&](const MessageRequest& r) { messages.push_back(r); });
    Show("41 42");
    Select("41 42");
    int skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            ++skipped;
            continue;
        }
        // Written anew for each case, so a change found below belongs to this case.
        testsupport::WriteFile(victim, "precious");
        // The name follows the clock: the same stands under each name the save may take.
        std::vector<std::string> names;
        const std::time_t now = std::time(nullptr);
        // Seven names, from one second back to five ahead: whichever second the save falls in, it
        // meets a planted entry rather than a free name.
        for (std::time_t t = now - 1; t <= now + 5; ++t) {
            names.push_back((work.Path() / ("SavedFile" + TimestampText(t) + ".bin")).string());
            c.plant(names.back(), victim);
        }
        messages.clear();
        host.statuses.clear();
        // Opening a FIFO for writing can wait for a reader without end. The rescue lets the test
        // go on and report that instead of hanging.
        testsupport::FifoRescue rescue(names);
        view.SaveSelAsBin();
        EXPECT_FALSE(rescue.Rescued()) << "the save waited in open";
        EXPECT_EQ(testsupport::ReadFile(victim), "precious");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].text.startsWith("Save Bin,Can't open file " +
                                                QString::fromStdString(work.Path().string()) +
                                                "/SavedFile"));
        EXPECT_TRUE(messages[0].text.endsWith(
            QStringLiteral(".bin, error = %1\n").arg(QLatin1String(c.error))))
            << messages[0].text.toStdString();
        // The success status must not appear next to the error message.
        EXPECT_TRUE(host.statuses.empty());
        // The next case may plant under the same names, and neither mkfifo nor symlink replaces an
        // existing entry.
        for (const std::string& name : names) {
            ::unlink(name.c_str());
        }
    }
    SetMessageHandler(nullptr);
    // Comes after the loop so that the cases which need no root have run and can fail before the
    // test is reported as skipped.
    if (skipped > 0) {
        GTEST_SKIP() << "another user's file or link needs root to make";
    }
}

// The save must give one warning with the full path and the system's reason, and no success
// status.
TEST_F(ViewTest, SaveIntoAnUnwritableDirectoryTellsWhy) {
    testsupport::ScopedWorkDir work;
    // Declared after the working directory, so it ends before it.
    testsupport::ReadOnlyDir readOnly(work.Path());
    // Permission bits do not hold root back, so it has to be checked that the directory really
    // refuses new files.
    if (!readOnly.Effective()) {
        GTEST_SKIP() << "cannot make a directory read-only for this user here";
    }
    std::vector<MessageRequest> messages;
    SetMessageHandler([&](const MessageRequest& r) { messages.push_back(r); });
    Show("41 42");
    Select("41 42");
    host.statuses.clear();
    view.SaveSelAsBin();
    SetMessageHandler(nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].text.startsWith(
        "Save Bin,Can't open file " + QString::fromStdString(work.Path().string()) + "/SavedFile"));
    // A read-only folder refuses with EACCES, one made immutable (as root) with EPERM.
    EXPECT_TRUE(messages[0].text.endsWith(".bin, error = 5 (Permission denied)\n") ||
                messages[0].text.endsWith(".bin, error = 5 (Operation not permitted)\n"))
        << messages[0].text.toStdString();
    EXPECT_EQ(messages[0].icon, MessageIcon::Warning);
    EXPECT_TRUE(host.statuses.empty());
}

} // namespace

TEST_F(ViewTest, ALongFindRunsBehindTheWindowAndANewFindOrAClearCancelsIt) {
    view.m_findAtOnce = 1000; // everything below counts as long
    QString text;
    // Every word takes five characters, so word i starts at 5 * i. "Mark " stands at each i
    // divisible by 7, from 0 to 19999, which makes 19999 / 7 + 1 = 2858 matches.
    for (int i = 0; i < 20000; ++i) {
        text += i % 7 == 0 ? QStringLiteral("Mark ") : QStringLiteral("line ");
    }
    Show(text);
    // Keeps the event loop running while the find is busy, and gives up after 20 seconds so that a
    // stuck find fails the test rather than hanging it.
    const auto waitDone = [this] {
        QDeadlineTimer deadline(20000);
        while (view.FindBusy() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return !view.FindBusy();
    };

    // Started, then replaced by another find before it ends: only the second one counts.
    EXPECT_EQ(view.HighlightText("line"), -1);
    EXPECT_TRUE(view.FindBusy());
    EXPECT_EQ(view.HighlightText("MARK"), -1);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(host.statuses.back().first, "Find SelCnt = 2858");
    // The replaced find had already taken colour 1 and does not give it back, so the second one
    // has colour 2.
    EXPECT_EQ(view.m_findColorIndex, 2);
    const QColor second = ColorFromRef(FIND_COLORS[2]);
    EXPECT_EQ(view.BackgroundAt(0), second);
    // 35 is the start of word 7, the second "Mark".
    EXPECT_EQ(view.BackgroundAt(35), second);
    EXPECT_FALSE(view.BackgroundAt(5).isValid()); // "line" was never highlighted

    // A clear takes the running find with it: no count, no colours on what comes next.
    const size_t statuses = host.statuses.size();
    view.HighlightText("line");
    view.Clear();
    EXPECT_FALSE(view.FindBusy());
    // The same text again: a find that survived the clear would have something to colour, at
    // position 5 for one.
    Show(text);
    // Gives a find that was not really cancelled the chance to report or colour before the checks.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(host.statuses.size(), statuses);
    EXPECT_FALSE(view.BackgroundAt(5).isValid());
}
