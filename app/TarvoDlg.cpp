#include "app/TarvoDlg.h"

#include "app/AboutDlg.h"
#include "app/MainLayout.h"
#include "app/NetPortsDlg.h"
#include "app/ShareDlg.h"
#include "bottombar/BottomDlg.h"
#include "platform/Files.h"
#include "platform/OsName.h"
#include "platform/Text.h"
#include "platform/Wakeups.h"
#include "platform/port/PortMap.h"
#include "platform/window/Prompts.h"
#include "platform/window/WindowFrame.h"
#include "port/PosixPort.h"
#include "receive/ViewFormat.h"
#include "resources/Icons.h"
#include "settings/SettingsRecord.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMoveEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QThread>
#include <QToolTip>
#include <algorithm>
#include <cstring>
#include <sys/stat.h>

CTarvoDlg* g_pMainDlg = nullptr;
int g_compactSavedWidth = 0;
int g_compactSavedHeight = 0;

namespace {

constexpr uint32_t kModemEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING;

// The directory whose entries are the ports, and how an entry name maps to a port number.
std::pair<std::string, DeviceWatch::PortOfEntry> PortWatchTarget() {
    const char* dir = std::getenv("TARVO_PORTS_DIR");
    struct stat st {};
    if (dir != nullptr && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        return {dir, DeviceWatch::PortOfComEntry};
    }
    return {"/dev", [](const std::string& name) {
                for (int n = 1; n <= PORT_SCAN_LAST; ++n) {
                    if (PortDevicePath(n) == "/dev/" + name) {
                        return n;
                    }
                }
                return 0;
            }};
}

// The chunk engine's view of the port.
class ComxFileSendPort : public FileSendPort {
public:
    explicit ComxFileSendPort(COMX& comx) : m_comx(comx) {}
    bool IsOpen() override { return m_comx.IsOpen(); }
    uint64_t Transmit(const unsigned char* data, uint32_t length) override {
        return m_comx.Transmit(data, length);
    }
    WriteState WriteResult(uint64_t id, uint32_t& written) override {
        switch (m_comx.GetWriteResultOf(id, written)) {
        case PortIo::Done:
            return WriteState::Done;
        case PortIo::Pending:
            return WriteState::Pending;
        case PortIo::Failed:
            break;
        }
        return GetLastPortError() == ERROR_BAD_COMMAND ? WriteState::Gone : WriteState::Failed;
    }

private:
    COMX& m_comx;
};

} // namespace

CTarvoDlg::CTarvoDlg(const SettingsStart& start)
    : Dialog(102), m_hIcon(ProgramIcon(ICON_PROGRAM)), m_comx(start) {
    OnInitDialog();
}

CTarvoDlg::~CTarvoDlg() {
    delete m_plot; // a window of its own, but it reads this window's log
    // Stop the intake first, then show or capture what is still pending, so nothing is lost.
    m_comx.Close(500);
    m_rx.DrainReceived();
    if (g_pMainDlg == this) {
        g_pMainDlg = nullptr;
    }
    if (g_pComx == &m_comx) {
        g_pComx = nullptr;
    }
}

void CTarvoDlg::done(int result) {
    m_comx.Close(500);
    if (m_plot != nullptr) {
        m_plot->close(); // tells where it was left
    }
    Dialog::done(result);
}

