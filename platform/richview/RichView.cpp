#include "platform/richview/RichView.h"

#include "platform/ThreadName.h"
#include "platform/richview/QuietScrollBar.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRawFont>
#include <QRegion>
#include <QScrollBar>
#include <QTextLayout>
#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <fontconfig/fontconfig.h>
#include <thread>

namespace {

// Characters drawn as one glyph each whatever stands beside them: a row of them is drawn from
// the font's glyphs at the row's own advances, without the shaper. Joining scripts, combining
// marks, format characters, the soft hyphen and surrogates go through the shaper.
bool Unshaped(char16_t c) {
    static const std::bitset<0x10000> table = [] {
        constexpr std::pair<char16_t, char16_t> ranges[] = {
            {0x20, 0x7E},     {0xA0, 0xAC},     {0xAE, 0x2FF},    {0x370, 0x482},
            {0x48A, 0x52F},   {0x1E00, 0x1FFF}, {0x2010, 0x2027}, {0x2030, 0x205E},
            {0x2070, 0x20CF}, {0x2100, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3029},
            {0x3030, 0x303F}, {0x3041, 0x3096}, {0x309B, 0x30FF}, {0x3105, 0x312F},
            {0x3131, 0x318E}, {0x3190, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},
            {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFF01, 0xFFEF}, {0xFFFD, 0xFFFD},
        };
        std::bitset<0x10000> bits;
        for (const auto& [first, last] : ranges) {
            for (char32_t u = first; u <= last; ++u) {
                bits.set(u);
            }
        }
        return bits;
    }();
    return table.test(c);
}

// Stands for every code point outside the plane that no character is assigned to (random bytes
// decode to thousands of them): the painter draws each as the same box at the same advance.
constexpr char32_t kUnassignedStandIn = 0x50000;

// The characters some installed font has: the union of the coverage of every font fontconfig
// (where Qt finds its fonts) lists, made on first use. Qt looks for a character no font has
// through every family that claims its script, opening each font file (60 to 140 ms for the
// first character of Tamil, Khmer or Thai where no font has them), only to draw the box every
// such character gets; random bytes meet dozens of scripts on their first screen.
class InstalledCoverage {
public:
    InstalledCoverage() {
        FcPattern* all = FcPatternCreate();
        FcObjectSet* charsets = FcObjectSetBuild(FC_CHARSET, nullptr);
        FcFontSet* fonts = all && charsets ? FcFontList(nullptr, all, charsets) : nullptr;
        if (fonts != nullptr) {
            m_union = FcCharSetCreate();
            for (int i = 0; m_union && i < fonts->nfont; ++i) {
                FcCharSet* set = nullptr;
                if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &set) == FcResultMatch) {
                    FcCharSetMerge(m_union, set, nullptr);
                }
            }
            FcFontSetDestroy(fonts);
        }
        if (charsets) {
            FcObjectSetDestroy(charsets);
        }
        if (all) {
            FcPatternDestroy(all);
        }
    }
    ~InstalledCoverage() {
        if (m_union) {
            FcCharSetDestroy(m_union);
        }
    }
    InstalledCoverage(const InstalledCoverage&) = delete;
    InstalledCoverage& operator=(const InstalledCoverage&) = delete;
    // True unless fontconfig says no installed font has c (or could not tell).
    bool SomeFontHas(char32_t c) const { return !m_union || FcCharSetHasChar(m_union, c); }

private:
    FcCharSet* m_union = nullptr;
};

} // namespace

// Advances come from the font's metrics, one character at a time, cached per format: tables for
// Latin-1 and the Basic Multilingual Plane, a hash for the rest. Kerning is off so that drawn runs
// match the sums.
class RichView::Measurer : public RichMeasurer {
public:
    explicit Measurer(QWidget* device) : m_device(device) {}

    struct Entry {
        QFont font;
        // The font as resolved for the view, which the lookups of characters the font lacks
        // go through: it holds the fonts found for each script, which Qt drops between lookups
        // through fonts made for the purpose (font files opened anew each time).
        QFont resolved;
        qreal ascent = 0;
        qreal height = 0;
        std::array<int32_t, 256> latin1{};
        QRawFont raw;
        // The Basic Multilingual Plane's advances, -1 unknown; lacks marks a character the font
        // has no glyph for (and the surrogates). Which characters the font has is found a page
        // of 256 at a time (from its character map, at once), the advance of each it has when
        // first asked for: measuring a character loads its glyph (several microseconds with
        // hinting), and random bytes bring characters of every page, a few of each at a time.
        std::unique_ptr<int32_t[]> bmp;
        std::unique_ptr<bool[]> lacks;
        std::unique_ptr<bool[]> pages; // whose lacks and glyphs are known
        // The font's glyph of each character of the plane, 0 where it has none.
        std::unique_ptr<quint32[]> glyphs;
        QHash<char32_t, int32_t> others;
        // The last characters beyond the plane looked up, by a hash of their code points: text
        // with emoji asks for the same few again and again.
        std::array<std::pair<char32_t, int32_t>, 1024> recent{};
        // PairAdvance by high surrogate, made on first use.
        std::unique_ptr<int32_t[]> pairs;
        int32_t lacking = -1; // the one advance of every character the font lacks
        // How each character the font lacks is drawn, once found: glyph runs, baseline at 0.
        QHash<char32_t, QList<QGlyphRun>> lackingGlyphs;
        QHash<QString, QList<QGlyphRun>> shaped; // ShapedGlyphs, by the run's characters
    };
    Entry& Get(int id, const RichFormat& format) {
        if (size_t(id) >= m_entries.size()) {
            m_entries.resize(size_t(id) + 1);
        }
        auto& slot = m_entries[size_t(id)];
        if (!slot) {
            slot = std::make_unique<Entry>();
            QFont font = m_device->font();
            if (!format.face.isEmpty()) {
                font.setFamilies({format.face});
            }
            font.setPointSizeF(std::max(format.heightTwips, 20) / 20.0);
            font.setBold(format.bold);
            font.setItalic(format.italic);
            font.setUnderline(format.underline);
            font.setStrikeOut(format.strikeout);
            font.setKerning(false);
            slot->font = font;
            slot->resolved = QFont(font, m_device);
            slot->raw = QRawFont::fromFont(font);
            const QFontMetricsF fm(font, m_device);
            slot->ascent = fm.ascent();
            slot->height = fm.height();
            for (int c = 0x20; c < 0x100; ++c) {
                slot->latin1[size_t(c)] = ToFixed(fm.horizontalAdvance(QChar(c)));
            }
        }
        return *slot;
    }

