#pragma once
// The abstract port over a TCP connection to a serial-to-network server: raw bytes (tcp://), or
// telnet with the COM-PORT-OPTION (rfc2217://), which also carries the line settings, DTR, RTS,
// break and the server's modem and line states.
//
// One thread of the port's own talks to the socket: it decodes what arrives into an input
// buffer (with the time each piece came off the socket), answers the server's negotiation, and
// sends queued writes and commands in the order they were made. The engine's calls work on that
// state and never touch the socket, so none of them waits for the network.

#include "platform/net/NetAddress.h"
#include "platform/net/Rfc2217.h"
#include "port/WriteLedger.h"
#include "serial/SerialPort.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NetPort : public SerialPort {
public:
    // Takes a connected socket (NetConnector's). Sends the telnet start at once for rfc2217.
    NetPort(int socket, NetProtocol protocol, bool overlapped);
    ~NetPort() override;
    NetPort(const NetPort&) = delete;
    NetPort& operator=(const NetPort&) = delete;

    bool GetCommState(DCB& dcb) override;
    bool SetCommState(const DCB& dcb) override;
    bool SetupComm(uint32_t inQueue, uint32_t outQueue) override;
    bool GetCommTimeouts(COMMTIMEOUTS& timeouts) override;
    bool SetCommTimeouts(const COMMTIMEOUTS& timeouts) override;
    bool PurgeComm(uint32_t flags) override;
    bool ClearCommError(uint32_t* errors, COMSTAT* status) override;
    bool SetCommMask(uint32_t mask) override;
    bool WaitCommEvent(uint32_t& events) override;
    bool ReadFile(void* destination, uint32_t n, uint32_t& read) override;
    PortIo WriteFile(const void* source, uint32_t n, uint32_t& written,
                     uint64_t* id = nullptr) override;
    bool GetWriteResult(uint32_t& written) override;
    PortIo GetWriteResultOf(uint64_t id, uint32_t& written) override;
    bool GetCommModemStatus(uint32_t& status) override;
    bool EscapeCommFunction(uint32_t function) override;
    bool SendBreak(uint32_t milliseconds) override;
    bool ClearCommBreak() override;
    bool FlushFileBuffers() override;
    void CloseHandle() override;
    void LastReadArrivals(std::vector<PortArrival>& out) override;
    std::string TakeNotice() override;

    // What the server has not done as asked is told once, this long after the asking.
    static constexpr int kAnswerTimeoutMs = 3000;
    // Decoded bytes waiting to be read; beyond this the socket is not read (the server waits).
    static constexpr size_t kInputLimit = 1 << 20;
    // Bytes waiting for the socket; beyond this no more writes are taken from the queue and,
    // for the negotiation's answers, the socket is not read.
    static constexpr size_t kOutputLimit = 64 * 1024;
    // While a read waits for more, the port's thread lets the bytes of this long after the
    // first come too before it takes them (one wake-up for several small packets), noted as
    // arrived when the first did; as the POSIX port does.
    static constexpr int kGatherMs = 15;
    // A ReadFile waits for more bytes.
    bool ReadWaitingForTest() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_readWanted != 0;
    }

private:
    struct WriteJob {
        uint64_t id = 0; // 0 for a break
        std::vector<uint8_t> bytes;
        uint32_t taken = 0;   // bytes moved to the wire
        uint64_t wireEnd = 0; // the wire position after the last of them, once all are taken
        int64_t deadline = 0; // write time-out (steady ms), 0 for none
        uint32_t breakMs = 0; // a break: held this long in turn with the writes
    };
    // An answer the server owes: its command, what we asked for, and until when.
    struct Awaited {
        uint8_t command;
        uint32_t value;
        int64_t deadline;
    };

    void Loop();
    // Under m_lock: takes queued writes into the wire buffer, starts and ends breaks, finishes
    // what has reached the socket; returns the poll time-out it needs (-1 for none).
    int Advance(int64_t now);
    void TakeIn(const uint8_t* data, size_t n, const PortArrival& arrival,
                const std::vector<Rfc2217Event>& events); // under m_lock
    void OnServerAnswer(const Rfc2217Event& event);
    void Ask(uint8_t command, uint32_t value, std::vector<uint8_t>& bytes); // under m_lock
    void AddNotice(std::string text);                                       // under m_lock
    void Wake();
    // Every write not yet finished ends as failed with what was taken of it; under m_lock.
    void FailWrites();
    bool Usable(); // under m_lock: open and not gone, else the cause is left
    size_t Buffered() const { return m_inputEnd - m_inputBegin; }

    const NetProtocol m_protocol;
    const bool m_overlapped;
    int m_socket;
    int m_wakeFd;

    std::mutex m_lock;
    std::condition_variable m_changed; // input, events, write progress, close
    bool m_closed = false;
    bool m_gone = false;
    bool m_stop = false;

    DCB m_dcb;
    COMMTIMEOUTS m_timeouts;
    uint32_t m_mask = 0;
    uint64_t m_maskGeneration = 0;
    uint64_t m_maskSeen = 0;
    uint64_t m_readAbort = 0;
    uint32_t m_pendingEvents = 0; // raised by the server's notifications, not yet waited for
    uint32_t m_lineErrors = 0;
    uint32_t m_modem = 0;
    bool m_modemKnown = false;
    bool m_txEmptyPending = false;
    std::vector<Awaited> m_awaited;
    // rfc2217: COM-PORT-OPTION commands wait until the server has agreed to the option (or
    // refused it, or not answered in time); writes wait with them, to keep their order.
    enum class Negotiation { Pending, Agreed, Refused } m_negotiation = Negotiation::Pending;
    int64_t m_negotiationDeadline = 0;
    std::vector<uint8_t> m_commands;
    bool m_toldNoSettings = false;
    std::string m_notice;

    // Input: [begin, end) of m_input, and when each piece came (positions count from the
    // connection's first byte).
    std::vector<uint8_t> m_input; // m_input[0] is at position m_inputBase
    uint64_t m_inputBase = 0;
    uint64_t m_inputBegin = 0;
    uint64_t m_inputEnd = 0;
    struct Arrival {
        uint64_t position;
        PortArrival when;
    };
    std::deque<Arrival> m_arrivals;
    std::vector<PortArrival> m_readArrivals;
    uint64_t m_readWanted = 0; // bytes a waiting ReadFile still wants

    // Output: the wire bytes not yet sent, the writes behind them, and the wire position.
    std::vector<uint8_t> m_wire;
    size_t m_wireSent = 0;   // of m_wire
    uint64_t m_wireDone = 0; // wire bytes the socket has taken since the connection began
    std::deque<WriteJob> m_jobs;
    std::deque<WriteJob> m_taken; // all bytes in the wire buffer, waiting for the socket
    int64_t m_breakEnd = 0;       // a break holds the line until then (steady ms), 0 for none
    WriteLedger m_ledger;

    Rfc2217Decoder m_decoder; // the port thread's
    std::thread m_thread;
};

// Wraps a connected socket as a port.
std::shared_ptr<SerialPort> OpenNetPort(int socket, NetProtocol protocol, bool overlapped);
