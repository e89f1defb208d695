/*
 * Gives a connected socket the calls of a serial port, either as raw TCP or with line control by
 * RFC 2217. Callers leave sending and receiving to the port's thread: under m_lock they queue
 * writes and breaks in m_jobs and commands in m_commands, wake the thread through m_wakeFd and,
 * where they block, wait on m_changed. The thread runs Loop, where Advance moves queued work into
 * m_wire, poll waits, and TakeIn stores received bytes in m_input and handles the server's
 * answers. A lost connection sets m_gone and ends the thread, but bytes already buffered can still
 * be read.
 */
#include "port/NetPort.h"

#include "platform/ThreadName.h"
#include "platform/Wakeups.h"
#include "port/ReadTimeouts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::chrono::steady_clock::time_point AtMs(int64_t ms) {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

Rfc2217::Parity ParityCode(uint8_t parity) {
    switch (parity) {
    case ODDPARITY:
        return Rfc2217::Parity::Odd;
    case EVENPARITY:
        return Rfc2217::Parity::Even;
    case MARKPARITY:
        return Rfc2217::Parity::Mark;
    case SPACEPARITY:
        return Rfc2217::Parity::Space;
    // NOPARITY arrives here; SetCommState has already refused values above SPACEPARITY.
    default:
        return Rfc2217::Parity::None;
    }
}

Rfc2217::StopSize StopCode(uint8_t stop) {
    switch (stop) {
    case ONE5STOPBITS:
        return Rfc2217::StopSize::OneAndHalf;
    case TWOSTOPBITS:
        return Rfc2217::StopSize::Two;
    default:
        return Rfc2217::StopSize::One;
    }
}

// What a request is called in a notice: the command and the value asked for.
std::string Asked(uint8_t command, uint32_t value) {
    switch (command) {
    case Rfc2217::SET_BAUDRATE:
        return "rate " + std::to_string(value);
    case Rfc2217::SET_DATASIZE:
        return "data bits " + std::to_string(value);
    case Rfc2217::SET_PARITY:
        return "parity";
    case Rfc2217::SET_STOPSIZE:
        return "stop bits";
    default:
        break;
    }
    // What is left is SET_CONTROL, the only other command given to Ask, and its value is a control
    // code.
    switch (static_cast<Rfc2217::Control>(value)) {
    case Rfc2217::Control::DtrOn:
        return "DTR on";
    case Rfc2217::Control::DtrOff:
        return "DTR off";
    case Rfc2217::Control::RtsOn:
        return "RTS on";
    case Rfc2217::Control::RtsOff:
        return "RTS off";
    default:
        return "control " + std::to_string(value);
    }
}

} // namespace

std::shared_ptr<SerialPort> OpenNetPort(int socket, NetProtocol protocol, bool overlapped) {
    return std::make_shared<NetPort>(socket, protocol, overlapped);
}

NetPort::NetPort(int socket, NetProtocol protocol, bool overlapped)
    : m_protocol(protocol), m_overlapped(overlapped), m_socket(socket) {
    // An eventfd lets the thread wait in one poll for the socket and for callers with new work.
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // What GetCommState returns until a caller sets something else; none of it is sent to the
    // server.
    m_dcb.DCBlength = sizeof(DCB);
    m_dcb.BaudRate = 9600;
    m_dcb.fBinary = 1;
    m_dcb.ByteSize = 8;
    m_dcb.Parity = NOPARITY;
    m_dcb.StopBits = ONESTOPBIT;
    if (m_protocol == NetProtocol::Rfc2217) {
        // The opening goes straight into m_wire, because Advance holds m_commands back until the
        // negotiation is settled.
        Rfc2217::AppendStart(m_wire);
        m_negotiationDeadline = SteadyMs() + kAnswerTimeoutMs;
        // Line errors and breaks are worth hearing of; the modem lines are told by default.
        Rfc2217::AppendSetLineStateMask(m_commands,
                                        Rfc2217::LINE_BREAK | Rfc2217::LINE_FRAMING_ERROR |
                                            Rfc2217::LINE_PARITY_ERROR | Rfc2217::LINE_OVERRUN);
        // This mask and the one above are queued without Ask, so a server that leaves them
        // unanswered causes no notice.
        Rfc2217::AppendSetModemStateMask(m_commands, 0xF0);
    } else {
        m_negotiation = Negotiation::Agreed; // nothing to agree on: bytes flow at once
    }
    // Started last, since Loop reads the fields set above from its first turn on.
    m_thread = std::thread([this] { Loop(); });
    NameThread(m_thread, "net-port");
}

