// The right bar on the offscreen platform, in a small stand-in main window that holds a real
// receive pipeline and view, fed by the device simulator through a real port.
#include "panels/RightDlg.h"

#include "platform/Text.h"
#include "platform/window/Prompts.h"
#include "port/PosixPort.h"
#include "receive/MyRichEdit.h"
#include "receive/ReceivePipeline.h"
#include "resources/Icons.h"
#include "serial/Comx.h"
#include "settings/CharFormat.h"
#include "tests/support/CaughtPrompts.h"
#include "tests/support/FifoRescue.h"
#include "tests/support/PortsWorld.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"
#include "tools/DeviceSim.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

using testsupport::Pump;
using testsupport::PumpUntil;

namespace {

// The main window as far as the right bar sees it.
class FakeMain : public QWidget, public RightBarHost, public ReceiveSink, public ReceiveViewHost {
public:
    FakeMain() {
        m_view = new CMyRichEdit(*this, this);
        m_view->setGeometry(0, 0, 400, 300);
        m_bar = new CRightDlg(*this, this);
        m_rx.Initialise(115200);
        // Received bytes reach the view and the "R:" label through this timer, on the window's own
        // thread. A test that waits for either has to run the event loop, which is what Pump and
        // PumpUntil are for.
        connect(&m_drain, &QTimer::timeout, this, [this] { m_rx.DrainReceived(); });
        m_drain.start(100);
    }

    // RightBarHost
    ReceivePipeline& ReceiveStore() override { return m_rx; }
    CMyRichEdit& ReceiveView() override { return *m_view; }
    const CharFormat& ReceiveFormat() override { return m_format; }
    void SetHexView(bool hex) override { m_hexView = hex ? 1 : 0; }
    bool RxPaused() override { return m_rxPaused != 0; }
    void SetRxPaused(bool paused) override { m_rxPaused = paused ? 1 : 0; }
    void ResetTxCount() override { m_txCount = 0; }
    void UpdateRxCount() override { ShowRxCount(m_rx.ReceivedCount()); }
    void UpdateTxCount() override { m_txLabel = QStringLiteral("S:%1").arg(m_txCount); }
    void ShowStatusFor(const QString& text, int ms) override {
        m_status = text;
        m_statusMs = ms;
    }
    // Goes by the global port pointer, which is null outside SetUp and TearDown, so the null check
    // comes first.
    bool PortOpen() override { return g_pComx != nullptr && g_pComx->IsOpen(); }
    void SetPortStateIcon(int id) override { m_icon = id; }
    void ToggleCompact() override { ++m_compactCalls; }
    void ToggleBottomBar() override { ++m_bottomBarCalls; }
    void RepaintMainWindow() override { ++m_repaints; }
    std::string OpenFileDir() override { return m_openFileDir; }

    // ReceiveSink
    CommandWord CurrentCommandWord() override { return {}; }
    // The features driven by command words are switched off, so received text can't clear or
    // expand anything behind a test's back.
    bool ClearOnCommand() override { return false; }
    bool ExpandOnCommand() override { return false; }
    void SendClearCommand() override {}
    void SendExpandCommand() override {}
    bool Paused() override { return m_rxPaused != 0; }
    bool HexView() override { return m_hexView != 0; }
    // The pipeline asks here where received bytes should go. With a path they are written to that
    // file and stay out of the view; with an empty text they are shown.
    std::string CaptureFile() override { return m_bar->CaptureFile(); }
    void CaptureFailed(bool opened, int error) override { m_bar->CaptureFailed(opened, error); }
    void AppendToView(const char* text, std::size_t length) override {
        m_view->AppendUtf8(QByteArrayView(text, static_cast<qsizetype>(length)));
    }
    void ShowRxCount(uint64_t count) override { m_rxLabel = QStringLiteral("R:%1").arg(count); }
    // Counts just the notices that the store became full, not those that it has room again.
    void ShowStoreFull(bool full) override { m_storeFullNotes += full ? 1 : 0; }

    // ReceiveViewHost
    uint64_t DrainedCount() override { return m_rx.DrainedSize(); }
    bool HexShown() override { return m_hexView != 0; }
    // Posted, not run at once: the clear happens when the event loop gets to it, so a caller must
    // pump before looking at the view.
    void PostClearDisplay() override { m_bar->PostCommand(IDC_RIGHT_CLEAR); }
    void TimeStampsChanged() override { m_bar->RerenderReceiveView(); }

