#pragma once
// The abstract port the engine is written against. Each operation stands for one Windows
// communications call and keeps the behaviour the engine relies on from it.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Error codes left by a failed operation (per thread, like GetLastError).
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_BAD_COMMAND = 22; // the device has gone
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50; // the port has no such line
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_PENDING = 997;

uint32_t GetLastPortError();
void SetLastPortError(uint32_t error);

// Purge bits.
inline constexpr uint32_t PURGE_TXABORT = 0x1;
inline constexpr uint32_t PURGE_RXABORT = 0x2;
inline constexpr uint32_t PURGE_TXCLEAR = 0x4;
inline constexpr uint32_t PURGE_RXCLEAR = 0x8;

// Port event bits.
inline constexpr uint32_t EV_RXCHAR = 0x1;
inline constexpr uint32_t EV_RXFLAG = 0x2;
inline constexpr uint32_t EV_TXEMPTY = 0x4;
inline constexpr uint32_t EV_CTS = 0x8;
inline constexpr uint32_t EV_DSR = 0x10;
inline constexpr uint32_t EV_RLSD = 0x20;
inline constexpr uint32_t EV_BREAK = 0x40;
inline constexpr uint32_t EV_ERR = 0x80;
inline constexpr uint32_t EV_RING = 0x100;

// Line-error bits.
inline constexpr uint32_t CE_RXOVER = 0x1;
inline constexpr uint32_t CE_OVERRUN = 0x2;
inline constexpr uint32_t CE_RXPARITY = 0x4;
inline constexpr uint32_t CE_FRAME = 0x8;
inline constexpr uint32_t CE_BREAK = 0x10;

// Modem status bits.
inline constexpr uint32_t MS_CTS_ON = 0x10;
inline constexpr uint32_t MS_DSR_ON = 0x20;
inline constexpr uint32_t MS_RING_ON = 0x40;
inline constexpr uint32_t MS_RLSD_ON = 0x80;

// Modem-control functions (EscapeCommFunction).
inline constexpr uint32_t SETRTS = 3;
inline constexpr uint32_t CLRRTS = 4;
inline constexpr uint32_t SETDTR = 5;
inline constexpr uint32_t CLRDTR = 6;

// Parity and stop-bit codes.
inline constexpr uint8_t NOPARITY = 0;
inline constexpr uint8_t ODDPARITY = 1;
inline constexpr uint8_t EVENPARITY = 2;
inline constexpr uint8_t MARKPARITY = 3;
inline constexpr uint8_t SPACEPARITY = 4;
inline constexpr uint8_t ONESTOPBIT = 0;
inline constexpr uint8_t ONE5STOPBITS = 1;
inline constexpr uint8_t TWOSTOPBITS = 2;

inline constexpr uint32_t MAXDWORD = 0xFFFFFFFFu;

// The line-state record (the Windows DCB): the fields a POSIX port can carry. Flow-control
// fields are reported by the port and stored back unchanged by the engine.
struct DCB {
    uint32_t DCBlength = 28;
    uint32_t BaudRate = 0;
    uint32_t fBinary = 0;
    uint32_t fParity = 0;      // parity checking on input
    uint32_t fOutxCtsFlow = 0; // RTS/CTS hardware flow control
    uint32_t fOutX = 0;        // XON/XOFF on output
    uint32_t fInX = 0;         // XON/XOFF on input
    uint8_t ByteSize = 0;
    uint8_t Parity = 0;
    uint8_t StopBits = 0;
};

struct COMMTIMEOUTS {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};

struct COMSTAT {
    uint32_t cbInQue = 0;
    uint32_t cbOutQue = 0;
};

enum class PortIo { Done, Pending, Failed };

// When a stretch of the bytes of a read came from the device: from offset on (within the read),
// they were taken from the driver at steadyUs (a steady clock, microseconds) and wallMs (the wall
// clock, milliseconds since the epoch).
struct PortArrival {
    uint32_t offset = 0;
    int64_t steadyUs = 0;
    int64_t wallMs = 0;
};