NetPort::~NetPort() {
    // Joins the thread, which polls m_wakeFd; only then may that descriptor be closed.
    CloseHandle();
    close(m_wakeFd);
}

void NetPort::Wake() {
    SignalEventFd(m_wakeFd);
}

void NetPort::CloseHandle() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A second close does nothing, so the destructor may follow an explicit one.
        if (m_closed) {
            return;
        }
        m_closed = true;
        m_stop = true;
        // Writers blocked in WriteFile wait for a result in the ledger, so the writes are ended
        // before they are notified.
        FailWrites();
    }
    m_changed.notify_all();
    // m_changed reaches the waiting callers only; the thread sits in poll and needs the eventfd.
    Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Only after the join: a descriptor closed earlier could be given out again while the thread
    // still polled that number.
    close(m_socket);
    m_socket = -1;
}

bool NetPort::Usable() {
    // The caller holds m_lock. The two errors keep a port closed on this side apart from a
    // connection that was lost.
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

// The caller holds m_lock. Notices not yet taken are joined into one text, so a single EV_ERR may
// stand for several of them.
void NetPort::AddNotice(std::string text) {
    if (!m_notice.empty()) {
        m_notice += "; ";
    }
    m_notice += text;
    m_pendingEvents |= EV_ERR;
    m_changed.notify_all();
}

std::string NetPort::TakeNotice() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string text;
    text.swap(m_notice);
    return text;
}

// The caller holds m_lock and wakes the thread afterwards. The time for an answer starts when the
// request is queued, not when it is sent.
void NetPort::Ask(uint8_t command, uint32_t value, std::vector<uint8_t>& bytes) {
    m_commands.insert(m_commands.end(), bytes.begin(), bytes.end());
    m_awaited.push_back({command, value, SteadyMs() + kAnswerTimeoutMs});
}

// ---- Line state -----------------------------------------------------------------------------

bool NetPort::GetCommState(DCB& dcb) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Comes from the copy kept here and not from the server, so it works after the connection is
    // lost too.
    dcb = m_dcb;
    return true;
}

bool NetPort::SetCommState(const DCB& dcb) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!Usable()) {
        return false;
    }
    // Checked before anything is stored, so a refused call leaves the earlier settings whole.
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS) {
        SetLastPortError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Only these five fields are taken over; the others in m_dcb keep their values whatever the
    // caller passes.
    m_dcb.BaudRate = dcb.BaudRate;
    m_dcb.ByteSize = dcb.ByteSize;
    m_dcb.Parity = dcb.Parity;
    m_dcb.StopBits = dcb.StopBits;
    m_dcb.fParity = dcb.fParity;
    if (m_protocol == NetProtocol::Tcp) {
        // A caller may set the state many times, and one notice per port is enough. The call
        // succeeds all the same, since bytes flow without it.
        if (!m_toldNoSettings) {
            m_toldNoSettings = true;
            AddNotice("raw TCP: line settings cannot be sent");
        }
        return true;
    }
    if (m_negotiation == Negotiation::Refused) {
        return true; // told once when the server refused
    }
    // RFC 2217 has a command for each setting, so one call makes four requests, each with its own
    // answer to wait for. During the negotiation they stay in m_commands.
    std::vector<uint8_t> bytes;
    Rfc2217::AppendSetBaudRate(bytes, dcb.BaudRate);
    Ask(Rfc2217::SET_BAUDRATE, dcb.BaudRate, bytes);
    bytes.clear();
    Rfc2217::AppendSetDataSize(bytes, dcb.ByteSize);
    Ask(Rfc2217::SET_DATASIZE, dcb.ByteSize, bytes);
    bytes.clear();
    const Rfc2217::Parity parity = ParityCode(dcb.Parity);
    Rfc2217::AppendSetParity(bytes, parity);
    Ask(Rfc2217::SET_PARITY, static_cast<uint32_t>(parity), bytes);
    bytes.clear();
    const Rfc2217::StopSize stop = StopCode(dcb.StopBits);
    Rfc2217::AppendSetStopSize(bytes, stop);
    Ask(Rfc2217::SET_STOPSIZE, static_cast<uint32_t>(stop), bytes);
    lock.unlock();
    Wake();
    return true;
}

bool NetPort::SetupComm(uint32_t, uint32_t) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The buffer sizes asked for are not used; kInputLimit and kOutputLimit bound the queues.
    return Usable();
}

bool NetPort::GetCommTimeouts(COMMTIMEOUTS& timeouts) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    timeouts = m_timeouts;
    return true;
}

bool NetPort::SetCommTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    m_timeouts = timeouts;
    return true;
}

