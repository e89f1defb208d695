#include "app/TarvoDlg.h"

#include "app/AboutDlg.h"
#include "app/MainLayout.h"
#include "bottombar/BottomDlg.h"
#include "platform/OsName.h"
#include "platform/PortMap.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "receive/ViewFormat.h"
#include "resources/Icons.h"
#include "settings/SettingsRecord.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QLabel>
#include <QThread>
#include <cstring>
#include <sys/stat.h>

CTarvoDlg* g_pMainDlg = nullptr;
int g_lastFindColorIndex = 0;

namespace {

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
    void Transmit(const unsigned char* data, uint32_t length) override {
        m_comx.Transmit(data, length);
    }
    bool GetWriteResult(uint32_t& written) override { return m_comx.GetWriteResult(written); }

private:
    COMX& m_comx;
};

} // namespace

CTarvoDlg::CTarvoDlg() : Dialog(102), m_hIcon(ProgramIcon(ICON_PROGRAM)) {
    OnInitDialog();
}

CTarvoDlg::~CTarvoDlg() {
    // Stop the intake first, then show or capture what is still pending, so nothing is lost.
    m_comx.Close(500);
    DrainReceived();
    if (g_pMainDlg == this) {
        g_pMainDlg = nullptr;
    }
    if (g_pComx == &m_comx) {
        g_pComx = nullptr;
    }
}

void CTarvoDlg::OnInitDialog() {
    // 1. Controls; the receive view is ours to supply.
    m_view = new CMyRichEdit(*this);
    AttachControl(IDC_RECEIVE_VIEW, m_view);

    // 2-3. The about item lives in the header's context menu; the program icon.
    setWindowIcon(m_hIcon);

    // 4. Globals and the engine's hooks.
    g_pMainDlg = this;
    g_pComx = &m_comx;
    m_comx.SetNotifyWindow(this);
    m_comx.SetReceiveHandler(
        [this](std::size_t n, const unsigned char* data) { AppendReceived(n, data); });
    m_comx.SetTransmitCounter(&m_txCount);
    m_cmdClear = m_comx.m_strAutoClear == "1";
    m_cmdExpand = m_comx.m_strLeftExpand == "1";

    // 5. Receive storage and display buffer, sized from the baud rate.
    m_rx.Initialise(m_comx.m_nBitRate);

    // 6. The bottom bar (it probes the ports and schedules the automatic opening); the window
    // grows downwards by its height.
    m_bottomBar = new CBottomDlg(this);
    resize(width(), height() + m_bottomBar->m_barHeight);
    m_bottomBar->show();

    // 7. Placement.
    LayoutWindow();

    // 8-9.
    SetButtonIcon(IDC_PORT_STATE, ICON_PORT_CLOSED);
    SetTimer(TIMER_RX_DRAIN, 100);

    // 10. The view's character format; an unusable setting is replaced by the default.
    if (!ParseFontString(m_comx.m_strFont, m_charFormat)) {
        m_comx.SetFont(DEFAULT_FONT_TEXT);
        ParseFontString(m_comx.m_strFont, m_charFormat);
    }

    // 11. View set-up: read-only and without undo by nature; format and background.
    m_view->SetInsertionFormat(RichFormatFromCharFormat(m_charFormat));
    m_bkColor = static_cast<uint32_t>(DecimalValue(m_comx.m_strBackColor));
    m_view->SetViewBackground(ColorFromRef(m_bkColor));

    // 12. Title animation frames.
    m_titleAnimCount = 5;
    m_titleAnimStrip = TitleAnimationStrip();

    // 13-14.
    ShowControl(IDC_EXPAND, false);
    DetectOsName();

    // 15. Always on top, with the greyed picture while the pointer is away.
    m_topMost = 1;
    SetButtonIcon(IDC_TOPMOST, ICON_TOPMOST_ON);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    // Ports that come and go.
    auto [dir, portOfEntry] = PortWatchTarget();
    m_deviceWatch = std::make_unique<DeviceWatch>(dir, portOfEntry, this);
    connect(m_deviceWatch.get(), &DeviceWatch::arrived, this,
            [this](int port) { OnDeviceChange(port, true); });
    connect(m_deviceWatch.get(), &DeviceWatch::removed, this,
            [this](int port) { OnDeviceChange(port, false); });
}

void CTarvoDlg::SetButtonIcon(int id, int iconId) {
    if (auto* button = ControlAs<QAbstractButton>(id)) {
        button->setIcon(ProgramIcon(iconId));
        button->setIconSize(QSize(16, 16));
        button->setProperty("iconId", iconId);
    }
}

