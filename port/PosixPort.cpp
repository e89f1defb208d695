#include "port/PosixPort.h"

#include "platform/ThreadName.h"
#include "platform/Wakeups.h"
#include "platform/port/PortMap.h"
#include "platform/port/Termios2.h"
#include "port/ReadTimeouts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool IsGoneErrno(int error) {
    return error == EIO || error == ENODEV || error == ENXIO;
}

constexpr short kHangup = POLLHUP | POLLERR | POLLNVAL;

constexpr uint32_t kModemEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD;

// Interrupts the modem watch's wait in the kernel when the port closes. Ignored by default, so
// a stray one harms nothing; the handler is installed without SA_RESTART so the wait ends.
constexpr int kWakeSignal = SIGURG;

void OnWakeSignal(int) {}

void InstallWakeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        sigaction(kWakeSignal, nullptr, &old);
        if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) {
            struct sigaction action {};
            action.sa_handler = OnWakeSignal;
            sigemptyset(&action.sa_mask);
            sigaction(kWakeSignal, &action, nullptr);
        }
    });
}

// Counts a read or wait that may poll for input; a count taken on another thread then wakes it.
class InputWaiter {
public:
    explicit InputWaiter(std::atomic<int>& count) : m_count(count) { ++m_count; }
    ~InputWaiter() { --m_count; }
    InputWaiter(const InputWaiter&) = delete;
    InputWaiter& operator=(const InputWaiter&) = delete;

private:
    std::atomic<int>& m_count;
};

} // namespace

std::shared_ptr<SerialPort> OpenPosixPort(const std::string& devicePath, bool overlapped) {
    PortOpen open = OpenPortLocked(devicePath);
    if (open.fd < 0) {
        SetLastPortError(open.probe.presence == PortPresence::Held ? ERROR_ACCESS_DENIED
                                                                   : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Other openers of the tty are refused while we hold it (the lock tells well-behaved ones).
    ioctl(open.fd, TIOCEXCL);
    // Raw from the first moment, so the port reports no software flow control to the engine.
    if (!MakeTtyRaw(open.fd)) {
        const int error = errno;
        ioctl(open.fd, TIOCNXCL);
        close(open.fd);
        SetLastPortError(IsGoneErrno(error) ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE);
        return nullptr;
    }
    return std::make_shared<PosixPort>(open.fd, overlapped);
}

std::shared_ptr<SerialPort> OpenMappedPosixPort(int port, bool overlapped) {
    return OpenPosixPort(PortDevicePath(port), overlapped);
}

// Keeps the descriptor open while one operation runs; fails once the port is closed.
class PosixPort::Use {
public:
    explicit Use(PosixPort& port) : m_port(port) {
        std::lock_guard<std::mutex> guard(m_port.m_useLock);
        m_ok = !m_port.m_closed.load();
        if (m_ok) {
            ++m_port.m_users;
        } else {
            SetLastPortError(ERROR_INVALID_HANDLE);
        }
    }
    ~Use() {
        if (m_ok) {
            std::lock_guard<std::mutex> guard(m_port.m_useLock);
            if (--m_port.m_users == 0) {
                m_port.m_useDone.notify_all();
            }
        }
    }
    explicit operator bool() const { return m_ok; }

private:
    PosixPort& m_port;
    bool m_ok;
};

PosixPort::PosixPort(int fd, bool overlapped) : m_fd(fd), m_overlapped(overlapped) {
    m_eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_writerFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_inputFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int modem = 0;
    // A port without modem lines (a pseudo-terminal) raises no modem events.
    m_hasModem = ioctl(m_fd, TIOCMGET, &modem) == 0;
    if (m_hasModem) {
        uint32_t ignored = 0;
        UpdateCounters(ignored);
        StartModemWatch();
    }
    serial_icounter_struct counters{};
    m_hasCounters = ioctl(m_fd, TIOCGICOUNT, &counters) == 0;
    if (m_hasCounters) {
        m_counters[0] = counters.brk;
        m_counters[1] = counters.frame;
        m_counters[2] = counters.overrun;
        m_counters[3] = counters.parity;
        m_counters[4] = counters.buf_overrun;
    }
    if (m_overlapped) {
        m_writer = std::thread([this] { WriterLoop(); });
        NameThread(m_writer, "tty-writer");
    }
}

PosixPort::~PosixPort() {
    CloseHandle();
    close(m_eventFd);
    close(m_cancelFd);
    close(m_writerFd);
    close(m_inputFd);
}

void PosixPort::CloseHandle() {
    if (m_closed.exchange(true)) {
        return;
    }
    SignalEventFd(m_cancelFd);
    {
        std::lock_guard<std::mutex> guard(m_writeLock);
        m_stopWriter = true;
    }
    m_writeWake.notify_all();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    StopModemWatch();
    std::unique_lock<std::mutex> lock(m_useLock);
    m_useDone.wait(lock, [this] { return m_users == 0; });
    ioctl(m_fd, TIOCNXCL);
    flock(m_fd, LOCK_UN);
    close(m_fd);
    m_fd = -1;
}

bool PosixPort::DeviceGone() {
    m_gone = true;
    SetLastPortError(ERROR_BAD_COMMAND);
    return false;
}

void PosixPort::CheckHangup() {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & kHangup)) {
        m_gone = true;
    }
}

