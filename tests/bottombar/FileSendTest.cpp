#include "bottombar/FileSend.h"

#include "tests/support/FifoRescue.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::FifoRescue;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

TEST(FileSend, ChunkIsATenthOfASecondAndAtLeastOneByte) {
    const std::pair<int32_t, uint32_t> cases[] = {{115200, 1440}, {9600, 120},    {110, 1},
                                                  {80, 1},        {79, 1},        {0, 1},
                                                  {-9600, 1},     {921600, 11520}};
    for (const auto& [baud, chunk] : cases) {
        EXPECT_EQ(FileChunkSize(baud), chunk) << baud;
    }
}

// A port whose writes complete when the test says so, with the length it says: a real device
// cannot complete a write short on demand.
class ScriptedPort : public FileSendPort {
public:
    bool IsOpen() override { return open; }
    uint64_t Transmit(const unsigned char* data, uint32_t length) override {
        writes.emplace_back(reinterpret_cast<const char*>(data), length);
        done.push_back(false);
        return writes.size();
    }
    WriteState WriteResult(uint64_t id, uint32_t& written) override {
        written = 0;
        if (id == 0 || id > writes.size() || !done[id - 1]) {
            return WriteState::Pending;
        }
        written = completeAs.value_or(static_cast<uint32_t>(writes[id - 1].size()));
        return WriteState::Done;
    }
    void CompleteAll() { done.assign(done.size(), true); }
    bool open = true;
    std::vector<bool> done;
    std::optional<uint32_t> completeAs;
    std::vector<std::string> writes;
};

// The bytes the engine tests send: no two neighbours alike, so a lost or doubled byte shows.
std::string PatternBytes(uint64_t n, int salt = 0) {
    std::string bytes(n, '\0');
    for (uint64_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251 + salt);
    }
    return bytes;
}

// Files a send is refused or takes, each opened at once: a FIFO or a device is never waited on.
TEST(FileSend, OpensOnlyRegularFilesAndNeverWaits) {
    TempDir dir;
    int master = -1;
    int line = -1;
    char tty[256] = {};
    ASSERT_EQ(::openpty(&master, &line, tty, nullptr, nullptr), 0);
    WriteFile(dir.File("a.bin"), std::string("\x00\x01text\xFF", 7));
    WriteFile(dir.File("empty"), "");
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.File("zero").c_str()), 0);
    ASSERT_EQ(::symlink(tty, dir.File("tty").c_str()), 0);
    struct Case {
        const char* name;
        SendFile::Result result;
        unsigned cause;
    };
    const Case cases[] = {
        {"a.bin", SendFile::Ok, 0},        {"empty", SendFile::Empty, 0},
        {"nope", SendFile::OpenFailed, 2}, {"", SendFile::OpenFailed, 6}, // missing; the folder
        {"fifo", SendFile::OpenFailed, 6}, {"zero", SendFile::OpenFailed, 6},
        {"tty", SendFile::OpenFailed, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FifoRescue rescue(dir.File(c.name));
        const SendFile file = OpenSendFile(dir.File(c.name));
        EXPECT_FALSE(rescue.Rescued()) << "the open waited";
        EXPECT_EQ(file.result, c.result);
        EXPECT_EQ(file.cause, c.cause);
        EXPECT_EQ(file.file.Get() >= 0, c.result != SendFile::OpenFailed);
        EXPECT_EQ(FilePreviewText(dir.File(c.name)).has_value(), c.result != SendFile::OpenFailed);
    }
    const SendFile ok = OpenSendFile(dir.File("a.bin"));
    EXPECT_EQ(ok.length, 7u);
    EXPECT_EQ(::lseek(ok.file.Get(), 0, SEEK_CUR), 0) << "opening reads nothing";
    ::close(master);
    ::close(line);
}

