/*
 * Exercises INI files at three levels: calls that read or write one key by path, ProfileDocument,
 * which edits text in memory, and ProfileStore, which answers from memory and writes its pending
 * changes later. A store is loaded first; Set and Remove then queue changes, and Flush, the delay
 * or the destructor applies them to the file as it is at that moment. Writing replaces the file
 * through a temporary one under a lock on its folder. Because bytes that were not changed must
 * survive, the tests compare whole files, including line endings and text in other code pages.
 */
#include "platform/Profile.h"
#include "platform/ProfileStore.h"

#include "tests/support/TempDir.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr uid_t OTHER_USER = 65534; // nobody

class ProfileTest : public ::testing::Test {
protected:
    // Must stay above ini: members are initialised in the order of their declaration, and ini is
    // built from dir. GoogleTest makes a new fixture for each test, so no files carry over.
    TempDir dir;
    std::string ini = dir.File("test.ini");
};

TEST_F(ProfileTest, ReadsValuesWithFallbacksAndCuts) {
    // Spaces around a key and around its value do not count, but those inside the value stay: "
    // Spaced  =  padded value  " is the key "Spaced" with "padded value".
    WriteFile(ini, "[A]\nkey=value\nempty=\n  Spaced  =  padded value  \n[b]\nKEY=other\n");
    struct Case {
        const char* section;
        const char* key;
        // The most characters returned, for the fallback as well: "value" cut to 3 is "val", and
        // "fb" cut to 1 is "f".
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
    // [Two] already follows by now, so c=3 has to be inserted at the end of [One] and not appended
    // to the file.
    ASSERT_TRUE(WriteProfileString("One", "c", "3", ini));
    EXPECT_TRUE(ProfileFileExists(ini));
    EXPECT_EQ(ReadFile(ini), "[One]\na=1\nc=3\n[Two]\nb=2\n");
}

TEST_F(ProfileTest, ReplacesInPlaceAndKeepsEverythingElse) {
    const std::string original = "; settings\r\n[COM_SETTING]\r\nPortNum=COM1\r\nCustom=x\r\n\r\n"
                                 "[Other]\r\nPortNum=untouched\r\n";
    WriteFile(ini, original);
    // Names match without regard to case. The replaced line takes the caller's spelling, so
    // PortNum becomes portnum, while the section header keeps its own.
    ASSERT_TRUE(WriteProfileString("com_setting", "portnum", "COM5", ini));
    // A new key goes below the last line of the section, ahead of the blank line that sets off
    // [Other], and takes over the CRLF of the file.
    ASSERT_TRUE(WriteProfileString("COM_SETTING", "BitRate", "9600", ini));
    EXPECT_EQ(ReadFile(ini), "; settings\r\n[COM_SETTING]\r\nportnum=COM5\r\nCustom=x\r\n"
                             "BitRate=9600\r\n\r\n[Other]\r\nPortNum=untouched\r\n");
    EXPECT_EQ(ReadProfileString("COM_SETTING", "PortNum", "", 10, ini), "COM5");
}

TEST_F(ProfileTest, LastLineWithoutLineEnding) {
    // The last line has no line ending, so one must be added before the new key; otherwise the two
    // would run together as "k=vn=w".
    WriteFile(ini, "[S]\nk=v");
    ASSERT_TRUE(WriteProfileString("S", "n", "w", ini));
    EXPECT_EQ(ReadFile(ini), "[S]\nk=v\nn=w\n");
}

TEST_F(ProfileTest, FailedWriteLeavesTheFileAlone) {
    std::filesystem::create_directory(ini); // a directory where the file should be
    EXPECT_FALSE(WriteProfileString("S", "k", "v", ini));
    EXPECT_TRUE(std::filesystem::is_directory(ini));
    // Missing parent folders are not created; the write just fails.
    EXPECT_FALSE(WriteProfileString("S", "k", "v", dir.File("no/such/dir.ini")));
}

TEST_F(ProfileTest, WritesLeaveNoTemporaryFilesAndKeepRights) {
    WriteFile(ini, "[S]\nk=v\n");
    // Replacing puts a new file in the place of the old one, so the mode has to be carried over.
    // 0640 differs from the 0600 that mkstemp gives a temporary file, which makes a lost mode
    // visible.
    chmod(ini.c_str(), 0640);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(WriteProfileString("S", "k", std::to_string(i), ini));
    }
    int entries = 0;
    // The iterator lists names with a leading dot too, so a leftover temporary would raise the
    // count above 1.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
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
    // Growing a file this way fills it with zero bytes, so it passes the limit by a single byte
    // without that much data being written. The file below has exactly the limit and must still be
    // read.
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
        // Bounds the time of a read that does return, such as one that goes through far more data
        // than the limit allows.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
        // Missing is left out because a write would create that file, and Read because a write
        // there would succeed.
        if (c.result != ProfileRead::Read && c.result != ProfileRead::Missing) {
            // Never replaced either.
            EXPECT_FALSE(WriteProfileString("S", "k", "w", c.path)) << c.path;
        }
    }
    // The refused writes must leave the objects as they were: a rename over the path would have
    // put a regular file in place of the FIFO or the link.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(zero));
    EXPECT_EQ(fs::file_size(large), PROFILE_MAX_BYTES + 1);
}

