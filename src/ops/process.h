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
    uint64_t openFds;        // open descriptors
    uint64_t maxFds;         // the soft limit on descriptors
};

void ryProcessSample(ProcessSample* sample);
// The open descriptors counted by reading /proc/self/fd, as kernels before
// 6.2 need; datagrams waiting are relayed between chunks of the listing.
bool ryProcessCountOpenFdsListed(uint64_t* count);