    const int32_t* Latin1Advances(int id, const RichFormat& format) override {
        return Get(id, format).latin1.data();
    }

    int32_t Advance(int id, const RichFormat& format, char32_t c) override {
        Entry& e = Get(id, format);
        if (c < 0x10000) {
            return BmpSlot(e, c);
        }
        auto& slot = e.recent[(c * 2654435761u) >> 22];
        if (slot.first == c) {
            return slot.second;
        }
        auto it = e.others.constFind(c);
        if (it != e.others.cend()) {
            slot = {c, *it};
            return *it;
        }
        const int32_t a = LacksBeyondPlane(e, c) ? LackingAdvance(e) : Measure(e, c);
        constexpr qsizetype kMaxKept = 1 << 16; // random bytes meet new ones without end
        if (e.others.size() >= kMaxKept) {
            e.others.clear();
        }
        e.others.insert(c, a);
        slot = {c, a};
        return a;
    }

    const int32_t* BmpAdvances(int id, const RichFormat& format) override {
        Entry& e = Get(id, format);
        Table(e);
        return e.bmp.get();
    }

    // Where the font has none of the 1024 characters (outside plane 14, which the shaper takes),
    // each takes the one advance of those it lacks.
    int32_t PairAdvance(int id, const RichFormat& format, char16_t high) override {
        Entry& e = Get(id, format);
        if (!e.pairs) {
            e.pairs = std::make_unique<int32_t[]>(1024);
            std::fill_n(e.pairs.get(), 1024, kNotAsked);
        }
        int32_t& a = e.pairs[high - 0xD800];
        if (a == kNotAsked) {
            const char32_t first = QChar::surrogateToUcs4(high, 0xDC00);
            bool none = true;
            for (char32_t c = first; none && c < first + 1024; ++c) {
                none = LacksBeyondPlane(e, c);
            }
            a = none ? LackingAdvance(e) : -1;
        }
        return a;
    }

    int32_t TabStop() override {
        // Half an inch, the rich edit's default tab stop.
        return ToFixed(m_device->logicalDpiX() / 2.0);
    }

    // True for a character the font of the format has no glyph for: it takes one fixed
    // advance and is drawn on its own, in whatever font the painter falls back to.
    bool Lacks(int id, const RichFormat& format, char16_t c) {
        if (c < 0x100 || QChar::isSurrogate(c)) {
            return false;
        }
        Entry& e = Get(id, format);
        KnowPage(e, c);
        return e.lacks[c];
    }

    // The same for a code point beyond the plane (plane 14's, invisible, are left to the
    // shaper): as in the plane, such a character takes the one advance of those the font lacks,
    // so that measuring it needs no lookup through the fallback fonts, which random bytes
    // would make for every new one.
    bool LacksCodePoint(int id, const RichFormat& format, char32_t c) {
        if (c < 0x10000) {
            return Lacks(id, format, char16_t(c));
        }
        return LacksBeyondPlane(Get(id, format), c);
    }

    // The font's own glyph for a character of the plane, 0 when it has none.
    quint32 Glyph(int id, const RichFormat& format, char16_t c) {
        Entry& e = Get(id, format);
        KnowPage(e, c);
        return e.glyphs[c];
    }

    // The glyphs the painter draws for a character the font of the format lacks: of the font
    // it falls back to, or a box when no font has it. Finding them is a layout with font
    // fallback, far too slow for every paint of text full of such characters (random bytes
    // decoded); so each character's are found once and kept, and those drawn as the same box
    // share the glyphs of one character that stands for them.
    const QList<QGlyphRun>& LackingGlyphs(int id, const RichFormat& format, char32_t c) {
        Entry& e = Get(id, format);
        const auto it = e.lackingGlyphs.constFind(c);
        if (it != e.lackingGlyphs.cend()) {
            return *it;
        }
        QList<QGlyphRun> runs;
        if (const char32_t box = BoxStandIn(e, c); box != c) {
            runs = LackingGlyphs(id, format, box);
        } else {
            ++m_lackingShapes;
            runs = Shape(QString::fromUcs4(&c, 1), e.resolved);
        }
        constexpr qsizetype kMaxKept = 1 << 16; // every character of the plane, a few MB
        if (e.lackingGlyphs.size() >= kMaxKept) {
            e.lackingGlyphs.clear();
        }
        return *e.lackingGlyphs.insert(c, runs);
    }
    int LackingShapes() const { return m_lackingShapes; }

    // The glyphs the shaper gives for a run of characters that need it (a joining script, a
    // mark with the character it sits on), baseline at 0: found once and kept, as the
    // painter would shape the run again for every paint of its row.
    const QList<QGlyphRun>& ShapedGlyphs(int id, const RichFormat& format, const QString& text) {
        Entry& e = Get(id, format);
        const auto it = e.shaped.constFind(text);
        if (it != e.shaped.cend()) {
            return *it;
        }
        ++m_runShapes;
        constexpr qsizetype kMaxKept = 1 << 14; // words of such scripts, or random bytes' runs
        if (e.shaped.size() >= kMaxKept) {
            e.shaped.clear();
        }
        return *e.shaped.insert(text, Shape(text, e.resolved));
    }
    int RunShapes() const { return m_runShapes; }
    int Measured() const { return m_measured; }

private:
    static constexpr int32_t kNotAsked = -2;
    static int32_t ToFixed(qreal px) { return int32_t(std::lround(px * 64)); }

