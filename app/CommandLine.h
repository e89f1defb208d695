#pragma once
// The command line, read before any window, port or file is touched: --version and --help
// answer and end the program; anything unknown is refused with a hint. --port, --settings-dir
// and --desktop say how this run starts.

#include "settings/SettingsRecord.h"

#include <optional>
#include <string>

struct CommandLineOutcome {
    std::optional<int> exitCode; // set: print and end with this status; empty: start the window
    std::string out;             // for standard output
    std::string err;             // for standard error
    // For a start: the settings' folder and the port for this run (start.folder), and the
    // folder saves land in (the working folder; empty: stay where started).
    SettingsStart start;
    std::string savesFolder;
};

// argv as the program got it. The version is the project's one (TARVO_VERSION). Folders are
// found here (--desktop creates its settings folder) but not entered.
CommandLineOutcome ReadCommandLine(int argc, char** argv);

// Makes the saves folder the working folder; sets outcome's exit code and error text when it
// cannot be entered.
void EnterSavesFolder(CommandLineOutcome& outcome);