void PosixPort::SignalEvent() {
    SignalEventFd(m_eventFd);
}

void PosixPort::StartModemWatch() {
    InstallWakeSignal();
    m_modemWaits = true;
    m_modemEnded = false;
    m_modemWatch = std::thread([this] { ModemLoop(); });
    NameThread(m_modemWatch, "tty-modem");
}

void PosixPort::StopModemWatch() {
    if (!m_modemWatch.joinable()) {
        return;
    }
    // The signal may come just before the thread enters its wait: it is sent until it ends.
    while (!m_modemEnded) {
        pthread_kill(m_modemWatch.native_handle(), kWakeSignal);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_modemWatch.join();
}

void PosixPort::ModemLoop() {
    while (!m_closed) {
        if (ioctl(m_fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD) == 0) {
            SignalEvent(); // the event wait reads the lines and reports what changed
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // A driver without the wait (or a device gone): the event wait polls the lines
        // instead, as long as its mask asks for them.
        m_modemWaits = false;
        SignalEvent();
        break;
    }
    m_modemEnded = true;
}

void PosixPort::ReportLinesForTest(bool modem, bool counters) {
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_hasCounters = counters;
        m_hasModem = modem;
    }
    if (modem && !m_modemWatch.joinable()) {
        StartModemWatch();
    }
    SignalEvent();
}

bool PosixPort::GetCommState(DCB& dcb) {
    Use use(*this);
    if (!use) {
        return false;
    }
    TtyLine line;
    if (!ReadTtyLine(m_fd, line)) {
        return IsGoneErrno(errno) ? DeviceGone() : (SetLastPortError(ERROR_GEN_FAILURE), false);
    }
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = line.baudRate;
    dcb.fBinary = 1;
    dcb.fParity = line.parityCheck ? 1 : 0;
    dcb.fOutxCtsFlow = line.ctsFlow ? 1 : 0;
    dcb.fOutX = line.xonOutput ? 1 : 0;
    dcb.fInX = line.xonInput ? 1 : 0;
    dcb.ByteSize = line.dataBits;
    dcb.Parity = line.parity;
    dcb.StopBits = line.stopBits;
    return true;
}

bool PosixPort::SetCommState(const DCB& dcb) {
    Use use(*this);
    if (!use) {
        return false;
    }
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS) {
        SetLastPortError(ERROR_INVALID_PARAMETER);
        return false;
    }
    TtyLine line;
    line.baudRate = dcb.BaudRate;
    line.dataBits = dcb.ByteSize;
    line.parity = dcb.Parity;
    line.stopBits = dcb.StopBits;
    line.parityCheck = dcb.fParity != 0;
    line.ctsFlow = dcb.fOutxCtsFlow != 0;
    line.xonOutput = dcb.fOutX != 0;
    line.xonInput = dcb.fInX != 0;
    if (!WriteTtyLine(m_fd, line)) {
        return IsGoneErrno(errno) ? DeviceGone() : (SetLastPortError(ERROR_GEN_FAILURE), false);
    }
    m_lineSet = true;
    return true;
}

bool PosixPort::SetupComm(uint32_t, uint32_t) {
    // The kernel sizes a tty's queues itself; the request is accepted as it stands.
    Use use(*this);
    return static_cast<bool>(use);
}

bool PosixPort::GetCommTimeouts(COMMTIMEOUTS& timeouts) {
    Use use(*this);
    if (!use) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_stateLock);
    timeouts = m_timeouts;
    return true;
}

