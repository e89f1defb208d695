/*
 * Turns port numbers into Linux serial device paths and tells whether such a device is free, held
 * by someone or absent. A number goes through PortDevicePath to a path, which then takes one of
 * two ways: ProbeDevicePath judges it from sysfs, /proc and lock files without opening it, while
 * OpenPortLocked opens it and keeps a lock on it. Both share the helpers that describe USB devices
 * and find live UUCP lock files. The lock directories and the devices numbered for this run are
 * process-wide lists, each behind its own mutex and handed out as copies. Neither list is saved,
 * so additions have to be made before the lookups that need them.
 */
#include "platform/port/PortMap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/serial.h>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::mutex g_lockDirsMutex;
std::vector<std::string> g_lockDirs = {"/var/lock", "/run/lock"};

// Gives the first line without its newline. A file that cannot be opened gives an empty string,
// which callers take as "no such attribute".
std::string ReadSmallFile(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// "Manufacturer Product" of the USB device behind a tty, empty when it is not a USB device.
std::string UsbDescription(const std::string& ttyName) {
    std::error_code ec;
    // The link has to be resolved first: parent_path works on the text of a path, and only the
    // real sysfs path has the USB device among its parents.
    fs::path device = fs::canonical(fs::path("/sys/class/tty") / ttyName / "device", ec);
    if (ec) {
        return {};
    }
    // The tty hangs off a USB interface, and the names belong to the device above it, so the
    // search climbs. It looks at five directories at most and stops at the first with a product
    // file.
    for (int up = 0; up < 5 && !device.empty() && device != device.root_path(); ++up) {
        if (fs::exists(device / "product", ec)) {
            std::string text = ReadSmallFile(device / "manufacturer");
            const std::string product = ReadSmallFile(device / "product");
            if (!text.empty() && !product.empty()) {
                text += ' ';
            }
            return text + product;
        }
        device = device.parent_path();
    }
    return {};
}

// Pid named by a UUCP lock file: ASCII (HDB) or a binary int (old style); 0 when unreadable.
long LockFilePid(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Four bytes can be either form. "123\n" has only digits and white space and is read as text;
    // D2 04 00 00 has other bytes and is copied as an int, 1234 on a little-endian machine.
    if (bytes.size() == sizeof(int) &&
        bytes.find_first_not_of(" 0123456789\n") != std::string::npos) {
        int pid = 0;
        std::memcpy(&pid, bytes.data(), sizeof pid);
        return pid;
    }
    const char* text = bytes.c_str();
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // Text without a leading number gives 0, which ProcessAlive rejects, so such a lock file
    // counts as stale.
    return end == text ? 0 : pid;
}

bool ProcessAlive(long pid) {
    // kill takes 0 and negative values as process groups, and a value above INT_MAX would change
    // in the cast, so both are turned away first.
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
    // but belongs to someone else.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The live UUCP lock file for a device name, if any.
std::string LiveLockFile(const std::string& name, long& pid) {
    // A lock file whose process is dead is passed over and the search goes on in the next
    // directory. pid may then hold that dead process, so it means something only when a path is
    // returned.
    for (const std::string& dir : UucpLockDirs()) {
        const fs::path file = fs::path(dir) / ("LCK.." + name);
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            continue;
        }
        pid = LockFilePid(file);
        if (ProcessAlive(pid)) {
            return file.string();
        }
    }
    return {};
}

std::string GroupName(gid_t gid) {
    // A group without an entry in the database is shown by its number.
    if (const group* g = getgrgid(gid)) {
        return g->gr_name;
    }
    return std::to_string(gid);
}

// The pty index of a /dev/pts/<n> path, -1 for any other device.
int PtyIndex(const std::string& device) {
    const std::string prefix = "/dev/pts/";
    if (device.rfind(prefix, 0) != 0) {
        return -1;
    }
    const std::string rest = device.substr(prefix.size());
    // Refuses /dev/pts/ptmx as well, which has no index.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::atoi(rest.c_str());
}

bool UartPresent(const std::string& name) {
    const std::string type = ReadSmallFile(fs::path("/sys/class/tty") / name / "type");
    // A missing type attribute counts as no UART, just like the unknown type.
    return !type.empty() && std::atoi(type.c_str()) != PORT_UNKNOWN;
}

std::string HolderText(long pid) {
    std::string comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm.empty()) {
        return "held by process " + std::to_string(pid);
    }
    return "held by " + comm + " (pid " + std::to_string(pid) + ")";
}

