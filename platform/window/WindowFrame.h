#pragma once
// Where the window system has a top-level window and the window manager's frame around it. Qt
// learns a frame late and may keep a frame of nothing it saw before the manager framed the window;
// these ask the window system itself, so geometry never rests on when the manager answered.

#include <QMargins>
#include <QRect>
#include <optional>

class QWidget;

struct WindowPlace {
    QRect client;   // the window's own area, in the coordinates of Qt's widgets
    QMargins frame; // the manager's frame around it (none without a manager)
    QRect Outer() const { return client.marginsAdded(frame); }
};

// The window's place now; nullopt while the window is not shown or a manager that reports its
// frames has not framed it yet.
std::optional<WindowPlace> CurrentPlace(const QWidget& window);

// The window's place now, or where Qt takes it to be while the window system has no answer.
WindowPlace PlaceOrGuess(const QWidget& window);

// Gives a shown or hidden window the outer rectangle for a frame of that size.
void SetOuterGeometry(QWidget& window, const QRect& outer, const QMargins& frame);

// Sets or clears the stay-on-top hint of a top-level window in place: a shown window stays shown
// where it is, and a modal loop running on it goes on.
void SetStaysOnTop(QWidget& window, bool on);

// For a window that can be neither minimised nor maximised: asks a manager that draws those
// buttons whatever the window's type, size and Motif hints say for a frame with the close button
// alone. Managers read this when they take the window on, so it is called before every showing.
void OfferCloseButtonOnly(QWidget& window);
