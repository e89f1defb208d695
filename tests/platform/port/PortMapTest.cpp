// The port map and the trial open with its three outcomes.
#include "tests/serial/SerialTestSupport.h"

#include "platform/port/PortMap.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace serialtest;
namespace fs = std::filesystem;

namespace {

TEST(PortMapPaths, BuiltInMapWithoutAPortsDirectory) {
    // With the variable set, a ports directory could take the place of the built-in map tested
    // here.
    unsetenv("TARVO_PORTS_DIR");
    // These are the ends of the three ranges: 1 to 8 for ttyUSB, 9 to 16 for ttyACM and 17 to 20
    // for ttyS. Device numbers start at 0 in each, so COM16 is 16 - 9 = 7, ttyACM7. Outside them
    // the path is empty.
    const std::pair<int, std::string> cases[] = {
        {1, "/dev/ttyUSB0"},
        {8, "/dev/ttyUSB7"},
        {9, "/dev/ttyACM0"},
        {16, "/dev/ttyACM7"},
        {17, "/dev/ttyS0"},
        {20, "/dev/ttyS3"},
        {21, ""},
        {0, ""},
    };
    for (const auto& [port, path] : cases) {
        EXPECT_EQ(PortDevicePath(port), path) << "COM" << port;
    }
    EXPECT_EQ(ProbePort(21).presence, PortPresence::Absent);
}

TEST(PortMapPaths, APortsDirectoryIsTheWholeMap) {
    testsupport::PortsWorld dir;
    // The path is formed from the number alone; the test makes no COM5 or COM1024 entry. Past 1024
    // there is no path at all.
    EXPECT_EQ(PortDevicePath(5), dir.Path().string() + "/COM5");
    EXPECT_EQ(PortDevicePath(1024), dir.Path().string() + "/COM1024");
    EXPECT_EQ(PortDevicePath(1025), "");
    // No entry: absent, even where the built-in map would have a device.
    EXPECT_EQ(ProbePort(17).presence, PortPresence::Absent);
}

// Only terminal lines are ports: what else a ports directory may hold is not listed, judged by
// the device numbers without opening anything.
TEST(PortMapPaths, OnlyTerminalsArePorts) {
    testsupport::PortsWorld dir;
    int master = -1;
    int slave = -1;
    // Both ends stay open until the cases are done, because the slave's node goes away once the
    // master is closed.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char slavePath[128] = {};
    ASSERT_EQ(ttyname_r(slave, slavePath, sizeof slavePath), 0);
    const fs::path ports = dir.Path();
    struct Case {
        const char* name;
        std::function<void(const fs::path& entry)> make;
        PortPresence presence;
        int error;
    };
    const auto linkTo = [](const std::string& target) {
        // The target is captured by value, since the closure outlives the string that linkTo was
        // called with.
        return [target](const fs::path& entry) { fs::create_symlink(target, entry); };
    };
    // The error tells the two kinds of absence apart: ENOTTY for something that exists but is no
    // terminal line, ENOENT for a link that leads nowhere.
    const Case cases[] = {
        {"a regular file", [](const fs::path& e) { testsupport::WriteFile(e.string(), "x"); },
         PortPresence::Absent, ENOTTY},
        {"a directory", [](const fs::path& e) { fs::create_directory(e); }, PortPresence::Absent,
         ENOTTY},
        {"a link to /dev/zero", linkTo("/dev/zero"), PortPresence::Absent, ENOTTY},
        {"a link to /dev/null", linkTo("/dev/null"), PortPresence::Absent, ENOTTY},
        {"a link to /dev/tty, the controlling terminal", linkTo("/dev/tty"), PortPresence::Absent,
         ENOTTY},
        {"a link to /dev/ptmx, which makes new masters", linkTo("/dev/ptmx"), PortPresence::Absent,
         ENOTTY},
        {"a dangling link", linkTo("/dev/nonexistent-tarvo-tty"), PortPresence::Absent, ENOENT},
        {"a link to a pseudo-terminal", linkTo(slavePath), PortPresence::Free, 0},
    };
    // Each case gets a port number of its own, COM1 to COM8, so no entry has to be undone before
    // the next.
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(ports / ("COM" + std::to_string(port)));
        const PortProbe probe = ProbePort(port);
        EXPECT_EQ(probe.presence, c.presence);
        EXPECT_EQ(probe.error, c.error);
        ++port;
    }
    close(master);
    close(slave);
}

