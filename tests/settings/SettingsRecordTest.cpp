/*
 * Drives the settings record against real files in a scratch working folder: a record loads
 * TARVO.ini when it is constructed, setters change memory and leave writes pending, and Flush or
 * the destructor puts them in the file. The tests compare the record's fields with the file's
 * exact bytes, because the two may differ on purpose: unusable or overlong values are replaced in
 * memory while the file keeps what the user wrote. They also cover network ports, odd kinds of
 * file, several writers in one folder and a writer killed midway.
 */
#include "settings/SettingsRecord.h"

#include "bottombar/HexText.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "platform/port/PortMap.h"
#include "settings/NetPorts.h"
#include "settings/StoredText.h"
#include "tests/support/DefaultSettings.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::ReadOnlyDir;
using testsupport::ScopedWorkDir;
using testsupport::WriteFile;

namespace {

// A relative name, so the helpers below read from whatever folder is current; a test that moves
// the working folder must go back or use a full path.
const char* INI = "TARVO.ini";

// Loads the file anew on each call. An absent file, section or key gives "<missing>", which keeps
// it apart from a key that is there with an empty value.
std::string Value(const char* section, const char* key) {
    auto doc = ProfileDocument::Load(INI);
    auto v = doc ? doc->Find(section, key) : std::nullopt;
    return v ? *v : "<missing>";
}

// What the file holds once the record wrote what is pending.
std::string Value(SettingsRecord& s, const char* section, const char* key) {
    s.Flush();
    return Value(section, key);
}

std::string Written(SettingsRecord& s) {
    s.Flush();
    return ReadFile(INI);
}

// ASCII text as UTF-16 with its byte-order mark.
std::string Utf16(std::string_view ascii, bool littleEndian) {
    std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) {
        // Each character becomes two bytes with the zero byte on the high side: 'B' is 42 00 in
        // little-endian and 00 42 in big-endian order. The braces build a string of two
        // characters; with parentheses it would be a count and a character.
        out += littleEndian ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
}

TEST(SettingsRecord, FirstStartWritesEveryDefaultInOrder) {
    ScopedWorkDir dir;
    SettingsRecord s;
    EXPECT_EQ(Written(s), testsupport::DefaultSettingsFile());
    // The number is taken from the default text COM8, which has no " used" after it, hence the
    // false flag below.
    EXPECT_EQ(s.m_nPortNum, 8);
    EXPECT_FALSE(s.m_bPortUsed);
    EXPECT_EQ(s.m_nBitRate, 115200);
    EXPECT_EQ(s.m_nDataBits, 8);
    EXPECT_EQ(s.m_nBaudCount, 15);
    EXPECT_EQ(s.m_baudList[14], 256000);
    EXPECT_EQ(std::string(s.m_cmdBytes.data()), "AUTO_CLEAR");
    EXPECT_EQ(s.m_nCmdLen, 10);
    EXPECT_EQ(s.m_strHexSend0, "0");
    EXPECT_EQ(s.m_strMoreHexSend, std::string(20, '0'));

    // A second start reads back what the first wrote and changes nothing.
    SettingsRecord again;
    EXPECT_EQ(again.m_strFont, DEFAULT_FONT_TEXT);
    EXPECT_EQ(again.m_strNewLineSend0, "1");
    EXPECT_EQ(Written(again), testsupport::DefaultSettingsFile());
}

TEST(SettingsRecord, MissingKeysTakeFallbacksAndEmptyValuesStayEmpty) {
    ScopedWorkDir dir;
    WriteFile(INI, "[COM_SETTING]\r\nPortNum=3 used\r\nBitRate=\r\nParity=\r\n; a comment\r\n"
                   "Unknown=kept\r\n[SendMore]\r\nHexSend=101\r\nString2=AT\r\n");
    SettingsRecord s;
    // A fallback for a missing key need not equal the default a new file gets: HexSend0 falls back
    // to 1 but is written as 0, and NewLineSend0 falls back to 0 but is written as 1. The two sets
    // of values must not be merged.
    EXPECT_EQ(s.m_strHexSend0, "1");
    EXPECT_EQ(s.m_strHexSend1, "0");
    EXPECT_EQ(s.m_strNewLineSend0, "0");
    EXPECT_EQ(s.m_strSendString0, "Hello World 000");
    // The key is there with nothing after the equals sign, so the empty text is kept and no
    // fallback applies.
    EXPECT_EQ(s.m_strParity, "");
    // An empty rate is no rate: the default is used, in memory only.
    EXPECT_EQ(s.m_strBitRate, "115200");
    EXPECT_EQ(s.m_nBitRate, 115200);
    EXPECT_EQ(s.m_settingsProblem,
              "BitRate (empty) in TARVO.ini is not a rate (50~20000000): 115200 used");
    EXPECT_EQ(s.m_nPortNum, 3);
    EXPECT_TRUE(s.m_bPortUsed);
    // Keys count rows from 1 and the array from 0, so String2 lands at index 1.
    EXPECT_EQ(s.m_strString[1], "AT");
    EXPECT_EQ(s.m_strMoreHexSend, "1010000000000000000"); // completed to one flag per row
    EXPECT_EQ(s.m_strCycSendTime, "1000");

    // Loading wrote back only the six line-setting keys; the rest of the file is as it was.
    EXPECT_EQ(Written(s), "[COM_SETTING]\r\nPortNum=3 used\r\nBitRate=\r\nParity=\r\n"
                          "; a comment\r\nUnknown=kept\r\nDataBits=8\r\nStopBits=1\r\n"
                          "[SendMore]\r\nHexSend=101\r\nString2=AT\r\n[CMD]\r\n"
                          "Cmd=AUTO_CLEAR\r\n");
}

TEST(SettingsRecord, LineSettingTexts) {
    struct Case {
        const char* portNum;
        int port;
        bool used;
    };
    ScopedWorkDir dir;
    SettingsRecord s;
    // The number is read from the digits with or without the COM prefix, and a trailing " used"
    // only sets the flag. "COM" has no digits and gives 0. The file gets the text exactly as it
    // was set in every row.
    for (Case c : {Case{"COM3", 3, false}, Case{"3 used", 3, true}, Case{"COM12", 12, false},
                   Case{"COM", 0, false}, Case{"7 used", 7, true}}) {
        s.SetPortNum(c.portNum);
        EXPECT_EQ(s.m_nPortNum, c.port) << c.portNum;
        EXPECT_EQ(s.m_bPortUsed, c.used) << c.portNum;
        EXPECT_EQ(Value(s, "COM_SETTING", "PortNum"), c.portNum);
    }

    s.SetStopBits("2");
    EXPECT_EQ(s.m_nStopBits, 2);
    // One call, three results: the file gets "1.5", the text in memory becomes "1" and the number
    // becomes 0. Code that needs the user's own text can't take it from m_strStopBits.
    s.SetStopBits("1.5");
    EXPECT_EQ(s.m_nStopBits, 0);
    EXPECT_EQ(s.m_strStopBits, "1");
    EXPECT_EQ(Value(s, "COM_SETTING", "StopBits"), "1.5");

    // The position in this array is the number the record must give, None being 0 and Space 4.
    const char* parities[] = {"None", "Odd", "Even", "Mark", "Space"};
    for (int i = 0; i < 5; ++i) {
        s.SetParity(parities[i]);
        EXPECT_EQ(s.m_nParity, i);
    }
    // Names are matched with their case. "odd" is no known name and gives 0, the same number as
    // None, though the text is kept in memory and in the file.
    s.SetParity("odd");
    EXPECT_EQ(s.m_nParity, 0);
    EXPECT_EQ(s.m_strParity, "odd");
    EXPECT_EQ(Value(s, "COM_SETTING", "Parity"), "odd");
}

TEST(SettingsRecord, StartUpRepairsTheLineSettings) {
    ScopedWorkDir dir;
    // Each value here needs a repair at load: the stop bits have no whole number, the list has
    // empty places between its commas, and the command word is empty.
    WriteFile(INI, "[COM_SETTING]\nStopBits=1.5\nBitRateList=9600,,19200,\n[CMD]\nCmd=\n");
    SettingsRecord s;
    EXPECT_EQ(s.m_nStopBits, 0);
    EXPECT_EQ(s.m_strStopBits, "1");
    EXPECT_EQ(Value(s, "COM_SETTING", "StopBits"), "1.5");
    EXPECT_EQ(s.m_nBaudCount, 2);
    EXPECT_EQ(s.m_strCmd, "ClearDisp...");
    // An empty word is replaced by "ClearDisp...", which is nine letters and three dots.
    EXPECT_EQ(s.m_nCmdLen, 12);
    EXPECT_EQ(Value(s, "CMD", "Cmd"), ""); // the user did not change it: the file keeps it
}

// Options have defaults in memory but no lines in a new file. The section appears with the first
// real change, and the second option joins it instead of opening another section.
TEST(SettingsRecord, OptionsAreReadButWrittenOnlyWhenChanged) {
    ScopedWorkDir dir;
    {
        SettingsRecord s;
        EXPECT_EQ(s.m_strReopenOnReturn, "0");
        s.SetReopenOnReturn("0"); // what it holds already: nothing to write
        EXPECT_EQ(Written(s), testsupport::DefaultSettingsFile());
        // The key is absent from the file, but "0" is what memory holds for it, so this is no
        // change either.
        s.SetTimeStamps("0");
        EXPECT_EQ(Written(s), testsupport::DefaultSettingsFile());
        s.SetReopenOnReturn("1");
        EXPECT_EQ(Written(s), testsupport::DefaultSettingsFile() + "[OPTIONS]\nReopenOnReturn=1\n");
        s.SetTimeStamps("1");
        EXPECT_EQ(Written(s), testsupport::DefaultSettingsFile() +
                                  "[OPTIONS]\nReopenOnReturn=1\nTimeStamps=1\n");
    }
    // The first record was destroyed at the end of its block, so these values come from the file
    // alone.
    SettingsRecord again;
    EXPECT_EQ(again.m_strReopenOnReturn, "1");
    EXPECT_EQ(again.m_strTimeStamps, "1");
    // A reset (a list without rates) leaves the option alone.
    WriteFile(INI, "[COM_SETTING]\nBitRateList=none\n[OPTIONS]\nReopenOnReturn=1\n");
    SettingsRecord reset;
    // The reset rewrites the sections it has defaults for. OPTIONS is not one of them, and the
    // user's choice there must survive.
    EXPECT_EQ(reset.m_strReopenOnReturn, "1");
    EXPECT_EQ(Value(reset, "OPTIONS", "ReopenOnReturn"), "1");
}

// TARVO_PORTS_DIR for one test: a directory with the given entries, or unset for the built-in
// map.
class PortsDirEnv {
public:
    // No list and an empty list are different: without a list the variable is unset and the
    // built-in map applies, while an empty list points it at a directory that maps no ports.
    explicit PortsDirEnv(std::optional<std::vector<std::string>> entries) {
        if (!entries) {
            unsetenv("TARVO_PORTS_DIR");
            return;
        }
        for (const std::string& name : *entries) {
            WriteFile(m_dir.File(name), "");
        }
        // The environment belongs to the whole process, so a record sees this setting only if it
        // is constructed afterwards, and a later test would see it too if it were not cleared.
        setenv("TARVO_PORTS_DIR", m_dir.Path().c_str(), 1);
    }
    // The body runs before m_dir is destroyed, so the variable never names a directory that is
    // gone. It ends up unset whatever it held before the test.
    ~PortsDirEnv() { unsetenv("TARVO_PORTS_DIR"); }
    // A copy would clear the variable when destroyed, while the first object still relies on it.
    PortsDirEnv(const PortsDirEnv&) = delete;
    PortsDirEnv& operator=(const PortsDirEnv&) = delete;

private:
    testsupport::TempDir m_dir;
};

TEST(NetPorts, NumbersTheDeviceMapUsesAreRefused) {
    struct KeyCase {
        const char* key;
        std::optional<int> port;
    };
    // The key check looks only at the form of the name: COM in any case, then up to four digits
    // without a leading zero. COM0 and COM9999 therefore pass with numbers outside 1~1024; the
    // range is the next function's task, which lets the message name the number.
    const KeyCase keys[] = {{"COM21", 21},
                            {"com21", 21},
                            {"Com1024", 1024},
                            {"COM0", 0},
                            {"COM1025", 1025},
                            {"COM9999", 9999},
                            {"COM10000", std::nullopt},
                            {"COM021", std::nullopt},
                            {"COMx", std::nullopt},
                            {"COM", std::nullopt},
                            {"COM-1", std::nullopt},
                            {"COM 2", std::nullopt},
                            {"PORT21", std::nullopt}};
    for (const KeyCase& c : keys) {
        EXPECT_EQ(NetPortKeyNumber(c.key), c.port) << c.key;
    }
    struct Case {
        int port;
        std::vector<int> devicePorts;
        const char* problem;
    };
    const std::vector<int> builtIn = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                      11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // A number is refused for two reasons, its range and its use by the device map. 1025 is
    // refused even with an empty map, and 3 is accepted when the map has only 5 and 30, although
    // the built-in map contains it.
    const Case cases[] = {
        {21, builtIn, ""},
        {1024, builtIn, ""},
        {1, builtIn, "COM1 is a device port"},
        {20, builtIn, "COM20 is a device port"},
        {0, builtIn, "COM0 is not a port number (1~1024)"},
        {-3, builtIn, "COM-3 is not a port number (1~1024)"},
        {1025, {}, "COM1025 is not a port number (1~1024)"},
        {3, {5, 30}, ""},
        {30, {5, 30}, "COM30 is a device port"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetPortNumberProblem(c.port, c.devicePorts), c.problem) << c.port;
    }
    {
        PortsDirEnv none(std::nullopt);
        EXPECT_EQ(MappedPortNumbers(), builtIn); // present or not
    }
    // A ports directory is the whole map: only the names it maps count.
    PortsDirEnv dir(std::vector<std::string>{"COM30", "COM5", "COM1024", "COM1025", "COM05", "com7",
                                             "COMx", "ttyUSB0"});
    // The result is in numeric order, not by name, where COM1024 would precede COM5. Directory
    // names are matched more strictly than keys in the file: "com7" doesn't count here, while a
    // key "com21" does.
    EXPECT_EQ(MappedPortNumbers(), (std::vector<int>{5, 30, 1024}));
}

TEST(SettingsRecord, NetworkPortsAreReadAndWhatCannotBeUsedIsSaidOnce) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> portsDir; // nullopt: the built-in map
        std::string entries;
        std::map<int, std::string> ports;
        std::string problem;
    };
    const Case cases[] = {
        {"good entries, kept as written",
         std::nullopt,
         "COM21=rfc2217://lab-pi:7001\ncom22 = TCP://Lab-Pi:4001\nCOM1024=tcp://[::1]:1\n",
         {{21, "rfc2217://lab-pi:7001"}, {22, "TCP://Lab-Pi:4001"}, {1024, "tcp://[::1]:1"}},
         ""},
        {"bad protocol",
         std::nullopt,
         "COM21=http://lab-pi:80\nCOM22=tcp://10.0.0.5:4001\n",
         {{22, "tcp://10.0.0.5:4001"}},
         "NETPORTS COM21: unknown protocol \"http\" (rfc2217 or tcp): left out"},
        {"no port",
         std::nullopt,
         "COM23=tcp://lab-pi\n",
         {},
         "NETPORTS COM23: no port number: left out"},
        {"built-in map numbers, present or not",
         std::nullopt,
         "COM3=tcp://a:1\nCOM20=tcp://b:2\nCOM21=tcp://c:3\n",
         {{21, "tcp://c:3"}},
         "COM3 is a device port: network port COM3 left out; "
         "COM20 is a device port: network port COM20 left out"},
        {"a ports directory's entries",
         std::vector<std::string>{"COM5", "COM30"},
         "COM3=tcp://a:1\ncom30=tcp://b:2\n",
         {{3, "tcp://a:1"}},
         "COM30 is a device port: network port COM30 left out"},
        {"numbers 0 and 1025",
         std::nullopt,
         "COM0=tcp://a:1\nCOM1025=tcp://b:2\n",
         {},
         "COM0 is not a port number (1~1024): network port COM0 left out; "
         "COM1025 is not a port number (1~1024): network port COM1025 left out"},
        {"keys that name no port",
         std::nullopt,
         "COMx=tcp://a:1\nCOM021=tcp://b:2\n",
         {},
         "NETPORTS COMx: not a port name (COM1~COM1024): left out; "
         "NETPORTS COM021: not a port name (COM1~COM1024): left out"},
        {"duplicate key: the first wins",
         std::nullopt,
         "COM21=tcp://a:1\ncom21=tcp://b:2\nCOM22=http://c:3\nCOM22=tcp://d:4\n",
         {{21, "tcp://a:1"}},
         "NETPORTS com21: COM21 named before: left out; "
         "NETPORTS COM22: unknown protocol \"http\" (rfc2217 or tcp): left out; "
         "NETPORTS COM22: COM22 named before: left out"},
        {"an empty section", std::nullopt, "", {}, ""},
    };
    for (const Case& c : cases) {
        // The folder and the variable have to be set up before the record, which loads in its
        // constructor. Being declared first, they are also destroyed last, so the record's final
        // write still finds its folder.
        ScopedWorkDir dir;
        PortsDirEnv ports(c.portsDir);
        // The full set of defaults comes first so that loading has no missing key to add. A
        // difference in the written file can then come only from the handling of NETPORTS.
        const std::string file = testsupport::DefaultSettingsFile() + "[NETPORTS]\n" + c.entries;
        WriteFile(INI, file);
        SettingsRecord s;
        EXPECT_EQ(s.m_netPorts, c.ports) << c.name;
        EXPECT_EQ(s.m_settingsProblem, c.problem) << c.name;
        EXPECT_EQ(Written(s), file) << c.name; // the file keeps what the user wrote
    }
    // Joined with the other start-up texts.
    ScopedWorkDir dir;
    PortsDirEnv ports(std::nullopt);
    // Both a rate below 50 and a device number in use: the texts are joined by "; ", with the line
    // settings before the network ports.
    WriteFile(INI, "[COM_SETTING]\nBitRate=1\n[NETPORTS]\nCOM2=tcp://a:1\n");
    SettingsRecord s;
    EXPECT_EQ(s.m_settingsProblem, "BitRate 1 in TARVO.ini is not a rate (50~20000000): 115200 "
                                   "used; COM2 is a device port: network port COM2 left out");
}

