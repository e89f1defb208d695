/*
 * Runs the network port against real sockets and compares both ends of the connection. The first
 * group starts ser2net on a pseudo-terminal, so what a test writes through the port comes out at
 * the terminal's master side and the other way round. The later groups use a small loopback server
 * or a socket pair, which can flood, stay silent or send exact bytes. Most tests connect first,
 * then accept, set the time-outs and only then read, write or wait for events. Results that arrive
 * from another thread or process are polled for with a deadline, so a failure ends as a wrong
 * value rather than a hang.
 */
#include "port/NetPort.h"

#include "platform/net/NetConnect.h"
#include "platform/net/Rfc2217.h"

#include "tests/support/TempDir.h"
#include "tools/Ser2net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Every byte value, then runs of 0xFF that telnet must double and undouble.
Bytes AllByteValues() {
    Bytes bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<uint8_t>(i));
    }
    // Together with the last value of the loop and the first byte of the next insert this makes 1
    // + 17 + 1 = 19 bytes of 0xFF in a row. An odd run shows a decoder that loses count of its
    // pairs.
    bytes.insert(bytes.end(), 17, 0xFF);
    // Here 0xFF stands directly before other values, which telnet would take for commands if the
    // sender did not double it. The whole sequence is 256 + 17 + 10 = 283 bytes.
    bytes.insert(bytes.end(), {0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0xFF, 0xFF, 0x0D, 0x00, 0x0A});
    return bytes;
}

// Reads from a descriptor until n bytes came or a generous time passed.
Bytes ReadFd(int fd, size_t n) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at its deadline again even when nothing
        // comes.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        uint8_t buffer[4096];
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r > 0) {
            got.insert(got.end(), buffer, buffer + r);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO)) {
            // End of stream or a lasting error ends the read early, and the caller's comparison
            // then shows what is missing. EIO is not such an error: on Linux a pseudo-terminal's
            // master gives it while nobody has the other side open, as before ser2net opens the
            // device.
            break;
        }
    }
    return got;
}

// Reads through the port as the engine does (its time-outs) until n bytes came.
Bytes ReadPort(SerialPort& port, size_t n) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        uint8_t buffer[1024];
        uint32_t read = 0;
        if (!port.ReadFile(buffer, sizeof buffer, read)) {
            break;
        }
        // A read that succeeds with no bytes adds nothing and the loop goes on. Since a whole
        // buffer is asked for at a time, the result can hold more than n bytes, which an exact
        // comparison by the caller would show.
        got.insert(got.end(), buffer, buffer + read);
    }
    return got;
}

// Times are in milliseconds, with the Win32 meaning of the fields. A write may take 1 ms a byte on
// top of the constant, so 283 bytes get 10283 ms. The assertion leaves this helper alone, not the
// test that called it.
void EngineTimeouts(SerialPort& port) {
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = 50;
    t.ReadTotalTimeoutConstant = 100;
    t.WriteTotalTimeoutMultiplier = 1;
    t.WriteTotalTimeoutConstant = 10000;
    ASSERT_TRUE(port.SetCommTimeouts(t));
}

DCB Line(uint32_t rate, uint8_t bits, uint8_t parity, uint8_t stop) {
    DCB dcb;
    dcb.BaudRate = rate;
    dcb.ByteSize = bits;
    dcb.Parity = parity;
    dcb.StopBits = stop;
    // Parity checking goes with the parity asked for, so a line without parity has it off.
    dcb.fParity = parity != NOPARITY;
    return dcb;
}

// Waits for one of the events of the mask; 0 when the wait failed.
uint32_t WaitFor(SerialPort& port, uint32_t mask) {
    EXPECT_TRUE(port.SetCommMask(mask));
    uint32_t events = 0;
    port.WaitCommEvent(events); // ends the wait the mask change started
    // The deadline is looked at between waits, so it bounds a stream of other events and not one
    // long wait.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
        if (!port.WaitCommEvent(events)) {
            return 0;
        }
        if (events & mask) {
            // The value can carry events beside the wanted one, which is why callers test it with
            // the mask again.
            return events;
        }
    }
    // A wait that ran out of time gives 0 as well, so callers need one check for both failures.
    return 0;
}

