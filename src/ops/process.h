// What the process costs the host, read from /proc/self and the kernel at
// the moment it is asked for, into fixed buffers (nothing allocated): for
// the metrics scrape.
#pragma once
#include <cstdint>

struct ProcessSample {
    // Each value is there only when its flag is set: a /proc file that
    // cannot be read leaves its values out instead of showing zeros.
    bool haveCpu, haveMemory, haveOpenFds, haveMaxFds;
    uint64_t cpuNs;          // user and system time together
    uint64_t residentBytes;  // resident set
    uint64_t virtualBytes;   // whole address space
    uint64_t openFds;        // entries of /proc/self/fd
    uint64_t maxFds;         // the soft limit on descriptors
};

void ryProcessSample(ProcessSample* sample);
// Calendar time now, in nanoseconds since 1970: the process start's stamp.
uint64_t ryProcessCalendarNs();
