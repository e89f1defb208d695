/*
 * Keeps the visible ranges m_x and m_y in axis units, paints the plot from them and turns mouse
 * and wheel input back into them. The setters and handlers change state and ask for a repaint;
 * paintEvent then finds the visible samples, derives y from them unless the user fixed it, and
 * draws the axes before the curves. While following, each data change moves m_x to the end of the
 * data, and a zoom, pan or fit calls EndFollow so that the next change leaves the view alone.
 * DataX and SampleAt ask Clock() whether x means milliseconds or sample numbers.
 */
#include "plot/PlotView.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kTickPixels = 80; // about one tick label per this many pixels

// 1, 2 or 5 times a power of ten, about range / count.
double NiceStep(double range, int count) {
    // A range of 37 with count 10 gives raw 3.7: the magnitude is 1, the norm 3.7 lies below 7,
    // and the step becomes 5.
    const double raw = range / std::max(count, 1);
    // Written as a negation so that NaN is caught too. A step of 1 keeps the callers' division by
    // the step defined.
    if (!(raw > 0) || !std::isfinite(raw)) {
        return 1;
    }
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    return (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * magnitude;
}

// For a clock axis in ms: steps of whole seconds, minutes, hours or days from about
// range / count; below a second, 1, 2 or 5 times a power of ten.
double TimeStep(double range, int count) {
    static const double kSteps[] = {1e3, 2e3, 5e3,   1e4,   1.5e4, 3e4,    6e4,    1.2e5,  3e5,
                                    6e5, 9e5, 1.8e6, 3.6e6, 7.2e6, 1.08e7, 2.16e7, 4.32e7, 8.64e7};
    // The first listed step not below raw is taken, so there are no more than about count ticks:
    // ten minutes over 7 ticks is 85714 ms, which gives 1.2e5, two minutes.
    const double raw = range / std::max(count, 1);
    if (raw < 1000) {
        return NiceStep(range, count);
    }
    for (const double step : kSteps) {
        if (step >= raw) {
            return step;
        }
    }
    // Past a day the range is counted in days and scaled back, so the step is a whole number of
    // days: 40 days over 10 ticks is 4, which becomes 5 days.
    return NiceStep(range / 8.64e7, count) * 8.64e7;
}

} // namespace

PlotView::PlotView(QWidget* parent) : QWidget(parent) {
    // Qt then no longer clears the widget before a paint, so paintEvent must fill the whole
    // rectangle itself, even when it has no room to draw anything else.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(200, 120);
}

void PlotView::SetData(PlotData* data) {
    m_data = data;
    DataChanged();
}

void PlotView::DataChanged() {
    // New series start out shown. The list grows but does not shrink, so after a clear a series at
    // the same index keeps the choice made for it.
    if (m_data != nullptr && m_shown.size() < m_data->SeriesCount()) {
        m_shown.resize(m_data->SeriesCount(), true);
    }
    if (m_follow) {
        UpdateFollow();
    }
    update();
}

void PlotView::SetXAxis(XAxis axis) {
    if (axis == m_axis) {
        return;
    }
    // The same samples stay in view.
    const auto [from, to] = VisibleSamples();
    // The visible samples must be read before this line: VisibleSamples interprets m_x by the axis
    // in force, and m_x still holds the old units.
    m_axis = axis;
    if (m_follow) {
        UpdateFollow();
    } else if (m_data != nullptr && to > from) {
        m_x = Clock() ? Range{m_data->Times().Value(from), m_data->Times().Value(to - 1)}
                      : Range{double(from), double(to)};
    }
    update();
}

void PlotView::SetFollow(bool on, double span) {
    m_follow = on;
    // The number means samples or seconds by the axis; UpdateFollow converts it. A span of zero
    // would give a range without width, by which XToPixel divides.
    m_span = span > 0 ? span : 1;
    if (m_follow) {
        m_yFixed = false;
        UpdateFollow();
    }
    update();
}

