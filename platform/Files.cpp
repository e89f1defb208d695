/*
 * Opens and writes files the user named, accepting regular files alone, and turns errno values
 * into a cause number and text. The opens return a blocking descriptor, or -1 with errno set,
 * while WriteAll returns the error value itself. For writing, links are resolved first, then the
 * target is checked by name, opened, and checked again through the descriptor.
 */
#include "platform/Files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int FileCauseFromErrno(int error) {
    switch (error) {
    case ENOENT:
        return FILE_CAUSE_NOT_FOUND;
    case ENOTDIR:
        return FILE_CAUSE_BAD_PATH;
    case EMFILE:
    case ENFILE:
        return FILE_CAUSE_TOO_MANY_OPEN;
    case EACCES:
    case EPERM:
    case EROFS:
        return FILE_CAUSE_ACCESS_DENIED;
    case EISDIR:
    case EINVAL: // what is not a regular file, refused by the opens below
        return FILE_CAUSE_INVALID_FILE;
    case ENOSPC:
        return FILE_CAUSE_DISK_FULL;
    default:
        return FILE_CAUSE_GENERIC;
    }
}

std::string FileErrorText(int error) {
    // The opens refuse what is not a regular file with EINVAL; "Invalid argument" would not
    // tell the user that.
    const char* reason = error == EINVAL ? "Not a regular file" : ::strerrordesc_np(error);
    return std::to_string(FileCauseFromErrno(error)) + " (" +
           (reason != nullptr ? std::string(reason) : "error " + std::to_string(error)) + ")";
}

int WriteAll(int fd, const void* data, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < n;) {
        // A write may take fewer bytes than asked: if 6 of 10 go out, the next round starts at
        // offset 6 with 4 left.
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            // A result of 0 sets no errno and would loop forever, so it is reported as EIO.
            return w < 0 ? errno : EIO;
        }
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

FileWriteResult WriteFileBytes(const std::string& path, int flags, const void* data,
                               std::size_t n) {
    FileWriteResult result;
    const int fd = OpenUserFileForWriting(path, flags);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    result.opened = true;
    result.error = WriteAll(fd, data, n);
    // Closing can report a write error that was delayed until then. An earlier error is kept, as
    // it is the first cause.
    if (::close(fd) != 0 && result.error == 0 && errno != EINTR) {
        result.error = errno;
    }
    return result;
}

namespace {

// "/a" gives "/", and a bare name gives ".", the current folder.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Ends an open made non-blocking: the descriptor made blocking again, or closed with errno set
// to the refusal found on the way.
int Settle(int fd, int refused) {
    if (refused == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        refused = errno;
    }
    if (refused != 0) {
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = refused;
        return -1;
    }
    return fd;
}

} // namespace

std::optional<std::string> FollowTrustedLinks(const std::string& path) {
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) { // the kernel's own limit on nested links
        struct stat link {};
        // A path that does not exist is returned as well, so that the caller can still create it.
        if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return target;
        }
        const std::string folder = FolderOf(target);
        struct stat dir {};
        // Another user's link is followed only when that user also owns the folder it lies in; a
        // folder that cannot be examined counts as a refusal.
        if (link.st_uid != ::getuid() &&
            (::stat(folder.c_str(), &dir) != 0 || dir.st_uid != link.st_uid)) {
            errno = EACCES;
            return std::nullopt;
        }
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
        if (n <= 0) {
            return target;
        }
        text.resize(static_cast<std::size_t>(n));
        // A relative link counts from its own folder: "../b" found in /x/y becomes /x/y/../b.
        target = text.front() == '/' ? text : folder + "/" + text;
    }
    errno = ELOOP;
    return std::nullopt;
}

int MayWriteForUser(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    // The write bits are tested separately because access lets root write even to a file that has
    // none.
    if (st.st_uid != ::getuid() || (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) {
        return EACCES;
    }
    return 0;
}

int OpenUserFileForWriting(const std::string& path, int flags) {
    const std::optional<std::string> target = FollowTrustedLinks(path);
    if (!target) {
        return -1;
    }
    // Look before opening: opening a device may act on it (a tty raises its lines).
    struct stat before {};
    if (::stat(target->c_str(), &before) == 0) {
        if (const int refused = MayWriteForUser(*target, before)) {
            errno = refused;
            return -1;
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
    // Truncation waits until the opened file has passed its check, so a refused file keeps its
    // content.
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_NOFOLLOW refuses a link put in the target's place since it was resolved, and O_NONBLOCK
    // keeps the open from waiting on a pipe.
    const int fd = ::open(
        target->c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    // What was opened is what was checked: a swap between the look and the open is refused.
    struct stat opened {};
    int refused = ::fstat(fd, &opened) != 0 ? errno : MayWriteForUser(*target, opened);
    if (refused == 0 && truncate && ::ftruncate(fd, 0) != 0) {
        refused = errno;
    }
    return Settle(fd, refused);
}

// Reading asks for no particular owner and follows links as the system does. The type is checked
// on the descriptor, so it is that of the file actually opened.
int OpenRegularFileForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    int refused = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    return Settle(fd, refused);
}
