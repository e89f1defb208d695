// The tarvo program itself, started as a separate process in a temporary working directory.
#include "tests/support/TempDir.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(Program, QuitSignalsCloseTheWindowAndEndTheProgram) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        testsupport::TempDir dir;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.Path().c_str()) != 0) {
                _exit(126);
            }
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("TARVO_PORTS_DIR", dir.Path().c_str(), 1);
            execl(TARVO_PROGRAM, TARVO_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        // The settings file appears once the window is being made.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir.Path() / "TARVO.ini") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the modal loop
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << " killed the program";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
        EXPECT_NE(testsupport::ReadFile(dir.File("TARVO.ini")).find("CycSendTime=1000"),
                  std::string::npos);
    }
}

} // namespace
