// The tarvo program itself, started as a separate process in a temporary working directory with
// its port map pointing at the device simulator, and checked from outside: files, the device
// side and standard output.
#include "platform/port/PortMap.h"
#include "platform/port/Termios2.h"
#include "receive/ReceiveLog.h"
#include "tests/support/DefaultSettings.h"
#include "tests/support/PortsWorld.h"
#include "tests/support/TempDir.h"
#include "tools/DeviceSim.h"
#include "tools/Ser2net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 20 ms until done() holds or ms have passed. done() runs in the calling thread and
// may have side effects: Stop() reaps the child inside it, so no call follows the one that
// returned true.
bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > deadline) {
            // One last look after the deadline: the condition may have come true during the final
            // sleep or while the test process was not scheduled.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program running in a working directory, its standard output collected.
class Program {
public:
    // inChild runs in the child before the exec. The constructor returns once the program
    // replaced the child.
    Program(const std::filesystem::path& workDir, const std::filesystem::path& portsDir,
            std::vector<std::pair<std::string, std::string>> env = {},
            const std::function<void()>& inChild = {}, std::vector<std::string> args = {}) {
        // argv points into the strings of args. They are held by value, so they outlive the fork
        // and the exec reads valid memory. The const_cast is there because execv takes pointers to
        // non-const char.
        std::vector<char*> argv = {const_cast<char*>(TARVO_PROGRAM)};
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int out[2];
        int started[2]; // closed by the exec
        // On failure m_pid and m_out keep their -1, which makes the destructor do nothing and
        // Output() return an empty text.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(started, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // Comes before the descriptors, folder and environment are set up. What it changes in
            // the process itself, such as the signal mask or the mount namespace, carries over the
            // exec.
            if (inChild) {
                inChild();
            }
            // The copy made by dup2 does not have the close-on-exec flag, so standard output
            // survives the exec while both pipes' own descriptors close.
            dup2(out[1], STDOUT_FILENO);
            if (chdir(workDir.c_str()) != 0) {
                // _exit rather than exit: the child is a copy of the test runner and must not run
                // its exit handlers or flush its buffered output a second time. The codes 126 and
                // 127 come back through Stop().
                _exit(126);
            }
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("TARVO_PORTS_DIR", portsDir.c_str(), 1);
            setenv("TARVO_TRACE", "1", 1);
            // Applied last and overwriting, so a test can replace the three values above as well.
            // An empty value leaves the variable set but empty; nothing here removes one.
            for (const auto& [name, value] : env) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            execv(TARVO_PROGRAM, argv.data());
            _exit(127);
        }
        close(out[1]);
        // The parent's own write end has to go first, otherwise the read below would never see the
        // end of the pipe.
        close(started[1]);
        char byte;
        // Nothing is ever written to this pipe. The read blocks until the child's write end
        // closes, by the exec or by an _exit, and then returns 0. A signal sent after the
        // constructor therefore meets the program and not the forked copy of the test.
        while (read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(started[0]);
        m_out = out[0];
        // Lets Output() return as soon as the pipe is empty instead of waiting for more. The write
        // end is a separate open file, so the program's own writes still block as usual.
        fcntl(m_out, F_SETFL, O_NONBLOCK);
    }
    // Ends a program that a failed ASSERT left running. After an explicit Stop() m_pid is -1 and
    // the signal is skipped. The pipe closes last, so the program can still write while it ends.
    ~Program() {
        if (m_pid > 0) {
            Stop(SIGTERM);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    pid_t Pid() const { return m_pid; }
    // Drains what the pipe holds now and returns all text since the start, not just the new part.
    // It also works after Stop(), because the pipe keeps its unread bytes until m_out is closed.
    std::string Output() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_out, buffer, sizeof buffer)) > 0) {
            m_text.append(buffer, static_cast<std::size_t>(n));
        }
        return m_text;
    }
    // Searches the whole output so far, so text printed before the call satisfies it at once. To
    // wait for a further occurrence, take Count() first and wait for it to rise.
    bool WaitOutput(const std::string& part, int ms = 15000) {
        return WaitFor([&] { return Output().find(part) != std::string::npos; }, ms);
    }
    // Counts matches that do not overlap, since the search resumes behind the last match: "aa" is
    // found twice in "aaaa". The part must not be empty, or the search would not advance.
    std::size_t Count(const std::string& part) {
        const std::string text = Output();
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + part.size())) {
            ++n;
        }
        return n;
    }
    // Sends the signal and returns the exit status (-1 when it did not exit normally, -2 when
    // it had not ended 10 s later and was killed).
    int Stop(int sig) {
        kill(m_pid, sig);
        int status = 0;
        // With WNOHANG waitpid returns 0 while the program runs and its pid once it has ended. The
        // same call fills status and reaps the process, so the answer can be had a single time.
        const bool ended =
            WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 10000);
        if (!ended) {
            // SIGKILL cannot be caught, so the blocking wait that follows comes to an end and
            // leaves no zombie behind.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        if (!ended) {
            return -2;
        }
        // A program that dies of the signal's default action gives -1, not 0. That is how the
        // tests that expect 0 tell an orderly quit from a plain kill.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Whether the program has a descriptor open on the path.
    bool Holds(const std::string& path) const {
        // Compares the targets of the links in /proc/<pid>/fd as text. The path has to be the
        // device's resolved name, because a symbolic link to the device would not match. If the
        // process is gone the folder cannot be opened and the answer is false.
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", ec)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(entry.path(), linkError) == path) {
                return true;
            }
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// Gives each test a fresh working folder and port map. The simulated device sits at number 8, the
// port of the default settings, so a program without further settings opens it after Plug() and
// reports a failed open without it.
class ProgramTest : public ::testing::Test {
protected:
    void Plug() { m_sim = &m_ports.Plug(8); }
    void RemoveDevice() {
        m_ports.Remove(8);
        m_sim = nullptr;
    }
    testsupport::TempDir m_work;
    testsupport::PortsFolder m_ports;
    // Borrowed from m_ports and null while no device is plugged in. Plug() gives a new pointer, so
    // anything needed from the old device must be copied before.
    SimDevice* m_sim = nullptr;
};

