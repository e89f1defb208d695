#include "platform/Profile.h"
#include "platform/ProfileStore.h"

#include "tests/support/TempDir.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(ProfileTest, OnlyRegularFilesOfSettingsSizeAreRead) {
    namespace fs = std::filesystem;
    const std::string fifo = dir.File("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir.File("zero.ini");
    fs::create_symlink("/dev/zero", zero);
    const std::string large = dir.File("large.ini");
    WriteFile(large, "[S]\nk=v\n");
    fs::resize_file(large, PROFILE_MAX_BYTES + 1);
    const std::string limit = dir.File("limit.ini");
    WriteFile(limit, "[S]\nk=v\n");
    fs::resize_file(limit, PROFILE_MAX_BYTES);
    const std::string folder = dir.File("folder.ini");
    fs::create_directory(folder);
    WriteFile(ini, "[S]\nk=v\n");
    const std::string link = dir.File("link.ini");
    fs::create_symlink(ini, link);
    struct Case {
        std::string path;
        ProfileRead::Result result;
    };
    const Case cases[] = {
        {fifo, ProfileRead::NotRegular}, // would wait for a writer forever
        {zero, ProfileRead::NotRegular}, // would read until memory runs out
        {"/dev/null", ProfileRead::NotRegular},
        {folder, ProfileRead::NotRegular},
        {large, ProfileRead::TooLarge},
        {limit, ProfileRead::Read},
        {ini, ProfileRead::Read},
        {link, ProfileRead::Read},
        {dir.File("absent.ini"), ProfileRead::Missing},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReadProfileFile(c.path).result, c.result) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
        if (c.result != ProfileRead::Read && c.result != ProfileRead::Missing) {
            // Never replaced either.
            EXPECT_FALSE(WriteProfileString("S", "k", "w", c.path)) << c.path;
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(zero));
    EXPECT_EQ(fs::file_size(large), PROFILE_MAX_BYTES + 1);
}

TEST_F(ProfileTest, ALinkStaysALinkAndItsTargetIsReplacedInItsOwnDirectory) {
    namespace fs = std::filesystem;
    TempDir elsewhere;
    const std::string target = elsewhere.File("real.ini");
    WriteFile(target, "[S]\r\nk=v\r\n");
    fs::create_symlink(target, ini);
    // And a chain: a relative link to the link.
    const std::string chain = dir.File("chain.ini");
    fs::create_symlink("test.ini", chain);
    ASSERT_TRUE(WriteProfileString("S", "k", "w", ini));
    ASSERT_TRUE(WriteProfileString("S", "n", "x", chain));
    EXPECT_TRUE(fs::is_symlink(ini));
    EXPECT_EQ(fs::read_symlink(ini), target);
    EXPECT_TRUE(fs::is_symlink(chain));
    EXPECT_EQ(ReadFile(target), "[S]\r\nk=w\r\nn=x\r\n");
    // No temporary left in either directory.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(elsewhere.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    // A dangling link: its target is made.
    const std::string missing = elsewhere.File("new.ini");
    const std::string dangling = dir.File("dangling.ini");
    fs::create_symlink(missing, dangling);
    ASSERT_TRUE(WriteProfileString("S", "k", "1", dangling));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(ReadFile(missing), "[S]\nk=1\n");
}

TEST_F(ProfileTest, AFileWithoutWritePermissionIsNeverReplacedEvenByRoot) {
    WriteFile(ini, "[S]\nk=v\n");
    for (mode_t mode : {0444, 0400, 0000}) {
        ASSERT_EQ(chmod(ini.c_str(), mode), 0);
        EXPECT_FALSE(WriteProfileString("S", "k", "w", ini)) << std::oct << mode;
        EXPECT_FALSE(ReplaceFileAtomically(ini, "x")) << std::oct << mode;
        ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
        EXPECT_EQ(ReadFile(ini), "[S]\nk=v\n") << std::oct << mode;
    }
    ASSERT_EQ(chmod(ini.c_str(), 0200), 0); // write but not read: not read, so not replaced
    if (geteuid() != 0) {
        EXPECT_FALSE(WriteProfileString("S", "k", "w", ini));
    }
    ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
    EXPECT_TRUE(WriteProfileString("S", "k", "w", ini));
}

TEST_F(ProfileTest, StaleTemporariesOfAKilledWriterAreRemoved) {
    namespace fs = std::filesystem;
    WriteFile(ini, "[S]\nk=v\n");
    const std::string old1 = dir.File(".test.ini.Ab12Cd");
    const std::string old2 = dir.File(".test.ini.zzzzzz");
    const std::string fresh = dir.File(".test.ini.FRESH1");
    const std::string other = dir.File(".other.ini.Ab12Cd");
    const std::string longer = dir.File(".test.ini.Ab12Cd7");
    for (const std::string& f : {old1, old2, fresh, other, longer}) {
        WriteFile(f, "[S]\nk=");
    }
    const timespec twoMinutesAgo[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    for (const std::string& f : {old1, old2, other, longer}) {
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), twoMinutesAgo, 0), 0);
    }
    EXPECT_EQ(RemoveStaleTemporaries(ini, 60), 2);
    EXPECT_FALSE(fs::exists(old1));
    EXPECT_FALSE(fs::exists(old2));
    EXPECT_TRUE(fs::exists(fresh)); // a writer may be about to rename it
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(longer));
    EXPECT_EQ(ReadFile(ini), "[S]\nk=v\n");
}

TEST_F(ProfileTest, StoreChangesInMemoryAndWritesBehind) {
    WriteFile(ini, "; mine\r\n[S]\r\nk=v\r\n");
    {
        ProfileStore store(ini, std::chrono::milliseconds(100000)); // only Flush writes here
        ASSERT_EQ(store.Load(), ProfileRead::Read);
        EXPECT_EQ(store.Find("S", "k"), "v");
        EXPECT_TRUE(store.Set("S", "k", "v")); // the same value: nothing to write
        store.Flush();
        EXPECT_EQ(ReadFile(ini), "; mine\r\n[S]\r\nk=v\r\n");
        for (int i = 0; i < 1000; ++i) {
            store.Set("S", "k", std::to_string(i));
        }
        EXPECT_EQ(store.Find("S", "k"), "999");
        EXPECT_EQ(ReadFile(ini), "; mine\r\n[S]\r\nk=v\r\n"); // not yet
        store.Flush();
        EXPECT_EQ(ReadFile(ini), "; mine\r\n[S]\r\nk=999\r\n");
        store.Set("T", "a", "1");
    } // the end writes what is pending
    EXPECT_EQ(ReadFile(ini), "; mine\r\n[S]\r\nk=999\r\n[T]\r\na=1\r\n");
    {
        ProfileStore store(ini, std::chrono::milliseconds(20));
        ASSERT_EQ(store.Load(), ProfileRead::Read);
        store.Set("T", "a", "2");
        for (int i = 0; i < 250 && ReadFile(ini).find("a=2") == std::string::npos; ++i) {
            usleep(20000);
        }
        EXPECT_NE(ReadFile(ini).find("a=2"), std::string::npos); // written without a flush
    }
    // What could not be read is never written.
    const std::string fifo = dir.File("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ProfileStore store(fifo);
    EXPECT_EQ(store.Load(), ProfileRead::NotRegular);
    EXPECT_FALSE(store.Writable());
    EXPECT_FALSE(store.Set("S", "k", "v"));
    store.Flush();
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

} // namespace
