#pragma once
// File error causes as the program reports them (the Windows file-exception cause codes).

enum FileCause {
    FILE_CAUSE_GENERIC = 1,
    FILE_CAUSE_NOT_FOUND = 2,
    FILE_CAUSE_BAD_PATH = 3,
    FILE_CAUSE_TOO_MANY_OPEN = 4,
    FILE_CAUSE_ACCESS_DENIED = 5,
    FILE_CAUSE_INVALID_FILE = 6,
    FILE_CAUSE_DISK_FULL = 13,
};

#include <cstddef>
#include <string>

// Maps an errno value onto the cause code shown in file error messages; EINVAL, what the opens
// below give for something that is not a regular file, is an invalid file (6).
int FileCauseFromErrno(int error);
// The number a file error message shows, with the system's own reason beside it for a Linux
// reader, who knows 13 as "permission denied": "13 (No space left on device)".
std::string FileErrorText(int error);

// Writes all n bytes, going on after interruptions and short writes; 0, or the errno of the
// failure.
int WriteAll(int fd, const void* data, std::size_t n);

struct FileWriteResult {
    bool opened = false;
    int error = 0; // errno of the failed open, write or close; 0 when all went well
};
// Opens path as OpenUserFileForWriting does, with the given open flags, writes all bytes and
// closes it again.
FileWriteResult WriteFileBytes(const std::string& path, int flags, const void* data, std::size_t n);

// Files written for the user. Whoever runs the program (root included) writes only what that
// user owns, and reaches it only through links the kernel's protected-symlink rule would trust,
// so a folder shared with others cannot be used to point a write at someone else's file.

#include <optional>
#include <sys/stat.h>

// path with the symbolic links along its last component followed, each only when the user
// running us (the real user) owns the link or the link belongs to the owner of the folder that
// holds it. A dangling link gives the path its target would have. nullopt with errno EACCES for
// an untrusted link, ELOOP for too many.
std::optional<std::string> FollowTrustedLinks(const std::string& path);

// 0 when an existing file (st from stat) may be replaced or written for the real user: a regular
// file the user owns, with write permission for the user (access(2), not mode bits alone) and
// some write bit (a read-only file stays so, even for root). Otherwise the errno to report:
// EACCES, or EINVAL for what is not a regular file.
int MayWriteForUser(const std::string& path, const struct stat& st);

// Opens a file the user named, for writing (O_WRONLY or O_RDWR, optionally O_CREAT, O_APPEND,
// O_TRUNC, O_EXCL): links followed as FollowTrustedLinks does, never blocking, and refused
// without being opened when it is not a regular file or MayWriteForUser refuses it. Truncation
// happens only once the file is known to be the user's. The descriptor is close-on-exec and
// blocking again for writes; -1 with errno on failure.
int OpenUserFileForWriting(const std::string& path, int flags);

// Opens a file the user named, for reading: never blocking in open (a FIFO with no writer), and
// refused with EINVAL when it is not a regular file. -1 with errno on failure.
int OpenRegularFileForReading(const std::string& path);
