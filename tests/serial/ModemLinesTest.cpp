// The output lines DTR and RTS, the break and the modem status: through the engine onto a
// scriptable port (which has the lines a pseudo-terminal lacks), and the break's place among the
// writes on a real pseudo-terminal.
#include "PosixEngine.h"

#include "platform/port/PortMap.h"
#include "platform/port/Termios2.h"
#include "port/PosixPort.h"
#include "tests/support/FakePort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

using namespace serialtest;

namespace {

constexpr int kPort = 4;

// An engine that opens a new scriptable port each time, as a device that is plugged anew.
class ModemControl : public ::testing::Test {
protected:
    void SetUp() override {
        m_engine.SetPortOpener([this](int, bool overlapped) {
            m_fake = std::make_shared<FakePort>(overlapped);
            m_fake->SetNoModemControl(m_noModemControl);
            return m_fake;
        });
    }
    bool Open() { return m_engine.Open(kPort, 9600, NOPARITY, 8, ONESTOPBIT); }

    CnComm m_engine;
    std::shared_ptr<FakePort> m_fake;
    bool m_noModemControl = false;
};

TEST_F(ModemControl, TheChosenLinesHoldWhileClosedAndAreAppliedAtEveryOpen) {
    // Closed: the wish is kept, nothing takes it yet.
    EXPECT_FALSE(m_engine.SetDtr(false));
    EXPECT_FALSE(m_engine.Dtr());
    EXPECT_TRUE(m_engine.Rts());

    ASSERT_TRUE(Open());
    EXPECT_FALSE(m_fake->Dtr());
    EXPECT_TRUE(m_fake->Rts());
    EXPECT_EQ(m_fake->LineLog(), (std::vector<std::string>{"DTR=0", "RTS=1"}));

    // Open: a change takes effect at once.
    EXPECT_TRUE(m_engine.SetRts(false));
    EXPECT_FALSE(m_fake->Rts());
    m_engine.Close(500);

    // A new open of a new device: both wishes again.
    ASSERT_TRUE(Open());
    EXPECT_EQ(m_fake->LineLog(), (std::vector<std::string>{"DTR=0", "RTS=0"}));
    EXPECT_TRUE(m_engine.SetDtr(true));
    EXPECT_TRUE(m_fake->Dtr());
    m_engine.Close(500);
}

TEST_F(ModemControl, APortWithoutModemControlOpensAllTheSameAndSaysSoWhenAsked) {
    m_noModemControl = true;
    EXPECT_FALSE(m_engine.SetDtr(false));
    ASSERT_TRUE(Open());
    EXPECT_TRUE(m_engine.IsOpen());
    EXPECT_FALSE(m_engine.SetRts(false));
    EXPECT_EQ(GetLastPortError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(m_fake->LineLog().empty());
    m_engine.Close(500);
}

TEST_F(ModemControl, ABreakGoesToThePortAfterTheBytesWrittenBeforeIt) {
    EXPECT_FALSE(m_engine.SendBreak(250)); // closed
    ASSERT_TRUE(Open());
    m_engine.EngineWrite("hello", 5);
    EXPECT_TRUE(m_engine.SendBreak(250));
    EXPECT_EQ(m_fake->LineLog(), (std::vector<std::string>{"DTR=1", "RTS=1", "BREAK 250 after 5"}));
    m_engine.Close(500);
}

TEST_F(ModemControl, TheModemStatusIsThePortsOrNothingWhenClosed) {
    uint32_t status = 99;
    EXPECT_FALSE(m_engine.GetModemStatus(status));
    EXPECT_EQ(status, 0u);
    ASSERT_TRUE(Open());
    m_fake->SetModemStatus(MS_CTS_ON | MS_RLSD_ON);
    ASSERT_TRUE(m_engine.GetModemStatus(status));
    EXPECT_EQ(status, MS_CTS_ON | MS_RLSD_ON);
    m_engine.Close(500);
}

// The port over a pseudo-terminal, its device side read by the test.
class PtyBreak : public ::testing::Test {
protected:
    void SetUp() override {
        int slave = -1;
        ASSERT_EQ(openpty(&m_master, &slave, nullptr, nullptr, nullptr), 0);
        fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
        ASSERT_TRUE(MakeTtyRaw(slave));
        m_port = std::make_unique<PosixPort>(slave, true);
    }
    void TearDown() override {
        m_port.reset();
        close(m_master);
    }
    void Write(const std::string& bytes) {
        uint32_t written = 0;
        ASSERT_NE(m_port->WriteFile(bytes.data(), static_cast<uint32_t>(bytes.size()), written),
                  PortIo::Failed);
    }
    // Waits for n bytes on the device side; returns them and when the last one came.
    std::string ReadDevice(size_t n, int64_t* at = nullptr) {
        std::string got;
        const int64_t deadline = NowMs() + 5000;
        while (got.size() < n && NowMs() < deadline) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[256];
                const ssize_t r = read(m_master, buf, sizeof buf);
                if (r > 0) {
                    got.append(buf, static_cast<size_t>(r));
                }
            }
        }
        if (at != nullptr) {
            *at = NowMs();
        }
        return got;
    }

