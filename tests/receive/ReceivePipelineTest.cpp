#include "receive/ReceivePipeline.h"

#include "tests/support/FifoRescue.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <pty.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

class FakeSink : public ReceiveSink {
public:
    ReceivePipeline* pipeline = nullptr;
    std::string cmd = "AB";
    bool clearOnCommand = true;
    bool expandOnCommand = false;
    bool paused = false;
    bool hex = false;
    std::string capture;
    int captureError = 0;
    std::vector<std::string> events; // "clear", "expand", "view", "open-failed", "write-failed"
    std::string view;
    uint64_t rxCount = 0;

    CommandWord CurrentCommandWord() override {
        CommandWord w;
        std::memcpy(w.bytes, cmd.data(), cmd.size());
        w.length = static_cast<int>(cmd.size());
        return w;
    }
    bool ClearOnCommand() override { return clearOnCommand; }
    bool ExpandOnCommand() override { return expandOnCommand; }
    void SendClearCommand() override {
        events.push_back("clear");
        pipeline->ResetPositions();
        view.clear();
    }
    void SendExpandCommand() override { events.push_back("expand"); }
    bool Paused() override { return paused; }
    bool HexView() override { return hex; }
    std::string CaptureFile() override { return capture; }
    void CaptureFailed(bool opened, int error) override {
        capture.clear();
        events.push_back(opened ? "write-failed" : "open-failed");
        captureError = error;
    }
    void AppendToView(const char* text, std::size_t length) override {
        EXPECT_EQ(text[length], '\0');
        view.append(text, length);
        events.push_back("view");
    }
    void ShowRxCount(uint64_t count) override { rxCount = count; }
    void ShowStoreFull(bool full) override {
        events.push_back(full ? "store-full" : "store-works");
    }
};

class Pipeline : public ::testing::Test {
protected:
    Pipeline() {
        sink.pipeline = &pipe;
        pipe.Initialise(115200);
    }
    void Receive(const std::string& bytes) {
        pipe.AppendReceived(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()));
    }
    FakeSink sink;
    ReceivePipeline pipe{sink};
};

TEST(ReceiveSizes, FromTheBaudRate) {
    struct Case {
        int32_t baud;
        uint32_t display;
    };
    const Case cases[] = {
        {115200, 582542}, {279623, 582542}, {279624, 104859},          {921600, 345600},
        {0, 582542},      {-9600, 582542},  {-2147483647 - 1, 582542},
    };
    for (const Case& c : cases) {
        const ReceiveSizes s = ComputeReceiveSizes(c.baud);
        EXPECT_EQ(s.display, c.display) << c.baud;
    }
}

TEST_F(Pipeline, TextAndHexForms) {
    Receive(std::string("A\r\nB\0C", 6));
    pipe.DrainReceived();
    EXPECT_EQ(sink.view, "A\nBC");
    EXPECT_EQ(sink.rxCount, 6u);

    sink.hex = true;
    sink.view.clear();
    Receive(std::string("\x00\x0D\xFF", 3));
    pipe.DrainReceived();
    EXPECT_EQ(sink.view, "00 0D FF ");
    EXPECT_EQ(sink.rxCount, 9u);

    pipe.DrainReceived(); // nothing pending: nothing shown
    EXPECT_EQ(sink.view, "00 0D FF ");

    char keep[8];
    const unsigned char raw[] = {'A', '\r', '\n', 0, 'B'};
    EXPECT_EQ(FormatText(raw, 5, keep, true), 4u);
    EXPECT_EQ(std::string(keep, 4), "A\r\nB");
}

TEST_F(Pipeline, CommandWordAcrossChunksAndOncePerChunk) {
    struct Case {
        std::vector<std::string> chunks;
        int actions;
    };
    const Case cases[] = {
        {{"xA", "By"}, 1},         {{"AAB"}, 0},     {{"xAB"}, 1}, {{"ABxAB"}, 1},
        {{"A", "B", "A", "B"}, 2}, {{"A", "xB"}, 0}, {{""}, 0},
    };
    for (const Case& c : cases) {
        sink.events.clear();
        g_cmdMatchPos = 0;
        for (const std::string& chunk : c.chunks) {
            Receive(chunk);
        }
        EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "clear"), c.actions)
            << c.chunks[0];
    }
}

