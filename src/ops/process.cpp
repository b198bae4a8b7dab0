#include "ops/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "core/clock.h"
#include "game/relay.h"

namespace {
// Reads a small file whole into `buffer`, zero-terminated; its length or -1.
ssize_t readSmallFile(const char* path, char* buffer, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t total = 0;
    while (static_cast<size_t>(total) + 1 < size) {
        ssize_t n = read(fd, buffer + total, size - 1 - static_cast<size_t>(total));
        if (n <= 0) break;
        total += n;
    }
    close(fd);
    buffer[total] = 0;
    return total;
}

// "size resident ..." in pages.
bool readMemory(ProcessSample* s) {
    char text[256];
    if (readSmallFile("/proc/self/statm", text, sizeof text) <= 0) return false;
    char* end = nullptr;
    unsigned long long pages = strtoull(text, &end, 10);
    if (end == text) return false;
    char* residentText = end;
    unsigned long long resident = strtoull(residentText, &end, 10);
    if (end == residentText) return false;
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return false;
    s->virtualBytes = pages * static_cast<uint64_t>(pageSize);
    s->residentBytes = resident * static_cast<uint64_t>(pageSize);
    return true;
}

// Linux 6.2 and later give the count of open descriptors as the size of
// /proc/self/fd, at the cost of one stat. Older kernels give 0 there; the
// directory is then read with getdents64 into a fixed buffer (opendir()
// would allocate), which takes about a millisecond per thousand descriptors,
// so the datagrams that come meanwhile are relayed between chunks. The count
// includes the descriptor that does the reading, which is taken off again.
bool countOpenFds(uint64_t* count) {
    struct stat sized;
    if (stat("/proc/self/fd", &sized) == 0 && sized.st_size > 0) {
        *count = static_cast<uint64_t>(sized.st_size);
        return true;
    }
    return ryProcessCountOpenFdsListed(count);
}
}  // namespace

bool ryProcessCountOpenFdsListed(uint64_t* count) {
    int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    alignas(8) char buffer[4096];
    uint64_t n = 0;
    for (;;) {
        ssize_t got = getdents64(fd, buffer, sizeof buffer);
        if (got < 0) {
            close(fd);
            return false;
        }
        if (got == 0) break;
        ryGameUdpRelayWaiting();
        for (ssize_t at = 0; at < got;) {
            auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (entry->d_name[0] != '.') ++n;
            at += entry->d_reclen;
        }
    }
    close(fd);
    *count = n > 0 ? n - 1 : 0;
    return true;
}

void ryProcessSample(ProcessSample* s) {
    *s = {};
    timespec cpu;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
        s->haveCpu = true;
        s->cpuNs = ryTimespecNs(cpu);
    }
    s->haveMemory = readMemory(s);
    s->haveOpenFds = countOpenFds(&s->openFds);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        s->haveMaxFds = true;
        s->maxFds = limit.rlim_cur;
    }
}
