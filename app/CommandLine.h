#pragma once
// The command line, read before any window, port or file is touched: --version and --help
// answer and end the program; anything unknown is refused with a hint.

#include <optional>
#include <string>

struct CommandLineOutcome {
    std::optional<int> exitCode; // set: print and end with this status; empty: start the window
    std::string out;             // for standard output
    std::string err;             // for standard error
};

// argv as the program got it. The version is the project's one (TARVO_VERSION).
CommandLineOutcome ReadCommandLine(int argc, char** argv);
