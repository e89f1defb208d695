/*
 * Checks a log that takes received bytes in blocks, has a writer thread put the whole blocks into
 * a file, and reads or saves ranges back from memory and disk. Most tests append bytes made from a
 * fixed seed, wait until the writer has caught up, and compare what comes back with the original.
 * Size counts the bytes stored and Received all bytes handed over; the two part when the log is
 * full, and Clear sets both to zero. The failures covered are a full disk, a file-size limit, a
 * writer that lags or hangs, a directory that cannot be used and a process that dies. Appends and
 * Clear need a common lock when they come from different threads.
 */
#include "receive/ReceiveLog.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using testsupport::TempDir;

// The same seed gives the same bytes, so a failure can be repeated; different seeds keep old and
// new content apart.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    return bytes;
}

// Appends in chunks of 1 to maxChunk bytes, as the engine hands them over.
void AppendChunked(ReceiveLog& log, const Bytes& bytes, size_t from, size_t to, size_t maxChunk,
                   uint32_t seed) {
    // This seed decides only where the data is cut, not what it contains.
    std::mt19937 random(seed);
    while (from < to) {
        // The remainder lies between 0 and maxChunk - 1, hence the 1 added; a maxChunk of 1
        // appends byte by byte. The minimum keeps the last chunk inside the range.
        const size_t n = std::min<size_t>(to - from, 1 + random() % maxChunk);
        log.Append(bytes.data() + from, n);
        from += n;
    }
}