TEST_F(ProgramTest, FirstStartWritesTheDefaultSettings) {
    Program tarvo(m_work.Path(), m_ports.Path());
    // Waiting for this line before the signal makes sure the start got as far as trying the port.
    // The text behind the comma is the reason and is left out of the match.
    ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Open Failed!!!,")); // no device: it tried
    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    EXPECT_EQ(testsupport::ReadFile(m_work.File("TARVO.ini")), testsupport::DefaultSettingsFile());
}

// The working folder of a running program, as the system sees it.
std::string WorkingFolderOf(pid_t pid) {
    // An unreadable link gives an empty string instead of an exception, so a caller's comparison
    // simply fails.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
}

// --port opens a device for this run: one the map lacks under the first free number, one the
// map has (found through its link) under its own; the file keeps its port either way.
TEST_F(ProgramTest, ThePortOfTheCommandLineOpensForThisRunOnly) {
    Plug();
    int master = -1;
    int line = -1;
    char name[256] = {};
    // The pseudo-terminal lives as long as its master is open. The line side is closed right away
    // so that the program is the one to open it by name.
    ASSERT_EQ(::openpty(&master, &line, name, nullptr, nullptr), 0);
    ::close(line);
    {
        Program tarvo(m_work.Path(), m_ports.Path(), {}, {}, {"--port", name});
        // The map holds just number 8, so the first free number is 1.
        ASSERT_TRUE(tarvo.WaitOutput("status: COM1 Opened,115200,8,1,0")) << tarvo.Output();
        EXPECT_TRUE(tarvo.Holds(name));
        EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    }
    EXPECT_EQ(testsupport::ReadFile(m_work.File("TARVO.ini")), testsupport::DefaultSettingsFile());

    std::string stored = testsupport::DefaultSettingsFile();
    // Both texts are 12 characters long. COM3 has no device and differs from 8, so "COM8 Opened"
    // below can come only from the command line, and a saved port would show as a changed file.
    stored.replace(stored.find("PortNum=COM8"), 12, "PortNum=COM3");
    testsupport::WriteFile(m_work.File("TARVO.ini"), stored);
    {
        Program tarvo(m_work.Path(), m_ports.Path(), {}, {}, {"--port", m_sim->DevicePath()});
        ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Opened,115200,8,1,0")) << tarvo.Output();
        EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    }
    EXPECT_EQ(testsupport::ReadFile(m_work.File("TARVO.ini")), stored);
    ::close(master);
}

// --settings-dir keeps the settings and saves in the folder named; --desktop keeps the settings
// in the user's configuration folder and saves in the documents folder (or home), so nothing
// lands at the top of home or in the folder it was started from.
TEST_F(ProgramTest, SettingsAndSavesGoWhereTheCommandLineSays) {
    namespace fs = std::filesystem;
    testsupport::TempDir elsewhere;
    testsupport::TempDir home;
    fs::create_directories(home.Path() / "Documents");
    testsupport::TempDir bareHome;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        fs::path settings;
        fs::path saves;
    };
    // The third case passes XDG_CONFIG_HOME as an empty string, which is expected to count as not
    // given: the settings then belong under .config in the home folder. That home has no
    // Documents, so the saves fall back to its top.
    const Case cases[] = {
        {"--settings-dir",
         {"--settings-dir", elsewhere.Path().string()},
         {},
         elsewhere.Path() / "TARVO.ini",
         elsewhere.Path()},
        {"--desktop",
         {"--desktop"},
         {{"HOME", home.Path().string()}, {"XDG_CONFIG_HOME", home.File("config")}},
         home.Path() / "config/tarvo/TARVO.ini",
         home.Path() / "Documents"},
        {"--desktop, no documents folder, no XDG_CONFIG_HOME",
         {"--desktop"},
         {{"HOME", bareHome.Path().string()}, {"XDG_CONFIG_HOME", ""}},
         bareHome.Path() / ".config/tarvo/TARVO.ini",
         bareHome.Path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program tarvo(m_work.Path(), m_ports.Path(), c.env, {}, c.args);
        ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Open Failed!!!,")) << tarvo.Output();
        // The save folder is checked through the program's working folder, which has to be read
        // while the process still exists. The program was started in m_work, so a match also shows
        // that it moved.
        EXPECT_EQ(WorkingFolderOf(tarvo.Pid()), c.saves.string());
        EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
        EXPECT_EQ(testsupport::ReadFile(c.settings.string()), testsupport::DefaultSettingsFile());
        EXPECT_FALSE(fs::exists(m_work.File("TARVO.ini")));
    }
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(home.Path())) {
        top.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted by byte value: '.' comes before 'D',
    // and 'D' before 'c'.
    std::sort(top.begin(), top.end());
    // .cache holds the receive log, as in every start.
    EXPECT_EQ(top, (std::vector<std::string>{".cache", "Documents", "config"}));
}

