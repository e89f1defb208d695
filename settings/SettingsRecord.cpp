/*
 * Holds the program's settings in memory, mostly as texts, and keeps them in TARVO.ini through
 * m_store. The constructor loads the file, builds the rate list, passes the line settings through
 * their setters to derive their numbers, and applies a port given for this run last. Most setters
 * end in StoreIfChanged, which leaves the file alone when its value already amounts to the same.
 * Unusable stored rates and data bits are replaced in memory only, and what went wrong collects in
 * m_settingsProblem. The bytes of the command word are shared under m_cmdLock: ApplyCmd fills
 * them, CommandWord copies them out.
 */
#include "settings/SettingsRecord.h"

#include "platform/Profile.h"
#include "platform/Text.h"
#include "platform/net/NetAddress.h"
#include "platform/port/PortMap.h"
#include "settings/NetPorts.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* COM_SETTING = "COM_SETTING";
constexpr const char* CMD = "CMD";
constexpr const char* SEND = "SEND";
constexpr const char* FONT = "FONT";
constexpr const char* BKCOLOR = "BKCOLOR";
constexpr const char* SENDMORE = "SendMore";
constexpr const char* OPTIONS = "OPTIONS";
constexpr const char* SHARE = "SHARE";
constexpr const char* PLOT = "PLOT";

// Entries are short decimal numbers; a longer one can only come from a hand-edited file and
// would not fit the rate's 32 bits, so it is skipped.
constexpr std::size_t MAX_BAUD_ENTRY = 11;

// Rows count from 0 in the program and from 1 in the file: row 0 of "String" is the key String1.
std::string RowKey(const char* name, int row) {
    return name + std::to_string(row + 1);
}

bool ValidRow(int row) {
    return row >= 0 && row < SENDMORE_ROWS;
}

// Removes from both ends every character that occurs in `set`.
std::string TrimChars(std::string text, std::string_view set) {
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

// Bytes the record keeps of each kind of value (longer values are cut in memory only).
constexpr std::size_t SHORT = 3;
constexpr std::size_t NUMBER = 15;
constexpr std::size_t NAME = 7;
constexpr std::size_t PERIOD = 15;
constexpr std::size_t LONG = 259;
constexpr std::size_t DESCRIPTION = 31;
constexpr std::size_t FLAGS = 19;
constexpr std::size_t PATH = 4096; // a chosen file's path is kept whole

std::string RecordCut(std::string_view held, std::size_t maxBytes) {
    return std::string(CutStoredText(held, maxBytes));
}

// The unused size is there to fit the function pointer StoreIfChanged takes. An empty stored word
// becomes EMPTY_CMD_WORD, the same replacement SetCmdText makes, so the two compare as equal.
std::string RecordCommandWord(std::string_view held, std::size_t) {
    return CommandWordOf(held.empty() ? std::string_view(EMPTY_CMD_WORD) : held);
}

constexpr int32_t DATA_BITS_MIN = 5;
constexpr int32_t DATA_BITS_MAX = 8;
constexpr const char* DEFAULT_DATA_BITS = "8";

// What the record uses of a stored rate or data-bit count: the text when the program can use it,
// otherwise the default (-1 would open the port at 4294967295 baud, 2^31 would make receive
// buffers of gigabytes, 1e6 would be 1 baud).
std::string RecordRate(std::string_view held, std::size_t maxBytes) {
    // The cut comes before the test, so an overlong text is judged by the part the record would
    // keep.
    std::string text = RecordCut(held, maxBytes);
    return RateOf(text) ? text : DEFAULT_BIT_RATE;
}

std::string RecordDataBits(std::string_view held, std::size_t maxBytes) {
    std::string text = RecordCut(held, maxBytes);
    return DecimalIn(text, DATA_BITS_MIN, DATA_BITS_MAX) ? text : DEFAULT_DATA_BITS;
}

std::string Shown(const std::string& value) {
    return value.empty() ? "(empty)" : value;
}

} // namespace

std::optional<int32_t> RateOf(std::string_view text) {
    return DecimalIn(text, RATE_MIN, RATE_MAX);
}

