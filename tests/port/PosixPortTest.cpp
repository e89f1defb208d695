// The POSIX port's input path on a real pseudo-terminal: large reads into its own buffer, which
// answers reads and the input count.
#include "port/PosixPort.h"

#include "platform/port/Termios2.h"
#include "tests/serial/SerialTestSupport.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

using namespace serialtest;

namespace {

// Every byte value, the flow-control characters included: the port's line is binary-transparent.
std::string Payload(size_t n, uint64_t start = 0) {
    return Pattern(n, start);
}

class PosixPortInput : public ::testing::Test {
protected:
    void SetUp() override {
        int slave = -1;
        ASSERT_EQ(openpty(&m_master, &slave, nullptr, nullptr, nullptr), 0);
        // A second descriptor of the same tty tells what the kernel still holds.
        m_probe = dup(slave);
        fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
        ASSERT_TRUE(MakeTtyRaw(slave)); // as opening a port does
        m_port = std::make_unique<PosixPort>(slave, true);
        DCB dcb;
        ASSERT_TRUE(m_port->GetCommState(dcb));
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        ASSERT_TRUE(m_port->SetCommState(dcb)); // raw: the line discipline passes bytes as they are
        COMMTIMEOUTS immediate;
        immediate.ReadIntervalTimeout = MAXDWORD;
        ASSERT_TRUE(m_port->SetCommTimeouts(immediate));
    }
    void TearDown() override {
        m_port.reset();
        close(m_probe);
        if (m_master >= 0) {
            close(m_master);
        }
    }

    int KernelQueued() {
        int n = -1;
        ioctl(m_probe, FIONREAD, &n);
        return n;
    }

    // Sends bytes from the device side and waits until the tty holds them all.
    void Send(const std::string& bytes) {
        ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ASSERT_TRUE(WaitUntil([&] { return KernelQueued() == int(bytes.size()); }));
    }

    std::string Read(uint32_t n) {
        std::string out(n, '\0');
        uint32_t read = 0;
        EXPECT_TRUE(m_port->ReadFile(out.data(), n, read));
        out.resize(read);
        return out;
    }

    uint32_t InQueue() {
        COMSTAT status;
        EXPECT_TRUE(m_port->ClearCommError(nullptr, &status));
        return status.cbInQue;
    }

    int m_master = -1;
    int m_probe = -1;
    std::unique_ptr<PosixPort> m_port;
};

TEST_F(PosixPortInput, OneReadTakesEverythingTheKernelHoldsAndTheCountComesFromTheBuffer) {
    const std::string sent = Payload(3000);
    Send(sent);
    EXPECT_EQ(InQueue(), 3000u);
    std::string got = Read(1023);
    EXPECT_TRUE(got == sent.substr(0, 1023));
    // The rest now waits in the port's buffer, not in the kernel.
    EXPECT_EQ(KernelQueued(), 0);
    EXPECT_EQ(InQueue(), 3000u - 1023u);
    got += Read(1023);
    got += Read(1023);
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(InQueue(), 0u);
    EXPECT_EQ(Read(10), "");

    // The next bytes come after the buffer ran dry, in order.
    const std::string more = Payload(500, 3000);
    Send(more);
    EXPECT_TRUE(Read(1023) == more);
}

TEST_F(PosixPortInput, PurgeDropsTheBufferedInputToo) {
    Send(Payload(2000));
    EXPECT_EQ(Read(10), Payload(10));
    ASSERT_TRUE(m_port->PurgeComm(PURGE_RXCLEAR));
    EXPECT_EQ(InQueue(), 0u);
    EXPECT_EQ(Read(100), "");
    Send("after");
    EXPECT_EQ(Read(100), "after");
}

TEST_F(PosixPortInput, AWaitForInputEndsAtOnceWhileTheBufferHoldsBytes) {
    Send(Payload(2000));
    EXPECT_EQ(Read(10), Payload(10));
    ASSERT_EQ(KernelQueued(), 0);
    ASSERT_TRUE(m_port->SetCommMask(EV_RXCHAR));
    uint32_t events = 0;
    ASSERT_TRUE(m_port->WaitCommEvent(events)); // the new mask ends the first wait
    auto wait = std::async(std::launch::async, [&] {
        uint32_t seen = 0;
        return m_port->WaitCommEvent(seen) ? seen : 0u;
    });
    const bool ended = wait.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!ended) {
        m_port->SetCommMask(EV_RXCHAR); // frees the waiting thread
    }
    EXPECT_TRUE(ended) << "the wait did not see the buffered bytes";
    EXPECT_EQ(wait.get(), ended ? EV_RXCHAR : 0u);
}