TEST_F(ProfileTest, ALinkStaysALinkAndItsTargetIsReplacedInItsOwnDirectory) {
    namespace fs = std::filesystem;
    TempDir elsewhere;
    const std::string target = elsewhere.File("real.ini");
    WriteFile(target, "[S]\r\nk=v\r\n");
    // A rename onto this path would replace the link and leave real.ini as it was. The link has to
    // be resolved first and the file at its end replaced.
    fs::create_symlink(target, ini);
    // And a chain: a relative link to the link.
    const std::string chain = dir.File("chain.ini");
    fs::create_symlink("test.ini", chain);
    ASSERT_TRUE(WriteProfileString("S", "k", "w", ini));
    // Goes from chain.ini over test.ini to real.ini, so both writes end up in the same file, and
    // the new line takes its CRLF.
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
    // Only real.ini may be left. The temporary belongs in this folder and not in the link's, since
    // a rename cannot cross file systems.
    EXPECT_EQ(entries, 1);
    // A dangling link: its target is made.
    const std::string missing = elsewhere.File("new.ini");
    const std::string dangling = dir.File("dangling.ini");
    fs::create_symlink(missing, dangling);
    ASSERT_TRUE(WriteProfileString("S", "k", "1", dangling));
    EXPECT_TRUE(fs::is_symlink(dangling));
    // With no earlier line to copy an ending from, a new file gets plain LF.
    EXPECT_EQ(ReadFile(missing), "[S]\nk=1\n");
}

TEST_F(ProfileTest, AFileWithoutWritePermissionIsNeverReplacedEvenByRoot) {
    WriteFile(ini, "[S]\nk=v\n");
    // A rename asks for write permission on the folder and not on the file, and root passes the
    // file check anyway. The refusal must therefore come from the mode bits, for both ways of
    // writing.
    for (mode_t mode : {0444, 0400, 0000}) {
        ASSERT_EQ(chmod(ini.c_str(), mode), 0);
        EXPECT_FALSE(WriteProfileString("S", "k", "w", ini)) << std::oct << mode;
        EXPECT_FALSE(ReplaceFileAtomically(ini, "x")) << std::oct << mode;
        // Rights are given back before reading, as a user other than root could not open the file
        // with mode 0000.
        ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
        EXPECT_EQ(ReadFile(ini), "[S]\nk=v\n") << std::oct << mode;
    }
    ASSERT_EQ(chmod(ini.c_str(), 0200), 0); // write but not read: not read, so not replaced
    // Root can read the file in spite of mode 0200, so the refusal is expected for other users
    // only.
    if (geteuid() != 0) {
        EXPECT_FALSE(WriteProfileString("S", "k", "w", ini));
    }
    ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
    EXPECT_TRUE(WriteProfileString("S", "k", "w", ini));
}

