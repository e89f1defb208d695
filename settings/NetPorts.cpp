/*
 * Converts between port numbers and the COM<n> keys that name them, and puts into words why a
 * number is refused, where an empty text means it is accepted.
 */
#include "settings/NetPorts.h"

#include "platform/Text.h"

#include <algorithm>

std::optional<int> NetPortKeyNumber(std::string_view key) {
    if (key.size() < 4 || key.size() > 7 || !EqualIgnoringAsciiCase(key.substr(0, 3), "COM")) {
        return std::nullopt;
    }
    const std::string_view digits = key.substr(3);
    // COM0 passes here, being a single digit, while COM01 does not, so each number has one
    // spelling apart from the case of COM.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    return DecimalIn(digits, 0, 9999);
}

std::string NetPortKey(int port) {
    return "COM" + std::to_string(port);
}

std::string NetPortNumberProblem(int port, const std::vector<int>& devicePorts) {
    if (port < NET_PORT_FIRST || port > NET_PORT_LAST) {
        return NetPortKey(port) + " is not a port number (1~1024)";
    }
    if (std::find(devicePorts.begin(), devicePorts.end(), port) != devicePorts.end()) {
        return NetPortKey(port) + " is a device port";
    }
    return {};
}
