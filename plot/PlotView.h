#pragma once
// Draws the series of a PlotData: axes with tick labels, a curve per shown series from the
// min/max of each pixel column (the points themselves when there are fewer than columns), x as
// sample number or as arrival time. Follow shows the last N samples or seconds; the wheel zooms
// x about the pointer (with Ctrl, y), a drag pans, a drag with the right button or Shift zooms
// into its rectangle, a double-click fits everything. A zoom or pan ends following.

#include "plot/PlotData.h"

#include <QColor>
#include <QWidget>
#include <vector>

class PlotView : public QWidget {
    Q_OBJECT
public:
    enum class XAxis { Samples, Time };

    explicit PlotView(QWidget* parent = nullptr);

    // The data drawn (not owned); null draws the axes alone.
    void SetData(PlotData* data);
    // The data grew or was cleared: follows it, or keeps the view where it is.
    void DataChanged();

    void SetXAxis(XAxis axis);
    XAxis Axis() const { return m_axis; }
    // Follow: the last span samples (Samples axis) or span seconds (Time axis).
    void SetFollow(bool on, double span);
    bool Following() const { return m_follow; }
    void FitAll();

    void SetShown(size_t series, bool shown);
    bool Shown(size_t series) const;
    // A series' colour: from a palette that reads on the view's background.
    QColor SeriesColor(size_t series) const;

    // The visible range in sample numbers (for the export of what is shown).
    std::pair<uint64_t, uint64_t> VisibleSamples();
    // The plot area, inside the axes.
    QRect PlotArea() const;

signals:
    void FollowEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    struct Range {
        double low = 0, high = 1;
        double Width() const { return high - low; }
    };
    // x is arrival time: the time axis, and samples with their times.
    bool Clock();
    // The whole x range of the data in the axis' units.
    Range DataX();
    // The sample number at x (an axis value): for time, the first sample at or after it.
    double SampleAt(double x);
    Range AutoY(uint64_t from, uint64_t to);
    void UpdateFollow();
    void EndFollow();
    void DrawAxes(QPainter& painter, const QRect& area);
    void DrawSeries(QPainter& painter, const QRect& area, size_t series, uint64_t from,
                    uint64_t to);
    double XToPixel(double x, const QRect& area) const;
    double YToPixel(double y, const QRect& area) const;
    double PixelToX(double pixel, const QRect& area) const;
    double PixelToY(double pixel, const QRect& area) const;

    PlotData* m_data = nullptr;
    XAxis m_axis = XAxis::Samples;
    bool m_follow = true;
    double m_span = 1000;
    Range m_x;
    Range m_y;
    bool m_yFixed = false; // the user zoomed y: no automatic range
    std::vector<bool> m_shown;
    std::vector<Envelopes::Span> m_columns; // reused between paints

    enum class Drag { None, Pan, Zoom } m_drag = Drag::None;
    QPoint m_dragStart, m_dragNow;
    Range m_dragX, m_dragY;
};
