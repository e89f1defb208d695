#include "bottombar/FileSend.h"

#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

uint32_t FileChunkSize(int32_t baudRate) {
    const int32_t chunk = baudRate / 8 / 10;
    return chunk < 1 ? 1u : static_cast<uint32_t>(chunk);
}

LineRate LineRateOf(int32_t baudRate, int dataBits, int parity, int stopBitsCode) {
    return {baudRate, 1 + dataBits + (parity != 0 ? 1 : 0) + (stopBitsCode == 2 ? 2 : 1)};
}

std::chrono::microseconds LineTime(const LineRate& rate, uint32_t n) {
    if (rate.baudRate <= 0) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(static_cast<int64_t>(n) * rate.frameBits * 1000000 /
                                     rate.baudRate);
}

namespace {

// An open descriptor closed on every way out.
class FileHandle {
public:
    explicit FileHandle(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        m_error = m_fd < 0 ? errno : 0;
    }
    ~FileHandle() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Fd() const { return m_fd; }
    int Error() const { return m_error; }

private:
    int m_fd;
    int m_error;
};

// Reads up to n bytes, going on after short reads; the count read, or -errno.
int64_t ReadUpTo(int fd, unsigned char* out, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, out + done, std::min<uint64_t>(n - done, 1u << 30));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

} // namespace

SendFile LoadSendFile(const std::string& path, uint64_t maxLength) {
    SendFile file;
    FileHandle handle(path);
    if (handle.Fd() < 0) {
        file.cause = static_cast<unsigned>(FileCauseFromErrno(handle.Error()));
        return file;
    }
    struct stat st {};
    if (::fstat(handle.Fd(), &st) != 0 || S_ISDIR(st.st_mode)) {
        file.cause =
            static_cast<unsigned>(FileCauseFromErrno(S_ISDIR(st.st_mode) ? EISDIR : errno));
        return file;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
        file.result = SendFile::Empty;
        return file;
    }
    if (size > maxLength) {
        file.result = SendFile::TooLarge;
        return file;
    }
    file.data.reset(new (std::nothrow) unsigned char[size]);
    if (!file.data) {
        file.result = SendFile::NoMemory;
        return file;
    }
    std::memset(file.data.get(), 0, size);
    const int64_t got = ReadUpTo(handle.Fd(), file.data.get(), size);
    if (got < 0) {
        file.data.reset();
        file.cause = static_cast<unsigned>(FileCauseFromErrno(static_cast<int>(-got)));
        return file;
    }
    // A file that shrank meanwhile is sent zero-filled to the length it had.
    file.length = static_cast<uint32_t>(size);
    file.result = SendFile::Ok;
    return file;
}

std::optional<std::string> FilePreviewText(const std::string& path) {
    FileHandle handle(path);
    struct stat st {};
    if (handle.Fd() < 0 || ::fstat(handle.Fd(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    const auto length = static_cast<uint64_t>(st.st_size);
    const uint64_t n = std::min<uint64_t>(length, 64);
    unsigned char head[64] = {};
    const int64_t got = ReadUpTo(handle.Fd(), head, n);
    if (got < 0) {
        return std::nullopt;
    }
    char line[128];
    std::string text = "\n\n>File: " + path + "\n";
    std::snprintf(line, sizeof line, ">File Len: %llu\n", static_cast<unsigned long long>(length));
    text += line;
    std::snprintf(line, sizeof line, ">File first %d Byte in Hex:\n", static_cast<int>(n));
    text += line;
    static const char digits[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < n; ++i) {
        text += digits[head[i] >> 4];
        text += digits[head[i] & 0x0F];
        text += ' ';
    }
    text += "\r\n";
    std::snprintf(line, sizeof line, ">File first %d Byte is:\n", static_cast<int>(n));
    text += line;
    for (unsigned char c : head) {
        if (c == 0) {
            text += ' ';
        } else if ((c >= 0x20 && c <= 0x7E) || c == '\r' || c == '\n') {
            text += static_cast<char>(c);
        } else {
            text += '*';
        }
    }
    text += "\r\n";
    return text;
}

void FileSender::Begin(std::unique_ptr<unsigned char[]> data, uint32_t length) {
    m_fileBuf = std::move(data);
    m_fileLen = length;
    m_fileSent = 0;
    Restart();
}

void FileSender::Restart() {
    m_filePending = 0;
    m_chunkWrite = 0;
    m_paced = false;
}

void FileSender::SendNext(FileSendPort& port, const LineRate& rate, Clock::time_point now) {
    const uint32_t n = std::min(FileChunkSize(rate.baudRate), m_fileLen - m_fileSent);
    m_chunkWrite = port.Transmit(m_fileBuf.get() + m_fileSent, n);
    m_filePending = n;
    // The line's schedule: one chunk after the other at the configured rate. After a long wait
    // for completion it starts again from now rather than catching up in a burst.
    const auto duration = LineTime(rate, n);
    if (!m_paced || now - m_nextDue > duration) {
        m_nextDue = now;
    }
    m_nextDue += duration;
    m_paced = true;
}

FileSender::Tick FileSender::Advance(FileSendPort& port, const LineRate& rate,
                                     Clock::time_point now) {
    if (!port.IsOpen()) {
        return {Step::PortClosed};
    }
    Tick tick{Step::Waiting};
    if (m_filePending != 0) {
        uint32_t written = m_filePending;
        const FileSendPort::WriteState state = m_chunkWrite != 0
                                                   ? port.WriteResult(m_chunkWrite, written)
                                                   : FileSendPort::WriteState::Done;
        if (state == FileSendPort::WriteState::Pending) {
            return tick;
        }
        if (state == FileSendPort::WriteState::Gone) {
            return {Step::PortClosed};
        }
        if (state == FileSendPort::WriteState::Failed || written != m_filePending) {
            return {Step::ShortWrite, true, written};
        }
        m_fileSent += m_filePending;
        m_filePending = 0;
        m_chunkWrite = 0;
        if (m_fileSent >= m_fileLen) {
            return {Step::Done, true, written};
        }
        tick = {Step::Waiting, true, written};
    }
    if (m_paced && now < m_nextDue) {
        return tick; // the line is still carrying the last chunk
    }
    SendNext(port, rate, now);
    tick.step = Step::Sent;
    return tick;
}
