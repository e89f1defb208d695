#pragma once
// The application object: runs the main window modally; the program ends when it closes.

#include "settings/SettingsRecord.h"

#include <QApplication>

class CTarvoApp : public QApplication {
    Q_OBJECT
public:
    CTarvoApp(int& argc, char** argv);
    // Runs the main window; returns the program's exit status.
    int InitInstance(const SettingsStart& start);
};
