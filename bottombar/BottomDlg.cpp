/*
 * Runs the bottom bar's dialog: it turns the controls' notifications into changes of the shared
 * COMX settings, opens and closes the port, and sends the two lines or a file. Timers and a posted
 * command join the steps: a changed line setting closes the port and opens it again after a delay,
 * and a network port is connected in the background before OpenPort uses the connection. m_isOpen
 * decides which of these steps run, and the host is told of a new state by icon, status, title and
 * PortStateChanged. Edit texts set by the program go through SetEditText, whose m_settingText mark
 * lets the change handlers tell them from typing.
 */
#include "bottombar/BottomDlg.h"

#include "bottombar/BarLayout.h"
#include "bottombar/FileSend.h"
#include "bottombar/HexText.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/window/Prompts.h"
#include "receive/MyRichEdit.h"
#include "receive/ViewFormat.h"
#include "resources/Icons.h"
#include "serial/Comx.h"
#include "settings/CharFormat.h"
#include "settings/StoredText.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <cmath>
#include <vector>

namespace {

// g_pComx must point to the settings object before a CBottomDlg is built, because the constructor
// already reads it through here.
COMX& Comx() {
    return *g_pComx;
}

// Switches are stored as the texts "1" and "0". The readers compare with "1", so any other stored
// text counts as off.
const char* Flag(bool on) {
    return on ? "1" : "0";
}

// Keeps the order of the box, so an index found in the vector is also the index in the box.
std::vector<std::string> Items(const QComboBox* combo) {
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i) {
        items.push_back(combo->itemText(i).toStdString());
    }
    return items;
}

// Fills a line-setting list and selects the first item that begins with the stored text.
void FillList(QComboBox* combo, const std::vector<std::string>& items, const std::string& stored) {
    combo->clear();
    for (const std::string& item : items) {
        combo->addItem(QString::fromStdString(item));
    }
    // The items were added in the vector's order, so the index fits the box. A negative index, for
    // no match, leaves the box without a selection.
    combo->setCurrentIndex(FindItemPrefix(items, stored));
}

// Each entry brings its own line end, so ShowHelp can join them without a separator.
const char* const HELP_LINES[] = {
    "Thanks to Use Tarvo\r\n",
    "Special Tips:\r\n",
    ">>1.Checked CMD for\"Clear\" and \"Expand\" In Bottom Bar,when receive the Text CMD, Text "
    "Display Will Auto Clear or Window Will Auto Expand(if Window Shrinked)\r\n",
    ">>2.Click \">>\" in Right Bar, Window Will Shrink to Small Window\r\n",
    ">>3.Checked \"F\" in Right Bar, Receive Data Will Stored in File\r\n",
    ">>4.Checked \"H\" in Right Bar, Receive Data Will Showed in Hex\r\n",
    ">>5.Click \"^^\" or \"VV\"  in Right Bar, Bottom Config Window will Hide or Show\r\n",
    ">>6.Update Addr:\"README.md in the Tarvo source tree\" or search Tarvo in its README.md to "
    "read more\r\n",
    ">>7.Any Problem,please contact the maintainers named in README.md. thanks\r\n",
};

} // namespace

// The host is bound before OnInitDialog runs, since that already calls it with the port list text
// and the two command switches.
CBottomDlg::CBottomDlg(BottomBarHost& host, QWidget* parent) : Dialog(129, parent), m_host(host) {
    OnInitDialog();
}

// Brings the controls to the stored settings. The ports are listed before the configured one is
// looked up, and the check boxes are set before the edit texts, because the change handlers read
// the boxes to decide which setting a text belongs to.
void CBottomDlg::OnInitDialog() {
    COMX& c = Comx();
    // The designed size, which the layout never packs below.
    m_barWidth = width();
    m_barHeight = height();

    // Ports, and the configured one: the item that is it, else the first that begins
    // with it (COM1 stored: COM1, not COM10).
    ProbePorts(0, false);
    auto* ports = ControlAs<QComboBox>(IDC_PORT);
    const std::vector<std::string> items = Items(ports);
    int first = FindItemExact(items, c.m_strPortNum);
    if (first < 0) {
        first = FindItemPrefix(items, c.m_strPortNum);
    }
    // With neither kind of match, the selection left by ProbePorts stays instead of being cleared
    // by a negative index.
    if (first >= 0) {
        ports->setCurrentIndex(first);
    }

    // The configured port opens half a second after start.
    m_isOpen = false;
    // A held port is listed as its number with the word, such as "5 used". When that is the stored
    // choice, no opening at start is tried.
    if (c.m_strPortNum.find("used") == std::string::npos) {
        SetTimer(BAR_TIMER_OPEN, BAR_OPEN_AT_START_MS);
    }

    // The open button: the closed port's picture, on a raised button.
    SetButtonIcon(IDC_OPEN, ICON_OPEN_BUTTON_CLOSED);
    ControlAs<QPushButton>(IDC_OPEN)->setFlat(false);

    // Line settings.
    std::vector<std::string> rates;
    // Only the first m_nBaudCount entries of the table are in use.
    for (int i = 0; i < c.m_nBaudCount; ++i) {
        rates.push_back(std::to_string(c.m_baudList[static_cast<std::size_t>(i)]));
    }
    auto* baud = ControlAs<QComboBox>(IDC_BAUD);
    FillList(baud, rates, c.m_strBitRate);
    // Any rate may be typed too; it is looked at on Enter or when the box is left, never
    // completed from the list while typing (1920 must not become 19200).
    baud->setEditable(true);
    baud->setInsertPolicy(QComboBox::NoInsert);
    baud->setCompleter(nullptr);
    connect(baud->lineEdit(), &QLineEdit::editingFinished, this, [this] { OnRateTyped(); });
    FillList(ControlAs<QComboBox>(IDC_PARITY), {"None", "Odd", "Even", "Mark", "Space"},
             c.m_strParity);
    FillList(ControlAs<QComboBox>(IDC_DATA_BITS), {"5", "6", "7", "8"}, c.m_strDataBits);
    FillList(ControlAs<QComboBox>(IDC_STOP_BITS), {"1", "2"}, c.m_strStopBits);

    // Brings the key presses of both lines to eventFilter, which turns Up and Down into a walk
    // through the sent texts.
    Control(IDC_LINE1)->installEventFilter(this);
    Control(IDC_LINE2)->installEventFilter(this);

    // Check boxes and the command word, line 1 and file mode, line 2 and the period.
    SetChecked(IDC_CMD_CLEAR, c.m_strAutoClear == "1");
    SetChecked(IDC_CMD_EXPAND, c.m_strLeftExpand == "1");
    // The host gets the stored state of both switches here; after a click, OnCommand passes on the
    // new one.
    m_host.SetCommandClears(c.m_strAutoClear == "1");
    m_host.SetCommandExpands(c.m_strLeftExpand == "1");
    if (!c.m_strCmd.empty()) {
        SetEditText(IDC_CMD, ShownText(c.m_strCmd));
    }
    // The send lines' stored texts: each text shown runs its change handler as typing would. The
    // window is not shown yet, so a refused stored text gets no box (its nested event loop would
    // run the opening timer before the main window has its send panel).
    m_quietRefusals = true;
    RestoreSendLines();
    m_quietRefusals = false;
}

