// Connections that take the server's greeting ping and never answer it.
// Each holds one entry of the server's table of connections waiting to log
// in, until the server drops it for the missing ping reply; the crowd then
// opens another at once, so that it keeps the table as full as it can.
// Probes are single connections that only note what the server sends them
// first: MSG_SERVER_FULL while the table is full, the greeting otherwise.
//
//   SilentCrowd crowd(tcpPort);
//   crowd.grow(256);
//   crowd.serviceUntil([&] { return crowd.counts().greeted == 256; }, 10000);
//   crowd.probe();                    // outcome counted by a later service()
//
// One thread, non-blocking sockets in an epoll set of their own; nothing is
// ever sent on a crowd connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "net/socket.h"

class SilentCrowd {
public:
    struct Counts {
        int open = 0;             // crowd connections open now
        int greeted = 0;          // of those, greeted: each holds a table entry
        uint64_t dropped = 0;     // closed by the server after their greeting
        uint64_t turnedAway = 0;  // answered MSG_SERVER_FULL instead of a greeting
        uint64_t reopened = 0;    // connections opened in place of a closed one
        uint64_t unexpected = 0;  // any other message, or a close before any message
        uint64_t probesFull = 0;     // probes answered MSG_SERVER_FULL
        uint64_t probesGreeted = 0;  // probes greeted: the table had room
        uint64_t probesOther = 0;    // anything else, silence for 2000 ms included
    };

    explicit SilentCrowd(uint16_t port, const char* address = "127.0.0.1");
    ~SilentCrowd();
    SilentCrowd(const SilentCrowd&) = delete;
    SilentCrowd& operator=(const SilentCrowd&) = delete;

    // Opens connections until `size` crowd connections are open or wanted;
    // false when a socket cannot be made (descriptor limit).
    bool grow(int size);
    // Handles what came within timeoutMs (0: only what is there now):
    // greetings, refusals, closes, probe answers; re-opens what was closed.
    void service(int timeoutMs = 0);
    // Services until done() holds or timeoutMs passed; true when it held.
    bool serviceUntil(const std::function<bool()>& done, int timeoutMs);
    // Whether a connection the server closes is opened again (on at first).
    void setReopen(bool on) { reopen_ = on; }
    // Starts a probe connection; its outcome is counted by a later service().
    bool probe();
    int probesPending() const;
    const Counts& counts() const { return counts_; }
    // Closes everything, probes included, without counting anything.
    void closeAll();

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        TcpChannel channel;  // socket (-1 when closed) and reassembly leftover
        bool probe = false;
        bool greeted = false;
        bool heard = false;  // any message came
        bool wanted = false;  // a crowd slot to keep open
        Clock::time_point since;       // opened at
        Clock::time_point reopenAt;    // closed crowd slot: open again from then
    };
    struct Delivery {
        SilentCrowd* crowd;
        size_t slot;
    };

    bool openSlot(size_t i);
    void closeSlot(size_t i);
    void onClosed(size_t i);
    void onMessage(size_t i, const uint8_t* msg);
    void readSlot(size_t i);
    static void deliver(uint8_t* msg, void* user);

    uint16_t port_;
    const char* address_;
    int epollFd_ = -1;
    bool reopen_ = true;
    std::vector<Slot> slots_;
    Counts counts_;
};
