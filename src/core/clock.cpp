/*
 * Keeps serverTime, a 32-bit millisecond count that grows by the difference between successive
 * readings of a replaceable source, so it wraps along with that source.
 */
#include "core/clock.h"

uint32_t serverTime = 0;

namespace {
uint32_t lastReading = 0;

uint32_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
time_t systemCalendar() { return time(nullptr); }

ClockMsSource msSource = monotonicMs;
CalendarSource calendarSource = systemCalendar;
}  // namespace

void ryClockAdvance() {
    uint32_t reading = msSource();
    // Unsigned subtraction survives the wrap: last 0xFFFFFFF0, reading 0x10 adds 32. The first
    // call after a reset adds the whole reading.
    serverTime += reading - lastReading;
    lastReading = reading;
}

void ryClockReset() {
    serverTime = 0;
    lastReading = 0;
}

// A null source puts back the default clock.
void ryClockSetSource(ClockMsSource source) { msSource = source ? source : monotonicMs; }
void ryClockSetCalendarSource(CalendarSource source) { calendarSource = source ? source : systemCalendar; }
uint32_t ryClockReadMs() { return msSource(); }

uint64_t ryClockReadNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ryTimespecNs(ts);
}

uint64_t ryClockReadRealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ryTimespecNs(ts);
}

time_t ryCalendarNow() { return calendarSource(); }
