#pragma once
// A scroll bar that repaints only when what it shows changes: the slider's place or size by a
// pixel, or the bar turned on or off. A growing log changes the range with every drain while,
// over many rows, the slider stays on the same pixels. (Fusion and Windows, the styles Qt gives
// Tarvo, draw the arrows alike at the ends and a step away.) Changes are judged when the window
// is about to paint.

#include <QPointer>
#include <QRect>
#include <QScrollBar>

class QuietScrollBar : public QScrollBar {
public:
    explicit QuietScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Look {
        QRect slider;
        bool scrolls = false; // a range to move in
        bool operator==(const Look&) const = default;
    };
    Look CurrentLook() const;
    Look m_painted;
    QPointer<QWidget> m_top; // the window whose paint passes judge the look
    bool m_judging = false;  // a look is due
};
