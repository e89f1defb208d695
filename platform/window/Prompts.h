#pragma once
// Message boxes and the file, font and colour choosers go through replaceable handlers: by
// default they show the Qt dialogs; tests install handlers that record the request and answer at
// once, so that nothing ever waits for a person.

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

enum class MessageIcon { None, Information, Warning, Error };

struct MessageRequest {
    QWidget* owner;
    QString text;
    QString caption;
    MessageIcon icon;
};

enum class FileChoice { Open, Save };

struct FileRequest {
    QWidget* owner;
    FileChoice kind;
    QString initialPath;
    QString filter; // Qt filter text, e.g. "All Files (*)"
};

// What a font chooser gives back: the font with its effects, and the text colour.
struct FontSelection {
    QFont font;
    QColor color;
};

struct FontRequest {
    QWidget* owner;
    FontSelection initial;
};

struct ColorRequest {
    QWidget* owner;
    QColor initial;
};

struct MenuItem {
    int id; // 0 for a separator
    QString text;
    bool enabled = true;
    std::optional<bool> checked = std::nullopt; // a check item, ticked or not
};

struct MenuRequest {
    QWidget* owner;
    std::vector<MenuItem> items;
    QPoint globalPos;
};

using MessageHandler = std::function<void(const MessageRequest&)>;
using FileHandler = std::function<std::optional<QString>(const FileRequest&)>;
using FontHandler = std::function<std::optional<FontSelection>(const FontRequest&)>;
using ColorHandler = std::function<std::optional<QColor>(const ColorRequest&)>;
// Returns the id of the chosen item, or nullopt when the menu was dismissed.
using MenuHandler = std::function<std::optional<int>(const MenuRequest&)>;

// An empty handler puts the default (the Qt dialog) back.
void SetMessageHandler(MessageHandler handler);
void SetFileHandler(FileHandler handler);
void SetFontHandler(FontHandler handler);
void SetColorHandler(ColorHandler handler);
void SetMenuHandler(MenuHandler handler);

// An OK-only message box; returns when it was dismissed.
void ShowMessage(QWidget* owner, const QString& text, const QString& caption,
                 MessageIcon icon = MessageIcon::None);
std::optional<QString> ChooseFile(QWidget* owner, FileChoice kind, const QString& initialPath,
                                  const QString& filter);
// The font chooser carries the text colour: its "Color..." button asks through ChooseColor.
std::optional<FontSelection> ChooseFont(QWidget* owner, const FontSelection& initial);
std::optional<QColor> ChooseColor(QWidget* owner, const QColor& initial);
// A popup menu at a screen position; the chosen item's id.
std::optional<int> PopupMenu(QWidget* owner, const std::vector<MenuItem>& items,
                             const QPoint& globalPos);

// Makes a modal window a child of its owner's main window (the top one of its windows) and keeps
// it above that window, also when that window stays on top. Every prompt above goes through it;
// other modal windows call it before they run.
void PlaceOverOwner(QWidget* prompt, QWidget* owner);

// For quitting: closes every modal window and menu open now except keep (their loops end as if
// cancelled), and makes every prompt asked for from now on return at once, cancelled.
void EndAllPrompts(const QWidget* keep);
bool PromptsEnded();
// Lets prompts open again (a test's next case after a quit).
void ResumePrompts();
