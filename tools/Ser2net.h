#pragma once
// Debian's ser2net on loopback with a pseudo-terminal as its device, as a lab machine would run
// it: one RFC 2217 port and one raw TCP port on the same device. The test holds the terminal's
// master end, which is the device's far side.

#include <cstdint>
#include <string>
#include <sys/types.h>

class Ser2net {
public:
    Ser2net() = default;
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // Empty when ser2net runs and listens; else why not (not installed, no pty, ...).
    std::string Start(const std::string& folder);
    void Stop();
    // The same ports and device again (after Stop).
    std::string Restart();

    // ser2net's own device settings between connections: 9600n81.
    static constexpr uint32_t kDefaultRate = 9600;

    int master = -1;
    std::string device;
    uint16_t rfcPort = 0;
    uint16_t tcpPort = 0;

private:
    std::string Launch();
    std::string m_config;
    pid_t m_pid = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on just now.
uint16_t FreeLoopbackPort();
// Whether something listens on 127.0.0.1:port (without connecting to it).
bool LoopbackListening(uint16_t port);
// Whether a connection to 127.0.0.1:port is established.
bool LoopbackConnections(uint16_t port);