bool NetPort::PurgeComm(uint32_t flags) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (flags & PURGE_TXABORT) {
        // Bytes already on the wire go out; the writes they belong to end as aborted.
        FailWrites();
    }
    // A count and not a flag: a read compares it with the value it started with, so a purge ends
    // the reads waiting now and not those begun later.
    if (flags & PURGE_RXABORT) {
        ++m_readAbort;
    }
    if (flags & PURGE_RXCLEAR) {
        m_input.clear();
        // The three are positions in the stream of received bytes, and m_inputBase is that of the
        // first byte in m_input. They run on after a purge and do not restart at zero.
        m_inputBase = m_inputBegin = m_inputEnd;
        m_arrivals.clear();
    }
    lock.unlock();
    m_changed.notify_all();
    // With a full buffer the thread has stopped polling for input, so it must look again now that
    // there is room.
    Wake();
    return true;
}

bool NetPort::ClearCommError(uint32_t* errors, COMSTAT* status) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Bytes that came before the connection ended are still read.
    if (m_gone && Buffered() == 0) {
        SetLastPortError(ERROR_BAD_COMMAND);
        return false;
    }
    if (status != nullptr) {
        // Counts what is still unsent in m_wire, commands and escapes included, and then what the
        // queued writes have not yet moved there.
        uint64_t pending = m_wire.size() - m_wireSent;
        for (const WriteJob& job : m_jobs) {
            pending += job.bytes.size() - job.taken;
        }
        status->cbInQue = static_cast<uint32_t>(Buffered());
        status->cbOutQue = static_cast<uint32_t>(std::min<uint64_t>(pending, MAXDWORD));
    }
    if (errors != nullptr) {
        *errors = m_lineErrors;
    }
    // Errors are handed out once; they are cleared even when the caller passed no place for them.
    m_lineErrors = 0;
    return true;
}

// ---- Events and reads -----------------------------------------------------------------------

bool NetPort::SetCommMask(uint32_t mask) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closed) {
            SetLastPortError(ERROR_INVALID_HANDLE);
            return false;
        }
        m_mask = mask;
        // Counting the calls lets even a repeated, equal mask end a wait.
        ++m_maskGeneration;
    }
    m_changed.notify_all();
    return true;
}

bool NetPort::WaitCommEvent(uint32_t& events) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        events = 0;
        if (m_closed) {
            SetLastPortError(ERROR_OPERATION_ABORTED);
            return false;
        }
        // No event could ever end a wait with an empty mask. The test is made at every turn, so
        // setting the mask to 0 also ends a wait under way.
        if (m_mask == 0) {
            SetLastPortError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // A mask set since the last wait ended ends this one (a wake-up given just before).
        if (m_maskGeneration != m_maskSeen) {
            m_maskSeen = m_maskGeneration;
            return true;
        }
        events = m_pendingEvents;
        // Everything pending is taken, including events the mask drops below; those are not kept
        // for a later mask.
        m_pendingEvents = 0;
        // The flag alone is not enough: a new write or a command may have been queued since it was
        // set.
        if (m_txEmptyPending && m_jobs.empty() && m_taken.empty() && m_wireSent == m_wire.size()) {
            events |= EV_TXEMPTY;
            m_txEmptyPending = false;
        }
        // Follows the buffer and not the arrival: as long as bytes are left unread, a wait for
        // EV_RXCHAR returns at once.
        if (Buffered() != 0) {
            events |= EV_RXCHAR;
        }
        events &= m_mask;
        if (events != 0) {
            return true;
        }
        // Looked at only after the events, so that those which came before the loss are handed out
        // first.
        if (m_gone) {
            SetLastPortError(ERROR_BAD_COMMAND);
            return false;
        }
        m_changed.wait(lock);
    }
}