// The numbers that make a terminal: by the kernel's driver table, and without it by sysfs.
TEST(PortMapPaths, TerminalsByTheirDeviceNumbers) {
    testsupport::TempDir dir;
    const std::string table = dir.File("drivers");
    // As /proc/tty/drivers shows them; a driver with one minor has no range.
    testsupport::WriteFile(table, "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                                  "/dev/ptmx            /dev/ptmx       5       2 system\n"
                                  "serial               /dev/ttyS       4 64-67 serial\n"
                                  "usbserial            /dev/ttyUSB   188 0-511 serial\n"
                                  "acm                  /dev/ttyACM   166       0 serial\n"
                                  "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
                                  "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
                                  "unknown              /dev/tty        4 1-63 console\n");
    // This file is never written, so the cases that use it have no driver table to read and must
    // be decided by the sysfs directory.
    const std::string none = dir.File("none");
    // A tty sysfs lists (a ttyS, a console), if this system has one beside the aliases.
    dev_t listed = 0;
    // With the error code a missing /sys/class/tty gives an empty loop instead of an exception,
    // and listed stays 0.
    std::error_code ec;
    for (const fs::directory_entry& tty : fs::directory_iterator("/sys/class/tty", ec)) {
        unsigned int maj = 0, min = 0;
        const std::string numbers = testsupport::ReadFile((tty.path() / "dev").string());
        // Major 5 is skipped because it holds aliases such as /dev/tty and /dev/ptmx, which do not
        // count as lines.
        if (std::sscanf(numbers.c_str(), "%u:%u", &maj, &min) == 2 && maj != 5) {
            listed = makedev(maj, min);
            break;
        }
    }
    struct Case {
        const char* name;
        dev_t device;
        const std::string& drivers;
        const char* sysChar;
        bool terminal;
    };
    // Major and minor decide together: 4:64 falls in the serial row's 64-67 and 4:1 in the console
    // row's 1-63, while 4:68 is in neither. Being listed is not enough, as the system rows and the
    // pty master are in the table and are still refused.
    const Case cases[] = {
        {"ttyUSB0", makedev(188, 0), table, "", true},
        {"ttyUSB511", makedev(188, 511), table, "", true},
        {"past the driver's minors", makedev(188, 512), table, "", false},
        {"ttyS0", makedev(4, 64), table, "", true},
        {"past the UARTs", makedev(4, 68), table, "", false},
        {"the one ttyACM", makedev(166, 0), table, "", true},
        {"ttyACM1, not registered", makedev(166, 1), table, "", false},
        {"a virtual console", makedev(4, 1), table, "", true},
        {"/dev/tty", makedev(5, 0), table, "", false},
        {"/dev/ptmx", makedev(5, 2), table, "", false},
        {"a pty slave", makedev(136, 7), table, "", true},
        {"a pty master", makedev(128, 0), table, "", false},
        {"/dev/zero", makedev(1, 5), table, "", false},
        {"no table: a pty slave", makedev(136, 7), none, "/sys/dev/char", true},
        {"no table: /dev/zero", makedev(1, 5), none, "/sys/dev/char", false},
        {"no table: /dev/tty", makedev(5, 0), none, "/sys/dev/char", false},
        {"neither: taken for a line, the open tells", makedev(1, 5), none, "/no/such/dir", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsTerminalDevice(c.device, c.drivers, c.sysChar), c.terminal) << c.name;
    }
    // Where no suitable tty was found, this check is left out rather than failed.
    if (listed != 0) {
        EXPECT_TRUE(IsTerminalDevice(listed, none, "/sys/dev/char"))
            << major(listed) << ":" << minor(listed);
    }
}

