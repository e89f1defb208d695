/*
 * Keeps the last port error separately for each thread.
 */
#include "serial/SerialPort.h"

namespace {

thread_local uint32_t t_lastPortError = 0;

} // namespace

uint32_t GetLastPortError() {
    return t_lastPortError;
}

void SetLastPortError(uint32_t error) {
    t_lastPortError = error;
}