TEST_F(ProfileTest, StaleTemporariesOfAKilledWriterAreRemoved) {
    namespace fs = std::filesystem;
    WriteFile(ini, "[S]\nk=v\n");
    // A temporary is named with a dot, the file's name, a dot and six characters. The first two
    // fit and are old; the other names each differ in one respect: fresh in age, other in the file
    // it belongs to, longer in having seven characters.
    const std::string old1 = dir.File(".test.ini.Ab12Cd");
    const std::string old2 = dir.File(".test.ini.zzzzzz");
    const std::string fresh = dir.File(".test.ini.FRESH1");
    const std::string other = dir.File(".other.ini.Ab12Cd");
    const std::string longer = dir.File(".test.ini.Ab12Cd7");
    for (const std::string& f : {old1, old2, fresh, other, longer}) {
        WriteFile(f, "[S]\nk=");
    }
    // Twice the 60 seconds passed to RemoveStaleTemporaries below, so slow test runs do not
    // matter. Both access and modification time are set.
    const timespec twoMinutesAgo[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    for (const std::string& f : {old1, old2, other, longer}) {
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), twoMinutesAgo, 0), 0);
    }
    // Another user's file of that name is not ours to remove.
    const std::string theirs = dir.File(".test.ini.Th31rs");
    if (geteuid() == 0) {
        WriteFile(theirs, "[S]\nk=");
        ASSERT_EQ(utimensat(AT_FDCWD, theirs.c_str(), twoMinutesAgo, 0), 0);
        ASSERT_EQ(chown(theirs.c_str(), OTHER_USER, OTHER_USER), 0);
    }
    // The return value counts the files removed, here old1 and old2.
    EXPECT_EQ(RemoveStaleTemporaries(ini, 60), 2);
    // As root the file was made and must survive; for other users it does not exist, so both sides
    // are false.
    EXPECT_EQ(fs::exists(theirs), geteuid() == 0);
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
        // Repeated changes to one key collapse into its latest value, so one flush writes 999 and
        // none of the values before it.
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
        // The short delay lets the store write by itself while the test waits.
        ProfileStore store(ini, std::chrono::milliseconds(20));
        ASSERT_EQ(store.Load(), ProfileRead::Read);
        store.Set("T", "a", "2");
        // Polls up to 250 times with 20 ms between, about 5 seconds, and stops as soon as the
        // value is in the file. A slow machine thus costs time but does not fail the test.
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
    // False tells the caller that the change will not be kept; the flush below then has nothing to
    // write to the FIFO.
    EXPECT_FALSE(store.Set("S", "k", "v"));
    store.Flush();
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(ProfileTest, NewKeysGoAfterTheSectionsLastLineAndEveryOtherByteStays) {
    struct Case {
        const char* name;
        std::string before;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    const std::string gbk = "\xC4\xE3\xBA\xC3 \xCA\xC0\xBD\xE7"; // 你好 世界 in GBK
    // When a section name occurs twice, lookups cover both: an existing key is replaced where it
    // first appears, even in the second section, while a new key goes into the first. Changed
    // lines keep their own line ending, and a line whose value is already equal keeps its spacing
    // too.
    const Case cases[] = {
        {"after a comment, before blank lines", "[S]\nk=v\n; c\n\n\n[T]\n", "S", "n", "w",
         "[S]\nk=v\n; c\nn=w\n\n\n[T]\n"},
        {"header alone at the end", "[S]", "S", "n", "w", "[S]\nn=w\n"},
        {"into the first of two sections of one name", "[S]\na=1\n[T]\n[s]\na=2\n", "s", "c", "3",
         "[S]\na=1\nc=3\n[T]\n[s]\na=2\n"},
        {"the first key of a name is the one replaced", "[S]\na=1\n[T]\n[s]\na=2\nb=3\n", "S", "a",
         "9", "[S]\na=9\n[T]\n[s]\na=2\nb=3\n"},
        {"a key of the second section of a name", "[S]\na=1\n[s]\nb=3\n", "S", "b", "4",
         "[S]\na=1\n[s]\nb=4\n"},
        {"CRLF, GBK bytes, no final line ending",
         "; " + gbk + "\r\n[SEND]\r\nSendString0=" + gbk + "\r\n x = y \r\n\r\n[CMD]\r\nCmd=" + gbk,
         "SEND", "HexSend0", "1",
         "; " + gbk + "\r\n[SEND]\r\nSendString0=" + gbk +
             "\r\n x = y \r\nHexSend0=1\r\n\r\n[CMD]\r\nCmd=" + gbk},
        {"a line keeps its own ending", "[S]\r\na=1\nb=2\r\n", "S", "a", "9",
         "[S]\r\na=9\nb=2\r\n"},
        {"an equal value leaves the line as it is", "[S]\n  A =  1 \n", "S", "a", "1",
         "[S]\n  A =  1 \n"},
        {"keys before any section are no keys", "k=v\n", "S", "k", "w", "k=v\n[S]\nk=w\n"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[COM_SETTING]\r\nBitRate=9600\r\n", "COM_SETTING",
         "PortNum", "COM3", "\xEF\xBB\xBF[COM_SETTING]\r\nBitRate=9600\r\nPortNum=COM3\r\n"},
    };
    for (const Case& c : cases) {
        WriteFile(ini, c.before);
        ASSERT_TRUE(WriteProfileString(c.section, c.key, c.value, ini)) << c.name;
        EXPECT_EQ(ReadFile(ini), c.after) << c.name;
        // Reading back shows that the reader picks the same line the writer changed, which matters
        // when a key occurs twice.
        EXPECT_EQ(ReadProfileString(c.section, c.key, "", 100, ini), c.value) << c.name;
    }
    // The section before a byte-order mark is found, and a change there makes no second one.
    WriteFile(ini, "\xEF\xBB\xBF[COM_SETTING]\nBitRate=9600\n");
    EXPECT_EQ(ReadProfileString("COM_SETTING", "BitRate", "", 100, ini), "9600");
    ASSERT_TRUE(WriteProfileString("COM_SETTING", "BitRate", "19200", ini));
    EXPECT_EQ(ReadFile(ini), "\xEF\xBB\xBF[COM_SETTING]\nBitRate=19200\n");
}

TEST_F(ProfileTest, UTF16FilesAreNeitherReadNorWritten) {
    for (const bool littleEndian : {true, false}) {
        // These are the UTF-16 byte-order marks, FF FE for little-endian and FE FF for big-endian.
        std::string text = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
        for (char c : std::string_view("[S]\r\nk=v\r\n")) {
            // Each ASCII character becomes two bytes, with the zero after it or before it: 'k' is
            // 6B 00 or 00 6B. The braced list is needed because a zero byte inside a plain C
            // string would end it.
            text += littleEndian ? std::string{c, '\0'} : std::string{'\0', c};
        }
        WriteFile(ini, text);
        EXPECT_EQ(ReadProfileFile(ini).result, ProfileRead::Utf16);
        EXPECT_EQ(ReadProfileString("S", "k", "fb", 10, ini), "fb");
        EXPECT_FALSE(WriteProfileString("S", "k", "w", ini));
        ProfileStore store(ini);
        EXPECT_EQ(store.Load(), ProfileRead::Utf16);
        // Refused already in memory, so the flush has no change to write and the bytes stay the
        // same.
        EXPECT_FALSE(store.Set("S", "k", "w"));
        store.Flush();
        EXPECT_EQ(ReadFile(ini), text);
    }
}

TEST_F(ProfileTest, ALargeFileIsReadWholeAndChangedInPlace) {
    std::string keys;
    for (int i = 0; i < 30000; ++i) {
        keys += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    }
    // 14 MiB of blank lines, 14,680,064 bytes, lie between the first [A] and the rest, so a reader
    // that stops early misses the later sections. The assertion below keeps the whole text within
    // the size limit.
    const std::string blank(14u << 20, '\n');
    const std::string text = "[A]\na=1\n" + blank + "[COM_SETTING]\r\nBitRate=9600\r\n" + keys +
                             "[A]\nb=2\n" + blank.substr(0, 1000);
    ASSERT_LE(text.size(), PROFILE_MAX_BYTES);
    WriteFile(ini, text);
    auto doc = ProfileDocument::Load(ini);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Find("A", "a"), "1");
    EXPECT_EQ(doc->Find("com_setting", "bitrate"), "9600");
    EXPECT_EQ(doc->Find("COM_SETTING", "k0"), "0");
    EXPECT_EQ(doc->Find("COM_SETTING", "k29999"), "29999");
    EXPECT_EQ(doc->Find("A", "b"), "2"); // in the second section of the name
    // k5 stands in [COM_SETTING], which lies between the two [A] sections; joining those two must
    // not take in what is between them.
    EXPECT_EQ(doc->Find("A", "k5"), std::nullopt);
    EXPECT_EQ(doc->Text(), text);
    // A new key goes after the first [A]'s last line, before the blank ones.
    ASSERT_TRUE(WriteProfileString("A", "c", "3", ini));
    ASSERT_TRUE(WriteProfileString("COM_SETTING", "k15000", "x", ini));
    std::string expected = text;
    // "[A]\n" and "a=1\n" are 4 bytes each, so offset 8 is directly after the section's last line.
    expected.insert(8, "c=3\n");
    // The search includes the newlines on both sides so that the whole line matches; adding 1
    // steps over the first one. "k15000=15000" is 12 characters long.
    expected.replace(expected.find("\nk15000=15000\n") + 1, 12, "k15000=x");
    // A plain comparison, since EXPECT_EQ would print megabytes of text on failure.
    EXPECT_TRUE(ReadFile(ini) == expected);
}