    int m_master = -1;
    std::unique_ptr<PosixPort> m_port;
};

TEST_F(PtyBreak, ABreakStandsBetweenTheWritesAroundItForItsWholeTime) {
    Write("before");
    const int64_t start = NowMs();
    ASSERT_TRUE(m_port->SendBreak(300));
    EXPECT_LT(NowMs() - start, 250) << "an overlapped break must not block its caller";
    Write("after");
    int64_t firstAt = 0;
    EXPECT_EQ(ReadDevice(6, &firstAt), "before");
    EXPECT_LT(firstAt - start, 250);
    // A received break's clear (what the engine does on a break event) does not shorten it.
    EXPECT_TRUE(m_port->ClearCommBreak());
    int64_t afterAt = 0;
    EXPECT_EQ(ReadDevice(5, &afterAt), "after");
    EXPECT_GE(afterAt - start, 295);
}

TEST_F(PtyBreak, ClosingEndsALongBreakAtOnceAndAPseudoTerminalHasNoModemControl) {
    EXPECT_FALSE(m_port->EscapeCommFunction(CLRDTR));
    EXPECT_EQ(GetLastPortError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(m_port->EscapeCommFunction(12345));
    EXPECT_EQ(GetLastPortError(), ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(m_port->SendBreak(10000));
    Write("never");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t start = NowMs();
    m_port->CloseHandle();
    EXPECT_LT(NowMs() - start, 2000);
    EXPECT_FALSE(m_port->SendBreak(250));
}

TEST_F(PtyBreak, ASynchronousPortBreaksInTheCallAfterItsWrites) {
    m_port.reset();
    int slave = -1;
    int master = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    close(m_master);
    m_master = master;
    ASSERT_TRUE(MakeTtyRaw(slave));
    m_port = std::make_unique<PosixPort>(slave, false);
    Write("sync");
    const int64_t start = NowMs();
    ASSERT_TRUE(m_port->SendBreak(200));
    EXPECT_GE(NowMs() - start, 195);
    EXPECT_EQ(ReadDevice(4), "sync");
}

// The engine over a pseudo-terminal: a DTR wish the line cannot take does not stop an open.
TEST(EnginePty, OpensWithAWishForDtrOffOnALineWithoutModemControl) {
    testsupport::PortsWorld ports;
    ports.Plug(kPort);
    PosixEngine engine;
    engine.SetDtr(false);
    engine.SetRts(false);
    ASSERT_TRUE(engine.Open(kPort, 9600, NOPARITY, 8, ONESTOPBIT));
    uint32_t status = 0;
    EXPECT_FALSE(engine.GetModemStatus(status));
    EXPECT_TRUE(engine.SendBreak(250));
    engine.Close(500);
}

} // namespace