TEST(SettingsRecord, NetworkPortsAreWrittenOnlyWhenTheUserChangesThem) {
    ScopedWorkDir dir;
    PortsDirEnv ports(std::nullopt);
    const std::string defaults = testsupport::DefaultSettingsFile();
    {
        SettingsRecord s;
        EXPECT_TRUE(s.m_netPorts.empty());
        EXPECT_EQ(Written(s), defaults);
        // Refused: nothing in memory, nothing written.
        struct Refusal {
            int port;
            const char* address;
            const char* error;
        };
        // The number is judged by the same texts as at load, but here the address error comes back
        // bare, without the "NETPORTS COM22:" prefix, since the caller knows which port it asked
        // for.
        const Refusal refusals[] = {
            {3, "tcp://a:1", "COM3 is a device port"},
            {0, "tcp://a:1", "COM0 is not a port number (1~1024)"},
            {1025, "tcp://a:1", "COM1025 is not a port number (1~1024)"},
            {22, "http://lab-pi:80", "unknown protocol \"http\" (rfc2217 or tcp)"},
            {22, "tcp://lab-pi", "no port number"},
        };
        for (const Refusal& r : refusals) {
            EXPECT_EQ(s.SetNetPort(r.port, r.address), r.error) << r.port << " " << r.address;
        }
        EXPECT_TRUE(s.m_netPorts.empty());
        EXPECT_EQ(Written(s), defaults);
        // A new section at the end, the address in its canonical form.
        EXPECT_EQ(s.SetNetPort(21, " RFC2217://Lab-Pi:07001 "), "");
        EXPECT_EQ(s.m_netPorts, (std::map<int, std::string>{{21, "rfc2217://lab-pi:7001"}}));
        EXPECT_EQ(Written(s), defaults + "[NETPORTS]\nCOM21=rfc2217://lab-pi:7001\n");
        EXPECT_EQ(s.SetNetPort(22, "tcp://10.0.0.5:4001"), "");
        EXPECT_EQ(Written(s),
                  defaults +
                      "[NETPORTS]\nCOM21=rfc2217://lab-pi:7001\nCOM22=tcp://10.0.0.5:4001\n");
        s.RemoveNetPort(21);
        EXPECT_EQ(s.m_netPorts, (std::map<int, std::string>{{22, "tcp://10.0.0.5:4001"}}));
        EXPECT_EQ(Written(s), defaults + "[NETPORTS]\nCOM22=tcp://10.0.0.5:4001\n");
    }
    SettingsRecord again;
    EXPECT_EQ(again.m_netPorts, (std::map<int, std::string>{{22, "tcp://10.0.0.5:4001"}}));
    EXPECT_EQ(again.m_settingsProblem, "");

    // Into the section the file has, in its line endings; a key of any case is replaced; an entry
    // the load left out can be removed; removing an absent port changes nothing.
    std::string head;
    // The same defaults with CRLF line ends, used to see that inserted lines take over the ending
    // the file has.
    for (char c : defaults) {
        head += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    head += "[NETPORTS]\r\n";
    WriteFile(INI, head + "com21=tcp://old:1\r\nCOM23=http://x:1\r\n[Other]\r\nx=1\r\n");
    SettingsRecord s;
    EXPECT_EQ(s.m_netPorts, (std::map<int, std::string>{{21, "tcp://old:1"}}));
    // Had this been written, the key would have become COM21 in capitals; the check below shows
    // that the line is untouched.
    EXPECT_EQ(s.SetNetPort(21, "tcp://old:1"), ""); // what the file holds: nothing written
    EXPECT_EQ(Written(s), head + "com21=tcp://old:1\r\nCOM23=http://x:1\r\n[Other]\r\nx=1\r\n");
    EXPECT_EQ(s.SetNetPort(21, "TCP://new:2"), "");
    // The new line goes after the last entry of its section and before [Other], not to the end of
    // the file, where it would belong to the wrong section.
    EXPECT_EQ(s.SetNetPort(24, "rfc2217://lab-pi:7001"), "");
    EXPECT_EQ(Written(s), head + "COM21=tcp://new:2\r\nCOM23=http://x:1\r\n"
                                 "COM24=rfc2217://lab-pi:7001\r\n[Other]\r\nx=1\r\n");
    // Port 23 was refused at load for its protocol and isn't in m_netPorts, so the removal must
    // look in the file and not stop at a map without that number.
    s.RemoveNetPort(23);
    s.RemoveNetPort(99);
    EXPECT_EQ(Written(s),
              head + "COM21=tcp://new:2\r\nCOM24=rfc2217://lab-pi:7001\r\n[Other]\r\nx=1\r\n");
    s.RemoveNetPort(21);
    s.RemoveNetPort(24);
    EXPECT_TRUE(s.m_netPorts.empty());
    EXPECT_EQ(Written(s), head + "[Other]\r\nx=1\r\n"); // the header stays
}

TEST(SettingsRecord, NetworkPortsMayTakeBuiltInNumbersAPortsDirectoryLeavesFree) {
    ScopedWorkDir dir;
    PortsDirEnv ports(std::vector<std::string>{"COM5", "COM30"});
    SettingsRecord s;
    // The directory replaces the built-in map instead of adding to it. COM3 would be refused under
    // the built-in map, but here only 5 and 30 are taken.
    EXPECT_EQ(s.SetNetPort(3, "tcp://a:1"), "");
    EXPECT_EQ(s.SetNetPort(30, "tcp://b:2"), "COM30 is a device port");
    EXPECT_EQ(s.SetNetPort(5, "tcp://b:2"), "COM5 is a device port");
    EXPECT_EQ(s.m_netPorts, (std::map<int, std::string>{{3, "tcp://a:1"}}));
    EXPECT_EQ(Written(s), testsupport::DefaultSettingsFile() + "[NETPORTS]\nCOM3=tcp://a:1\n");
}

TEST(SettingsRecord, AddBitRatePlacesARateBeforeTheFirstLargerOne) {
    ScopedWorkDir dir;
    WriteFile(INI, "[COM_SETTING]\nBitRateList=300;9600 115200\n");
    SettingsRecord s;
    struct Case {
        int32_t rate;
        const char* list;
    };
    // The rows build on one another, since one record takes them all. The first addition also
    // rewrites the separators: "300;9600 115200" comes back with commas. A rate already listed
    // counts as success and leaves the list alone.
    const Case cases[] = {
        {31250, "300,9600,31250,115200"},
        {50, "50,300,9600,31250,115200"},
        {20000000, "50,300,9600,31250,115200,20000000"},
        {9600, "50,300,9600,31250,115200,20000000"}, // listed already
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(s.AddBitRate(c.rate)) << c.rate;
        EXPECT_EQ(Value(s, "COM_SETTING", "BitRateList"), c.list) << c.rate;
        EXPECT_EQ(s.m_strBitRateList, c.list);
    }
    EXPECT_EQ(s.m_nBaudCount, 6);
    // 50, 300 and 9600 stand before it, so 31250 is at index 3; the parsed array has to follow the
    // text after each addition.
    EXPECT_EQ(s.m_baudList[3], 31250);

    // A list that would grow past what a load keeps is left as it is.
    std::string longList;
    // Every entry after the first adds eight characters, so the text ends at 7 + 31 * 8 = 255.
    // Another "12345," would bring it to 261.
    for (int rate = 1000000; longList.size() < 250; rate += 1000) {
        longList += (longList.empty() ? "" : ",") + std::to_string(rate);
    }
    WriteFile(INI, "[COM_SETTING]\nBitRateList=" + longList + "\n");
    SettingsRecord full;
    EXPECT_FALSE(full.AddBitRate(12345));
    EXPECT_EQ(full.m_strBitRateList, longList);
    EXPECT_EQ(Value(full, "COM_SETTING", "BitRateList"), longList);
}

TEST(SettingsRecord, BaudListWithoutDigitsResetsTheWholeFile) {
    ScopedWorkDir dir;
    // Values that differ from the defaults are placed in several sections, to show that one list
    // without digits replaces all of them and not only the list.
    WriteFile(INI, "[COM_SETTING]\nBitRate=300\nBitRateList=abc\n[SEND]\nHexSend0=1\n"
                   "[SendMore]\nString4=kept?\n");
    SettingsRecord s;
    // The count stays 0 in this record although the file now has the default list, so code that
    // walks the list must cope with no entries.
    EXPECT_EQ(s.m_nBaudCount, 0);
    EXPECT_EQ(s.m_nBitRate, 115200);
    EXPECT_EQ(Value(s, "COM_SETTING", "BitRate"), "115200");
    EXPECT_EQ(Value(s, "COM_SETTING", "BitRateList"), DEFAULT_BIT_RATE_LIST);
    EXPECT_EQ(Value(s, "SEND", "HexSend0"), "0");
    EXPECT_EQ(Value(s, "SendMore", "String4"), "");
    EXPECT_EQ(Value(s, "SendMore", "CycSendTime"), "1000");
    EXPECT_EQ(s.m_strString[3], "");
}

TEST(SettingsRecord, ParseBitRateList) {
    struct Case {
        const char* text;
        std::vector<int32_t> rates;
    };
    // Any character that isn't a digit separates rates, so empty places vanish. An oversized run
    // of digits is either dropped, as the 40-digit one, or held at the largest 32-bit value, as
    // 99999999999. The parser applies no range of usable rates: 110 and 2147483647 both pass.
    const Case cases[] = {
        {"9600 19200;x", {9600, 19200}},
        {"9600,,19200,", {9600, 19200}},
        {",110,", {110}},
        {"abc", {}},
        {"", {}},
        {"1234567890123456789012345678901234567890,9600", {9600}}, // 40 digits: skipped
        {"99999999999,300", {2147483647, 300}},                    // 11 digits saturate
    };
    for (const Case& c : cases) {
        std::array<int32_t, MAX_BAUD_RATES> list{};
        const int n = ParseBitRateList(c.text, list);
        // Only the first n places count; the rest of the array is not part of the result.
        EXPECT_EQ(std::vector<int32_t>(list.begin(), list.begin() + n), c.rates) << c.text;
    }
    std::string many;
    for (int i = 0; i < 400; ++i) {
        many += "1,";
    }
    std::array<int32_t, MAX_BAUD_RATES> list{};
    // 400 entries are more than the array holds, so parsing has to stop at its size instead of
    // writing past the end.
    EXPECT_EQ(ParseBitRateList(many, list), MAX_BAUD_RATES);
}

TEST(SettingsRecord, BadFilesNeitherCrashNorCorrupt) {
    std::string garbage;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) {
        garbage += static_cast<char>(rng());
    }
    const std::string hugeLine = "[SEND]\nSendString0=" + std::string(1 << 20, 'z') + "\n";
    const std::string unclosed = "[SEND\nHexSend0=0\n[CMD\nCmd=XYZ\n";
    const std::string longCmd = "[CMD]\nCmd=ABCDEFGHIJKLMNOPQRSTUVWXYZ\n";
    for (const std::string& content : {garbage, hugeLine, unclosed, longCmd}) {
        ScopedWorkDir dir;
        WriteFile(INI, content);
        SettingsRecord s;
        // 259 characters is the longest send text a load keeps. The checks in this loop hold for
        // any content, while the blocks after it look at single cases.
        EXPECT_LE(s.m_strSendString0.size(), 259u);
        EXPECT_LE(s.m_strCmd.size(), static_cast<std::size_t>(CMD_MAX_BYTES));
        EXPECT_EQ(s.m_nCmdLen, static_cast<int32_t>(s.m_strCmd.size()));
        // Writing must still work around the broken content, and a second record must find the new
        // value while its command word stays the one the first record had.
        s.SetSendString1("after");
        s.Flush();
        SettingsRecord again;
        EXPECT_EQ(again.m_strSendString1, "after");
        EXPECT_EQ(again.m_strCmd, s.m_strCmd);
    }
    {
        ScopedWorkDir dir;
        WriteFile(INI, hugeLine);
        SettingsRecord s;
        EXPECT_EQ(s.m_strSendString0, std::string(259, 'z'));
        // The long value in the file is left alone; other keys are written around it.
        EXPECT_NE(Written(s).find(std::string(1 << 20, 'z')), std::string::npos);
    }
    {
        ScopedWorkDir dir;
        WriteFile(INI, unclosed);
        SettingsRecord s;
        // "[SEND" is no header, so its keys belong to no section.
        EXPECT_EQ(s.m_strHexSend0, "1");
        EXPECT_EQ(s.m_strCmd, "AUTO_CLEAR");
    }
    {
        ScopedWorkDir dir;
        WriteFile(INI, longCmd);
        SettingsRecord s;
        EXPECT_EQ(s.m_strCmd, "ABCDEFGHIJKLMNOPQR"); // 18 characters
        EXPECT_EQ(std::string(s.m_cmdBytes.data()), "ABCDEFGHIJKLMNOPQR");
        EXPECT_EQ(Value(s, "CMD", "Cmd"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ"); // cut in memory only
    }
}

TEST(SettingsRecord, ValuesRoundTripExactly) {
    ScopedWorkDir dir;
    SettingsRecord s;
    // Blanks at either end, quotes, equals signs and brackets are all part of a value. A reader
    // that trimmed blanks or took quotes off would change what is sent to the device.
    const std::string values[] = {"  two leading", "trailing  ",    "\"quoted\"", "'x'",
                                  "a=b=c",         "[NotASection]", "中文",       ""};
    for (const std::string& v : values) {
        s.SetSendString0(v);
        s.Flush();
        SettingsRecord again;
        EXPECT_EQ(again.m_strSendString0, v);
    }
    // A line break cannot split a value into lines of its own.
    s.SetSendString1("x\n[CMD]\nCmd=EVIL");
    s.Flush();
    SettingsRecord again;
    EXPECT_EQ(again.m_strSendString1, "x [CMD] Cmd=EVIL");
    EXPECT_EQ(again.m_strCmd, "AUTO_CLEAR");
}

TEST(SettingsRecord, UnwritableDirectoryKeepsValuesInMemory) {
    ScopedWorkDir dir;
    { SettingsRecord create; }
    const std::string before = ReadFile(INI);
    ReadOnlyDir readOnly(dir.Path());
    // Permissions may not bind the user who runs the tests, root for one; the writes would then
    // succeed and the last check would mean nothing.
    if (!readOnly.Effective()) {
        GTEST_SKIP() << "cannot make a directory read-only for this user here";
    }
    SettingsRecord s;
    s.SetBitRate("9600");
    s.SetCmd("");
    EXPECT_EQ(s.m_nBitRate, 9600);
    EXPECT_EQ(s.m_strCmd, "ClearDisp...");
    // Flush fails without a word to the caller: memory keeps the new values and the old file stays
    // whole.
    EXPECT_EQ(Written(s), before);
}

TEST(SettingsRecord, FileStaysWholeWhenTheWriterIsKilled) {
    ScopedWorkDir dir;
    { SettingsRecord create; }
    std::mt19937 rng(99);
    // Eight rounds with different delays let the kill fall at different points of a write. The
    // file carries over from round to round, so any damage would also show later.
    for (int round = 0; round < 8; ++round) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The writer's standard output goes into the pipe, where its first bytes tell the
            // parent that it is running.
            dup2(out[1], STDOUT_FILENO);
            execl(SETTINGS_WRITER, SETTINGS_WRITER, static_cast<char*>(nullptr));
            // Reached only if the program could not be started. _exit ends the child without the
            // exit handlers and buffered output it shares with the test process.
            _exit(127);
        }
        // The parent must give up its writing end: if the child died silently, the read below
        // would otherwise wait forever instead of returning 0.
        close(out[1]);
        char ready[6];
        ASSERT_GT(read(out[0], ready, sizeof ready), 0);
        close(out[0]);
        // Between 2 and just under 32 milliseconds.
        usleep(2000 + rng() % 30000);
        kill(pid, SIGKILL);
        int status = 0;
        // Once the child has been waited for it can't write any more, so the file read next is
        // final.
        waitpid(pid, &status, 0);

        // Which rate is found depends on the moment of the kill, but it must be one whole value.
        const std::string bitRate = Value("COM_SETTING", "BitRate");
        EXPECT_TRUE(bitRate == "9600" || bitRate == "19200" || bitRate == "115200") << bitRate;
        EXPECT_EQ(Value("SendMore", "CycSendTime"), "1000");
        const std::string text = ReadFile(INI);
        // The text is 17 characters long with its line feed, so finding it at size - 17 means that
        // the file ends with it.
        EXPECT_EQ(text.rfind("CycSendTime=1000\n"), text.size() - 17); // not cut short
        EXPECT_EQ(Value("SendMore", "StringDsp19"), "");
    }
}

