/*
 * Runs one serial port: Open obtains a handle, sets line state and timeouts, then starts up to
 * three workers chosen by m_flags. The monitor worker turns port events into messages for a window
 * or thread target and moves bytes between the port and the optional read and write buffers.
 * Callers fetch input with ReadForHook and send with EngineWrite. The handle is shared: each
 * operation takes its own reference through Port, while Close stops the workers first and closes
 * the handle afterwards. Each start gets a new generation number, so a worker that outlives its
 * stop cannot join the next run.
 */
#include "serial/CnComm.h"

#include "platform/ThreadName.h"

#include <chrono>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Which run of which engine the calling worker thread belongs to.
thread_local const CnComm* t_engine = nullptr;
// Compared with m_generation in Running. It is not looked at on threads that are not workers,
// where t_engine is null.
thread_local uint64_t t_generation = 0;

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// Start and finish signals of one worker. The worker's thread holds its own reference, so the
// state stays valid for Finish even when the Worker record has been moved to the left list.
struct CnComm::WorkerState {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false; // the starter has finished recording every worker
    // False at creation under OPT_START_SUSPENDED; ResumeThreads or a stop opens it, and nothing
    // closes it again.
    bool gateOpen = true;
    bool done = false;
    uint32_t exitCode = 0;

    void OpenGate() {
        std::lock_guard<std::mutex> guard(mutex);
        gateOpen = true;
        changed.notify_all();
    }
    void MarkReady() {
        std::lock_guard<std::mutex> guard(mutex);
        ready = true;
        changed.notify_all();
    }
    // The worker's last step, so a join after WaitDone has returned true is short.
    void Finish(uint32_t code) {
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        exitCode = code;
        changed.notify_all();
    }
    // Returns true at once if the worker is already done. With 0 it is a plain poll, as
    // JoinLeftWorkers uses it.
    bool WaitDone(uint32_t ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done; });
    }
};

// The event stays set until Reset, so a Wait that begins after this call returns at once and no
// wake-up is lost.
void ManualEvent::Set() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_set = true;
    m_changed.notify_all();
}

void ManualEvent::Reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_set = false;
}

bool ManualEvent::IsSet() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_set;
}

// True when set, false on timeout. A successful wait does not clear the event.
bool ManualEvent::Wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return m_set; });
}

// By default there is a monitor worker in overlapped mode, with no read or write worker and no
// buffers. Init leaves m_flags alone, so they are set here.
CnComm::CnComm() {
    Init();
    m_flags = OPT_MONITOR_THREAD | OPT_OVERLAPPED;
}

// The buffers are cleared last and without locking, which is sound only because the workers have
// been joined by then. The join has no time limit.
CnComm::~CnComm() {
    Close(500);
    // A worker left by a stop still runs our code: it must be over before the engine is gone.
    JoinLeftWorkers(true);
    Uninit();
    m_readBuffer.Clear();
    m_writeBuffer.Clear();
}

void CnComm::Init() {
    m_path.clear();
    m_dcb = DCB{};
    m_timeouts = COMMTIMEOUTS{};
    m_eventMask = 0x1FD;
    m_monitorThreadId = m_readThreadId = m_writeThreadId = std::thread::id();
    m_notifyWnd = nullptr;
    m_notifyThread = nullptr;
    m_rxThreshold = 0;
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        m_handle.reset();
    }
    m_port = -1;
    m_monitorEvent.Reset();
    m_writeEvent.Reset();
}

void CnComm::Uninit() {
    m_monitorEvent.Reset();
    m_writeEvent.Reset();
}

bool CnComm::IsOpen() const {
    std::lock_guard<std::mutex> guard(m_handleLock);
    return m_handle != nullptr;
}

// The lock covers only the copying of the pointer, so a slow port call does not hold up Close. The
// object stays alive for the caller, though Close may already have closed its handle.
std::shared_ptr<SerialPort> CnComm::Port() const {
    std::lock_guard<std::mutex> guard(m_handleLock);
    return m_handle;
}

