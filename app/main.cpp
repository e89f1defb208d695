#include "app/CommandLine.h"
#include "app/TarvoApp.h"
#include "platform/window/QuitSignals.h"

#include <cstdio>

int main(int argc, char** argv) {
    // Before anything else: a quit signal while the program starts waits for the window's loop
    // and closes it as usual, instead of ending the program on the spot.
    QuitSignals::Install();
    // --version, --help and mistakes are answered without a window, a port or a file.
    CommandLineOutcome command = ReadCommandLine(argc, argv);
    if (!command.exitCode) {
        EnterSavesFolder(command);
    }
    if (command.exitCode) {
        std::fputs(command.out.c_str(), stdout);
        std::fputs(command.err.c_str(), stderr);
        return *command.exitCode;
    }
    CTarvoApp app(argc, argv);
    return app.InitInstance(command.start);
}