// Gives the path of the settings file in folder, or in the working folder when folder is empty. An
// empty result means the working folder could not be found, and LoadSettings then stops all
// writing.
std::string SettingsRecord::SettingsPathAtStart(const std::string& folder) {
    std::string path = folder;
    if (path.empty()) {
        // With a null buffer getcwd allocates the result itself, so it has to be freed here once
        // it is copied.
        char* working = ::getcwd(nullptr, 0);
        if (working == nullptr) {
            return {};
        }
        path = working;
        std::free(working);
    }
    // The root folder is dropped before joining, which gives /TARVO.ini instead of //TARVO.ini.
    return (path == "/" ? "" : path) + "/TARVO.ini";
}

// Sets the port members directly: SetPortNum would also store the port in the file, and this
// choice is for the run only.
void SettingsRecord::UsePortForThisRun(const RunPortRequest& request) {
    const RunPortChoice choice =
        ChooseRunPortNumber(request, MappedPortNumbers(), PortDevicePath, m_netPorts);
    if (choice.number == 0) {
        AddProblem("no port number is free for the port asked for: " + m_strPortNum + " used");
        return;
    }
    if (!choice.newDevicePath.empty()) {
        AddRunDevicePort(choice.number, choice.newDevicePath);
    }
    if (!choice.newAddress.empty()) {
        m_netPorts[choice.number] = choice.newAddress;
        // Marks the address as held in m_netPorts but not in the file. SetPortNum stores it when
        // the user later picks this number, and SetNetPort or RemoveNetPort clears the mark.
        m_runNetPort = choice.number;
    }
    m_strPortNum = "COM" + std::to_string(choice.number);
    m_nPortNum = choice.number;
    m_bPortUsed = false;
}

void SettingsRecord::AddProblem(const std::string& text) {
    m_settingsProblem += (m_settingsProblem.empty() ? "" : "; ") + text;
}

std::string CommandWordOf(std::string_view text) {
    // Both limits apply, characters first and bytes second, so the stricter one decides for a word
    // with multibyte characters.
    return std::string(CutStoredText(CutStoredChars(text, CMD_MAX_CHARS), CMD_MAX_BYTES));
}

// Every character other than a digit separates entries, a minus sign included: "9600;-50,,19200"
// gives 9600, 50 and 19200. Returns how many entries were filled in; the slots after them keep
// what they held, so callers must go by the count.
int ParseBitRateList(const std::string& text, std::array<int32_t, MAX_BAUD_RATES>& list) {
    std::string copy = text;
    for (char& c : copy) {
        if (!(c >= '0' && c <= '9') && c != ',') {
            c = ',';
        }
    }
    // The closing comma makes the loop below take the last entry as well, since an entry is stored
    // only when a separator follows it.
    copy += ',';
    int count = 0;
    std::string entry;
    for (char c : copy) {
        if (c != ',') {
            entry += c;
            continue;
        }
        // Empty entries come from doubled separators. Once the list is full, further entries are
        // passed over without a message.
        if (!entry.empty() && entry.size() <= MAX_BAUD_ENTRY && count < MAX_BAUD_RATES) {
            list[static_cast<std::size_t>(count++)] = DecimalValue(entry);
        }
        entry.clear();
    }
    return count;
}