    ReceivePipeline m_rx{*this};
    CMyRichEdit* m_view = nullptr;
    CRightDlg* m_bar = nullptr;
    CharFormat m_format;
    std::atomic<int> m_hexView{0};
    std::atomic<int> m_rxPaused{0};
    int64_t m_txCount = 0;
    QString m_rxLabel = "R:0", m_txLabel = "S:0", m_status;
    int m_statusMs = 0;
    int m_icon = 0;
    int m_compactCalls = 0, m_bottomBarCalls = 0, m_repaints = 0, m_storeFullNotes = 0;
    std::string m_openFileDir = "No File Selected";
    QTimer m_drain;
};

class RightBar : public ::testing::Test {
protected:
    // The order matters. The simulated device is plugged in before a port can be opened, and the
    // window exists before the port object because the port is given a pointer to the window's
    // transmit counter and a handler that stores into its pipeline.
    void SetUp() override {
        m_sim = &m_ports.Plug(8);
        m_main = std::make_unique<FakeMain>();
        m_comx = std::make_unique<COMX>();
        m_comx->SetPortOpener(OpenMappedPosixPort);
        g_pComx = m_comx.get();
        m_comx->SetTransmitCounter(&m_main->m_txCount);
        // Counts before storing, and counts whether or not the pipeline keeps the bytes. That lets
        // a test wait for bytes that are dropped and so never show up in the label.
        m_comx->SetReceiveHandler([this](std::size_t n, const unsigned char* data) {
            m_seen += n;
            m_main->m_rx.AppendReceived(n, data);
        });
    }
    // The reverse of SetUp. The port is closed first so that its handler stops using the window,
    // then the global pointer is cleared before its target goes, and the window is destroyed last
    // because the port object holds a pointer into it.
    void TearDown() override {
        if (m_comx) {
            m_comx->Close(500);
        }
        g_pComx = nullptr;
        m_comx.reset();
        m_main.reset();
    }
    // A failed ASSERT leaves just this helper, not the test that called it, so the checks after
    // the call still run.
    void OpenPort() { ASSERT_TRUE(m_comx->Open(8, 115200, 0, 8, 0)); }
    // Sends bytes from the device and waits until they were drained ("R:" shows the total).
    void Receive(const std::string& bytes) {
        // Worked out before sending, since the bytes may be stored as soon as they are sent. It
        // starts from what the store holds, so repeated calls add up: "abc" waits for R:3, and a
        // following "Z" waits for R:4. While receiving is paused the label doesn't move and this
        // would time out.
        const uint64_t total = TotalStored() + bytes.size();
        m_sim->Send(bytes);
        ASSERT_TRUE(PumpUntil([&] {
            return m_main->m_rxLabel == QStringLiteral("R:%1").arg(total);
        })) << m_main->m_rxLabel.toStdString();
    }
    uint64_t TotalStored() { return m_main->m_rx.StoredSize(); }
    CRightDlg& Bar() { return *m_main->m_bar; }
    void Click(int id) { Bar().ControlAs<QAbstractButton>(id)->click(); }
    QString ViewText() { return m_main->m_view->ToPlainText(); }
    // The files a save made in the working directory.
    std::vector<fs::path> SavedFiles() {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(m_work.Path())) {
            if (entry.path().filename().string().starts_with("SavedFile")) {
                out.push_back(entry.path());
            }
        }
        return out;
    }
    // Removes earlier saves first, so that one click must leave exactly one file. Otherwise the
    // result is a text such as "<0 files>", which fails the caller's comparison and shows the
    // count in its message.
    std::string SaveAndRead() {
        for (const fs::path& p : SavedFiles()) {
            fs::remove(p);
        }
        Click(IDC_RIGHT_SAVE);
        const std::vector<fs::path> files = SavedFiles();
        if (files.size() != 1) {
            return "<" + std::to_string(files.size()) + " files>";
        }
        EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                     std::regex(R"(SavedFile\d\d_\d{4}_\d{6}\.txt)")))
            << files[0];
        return ReadFile(files[0].string());
    }

    testsupport::ScopedWorkDir m_work;
    testsupport::PortsWorld m_ports;
    testsupport::TempDir m_files;
    SimDevice* m_sim = nullptr;
    // Declared before m_prompts, which fills it through a reference: members are built in this
    // order and destroyed in reverse, so the list outlives its user.
    std::vector<MessageRequest> m_messages;
    testsupport::CaughtPrompts m_prompts{m_messages};
    std::unique_ptr<FakeMain> m_main;
    std::unique_ptr<COMX> m_comx;
    std::atomic<uint64_t> m_seen{0};
};

TEST_F(RightBar, StartsWithItsControlsAndFlags) {
    EXPECT_TRUE(Bar().Expanded());
    EXPECT_TRUE(Bar().BottomBarVisible());
    EXPECT_EQ(Bar().BarWidth(), Bar().width());
    EXPECT_EQ(Bar().BarHeight(), Bar().height());
    EXPECT_EQ(Bar().width(), Bar().BaseUnits().X(21));
    // The caption names what the next click does, not the present state: "Stop" while bytes are
    // being received, "Recv" while paused.
    EXPECT_EQ(Bar().ControlText(IDC_RIGHT_PAUSE), "Stop");
    EXPECT_EQ(Bar().ControlText(IDC_RIGHT_COMPACT), ">>");
    EXPECT_EQ(Bar().ControlText(IDC_RIGHT_BOTTOM_BAR), "^^");
    EXPECT_FALSE(Bar().IsChecked(IDC_RIGHT_CAPTURE));
    EXPECT_FALSE(Bar().IsChecked(IDC_RIGHT_HEX));
    EXPECT_EQ(Bar().CaptureFile(), "");
}

