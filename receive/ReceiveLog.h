#pragma once
// The receive store as an append-only byte log: every received byte at a 64-bit position, kept
// in an unlinked temporary file written in large blocks, with the newest and the recently read
// blocks in memory. No Qt.
//
// Threads: one appending thread (Append), one reading thread (Read, Save, Clear and the
// queries), and a writer thread of its own. Read may also run on other threads (a search)
// while the reading thread reads, but never across a Clear. Append never waits for the disk: it
// copies into the current block, and full blocks go to the writer. Clear must not overlap an
// Append; the caller serialises the two (the pipeline holds its lock around both). Size, Received,
// Full and Generation may be asked from any thread, and a Save given a generation may run on
// another thread than Clear (see Save).
//
// Positions [0, Size()) are stored and stay readable and savable until Clear. An appender that
// calls Throttle before Append waits while the writer is Options::maxBacklogBytes behind, so a
// line faster than the disk backs up instead of losing bytes. When the disk refuses a block
// (full, quota, file-size limit) or the writer falls more than Options::maxBacklogBytes behind
// all the same (it made no progress for Options::stallTimeoutMs), the log stops storing: later
// appends only count (Received() goes on, Size() stays), Full() turns true and TakeFullNotice()
// answers true once. Clear empties the file, returns its disk space and stores again.
//
// Memory: at most the current block, cacheBlocks written blocks and maxBacklogBytes of blocks
// waiting for the writer: 41 MB with the defaults, about 10 MB while the disk keeps up.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An unnamed file in dir, read and written: it has no name to leave behind, whatever way the
// program ends. -1 with errno on failure.
int OpenUnnamed(const std::string& dir);
// All n bytes at offset, going on after interruptions; false with errno on failure (ENOSPC for
// a write, EIO for a read that finds the file too short).
bool PwriteAll(int fd, const unsigned char* bytes, size_t n, uint64_t offset);
bool PreadAll(int fd, unsigned char* bytes, size_t n, uint64_t offset);

// The status text the program shows when the log stops storing.
inline constexpr char kReceiveStoreFullText[] = "Receive store full";

class ReceiveLog {
public:
    struct Options {
        std::string directory;      // empty: the default directory (see DefaultDirectory)
        size_t blockSize = 1 << 20; // bytes per block, the unit of writes and the cache
        size_t cacheBlocks = 8;     // written blocks kept in memory for reads
        size_t maxBacklogBytes = size_t(32) << 20; // full blocks waiting for the writer, at most
        // A writer without progress for this long is taken for a hung disk by Throttle.
        int stallTimeoutMs = 5000;
        // Called by the writer before each block it writes (tests hold it back with it).
        std::function<void()> beforeWrite;
    };

    enum class Stop { None, DiskFull, WriteFailed, Backlog };

    ReceiveLog();
    explicit ReceiveLog(const Options& options);
    ~ReceiveLog();
    ReceiveLog(const ReceiveLog&) = delete;
    ReceiveLog& operator=(const ReceiveLog&) = delete;

    // $XDG_CACHE_HOME/tarvo (or ~/.cache/tarvo); $TMPDIR or /tmp when that cannot be made.
    static std::string DefaultDirectory();

    // False when no temporary file could be made; the log then stores nothing, only counts,
    // and is Full from the start.
    bool Ok() const { return m_hasFile; }
    const std::string& Directory() const { return m_directory; }

    // Appending thread.
    void Append(const void* bytes, size_t n);
    // Appending thread, before Append and outside any lock the other threads need: waits while
    // the writer is too far behind for another block, as long as it makes progress.
    void Throttle();

    uint64_t Size() const { return m_size.load(std::memory_order_acquire); }
    uint64_t Received() const { return m_received.load(std::memory_order_relaxed); }
    bool Full() const { return m_stop.load(std::memory_order_acquire) != Stop::None; }
    Stop StopReason() const { return m_stop.load(std::memory_order_acquire); }
    // True once per stop (until Clear): the caller shows kReceiveStoreFullText then.
    bool TakeFullNotice();

    // Reading thread. Copies the stored bytes of [position, position + n) to destination and
    // returns how many there were (fewer at the end of the log).
    size_t Read(uint64_t position, void* destination, size_t n);
    // Writes the stored bytes of [position, position + n) to fd at its file offset, whether
    // they are on disk yet or not. False with errno on a failed write.
    bool Save(int fd, uint64_t position, uint64_t n);
    // The same, for the bytes of one generation only: false with errno ECANCELED when the log
    // was cleared since. Safe while another thread clears: the bytes are taken from the file and
    // the blocks as they stood at the start, so they never mix with what comes after the clear.
    bool Save(int fd, uint64_t position, uint64_t n, uint64_t generation);
    // Bumped by every Clear.
    uint64_t Generation() const;
    // Empties the log and returns its disk space; storing starts again.
    void Clear();

    // Bytes [0, WrittenSize()) are in the file.
    uint64_t WrittenSize() const;
    // Disk space the file holds now, in bytes.
    uint64_t DiskBytes() const;
    // Blocks held in memory now (current, waiting for the writer, cached).
    size_t BlocksInMemory() const;

private:
    struct Block {
        explicit Block(size_t size) : bytes(new unsigned char[size]) {}
        std::unique_ptr<unsigned char[]> bytes;
    };
    enum class State { Current, Waiting, Written, Kept };
    struct Slot {
        std::shared_ptr<Block> block;
        State state;
        uint64_t lastUse = 0;
    };

    static Options Checked(Options options);
    void OpenFile();
    bool StartBlock();          // appending thread: false when not storing
    void FinishBlock();         // appending thread: hands the full current block to the writer
    void StopStoring(Stop why); // under m_lock
    void EvictCached();         // under m_lock
    void WriterLoop();
    std::shared_ptr<Block> BlockFor(uint64_t index); // reading thread
    std::shared_ptr<Block> NewBlock();               // not under m_lock
    void Recycle(Block* block);

    const Options m_options;
    std::string m_directory;
    bool m_hasFile = false;
    int m_fd = -1; // changed only by Clear; the writer takes it under m_lock

    // Appending thread only.
    unsigned char* m_current = nullptr; // bytes of the current block, null when not storing
    size_t m_fill = 0;                  // bytes used in the current block
    uint64_t m_currentIndex = 0;

    std::atomic<uint64_t> m_size{0};
    std::atomic<uint64_t> m_received{0};
    std::atomic<Stop> m_stop{Stop::None};
    std::atomic<bool> m_noticeGiven{false};

    // Blocks let go of by every holder, kept for reuse: the appender then copies into memory
    // that is already there instead of faulting in fresh pages. Declared before m_blocks,
    // whose blocks come back here when it is destroyed.
    std::mutex m_freeLock;
    std::vector<std::unique_ptr<Block>> m_free;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_written; // the writer finished a block, or the log was cleared
    std::map<uint64_t, Slot> m_blocks; // by block index
    uint64_t m_generation = 0;         // bumped by Clear
    std::vector<int> m_retired;        // files emptied by Clear, closed by the writer
    uint64_t m_diskEnd = 0;            // bytes [0, m_diskEnd) are in the file
    // Changed under m_lock; read without it by Throttle's quick check (only the appender, the
    // thread that asks, makes it grow).
    std::atomic<size_t> m_waitingBytes{0};
    uint64_t m_useTick = 0;
    bool m_writerFailed = false; // this generation: blocks are kept in memory from here on
    bool m_stopWriter = false;
    std::thread m_writer;
};
