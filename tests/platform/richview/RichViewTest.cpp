// The receive view widget on the offscreen platform: formats, wrapping, mouse selection, copy,
// search, scrolling and a screenshot for people to look at.
#include "platform/richview/RichView.h"

#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QRawFont>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>
#include <cstring>
#include <fontconfig/fontconfig.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <set>

namespace {

void Mouse(RichView& view, QEvent::Type type, QPointF at, Qt::MouseButton button,
           Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QMouseEvent event(type, at, view.viewport()->mapToGlobal(at), button, buttons, modifiers);
    QApplication::sendEvent(view.viewport(), &event);
}

void Key(RichView& view, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(&view, &event);
}

// A point inside the left part of the character at pos, so that it maps to pos.
QPointF LeftOf(const RichView& view, qsizetype pos) {
    const QRectF r = view.CharRect(pos);
    return QPointF(r.left() + std::min(1.0, r.width() / 4), r.center().y());
}

struct ViewFixture : ::testing::Test {
    RichView view;

    void SetUp() override {
        view.resize(360, 240);
        view.show();
        QApplication::processEvents();
    }
    std::vector<qsizetype> Screen() const { return view.ScreenRows(8); }
};

std::string Words(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        s += "word" + std::to_string(i) + " ";
    }
    return s;
}

} // namespace

TEST_F(ViewFixture, WrapsLongLinesAtBlanksWithinTheWidth) {
    view.AppendUtf8(QByteArray::fromStdString(Words(60)));
    const auto rows = Screen();
    ASSERT_GT(rows.size(), 4u);
    for (size_t i = 1; i + 1 < rows.size(); ++i) {
        EXPECT_EQ(view.Text(rows[i] - 1, rows[i]), " ") << "row " << i;
        // The last visible character of the row ends inside the view.
        const QRectF last = view.CharRect(rows[i] - 2);
        EXPECT_LE(last.right(), view.viewport()->width() + 0.5) << "row " << i;
    }
}