// Probes port 2 on a simulated device, with UUCP lock files looked up in a temporary directory so
// that locks of the host system play no part. Tests change the device, its link or its lock file
// and then look at what the probe reports.
class PortProbeTest : public OnSimulatedPort<2> {
protected:
    void SetUp() override {
        SetUucpLockDirs({m_locks.Path().string()});
        OnSimulatedPort::SetUp();
        // The device path is known only after the base class has set up m_sim. A path of
        // /dev/pts/5 would give the name 5 and the lock file LCK..5.
        m_name = fs::path(m_sim->DevicePath()).filename().string();
    }
    // The lock directories are set outside the fixture and outlast it, so they are pointed away
    // from m_locks before that directory goes.
    void TearDown() override { SetUucpLockDirs({"/var/lock", "/run/lock"}); }

    // The lock file is named after the device, not the COM link, so a probe that starts from the
    // link has to resolve it to find the lock.
    void WriteLock(const std::string& text) {
        testsupport::WriteFile((m_locks.Path() / ("LCK.." + m_name)).string(), text);
    }

    testsupport::TempDir m_locks;
    std::string m_name;
};

TEST_F(PortProbeTest, FreeHeldAndAbsent) {
    // A pid that surely is not alive: a child that has been reaped.
    const pid_t child = fork();
    if (child == 0) {
        // _exit leaves without running the exit handlers and buffered output the child copied from
        // the test process.
        _exit(0);
    }
    // Reaping matters: until then the child is a zombie, and its pid would still answer as
    // existing.
    waitpid(child, nullptr, 0);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        PortPresence expected;
        const char* detail;
    };
    int lockFd = -1;
    const Case cases[] = {
        {"free", [] {}, [] {}, PortPresence::Free, ""},
        {"flock held elsewhere",
         [&] {
             // An flock belongs to the open file description, so a lock taken through this
             // separate open conflicts with the probe's even within one process. Closing the
             // descriptor in the undo step releases it.
             lockFd = open(m_sim->LinkPath().c_str(), O_RDWR | O_NOCTTY);
             flock(lockFd, LOCK_EX);
         },
         [&] { close(lockFd); }, PortPresence::Held, "locked"},
        {"live UUCP lock (ASCII pid)",
         [&] { WriteLock("      " + std::to_string(getpid()) + "\n"); },
         [&] { fs::remove(m_locks.Path() / ("LCK.." + m_name)); }, PortPresence::Held, "lock file"},
        {"live UUCP lock (binary pid)",
         [&] {
             // The binary form is the raw bytes of the int in the machine's own byte order, with
             // no text around them.
             const int pid = getpid();
             WriteLock(std::string(reinterpret_cast<const char*>(&pid), sizeof pid));
         },
         [&] { fs::remove(m_locks.Path() / ("LCK.." + m_name)); }, PortPresence::Held, "lock file"},
        {"stale UUCP lock", [&] { WriteLock(std::to_string(child) + "\n"); },
         [&] { fs::remove(m_locks.Path() / ("LCK.." + m_name)); }, PortPresence::Free, ""},
        {"no entry", [&] { fs::remove(m_sim->LinkPath()); },
         [&] { fs::create_symlink(m_sim->DevicePath(), m_sim->LinkPath()); }, PortPresence::Absent,
         ""},
        {"dangling link",
         [&] {
             fs::remove(m_sim->LinkPath());
             fs::create_symlink("/dev/nonexistent-tarvo-tty", m_sim->LinkPath());
         },
         [&] {
             fs::remove(m_sim->LinkPath());
             fs::create_symlink(m_sim->DevicePath(), m_sim->LinkPath());
         },
         PortPresence::Absent, ""},
        {"not a terminal",
         [&] {
             fs::remove(m_sim->LinkPath());
             testsupport::WriteFile(m_sim->LinkPath(), "plain file");
         },
         [&] {
             fs::remove(m_sim->LinkPath());
             fs::create_symlink(m_sim->DevicePath(), m_sim->LinkPath());
         },
         PortPresence::Absent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const PortProbe probe = ProbePort(2);
        EXPECT_EQ(probe.presence, c.expected);
        // An empty expected detail is found in any string, so the rows with "" check the presence
        // only.
        EXPECT_NE(probe.detail.find(c.detail), std::string::npos) << probe.detail;
        // The undo step must come before the second probe, which expects the port to be free
        // again, and the next case relies on that state too.
        c.undo();
        // The trial open left nothing behind: the port is free again.
        EXPECT_EQ(ProbePort(2).presence, PortPresence::Free);
    }
}

