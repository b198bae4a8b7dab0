/*
 * Reads per-process and kernel counters from /proc and the POSIX clocks, and keeps latency samples
 * in a histogram with fixed buckets. Each /proc reader opens one file, parses one known field and
 * returns -1 when the file or the field can't be read, so callers test for a negative value before
 * taking differences. LatencyHistogram gathers microsecond samples through add or merge and
 * answers percentile queries; clear resets it between runs. scrapedQuantileUs parses a Prometheus
 * text exposition with the client's parser and estimates a quantile from one histogram family's
 * cumulative buckets.
 */
#include "zubbench/measure.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "client/exposition.h"

namespace {
// Seconds and nanoseconds are folded into one signed 64-bit count: 3 s and 250 ns give 3000000250.
int64_t clockNs(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// First number of /proc/PID/task/TID/schedstat: time on the CPU in ns.
int64_t schedstatNs(const std::string& path) {
    // Returns -1 when this thread's file can't be opened or holds no number, which makes
    // processCpuNs fall back to /proc/PID/stat.
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

// utime + stime from /proc/PID/stat, in ns (clock-tick resolution).
int64_t statCpuNs(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[1024];
    // At most 1023 bytes are read, so the terminator always fits; the needed fields lie near the
    // start of the line.
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    // The command name may hold spaces; the fields after it are counted from ')'.
    char* p = strrchr(line, ')');
    if (!p) return -1;
    unsigned long long utime = 0, stime = 0;
    // p + 2 skips ") " to the state letter; the ten numbers skipped after it come before utime and
    // stime, the 14th and 15th fields of the line.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    long hz = sysconf(_SC_CLK_TCK);
    // Ticks become ns through the tick rate, which is taken as 100 when sysconf fails: 250 ticks
    // at 100 Hz give 2500000000 ns.
    return static_cast<int64_t>((utime + stime) * 1000000000ull / static_cast<unsigned long long>(hz > 0 ? hz : 100));
}

// Returns the number on the first "field:" line of /proc/PID/status, which the Vm fields give in
// kB; -1 when the file or the field is missing.
long statusKiB(pid_t pid, const char* field) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t len = strlen(field);
    while (fgets(line, sizeof line, f)) {
        // The ':' test keeps a name from matching a longer name that starts with it; strtol skips
        // the spaces and stops at the " kB" unit.
        if (strncmp(line, field, len) == 0 && line[len] == ':') {
            value = strtol(line + len + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}
}  // namespace

int64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }
int64_t realtimeNs() { return clockNs(CLOCK_REALTIME); }
int64_t selfCpuNs() { return clockNs(CLOCK_PROCESS_CPUTIME_ID); }

int64_t processCpuNs(pid_t pid) {
    // schedstat counts in ns; stat only in clock ticks, which is too coarse
    // for an idle server.
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    // Sums the schedstat figures of every thread listed under /proc/PID/task; if any thread's file
    // can't be read, the sum is dropped and the stat figure is used for the whole process.
    if (DIR* d = opendir(dir.c_str())) {
        int64_t total = 0;
        bool any = false;
        while (dirent* e = readdir(d)) {
            // Skips the "." and ".." entries.
            if (e->d_name[0] == '.') continue;
            int64_t ns = schedstatNs(dir + "/" + e->d_name + "/schedstat");
            if (ns < 0) {
                any = false;
                break;
            }
            total += ns;
            any = true;
        }
        closedir(d);
        if (any) return total;
    }
    return statCpuNs(pid);
}

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }
long peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }

// Adds up the drops column of each /proc/net/udp row whose local port equals port, so several
// sockets on one port are summed; total stays -1 when no row matches.
long udpSocketDrops(uint16_t port) {
    FILE* f = fopen("/proc/net/udp", "r");
    if (!f) return -1;
    char line[512];
    long total = -1;
    // The first line holds the column headers.
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return -1;
    }
    while (fgets(line, sizeof line, f)) {
        unsigned localPort = 0;
        // The local address is hex IP:port, so port 8080 appears as 1F90 and %x reads it back as
        // 8080.
        if (sscanf(line, " %*d: %*x:%x", &localPort) != 1 || localPort != port) continue;
        // The drops count is the last column.
        char* last = strrchr(line, ' ');
        // Trailing spaces before the line end are cut, so that strrchr lands on the space in front
        // of the last number.
        while (last && last > line && (last[1] == '\n' || last[1] == 0)) {
            *last = 0;
            last = strrchr(line, ' ');
        }
        if (!last) continue;
        total = (total < 0 ? 0 : total) + strtol(last + 1, nullptr, 10);
    }
    fclose(f);
    return total;
}

