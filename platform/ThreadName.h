#pragma once
// Names the calling thread as top, gdb and perf show it (at most 15 characters are kept).

#include <pthread.h>

inline void NameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}