bool NetPort::ReadFile(void* destination, uint32_t n, uint32_t& read) {
    read = 0;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (m_gone && Buffered() == 0) {
        SetLastPortError(ERROR_BAD_COMMAND);
        return false;
    }
    m_readArrivals.clear();
    if (n == 0) {
        return true;
    }
    const COMMTIMEOUTS t = m_timeouts;
    const uint64_t abort = m_readAbort;
    const int64_t start = SteadyMs();
    const ReadTimeouts timeouts(t, n, start);
    int64_t lastByte = start;
    auto* out = static_cast<unsigned char*>(destination);
    for (;;) {
        if (const size_t count = std::min<uint64_t>(n - read, Buffered()); count != 0) {
            // Noted before bytes are taken, for afterwards one could not tell that the thread had
            // stopped reading the socket.
            const bool wasFull = Buffered() >= kInputLimit;
            // The arrival of the first byte taken, then each later one within the bytes taken.
            auto it = std::upper_bound(
                m_arrivals.begin(), m_arrivals.end(), m_inputBegin,
                [](uint64_t position, const Arrival& a) { return position < a.position; });
            // The search finds the first entry after the read position; the one before it covers
            // the first byte. With entries at 0 and 100 and a read of 80 bytes from 40, both are
            // used, at offsets 0 and 60.
            if (it != m_arrivals.begin()) {
                --it;
            }
            for (; it != m_arrivals.end() && it->position < m_inputBegin + count; ++it) {
                PortArrival when = it->when;
                when.offset = read + static_cast<uint32_t>(std::max(it->position, m_inputBegin) -
                                                           m_inputBegin);
                m_readArrivals.push_back(when);
            }
            std::memcpy(out + read, m_input.data() + (m_inputBegin - m_inputBase), count);
            m_inputBegin += count;
            read += static_cast<uint32_t>(count);
            lastByte = SteadyMs();
            // Arrivals wholly before the next byte are no longer needed.
            while (m_arrivals.size() > 1 && m_arrivals[1].position <= m_inputBegin) {
                m_arrivals.pop_front();
            }
            // With everything read the storage is emptied at once, and the base moves up to match.
            if (m_inputBegin == m_inputEnd) {
                m_input.clear();
                m_inputBase = m_inputBegin;
            }
            if (wasFull) {
                Wake(); // the port's thread stopped reading the socket: there is room again
            }
        }
        if (read == n) {
            return true;
        }
        // Bytes already copied count as a success; the next call reports the loss.
        if (m_gone) {
            if (read > 0) {
                return true;
            }
            SetLastPortError(ERROR_BAD_COMMAND);
            return false;
        }
        if (timeouts.Immediate()) {
            return true;
        }
        const int64_t now = SteadyMs();
        // Zero means the time is up, and what was read by then is a success, even if it is
        // nothing. A positive value is the wait in milliseconds, a negative one a wait without
        // limit.
        const int64_t timeout = timeouts.Left(now, read, lastByte);
        if (timeout == 0) {
            return true;
        }
        // Tells Loop how much a blocked read still lacks, so that it may gather a little before
        // receiving. Set back after the wait, when nobody is waiting.
        m_readWanted = n - read;
        if (timeout > 0) {
            m_changed.wait_until(lock, AtMs(now + timeout));
        } else {
            m_changed.wait(lock);
        }
        m_readWanted = 0;
        if (m_closed) {
            SetLastPortError(ERROR_OPERATION_ABORTED);
            return read > 0;
        }
        if (m_readAbort != abort) {
            SetLastPortError(ERROR_OPERATION_ABORTED);
            return false;
        }
    }
}

void NetPort::LastReadArrivals(std::vector<PortArrival>& out) {
    std::lock_guard<std::mutex> guard(m_lock);
    out = m_readArrivals;
}

// ---- Writes ---------------------------------------------------------------------------------

PortIo NetPort::WriteFile(const void* source, uint32_t n, uint32_t& written, uint64_t* id) {
    written = 0;
    if (id != nullptr) {
        *id = 0;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    if (!Usable()) {
        return PortIo::Failed;
    }
    // Milliseconds for the whole write, in 64 bits so the product does not overflow: 2 per byte
    // with a constant of 500 gives 700 for 100 bytes. Zero means no deadline.
    const uint64_t budget =
        uint64_t(m_timeouts.WriteTotalTimeoutMultiplier) * n + m_timeouts.WriteTotalTimeoutConstant;
    WriteJob job;
    job.id = m_ledger.Start();
    const auto* bytes = static_cast<const uint8_t*>(source);
    // The bytes are copied, so the caller's buffer is free again when the call returns, even with
    // the write pending.
    job.bytes.assign(bytes, bytes + n);
    job.deadline = budget != 0 ? SteadyMs() + int64_t(budget) : 0;
    const uint64_t number = job.id;
    if (id != nullptr) {
        *id = number;
    }
    m_jobs.push_back(std::move(job));
    Wake();
    if (m_overlapped) {
        SetLastPortError(ERROR_IO_PENDING);
        return PortIo::Pending;
    }
    for (;;) {
        // The thread ends the write in the ledger and notifies; the loop asks again after each
        // wake-up, since m_changed also serves reads and events.
        const PortIo result =
            m_ledger.ResultOf(number, written, m_gone ? ERROR_BAD_COMMAND : ERROR_GEN_FAILURE);
        if (result != PortIo::Pending) {
            return result;
        }
        m_changed.wait(lock);
    }
}

bool NetPort::GetWriteResult(uint32_t& written) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ledger.LastResult(written, m_gone ? ERROR_BAD_COMMAND : ERROR_OPERATION_ABORTED);
}

