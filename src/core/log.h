// Four append-only event logs in the working folder, one line per event,
// and beside them the admin log (who changed what through the admin socket)
// in the same line format.
#pragma once
#include <cstdint>

enum LogChannel : int { LOG_SOCKET = 0, LOG_CLIENT = 1, LOG_GAME = 2, LOG_CHAT = 3 };

void ryLog(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ryLogLine(int channel, const char* text);
// A line of ryZubServerAdmin.log. It is no channel of the console's view.
void ryLogAdminLine(const char* text);
// A copy of every line for the operator console to show; none by default.
using LogTap = void (*)(int channel, const char* text);
void ryLogSetTap(LogTap tap);
// Every event log line also goes to standard output (the journal, under a
// service manager) as "<P>channel: text", channel one of socket, client,
// game, chat, and P a syslog priority: 3 for a line that reports a failure,
// 6 otherwise. The files are written as before. A failed write is ignored.
void ryLogSetStdout(bool on);
// A failure line: it starts with "!!!" or holds "ERROR", "error", "failed",
// "Can't" or "can't" (the words the server's failure lines are made with).
bool ryLogIsFailure(const char* text);
// Local time of t (0 = now) as "hh:mm:ss"; the buffer is reused by the next call.
const char* ryTimeText(int32_t t);
