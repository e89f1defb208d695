#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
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
        return FILE_CAUSE_INVALID_FILE;
    case ENOSPC:
        return FILE_CAUSE_DISK_FULL;
    default:
        return FILE_CAUSE_GENERIC;
    }
}

int WriteAll(int fd, const void* data, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return w < 0 ? errno : EIO;
        }
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

FileWriteResult WriteFileBytes(const std::string& path, int flags, const void* data,
                               std::size_t n) {
    FileWriteResult result;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    result.opened = true;
    result.error = WriteAll(fd, data, n);
    if (::close(fd) != 0 && result.error == 0 && errno != EINTR) {
        result.error = errno;
    }
    return result;
}
