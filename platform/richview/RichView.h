#pragma once
// platform/richview: the rich text store and the view widget that paints it, a component of its
// own. Uses only Qt; nothing of the program.
//
// The receive view: a read-only log view that keeps its content in a compact store and paints
// only the rows on screen, so that it stays fast with hundreds of megabytes of text. It stands for
// the rich edit control: appends at the end in the insertion format, formats for all text,
// background colours of ranges, search, mouse selection, copy and scrolling. No editing, no undo.
//
// Positions are UTF-16 code units (the indices of a QString of the text).

#include "platform/richview/RichLayout.h"

#include <QAbstractScrollArea>
#include <QByteArrayView>
#include <QColor>
#include <QGlyphRun>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

class RichView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit RichView(QWidget* parent = nullptr);
    ~RichView() override;

    // Content.
    void Clear();
    // Received bytes, decoded as UTF-8; a sequence split between two calls is joined.
    void AppendUtf8(QByteArrayView bytes);
    void AppendText(QStringView text);
    // The source's bytes [position, position + n) in a form, shown by reference.
    void AppendSource(RichSource& source, uint64_t position, uint64_t n, RichForm form,
                      bool stamps = false);
    qsizetype TextLength() const { return m_text.Length(); }
    QString Text(qsizetype start, qsizetype end) const {
        return m_text.Text(TextPos(start), TextPos(end));
    }
    QString ToPlainText() const { return m_text.Text(TextPos(0), m_text.End()); }

    // Formats. The insertion format (and background) applies to text appended later.
    void SetInsertionFormat(const RichFormat& format);
    RichFormat InsertionFormat() const { return m_text.Format(m_text.InsertionFormat()); }
    void ApplyFormatToAll(const RichFormat& format);
    RichFormat FormatAt(qsizetype pos) const {
        return m_text.Format(m_text.FormatAt(TextPos(pos)));
    }
    // An invalid colour means none: the view's background shows.
    void SetInsertionBackground(const QColor& color);
    void SetBackground(qsizetype start, qsizetype end, const QColor& color);
    QColor BackgroundAt(qsizetype pos) const;
    void SetViewBackground(const QColor& color);
    QColor ViewBackground() const { return m_viewBackground; }

    // Search, case-insensitive; -1 when not found.
    qsizetype Find(const QString& needle, qsizetype from) const {
        return m_text.Find(needle, TextPos(from)).value();
    }
    // Gives every non-overlapping occurrence from the start the background; returns the count.
    int HighlightAll(const QString& needle, const QColor& color);
    // The same without holding up the window: a long text is searched on a worker thread and
    // the backgrounds are given when it is done. done(count) runs on this thread when the find
    // ends (before the call returns for a short text). A new find or a clear cancels a running
    // one; done is then not called.
    void HighlightAllLater(const QString& needle, const QColor& color,
                           std::function<void(int)> done);
    bool FindBusy() const { return bool(m_find); }
    // Share of the text a running find has searched, 0 to 1.
    double FindProgress() const;
    void CancelFind();
    // Texts up to this length are searched at once.
    qsizetype m_findAtOnce = qsizetype(1) << 22;

    // Selection: anchor and active end, in any order.
    void SetSelection(qsizetype anchor, qsizetype active);
    qsizetype SelectionStart() const { return std::min(m_anchor, m_active); }
    qsizetype SelectionEnd() const { return std::max(m_anchor, m_active); }
    bool HasSelection() const { return m_anchor != m_active; }
    QString SelectedText() const {
        return m_text.Text(TextPos(SelectionStart()), TextPos(SelectionEnd()));
    }
    void SelectAll();
    void Copy() const;

    // Scrolling. Showing the end resumes following appends.
    void ScrollToBottom();
    // Scrolls to the bottom once control returns to the event loop; several requests make one.
    void PostScrollToBottom();
    // After an append: scrolls to the bottom once control returns to the event loop, unless the
    // user holds the left button in the view (a selection being made) or has scrolled up from
    // the end; scrolling back to the end resumes following.
    void PostFollowEnd();
    void ScrollToTop();
    // Start of the first row on screen.
    qsizetype TopPosition() const { return m_topPos.value(); }
    bool IsAtBottom() const;

    // Layout, for the shell and for tests.
    qsizetype PositionAt(const QPoint& viewportPoint) const;
    // Box of the character at pos in viewport coordinates; empty when it is not on screen.
    QRectF CharRect(qsizetype pos) const;
    int RowHeight() const { return m_rowHeight; }
    int LeftMargin() const { return kMargin; }
    // Row geometry on screen: starts of the visible rows followed by the end of the last one.
    std::vector<qsizetype> ScreenRows(int count) const;
    // False while a rebuild of the row index after a width or font change is running.
    bool IsLayoutCurrent() const { return m_layout.IsCurrent(); }
    void FinishLayout();
    // Pace of that rebuild: it runs in slices of about sliceMs (the first one at once, in the call
    // that changed the width or font), each made of steps of stepChars characters.
    void SetRebuildPace(int sliceMs, qsizetype stepChars);
    const RichText& Model() const { return m_text; }
    // Characters the fonts lack whose glyphs were looked up (each once per format).
    int LackingShapesForTest() const;
    // Runs of characters that need the shaper whose glyphs were found (each once per format).
    int RunShapesForTest() const;
    // Characters beyond Latin-1 in the plane whose advances were measured from the font's glyphs.
    int MeasuredCharactersForTest() const;
    const RichLayout& Layout() const { return m_layout; }

