#pragma once
// The main window: header row (port state, always on top, "R:" and "S:", status, "Find:", the
// list of present ports), the receive view, the receive pipeline and its timers.

#include "bottombar/BottomDlg.h"
#include "bottombar/FileSend.h"
#include "panels/RightDlg.h"
#include "panels/SendMoreDlg.h"
#include "platform/net/PortShare.h"
#include "platform/port/DeviceWatch.h"
#include "platform/window/Dialog.h"
#include "platform/window/WindowFrame.h"
#include "plot/PlotDlg.h"
#include "receive/DrainSchedule.h"
#include "receive/MyRichEdit.h"
#include "receive/ReceivePipeline.h"
#include "serial/Comx.h"
#include "settings/CharFormat.h"

#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

struct MainLayoutInput;

enum MainTimer {
    TIMER_RX_DRAIN = 1,
    TIMER_AUTO_SEND = 2,
    TIMER_STATUS = 3,
    TIMER_FILE_SEND = 5,
    TIMER_FRAME_WAIT = 6,
    TIMER_RX_COUNT = 7,
};

enum MainControl {
    IDC_RECEIVE_VIEW = 1000,
    IDC_TOPMOST = 1005,
    IDC_PORT_STATE = 1006,
    IDC_EXPAND = 1007,
    IDC_FIND_PORTS = 1008,
    IDC_RX_COUNT = 1019,
    IDC_TX_COUNT = 1020,
    IDC_STATUS = 1021,
    IDC_PORT_LIST = 1022,
};

// The about item's command.
inline constexpr int ID_ABOUT = 0x10;
// The port-state picture's menu: the output lines and a break; the header's reopen item.
inline constexpr int ID_DTR = 0x11;
inline constexpr int ID_RTS = 0x12;
inline constexpr int ID_SEND_BREAK = 0x13;
inline constexpr int ID_REOPEN = 0x14;
inline constexpr int ID_NET_PORTS = 0x15;
inline constexpr int ID_SHARE = 0x16;
// Posted by the engine's thread when a modem line changed, when the port closed because its
// device went away, and when the port has something to tell (a network server's refusal).
inline constexpr int ID_MODEM_CHANGED = 0x20;
inline constexpr int ID_PORT_LOST = 0x21;
inline constexpr int ID_PORT_NOTICE = 0x22;
// Posted by the share's thread when programs sharing the port wrote bytes for the device.
inline constexpr int ID_SHARE_INPUT = 0x23;
// Posted by the monitor thread when bytes arrived and no drain was due.
inline constexpr int ID_RX_ARRIVED = 0x24;
inline constexpr uint32_t BREAK_MS = 250;

