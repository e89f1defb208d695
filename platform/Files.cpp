#include "platform/Files.h"

#include <cerrno>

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
