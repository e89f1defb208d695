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
#include <unistd.h>

std::recursive_mutex g_rxLock;
std::atomic<unsigned> g_rxErrorFlags{0};
int g_cmdMatchPos = 0;

ReceiveSizes ComputeReceiveSizes(int32_t baud) {
    // A rate that is not positive would make the sizes meaningless (or huge as unsigned).
    if (baud <= 0) {
        return {RX_DISPLAY_FLOOR};
    }
    const uint64_t perSecond = static_cast<uint64_t>(baud / 8);
    // The floor holds for every rate that brings less than 10 MiB in 300 seconds.
    if (perSecond * 300 < 10485760) {
        return {RX_DISPLAY_FLOOR};
    }
    return {static_cast<uint32_t>(perSecond * 3)};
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

ReceivePipeline::ReceivePipeline(ReceiveSink& sink) : m_sink(sink) {}

ReceivePipeline::~ReceivePipeline() {
    Release();
}

void ReceivePipeline::Release() {
    std::free(m_dispBuf);
    std::free(m_rawBuf);
    m_dispBuf = nullptr;
    m_rawBuf = nullptr;
    m_log.reset();
}

void ReceivePipeline::Initialise(int32_t baud) {
    std::lock_guard<std::recursive_mutex> guard(g_rxLock);
    Release();
    g_rxErrorFlags = 0;
    g_cmdMatchPos = 0;
    m_rxReadPos = 0;
    ++m_clearCount;
    // A log that found no place for its file stores nothing: it only counts and reports itself
    // full at the first drain, and the program goes on.
    m_log = std::make_unique<ReceiveLog>(m_logOptions);
    ForgetArrivals();
    m_arrivals.SetDirectory(m_log->Ok() ? m_log->Directory() : std::string());
    SetLineRate(baud);
    m_dispBufSize = ComputeReceiveSizes(baud).display;
    m_dispBuf = static_cast<char*>(std::malloc(m_dispBufSize));
    m_rawBuf = static_cast<unsigned char*>(std::malloc(m_dispBufSize));
    if (m_dispBuf == nullptr || m_rawBuf == nullptr) {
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

void ReceivePipeline::AppendReceived(std::size_t length, const unsigned char* data,
                                     const std::vector<PortArrival>& arrivals) {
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
    // A line faster than the disk waits here, holding no lock, for the log's writer: the
    // tty's buffer backs up instead of bytes being lost. Only a hung disk stops the log.
    ReceiveLog* log = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(g_rxLock);
        log = m_log.get();
    }
    if (log) {
        log->Throttle();
    }
    // A copy into the log's current block; once the log stops storing it only counts.
    {
        std::lock_guard<std::recursive_mutex> guard(g_rxLock);
        if (m_log) {
            if (!m_log->Full()) {
                NoteArrivals(m_log->Size(), length, data, arrivals);
            }
            m_log->Append(data, length);
        }
    }
    // Complete groups of arrival times go to their file, holding no lock the drain needs.
    m_arrivals.Flush();
}

void ReceivePipeline::SetLineRate(int32_t baud, double bitsPerCharacter) {
    const double characterUs = baud > 0 ? bitsPerCharacter * 1e6 / baud : 0;
    m_characterUs = int64_t(characterUs);
    m_silenceUs = std::max<int64_t>(5000, int64_t(30 * characterUs));
}

void ReceivePipeline::NoteArrivals(uint64_t position, std::size_t length, const unsigned char* data,
                                   const std::vector<PortArrival>& arrivals) {
    if (arrivals.empty() || arrivals.front().offset != 0) {
        Clock now{};
        if (m_clock) {
            now = m_clock();
        } else {
            const PortArrival at = ArrivalNow();
            now = Clock{at.wallMs, at.steadyUs};
        }
        NoteArrival(position, length, data, now);
        return;
    }
    // The port read the chunk's parts as they came, over up to the read's time-out.
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const std::size_t from = std::min<std::size_t>(arrivals[i].offset, length);
        const std::size_t to = i + 1 < arrivals.size()
                                   ? std::min<std::size_t>(arrivals[i + 1].offset, length)
                                   : length;
        if (to > from) {
            NoteArrival(position + from, to - from, data + from,
                        Clock{arrivals[i].wallMs, arrivals[i].steadyUs});
        }
    }
}

void ReceivePipeline::NoteArrival(uint64_t position, std::size_t length, const unsigned char* data,
                                  Clock now) {
    if (length == 0) {
        return;
    }
    // The time since the last chunk, less the time this chunk's own bytes took on the line:
    // an adapter that hands over a packet of bytes at a time is not silent between them.
    const int64_t quietUs = m_lastChunkUs == INT64_MIN ? INT64_MAX
                                                       : now.steadyUs - m_lastChunkUs -
                                                             int64_t(length) * m_characterUs.load();
    const bool silence = quietUs > m_silenceUs.load();
    const bool startsLine = m_atLineStart || std::memchr(data, '\n', length - 1) != nullptr;
    // The times of the other chunks are not needed: no line starts in them, or the last
    // entry has the same millisecond.
    if (silence || (startsLine && now.wallMs != m_lastEntryMs)) {
        m_arrivals.Add(position, now.wallMs, silence);
        m_lastEntryMs = now.wallMs;
    }
    m_lastChunkUs = now.steadyUs;
    m_atLineStart = data[length - 1] == '\n';
}

void ReceivePipeline::ForgetArrivals() {
    m_arrivals.Clear();
    m_lastChunkUs = INT64_MIN;
    m_lastEntryMs = INT64_MIN;
    m_atLineStart = true;
}

uint64_t ReceivePipeline::StoredSize() const {
    std::lock_guard<std::recursive_mutex> guard(g_rxLock);
    return m_log ? m_log->Size() : 0;
}

uint64_t ReceivePipeline::ReceivedCount() const {
    std::lock_guard<std::recursive_mutex> guard(g_rxLock);
    return m_log ? m_log->Received() : 0;
}

uint64_t ReceivePipeline::DrainedSize() const {
    std::lock_guard<std::recursive_mutex> guard(g_rxLock);
    return m_rxReadPos;
}

std::size_t ReceivePipeline::ReadStore(uint64_t position, void* destination, std::size_t n) {
    return m_log ? m_log->Read(position, destination, n) : 0;
}

void ReceivePipeline::ShowCount() {
    m_sink.ShowRxCount(m_log->Received());
}

bool ReceivePipeline::Capture(const std::string& path, uint64_t from, uint64_t end,
                              uint64_t clears) {
    int error = 0;
    // The file may have been swapped since it was chosen: still only a regular file of the
    // user's own, and never a wait in open (a FIFO).
    const int fd = OpenUserFileForWriting(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) {
        error = errno;
    } else {
        if (!m_log->Save(fd, from, end - from)) {
            error = errno;
        }
        if (::close(fd) != 0 && error == 0 && errno != EINTR) {
            error = errno;
        }
    }
    if (error == 0) {
        std::lock_guard<std::recursive_mutex> guard(g_rxLock);
        if (m_clearCount == clears) {
            m_rxReadPos = end;
        }
        return true;
    }
    // Capture ends, receiving goes on: the bytes the file did not take stay pending and are
    // shown. The sink is told without the lock, so the monitor thread keeps storing while its
    // message is open.
    m_sink.CaptureFailed(fd >= 0, error);
    return false;
}

void ReceivePipeline::DrainReceived() {
    if (g_rxErrorFlags != 0 || !m_log) {
        return;
    }
    // The sink hears of each change: the log stopped storing, or stores again after a clear.
    if (m_log->TakeFullNotice() && !m_storeFullTold) {
        m_storeFullTold = true;
        m_sink.ShowStoreFull(true);
    } else if (m_storeFullTold && !m_log->Full()) {
        m_storeFullTold = false;
        m_sink.ShowStoreFull(false);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_drainBudgetMs);
    // The lock hands the positions over; the log is read, formatted and shown without it.
    uint64_t from = 0;
    uint64_t end = 0;
    uint64_t clears = 0;
    const auto take = [&] {
        std::lock_guard<std::recursive_mutex> guard(g_rxLock);
        from = m_rxReadPos;
        end = m_log->Size();
        clears = m_clearCount;
    };
    take();
    if (from == end) {
        if (m_log->Received() != end) {
            ShowCount(); // the log no longer stores, but "R:" counts on
        }
        return;
    }
    if (from > end) {
        g_rxErrorFlags |= RXERR_POSITIONS;
        return;
    }

    const std::string capture = m_sink.CaptureFile();
    if (!capture.empty()) {
        // Capture takes every pending byte; nothing is shown.
        if (Capture(capture, from, end, clears)) {
            ShowCount();
            return;
        }
        take();
        if (from >= end || m_sink.CaptureFile() == capture) {
            ShowCount();
            return; // drained meanwhile (the message's own loop), or still capturing
        }
    }

    // Show as much as the display buffer holds and go on with the rest while the tick has
    // time; what is left waits for the next tick. Nothing is dropped.
    const bool hex = m_sink.HexView();
    const uint64_t fit = hex ? (m_dispBufSize - 1) / 3 : m_dispBufSize - 1;
    do {
        const std::size_t n = static_cast<std::size_t>(std::min(end - from, fit));
        // A view that reads the log itself takes the range; else the text is made here.
        const bool byReference = m_sink.AppendLogToView(m_viewSource, from, n, hex);
        std::size_t got = n;
        std::size_t len = 0;
        if (!byReference) {
            got = m_log->Read(from, m_rawBuf, n);
            if (got == 0) {
                break; // a block the file could not give back: tried again next tick
            }
            len = hex ? FormatHex(m_rawBuf, got, m_dispBuf) : FormatText(m_rawBuf, got, m_dispBuf);
            m_dispBuf[len] = '\0';
        }
        {
            std::lock_guard<std::recursive_mutex> guard(g_rxLock);
            if (m_clearCount != clears) {
                break; // cleared meanwhile: these bytes belong to the old store
            }
            m_rxReadPos = from + got;
            end = m_log->Size(); // and what arrived meanwhile
        }
        from += got;
        if (len > 0) {
            m_sink.AppendToView(m_dispBuf, len);
        }
    } while (from < end && std::chrono::steady_clock::now() < deadline && g_rxErrorFlags == 0);
    ShowCount();
}

ReceivePipeline::StoreWrite ReceivePipeline::WriteStore(int fd, bool hex) {
    StoreWrite result;
    uint64_t clears = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(g_rxLock);
        if (!m_log) {
            return result;
        }
        result.length = m_log->Size();
        clears = m_clearCount;
        generation = m_log->Generation();
    }
    const std::size_t piece = std::max<std::size_t>(m_storeWritePiece, 1);
    std::unique_ptr<unsigned char[]> raw(hex ? new (std::nothrow) unsigned char[piece] : nullptr);
    std::unique_ptr<char[]> text(hex ? new (std::nothrow) char[3 * piece] : nullptr);
    if (hex && (!raw || !text)) {
        result.noMemory = true;
        return result;
    }
    // Bytes below the snapshot's length never change until a clear; a clear ends the save
    // between two pieces.
    for (uint64_t done = 0; done < result.length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(piece, result.length - done));
        if (hex) {
            std::size_t got = 0;
            {
                // Read under the lock only so that a clear on another thread cannot come
                // in the middle; the write below runs without it.
                std::lock_guard<std::recursive_mutex> guard(g_rxLock);
                if (m_clearCount != clears) {
                    result.cleared = true;
                    return result;
                }
                got = m_log->Read(done, raw.get(), n);
            }
            if (got != n) {
                result.error = EIO;
                return result;
            }
            result.error = WriteAll(fd, text.get(), FormatHex(raw.get(), n, text.get()));
        } else {
            {
                std::lock_guard<std::recursive_mutex> guard(g_rxLock);
                if (m_clearCount != clears) {
                    result.cleared = true;
                    return result;
                }
            }
            // Straight from the log's file (copy_file_range where the file systems allow),
            // only bytes of the generation the save began with.
            if (!m_log->Save(fd, done, n, generation)) {
                if (errno == ECANCELED) {
                    result.cleared = true;
                } else {
                    result.error = errno;
                }
                return result;
            }
        }
        if (result.error != 0) {
            return result;
        }
        done += n;
    }
    return result;
}

void ReceivePipeline::ResetPositions() {
    std::lock_guard<std::recursive_mutex> guard(g_rxLock);
    m_rxReadPos = 0;
    ++m_clearCount;
    if (m_log) {
        m_log->Clear(); // empties the file and gives its disk space back
    }
    ForgetArrivals();
}
