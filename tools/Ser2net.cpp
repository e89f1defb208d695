/*
 * Runs ser2net as a child process on loopback, with a pseudo-terminal as its serial device, and
 * tells whether a port is listening or connected. Start makes the terminal, picks two ports,
 * writes the configuration and calls Launch, which spawns the program and waits until both ports
 * listen. Stop ends the child but leaves the terminal, the port numbers and the configuration
 * file, so Restart can launch it again with the same ones; Start must have come first.
 */
#include "tools/Ser2net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed again, so the port is not held for the caller. Returns 0 when either call fails.
uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

namespace {

// Whether the kernel's table of TCP sockets has one with that end at 127.0.0.1:port in that
// state (0A listening, 01 established).
bool SocketInTable(uint16_t port, bool remoteEnd, const char* state) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    // The table prints the address in hex in the byte order of a little-endian machine, but the
    // port as a plain hex number: port 8080 gives 0100007F:1F90.
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        if (fields >> slot >> local >> remote >> st && (remoteEnd ? remote : local) == wanted &&
            st == state) {
            return true;
        }
    }
    return false;
}

} // namespace

bool LoopbackListening(uint16_t port) {
    // Read from the kernel's table, not by connecting: ser2net opens the device for every
    // connection, and a probe would hold it just when the test connects.
    return SocketInTable(port, false, "0A");
}

bool LoopbackConnections(uint16_t port) {
    // Matches the row of the client's socket, where the port is the remote end; in the server's
    // row it is the local end.
    return SocketInTable(port, true, "01");
}

Ser2net::~Ser2net() {
    Stop();
    if (master >= 0) {
        close(master);
    }
}

std::string Ser2net::Start(const std::string& folder) {
    if (access("/usr/sbin/ser2net", X_OK) != 0) {
        return "ser2net is not installed (scripts/deps installs it)";
    }
    int slave = -1;
    char name[128] = {};
    // The device end stays at the kernel's default line state: ser2net sets what it needs.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        return "no pseudo-terminal";
    }
    // Keeps the master end out of the spawned ser2net. The slave end is closed here because
    // ser2net opens the device by name.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    close(slave);
    device = name;
    rfcPort = FreeLoopbackPort();
    tcpPort = FreeLoopbackPort();
    // FreeLoopbackPort releases its port, so the kernel may give the same one twice.
    while (tcpPort == rfcPort) {
        tcpPort = FreeLoopbackPort();
    }
    m_config = folder + "/ser2net.yaml";
    std::ofstream config(m_config);
    config << "connection: &rfc\n"
              "  accepter: telnet(rfc2217),tcp,127.0.0.1,"
           << rfcPort << "\n  connector: serialdev," << device
           << ",9600n81,local\n"
              "  options:\n    kickolduser: true\n    dev-to-net-bufsize: 65536\n"
              "    net-to-dev-bufsize: 65536\n"
              "connection: &raw\n"
              "  accepter: tcp,127.0.0.1,"
           << tcpPort << "\n  connector: serialdev," << device
           << ",9600n81,local\n"
              "  options:\n    kickolduser: true\n    dev-to-net-bufsize: 65536\n"
              "    net-to-dev-bufsize: 65536\n";
    // Writes out the buffered text before the child reads the file.
    config.close();
    return Launch();
}

std::string Ser2net::Launch() {
    const std::string pidFile = m_config + ".pid";
    // -n: in the foreground, our child; -u: no UUCP locks (the test runs as anyone).
    const char* argv[] = {"/usr/sbin/ser2net", "-n",   "-u", "-c", m_config.c_str(), "-P",
                          pidFile.c_str(),     nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        return "ser2net did not start";
    }
    // At most 200 waits of 25 ms, about 5 seconds. When they run out m_pid is kept, so Stop can
    // still end the child.
    for (int i = 0; i < 200; ++i) {
        if (LoopbackListening(rfcPort) && LoopbackListening(tcpPort)) {
            return {};
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child has been reaped, so its number is forgotten: Stop must not signal another
            // process that gets it later.
            m_pid = -1;
            return "ser2net stopped at once";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "ser2net does not listen";
}

void Ser2net::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // Waiting leaves no zombie, and the old process is gone before Restart starts one on the
        // same ports.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

std::string Ser2net::Restart() {
    Stop();
    return Launch();
}