// What a start does: every value set again from what the record holds, as the windows' change
// handlers do when they show the values.
void RestoreEverything(SettingsRecord& s) {
    s.SetPortNum(s.m_strPortNum);
    s.SetBitRate(s.m_strBitRate);
    s.SetDataBits(s.m_strDataBits);
    s.SetParity(s.m_strParity);
    s.SetBitRateList(s.m_strBitRateList);
    s.SetCmd(s.m_strCmd);
    s.SetLeftExpand(s.m_strLeftExpand);
    s.SetAutoClear(s.m_strAutoClear);
    s.SetOpenFileDir(s.m_strOpenFileDir);
    s.SetSendString0(s.m_strSendString0);
    s.SetSendString1(s.m_strSendString1);
    s.SetSendStringHex0(s.m_strSendStringHex0);
    s.SetSendStringHex1(s.m_strSendStringHex1);
    s.SetHexSend0(s.m_strHexSend0);
    s.SetHexSend1(s.m_strHexSend1);
    s.SetNewLineSend0(s.m_strNewLineSend0);
    s.SetNewLineSend1(s.m_strNewLineSend1);
    s.SetFileSend(s.m_strFileSend);
    s.SetAutoSendTime(s.m_strAutoSendTime);
    s.SetFont(s.m_strFont);
    s.SetBackColor(s.m_strBackColor);
    s.SetCycSendTime(s.m_strCycSendTime);
    // The row setters take a row from 0, while the file's keys start at 1.
    for (int r = 0; r < SENDMORE_ROWS; ++r) {
        const auto i = static_cast<std::size_t>(r);
        s.SetString(r, s.m_strString[i]);
        s.SetStringHex(r, s.m_strStringHex[i]);
        s.SetStringDsp(r, s.m_strStringDsp[i]);
    }
}

