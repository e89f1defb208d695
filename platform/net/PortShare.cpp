#include "platform/net/PortShare.h"

#include "platform/ThreadName.h"
#include "platform/Wakeups.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {} // namespace

// Only an IPv6 host contains a colon, so the colon decides on the brackets: "::1" with port 7000
// gives "[::1]:7000", which ParseShareAddress reads back.
std::string ShareAddress::Text() const {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

// Splits host from port, checks the port, then lets inet_pton judge the host, first as IPv4 and
// then as IPv6. ok is set only after all of it has passed; until then error holds the reason.
ShareAddressResult ParseShareAddress(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    ShareAddressResult result;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            result.error = "write an IPv6 address as [::1]:7000";
            return result;
        }
        // For "[::1]:7000" the bracket closes at index 4: the host is the 3 characters from index
        // 1, the port starts at index 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // The first and the last colon must be the same one. An IPv6 address without brackets is
        // refused here, since its last group could not be told from a port.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            result.error = "write the address as 127.0.0.1:7000";
            return result;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned long number = 0;
    // The order matters: with at most five characters, all digits, stoul sees 99999 at most and
    // cannot throw. "65536" then fails the range test, while "00080" passes as 80.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (number = std::stoul(std::string(port))) > 65535) {
        result.error = "port \"" + std::string(port) + "\" is not 0~65535";
        return result;
    }
    std::string hostText(host);
    if (hostText == "localhost") {
        hostText = "127.0.0.1";
    }
    in_addr ip4{};
    in6_addr ip6{};
    char canonical[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, hostText.c_str(), &ip4) == 1) {
        inet_ntop(AF_INET, &ip4, canonical, sizeof canonical);
        result.address.loopback = (ntohl(ip4.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, hostText.c_str(), &ip6) == 1) {
        inet_ntop(AF_INET6, &ip6, canonical, sizeof canonical);
        result.address.loopback = IN6_IS_ADDR_LOOPBACK(&ip6);
    } else {
        result.error = "\"" + hostText + "\" is not a numeric address (or localhost)";
        return result;
    }
    result.ok = true;
    // The host is kept as inet_ntop writes it, so different spellings of one IPv6 address end up
    // as the same text.
    result.address.host = canonical;
    result.address.port = static_cast<uint16_t>(number);
    return result;
}

PortShare::~PortShare() {
    Stop();
}

// Expects a host as ParseShareAddress leaves it: the inet_pton results are not checked here. A
// share already running is stopped first, even if the new address then fails.
std::string PortShare::Start(const ShareAddress& address, std::function<void()> inputReady) {
    Stop();
    const bool six = address.host.find(':') != std::string::npos;
    const int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return strerror(errno);
    }
    const int on = 1;
    // Lets a restarted share bind the same port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (six) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(address.port);
        inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(address.port);
        inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 8) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        close(fd);
        return error == EADDRINUSE ? "the address is in use" : strerror(error);
    }
    // Asked back from the system because port 0 makes bind pick a free one; m_port then holds the
    // real number.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    m_port = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    m_listen = fd;
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stop = false;
    m_inputReady = std::move(inputReady);
    // Started last: Loop uses the descriptors, m_stop and m_inputReady from its first pass.
    m_thread = std::thread([this] { Loop(); });
    NameThread(m_thread, "port-share");
    return {};
}

// Can be called again or without a Start: with no thread to join it does nothing. It must not run
// on the share's own thread, so not from inputReady either, because a thread cannot join itself.
void PortShare::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    Wake();
    // Joined without holding m_lock, which Loop needs to see m_stop and return.
    m_thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Client& client : m_clients) {
        close(client.fd);
    }
    m_clients.clear();
    m_clientCount = 0;
    m_input.clear();
    close(m_listen);
    close(m_wakeFd);
    m_listen = m_wakeFd = -1;
    m_port = 0;
}

bool PortShare::Running() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_listen >= 0;
}

uint16_t PortShare::ListeningPort() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_port;
}

size_t PortShare::Clients() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clients.size();
}

// The eventfd stays readable until Loop drains it, so a wake that comes just before poll is not
// lost.
void PortShare::Wake() {
    SignalEventFd(m_wakeFd);
}

void PortShare::Broadcast(const uint8_t* data, size_t n) {
    // Called for every chunk received: without clients it costs no lock.
    if (m_clientCount.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_clients.empty() || n == 0) {
        return;
    }
    for (Client& client : m_clients) {
        if (client.sent > client.out.size()) {
            continue; // let go already, and not yet closed: more would undo that
        }
        if (client.out.size() - client.sent + n > kClientBacklog) {
            // Too far behind: it is let go (closed by the share's thread), not fed less.
            client.sent = client.out.size() + 1;
            continue;
        }
        client.out.insert(client.out.end(), data, data + n);
    }
    Wake();
}

