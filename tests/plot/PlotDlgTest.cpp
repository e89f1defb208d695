#include "plot/PlotDlg.h"

#include "receive/ReceivePipeline.h"
#include "tests/support/QuietSink.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>

using testsupport::QuietSink;
using testsupport::TempDir;

namespace {

class PlotWindow : public ::testing::Test, public PlotHost {
protected:
    PlotWindow() { pipe.Initialise(115200); }

    RichSource& PlotLog() override { return pipe.ViewSource(); }
    uint64_t PlotLogSize() override { return pipe.StoredSize(); }
    std::string PlotFolder() override { return dir.Path().string(); }
    void PlotPlaced(const QRect& geometry) override { placed = geometry; }

    // What a device printing a sine and a square wave sends: 100 lines a cycle.
    void ReceiveWaves(int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i, ++sample) {
            const double phase = double(sample % 100) / 100;
            text += "sin:" + std::to_string(std::sin(2 * M_PI * phase)) +
                    ",sq:" + (phase < 0.5 ? "1" : "-1") + "\r\n";
        }
        pipe.AppendReceived(text.size(), reinterpret_cast<const unsigned char*>(text.data()));
    }
    // Runs the event loop until done, for half a minute at most (slow under the sanitizers).
    template <typename Done> static bool WaitFor(Done done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 30000) {
            QApplication::processEvents();
            Wait(1);
        }
        return done();
    }
    static void Wait(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    void Settle() {
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
        }
    }
    // Pixels of colour near (within 2 of) the given row of the plot, anywhere along it.
    static int CountNearRow(const QImage& image, int row, QColor color) {
        int count = 0;
        for (int y = std::max(0, row - 2); y <= std::min(image.height() - 1, row + 2); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                count += std::abs(pixel.red() - color.red()) < 40 &&
                         std::abs(pixel.green() - color.green()) < 40 &&
                         std::abs(pixel.blue() - color.blue()) < 40;
            }
        }
        return count;
    }

    QuietSink sink;
    ReceivePipeline pipe{sink};
    TempDir dir;
    QRect placed;
    int sample = 0;
};

// Both waves drawn in their colours where their values put them, the legend naming them with
// their figures; a series hidden from the legend goes from the plot; a clear empties it.
TEST_F(PlotWindow, DrawsTheSeriesTheLogHoldsAndStartsOverAfterAClear) {
    ReceiveWaves(250); // before the window opens: shown too
    CPlotDlg plot(*this);
    plot.resize(800, 450);
    plot.show();
    ReceiveWaves(250);
    plot.LogChanged();
    Wait(300); // the legend's figures come a few times a second
    ASSERT_EQ(plot.Data().Samples(), 500u);

    QTreeWidget* legend = plot.findChild<QTreeWidget*>();
    ASSERT_NE(legend, nullptr);
    ASSERT_EQ(legend->topLevelItemCount(), 2);
    EXPECT_EQ(legend->topLevelItem(0)->text(0), "sin");
    EXPECT_EQ(legend->topLevelItem(1)->text(0), "sq");
    EXPECT_EQ(legend->topLevelItem(1)->text(2), "-1");
    EXPECT_EQ(legend->topLevelItem(1)->text(3), "1");

    PlotView& view = plot.View();
    const QRect area = view.PlotArea();
    // The automatic range pads 5 % above and below -1 to 1.
    const int top = area.bottom() - int(std::lround((1 + 1.1) / 2.2 * area.height()));
    const int bottom = area.bottom() - int(std::lround((-1 + 1.1) / 2.2 * area.height()));
    const int middle = area.bottom() - int(std::lround(1.1 / 2.2 * area.height()));
    const QColor sin = view.SeriesColor(0);
    const QColor sq = view.SeriesColor(1);
    ASSERT_NE(sin, sq);
    QImage shot = view.grab().toImage();
    EXPECT_GT(CountNearRow(shot, top, sq), 100);    // the square's highs
    EXPECT_GT(CountNearRow(shot, bottom, sq), 100); // and lows: flat runs
    EXPECT_GT(CountNearRow(shot, top, sin), 3);     // the sine's peaks
    EXPECT_GT(CountNearRow(shot, middle, sin), 3);  // crossing zero
    EXPECT_EQ(CountNearRow(shot, middle + 20, QColor(Qt::magenta)), 0);

    legend->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    Settle();
    shot = view.grab().toImage();
    EXPECT_EQ(CountNearRow(shot, bottom, sq), 0);
    EXPECT_GT(CountNearRow(shot, top, sin), 3);

    pipe.ResetPositions();
    plot.LogChanged();
    Wait(300); // the legend's figures come a few times a second
    EXPECT_EQ(plot.Data().Samples(), 0u);
    EXPECT_EQ(legend->topLevelItemCount(), 0);
    shot = view.grab().toImage();
    EXPECT_EQ(CountNearRow(shot, top, sin), 0);
}

