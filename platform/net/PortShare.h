#pragma once
// Sharing the open port with other programs on the machine: a TCP listener whose clients get
// every byte the device sends and whose bytes go to the device. One thread of its own serves the
// sockets; the receive thread hands bytes over without waiting, and the window thread takes the
// clients' bytes when told.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ShareAddress {
    std::string host; // numeric IPv4 or IPv6 (without brackets)
    uint16_t port = 0;
    bool loopback = false;
    std::string Text() const;
};

struct ShareAddressResult {
    bool ok = false;
    ShareAddress address;
    std::string error;
};

// "127.0.0.1:7000", "[::1]:7000", "localhost:7000" or any numeric address with a port; a name
// other than localhost is refused (the listener never picks an address the user did not type).
ShareAddressResult ParseShareAddress(std::string_view text);

class PortShare {
public:
    // A client that falls this far behind the device is let go rather than slowing anyone.
    static constexpr size_t kClientBacklog = 4 << 20;
    // Bytes from clients not yet taken; beyond it the clients are not read (they wait).
    static constexpr size_t kInputLimit = 1 << 20;

    PortShare() = default;
    ~PortShare();
    PortShare(const PortShare&) = delete;
    PortShare& operator=(const PortShare&) = delete;

    // Listens; empty on success, else why not. inputReady is called on the share's thread when
    // client bytes wait where there were none (it may only pass the word on).
    std::string Start(const ShareAddress& address, std::function<void()> inputReady);
    void Stop();
    bool Running() const;
    // The port listened on (the chosen one, or the system's pick for 0).
    uint16_t ListeningPort() const;
    size_t Clients() const;

    // Every client gets the bytes; never waits. Any thread.
    void Broadcast(const uint8_t* data, size_t n);
    // Appends the clients' bytes, in the order they came, and empties the store.
    void TakeInput(std::vector<uint8_t>& out);

private:
    struct Client {
        int fd;
        std::vector<uint8_t> out;
        size_t sent = 0;
    };
    void Loop();
    void Wake();

    mutable std::mutex m_lock;
    int m_listen = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    bool m_stop = false;
    std::vector<Client> m_clients;
    std::atomic<size_t> m_clientCount{0}; // m_clients.size(), read without the lock
    std::vector<uint8_t> m_input;
    std::function<void()> m_inputReady;
    std::thread m_thread;
};