void CTarvoDlg::OnInitDialog() {
    // Controls; the receive view is ours to supply.
    m_view = new CMyRichEdit(*this);
    m_view->m_timeStamps = m_comx.m_strTimeStamps == "1";
    AttachControl(IDC_RECEIVE_VIEW, m_view);

    // The about item lives in the header's context menu; the program icon.
    setWindowIcon(m_hIcon);
    // The plot window, as the view's "Plot..." opens it.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this), &QShortcut::activated, this,
            &CTarvoDlg::ShowPlot);

    // Globals and the engine's hooks.
    g_pMainDlg = this;
    g_pComx = &m_comx;
    m_comx.SetPortOpener(OpenMappedPosixPort); // network ports come prepared by the bottom bar
    m_comx.SetNotifyWindow(this);
    m_comx.SetReceiveHandler(
        // On the monitor thread, which also knows when the chunk's parts came from the port.
        [this](std::size_t n, const unsigned char* data) {
            m_rx.AppendReceived(n, data, m_comx.ChunkArrivals());
            m_share.Broadcast(data, n);
            RequestDrain();
        });
    m_comx.SetTransmitCounter(&m_txCount);
    m_comx.SetGoneHandler([this] { PostCommand(ID_PORT_LOST); });
    m_cmdClear = m_comx.m_strAutoClear == "1";
    m_cmdExpand = m_comx.m_strLeftExpand == "1";

    // Receive storage and display buffer, sized from the baud rate.
    m_rx.Initialise(m_comx.m_nBitRate);
    RequestDrain(); // a log without room says so at once

    // The bars, children of this window; the bottom bar probes the ports and schedules the
    // automatic opening. The send panel is a window of its own, hidden, its rows restored.
    m_rightBar = new CRightDlg(*this, this);
    m_bottomBar = new CBottomDlg(*this, this);
    m_sendMore = new CSendMoreDlg(*this, m_comx, this);

    // The window grows downwards by the bottom bar's height.
    resize(width(), height() + m_bottomBar->BarHeight());
    m_rightBar->show();
    m_bottomBar->show();

    // Placement.
    LayoutWindow();
    UpdateMinimumSize();

    // The port-state picture shows the port closed, its tooltip the modem lines.
    SetButtonIcon(IDC_PORT_STATE, ICON_PORT_CLOSED);
    UpdateModemLines();
    // The modem lines are waited for only while the pointer is on their picture, whose tooltip
    // shows them: a driver that cannot wait for line changes is then polled only meanwhile.
    Control(IDC_PORT_STATE)->installEventFilter(this);
    m_comx.SetEventMask(m_comx.EventMask() & ~kModemEvents);

    // The view's character format; an unusable setting is replaced by the default.
    if (!ParseFontString(m_comx.m_strFont, m_charFormat)) {
        m_comx.SetFont(DEFAULT_FONT_TEXT);
        ParseFontString(m_comx.m_strFont, m_charFormat);
    }

    // A settings file that could not be read is said once; nothing is written to it.
    if (!m_comx.m_settingsProblem.empty()) {
        ShowStatusFor(QString::fromStdString(m_comx.m_settingsProblem), 5000);
    }

    // View set-up: read-only and without undo by nature; format and background.
    m_view->SetInsertionFormat(RichFormatFromCharFormat(m_charFormat));
    m_bkColor = static_cast<uint32_t>(DecimalValue(m_comx.m_strBackColor));
    m_view->SetViewBackground(ColorFromRef(m_bkColor));

    // Title animation frames, cut once from the strip.
    m_titleAnimCount = 5;
    for (int frame = 0; frame < TITLE_ANIM_FRAMES; ++frame) {
        m_titleFrames.push_back(TitleAnimationFrame(frame));
    }

    // The status label (the bars may have said something already; else the template's text
    // stands), the expand button hidden until the window goes compact, and the system's name,
    // which sizes the compact tile.
    Control(IDC_STATUS)->installEventFilter(this);
    ShowStatusLine(m_statusText.isNull() ? ControlText(IDC_STATUS) : m_statusText);
    ShowControl(IDC_EXPAND, false);
    DetectOsName();

    // Always on top, with the greyed picture while the pointer is away.
    m_topMost = 1;
    SetButtonIcon(IDC_TOPMOST, ICON_TOPMOST_ON);
    SetStaysOnTop(true);
    m_sendMore->SetStaysOnTop(true);

    // Ports that come and go.
    auto [dir, portOfEntry] = PortWatchTarget();
    m_deviceWatch = std::make_unique<DeviceWatch>(dir, portOfEntry, this);
    connect(m_deviceWatch.get(), &DeviceWatch::arrived, this,
            [this](int port) { OnDeviceChange(port, true); });
    connect(m_deviceWatch.get(), &DeviceWatch::removed, this,
            [this](int port) { OnDeviceChange(port, false); });

    // Sharing the port, when the user turned it on before.
    if (m_comx.m_strShareOn == "1") {
        const QString address = QString::fromStdString(m_comx.m_strShareListen);
        if (const QString problem = SetSharing(true, address, false); !problem.isEmpty()) {
            ShowStatusFor(QStringLiteral("Port not shared: %1").arg(problem), 5000);
        }
    }
}

void CTarvoDlg::SetButtonIcon(int id, int iconId) {
    if (auto* button = ControlAs<QAbstractButton>(id)) {
        button->setIcon(ProgramIcon(iconId));
        button->setIconSize(QSize(16, 16));
        button->setProperty("iconId", iconId);
    }
}

void CTarvoDlg::LayoutWindow() {
    if (m_view == nullptr || m_rightBar == nullptr || m_bottomBar == nullptr) {
        return; // a size change during initialisation
    }
    // Dragged taller than a compact tile: the window counts as normal again, without the
    // bottom bar until "^^" shows it.
    // The size the window had before it went compact, reported late by the window system (a
    // manager that mapped the window before it saw the tile's size), is no drag of the user's.
    if (!m_rightBar->Expanded() && height() > LEAVE_COMPACT_HEIGHT &&
        size() != m_clientBeforeCompact) {
        m_rightBar->SetExpanded(true);
        ShowControl(IDC_EXPAND, false);
        m_rightBar->SetBottomBarVisible(false);
        m_bottomBar->hide();
        m_rightBar->SetControlText(IDC_RIGHT_BOTTOM_BAR, QStringLiteral("vv"));
        UpdateMinimumSize();
    }
    const MainLayout layout = ComputeMainLayout(LayoutInput());
    Control(IDC_PORT_LIST)->setGeometry(layout.portLabel);
    m_view->setGeometry(layout.view);
    m_rightBar->setGeometry(layout.rightBar);
    // The tile shows the header only: no sliver of the bar under it.
    m_rightBar->setVisible(m_rightBar->Expanded());
    if (!m_rightBar->Expanded()) {
        Control(IDC_EXPAND)->setGeometry(layout.expandButton);
    }
    m_bottomBar->setGeometry(layout.bottomBar);
    m_bottomBar->update();
    if (m_sendMoreShown) {
        DockSendPanel();
    }
}

MainLayoutInput CTarvoDlg::LayoutInput() const {
    MainLayoutInput in;
    in.client = size();
    in.findButton = ControlRect(*Template().Control(IDC_FIND_PORTS));
    in.portLabelHeight = BaseUnits().Y(Template().Control(IDC_PORT_LIST)->height);
    in.rightBar = QSize(m_rightBar->BarWidth(), m_rightBar->BarHeight());
    in.bottomBar = QSize(m_bottomBar->BarWidth(), m_bottomBar->BarHeight());
    in.bottomBarVisible = m_rightBar->BottomBarVisible();
    in.compact = !m_rightBar->Expanded();
    in.expandButton = Control(IDC_EXPAND)->size();
    for (const ControlTemplate& c : Template().controls) {
        if (c.id != IDC_EXPAND && c.id != IDC_RECEIVE_VIEW) {
            in.headerRight = std::max(in.headerRight, ControlRect(c).right() + 1);
        }
    }
    return in;
}