TEST_F(Pipeline, ANewCommandWordStartsItsMatchAfresh) {
    struct Case {
        std::string before, partial, after, received;
        int actions;
    };
    // A long word matched partway, then a different word: the partial match is forgotten (and
    // never indexes past the shorter word: zero bytes would match the word's unused tail).
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJ", "AB", "AB", 1},
        {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJ", "AB", std::string(12, '\0'), 0},
        {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOPQR", "X", std::string(4, '\0') + "X", 1},
        {"ABCD", "ABC", "ABCE", "E", 0},
        {"ABCD", "ABC", "", "D", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before + " -> " + c.after);
        sink.events.clear();
        sink.cmd = c.before;
        Receive(c.partial);
        sink.cmd = c.after;
        Receive(c.received);
        EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "clear"), c.actions);
        EXPECT_GE(g_cmdMatchPos, 0);
        EXPECT_LE(g_cmdMatchPos, static_cast<int>(c.after.size()));
    }
}

TEST_F(Pipeline, TheChunkWithTheCommandWordShowsAfterTheClear) {
    Receive("old data ");
    pipe.DrainReceived();
    sink.expandOnCommand = true;
    Receive("AB and AB");
    EXPECT_EQ(sink.events, (std::vector<std::string>{"view", "clear", "expand"}));
    pipe.DrainReceived();
    EXPECT_EQ(sink.view, "AB and AB");
    EXPECT_EQ(sink.rxCount, 9u);
}

TEST_F(Pipeline, PausedChunksAreDroppedButCommandsAct) {
    Receive("12345");
    pipe.DrainReceived();
    sink.paused = true;
    Receive("more");
    pipe.DrainReceived();
    EXPECT_EQ(sink.rxCount, 5u);
    EXPECT_EQ(pipe.StoredSize(), 5u);
    Receive("xAB");
    EXPECT_EQ(sink.events.back(), "clear");
    EXPECT_EQ(pipe.StoredSize(), 0u);
    sink.paused = false;
    Receive("z");
    pipe.DrainReceived();
    EXPECT_EQ(sink.view, "z");
}

TEST_F(Pipeline, CaptureTakesExactlyTheReceivedBytes) {
    TempDir dir;
    const std::string file = dir.File("cap.bin");
    testsupport::WriteFile(file, "existing:");
    sink.capture = file;
    const std::string bytes("\x00\x01\r\n\xFFxyz", 8);
    Receive(bytes);
    pipe.DrainReceived();
    Receive(bytes);
    pipe.DrainReceived();
    EXPECT_EQ(ReadFile(file), "existing:" + bytes + bytes);
    EXPECT_EQ(sink.view, "");
    EXPECT_EQ(sink.rxCount, 16u);

    // Capture off again: the next bytes are shown.
    sink.capture.clear();
    Receive("shown");
    pipe.DrainReceived();
    EXPECT_EQ(sink.view, "shown");
}

// A capture that fails costs one message: capture ends, the bytes it did not take are shown, and
// receiving goes on.
TEST_F(Pipeline, CaptureFailureEndsCaptureAndShowsTheBytes) {
    TempDir dir;
    testsupport::FullTmpfs full;
    struct Case {
        const char* name;
        std::string path;
        const char* event;
    };
    std::filesystem::create_directory(dir.File("gone"));
    const std::vector<Case> cases = {
        {"missing folder", dir.File("no/such/folder/cap.bin"), "open-failed"},
        {"removed folder", dir.File("gone/cap.bin"), "open-failed"},
        {"a device (only regular files are captured to)", "/dev/full", "open-failed"},
        {"full disk", full.File("cap.bin"), "write-failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == full.File("cap.bin") && !full.Mounted()) {
            continue; // no right to mount here; the skip is reported below
        }
        pipe.Initialise(115200);
        sink.events.clear();
        sink.view.clear();
        sink.capture = c.path;
        if (std::string(c.name) == "removed folder") {
            // Captured once, then the folder goes away under the capture.
            Receive("kept");
            pipe.DrainReceived();
            EXPECT_EQ(ReadFile(c.path), "kept");
            std::filesystem::remove_all(dir.File("gone"));
            Receive("abc");
        } else {
            Receive("abc");
        }
        pipe.DrainReceived();
        EXPECT_EQ(sink.events, (std::vector<std::string>{c.event, "view"}));
        EXPECT_EQ(sink.capture, "");
        EXPECT_EQ(g_rxErrorFlags.load(), 0u);
        EXPECT_EQ(sink.view, "abc");
        Receive("def");
        pipe.DrainReceived();
        EXPECT_EQ(sink.view, "abcdef");
        EXPECT_EQ(sink.rxCount, pipe.StoredSize());
        EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), c.event), 1);
    }
    if (!full.Mounted()) {
        GTEST_SKIP() << "mounting a full tmpfs is not permitted here";
    }
}

