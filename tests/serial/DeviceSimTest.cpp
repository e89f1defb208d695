// The device simulator as a command: help, linking, lines, unplugging.
#include "PosixEngine.h"

#include "platform/port/PortMap.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <numeric>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

using namespace serialtest;

// Starts the simulator command as a child process and judges it from outside: by its exit status,
// its captured standard output and the bytes an engine receives on the port it links. The tests
// that play a device wait for the port to probe as free before opening it, and later stop the
// child with SIGTERM and reap it before closing the engine. The last test needs no child: it
// drives a simulated device inside the test process to check timing.
extern char** environ;

namespace {

// Gives the child's pid, or -1 if it could not be started. Only descriptor 1 goes to the file, so
// error output stays with the test's own. The first argument must be a path, as posix_spawn does
// not search PATH.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument array must end in a null pointer; the others borrow the strings in args, which
    // outlive the call.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Blocks until the child ends. Death by a signal gives -1, so a 0 after SIGTERM shows that the
// command caught it and exited by itself.
int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeviceSimCommand, HelpDescribesTheOptions) {
    testsupport::TempDir dir;
    const std::string out = dir.File("help.txt");
    const pid_t pid = Spawn({TARVO_DEVSIM_COMMAND, "--help"}, out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 0);
    const std::string text = testsupport::ReadFile(out);
    for (const char* option : {"Usage: tarvo-devsim", "--dir", "--port", "--echo", "--lines",
                               "--random-lines", "--stream", "--send", "--unplug-after"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    const pid_t bad = Spawn({TARVO_DEVSIM_COMMAND, "--bogus"}, dir.File("bad.txt"));
    EXPECT_EQ(WaitExit(bad), 2);
}

TEST(DeviceSimCommand, PlaysADeviceOnALinkedPortUntilItUnplugs) {
    testsupport::PortsWorld ports;
    testsupport::TempDir dir;
    const pid_t pid =
        Spawn({TARVO_DEVSIM_COMMAND, "--dir", ports.Path().string(), "--port", "12", "--lines",
               "ping\\r\\n", "--period", "20", "--echo", "--unplug-after", "20000"},
              dir.File("out.txt"));
    ASSERT_GT(pid, 0);
    // The child links the port in its own time; opening before that would race with its start.
    ASSERT_TRUE(WaitUntil([] { return ProbePort(12).presence == PortPresence::Free; }));

    PosixCollectingEngine engine;
    ASSERT_TRUE(engine.Open(12, 115200, 0, 8, 0));
    EXPECT_TRUE(WaitUntil([&] { return engine.Data().find("ping\r\n") != std::string::npos; }));
    engine.Write("echo-me", 7);
    EXPECT_TRUE(WaitUntil([&] { return engine.Data().find("echo-me") != std::string::npos; }));

    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);
    // The child is already reaped, so its clean-up has finished and a link still present is really
    // left over.
    EXPECT_FALSE(std::filesystem::exists(ports.Path() / "COM12"));
    EXPECT_TRUE(WaitUntil([&] { return engine.GoneAt() != 0; }));
    engine.Close(500);
    EXPECT_NE(testsupport::ReadFile(dir.File("out.txt")).find("COM12 -> /dev/pts/"),
              std::string::npos);
}

// Lines of random bytes: each of the length asked, ended by CR LF with no line feed before,
// and new bytes every line.
TEST(DeviceSimCommand, RandomLinesBringNewBytesEveryLine) {
    testsupport::PortsWorld ports;
    testsupport::TempDir dir;
    const pid_t pid = Spawn({TARVO_DEVSIM_COMMAND, "--dir", ports.Path().string(), "--port", "13",
                             "--random-lines", "40", "--period", "10", "--unplug-after", "20000"},
                            dir.File("out.txt"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([] { return ProbePort(13).presence == PortPresence::Free; }));
    PosixCollectingEngine engine;
    ASSERT_TRUE(engine.Open(13, 115200, 0, 8, 0));
    ASSERT_TRUE(WaitUntil([&] {
        const std::string d = engine.Data();
        return std::count(d.begin(), d.end(), '\n') >= 5;
    }));
    const std::string data = engine.Data();
    std::vector<std::string> lines;
    // The first may be cut: the port opened while it came.
    for (size_t at = data.find('\n') + 1, end; (end = data.find('\n', at)) != std::string::npos;
         at = end + 1) {
        lines.push_back(data.substr(at, end - at));
    }
    // Five line feeds were awaited and the text before the first is dropped, which leaves at least
    // four whole lines.
    ASSERT_GE(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        // 40 random bytes plus the CR make 41; the line feed was cut off by substr.
        ASSERT_EQ(lines[i].size(), 41u) << i;
        EXPECT_EQ(lines[i].back(), '\r') << i;
        if (i > 0) {
            EXPECT_NE(lines[i], lines[i - 1]) << i;
        }
    }
    const std::string all = std::accumulate(lines.begin(), lines.end(), std::string());
    // Four lines hold 160 random bytes, about 119 distinct values if evenly drawn; printable ASCII
    // with CR could give only 96.
    EXPECT_GT(std::set<char>(all.begin(), all.end()).size(), 100u); // bytes of every kind
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);
    engine.Close(500);
}

TEST(DeviceSim, StreamsAtAChosenRate) {
    testsupport::PortsWorld ports;
    SimDevice* sim = &ports.Plug(1);
    PosixCollectingEngine engine;
    ASSERT_TRUE(engine.Open(1, 115200, 0, 8, 0));
    const int64_t start = NowMs();
    sim->StartStream(20000, 4000); // 4000 bytes at 20000 bytes/s: about 200 ms
    ASSERT_TRUE(WaitUntil([&] { return engine.DataSize() >= 4000; }));
    // The lower bound leaves 50 ms of slack below the nominal 200 ms, yet fails a stream sent all
    // at once.
    EXPECT_GE(NowMs() - start, 150);
    EXPECT_EQ(engine.Data(), Pattern(4000));
    EXPECT_TRUE(sim->StreamDone());
    engine.Close(500);
}

} // namespace
