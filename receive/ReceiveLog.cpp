/*
 * Stores a byte stream as blocks of one fixed size that move from memory into an unnamed file.
 * Append fills the current block, FinishBlock marks it waiting, and WriterLoop writes waiting
 * blocks strictly in index order, so m_diskEnd alone tells which part is in the file. Read goes
 * through the block map and loads evicted blocks again, while Save copies from the file below
 * m_diskEnd and from memory above it. m_lock guards the map, the generation and the disk position,
 * and is let go around block reads and writes. Blocks are reference counted, so one dropped from
 * the map lives until its last user is done.
 */
#include "receive/ReceiveLog.h"

#include "platform/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes at the descriptor's own offset and goes on after a short write: if 600 of 1000 bytes are
// taken, the next round offers the other 400.
bool WriteAll(int fd, const unsigned char* bytes, size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, bytes, n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            // A return of 0 leaves errno untouched, so it is set here for callers that report it.
            if (r == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes += r;
        n -= size_t(r);
    }
    return true;
}

// Where the log may live, best first: the user's cache (a real disk, unlike a tmpfs /tmp
// that would hold the whole log in memory), then the temporary directory.
std::vector<std::string> Candidates() {
    std::vector<std::string> dirs;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // Only an absolute path counts; the test also passes over a variable that is set but empty.
    if (cache != nullptr && cache[0] == '/') {
        dirs.push_back(std::string(cache) + "/tarvo");
    } else if (home != nullptr && home[0] == '/') {
        dirs.push_back(std::string(home) + "/.cache/tarvo");
    }
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && tmp[0] == '/') {
        dirs.push_back(tmp);
    }
    // Added in every case, so the list is never empty and DefaultDirectory may call front().
    dirs.push_back("/tmp");
    return dirs;
}

} // namespace

// The explicit offset leaves the descriptor's file offset alone, so the writer and the readers can
// use one descriptor at the same time.
bool PwriteAll(int fd, const unsigned char* bytes, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t r = ::pwrite(fd, bytes, n, off_t(offset));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            if (r == 0) {
                // WriterLoop sorts this value under Stop::DiskFull.
                errno = ENOSPC;
            }
            return false;
        }
        bytes += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

bool PreadAll(int fd, unsigned char* bytes, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, bytes, n, off_t(offset));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            if (r == 0) {
                errno = EIO; // the file is shorter than what was written to it
            }
            return false;
        }
        bytes += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

int OpenUnnamed(const std::string& dir) {
    // O_EXCL together with O_TMPFILE means the file cannot be given a name later through linkat.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    // Only the errors that mean O_TMPFILE is not supported lead to the fallback. Others, such as a
    // missing directory, go to the caller with errno intact.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string name = dir + "/tarvo-receive-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(name.c_str());
    }
    return fd;
}

ReceiveLog::ReceiveLog() : ReceiveLog(Options{}) {}

// m_hasFile is settled here for the life of the log. The file is opened before the thread starts
// because WriterLoop takes m_fd without checking it.
ReceiveLog::ReceiveLog(const Options& options) : m_options(Checked(options)) {
    OpenFile();
    m_hasFile = m_fd >= 0;
    if (m_hasFile) {
        m_writer = std::thread([this] { WriterLoop(); });
        NameThread(m_writer, "log-writer");
    } else {
        m_stop = Stop::WriteFailed; // nowhere to store: said like a full disk
    }
}

ReceiveLog::Options ReceiveLog::Checked(Options options) {
    // A block size of 0 becomes 512, which keeps the divisions and remainders by blockSize
    // defined.
    options.blockSize = std::max<size_t>(options.blockSize, 512);
    return options;
}

ReceiveLog::~ReceiveLog() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under the lock, so the writer cannot test its condition, miss the flag and then
        // sleep through the notification.
        m_stopWriter = true;
    }
    m_wake.notify_all();
    m_written.notify_all();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    // Descriptors the writer had not closed yet; after the join nothing else touches the list.
    // Blocks still waiting are not written out, as the file has no name and goes with the log.
    for (const int fd : m_retired) {
        ::close(fd);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string ReceiveLog::DefaultDirectory() {
    return Candidates().front();
}

void ReceiveLog::OpenFile() {
    const std::vector<std::string> dirs =
        m_options.directory.empty() ? Candidates() : std::vector<std::string>{m_options.directory};
    for (const std::string& dir : dirs) {
        // Only the first default candidate is created, with mode 0700 for the user alone. A
        // directory given in the options has to exist already.
        if (m_options.directory.empty() && dir == dirs.front()) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ignored);
            ::mkdir(dir.c_str(), 0700);
        }
        m_fd = OpenUnnamed(dir);
        if (m_fd >= 0) {
            m_directory = dir;
            return;
        }
    }
}

