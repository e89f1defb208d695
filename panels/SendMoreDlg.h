#pragma once
// The multi-string send panel: nineteen stored strings, each sent as text or as hex bytes with
// one click or in a timed cycle, each with a description. A separate top-level window that
// docks against the main window's right edge; every change goes to the settings file at once.

#include "panels/SendMoreModel.h"
#include "platform/window/Dialog.h"

#include <QMargins>
#include <QPoint>
#include <array>
#include <optional>

class SettingsRecord;

// What the panel needs of the main window.
class SendMoreHost {
public:
    virtual ~SendMoreHost() = default;
    // Refresh "S:" after a send.
    virtual void UpdateTxCount() = 0;
    // The panel was closed (and is now hidden): the main window counts it as not shown.
    virtual void SendMoreClosed() = 0;
    // The user drags or resizes the panel: move the main window, without resizing it, so that its
    // outer right edge meets the panel's outer left edge and the tops are level. panelFrame is
    // the panel's outer rectangle in screen coordinates.
    virtual void FollowSendPanel(const QRect& panelFrame) = 0;
};

enum SendMoreControl {
    IDC_CYCLE_SEND = 1060,
    IDC_CYCLE_PERIOD = 1061,
    IDC_CLEAR_ALL = 1152,
    IDC_HEADER_HEX = 1153,
    IDC_HEADER_STRING = 1154,
    IDC_HEADER_DESCRIPTION = 1155,
    IDC_HEADER_SEND = 1156,
    IDC_CYCLE_COUNT = 1157,
    IDC_CYCLE_CAPTION = 1159,
};

inline constexpr int TIMER_CYCLE_SEND = 1;
// A new cycle period takes effect once typing pauses this long, on Enter or when the edit is left.
inline constexpr int TIMER_APPLY_PERIOD = 2;
inline constexpr int PERIOD_SETTLE_MS = 500;

// The four columns' control ids, indexed by row.
extern const std::array<int, SEND_MORE_ROWS> SEND_MORE_HEX_IDS;
extern const std::array<int, SEND_MORE_ROWS> SEND_MORE_STRING_IDS;
extern const std::array<int, SEND_MORE_ROWS> SEND_MORE_DESCRIPTION_IDS;
extern const std::array<int, SEND_MORE_ROWS> SEND_MORE_BUTTON_IDS;

class CSendMoreDlg : public Dialog {
    Q_OBJECT
public:
    // Created hidden; restores the rows from the settings record at once.
    CSendMoreDlg(SendMoreHost& host, SettingsRecord& settings, QWidget* parent = nullptr);

    void SendRow(int row);
    void OnRowTextChange(int row);
    void OnRowDescriptionChange(int row);
    void OnRowHexClick(int row);
    void OnPeriodChange();
    void OnCycleSendClick();
    void OnCycleTimer();
    void ClearAllRows();
    // Send buttons and Cycle Send follow the port: enabled while it is open; disabling stops the
    // cycle (Cycle Send keeps its check).
    void EnableSending(bool enable);

    // Places the panel's outer top-left at a screen point without asking the main window to
    // follow (the main window's own docking uses this); frame: the frame the panel is taken to
    // get while it has none yet.
    void DockAt(const QPoint& topLeft, const QMargins& frame);

    const SendMoreModel& Model() const { return m_model; }

protected:
    void OnCommand(int id) override;
    void OnEditChange(int id) override;
    void OnEditDone(int id) override;
    void OnTimer(int id) override;
    void reject() override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnInitDialog();
    // The members from the edits (what is on screen), and back without change notifications.
    void ReadAllEdits();
    void WriteAllEdits();
    void UpdateCycleLabel();
    void StartCycleIfAllowed();
    void WriteHexFlags();
    void LayoutRows();
    int RowOf(const std::array<int, SEND_MORE_ROWS>& ids, int id) const;
    // Sets an edit's text as the program (not the user) does: accepted as it is.
    void SetEditText(int id, const QString& text);
    const std::string& StoredRowText(int row) const;
    void ApplyPeriod();

    SendMoreHost& m_host;
    SettingsRecord& m_settings;
    SendMoreModel m_model;
    // Set while the main window places the panel, so that the panel does not move it back.
    bool m_docking = false;
    bool m_settingText = false;
    bool m_periodPending = false;
    std::optional<QPoint> m_dockedAt;
};