SettingsRecord::SettingsRecord(const SettingsStart& start)
    : m_iniPath(SettingsPathAtStart(start.folder)) {
    // The order matters: the list is parsed from the text loaded here, and ApplyLineSettings needs
    // the loaded texts to derive the numbers.
    LoadSettings();
    m_nBaudCount = ParseBitRateList(m_strBitRateList, m_baudList);
    // This is the case of a list text without one usable entry, and it resets every setting
    // WriteDefaults covers, not just the list.
    if (m_nBaudCount == 0) {
        WriteDefaults(); // the list stays empty for this run
    } else {
        // Entries that are no rates are not offered; the file keeps them until the list changes.
        std::string dropped;
        int kept = 0;
        // The usable rates are moved to the front of the same array. kept never passes i, so no
        // entry is overwritten before it is read: 9600, 10, 115200 becomes 9600, 115200 with a
        // count of 2, and 10 is reported.
        for (int i = 0; i < m_nBaudCount; ++i) {
            const int32_t rate = m_baudList[static_cast<std::size_t>(i)];
            if (rate >= RATE_MIN && rate <= RATE_MAX) {
                m_baudList[static_cast<std::size_t>(kept++)] = rate;
            } else {
                dropped += (dropped.empty() ? "" : ",") + std::to_string(rate);
            }
        }
        // Clears the slots behind the kept rates, which would otherwise still hold copies of rates
        // that moved forward.
        std::fill(m_baudList.begin() + kept, m_baudList.end(), 0);
        m_nBaudCount = kept;
        if (!dropped.empty()) {
            AddProblem("BitRateList " + dropped + " in TARVO.ini: not rates (50~20000000), " +
                       "left out");
        }
    }
    ApplyLineSettings();
    // After every stored value was applied: the run's port is shown, not stored.
    if (start.port) {
        UsePortForThisRun(*start.port);
    }
}

bool SettingsRecord::WriteKey(const char* section, const std::string& key,
                              const std::string& value) {
    // A failed write (read-only directory or file, full disk) is not reported: the record keeps
    // the value.
    return m_store.Set(section, key, value);
}

void SettingsRecord::StoreIfChanged(const char* section, const std::string& key,
                                    const std::string& text,
                                    std::string (*recordForm)(std::string_view, std::size_t),
                                    std::size_t maxBytes) {
    // The comparison is with the file, not with the member's former value. With DataBits=9 in the
    // file the record holds "8", so setting "8" writes nothing and the 9 stays; setting "7"
    // replaces it. A key the file lacks is written in any case.
    const std::optional<std::string> held = m_store.Find(section, key);
    // What the user did not change is not written: neither the value as the file holds it nor
    // as the record holds it after cutting (a restore at start sets every value again).
    if (held && (*held == text || recordForm(*held, maxBytes) == text)) {
        return;
    }
    WriteKey(section, key, text);
}

void SettingsRecord::SetText(std::string& member, const char* section, const std::string& key,
                             std::string text, std::size_t maxBytes,
                             std::string (*recordForm)(std::string_view, std::size_t)) {
    // The member takes the whole text, since maxBytes counts only in the comparison with the file.
    // Taking text by value matters: ApplyLineSettings passes in the very member that is assigned
    // here.
    member = std::move(text);
    StoreIfChanged(section, key, member, recordForm ? recordForm : RecordCut, maxBytes);
}