// Polls every 2 ms and returns true as soon as the condition holds. The condition is tested before
// the clock, so one that already holds costs no wait.
bool WaitFor(const std::function<bool()>& condition, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits until every whole block is in the file.
bool WaitWritten(ReceiveLog& log, size_t blockSize) {
    // The division rounds down to whole blocks: 83154 bytes in blocks of 4096 give 81920. The
    // unfinished last block stays in memory and is not waited for.
    return WaitFor([&] { return log.WrittenSize() == log.Size() / blockSize * blockSize; });
}

// Cuts the buffer down to what Read delivered, so a read past the end shows up as a shorter
// result.
Bytes ReadRange(ReceiveLog& log, uint64_t position, size_t n) {
    Bytes out(n);
    out.resize(log.Read(position, out.data(), n));
    return out;
}

// Does not check the bounds: position + n must not go beyond the bytes.
Bytes Slice(const Bytes& bytes, size_t position, size_t n) {
    return Bytes(bytes.begin() + position, bytes.begin() + position + n);
}

// Saves into a freshly emptied file and returns its content. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
Bytes SaveToFile(ReceiveLog& log, const std::string& path, uint64_t position, uint64_t n,
                 int extraFlags = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | extraFlags, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(log.Save(fd, position, n));
    ::close(fd);
    const std::string text = testsupport::ReadFile(path);
    return Bytes(text.begin(), text.end());
}

// Counts whatever has a name in the directory, without descending into subdirectories.
size_t Entries(const std::filesystem::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

// Small blocks let little data cross many block borders; options not set here keep their defaults.
ReceiveLog::Options SmallBlocks(const TempDir& dir, size_t blockSize, size_t cacheBlocks) {
    ReceiveLog::Options options;
    options.directory = dir.Path().string();
    options.blockSize = blockSize;
    options.cacheBlocks = cacheBlocks;
    return options;
}

// One shape of log and load. When total is not a multiple of blockSize, the rest stays in the
// unfinished block.
struct ReadCase {
    size_t blockSize;
    size_t cacheBlocks;
    size_t total;
    size_t maxChunk;
};

class ReceiveLogReads : public ::testing::TestWithParam<ReadCase> {};

// An appending thread and a reading thread at once; every range read agrees with a plain copy,
// whether its blocks are current, waiting for the writer, cached or only on disk.
TEST_P(ReceiveLogReads, RangesAgreeWithReferenceWhileAppending) {
    const ReadCase c = GetParam();
    TempDir dir;
    ReceiveLog log(SmallBlocks(dir, c.blockSize, c.cacheBlocks));
    ASSERT_TRUE(log.Ok());
    const Bytes reference = RandomBytes(c.total, 7);

    std::thread appender([&] { AppendChunked(log, reference, 0, c.total, c.maxChunk, 11); });
    std::mt19937 random(3);
    size_t checked = 0;
    // Runs until everything is appended and at least 200 ranges were checked, so a fast appender
    // does not end the test early.
    while (log.Size() < c.total || checked < 200) {
        // Taken before the read on purpose. The log only grows here, so the read must deliver at
        // least what this size promises and may deliver more.
        const uint64_t size = log.Size();
        if (size == 0) {
            std::this_thread::yield();
            continue;
        }
        const uint64_t position = random() % size;
        const size_t n = 1 + random() % (3 * c.blockSize);
        const Bytes got = ReadRange(log, position, n);
        ASSERT_GE(got.size(), std::min<uint64_t>(n, size - position));
        // Compared over the length actually delivered, since bytes may have arrived after the size
        // was taken.
        ASSERT_EQ(got, Slice(reference, position, got.size())) << "at " << position;
        ++checked;
    }
    appender.join();
    EXPECT_EQ(log.Size(), c.total);
    EXPECT_EQ(log.Received(), c.total);

    // Once written, the old blocks leave memory and come back from the file.
    ASSERT_TRUE(WaitWritten(log, c.blockSize));
    EXPECT_GE(log.DiskBytes(), log.WrittenSize());
    for (int i = 0; i < 300; ++i) {
        const uint64_t position = random() % c.total;
        const size_t n = 1 + random() % (4 * c.blockSize);
        const Bytes got = ReadRange(log, position, n);
        // With the appender finished the size is fixed, so the length must now match exactly.
        ASSERT_EQ(got.size(), std::min<uint64_t>(n, c.total - position));
        ASSERT_EQ(got, Slice(reference, position, got.size())) << "at " << position;
        // The one on top of the cache is the unfinished block, which has to stay in memory.
        EXPECT_LE(log.BlocksInMemory(), c.cacheBlocks + 1);
    }
    // A read at the end delivers nothing, and one that starts on the last byte delivers just that
    // byte.
    EXPECT_EQ(ReadRange(log, c.total, 10).size(), 0u);
    EXPECT_EQ(ReadRange(log, c.total - 1, 10), Slice(reference, c.total - 1, 1));
}

// The shapes cover a cache of 0, chunks of up to 5000 bytes that can be longer than a 4096 block,
// single bytes into blocks of 1000, and totals that end exactly on a block border: 3 << 20 is 48
// blocks of 65536.
INSTANTIATE_TEST_SUITE_P(Cases, ReceiveLogReads,
                         ::testing::Values(ReadCase{4096, 2, 300000, 1023},
                                           ReadCase{4096, 0, 100000, 5000},
                                           ReadCase{1000, 3, 123457, 1},
                                           ReadCase{65536, 4, 3 << 20, 1023},
                                           ReadCase{1 << 20, 8, 9 << 20, 1023}));

TEST(ReceiveLog, SaveIsByteExactAcrossBlocksOnDiskAndInMemory) {
    TempDir dir;
    TempDir out;
    constexpr size_t kBlock = 4096;
    // With one cached block most of the data has to come from the file, while the last 1234 bytes
    // exist only in memory.
    ReceiveLog log(SmallBlocks(dir, kBlock, 1));
    const size_t total = 20 * kBlock + 1234; // the last block is never written to the file
    const Bytes reference = RandomBytes(total, 21);
    AppendChunked(log, reference, 0, total, 1023, 5);
    ASSERT_TRUE(WaitWritten(log, kBlock));
    ASSERT_EQ(log.WrittenSize(), 20 * kBlock);

    struct Range {
        uint64_t position, n;
    };
    std::mt19937 random(9);
    // The ranges aim at the borders: two bytes across the first one, whole blocks only, and 20
    // bytes of which ten lie in the file and ten in memory. Others lie in the unfinished block
    // alone.
    std::vector<Range> cases = {{0, total},
                                {0, kBlock},
                                {kBlock - 1, 2},
                                {3 * kBlock, 5 * kBlock},
                                {20 * kBlock - 10, 20},
                                {20 * kBlock, 1234},
                                {20 * kBlock + 5, 100},
                                {total - 1, 1},
                                {100, total}}; // runs past the end: stops there
    for (int i = 0; i < 12; ++i) {
        const uint64_t position = random() % total;
        // Length is 1 up to what is left after the position, so these ranges stay inside the log.
        cases.push_back({position, 1 + random() % (total - position)});
    }
    for (const Range& r : cases) {
        const uint64_t n = std::min<uint64_t>(r.n, total - r.position);
        const Bytes want = Slice(reference, r.position, n);
        // Passes the uncut length, so the log itself has to stop at its end.
        EXPECT_EQ(SaveToFile(log, out.File("save.bin"), r.position, r.n), want)
            << r.position << "+" << r.n;
        // A capture file opened for appending cannot take copy_file_range: the plain copy.
        EXPECT_EQ(SaveToFile(log, out.File("append.bin"), r.position, r.n, O_APPEND), want)
            << r.position << "+" << r.n;
    }
}

// A save must go on where the descriptor stands and leave it behind the bytes written, so that
// several saves can follow one another in one file.
TEST(ReceiveLog, SaveWritesAtTheDescriptorsOffset) {
    TempDir dir;
    ReceiveLog log(SmallBlocks(dir, 4096, 1));
    const Bytes reference = RandomBytes(3 * 4096 + 7, 4);
    log.Append(reference.data(), reference.size());
    ASSERT_TRUE(WaitWritten(log, 4096));
    const std::string path = dir.File("out.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Moves the offset to 4; a save that wrote from the start of the file would overwrite this.
    ASSERT_EQ(::write(fd, "head", 4), 4);
    // Ends three bytes into the second block, so the next save starts in the middle of one. That
    // one asks for more than is left and must stop at the end.
    ASSERT_TRUE(log.Save(fd, 0, 4096 + 3));
    ASSERT_TRUE(log.Save(fd, 4096 + 3, reference.size()));
    ::close(fd);
    const std::string text = testsupport::ReadFile(path);
    EXPECT_EQ(text.substr(0, 4), "head");
    EXPECT_EQ(Bytes(text.begin() + 4, text.end()), reference);
}

// Clear at random points, then new data: nothing of the old comes back, the space is returned.
TEST(ReceiveLog, ClearEmptiesTheFileAndLaterBytesReadBackExactly) {
    TempDir dir;
    constexpr size_t kBlock = 8192;
    ReceiveLog log(SmallBlocks(dir, kBlock, 2));
    std::mt19937 random(17);
    for (int round = 0; round < 8; ++round) {
        const size_t before = random() % (40 * kBlock);
        // The seeds are 0 to 7 for old data and 100 to 107 for new, so an old byte that comes back
        // shows as a difference.
        const Bytes old = RandomBytes(before, round);
        AppendChunked(log, old, 0, before, 1023, round);
        // Even rounds clear a settled file, odd ones may catch the writer at work.
        if (round % 2 == 0) {
            ASSERT_TRUE(WaitWritten(log, kBlock));
        }
        log.Clear(); // sometimes while the writer is still busy with the old blocks
        EXPECT_EQ(log.Size(), 0u);
        EXPECT_EQ(log.Received(), 0u);
        EXPECT_EQ(ReadRange(log, 0, 100).size(), 0u);
        // Waits instead of checking once, because a write may still be under way when Clear
        // returns.
        ASSERT_TRUE(WaitFor([&] { return log.DiskBytes() == 0; })) << "round " << round;

        const size_t after = 1 + random() % (10 * kBlock);
        const Bytes fresh = RandomBytes(after, 100 + round);
        AppendChunked(log, fresh, 0, after, 1023, round);
        ASSERT_TRUE(WaitWritten(log, kBlock));
        // Asks for ten bytes more than were appended; equality also shows that nothing old follows
        // the new data.
        EXPECT_EQ(ReadRange(log, 0, after + 10), fresh) << "round " << round;
        EXPECT_EQ(SaveToFile(log, dir.File("s.bin"), 0, after), fresh) << "round " << round;
        // Allows the whole blocks and two more: 20000 new bytes in blocks of 8192 may take 2 + 2
        // blocks. Old blocks left in the file would go past this.
        EXPECT_LE(log.DiskBytes(), (after / kBlock + 2) * kBlock) << "round " << round;
        std::filesystem::remove(dir.File("s.bin"));
        // The next round starts from an empty log and chooses its own amount of old data.
        log.Clear();
    }
}

// When no fresh file can be made, Clear empties the one it has.
TEST(ReceiveLog, ClearInADirectoryThatTakesNoNewFileEmptiesTheFileItHas) {
    TempDir dir;
    constexpr size_t kBlock = 4096;
    ReceiveLog log(SmallBlocks(dir, kBlock, 1));
    const Bytes old = RandomBytes(30 * kBlock, 1);
    log.Append(old.data(), old.size());
    ASSERT_TRUE(WaitWritten(log, kBlock));
    // Made after the log has opened its file: appending still works, but no new file can be
    // created next to it.
    testsupport::ReadOnlyDir locked(dir.Path());
    if (!locked.Effective()) {
        GTEST_SKIP() << "cannot make the directory refuse new files here";
    }
    log.Clear();
    ASSERT_TRUE(WaitFor([&] { return log.DiskBytes() == 0; }));
    const Bytes fresh = RandomBytes(5 * kBlock + 9, 2);
    AppendChunked(log, fresh, 0, fresh.size(), 1023, 3);
    ASSERT_TRUE(WaitWritten(log, kBlock));
    EXPECT_EQ(ReadRange(log, 0, fresh.size() + 1), fresh);
    // Five whole blocks are written and one is to spare. The 30 blocks from before the Clear would
    // not fit in this.
    EXPECT_LE(log.DiskBytes(), 6 * kBlock);
}

// The pipeline's use: appends on the monitor thread, Clear on the window's, one lock between.
TEST(ReceiveLog, ClearSerialisedWithAppendsFromAnotherThread) {
    TempDir dir;
    ReceiveLog log(SmallBlocks(dir, 4096, 2));
    std::mutex pipelineLock;
    std::atomic<bool> done{false};
    // 1023 does not divide 4096, so chunks lie across block borders at changing places.
    const Bytes chunk = RandomBytes(1023, 1);
    std::thread appender([&] {
        for (int i = 0; i < 3000; ++i) {
            std::lock_guard<std::mutex> guard(pipelineLock);
            log.Append(chunk.data(), chunk.size());
        }
        done = true;
    });
    while (!done) {
        {
            // With the lock a Clear falls between two appends, never into one. What is stored
            // therefore starts with the first byte of a chunk, and byte i must equal chunk[i %
            // 1023].
            std::lock_guard<std::mutex> guard(pipelineLock);
            log.Clear();
        }
        // Read without the lock while appends go on. Clear runs on this same thread, so the log
        // cannot shrink between the two calls.
        const uint64_t size = log.Size();
        const Bytes got = ReadRange(log, 0, std::min<uint64_t>(size, 5000));
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], chunk[i % chunk.size()]) << i;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    appender.join();
    const uint64_t size = log.Size();
    // Only whole chunks can remain after the last Clear; if that came after the last append, the
    // size is 0 and the loop below has nothing to compare.
    EXPECT_EQ(size % chunk.size(), 0u);
    const Bytes all = ReadRange(log, 0, size);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], chunk[i % chunk.size()]) << i;
    }
}