long udpReceiveBufferErrors() {
    FILE* f = fopen("/proc/net/snmp", "r");
    if (!f) return -1;
    char names[1024], values[1024];
    long result = -1;
    // /proc/net/snmp comes in pairs of lines per protocol, one of names and one of values, so two
    // lines are read each round.
    while (fgets(names, sizeof names, f) && fgets(values, sizeof values, f)) {
        if (strncmp(names, "Udp:", 4) != 0) continue;
        // Find the column named RcvbufErrors and read the same column below.
        int column = 0, wanted = -1;
        for (char* t = strtok(names, " \n"); t; t = strtok(nullptr, " \n"), ++column)
            if (strcmp(t, "RcvbufErrors") == 0) wanted = column;
        column = 0;
        for (char* t = strtok(values, " \n"); t; t = strtok(nullptr, " \n"), ++column)
            if (column == wanted) result = strtol(t, nullptr, 10);
        break;
    }
    fclose(f);
    return result;
}

// LIMIT + 1 buckets: one for each microsecond below LIMIT (1048576 µs) and a last one for every
// larger value.
LatencyHistogram::LatencyHistogram() : buckets_(static_cast<size_t>(LIMIT) + 1, 0) {}

void LatencyHistogram::add(int64_t micros) {
    // Negative samples count as 0; samples at or above LIMIT share the last bucket while max_
    // keeps their exact value.
    if (micros < 0) micros = 0;
    if (micros > max_) max_ = micros;
    buckets_[static_cast<size_t>(micros < LIMIT ? micros : LIMIT)]++;
    count_++;
}

// Bucket counts always match because LIMIT is fixed for every histogram.
void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    if (other.max_ > max_) max_ = other.max_;
}

void LatencyHistogram::clear() {
    std::fill(buckets_.begin(), buckets_.end(), 0);
    count_ = 0;
    max_ = 0;
}

int64_t LatencyHistogram::percentile(double q) const {
    if (count_ == 0) return 0;
    // The rank is q × count rounded up, the margin keeping exact products from going one higher:
    // with 10 samples, q 0.5 gives rank 5 and q 0.99 gives rank 10.
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > count_) rank = count_;
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        seen += buckets_[i];
        // A bucket index equals its latency in µs; a rank reached in the overflow bucket reports
        // the exact maximum instead.
        if (seen >= rank) return i == static_cast<size_t>(LIMIT) ? max_ : static_cast<int64_t>(i);
    }
    return max_;
}

std::string selfDir() {
    char path[4096];
    // readlink doesn't terminate the text, so one byte is kept for the terminator; "." comes back
    // when the link can't be read or holds no slash.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string s(path);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    out = strtod(text, &end);
    // True only when strtod consumed at least one character and the whole text: "1e3" gives 1000,
    // while "12x" and "" give false.
    return end && *end == 0 && end != text;
}

double scrapedQuantileUs(const std::string& exposition, const std::string& family, double q) {
    Exposition parsed;
    if (!parseExposition(exposition, parsed, nullptr)) return -1;
    const ExpoFamily* f = parsed.family(family);
    // Returns -1 when the family is missing or isn't a histogram.
    if (!f || f->type != "histogram") return -1;
    // (upper bound in seconds, cumulative count), in the order given, which
    // the format keeps rising.
    std::vector<std::pair<double, double>> buckets;
    for (const ExpoSample& s : f->samples) {
        auto le = s.labels.find("le");
        if (s.name != family + "_bucket" || le == s.labels.end()) continue;
        double upper = HUGE_VAL;
        // A bound that is neither "+Inf" nor a whole number makes the result -1.
        if (le->second != "+Inf" && !parseNumber(le->second.c_str(), upper)) return -1;
        buckets.emplace_back(upper, s.value);
    }
    // The last cumulative count is the total; with no observations there is nothing to rank.
    if (buckets.empty() || buckets.back().second <= 0) return -1;
    const double rank = q * buckets.back().second;
    double lower = 0, below = 0;
    for (const auto& [upper, count] : buckets) {
        // The first bucket whose count reaches the rank and adds samples holds the quantile,
        // placed linearly between its bounds. With (0.001 s, 10), (0.002 s, 30), (+Inf, 40) and q
        // 0.5 the rank is 20, giving 0.001 + 0.001 × 10/20 = 0.0015 s, or 1500 µs; q 0.99 (rank
        // 39.6) lands in +Inf and gives 2000 µs.
        if (count >= rank && count > below) {
            if (upper == HUGE_VAL) return lower * 1e6;
            return (lower + (upper - lower) * (rank - below) / (count - below)) * 1e6;
        }
        lower = upper;
        below = count;
    }
    // Reached only when no bucket reaches the rank, as with q above 1.
    return lower == HUGE_VAL ? -1 : lower * 1e6;
}