// The stored texts are copied into locals and the boxes set before any edit is filled, because
// filling an edit can run OnEditChange, which reads those boxes and writes the same settings.
void CBottomDlg::RestoreSendLines() {
    COMX& c = Comx();
    const bool hex1 = c.m_strHexSend0 == "1";
    SetChecked(IDC_HEX1, hex1);
    SetChecked(IDC_NEWLINE1, c.m_strNewLineSend0 == "1");
    std::string line1 = hex1 ? c.m_strSendStringHex0 : c.m_strSendString0;
    const bool fileMode = c.m_strFileSend == "1";
    SetChecked(IDC_FILE_SEND, fileMode);
    // The path takes precedence over both send texts. The hex box keeps its stored state
    // meanwhile, so that leaving file mode finds the right text again.
    if (fileMode) {
        line1 = c.m_strOpenFileDir;
    }
    EnableControl(IDC_CHOOSE_FILE, fileMode);
    // File mode protects its path: HexSend and NewLine of line 1 do not apply to it.
    EnableControl(IDC_HEX1, !fileMode);
    EnableControl(IDC_NEWLINE1, !fileMode);
    // QLineEdit cuts a text to the limit in force when it is set, so the limit has to come before
    // the text.
    SetLine1Limit(fileMode);

    const bool hex2 = c.m_strHexSend1 == "1";
    SetChecked(IDC_HEX2, hex2);
    SetChecked(IDC_NEWLINE2, c.m_strNewLineSend1 == "1");
    const std::string line2 = hex2 ? c.m_strSendStringHex1 : c.m_strSendString1;
    const std::string period = c.m_strAutoSendTime;

    SetEditText(IDC_LINE1, ShownText(line1));
    SetEditText(IDC_LINE2, ShownText(line2));
    if (!period.empty()) {
        SetEditText(IDC_PERIOD, ShownText(period));
    }
}

// The mark makes the handlers skip the checks meant for typing, leave history browsing alone, and
// apply a period or command word without waiting for a pause. The previous value is put back
// rather than false, so that a nested call does not end the mark of the outer one.
void CBottomDlg::SetEditText(int id, const QString& text) {
    const bool wasSetting = m_settingText;
    m_settingText = true;
    SetControlText(id, text);
    m_settingText = wasSetting;
}

// Gives StoredBytes the shown text together with the bytes stored for it and the edit's length
// limit. The limit is -1 when the control is not a QLineEdit.
std::string CBottomDlg::EditBytes(int id, const std::string& stored) const {
    const auto* edit = ControlAs<QLineEdit>(id);
    return StoredBytes(Text(id), stored, edit != nullptr ? edit->maxLength() : -1);
}

std::string CBottomDlg::LineBytes(int editId) const {
    COMX& c = Comx();
    if (editId == IDC_LINE1) {
        return EditBytes(editId, IsChecked(IDC_HEX1) ? c.m_strSendStringHex0 : c.m_strSendString0);
    }
    return EditBytes(editId, IsChecked(IDC_HEX2) ? c.m_strSendStringHex1 : c.m_strSendString1);
}

void CBottomDlg::SetLine1Limit(bool fileMode) {
    const bool wasSetting = m_settingText;
    m_settingText = true; // a shorter limit cuts the text: not an edit of the user's
    ControlAs<QLineEdit>(IDC_LINE1)->setMaxLength(fileMode ? LINE_PATH_LIMIT : LINE_TEXT_LIMIT);
    m_settingText = wasSetting;
}

void CBottomDlg::SetButtonIcon(int id, int iconId) {
    if (auto* button = ControlAs<QAbstractButton>(id)) {
        button->setIcon(ProgramIcon(iconId));
        button->setIconSize(QSize(16, 16));
        // A QIcon does not tell which number it was made from; the property keeps that readable on
        // the button.
        button->setProperty("iconId", iconId);
    }
}

// ---- Ports -------------------------------------------------------------------------------

bool CBottomDlg::ProbePorts(int port, bool arrival) {
    // Port 0 scans the numbers 1 to PORT_TABLE_SIZE - 1. Another number derives the new table from
    // the old one and the reported arrival or removal, without a probe. The result tells whether
    // the box was filled anew.
    COMX& c = Comx();
    PortTable table{};
    // Starts as a copy, because a single arrival replaces one entry and the other ports must keep
    // their tooltips.
    std::array<std::string, PORT_TABLE_SIZE> detail = m_portDetail;
    if (port == 0) {
        const bool engineOpen = c.IsOpen();
        for (int n = 1; n < PORT_TABLE_SIZE; ++n) {
            const PortProbe probe = ProbePort(n);
            // The last argument is true only for the port this program has open itself.
            table[static_cast<std::size_t>(n)] =
                PortEntry(n, probe.presence, engineOpen && n == c.m_nPortNum);
            detail[static_cast<std::size_t>(n)] = probe.detail;
        }
    } else {
        table = PortTableAfterChange(m_portTable, port, arrival);
        // Entry 0 is no port, and numbers from PORT_TABLE_SIZE on have no entry to write to.
        if (arrival && port >= 1 && port < PORT_TABLE_SIZE) {
            // Not probed: the map tells where it is.
            detail[static_cast<std::size_t>(port)] = PortDevicePath(port);
        }
    }
    // Without a change the box is not touched, which keeps its selection. The new details are
    // dropped as well, so the tooltips change only together with the table or the network ports.
    if (table == m_portTable && c.m_netPorts == m_netListed) {
        return false;
    }
    m_portTable = table;
    m_portDetail = detail;
    m_netListed = c.m_netPorts;

    auto* list = ControlAs<QComboBox>(IDC_PORT);
    list->clear();
    // Repeats the texts of the box in the same order, through all three loops below, so that an
    // index found here can be selected in the box.
    std::vector<std::string> texts;
    for (const PortListItem& item : PortListItems(m_portTable)) {
        list->addItem(QString::fromStdString(item.text));
        list->setItemData(list->count() - 1,
                          QString::fromStdString(m_portDetail[static_cast<std::size_t>(item.port)]),
                          Qt::ToolTipRole);
        texts.push_back(item.text);
    }
    // A device named on the command line under a number beyond the scan is listed as it is.
    for (const auto& [port, path] : RunDevicePorts()) {
        if (port >= PORT_TABLE_SIZE) {
            texts.push_back("COM" + std::to_string(port));
            list->addItem(QString::fromStdString(texts.back()));
            list->setItemData(list->count() - 1, QString::fromStdString(path), Qt::ToolTipRole);
        }
    }
    // Network ports are listed without connecting: a connection raises the remote DTR and RTS,
    // which resets many boards.
    for (const auto& [port, address] : m_netListed) {
        texts.push_back("COM" + std::to_string(port));
        list->addItem(QString::fromStdString(texts.back()));
        list->setItemData(list->count() - 1, QString::fromStdString(address), Qt::ToolTipRole);
    }
    // Made from the scanned table alone; network ports and devices beyond the scan are in the box
    // but not passed to this label.
    m_portListText = PortListLabel(m_portTable);
    int current = FindItemExact(texts, c.m_strPortNum);
    // The number is checked against the table's range before it is used as an index, since a port
    // beyond the scan can be chosen too. For port 7 the text looked for is "7 used".
    if (current < 0 && c.m_nPortNum > 0 && c.m_nPortNum < PORT_TABLE_SIZE &&
        PortEntryUsed(m_portTable[static_cast<std::size_t>(c.m_nPortNum)])) {
        // The chosen port is held by another program now: the box shows it as such rather
        // than nothing.
        current = FindItemExact(texts, std::to_string(c.m_nPortNum) + " used");
    }
    list->setCurrentIndex(current);
    m_host.SetPortListText(QString::fromStdString(m_portListText));
    return true;
}