// Gives null after a failed connect, with the reason in the test's output, so callers must assert
// the pointer before using it. On success the descriptor is handed to OpenNetPort and is not
// closed here.
std::shared_ptr<SerialPort> Connect(uint16_t port, NetProtocol protocol, bool overlapped = true) {
    NetConnectResult connected = ConnectTcp("127.0.0.1", port, 3000);
    EXPECT_GE(connected.fd, 0) << connected.error;
    if (connected.fd < 0) {
        return nullptr;
    }
    return OpenNetPort(connected.fd, protocol, overlapped);
}

// The device's line as set through the server: the terminal's own record of it (a
// pseudo-terminal keeps rate and stop bits; it forces 8 data bits and no parity).
termios2 DeviceLine(const std::string& device) {
    // Zeroed first, so a device that cannot be opened reads as rate 0, which matches none of the
    // rates the tests set.
    termios2 line{};
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << device << ": " << strerror(errno);
    if (fd >= 0) {
        // The termios2 call is needed because it gives the rate as a plain number in c_ospeed,
        // which can be compared with the one asked for.
        EXPECT_EQ(ioctl(fd, TCGETS2, &line), 0);
        close(fd);
    }
    return line;
}

// Gives each test a server of its own. Where the server cannot start, the test is skipped with the
// reason instead of failing, and its body does not run.
class NetPortThroughSer2net : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string error = m_server.Start(m_dir.Path());
        if (!error.empty()) {
            GTEST_SKIP() << error;
        }
    }
    // Declared before the server so that it is destroyed after it: the folder is still there while
    // the server shuts down.
    testsupport::TempDir m_dir;
    Ser2net m_server;
};