// Example: a worker of generation 3 outlives its stop, then a new start sets m_running again with
// generation 4. That worker compares 3 with 4, gets false and ends. Other threads see m_running
// alone.
bool CnComm::Running() const {
    if (!m_running) {
        return false;
    }
    // A worker let go by an earlier stop must not take part in a later run.
    return t_engine != this || t_generation == m_generation;
}

// Accepts ports 1 to 1024. After the handle is open, a failure in a required step closes it again,
// so false never leaves a half-configured port open.
bool CnComm::Open(int port, uint32_t baudRate, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    if (port < 1 || port > 1024) {
        return false;
    }
    m_port = port;
    m_path = "\\\\.\\COM" + std::to_string(port);
    if (!OpenHandle()) {
        return false;
    }
    // SetState takes parity before the baud rate, unlike Open. All these parameters are integers,
    // so swapped arguments would still compile.
    if (!SetState(parity, baudRate, dataBits, stopBits) || !SetupPort()) {
        Close(500);
        return false;
    }
    // The user's DTR and RTS, again at each open; a port without these lines opens all the same.
    if (std::shared_ptr<SerialPort> port = Port()) {
        ApplyModemControl(*port, m_dtr, m_rts);
    }
    if (m_flags & (OPT_MONITOR_THREAD | OPT_READ_THREAD | OPT_WRITE_THREAD)) {
        if (!StartThreads()) {
            Close(500);
            return false;
        }
    }
    return true;
}

// Closes a port that is still open, then takes the prepared port if there is one and otherwise
// asks the opener. The opener runs without m_handleLock, so IsOpen and Port are not blocked while
// a device is being opened.
bool CnComm::OpenHandle() {
    if (IsOpen()) {
        Close(500);
    }
    const bool overlapped = (m_flags & OPT_OVERLAPPED) != 0;
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        // A prepared port serves a single open: it is taken out here, and the next open goes to
        // the opener unless another is set.
        port = std::move(m_prepared);
        m_prepared.reset();
    }
    if (!port) {
        if (!m_opener) {
            SetLastPortError(ERROR_FILE_NOT_FOUND); // nothing here knows how to reach a device
            return false;
        }
        port = m_opener(m_port, overlapped);
    }
    if (!port) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_handleLock);
    m_handle = std::move(port);
    return true;
}

void CnComm::SetPreparedPort(std::shared_ptr<SerialPort> port) {
    std::lock_guard<std::mutex> guard(m_handleLock);
    m_prepared = std::move(port);
}

// Starts from the port's current settings so that the DCB fields not named here keep their values.
bool CnComm::SetState(uint8_t parity, uint32_t baudRate, uint8_t dataBits, uint8_t stopBits) {
    std::shared_ptr<SerialPort> port = Port();
    if (!port || !port->GetCommState(m_dcb)) {
        return false;
    }
    m_dcb.BaudRate = baudRate;
    m_dcb.ByteSize = dataBits;
    m_dcb.Parity = parity;
    m_dcb.StopBits = stopBits;
    m_dcb.fParity = parity != NOPARITY ? 1 : 0;
    return port->SetCommState(m_dcb);
}