// The pid of a process holding a flock on the device's inode, as /proc/locks lists it.
long FlockHolder(const struct stat& st) {
    std::ifstream in("/proc/locks");
    // Builds the key as /proc/locks prints it: major and minor in hex, inode in decimal. It uses
    // st_dev, the file system that holds the node, not st_rdev: device 0:5 with inode 90 gives
    // "00:05:90".
    const std::string inode = [&] {
        char text[64];
        std::snprintf(text, sizeof text, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                      static_cast<unsigned long>(st.st_ino));
        return std::string(text);
    }();
    for (std::string line; std::getline(in, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:90 0 EOF"; waiters are marked "->".
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        // In a waiter's line "->" takes the place of word 1, so the test for FLOCK skips it and
        // only a real holder is found.
        if (words.size() < 6 || words[1] != "FLOCK") {
            continue;
        }
        if (words[5] == inode) {
            const long pid = std::atol(words[4].c_str());
            // A holder without a usable pid gives -1, since 0 would tell the caller that there is
            // no lock.
            return pid > 0 ? pid : -1;
        }
    }
    return 0;
}

// True when the descriptor of a process is the master of pty number index: that process is
// the device end of the line, not another user of it.
bool IsPtyMaster(const fs::path& fdLink, const fs::path& fdInfo, int index) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fdLink, ec);
    if (ec || (target != "/dev/ptmx" && target != "/dev/pts/ptmx")) {
        return false;
    }
    std::ifstream in(fdInfo);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("tty-index:", 0) == 0) {
            // 10 is the length of "tty-index:"; atoi skips the white space after it.
            return std::atoi(line.c_str() + 10) == index;
        }
    }
    return false;
}

// The pid of another process that has the device open, as far as /proc lets us see; 0 if none.
long OpenHolder(const std::string& device, const struct stat& st) {
    const int ptyIndex = PtyIndex(device);
    std::error_code ec;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", ec)) {
        const std::string pidText = process.path().filename().string();
        if (pidText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fdError;
        fs::directory_iterator fds(process.path() / "fd", fdError);
        if (fdError) {
            continue; // not ours to look at
        }
        bool opened = false;
        bool deviceEnd = false;
        for (const fs::directory_entry& fd : fds) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd.path(), linkError);
            // The link's text sorts out sockets, pipes and ordinary files before the costlier
            // stat.
            if (linkError || target.native().rfind("/dev/", 0) != 0) {
                continue;
            }
            struct stat fdStat {};
            // stat follows the descriptor to the open file, and comparing st_rdev finds the device
            // even when it was opened through another node or name.
            if (stat(fd.path().c_str(), &fdStat) == 0 && S_ISCHR(fdStat.st_mode) &&
                fdStat.st_rdev == st.st_rdev) {
                opened = true;
            } else if (ptyIndex >= 0 &&
                       IsPtyMaster(fd.path(), process.path() / "fdinfo" / fd.path().filename(),
                                   ptyIndex)) {
                deviceEnd = true;
            }
        }
        // Decided only after all descriptors of the process are seen: one that simulates a device
        // may hold the slave open beside the master, in either order, and must not count as a
        // user.
        if (opened && !deviceEnd) {
            return std::atol(pidText.c_str());
        }
    }
    return 0;
}

// Ends an attempt to open: closing the descriptor also gives up a flock taken on it. The error
// comes as a parameter because close may change errno. The reason becomes a further line of
// detail.
PortOpen Held(PortOpen result, int error, const std::string& why) {
    if (result.fd >= 0) {
        close(result.fd);
        result.fd = -1;
    }
    result.probe.presence = PortPresence::Held;
    result.probe.error = error;
    result.probe.detail += "\n" + why;
    return result;
}

