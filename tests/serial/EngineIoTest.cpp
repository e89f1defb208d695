// The engine's monitor thread, reads, overlapped writes and device loss on real
// pseudo-terminals, with the program's option value (monitor thread, overlapped).
#include "SerialTestSupport.h"

#include "platform/port/PortMap.h"

#include <gtest/gtest.h>

using namespace serialtest;

namespace {

constexpr int kPort = 3;

class EngineIo : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_sim = SimDevice::Create(m_ports.Path(), kPort, &error);
        ASSERT_TRUE(m_sim) << error;
    }

    PortsDir m_ports;
    std::unique_ptr<SimDevice> m_sim;
};

TEST_F(EngineIo, ABurstArrivesInOrderInChunksOfAtMost1023Bytes) {
    CollectingEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 115200, 0, 8, 0));
    const std::string burst = Pattern(200000);
    m_sim->Send(burst);
    ASSERT_TRUE(WaitUntil([&] { return engine.DataSize() >= burst.size(); }, 20000));
    EXPECT_EQ(engine.Data(), burst);
    for (uint32_t n : engine.Chunks()) {
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, 1023u);
    }
    engine.Close(500);
}

TEST_F(EngineIo, AFullSpeedStreamLosesNothing) {
    CollectingEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 3000000, 0, 8, 0));
    const size_t total = 4u << 20;
    m_sim->StartStream(0, total);
    ASSERT_TRUE(WaitUntil([&] { return engine.DataSize() >= total; }, 60000))
        << engine.DataSize() << " of " << total;
    const std::string data = engine.Data();
    ASSERT_EQ(data.size(), total);
    EXPECT_TRUE(data == Pattern(total)) << "stream bytes out of order or lost";
    engine.Close(500);
}

TEST_F(EngineIo, DefaultReceivePostsTheReceiveNotificationWithThePortNumber) {
    CnComm engine;
    RecordingTarget target;
    engine.SetNotifyWindow(&target);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->Send("x");
    ASSERT_TRUE(WaitUntil([&] { return !target.Messages().empty(); }));
    EXPECT_EQ(target.Messages().front(), (Message{COMM_MSG_RECEIVE, kPort, 0, true}));
    engine.Close(500);
}

TEST_F(EngineIo, StoppingWhileTheMonitorWaitsEndsTheWaitAtOnce) {
    CollectingEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    // Let the monitor settle into its event wait on the idle line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t start = NowMs();
    engine.Close(500);
    const int64_t took = NowMs() - start;
    // The thread has ended before Close returned, well inside the 500 ms it would otherwise wait.
    EXPECT_TRUE(engine.m_monitorEnded);
    EXPECT_LT(took, 500);
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_EQ(ProbePort(kPort).presence, PortPresence::Free);
}

TEST_F(EngineIo, ACloseFromTheMonitorThreadReturnsAndTheThreadThenEndsByItself) {
    CollectingEngine engine;
    std::atomic<int64_t> closeTook{-1};
    std::atomic<bool> openAfterClose{true};
    engine.m_onReceive = [&](uint32_t) {
        if (closeTook >= 0) {
            return;
        }
        const int64_t start = NowMs();
        engine.Close(500);
        openAfterClose = engine.IsOpen();
        closeTook = NowMs() - start;
    };
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->Send("bye");
    ASSERT_TRUE(WaitUntil([&] { return closeTook >= 0; }, 10000));
    EXPECT_FALSE(openAfterClose);
    EXPECT_GE(closeTook, 500); // it waited its bounded time for itself, then went on
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_EQ(ProbePort(kPort).presence, PortPresence::Free);
    EXPECT_TRUE(WaitUntil([&] { return engine.m_monitorEnded.load(); }));
    // A later close from outside does nothing more; the engine opens again normally.
    engine.Close(500);
    closeTook = 0;
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->Send("again");
    EXPECT_TRUE(WaitUntil([&] { return engine.Data().find("again") != std::string::npos; }));
    engine.Close(500);
}

TEST_F(EngineIo, AWriteInProgressReturnsZeroAndItsCountIsReportedLater) {
    CnComm engine;
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->SetReading(false); // the device takes nothing: the write cannot finish
    const std::string big = Pattern(1 << 20);
    EXPECT_EQ(engine.Write(big.data(), uint32_t(big.size())), 0u);
    uint32_t written = 12345;
    EXPECT_FALSE(engine.GetWriteResult(written));
    m_sim->SetReading(true);
    ASSERT_TRUE(WaitUntil([&] { return engine.GetWriteResult(written); }, 20000));
    EXPECT_EQ(written, big.size());
    ASSERT_TRUE(m_sim->WaitReceived(big.size(), 20000));
    EXPECT_TRUE(m_sim->Received() == big);

    // A small write on an idle line finishes at once and reports its count.
    EXPECT_EQ(engine.Write("ok", 2), 2u);
    EXPECT_TRUE(engine.GetWriteResult(written));
    EXPECT_EQ(written, 2u);
    engine.Close(500);
}

TEST_F(EngineIo, TwoWritesInQuickSuccessionReachTheDeviceInOrder) {
    CnComm engine;
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->SetReading(false);
    const std::string first = Pattern(300000);
    const std::string second = "second write";
    EXPECT_EQ(engine.EngineWrite(first.data(), uint32_t(first.size())), 0u);
    engine.EngineWrite(second.data(), uint32_t(second.size()));
    uint32_t written = 0;
    EXPECT_FALSE(engine.GetWriteResult(written));
    m_sim->SetReading(true);
    ASSERT_TRUE(m_sim->WaitReceived(first.size() + second.size(), 20000));
    EXPECT_TRUE(m_sim->Received() == first + second);
    // The completion query is about the last write started.
    ASSERT_TRUE(WaitUntil([&] { return engine.GetWriteResult(written); }));
    EXPECT_EQ(written, second.size());
    engine.Close(500);
}

TEST_F(EngineIo, PullingThePlugSurfacesDeviceGoneToTheReceiveOperationWithin100ms) {
    CollectingEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->Send("hello");
    ASSERT_TRUE(WaitUntil([&] { return engine.Data() == "hello"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // back in the event wait
    const int64_t unplugged = NowMs();
    m_sim->Unplug();
    ASSERT_TRUE(WaitUntil([&] { return engine.GoneAt() != 0; }, 5000));
    const int64_t latency = engine.GoneAt() - unplugged;
    RecordProperty("DeviceGoneLatencyMs", std::to_string(latency));
    EXPECT_LT(latency, 100);
    engine.Close(500);
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_TRUE(engine.m_monitorEnded);
}

TEST_F(EngineIo, ReadingFromAGoneDeviceGivesZeroAndLeavesTheCause) {
    CnComm engine;
    engine.m_flags = uint32_t(CnComm::OPT_OVERLAPPED); // no thread: read directly
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->Unplug();
    char buffer[16];
    EXPECT_EQ(engine.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastPortError(), ERROR_BAD_COMMAND);
    EXPECT_EQ(engine.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastPortError(), ERROR_BAD_COMMAND);
    engine.Close(500);
}

} // namespace