// Bytes taken in before the device went away are still delivered; then the loss is reported.
TEST_F(PosixPortInput, BytesBufferedBeforeAHangUpAreDeliveredFirst) {
    const std::string sent = Payload(2000);
    Send(sent);
    std::string got = Read(100);
    close(m_master);
    m_master = -1;
    EXPECT_EQ(InQueue(), 1900u);
    got += Read(1900);
    EXPECT_TRUE(got == sent);
    uint32_t read = 0;
    char byte = 0;
    EXPECT_FALSE(m_port->ReadFile(&byte, 1, read));
    EXPECT_EQ(GetLastPortError(), ERROR_BAD_COMMAND);
}

// The output count still tells what is not yet handed over while the input path no longer asks.
TEST_F(PosixPortInput, TheOutputCountFollowsWritesTheDeviceHasNotTakenYet) {
    EXPECT_EQ(InQueue(), 0u);
    COMSTAT status;
    ASSERT_TRUE(m_port->ClearCommError(nullptr, &status));
    EXPECT_EQ(status.cbOutQue, 0u);
    const std::string big = Payload(1 << 20);
    uint32_t written = 0;
    ASSERT_EQ(m_port->WriteFile(big.data(), uint32_t(big.size()), written), PortIo::Pending);
    ASSERT_TRUE(m_port->ClearCommError(nullptr, &status));
    EXPECT_GT(status.cbOutQue, 0u);
    EXPECT_LE(status.cbOutQue, big.size());
    // The device takes everything: the count falls to nothing.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    size_t taken = 0;
    std::string buffer(65536, '\0');
    ASSERT_TRUE(WaitUntil([&] {
        const ssize_t r = read(m_master, buffer.data(), buffer.size());
        taken += r > 0 ? size_t(r) : 0;
        return taken == big.size();
    }));
    ASSERT_TRUE(WaitUntil([&] { return m_port->GetWriteResult(written); }));
    EXPECT_EQ(written, big.size());
    ASSERT_TRUE(m_port->ClearCommError(nullptr, &status));
    EXPECT_EQ(status.cbOutQue, 0u);
    // And rises again with the next write that waits.
    ASSERT_EQ(m_port->WriteFile(big.data(), uint32_t(big.size()), written), PortIo::Pending);
    ASSERT_TRUE(m_port->ClearCommError(nullptr, &status));
    EXPECT_GT(status.cbOutQue, 0u);
}

} // namespace

