// The engine's notifications, settings and option variants, driven through the fake port for
// what a pseudo-terminal cannot produce on demand.
#include "SerialTestSupport.h"

#include "tests/support/FakePort.h"

#include <gtest/gtest.h>

using namespace serialtest;

namespace {

// Runs CnComm against a FakePort handed over by the port opener, so tests can script failing setup
// calls, line errors, short writes and an unplugged device. Options, opener and notify window are
// in place before Open. Without a thread bit, a test calls engine methods itself and checks the
// outcome at once. With one, it pushes input, raises events or queues a write, then polls with
// WaitUntil because the work happens on an engine thread. Results are read from the fake's
// records, from the RecordingTarget or from a CollectingEngine.
constexpr int kPort = 5;

// An engine over a fake port, with the given option bits.
class FakeEngine : public ::testing::Test {
protected:
    // The opener captures the shared pointer, so test and engine hold the same port and the test
    // can still inspect it after Close. Opening twice after a single Attach would hand out the
    // same, already closed object. The fake's mode is derived from the same flag the engine gets,
    // which keeps the two in agreement.
    std::shared_ptr<FakePort> Attach(CnComm& engine, uint32_t flags) {
        auto fake = std::make_shared<FakePort>((flags & CnComm::OPT_OVERLAPPED) != 0);
        engine.SetOptions(flags);
        engine.SetPortOpener([fake](int, bool) { return fake; });
        engine.SetNotifyWindow(&m_target);
        return fake;
    }

    // The engine keeps only a pointer to this target. As a fixture member it outlives the engines,
    // which are locals of the test bodies.
    RecordingTarget m_target;
};

TEST_F(FakeEngine, OpenSetsTheLineTimeoutsAndPurgesAndCloseReleasesThePort) {
    for (const bool overlapped : {true, false}) {
        SCOPED_TRACE(overlapped ? "overlapped" : "synchronous");
        CnComm engine;
        auto fake = Attach(engine, overlapped ? uint32_t(CnComm::OPT_OVERLAPPED) : 0u);
        // The port starts with CTS flow control and the parity check switched on. Open has to
        // change the fields it is given and leave the others alone, so fOutxCtsFlow must survive
        // while fParity follows the requested parity.
        DCB reported = fake->State();
        reported.fOutxCtsFlow = 1;
        reported.fParity = 1;
        fake->SetCommState(reported);
        ASSERT_TRUE(engine.Open(kPort, 256000, NOPARITY, 7, TWOSTOPBITS));
        const DCB dcb = fake->State();
        EXPECT_EQ(dcb.BaudRate, 256000u);
        EXPECT_EQ(dcb.ByteSize, 7);
        EXPECT_EQ(dcb.Parity, NOPARITY);
        EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
        EXPECT_EQ(dcb.fParity, 0u); // parity code 0 clears the check
        EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
        const COMMTIMEOUTS t = fake->Timeouts();
        // A read ends after a 50 ms gap between bytes, or after 100 ms in total whatever its size.
        EXPECT_EQ(t.ReadIntervalTimeout, 50u);
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
        // An overlapped write gets 1 ms per byte plus 10 s, so 1024 bytes may take 11024 ms. A
        // synchronous one gets a flat 250 ms.
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, overlapped ? 1u : 0u);
        EXPECT_EQ(t.WriteTotalTimeoutConstant, overlapped ? 10000u : 250u);
        // The fake lists purges in call order: one entry from Open here, and a second, equal one
        // once Close has run.
        EXPECT_EQ(fake->Purges(), std::vector<uint32_t>{0xF});
        engine.Close(500);
        EXPECT_EQ(fake->Purges(), (std::vector<uint32_t>{0xF, 0xF}));
        EXPECT_TRUE(fake->Closed());
        EXPECT_FALSE(engine.IsOpen());
    }
}

TEST_F(FakeEngine, ParityCodesOneToFourSetTheParityCheck) {
    // Code 0 is covered by the test above; the four non-zero codes must reach the port unchanged
    // and turn fParity on.
    for (uint8_t parity = 1; parity <= 4; ++parity) {
        CnComm engine;
        auto fake = Attach(engine, CnComm::OPT_OVERLAPPED);
        ASSERT_TRUE(engine.Open(kPort, 9600, parity, 8, ONESTOPBIT));
        EXPECT_EQ(fake->State().Parity, parity);
        EXPECT_EQ(fake->State().fParity, 1u);
    }
}

