#pragma once
// The serial port engine: one object owns one port, runs worker threads that wait for port
// events, turns them into per-event virtual operations (which by default post notifications),
// and reads and writes synchronously or overlapped, optionally through block buffers.

#include "serial/BlockBuffer.h"
#include "serial/SerialPort.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Notification messages; the first parameter is always the port number.
inline constexpr uint32_t COMM_MSG_RECEIVE = 1642;
inline constexpr uint32_t COMM_MSG_CTS = 1643;
inline constexpr uint32_t COMM_MSG_DSR = 1644;
inline constexpr uint32_t COMM_MSG_RING = 1645;
inline constexpr uint32_t COMM_MSG_RLSD = 1646;
inline constexpr uint32_t COMM_MSG_BREAK = 1647;
inline constexpr uint32_t COMM_MSG_TXEMPTY = 1648;
inline constexpr uint32_t COMM_MSG_ERROR = 1649;
inline constexpr uint32_t COMM_MSG_RXFLAG = 1650;
inline constexpr uint32_t COMM_MSG_SPARE1 = 1651;
inline constexpr uint32_t COMM_MSG_SPARE2 = 1654;
inline constexpr uint32_t COMM_MSG_SPARE3 = 1652;
inline constexpr uint32_t COMM_MSG_SPARE4 = 1653;
inline constexpr uint32_t COMM_MSG_SPARE5 = 1655;

// Whoever receives the engine's notifications (a window, or a thread's message queue).
class CommNotifyTarget {
public:
    virtual ~CommNotifyTarget() = default;
    // Whether the target still exists; notifications to a dead target are dropped.
    virtual bool IsAlive() const { return true; }
    // Queued delivery: returns at once.
    virtual void PostCommMessage(uint32_t message, intptr_t port, intptr_t value) = 0;
    // Delivery that returns once the target has handled the message.
    virtual void SendCommMessage(uint32_t message, intptr_t port, intptr_t value) = 0;
};

// A manual-reset event: stays set until reset.
class ManualEvent {
public:
    void Set();
    void Reset();
    bool IsSet();
    // True when the event is set within the time.
    bool Wait(uint32_t milliseconds);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

class CnComm {
public:
    using BlockBuffer = ::BlockBuffer;
    // Opens the port of a number for exclusive use; null when it cannot, with the cause left.
    using PortOpener = std::function<std::shared_ptr<SerialPort>(int port, bool overlapped)>;

    enum : uint32_t {
        OPT_MONITOR_THREAD = 0x001,
        OPT_OVERLAPPED = 0x002,
        OPT_READ_BUFFER = 0x004,
        OPT_WRITE_BUFFER = 0x008,
        OPT_READ_THREAD = 0x010,
        OPT_WRITE_THREAD = 0x020,
        OPT_START_SUSPENDED = 0x040,
        OPT_HIGH_PRIORITY = 0x080,
        OPT_FLUSH_ON_CLOSE = 0x100,
        OPT_DRAIN_ON_CLOSE = 0x200,
    };

    static constexpr uint32_t kQueueSize = 4096;
    static constexpr uint32_t kHookChunk = 1023;

    CnComm();
    virtual ~CnComm();
    CnComm(const CnComm&) = delete;
    CnComm& operator=(const CnComm&) = delete;

    virtual void Close(uint32_t timeoutMs = 500);
    virtual void Init();
    virtual void Uninit();
    virtual bool OpenHandle();
    virtual bool SetupPort();
    virtual void Notify(uint32_t message, intptr_t value, bool post);
    virtual void OnReceive();
    virtual void OnDSR();
    virtual void OnCTS();
    virtual void OnBreak();
    virtual void OnTxEmpty();
    virtual void OnError();
    virtual void OnRing();
    virtual void OnRLSD();
    virtual void OnRxFlag();
    virtual void OnSpare1();
    virtual void OnSpare2();
    virtual void OnSpare3();
    virtual void OnSpare4();
    virtual void OnSpare5();
    virtual void HandleEvents(uint32_t events);
    virtual uint32_t MonitorLoop();
    virtual uint32_t TimedMonitorLoop();
    virtual uint32_t ReadLoop();
    virtual uint32_t WriteLoop();

