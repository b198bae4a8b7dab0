/*
 * Test-side client for the server: functions that lay out request messages at fixed byte offsets,
 * a TCP client, a UDP socket, and a runner that starts the server as a child process. Messages are
 * built unstamped and get their header stamp from ryMsgStamp only when sent, so tests can change
 * fields before that. ZubClient feeds received bytes through ryTcpReassemble, whose callback
 * onMessage queues each whole message, and next, await, silentFor and login all take from that
 * queue through pump. ServerProcess starts the binary with piped standard streams and returns once
 * its TCP port accepts connections.
 */
#include "client/zubclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <fstream>

#include "core/bytes.h"
#include "net/checksum.h"
#include "net/framing.h"
#include "net/message.h"

namespace {
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(const char* address, uint16_t port) { return ipv4Address(address, port); }
}  // namespace

// Clamped to zero so a past deadline hands poll zero, never a negative value, which poll would
// take as waiting forever. Parts of a millisecond are dropped, so 0.9 ms left reads as 0.
int zubRemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

sockaddr_in ipv4Address(const char* address, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Header readers: type at offset 0, length at 2, id at 4; each returns 0 when the bytes are too
// short to hold it.
uint16_t Message::type() const { return bytes.size() >= 2 ? ryLoad16(bytes.data(), 0) : 0; }
uint16_t Message::length() const { return bytes.size() >= 4 ? ryLoad16(bytes.data(), 2) : 0; }
uint32_t Message::id() const { return bytes.size() >= 8 ? ryLoad32(bytes.data(), 4) : 0; }
// Field readers return 0 rather than read past the received bytes.
uint32_t Message::u32(size_t offset) const { return offset + 4 <= bytes.size() ? ryLoad32(bytes.data(), offset) : 0; }
uint16_t Message::u16(size_t offset) const { return offset + 2 <= bytes.size() ? ryLoad16(bytes.data(), offset) : 0; }
// Reads up to width bytes, stopping at a zero byte or the buffer's end, so a 16-byte field holding
// "bob" and zeros gives "bob".
std::string Message::text(size_t offset, size_t width) const {
    std::string s;
    for (size_t i = offset; i < offset + width && i < bytes.size() && bytes[i] != 0; ++i)
        s.push_back(static_cast<char>(bytes[i]));
    return s;
}

// The buffer is never shorter than 12 bytes, even when the declared length is, so a message
// claiming length 8 still carries 12 bytes.
std::vector<uint8_t> buildMessage(uint16_t type, uint16_t length, uint32_t id) {
    std::vector<uint8_t> msg(length < 12 ? 12 : length, 0);
    ryMsgSetHeader(msg.data(), type, length, id);
    return msg;
}

// Pads with zeros up to width and cuts a longer name; at() throws if the field runs past the
// buffer.
void putName(std::vector<uint8_t>& msg, size_t offset, const std::string& name, size_t width) {
    for (size_t i = 0; i < width; ++i) msg.at(offset + i) = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
}
void put16(std::vector<uint8_t>& msg, size_t offset, uint16_t v) { ryStore16(msg.data(), offset, v); }
void put32(std::vector<uint8_t>& msg, size_t offset, uint32_t v) { ryStore32(msg.data(), offset, v); }

std::vector<uint8_t> stamped(std::vector<uint8_t> msg) {
    ryMsgStamp(msg.data());
    return msg;
}

std::vector<uint8_t> standardMsg(uint16_t type, uint32_t value) {
    std::vector<uint8_t> msg(MSG_HEADER_SIZE);
    ryBuildStandardMsg(msg.data(), type, value);
    return msg;
}

// Valid only when the buffer holds at least a header, its size equals the length it declares, and
// the checksum at offset 8 matches the one computed over it.
bool checksumValid(const Message& m) {
    return m.bytes.size() >= MSG_HEADER_SIZE && m.bytes.size() == m.length() &&
           ryMsgChecksum(m.bytes.data()) == m.u32(8);
}

std::vector<uint8_t> loginMsg(const std::string& name, uint16_t udpPort, uint16_t language, uint32_t version,
                              uint16_t length) {
    auto msg = buildMessage(MSG_LOGIN, length, 0);
    // Each field is written only when the declared length reaches its end, so shorter lengths give
    // logins that stop before the later fields.
    if (length >= 28) putName(msg, 12, name);
    if (length >= 32) put32(msg, 28, version);
    if (length >= 34) put16(msg, 32, udpPort);
    if (length >= 36) put16(msg, 34, language);
    return msg;
}

std::vector<uint8_t> chatCreateMsg(const std::string& name, uint16_t length) {
    auto msg = buildMessage(MSG_CHAT_CREATE, length, 0);
    if (length >= 28) putName(msg, 12, name);
    return msg;
}

// Text goes right after the header and is cut at the buffer's end; bytes it does not fill stay
// zero from buildMessage.
std::vector<uint8_t> chatTextMsg(const std::string& text, uint32_t id, uint16_t length) {
    auto msg = buildMessage(MSG_CHAT_TEXT, length, id);
    for (size_t i = 0; i < text.size() && 12 + i < msg.size(); ++i) msg[12 + i] = static_cast<uint8_t>(text[i]);
    return msg;
}

std::vector<uint8_t> gameCreateMsg(const std::string& name, uint8_t maxPlayers, const std::array<uint8_t, 4>& settings,
                                   uint16_t length) {
    auto msg = buildMessage(MSG_GAME_CREATE, length, 0);
    // Below 36 bytes the body stays all zero; otherwise the name starts at 12, maxPlayers sits at
    // 29 and the four settings bytes at 32 to 35.
    if (length >= 36) {
        putName(msg, 12, name);
        msg[29] = maxPlayers;
        for (size_t i = 0; i < 4; ++i) msg[32 + i] = settings[i];
    }
    return msg;
}

std::vector<uint8_t> vehicleMsg(uint8_t vehicle, uint16_t length) {
    auto msg = buildMessage(MSG_PLAYER_VEHICLE, length, 0);
    // Written only when the buffer has a byte past the header; the racer count at 14 below follows
    // the same rule.
    if (length > 12) msg[12] = vehicle;
    return msg;
}

std::vector<uint8_t> launchMsg(uint8_t racers, uint16_t length) {
    auto msg = buildMessage(MSG_RACE_LAUNCH, length, 0);
    if (length > 14) msg[14] = racers;
    return msg;
}

// Always 32 bytes; the progress floats are stored by their bit pattern, not converted to integers.
std::vector<uint8_t> finishMsg(uint32_t raceTime, uint32_t bestLap, float progressA, float progressB) {
    auto msg = buildMessage(MSG_RACE_FINISH, 32, 0);
    put32(msg, 16, raceTime);
    put32(msg, 20, bestLap);
    put32(msg, 24, std::bit_cast<uint32_t>(progressA));
    put32(msg, 28, std::bit_cast<uint32_t>(progressB));
    return msg;
}

// The sender id goes in the header's id field; race and sequence follow at 12 and 16 when the
// length leaves room.
std::vector<uint8_t> dynamicsMsg(uint32_t senderId, uint32_t race, uint32_t sequence, uint16_t length) {
    auto msg = buildMessage(MSG_RACE_DYNAMICS, length, senderId);
    if (length >= 16) put32(msg, 12, race);
    if (length >= 20) put32(msg, 16, sequence);
    return msg;
}

// Ports come from below the kernel's ephemeral range, so that a port handed
// out here is never taken meanwhile by some client's outgoing connection;
// each process starts at its own place so parallel tests rarely meet.
uint16_t freePort(bool udp) {
    // Ports 20000 to 31999.
    constexpr int FIRST = 20000, COUNT = 12000;
    // Static, so each call starts just past the port the previous call reached. For pid 1000 the
    // start is 7919000 mod 12000 = 11000, port 31000.
    static int next = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) % COUNT);
    for (int attempt = 0; attempt < COUNT; ++attempt) {
        uint16_t port = static_cast<uint16_t>(FIRST + next);
        next = (next + 1) % COUNT;
        int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in a = loopback("127.0.0.1", port);
        // Checked on all addresses, so a port held on any local interface counts as taken.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        // The test socket is closed before returning, so the port is not held and is only likely
        // to be free when the caller binds it.
        if (free) return port;
    }
    // 0 when no port in the range could be bound.
    return 0;
}