TEST(SettingsRecord, WhatTheUserDidNotChangeIsNeverRewritten) {
    const std::string tenMegabytes(10u << 20, 'C');
    const std::string invalid = "bad \xFF\xFE utf-8 \xC3";
    struct Case {
        const char* name;
        std::string file;
    };
    std::string longRows = testsupport::DefaultSettingsFile();
    // The lengths replaced are those of the texts searched for: 9, 12 and 28 characters with their
    // line feeds. The new values are longer than the record keeps, or not valid UTF-8.
    longRows.replace(longRows.find("String5=\n"), 9, "String5=" + std::string(4000, 'r') + "\n");
    longRows.replace(longRows.find("StringDsp5=\n"), 12,
                     "StringDsp5=" + std::string(100, 'd') + "\n");
    longRows.replace(longRows.find("SendString1=Hello World 111\n"), 28,
                     "SendString1=" + invalid + "\n");
    const Case cases[] = {
        {"windows", testsupport::WindowsSettingsFile()},
        {"10 MB command word", testsupport::WindowsSettingsFile(tenMegabytes)},
        {"long rows, invalid text", longRows},
    };
    for (const Case& c : cases) {
        ScopedWorkDir dir;
        WriteFile(INI, c.file);
        SettingsRecord s;
        // For the long rows the setters get back the shortened text, 259 of 4000 characters. It
        // differs from the file but not from what the record holds, and so must not count as a
        // change; written back, it would cut the user's value for good.
        RestoreEverything(s);
        EXPECT_EQ(Written(s), c.file) << c.name;
        // What the user changes is written, and only that.
        s.SetBitRate("9600");
        std::string expected = c.file;
        // "BitRate=" with its equals sign can't match the BitRateList line.
        const std::size_t at = expected.find("BitRate=115200");
        expected.replace(at, 14, "BitRate=9600");
        EXPECT_EQ(Written(s), expected) << c.name;
    }
    // The cut values are what the record holds.
    ScopedWorkDir dir;
    WriteFile(INI, longRows);
    SettingsRecord s;
    // Limits differ by field: 259 characters for a row's text, 31 for its display name. Invalid
    // UTF-8 passes through unchanged.
    EXPECT_EQ(s.m_strString[4], std::string(259, 'r'));
    EXPECT_EQ(s.m_strStringDsp[4], std::string(31, 'd'));
    EXPECT_EQ(s.m_strSendString1, invalid);
}