bool CnComm::SetupPort() {
    std::shared_ptr<SerialPort> port = Port();
    if (!port || !port->SetupComm(kQueueSize, kQueueSize) || !port->GetCommTimeouts(m_timeouts)) {
        return false;
    }
    const bool overlapped = (m_flags & OPT_OVERLAPPED) != 0;
    // Win32 rules apply: a read's total limit is 0 * n + 100 = 100 ms whatever its length, and a
    // gap of 50 ms between bytes ends it earlier. An overlapped write of 1000 bytes may take 1 *
    // 1000 + 10000 = 11000 ms; without overlapped mode the limit is 250 ms.
    m_timeouts.ReadIntervalTimeout = 50;
    m_timeouts.ReadTotalTimeoutMultiplier = 0;
    m_timeouts.ReadTotalTimeoutConstant = 100;
    m_timeouts.WriteTotalTimeoutMultiplier = overlapped ? 1 : 0;
    m_timeouts.WriteTotalTimeoutConstant = overlapped ? 10000 : 250;
    if (!port->SetCommTimeouts(m_timeouts)) {
        return false;
    }
    // Discards bytes queued before the setup, so the session starts with empty queues.
    return port->PurgeComm(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

// Creates the thread but does not let it into its loop: it waits for both MarkReady and the gate.
// If the thread cannot be created, worker.state stays null, and StartThreads skips that worker
// when it marks the others ready.
bool CnComm::StartWorker(Worker& worker, uint32_t (CnComm::*loop)(), std::thread::id& id,
                         const char* name) {
    auto state = std::make_shared<WorkerState>();
    state->gateOpen = (m_flags & OPT_START_SUSPENDED) == 0;
    // Copied by value before the thread exists, because m_generation may have moved on by the time
    // the worker runs.
    const uint64_t generation = m_generation;
    const bool high = (m_flags & OPT_HIGH_PRIORITY) != 0;
    try {
        worker.thread = std::thread([this, state, generation, loop, high] {
            t_engine = this;
            t_generation = generation;
            // On Linux a thread id here changes the nice value of that thread alone, not of the
            // whole process.
            if (high) {
                // Best effort: raising needs the privilege to do so.
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5);
            }
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->changed.wait(lock, [&] { return state->ready && state->gateOpen; });
            }
            state->Finish((this->*loop)());
        });
        NameThread(worker.thread, name);
    } catch (const std::system_error&) {
        worker.state.reset();
        return false;
    }
    worker.state = std::move(state);
    id = worker.thread.get_id();
    return true;
}

// Refuses to start while a worker of the current run is still recorded. Workers left by earlier
// stops do not count: finished ones are joined, the rest stay in the left list.
bool CnComm::StartThreads() {
    if (m_monitorThread.thread.joinable() || m_readThread.thread.joinable() ||
        m_writeThread.thread.joinable()) {
        return false;
    }
    JoinLeftWorkers(false);
    // Raised before m_running becomes true. In the other order a leftover worker could briefly see
    // a running engine with its own generation and carry on.
    ++m_generation;
    m_running = true;
    m_monitorEvent.Reset();
    m_writeEvent.Reset();
    const uint32_t flags = m_flags;
    bool ok = true;
    if (flags & OPT_MONITOR_THREAD) {
        ok =
            StartWorker(m_monitorThread,
                        (flags & OPT_OVERLAPPED) ? &CnComm::MonitorLoop : &CnComm::TimedMonitorLoop,
                        m_monitorThreadId, "comm-monitor");
    }
    if (ok && (flags & OPT_READ_THREAD)) {
        ok = StartWorker(m_readThread, &CnComm::ReadLoop, m_readThreadId, "comm-read");
    }
    if (ok && (flags & OPT_WRITE_THREAD)) {
        ok = StartWorker(m_writeThread, &CnComm::WriteLoop, m_writeThreadId, "comm-write");
    }
    // No worker runs before all are recorded: a worker may itself stop them all.
    for (Worker* worker : {&m_monitorThread, &m_readThread, &m_writeThread}) {
        if (worker->state) {
            worker->state->MarkReady();
        }
    }
    // The workers that did start were marked ready above, so they can leave their initial wait and
    // be stopped here.
    if (!ok) {
        StopThreads(500);
        return false;
    }
    return true;
}

void CnComm::ResumeThreads() {
    for (Worker* worker : {&m_monitorThread, &m_readThread, &m_writeThread}) {
        if (worker->state) {
            worker->state->OpenGate();
        }
    }
}