// Sends the same bytes through both protocols. Over RFC 2217 the port and ser2net must each undo
// the other's doubling of 0xFF, while over raw TCP neither may touch it.
TEST_F(NetPortThroughSer2net, EveryByteValuePassesBothWaysUnchanged) {
    for (NetProtocol protocol : {NetProtocol::Rfc2217, NetProtocol::Tcp}) {
        const bool rfc = protocol == NetProtocol::Rfc2217;
        SCOPED_TRACE(rfc ? "rfc2217" : "tcp");
        std::shared_ptr<SerialPort> port =
            Connect(rfc ? m_server.rfcPort : m_server.tcpPort, protocol);
        ASSERT_TRUE(port);
        EngineTimeouts(*port);
        ASSERT_TRUE(port->SetCommState(Line(115200, 8, NOPARITY, ONESTOPBIT)));
        const Bytes bytes = AllByteValues();
        uint32_t written = 0;
        uint64_t id = 0;
        // An overlapped write may finish at once or stay pending, and both are right, so failure
        // alone is ruled out here. The id then finds this write's result.
        ASSERT_NE(port->WriteFile(bytes.data(), uint32_t(bytes.size()), written, &id),
                  PortIo::Failed);
        EXPECT_EQ(ReadFd(m_server.master, bytes.size()), bytes);
        PortIo state = PortIo::Pending;
        // The bytes can reach the device before the port has recorded the write as done, so the
        // result is polled for up to 500 x 10 ms = 5 s.
        for (int i = 0; i < 500 && state == PortIo::Pending; ++i) {
            state = port->GetWriteResultOf(id, written);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(state, PortIo::Done);
        EXPECT_EQ(written, bytes.size());

        ASSERT_EQ(write(m_server.master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_EQ(ReadPort(*port, bytes.size()), bytes);
        port->CloseHandle();
        // ser2net lets the device go when the client does; the next client finds it free.
        std::this_thread::sleep_for(100ms);
    }
}

// Neighbouring cases differ in both rate and stop bits, so a setting left over from the change
// before cannot pass for the new one.
TEST_F(NetPortThroughSer2net, LineSettingsReachTheDeviceAtEveryChange) {
    std::shared_ptr<SerialPort> port = Connect(m_server.rfcPort, NetProtocol::Rfc2217);
    ASSERT_TRUE(port);
    EngineTimeouts(*port);
    struct Case {
        uint32_t rate;
        uint8_t stop;
    };
    for (const Case& c :
         {Case{57600, TWOSTOPBITS}, Case{115200, ONESTOPBIT}, Case{1200, TWOSTOPBITS}}) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(port->SetCommState(Line(c.rate, 7, EVENPARITY, c.stop)));
        termios2 line{};
        // SetCommState can return before the server has changed the device, so the line is read
        // again for up to 3 s until both values fit. The checks after the loop report the last
        // state seen.
        for (int i = 0; i < 300; ++i) {
            line = DeviceLine(m_server.device);
            if (line.c_ospeed == c.rate && bool(line.c_cflag & CSTOPB) == (c.stop == TWOSTOPBITS)) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(line.c_ospeed, c.rate);
        EXPECT_EQ(bool(line.c_cflag & CSTOPB), c.stop == TWOSTOPBITS);
    }
    // The server confirmed the data bits and parity it was asked for (the terminal cannot show
    // them): nothing to tell once the time for answers is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(NetPort::kAnswerTimeoutMs + 300));
    EXPECT_EQ(port->TakeNotice(), "");
}

TEST_F(NetPortThroughSer2net, AnUnansweredControlCostsANoticeNotAHang) {
    std::shared_ptr<SerialPort> port = Connect(m_server.rfcPort, NetProtocol::Rfc2217);
    ASSERT_TRUE(port);
    EngineTimeouts(*port);
    ASSERT_TRUE(port->SetCommState(Line(9600, 8, NOPARITY, ONESTOPBIT)));
    // ser2net on a pseudo-terminal has no DTR to set and never answers for it.
    ASSERT_TRUE(port->EscapeCommFunction(SETDTR));
    const Bytes hello{'h', 'i', 0xFF};
    uint32_t written = 0;
    // Written behind a control that gets no answer: the data must still reach the device, so one
    // unconfirmed command does not hold up the queue.
    ASSERT_NE(port->WriteFile(hello.data(), 3, written), PortIo::Failed);
    EXPECT_EQ(ReadFd(m_server.master, 3), hello);
    // The port signals a waiting notice through EV_ERR, although it is no error of the line, as
    // the last check of this test shows.
    EXPECT_TRUE(WaitFor(*port, EV_ERR) & EV_ERR);
    EXPECT_EQ(port->TakeNotice(), "the server did not confirm DTR on");
    EXPECT_EQ(port->TakeNotice(), "") << "told once";
    // Starts at a nonzero value, so the check below passes only if the call really wrote 0.
    uint32_t errors = 1;
    ASSERT_TRUE(port->ClearCommError(&errors, nullptr));
    EXPECT_EQ(errors, 0u) << "a notice is no line error";
}

TEST_F(NetPortThroughSer2net, ServerGoneKeepsWhatCameAndThenReportsTheDeviceGone) {
    std::shared_ptr<SerialPort> port = Connect(m_server.tcpPort, NetProtocol::Tcp);
    ASSERT_TRUE(port);
    EngineTimeouts(*port);
    // ser2net opens the device once the client is there.
    std::this_thread::sleep_for(200ms);
    const Bytes last{'b', 'y', 'e'};
    ASSERT_EQ(write(m_server.master, last.data(), last.size()), 3);
    COMSTAT status;
    // The server may stop only after the three bytes are in the port's input. Otherwise the test
    // could not tell bytes lost by the port from bytes that were never sent on.
    for (int i = 0; i < 300 && status.cbInQue < 3; ++i) {
        ASSERT_TRUE(port->ClearCommError(nullptr, &status));
        std::this_thread::sleep_for(10ms);
    }
    m_server.Stop();
    std::this_thread::sleep_for(200ms);
    // What was queued before the connection ended comes out first, and only the read after it
    // reports the device gone.
    EXPECT_EQ(ReadPort(*port, 3), last);
    uint8_t byte = 0;
    uint32_t read = 0;
    EXPECT_FALSE(port->ReadFile(&byte, 1, read));
    EXPECT_EQ(GetLastPortError(), ERROR_BAD_COMMAND);
    uint32_t events = 0;
    ASSERT_TRUE(port->SetCommMask(EV_RXCHAR));
    // As in WaitFor, the first wait belongs to the mask change and its result is not judged. The
    // second must fail with the same error as the read and the write.
    port->WaitCommEvent(events);
    EXPECT_FALSE(port->WaitCommEvent(events));
    EXPECT_EQ(GetLastPortError(), ERROR_BAD_COMMAND);
    uint32_t written = 0;
    EXPECT_EQ(port->WriteFile("x", 1, written), PortIo::Failed);
    EXPECT_EQ(GetLastPortError(), ERROR_BAD_COMMAND);
}

// ---- Servers written here: what no well-behaved server does -----------------------------------

class LoopbackServer {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname then tells which. Once
    // listen has run, the kernel completes connections by itself, so a test can call Connect and
    // then Accept on one thread.
    LoopbackServer() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listen, 4);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackServer() {
        if (m_client >= 0) {
            close(m_client);
        }
        close(m_listen);
    }
    // Waits up to 5 s and gives -1 if no client came. The descriptor stays the server's, which
    // closes it in its destructor, so a caller must not close it.
    int Accept() {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 5000) > 0) {
            m_client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return m_client;
    }
    // Sends all of it, or what fits before a reader that never reads stalls it.
    size_t Send(const Bytes& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // Two seconds without room count as a stall and end the sending, so a thread that
            // floods can be joined even when its peer stops reading.
            pollfd p{m_client, POLLOUT, 0};
            if (poll(&p, 1, 2000) <= 0) {
                break;
            }
            // MSG_DONTWAIT takes what fits now instead of blocking on the rest. MSG_NOSIGNAL turns
            // a connection closed by the peer into an error here, where SIGPIPE would end the
            // whole test program.
            const ssize_t r = send(m_client, bytes.data() + sent, bytes.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r <= 0) {
                break;
            }
            sent += size_t(r);
        }
        return sent;
    }
    uint16_t port = 0;

private:
    int m_listen = -1;
    int m_client = -1;
};

