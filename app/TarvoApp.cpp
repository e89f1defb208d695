#include "app/TarvoApp.h"

#include "app/TarvoDlg.h"
#include "platform/QuitSignals.h"
#include "resources/Icons.h"

CTarvoApp::CTarvoApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Tarvo"));
    setWindowIcon(ProgramIcon(ICON_PROGRAM));
}

int CTarvoApp::InitInstance() {
    CTarvoDlg dlg;
    // SIGTERM, SIGINT and SIGHUP close the window as its close box does.
    QuitSignals quit([&dlg] { dlg.reject(); });
    dlg.exec();
    return 0;
}
