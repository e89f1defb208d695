#include "panels/RightDlg.h"

#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/window/Prompts.h"
#include "receive/MyRichEdit.h"
#include "receive/ReceivePipeline.h"
#include "receive/ViewFormat.h"
#include "resources/Icons.h"
#include "settings/CharFormat.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

QString Caption() {
    return QString::fromUtf8(PROGRAM_NAME);
}

// The capture file and why it failed, beside the message box's fixed text.
QString CaptureErrorText(bool opened, const std::string& path, int error) {
    return (opened ? QStringLiteral("Capture,Can't write file %1, error = %2")
                   : QStringLiteral("Capture,Can't open file %1, error = %2"))
        .arg(QString::fromStdString(path))
        .arg(QString::fromStdString(FileErrorText(error)));
}

} // namespace

CRightDlg::CRightDlg(RightBarHost& host, QWidget* parent) : Dialog(130, parent), m_host(host) {
    OnInitDialog();
}

void CRightDlg::OnInitDialog() {
    m_expanded = 1;
    m_bottomBarVisible = 1;
    m_barWidth = frameGeometry().width();
    m_barHeight = frameGeometry().height();
}

void CRightDlg::OnCommand(int id) {
    switch (id) {
    case IDC_RIGHT_PAUSE:
        TogglePause();
        break;
    case IDC_RIGHT_CAPTURE:
        ChooseCaptureFile();
        break;
    case IDC_RIGHT_HEX:
        RerenderReceiveView();
        break;
    case IDC_RIGHT_SAVE:
        SaveReceiveData();
        break;
    case IDC_RIGHT_CLEAR:
        ClearReceive();
        break;
    case IDC_RIGHT_COMPACT:
        m_host.ToggleCompact();
        break;
    case IDC_RIGHT_BOTTOM_BAR:
        m_host.ToggleBottomBar();
        break;
    default:
        break;
    }
}

void CRightDlg::TogglePause() {
    const bool paused = !m_host.RxPaused();
    m_host.SetRxPaused(paused);
    // The caption names what the next click does.
    SetControlText(IDC_RIGHT_PAUSE, paused ? QStringLiteral("Recv") : QStringLiteral("Stop"));
    ShowPortState();
}

void CRightDlg::ShowPortState() {
    const int icon = !m_host.PortOpen()  ? ICON_PORT_CLOSED
                     : m_host.RxPaused() ? ICON_PORT_PAUSED
                                         : ICON_PORT_RECEIVING;
    m_host.SetPortStateIcon(icon);
}

void CRightDlg::RerenderReceiveView() {
    const bool hex = IsChecked(IDC_RIGHT_HEX);
    m_host.SetHexView(hex);
    ReceivePipeline& rx = m_host.ReceiveStore();
    // Only what was already drained: the bytes still pending reach the view with the next
    // drain, in the new form, and so are not shown twice. The view shows the log by
    // reference: nothing is formatted here, and the text form takes its character counts from
    // what the view learnt while the bytes came in.
    const uint64_t n = std::min(rx.DrainedSize(), rx.StoredSize());
    CMyRichEdit& view = m_host.ReceiveView();
    view.Clear();
    view.SetInsertionFormat(RichFormatFromCharFormat(m_host.ReceiveFormat()));
    view.AppendSource(rx.ViewSource(), 0, n, hex ? RichForm::Hex : RichForm::TextWithReturns,
                      view.m_timeStamps);
    view.ScrollToBottom();
    view.show();
    view.raise();
}

