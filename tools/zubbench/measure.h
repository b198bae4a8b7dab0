// What the load tool reads about processes and the kernel, and how it keeps
// latencies.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The folder this tool's binary is in, where the server and the forwarder
// are looked for by default.
std::string selfDir();
// A whole command-line number; false when the text is not one.
bool parseNumber(const char* text, double& out);

int64_t monotonicNs();
int64_t realtimeNs();
// CPU time a process has used (all its threads), in ns; -1 when unreadable.
int64_t processCpuNs(pid_t pid);
int64_t selfCpuNs();
// Resident size in KiB (VmRSS; VmHWM for the peak); -1 when unreadable.
long residentKiB(pid_t pid);
long peakResidentKiB(pid_t pid);
// Datagrams the kernel dropped on the UDP sockets bound to this port
// (/proc/net/udp); -1 when none is found.
long udpSocketDrops(uint16_t port);
// The system-wide count of datagrams dropped for a full receive buffer.
long udpReceiveBufferErrors();

// A quantile estimated from the cumulative `FAMILY_bucket{le="BOUND"} COUNT`
// lines of a Prometheus text exposition (bounds in seconds), interpolated
// linearly inside the bucket it falls in, in microseconds. When it falls in
// the +Inf bucket, the highest finite bound. -1 when the family has no
// bucket lines or no observations, or the text is not a valid exposition.
double scrapedQuantileUs(const std::string& exposition, const std::string& family, double q);

// Latencies in microseconds: exact up to about one second, the rest counted
// in the last bucket; the maximum is kept exactly.
class LatencyHistogram {
public:
    LatencyHistogram();
    void add(int64_t micros);
    void merge(const LatencyHistogram& other);
    void clear();
    uint64_t count() const { return count_; }
    int64_t max() const { return max_; }
    // The smallest latency at or above fraction q of the samples (0 < q <= 1).
    int64_t percentile(double q) const;

private:
    static constexpr int64_t LIMIT = 1 << 20;
    std::vector<uint32_t> buckets_;
    uint64_t count_ = 0;
    int64_t max_ = 0;
};
