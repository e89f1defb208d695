#include "bottombar/FileSend.h"

#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(FileSend, LoadsWholeFilesAndRefusesWhatItCannotSend) {
    TempDir dir;
    const std::string data("\x00\x01text\xFF", 7);
    WriteFile(dir.File("a.bin"), data);
    SendFile ok = LoadSendFile(dir.File("a.bin"));
    ASSERT_EQ(ok.result, SendFile::Ok);
    ASSERT_EQ(ok.length, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ok.data.get()), 7), data);

    const SendFile missing = LoadSendFile(dir.File("nope.bin"));
    EXPECT_EQ(missing.result, SendFile::OpenFailed);
    EXPECT_EQ(missing.cause, 2u);
    EXPECT_EQ(LoadSendFile(dir.Path().string()).cause, 6u); // a folder

    WriteFile(dir.File("empty"), "");
    EXPECT_EQ(LoadSendFile(dir.File("empty")).result, SendFile::Empty);

    // Longer than a 32-bit length: refused without an allocation (the file is sparse).
    const std::string huge = dir.File("huge");
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0x100000000LL), 0);
    ::close(fd);
    const SendFile tooLarge = LoadSendFile(huge);
    EXPECT_EQ(tooLarge.result, SendFile::TooLarge);
    EXPECT_FALSE(tooLarge.data);
    EXPECT_EQ(LoadSendFile(dir.File("a.bin"), 6).result, SendFile::TooLarge);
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

std::unique_ptr<unsigned char[]> Pattern(uint32_t n) {
    auto data = std::make_unique<unsigned char[]>(n);
    for (uint32_t i = 0; i < n; ++i) {
        data[i] = static_cast<unsigned char>(i * 7);
    }
    return data;
}

// A clock that moves only when told.
struct TestClock {
    FileSender::Clock::time_point now{std::chrono::seconds(1000)};
    FileSender::Clock::time_point Later(int ms) { return now += std::chrono::milliseconds(ms); }
};

TEST(FileSend, OneChunkInFlightUntilTheLastCompletes) {
    using Step = FileSender::Step;
    ScriptedPort port;
    FileSender sender;
    TestClock clock;
    const LineRate rate = LineRateOf(115200, 8, 0, 0);
    sender.Begin(Pattern(3000), 3000);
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
    const auto expected = Pattern(3000);
    EXPECT_EQ(port.writes[0] + port.writes[1] + port.writes[2],
              std::string(reinterpret_cast<const char*>(expected.get()), 3000));
    sender.Finish();
    EXPECT_FALSE(sender.Running());
}

// Other writes started after a chunk (a panel row) neither complete it nor break it.
TEST(FileSend, OnlyTheChunksOwnWriteCounts) {
    using Step = FileSender::Step;
    ScriptedPort port;
    FileSender sender;
    TestClock clock;
    const LineRate rate = LineRateOf(115200, 8, 0, 0);
    sender.Begin(Pattern(2000), 2000);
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
        ScriptedPort port;
        FileSender sender;
        TestClock clock;
        sender.Begin(Pattern(chunk * 10), chunk * 10);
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
    ScriptedPort port;
    FileSender sender;
    TestClock clock;
    const LineRate rate = LineRateOf(9600, 8, 0, 0);
    sender.Begin(Pattern(240), 240);
    sender.Advance(port, rate, clock.now); // 120 bytes issued
    port.CompleteAll();
    port.completeAs = 100;
    const FileSender::Tick tick = sender.Advance(port, rate, clock.Later(10));
    EXPECT_EQ(tick.step, Step::ShortWrite);
    EXPECT_EQ(tick.written, 100u);
    EXPECT_EQ(sender.m_filePending, 120u);

    ScriptedPort closed;
    closed.open = false;
    sender.Begin(Pattern(10), 10);
    EXPECT_EQ(sender.Advance(closed, rate, clock.Later(10)).step, Step::PortClosed);
    EXPECT_TRUE(closed.writes.empty());

    // A chunk of exactly the file's length ends at the tick that sees it complete.
    ScriptedPort one;
    sender.Begin(Pattern(120), 120);
    sender.Advance(one, rate, clock.Later(10));
    one.CompleteAll();
    EXPECT_EQ(sender.Advance(one, rate, clock.Later(10)).step, Step::Done);
    EXPECT_EQ(one.writes.size(), 1u);
}

} // namespace