bool PosixPort::SetCommTimeouts(const COMMTIMEOUTS& timeouts) {
    Use use(*this);
    if (!use) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_timeouts = timeouts;
    return true;
}

bool PosixPort::PurgeComm(uint32_t flags) {
    Use use(*this);
    if (!use) {
        return false;
    }
    if (flags & PURGE_TXABORT) {
        std::lock_guard<std::mutex> guard(m_writeLock);
        ++m_writeAbort;
        for (const WriteJob& job : m_jobs) {
            if (!job.isBreak) {
                m_ledger.Finish(job.id, job.done, false);
            }
        }
        m_jobs.clear();
        SignalEventFd(m_writerFd);
    }
    if (flags & PURGE_RXABORT) {
        std::lock_guard<std::mutex> guard(m_stateLock);
        ++m_readAbort;
    }
    if (flags & PURGE_TXCLEAR) {
        ioctl(m_fd, TCFLSH, TCOFLUSH);
    }
    if (flags & PURGE_RXCLEAR) {
        std::lock_guard<std::mutex> guard(m_rxLock);
        ioctl(m_fd, TCFLSH, TCIFLUSH);
        m_inputBegin = m_inputEnd = 0;
    }
    return true;
}

void PosixPort::UpdateCounters(uint32_t& events) {
    if (m_hasModem) {
        int bits = 0;
        if (ioctl(m_fd, TIOCMGET, &bits) == 0) {
            uint32_t status = 0;
            status |= (bits & TIOCM_CTS) ? MS_CTS_ON : 0;
            status |= (bits & TIOCM_DSR) ? MS_DSR_ON : 0;
            status |= (bits & TIOCM_RNG) ? MS_RING_ON : 0;
            status |= (bits & TIOCM_CAR) ? MS_RLSD_ON : 0;
            const uint32_t changed = status ^ m_modem;
            events |= (changed & MS_CTS_ON) ? EV_CTS : 0;
            events |= (changed & MS_DSR_ON) ? EV_DSR : 0;
            events |= (changed & MS_RING_ON) ? EV_RING : 0;
            events |= (changed & MS_RLSD_ON) ? EV_RLSD : 0;
            m_modem = status;
        }
    }
    if (m_hasCounters) {
        serial_icounter_struct c{};
        if (ioctl(m_fd, TIOCGICOUNT, &c) == 0) {
            const int now[5] = {c.brk, c.frame, c.overrun, c.parity, c.buf_overrun};
            const uint32_t bit[5] = {CE_BREAK, CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_RXOVER};
            uint32_t errors = 0;
            for (int i = 0; i < 5; ++i) {
                if (now[i] != m_counters[i]) {
                    errors |= bit[i];
                    m_counters[i] = now[i];
                }
            }
            events |= (errors & CE_BREAK) ? EV_BREAK : 0;
            events |= (errors & ~CE_BREAK) ? EV_ERR : 0;
            m_lineErrors |= errors;
        }
    }
}

PosixPort::Fill PosixPort::FillInput(const PortArrival* at) {
    for (;;) {
        ++m_readCalls;
        const ssize_t r = ::read(m_fd, m_input.get(), kInputBuffer);
        if (r > 0) {
            m_inputBegin = 0;
            m_inputEnd = static_cast<size_t>(r);
            m_inputArrival = at != nullptr ? *at : ArrivalNow();
            ++m_inputFills;
            m_kernelDrained = m_inputEnd < kInputBuffer;
            return Fill::Bytes;
        }
        // A hung-up tty reads as end of file or EIO.
        if (r == 0 || IsGoneErrno(errno)) {
            return Fill::Gone;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            m_kernelDrained = true;
            ++m_emptyReads;
            return Fill::Empty;
        }
        return Fill::Failed;
    }
}

void PosixPort::LastReadArrivals(std::vector<PortArrival>& out) {
    std::lock_guard<std::mutex> guard(m_rxLock);
    out = m_readArrivals;
}