// Longer than a 32-bit length: sent like any other file, with one chunk in memory (sparse, so
// its bytes are zeros that cost no disk).
TEST(FileSend, AFileOfAnySizeHoldsOneChunkInMemory) {
    TempDir dir;
    const std::string huge = dir.File("huge");
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0x100000001LL), 0);
    ::close(fd);
    SendFile file = OpenSendFile(huge);
    ASSERT_EQ(file.result, SendFile::Ok);
    EXPECT_EQ(file.length, 0x100000001ULL);
    FileSender sender;
    const LineRate rate = LineRateOf(921600, 8, 0, 0);
    ASSERT_TRUE(sender.Begin(std::move(file), FileChunkSize(rate.baudRate)));
    EXPECT_EQ(sender.m_fileLen, 0x100000001ULL);
    ScriptedPort port;
    FileSender::Clock::time_point now{std::chrono::seconds(1000)};
    for (int i = 0; i < 20; ++i) {
        port.CompleteAll();
        EXPECT_EQ(sender.Advance(port, rate, now += std::chrono::seconds(1)).step,
                  FileSender::Step::Sent);
        EXPECT_EQ(sender.BufferCapacity(), FileChunkSize(rate.baudRate));
    }
    EXPECT_EQ(sender.m_fileSent, 19u * 11520);
    EXPECT_EQ(port.writes.back(), std::string(11520, '\0'));
}