// Waits up to timeoutMs for the worker, then joins it or moves it to m_left. Either way the slot
// ends up empty, so StartThreads can use it again.
bool CnComm::EndWorker(Worker& worker, uint32_t timeoutMs, bool lookAtMonitorExit) {
    if (!worker.thread.joinable()) {
        return true;
    }
    std::shared_ptr<WorkerState> state = worker.state;
    // A worker stopping its own run cannot wait for itself: it ends once it returns from here.
    const bool self = worker.thread.get_id() == std::this_thread::get_id();
    bool done = !self && state->WaitDone(timeoutMs);
    if (!self && !done && lookAtMonitorExit) {
        // The monitor gets up to 200 * 5 ms = 1 s more. Its loop sets m_monitorExited just before
        // returning, and the further 100 ms bridge the gap until Finish has run.
        for (int i = 0; i < 200 && !m_monitorExited; ++i) {
            SleepMs(5);
        }
        done = m_monitorExited && state->WaitDone(100);
    }
    if (done) {
        worker.thread.join();
        worker.state.reset();
    } else {
        // Never ended by force and never detached: it finishes by itself once it sees the stop,
        // and is joined before the engine goes.
        std::lock_guard<std::mutex> guard(m_leftLock);
        // The state moves along with the thread, because JoinLeftWorkers needs it to tell whether
        // the worker has finished.
        m_left.push_back(std::move(worker));
        worker = Worker{};
    }
    return true;
}

