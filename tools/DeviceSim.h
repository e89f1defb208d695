#pragma once
// A simulated serial device on a pseudo-terminal, linked as COM<n> in a ports directory. It can
// echo, send text lines periodically, stream bytes at a chosen rate (or as fast as the line
// takes them), send a given byte sequence, record what the host wrote, and be unplugged.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class SimDevice {
public:
    // Byte number i of a stream: a counter modulo a prime, so that a loss or a repeat of any
    // length other than a multiple of 251 shows up at the receiver.
    static unsigned char StreamByte(uint64_t index) {
        return static_cast<unsigned char>(index % 251);
    }

    // Creates the pseudo-terminal and the link <portsDir>/COM<port>; null with *error set on
    // failure.
    static std::unique_ptr<SimDevice> Create(const std::string& portsDir, int port,
                                             std::string* error = nullptr);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    const std::string& LinkPath() const { return m_linkPath; }
    const std::string& DevicePath() const { return m_slavePath; }
    // The device's own descriptor of the line (the terminal side), for reading its settings.
    int LineFd() const { return m_slaveFd; }

    void SetEcho(bool on);
    // Stops taking the host's bytes (its writes then stay in progress) or starts again.
    void SetReading(bool on);
    void StartLines(const std::string& text, uint32_t periodMs);
    void StopLines();
    // bytesPerSecond 0: as fast as the line takes them; total 0: without end.
    void StartStream(uint64_t bytesPerSecond, uint64_t total);
    void StopStream();
    void Send(const std::string& bytes);

    std::string Received();
    bool WaitReceived(size_t n, int timeoutMs);
    uint64_t StreamSent() const { return m_streamSent; }
    bool StreamDone();
    bool WaitStreamDone(int timeoutMs);

    // Pulls the plug: closes the device side and removes the link.
    void Unplug();
    bool Plugged() const { return m_masterFd >= 0; }

private:
    SimDevice() = default;
    void Run();
    void Wake();

    std::string m_linkPath, m_slavePath;
    int m_masterFd = -1, m_slaveFd = -1, m_wakeFd = -1;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_echo = false;
    bool m_reading = true;
    std::string m_out;      // bytes waiting to go to the host
    std::string m_received; // bytes the host wrote
    std::string m_lineText;
    uint32_t m_linePeriod = 0;
    int64_t m_nextLine = 0;
    bool m_streaming = false;
    uint64_t m_streamRate = 0, m_streamTotal = 0;
    int64_t m_streamStart = 0;
    std::atomic<uint64_t> m_streamSent{0};
};