TEST_F(ProfileTest, EachWriteChangesOnlyItsKeysInTheFileAsItIsThen) {
    WriteFile(ini, "[COM_SETTING]\nBitRate=9600\nBitRateList=300,9600\n");
    ProfileStore store(ini, std::chrono::milliseconds(100000));
    ASSERT_EQ(store.Load(), ProfileRead::Read);
    store.Set("COM_SETTING", "BitRate", "19200");
    store.Flush();
    // A hand edit while the program runs.
    WriteFile(ini, "; mine\n[COM_SETTING]\nBitRate=19200\nBitRateList=300,9600,31250\n"
                   "[Other]\nx=1\n");
    // PortNum must go below the edited BitRateList line, and [New] at the end. Writing the store's
    // own copy back would lose 31250, the comment and [Other].
    store.Set("COM_SETTING", "PortNum", "COM3");
    store.Set("New", "n", "1");
    store.Flush();
    EXPECT_EQ(ReadFile(ini), "; mine\n[COM_SETTING]\nBitRate=19200\nBitRateList=300,9600,31250\n"
                             "PortNum=COM3\n[Other]\nx=1\n[New]\nn=1\n");
    EXPECT_EQ(store.Find("COM_SETTING", "BitRateList"), "300,9600"); // what it read, with its own
    // A file that became unreadable is not written; its changes wait for the next write.
    std::filesystem::remove(ini);
    // Stands for a file that cannot be read when the flush comes. Without a writer on the FIFO, a
    // plain blocking open would hang here.
    ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    store.Set("COM_SETTING", "BitRate", "38400");
    store.Flush();
    EXPECT_TRUE(std::filesystem::is_fifo(ini));
    std::filesystem::remove(ini);
    WriteFile(ini, "[COM_SETTING]\nBitRate=1\n");
    store.Set("COM_SETTING", "DataBits", "7");
    store.Flush();
    // The 38400 held back by the failed write goes out together with DataBits. It replaces the 1
    // in the file because that key still has a change waiting.
    EXPECT_EQ(ReadFile(ini), "[COM_SETTING]\nBitRate=38400\nDataBits=7\n");
}