TEST_F(ProgramTest, OpensTheConfiguredPortExclusivelyAndCapturesWhatArrives) {
    // Gives no PortNum, so the port stays the default COM8 while the four line settings differ
    // from their defaults. The status must repeat them: 57600 and 7 data bits are its first two
    // numbers.
    testsupport::WriteFile(m_work.File("TARVO.ini"), "[COM_SETTING]\nBitRate=57600\nParity=Even\n"
                                                     "StopBits=2\nDataBits=7\n");
    Plug();
    const std::string capture = m_work.File("capture.bin");
    Program tarvo(m_work.Path(), m_ports.Path(), {{"TARVO_CAPTURE_FILE", capture}});
    ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Opened,57600,7,2,2")) << tarvo.Output();

    TtyLine line;
    // Reads the settings back from the device's end of the line, independently of what the program
    // says about itself.
    ASSERT_TRUE(ReadTtyLine(m_sim->LineFd(), line));
    EXPECT_EQ(line.baudRate, 57600u);
    EXPECT_EQ(line.stopBits, 2);
    EXPECT_EQ(ProbeDevicePath(m_sim->LinkPath()).presence, PortPresence::Held); // held while open

    // The length is passed because the first byte is zero and would otherwise end the text at
    // once. Zero, control and 0xFF bytes must reach the capture file unchanged.
    const std::string bytes("\x00\x01\x02 binary \xFF\r\n", 13);
    m_sim->Send(bytes);
    EXPECT_TRUE(WaitFor([&] { return testsupport::ReadFile(capture) == bytes; }));

    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    EXPECT_EQ(ProbeDevicePath(m_sim->LinkPath()).presence, PortPresence::Free); // released
}

TEST_F(ProgramTest, CommandWordIsReportedOncePerCompletion) {
    Plug();
    Program tarvo(m_work.Path(), m_ports.Path());
    ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Opened"));
    m_sim->Send("xxAUTO_");
    // Keeps the two halves apart, so the program gets them as separate reads and has to find the
    // word across the border. This is the first of the three reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_sim->Send("CLEARyy");
    ASSERT_TRUE(tarvo.WaitOutput("find cmd!!!\n"));
    m_sim->Send("AUTO_CLEAR and AUTO_CLEAR"); // one chunk: one action
    // Without the pause the next word could join this chunk and be covered by the same report. The
    // two words here add one report, the single word after them adds the third.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_sim->Send("AUTO_CLEAR");
    ASSERT_TRUE(WaitFor([&] { return tarvo.Count("find cmd!!!\n") >= 3; }));
    // The wait above ends at the third report. This pause gives a surplus fourth one time to
    // appear before the exact count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tarvo.Count("find cmd!!!\n"), 3u);
}

TEST_F(ProgramTest, UnpluggingReleasesTheDeviceAndPluggingBackListsIt) {
    Plug();
    Program tarvo(m_work.Path(), m_ports.Path());
    ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Opened"));
    // Copied now, because m_sim is replaced further down while the check needs the name of the
    // device that went away.
    const std::string device = m_sim->DevicePath();
    ASSERT_TRUE(tarvo.Holds(device));

    m_sim->Unplug();
    EXPECT_TRUE(WaitFor([&] { return !tarvo.Holds(device); }));
    // An empty list: the trace line has nothing between "ports: " and the line end.
    EXPECT_TRUE(tarvo.WaitOutput("ports: \n"));

    RemoveDevice();
    Plug();
    // The output may hold the same line from before the unplugging, so finding it proves nothing.
    // Only a count above this one shows that the device was listed again.
    const std::size_t listed = tarvo.Count("ports: 8,\n");
    EXPECT_TRUE(WaitFor([&] { return tarvo.Count("ports: 8,\n") > listed; }));
    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
}

TEST_F(ProgramTest, QuitSignalsCloseTheWindowAndEndTheProgram) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        Program tarvo(m_work.Path(), m_ports.Path());
        ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Open Failed"));
        EXPECT_EQ(tarvo.Stop(sig), 0) << "signal " << sig;
    }
}

