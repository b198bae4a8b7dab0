#include "console/headless.h"

#include <strings.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console/actions.h"
#include "console/config.h"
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

const char* skipSpaces(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// The next word of the line into `word`; returns what follows it.
const char* nextWord(const char* p, char* word, size_t size) {
    p = skipSpaces(p);
    size_t n = 0;
    while (*p && *p != ' ' && *p != '\t') {
        if (n + 1 < size) word[n++] = *p;
        ++p;
    }
    word[n] = 0;
    return p;
}

// Strips blanks after the end of `text` in place.
void trimEnd(char* text) {
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = 0;
}

void printBox(const ActionBox& box) { answer(box.text); }

void commandInfoChat(const char* rest) {
    // Words longer than the buffers are cut, still long enough to meet the
    // action's own checks.
    char name[64];
    bool save = true;
    const char* after = nextWord(rest, name, sizeof name);
    if (strcmp(name, "--no-save") == 0) {
        save = false;
        after = nextWord(after, name, sizeof name);
    }
    char code[16];
    after = nextWord(after, code, sizeof code);
    char fileName[INFO_CHAT_FILE_MAX + 2];
    snprintf(fileName, sizeof fileName, "%s", skipSpaces(after));
    trimEnd(fileName);
    int language = code[0] ? ryLanguageIndex(code, static_cast<uint32_t>(strlen(code))) : LANGUAGE_NONE;
    if (language < 0) language = LANGUAGE_NONE;

    InfoChatAnswer result;
    ryActionCreateInfoChat(name, fileName, language, save, &result);
    printBox(result.box);
    if (result.saveFailed) printBox(result.saveBox);
}

void commandTimeout(const char* rest) {
    char word[16];
    nextWord(rest, word, sizeof word);
    if (strcasecmp(word, "on") == 0)
        answer(ryActionTimeoutOn());
    else if (strcasecmp(word, "off") == 0)
        answer(ryActionTimeoutOff());
    else
        answer("usage: timeout on | timeout off");
}

void commandHelp() {
    answer("Commands:\n"
           "  message TEXT                         the server text to every player (\\n for a line break)\n"
           "  infochat [--no-save] NAME LANG FILE  a new info chat room from a text file\n"
           "                                       (LANG: en fr ge sp it; FILE: the rest of the line)\n"
           "  timeout on | timeout off             the in-race UDP timeout at its setting, or off\n"
           "  status                               the five status texts\n"
           "  quit                                 orderly shutdown\n"
           "  help                                 this list");
}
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
    char command[32];
    const char* rest = nextWord(line, command, sizeof command);
    if (command[0] == 0) return;
    // The text of a message starts after exactly one space, so that leading
    // spaces the operator typed are kept.
    if (*rest == ' ') ++rest;
    if (strcasecmp(command, "quit") == 0) {
        answer(ryActionQuit());
    } else if (strcasecmp(command, "status") == 0) {
        const char* texts[5];
        ryActionStatus(texts);
        for (const char* text : texts) answer(text);
    } else if (strcasecmp(command, "message") == 0) {
        char text[SERVER_TEXT_MAX + 1];
        ryActionExpandBreaks(rest, text);
        answer(ryActionServerText(text));
    } else if (strcasecmp(command, "infochat") == 0) {
        commandInfoChat(rest);
    } else if (strcasecmp(command, "timeout") == 0) {
        commandTimeout(rest);
    } else if (strcasecmp(command, "help") == 0) {
        commandHelp();
    } else {
        answer("Unknown command; type help for the list.");
    }
}
