/*
 * Drives the main window and its bottom bar through their controls and compares status line,
 * title, settings file and the bytes that reach the other end of the port. A test lays out ports
 * and TARVO.ini first, because Start reads them, then clicks or types and pumps the event loop
 * until timers and port threads have had their effect. The device behind a port is a simulated one
 * of the fixture, a PtyDevice whose thread collects bytes under a lock, or a fake port whose
 * writes the test holds back. Prompts and file, colour and font choices are answered by handlers,
 * and the texts of messages gather in m_messages.
 */
#include "app/TarvoDlg.h"
#include "bottombar/BottomDlg.h"

#include "panels/SendMoreDlg.h"
#include "platform/port/PortMap.h"
#include "platform/port/Termios2.h"
#include "platform/window/Prompts.h"
#include "receive/ViewFormat.h"
#include "resources/Icons.h"
#include "tests/app/MainWindowWorld.h"
#include "tests/support/DefaultSettings.h"
#include "tests/support/FakePort.h"
#include "tests/support/FifoRescue.h"
#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"
#include "tools/DeviceSim.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testsupport::Pump;
using testsupport::PumpUntil;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// A device on a pseudo-terminal left at the kernel's default line state (not made raw), whose
// side reads everything the host sends, as a device draining its input would.
class PtyDevice {
public:
    // Makes a pseudo-terminal pair and links COMn in the ports folder to the line's side, which is
    // the path the program opens. The test keeps its own descriptor of that side open too: on
    // Linux the master reports a hang-up once the last one is closed, so the program closing its
    // port does not end the reading. When openpty fails no thread is started and both descriptors
    // stay -1, which Unplug copes with.
    PtyDevice(const std::filesystem::path& portsDir, int port) {
        char name[256] = {};
        if (::openpty(&m_master, &m_line, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        const std::string link = (portsDir / ("COM" + std::to_string(port))).string();
        EXPECT_EQ(::symlink(name, link.c_str()), 0);
        m_reader = std::thread([this] {
            char buf[4096];
            while (!m_stop) {
                // The 20 ms limit lets the loop look at m_stop again when no data comes; a plain
                // blocking read could keep the join in Unplug waiting forever.
                pollfd p{m_master, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
                    continue;
                }
                const ssize_t n = ::read(m_master, buf, sizeof buf);
                if (n > 0) {
                    // The lock is taken only for the append, after poll and read are done, so
                    // Received never waits for the device to deliver something.
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_received.append(buf, static_cast<std::size_t>(n));
                }
            }
        });
    }
    ~PtyDevice() { Unplug(); }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;
    std::string Received() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    // The device goes away: the host's side of the line hangs up.
    void Unplug() {
        // The reader is stopped and joined before its descriptor is closed; otherwise it could
        // poll a number that the system has meanwhile given to another file. Setting the
        // descriptors to -1 and testing joinable make a second call do nothing, which happens when
        // a test unplugs the device and the destructor then runs.
        m_stop = true;
        if (m_reader.joinable()) {
            m_reader.join();
        }
        for (int* fd : {&m_master, &m_line}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

private:
    int m_master = -1;
    int m_line = -1;
    // Atomic because the test's thread sets it while the reader's loop tests it without holding
    // m_lock, which covers m_received alone.
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::string m_received;
    std::thread m_reader;
};

class BottomBar : public testsupport::MainWindowWorld {
protected:
    QString Status() { return m_dlg->StatusText(); }
    QLineEdit* Edit(int id) { return m_bar->ControlAs<QLineEdit>(id); }
    QComboBox* List(int id) { return m_bar->ControlAs<QComboBox>(id); }
    void Click(int id) { m_bar->ControlAs<QAbstractButton>(id)->click(); }
    // Picks an entry as a user would. QComboBox does not emit activated when the index is set by
    // code, so the signal is sent by hand. The assertion leaves this helper only: when the text is
    // not listed the calling test goes on, with its failure already recorded.
    void Choose(int listId, const QString& text) {
        QComboBox* list = List(listId);
        const int index = list->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        list->setCurrentIndex(index);
        emit list->activated(index);
    }
    void Type(int id, QChar c) {
        // The key code is 0 and only the text is given, which is what QLineEdit inserts. The event
        // takes the path of real typing, unlike setText, and sendEvent returns after it has been
        // handled.
        QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(Edit(id), &key);
    }
    std::vector<QString> Items(int id) {
        std::vector<QString> items;
        for (int i = 0; i < List(id)->count(); ++i) {
            items.push_back(List(id)->itemText(i));
        }
        return items;
    }
    bool Ini(const std::string& line) {
        // Changes are written behind, so pending ones are flushed before the file is read. The
        // search is for a substring: "AutoSendTime=12" would also be found in "AutoSendTime=1200",
        // which is why callers that care about the end of a value add the line break.
        m_dlg->ComxForTest().Flush();
        return ReadFile("TARVO.ini").find(line) != std::string::npos;
    }
    std::string Received(int port) { return m_ports.Device(port).Received(); }
};

// A free port is listed as "COM1" and one held by another program as "3 used"; the port list text
// marks the same one with an exclamation mark, so ports 1, 3 and 5 with 3 held read "1,3!,5,". The
// lock on COM3 has to be taken before Start, whose scan is the first to see it.
TEST_F(BottomBar, ListsPresentPortsAndHeldOnesAndKeepsAnUnchangedList) {
    Plug(1);
    const std::string held = Plug(3).LinkPath();
    Plug(5);
    const PortOpen other = OpenPortLocked(held); // another program holds COM3
    ASSERT_GE(other.fd, 0);
    Start();
    EXPECT_EQ(Items(IDC_PORT), (std::vector<QString>{"COM1", "3 used", "COM5"}));
    EXPECT_EQ(m_dlg->ControlText(IDC_PORT_LIST), "1,3!,5,");
    EXPECT_EQ(List(IDC_PORT)->currentIndex(), -1); // COM8 is not there
    const QString tip1 = List(IDC_PORT)->itemData(0, Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip1.contains(QString::fromStdString(m_ports.Device(1).DevicePath())))
        << tip1.toStdString();
    EXPECT_FALSE(List(IDC_PORT)->itemData(1, Qt::ToolTipRole).toString().isEmpty());

    // The configured COM8 does not exist: the automatic opening fails.
    ASSERT_TRUE(PumpUntil([&] { return Status() == "COM8 Open Failed!!!,"; }));
    EXPECT_EQ(m_dlg->windowTitle(), "Tarvo[8 Fail]");
    EXPECT_FALSE(m_bar->Control(IDC_SEND1)->isEnabled());
    EXPECT_EQ(m_dlg->LastPortStatus(), "COM8 Open Failed!!!,");

    // Row 2 is COM5. The scan that follows finds the same three ports and must not move the
    // selection, although COM5 is not the configured port.
    List(IDC_PORT)->setCurrentIndex(2);
    EXPECT_FALSE(m_bar->ProbePorts(0, false));
    EXPECT_EQ(List(IDC_PORT)->currentIndex(), 2);
    EXPECT_FALSE(m_bar->ProbePorts(25, true));
    EXPECT_FALSE(m_bar->ProbePorts(0, true));

    m_dlg->OnDeviceChange(7, true); // not probed: listed although nothing is there
    EXPECT_EQ(Items(IDC_PORT), (std::vector<QString>{"COM1", "3 used", "COM5", "COM7"}));
    EXPECT_EQ(m_dlg->ControlText(IDC_PORT_LIST), "1,3!,5,7,");

    // Choosing the held port tries no open.
    Choose(IDC_PORT, "3 used");
    // The entry is stored as it reads, "3 used", and the status still names COM3, so the port
    // number is taken from that form as well.
    EXPECT_TRUE(Ini("PortNum=3 used"));
    ASSERT_TRUE(PumpUntil([&] { return Status() == "COM3 Is Used,Can't Open!!!,"; }));
    EXPECT_EQ(m_dlg->windowTitle(), "Tarvo[3 Fail]");
    EXPECT_FALSE(m_dlg->PortOpen());

    // "Find:" scans again: COM3 is free now and the unprobed COM7 is not there.
    ::close(other.fd);
    m_dlg->ControlAs<QAbstractButton>(IDC_FIND_PORTS)->click();
    EXPECT_EQ(Items(IDC_PORT), (std::vector<QString>{"COM1", "COM3", "COM5"}));
    EXPECT_EQ(m_dlg->ControlText(IDC_PORT_LIST), "1,3,5,");
}

TEST_F(BottomBar, OpensAtStartAndReopensAtTheNewRate) {
    Plug(8);
    Start();
    // Not at once: half a second later, by the bar's one-shot timer.
    EXPECT_FALSE(m_dlg->PortOpen());
    EXPECT_TRUE(m_bar->TimerRunning(BAR_TIMER_OPEN));
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    EXPECT_FALSE(m_bar->TimerRunning(BAR_TIMER_OPEN));
    EXPECT_EQ(Status(), "COM8 Opened,115200,8,1,0");
    EXPECT_EQ(m_dlg->windowTitle(), "Tarvo[8,115200]");
    EXPECT_EQ(m_bar->Control(IDC_OPEN)->property("iconId").toInt(), ICON_OPEN_BUTTON_OPEN);
    EXPECT_EQ(m_dlg->Control(IDC_PORT_STATE)->property("iconId").toInt(), ICON_PORT_OPEN);
    EXPECT_TRUE(m_dlg->TitleAnimating());
    // The line settings are read back from the terminal itself, on the device's side, so they
    // prove what the kernel was given and not merely what the status text claims.
    TtyLine line;
    ASSERT_TRUE(ReadTtyLine(m_ports.Device(8).LineFd(), line));
    EXPECT_EQ(line.baudRate, 115200u);
    EXPECT_EQ(line.dataBits, 8);

    // Our own open port is listed as a port, not as used.
    EXPECT_TRUE(m_bar->ProbePorts(0, false));
    EXPECT_EQ(Items(IDC_PORT), (std::vector<QString>{"COM8"}));
    EXPECT_EQ(m_dlg->ControlText(IDC_PORT_LIST), "8,");

    // A new rate closes the port within the choice itself and starts the one-shot timer again, so
    // the reopening goes the same delayed way as the opening at the start. The status after a
    // close has two parts, "COM8 Close" and a comma on a second line, and the header has room for
    // the first one.
    Choose(IDC_BAUD, "9600");
    EXPECT_FALSE(m_bar->IsOpen()); // closed at once
    EXPECT_FALSE(m_dlg->PortOpen());
    EXPECT_EQ(Status(), "COM8 Close\n,");
    // The header shows the first line whole, the tooltip the whole text.
    auto* status = m_dlg->ControlAs<QLabel>(IDC_STATUS);
    EXPECT_EQ(status->text(), "COM8 Close");
    EXPECT_EQ(status->toolTip(), "COM8 Close,");
    EXPECT_LE(status->fontMetrics().boundingRect(status->text()).height(),
              status->contentsRect().height());
    EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()),
              status->contentsRect().width());
    EXPECT_EQ(m_dlg->windowTitle().toStdString(), "Tarvo[8 Closed]");
    EXPECT_TRUE(m_bar->TimerRunning(BAR_TIMER_OPEN));
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    EXPECT_EQ(Status(), "COM8 Opened,9600,8,1,0");
    ASSERT_TRUE(ReadTtyLine(m_ports.Device(8).LineFd(), line));
    EXPECT_EQ(line.baudRate, 9600u);
    EXPECT_TRUE(Ini("BitRate=9600"));

    // No events are processed between the two choices, so the open timer cannot fire with just one
    // of them applied. The status lists rate, data bits, stop bits and parity: 9600,8,1,0 becomes
    // 9600,8,2,2.
    Choose(IDC_PARITY, "Even");
    Choose(IDC_STOP_BITS, "2");
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    EXPECT_EQ(Status(), "COM8 Opened,9600,8,2,2");
    ASSERT_TRUE(ReadTtyLine(m_ports.Device(8).LineFd(), line));
    EXPECT_EQ(line.stopBits, 2); // a pseudo-terminal keeps no parity to read back

    // The button acts at once in both directions: the checks follow the clicks without any
    // pumping, so no timer can be involved.
    Click(IDC_OPEN); // closes
    EXPECT_FALSE(m_dlg->PortOpen());
    EXPECT_EQ(m_dlg->Control(IDC_PORT_STATE)->property("iconId").toInt(), ICON_PORT_CLOSED);
    EXPECT_FALSE(m_dlg->TitleAnimating());
    Click(IDC_OPEN); // opens again
    EXPECT_TRUE(m_dlg->PortOpen());
}

// Follows both send lines through text and hex mode. The received bytes add up over the whole
// test, so the later checks repeat what was sent earlier: "hi" with CR and LF makes 4 bytes, and
// the hex pair AA 55 adds 2, which gives the counter's 6. A line ending in hex mode would have
// made it 8.
TEST_F(BottomBar, SendLinesInTextAndHexWithStoredTextsPerMode) {
    StartOpen();
    // Defaults: line 1 in file mode over text mode with NewLine, line 2 hex mode.
    EXPECT_TRUE(m_bar->IsChecked(IDC_FILE_SEND));
    Click(IDC_FILE_SEND);
    EXPECT_EQ(Edit(IDC_LINE1)->text(), "Hello World 000");
    EXPECT_EQ(Edit(IDC_LINE2)->text(), "55 AA");
    EXPECT_TRUE(m_bar->IsChecked(IDC_NEWLINE1));

    Edit(IDC_LINE1)->setText("hi");
    Click(IDC_SEND1);
    ASSERT_TRUE(m_ports.Device(8).WaitReceived(4, 5000));
    EXPECT_EQ(Received(8), "hi\r\n");

    Edit(IDC_LINE2)->setText("AA 55");
    Click(IDC_NEWLINE2); // no line ending in hex mode
    Click(IDC_SEND2);
    ASSERT_TRUE(m_ports.Device(8).WaitReceived(6, 5000));
    EXPECT_EQ(Received(8), "hi\r\n\xAA\x55");
    EXPECT_EQ(m_dlg->ControlText(IDC_TX_COUNT), "S:6");

    // A bad character typed at the end of a hex line: warning, then it is taken out again.
    Edit(IDC_LINE2)->end(false);
    Type(IDC_LINE2, 'g');
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "Input Must: 0~9,a~f,A~F,space");
    EXPECT_EQ(m_messages[0].caption, "Warning:");
    ASSERT_TRUE(PumpUntil([&] { return Edit(IDC_LINE2)->text() == "AA 55"; }));
    // The line break at the end of the searched text matters here: without it a stored "AA 55g"
    // would be found too, and the refused character could have reached the file unnoticed.
    EXPECT_TRUE(Ini("SendStringHex1=AA 55\n"));

    // Each mode keeps its own text.
    Click(IDC_HEX1);
    EXPECT_EQ(Edit(IDC_LINE1)->text(), "AA 55");
    EXPECT_TRUE(Ini("HexSend0=1"));
    Click(IDC_HEX1);
    EXPECT_EQ(Edit(IDC_LINE1)->text(), "hi");
    Click(IDC_HEX2);
    EXPECT_EQ(Edit(IDC_LINE2)->text(), "Hello World 111");
    Click(IDC_HEX2);
    EXPECT_EQ(Edit(IDC_LINE2)->text(), "AA 55");
    EXPECT_TRUE(Ini("SendString0=hi"));
}

TEST_F(BottomBar, AutoSendFollowsThePeriodAndStopsWhenThePortCloses) {
    StartOpen();
    Click(IDC_HEX2);
    Edit(IDC_LINE2)->setText("x");
    Edit(IDC_PERIOD)->setText("1000");
    // Arrival times of single bytes.
    auto intervals = [&](std::size_t from, std::size_t count) {
        std::vector<qint64> times;
        QElapsedTimer clock;
        clock.start();
        // Notes the time at which the count passes from, from + 1 and so on, looking about every 5
        // ms. It gives up after 20 seconds with fewer times, which the size checks of the callers
        // then catch. Three arrivals give two gaps; the wait before the first arrival is not part
        // of the result.
        while (times.size() < count && clock.elapsed() < 20000) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (Received(8).size() >= from + times.size() + 1) {
                times.push_back(clock.elapsed());
            }
        }
        std::vector<qint64> gaps;
        for (std::size_t i = 1; i < times.size(); ++i) {
            gaps.push_back(times[i] - times[i - 1]);
        }
        return gaps;
    };
    Click(IDC_AUTO_SEND);
    ASSERT_TRUE(m_dlg->TimerRunning(TIMER_AUTO_SEND));
    const auto slow = intervals(0, 3);
    ASSERT_EQ(slow.size(), 2u);
    Edit(IDC_PERIOD)->setText("500");
    EXPECT_TRUE(Ini("AutoSendTime=500"));
    const auto fast = intervals(Received(8).size(), 4);
    ASSERT_EQ(fast.size(), 3u);
    // The limit of 800 ms per gap lies between the two periods. Two gaps at 1000 ms add up to
    // about 2000, above 1600; three at 500 ms to about 1500, below 2400. Sums are compared because
    // one late poll lengthens one gap and shortens the next.
    EXPECT_GT(slow[0] + slow[1], 2 * 800);
    EXPECT_LT(fast[0] + fast[1] + fast[2], 3 * 800);