void CTarvoDlg::UpdateMinimumSize() {
    // The compact tile is smaller than any normal form: it has no bars to keep.
    setMinimumSize(m_rightBar->Expanded() ? MainMinimumClient(LayoutInput()) : QSize(0, 0));
}

void CTarvoDlg::resizeEvent(QResizeEvent* event) {
    Dialog::resizeEvent(event);
    LayoutWindow();
}

void CTarvoDlg::moveEvent(QMoveEvent* event) {
    Dialog::moveEvent(event);
    if (m_sendMoreShown && !m_followingPanel) {
        DockSendPanel();
    }
}

WindowPlace CTarvoDlg::PlaceNow() const {
    return PlaceOrGuess(*this);
}

bool CTarvoDlg::WhenFramed(void (CTarvoDlg::*action)()) {
    // Shown but not framed yet: what needs the frame waits for the manager's answer.
    if (!isVisible() || CurrentPlace(*this)) {
        return false;
    }
    if (action != nullptr) {
        m_afterFrame.push_back(action);
    }
    if (!TimerRunning(TIMER_FRAME_WAIT)) {
        m_frameWaitTicks = 0;
        SetTimer(TIMER_FRAME_WAIT, 10);
    }
    return true;
}

void CTarvoDlg::FrameWaitTick() {
    // A manager that never frames the window is not waited for beyond two seconds.
    if (!CurrentPlace(*this) && ++m_frameWaitTicks < 200) {
        return;
    }
    KillTimer(TIMER_FRAME_WAIT);
    const std::vector<void (CTarvoDlg::*)()> actions = std::move(m_afterFrame);
    m_afterFrame.clear();
    for (auto action : actions) {
        (this->*action)();
    }
    // What was docked meanwhile is docked again at the frame now known.
    if (m_sendMoreShown) {
        DockSendPanel();
    }
}

QMargins CTarvoDlg::PanelFrame() const {
    // Both are top-level windows of the same manager: until the panel has a frame, it is taken
    // to get this window's.
    const std::optional<WindowPlace> panel = CurrentPlace(*m_sendMore);
    return panel ? panel->frame : PlaceNow().frame;
}

void CTarvoDlg::ToggleCompact() {
    if (WhenFramed(&CTarvoDlg::ToggleCompact)) {
        return;
    }
    const WindowPlace place = PlaceNow();
    const QRect outer = place.Outer();
    // Changed before the window moves, so the layout pass of the move sees the new form.
    m_rightBar->SetExpanded(!m_rightBar->Expanded());
    if (!m_rightBar->Expanded()) {
        m_normalOuter = outer;
        m_clientBeforeCompact = place.client.size();
        g_compactSavedWidth = outer.width();
        g_compactSavedHeight = outer.height();
        // Wide enough that "<v" covers neither the port picture nor the pin.
        QWidget* expand = Control(IDC_EXPAND);
        const int minClient = CompactMinClientWidth(
            ControlRect(*Template().Control(IDC_TOPMOST)).right() + 1, expand->width());
        m_tileOuter = CompactOuter(outer, m_rightBar->BarWidth(), m_osCode,
                                   outer.size() - place.client.size(), minClient);
        UpdateMinimumSize();
        SetOuterGeometry(*this, m_tileOuter, place.frame);
        m_bottomBar->hide();
        LayoutWindow();
        expand->show();
        expand->raise();
    } else {
        SetOuterGeometry(*this, ExpandedOuter(m_normalOuter, m_tileOuter, outer), place.frame);
        UpdateMinimumSize();
        if (m_rightBar->BottomBarVisible()) {
            m_bottomBar->show();
        }
        m_rightBar->SetControlText(IDC_RIGHT_COMPACT, QStringLiteral(">>"));
        ShowControl(IDC_EXPAND, false);
        LayoutWindow();
    }
}

void CTarvoDlg::ToggleBottomBar() {
    if (WhenFramed(&CTarvoDlg::ToggleBottomBar)) {
        return;
    }
    m_rightBar->SetBottomBarVisible(!m_rightBar->BottomBarVisible());
    const WindowPlace place = PlaceNow();
    const QRect outer = place.Outer();
    const bool visible = m_rightBar->BottomBarVisible();
    const int change = visible ? m_bottomBar->BarHeight() : -m_bottomBar->BarHeight();
    m_bottomBar->setVisible(visible);
    // The smaller minimum before shrinking, the larger one after growing.
    if (!visible) {
        UpdateMinimumSize();
    }
    SetOuterGeometry(*this, QRect(outer.topLeft(), QSize(outer.width(), outer.height() + change)),
                     place.frame);
    if (visible) {
        UpdateMinimumSize();
    }
    m_rightBar->SetControlText(IDC_RIGHT_BOTTOM_BAR,
                               visible ? QStringLiteral("^^") : QStringLiteral("vv"));
    update();
    if (QWidget* hex = m_rightBar->Control(IDC_RIGHT_HEX)) {
        hex->setFocus();
    }
}

void CTarvoDlg::DockSendPanel() {
    if (WhenFramed(nullptr)) {
        return; // docked once the frame is known
    }
    const QRect outer = PlaceNow().Outer();
    m_sendMore->DockAt(QPoint(outer.x() + outer.width(), outer.y()), PanelFrame());
    m_sendMore->raise();
}