// The capture file is opened afresh at each drain: whatever stands under its name by then, only
// a regular file of the user's own is written, never through another user's link, and a FIFO
// is not waited on.
TEST_F(Pipeline, CaptureWritesOnlyTheUsersOwnRegularFile) {
    constexpr uid_t OTHER_USER = 65534; // nobody
    TempDir dir;
    ::chmod(dir.Path().c_str(), 01777); // a folder everyone may write to, as /tmp
    const std::string path = dir.File("cap.bin");
    const std::string victim = dir.File("victim.txt");
    int master = -1;
    int line = -1;
    char tty[256] = {};
    ASSERT_EQ(::openpty(&master, &line, tty, nullptr, nullptr), 0);
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void()> plant;
        int error;
    };
    const Case cases[] = {
        {"FIFO", false, [&] { ::mkfifo(path.c_str(), 0666); }, EINVAL},
        {"link to a device", false, [&] { ::symlink("/dev/zero", path.c_str()); }, EINVAL},
        {"link to a terminal", false, [&] { ::symlink(tty, path.c_str()); }, EINVAL},
        {"link planted by another user", true,
         [&] {
             ::symlink(victim.c_str(), path.c_str());
             [[maybe_unused]] int r = ::lchown(path.c_str(), OTHER_USER, OTHER_USER);
         },
         EACCES},
        {"another user's file", true,
         [&] {
             testsupport::WriteFile(path, "theirs");
             ::chmod(path.c_str(), 0666);
             [[maybe_unused]] int r = ::chown(path.c_str(), OTHER_USER, OTHER_USER);
         },
         EACCES},
    };
    int skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            ++skipped;
            continue;
        }
        testsupport::WriteFile(victim, "precious");
        ::unlink(path.c_str());
        c.plant();
        pipe.Initialise(115200);
        sink.events.clear();
        sink.view.clear();
        sink.capture = path;
        Receive("abc");
        testsupport::FifoRescue rescue(path);
        pipe.DrainReceived();
        EXPECT_FALSE(rescue.Rescued()) << "the drain waited in open";
        EXPECT_EQ(sink.events, (std::vector<std::string>{"open-failed", "view"}));
        EXPECT_EQ(sink.captureError, c.error);
        EXPECT_EQ(sink.view, "abc");
        EXPECT_EQ(ReadFile(victim), "precious");
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(ReadFile(path), "theirs");
        }
    }
    ::close(master);
    ::close(line);
    if (skipped > 0) {
        GTEST_SKIP() << "another user's file or link needs root to make";
    }
}

// A save writes the store as it stood when it began; a clear meanwhile stops it, and the file
// never gets bytes of the new store.
TEST_F(Pipeline, WriteStoreStopsAtAClearAndKeepsOnlyTheOldBytes) {
    std::string data;
    for (int i = 0; i < 300000; ++i) {
        data += static_cast<char>(i * 7 + i / 256);
    }
    for (std::size_t at = 0; at < data.size(); at += 1023) {
        Receive(data.substr(at, 1023));
    }
    pipe.m_storeWritePiece = 4096;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        bool cleared = false;
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
            if (!cleared && got.size() >= 8192) {
                // The writer is blocked on the full pipe: the store must be free to clear and
                // to take new bytes (the monitor thread's part).
                cleared = true;
                pipe.ResetPositions();
                Receive(std::string(5000, 'N'));
            }
        }
    });
    const ReceivePipeline::StoreWrite result = pipe.WriteStore(fds[1], false);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(result.cleared);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.length, data.size());
    EXPECT_LT(got.size(), data.size());
    EXPECT_TRUE(got == data.substr(0, got.size())) << "the file holds bytes of the new store";
    EXPECT_EQ(pipe.StoredSize(), 5000u);
}