PortIo NetPort::GetWriteResultOf(uint64_t id, uint32_t& written) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The ledger is asked first. A number it has no result for is pending only if its job is still
    // queued or on the wire; otherwise it is unknown. Zero is left out because break jobs carry
    // it.
    if (const PortIo known =
            m_ledger.ResultOf(id, written, m_gone ? ERROR_BAD_COMMAND : ERROR_OPERATION_ABORTED);
        known != PortIo::Pending) {
        return known;
    }
    const auto matches = [id](const WriteJob& job) { return job.id == id; };
    if (id != 0 && (std::any_of(m_jobs.begin(), m_jobs.end(), matches) ||
                    std::any_of(m_taken.begin(), m_taken.end(), matches))) {
        SetLastPortError(WriteLedger::kIncomplete);
        return PortIo::Pending;
    }
    SetLastPortError(ERROR_INVALID_PARAMETER);
    return PortIo::Failed;
}

bool NetPort::FlushFileBuffers() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Never without bound: a server that stopped reading must not hang a close.
    m_changed.wait_until(lock, AtMs(SteadyMs() + 2000), [this] {
        // A write leaves m_jobs when its bytes are in m_wire and m_taken when they are sent; the
        // last test also covers commands and replies.
        return m_closed || m_gone ||
               (m_jobs.empty() && m_taken.empty() && m_wireSent == m_wire.size());
    });
    return !m_closed;
}

void NetPort::FailWrites() {
    // The caller holds m_lock and notifies afterwards. m_wire is left alone, since it may also
    // hold commands and a sequence that is half sent.
    for (const WriteJob& job : m_jobs) {
        if (job.id != 0) { // breaks have no number
            m_ledger.Finish(job.id, job.taken, false);
        }
    }
    m_jobs.clear();
    for (const WriteJob& job : m_taken) {
        m_ledger.Finish(job.id, job.taken, false);
    }
    m_taken.clear();
}

// ---- Modem lines and break ------------------------------------------------------------------

bool NetPort::GetCommModemStatus(uint32_t& status) {
    status = 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!Usable()) {
        return false;
    }
    if (m_protocol == NetProtocol::Tcp) {
        SetLastPortError(ERROR_NOT_SUPPORTED);
        return false;
    }
    // The state the server last notified; nothing is asked of it here.
    status = m_modem;
    return true;
}

bool NetPort::EscapeCommFunction(uint32_t function) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!Usable()) {
        return false;
    }
    Rfc2217::Control control{};
    switch (function) {
    case SETDTR:
        control = Rfc2217::Control::DtrOn;
        break;
    case CLRDTR:
        control = Rfc2217::Control::DtrOff;
        break;
    case SETRTS:
        control = Rfc2217::Control::RtsOn;
        break;
    case CLRRTS:
        control = Rfc2217::Control::RtsOff;
        break;
    // SETBREAK and CLRBREAK are refused here too; a timed break goes through SendBreak.
    default:
        SetLastPortError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (m_protocol == NetProtocol::Tcp || m_negotiation == Negotiation::Refused) {
        SetLastPortError(ERROR_NOT_SUPPORTED);
        return false;
    }
    std::vector<uint8_t> bytes;
    Rfc2217::AppendSetControl(bytes, control);
    // Allowed while the negotiation is pending as well: the request then waits in m_commands.
    Ask(Rfc2217::SET_CONTROL, static_cast<uint32_t>(control), bytes);
    lock.unlock();
    Wake();
    return true;
}

bool NetPort::SendBreak(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!Usable()) {
        return false;
    }
    if (m_protocol == NetProtocol::Tcp || m_negotiation == Negotiation::Refused) {
        SetLastPortError(ERROR_NOT_SUPPORTED);
        return false;
    }
    // In turn with the writes: after those started before, before those started after.
    WriteJob job;
    // The job keeps the number 0, which marks it as a break wherever the queue is walked.
    job.breakMs = std::max<uint32_t>(milliseconds, 1);
    m_jobs.push_back(std::move(job));
    if (!m_overlapped) {
        m_changed.wait(lock, [this] {
            return m_closed || m_gone ||
                   (m_breakEnd == 0 && std::none_of(m_jobs.begin(), m_jobs.end(),
                                                    [](const WriteJob& j) { return j.id == 0; }));
        });
        return !m_closed && !m_gone;
    }
    lock.unlock();
    Wake();
    return true;
}

bool NetPort::ClearCommBreak() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        SetLastPortError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true; // a break of SendBreak runs its time; no other break is held
}

// ---- The port's thread ----------------------------------------------------------------------

