#pragma once
// File send without windows: reading the file whole, its preview text, and the chunk engine that
// keeps one chunk in flight and issues the next when the port says that chunk's own write
// completed and the line had the time to carry it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Bytes a chunk carries at a baud rate: a tenth of a second's worth (rate / 8 / 10), and at least
// one byte, so slow or nonsensical rates still make progress.
uint32_t FileChunkSize(int32_t baudRate);

// The configured line: its rate and the bits of one character (start, data, parity, stop).
struct LineRate {
    int32_t baudRate = 0;
    int frameBits = 10;
};
LineRate LineRateOf(int32_t baudRate, int dataBits, int parity, int stopBitsCode);
// The time the line takes to carry n characters; 0 for a rate that is not positive.
std::chrono::microseconds LineTime(const LineRate& rate, uint32_t n);

// The whole file in memory for a send.
struct SendFile {
    enum Result { Ok, OpenFailed, Empty, TooLarge, NoMemory };
    Result result = OpenFailed;
    unsigned cause = 0; // file-exception cause code when the open or read failed
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> data;
};
// Files longer than 0xFFFFFFFF bytes are refused before anything is allocated.
SendFile LoadSendFile(const std::string& path, uint64_t maxLength = UINT32_MAX);

// The preview written to the view when a file is chosen, or nothing when it cannot be opened.
std::optional<std::string> FilePreviewText(const std::string& path);

// What the chunk engine needs of the port.
class FileSendPort {
public:
    // Gone: the write failed because the device went away (the port is as good as closed).
    enum class WriteState { Pending, Done, Failed, Gone };
    virtual ~FileSendPort() = default;
    virtual bool IsOpen() = 0;
    // Starts writing the chunk; the number of its write, 0 when it cannot be followed (then it
    // counts as written whole).
    virtual uint64_t Transmit(const unsigned char* data, uint32_t length) = 0;
    // The state of that one write, whatever was written after it, with the bytes it wrote.
    virtual WriteState WriteResult(uint64_t id, uint32_t& written) = 0;
};

class FileSender {
public:
    enum class Step {
        Waiting,    // the chunk in flight has not completed yet, or the line is still busy
        Sent,       // a chunk was issued
        Done,       // the last chunk completed: the send is over
        ShortWrite, // a chunk ended with another length than issued (or failed): it is over
        PortClosed, // the port is not open: the send is over
    };
    struct Tick {
        Step step;
        bool completed = false; // a chunk's write completed during this tick
        uint32_t written = 0;   // its length
    };

    using Clock = std::chrono::steady_clock;

    bool Running() const { return m_fileBuf != nullptr; }
    void Begin(std::unique_ptr<unsigned char[]> data, uint32_t length);
    // The first chunk goes at the next step.
    void Restart();
    // One 10 ms step. A chunk is issued when the last one completed and the line carried it at
    // the configured rate, so a port without a real line rate (USB CDC, a pty) is not flooded.
    Tick Advance(FileSendPort& port, const LineRate& rate, Clock::time_point now);
    void Finish() { m_fileBuf.reset(); }

    std::unique_ptr<unsigned char[]> m_fileBuf;
    uint32_t m_fileLen = 0;
    uint32_t m_fileSent = 0;    // bytes of completed chunks
    uint32_t m_filePending = 0; // length of the chunk in flight, 0 when none
    uint64_t m_chunkWrite = 0;  // its write's number

private:
    void SendNext(FileSendPort& port, const LineRate& rate, Clock::time_point now);

    bool m_paced = false;          // a chunk went out, so the line's clock runs
    Clock::time_point m_nextDue{}; // when the line is free for the next chunk
};