    // Those of plane 14 are left out: unassigned there is invisible (a tag or selector to come).
    static bool Unassigned(const Entry& e, char32_t c) {
        return QChar::category(c) == QChar::Other_NotAssigned && LacksBeyondPlane(e, c);
    }
    // The glyph runs of text laid out in one line in font, baseline at 0.
    static QList<QGlyphRun> Shape(const QString& text, const QFont& font) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        const QTextLine line = layout.createLine();
        layout.endLayout();
        QList<QGlyphRun> runs = layout.glyphRuns();
        for (QGlyphRun& run : runs) {
            QList<QPointF> at = run.positions();
            for (QPointF& p : at) {
                p.ry() -= line.ascent();
            }
            run.setPositions(at);
        }
        return runs;
    }

    static bool LacksBeyondPlane(const Entry& e, char32_t c) {
        return (c < 0xE0000 || c > 0xE0FFF) && !e.raw.supportsCharacter(c);
    }

    int32_t LackingAdvance(Entry& e) const {
        if (e.lacking < 0) {
            e.lacking = Measure(e, 0xFFFD);
        }
        return e.lacking;
    }

    static void Table(Entry& e) {
        if (!e.bmp) {
            e.bmp = std::make_unique<int32_t[]>(0x10000);
            std::fill_n(e.bmp.get(), 0x10000, -1);
            e.lacks = std::make_unique<bool[]>(0x10000);
            e.pages = std::make_unique<bool[]>(0x100);
            e.glyphs = std::make_unique<quint32[]>(0x10000);
        }
    }

    // Whether the font has c, and its glyph, known.
    void KnowPage(Entry& e, char32_t c) {
        Table(e);
        if (!e.pages[c >> 8]) {
            FillPage(e, c >> 8);
        }
    }

    int32_t BmpSlot(Entry& e, char32_t c) {
        KnowPage(e, c);
        if (e.bmp[c] < 0) {
            ++m_measured;
            QPointF advance;
            e.bmp[c] = e.raw.advancesForGlyphIndexes(&e.glyphs[c], &advance, 1)
                           ? std::max(0, ToFixed(advance.x()))
                           : e.lacking;
        }
        return e.bmp[c];
    }

    // Which of 256 characters the font has, at once from the raw font (through the fallback
    // fonts one at a time, data full of new characters would stall the view); those it lacks
    // take the one advance.
    void FillPage(Entry& e, char32_t page) {
        LackingAdvance(e);
        QString chars(256, Qt::Uninitialized);
        for (int i = 0; i < 256; ++i) {
            const char16_t c = char16_t((page << 8) | char32_t(i));
            chars[i] = QChar::isSurrogate(c) ? QChar(u' ') : QChar(c);
        }
        const QList<quint32> glyphs =
            e.raw.isValid() ? e.raw.glyphIndexesForString(chars) : QList<quint32>(256, 0);
        for (int i = 0; i < 256; ++i) {
            const char32_t c = (page << 8) | char32_t(i);
            const bool has = i < glyphs.size() && glyphs[i] != 0 && !QChar::isSurrogate(c);
            e.bmp[c] = has ? -1 : e.lacking;
            e.lacks[c] = !has;
            e.glyphs[c] = has ? glyphs[i] : 0;
        }
        e.pages[page] = true;
    }
    int32_t Measure(const Entry& e, char32_t c) const {
        const QFontMetricsF fm(e.resolved);
        return std::max(0, ToFixed(fm.horizontalAdvance(QString::fromUcs4(&c, 1))));
    }

    // The character whose glyphs c is drawn with: c itself, or for a character drawn as a box
    // (one no installed font has, or a code point beyond the plane no character is assigned to)
    // the one that stands for that box. The box is the font's own for most scripts; for those
    // shaped with OpenType it is one of Qt's, that of the first such character met.
    char32_t BoxStandIn(const Entry& e, char32_t c) {
        if (!Unassigned(e, c) && Installed().SomeFontHas(c)) {
            return c;
        }
        if (!NeedsOpenType(c)) {
            return kUnassignedStandIn;
        }
        if (m_shapedBoxChar == 0) {
            m_shapedBoxChar = c;
        }
        return m_shapedBoxChar;
    }

    // The scripts whose fonts Qt takes only with OpenType tables for them.
    static bool NeedsOpenType(char32_t c) {
        const QChar::Script script = QChar::script(c);
        return (script >= QChar::Script_Syriac && script <= QChar::Script_Sinhala) ||
               script == QChar::Script_Khmer || script == QChar::Script_Nko;
    }

    static const InstalledCoverage& Installed() {
        static const InstalledCoverage coverage;
        return coverage;
    }

    QWidget* m_device;
    std::vector<std::unique_ptr<Entry>> m_entries;
    char32_t m_shapedBoxChar = 0; // the character whose box stands for those of shaped scripts
    int m_lackingShapes = 0;
    int m_runShapes = 0;
    int m_measured = 0; // characters of the plane whose glyphs were measured
};