bool PosixPort::ClearCommError(uint32_t* errors, COMSTAT* status) {
    Use use(*this);
    if (!use) {
        return false;
    }
    if (m_gone) {
        return DeviceGone();
    }
    // The count is what our buffer holds, or when it is empty what the kernel holds: asked
    // without reading, so that no read finds nothing and reads stay with the reading thread.
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> guard(m_rxLock);
        queued = m_inputEnd - m_inputBegin;
    }
    if (queued == 0) {
        int held = 0;
        if (ioctl(m_fd, FIONREAD, &held) != 0) {
            if (IsGoneErrno(errno)) {
                return DeviceGone();
            }
            SetLastPortError(ERROR_GEN_FAILURE);
            return false;
        }
        queued = held > 0 ? static_cast<size_t>(held) : 0;
    }
    if (queued == 0) {
        CheckHangup();
        if (m_gone) {
            return DeviceGone();
        }
    }
    if (status != nullptr) {
        int out = 0;
        uint32_t pending = 0;
        {
            std::lock_guard<std::mutex> guard(m_writeLock);
            // The writer thread's job counts until the tty has taken all of it.
            pending = m_inFlight;
            for (const WriteJob& job : m_jobs) {
                pending += static_cast<uint32_t>(job.bytes.size()) - job.done;
            }
            // Only our writes fill the output queue once the line is raw (no echo): after it
            // was seen empty, the kernel is asked again only when something was written since.
            const bool idle = m_jobs.empty() && !m_writerBusy;
            const uint64_t writes = m_writesDone.load();
            if (!(idle && m_lineSet && m_outputEmptyAt == writes)) {
                if (ioctl(m_fd, TIOCOUTQ, &out) != 0) {
                    out = 0;
                }
                m_outputEmptyAt = idle && m_lineSet && out == 0 ? writes : kNever;
            }
        }
        status->cbInQue = static_cast<uint32_t>(queued);
        status->cbOutQue = static_cast<uint32_t>(out) + pending;
    }
    std::lock_guard<std::mutex> guard(m_stateLock);
    uint32_t ignored = 0;
    UpdateCounters(ignored);
    if (errors != nullptr) {
        *errors = m_lineErrors;
    }
    m_lineErrors = 0;
    return true;
}

bool PosixPort::SetCommMask(uint32_t mask) {
    Use use(*this);
    if (!use) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_mask = mask;
        ++m_maskGeneration;
    }
    SignalEvent();
    return true;
}

bool PosixPort::WaitCommEvent(uint32_t& events) {
    Use use(*this);
    if (!use) {
        return false;
    }
    InputWaiter waiter(m_inputWaiters);
    for (;;) {
        if (m_gone) {
            return DeviceGone();
        }
        events = 0;
        uint32_t mask = 0;
        bool txWaiting = false;
        {
            std::lock_guard<std::mutex> guard(m_writeLock);
            if (m_txEmptyPending) {
                int out = 0;
                if (m_jobs.empty() && !m_writerBusy &&
                    (ioctl(m_fd, TIOCOUTQ, &out) != 0 || out == 0)) {
                    events |= EV_TXEMPTY;
                } else {
                    txWaiting = true;
                }
            }
        }
        bool pollModem = false;
        {
            std::lock_guard<std::mutex> guard(m_stateLock);
            mask = m_mask;
            // Without the driver's wait, modem lines are polled, and only while asked for.
            pollModem = m_hasModem && !m_modemWaits && (mask & kModemEvents) != 0;
            if (mask == 0) {
                SetLastPortError(ERROR_INVALID_PARAMETER);
                return false;
            }
            // A mask set since the last wait ended ends this one, so that a wake-up given
            // just before the wait began is not lost.
            if (m_maskGeneration != m_maskSeen) {
                m_maskSeen = m_maskGeneration;
                events = 0;
                return true;
            }
            UpdateCounters(events);
        }
        if (events & EV_TXEMPTY) {
            std::lock_guard<std::mutex> guard(m_writeLock);
            m_txEmptyPending = false;
        }
        if (mask & EV_RXCHAR) {
            bool buffered = false;
            {
                std::lock_guard<std::mutex> guard(m_rxLock);
                buffered = m_inputBegin != m_inputEnd;
            }
            int queued = 0;
            if (buffered || (ioctl(m_fd, FIONREAD, &queued) == 0 && queued > 0)) {
                events |= EV_RXCHAR;
            }
        }
        events &= mask;
        if (events != 0) {
            return true;
        }
        pollfd fds[3] = {{m_fd, static_cast<short>((mask & EV_RXCHAR) ? POLLIN : 0), 0},
                         {m_eventFd, POLLIN, 0},
                         {m_cancelFd, POLLIN, 0}};
        // Polled modem lines are asked for every 40 ms, so that a change shows well within
        // 100 ms. Line errors need no polling: with breaks and bad characters not ignored, each
        // comes with input (a NUL or the character), and the counters are read at every wake.
        const int timeout = pollModem ? 40 : txWaiting ? 10 : -1;
        const int ready = poll(fds, 3, timeout);
        ++m_eventWakeups;
        if (ready < 0 && errno != EINTR) {
            SetLastPortError(ERROR_GEN_FAILURE);
            return false;
        }
        if (fds[2].revents) {
            SetLastPortError(ERROR_OPERATION_ABORTED);
            return false;
        }
        if (fds[0].revents & kHangup) {
            return DeviceGone();
        }
        if (fds[1].revents) {
            DrainEventFd(m_eventFd);
        }
    }
}