TEST_F(Pipeline, MoreThanTheDisplayBufferIsShownInPiecesWithNothingLost) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) {
        bytes += static_cast<char>('a' + i % 26);
    }
    for (bool hex : {false, true}) {
        pipe.Initialise(115200);
        pipe.m_dispBufSize = 10; // 9 text bytes or 3 hex bytes a piece
        sink.hex = hex;
        sink.view.clear();
        sink.events.clear();
        pipe.m_drainBudgetMs = 0; // one piece a tick
        Receive(bytes);
        pipe.DrainReceived();
        EXPECT_EQ(sink.view.size(), 9u); // one piece: 9 text bytes or 3 hex bytes
        pipe.m_drainBudgetMs = 1000;     // the rest in one tick
        pipe.DrainReceived();
        EXPECT_EQ(g_rxErrorFlags.load(), 0u);
        std::string expected = bytes;
        if (hex) {
            std::vector<char> out(300);
            expected.assign(out.data(),
                            FormatHex(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size(), out.data()));
        }
        EXPECT_EQ(sink.view, expected);
        EXPECT_GT(sink.events.size(), 10u);
    }
}

std::string Bytes(std::size_t n, unsigned seed) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        data[i] = static_cast<char>(seed >> 16);
    }
    return data;
}

std::string Hex(const std::string& data) {
    std::string out(3 * data.size(), '\0');
    out.resize(
        FormatHex(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data()));
    return out;
}

std::string Text(const std::string& data) {
    std::string out(data.size(), '\0');
    out.resize(
        FormatText(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data()));
    return out;
}

// What WriteStore puts into a real file.
std::string SaveStore(ReceivePipeline& pipe, const std::string& path, bool hex) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const ReceivePipeline::StoreWrite result = pipe.WriteStore(fd, hex);
    ::close(fd);
    EXPECT_EQ(result.error, 0);
    EXPECT_FALSE(result.cleared);
    return ReadFile(path);
}

// Small log blocks, few of them cached: the store lives mostly in the log's file, and drains,
// saves and clears cross block boundaries everywhere.
TEST_F(Pipeline, ShowsSavesAndClearsAcrossLogBlocksByteExact) {
    TempDir dir;
    sink.clearOnCommand = false; // random bytes hold the command word now and then
    pipe.m_logOptions.directory = dir.Path().string();
    pipe.m_logOptions.blockSize = 512;
    pipe.m_logOptions.cacheBlocks = 2;
    pipe.Initialise(115200);
    pipe.m_storeWritePiece = 1000; // pieces that straddle blocks
    for (unsigned round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string data = Bytes(300000 + 777 * round, 7 + round);
        sink.view.clear();
        for (std::size_t at = 0; at < data.size(); at += 1023) {
            Receive(data.substr(at, 1023));
        }
        pipe.m_drainBudgetMs = 10000;
        pipe.DrainReceived();
        EXPECT_TRUE(sink.view == Text(data));
        EXPECT_EQ(sink.rxCount, data.size());
        // The log's writer works on its own time: wait until part of the store is on disk, so
        // that the save reads from the file as well as from memory.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pipe.Log()->WrittenSize() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GT(pipe.Log()->WrittenSize(), 0u);
        EXPECT_TRUE(SaveStore(pipe, dir.File("raw.bin"), false) == data);
        EXPECT_TRUE(SaveStore(pipe, dir.File("hex.txt"), true) == Hex(data));
        // A clear empties the log and gives its disk space back; the next bytes start afresh.
        pipe.ResetPositions();
        EXPECT_EQ(pipe.StoredSize(), 0u);
        EXPECT_EQ(pipe.ReceivedCount(), 0u);
        EXPECT_EQ(pipe.Log()->DiskBytes(), 0u);
    }
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "store-full"), 0);
}

