#include "app/TarvoApp.h"

#include "app/Automation.h"
#include "app/TarvoDlg.h"
#include "platform/window/Fonts.h"
#include "platform/window/QuitSignals.h"
#include "resources/Icons.h"

CTarvoApp::CTarvoApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Tarvo"));
    setWindowIcon(ProgramIcon(ICON_PROGRAM));
    // Settings made on Windows name faces (the default is 宋体) that Linux lacks.
    AddWindowsFaceSubstitutes();
}

int CTarvoApp::InitInstance(const SettingsStart& start) {
    CTarvoDlg dlg(start);
    // SIGTERM, SIGINT and SIGHUP close the window, also while a prompt is open over it.
    QuitSignals quit([&dlg] { dlg.Quit(); });
    Automation automation(dlg);
    dlg.exec();
    return automation.ExitStatus();
}
