#pragma once
// The persistent settings: one INI file in the folder the program started in and this in-memory
// record. Every setter stores its text, derives what the program needs from it and has its key
// written when the text differs from what the file holds (written behind, within a moment, into
// the file as it is then; the rest is written when the record goes away). Values are bytes, kept
// as the file holds them; a value cut to the record's size, or one the program cannot use
// (replaced by its default), is changed in memory only.

#include "platform/ProfileStore.h"
#include "settings/RunPort.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int SENDMORE_ROWS = 19;
inline constexpr int MAX_BAUD_RATES = 256;
// The command word: 18 characters, each up to four bytes in UTF-8 or GB18030.
inline constexpr int CMD_MAX_CHARS = 18;
inline constexpr int CMD_MAX_BYTES = 72;

inline constexpr const char* DEFAULT_FONT_TEXT = "60,-402653169,0,180,0,0,134,2,宋体,";
inline constexpr const char* DEFAULT_BIT_RATE_LIST =
    "110,300,600,1200,2400,4800,9600,14400,19200,38400,56000,57600,115200,128000,256000";
inline constexpr const char* EMPTY_CMD_WORD = "ClearDisp...";
inline constexpr const char* DEFAULT_BIT_RATE = "115200";

// A baud rate as the program takes one, typed into the rate box or stored: decimal digits
// (blanks around them allowed) naming 50 to 20,000,000 bits per second; nullopt for anything
// else.
inline constexpr int32_t RATE_MIN = 50;
inline constexpr int32_t RATE_MAX = 20000000;
std::optional<int32_t> RateOf(std::string_view text);

// Parses a comma-separated baud list; characters other than digits and commas separate entries
// too. Returns the number of rates stored into list (at most MAX_BAUD_RATES).
int ParseBitRateList(const std::string& text, std::array<int32_t, MAX_BAUD_RATES>& list);

// How this run was started: where its settings live, and a port chosen for this run only.
struct SettingsStart {
    std::string folder;                 // TARVO.ini's folder; empty: the working folder
    std::optional<RunPortRequest> port; // empty: the stored PortNum
};

class SettingsRecord {
public:
    // Loads TARVO.ini of the working folder, creating it with every default when it is missing.
    // A file that is not a regular file, is too large, is UTF-16 text or is reached through a
    // link another user made is not read: the defaults are used and nothing is written. A rate
    // or a data-bit count the program cannot use is replaced by its default in memory.
    // The port of start, when given, is used instead of the stored one without being stored.
    explicit SettingsRecord(const SettingsStart& start = {});
    virtual ~SettingsRecord() = default; // the store writes what is pending

    // Writes what is pending now.
    void Flush() { m_store.Flush(); }

    void SetPortNum(std::string text);
    void SetBitRate(std::string text);
    void SetDataBits(std::string text);
    void SetStopBits(std::string text);
    void SetParity(std::string text);
    void SetBitRateList(std::string text);
    // Stores the command word and looks for it from now on.
    void SetCmd(std::string text);
    // Stores it only; ApplyCmd makes the stored word the one looked for.
    void SetCmdText(std::string text);
    void ApplyCmd();
    void SetLeftExpand(std::string text);
    void SetAutoClear(std::string text);
    void SetOpenFileDir(std::string text);
    void SetSendString0(std::string text);
    void SetSendString1(std::string text);
    void SetSendStringHex0(std::string text);
    void SetSendStringHex1(std::string text);
    void SetHexSend0(std::string text);
    void SetHexSend1(std::string text);
    void SetNewLineSend0(std::string text);
    void SetNewLineSend1(std::string text);
    void SetFileSend(std::string text);
    void SetAutoSendTime(std::string text);
    void SetFont(std::string text);
    void SetBackColor(std::string text);
    void SetCycSendTime(std::string text);
    void SetString(int row, std::string text);
    void SetStringHex(int row, std::string text);
    void SetStringDsp(int row, std::string text);
    // Section OPTIONS: what the program offers beyond the first design. Its keys are written
    // only when the user changes them, so a default start leaves the reset file as it is.
    void SetReopenOnReturn(std::string text);
    void SetTimeStamps(std::string text);
    // Section NETPORTS: ports on other machines, "COM21=rfc2217://lab-pi:7001", written only
    // when the user changes them. Stores the address in its canonical form under port's key;
    // returns why it was refused (the number is out of range or the device map's, the address
    // is not one), empty when it was stored.
    std::string SetNetPort(int port, std::string address);
    // Takes the port's key out of the file, with any entry of that number the load left out.
    void RemoveNetPort(int port);
    // Section SHARE: the port shared with other programs over TCP, "On=1" and
    // "Listen=127.0.0.1:7000", written only when the user turns sharing on or off.
    void SetShare(bool on, std::string listen);
    // Section PLOT: where the plot window was left, "Geometry=x,y,width,height", written only
    // when the user moved or sized it.
    void SetPlotGeometry(std::string text);
    // Adds a rate to BitRateList before the first larger one and stores the list; false when
    // the list is full (it is then left as it is). A rate already listed changes nothing.
    bool AddBitRate(int32_t rate);