int NetPort::Advance(int64_t now) {
    int64_t next = -1;
    const auto due = [&next, now](int64_t at) {
        // A deadline already past gives 0, so that poll returns at once and not with a negative,
        // endless timeout.
        const int64_t left = std::max<int64_t>(at - now, 0);
        next = next < 0 ? left : std::min(next, left);
    };
    if (m_negotiation == Negotiation::Pending) {
        if (now >= m_negotiationDeadline) {
            m_negotiation = Negotiation::Refused;
            m_commands.clear();
            m_awaited.clear();
            AddNotice("the server does not answer RFC 2217: line settings and modem lines are "
                      "not sent");
        } else {
            due(m_negotiationDeadline);
        }
    }
    // Tested again because the block above may just have ended it. While it lasts nothing queued
    // moves to the wire, writes included.
    if (m_negotiation == Negotiation::Pending) {
        return static_cast<int>(next);
    }
    if (!m_commands.empty()) {
        // Commands go ahead of the writes still queued, so new settings reach the server before
        // data not yet taken.
        m_wire.insert(m_wire.end(), m_commands.begin(), m_commands.end());
        m_commands.clear();
    }
    // What the server owes for too long is told once.
    std::string late;
    for (auto it = m_awaited.begin(); it != m_awaited.end();) {
        if (now >= it->deadline) {
            late += (late.empty() ? "" : ", ") + Asked(it->command, it->value);
            it = m_awaited.erase(it);
        } else {
            due(it->deadline);
            ++it;
        }
    }
    if (!late.empty()) {
        AddNotice("the server did not confirm " + late);
    }
    if (m_breakEnd != 0) {
        // The queued writes must not move during a break, or their bytes would reach the line in
        // the middle of it. Commands have already gone out above.
        if (now < m_breakEnd) {
            due(m_breakEnd);
            return static_cast<int>(next);
        }
        Rfc2217::AppendSetControl(m_wire, Rfc2217::Control::BreakOff);
        m_breakEnd = 0;
        m_changed.notify_all();
    }
    // Writes whose time is over end with what was taken of them.
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        // Only writes not yet wholly on the wire can run out of time. They end like completed
        // ones, with the smaller count telling the caller how far they came.
        if (it->id != 0 && it->deadline != 0 && now >= it->deadline) {
            m_ledger.Finish(it->id, it->taken, true);
            it = m_jobs.erase(it);
            m_changed.notify_all();
        } else {
            if (it->id != 0 && it->deadline != 0) {
                due(it->deadline);
            }
            ++it;
        }
    }
    // Just kOutputLimit unsent bytes are prepared ahead, so a deadline or a purge can still hold
    // back the rest of a long write.
    while (!m_jobs.empty() && m_wire.size() - m_wireSent < kOutputLimit) {
        WriteJob& job = m_jobs.front();
        if (job.id == 0) {
            Rfc2217::AppendSetControl(m_wire, Rfc2217::Control::BreakOn);
            m_breakEnd = now + job.breakMs;
            due(m_breakEnd);
            m_jobs.pop_front();
            // What is queued behind the break has to wait until BreakOff is on the wire, in a
            // later turn.
            break;
        }
        // Measured before escaping, which doubles each 0xFF byte, so the wire may grow somewhat
        // past the limit.
        const size_t room = kOutputLimit - (m_wire.size() - m_wireSent);
        const size_t count = std::min<size_t>(room, job.bytes.size() - job.taken);
        const std::span<const uint8_t> chunk(job.bytes.data() + job.taken, count);
        if (m_protocol == NetProtocol::Rfc2217) {
            Rfc2217::EscapeData(chunk, m_wire);
        } else {
            m_wire.insert(m_wire.end(), chunk.begin(), chunk.end());
        }
        job.taken += static_cast<uint32_t>(count);
        if (job.taken < job.bytes.size()) {
            break;
        }
        // The write's end as a position in the stream of all bytes sent: with 1000 sent so far and
        // 300 unsent, its own last, it is 1300. That holds however m_wire is trimmed.
        job.wireEnd = m_wireDone + (m_wire.size() - m_wireSent);
        m_taken.push_back(std::move(job));
        m_jobs.pop_front();
    }
    bool finished = false;
    // Writes are taken in order, so their ends only rise and looking at the front is enough. An
    // empty write finishes once everything ahead of it is sent.
    while (!m_taken.empty() && m_taken.front().wireEnd <= m_wireDone) {
        m_ledger.Finish(m_taken.front().id, m_taken.front().taken, true);
        m_taken.pop_front();
        finished = true;
    }
    if (finished) {
        // Set by a finished write alone; commands and breaks do not lead to EV_TXEMPTY.
        if (m_jobs.empty() && m_taken.empty()) {
            m_txEmptyPending = true;
        }
        m_changed.notify_all();
    }
    return static_cast<int>(next);
}