class CTarvoDlg : public Dialog,
                  public ReceiveSink,
                  public ReceiveViewHost,
                  public RightBarHost,
                  public BottomBarHost,
                  public SendMoreHost,
                  public PlotHost,
                  public CommNotifyTarget {
    Q_OBJECT
public:
    // start: where the settings live and a port for this run only (the command line).
    explicit CTarvoDlg(const SettingsStart& start = {});
    ~CTarvoDlg() override;

    void ShowStatusFor(const QString& text, int milliseconds) override;
    // The port's status; a message shown for a while (ShowStatusFor) keeps the label until its
    // time is up. While the receive store is full, the status says so first, the port's status
    // after it (in the tooltip), and a passing message's tooltip says so too.
    void SetStatusText(const QString& text) override;
    // What the status label says in full. The label shows its first line, shortened with "…"
    // where it does not fit; the tooltip shows it whole, a line that is only "," joined to the
    // line before.
    QString StatusText() const { return m_statusText; }
    void SetMainTitle(const QString& text) override;
    // Plain append at the end of the view (no format), scrolled to the bottom.
    void AppendTextToView(const QString& text) override;
    void UpdateRxCount() override;
    void UpdateTxCount() override;

    void AppendReceived(std::size_t length, const unsigned char* data) {
        m_rx.AppendReceived(length, data);
    }
    // Shows or captures what arrived (also what the drain's own budget left for later).
    void DrainReceived();
    // Any thread: a drain is wanted (bytes arrived, or the store's state may have changed).
    void RequestDrain();
    void NextTitleFrame();
    // Empties the view and sets both positions and the "S:" count to 0 (the right bar's "Clr").
    void ClearReceive() override { m_rightBar->ClearReceive(); }

    // Closes the window as its close box does, after ending any modal window or menu open over
    // it (each runs a loop of its own inside this window's). For the quit signals.
    void Quit();

    void ToggleTopMost();
    void RescanPorts();
    void DetectOsName();
    void OnDeviceChange(int port, bool arrival);
    void ShowAbout();
    void EditNetPorts();
    void EditSharing();
    // Shares the open port at the address (text as typed) or ends sharing; the choice is stored
    // when store is set. Returns why the address cannot be used, empty when done.
    QString SetSharing(bool on, const QString& address, bool store);
    const PortShare& Share() const { return m_share; }
    // The header's menu (about, reopen) and the port-state picture's (DTR, RTS, Send Break).
    void HeaderMenu(const QPoint& globalPos);
    void PortStateMenu(const QPoint& globalPos);
    // The port-state picture's tooltip: CTS, DSR, DCD and RI as the port reports them now.
    void UpdateModemLines();
    // What the port has to tell (a network server that did not do as asked), for a while.
    void ShowPortNotice();
    // What programs sharing the port wrote, to the device.
    void SendSharedInput();
    // The last port status, restored to the status label after a temporary text.
    QString LastPortStatus() const;
    void SetPortStateIcon(int iconId) override { SetButtonIcon(IDC_PORT_STATE, iconId); }

    // File send (timer 5): one chunk in flight, the next when the last one completed.
    void StartFileSend() override;
    void FileSendTick();
    void FinishFileSend();
    // Line 1's Send pressed again while a file goes out.
    void StopFileSend() override;

    // The right bar's pause toggle.
    void TogglePause() override { m_rightBar->TogglePause(); }
    // The right bar's "Stop" and the send panel's sending follow the port state.
    void EnablePanelSending(bool on) override;
    // The multi-string send panel: placed once (outer rectangle), then shown or hidden.
    void PlaceSendPanel(const QRect& outer);
    void ShowSendPanel(bool show);
    // The panel's outer size as designed (its frame taken to be this window's until it has one).
    QSize SendPanelOuterSize() const;

    // Window shape: the compact tile and back, the bottom bar hidden or shown, and the send
    // panel kept at the window's outer top-right corner.
    void ToggleCompact() override;
    void ToggleBottomBar() override;
    void DockSendPanel();

    // The bars and the send panel, which the user (and the automation) works through.
    CBottomDlg& BottomBar() { return *m_bottomBar; }
    CRightDlg& RightBar() { return *m_rightBar; }
    CSendMoreDlg& SendPanel() { return *m_sendMore; }
    CMyRichEdit& View() override { return *m_view; }
    // The plot window while it is open, else null.
    const CPlotDlg* PlotWindow() const { return m_plot; }

    // What was received: the counts, the log and when the bytes came.
    const ReceivePipeline& Received() const { return m_rx; }
    bool PortOpen() override { return m_comx.IsOpen(); }
    // The file send's progress; FileSending while a file goes out.
    const FileSender& FileSend() const { return m_fileSend; }
    bool FileSending() override { return m_fileSend.Running(); }
    // The "S:" count: bytes sent since the last clear.
    int64_t TxCount() const { return m_txCount; }
    // The send panel is shown (its button was pressed and it was not closed since).
    bool SendPanelShown() const { return m_sendMoreShown; }
    // The window stays on top ("always on top" pinned).
    bool TopMost() const { return m_topMost != 0; }
    // The title animation: running while the port is open, and the frame shown last.
    bool TitleAnimating() const { return m_titleAnimating; }
    int TitleFrame() const { return m_titleAnimFrame; }

    // "H", "Stop" and the command word's "Clear" and "Expand", as the bars set them.
    bool HexShown() override { return m_hexView != 0; }
    void SetHexView(bool hex) override { m_hexView = hex ? 1 : 0; }
    bool RxPaused() override { return m_rxPaused != 0; }
    void SetRxPaused(bool paused) override { m_rxPaused = paused ? 1 : 0; }
    bool CommandClears() const { return m_cmdClear; }
    void SetCommandClears(bool on) override { m_cmdClear = on; }
    bool CommandExpands() const { return m_cmdExpand; }
    void SetCommandExpands(bool on) override { m_cmdExpand = on; }
    // The character format of received text.
    const CharFormat& ReceiveFormat() override { return m_charFormat; }

    // For tests that reach under the window: the engine with the settings record, and the
    // receive store itself.
    COMX& ComxForTest() { return m_comx; }
    ReceivePipeline& ReceiveStoreForTest() { return m_rx; }

protected:
    // Closing the window stops the port first, while the event loop still runs.
    void done(int result) override;
    void OnCommand(int id) override;
    void OnTimer(int id) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Escape does nothing here: what was received would go with the window. Closing is the
    // close box's and the window manager's.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

    // ReceiveSink
    CommandWord CurrentCommandWord() override;
    bool ClearOnCommand() override { return m_cmdClear; }
    bool ExpandOnCommand() override;
    // The monitor thread waits for the window only while its run goes on: a stop (a close, a
    // setting change, quitting) lets it go at once.
    void SendClearCommand() override {
        m_rightBar->SendCommand(IDC_RIGHT_CLEAR, [this] { return !m_comx.Running(); });
    }
    void SendExpandCommand() override {
        m_rightBar->SendCommand(IDC_RIGHT_COMPACT, [this] { return !m_comx.Running(); });
    }
    bool Paused() override { return m_rxPaused != 0; }
    bool HexView() override { return m_hexView != 0; }
    std::string CaptureFile() override;
    void CaptureFailed(bool opened, int error) override;
    bool AppendLogToView(RichSource& log, uint64_t from, uint64_t n, bool hex) override;
    void AppendToView(const char* text, std::size_t length) override;
    void ShowRxCount(uint64_t count) override;
    void PaintRxCount();
    void ShowStoreFull(bool full) override;

    // ReceiveViewHost
    uint64_t DrainedCount() override { return m_rx.DrainedSize(); }
    void PostClearDisplay() override { m_rightBar->PostCommand(IDC_RIGHT_CLEAR); }
    void TimeStampsChanged() override;
    void ShowPlot() override;

    // PlotHost
    RichSource& PlotLog() override { return m_rx.ViewSource(); }
    uint64_t PlotLogSize() override { return m_rx.StoredSize(); }
    std::string PlotFolder() override;
    void PlotPlaced(const QRect& geometry) override;

    // RightBarHost
    ReceivePipeline& ReceiveStore() override { return m_rx; }
    CMyRichEdit& ReceiveView() override { return *m_view; }
    void ResetTxCount() override { m_txCount = 0; }
    void RepaintMainWindow() override { update(); }
    std::string OpenFileDir() override { return m_comx.m_strOpenFileDir; }

    // BottomBarHost
    void SetPortListText(const QString& text) override { SetControlText(IDC_PORT_LIST, text); }
    void PortStateChanged() override;
    void RunTitleAnimation(bool on) override;
    void StartAutoSend(int period) override { SetTimer(TIMER_AUTO_SEND, period); }
    void StopAutoSend() override { KillTimer(TIMER_AUTO_SEND); }
    void SetReceiveFormat(const CharFormat& format) override { m_charFormat = format; }
    uint32_t ViewBackColor() override { return m_bkColor; }
    void SetViewBackColor(uint32_t color) override { m_bkColor = color; }
    bool TakeSendFile(SendFile file, uint32_t chunkSize) override {
        return m_fileSend.Begin(std::move(file), chunkSize);
    }
    void ToggleSendPanel() override;

    // SendMoreHost
    void SendMoreClosed() override { m_sendMoreShown = false; }
    void FollowSendPanel(const QRect& panelFrame) override;

    // CommNotifyTarget, on the engine's thread: a modem line's change is shown (the window
    // asks the port for all four lines then); the other notifications carry nothing for it.
    void PostCommMessage(uint32_t message, intptr_t port, intptr_t value) override;
    void SendCommMessage(uint32_t message, intptr_t port, intptr_t value) override {
        PostCommMessage(message, port, value);
    }

private:
    void OnInitDialog();
    void LayoutWindow();
    // Where the window is with its frame, as the window system has it (Qt's idea until shown).
    WindowPlace PlaceNow() const;
    // True when the action (none: only the docking of the panel) was put off until the manager
    // framed the shown window; it then runs from FrameWaitTick, which docks the panel again.
    bool WhenFramed(void (CTarvoDlg::*action)());
    void FrameWaitTick();
    // The send panel's frame, or this window's while the panel has none yet.
    QMargins PanelFrame() const;
    MainLayoutInput LayoutInput() const;
    // The window cannot be made smaller than its form (normal, bottom bar shown or not) allows.
    void UpdateMinimumSize();
    void SetButtonIcon(int id, int iconId);
    void OnAutoSendTick();
    // The label shows the first line of a status text ("COM8 Close\n,"), its tooltip the whole.
    void ShowStatusLine(const QString& text);
    // The label's text: the first line, elided to the label's width.
    void FitStatusLine();
    // The status that stands when no message passes: the port's, after the store's state while
    // the store is full; and a passing message, the store's state after it.
    QString LastingStatus(const QString& portStatus) const;
    QString PassingStatus(const QString& message) const;

    // The send panel's first place, beside the window (once the manager framed it).
    void PlaceSendPanelFirst();

    CBottomDlg* m_bottomBar = nullptr;
    CRightDlg* m_rightBar = nullptr;
    CSendMoreDlg* m_sendMore = nullptr;
    FileSender m_fileSend;

    QIcon m_hIcon;
    COMX m_comx;
    CMyRichEdit* m_view = nullptr;
    ReceivePipeline m_rx{*this};
    bool m_sendMoreShown = false;
    bool m_sendMorePlaced = false; // placed beside the window once
    uint32_t m_bkColor = 0xFFFFFF;
    int64_t m_txCount = 0;
    PortShare m_share;
    int m_topMost = 0;
    std::atomic<int> m_hexView{0};
    std::atomic<int> m_rxPaused{0};
    CharFormat m_charFormat;
    int m_osCode = 7;

    // Title-bar animation: frames made once, turned while the port is open and bytes come.
    std::vector<QIcon> m_titleFrames;
    int m_titleAnimFrame = -1;
    int m_titleAnimCount = 0;
    bool m_titleAnimating = false;
    TitleFrameClock m_titleClock{333};
    // Drains run when bytes arrived, at most every 100 ms; an idle port wakes the window never.
    DrainSchedule m_drainSchedule{100};
    // "R:" a few times a second at most (the last count always shows); the count waiting to be
    // shown, and the one shown.
    Pace m_rxCountPace{250};
    uint64_t m_rxCountDue = 0;
    uint64_t m_rxCountShown = 0;
    // The plot window while it is open (it deletes itself when closed).
    QPointer<CPlotDlg> m_plot;
    // Where it opened, to tell a place the user chose from the one it was given.
    QRect m_plotOpenedAt;

    // Command-word actions (the bottom bar's "Clear" and "Expand"), read on the monitor thread.
    std::atomic<bool> m_cmdClear{false};
    std::atomic<bool> m_cmdExpand{false};

    std::unique_ptr<DeviceWatch> m_deviceWatch;
    bool m_followingPanel = false; // moving along with the dragged send panel
    bool m_storeFull = false;      // the receive log stores nothing now
    QString m_passingMessage;      // shown until TIMER_STATUS ends it
    QString m_statusText;          // the status in full
    QString m_statusLine;          // its first line
    // The outer rectangles when the window last went compact: the window's, and the tile's.
    QRect m_normalOuter;
    QRect m_tileOuter;
    QSize m_clientBeforeCompact;
    // Geometry actions waiting for the window manager's frame, and how long they waited.
    std::vector<void (CTarvoDlg::*)()> m_afterFrame;
    int m_frameWaitTicks = 0;
};

extern CTarvoDlg* g_pMainDlg;
// The main window's outer size when it last went compact.
extern int g_compactSavedWidth;
extern int g_compactSavedHeight;