void SettingsRecord::LoadSettings() {
    if (m_iniPath.empty()) {
        AddProblem("TARVO.ini: the working folder has no path: defaults used, nothing saved");
        // Writing has to stop before WriteDefaults, whose setters would otherwise hand the
        // defaults to a store that has no path.
        m_store.StopWriting();
        WriteDefaults();
        return;
    }
    RemoveStaleTemporaries(m_iniPath, 60); // left by a writer killed before its rename
    switch (m_store.Load()) {
    case ProfileRead::Read:
        break;
    case ProfileRead::Missing:
        // A missing file is no problem to report. As in the other early returns, LoadNetPorts is
        // not reached, and the options, share and plot settings keep the values they were created
        // with.
        WriteDefaults();
        return;
    case ProfileRead::NotRegular:
        AddProblem("TARVO.ini is not a regular file: defaults used, nothing saved");
        WriteDefaults(); // in memory only: the store does not write
        return;
    case ProfileRead::TooLarge:
        AddProblem("TARVO.ini is larger than 16 MB: defaults used, nothing saved");
        WriteDefaults();
        return;
    case ProfileRead::Utf16:
        AddProblem("TARVO.ini is UTF-16 text: defaults used, nothing saved");
        WriteDefaults();
        return;
    case ProfileRead::UntrustedLink:
        AddProblem("TARVO.ini is a link another user made: defaults used, nothing saved");
        WriteDefaults();
        return;
    case ProfileRead::Unreadable:
        AddProblem("TARVO.ini cannot be read: defaults used, nothing saved");
        WriteDefaults();
        return;
    }
    // Each key keeps the fallback/cut rules of a single read.
    auto get = [this](const char* section, const std::string& key, const char* fallback,
                      std::size_t max) {
        // The fallback stands in for a missing key only; a key that is present with an empty value
        // gives an empty text.
        const std::optional<std::string> value = m_store.Find(section, key);
        return std::string(CutStoredText(value ? std::string_view(*value) : fallback, max));
    };
    // The limit in each of these reads must equal the one in the setter of the same key. Otherwise
    // StoreIfChanged would compare with a cut the record never held and write values nobody
    // changed.
    m_strPortNum = get(COM_SETTING, "PortNum", "COM8", NAME);
    // The rate and the data bits size buffers and set the line: a value the program cannot use
    // is replaced in memory by the default, the file keeps it until the user changes it.
    const std::string rate = get(COM_SETTING, "BitRate", DEFAULT_BIT_RATE, NUMBER);
    m_strBitRate = RecordRate(rate, NUMBER);
    // The text read is already cut to the same limit, so a difference here means that the default
    // took its place.
    if (m_strBitRate != rate) {
        AddProblem("BitRate " + Shown(rate) +
                   " in TARVO.ini is not a rate (50~20000000): " + DEFAULT_BIT_RATE + " used");
    }
    const std::string dataBits = get(COM_SETTING, "DataBits", DEFAULT_DATA_BITS, SHORT);
    m_strDataBits = RecordDataBits(dataBits, SHORT);
    if (m_strDataBits != dataBits) {
        AddProblem("DataBits " + Shown(dataBits) +
                   " in TARVO.ini is not 5~8: " + DEFAULT_DATA_BITS + " used");
    }
    m_strStopBits = get(COM_SETTING, "StopBits", "1", SHORT);
    m_strParity = get(COM_SETTING, "Parity", "None", NAME);
    m_strBitRateList = get(COM_SETTING, "BitRateList", DEFAULT_BIT_RATE_LIST, LONG);
    m_strCmd = get(CMD, "Cmd", "AUTO_CLEAR", CMD_MAX_BYTES);
    m_strLeftExpand = get(CMD, "LeftExpand", "1", SHORT);
    m_strAutoClear = get(CMD, "AutoClear", "1", SHORT);
    m_strOpenFileDir = get(SEND, "OpenFileDir", "No File Selected", PATH);
    m_strSendString0 = get(SEND, "SendString0", "Hello World 000", LONG);
    m_strSendString1 = get(SEND, "SendString1", "Hello World 111", LONG);
    m_strSendStringHex0 = get(SEND, "SendStringHex0", "AA 55", LONG);
    m_strSendStringHex1 = get(SEND, "SendStringHex1", "55 AA", LONG);
    m_strHexSend0 = get(SEND, "HexSend0", "1", SHORT);
    m_strHexSend1 = get(SEND, "HexSend1", "0", SHORT);
    m_strNewLineSend0 = get(SEND, "NewLineSend0", "0", SHORT);
    m_strNewLineSend1 = get(SEND, "NewLineSend1", "0", SHORT);
    m_strFileSend = get(SEND, "FileSend", "1", SHORT);
    m_strAutoSendTime = get(SEND, "AutoSendTime", "100", PERIOD);
    m_strFont = get(FONT, "Font", DEFAULT_FONT_TEXT, LONG);
    m_strBackColor = get(BKCOLOR, "BackColor", "16777215", NUMBER);
    m_strMoreHexSend = get(SENDMORE, "HexSend", "0", FLAGS);
    // One flag per row: rows without one (a short text, such as the fallback) are text rows.
    if (m_strMoreHexSend.size() < SENDMORE_ROWS) {
        // The padding gives each row a flag that can be reached by index: a stored "1" marks the
        // first row and leaves the rest at 0.
        m_strMoreHexSend.resize(SENDMORE_ROWS, '0');
    }
    for (int r = 0; r < SENDMORE_ROWS; ++r) {
        const auto i = static_cast<std::size_t>(r);
        m_strString[i] = get(SENDMORE, RowKey("String", r), "", LONG);
        m_strStringHex[i] = get(SENDMORE, RowKey("StringHex", r), "", LONG);
        m_strStringDsp[i] = get(SENDMORE, RowKey("StringDsp", r), "", DESCRIPTION);
    }
    m_strCycSendTime = get(SENDMORE, "CycSendTime", "1000", DESCRIPTION);
    m_strReopenOnReturn = get(OPTIONS, "ReopenOnReturn", "0", SHORT);
    m_strTimeStamps = get(OPTIONS, "TimeStamps", "0", SHORT);
    m_strShareOn = get(SHARE, "On", "0", SHORT);
    m_strShareListen = get(SHARE, "Listen", "127.0.0.1:7000", LONG);
    m_strPlotGeometry = get(PLOT, "Geometry", "", DESCRIPTION);
    LoadNetPorts();
}