void CTarvoDlg::FollowSendPanel(const QRect& panelFrame) {
    // The panel is being dragged: the window goes along, its right edge at the panel's left.
    const std::optional<WindowPlace> place = CurrentPlace(*this);
    if (!place) {
        return;
    }
    const QRect outer = place->Outer();
    m_followingPanel = true;
    SetOuterGeometry(
        *this, QRect(QPoint(panelFrame.left() - outer.width(), panelFrame.top()), outer.size()),
        place->frame);
    m_followingPanel = false;
}

void CTarvoDlg::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    Dialog::keyPressEvent(event);
}

void CTarvoDlg::changeEvent(QEvent* event) {
    Dialog::changeEvent(event);
    // A click into the window raises it: the docked panel comes along rather than under it.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_sendMoreShown &&
        m_sendMore->isVisible()) {
        m_sendMore->raise();
    }
}

void CTarvoDlg::contextMenuEvent(QContextMenuEvent* event) {
    // Linux window managers give no system menu to extend: the about item is in the header's.
    if (event->pos().y() >= HEADER_HEIGHT) {
        return;
    }
    if (Control(IDC_PORT_STATE)->geometry().contains(event->pos())) {
        PortStateMenu(event->globalPos());
    } else {
        HeaderMenu(event->globalPos());
    }
}

void CTarvoDlg::HeaderMenu(const QPoint& globalPos) {
    const bool reopen = m_comx.m_strReopenOnReturn == "1";
    const std::optional<int> chosen =
        PopupMenu(this,
                  {{ID_ABOUT, QStringLiteral("关于 Tarvo(&A)..."), true},
                   {0, QString()},
                   {ID_REOPEN, QStringLiteral("Reopen When Port Returns"), true, reopen},
                   {ID_NET_PORTS, QStringLiteral("Network Ports...")},
                   {ID_SHARE, QStringLiteral("Share Port on TCP..."), true, m_share.Running()}},
                  globalPos);
    if (chosen == ID_ABOUT) {
        ShowAbout();
    } else if (chosen == ID_NET_PORTS) {
        EditNetPorts();
    } else if (chosen == ID_SHARE) {
        EditSharing();
    } else if (chosen == ID_REOPEN) {
        m_comx.SetReopenOnReturn(reopen ? "0" : "1");
    }
}

void CTarvoDlg::PortStateMenu(const QPoint& globalPos) {
    const bool open = m_comx.IsOpen();
    const std::optional<int> chosen =
        PopupMenu(this,
                  {{ID_DTR, QStringLiteral("DTR"), true, m_comx.Dtr()},
                   {ID_RTS, QStringLiteral("RTS"), true, m_comx.Rts()},
                   {0, QString()},
                   {ID_SEND_BREAK, QStringLiteral("Send Break"), open}},
                  globalPos);
    if (!chosen) {
        return;
    }
    const int port = m_comx.m_nPortNum;
    bool done = true;
    switch (*chosen) {
    case ID_DTR:
        // The choice holds even where the line cannot follow: it applies at the next open.
        done = m_comx.SetDtr(!m_comx.Dtr()) || !open;
        break;
    case ID_RTS:
        done = m_comx.SetRts(!m_comx.Rts()) || !open;
        break;
    case ID_SEND_BREAK:
        done = m_comx.SendBreak(BREAK_MS);
        if (done) {
            ShowStatusFor(QStringLiteral("COM%1 Break Sent").arg(port), 2000);
        }
        break;
    default:
        return;
    }
    if (!done) {
        ShowStatusFor(GetLastPortError() == ERROR_NOT_SUPPORTED
                          ? QStringLiteral("COM%1 Has No Modem Lines").arg(port)
                          : QStringLiteral("COM%1 Modem Lines Failed").arg(port),
                      3000);
    }
}

void CTarvoDlg::PostCommMessage(uint32_t message, intptr_t, intptr_t) {
    switch (message) {
    case COMM_MSG_CTS:
    case COMM_MSG_DSR:
    case COMM_MSG_RING:
    case COMM_MSG_RLSD:
        PostCommand(ID_MODEM_CHANGED);
        break;
    case COMM_MSG_ERROR:
        PostCommand(ID_PORT_NOTICE);
        break;
    default:
        break;
    }
}

void CTarvoDlg::ShowPortNotice() {
    const std::shared_ptr<SerialPort> port = m_comx.Port();
    const std::string notice = port ? port->TakeNotice() : std::string();
    if (!notice.empty()) {
        ShowStatusFor(
            QStringLiteral("COM%1 %2").arg(m_comx.m_nPortNum).arg(QString::fromStdString(notice)),
            5000);
    }
}

void CTarvoDlg::UpdateModemLines() {
    QWidget* button = Control(IDC_PORT_STATE);
    uint32_t status = 0;
    QString tip;
    if (!m_comx.IsOpen()) {
        tip = QStringLiteral("CTS, DSR, DCD, RI: port closed");
    } else if (!m_comx.GetModemStatus(status)) {
        tip = QStringLiteral("CTS, DSR, DCD, RI: not reported by this port");
    } else {
        const auto line = [status](const char* name, uint32_t bit) {
            return QStringLiteral("%1: %2").arg(
                QLatin1String(name), (status & bit) ? QStringLiteral("on") : QStringLiteral("off"));
        };
        tip = line("CTS", MS_CTS_ON) + '\n' + line("DSR", MS_DSR_ON) + '\n' +
              line("DCD", MS_RLSD_ON) + '\n' + line("RI", MS_RING_ON);
    }
    if (tip == button->toolTip()) {
        return;
    }
    button->setToolTip(tip);
    // A tooltip on show follows the lines as they change.
    if (QToolTip::isVisible() && button->underMouse()) {
        QToolTip::showText(QCursor::pos(), tip, button);
    }
}

