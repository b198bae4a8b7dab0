// Many clients on one thread, for load: non-blocking sockets in one epoll
// set. Each member answers the greeting, logs in and answers keep-alive
// pings by itself; every whole message and every datagram goes to the
// handlers as soon as it is read, with nothing queued. Framing, checksum and
// reassembly are the server's own code, as in ZubClient.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/socket.h"

class ZubSwarm {
public:
    enum class Phase : uint8_t {
        Unused,      // never started, or closed by us
        Connecting,  // TCP connect under way
        Greeting,    // connected, the server's greeting ping awaited
        LoggingIn,   // greeting answered, login sent, reply awaited
        LoggedIn,
        Refused,     // the login was refused (see `refusal`)
        Closed,      // the server closed the connection, or it failed
    };
    static constexpr int PHASES = 7;

    struct Member {
        TcpChannel channel;            // socket (-1 when none) and reassembly leftover
        std::vector<uint8_t> pending;  // bytes the kernel has not taken yet
        int udpFd = -1;
        uint16_t udpPort = 0;  // host order
        Phase phase = Phase::Unused;
        uint16_t refusal = 0;  // type of the refusing message
        uint16_t language = 0;
        uint16_t serverUdpPort = 0;  // from the login reply
        uint32_t clientId = 0;       // from the login reply
        char name[16] = {};
        bool writeWanted = false;
        bool manual = false;      // started with startManual()
        bool readPaused = false;  // see pauseReading()
    };

    // `msg` is a whole message with a good checksum, valid during the call.
    using MessageHandler = std::function<void(int member, const uint8_t* msg)>;
    // `kernelNs`: the kernel's receive time (CLOCK_REALTIME, ns), 0 if none.
    using DatagramHandler = std::function<void(int member, const uint8_t* data, int length, int64_t kernelNs)>;
    // The connection ended without close() being asked for: the server
    // closed it, a read or the connect failed, or (`corrupt`) the server
    // sent bytes that are no well-formed message. The phase is already set.
    using CloseHandler = std::function<void(int member, bool corrupt)>;

    explicit ZubSwarm(int capacity);
    ~ZubSwarm();
    ZubSwarm(const ZubSwarm&) = delete;
    ZubSwarm& operator=(const ZubSwarm&) = delete;

    void onMessage(MessageHandler handler) { onMessage_ = std::move(handler); }
    void onDatagram(DatagramHandler handler) { onDatagram_ = std::move(handler); }
    void onClosed(CloseHandler handler) { onClosed_ = std::move(handler); }

    // A UDP socket for member i bound to a free port on `address`, with
    // kernel receive stamps on.
    bool openUdp(int i, const char* address = "127.0.0.1", int receiveBuffer = 1 << 20);
    // Starts a non-blocking connect for member i. Once greeted it logs in as
    // `name`, announcing its UDP port (0 when it has none).
    bool start(int i, uint16_t port, const std::string& name, const char* address = "127.0.0.1",
               uint16_t language = 0);
    // Like start(), but the handshake is the caller's: nothing is answered or
    // sent for this member, and every message, the greeting and keep-alive
    // pings included, goes to the handler. Its phase stays Greeting (or
    // becomes Closed).
    bool startManual(int i, uint16_t port, const char* address = "127.0.0.1");
    // Sends length bytes as they are, with no checksum stamped and nothing
    // checked, queued behind what is pending like send().
    bool sendBytes(int i, const uint8_t* bytes, uint32_t length);
    // Stops (or resumes) reading member i's connection, so that what the
    // server sends piles up in the kernel's buffers and then in its own.
    void pauseReading(int i, bool paused);
    // Closes member i's UDP socket; a later openUdp() binds a new one.
    void closeUdp(int i);
    // Stamps the checksum and sends; what the kernel does not take goes out
    // when the socket is writable again. False once the connection is gone.
    bool send(int i, uint8_t* msg);
    bool sendStandard(int i, uint16_t type, uint32_t value);
    // Where sendUdp sends to.
    void setUdpTarget(uint16_t port, const char* address = "127.0.0.1");
    // Stamps the checksum and sends one datagram from member i's UDP socket.
    bool sendUdp(int i, uint8_t* msg);
    // Sends length bytes as they are (several messages back to back).
    bool sendUdpRaw(int i, const uint8_t* bytes, uint32_t length);

    // One wait of at most timeoutNs (0: only what is ready now), then every
    // reported event handled. Returns the number of events.
    int poll(int64_t timeoutNs);
    // Polls until done() holds or timeoutMs passes; true when done() held.
    bool runUntil(const std::function<bool()>& done, int timeoutMs);

    void close(int i);
    void closeAll();

    int size() const { return static_cast<int>(members_.size()); }
    const Member& member(int i) const { return members_[static_cast<size_t>(i)]; }
    int count(Phase phase) const { return counts_[static_cast<int>(phase)]; }
    // Members that are neither logged in nor on their way there.
    int failed() const { return count(Phase::Refused) + count(Phase::Closed); }
    uint64_t datagramsRead() const { return datagramsRead_; }

private:
    struct Dispatch;
    static void onTcpMessage(uint8_t* msg, void* user);
    void setPhase(Member& m, Phase phase);
    void handleTcp(int i, uint32_t events);
    void handleUdp(int i);
    void handleMessage(int i, uint8_t* msg);
    void flush(int i);
    void watchWrite(int i, bool wanted);
    bool sendLogin(int i);

    std::vector<Member> members_;
    int counts_[PHASES] = {};
    int epollFd_ = -1;
    sockaddr_in udpTarget_ = {};
    MessageHandler onMessage_;
    DatagramHandler onDatagram_;
    CloseHandler onClosed_;
    uint64_t datagramsRead_ = 0;
};