TEST_F(ViewFixture, DragAcrossWrappedRowsSelectsAndCopiesExactlyThoseCharacters) {
    view.AppendUtf8(QByteArray::fromStdString(Words(80)));
    const auto rows = Screen();
    ASSERT_GT(rows.size(), 4u);
    const qsizetype from = rows[0] + 3;
    const qsizetype to = rows[2] + 2;
    Mouse(view, QEvent::MouseButtonPress, LeftOf(view, from), Qt::LeftButton, Qt::LeftButton);
    Mouse(view, QEvent::MouseMove, LeftOf(view, rows[1] + 1), Qt::NoButton, Qt::LeftButton);
    Mouse(view, QEvent::MouseMove, LeftOf(view, to), Qt::NoButton, Qt::LeftButton);
    Mouse(view, QEvent::MouseButtonRelease, LeftOf(view, to), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(view.SelectionStart(), from);
    EXPECT_EQ(view.SelectionEnd(), to);
    Key(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), view.Text(from, to));

    // Shift-click extends from the same anchor.
    Mouse(view, QEvent::MouseButtonPress, LeftOf(view, rows[3] + 2), Qt::LeftButton, Qt::LeftButton,
          Qt::ShiftModifier);
    Mouse(view, QEvent::MouseButtonRelease, QPointF(5, 5), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(view.SelectionStart(), from);
    EXPECT_EQ(view.SelectionEnd(), rows[3] + 2);
    // A press right of a line's end lands before its line feed.
    view.Clear();
    view.AppendText(u"abc\ndef");
    Mouse(view, QEvent::MouseButtonPress, QPointF(view.viewport()->width() - 3, 2), Qt::LeftButton,
          Qt::LeftButton);
    EXPECT_EQ(view.SelectionStart(), 3);
}

TEST_F(ViewFixture, DragHeldBelowTheViewKeepsScrollingAndSelecting) {
    for (int i = 0; i < 100; ++i) {
        view.AppendText(QString("row %1\n").arg(i));
    }
    const auto rows = Screen();
    Mouse(view, QEvent::MouseButtonPress, LeftOf(view, 2), Qt::LeftButton, Qt::LeftButton);
    const QPointF below(20, view.viewport()->height() + 10);
    Mouse(view, QEvent::MouseMove, below, Qt::NoButton, Qt::LeftButton);
    const qsizetype first = view.TopPosition();
    QDeadlineTimer deadline(10000);
    while (view.TopPosition() == first && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    EXPECT_GT(view.TopPosition(), first); // scrolled again without another move
    Mouse(view, QEvent::MouseButtonRelease, below, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(view.SelectionStart(), 2);
    EXPECT_GT(view.SelectionEnd(), rows.back());
}

TEST_F(ViewFixture, SelectAllThenCopyGivesTheWholeText) {
    view.AppendText(u"first line\n");
    view.AppendUtf8("second \xE4\xB8\xAD line\r\nthird");
    Key(view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view.SelectionStart(), 0);
    EXPECT_EQ(view.SelectionEnd(), view.TextLength());
    view.Copy();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QString::fromUtf8("first line\nsecond \xE4\xB8\xAD line\r\nthird"));
}

TEST_F(ViewFixture, DoubleClickSelectsAWordAndRightPressAsksForTheMenu) {
    view.AppendText(u"alpha beta gamma");
    Mouse(view, QEvent::MouseButtonDblClick, LeftOf(view, 7), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(view.SelectedText(), "beta ");
    int menus = 0;
    QObject::connect(&view, &RichView::contextMenuRequested, [&](const QPoint&) { ++menus; });
    Mouse(view, QEvent::MouseButtonPress, LeftOf(view, 1), Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(menus, 1);
    EXPECT_EQ(view.SelectedText(), "beta "); // the right button leaves the selection alone
}

TEST_F(ViewFixture, FindIsCaseInsensitiveAndNonOverlapping) {
    view.AppendText(u"AB ab aB");
    EXPECT_EQ(view.HighlightAll("ab", QColor(255, 255, 127)), 3);
    EXPECT_EQ(view.BackgroundAt(6), QColor(255, 255, 127));
    EXPECT_FALSE(view.BackgroundAt(2).isValid());
    view.Clear();
    view.AppendText(u"aaa");
    EXPECT_EQ(view.HighlightAll("aa", QColor(255, 0, 0)), 1);
    EXPECT_EQ(view.Find("AA", 1), 1);
}

TEST_F(ViewFixture, ASequenceSplitBetweenAppendsJoins) {
    view.AppendUtf8("x\xE4");
    view.AppendUtf8("\xB8");
    view.AppendUtf8("\xAD\xFF");
    EXPECT_EQ(view.TextLength(), 3);
    EXPECT_EQ(view.ToPlainText(), QString::fromUtf8("x\xE4\xB8\xAD\xEF\xBF\xBD"));
}

TEST_F(ViewFixture, PostedScrollToBottomAndKeyboardScrolling) {
    for (int i = 0; i < 200; ++i) {
        view.AppendText(QString("line %1\n").arg(i));
    }
    view.PostScrollToBottom();
    view.PostScrollToBottom();
    EXPECT_EQ(view.TopPosition(), 0); // posted, not done yet
    QApplication::processEvents();
    EXPECT_TRUE(view.IsAtBottom());
    EXPECT_FALSE(view.CharRect(view.TextLength() - 2).isEmpty()); // the last line shows
    Key(view, Qt::Key_Home);
    EXPECT_EQ(view.TopPosition(), 0);
    Key(view, Qt::Key_PageDown);
    const qsizetype paged = view.TopPosition();
    EXPECT_GT(paged, 0);
    Key(view, Qt::Key_Down);
    EXPECT_EQ(view.Text(view.TopPosition() - 1, view.TopPosition()), "\n");
    EXPECT_GT(view.TopPosition(), paged);
    Key(view, Qt::Key_Up);
    EXPECT_EQ(view.TopPosition(), paged);
    Key(view, Qt::Key_End);
    EXPECT_TRUE(view.IsAtBottom());
}

TEST_F(ViewFixture, ReachingTheEndAnyWayFollowsAppendsAgain) {
    QScrollBar* bar = view.verticalScrollBar();
    struct Way {
        const char* name;
        std::function<void()> reachEnd;
    };
    const Way ways[] = {
        {"End", [&] { Key(view, Qt::Key_End); }},
        {"Ctrl+End", [&] { Key(view, Qt::Key_End, Qt::ControlModifier); }},
        {"bar to its end", [&] { bar->triggerAction(QAbstractSlider::SliderToMaximum); }},
        {"thumb dragged to the bottom",
         [&] {
             bar->setSliderDown(true);
             bar->setSliderPosition(bar->maximum());
             bar->setSliderDown(false);
         }},
        {"wheel down to the end",
         [&] {
             for (int i = 0; i < 100 && !view.IsAtBottom(); ++i) {
                 const QPointF at(20, 20);
                 QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                 QApplication::sendEvent(view.viewport(), &wheel);
             }
         }},
    };
    int line = 0;
    auto append = [&](int n) {
        for (int i = 0; i < n; ++i) {
            view.AppendText(QString("line %1\n").arg(line++));
        }
        view.PostFollowEnd();
        QApplication::processEvents();
    };
    // Home leaves the end: the view stays at the top.
    append(200);
    Key(view, Qt::Key_Home);
    append(30);
    EXPECT_EQ(view.TopPosition(), 0);

    for (const Way& way : ways) {
        view.Clear();
        append(200);
        ASSERT_TRUE(view.IsAtBottom()) << way.name;
        bar->setValue(bar->value() - 20); // the user scrolls up
        const qsizetype scrolled = view.TopPosition();
        append(30);
        ASSERT_EQ(view.TopPosition(), scrolled) << way.name << ": scrolled up, the view stays";

        way.reachEnd();
        ASSERT_TRUE(view.IsAtBottom()) << way.name;
        append(30);
        EXPECT_TRUE(view.IsAtBottom()) << way.name;
        const QString last = QString("line %1\n").arg(line - 1);
        EXPECT_FALSE(view.CharRect(view.TextLength() - last.size()).isEmpty())
            << way.name << ": the new last line shows";
    }
}

TEST_F(ViewFixture, NewWidthRebuildsInTheBackgroundToTheSameRowsAsAFreshView) {
    QByteArray hex;
    for (int i = 0; i < 400000; ++i) {
        hex += "5A ";
    }
    view.AppendUtf8(hex);
    view.ScrollToBottom();
    view.resize(300, 240);
    QApplication::processEvents();
    // Rows on screen are laid out at once, current index or not.
    const auto provisional = view.ScreenRows(3);
    EXPECT_EQ(provisional.front(), view.TopPosition());
    EXPECT_FALSE(view.viewport()->grab().isNull());
    QDeadlineTimer deadline(30000);
    while (!view.IsLayoutCurrent() && !deadline.hasExpired()) {
        QApplication::processEvents();
    }
    ASSERT_TRUE(view.IsLayoutCurrent());
    EXPECT_TRUE(view.IsAtBottom());

    RichView fresh;
    fresh.resize(300, 240);
    fresh.show();
    QApplication::processEvents();
    fresh.AppendUtf8(hex);
    ASSERT_EQ(fresh.Layout().RowCount(), view.Layout().RowCount());
    for (qsizetype r = 0; r < fresh.Layout().RowCount(); r += 997) {
        EXPECT_EQ(fresh.Layout().RowStart(RowNumber(r)), view.Layout().RowStart(RowNumber(r)));
    }

    // A larger font wraps sooner.
    const qsizetype before = view.Layout().RowCount();
    RichFormat big;
    big.heightTwips = 400;
    view.ApplyFormatToAll(big);
    view.FinishLayout();
    EXPECT_GT(view.Layout().RowCount(), before);
}

TEST_F(ViewFixture, ASqueezedViewKeepsItsRows) {
    view.AppendUtf8(QByteArray::fromStdString(Words(50)));
    const qsizetype rows = view.Layout().RowCount();
    view.resize(view.width() - view.viewport()->width() + 4, 240);
    QApplication::processEvents();
    ASSERT_LT(view.viewport()->width(), 24);
    EXPECT_EQ(view.Layout().RowCount(), rows);
    view.resize(200, 240);
    QApplication::processEvents();
    view.FinishLayout();
    EXPECT_GT(view.Layout().RowCount(), rows);
}

TEST_F(ViewFixture, ScrollsAndPaintsWhileTheIndexIsRebuilt) {
    QByteArray text;
    for (int i = 0; i < 3000; ++i) {
        text += "line " + QByteArray::number(i) +
                " of the log, long enough to wrap at least once "
                "in a narrow view\n";
    }
    view.AppendUtf8(text);
    view.SetRebuildPace(0, 4096); // one small step per slice
    view.resize(250, 240);
    ASSERT_FALSE(view.IsLayoutCurrent());
    const qsizetype length = view.TextLength();
    EXPECT_EQ(view.ScreenRows(3).front(), 0);
    EXPECT_FALSE(view.viewport()->grab().isNull());
    Key(view, Qt::Key_PageDown);
    const qsizetype paged = view.TopPosition();
    EXPECT_GT(paged, 0);
    Key(view, Qt::Key_Up);
    EXPECT_LT(view.TopPosition(), paged);
    Key(view, Qt::Key_End);
    EXPECT_FALSE(view.CharRect(length - 2).isEmpty()); // the last line shows at once
    EXPECT_EQ(view.Text(length - 1, length), "\n");
    ASSERT_FALSE(view.IsLayoutCurrent());
    Key(view, Qt::Key_Home);
    EXPECT_EQ(view.TopPosition(), 0);
    view.PostScrollToBottom();
    QDeadlineTimer deadline(30000);
    while (!view.IsLayoutCurrent() && !deadline.hasExpired()) {
        QApplication::processEvents();
    }
    ASSERT_TRUE(view.IsLayoutCurrent());
    EXPECT_TRUE(view.IsAtBottom());
    EXPECT_FALSE(view.CharRect(length - 2).isEmpty());
    // Rows on screen are those of the index.
    const auto rows = view.ScreenRows(3);
    const RowNumber top = view.Layout().RowOf(TextPos(view.TopPosition()));
    EXPECT_EQ(rows[0], view.Layout().RowStart(top).value());
    EXPECT_EQ(rows[1], view.Layout().RowStart(top + 1).value());
}

TEST_F(ViewFixture, AStreamFollowedOnScreenPaintsOnlyWhatChangedAndLooksAsIfPaintedWhole) {
    // What the window shows (the backing store, moved by blits and patched row by row) must
    // equal a paint of the whole view from scratch.
    const auto shown = [this] {
        return QGuiApplication::primaryScreen()
            ->grabWindow(view.winId())
            .toImage()
            .copy(view.viewport()->geometry());
    };
    int paints = 0;
    int paintedRows = 0;
    struct Counter : QObject {
        int* paints;
        int* rows;
        int rowHeight;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) {
                ++*paints;
                for (const QRect& r : static_cast<QPaintEvent*>(e)->region()) {
                    *rows += (r.height() + rowHeight - 1) / rowHeight;
                }
            }
            return false;
        }
    } counter;
    counter.paints = &paints;
    counter.rows = &paintedRows;
    counter.rowHeight = view.RowHeight();
    view.viewport()->installEventFilter(&counter);
    for (int i = 0; i < 300; ++i) {
        view.AppendText(QString("line %1 of a stream, long enough to wrap once or twice here %2")
                            .arg(i)
                            .arg(i % 3 == 0 ? QString("\n") : QString(" ")));
        view.PostFollowEnd();
        QApplication::processEvents();
    }
    ASSERT_GT(paints, 100);
    const int screenRows = view.viewport()->height() / view.RowHeight() + 1;
    EXPECT_LT(paintedRows, paints * screenRows / 3); // most of the screen was blitted, not drawn
    EXPECT_TRUE(view.IsAtBottom());
    const QImage blitted = shown();
    ASSERT_FALSE(blitted.isNull());
    view.viewport()->update();
    QApplication::processEvents();
    const QImage whole = shown();
    EXPECT_EQ(blitted, whole);
    view.viewport()->removeEventFilter(&counter);
}

// A long log followed at the bottom: rows come with every append, but the scroll bar is
// repainted only when its slider moves by a pixel, and then looks as a bar painted afresh does.
// Both ways rows come: text counted at once, and a log's bytes counted in the background, as the
// receive drain appends them (whose estimate must not move the slider off the bottom meanwhile).
TEST_F(ViewFixture, TheScrollBarRepaintsOnlyWhenItsSliderMoves) {
    struct Log : RichSource {
        std::string bytes;
        size_t Read(uint64_t position, void* destination, size_t n) override {
            n = std::min<size_t>(n, bytes.size() - std::min<size_t>(position, bytes.size()));
            std::memcpy(destination, bytes.data() + position, n);
            return n;
        }
        uint64_t Generation() const override { return 0; }
    };
    for (const bool fromLog : {false, true}) {
        SCOPED_TRACE(fromLog ? "a log's bytes, counted in the background" : "text");
        view.Clear();
        Log log;
        const auto append = [&](const std::string& text) {
            if (fromLog) {
                const uint64_t at = log.bytes.size();
                log.bytes += text;
                view.AppendSource(log, at, text.size(), RichForm::Text, false);
            } else {
                view.AppendText(QString::fromStdString(text));
            }
        };
        std::string many;
        for (int i = 0; i < 20000; ++i) {
            many += "row " + std::to_string(i) + "\n";
        }
        append(many);
        view.FinishLayout();
        view.PostFollowEnd();
        // Settled: what was counted in the background and the bar's first look painted.
        QApplication::processEvents();
        QApplication::processEvents();
        QScrollBar* bar = view.verticalScrollBar();
        struct Counter : QObject {
            int paints = 0;
            bool eventFilter(QObject*, QEvent* e) override {
                paints += e->type() == QEvent::Paint;
                return false;
            }
        } counter;
        bar->installEventFilter(&counter);
        const int before = bar->value();
        int appends = 0;
        while (bar->value() - before < 400 && appends < 1000) {
            append("one more row\n");
            view.PostFollowEnd();
            QApplication::processEvents();
            ++appends;
        }
        ASSERT_GE(bar->value() - before, 400) << "the view followed the appends";
        // At the bottom of 20,000 rows the slider keeps its pixels.
        EXPECT_EQ(counter.paints, 0) << "over " << appends << " appends";

        // What the window shows of the bar is what a paint from scratch gives.
        const auto shown = [&] {
            return QGuiApplication::primaryScreen()
                ->grabWindow(view.winId())
                .toImage()
                .copy(bar->geometry());
        };
        const auto paintedAsNew = [&] {
            const QImage kept = shown();
            bar->update();
            QApplication::processEvents();
            return kept == shown();
        };
        EXPECT_TRUE(paintedAsNew());
        counter.paints = 0;
        // A jump to the start moves it.
        Key(view, Qt::Key_Home, Qt::ControlModifier);
        QApplication::processEvents();
        EXPECT_EQ(bar->value(), 0);
        EXPECT_GE(counter.paints, 1);
        EXPECT_TRUE(paintedAsNew());
        bar->removeEventFilter(&counter);
        view.Clear(); // before the log goes
    }
}

TEST_F(ViewFixture, CharacterAdvancesAreTheFontsAndCharactersItLacksTakeOneAdvance) {
    // Greek and Cyrillic the font has: placed exactly where the painter puts them. A character
    // it lacks (a CJK one in a Latin font) takes the replacement character's advance. Only the
    // characters met are measured, not the rest of their pages.
    const QString text = QString::fromStdU16String(u"Привет ΑΒΓ ωψ \uFFFD\u4E2D\u4E2Dx");
    const int measured = view.MeasuredCharactersForTest();
    view.AppendText(text);
    QFont font = view.font();
    font.setPointSizeF(9);
    font.setKerning(false);
    std::set<char16_t> has;
    for (const QChar c : text) {
        if (c.unicode() > 0xFF && QRawFont::fromFont(font).supportsCharacter(c)) {
            has.insert(c.unicode());
        }
    }
    ASSERT_GE(has.size(), 11u); // the Greek and Cyrillic letters
    EXPECT_EQ(view.MeasuredCharactersForTest() - measured, int(has.size()));
    const QFontMetricsF metrics(font, &view);
    const qsizetype replacement = text.indexOf(QChar(0xFFFD));
    for (qsizetype pos = 0; pos < replacement; ++pos) {
        const qreal expected = metrics.horizontalAdvance(text.left(pos));
        EXPECT_NEAR(view.CharRect(pos).left() - view.LeftMargin(), expected, 0.6) << pos;
    }
    if (!QRawFont::fromFont(font).supportsCharacter(QChar(0x4E2D))) {
        const qreal fixed = view.CharRect(replacement).width();
        EXPECT_NEAR(view.CharRect(replacement + 1).width(), fixed, 0.02);
        EXPECT_NEAR(view.CharRect(replacement + 2).left(),
                    view.CharRect(replacement + 1).left() + fixed, 0.02);
    }
    EXPECT_FALSE(view.viewport()->grab().isNull());
}

// What the painter draws of each piece alone, at the place the view gives the piece's first unit
// in its first row: at whole pixels across (a device pixel is one here), as the view draws
// glyphs, or exactly there, as it draws text with a line under or through it.
QImage PainterDrawn(const RichView& view, const QFont& font, const QStringList& pieces,
                    bool wholePixels = true) {
    QPixmap drawn(view.viewport()->size());
    drawn.fill(view.ViewBackground());
    QPainter painter(&drawn);
    painter.setFont(font);
    painter.setPen(QColor(0, 0, 0));
    const qreal baseline = std::ceil(QFontMetricsF(font, &view).ascent());
    qsizetype pos = 0;
    for (const QString& piece : pieces) {
        const qreal x = view.CharRect(pos).left();
        painter.drawText(QPointF(wholePixels ? std::round(x) : x, baseline), piece);
        pos += piece.size();
    }
    painter.end();
    return drawn.toImage().convertToFormat(QImage::Format_RGB32);
}

QImage Shown(RichView& view) {
    return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether fontconfig lists a font with a glyph for c.
bool SomeFontHas(char32_t c) {
    FcCharSet* set = FcCharSetCreate();
    FcCharSetAddChar(set, c);
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddCharSet(pattern, FC_CHARSET, set);
    FcObjectSet* families = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, families);
    const bool has = fonts != nullptr && fonts->nfont > 0;
    if (fonts != nullptr) {
        FcFontSetDestroy(fonts);
    }
    FcObjectSetDestroy(families);
    FcPatternDestroy(pattern);
    FcCharSetDestroy(set);
    return has;
}

// Characters the font lacks are drawn from glyphs looked up once per character and format, yet
// exactly as the painter draws each of them alone (in the font it falls back to, or as a box
// where no font has one): pixel for pixel, in every format the text takes. Those no installed
// font has share one lookup: the box is the same for all of them, and Qt would look for each
// script's first through every family that claims the script.
TEST_F(ViewFixture, CharactersTheFontLacksAreLookedUpOnceAndDrawnAsThePainterDrawsThem) {
    QFont font = view.font();
    font.setPointSizeF(9);
    font.setKerning(false);
    // A Chinese character (a fallback font has it), Ethiopic and Lisu (likely no font), Thai;
    // beyond the plane a mathematical letter and an emoji (fallback fonts may have them), a
    // Chinese character of the second plane and one of plane 15's for private use (likely no
    // font).
    QStringList lacking;
    qsizetype lookups = 0;
    bool boxes = false;
    for (const char32_t c :
         {0x4E2Du, 0x1200u, 0xA4D0u, 0x0E01u, 0x1D400u, 0x1F600u, 0x20000u, 0xF0001u}) {
        if (!QRawFont::fromFont(font).supportsCharacter(c)) {
            lacking << QString::fromUcs4(&c, 1);
            const bool has = SomeFontHas(c);
            lookups += has ? 1 : 0;
            boxes = boxes || !has;
        }
    }
    lookups += boxes ? 1 : 0;
    if (lacking.size() < 2) {
        GTEST_SKIP() << "the view's font has these characters";
    }
    // Each character stands alone between ASCII letters, so that a drawText of one character
    // is how the view drew each of them before.
    QStringList pieces;
    for (const QString& c : lacking) {
        pieces << "a" << c << c << "b";
    }
    view.AppendText(pieces.join(""));
    const auto expected = [&](const QFont& f) { return PainterDrawn(view, f, pieces); };
    const auto shown = [&] { return Shown(view); };
    const int before = view.LackingShapesForTest();
    EXPECT_EQ(shown(), expected(font));
    EXPECT_EQ(view.LackingShapesForTest() - before, lookups);
    view.viewport()->repaint();
    EXPECT_EQ(shown(), expected(font));
    EXPECT_EQ(view.LackingShapesForTest() - before, lookups); // not looked up again
    // All take the one advance of characters the font lacks, beyond the plane too.
    qsizetype at = 1;
    for (const QString& c : lacking) {
        EXPECT_EQ(view.CharRect(at).width(), view.CharRect(1).width()) << c.toStdString();
        at += 2 * c.size() + 2;
    }

    // Another format: its own glyphs, looked up anew. Underlined: drawn as before.
    QFont other = font;
    other.setBold(true);
    RichFormat bold;
    bold.bold = true;
    view.ApplyFormatToAll(bold);
    EXPECT_EQ(shown(), expected(other));
    bold.underline = true;
    other.setUnderline(true);
    view.ApplyFormatToAll(bold);
    EXPECT_EQ(shown(), PainterDrawn(view, other, pieces, false));
    EXPECT_EQ(view.LackingShapesForTest() - before, 2 * lookups);
}

// Characters of scripts shaped with OpenType that no installed font has (Tamil, Khmer,
// Malayalam, Sinhala here) share one box found once, whatever their script: Qt looks for the
// first of each script through every family that claims it.
TEST_F(ViewFixture, ShapedScriptsNoFontHasShareOneBox) {
    QString text = "a";
    int boxes = 0;
    for (const char32_t c : {0x0B9Au, 0x17B9u, 0x0D15u, 0x0D9Au}) {
        if (!SomeFontHas(c)) {
            text += QString::fromUcs4(&c, 1) + "a";
            ++boxes;
        }
    }
    if (boxes < 2) {
        GTEST_SKIP() << "installed fonts have these scripts";
    }
    view.AppendText(text);
    const int before = view.LackingShapesForTest();
    Shown(view);
    EXPECT_EQ(view.LackingShapesForTest() - before, 1);
    for (int i = 1; i < boxes; ++i) {
        EXPECT_EQ(view.CharRect(2 * i + 1).width(), view.CharRect(1).width());
    }
}

// Characters that need no shaping are drawn from the font's glyphs, a mark through the shaper
// with the character it sits on: either way as the painter draws them at the view's places. The
// shaper's glyphs for a run are found once, not at every paint.
TEST_F(ViewFixture, GlyphsAndShapedMarksLookAsThePainterDrawsThem) {
    QFont font = view.font();
    font.setPointSizeF(9);
    font.setKerning(false);
    const QRawFont raw = QRawFont::fromFont(font);
    if (!raw.supportsCharacter(QChar(0x301)) || !raw.supportsCharacter(QChar(0x308))) {
        GTEST_SKIP() << "the view's font has no combining accents";
    }
    // Pieces as the painter is given them: plain letters one by one, a letter with its marks.
    const QStringList pieces = {"a", "e\u0301", "b", "{", "x\u0308\u0301", "y", "9", "e\u0301"};
    view.AppendText(pieces.join(""));
    const int before = view.RunShapesForTest();
    EXPECT_EQ(Shown(view), PainterDrawn(view, font, pieces));
    EXPECT_EQ(view.RunShapesForTest() - before, 2); // the letters with marks, one of them twice
    view.viewport()->repaint();
    EXPECT_EQ(Shown(view), PainterDrawn(view, font, pieces));
    EXPECT_EQ(view.RunShapesForTest() - before, 2);
}

// Code points beyond the plane that no character is assigned to (random bytes decode to
// thousands) are drawn as the painter draws each alone, from one lookup for all of them, and
// take one advance. Those of plane 14 are invisible and keep the shaper.
TEST_F(ViewFixture, UnassignedCodePointsBeyondThePlaneLookAsThePainterDrawsThemFromOneLookup) {
    QFont font = view.font();
    font.setPointSizeF(9);
    font.setKerning(false);
    const auto point = [](char32_t c) { return QString::fromUcs4(&c, 1); };
    const QStringList pieces = {"a", point(0x50000), point(0x6ABCD), "b", point(0x1FFFE),
                                "c", point(0xE0080), point(0x8FFF0), "d"};
    for (const QString& piece : pieces) {
        if (piece.size() == 2) {
            ASSERT_EQ(QChar::category(piece.toUcs4()[0]), QChar::Other_NotAssigned)
                << std::hex << piece.toUcs4()[0];
        }
    }
    view.AppendText(pieces.join(""));
    const int before = view.LackingShapesForTest();
    EXPECT_EQ(Shown(view), PainterDrawn(view, font, pieces));
    EXPECT_EQ(view.LackingShapesForTest() - before, 1);
    const qreal box = view.CharRect(1).width();
    EXPECT_GT(box, 0);
    EXPECT_EQ(view.CharRect(3).width(), box);  // U+6ABCD
    EXPECT_EQ(view.CharRect(6).width(), box);  // U+1FFFE
    EXPECT_EQ(view.CharRect(9).width(), 0);    // U+E0080
    EXPECT_EQ(view.CharRect(11).width(), box); // U+8FFF0
}

TEST(RichViewScreenshot, MixedFormatsHighlightAndSelection) {
    RichView view;
    QPalette pal = view.palette();
    pal.setColor(QPalette::Highlight, QColor(0, 0, 160));
    pal.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    view.setPalette(pal);
    view.resize(480, 160);
    view.show();
    QApplication::processEvents();
    view.SetViewBackground(QColor(230, 230, 230));

    RichFormat red;
    red.color = QColor(200, 0, 0);
    red.bold = true;
    red.heightTwips = 280;
    RichFormat blue;
    blue.color = QColor(0, 0, 200);
    blue.italic = true;
    blue.underline = true;
    RichFormat plain;
    view.SetInsertionFormat(red);
    view.AppendText(u"Red bold ");
    view.SetInsertionFormat(blue);
    view.AppendText(u"blue italic underlined\n");
    view.SetInsertionFormat(plain);
    view.AppendUtf8("highlight this word and select that one\n\xE4\xB8\xAD\xE6\x96\x87 end");
    const QString all = view.ToPlainText();
    const qsizetype hl = all.indexOf("this word");
    const qsizetype sel = all.indexOf("that one");
    view.SetBackground(hl, hl + 9, QColor(255, 255, 0));
    view.SetSelection(sel, sel + 8);
    EXPECT_EQ(view.FormatAt(0), red);
    EXPECT_EQ(view.FormatAt(10), blue);
    EXPECT_EQ(view.FormatAt(hl), plain);

    const QImage shot = view.viewport()->grab().toImage();
    const QString dir = QCoreApplication::applicationDirPath() + "/test-output";
    QDir().mkpath(dir);
    const QString path = dir + "/richview_screenshot.png";
    EXPECT_TRUE(view.grab().save(path));
    std::cout << "screenshot: " << path.toStdString() << std::endl;

    auto pixelAt = [&](const QPointF& p) { return shot.pixelColor(p.toPoint()); };
    // The blanks inside the highlight and the selection show their fills.
    EXPECT_EQ(pixelAt(view.CharRect(hl + 4).center()), QColor(255, 255, 0));
    EXPECT_EQ(pixelAt(view.CharRect(sel + 4).center()), QColor(0, 0, 160));
    EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 2), QColor(230, 230, 230));
    // Glyphs of each run are drawn in its colour.
    auto countPixels = [&](QRectF r, auto pred) {
        int n = 0;
        for (int y = int(r.top()); y < int(r.bottom()); ++y) {
            for (int x = int(r.left()); x < int(r.right()); ++x) {
                n += pred(shot.pixelColor(x, y)) ? 1 : 0;
            }
        }
        return n;
    };
    const QRectF redRun = view.CharRect(0).united(view.CharRect(7));
    const QRectF blueRun = view.CharRect(9).united(view.CharRect(20));
    EXPECT_GT(
        countPixels(redRun,
                    [](QColor c) { return c.red() > 120 && c.green() < 90 && c.blue() < 90; }),
        10);
    EXPECT_GT(
        countPixels(blueRun,
                    [](QColor c) { return c.blue() > 120 && c.red() < 90 && c.green() < 90; }),
        10);
    EXPECT_EQ(countPixels(redRun, [](QColor c) { return c.blue() > 120 && c.red() < 90; }), 0);
    // Selected glyphs are drawn in the highlighted-text colour.
    EXPECT_GT(countPixels(view.CharRect(sel).united(view.CharRect(sel + 3)),
                          [](QColor c) { return c.red() > 200 && c.blue() > 200; }),
              3);
}
