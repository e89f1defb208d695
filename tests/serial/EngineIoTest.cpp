// The engine's monitor thread, reads, overlapped writes and device loss on real
// pseudo-terminals, with the program's option value (monitor thread, overlapped).
#include "PosixEngine.h"

#include "platform/port/PortMap.h"
#include "platform/port/Termios2.h"
#include "port/PosixPort.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <termios.h>

using namespace serialtest;

namespace {

class EngineIo : public OnSimulatedPort<3> {};

TEST_F(EngineIo, ABurstArrivesInOrderInChunksOfAtMost1023Bytes) {
    PosixCollectingEngine engine;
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
    PosixCollectingEngine engine;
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

// Once the bytes are in and nothing more comes, the monitor sleeps in its wait: no polls, no
// reads, no time-outs until the line or the user does something.
TEST_F(EngineIo, AnIdleOpenPortCostsTheMonitorNoWakeUps) {
    PosixCollectingEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 115200, 0, 8, 0));
    auto* port = dynamic_cast<PosixPort*>(engine.Port().get());
    ASSERT_NE(port, nullptr);
    m_sim->Send("first line\r\n");
    ASSERT_TRUE(WaitUntil([&] { return engine.DataSize() == 12; }));
    // The read ends after its 50 ms of silence; then the event wait begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto count = [port] {
        return port->EventWakeupsForTest() + port->ReadWaitsForTest() + port->ReadCallsForTest();
    };
    const uint64_t before = count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(count(), before);
    // And it still wakes for the next bytes.
    m_sim->Send("second\r\n");
    EXPECT_TRUE(WaitUntil([&] { return engine.DataSize() == 20; }));
    engine.Close(500);
}

// Each line costs the engine one read() of the tty: the count is asked without reading, and
// no read is made that finds nothing.
TEST_F(EngineIo, EachLineCostsOneReadAndNoReadFindsNothing) {
    PosixCollectingEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 115200, 0, 8, 0));
    auto* port = dynamic_cast<PosixPort*>(engine.Port().get());
    ASSERT_NE(port, nullptr);
    const int kLines = 3;
    std::string sent;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = "line " + std::to_string(i) + "\r\n";
        m_sim->Send(line);
        sent += line;
        ASSERT_TRUE(WaitUntil([&] { return engine.Data() == sent; }));
        // The read ends after its 50 ms of silence and the monitor waits again.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(port->EmptyReadsForTest(), 0u);
    EXPECT_EQ(port->ReadCallsForTest(), uint64_t(kLines));
    engine.Close(500);
}

TEST_F(EngineIo, DefaultReceivePostsTheReceiveNotificationWithThePortNumber) {
    PosixEngine engine;
    RecordingTarget target;
    engine.SetNotifyWindow(&target);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->Send("x");
    ASSERT_TRUE(WaitUntil([&] { return !target.Messages().empty(); }));
    EXPECT_EQ(target.Messages().front(), (Message{COMM_MSG_RECEIVE, kPort, 0, true}));
    engine.Close(500);
}

TEST_F(EngineIo, StoppingWhileTheMonitorWaitsEndsTheWaitAtOnce) {
    PosixCollectingEngine engine;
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

TEST_F(EngineIo, ACloseFromTheMonitorThreadNeitherWaitsForItselfNorBlocksAnotherClose) {
    PosixCollectingEngine engine;
    std::atomic<int64_t> closeTook{-1};
    std::atomic<bool> closing{false};
    std::atomic<bool> openAfterClose{true};
    engine.m_onReceive = [&](uint32_t) {
        if (closing.exchange(true)) {
            return;
        }
        // As when the device has gone: the monitor thread closes its own engine.
        const int64_t start = NowMs();
        engine.Close(500);
        openAfterClose = engine.IsOpen();
        closeTook = NowMs() - start;
    };
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->Send("bye");
    // The window's close of the same port comes while the monitor's close runs.
    ASSERT_TRUE(WaitUntil([&] { return closing.load(); }, 10000));
    const int64_t start = NowMs();
    engine.Close(500);
    const int64_t windowCloseTook = NowMs() - start;
    ASSERT_TRUE(WaitUntil([&] { return closeTook >= 0; }, 10000));
    RecordProperty("MonitorCloseMs", std::to_string(closeTook.load()));
    RecordProperty("WindowCloseMs", std::to_string(windowCloseTook));
    std::printf("close from the monitor thread %lld ms, close from the window %lld ms\n",
                static_cast<long long>(closeTook.load()), static_cast<long long>(windowCloseTook));
    // Both well under the half second the monitor used to wait for itself (goal: 100 ms).
    EXPECT_LT(closeTook, 400);
    EXPECT_LT(windowCloseTook, 400);
    EXPECT_FALSE(openAfterClose);
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_EQ(ProbePort(kPort).presence, PortPresence::Free);
    EXPECT_TRUE(WaitUntil([&] { return engine.m_monitorEnded.load(); }));
    // The engine opens again normally, and its old monitor thread is joined on the way.
    closeTook = 0;
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->Send("again");
    EXPECT_TRUE(WaitUntil([&] { return engine.Data().find("again") != std::string::npos; }));
    engine.Close(500);
}

// The line starts as the kernel leaves a fresh tty: software flow control, CR to LF, echo.
void ExpectKernelDefaults(int lineFd) {
    TtyTermios2 t;
    ASSERT_TRUE(ReadTtyTermios2(lineFd, t));
    ASSERT_TRUE(t.iflag & IXON);
    ASSERT_TRUE(t.iflag & ICRNL);
    ASSERT_TRUE(t.lflag & ECHO);
}

class EngineBinaryLine : public EngineIo, public ::testing::WithParamInterface<unsigned char> {};

TEST_P(EngineBinaryLine, EveryByteTheDeviceSendsArrivesUnchanged) {
    ExpectKernelDefaults(m_sim->LineFd());
    PosixCollectingEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 115200, 0, 8, 0));
    const std::string sent = std::string("<") + char(GetParam()) + ">";
    m_sim->Send(sent);
    WaitUntil([&] { return engine.DataSize() >= sent.size(); }, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // nothing more follows
    EXPECT_EQ(engine.Data(), sent);
    // The port asked for no software flow control; hardware flow control stays as it was.
    TtyTermios2 t;
    ASSERT_TRUE(ReadTtyTermios2(m_sim->LineFd(), t));
    EXPECT_EQ(t.iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.cflag & CRTSCTS, 0u);
    engine.Close(500);
}