TEST_F(RightBar, PauseDropsWhatArrivesAndTheIconFollows) {
    // Before any port was opened the icon is always the closed one.
    Click(IDC_RIGHT_PAUSE);
    EXPECT_EQ(Bar().ControlText(IDC_RIGHT_PAUSE), "Recv");
    EXPECT_EQ(m_main->m_icon, ICON_PORT_CLOSED);
    Click(IDC_RIGHT_PAUSE);
    EXPECT_EQ(Bar().ControlText(IDC_RIGHT_PAUSE), "Stop");
    EXPECT_EQ(m_main->m_icon, ICON_PORT_CLOSED);

    OpenPort();
    Receive("abc");
    Click(IDC_RIGHT_PAUSE);
    EXPECT_EQ(m_main->m_rxPaused, 1);
    EXPECT_EQ(m_main->m_icon, ICON_PORT_PAUSED);
    m_sim->Send(std::string(100, 'p'));
    // 3 bytes from "abc" and 100 dropped ones. The label can't be waited for here because it must
    // stay at R:3, so the handler's own count shows that the bytes arrived.
    ASSERT_TRUE(PumpUntil([&] { return m_seen == 103; }));
    Pump(250); // two drains
    EXPECT_EQ(m_main->m_rxLabel, "R:3");
    EXPECT_EQ(ViewText(), "abc");

    Click(IDC_RIGHT_PAUSE);
    EXPECT_EQ(m_main->m_icon, ICON_PORT_RECEIVING);
    Receive("Z");
    // The 100 bytes sent during the pause are gone for good: they were never stored, so resuming
    // doesn't bring them into the save.
    EXPECT_EQ(SaveAndRead(), "abcZ");
    EXPECT_EQ(m_main->m_status, "Save File Ok");
    EXPECT_EQ(m_main->m_statusMs, 3000);
}

TEST_F(RightBar, SaveWritesRawBytesOrHexAfterTheBox) {
    OpenPort();
    // The explicit length keeps the zero byte; without it the string would end after "A".
    Receive(std::string("\x41\x00\x0D\x0A", 4));
    EXPECT_EQ(SaveAndRead(), std::string("\x41\x00\x0D\x0A", 4));
    Bar().SetChecked(IDC_RIGHT_HEX, true); // the box, not the view's mode, decides
    // Three characters a byte, the last byte's space included: 4 bytes make 12 characters.
    EXPECT_EQ(SaveAndRead(), "41 00 0D 0A ");
    EXPECT_EQ(m_main->m_hexView, 0);
    EXPECT_TRUE(m_messages.empty());
}

