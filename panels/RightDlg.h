#pragma once
// The right bar: pause of the intake ("Stop"/"Recv"), capture to a file ("F"), the hex view ("H"),
// saving everything received ("Save"), clearing ("Clr"), the compact window (">>") and hiding the
// bottom bar ("^^"/"vv").

#include "platform/window/Dialog.h"

#include <atomic>
#include <cstdint>
#include <string>

class CMyRichEdit;
class ReceivePipeline;
struct CharFormat;

// What the right bar needs of the main window.
class RightBarHost {
public:
    virtual ~RightBarHost() = default;
    // The receive store with its positions (guarded by g_rxLock), which the bar re-renders,
    // saves and empties, and the receive view it shows them in.
    virtual ReceivePipeline& ReceiveStore() = 0;
    virtual CMyRichEdit& ReceiveView() = 0;
    // The character format of received text.
    virtual const CharFormat& ReceiveFormat() = 0;
    // "H" and "Stop", which the receive pipeline follows.
    virtual void SetHexView(bool hex) = 0;
    virtual bool RxPaused() = 0;
    virtual void SetRxPaused(bool paused) = 0;
    // The "S:" count back to 0 (a clear).
    virtual void ResetTxCount() = 0;
    virtual void UpdateRxCount() = 0;
    virtual void UpdateTxCount() = 0;
    virtual void ShowStatusFor(const QString& text, int milliseconds) = 0;
    virtual bool PortOpen() = 0;
    // The picture of the header's port-state button 1006 (133, 139 or 140).
    virtual void SetPortStateIcon(int iconId) = 0;
    // The window-shape operations of the main window (">>", "^^").
    virtual void ToggleCompact() = 0;
    virtual void ToggleBottomBar() = 0;
    // Repaint the whole main window.
    virtual void RepaintMainWindow() = 0;
    // The setting OpenFileDir: where the capture file dialog starts.
    virtual std::string OpenFileDir() = 0;
};

enum RightBarControl {
    IDC_RIGHT_CLEAR = 1003,
    IDC_RIGHT_SAVE = 1004,
    IDC_RIGHT_HEX = 1006,
    IDC_RIGHT_COMPACT = 1008,
    IDC_RIGHT_CAPTURE = 1016,
    IDC_RIGHT_PAUSE = 1030,
    IDC_RIGHT_BOTTOM_BAR = 1031,
};

class CRightDlg : public Dialog {
    Q_OBJECT
public:
    explicit CRightDlg(RightBarHost& host, QWidget* parent = nullptr);

    void TogglePause();
    void ChooseCaptureFile();
    void RerenderReceiveView();
    void SaveReceiveData();
    void ClearReceive();

    // The capture path while "F" is checked and a file was chosen, else empty (for the drain).
    std::string CaptureFile() const;
    // A capture write failed (or its open, opened false) with errno error: capture ends, the
    // user is told once, with the file and the cause in the status line.
    void CaptureFailed(bool opened, int error);

    // Capture into path from now on: "F" checked with path as its file (a start with a capture
    // file given).
    void CaptureTo(const std::string& path);

    // The main window's form: normal (expanded) or the compact tile; read by the monitor thread.
    bool Expanded() const { return m_expanded != 0; }
    void SetExpanded(bool expanded) { m_expanded = expanded ? 1 : 0; }
    // Whether the bottom bar is meant to be shown (going compact hides it without changing this).
    bool BottomBarVisible() const { return m_bottomBarVisible != 0; }
    void SetBottomBarVisible(bool visible) { m_bottomBarVisible = visible ? 1 : 0; }
    // The bar's outer size, recorded when it initialised.
    int BarWidth() const { return m_barWidth; }
    int BarHeight() const { return m_barHeight; }

    // The chosen capture file whether "F" is checked or not.
    const std::string& CaptureFileForTest() const { return m_captureFile; }

protected:
    // Clicks, and the commands 1003 and 1008 posted or sent by others (also from the monitor
    // thread, through the mailbox).
    void OnCommand(int id) override;

private:
    // 1 while the main window has its normal form, 0 while compact (read by the monitor thread).
    std::atomic<int> m_expanded{1};
    int m_bottomBarVisible = 1;
    int m_barWidth = 0;
    int m_barHeight = 0;
    // Full path of the capture file; empty: no capture.
    std::string m_captureFile;

    void OnInitDialog();
    void ShowPortState();

    RightBarHost& m_host;
};

// The status when the data was cleared while it was being saved (the file holds a beginning).
inline constexpr const char* SAVE_CLEARED = "Save stopped: the data was cleared";

// Caption of the program's message boxes.
inline constexpr const char* PROGRAM_NAME = "Tarvo";