// What a full disk leaves: the stored part readable and savable, counting on, one notice,
// and Clear returns the space and stores again.
void CheckFullDisk(ReceiveLog& log, const std::string& saveDir, size_t total,
                   const std::function<void()>& beforeSave = {}) {
    const Bytes reference = RandomBytes(total, 99);
    // Half the data must already be more than the disk takes, otherwise the wait below runs out:
    // 1.5 MiB against a tmpfs of 1 MiB, or 1 MiB against a limit of 300 KiB.
    AppendChunked(log, reference, 0, total / 2, 1023, 1);
    // The failed write happens on the writer's thread, so the log becomes full some time after the
    // append that caused it.
    ASSERT_TRUE(WaitFor([&] { return log.Full(); }));
    AppendChunked(log, reference, total / 2, total, 1023, 2);
    EXPECT_EQ(log.StopReason(), ReceiveLog::Stop::DiskFull);
    EXPECT_EQ(log.Received(), total);
    // Fixed from here on: what comes later raises Received but not the size.
    const uint64_t stored = log.Size();
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, total);
    // The notice is handed out once; asking again gives false although the log is still full.
    EXPECT_TRUE(log.TakeFullNotice());
    EXPECT_FALSE(log.TakeFullNotice());

    log.Append(reference.data(), 500); // still only counts
    EXPECT_EQ(log.Size(), stored);
    EXPECT_EQ(log.Received(), total + 500);
    // What was stored must be an unbroken start of the data, with no gap where the write failed.
    EXPECT_EQ(ReadRange(log, 0, stored + 100), Slice(reference, 0, stored));
    if (beforeSave) {
        // Lets the caller lift a limit that would also stop the saved copy.
        beforeSave();
    }
    EXPECT_EQ(SaveToFile(log, saveDir + "/full.bin", 0, stored), Slice(reference, 0, stored));

    log.Clear();
    EXPECT_FALSE(log.Full());
    EXPECT_FALSE(log.TakeFullNotice());
    ASSERT_TRUE(WaitFor([&] { return log.DiskBytes() == 0; }));
    // Small enough for the space just returned, and proof that the log stores again after the
    // Clear.
    const Bytes fresh = RandomBytes(100000, 5);
    log.Append(fresh.data(), fresh.size());
    EXPECT_EQ(log.Size(), fresh.size());
    EXPECT_EQ(ReadRange(log, 0, fresh.size()), fresh);
}