// A removal takes the key's lines and nothing else: every other byte, line ending and code page
// stays, and the section's header stays too.
TEST_F(ProfileTest, RemovingAKeyTakesOnlyItsLines) {
    struct Case {
        const char* name;
        std::string before;
        const char* section;
        const char* key;
        // What Remove returns: whether a line was taken out. An absent key gives false and leaves
        // the text as it was.
        bool removed;
        std::string after;
    };
    const std::string gbk = "\xC4\xE3\xBA\xC3 \xCA\xC0\xBD\xE7"; // 你好 世界 in GBK
    const Case cases[] = {
        {"CRLF, GBK bytes, no final line ending",
         "; " + gbk + "\r\n[SEND]\r\nSendString0=" + gbk +
             "\r\nHexSend0=1\r\n\r\n[CMD]\r\nCmd=" + gbk,
         "SEND", "hexsend0", true,
         "; " + gbk + "\r\n[SEND]\r\nSendString0=" + gbk + "\r\n\r\n[CMD]\r\nCmd=" + gbk},
        {"the last line, without a line ending", "[S]\r\na=1\r\nb=2", "S", "b", true,
         "[S]\r\na=1\r\n"},
        {"the header stays when the section empties", "[S]\na=1\n[T]\nx=1\n", "s", "A", true,
         "[S]\n[T]\nx=1\n"},
        {"every line of the name, in both sections of it", "[S]\na=1\nb=2\n[s]\nA=3\n", "S", "a",
         true, "[S]\nb=2\n[s]\n"},
        {"the same key of another section stays", "[S]\na=1\n[T]\na=2\n", "T", "a", true,
         "[S]\na=1\n[T]\n"},
        {"an absent key changes nothing", "[S]\r\na=1\r\n", "S", "b", false, "[S]\r\na=1\r\n"},
        {"an absent section changes nothing", "[S]\na=1\n", "T", "a", false, "[S]\na=1\n"},
        {"keys before any section are no keys", "a=1\n[S]\n", "S", "a", false, "a=1\n[S]\n"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\na=1\nb=2\n", "S", "a", true,
         "\xEF\xBB\xBF[S]\nb=2\n"},
    };
    for (const Case& c : cases) {
        ProfileDocument doc(c.before);
        // Lines of the name are removed in all sections of that name. With one left behind, Find
        // below would return the later value, such as 3 from the second [s], and the key would
        // seem to change instead of going.
        EXPECT_EQ(doc.Remove(c.section, c.key), c.removed) << c.name;
        EXPECT_EQ(doc.Text(), c.after) << c.name;
        EXPECT_EQ(doc.Find(c.section, c.key), std::nullopt) << c.name;
        // Through the file, read as it is at that moment.
        WriteFile(ini, c.before);
        // The last field marks the change as a removal, so its value stays empty. The call
        // succeeds for an absent key too, unlike Remove on the document, because there is nothing
        // left to do.
        ASSERT_TRUE(StoreProfileChanges(ini, {ProfileChange{c.section, c.key, {}, true}}))
            << c.name;
        EXPECT_EQ(ReadFile(ini), c.after) << c.name;
    }
    // The index stays right after a removal: other keys are found, new ones go where they would.
    ProfileDocument doc("[S]\na=1\nb=2\n[T]\nc=3\n");
    ASSERT_TRUE(doc.Remove("S", "a"));
    EXPECT_EQ(doc.Find("S", "b"), "2");
    EXPECT_EQ(doc.Find("T", "c"), "3");
    // The removed key counts as new, so it goes to the end of its section, after b, and not back
    // to its old place.
    EXPECT_TRUE(doc.Set("S", "a", "4"));
    EXPECT_TRUE(doc.Set("T", "d", "5"));
    EXPECT_EQ(doc.Text(), "[S]\nb=2\na=4\n[T]\nc=3\nd=5\n");
    EXPECT_EQ(doc.Entries("s"),
              (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "4"}}));
}

