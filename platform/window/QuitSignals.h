#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a call on the user-interface thread (a self-pipe behind a
// QSocketNotifier), so that the program can close its window in an orderly way.

#include <QObject>
#include <functional>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // From the first call on, for the rest of the process, a quit signal is only noted, never
    // fatal; it is acted on once a QuitSignals object exists and its thread's event loop runs.
    // Called first thing in main, so that a signal during the start ends the program as one
    // later does. The signals are unblocked too: a mask inherited from whoever started the
    // program would keep them away for good.
    static void Install();

    explicit QuitSignals(std::function<void()> onQuit, QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    std::function<void()> m_onQuit;
    QSocketNotifier* m_notifier = nullptr;
};