TEST_F(PortProbeTest, PermissionDeniedIsHeldAndNamesTheGroupFix) {
    // A real EACCES: as root, from a child that has given up root; otherwise by mode 000.
    int fds[2];
    // The child's memory is separate after the fork, so its result comes back through this pipe.
    ASSERT_EQ(pipe(fds), 0);
    const std::string path = m_sim->LinkPath();
    // Like /dev, the directory of links may be looked at by anyone.
    fs::permissions(m_ports.Path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    // Mode 000 does not stop root, so it is used only for an ordinary user; a root run depends on
    // the child changing its ids instead.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(m_sim->DevicePath().c_str(), 0), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Exit status 3 reports a failure to the parent's status check.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        const PortProbe probe = ProbeDevicePath(path);
        // The first line carries the presence and the error as numbers, and the detail text
        // follows after the line break. The parent compares the two parts separately.
        const std::string out = std::to_string(int(probe.presence)) + " " +
                                std::to_string(probe.error) + "\n" + probe.detail;
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read loop below would never see
    // the end of the data.
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t r; (r = read(fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, size_t(r));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.substr(0, out.find('\n')),
              std::to_string(int(PortPresence::Held)) + " " + std::to_string(EACCES));
    struct stat st {};
    ASSERT_EQ(stat(m_sim->DevicePath().c_str(), &st), 0);
    // The expected name is that of the group owning the device node, looked up here rather than
    // fixed, so the test does not depend on how the system names it.
    const group* owner = getgrgid(st.st_gid);
    ASSERT_NE(owner, nullptr);
    EXPECT_NE(out.find(std::string("no permission: add yourself to the group ") + owner->gr_name),
              std::string::npos)
        << out;
}

TEST_F(PortProbeTest, ListingAPortDoesNotOpenIt) {
    // Any open of the device node (which would raise DTR and RTS) shows as IN_OPEN.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, m_sim->DevicePath().c_str(), IN_OPEN | IN_CLOSE), 0);
    EXPECT_EQ(ProbePort(2).presence, PortPresence::Free);
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the listing opened the device";
    // The watch does see an open.
    PortOpen own = OpenPortLocked(m_sim->LinkPath());
    ASSERT_GE(own.fd, 0);
    close(own.fd);
    EXPECT_GT(read(watch, events, sizeof events), 0);
    close(watch);
}

TEST_F(PortProbeTest, APortAnotherProcessHoldsNamesTheHolder) {
    struct Case {
        const char* name;
        bool lock;
    };
    // Both cases must come out as held: a process that merely has the device open counts, even if
    // it took no lock.
    for (const Case c : {Case{"open only", false}, Case{"open and flock", true}}) {
        SCOPED_TRACE(c.name);
        // The child writes to this pipe only once it has the device open, and locked where asked,
        // so the probe cannot run too early.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const std::string device = m_sim->DevicePath();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            prctl(PR_SET_NAME, "tarvo-holder");
            // Another program: none of the device end's descriptors come along.
            for (int fd = 3; fd < 1024; ++fd) {
                // The pipe's write end is spared, since the child still has to report through it.
                if (fd != ready[1]) {
                    close(fd);
                }
            }
            const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || (c.lock && flock(fd, LOCK_EX) != 0)) {
                _exit(3);
            }
            (void)!write(ready[1], "x", 1);
            // The child stays alive with the descriptor open until the parent kills it.
            for (;;) {
                pause();
            }
        }
        // With this copy closed, a child that exits early ends the pipe, and the read below
        // returns 0 and fails instead of blocking.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        const PortProbe probe = ProbePort(2);
        kill(child, SIGKILL);
        // Once the child is reaped its descriptor and lock are gone too, which the last probe of
        // the loop needs to find the port free.
        waitpid(child, nullptr, 0);
        EXPECT_EQ(probe.presence, PortPresence::Held);
        // The name is the one the child gave itself with prctl, and the pid is the one fork
        // returned, so the probe must have found this very process.
        const std::string holder = "held by tarvo-holder (pid " + std::to_string(child) + ")";
        EXPECT_NE(probe.detail.find(holder), std::string::npos) << probe.detail;
        EXPECT_EQ(ProbePort(2).presence, PortPresence::Free);
    }
}

} // namespace
