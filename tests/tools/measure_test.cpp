// The load tool's reading of a scraped histogram.
#include <gtest/gtest.h>

#include <string>

#include "zubbench/measure.h"

namespace {

// The family under test; the other family in SCRAPE shows that only buckets under the requested
// name are read.
const std::string FAMILY = "zubserver_relay_latency_seconds";

// Another family's buckets and the family's own sum and count lines around
// its buckets; only the buckets count.
const std::string SCRAPE =
    "# HELP zubserver_tick_duration_seconds Tick duration.\n"
    "# TYPE zubserver_tick_duration_seconds histogram\n"
    "zubserver_tick_duration_seconds_bucket{le=\"1e-05\"} 1000\n"
    "zubserver_tick_duration_seconds_bucket{le=\"+Inf\"} 1000\n"
    "# TYPE zubserver_relay_latency_seconds histogram\n"
    "zubserver_relay_latency_seconds_bucket{le=\"1e-05\"} 0\n"
    "zubserver_relay_latency_seconds_bucket{le=\"2.5e-05\"} 50\n"
    "zubserver_relay_latency_seconds_bucket{le=\"5e-05\"} 100\n"
    "zubserver_relay_latency_seconds_bucket{le=\"0.1\"} 100\n"
    "zubserver_relay_latency_seconds_bucket{le=\"+Inf\"} 100\n"
    "zubserver_relay_latency_seconds_sum 0.003\n"
    "zubserver_relay_latency_seconds_count 100\n";

// Times come back in microseconds. For 0.50 the rank is 50 of 100, reached exactly at the top of
// the 2.5e-05 bucket, so 25. For 0.99 the rank 99 lies in the 5e-05 bucket holding counts 50 to
// 100: 25 + (99 - 50) / 50 * 25 = 49.5.
TEST(ScrapedQuantile, InterpolatesInsideTheBucketTheRankFallsIn) {
    EXPECT_DOUBLE_EQ(scrapedQuantileUs(SCRAPE, FAMILY, 0.50), 25.0);
    EXPECT_DOUBLE_EQ(scrapedQuantileUs(SCRAPE, FAMILY, 0.99), 49.5);
    // Rank 100 is first reached at 5e-05, so the later 0.1 and +Inf buckets with the same count do
    // not move the answer past 50.
    EXPECT_DOUBLE_EQ(scrapedQuantileUs(SCRAPE, FAMILY, 1.0), 50.0);
    // The first bucket's lower bound is zero: rank 500 of 1000 between 0 and 10 microseconds gives
    // 5.
    EXPECT_DOUBLE_EQ(scrapedQuantileUs(SCRAPE, "zubserver_tick_duration_seconds", 0.5), 5.0);
}

TEST(ScrapedQuantile, AboveTheLastBoundIsThatBound) {
    const std::string scrape =
        "# TYPE zubserver_relay_latency_seconds histogram\n"
        "zubserver_relay_latency_seconds_bucket{le=\"0.05\"} 10\n"
        "zubserver_relay_latency_seconds_bucket{le=\"0.1\"} 10\n"
        "zubserver_relay_latency_seconds_bucket{le=\"+Inf\"} 100\n";
    // Rank 99 of 100 lies past the 0.1 bucket's count of 10, in +Inf, and is reported as 0.1
    // seconds, 100000 microseconds.
    EXPECT_DOUBLE_EQ(scrapedQuantileUs(scrape, FAMILY, 0.99), 100000.0);
    // Rank 5 of the first bucket's 10, spanning 0 to 0.05 seconds, gives half of 50000.
    EXPECT_DOUBLE_EQ(scrapedQuantileUs(scrape, FAMILY, 0.05), 25000.0);
}

TEST(ScrapedQuantile, NothingToReadIsMinusOne) {
    const std::string empty =
        "# TYPE zubserver_relay_latency_seconds histogram\n"
        "zubserver_relay_latency_seconds_bucket{le=\"1e-05\"} 0\n"
        "zubserver_relay_latency_seconds_bucket{le=\"+Inf\"} 0\n";
    const std::string malformed =
        "# TYPE zubserver_relay_latency_seconds histogram\n"
        "zubserver_relay_latency_seconds_bucket{le=\"x\"} 5\n"
        "zubserver_relay_latency_seconds_bucket{le=\"0.1\"}\n"
        "zubserver_relay_latency_seconds_bucket 7\n";
    // The cases are no text at all, a family whose total count is zero, lines with a bad bound, a
    // missing value or no labels, and a scrape cut off before the relay family is declared.
    for (const std::string& scrape : {std::string(), empty, malformed, SCRAPE.substr(0, SCRAPE.find("# TYPE zubserver_relay"))})
        EXPECT_EQ(scrapedQuantileUs(scrape, FAMILY, 0.5), -1) << scrape;
}

}  // namespace