void PortShare::TakeInput(std::vector<uint8_t>& out) {
    bool wasFull = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Noted before the store is emptied. Only when it was full had Loop stopped asking for
        // POLLIN, so only then does it need waking.
        wasFull = m_input.size() >= kInputLimit;
        out.insert(out.end(), m_input.begin(), m_input.end());
        m_input.clear();
    }
    if (wasFull) {
        Wake(); // the clients may be read again
    }
}

// Each pass drops finished clients, builds the poll set under the lock, sleeps without it, then
// serves what is ready. Entry 0 is the eventfd, entry 1 the listener, and entry i from 2 on
// belongs to m_clients[i - 2].
void PortShare::Loop() {
    std::vector<pollfd> fds;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        fds.clear();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop) {
                return;
            }
            // Clients let go by Broadcast, and those that closed, leave here.
            std::erase_if(m_clients, [](const Client& client) {
                // Sending can bring sent up to out.size() at most, so a value past the end is free
                // to serve as the mark for a client to remove.
                const bool drop = client.sent > client.out.size();
                if (drop) {
                    close(client.fd);
                }
                return drop;
            });
            m_clientCount = m_clients.size();
            fds.push_back({m_wakeFd, POLLIN, 0});
            fds.push_back({m_listen, POLLIN, 0});
            const bool room = m_input.size() < kInputLimit;
            for (const Client& client : m_clients) {
                short events = room ? POLLIN : 0;
                // Asked for only while bytes wait: an idle socket is nearly always writable, and
                // poll would return at once every time.
                if (client.sent < client.out.size()) {
                    events |= POLLOUT;
                }
                fds.push_back({client.fd, events, 0});
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents) {
            DrainEventFd(m_wakeFd);
        }
        if (fds[1].revents & POLLIN) {
            // One client per pass is enough, as poll reports the listener again while more are
            // queued.
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_clients.push_back({fd, {}, 0});
                m_clientCount = m_clients.size();
            }
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // The clients polled are the first ones of the list: new ones came only at its end.
        for (size_t i = 2; i < fds.size() && i - 2 < m_clients.size(); ++i) {
            Client& client = m_clients[i - 2];
            const short revents = fds[i].revents;
            bool gone = (revents & (POLLERR | POLLNVAL)) != 0;
            if (!gone && (revents & (POLLIN | POLLHUP))) {
                // Worked out afresh for each client, because those served earlier in this pass may
                // have filled the store. With 1048000 bytes held, 576 may still be read.
                const size_t room = kInputLimit - std::min(kInputLimit, m_input.size());
                const ssize_t r =
                    recv(client.fd, buffer.data(), std::min(room, buffer.size()), MSG_DONTWAIT);
                if (r > 0) {
                    const bool first = m_input.empty();
                    m_input.insert(m_input.end(), buffer.begin(), buffer.begin() + r);
                    // Called with m_lock held, so a callback that went into TakeInput or Clients
                    // would deadlock. It is told only when the store goes from empty to filled;
                    // later bytes join those already announced.
                    if (first && m_inputReady) {
                        m_inputReady();
                    }
                } else if (room > 0 && (r == 0 || (errno != EAGAIN && errno != EINTR))) {
                    // A result of 0 means the client has ended its sending side. With no room left
                    // recv was asked for 0 bytes and returns 0 as well, hence the test of room
                    // first.
                    gone = true;
                }
            }
            if (!gone && (revents & POLLOUT) && client.sent < client.out.size()) {
                const ssize_t r =
                    send(client.fd, client.out.data() + client.sent,
                         client.out.size() - client.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (r > 0) {
                    // sent is the index of the first byte still to go. With 100000 bytes queued
                    // and 70000 sent, the front is cut off and 30000 remain with sent at 0; with
                    // 60000 sent nothing is moved yet, which saves shifting the queue after each
                    // small send.
                    client.sent += size_t(r);
                    if (client.sent == client.out.size()) {
                        client.out.clear();
                        client.sent = 0;
                    } else if (client.sent >= 65536) {
                        // A client always a little behind must not keep what it has had.
                        client.out.erase(client.out.begin(),
                                         client.out.begin() + std::ptrdiff_t(client.sent));
                        client.sent = 0;
                    }
                } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
                    gone = true;
                }
            }
            if (gone) {
                client.sent = client.out.size() + 1; // leaves at the top of the loop
            }
        }
    }
}
