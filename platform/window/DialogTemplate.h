#pragma once
// Dialog templates as data: a window's controls with their ids and places in dialog units, and
// the conversion of dialog units to pixels from the dialog font, as Windows computes it.

#include <string>
#include <vector>

enum class ControlKind {
    PushButton,
    DefaultButton,
    CheckBox,
    Label,       // static text
    SunkenLabel, // static text with a sunken edge
    Edit,
    ComboBox, // drop-down list
    GroupBox,
    Icon,   // static picture; the text names the icon id
    Custom, // a control the window supplies itself (the receive view)
};

// Style bits a control template may carry.
enum ControlStyle : unsigned {
    STYLE_NONE = 0,
    STYLE_HIDDEN = 0x1,
    STYLE_DISABLED = 0x2,
    STYLE_READ_ONLY = 0x4,
    STYLE_AUTO_HSCROLL = 0x8,
    STYLE_NUMBER = 0x10,
    STYLE_CENTER = 0x20,
    STYLE_RIGHT = 0x40,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    std::string text;
    int x, y, width, height; // dialog units
    unsigned style = STYLE_NONE;
    int maxLength = 0; // edits: the most characters they accept, 0 for no limit
};

// Window style of a whole dialog.
enum DialogStyle : unsigned {
    DIALOG_CHILD = 0x1,     // a panel inside another window, without frame
    DIALOG_RESIZABLE = 0x2, // sizing border
    DIALOG_MIN_MAX = 0x4,   // minimise and maximise boxes
    DIALOG_CLOSE_BOX = 0x8, // close box
    DIALOG_TOOL = 0x10,     // separate top-level panel
};

struct DialogTemplate {
    int id;
    std::string caption;
    int width, height; // dialog units
    int fontPoints;
    unsigned style;
    std::vector<ControlTemplate> controls;

    const ControlTemplate* Control(int controlId) const {
        for (const ControlTemplate& c : controls) {
            if (c.id == controlId) {
                return &c;
            }
        }
        return nullptr;
    }
};

// The dialog font's base units in pixels: average character width and character height.
struct DialogBaseUnits {
    int charWidth = 6;
    int charHeight = 13;

    int X(int dialogUnits) const { return MulDivRound(dialogUnits, charWidth, 4); }
    int Y(int dialogUnits) const { return MulDivRound(dialogUnits, charHeight, 8); }

    static int MulDivRound(int value, int numerator, int denominator) {
        const long long product = static_cast<long long>(value) * numerator;
        const long long half = denominator / 2;
        return static_cast<int>(product >= 0 ? (product + half) / denominator
                                             : (product - half) / denominator);
    }
};

// The template with this id, or null; the templates themselves live in resources/.
const DialogTemplate* FindDialogTemplate(int id);