void CTarvoDlg::Quit() {
    EndAllPrompts(this);
    reject();
}

void CTarvoDlg::EditNetPorts() {
    if (PromptsEnded()) {
        return; // quitting
    }
    CNetPortsDlg ports(m_comx, this);
    PlaceOverOwner(&ports, this);
    ports.exec();
    // The list follows what was added or removed; an open port stays as it was opened.
    if (m_bottomBar != nullptr) {
        m_bottomBar->ProbePorts(0, false);
    }
}

void CTarvoDlg::EditSharing() {
    if (PromptsEnded()) {
        return; // quitting
    }
    CShareDlg dialog(m_share.Running(), QString::fromStdString(m_comx.m_strShareListen), this);
    PlaceOverOwner(&dialog, this);
    while (dialog.exec() == QDialog::Accepted) {
        const QString problem = SetSharing(dialog.On(), dialog.Address(), true);
        if (problem.isEmpty()) {
            return;
        }
        dialog.ShowProblem(problem);
    }
}

QString CTarvoDlg::SetSharing(bool on, const QString& address, bool store) {
    if (!on) {
        const bool was = m_share.Running();
        m_share.Stop();
        if (store) {
            m_comx.SetShare(false, address.toStdString());
        }
        if (was) {
            ShowStatusFor(QStringLiteral("Port no longer shared"), 3000);
        }
        return {};
    }
    const ShareAddressResult parsed = ParseShareAddress(address.toStdString());
    if (!parsed.ok) {
        return QString::fromStdString(parsed.error);
    }
    const std::string error =
        m_share.Start(parsed.address, [this] { PostCommand(ID_SHARE_INPUT); });
    if (!error.empty()) {
        return QStringLiteral("%1: %2").arg(address, QString::fromStdString(error));
    }
    if (store) {
        m_comx.SetShare(true, address.toStdString());
    }
    ShareAddress shown = parsed.address;
    shown.port = m_share.ListeningPort();
    ShowStatusFor(QStringLiteral("Port shared on %1%2")
                      .arg(QString::fromStdString(shown.Text()),
                           parsed.address.loopback
                               ? QString()
                               : QStringLiteral(" (reachable from other machines)")),
                  5000);
    return {};
}

void CTarvoDlg::SendSharedInput() {
    std::vector<uint8_t> bytes;
    m_share.TakeInput(bytes);
    if (bytes.empty()) {
        return;
    }
    if (!m_comx.IsOpen()) {
        ShowStatusFor(QStringLiteral("COM%1 closed: %2 bytes from sharing programs not sent")
                          .arg(m_comx.m_nPortNum)
                          .arg(bytes.size()),
                      3000);
        return;
    }
    m_comx.Transmit(bytes.data(), static_cast<uint32_t>(bytes.size()));
    UpdateTxCount();
}

void CTarvoDlg::ShowAbout() {
    if (PromptsEnded()) {
        return; // quitting
    }
    CAboutDlg about(this);
    PlaceOverOwner(&about, this);
    about.exec();
}

void CTarvoDlg::OnCommand(int id) {
    switch (id) {
    case IDC_TOPMOST:
        ToggleTopMost();
        break;
    case IDC_FIND_PORTS:
        RescanPorts();
        break;
    case IDC_EXPAND:
        ToggleCompact();
        break;
    case ID_MODEM_CHANGED:
        UpdateModemLines();
        break;
    case ID_PORT_LOST:
        if (m_bottomBar != nullptr) {
            m_bottomBar->PortLost(m_comx.m_nPortNum);
        }
        break;
    case ID_PORT_NOTICE:
        ShowPortNotice();
        break;
    case ID_RX_ARRIVED:
        if (!TimerRunning(TIMER_RX_DRAIN)) {
            SetTimer(TIMER_RX_DRAIN, static_cast<int>(m_drainSchedule.DelayMs(SteadyMs())));
        }
        break;
    case ID_SHARE_INPUT:
        SendSharedInput();
        break;
    default:
        break;
    }
}

void CTarvoDlg::OnTimer(int id) {
    switch (id) {
    case TIMER_RX_DRAIN:
        KillTimer(TIMER_RX_DRAIN);
        DrainReceived();
        break;
    case TIMER_STATUS:
        KillTimer(TIMER_STATUS);
        ShowStatusLine(LastingStatus(LastPortStatus()));
        break;
    case TIMER_AUTO_SEND:
        OnAutoSendTick();
        break;
    case TIMER_FILE_SEND:
        FileSendTick();
        break;
    case TIMER_FRAME_WAIT:
        FrameWaitTick();
        break;
    case TIMER_RX_COUNT:
        KillTimer(TIMER_RX_COUNT);
        PaintRxCount();
        break;
    default:
        break;
    }
}

QString CTarvoDlg::LastPortStatus() const {
    return m_bottomBar != nullptr ? m_bottomBar->LastPortStatus() : QStringLiteral("None");
}

void CTarvoDlg::OnAutoSendTick() {
    // Line 2's bytes would land in the middle of the file: the period resumes after it.
    if (m_bottomBar != nullptr && m_bottomBar->IsChecked(IDC_AUTO_SEND) && !m_fileSend.Running()) {
        m_bottomBar->SendLine2();
    }
}