// The disk may be slow (here a pipe read slowly): while the save waits for it, the store stays
// free, so the monitor thread goes on storing. (A save opens only regular files, so the pipe is
// handed to the store's write directly.)
TEST_F(RightBar, SaveLeavesTheStoreFreeWhileTheDiskTakesIt) {
    std::string data;
    for (int i = 0; i < (1 << 20); ++i) {
        // The pattern repeats every 256 bytes, but i / 256 shifts it by one each time, so
        // neighbouring runs of 256 differ. A run that is lost, doubled or swapped with its
        // neighbour shows up in the comparison.
        data += static_cast<char>(i * 5 + i / 256);
    }
    // An odd piece size keeps the pieces from lining up with block sizes that are powers of two.
    for (std::size_t at = 0; at < data.size(); at += 1023) {
        const std::string chunk = data.substr(at, 1023);
        m_main->m_rx.AppendReceived(chunk.size(),
                                    reinterpret_cast<const unsigned char*>(chunk.data()));
    }
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // Only the read end is non-blocking, so the reader can poll with a time limit. The write end
    // still blocks, which is what makes the save wait.
    ASSERT_EQ(::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK), 0);
    const std::vector<int> fifos = {pipeEnds[0]};
    std::atomic<bool> storeFree{false};
    std::string got;
    // The reader works in three steps: wait for the first bytes without reading them, see whether
    // the store's lock can be had while the writer is stuck, then empty the pipe so that the
    // writer can finish. A Linux pipe holds 64 KiB by default, far less than the 1 MiB being
    // saved.
    std::thread reader([&] {
        std::vector<pollfd> polls;
        for (int fd : fifos) {
            polls.push_back({fd, POLLIN, 0});
        }
        int active = -1;
        for (int round = 0; round < 100 && active < 0; ++round) {
            ::poll(polls.data(), polls.size(), 100);
            for (const pollfd& p : polls) {
                if (p.revents & POLLIN) {
                    active = p.fd;
                }
            }
        }
        if (active < 0) {
            return;
        }
        // Nothing read yet: the pipe fills and the save waits in its write.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < 200 && !storeFree; ++i) {
            // Must be try_lock. If the save held the lock while it waited for the pipe, a plain
            // lock here would wait for the save and the save for this reader, and the test would
            // hang and not fail. The tries last about two seconds, 200 times 10 ms.
            if (g_rxLock.try_lock()) {
                g_rxLock.unlock();
                storeFree = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (storeFree) {
            // Stored in the middle of the save. The save must still write only what was there when
            // it began, so these three bytes count in the store's size but not in the written
            // length.
            m_main->m_rx.AppendReceived(3, reinterpret_cast<const unsigned char*>("new"));
        }
        char buf[65536];
        // Each piece that arrives resets the idle count; fifty waits of 100 ms without data, about
        // five seconds, give up and leave got short.
        for (int idle = 0; got.size() < data.size() && idle < 50;) {
            const ssize_t n = ::read(active, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                idle = 0;
            } else {
                pollfd p{active, POLLIN, 0};
                idle += ::poll(&p, 1, 100) == 0 ? 1 : 0;
            }
        }
    });
    // Runs on this thread and can't return before the reader has made room in the pipe, so the
    // reader has to be started first.
    const ReceivePipeline::StoreWrite written = m_main->m_rx.WriteStore(pipeEnds[1], false);
    ::close(pipeEnds[1]);
    reader.join();
    for (int fd : fifos) {
        ::close(fd);
    }
    EXPECT_TRUE(storeFree) << "the save held the store while the disk took it";
    EXPECT_EQ(got.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure doesn't print a megabyte of binary data, with
    // the size checked separately.
    EXPECT_TRUE(got == data);
    EXPECT_EQ(TotalStored(), data.size() + 3);
    EXPECT_EQ(written.error, 0);
    EXPECT_EQ(written.length, data.size());
}

TEST_F(RightBar, RerenderShowsTheStoreInTheChosenForm) {
    OpenPort();
    Receive(std::string("\x41\x00\x0D\x0A", 4));
    EXPECT_EQ(ViewText(), "A\n"); // the drain drops CR
    Click(IDC_RIGHT_HEX);
    EXPECT_EQ(m_main->m_hexView, 1);
    EXPECT_EQ(ViewText(), "41 00 0D 0A ");
    Click(IDC_RIGHT_HEX);
    EXPECT_EQ(m_main->m_hexView, 0);
    EXPECT_EQ(ViewText(), "A\r\n"); // the re-render keeps CR, drops only zero bytes

    // Bytes stored but not drained yet are shown once, by the next drain, in the new form.
    const unsigned char more[] = {'B', 'C'};
    m_main->m_rx.AppendReceived(2, more);
    Click(IDC_RIGHT_HEX);
    // The re-render stops at what was drained, 4 of the 6 stored bytes. If it took all six, the
    // next drain would show 42 43 a second time. No event loop runs between the append and this
    // check, so the timer can't drain in between.
    EXPECT_EQ(ViewText(), "41 00 0D 0A ");
    ASSERT_TRUE(PumpUntil([&] { return m_main->m_rxLabel == "R:6"; }));
    EXPECT_EQ(ViewText(), "41 00 0D 0A 42 43 ");
}

TEST_F(RightBar, SaveWithNothingReceivedWritesNoFile) {
    Click(IDC_RIGHT_SAVE);
    EXPECT_EQ(m_main->m_status, "No Data to Save");
    EXPECT_EQ(m_main->m_statusMs, 2000);
    EXPECT_TRUE(SavedFiles().empty());

    OpenPort();
    Receive("xyz");
    Click(IDC_RIGHT_CLEAR);
    // The first part left the same text here; without this the check below would pass even if the
    // second click did nothing.
    m_main->m_status.clear();
    Click(IDC_RIGHT_SAVE);
    EXPECT_EQ(m_main->m_status, "No Data to Save");
    EXPECT_TRUE(SavedFiles().empty());
}

TEST_F(RightBar, SaveIntoAFolderThatRefusesFilesTellsWhy) {
    OpenPort();
    Receive("data");
    testsupport::ReadOnlyDir readOnly(m_work.Path());
    // Some accounts, root above all, may write in spite of the permission bits; then there is no
    // refusal to test.
    if (!readOnly.Effective()) {
        GTEST_SKIP() << "cannot make a directory refuse files here";
    }
    Click(IDC_RIGHT_SAVE);
    ASSERT_EQ(m_messages.size(), 1u);
    const std::string text = m_messages[0].text.toStdString();
    // rfind with position 0 tests for a prefix. The time in the file name can't be known exactly,
    // so the message is checked at its start and its end only.
    EXPECT_EQ(text.rfind("Save,Can't open file " + fs::current_path().string() + "/SavedFile", 0),
              0u)
        << text;
    // A read-only folder refuses with EACCES, one made immutable (as root) with EPERM.
    EXPECT_TRUE(text.ends_with(".txt, error = 5 (Permission denied)\n") ||
                text.ends_with(".txt, error = 5 (Operation not permitted)\n"))
        << text;
    EXPECT_EQ(m_messages[0].icon, MessageIcon::Warning);
    EXPECT_EQ(m_messages[0].caption, "Tarvo");
    // A refused save speaks through the message box alone and leaves the status line untouched.
    EXPECT_EQ(m_main->m_status, "");
}

TEST_F(RightBar, SaveThatCannotBeWrittenWholeIsNoSuccess) {
    OpenPort();
    Receive(std::string(100, 'x'));
    // A file size limit makes the write fail part way, as a full disk would.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // Lowers just the soft limit and keeps the hard one, since an ordinary process could not raise
    // the hard limit again afterwards.
    const struct rlimit small = {10, old.rlim_max};
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error: of the 100 bytes, 10 fit and the rest are refused.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Click(IDC_RIGHT_SAVE);
    // Put back before any check, because the limit holds for every file this process writes and a
    // failing ASSERT would leave the test with it still set.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(m_messages.size(), 1u);
    const std::string text = m_messages[0].text.toStdString();
    EXPECT_EQ(text.rfind("Save,Can't write file ", 0), 0u) << text;
    EXPECT_NE(m_main->m_status, "Save File Ok");
}

TEST_F(RightBar, CaptureCancelledLeavesFUnchecked) {
    int asked = 0;
    SetFileHandler([&](const FileRequest& r) -> std::optional<QString> {
        ++asked;
        EXPECT_EQ(r.kind, FileChoice::Save);
        return std::nullopt;
    });
    Click(IDC_RIGHT_CAPTURE);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(Bar().IsChecked(IDC_RIGHT_CAPTURE));
    EXPECT_EQ(Bar().CaptureFileForTest(), "");
}

TEST_F(RightBar, CaptureAppendsToAnExistingFile) {
    const std::string folder = m_files.Path().string();
    const std::string path = m_files.File("capture.txt");
    WriteFile(path, "old\n");
    // The folder of the last opened file is where the dialog starts. The bar also makes it the
    // working directory while the dialog is open.
    m_main->m_openFileDir = folder;
    fs::path cwdDuringDialog;
    QString initial;
    SetFileHandler([&](const FileRequest& r) -> std::optional<QString> {
        // Noted inside the handler, the one moment at which the changed working directory can be
        // seen.
        cwdDuringDialog = fs::current_path();
        initial = r.initialPath;
        return QString::fromStdString(path);
    });
    const fs::path cwd = fs::current_path();
    Click(IDC_RIGHT_CAPTURE);
    EXPECT_TRUE(Bar().IsChecked(IDC_RIGHT_CAPTURE));
    EXPECT_EQ(Bar().CaptureFile(), path);
    EXPECT_EQ(cwdDuringDialog, fs::path(folder));
    EXPECT_EQ(initial.toStdString(), folder);
    // Saves go to the working directory, so a dialog that left it changed would send later saves
    // elsewhere.
    EXPECT_EQ(fs::current_path(), cwd);
    // Choosing the file neither empties it nor adds to it; bytes are appended as they are drained.
    EXPECT_EQ(ReadFile(path), "old\n");

    OpenPort();
    Receive("new bytes");
    EXPECT_EQ(ReadFile(path), "old\nnew bytes");
    EXPECT_EQ(ViewText(), "");

    // Unchecked: capture ends and the bytes show again.
    Click(IDC_RIGHT_CAPTURE);
    EXPECT_EQ(Bar().CaptureFileForTest(), "");
    Receive("shown");
    // The captured bytes don't appear afterwards: ending the capture shows only what arrives from
    // then on.
    EXPECT_EQ(ViewText(), "shown");
    EXPECT_EQ(ReadFile(path), "old\nnew bytes");
}

TEST_F(RightBar, CaptureFileThatCannotBeOpened) {
    const std::string bad = m_files.File("missing-folder/capture.txt");
    SetFileHandler(
        [&](const FileRequest&) -> std::optional<QString> { return QString::fromStdString(bad); });
    Click(IDC_RIGHT_CAPTURE);
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "Rx2File O\t\t\t\t\t\t\t\tpen File Fail!!!\n");
    EXPECT_TRUE(Bar().IsChecked(IDC_RIGHT_CAPTURE));
    EXPECT_EQ(Bar().CaptureFileForTest(), "");
    EXPECT_EQ(Bar().CaptureFile(), "");
}

