#include "platform/port/DeviceWatch.h"

#include <QSocketNotifier>
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

DeviceWatch::DeviceWatch(const std::string& directory, PortOfEntry portOfEntry, QObject* parent)
    : QObject(parent), m_portOfEntry(std::move(portOfEntry)) {
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        return;
    }
    // IN_ATTRIB: a device node appears before its group and rights are set for it.
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;
    if (inotify_add_watch(m_fd, directory.c_str(), mask) < 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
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

void DeviceWatch::ReadEvents() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0) {
            return; // EAGAIN: all read
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0) {
                continue;
            }
            const int port = m_portOfEntry(event->name);
            if (port <= 0) {
                continue;
            }
            if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                emit removed(port);
            } else {
                emit arrived(port);
            }
        }
    }
}
