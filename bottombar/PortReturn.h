#pragma once
// Reopening the configured port when its device comes back: only after the device went away
// while the port was open. A port the user closed was closed when its device went, so it is
// never awaited.

class PortReturn {
public:
    // The device of the configured port went away; open: the port was open then.
    void Gone(int port, bool open) {
        if (open) {
            m_awaited = port;
        }
    }
    // The port was opened, or came back unasked for: nothing is awaited any more.
    void Forget() { m_awaited = 0; }
    int Awaited() const { return m_awaited; }
    // Whether the arrival of a port is the return of the awaited one, still the configured
    // port, with reopening switched on.
    bool IsReturn(int arrived, int configured, bool enabled) const {
        return enabled && m_awaited != 0 && arrived == m_awaited && arrived == configured;
    }

private:
    int m_awaited = 0;
};