bool PosixPort::ReadFile(void* destination, uint32_t n, uint32_t& read) {
    read = 0;
    Use use(*this);
    if (!use) {
        return false;
    }
    if (m_gone) {
        return DeviceGone();
    }
    if (n == 0) {
        return true;
    }
    COMMTIMEOUTS t;
    uint64_t abort = 0;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        t = m_timeouts;
        abort = m_readAbort;
    }
    const int64_t start = SteadyMs();
    const ReadTimeouts timeouts(t, n, start);
    int64_t lastByte = start;
    auto* out = static_cast<unsigned char*>(destination);
    InputWaiter waiter(m_inputWaiters);
    // Each fill of the buffer is one arrival: a read that waits for more bytes than have come
    // (its time-outs) still tells when each part of them came.
    uint64_t fillSeen = 0;
    bool first = true;
    // The last read of the kernel took all it held: the next waits until poll says there is
    // more, rather than finding nothing.
    bool drained = false;
    // When poll woke for the bytes the next fill takes, which waited for those that followed.
    PortArrival woke;
    bool gathered = false;
    for (;;) {
        Fill fill = Fill::Bytes;
        const uint32_t before = read;
        bool filled = false;
        {
            std::lock_guard<std::mutex> guard(m_rxLock);
            if (first) {
                m_readArrivals.clear();
                first = false;
                // A read that may wait begins with poll when the last read left the tty empty
                // (one that returns at once asks the tty itself).
                drained = !timeouts.Immediate() && m_kernelDrained;
            }
            while (read < n) {
                if (m_inputBegin == m_inputEnd) {
                    if (drained) {
                        fill = Fill::Empty;
                        break;
                    }
                    fill = FillInput(gathered ? &woke : nullptr);
                    if (fill != Fill::Bytes) {
                        break;
                    }
                    drained = m_kernelDrained;
                    filled = true;
                }
                if (fillSeen != m_inputFills) {
                    fillSeen = m_inputFills;
                    PortArrival arrival = m_inputArrival;
                    arrival.offset = read;
                    m_readArrivals.push_back(arrival);
                }
                const size_t count = std::min<size_t>(n - read, m_inputEnd - m_inputBegin);
                std::memcpy(out + read, m_input.get() + m_inputBegin, count);
                m_inputBegin += count;
                read += static_cast<uint32_t>(count);
            }
            gathered = false; // taken, or bytes another thread took in came first
        }
        if (filled && m_inputWaiters.load() > 1) {
            // A read or wait on another thread may be polling for the bytes just taken in.
            SignalEventFd(m_inputFd);
            SignalEvent();
        }
        if (read > before) {
            lastByte = SteadyMs();
        }
        if (read == n) {
            return true;
        }
        if (fill == Fill::Gone) {
            if (read > 0) {
                m_gone = true;
                return true;
            }
            return DeviceGone();
        }
        if (fill == Fill::Failed) {
            SetLastPortError(ERROR_GEN_FAILURE);
            return false;
        }
        if (timeouts.Immediate()) {
            return true;
        }
        const int64_t now = SteadyMs();
        const int64_t timeout = timeouts.Left(now, read, lastByte);
        if (timeout == 0) {
            return true;
        }
        const bool bounded = timeout > 0;
        pollfd fds[3] = {{m_fd, POLLIN, 0}, {m_cancelFd, POLLIN, 0}, {m_inputFd, POLLIN, 0}};
        ++m_readWaits;
        if (poll(fds, 3, bounded ? static_cast<int>(std::min<int64_t>(timeout, 1 << 30)) : -1) <
                0 &&
            errno != EINTR) {
            SetLastPortError(ERROR_GEN_FAILURE);
            return false;
        }
        if (fds[1].revents) {
            SetLastPortError(ERROR_OPERATION_ABORTED);
            return read > 0;
        }
        {
            std::lock_guard<std::mutex> guard(m_stateLock);
            if (m_readAbort != abort) {
                SetLastPortError(ERROR_OPERATION_ABORTED);
                return false;
            }
        }
        if (fds[2].revents) {
            DrainEventFd(m_inputFd); // bytes arrived in the buffer through another thread
            continue;
        }
        if ((fds[0].revents & kHangup) && !(fds[0].revents & POLLIN)) {
            if (read > 0) {
                m_gone = true;
                return true;
            }
            return DeviceGone();
        }
        if (fds[0].revents & POLLIN) {
            drained = false;
            woke = ArrivalNow();
            gathered = true;
            // Let the bytes of the next moments come too, unless the kernel already holds what
            // the read still wants (a fast line): they are taken at once. Never past the
            // read's total time-out.
            int queued = 0;
            if (ioctl(m_fd, FIONREAD, &queued) != 0 || uint32_t(queued) < n - read) {
                int64_t gather = kGatherMs;
                if (const int64_t total = timeouts.TotalLeft(woke.steadyUs / 1000); total >= 0) {
                    gather = std::min(gather, total);
                }
                if (gather > 0) {
                    pollfd wake[2] = {{m_cancelFd, POLLIN, 0}, {m_inputFd, POLLIN, 0}};
                    poll(wake, 2, static_cast<int>(gather));
                }
            }
        }
    }
}