TEST_F(ProfileTest, APendingRemovalIsAppliedToTheFileAsItIsThen) {
    WriteFile(ini, "[NET]\nCOM21=tcp://a:1\nCOM22=tcp://b:2\n");
    ProfileStore store(ini, std::chrono::milliseconds(100000)); // only Flush writes here
    ASSERT_EQ(store.Load(), ProfileRead::Read);
    // The store's memory changes at once, while the file waits for the flush.
    EXPECT_TRUE(store.Remove("NET", "COM21"));
    EXPECT_EQ(store.Find("NET", "COM21"), std::nullopt);
    EXPECT_EQ(ReadFile(ini), "[NET]\nCOM21=tcp://a:1\nCOM22=tcp://b:2\n"); // not yet
    // A hand edit meanwhile stays.
    WriteFile(ini, "; mine\n[NET]\nCOM21=tcp://a:1\nCOM22=tcp://c:3\nCOM23=tcp://d:4\n");
    // The removal is applied by name to the edited file, so COM21 goes while the new COM22 value,
    // COM23 and the comment stay.
    store.Flush();
    EXPECT_EQ(ReadFile(ini), "; mine\n[NET]\nCOM22=tcp://c:3\nCOM23=tcp://d:4\n");
    // A key set and then removed before the write is not written; removed and set again, it is.
    store.Set("NET", "COM24", "tcp://e:5");
    store.Remove("NET", "COM24");
    store.Remove("NET", "COM22");
    store.Set("NET", "COM22", "tcp://f:6");
    store.Flush();
    // COM22 returns as a new line after COM23, not in its old place, so the removal acts on the
    // file although a set follows it. COM24 leaves no trace.
    EXPECT_EQ(ReadFile(ini), "; mine\n[NET]\nCOM23=tcp://d:4\nCOM22=tcp://f:6\n");
    // An absent key writes nothing: the file as edited by hand stays byte for byte.
    WriteFile(ini, "[NET]\r\nCOM25=x\r\n");
    // True although no such key exists: false is for a store that cannot be written. The CRLF
    // below shows that the file was left alone.
    EXPECT_TRUE(store.Remove("NET", "COM99"));
    store.Flush();
    EXPECT_EQ(ReadFile(ini), "[NET]\r\nCOM25=x\r\n");
    // What could not be read is never written.
    const std::string fifo = dir.File("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ProfileStore closed(fifo);
    EXPECT_EQ(closed.Load(), ProfileRead::NotRegular);
    EXPECT_FALSE(closed.Remove("S", "k"));
}

TEST_F(ProfileTest, TwoStoresOnOneFileKeepEachOthersChanges) {
    WriteFile(ini, "[S]\n");
    ProfileStore a(ini, std::chrono::milliseconds(100000));
    ProfileStore b(ini, std::chrono::milliseconds(100000));
    ASSERT_EQ(a.Load(), ProfileRead::Read);
    ASSERT_EQ(b.Load(), ProfileRead::Read);
    // Both stores loaded the file while it was empty, so neither has the other's keys in memory.
    // If a flush wrote its own copy in place of merging into the file, each round would wipe out
    // the other's keys.
    for (int i = 0; i < 20; ++i) {
        a.Set("S", "a" + std::to_string(i), std::to_string(i));
        a.Flush();
        b.Set("S", "b" + std::to_string(i), std::to_string(i));
        b.Flush();
    }
    auto doc = ProfileDocument::Load(ini);
    ASSERT_TRUE(doc);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(doc->Find("S", "a" + std::to_string(i)), std::to_string(i));
        EXPECT_EQ(doc->Find("S", "b" + std::to_string(i)), std::to_string(i));
    }
}