void CTarvoDlg::StartFileSend() {
    m_fileSend.Restart();
    SetTimer(TIMER_FILE_SEND, 10);
    m_bottomBar->UpdateSendControls();
}

void CTarvoDlg::FinishFileSend() {
    m_fileSend.Finish();
    KillTimer(TIMER_FILE_SEND);
    m_bottomBar->UpdateSendControls();
}

void CTarvoDlg::StopFileSend() {
    // What the port has taken goes out; nothing more is issued.
    const auto issued = static_cast<qulonglong>(m_fileSend.m_fileSent + m_fileSend.m_filePending);
    const auto length = static_cast<qulonglong>(m_fileSend.m_fileLen);
    FinishFileSend();
    ShowStatusFor(QStringLiteral("%1: %2 of %3 bytes sent")
                      .arg(QString::fromUtf8(FILE_SEND_STOPPED))
                      .arg(issued)
                      .arg(length),
                  5000);
}

void CTarvoDlg::FileSendTick() {
    if (!m_fileSend.Running()) {
        FinishFileSend();
        return;
    }
    ComxFileSendPort port(m_comx);
    const LineRate rate =
        LineRateOf(m_comx.m_nBitRate, m_comx.m_nDataBits, m_comx.m_nParity, m_comx.m_nStopBits);
    const FileSender::Tick tick = m_fileSend.Advance(port, rate, FileSender::Clock::now());
    if (tick.completed) {
        UpdateTxCount();
    }
    switch (tick.step) {
    case FileSender::Step::PortClosed:
        // Nothing would ever complete: end the send rather than wait forever. The port may have
        // closed under the bar (its device went away): the bar shows it closed first.
        m_bottomBar->ClosePort();
        FinishFileSend();
        ShowStatusFor(QString::fromUtf8(FILE_SEND_PORT_CLOSED), 5000);
        break;
    case FileSender::Step::ShortWrite: {
        // Stopped first, so the ticks during the message box do not ask again.
        KillTimer(TIMER_FILE_SEND);
        const QString text = QString::asprintf(
            "Send Err\r\nneed Send Len = %d\r\n,Actual Send len = %d\r\n",
            static_cast<int>(m_fileSend.m_filePending), static_cast<int>(tick.written));
        ShowMessage(this, text, QStringLiteral("Tarvo"));
        FinishFileSend();
        break;
    }
    case FileSender::Step::ReadFailed: {
        // What was issued goes out; the file is closed before the user is told.
        const QString text =
            QString::asprintf("Can't read file %s, error = %s\n", m_fileSend.Path().c_str(),
                              FileErrorText(tick.readError).c_str());
        FinishFileSend();
        ShowMessage(this, text, QStringLiteral("Tarvo"));
        break;
    }
    case FileSender::Step::Done:
        FinishFileSend();
        break;
    case FileSender::Step::Waiting:
    case FileSender::Step::Sent:
        break;
    }
}

void CTarvoDlg::EnablePanelSending(bool on) {
    m_rightBar->EnableControl(IDC_RIGHT_PAUSE, on);
    if (m_sendMore != nullptr) { // built after the bars
        m_sendMore->EnableSending(on);
    }
}

void CTarvoDlg::ToggleSendPanel() {
    m_sendMoreShown = !m_sendMoreShown;
    if (m_sendMoreShown) {
        if (!m_sendMorePlaced) {
            m_sendMorePlaced = true;
            PlaceSendPanelFirst();
        }
        ShowSendPanel(true);
    } else {
        ShowSendPanel(false);
    }
}

void CTarvoDlg::PlaceSendPanelFirst() {
    if (WhenFramed(&CTarvoDlg::PlaceSendPanelFirst)) {
        return;
    }
    PlaceSendPanel(SendPanelFirstPlace(PlaceNow().Outer(), SendPanelOuterSize()));
}

void CTarvoDlg::RunTitleAnimation(bool on) {
    m_titleAnimating = on;
}

void CTarvoDlg::DrainReceived() {
    const int64_t now = SteadyMs();
    m_drainSchedule.Draining(now);
    const uint64_t before = m_rx.DrainedSize();
    m_rx.DrainReceived();
    const uint64_t drained = m_rx.DrainedSize();
    if (drained != before) {
        if (m_plot != nullptr) {
            m_plot->LogChanged();
        }
        if (m_titleAnimating && m_titleClock.BytesShown(now)) {
            NextTitleFrame();
        }
    }
    // What the drain's time budget left is taken a period later, and so is what comes while
    // bytes keep coming.
    if ((drained != before || drained < m_rx.StoredSize()) && g_rxErrorFlags == 0 &&
        !TimerRunning(TIMER_RX_DRAIN)) {
        SetTimer(TIMER_RX_DRAIN, static_cast<int>(m_drainSchedule.PeriodMs()));
        m_drainSchedule.NextSet();
    }
}

void CTarvoDlg::PlaceSendPanel(const QRect& outer) {
    const QMargins frame = PanelFrame();
    SetOuterGeometry(*m_sendMore, outer, frame);
    m_sendMore->DockAt(outer.topLeft(), frame);
}

void CTarvoDlg::ShowSendPanel(bool show) {
    if (show) {
        m_sendMore->show();
        m_sendMore->raise();
    } else {
        m_sendMore->hide();
    }
}

QSize CTarvoDlg::SendPanelOuterSize() const {
    return m_sendMore->size().grownBy(PanelFrame());
}

void CTarvoDlg::SetStatusText(const QString& text) {
    if (!TimerRunning(TIMER_STATUS)) {
        ShowStatusLine(LastingStatus(text));
    }
}