// Both clocks now, for an arrival at offset 0.
inline PortArrival ArrivalNow() {
    timespec steady{};
    timespec wall{};
    clock_gettime(CLOCK_MONOTONIC, &steady);
    clock_gettime(CLOCK_REALTIME, &wall);
    return {0, int64_t(steady.tv_sec) * 1000000 + steady.tv_nsec / 1000,
            int64_t(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000};
}

// Every failing operation returns false (or Failed) and leaves its cause in GetLastPortError.
// ERROR_BAD_COMMAND means the device has gone; it stays so until the port is closed.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual bool GetCommState(DCB& dcb) = 0;
    // Stores the record back; fields it does not carry keep their values.
    virtual bool SetCommState(const DCB& dcb) = 0;
    virtual bool SetupComm(uint32_t inQueue, uint32_t outQueue) = 0;
    virtual bool GetCommTimeouts(COMMTIMEOUTS& timeouts) = 0;
    virtual bool SetCommTimeouts(const COMMTIMEOUTS& timeouts) = 0;
    // Aborting ends pending operations of that direction; clearing drops queued bytes.
    virtual bool PurgeComm(uint32_t flags) = 0;
    // Reads and clears the line-error bits; reports the queue counts. Either may be null.
    virtual bool ClearCommError(uint32_t* errors, COMSTAT* status) = 0;
    // Setting the mask ends a pending WaitCommEvent with no events.
    virtual bool SetCommMask(uint32_t mask) = 0;
    // Waits without limit until an event of the mask occurs or the mask is set again.
    virtual bool WaitCommEvent(uint32_t& events) = 0;
    // Ends when n bytes are read or the read time-outs expire; false only on failure.
    virtual bool ReadFile(void* destination, uint32_t n, uint32_t& read) = 0;
    // Opened overlapped: returns at once, Done with the count or Pending; the started write owns
    // a copy of its bytes and writes are carried out in start order. Otherwise it blocks until
    // all bytes are taken or the write time-out expires. Every write the port accepts gets the
    // next number from 1 on, left in *id when it is given.
    virtual PortIo WriteFile(const void* source, uint32_t n, uint32_t& written,
                             uint64_t* id = nullptr) = 0;
    // Without waiting: true with the count once the last started write has finished.
    virtual bool GetWriteResult(uint32_t& written) = 0;
    // Without waiting, for one write by its number: Done with its count once it finished,
    // Pending while it is in progress, Failed when it was aborted or failed (or is unknown).
    virtual PortIo GetWriteResultOf(uint64_t id, uint32_t& written) = 0;
    virtual bool GetCommModemStatus(uint32_t& status) = 0;
    // Raises or drops DTR or RTS at once (SETDTR, CLRDTR, SETRTS, CLRRTS). A port without
    // modem-control lines (a pseudo-terminal) fails with ERROR_NOT_SUPPORTED.
    virtual bool EscapeCommFunction(uint32_t function) = 0;
    // Holds the line in break for the time, once every write started before has left the port;
    // writes started after it wait for its end. Opened overlapped it returns at once (the break
    // goes out in turn), otherwise when the break is over.
    virtual bool SendBreak(uint32_t milliseconds) = 0;
    // Ends a break state; a break of SendBreak runs its whole time regardless.
    virtual bool ClearCommBreak() = 0;
    virtual bool FlushFileBuffers() = 0;
    // Frees the device for others; every later operation fails with ERROR_INVALID_HANDLE.
    virtual void CloseHandle() = 0;
    // When the bytes of the last ReadFile arrived, in order from offset 0; empty when the port
    // does not tell. Asked by the thread that read.
    virtual void LastReadArrivals(std::vector<PortArrival>& out) { out.clear(); }
    // What the port has to tell the user since it was last asked (a network server that did not
    // do as asked), or empty. A new text raises EV_ERR without line-error bits.
    virtual std::string TakeNotice() { return {}; }
};