void PlotView::FitAll() {
    // Following must end here, or the next DataChanged would move m_x back to the last span.
    EndFollow();
    m_x = DataX();
    if (m_x.Width() <= 0) {
        m_x.high = m_x.low + 1;
    }
    m_yFixed = false;
    update();
}

void PlotView::SetShown(size_t series, bool shown) {
    // The series may not have been seen by DataChanged yet. The gap is filled with shown ones, in
    // line with what Shown answers for an index past the end.
    if (series >= m_shown.size()) {
        m_shown.resize(series + 1, true);
    }
    m_shown[series] = shown;
    update();
}

bool PlotView::Shown(size_t series) const {
    return series >= m_shown.size() || m_shown[series];
}

QColor PlotView::SeriesColor(size_t series) const {
    static const QRgb kPalette[] = {0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e, 0x9467bd,
                                    0x8c564b, 0xe377c2, 0x17becf, 0xbcbd22, 0x7f7f7f};
    constexpr size_t kCount = sizeof kPalette / sizeof kPalette[0];
    const bool dark = palette().color(QPalette::Base).lightness() < 128;
    // Past the palette the hue goes round the colour circle by 137 degrees a series, which keeps
    // neighbours apart: series 10 gets hue 290, series 11 hue 67.
    QColor color = series < kCount ? QColor(kPalette[series])
                                   : QColor::fromHsv(int((series * 137) % 360), 200, 200);
    return dark ? color.lighter(150) : color;
}

bool PlotView::Clock() {
    // Samples come with their arrival times or, from a log that keeps none, all without.
    return m_axis == XAxis::Time && m_data != nullptr && m_data->Samples() > 0 &&
           !std::isnan(m_data->Times().Value(0));
}

PlotView::Range PlotView::DataX() {
    const uint64_t n = m_data != nullptr ? m_data->Samples() : 0;
    if (Clock()) {
        const double first = m_data->Times().Value(0);
        const double last = m_data->Times().Value(n - 1);
        // At least a millisecond wide, so that a single sample, or several with the same time,
        // still gives a range to divide by.
        return {first, std::max(last, first + 1)};
    }
    return {0, double(std::max<uint64_t>(n, 1))};
}

double PlotView::SampleAt(double x) {
    const uint64_t n = m_data != nullptr ? m_data->Samples() : 0;
    if (!Clock()) {
        return std::clamp(x, 0.0, double(n));
    }
    // Arrival times only grow: the first sample that came at or after x.
    uint64_t low = 0, high = n;
    // Samples below low came before x, those from high on did not. With times 100, 200 and 300, x
    // = 250 ends at 2 and x = 350 at 3, one past the last sample.
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (m_data->Times().Value(middle) < x) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return double(low);
}

std::pair<uint64_t, uint64_t> PlotView::VisibleSamples() {
    if (m_data == nullptr) {
        return {0, 0};
    }
    // The low end rounds down and the high end up, so samples cut by the edges count: 2.3 to 7.1
    // gives 2 up to but not including 8. A view wholly past the data gives an empty range, not a
    // reversed one.
    const uint64_t from = uint64_t(std::floor(SampleAt(m_x.low)));
    const uint64_t to = uint64_t(std::ceil(SampleAt(m_x.high)));
    return {from, std::max(from, std::min<uint64_t>(to, m_data->Samples()))};
}

void PlotView::UpdateFollow() {
    const Range data = DataX();
    // Arrival times are in milliseconds, the span in seconds. On the sample axis a span of 1000
    // shows 0 to 1000 for 300 samples and 1500 to 2500 for 2500 samples.
    const double span = Clock() ? m_span * 1000 : m_span;
    // Until the data fills the span, it grows from the left edge.
    const double low = std::max(data.low, data.high - span);
    m_x = {low, low + span};
}

void PlotView::EndFollow() {
    // Tells only of the change, so a pan, which calls this at every mouse move, emits the signal
    // once.
    if (m_follow) {
        m_follow = false;
        emit FollowEnded();
    }
}

