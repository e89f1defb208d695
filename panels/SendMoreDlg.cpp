/*
 * Keeps three copies of the rows in step: the edits on screen, m_model and the settings record.
 * Control events come in as ids, are mapped to a row through the id tables and go to a handler;
 * row text reaches the record or the port after the edits were reread into the model. The model
 * decides which row the cycle sends, while this class owns the timers that drive it. Text set by
 * the program raises change events as typing does, and m_settingText tells the handlers which of
 * the two it was.
 */
#include "panels/SendMoreDlg.h"

#include "bottombar/HexText.h"
#include "platform/window/Prompts.h"
#include "platform/window/WindowFrame.h"
#include "serial/Comx.h"
#include "settings/SettingsRecord.h"
#include "settings/StoredText.h"

#include <QAbstractButton>
#include <QMoveEvent>
#include <QResizeEvent>

// A row is its index here, not an offset from the first id: index 10 is 1016, but index 11 is
// 1028. The order must match the other three tables, because one index picks a whole row out of
// all four.
const std::array<int, SEND_MORE_ROWS> SEND_MORE_HEX_IDS = {1006, 1007, 1008, 1009, 1010, 1011, 1012,
                                                           1013, 1014, 1015, 1016, 1028, 1094, 1078,
                                                           1030, 1032, 1034, 1036, 1054};
const std::array<int, SEND_MORE_ROWS> SEND_MORE_STRING_IDS = {
    1017, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1025, 1026,
    1027, 1029, 1031, 1033, 1035, 1052, 1055, 1058, 1067};
const std::array<int, SEND_MORE_ROWS> SEND_MORE_DESCRIPTION_IDS = {
    1062, 1063, 1064, 1065, 1081, 1082, 1083, 1084, 1085, 1086,
    1087, 1088, 1089, 1090, 1091, 1092, 1093, 1097, 1098};
const std::array<int, SEND_MORE_ROWS> SEND_MORE_BUTTON_IDS = {
    1037, 1038, 1039, 1040, 1041, 1042, 1043, 1044, 1096, 1045,
    1046, 1047, 1048, 1049, 1050, 1051, 1053, 1056, 1080};

namespace {

constexpr const char* SENDMORE_SECTION = "SendMore";

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

std::size_t At(int row) {
    return static_cast<std::size_t>(row);
}

} // namespace

CSendMoreDlg::CSendMoreDlg(SendMoreHost& host, SettingsRecord& settings, QWidget* parent)
    : Dialog(138, parent), m_host(host), m_settings(settings) {
    OnInitDialog();
}

void CSendMoreDlg::OnInitDialog() {
    // One flag per row; a short flag text from the file leaves the missing rows in text form.
    m_settings.m_strMoreHexSend = NormalisedHexFlags(m_settings.m_strMoreHexSend);
    // The boxes are set before the texts because StoredRowText looks at them to choose between a
    // row's two strings. Change events raised while the texts are filled in cannot start the
    // cycle, as m_periodMs is still 0.
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        SetChecked(SEND_MORE_HEX_IDS[At(r)], HexFlag(m_settings.m_strMoreHexSend, r));
    }
    // Each text is shown cut to what its edit holds; the record and the file keep it whole.
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        SetEditText(SEND_MORE_STRING_IDS[At(r)], ShownText(StoredRowText(r), ROW_TEXT_LIMIT));
    }
    ReadAllEdits();
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        SetEditText(SEND_MORE_DESCRIPTION_IDS[At(r)],
                    ShownText(m_settings.m_strStringDsp[At(r)], ROW_DESCRIPTION_LIMIT));
    }
    // The period goes into the model first and reaches its edit through WriteAllEdits, which
    // raises no change event, so loading it neither opens a message box nor arms the settle timer.
    m_model.m_periodText = ShownText(m_settings.m_strCycSendTime, PERIOD_TEXT_LIMIT).toStdString();
    // A stored period the rule refuses is refused as a whole, as a typed change would be, but
    // without a box: the window is not shown yet.
    if (CheckPeriodInput(m_model.m_periodText).result == PeriodInput::Refused) {
        // Clears the model's copy; the text in the settings record stays as it was loaded.
        m_model.m_periodText.clear();
    }
    WriteAllEdits();
    // Needs the rows and the period text in the model, since it derives the count, the position
    // and the period from them.
    m_model.StartCycleAt();
    UpdateCycleLabel();
}