TEST(SettingsRecord, WindowsCodePageTextsStayBytes) {
    using testsupport::GBK_CLEAR;
    using testsupport::GBK_HELLO_WORLD;
    ScopedWorkDir dir;
    WriteFile(INI, testsupport::WindowsSettingsFile());
    SettingsRecord s;
    EXPECT_EQ(s.m_strSendString0, GBK_HELLO_WORLD);
    EXPECT_EQ(s.m_strString[0], GBK_HELLO_WORLD);
    EXPECT_EQ(s.m_strFont, "60,-402653169,0,180,0,0,134,2," + testsupport::GBK_SONGTI + ",");
    // Matched as the bytes that arrive from a Windows device.
    const auto word = s.CommandWord();
    EXPECT_EQ(std::string(word.bytes.data(), static_cast<std::size_t>(word.length)), GBK_CLEAR);

    // Shown decoded as GB18030; what shows them unchanged stands for the stored bytes.
    struct Case {
        std::string stored;
        QString shown;
    };
    const Case cases[] = {
        {GBK_HELLO_WORLD, QString::fromUtf8("你好 世界")},
        {testsupport::GBK_SONGTI, QString::fromUtf8("宋体")},
        {"\x81\x30\x81\x30", QString(QChar(0x80))}, // a four-byte GB18030 sequence
        {"plain", QStringLiteral("plain")},
        {"中文", QString::fromUtf8("中文")}, // UTF-8 stays UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShownText(c.stored), c.shown) << c.stored;
        // Text that is shown and left alone returns the stored bytes, whatever their encoding. One
        // added character makes it an edit, and the whole text then becomes UTF-8.
        EXPECT_EQ(StoredBytes(c.shown, c.stored), c.stored) << c.stored;
        EXPECT_EQ(StoredBytes(c.shown + "x", c.stored), (c.shown + "x").toStdString());
    }
    // The same rule with a display limit: 300 characters are shown as 250, and those 250 still
    // stand for all 300. With 249 the user has deleted something, so the hidden rest goes too.
    EXPECT_EQ(ShownText(std::string(300, 'a'), 250), QString(250, 'a'));
    EXPECT_EQ(StoredBytes(QString(250, 'a'), std::string(300, 'a'), 250), std::string(300, 'a'));
    EXPECT_EQ(StoredBytes(QString(249, 'a'), std::string(300, 'a'), 250), std::string(249, 'a'));

    // Values the user edits are written as UTF-8.
    s.SetSendString0("新的");
    EXPECT_EQ(Value(s, "SEND", "SendString0"), "新的");
    // After the edit the file holds UTF-8 and code page bytes side by side, so the encoding has to
    // be decided for each value and not for the file.
    EXPECT_EQ(Value(s, "SendMore", "String1"), GBK_HELLO_WORLD);
}