// Returns whether the port is open afterwards. False may also mean that a network connect has just
// been started; OnNetConnected then calls here again with the connection ready. With quietFailure,
// a used port or a failed open leaves status and title as they are, which suits the automatic
// tries.
bool CBottomDlg::OpenPort(bool quietFailure) {
    if (m_isOpen) {
        return true;
    }
    COMX& c = Comx();
    BottomBarHost& main = m_host;
    const int port = c.m_nPortNum;
    const std::string* address = NetAddressText(port);
    // A prepared connection counts only for the port it was made for. This is settled before the
    // hand-over, because the branches below still need the answer after the move.
    const bool connected = address != nullptr && m_netPrepared && m_netPreparedPort == port;
    if (connected && !c.m_bPortUsed) {
        c.SetPreparedPort(std::move(m_netPrepared)); // the connection made for this open
    }
    // A used port is reported without trying to open it. This branch does not return after setting
    // its texts, but shares the host calls at the end with the successful one.
    if (c.m_bPortUsed) {
        if (quietFailure) {
            return false;
        }
        m_statusText = QStringLiteral("COM%1 Is Used,Can't Open!!!,").arg(port);
        m_titleText = QStringLiteral("Tarvo[%1 Fail]").arg(port);
        EnableSendControls(false);
    } else if (address != nullptr && !connected) {
        // Connected in the background first; the open follows when the connect is done.
        StartNetConnect(port, *address, quietFailure);
        return false;
    } else if (c.Open(port, static_cast<uint32_t>(c.m_nBitRate), static_cast<uint8_t>(c.m_nParity),
                      static_cast<uint8_t>(c.m_nDataBits), static_cast<uint8_t>(c.m_nStopBits))) {
        SetButtonIcon(IDC_OPEN, ICON_OPEN_BUTTON_OPEN);
        main.SetPortStateIcon(main.RxPaused() ? ICON_PORT_PAUSED : ICON_PORT_OPEN);
        main.RunTitleAnimation(true);
        m_isOpen = true;
        m_statusText = QStringLiteral("COM%1 Opened,%2,%3,%4,%5")
                           .arg(port)
                           .arg(c.m_nBitRate)
                           .arg(c.m_nDataBits)
                           .arg(QString::fromStdString(c.m_strStopBits))
                           .arg(c.m_nParity);
        EnableSendControls(true);
        m_titleText = QStringLiteral("Tarvo[%1,%2]").arg(port).arg(c.m_nBitRate);
        // A new open starts with reception running. TogglePause switches either way, so it is
        // called only while the pause is on.
        if (main.RxPaused()) {
            main.TogglePause();
        }
        // No return is awaited once the port is open, so a later arrival notice does not start a
        // reopening.
        m_portReturn.Forget();
    } else {
        if (!quietFailure) {
            // Only a device port can have a local holder to look up. HeldBy may also refill the
            // port list on the way.
            ShowOpenFailed(port, address == nullptr ? HeldBy(port) : QString());
        }
        return false;
    }
    main.SetStatusText(m_statusText);
    main.SetMainTitle(m_titleText);
    main.PortStateChanged();
    // Still false after the branch for a used port.
    return m_isOpen;
}

// Probes the port afresh after a failed open. The text is empty when the port is not held, so the
// status then ends without a reason.
QString CBottomDlg::HeldBy(int port) {
    const PortProbe probe = ProbePort(port);
    if (probe.presence != PortPresence::Held) {
        return {};
    }
    // Held since the last scan: the list says so at once.
    ProbePorts(0, false);
    return QString::fromStdString(probe.detail);
}

// Puts the buttons, icon, texts and m_isOpen into the closed state together. A network port with a
// bad address or a failed connect, which never got as far as COMX's Open, thus ends like a device
// port that would not open.
void CBottomDlg::ShowOpenFailed(int port, const QString& reason) {
    BottomBarHost& main = m_host;
    SetButtonIcon(IDC_OPEN, ICON_OPEN_BUTTON_CLOSED);
    main.SetPortStateIcon(ICON_PORT_CLOSED);
    main.RunTitleAnimation(false);
    m_isOpen = false;
    m_statusText = QStringLiteral("COM%1 Open Failed!!!,%2").arg(port).arg(reason);
    m_titleText = QStringLiteral("Tarvo[%1 Fail]").arg(port);
    // The controls and m_isOpen are set before PortStateChanged, so the host finds the new state
    // when it is told.
    EnableSendControls(false);
    main.SetStatusText(m_statusText);
    main.SetMainTitle(m_titleText);
    main.PortStateChanged();
}

// ---- Network ports --------------------------------------------------------------------------

const std::string* CBottomDlg::NetAddressText(int port) const {
    const auto& ports = Comx().m_netPorts;
    const auto it = ports.find(port);
    // Null marks a device port throughout this class. The pointer leads into m_netPorts itself and
    // holds only as long as that entry stays.
    return it != ports.end() ? &it->second : nullptr;
}