void NetPort::OnServerAnswer(const Rfc2217Event& event) {
    // The server's commands are the client's plus the offset: the answer to SET_BAUDRATE, which is
    // 1 in RFC 2217, arrives as 101.
    const uint8_t command = event.command - Rfc2217::SERVER_OFFSET;
    switch (command) {
    case Rfc2217::NOTIFY_MODEMSTATE: {
        uint32_t status = 0;
        status |= (event.value & Rfc2217::MODEM_CTS) ? MS_CTS_ON : 0;
        status |= (event.value & Rfc2217::MODEM_DSR) ? MS_DSR_ON : 0;
        status |= (event.value & Rfc2217::MODEM_RI) ? MS_RING_ON : 0;
        status |= (event.value & Rfc2217::MODEM_DCD) ? MS_RLSD_ON : 0;
        // Events come from the lines that differ from the last known state, so a repeated
        // notification raises none.
        const uint32_t changed = status ^ m_modem;
        m_pendingEvents |= (changed & MS_CTS_ON) ? EV_CTS : 0;
        m_pendingEvents |= (changed & MS_DSR_ON) ? EV_DSR : 0;
        m_pendingEvents |= (changed & MS_RING_ON) ? EV_RING : 0;
        m_pendingEvents |= (changed & MS_RLSD_ON) ? EV_RLSD : 0;
        m_modem = status;
        return;
    }
    case Rfc2217::NOTIFY_LINESTATE: {
        uint32_t errors = 0;
        errors |= (event.value & Rfc2217::LINE_BREAK) ? CE_BREAK : 0;
        errors |= (event.value & Rfc2217::LINE_FRAMING_ERROR) ? CE_FRAME : 0;
        errors |= (event.value & Rfc2217::LINE_PARITY_ERROR) ? CE_RXPARITY : 0;
        errors |= (event.value & Rfc2217::LINE_OVERRUN) ? CE_OVERRUN : 0;
        m_pendingEvents |= (errors & CE_BREAK) ? EV_BREAK : 0;
        m_pendingEvents |= (errors & ~CE_BREAK) ? EV_ERR : 0;
        // Gathered until ClearCommError takes them, so errors between two calls are not lost.
        m_lineErrors |= errors;
        return;
    }
    default:
        break;
    }
    // An answer to something asked: the oldest request of that command (for the control
    // command, of that value) is settled; a value other than the one asked for is told.
    for (auto it = m_awaited.begin(); it != m_awaited.end(); ++it) {
        if (it->command != command ||
            (command == Rfc2217::SET_CONTROL && it->value != event.value)) {
            continue;
        }
        if (it->value != event.value) {
            AddNotice("the server kept " + Asked(command, event.value) + " instead of " +
                      Asked(command, it->value));
        }
        m_awaited.erase(it);
        return;
    }
}

void NetPort::TakeIn(const uint8_t* data, size_t n, const PortArrival& arrival,
                     const std::vector<Rfc2217Event>& events) {
    if (n != 0) {
        if (m_input.empty()) {
            m_inputBase = m_inputBegin;
        } else if (m_inputBegin - m_inputBase > m_input.size() / 2) {
            // Drop what was read, so that the buffer holds at most what waits.
            m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(
                                                                 m_inputBegin - m_inputBase));
            m_inputBase = m_inputBegin;
        }
        // Pushed before m_inputEnd moves, so the entry carries the position of this chunk's first
        // byte.
        m_arrivals.push_back({m_inputEnd, arrival});
        m_input.insert(m_input.end(), data, data + n);
        m_inputEnd += n;
    }
    for (const Rfc2217Event& event : events) {
        if (event.kind == Rfc2217Event::Kind::ComPort) {
            OnServerAnswer(event);
        } else if (event.option == Telnet::COM_PORT_OPTION &&
                   m_negotiation == Negotiation::Pending) {
            if (m_decoder.LocalEnabled(Telnet::COM_PORT_OPTION)) {
                m_negotiation = Negotiation::Agreed;
            } else if (event.verb == Telnet::DONT || event.verb == Telnet::WONT) {
                m_negotiation = Negotiation::Refused;
                // Requests queued so far would get no answer, so they are dropped together with
                // their deadlines.
                m_commands.clear();
                m_awaited.clear();
                AddNotice("the server refused RFC 2217: line settings and modem lines are not "
                          "sent");
            }
        }
    }
}

