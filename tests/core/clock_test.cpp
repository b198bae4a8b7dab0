/*
 * Tests the server's millisecond clock and the periodic work it drives, with a fake timer reading
 * and a fake calendar put in place of the real sources. ServerClock checks that serverTime stays 0
 * until ryClockAdvance copies in a reading, that it follows readings across the 32-bit wrap, and
 * that a reset starts it over. OncePerSecond runs whole server passes at chosen readings and
 * infers from nextSecondTime whether the once-per-second work ran. DailyLine builds on it to check
 * when the statistics line is written as the day of month changes.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/server.h"
#include "records/stats.h"
#include "support/calendar.h"
#include "support/inprocess.h"

namespace {
// Value handed to the clock by fakeReading; tests set it before each ryClockAdvance.
uint32_t reading = 0;
uint32_t fakeReading() { return reading; }
}  // namespace

class ServerClock : public ::testing::Test {
protected:
    void SetUp() override {
        reading = 0;
        // Resetting before the source is installed means every test starts with serverTime at 0,
        // whatever an earlier test left.
        ryClockReset();
        ryClockSetSource(fakeReading);
    }
    void TearDown() override {
        // Undoes SetUp in reverse order: the fake source goes first, then the clock is reset.
        ryClockSetSource(nullptr);
        ryClockReset();
    }
};

TEST_F(ServerClock, ZeroUntilTheFirstAdvanceThenFollowsReadings) {
    reading = 123456;
    EXPECT_EQ(serverTime, 0u);
    EXPECT_EQ(ryClockReadMs(), 123456u);
    EXPECT_EQ(serverTime, 0u);  // reading the source does not advance
    ryClockAdvance();
    EXPECT_EQ(serverTime, 123456u);
    // The steps are no change, +5 ms, +1000 ms and +60000 ms; serverTime equals the reading after
    // each, so an advance copies the reading whatever the gap.
    for (uint32_t r : {123456u, 123461u, 124461u, 184461u /* a minute without passes */}) {
        reading = r;
        ryClockAdvance();
        EXPECT_EQ(serverTime, r);
    }
}

TEST_F(ServerClock, WrapsAt32Bits) {
    reading = 4294967000u;
    ryClockAdvance();
    EXPECT_EQ(serverTime, 4294967000u);
    reading = 4294967295u;
    ryClockAdvance();
    EXPECT_EQ(serverTime, 4294967295u);
    reading = 0;
    ryClockAdvance();
    EXPECT_EQ(serverTime, 0u);
    reading = 704;
    ryClockAdvance();
    EXPECT_EQ(serverTime, 704u);
    // 2^32 - 4294967000 is 296, and 296 + 704 gives 1000 in unsigned 32-bit subtraction.
    EXPECT_EQ(serverTime - 4294967000u, 1000u);  // intervals are wrapping differences
}

TEST_F(ServerClock, ResetStartsOver) {
    reading = 777;
    ryClockAdvance();
    ryClockReset();
    EXPECT_EQ(serverTime, 0u);
    reading = 900;
    ryClockAdvance();
    EXPECT_EQ(serverTime, 900u);
}

// The once-per-second work of the tick, seen through nextSecondTime: when it
// runs it moves to serverTime + 1000, otherwise it stays.
class OncePerSecond : public InProcess {
protected:
    struct Step {
        uint32_t clock;  // fake timer reading for the pass
        bool runs;
    };
    // Each step sets fakeMs, runs one pass and then checks two things. The ASSERT checks that the
    // pass advanced the clock to the reading, and a failure stops the remaining steps. The EXPECT
    // checks that nextSecondTime became the reading + 1000 (cast so it wraps) or stayed as it was.
    void runSteps(const Step* steps, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            fakeMs = steps[i].clock;
            uint32_t before = nextSecondTime;
            pass();
            ASSERT_EQ(serverTime, steps[i].clock);
            if (steps[i].runs)
                EXPECT_EQ(nextSecondTime, static_cast<uint32_t>(steps[i].clock + 1000u)) << "step " << i;
            else
                EXPECT_EQ(nextSecondTime, before) << "step " << i;
        }
    }
};

