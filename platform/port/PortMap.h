#pragma once
// Port numbers to device paths; what the system shows about a port (present, held by another
// program, not permitted) without opening it; and the exclusive open of the chosen port.

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// COM1..COM20 are the ports a scan looks at; a number up to 1024 can be opened.
inline constexpr int PORT_SCAN_LAST = 20;

// The device path of port n: the entry COM<n> of $TARVO_PORTS_DIR when that names a directory,
// else the built-in map (COM1-8 /dev/ttyUSB0-7, COM9-16 /dev/ttyACM0-7, COM17-20 /dev/ttyS0-3).
// Empty when the map has no such port.
std::string PortDevicePath(int port);
// The numbers the map uses, ascending: the COM<n> entries (n 1~1024) of $TARVO_PORTS_DIR when
// that names a directory, else 1~PORT_SCAN_LAST whether their devices are present or not.
std::vector<int> MappedPortNumbers();
// A device named for this run only (on the command line) under a number the map leaves free:
// from now on PortDevicePath(port) is path and MappedPortNumbers() lists port.
void AddRunDevicePort(int port, std::string path);
// Those devices, number and path, in the order they were added.
std::vector<std::pair<int, std::string>> RunDevicePorts();

enum class PortPresence { Free, Held, Absent };

struct PortProbe {
    PortPresence presence = PortPresence::Absent;
    std::string path;   // device path from the map (may be empty)
    std::string detail; // text for a tooltip: the device, and why it is held
    int error = 0;      // errno of the failed step, 0 when free
};

// Whether a character device is a terminal line, told by its numbers without opening it: by the
// kernel's table of tty drivers, which also lists the pseudo-terminal slaves that sysfs has no
// entry for; the aliases /dev/tty, /dev/console and /dev/ptmx ("system") and pty masters are no
// lines. Without that table, the device's class in sysfs tells (major 5, the aliases, set aside);
// where neither can be read, true: the open then finds out.
bool IsTerminalDevice(dev_t device, const std::string& ttyDrivers = "/proc/tty/drivers",
                      const std::string& sysChar = "/sys/dev/char");

// What port n looks like from outside, without opening it (an open raises DTR and RTS, and the
// close drops them, which resets many boards): present when its node is a terminal line, by its
// device numbers in /proc/tty/drivers (for ttyS, also when the serial core reports a UART); held
// when a live UUCP lock, a flock in /proc/locks or another process's open descriptor in
// /proc/<pid>/fd (where readable) shows a holder, or when access(R_OK|W_OK) refuses us. The detail
// names the holder where it can be seen.
PortProbe ProbePort(int port);
PortProbe ProbeDevicePath(const std::string& path);

// The open of the chosen port: read-write, no controlling terminal, non-blocking,
// close-on-exec, then an exclusive flock and a look for a live UUCP lock file. On success fd is
// the locked descriptor and presence is Free; otherwise fd is -1.
struct PortOpen {
    int fd = -1;
    PortProbe probe;
};
PortOpen OpenPortLocked(const std::string& path);

// Directories searched for UUCP lock files (LCK..<name>); /var/lock and /run/lock by default.
void SetUucpLockDirs(std::vector<std::string> dirs);
std::vector<std::string> UucpLockDirs();