void CBottomDlg::StartNetConnect(int port, const std::string& address, bool quiet) {
    // A connect already under way to this port is left to finish, so that repeated clicks or tries
    // do not start it over.
    if (m_net.ConnectingTo(port)) {
        return;
    }
    const NetAddressResult parsed = ParseNetAddress(address);
    if (!parsed.address) {
        // Shown even when quiet: another try with the same address text would fail in the same
        // way.
        ShowOpenFailed(port, QString::fromStdString(parsed.error));
        return;
    }
    // The callback does nothing but post the command; OnCommand then lets OnNetConnected take the
    // outcome.
    m_net.Connect(port, *parsed.address, [this] { PostCommand(BAR_NET_CONNECTED); });
    if (!quiet) {
        m_statusText = QStringLiteral("COM%1 Connecting to %2...")
                           .arg(port)
                           .arg(QString::fromStdString(parsed.address->Text()));
        m_host.SetStatusText(m_statusText);
    }
}

void CBottomDlg::OnNetConnected() {
    COMX& c = Comx();
    // Taken before the tests, so that an outcome no longer wanted is dropped with this local
    // instead of waiting for a later call.
    NetPortLink::Outcome outcome = m_net.Take((c.Options() & CnComm::OPT_OVERLAPPED) != 0);
    if (outcome.port == 0 || outcome.port != c.m_nPortNum || m_isOpen) {
        return; // another port chosen meanwhile, or opened already
    }
    const int port = outcome.port;
    if (outcome.opened) {
        // Both members must be set before OpenPort, which would otherwise find no connection for
        // this port and start another connect.
        m_netPrepared = std::move(outcome.opened);
        m_netPreparedPort = port;
        if (OpenPort(m_netReturning)) {
            if (m_netReturning) {
                m_host.ShowStatusFor(QStringLiteral("COM%1 Returned, Reopened").arg(port), 5000);
            }
            m_netReturning = false;
            m_net.ResetRetry();
            return;
        }
        // OpenPort did not succeed, so a connection it may have left is dropped and the next open
        // makes its own.
        m_netPrepared.reset();
    }
    if (m_netReturning) {
        // The notice outlasts the wait by a second: with a wait of 2000 ms it is shown for 3000
        // ms, so it is still there when the next try begins.
        const int wait = m_net.NextRetryMs();
        m_host.ShowStatusFor(QStringLiteral("COM%1 Gone, Reopens When It Returns (%2)")
                                 .arg(port)
                                 .arg(QString::fromStdString(outcome.error)),
                             wait + 1000);
        SetTimer(BAR_TIMER_NET_RETRY, wait);
        return;
    }
    ShowOpenFailed(port, QString::fromStdString(outcome.error));
}

void CBottomDlg::PortLost(int port) {
    if (NetAddressText(port) == nullptr || port != Comx().m_nPortNum) {
        return; // a device port: the device watch tells
    }
    // Kept from before ClosePort, which clears m_isOpen. A port that was not open is not waited
    // for.
    const bool wasOpen = m_isOpen;
    ClosePort();
    if (!wasOpen) {
        return;
    }
    if (Comx().m_strReopenOnReturn == "1") {
        // Must come after ClosePort, whose CancelNetConnect clears this mark and stops the retry
        // timer.
        m_netReturning = true;
        m_net.ResetRetry();
        m_host.ShowStatusFor(QStringLiteral("COM%1 Gone, Reopens When It Returns").arg(port), 5000);
        SetTimer(BAR_TIMER_NET_RETRY, m_net.NextRetryMs());
    } else {
        m_host.ShowStatusFor(QStringLiteral("COM%1 Gone").arg(port), 5000);
    }
}

void CBottomDlg::TryNetReturn() {
    // Stopping the timer first makes it run once. The next try is set only by OnNetConnected,
    // after this one has failed.
    KillTimer(BAR_TIMER_NET_RETRY);
    COMX& c = Comx();
    const std::string* address = NetAddressText(c.m_nPortNum);
    // The wait ends if the port was opened meanwhile, a device port was chosen, or reopening was
    // switched off.
    if (m_isOpen || !m_netReturning || address == nullptr || c.m_strReopenOnReturn != "1") {
        m_netReturning = false;
        return;
    }
    StartNetConnect(c.m_nPortNum, *address, true);
}

// Ends everything that could still open a network port by itself: the running connect, a
// connection made but not used, and the wait for a return with its timer.
void CBottomDlg::CancelNetConnect() {
    m_net.Cancel();
    m_netPrepared.reset();
    m_netReturning = false;
    KillTimer(BAR_TIMER_NET_RETRY);
}

void CBottomDlg::ClosePort() {
    // Done even when the port is closed already, so that closing also stops a connect or a
    // reopening still under way.
    CancelNetConnect();
    if (!m_isOpen) {
        return;
    }
    // Cleared before the host is told anything, so a call that leads back here stops at the test
    // above.
    m_isOpen = false;
    COMX& c = Comx();
    BottomBarHost& main = m_host;
    SetButtonIcon(IDC_OPEN, ICON_OPEN_BUTTON_CLOSED);
    main.SetPortStateIcon(ICON_PORT_CLOSED);
    main.RunTitleAnimation(false);
    // Kept as the status, so that a temporary text gives way to the closed port again.
    m_statusText = QStringLiteral("COM%1 Close\n,").arg(c.m_nPortNum);
    main.SetStatusText(m_statusText);
    m_titleText = QStringLiteral("Tarvo[%1 Closed]").arg(c.m_nPortNum);
    main.SetMainTitle(m_titleText);
    EnableSendControls(false);
    // Auto-send ends with the port: the box is cleared and the host stopped, so a later open does
    // not go on sending by itself.
    if (IsChecked(IDC_AUTO_SEND)) {
        SetChecked(IDC_AUTO_SEND, false);
        main.StopAutoSend();
        EnableControl(IDC_SEND1, true);
    }
    // Comes after auto-send has been stopped and before PortStateChanged, so that the host finds
    // the port closed.
    c.Close(500);
    main.PortStateChanged();
}

void CBottomDlg::PortGone(int port) {
    const bool wasOpen = m_isOpen;
    ClosePort();
    // Noted for a closed port too; wasOpen, read before ClosePort, tells the two cases apart.
    m_portReturn.Gone(port, wasOpen);
    if (wasOpen && Comx().m_strReopenOnReturn == "1") {
        m_host.ShowStatusFor(QStringLiteral("COM%1 Gone, Reopens When It Returns").arg(port), 5000);
    }
}

void CBottomDlg::PortArrived(int port) {
    COMX& c = Comx();
    // While a port is open, or when the port is not the awaited one, an arrival changes nothing
    // here.
    if (m_isOpen || port != m_portReturn.Awaited()) {
        return;
    }
    if (!m_portReturn.IsReturn(port, c.m_nPortNum, c.m_strReopenOnReturn == "1")) {
        m_portReturn.Forget(); // back, and not to be reopened: it is the user's to open now
        return;
    }
    m_returnTries = 0;
    // The port is not opened within the arrival notice. TryReturnedPort does it from the timer and
    // sets the timer again after a failed try.
    SetTimer(BAR_TIMER_RETURN, BAR_RETURN_FIRST_MS);
}

