/*
 * Checks how a port given at start becomes the port the program uses. The text is first parsed
 * into a request for a number, a device path or a network address; the request is then matched
 * against the known ports to find its number. The last test passes such a request to a settings
 * record and follows it through the file, where it must not appear before the user picks it.
 */
#include "settings/RunPort.h"
#include "settings/SettingsRecord.h"
#include "tests/support/DefaultSettings.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using Kind = RunPortRequest::Kind;

TEST(RunPort, TheCommandLinesPortIsANumberADeviceOrAnAddress) {
    struct Case {
        const char* text;
        bool ok;
        Kind kind;
        int number;
        const char* value; // the path or address kept; or a part of the error
    };
    // Accepted texts are expected in a canonical form: the address loses its capitals and the
    // leading zero of 07001, and a path loses its "..", while a relative one is joined to the
    // /work passed as working folder. In the refused rows kind and number are fillers, since the
    // loop looks only at the error.
    const Case cases[] = {
        {"COM3", true, Kind::Number, 3, ""},
        {"com1024", true, Kind::Number, 1024, ""},
        {"/dev/ttyUSB1", true, Kind::Device, 0, "/dev/ttyUSB1"},
        {"/dev/serial/../ttyACM0", true, Kind::Device, 0, "/dev/ttyACM0"},
        {"ports/COM5", true, Kind::Device, 0, "/work/ports/COM5"}, // from the working folder
        {"./pty", true, Kind::Device, 0, "/work/pty"},
        {"RFC2217://Lab-Pi:07001", true, Kind::Network, 0, "rfc2217://lab-pi:7001"},
        {"tcp://[::1]:4001", true, Kind::Network, 0, "tcp://[::1]:4001"},
        {"COM0", false, Kind::Number, 0, "COM0 is not a port number (COM1~COM1024)"},
        {"COM1025", false, Kind::Number, 0, "not a port number"},
        {"tcp://lab-pi", false, Kind::Number, 0, "tcp://lab-pi: "},
        {"ftp://lab-pi:21", false, Kind::Number, 0, "ftp://lab-pi:21: "},
        {"ttyUSB0", false, Kind::Number, 0, "'ttyUSB0' is not a port"},
        {"", false, Kind::Number, 0, "'' is not a port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const RunPortParse parsed = ParseRunPort(c.text, "/work");
        ASSERT_EQ(parsed.request.has_value(), c.ok) << parsed.error;
        if (!c.ok) {
            EXPECT_NE(parsed.error.find(c.value), std::string::npos) << parsed.error;
            continue;
        }
        EXPECT_EQ(parsed.request->kind, c.kind);
        EXPECT_EQ(parsed.request->number, c.number);
        // A plain number must leave the path empty, or a later step could take it for a device.
        EXPECT_EQ(c.kind == Kind::Network ? parsed.request->address : parsed.request->path,
                  c.kind == Kind::Number ? "" : c.value);
    }
}

TEST(RunPort, AKnownDeviceOrAddressKeepsItsNumberAnythingElseTakesTheLowestFree) {
    testsupport::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.Path() / "dev");
    fs::create_directories(dir.Path() / "by-id");
    testsupport::WriteFile(dir.File("dev/ttyA"), "");
    testsupport::WriteFile(dir.File("dev/ttyB"), "");
    // The link's own path is in no map; it has to be matched through the file it leads to, ttyA,
    // which has number 2.
    fs::create_symlink(dir.Path() / "dev/ttyA", dir.Path() / "by-id/usb-board");
    const std::vector<int> devicePorts = {1, 2};
    const auto devicePath = [&](int n) {
        return n == 1 ? dir.File("dev/ttyB") : n == 2 ? dir.File("dev/ttyA") : std::string();
    };
    const std::map<int, std::string> netPorts = {{3, "TCP://Lab-Pi:4001"}};
    const auto device = [](const std::string& path) {
        return RunPortRequest{Kind::Device, 0, path, {}};
    };
    const auto network = [](const std::string& address) {
        return RunPortRequest{Kind::Network, 0, {}, address};
    };
    struct Case {
        const char* name;
        RunPortRequest request;
        int number;
        std::string newDevice;
        std::string newAddress;
    };
    // Numbers 1 and 2 are devices and 3 is a network port, so the lowest free one is 4. The file
    // ttyC is not created, yet it still gets a number, and 77 comes back although no map has it.
    const Case cases[] = {
        {"the map's device", device(dir.File("dev/ttyB")), 1, "", ""},
        {"a link to the map's device", device(dir.File("by-id/usb-board")), 2, "", ""},
        {"a device the map lacks", device(dir.File("dev/ttyC")), 4, dir.File("dev/ttyC"), ""},
        {"a network port's address", network("tcp://lab-pi:4001"), 3, "", ""},
        {"a new address", network("tcp://lab-pi:4002"), 4, "", "tcp://lab-pi:4002"},
        {"a number, as it is", RunPortRequest{Kind::Number, 77, {}, {}}, 77, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunPortChoice choice =
            ChooseRunPortNumber(c.request, devicePorts, devicePath, netPorts);
        EXPECT_EQ(choice.number, c.number);
        EXPECT_EQ(choice.newDevicePath, c.newDevice);
        EXPECT_EQ(choice.newAddress, c.newAddress);
    }
}

// The port of the command line is used but not stored; chosen in the window, it is stored with
// what the next start needs to find it.
TEST(RunPort, TheRecordShowsThePortWithoutStoringItUntilTheUserChoosesIt) {
    testsupport::ScopedWorkDir work;
    ::unsetenv("TARVO_PORTS_DIR"); // the built-in map: COM1~COM20, so COM21 is the first free
    const std::string ini = (work.Path() / "TARVO.ini").string();
    {
        // Creates the file with its defaults, so that the next record loads stored settings,
        // PortNum=COM8 among them, and the request has something to override.
        SettingsRecord first; // the reset file
    }
    SettingsStart start;
    start.port = RunPortRequest{Kind::Network, 0, {}, "tcp://127.0.0.1:4001"};
    {
        SettingsRecord s(start);
        EXPECT_EQ(s.m_strPortNum, "COM21");
        EXPECT_EQ(s.m_nPortNum, 21);
        EXPECT_EQ(s.m_netPorts.at(21), "tcp://127.0.0.1:4001");
        s.SetBitRate("9600"); // another change is stored, the port is not
        s.Flush();
        std::string expected = testsupport::DefaultSettingsFile();
        const std::string rate = "BitRate=115200";
        expected.replace(expected.find(rate), rate.size(), "BitRate=9600");
        EXPECT_EQ(testsupport::ReadFile(ini), expected);

        // The record shows COM21 already, yet this call must write it. A setter that only compared
        // the text with the one in memory would drop the user's choice.
        s.SetPortNum("COM21");
        s.Flush();
    }
    // Started without a request: both the number and the address can come only from the file.
    SettingsRecord next;
    EXPECT_EQ(next.m_strPortNum, "COM21");
    EXPECT_EQ(next.m_netPorts.at(21), "tcp://127.0.0.1:4001");
}

} // namespace