PortOpen Absent(PortOpen result, int error) {
    if (result.fd >= 0) {
        close(result.fd);
        result.fd = -1;
    }
    result.probe.presence = PortPresence::Absent;
    result.probe.error = error;
    return result;
}

} // namespace

void SetUucpLockDirs(std::vector<std::string> dirs) {
    std::lock_guard<std::mutex> guard(g_lockDirsMutex);
    g_lockDirs = std::move(dirs);
}

std::vector<std::string> UucpLockDirs() {
    std::lock_guard<std::mutex> guard(g_lockDirsMutex);
    return g_lockDirs;
}

// Asks the table of tty drivers first, then sysfs. A readable table is final, even without a
// match; when neither source exists the answer is true.
bool IsTerminalDevice(dev_t device, const std::string& ttyDrivers, const std::string& sysChar) {
    const unsigned int deviceMajor = major(device);
    const unsigned int deviceMinor = minor(device);
    if (std::ifstream drivers(ttyDrivers); drivers) {
        // "usbserial            /dev/ttyUSB   188 0-511 serial"; a single minor has no range.
        for (std::string line; std::getline(drivers, line);) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;) {
                words.push_back(word);
            }
            if (words.size() < 3) {
                continue;
            }
            // Columns are counted from the end of the line: type, minors, major.
            const std::string& type = words[words.size() - 1];
            const std::string& minors = words[words.size() - 2];
            char* end = nullptr;
            const unsigned long driverMajor =
                std::strtoul(words[words.size() - 3].c_str(), &end, 10);
            if (*end != '\0' || driverMajor != deviceMajor) {
                continue;
            }
            // strtoul stops at the dash: "0-511" gives first 0 and last 511, while "64" leaves end
            // on the terminator and gives 64 for both. Device 188:3 thus matches the usbserial
            // line above.
            const unsigned long first = std::strtoul(minors.c_str(), &end, 10);
            const unsigned long last = *end == '-' ? std::strtoul(end + 1, nullptr, 10) : first;
            if (deviceMinor < first || deviceMinor > last) {
                continue;
            }
            // The system types are the likes of /dev/tty and the console, and a pty master is the
            // far end of a line; neither is a port.
            return type.rfind("system", 0) != 0 && type != "pty:master";
        }
        return false;
    }
    std::error_code ec;
    if (!fs::is_directory(sysChar, ec)) {
        return true; // nothing tells: the open finds out
    }
    // Pseudo-terminal slaves (majors 136-143) have no entry in sysfs.
    if (deviceMajor >= 136 && deviceMajor <= 143) {
        return true;
    }
    const fs::path subsystem = fs::read_symlink(
        fs::path(sysChar) / (std::to_string(deviceMajor) + ":" + std::to_string(deviceMinor)) /
            "subsystem",
        ec);
    // Major 5 holds /dev/tty, /dev/console and /dev/ptmx, which sysfs also lists under tty.
    return !ec && subsystem.filename() == "tty" && deviceMajor != 5;
}