RichView::RichView(QWidget* parent)
    : QAbstractScrollArea(parent), m_measurer(std::make_unique<Measurer>(this)),
      m_layout(m_text, *m_measurer) {
    setVerticalScrollBar(new QuietScrollBar(Qt::Vertical, this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn); // wrap width does not depend on content
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    m_layoutTimer.setSingleShot(true);
    m_layoutTimer.setInterval(0);
    connect(&m_layoutTimer, &QTimer::timeout, this, [this] { LayoutSlice(m_sliceMs); });
    m_indexTimer.setSingleShot(true);
    m_indexTimer.setInterval(0);
    connect(&m_indexTimer, &QTimer::timeout, this, [this] {
        QElapsedTimer timer;
        timer.start();
        while (!m_text.IndexSourceStep(RichText::kPieceBytes)) {
            if (timer.elapsed() >= m_sliceMs) {
                m_indexTimer.start();
                return;
            }
        }
    });
    m_dragTimer.setInterval(50);
    connect(&m_dragTimer, &QTimer::timeout, this, [this] {
        if (m_dragging) {
            DragTo();
        } else {
            m_dragTimer.stop();
        }
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &RichView::OnBarValue);
    m_text.SetInsertionFormat(RichFormat{});
    UpdateRowMetrics();
}

int RichView::LackingShapesForTest() const {
    return m_measurer->LackingShapes();
}

int RichView::RunShapesForTest() const {
    return m_measurer->RunShapes();
}

int RichView::MeasuredCharactersForTest() const {
    return m_measurer->Measured();
}

RichView::~RichView() {
    CancelFind();
}

// ---------------------------------------------------------------------------------------------
// Content

void RichView::Clear() {
    CancelFind(); // its positions belong to the text going now
    m_text.Clear();
    m_layout.Reset();
    m_layoutTimer.stop();
    m_topPos = TextPos(0);
    m_anchor = m_active = 0;
    m_stickToBottom = false;
    m_following = true;
    UpdateRowMetrics();
    UpdateScrollBar();
    viewport()->update();
    emit selectionChanged();
}

void RichView::AppendUtf8(QByteArrayView bytes) {
    m_text.AppendUtf8(bytes.data(), bytes.size());
    AfterAppend();
}

void RichView::AppendText(QStringView text) {
    m_text.AppendText(text);
    AfterAppend();
}

void RichView::AppendSource(RichSource& source, uint64_t position, uint64_t n, RichForm form,
                            bool stamps) {
    m_text.AppendSource(source, LogOffset(position), n, form, stamps);
    // A fast stream or a whole log shown again: indexed in the background.
    AfterAppend(true);
}

void RichView::AfterAppend(bool indexLater) {
    m_layout.Extend(indexLater);
    if (m_text.SourceIndexLag() > 0 && !m_indexTimer.isActive()) {
        m_indexTimer.start();
    }
    if (!m_layout.IsCurrent() && !m_layoutTimer.isActive()) {
        m_layoutTimer.start();
    }
    UpdateRowMetrics();
    UpdateScrollBar();
    RefreshRows();
}

void RichView::SetInsertionFormat(const RichFormat& format) {
    const int rowHeight = m_rowHeight;
    m_text.SetInsertionFormat(format);
    UpdateRowMetrics();
    if (m_rowHeight != rowHeight) {
        UpdateScrollBar();
        viewport()->update();
    }
}

void RichView::ApplyFormatToAll(const RichFormat& format) {
    const bool metrics = m_text.ApplyFormatToAll(format);
    UpdateRowMetrics(); // rows take the height of the formats in use
    if (metrics) {
        m_layout.Invalidate();
        Relayout();
    }
    UpdateScrollBar();
    viewport()->update();
}

void RichView::SetInsertionBackground(const QColor& color) {
    m_text.SetInsertionBackground(color.isValid() ? std::optional<QRgb>(color.rgb())
                                                  : std::nullopt);
}

void RichView::SetBackground(qsizetype start, qsizetype end, const QColor& color) {
    m_text.SetBackground(TextPos(start), TextPos(end),
                         color.isValid() ? std::optional<QRgb>(color.rgb()) : std::nullopt);
    viewport()->update();
}

QColor RichView::BackgroundAt(qsizetype pos) const {
    const auto c = m_text.BackgroundAt(TextPos(pos));
    return c ? QColor::fromRgb(*c) : QColor();
}

void RichView::SetViewBackground(const QColor& color) {
    m_viewBackground = color;
    viewport()->update();
}

struct RichView::FindJob {
    std::shared_ptr<const RichText::Search> search;
    std::atomic<bool> cancel{false};
    std::atomic<qsizetype> progress{0};
    std::atomic<bool> finished{false};
    RichText::Search::Ranges found; // the worker's until it is joined
    QRgb rgb = 0;
    std::function<void(int)> done;
    std::thread worker;
};

double RichView::FindProgress() const {
    if (!m_find) {
        return 0;
    }
    const qsizetype length = std::max<qsizetype>(m_find->search->Length(), 1);
    return double(m_find->progress.load(std::memory_order_relaxed)) / double(length);
}

void RichView::CancelFind() {
    if (m_find) {
        m_find->cancel = true;
        m_find->worker.join();
        m_find.reset();
    }
}

void RichView::HighlightAllLater(const QString& needle, const QColor& color,
                                 std::function<void(int)> done) {
    CancelFind();
    if (m_text.Length() <= m_findAtOnce) {
        const int found = HighlightAll(needle, color);
        if (done) {
            done(found);
        }
        return;
    }
    m_find = std::make_unique<FindJob>();
    FindJob* job = m_find.get();
    job->search = m_text.SearchSnapshot();
    job->rgb = color.rgb();
    job->done = std::move(done);
    job->worker = std::thread([this, job, needle] {
        job->found = job->search->FindAll(needle, &job->cancel, &job->progress);
        if (job->cancel) {
            return;
        }
        job->finished.store(true, std::memory_order_release);
        // Back on the view's thread by name: the call carries nothing this thread made, and the
        // job's results are handed over by the join.
        QMetaObject::invokeMethod(this, "FinishFind", Qt::QueuedConnection);
    });
    NameThread(job->worker, "view-find");
}

void RichView::FinishFind() {
    // A call for a job cancelled meanwhile finds another job, unfinished, or none.
    if (!m_find || !m_find->finished.load(std::memory_order_acquire)) {
        return;
    }
    m_find->worker.join();
    const std::unique_ptr<FindJob> job = std::move(m_find);
    m_text.HighlightRanges(job->found, job->rgb);
    viewport()->update();
    if (job->done) {
        job->done(int(job->found.size()));
    }
}

int RichView::HighlightAll(const QString& needle, const QColor& color) {
    const int n = m_text.HighlightAll(needle, color.rgb());
    viewport()->update();
    return n;
}

// ---------------------------------------------------------------------------------------------
// Selection

void RichView::SetSelection(qsizetype anchor, qsizetype active) {
    m_anchor = std::clamp<qsizetype>(anchor, 0, m_text.Length());
    m_active = std::clamp<qsizetype>(active, 0, m_text.Length());
    viewport()->update();
    emit selectionChanged();
}

void RichView::SelectAll() {
    SetSelection(0, m_text.Length());
}

void RichView::Copy() const {
    if (HasSelection()) {
        QApplication::clipboard()->setText(SelectedText());
    }
}

// ---------------------------------------------------------------------------------------------
// Layout and scrolling

int RichView::VisibleRows() const {
    return std::max(1, viewport()->height() / m_rowHeight);
}

qsizetype RichView::CharsPerRowGuess() const {
    const int fmt = m_text.InsertionFormat();
    const int32_t digit = m_measurer->Latin1Advances(fmt, m_text.Format(fmt))['0'];
    return std::max<qsizetype>(1, m_layout.Width() / std::max(digit, 1));
}

qsizetype RichView::EstimatedRows() const {
    if (m_layout.IsCurrent()) {
        return m_layout.RowCount();
    }
    const qsizetype done = m_layout.RebuildPosition().value();
    const qsizetype length = m_text.Length();
    if (done >= 65536) {
        return std::max<qsizetype>(1,
                                   qsizetype(double(m_layout.PartialRowCount()) * length / done));
    }
    return length / CharsPerRowGuess() + 1;
}

void RichView::UpdateRowMetrics() {
    if (m_metricsGeneration == m_text.Generation()) {
        return;
    }
    m_metricsGeneration = m_text.Generation();
    qreal height = 1;
    qreal ascent = 1;
    for (int id : m_text.UsedFormats()) {
        const auto& e = m_measurer->Get(id, m_text.Format(id));
        height = std::max(height, e.height);
        ascent = std::max(ascent, e.ascent);
    }
    m_rowHeight = std::max(1, int(std::ceil(height)));
    m_ascent = int(std::ceil(ascent));
}

void RichView::Relayout() {
    LayoutSlice(m_sliceMs); // the first slice at once: small content is done here
    if (!m_layout.IsCurrent()) {
        // Until the index is current, the top row starts where the old one did.
        UpdateScrollBar();
    }
}

void RichView::LayoutSlice(int budgetMs) {
    QElapsedTimer timer;
    timer.start();
    while (!m_layout.RebuildStep(m_stepChars)) {
        if (timer.elapsed() >= budgetMs) {
            m_layoutTimer.start();
            UpdateScrollBar();
            return;
        }
    }
    LayoutDone();
}

void RichView::LayoutDone() {
    m_layoutTimer.stop();
    if (m_stickToBottom) {
        ScrollToBottom();
    } else {
        m_topPos = m_layout.RowStart(m_layout.RowOf(m_topPos));
        UpdateScrollBar();
    }
    RefreshRows();
}

void RichView::FinishLayout() {
    if (m_layout.IsCurrent()) {
        return;
    }
    m_layout.RebuildStep(m_text.Length());
    LayoutDone();
}

void RichView::SetRebuildPace(int sliceMs, qsizetype stepChars) {
    m_sliceMs = std::max(sliceMs, 0);
    m_stepChars = std::max<qsizetype>(stepChars, 1);
}

void RichView::SetBarValue(int value) {
    m_settingBar = true;
    verticalScrollBar()->setValue(value);
    m_settingBar = false;
    m_barValue = verticalScrollBar()->value();
}

void RichView::UpdateScrollBar() {
    const int visible = VisibleRows();
    const qsizetype rows = EstimatedRows();
    const int maximum = int(std::clamp<qsizetype>(rows - visible, 0, INT_MAX));
    QScrollBar* bar = verticalScrollBar();
    m_settingBar = true;
    bar->setRange(0, maximum);
    bar->setPageStep(visible);
    bar->setSingleStep(1);
    m_settingBar = false;
    qsizetype value;
    if (m_layout.IsCurrent()) {
        value = m_layout.RowOf(m_topPos).value();
        if (value > maximum) {
            value = maximum;
            m_topPos = m_layout.RowStart(RowNumber(value));
        }
    } else {
        const qsizetype length = std::max<qsizetype>(m_text.Length(), 1);
        value = qsizetype(double(maximum) * m_topPos.value() / length);
    }
    SetBarValue(int(value));
}

void RichView::OnBarValue(int value) {
    if (m_settingBar) {
        return;
    }
    const int delta = value - m_barValue;
    m_barValue = value;
    // Only the user moves the bar here (the view's own changes are filtered out above).
    m_following = value >= verticalScrollBar()->maximum();
    m_stickToBottom = value >= verticalScrollBar()->maximum() && m_stickToBottom;
    if (m_layout.IsCurrent()) {
        m_topPos =
            m_layout.RowStart(RowNumber(std::clamp<qsizetype>(value, 0, m_layout.RowCount() - 1)));
    } else if (std::abs(delta) <= 3 * VisibleRows()) {
        ScrollRows(delta);
        return;
    } else {
        // A jump while the index is rebuilt: go to the same share of the text.
        const qsizetype maximum = std::max(1, verticalScrollBar()->maximum());
        const qsizetype pos = qsizetype(double(m_text.Length()) * value / maximum);
        m_topPos = m_layout.RowsBefore(TextPos(pos), CharsPerRowGuess() * 2).back();
    }
    RefreshRows();
}

void RichView::ScrollRows(int rows) {
    if (m_layout.IsCurrent()) {
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(std::clamp(bar->value() + rows, 0, bar->maximum()));
        return;
    }
    if (rows > 0) {
        const auto starts = m_layout.RowsFrom(m_topPos, rows);
        if (starts.size() >= 2) {
            m_topPos = starts[std::min<size_t>(size_t(rows), starts.size() - 2)];
        }
    } else if (rows < 0) {
        const auto starts = m_layout.RowsBefore(m_topPos, (1 - rows) * CharsPerRowGuess() * 2);
        m_topPos = starts[size_t(std::max<qsizetype>(0, qsizetype(starts.size()) - 1 + rows))];
    }
    UpdateScrollBar();
    RefreshRows();
}

void RichView::ScrollToBottom() {
    // The end reached by any way (End, Ctrl+End, a request) follows the appends again; the bar's
    // own moves are filtered out of OnBarValue, so it cannot tell.
    m_following = true;
    m_stickToBottom = true;
    const int visible = VisibleRows();
    if (m_layout.IsCurrent()) {
        m_topPos =
            m_layout.RowStart(RowNumber(std::max<qsizetype>(0, m_layout.RowCount() - visible)));
    } else {
        const auto starts =
            m_layout.RowsBefore(m_text.End(), (visible + 1) * CharsPerRowGuess() * 2);
        m_topPos = starts[size_t(std::max<qsizetype>(0, qsizetype(starts.size()) - visible))];
    }
    UpdateScrollBar();
    if (!m_layout.IsCurrent()) {
        SetBarValue(verticalScrollBar()->maximum());
    }
    RefreshRows();
}

void RichView::PostScrollToBottom() {
    if (m_scrollPosted) {
        return;
    }
    m_scrollPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_scrollPosted = false;
            ScrollToBottom();
        },
        Qt::QueuedConnection);
}