void CRightDlg::SaveReceiveData() {
    ReceivePipeline& rx = m_host.ReceiveStore();
    if (rx.StoredSize() == 0) {
        m_host.ShowStatusFor(QStringLiteral("No Data to Save"), 2000);
        return;
    }
    std::error_code ec;
    const std::string path =
        std::filesystem::current_path(ec).string() + "/SavedFile" + TimestampText() + ".txt";
    // The working folder may be shared: only a file of the user's own is replaced (a save in the
    // same second replaces the first one), never one another user owns or points a link to.
    const int fd = OpenUserFileForWriting(path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) {
        ShowMessage(this,
                    QStringLiteral("Save,Can't open file %1, error = %2\n")
                        .arg(QString::fromStdString(path))
                        .arg(QString::fromStdString(FileErrorText(errno))),
                    Caption(), MessageIcon::Warning);
        return;
    }
    // The file follows the "H" box at the time of saving; the store is not locked while the
    // disk takes it.
    const ReceivePipeline::StoreWrite written = rx.WriteStore(fd, IsChecked(IDC_RIGHT_HEX));
    int error = written.error;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (written.noMemory) {
        ShowMessage(this, QStringLiteral("Save Hex Disp Fail:[memory malloc fail]"), Caption());
        return;
    }
    if (written.cleared) {
        m_host.ShowStatusFor(QString::fromUtf8(SAVE_CLEARED), 3000);
        return;
    }
    if (error != 0) {
        // A file that could not be written whole (a full disk) is no success.
        ShowMessage(this,
                    QStringLiteral("Save,Can't write file %1, error = %2\n")
                        .arg(QString::fromStdString(path))
                        .arg(QString::fromStdString(FileErrorText(error))),
                    Caption(), MessageIcon::Warning);
        return;
    }
    m_host.ShowStatusFor(QStringLiteral("Save File Ok"), 3000);
}

void CRightDlg::ChooseCaptureFile() {
    if (!IsChecked(IDC_RIGHT_CAPTURE)) {
        m_captureFile.clear();
        return;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path previous = fs::current_path(ec);
    const std::string dirText = m_host.OpenFileDir();
    const fs::path dir(dirText);
    fs::path start = previous;
    if (!dirText.empty() && fs::is_directory(dir, ec)) {
        fs::current_path(dir, ec);
        start = dir;
    } else if (!dirText.empty() && dir.has_parent_path() &&
               fs::is_directory(dir.parent_path(), ec)) {
        // The setting normally holds the file last chosen for sending: start in its folder.
        start = dir.parent_path();
    }
    const std::optional<QString> chosen =
        ChooseFile(this, FileChoice::Save, QString::fromStdString(start.string()),
                   QStringLiteral("文本文件(*.txt);;所有文件(*)"));
    if (chosen) {
        m_captureFile = fs::absolute(fs::path(chosen->toStdString()), ec).string();
        // Created when missing, never truncated: capture appends to what is there. Only a regular
        // file of the user's own, opened without waiting (a FIFO would hold the window).
        const int fd = OpenUserFileForWriting(m_captureFile, O_WRONLY | O_CREAT | O_APPEND);
        if (fd >= 0) {
            ::close(fd);
        } else {
            const int error = errno;
            m_host.ShowStatusFor(CaptureErrorText(false, m_captureFile, error), 5000);
            m_captureFile.clear();
            ShowMessage(this, QStringLiteral("Rx2File O\t\t\t\t\t\t\t\tpen File Fail!!!\n"),
                        Caption());
        }
    } else {
        SetChecked(IDC_RIGHT_CAPTURE, false);
        m_captureFile.clear();
    }
    if (!previous.empty()) {
        fs::current_path(previous, ec);
    }
}

void CRightDlg::ClearReceive() {
    m_host.ReceiveView().Clear();
    m_host.ReceiveStore().ResetPositions();
    m_host.ResetTxCount();
    m_host.UpdateRxCount();
    m_host.UpdateTxCount();
    m_host.RepaintMainWindow();
}

void CRightDlg::CaptureFailed(bool opened, int error) {
    // Ended before the message, whose own loop drains again: those drains show the bytes.
    SetChecked(IDC_RIGHT_CAPTURE, false);
    m_host.ShowStatusFor(CaptureErrorText(opened, m_captureFile, error), 5000);
    m_captureFile.clear();
    ShowMessage(this,
                opened ? QStringLiteral("Rx2File Write File Fail!!!\n")
                       : QStringLiteral("Rx2File Open File Fail!!!\n"),
                Caption());
}

std::string CRightDlg::CaptureFile() const {
    return IsChecked(IDC_RIGHT_CAPTURE) ? m_captureFile : std::string();
}

void CRightDlg::CaptureTo(const std::string& path) {
    SetChecked(IDC_RIGHT_CAPTURE, true);
    m_captureFile = path;
}