// Each row has two stored strings, one per mode, and the check box on screen picks one, not the
// saved flag. The result refers into the settings record, so it changes when that string is stored
// again.
const std::string& CSendMoreDlg::StoredRowText(int row) const {
    return IsChecked(SEND_MORE_HEX_IDS[At(row)]) ? m_settings.m_strStringHex[At(row)]
                                                 : m_settings.m_strString[At(row)];
}

void CSendMoreDlg::SetEditText(int id, const QString& text) {
    // The old value is put back instead of false, so a nested call does not end the outer one's
    // protection.
    const bool wasSetting = m_settingText;
    m_settingText = true;
    SetControlText(id, text);
    m_settingText = wasSetting;
}

// Rereads every row, whichever one changed, so the model matches the whole screen afterwards. It
// leaves the cycle's position, count and period value alone; those change through the model's own
// methods and ApplyPeriod.
void CSendMoreDlg::ReadAllEdits() {
    // A row the user did not change stands for its stored bytes (sent as they are).
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        m_model.m_rowText[At(r)] =
            StoredBytes(ControlText(SEND_MORE_STRING_IDS[At(r)]), StoredRowText(r), ROW_TEXT_LIMIT);
        m_model.m_rowDescription[At(r)] =
            StoredBytes(ControlText(SEND_MORE_DESCRIPTION_IDS[At(r)]),
                        m_settings.m_strStringDsp[At(r)], ROW_DESCRIPTION_LIMIT);
    }
    m_model.m_periodText = ControlText(IDC_CYCLE_PERIOD).toStdString();
}

// Shows the model in the edits. The inner block matters: the exchange ends before the texts are
// accepted below.
void CSendMoreDlg::WriteAllEdits() {
    {
        BulkExchange quiet(*this);
        for (int r = 0; r < SEND_MORE_ROWS; ++r) {
            SetControlText(SEND_MORE_STRING_IDS[At(r)],
                           ShownText(m_model.m_rowText[At(r)], ROW_TEXT_LIMIT));
            SetControlText(SEND_MORE_DESCRIPTION_IDS[At(r)],
                           ShownText(m_model.m_rowDescription[At(r)], ROW_DESCRIPTION_LIMIT));
        }
        SetControlText(IDC_CYCLE_PERIOD, Q(m_model.m_periodText));
    }
    // With the change events held back, OnRowTextChange did not run to accept the new texts, so it
    // is done here. The accepted text is what the next typed change is checked against.
    // Descriptions have no input check and need none of this.
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        AcceptEditText(SEND_MORE_STRING_IDS[At(r)]);
    }
    AcceptEditText(IDC_CYCLE_PERIOD);
}

void CSendMoreDlg::UpdateCycleLabel() {
    if (const std::optional<std::string> text = m_model.CycleLabelUpdate()) {
        SetControlText(IDC_CYCLE_COUNT, Q(*text));
    }
}

// Starts the timer when the model agrees, but never stops one: a running cycle is ended by the
// callers or by OnCycleTimer.
void CSendMoreDlg::StartCycleIfAllowed() {
    if (m_model.CycleCanRun(IsChecked(IDC_CYCLE_SEND))) {
        SetTimer(TIMER_CYCLE_SEND, m_model.m_periodMs);
    }
}

// All rows share one flag string, so a change to one row writes the whole string under its single
// key.
void CSendMoreDlg::WriteHexFlags() {
    m_settings.WriteKey(SENDMORE_SECTION, "HexSend", m_settings.m_strMoreHexSend);
}

// Gives -1 for an id outside the column, which lets the callers try one column after another.
int CSendMoreDlg::RowOf(const std::array<int, SEND_MORE_ROWS>& ids, int id) const {
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        if (ids[At(r)] == id) {
            return r;
        }
    }
    return -1;
}

void CSendMoreDlg::OnCommand(int id) {
    // For example, id 1096 is found at index 8 of the button table and sends the ninth string,
    // although its neighbours are 1044 and 1045.
    if (const int r = RowOf(SEND_MORE_BUTTON_IDS, id); r >= 0) {
        SendRow(r);
    } else if (const int h = RowOf(SEND_MORE_HEX_IDS, id); h >= 0) {
        OnRowHexClick(h);
    } else if (id == IDC_CYCLE_SEND) {
        OnCycleSendClick();
    } else if (id == IDC_CLEAR_ALL) {
        ClearAllRows();
    }
}