PlotView::Range PlotView::AutoY(uint64_t from, uint64_t to) {
    Envelopes::Span all;
    for (size_t s = 0; m_data != nullptr && s < m_data->SeriesCount(); ++s) {
        if (!Shown(s)) {
            continue;
        }
        const uint64_t first = m_data->First(s);
        // Sample numbers become indices into the series, which begins at sample first. Raising
        // them to first before subtracting keeps the unsigned result from wrapping: with first
        // 500, samples 200 to 800 become 0 to 300.
        const uint64_t a = std::max(from, first) - first;
        const uint64_t b = std::max(to, first) - first;
        all.Add(m_data->Series(s).MinMax(a, b));
    }
    if (all.Empty()) {
        return {0, 1};
    }
    double pad = (all.max - all.min) * 0.05;
    // A flat curve has no height to take a share of: at 50 it gets 45 to 55, at 0 it gets -1 to 1.
    // Values from 0 to 100 get -5 to 105.
    if (pad <= 0) {
        pad = std::max(std::abs(all.max) * 0.1, 1.0);
    }
    return {all.min - pad, all.max + pad};
}

QRect PlotView::PlotArea() const {
    const QFontMetrics metrics(font());
    // The margin is measured from a fixed long label and not from the labels in view, so the area
    // does not shift as the values change.
    const int left = metrics.horizontalAdvance(QStringLiteral("-0.000000e+00")) + 8;
    const int bottom = metrics.height() + 10;
    // Room on the right for half a label, so that the last tick's shows most of the time.
    const int right = metrics.horizontalAdvance(QStringLiteral("00:00:00")) / 2 + 4;
    return rect().adjusted(left, 8, -right, -bottom);
}

double PlotView::XToPixel(double x, const QRect& area) const {
    return area.left() + (x - m_x.low) / m_x.Width() * area.width();
}

double PlotView::YToPixel(double y, const QRect& area) const {
    return area.bottom() - (y - m_y.low) / m_y.Width() * area.height();
}

double PlotView::PixelToX(double pixel, const QRect& area) const {
    // The inverse of XToPixel. Mouse events may come while the window leaves the area no width,
    // hence the lower bound of 1 on the divisor.
    return m_x.low + (pixel - area.left()) / std::max(area.width(), 1) * m_x.Width();
}

double PlotView::PixelToY(double pixel, const QRect& area) const {
    return m_y.low + (area.bottom() - pixel) / std::max(area.height(), 1) * m_y.Width();
}

void PlotView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRect area = PlotArea();
    if (area.width() < 2 || area.height() < 2) {
        return;
    }
    if (m_x.Width() <= 0) {
        m_x = DataX();
    }
    const auto [from, to] = VisibleSamples();
    // Comes after x is settled, since it looks only at the visible samples. The result stays in
    // m_y, so that a later zoom or drag starts from the range on screen.
    if (!m_yFixed) {
        m_y = AutoY(from, to);
    }
    DrawAxes(painter, area);
    painter.save();
    painter.setClipRect(area);
    for (size_t s = 0; m_data != nullptr && s < m_data->SeriesCount(); ++s) {
        if (Shown(s)) {
            DrawSeries(painter, area, s, from, to);
        }
    }
    // Takes off the clip and the brush that DrawSeries set, so the zoom rectangle below is a mere
    // outline and may reach outside the area.
    painter.restore();
    if (m_drag == Drag::Zoom) {
        painter.setPen(QPen(palette().color(QPalette::Text), 1, Qt::DashLine));
        painter.drawRect(QRect(m_dragStart, m_dragNow).normalized());
    }
}