TEST(PosixPortArrivals, AReadThatWaitsTellsWhenEachPartOfItCame) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(MakeTtyRaw(slave));
    PosixPort port(slave, true);
    // A read that waits for more than comes, as the program's does (longer here, so that a
    // busy machine does not end it early).
    COMMTIMEOUTS waits;
    waits.ReadIntervalTimeout = 300;
    waits.ReadTotalTimeoutConstant = 1000;
    ASSERT_TRUE(port.SetCommTimeouts(waits));
    std::thread device([&] {
        for (const char* packet : {"abc", "defg", "hi"}) {
            ASSERT_EQ(write(master, packet, strlen(packet)), ssize_t(strlen(packet)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char out[1023];
    uint32_t read = 0;
    ASSERT_TRUE(port.ReadFile(out, sizeof out, read));
    device.join();
    EXPECT_EQ(std::string(out, read), "abcdefghi");
    std::vector<PortArrival> parts;
    port.LastReadArrivals(parts);
    // Each part starts a packet, later than the one before; two packets share a part only
    // when the reading thread was held up for the time between them.
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[0].offset, 0u);
    for (size_t i = 1; i < parts.size(); ++i) {
        EXPECT_TRUE(parts[i].offset == 3 || parts[i].offset == 7) << parts[i].offset;
        EXPECT_GT(parts[i].offset, parts[i - 1].offset);
        EXPECT_GE(parts[i].steadyUs - parts[i - 1].steadyUs, 15000);
        EXPECT_GE(parts[i].wallMs - parts[i - 1].wallMs, 14);
    }
    close(master);
}

namespace {

// The port over a fresh pseudo-terminal, reads waiting as the program's do (longer here, so
// that a busy machine does not end them early).
struct WaitingPort {
    WaitingPort() {
        int slave = -1;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
        EXPECT_TRUE(MakeTtyRaw(slave));
        probe = dup(slave);
        port = std::make_unique<PosixPort>(slave, true);
        COMMTIMEOUTS waits;
        waits.ReadIntervalTimeout = 300;
        waits.ReadTotalTimeoutConstant = 3000;
        EXPECT_TRUE(port->SetCommTimeouts(waits));
    }
    ~WaitingPort() {
        port.reset();
        close(probe);
        close(master);
    }
    int KernelQueued() const {
        int n = -1;
        ioctl(probe, FIONREAD, &n);
        return n;
    }
    void Send(const std::string& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Waits until the reading thread has gone into its wait for the next bytes.
    void AwaitReadWait(uint64_t count) const {
        ASSERT_TRUE(WaitUntil([&] { return port->ReadWaitsForTest() >= count; }));
    }

    int master = -1;
    int probe = -1; // the same tty: what the kernel holds
    std::unique_ptr<PosixPort> port;
};

int64_t SteadyUsNow() {
    return ArrivalNow().steadyUs;
}

} // namespace

// Each packet costs the waiting read one read() of the tty, none that finds it empty.
TEST(PosixPortReads, AWaitingReadReadsTheTtyOnlyWhenPollSaysBytesAreThere) {
    WaitingPort line;
    const std::vector<std::string> packets = {"one\r\n", "two\r\n", "three\r\n", "four\r\n"};
    line.Send(packets[0]); // already there when the read starts
    ASSERT_TRUE(WaitUntil([&] { return line.KernelQueued() == int(packets[0].size()); }));
    std::string got;
    std::thread reader([&] {
        char out[1023];
        uint32_t read = 0;
        EXPECT_TRUE(line.port->ReadFile(out, sizeof out, read));
        got.assign(out, read);
    });
    for (size_t i = 1; i < packets.size(); ++i) {
        line.AwaitReadWait(i); // each packet comes while the read waits for it
        line.Send(packets[i]);
    }
    reader.join();
    EXPECT_EQ(got, packets[0] + packets[1] + packets[2] + packets[3]);
    EXPECT_EQ(line.port->EmptyReadsForTest(), 0u);
    EXPECT_EQ(line.port->ReadCallsForTest(), packets.size());
}

// Packets that follow the first within the gather window are taken in the same wake-up, as one
// part that arrived when the first did.
TEST(PosixPortReads, PacketsWithinTheGatherWindowArriveAsOnePartWithTheFirstOnesTime) {
    WaitingPort line;
    const int kPackets = 4;
    const std::string packet = "0123456789\r\n";
    std::vector<int64_t> sentUs;
    int64_t beforeUs = 0;
    std::thread device([&] {
        line.AwaitReadWait(1);
        beforeUs = SteadyUsNow();
        for (int i = 0; i < kPackets; ++i) {
            line.Send(packet);
            sentUs.push_back(SteadyUsNow());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    char out[1023];
    uint32_t read = 0;
    ASSERT_TRUE(line.port->ReadFile(out, kPackets * packet.size(), read));
    const int64_t returnedUs = SteadyUsNow();
    device.join();
    ASSERT_EQ(read, kPackets * packet.size());
    std::vector<PortArrival> parts;
    line.port->LastReadArrivals(parts);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].offset, 0u);
    // When poll woke for the first packet.
    EXPECT_GE(parts[0].steadyUs, beforeUs);
    EXPECT_LE(parts[0].steadyUs, returnedUs);
    // Every packet sent well within the window after the first shares the first one's part
    // (one the sending thread was held up for is not judged).
    const uint32_t firstPartEnd = parts.size() > 1 ? parts[1].offset : read;
    for (int i = 1; i < kPackets; ++i) {
        if (sentUs[i] - beforeUs < (PosixPort::kGatherMs - 5) * 1000) {
            EXPECT_GE(firstPartEnd, (i + 1) * packet.size()) << "packet " << i;
        }
    }
}

// An open port whose lines nobody changes wakes its waiting thread for nothing: line-error
// counters are read when input wakes it, and modem lines without the driver's wait (as on a
// pseudo-terminal) are polled only while the event mask asks for them.
TEST(PosixPortIdle, TheEventWaitWakesOnlyToPollModemLinesItIsAskedFor) {
    struct Case {
        bool modem;
        bool counters;
        uint32_t mask;
        bool polls;
    };
    const uint32_t all = 0x1FD; // the engine's mask
    for (const Case& c : {Case{false, false, all, false}, Case{false, true, all, false},
                          Case{true, true, EV_RXCHAR | EV_ERR | EV_BREAK | EV_TXEMPTY, false},
                          Case{true, false, all, true}}) {
        SCOPED_TRACE(testing::Message()
                     << "modem " << c.modem << ", counters " << c.counters << ", mask " << c.mask);
        WaitingPort line;
        line.port->ReportLinesForTest(c.modem, c.counters);
        ASSERT_TRUE(line.port->SetCommMask(c.mask));
        uint32_t events = 0;
        ASSERT_TRUE(line.port->WaitCommEvent(events)); // the mask's own wake-up
        std::thread waiter([&] {
            uint32_t seen = 0;
            while (line.port->WaitCommEvent(seen) && seen == 0) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // settled in its wait
        const uint64_t before = line.port->EventWakeupsForTest();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const uint64_t wakeups = line.port->EventWakeupsForTest() - before;
        line.port->CloseHandle(); // ends the wait
        waiter.join();
        if (c.polls) {
            EXPECT_GT(wakeups, 0u);
        } else {
            EXPECT_EQ(wakeups, 0u);
        }
    }
}
