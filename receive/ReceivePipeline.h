#pragma once
// The road of received bytes: the monitor thread appends chunks to the receive log (looking for
// the command word on the way), and every 100 ms the user-interface thread drains what was added
// into the capture file or, formatted as text or hex, into the view.
//
// g_rxLock serialises the log's appends with its clears and guards the drain position; it is
// held only to hand positions over, never while the log is read, formatted or written out, so
// the monitor thread never waits on the view or the disk. Reading the log (drain, re-render,
// save) and clearing it happen on the user-interface thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/HexBytes.h"
#include "platform/richview/RichSource.h"
#include "receive/ArrivalTimes.h"
#include "receive/ReceiveLog.h"
#include "serial/SerialPort.h"

enum RxError : unsigned {
    RXERR_ALLOC = 0x01,
    RXERR_DISPLAY = 0x08,
    RXERR_POSITIONS = 0x10,
};

// Serialises the log's appends and clears and guards the drain position; recursive, as a drain
// may re-enter while a message box runs its own event loop.
extern std::recursive_mutex g_rxLock;
// Any set bit switches the pipeline off for the rest of the run.
extern std::atomic<unsigned> g_rxErrorFlags;
// Leading command-word bytes matched so far (monitor thread only).
extern int g_cmdMatchPos;

inline constexpr uint32_t RX_DISPLAY_FLOOR = 582542;

struct ReceiveSizes {
    uint32_t display;
};
// 3 seconds of data for one drain's text at baud / 8 bytes a second, with a floor that holds up
// to 279,623 baud (below 10 MiB in 300 seconds); a rate that is not positive gets the floor too.
ReceiveSizes ComputeReceiveSizes(int32_t baud);

// Text form: bytes unchanged but zero bytes and, unless keepCarriageReturns, carriage returns.
std::size_t FormatText(const unsigned char* data, std::size_t n, char* out,
                       bool keepCarriageReturns = false);

// The command word: up to 18 characters of up to four bytes each.
inline constexpr int COMMAND_WORD_BYTES = 72;
struct CommandWord {
    char bytes[COMMAND_WORD_BYTES + 1] = {};
    int length = 0;
};

// What the pipeline needs of the windows around it.
class ReceiveSink {
public:
    virtual ~ReceiveSink() = default;
    // Monitor thread. Read afresh for each chunk.
    virtual CommandWord CurrentCommandWord() = 0;
    virtual bool ClearOnCommand() = 0;
    // Expand checked and the window compact.
    virtual bool ExpandOnCommand() = 0;
    // Synchronous hand-over to the user-interface thread; returns once handled.
    virtual void SendClearCommand() = 0;
    virtual void SendExpandCommand() = 0;
    virtual bool Paused() = 0;
    // User-interface thread.
    virtual bool HexView() = 0;
    // The capture path when capture is on ("F" checked), else empty.
    virtual std::string CaptureFile() = 0;
    // The capture file could not be opened (opened false) or written, with errno error: capture
    // ends ("F" unticked, the path forgotten) before the user is told, so the pending bytes are
    // shown.
    virtual void CaptureFailed(bool opened, int error) = 0;
    // Shows the stored bytes [from, from + n) by reference (the view reads them from log when
    // it paints); false when the sink takes only text, which AppendToView then gets.
    virtual bool AppendLogToView(RichSource& log, uint64_t from, uint64_t n, bool hex) {
        (void)log, (void)from, (void)n, (void)hex;
        return false;
    }
    virtual void AppendToView(const char* text, std::size_t length) = 0;
    virtual void ShowRxCount(uint64_t count) = 0;
    // The log stopped storing (disk full, or the disk far behind; full true: said once until a
    // clear), or stores again after a clear (full false). A state that lasts until it is told
    // to have ended.
    virtual void ShowStoreFull(bool full) = 0;
};

class ReceivePipeline {
public:
    explicit ReceivePipeline(ReceiveSink& sink);
    ~ReceivePipeline();
    ReceivePipeline(const ReceivePipeline&) = delete;
    ReceivePipeline& operator=(const ReceivePipeline&) = delete;

    // Sizes the display buffer, makes a fresh log (with m_logOptions); resets the error bits and
    // positions.
    void Initialise(int32_t baud);

    // Monitor thread: one chunk of 1 to 1023 bytes, with when its parts came from the port
    // (without them, the chunk came now).
    void AppendReceived(std::size_t length, const unsigned char* data,
                        const std::vector<PortArrival>& arrivals = {});
    bool MatchCommandWord(std::size_t length, const unsigned char* data);
    // User-interface thread, every 100 ms.
    void DrainReceived();
    // Forget everything received: the log is emptied and gives its disk space back.
    void ResetPositions();

