/*
 * Turns the text of a port asked for into a request of one of three kinds, then matches that
 * request against the ports already known. ParseRunPort works on the text alone and reports an
 * unusable one through error. ChooseRunPortNumber takes the parsed request and reuses the number
 * of a matching device or address, or else picks the lowest free one. Neither stores anything: the
 * caller has to act on newDevicePath or newAddress.
 */
#include "settings/RunPort.h"

#include "platform/net/NetAddress.h"
#include "settings/NetPorts.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The path with its links followed as far as they lead; the path itself when nothing exists.
std::string Resolved(const std::string& path) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved.string();
}

} // namespace

RunPortParse ParseRunPort(std::string_view text, const std::string& workingFolder) {
    RunPortParse result;
    if (const std::optional<int> number = NetPortKeyNumber(text)) {
        if (*number < NET_PORT_FIRST || *number > NET_PORT_LAST) {
            result.error = std::string(text) + " is not a port number (COM1~COM1024)";
            return result;
        }
        result.request = RunPortRequest{RunPortRequest::Kind::Number, *number, {}, {}};
        return result;
    }
    // This test has to come before the one for a slash: an address contains slashes too and would
    // be taken for a device path.
    if (text.find("://") != std::string_view::npos) {
        const NetAddressResult parsed = ParseNetAddress(text);
        if (!parsed.address) {
            result.error = std::string(text) + ": " + parsed.error;
            return result;
        }
        result.request =
            RunPortRequest{RunPortRequest::Kind::Network, 0, {}, parsed.address->Text()};
        return result;
    }
    if (text.find('/') != std::string_view::npos) {
        fs::path path(text);
        if (path.is_relative()) {
            path = fs::path(workingFolder) / path;
        }
        // Only the text is tidied: ../b/tty with the working folder /home/a becomes /home/b/tty,
        // and links stay as given.
        result.request =
            RunPortRequest{RunPortRequest::Kind::Device, 0, path.lexically_normal().string(), {}};
        return result;
    }
    result.error = "'" + std::string(text) +
                   "' is not a port: give COM<n>, a device path such as /dev/ttyUSB0, or "
                   "rfc2217://host:port or tcp://host:port";
    return result;
}

RunPortChoice ChooseRunPortNumber(const RunPortRequest& request,
                                  const std::vector<int>& devicePorts,
                                  const std::function<std::string(int)>& devicePath,
                                  const std::map<int, std::string>& netPorts) {
    RunPortChoice choice;
    switch (request.kind) {
    case RunPortRequest::Kind::Number:
        // The number is taken as it is, even when neither the map nor a network port has it.
        choice.number = request.number;
        return choice;
    case RunPortRequest::Kind::Device: {
        const std::string wanted = Resolved(request.path);
        for (const int n : devicePorts) {
            const std::string path = devicePath(n);
            // Comparing the plain texts first spares following the links when they already agree.
            if (!path.empty() && (path == request.path || Resolved(path) == wanted)) {
                choice.number = n;
                return choice;
            }
        }
        choice.newDevicePath = request.path;
        break;
    }
    case RunPortRequest::Kind::Network:
        for (const auto& [n, address] : netPorts) {
            const NetAddressResult held = ParseNetAddress(address);
            if (held.address && held.address->Text() == request.address) {
                choice.number = n;
                return choice;
            }
        }
        choice.newAddress = request.address;
        break;
    }
    for (int n = NET_PORT_FIRST; n <= NET_PORT_LAST; ++n) {
        if (std::find(devicePorts.begin(), devicePorts.end(), n) == devicePorts.end() &&
            netPorts.find(n) == netPorts.end()) {
            choice.number = n;
            return choice;
        }
    }
    // The default choice has number 0, which the caller tests for, and drops the new path or
    // address set above.
    return {}; // every number taken: nothing to open
}