TEST(ReceiveLog, FullTmpfsStopsStoringAndKeepsWhatWasStored) {
    TempDir dir;
    TempDir out;
    const std::filesystem::path mountPoint = dir.Path() / "small";
    std::filesystem::create_directory(mountPoint);
    testsupport::TmpfsMount mount(mountPoint, "1m");
    if (!mount.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    // The free blocks before the log exists, to be compared once it has been cleared.
    struct statvfs before {};
    ASSERT_EQ(::statvfs(mountPoint.c_str(), &before), 0);
    {
        ReceiveLog::Options options;
        options.directory = mountPoint.string();
        options.blockSize = 64 * 1024;
        options.cacheBlocks = 2;
        options.maxBacklogBytes = 64 << 20; // the writer may lag: only the disk may stop it here
        ReceiveLog log(options);
        ASSERT_TRUE(log.Ok());
        // The copy is saved to another directory, as the small file system is full at that point.
        CheckFullDisk(log, out.Path().string(), 3 << 20);
        // The check above ends with 100000 fresh bytes in the log, so the space has to be returned
        // once more.
        log.Clear();
        EXPECT_EQ(log.DiskBytes(), 0u);
        // Asks the file system itself, so that the log's own count is not the only evidence.
        auto freeBlocks = [&] {
            struct statvfs now {};
            ::statvfs(mountPoint.c_str(), &now);
            return now.f_bfree;
        };
        // The space comes back on Clear (the old file is let go of on the writer's thread).
        EXPECT_TRUE(WaitFor([&] { return freeBlocks() == before.f_bfree; }))
            << freeBlocks() << " free blocks, " << before.f_bfree << " before";
    }
    // The log is gone by now and must have left no name in the mounted directory.
    EXPECT_EQ(Entries(mountPoint), 0u);
}

// The same with a file-size limit, in a child so the limit binds nothing else.
TEST(ReceiveLog, FileSizeLimitStopsStoringAndKeepsWhatWasStored) {
    TempDir dir;
    TempDir out;
    // The child has its own copy of the test state. Its failures reach the parent only through its
    // exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is set, so it can be raised again for the saved copy. Four blocks of
        // 64 KiB make 256 KiB and fit; the fifth would end at 320 KiB. With SIGXFSZ ignored that
        // write fails with an error instead of killing the child.
        rlimit limit{300 * 1024, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ReceiveLog::Options options;
        options.directory = dir.Path().string();
        options.blockSize = 64 * 1024;
        options.maxBacklogBytes = 64 << 20;
        ReceiveLog log(options);
        // The saved copy goes elsewhere, with no limit.
        CheckFullDisk(log, out.Path().string(), 2 << 20, [] {
            rlimit none{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &none);
        });
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // Only the parent gets here. The child leaves by _exit, which runs no destructors, so the two
    // temporary directories are left to the parent.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
    // Holds although the log in the child was not destroyed in the normal way.
    EXPECT_EQ(Entries(dir.Path()), 0u);
}

// A writer that falls too far behind stops the log instead of growing memory.
TEST(ReceiveLog, BacklogBeyondTheBoundStopsStoring) {
    TempDir dir;
    ReceiveLog::Options options = SmallBlocks(dir, 4096, 1);
    options.maxBacklogBytes = 0; // the first full block is already too much
    ReceiveLog log(options);
    const Bytes reference = RandomBytes(3 * 4096, 8);
    // One append of three blocks: the first 4096 bytes are stored, and with that block waiting for
    // the writer the bound of 0 is passed. The other 8192 bytes are only counted.
    log.Append(reference.data(), reference.size());
    EXPECT_TRUE(log.Full());
    EXPECT_EQ(log.StopReason(), ReceiveLog::Stop::Backlog);
    EXPECT_EQ(log.Size(), 4096u);
    EXPECT_EQ(log.Received(), reference.size());
    EXPECT_EQ(ReadRange(log, 0, 8192), Slice(reference, 0, 4096));
    // Lets the writer finish and the block leave memory; the same read must then give the same
    // bytes.
    ASSERT_TRUE(WaitFor([&] { return log.BlocksInMemory() <= 1; }));
    EXPECT_EQ(ReadRange(log, 0, 8192), Slice(reference, 0, 4096));
}

// A disk slower than the line: the appender that throttles waits for the writer, and no byte
// is lost; a writer that stops making progress altogether is a hung disk and stops the log.
TEST(ReceiveLog, ThrottledAppendsWaitForASlowWriterAndOnlyAHungOneStopsTheLog) {
    // Both runs hold the writer back at first. One lets it go within the stall timeout, the other
    // keeps it well beyond.
    for (const bool hung : {false, true}) {
        SCOPED_TRACE(hung);
        TempDir dir;
        // The lock, the condition and the flag form a gate for the writer. They are declared
        // outside the log's scope because the hook uses them as long as the log lives.
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;
        ReceiveLog::Options options = SmallBlocks(dir, 4096, 1);
        // Two blocks may wait for the writer; from there on Throttle has to hold the appender.
        options.maxBacklogBytes = 2 * 4096;
        options.stallTimeoutMs = 300;
        // Stops the writer before it writes until the gate opens, which looks to the log like a
        // disk that does not answer.
        options.beforeWrite = [&] {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return open; });
        };
        const Bytes reference = RandomBytes(12 * 4096, 9);
        {
            ReceiveLog log(options);
            std::atomic<size_t> appended{0};
            std::thread appender([&] {
                for (size_t at = 0; at < reference.size(); at += 1000) {
                    const size_t n = std::min<size_t>(1000, reference.size() - at);
                    // Throttle comes before each Append because it is the call that waits; an
                    // Append that finds too much waiting stops the log instead.
                    log.Throttle();
                    log.Append(reference.data() + at, n);
                    appended = at + n;
                }
            });
            // 1500 ms is five times the stall timeout of 300 ms and 150 ms is half of it, which
            // leaves a margin on both sides.
            std::this_thread::sleep_for(std::chrono::milliseconds(hung ? 1500 : 150));
            if (!hung) {
                // Held at the bound while the writer cannot write.
                EXPECT_LE(log.Size(), 3u * 4096);
                EXPECT_FALSE(log.Full());
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                // Opened in the hung run too, so that a writer still held in the hook can go on
                // before the log is destroyed.
                open = true;
            }
            changed.notify_all();
            // Must come before the scope ends, as the thread works on the log.
            appender.join();
            EXPECT_EQ(log.Received(), reference.size());
            if (hung) {
                EXPECT_EQ(log.StopReason(), ReceiveLog::Stop::Backlog);
                // The bytes after the stop were counted but not stored.
                EXPECT_LT(log.Size(), reference.size());
            } else {
                EXPECT_FALSE(log.Full());
                EXPECT_EQ(ReadRange(log, 0, reference.size()), reference);
            }
        }
    }
}