TEST_F(OncePerSecond, FirstTickThenOnlyStrictlyAfterTheSecond) {
    ASSERT_TRUE(startServer());
    ASSERT_EQ(nextSecondTime, 0u);
    const Step steps[] = {
        {5000, true},   // first tick: nextSecondTime was 0
        {5001, false},  {5999, false},
        {6000, false},  // equal is not past
        {6001, true},   {7001, false},
        {7002, true},
        {60000, true},  // a long gap runs it once
        {60500, false},
    };
    runSteps(steps, std::size(steps));
}

// 4294966784 + 1000 wraps to 488, so the work must wait for a reading past 488 even though the
// readings in between are larger numbers.
TEST_F(OncePerSecond, KeepsItsPaceAcrossTheClockWrap) {
    ASSERT_TRUE(startServer());
    const Step steps[] = {
        {4294966784u, true},   // nextSecondTime wraps to 488
        {4294967040u, false},  // larger as a number, but before 488 on the wrapped clock
        {4294967295u, false},
        {0, false},
        {488, false},
        {489, true},
        {1489, false},
        {1490, true},
    };
    runSteps(steps, std::size(steps));
}

// 4294966296 + 1000 wraps to exactly 0, and 0 makes the next pass run the work. That pass sets
// nextSecondTime to 4294966297 + 1000, which wraps to 1, so the third pass does not run it.
TEST_F(OncePerSecond, NextSecondOfZeroMeansTheNextTick) {
    ASSERT_TRUE(startServer());
    const Step steps[] = {
        {4294966296u, true},  // + 1000 gives 0
        {4294966297u, true},
        {4294966298u, false},
    };
    runSteps(steps, std::size(steps));
}

namespace {
time_t calendar = 0;
time_t fakeCalendar() { return calendar; }
// Counts CRLF pairs; each search starts just past the previous pair.
int lineCount(const std::string& text) {
    int n = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++n;
    return n;
}
}  // namespace

class DailyLine : public OncePerSecond {
protected:
    void SetUp() override {
        OncePerSecond::SetUp();
        TimeZone::use("UTC");
        // Two seconds before midnight UTC on 7 March, so adding 4 seconds moves the calendar into
        // 8 March.
        calendar = utc(2014, 3, 7, 23, 59, 58);
        ryClockSetCalendarSource(fakeCalendar);
    }
    void TearDown() override {
        OncePerSecond::TearDown();
        zone.restore();
    }
    TimeZone zone;
};

// The pass at 10000 is the first tick and does the second's work, but the day is unchanged, so no
// file appears. The next run is due after 11000, so at 10500 nothing happens. At 11001 the work
// sees day 8 and writes one line. Later runs within the same day, even an hour on, add none.
TEST_F(DailyLine, WrittenByTheSecondWorkOnceTheDayOfMonthChanged) {
    ASSERT_TRUE(startServer());
    EXPECT_EQ(stats.statsDay, 7u);
    fakeMs = 10000;
    pass();
    EXPECT_FALSE(fileExists("ZubServer.sta"));

    calendar += 4;  // 8 March, 00:00:02
    fakeMs = 10500;
    pass();  // not a second yet: the day is not looked at
    EXPECT_FALSE(fileExists("ZubServer.sta"));

    fakeMs = 11001;
    pass();
    ASSERT_TRUE(fileExists("ZubServer.sta"));
    EXPECT_EQ(lineCount(readFile("ZubServer.sta")), 1);
    EXPECT_EQ(stats.statsDay, 8u);

    fakeMs = 12002;
    pass();
    calendar += 3600;
    fakeMs = 13003;
    pass();
    EXPECT_EQ(lineCount(readFile("ZubServer.sta")), 1);
}