    // Refused periods: warning, the last accepted text is back, the stored period stays.
    Edit(IDC_PERIOD)->setText("12");
    Edit(IDC_PERIOD)->end(false);
    Type(IDC_PERIOD, 'a');
    EXPECT_EQ(Edit(IDC_PERIOD)->text(), "12");
    Edit(IDC_PERIOD)->setText("0");
    // The typed letter brought the first warning and the leading zero the second. Both attempts
    // must leave 12 in the edit and in the file, the last period that was accepted.
    ASSERT_EQ(m_messages.size(), 2u);
    EXPECT_EQ(m_messages[1].text, "Input Must: 0~9\r\nAnd Fist Num Can't be 0");
    EXPECT_EQ(Edit(IDC_PERIOD)->text(), "12");
    EXPECT_TRUE(Ini("AutoSendTime=12\n"));

    Click(IDC_OPEN); // closing unticks AutoSend and leaves line 1's Send usable
    EXPECT_FALSE(m_bar->IsChecked(IDC_AUTO_SEND));
    EXPECT_FALSE(m_dlg->TimerRunning(TIMER_AUTO_SEND));
    EXPECT_TRUE(m_bar->Control(IDC_SEND1)->isEnabled());
    EXPECT_FALSE(m_bar->Control(IDC_SEND2)->isEnabled());
}