// With all set it waits for unfinished workers too; otherwise it takes only those already done.
// The calling thread is skipped, since a thread cannot join itself.
void CnComm::JoinLeftWorkers(bool all) {
    std::vector<Worker> join;
    {
        std::lock_guard<std::mutex> guard(m_leftLock);
        for (auto it = m_left.begin(); it != m_left.end();) {
            const bool self = it->thread.get_id() == std::this_thread::get_id();
            if (!self && (all || it->state->WaitDone(0))) {
                join.push_back(std::move(*it));
                it = m_left.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined after m_leftLock is released: a worker that is stopping its own run needs that lock
    // in EndWorker and would otherwise never finish.
    for (Worker& worker : join) {
        worker.thread.join();
    }
}

// Returns false when there is no worker to stop. The steps are: drain if asked, clear m_running,
// wake the workers, then end them one after another, so the waits can add up.
bool CnComm::StopThreads(uint32_t timeoutMs) {
    if (!m_monitorThread.thread.joinable() && !m_readThread.thread.joinable() &&
        !m_writeThread.thread.joinable()) {
        return false;
    }
    if ((m_flags & OPT_DRAIN_ON_CLOSE) && (m_flags & OPT_WRITE_BUFFER)) {
        // Wait while the buffer drains, but give up once it stops shrinking for the timeout.
        uint32_t last = m_writeBuffer.Size();
        uint32_t still = 0;
        // Runs while the workers are still active, since they do the draining. With a timeout of
        // 500, ten polls in a row without shrinking (10 * 50 ms) end the wait, while a single
        // shrinking poll sets the count back to 0.
        while (last != 0 && still < timeoutMs) {
            SleepMs(50);
            const uint32_t now = m_writeBuffer.Size();
            still = now < last ? 0 : still + 50;
            last = now;
        }
    }
    // Cleared before the wake-ups below, so that a woken loop sees the stop instead of going back
    // to wait.
    m_running = false;
    if (m_flags & OPT_OVERLAPPED) {
        if (std::shared_ptr<SerialPort> port = Port()) {
            // Changing the mask ends a pending WaitCommEvent, in which the monitor could otherwise
            // sit until the next port event.
            port->SetCommMask(0);
        }
    }
    // A worker created suspended is still behind its gate and could not end without this.
    ResumeThreads();
    m_monitorEvent.Set();
    EndWorker(m_monitorThread, timeoutMs, true);
    EndWorker(m_readThread, timeoutMs, false);
    m_writeEvent.Set();
    EndWorker(m_writeThread, timeoutMs, false);
    m_monitorThreadId = m_readThreadId = m_writeThreadId = std::thread::id();
    return true;
}

// Closers are serialised by m_lock, and the port is looked up again once the lock is held. The
// thread that closes may be a worker itself; EndWorker then leaves it to be joined later.
void CnComm::Close(uint32_t timeoutMs) {
    if (!IsOpen()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        return; // closed by another thread meanwhile
    }
    StopThreads(timeoutMs);
    // Must come before the purge, which throws away whatever output is still queued.
    if (m_flags & (OPT_FLUSH_ON_CLOSE | OPT_DRAIN_ON_CLOSE)) {
        port->FlushFileBuffers();
    }
    port->PurgeComm(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    // Closed explicitly, because other threads may hold references from Port and dropping ours
    // would not be enough to close it.
    port->CloseHandle();
    std::lock_guard<std::mutex> handleGuard(m_handleLock);
    m_handle.reset();
}

// Both targets get the message if both are set. Posting keeps the worker from waiting for the
// receiver, while sending is possible for the window target only.
void CnComm::Notify(uint32_t message, intptr_t value, bool post) {
    const intptr_t port = m_port;
    if (CommNotifyTarget* wnd = m_notifyWnd; wnd != nullptr && wnd->IsAlive()) {
        if (post) {
            wnd->PostCommMessage(message, port, value);
        } else {
            wnd->SendCommMessage(message, port, value);
        }
    }
    if (CommNotifyTarget* thread = m_notifyThread) {
        thread->PostCommMessage(message, port, value);
    }
}

void CnComm::ApplyModemControl(SerialPort& port, bool dtr, bool rts) {
    port.EscapeCommFunction(dtr ? SETDTR : CLRDTR);
    port.EscapeCommFunction(rts ? SETRTS : CLRRTS);
}

// The choice is stored first, so on a closed port the call returns false but the next Open still
// applies it.
bool CnComm::SetDtr(bool on) {
    m_dtr = on;
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    return port->EscapeCommFunction(on ? SETDTR : CLRDTR);
}

// Remembers the choice for the next Open in the same way as SetDtr.
bool CnComm::SetRts(bool on) {
    m_rts = on;
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    return port->EscapeCommFunction(on ? SETRTS : CLRRTS);
}

bool CnComm::SendBreak(uint32_t milliseconds) {
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    return port->SendBreak(milliseconds);
}

bool CnComm::GetModemStatus(uint32_t& status) {
    status = 0;
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    return port->GetCommModemStatus(status);
}

// The mask is always stored. A running overlapped monitor gets it at once; otherwise MonitorLoop
// applies it when it starts.
void CnComm::SetEventMask(uint32_t mask) {
    m_eventMask = mask;
    if (m_flags & OPT_OVERLAPPED) {
        if (std::shared_ptr<SerialPort> port = Port(); port && m_running) {
            port->SetCommMask(mask); // the monitor's wait ends and begins again with it
        }
    }
}

// Gives 1 or 0; a line that is off and a status that cannot be read both give 0.
uint32_t CnComm::ModemLine(uint32_t bit) {
    uint32_t status = 0;
    std::shared_ptr<SerialPort> port = Port();
    if (!port || !port->GetCommModemStatus(status)) {
        return 0;
    }
    return (status & bit) ? 1 : 0;
}

// Carries no byte count. The receiver fetches the data itself, for instance through ReadForHook.
void CnComm::OnReceive() {
    Notify(COMM_MSG_RECEIVE, 0, true);
}
void CnComm::OnDSR() {
    Notify(COMM_MSG_DSR, ModemLine(MS_DSR_ON), true);
}
void CnComm::OnCTS() {
    Notify(COMM_MSG_CTS, ModemLine(MS_CTS_ON), true);
}
void CnComm::OnBreak() {
    if (std::shared_ptr<SerialPort> port = Port()) {
        port->ClearCommBreak();
    }
    Notify(COMM_MSG_BREAK, 0, true);
}
void CnComm::OnTxEmpty() {
    Notify(COMM_MSG_TXEMPTY, 0, true);
}
// The message value is the error mask, or 0 when the port is gone or the query fails.
void CnComm::OnError() {
    uint32_t errors = 0;
    std::shared_ptr<SerialPort> port = Port();
    if (!port || !port->ClearCommError(&errors, nullptr)) {
        errors = 0;
    }
    Notify(COMM_MSG_ERROR, errors, true);
}
void CnComm::OnRing() {
    Notify(COMM_MSG_RING, ModemLine(MS_RING_ON), true);
}
void CnComm::OnRLSD() {
    Notify(COMM_MSG_RLSD, ModemLine(MS_RLSD_ON), true);
}
void CnComm::OnRxFlag() {
    Notify(COMM_MSG_RXFLAG, 0, true);
}
void CnComm::OnSpare1() {
    Notify(COMM_MSG_SPARE1, 0, true);
}
void CnComm::OnSpare2() {
    Notify(COMM_MSG_SPARE2, 0, true);
}
void CnComm::OnSpare3() {
    Notify(COMM_MSG_SPARE3, 0, true);
}
void CnComm::OnSpare4() {
    Notify(COMM_MSG_SPARE4, 0, true);
}
void CnComm::OnSpare5() {
    Notify(COMM_MSG_SPARE5, 0, true);
}

// MAXDWORD marks a failed query, as distinct from an empty queue, so HandleEvents still attempts a
// read or sends its message.
uint32_t CnComm::QueuedCount() {
    COMSTAT status;
    std::shared_ptr<SerialPort> port = Port();
    if (!port || !port->ClearCommError(nullptr, &status)) {
        return MAXDWORD;
    }
    return status.cbInQue;
}

// Several event bits may be set at once and are served in this fixed order. Received bytes are
// left alone when a read worker exists, and buffered output when a write worker exists.
void CnComm::HandleEvents(uint32_t events) {
    const uint32_t flags = m_flags;
    if ((events & EV_RXCHAR) && !(flags & OPT_READ_THREAD)) {
        const uint32_t count = QueuedCount();
        if (count != 0) {
            if (flags & OPT_READ_BUFFER) {
                ReadToBuffer(2 * count + 64); // wraps to 62 when the count is unavailable
                // The threshold is compared with all that is buffered, not just the new bytes.
                // With a threshold of 10 and two arrivals of 6, the first gives no message and the
                // second, at 12, does.
                if (m_readBuffer.Size() >= m_rxThreshold) {
                    OnReceive();
                }
            } else if (count >= m_rxThreshold) {
                OnReceive();
            }
        }
    }
    if (events & EV_TXEMPTY) {
        // The next buffered output goes out before the message is posted.
        if ((flags & OPT_WRITE_BUFFER) && !(flags & OPT_WRITE_THREAD) && m_writeBuffer.Size()) {
            WriteFromBuffer();
        }
        OnTxEmpty();
    }
    if (events & EV_RXFLAG) {
        OnRxFlag();
    }
    if (events & EV_CTS) {
        OnCTS();
    }
    if (events & EV_DSR) {
        OnDSR();
    }
    if (events & EV_RING) {
        OnRing();
    }
    if (events & EV_RLSD) {
        OnRLSD();
    }
    if (events & EV_BREAK) {
        OnBreak();
    }
    if (events & EV_ERR) {
        OnError();
    }
}

uint32_t CnComm::MonitorLoop() {
    // EndWorker watches this flag, so each way out of the loop has to set it to true.
    m_monitorExited = false;
    std::shared_ptr<SerialPort> port = Port();
    if (!port || !port->SetCommMask(m_eventMask)) {
        m_monitorExited = true;
        return 1;
    }
    while (Running() && IsOpen()) {
        uint32_t events = 0;
        bool pause = false;
        COMSTAT status;
        const bool queried = port->ClearCommError(nullptr, &status);
        // Queued input is looked for before waiting, because bytes that arrived earlier need not
        // raise a new event and could lie unread.
        if (!queried || status.cbInQue != 0) {
            // Input waiting (or a port that cannot say): read again at once while the reads
            // yield bytes; pause only when the query failed or a read brought nothing.
            events = EV_RXCHAR;
            pause = !queried;
        } else if (!port->WaitCommEvent(events)) {
            ++m_monitorPauses;
            SleepMs(10);
            continue;
        }
        if (events != 0) {
            // Without a read buffer the handler only posts a message and the bytes stay queued. If
            // nobody has read by the time it returns, the 10 ms pause below stops the loop from
            // spinning and flooding the receiver.
            const uint64_t before = m_bytesRead;
            HandleEvents(events);
            if ((events & EV_RXCHAR) && m_bytesRead == before) {
                pause = true;
            }
        } else {
            const uint32_t flags = m_flags;
            // A wait that ends with no event is the wake-up from EngineWrite, which sets the mask
            // again after filling the buffer.
            if ((flags & OPT_WRITE_BUFFER) && !(flags & OPT_WRITE_THREAD) && m_writeBuffer.Size()) {
                WriteFromBuffer();
            }
        }
        if (pause) {
            ++m_monitorPauses;
            SleepMs(10);
        }
    }
    m_monitorExited = true;
    return 0;
}

// Returns the bytes read. A result of 0 can mean a timeout or a failure; after a successful read
// the last port error is 0, which tells them apart.
uint32_t CnComm::Read(void* destination, uint32_t n) {
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (n == 0) {
        return 0;
    }
    uint32_t errors = 0;
    if (port->ClearCommError(&errors, nullptr) && errors != 0) {
        port->PurgeComm(PURGE_RXABORT);
    }
    uint32_t read = 0;
    // A failed read (or failed wait for it) gives 0 and leaves its cause, ERROR_BAD_COMMAND
    // when the device has gone, for the caller to act on.
    if (!port->ReadFile(destination, n, read)) {
        return 0;
    }
    SetLastPortError(0);
    // MonitorLoop compares this total before and after handling an event to see whether input is
    // being consumed.
    m_bytesRead += read;
    return read;
}

// A result of 0 does not prove failure: the write may still be in progress. The id, set to 0 first
// so that early returns leave a defined value, lets GetWriteResultOf ask about this particular
// write.
uint32_t CnComm::Write(const void* source, uint32_t n, uint64_t* id) {
    if (id != nullptr) {
        *id = 0;
    }
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (n == 0) {
        return 0;
    }
    uint32_t errors = 0;
    if (port->ClearCommError(&errors, nullptr) && errors != 0) {
        port->PurgeComm(PURGE_TXABORT);
    }
    uint32_t written = 0;
    if (port->WriteFile(source, n, written, id) != PortIo::Done) {
        return 0; // failed, or still in progress (GetWriteResult tells later)
    }
    return written;
}

bool CnComm::GetWriteResult(uint32_t& written) {
    written = 0;
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    return port->GetWriteResult(written);
}

// Asks about the write whose id came from Write, where GetWriteResult takes no id. The count is 0
// when there is no port.
PortIo CnComm::GetWriteResultOf(uint64_t id, uint32_t& written) {
    written = 0;
    std::shared_ptr<SerialPort> port = Port();
    if (!port) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return PortIo::Failed;
    }
    return port->GetWriteResultOf(id, written);
}

// The destination must have room for kHookChunk bytes. The buffered path takes the lock because
// BlockBuffer::Read does not.
uint32_t CnComm::ReadForHook(void* destination) {
    if (m_flags & OPT_READ_BUFFER) {
        std::lock_guard<std::mutex> guard(m_readBuffer.m_lock);
        return m_readBuffer.Read(destination, kHookChunk);
    }
    return Read(destination, kHookChunk);
}

// With a write buffer the bytes are only queued and the result is 0 with id 0, so callers must not
// take 0 for failure in that mode. Otherwise, or for n = 0, it is a direct Write.
uint32_t CnComm::EngineWrite(const void* source, uint32_t n, uint64_t* id) {
    const uint32_t flags = m_flags;
    if (n == 0 || !(flags & OPT_WRITE_BUFFER)) {
        return Write(source, n, id);
    }
    if (id != nullptr) {
        *id = 0;
    }
    {
        std::lock_guard<std::mutex> guard(m_writeBuffer.m_lock);
        m_writeBuffer.Write(source, n);
    }
    // Wakes whichever worker empties the buffer. The buffer lock is already released here, so the
    // woken worker can take it at once.
    if (flags & OPT_WRITE_THREAD) {
        m_writeEvent.Set();
    } else if (flags & OPT_OVERLAPPED) {
        if (std::shared_ptr<SerialPort> port = Port()) {
            port->SetCommMask(m_eventMask); // ends the monitor's pending wait
        }
    } else {
        m_monitorEvent.Set();
    }
    return 0;
}
