// The admin socket from an operator's side: one connection, command lines
// out, replies in. Used by zubctl and by the tests, so both read replies the
// same way.
#pragma once
#include <string>
#include <vector>

struct AdminReply {
    bool complete = false;           // a final line came
    bool ok = false;                 // it was "ok"
    std::vector<std::string> lines;  // the output before it
    std::string error;               // the REASON of "error: REASON"
};

class AdminConnection {
public:
    AdminConnection() = default;
    ~AdminConnection();
    AdminConnection(const AdminConnection&) = delete;
    AdminConnection& operator=(const AdminConnection&) = delete;

    // Connects to the socket at `path`; on failure `why` says why.
    bool connect(const std::string& path, std::string* why = nullptr);
    void close();
    int fd() const { return fd_; }
    bool isClosed() const { return closed_; }

    // Sends `line` and a line break, then reads the reply.
    bool command(const std::string& line, AdminReply& reply, int timeoutMs = 5000);
    bool sendRaw(const void* bytes, size_t length);
    // Reads until a final line; false when none came in time or the server
    // closed the connection first (reply.lines keeps what came).
    bool readReply(AdminReply& reply, int timeoutMs = 5000);
    // True when the server closes the connection within timeoutMs; what it
    // sent before is kept for readReply.
    bool closedWithin(int timeoutMs);

private:
    bool fill(int timeoutMs);
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};
