#include "platform/Text.h"
#include "platform/Files.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

TEST(Text, DecimalValue) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"115200", 115200},
        {"  42abc", 42},
        {"-17", -17},
        {"+5", 5},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"\t\n 9", 9},
        {"1a2", 1},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"99999999999999999999999999999999999999", 2147483647},
        {"-99999999999999999999", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecimalValue(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(Text, TimestampText) {
    setenv("TZ", "UTC", 1);
    tzset();
    // 12 April 2017, 15:30:12 UTC
    EXPECT_EQ(TimestampText(1492011012), "17_0412_153012");
    EXPECT_EQ(TimestampText(0), "70_0101_000000");
    EXPECT_EQ(TimestampText().size(), 14u);
}

TEST(Text, CutUtf8NeverSplitsACharacter) {
    const std::string zh = "ab宋体"; // 2 + 3 + 3 bytes
    EXPECT_EQ(CutUtf8(zh, 8), zh);
    EXPECT_EQ(CutUtf8(zh, 7), "ab宋");
    EXPECT_EQ(CutUtf8(zh, 5), "ab宋");
    EXPECT_EQ(CutUtf8(zh, 4), "ab");
    EXPECT_EQ(CutUtf8(zh, 0), "");
    const std::string binary(10, '\x80'); // not UTF-8: cut at the byte limit
    EXPECT_EQ(CutUtf8(binary, 4).size(), 4u);
}

TEST(Files, CausesFromErrno) {
    EXPECT_EQ(FileCauseFromErrno(ENOENT), 2);
    EXPECT_EQ(FileCauseFromErrno(ENOTDIR), 3);
    EXPECT_EQ(FileCauseFromErrno(EMFILE), 4);
    EXPECT_EQ(FileCauseFromErrno(ENFILE), 4);
    EXPECT_EQ(FileCauseFromErrno(EACCES), 5);
    EXPECT_EQ(FileCauseFromErrno(EPERM), 5);
    EXPECT_EQ(FileCauseFromErrno(EROFS), 5);
    EXPECT_EQ(FileCauseFromErrno(EISDIR), 6);
    EXPECT_EQ(FileCauseFromErrno(EINVAL), 6); // not a regular file
    EXPECT_EQ(FileCauseFromErrno(ENOSPC), 13);
    EXPECT_EQ(FileCauseFromErrno(EIO), 1);
}

TEST(Files, ErrorTextsCarryTheSystemsReason) {
    EXPECT_EQ(FileErrorText(ENOSPC), "13 (No space left on device)");
    EXPECT_EQ(FileErrorText(EACCES), "5 (Permission denied)");
    EXPECT_EQ(FileErrorText(ENOENT), "2 (No such file or directory)");
    EXPECT_EQ(FileErrorText(EINVAL), "6 (Not a regular file)"); // what the opens refuse
    EXPECT_EQ(FileErrorText(EIO), "1 (Input/output error)");
}

} // namespace