void ReceiveLog::Append(const void* bytes, size_t n) {
    // Counted before any test, so Received() goes on when nothing is stored.
    m_received.fetch_add(n, std::memory_order_relaxed);
    if (m_stop.load(std::memory_order_acquire) != Stop::None || !m_hasFile) {
        return;
    }
    const auto* from = static_cast<const unsigned char*>(bytes);
    const size_t blockSize = m_options.blockSize;
    uint64_t size = m_size.load(std::memory_order_relaxed);
    while (n > 0) {
        if (m_current == nullptr && !StartBlock()) {
            return;
        }
        // Bytes that cross a block's end are split: with 1048576-byte blocks and m_fill at
        // 1048000, an append of 1000 puts 576 bytes here and 424 into the next block.
        const size_t count = std::min(n, blockSize - m_fill);
        std::memcpy(m_current + m_fill, from, count);
        m_fill += count;
        from += count;
        n -= count;
        size += count;
        // Publishes the bytes: a reader never looks past the size it read.
        m_size.store(size, std::memory_order_release);
        if (m_fill == blockSize) {
            FinishBlock();
        }
    }
}

bool ReceiveLog::StartBlock() {
    // Taken before m_lock, so a large allocation does not hold up the writer or the readers.
    std::shared_ptr<Block> block = NewBlock();
    std::lock_guard<std::mutex> guard(m_lock);
    // Checked again under the lock, because the writer may have stopped the log since Append
    // looked.
    if (m_stop.load(std::memory_order_relaxed) != Stop::None) {
        return false;
    }
    m_current = block->bytes.get();
    m_fill = 0;
    m_blocks[m_currentIndex] = Slot{std::move(block), State::Current, ++m_useTick};
    return true;
}

void ReceiveLog::FinishBlock() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_blocks[m_currentIndex].state = State::Waiting;
    m_waitingBytes += m_options.blockSize;
    ++m_currentIndex;
    // The next block starts only when more bytes come, so an append that ends exactly on a block's
    // end leaves no empty block in the map.
    m_current = nullptr;
    m_wake.notify_all();
    // The disk does not keep up (or hangs): stop storing rather than grow without bound.
    if (m_waitingBytes > m_options.maxBacklogBytes) {
        StopStoring(Stop::Backlog);
    }
}

// Holds the appender back one block before FinishBlock would give up: with the defaults it returns
// at 31 waiting blocks and waits at 32.
void ReceiveLog::Throttle() {
    // Called for every chunk: no lock while the writer keeps up.
    if (m_waitingBytes.load(std::memory_order_relaxed) + m_options.blockSize <=
        m_options.maxBacklogBytes) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    const auto tooFar = [this] {
        return m_waitingBytes + m_options.blockSize > m_options.maxBacklogBytes &&
               m_stop.load(std::memory_order_relaxed) == Stop::None && !m_writerFailed &&
               !m_stopWriter;
    };
    uint64_t progress = m_diskEnd;
    auto since = std::chrono::steady_clock::now();
    while (tooFar()) {
        // The time limit lets the loop measure a stall, and also notice a stop that came without a
        // notification on m_written.
        m_written.wait_for(lock, std::chrono::milliseconds(50));
        const auto now = std::chrono::steady_clock::now();
        // Any change restarts the stall clock, including the fall to 0 when the log is cleared.
        if (m_diskEnd != progress) {
            progress = m_diskEnd;
            since = now;
        } else if (now - since >= std::chrono::milliseconds(m_options.stallTimeoutMs)) {
            return; // a hung disk: the next full block stops the log
        }
    }
}

