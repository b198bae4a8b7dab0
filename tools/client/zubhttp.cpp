/*
 * Performs one HTTP exchange over loopback with a blocking socket: connect, send the request,
 * collect bytes until the server closes or the deadline passes, then split out status, headers and
 * body. No length header is read, because the close ends the answer. A cut-off answer still parses
 * if its header block arrived whole.
 */
#include "client/zubhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "client/zubclient.h"

namespace {
// Blocking connect; -1 on any failure, with the socket closed.
int connectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to = ipv4Address("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has already closed give an error instead of SIGPIPE.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The server may answer and close before taking a long request whole.
        if (n <= 0) return done > 0;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Splits "HTTP/1.x NNN reason\r\nheaders\r\n\r\nbody".
bool parse(const std::string& raw, HttpAnswer& answer) {
    // Fails without the status line prefix or the blank line that ends the headers. "HTTP/1.1 404
    // Not Found" gives 404; a status that does not parse to a positive number fails.
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return false;
    size_t space = raw.find(' ');
    if (space == std::string::npos || space + 4 > raw.size()) return false;
    answer.status = std::atoi(raw.c_str() + space + 1);
    size_t firstLineEnd = raw.find("\r\n");
    // headers keeps each line's CRLF, the last one included. For "HTTP/1.1 200 OK\r\nA:
    // b\r\n\r\nx", firstLineEnd is 15 and end is 21, so headers is "A: b\r\n" and body is "x".
    answer.headers = raw.substr(firstLineEnd + 2, end + 2 - (firstLineEnd + 2));
    answer.body = raw.substr(end + 4);
    return answer.status > 0;
}
}  // namespace

std::string HttpAnswer::header(const std::string& name) const {
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t lineEnd = headers.find("\r\n", pos);
        if (lineEnd == std::string::npos) lineEnd = headers.size();
        size_t colon = headers.find(':', pos);
        // The name must match the whole text before the colon; a colon found on a later line fails
        // colon < lineEnd and is skipped. The first matching line wins.
        if (colon < lineEnd && colon - pos == name.size() && strncasecmp(headers.c_str() + pos, name.c_str(), name.size()) == 0) {
            size_t v = colon + 1;
            while (v < lineEnd && headers[v] == ' ') ++v;
            return headers.substr(v, lineEnd - v);
        }
        pos = lineEnd + 2;
    }
    return {};
}

bool zubHttpExchange(uint16_t port, const std::string& request, HttpAnswer& answer, int timeoutMs) {
    // Reset first, so every failure leaves status 0.
    answer = HttpAnswer{};
    int fd = connectLoopback(port);
    if (fd < 0) return false;
    bool sent = sendAll(fd, request);
    std::string raw;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[16384];
    while (sent) {
        int left = zubRemainingMs(deadline);
        if (left == 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout loops back to the deadline check, which then ends the loop; a poll error
        // is retried.
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the server's close, which ends the answer.
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return parse(raw, answer);
}

bool zubHttpGet(uint16_t port, const std::string& path, HttpAnswer& answer, int timeoutMs) {
    return zubHttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", answer,
                           timeoutMs);
}