void CSendMoreDlg::OnEditChange(int id) {
    if (const int r = RowOf(SEND_MORE_STRING_IDS, id); r >= 0) {
        OnRowTextChange(r);
    } else if (const int d = RowOf(SEND_MORE_DESCRIPTION_IDS, id); d >= 0) {
        OnRowDescriptionChange(d);
    } else if (id == IDC_CYCLE_PERIOD) {
        OnPeriodChange();
    }
}

void CSendMoreDlg::OnTimer(int id) {
    // Any id other than this one counts as a cycle tick, so a further timer needs its own branch
    // here.
    if (id == TIMER_APPLY_PERIOD) {
        ApplyPeriod();
    } else {
        OnCycleTimer();
    }
}

void CSendMoreDlg::OnEditDone(int id) {
    // Without the pending flag, merely leaving the edit with an unchanged period would set the
    // cycle timer anew.
    if (id == IDC_CYCLE_PERIOD && m_periodPending) {
        ApplyPeriod();
    }
}

// Serves both the row's button and the cycle tick. It does not move the cycle's position, so a
// click in the middle of a cycle leaves the order of the rows as it was.
void CSendMoreDlg::SendRow(int row) {
    if (row < 0 || row >= SEND_MORE_ROWS) {
        return;
    }
    ReadAllEdits();
    const std::string& text = m_model.m_rowText[At(row)];
    if (IsChecked(SEND_MORE_HEX_IDS[At(row)])) {
        const std::vector<unsigned char> bytes = ParseHexText(text);
        // Hex text that yields no bytes starts no write, just like an empty text row.
        if (!bytes.empty()) {
            Transmit(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
    } else if (!text.empty()) {
        // An empty row starts no write at all, so a file send's completion query is not disturbed.
        Transmit(text.data(), static_cast<uint32_t>(text.size()));
    }
    m_host.UpdateTxCount();
    // On a cycle tick this runs before the model moves on, so the label names the row being sent:
    // index 2 with five filled rows shows "3/5".
    UpdateCycleLabel();
}

void CSendMoreDlg::OnRowTextChange(int row) {
    const int id = SEND_MORE_STRING_IDS[At(row)];
    const bool hex = IsChecked(SEND_MORE_HEX_IDS[At(row)]);
    // Typed hex is judged as a change from the last accepted text. Text set by the program skips
    // this check, since a message box would answer something the user did not type.
    if (hex && !m_settingText &&
        !CheckHexChange(AcceptedEditText(id).toStdString(), ControlText(id).toStdString())) {
        // The whole change goes (a paste as much as a key), the caret back where it was.
        RefuseEditText(id);
        ShowMessage(this, QString::fromUtf8(HEX_INPUT_WARNING),
                    QString::fromUtf8(INPUT_WARNING_CAPTION), MessageIcon::Warning);
        // Leaving here keeps a refused text out of the model, the settings and the cycle.
        return;
    }
    AcceptEditText(id);
    ReadAllEdits();
    const std::string& text = m_model.m_rowText[At(row)];
    // The string of the current mode is the one replaced; the other keeps its content and comes
    // back when the hex box is toggled.
    if (hex) {
        m_settings.SetStringHex(row, text);
    } else {
        m_settings.SetString(row, text);
    }
    // An emptied row has been stored by now, but it neither moves the cycle's position nor starts
    // the timer.
    if (!m_model.RowTextChanged(row)) {
        return;
    }
    UpdateCycleLabel();
    // With Cycle Send already checked, filling the first row is enough to set the cycle going.
    StartCycleIfAllowed();
}

void CSendMoreDlg::OnRowDescriptionChange(int row) {
    ReadAllEdits();
    m_settings.SetStringDsp(row, m_model.m_rowDescription[At(row)]);
}

void CSendMoreDlg::OnRowHexClick(int row) {
    // The box already has its new state when the click arrives, so this loads the string of the
    // mode just chosen.
    const bool hex = IsChecked(SEND_MORE_HEX_IDS[At(row)]);
    const std::string& shown =
        hex ? m_settings.m_strStringHex[At(row)] : m_settings.m_strString[At(row)];
    // Raises OnRowTextChange in the new mode, which stores the text again.
    SetEditText(SEND_MORE_STRING_IDS[At(row)], ShownText(shown, ROW_TEXT_LIMIT));
    SetHexFlag(m_settings.m_strMoreHexSend, row, hex);
    WriteHexFlags();
    WriteAllEdits();
}

void CSendMoreDlg::OnPeriodChange() {
    const std::string text = ControlText(IDC_CYCLE_PERIOD).toStdString();
    // Text from the program is judged on its own, typed text as a step from the last accepted one.
    const PeriodInput input =
        m_settingText ? CheckPeriodInput(text)
                      : CheckPeriodChange(AcceptedEditText(IDC_CYCLE_PERIOD).toStdString(), text);
    if (input.result == PeriodInput::Refused) {
        RefuseEditText(IDC_CYCLE_PERIOD);
        ShowMessage(this, QString::fromUtf8(PERIOD_INPUT_WARNING),
                    QString::fromUtf8(INPUT_WARNING_CAPTION), MessageIcon::Warning);
        return;
    }
    AcceptEditText(IDC_CYCLE_PERIOD);
    ReadAllEdits();
    // An emptied edit is accepted but not stored, so the saved period and a running cycle stay as
    // they are while the user retypes.
    if (input.result == PeriodInput::Empty) {
        return;
    }
    m_settings.SetCycSendTime(
        StoredBytes(ControlText(IDC_CYCLE_PERIOD), m_settings.m_strCycSendTime, PERIOD_TEXT_LIMIT));
    // Typing "1000" passes through "1": the cycle takes the period once typing pauses.
    m_periodPending = true;
    SetTimer(TIMER_APPLY_PERIOD, PERIOD_SETTLE_MS);
}

void CSendMoreDlg::ApplyPeriod() {
    // OnEditDone can come here before the timer fires; ending the timer first keeps the same
    // period from being applied twice.
    KillTimer(TIMER_APPLY_PERIOD);
    m_periodPending = false;
    const PeriodInput input = CheckPeriodInput(ControlText(IDC_CYCLE_PERIOD).toStdString());
    // An empty or refused text leaves m_periodMs and the cycle timer untouched.
    if (input.result != PeriodInput::Accepted) {
        return;
    }
    m_model.m_periodMs = input.period;
    if (m_model.PeriodUsable()) {
        SetTimer(TIMER_CYCLE_SEND, m_model.m_periodMs);
    } else {
        // A period of 0 or below (a sign typed before the digits) runs no cycle.
        KillTimer(TIMER_CYCLE_SEND);
    }
}

// Neither branch touches m_cycleRow, so a cycle switched off and on again goes on from the
// position it had reached.
void CSendMoreDlg::OnCycleSendClick() {
    if (IsChecked(IDC_CYCLE_SEND)) {
        EnableControl(IDC_CYCLE_PERIOD, true);
        ReadAllEdits();
        StartCycleIfAllowed();
    } else {
        EnableControl(IDC_CYCLE_PERIOD, false);
        KillTimer(TIMER_CYCLE_SEND);
    }
}

void CSendMoreDlg::OnCycleTimer() {
    // The model calls SendRow back for the current row and then moves on; false means it has
    // nothing to send.
    if (!m_model.CycleTick([this](int row) { SendRow(row); })) {
        KillTimer(TIMER_CYCLE_SEND);
    }
}

// The first loop empties the screen and the model, the second the record. The period is left
// alone. A running cycle ends by itself: the next tick sends nothing and moves the position to -1,
// and the tick after that returns false and ends the timer.
void CSendMoreDlg::ClearAllRows() {
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        SetChecked(SEND_MORE_HEX_IDS[At(r)], false);
        SetEditText(SEND_MORE_STRING_IDS[At(r)], QString());
        SetEditText(SEND_MORE_DESCRIPTION_IDS[At(r)], QString());
        ReadAllEdits();
    }
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        SetHexFlag(m_settings.m_strMoreHexSend, r, false);
        WriteHexFlags();
        // Both strings of a row are written, because the change event above reaches just the one
        // for text mode.
        m_settings.SetStringDsp(r, m_model.m_rowDescription[At(r)]);
        m_settings.SetStringHex(r, m_model.m_rowText[At(r)]);
        m_settings.SetString(r, m_model.m_rowText[At(r)]);
    }
}