TEST_F(FakeEngine, AFailingSetupStepClosesThePortAndFailsTheOpen) {
    // Each entry breaks one setup call. Every round builds its own engine and port, so one failure
    // cannot influence the next.
    const std::function<void(FakePort&)> failures[] = {
        [](FakePort& f) { f.SetFailGetState(true); },
        [](FakePort& f) { f.SetFailSetState(true); },
        [](FakePort& f) { f.SetFailSetupComm(true); },
    };
    for (const auto& fail : failures) {
        CnComm engine;
        auto fake = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED);
        fail(*fake);
        EXPECT_FALSE(engine.Open(kPort, 9600, 0, 8, 0));
        EXPECT_FALSE(engine.IsOpen());
        EXPECT_TRUE(fake->Closed());
        // The requested number is kept even though the open failed.
        EXPECT_EQ(engine.PortNumber(), kPort);
    }
}

TEST_F(FakeEngine, EventsFanOutToNotificationsWithLineStates) {
    struct Case {
        uint32_t events;
        uint32_t modem;
        uint32_t lineErrors;
        std::vector<Message> expected;
    };
    // A line event carries 1 only if its own status bit is set: EV_CTS with just MS_DSR_ON reports
    // 0. EV_ERR carries the line error mask itself, and the events without a state carry 0.
    const Case cases[] = {
        {EV_CTS, MS_CTS_ON, 0, {{COMM_MSG_CTS, kPort, 1, true}}},
        {EV_CTS, MS_DSR_ON, 0, {{COMM_MSG_CTS, kPort, 0, true}}},
        {EV_DSR, MS_DSR_ON, 0, {{COMM_MSG_DSR, kPort, 1, true}}},
        {EV_RING, MS_RING_ON, 0, {{COMM_MSG_RING, kPort, 1, true}}},
        {EV_RLSD, MS_RLSD_ON, 0, {{COMM_MSG_RLSD, kPort, 1, true}}},
        {EV_RLSD, 0, 0, {{COMM_MSG_RLSD, kPort, 0, true}}},
        {EV_BREAK, 0, 0, {{COMM_MSG_BREAK, kPort, 0, true}}},
        {EV_ERR, 0, CE_FRAME | CE_OVERRUN, {{COMM_MSG_ERROR, kPort, CE_FRAME | CE_OVERRUN, true}}},
        {EV_TXEMPTY, 0, 0, {{COMM_MSG_TXEMPTY, kPort, 0, true}}},
        {EV_RXFLAG, 0, 0, {{COMM_MSG_RXFLAG, kPort, 0, true}}},
        // Fixed order: receive, transmit empty, rx flag, CTS, DSR, ring, RLSD, break, error;
        // the receive step's query has already read (and so cleared) the line errors.
        {EV_ERR | EV_BREAK | EV_RLSD | EV_RING | EV_DSR | EV_CTS | EV_RXFLAG | EV_TXEMPTY |
             EV_RXCHAR,
         MS_CTS_ON | MS_RING_ON,
         CE_RXPARITY,
         {{COMM_MSG_RECEIVE, kPort, 0, true},
          {COMM_MSG_TXEMPTY, kPort, 0, true},
          {COMM_MSG_RXFLAG, kPort, 0, true},
          {COMM_MSG_CTS, kPort, 1, true},
          {COMM_MSG_DSR, kPort, 0, true},
          {COMM_MSG_RING, kPort, 1, true},
          {COMM_MSG_RLSD, kPort, 0, true},
          {COMM_MSG_BREAK, kPort, 0, true},
          {COMM_MSG_ERROR, kPort, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        CnComm engine;
        // With no thread bit set, HandleEvents runs on the test's own thread, so the messages are
        // complete when it returns.
        auto fake = Attach(engine, CnComm::OPT_OVERLAPPED);
        ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
        fake->SetModemStatus(c.modem);
        fake->SetLineErrors(c.lineErrors);
        fake->PushInput("r");
        // Drops whatever was recorded during Open and by earlier cases, since the target is shared
        // by the whole loop.
        m_target.Clear();
        engine.HandleEvents(c.events);
        EXPECT_EQ(m_target.Messages(), c.expected);
        // A break is cleared on the port exactly once per event, and not at all for the other
        // events.
        EXPECT_EQ(fake->BreakClears(), (c.events & EV_BREAK) ? 1 : 0);
    }
}

// The window leaves the modem events out while nobody shows the lines: the running monitor
// waits with the new mask at once, and later opens keep it.
TEST_F(FakeEngine, ANewEventMaskReachesTheOpenPortAndTheNextOpen) {
    CollectingEngine engine;
    auto fake = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    // The monitor may set its mask only after Open has returned. Waiting for the default first
    // makes sure the change below meets a monitor that is already running.
    ASSERT_TRUE(WaitUntil([&] { return fake->Mask() == 0x1FDu; }));
    // Taking the four modem bits (0x138 together) out of 0x1FD leaves 0xC5: received byte,
    // transmit empty, break and error. The receive bit has to stay, or the bytes pushed below
    // would raise no event.
    const uint32_t noModem = 0x1FD & ~(EV_CTS | EV_DSR | EV_RING | EV_RLSD);
    engine.SetEventMask(noModem);
    EXPECT_EQ(fake->Mask(), noModem);
    fake->PushInput("still");
    EXPECT_TRUE(WaitUntil([&] { return engine.Data() == "still"; }));
    engine.Close(500);
    // A second fake starts without the new mask, so finding it there proves that the engine
    // remembered it across Close.
    auto again = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    EXPECT_TRUE(WaitUntil([&] { return again->Mask() == noModem; }));
    engine.Close(500);
}

TEST_F(FakeEngine, NotifyPostsOrSendsToALiveWindowAndPostsToTheThread) {
    CnComm engine;
    Attach(engine, CnComm::OPT_OVERLAPPED);
    RecordingTarget thread;
    engine.SetNotifyThread(&thread);
    // Port 9 instead of kPort shows that the number in the messages is the one given to Open.
    ASSERT_TRUE(engine.Open(9, 9600, 0, 8, 0));
    // The false asks for a send. Only the window honours it; the thread target receives the same
    // message posted.
    engine.Notify(COMM_MSG_SPARE2, 0, false);
    engine.OnSpare1();
    // From here on the window is skipped, so SPARE5 appears in the thread's list alone.
    m_target.m_alive = false;
    engine.OnSpare5();
    EXPECT_EQ(m_target.Messages(), (std::vector<Message>{{COMM_MSG_SPARE2, 9, 0, false},
                                                         {COMM_MSG_SPARE1, 9, 0, true}}));
    EXPECT_EQ(thread.Messages(), (std::vector<Message>{{COMM_MSG_SPARE2, 9, 0, true},
                                                       {COMM_MSG_SPARE1, 9, 0, true},
                                                       {COMM_MSG_SPARE5, 9, 0, true}}));
}

TEST_F(FakeEngine, LineErrorsAbortTheirDirectionBeforeAReadOrWrite) {
    CnComm engine;
    auto fake = Attach(engine, CnComm::OPT_OVERLAPPED);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    fake->PushInput("abc");
    // The bytes are still delivered in spite of the error; what it adds is an abort of the receive
    // direction before the read.
    fake->SetLineErrors(CE_FRAME);
    char buffer[8];
    EXPECT_EQ(engine.Read(buffer, 3), 3u);
    fake->SetLineErrors(CE_OVERRUN);
    EXPECT_EQ(engine.Write("xy", 2), 2u);
    EXPECT_EQ(engine.Write("z", 1), 1u);
    // The 0xF comes from Open, then one abort for the read and one for the first write. The write
    // of "z" adds none, because the error had already been read and cleared.
    EXPECT_EQ(fake->Purges(), (std::vector<uint32_t>{0xF, PURGE_RXABORT, PURGE_TXABORT}));
    EXPECT_EQ(fake->Written(), "xyz");
}

TEST_F(FakeEngine, AFailedQueryMakesTheMonitorTryTheReceiveOperation) {
    CollectingEngine engine;
    auto fake = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED);
    // Set before Open, so the monitor never gets a usable answer about queued bytes. The data can
    // arrive only if it attempts the receive operation regardless.
    fake->SetFailQuery(true);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    fake->PushInput("found");
    EXPECT_TRUE(WaitUntil([&] { return engine.Data() == "found"; }));
    engine.Close(500);
}

TEST_F(FakeEngine, TheMonitorReadsQueuedBytesWithoutPausingAndPausesOnlyWhenAReadBringsNothing) {
    CollectingEngine engine;
    auto fake = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    // That is 102307 bytes: 100 full reads of 1023 and a last one of 7, hence the 101 chunks
    // expected below.
    const std::string bytes = Pattern(100 * 1023 + 7);
    fake->PushInput(bytes);
    // Polls the size because Data() would copy the whole string on every pass.
    ASSERT_TRUE(WaitUntil([&] { return engine.DataSize() >= bytes.size(); }));
    EXPECT_EQ(engine.Data(), bytes);
    EXPECT_EQ(engine.Chunks().size(), 101u);
    EXPECT_EQ(engine.MonitorPausesForTest(), 0u);
    engine.Close(500);

    // A receive operation that takes nothing (the default one only notifies) is retried at the
    // 10 ms pace while the bytes stay queued.
    CnComm idle;
    auto queued = Attach(idle, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED);
    ASSERT_TRUE(idle.Open(kPort, 9600, 0, 8, 0));
    queued->PushInput("stays");
    EXPECT_TRUE(WaitUntil([&] { return idle.MonitorPausesForTest() >= 3; }));
    idle.Close(500);
    // Counted after Close, when the monitor no longer adds messages. Three pauses mean at least
    // three receive operations that took nothing, each leaving a notice.
    size_t notices = 0;
    for (const Message& m : m_target.Messages()) {
        notices += m.message == COMM_MSG_RECEIVE;
    }
    EXPECT_GE(notices, 3u);
}

TEST_F(FakeEngine, ReadBufferOptionFillsTheBufferAndTheHookDrainsItInOrder) {
    CollectingEngine engine;
    auto fake = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED |
                                   CnComm::OPT_READ_BUFFER);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    const std::string bytes = Pattern(5000);
    fake->PushInput(bytes);
    ASSERT_TRUE(WaitUntil([&] { return engine.DataSize() >= bytes.size(); }));
    EXPECT_EQ(engine.Data(), bytes);
    // Where chunks are cut depends on how far the buffer was filled when the hook ran, so only the
    // upper limit is checked, not their number.
    for (uint32_t n : engine.Chunks()) {
        EXPECT_LE(n, 1023u);
    }
    engine.Close(500);
}

TEST_F(FakeEngine, ReadToBufferPutsALargeReadInANewBlockOfItsSize) {
    CnComm engine;
    auto fake = Attach(engine, CnComm::OPT_OVERLAPPED | CnComm::OPT_READ_BUFFER);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    fake->PushInput("0123456789");
    EXPECT_EQ(engine.ReadToBuffer(10), 10u);
    ASSERT_NE(engine.ReadBufferForTest().Tail(), nullptr);
    // Ten bytes still get a block of 1024. The next 3000 do not fit in the 1014 left there, so
    // they go into a second block of exactly their size.
    EXPECT_EQ(engine.ReadBufferForTest().Tail()->capacity, 1024u);
    fake->PushInput(Pattern(3000));
    EXPECT_EQ(engine.ReadToBuffer(3000), 3000u);
    EXPECT_EQ(engine.ReadBufferForTest().Tail()->capacity, 3000u);
    EXPECT_NE(engine.ReadBufferForTest().Head(), engine.ReadBufferForTest().Tail());
    EXPECT_EQ(engine.ReadBuffered(), 3010u);
    EXPECT_EQ(engine.ReadToBuffer(0), 0u);
    char out[1024];
    // One hook read crosses the block boundary: 10 bytes from the first block and 1013 from the
    // second make 1023.
    EXPECT_EQ(engine.ReadForHook(out), 1023u);
    EXPECT_EQ(std::string(out, 10), "0123456789");
    EXPECT_EQ(std::string(out + 10, 1013), Pattern(1013));
}

TEST_F(FakeEngine, OverlappedWriteFromBufferWritesAndRemoves1024BytesPerCall) {
    CnComm engine;
    auto fake = Attach(engine, CnComm::OPT_OVERLAPPED | CnComm::OPT_WRITE_BUFFER);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    const std::string bytes = Pattern(3000);
    // With the write buffer on, the call only queues and returns 0. Nothing reaches the port until
    // WriteFromBuffer runs.
    EXPECT_EQ(engine.EngineWrite(bytes.data(), uint32_t(bytes.size())), 0u);
    EXPECT_EQ(engine.WriteBuffered(), 3000u);
    EXPECT_TRUE(fake->Written().empty());
    EXPECT_EQ(engine.WriteFromBuffer(), 1024u);
    EXPECT_EQ(engine.WriteFromBuffer(), 1024u);
    // What remains of 3000 after two calls of 1024; the call after it finds the buffer empty and
    // returns 0.
    EXPECT_EQ(engine.WriteFromBuffer(), 952u);
    EXPECT_EQ(engine.WriteFromBuffer(), 0u);
    EXPECT_EQ(fake->WriteSizes(), (std::vector<uint32_t>{1024, 1024, 952}));
    EXPECT_EQ(fake->Written(), bytes);
}

TEST_F(FakeEngine, SynchronousWriteFromBufferRepeatsShortWritesAndStopsWhenNothingIsTaken) {
    CnComm engine;
    auto fake = Attach(engine, CnComm::OPT_WRITE_BUFFER);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    fake->SetWriteLimit(300);
    const std::string bytes = Pattern(2000);
    engine.EngineWrite(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(engine.WriteFromBuffer(), 1024u);
    // One call repeats until its 1024 bytes are out: three writes at the limit make 900, and 124
    // complete it.
    EXPECT_EQ(fake->WriteSizes(), (std::vector<uint32_t>{300, 300, 300, 124}));
    EXPECT_EQ(fake->Written(), bytes.substr(0, 1024));
    fake->Unplug(); // writes now take nothing
    // The result counts bytes removed from the buffer, not bytes taken by the port: the last 2000
    // - 1024 = 976 leave the buffer although the port accepts none.
    EXPECT_EQ(engine.WriteFromBuffer(), 976u);
    EXPECT_EQ(engine.WriteBuffered(), 0u);
}

TEST_F(FakeEngine, MonitorWritesTheBufferWhenEngineWriteSetsTheMask) {
    CollectingEngine engine;
    auto fake = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED |
                                   CnComm::OPT_WRITE_BUFFER);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    const std::string bytes = Pattern(2500);
    EXPECT_EQ(engine.EngineWrite(bytes.data(), uint32_t(bytes.size())), 0u);
    // One chunk per wake-up, the rest as each write's transmit-empty event comes in.
    EXPECT_TRUE(WaitUntil([&] { return fake->Written().size() >= 1024; }));
    // 2500 bytes need three chunks of 1024, 1024 and 452, so two more events are due after the
    // first.
    fake->RaiseEvents(EV_TXEMPTY);
    fake->RaiseEvents(EV_TXEMPTY);
    EXPECT_TRUE(WaitUntil([&] {
        if (fake->Written().size() < bytes.size()) {
            // Raising the event again on each poll keeps the test independent of how many wake-ups
            // the two raises above really caused.
            fake->RaiseEvents(EV_TXEMPTY);
            return false;
        }
        return true;
    }));
    EXPECT_EQ(fake->Written(), bytes);
    engine.Close(500);
}

TEST_F(FakeEngine, TimedMonitorReceivesAndWritesTheBufferWhenWoken) {
    CollectingEngine engine;
    // Leaving out OPT_OVERLAPPED makes the fake synchronous and selects the timed loop.
    auto fake = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_WRITE_BUFFER);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    fake->PushInput("timed");
    EXPECT_TRUE(WaitUntil([&] { return engine.Data() == "timed"; }));
    const std::string bytes = Pattern(3000);
    engine.EngineWrite(bytes.data(), uint32_t(bytes.size()));
    EXPECT_TRUE(WaitUntil([&] { return fake->Written() == bytes; }));
    EXPECT_FALSE(engine.m_monitorEnded); // TimedMonitorLoop, not MonitorLoop, runs
    engine.Close(500);
}