// socket -1 marks the client as unconnected for close, pump and localPort.
ZubClient::ZubClient() {
    std::memset(&channel_, 0, sizeof channel_);
    channel_.socket = -1;
}

ZubClient::~ZubClient() { close(); }

// Any earlier connection is dropped first; its reassembly state and queued messages are reset
// below.
bool ZubClient::connect(uint16_t port, const char* address) {
    close();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Set before the connect: the window the peer is offered follows it.
    if (receiveBuffer_ > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    // Binding to port 0 fixes only the local address and lets the kernel choose the port.
    if (!sourceAddress_.empty()) {
        sockaddr_in local = ipv4Address(sourceAddress_.c_str(), 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return false;
        }
    }
    sockaddr_in a = loopback(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    // Reassembly restarts from zero so no partial message of the previous connection is joined to
    // this one's bytes.
    std::memset(&channel_, 0, sizeof channel_);
    channel_.socket = fd;
    closed_ = false;
    queue_.clear();
    return true;
}

// Leaves closed_ as it is; with socket at -1, pump refuses all the same.
void ZubClient::close() {
    if (channel_.socket >= 0) ::close(channel_.socket);
    channel_.socket = -1;
}

uint16_t ZubClient::localPort() const {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (channel_.socket < 0 || getsockname(channel_.socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Loops until every byte is out, since send may take only part; MSG_NOSIGNAL turns a write to a
// closed peer into an error return instead of SIGPIPE.
bool ZubClient::sendRaw(const void* bytes, size_t length) {
    if (channel_.socket < 0) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t n = ::send(channel_.socket, p, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Taken by value, so the stamp is written into a copy and the caller's buffer stays unstamped.
bool ZubClient::send(std::vector<uint8_t> msg) {
    ryMsgStamp(msg.data());
    return sendRaw(msg.data(), msg.size());
}

// A header-only message carrying value in the id field.
bool ZubClient::sendStandard(uint16_t type, uint32_t value) { return send(buildMessage(type, 12, value)); }

// Called by ryTcpReassemble for each complete message, with self being the client that pump passed
// to it.
void ZubClient::onMessage(uint8_t* msg, void* self) {
    auto* client = static_cast<ZubClient*>(self);
    // With autoPong_ set, a PING with id 0 is answered at once and never queued, so it never
    // reaches next or await.
    if (client->autoPong_ && ryMsgType(msg) == MSG_PING && ryMsgId(msg) == 0) {
        client->sendStandard(MSG_PING, 0);
        return;
    }
    Message m;
    // Copies exactly the length the header declares.
    m.bytes.assign(msg, msg + ryMsgLength(msg));
    client->queue_.push_back(std::move(m));
}

// Returns false only once the connection is closed; a timeout with nothing to read returns true.
// One call does at most one recv but may queue any number of messages.
bool ZubClient::pump(int timeoutMs) {
    if (channel_.socket < 0 || closed_) return false;
    pollfd p = {channel_.socket, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    ssize_t n = recv(channel_.socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        // A negative result from reassembly is taken as a broken stream and ends the connection.
        if (ryTcpReassemble(&channel_, buffer, static_cast<int>(n), onMessage, this) < 0) closed_ = true;
        return !closed_;
    }
    // The peer's orderly close (0) or a real error closes the connection; EAGAIN and EINTR only
    // mean nothing was read this time.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
    return !closed_;
}

bool ZubClient::next(Message& out, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (queue_.empty()) {
        // The deadline check after pump ends the wait once time is up, even while the open
        // connection keeps returning true.
        if (!pump(zubRemainingMs(deadline)) || zubRemainingMs(deadline) == 0) break;
    }
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

// Earlier messages of other types stay queued in their order for later next or await calls; only
// the first match is removed.
bool ZubClient::await(uint16_t type, Message& out, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->type() == type) {
                out = std::move(*it);
                queue_.erase(it);
                return true;
            }
        }
        // Each round searches the whole queue again, including the messages pump just added.
        if (!pump(zubRemainingMs(deadline)) || zubRemainingMs(deadline) == 0) return false;
    }
}

// False as soon as any message is queued, including one queued before this call; a closed
// connection ends the wait early.
bool ZubClient::silentFor(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (queue_.empty() && zubRemainingMs(deadline) > 0)
        if (!pump(zubRemainingMs(deadline))) break;
    return queue_.empty();
}

// Messages that arrive before the close are still queued for next.
bool ZubClient::closedWithin(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed_ && zubRemainingMs(deadline) > 0) pump(zubRemainingMs(deadline));
    return closed_;
}

// The server's PING is taken out of the queue before a PING with id 0 is sent back.
bool ZubClient::answerGreeting(int timeoutMs) {
    Message ping;
    if (!await(MSG_PING, ping, timeoutMs)) return false;
    return sendStandard(MSG_PING, 0);
}

LoginReply ZubClient::login(const std::string& name, uint16_t udpPort, uint16_t language, uint32_t version,
                            int timeoutMs) {
    LoginReply result;
    if (!answerGreeting(timeoutMs)) return result;
    if (!send(loginMsg(name, udpPort, language, version))) return result;
    // The deadline starts again after the greeting, so a full login can take up to twice
    // timeoutMs.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Message m;
    // Messages of other types are taken off the queue and dropped while waiting.
    while (next(m, zubRemainingMs(deadline))) {
        uint16_t t = m.type();
        if (t == MSG_LOGIN) {
            result.ok = true;
            result.clientId = m.id();
            // The name is read from bytes 12 to 27 and the server's UDP port from offset 32.
            result.name = m.text(12, 16);
            result.serverUdpPort = m.u16(32);
            result.reply = std::move(m);
            return result;
        }
        // A refusal ends the wait at once; ok is not set and the refusing message is kept in
        // reply.
        if (t == MSG_BAD_VERSION || t == MSG_LOGIN_REFUSED || t == MSG_SERVER_FULL || t == MSG_SERVER_CLOSING) {
            result.reply = std::move(m);
            return result;
        }
    }
    // On timeout or close, ok is not set and reply is never assigned.
    return result;
}

ZubUdp::ZubUdp() = default;
ZubUdp::~ZubUdp() {
    if (fd_ >= 0) ::close(fd_);
}

// Binds to port 0 so the kernel picks a free port, then reads it back into port_.
bool ZubUdp::open(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // A 1 MiB receive buffer, so bursts sent to this socket are less likely to be dropped before
    // next reads them.
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a = loopback(address, 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    // The chosen port is only known after bind, and getsockname returns it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

bool ZubUdp::sendRaw(const void* bytes, size_t length, uint16_t serverPort, const char* address) {
    sockaddr_in to = loopback(address, serverPort);
    return sendto(fd_, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(length);
}

bool ZubUdp::send(std::vector<uint8_t> msg, uint16_t serverPort, const char* address) {
    ryMsgStamp(msg.data());
    return sendRaw(msg.data(), msg.size(), serverPort, address);
}

// Each message is stamped on its own, and all are sent back to back in the given order as one
// datagram.
bool ZubUdp::sendDatagram(const std::vector<std::vector<uint8_t>>& msgs, uint16_t serverPort, const char* address) {
    std::vector<uint8_t> datagram;
    // Copied per message, so msgs itself stays unstamped.
    for (auto msg : msgs) {
        ryMsgStamp(msg.data());
        datagram.insert(datagram.end(), msg.begin(), msg.end());
    }
    return sendRaw(datagram.data(), datagram.size(), serverPort, address);
}

// One datagram per call, returned whole even when it holds several messages; false on timeout or
// error.
bool ZubUdp::next(Message& out, int timeoutMs) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    out.bytes.assign(buffer, buffer + n);
    return true;
}

// True only when poll times out; a waiting datagram or a poll error gives false.
bool ZubUdp::silentFor(int timeoutMs) {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 0;
}

// Lines are separated by CRLF; extra is appended as is after the last one.
std::string testConfig(uint16_t tcpPort, uint16_t udpPort, const std::string& extra) {
    return "TCP_Port:" + std::to_string(tcpPort) + "\r\nUDP_Port:" + std::to_string(udpPort) +
           "\r\nNbPlayers:1024\r\nNbGames:512\r\nNbChats:512\r\n" + extra;
}

ServerProcess::~ServerProcess() { kill(); }

bool ServerProcess::start(const std::string& binary, const std::string& dir, const std::string& config,
                          uint16_t tcpPort, int timeoutMs) {
    dir_ = dir;
    mkdir(dir.c_str(), 0755);
    // An empty config leaves any file already in dir untouched.
    if (!config.empty()) std::ofstream(dir + "/ZubServer.cfg", std::ios::binary) << config;
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the server; dup2 onto 0, 1 and 2 clears that flag
    // on the copies, so only those survive exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    int err[2] = {-1, -1};
    if (captureStderr_ && pipe2(err, O_CLOEXEC) != 0) return false;
    // Stays -1 unless the child exits during start.
    startExitCode_ = -1;
    // Made before the fork: the child only calls what is safe there.
    std::vector<char*> args = {const_cast<char*>(binary.c_str()), const_cast<char*>("--headless"),
                               const_cast<char*>("--dir"), const_cast<char*>(dir.c_str())};
    for (const std::string& a : extraArguments_) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Entries of environment_ replace inherited ones with the same NAME= prefix and are appended
    // after the rest: with environment_ {"LANG=C"}, an inherited LANG is dropped.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& entry : environment_) {
            size_t nameEnd = entry.find('=');
            replaced = replaced || (nameEnd != std::string::npos && strncmp(*e, entry.c_str(), nameEnd + 1) == 0);
        }
        if (!replaced) env.push_back(*e);
    }
    for (const std::string& entry : environment_) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    // In the child, stdin, stdout and, when captured, stderr come from the pipes; otherwise stderr
    // is inherited.
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (err[1] >= 0) dup2(err[1], 2);
        // The descriptor limit sets both the soft and the hard limit, in the child only.
        if (descriptorLimit_ > 0) {
            rlimit limit = {static_cast<rlim_t>(descriptorLimit_), static_cast<rlim_t>(descriptorLimit_)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execve(binary.c_str(), args.data(), env.data());
        // Exit status 127 when exec fails; start then sees the child exit and records it.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    outputFd_ = out[0];
    // Nonblocking reads let output and errorOutput take what is there and return.
    fcntl(outputFd_, F_SETFL, O_NONBLOCK);
    if (err[0] >= 0) {
        ::close(err[1]);
        errorFd_ = err[0];
        fcntl(errorFd_, F_SETFL, O_NONBLOCK);
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Tries a TCP connect every 20 ms until one succeeds, the child exits, or the time runs out.
    while (zubRemainingMs(deadline) > 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback("127.0.0.1", tcpPort);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A child killed by a signal gives 128 plus the signal number, as a shell reports it.
            startExitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        usleep(20000);
    }
    return false;
}

// A partial write counts as failure.
bool ServerProcess::command(const std::string& line) {
    std::string text = line + "\n";
    return input_ >= 0 && write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ServerProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

// Reads everything available now and returns all output collected since start, not only the new
// part.
std::string ServerProcess::output() {
    char buffer[4096];
    ssize_t n;
    while (outputFd_ >= 0 && (n = read(outputFd_, buffer, sizeof buffer)) > 0) collected_.append(buffer, static_cast<size_t>(n));
    return collected_;
}

std::string ServerProcess::errorOutput() {
    char buffer[4096];
    ssize_t n;
    while (errorFd_ >= 0 && (n = read(errorFd_, buffer, sizeof buffer)) > 0)
        errorCollected_.append(buffer, static_cast<size_t>(n));
    return errorCollected_;
}

// Checks at least once even with timeoutMs 0, then every 10 ms; text found in earlier output
// matches again.
bool ServerProcess::waitOutput(const std::string& text, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        if (output().find(text) != std::string::npos) return true;
        usleep(10000);
    } while (zubRemainingMs(deadline) > 0);
    return false;
}

// -1 when the process was already reaped or did not exit in time; otherwise its exit code, or 128
// plus the signal, 137 for SIGKILL.
int ServerProcess::wait(int timeoutMs) {
    if (pid_ < 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    } while (zubRemainingMs(deadline) > 0);
    return -1;
}

void ServerProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // The blocking wait reaps the killed child so it is not left behind as a zombie.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The pipes are closed even when the process was already reaped; kill also runs from the
    // destructor.
    if (input_ >= 0) ::close(input_);
    if (outputFd_ >= 0) ::close(outputFd_);
    if (errorFd_ >= 0) ::close(errorFd_);
    input_ = outputFd_ = errorFd_ = -1;
}