void CBottomDlg::TryReturnedPort() {
    KillTimer(BAR_TIMER_RETURN);
    COMX& c = Comx();
    const int port = m_portReturn.Awaited();
    if (m_isOpen || !m_portReturn.IsReturn(port, c.m_nPortNum, c.m_strReopenOnReturn == "1")) {
        return; // opened meanwhile, another port chosen, or reopening switched off
    }
    // The tries before the last fail quietly: only the last failure is shown.
    const bool last = ++m_returnTries >= BAR_RETURN_TRIES;
    if (OpenPort(!last)) {
        m_host.ShowStatusFor(QStringLiteral("COM%1 Returned, Reopened").arg(port), 5000);
    } else if (!last) {
        SetTimer(BAR_TIMER_RETURN, BAR_RETURN_RETRY_MS);
    }
}

void CBottomDlg::EnableSendControls(bool on) {
    const bool filing = m_host.FileSending();
    const bool fileMode = IsChecked(IDC_FILE_SEND);
    // Auto-send in file mode leaves line 1 to the timer's line 2.
    EnableControl(IDC_SEND1, on && (filing || !(fileMode && IsChecked(IDC_AUTO_SEND))));
    SetControlText(IDC_SEND1, filing ? QStringLiteral("Stop") : QStringLiteral("Send"));
    EnableControl(IDC_SEND2, on && !filing);
    EnableControl(IDC_AUTO_SEND, on && !filing);
    // Does not depend on the port: file mode can be chosen while it is closed.
    EnableControl(IDC_FILE_SEND, !filing);
    EnableControl(IDC_SEND_MORE, on);
    // The panel's rows may send meanwhile: each of their writes goes between two chunks.
    m_host.EnablePanelSending(on);
}

// ---- Notifications --------------------------------------------------------------------------

void CBottomDlg::OnTimer(int id) {
    // Each branch kills its timer before doing its work, so one SetTimer leads to one run.
    switch (id) {
    case BAR_TIMER_PERIOD:
        ApplyPeriod();
        break;
    case BAR_TIMER_CMD:
        ApplyCmd();
        break;
    case BAR_TIMER_RETURN:
        TryReturnedPort();
        break;
    case BAR_TIMER_NET_RETRY:
        TryNetReturn();
        break;
    default: // the one-shot opening
        KillTimer(BAR_TIMER_OPEN);
        OpenPort();
        break;
    }
}

void CBottomDlg::OnSelChange(int id) {
    ApplyLineSetting(id, TextUtf8(id));
}

void CBottomDlg::ApplyLineSetting(int id, const std::string& text) {
    COMX& c = Comx();
    // Closed before the setting changes, so that the status and title still name the port that was
    // open and the settings do not change under an open port.
    ClosePort();
    switch (id) {
    case IDC_PORT:
        c.SetPortNum(text);
        break;
    case IDC_BAUD:
        c.SetBitRate(text);
        break;
    case IDC_DATA_BITS:
        c.SetDataBits(text);
        break;
    case IDC_STOP_BITS:
        c.SetStopBits(text);
        break;
    case IDC_PARITY:
        c.SetParity(text);
        break;
    default:
        return;
    }
    // The opening follows even when the port was closed before the change. It shares its timer
    // with the opening at start, so several changes in quick succession end in one open.
    SetTimer(BAR_TIMER_OPEN, BAR_REOPEN_MS);
}

void CBottomDlg::OnCommand(int id) {
    COMX& c = Comx();
    switch (id) {
    // Not a control: StartNetConnect's callback posts this command when the connect is done.
    case BAR_NET_CONNECTED:
        OnNetConnected();
        break;
    case IDC_OPEN:
        if (m_isOpen) {
            ClosePort();
        } else {
            OpenPort();
        }
        break;
    case IDC_CMD_CLEAR:
        c.SetAutoClear(Flag(IsChecked(id)));
        m_host.SetCommandClears(IsChecked(id));
        break;
    case IDC_CMD_EXPAND:
        c.SetLeftExpand(Flag(IsChecked(id)));
        m_host.SetCommandExpands(IsChecked(id));
        break;
    case IDC_HEX1:
        OnHexToggle(1);
        break;
    case IDC_HEX2:
        OnHexToggle(2);
        break;
    case IDC_NEWLINE1:
        c.SetNewLineSend0(Flag(IsChecked(id)));
        break;
    case IDC_NEWLINE2:
        c.SetNewLineSend1(Flag(IsChecked(id)));
        break;
    case IDC_FILE_SEND:
        OnFileSendToggle();
        break;
    case IDC_AUTO_SEND:
        OnAutoSendToggle();
        break;
    case IDC_CHOOSE_FILE:
        ChooseSendFile();
        break;
    case IDC_SEND1: {
        // Read before SendLine1, which may start or stop a file. Neither a path nor a click on
        // Stop may get into the line's history.
        const bool lineSend = !m_host.FileSending() && !IsChecked(IDC_FILE_SEND);
        SendLine1();
        if (lineSend) {
            RememberSent(IDC_LINE1);
        }
        break;
    }
    case IDC_SEND2:
        SendLine2();
        RememberSent(IDC_LINE2);
        break;
    case IDC_FONT:
        ChooseViewFont();
        break;
    case IDC_BK_COLOR:
        ChooseBackColor();
        break;
    case IDC_HELP:
        ShowHelp();
        break;
    case IDC_CLEAR:
        m_host.ClearReceive();
        break;
    case IDC_SEND_MORE:
        ToggleSendMore();
        break;
    default:
        break;
    }
}

// The edit is put right before the box opens, since events go on being handled while the box waits
// for its answer.
void CBottomDlg::RefuseInput(int editId, const char* warning) {
    // The whole change goes, however it came (typed, pasted, dropped), and the caret returns.
    RefuseEditText(editId);
    if (m_quietRefusals) {
        return; // a stored text restored before the window is shown: no box
    }
    ShowMessage(this, QString::fromUtf8(warning), QString::fromUtf8(INPUT_WARNING_CAPTION),
                MessageIcon::Warning);
}

// A text set by the program is accepted unchecked, a typed one is checked against the last
// accepted text. After false the edit has already been put back, and the caller must not store
// anything.
bool CBottomDlg::AcceptHexChange(int editId) {
    if (m_settingText || CheckHexChange(AcceptedEditText(editId).toStdString(), TextUtf8(editId))) {
        AcceptEditText(editId);
        return true;
    }
    RefuseInput(editId, HEX_INPUT_WARNING);
    return false;
}

