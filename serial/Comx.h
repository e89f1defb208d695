#pragma once
// The program's one port: the engine, the settings record and the receive hook that hands
// received chunks to the receive pipeline.

#include "serial/CnComm.h"
#include "settings/SettingsRecord.h"

#include <cstdint>
#include <functional>
#include <vector>

class COMX : public CnComm, public SettingsRecord {
public:
    // Called on the monitor thread with chunks of 1 to 1023 bytes, in arrival order.
    using ReceiveHandler = std::function<void(std::size_t length, const unsigned char* data)>;

    explicit COMX(const SettingsStart& start = {}) : SettingsRecord(start) {}
    ~COMX() override;

    void SetReceiveHandler(ReceiveHandler handler) { m_onReceive = std::move(handler); }
    // The counter that Transmit adds to (the main window's "S:" count).
    void SetTransmitCounter(int64_t* counter) { m_txCounter = counter; }

    // Called on the monitor thread after the port closed because its device went away.
    void SetGoneHandler(std::function<void()> handler) { m_onGone = std::move(handler); }

    // Reads what is queued and hands it on; closes the port when its device has gone.
    void OnReceive() override;
    // When the bytes of the chunk being handed on arrived (empty when the port does not tell);
    // for the receive handler, on its thread.
    const std::vector<PortArrival>& ChunkArrivals() const { return m_chunkArrivals; }

    // Starts writing the bytes and counts them; on a closed port nothing is written or counted.
    // Returns the port's number of the write that carries the last of them (for
    // GetWriteResultOf), 0 when none can be followed (closed, or buffered writes).
    uint64_t Transmit(const void* data, uint32_t length);

private:
    ReceiveHandler m_onReceive;
    std::function<void()> m_onGone;
    std::vector<PortArrival> m_chunkArrivals;
    int64_t* m_txCounter = nullptr;
};

extern COMX* g_pComx;

// Every sender's way to the port: g_pComx->Transmit.
void Transmit(const void* data, uint32_t length);