PortIo PosixPort::WriteFile(const void* source, uint32_t n, uint32_t& written, uint64_t* id) {
    written = 0;
    if (id != nullptr) {
        *id = 0;
    }
    Use use(*this);
    if (!use) {
        return PortIo::Failed;
    }
    if (m_gone) {
        DeviceGone();
        return PortIo::Failed;
    }
    uint64_t budget = 0;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        budget = uint64_t(m_timeouts.WriteTotalTimeoutMultiplier) * n +
                 m_timeouts.WriteTotalTimeoutConstant;
    }
    const auto* bytes = static_cast<const unsigned char*>(source);
    std::unique_lock<std::mutex> lock(m_writeLock);
    if (!m_overlapped) {
        WriteJob job{m_ledger.Start(), std::vector<unsigned char>(bytes, bytes + n), 0};
        if (id != nullptr) {
            *id = job.id;
        }
        const bool ok = WriteOut(job, budget ? SteadyMs() + int64_t(budget) : 0, m_writeAbort);
        m_ledger.Finish(job.id, job.done, ok);
        written = job.done;
        m_txEmptyPending = true;
        lock.unlock();
        SignalEvent();
        if (!ok) {
            SetLastPortError(m_gone ? ERROR_BAD_COMMAND : ERROR_GEN_FAILURE);
            return PortIo::Failed;
        }
        return PortIo::Done;
    }
    const uint64_t number = m_ledger.Start();
    if (id != nullptr) {
        *id = number;
    }
    uint32_t done = 0;
    if (m_jobs.empty() && !m_writerBusy) {
        // Nothing ahead of it: try to hand the bytes over at once.
        const ssize_t r = n == 0 ? 0 : ::write(m_fd, bytes, n);
        if (r > 0) {
            ++m_writesDone;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR) {
            const int error = errno;
            m_ledger.Finish(number, 0, false);
            if (IsGoneErrno(error)) {
                DeviceGone();
            } else {
                SetLastPortError(ERROR_GEN_FAILURE);
            }
            return PortIo::Failed;
        }
        done = r > 0 ? static_cast<uint32_t>(r) : 0;
        if (done == n) {
            m_ledger.Finish(number, n, true);
            m_txEmptyPending = true;
            lock.unlock();
            SignalEvent();
            written = n;
            return PortIo::Done;
        }
    }
    WriteJob job{number, std::vector<unsigned char>(bytes, bytes + n), done};
    job.budget = budget;
    m_jobs.push_back(std::move(job));
    lock.unlock();
    m_writeWake.notify_all();
    SetLastPortError(ERROR_IO_PENDING);
    return PortIo::Pending;
}

