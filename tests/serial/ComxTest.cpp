// The program's port object: the receive hook, the transmit call and the settings it carries,
// against the device simulator on a pseudo-terminal.
#include "serial/Comx.h"

#include "SerialTestSupport.h"
#include "port/PosixPort.h"

#include <gtest/gtest.h>

using namespace serialtest;

namespace {

// The receive hook runs outside the test's own thread, so m_chunks and m_data are touched only
// under m_mutex once a port is open.
class ComxTest : public OnSimulatedPort<4> {
protected:
    void SetUp() override {
        OnSimulatedPort::SetUp();
        m_comx.SetPortOpener(OpenMappedPosixPort);
        m_comx.SetReceiveHandler([this](std::size_t n, const unsigned char* data) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_chunks.push_back(n);
            m_data.append(reinterpret_cast<const char*>(data), n);
        });
        m_comx.SetTransmitCounter(&m_txCount);
    }
    std::size_t Received() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_data.size();
    }

    // Declared before m_comx, so it is constructed first and destroyed after the port object.
    testsupport::ScopedWorkDir m_work; // the settings file goes here
    COMX m_comx;
    int64_t m_txCount = 0;
    std::mutex m_mutex;
    std::vector<std::size_t> m_chunks;
    std::string m_data;
};

TEST_F(ComxTest, CarriesTheSettings) {
    EXPECT_EQ(m_comx.m_nBitRate, 115200);
    EXPECT_EQ(m_comx.m_strPortNum, "COM8");
    m_comx.Flush();
    EXPECT_TRUE(testsupport::ReadFile("TARVO.ini").find("[SendMore]") != std::string::npos);
    m_comx.SetCmd("XYZ");
    // The word must be null-terminated as well as carry its length, because the string below is
    // built from a bare pointer.
    const auto word = m_comx.CommandWord();
    EXPECT_EQ(word.length, 3);
    EXPECT_EQ(std::string(word.bytes.data()), "XYZ");
}

TEST_F(ComxTest, HookHandsOnChunksInOrder) {
    ASSERT_TRUE(m_comx.Open(kPort, 115200, 0, 8, 0));
    const std::string bytes = Pattern(3000);
    m_sim->Send(bytes);
    ASSERT_TRUE(WaitUntil([&] { return Received() >= bytes.size(); }));
    // Taken only after the wait, since Received locks the same non-recursive mutex. The port is
    // still open here, so the hook could still run.
    std::lock_guard<std::mutex> guard(m_mutex);
    EXPECT_EQ(m_data, bytes);
    // With at most 1023 bytes a chunk, the 3000 bytes need at least three calls of the hook.
    for (std::size_t n : m_chunks) {
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 1023u);
    }
}

// The test makes no Close call before the wait, so the port can only become closed through the
// object's own reaction to the lost device.
TEST_F(ComxTest, UnpluggingClosesThePortFromTheMonitorThread) {
    ASSERT_TRUE(m_comx.Open(kPort, 115200, 0, 8, 0));
    m_sim->Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !m_comx.IsOpen(); }, 5000));
    m_comx.Close(500); // nothing more to do
    EXPECT_FALSE(m_comx.IsOpen());
}

// A transmit before Open leaves the counter at 0; afterwards it grows by each length, 10 and then
// 13.
TEST_F(ComxTest, TransmitCountsOnlyOnAnOpenPort) {
    const char ten[] = "0123456789";
    m_comx.Transmit(ten, 10);
    EXPECT_EQ(m_txCount, 0);

    ASSERT_TRUE(m_comx.Open(kPort, 115200, 0, 8, 0));
    // The free Transmit function has no port argument and works through this global, which is
    // cleared at the end because m_comx dies with the fixture.
    g_pComx = &m_comx;
    Transmit(ten, 10); // counted at once, before the bytes have left
    EXPECT_EQ(m_txCount, 10);
    Transmit("abc", 3);
    EXPECT_EQ(m_txCount, 13);
    ASSERT_TRUE(m_sim->WaitReceived(13, 5000));
    EXPECT_EQ(m_sim->Received(), "0123456789abc");
    g_pComx = nullptr;
}

} // namespace
