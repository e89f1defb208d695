#pragma once
// File send without windows: reading the file whole, its preview text, and the chunk engine that
// keeps one chunk in flight and issues the next when the port says the last one completed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Bytes a chunk carries at a baud rate: a tenth of a second's worth (rate / 8 / 10), and at least
// one byte, so slow or nonsensical rates still make progress.
uint32_t FileChunkSize(int32_t baudRate);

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
    virtual ~FileSendPort() = default;
    virtual bool IsOpen() = 0;
    virtual void Transmit(const unsigned char* data, uint32_t length) = 0;
    // True once the last started write completed, with the bytes it wrote.
    virtual bool GetWriteResult(uint32_t& written) = 0;
};

class FileSender {
public:
    enum class Step {
        Waiting,    // the chunk in flight has not completed yet
        Sent,       // a chunk was issued
        Done,       // the last chunk completed: the send is over
        ShortWrite, // a chunk completed with another length than issued: the send is over
        PortClosed, // the port is not open: the send is over
    };
    struct Tick {
        Step step;
        bool completed = false; // a chunk's write completed during this tick
        uint32_t written = 0;   // its length
    };

    bool Running() const { return m_fileBuf != nullptr; }
    void Begin(std::unique_ptr<unsigned char[]> data, uint32_t length);
    void Restart() { m_filePending = 0; }
    // One 10 ms step.
    Tick Advance(FileSendPort& port, int32_t baudRate);
    void Finish() { m_fileBuf.reset(); }

    std::unique_ptr<unsigned char[]> m_fileBuf;
    uint32_t m_fileLen = 0;
    uint32_t m_fileSent = 0;
    uint32_t m_filePending = 0;

private:
    void SendNext(FileSendPort& port, int32_t baudRate);
};