    bool Open(int port, uint32_t baudRate, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
    bool SetState(uint8_t parity, uint32_t baudRate, uint8_t dataBits, uint8_t stopBits);
    bool StartThreads();
    bool StopThreads(uint32_t timeoutMs);
    // Joins the workers a stop could not wait for (one that stopped itself, or one still busy):
    // all of them, or only those already ended. A derived engine calls it with all before its
    // own members go, since such a worker may still be running its operations.
    void JoinLeftWorkers(bool all);
    uint32_t Read(void* destination, uint32_t n);
    // id, when given, receives the port's number of the write started (0 when none was).
    uint32_t Write(const void* source, uint32_t n, uint64_t* id = nullptr);
    uint32_t ReadToBuffer(uint32_t n);
    uint32_t WriteFromBuffer();
    bool GetWriteResult(uint32_t& written);
    // The state of one write by the number Write left: its own completion, whatever other
    // writes were started after it.
    PortIo GetWriteResultOf(uint64_t id, uint32_t& written);
    // At most 1023 bytes for the receive hook, from the read buffer or straight from the port.
    uint32_t ReadForHook(void* destination);
    // Buffered writes (OPT_WRITE_BUFFER) have no number: id gets 0.
    uint32_t EngineWrite(const void* source, uint32_t n, uint64_t* id = nullptr);

    // The output lines DTR and RTS as the user wants them: the wish is kept while the port is
    // closed and applied at every open (a port raises both when it opens). True when an open
    // port took it.
    bool SetDtr(bool on);
    bool SetRts(bool on);
    bool Dtr() const { return m_dtr; }
    bool Rts() const { return m_rts; }
    // A break of the time on the line, in turn with the writes started before and after it.
    bool SendBreak(uint32_t milliseconds);
    // The modem status bits (MS_CTS_ON ...); false when closed or the port has no modem lines.
    bool GetModemStatus(uint32_t& status);
    // The port events the monitor waits for, at once on an open port. Without the modem events
    // (EV_CTS, EV_DSR, EV_RING, EV_RLSD) a port whose driver cannot wait for line changes does
    // not poll them: leave them out while nobody shows the lines.
    void SetEventMask(uint32_t mask);
    uint32_t EventMask() const { return m_eventMask; }

    bool IsOpen() const;
    std::shared_ptr<SerialPort> Port() const;
    // Lets threads started with OPT_START_SUSPENDED run; the engine never does it itself.
    void ResumeThreads();
    void SetNotifyWindow(CommNotifyTarget* target) { m_notifyWnd = target; }
    void SetNotifyThread(CommNotifyTarget* target) { m_notifyThread = target; }
    // How a port is opened by its number, given by whoever chooses the ports (the program's
    // POSIX ports, a fake port in tests). Without it only a prepared port opens.
    void SetPortOpener(PortOpener opener) { m_opener = std::move(opener); }
    // A port opened elsewhere (a network connection made in the background), taken by the next
    // open instead of opening the port's device.
    void SetPreparedPort(std::shared_ptr<SerialPort> port);
    // True while the calling worker thread should go on (its run has not been stopped).
    bool Running() const;

    // The option bits (OPT_...); set them while the port is closed.
    uint32_t Options() const { return m_flags; }
    void SetOptions(uint32_t options) { m_flags = options; }
    // The number and name ("\\.\COM7") of the port last asked to open: kept after a failed
    // open or a close; -1 and empty before any.
    int PortNumber() const { return m_port; }
    const std::string& PortName() const { return m_path; }
    // The line record as the last open or SetState left it.
    const DCB& LineState() const { return m_dcb; }
    // Bytes waiting in the read buffer (OPT_READ_BUFFER) and in the write buffer
    // (OPT_WRITE_BUFFER).
    uint32_t ReadBuffered() { return m_readBuffer.Size(); }
    uint32_t WriteBuffered() { return m_writeBuffer.Size(); }
    // The 10 ms pauses MonitorLoop has made, and the passes of WriteLoop.
    uint64_t MonitorPausesForTest() const { return m_monitorPauses; }
    uint64_t WriteLoopPassesForTest() const { return m_writeLoopPasses; }
    // The read buffer's blocks, for a test of how reads fill them.
    BlockBuffer& ReadBufferForTest() { return m_readBuffer; }

private:
    std::atomic<uint32_t> m_flags{OPT_MONITOR_THREAD | OPT_OVERLAPPED};
    std::atomic<int32_t> m_port{-1};
    std::string m_path;
    std::mutex m_lock; // serialises closing
    DCB m_dcb;
    COMMTIMEOUTS m_timeouts;
    BlockBuffer m_readBuffer{1024};
    BlockBuffer m_writeBuffer{1024};
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_eventMask{0x1FD};
    std::thread::id m_monitorThreadId, m_readThreadId, m_writeThreadId;
    ManualEvent m_monitorEvent;
    std::atomic<bool> m_monitorExited{false};
    ManualEvent m_writeEvent;
    std::atomic<CommNotifyTarget*> m_notifyWnd{nullptr};
    std::atomic<CommNotifyTarget*> m_notifyThread{nullptr};
    uint32_t m_rxThreshold = 0;
    // Bytes taken from the port by Read, for the monitor's pacing.
    std::atomic<uint64_t> m_bytesRead{0};
    // 10 ms pauses MonitorLoop has made, for observation.
    std::atomic<uint64_t> m_monitorPauses{0};
    // Passes of WriteLoop (each wake-up), for observation.
    std::atomic<uint64_t> m_writeLoopPasses{0};

    struct WorkerState;
    struct Worker {
        std::thread thread;
        std::shared_ptr<WorkerState> state;
    };

    // name: the thread's name in top and gdb.
    bool StartWorker(Worker& worker, uint32_t (CnComm::*loop)(), std::thread::id& id,
                     const char* name);
    // Waits up to the time for the worker to end and joins it. A worker that is the caller, or
    // that has not ended in time, is kept (never detached) and joined later by JoinLeftWorkers.
    bool EndWorker(Worker& worker, uint32_t timeoutMs, bool lookAtMonitorExit);
    uint32_t QueuedCount();
    void ReceiveStep(uint32_t count);
    uint32_t ModemLine(uint32_t bit);
    void ApplyModemControl(SerialPort& port, bool dtr, bool rts);

    mutable std::mutex m_handleLock;
    std::shared_ptr<SerialPort> m_handle; // null while closed
    PortOpener m_opener;
    std::shared_ptr<SerialPort> m_prepared; // under m_handleLock
    std::atomic<uint64_t> m_generation{0};
    std::atomic<bool> m_dtr{true};
    std::atomic<bool> m_rts{true};
    Worker m_monitorThread, m_readThread, m_writeThread;
    std::mutex m_leftLock;
    std::vector<Worker> m_left; // stopped workers still to be joined
};
