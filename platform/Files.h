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

// Maps an errno value onto the cause code shown in file error messages.
int FileCauseFromErrno(int error);