TEST(SettingsRecord, CommandWordHoldsEighteenCharactersOfAnyWidth) {
    std::string gbk20;
    for (int i = 0; i < 20; ++i) {
        // The first two bytes are one GBK character, so this makes 20 characters in 40 bytes.
        gbk20 += testsupport::GBK_CLEAR.substr(0, 2);
    }
    std::string emoji20;
    for (int i = 0; i < 20; ++i) {
        emoji20 += "😀";
    }
    struct Case {
        std::string text;
        std::string word;
    };
    // The limit counts characters, not bytes: 18 of them are 18 bytes of ASCII, 36 of GBK, 54 of
    // Chinese in UTF-8 and 72 of emoji. A limit in bytes could cut a character in half, and such a
    // word could not match.
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQR"},
        {"清屏并且展开窗口", "清屏并且展开窗口"}, // 8 characters, 24 bytes: all of it
        {"一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五六七八"},
        {emoji20, emoji20.substr(0, 72)},
        {gbk20, gbk20.substr(0, 36)},
        {testsupport::GBK_CLEAR, testsupport::GBK_CLEAR},
        {"", "ClearDisp..."},
    };
    ScopedWorkDir dir;
    SettingsRecord s;
    for (const Case& c : cases) {
        s.SetCmd(c.text);
        const auto word = s.CommandWord();
        EXPECT_EQ(std::string(word.bytes.data(), static_cast<std::size_t>(word.length)), c.word)
            << c.text;
        EXPECT_EQ(s.m_strCmd, c.word);
    }
}

TEST(SettingsRecord, AFileThatIsNotSettingsIsNeitherReadNorWritten) {
    namespace fs = std::filesystem;
    // Static because the lambdas capture nothing and can still use it. It lies outside the test's
    // folder, so the link's target doesn't count among that folder's entries.
    static testsupport::TempDir elsewhere;
    struct Case {
        const char* name;
        bool needsRoot;
        // Makes the case; returns a file whose bytes must stay, or nothing.
        std::function<std::string()> make;
        const char* problem;
    };
    const Case cases[] = {
        {"fifo", false,
         [] {
             // An ordinary open of a FIFO for reading waits until someone writes, so the kind of
             // file has to be known before reading starts.
             EXPECT_EQ(mkfifo(INI, 0644), 0);
             return std::string();
         },
         "TARVO.ini is not a regular file: defaults used, nothing saved"},
        {"link to /dev/zero", false,
         [] {
             // Reading this device never ends. The link itself looks harmless; what matters is the
             // kind of file it leads to.
             fs::create_symlink("/dev/zero", INI);
             return std::string();
         },
         "TARVO.ini is not a regular file: defaults used, nothing saved"},
        {"larger than 16 MB", false,
         [] {
             WriteFile(INI, "[COM_SETTING]\nBitRate=300\n");
             // One byte over the limit. The text at the front is valid settings, so only the size
             // can be the reason for refusing it.
             fs::resize_file(INI, (16u << 20) + 1);
             return std::string(INI);
         },
         "TARVO.ini is larger than 16 MB: defaults used, nothing saved"},
        {"UTF-16 little-endian", false,
         [] {
             WriteFile(INI, Utf16("[COM_SETTING]\r\nBitRate=300\r\n", true));
             return std::string(INI);
         },
         "TARVO.ini is UTF-16 text: defaults used, nothing saved"},
        {"UTF-16 big-endian", false,
         [] {
             WriteFile(INI, Utf16("[COM_SETTING]\r\nBitRate=300\r\n", false));
             return std::string(INI);
         },
         "TARVO.ini is UTF-16 text: defaults used, nothing saved"},
        {"a link another user planted", true,
         [] {
             const std::string target = elsewhere.File("secret");
             WriteFile(target, "[COM_SETTING]\nBitRate=300\n");
             fs::create_symlink(target, INI);
             // Changes the owner of the link and not of its target, which takes root; the case is
             // passed over without it.
             EXPECT_EQ(lchown(INI, 65534, 65534), 0);
             return target;
         },
         "TARVO.ini is a link another user made: defaults used, nothing saved"},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        ScopedWorkDir dir;
        const std::string kept = c.make();
        // Nothing is read for the FIFO and the device, where a read would not come to an end.
        const std::string before = kept.empty() ? std::string() : ReadFile(kept);
        // Taken from the link itself, without following it, so a link replaced by a regular file
        // would be noticed below.
        const auto type = fs::symlink_status(INI).type();
        SettingsRecord s;
        EXPECT_EQ(s.m_settingsProblem, c.problem) << c.name;
        EXPECT_EQ(s.m_nBitRate, 115200) << c.name;
        EXPECT_EQ(s.m_nBaudCount, 15) << c.name;
        EXPECT_EQ(s.m_strCmd, "AUTO_CLEAR") << c.name;
        // The change is accepted in memory, and the flush after it must leave the file alone for
        // as long as the record lives.
        s.SetBitRate("9600");
        s.Flush();
        EXPECT_EQ(fs::symlink_status(INI).type(), type) << c.name;
        if (!kept.empty()) {
            // A plain truth test, since EXPECT_EQ would print both texts on failure, up to 16 MB
            // each.
            EXPECT_TRUE(ReadFile(kept) == before) << c.name;
        }
        int entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) {
            ++entries;
        }
        // Still only the entry the case made: no settings file beside it and no temporary left
        // over.
        EXPECT_EQ(entries, 1) << c.name;
    }
    ScopedWorkDir dir;
    SettingsRecord fine;
    EXPECT_TRUE(fine.m_settingsProblem.empty());
}

