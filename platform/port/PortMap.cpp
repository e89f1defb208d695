#include "platform/port/PortMap.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/serial.h>
#include <mutex>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::mutex g_lockDirsMutex;
std::vector<std::string> g_lockDirs = {"/var/lock", "/run/lock"};

std::string ReadSmallFile(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// "Manufacturer Product" of the USB device behind a tty, empty when it is not a USB device.
std::string UsbDescription(const std::string& ttyName) {
    std::error_code ec;
    fs::path device = fs::canonical(fs::path("/sys/class/tty") / ttyName / "device", ec);
    if (ec) {
        return {};
    }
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
    if (bytes.size() == sizeof(int) &&
        bytes.find_first_not_of(" 0123456789\n") != std::string::npos) {
        int pid = 0;
        std::memcpy(&pid, bytes.data(), sizeof pid);
        return pid;
    }
    const char* text = bytes.c_str();
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end == text ? 0 : pid;
}

bool ProcessAlive(long pid) {
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The live UUCP lock file for a device name, if any.
std::string LiveLockFile(const std::string& name, long& pid) {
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
    if (const group* g = getgrgid(gid)) {
        return g->gr_name;
    }
    return std::to_string(gid);
}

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

std::string PortDevicePath(int port) {
    if (const char* dir = std::getenv("TARVO_PORTS_DIR"); dir != nullptr && *dir != '\0') {
        std::error_code ec;
        if (fs::is_directory(dir, ec)) {
            if (port < 1 || port > 1024) {
                return {};
            }
            return (fs::path(dir) / ("COM" + std::to_string(port))).string();
        }
    }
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

PortOpen OpenPortLocked(const std::string& path) {
    PortOpen result;
    result.probe.path = path;
    if (path.empty()) {
        return Absent(result, ENOENT);
    }
    std::error_code ec;
    const fs::path device = fs::canonical(path, ec);
    const std::string name = ec ? fs::path(path).filename().string() : device.filename().string();
    result.probe.detail = ec ? path : device.string();
    if (const std::string usb = UsbDescription(name); !usb.empty()) {
        result.probe.detail += " (" + usb + ")";
    }

    result.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (result.fd < 0) {
        const int error = errno;
        if (error == EBUSY) {
            return Held(result, error, "Busy: the device is in use.");
        }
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
        if (ioctl(result.fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN) {
            return Absent(result, ENODEV);
        }
    }
    if (flock(result.fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return Held(result, error, "Held by another program (locked).");
        }
        return Absent(result, error);
    }
    long pid = 0;
    if (const std::string file = LiveLockFile(name, pid); !file.empty()) {
        return Held(result, EBUSY,
                    "Held by process " + std::to_string(pid) + " (lock file " + file + ").");
    }
    result.probe.presence = PortPresence::Free;
    return result;
}

PortProbe ProbeDevicePath(const std::string& path) {
    PortOpen open = OpenPortLocked(path);
    if (open.fd >= 0) {
        close(open.fd);
    }
    return open.probe;
}

PortProbe ProbePort(int port) {
    return ProbeDevicePath(PortDevicePath(port));
}
