// tarvo-devsim: plays a serial device on a pseudo-terminal linked as COM<n>.
#include "tools/DeviceSim.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// The defaults, the escapes and the wave's 100 lines a cycle are set again in the code below, so a
// change there has to be made here too.
const char kHelp[] =
    "Usage: tarvo-devsim [options]\n"
    "Plays a serial device on a pseudo-terminal and links it as COM<n> in a ports directory,\n"
    "so that Tarvo (run with TARVO_PORTS_DIR set to that directory) can open it.\n"
    "\n"
    "  --dir DIR            ports directory (default: $TARVO_PORTS_DIR, else ./ports)\n"
    "  --port N             port number: the link is DIR/COM<N> (default 1)\n"
    "  --echo               send back every byte the host writes\n"
    "  --lines TEXT         send TEXT periodically (escapes \\r \\n \\t \\\\ \\xHH)\n"
    "  --period MS          period of --lines or --wave in milliseconds (default 1000)\n"
    "  --wave               send a sine and a square wave as lines \"sin:0.0628,sq:1\" (100\n"
    "                       lines a cycle), one each period\n"
    "  --random-lines N     send a line of N random bytes (any value but the line feed)\n"
    "                       and CR LF each period, new bytes every line\n"
    "  --stream RATE        send a counting byte stream (byte i is i mod 251) at RATE baud,\n"
    "                       10 bits per byte as on an 8N1 line, or 'max' for as fast as the\n"
    "                       line takes it\n"
    "  --count BYTES        end the stream after BYTES bytes (default: no end)\n"
    "  --send TEXT          send TEXT once at start (same escapes as --lines)\n"
    "  --unplug-after MS    unplug after MS milliseconds: close the device side, remove link\n"
    "  --quiet              print nothing but errors\n"
    "  --help               show this text\n"
    "\n"
    "Without --unplug-after it runs until interrupted (Ctrl+C), then unplugs.\n"
    "Example:\n"
    "  mkdir -p /tmp/ports && tarvo-devsim --dir /tmp/ports --port 3 --lines 'hello\\r\\n' &\n"
    "  then start Tarvo with TARVO_PORTS_DIR=/tmp/ports and open COM3.\n";

// Set from a signal handler and read by the loop in main, hence atomic.
std::atomic<bool> g_stop{false};

// Only stores the flag: unplugging and printing are not allowed inside a signal handler, so main
// does them once its loop ends.
void OnSignal(int) {
    g_stop = true;
}

// Turns the escapes of --lines and --send into bytes. A backslash before any other character
// yields that character, which is how a doubled backslash becomes one; a lone backslash at the
// very end is kept.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            std::string hex;
            // Takes at most two hex digits, so \x41B gives 'A' and then a plain 'B'. With no digit
            // after it, the x stands for itself. The cast keeps bytes above 127 from reaching
            // isxdigit as negative values, which is undefined.
            while (hex.size() < 2 && i + 1 < text.size() && std::isxdigit(uint8_t(text[i + 1]))) {
                hex += text[++i];
            }
            out += hex.empty() ? 'x' : static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
            break;
        }
        default:
            out += c;
            break;
        }
    }
    return out;
}

