#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a call on the user-interface thread (a self-pipe behind a
// QSocketNotifier), so that the program can close its window in an orderly way.

#include <QObject>
#include <functional>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(std::function<void()> onQuit, QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    std::function<void()> m_onQuit;
    QSocketNotifier* m_notifier = nullptr;
};