// Enabling does not restart the cycle timer; a click on Cycle Send, a row change or a newly
// applied period does.
void CSendMoreDlg::EnableSending(bool enable) {
    for (const int id : SEND_MORE_BUTTON_IDS) {
        EnableControl(id, enable);
    }
    EnableControl(IDC_CYCLE_SEND, enable);
    if (!enable) {
        KillTimer(TIMER_CYCLE_SEND);
    }
}

void CSendMoreDlg::reject() {
    // Closing only hides: rows, flags and a running cycle go on.
    m_host.SendMoreClosed();
    Dialog::reject();
}

void CSendMoreDlg::DockAt(const QPoint& topLeft, const QMargins& frame) {
    m_docking = true;
    // m_docking covers events delivered during this call; the remembered point covers a move that
    // is reported after it returned.
    m_dockedAt = topLeft;
    const std::optional<WindowPlace> place = CurrentPlace(*this);
    const QMargins own = place ? place->frame : frame;
    // The inner size is kept and the frame added around it: 400 x 300 with margins of 4 left,
    // right and below and 30 above gives 408 x 334.
    SetOuterGeometry(*this, QRect(topLeft, size().grownBy(own)), own);
    m_docking = false;
}

void CSendMoreDlg::moveEvent(QMoveEvent* event) {
    Dialog::moveEvent(event);
    // Only where the window system has the panel and its frame: a place guessed before the
    // manager framed it is no move of the user's.
    const std::optional<WindowPlace> place = CurrentPlace(*this);
    if (m_docking || !place) {
        return;
    }
    const QRect frame = place->Outer();
    // A move the main window made (reported now or later by the window system) is not followed.
    if (m_dockedAt && frame.topLeft() == *m_dockedAt) {
        return;
    }
    // From the first move of the user's on, the main window follows each one, even back to the
    // docked point, until the next DockAt.
    m_dockedAt.reset();
    m_host.FollowSendPanel(frame);
}