// Fills m_netPorts from the entries that pass every check. The others are reported and skipped,
// but stay in the file.
void SettingsRecord::LoadNetPorts() {
    const std::vector<int> devicePorts = MappedPortNumbers();
    std::vector<int> named; // the first entry of a number is the one the file's writes change
    for (const auto& [key, value] : m_store.Entries(NETPORTS_SECTION)) {
        const std::optional<int> port = NetPortKeyNumber(key);
        if (!port) {
            AddProblem(std::string("NETPORTS ") + key +
                       ": not a port name (COM1~COM1024): " + "left out");
            continue;
        }
        if (std::find(named.begin(), named.end(), *port) != named.end()) {
            AddProblem(std::string("NETPORTS ") + key + ": " + NetPortKey(*port) +
                       " named before: left out");
            continue;
        }
        // Noted before the entry is judged, so a later entry for the same number is left out even
        // when this one turns out unusable: after COM5 with a bad address, com5 with a good one is
        // not used.
        named.push_back(*port);
        if (const std::string problem = NetPortNumberProblem(*port, devicePorts);
            !problem.empty()) {
            AddProblem(problem + ": network port " + NetPortKey(*port) + " left out");
            continue;
        }
        if (const NetAddressResult address = ParseNetAddress(value); !address.address) {
            AddProblem(std::string("NETPORTS ") + key + ": " + address.error + ": left out");
            continue;
        }
        // Held as the file spells it, not in canonical form, which is why ChooseRunPortNumber
        // parses each address again before comparing.
        m_netPorts[*port] = value;
    }
}

// Goes through the setters, so the derived numbers and the store follow along with the texts.
// Network ports, options, share and plot settings are not touched.
void SettingsRecord::WriteDefaults() {
    SetPortNum("COM8");
    SetBitRate("115200");
    SetDataBits("8");
    SetStopBits("1");
    SetParity("None");
    SetBitRateList(DEFAULT_BIT_RATE_LIST);
    SetCmd("AUTO_CLEAR");
    SetLeftExpand("1");
    SetAutoClear("1");
    SetOpenFileDir("No File Selected");
    SetSendString0("Hello World 000");
    SetSendString1("Hello World 111");
    SetSendStringHex0("AA 55");
    SetSendStringHex1("55 AA");
    SetHexSend0("0");
    SetHexSend1("1");
    SetNewLineSend0("1");
    SetNewLineSend1("0");
    SetFileSend("1");
    SetAutoSendTime("100");
    SetFont(DEFAULT_FONT_TEXT);
    SetBackColor("16777215");
    for (int r = 0; r < SENDMORE_ROWS; ++r) {
        m_strMoreHexSend[static_cast<std::size_t>(r)] = '0';
        // The flags of all rows share one key, so the whole text is written, without the
        // comparison StoreIfChanged makes.
        WriteKey(SENDMORE, "HexSend", m_strMoreHexSend);
        SetString(r, "");
        SetStringHex(r, "");
        SetStringDsp(r, "");
    }
    SetCycSendTime("1000");
}

