#include "platform/Profile.h"

#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class ProfileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string ini = dir.File("test.ini");
};

TEST_F(ProfileTest, ReadsValuesWithFallbacksAndCuts) {
    WriteFile(ini, "[A]\nkey=value\nempty=\n  Spaced  =  padded value  \n[b]\nKEY=other\n");
    struct Case {
        const char* section;
        const char* key;
        std::size_t max;
        const char* expected;
    };
    const Case cases[] = {
        {"A", "key", 100, "value"},
        {"a", "KEY", 100, "value"}, // names ignore case
        {"A", "key", 3, "val"},
        {"A", "empty", 100, ""}, // empty is not missing
        {"A", "missing", 100, "fb"},
        {"Z", "key", 100, "fb"}, // missing section
        {"A", "Spaced", 100, "padded value"},
        {"B", "key", 100, "other"},
        {"A", "missing", 1, "f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadProfileString(c.section, c.key, "fb", c.max, ini), c.expected)
            << c.section << "/" << c.key;
    }
    EXPECT_EQ(ReadProfileString("A", "key", "fb", 100, dir.File("absent.ini")), "fb");
}

TEST_F(ProfileTest, FirstWriteCreatesFileAndSections) {
    EXPECT_FALSE(ProfileFileExists(ini));
    ASSERT_TRUE(WriteProfileString("One", "a", "1", ini));
    ASSERT_TRUE(WriteProfileString("Two", "b", "2", ini));
    ASSERT_TRUE(WriteProfileString("One", "c", "3", ini));
    EXPECT_TRUE(ProfileFileExists(ini));
    EXPECT_EQ(ReadFile(ini), "[One]\na=1\nc=3\n[Two]\nb=2\n");
}

TEST_F(ProfileTest, ReplacesInPlaceAndKeepsEverythingElse) {
    const std::string original = "; settings\r\n[COM_SETTING]\r\nPortNum=COM1\r\nCustom=x\r\n\r\n"
                                 "[Other]\r\nPortNum=untouched\r\n";
    WriteFile(ini, original);
    ASSERT_TRUE(WriteProfileString("com_setting", "portnum", "COM5", ini));
    ASSERT_TRUE(WriteProfileString("COM_SETTING", "BitRate", "9600", ini));
    EXPECT_EQ(ReadFile(ini), "; settings\r\n[COM_SETTING]\r\nportnum=COM5\r\nCustom=x\r\n"
                             "BitRate=9600\r\n\r\n[Other]\r\nPortNum=untouched\r\n");
    EXPECT_EQ(ReadProfileString("COM_SETTING", "PortNum", "", 10, ini), "COM5");
}

TEST_F(ProfileTest, LastLineWithoutLineEnding) {
    WriteFile(ini, "[S]\nk=v");
    ASSERT_TRUE(WriteProfileString("S", "n", "w", ini));
    EXPECT_EQ(ReadFile(ini), "[S]\nk=v\nn=w\n");
}

TEST_F(ProfileTest, FailedWriteLeavesTheFileAlone) {
    std::filesystem::create_directory(ini); // a directory where the file should be
    EXPECT_FALSE(WriteProfileString("S", "k", "v", ini));
    EXPECT_TRUE(std::filesystem::is_directory(ini));
    EXPECT_FALSE(WriteProfileString("S", "k", "v", dir.File("no/such/dir.ini")));
}

TEST_F(ProfileTest, WritesLeaveNoTemporaryFilesAndKeepRights) {
    WriteFile(ini, "[S]\nk=v\n");
    chmod(ini.c_str(), 0640);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(WriteProfileString("S", "k", std::to_string(i), ini));
    }
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadProfileString("S", "k", "", 10, ini), "19");
}

} // namespace
