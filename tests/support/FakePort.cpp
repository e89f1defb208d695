/*
 * Imitates a serial port in memory, so a test can play the device while the code under test makes
 * Win32-style calls. Input pushed by the test is handed out by ReadFile and announced by
 * WaitCommEvent; written bytes are collected for the test to inspect. Writes get rising numbers
 * and either complete at once or queue in m_held until ReleaseWrites completes them or PurgeComm
 * drops them. m_mutex guards the shared state, and m_changed wakes blocked calls to check it
 * again. Complete and Usable take no lock themselves, so their callers must already hold it.
 */
#include "tests/support/FakePort.h"

#include <algorithm>
#include <chrono>
#include <cstring>

// notify_all is needed because one thread may be blocked in ReadFile and another in WaitCommEvent.
void FakePort::PushInput(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_input += bytes;
    m_changed.notify_all();
}

// Bits accumulate, so the same event raised twice before a wait is delivered once.
void FakePort::RaiseEvents(uint32_t events) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_raised |= events;
    m_changed.notify_all();
}

// Changes only what GetCommModemStatus returns; a blocked WaitCommEvent isn't woken unless
// RaiseEvents is called too.
void FakePort::SetModemStatus(uint32_t status) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_modem = status;
}

void FakePort::SetLineErrors(uint32_t errors) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lineErrors = errors;
}

void FakePort::SetFailQuery(bool fail) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failQuery = fail;
    m_changed.notify_all();
}

void FakePort::SetFailGetState(bool fail) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failGetState = fail;
}

void FakePort::SetFailSetState(bool fail) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failSetState = fail;
}

void FakePort::SetFailSetupComm(bool fail) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failSetup = fail;
}

// 0 means no limit.
void FakePort::SetWriteLimit(uint32_t perCall) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_writeLimit = perCall;
}

// Turning the hold off here leaves queued writes where they are; ReleaseWrites is what completes
// them.
void FakePort::SetHoldWrites(bool hold) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_holdWrites = hold;
}

// Numbers should arrive in rising order, because GetWriteResultOf takes any number above
// m_lastFinished as still pending.
void FakePort::Complete(const std::string& bytes, uint64_t id) {
    m_written += bytes;
    m_writeSizes.push_back(static_cast<uint32_t>(bytes.size()));
    m_lastFinished = id;
    m_completed[id] = static_cast<uint32_t>(bytes.size());
    // GetWriteResult reports on the newest write alone, so older ones must not set its count.
    if (id == m_lastStarted) {
        m_lastCount = static_cast<uint32_t>(bytes.size());
    }
}

void FakePort::ReleaseWrites() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_holdWrites = false;
    // Oldest first, so the bytes reach m_written in the order they were sent.
    while (!m_held.empty()) {
        Complete(m_held.front().second, m_held.front().first);
        m_held.pop_front();
    }
    m_changed.notify_all();
}

void FakePort::Unplug() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_gone = true;
    m_changed.notify_all();
}

void FakePort::SetNoModemControl(bool none) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_noModemControl = none;
}

bool FakePort::Dtr() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dtr;
}

bool FakePort::Rts() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_rts;
}

std::vector<std::string> FakePort::LineLog() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lineLog;
}

std::string FakePort::Written() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_written;
}

std::vector<uint32_t> FakePort::WriteSizes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_writeSizes;
}

std::vector<uint32_t> FakePort::Purges() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_purges;
}

DCB FakePort::State() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_state;
}

COMMTIMEOUTS FakePort::Timeouts() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_timeouts;
}

uint32_t FakePort::Mask() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mask;
}

int FakePort::BreakClears() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_breakClears;
}

bool FakePort::Closed() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_closed;
}

size_t FakePort::InputLeft() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_input.size();
}

// Sets the last error on failure, so callers just return. Closed is tested first: a port both
// unplugged and closed reports ERROR_INVALID_HANDLE. Locking m_mutex here would deadlock, since
// the callers hold it.
bool FakePort::Usable() {
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (m_gone) {
        SetLastPortError(ERROR_BAD_COMMAND);
        return false;
    }
    return true;
}

