/*
 * Drives benchmark scenarios against the game server or the UDP forwarder, and turns the counts
 * into result records and printed reports. Target starts the binary under test on free ports, or
 * attaches to one already running, and stops it on destruction. A session logs a ZubSwarm of
 * clients in, groups them into rooms of roomSize consecutive members, then sends paced traffic
 * from this one thread; swarm polls between sends feed callbacks that count deliveries and record
 * latencies. Relay sends race dynamics datagrams and lobby sends chat lines, while the login and
 * idle scenarios time logins and watch an idle server.
 */
#include "zubbench/scenarios.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/zubclient.h"
#include "client/zubcrowd.h"
#include "client/zubhttp.h"
#include "client/zubswarm.h"
#include "clients/waiting.h"
#include "core/bytes.h"
#include "game/game.h"
#include "net/framing.h"
#include "net/message.h"
#include "zubbench/measure.h"

namespace {
using Phase = ZubSwarm::Phase;

// Dynamics datagram layout past the header: race number at 12 (read by the
// server), then what only the tool reads.
constexpr size_t DYN_SEQUENCE = 16;
// The send time is realtime because the receiver compares it with kernelNs or, when that is 0,
// with realtimeNs.
constexpr size_t DYN_SENT_AT = 20;  // u64, CLOCK_REALTIME ns, low word first
constexpr size_t DYN_SENDER = 28;   // the sender's index in the swarm
constexpr size_t DYN_RUN = 32;      // which traffic run sent it
// 36 is DYN_RUN + 4, the smallest datagram holding every field the tool reads back; relayDefaults
// clamps the size between these two bounds.
constexpr int DYN_MIN_SIZE = 36;
constexpr int DYN_MAX_SIZE = 1400;
// A chat line: "zb" then run, sender, sequence and CLOCK_MONOTONIC ns in
// fixed-width hex, padded with dots, zero-terminated.
constexpr int CHAT_MIN_SIZE = 60;
// The text "zb%08x %08x %08x %016llx" takes 45 bytes from offset 12, so run, sender and time start
// at 14, 23 and 41, where onMessage reads them; 60 bytes leaves room for the text and the final
// zero.
constexpr int CHAT_MAX_SIZE = 268;

// The limit for each setup wait, in ms.
constexpr int SETUP_TIMEOUT_MS = 60000;
// Also subtracted when lag is measured, so a send counts as late only beyond this margin.
constexpr int64_t PACING_SLACK_NS = 100000;
constexpr int64_t GRACE_NS = 1000000000;  // waiting for the last deliveries

// A negative cpu means no pinning; the result of sched_setaffinity is not looked at.
void pin(pid_t pid, int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// -1 when either figure is unknown, which orNone prints as n/a; every thread's time counts, so
// 1.5e9 ns of CPU over 1e9 ns of wall time gives 150.
double cpuPercent(int64_t cpuNs, int64_t wallNs) {
    return wallNs > 0 && cpuNs >= 0 ? 100.0 * static_cast<double>(cpuNs) / static_cast<double>(wallNs) : -1;
}

// The server or forwarder under test: started on free loopback ports in a
// folder of its own, or one already running that we attach to.
class Target {
public:
    ~Target() { stop(); }

    // A nonzero o.port attaches to a running target: only the port and o.pid are taken, and with
    // pid 0 the CPU and memory readings are skipped later.
    bool open(const BenchOptions& o, bool forwarder, int capacity, std::string& error) {
        if (forwarder) return openForwarder(o, error);
        if (o.port != 0) {
            tcpPort = o.port;
            pid = o.pid;
            return true;
        }
        // The server runs in a fresh /tmp folder, which stop removes again.
        std::string binary = o.serverBinary.empty() ? selfDir() + "/zubserver" : o.serverBinary;
        char pattern[] = "/tmp/zubbench.XXXXXX";
        if (!mkdtemp(pattern)) {
            error = "can't make a temporary folder";
            return false;
        }
        dir_ = pattern;
        tcpPort = freePort(false);
        udpPort = freePort(true);
        if (o.metrics) {
            metricsPort = freePort(false);
            server_.setExtraArguments({"--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
        }
        // The tables are sized from the client count with a floor of 16 players: 1024 clients give
        // 1024 players, 272 games and 80 chats.
        int players = std::max(capacity, 16);
        std::string config = "TCP_Port:" + std::to_string(tcpPort) + "\r\nUDP_Port:" + std::to_string(udpPort) +
                             "\r\nNbPlayers:" + std::to_string(players) +
                             "\r\nNbGames:" + std::to_string(players / 4 + 16) +
                             "\r\nNbChats:" + std::to_string(players / 16 + 16) + "\r\n";
        if (!server_.start(binary, dir_, config, tcpPort)) {
            error = "the server " + binary + " did not start";
            return false;
        }
        pid = server_.pid();
        pin(pid, o.serverCpu);
        return true;
    }

    // Also runs from the destructor; the forwarder pid and the folder are reset once handled, so a
    // second call does nothing more for them.
    void stop() {
        server_.kill();
        if (forwarderPid_ > 0) {
            kill(forwarderPid_, SIGTERM);
            waitpid(forwarderPid_, nullptr, 0);
            forwarderPid_ = -1;
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    uint16_t metricsPort = 0;  // 0: no metrics served
    // 0 when attaching without a pid, in which case CPU and RSS readings are skipped.
    pid_t pid = 0;

private:
    // Only the UDP port is set, so tcpPort stays 0 for the forwarder.
    bool openForwarder(const BenchOptions& o, std::string& error) {
        if (o.port != 0) {
            udpPort = o.port;
            pid = o.pid;
            return true;
        }
        std::string binary = o.forwarderBinary.empty() ? selfDir() + "/zubforward" : o.forwarderBinary;
        udpPort = freePort(true);
        std::string port = std::to_string(udpPort);
        std::string receiveBuffer = std::to_string(o.forwarderReceiveBuffer);
        // The argument strings are built before fork, so the child only calls execl.
        pid_t child = fork();
        if (child < 0) {
            error = "fork failed";
            return false;
        }
        if (child == 0) {
            if (o.forwarderReceiveBuffer > 0)
                execl(binary.c_str(), binary.c_str(), "--port", port.c_str(), "--rcvbuf", receiveBuffer.c_str(),
                      static_cast<char*>(nullptr));
            else
                execl(binary.c_str(), binary.c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
            // Exit code 127 reports that neither execl call started the binary.
            _exit(127);
        }
        // The parent returns without waiting for the forwarder to bind; registerAll repeats its
        // pings over up to 50 rounds.
        forwarderPid_ = child;
        pid = child;
        pin(pid, o.serverCpu);
        return true;
    }

    ServerProcess server_;
    std::string dir_;
    pid_t forwarderPid_ = -1;
};

// Scrapes the server's metrics once a second on a thread of its own, so
// that a slow answer never holds back the racers' sends.
class MetricsScraper {
public:
    ~MetricsScraper() { stop(); }
    // The first scrape comes one second after start; stop must come before report.
    void start(uint16_t port) {
        thread_ = std::thread([this, port] { run(port); });
    }
    // stopping_ is set under the mutex so that the waiting thread's predicate sees it; join then
    // waits out any scrape under way, which runs with a 900 ms timeout.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // After stop().
    void report(RelayResult& r) const {
        r.scrapes = tried_;
        r.scrapesAnswered = answered_;
        r.serverRelayP50Us = scrapedQuantileUs(last_, RELAY_LATENCY_FAMILY, 0.50);
        r.serverRelayP99Us = scrapedQuantileUs(last_, RELAY_LATENCY_FAMILY, 0.99);
    }

private:
    static constexpr const char* RELAY_LATENCY_FAMILY = "zubserver_relay_latency_seconds";
    static constexpr int SCRAPE_TIMEOUT_MS = 900;

    void run(uint16_t port) {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            // next moves on by whole seconds from the start, so time spent scraping doesn't push
            // later scrapes back.
            next += std::chrono::seconds(1);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // wait_until returns true as soon as stopping_ is set, which ends the thread; the
                // scrape itself runs outside the lock.
                if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
            }
            HttpAnswer answer;
            ++tried_;
            if (zubHttpGet(port, "/metrics", answer, SCRAPE_TIMEOUT_MS) && answer.status == 200) {
                ++answered_;
                // Only the latest answered body is kept, and report computes both quantiles from
                // it alone.
                last_ = std::move(answer.body);
            }
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int tried_ = 0, answered_ = 0;
    std::string last_;
};

// The pid modulo 100000, at most five digits, keeps login and room names short while telling apart
// different tool processes.
std::string runTag() { return std::to_string(getpid() % 100000); }

// Logs members [0, n) in, at most `window` under way at once.
bool loginAll(ZubSwarm& swarm, const Target& t, const BenchOptions& o, int n, bool withUdp, std::string& error) {
    const std::string prefix = "zb" + runTag() + "_";
    int next = 0;
    int64_t deadline = monotonicNs() + static_cast<int64_t>(SETUP_TIMEOUT_MS) * 1000000;
    // Failed members count toward the end, so the loop stops once each member has logged in or
    // failed, or at the deadline.
    while (swarm.count(Phase::LoggedIn) + swarm.failed() < n) {
        // Members connecting, greeting or logging in fill the window; each round tops it up to
        // o.window with new starts.
        int underWay = swarm.count(Phase::Connecting) + swarm.count(Phase::Greeting) + swarm.count(Phase::LoggingIn);
        while (next < n && underWay < o.window) {
            // With withUdp each member's UDP socket is opened before its login starts, and one
            // that can't be opened ends the whole login.
            if (withUdp && !swarm.openUdp(next, o.address.c_str())) {
                error = "can't open a UDP socket (descriptor limit?)";
                return false;
            }
            swarm.start(next, t.tcpPort, prefix + std::to_string(next), o.address.c_str());
            ++next;
            ++underWay;
        }
        if (monotonicNs() > deadline) break;
        // 5 ms polls let replies move members out of the window between rounds.
        swarm.poll(5000000);
    }
    if (swarm.count(Phase::LoggedIn) < n) {
        error = std::to_string(n - swarm.count(Phase::LoggedIn)) + " of " + std::to_string(n) +
                " clients did not log in (" + std::to_string(swarm.count(Phase::Refused)) + " refused, " +
                std::to_string(swarm.count(Phase::Closed)) + " closed)";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- relay

class RelaySession {
public:
    // Members go into rooms of roomSize (4 by default) in index order, the first of each room
    // being its creator: 10 clients in rooms of 4 give rooms holding members 0-3, 4-7 and 8-9.
    // reference selects the forwarder as the target.
    RelaySession(const BenchOptions& o, bool reference)
        : o_(o), reference_(reference), n_(o.clients), roomSize_(o.roomSize > 0 ? o.roomSize : 4),
          swarm_(o.clients) {
        int rooms = (n_ + roomSize_ - 1) / roomSize_;
        roomIds_.assign(static_cast<size_t>(rooms), 0);
        roomMembers_.assign(static_cast<size_t>(rooms), 0);
        roomState_.assign(static_cast<size_t>(rooms), 0);
        joined_.assign(static_cast<size_t>(n_), 0);
        raceNumber_.assign(static_cast<size_t>(n_), 0);
        wireId_.assign(static_cast<size_t>(n_), 0);
        seq_.assign(static_cast<size_t>(n_), 0);
        swarm_.onMessage([this](int i, const uint8_t* msg) { onMessage(i, msg); });
        // One datagram may carry several messages; ryDatagramSplit hands each to onUdpMessage with
        // a stack UdpContext naming the receiver and its arrival time, valid only during the call.
        swarm_.onDatagram([this](int i, const uint8_t* data, int length, int64_t kernelNs) {
            UdpContext c = {this, i, kernelNs};
            ryDatagramSplit(swarm_.member(i).udpFd, const_cast<uint8_t*>(data), length, onUdpMessage, &c);
        });
    }

    // setupSeconds_ covers starting the target as well as logins and rooms; the forwarder needs no
    // login, only UDP registration.
    bool setup(std::string& error) {
        int64_t t0 = monotonicNs();
        if (!target_.open(o_, reference_, n_, error)) return false;
        bool ok;
        if (reference_) {
            ok = registerAll(error);
        } else {
            ok = loginAll(swarm_, target_, o_, n_, true, error);
            note("logged in", t0);
            // Rooms are made only when every member logged in.
            ok = ok && makeRooms(error);
        }
        setupSeconds_ = static_cast<double>(monotonicNs() - t0) / 1e9;
        return ok;
    }

    // Starts a fresh race in every room, so the sweep can call it once per run; with the forwarder
    // there are no races.
    bool startRace(std::string& error) {
        if (reference_) return true;
        int64_t t = monotonicNs();
        goCount_ = 0;
        // Race numbers go back to 0 so that goCount_ counts each member's first MSG_RACE_GO once.
        for (int i = 0; i < n_; ++i) raceNumber_[static_cast<size_t>(i)] = 0;
        for (int i = 0; i < n_; ++i) swarm_.sendStandard(i, MSG_PLAYER_READY, 0);
        for (int r = 0; r < rooms(); ++r) {
            int creator = r * roomSize_;
            uint8_t launch[16] = {};
            ryMsgSetHeader(launch, MSG_RACE_LAUNCH, sizeof launch, 0);
            // Byte 14 of the launch carries the room's member count as counted while joining.
            launch[14] = static_cast<uint8_t>(roomMembers_[static_cast<size_t>(r)]);
            swarm_.send(creator, launch);
            // The other members answer MSG_RACE_LAUNCH with their own MSG_RACE_LOADED in
            // onMessage.
            swarm_.sendStandard(creator, MSG_RACE_LOADED, 0);
        }
        // Waits until every member got the go; a single lost connection fails the start.
        if (!swarm_.runUntil([&] { return goCount_ >= n_ || swarm_.failed() > 0; }, SETUP_TIMEOUT_MS) ||
            swarm_.failed() > 0) {
            error = "the races did not start: " + std::to_string(goCount_) + " of " + std::to_string(n_) +
                    " clients got the go, " + std::to_string(swarm_.failed()) + " connections lost";
            return false;
        }
        note("races started", t);
        return true;
    }

    bool finishRace(std::string& error) {
        if (reference_) return true;
        choosingCount_ = 0;
        // Rooms are marked as showing results so that onMessage counts each room once when its
        // state turns to choosing.
        for (int r = 0; r < rooms(); ++r) roomState_[static_cast<size_t>(r)] = ROOM_RESULTS;
        for (int i = 0; i < n_; ++i) {
            // No race time and no lap: nothing to rank against the records.
            uint8_t finish[32] = {};
            ryMsgSetHeader(finish, MSG_RACE_FINISH, sizeof finish, 0);
            swarm_.send(i, finish);
        }
        // The race has ended in a room when its creator hears it go to choosing, and every room
        // must reach that.
        if (!swarm_.runUntil([&] { return choosingCount_ >= rooms() || swarm_.failed() > 0; }, SETUP_TIMEOUT_MS) ||
            swarm_.failed() > 0) {
            error = "the races did not end";
            return false;
        }
        return true;
    }

    // One timed run at rate sends per second per member; the session can be reused for several
    // runs, as the sweep does.
    RelayResult traffic(double rate, double duration, int size) {
        RelayResult r;
        r.target = reference_ ? "reference" : "server";
        r.clients = n_;
        r.rate = rate;
        r.size = size;
        r.setupSeconds = setupSeconds_;
        // A new run number makes datagrams left over from an earlier run count as strays and not
        // as deliveries.
        ++run_;
        delivered_ = strays_ = notRacing_ = alone_ = 0;
        latency_.clear();
        // The silent crowd is made on the first run and kept for later ones.
        if (o_.silent > 0 && !reference_ && !fillSilent(r.error)) return r;

        // One buffer per member, built once; each send only updates the
        // sequence, the time and the checksum.
        std::vector<std::vector<uint8_t>> msgs(static_cast<size_t>(n_));
        for (int i = 0; i < n_; ++i) {
            auto& m = msgs[static_cast<size_t>(i)];
            m.assign(static_cast<size_t>(size), 0);
            // The header id is the member's wire id and byte 12 the race number from MSG_RACE_GO
            // (1 for the forwarder); the sender and run fields stay fixed during a run.
            ryMsgSetHeader(m.data(), MSG_RACE_DYNAMICS, static_cast<uint16_t>(size), wireId_[static_cast<size_t>(i)]);
            ryStore32(m.data(), 12, raceNumber_[static_cast<size_t>(i)]);
            ryStore32(m.data(), DYN_SENDER, static_cast<uint32_t>(i));
            ryStore32(m.data(), DYN_RUN, run_);
        }
        // Each send should reach every other member of the sender's room; a member alone in its
        // room expects nothing.
        std::vector<uint32_t> expectedPerSend(static_cast<size_t>(n_));
        for (int i = 0; i < n_; ++i) {
            int members = roomMembers_[static_cast<size_t>(i / roomSize_)];
            expectedPerSend[static_cast<size_t>(i)] = members > 1 ? static_cast<uint32_t>(members - 1) : 0;
        }

        // Sends are spread evenly over all members in turn: 1024 clients at 30/s make 30720 sends
        // a second, one every 32552 ns, and 10 s gives a total of 307200.
        const double intervalNs = 1e9 / (static_cast<double>(n_) * rate);
        const uint64_t total = static_cast<uint64_t>(std::llround(static_cast<double>(n_) * rate * duration));
        // Drop counters are read before and after; only differences are reported.
        long targetDrops0 = target_.udpPort ? udpSocketDrops(target_.udpPort) : -1;
        long systemDrops0 = udpReceiveBufferErrors();
        // The clock starts 20 ms ahead so that replies from setup can settle first.
        const int64_t start = monotonicNs() + 20000000;
        // Settle anything still arriving from setup before the clock starts.
        while (monotonicNs() < start) swarm_.poll(start - monotonicNs());
        // CPU is read after settling, so setup work stays out of the figure.
        int64_t targetCpu0 = target_.pid > 0 ? processCpuNs(target_.pid) : -1;
        int64_t toolCpu0 = selfCpuNs();
        MetricsScraper scraper;
        if (target_.metricsPort) scraper.start(target_.metricsPort);
        int64_t lastSend = start;
        uint64_t k = 0;
        while (k < total) {
            int64_t now = monotonicNs();
            while (k < total) {
                // The due time is computed from k instead of added up, so rounding doesn't drift
                // over a long run.
                int64_t due = start + static_cast<int64_t>(static_cast<double>(k) * intervalNs);
                // Sends due within the next moment go now: one wake-up serves
                // several, which keeps the tool's own cost down.
                if (due > now + PACING_SLACK_NS) break;
                // Round robin: send k comes from member k mod n.
                int i = static_cast<int>(k % static_cast<uint64_t>(n_));
                auto& m = msgs[static_cast<size_t>(i)];
                uint32_t s = ++seq_[static_cast<size_t>(i)];
                ryStore32(m.data(), DYN_SEQUENCE, s);
                // The realtime send stamp is written as two 32-bit halves, low half first.
                int64_t at = realtimeNs();
                ryStore32(m.data(), DYN_SENT_AT, static_cast<uint32_t>(at));
                ryStore32(m.data(), DYN_SENT_AT + 4, static_cast<uint32_t>(static_cast<uint64_t>(at) >> 32));
                // A failed send adds nothing to expected, so it shows as a send failure and not as
                // loss.
                if (swarm_.sendUdp(i, m.data())) {
                    r.sent++;
                    r.expected += expectedPerSend[static_cast<size_t>(i)];
                } else {
                    r.sendFailures++;
                }
                // How far past its due time plus the slack the send was made, in µs; early sends
                // give a negative value.
                int64_t lag = (now - due - PACING_SLACK_NS) / 1000;
                if (lag > r.worstLagUs) r.worstLagUs = lag;
                lastSend = now;
                ++k;
                now = monotonicNs();
            }
            if (k >= total) break;
            int64_t due = start + static_cast<int64_t>(static_cast<double>(k) * intervalNs);
            int64_t wait = due - monotonicNs();
            // Between bursts the swarm is polled until the next send is due, so replies are
            // counted while waiting.
            swarm_.poll(wait > 0 ? wait : 0);
            tendSilent();
        }
        // end and the CPU figures are taken before the grace wait, so they cover only the sending.
        int64_t end = monotonicNs();
        int64_t targetCpu1 = target_.pid > 0 ? processCpuNs(target_.pid) : -1;
        int64_t toolCpu1 = selfCpuNs();
        // The scraper is stopped before report reads it.
        if (target_.metricsPort) {
            scraper.stop();
            scraper.report(r);
        }
        if (target_.pid > 0) r.targetRssKiB = residentKiB(target_.pid);
        // The last datagrams are still on their way.
        int64_t graceEnd = monotonicNs() + GRACE_NS;
        // The grace wait ends early once every expected delivery has arrived.
        while (delivered_ < r.expected && monotonicNs() < graceEnd) {
            swarm_.poll(2000000);
            tendSilent();
        }
        noteSilent(r);

        r.seconds = static_cast<double>(end - start) / 1e9;
        double sendSpan = static_cast<double>(lastSend - start) / 1e9;
        // Dividing by at least the asked duration keeps a run that finished sending early from
        // reporting more than was asked: 307200 sent over 10 s gives 30720/s.
        r.achievedRate = sendSpan > 0 ? static_cast<double>(r.sent) / std::max(sendSpan, duration) : 0;
        r.delivered = delivered_;
        r.strays = strays_;
        r.notRacing = notRacing_;
        r.alone = alone_;
        // min keeps the unsigned difference from wrapping when delivered exceeds expected, giving
        // 0 % loss.
        r.lossPct = r.expected ? 100.0 * static_cast<double>(r.expected - std::min(r.expected, r.delivered)) /
                                     static_cast<double>(r.expected)
                               : 0;
        r.p50 = latency_.percentile(0.50);
        r.p99 = latency_.percentile(0.99);
        r.p999 = latency_.percentile(0.999);
        r.max = latency_.max();
        if (targetCpu0 >= 0 && targetCpu1 >= 0) r.targetCpuPct = cpuPercent(targetCpu1 - targetCpu0, end - start);
        r.toolCpuPct = cpuPercent(toolCpu1 - toolCpu0, end - start);
        long targetDrops1 = target_.udpPort ? udpSocketDrops(target_.udpPort) : -1;
        if (targetDrops0 >= 0 && targetDrops1 >= 0) r.targetDrops = targetDrops1 - targetDrops0;
        long systemDrops1 = udpReceiveBufferErrors();
        if (systemDrops0 >= 0 && systemDrops1 >= 0) r.systemDrops = systemDrops1 - systemDrops0;
        r.ok = true;
        return r;
    }

    pid_t targetPid() const { return target_.pid; }

    void note(const char* what, int64_t since) const {
        if (o_.verbose)
            fprintf(stderr, "zubbench: %s after %.2f s\n", what, static_cast<double>(monotonicNs() - since) / 1e9);
    }

private:
    // Passed through ryDatagramSplit's void pointer, so the static callback can reach the session,
    // the receiving member and its arrival time.
    struct UdpContext {
        RelaySession* self;
        int member;
        int64_t kernelNs;
    };

    // --silent: the waiting table held full while the racers race. The crowd
    // is opened once the races run, and looked after between sends: what
    // the server drops is opened again, and a probe a second checks that a
    // further connection is turned away.
    bool fillSilent(std::string& error) {
        // Already made on an earlier run.
        if (silent_) return true;
        silent_ = std::make_unique<SilentCrowd>(target_.tcpPort, o_.address.c_str());
        // Only WAITING_MAX connections can be greeted, so asking for more still waits for just
        // that many.
        const int greetable = std::min(o_.silent, WAITING_MAX);
        if (!silent_->grow(o_.silent) ||
            !silent_->serviceUntil([&] { return silent_->counts().greeted >= greetable; }, SETUP_TIMEOUT_MS)) {
            error = "the silent connections were not all greeted: " + std::to_string(silent_->counts().greeted) +
                    " of " + std::to_string(greetable);
            return false;
        }
        // The lowest greeted count seen during the runs starts from the count held now.
        silentHeldMin_ = silent_->counts().greeted;
        nextProbe_ = monotonicNs() + 1000000000;
        return true;
    }

    // Runs at most once a millisecond, so calling it after every poll costs little; each pass
    // services the crowd without waiting and probes once a second.
    void tendSilent() {
        if (!silent_) return;
        int64_t now = monotonicNs();
        if (now < nextTend_) return;
        nextTend_ = now + 1000000;
        silent_->service(0);
        silentHeldMin_ = std::min(silentHeldMin_, silent_->counts().greeted);
        if (now >= nextProbe_) {
            silent_->probe();
            nextProbe_ = now + 1000000000;
        }
    }

    // Waits up to 3 s for outstanding probe answers before copying the counts into r.
    void noteSilent(RelayResult& r) {
        if (!silent_) return;
        // The last probes' answers are on their way.
        silent_->serviceUntil([&] { return silent_->probesPending() == 0; }, 3000);
        const SilentCrowd::Counts& c = silent_->counts();
        r.silent = o_.silent;
        r.silentHeld = c.greeted;
        r.silentHeldMin = silentHeldMin_;
        r.silentReopened = c.reopened;
        r.silentTurnedAway = c.turnedAway;
        r.silentUnexpected = c.unexpected;
        r.probesFull = c.probesFull;
        // Probes that were greeted and those with any other answer are reported together.
        r.probesOther = c.probesGreeted + c.probesOther;
    }

    // Room of member i and whether i is that room's first member, its creator; both follow the
    // index split made in the constructor.
    int rooms() const { return static_cast<int>(roomIds_.size()); }
    int roomOf(int i) const { return i / roomSize_; }
    bool isCreator(int i) const { return i % roomSize_ == 0; }

    // The forwarder learns each client's address from its first datagram
    // and echoes pings, so a ping answered means the client is known.
    bool registerAll(std::string& error) {
        for (int i = 0; i < n_; ++i) {
            if (!swarm_.openUdp(i, o_.address.c_str())) {
                error = "can't open a UDP socket (descriptor limit?)";
                return false;
            }
            // Wire id i + 1 and race number 1 go into the datagrams, since no server assigns them
            // here.
            wireId_[static_cast<size_t>(i)] = static_cast<uint32_t>(i + 1);
            raceNumber_[static_cast<size_t>(i)] = 1;
        }
        // Room sizes come from arithmetic, the last room holding the remainder: 10 clients in
        // rooms of 4 give 4, 4 and 2.
        for (int r = 0; r < rooms(); ++r)
            roomMembers_[static_cast<size_t>(r)] = std::min(roomSize_, n_ - r * roomSize_);
        swarm_.setUdpTarget(target_.udpPort, o_.address.c_str());
        // Up to 50 rounds of at most 200 ms each; each round pings only members not yet answered,
        // joined_ marking the answered ones.
        for (int attempt = 0; attempt < 50 && registered_ < n_; ++attempt) {
            for (int i = 0; i < n_; ++i) {
                if (joined_[static_cast<size_t>(i)]) continue;
                uint8_t ping[MSG_HEADER_SIZE];
                ryMsgSetHeader(ping, MSG_PING, MSG_HEADER_SIZE, wireId_[static_cast<size_t>(i)]);
                swarm_.sendUdp(i, ping);
            }
            swarm_.runUntil([&] { return registered_ >= n_; }, 200);
        }
        if (registered_ < n_) {
            error = "the forwarder answered " + std::to_string(registered_) + " of " + std::to_string(n_) + " clients";
            return false;
        }
        return true;
    }

    bool makeRooms(std::string& error) {
        int64_t t = monotonicNs();
        // From here on the server-given client ids go into the datagram headers.
        for (int i = 0; i < n_; ++i) wireId_[static_cast<size_t>(i)] = swarm_.member(i).clientId;
        uint16_t udpPort = swarm_.member(0).serverUdpPort;
        // An attached server's UDP port is learned from the first member's login.
        if (target_.udpPort == 0) target_.udpPort = udpPort;
        swarm_.setUdpTarget(target_.udpPort, o_.address.c_str());
        const std::string tag = runTag();
        for (int r = 0; r < rooms(); ++r) {
            uint8_t create[36] = {};
            ryMsgSetHeader(create, MSG_GAME_CREATE, sizeof create, 0);
            std::string name = "zr" + tag + "_" + std::to_string(r);
            ryCopyName(reinterpret_cast<char*>(create + 12), 16, name.c_str(), name.size());
            // The name goes at offset 12 in up to 16 bytes; byte 29 is the room's player limit, at
            // most 4.
            create[29] = static_cast<uint8_t>(std::min(roomSize_, 4));
            swarm_.send(r * roomSize_, create);
        }
        // A room id still 0 after the wait means that room wasn't created, even if an answer came.
        if (!swarm_.runUntil([&] { return answeredRooms_ >= rooms() || swarm_.failed() > 0; }, SETUP_TIMEOUT_MS) ||
            std::count(roomIds_.begin(), roomIds_.end(), 0u) > 0) {
            error = "game rooms were not created";
            return false;
        }
        note("rooms created", t);
        int joiners = 0;
        for (int i = 0; i < n_; ++i) {
            // Creators are already in their room and count as its first member.
            if (isCreator(i)) {
                joined_[static_cast<size_t>(i)] = 1;
                roomMembers_[static_cast<size_t>(roomOf(i))]++;
                continue;
            }
            swarm_.sendStandard(i, MSG_GAME_JOIN, roomIds_[static_cast<size_t>(roomOf(i))]);
            ++joiners;
        }
        // joinAnswers_ counts answers, accepted or refused; refusals show in joined_ afterwards.
        if (!swarm_.runUntil([&] { return joinAnswers_ >= joiners || swarm_.failed() > 0; }, SETUP_TIMEOUT_MS) ||
            swarm_.failed() > 0) {
            error = "joins were not answered";
            return false;
        }
        note("rooms joined", t);
        for (int i = 0; i < n_; ++i) {
            if (!joined_[static_cast<size_t>(i)]) {
                error = "a join was refused";
                return false;
            }
        }
        return true;
    }

    void onMessage(int i, const uint8_t* msg) {
        switch (ryMsgType(msg)) {
        // Only creators asked, so only a creator's answer gives its room's id.
        case MSG_GAME_CREATE:
            if (isCreator(i)) {
                roomIds_[static_cast<size_t>(roomOf(i))] = ryMsgId(msg);
                answeredRooms_++;
            }
            break;
        case MSG_GAME_JOIN:
            // The answer is 12 bytes; the 28-byte notice tells of another joiner.
            if (ryMsgLength(msg) == MSG_HEADER_SIZE && !isCreator(i)) {
                joinAnswers_++;
                // Id 0 in the answer means the join was refused.
                if (ryMsgId(msg) != 0) {
                    joined_[static_cast<size_t>(i)] = 1;
                    roomMembers_[static_cast<size_t>(roomOf(i))]++;
                }
            }
            break;
        case MSG_RACE_LAUNCH:
            swarm_.sendStandard(i, MSG_RACE_LOADED, 0);
            break;
        case MSG_RACE_GO:
            // Only a member's first go is counted; its id is the race number later put into the
            // dynamics.
            if (raceNumber_[static_cast<size_t>(i)] == 0) goCount_++;
            raceNumber_[static_cast<size_t>(i)] = ryMsgId(msg);
            break;
        case MSG_GAME_STATE:
            // Byte 12 carries the room state; only the creator's reports for its own room are
            // used, and a move into choosing counts once until finishRace resets the state.
            if (isCreator(i) && ryMsgLength(msg) >= 13 && ryMsgId(msg) == roomIds_[static_cast<size_t>(roomOf(i))]) {
                uint8_t& state = roomState_[static_cast<size_t>(roomOf(i))];
                if (msg[12] == ROOM_CHOOSING && state != ROOM_CHOOSING) choosingCount_++;
                state = msg[12];
            }
            break;
        default:
            break;
        }
    }

    static void onUdpMessage(uint8_t* msg, void* user) {
        auto* c = static_cast<UdpContext*>(user);
        c->self->onDatagramMessage(c->member, msg, c->kernelNs);
    }

    void onDatagramMessage(int i, const uint8_t* msg, int64_t kernelNs) {
        switch (ryMsgType(msg)) {
        case MSG_RACE_DYNAMICS: {
            // A datagram too short for the tool's fields, or sent in another run, is a stray.
            if (ryMsgLength(msg) < DYN_MIN_SIZE || ryLoad32(msg, DYN_RUN) != run_) {
                strays_++;
                return;
            }
            uint32_t sender = ryLoad32(msg, DYN_SENDER);
            // So is one whose sender is out of range, in another room, or the receiver itself.
            if (sender >= static_cast<uint32_t>(n_) || roomOf(static_cast<int>(sender)) != roomOf(i) ||
                static_cast<int>(sender) == i) {
                strays_++;
                return;
            }
            int64_t sentAt = static_cast<int64_t>(ryLoad32(msg, DYN_SENT_AT)) |
                             (static_cast<int64_t>(ryLoad32(msg, DYN_SENT_AT + 4)) << 32);
            // The kernel arrival time is used when nonzero, else the time now, and compared with
            // the realtime send stamp: sent at 1000.000100 s and arrived at 1000.000350 s gives
            // 250 µs.
            int64_t arrived = kernelNs ? kernelNs : realtimeNs();
            latency_.add((arrived - sentAt) / 1000);
            delivered_++;
            return;
        }
        case MSG_NOT_RACING:
            notRacing_++;
            return;
        case MSG_RACE_ALONE:
            alone_++;
            return;
        case MSG_PING:
            // A forwarder's echo of a ping registers the member the first time it arrives.
            if (!joined_[static_cast<size_t>(i)]) {
                joined_[static_cast<size_t>(i)] = 1;
                registered_++;
            }
            return;
        default:
            return;
        }
    }

    const BenchOptions& o_;
    bool reference_;
    int n_;
    int roomSize_;
    Target target_;
    ZubSwarm swarm_;
    std::vector<uint32_t> roomIds_;
    std::vector<int> roomMembers_;
    std::vector<uint8_t> roomState_;
    // In its room for the server; answered a ping for the forwarder.
    std::vector<uint8_t> joined_;
    // 0 until the member's go arrives.
    std::vector<uint32_t> raceNumber_;
    std::vector<uint32_t> wireId_;
    // Each member's send count, kept across runs.
    std::vector<uint32_t> seq_;
    int answeredRooms_ = 0;
    int joinAnswers_ = 0;
    int goCount_ = 0;
    int choosingCount_ = 0;
    int registered_ = 0;
    // Stamped into each datagram and raised for each traffic run.
    uint32_t run_ = 0;
    uint64_t delivered_ = 0, strays_ = 0, notRacing_ = 0, alone_ = 0;
    LatencyHistogram latency_;
    double setupSeconds_ = 0;
    std::unique_ptr<SilentCrowd> silent_;
    // Fewest silent connections seen greeted since the crowd was filled.
    int silentHeldMin_ = 0;
    int64_t nextTend_ = 0, nextProbe_ = 0;
};

// Defaults are 1024 clients, 30 sends a second each and 10 s; the size is kept between 36 and 1400
// bytes.
BenchOptions relayDefaults(BenchOptions o) {
    if (o.clients <= 0) o.clients = 1024;
    if (o.rate <= 0) o.rate = 30;
    if (o.duration <= 0) o.duration = 10;
    o.size = std::clamp(o.size, DYN_MIN_SIZE, DYN_MAX_SIZE);
    return o;
}

// A run passes with zero loss and at least 97 % of the asked total rate: 1024 clients at 30/s must
// achieve 29798.4 sends a second.
bool passes(const RelayResult& r) {
    return r.zeroLoss() && r.achievedRate >= 0.97 * r.rate * static_cast<double>(r.clients);
}

// ---------------------------------------------------------------- lobby

uint64_t hexField(const uint8_t* p, int width) {
    // Reads width lowercase hex digits as %x writes them: "0000001f" gives 31.
    uint64_t v = 0;
    for (int k = 0; k < width; ++k) {
        uint8_t c = p[k];
        v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
}

class LobbySession {
public:
    // Chat rooms hold 16 members by default, split by index as in the relay.
    explicit LobbySession(const BenchOptions& o)
        : o_(o), n_(o.clients), roomSize_(o.roomSize > 0 ? o.roomSize : 16), swarm_(o.clients) {
        int rooms = (n_ + roomSize_ - 1) / roomSize_;
        roomIds_.assign(static_cast<size_t>(rooms), 0);
        roomMembers_.assign(static_cast<size_t>(rooms), 0);
        joined_.assign(static_cast<size_t>(n_), 0);
        swarm_.onMessage([this](int i, const uint8_t* msg) { onMessage(i, msg); });
    }

    // Sets up the whole lobby and makes one timed run; a setup failure returns with only the error
    // set.
    LobbyResult run() {
        LobbyResult r;
        r.clients = n_;
        r.rate = o_.rate;
        if (!target_.open(o_, false, n_, r.error) || !loginAll(swarm_, target_, o_, n_, false, r.error) ||
            !makeRooms(r.error))
            return r;
        const int size = std::clamp(o_.size, CHAT_MIN_SIZE, CHAT_MAX_SIZE);
        std::vector<uint32_t> seq(static_cast<size_t>(n_), 0);
        std::vector<uint32_t> expectedPerLine(static_cast<size_t>(n_));
        for (int i = 0; i < n_; ++i) {
            int members = roomMembers_[static_cast<size_t>(i / roomSize_)];
            expectedPerLine[static_cast<size_t>(i)] = members > 1 ? static_cast<uint32_t>(members - 1) : 0;
        }
        // The pid as run number makes chat lines from other tool processes in the same rooms be
        // ignored.
        run_ = static_cast<uint32_t>(getpid());
        const double intervalNs = 1e9 / (static_cast<double>(n_) * o_.rate);
        const uint64_t total = static_cast<uint64_t>(std::llround(static_cast<double>(n_) * o_.rate * o_.duration));
        const int64_t start = monotonicNs() + 20000000;
        while (monotonicNs() < start) swarm_.poll(start - monotonicNs());
        int64_t serverCpu0 = target_.pid > 0 ? processCpuNs(target_.pid) : -1;
        int64_t toolCpu0 = selfCpuNs();
        std::vector<uint8_t> line(static_cast<size_t>(size));
        uint64_t k = 0;
        while (k < total) {
            int64_t now = monotonicNs();
            // Unlike the relay there is no pacing slack: a line goes out only once its due time
            // has passed.
            while (k < total && start + static_cast<int64_t>(static_cast<double>(k) * intervalNs) <= now) {
                int i = static_cast<int>(k % static_cast<uint64_t>(n_));
                // The line is rebuilt for each send: dots, the header with the client id, the text
                // at offset 12 and a zero in the last byte.
                std::fill(line.begin(), line.end(), '.');
                ryMsgSetHeader(line.data(), MSG_CHAT_TEXT, static_cast<uint16_t>(size), swarm_.member(i).clientId);
                char text[64];
                snprintf(text, sizeof text, "zb%08x %08x %08x %016llx", run_, static_cast<unsigned>(i),
                         ++seq[static_cast<size_t>(i)], static_cast<unsigned long long>(monotonicNs()));
                std::memcpy(line.data() + 12, text, strlen(text));
                line[static_cast<size_t>(size) - 1] = 0;
                // A line that can't be sent counts neither as sent nor as expected.
                if (swarm_.send(i, line.data())) {
                    r.sent++;
                    r.expected += expectedPerLine[static_cast<size_t>(i)];
                }
                ++k;
            }
            if (k >= total) break;
            int64_t wait = start + static_cast<int64_t>(static_cast<double>(k) * intervalNs) - monotonicNs();
            swarm_.poll(wait > 0 ? wait : 0);
        }
        int64_t end = monotonicNs();
        int64_t serverCpu1 = target_.pid > 0 ? processCpuNs(target_.pid) : -1;
        int64_t toolCpu1 = selfCpuNs();
        // Up to GRACE_NS for the last lines, ending early once all expected ones arrived; end and
        // CPU were taken before it.
        int64_t graceEnd = monotonicNs() + GRACE_NS;
        while (delivered_ < r.expected && monotonicNs() < graceEnd) swarm_.poll(2000000);
        r.seconds = static_cast<double>(end - start) / 1e9;
        r.delivered = delivered_;
        r.lossPct = r.expected ? 100.0 * static_cast<double>(r.expected - std::min(r.expected, r.delivered)) /
                                     static_cast<double>(r.expected)
                               : 0;
        r.p50 = latency_.percentile(0.50);
        r.p99 = latency_.percentile(0.99);
        r.max = latency_.max();
        if (serverCpu0 >= 0 && serverCpu1 >= 0) r.serverCpuPct = cpuPercent(serverCpu1 - serverCpu0, end - start);
        r.toolCpuPct = cpuPercent(toolCpu1 - toolCpu0, end - start);
        // A run with lost connections still reports its figures, with ok false.
        r.ok = swarm_.failed() == 0;
        if (!r.ok) r.error = std::to_string(swarm_.failed()) + " connections lost";
        return r;
    }

private:
    bool makeRooms(std::string& error) {
        const std::string tag = runTag();
        int rooms = static_cast<int>(roomIds_.size());
        for (int r = 0; r < rooms; ++r) {
            uint8_t create[28] = {};
            ryMsgSetHeader(create, MSG_CHAT_CREATE, sizeof create, 0);
            std::string name = "zc" + tag + "_" + std::to_string(r);
            ryCopyName(reinterpret_cast<char*>(create + 12), 16, name.c_str(), name.size());
            swarm_.send(r * roomSize_, create);
        }
        if (!swarm_.runUntil([&] { return answeredRooms_ >= rooms || swarm_.failed() > 0; }, SETUP_TIMEOUT_MS) ||
            std::count(roomIds_.begin(), roomIds_.end(), 0u) > 0) {
            error = "chat rooms were not created";
            return false;
        }
        int joiners = 0;
        for (int i = 0; i < n_; ++i) {
            if (i % roomSize_ == 0) {
                joined_[static_cast<size_t>(i)] = 1;
                roomMembers_[static_cast<size_t>(i / roomSize_)]++;
                continue;
            }
            swarm_.sendStandard(i, MSG_CHAT_JOIN, roomIds_[static_cast<size_t>(i / roomSize_)]);
            ++joiners;
        }
        // Every member must be in its room; one refused join fails the setup.
        if (!swarm_.runUntil([&] { return joinAnswers_ >= joiners || swarm_.failed() > 0; }, SETUP_TIMEOUT_MS) ||
            std::count(joined_.begin(), joined_.end(), 0) > 0) {
            error = "chat joins were not all taken";
            return false;
        }
        return true;
    }

    void onMessage(int i, const uint8_t* msg) {
        switch (ryMsgType(msg)) {
        case MSG_CHAT_CREATE:
            if (i % roomSize_ == 0) {
                roomIds_[static_cast<size_t>(i / roomSize_)] = ryMsgId(msg);
                answeredRooms_++;
            }
            break;
        case MSG_CHAT_JOIN:
            if (ryMsgLength(msg) == MSG_HEADER_SIZE && i % roomSize_ != 0) {
                joinAnswers_++;
                if (ryMsgId(msg) != 0) {
                    joined_[static_cast<size_t>(i)] = 1;
                    roomMembers_[static_cast<size_t>(i / roomSize_)]++;
                }
            }
            break;
        case MSG_CHAT_TEXT: {
            // "zb" run sender sequence time, at fixed places.
            if (ryMsgLength(msg) < CHAT_MIN_SIZE || msg[12] != 'z' || msg[13] != 'b') return;
            // Lines from another run number are ignored, as are those whose sender lies outside
            // the receiver's room.
            if (hexField(msg + 14, 8) != run_) return;
            uint64_t sender = hexField(msg + 23, 8);
            if (sender >= static_cast<uint64_t>(n_) || static_cast<int>(sender) / roomSize_ != i / roomSize_) return;
            // Offset 41 holds the 16-digit monotonic send time.
            int64_t sentAt = static_cast<int64_t>(hexField(msg + 41, 16));
            latency_.add((monotonicNs() - sentAt) / 1000);
            delivered_++;
            break;
        }
        default:
            break;
        }
    }

    const BenchOptions& o_;
    int n_;
    int roomSize_;
    Target target_;
    ZubSwarm swarm_;
    std::vector<uint32_t> roomIds_;
    std::vector<int> roomMembers_;
    std::vector<uint8_t> joined_;
    int answeredRooms_ = 0;
    int joinAnswers_ = 0;
    uint32_t run_ = 0;
    uint64_t delivered_ = 0;
    LatencyHistogram latency_;
};

// Negative values mean unknown and print as n/a; otherwise the figure is written into buffer with
// two decimals.
const char* orNone(double v, char* buffer, size_t size) {
    if (v < 0) return "n/a";
    snprintf(buffer, size, "%.2f", v);
    return buffer;
}
}  // namespace

// One run at the asked rate; a setup or start failure returns a result holding only the error and
// the target's label.
RelayResult runRelay(const BenchOptions& in) {
    BenchOptions o = relayDefaults(in);
    RelaySession session(o, o.reference);
    RelayResult r;
    if (!session.setup(r.error) || !session.startRace(r.error)) {
        r.target = o.reference ? "reference" : "server";
        return r;
    }
    r = session.traffic(o.rate, o.duration, o.size);
    std::string error;
    // The race is closed so that the server ends the run as a player would;
    // a failure here does not spoil what was measured.
    if (!session.finishRace(error) && o.verbose) fprintf(stderr, "zubbench: %s\n", error.c_str());
    return r;
}

SweepResult runRelaySweep(const BenchOptions& in, double maxRate) {
    BenchOptions o = relayDefaults(in);
    // Sweeps default to 5 s runs when no duration was given, not the 10 s relayDefaults sets.
    if (in.duration <= 0) o.duration = 5;
    SweepResult s;
    s.clients = o.clients;
    RelaySession session(o, o.reference);
    if (!session.setup(s.error)) return s;
    // One step: start a race, run the traffic, finish the race and wait 300 ms; returns whether
    // the run passed, and out.ok is false when the race couldn't be started or finished.
    auto attempt = [&](double rate, RelayResult& out) {
        std::string error;
        if (!session.startRace(error)) {
            out.error = error;
            return false;
        }
        out = session.traffic(rate, o.duration, o.size);
        if (o.verbose) printRelay(out);
        bool ok = passes(out);
        if (!session.finishRace(error)) {
            out.error = error;
            out.ok = false;
            return false;
        }
        usleep(300000);
        return ok;
    };
    // Up by half each step while runs pass (down by a third while they
    // lose), then halve the gap between the last pass and the first loss.
    double low = 0, high = 0;
    RelayResult first;
    // The first run at the asked rate sets the direction: a pass searches upward and is the best
    // so far, a loss searches downward and is the first failure.
    bool up = attempt(o.rate, first);
    if (!first.ok) {
        s.error = first.error;
        return s;
    }
    (up ? s.best : s.firstFail) = first;
    (up ? low : high) = o.rate;
    for (double rate = o.rate;;) {
        // Upward steps are not rounded, downward ones are: from 30, up gives 45, 67.5, 101.25;
        // down gives 20, 13, 8.
        rate = up ? rate * 1.5 : std::floor(rate / 1.5);
        // The ramp stops past maxRate going up or below 1 going down.
        if (up ? rate > maxRate : rate < 1) break;
        RelayResult r;
        bool pass = attempt(rate, r);
        if (!r.ok) {
            s.error = r.error;
            return s;
        }
        if (pass) {
            low = rate;
            s.best = r;
        } else {
            high = rate;
            s.firstFail = r;
        }
        // It ends at the first change of outcome: a loss going up or a pass going down.
        if (pass != up) break;
    }
    // Up to three halvings, only once both a pass and a loss are known: between 67.5 and 101.25
    // the mid is 84, then 92 or 75.
    for (int step = 0; step < 3 && high > 0 && low > 0; ++step) {
        double mid = std::floor((low + high) / 2);
        // A mid that can't move inside the gap ends the search.
        if (mid <= low || mid >= high) break;
        RelayResult r;
        if (attempt(mid, r)) {
            low = mid;
            s.best = r;
        } else {
            high = mid;
            s.firstFail = r;
        }
    }
    s.bestRate = low;
    // Without any passing run bestRate is 0 and the sweep fails.
    s.ok = low > 0;
    if (!s.ok && s.error.empty()) s.error = "no rate passed";
    return s;
}

LobbyResult runLobby(const BenchOptions& in) {
    BenchOptions o = in;
    // Defaults are 512 clients, 2 lines a second each and 10 s.
    if (o.clients <= 0) o.clients = 512;
    if (o.rate <= 0) o.rate = 2;
    if (o.duration <= 0) o.duration = 10;
    LobbySession session(o);
    return session.run();
}

// Starts every client at once and times the login replies from t0.
LoginResult runLogins(const BenchOptions& in) {
    BenchOptions o = in;
    if (o.clients <= 0) o.clients = 1024;
    LoginResult r;
    r.clients = o.clients;
    Target target;
    if (!target.open(o, false, o.clients, r.error)) return r;
    ZubSwarm swarm(o.clients);
    std::vector<double> replyMs;
    int64_t t0 = 0;
    int64_t lastReply = 0;
    swarm.onMessage([&](int i, const uint8_t* msg) {
        // Each login message seen while its member is logged in gives one reply time, in ms since
        // t0.
        if (ryMsgType(msg) == MSG_LOGIN && swarm.member(i).phase == Phase::LoggedIn) {
            lastReply = monotonicNs();
            replyMs.push_back(static_cast<double>(lastReply - t0) / 1e6);
        }
    });
    const std::string prefix = "zl" + runTag() + "_";
    // CPU is read just before the clock starts and again after the wait, so the figure covers the
    // whole wave of logins.
    int64_t cpu0 = target.pid > 0 ? processCpuNs(target.pid) : -1;
    t0 = monotonicNs();
    // A crowd of real clients answers its greetings while others are still
    // connecting: one thread gets closest to that by serving what has come
    // in between every few connects.
    for (int i = 0; i < o.clients; ++i) {
        swarm.start(i, target.tcpPort, prefix + std::to_string(i), o.address.c_str());
        if (i % 8 == 7) swarm.poll(0);
    }
    // Ends once every member logged in or failed, or after SETUP_TIMEOUT_MS.
    swarm.runUntil([&] { return swarm.count(Phase::LoggedIn) + swarm.failed() >= o.clients; }, SETUP_TIMEOUT_MS);
    int64_t t1 = monotonicNs();
    int64_t cpu1 = target.pid > 0 ? processCpuNs(target.pid) : -1;
    r.loggedIn = swarm.count(Phase::LoggedIn);
    r.refused = swarm.count(Phase::Refused);
    r.closed = swarm.count(Phase::Closed);
    r.lastReplyMs = lastReply ? static_cast<double>(lastReply - t0) / 1e6 : 0;
    if (!replyMs.empty()) {
        std::sort(replyMs.begin(), replyMs.end());
        // For an even count this is the upper of the two middle values: four times give the third
        // smallest.
        r.medianMs = replyMs[replyMs.size() / 2];
    }
    if (cpu0 >= 0 && cpu1 >= 0) r.serverCpuPct = cpuPercent(cpu1 - cpu0, t1 - t0);
    r.ok = r.loggedIn == o.clients;
    if (!r.ok)
        r.error = std::to_string(o.clients - r.loggedIn) + " did not log in (" + std::to_string(r.refused) +
                  " refused, " + std::to_string(r.closed) + " closed)";
    return r;
}

IdleResult runIdle(const BenchOptions& in) {
    BenchOptions o = in;
    // Defaults are 1024 clients and 60 s.
    if (o.clients <= 0) o.clients = 1024;
    if (o.duration <= 0) o.duration = 60;
    IdleResult r;
    r.clients = o.clients;
    Target target;
    if (!target.open(o, false, o.clients, r.error)) return r;
    ZubSwarm swarm(o.clients);
    bool counting = false;
    swarm.onMessage([&](int, const uint8_t* msg) {
        // Only ping answers with id 0 are counted, and only once counting is set.
        if (counting && ryMsgType(msg) == MSG_PING && ryMsgId(msg) == 0) r.pingsAnswered++;
    });
    if (!loginAll(swarm, target, o, o.clients, false, r.error)) return r;
    // Let the login traffic die down before measuring.
    swarm.runUntil([] { return false; }, 500);
    // The 500 ms runUntil has a predicate that never holds, so it only polls.
    counting = true;
    int64_t t0 = monotonicNs();
    int64_t cpu0 = target.pid > 0 ? processCpuNs(target.pid) : -1;
    // The swarm is polled in slices of at most 100 ms until this end.
    int64_t end = t0 + static_cast<int64_t>(o.duration * 1e9);
    while (monotonicNs() < end) swarm.poll(std::min<int64_t>(end - monotonicNs(), 100000000));
    int64_t t1 = monotonicNs();
    int64_t cpu1 = target.pid > 0 ? processCpuNs(target.pid) : -1;
    r.seconds = static_cast<double>(t1 - t0) / 1e9;
    if (cpu0 >= 0 && cpu1 >= 0) r.serverCpuPct = cpuPercent(cpu1 - cpu0, t1 - t0);
    if (target.pid > 0) r.serverRssKiB = residentKiB(target.pid);
    // Every failed member counts as dropped, and any fails the run.
    r.dropped = swarm.failed();
    r.ok = r.dropped == 0;
    if (!r.ok) r.error = std::to_string(r.dropped) + " clients were closed while idle";
    return r;
}

// A failed run prints only its error; otherwise a readable block, then one "result" line of
// key=value pairs.
void printRelay(const RelayResult& r) {
    char a[32];
    if (!r.error.empty() && !r.ok) {
        printf("relay %s: FAILED: %s\n", r.target.c_str(), r.error.c_str());
        return;
    }
    printf("relay through the %s: %d clients x %.1f/s, %d-byte datagrams, %.1f s (set-up %.1f s)\n",
           r.target.c_str(), r.clients, r.rate, r.size, r.seconds, r.setupSeconds);
    printf("  sent          %llu  (%.0f/s achieved of %.0f/s asked; worst pacing lag %lld us; send failures %llu)\n",
           static_cast<unsigned long long>(r.sent), r.achievedRate, r.rate * r.clients,
           static_cast<long long>(r.worstLagUs), static_cast<unsigned long long>(r.sendFailures));
    printf("  expected      %llu deliveries\n", static_cast<unsigned long long>(r.expected));
    printf("  delivered     %llu  loss %.3f %%  (strays %llu, not racing %llu, alone %llu)\n",
           static_cast<unsigned long long>(r.delivered), r.lossPct, static_cast<unsigned long long>(r.strays),
           static_cast<unsigned long long>(r.notRacing), static_cast<unsigned long long>(r.alone));
    printf("  latency us    p50 %lld  p99 %lld  p99.9 %lld  max %lld\n", static_cast<long long>(r.p50),
           static_cast<long long>(r.p99), static_cast<long long>(r.p999), static_cast<long long>(r.max));
    printf("  CPU           %s %s %% of one core, tool %.2f %%\n", r.target.c_str(),
           orNone(r.targetCpuPct, a, sizeof a), r.toolCpuPct);
    printf("  %s RSS  %ld KiB; UDP drops at its socket %ld, on the machine %ld\n", r.target.c_str(),
           r.targetRssKiB, r.targetDrops, r.systemDrops);
    // Silent-crowd figures appear only when a silent crowd was asked for, and metrics only when
    // scrapes is not negative.
    if (r.silent > 0)
        printf("  silent        %d connections asked, %d held at the end, %d at the least; %llu opened again, "
               "%llu turned away; probes of the full table: %llu full, %llu other\n",
               r.silent, r.silentHeld, r.silentHeldMin, static_cast<unsigned long long>(r.silentReopened),
               static_cast<unsigned long long>(r.silentTurnedAway), static_cast<unsigned long long>(r.probesFull),
               static_cast<unsigned long long>(r.probesOther));
    if (r.scrapes >= 0)
        printf("  metrics       %d of %d scrapes answered; server's relay latency (arrival to send) us: "
               "p50 %.0f  p99 %.0f\n",
               r.scrapesAnswered, r.scrapes, r.serverRelayP50Us, r.serverRelayP99Us);
    printf("result relay target=%s clients=%d rate=%.1f size=%d seconds=%.2f sent=%llu expected=%llu delivered=%llu "
           "loss_pct=%.3f p50_us=%lld p99_us=%lld p999_us=%lld max_us=%lld achieved_per_s=%.0f target_cpu_pct=%.2f "
           "tool_cpu_pct=%.2f rss_kib=%ld target_drops=%ld",
           r.target.c_str(), r.clients, r.rate, r.size, r.seconds, static_cast<unsigned long long>(r.sent),
           static_cast<unsigned long long>(r.expected), static_cast<unsigned long long>(r.delivered), r.lossPct,
           static_cast<long long>(r.p50), static_cast<long long>(r.p99), static_cast<long long>(r.p999),
           static_cast<long long>(r.max), r.achievedRate, r.targetCpuPct, r.toolCpuPct, r.targetRssKiB,
           r.targetDrops);
    if (r.silent > 0)
        printf(" silent=%d silent_held=%d silent_held_min=%d silent_reopened=%llu silent_turned_away=%llu "
               "silent_unexpected=%llu probes_full=%llu probes_other=%llu",
               r.silent, r.silentHeld, r.silentHeldMin, static_cast<unsigned long long>(r.silentReopened),
               static_cast<unsigned long long>(r.silentTurnedAway), static_cast<unsigned long long>(r.silentUnexpected),
               static_cast<unsigned long long>(r.probesFull), static_cast<unsigned long long>(r.probesOther));
    if (r.scrapes >= 0)
        printf(" scrapes=%d scrapes_answered=%d server_relay_p50_us=%.0f server_relay_p99_us=%.0f", r.scrapes,
               r.scrapesAnswered, r.serverRelayP50Us, r.serverRelayP99Us);
    printf("\n");
}

void printSweep(const SweepResult& s) {
    if (!s.ok) {
        printf("sweep %s: FAILED: %s\n", s.best.target.c_str(), s.error.c_str());
        return;
    }
    // Deliveries out are the sends in times the average fan-out: 30720/s with 3 expected per send
    // gives 92160/s.
    printf("highest rate with zero loss through the %s: %.0f/s per client x %d clients = %.0f datagrams/s in, "
           "%.0f deliveries/s out\n",
           s.best.target.c_str(), s.bestRate, s.clients, s.best.achievedRate,
           s.best.achievedRate * (s.best.sent ? static_cast<double>(s.best.expected) / s.best.sent : 0));
    printf("  at that rate: p99 %lld us, %s CPU %.1f %%, tool CPU %.1f %%\n", static_cast<long long>(s.best.p99),
           s.best.target.c_str(), s.best.targetCpuPct, s.best.toolCpuPct);
    // A recorded failing run has sent datagrams; its line marks when the tool fell under the same
    // 97 % of the asked rate that passes uses.
    if (s.firstFail.sent) {
        const RelayResult& f = s.firstFail;
        double asked = f.rate * f.clients;
        printf("  next step %.0f/s: loss %.3f %%, achieved %.0f/s of %.0f/s, %s CPU %.1f %%, tool CPU %.1f %%%s\n",
               f.rate, f.lossPct, f.achievedRate, asked, f.target.c_str(), f.targetCpuPct, f.toolCpuPct,
               f.achievedRate < 0.97 * asked ? " - the tool could not keep the pace: its own ceiling" : "");
    }
    printf("result sweep target=%s clients=%d best_rate=%.0f best_per_s=%.0f\n", s.best.target.c_str(), s.clients,
           s.bestRate, s.best.achievedRate);
}

void printLobby(const LobbyResult& r) {
    char a[32];
    // Only a run that sent nothing prints as failed; one with lost connections prints its figures
    // with the error.
    if (!r.ok && r.sent == 0) {
        printf("lobby: FAILED: %s\n", r.error.c_str());
        return;
    }
    printf("lobby: %d clients in chat rooms, %.1f lines/s each, %.1f s%s%s\n", r.clients, r.rate, r.seconds,
           r.ok ? "" : " - ", r.error.c_str());
    printf("  sent %llu lines, expected %llu deliveries, delivered %llu, loss %.3f %%\n",
           static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.expected),
           static_cast<unsigned long long>(r.delivered), r.lossPct);
    printf("  latency us    p50 %lld  p99 %lld  max %lld\n", static_cast<long long>(r.p50),
           static_cast<long long>(r.p99), static_cast<long long>(r.max));
    printf("  CPU           server %s %% of one core, tool %.2f %%\n", orNone(r.serverCpuPct, a, sizeof a),
           r.toolCpuPct);
    printf("result lobby clients=%d rate=%.1f sent=%llu expected=%llu delivered=%llu loss_pct=%.3f p50_us=%lld "
           "p99_us=%lld max_us=%lld server_cpu_pct=%.2f\n",
           r.clients, r.rate, static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.expected),
           static_cast<unsigned long long>(r.delivered), r.lossPct, static_cast<long long>(r.p50),
           static_cast<long long>(r.p99), static_cast<long long>(r.max), r.serverCpuPct);
}

void printLogins(const LoginResult& r) {
    char a[32];
    printf("logins: %d clients at once: %d logged in, %d refused, %d closed%s%s\n", r.clients, r.loggedIn, r.refused,
           r.closed, r.ok ? "" : " - ", r.error.c_str());
    printf("  last login reply after %.1f ms (median %.1f ms); server CPU %s %%\n", r.lastReplyMs, r.medianMs,
           orNone(r.serverCpuPct, a, sizeof a));
    printf("result logins clients=%d logged_in=%d refused=%d closed=%d last_ms=%.1f median_ms=%.1f\n", r.clients,
           r.loggedIn, r.refused, r.closed, r.lastReplyMs, r.medianMs);
}

void printIdle(const IdleResult& r) {
    char a[32];
    // seconds stays 0 when setup failed before the idle time, so that case prints as a failure.
    if (!r.ok && r.seconds == 0) {
        printf("idle: FAILED: %s\n", r.error.c_str());
        return;
    }
    printf("idle: %d clients logged in for %.1f s%s%s\n", r.clients, r.seconds, r.ok ? "" : " - ", r.error.c_str());
    printf("  server CPU %s %% of one core, RSS %ld KiB, keep-alive pings answered %llu\n",
           orNone(r.serverCpuPct, a, sizeof a), r.serverRssKiB, static_cast<unsigned long long>(r.pingsAnswered));
    printf("result idle clients=%d seconds=%.1f server_cpu_pct=%.3f rss_kib=%ld pings=%llu\n", r.clients, r.seconds,
           r.serverCpuPct, r.serverRssKiB, static_cast<unsigned long long>(r.pingsAnswered));
}
