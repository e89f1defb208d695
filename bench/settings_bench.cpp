// Settings figures, measured in a fresh directory under the working directory (the disk the
// settings file lives on):
//   1. What one change costs the caller: before (the file read, edited, written and synced at
//      each change, as a write-through setter did) and now (the record's setter; the file is
//      written behind by a worker).
//   2. Typing: a change every 30 ms for 2 s while the worker writes; the slowest setter call.
//   3. A first start (no file: every default stored): before, and now on the user-interface
//      thread and until the file is on disk.
//   4. Reading a 16 MB file of empty lines (goals: within 1 s and 50 MB), and one of 16 MB of
//      distinct keys; each in a process of its own, whose peak memory is what is shown (a start
//      with an empty file is given as the base).
// Usage: settings_bench
#include "platform/Profile.h"
#include "settings/SettingsRecord.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    double mean = 0;
    double max = 0;
};

template <typename F> Figures Time(int n, F&& step) {
    Figures f;
    double total = 0;
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        step(i);
        const double ms = Ms(Clock::now() - start);
        total += ms;
        f.max = std::max(f.max, ms);
    }
    f.mean = total / n;
    return f;
}

// The keys a first start stores, in order, with their default texts.
int WriteAllDefaultsThrough(const std::string& path) {
    int keys = 0;
    auto put = [&](const char* section, const std::string& key, const std::string& value) {
        WriteProfileString(section, key, value, path);
        ++keys;
    };
    for (const char* key :
         {"PortNum", "BitRate", "DataBits", "StopBits", "Parity", "BitRateList"}) {
        put("COM_SETTING", key, "x");
    }
    for (const char* key : {"Cmd", "LeftExpand", "AutoClear"}) {
        put("CMD", key, "x");
    }
    for (const char* key :
         {"OpenFileDir", "SendString0", "SendString1", "SendStringHex0", "SendStringHex1",
          "HexSend0", "HexSend1", "NewLineSend0", "NewLineSend1", "FileSend", "AutoSendTime"}) {
        put("SEND", key, "x");
    }
    put("FONT", "Font", DEFAULT_FONT_TEXT);
    put("BKCOLOR", "BackColor", "16777215");
    for (int r = 1; r <= SENDMORE_ROWS; ++r) {
        put("SendMore", "HexSend", std::string(20, '0'));
        put("SendMore", "String" + std::to_string(r), "");
        put("SendMore", "StringHex" + std::to_string(r), "");
        put("SendMore", "StringDsp" + std::to_string(r), "");
    }
    put("SendMore", "CycSendTime", "1000");
    return keys;
}

class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::current_path() / ".settings_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        m_dir = pattern;
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
    }
    ~Scratch() {
        std::filesystem::current_path(m_previous);
        std::filesystem::remove_all(m_dir);
    }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_previous;
};

// Peak memory of this process so far, in MB.
double PeakMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// In a process of its own (argv: --load document|record): reads ./TARVO.ini and prints the time
// and the peak memory.
int LoadOnly(const char* how) {
    const auto start = Clock::now();
    if (std::strcmp(how, "document") == 0) {
        auto doc = ProfileDocument::Load("TARVO.ini");
        const double ms = Ms(Clock::now() - start);
        std::printf("%.1f ms, peak %.1f MB%s\n", ms, PeakMb(), doc ? "" : " (not read)");
        return 0;
    }
    SettingsRecord s;
    const double ms = Ms(Clock::now() - start);
    s.Flush();
    std::printf("%.1f ms to start, %.1f ms until on disk, peak %.1f MB%s\n", ms,
                Ms(Clock::now() - start), PeakMb(),
                s.m_settingsProblem.empty() ? "" : (" (" + s.m_settingsProblem + ")").c_str());
    return 0;
}

void RunLoad(const char* self, const char* how, const char* label) {
    std::printf("   %s: ", label);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(self, self, "--load", how, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
        return LoadOnly(argv[2]);
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::printf("settings file in %s\n", std::filesystem::current_path().c_str());
    {
        Scratch dir;
        { SettingsRecord create; }
        const std::string text(40, 'k');
        const Figures before = Time(50, [&](int i) {
            WriteProfileString("SEND", "SendString0", text + std::to_string(i), "./TARVO.ini");
        });
        std::printf("1. change, before (write-through + fsync): mean %.3f ms, max %.3f ms\n",
                    before.mean, before.max);
        SettingsRecord s;
        const Figures now = Time(20000, [&](int i) { s.SetSendString0(text + std::to_string(i)); });
        std::printf("   change, now (setter, written behind):  mean %.4f ms, max %.3f ms\n",
                    now.mean, now.max);
        const auto flushStart = Clock::now();
        s.Flush();
        std::printf("   the write behind it (file read, key replaced, fsync): %.3f ms\n",
                    Ms(Clock::now() - flushStart));

        double slowest = 0;
        for (int i = 0; i < 66; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const auto start = Clock::now();
            s.SetSendString1(text + std::to_string(i));
            slowest = std::max(slowest, Ms(Clock::now() - start));
        }
        std::printf("2. typing (a change every 30 ms for 2 s): slowest setter call %.3f ms\n",
                    slowest);
    }
    {
        Scratch dir;
        const auto start = Clock::now();
        const int keys = WriteAllDefaultsThrough("./TARVO.ini");
        std::printf("3. first start, before (%d keys written through): %.1f ms\n", keys,
                    Ms(Clock::now() - start));
    }
    {
        Scratch dir;
        const auto start = Clock::now();
        SettingsRecord s;
        const double ui = Ms(Clock::now() - start);
        s.Flush();
        std::printf("   first start, now: %.2f ms on the calling thread, %.2f ms until on disk\n",
                    ui, Ms(Clock::now() - start));
    }
    {
        Scratch dir;
        std::printf("4. reading TARVO.ini (goal for 16 MB of empty lines: within 1000 ms and "
                    "50 MB)\n");
        { std::ofstream("TARVO.ini"); }
        RunLoad(self.c_str(), "record", "empty file, a start (the base)");
        { std::ofstream("TARVO.ini") << std::string(16u << 20, '\n'); }
        RunLoad(self.c_str(), "document", "16 MB of empty lines, the file alone");
        RunLoad(self.c_str(), "record", "16 MB of empty lines, a start");
        {
            std::ofstream out("TARVO.ini");
            out << "[COM_SETTING]\n";
            std::size_t size = 14;
            for (int i = 0; size < (16u << 20) - 64; ++i) {
                const std::string line = "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
                out << line;
                size += line.size();
            }
        }
        RunLoad(self.c_str(), "document", "16 MB of distinct keys, the file alone");
        RunLoad(self.c_str(), "record", "16 MB of distinct keys, a start");
    }
    return 0;
}
