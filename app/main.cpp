#include "app/TarvoApp.h"
#include "platform/window/QuitSignals.h"

int main(int argc, char** argv) {
    // Before anything else: a quit signal while the program starts waits for the window's loop
    // and closes it as usual, instead of ending the program on the spot.
    QuitSignals::Install();
    CTarvoApp app(argc, argv);
    return app.InitInstance();
}