TEST_F(FakeEngine, ReadThreadFillsTheReadBufferForTheHook) {
    CollectingEngine engine;
    // No monitor bit is set, so the read thread alone carries the bytes to OnReceive.
    auto fake = Attach(engine, CnComm::OPT_READ_THREAD | CnComm::OPT_READ_BUFFER);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    const std::string bytes = Pattern(4000);
    fake->PushInput(bytes);
    EXPECT_TRUE(WaitUntil([&] { return engine.Data() == bytes; }));
    engine.Close(500);
    EXPECT_FALSE(engine.IsOpen());
}

TEST_F(FakeEngine, WriteThreadSleepsUntilABufferedWriteAndDrainsTheBuffer) {
    CnComm engine;
    auto fake = Attach(engine, CnComm::OPT_OVERLAPPED | CnComm::OPT_WRITE_BUFFER |
                                   CnComm::OPT_WRITE_THREAD);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    // With nothing to write it does not wake at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Zero passes after the pause shows that the thread blocks instead of polling.
    EXPECT_EQ(engine.WriteLoopPassesForTest(), 0u);
    EXPECT_TRUE(fake->Written().empty());
    const std::string bytes = Pattern(2500);
    engine.EngineWrite(bytes.data(), uint32_t(bytes.size()));
    EXPECT_TRUE(WaitUntil([&] { return fake->Written() == bytes; }));
    EXPECT_GE(engine.WriteLoopPassesForTest(), 1u);
    // A second write wakes it again.
    engine.EngineWrite("more", 4);
    EXPECT_TRUE(WaitUntil([&] { return fake->Written() == bytes + "more"; }));
    // The thread is idle again here. Close returning before its own 500 ms limit shows that it did
    // not have to wait that limit out.
    const int64_t stop = NowMs();
    engine.Close(500);
    EXPECT_LT(NowMs() - stop, 500); // the stop wakes it
}