// Passing each loaded text through its own setter derives the numbers and publishes the command
// word. A value taken from the file is recognised by StoreIfChanged and not written back, while a
// key the file lacks is added with its default.
void SettingsRecord::ApplyLineSettings() {
    SetPortNum(m_strPortNum);
    SetBitRate(m_strBitRate);
    SetDataBits(m_strDataBits);
    SetStopBits(m_strStopBits);
    SetParity(m_strParity);
    SetCmd(m_strCmd);
}

void SettingsRecord::SetPortNum(std::string text) {
    // Both lines read text and so must come before it is moved into SetText.
    m_bPortUsed = text.find("used") != std::string::npos;
    // The trims remove sets of characters, not words: "COM3used" first loses C, O and M to give
    // "3used", then u, s, e and d to give "3".
    m_nPortNum = DecimalValue(TrimChars(TrimChars(text, "COM"), "used"));
    SetText(m_strPortNum, COM_SETTING, "PortNum", std::move(text), NAME);
    // Zero means that no network port waits to be stored. SetNetPort resets the mark on success,
    // so choosing the port again does not store the address a second time.
    if (m_runNetPort != 0 && m_nPortNum == m_runNetPort) {
        // The network port of the command line, now chosen in the window: stored with its
        // address, so that the next start finds it.
        if (const auto it = m_netPorts.find(m_nPortNum); it != m_netPorts.end()) {
            SetNetPort(m_nPortNum, it->second);
        }
    }
}

void SettingsRecord::SetBitRate(std::string text) {
    // A caller has to pass a usable rate: RecordRate takes part only in the comparison with the
    // file and does not correct the text given here.
    m_nBitRate = DecimalValue(text);
    SetText(m_strBitRate, COM_SETTING, "BitRate", std::move(text), NUMBER, RecordRate);
}

void SettingsRecord::SetDataBits(std::string text) {
    m_nDataBits = DecimalValue(text);
    SetText(m_strDataBits, COM_SETTING, "DataBits", std::move(text), SHORT, RecordDataBits);
}

void SettingsRecord::SetStopBits(std::string text) {
    // Stored before the member is normalised below: "1.5" goes to the file as given, while the
    // record then shows "1" with m_nStopBits at 0, the value for one stop bit.
    SetText(m_strStopBits, COM_SETTING, "StopBits", std::move(text), SHORT);
    if (m_strStopBits == "2") {
        m_nStopBits = 2;
    } else {
        m_nStopBits = 0;
        m_strStopBits = "1"; // the file keeps what was given
    }
}

void SettingsRecord::SetParity(std::string text) {
    static constexpr const char* NAMES[] = {"None", "Odd", "Even", "Mark", "Space"};
    // The number is the position in NAMES, so "Even" gives 2. The match is case-sensitive, and an
    // unknown name counts as None although its text is kept.
    m_nParity = 0;
    for (int i = 0; i < 5; ++i) {
        if (text == NAMES[i]) {
            m_nParity = i;
        }
    }
    SetText(m_strParity, COM_SETTING, "Parity", std::move(text), NAME);
}

void SettingsRecord::SetBitRateList(std::string text) {
    SetText(m_strBitRateList, COM_SETTING, "BitRateList", std::move(text), LONG);
}

// Two steps: SetCmdText changes the text and the file, and ApplyCmd then makes the new word
// visible to callers of CommandWord. After SetCmdText alone they still get the former word.
void SettingsRecord::SetCmd(std::string text) {
    SetCmdText(std::move(text));
    ApplyCmd();
}

void SettingsRecord::SetCmdText(std::string text) {
    if (text.empty()) {
        text = EMPTY_CMD_WORD;
    }
    // A longer text (only from a hand-edited file) is cut in the record: the word looked for is
    // what the record holds. The file keeps it whole until the user changes the word.
    m_strCmd = CommandWordOf(text);
    // Compares and stores the cut word, so a longer word in the file that cuts to the same one is
    // left whole.
    StoreIfChanged(CMD, "Cmd", m_strCmd, RecordCommandWord, CMD_MAX_BYTES);
}

