// The load scenarios: each drives many protocol clients from one thread
// (ZubSwarm) against a server it starts or attaches to, or, for the relay,
// against the reference forwarder.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

struct BenchOptions {
    int clients = 0;         // 0: the scenario's default
    double rate = 0;         // per client per second; 0: the scenario's default
    double duration = 0;     // seconds; 0: the scenario's default
    int size = 64;           // bytes of each dynamics datagram or chat line
    int roomSize = 0;        // 0: 4 for game rooms, 16 for chat rooms
    bool reference = false;  // relay through the reference forwarder
    std::string serverBinary;     // start this server on free loopback ports
    std::string forwarderBinary;  // the reference forwarder
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // attach to a running server on this TCP port
    pid_t pid = 0;      // its process, for CPU and memory
    int serverCpu = -1;  // pin a started server or forwarder to this CPU
    int window = 64;     // logins under way at once while setting up
    int forwarderReceiveBuffer = 0;  // SO_RCVBUF of a started forwarder; 0: its default (4 MiB)
    int silent = 0;  // relay: connections that never answer the greeting, kept open while the racers race
    bool metrics = false;  // relay: the started server serves metrics, scraped once a second while racing
    bool verbose = false;
};

struct RelayResult {
    bool ok = false;
    std::string error;
    std::string target;  // "server" or "reference"
    int clients = 0;
    double rate = 0;  // asked, per client
    int size = 0;
    double seconds = 0;  // time spent sending
    uint64_t sent = 0;
    uint64_t sendFailures = 0;
    uint64_t expected = 0;
    uint64_t delivered = 0;
    uint64_t strays = 0;  // delivered to a client outside the sender's room, or from an earlier run
    uint64_t notRacing = 0;
    uint64_t alone = 0;
    double lossPct = 0;
    int64_t p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
    double achievedRate = 0;                       // datagrams per second sent, whole swarm
    int64_t worstLagUs = 0;                        // how late the tool was on its own schedule
    double targetCpuPct = -1;                      // server or forwarder, % of one core
    double toolCpuPct = 0;
    long targetRssKiB = -1;
    long targetDrops = -1;  // datagrams dropped at the target's UDP socket during the run
    long systemDrops = -1;  // all UDP receive-buffer drops of the machine during the run
    double setupSeconds = 0;
    // With silent connections: how many were asked for, greeted at the end
    // and at the least during the run, opened again after the server dropped
    // them or turned them away, and what the probes of a full table got.
    int silent = 0;
    int silentHeld = 0, silentHeldMin = 0;
    uint64_t silentReopened = 0, silentTurnedAway = 0, silentUnexpected = 0;
    uint64_t probesFull = 0, probesOther = 0;
    // With metrics: scrapes tried and answered, and the server's own relay
    // latency (arrival to send) from the last answer's histogram, in
    // microseconds (-1: none seen).
    int scrapes = -1, scrapesAnswered = 0;
    double serverRelayP50Us = -1, serverRelayP99Us = -1;
    bool zeroLoss() const { return ok && sent > 0 && delivered >= expected && sendFailures == 0; }
};

struct LobbyResult {
    bool ok = false;
    std::string error;
    int clients = 0;
    double rate = 0;
    double seconds = 0;
    uint64_t sent = 0, expected = 0, delivered = 0;
    double lossPct = 0;
    int64_t p50 = 0, p99 = 0, max = 0;  // microseconds
    double serverCpuPct = -1;
    double toolCpuPct = 0;
};

struct LoginResult {
    bool ok = false;
    std::string error;
    int clients = 0;
    int loggedIn = 0, refused = 0, closed = 0;
    double lastReplyMs = 0;  // from the first connect to the last login reply
    double medianMs = 0;
    double serverCpuPct = -1;
};

struct IdleResult {
    bool ok = false;
    std::string error;
    int clients = 0;
    double seconds = 0;
    double serverCpuPct = -1;
    long serverRssKiB = -1;
    uint64_t pingsAnswered = 0;
    int dropped = 0;  // clients the server closed while idle
};

struct SweepResult {
    bool ok = false;
    std::string error;
    int clients = 0;
    double bestRate = 0;  // per client, highest with zero loss
    RelayResult best;     // the run at that rate
    RelayResult firstFail;
};

RelayResult runRelay(const BenchOptions& o);
// Highest per-client rate with zero loss, stepping up from `rate` in short runs.
SweepResult runRelaySweep(const BenchOptions& o, double maxRate);
LobbyResult runLobby(const BenchOptions& o);
LoginResult runLogins(const BenchOptions& o);
IdleResult runIdle(const BenchOptions& o);

void printRelay(const RelayResult& r);
void printLobby(const LobbyResult& r);
void printLogins(const LoginResult& r);
void printIdle(const IdleResult& r);
void printSweep(const SweepResult& r);
