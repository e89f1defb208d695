#include "platform/net/NetAddress.h"

#include <gtest/gtest.h>

namespace {

struct GoodCase {
    const char* text;
    NetProtocol protocol;
    const char* host;
    uint16_t port;
    const char* canonical;
};

TEST(NetAddress, ReadsGoodValues) {
    const GoodCase cases[] = {
        {"rfc2217://lab-pi:7001", NetProtocol::Rfc2217, "lab-pi", 7001, "rfc2217://lab-pi:7001"},
        {"tcp://10.0.0.5:4001", NetProtocol::Tcp, "10.0.0.5", 4001, "tcp://10.0.0.5:4001"},
        {"  \ttcp://host:1 \t", NetProtocol::Tcp, "host", 1, "tcp://host:1"},
        {"tcp://host:65535", NetProtocol::Tcp, "host", 65535, "tcp://host:65535"},
        {"tcp://host:007", NetProtocol::Tcp, "host", 7, "tcp://host:7"},
        {"RFC2217://Lab-PI.Example.ORG:7001", NetProtocol::Rfc2217, "lab-pi.example.org", 7001,
         "rfc2217://lab-pi.example.org:7001"},
        {"tcp://[::1]:7000", NetProtocol::Tcp, "::1", 7000, "tcp://[::1]:7000"},
        {"tcp://[0:0:0:0:0:0:0:1]:7000", NetProtocol::Tcp, "::1", 7000, "tcp://[::1]:7000"},
        {"tcp://[FE80::A:1]:22", NetProtocol::Tcp, "fe80::a:1", 22, "tcp://[fe80::a:1]:22"},
        {"tcp://0.0.0.0:9", NetProtocol::Tcp, "0.0.0.0", 9, "tcp://0.0.0.0:9"},
        {"tcp://255.255.255.255:9", NetProtocol::Tcp, "255.255.255.255", 9,
         "tcp://255.255.255.255:9"},
        {"tcp://1host:9", NetProtocol::Tcp, "1host", 9, "tcp://1host:9"},
        {"tcp://localhost:2000", NetProtocol::Tcp, "localhost", 2000, "tcp://localhost:2000"},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.text);
        NetAddressResult r = ParseNetAddress(c.text);
        ASSERT_TRUE(r.address) << r.error;
        EXPECT_EQ(r.address->protocol, c.protocol);
        EXPECT_EQ(r.address->host, c.host);
        EXPECT_EQ(r.address->port, c.port);
        EXPECT_EQ(r.address->Text(), c.canonical);
        // The canonical form reads back as the same address.
        NetAddressResult again = ParseNetAddress(r.address->Text());
        ASSERT_TRUE(again.address);
        EXPECT_EQ(*again.address, *r.address);
    }
}

TEST(NetAddress, NameLengthLimits) {
    std::string label63(63, 'a');
    std::string label64(64, 'a');
    // 4 labels of 63 and one of 1: 4*63 + 1 + 4 dots = 257; trim to exactly 253 and 254.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    std::string name254 = name253 + "c";
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(ParseNetAddress("tcp://" + label63 + ":1").address);
    EXPECT_TRUE(ParseNetAddress("tcp://" + name253 + ":1").address);
    EXPECT_FALSE(ParseNetAddress("tcp://" + label64 + ":1").address);
    EXPECT_FALSE(ParseNetAddress("tcp://" + name254 + ":1").address);
}

struct BadCase {
    const char* text;
    const char* error;
};

TEST(NetAddress, RefusesBadValuesNamingTheProblem) {
    const BadCase cases[] = {
        {"", "empty address"},
        {"   ", "empty address"},
        {"lab-pi:7001", "no protocol (rfc2217:// or tcp://)"},
        {"http://host:80", "unknown protocol \"http\" (rfc2217 or tcp)"},
        {"://host:80", "unknown protocol \"\" (rfc2217 or tcp)"},
        {"rfc2217://:7001", "missing host"},
        {"tcp://", "missing host"},
        {"tcp://[]:1", "missing host"},
        {"tcp://host", "no port number"},
        {"tcp://host:", "no port number"},
        {"tcp://[::1]", "no port number"},
        {"tcp://[::1]:", "no port number"},
        {"tcp://host:0", "port 0 is not 1~65535"},
        {"tcp://host:70000", "port 70000 is not 1~65535"},
        {"tcp://host:99999999999999999999", "port 99999999999999999999 is not 1~65535"},
        {"tcp://host:12x", "port \"12x\" is not a number"},
        {"tcp://host:-1", "port \"-1\" is not a number"},
        {"tcp://host:+1", "port \"+1\" is not a number"},
        {"tcp://host:0x10", "port \"0x10\" is not a number"},
        {"tcp://host:1 2", "port \"1 2\" is not a number"},
        {"tcp://host:7000/path", "port \"7000/path\" is not a number"},
        {"tcp://a b:1", "host \"a b\" is not a name or address"},
        {"tcp://under_score:1", "host \"under_score\" is not a name or address"},
        {"tcp://-lead:1", "host \"-lead\" is not a name or address"},
        {"tcp://trail-:1", "host \"trail-\" is not a name or address"},
        {"tcp://a..b:1", "host \"a..b\" is not a name or address"},
        {"tcp://host.:1", "host \"host.\" is not a name or address"},
        {"tcp://.host:1", "host \".host\" is not a name or address"},
        {"tcp://256.1.1.1:1", "host \"256.1.1.1\" is not a name or address"},
        {"tcp://1.2.3:1", "host \"1.2.3\" is not a name or address"},
        {"tcp://1.2.3.4.5:1", "host \"1.2.3.4.5\" is not a name or address"},
        {"tcp://01.2.3.4:1", "host \"01.2.3.4\" is not a name or address"},
        {"tcp://[::1:7000", "missing \"]\" after the IPv6 address"},
        {"tcp://[::g]:7000", "host \"::g\" is not an IPv6 address"},
        {"tcp://[1.2.3.4]:7000", "host \"1.2.3.4\" is not an IPv6 address"},
        {"tcp://[::1]x:7000", "unexpected \"x:7000\" after the host"},
        {"tcp://::1:7000", "an IPv6 address needs brackets, as in [::1]"},
        {"tcp://host:1:2", "an IPv6 address needs brackets, as in [::1]"},
        {"tcp://user@host:1", "no user name or password allowed"},
        {"tcp://user:secret@host:1", "no user name or password allowed"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        NetAddressResult r = ParseNetAddress(c.text);
        EXPECT_FALSE(r.address);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(NetAddress, CredentialsAreNotRepeatedInTheMessage) {
    NetAddressResult r = ParseNetAddress("rfc2217://admin:hunter2@lab-pi:7001");
    EXPECT_FALSE(r.address);
    EXPECT_EQ(r.error.find("hunter2"), std::string::npos);
}

} // namespace