TEST_F(BottomBar, FileSendGoesOutInPacedChunksAndReportsItsFailures) {
    StartOpen();
    std::string file;
    // The term i / 251 shifts the pattern a little as it goes on, so it does not simply repeat
    // after 256 bytes and a lost or doubled piece shows. The first four values are 0, 13, 26 and
    // 39, the "00 0D 1A 27" the preview is expected to begin with.
    for (int i = 0; i < 3000; ++i) {
        file += static_cast<char>(i * 13 + i / 251);
    }
    const std::string path = (m_work.Path() / "data.bin").string();
    WriteFile(path, file);
    SetFileHandler(
        [&](const FileRequest&) -> std::optional<QString> { return QString::fromStdString(path); });

    // File mode is on by default; ticking it again shows the last chosen file.
    EXPECT_EQ(Edit(IDC_LINE1)->text(), "No File Selected");
    EXPECT_FALSE(m_bar->Control(IDC_HEX1)->isEnabled()); // file mode protects its path
    Click(IDC_FILE_SEND);
    EXPECT_TRUE(m_bar->Control(IDC_HEX1)->isEnabled());
    EXPECT_FALSE(m_bar->Control(IDC_CHOOSE_FILE)->isEnabled());
    Click(IDC_FILE_SEND);
    EXPECT_EQ(Edit(IDC_LINE1)->text(), "No File Selected");
    EXPECT_FALSE(m_bar->Control(IDC_HEX1)->isEnabled());
    EXPECT_TRUE(m_bar->Control(IDC_CHOOSE_FILE)->isEnabled());
    // The placeholder in the edit is taken as a path like any other text, so opening it fails with
    // error 2, no such file.
    Click(IDC_SEND1);
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text,
              "Can't open file No File Selected, error = 2 (No such file or directory)\n");

    Click(IDC_CHOOSE_FILE);
    EXPECT_EQ(Edit(IDC_LINE1)->text().toStdString(), path);
    EXPECT_TRUE(Ini("OpenFileDir=" + path));
    const QString preview = m_dlg->View().ToPlainText();
    EXPECT_TRUE(preview.contains(">File Len: 3000\n>File first 64 Byte in Hex:\n00 0D 1A 27 "));

    std::vector<int64_t> counts;
    Click(IDC_SEND1);
    // Line 1's Send now stops the send; nothing else of the bar may send meanwhile.
    EXPECT_TRUE(m_bar->Control(IDC_SEND1)->isEnabled());
    EXPECT_EQ(m_bar->ControlText(IDC_SEND1), "Stop");
    EXPECT_FALSE(m_bar->Control(IDC_SEND2)->isEnabled());
    EXPECT_FALSE(m_bar->Control(IDC_AUTO_SEND)->isEnabled());
    EXPECT_FALSE(m_bar->Control(IDC_FILE_SEND)->isEnabled());
    // The condition also serves as a recorder: it notes the counter whenever it has changed. At
    // 115200 baud with 10 bits a character the line carries 11520 bytes a second, or 1440 in 125
    // ms, so 3000 bytes go as 1440, 1440 and 120. The leading 0 shows that the click itself has
    // not counted anything yet.
    ASSERT_TRUE(PumpUntil([&] {
        if (counts.empty() || counts.back() != m_dlg->TxCount()) {
            counts.push_back(m_dlg->TxCount());
        }
        return !m_dlg->TimerRunning(TIMER_FILE_SEND);
    }));
    EXPECT_EQ(counts, (std::vector<int64_t>{0, 1440, 2880, 3000}));
    ASSERT_TRUE(m_ports.Device(8).WaitReceived(3000, 5000));
    EXPECT_TRUE(Received(8) == file);
    EXPECT_TRUE(m_bar->Control(IDC_SEND1)->isEnabled());
    EXPECT_EQ(m_bar->ControlText(IDC_SEND1), "Send");
    EXPECT_TRUE(m_bar->Control(IDC_SEND2)->isEnabled());
    EXPECT_TRUE(m_bar->Control(IDC_FILE_SEND)->isEnabled());
    EXPECT_EQ(m_messages.size(), 1u);
    EXPECT_FALSE(m_dlg->FileSending());
    EXPECT_TRUE(m_dlg->View().ToPlainText().contains(">Send file Kick, file len = 3000\n"));

    WriteFile(path, "");
    // An empty file is answered in the status line alone: no message box is added, as the
    // unchanged count of one further down confirms.
    Click(IDC_SEND1);
    EXPECT_EQ(Status(), "File Len is 0,Send Cancle");

    // Larger than a 32-bit length (sparse): it goes out like any other file, read as it goes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The length is 4294967297, one more than 32 bits can count in full; cut to 32 bits it would
    // be 1. The file has no data blocks, so it takes no real space on the disk, and getting two
    // whole chunks of it out shows that the full length is used.
    ASSERT_EQ(::ftruncate(fd, 0x100000001LL), 0);
    ::close(fd);
    const int64_t before = m_dlg->TxCount();
    Click(IDC_SEND1);
    EXPECT_EQ(m_messages.size(), 1u);
    EXPECT_TRUE(m_dlg->FileSending());
    EXPECT_TRUE(m_dlg->View().ToPlainText().contains(">Send file Kick, file len = 4294967297\n"));
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->TxCount() >= before + 2880; }));
    Click(IDC_SEND1); // Stop
    EXPECT_FALSE(m_dlg->FileSending());
    EXPECT_TRUE(Status().endsWith(" of 4294967297 bytes sent")) << Status().toStdString();

    // The port closed: the send ends at once instead of waiting forever.
    WriteFile(path, file);
    Click(IDC_OPEN);
    m_bar->SendLine1();
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->TimerRunning(TIMER_FILE_SEND); }));
    EXPECT_EQ(Status(), "File send stopped: port closed");
    EXPECT_FALSE(m_bar->Control(IDC_SEND2)->isEnabled());
    // The reason the send ended is shown without replacing the remembered port status, which still
    // tells that the port was closed.
    EXPECT_EQ(m_dlg->LastPortStatus(), "COM8 Close\n,");

    // Leaving file mode brings line 1's own text back.
    Click(IDC_FILE_SEND);
    EXPECT_EQ(Edit(IDC_LINE1)->text(), "Hello World 000");
    EXPECT_TRUE(Ini("FileSend=0"));
}

