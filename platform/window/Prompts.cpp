#include "platform/window/Prompts.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QFontDialog>
#include <QMenu>
#include <QMessageBox>

namespace {

MessageHandler g_message;
FileHandler g_file;
FontHandler g_font;
ColorHandler g_color;
MenuHandler g_menu;

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    case MessageIcon::Error:
        return QMessageBox::Critical;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

void SetMessageHandler(MessageHandler handler) {
    g_message = std::move(handler);
}
void SetFileHandler(FileHandler handler) {
    g_file = std::move(handler);
}
void SetFontHandler(FontHandler handler) {
    g_font = std::move(handler);
}
void SetColorHandler(ColorHandler handler) {
    g_color = std::move(handler);
}

void SetMenuHandler(MenuHandler handler) {
    g_menu = std::move(handler);
}

void ShowMessage(QWidget* owner, const QString& text, const QString& caption, MessageIcon icon) {
    if (g_message) {
        g_message(MessageRequest{owner, text, caption, icon});
        return;
    }
    QMessageBox box(BoxIcon(icon), caption, text, QMessageBox::Ok, owner);
    box.exec();
}

std::optional<QString> ChooseFile(QWidget* owner, FileChoice kind, const QString& initialPath,
                                  const QString& filter) {
    if (g_file) {
        return g_file(FileRequest{owner, kind, initialPath, filter});
    }
    const QString path =
        kind == FileChoice::Open
            ? QFileDialog::getOpenFileName(owner, QString(), initialPath, filter)
            : QFileDialog::getSaveFileName(owner, QString(), initialPath, filter, nullptr,
                                           QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

std::optional<FontSelection> ChooseFont(QWidget* owner, const FontSelection& initial) {
    if (g_font) {
        return g_font(FontRequest{owner, initial});
    }
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, initial.font, owner);
    if (!ok) {
        return std::nullopt;
    }
    // Qt's font dialog has no colour; the colour is kept as it was.
    return FontSelection{font, initial.color};
}

std::optional<QColor> ChooseColor(QWidget* owner, const QColor& initial) {
    if (g_color) {
        return g_color(ColorRequest{owner, initial});
    }
    const QColor color = QColorDialog::getColor(initial, owner);
    if (!color.isValid()) {
        return std::nullopt;
    }
    return color;
}

std::optional<int> PopupMenu(QWidget* owner, const std::vector<MenuItem>& items,
                             const QPoint& globalPos) {
    if (g_menu) {
        return g_menu(MenuRequest{owner, items, globalPos});
    }
    QMenu menu(owner);
    for (const MenuItem& item : items) {
        if (item.id == 0) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(item.text);
        action->setData(item.id);
        action->setEnabled(item.enabled);
    }
    const QAction* chosen = menu.exec(globalPos);
    if (chosen == nullptr) {
        return std::nullopt;
    }
    return chosen->data().toInt();
}
