/*
 * Gives tests directories in a chosen state (fresh, full, small, read-only, current) through guard
 * objects that undo the change when they go. A mount or an inode flag that could not be set raises
 * no exception: a member remembers the result, the destructor undoes only what took effect, and
 * the test asks Mounted() or Effective(). Guards that own a TempDir undo their own change in the
 * destructor body, before that member removes the directory.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X's in place, so m_path is taken from pattern
    // only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

FullTmpfs::FullTmpfs() {
    const std::string dir = m_dir.Path().string();
    m_mounted = ::mount("tarvo-full", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    if (!m_mounted) {
        return;
    }
    // Fill every block; inodes stay free, so new files can still be created (and stay empty).
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    static const char block[4096] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    // Single bytes use up whatever room a last short block write left behind.
    while (fd >= 0 && ::write(fd, block, 1) > 0) {
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// MNT_DETACH lets the unmount succeed while a file in it is still open.
FullTmpfs::~FullTmpfs() {
    if (m_mounted) {
        ::umount2(m_dir.Path().c_str(), MNT_DETACH);
    }
}

SmallTmpfs::SmallTmpfs(const std::string& size) {
    m_mounted = ::mount("tarvo-small", m_dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        ("size=" + size).c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    if (m_mounted) {
        ::umount2(m_dir.Path().c_str(), MNT_DETACH);
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have made the directory read-only; give the rights back before removing.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

ScopedWorkDir::ScopedWorkDir() : m_previous(std::filesystem::current_path()) {
    std::filesystem::current_path(m_dir.Path());
}

// Leaves the directory before m_dir removes it.
ScopedWorkDir::~ScopedWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(m_previous, ec);
}

ReadOnlyDir::ReadOnlyDir(const std::filesystem::path& dir) : m_dir(dir) {
    chmod(dir.c_str(), 0555);
    // Root passes over permission bits, so only the immutable flag stops it; m_fd stays open for
    // the destructor to clear the flag.
    if (geteuid() == 0) {
        m_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (m_fd >= 0 && ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            m_immutable = ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
}

ReadOnlyDir::~ReadOnlyDir() {
    // The flag goes first, since an immutable directory refuses the chmod below.
    if (m_immutable) {
        int flags = 0;
        ioctl(m_fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
    chmod(m_dir.c_str(), 0755);
}

bool ReadOnlyDir::Effective() const {
    return geteuid() != 0 || m_immutable;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TmpfsMount::TmpfsMount(const std::filesystem::path& dir, const char* size) : m_dir(dir) {
    const std::string options = std::string("size=") + size;
    m_mounted = ::mount("tarvo-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
    if (m_mounted) {
        ::umount2(m_dir.c_str(), MNT_DETACH);
    }
}

} // namespace testsupport
