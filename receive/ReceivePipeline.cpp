#include "receive/ReceivePipeline.h"

#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>

std::recursive_mutex g_rxLock;
std::atomic<unsigned> g_rxErrorFlags{0};
int g_cmdMatchPos = 0;

ReceiveSizes ComputeReceiveSizes(int32_t baud) {
    // A rate that is not positive would make the sizes meaningless (or huge as unsigned).
    if (baud <= 0) {
        return {RX_STORE_FLOOR, RX_DISPLAY_FLOOR};
    }
    const uint64_t perSecond = static_cast<uint64_t>(baud / 8);
    const uint64_t storage = perSecond * 300;
    if (storage < RX_STORE_FLOOR) {
        return {RX_STORE_FLOOR, RX_DISPLAY_FLOOR};
    }
    return {storage, static_cast<uint32_t>(perSecond * 3)};
}

std::size_t FormatHex(const unsigned char* data, std::size_t n, char* out) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        out[3 * i] = DIGITS[data[i] >> 4];
        out[3 * i + 1] = DIGITS[data[i] & 0x0F];
        out[3 * i + 2] = ' ';
    }
    return 3 * n;
}

std::size_t FormatText(const unsigned char* data, std::size_t n, char* out,
                       bool keepCarriageReturns) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = data[i];
        if (c != 0 && (c != '\r' || keepCarriageReturns)) {
            out[written++] = static_cast<char>(c);
        }
    }
    return written;
}

int AppendToFile(const std::string& path, const unsigned char* data, std::size_t n) {
    return WriteFileBytes(path, O_WRONLY | O_APPEND | O_CREAT, data, n).error;
}

ReceivePipeline::ReceivePipeline(ReceiveSink& sink) : m_sink(sink) {}

ReceivePipeline::~ReceivePipeline() {
    Release();
}

void ReceivePipeline::Release() {
    std::free(m_rxBuf);
    std::free(m_dispBuf);
    m_rxBuf = nullptr;
    m_dispBuf = nullptr;
}

void ReceivePipeline::Initialise(int32_t baud) {
    std::lock_guard<std::recursive_mutex> guard(g_rxLock);
    Release();
    g_rxErrorFlags = 0;
    g_cmdMatchPos = 0;
    m_rxWritePos = m_rxReadPos = 0;
    ++m_clearCount;
    const ReceiveSizes sizes = ComputeReceiveSizes(baud);
    m_rxCapacity = sizes.storage;
    m_dispBufSize = sizes.display;
    m_rxBuf = static_cast<unsigned char*>(std::malloc(m_rxCapacity));
    m_dispBuf = static_cast<char*>(std::malloc(m_dispBufSize));
    if (m_rxBuf == nullptr || m_dispBuf == nullptr) {
        g_rxErrorFlags |= RXERR_ALLOC;
    }
}

bool ReceivePipeline::MatchCommandWord(std::size_t length, const unsigned char* data) {
    if (length == 0) {
        return false;
    }
    CommandWord word = m_sink.CurrentCommandWord();
    word.length = std::min<int>(word.length, static_cast<int>(sizeof word.bytes));
    // A partial match belongs to the word it was made against: a new word starts afresh.
    if (word.length != m_matchWord.length ||
        std::memcmp(word.bytes, m_matchWord.bytes, sizeof word.bytes) != 0) {
        m_matchWord = word;
        g_cmdMatchPos = 0;
    }
    if (word.length <= 0) {
        return false;
    }
    if (g_cmdMatchPos < 0 || g_cmdMatchPos >= word.length) {
        g_cmdMatchPos = 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (static_cast<char>(data[i]) == word.bytes[g_cmdMatchPos]) {
            if (++g_cmdMatchPos == word.length) {
                g_cmdMatchPos = 0;
                std::fputs("find cmd!!!\n", stdout);
                std::fflush(stdout); // seen at once by a program watching the output
                return true;
            }
        } else {
            g_cmdMatchPos = 0;
        }
    }
    return false;
}