// An accepted change passes through AcceptEditText on each way, because that text is what the next
// change is compared with and what a refusal goes back to.
void CBottomDlg::OnEditChange(int id) {
    COMX& c = Comx();
    switch (id) {
    case IDC_LINE1:
        // Without this branch, the path would be stored over the line's send text. A typed path is
        // used for sending but not stored; ChooseSendFile stores the one it chose.
        if (IsChecked(IDC_FILE_SEND)) {
            AcceptEditText(id);
            return; // a path, not a send text
        }
        // Typing ends a walk through the history. A text recalled by RecallSent arrives with the
        // mark set and must not end it.
        if (!m_settingText) {
            History(id).StopBrowsing();
        }
        if (!IsChecked(IDC_HEX1)) {
            AcceptEditText(id);
            c.SetSendString0(EditBytes(id, c.m_strSendString0));
        } else if (AcceptHexChange(id)) {
            c.SetSendStringHex0(EditBytes(id, c.m_strSendStringHex0));
        }
        break;
    case IDC_LINE2:
        if (!m_settingText) {
            History(id).StopBrowsing();
        }
        if (!IsChecked(IDC_HEX2)) {
            AcceptEditText(id);
            c.SetSendString1(EditBytes(id, c.m_strSendString1));
        } else if (AcceptHexChange(id)) {
            c.SetSendStringHex1(EditBytes(id, c.m_strSendStringHex1));
        }
        break;
    case IDC_PERIOD:
        OnPeriodChange();
        break;
    case IDC_CMD:
        // Stored at once; looked for once typing pauses, on Enter or when the edit is left, so
        // that a half-typed word does not clear the view.
        AcceptEditText(id);
        c.SetCmdText(EditBytes(id, c.m_strCmd));
        // Tells OnEditDone that a word still waits for its timer.
        m_cmdPending = true;
        if (m_settingText) {
            ApplyCmd();
        } else {
            SetTimer(BAR_TIMER_CMD, BAR_SETTLE_MS);
        }
        break;
    default:
        break;
    }
}

// Enter or leaving the edit applies a waiting value at once. ApplyPeriod and ApplyCmd kill the
// timer and clear the mark, so the same change is not taken a second time; without a waiting
// change nothing happens.
void CBottomDlg::OnEditDone(int id) {
    if (id == IDC_PERIOD && m_periodPending) {
        ApplyPeriod();
    } else if (id == IDC_CMD && m_cmdPending) {
        ApplyCmd();
    }
}

void CBottomDlg::ApplyCmd() {
    KillTimer(BAR_TIMER_CMD);
    m_cmdPending = false;
    Comx().ApplyCmd();
}

// ---- Send lines -----------------------------------------------------------------------------

void CBottomDlg::OnHexToggle(int line) {
    COMX& c = Comx();
    const std::size_t first = line == 1 ? 0 : 2;
    m_history[first].StopBrowsing();
    m_history[first + 1].StopBrowsing();
    if (line == 1) {
        const bool hex = IsChecked(IDC_HEX1);
        c.SetHexSend0(Flag(hex));
        if (IsChecked(IDC_FILE_SEND)) {
            return; // the line holds the path; it shows the send text again after file mode
        }
        // The box already has its new state, so when this text runs the change handler it is
        // stored back where it came from and not over the other format's text.
        SetEditText(IDC_LINE1, ShownText(hex ? c.m_strSendStringHex0 : c.m_strSendString0));
    } else {
        const bool hex = IsChecked(IDC_HEX2);
        const std::string text = hex ? c.m_strSendStringHex1 : c.m_strSendString1;
        c.SetHexSend1(Flag(hex));
        SetEditText(IDC_LINE2, ShownText(text));
    }
}

void CBottomDlg::SendLine(int editId, int hexId, int newLineId) {
    // The stored bytes as they are (a text from a Windows system stays in its code page).
    const std::string text = LineBytes(editId);
    if (IsChecked(hexId)) {
        // The extra byte keeps the buffer from being empty for an empty line. A text such as "41
        // 42", five characters long, gets six bytes of room.
        std::vector<unsigned char> bytes(text.size() + 1);
        const int n = ParseHexText(bytes.data(), text);
        // With no bytes parsed, nothing is transmitted.
        if (n > 0) {
            Transmit(bytes.data(), static_cast<uint32_t>(n));
        }
    } else {
        if (!text.empty()) {
            Transmit(text.data(), static_cast<uint32_t>(text.size()));
        }
        // The line end is a write of its own and also goes out after an empty text, so an empty
        // line with the box ticked sends just these two bytes. Hex lines ignore the box.
        if (IsChecked(newLineId)) {
            Transmit("\r\n", 2);
        }
    }
    m_host.UpdateTxCount();
}

// One button with three meanings, tested in this order. The running file comes first because the
// file box stays ticked while it goes out; a click would otherwise begin the file again instead of
// stopping it.
void CBottomDlg::SendLine1() {
    if (m_host.FileSending()) {
        m_host.StopFileSend();
        return;
    }
    if (IsChecked(IDC_FILE_SEND)) {
        SendFileFromLine1();
        return;
    }
    SendLine(IDC_LINE1, IDC_HEX1, IDC_NEWLINE1);
}

void CBottomDlg::SendLine2() {
    SendLine(IDC_LINE2, IDC_HEX2, IDC_NEWLINE2);
}

void CBottomDlg::OnAutoSendToggle() {
    BottomBarHost& main = m_host;
    UpdateSendControls();
    if (IsChecked(IDC_AUTO_SEND)) {
        const int32_t period = DecimalValue(TextUtf8(IDC_PERIOD));
        // A period below 1 starts nothing, though the box stays ticked. ApplyPeriod starts the
        // sending once a period of at least 1 has been entered.
        if (Comx().IsOpen() && period >= 1) {
            main.StartAutoSend(period);
        }
    } else {
        main.StopAutoSend();
    }
}

void CBottomDlg::OnPeriodChange() {
    const std::string text = TextUtf8(IDC_PERIOD);
    // A text set by the program is judged by itself, a typed one together with the last accepted
    // text.
    const PeriodInput input =
        m_settingText ? CheckPeriodInput(text)
                      : CheckPeriodChange(AcceptedEditText(IDC_PERIOD).toStdString(), text);
    // Emptying the edit is allowed as a step towards a new number, but it is neither stored nor
    // applied: the setting keeps the last period.
    if (input.result == PeriodInput::Empty) {
        AcceptEditText(IDC_PERIOD);
        return;
    }
    if (input.result == PeriodInput::Refused) {
        RefuseInput(IDC_PERIOD, PERIOD_INPUT_WARNING);
        return;
    }
    AcceptEditText(IDC_PERIOD);
    COMX& c = Comx();
    c.SetAutoSendTime(EditBytes(IDC_PERIOD, c.m_strAutoSendTime));
    // Typing "1000" passes through "1": the timer takes the period once typing pauses.
    m_periodPending = true;
    if (m_settingText) {
        ApplyPeriod();
    } else {
        SetTimer(BAR_TIMER_PERIOD, BAR_SETTLE_MS);
    }
}