// A quit signal at any moment of the start ends the program as one later does: exit status 0 and
// the default settings file whole, nothing left beside it. Before the program's first line runs
// (while the system loads its libraries) a signal finds the default action, which no program can
// change: the child holds the signals blocked over that time, as a launcher may leave them, and
// the program takes them once its handler is in place.
TEST_F(ProgramTest, AQuitSignalWhileStartingEndsTheProgramInOrder) {
    // Runs in the child alone, so the test runner's own mask stays as it was. Both the mask and a
    // signal already pending survive an exec, so an early signal waits until the program unblocks
    // it.
    const auto holdQuitSignals = [] {
        sigset_t quit;
        sigemptyset(&quit);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            sigaddset(&quit, sig);
        }
        sigprocmask(SIG_BLOCK, &quit, nullptr);
    };
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // The delays spread the signal over the start, from right after the exec to a quarter of a
        // second later: 3 signals by 8 delays make 24 starts. Each has a new folder, so the
        // settings file checked is the one that very start wrote.
        for (int delayMs : {0, 1, 5, 20, 50, 100, 150, 250}) {
            testsupport::TempDir work;
            Program tarvo(work.Path(), m_ports.Path(), {}, holdQuitSignals);
            ASSERT_GT(tarvo.Pid(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            EXPECT_EQ(tarvo.Stop(sig), 0) << "signal " << sig << " after " << delayMs << " ms";
            EXPECT_EQ(testsupport::ReadFile(work.File("TARVO.ini")),
                      testsupport::DefaultSettingsFile())
                << "signal " << sig << " after " << delayMs << " ms";
            // A save cut short could leave a partly written helper file, so the settings file must
            // be the sole entry.
            for (const auto& entry : std::filesystem::directory_iterator(work.Path())) {
                EXPECT_EQ(entry.path().filename(), "TARVO.ini");
            }
        }
    }
}

// With no folder at all for the receive log, the status says the store is full from the first
// moment on, also once the port has opened, and the program runs on. Needs root: the program gets
// a mount namespace of its own, where /tmp (the last place the log would take) is read-only.
TEST(ProgramStore, WithNoFolderForTheReceiveLogTheStatusSaysTheStoreIsFull) {
    if (geteuid() != 0 || !std::filesystem::is_directory("/var/tmp")) {
        GTEST_SKIP() << "needs root (a mount namespace) and /var/tmp";
    }
    // The working and port directories where the program still sees them.
    const char* oldTmp = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned. An
    // empty TMPDIR is treated like a missing one and is unset afterwards.
    const std::string restoreTmp = oldTmp != nullptr ? oldTmp : "";
    setenv("TMPDIR", "/var/tmp", 1);
    testsupport::TempDir work;
    testsupport::PortsFolder ports;
    if (restoreTmp.empty()) {
        unsetenv("TMPDIR");
    } else {
        setenv("TMPDIR", restoreTmp.c_str(), 1);
    }
    ports.Plug(8);
    const auto hideTmp = [] {
        // The new namespace starts as a copy whose mounts may still be shared with the system's.
        // Making them private first keeps the /tmp mounted below from appearing outside. Exit
        // status 125 tells the test that the mounts could not be made.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(125);
        }
        // A build under /tmp (a clone made there) keeps the program's top folder reachable.
        const char* program = TARVO_PROGRAM;
        char top[PATH_MAX] = "";
        int keep = -1;
        // Finds the first folder below /tmp on the program's path: for /tmp/src/build/tarvo the
        // next slash is at offset 8, so top becomes /tmp/src. The descriptor opened on it still
        // leads there once the new mount covers /tmp.
        if (std::strncmp(program, "/tmp/", 5) == 0) {
            const char* end = std::strchr(program + 5, '/');
            const std::size_t n = end != nullptr ? std::size_t(end - program) : 0;
            std::memcpy(top, program, n);
            top[n] = '\0';
            keep = open(top, O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        // Mounted writable at first, because the mkdir below has to create a mount point in it. It
        // is made read-only as the last step.
        if (mount("tarvo-test", "/tmp", "tmpfs", 0, "size=4k") != 0) {
            _exit(125);
        }
        if (keep >= 0) {
            // The path under /proc/self/fd leads to the covered folder through the descriptor,
            // where its plain name would now lead into the empty tmpfs.
            char from[32];
            std::snprintf(from, sizeof from, "/proc/self/fd/%d", keep);
            if (mkdir(top, 0755) != 0 ||
                mount(from, top, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                _exit(125);
            }
        }
        if (mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, "size=4k") != 0) {
            _exit(125);
        }
    };
    // Both the cache folder and the temporary folder point into the read-only /tmp. These
    // variables are set after hideTmp has run and before the exec, and only in the child.
    Program tarvo(work.Path(), ports.Path(), {{"XDG_CACHE_HOME", "/tmp/cache"}, {"TMPDIR", "/tmp"}},
                  hideTmp);
    const std::string full = std::string("status: ") + kReceiveStoreFullText;
    // One status of two lines: the full store first, then the opened port. Matching them together
    // shows that opening the port did not push the notice out.
    if (!tarvo.WaitOutput(full + "\nCOM8 Opened,115200,8,1,0\n")) {
        // If hideTmp gave up, the child ended with 125 before the exec and printed nothing. That
        // is a limit of the machine, so the test is skipped; any other status is a real failure.
        const int status = tarvo.Stop(SIGTERM);
        if (status == 125) {
            GTEST_SKIP() << "no mount namespace here";
        }
        FAIL() << tarvo.Output();
    }
    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    const std::string output = tarvo.Output();
    // Takes everything from the last status to the end of the output, so a later status without
    // the notice, or any text after it, fails the comparison.
    EXPECT_EQ(output.substr(output.rfind("status: ")), full + "\nCOM8 Opened,115200,8,1,0\n");
}

TEST_F(ProgramTest, QuittingUnderAStreamingDeviceIsQuickAndClean) {
    struct Case {
        const char* name;
        const char* settings; // the command-word section
        bool compact;
        bool commandWord; // the device keeps sending the command word, else plain data
    };
    // The three cases put different work in the way of the quit: plain data at speed, the command
    // word with AutoClear on, and the command word with LeftExpand on in a program started
    // compact.
    const Case cases[] = {
        {"plain data", "[CMD]\nCmd=AUTO_CLEAR\nLeftExpand=1\nAutoClear=1\n", false, false},
        {"command word with Clear", "[CMD]\nCmd=AUTO_CLEAR\nLeftExpand=0\nAutoClear=1\n", false,
         true},
        {"command word with Expand", "[CMD]\nCmd=AUTO_CLEAR\nLeftExpand=1\nAutoClear=0\n", true,
         true},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            testsupport::WriteFile(m_work.File("TARVO.ini"), c.settings);
            Plug();
            if (c.commandWord) {
                m_sim->StartLines("AUTO_CLEAR\r\n", 1);
            } else {
                m_sim->StartStream(1000000, 0);
            }
            std::vector<std::pair<std::string, std::string>> env;
            if (c.compact) {
                env.emplace_back("TARVO_COMPACT", "1");
            }
            Program tarvo(m_work.Path(), m_ports.Path(), env);
            ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Opened")) << tarvo.Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well into the stream
            if (c.commandWord) {
                // Makes sure the command word has been acted on at least once, so the signal falls
                // while such actions keep coming.
                ASSERT_TRUE(tarvo.WaitOutput("find cmd!!!"));
            }
            const auto start = Clock::now();
            // The time covers the signal up to the reaping of the process, with the 20 ms polling
            // step of WaitFor included.
            const int status = tarvo.Stop(SIGTERM);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            std::printf("%s, round %d: quit took %lld ms\n", c.name, round,
                        static_cast<long long>(ms));
            EXPECT_EQ(status, 0);
            EXPECT_LT(ms, 3000); // goal: within a second
            // Every round plugs a device of its own, so this one's stream has to go before the
            // next settings file is written.
            RemoveDevice();
        }
    }
}