void SettingsRecord::ApplyCmd() {
    // Bytes and length change under one lock, so a reader cannot pair the bytes of one word with
    // the length of another.
    std::lock_guard<std::mutex> guard(m_cmdLock);
    // Clears what a longer former word would leave behind the new one.
    m_cmdBytes.fill(0);
    // copy adds no terminating zero and knows nothing of the array's size, so the array has to
    // hold at least CMD_MAX_BYTES, the limit CommandWordOf applies.
    m_strCmd.copy(m_cmdBytes.data(), m_strCmd.size());
    m_nCmdLen = static_cast<int32_t>(m_strCmd.size());
}

// Returns a copy, so the lock is held only while copying and the caller's word does not change
// under it.
SettingsRecord::CommandWordCopy SettingsRecord::CommandWord() const {
    std::lock_guard<std::mutex> guard(m_cmdLock);
    return {m_cmdBytes, m_nCmdLen};
}

// This setter and those down to SetCycSendTime only keep and store the text: no number is derived,
// and the value is not checked.
void SettingsRecord::SetLeftExpand(std::string text) {
    SetText(m_strLeftExpand, CMD, "LeftExpand", std::move(text), SHORT);
}
void SettingsRecord::SetAutoClear(std::string text) {
    SetText(m_strAutoClear, CMD, "AutoClear", std::move(text), SHORT);
}
void SettingsRecord::SetOpenFileDir(std::string text) {
    SetText(m_strOpenFileDir, SEND, "OpenFileDir", std::move(text), PATH);
}
void SettingsRecord::SetSendString0(std::string text) {
    SetText(m_strSendString0, SEND, "SendString0", std::move(text), LONG);
}
void SettingsRecord::SetSendString1(std::string text) {
    SetText(m_strSendString1, SEND, "SendString1", std::move(text), LONG);
}
void SettingsRecord::SetSendStringHex0(std::string text) {
    SetText(m_strSendStringHex0, SEND, "SendStringHex0", std::move(text), LONG);
}
void SettingsRecord::SetSendStringHex1(std::string text) {
    SetText(m_strSendStringHex1, SEND, "SendStringHex1", std::move(text), LONG);
}
void SettingsRecord::SetHexSend0(std::string text) {
    SetText(m_strHexSend0, SEND, "HexSend0", std::move(text), SHORT);
}
void SettingsRecord::SetHexSend1(std::string text) {
    SetText(m_strHexSend1, SEND, "HexSend1", std::move(text), SHORT);
}
void SettingsRecord::SetNewLineSend0(std::string text) {
    SetText(m_strNewLineSend0, SEND, "NewLineSend0", std::move(text), SHORT);
}
void SettingsRecord::SetNewLineSend1(std::string text) {
    SetText(m_strNewLineSend1, SEND, "NewLineSend1", std::move(text), SHORT);
}
void SettingsRecord::SetFileSend(std::string text) {
    SetText(m_strFileSend, SEND, "FileSend", std::move(text), SHORT);
}
void SettingsRecord::SetAutoSendTime(std::string text) {
    SetText(m_strAutoSendTime, SEND, "AutoSendTime", std::move(text), PERIOD);
}
void SettingsRecord::SetFont(std::string text) {
    SetText(m_strFont, FONT, "Font", std::move(text), LONG);
}
void SettingsRecord::SetBackColor(std::string text) {
    SetText(m_strBackColor, BKCOLOR, "BackColor", std::move(text), NUMBER);
}
void SettingsRecord::SetCycSendTime(std::string text) {
    SetText(m_strCycSendTime, SENDMORE, "CycSendTime", std::move(text), DESCRIPTION);
}

void SettingsRecord::SetString(int row, std::string text) {
    // Rows out of range are ignored without a message. The check must come before the cast, which
    // would turn -1 into a huge index.
    if (ValidRow(row)) {
        SetText(m_strString[static_cast<std::size_t>(row)], SENDMORE, RowKey("String", row),
                std::move(text), LONG);
    }
}
void SettingsRecord::SetStringHex(int row, std::string text) {
    if (ValidRow(row)) {
        SetText(m_strStringHex[static_cast<std::size_t>(row)], SENDMORE, RowKey("StringHex", row),
                std::move(text), LONG);
    }
}
void SettingsRecord::SetStringDsp(int row, std::string text) {
    if (ValidRow(row)) {
        SetText(m_strStringDsp[static_cast<std::size_t>(row)], SENDMORE, RowKey("StringDsp", row),
                std::move(text), DESCRIPTION);
    }
}

