#include "plot/Envelopes.h"

#include "tests/support/TempDir.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using testsupport::SmallTmpfs;
using testsupport::TempDir;

namespace {

Envelopes::Span BruteForce(const std::vector<double>& samples, uint64_t from, uint64_t to) {
    Envelopes::Span span;
    for (uint64_t i = from; i < to && i < samples.size(); ++i) {
        span.Add(samples[i]);
    }
    return span;
}

// Random samples with gaps (NaN), enough for five levels of blocks and many flushes of each
// level's tail to its file: every pixel column at every zoom, and random ranges, give what a
// scan of the raw samples gives.
TEST(Envelopes, MinimaAndMaximaEqualAScanOfTheSamplesAtEveryZoom) {
    TempDir dir;
    Envelopes envelopes(dir.Path().string());
    std::mt19937_64 random(7);
    std::normal_distribution<double> value(0, 100);
    std::vector<double> samples;
    for (int i = 0; i < 300000; ++i) {
        const double v = random() % 50 == 0 ? std::nan("") : value(random);
        samples.push_back(v);
        envelopes.Append(v);
    }
    ASSERT_TRUE(envelopes.Ok());
    ASSERT_EQ(envelopes.Count(), samples.size());

    std::vector<Envelopes::Span> columns;
    for (const uint64_t shown : {uint64_t(300000), uint64_t(65536), uint64_t(4097), uint64_t(777),
                                 uint64_t(90), uint64_t(7)}) {
        for (const uint64_t from : {uint64_t(0), uint64_t(12345), uint64_t(300000) - shown}) {
            const size_t width = 643;
            envelopes.Columns(from, from + shown, width, columns);
            ASSERT_EQ(columns.size(), width);
            for (size_t i = 0; i < width; ++i) {
                const uint64_t begin = Envelopes::ColumnEdge(from, from + shown, width, i);
                const uint64_t end = Envelopes::ColumnEdge(from, from + shown, width, i + 1);
                // Within an eighth of a column of where the pixel begins.
                const double exact = double(from) + double(shown) * double(i) / double(width);
                ASSERT_LE(std::abs(double(begin) - exact), double(shown) / width / 8 + 1);
                ASSERT_LE(begin, end);
                ASSERT_EQ(columns[i], BruteForce(samples, begin, end))
                    << shown << " samples from " << from << ", column " << i;
            }
        }
    }
    for (int k = 0; k < 2000; ++k) {
        uint64_t a = random() % (samples.size() + 1);
        uint64_t b = random() % (samples.size() + 1);
        if (a > b) {
            std::swap(a, b);
        }
        ASSERT_EQ(envelopes.MinMax(a, b), BruteForce(samples, a, b)) << a << " to " << b;
    }
    EXPECT_TRUE(std::isnan(envelopes.Value(0)) || envelopes.Value(0) == samples[0]);
    EXPECT_EQ(envelopes.Value(299999), samples[299999]);
}

// A live plot reads while samples come: what was read of a level's file before its next flush
// must not stand for what that flush wrote.
TEST(Envelopes, ReadsBetweenAppendsSeeEverySampleSinceStored) {
    TempDir dir;
    Envelopes envelopes(dir.Path().string());
    std::mt19937_64 random(11);
    std::vector<double> samples;
    for (int i = 0; i < 40000; ++i) {
        samples.push_back(double(random() % 1000) - 500);
        envelopes.Append(samples.back());
        if (i % 97 == 0) {
            const uint64_t n = samples.size();
            const uint64_t at = random() % n;
            ASSERT_EQ(envelopes.Value(at), samples[at]) << at << " of " << n;
            const uint64_t from = random() % n;
            const uint64_t to = std::min(n, from + random() % 5000);
            ASSERT_EQ(envelopes.MinMax(from, to), BruteForce(samples, from, to))
                << from << " to " << to << " of " << n;
        }
    }
}

// A disk that fills up: the samples stored so far stay readable, the rest are not counted, and
// nothing crashes.
TEST(Envelopes, AFullDiskStopsTheCountAndKeepsWhatWasStored) {
    SmallTmpfs disk("256k");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    Envelopes envelopes(disk.Path().string());
    uint64_t appended = 0;
    while (envelopes.Ok() && appended < 10000000) {
        envelopes.Append(double(appended % 1000));
        ++appended;
    }
    ASSERT_FALSE(envelopes.Ok());
    const uint64_t kept = envelopes.Count();
    EXPECT_GT(kept, 10000u);
    EXPECT_LT(kept, appended + 1);
    envelopes.Append(5);
    EXPECT_EQ(envelopes.Count(), kept);
    EXPECT_EQ(envelopes.MinMax(0, kept), (Envelopes::Span{0, 999}));
    EXPECT_EQ(envelopes.Value(kept - 1), double((kept - 1) % 1000));
}

} // namespace