bool PosixPort::GetWriteResult(uint32_t& written) {
    std::lock_guard<std::mutex> guard(m_writeLock);
    return m_ledger.LastResult(written, m_gone ? ERROR_BAD_COMMAND : ERROR_OPERATION_ABORTED);
}

PortIo PosixPort::GetWriteResultOf(uint64_t id, uint32_t& written) {
    std::lock_guard<std::mutex> guard(m_writeLock);
    if (const PortIo known =
            m_ledger.ResultOf(id, written, m_gone ? ERROR_BAD_COMMAND : ERROR_OPERATION_ABORTED);
        known != PortIo::Pending) {
        return known;
    }
    const bool queued = std::any_of(m_jobs.begin(), m_jobs.end(), [id](const WriteJob& job) {
        return !job.isBreak && job.id == id;
    });
    if (queued || (m_writerBusy && m_busyId == id)) {
        SetLastPortError(WriteLedger::kIncomplete);
        return PortIo::Pending;
    }
    SetLastPortError(ERROR_INVALID_PARAMETER); // never started, or long forgotten
    return PortIo::Failed;
}

bool PosixPort::WriteOut(WriteJob& job, int64_t deadlineMs, uint64_t abortGeneration,
                         bool inFlight) {
    const uint32_t size = static_cast<uint32_t>(job.bytes.size());
    while (job.done < size) {
        if (m_writeAbort != abortGeneration || m_closed) {
            return false;
        }
        const ssize_t r = ::write(m_fd, job.bytes.data() + job.done, size - job.done);
        if (r > 0) {
            ++m_writesDone;
            job.done += static_cast<uint32_t>(r);
            if (inFlight) {
                m_inFlight -= static_cast<uint32_t>(r);
            }
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno != EAGAIN) {
            if (IsGoneErrno(errno)) {
                m_gone = true;
            }
            return false;
        }
        int timeout = -1;
        if (deadlineMs != 0) {
            const int64_t left = deadlineMs - SteadyMs();
            if (left <= 0) {
                return true; // timed out: the count says how much was taken
            }
            timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        }
        pollfd fds[3] = {{m_fd, POLLOUT, 0}, {m_writerFd, POLLIN, 0}, {m_cancelFd, POLLIN, 0}};
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            return false;
        }
        if (fds[2].revents) {
            return false;
        }
        if (fds[1].revents) {
            DrainEventFd(m_writerFd);
        }
        if ((fds[0].revents & kHangup) && !(fds[0].revents & POLLOUT)) {
            m_gone = true;
            return false;
        }
    }
    return true;
}

void PosixPort::WriterLoop() {
    std::unique_lock<std::mutex> lock(m_writeLock);
    for (;;) {
        m_writeWake.wait(lock, [this] { return m_stopWriter || !m_jobs.empty(); });
        if (m_stopWriter) {
            return;
        }
        WriteJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        if (job.isBreak) {
            m_writerBusy = true;
            m_busyId = 0;
            const uint64_t abort = m_writeAbort;
            lock.unlock();
            BreakOut(job.breakMs, abort);
            lock.lock();
            m_writerBusy = false;
            continue;
        }
        m_writerBusy = true;
        m_busyId = job.id;
        m_inFlight = static_cast<uint32_t>(job.bytes.size()) - job.done;
        const uint64_t abort = m_writeAbort;
        lock.unlock();
        const int64_t deadline = job.budget ? SteadyMs() + int64_t(job.budget) : 0;
        const bool ok = WriteOut(job, deadline, abort, true);
        lock.lock();
        m_writerBusy = false;
        m_inFlight = 0;
        m_ledger.Finish(job.id, job.done, ok && m_writeAbort == abort);
        if (m_jobs.empty()) {
            m_txEmptyPending = true;
            SignalEvent();
        }
    }
}

bool PosixPort::GetCommModemStatus(uint32_t& status) {
    status = 0;
    Use use(*this);
    if (!use) {
        return false;
    }
    int bits = 0;
    if (ioctl(m_fd, TIOCMGET, &bits) != 0) {
        SetLastPortError(IsGoneErrno(errno) ? ERROR_BAD_COMMAND : ERROR_GEN_FAILURE);
        return false;
    }
    status |= (bits & TIOCM_CTS) ? MS_CTS_ON : 0;
    status |= (bits & TIOCM_DSR) ? MS_DSR_ON : 0;
    status |= (bits & TIOCM_RNG) ? MS_RING_ON : 0;
    status |= (bits & TIOCM_CAR) ? MS_RLSD_ON : 0;
    return true;
}