INSTANTIATE_TEST_SUITE_P(DeviceBytes, EngineBinaryLine,
                         ::testing::Values(0x11, 0x13, 0x0D, 0x0A, 0x7F, 0xFF, 0x00));

TEST_F(EngineIo, AWriteAfterAReceivedStopByteCompletes) {
    ExpectKernelDefaults(m_sim->LineFd());
    PosixCollectingEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 115200, 0, 8, 0));
    m_sim->Send("\x13");
    WaitUntil([&] { return engine.DataSize() >= 1; }, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(engine.Write("after", 5), 5u);
    ASSERT_TRUE(m_sim->WaitReceived(5, 2000)) << "the write was held back by the 0x13";
    EXPECT_EQ(m_sim->Received(), "after");
    uint32_t written = 0;
    EXPECT_TRUE(engine.GetWriteResult(written));
    EXPECT_EQ(written, 5u);
    engine.Close(500);
}

TEST_F(EngineIo, AWriteInProgressReturnsZeroAndItsCountIsReportedLater) {
    PosixEngine engine;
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
    PosixEngine engine;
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

// Each write can be followed by its own number, whatever was started after it: a small write
// behind a large one neither reports the large one done nor lends it its count.
TEST_F(EngineIo, EachWriteIsFollowedByItsOwnNumber) {
    PosixEngine engine;
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    m_sim->SetReading(false);
    const std::string big = Pattern(300000);
    uint64_t first = 0, second = 0;
    EXPECT_EQ(engine.Write(big.data(), uint32_t(big.size()), &first), 0u);
    engine.Write("row01", 5, &second);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, first + 1);
    uint32_t written = 0;
    EXPECT_EQ(engine.GetWriteResultOf(first, written), PortIo::Pending);
    EXPECT_EQ(engine.GetWriteResultOf(second, written), PortIo::Pending);
    m_sim->SetReading(true);
    ASSERT_TRUE(WaitUntil(
        [&] { return engine.GetWriteResultOf(first, written) != PortIo::Pending; }, 20000));
    EXPECT_EQ(engine.GetWriteResultOf(first, written), PortIo::Done);
    EXPECT_EQ(written, big.size());
    ASSERT_TRUE(
        WaitUntil([&] { return engine.GetWriteResultOf(second, written) == PortIo::Done; }));
    EXPECT_EQ(written, 5u);
    // Still known after later writes; a number never given is not.
    uint64_t third = 0;
    EXPECT_EQ(engine.Write("x", 1, &third), 1u);
    EXPECT_EQ(engine.GetWriteResultOf(first, written), PortIo::Done);
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(engine.GetWriteResultOf(third + 1, written), PortIo::Failed);

    // An aborted write reports its failure, not a completion.
    m_sim->SetReading(false);
    uint64_t aborted = 0, queued = 0;
    engine.Write(big.data(), uint32_t(big.size()), &aborted);
    engine.Write("tail", 4, &queued);
    ASSERT_TRUE(engine.Port()->PurgeComm(PURGE_TXABORT));
    ASSERT_TRUE(
        WaitUntil([&] { return engine.GetWriteResultOf(aborted, written) != PortIo::Pending; }));
    EXPECT_EQ(engine.GetWriteResultOf(aborted, written), PortIo::Failed);
    EXPECT_EQ(engine.GetWriteResultOf(queued, written), PortIo::Failed);
    m_sim->SetReading(true);
    engine.Close(500);
}

TEST_F(EngineIo, PullingThePlugSurfacesDeviceGoneToTheReceiveOperationWithin100ms) {
    PosixCollectingEngine engine;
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
    PosixEngine engine;
    engine.SetOptions(CnComm::OPT_OVERLAPPED); // no thread: read directly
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
