// The protocol from a client's side: the end-to-end tests and the load tool
// speak to the server only through this library. Framing and checksum are
// the server's own code.
#pragma once
#include <array>
#include <chrono>
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/socket.h"

struct Message {
    std::vector<uint8_t> bytes;
    uint16_t type() const;
    uint16_t length() const;
    uint32_t id() const;
    uint32_t u32(size_t offset) const;
    uint16_t u16(size_t offset) const;
    uint8_t u8(size_t offset) const { return bytes.at(offset); }
    std::string text(size_t offset, size_t width) const;  // up to the terminator
};

// Builds a message of `length` bytes with the header filled in; the checksum
// is stamped when it is sent.
std::vector<uint8_t> buildMessage(uint16_t type, uint16_t length, uint32_t id);
void putName(std::vector<uint8_t>& msg, size_t offset, const std::string& name, size_t width = 16);
void put16(std::vector<uint8_t>& msg, size_t offset, uint16_t v);
void put32(std::vector<uint8_t>& msg, size_t offset, uint32_t v);
// An IPv4 socket address from dotted text and a port in host order.
sockaddr_in ipv4Address(const char* address, uint16_t port);
// Milliseconds until `deadline`, 0 once it has passed: a poll timeout.
int zubRemainingMs(std::chrono::steady_clock::time_point deadline);
// A free loopback port for TCP and for UDP (bound to 0, then released).
uint16_t freePort(bool udp = false);

// The message with its checksum stamped: the bytes as they go on the wire.
std::vector<uint8_t> stamped(std::vector<uint8_t> msg);
// A header-only message as the server itself builds it, checksum included.
std::vector<uint8_t> standardMsg(uint16_t type, uint32_t value);
// A whole message whose length field matches its size and whose checksum
// is right.
bool checksumValid(const Message& m);

// Requests, unstamped like buildMessage. Fields that do not fit in a shorter
// `length` are left out; bytes the server does not read stay zero.
std::vector<uint8_t> loginMsg(const std::string& name, uint16_t udpPort = 0, uint16_t language = 0,
                              uint32_t version = 9, uint16_t length = 44);
std::vector<uint8_t> chatCreateMsg(const std::string& name, uint16_t length = 28);
std::vector<uint8_t> chatTextMsg(const std::string& text, uint32_t id, uint16_t length);
std::vector<uint8_t> gameCreateMsg(const std::string& name, uint8_t maxPlayers,
                                   const std::array<uint8_t, 4>& settings = {0, 0, 0, 0}, uint16_t length = 36);
std::vector<uint8_t> vehicleMsg(uint8_t vehicle, uint16_t length = 16);
std::vector<uint8_t> launchMsg(uint8_t racers, uint16_t length = 16);
std::vector<uint8_t> finishMsg(uint32_t raceTime, uint32_t bestLap, float progressA, float progressB);
// In-race dynamics (UDP): the race number at 12, the sequence at 16.
std::vector<uint8_t> dynamicsMsg(uint32_t senderId, uint32_t race, uint32_t sequence, uint16_t length = 40);

struct LoginReply {
    bool ok = false;
    Message reply;         // the MSG_LOGIN reply, or the refusal
    uint32_t clientId = 0;
    std::string name;
    uint16_t serverUdpPort = 0;
};

class ZubClient {
public:
    ZubClient();
    ~ZubClient();
    ZubClient(const ZubClient&) = delete;
    ZubClient& operator=(const ZubClient&) = delete;

    bool connect(uint16_t port, const char* address = "127.0.0.1");
    void close();
    int fd() const { return channel_.socket; }
    // The connection's own port (host order): the peer port the server logs.
    uint16_t localPort() const;

    // Stamps the checksum and sends the whole message.
    bool send(std::vector<uint8_t> msg);
    bool sendStandard(uint16_t type, uint32_t value);
    bool sendRaw(const void* bytes, size_t length);

    // The next message in arrival order, waiting up to timeoutMs.
    bool next(Message& out, int timeoutMs = 2000);
    // The first message of that type, waiting up to timeoutMs; messages of
    // other types stay queued in order.
    bool await(uint16_t type, Message& out, int timeoutMs = 2000);
    // True when nothing arrives within timeoutMs (queued messages count).
    bool silentFor(int timeoutMs);
    // True when the server closes the connection within timeoutMs; queued
    // and further messages are kept.
    bool closedWithin(int timeoutMs);
    bool isClosed() const { return closed_; }
    size_t queued() const { return queue_.size(); }