    // Bytes stored since the last clear (what can be shown and saved).
    uint64_t StoredSize() const;
    // Bytes received since the last clear, stored or not: the "R:" count.
    uint64_t ReceivedCount() const;
    // Stored bytes already shown or captured.
    uint64_t DrainedSize() const;
    // User-interface thread: copies stored bytes from position on; returns how many there were.
    std::size_t ReadStore(uint64_t position, void* destination, std::size_t n);
    // The log itself (user-interface thread; for figures and tests).
    ReceiveLog* Log() { return m_log.get(); }
    const ReceiveLog* Log() const { return m_log.get(); }
    // The stored bytes as the view reads them (user-interface thread); its generation changes
    // with every clear.
    RichSource& ViewSource() { return m_viewSource; }
    // When the stored bytes arrived.
    const ArrivalTimes& Arrivals() const { return m_arrivals; }
    // The line's speed: bytes that come after a silence longer than 30 characters at this rate
    // (at least 5 ms) start a packet. Any thread.
    void SetLineRate(int32_t baud, double bitsPerCharacter = 10);

    // The clock arrivals are taken from: the wall clock in milliseconds since the epoch and a
    // steady clock in microseconds. Tests set their own.
    struct Clock {
        int64_t wallMs;
        int64_t steadyUs;
    };
    std::function<Clock()> m_clock;

    struct StoreWrite {
        uint64_t length = 0; // bytes of the store the write covered
        int error = 0;       // errno of a failed write
        bool noMemory = false;
        bool cleared = false; // the store was cleared before all was written
    };
    // Writes what is stored now (raw, or in hex form) to fd a piece at a time. No lock is held
    // across the disk write, so the monitor thread goes on storing and a clear may come between
    // two pieces (the file then holds a beginning of the old store, never bytes of the new one).
    StoreWrite WriteStore(int fd, bool hex);
    // Bytes one piece of WriteStore takes from the store.
    std::size_t m_storeWritePiece = 1 << 20;
    // Bumped by every clear (under the lock): a reader that let go of the lock sees whether the
    // store it was reading was emptied meanwhile.
    uint64_t m_clearCount = 0;

    // Longest time one drain keeps formatting while bytes are pending.
    int m_drainBudgetMs = 25;
    // The log's options, taken by Initialise (the directory, block size and so on).
    ReceiveLog::Options m_logOptions;

    // Drain position in the log; guarded by g_rxLock.
    uint64_t m_rxReadPos = 0;
    char* m_dispBuf = nullptr;
    uint32_t m_dispBufSize = 0;

private:
    class Source : public RichSource {
    public:
        explicit Source(ReceivePipeline& pipeline) : m_pipeline(pipeline) {}
        size_t Read(uint64_t position, void* destination, size_t n) override {
            return m_pipeline.ReadStore(position, destination, n);
        }
        uint64_t Generation() const override { return m_pipeline.m_clearCount; }
        void Arrivals(uint64_t from, uint64_t to, std::vector<RichArrival>& out) override {
            m_pipeline.m_arrivals.Get(from, to, out);
        }

    private:
        ReceivePipeline& m_pipeline;
    };

    void Release();
    void ShowCount();
    // Monitor thread, under g_rxLock: notes when a chunk stored at position came.
    void NoteArrivals(uint64_t position, std::size_t length, const unsigned char* data,
                      const std::vector<PortArrival>& arrivals);
    void NoteArrival(uint64_t position, std::size_t length, const unsigned char* data, Clock at);
    // Under g_rxLock: forgets the arrivals with the bytes.
    void ForgetArrivals();
    // Appends [from, end) to the capture file; false when that failed (capture has ended).
    bool Capture(const std::string& path, uint64_t from, uint64_t end, uint64_t clears);
    ReceiveSink& m_sink;
    bool m_storeFullTold = false; // the sink was told the log is full, and not yet that it ended
    CommandWord m_matchWord;      // the word g_cmdMatchPos counts against (monitor thread only)
    std::unique_ptr<ReceiveLog> m_log; // replaced only by Initialise, under g_rxLock
    unsigned char* m_rawBuf = nullptr; // one drain piece of stored bytes, before formatting
    Source m_viewSource{*this};

    ArrivalTimes m_arrivals;
    std::atomic<int64_t> m_silenceUs{5000};
    std::atomic<int64_t> m_characterUs{87}; // 10 bits at 115200
    // Monitor thread, under g_rxLock.
    int64_t m_lastChunkUs = INT64_MIN; // when the last chunk came (steady clock)
    int64_t m_lastEntryMs = INT64_MIN;
    bool m_atLineStart = true; // the next byte starts a line
};
