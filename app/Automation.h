#pragma once
// Hooks for scripts and end-to-end tests, each switched on by an environment variable and
// otherwise absent:
//   TARVO_CAPTURE_FILE=path  start with capture to that file, as if "F" had been checked and the
//                            file chosen;
//   TARVO_SCREENSHOT=path    once received data shows in the view, save a picture of the window
//                            there, print the path and close (exit status 1 if nothing arrived
//                            within TARVO_SCREENSHOT_TIMEOUT seconds, 30 by default);
//   TARVO_COMPACT=1          start with the window shrunk to its tile, as if ">>" had been
//                            pressed;
//   TARVO_HEX=1              start with "H" ticked, the view in hex;
//   TARVO_TRACE=1            print the port list and the status text to standard output as they
//                            change ("ports: 1,3!,5," and "status: COM8 Opened,..."), and
//                            the class of the modal window open over the main one ("modal:
//                            QMessageBox", "modal: none").

#include <QObject>
#include <QString>

class CTarvoDlg;
class QTimer;

class Automation : public QObject {
    Q_OBJECT
public:
    explicit Automation(CTarvoDlg& dlg);

    int ExitStatus() const { return m_exitStatus; }

private:
    void Poll();

    CTarvoDlg& m_dlg;
    QTimer* m_timer = nullptr;
    QString m_screenshot;
    qint64 m_deadlineMs = 0;
    qint64 m_dataSeenMs = -1;
    bool m_trace = false;
    QString m_lastPorts, m_lastStatus, m_lastModal, m_lastPlot;
    int m_exitStatus = 0;
};
