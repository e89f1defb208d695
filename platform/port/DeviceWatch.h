#pragma once
// Turns the creation and removal of device entries into the arrival and removal of ports,
// delivered on the thread that owns the watch (an inotify descriptor behind a QSocketNotifier).

#include <QObject>
#include <functional>
#include <string>

class QSocketNotifier;

class DeviceWatch : public QObject {
    Q_OBJECT
public:
    // Maps an entry name of the watched directory to a port number, 0 for none.
    using PortOfEntry = std::function<int(const std::string& name)>;

    DeviceWatch(const std::string& directory, PortOfEntry portOfEntry, QObject* parent = nullptr);
    ~DeviceWatch() override;

    bool Watching() const { return m_fd >= 0; }

    // "COM<n>" gives n (1..1024); anything else 0.
    static int PortOfComEntry(const std::string& name);

signals:
    void arrived(int port);
    void removed(int port);

private:
    void ReadEvents();

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    PortOfEntry m_portOfEntry;
};