TEST_F(ProgramTest, BadStoredPeriodsNeitherStopTheStartNorTheQuit) {
    Plug();
    // Each key ends at its equals sign, so key and value join to one stored line. Two keys by five
    // values make ten starts, among them zero, a negative number, letters and an empty value.
    for (const char* key : {"[SEND]\nAutoSendTime=", "[SendMore]\nCycSendTime="}) {
        for (const char* value : {"0", "007", "abc", "-5", ""}) {
            SCOPED_TRACE(std::string(key) + value);
            testsupport::WriteFile(m_work.File("TARVO.ini"), std::string(key) + value + "\n");
            Program tarvo(m_work.Path(), m_ports.Path());
            ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Opened", 10000)) << tarvo.Output();
            EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
        }
    }
}

TEST_F(ProgramTest, AStoredRateTheProgramCannotUseIsSaidAndTheDefaultOpensThePort) {
    const std::string file = "[COM_SETTING]\nBitRate=-1\n";
    testsupport::WriteFile(m_work.File("TARVO.ini"), file);
    Plug();
    Program tarvo(m_work.Path(), m_ports.Path());
    ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Opened,115200,8,1,0")) << tarvo.Output();
    // The stored -1 lies outside 50 to 20000000. Counting exactly one line shows that the user is
    // told, and told once, before the check below finds the default rate on the device itself.
    EXPECT_EQ(tarvo.Count("status: BitRate -1 in TARVO.ini is not a rate (50~20000000): 115200 "
                          "used\n"),
              1u)
        << tarvo.Output();
    TtyLine line;
    ASSERT_TRUE(ReadTtyLine(m_sim->LineFd(), line));
    EXPECT_EQ(line.baudRate, 115200u);
    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    // The file keeps the user's text until the user changes the rate.
    EXPECT_NE(testsupport::ReadFile(m_work.File("TARVO.ini")).find("BitRate=-1\n"),
              std::string::npos);
}

