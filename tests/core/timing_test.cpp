// The duration histogram's buckets, and the tick timing switched on and off.
#include <gtest/gtest.h>

#include "core/histogram.h"
#include "records/stats.h"
#include "support/inprocess.h"

namespace {

// One single-value case: the duration observed and the only bucket index expected to count it.
struct BucketCase {
    uint64_t ns;
    int bucket;
};

// A value equal to a bound is in that bound's bucket; one more is in the next.
TEST(DurationHistogram, ValuesLandInTheBucketOfTheirUpperBound) {
    // Upper bounds shown here include 10'000 for bucket 0, 100'000 for bucket 3, 1'000'000 for
    // bucket 6 and 100'000'000 for bucket 12; anything above the last bound, up to UINT64_MAX / 2,
    // lands in bucket HISTOGRAM_BOUNDS, the overflow bucket at the end.
    const BucketCase cases[] = {
        {0, 0},           {1, 0},           {10'000, 0},       {10'001, 1},        {25'000, 1},
        {99'999, 3},      {100'000, 3},     {1'000'000, 6},    {1'000'001, 7},     {50'000'000, 11},
        {100'000'000, 12}, {100'000'001, 13}, {5'000'000'000, 13}, {UINT64_MAX / 2, 13},
    };
    for (const BucketCase& c : cases) {
        DurationHistogram h{};
        ryHistogramObserve(&h, c.ns);
        for (int i = 0; i <= HISTOGRAM_BOUNDS; ++i) EXPECT_EQ(h.buckets[i], i == c.bucket ? 1u : 0u) << c.ns;
        EXPECT_EQ(h.count, 1u);
        EXPECT_EQ(h.sumNs, c.ns);
    }
}

TEST(DurationHistogram, CountAndSumAddUp) {
    DurationHistogram h{};
    for (uint64_t ns : {5'000u, 10'000u, 30'000u, 200'000'000u}) ryHistogramObserve(&h, ns);
    EXPECT_EQ(h.count, 4u);
    // 5'000 + 10'000 + 30'000 + 200'000'000 = 200'045'000; the first two fall in bucket 0 (10'000
    // is its bound), 30'000 passes bucket 1's 25'000 into bucket 2, and 200'000'000 overflows.
    EXPECT_EQ(h.sumNs, 200'045'000u);
    EXPECT_EQ(h.buckets[0], 2u);
    EXPECT_EQ(h.buckets[2], 1u);
    EXPECT_EQ(h.buckets[HISTOGRAM_BOUNDS], 1u);
}

// A wall clock stepped back between the two readings: no time, not ~584 years.
TEST(DurationHistogram, StartAfterNowCountsAsNoTime) {
    DurationHistogram h{};
    // Arguments are start then now: a start of 2'000'000 after now counts as 0 ns, a zero gap also
    // lands in bucket 0, and only the 30'000 ns gap adds to the sum.
    ryHistogramObserveSince(&h, 2'000'000, 1'000'000);
    ryHistogramObserveSince(&h, 1'000'000, 1'000'000);
    ryHistogramObserveSince(&h, 1'000'000, 1'030'000);
    EXPECT_EQ(h.count, 3u);
    EXPECT_EQ(h.buckets[0], 2u);
    EXPECT_EQ(h.buckets[2], 1u);
    EXPECT_EQ(h.sumNs, 30'000u);
}

class TickTiming : public InProcess {};

TEST_F(TickTiming, EachTickIsObservedOnceWhileOn) {
    ASSERT_TRUE(startServerAndPass());
    EXPECT_EQ(stats.tickDuration.count, 0u) << "off by default";

    ryServerTimeTicks(true);
    for (int k = 0; k < 3; ++k) {
        advance(10);
        pass();
    }
    EXPECT_EQ(stats.tickDuration.count, 3u);
    EXPECT_GT(stats.tickDuration.sumNs, 0u);
    // A loose sanity bound: the mean tick must be under one second.
    EXPECT_LT(stats.tickDuration.sumNs / 3, 1'000'000'000u);

    ryServerTimeTicks(false);
    // A copy, so the later counts can be compared with what they were when timing was switched
    // off.
    const DurationHistogram before = stats.tickDuration;
    for (int k = 0; k < 3; ++k) {
        advance(10);
        pass();
    }
    EXPECT_EQ(stats.tickDuration.count, before.count);
    EXPECT_EQ(stats.tickDuration.sumNs, before.sumNs);
}

}  // namespace