// What may stand under a name the bar writes to, in a folder others can write to (as /tmp):
// only a regular file of the user's own is written, never through another user's link, and
// nothing waits for a FIFO's reader.
struct PlantCase {
    const char* name;
    // Giving a file or link to another user takes root, so these cases can't be set up by an
    // ordinary account.
    bool needsRoot;
    // Puts something at path; victim is a file of the user's own elsewhere.
    void (*plant)(const std::string& path, const std::string& victim);
    // What must follow "error = ", the number together with the reason in brackets.
    const char* error; // in the message
};

constexpr uid_t OTHER_USER = 65534; // nobody

const PlantCase PLANT_CASES[] = {
    {"FIFO", false,
     [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0666); },
     "6 (Not a regular file)"},
    {"link to a device", false,
     [](const std::string& path, const std::string&) { ::symlink("/dev/zero", path.c_str()); },
     "6 (Not a regular file)"},
    {"link planted by another user", true,
     [](const std::string& path, const std::string& victim) {
         ::symlink(victim.c_str(), path.c_str());
         // lchown changes the link itself; chown would follow it and give the victim file away.
         // The result is kept in a variable because the C library may warn when it is ignored.
         [[maybe_unused]] int r = ::lchown(path.c_str(), OTHER_USER, OTHER_USER);
     },
     "5 (Permission denied)"},
    {"another user's file", true,
     [](const std::string& path, const std::string&) {
         WriteFile(path, "theirs");
         ::chmod(path.c_str(), 0666);
         // Mode 0666 would let anyone write, so the refusal rests on who owns the file.
         [[maybe_unused]] int r = ::chown(path.c_str(), OTHER_USER, OTHER_USER);
     },
     "5 (Permission denied)"},
};

