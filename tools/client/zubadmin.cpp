/*
 * Talks to an admin socket over a Unix stream connection: a command is one line out, and its reply
 * is any number of output lines ended by "ok" or "error: REASON". Received bytes wait in pending_
 * between calls, so a reply's extra lines, or what came before a close, are read by the next
 * readReply. fill is the only place that receives, and it marks the connection closed once the
 * server ends it.
 */
#include "client/zubadmin.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/zubclient.h"

using Clock = std::chrono::steady_clock;

AdminConnection::~AdminConnection() { close(); }

bool AdminConnection::connect(const std::string& path, std::string* why) {
    close();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so the path must be at least one byte shorter
    // than the field.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        if (why) *why = "the path is empty or too long for a socket";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (why) *why = strerror(errno);
        close();
        return false;
    }
    closed_ = false;
    // Bytes left over from an earlier connection must not be read as part of this one's replies.
    pending_.clear();
    return true;
}

void AdminConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
}

bool AdminConnection::sendRaw(const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        if (fd_ < 0) return false;
        ssize_t n = send(fd_, p, length, MSG_NOSIGNAL);
        // An interrupted send is retried; any other failure, or a send of zero bytes, ends the
        // write.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool AdminConnection::command(const std::string& line, AdminReply& reply, int timeoutMs) {
    std::string text = line + "\n";
    return sendRaw(text.data(), text.size()) && readReply(reply, timeoutMs);
}

// Waits up to timeoutMs for more bytes; false on timeout or once closed.
bool AdminConnection::fill(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    // A timeout or a poll error leaves the connection open.
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        // The end, or a reset after the server closed with our bytes unread.
        ::close(fd_);
        fd_ = -1;
        closed_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
}

bool AdminConnection::readReply(AdminReply& reply, int timeoutMs) {
    reply = AdminReply{};
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t end;
        // Lines already buffered are used before waiting for more.
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line == "ok") {
                reply.complete = reply.ok = true;
                return true;
            }
            if (line.rfind("error: ", 0) == 0) {
                reply.complete = true;
                reply.error = line.substr(7);
                return true;
            }
            // Output lines are kept in order; a reply that never gets its final line keeps them,
            // with complete still false.
            reply.lines.push_back(line);
        }
        // The time left shrinks with each wait, so the whole reply shares one timeoutMs.
        if (!fill(zubRemainingMs(deadline))) return false;
    }
}

bool AdminConnection::closedWithin(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd_ >= 0) {
        int left = zubRemainingMs(deadline);
        // The loop ends when fill closes the descriptor or when the time runs out; data read
        // meanwhile stays in pending_.
        if (left == 0) return false;
        fill(left);
    }
    return true;
}
