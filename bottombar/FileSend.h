#pragma once
// File send without windows: opening the file, its preview text, and the chunk engine that
// keeps one chunk in flight and issues the next when the port says that chunk's own write
// completed and the line had the time to carry it. The file is read a chunk at a time as it goes
// out, so a file of any size costs one chunk of memory and starting it reads nothing.

#include <chrono>
#include <cstddef>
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

// An open descriptor, closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }
    void Reset();

private:
    int m_fd = -1;
};

// A file opened for a send: only a regular file, opened without waiting (a FIFO or a device is
// refused with the cause "invalid file"), nothing read yet.
struct SendFile {
    enum Result { Ok, OpenFailed, Empty };
    Result result = OpenFailed;
    unsigned cause = 0;  // file-exception cause code when the open failed
    int error = 0;       // and the errno behind it
    uint64_t length = 0; // at the open; the send goes on to wherever the file ends meanwhile
    std::string path;
    FileDescriptor file;
};
SendFile OpenSendFile(const std::string& path);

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
        Done,       // the last chunk completed and the file has nothing more: the send is over
        ShortWrite, // a chunk ended with another length than issued (or failed): it is over
        PortClosed, // the port is not open: the send is over
        ReadFailed, // the file could not be read (readError tells why): it is over
    };
    struct Tick {
        Step step;
        bool completed = false; // a chunk's write completed during this tick
        uint32_t written = 0;   // its length
        int readError = 0;      // errno of a failed read
    };

    using Clock = std::chrono::steady_clock;

    bool Running() const { return m_file.Get() >= 0; }
    // Takes the open file over. False (and not running) when a buffer for a chunk of chunkSize
    // bytes cannot be had.
    bool Begin(SendFile file, uint32_t chunkSize);
    // The first chunk goes at the next step.
    void Restart();
    // One 10 ms step. A chunk is issued when the last one completed and the line carried it at
    // the configured rate, so a port without a real line rate (USB CDC, a pty) is not flooded.
    // Each chunk is read from the file when the last one completed: the bytes sent are what the
    // file holds at that moment, and the send ends where a read finds the file's end, whether
    // it shrank or grew since the start.
    Tick Advance(FileSendPort& port, const LineRate& rate, Clock::time_point now);
    // Ends the send and closes the file.
    void Finish();

    const std::string& Path() const { return m_path; }
    // The bytes the send holds in memory: one chunk, whatever the file's size.
    std::size_t BufferCapacity() const { return m_chunkCapacity; }
    int FileDescriptorForTest() const { return m_file.Get(); }

    uint64_t m_fileLen = 0;     // the file's length when the send began
    uint64_t m_fileSent = 0;    // bytes of completed chunks
    uint32_t m_filePending = 0; // length of the chunk in flight, 0 when none
    uint64_t m_chunkWrite = 0;  // its write's number

private:
    bool Reserve(uint32_t n);
    // Reads the next chunk into the buffer; its length (0 at the file's end) or -errno.
    int64_t ReadChunk(uint32_t n);
    void SendNext(FileSendPort& port, const LineRate& rate, Clock::time_point now);

    FileDescriptor m_file;
    std::string m_path;
    std::unique_ptr<unsigned char[]> m_chunk;
    uint32_t m_chunkCapacity = 0;
    uint32_t m_loaded = 0;         // bytes read into the buffer and not yet issued
    bool m_paced = false;          // a chunk went out, so the line's clock runs
    Clock::time_point m_nextDue{}; // when the line is free for the next chunk
};