bool FakePort::GetCommState(DCB& dcb) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    if (m_failGetState) {
        SetLastPortError(ERROR_GEN_FAILURE);
        return false;
    }
    dcb = m_state;
    return true;
}

bool FakePort::SetCommState(const DCB& dcb) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    if (m_failSetState) {
        SetLastPortError(ERROR_GEN_FAILURE);
        return false;
    }
    m_state = dcb;
    return true;
}

bool FakePort::SetupComm(uint32_t, uint32_t) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    if (m_failSetup) {
        SetLastPortError(ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

bool FakePort::GetCommTimeouts(COMMTIMEOUTS& timeouts) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    timeouts = m_timeouts;
    return true;
}

bool FakePort::SetCommTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    m_timeouts = timeouts;
    return true;
}

bool FakePort::PurgeComm(uint32_t flags) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    // Logged before the flags are acted on, so flags with no effect here also show up in Purges.
    m_purges.push_back(flags);
    if (flags & PURGE_RXCLEAR) {
        m_input.clear();
    }
    if (flags & PURGE_TXABORT) {
        m_held.clear();
        // Dropped writes count as finished but get no entry in m_completed, which is how
        // GetWriteResultOf recognises them. With write 1 done and 2 and 3 held, a purge sets
        // m_lastFinished to 3, and asking for 2 then gives ERROR_OPERATION_ABORTED.
        m_lastFinished = m_lastStarted;
    }
    return true;
}

bool FakePort::ClearCommError(uint32_t* errors, COMSTAT* status) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    if (m_failQuery) {
        SetLastPortError(ERROR_GEN_FAILURE);
        return false;
    }
    if (errors != nullptr) {
        *errors = m_lineErrors;
    }
    // Line errors are reported once, and are cleared even if the caller passed null for errors. A
    // failed query returns earlier and keeps them.
    m_lineErrors = 0;
    if (status != nullptr) {
        status->cbInQue = static_cast<uint32_t>(m_input.size());
        status->cbOutQue = 0;
        // Held writes of 5 and 3 bytes give a cbOutQue of 8.
        for (const auto& held : m_held) {
            status->cbOutQue += static_cast<uint32_t>(held.second.size());
        }
    }
    return true;
}

bool FakePort::SetCommMask(uint32_t mask) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    m_mask = mask;
    // A counter rather than a comparison of masks, so setting the same mask again also ends a
    // wait.
    ++m_maskGeneration;
    m_changed.notify_all();
    return true;
}

bool FakePort::WaitCommEvent(uint32_t& events) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        events = 0;
        if (!Usable()) {
            return false;
        }
        if (m_mask == 0) {
            SetLastPortError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // A mask change ends one wait with success and events at 0, even if it happened before the
        // wait began. Callers must accept an empty result and wait again.
        if (m_maskGeneration != m_maskSeen) {
            m_maskSeen = m_maskGeneration;
            return true;
        }
        events = m_raised & m_mask;
        // Derived from the buffer, not from a raised bit, so waits keep returning at once until
        // the input is read or purged.
        if ((m_mask & EV_RXCHAR) && !m_input.empty()) {
            events |= EV_RXCHAR;
        }
        if (events != 0) {
            // Only delivered bits are cleared; those outside the mask stay raised until a later
            // mask lets them through.
            m_raised &= ~events;
            return true;
        }
        // Waiting releases the mutex, so other threads can change the state; the loop then repeats
        // every check, which also covers spurious wake-ups.
        m_changed.wait(lock);
    }
}

bool FakePort::ReadFile(void* destination, uint32_t n, uint32_t& read) {
    read = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!Usable()) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    // The total time-out bounds the wait for the first byte; what is there then is returned.
    const auto limit = std::chrono::milliseconds(m_timeouts.ReadTotalTimeoutConstant);
    // A time-out is no failure: the call returns true with read at 0. A constant of 0 doesn't wait
    // for input.
    m_changed.wait_for(lock, limit, [this] { return !m_input.empty() || m_gone || m_closed; });
    // Input is checked first, so bytes that arrived during the wait are still delivered if the
    // port went away meanwhile.
    if (m_input.empty() && !Usable()) {
        return false;
    }
    read = static_cast<uint32_t>(std::min<size_t>(n, m_input.size()));
    std::memcpy(destination, m_input.data(), read);
    m_input.erase(0, read);
    return true;
}