// A port whose writes complete only when the test lets them, to see the pacing from outside.
TEST_F(BottomBar, FileSendIssuesEachChunkOnlyAfterTheLastCompleted) {
    Start();
    auto fake = std::make_shared<FakePort>();
    // This has to come before the event loop is pumped: Start has only armed the delayed opening,
    // so the replaced opener is the one that the timer's open will use.
    m_dlg->ComxForTest().SetPortOpener([fake](int, bool) { return fake; });
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    const std::string path = (m_work.Path() / "data.bin").string();
    WriteFile(path, std::string(3000, 'd'));
    Edit(IDC_LINE1)->setText(QString::fromStdString(path)); // file mode is on by default

    using Sizes = std::vector<uint32_t>;
    fake->SetHoldWrites(true);
    Click(IDC_SEND1);
    // 200 ms is longer than the 125 ms one chunk takes on the line, so if time alone decided, a
    // second chunk would have gone out by now. The counter already stands at 1440 because it
    // counts what is issued, while WriteSizes is still empty because it lists what has completed.
    Pump(200);
    // One chunk issued and still in flight: nothing more goes out.
    EXPECT_EQ(m_dlg->TxCount(), 1440);
    EXPECT_EQ(fake->WriteSizes(), Sizes{});
    fake->ReleaseWrites();
    // Holding again straight after the release, with no events pumped in between, lets the first
    // chunk complete but catches the second one in flight.
    fake->SetHoldWrites(true);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->TxCount() == 2880; }));
    Pump(200);
    EXPECT_EQ(fake->WriteSizes(), Sizes{1440});
    EXPECT_EQ(m_dlg->TxCount(), 2880);
    EXPECT_EQ(m_dlg->ControlText(IDC_TX_COUNT), "S:2880");
    fake->ReleaseWrites();
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->TimerRunning(TIMER_FILE_SEND); }));
    EXPECT_EQ(fake->WriteSizes(), (Sizes{1440, 1440, 120}));
    EXPECT_EQ(fake->Written(), std::string(3000, 'd'));
    EXPECT_TRUE(m_messages.empty());

    // A chunk that completes short ends the send with the message.
    fake->SetWriteLimit(1000);
    Click(IDC_SEND1);
    ASSERT_TRUE(PumpUntil([&] { return !m_messages.empty(); }));
    // The port takes 1000 of the 1440 bytes. The rest is not sent again: the send ends and the
    // message gives both numbers.
    EXPECT_EQ(m_messages[0].text,
              "Send Err\r\nneed Send Len = 1440\r\n,Actual Send len = 1000\r\n");
    EXPECT_FALSE(m_dlg->TimerRunning(TIMER_FILE_SEND));
    EXPECT_FALSE(m_dlg->FileSending());
    EXPECT_TRUE(m_bar->Control(IDC_SEND1)->isEnabled());
    // Time for a leftover timer or completion to raise a second message, which must not come.
    Pump(100);
    EXPECT_EQ(m_messages.size(), 1u);
}

// Sends that are not part of the file (a panel row here) go between its chunks: the file is
// neither broken off nor cut into, and a port without a real line rate gets it at the rate set.
TEST_F(BottomBar, FileSendStaysWholeAmongOtherSendsAndKeepsTheLineRate) {
    PtyDevice device(m_ports.Path(), 8);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    std::string file;
    for (int i = 0; i < 20000; ++i) {
        // Letters only, so the digits of the panel row cannot occur in the file itself and can be
        // picked out of the received bytes without doubt.
        file += static_cast<char>('a' + i % 26);
    }
    const std::string path = (m_work.Path() / "data.bin").string();
    WriteFile(path, file);
    Edit(IDC_LINE1)->setText(QString::fromStdString(path)); // file mode is on by default
    CSendMoreDlg& panel = m_dlg->SendPanel();
    // Out of hex mode the row goes out as the five characters 12345, the length that the total and
    // the search further down count with.
    panel.SetChecked(SEND_MORE_HEX_IDS[0], false);
    panel.ControlAs<QLineEdit>(SEND_MORE_STRING_IDS[0])->setText("12345");

    QElapsedTimer clock;
    clock.start();
    Click(IDC_SEND1);
    int rows = 0;
    bool checked = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
            // The row is pressed at 0, 150, 300 and so on up to 1050 ms. The file needs about 1.6
            // seconds, so the eight presses fall within it, and because 150 ms is not the chunk
            // time of 125 ms they meet the chunks at changing moments.
            if (rows < 8 && clock.elapsed() >= rows * 150) {
                panel.ControlAs<QAbstractButton>(SEND_MORE_BUTTON_IDS[0])->click();
                ++rows;
            }
            if (!checked && m_dlg->FileSending()) {
                // Nothing of the bar can put line 2 into the file, or leave file mode.
                checked = true;
                EXPECT_FALSE(m_bar->Control(IDC_SEND2)->isEnabled());
                EXPECT_FALSE(m_bar->Control(IDC_AUTO_SEND)->isEnabled());
                // Clicking a disabled button does nothing in Qt, so the box must still be ticked
                // after this attempt to leave file mode in the middle of the send.
                Click(IDC_FILE_SEND);
                EXPECT_TRUE(m_bar->IsChecked(IDC_FILE_SEND));
                EXPECT_FALSE(m_bar->Control(IDC_SEND2)->isEnabled());
            }
            return !m_dlg->FileSending();
        },
        20000));
    const qint64 took = clock.elapsed();
    EXPECT_TRUE(checked);
    for (const MessageRequest& m : m_messages) {
        ADD_FAILURE() << m.text.toStdString();
    }
    // With eight rows this is 20000 + 40 = 20040 bytes; a chunk sent twice or a row lost shows in
    // the size.
    const std::size_t total = file.size() + 5 * static_cast<std::size_t>(rows);
    ASSERT_TRUE(PumpUntil([&] { return device.Received().size() >= total; }));
    const std::string got = device.Received();
    EXPECT_EQ(got.size(), total);
    // Take the rows out; each must sit where one chunk ended.
    std::string rest;
    int found = 0;
    for (std::size_t at = 0; at < got.size();) {
        if (got.compare(at, 5, "12345") == 0) {
            // rest holds the file's bytes seen so far, so its size at a row is the place in the
            // file where the row came in. The second condition is needed for rows after the end:
            // 20000 is 13 chunks of 1440 and a last one of 1280, so the full size is no multiple
            // of 1440.
            EXPECT_TRUE(rest.size() % 1440 == 0 || rest.size() == file.size())
                << "a row inside a chunk, at file byte " << rest.size();
            ++found;
            at += 5;
        } else {
            rest += got[at++];
        }
    }
    EXPECT_EQ(found, rows);
    EXPECT_TRUE(rest == file);
    // 14 chunks of 1440 characters of 10 bits at 115200 baud: 13 waits of 125 ms on the line.
    EXPECT_GE(took, 1500);
}