void RichView::PostFollowEnd() {
    if (m_followPosted) {
        return;
    }
    m_followPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_followPosted = false;
            if (m_following && !m_dragging) {
                ScrollToBottom();
            }
        },
        Qt::QueuedConnection);
}

void RichView::ScrollToTop() {
    m_stickToBottom = false;
    m_topPos = TextPos(0);
    UpdateScrollBar();
    m_following = IsAtBottom(); // a text shorter than the view is still followed
    RefreshRows();
}

bool RichView::IsAtBottom() const {
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void RichView::scrollContentsBy(int, int) {
    // Scrolling is handled through the bar's value; the content is painted from the top row.
}

std::vector<qsizetype> RichView::ScreenRows(int count) const {
    // One scan on from the top row's start: rows looked up one by one would each scan from
    // the mark before them.
    const std::vector<TextPos> rows = m_layout.RowsFrom(
        m_layout.IsCurrent() ? m_layout.RowStart(m_layout.RowOf(m_topPos)) : m_topPos, count);
    std::vector<qsizetype> out(rows.size());
    std::transform(rows.begin(), rows.end(), out.begin(), [](TextPos p) { return p.value(); });
    return out;
}

// ---------------------------------------------------------------------------------------------
// Painting and hit testing

void RichView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    const int64_t width = int64_t(std::max(1, viewport()->width() - 2 * kMargin)) * 64;
    // A view squeezed to almost nothing keeps its rows: a row or two per character would make
    // the index larger than the text.
    if (width != m_layout.Width() && width >= kMinWrapWidth * 64) {
        m_layout.SetWidth(width);
        Relayout();
    }
    if (m_stickToBottom) {
        ScrollToBottom();
    } else {
        UpdateScrollBar();
    }
}

