/*
 * Fills a test string with the simulated device's byte stream from a chosen offset.
 */
#include "SerialTestSupport.h"

namespace serialtest {

std::string Pattern(size_t n, uint64_t start) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(SimDevice::StreamByte(start + i));
    }
    return bytes;
}

} // namespace serialtest
