/*
 * Checks that opening a file for writing accepts regular files of the current user and refuses
 * other things before their contents are touched. Each WriteCase builds its file in a fresh
 * temporary folder; the parameterised test notes what was there, writes through
 * OpenUserFileForWriting and WriteAll, and compares both the errno and the bytes left behind.
 * Cases with another user's files need root, because giving a file away needs it. Two further
 * tests cover opening without O_CREAT and opening for reading.
 */
#include "platform/Files.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr uid_t OTHER_USER = 65534; // nobody

// Opens for writing, writes "new" and reports the errno of a refusal (0 when written).
int WriteNew(const std::string& path, int flags) {
    const int fd = OpenUserFileForWriting(path, flags);
    if (fd < 0) {
        // Read straight after the failed open, before another call can overwrite errno.
        return errno;
    }
    // The result is the error itself, 0 for success, so the close that follows cannot disturb it
    // as it could errno.
    const int error = WriteAll(fd, "new", 3);
    ::close(fd);
    return error;
}

struct WriteCase {
    const char* name;
    bool needsRoot;
    // Makes the case in dir; returns the path to open.
    std::string (*make)(const TempDir& dir);
    int expectedErrno;
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in WriteCase.
// What is not a regular file is refused with EINVAL, a wrong owner or missing write permission
// with EACCES.
const WriteCase WRITE_CASES[] = {
    {"MissingIsCreated", false, [](const TempDir& d) { return d.File("new.txt"); }, 0},
    {"OwnFileIsTruncated", false,
     [](const TempDir& d) {
         WriteFile(d.File("own.txt"), "old contents");
         return d.File("own.txt");
     },
     0},
    {"OwnLinkIsFollowed", false,
     [](const TempDir& d) {
         WriteFile(d.File("target.txt"), "old contents");
         ::symlink("target.txt", d.File("link.txt").c_str());
         // The link holds a relative name, which resolves against the link's own folder and not
         // the working directory.
         return d.File("link.txt");
     },
     0},
    {"FifoIsRefusedWithoutBlocking", false,
     [](const TempDir& d) {
         ::mkfifo(d.File("fifo").c_str(), 0600);
         // An ordinary open for writing waits until a reader opens the FIFO. There is none here,
         // so a blocking open would hang the test.
         return d.File("fifo");
     },
     EINVAL},
    {"FolderIsRefused", false,
     [](const TempDir& d) {
         ::mkdir(d.File("folder").c_str(), 0700);
         return d.File("folder");
     },
     EINVAL},
    {"LinkToDeviceIsRefused", false,
     [](const TempDir& d) {
         ::symlink("/dev/null", d.File("null").c_str());
         // The link is the user's own, so the refusal rests on what it leads to: a character
         // device.
         return d.File("null");
     },
     EINVAL},
    {"ReadOnlyFileStaysSoEvenForRoot", false,
     [](const TempDir& d) {
         // The kernel lets root write despite mode 0444, so for root the EACCES has to come from a
         // look at the mode bits.
         WriteFile(d.File("ro.txt"), "old contents");
         ::chmod(d.File("ro.txt").c_str(), 0444);
         return d.File("ro.txt");
     },
     EACCES},
    {"AnotherUsersFileIsRefused", true,
     [](const TempDir& d) {
         // Mode 0666 would let anyone write, which leaves the owner as the sole ground for
         // refusal.
         WriteFile(d.File("theirs.txt"), "old contents");
         ::chmod(d.File("theirs.txt").c_str(), 0666);
         [[maybe_unused]] int r = ::chown(d.File("theirs.txt").c_str(), OTHER_USER, OTHER_USER);
         return d.File("theirs.txt");
     },
     EACCES},
    {"AnotherUsersLinkIsNotFollowed", true,
     [](const TempDir& d) {
         WriteFile(d.File("mine.txt"), "old contents");
         ::symlink("mine.txt", d.File("planted").c_str());
         // lchown changes the link itself; chown would follow it and give mine.txt away, and the
         // case would then test the wrong owner.
         [[maybe_unused]] int r = ::lchown(d.File("planted").c_str(), OTHER_USER, OTHER_USER);
         return d.File("planted");
     },
     EACCES},
    {"FolderOwnersLinkIsFollowed", true,
     [](const TempDir& d) {
         // The link belongs to another user here too, but that user also owns the folder it is in.
         // Linux makes the same exception in its protected_symlinks rule.
         WriteFile(d.File("mine.txt"), "old contents");
         ::mkdir(d.File("shared").c_str(), 0777);
         ::symlink("../mine.txt", d.File("shared/link").c_str());
         [[maybe_unused]] int r = ::chown(d.File("shared").c_str(), OTHER_USER, OTHER_USER);
         r = ::lchown(d.File("shared/link").c_str(), OTHER_USER, OTHER_USER);
         return d.File("shared/link");
     },
     0},
};

class OpenUserFileTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(OpenUserFileTest, WritesOnlyTheUsersOwnRegularFiles) {
    const WriteCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "making another user's file needs root";
    }
    TempDir dir;
    const std::string path = c.make(dir);
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    // Read only when it is a regular file: reading the FIFO would block. stat follows links, so
    // for a link this is about the target.
    const std::string old = existed && S_ISREG(before.st_mode) ? ReadFile(path) : "";

    // With O_TRUNC given to the kernel's open directly, a file would be emptied before its owner
    // or mode could be checked. The comparison of old contents below detects that.
    EXPECT_EQ(WriteNew(path, O_WRONLY | O_CREAT | O_TRUNC), c.expectedErrno);

    if (c.expectedErrno == 0) {
        EXPECT_EQ(ReadFile(path), "new");
    } else if (existed && S_ISREG(before.st_mode)) {
        EXPECT_EQ(ReadFile(path), old) << "a refused file must not be truncated";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenUserFileTest, ::testing::ValuesIn(WRITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenUserFile, WithoutCreateAMissingFileIsNotMade) {
    TempDir dir;
    EXPECT_EQ(OpenUserFileForWriting(dir.File("absent"), O_WRONLY | O_APPEND), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(::access(dir.File("absent").c_str(), F_OK), 0);
}

TEST(OpenRegularFileForReading, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir dir;
    WriteFile(dir.File("data"), "abc");
    ::mkfifo(dir.File("fifo").c_str(), 0600);
    ::symlink("/dev/zero", dir.File("zero").c_str());

    const int fd = OpenRegularFileForReading(dir.File("data"));
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 3); // blocking again: a read returns the data
    ::close(fd);
    for (const char* name : {"fifo", "zero", ""}) {
        // The FIFO has no writer, so a blocking open for reading would wait here, and /dev/zero
        // would supply bytes without end.
        EXPECT_EQ(OpenRegularFileForReading(dir.File(name)), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
}

} // namespace
