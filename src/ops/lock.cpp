#include "ops/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int lockFd = -1;

void folderName(char* out, size_t size) {
    if (!getcwd(out, size)) snprintf(out, size, ".");
}
}  // namespace

bool ryLockTake(char* error, size_t errorSize) {
    char folder[1024];
    folderName(folder, sizeof folder);
    // Opening an existing file changes nothing in it; only the holder writes.
    int fd = open(LOCK_FILE_NAME, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        snprintf(error, errorSize, "ERROR: can't open the lock file '%s/%s': %s", folder, LOCK_FILE_NAME,
                 strerror(errno));
        return false;
    }
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int failure = errno;
        if (failure == EWOULDBLOCK) {
            char text[32] = {};
            ssize_t n = pread(fd, text, sizeof text - 1, 0);
            long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
            char holder[48] = "";
            if (pid > 0) snprintf(holder, sizeof holder, " (process %ld)", pid);
            snprintf(error, errorSize,
                     "ERROR: another server%s is running in the folder '%s' (it holds %s); "
                     "one server per folder",
                     holder, folder, LOCK_FILE_NAME);
        } else {
            snprintf(error, errorSize, "ERROR: can't lock '%s/%s': %s", folder, LOCK_FILE_NAME, strerror(failure));
        }
        close(fd);
        return false;
    }
    // The holder's id, for the message of the next server that tries.
    char text[32];
    int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) < 0) {
        // The id is only a courtesy; the lock holds without it.
    }
    lockFd = fd;
    return true;
}
