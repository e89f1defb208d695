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

// Maps an errno value onto the cause code shown in file error messages.
int FileCauseFromErrno(int error);

// Writes all n bytes, going on after interruptions and short writes; 0, or the errno of the
// failure.
int WriteAll(int fd, const void* data, std::size_t n);

struct FileWriteResult {
    bool opened = false;
    int error = 0; // errno of the failed open, write or close; 0 when all went well
};
// Opens path with the given open flags (close-on-exec added, new files get the usual rights),
// writes all bytes and closes it again.
FileWriteResult WriteFileBytes(const std::string& path, int flags, const void* data, std::size_t n);
