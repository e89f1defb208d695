#pragma once
// Where a test's program finds its serial ports: a temporary ports folder with simulated devices
// linked in it as COM<n>, for this process (named by TARVO_PORTS_DIR) or for a program the test
// starts. The devices go with the folder, so whatever holds one of their ports must go first.

#include "tests/support/TempDir.h"
#include "tools/DeviceSim.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace testsupport {

class PortsFolder {
public:
    PortsFolder() = default;
    ~PortsFolder() { m_devices.clear(); }
    PortsFolder(const PortsFolder&) = delete;
    PortsFolder& operator=(const PortsFolder&) = delete;

    const std::filesystem::path& Path() const { return m_dir.Path(); }

    // A new device linked as COM<port>, in place of one plugged there before. One that cannot be
    // made ends the test (an exception, in SetUp or the test body alike).
    SimDevice& Plug(int port) { return PlugIn(Path(), port); }
    // The same, linked in another folder (a stable name that a link in this one leads to).
    SimDevice& PlugIn(const std::filesystem::path& folder, int port) {
        std::string error;
        std::unique_ptr<SimDevice> device = SimDevice::Create(folder.string(), port, &error);
        if (!device) {
            throw std::runtime_error("no simulated COM" + std::to_string(port) + ": " + error);
        }
        std::unique_ptr<SimDevice>& slot = m_devices[port];
        slot = std::move(device);
        return *slot;
    }
    SimDevice& Device(int port) { return *m_devices.at(port); }
    // The device is gone for good: its side closed, its link removed.
    void Remove(int port) { m_devices.erase(port); }

private:
    TempDir m_dir;
    std::map<int, std::unique_ptr<SimDevice>> m_devices;
};

// A ports folder that TARVO_PORTS_DIR names while it lives: the ports of the program in this
// process.
class PortsWorld : public PortsFolder {
public:
    PortsWorld() { setenv("TARVO_PORTS_DIR", Path().c_str(), 1); }
    ~PortsWorld() { unsetenv("TARVO_PORTS_DIR"); }
};

} // namespace testsupport
