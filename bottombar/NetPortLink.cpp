/*
 * Runs one background connect and hands its result over once, as an opened port or an error. Take
 * returns port 0 until the connector has finished.
 */
#include "bottombar/NetPortLink.h"

#include "port/NetPort.h"

#include <algorithm>

void NetPortLink::Connect(int port, const NetAddress& address, std::function<void()> done) {
    m_connector = std::make_unique<NetConnector>(address, NET_CONNECT_TIMEOUT_MS, std::move(done));
    m_port = port;
    m_protocol = address.protocol;
}

void NetPortLink::Cancel() {
    m_connector.reset();
    m_port = 0;
}

NetPortLink::Outcome NetPortLink::Take(bool overlapped) {
    if (m_connector == nullptr || !m_connector->Finished()) {
        return {};
    }
    NetConnectResult result = m_connector->Take();
    Outcome outcome{m_port, nullptr, std::move(result.error)};
    if (result.fd >= 0) {
        outcome.opened = OpenNetPort(result.fd, m_protocol, overlapped);
    }
    // Clears m_port, so the outcome must have copied it before this.
    Cancel();
    return outcome;
}

int NetPortLink::NextRetryMs() {
    // Successive waits are 200, 400, 800, 1600, 3200, then 5000 ms.
    m_retryMs = m_retryMs == 0 ? kFirstRetryMs : std::min(m_retryMs * 2, kLongestRetryMs);
    return m_retryMs;
}
