// The thread bodies and buffer transfers that only the other option values select.
#include "serial/CnComm.h"

#include <algorithm>
#include <chrono>

namespace {

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// How much to read into the buffer when the queued count cannot be had: as the event path does.
constexpr uint32_t kUnknownCountRead = 62;

} // namespace

// With the read buffer, the threshold is compared with all bytes buffered so far, not just this
// arrival. Without it nothing is read here: the count alone decides, and MAXDWORD passes every
// threshold, so OnReceive still runs when the count is unknown.
void CnComm::ReceiveStep(uint32_t count) {
    if (m_flags & OPT_READ_BUFFER) {
        ReadToBuffer(count == MAXDWORD ? kUnknownCountRead : count);
        if (m_readBuffer.Size() >= m_rxThreshold) {
            OnReceive();
        }
    } else if (count >= m_rxThreshold) {
        OnReceive();
    }
}

// Each 50 ms without a wake polls the receive queue and sends one piece of buffered output; a wake
// drains the write buffer instead.
uint32_t CnComm::TimedMonitorLoop() {
    if (!IsOpen()) {
        return 1;
    }
    while (Running() && IsOpen()) {
        const bool woken = m_monitorEvent.Wait(50);
        if (!Running()) {
            break;
        }
        if (woken) {
            while ((m_flags & OPT_WRITE_BUFFER) && m_writeBuffer.Size() && Running()) {
                if (WriteFromBuffer() == 0) {
                    break;
                }
            }
            // A set made during the drain is cleared here too; bytes added then go out through the
            // timeout branch.
            m_monitorEvent.Reset();
        } else {
            const uint32_t count = QueuedCount();
            if (count != 0) {
                ReceiveStep(count);
            }
            if ((m_flags & OPT_WRITE_BUFFER) && m_writeBuffer.Size()) {
                WriteFromBuffer();
            }
        }
    }
    return 0;
}

uint32_t CnComm::ReadLoop() {
    while (Running()) {
        SleepMs(50);
        const uint32_t count = QueuedCount();
        // A stop may come during the sleep, so it is checked again before the hook can run.
        if (count != 0 && Running()) {
            ReceiveStep(count);
        }
    }
    return 0;
}

uint32_t CnComm::WriteLoop() {
    while (Running()) {
        // Woken by a buffered write or the stop, never by a clock: an idle port costs nothing.
        m_writeEvent.Wait(MAXDWORD);
        // Reset before draining: bytes added meanwhile set the event again and bring another pass,
        // whereas a later reset could erase that wake.
        m_writeEvent.Reset();
        ++m_writeLoopPasses;
        if (!Running()) {
            break;
        }
        while (m_writeBuffer.Size() && Running()) {
            if (WriteFromBuffer() == 0) {
                break;
            }
        }
    }
    return 0;
}

uint32_t CnComm::ReadToBuffer(uint32_t n) {
    std::lock_guard<std::mutex> guard(m_readBuffer.m_lock);
    if (n == 0) {
        return 0;
    }
    BlockBuffer::Block* tail = m_readBuffer.Tail();
    // An exact fit also gets a new block: 62 free bytes are not enough for n = 62.
    if (tail == nullptr || tail->Free() <= n) {
        tail = m_readBuffer.AddBlock(n);
        if (tail == nullptr) {
            return 0;
        }
    }
    // The lock is held across the read so that the tail is still the same block when its bytes are
    // committed.
    const uint32_t read = Read(tail->Data() + tail->end, n);
    m_readBuffer.CommitTail(read);
    return read;
}

uint32_t CnComm::WriteFromBuffer() {
    if (m_flags & OPT_OVERLAPPED) {
        std::lock_guard<std::mutex> guard(m_writeBuffer.m_lock);
        BlockBuffer::Block* head = m_writeBuffer.Head();
        if (m_writeBuffer.m_size == 0 || head == nullptr) {
            return 0;
        }
        const uint32_t k = std::min<uint32_t>(head->Unread(), 1024);
        // An overlapped write owns a copy of its bytes, so they can leave the block while it is
        // pending.
        Write(head->Data() + head->begin, k);
        return m_writeBuffer.Read(nullptr, k);
    }
    unsigned char chunk[1024];
    uint32_t k = 0;
    {
        // Copied out under the lock and written without it, so a blocking write does not hold up
        // whoever fills the buffer.
        std::lock_guard<std::mutex> guard(m_writeBuffer.m_lock);
        k = m_writeBuffer.Read(chunk, sizeof chunk);
    }
    // Repeat for the rest, but stop when a write takes nothing.
    for (uint32_t sent = 0; sent < k;) {
        const uint32_t written = Write(chunk + sent, k - sent);
        if (written == 0) {
            break;
        }
        sent += written;
    }
    return k;
}
