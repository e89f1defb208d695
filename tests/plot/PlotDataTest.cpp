#include "plot/PlotData.h"

#include "receive/ReceivePipeline.h"
#include "tests/support/QuietSink.h"
#include "tests/support/TempDir.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

using testsupport::QuietSink;
using testsupport::TempDir;

namespace {

class PlotDataTest : public ::testing::Test {
protected:
    PlotDataTest() {
        pipe.m_clock = [this] { return ReceivePipeline::Clock{nowMs, nowMs * 1000}; };
        pipe.Initialise(115200);
    }
    // Bytes from the port at the clock's time, in chunks as a monitor hands them on.
    void Receive(const std::string& bytes, size_t chunk = 5) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            const std::string part = bytes.substr(at, chunk);
            pipe.AppendReceived(part.size(), reinterpret_cast<const unsigned char*>(part.data()));
        }
    }
    bool Catch(size_t budget = 7) {
        bool caught = false;
        for (int i = 0; i < 10000 && !caught; ++i) {
            caught = plot.Catch(pipe.ViewSource(), pipe.StoredSize(), budget);
        }
        return caught;
    }

    QuietSink sink;
    ReceivePipeline pipe{sink};
    TempDir dir;
    PlotData plot{dir.Path().string()};
    int64_t nowMs = 1000000;
};

// Everything since the last clear, read a few bytes at a time: named series, one that comes
// late, text lines skipped, each sample at its line's arrival; a clear starts over.
TEST_F(PlotDataTest, ReadsTheLogIntoSeriesAndStartsOverAfterAClear) {
    Receive("booting\r\nsin:0.5,sq:1\r\n");
    nowMs += 20;
    Receive("sin:-0.5,sq:0\r\n");
    nowMs += 20;
    Receive("sin:0,sq:1,n:7\nnot a number line\r\nsin:1\r");
    ASSERT_TRUE(Catch());

    ASSERT_EQ(plot.Samples(), 4u);
    ASSERT_EQ(plot.SeriesCount(), 3u);
    EXPECT_EQ(plot.Name(0), "sin");
    EXPECT_EQ(plot.Name(1), "sq");
    EXPECT_EQ(plot.Name(2), "n");
    EXPECT_EQ(plot.First(2), 2u);
    EXPECT_EQ(plot.Series(2).Count(), 2u);
    EXPECT_EQ(plot.Series(2).Value(0), 7);
    EXPECT_TRUE(std::isnan(plot.Series(2).Value(1)));
    EXPECT_EQ(plot.Series(0).MinMax(0, 4), (Envelopes::Span{-0.5, 1}));
    EXPECT_TRUE(std::isnan(plot.Series(1).Value(3)));
    EXPECT_EQ(plot.SkippedLines(), 2u);
    const PlotData::Stats& sin = plot.SeriesStats(0);
    EXPECT_EQ(sin.last, 1);
    EXPECT_EQ(sin.min, -0.5);
    EXPECT_EQ(sin.max, 1);
    EXPECT_EQ(plot.Times().Value(0), 1000000);
    EXPECT_EQ(plot.Times().Value(1), 1000020);
    EXPECT_EQ(plot.Times().Value(2), 1000040);
    EXPECT_EQ(plot.Times().Value(3), 1000040);

    pipe.ResetPositions();
    Receive("1,2\n");
    ASSERT_TRUE(Catch());
    EXPECT_EQ(plot.Samples(), 1u);
    ASSERT_EQ(plot.SeriesCount(), 2u);
    EXPECT_EQ(plot.Name(0), "1");
    EXPECT_EQ(plot.SkippedLines(), 0u);
}

// A line longer than a line may be is skipped whole, not read from its first bytes.
TEST_F(PlotDataTest, ALineOfMegabytesIsSkipped) {
    Receive("1,2\n" + std::string(3 << 20, '5') + "\n3,4\n", 1000);
    ASSERT_TRUE(Catch(1 << 20));
    EXPECT_EQ(plot.Samples(), 2u);
    EXPECT_EQ(plot.Series(0).Value(1), 3);
    EXPECT_EQ(plot.SkippedLines(), 1u);
}

} // namespace
