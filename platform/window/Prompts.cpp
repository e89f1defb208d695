#include "platform/window/Prompts.h"

#include "platform/window/Fonts.h"

#include <QApplication>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QIcon>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <memory>

namespace {

MessageHandler g_message;
FileHandler g_file;
FontHandler g_font;
ColorHandler g_color;
MenuHandler g_menu;
bool g_ended = false;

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

void PlaceOverOwner(QWidget* prompt, QWidget* owner) {
    // The program's main window: the owner's window, or the window that one belongs to (the
    // send panel is a window of the main one's).
    QWidget* window = owner != nullptr ? owner->window() : nullptr;
    while (window != nullptr && window->parentWidget() != nullptr) {
        window = window->parentWidget()->window();
    }
    if (window == nullptr || window == prompt) {
        return;
    }
    if (prompt->parentWidget() != window) {
        prompt->setParent(window, prompt->windowFlags() | Qt::Dialog);
    }
    // A window manager keeps a plain transient in the normal layer, under an owner that stays
    // on top: the prompt then shares the owner's layer.
    prompt->setWindowFlag(Qt::WindowStaysOnTopHint,
                          window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

void EndAllPrompts(const QWidget* keep) {
    g_ended = true;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        if (w == keep || !w->isVisible()) {
            continue;
        }
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            menu->close();
        } else if (auto* dialog = qobject_cast<QDialog*>(w);
                   dialog != nullptr && dialog->windowModality() != Qt::NonModal) {
            dialog->reject();
        }
    }
}

bool PromptsEnded() {
    return g_ended;
}

void ResumePrompts() {
    g_ended = false;
}

void ShowMessage(QWidget* owner, const QString& text, const QString& caption, MessageIcon icon) {
    if (g_message) {
        g_message(MessageRequest{owner, text, caption, icon});
        return;
    }
    if (g_ended) {
        return;
    }
    QMessageBox box(BoxIcon(icon), caption, text, QMessageBox::Ok);
    PlaceOverOwner(&box, owner);
    box.exec();
}

std::optional<QString> ChooseFile(QWidget* owner, FileChoice kind, const QString& initialPath,
                                  const QString& filter) {
    if (g_file) {
        return g_file(FileRequest{owner, kind, initialPath, filter});
    }
    if (g_ended) {
        return std::nullopt;
    }
    QFileDialog dialog(nullptr, QString(), initialPath, filter);
    PlaceOverOwner(&dialog, owner);
    if (kind == FileChoice::Open) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    const QString path = dialog.selectedFiles().first();
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

namespace {

// Qt's font dialog keeps the style's name when another family is chosen, and takes the first
// style when the new family has no style of that name: DejaVu Sans Mono, whose regular style is
// "Book", comes up "Oblique". The style that fits the last weight and slant is chosen instead.
void KeepStyleAcrossFamilies(QFontDialog& dialog) {
    const QList<QListView*> lists = dialog.findChildren<QListView*>();
    if (lists.size() < 2) {
        return;
    }
    QListView* styles = lists[1]; // family, style, size
    auto last = std::make_shared<QFont>(dialog.currentFont());
    QObject::connect(
        &dialog, &QFontDialog::currentFontChanged, styles, [styles, last](const QFont& font) {
            const QFont before = *last;
            *last = font;
            if (font.family() == before.family()) {
                return;
            }
            const QString style = StyleFor(font.family(), before.bold(), before.italic());
            const QAbstractItemModel* model = styles->model();
            for (int row = 0; row < model->rowCount(); ++row) {
                const QModelIndex index = model->index(row, 0);
                if (index.data().toString() == style && styles->currentIndex() != index) {
                    styles->setCurrentIndex(index); // comes back with this family
                }
            }
        });
}

} // namespace

std::optional<FontSelection> ChooseFont(QWidget* owner, const FontSelection& initial) {
    if (g_font) {
        return g_font(FontRequest{owner, initial});
    }
    if (g_ended) {
        return std::nullopt;
    }
    // A Windows face this machine lacks is offered as the family that stands in for it, in the
    // style that fits (the dialog's own guess can land on "Oblique" where regular is "Book").
    const QString face = initial.font.family();
    const QString shown = ResolvedFamily(face);
    QFont font = initial.font;
    font.setFamily(shown);
    const QString style = StyleFor(shown, font.bold(), font.italic());
    if (!style.isEmpty()) {
        font.setStyleName(style);
    }
    QFontDialog dialog(font);
    dialog.setOption(QFontDialog::DontUseNativeDialog);
    KeepStyleAcrossFamilies(dialog);
    // The text colour goes with the font, as in the font dialog of Windows: a button beside OK
    // asks for it, showing it on the button and in the sample.
    QColor color = initial.color.isValid() ? initial.color : QColor(Qt::black);
    if (auto* buttons = dialog.findChild<QDialogButtonBox*>()) {
        QPushButton* colorButton =
            buttons->addButton(QStringLiteral("Color..."), QDialogButtonBox::ActionRole);
        auto* sample = dialog.findChild<QLineEdit*>(QStringLiteral("qt_fontDialog_sampleEdit"));
        const auto showColor = [&color, colorButton, sample] {
            QPixmap swatch(14, 14);
            swatch.fill(color);
            colorButton->setIcon(QIcon(swatch));
            if (sample != nullptr) {
                QPalette palette = sample->palette();
                palette.setColor(QPalette::Text, color);
                sample->setPalette(palette);
            }
        };
        showColor();
        QObject::connect(colorButton, &QPushButton::clicked, &dialog, [&dialog, &color, showColor] {
            if (const std::optional<QColor> picked = ChooseColor(&dialog, color)) {
                color = *picked;
                showColor();
            }
        });
    }
    PlaceOverOwner(&dialog, owner);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    QFont chosen = dialog.selectedFont();
    if (chosen.family() == shown) {
        // The stand-in kept: the settings go on naming the face.
        chosen.setFamily(face);
        chosen.setStyleName(QString());
    }
    return FontSelection{chosen, color};
}

std::optional<QColor> ChooseColor(QWidget* owner, const QColor& initial) {
    if (g_color) {
        return g_color(ColorRequest{owner, initial});
    }
    if (g_ended) {
        return std::nullopt;
    }
    QColorDialog dialog(initial);
    PlaceOverOwner(&dialog, owner);
    if (dialog.exec() != QDialog::Accepted || !dialog.selectedColor().isValid()) {
        return std::nullopt;
    }
    return dialog.selectedColor();
}

std::optional<int> PopupMenu(QWidget* owner, const std::vector<MenuItem>& items,
                             const QPoint& globalPos) {
    if (g_menu) {
        return g_menu(MenuRequest{owner, items, globalPos});
    }
    if (g_ended) {
        return std::nullopt;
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
        if (item.checked) {
            action->setCheckable(true);
            action->setChecked(*item.checked);
        }
    }
    const QAction* chosen = menu.exec(globalPos);
    if (chosen == nullptr) {
        return std::nullopt;
    }
    return chosen->data().toInt();
}