void CSendMoreDlg::resizeEvent(QResizeEvent* event) {
    Dialog::resizeEvent(event);
    if (!m_docking) {
        if (const std::optional<WindowPlace> place = CurrentPlace(*this)) {
            m_host.FollowSendPanel(place->Outer());
        }
    }
    // The rows are laid out even while docking or without a known frame, as they depend on the
    // inner width alone.
    LayoutRows();
}

void CSendMoreDlg::LayoutRows() {
    const int right = width();
    for (int r = 0; r < SEND_MORE_ROWS; ++r) {
        QWidget* button = Control(SEND_MORE_BUTTON_IDS[At(r)]);
        QWidget* description = Control(SEND_MORE_DESCRIPTION_IDS[At(r)]);
        QWidget* string = Control(SEND_MORE_STRING_IDS[At(r)]);
        const QRect b = button->geometry();
        const QRect d = description->geometry();
        const QRect s = string->geometry();
        // Works from the right edge inwards. At width 600, with a button of 50, a description of
        // 120 and a string starting at 30, the button goes to 550, the description to 428, and the
        // string becomes 396 wide. It ends at 426, which leaves gaps of 2.
        button->move(right - b.width(), b.top());
        description->move(right - d.width() - b.width() - 2, d.top());
        // In a very narrow panel the difference turns negative, and the string edit shrinks to 0
        // instead.
        string->resize(std::max(0, right - d.width() - b.width() - 4 - s.left()), s.height());
    }
    // The headers take their places from row 0, so this has to come after the loop.
    const QWidget* firstButton = Control(SEND_MORE_BUTTON_IDS[0]);
    const QWidget* firstDescription = Control(SEND_MORE_DESCRIPTION_IDS[0]);
    const QWidget* firstString = Control(SEND_MORE_STRING_IDS[0]);
    QWidget* sendHeader = Control(IDC_HEADER_SEND);
    QWidget* descriptionHeader = Control(IDC_HEADER_DESCRIPTION);
    QWidget* stringHeader = Control(IDC_HEADER_STRING);
    sendHeader->move(firstButton->x(), sendHeader->y());
    descriptionHeader->move(firstDescription->x(), descriptionHeader->y());
    // Centres the header over the string column; when the column is too narrow, a margin of 4 or
    // of -20 becomes 5, so the header never starts left of its column.
    int margin = (firstString->width() - stringHeader->width()) / 2;
    if (margin < 6) {
        margin = 5;
    }
    stringHeader->move(firstString->x() + margin, stringHeader->y());
}