TEST_F(FakeEngine, SuspendedThreadsRunOnlyOnceResumedAndStillStop) {
    CollectingEngine engine;
    auto fake = Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED |
                                   CnComm::OPT_START_SUSPENDED | CnComm::OPT_HIGH_PRIORITY);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    fake->PushInput("held");
    // Gives a thread that wrongly started time to call OnReceive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(engine.Calls(), 0);
    engine.ResumeThreads();
    EXPECT_TRUE(WaitUntil([&] { return engine.Data() == "held"; }));
    engine.Close(500);

    CollectingEngine never;
    Attach(never,
           CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED | CnComm::OPT_START_SUSPENDED);
    ASSERT_TRUE(never.Open(kPort, 9600, 0, 8, 0));
    // Close must also end a thread that was never resumed. The flag checked below is set only
    // after MonitorLoop has returned, so the thread ran to its end.
    never.Close(500);
    EXPECT_FALSE(never.IsOpen());
    EXPECT_TRUE(never.m_monitorEnded);
}

TEST_F(FakeEngine, DrainOnCloseWaitsForTheWriteBufferAndFlushes) {
    CnComm engine;
    auto fake = Attach(engine, CnComm::OPT_OVERLAPPED | CnComm::OPT_WRITE_BUFFER |
                                   CnComm::OPT_WRITE_THREAD | CnComm::OPT_DRAIN_ON_CLOSE);
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    const std::string bytes = Pattern(5000);
    engine.EngineWrite(bytes.data(), uint32_t(bytes.size()));
    // Called right after queuing, while much of the data may still be buffered; every byte must
    // have reached the port by the time it returns.
    engine.Close(500);
    EXPECT_EQ(fake->Written(), bytes);
}

TEST_F(FakeEngine, StartThreadsRefusesWhileThreadsRunAndStopThreadsWithoutThreads) {
    CnComm engine;
    Attach(engine, CnComm::OPT_MONITOR_THREAD | CnComm::OPT_OVERLAPPED);
    // False means there was nothing to stop: before any open, and again below once the first stop
    // has ended the threads.
    EXPECT_FALSE(engine.StopThreads(500));
    ASSERT_TRUE(engine.Open(kPort, 9600, 0, 8, 0));
    EXPECT_FALSE(engine.StartThreads());
    EXPECT_TRUE(engine.StopThreads(500));
    EXPECT_FALSE(engine.StopThreads(500));
    engine.Close(500);
}

} // namespace
