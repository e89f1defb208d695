/*
 * Sends a file over a port in chunks paced to the line rate, and builds the short preview text of
 * a file. A send begins by opening the file and handing the result to the sender, which takes over
 * the descriptor and is then driven by repeated calls of its advance step. Each call moves on as
 * far as it can without waiting: it settles the chunk in flight, reads the next one ahead, and
 * transmits that once the line's schedule allows. At most one chunk is in flight at a time, and
 * progress counts only completed chunks.
 */
#include "bottombar/FileSend.h"

#include "platform/Files.h"
#include "platform/HexBytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

uint32_t FileChunkSize(int32_t baudRate) {
    // At 115200 baud this gives 115200 / 8 / 10 = 1440 bytes. Rates below 80 divide down to 0, so
    // the result is raised to 1 to keep the send moving.
    const int32_t chunk = baudRate / 8 / 10;
    return chunk < 1 ? 1u : static_cast<uint32_t>(chunk);
}

LineRate LineRateOf(int32_t baudRate, int dataBits, int parity, int stopBitsCode) {
    // Bits on the wire per byte: start bit, data bits, an optional parity bit and the stop bits. 8
    // data bits, no parity and one stop bit make 10. Only code 2 counts as two stop bits.
    return {baudRate, 1 + dataBits + (parity != 0 ? 1 : 0) + (stopBitsCode == 2 ? 2 : 1)};
}

std::chrono::microseconds LineTime(const LineRate& rate, uint32_t n) {
    if (rate.baudRate <= 0) {
        return std::chrono::microseconds(0);
    }
    // The 64-bit product keeps large chunks from overflowing. 1440 bytes of 10 bits at 115200 baud
    // take 125000 microseconds.
    return std::chrono::microseconds(static_cast<int64_t>(n) * rate.frameBits * 1000000 /
                                     rate.baudRate);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        Reset();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

void FileDescriptor::Reset() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

namespace {

// Reads up to n bytes, going on after short reads; the count read (less than n only at the
// file's end), or -errno.
int64_t ReadUpTo(int fd, unsigned char* out, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        // One read asks for at most 1 GiB; the loop fetches the rest.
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

SendFile OpenSendFile(const std::string& path) {
    SendFile file;
    file.path = path;
    file.file = FileDescriptor(OpenRegularFileForReading(path));
    struct stat st {};
    if (file.file.Get() < 0 || ::fstat(file.file.Get(), &st) != 0) {
        // Taken before the Reset below, since closing may change errno.
        file.error = errno;
        file.cause = static_cast<unsigned>(FileCauseFromErrno(file.error));
        file.file.Reset();
        return file;
    }
    file.length = static_cast<uint64_t>(st.st_size);
    file.result = file.length == 0 ? SendFile::Empty : SendFile::Ok;
    return file;
}

std::optional<std::string> FilePreviewText(const std::string& path) {
    const FileDescriptor handle(OpenRegularFileForReading(path));
    struct stat st {};
    if (handle.Get() < 0 || ::fstat(handle.Get(), &st) != 0) {
        return std::nullopt;
    }
    const auto length = static_cast<uint64_t>(st.st_size);
    // A file shorter than 64 bytes is read only to its length, and the captions show that smaller
    // count.
    const uint64_t n = std::min<uint64_t>(length, 64);
    unsigned char head[64] = {};
    const int64_t got = ReadUpTo(handle.Get(), head, n);
    if (got < 0) {
        return std::nullopt;
    }
    char line[128];
    std::string text = "\n\n>File: " + path + "\n";
    std::snprintf(line, sizeof line, ">File Len: %llu\n", static_cast<unsigned long long>(length));
    text += line;
    std::snprintf(line, sizeof line, ">File first %d Byte in Hex:\n", static_cast<int>(n));
    text += line;
    char hex[sizeof head * kHexCharsPerByte];
    text.append(hex, FormatHex(head, n, hex));
    text += "\r\n";
    std::snprintf(line, sizeof line, ">File first %d Byte is:\n", static_cast<int>(n));
    text += line;
    // Runs over all 64 bytes, not just those read: the zeroed tail of a short file comes out as
    // spaces, as do zero bytes in the file itself.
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

bool FileSender::Begin(SendFile file, uint32_t chunkSize) {
    Finish();
    // The buffer is secured before anything is taken from the file, so a failed start leaves the
    // sender finished.
    if (file.file.Get() < 0 || !Reserve(std::max<uint32_t>(chunkSize, 1))) {
        return false;
    }
    m_file = std::move(file.file);
    m_path = std::move(file.path);
    m_fileLen = file.length;
    m_fileSent = 0;
    Restart();
    return true;
}

void FileSender::Restart() {
    // Forgets the chunk in flight and the schedule, but neither moves the file position nor drops
    // a chunk already read: that one goes out next.
    m_filePending = 0;
    m_chunkWrite = 0;
    m_paced = false;
}

void FileSender::Finish() {
    m_file.Reset();
    m_chunk.reset();
    m_chunkCapacity = 0;
    m_loaded = 0;
    m_filePending = 0;
}

bool FileSender::Reserve(uint32_t n) {
    if (n <= m_chunkCapacity) {
        return true;
    }
    std::unique_ptr<unsigned char[]> larger(new (std::nothrow) unsigned char[n]);
    if (!larger) {
        return false;
    }
    // The old contents are not carried over, so this may run only while no unsent chunk is loaded.
    // A failed allocation keeps the old buffer.
    m_chunk = std::move(larger);
    m_chunkCapacity = n;
    return true;
}

int64_t FileSender::ReadChunk(uint32_t n) {
    // A faster line than at the start wants a larger chunk; without one the chunks stay smaller.
    Reserve(n);
    return ReadUpTo(m_file.Get(), m_chunk.get(), std::min(n, m_chunkCapacity));
}

void FileSender::SendNext(FileSendPort& port, const LineRate& rate, Clock::time_point now) {
    // The port copies the bytes it is given, so the buffer is free for the next read at once.
    const uint32_t n = m_loaded;
    m_chunkWrite = port.Transmit(m_chunk.get(), n);
    m_filePending = n;
    m_loaded = 0;
    // The line's schedule: one chunk after the other at the configured rate. After a long wait
    // for completion it starts again from now rather than catching up in a burst.
    const auto duration = LineTime(rate, n);
    // With 125 ms chunks and a chunk due at 125, a tick at 130 sets the next due time to 250, so
    // small delays don't add up. A tick at 300 is 175 late and restarts the schedule, giving 425.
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
        // A zero from Transmit leaves no write to ask about, so the chunk counts as completely
        // written.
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
        // Kept through the returns below, so the caller learns of the completed chunk whether this
        // tick ends in waiting, sending, an error or the end.
        tick = {Step::Waiting, true, written};
    }
    if (m_loaded == 0) {
        // Read as soon as the last chunk completed, so the send ends at the tick that sees its
        // last chunk complete.
        const int64_t got = ReadChunk(FileChunkSize(rate.baudRate));
        if (got < 0) {
            tick.step = Step::ReadFailed;
            tick.readError = static_cast<int>(-got);
            return tick;
        }
        if (got == 0) {
            tick.step = Step::Done;
            return tick;
        }
        m_loaded = static_cast<uint32_t>(got);
    }
    // The chunk stays loaded while waiting, so later ticks skip the read and come straight back
    // here.
    if (m_paced && now < m_nextDue) {
        return tick; // the line is still carrying the last chunk
    }
    SendNext(port, rate, now);
    tick.step = Step::Sent;
    return tick;
}
