#pragma once
// Opening a network port without making the window wait for the network: one background
// connect at a time, its outcome as a port ready for the engine, and the pace of reconnecting
// after the server went away.

#include "platform/net/NetAddress.h"
#include "platform/net/NetConnect.h"
#include "serial/SerialPort.h"

#include <functional>
#include <memory>
#include <string>

class NetPortLink {
public:
    // The first reconnect a moment after the loss, then doubling up to the longest wait.
    static constexpr int kFirstRetryMs = 200;
    static constexpr int kLongestRetryMs = 5000;

    // Starts connecting to the port's address; done is told on the connect's thread. A connect
    // already running for another port is dropped.
    void Connect(int port, const NetAddress& address, std::function<void()> done);
    bool ConnectingTo(int port) const { return m_connector != nullptr && m_port == port; }
    void Cancel();

    struct Outcome {
        int port = 0;
        std::shared_ptr<SerialPort> opened; // null when the connect failed
        std::string error;
    };
    // The finished connect's outcome (port 0 when none has finished).
    Outcome Take(bool overlapped);

    // The wait before the next reconnect, each one longer; Reset starts over.
    int NextRetryMs();
    void ResetRetry() { m_retryMs = 0; }

private:
    std::unique_ptr<NetConnector> m_connector;
    int m_port = 0;
    NetProtocol m_protocol = NetProtocol::Tcp;
    int m_retryMs = 0;
};