void RichView::RefreshRows() {
    // Rows already on screen keep their pixels: a view following a stream moves them up by
    // blitting and paints only the rows that are new or grew.
    const int lines = viewport()->height() / m_rowHeight + 1;
    std::vector<qsizetype> rows = ScreenRows(lines);
    const bool comparable = m_shownRowHeight == m_rowHeight && !m_shown.empty();
    int shift = 0;
    bool found = false;
    if (comparable) {
        for (size_t k = 0; k + 1 < m_shown.size() && !found; ++k) {
            if (m_shown[k] == rows.front()) {
                shift = int(k);
                found = true;
            }
        }
        for (size_t k = 1; k + 1 < rows.size() && !found; ++k) {
            if (rows[k] == m_shown.front()) {
                shift = -int(k);
                found = true;
            }
        }
    }
    if (!found || std::abs(shift) >= lines) {
        viewport()->update();
    } else {
        if (shift != 0) {
            viewport()->scroll(0, -shift * m_rowHeight);
        }
        const auto range = [](const std::vector<qsizetype>& v, int i) {
            return i >= 0 && size_t(i) + 1 < v.size() ? std::pair(v[size_t(i)], v[size_t(i) + 1])
                                                      : std::pair<qsizetype, qsizetype>(-1, -1);
        };
        QRegion dirty;
        if (shift != 0) {
            // After a blit the top row is drawn again: the row that left the screen above it
            // may have reached into it.
            dirty += QRect(0, 0, viewport()->width(), m_rowHeight);
        }
        int first = -1;
        int last = -1;
        for (int i = 0; i < lines; ++i) {
            if (range(rows, i) != range(m_shown, i + shift)) {
                first = first < 0 ? i : first;
                last = i;
            }
        }
        if (first >= 0) {
            dirty += QRect(0, first * m_rowHeight, viewport()->width(),
                           (last - first + 1) * m_rowHeight);
        }
        if (!dirty.isEmpty()) {
            viewport()->update(dirty);
        }
    }
    m_shown = std::move(rows);
    m_shownRowHeight = m_rowHeight;
}

void RichView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    for (const QRect& area : event->region()) {
        painter.setClipRect(area);
        painter.fillRect(area, m_viewBackground);
        // The rows next to the area too: their glyphs may reach into it.
        const int first = std::max(0, area.top() / m_rowHeight - 1);
        const int count = area.bottom() / m_rowHeight + 2;
        const auto rows = ScreenRows(count);
        GlyphBatches batches;
        for (size_t i = size_t(first); i + 1 < rows.size(); ++i) {
            DrawRow(painter, rows[i], rows[i + 1], int(i) * m_rowHeight, batches);
        }
        DrawBatches(painter, batches);
    }
}

RichView::GlyphBatch& RichView::BatchFor(GlyphBatches& batches, const QRawFont& font,
                                         const QColor& color) {
    const auto it = std::find_if(batches.begin(), batches.end(), [&](const GlyphBatch& b) {
        return b.color == color && b.font == font;
    });
    return it != batches.end() ? *it : batches.emplace_back(GlyphBatch{font, color, {}, {}});
}

void RichView::AddRuns(GlyphBatches& batches, const QList<QGlyphRun>& runs, const QColor& color,
                       QPointF origin, qreal wholePixelsDpr) {
    for (const QGlyphRun& run : runs) {
        GlyphBatch& batch = BatchFor(batches, run.rawFont(), color);
        batch.glyphs += run.glyphIndexes();
        for (const QPointF& p : run.positions()) {
            batch.positions +=
                wholePixelsDpr > 0 ? WholePixels(origin + p, wholePixelsDpr) : origin + p;
        }
    }
}

QPointF RichView::WholePixels(QPointF p, qreal dpr) {
    return QPointF(std::round(p.x() * dpr) / dpr, p.y());
}