void CTarvoDlg::LayoutWindow() {
    const DialogBaseUnits& u = BaseUnits();
    const ControlTemplate* find = Template().Control(IDC_FIND_PORTS);
    const ControlTemplate* ports = Template().Control(IDC_PORT_LIST);
    MainLayoutInput in;
    in.client = size();
    in.findButton = ControlRect(*find);
    in.portLabelHeight = u.Y(ports->height);
    in.rightBar = QSize();
    in.bottomBar = m_bottomBar ? QSize(m_bottomBar->m_barWidth, m_bottomBar->m_barHeight) : QSize();
    in.bottomBarVisible = m_bottomBar != nullptr;
    const MainLayout layout = ComputeMainLayout(in);
    Control(IDC_PORT_LIST)->setGeometry(layout.portLabel);
    m_view->setGeometry(layout.view);
    if (m_bottomBar != nullptr) {
        m_bottomBar->setGeometry(layout.bottomBar);
    }
}

void CTarvoDlg::resizeEvent(QResizeEvent* event) {
    Dialog::resizeEvent(event);
    if (m_view != nullptr) {
        LayoutWindow();
    }
}

void CTarvoDlg::contextMenuEvent(QContextMenuEvent* event) {
    // Linux window managers give no system menu to extend: the about item is in the header's.
    if (event->pos().y() >= HEADER_HEIGHT) {
        return;
    }
    const std::optional<int> chosen = PopupMenu(
        this, {{ID_ABOUT, QStringLiteral("关于 Tarvo(&A)..."), true}}, event->globalPos());
    if (chosen == ID_ABOUT) {
        ShowAbout();
    }
}

void CTarvoDlg::ShowAbout() {
    CAboutDlg about(this);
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
    case ID_RIGHT_CLEAR:
        ClearReceive();
        break;
    default:
        break;
    }
}

void CTarvoDlg::OnTimer(int id) {
    switch (id) {
    case TIMER_RX_DRAIN:
        DrainReceived();
        break;
    case TIMER_STATUS:
        KillTimer(TIMER_STATUS);
        SetControlText(IDC_STATUS, LastPortStatus());
        break;
    case TIMER_TITLE_ANIM:
        NextTitleFrame();
        break;
    case TIMER_AUTO_SEND:
        OnAutoSendTick();
        break;
    case TIMER_FILE_SEND:
        FileSendTick();
        break;
    default:
        break;
    }
}

QString CTarvoDlg::LastPortStatus() const {
    return m_bottomBar != nullptr ? m_bottomBar->m_statusText : QStringLiteral("None");
}

void CTarvoDlg::OnAutoSendTick() {
    if (m_bottomBar != nullptr && m_bottomBar->IsChecked(IDC_AUTO_SEND)) {
        m_bottomBar->SendLine2();
    }
}

void CTarvoDlg::StartFileSend() {
    m_fileSend.Restart();
    m_bottomBar->EnableControl(IDC_SEND1, false);
    m_bottomBar->EnableControl(IDC_SEND2, false);
    m_bottomBar->EnableControl(IDC_AUTO_SEND, false);
    SetTimer(TIMER_FILE_SEND, 10);
}

void CTarvoDlg::FinishFileSend() {
    m_fileSend.Finish();
    KillTimer(TIMER_FILE_SEND);
    m_bottomBar->EnableControl(IDC_SEND2, true);
    m_bottomBar->EnableControl(IDC_AUTO_SEND, true);
    m_bottomBar->EnableControl(IDC_SEND1, true);
}

void CTarvoDlg::FileSendTick() {
    if (!m_fileSend.Running()) {
        FinishFileSend();
        return;
    }
    ComxFileSendPort port(m_comx);
    const FileSender::Tick tick = m_fileSend.Advance(port, m_comx.m_nBitRate);
    if (tick.completed) {
        UpdateTxCount();
    }
    switch (tick.step) {
    case FileSender::Step::PortClosed:
        // Nothing would ever complete: end the send rather than wait forever.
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
    case FileSender::Step::Done:
        FinishFileSend();
        break;
    case FileSender::Step::Waiting:
    case FileSender::Step::Sent:
        break;
    }
}