namespace {

// Numbers given to devices for this run; read by the engine's threads as well.
std::mutex g_runPortsLock;
// Kept in the order added. A number may occur twice; RunDevicePath then takes the earlier entry.
std::vector<std::pair<int, std::string>> g_runPorts;

std::string RunDevicePath(int port) {
    const std::lock_guard lock(g_runPortsLock);
    for (const auto& [number, path] : g_runPorts) {
        if (number == port) {
            return path;
        }
    }
    return {};
}

// Sorts the caller's numbers along with its own: a directory is listed in no set order, and unique
// drops only neighbours. A port known from both sources appears once.
void AddRunPortNumbers(std::vector<int>& numbers) {
    const std::lock_guard lock(g_runPortsLock);
    for (const auto& entry : g_runPorts) {
        numbers.push_back(entry.first);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
}

} // namespace

void AddRunDevicePort(int port, std::string path) {
    const std::lock_guard lock(g_runPortsLock);
    g_runPorts.emplace_back(port, std::move(path));
}

std::vector<std::pair<int, std::string>> RunDevicePorts() {
    const std::lock_guard lock(g_runPortsLock);
    return g_runPorts;
}

std::vector<int> MappedPortNumbers() {
    std::vector<int> numbers;
    if (const char* dir = std::getenv("TARVO_PORTS_DIR"); dir != nullptr && *dir != '\0') {
        std::error_code ec;
        // PortDevicePath makes the same test, so a variable that names no directory sends both to
        // the built-in numbering.
        if (fs::is_directory(dir, ec)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
                const std::string name = entry.path().filename().string();
                // Only the names PortDevicePath makes: COM, then a number without leading zeros.
                if (name.size() < 4 || name.size() > 7 || name.compare(0, 3, "COM") != 0 ||
                    name[3] == '0' ||
                    name.find_first_not_of("0123456789", 3) != std::string::npos) {
                    continue;
                }
                // The checks above leave one to four digits, so stoi cannot throw. "COM1025" has
                // the right form and is dropped here.
                if (const int n = std::stoi(name.substr(3)); n <= 1024) {
                    numbers.push_back(n);
                }
            }
            AddRunPortNumbers(numbers);
            return numbers;
        }
    }
    for (int n = 1; n <= PORT_SCAN_LAST; ++n) {
        numbers.push_back(n);
    }
    AddRunPortNumbers(numbers);
    return numbers;
}

std::string PortDevicePath(int port) {
    // A device added for this run wins over the directory and the built-in ranges.
    if (std::string path = RunDevicePath(port); !path.empty()) {
        return path;
    }
    if (const char* dir = std::getenv("TARVO_PORTS_DIR"); dir != nullptr && *dir != '\0') {
        std::error_code ec;
        if (fs::is_directory(dir, ec)) {
            // The path is made without a look at whether the entry exists; opening or probing
            // finds that out.
            if (port < 1 || port > 1024) {
                return {};
            }
            return (fs::path(dir) / ("COM" + std::to_string(port))).string();
        }
    }
    // The built-in ranges follow one another, each counted from its own zero: 8 is ttyUSB7, 9 is
    // ttyACM0, 17 is ttyS0 and 20 is ttyS3. Any other number gives an empty path, reported later
    // as ENOENT.
    if (port >= 1 && port <= 8) {
        return "/dev/ttyUSB" + std::to_string(port - 1);
    }
    if (port >= 9 && port <= 16) {
        return "/dev/ttyACM" + std::to_string(port - 9);
    }
    if (port >= 17 && port <= 20) {
        return "/dev/ttyS" + std::to_string(port - 17);
    }
    return {};
}