void NetPort::Loop() {
    std::vector<uint8_t> in(64 * 1024);
    std::vector<uint8_t> reply;
    std::vector<Rfc2217Event> events;
    for (;;) {
        int timeout = -1;
        short want = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop || m_gone) {
                return;
            }
            // Has to run before the poll is set up: it fills m_wire, which decides about POLLOUT,
            // and supplies the timeout.
            timeout = Advance(SteadyMs());
            const size_t unsent = m_wire.size() - m_wireSent;
            // A full input buffer, or a server that floods us with negotiation but does not
            // read our answers, waits for us: nothing grows without bound.
            if (Buffered() < kInputLimit && unsent < 4 * kOutputLimit) {
                want |= POLLIN;
            }
            // A socket is writable most of the time; asking without anything to send would make
            // poll return at once, over and over.
            if (unsent != 0) {
                want |= POLLOUT;
            }
        }
        pollfd fds[2] = {{m_socket, want, 0}, {m_wakeFd, POLLIN, 0}};
        // An interrupted poll leaves revents at zero, so the turn does nothing and the loop starts
        // again.
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_gone = true;
            m_changed.notify_all();
            return;
        }
        // Drained before the queues are looked at again at the top of the loop. A wake that comes
        // later stays in the descriptor and ends the next poll.
        if (fds[1].revents) {
            DrainEventFd(m_wakeFd);
        }
        bool gone = (fds[0].revents & (POLLERR | POLLNVAL)) != 0;
        // A hang-up is read as well, since bytes may still lie ahead of the end; recv returns 0
        // once they are gone.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            // Taken before the short wait below, so the bytes carry the time at which the first of
            // them was noticed.
            const PortArrival arrival = ArrivalNow();
            uint64_t wanted = 0; // what a waiting read still wants beyond what is buffered
            {
                std::lock_guard<std::mutex> guard(m_lock);
                wanted = m_readWanted > Buffered() ? m_readWanted - Buffered() : 0;
            }
            // A read waits for more: let the next moments' bytes come too, unless the socket
            // already holds what it wants (a fast line). A write or the stop ends it early.
            int queued = 0;
            if (wanted != 0 && !(fds[0].revents & POLLHUP) &&
                (ioctl(m_socket, FIONREAD, &queued) != 0 || uint64_t(queued) < wanted)) {
                // Waits on the wake descriptor instead of sleeping, and does not drain it, so the
                // next turn still sees the wake.
                pollfd wake{m_wakeFd, POLLIN, 0};
                poll(&wake, 1, kGatherMs);
            }
            const ssize_t r = recv(m_socket, in.data(), in.size(), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                gone = true;
            } else if (r > 0) {
                reply.clear();
                events.clear();
                size_t n = static_cast<size_t>(r);
                if (m_protocol == NetProtocol::Rfc2217) {
                    // Runs without m_lock, since only this thread uses the decoder here. The data
                    // comes back in the same buffer, stripped of the protocol's own bytes.
                    n = m_decoder.Feed(std::span<const uint8_t>(in.data(), n), in.data(), reply,
                                       events);
                }
                std::lock_guard<std::mutex> guard(m_lock);
                if (!reply.empty()) {
                    // Replies bypass m_commands because they are part of the negotiation and must
                    // go out while it is pending.
                    m_wire.insert(m_wire.end(), reply.begin(), reply.end());
                }
                TakeIn(in.data(), n, arrival, events);
                m_changed.notify_all();
            }
        }
        if (!gone && (fds[0].revents & POLLOUT)) {
            std::lock_guard<std::mutex> guard(m_lock);
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // could end the process.
            const ssize_t r = send(m_socket, m_wire.data() + m_wireSent, m_wire.size() - m_wireSent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r > 0) {
                m_wireSent += static_cast<size_t>(r);
                // Counts every byte ever sent and never goes back, unlike m_wireSent, which is an
                // offset into m_wire. Advance compares the writes' ends with it.
                m_wireDone += static_cast<uint64_t>(r);
                if (m_wireSent == m_wire.size()) {
                    m_wire.clear();
                    m_wireSent = 0;
                } else if (m_wireSent >= kOutputLimit) {
                    // The sent front is cut off only when it has grown this long, so that not
                    // every partial send moves the whole buffer.
                    m_wire.erase(m_wire.begin(),
                                 m_wire.begin() + static_cast<std::ptrdiff_t>(m_wireSent));
                    m_wireSent = 0;
                }
            } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
                gone = true;
            }
        }
        // Comes after receiving, so the last bytes before a loss are already in m_input when the
        // readers are woken.
        if (gone) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_gone = true;
            FailWrites();
            m_breakEnd = 0;
            m_changed.notify_all();
            return;
        }
    }
}