// Zoomed out, each pixel column is one unbroken run of the series' colour from the greatest to
// the least sample it holds (reaching over to meet the column before, never further).
TEST_F(PlotWindow, EachColumnOfALongSeriesSpansItsSamplesWithoutGapsOrStreaks) {
    std::mt19937 random(7);
    std::vector<double> values;
    std::string text;
    double value = 0;
    for (int i = 0; i < 40000; ++i) {
        value += double(int(random() % 41) - 20);
        values.push_back(value);
        text += "v:" + std::to_string(int(value)) + "\n";
    }
    pipe.AppendReceived(text.size(), reinterpret_cast<const unsigned char*>(text.data()));
    CPlotDlg plot(*this);
    plot.resize(800, 450);
    plot.show();
    ASSERT_TRUE(WaitFor([&] { return plot.CaughtUp(); }));
    PlotView& view = plot.View();
    view.SetFollow(false, 1);
    view.FitAll();
    const QImage shot = view.grab().toImage();
    const QRect area = view.PlotArea();
    const QRgb color = view.SeriesColor(0).rgb();

    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double pad = (*high - *low) * 0.05;
    const auto row = [&](double v) {
        return area.bottom() - (v - (*low - pad)) / (*high - *low + 2 * pad) * area.height();
    };
    // The samples between two fractional pixel positions.
    const auto extremes = [&](double fromPixel, double toPixel) {
        const auto at = [&](double pixel) {
            return std::clamp<ptrdiff_t>(
                ptrdiff_t((pixel - area.left()) / area.width() * double(values.size())), 0,
                ptrdiff_t(values.size()));
        };
        const auto [a, b] =
            std::minmax_element(values.begin() + at(fromPixel), values.begin() + at(toPixel));
        return std::pair(*a, *b);
    };
    for (int x = area.left(); x <= area.right(); ++x) {
        SCOPED_TRACE(x);
        int first = -1, last = -1, count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            if (shot.pixel(x, y) == color) {
                first = first < 0 ? y : first;
                last = y;
                ++count;
            }
        }
        ASSERT_GT(count, 0);
        ASSERT_EQ(count, last - first + 1) << "a gap";
        // Within the samples of the columns around it...
        const auto [aroundLeast, aroundGreatest] = extremes(x - 1.5, x + 2.5);
        EXPECT_GE(first, int(std::floor(row(aroundGreatest))) - 1);
        EXPECT_LE(last, int(std::ceil(row(aroundLeast))) + 1);
        // ...and over all of its own.
        const auto [least, greatest] = extremes(x + 0.25, x + 0.75);
        EXPECT_LE(first, int(std::ceil(row(greatest))) + 1);
        EXPECT_GE(last, int(std::floor(row(least))) - 1);
    }
}