bool Skip(const PlantCase& c) {
    return c.needsRoot && ::geteuid() != 0;
}

TEST_F(RightBar, SaveWritesOnlyTheUsersOwnRegularFile) {
    OpenPort();
    Receive("data");
    ::chmod(m_work.Path().c_str(), 01777); // a folder everyone may write to, as /tmp
    const std::string victim = m_files.File("victim.txt");
    int skipped = 0;
    for (const PlantCase& c : PLANT_CASES) {
        SCOPED_TRACE(c.name);
        if (Skip(c)) {
            ++skipped;
            continue;
        }
        WriteFile(victim, "precious");
        // The save's file name follows the clock: the same stands under each name it may take.
        std::vector<std::string> names;
        const std::time_t now = std::time(nullptr);
        // Seven names, from one second back to five ahead, so the planted thing is met even if the
        // clock moves on between here and the click.
        for (std::time_t t = now - 1; t <= now + 5; ++t) {
            names.push_back((m_work.Path() / ("SavedFile" + TimestampText(t) + ".txt")).string());
            c.plant(names.back(), victim);
        }
        m_messages.clear();
        m_main->m_status.clear();
        // Opening a FIFO for writing waits until someone reads it, which would hang this thread in
        // the click. The rescue has to stand ready before the click, and it tells afterwards
        // whether it was needed.
        testsupport::FifoRescue rescue(names);
        Click(IDC_RIGHT_SAVE);
        EXPECT_FALSE(rescue.Rescued()) << "the save waited in open";
        EXPECT_EQ(ReadFile(victim), "precious");
        ASSERT_EQ(m_messages.size(), 1u);
        const std::string text = m_messages[0].text.toStdString();
        EXPECT_EQ(text.rfind("Save,Can't open file " + m_work.Path().string() + "/SavedFile", 0),
                  0u)
            << text;
        EXPECT_TRUE(text.ends_with(".txt, error = " + std::string(c.error) + "\n")) << text;
        EXPECT_EQ(m_main->m_status, "");
        for (const std::string& name : names) {
            struct stat st {};
            // lstat looks at the name itself and doesn't follow links, so only a real file is read
            // here. That is the case of another user's file, whose content must be unchanged. Each
            // name is then removed to make room for the next case.
            if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(ReadFile(name), "theirs");
            }
            ::unlink(name.c_str());
        }
    }
    // A file of the user's own under the name (a save earlier in the same second) is replaced.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 5; ++t) {
        WriteFile("SavedFile" + TimestampText(t) + ".txt", "older save");
    }
    m_messages.clear();
    Click(IDC_RIGHT_SAVE);
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(m_main->m_status, "Save File Ok");
    int replaced = 0;
    for (const fs::path& p : SavedFiles()) {
        // Adds one for each file that now holds the new bytes. Exactly one of the seven may
        // change; the others must still read "older save".
        replaced += ReadFile(p.string()) == "data";
    }
    EXPECT_EQ(replaced, 1);
    // Skipped only at the end, so the cases that need no root have been checked by then.
    if (skipped > 0) {
        GTEST_SKIP() << "another user's file or link needs root to make";
    }
}