    // Answers the server's keep-alive pings (id 0) by itself instead of
    // queueing them.
    void setAutoPong(bool on) { autoPong_ = on; }
    // The kernel receive buffer (SO_RCVBUF) of the connections opened from
    // now on; 0 leaves the system's choice. A small one lets a client that
    // stops reading hold up the server's sends to it early.
    void setReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
    // The local address of the connections opened from now on ("127.0.0.2"
    // reaches the server from another source address on loopback); empty
    // leaves the system's choice.
    void setSourceAddress(const std::string& address) { sourceAddress_ = address; }

    // Greeting ping, its answer, and the login. Refusals come back with ok
    // false and the refusal in `reply`.
    LoginReply login(const std::string& name, uint16_t udpPort = 0, uint16_t language = 0,
                     uint32_t version = 9, int timeoutMs = 3000);
    bool answerGreeting(int timeoutMs = 2000);

    // Reads what is waiting without blocking; false once the connection is closed.
    bool pump(int timeoutMs = 0);

private:
    static void onMessage(uint8_t* msg, void* self);
    TcpChannel channel_;
    std::deque<Message> queue_;
    bool closed_ = false;
    bool autoPong_ = false;
    int receiveBuffer_ = 0;
    std::string sourceAddress_;
};

class ZubUdp {
public:
    ZubUdp();
    ~ZubUdp();
    ZubUdp(const ZubUdp&) = delete;
    ZubUdp& operator=(const ZubUdp&) = delete;

    // Binds a UDP socket to a free port on `address` (127.0.0.2 sends from
    // another source address on loopback).
    bool open(const char* address = "127.0.0.1");
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    bool send(std::vector<uint8_t> msg, uint16_t serverPort, const char* address = "127.0.0.1");
    // Several messages back to back in one datagram, each stamped.
    bool sendDatagram(const std::vector<std::vector<uint8_t>>& msgs, uint16_t serverPort,
                      const char* address = "127.0.0.1");
    bool sendRaw(const void* bytes, size_t length, uint16_t serverPort, const char* address = "127.0.0.1");
    bool next(Message& out, int timeoutMs = 2000);
    bool silentFor(int timeoutMs);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The real server binary in a folder of its own, with its command input on
// a pipe and its answers collected.
class ServerProcess {
public:
    ~ServerProcess();
    // Writes `config` (if not empty) as ZubServer.cfg in `dir`, then starts
    // `binary --headless --dir dir`. Waits until the TCP port accepts.
    bool start(const std::string& binary, const std::string& dir, const std::string& config, uint16_t tcpPort,
               int timeoutMs = 10000);
    bool command(const std::string& line);
    // Closes the server's standard input: the operator's commands end there.
    void closeInput();
    // Standard output collected so far (reads what is waiting).
    std::string output();
    // Waits until standard output contains `text`.
    bool waitOutput(const std::string& text, int timeoutMs = 5000);
    // Waits for the process to end; its exit code, or -1 on timeout.
    int wait(int timeoutMs);
    void kill();
    int pid() const { return pid_; }
    // The working folder of the last start().
    const std::string& dir() const { return dir_; }
    // Arguments added after "--headless --dir DIR" from the next start() on.
    void setExtraArguments(std::vector<std::string> arguments) { extraArguments_ = std::move(arguments); }
    // "NAME=VALUE" entries added to the caller's environment for the process,
    // from the next start() on; a NAME already there is replaced.
    void setEnvironment(std::vector<std::string> entries) { environment_ = std::move(entries); }
    // Standard error goes to a pipe of its own when asked before start();
    // otherwise it is shared with the caller's.
    void captureStderr(bool on) { captureStderr_ = on; }
    // Standard error collected so far (reads what is waiting).
    std::string errorOutput();
    // A descriptor limit (soft and hard) set on the process before it runs,
    // when asked before start(); 0 leaves the caller's.
    void limitDescriptors(int count) { descriptorLimit_ = count; }
    // The exit code of a process that ended while start() waited for its
    // port (start() then returned false), or -1.
    int startExitCode() const { return startExitCode_; }

private:
    int pid_ = -1;
    int input_ = -1;
    int outputFd_ = -1;
    std::string collected_;
    bool captureStderr_ = false;
    int errorFd_ = -1;
    std::string errorCollected_;
    int startExitCode_ = -1;
    std::vector<std::string> extraArguments_;
    std::vector<std::string> environment_;
    int descriptorLimit_ = 0;
    std::string dir_;
};

// A standard configuration for tests: the given ports and any extra lines.
std::string testConfig(uint16_t tcpPort, uint16_t udpPort, const std::string& extra = "");