void ReceivePipeline::AppendReceived(std::size_t length, const unsigned char* data) {
    if (g_rxErrorFlags != 0) {
        return;
    }
    if (MatchCommandWord(length, data)) {
        // Handed to the user-interface thread while holding no lock.
        if (m_sink.ClearOnCommand()) {
            m_sink.SendClearCommand();
        }
        if (m_sink.ExpandOnCommand()) {
            m_sink.SendExpandCommand();
        }
    }
    if (m_sink.Paused()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(g_rxLock);
    if (m_rxBuf == nullptr) {
        return;
    }
    if (m_rxWritePos + length >= m_rxCapacity - 1) {
        auto* grown = static_cast<unsigned char*>(std::realloc(m_rxBuf, m_rxCapacity * 2));
        if (grown == nullptr) {
            std::free(m_rxBuf);
            m_rxBuf = nullptr;
            g_rxErrorFlags |= RXERR_GROW;
            return;
        }
        m_rxBuf = grown;
        m_rxCapacity *= 2;
    }
    std::memcpy(m_rxBuf + m_rxWritePos, data, length);
    m_rxWritePos += length;
}

void ReceivePipeline::DrainReceived() {
    if (g_rxErrorFlags != 0) {
        return;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_drainBudgetMs);
    std::unique_lock<std::recursive_mutex> lock(g_rxLock);
    if (m_rxReadPos == m_rxWritePos) {
        return;
    }
    if (m_rxReadPos > m_rxWritePos) {
        g_rxErrorFlags |= RXERR_POSITIONS;
        return;
    }

    const std::string capture = m_sink.CaptureFile();
    if (!capture.empty()) {
        // Capture takes every pending byte; nothing is shown.
        const FileWriteResult result =
            WriteFileBytes(capture, O_WRONLY | O_APPEND | O_CREAT, m_rxBuf + m_rxReadPos,
                           m_rxWritePos - m_rxReadPos);
        if (result.error == 0) {
            m_rxReadPos = m_rxWritePos;
            m_sink.ShowRxCount(m_rxWritePos);
            return;
        }
        // Capture ends, receiving goes on: the bytes the file did not take stay pending and
        // are shown below. The sink is told without the lock, so the monitor thread keeps
        // storing while its message is open.
        lock.unlock();
        m_sink.CaptureFailed(result.opened);
        lock.lock();
        if (m_rxReadPos >= m_rxWritePos || m_sink.CaptureFile() == capture) {
            m_sink.ShowRxCount(m_rxWritePos);
            return; // drained meanwhile (the message's own loop), or still capturing
        }
    }

    // Show as much as the display buffer holds and go on with the rest while the tick has
    // time; what is left waits for the next tick. Nothing is dropped.
    const bool hex = m_sink.HexView();
    const uint64_t fit = hex ? (m_dispBufSize - 1) / 3 : m_dispBufSize - 1;
    do {
        const uint64_t n = std::min(m_rxWritePos - m_rxReadPos, fit);
        const unsigned char* start = m_rxBuf + m_rxReadPos;
        const std::size_t len =
            hex ? FormatHex(start, n, m_dispBuf) : FormatText(start, n, m_dispBuf);
        m_dispBuf[len] = '\0';
        m_rxReadPos += n;
        if (len > 0) {
            m_sink.AppendToView(m_dispBuf, len);
        }
    } while (m_rxReadPos < m_rxWritePos && std::chrono::steady_clock::now() < deadline &&
             g_rxErrorFlags == 0);
    m_sink.ShowRxCount(m_rxWritePos);
}

ReceivePipeline::StoreWrite ReceivePipeline::WriteStore(int fd, bool hex) {
    StoreWrite result;
    uint64_t clears = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(g_rxLock);
        result.length = m_rxBuf != nullptr ? m_rxWritePos : 0;
        clears = m_clearCount;
    }
    const std::size_t piece = std::max<std::size_t>(m_storeWritePiece, 1);
    std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[piece]);
    std::unique_ptr<char[]> text(hex ? new (std::nothrow) char[3 * piece] : nullptr);
    if (!raw || (hex && !text)) {
        result.noMemory = true;
        return result;
    }
    // Bytes below the snapshot's length never change until a clear (the store only grows), but
    // growth may move them: each piece is copied under the lock.
    for (uint64_t done = 0; done < result.length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(piece, result.length - done));
        {
            std::lock_guard<std::recursive_mutex> guard(g_rxLock);
            if (m_clearCount != clears || m_rxBuf == nullptr) {
                result.cleared = true;
                return result;
            }
            std::memcpy(raw.get(), m_rxBuf + done, n);
        }
        result.error = hex ? WriteAll(fd, text.get(), FormatHex(raw.get(), n, text.get()))
                           : WriteAll(fd, raw.get(), n);
        if (result.error != 0) {
            return result;
        }
        done += n;
    }
    return result;
}

void ReceivePipeline::ResetPositions() {
    std::lock_guard<std::recursive_mutex> guard(g_rxLock);
    m_rxWritePos = 0;
    m_rxReadPos = 0;
    ++m_clearCount;
}
