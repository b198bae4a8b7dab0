#include "console/headless.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console/commands.h"
#include "net/socket.h"

namespace {
int inputFd = -1;
// A regular file or /dev/null cannot join an epoll set; it never blocks
// either, so it is read on every pass instead of on readiness.
bool inputPollable = true;
char pending[4096];
size_t pendingLength = 0;
bool discardingLongLine = false;

void answer(const char* text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

bool canPoll(int fd) {
    int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return true;
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    bool ok = epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0;
    close(set);
    return ok;
}

// Takes one complete line out of the pending input into `line`.
bool takeLine(char* line, size_t size) {
    char* end = static_cast<char*>(memchr(pending, '\n', pendingLength));
    if (!end) return false;
    size_t n = static_cast<size_t>(end - pending);
    size_t copy = n < size - 1 ? n : size - 1;
    std::memcpy(line, pending, copy);
    line[copy] = 0;
    if (copy > 0 && line[copy - 1] == '\r') line[copy - 1] = 0;
    std::memmove(pending, end + 1, pendingLength - n - 1);
    pendingLength -= n + 1;
    return true;
}

void stopListening() {
    if (inputPollable) rySocketUnwatch(inputFd);
    inputFd = -1;
}

void readInput() {
    if (inputFd < 0) return;
    if (inputPollable) {
        if (!rySocketIsReady(inputFd)) return;
        rySocketClearReady(inputFd);
    }
    if (pendingLength == sizeof pending) {
        // A line longer than the buffer is dropped whole.
        pendingLength = 0;
        discardingLongLine = true;
    }
    ssize_t n = read(inputFd, pending + pendingLength, sizeof pending - pendingLength);
    if (n <= 0) {
        // End of input does not stop the server; it only stops listening. A
        // last line without its line break still counts.
        if (pendingLength > 0 && pendingLength < sizeof pending && !discardingLongLine) pending[pendingLength++] = '\n';
        stopListening();
        return;
    }
    pendingLength += static_cast<size_t>(n);
    if (discardingLongLine) {
        char* end = static_cast<char*>(memchr(pending, '\n', pendingLength));
        if (!end) {
            pendingLength = 0;
            return;
        }
        size_t skip = static_cast<size_t>(end - pending) + 1;
        std::memmove(pending, pending + skip, pendingLength - skip);
        pendingLength -= skip;
        discardingLongLine = false;
    }
}

void emitLine(void*, const char* text) { answer(text); }
}  // namespace

void ryHeadlessStart(int fd) {
    inputFd = fd;
    pendingLength = 0;
    discardingLongLine = false;
    inputPollable = canPoll(fd);
    if (inputPollable) rySocketWatch(fd);
}

bool ryHeadlessTakeEvent() {
    char line[4096];
    if (!takeLine(line, sizeof line)) {
        readInput();
        if (!takeLine(line, sizeof line)) return false;
    }
    ryHeadlessCommand(line);
    return true;
}

void ryHeadlessStop() {
    if (inputFd >= 0) stopListening();
}

void ryHeadlessCommand(const char* line) {
    CommandReply reply{};
    reply.emit = emitLine;
    // A terminal shows a failure's reason as it is.
    if (!ryCommandRun(line, reply)) answer(reply.reason);
}