void RichView::DrawBatches(QPainter& painter, GlyphBatches& batches) {
    for (const GlyphBatch& batch : batches) {
        if (batch.glyphs.isEmpty()) {
            continue;
        }
        QGlyphRun run;
        run.setRawFont(batch.font);
        run.setGlyphIndexes(batch.glyphs);
        run.setPositions(batch.positions);
        painter.setPen(batch.color);
        painter.drawGlyphRun(QPointF(), run);
    }
    batches.clear();
}

void RichView::DrawRow(QPainter& painter, qsizetype start, qsizetype end, int y,
                       GlyphBatches& batches) const {
    struct Segment {
        qsizetype start;
        qsizetype end;
        int64_t x0;
        int64_t x1;
        int format;
        std::optional<QRgb> background;
        bool selected;
        bool text;
    };
    std::vector<Segment> segments;
    std::vector<int64_t> xs; // where each character of the row starts, in 1/64 pixel
    const auto spans = m_text.Backgrounds(TextPos(start), TextPos(end));
    size_t span = 0;
    const auto& runs = m_text.Runs();
    size_t run = runs.empty() ? 0 : m_text.RunIndexAt(TextPos(start));
    const qsizetype selStart = SelectionStart();
    const qsizetype selEnd = SelectionEnd();
    const int64_t limit = int64_t(viewport()->width()) * 64;
    int64_t x = 0;
    for (qsizetype pos = start; pos < end && x <= limit; ++pos) {
        while (run + 1 < runs.size() && runs[run + 1].start.value() <= pos) {
            ++run;
        }
        while (span < spans.size() && spans[span].end.value() <= pos) {
            ++span;
        }
        const int format = runs.empty() ? m_text.InsertionFormat() : runs[run].format;
        std::optional<QRgb> background;
        if (span < spans.size() && spans[span].start.value() <= pos) {
            background = spans[span].color;
        }
        const bool selected = pos >= selStart && pos < selEnd;
        const bool text = m_text.At(TextPos(pos)) >= 0x20;
        const int32_t a = m_layout.CharAdvance(TextPos(pos), format, x);
        if (segments.empty() || segments.back().format != format ||
            segments.back().background != background || segments.back().selected != selected ||
            segments.back().text != text) {
            segments.push_back(Segment{pos, pos, x, x, format, background, selected, text});
        }
        xs.push_back(x);
        segments.back().end = pos + 1;
        x += a;
        segments.back().x1 = x;
    }
    const QPalette& pal = palette();
    const qreal dpr = viewport()->devicePixelRatioF();
    for (const Segment& s : segments) {
        if (!s.selected && !s.background) {
            continue;
        }
        const QColor fill =
            s.selected ? pal.color(QPalette::Active, QPalette::Highlight) : QColor(*s.background);
        const qreal x0 = kMargin + s.x0 / 64.0;
        const qreal x1 = kMargin + s.x1 / 64.0;
        painter.fillRect(QRectF(x0, y, x1 - x0, m_rowHeight), fill);
    }
    for (const Segment& s : segments) {
        if (!s.text) {
            continue;
        }
        const RichFormat& f = m_text.Format(s.format);
        const QColor color =
            s.selected ? pal.color(QPalette::Active, QPalette::HighlightedText) : f.color;
        painter.setPen(color);
        const auto exact = [&](qsizetype pos) {
            return QPointF(kMargin + xs[size_t(pos - start)] / 64.0, y + m_ascent);
        };
        // At whole device pixels across: the painter rasterises a glyph apart for each
        // fraction of a pixel it is drawn at, and text of many characters (random bytes, other
        // scripts) would bring several new images of each.
        const auto at = [&](qsizetype pos) { return WholePixels(exact(pos), dpr); };
        if (DrawGlyphs(
                s.start, s.end, s.format, color, [&](qsizetype pos) { return at(pos); }, batches)) {
            continue;
        }
        // A line under or through the text: all of it through the shaper, which draws the line;
        // a character the font lacks apart, at its own place (drawn with the others, the
        // fallback font's advance would move those after it). At the exact places, since the
        // shaper places the characters after the first of a run.
        for (qsizetype pos = s.start; pos < s.end;) {
            const int lacking = LackingUnits(pos, s.end, s.format);
            qsizetype next = pos + std::max(1, lacking);
            while (lacking == 0 && next < s.end && LackingUnits(next, s.end, s.format) == 0) {
                ++next;
            }
            painter.setFont(m_measurer->Get(s.format, f).font);
            painter.drawText(exact(pos), m_text.Text(TextPos(pos), TextPos(next)));
            pos = next;
        }
    }
}

int RichView::LackingUnits(qsizetype pos, qsizetype end, int format) const {
    const RichFormat& f = m_text.Format(format);
    const char16_t u = m_text.At(TextPos(pos));
    if (QChar::isHighSurrogate(u) && pos + 1 < end) {
        const char16_t low = m_text.At(TextPos(pos + 1));
        return QChar::isLowSurrogate(low) &&
                       m_measurer->LacksCodePoint(format, f, QChar::surrogateToUcs4(u, low))
                   ? 2
                   : 0;
    }
    return m_measurer->Lacks(format, f, u) ? 1 : 0;
}

