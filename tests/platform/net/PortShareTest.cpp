#include "platform/net/PortShare.h"
#include "platform/net/NetConnect.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string Receive(int fd, size_t n) {
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            break;
        }
        char buffer[65536];
        const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0) {
            break;
        }
        got.append(buffer, size_t(r));
    }
    return got;
}

TEST(ShareAddress, TypedAddressesOnly) {
    struct Case {
        const char* text;
        const char* shown; // nullptr: refused
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:7000", "127.0.0.1:7000", true},
        {" localhost:0 ", "127.0.0.1:0", true},
        {"[::1]:7000", "[::1]:7000", true},
        {"0.0.0.0:7000", "0.0.0.0:7000", false},
        {"192.168.1.20:5000", "192.168.1.20:5000", false},
        {"lab-pi:7000", nullptr, false},
        {"127.0.0.1", nullptr, false},
        {"127.0.0.1:70000", nullptr, false},
        {"::1:7000", nullptr, false},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ShareAddressResult result = ParseShareAddress(c.text);
        EXPECT_EQ(result.ok, c.shown != nullptr) << result.error;
        if (c.shown != nullptr) {
            EXPECT_EQ(result.address.Text(), c.shown);
            EXPECT_EQ(result.address.loopback, c.loopback);
        } else {
            EXPECT_FALSE(result.error.empty());
        }
    }
}

class Shared : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_share.Start(ParseShareAddress("127.0.0.1:0").address, [this] { ++m_told; }),
                  "");
    }
    int Client() {
        NetConnectResult c = ConnectTcp("127.0.0.1", m_share.ListeningPort(), 2000);
        EXPECT_GE(c.fd, 0) << c.error;
        m_fds.push_back(c.fd);
        return c.fd;
    }
    void TearDown() override {
        m_share.Stop();
        for (int fd : m_fds) {
            close(fd);
        }
    }
    PortShare m_share;
    std::atomic<int> m_told{0};
    std::vector<int> m_fds;
};

TEST_F(Shared, EveryClientGetsWhatTheDeviceSendsAndWhatTheyWriteIsCollectedInOrder) {
    const int a = Client();
    const int b = Client();
    ASSERT_TRUE(WaitUntil([&] { return m_share.Clients() == 2; }));
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += char(i);
    }
    m_share.Broadcast(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(Receive(a, bytes.size()), bytes);
    EXPECT_EQ(Receive(b, bytes.size()), bytes);

    ASSERT_EQ(send(a, "one ", 4, 0), 4);
    ASSERT_TRUE(WaitUntil([&] { return m_told >= 1; }));
    ASSERT_EQ(send(b, "two", 3, 0), 3);
    std::vector<uint8_t> input;
    ASSERT_TRUE(WaitUntil([&] {
        m_share.TakeInput(input);
        return input.size() >= 7;
    }));
    EXPECT_EQ(std::string(input.begin(), input.end()), "one two");

    close(b);
    m_fds.pop_back();
    EXPECT_TRUE(WaitUntil([&] { return m_share.Clients() == 1; }));
}

TEST_F(Shared, AClientThatNeverReadsIsLetGoWithoutSlowingTheOthers) {
    const int stuck = Client();
    // A receive buffer that may grow to tens of MB on loopback would hide the backlog: keep the
    // stuck client's as small as a busy peer's.
    const int small = 64 * 1024;
    ASSERT_EQ(setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const int reader = Client();
    ASSERT_TRUE(WaitUntil([&] { return m_share.Clients() == 2; }));
    const std::vector<uint8_t> block(64 * 1024, 'x');
    const size_t total = 3 * PortShare::kClientBacklog;
    std::atomic<size_t> got{0};
    std::thread drain([&] {
        while (got < total) {
            const size_t part = Receive(reader, std::min(block.size(), total - got)).size();
            if (part == 0) {
                break;
            }
            got += part;
        }
    });
    for (size_t sent = 0; sent < total; sent += block.size()) {
        m_share.Broadcast(block.data(), block.size());
        // The reader keeps up, as a reading peer does, however busy the machine is; the stuck
        // client falls further behind with every block, also after it was let go and before
        // the share's thread closed it.
        for (int i = 0; i < 20000 && sent > got + PortShare::kClientBacklog / 2; ++i) {
            std::this_thread::sleep_for(100us);
        }
    }
    drain.join();
    EXPECT_EQ(got, 3 * PortShare::kClientBacklog);
    EXPECT_TRUE(WaitUntil([&] { return m_share.Clients() == 1; })) << "the stuck client stays";
}

TEST(PortShareStart, AnAddressInUseIsSaid) {
    PortShare first;
    ASSERT_EQ(first.Start(ParseShareAddress("127.0.0.1:0").address, {}), "");
    ShareAddress taken = ParseShareAddress("127.0.0.1:0").address;
    taken.port = first.ListeningPort();
    PortShare second;
    EXPECT_EQ(second.Start(taken, {}), "the address is in use");
    EXPECT_FALSE(second.Running());
}

} // namespace