QString CTarvoDlg::LastingStatus(const QString& portStatus) const {
    return m_storeFull ? QString::fromUtf8(kReceiveStoreFullText) + '\n' + portStatus : portStatus;
}

QString CTarvoDlg::PassingStatus(const QString& message) const {
    return m_storeFull ? message + '\n' + QString::fromUtf8(kReceiveStoreFullText) : message;
}

namespace {

// The status for reading: its lines, a lone "," (as in "COM8 Close\n,") kept with the line it
// ends.
QString StatusToolTip(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        if (line.trimmed() == QStringLiteral(",") && !lines.isEmpty()) {
            lines.back() += line.trimmed();
        } else if (!line.isEmpty()) {
            lines.push_back(line);
        }
    }
    return lines.join('\n');
}

} // namespace

void CTarvoDlg::ShowStatusLine(const QString& text) {
    const qsizetype lineEnd = text.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    m_statusText = text;
    m_statusLine = lineEnd < 0 ? text : text.left(lineEnd);
    FitStatusLine();
    Control(IDC_STATUS)->setToolTip(StatusToolTip(text));
}

void CTarvoDlg::FitStatusLine() {
    auto* label = ControlAs<QLabel>(IDC_STATUS);
    if (label == nullptr) {
        return;
    }
    // The room QLabel gives its text: inside the frame and margins, less the indent a framed
    // label takes at its aligned side.
    const QFontMetrics metrics(label->font());
    const int indent = label->indent() >= 0      ? label->indent()
                       : label->frameWidth() > 0 ? metrics.horizontalAdvance('x') / 2
                                                 : 0;
    const int room = label->contentsRect().width() - 2 * label->margin() - indent;
    label->setText(metrics.elidedText(m_statusLine, Qt::ElideRight, std::max(room, 0)));
}

bool CTarvoDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched == Control(IDC_STATUS)) {
        FitStatusLine();
    }
    if (watched == Control(IDC_PORT_STATE)) {
        if (event->type() == QEvent::Enter) {
            m_comx.SetEventMask(m_comx.EventMask() | kModemEvents);
            UpdateModemLines(); // as they are now, before the tooltip shows them
        } else if (event->type() == QEvent::Leave) {
            m_comx.SetEventMask(m_comx.EventMask() & ~kModemEvents);
        }
    }
    return Dialog::eventFilter(watched, event);
}

void CTarvoDlg::ShowStatusFor(const QString& text, int milliseconds) {
    m_passingMessage = text;
    ShowStatusLine(PassingStatus(text));
    SetTimer(TIMER_STATUS, milliseconds);
}

void CTarvoDlg::SetMainTitle(const QString& text) {
    setWindowTitle(text);
}

void CTarvoDlg::AppendTextToView(const QString& text) {
    m_view->AppendText(text);
    m_view->PostFollowEnd();
}

void CTarvoDlg::UpdateRxCount() {
    ShowRxCount(m_rx.ReceivedCount());
    if (m_plot != nullptr) {
        m_plot->LogChanged(); // after a clear: the plot starts over
    }
    // Asked for after a clear, which may end the store's full state: a drain tells.
    RequestDrain();
}

void CTarvoDlg::RequestDrain() {
    if (m_drainSchedule.Arrived()) {
        PostCommand(ID_RX_ARRIVED);
    }
}

void CTarvoDlg::UpdateTxCount() {
    SetControlText(IDC_TX_COUNT, QStringLiteral("S:%1").arg(m_txCount));
}

void CTarvoDlg::ShowRxCount(uint64_t count) {
    m_rxCountDue = count;
    if (count == m_rxCountShown) {
        KillTimer(TIMER_RX_COUNT);
        return;
    }
    // A clear's zero at once; a growing count when its period is up.
    const int64_t wait = count == 0 ? 0 : m_rxCountPace.DelayMs(SteadyMs());
    if (wait == 0) {
        KillTimer(TIMER_RX_COUNT);
        PaintRxCount();
    } else if (!TimerRunning(TIMER_RX_COUNT)) {
        // Later than the next drain, which shows it once due: while bytes come, "R:" needs no
        // wake-ups of its own; the timer shows the last count after they stop.
        SetTimer(TIMER_RX_COUNT, static_cast<int>(wait + m_drainSchedule.PeriodMs()));
    }
}

void CTarvoDlg::PaintRxCount() {
    SetControlText(IDC_RX_COUNT, QStringLiteral("R:%1").arg(m_rxCountDue));
    m_rxCountShown = m_rxCountDue;
    m_rxCountPace.Done(SteadyMs());
}

void CTarvoDlg::ShowStoreFull(bool full) {
    // A lasting state, not a passing note: it is part of the status until a clear makes room.
    // Its start is shown at once, over a passing message; its end as soon as nothing passes.
    m_storeFull = full;
    if (full) {
        KillTimer(TIMER_STATUS);
    }
    ShowStatusLine(TimerRunning(TIMER_STATUS) ? PassingStatus(m_passingMessage)
                                              : LastingStatus(LastPortStatus()));
}

CommandWord CTarvoDlg::CurrentCommandWord() {
    const SettingsRecord::CommandWordCopy copy = m_comx.CommandWord();
    CommandWord word;
    static_assert(sizeof word.bytes == sizeof copy.bytes);
    std::memcpy(word.bytes, copy.bytes.data(), sizeof word.bytes);
    word.length = copy.length;
    return word;
}

bool CTarvoDlg::ExpandOnCommand() {
    return m_cmdExpand && !m_rightBar->Expanded();
}

