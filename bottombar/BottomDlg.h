#pragma once
// The bottom bar: port choice, line settings and open/close, the command word and its actions,
// the view's font, colour, help and clear, the send panel button, and the two send lines with
// auto-send and file mode. A child panel of the main window, which it reaches through its host.

#include "bottombar/NetPortLink.h"
#include "bottombar/PortReturn.h"
#include "bottombar/PortTable.h"
#include "bottombar/SendHistory.h"
#include "platform/window/Dialog.h"

#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <string>

class CMyRichEdit;
struct CharFormat;
struct SendFile;

// What the bottom bar needs of the main window.
class BottomBarHost {
public:
    virtual ~BottomBarHost() = default;
    // Header row: the status label, the list of present ports, the port-state picture (133, 139
    // or 140) and the window title.
    virtual void SetStatusText(const QString& text) = 0;
    virtual void SetPortListText(const QString& text) = 0;
    virtual void SetPortStateIcon(int iconId) = 0;
    virtual void SetMainTitle(const QString& text) = 0;
    // The port opened or closed (or failed to open): the header's modem lines follow.
    virtual void PortStateChanged() = 0;
    virtual void ShowStatusFor(const QString& text, int milliseconds) = 0;
    // The title animation, which runs while the port is open.
    virtual void RunTitleAnimation(bool on) = 0;
    // Line 2's auto-send timer: (re)started with a period, or stopped.
    virtual void StartAutoSend(int period) = 0;
    virtual void StopAutoSend() = 0;
    // Receiving paused (the right bar's "Stop"), and its toggle.
    virtual bool RxPaused() = 0;
    virtual void TogglePause() = 0;
    // The command word's actions ("Clear" and "Expand" checked), read on the monitor thread.
    virtual void SetCommandClears(bool on) = 0;
    virtual void SetCommandExpands(bool on) = 0;
    // The receive view, the character format of received text and the view's background
    // (0x00BBGGRR), and plain appends to it.
    virtual CMyRichEdit& View() = 0;
    virtual const CharFormat& ReceiveFormat() = 0;
    virtual void SetReceiveFormat(const CharFormat& format) = 0;
    virtual uint32_t ViewBackColor() = 0;
    virtual void SetViewBackColor(uint32_t color) = 0;
    virtual void AppendTextToView(const QString& text) = 0;
    virtual void ClearReceive() = 0;
    virtual void UpdateTxCount() = 0;
    // The right bar's "Stop" and the send panel's sending follow the port state.
    virtual void EnablePanelSending(bool on) = 0;
    // File send: whether a file goes out; the opened file handed over (false when no buffer for
    // its chunks could be had), then started on the main window's timer.
    virtual bool FileSending() = 0;
    virtual bool TakeSendFile(SendFile file, uint32_t chunkSize) = 0;
    virtual void StartFileSend() = 0;
    // Line 1's Send pressed again while a file goes out.
    virtual void StopFileSend() = 0;
    // The multi-string send panel shown or hidden (placed beside the window the first time).
    virtual void ToggleSendPanel() = 0;
};

enum BottomControl {
    IDC_BAUD = 1007,
    IDC_DATA_BITS = 1009,
    IDC_STOP_BITS = 1010,
    IDC_PARITY = 1011,
    IDC_PORT = 1012,
    IDC_OPEN = 1013,
    IDC_CMD_CLEAR = 1014,
    IDC_CMD_EXPAND = 1015,
    IDC_CMD = 1017,
    IDC_FONT = 1018,
    IDC_HELP = 1019,
    IDC_LINE1 = 1020,
    IDC_LINE2 = 1021,
    IDC_HEX2 = 1022,
    IDC_NEWLINE2 = 1023,
    IDC_AUTO_SEND = 1024,
    IDC_HEX1 = 1025,
    IDC_CHOOSE_FILE = 1026,
    IDC_SEND1 = 1027,
    IDC_PERIOD = 1028,
    IDC_SEND2 = 1029,
    IDC_NEWLINE1 = 1030,
    IDC_FILE_SEND = 1031,
    IDC_CLEAR = 1032,
    IDC_BK_COLOR = 1033,
    IDC_SEND_MORE = 1034,
    IDC_MS = 1036,
};

// The bar's own timers: the one-shot automatic opening, and the pause in typing after which a
// new period or command word takes effect.
inline constexpr int BAR_TIMER_OPEN = 1;
inline constexpr int BAR_TIMER_PERIOD = 2;
inline constexpr int BAR_TIMER_CMD = 3;
// Reopening a port whose device came back: the first try a moment after it appeared (a device
// node gets its rights just after it appears), then again a few times.
inline constexpr int BAR_TIMER_RETURN = 4;
inline constexpr int BAR_RETURN_FIRST_MS = 50;
inline constexpr int BAR_RETURN_RETRY_MS = 200;
inline constexpr int BAR_RETURN_TRIES = 10;
// Reconnecting to a network port whose server went away (NetPortLink paces it).
inline constexpr int BAR_TIMER_NET_RETRY = 5;
// Posted by a network port's background connect when it has finished.
inline constexpr int BAR_NET_CONNECTED = 1090;
inline constexpr int BAR_OPEN_AT_START_MS = 500;
inline constexpr int BAR_REOPEN_MS = 200;
inline constexpr int BAR_SETTLE_MS = 500;