// The disk fills: one notice, "R:" counts every byte, what was stored stays shown and savable,
// and receiving goes on.
TEST_F(Pipeline, AFullDiskKeepsWhatWasStoredAndCountsOn) {
    testsupport::SmallTmpfs disk("64k");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    TempDir dir;
    sink.clearOnCommand = false;
    pipe.m_logOptions.directory = disk.Path().string();
    pipe.m_logOptions.blockSize = 4096;
    pipe.Initialise(115200);
    pipe.m_drainBudgetMs = 10000;
    const std::string data = Bytes(1 << 20, 3);
    std::size_t sent = 0;
    // Until the writer has hit the full disk; then some more, which can only be counted.
    for (; sent < data.size() && !pipe.Log()->Full(); sent += 1023) {
        Receive(data.substr(sent, 1023));
        if (sent % (64 * 1023) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the writer's turn
        }
    }
    ASSERT_TRUE(pipe.Log()->Full());
    for (int i = 0; i < 50 && sent < data.size(); ++i, sent += 1023) {
        Receive(data.substr(sent, 1023));
    }
    sent = std::min(sent, data.size());
    const uint64_t stored = pipe.StoredSize();
    ASSERT_GT(stored, 0u);
    ASSERT_LT(stored, sent);
    pipe.DrainReceived();
    pipe.DrainReceived();
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "store-full"), 1);
    EXPECT_EQ(sink.rxCount, sent);
    EXPECT_TRUE(sink.view == Text(data.substr(0, stored)));
    EXPECT_TRUE(SaveStore(pipe, dir.File("raw.bin"), false) == data.substr(0, stored));
    EXPECT_TRUE(SaveStore(pipe, dir.File("hex.txt"), true) == Hex(data.substr(0, stored)));
    EXPECT_EQ(g_rxErrorFlags.load(), 0u);

    // More arrives: still counted, nothing new shown, no second notice.
    Receive("more");
    pipe.DrainReceived();
    EXPECT_EQ(sink.rxCount, sent + 4);
    EXPECT_EQ(sink.view.size(), Text(data.substr(0, stored)).size());
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "store-full"), 1);
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "store-works"), 0);

    // A clear gives the space back and storing starts again; the sink hears that once.
    pipe.ResetPositions();
    sink.view.clear();
    Receive("again");
    pipe.DrainReceived();
    pipe.DrainReceived();
    EXPECT_EQ(sink.view, "again");
    EXPECT_EQ(sink.rxCount, 5u);
    EXPECT_FALSE(pipe.Log()->Full());
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "store-full"), 1);
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "store-works"), 1);
}

// A log with no place for its file is full from the first drain on, and a clear does not end
// that: the sink is told once and never told otherwise.
TEST_F(Pipeline, NoPlaceForTheLogIsAFullStoreThatAClearDoesNotEnd) {
    TempDir dir;
    pipe.m_logOptions.directory = dir.File("missing");
    pipe.Initialise(115200);
    ASSERT_FALSE(pipe.Log()->Ok());
    for (int round = 0; round < 3; ++round) {
        Receive("data");
        pipe.DrainReceived();
        EXPECT_EQ(sink.rxCount, 4u);
        EXPECT_EQ(sink.view, "");
        pipe.ResetPositions();
        pipe.DrainReceived();
    }
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "store-full"), 1);
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "store-works"), 0);
}

// The drain reads, formats and shows without the lock: the monitor thread can take it while the
// view takes the text.
TEST_F(Pipeline, TheDrainDoesNotHoldTheLockWhileTheViewTakesTheText) {
    class LockProbingSink : public FakeSink {
    public:
        int appends = 0;
        int lockFree = 0;
        void AppendToView(const char* text, std::size_t length) override {
            FakeSink::AppendToView(text, length);
            ++appends;
            bool took = false;
            std::thread other([&] {
                if (g_rxLock.try_lock()) {
                    took = true;
                    g_rxLock.unlock();
                }
            });
            other.join();
            lockFree += took ? 1 : 0;
        }
    };
    LockProbingSink probe;
    probe.clearOnCommand = false;
    ReceivePipeline pipeline{probe};
    probe.pipeline = &pipeline;
    pipeline.Initialise(115200);
    pipeline.m_dispBufSize = 100; // several pieces in one tick
    pipeline.m_drainBudgetMs = 10000;
    for (bool hex : {false, true}) {
        probe.hex = hex;
        const std::string data = Bytes(1000, 11);
        pipeline.AppendReceived(data.size(), reinterpret_cast<const unsigned char*>(data.data()));
        pipeline.DrainReceived();
    }
    EXPECT_GT(probe.appends, 2);
    EXPECT_EQ(probe.lockFree, probe.appends);
}