TEST(FileSend, PreviewShowsHexGroupsAndSixtyFourCharacters) {
    TempDir dir;
    WriteFile(dir.File("ok.txt"), "OK\r\n123456");
    const std::optional<std::string> text = FilePreviewText(dir.File("ok.txt"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "\n\n>File: " + dir.File("ok.txt") +
                         "\n>File Len: 10\n>File first 10 Byte in Hex:\n"
                         "4F 4B 0D 0A 31 32 33 34 35 36 \r\n>File first 10 Byte is:\nOK\r\n123456" +
                         std::string(54, ' ') + "\r\n");

    WriteFile(dir.File("b.bin"), std::string("\x00\x01\x41\xFF", 4));
    const std::string shown = *FilePreviewText(dir.File("b.bin"));
    EXPECT_NE(shown.find("00 01 41 FF \r\n"), std::string::npos);
    EXPECT_NE(shown.find("Byte is:\n *A*" + std::string(60, ' ') + "\r\n"), std::string::npos);

    WriteFile(dir.File("long.bin"), std::string(100, 'z'));
    const std::string longer = *FilePreviewText(dir.File("long.bin"));
    EXPECT_NE(longer.find(">File Len: 100\n>File first 64 Byte in Hex:\n"), std::string::npos);
    EXPECT_NE(longer.find("is:\n" + std::string(64, 'z') + "\r\n"), std::string::npos);

    EXPECT_FALSE(FilePreviewText(dir.File("missing")));
}

// A file of n pattern bytes in dir, opened for a send.
SendFile PatternFile(const TempDir& dir, uint64_t n) {
    WriteFile(dir.File("send.bin"), PatternBytes(n));
    return OpenSendFile(dir.File("send.bin"));
}

// A clock that moves only when told.
struct TestClock {
    FileSender::Clock::time_point now{std::chrono::seconds(1000)};
    FileSender::Clock::time_point Later(int ms) { return now += std::chrono::milliseconds(ms); }
};

TEST(FileSend, OneChunkInFlightUntilTheLastCompletes) {
    using Step = FileSender::Step;
    TempDir dir;
    ScriptedPort port;
    FileSender sender;
    TestClock clock;
    const LineRate rate = LineRateOf(115200, 8, 0, 0);
    ASSERT_TRUE(sender.Begin(PatternFile(dir, 3000), FileChunkSize(rate.baudRate)));
    ASSERT_TRUE(sender.Running());
    EXPECT_EQ(sender.Advance(port, rate, clock.now).step, Step::Sent);
    EXPECT_EQ(sender.Advance(port, rate, clock.Later(500)).step, Step::Waiting); // in flight
    EXPECT_EQ(port.writes.size(), 1u);
    port.CompleteAll();
    FileSender::Tick tick = sender.Advance(port, rate, clock.Later(10));
    EXPECT_EQ(tick.step, Step::Sent);
    EXPECT_TRUE(tick.completed);
    EXPECT_EQ(tick.written, 1440u);
    port.CompleteAll();
    EXPECT_EQ(sender.Advance(port, rate, clock.Later(200)).step, Step::Sent);
    port.CompleteAll();
    EXPECT_EQ(sender.Advance(port, rate, clock.Later(200)).step, Step::Done);
    ASSERT_EQ(port.writes.size(), 3u);
    EXPECT_EQ(port.writes[0].size(), 1440u);
    EXPECT_EQ(port.writes[1].size(), 1440u);
    EXPECT_EQ(port.writes[2].size(), 120u);
    EXPECT_EQ(port.writes[0] + port.writes[1] + port.writes[2], PatternBytes(3000));
    sender.Finish();
    EXPECT_FALSE(sender.Running());
}

// Other writes started after a chunk (a panel row) neither complete it nor break it.
TEST(FileSend, OnlyTheChunksOwnWriteCounts) {
    using Step = FileSender::Step;
    TempDir dir;
    ScriptedPort port;
    FileSender sender;
    TestClock clock;
    const LineRate rate = LineRateOf(115200, 8, 0, 0);
    ASSERT_TRUE(sender.Begin(PatternFile(dir, 2000), FileChunkSize(rate.baudRate)));
    EXPECT_EQ(sender.Advance(port, rate, clock.now).step, Step::Sent);
    port.Transmit(reinterpret_cast<const unsigned char*>("row01"), 5);
    port.done[1] = true; // the row's write finished first
    EXPECT_EQ(sender.Advance(port, rate, clock.Later(200)).step, Step::Waiting);
    port.Transmit(reinterpret_cast<const unsigned char*>("row02"), 5);
    port.done[0] = true; // the chunk finished; a later write is still in flight
    const FileSender::Tick tick = sender.Advance(port, rate, clock.Later(10));
    EXPECT_EQ(tick.step, Step::Sent);
    EXPECT_EQ(tick.written, 1440u);
    port.CompleteAll();
    EXPECT_EQ(sender.Advance(port, rate, clock.Later(200)).step, Step::Done);
    EXPECT_EQ(sender.m_fileSent, 2000u);
}

// Writes that complete at once (a pty, USB CDC) still go out at the configured line rate.
TEST(FileSend, ChunksFollowTheLineRateWhenWritesCompleteAtOnce) {
    struct Case {
        int32_t baud;
        int dataBits, parity, stopCode;
        int64_t chunkUs; // one full chunk on the line
    };
    const Case cases[] = {
        {115200, 8, 0, 0, 125000}, // 1440 characters of 10 bits
        {9600, 8, 2, 2, 150000},   // 120 characters of 12 bits
        {9600, 7, 0, 0, 112500},   // 9 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        const LineRate rate = LineRateOf(c.baud, c.dataBits, c.parity, c.stopCode);
        const uint32_t chunk = FileChunkSize(c.baud);
        EXPECT_EQ(LineTime(rate, chunk).count(), c.chunkUs);
        TempDir dir;
        ScriptedPort port;
        FileSender sender;
        TestClock clock;
        ASSERT_TRUE(sender.Begin(PatternFile(dir, chunk * 10), FileChunkSize(rate.baudRate)));
        const auto start = clock.now;
        while (sender.Running()) {
            port.CompleteAll();
            if (sender.Advance(port, rate, clock.Later(10)).step == FileSender::Step::Done) {
                sender.Finish();
            }
        }
        ASSERT_EQ(port.writes.size(), 10u);
        // Ten chunks: nine waits of the line time each before the last one goes.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(clock.now - start);
        EXPECT_GE(elapsed.count(), 9 * c.chunkUs);
        EXPECT_LE(elapsed.count(), 10 * c.chunkUs + 40000);
    }
}

TEST(FileSend, ShortWriteAndClosedPortEndTheSend) {
    using Step = FileSender::Step;
    TempDir dir;
    ScriptedPort port;
    FileSender sender;
    TestClock clock;
    const LineRate rate = LineRateOf(9600, 8, 0, 0);
    ASSERT_TRUE(sender.Begin(PatternFile(dir, 240), FileChunkSize(rate.baudRate)));
    sender.Advance(port, rate, clock.now); // 120 bytes issued
    port.CompleteAll();
    port.completeAs = 100;
    const FileSender::Tick tick = sender.Advance(port, rate, clock.Later(10));
    EXPECT_EQ(tick.step, Step::ShortWrite);
    EXPECT_EQ(tick.written, 100u);
    EXPECT_EQ(sender.m_filePending, 120u);

    ScriptedPort closed;
    closed.open = false;
    ASSERT_TRUE(sender.Begin(PatternFile(dir, 10), FileChunkSize(rate.baudRate)));
    EXPECT_EQ(sender.Advance(closed, rate, clock.Later(10)).step, Step::PortClosed);
    EXPECT_TRUE(closed.writes.empty());

    // A chunk of exactly the file's length ends at the tick that sees it complete.
    ScriptedPort one;
    ASSERT_TRUE(sender.Begin(PatternFile(dir, 120), FileChunkSize(rate.baudRate)));
    sender.Advance(one, rate, clock.Later(10));
    one.CompleteAll();
    EXPECT_EQ(sender.Advance(one, rate, clock.Later(10)).step, Step::Done);
    EXPECT_EQ(one.writes.size(), 1u);
}

// Runs a send to its end with every write completing at once; the step that ended it.
FileSender::Step SendAll(FileSender& sender, ScriptedPort& port, const LineRate& rate,
                         TestClock& clock, const std::function<void(int)>& afterTick = {}) {
    for (int tick = 0;; ++tick) {
        port.CompleteAll();
        const FileSender::Step step = sender.Advance(port, rate, clock.Later(200)).step;
        if (afterTick) {
            afterTick(tick);
        }
        if (step != FileSender::Step::Sent && step != FileSender::Step::Waiting) {
            return step;
        }
    }
}

std::string AllWritten(const ScriptedPort& port) {
    std::string all;
    for (const std::string& w : port.writes) {
        all += w;
    }
    return all;
}

// A file that changes under the send: each chunk is what the file holds when it is read, and
// the send ends where a read finds the end.
TEST(FileSend, AFileThatChangesDuringTheSendIsSentAsItStandsAtEachRead) {
    const LineRate rate = LineRateOf(9600, 8, 0, 0); // chunks of 120 bytes
    struct Case {
        const char* name;
        uint64_t length;
        std::function<void(const std::string&)> change; // after the first chunk went out
        std::string expected;
    };
    const std::string pattern = PatternBytes(1000);
    const std::string more = PatternBytes(300, 1);
    const Case cases[] = {
        {"shrinks", 1000, [](const std::string& path) { ::truncate(path.c_str(), 500); },
         pattern.substr(0, 500)},
        {"shrinks below what was sent", 1000,
         [](const std::string& path) { ::truncate(path.c_str(), 50); }, pattern.substr(0, 120)},
        {"grows", 1000,
         [&](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
             ::close(fd);
         },
         pattern + more},
        {"is rewritten", 1000,
         [&](const std::string& path) {
             WriteFile(path + ".new", PatternBytes(1000, 2));
             ::rename((path + ".new").c_str(), path.c_str()); // the open file stays the old one
         },
         pattern},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScriptedPort port;
        FileSender sender;
        TestClock clock;
        ASSERT_TRUE(sender.Begin(PatternFile(dir, c.length), FileChunkSize(rate.baudRate)));
        EXPECT_EQ(SendAll(sender, port, rate, clock,
                          [&](int tick) {
                              if (tick == 0) {
                                  c.change(dir.File("send.bin"));
                              }
                          }),
                  FileSender::Step::Done);
        EXPECT_EQ(AllWritten(port), c.expected);
        EXPECT_EQ(sender.m_fileSent, c.expected.size());
    }
}

// The open file stands for the send; it is closed when the send ends, whichever way.
TEST(FileSend, TheFileIsOpenOnlyWhileTheSendRuns) {
    TempDir dir;
    const auto openCopies = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            n += std::filesystem::read_symlink(entry.path(), ec) ==
                 std::filesystem::path(dir.File("send.bin"));
        }
        return n;
    };
    const LineRate rate = LineRateOf(9600, 8, 0, 0);
    ScriptedPort port;
    TestClock clock;
    FileSender sender;
    ASSERT_TRUE(sender.Begin(PatternFile(dir, 1000), FileChunkSize(rate.baudRate)));
    EXPECT_EQ(openCopies(), 1);
    sender.Advance(port, rate, clock.now);
    sender.Finish(); // Stop in the middle
    EXPECT_FALSE(sender.Running());
    EXPECT_EQ(openCopies(), 0);
    EXPECT_EQ(sender.BufferCapacity(), 0u);

    ASSERT_TRUE(sender.Begin(PatternFile(dir, 1000), FileChunkSize(rate.baudRate)));
    EXPECT_EQ(SendAll(sender, port, rate, clock), FileSender::Step::Done);
    sender.Finish();
    EXPECT_EQ(openCopies(), 0);
}