TEST_F(RightBar, CaptureTakesOnlyTheUsersOwnRegularFileAndNeverWaits) {
    ::chmod(m_work.Path().c_str(), 01777);
    const std::string path = (m_work.Path() / "capture.txt").string();
    const std::string victim = m_files.File("victim.txt");
    SetFileHandler(
        [&](const FileRequest&) -> std::optional<QString> { return QString::fromStdString(path); });
    int master = -1;
    int line = -1;
    char tty[256] = {};
    ASSERT_EQ(::openpty(&master, &line, tty, nullptr, nullptr), 0);
    std::vector<PlantCase> cases(std::begin(PLANT_CASES), std::end(PLANT_CASES));
    // Has no plant function because the name of the terminal is known only at run time, and a
    // lambda that captures it can't become a plain function pointer. The loop makes the link
    // itself when it sees the null.
    cases.push_back({"terminal", false, nullptr, "6 (Not a regular file)"});
    int skipped = 0;
    for (const PlantCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (Skip(c)) {
            ++skipped;
            continue;
        }
        WriteFile(victim, "precious");
        if (c.plant != nullptr) {
            c.plant(path, victim);
        } else {
            ASSERT_EQ(::symlink(tty, path.c_str()), 0);
        }
        m_messages.clear();
        m_main->m_status.clear();
        // The next click has to turn the box on to ask for a file; if it were still checked from
        // the case before, the click would turn it off.
        Bar().SetChecked(IDC_RIGHT_CAPTURE, false);
        testsupport::FifoRescue rescue(path);
        Click(IDC_RIGHT_CAPTURE);
        EXPECT_FALSE(rescue.Rescued()) << "the window waited in open";
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].text, "Rx2File O\t\t\t\t\t\t\t\tpen File Fail!!!\n");
        // The message box has a fixed text; the path and the reason are found in the status line
        // only.
        EXPECT_EQ(m_main->m_status.toStdString(),
                  "Capture,Can't open file " + path + ", error = " + c.error);
        EXPECT_EQ(Bar().CaptureFileForTest(), "");
        EXPECT_EQ(ReadFile(victim), "precious");
        ::unlink(path.c_str());
    }
    ::close(master);
    ::close(line);

    // A file that turns into a FIFO after it was chosen: the drain refuses it at once, capture
    // ends and the bytes show.
    OpenPort();
    m_messages.clear();
    Bar().SetChecked(IDC_RIGHT_CAPTURE, false);
    Click(IDC_RIGHT_CAPTURE);
    ASSERT_EQ(Bar().CaptureFile(), path);
    // That this succeeds also shows that choosing the file created it, since the loop had removed
    // whatever stood under the name.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    testsupport::FifoRescue rescue(path);
    // The drain opens the path again for the new bytes and now meets the FIFO. The bytes must not
    // be lost with the capture: they are counted, which lets this call return, and they go to the
    // view.
    Receive("shown");
    EXPECT_FALSE(rescue.Rescued()) << "the drain waited in open";
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "Rx2File Open File Fail!!!\n");
    EXPECT_EQ(m_main->m_status.toStdString(),
              "Capture,Can't open file " + path + ", error = 6 (Not a regular file)");
    EXPECT_FALSE(Bar().IsChecked(IDC_RIGHT_CAPTURE));
    EXPECT_EQ(ViewText(), "shown");
    if (skipped > 0) {
        GTEST_SKIP() << "another user's file or link needs root to make";
    }
}

TEST_F(RightBar, ClearEmptiesViewAndCountersAndShowsNewBytesFromTheStart) {
    OpenPort();
    Receive("abc");
    // Set by hand, as nothing is sent here, so that the reset to zero can be seen.
    m_main->m_txCount = 7;
    Click(IDC_RIGHT_CLEAR);
    EXPECT_EQ(ViewText(), "");
    EXPECT_EQ(m_main->m_rxLabel, "R:0");
    EXPECT_EQ(m_main->m_txLabel, "S:0");
    EXPECT_EQ(m_main->m_txCount, 0);
    EXPECT_EQ(m_main->m_repaints, 1);
    Receive("xy");
    EXPECT_EQ(ViewText(), "xy");
    // The store starts again from nothing: 2 bytes, not 5.
    EXPECT_EQ(m_main->m_rx.StoredSize(), 2u);
    EXPECT_EQ(SaveAndRead(), "xy");
}

