// Calendar times for tests of dated output: a UTC moment by its fields, and
// the process's time zone set for a test and put back after it.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

inline time_t utc(int year, int month, int day, int hour, int minute, int second) {
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// TZ as it was when made; use() changes it, restore() (or the end of the
// object) puts the first one back.
class TimeZone {
public:
    TimeZone() {
        const char* tz = getenv("TZ");
        had_ = tz != nullptr;
        if (tz) old_ = tz;
    }
    ~TimeZone() { restore(); }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

    static void use(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    void restore() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};