// 50000 bytes make 35 chunks and take more than four seconds at the default rate, so the stop
// after the second chunk comes long before the end. What was issued until then is not taken back:
// the device must end up with just that beginning of the file.
TEST_F(BottomBar, LineOnesSendStopsAFileSend) {
    PtyDevice device(m_ports.Path(), 8);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    std::string file;
    for (int i = 0; i < 50000; ++i) {
        file += static_cast<char>('A' + i % 26);
    }
    const std::string path = (m_work.Path() / "data.bin").string();
    WriteFile(path, file);
    Edit(IDC_LINE1)->setText(QString::fromStdString(path));
    Click(IDC_SEND1);
    EXPECT_EQ(m_bar->ControlText(IDC_SEND1), "Stop");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->TxCount() >= 2880; }));
    Click(IDC_SEND1);
    EXPECT_FALSE(m_dlg->FileSending());
    EXPECT_FALSE(m_dlg->TimerRunning(TIMER_FILE_SEND));
    const int64_t issued = m_dlg->TxCount();
    EXPECT_LT(issued, 50000);
    EXPECT_EQ(Status().toStdString(),
              "File send stopped: " + std::to_string(issued) + " of 50000 bytes sent");
    EXPECT_EQ(m_bar->ControlText(IDC_SEND1), "Send");
    EXPECT_TRUE(m_bar->Control(IDC_SEND2)->isEnabled());
    EXPECT_TRUE(m_bar->Control(IDC_AUTO_SEND)->isEnabled());
    ASSERT_TRUE(
        PumpUntil([&] { return device.Received().size() >= static_cast<std::size_t>(issued); }));
    // Longer than two chunk times, so a chunk issued after the stop would have arrived before the
    // comparison.
    Pump(300);
    EXPECT_TRUE(device.Received() == file.substr(0, static_cast<std::size_t>(issued)));
}

// The device goes away during a send: the window shows the closed port, not the last open.
TEST_F(BottomBar, AFileSendEndedByAVanishedDeviceLeavesThePortShownClosed) {
    PtyDevice device(m_ports.Path(), 8);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    const std::string path = (m_work.Path() / "data.bin").string();
    WriteFile(path, std::string(50000, 'f'));
    Edit(IDC_LINE1)->setText(QString::fromStdString(path));
    Click(IDC_SEND1);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->TxCount() >= 1440; }));
    // Both ends of the terminal are closed while the program still has its port open and most of
    // the file unsent. The outcome must be a closed port named in the status, with no message box.
    device.Unplug();
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->FileSending(); }));
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(Status(), "File send stopped: port closed");
    EXPECT_EQ(m_dlg->LastPortStatus().toStdString(), "COM8 Close\n,"); // what it returns to
    EXPECT_EQ(m_dlg->windowTitle().toStdString(), "Tarvo[8 Closed]");
    EXPECT_FALSE(m_bar->IsOpen());
    EXPECT_FALSE(m_bar->Control(IDC_SEND1)->isEnabled());
    EXPECT_FALSE(m_bar->Control(IDC_SEND2)->isEnabled());
    EXPECT_FALSE(m_bar->Control(IDC_AUTO_SEND)->isEnabled());
}

// A FIFO, a device or a terminal named as the file to send is refused at once, with its cause
// (6, invalid file): neither the chooser's preview nor Send waits for a writer.
TEST_F(BottomBar, OnlyARegularFileIsSentAndNothingWaitsForOne) {
    StartOpen();
    int master = -1;
    int line = -1;
    char tty[256] = {};
    // Supplies the path of a real terminal as the third kind of file; both ends stay open until
    // the loop is over so that the path remains valid.
    ASSERT_EQ(::openpty(&master, &line, tty, nullptr, nullptr), 0);
    const std::string fifo = (m_work.Path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = (m_work.Path() / "zero").string();
    // A link, so a look at the link itself would not be enough: the type that counts is that of
    // the device behind it, which could be read without end.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    for (const std::string& path : {fifo, zero, std::string(tty)}) {
        SCOPED_TRACE(path);
        // Emptied on each round, since the check below expects exactly one message for the path at
        // hand.
        m_messages.clear();
        SetFileHandler([&](const FileRequest&) -> std::optional<QString> {
            return QString::fromStdString(path);
        });
        const QString viewBefore = m_dlg->View().ToPlainText();
        // Opening a FIFO for reading normally blocks until somebody opens it for writing. With no
        // writer here the window would hang in the click, so the rescue must not have been needed
        // for any of the three paths.
        testsupport::FifoRescue rescue(fifo);
        Click(IDC_CHOOSE_FILE); // chosen, but no preview
        Click(IDC_SEND1);
        EXPECT_FALSE(rescue.Rescued()) << "the window waited in open";
        EXPECT_EQ(Edit(IDC_LINE1)->text().toStdString(), path);
        EXPECT_EQ(m_dlg->View().ToPlainText(), viewBefore);
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].text.toStdString(),
                  "Can't open file " + path + ", error = 6 (Not a regular file)\n");
        EXPECT_FALSE(m_dlg->FileSending());
        EXPECT_EQ(m_dlg->TxCount(), 0);
    }
    ::close(master);
    ::close(line);
}

// Megabytes through a real pseudo-terminal at a high rate: every byte once and in order, while
// the window holds one chunk of the file, never the file.
TEST_F(BottomBar, AFileOfMegabytesGoesOutByteExactWithOneChunkInMemory) {
    // Written before Start so that the first opening already uses it. 20000000 is the highest rate
    // accepted; at 115200 baud four mebibytes would take about six minutes, far beyond the 60
    // seconds allowed below.
    WriteFile("TARVO.ini", "[COM_SETTING]\nBitRate=20000000\n");
    PtyDevice device(m_ports.Path(), 8);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    std::string file(4u << 20, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>(i * 31 + i / 4093);
    }
    const std::string path = (m_work.Path() / "big.bin").string();
    WriteFile(path, file);
    Edit(IDC_LINE1)->setText(QString::fromStdString(path)); // file mode is on by default
    Click(IDC_SEND1);
    ASSERT_TRUE(m_dlg->FileSending());
    const uint32_t chunk = FileChunkSize(20000000);
    std::size_t largest = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Looks at the buffer on every poll, not just at the end, so that a moment in which
            // more than one chunk was in memory is likely to be noticed.
            largest = std::max(largest, m_dlg->FileSend().BufferCapacity());
            return !m_dlg->FileSending();
        },
        60000));
    EXPECT_LE(largest, chunk);
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(m_dlg->TxCount(), static_cast<int64_t>(file.size()));
    // The counter tells what was issued, not what has arrived, so the device gets time to drain
    // the terminal. The short pump after it lets surplus bytes come in before the sizes are
    // compared.
    ASSERT_TRUE(PumpUntil([&] { return device.Received().size() >= file.size(); }, 20000));
    Pump(100);
    const std::string got = device.Received();
    EXPECT_EQ(got.size(), file.size());
    EXPECT_TRUE(got == file) << "the bytes differ";
}

// A read that fails mid-send ends it with the file's name and the cause; the file is closed.
TEST_F(BottomBar, AFileThatCannotBeReadMidSendEndsTheSendWithAMessage) {
    PtyDevice device(m_ports.Path(), 8);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    const std::string path = (m_work.Path() / "data.bin").string();
    WriteFile(path, std::string(50000, 'r'));
    Edit(IDC_LINE1)->setText(QString::fromStdString(path));
    Click(IDC_SEND1);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->TxCount() >= 1440; }));
    // A regular file cannot fail a read on demand: its descriptor is made to stand for a folder.
    const int folder = ::open(m_work.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // dup2 puts the folder under the very number the send is reading from, so the send notices
    // nothing until its next read, which the system refuses for a directory.
    ASSERT_GE(::dup2(folder, m_dlg->FileSend().FileDescriptorForTest()), 0);
    ::close(folder);
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->FileSending(); }));
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text.toStdString(),
              "Can't read file " + path + ", error = 6 (Is a directory)\n");
    EXPECT_FALSE(m_dlg->TimerRunning(TIMER_FILE_SEND));
    EXPECT_EQ(m_bar->ControlText(IDC_SEND1), "Send");
    EXPECT_TRUE(m_bar->Control(IDC_SEND2)->isEnabled());
    EXPECT_LT(m_dlg->TxCount(), 50000);
}