TEST_F(ProgramTest, ScreenshotOnceDataShows) {
    Plug();
    m_sim->StartLines("a line from the device\r\n", 200);
    const std::string shot = m_work.File("shot.png");
    Program tarvo(m_work.Path(), m_ports.Path(), {{"TARVO_SCREENSHOT", shot}});
    // The program prints the picture's path itself and then ends without a signal, so this line is
    // the sign that the picture is done.
    ASSERT_TRUE(tarvo.WaitOutput(shot + "\n")) << tarvo.Output();
    int status = 0;
    waitpid(tarvo.Pid(), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

TEST_F(ProgramTest, StartingAndQuittingLeavesAWindowsSettingsFileByteForByte) {
    // The second file carries a command word of 10 << 20 = 10485760 characters, so reading and
    // leaving alone must also hold for a very long value.
    const std::string cases[] = {
        testsupport::WindowsSettingsFile(),
        testsupport::WindowsSettingsFile(std::string(10u << 20, 'C')), // a 10 MB command word
    };
    for (const std::string& file : cases) {
        testsupport::WriteFile(m_work.File("TARVO.ini"), file);
        Program tarvo(m_work.Path(), m_ports.Path());
        ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Open Failed!!!,"));
        EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
        const std::string after = testsupport::ReadFile(m_work.File("TARVO.ini"));
        EXPECT_EQ(after.size(), file.size());
        // EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print both 10 MB texts. The
        // sizes compared above give the short hint.
        EXPECT_TRUE(after == file) << "the file was rewritten";
    }
}

TEST_F(ProgramTest, ASettingsFileThatIsNoFileIsNeitherReadNorWritten) {
    namespace fs = std::filesystem;
    const std::string ini = m_work.File("TARVO.ini");
    for (int kind = 0; kind < 2; ++kind) {
        // Removes the entry itself and does not follow a link, so the second round deletes the
        // FIFO of the first. In the first round there is nothing to remove, which is no error.
        fs::remove(ini);
        if (kind == 0) {
            ASSERT_EQ(mkfifo(ini.c_str(), 0644), 0); // used to hang the start for ever
        } else {
            fs::create_symlink("/dev/zero", ini); // used to read until memory ran out
        }
        Program tarvo(m_work.Path(), m_ports.Path());
        ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Open Failed!!!,")) << tarvo.Output();
        EXPECT_EQ(tarvo.Count("status: TARVO.ini is not a regular file: defaults used, nothing "
                              "saved\n"),
                  1u)
            << tarvo.Output();
        EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
        // A save that replaces the path would have turned the FIFO or the link into a regular
        // file. The single entry counted below rules out a file written beside it.
        EXPECT_EQ(kind == 0 ? fs::is_fifo(ini) : fs::is_symlink(ini), true);
        int entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_work.Path())) {
            ++entries;
        }
        EXPECT_EQ(entries, 1);
    }
}

TEST_F(ProgramTest, ALinkedSettingsFileStaysALink) {
    namespace fs = std::filesystem;
    testsupport::TempDir elsewhere;
    const std::string target = elsewhere.File("tarvo.ini");
    fs::create_symlink(target, m_work.File("TARVO.ini")); // dangling: the first start makes it
    Program tarvo(m_work.Path(), m_ports.Path());
    ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Open Failed!!!,"));
    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    // Saving by renaming a new file over this path would replace the link. The link must remain
    // and the defaults must have landed in its target.
    EXPECT_TRUE(fs::is_symlink(m_work.File("TARVO.ini")));
    EXPECT_EQ(testsupport::ReadFile(target), testsupport::DefaultSettingsFile());
}

} // namespace

TEST_F(ProgramTest, QuitSignalsEndTheProgramAlsoWhileAMessageBoxIsOpen) {
    Plug();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // Capture into a folder that does not exist: the first data brings a message box.
        Program tarvo(m_work.Path(), m_ports.Path(),
                      {{"TARVO_CAPTURE_FILE", m_work.File("missing/capture.bin")}});
        // The data is sent once the port is open, so that it is the capture that meets the missing
        // folder. The signal then has to wait for the trace of the box, or the quit would not be
        // tested against an open dialog.
        ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Opened"));
        m_sim->Send("data\r\n");
        ASSERT_TRUE(tarvo.WaitOutput("modal: QMessageBox")) << tarvo.Output();
        EXPECT_EQ(tarvo.Stop(sig), 0) << "signal " << sig;
    }
}