TEST(SettingsRecord, ALinkedFileStaysALinkAndAReadOnlyFileStaysAsItIs) {
    namespace fs = std::filesystem;
    testsupport::TempDir elsewhere;
    const std::string target = elsewhere.File("tarvo-settings.ini");
    WriteFile(target, "[COM_SETTING]\nBitRate=300\n");
    ScopedWorkDir dir;
    fs::create_symlink(target, INI);
    {
        SettingsRecord s;
        EXPECT_EQ(s.m_nBitRate, 300);
        // There is no Flush here; the record's destructor at the end of the block writes what is
        // pending.
        s.SetBitRate("9600");
    }
    // The write has to reach the target. Putting a new file in place of the name would turn the
    // link into a regular file and leave the target with its old contents.
    EXPECT_TRUE(fs::is_symlink(INI));
    EXPECT_NE(ReadFile(target).find("BitRate=9600\n"), std::string::npos);

    fs::remove(INI);
    WriteFile(INI, "[COM_SETTING]\nBitRate=300\n");
    ASSERT_EQ(chmod(INI, 0444), 0);
    {
        SettingsRecord s; // even root leaves it alone
        s.SetBitRate("9600");
        EXPECT_EQ(s.m_nBitRate, 9600);
    }
    // The folder is writable, so a new file could still take this one's place. The file's own mode
    // has to be what stops the write.
    EXPECT_EQ(ReadFile(INI), "[COM_SETTING]\nBitRate=300\n");
    EXPECT_EQ(fs::status(INI).permissions(), fs::perms(0444));
}

TEST(SettingsRecord, StaleTemporariesAreRemovedAtStart) {
    ScopedWorkDir dir;
    WriteFile(INI, testsupport::DefaultSettingsFile());
    WriteFile(".TARVO.ini.k1LLed", "[COM_SETTING]\nBit");
    WriteFile(".TARVO.ini.n0wNow", "[COM_SETTING]\nBit");
    // Both files have the same form of name and differ only in age. One is set back 300 seconds
    // and goes; the fresh one stays, as another running program may be about to use it.
    const timespec old[2] = {{time(nullptr) - 300, 0}, {time(nullptr) - 300, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ".TARVO.ini.k1LLed", old, 0), 0);
    SettingsRecord s;
    EXPECT_FALSE(std::filesystem::exists(".TARVO.ini.k1LLed"));
    EXPECT_TRUE(std::filesystem::exists(".TARVO.ini.n0wNow"));
}