bool RichView::DrawGlyphs(qsizetype from, qsizetype to, int format, const QColor& color,
                          const std::function<QPointF(qsizetype)>& at,
                          GlyphBatches& batches) const {
    const RichFormat& f = m_text.Format(format);
    if (f.underline || f.strikeout) {
        return false;
    }
    // What each character takes: the font's own glyph, the glyphs found for a character it
    // lacks, or the shaper (with the character before it when it is a mark: a mark is shaped
    // with what it sits on).
    // The second unit of a pair drawn as one character is None.
    enum class Way : uint8_t { Glyph, Lacking, Shaper, None };
    std::vector<Way> ways(size_t(to - from));
    std::vector<quint32> glyphs(ways.size());
    for (qsizetype pos = from; pos < to; ++pos) {
        const size_t k = size_t(pos - from);
        const char16_t u = m_text.At(TextPos(pos));
        if (const int units = LackingUnits(pos, to, format); units > 0) {
            ways[k] = Way::Lacking;
            if (units == 2) {
                ways[k + 1] = Way::None;
                ++pos;
            }
            continue;
        }
        glyphs[k] = Unshaped(u) ? m_measurer->Glyph(format, f, u) : 0;
        ways[k] = glyphs[k] != 0 ? Way::Glyph : Way::Shaper;
        if (ways[k] == Way::Shaper && k > 0 && ways[k - 1] == Way::Glyph &&
            (QChar::isMark(u) || u == 0x200C || u == 0x200D)) {
            ways[k - 1] = Way::Shaper;
        }
    }
    // The font's own glyphs in its batch; those of fonts that stand in for characters it lacks,
    // in theirs, at whole device pixels as the places are.
    constexpr size_t kNoBatch = size_t(-1);
    size_t own = kNoBatch; // by place: the batches grow as lacking characters bring fonts
    const qreal dpr = viewport()->devicePixelRatioF();
    for (qsizetype pos = from; pos < to;) {
        const size_t k = size_t(pos - from);
        if (ways[k] == Way::Glyph) {
            if (own == kNoBatch) {
                own = size_t(&BatchFor(batches, m_measurer->Get(format, f).raw, color) -
                             batches.data());
            }
            batches[own].glyphs += glyphs[k];
            batches[own].positions += at(pos);
            ++pos;
        } else if (ways[k] == Way::None) {
            ++pos;
        } else if (ways[k] == Way::Lacking) {
            const char16_t u = m_text.At(TextPos(pos));
            const char32_t c = QChar::isHighSurrogate(u)
                                   ? QChar::surrogateToUcs4(u, m_text.At(TextPos(pos + 1)))
                                   : char32_t(u);
            AddRuns(batches, m_measurer->LackingGlyphs(format, f, c), color, at(pos), dpr);
            ++pos;
        } else {
            qsizetype end = pos + 1;
            while (end < to && ways[size_t(end - from)] == Way::Shaper) {
                ++end;
            }
            // At the shaper's own places from the first, as it draws a run.
            AddRuns(batches,
                    m_measurer->ShapedGlyphs(format, f, m_text.Text(TextPos(pos), TextPos(end))),
                    color, at(pos), 0);
            pos = end;
        }
    }
    return true;
}

qsizetype RichView::HitTest(const QPoint& point, bool nearest) const {
    const int row = std::max(0, point.y() / m_rowHeight);
    const auto rows = ScreenRows(row + 1);
    if (size_t(row) + 1 >= rows.size()) {
        return m_text.Length();
    }
    const qsizetype start = rows[size_t(row)];
    const qsizetype end = rows[size_t(row) + 1];
    const int64_t target = int64_t(point.x() - kMargin) * 64;
    int64_t x = 0;
    for (qsizetype pos = start; pos < end; ++pos) {
        if (m_text.At(TextPos(pos)) == '\n') {
            return pos;
        }
        const int32_t a = m_layout.CharAdvance(TextPos(pos), m_text.FormatAt(TextPos(pos)), x);
        if (target < x + (nearest ? a / 2 : a)) {
            return pos;
        }
        x += a;
    }
    return end;
}

QRectF RichView::CharRect(qsizetype pos) const {
    const auto rows = ScreenRows(viewport()->height() / m_rowHeight + 1);
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        if (pos < rows[i] || pos >= rows[i + 1]) {
            continue;
        }
        int64_t x = 0;
        for (qsizetype p = rows[i]; p < pos; ++p) {
            x += m_layout.CharAdvance(TextPos(p), m_text.FormatAt(TextPos(p)), x);
        }
        const int32_t a = m_layout.CharAdvance(TextPos(pos), m_text.FormatAt(TextPos(pos)), x);
        return QRectF(kMargin + x / 64.0, qreal(i) * m_rowHeight, a / 64.0, m_rowHeight);
    }
    return QRectF();
}

qsizetype RichView::PositionAt(const QPoint& viewportPoint) const {
    return HitTest(viewportPoint, true);
}

// ---------------------------------------------------------------------------------------------
// Input

void RichView::RightButtonPressed(QMouseEvent* event) {
    emit contextMenuRequested(event->globalPosition().toPoint());
}

void RichView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() == Qt::RightButton) {
        RightButtonPressed(event);
        return;
    }
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const qsizetype pos = PositionAt(event->position().toPoint());
    m_dragging = true;
    if (event->modifiers() & Qt::ShiftModifier) {
        SetSelection(m_anchor, pos);
    } else {
        SetSelection(pos, pos);
    }
}

void RichView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    m_dragPoint = event->position().toPoint();
    DragTo();
    // Held above or below the view, the selection keeps scrolling.
    const bool outside = m_dragPoint.y() < 0 || m_dragPoint.y() >= viewport()->height();
    if (outside && !m_dragTimer.isActive()) {
        m_dragTimer.start();
    } else if (!outside) {
        m_dragTimer.stop();
    }
}

void RichView::DragTo() {
    QPoint p = m_dragPoint;
    if (p.y() < 0) {
        ScrollRows(-1);
        p.setY(0);
    } else if (p.y() >= viewport()->height()) {
        ScrollRows(1);
        p.setY(viewport()->height() - 1);
    }
    SetSelection(m_anchor, PositionAt(p));
}

void RichView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_dragging) {
        m_dragging = false;
        m_dragTimer.stop();
        OfferPrimarySelection();
    }
}

void RichView::OfferPrimarySelection() const {
    // X11 and Wayland users paste a mouse selection with the middle button.
    QClipboard* clipboard = QApplication::clipboard();
    if (HasSelection() && clipboard->supportsSelection()) {
        clipboard->setText(SelectedText(), QClipboard::Selection);
    }
}

void RichView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    const auto word = m_text.WordAt(TextPos(HitTest(event->position().toPoint(), false)));
    SetSelection(word.first.value(), word.second.value());
    m_dragging = false;
    OfferPrimarySelection();
}

void RichView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        Copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        SelectAll();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
        ScrollRows(-1);
        break;
    case Qt::Key_Down:
        ScrollRows(1);
        break;
    case Qt::Key_PageUp:
        ScrollRows(-VisibleRows());
        break;
    case Qt::Key_PageDown:
        ScrollRows(VisibleRows());
        break;
    case Qt::Key_Home:
        ScrollToTop();
        break;
    case Qt::Key_End:
        ScrollToBottom();
        break;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}