namespace {

// A port on another machine: ser2net on loopback with a pseudo-terminal as its device.
class ProgramNetPortTest : public ::testing::Test {
protected:
    // Start() returns an error text, empty on success. Without a usable server the tests are
    // skipped rather than failed, and a skip in SetUp keeps the test body from running.
    void SetUp() override {
        const std::string error = m_server.Start(m_dir.Path().string());
        if (!error.empty()) {
            GTEST_SKIP() << error;
        }
    }
    void WriteSettings(const std::string& address, bool reopen) {
        // Written as Windows writes it: CRLF.
        testsupport::WriteFile(m_work.File("TARVO.ini"),
                               "[COM_SETTING]\r\nPortNum=COM21\r\nBitRate=57600\r\n"
                               "[NETPORTS]\r\nCOM21=" +
                                   address + "\r\n" +
                                   (reopen ? "[OPTIONS]\r\nReopenOnReturn=1\r\n" : ""));
    }
    std::string Rfc() const { return "rfc2217://127.0.0.1:" + std::to_string(m_server.rfcPort); }
    // What the device sends, all of it, is captured as it was sent.
    void DeviceSendsAndTarvoCaptures(const std::string& capture, const std::string& bytes) {
        // The capture file grows over the whole run, so the new bytes are expected behind what it
        // held before. That lets a test call this again after a reconnect with the same file.
        const std::string before = testsupport::ReadFile(capture);
        ASSERT_EQ(write(m_server.master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_TRUE(WaitFor([&] { return testsupport::ReadFile(capture) == before + bytes; }))
            << testsupport::ReadFile(capture).size();
    }
    testsupport::TempDir m_dir;
    testsupport::TempDir m_work;
    testsupport::TempDir m_ports;
    Ser2net m_server;
};

std::string EveryByte() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += char(i);
    }
    // All 256 values, then nine more 0xFF: 265 bytes ending in ten 0xFF in a row. RFC 2217 runs
    // over Telnet, where 0xFF starts a command and must be doubled in data, so a run of them shows
    // any slip in the escaping.
    return bytes + std::string(9, '\xFF');
}

TEST_F(ProgramNetPortTest, OpensThroughTheServerAndReconnectsWhenItReturns) {
    WriteSettings(Rfc(), true);
    const std::string capture = m_work.File("capture.bin");
    Program tarvo(m_work.Path(), m_ports.Path(), {{"TARVO_CAPTURE_FILE", capture}});
    ASSERT_TRUE(tarvo.WaitOutput("status: COM21 Opened,57600,8,1,0")) << tarvo.Output();
    // The rate reached the device through the server.
    TtyLine line;
    // Opened anew on each try, as the rate passes through the server and may arrive after the
    // program's status. O_NOCTTY keeps the terminal from becoming the controlling one of the test.
    ASSERT_TRUE(WaitFor([&] {
        const int fd = open(m_server.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool read = fd >= 0 && ReadTtyLine(fd, line) && line.baudRate == 57600;
        close(fd);
        return read;
    }));
    DeviceSendsAndTarvoCaptures(capture, EveryByte());

    m_server.Stop();
    // The loss has to be noticed before the server restarts; otherwise there would be no return
    // for the program to report.
    ASSERT_TRUE(tarvo.WaitOutput("status: COM21 Gone, Reopens When It Returns")) << tarvo.Output();
    ASSERT_EQ(m_server.Restart(), "");
    ASSERT_TRUE(tarvo.WaitOutput("status: COM21 Returned, Reopened")) << tarvo.Output();
    DeviceSendsAndTarvoCaptures(capture, "after the return\r\n");
    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
}

// A network address on the command line opens through the server for this run; the file keeps
// its port and gains no network port.
TEST_F(ProgramNetPortTest, AnAddressOnTheCommandLineOpensForThisRunOnly) {
    std::string stored = testsupport::DefaultSettingsFile();
    testsupport::WriteFile(m_work.File("TARVO.ini"), stored);
    const std::string capture = m_work.File("capture.bin");
    {
        Program tarvo(m_work.Path(), m_ports.Path(), {{"TARVO_CAPTURE_FILE", capture}}, {},
                      {"--port", Rfc()});
        // The ports folder is empty: the first free number.
        ASSERT_TRUE(tarvo.WaitOutput("status: COM1 Opened,115200,8,1,0")) << tarvo.Output();
        DeviceSendsAndTarvoCaptures(capture, EveryByte());
        EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    }
    EXPECT_EQ(testsupport::ReadFile(m_work.File("TARVO.ini")), stored);
}

TEST_F(ProgramNetPortTest, WithoutReopenALostServerLeavesThePortClosed) {
    WriteSettings(Rfc(), false);
    Program tarvo(m_work.Path(), m_ports.Path());
    ASSERT_TRUE(tarvo.WaitOutput("status: COM21 Opened")) << tarvo.Output();
    m_server.Stop();
    // The line end right after "Gone" matters: with reopening on, the status goes on with ",
    // Reopens When It Returns" and would match a shorter text.
    ASSERT_TRUE(tarvo.WaitOutput("status: COM21 Gone\n")) << tarvo.Output();
    ASSERT_EQ(m_server.Restart(), "");
    // The server is back, so a program that still tried to reconnect has a second and a half to do
    // so. Both its output and the server's connections are then checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(tarvo.Count("Reopened"), 0u) << tarvo.Output();
    EXPECT_FALSE(LoopbackConnections(m_server.rfcPort)) << "it stays away";
    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
}

TEST_F(ProgramNetPortTest, ListingNeverConnects) {
    // The network port is in the list but not chosen: without a PortNum the program tries COM8,
    // which fails here. A connection to the server could thus come only from listing the ports.
    testsupport::WriteFile(m_work.File("TARVO.ini"), "[NETPORTS]\r\nCOM21=" + Rfc() + "\r\n");
    Program tarvo(m_work.Path(), m_ports.Path());
    ASSERT_TRUE(tarvo.WaitOutput("status: COM8 Open Failed!!!,")) << tarvo.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(LoopbackConnections(m_server.rfcPort));
    EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    // Read, never rewritten: the section stays as the user wrote it.
    EXPECT_NE(testsupport::ReadFile(m_work.File("TARVO.ini")).find("[NETPORTS]\r\nCOM21=" + Rfc()),
              std::string::npos);
}

TEST_F(ProgramNetPortTest, FailuresAndRawTcpAreSaidPlainly) {
    // A listening socket whose queue is full drops new connection requests: a black hole.
    const int blackHole = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port number in address is zero, so the system picks a free one. getsockname below reads
    // it back for the fillers and for the address in the settings.
    ASSERT_EQ(bind(blackHole, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blackHole, 0), 0);
    getsockname(blackHole, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    // With a backlog of 0 a few connections fill the queue, as nothing ever accepts them. The
    // sockets do not block because the later ones get no answer, so the results of connect are not
    // looked at.
    for (int i = 0; i < 8; ++i) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    struct Case {
        std::string address;
        std::string status;
    };
    // A port where nobody listens refuses at once, while the full queue stays silent and leads to
    // a timeout. The name with a space fails before any connection, and the last address reaches
    // the real server without a way to send line settings.
    const Case cases[] = {
        {"tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort()),
         "status: COM21 Open Failed!!!,connection refused"},
        {"rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
         "status: COM21 Open Failed!!!,timed out"},
        {"rfc2217://lab pi:7001",
         "status: NETPORTS COM21: host \"lab pi\" is not a name or address: "
         "left out"},
        {"tcp://127.0.0.1:" + std::to_string(m_server.tcpPort),
         "status: COM21 raw TCP: line settings cannot be sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        WriteSettings(c.address, false);
        Program tarvo(m_work.Path(), m_ports.Path());
        ASSERT_TRUE(tarvo.WaitOutput(c.status)) << tarvo.Output();
        EXPECT_EQ(tarvo.Count("raw TCP"), c.status.find("raw") != std::string::npos ? 1u : 0u);
        EXPECT_EQ(tarvo.Stop(SIGTERM), 0);
    }
    // Closed after all cases, since the queue has to stay full while the program tries it.
    for (int fd : fillers) {
        close(fd);
    }
    close(blackHole);
}

} // namespace

namespace {

TEST(ProgramCommandLine, VersionHelpAndMistakesAnswerWithoutAWindowAPortOrAFile) {
    struct Case {
        std::string args;
        int status;
        std::string out; // what standard output starts with
        std::string err; // what standard error contains
    };
    // Usage mistakes end with status 2 and explain themselves on standard error. An empty out or
    // err matches any text, so a case fills in just what it checks.
    const Case cases[] = {
        {"--version", 0, "tarvo " TARVO_VERSION "\n", ""},
        {"-v", 0, "tarvo " TARVO_VERSION "\n", ""},
        {"--help", 0, "Usage: tarvo [options]\n", ""},
        {"--bogus", 2, "", "tarvo: Unknown option 'bogus'.\nTry 'tarvo --help'"},
        {"COM3", 2, "", "tarvo: unexpected argument 'COM3'"},
        {"--port ttyUSB0", 2, "", "tarvo: --port: 'ttyUSB0' is not a port"},
        {"--port COM0", 2, "", "tarvo: --port: COM0 is not a port number"},
        {"--port tcp://lab-pi", 2, "", "tarvo: --port: tcp://lab-pi: "},
        {"--port", 2, "", "tarvo: Missing value after '--port'."},
        {"--settings-dir /nonexistent-tarvo", 2, "", "--settings-dir /nonexistent-tarvo: no such"},
        {"--settings-dir . --desktop", 2, "", "cannot be used together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        testsupport::TempDir work;
        // Runs through the shell, which splits args at its spaces: "--port ttyUSB0" becomes two
        // arguments. Both streams land in the fresh working folder, where a settings file would
        // show up too.
        const std::string command = "cd '" + work.Path().string() +
                                    "' && TARVO_TRACE=1 QT_QPA_PLATFORM=offscreen " +
                                    TARVO_PROGRAM + " " + c.args + " >out 2>err";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        const std::string out = testsupport::ReadFile(work.File("out"));
        const std::string err = testsupport::ReadFile(work.File("err"));
        EXPECT_EQ(out.substr(0, c.out.size()), c.out);
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        // The trace is switched on in the command, so a window trying its port would have printed
        // a status line.
        EXPECT_EQ(out.find("status:"), std::string::npos) << "no window was made";
        EXPECT_FALSE(std::filesystem::exists(work.File("TARVO.ini"))) << "no file was written";
    }
    // Help names the environment the README documents.
    testsupport::TempDir work;
    const std::string command =
        "cd '" + work.Path().string() + "' && " + TARVO_PROGRAM + " --help >out 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string help = testsupport::ReadFile(work.File("out"));
    for (const char* name :
         {"--version", "--help", "--port", "--settings-dir", "--desktop", "XDG_CONFIG_HOME",
          "TARVO_PORTS_DIR", "TARVO_CAPTURE_FILE", "TARVO_SCREENSHOT", "TARVO_SCREENSHOT_TIMEOUT",
          "TARVO_TRACE", "TARVO_COMPACT", "TARVO_HEX"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

} // namespace