// A tick's label near the window's edge is left out rather than cut to a different number.
TEST_F(PlotWindow, NoTickLabelIsCutByTheEdge) {
    ReceiveWaves(1000);
    CPlotDlg plot(*this);
    plot.show();
    ASSERT_TRUE(WaitFor([&] { return plot.CaughtUp(); }));
    PlotView& view = plot.View();
    view.SetFollow(false, 1);
    view.FitAll();
    int labels = 0;
    for (int width = 300; width <= 700; width += 3) {
        view.resize(width, 300);
        const QImage shot = view.grab().toImage();
        const QRgb background = shot.pixel(shot.width() - 1, shot.height() - 1);
        for (int y = view.PlotArea().bottom() + 2; y < shot.height(); ++y) {
            ASSERT_EQ(shot.pixel(shot.width() - 1, y), background) << width << " wide, row " << y;
            for (int x = view.PlotArea().left(); x < shot.width(); ++x) {
                labels += shot.pixel(x, y) != background;
            }
        }
    }
    EXPECT_GT(labels, 0); // the labels are there
}

// The data as CSV (a header row, the samples with their arrival times, empty where a series
// had no sample) and the plot as PNG.
TEST_F(PlotWindow, ExportsCsvAndPng) {
    const std::string lines = "a:1\r\na:2,b:0.5\r\nnoise\r\na:-3e-2\r\n";
    pipe.AppendReceived(lines.size(), reinterpret_cast<const unsigned char*>(lines.data()));
    CPlotDlg plot(*this);
    plot.show();
    Settle();
    const QString csv = QString::fromStdString(dir.File("out.csv"));
    ASSERT_EQ(plot.WriteCsv(csv, false), 0);
    EXPECT_FALSE(plot.CsvBusy()); // a short range is written at once
    EXPECT_EQ(plot.CsvError(), 0);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = file.readAll().split('\n');
    ASSERT_EQ(rows.size(), 5); // header, three samples, the empty end
    EXPECT_EQ(rows[0], "sample,time_ms,a,b");
    EXPECT_TRUE(rows[1].startsWith("0,")) << rows[1].constData();
    EXPECT_TRUE(rows[1].endsWith(",1,")) << rows[1].constData();
    EXPECT_TRUE(rows[2].endsWith(",2,0.5")) << rows[2].constData();
    EXPECT_TRUE(rows[3].endsWith(",-0.029999999999999999,")) << rows[3].constData();

    const QString png = QString::fromStdString(dir.File("out.png"));
    ASSERT_EQ(plot.WritePng(png), 0);
    const QImage image(png);
    EXPECT_EQ(image.size(), plot.View().grab().size());

    // A folder that does not exist: the error, not a success.
    EXPECT_NE(plot.WriteCsv(QString::fromStdString(dir.File("none/out.csv")), false), 0);
}

// A long export goes on in slices while the window answers; a clear meanwhile stops it and says
// so.
TEST_F(PlotWindow, ALongCsvExportLeavesTheWindowFreeAndStopsAtAClear) {
    ReceiveWaves(120000);
    CPlotDlg plot(*this);
    plot.show();
    ASSERT_TRUE(WaitFor([&] { return plot.CaughtUp(); }));
    ASSERT_EQ(plot.Data().Samples(), 120000u);
    const QString csv = QString::fromStdString(dir.File("long.csv"));
    ASSERT_EQ(plot.WriteCsv(csv, false), 0);
    EXPECT_TRUE(plot.CsvBusy()); // the call returned before the whole range was written
    ASSERT_TRUE(WaitFor([&] { return !plot.CsvBusy(); }));
    EXPECT_EQ(plot.CsvError(), 0);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().count('\n'), 120001);
    file.close();

    ASSERT_EQ(plot.WriteCsv(csv, false), 0);
    ASSERT_TRUE(plot.CsvBusy());
    pipe.ResetPositions();
    plot.LogChanged();
    ASSERT_TRUE(WaitFor([&] { return !plot.CsvBusy(); }));
    EXPECT_EQ(plot.CsvError(), ECANCELED);
}

} // namespace