// On Free the descriptor is open and locked and belongs to the caller; closing it ends the lock,
// unless it was duplicated. On Held or Absent fd is negative.
PortOpen OpenPortLocked(const std::string& path) {
    PortOpen result;
    result.probe.path = path;
    if (path.empty()) {
        return Absent(result, ENOENT);
    }
    std::error_code ec;
    const fs::path device = fs::canonical(path, ec);
    // Lock files go by the real device: a link COM3 to ttyUSB0 is looked up as LCK..ttyUSB0.
    const std::string name = ec ? fs::path(path).filename().string() : device.filename().string();
    result.probe.detail = ec ? path : device.string();
    if (const std::string usb = UsbDescription(name); !usb.empty()) {
        result.probe.detail += " (" + usb + ")";
    }

    // O_NOCTTY keeps the port from becoming our controlling terminal, O_NONBLOCK keeps open from
    // waiting for carrier, and O_CLOEXEC keeps descriptor and lock out of programs we start. The
    // returned descriptor is still non-blocking.
    result.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (result.fd < 0) {
        const int error = errno;
        if (error == EBUSY) {
            return Held(result, error, "Busy: the device is in use.");
        }
        // Missing rights count as Held, not Absent, so the user learns that the device is there
        // and how to reach it.
        if (error == EACCES || error == EPERM) {
            std::string why = "Permission denied";
            struct stat st {};
            if (stat(path.c_str(), &st) == 0) {
                why += ": add your user to the group '" + GroupName(st.st_gid) +
                       "' that owns the device (often dialout), then log in again.";
            } else {
                why += ": add your user to the group that owns the device (often dialout).";
            }
            return Held(result, error, why);
        }
        return Absent(result, error);
    }
    if (!isatty(result.fd)) {
        return Absent(result, ENOTTY);
    }
    if (name.rfind("ttyS", 0) == 0) {
        // A ttyS node with no UART behind it reports the unknown port type.
        serial_struct info{};
        // Only a clear "unknown" rules the port out; a driver that does not support the request is
        // let through.
        if (ioctl(result.fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN) {
            return Absent(result, ENODEV);
        }
    }
    // The lock belongs to this open, so a second OpenPortLocked on the same device fails too, even
    // within this process.
    if (flock(result.fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return Held(result, error, "Held by another program (locked).");
        }
        return Absent(result, error);
    }
    long pid = 0;
    // A lock file naming this very process counts as live too, so none may be written before this
    // call.
    if (const std::string file = LiveLockFile(name, pid); !file.empty()) {
        return Held(result, EBUSY,
                    "Held by process " + std::to_string(pid) + " (lock file " + file + ").");
    }
    result.probe.presence = PortPresence::Free;
    return result;
}

// Returns that set only the error leave presence as PortProbe starts out.
PortProbe ProbeDevicePath(const std::string& path) {
    PortProbe probe;
    probe.path = path;
    if (path.empty()) {
        probe.error = ENOENT;
        return probe;
    }
    std::error_code ec;
    const fs::path device = fs::canonical(path, ec);
    if (ec) {
        probe.error = ec.value();
        if (probe.error == EACCES || probe.error == EPERM) {
            probe.presence = PortPresence::Held;
            probe.detail = path + "\nno permission: the path cannot be looked at";
        }
        return probe;
    }
    const std::string name = device.filename().string();
    probe.detail = device.string();
    if (const std::string usb = UsbDescription(name); !usb.empty()) {
        probe.detail += " (" + usb + ")";
    }
    struct stat st {};
    if (stat(device.c_str(), &st) != 0) {
        probe.error = errno;
        return probe;
    }
    // st_rdev means something only for a device node, hence the order of the two tests.
    if (!S_ISCHR(st.st_mode) || !IsTerminalDevice(st.st_rdev)) {
        probe.error = ENOTTY;
        return probe;
    }
    // A ttyS node exists for every possible UART; the serial core knows which are real.
    if (name.rfind("ttyS", 0) == 0 && !UartPresent(name)) {
        probe.error = ENODEV;
        return probe;
    }
    auto held = [&](int error, const std::string& why) {
        probe.presence = PortPresence::Held;
        probe.error = error;
        probe.detail += "\n" + why;
        return probe;
    };
    long pid = 0;
    // The order of the checks picks the reason told: a port both locked and open elsewhere is
    // reported as locked. The walk through all of /proc comes after the two cheaper lookups.
    if (const std::string file = LiveLockFile(name, pid); !file.empty()) {
        return held(EBUSY, HolderText(pid) + " (lock file " + file + ")");
    }
    if (const long locker = FlockHolder(st); locker != 0) {
        return held(EWOULDBLOCK, HolderText(locker) + " (locked)");
    }
    if (const long opener = OpenHolder(device.string(), st); opener != 0) {
        return held(EBUSY, HolderText(opener));
    }
    // Asked after the holders, so a port in use names its user even when we lack the rights
    // ourselves.
    if (access(device.c_str(), R_OK | W_OK) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS) {
            return held(error, "no permission: add yourself to the group " + GroupName(st.st_gid));
        }
        probe.error = error;
        return probe;
    }
    // Free holds for this moment only and reserves nothing; OpenPortLocked checks again for
    // itself.
    probe.presence = PortPresence::Free;
    return probe;
}

PortProbe ProbePort(int port) {
    return ProbeDevicePath(PortDevicePath(port));
}