// A store over many small log blocks, most of them only in the log's file: save, re-render and
// clear are byte-exact across the block boundaries.
TEST_F(RightBar, SaveRerenderAndClearAcrossLogBlocks) {
    // With 512-byte blocks and two of them cached, about 1 KiB stays in memory, while 200000 bytes
    // fill some 390 blocks. Reading the store back therefore has to go to the log's file.
    m_main->m_rx.m_logOptions.blockSize = 512;
    m_main->m_rx.m_logOptions.cacheBlocks = 2;
    // The constructor has already initialised the pipeline with other options; this second call
    // puts the small blocks to use.
    m_main->m_rx.Initialise(115200);
    std::string data;
    for (int i = 0; data.size() < 200000; ++i) {
        data += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
    }
    // Lies in the second block, bytes 512 to 1023. The zero must survive the save and the hex form
    // but is left out of the text form.
    data[1000] = '\0';
    for (std::size_t at = 0; at < data.size(); at += 1023) {
        const std::string chunk = data.substr(at, 1023);
        m_main->m_rx.AppendReceived(chunk.size(),
                                    reinterpret_cast<const unsigned char*>(chunk.data()));
    }
    ASSERT_TRUE(
        PumpUntil([&] { return m_main->m_rxLabel == QStringLiteral("R:%1").arg(data.size()); }));
    // The label counts received bytes and can be ahead of the view, so the drained size is waited
    // for as well; a re-render shows only drained bytes.
    ASSERT_TRUE(PumpUntil([&] { return m_main->m_rx.DrainedSize() == data.size(); }));
    // Makes sure that the test does what it is for: over half of the data must have reached the
    // log's file.
    EXPECT_GT(m_main->m_rx.Log()->WrittenSize(), 100000u);
    EXPECT_TRUE(SaveAndRead() == data);
    Bar().SetChecked(IDC_RIGHT_HEX, true);
    std::string hex(3 * data.size(), '\0');
    FormatHex(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hex.data());
    EXPECT_TRUE(SaveAndRead() == hex);
    // "H" shows the whole store again: hex, then text with CR kept and the zero byte dropped.
    Bar().SetChecked(IDC_RIGHT_HEX, false);
    Click(IDC_RIGHT_HEX);
    EXPECT_TRUE(ViewText() == QString::fromLatin1(hex));
    Click(IDC_RIGHT_HEX);
    std::string text = data;
    text.erase(1000, 1);
    EXPECT_TRUE(ViewText() == QString::fromLatin1(text));

    Click(IDC_RIGHT_CLEAR);
    EXPECT_EQ(m_main->m_rx.StoredSize(), 0u);
    // Clearing gives back the disk space too, not just the counters.
    EXPECT_EQ(m_main->m_rx.Log()->DiskBytes(), 0u);
    const std::string next(1500, 'n'); // three blocks
    // The pieces of 1000 and 500 bytes don't match the blocks: the first crosses the boundary at
    // 512 and the second the one at 1024, so filling a block in two parts is covered after a
    // clear.
    m_main->m_rx.AppendReceived(1000, reinterpret_cast<const unsigned char*>(next.data()));
    m_main->m_rx.AppendReceived(500, reinterpret_cast<const unsigned char*>(next.data()));
    ASSERT_TRUE(PumpUntil([&] { return m_main->m_rxLabel == "R:1500"; }));
    EXPECT_EQ(ViewText().toStdString(), next);
    EXPECT_EQ(SaveAndRead(), next);
    EXPECT_EQ(m_main->m_storeFullNotes, 0);
}

TEST_F(RightBar, CommandsFromOtherWindowsAndTheMonitorThread) {
    OpenPort();
    Receive("abc");
    // Sent from another thread: returns once the clear has run on this thread.
    std::atomic<bool> returned{false};
    std::thread monitor([&] {
        Bar().SendCommand(IDC_RIGHT_CLEAR);
        returned = true;
    });
    // The clear runs on this thread, so the event loop must turn while the other thread waits.
    // Joining first would leave both waiting for each other.
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    monitor.join();
    EXPECT_EQ(ViewText(), "");
    EXPECT_EQ(m_main->m_rxLabel, "R:0");

    std::thread expand([&] { Bar().SendCommand(IDC_RIGHT_COMPACT); });
    // Waits for the command's effect before joining, for the same reason.
    ASSERT_TRUE(PumpUntil([&] { return m_main->m_compactCalls == 1; }));
    expand.join();

    // Posted by the view's "Clear Display".
    Receive("de");
    m_main->m_view->OnMenuCommand(ID_VIEW_CLEAR);
    // The menu only posts the clear, so the view still shows "de" until the event loop has run.
    ASSERT_TRUE(PumpUntil([&] { return ViewText().isEmpty(); }));
    EXPECT_EQ(m_main->m_rxLabel, "R:0");

    Click(IDC_RIGHT_COMPACT);
    Click(IDC_RIGHT_BOTTOM_BAR);
    // One from the other thread's command and one from the click above.
    EXPECT_EQ(m_main->m_compactCalls, 2);
    EXPECT_EQ(m_main->m_bottomBarCalls, 1);
}

} // namespace
