#include "core/log.h"

#include <cstdarg>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/clock.h"

namespace {
const char* const logFiles[4] = {"ryZubServerSocket.log", "ryZubServerClient.log", "ryZubServerGame.log",
                                 "ryZubServerChat.log"};
constexpr const char* ADMIN_LOG_FILE = "ryZubServerAdmin.log";
char logText[1056];
char timeText[32];
const char* const channelNames[4] = {"socket", "client", "game", "chat"};
LogTap logTap = nullptr;
bool toStdout = false;
char stdoutLine[sizeof logText + 16];

// One write to descriptor 1, no stdio buffer: the line is out whole or not
// at all. Control characters become spaces, so text from a client can't
// start a line of its own with a priority of its choosing.
void writeStdout(int channel, const char* text) {
    int n = snprintf(stdoutLine, sizeof stdoutLine - 1, "<%c>%s: ", ryLogIsFailure(text) ? '3' : '6',
                     channelNames[channel]);
    size_t length = static_cast<size_t>(n);
    for (const char* c = text; *c && length < sizeof stdoutLine - 1; ++c)
        stdoutLine[length++] = static_cast<unsigned char>(*c) < 32 ? ' ' : *c;
    stdoutLine[length++] = '\n';
    ssize_t written = write(STDOUT_FILENO, stdoutLine, length);
    (void)written;
}
}  // namespace

void ryLogSetTap(LogTap tap) { logTap = tap; }
void ryLogSetStdout(bool on) { toStdout = on; }

bool ryLogIsFailure(const char* text) {
    if (strncmp(text, "!!!", 3) == 0) return true;
    static const char* const words[] = {"ERROR", "error", "failed", "Can't", "can't"};
    for (const char* word : words)
        if (strstr(text, word)) return true;
    return false;
}

void ryLog(int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(logText, sizeof logText, format, args);
    va_end(args);
    if (n < 0) return;
    ryLogLine(channel, logText);
}

namespace {
void appendLine(const char* fileName, const char* text) {
    FILE* f = fopen(fileName, "ab");
    if (!f) return;
    // The date is read before the time, so a line written across midnight may
    // carry the old date with the new time, as it always has.
    char dateText[32];
    time_t now = ryCalendarNow();
    tm local;
    localtime_r(&now, &local);
    snprintf(dateText, sizeof dateText, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100);
    fprintf(f, "%s - %s > %s\r\n", dateText, ryTimeText(0), text);
    fclose(f);
}
}  // namespace

void ryLogLine(int channel, const char* text) {
    if (channel < 0 || channel > 3) return;
    if (logTap) logTap(channel, text);
    if (toStdout) writeStdout(channel, text);
    appendLine(logFiles[channel], text);
}

void ryLogAdminLine(const char* text) { appendLine(ADMIN_LOG_FILE, text); }

const char* ryTimeText(int32_t t) {
    time_t when = t == 0 ? ryCalendarNow() : static_cast<time_t>(t);
    tm local;
    localtime_r(&when, &local);
    snprintf(timeText, sizeof timeText, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return timeText;
}
