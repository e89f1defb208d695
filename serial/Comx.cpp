#include "serial/Comx.h"

COMX* g_pComx = nullptr;

COMX::~COMX() {
    Close(500);
    JoinLeftWorkers(true);
}

void COMX::OnReceive() {
    unsigned char chunk[1024];
    do {
        const uint32_t n = ReadForHook(chunk);
        m_chunkArrivals.clear();
        if (const std::shared_ptr<SerialPort> port = Port();
            port && !(Options() & OPT_READ_BUFFER)) {
            port->LastReadArrivals(m_chunkArrivals);
        }
        if (n != 0) {
            if (m_onReceive) {
                m_onReceive(n, chunk);
            }
        } else if (GetLastPortError() == ERROR_BAD_COMMAND) {
            // The device went away (an adapter pulled out, a server gone): close from this
            // worker thread. The window learns of a device from the device watch, and of
            // anything else from the handler.
            Close(500);
            if (m_onGone) {
                m_onGone();
            }
            return;
        }
    } while ((Options() & OPT_READ_BUFFER) && ReadBuffered() != 0);
}

uint64_t COMX::Transmit(const void* data, uint32_t length) {
    if (!IsOpen()) {
        return 0;
    }
    uint64_t id = 0;
    if (Options() & (OPT_OVERLAPPED | OPT_WRITE_BUFFER)) {
        EngineWrite(data, length, &id);
    } else {
        // Synchronous writes: go on while the port takes bytes, stop when it takes none.
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (uint32_t done = 0; done < length;) {
            const uint32_t n = EngineWrite(bytes + done, length - done, &id);
            if (n == 0) {
                break;
            }
            done += n;
        }
    }
    if (m_txCounter != nullptr) {
        *m_txCounter += length;
    }
    return id;
}

void Transmit(const void* data, uint32_t length) {
    if (g_pComx != nullptr) {
        g_pComx->Transmit(data, length);
    }
}