// A reused block still holds its old bytes, so callers must fill it before those bytes are read.
// The deleter refers to this log, which therefore has to outlive every block it gives out.
std::shared_ptr<ReceiveLog::Block> ReceiveLog::NewBlock() {
    std::unique_ptr<Block> block;
    {
        std::lock_guard<std::mutex> guard(m_freeLock);
        if (!m_free.empty()) {
            block = std::move(m_free.back());
            m_free.pop_back();
        }
    }
    if (!block) {
        block = std::make_unique<Block>(m_options.blockSize);
    }
    // The last holder to let go, on whatever thread, hands the block back.
    return std::shared_ptr<Block>(block.release(), [this](Block* done) { Recycle(done); });
}

// Runs wherever the last reference goes, often under m_lock when a map entry is erased. It may
// take m_freeLock but never m_lock, or it would deadlock.
void ReceiveLog::Recycle(Block* block) {
    constexpr size_t kKeep = 4;
    // Declared before the guard, so a block that is not kept is freed after m_freeLock is
    // released.
    std::unique_ptr<Block> owned(block);
    std::lock_guard<std::mutex> guard(m_freeLock);
    if (m_free.size() < kKeep) {
        m_free.push_back(std::move(owned));
    }
}

void ReceiveLog::StopStoring(Stop why) {
    Stop none = Stop::None;
    // The exchange succeeds only from None, so the first reason stays until Clear.
    m_stop.compare_exchange_strong(none, why, std::memory_order_acq_rel);
}

bool ReceiveLog::TakeFullNotice() {
    // Full() is tested first, so asking early does not use up the notice; the exchange lets one
    // caller alone see true.
    return Full() && !m_noticeGiven.exchange(true);
}

// Drops the least recently used written blocks. Current and waiting blocks are never candidates,
// since memory holds their only copy.
void ReceiveLog::EvictCached() {
    size_t cached = 0;
    for (const auto& entry : m_blocks) {
        cached += entry.second.state == State::Written;
    }
    while (cached > m_options.cacheBlocks) {
        auto oldest = m_blocks.end();
        for (auto it = m_blocks.begin(); it != m_blocks.end(); ++it) {
            if (it->second.state == State::Written &&
                (oldest == m_blocks.end() || it->second.lastUse < oldest->second.lastUse)) {
                oldest = it;
            }
        }
        m_blocks.erase(oldest);
        --cached;
    }
}

void ReceiveLog::WriterLoop() {
    const size_t blockSize = m_options.blockSize;
    std::unique_lock<std::mutex> lock(m_lock);
    auto next = [this, blockSize] {
        if (m_writerFailed) {
            return m_blocks.end();
        }
        // Only the block right at m_diskEnd qualifies, which keeps the file free of gaps. After a
        // failure nothing qualifies, so the thread sleeps instead of trying the same write again
        // and again.
        auto it = m_blocks.find(m_diskEnd / blockSize);
        return it != m_blocks.end() && it->second.state == State::Waiting ? it : m_blocks.end();
    };
    for (;;) {
        m_wake.wait(lock,
                    [&] { return m_stopWriter || !m_retired.empty() || next() != m_blocks.end(); });
        if (m_stopWriter) {
            return;
        }
        if (!m_retired.empty()) {
            // Closing the last descriptor of an unnamed file frees its space, which takes a
            // while for a large file: done here, not in Clear.
            std::vector<int> retired;
            retired.swap(m_retired);
            lock.unlock();
            for (const int fd : retired) {
                ::close(fd);
            }
            lock.lock();
            continue;
        }
        const uint64_t index = m_diskEnd / blockSize;
        // The reference keeps the bytes alive if Clear empties the map during the write. The
        // descriptor stays open too, because retired ones are closed by this same thread.
        const std::shared_ptr<Block> block = next()->second.block;
        const uint64_t generation = m_generation;
        const int fd = m_fd;
        lock.unlock();
        if (m_options.beforeWrite) {
            m_options.beforeWrite();
        }
        const bool ok = PwriteAll(fd, block->bytes.get(), blockSize, index * blockSize);
        const int error = errno;
        lock.lock();
        // Clear has already reset m_diskEnd and m_waitingBytes, so the bookkeeping below must be
        // skipped. The descriptor is still the current one only when Clear could not open a fresh
        // file.
        if (generation != m_generation) {
            // Cleared while writing: these bytes must not come back.
            if (fd == m_fd) {
                (void)!::ftruncate(fd, 0);
            }
            continue;
        }
        if (!ok) {
            // The blocks not written stay in memory, readable and savable, until Clear.
            m_writerFailed = true;
            const bool full = error == ENOSPC || error == EDQUOT || error == EFBIG;
            StopStoring(full ? Stop::DiskFull : Stop::WriteFailed);
            continue;
        }
        // The slot is still there: the generation is unchanged, and EvictCached leaves waiting
        // blocks alone.
        Slot& slot = m_blocks.at(index);
        slot.state = State::Written;
        slot.lastUse = ++m_useTick;
        m_waitingBytes -= blockSize;
        m_diskEnd += blockSize;
        EvictCached();
        m_written.notify_all();
    }
}

