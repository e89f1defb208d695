#pragma once
// A scriptable port for what a real device cannot produce on demand: failing queries, short
// or held writes, line errors, modem-line changes, arbitrary events, a device that vanishes.

#include "serial/SerialPort.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakePort : public SerialPort {
public:
    explicit FakePort(bool overlapped = true) : m_overlapped(overlapped) {}

    // Script.
    void PushInput(const std::string& bytes);
    void RaiseEvents(uint32_t events); // reported by the next event wait (under the mask)
    void SetModemStatus(uint32_t status);
    void SetLineErrors(uint32_t errors);
    void SetFailQuery(bool fail);
    void SetFailGetState(bool fail);
    void SetFailSetState(bool fail);
    void SetFailSetupComm(bool fail);
    void SetWriteLimit(uint32_t perCall); // a write takes at most this many bytes; 0 for all
    void SetHoldWrites(bool hold);        // overlapped writes stay pending until released
    void ReleaseWrites();
    void Unplug(); // the device goes: later operations fail with ERROR_BAD_COMMAND
    void SetNoModemControl(bool none); // DTR and RTS cannot be set (a pseudo-terminal)

    // Observation.
    std::string Written();
    std::vector<uint32_t> WriteSizes();
    std::vector<uint32_t> Purges();
    DCB State();
    COMMTIMEOUTS Timeouts();
    uint32_t Mask();
    int BreakClears();
    // The output lines (raised when the port opens, as a kernel does) and, in order, every
    // change asked of them and every break: "DTR=0", "RTS=1", "BREAK 250 after 5" (bytes
    // written before it).
    bool Dtr();
    bool Rts();
    std::vector<std::string> LineLog();
    bool Closed();
    size_t InputLeft();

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

private:
    bool Usable(); // under m_mutex: false (with the cause left) when closed or gone
    void Complete(const std::string& bytes, uint64_t id); // under m_mutex

    const bool m_overlapped;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    DCB m_state{28, 9600, 1, 0, 0, 0, 0, 8, 0, 0};
    COMMTIMEOUTS m_timeouts;
    std::string m_input;
    std::string m_written;
    std::vector<uint32_t> m_writeSizes;
    std::vector<uint32_t> m_purges;
    std::deque<std::pair<uint64_t, std::string>> m_held;
    uint32_t m_mask = 0;
    uint64_t m_maskGeneration = 0, m_maskSeen = 0;
    uint32_t m_raised = 0;
    uint32_t m_modem = 0;
    uint32_t m_lineErrors = 0;
    uint32_t m_writeLimit = 0;
    uint64_t m_lastStarted = 0, m_lastFinished = 0;
    uint32_t m_lastCount = 0;
    std::map<uint64_t, uint32_t> m_completed; // counts of the writes that completed
    int m_breakClears = 0;
    bool m_dtr = true, m_rts = true, m_noModemControl = false;
    std::vector<std::string> m_lineLog;
    bool m_failQuery = false, m_failGetState = false, m_failSetState = false;
    bool m_failSetup = false, m_holdWrites = false, m_gone = false, m_closed = false;
};