TEST_F(Pipeline, ReadPositionBeyondWriteStopsThePipeline) {
    pipe.m_rxReadPos = 5;
    pipe.DrainReceived();
    EXPECT_EQ(g_rxErrorFlags.load(), unsigned(RXERR_POSITIONS));
    Receive("abc");
    EXPECT_EQ(pipe.StoredSize(), 0u);
}

TEST_F(Pipeline, ConcurrentAppendsAndDrainsKeepEveryByteInOrder) {
    sink.cmd = "\x01\x02\x03"; // never sent
    constexpr int CHUNKS = 3000;
    std::thread monitor([&] {
        unsigned char chunk[1023];
        for (int i = 0; i < CHUNKS; ++i) {
            const std::size_t n = 1 + static_cast<std::size_t>(i * 7919) % 1023;
            for (std::size_t k = 0; k < n; ++k) {
                chunk[k] = static_cast<unsigned char>('a' + (i + k) % 26);
            }
            pipe.AppendReceived(n, chunk);
        }
    });
    std::size_t expectedSize = 0;
    for (int i = 0; i < CHUNKS; ++i) {
        expectedSize += 1 + static_cast<std::size_t>(i * 7919) % 1023;
    }
    while (sink.view.size() < expectedSize) {
        pipe.DrainReceived();
        std::this_thread::yield();
    }
    monitor.join();
    std::size_t offset = 0;
    for (int i = 0; i < CHUNKS; ++i) {
        const std::size_t n = 1 + static_cast<std::size_t>(i * 7919) % 1023;
        for (std::size_t k = 0; k < n; ++k, ++offset) {
            ASSERT_EQ(sink.view[offset], static_cast<char>('a' + (i + k) % 26));
        }
    }
    EXPECT_EQ(sink.rxCount, expectedSize);
}

} // namespace

// ---- Arrival times ---------------------------------------------------------------------------

class Arrivals : public Pipeline {
protected:
    Arrivals() {
        pipe.m_clock = [this] { return ReceivePipeline::Clock{wallMs, steadyUs}; };
    }
    // A chunk of n bytes that came afterUs after the one before.
    void Chunk(int64_t afterUs, size_t n, char fill = 'x') {
        steadyUs += afterUs;
        wallMs = 1'700'000'000'000 + steadyUs / 1000;
        Receive(std::string(n, fill));
    }
    std::vector<uint64_t> PacketStarts() {
        std::vector<RichArrival> all;
        pipe.Arrivals().Get(0, UINT64_MAX, all);
        std::vector<uint64_t> starts;
        for (const RichArrival& a : all) {
            if (a.afterSilence) {
                starts.push_back(a.position);
            }
        }
        return starts;
    }
    int64_t TimeOf(uint64_t position) {
        std::vector<RichArrival> in;
        pipe.Arrivals().Get(position, position + 1, in);
        EXPECT_FALSE(in.empty());
        return in.empty() ? -1 : in.front().timeMs - 1'700'000'000'000;
    }
    int64_t steadyUs = 1'000'000;
    int64_t wallMs = 0;
};

