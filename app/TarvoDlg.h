#pragma once
// The main window: header row (port state, always on top, "R:" and "S:", status, "Find:", the
// list of present ports), the receive view, the receive pipeline and its timers.

#include "bottombar/FileSend.h"
#include "platform/DeviceWatch.h"
#include "platform/Dialog.h"
#include "receive/MyRichEdit.h"
#include "receive/ReceivePipeline.h"
#include "serial/Comx.h"
#include "settings/CharFormat.h"

#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <atomic>
#include <functional>
#include <memory>

class CBottomDlg;

enum MainTimer {
    TIMER_RX_DRAIN = 1,
    TIMER_AUTO_SEND = 2,
    TIMER_STATUS = 3,
    TIMER_TITLE_ANIM = 4,
    TIMER_FILE_SEND = 5,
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

// Commands of the right bar that others send or post to it.
inline constexpr int ID_RIGHT_CLEAR = 1003;
inline constexpr int ID_RIGHT_COMPACT = 1008;

// The about item's command.
inline constexpr int ID_ABOUT = 0x10;

class CTarvoDlg : public Dialog,
                  public ReceiveSink,
                  public ReceiveViewHost,
                  public CommNotifyTarget {
    Q_OBJECT
public:
    CTarvoDlg();
    ~CTarvoDlg() override;

    void ShowStatusFor(const QString& text, int milliseconds) override;
    void SetMainTitle(const QString& text);
    // Plain append at the end of the view (no format), scrolled to the bottom.
    void AppendTextToView(const QString& text);
    void UpdateRxCount();
    void UpdateTxCount();

    void AppendReceived(std::size_t length, const unsigned char* data) {
        m_rx.AppendReceived(length, data);
    }
    void DrainReceived() { m_rx.DrainReceived(); }
    // Empties the view and sets both positions and the "S:" count to 0.
    void ClearReceive();

    void ToggleTopMost();
    void RescanPorts();
    void DetectOsName();
    void OnDeviceChange(int port, bool arrival);
    void ShowAbout();
    // The text restored to the status label after a temporary one: the last port status.
    QString LastPortStatus() const;
    void SetPortStateIcon(int iconId) { SetButtonIcon(IDC_PORT_STATE, iconId); }

    // File send (timer 5): one chunk in flight, the next when the last one completed.
    void StartFileSend();
    void FileSendTick();
    void FinishFileSend();

    // Receiving resumes (the right bar's pause toggle once it is there).
    void TogglePause();
    // The right bar's "Stop" and the send panel's sending follow the port state.
    void EnablePanelSending(bool on);
    // The multi-string send panel: placed once, then shown or hidden.
    void PlaceSendPanel(const QRect& outer);
    void ShowSendPanel(bool show);
    int SendPanelWidth() const;

    // What the side panels supply once they exist; empty members are skipped.
    struct PanelHooks {
        std::function<void()> togglePause;           // right bar "Stop"/"Recv"
        std::function<void(bool)> enableStop;        // right bar "Stop" enabled
        std::function<void(bool)> enableSending;     // send panel's EnableSending
        std::function<int()> sendPanelWidth;         // send panel's outer width
        std::function<void(const QRect&)> placeSend; // send panel's outer rectangle
        std::function<void(bool)> showSend;          // send panel shown or hidden
    };
    PanelHooks m_panelHooks;
    QRect m_sendPanelRect; // where the send panel was placed on its first show

    CBottomDlg* m_bottomBar = nullptr;
    FileSender m_fileSend;

    CMyRichEdit& View() { return *m_view; }

    QIcon m_hIcon;
    COMX m_comx;
    CMyRichEdit* m_view = nullptr;
    ReceivePipeline m_rx{*this};
    int m_sendMoreShown = 0;
    uint32_t m_bkColor = 0xFFFFFF;
    int64_t m_txCount = 0;
    int m_topMost = 0;
    std::atomic<int> m_hexView{0};
    std::atomic<int> m_rxPaused{0};
    CharFormat m_charFormat;
    int m_osCode = 7;

    // Title-bar animation.
    QPixmap m_titleAnimStrip;
    int m_titleAnimFrame = -1;
    int m_titleAnimCount = 0;

    // Command-word actions (the bottom bar's "Clear" and "Expand"), read on the monitor thread.
    std::atomic<bool> m_cmdClear{false};
    std::atomic<bool> m_cmdExpand{false};
    // Receive capture (the right bar's "F" and its path).
    bool m_captureOn = false;
    std::string m_captureFile;

protected:
    void OnCommand(int id) override;
    void OnTimer(int id) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

    // ReceiveSink
    CommandWord CurrentCommandWord() override;
    bool ClearOnCommand() override { return m_cmdClear; }
    bool ExpandOnCommand() override;
    void SendClearCommand() override { SendCommand(ID_RIGHT_CLEAR); }
    void SendExpandCommand() override { SendCommand(ID_RIGHT_COMPACT); }
    bool Paused() override { return m_rxPaused != 0; }
    bool HexView() override { return m_hexView != 0; }
    std::string CaptureFile() override;
    void CaptureFailed() override;
    void AppendToView(const char* text, std::size_t length) override;
    void ShowRxCount(uint64_t count) override;

    // ReceiveViewHost
    uint64_t DrainedCount() override { return m_rx.m_rxReadPos; }
    bool HexShown() override { return m_hexView != 0; }
    void PostClearDisplay() override { PostCommand(ID_RIGHT_CLEAR); }

    // CommNotifyTarget: the engine's notifications carry nothing this window acts on.
    void PostCommMessage(uint32_t, intptr_t, intptr_t) override {}
    void SendCommMessage(uint32_t, intptr_t, intptr_t) override {}

private:
    void OnInitDialog();
    void LayoutWindow();
    void NextTitleFrame();
    void SetButtonIcon(int id, int iconId);
    void OnAutoSendTick();

    std::unique_ptr<DeviceWatch> m_deviceWatch;
};

extern CTarvoDlg* g_pMainDlg;
// The view's find-colour index at the last append of received text.
extern int g_lastFindColorIndex;