void PlotView::DrawAxes(QPainter& painter, const QRect& area) {
    const QColor text = palette().color(QPalette::Text);
    // The grid is the text colour faintly over the background, mixed here: an opaque line is
    // drawn many times faster than a blended one.
    const QColor base = palette().color(QPalette::Base);
    // The text colour has a weight of 40 in 255, and 127 rounds the division: black over white
    // gives 215.
    const auto mix = [](int over, int under) { return (over * 40 + under * 215 + 127) / 255; };
    const QColor grid(mix(text.red(), base.red()), mix(text.green(), base.green()),
                      mix(text.blue(), base.blue()));
    const QFontMetrics metrics(font());

    const double yStep = NiceStep(m_y.Width(), std::max(2, area.height() / (kTickPixels / 2)));
    for (double y = std::ceil(m_y.low / yStep) * yStep; y <= m_y.high; y += yStep) {
        const int py = int(std::round(YToPixel(y, area)));
        painter.setPen(grid);
        painter.drawLine(area.left(), py, area.right(), py);
        painter.setPen(text);
        // Adding up steps can leave a tiny remainder such as 1e-17 where zero is meant, and the
        // label would show it.
        const QString label = QString::number(std::abs(y) < yStep * 1e-9 ? 0 : y, 'g', 6);
        painter.drawText(QRect(0, py - metrics.height() / 2, area.left() - 6, metrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter, label);
    }
    const bool clock = Clock();
    const int xTicks = std::max(2, area.width() / kTickPixels);
    const double xStep = clock ? TimeStep(m_x.Width(), xTicks) : NiceStep(m_x.Width(), xTicks);
    // Clock ticks fall on whole seconds, minutes and hours of the local time.
    const double offset =
        clock ? double(QDateTime::fromMSecsSinceEpoch(qint64(m_x.low)).offsetFromUtc()) * 1000 : 0;
    // The edge is shifted to local time, rounded up to a step and shifted back. At UTC+2 with
    // six-hour steps the ticks fall on 00:00 and 06:00; without the offset they would read 02:00
    // and 08:00. The offset used is that of the left edge.
    for (double x = std::ceil((m_x.low + offset) / xStep) * xStep - offset; x <= m_x.high;
         x += xStep) {
        const int px = int(std::round(XToPixel(x, area)));
        painter.setPen(grid);
        painter.drawLine(px, area.top(), px, area.bottom());
        painter.setPen(text);
        QString label;
        if (clock) {
            label = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(x)))
                        .toString(xStep < 1000       ? QStringLiteral("HH:mm:ss.zzz")
                                  : xStep < 86400000 ? QStringLiteral("HH:mm:ss")
                                                     : QStringLiteral("yyyy-MM-dd"));
        } else {
            label = QString::number(x, 'g', 10);
        }
        const int width = metrics.horizontalAdvance(label);
        // A label cut by the window's edge would read as another time or number.
        if (px - width / 2 >= 0 && px - width / 2 + width <= rect().right()) {
            painter.drawText(px - width / 2, area.bottom() + 6 + metrics.ascent(), label);
        }
    }
    painter.setPen(text);
    // Qt's drawRect outlines one pixel beyond the given width and height, so the smaller rectangle
    // puts the frame on the area's own outermost pixels.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
}