// A read that fails in the middle ends the send with its cause; what went out stays out.
TEST(FileSend, AReadErrorEndsTheSend) {
    TempDir dir;
    const LineRate rate = LineRateOf(9600, 8, 0, 0);
    ScriptedPort port;
    TestClock clock;
    FileSender sender;
    ASSERT_TRUE(sender.Begin(PatternFile(dir, 1000), FileChunkSize(rate.baudRate)));
    EXPECT_EQ(sender.Advance(port, rate, clock.now).step, FileSender::Step::Sent);
    // The file turns unreadable under the send: a regular file cannot fail a read on demand, so
    // its descriptor is made to stand for a folder, whose reads fail with EISDIR.
    const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_GE(::dup2(folder, sender.FileDescriptorForTest()), 0);
    ::close(folder);
    port.CompleteAll();
    const FileSender::Tick tick = sender.Advance(port, rate, clock.Later(200));
    EXPECT_EQ(tick.step, FileSender::Step::ReadFailed);
    EXPECT_EQ(tick.readError, EISDIR);
    EXPECT_TRUE(tick.completed);
    EXPECT_EQ(sender.m_fileSent, 120u);
    EXPECT_EQ(AllWritten(port), PatternBytes(120));
}

// Megabytes go out byte for byte while the sender holds one chunk, however far the send is.
TEST(FileSend, MemoryStaysOneChunkThroughAManyMegabyteSend) {
    TempDir dir;
    const LineRate rate = LineRateOf(921600, 8, 0, 0);
    const uint64_t length = 16u << 20;
    ScriptedPort port;
    TestClock clock;
    FileSender sender;
    ASSERT_TRUE(sender.Begin(PatternFile(dir, length), FileChunkSize(rate.baudRate)));
    std::size_t largest = 0;
    EXPECT_EQ(SendAll(sender, port, rate, clock,
                      [&](int) { largest = std::max(largest, sender.BufferCapacity()); }),
              FileSender::Step::Done);
    EXPECT_EQ(largest, FileChunkSize(rate.baudRate));
    EXPECT_TRUE(AllWritten(port) == PatternBytes(length));
}

} // namespace