void CBottomDlg::ApplyPeriod() {
    KillTimer(BAR_TIMER_PERIOD);
    m_periodPending = false;
    // Read from the edit again, which may have been emptied since the timer was set. An auto-send
    // already running then keeps its period.
    const PeriodInput input = CheckPeriodInput(TextUtf8(IDC_PERIOD));
    if (input.result == PeriodInput::Accepted && IsChecked(IDC_AUTO_SEND) && input.period >= 1) {
        m_host.StartAutoSend(input.period);
    }
}

SendHistory& CBottomDlg::History(int editId) {
    const bool hex = IsChecked(editId == IDC_LINE1 ? IDC_HEX1 : IDC_HEX2);
    return m_history[(editId == IDC_LINE1 ? 0 : 2) + (hex ? 1 : 0)];
}

void CBottomDlg::RememberSent(int editId) {
    if (Comx().IsOpen()) { // a closed port sent nothing
        History(editId).Add(TextUtf8(editId));
    }
}

void CBottomDlg::RecallSent(int editId, bool older) {
    if (editId == IDC_LINE1 && IsChecked(IDC_FILE_SEND)) {
        return; // the line holds a path
    }
    SendHistory& history = History(editId);
    const std::optional<std::string> text =
        older ? history.Older(TextUtf8(editId)) : history.Newer();
    // When the history has no text to give, the edit stays as it is.
    if (text) {
        // It was accepted when it was sent: shown and stored as it is.
        SetEditText(editId, QString::fromStdString(*text));
    }
}

bool CBottomDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Arrows on the number pad carry the keypad modifier, which is masked out here. With
        // Shift, Ctrl or Alt the key goes on to the edit.
        const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        const int id = watched == Control(IDC_LINE1)   ? IDC_LINE1
                       : watched == Control(IDC_LINE2) ? IDC_LINE2
                                                       : 0;
        if (id != 0 && plain && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
            RecallSent(id, key->key() == Qt::Key_Up);
            // Keeps the key from the edit, in file mode too, where RecallSent changes nothing.
            return true;
        }
    }
    return Dialog::eventFilter(watched, event);
}

// ---- Typed rate -----------------------------------------------------------------------------

void CBottomDlg::OnRateTyped() {
    COMX& c = Comx();
    auto* list = ControlAs<QComboBox>(IDC_BAUD);
    const QString current = QString::fromStdString(c.m_strBitRate);
    const QString typed = list->currentText();
    // Qt sends editingFinished on Enter and again when the box loses the focus, so this is called
    // more often than a rate is entered.
    if (typed == current) {
        return; // nothing new (also after a choice from the list)
    }
    const std::optional<int32_t> rate = CheckRateInput(typed.toStdString());
    if (!rate) {
        // The rate in use comes back before the warning, which takes the focus from the box.
        list->setEditText(current);
        // An emptied box just gets its rate back, without a warning.
        if (!typed.trimmed().isEmpty()) {
            ShowMessage(this, QString::fromUtf8(RATE_INPUT_WARNING),
                        QString::fromUtf8(INPUT_WARNING_CAPTION), MessageIcon::Warning);
        }
        return;
    }
    // Written anew from the number, so that the list, the box and the setting share one spelling.
    const QString text = QString::number(*rate);
    int index = list->findText(text);
    if (index < 0) {
        // In the list from now on, before the first larger rate, and in the file when it fits.
        if (!c.AddBitRate(*rate)) {
            m_host.ShowStatusFor(QStringLiteral("BitRateList full: %1 not stored").arg(text), 5000);
        }
        index = 0;
        // Relies on the list being in rising order. With 9600, 19200 and 115200 listed, 57600
        // passes two items and goes in at index 2.
        while (index < list->count() && list->itemText(index).toLongLong() < *rate) {
            ++index;
        }
        list->insertItem(index, text);
    }
    list->setCurrentIndex(index);
    list->setEditText(text);
    // If only the spelling differed from the rate in use, the box has been corrected and the port
    // stays open.
    if (text != current) {
        ApplyLineSetting(IDC_BAUD, text.toStdString());
    }
}

// ---- File mode ------------------------------------------------------------------------------

void CBottomDlg::OnFileSendToggle() {
    COMX& c = Comx();
    if (IsChecked(IDC_FILE_SEND)) {
        EnableControl(IDC_CHOOSE_FILE, true);
        EnableControl(IDC_NEWLINE1, false);
        EnableControl(IDC_HEX1, false);
        SetLine1Limit(true);
        // The file box is ticked by now, so OnEditChange takes this text as a path and leaves the
        // stored send text alone.
        SetEditText(IDC_LINE1, ShownText(c.m_strOpenFileDir));
        c.SetFileSend("1");
    } else {
        EnableControl(IDC_CHOOSE_FILE, false);
        EnableControl(IDC_NEWLINE1, true);
        EnableControl(IDC_HEX1, true);
        // The send text replaces the path before the limit changes. The other way round, a path
        // cut by the new limit would reach OnEditChange with the file box already clear and be
        // stored as the send text.
        SetEditText(IDC_LINE1,
                    ShownText(IsChecked(IDC_HEX1) ? c.m_strSendStringHex0 : c.m_strSendString0));
        SetLine1Limit(false);
        c.SetFileSend("0");
    }
    UpdateSendControls();
}

void CBottomDlg::ChooseSendFile() {
    COMX& c = Comx();
    // The dialog starts where the last chosen file was (its folder, with it selected); a
    // setting that names nothing existing starts in the working directory.
    const QString last = ShownText(c.m_strOpenFileDir);
    const QString initial = QFileInfo::exists(last) ? last : QString();
    const std::optional<QString> chosen =
        ChooseFile(this, FileChoice::Open, initial,
                   QStringLiteral("文本文件(*.txt) (*.txt);;所有文件(*.*) (*)"));
    if (!chosen) {
        return;
    }
    const std::string path = chosen->toStdString();
    // The button is enabled in file mode only, so the change handler takes this as a path. The
    // setting is therefore written separately on the next line.
    SetEditText(IDC_LINE1, *chosen);
    c.SetOpenFileDir(path);
    ShowFilePreview(path);
}

