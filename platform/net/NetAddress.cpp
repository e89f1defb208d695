/*
 * Turns a typed network address into a protocol, host and port, and back into text.
 * ParseNetAddress cuts the text into views from left to right (scheme, host, port), checks each
 * part and returns at the first fault with a message for it. The host is stored in a normalised
 * form: lower case for names, the system's short spelling for IPv6. NetAddress::Text puts back the
 * brackets that parsing took off.
 */
#include "platform/net/NetAddress.h"

#include <arpa/inet.h>

#include "platform/Text.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
// Plain range tests, so the locale has no say and bytes above 0x7F are neither digits nor letters.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Four decimal parts of 0..255 without leading zeros (a leading zero reads as octal elsewhere).
bool IsIpv4(std::string_view text) {
    int parts = 0;
    while (true) {
        size_t n = 0;
        int value = 0;
        // Stops after three digits, which keeps value small; in "1234.0.0.0" the 4 is left over
        // and fails the test for a dot.
        while (n < text.size() && IsDigit(text[n]) && n < 3)
            value = value * 10 + (text[n++] - '0');
        // A lone "0" passes, "01" does not.
        if (n == 0 || value > 255 || (n > 1 && text[0] == '0'))
            return false;
        text.remove_prefix(n);
        if (++parts == 4)
            return text.empty();
        if (text.empty() || text.front() != '.')
            return false;
        text.remove_prefix(1);
    }
}

// Letters, digits and '-' in dot-separated labels of 1 to 63 characters, none starting or
// ending with '-', at most 253 characters in all.
bool IsDnsName(std::string_view text) {
    if (text.empty() || text.size() > 253)
        return false;
    size_t start = 0;
    // The <= gives a trailing dot one more, empty label: for "host." start reaches 5, the size,
    // and the name is refused. Without the dot, start passes the size and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view label = text.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!IsLetter(c) && !IsDigit(c) && c != '-')
                return false;
        start = end + 1;
    }
    return true;
}

bool IsDigitsAndDots(std::string_view text) {
    for (char c : text)
        if (!IsDigit(c) && c != '.')
            return false;
    return true;
}

NetAddressResult Refused(std::string error) {
    return {std::nullopt, std::move(error)};
}

} // namespace

std::string NetAddress::Text() const {
    std::string text = protocol == NetProtocol::Rfc2217 ? "rfc2217://" : "tcp://";
    if (host.find(':') != std::string::npos)
        text += "[" + host + "]";
    else
        text += host;
    return text + ":" + std::to_string(port);
}

NetAddressResult ParseNetAddress(std::string_view text) {
    text = Trimmed(text);
    if (text.empty())
        return Refused("empty address");
    size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos)
        return Refused("no protocol (rfc2217:// or tcp://)");
    std::string_view scheme = text.substr(0, schemeEnd);
    NetAddress address;
    if (EqualIgnoringAsciiCase(scheme, "rfc2217"))
        address.protocol = NetProtocol::Rfc2217;
    else if (EqualIgnoringAsciiCase(scheme, "tcp"))
        address.protocol = NetProtocol::Tcp;
    else
        return Refused("unknown protocol " + Quoted(scheme) + " (rfc2217 or tcp)");
    std::string_view rest = text.substr(schemeEnd + 3);
    // Credentials have no place in a settings file; the text is not repeated in the message.
    if (rest.find('@') != std::string_view::npos)
        return Refused("no user name or password allowed");

    std::string_view host;
    std::string_view afterHost;
    bool bracketed = !rest.empty() && rest.front() == '[';
    if (bracketed) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return Refused("missing \"]\" after the IPv6 address");
        // For "[::1]:4000" close is 4, so the host is "::1" and ":4000" is left for the port.
        host = rest.substr(1, close - 1);
        afterHost = rest.substr(close + 1);
        if (host.empty())
            return Refused("missing host");
    } else {
        size_t colon = rest.find(':');
        host = rest.substr(0, colon == std::string_view::npos ? rest.size() : colon);
        afterHost = rest.substr(host.size());
        // A second colon means a bare IPv6 address. This has to come before the test for an empty
        // host, or "::1" would be reported as a missing host.
        if (afterHost.find(':', 1) != std::string_view::npos)
            return Refused("an IPv6 address needs brackets, as in [::1]");
        if (host.empty())
            return Refused("missing host");
    }

    if (afterHost.empty() || afterHost.front() != ':' || afterHost.size() == 1) {
        // Only text after a closing bracket gets here, as in "[::1]x"; without brackets the rest
        // is empty or starts with the colon.
        if (!afterHost.empty() && afterHost.front() != ':')
            return Refused("unexpected " + Quoted(afterHost) + " after the host");
        return Refused("no port number");
    }
    std::string_view portText = afterHost.substr(1);
    uint64_t port = 0;
    for (char c : portText) {
        if (!IsDigit(c))
            return Refused("port " + Quoted(portText) + " is not a number");
        // Stops growing once past 65535, so no number of digits can overflow it, while the loop
        // still checks that the remaining characters are digits.
        if (port <= 65535)
            port = port * 10 + static_cast<uint64_t>(c - '0');
    }
    if (port < 1 || port > 65535)
        return Refused("port " + std::string(portText) + " is not 1~65535");
    address.port = static_cast<uint16_t>(port);

    if (bracketed) {
        in6_addr ip6{};
        // inet_pton needs a terminated string, and the view ends in the middle of the address.
        std::string hostText(host);
        char shortest[INET6_ADDRSTRLEN] = {};
        // Going to binary and back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes
        // "::1".
        if (inet_pton(AF_INET6, hostText.c_str(), &ip6) != 1 ||
            !inet_ntop(AF_INET6, &ip6, shortest, sizeof shortest))
            return Refused("host " + Quoted(host) + " is not an IPv6 address");
        address.host = shortest;
    } else {
        bool ok = IsDigitsAndDots(host) ? IsIpv4(host) : IsDnsName(host);
        if (!ok)
            return Refused("host " + Quoted(host) + " is not a name or address");
        address.host.reserve(host.size());
        for (char c : host)
            address.host += AsciiLower(c);
    }
    return {std::move(address), {}};
}
