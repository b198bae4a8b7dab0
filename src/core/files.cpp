#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
int faultAfter[FILE_OP_COUNT];
int faultErrno[FILE_OP_COUNT];

// True when this call of op is the one a test asked to fail; errno is then set.
bool faulted(FileOp op) {
    int i = static_cast<int>(op);
    if (faultAfter[i] <= 0 || --faultAfter[i] > 0) return false;
    errno = faultErrno[i];
    return true;
}

int openFile(const char* name, int flags, mode_t mode) {
    if (faulted(FileOp::Open)) return -1;
    return open(name, flags, mode);
}

int syncFile(int fd) {
    if (faulted(FileOp::Fsync)) return -1;
    return fsync(fd);
}

// 0 once every byte is written, otherwise the errno.
int writeAll(int fd, const void* bytes, uint32_t length) {
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    uint32_t left = length;
    do {
        if (faulted(FileOp::Write)) return errno;
        ssize_t n = left > 0 ? write(fd, at, left) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0 && left > 0) return EIO;
        at += n;
        left -= static_cast<uint32_t>(n);
    } while (left > 0);
    return 0;
}

// The temporary file, created new: O_EXCL never opens what is already
// there and never follows a link. What holds the name (the temporary file of
// a save that a crash cut short, or something planted) is taken away first;
// unlink removes a link itself, never the file it names.
int createTemporary(const char* temporary) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
        if (unlink(temporary) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

// A rename is durable only once the folder that holds the name is flushed.
int syncFolder(const char* fileName) {
    char folder[512] = ".";
    if (const char* slash = strrchr(fileName, '/')) {
        size_t n = slash == fileName ? 1 : static_cast<size_t>(slash - fileName);
        if (n >= sizeof folder) return ENAMETOOLONG;
        std::memcpy(folder, fileName, n);
        folder[n] = 0;
    }
    int fd = openFile(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    int error = syncFile(fd) != 0 ? errno : 0;
    close(fd);
    return error;
}
}  // namespace

void ryFilesFailAt(FileOp op, int nth, int errorNumber) {
    int i = static_cast<int>(op);
    if (i < 0 || i >= FILE_OP_COUNT) return;
    faultAfter[i] = nth;
    faultErrno[i] = errorNumber;
}

void ryFilesClearFaults() {
    for (int i = 0; i < FILE_OP_COUNT; ++i) faultAfter[i] = faultErrno[i] = 0;
}

int ryFilesWriteDurable(const char* fileName, const void* bytes, uint32_t length) {
    char temporary[512];
    int n = snprintf(temporary, sizeof temporary, "%s.tmp", fileName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temporary) return ENAMETOOLONG;
    int fd = createTemporary(temporary);
    if (fd < 0) return errno;
    int error = writeAll(fd, bytes, length);
    if (error == 0 && syncFile(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && (faulted(FileOp::Rename) || rename(temporary, fileName) != 0)) error = errno;
    if (error != 0) {
        unlink(temporary);
        return error;
    }
    return syncFolder(fileName);
}

int ryFilesAppend(const char* fileName, const void* bytes, uint32_t length) {
    // Non-blocking, so that a FIFO in the file's place fails instead of
    // waiting for a reader; a regular file ignores the flag.
    int fd = openFile(fileName, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int error = writeAll(fd, bytes, length);
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

ContentOpen ryFilesOpenRegular(const char* fileName, FILE** file) {
    *file = nullptr;
    // Opening a FIFO to read waits for a writer unless it is non-blocking.
    int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return ContentOpen::CannotOpen;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ContentOpen::NotRegular;
    }
    *file = fdopen(fd, "rb");
    if (!*file) {
        close(fd);
        return ContentOpen::CannotOpen;
    }
    return ContentOpen::Ok;
}