TEST_F(ProfileTest, TwoProcessesWritingAtOnceLoseNothing) {
    WriteFile(ini, "[S]\n");
    // Serves as a starting gate: both children wait in read until the last write end is closed,
    // and read then returns 0.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            // The child holds a copy of the write end. Left open, it would keep the pipe alive and
            // the read below would wait forever.
            close(go[1]);
            char c;
            [[maybe_unused]] const ssize_t n = read(go[0], &c, 1); // both start together
            ProfileStore store(ini, std::chrono::milliseconds(0));
            if (store.Load() != ProfileRead::Read) {
                // _exit ends the child without returning to GoogleTest, which would otherwise run
                // on in two processes. Code 2 shows that the load failed, 0 that the loop was
                // finished.
                _exit(2);
            }
            for (int i = 0; i < 20; ++i) {
                // The writers use different sections, and [T] does not exist at the start, so the
                // first write to it has to add the section while the other process is changing
                // [S].
                store.Set(w == 0 ? "S" : "T", "k" + std::to_string(i), std::to_string(i));
                store.Flush();
            }
            _exit(0);
        }
    }
    close(go[0]);
    // Closes the last write end, as the children closed or will close theirs.
    close(go[1]); // the start
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto doc = ProfileDocument::Load(ini);
    ASSERT_TRUE(doc);
    int present = 0;
    for (const char* section : {"S", "T"}) {
        for (int i = 0; i < 20; ++i) {
            // A match counts as 1, so two sections of 20 keys give 40. A change lost between one
            // process's read and its replacement would lower the sum.
            present += doc->Find(section, "k" + std::to_string(i)) == std::to_string(i);
        }
    }
    EXPECT_EQ(present, 40) << ReadFile(ini);
}