TEST_F(Arrivals, APacketStartsAfterASilenceOfThirtyCharactersAndAtLeastFiveMilliseconds) {
    struct Step {
        int64_t afterUs;
        size_t bytes;
    };
    struct Case {
        const char* what;
        int32_t baud;
        std::vector<Step> steps;
        std::vector<uint64_t> starts;
    };
    const Case cases[] = {
        {"fast line: the 5 ms floor",
         115200,
         {{0, 10}, {1000, 10}, {6000, 5}, {5300, 10}, {5000, 1}},
         {0, 20}},
        {"slow line: 30 characters", 9600, {{0, 1}, {20000, 1}, {40000, 1}, {32000, 1}}, {0, 2}},
        {"an adapter's packets at its latency timer are one stream",
         115200,
         {{0, 184}, {16000, 184}, {16000, 184}, {50000, 3}, {16000, 184}},
         {0, 552}},
        {"a byte at a time", 115200, {{0, 1}, {100, 1}, {100, 1}, {20000, 1}, {100, 1}}, {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pipe.ResetPositions(); // every case starts afresh: its first byte starts a packet
        pipe.SetLineRate(c.baud);
        for (const Step& s : c.steps) {
            Chunk(s.afterUs, s.bytes);
        }
        EXPECT_EQ(PacketStarts(), c.starts);
    }
}

TEST_F(Arrivals, ALineTakesTheTimeOfTheChunkWithItsFirstByteWithFewEntries) {
    Chunk(0, 0);   // sets the clock only
    Receive("ab"); // 0..1 at 1000 ms
    Chunk(1000, 0);
    Receive("c\nd"); // 2..4 at 1001 ms: a line starts at 4
    Chunk(500, 0);
    Receive("e"); // 5 at 1001 ms
    Chunk(9000, 0);
    Receive("\n"); // 6 at 1010 ms: the next line starts with the next chunk
    Chunk(10000, 0);
    Receive("x\ny\n"); // 7..10 at 1020 ms
    EXPECT_EQ(TimeOf(0), 1000);
    EXPECT_EQ(TimeOf(4), 1001);
    EXPECT_EQ(TimeOf(7), 1020);
    EXPECT_EQ(TimeOf(9), 1020);
    // Only chunks where a line or a packet starts in a new millisecond need an entry.
    EXPECT_EQ(pipe.Arrivals().Count(), 4u);
    std::vector<RichArrival> all;
    pipe.Arrivals().Get(0, UINT64_MAX, all);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].position, 7u);

    // A clear forgets them with the bytes.
    pipe.ResetPositions();
    EXPECT_EQ(pipe.Arrivals().Count(), 0u);
}