    // The command word's bytes and length, safe to take from another thread while the
    // user-interface thread may be changing it.
    struct CommandWordCopy {
        std::array<char, CMD_MAX_BYTES + 1> bytes;
        int32_t length;
    };
    CommandWordCopy CommandWord() const;

    // Writes one key of the file; the SendMore HexSend flags are written this way by their owner.
    bool WriteKey(const char* section, const std::string& key, const std::string& value);

    std::string m_strPortNum;
    std::string m_strBitRate;
    std::string m_strDataBits;
    std::string m_strStopBits;
    std::string m_strParity;
    std::string m_strBitRateList;
    std::string m_strCmd;
    std::string m_strLeftExpand;
    std::string m_strAutoClear;
    std::string m_strOpenFileDir;
    std::string m_strSendString0;
    std::string m_strSendString1;
    std::string m_strSendStringHex0;
    std::string m_strSendStringHex1;
    std::string m_strHexSend0;
    std::string m_strHexSend1;
    std::string m_strNewLineSend0;
    std::string m_strNewLineSend1;
    std::string m_strFileSend;
    std::string m_strAutoSendTime;
    std::string m_strFont;
    std::string m_strBackColor;
    std::string m_strMoreHexSend = std::string(20, '0');
    std::array<std::string, SENDMORE_ROWS> m_strString;
    std::array<std::string, SENDMORE_ROWS> m_strStringHex;
    std::array<std::string, SENDMORE_ROWS> m_strStringDsp;
    std::string m_strCycSendTime;
    // "1": reopen the port when its device comes back. Not part of the reset file.
    std::string m_strReopenOnReturn = "0";
    // "1": the receive view shows when each line (or, in hex, each packet) came.
    std::string m_strTimeStamps = "0";

    // "1": the open port is shared at m_strShareListen. Not part of the reset file.
    std::string m_strShareOn = "0";
    std::string m_strShareListen = "127.0.0.1:7000";
    // Empty: the plot window opens beside the main one. Not part of the reset file.
    std::string m_strPlotGeometry;

    // The network ports: number -> address as the file holds it. Entries the program cannot
    // use are left out here (and said in m_settingsProblem); the file keeps them.
    std::map<int, std::string> m_netPorts;

    // Named once, at start, with the folder's full path: a file dialog that changes the working
    // folder does not move the settings. Empty when the folder has no name to be had (then
    // nothing is read or written).
    const std::string m_iniPath;
    // Why the file was not read, or which of its values were not used (empty when all was
    // well); said once in the status.
    std::string m_settingsProblem;

    bool m_bPortUsed = false;
    int32_t m_nPortNum = 0;
    int32_t m_nBitRate = 0;
    int32_t m_nDataBits = 0;
    int32_t m_nStopBits = 0;
    int32_t m_nParity = 0;
    std::array<char, CMD_MAX_BYTES + 1> m_cmdBytes{};
    int32_t m_nCmdLen = 0;
    std::array<int32_t, MAX_BAUD_RATES> m_baudList{};
    int32_t m_nBaudCount = 0;

private:
    static std::string SettingsPathAtStart(const std::string& folder);
    // Shows the port under its number for this run; the file keeps what it holds.
    void UsePortForThisRun(const RunPortRequest& request);
    int m_runNetPort = 0; // a network port of the command line, not in the file
    void AddProblem(const std::string& text);
    // An OPTIONS key reaches the file only by a change.
    void SetOption(std::string& member, const char* key, std::string text);
    mutable std::mutex
        m_cmdLock; // guards m_cmdBytes and m_nCmdLen against readers on other threads
    void LoadSettings();
    void LoadNetPorts();
    void WriteDefaults();
    void ApplyLineSettings();
    void SetText(std::string& member, const char* section, const std::string& key, std::string text,
                 std::size_t maxBytes,
                 std::string (*recordForm)(std::string_view held, std::size_t maxBytes) = nullptr);
    // Writes key unless text is what the file holds, or what the record made of it (cut, or
    // the default put in place of an unusable value).
    void StoreIfChanged(const char* section, const std::string& key, const std::string& text,
                        std::string (*recordForm)(std::string_view held, std::size_t maxBytes),
                        std::size_t maxBytes);

    ProfileStore m_store{m_iniPath};
};

// The command word the record keeps of a text: at most CMD_MAX_CHARS characters and
// CMD_MAX_BYTES bytes, never splitting a character.
std::string CommandWordOf(std::string_view text);