void SettingsRecord::SetOption(std::string& member, const char* key, std::string text) {
    // Compares with the member first, so confirming a default does not add its key to the file;
    // SetText alone would write a key that is missing.
    if (text != member) {
        SetText(member, OPTIONS, key, std::move(text), SHORT);
    }
}

void SettingsRecord::SetReopenOnReturn(std::string text) {
    SetOption(m_strReopenOnReturn, "ReopenOnReturn", std::move(text));
}

// Without SetOption's comparison with the member, a call adds either key when the file lacks it,
// even with its default value.
void SettingsRecord::SetShare(bool on, std::string listen) {
    SetText(m_strShareListen, SHARE, "Listen", std::move(listen), LONG);
    SetText(m_strShareOn, SHARE, "On", on ? "1" : "0", SHORT);
}

void SettingsRecord::SetPlotGeometry(std::string text) {
    if (text != m_strPlotGeometry) {
        SetText(m_strPlotGeometry, PLOT, "Geometry", std::move(text), DESCRIPTION);
    }
}

void SettingsRecord::SetTimeStamps(std::string text) {
    SetOption(m_strTimeStamps, "TimeStamps", std::move(text));
}

// True when the rate is in the list afterwards, also when it was there before. False when the list
// is full or its text would grow too long; as the work is done on a copy, the list and the file
// then stay as they were.
bool SettingsRecord::AddBitRate(int32_t rate) {
    std::vector<int32_t> rates(m_baudList.begin(), m_baudList.begin() + m_nBaudCount);
    if (std::find(rates.begin(), rates.end(), rate) != rates.end()) {
        return true;
    }
    if (rates.size() >= MAX_BAUD_RATES) {
        return false;
    }
    // The rate goes before the first larger one: 19200 lands between 9600 and 115200. A list that
    // was not ascending is not sorted by this.
    rates.insert(std::find_if(rates.begin(), rates.end(), [rate](int32_t r) { return r > rate; }),
                 rate);
    std::string text;
    for (int32_t r : rates) {
        text += (text.empty() ? "" : ",") + std::to_string(r);
    }
    if (text.size() > LONG) {
        return false; // a load would cut it
    }
    // The text is rebuilt from the rates on offer, so entries dropped at start leave the file with
    // this write.
    SetBitRateList(text);
    // Parsing the new text again keeps the array, the count and the text in step.
    m_nBaudCount = ParseBitRateList(m_strBitRateList, m_baudList);
    return true;
}

// Returns why the port was refused, or an empty text on success. Both checks come before any
// change, so a refusal leaves the record and the file alone.
std::string SettingsRecord::SetNetPort(int port, std::string address) {
    if (std::string problem = NetPortNumberProblem(port, MappedPortNumbers()); !problem.empty()) {
        return problem;
    }
    const NetAddressResult parsed = ParseNetAddress(address);
    if (!parsed.address) {
        return parsed.error;
    }
    // The canonical form goes to both the file and the record, whatever spelling was given.
    std::string text = parsed.address->Text();
    WriteKey(NETPORTS_SECTION, NetPortKey(port), text);
    if (port == m_runNetPort) {
        m_runNetPort = 0; // in the file now
    }
    m_netPorts[port] = std::move(text);
    return {};
}

void SettingsRecord::RemoveNetPort(int port) {
    // The mark must go along with the entry, or it would name a port that m_netPorts no longer
    // has. The chosen port itself is not changed, even when it is this one.
    if (port == m_runNetPort) {
        m_runNetPort = 0;
    }
    m_netPorts.erase(port);
    m_store.Remove(NETPORTS_SECTION, NetPortKey(port));
}
