#pragma once
// Names a thread as top, gdb and perf show it (at most 15 characters are kept). Named by its
// creator right after the start, so the name is there as soon as the thread is.

#include <pthread.h>
#include <thread>

inline void NameThread(std::thread& thread, const char* name) {
    pthread_setname_np(thread.native_handle(), name);
}
