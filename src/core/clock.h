// The server clock: 32-bit milliseconds that wrap like the original timer,
// advanced once per idle loop pass. Its sources can be replaced by tests.
#pragma once
#include <cstdint>
#include <ctime>

extern uint32_t serverTime;

using ClockMsSource = uint32_t (*)();
using ClockNsSource = uint64_t (*)();
using CalendarSource = time_t (*)();

void ryClockAdvance();
void ryClockReset();                       // serverTime and the last reading back to 0
void ryClockSetSource(ClockMsSource source);  // nullptr restores the monotonic clock
void ryClockSetCalendarSource(CalendarSource source);
uint32_t ryClockReadMs();                  // the current source's reading
// True once serverTime is past `moment`, read on the wrapping clock: a moment
// just before the wrap is past just after it, not 49 days later.
inline bool ryClockPassed(uint32_t moment) { return static_cast<int32_t>(serverTime - moment) > 0; }
// A timespec as nanoseconds.
inline uint64_t ryTimespecNs(const timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
uint64_t ryClockReadNs();                  // high-resolution counter, nanoseconds
// Wall-clock nanoseconds, the clock the kernel stamps received datagrams
// with; may step, so differences with it can come out negative.
uint64_t ryClockReadRealtimeNs();
time_t ryCalendarNow();                    // calendar time in seconds