TEST(SettingsRecord, StoredValuesTheProgramCannotUseAreReplacedInMemoryOnly) {
    struct Case {
        const char* bitRate;
        const char* dataBits;
        const char* list;
        int32_t rate;
        int32_t bits;
        std::vector<int32_t> rates;
        const char* problem;
    };
    const char* fine = "300,9600";
    // Several numbers are chosen for what a careless conversion makes of them: 2147483648 is one
    // past the 32-bit range, and 264 is 8 if only its low byte is kept. Blanks around 20000000 are
    // allowed. In the list 99999999999 is first held at 2147483647, and the message shows that
    // number instead of the one in the file.
    const Case cases[] = {
        {"-1",
         "8",
         fine,
         115200,
         8,
         {300, 9600},
         "BitRate -1 in TARVO.ini is not a rate (50~20000000): 115200 used"},
        {"4294967295",
         "8",
         fine,
         115200,
         8,
         {300, 9600},
         "BitRate 4294967295 in TARVO.ini is not a rate (50~20000000): 115200 used"},
        {"2147483648",
         "8",
         fine,
         115200,
         8,
         {300, 9600},
         "BitRate 2147483648 in TARVO.ini is not a rate (50~20000000): 115200 used"},
        {"1e6",
         "8",
         fine,
         115200,
         8,
         {300, 9600},
         "BitRate 1e6 in TARVO.ini is not a rate (50~20000000): 115200 used"},
        {"49",
         "8",
         fine,
         115200,
         8,
         {300, 9600},
         "BitRate 49 in TARVO.ini is not a rate (50~20000000): 115200 used"},
        {"20000001",
         "8",
         fine,
         115200,
         8,
         {300, 9600},
         "BitRate 20000001 in TARVO.ini is not a rate (50~20000000): 115200 used"},
        {"50", "5", fine, 50, 5, {300, 9600}, ""},
        {" 20000000 ", "7", fine, 20000000, 7, {300, 9600}, ""},
        {"9600", "9", fine, 9600, 8, {300, 9600}, "DataBits 9 in TARVO.ini is not 5~8: 8 used"},
        {"9600", "264", fine, 9600, 8, {300, 9600}, "DataBits 264 in TARVO.ini is not 5~8: 8 used"},
        {"9600",
         "8",
         "5,9600,99999999999,0,20000000",
         9600,
         8,
         {9600, 20000000},
         "BitRateList 5,2147483647,0 in TARVO.ini: not rates (50~20000000), left out"},
        {"-5",
         "-1",
         fine,
         115200,
         8,
         {300, 9600},
         "BitRate -5 in TARVO.ini is not a rate (50~20000000): 115200 used; "
         "DataBits -1 in TARVO.ini is not 5~8: 8 used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bitRate) + " / " + c.dataBits + " / " + c.list);
        ScopedWorkDir dir;
        // Every key the start would add is there: only a change may write.
        const std::string file = std::string("[COM_SETTING]\nPortNum=COM8\nBitRate=") + c.bitRate +
                                 "\nDataBits=" + c.dataBits +
                                 "\nStopBits=1\nParity=None\nBitRateList=" + c.list +
                                 "\n[CMD]\nCmd=AUTO_CLEAR\n";
        WriteFile(INI, file);
        SettingsRecord s;
        EXPECT_EQ(s.m_nBitRate, c.rate);
        // The text and the number must agree after a replacement, or the window would show one
        // rate while the port used another.
        EXPECT_EQ(DecimalValue(s.m_strBitRate), c.rate); // what the rate list shows
        EXPECT_EQ(s.m_nDataBits, c.bits);
        EXPECT_EQ(DecimalValue(s.m_strDataBits), c.bits);
        EXPECT_EQ(std::vector<int32_t>(s.m_baudList.begin(), s.m_baudList.begin() + s.m_nBaudCount),
                  c.rates);
        EXPECT_EQ(s.m_settingsProblem, c.problem);
        // The same value set again (as the windows do when they show it) writes nothing.
        s.SetBitRate(s.m_strBitRate);
        s.SetDataBits(s.m_strDataBits);
        EXPECT_EQ(Written(s), file);
        // A change the user makes is written.
        s.SetBitRate("19200");
        EXPECT_EQ(Value(s, "COM_SETTING", "BitRate"), "19200");
        // Writing one key must not carry the repair of another into the file: the unusable
        // DataBits stays as the user wrote it.
        EXPECT_EQ(Value("COM_SETTING", "DataBits"), c.dataBits);
    }
}

TEST(SettingsRecord, TypedAndStoredRatesFollowOneRule) {
    for (const char* text : {"50", "49", "20000000", "20000001", " 9600 ", "9600x", "-1", "+9600",
                             "1e6", "", "  ", "4294967296", "00000000000000000000009600"}) {
        // The rate typed in the window and the rate read from the file go through different
        // functions. If their answers differed, a rate accepted in one place would be refused in
        // the other, so a change to either function needs the same change in its partner.
        EXPECT_EQ(RateOf(text), CheckRateInput(text)) << text;
    }
    EXPECT_EQ(RATE_MIN, TYPED_RATE_MIN);
    EXPECT_EQ(RATE_MAX, TYPED_RATE_MAX);
}

TEST(SettingsRecord, TheFileIsTheOneOfTheFolderTheProgramStartedIn) {
    namespace fs = std::filesystem;
    ScopedWorkDir dir;
    SettingsRecord s;
    s.Flush();
    // The path is fixed as a full one when the record is built; a relative name would follow the
    // working folder to wherever the dialog went.
    EXPECT_EQ(s.m_iniPath, (dir.Path() / INI).string());
    testsupport::TempDir chosen; // a file dialog moved the working folder
    fs::current_path(chosen.Path());
    s.SetBitRate("9600");
    s.Flush();
    EXPECT_FALSE(fs::exists(chosen.Path() / INI));
    // Read by its full path, because the current folder is still the chosen one.
    EXPECT_EQ(ReadProfileString("COM_SETTING", "BitRate", "", 100, (dir.Path() / INI).string()),
              "9600");
    // Goes back before chosen is destroyed, so the process isn't left standing in a folder that is
    // being removed.
    fs::current_path(dir.Path());
}

TEST(SettingsRecord, AFolderWithoutAPathKeepsEverythingInMemory) {
    namespace fs = std::filesystem;
    ScopedWorkDir dir;
    fs::create_directory("gone");
    fs::current_path("gone");
    // The process stays in the folder after its removal, and asking for the current path then
    // fails.
    fs::remove(dir.Path() / "gone");
    SettingsRecord s;
    EXPECT_EQ(s.m_settingsProblem,
              "TARVO.ini: the working folder has no path: defaults used, nothing saved");
    EXPECT_EQ(s.m_nBitRate, 115200);
    s.SetBitRate("9600");
    s.Flush();
    EXPECT_EQ(s.m_nBitRate, 9600);
    fs::current_path(dir.Path());
    // The removed folder was the only entry, so the file wasn't created one level up either.
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(SettingsRecord, HandEditsAndASecondTarvoInTheFolderKeepTheirChanges) {
    ScopedWorkDir dir;
    SettingsRecord first;
    first.Flush();
    // Each record loads the file once, so from here on its memory knows nothing of the other's
    // changes. A record that wrote out all it holds would undo them; only its own changed keys may
    // go into the file as it is at that moment.
    SettingsRecord second; // a second device, started in the same folder
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        if (i < SENDMORE_ROWS) {
            first.SetString(i, "first " + n);
            // The writes strictly take turns, so this covers outdated memory and not two writes at
            // the same instant.
            first.Flush();
            second.SetStringHex(i, "5" + n);
            second.Flush();
        } else {
            first.SetSendString0("first " + n);
            first.Flush();
            second.SetSendString1("second " + n);
            second.Flush();
        }
        if (i == 10) { // and a hand edit in the middle
            std::string text = ReadFile(INI);
            // Replaces the 16 characters up to the first comma, which puts 75 in front of the
            // default list. Both records go on writing after this without a change to the list.
            text.replace(text.find("BitRateList=110,"), 16, "BitRateList=75,110,");
            WriteFile(INI, text);
        }
    }
    for (int r = 0; r < SENDMORE_ROWS; ++r) {
        const std::string n = std::to_string(r + 1);
        // Row r was set with the text "first r" and is stored under key r + 1.
        EXPECT_EQ(Value("SendMore", ("String" + n).c_str()), "first " + std::to_string(r));
        EXPECT_EQ(Value("SendMore", ("StringHex" + n).c_str()), "5" + std::to_string(r));
    }
    EXPECT_EQ(Value("SEND", "SendString0"), "first 19");
    EXPECT_EQ(Value("SEND", "SendString1"), "second 19");
    EXPECT_EQ(Value("COM_SETTING", "BitRateList"), std::string("75,") + DEFAULT_BIT_RATE_LIST);
}

TEST(SettingsRecord, FilesWithAByteOrderMarkOrManyBlankLinesAreReadWhole) {
    ScopedWorkDir dir;
    const std::string bom = "\xEF\xBB\xBF[COM_SETTING]\r\nBitRate=9600\r\n[CMD]\r\nCmd=HELLO\r\n";
    WriteFile(INI, bom);
    {
        SettingsRecord s;
        EXPECT_EQ(s.m_nBitRate, 9600);
        EXPECT_EQ(s.m_strCmd, "HELLO");
        const std::string text = Written(s);
        // A search backwards from position 0 can match only at the very start, so the mark and the
        // first lines must still be there.
        EXPECT_EQ(text.rfind("\xEF\xBB\xBF[COM_SETTING]\r\nBitRate=9600\r\n", 0), 0u) << text;
        // The first and last places are the same only if the header occurs once. If the mark were
        // taken as part of the header, the section would not be found and a second one would be
        // added.
        EXPECT_EQ(text.find("[COM_SETTING]"), text.rfind("[COM_SETTING]")) << text;
        EXPECT_EQ(text.find("[CMD]"), text.rfind("[CMD]")) << text;
    }
    // 15 MB of line feeds stays under the 16 MB limit, so the file must be read to its end, where
    // the settings are.
    const std::string blank(15u << 20, '\n');
    WriteFile(INI, blank + "[COM_SETTING]\nBitRate=9600\n[CMD]\nCmd=HELLO\n");
    SettingsRecord s;
    EXPECT_TRUE(s.m_settingsProblem.empty()) << s.m_settingsProblem;
    EXPECT_EQ(s.m_nBitRate, 9600);
    EXPECT_EQ(s.m_strCmd, "HELLO");
    const std::string text = Written(s);
    EXPECT_EQ(text.compare(0, blank.size(), blank), 0);
    // The missing PortNum goes after the last key its section has, and the blank lines before the
    // section stay as they were.
    EXPECT_NE(text.find("[COM_SETTING]\nBitRate=9600\nPortNum=COM8\n"), std::string::npos);
}

} // namespace