bool Number(const char* text, unsigned long long& value) {
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an earlier error would otherwise
    // look like a bad number.
    errno = 0;
    value = std::strtoull(text, &end, 10);
    // An empty text leaves end at text, and trailing characters, as in "12x", leave it short of
    // the terminator; both are refused.
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
    std::string dir;
    // An empty variable counts as unset. The options are read afterwards, so --dir overrides
    // either choice.
    if (const char* env = std::getenv("TARVO_PORTS_DIR"); env != nullptr && *env != '\0') {
        dir = env;
    } else {
        dir = "ports";
    }
    unsigned long long port = 1, period = 1000, count = 0, unplugAfter = 0, rate = 0;
    bool echo = false, quiet = false, stream = false, unplug = false, wave = false;
    unsigned long long randomLength = 0;
    std::string lines, send;
    bool haveLines = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing the loop's own i, so it must be called just once
        // per option. Bad usage exits with 2, a device that cannot be created with 1.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarvo-devsim: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](const char* name) {
            unsigned long long v = 0;
            if (!Number(value(name), v)) {
                std::fprintf(stderr, "tarvo-devsim: %s needs a number\n", name);
                std::exit(2);
            }
            return v;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--dir") {
            dir = value("--dir");
        } else if (arg == "--port") {
            port = number("--port");
        } else if (arg == "--echo") {
            echo = true;
        } else if (arg == "--lines") {
            lines = Unescape(value("--lines"));
            haveLines = true;
        } else if (arg == "--wave") {
            wave = true;
        } else if (arg == "--random-lines") {
            randomLength = number("--random-lines");
            if (randomLength == 0 || randomLength > 65536) {
                std::fprintf(stderr, "tarvo-devsim: --random-lines needs 1 to 65536\n");
                return 2;
            }
        } else if (arg == "--period") {
            period = number("--period");
        } else if (arg == "--stream") {
            const std::string r = value("--stream");
            stream = true;
            // With 'max' the rate stays 0, which StartStream takes as unlimited; a typed 0 is
            // therefore refused rather than given that meaning.
            if (r != "max" && (!Number(r.c_str(), rate) || rate == 0)) {
                std::fprintf(stderr, "tarvo-devsim: --stream needs a baud rate or 'max'\n");
                return 2;
            }
        } else if (arg == "--count") {
            count = number("--count");
        } else if (arg == "--send") {
            send = Unescape(value("--send"));
        } else if (arg == "--unplug-after") {
            unplugAfter = number("--unplug-after");
            unplug = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            std::fprintf(stderr, "tarvo-devsim: unknown option %s (try --help)\n", arg.c_str());
            return 2;
        }
    }
    // Checked before the value is narrowed to int for Create.
    if (port < 1 || port > 1024) {
        std::fprintf(stderr, "tarvo-devsim: --port must be 1 to 1024\n");
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string error;
    std::unique_ptr<SimDevice> sim = SimDevice::Create(dir, int(port), &error);
    if (!sim) {
        std::fprintf(stderr, "tarvo-devsim: %s\n", error.c_str());
        return 1;
    }
    // From here on an interrupt ends the loop instead of the process, so that Unplug still runs
    // and removes the link.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    sim->SetEcho(echo);
    if (!send.empty()) {
        sim->Send(send);
    }
    // Started after all options are read, so --period may come before or after --lines.
    if (haveLines) {
        sim->StartLines(lines, uint32_t(period));
    }
    if (stream) {
        // Ten bits per byte on the line: 115200 baud becomes 11520 bytes per second. A count of 0
        // means no end.
        sim->StartStream(rate / 10, count);
    }
    if (!quiet) {
        std::printf("%s -> %s\n", sim->LinkPath().c_str(), sim->DevicePath().c_str());
        // Output to a pipe is buffered, so without the flush a script waiting for this line would
        // not see it while the simulator runs.
        std::fflush(stdout);
    }
    const auto start = std::chrono::steady_clock::now();
    auto nextLine = start; // of --wave or --random-lines, one each period
    uint64_t waveSample = 0;
    // The xorshift generator below needs a nonzero state, as zero would stay zero. The fixed start
    // makes every run send the same sequence of bytes.
    uint64_t random = 0x9E3779B97F4A7C15ull;
    while (!g_stop) {
        if (randomLength > 0 || wave) {
            std::this_thread::sleep_until(nextLine);
            // Stepping from the planned time, not from now, keeps the time spent sending from
            // adding up as drift. At least 1 ms, or a period of 0 would never move the schedule
            // forward.
            nextLine += std::chrono::milliseconds(std::max<unsigned long long>(period, 1));
        }
        // Random lines take precedence when --wave is given as well.
        if (randomLength > 0) {
            std::string line(size_t(randomLength), '\0');
            for (char& c : line) {
                random ^= random << 13;
                random ^= random >> 7;
                random ^= random << 17;
                // 255 values: all but the line feed, so that each line is one.
                const unsigned b = unsigned((random >> 32) % 255);
                // Closes the gap at the line feed (10): 9 stays 9, 10 becomes 11 and 254 becomes
                // 255.
                c = char(b >= '\n' ? b + 1 : b);
            }
            sim->Send(line + "\r\n");
        } else if (wave) {
            char line[64];
            // Sample 25 has phase 0.25 and gives "sin:1.0000,sq:1"; sample 50 has phase 0.5, where
            // the square wave turns to -1. Sample 100 starts over at phase 0.
            const double phase = double(waveSample % 100) / 100.0;
            std::snprintf(line, sizeof line, "sin:%.4f,sq:%d\r\n",
                          std::sin(2 * 3.14159265358979 * phase), phase < 0.5 ? 1 : -1);
            ++waveSample;
            sim->Send(line);
        } else {
            // Nothing to send from this thread, so it just wakes often enough to notice a signal
            // or the unplug time.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Tested once per pass, after the sleep and any send, so the unplug time is only as fine
        // as the period or the 10 ms wait. The separate flag lets --unplug-after 0 mean after the
        // first pass rather than never.
        if (unplug &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(unplugAfter)) {
            break;
        }
    }
    sim->Unplug();
    if (!quiet) {
        std::printf("unplugged %s\n", sim->LinkPath().c_str());
    }
    return 0;
}