// The list must follow the device on its own: nothing here presses "Find:". Reopening on return is
// off by default, so after the second plugging only the list and the shown entry are checked, not
// an open port.
TEST_F(BottomBar, UnpluggingClosesThePortAndPluggingListsItAgain) {
    StartOpen();
    m_ports.Device(8).Unplug();
    // Waits for both results together, the closed port and the emptied list, so the checks after
    // it do not depend on which one comes first.
    ASSERT_TRUE(PumpUntil([&] { return !m_bar->IsOpen() && Items(IDC_PORT).empty(); }));
    EXPECT_FALSE(m_dlg->PortOpen());
    EXPECT_EQ(m_dlg->windowTitle().toStdString(), "Tarvo[8 Closed]");
    EXPECT_EQ(m_dlg->ControlText(IDC_PORT_LIST), "");
    m_ports.Remove(8);
    Plug(8);
    ASSERT_TRUE(PumpUntil([&] { return Items(IDC_PORT) == std::vector<QString>{"COM8"}; }));
    EXPECT_EQ(m_dlg->ControlText(IDC_PORT_LIST), "8,");
    EXPECT_EQ(List(IDC_PORT)->currentText(), "COM8");
}

TEST_F(BottomBar, TheFontDialogsColourButtonColoursTheTextAndIsStoredWithTheFont) {
    StartOpen();
    m_ports.Device(8).Send("seen");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->View().ToPlainText() == "seen"; }));
    const QColor light(230, 230, 200);
    SetColorHandler([&](const ColorRequest&) -> std::optional<QColor> { return light; });
    // The real font dialog: its "Color..." pressed, then the dialog taken or cancelled.
    auto chooseInDialog = [&](bool accept) {
        // The click on the font button does not return while the dialog runs its own event loop,
        // so the dialog is operated from a timer that fires inside that loop. The timer may live
        // on the stack because the click comes back before this function ends.
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFontDialog*>(QApplication::activeModalWidget())) {
                // Stopped before anything is pressed, so that a further tick cannot operate the
                // dialog a second time.
                poll.stop();
                for (auto* button : dialog->findChildren<QPushButton*>()) {
                    if (button->text() == "Color...") {
                        button->click();
                    }
                }
                accept ? dialog->accept() : dialog->reject();
            }
        });
        poll.start();
        Click(IDC_FONT);
    };
    const std::string font = m_dlg->ComxForTest().m_strFont;
    const uint32_t color = m_dlg->ReceiveFormat().crTextColor;

    // The colour button is pressed in this round too, so the check is that a colour already picked
    // is dropped when the dialog is cancelled.
    chooseInDialog(false); // cancelled: nothing changes
    EXPECT_EQ(m_dlg->ComxForTest().m_strFont, font);
    EXPECT_EQ(m_dlg->ReceiveFormat().crTextColor, color);
    EXPECT_EQ(m_dlg->View().FormatAt(0).color, ColorFromRef(color));
    EXPECT_TRUE(Ini("Font=" + font + "\n"));

    chooseInDialog(true);
    EXPECT_EQ(m_dlg->ReceiveFormat().crTextColor, RefFromColor(light));
    EXPECT_EQ(m_dlg->ComxForTest().m_strFont, FormatFontString(m_dlg->ReceiveFormat()));
    EXPECT_TRUE(Ini(",0," + std::to_string(RefFromColor(light)) + ","));
    EXPECT_EQ(m_dlg->View().FormatAt(0).color, light) << "the text shown";
    m_ports.Device(8).Send("next");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->View().ToPlainText() == "seennext"; }));
    // "next" begins at position 4, so position 5 lies in the text that arrived after the choice,
    // while position 0 above is text that was there before it.
    EXPECT_EQ(m_dlg->View().FormatAt(5).color, light) << "the text that comes";
}

TEST_F(BottomBar, FontColourHelpAndClearShapeTheView) {
    StartOpen();
    SetFontHandler([](const FontRequest&) -> std::optional<FontSelection> {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPointSize(12);
        font.setBold(true);
        return FontSelection{font, QColor(255, 0, 0)};
    });
    SetColorHandler([](const ColorRequest&) -> std::optional<QColor> { return QColor(255, 0, 0); });
    Click(IDC_FONT);
    // Heights are in twips, twenty to a point: 12 points give 240. Pure red becomes 255 because
    // red sits in the lowest byte of the stored colour.
    EXPECT_EQ(m_dlg->ReceiveFormat().yHeight, 240);
    EXPECT_EQ(m_dlg->ReceiveFormat().crTextColor, 255u);
    EXPECT_EQ(m_dlg->ComxForTest().m_strFont, FormatFontString(m_dlg->ReceiveFormat()));
    EXPECT_TRUE(Ini("Font=60,"));
    // Compared with the default font text, bold turns the third field from 0 into 1, the height
    // goes from 180 to 240 and the colour from 0 to 255.
    EXPECT_TRUE(Ini(",1,240,0,255,"));
    EXPECT_TRUE(Ini("DejaVu Sans,\n"));
    Click(IDC_BK_COLOR);
    EXPECT_TRUE(Ini("BackColor=255\n"));
    EXPECT_EQ(m_dlg->View().ViewBackground(), QColor(255, 0, 0));

    m_dlg->AppendTextToView("before");
    Click(IDC_HELP);
    const QString text = m_dlg->View().ToPlainText();
    ASSERT_TRUE(text.startsWith("beforeThanks to Use Tarvo\r\n"));
    EXPECT_EQ(text.count("\r\n"), 9);
    EXPECT_TRUE(text.contains("README.md"));
    // "before" has six characters, so position 6 is the first one of the help text, which comes in
    // its own colour, size and face.
    const RichFormat help = m_dlg->View().FormatAt(6);
    EXPECT_EQ(help.color, QColor(0, 128, 64));
    EXPECT_EQ(help.heightTwips, 196);
    EXPECT_EQ(help.face, "宋体");
    m_ports.Device(8).Send("after");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->View().ToPlainText().endsWith("after"); }));
    // The last character belongs to "after": data received after the help must be shown in the
    // user's font again and not go on in the help's format.
    const RichFormat after = m_dlg->View().FormatAt(m_dlg->View().ToPlainText().size() - 1);
    EXPECT_EQ(after.color, QColor(255, 0, 0));
    EXPECT_EQ(after.heightTwips, 240);
    EXPECT_TRUE(after.bold);

    // Sends something first, so that the counter is above zero and the "S:0" after clearing proves
    // that it was reset.
    Click(IDC_SEND2);
    Click(IDC_CLEAR);
    EXPECT_TRUE(m_dlg->View().ToPlainText().isEmpty());
    EXPECT_EQ(m_dlg->ControlText(IDC_TX_COUNT), "S:0");
    EXPECT_EQ(m_dlg->ControlText(IDC_RX_COUNT), "R:0");
}