TEST(ReceiveLog, NoPlaceForTheFileIsReportedLikeAFullDisk) {
    TempDir dir;
    // A working log beside the failing one, to show at the end that it was not affected.
    ReceiveLog log(SmallBlocks(dir, 4096, 1));
    ReceiveLog::Options options;
    // A directory that does not exist and was named explicitly is not created, so the log starts
    // out full.
    options.directory = dir.File("missing");
    ReceiveLog nowhere(options);
    EXPECT_FALSE(nowhere.Ok());
    EXPECT_TRUE(nowhere.Full());
    EXPECT_TRUE(nowhere.TakeFullNotice());
    EXPECT_FALSE(nowhere.TakeFullNotice());
    nowhere.Append("abc", 3);
    EXPECT_EQ(nowhere.Received(), 3u);
    EXPECT_EQ(nowhere.Size(), 0u);
    EXPECT_EQ(ReadRange(nowhere, 0, 3).size(), 0u);
    // Clear ends a full state only if there is a file to store in; here the directory is still
    // missing.
    nowhere.Clear();
    EXPECT_TRUE(nowhere.Full());
    EXPECT_TRUE(log.Ok());
    EXPECT_FALSE(log.Full());
}

TEST(ReceiveLog, LeavesNoFileWhileAliveOrAfterward) {
    TempDir dir;
    {
        ReceiveLog log(SmallBlocks(dir, 4096, 1));
        ASSERT_TRUE(log.Ok());
        const Bytes bytes = RandomBytes(100000, 2);
        log.Append(bytes.data(), bytes.size());
        ASSERT_TRUE(WaitWritten(log, 4096));
        // Together with the next check this shows that the file takes up space without having a
        // name in the directory. The system frees such a file when its last descriptor is closed.
        EXPECT_GT(log.DiskBytes(), 0u);
        EXPECT_EQ(Entries(dir.Path()), 0u);
    }
    EXPECT_EQ(Entries(dir.Path()), 0u);
}

