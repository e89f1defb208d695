#pragma once
// Turns the creation and removal of device entries into the arrival and removal of ports,
// delivered on the thread that owns the watch (an inotify descriptor behind a QSocketNotifier).
// An entry that is a symbolic link is followed to its device, and the directories on the way are
// watched as well: COM3 -> /dev/serial/by-id/... leaves and returns with the device behind it,
// although COM3 itself stays where it is.

#include <QObject>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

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
    // A name in a watched directory; wd -1 when its directory could not be watched.
    struct Step {
        int wd;
        std::string name;
    };
    // The way from an entry to its device: the names passed, whether the entry itself is there
    // and whether a device is at the end.
    struct Route {
        std::vector<Step> steps;
        bool entry = false;
        bool present = false;
    };
    struct Event {
        int wd;
        std::string name;
        uint32_t mask;
    };

    void ReadEvents();
    // Follows every entry again after a batch of events and tells the ports whose device went
    // or came on the way; direct: entries the batch named, already told.
    void Settle(const std::vector<Event>& events, bool overflow,
                const std::set<std::string>& direct, std::vector<std::pair<int, bool>>& changes);
    Route Follow(const std::string& entry);
    // Watches dir, or when it is not there its nearest ancestor; missing then names the child
    // of that ancestor on the way to dir. The watch descriptor, -1 when nothing could be watched.
    int WatchNearest(const std::filesystem::path& dir, std::string& missing);
    std::set<std::string> PortEntries() const;
    void DropUnusedWatches();

    std::filesystem::path m_directory;
    int m_fd = -1;
    int m_dirWd = -1;
    QSocketNotifier* m_notifier = nullptr;
    PortOfEntry m_portOfEntry;
    std::map<std::string, Route> m_routes; // by entry name, for entries that are ports
    std::map<int, std::string> m_watched;  // the directories on the ways, beside m_directory
};
