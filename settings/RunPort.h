#pragma once
// A port named on the command line (--port) for this run only: "COM3", a device path such as
// /dev/ttyUSB1, or a network address such as rfc2217://lab-pi:7001. It is chosen without being
// stored; the file changes only when the user then picks a port in the window.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RunPortRequest {
    enum class Kind { Number, Device, Network };
    Kind kind = Kind::Number;
    int number = 0;      // Number: 1~1024
    std::string path;    // Device: absolute, as given (links are followed when matching)
    std::string address; // Network: the canonical form
};

struct RunPortParse {
    std::optional<RunPortRequest> request;
    std::string error; // why the text names no port, when request is empty
};

// COM<n> in any case, a path (relative ones are taken from workingFolder), or
// rfc2217://host:port / tcp://host:port.
RunPortParse ParseRunPort(std::string_view text, const std::string& workingFolder);

// The number the request is shown under, and what must be added for it.
struct RunPortChoice {
    int number = 0;
    std::string newDevicePath; // a device the map lacks: give it number for this run
    std::string newAddress;    // an address [NETPORTS] lacks: likewise
};

// A device the map already has keeps its number (compared after following links, so
// /dev/serial/by-id/... finds COM1 when it leads to /dev/ttyUSB0), as does an address a network
// port has; anything else takes the lowest number neither the map (devicePorts, with
// devicePath(n) its device) nor a network port uses.
RunPortChoice ChooseRunPortNumber(const RunPortRequest& request,
                                  const std::vector<int>& devicePorts,
                                  const std::function<std::string(int)>& devicePath,
                                  const std::map<int, std::string>& netPorts);
