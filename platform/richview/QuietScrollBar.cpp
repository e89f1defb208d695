#include "platform/richview/QuietScrollBar.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStyle>
#include <QStyleOptionSlider>

QuietScrollBar::QuietScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {}

QuietScrollBar::Look QuietScrollBar::CurrentLook() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return Look{
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        maximum() > minimum()};
}

void QuietScrollBar::sliderChange(SliderChange change) {
    if (change == SliderOrientationChange) {
        QScrollBar::sliderChange(change);
        return;
    }
    // Judged when the window paints: by then the view has followed its appends, so a range that
    // grew before the value caught up is never shown. A change with nothing else to paint asks
    // for a paint pass of its own.
    QWidget* top = window();
    if (top != m_top) {
        if (m_top != nullptr) {
            m_top->removeEventFilter(this);
        }
        m_top = top;
        m_top->installEventFilter(this);
    }
    if (!m_judging) {
        m_judging = true;
        QCoreApplication::postEvent(m_top, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    }
}

bool QuietScrollBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_top && event->type() == QEvent::UpdateRequest && m_judging) {
        m_judging = false;
        if (CurrentLook() != m_painted) {
            update();
        }
    }
    return QScrollBar::eventFilter(watched, event);
}

void QuietScrollBar::paintEvent(QPaintEvent* event) {
    m_painted = CurrentLook();
    QScrollBar::paintEvent(event);
}