TEST_F(Arrivals, PartsOfOneChunkThatThePortReadApartKeepTheirOwnTimes) {
    // The port's read waited for its time-out: three packets, 20 ms apart, in one chunk.
    pipe.SetLineRate(115200);
    const std::string chunk("\x01\x03\x02\x00\x7B\xF8\x67\n"
                            "\x01\x03\x02\x00\x7C\xB9\xA7\n"
                            "\x01\x03\x02\x00\x7D\x78\x67\n",
                            24);
    const int64_t t = 5'000'000'000;
    const std::vector<PortArrival> parts = {{0, t, 1'700'000'000'000},
                                            {8, t + 20'000, 1'700'000'000'020},
                                            {16, t + 40'000, 1'700'000'000'040}};
    pipe.AppendReceived(chunk.size(), reinterpret_cast<const unsigned char*>(chunk.data()), parts);
    EXPECT_EQ(PacketStarts(), (std::vector<uint64_t>{0, 8, 16}));
    EXPECT_EQ(TimeOf(8), 20);
    EXPECT_EQ(TimeOf(20), 40);
}

// Where the entries go: memory only, a file, or a file on a disk that is full.
enum class Keep { Memory, File, FullDisk };

class ArrivalTimesStore : public ::testing::TestWithParam<Keep> {};

TEST_P(ArrivalTimesStore, AnswersEveryRangeAsAPlainListWouldWithLittleMemory) {
    TempDir dir;
    const std::filesystem::path place = dir.Path() / "disk";
    std::filesystem::create_directory(place);
    std::optional<testsupport::TmpfsMount> mount;
    if (GetParam() == Keep::FullDisk) {
        mount.emplace(place, "64k");
        if (!mount->Mounted()) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        }
        std::ofstream filler(place / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    ArrivalTimes store(GetParam() == Keep::Memory ? std::string() : place.string(), 256);
    std::vector<RichArrival> plain;
    const auto fill = [&](int count, uint64_t position, int64_t time) {
        plain.clear();
        for (int i = 0; i < count; ++i) {
            position += 1 + uint64_t(i * 7919) % (i % 5 ? 50 : 100000);
            time += i == 500 ? -7'200'000 : (i * 31) % 700; // the clock set back once
            const bool silence = i % 3 == 0;
            store.Add(position, time, silence);
            store.Add(position, time + 5, !silence); // no bytes between: dropped
            store.Flush();
            plain.push_back({position, time, silence});
        }
    };
    const auto expected = [&](uint64_t from, uint64_t to) {
        std::vector<RichArrival> out;
        for (const RichArrival& a : plain) {
            if (a.position <= from) {
                out.assign(1, a);
            } else if (a.position < to) {
                out.push_back(a);
            }
        }
        return out;
    };
    const auto same = [](const std::vector<RichArrival>& a, const std::vector<RichArrival>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                   return x.position == y.position && x.timeMs == y.timeMs &&
                          x.afterSilence == y.afterSilence;
               });
    };
    const auto check = [&] {
        std::vector<RichArrival> got;
        for (size_t i = 0; i < plain.size(); i += 37) {
            for (uint64_t from :
                 {plain[i].position - 1, plain[i].position, plain[i].position + 1}) {
                for (uint64_t span : {uint64_t(1), uint64_t(500), uint64_t(1) << 40}) {
                    store.Get(from, from + span, got);
                    ASSERT_TRUE(same(got, expected(from, from + span))) << from << " " << span;
                }
            }
        }
        store.Get(0, plain[0].position, got);
        EXPECT_TRUE(got.empty()); // before the first entry nothing is known
    };
    fill(5000, 0, 1'700'000'000'000);
    check();
    if (GetParam() == Keep::File) {
        // In memory: the newest entries and one full entry per 256.
        EXPECT_GT(store.FileBytes(), 8000u);
        EXPECT_LE(store.Bytes(), 4096u);
    } else {
        EXPECT_EQ(store.FileBytes(), 0u); // a full disk keeps them in memory, none lost
    }

    // A clear forgets them and gives the file's space back; the next ones are kept afresh.
    store.Clear();
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_EQ(store.FileBytes(), 0u);
    fill(2000, 77, 1'800'000'000'000);
    check();
}

// Entries written to the file while other threads read them: every answer is a run of what
// was added, whether it came from memory or the file.
TEST(ArrivalTimesStoreThreads, ReadersSeeWholeEntriesWhileGroupsGoToTheFile) {
    TempDir dir;
    ArrivalTimes store(dir.Path().string(), 64);
    std::vector<RichArrival> plain;
    for (int i = 0; i < 20000; ++i) {
        plain.push_back({uint64_t(i) * 3 + uint64_t(i % 3), 1'700'000'000'000 + i * 2, i % 4 == 0});
    }
    std::atomic<bool> done{false};
    std::jthread adder([&] { // joined also when an assertion ends the test early
        for (const RichArrival& a : plain) {
            store.Add(a.position, a.timeMs, a.afterSilence);
            store.Flush();
        }
        done = true;
    });
    const auto index = [&](uint64_t position) {
        return size_t(
            std::lower_bound(plain.begin(), plain.end(), position,
                             [](const RichArrival& a, uint64_t p) { return a.position < p; }) -
            plain.begin());
    };
    std::vector<RichArrival> got;
    uint64_t from = 0;
    while (!done) {
        from = (from + 7919) % (plain.back().position + 1);
        store.Get(from, from + 3000, got);
        for (size_t k = 0; k < got.size(); ++k) {
            const size_t i = index(got[k].position);
            ASSERT_LT(i, plain.size());
            ASSERT_EQ(got[k].position, plain[i].position);
            ASSERT_EQ(got[k].timeMs, plain[i].timeMs);
            ASSERT_EQ(got[k].afterSilence, plain[i].afterSilence);
            if (k > 0) {
                ASSERT_EQ(index(got[k - 1].position) + 1, i);
            }
        }
    }
    adder.join();
    EXPECT_GT(store.FileBytes(), 0u);
}

std::string KeepName(const testing::TestParamInfo<Keep>& info) {
    return info.param == Keep::Memory ? "Memory" : info.param == Keep::File ? "File" : "FullDisk";
}

INSTANTIATE_TEST_SUITE_P(Keep, ArrivalTimesStore,
                         testing::Values(Keep::Memory, Keep::File, Keep::FullDisk), KeepName);