// Returns the block from memory or loads it from the file; null means the file could not be read.
// The block may still be filling, so the caller must stay below the size it read.
std::shared_ptr<ReceiveLog::Block> ReceiveLog::BlockFor(uint64_t index) {
    const size_t blockSize = m_options.blockSize;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_blocks.find(index);
        if (it != m_blocks.end()) {
            it->second.lastUse = ++m_useTick;
            return it->second.block;
        }
    }
    // Only written blocks leave memory, so this one is whole in the file.
    std::shared_ptr<Block> block = NewBlock();
    // Read without m_lock, so a slow disk does not block the appender when it needs the lock.
    if (!PreadAll(m_fd, block->bytes.get(), blockSize, index * blockSize)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // If another reader loaded the same block meanwhile, emplace keeps that entry and this copy
    // simply goes when its caller is done.
    m_blocks.emplace(index, Slot{block, State::Written, ++m_useTick});
    EvictCached();
    return block;
}

size_t ReceiveLog::Read(uint64_t position, void* destination, size_t n) {
    const uint64_t size = Size();
    if (position >= size) {
        return 0;
    }
    // Comparing with size - position avoids an overflow of position + n.
    n = size_t(std::min<uint64_t>(n, size - position));
    const size_t blockSize = m_options.blockSize;
    auto* to = static_cast<unsigned char*>(destination);
    size_t done = 0;
    while (done < n) {
        const uint64_t at = position + done;
        const size_t offset = size_t(at % blockSize);
        // With 1048576-byte blocks, 10 bytes from position 1048570 come as 6 from block 0 and 4
        // from block 1.
        const size_t count = std::min(n - done, blockSize - offset);
        const std::shared_ptr<Block> block = BlockFor(at / blockSize);
        // A failed load ends the copy, so the result can be short before the end of the log as
        // well.
        if (!block) {
            break;
        }
        std::memcpy(to + done, block->bytes.get() + offset, count);
        done += count;
    }
    return done;
}

bool ReceiveLog::Save(int fd, uint64_t position, uint64_t n) {
    return Save(fd, position, n, Generation());
}

uint64_t ReceiveLog::Generation() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_generation;
}