// Characters send line 1 holds: a send text, or in file mode a whole path.
inline constexpr int LINE_TEXT_LIMIT = 250;
inline constexpr int LINE_PATH_LIMIT = 4096;

inline constexpr const char* FILE_SEND_PORT_CLOSED = "File send stopped: port closed";
inline constexpr const char* FILE_SEND_STOPPED = "File send stopped";

class CBottomDlg : public Dialog {
    Q_OBJECT
public:
    CBottomDlg(BottomBarHost& host, QWidget* parent);

    // Port 0: scan all; port n: record its arrival or removal. True when the table changed.
    bool ProbePorts(int port, bool arrival);
    // True when the port is open afterwards. A quiet failure changes nothing on screen.
    bool OpenPort(bool quietFailure = false);
    void ClosePort();
    // The configured port's device went away (the port closes), or a port arrived (the
    // configured one, back after it went away while open, opens again when the user wants it).
    void PortGone(int port);
    void PortArrived(int port);
    // The port closed by itself because its device went away: for a network port (no device
    // watch tells of it) as PortGone, with reconnecting when the user wants it.
    void PortLost(int port);
    // Every send control of the window after the port state (on: open) and the file send: while
    // a file goes out, line 1's Send stops it and nothing else may put bytes in its middle.
    void EnableSendControls(bool on);
    void UpdateSendControls() { EnableSendControls(m_isOpen); }

    // The two send lines' Send actions (line 1 in file mode starts a file send).
    void SendLine1();
    void SendLine2();
    void ChooseSendFile();
    void ShowFilePreview(const std::string& path);

    void ChooseViewFont();
    void ChooseBackColor();
    void ShowHelp();
    void ToggleSendMore();

    // True between a successful OpenPort and the next ClosePort.
    bool IsOpen() const { return m_isOpen; }
    // The message of the last open attempt (the status label gets it back after a passing one).
    const QString& LastPortStatus() const { return m_statusText; }
    // The present ports as the main window's label shows them ("3,5!,").
    const std::string& PortListText() const { return m_portListText; }
    // The bar's outer size, recorded when it initialised.
    int BarWidth() const { return m_barWidth; }
    int BarHeight() const { return m_barHeight; }

protected:
    void OnCommand(int id) override;
    void OnEditChange(int id) override;
    void OnEditDone(int id) override;
    void OnSelChange(int id) override;
    void OnTimer(int id) override;
    void resizeEvent(QResizeEvent* event) override;
    // Up and Down in a send line.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PortTable m_portTable{};
    std::array<std::string, PORT_TABLE_SIZE> m_portDetail; // tooltips of the list items
    std::string m_portListText;
    std::map<int, std::string> m_netListed; // the network ports the list shows
    bool m_isOpen = false;
    // Until the first open attempt the status label keeps its resource text.
    QString m_statusText = QStringLiteral("None");
    QString m_titleText;
    int m_barWidth = 0;
    int m_barHeight = 0;
    bool m_quietRefusals = false; // while restoring stored texts: refusals show no box
    PortReturn m_portReturn;
    int m_returnTries = 0;
    NetPortLink m_net;
    std::shared_ptr<SerialPort> m_netPrepared; // connected, for the next open of its port
    int m_netPreparedPort = 0;
    bool m_netReturning = false; // reconnecting after the server went away

    void OnInitDialog();
    void FillLists();
    void RestoreSendLines();
    void SetButtonIcon(int id, int iconId);
    void RefuseInput(int editId, const char* warning);
    // A hex line's change: accepted, or refused (the last accepted text back, one warning).
    bool AcceptHexChange(int editId);
    // Sets an edit's text as the program (not the user) does: accepted as it is, in effect now.
    void SetEditText(int id, const QString& text);
    // The bytes an edit stands for: the stored ones while it shows them unchanged.
    std::string EditBytes(int id, const std::string& stored) const;
    std::string LineBytes(int editId) const;
    void SetLine1Limit(bool fileMode);
    void ApplyPeriod();
    void ApplyCmd();
    void SendLine(int editId, int hexId, int newLineId);
    void OnHexToggle(int line);
    void OnFileSendToggle();
    void OnAutoSendToggle();
    void OnPeriodChange();
    void SendFileFromLine1();
    void LayoutBar(int width);
    void TryReturnedPort();
    // The network port's address from the settings, or nothing for a device port.
    const std::string* NetAddressText(int port) const;
    void StartNetConnect(int port, const std::string& address, bool quiet);
    void OnNetConnected();
    void TryNetReturn();
    void CancelNetConnect();
    void ShowOpenFailed(int port, const QString& reason);
    // Who holds a device port, when the system tells (the list then shows it held); else empty.
    QString HeldBy(int port);
    // A rate typed into the BitRate list, taken on Enter or when the box is left.
    void OnRateTyped();
    void ApplyLineSetting(int listId, const std::string& text);
    // The send history of a line in its present mode (text or hex).
    SendHistory& History(int editId);
    void RememberSent(int editId);
    void RecallSent(int editId, bool older);
    std::array<SendHistory, 4> m_history; // line 1 text, line 1 hex, line 2 text, line 2 hex
    bool m_settingText = false;
    bool m_periodPending = false;
    bool m_cmdPending = false;
    QString Text(int id) const { return ControlText(id); }
    std::string TextUtf8(int id) const { return ControlText(id).toStdString(); }

    BottomBarHost& m_host;
};
