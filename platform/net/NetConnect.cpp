#include "platform/net/NetConnect.h"

#include "platform/ThreadName.h"
#include "platform/Wakeups.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::string ConnectError(int error) {
    switch (error) {
    case ECONNREFUSED:
        return "connection refused";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return "no route to host";
    case ETIMEDOUT:
        return "timed out";
    case ECANCELED:
        return "cancelled";
    default:
        return std::string("connect failed: ") + strerror(error);
    }
}

// A dead peer (a pulled network cable) is noticed within about half a minute.
void TuneSocket(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = 10, interval = 5, count = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// One address: 0 when connected, else the errno of the failure (ETIMEDOUT, ECANCELED).
int ConnectOne(int fd, const addrinfo& address, int64_t deadline, int cancelFd) {
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return errno;
    }
    for (;;) {
        const int64_t left = deadline - SteadyMs();
        if (left <= 0) {
            return ETIMEDOUT;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        const int ready = poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        if (cancelFd >= 0 && fds[1].revents) {
            return ECANCELED;
        }
        if (fds[0].revents) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                return errno;
            }
            return error;
        }
    }
}

} // namespace

NetConnectResult ConnectTcp(const std::string& host, uint16_t port, int timeoutMs, int cancelFd) {
    const int64_t deadline = SteadyMs() + timeoutMs;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (lookup != 0) {
        if (lookup == EAI_NONAME || lookup == EAI_FAIL || lookup == EAI_AGAIN ||
            lookup == EAI_NODATA || lookup == EAI_ADDRFAMILY) {
            return {-1, "name not found"};
        }
        return {-1, std::string("name lookup failed: ") + gai_strerror(lookup)};
    }
    int lastError = ETIMEDOUT;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        lastError = ConnectOne(fd, *a, deadline, cancelFd);
        if (lastError == 0) {
            freeaddrinfo(found);
            TuneSocket(fd);
            return {fd, {}};
        }
        close(fd);
        if (lastError == ETIMEDOUT || lastError == ECANCELED) {
            break;
        }
    }
    freeaddrinfo(found);
    return {-1, ConnectError(lastError)};
}

struct NetConnector::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool abandoned = false; // the owner went: the result is closed, not handed over
    NetConnectResult result;
    int cancelFd = -1;
    ~Shared() {
        if (result.fd >= 0) {
            close(result.fd);
        }
        if (cancelFd >= 0) {
            close(cancelFd);
        }
    }
};

NetConnector::NetConnector(const NetAddress& address, int timeoutMs, std::function<void()> done)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The thread owns a share of the state: a name lookup cannot be cut short, so an owner that
    // goes away leaves it to end on its own (see the destructor).
    std::thread worker([shared = m_shared, address, timeoutMs, done = std::move(done)] {
        NetConnectResult result =
            ConnectTcp(address.host, address.port, timeoutMs, shared->cancelFd);
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->result = std::move(result);
        shared->finished = true;
        // Told under the lock, so that an owner going away waits for it or is not told at all.
        if (!shared->abandoned && done) {
            done();
        }
        shared->changed.notify_all();
    });
    NameThread(worker, "net-connect");
    worker.detach();
}

NetConnector::~NetConnector() {
    SignalEventFd(m_shared->cancelFd);
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->abandoned = true;
    // A connect in progress ends at once on the cancel; only a name lookup may take longer, and
    // then it finishes by itself and its socket is closed with the state.
    m_shared->changed.wait_for(lock, std::chrono::milliseconds(200),
                               [this] { return m_shared->finished; });
}

bool NetConnector::Finished() const {
    std::lock_guard<std::mutex> guard(m_shared->mutex);
    return m_shared->finished;
}

NetConnectResult NetConnector::Take() {
    std::lock_guard<std::mutex> guard(m_shared->mutex);
    if (!m_shared->finished) {
        return {-1, {}};
    }
    NetConnectResult result = std::move(m_shared->result);
    m_shared->result.fd = -1;
    return result;
}