// A crash in the middle of receiving leaves nothing behind either.
TEST(ReceiveLog, CrashedProcessLeavesNoFile) {
    // Once the process dies of a signal and once it leaves by _exit. Neither way runs the log's
    // destructor, so any cleaning up has to be in place beforehand.
    for (const bool viaAbort : {true, false}) {
        TempDir dir;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGABRT, SIG_DFL);
            ReceiveLog log(SmallBlocks(dir, 64 * 1024, 2));
            // 5 MiB is 80 blocks of 64 KiB, enough to have data on disk when the process ends.
            const Bytes bytes = RandomBytes(5 << 20, 3);
            log.Append(bytes.data(), bytes.size());
            // The result does not matter: the directory must be empty afterwards whether or not
            // all blocks were written.
            WaitWritten(log, 64 * 1024);
            if (viaAbort) {
                std::abort();
            }
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (viaAbort) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            // The code 3 shows that the child came to its end as planned and did not fail on the
            // way.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
        }
        EXPECT_EQ(Entries(dir.Path()), 0u);
    }
}

TEST(ReceiveLog, DefaultDirectoryIsTheUsersCache) {
    TempDir dir;
    const char* oldCache = std::getenv("XDG_CACHE_HOME");
    // Copied into a string because setenv may make the pointer from getenv invalid. The pointer is
    // used afterwards only to tell whether the variable was set at all.
    const std::string saved = oldCache ? oldCache : "";
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    ::setenv("XDG_CACHE_HOME", (dir.Path() / "cache").c_str(), 1);
    {
        // Built without options, so the log has to find and create its directory itself.
        ReceiveLog log;
        EXPECT_TRUE(log.Ok());
        EXPECT_EQ(log.Directory(), (dir.Path() / "cache" / "tarvo").string());
        EXPECT_EQ(ReceiveLog::DefaultDirectory(), log.Directory());
        EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "cache" / "tarvo"));
        const auto perms = std::filesystem::status(dir.Path() / "cache" / "tarvo").permissions();
        // The mask leaves the read, write and execute bits for owner, group and others; only the
        // owner may have any.
        EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
        log.Append("abc", 3);
        EXPECT_EQ(ReadRange(log, 0, 3), (Bytes{'a', 'b', 'c'}));
    }
    // A cache that cannot be made: the temporary directory takes the log.
    testsupport::WriteFile(dir.File("plain"), "x");
    ::setenv("XDG_CACHE_HOME", dir.File("plain").c_str(), 1);
    ::setenv("TMPDIR", dir.Path().c_str(), 1);
    {
        // The cache path is now a plain file, under which no directory can be made, not even by
        // root. The log then goes into TMPDIR directly, without a subdirectory.
        ReceiveLog log;
        EXPECT_TRUE(log.Ok());
        EXPECT_EQ(log.Directory(), dir.Path().string());
    }
    // The environment belongs to the whole process, so later tests would see the changes. A
    // variable that was not set before is removed again rather than set to empty.
    if (oldTmp) {
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    if (oldCache) {
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

} // namespace