PortIo FakePort::WriteFile(const void* source, uint32_t n, uint32_t& written, uint64_t* id) {
    written = 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (id != nullptr) {
        *id = 0;
    }
    if (!Usable()) {
        return PortIo::Failed;
    }
    // With a limit of 4, a write of 10 bytes takes 4, and the caller must send the other 6 itself.
    const uint32_t take = m_writeLimit != 0 ? std::min(n, m_writeLimit) : n;
    std::string bytes(static_cast<const char*>(source), take);
    const uint64_t number = ++m_lastStarted;
    if (id != nullptr) {
        *id = number;
    }
    // The bytes were copied above, so the caller may reuse its buffer while the write is held.
    // written stays 0 until a result is queried.
    if (m_overlapped && m_holdWrites) {
        m_held.emplace_back(number, std::move(bytes));
        SetLastPortError(ERROR_IO_PENDING);
        return PortIo::Pending;
    }
    Complete(bytes, number);
    written = take;
    return PortIo::Done;
}

bool FakePort::GetWriteResult(uint32_t& written) {
    written = 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_lastStarted == 0 || m_lastFinished != m_lastStarted) {
        SetLastPortError(996);
        return false;
    }
    written = m_lastCount;
    return true;
}

PortIo FakePort::GetWriteResultOf(uint64_t id, uint32_t& written) {
    written = 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (id == 0 || id > m_lastStarted) {
        SetLastPortError(ERROR_INVALID_PARAMETER);
        return PortIo::Failed;
    }
    // The order of the checks matters: a held write is missing from m_completed too, and would
    // pass for a purged one if the lookup came first.
    if (id > m_lastFinished) {
        SetLastPortError(996);
        return PortIo::Pending;
    }
    const auto it = m_completed.find(id);
    if (it == m_completed.end()) {
        SetLastPortError(ERROR_OPERATION_ABORTED); // purged
        return PortIo::Failed;
    }
    written = it->second;
    return PortIo::Done;
}

bool FakePort::GetCommModemStatus(uint32_t& status) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    status = m_modem;
    return true;
}

bool FakePort::EscapeCommFunction(uint32_t function) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    // Refused before the switch, so neither the line states nor the log change.
    if (m_noModemControl) {
        SetLastPortError(ERROR_NOT_SUPPORTED);
        return false;
    }
    switch (function) {
    case SETDTR:
    case CLRDTR:
        m_dtr = function == SETDTR;
        m_lineLog.push_back(m_dtr ? "DTR=1" : "DTR=0");
        return true;
    case SETRTS:
    case CLRRTS:
        m_rts = function == SETRTS;
        m_lineLog.push_back(m_rts ? "RTS=1" : "RTS=0");
        return true;
    default:
        SetLastPortError(ERROR_INVALID_PARAMETER);
        return false;
    }
}

bool FakePort::SendBreak(uint32_t milliseconds) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Usable()) {
        return false;
    }
    // Returns without waiting out the break. The log gives its place in the output: "BREAK 250
    // after 12" means 12 bytes had completed, with held writes not counted.
    m_lineLog.push_back("BREAK " + std::to_string(milliseconds) + " after " +
                        std::to_string(m_written.size()));
    return true;
}

bool FakePort::ClearCommBreak() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Counted before the check, so calls on a closed or unplugged port count as well.
    ++m_breakClears;
    return Usable();
}

bool FakePort::FlushFileBuffers() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return Usable();
}

void FakePort::CloseHandle() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_closed = true;
    // Wakes blocked calls so they notice the close; WaitCommEvent then fails with
    // ERROR_INVALID_HANDLE.
    m_changed.notify_all();
}
