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
    void Transmit(const unsigned char* data, uint32_t length) override {
        writes.emplace_back(reinterpret_cast<const char*>(data), length);
        done = false;
    }
    bool GetWriteResult(uint32_t& written) override {
        written = done ? completeAs.value_or(static_cast<uint32_t>(writes.back().size())) : 0;
        return done;
    }
    bool open = true;
    bool done = false;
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

TEST(FileSend, OneChunkInFlightUntilTheLastCompletes) {
    using Step = FileSender::Step;
    ScriptedPort port;
    FileSender sender;
    sender.Begin(Pattern(3000), 3000);
    ASSERT_TRUE(sender.Running());
    EXPECT_EQ(sender.Advance(port, 115200).step, Step::Sent);
    EXPECT_EQ(sender.Advance(port, 115200).step, Step::Waiting); // still in flight
    EXPECT_EQ(port.writes.size(), 1u);
    port.done = true;
    FileSender::Tick tick = sender.Advance(port, 115200);
    EXPECT_EQ(tick.step, Step::Sent);
    EXPECT_TRUE(tick.completed);
    EXPECT_EQ(tick.written, 1440u);
    port.done = true;
    EXPECT_EQ(sender.Advance(port, 115200).step, Step::Sent);
    port.done = true;
    EXPECT_EQ(sender.Advance(port, 115200).step, Step::Done);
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

TEST(FileSend, ShortWriteAndClosedPortEndTheSend) {
    using Step = FileSender::Step;
    ScriptedPort port;
    FileSender sender;
    sender.Begin(Pattern(240), 240);
    sender.Advance(port, 9600); // 120 bytes issued
    port.done = true;
    port.completeAs = 100;
    const FileSender::Tick tick = sender.Advance(port, 9600);
    EXPECT_EQ(tick.step, Step::ShortWrite);
    EXPECT_EQ(tick.written, 100u);
    EXPECT_EQ(sender.m_filePending, 120u);

    ScriptedPort closed;
    closed.open = false;
    sender.Begin(Pattern(10), 10);
    EXPECT_EQ(sender.Advance(closed, 9600).step, Step::PortClosed);
    EXPECT_TRUE(closed.writes.empty());

    // A chunk of exactly the file's length ends at the tick that sees it complete.
    ScriptedPort one;
    sender.Begin(Pattern(120), 120);
    sender.Advance(one, 9600);
    one.done = true;
    EXPECT_EQ(sender.Advance(one, 9600).step, Step::Done);
    EXPECT_EQ(one.writes.size(), 1u);
}

} // namespace
