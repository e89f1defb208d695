#pragma once
// Engines that open ports as the program does: by number, on the POSIX port the map names.

#include "SerialTestSupport.h"
#include "port/PosixPort.h"

namespace serialtest {

template <class Engine> class OnPosixPorts : public Engine {
public:
    OnPosixPorts() { this->SetPortOpener(OpenMappedPosixPort); }
    // The engine's threads call into it: they stop before any part of it goes, as the
    // program's own port does.
    ~OnPosixPorts() override {
        this->Close(500);
        this->JoinLeftWorkers(true);
    }
};

using PosixEngine = OnPosixPorts<CnComm>;
using PosixCollectingEngine = OnPosixPorts<CollectingEngine>;

} // namespace serialtest
