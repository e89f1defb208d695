#pragma once
// A network port's address as written in TARVO.ini: "rfc2217://host:port" or "tcp://host:port".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class NetProtocol {
    Rfc2217, // telnet with the COM-PORT-OPTION: line settings and modem lines travel too
    Tcp,     // raw bytes only
};

struct NetAddress {
    NetProtocol protocol = NetProtocol::Tcp;
    std::string host; // a DNS name or IPv4 address, or an IPv6 address without its brackets
    uint16_t port = 0;

    // The canonical form: lower-case protocol and name, IPv6 in brackets in its shortest form,
    // the port without leading zeros.
    std::string Text() const;
    bool operator==(const NetAddress&) const = default;
};

struct NetAddressResult {
    std::optional<NetAddress> address;
    std::string error; // what is wrong with the text when address is empty
};

// Reads an entry value; blanks around it are allowed. No user names or passwords, no paths.
NetAddressResult ParseNetAddress(std::string_view text);
