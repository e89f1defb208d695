/*
 * Paints the program's icons and the title animation with QPainter, so a QGuiApplication must
 * exist before a call. ProgramIcon picks a drawing helper by id, and the helpers paint on a
 * transparent square from Canvas. TitleAnimationStrip paints the animation frames side by side,
 * and TitleAnimationFrame cuts one out. Nothing is cached: each call draws anew.
 */
#include "resources/Icons.h"

#include <QBitmap>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

QPixmap Canvas(int size) {
    QPixmap pixmap(size, size);
    // A new QPixmap holds undefined pixels, so it has to be filled before anything is drawn over
    // it.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QIcon Disc(const QColor& fill, const QColor& rim) {
    QPixmap pixmap = Canvas(16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rim, 1));
    QRadialGradient shade(QPointF(6, 5), 9);
    // The highlight sits up and left of the disc's centre at (8, 8) and fades to the plain fill.
    shade.setColorAt(0, fill.lighter(160));
    shade.setColorAt(1, fill);
    p.setBrush(shade);
    p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    return QIcon(pixmap);
}

// A nine-pin serial connector, the program's own picture.
QIcon Connector() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap = Canvas(size);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The shapes below are laid out on a 32 by 32 grid; at size 48 the factor is 1.5, which
        // also widens the 1.5 pen to 2.25 pixels.
        p.scale(size / 32.0, size / 32.0);
        QPainterPath shell;
        shell.moveTo(2, 8);
        shell.lineTo(30, 8);
        shell.lineTo(26, 24);
        shell.lineTo(6, 24);
        shell.closeSubpath();
        p.setPen(QPen(QColor(20, 40, 90), 1.5));
        p.setBrush(QColor(50, 110, 200));
        p.drawPath(shell);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(250, 220, 90));
        for (int i = 0; i < 5; ++i) {
            p.drawEllipse(QPointF(7.5 + i * 4.25, 13), 1.6, 1.6);
        }
        // Starting at 9.6 with the same 4.25 step puts these pins about midway between those of
        // the upper row.
        for (int i = 0; i < 4; ++i) {
            p.drawEllipse(QPointF(9.6 + i * 4.25, 19), 1.6, 1.6);
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

// A plug: connected (green, closed gap) or not (grey, open gap).
QIcon Plug(bool connected) {
    QPixmap pixmap = Canvas(16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = connected ? QColor(30, 150, 60) : QColor(120, 120, 120);
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
    // Each half moves out by gap / 2: with 2.5 they span 2.75 to 6.75 and 9.25 to 13.25, with 0
    // they meet at 8. The lines shift equally, so they still end inside the halves.
    const double gap = connected ? 0 : 2.5;
    p.drawLine(QPointF(1, 8), QPointF(5 - gap / 2, 8));
    p.drawLine(QPointF(11 + gap / 2, 8), QPointF(15, 8));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(4 - gap / 2, 4, 4, 8), 1, 1);
    p.drawRoundedRect(QRectF(8 + gap / 2, 5, 4, 6), 1, 1);
    return QIcon(pixmap);
}

// A push pin, pressed in (on top) or lying aside.
QIcon Pin(bool pressed) {
    QPixmap pixmap = Canvas(16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Moving the origin to the centre first makes the rotation turn the pin about its middle; the
    // coordinates below are relative to that point.
    p.translate(8, 8);
    p.rotate(pressed ? 0 : 45);
    p.setPen(QPen(QColor(80, 80, 80), 1.2));
    p.drawLine(QPointF(0, 2), QPointF(0, 7));
    p.setPen(QPen(QColor(120, 20, 20), 1));
    p.setBrush(pressed ? QColor(220, 40, 40) : QColor(170, 170, 170));
    p.drawRect(QRectF(-3, -6, 6, 6));
    p.drawRect(QRectF(-5, 0, 10, 2));
    return QIcon(pixmap);
}

} // namespace

QIcon ProgramIcon(int id) {
    switch (id) {
    case ICON_PROGRAM:
        return Connector();
    case ICON_OPEN_BUTTON_CLOSED:
        return Plug(false);
    case ICON_OPEN_BUTTON_OPEN:
        return Plug(true);
    case ICON_PORT_CLOSED:
        return Disc(QColor(20, 20, 20), Qt::black);
    case ICON_PORT_OPEN:
    // Receiving shows the same disc as open.
    case ICON_PORT_RECEIVING:
        return Disc(QColor(210, 30, 30), QColor(110, 0, 0));
    case ICON_PORT_PAUSED:
        return Disc(QColor(140, 140, 140), QColor(80, 80, 80));
    case ICON_TOPMOST_ON:
        return Pin(true);
    case ICON_TOPMOST_OFF:
        return Pin(false);
    default:
        return QIcon();
    }
}

QPixmap TitleAnimationStrip() {
    QPixmap strip(159, 33);
    strip.fill(Qt::white);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    // Bytes travelling along a line: each frame moves the lit dot one step on.
    for (int frame = 0; frame < TITLE_ANIM_FRAMES; ++frame) {
        const double x0 = frame * TITLE_ANIM_FRAME_WIDTH;
        p.setPen(QPen(QColor(50, 110, 200), 2));
        p.drawLine(QPointF(x0 + 3, 16), QPointF(x0 + 29, 16));
        for (int dot = 0; dot < 4; ++dot) {
            // Dot k is lit in frame k.
            const bool lit = dot == frame;
            p.setPen(Qt::NoPen);
            p.setBrush(lit ? QColor(230, 60, 30) : QColor(50, 110, 200));
            const double r = lit ? 4.5 : 2.5;
            p.drawEllipse(QPointF(x0 + 5 + dot * 7.3, 16), r, r);
        }
    }
    // The painter must let go of the strip before its mask can be set.
    p.end();
    // Only pure white pixels become transparent; antialiased edges stay as blended.
    strip.setMask(strip.createMaskFromColor(Qt::white));
    return strip;
}

QIcon TitleAnimationFrame(int frame) {
    const QPixmap strip = TitleAnimationStrip();
    if (frame < 0 || frame >= TITLE_ANIM_FRAMES) {
        return QIcon();
    }
    // Takes the top 32 of the strip's 33 rows.
    return QIcon(strip.copy(frame * TITLE_ANIM_FRAME_WIDTH, 0, TITLE_ANIM_FRAME_WIDTH, 32));
}
