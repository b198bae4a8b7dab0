// Fixed-bucket histograms of durations, in the shape a metrics scrape shows:
// cumulative counts per upper bound are worked out when read, so an
// observation is one short scan and two additions.
#pragma once
#include <cstdint>

// Upper bounds in nanoseconds, from 10 us to 100 ms; a last bucket holds
// everything above.
constexpr int HISTOGRAM_BOUNDS = 13;
constexpr uint64_t HISTOGRAM_BOUNDS_NS[HISTOGRAM_BOUNDS] = {
    10'000,    25'000,    50'000,     100'000,    250'000,    500'000,    1'000'000,
    2'500'000, 5'000'000, 10'000'000, 25'000'000, 50'000'000, 100'000'000};

struct DurationHistogram {
    uint64_t buckets[HISTOGRAM_BOUNDS + 1];  // not cumulative; [HISTOGRAM_BOUNDS] is above the last bound
    uint64_t count;
    uint64_t sumNs;
};

inline void ryHistogramObserve(DurationHistogram* h, uint64_t ns) {
    int i = 0;
    while (i < HISTOGRAM_BOUNDS && ns > HISTOGRAM_BOUNDS_NS[i]) ++i;
    h->buckets[i]++;
    h->count++;
    h->sumNs += ns;
}

// The time from `start` to `now`; a start after now (a wall clock stepped
// back in between) counts as no time rather than as a huge one.
inline void ryHistogramObserveSince(DurationHistogram* h, uint64_t start, uint64_t now) {
    ryHistogramObserve(h, now > start ? now - start : 0);
}