std::string CTarvoDlg::CaptureFile() {
    return m_rightBar->CaptureFile();
}

void CTarvoDlg::CaptureFailed(bool opened, int error) {
    m_rightBar->CaptureFailed(opened, error);
}

bool CTarvoDlg::AppendLogToView(RichSource& log, uint64_t from, uint64_t n, bool hex) {
    // As AppendToView, but the view keeps only where the bytes are in the log.
    m_view->SetInsertionFormat(RichFormatFromCharFormat(m_charFormat));
    m_view->SetInsertionBackground(QColor());
    m_view->AppendSource(log, from, n, hex ? RichForm::Hex : RichForm::Text, m_view->m_timeStamps);
    m_view->PostFollowEnd();
    return true;
}

void CTarvoDlg::PortStateChanged() {
    UpdateModemLines();
    // Packets in the hex view are told apart by silences measured in characters of this line.
    const int dataBits = m_comx.m_nDataBits > 0 ? m_comx.m_nDataBits : 8;
    const double bits =
        1 + dataBits + (m_comx.m_nParity != 0 ? 1 : 0) + (m_comx.m_nStopBits == 2 ? 2 : 1);
    m_rx.SetLineRate(m_comx.m_nBitRate, bits);
}

void CTarvoDlg::ShowPlot() {
    if (m_plot == nullptr) {
        // A window of its own, kept above the main one by the window manager as its panel is.
        m_plot = new CPlotDlg(*this, this);
        QRect place;
        const QStringList stored = QString::fromStdString(m_comx.m_strPlotGeometry).split(',');
        if (stored.size() == 4) {
            place =
                QRect(stored[0].toInt(), stored[1].toInt(), stored[2].toInt(), stored[3].toInt());
        }
        if (!place.isValid() || place.width() < 100 || place.height() < 80) {
            // Beside the main window where the window system has it, on its screen.
            const QScreen* screen = this->screen();
            place = PlotFirstPlace(PlaceNow().Outer(), m_plot->size(),
                                   m_plot->minimumSizeHint().width(),
                                   screen != nullptr ? screen->availableGeometry()
                                                     : QRect(QPoint(), m_plot->size() * 4));
        }
        m_plot->setGeometry(place);
        m_plotOpenedAt = place;
        // Pinned with the main window, as the send panel is, or it would open behind it.
        ::SetStaysOnTop(*m_plot, m_topMost != 0);
    }
    m_plot->show();
    m_plot->raise();
    m_plot->activateWindow();
}

std::string CTarvoDlg::PlotFolder() {
    return m_rx.Log() != nullptr ? m_rx.Log()->Directory() : ReceiveLog::DefaultDirectory();
}

void CTarvoDlg::PlotPlaced(const QRect& geometry) {
    if (geometry == m_plotOpenedAt) {
        return; // where it was put: nothing the user chose
    }
    m_comx.SetPlotGeometry(QStringLiteral("%1,%2,%3,%4")
                               .arg(geometry.x())
                               .arg(geometry.y())
                               .arg(geometry.width())
                               .arg(geometry.height())
                               .toStdString());
}

void CTarvoDlg::TimeStampsChanged() {
    m_comx.SetTimeStamps(m_view->m_timeStamps ? "1" : "0");
    m_rightBar->RerenderReceiveView();
}

void CTarvoDlg::AppendToView(const char* text, std::size_t length) {
    // Received text always takes the configured format and no highlight of its own, so the
    // view's background (the user's "BkColor") shows under it, also after a find.
    m_view->SetInsertionFormat(RichFormatFromCharFormat(m_charFormat));
    m_view->SetInsertionBackground(QColor());
    m_view->AppendUtf8(QByteArrayView(text, static_cast<qsizetype>(length)));
    m_view->PostFollowEnd();
}

void CTarvoDlg::ToggleTopMost() {
    m_topMost = !m_topMost;
    SetButtonIcon(IDC_TOPMOST, m_topMost ? ICON_TOPMOST_ON : ICON_TOPMOST_OFF);
    SetStaysOnTop(m_topMost != 0);
    // The panel beside the window keeps its place in the stack: pinned with it.
    m_sendMore->SetStaysOnTop(m_topMost != 0);
    if (m_plot != nullptr) {
        ::SetStaysOnTop(*m_plot, m_topMost != 0);
    }
}

void CTarvoDlg::RescanPorts() {
    ShowStatusFor(QStringLiteral("Find Uart Port..."), 500);
    EnableControl(IDC_FIND_PORTS, false);
    if (m_bottomBar != nullptr) {
        m_bottomBar->ProbePorts(0, false);
    }
    QThread::msleep(100);
    EnableControl(IDC_FIND_PORTS, true);
}

void CTarvoDlg::OnDeviceChange(int port, bool arrival) {
    if (m_bottomBar == nullptr) {
        return;
    }
    if (!arrival && port == m_comx.m_nPortNum) {
        m_bottomBar->PortGone(port);
    }
    m_bottomBar->ProbePorts(port, arrival);
    if (arrival) {
        m_bottomBar->PortArrived(port);
    }
}

void CTarvoDlg::DetectOsName() {
    m_osCode = OsCodeFromName(ReadOsPrettyName());
}

void CTarvoDlg::NextTitleFrame() {
    if (m_titleFrames.empty()) {
        return;
    }
    if (++m_titleAnimFrame >= m_titleAnimCount - 1) {
        m_titleAnimFrame = 0;
    }
    setWindowIcon(m_titleFrames[static_cast<std::size_t>(m_titleAnimFrame)]);
}
