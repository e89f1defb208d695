#pragma once
// Reaching a network port's server: name lookup and a TCP connect bounded in time, in the
// caller's thread or in the background.

#include "platform/net/NetAddress.h"

#include <functional>
#include <memory>
#include <string>

// Long enough for a loaded lab network, short enough that a dead address is soon told.
inline constexpr int NET_CONNECT_TIMEOUT_MS = 5000;

struct NetConnectResult {
    int fd = -1;       // a connected, non-blocking, close-on-exec socket, or -1
    std::string error; // why not, in a few words ("connection refused", "timed out", ...)
};

// Looks the host up and connects to its addresses in turn until one answers or the time is
// over. A cancelFd (an eventfd or pipe, or -1) that becomes readable ends the attempt.
NetConnectResult ConnectTcp(const std::string& host, uint16_t port, int timeoutMs,
                            int cancelFd = -1);

// A connect on a thread of its own, so that a window never waits for the network. done runs
// on that thread when the result is ready (it may only pass the word on: Take from there would
// wait for itself); the destructor cancels an attempt still going.
class NetConnector {
public:
    NetConnector(const NetAddress& address, int timeoutMs, std::function<void()> done);
    ~NetConnector();
    NetConnector(const NetConnector&) = delete;
    NetConnector& operator=(const NetConnector&) = delete;

    bool Finished() const;
    // The result once finished (the socket then belongs to the caller); fd -1 before.
    NetConnectResult Take();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
