#pragma once
// The abstract port over a POSIX tty: termios2 line settings, poll-based time-outs and event
// wait, and a writer thread that carries out overlapped writes in start order. Input is taken
// from the kernel in large reads into a buffer of our own, which answers reads and the input
// count until it is empty. A read that waits for more takes the kernel's bytes only once poll
// says they are there, and then lets those of the next kGatherMs come too: one wake-up for
// several small packets at a low rate, stamped with when the first of them came.

#include "port/WriteLedger.h"
#include "serial/SerialPort.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PosixPort : public SerialPort {
public:
    // Takes a descriptor opened and locked by OpenPortLocked.
    PosixPort(int fd, bool overlapped);
    ~PosixPort() override;
    PosixPort(const PosixPort&) = delete;
    PosixPort& operator=(const PosixPort&) = delete;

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

    // How long a waiting read lets more bytes come after the first before it takes them.
    static constexpr int kGatherMs = 15;

    // read() calls on the tty, those that found nothing, and the returns of the waits for
    // input or events (each a wake-up of the waiting thread).
    uint64_t ReadCallsForTest() const { return m_readCalls; }
    uint64_t EmptyReadsForTest() const { return m_emptyReads; }
    uint64_t ReadWaitsForTest() const { return m_readWaits; }
    uint64_t EventWakeupsForTest() const { return m_eventWakeups; }
    // Makes the port report modem lines or line-error counters the tty itself lacks (the
    // kernel is still asked for them, and fails).
    void ReportLinesForTest(bool modem, bool counters);

private:
    class Use; // keeps the descriptor open for the length of one operation

    struct WriteJob {
        uint64_t id;
        std::vector<unsigned char> bytes;
        uint32_t done;
        uint64_t budget = 0;  // write time-out in ms, 0 for none
        bool isBreak = false; // a break of breakMs instead of bytes (it has no write number)
        uint32_t breakMs = 0;
    };

    enum class Fill { Bytes, Empty, Gone, Failed };

    bool DeviceGone(); // marks the port gone and leaves ERROR_BAD_COMMAND
    // One read of what the kernel holds, into the empty buffer, noted as arrived at *at (now
    // when null); under m_rxLock.
    Fill FillInput(const PortArrival* at = nullptr);
    void CheckHangup();
    void UpdateCounters(uint32_t& events); // modem and error counters; under m_stateLock
    void WriterLoop();
    // Writes job bytes until done, its deadline, an abort or close; false when the device failed.
    // inFlight: the writer thread's job, whose unwritten bytes m_inFlight counts.
    bool WriteOut(WriteJob& job, int64_t deadlineMs, uint64_t abortGeneration,
                  bool inFlight = false);
    bool WriteSync(const unsigned char* bytes, uint32_t n, uint32_t& written);
    // Waits until the tty has sent what it holds, then holds the line in break for the time;
    // false when it was aborted, the port closed or the device failed.
    bool BreakOut(uint32_t milliseconds, uint64_t abortGeneration);
    void SignalEvent();
    // Waits in the kernel for modem-line changes and wakes the event wait at each.
    void ModemLoop();
    void StartModemWatch();
    void StopModemWatch();

    int m_fd;
    const bool m_overlapped;
    int m_eventFd = -1;  // mask set, transmit drained
    int m_cancelFd = -1; // closing: level-triggered once written
    int m_writerFd = -1; // wakes the writer out of its poll (abort, close)
    int m_inputFd = -1;  // bytes reached the input buffer through another thread's read

    std::mutex m_useLock;
    std::condition_variable m_useDone;
    int m_users = 0;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_lineSet{false}; // our raw line state is in force: the tty echoes nothing
    std::atomic<bool> m_gone{false};
    std::atomic<bool> m_breaking{false}; // a break of SendBreak holds the line

    std::mutex m_stateLock;
    COMMTIMEOUTS m_timeouts;
    uint32_t m_mask = 0;
    uint64_t m_maskGeneration = 0; // bumped by SetCommMask
    uint64_t m_maskSeen = 0;       // generation a finished wait has answered
    uint64_t m_readAbort = 0;
    bool m_txEmptyPending = false;
    uint32_t m_lineErrors = 0;
    bool m_hasModem = false;
    uint32_t m_modem = 0;
    bool m_hasCounters = false;
    int m_counters[5] = {}; // brk, frame, overrun, parity, buf_overrun
    // The driver tells modem-line changes (TIOCMIWAIT): they need no polling.
    std::atomic<bool> m_modemWaits{false};
    std::atomic<bool> m_modemEnded{false};
    std::thread m_modemWatch;

    std::atomic<uint64_t> m_readCalls{0};
    std::atomic<uint64_t> m_emptyReads{0};
    std::atomic<uint64_t> m_readWaits{0};
    std::atomic<uint64_t> m_eventWakeups{0};

    static constexpr size_t kInputBuffer = 64 * 1024;
    std::mutex m_rxLock;
    std::unique_ptr<unsigned char[]> m_input{new unsigned char[kInputBuffer]};
    // When the bytes in m_input were taken from the driver, and how often it was filled.
    PortArrival m_inputArrival;
    uint64_t m_inputFills = 0;
    bool m_kernelDrained = false;            // the last read of the tty took all it held
    std::vector<PortArrival> m_readArrivals; // of the last ReadFile
    size_t m_inputBegin = 0; // bytes [begin, end) of m_input are received and not yet read
    size_t m_inputEnd = 0;
    std::atomic<int> m_inputWaiters{0}; // reads and waits in progress, woken by m_inputFd

    std::mutex m_writeLock;
    std::condition_variable m_writeWake;
    std::deque<WriteJob> m_jobs;
    static constexpr uint64_t kNever = ~uint64_t(0);
    std::atomic<uint64_t> m_writesDone{0}; // writes that handed bytes to the tty
    std::atomic<uint32_t> m_inFlight{0};   // bytes of the writer thread's job not yet taken
    uint64_t m_outputEmptyAt = kNever;     // m_writesDone when the output queue was last empty
    WriteLedger m_ledger;                  // under m_writeLock
    uint64_t m_busyId = 0;                 // the write the writer thread is carrying out
    std::atomic<uint64_t> m_writeAbort{0};
    bool m_writerBusy = false;
    bool m_stopWriter = false;
    std::thread m_writer;
};

// Opens a device path for exclusive use (CreateFileA). Null on failure with the cause left:
// ERROR_ACCESS_DENIED when the port is held elsewhere or not permitted, ERROR_FILE_NOT_FOUND
// when it is absent.
std::shared_ptr<SerialPort> OpenPosixPort(const std::string& devicePath, bool overlapped);

// The engine's way to open a port by number: the device the port map gives for it.
std::shared_ptr<SerialPort> OpenMappedPosixPort(int port, bool overlapped);
