// The admin socket: operator commands as lines over a Unix domain stream
// socket in the working folder, protected by its file mode, served inside the
// loop like every other socket and never waited on. Remote operators reach it
// through ssh; there is no console over TCP.
//
// Protocol: UTF-8 text, one command per line (LF or CR LF). The reply is zero
// or more lines of output, then a final line "ok" or "error: REASON". An
// output line that would read as a final line ("ok", "error:...") is sent
// with one space in front, so a reply always ends where the reader thinks.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* ADMIN_SOCKET_DEFAULT = "zubserver.sock";
constexpr unsigned ADMIN_MODE_DEFAULT = 0600;
constexpr int ADMIN_CONNECTIONS_MAX = 16;
constexpr size_t ADMIN_LINE_MAX = 4096;        // bytes of one line, without its line break
constexpr size_t ADMIN_OUTPUT_SIZE = 65536;    // answer bytes a connection may leave unread
constexpr uint32_t ADMIN_IDLE_MS = 300000;     // a connection silent this long is closed
// Command lines run per loop pass over all connections together, so that a
// burst of commands can't hold up players and racers.
constexpr int ADMIN_COMMANDS_PER_PASS = 16;

// An --admin-mode value: octal, read and write for the owner, nothing for
// others (the group may be given access: 0660). False when it is not one.
bool ryAdminParseMode(const char* text, unsigned* mode);

// Creates the socket at `path` with `mode` and starts listening. A socket
// left there by a server that died is replaced; a socket that answers, or
// anything that is not a socket, is left alone and start-up fails. On
// failure returns false with the sentence for standard error in `error`.
bool ryAdminStart(const char* path, unsigned mode, char* error, size_t errorSize);
// One loop pass: accepts, reads, runs command lines, sends answers, closes
// idle connections. Costs no system call when nothing is ready.
void ryAdminService();
// Closes every connection and removes the socket file if it is still ours.
void ryAdminStop();
int ryAdminConnectionCount();
