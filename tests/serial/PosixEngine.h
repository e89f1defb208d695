#pragma once
// Engines that open ports as the program does: by number, on the POSIX port the map names.

#include "SerialTestSupport.h"
#include "port/PosixPort.h"

namespace serialtest {

template <class Engine> class OnPosixPorts : public Engine {
public:
    OnPosixPorts() { this->SetPortOpener(OpenMappedPosixPort); }
};

using PosixEngine = OnPosixPorts<CnComm>;
using PosixCollectingEngine = OnPosixPorts<CollectingEngine>;

} // namespace serialtest
