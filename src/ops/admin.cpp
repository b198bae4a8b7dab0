#include "ops/admin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/commands.h"
#include "core/clock.h"
#include "core/log.h"
#include "net/socket.h"
#include "ops/text.h"

namespace {
// Room for the longest line with its CR LF.
constexpr size_t INPUT_SIZE = ADMIN_LINE_MAX + 2;

struct Connection {
    int fd;  // -1: free
    uint32_t uid;
    int32_t pid;
    uint32_t lastActive;
    bool lineWaiting;  // a whole line is in the input
    bool overflowed;   // the answer did not fit: closed once the command ends
    bool broken;       // a send failed
    bool writeWatched;
    uint32_t inputLength;
    uint32_t outputStart;
    uint32_t outputLength;
    uint8_t input[INPUT_SIZE];
    uint8_t output[ADMIN_OUTPUT_SIZE];
};

struct AdminState {
    int listenFd;
    int active;
    dev_t device;  // the socket file we made, told apart from one made later
    ino_t inode;
    char path[sizeof(sockaddr_un::sun_path)];
    Connection connections[ADMIN_CONNECTIONS_MAX];
};
AdminState admin = {-1, 0, 0, 0, {}, {}};

// A command line for the admin log: control bytes of the answer could
// otherwise forge lines of their own.
char logText[ADMIN_LINE_MAX + 1024];

bool fillAddress(const char* path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path, length + 1);
    return true;
}

void setWriteWatch(Connection& c, bool wanted) {
    if (c.writeWatched == wanted) return;
    rySocketWatchWritable(c.fd, wanted);
    c.writeWatched = wanted;
}

void closeConnection(Connection& c) {
    rySocketUnwatch(c.fd);
    close(c.fd);
    c.fd = -1;
    --admin.active;
}

// Sends what waits, as far as the socket takes it now.
void flushOutput(Connection& c) {
    while (c.outputLength > 0) {
        ssize_t n = send(c.fd, c.output + c.outputStart, c.outputLength, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.outputStart += static_cast<uint32_t>(n);
            c.outputLength -= static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.broken = true;
        break;
    }
    if (c.outputLength == 0) c.outputStart = 0;
    setWriteWatch(c, c.outputLength > 0 && !c.broken);
}

void appendBytes(Connection& c, const char* bytes, size_t length) {
    if (c.overflowed || c.broken) return;
    if (c.outputStart + c.outputLength + length > ADMIN_OUTPUT_SIZE) {
        // A long answer to a reader that keeps up goes out as it is made.
        flushOutput(c);
        if (c.outputLength > 0 && c.outputStart > 0) {
            std::memmove(c.output, c.output + c.outputStart, c.outputLength);
            c.outputStart = 0;
        }
        if (c.outputStart + c.outputLength + length > ADMIN_OUTPUT_SIZE) {
            c.overflowed = true;
            return;
        }
    }
    std::memcpy(c.output + c.outputStart + c.outputLength, bytes, length);
    c.outputLength += static_cast<uint32_t>(length);
}

// One line of output: control bytes become '?', and a line that would read
// as the end of the reply gets a space in front.
void appendLine(Connection& c, const char* text, size_t length) {
    if ((length == 2 && std::memcmp(text, "ok", 2) == 0) || (length >= 6 && std::memcmp(text, "error:", 6) == 0))
        appendBytes(c, " ", 1);
    char chunk[256];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        chunk[used++] = (b < 0x20 && b != '\t') || b == 0x7f ? '?' : static_cast<char>(b);
        if (used == sizeof chunk) {
            appendBytes(c, chunk, used);
            used = 0;
        }
    }
    chunk[used++] = '\n';
    appendBytes(c, chunk, used);
}

void emitText(void* context, const char* text) {
    Connection& c = *static_cast<Connection*>(context);
    for (;;) {
        const char* end = strchr(text, '\n');
        size_t length = end ? static_cast<size_t>(end - text) : strlen(text);
        // A CR LF break inside the text is one line break here.
        size_t shown = length > 0 && text[length - 1] == '\r' ? length - 1 : length;
        appendLine(c, text, shown);
        if (!end) return;
        text = end + 1;
    }
}

// Why the line can't be a command, or nullptr when it can.
const char* refusal(const uint8_t* line, size_t length) {
    for (size_t i = 0; i < length;) {
        uint8_t b = line[i];
        if (b == 0) return "NUL byte in the line";
        if (b < 0x80) {
            if ((b < 0x20 && b != '\t') || b == 0x7f) return "control character in the line";
            ++i;
            continue;
        }
        // UTF-8: the lead byte tells the length; no overlong forms, no
        // surrogates, nothing past U+10FFFF.
        size_t extra;
        uint32_t low = 0x80, high = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            extra = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            extra = 2;
            if (b == 0xe0) low = 0xa0;
            if (b == 0xed) high = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            extra = 3;
            if (b == 0xf0) low = 0x90;
            if (b == 0xf4) high = 0x8f;
        } else {
            return "the line is not UTF-8 text";
        }
        if (i + extra >= length) return "the line is not UTF-8 text";
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t next = line[i + k];
            uint32_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xbf;
            if (next < lo || next > hi) return "the line is not UTF-8 text";
        }
        i += extra + 1;
    }
    return nullptr;
}

void logChange(const Connection& c, const char* line, const CommandReply& reply) {
    // The reason is the command's own text; it is kept on one line.
    char reason[sizeof reply.reason];
    snprintf(reason, sizeof reason, "%s", reply.reason);
    ryTextBlankControls(reason, strlen(reason));
    snprintf(logText, sizeof logText, "Admin command from uid %ld pid %ld : %s -> %s%s",
             c.uid == static_cast<uint32_t>(-1) ? -1L : static_cast<long>(c.uid), static_cast<long>(c.pid), line,
             reply.failed ? "error: " : "ok", reply.failed ? reason : "");
    ryLogAdminLine(logText);
}

void answerFinal(Connection& c, bool ok, const char* reason) {
    if (ok) {
        appendBytes(c, "ok\n", 3);
        return;
    }
    char text[600];
    int n = snprintf(text, sizeof text, "error: %s", reason);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    // The reason stays on the final line whatever it holds.
    ryTextBlankControls(text, length);
    appendBytes(c, text, length);
    appendBytes(c, "\n", 1);
}

// Runs the first whole line of the input and takes it out.
void runOneLine(Connection& c) {
    uint8_t* end = static_cast<uint8_t*>(memchr(c.input, '\n', c.inputLength));
    if (!end) {
        c.lineWaiting = false;
        return;
    }
    size_t taken = static_cast<size_t>(end - c.input) + 1;
    size_t length = taken - 1;
    if (length > 0 && c.input[length - 1] == '\r') --length;
    char line[INPUT_SIZE];
    std::memcpy(line, c.input, length);
    line[length] = 0;
    std::memmove(c.input, c.input + taken, c.inputLength - taken);
    c.inputLength -= static_cast<uint32_t>(taken);
    c.lineWaiting = memchr(c.input, '\n', c.inputLength) != nullptr;

    if (length > ADMIN_LINE_MAX) {
        answerFinal(c, false, "line too long");
        c.overflowed = true;  // closed once the answer is sent
        return;
    }
    if (const char* why = refusal(reinterpret_cast<uint8_t*>(line), length)) {
        answerFinal(c, false, why);
        return;
    }
    CommandReply reply = {emitText, &c, false, {}};
    const OperatorCommand* row = ryCommandFind(line);
    bool ok = ryCommandRun(line, reply);
    answerFinal(c, ok, reply.reason[0] ? reply.reason : "the command failed");
    if (row && row->changes) logChange(c, line, reply);
}

// Reads what waits; false once the connection is to be closed.
bool readInput(Connection& c) {
    if (c.inputLength == INPUT_SIZE) return true;  // whole lines wait to be run first
    ssize_t n;
    do {
        n = recv(c.fd, c.input + c.inputLength, INPUT_SIZE - c.inputLength, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
        // The peer sent all it had: its whole lines are answered as far as
        // the socket takes the answers now, then the connection ends.
        while (c.lineWaiting && !c.overflowed) runOneLine(c);
        flushOutput(c);
        return false;
    }
    c.inputLength += static_cast<uint32_t>(n);
    c.lastActive = serverTime;
    c.lineWaiting = memchr(c.input, '\n', c.inputLength) != nullptr;
    if (!c.lineWaiting && c.inputLength == INPUT_SIZE) {
        // No line break within the limit: the line can't be taken whole.
        answerFinal(c, false, "line too long");
        flushOutput(c);
        return false;
    }
    return true;
}

void refuse(int fd) {
    static const char text[] = "error: too many admin connections\n";
    if (send(fd, text, sizeof text - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // Closed anyway; the peer sees the end of the connection.
    }
    close(fd);
}

void acceptWaiting() {
    // A few per pass: a flood of connections can't hold up the loop.
    for (int i = 0; i <= ADMIN_CONNECTIONS_MAX; ++i) {
        int fd = accept4(admin.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) rySocketClearReady(admin.listenFd);
            return;
        }
        Connection* slot = nullptr;
        for (Connection& c : admin.connections)
            if (c.fd < 0) {
                slot = &c;
                break;
            }
        if (!slot) {
            refuse(fd);
            continue;
        }
        ucred peer = {};
        socklen_t peerLength = sizeof peer;
        bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0;
        slot->fd = fd;
        slot->uid = known ? static_cast<uint32_t>(peer.uid) : static_cast<uint32_t>(-1);
        slot->pid = known ? static_cast<int32_t>(peer.pid) : -1;
        slot->lastActive = serverTime;
        slot->lineWaiting = slot->overflowed = slot->broken = slot->writeWatched = false;
        slot->inputLength = slot->outputStart = slot->outputLength = 0;
        rySocketWatch(fd);
        ++admin.active;
    }
}

// What is at `path` before the socket is made there: nothing, or a socket
// that nobody answers on, is fine (the latter is removed).
bool clearStaleSocket(const char* path, const sockaddr_un& address, char* error, size_t errorSize) {
    struct stat info;
    if (lstat(path, &info) != 0) {
        if (errno == ENOENT) return true;
        snprintf(error, errorSize, "ERROR: can't use the admin socket path '%s': %s", path, strerror(errno));
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        snprintf(error, errorSize, "ERROR: '%s' exists and is not a socket; the admin socket can't be made there",
                 path);
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        snprintf(error, errorSize, "ERROR: can't check the admin socket '%s': %s", path, strerror(errno));
        return false;
    }
    int result = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int failure = errno;
    close(probe);
    if (result != 0 && failure == ECONNREFUSED) {
        // Left by a server that died: nobody listens on it.
        if (unlink(path) == 0) return true;
        snprintf(error, errorSize, "ERROR: can't remove the stale admin socket '%s': %s", path, strerror(errno));
        return false;
    }
    if (result == 0 || failure == EAGAIN) {
        snprintf(error, errorSize, "ERROR: another server answers on the admin socket '%s'", path);
        return false;
    }
    snprintf(error, errorSize, "ERROR: can't check the admin socket '%s': %s", path, strerror(failure));
    return false;
}
}  // namespace

bool ryAdminParseMode(const char* text, unsigned* mode) {
    size_t length = strlen(text);
    if (length == 0 || length > 4) return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '7') return false;
        value = value * 8 + static_cast<unsigned>(text[i] - '0');
    }
    // The owner must reach it; others never may.
    if ((value & 0600) != 0600 || (value & ~0770u) != 0) return false;
    *mode = value;
    return true;
}

bool ryAdminStart(const char* path, unsigned mode, char* error, size_t errorSize) {
    for (Connection& c : admin.connections) c.fd = -1;
    admin.active = 0;
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        snprintf(error, errorSize, "ERROR: the admin socket path '%s' is empty or longer than %zu bytes", path,
                 sizeof address.sun_path - 1);
        return false;
    }
    if (!clearStaleSocket(path, address, error, errorSize)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(error, errorSize, "ERROR: can't create the admin socket: %s", strerror(errno));
        return false;
    }
    // The file is made with the mode at once: there is no moment in which a
    // wider mode lets someone in.
    mode_t previous = umask(static_cast<mode_t>(~mode & 0777));
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int failure = errno;
    umask(previous);
    struct stat info;
    if (bound != 0 || lstat(path, &info) != 0 || listen(fd, ADMIN_CONNECTIONS_MAX) != 0) {
        if (bound == 0) failure = errno;
        snprintf(error, errorSize, "ERROR: can't listen on the admin socket '%s': %s", path, strerror(failure));
        if (bound == 0) unlink(path);
        close(fd);
        return false;
    }
    admin.listenFd = fd;
    admin.device = info.st_dev;
    admin.inode = info.st_ino;
    snprintf(admin.path, sizeof admin.path, "%s", path);
    rySocketWatch(fd);
    return true;
}

void ryAdminService() {
    if (admin.listenFd < 0) return;
    if (rySocketIsReady(admin.listenFd)) acceptWaiting();
    if (admin.active == 0) return;
    int budget = ADMIN_COMMANDS_PER_PASS;
    for (Connection& c : admin.connections) {
        if (c.fd < 0) continue;
        bool open = true;
        if (rySocketIsReady(c.fd)) {
            rySocketClearReady(c.fd);
            if (c.outputLength > 0) flushOutput(c);
            open = !c.broken && readInput(c);
        }
        if (open && c.lineWaiting && budget > 0) {
            --budget;
            runOneLine(c);
            flushOutput(c);
        }
        if (open && !c.broken && !c.overflowed && serverTime - c.lastActive >= ADMIN_IDLE_MS) {
            answerFinal(c, false, "idle for too long");
            flushOutput(c);
            open = false;
        }
        if (!open || c.broken || c.overflowed) closeConnection(c);
    }
}

void ryAdminStop() {
    if (admin.listenFd < 0) return;
    for (Connection& c : admin.connections) {
        if (c.fd < 0) continue;
        flushOutput(c);
        closeConnection(c);
    }
    rySocketUnwatch(admin.listenFd);
    close(admin.listenFd);
    admin.listenFd = -1;
    // Only the file this server made: another may have taken the path since.
    struct stat info;
    if (lstat(admin.path, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == admin.device &&
        info.st_ino == admin.inode)
        unlink(admin.path);
}

int ryAdminConnectionCount() { return admin.active; }