TEST_F(ProfileTest, AWriteWaitsForTheLockOnTheFolder) {
    WriteFile(ini, "[S]\nk=v\n");
    ProfileStore store(ini, std::chrono::milliseconds(0));
    ASSERT_EQ(store.Load(), ProfileRead::Read);
    // The folder is locked and not the file, because a rename puts a new file in place: a lock on
    // the old one would no longer hold off the next writer.
    const int folder = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // flock belongs to the open file description, so it also holds off a descriptor that the same
    // process opens separately.
    ASSERT_EQ(flock(folder, LOCK_EX), 0); // another writer in the middle of its change
    store.Set("S", "k", "w");
    // Runs in its own thread because Flush blocks until the lock is released, which happens
    // further down.
    std::thread flush([&] { store.Flush(); });
    // Gives the flush time to write if it ignored the lock. The join after the unlock makes sure
    // the write is done before the file is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadFile(ini), "[S]\nk=v\n");
    ASSERT_EQ(flock(folder, LOCK_UN), 0);
    flush.join();
    EXPECT_EQ(ReadFile(ini), "[S]\nk=w\n");
    close(folder);
    int entries = 0; // and no lock file
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(ProfileTest, OnlyTheUsersOwnFilesAreReplacedAndOnlyThroughLinksTheKernelWouldTrust) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool needsRoot;
        // Makes the case: the path to write, and the file that must keep its bytes (or be
        // written, when it may be).
        std::function<std::pair<std::string, std::string>(const TempDir&, const TempDir&)> make;
        bool written;
        ProfileRead::Result read;
    };
    const Case cases[] = {
        {"a link another user planted to a file of ours", true,
         [](const TempDir& d, const TempDir& elsewhere) {
             // The target belongs to the current user and could be written, so the owner of the
             // link is the one reason to refuse. Reading is refused as well, with UntrustedLink.
             WriteFile(elsewhere.File("passwd"), "root:x:0:0\n");
             fs::create_symlink(elsewhere.File("passwd"), d.File("TARVO.ini"));
             [[maybe_unused]] int r = lchown(d.File("TARVO.ini").c_str(), OTHER_USER, OTHER_USER);
             return std::make_pair(d.File("TARVO.ini"), elsewhere.File("passwd"));
         },
         false, ProfileRead::UntrustedLink},
        {"a file another user owns, writable by all", true,
         [](const TempDir& d, const TempDir&) {
             WriteFile(d.File("TARVO.ini"), "[S]\nk=v\n");
             // The mode allows everyone to write, so the owner decides. Reading is still allowed,
             // as the expected result Read shows; ownership of the file itself matters for
             // writing.
             chmod(d.File("TARVO.ini").c_str(), 0666);
             [[maybe_unused]] int r = chown(d.File("TARVO.ini").c_str(), OTHER_USER, OTHER_USER);
             return std::make_pair(d.File("TARVO.ini"), d.File("TARVO.ini"));
         },
         false, ProfileRead::Read},
        {"our own read-only file", false,
         [](const TempDir& d, const TempDir&) {
             WriteFile(d.File("TARVO.ini"), "[S]\nk=v\n");
             chmod(d.File("TARVO.ini").c_str(), 0444);
             return std::make_pair(d.File("TARVO.ini"), d.File("TARVO.ini"));
         },
         false, ProfileRead::Read},
        {"our own link", false,
         [](const TempDir& d, const TempDir& elsewhere) {
             WriteFile(elsewhere.File("real.ini"), "[S]\nk=v\n");
             fs::create_symlink(elsewhere.File("real.ini"), d.File("TARVO.ini"));
             return std::make_pair(d.File("TARVO.ini"), elsewhere.File("real.ini"));
         },
         true, ProfileRead::Read},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            // Goes on to the next case, where GTEST_SKIP would end the whole test and leave out
            // the cases that need no root.
            continue;
        }
        TempDir d;
        TempDir elsewhere;
        // path is what gets written to, and kept is the file whose bytes are compared; they differ
        // when path is a link.
        const auto [path, kept] = c.make(d, elsewhere);
        const std::string before = ReadFile(kept);
        const bool wasLink = fs::is_symlink(path);
        EXPECT_EQ(ReadProfileFile(path).result, c.read) << c.name;
        EXPECT_EQ(WriteProfileString("S", "k", "w", path), c.written) << c.name;
        // Replaces the whole contents without looking at sections, yet has to follow the same
        // rules on owners, modes and links.
        EXPECT_EQ(ReplaceFileAtomically(path, "x"), c.written) << c.name;
        // Holds in both directions: a refused write leaves the bytes equal, and an accepted one
        // must have changed them, here finally to "x".
        EXPECT_EQ(ReadFile(kept) == before, !c.written) << c.name;
        EXPECT_EQ(fs::is_symlink(path), wasLink) << c.name;
    }
}

TEST_F(ProfileTest, ARootFileIsNotReplacedForAnotherUserWhoMayWriteTheFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    // Lets the other user create and rename files in the folder, so the kernel would not stop a
    // replacement.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    WriteFile(ini, "[S]\nk=v\n");
    ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
    // Giving up root cannot be undone, so it happens in a child, and the parent stays root to
    // check the result.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do so. The exit code is 2 if the switch fails, 1 if either write claims success, and 0
        // if both are refused.
        if (setgid(OTHER_USER) != 0 || setuid(OTHER_USER) != 0) {
            _exit(2);
        }
        // The folder lets this user rename a file over root's one: it must not.
        _exit(WriteProfileString("S", "k", "w", ini) || ReplaceFileAtomically(ini, "x") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(ini), "[S]\nk=v\n");
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // A file renamed into place would belong to the other user, so the owner reveals a replacement
    // even if the bytes were the same.
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace
