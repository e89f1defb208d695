#include "receive/MyRichEdit.h"

#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/window/Prompts.h"

#include <QDir>
#include <QMouseEvent>
#include <fcntl.h>

CMyRichEdit::CMyRichEdit(ReceiveViewHost& host, QWidget* parent) : RichView(parent), m_host(host) {
    connect(&m_findProgress, &QTimer::timeout, this, [this] {
        if (!FindBusy()) {
            m_findProgress.stop();
            return;
        }
        m_host.ShowStatusFor(QStringLiteral("Finding... %1%").arg(int(FindProgress() * 100)),
                             10000);
    });
}

std::vector<MenuItem> CMyRichEdit::ContextMenuItems() const {
    std::vector<MenuItem> items;
    if (m_host.DrainedCount() == 0) {
        return items;
    }
    const bool selection = HasSelection();
    if (selection) {
        items.push_back({ID_VIEW_COPY, QStringLiteral("C&opy"), true});
        // The item shows at most the first 10 bytes of the selection.
        // Only the selection's start is needed, however much is selected.
        const QByteArray selected =
            Text(SelectionStart(), std::min(SelectionEnd(), SelectionStart() + 12)).toUtf8();
        QString text = QStringLiteral("Find: ");
        if (selected.size() < 10) {
            text += QString::fromUtf8(selected);
        } else {
            const std::string_view cut = CutUtf8(std::string_view(selected.data(), 10), 10);
            text += QString::fromUtf8(cut.data(), static_cast<qsizetype>(cut.size())) + "...";
        }
        // A menu item text takes '&' as a mnemonic mark; the selection is shown as it is.
        items.push_back({ID_VIEW_FIND, text.replace('&', "&&"), true});
    }
    if (m_findColorIndex != 0) {
        items.push_back({ID_VIEW_CLEAR_FIND, QStringLiteral("Clear Find Color"), true});
    }
    if (selection && m_host.HexShown()) {
        items.push_back({ID_VIEW_SAVE_BIN, QStringLiteral("Save Sel As &Bin"), true});
    }
    items.push_back({ID_VIEW_CLEAR, QStringLiteral("Clear Display"), true});
    items.push_back({ID_VIEW_SELECT_ALL, QStringLiteral("Select &All"), true});
    items.push_back({0, QString()});
    items.push_back({ID_VIEW_TIME_STAMPS, QStringLiteral("Time Stamps"), true, m_timeStamps});
    items.push_back({ID_VIEW_PLOT, QStringLiteral("&Plot...\tCtrl+P"), true});
    return items;
}

void CMyRichEdit::RightButtonPressed(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const std::vector<MenuItem> items = ContextMenuItems();
    if (items.empty()) {
        return;
    }
    if (const std::optional<int> chosen =
            PopupMenu(this, items, event->globalPosition().toPoint())) {
        OnMenuCommand(*chosen);
    }
}

void CMyRichEdit::OnMenuCommand(int id) {
    switch (id) {
    case ID_VIEW_COPY:
        Copy();
        break;
    case ID_VIEW_CLEAR:
        m_host.PostClearDisplay();
        break;
    case ID_VIEW_SELECT_ALL:
        SelectAll();
        break;
    case ID_VIEW_SAVE_BIN:
        SaveSelAsBin();
        break;
    case ID_VIEW_CLEAR_FIND:
        ClearFindColor();
        break;
    case ID_VIEW_FIND:
        FindAndHighlight();
        break;
    case ID_VIEW_TIME_STAMPS:
        m_timeStamps = !m_timeStamps;
        m_host.TimeStampsChanged();
        break;
    case ID_VIEW_PLOT:
        m_host.ShowPlot();
        break;
    default:
        break;
    }
}

void CMyRichEdit::FindAndHighlight() {
    if (!HasSelection()) {
        return;
    }
    HighlightText(SelectedText());
}

int CMyRichEdit::HighlightText(const QString& needle) {
    m_findColorIndex = m_findColorIndex == 6 ? 1 : m_findColorIndex + 1;
    auto result = std::make_shared<int>(-1); // set at once when the text is short
    HighlightAllLater(
        needle, ColorFromRef(FIND_COLORS[m_findColorIndex]), [this, result](int found) {
            if (found == 0 && m_findColorIndex > 1) {
                --m_findColorIndex;
            }
            m_findProgress.stop();
            m_host.ShowStatusFor(QStringLiteral("Find SelCnt = %1").arg(found), 10000);
            *result = found;
        });
    if (FindBusy()) {
        // A long find tells how far it got, from 200 ms on, and the window stays usable.
        m_findProgress.start(200);
    }
    return *result;
}

void CMyRichEdit::ClearFindColor() {
    CancelFind();
    m_findProgress.stop();
    // Only the find colours go: the view's own background (the user's "BkColor") shows again.
    SetBackground(0, TextLength(), QColor());
    SetSelection(0, 0);
    m_findColorIndex = 0;
}

void CMyRichEdit::SaveSelAsBin() {
    // The received bytes themselves: a time stamp's digits, or text of the program's own, in
    // the selection are no data.
    const QByteArray text = Model().HexBytes(TextPos(SelectionStart()), TextPos(SelectionEnd()));
    const std::size_t n = static_cast<std::size_t>(text.size());
    const QString path =
        QDir::currentPath() + "/SavedFile" + QString::fromStdString(TimestampText()) + ".bin";
    const QByteArray file = path.toLocal8Bit();
    const FileWriteResult result =
        WriteFileBytes(file.toStdString(), O_RDWR | O_CREAT | O_TRUNC, text.constData(), n);
    if (result.error != 0) {
        // A file that could not be written whole is no success either.
        const QString format = result.opened
                                   ? QStringLiteral("Save Bin,Can't write file %1, error = %2\n")
                                   : QStringLiteral("Save Bin,Can't open file %1, error = %2\n");
        ShowMessage(this, format.arg(path).arg(QString::fromStdString(FileErrorText(result.error))),
                    QStringLiteral("Tarvo"), MessageIcon::Warning);
        return;
    }
    m_host.ShowStatusFor(QStringLiteral("Save bin File Ok"), 5000);
}