void PlotView::DrawSeries(QPainter& painter, const QRect& area, size_t series, uint64_t from,
                          uint64_t to) {
    Envelopes& samples = m_data->Series(series);
    const uint64_t first = m_data->First(series);
    const uint64_t a = std::max(from, first);
    const uint64_t b = std::min(to, first + samples.Count());
    if (b <= a) {
        return;
    }
    painter.setPen(QPen(SeriesColor(series), 1.5));
    const bool clock = Clock();
    const auto xOf = [&](uint64_t sample) {
        return clock ? m_data->Times().Value(sample) : double(sample);
    };
    if (b - a <= uint64_t(area.width())) {
        // Fewer samples than pixel columns: the points themselves, joined, smoothed (a line of
        // one and a half pixels is otherwise one or two wide by where it falls).
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPolygonF line;
        for (uint64_t k = a; k < b; ++k) {
            const double value = samples.Value(k - first);
            // A NaN cuts the curve: what was gathered is drawn, and the next value starts a new
            // line instead of being joined across the gap.
            if (std::isnan(value)) {
                painter.drawPolyline(line);
                line.clear();
                continue;
            }
            line << QPointF(XToPixel(xOf(k), area), YToPixel(value, area));
        }
        painter.drawPolyline(line);
        if (line.size() == 1) {
            painter.drawPoint(line.front());
        }
        painter.setRenderHint(QPainter::Antialiasing, false);
        return;
    }
    // Each pixel column: the rows from the least to the greatest sample in it, stretched to
    // meet the column before. Filled as runs along the rows, each run a rectangle: dense data
    // fills long runs at once, where a stroke a column would cost a span per row.
    const int rowBase = area.top() - 1;
    // For each row, the column where its current run began. The rows reach from one above the area
    // to one below it, hence two more than its height.
    std::vector<int> runStart(size_t(area.height()) + 2);
    std::vector<QRect> runs;
    int shownTop = 0, shownBottom = -1; // the previous column's rows, none at first
    const auto start = [&](int from, int to, int px) {
        for (int row = from; row <= to; ++row) {
            runStart[size_t(row - rowBase)] = px;
        }
    };
    // Rows that end together and began together are one rectangle.
    const auto end = [&](int from, int to, int px) {
        for (int row = from; row <= to;) {
            const int began = runStart[size_t(row - rowBase)];
            int last = row;
            while (last < to && runStart[size_t(last + 1 - rowBase)] == began) {
                ++last;
            }
            runs.emplace_back(began, row, px - began, last - row + 1);
            row = last + 1;
        }
    };
    // The rows of the column before end where the column at px does not go on with them.
    const auto column = [&](int rowTop, int rowBottom, int px) {
        if (rowBottom < rowTop || rowBottom < shownTop || shownBottom < rowTop) {
            end(shownTop, shownBottom, px);
            start(rowTop, rowBottom, px);
        } else {
            // With rows 10 to 20 before and 15 to 25 now, rows 10 to 14 end here, 21 to 25 begin,
            // and 15 to 20 run on untouched.
            end(shownTop, rowTop - 1, px);
            end(rowBottom + 1, shownBottom, px);
            start(rowTop, shownTop - 1, px);
            start(shownBottom + 1, rowBottom, px);
        }
        shownTop = rowTop;
        shownBottom = rowBottom;
    };
    bool havePrevious = false;
    double previousTop = 0, previousBottom = 0;
    uint64_t k0 = a;
    const double perColumn =
        double(b - a) / std::max(1.0, XToPixel(xOf(b - 1), area) - XToPixel(xOf(a), area));
    samples.Prefetch(a - first, b - first, perColumn);
    int px = area.left();
    for (; px <= area.right(); ++px) {
        // Columns start where blocks of the coarser levels do (within an eighth of a pixel).
        const uint64_t exact = uint64_t(std::ceil(SampleAt(PixelToX(px + 1, area))));
        const uint64_t snapped =
            exact >= b ? b : first + Envelopes::Snap(exact - std::min(exact, first), perColumn);
        // Snapping can land before the column's start or past the end. The clamp makes each column
        // begin where the last one stopped, so no sample is counted twice.
        const uint64_t k1 = std::clamp<uint64_t>(snapped, k0, b);
        const Envelopes::Span span = samples.MinMax(k0 - first, k1 - first);
        k0 = k1;
        if (span.Empty()) {
            column(0, -1, px);
            havePrevious = false;
            continue;
        }
        const double spanTop = YToPixel(span.max, area);
        const double spanBottom = YToPixel(span.min, area);
        // If the column before covered 10 to 20 and this one spans 30 to 40, high becomes 20, so
        // the two meet and the curve has no hole between them.
        const double high = havePrevious ? std::min(spanTop, previousBottom) : spanTop;
        const double low = havePrevious ? std::max(spanBottom, previousTop) : spanBottom;
        // The column's own extent is kept, not the stretched one, or the stretching would be
        // handed on from column to column.
        previousTop = spanTop;
        previousBottom = spanBottom;
        havePrevious = true;
        // The rows whose centres lie in [high, low], at least one; those off the area are cut
        // to one row beyond it (the clip hides them).
        const double limitTop = rowBase, limitBottom = area.bottom() + 1;
        // The clamp must come before the cast: zoomed far in, a position can be larger than an int
        // holds. A thin span from 12.3 to 12.6 gives row 12 for both ends.
        const int rowTop = int(std::clamp(std::floor(high), limitTop, limitBottom));
        const int rowBottom =
            std::max(rowTop, int(std::clamp(std::ceil(low) - 1, limitTop, limitBottom)));
        column(rowTop, rowBottom, px);
        if (k0 >= b) {
            // A run ends just before the column given, so px has to stand one past the last column
            // drawn, as it does when the loop runs out.
            ++px;
            break;
        }
    }
    column(0, -1, px);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SeriesColor(series));
    painter.drawRects(runs.data(), int(runs.size()));
}