bool ReceiveLog::Save(int fd, uint64_t position, uint64_t n, uint64_t generation) {
    const size_t blockSize = m_options.blockSize;
    uint64_t end = 0;
    uint64_t diskEnd = 0;
    int source = -1;
    std::vector<std::shared_ptr<Block>> held; // the blocks past the file's end, in order
    {
        // One consistent picture: the file's own descriptor (a Clear retires it, the copy keeps
        // it) and the blocks not yet in it. Bytes below Size() never change until a Clear.
        std::lock_guard<std::mutex> guard(m_lock);
        if (generation != m_generation) {
            errno = ECANCELED;
            return false;
        }
        const uint64_t size = Size();
        // Nothing stored in the range counts as success, and nothing is written.
        if (position >= size) {
            return true;
        }
        end = position + std::min(n, size - position);
        diskEnd = m_diskEnd;
        if (position < diskEnd) {
            // The duplicate shares its file offset with m_fd, which does no harm as every read
            // from it below gives an explicit position.
            source = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
            if (source < 0) {
                return false;
            }
        }
        // Collects the blocks that reach past m_diskEnd. With 1 MiB blocks, 3 MiB on disk and an
        // end at 4.25 MiB, a save from 2.5 MiB holds blocks 3 and 4.
        for (uint64_t index = std::max(position, diskEnd) / blockSize; index * blockSize < end;
             ++index) {
            const auto it = m_blocks.find(index);
            if (it == m_blocks.end()) {
                if (source >= 0) {
                    ::close(source);
                }
                errno = EIO;
                return false;
            }
            held.push_back(it->second.block);
        }
    }
    const auto closeSource = [&source] {
        if (source >= 0) {
            ::close(source);
            source = -1;
        }
    };
    // The part in the file: copied inside the kernel where the file systems allow it.
    if (position < diskEnd) {
        const uint64_t stop = std::min(end, diskEnd);
        loff_t from = loff_t(position);
        bool direct = true;
        while (direct && uint64_t(from) < stop) {
            // The call moves both from and the target's file offset by what it copied, so the loop
            // adds nothing itself.
            const ssize_t r = ::copy_file_range(
                source, &from, fd, nullptr, size_t(std::min<uint64_t>(stop - from, 1 << 30)), 0);
            if (r > 0) {
                continue;
            }
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS &&
                errno != EOPNOTSUPP && errno != EBADF) {
                // Kept aside because close may change errno.
                const int error = errno;
                closeSource();
                errno = error;
                return false;
            }
            direct = false; // not supported here (or the target appends): copy by hand
        }
        std::vector<unsigned char> buffer;
        // Goes on from where the kernel copy stopped, so a partial copy is neither repeated nor
        // skipped. A kernel copy that returned 0 also ends up here.
        while (uint64_t(from) < stop) {
            buffer.resize(blockSize);
            const size_t count = size_t(std::min<uint64_t>(stop - from, buffer.size()));
            if (!PreadAll(source, buffer.data(), count, uint64_t(from)) ||
                !WriteAll(fd, buffer.data(), count)) {
                const int error = errno;
                closeSource();
                errno = error;
                return false;
            }
            from += loff_t(count);
        }
        // The memory part starts exactly where the file part ended.
        position = stop;
    }
    closeSource();
    // The rest is still in memory.
    for (const std::shared_ptr<Block>& block : held) {
        if (position >= end) {
            break;
        }
        // Only the first held block can start at an offset above 0; later ones are entered at
        // their beginning.
        const size_t offset = size_t(position % blockSize);
        const size_t count = size_t(std::min<uint64_t>(end - position, blockSize - offset));
        if (!WriteAll(fd, block->bytes.get() + offset, count)) {
            return false;
        }
        position += count;
    }
    return true;
}

void ReceiveLog::Clear() {
    // A fresh file, so that freeing the old one's space costs Clear nothing.
    const int fresh = m_hasFile ? OpenUnnamed(m_directory) : -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Tells a write in progress and any Save of the earlier generation that their bytes are
        // out of date.
        ++m_generation;
        m_blocks.clear();
        m_waitingBytes = 0;
        m_diskEnd = 0;
        m_writerFailed = false;
        if (fresh >= 0) {
            m_retired.push_back(m_fd);
            m_fd = fresh;
        } else if (m_fd >= 0) {
            (void)!::ftruncate(m_fd, 0);
        }
        m_size.store(0, std::memory_order_release);
        m_received.store(0, std::memory_order_relaxed);
        m_noticeGiven = false;
        // Without a file the log stays stopped, as the constructor left it.
        m_stop.store(m_hasFile ? Stop::None : Stop::WriteFailed, std::memory_order_release);
    }
    // The writer wakes to close the retired file, and an appender waiting in Throttle sees that
    // the backlog is gone.
    m_wake.notify_all();
    m_written.notify_all();
    // These fields belong to the appender and have no lock; they may be reset here only because no
    // Append runs at the same time.
    m_current = nullptr;
    m_fill = 0;
    m_currentIndex = 0;
}

// Grows by whole blocks, so it trails Size() by at least the bytes in the unfinished block.
uint64_t ReceiveLog::WrittenSize() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_diskEnd;
}

uint64_t ReceiveLog::DiskBytes() const {
    struct stat info {};
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
        return 0;
    }
    // st_blocks counts units of 512 bytes, whatever block size the file system or this log uses.
    return uint64_t(info.st_blocks) * 512;
}

size_t ReceiveLog::BlocksInMemory() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_blocks.size();
}