void CTarvoDlg::TogglePause() {
    if (m_panelHooks.togglePause) {
        m_panelHooks.togglePause();
        return;
    }
    m_rxPaused = 0;
    SetPortStateIcon(m_comx.IsOpen() ? ICON_PORT_OPEN : ICON_PORT_CLOSED);
}

void CTarvoDlg::EnablePanelSending(bool on) {
    if (m_panelHooks.enableStop) {
        m_panelHooks.enableStop(on);
    }
    if (m_panelHooks.enableSending) {
        m_panelHooks.enableSending(on);
    }
}

void CTarvoDlg::PlaceSendPanel(const QRect& outer) {
    m_sendPanelRect = outer;
    if (m_panelHooks.placeSend) {
        m_panelHooks.placeSend(outer);
    }
}

void CTarvoDlg::ShowSendPanel(bool show) {
    if (m_panelHooks.showSend) {
        m_panelHooks.showSend(show);
    }
}

int CTarvoDlg::SendPanelWidth() const {
    return m_panelHooks.sendPanelWidth ? m_panelHooks.sendPanelWidth() : 0;
}

void CTarvoDlg::ShowStatusFor(const QString& text, int milliseconds) {
    SetControlText(IDC_STATUS, text);
    SetTimer(TIMER_STATUS, milliseconds);
}

void CTarvoDlg::SetMainTitle(const QString& text) {
    setWindowTitle(text);
}

void CTarvoDlg::AppendTextToView(const QString& text) {
    m_view->AppendText(text);
    m_view->PostScrollToBottom();
}

void CTarvoDlg::UpdateRxCount() {
    uint64_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(g_rxLock); // the monitor thread moves it
        count = m_rx.m_rxWritePos;
    }
    ShowRxCount(count);
}

void CTarvoDlg::UpdateTxCount() {
    SetControlText(IDC_TX_COUNT, QStringLiteral("S:%1").arg(m_txCount));
}

void CTarvoDlg::ShowRxCount(uint64_t count) {
    SetControlText(IDC_RX_COUNT, QStringLiteral("R:%1").arg(count));
}

void CTarvoDlg::ClearReceive() {
    m_view->Clear();
    m_rx.ResetPositions();
    m_txCount = 0;
    UpdateRxCount();
    UpdateTxCount();
    update();
}

CommandWord CTarvoDlg::CurrentCommandWord() {
    const SettingsRecord::CommandWordCopy copy = m_comx.CommandWord();
    CommandWord word;
    std::memcpy(word.bytes, copy.bytes.data(), sizeof word.bytes);
    word.length = copy.length;
    return word;
}

bool CTarvoDlg::ExpandOnCommand() {
    return false; // the window has no compact form without its right bar
}

std::string CTarvoDlg::CaptureFile() {
    return m_captureOn ? m_captureFile : std::string();
}

void CTarvoDlg::CaptureFailed() {
    m_captureFile.clear();
    ShowMessage(this, QStringLiteral("Rx2File Open File Fail!!!\n"), QStringLiteral("Tarvo"));
}

void CTarvoDlg::AppendToView(const char* text, std::size_t length) {
    // Received text always takes the configured format; after a find (or its reset) it also
    // gets a white background, so it does not continue a highlight.
    m_view->SetInsertionFormat(RichFormatFromCharFormat(m_charFormat));
    if (g_lastFindColorIndex != m_view->m_findColorIndex) {
        m_view->SetInsertionBackground(QColor(255, 255, 255));
    }
    m_view->AppendUtf8(QByteArrayView(text, static_cast<qsizetype>(length)));
    g_lastFindColorIndex = m_view->m_findColorIndex;
    m_view->PostScrollToBottom();
}

void CTarvoDlg::ToggleTopMost() {
    m_topMost = !m_topMost;
    SetButtonIcon(IDC_TOPMOST, m_topMost ? ICON_TOPMOST_ON : ICON_TOPMOST_OFF);
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, m_topMost != 0);
    if (wasVisible) {
        show(); // changing the flags hides a window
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
        m_bottomBar->ClosePort();
    }
    m_bottomBar->ProbePorts(port, arrival);
}

void CTarvoDlg::DetectOsName() {
    m_osCode = OsCodeFromName(ReadOsPrettyName());
}

void CTarvoDlg::NextTitleFrame() {
    if (m_titleAnimStrip.isNull()) {
        return;
    }
    if (++m_titleAnimFrame >= m_titleAnimCount - 1) {
        m_titleAnimFrame = 0;
    }
    setWindowIcon(TitleAnimationFrame(m_titleAnimFrame));
}