void PlotView::wheelEvent(QWheelEvent* event) {
    const QRect area = PlotArea();
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) {
        return;
    }
    const double factor = std::pow(0.8, steps);
    const QPointF at = event->position();
    if (event->modifiers() & Qt::ControlModifier) {
        const double y = PixelToY(at.y(), area);
        m_y = {y - (y - m_y.low) * factor, y + (m_y.high - y) * factor};
        m_yFixed = true;
    } else {
        const double x = PixelToX(at.x(), area);
        // The value under the pointer keeps its place: over 0 to 100 with the pointer at 25, one
        // notch gives 5 to 85, and 25 is still a quarter of the way in.
        m_x = {x - (x - m_x.low) * factor, x + (m_x.high - x) * factor};
    }
    EndFollow();
    update();
    event->accept();
}

void PlotView::mousePressEvent(QMouseEvent* event) {
    m_dragStart = m_dragNow = event->position().toPoint();
    m_dragX = m_x;
    m_dragY = m_y;
    const bool zoom =
        event->button() == Qt::RightButton ||
        (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier));
    m_drag = zoom ? Drag::Zoom : event->button() == Qt::LeftButton ? Drag::Pan : Drag::None;
}

void PlotView::mouseMoveEvent(QMouseEvent* event) {
    m_dragNow = event->position().toPoint();
    if (m_drag == Drag::Pan) {
        const QRect area = PlotArea();
        const double dx = double(m_dragNow.x() - m_dragStart.x()) / std::max(area.width(), 1);
        // Reckoned from the range at the press, so rounding does not add up over many moves.
        // Dragging 100 pixels right in an area 400 wide turns 0 to 1000 into -250 to 750.
        m_x = {m_dragX.low - dx * m_dragX.Width(), m_dragX.high - dx * m_dragX.Width()};
        // An automatic y range is worked out anew at the next paint and would undo a vertical pan.
        if (m_yFixed) {
            const double dy = double(m_dragNow.y() - m_dragStart.y()) / std::max(area.height(), 1);
            m_y = {m_dragY.low + dy * m_dragY.Width(), m_dragY.high + dy * m_dragY.Width()};
        }
        EndFollow();
    }
    if (m_drag != Drag::None) {
        update();
    }
}

void PlotView::mouseReleaseEvent(QMouseEvent* event) {
    m_dragNow = event->position().toPoint();
    if (m_drag == Drag::Zoom) {
        const QRect area = PlotArea();
        const QRect band = QRect(m_dragStart, m_dragNow).normalized();
        // A smaller rectangle is taken for a click that slipped and changes nothing.
        if (band.width() >= 4 && band.height() >= 4) {
            m_x = {PixelToX(band.left(), area), PixelToX(band.right(), area)};
            // Pixel rows grow downwards, so the band's bottom gives the low end.
            m_y = {PixelToY(band.bottom(), area), PixelToY(band.top(), area)};
            m_yFixed = true;
            EndFollow();
        }
    }
    m_drag = Drag::None;
    update();
}

void PlotView::mouseDoubleClickEvent(QMouseEvent*) {
    m_drag = Drag::None;
    FitAll();
}