void CBottomDlg::ShowFilePreview(const std::string& path) {
    if (const std::optional<std::string> text = FilePreviewText(path)) {
        // The length is passed along, so a zero byte in the preview does not end the text early.
        m_host.AppendTextToView(
            QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())));
    }
}

void CBottomDlg::SendFileFromLine1() {
    BottomBarHost& main = m_host;
    // The stored counterpart is the chosen file's path here, not one of the send texts that
    // LineBytes would use.
    const std::string path = EditBytes(IDC_LINE1, Comx().m_strOpenFileDir);
    // Only opened here: the chunks are read as they go out.
    SendFile file = OpenSendFile(path);
    switch (file.result) {
    case SendFile::OpenFailed:
        ShowMessage(this,
                    QString::asprintf("Can't open file %s, error = %s\n", path.c_str(),
                                      FileErrorText(file.error).c_str()),
                    QStringLiteral("Tarvo"));
        return;
    case SendFile::Empty:
        main.ShowStatusFor(QStringLiteral("File Len is 0,Send Cancle"), 5000);
        return;
    case SendFile::Ok:
        break;
    }
    // Read before the file is moved to the host; after that, the local must not be used.
    const uint64_t length = file.length;
    // The chunk size follows from the bit rate. StartFileSend may run only after the host has
    // taken the file; otherwise nothing is started.
    if (!main.TakeSendFile(std::move(file), FileChunkSize(Comx().m_nBitRate))) {
        ShowMessage(this, QStringLiteral("malloc buf for Semd file Fail\n"),
                    QStringLiteral("Tarvo"));
        return;
    }
    main.AppendTextToView(QStringLiteral("\n\n>Send file Kick, file len = %1\n")
                              .arg(static_cast<qulonglong>(length)));
    main.StartFileSend();
    main.UpdateTxCount();
}

// ---- Appearance, help, panel ----------------------------------------------------------------

void CBottomDlg::ChooseViewFont() {
    BottomBarHost& main = m_host;
    const RichFormat current = RichFormatFromCharFormat(main.ReceiveFormat());
    QFont font(current.face);
    // Twips are twentieths of a point: 196 twips give 9.8 points, and the way back below gives
    // lround(9.8 * 20) = 196.
    font.setPointSizeF(current.heightTwips / 20.0);
    font.setBold(current.bold);
    font.setItalic(current.italic);
    font.setUnderline(current.underline);
    font.setStrikeOut(current.strikeout);
    const std::optional<FontSelection> chosen =
        ChooseFont(this, FontSelection{font, current.color});
    if (!chosen) {
        return;
    }
    RichFormat format;
    format.face = chosen->font.family();
    // A font sized in pixels reports a point size of -1. Its pixels are then converted at 96 to
    // the inch, so 16 pixels make 12 points.
    const double points = chosen->font.pointSizeF() > 0 ? chosen->font.pointSizeF()
                                                        : chosen->font.pixelSize() * 72.0 / 96.0;
    format.heightTwips = static_cast<int>(std::lround(points * 20));
    format.bold = chosen->font.bold();
    format.italic = chosen->font.italic();
    format.underline = chosen->font.underline();
    format.strikeout = chosen->font.strikeOut();
    format.color = chosen->color;
    main.SetReceiveFormat(CharFormatFromRichFormat(format, main.ReceiveFormat()));
    Comx().SetFont(FormatFontString(main.ReceiveFormat()));
    // Read back from the host instead of using the local format, so the view shows what was kept
    // after the conversion.
    const RichFormat applied = RichFormatFromCharFormat(main.ReceiveFormat());
    main.View().ApplyFormatToAll(applied);
    // The call above changes the text already in the view; this one is for text still to come.
    main.View().SetInsertionFormat(applied);
    main.View().update();
}

void CBottomDlg::ChooseBackColor() {
    BottomBarHost& main = m_host;
    const std::optional<QColor> chosen = ChooseColor(this, ColorFromRef(main.ViewBackColor()));
    if (!chosen) {
        return;
    }
    main.SetViewBackColor(RefFromColor(*chosen));
    // Stored as the decimal text of the host's colour number, while the view takes the QColor
    // itself.
    Comx().SetBackColor(std::to_string(main.ViewBackColor()));
    main.View().SetViewBackground(*chosen);
}

void CBottomDlg::ShowHelp() {
    BottomBarHost& main = m_host;
    RichFormat help;
    help.face = QStringLiteral("宋体");
    help.heightTwips = 196;
    help.color = ColorFromRef(0x408000);
    QString text;
    for (const char* line : HELP_LINES) {
        text += QString::fromUtf8(line);
    }
    main.View().SetInsertionFormat(help);
    main.View().AppendText(text);
    // The insertion format is changed for the help text alone. Without putting it back, data
    // received later would appear in the help's font and colour.
    main.View().SetInsertionFormat(RichFormatFromCharFormat(main.ReceiveFormat()));
    main.View().PostScrollToBottom();
}

void CBottomDlg::ToggleSendMore() {
    m_host.ToggleSendPanel();
}

// ---- Layout ---------------------------------------------------------------------------------

namespace {

BarRect ToBar(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

// Built from position and size, because QRect's right() and bottom() lie one pixel short of x +
// width and y + height.
QRect ToQt(const BarRect& r) {
    return QRect(r.x, r.y, r.width, r.height);
}

} // namespace

void CBottomDlg::resizeEvent(QResizeEvent* event) {
    Dialog::resizeEvent(event);
    // width() is already the new width when the resize event arrives.
    LayoutBar(width());
}

void CBottomDlg::LayoutBar(int width) {
    // A resize can come while the dialog is still being built, before the designed width is
    // recorded or the controls exist.
    if (m_barWidth == 0 || Control(IDC_SEND1) == nullptr) {
        return;
    }
    const int ids[] = {IDC_CLEAR,  IDC_SEND1, IDC_SEND2, IDC_CHOOSE_FILE,
                       IDC_PERIOD, IDC_MS,    IDC_LINE1, IDC_LINE2};
    BarControls c;
    // Must stay in the order of ids: entry i of one array is paired with entry i of the other in
    // both loops.
    BarRect* rects[] = {&c.clear,  &c.send1, &c.send2, &c.choose,
                        &c.period, &c.ms,    &c.line1, &c.line2};
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        *rects[i] = ToBar(Control(ids[i])->geometry());
    }
    // All present positions are read first, because the layout needs the label's distance from the
    // period edit and the lines' left edges. On false no control is moved: with a designed width
    // of 600, a bar of 597 is laid out and one of 596 is not.
    if (!LayoutBottomBar(width, m_barWidth, c)) {
        return;
    }
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        Control(ids[i])->setGeometry(ToQt(*rects[i]));
        Control(ids[i])->update();
    }
}