// Starts from a file holding nothing but the command section, with both boxes set the opposite way
// to what the two clicks then make of them.
TEST_F(BottomBar, CommandWordBoxesAndSendPanelButton) {
    WriteFile("TARVO.ini", "[CMD]\nCmd=AB\nAutoClear=0\nLeftExpand=1\n");
    Start();
    EXPECT_EQ(Edit(IDC_CMD)->text(), "AB");
    EXPECT_FALSE(m_bar->IsChecked(IDC_CMD_CLEAR));
    EXPECT_TRUE(m_bar->IsChecked(IDC_CMD_EXPAND));
    EXPECT_FALSE(m_dlg->CommandClears());
    EXPECT_TRUE(m_dlg->CommandExpands());
    Click(IDC_CMD_CLEAR);
    EXPECT_TRUE(m_dlg->CommandClears());
    EXPECT_TRUE(Ini("AutoClear=1"));
    Click(IDC_CMD_EXPAND);
    EXPECT_FALSE(m_dlg->CommandExpands());
    EXPECT_TRUE(Ini("LeftExpand=0"));
    Edit(IDC_CMD)->setText("OK!");
    EXPECT_TRUE(Ini("Cmd=OK!"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(Edit(IDC_CMD), &enter);
    // Without Enter the new word would be stored but not yet looked for; length 3 shows that "OK!"
    // has been taken over.
    EXPECT_EQ(m_dlg->ComxForTest().m_nCmdLen, 3);

    CSendMoreDlg* panel = &m_dlg->SendPanel();
    m_dlg->show();
    m_dlg->move(40, 30);
    Click(IDC_SEND_MORE);
    EXPECT_EQ(m_dlg->SendPanelShown(), 1);
    EXPECT_TRUE(panel->isVisible());
    const QRect outer = m_dlg->frameGeometry();
    const QRect first = panel->frameGeometry();
    // On its first showing the panel is placed against the right edge of the main window, frames
    // included, with the tops level.
    EXPECT_EQ(first.topLeft(), QPoint(outer.x() + outer.width(), outer.y()));
    // The main window's height, unless the panel's own rows need more.
    EXPECT_GE(first.height(), outer.height());
    EXPECT_TRUE(panel->rect().contains(panel->Control(IDC_CLEAR_ALL)->geometry()));
    Click(IDC_SEND_MORE);
    EXPECT_EQ(m_dlg->SendPanelShown(), 0);
    EXPECT_FALSE(panel->isVisible());
    // A panel that has been placed once belongs to the user: showing it again must keep this
    // position and not put it back beside the window.
    panel->move(first.topLeft() + QPoint(300, 40)); // moved while hidden
    Click(IDC_SEND_MORE);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->frameGeometry().topLeft(),
              first.topLeft() + QPoint(300, 40)); // not placed again
    m_dlg->hide();
    panel->hide();
}

TEST_F(BottomBar, HalfTypedPeriodAndCommandWordTakeEffectOnAPauseEnterOrLeaving) {
    StartOpen();
    Click(IDC_HEX2); // text mode: one byte per send
    Edit(IDC_LINE2)->setText("x");
    Edit(IDC_PERIOD)->setText("5000");
    Click(IDC_AUTO_SEND);
    const std::size_t before = Received(8).size();

    // Typing 1000: the period passes through "1", which must not run a 1 ms timer.
    Edit(IDC_PERIOD)->clear();
    for (QChar c : QStringLiteral("1000")) {
        Type(IDC_PERIOD, c);
        Pump(60);
    }
    EXPECT_TRUE(Ini("AutoSendTime=1000\n")); // stored as typed
    // The old period of 5000 ms still runs while the digits are typed and may come due once in
    // that time, hence the allowance of one byte.
    EXPECT_LE(Received(8).size(), before + 1) << "sent while the period was half typed";
    Pump(BAR_SETTLE_MS + 200); // the pause: 1000 ms from now on
    const std::size_t settled = Received(8).size();
    // In 1300 ms a period of 1000 ms comes due once or twice, depending on where in the period the
    // count began, so both are accepted.
    Pump(1300);
    EXPECT_GE(Received(8).size(), settled + 1);
    EXPECT_LE(Received(8).size(), settled + 2);

    // Enter takes it at once.
    Edit(IDC_PERIOD)->setText("40");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(Edit(IDC_PERIOD), &enter);
    // Enter has applied the value, so the settle timer must not be left running to apply it a
    // second time. Five sends at 40 ms take about 200 ms, well inside the two seconds allowed.
    EXPECT_FALSE(m_bar->TimerRunning(BAR_TIMER_PERIOD));
    const std::size_t fast = Received(8).size();
    EXPECT_TRUE(PumpUntil([&] { return Received(8).size() >= fast + 5; }, 2000));
    Click(IDC_AUTO_SEND);

    // The command word: a half-typed word is not looked for; Enter, leaving or a pause makes
    // the new word the one looked for.
    auto word = [&] {
        // Reads the word actually looked for, through the locked copy, and not m_strCmd, which
        // already holds the half-typed text. The length is needed to build the string.
        const auto copy = m_dlg->ComxForTest().CommandWord();
        return std::string(copy.bytes.data(), static_cast<std::size_t>(copy.length));
    };
    EXPECT_EQ(word(), "AUTO_CLEAR");
    Edit(IDC_CMD)->clear();
    Type(IDC_CMD, 'O');
    EXPECT_EQ(word(), "AUTO_CLEAR");
    // The file follows the typing at once although the old word is still the one looked for;
    // storing and applying are separate steps.
    EXPECT_TRUE(Ini("Cmd=O\n"));
    QApplication::sendEvent(Edit(IDC_CMD), &enter);
    EXPECT_EQ(word(), "O");
    Type(IDC_CMD, 'K');
    EXPECT_EQ(word(), "O");
    ASSERT_TRUE(PumpUntil([&] { return word() == "OK"; }, 2000));
    Type(IDC_CMD, '!');
    EXPECT_EQ(word(), "OK");
    m_dlg->show();
    Edit(IDC_CMD)->setFocus();
    Edit(IDC_PERIOD)->setFocus(); // leaving the edit
    // Qt delivers focus events only to an active window, which a test's window may not be, so the
    // loss of focus is sent directly as well.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(Edit(IDC_CMD), &out);
    EXPECT_EQ(word(), "OK!");
    m_dlg->hide();
}

TEST_F(BottomBar, RefusedHexPastesLeaveTheLineAsItWasWithOneWarning) {
    StartOpen();
    QLineEdit* line = Edit(IDC_LINE2); // hex mode by default
    ASSERT_TRUE(m_bar->IsChecked(IDC_HEX2));
    line->setText("AA 55");
    line->setCursorPosition(2);
    struct Case {
        const char* paste;
        bool accepted;
        const char* after;
    };
    const Case cases[] = {
        {"zz hello QQ", false, "AA 55"},
        {"zz hello 11", false, "AA 55"}, // ends in a digit, still junk
        {"g", false, "AA 55"},
        {" 0F ", true, "AA 0F  55"},
    };
    for (const Case& c : cases) {
        m_messages.clear();
        line->setText("AA 55");
        // setText moves the cursor to the end, so it is set again in each round. Behind "AA", the
        // accepted paste of blank, 0F, blank gives "AA 0F  55" with two blanks, the pasted one and
        // the one that was there.
        line->setCursorPosition(2);
        line->insert(QString::fromUtf8(c.paste)); // what a paste or a drop does
        EXPECT_EQ(line->text().toStdString(), c.after) << c.paste;
        EXPECT_EQ(m_messages.size(), c.accepted ? 0u : 1u) << c.paste;
        if (!c.accepted) {
            // After a refusal the cursor must be back where the paste began, not at the end where
            // restoring the text would leave it.
            EXPECT_EQ(line->cursorPosition(), 2) << c.paste;
        }
        Pump(50); // nothing further happens later
        EXPECT_EQ(line->text().toStdString(), c.after) << c.paste;
        EXPECT_EQ(m_messages.size(), c.accepted ? 0u : 1u) << c.paste;
        EXPECT_TRUE(Ini(std::string("SendStringHex1=") + c.after + "\n")) << c.paste;
    }

    // A refused paste into the period: the same.
    Edit(IDC_PERIOD)->setText("250");
    Edit(IDC_PERIOD)->setCursorPosition(1);
    m_messages.clear();
    Edit(IDC_PERIOD)->insert("9x");
    EXPECT_EQ(Edit(IDC_PERIOD)->text(), "250");
    EXPECT_EQ(Edit(IDC_PERIOD)->cursorPosition(), 1);
    // Accepted, the paste would have made "29x50". It is refused as a whole, with one warning; the
    // digit 9 is not kept on its own.
    EXPECT_EQ(m_messages.size(), 1u);
}

TEST_F(BottomBar, StoredPortAndPathsAreWhatTheUserSees) {
    // COM1 stored with COM1 and COM10 present: COM1 is listed and opened.
    WriteFile("TARVO.ini", "[COM_SETTING]\nPortNum=COM1\n");
    Plug(1);
    Plug(10);
    Start();
    EXPECT_EQ(List(IDC_PORT)->currentText(), "COM1");
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    EXPECT_EQ(m_dlg->ComxForTest().m_nPortNum, 1);

    // A chosen path longer than a send text is kept whole, shown and sent from.
    std::filesystem::path dir = m_work.Path();
    // Each round adds a folder name of 60 letters, because a file system limits single names to
    // 255 bytes, while the path as a whole may grow past 400.
    while (dir.string().size() < 400) {
        dir /= std::string(60, 'd');
    }
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "data.bin").string();
    WriteFile(path, "DATA");
    SetFileHandler(
        [&](const FileRequest&) -> std::optional<QString> { return QString::fromStdString(path); });
    ASSERT_TRUE(m_bar->IsChecked(IDC_FILE_SEND));
    Click(IDC_CHOOSE_FILE);
    EXPECT_EQ(Edit(IDC_LINE1)->text().toStdString(), path);
    EXPECT_TRUE(Ini("OpenFileDir=" + path + "\n"));
    m_messages.clear();
    Click(IDC_SEND1);
    EXPECT_TRUE(m_messages.empty()) << m_messages[0].text.toStdString();
    EXPECT_TRUE(PumpUntil([&] { return Received(1).size() >= 4; }));
    EXPECT_EQ(Received(1), "DATA");

    // It comes back whole at the next start.
    m_dlg.reset();
    // The old window is gone before the new one starts; its settings record writes what is pending
    // as it is destroyed, so this start reads the path from the file.
    Start();
    EXPECT_EQ(Edit(IDC_LINE1)->text().toStdString(), path);

    // Ticking HexSend in file mode (if it were enabled) leaves the path alone.
    m_bar->SetChecked(IDC_HEX1, true);
    // The box is disabled in file mode and a click on it would do nothing, so its state is set and
    // the command posted directly to reach the handler.
    m_bar->PostCommand(IDC_HEX1);
    Pump(50);
    EXPECT_EQ(Edit(IDC_LINE1)->text().toStdString(), path);
}