// The first two figures of statm are the total and the resident size in pages. With pages of 4096
// bytes, 1000 resident pages give 4000 KB. A file that cannot be read or parsed gives 0.
long ResidentKb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Bytes Repeat(const Bytes& unit, size_t times) {
    Bytes out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// One thread floods while this one uses the port. The flood data is built before memory is first
// measured, so its own size does not count as growth.
TEST(NetPortHostileServer, FloodsAndGarbageNeitherCrashNorGrowNorBlock) {
    using namespace Telnet;
    // Sent ahead of the flood, so that the port meets it with the COM port option agreed and not
    // while still negotiating.
    const Bytes agree{IAC, DO, COM_PORT_OPTION, IAC, WILL, BINARY, IAC, DO, BINARY};
    struct Case {
        const char* name;
        Bytes flood;
    };
    Bytes huge{IAC, SB, COM_PORT_OPTION, 107};
    // Four MiB of payload without an IAC, so nothing ends the subnegotiation before the two bytes
    // added below.
    huge.insert(huge.end(), 4 << 20, 0x41);
    huge.insert(huge.end(), {IAC, SE});
    const Case cases[] = {
        {"endless negotiation", Repeat({IAC, DO, 99, IAC, WILL, 77, IAC, DONT, 99}, 1 << 20)},
        {"huge subnegotiation", huge},
        {"notification flood", Repeat({IAC, SB, COM_PORT_OPTION, 107, 0xB0, IAC, SE, IAC, SB,
                                       COM_PORT_OPTION, 106, 0x1E, IAC, SE},
                                      1 << 18)},
        {"garbage after IAC",
         Repeat({IAC, 0x01, IAC, 0x7F, IAC, IAC, 0x10, IAC, SE, IAC, SB, IAC, 0x02, IAC, SE},
                1 << 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        std::shared_ptr<SerialPort> port = Connect(server.port, NetProtocol::Rfc2217);
        ASSERT_TRUE(port);
        ASSERT_GE(server.Accept(), 0);
        EngineTimeouts(*port);
        const long before = ResidentKb();
        std::atomic<size_t> sent{0};
        // The server floods without reading a byte of what the port answers.
        std::thread flooder([&] {
            server.Send(agree);
            sent = server.Send(c.flood);
            server.Send({'O', 'K'});
        });
        // The port's calls keep answering while the flood goes on.
        for (int i = 0; i < 20; ++i) {
            COMSTAT status;
            EXPECT_TRUE(port->ClearCommError(nullptr, &status));
            EXPECT_TRUE(port->SetCommState(Line(9600, 8, NOPARITY, ONESTOPBIT)));
            uint8_t buffer[4096];
            uint32_t read = 0;
            // The result is not judged, since whether data has come depends on the flood. The call
            // must return, and it takes out what the port has gathered.
            port->ReadFile(buffer, sizeof buffer, read);
            std::this_thread::sleep_for(10ms);
        }
        flooder.join();
        // Both figures are in KB, so the limit is 24 MiB.
        EXPECT_LT(ResidentKb() - before, 24 * 1024) << "memory grew with the flood";
        port->CloseHandle(); // returns: the port's thread is not stuck
    }
}

TEST(NetPortHostileServer, ASilentServerDelaysNothingAndIsTold) {
    LoopbackServer server;
    std::shared_ptr<SerialPort> port = Connect(server.port, NetProtocol::Rfc2217);
    ASSERT_TRUE(port);
    ASSERT_GE(server.Accept(), 0);
    EngineTimeouts(*port);
    EXPECT_TRUE(port->SetCommState(Line(115200, 8, NOPARITY, ONESTOPBIT)));
    EXPECT_TRUE(port->EscapeCommFunction(SETDTR));
    uint32_t written = 0;
    uint64_t id = 0;
    // Still pending, since the server may yet answer and the settings go ahead of the data. The
    // write completes after the port has given up on the answers.
    EXPECT_EQ(port->WriteFile("abc", 3, written, &id), PortIo::Pending);
    EXPECT_TRUE(WaitFor(*port, EV_ERR) & EV_ERR);
    EXPECT_EQ(port->TakeNotice(),
              "the server does not answer RFC 2217: line settings and modem lines are not sent");
    // The data then goes as plain telnet data.
    PortIo state = PortIo::Pending;
    for (int i = 0; i < 300 && state == PortIo::Pending; ++i) {
        state = port->GetWriteResultOf(id, written);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(state, PortIo::Done);
}

// ---- Connecting -----------------------------------------------------------------------------

TEST(NetConnect, FailuresSayWhy) {
    // A listening socket whose queue is full drops new connection requests: a black hole.
    LoopbackServer blackHole;
    // Kept open to the end of the test, because these connections are what fills the queue: 16 of
    // them against a backlog of 4.
    std::vector<int> fillers;
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so that the connects the full queue drops do not hold up the test here.
        // Their results are not looked at, as a connect still in progress is what is wanted.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(blackHole.port);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
    struct Case {
        std::string host;
        uint16_t port;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1", FreeLoopbackPort(), "connection refused"},
        {"127.0.0.1", blackHole.port, "timed out"},
        {"no-such-host.invalid", 7001, "name not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        // The limit of 700 ms matters for the full queue, which gives no answer and so must end as
        // a time-out. The other two fail by themselves with their own reason.
        const NetConnectResult result = ConnectTcp(c.host, c.port, 700);
        EXPECT_EQ(result.fd, -1);
        EXPECT_EQ(result.error, c.error);
    }
    // In the background: told when done, and a cancel ends a connect that would wait.
    std::atomic<int> told{0};
    {
        NetConnector connector(NetAddress{NetProtocol::Tcp, "127.0.0.1", FreeLoopbackPort()}, 2000,
                               [&] { ++told; });
        for (int i = 0; i < 300 && !connector.Finished(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(told, 1);
        EXPECT_EQ(connector.Take().error, "connection refused");
    }
    {
        // Destroyed at once while its connect could wait for 60 s: leaving this block must cancel
        // the connect and not sit it out.
        NetConnector connector(NetAddress{NetProtocol::Tcp, "127.0.0.1", blackHole.port}, 60000,
                               [&] { ++told; });
    }
    // Once its owner is gone, a connect tells nobody (it is cancelled, or was told before).
    const int atEnd = told;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told, atEnd) << "an owner gone is not told";
    for (int fd : fillers) {
        close(fd);
    }
}

} // namespace

namespace {

// What the port sent, with telnet's negotiation taken out: data and COM-PORT-OPTION commands in
// their order, each command as "<code>:<value>".
std::vector<std::string> Commands(const Bytes& wire) {
    std::vector<std::string> out;
    std::string data;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != Telnet::IAC) {
            data += char(wire[i]);
            continue;
        }
        // The byte after IAC decides: a second IAC is one data byte 0xFF, SB opens a command, and
        // anything else is a verb with one option byte, which is dropped. The bytes must end on a
        // whole command, because the steps below look ahead.
        const uint8_t verb = wire[++i];
        if (verb == Telnet::IAC) {
            data += char(0xFF);
        } else if (verb == Telnet::SB) {
            // Data gathered so far goes out before the command, which keeps the order of the wire
            // in the list.
            if (!data.empty()) {
                out.push_back(data);
                data.clear();
            }
            // With i at SB, the option is at i + 1, the command code at i + 2 and the value from i
            // + 3. A rate of 19200 is 75 x 256, so its four bytes 0, 0, 75, 0 give "1:0.0.75.0.".
            std::string command = std::to_string(wire[i + 2]) + ":";
            for (i += 3; !(wire[i] == Telnet::IAC && wire[i + 1] == Telnet::SE); ++i) {
                command += std::to_string(wire[i]) + (wire[i] == Telnet::IAC ? "" : ".");
                i += wire[i] == Telnet::IAC ? 1 : 0;
            }
            ++i;
            out.push_back(command);
        } else {
            ++i; // WILL/WONT/DO/DONT and their option
        }
    }
    if (!data.empty()) {
        out.push_back(data);
    }
    return out;
}

// The server agrees to the option but confirms no command. The settings, controls, data and break
// must still leave in the order of the calls.
TEST(NetPortCommands, ControlsAndBreakGoOutInTurnWithTheData) {
    using namespace Telnet;
    LoopbackServer server;
    std::shared_ptr<SerialPort> port = Connect(server.port, NetProtocol::Rfc2217);
    ASSERT_TRUE(port);
    const int client = server.Accept();
    ASSERT_GE(client, 0);
    EngineTimeouts(*port);
    server.Send({IAC, DO, COM_PORT_OPTION, IAC, DO, BINARY, IAC, WILL, BINARY});
    ASSERT_TRUE(port->SetCommState(Line(19200, 7, ODDPARITY, ONE5STOPBITS)));
    ASSERT_TRUE(port->EscapeCommFunction(CLRDTR));
    ASSERT_TRUE(port->EscapeCommFunction(SETRTS));
    uint32_t written = 0;
    // The 0xFF is doubled on the wire, and Commands makes it one byte again.
    port->WriteFile("a\xff", 2, written);
    ASSERT_TRUE(port->SendBreak(60));
    port->WriteFile("b", 1, written);
    Bytes wire;
    // ReadFd waits for one byte but returns whatever its read brought, so the pieces are joined
    // until the last data byte is at the end.
    for (int i = 0; i < 100 && (wire.empty() || wire.back() != 'b'); ++i) {
        const Bytes more = ReadFd(client, 1);
        wire.insert(wire.end(), more.begin(), more.end());
    }
    std::vector<std::string> got = Commands(wire);
    // Drop the masks asked for at the start.
    got.erase(std::remove_if(got.begin(), got.end(),
                             [](const std::string& s) {
                                 return s.rfind("10:", 0) == 0 || s.rfind("11:", 0) == 0;
                             }),
              got.end());
    // In call order: the rate, data bits, parity and stop bits of the one SetCommState, DTR off,
    // RTS on, the first data, the break's start and end, and the last data. The second write must
    // not overtake the end of the break.
    const std::vector<std::string> expected = {"1:0.0.75.0.", "2:7.",  "3:2.", "4:3.", "5:9.",
                                               "5:11.",       "a\xff", "5:5.", "5:6.", "b"};
    EXPECT_EQ(got, expected);

    // The server's notifications reach the modem status and the line errors.
    server.Send({IAC, SB, COM_PORT_OPTION, 107, 0x80 | 0x20, IAC, SE, IAC, SB, COM_PORT_OPTION, 106,
                 0x02, IAC, SE});
    EXPECT_TRUE(WaitFor(*port, EV_ERR) & EV_ERR);
    uint32_t status = 0;
    ASSERT_TRUE(port->GetCommModemStatus(status));
    // The modem state was sent ahead of the line state, so it is already in once the error event
    // has come. Exact equality also shows that no other modem line reads as on.
    EXPECT_EQ(status, MS_RLSD_ON | MS_DSR_ON);
    uint32_t errors = 0;
    ASSERT_TRUE(port->ClearCommError(&errors, nullptr));
    EXPECT_EQ(errors, CE_OVERRUN);
}

// Over raw TCP a change of settings succeeds and leaves one notice however often it is made, so a
// session can go on. Controls, modem status and break have nothing to act on and fail instead.
TEST(NetPortCommands, RawTcpHasNoLinesAndSaysSoOnce) {
    LoopbackServer server;
    std::shared_ptr<SerialPort> port = Connect(server.port, NetProtocol::Tcp);
    ASSERT_TRUE(port);
    ASSERT_GE(server.Accept(), 0);
    ASSERT_TRUE(port->SetCommState(Line(115200, 8, NOPARITY, ONESTOPBIT)));
    ASSERT_TRUE(port->SetCommState(Line(9600, 8, NOPARITY, ONESTOPBIT)));
    EXPECT_EQ(port->TakeNotice(), "raw TCP: line settings cannot be sent");
    EXPECT_EQ(port->TakeNotice(), "");
    uint32_t status = 0;
    EXPECT_FALSE(port->EscapeCommFunction(SETDTR));
    EXPECT_EQ(GetLastPortError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(port->GetCommModemStatus(status));
    EXPECT_EQ(GetLastPortError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(port->SendBreak(10));
    EXPECT_EQ(GetLastPortError(), ERROR_NOT_SUPPORTED);
}

} // namespace

namespace {

TEST(NetPortInput, AFullInputHoldsTheServerBackAndLosesNothing) {
    LoopbackServer server;
    std::shared_ptr<SerialPort> port = Connect(server.port, NetProtocol::Tcp);
    ASSERT_TRUE(port);
    ASSERT_GE(server.Accept(), 0);
    EngineTimeouts(*port);
    Bytes stream(3 * NetPort::kInputLimit);
    for (size_t i = 0; i < stream.size(); ++i) {
        // The pattern repeats after 251 bytes, which does not divide the usual block sizes. A lost
        // block of 4096 bytes would shift it by 4096 - 16 x 251 = 80 and show in the comparison.
        stream[i] = uint8_t(i % 251);
    }
    // Nobody reads the port while the server sends: its input fills and the socket is left.
    std::thread sender([&] { server.Send(stream); });
    COMSTAT status;
    for (int i = 0; i < 500 && status.cbInQue < NetPort::kInputLimit; ++i) {
        ASSERT_TRUE(port->ClearCommError(nullptr, &status));
        std::this_thread::sleep_for(10ms);
    }
    // The limit may be passed by what one last take from the socket brings, for which 64 KiB are
    // allowed. That is the bound the test holds the port to, not the exact limit.
    EXPECT_LE(status.cbInQue, NetPort::kInputLimit + 64 * 1024) << "the input is bounded";
    // Reading makes room again, so the stalled sender goes on. It must begin within the 2 s after
    // which Send gives up, or the rest of the stream would not come.
    EXPECT_EQ(ReadPort(*port, stream.size()), stream);
    sender.join();
}

} // namespace

namespace {

// Packets that follow the first within the gather window while a read waits are taken in one
// wake-up, as one part that arrived when the first did.
TEST(NetPortInput, PacketsWithinTheGatherWindowArriveAsOnePartWithTheFirstOnesTime) {
    // A socket pair stands in for the network, so packets go straight from this test to the port,
    // with no connecting or server between them.
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int device = pair[1];
    auto port = std::make_shared<NetPort>(pair[0], NetProtocol::Tcp, true);
    COMMTIMEOUTS waits; // longer than the program's, so that a busy machine does not end it
    waits.ReadIntervalTimeout = 300;
    waits.ReadTotalTimeoutConstant = 3000;
    ASSERT_TRUE(port->SetCommTimeouts(waits));
    const int kPackets = 4;
    const std::string packet = "0123456789\r\n";
    std::vector<int64_t> sentUs;
    int64_t beforeUs = 0;
    std::thread sender([&] {
        const auto end = std::chrono::steady_clock::now() + 5s;
        // The port gathers packets while a read waits, so the first one may go out only once the
        // read below is waiting.
        while (!port->ReadWaitingForTest() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        beforeUs = ArrivalNow().steadyUs;
        for (int i = 0; i < kPackets; ++i) {
            ASSERT_EQ(send(device, packet.data(), packet.size(), 0), ssize_t(packet.size()));
            sentUs.push_back(ArrivalNow().steadyUs);
            std::this_thread::sleep_for(1ms);
        }
    });
    char out[1023];
    uint32_t read = 0;
    // Asks for exactly the 4 x 12 = 48 bytes sent, so the read ends when they are in and not
    // through a time-out.
    ASSERT_TRUE(port->ReadFile(out, kPackets * packet.size(), read));
    const int64_t returnedUs = ArrivalNow().steadyUs;
    // The join must come before beforeUs and sentUs are used, since the sending thread writes them
    // without a lock.
    sender.join();
    ASSERT_EQ(read, kPackets * packet.size());
    std::vector<PortArrival> parts;
    port->LastReadArrivals(parts);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].offset, 0u);
    EXPECT_GE(parts[0].steadyUs, beforeUs);
    EXPECT_LE(parts[0].steadyUs, returnedUs);
    // Every packet sent well within the window after the first shares the first one's part
    // (one the sending thread was held up for is not judged).
    const uint32_t firstPartEnd = parts.size() > 1 ? parts[1].offset : read;
    for (int i = 1; i < kPackets; ++i) {
        // The time is taken after the send, so a packet that passes was surely out by then. Five
        // milliseconds of the window are left as a margin for the port's own wake-up.
        if (sentUs[i] - beforeUs < (NetPort::kGatherMs - 5) * 1000) {
            // Packet i ends at byte (i + 1) x 12, so packet 2 needs a first part of at least 36
            // bytes. With a single part, that part reaches to the end of the read.
            EXPECT_GE(firstPartEnd, (i + 1) * packet.size()) << "packet " << i;
        }
    }
    port->CloseHandle();
    close(device);
}

} // namespace
