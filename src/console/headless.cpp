#include "console/headless.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console/actions.h"
#include "net/socket.h"
#include "records/stats.h"

namespace {
int inputFd = -1;
char pending[4096];
size_t pendingLength = 0;
bool discardingLongLine = false;

void answer(const char* text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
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

void readInput() {
    if (inputFd < 0 || !rySocketIsReady(inputFd)) return;
    rySocketClearReady(inputFd);
    if (pendingLength == sizeof pending) {
        // A line longer than the buffer is dropped whole.
        pendingLength = 0;
        discardingLongLine = true;
    }
    ssize_t n = read(inputFd, pending + pendingLength, sizeof pending - pendingLength);
    if (n <= 0) {
        // End of input does not stop the server; it only stops listening.
        rySocketUnwatch(inputFd);
        inputFd = -1;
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

bool startsWithWord(const char* line, const char* word, const char** rest) {
    size_t n = strlen(word);
    if (strncmp(line, word, n) != 0 || (line[n] != 0 && line[n] != ' ')) return false;
    *rest = line[n] == ' ' ? line + n + 1 : line + n;
    return true;
}
}  // namespace

void ryHeadlessStart(int fd) {
    inputFd = fd;
    pendingLength = 0;
    rySocketWatch(fd);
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
    if (inputFd >= 0) rySocketUnwatch(inputFd);
    inputFd = -1;
}

void ryHeadlessCommand(const char* line) {
    while (*line == ' ') ++line;
    const char* rest = nullptr;
    if (*line == 0) return;
    if (startsWithWord(line, "quit", &rest)) {
        answer("Stopping the server.");
        ryActionQuit();
    } else if (startsWithWord(line, "status", &rest)) {
        ryStatsShowStatus();
        for (const auto& text : statusTexts) answer(text);
    } else if (startsWithWord(line, "message", &rest)) {
        ryActionBroadcastText(rest);
        answer("Message posted !");
    } else if (startsWithWord(line, "help", &rest)) {
        answer("Commands:\n"
               "  message TEXT   the server text to every player (\\n for a line break)\n"
               "  status         the five status texts\n"
               "  quit           orderly shutdown\n"
               "  help           this list");
    } else {
        answer("Unknown command; type help for the list.");
    }
}
