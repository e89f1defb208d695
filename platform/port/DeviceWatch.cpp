#include "platform/port/DeviceWatch.h"

#include <QSocketNotifier>
#include <cerrno>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// IN_ATTRIB: a device node appears before its group and rights are set for it. The SELF events
// tell of a directory on the way that went as a whole.
constexpr uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kGone = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The path a link points to, with the directories that exist resolved, so that the directory
// watched is the one the name really lives in.
fs::path LinkTarget(const fs::path& link, fs::path target) {
    if (target.is_relative()) {
        target = link.parent_path() / target;
    }
    target = target.lexically_normal();
    if (target.filename().empty() && target.has_relative_path()) {
        target = target.parent_path(); // "dir/" names dir
    }
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(target.parent_path(), ec);
    return ec ? target : dir / target.filename();
}

} // namespace

DeviceWatch::DeviceWatch(const std::string& directory, PortOfEntry portOfEntry, QObject* parent)
    : QObject(parent), m_portOfEntry(std::move(portOfEntry)) {
    std::error_code ec;
    m_directory = fs::absolute(directory, ec);
    if (ec) {
        m_directory = directory;
    }
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        return;
    }
    m_dirWd = inotify_add_watch(m_fd, m_directory.c_str(), kMask);
    if (m_dirWd < 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    for (const std::string& name : PortEntries()) {
        if (Route route = Follow(name); route.entry) {
            m_routes[name] = std::move(route);
        }
    }
    DropUnusedWatches();
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DeviceWatch::ReadEvents);
}

DeviceWatch::~DeviceWatch() {
    delete m_notifier;
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int DeviceWatch::PortOfComEntry(const std::string& name) {
    if (name.size() < 4 || name.size() > 7 || name.compare(0, 3, "COM") != 0 || name[3] == '0') {
        return 0;
    }
    int n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        n = n * 10 + (name[i] - '0');
    }
    return n <= 1024 ? n : 0;
}

std::set<std::string> DeviceWatch::PortEntries() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_directory, ec)) {
        std::string name = entry.path().filename().string();
        if (m_portOfEntry(name) > 0) {
            names.insert(std::move(name));
        }
    }
    return names;
}

int DeviceWatch::WatchNearest(const fs::path& dir, std::string& missing) {
    missing.clear();
    for (fs::path at = dir;;) {
        const int wd = inotify_add_watch(m_fd, at.c_str(), kMask | IN_ONLYDIR);
        if (wd >= 0) {
            if (wd != m_dirWd) {
                m_watched[wd] = at.string();
            }
            return wd;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || !at.has_relative_path()) {
            return -1;
        }
        missing = at.filename().string();
        at = at.parent_path();
    }
}

DeviceWatch::Route DeviceWatch::Follow(const std::string& entry) {
    Route route;
    fs::path path = m_directory / entry;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        int wd = m_dirWd;
        if (hop > 0) {
            std::string missing;
            wd = WatchNearest(path.parent_path(), missing);
            if (!missing.empty()) {
                // A directory on the way is not there (yet): its creation is watched for.
                route.steps.push_back({wd, missing});
                return route;
            }
        }
        route.steps.push_back({wd, path.filename().string()});
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            // A directory on the way that we may not search: something is there, not ours to see.
            route.present = hop > 0 && errno == EACCES;
            return route;
        }
        route.entry = true;
        if (!S_ISLNK(st.st_mode)) {
            route.present = true;
            return route;
        }
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) {
            return route; // gone meanwhile: the event for that follows
        }
        path = LinkTarget(path, std::move(target));
    }
    return route; // a loop of links leads to no device
}

void DeviceWatch::DropUnusedWatches() {
    std::set<int> used;
    for (const auto& [name, route] : m_routes) {
        for (const Step& step : route.steps) {
            used.insert(step.wd);
        }
    }
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        if (used.count(it->first) == 0) {
            inotify_rm_watch(m_fd, it->first);
            it = m_watched.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceWatch::ReadEvents() {
    std::vector<Event> events;
    std::set<std::string> direct;
    std::vector<std::pair<int, bool>> changes; // port, arrived
    bool overflow = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0) {
            break; // EAGAIN: all read
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {
                m_watched.erase(event->wd); // its directory went, or we dropped it
                continue;
            }
            const std::string name = event->len != 0 ? event->name : "";
            events.push_back({event->wd, name, event->mask});
            // An entry of the directory itself is told as it happens.
            const int port = event->wd == m_dirWd && !name.empty() ? m_portOfEntry(name) : 0;
            if (port > 0) {
                direct.insert(name);
                changes.emplace_back(port, !(event->mask & (IN_DELETE | IN_MOVED_FROM)));
            }
        }
    }
    if (!events.empty() || overflow) {
        Settle(events, overflow, direct, changes);
    }
    // Told only now, with the routes settled: a receiver may run an event loop of its own.
    for (const auto& [port, arrival] : changes) {
        if (arrival) {
            emit arrived(port);
        } else {
            emit removed(port);
        }
    }
}

void DeviceWatch::Settle(const std::vector<Event>& events, bool overflow,
                         const std::set<std::string>& direct,
                         std::vector<std::pair<int, bool>>& changes) {
    std::set<std::string> names = direct;
    if (overflow) {
        names.merge(PortEntries());
    }
    for (const auto& [name, route] : m_routes) {
        names.insert(name);
    }
    std::map<std::string, Route> before = std::move(m_routes);
    m_routes.clear();
    for (const std::string& name : names) {
        if (Route route = Follow(name); route.entry) {
            m_routes[name] = std::move(route);
        }
    }
    DropUnusedWatches();

    for (const std::string& name : names) {
        if (direct.count(name) != 0) {
            continue;
        }
        const auto was = before.find(name);
        const auto now = m_routes.find(name);
        const bool present = now != m_routes.end() && now->second.present;
        const bool wasPresent = was != before.end() && was->second.present;
        // Whether an event named a step beyond the entry, on the way before or after.
        bool gone = false;
        bool came = false;
        for (const Route* route : {was != before.end() ? &was->second : nullptr,
                                   now != m_routes.end() ? &now->second : nullptr}) {
            for (std::size_t i = 1; route != nullptr && i < route->steps.size(); ++i) {
                const Step& step = route->steps[i];
                for (const Event& event : events) {
                    if (event.wd != step.wd || step.wd < 0) {
                        continue;
                    }
                    const bool self = event.mask & (IN_DELETE_SELF | IN_MOVE_SELF);
                    if (!self && event.name != step.name) {
                        continue;
                    }
                    (event.mask & kGone ? gone : came) = true;
                }
            }
        }
        const int port = m_portOfEntry(name);
        if (gone && wasPresent) {
            // Gone, even if something is there again by now: what was open is no more.
            changes.emplace_back(port, false);
            if (present) {
                changes.emplace_back(port, true);
            }
        } else if (wasPresent && !present) {
            changes.emplace_back(port, false);
        } else if (present && (!wasPresent || came)) {
            changes.emplace_back(port, true);
        }
    }
}