bool PosixPort::EscapeCommFunction(uint32_t function) {
    Use use(*this);
    if (!use) {
        return false;
    }
    int bits = 0;
    unsigned long request = 0;
    switch (function) {
    case SETDTR:
    case CLRDTR:
        bits = TIOCM_DTR;
        request = function == SETDTR ? TIOCMBIS : TIOCMBIC;
        break;
    case SETRTS:
    case CLRRTS:
        bits = TIOCM_RTS;
        request = function == SETRTS ? TIOCMBIS : TIOCMBIC;
        break;
    default:
        SetLastPortError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (ioctl(m_fd, request, &bits) != 0) {
        const int error = errno;
        SetLastPortError(IsGoneErrno(error)                   ? ERROR_BAD_COMMAND
                         : error == ENOTTY || error == EINVAL ? ERROR_NOT_SUPPORTED
                                                              : ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

bool PosixPort::SendBreak(uint32_t milliseconds) {
    Use use(*this);
    if (!use) {
        return false;
    }
    if (m_gone) {
        return DeviceGone();
    }
    std::unique_lock<std::mutex> lock(m_writeLock);
    if (!m_overlapped) {
        // Synchronous writes have all left the port's hands when they return.
        if (!BreakOut(milliseconds, m_writeAbort)) {
            SetLastPortError(m_gone ? ERROR_BAD_COMMAND : ERROR_GEN_FAILURE);
            return false;
        }
        return true;
    }
    // In turn with the writes: after those started before, before those started after.
    WriteJob job{0, {}, 0};
    job.isBreak = true;
    job.breakMs = milliseconds;
    m_jobs.push_back(std::move(job));
    lock.unlock();
    m_writeWake.notify_all();
    return true;
}

bool PosixPort::BreakOut(uint32_t milliseconds, uint64_t abortGeneration) {
    // What the tty holds goes out first, and with a UART that tells, its last character too. A
    // break must not cut into bytes sent before it.
    for (;;) {
        if (m_writeAbort != abortGeneration || m_closed) {
            return false;
        }
        int out = 0;
        const bool queued = ioctl(m_fd, TIOCOUTQ, &out) == 0 && out > 0;
        unsigned int lsr = 0;
        const bool shifting = !queued && ioctl(m_fd, TIOCSERGETLSR, &lsr) == 0 && lsr == 0;
        if (!queued && !shifting) {
            break;
        }
        pollfd fds[2] = {{m_writerFd, POLLIN, 0}, {m_cancelFd, POLLIN, 0}};
        if (poll(fds, 2, 2) > 0) {
            if (fds[1].revents) {
                return false;
            }
            DrainEventFd(m_writerFd);
        }
    }
    if (ioctl(m_fd, TIOCSBRK) != 0) {
        if (IsGoneErrno(errno)) {
            m_gone = true;
        }
        return false;
    }
    m_breaking = true;
    // Held for the whole time; closing the port ends it early (the close ends the break).
    const int64_t end = SteadyMs() + milliseconds;
    for (int64_t left = milliseconds; left > 0; left = end - SteadyMs()) {
        pollfd p{m_cancelFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0) {
            break;
        }
    }
    const bool cleared = ioctl(m_fd, TIOCCBRK) == 0;
    m_breaking = false;
    return cleared;
}

bool PosixPort::ClearCommBreak() {
    Use use(*this);
    if (!use) {
        return false;
    }
    if (m_breaking) {
        // Our own break (received back on a looped line, say) runs its time.
        return true;
    }
    return ioctl(m_fd, TIOCCBRK) == 0;
}

bool PosixPort::FlushFileBuffers() {
    Use use(*this);
    if (!use) {
        return false;
    }
    // Waits for the written bytes to leave, but never without bound: a stalled line (or a
    // pseudo-terminal nobody reads) must not hang a close.
    const int64_t deadline = SteadyMs() + 2000;
    while (SteadyMs() < deadline && !m_gone) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> guard(m_writeLock);
            idle = m_jobs.empty() && !m_writerBusy;
        }
        int out = 0;
        if (idle && (ioctl(m_fd, TIOCOUTQ, &out) != 0 || out == 0)) {
            return true;
        }
        pollfd p{m_cancelFd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            return false;
        }
    }
    return true;
}