signals:
    void contextMenuRequested(const QPoint& globalPos);
    void selectionChanged();

protected:
    // Right-button press: the default emits contextMenuRequested.
    virtual void RightButtonPressed(QMouseEvent* event);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    class Measurer;
    static constexpr int kMargin = 2;
    static constexpr int kMinWrapWidth = 24; // pixels

    void AfterAppend(bool indexLater = false);
    void Relayout();
    // Rebuilds the row index for about budgetMs; schedules the next slice when not done.
    void LayoutSlice(int budgetMs);
    void LayoutDone();
    void UpdateRowMetrics();
    void UpdateScrollBar();
    void SetBarValue(int value);
    void OnBarValue(int value);
    int VisibleRows() const;
    qsizetype CharsPerRowGuess() const;
    qsizetype EstimatedRows() const;
    qsizetype HitTest(const QPoint& viewportPoint, bool nearest) const;
    // Glyphs gathered over the rows of a paint, one run for each font and colour: a run drawn
    // costs the painter as much as a few dozen glyphs, and binary bytes would otherwise make one
    // for every few characters.
    struct GlyphBatch {
        QRawFont font;
        QColor color;
        QList<quint32> glyphs;
        QList<QPointF> positions;
    };
    using GlyphBatches = std::vector<GlyphBatch>;
    static GlyphBatch& BatchFor(GlyphBatches& batches, const QRawFont& font, const QColor& color);
    // The glyphs of runs in their batches, placed from origin; each at whole device pixels
    // across where wholePixelsDpr (device pixels a pixel) is above 0.
    static void AddRuns(GlyphBatches& batches, const QList<QGlyphRun>& runs, const QColor& color,
                        QPointF origin, qreal wholePixelsDpr);
    static void DrawBatches(QPainter& painter, GlyphBatches& batches);
    // p moved to the nearest whole device pixel across (dpr device pixels a pixel): the painter
    // rasterises a glyph apart for each fraction of a pixel it is drawn at.
    static QPointF WholePixels(QPointF p, qreal dpr);
    void DrawRow(QPainter& painter, qsizetype start, qsizetype end, int y,
                 GlyphBatches& batches) const;
    // Units of the character at pos (before end) when the font of the format lacks it, drawn
    // on its own: 1, 2 for a pair of surrogates, 0 when the font has it.
    int LackingUnits(qsizetype pos, qsizetype end, int format) const;
    // Puts the glyphs of characters from to to of one format in a colour at the places at gives
    // in batches, those of runs that need the shaper as it shapes them; false (none put) for a
    // format with a line under or through it.
    bool DrawGlyphs(qsizetype from, qsizetype to, int format, const QColor& color,
                    const std::function<QPointF(qsizetype)>& at, GlyphBatches& batches) const;
    // Repaints what changed on screen after the text grew or the top row moved.
    void RefreshRows();
    void ScrollRows(int rows);
    void OfferPrimarySelection() const;
    void DragTo();

    RichText m_text;
    std::unique_ptr<Measurer> m_measurer;
    RichLayout m_layout;
    QColor m_viewBackground = QColor(255, 255, 255);
    TextPos m_topPos;
    qsizetype m_anchor = 0;
    qsizetype m_active = 0;
    int m_rowHeight = 16;
    int m_ascent = 12;
    unsigned m_metricsGeneration = ~0u;
    int m_barValue = 0;
    bool m_settingBar = false;
    bool m_scrollPosted = false;
    bool m_stickToBottom = false;
    bool m_dragging = false;
    bool m_following = true; // appends scroll to the end (the user has not scrolled away)
    bool m_followPosted = false;
    struct FindJob;
    std::unique_ptr<FindJob> m_find;
    Q_INVOKABLE void FinishFind();  // a background find is done: its highlights, on this thread
    std::vector<qsizetype> m_shown; // the rows on screen as last asked for, with their end
    int m_shownRowHeight = 0;
    QTimer m_layoutTimer;
    QTimer m_indexTimer; // learns the source's counts in the background
    QTimer m_dragTimer;
    QPoint m_dragPoint;
    int m_sliceMs = 4;
    qsizetype m_stepChars = 1 << 18;
};