// The settings file holds texts in a Chinese encoding that is not UTF-8. They must appear readable
// in the edits while the stored bytes themselves are sent, looked for and kept.
TEST_F(BottomBar, WindowsTextsAreShownDecodedAndSentAsStored) {
    using testsupport::GBK_HELLO_WORLD;
    const std::string windows = testsupport::WindowsSettingsFile();
    WriteFile("TARVO.ini", windows);
    StartOpen();
    EXPECT_EQ(Edit(IDC_LINE1)->text(), QString::fromUtf8("你好 世界"));
    EXPECT_EQ(Edit(IDC_LINE2)->text(), QString::fromUtf8("你好 世界!"));
    EXPECT_EQ(Edit(IDC_CMD)->text(), QString::fromUtf8("清屏"));
    EXPECT_EQ(RichFormatFromCharFormat(m_dlg->ReceiveFormat()).face, QString::fromUtf8("宋体"));
    CSendMoreDlg* panel = &m_dlg->SendPanel();
    EXPECT_EQ(panel->ControlText(SEND_MORE_STRING_IDS[0]), QString::fromUtf8("你好 世界"));
    EXPECT_EQ(panel->ControlText(SEND_MORE_DESCRIPTION_IDS[0]), QString::fromUtf8("描述"));

    // The device gets the bytes as they were stored.
    Click(IDC_SEND1);
    Click(IDC_SEND2);
    panel->ControlAs<QAbstractButton>(SEND_MORE_BUTTON_IDS[0])->click();
    const std::string expected = GBK_HELLO_WORLD + "\r\n" + GBK_HELLO_WORLD + "!" + GBK_HELLO_WORLD;
    EXPECT_TRUE(PumpUntil([&] { return Received(8).size() >= expected.size(); }));
    EXPECT_EQ(Received(8), expected);
    const auto word = m_dlg->ComxForTest().CommandWord();
    EXPECT_EQ(std::string(word.bytes.data(), static_cast<std::size_t>(word.length)),
              testsupport::GBK_CLEAR);
    EXPECT_TRUE(Ini(windows)); // nothing was rewritten

    // What the user edits is written, as UTF-8, and only that.
    Edit(IDC_LINE1)->setText(QString::fromUtf8("你好"));
    std::string edited = windows;
    // 12 is the length of "SendString0=", so the replacement begins at the value. Everything else
    // of the expected file stays as it was, byte for byte.
    edited.replace(edited.find("SendString0=") + 12, GBK_HELLO_WORLD.size(), "你好");
    EXPECT_TRUE(Ini(edited));
    m_dlg.reset();
    // Compares the whole file after the record is gone, so anything written on closing would show
    // as well.
    EXPECT_EQ(ReadFile("TARVO.ini"), edited);
}

TEST_F(BottomBar, SitsAtTheBottomAndStretchesWithTheWindow) {
    Start();
    m_dlg->show(); // resize events reach shown windows
    const QRect bar = m_bar->geometry();
    // QRect::bottom is the last row inside the rectangle, one less than top plus height, hence the
    // 1 taken off the window's height.
    EXPECT_EQ(bar.bottom(), m_dlg->height() - 1);
    EXPECT_EQ(bar.width(), m_dlg->width());
    EXPECT_EQ(m_bar->BarHeight(), bar.height());
    EXPECT_LE(m_dlg->View().geometry().bottom(), bar.top());

    const QRect send1 = m_bar->Control(IDC_SEND1)->geometry();
    const QRect line1 = m_bar->Control(IDC_LINE1)->geometry();
    const QRect hexBox = m_bar->Control(IDC_HEX1)->geometry();
    m_dlg->resize(m_dlg->width() + 200, m_dlg->height() + 50);
    EXPECT_EQ(m_bar->geometry().bottom(), m_dlg->height() - 1);
    EXPECT_EQ(m_bar->Control(IDC_SEND1)->geometry(), send1.translated(200, 0));
    EXPECT_EQ(m_bar->Control(IDC_LINE1)->geometry().width(), line1.width() + 200);
    EXPECT_EQ(m_bar->Control(IDC_HEX1)->geometry(), hexBox);
    // Narrower than the bar's design: the window stops at that width, the controls at their
    // designed places.
    m_dlg->resize(m_dlg->width() - 400, m_dlg->height());
    // The resize asks for 200 less than the width at the start, but the window stops at the bar's
    // own width. Send being back at its first place shows that the window had started at that
    // width.
    EXPECT_EQ(m_dlg->width(), m_bar->BarWidth());
    EXPECT_EQ(m_bar->Control(IDC_SEND1)->geometry(), send1);

    // Saves a picture of the stretched bar when the environment variable names a file; an ordinary
    // run skips this.
    if (const char* shot = std::getenv("TARVO_BAR_SCREENSHOT")) {
        m_dlg->resize(m_dlg->width() + 200, m_dlg->height());
        m_dlg->grab().save(QString::fromUtf8(shot));
    }
}

} // namespace

// The port is listed as free when another program takes it, so the bar learns of it only by the
// failed opening. That failure alone must turn the list from "8," into "8!," and the box's entry
// into "8 used", with no scan in between.
TEST_F(BottomBar, APortHeldWhenOpenedIsShownHeldAtOnceWithItsHolderAndStaysInTheBox) {
    const std::string link = Plug(8).LinkPath();
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_bar->IsOpen(); }));
    m_bar->ClosePort();
    EXPECT_EQ(m_dlg->ControlText(IDC_PORT_LIST), "8,");
    const PortOpen other = OpenPortLocked(link); // another program takes COM8 meanwhile
    ASSERT_GE(other.fd, 0);
    // The holder's description is asked for in the same way the list is probed, and must not be
    // empty, or the status check below would pass without naming anybody.
    const std::string holder = ProbeDevicePath(link).detail;
    ASSERT_FALSE(holder.empty());

    Click(IDC_OPEN);
    EXPECT_FALSE(m_bar->IsOpen());
    EXPECT_EQ(Status(), QString::fromStdString("COM8 Open Failed!!!," + holder));
    EXPECT_EQ(m_dlg->ControlText(IDC_PORT_LIST), "8!,");
    EXPECT_EQ(List(IDC_PORT)->currentText(), "8 used");

    // "Find:" keeps the box's entry too.
    m_dlg->ControlAs<QAbstractButton>(IDC_FIND_PORTS)->click();
    EXPECT_EQ(List(IDC_PORT)->currentText(), "8 used");
    // The entry changed because of the port's state, not by a choice of the user, so unlike a
    // picked "3 used" it must not be stored.
    EXPECT_TRUE(Ini("PortNum=COM8")) << "the choice stays the user's";
    close(other.fd);
}
