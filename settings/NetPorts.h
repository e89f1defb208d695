#pragma once
// The numbers network ports may take: those of [NETPORTS] in TARVO.ini share the port numbers
// with the device map, so a number the map uses stays the device's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* NETPORTS_SECTION = "NETPORTS";
inline constexpr int NET_PORT_FIRST = 1;
inline constexpr int NET_PORT_LAST = 1024;

// The number a [NETPORTS] key names: "COM<n>" in any case, n written without leading zeros and
// at most four digits (the range is NetPortNumberProblem's to judge); nullopt for other keys.
std::optional<int> NetPortKeyNumber(std::string_view key);
std::string NetPortKey(int port);

// Why port cannot be a network port, empty when it can: below 1 or above 1024, or a number of
// the device map (devicePorts, MappedPortNumbers() in the program).
std::string NetPortNumberProblem(int port, const std::vector<int>& devicePorts);
