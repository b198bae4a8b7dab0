/*
 * Runs a seeded chaos test of the game server: a ZubSwarm holds one member per bot plus one extra
 * checker member, and each bot walks weighted random actions, valid and invalid, over TCP and UDP.
 * run() starts a server in a temporary folder or attaches to one, then traffic() repeatedly
 * services every bot (spawn, handshake, scheduled sends, one act) and polls the swarm, whose
 * message, datagram and close handlers keep each Bot's view of its state and room current.
 * stopAndSettle() stops sending, closes part of the bots and waits out the server's timeouts;
 * check() then tests liveness, a fresh login, room snapshots and status counters, the record files
 * and a restart, and report() prints the totals and one result line. Every bot may carry a
 * deadline by which the server must close its connection, and each deadline missed becomes a
 * failure. All randomness comes from rng_, seeded from the options, so the printed seed drives the
 * same sequence of random choices.
 */
#include "zubbench/chaos.h"

#include <signal.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/zubclient.h"
#include "client/zubswarm.h"
#include "core/bytes.h"
#include "net/checksum.h"
#include "net/message.h"
#include "records/records.h"
#include "zubbench/chaos_checks.h"
#include "zubbench/measure.h"

namespace {

// Nanoseconds per millisecond. Every time in this file is an int64 in ns from monotonicNs(), so
// 250 * MS is a quarter of a second.
constexpr int64_t MS = 1000000;
// The in-race UDP timeout of a server the tool starts: short, so that racers
// who fall silent are timed out during the run and the settle stays short.
constexpr uint32_t STARTED_UDP_TIMEOUT_MS = 2000;
// What an attached server is assumed to use (the built-in default).
constexpr uint32_t ATTACHED_UDP_TIMEOUT_MS = 5000;
// The full length of a high-scores message. highScores() fills its fields only when asked for at
// least this length, and the waiting case in onGreeting sends a high-scores message of this
// length.
constexpr uint16_t HIGH_SCORES_LENGTH = HighScoresMsg::length;
// The fixed room id that the chat_join_info_room act asks to join, instead of an id the clients
// have heard of.
constexpr uint32_t HIGH_SCORE_ROOM_ID = 1;
// How long the server may take to close a connection it must close. The
// close itself comes in the pass that reads the cause, but a sanitizer build
// under the full load of the walk can lag by seconds: this is a bound for
// "never", not a measure of speed.
constexpr int64_t CLOSE_GRACE_NS = 10000 * MS;
// The handshake limits: the greeting answered within 5 s, the login within
// 7 s of the answer.
constexpr int64_t GREETING_LIMIT_NS = 5000 * MS;
// Counted from the greeting answer. onGreeting adds CLOSE_GRACE_NS to these limits, so a bot that
// answers and never logs in expects its close within 7 + 10 = 17 s.
constexpr int64_t LOGIN_LIMIT_NS = 7000 * MS;
// A connection still not greeted after this long is given up.
constexpr int64_t GREETING_WAIT_NS = 20000 * MS;
// A leave has no answer: a ping of the client's own right behind it comes
// back once the server has taken the leave, in order with the answers to
// whatever else the client asked. Its id says which leave it follows; the
// clients' other pings stay below these.
constexpr uint32_t LEAVE_GAME_MARK = 0x7a470000u;
constexpr uint32_t LEAVE_CHAT_MARK = 0x7a430000u;
// Keeps the top 16 bits of a ping id. leaveMsgs ORs a random low half into a mark, and onMessage
// masks it off again to find the mark. The own_ping act uses ids 1 to 0x70000000, and someRequest
// uses ids below 0x7064, so neither can be mistaken for a leave acknowledgement.
constexpr uint32_t MARK_MASK = 0xffff0000u;

// ------------------------------------------------------------ what is done

enum class Kind : uint8_t { Login, Lobby, Race, Udp, Malformed, BadDatagram, Disconnect };

// One row per act: enum suffix, the name printed in the report, and the Kind it is totalled under.
// The enum and the two tables below expand this list in the same order, so A_x indexes the
// matching name and kind. A new row lands in all three.
#define CHAOS_ACTS(X)                                                  \
    X(LOGIN, "login", Login)                                           \
    X(LOGIN_NO_PING, "login_without_greeting_answer", Login)           \
    X(LOGIN_BAD_VERSION, "login_bad_version", Login)                   \
    X(LOGIN_ID_NOT_ZERO, "login_id_not_0", Login)                      \
    X(LOGIN_DUP_NAME, "login_duplicate_name", Login)                   \
    X(LOGIN_LONG_NAME, "login_name_fills_field", Login)                \
    X(LOGIN_LONG, "login_longer_than_44", Login)                       \
    X(LOGIN_TWICE, "login_twice", Login)                               \
    X(LOGIN_AND_MORE, "login_and_requests_in_one_write", Login)        \
    X(GREETING_UNANSWERED, "greeting_never_answered", Login)           \
    X(PING_NO_LOGIN, "greeting_answered_no_login", Login)              \
    X(CHAT_CREATE, "chat_create", Lobby)                               \
    X(CHAT_JOIN, "chat_join", Lobby)                                   \
    X(CHAT_JOIN_MISSING, "chat_join_no_such_room", Lobby)              \
    X(CHAT_JOIN_INFO, "chat_join_info_room", Lobby)                    \
    X(CHAT_LEAVE, "chat_leave", Lobby)                                 \
    X(CHAT_TEXT, "chat_text", Lobby)                                   \
    X(CHAT_MEMBERS, "chat_members", Lobby)                             \
    X(CHAT_LIST, "chat_list", Lobby)                                   \
    X(GAME_CREATE, "game_create", Lobby)                               \
    X(GAME_JOIN, "game_join", Lobby)                                   \
    X(GAME_JOIN_MISSING, "game_join_no_such_room", Lobby)              \
    X(GAME_INFO, "game_info", Lobby)                                   \
    X(GAME_LIST, "game_list", Lobby)                                   \
    X(GAME_LEAVE, "game_leave", Lobby)                                 \
    X(KICK, "kick", Lobby)                                             \
    X(HIGH_SCORES, "high_scores", Lobby)                               \
    X(PING, "own_ping", Lobby)                                         \
    X(RELOGIN, "login_when_logged_in", Lobby)                          \
    X(BURST, "requests_in_one_write", Lobby)                           \
    X(SETTINGS, "game_settings", Race)                                 \
    X(VEHICLE, "vehicle", Race)                                        \
    X(READY, "ready", Race)                                            \
    X(LAUNCH, "launch", Race)                                          \
    X(LOADED, "loaded", Race)                                          \
    X(FINISH, "finish", Race)                                          \
    X(RESET_POINTS, "reset_points", Race)                              \
    X(LEAVE_MID_RACE, "game_leave_mid_race", Race)                     \
    X(DYNAMICS, "dynamics", Udp)                                       \
    X(UDP_PING, "udp_ping", Udp)                                       \
    X(LOGIN_SHORT, "login_shorter_than_44", Malformed)                 \
    X(WAITING_OTHER_TYPE, "other_type_while_waiting", Malformed)       \
    X(WAITING_GARBAGE, "corrupt_while_waiting", Malformed)             \
    X(UNKNOWN_TYPE, "unknown_or_server_type", Malformed)               \
    X(SHORT_FIELDS, "shorter_than_its_fields", Malformed)              \
    X(HIGH_SCORES_BAD_LENGTH, "high_scores_wrong_length", Malformed)   \
    X(TRUNCATED_COMPLETED, "truncated_then_completed", Malformed)      \
    X(TRUNCATED_ABANDONED, "truncated_never_completed", Malformed)     \
    X(LENGTH_OVER, "length_above_10240", Malformed)                    \
    X(LENGTH_UNDER, "length_below_12", Malformed)                      \
    X(BAD_CHECKSUM, "bad_checksum", Malformed)                         \
    X(RANDOM_BYTES, "random_bytes", Malformed)                         \
    X(DYN_WRONG_RACE, "dynamics_wrong_race", BadDatagram)              \
    X(DYN_OTHER_ID, "dynamics_other_client_id", BadDatagram)           \
    X(DYN_NO_CLIENT, "dynamics_no_such_client", BadDatagram)           \
    X(UDP_PING_OTHER_ID, "udp_ping_other_client_id", BadDatagram)      \
    X(DGRAM_RANDOM, "datagram_random_bytes", BadDatagram)              \
    X(DGRAM_CUT, "datagram_cut_short", BadDatagram)                    \
    X(DGRAM_BAD_LENGTH, "datagram_length_field_wrong", BadDatagram)    \
    X(DGRAM_BAD_CHECKSUM, "datagram_bad_checksum", BadDatagram)        \
    X(DGRAM_TRAILING, "datagram_two_messages_and_junk", BadDatagram)   \
    X(CLOSE, "close", Disconnect)                                      \
    X(SHUTDOWN, "shutdown_mid_message", Disconnect)                    \
    X(STALL, "go_silent", Disconnect)                                  \
    X(DEAF_FLOOD, "flood_without_reading", Disconnect)

// Each act's value is its row position from 0. A_COUNT sizes the tables and acts_. A_IDLE shares
// A_COUNT's value, so it has no name or kind, and perform() returns before counting it.
enum Act : int {
#define X(id, name, kind) A_##id,
    CHAOS_ACTS(X)
#undef X
        A_COUNT,
    A_IDLE = A_COUNT,
};

const char* const ACT_NAMES[A_COUNT] = {
#define X(id, name, kind) name,
    CHAOS_ACTS(X)
#undef X
};

// report() sums acts_ into seven totals by this table, and its kindNames list must stay in Kind's
// order: login, lobby, race, datagrams, malformed TCP, bad datagrams, disconnects.
const Kind ACT_KINDS[A_COUNT] = {
#define X(id, name, kind) Kind::kind,
    CHAOS_ACTS(X)
#undef X
};

// Where a client was, as the server sees it, when its connection ended.
enum Where : int { W_WAITING, W_LOGGED_IN, W_CHAT, W_CHOOSING, W_LOADING, W_RACING, W_RESULTS, W_COUNT };
// Indexed by Where. Used for the disconnect lines of the report and for the left-open details.
const char* const WHERE_NAMES[W_COUNT] = {"waiting", "logged_in", "chat_room", "game_room", "loading",
                                          "racing",  "results"};

// The tool's view of one client.
enum class St : uint8_t { Free, Handshake, Lobby, Chat, Game, Loading, Waiting, Racing, Results };
// Drawn in spawn(): 60 % Player, 25 % Sloppy, 15 % Vandal. act() scales the weight of bad and
// fatal acts by it.
enum class Mood : uint8_t { Player, Sloppy, Vandal };
// The handshake a bot plays. It is drawn in spawn(), and onGreeting and sendLogin branch on it.
// CloseEarly is also used in spawn to plan a close.
enum class Style : uint8_t {
    Normal,
    NoPingAnswer,
    BadVersion,
    IdNotZero,
    DupName,
    LongName,
    Short,
    Long,
    Twice,
    AndMore,
    Unanswered,
    PingNoLogin,
    OtherType,
    Garbage,
    CloseEarly,
};

// Maps the tool's state to the server-side bucket used for the disconnect counts. Free and
// Handshake both count as waiting, and Loading and Waiting both count as loading. The final return
// covers a value outside the enum.
Where whereOf(St st) {
    switch (st) {
    case St::Free:
    case St::Handshake:
        return W_WAITING;
    case St::Lobby:
        return W_LOGGED_IN;
    case St::Chat:
        return W_CHAT;
    case St::Game:
        return W_CHOOSING;
    case St::Loading:
    case St::Waiting:
        return W_LOADING;
    case St::Racing:
        return W_RACING;
    case St::Results:
        return W_RESULTS;
    }
    return W_WAITING;
}

// Relies on St's order: Game and every state after it (Loading, Waiting, Racing, Results) are
// inside a game room. Reordering St would also break the >= tests against St::Lobby, St::Chat and
// St::Loading elsewhere.
bool inGame(St st) { return st >= St::Game; }

// What the tool believes about one member. spawn() replaces it whole, drop() clears only what must
// stop at once, and the reply handlers move st and room as the server's answers arrive.
struct Bot {
    St st = St::Free;
    Mood mood = Mood::Player;
    Style style = Style::Normal;
    bool greeted = false;
    bool loginSent = false;
    bool departing = false;  // shut down by us: the server's close is awaited
    bool poisoned = false;   // an incomplete message stays in the stream for good
    bool finished = false;   // finish sent in this race
    // Set with a 50 % chance when a kick naming a client arrives. It raises the weight of a game
    // leave from 1.5 to 30.
    bool wantLeave = false;  // asked to go by another client
    uint32_t id = 0;
    std::string name;
    // The chat or game room id the bot believes it is in. It is 0 in the lobby, and the tool's
    // view is reset to 0 when the marked ping after a leave returns.
    uint32_t room = 0;
    // Taken from the race-go message's id. It is put into this bot's dynamics datagrams and is the
    // base of the wrong-race variants.
    uint32_t race = 0;
    // Sequence number given to dynamics datagrams. It grows for each one built, whether or not it
    // is sent.
    uint32_t seq = 0;
    // Earliest time of the next act. service() sets it to 15 to 60 ms ahead while racing, and 5 to
    // 75 ms otherwise.
    int64_t next = 0;
    int64_t since = 0;        // when the current state began
    int64_t stateDelay = 0;   // loading time, or racing time before the finish
    int64_t loginAt = 0;      // when a delayed login goes out
    int64_t restartAt = 0;    // when a free slot gets a fresh client
    int64_t closeAt = 0;      // a planned close (0: none)
    // Set by the go_silent act. Until then no acts happen, but keep-alive pings are still answered
    // in onMessage.
    int64_t quietUntil = 0;
    int64_t deafUntil = 0;  // not reading its connection until then
    bool flooded = false;
    int64_t expectCloseBy = 0;  // the server must have closed it by then (0: no such duty)
    // A string literal giving the reason a close is expected. It is printed in the left-open
    // failure and details.
    const char* expectWhy = "";
    std::vector<uint8_t> rest;  // the remainder of a truncated message
    // When service() sends `rest`, which completes a truncated message.
    int64_t restAt = 0;
};

// Room ids the clients have heard of, with a random pick.
class IdSet {
public:
    // Ids of 0 and ids already present are ignored. ids_ allows a random pick by index, and index_
    // maps each id to its position in ids_.
    void add(uint32_t id) {
        if (id == 0 || index_.count(id)) return;
        index_[id] = ids_.size();
        ids_.push_back(id);
    }
    // Removes in constant time by moving the last id into the gap. For example, removing 5 from
    // [5, 7, 9] leaves [9, 7] with 9 indexed at 0. Order is not kept, which is fine because picks
    // are random.
    void remove(uint32_t id) {
        auto it = index_.find(id);
        if (it == index_.end()) return;
        size_t k = it->second;
        index_.erase(it);
        if (k + 1 != ids_.size()) {
            ids_[k] = ids_.back();
            index_[ids_[k]] = k;
        }
        ids_.pop_back();
    }
    bool has(uint32_t id) const { return index_.count(id) != 0; }
    size_t size() const { return ids_.size(); }
    // The caller must pass k below size(). Callers index with below(size()) after checking that
    // the set is not empty.
    uint32_t at(size_t k) const { return ids_[k]; }

private:
    std::vector<uint32_t> ids_;
    std::unordered_map<uint32_t, size_t> index_;
};

// With port non-zero the tool attaches to that server; otherwise it starts serverBinary. seed 0
// with seedGiven false lets runChaos derive a seed. pid only serves the alive check of an attached
// server.
struct ChaosOptions {
    int clients = 64;
    double seconds = 10;
    uint64_t seed = 0;
    bool seedGiven = false;
    std::string serverBinary;
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    pid_t pid = 0;
    bool verbose = false;
    bool keep = false;  // keep the server's folder
};

// ------------------------------------------------------------------ run

class ChaosRun {
public:
    // checker_ is set to the client count, so the swarm has one member more than bots_, and index
    // n_ is the checker. o_ is a reference, so the options must outlive the run; runChaos keeps
    // both in the same scope.
    explicit ChaosRun(const ChaosOptions& o)
        : o_(o), n_(o.clients), checker_(o.clients), swarm_(o.clients + 1), bots_(static_cast<size_t>(o.clients)),
          rng_(o.seed) {
        swarm_.onMessage([this](int i, const uint8_t* msg) {
            if (i == checker_)
                onCheckerMessage(msg);
            else
                onMessage(i, msg);
        });
        swarm_.onDatagram([this](int i, const uint8_t* data, int length, int64_t) { onDatagram(i, data, length); });
        swarm_.onClosed([this](int i, bool corrupt) { onClosed(i, corrupt); });
        char prefix[16];
        // Prefix "z" and the seed's low 12 bits in hex. Seed 4660 (0x1234) gives "z234". spawn
        // appends "_" and a run-wide counter, so no two bot names in a run are the same.
        snprintf(prefix, sizeof prefix, "z%03x", static_cast<unsigned>(o.seed & 0xfff));
        namePrefix_ = prefix;
    }

    // Order of teardown: the swarm's sockets are closed, the server is killed, and the temporary
    // folder is removed unless report() decided to keep it.
    ~ChaosRun() {
        swarm_.closeAll();
        server_.kill();
        if (!dir_.empty() && !keepDir_) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // The steps must run in this order: traffic needs the server, settle stops traffic before the
    // checks, and report prints what the checks found. The exit code is 1 when any failure was
    // noted.
    int run() {
        if (!openServer()) {
            printf("chaos: FAILED: %s\n", failure_.c_str());
            printf("result chaos ok=0 seed=%llu reason=\"%s\"\n", static_cast<unsigned long long>(o_.seed),
                   failure_.c_str());
            return 1;
        }
        printf("chaos: seed %llu (repeat with --seed %llu), %d clients, %.1f s, server %s on %s:%u, UDP %u\n",
               static_cast<unsigned long long>(o_.seed), static_cast<unsigned long long>(o_.seed), n_, o_.seconds,
               started_ ? binary_.c_str() : "attached", o_.address.c_str(), tcpPort_, udpPort_);
        traffic();
        stopAndSettle();
        check();
        report();
        return failures_.empty() ? 0 : 1;
    }

private:
    // ------------------------------------------------------------ randomness

    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
    // Both ends are inclusive: between(2, 4) calls below(3), giving 0 to 2, so the result is 2 to
    // 4. below(0) returns 0, so between(a, a - 1) yields a.
    int between(int a, int b) { return a + static_cast<int>(below(static_cast<uint32_t>(b - a + 1))); }
    // True with probability p. chance(0) is never true, and chance(1) is always true.
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    int64_t msBetween(int a, int b) { return static_cast<int64_t>(between(a, b)) * MS; }
    uint8_t byte() { return static_cast<uint8_t>(rng_()); }
    void fillRandom(uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; ++k) p[k] = byte();
    }
    // n characters from ' ' up to '~' (codes 32 to 126), through below(95).
    std::string printable(size_t n) {
        std::string s;
        for (size_t k = 0; k < n; ++k) s.push_back(static_cast<char>(' ' + below(95)));
        return s;
    }

    // ------------------------------------------------------------ server

    int capacity() const { return std::max(8, n_ - n_ / 16); }

    // Attached mode only takes the TCP port. udpPort_ stays 0 until a login reply reports the
    // server's UDP port in onMessage. Started mode makes a folder, two free ports and a config
    // whose pools are tight. With 64 clients: NbPlayers 60, NbGames 18, NbChats 10.
    bool openServer() {
        if (o_.port != 0) {
            tcpPort_ = o_.port;
            return true;
        }
        binary_ = o_.serverBinary.empty() ? selfDir() + "/zubserver" : o_.serverBinary;
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the folder's path.
        char pattern[] = "/tmp/zubchaos.XXXXXX";
        if (!mkdtemp(pattern)) {
            failure_ = "can't make a temporary folder";
            return false;
        }
        dir_ = pattern;
        tcpPort_ = freePort(false);
        udpPort_ = freePort(true);
        // Pools a little tight, so that full pools are met now and then: the
        // client pool holds fewer than the clients.
        config_ = "TCP_Port:" + std::to_string(tcpPort_) + "\r\nUDP_Port:" + std::to_string(udpPort_) +
                  "\r\nNbPlayers:" + std::to_string(capacity()) +
                  "\r\nNbGames:" + std::to_string(n_ / 4 + 2) + "\r\nNbChats:" + std::to_string(n_ / 8 + 2) +
                  "\r\nUDP_time_out:" + std::to_string(STARTED_UDP_TIMEOUT_MS) + "\r\n";
        // The standard error is kept so that noteSanitizer can scan it and report() can print it.
        server_.captureStderr(true);
        if (!server_.start(binary_, dir_, config_, tcpPort_)) {
            failure_ = "the server " + binary_ + " did not start";
            return false;
        }
        started_ = true;
        // A started server's UDP port is known from the start. An attached one's becomes known at
        // the first login reply.
        swarm_.setUdpTarget(udpPort_, o_.address.c_str());
        return true;
    }

    // Reads what the server printed, so that its pipes never fill; notes a
    // server that has ended.
    void watchServer(bool force = false) {
        // At most every 250 ms unless forced. Reading output keeps the server's pipes from filling
        // and blocking it. A non-negative result of wait(0) is taken as the exit code and recorded
        // once.
        int64_t now = monotonicNs();
        if (!started_ || (!force && now < nextWatch_)) return;
        nextWatch_ = now + 250 * MS;
        server_.output();
        noteSanitizer();
        if (serverExit_ < 0 && server_.pid() > 0) {
            int code = server_.wait(0);
            if (code >= 0) {
                serverExit_ = code;
                serverDiedAt_ = now;
            }
        }
    }

    // A sanitizer report in the standard error adds one failure, however often it is seen.
    void noteSanitizer() {
        if (chaosSanitizerReport(server_.errorOutput()) && !sanitizerSeen_) {
            sanitizerSeen_ = true;
            fail("the server's standard error has a sanitizer report");
        }
    }

    // A started server is judged by its recorded exit. For an attached one, kill(pid, 0) tests
    // that the process exists, and the state letter after the last ')' in /proc/pid/stat must not
    // be 'Z'. The last ')' is used because the command name in parentheses may itself contain one.
    bool serverAlive() {
        if (started_) {
            watchServer(true);
            return serverExit_ < 0;
        }
        if (o_.pid <= 0) return true;  // nothing to look at; the login check tells
        if (kill(o_.pid, 0) != 0) return false;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(o_.pid));
        FILE* f = fopen(path, "r");
        if (!f) return false;
        char line[512] = {};
        bool zombie = false;
        if (fgets(line, sizeof line, f)) {
            const char* close = strrchr(line, ')');
            zombie = close && close[1] == ' ' && close[2] == 'Z';
        }
        fclose(f);
        return !zombie;
    }

    // Failures are only collected here. report() prints them, and any entry makes run() return 1.
    void fail(const std::string& why) { failures_.push_back(why); }

    // ------------------------------------------------------------ the walk

    void traffic() {
        // First spawns are spread over 0 to 200 ms. Each pass services every bot, then polls the
        // swarm for at most 1 ms, so replies are handled between passes. The walk ends at the
        // deadline or as soon as the server is seen to have exited.
        const int64_t start = monotonicNs();
        const int64_t end = start + static_cast<int64_t>(o_.seconds * 1e9);
        for (int i = 0; i < n_; ++i) bots_[static_cast<size_t>(i)].restartAt = start + msBetween(0, 200);
        int64_t nextNote = start + 1000 * MS;
        while (monotonicNs() < end) {
            int64_t now = monotonicNs();
            for (int i = 0; i < n_; ++i) service(i, now);
            swarm_.poll(1 * MS);
            watchServer();
            if (serverExit_ >= 0) {
                printf("chaos: the server ended (exit %d) %.1f s into the run\n", serverExit_,
                       static_cast<double>(serverDiedAt_ - start) / 1e9);
                break;
            }
            if (o_.verbose && now >= nextNote) {
                nextNote += 1000 * MS;
                // Nine counters indexed by St in its declared order. The labels of the verbose
                // line follow that order, with "waiting" printed twice: once for Handshake and
                // once for Waiting.
                int counts[9] = {};
                for (const Bot& b : bots_) counts[static_cast<int>(b.st)]++;
                fprintf(stderr,
                        "chaos: %.0f s: free %d waiting %d lobby %d chat %d game %d loading %d waiting %d racing %d "
                        "results %d; actions %llu\n",
                        static_cast<double>(now - start) / 1e9, counts[0], counts[1], counts[2], counts[3], counts[4],
                        counts[5], counts[6], counts[7], counts[8], static_cast<unsigned long long>(totalActions()));
            }
        }
        // Real walk time. This is shorter than the asked duration when the server ended early.
        trafficSeconds_ = static_cast<double>(monotonicNs() - start) / 1e9;
    }

    // The checks run in a fixed order. A free slot only waits to respawn. An overdue expected
    // close is noted and the slot dropped, so a stuck connection cannot hold it. A departing bot
    // only waits. Then come a planned close, the rest of a truncated message, the handshake, the
    // end of a deaf period, and finally one act when no wait is pending.
    void service(int i, int64_t now) {
        Bot& b = bot(i);
        if (b.st == St::Free) {
            if (now >= b.restartAt) spawn(i, now);
            return;
        }
        // expectCloseBy is 0 when no close is due, so the 0 test must come first.
        if (b.expectCloseBy && now > b.expectCloseBy) {
            noteLeftOpen(i, now);
            drop(i, now);
            return;
        }
        // A departing bot waits for onClosed or the deadline above and does nothing else.
        if (b.departing) return;
        if (b.closeAt && now >= b.closeAt) {
            count(A_CLOSE);
            depart(i, A_CLOSE);
            return;
        }
        // The rest goes out raw with sendBytes, completing the message cut in perform().
        // canSendTcp is false while rest is non-empty, so no other message can be wedged inside
        // the cut one.
        if (!b.rest.empty() && now >= b.restAt) {
            swarm_.sendBytes(i, b.rest.data(), static_cast<uint32_t>(b.rest.size()));
            b.rest.clear();
        }
        // Handshake bots never act. A delayed login goes out at loginAt; a bot not greeted after
        // 20 s is dropped and counted as never greeted.
        if (b.st == St::Handshake) {
            if (b.greeted && !b.loginSent && b.loginAt && now >= b.loginAt) sendLogin(i);
            if (!b.greeted && now - b.since > GREETING_WAIT_NS) {
                // Never greeted: not accepted, or the greeting was lost.
                neverGreeted_++;
                drop(i, now);
            }
            return;
        }
        if (b.deafUntil && now >= b.deafUntil) {
            swarm_.pauseReading(i, false);
            b.deafUntil = 0;
        }
        // A non-zero deafUntil blocks all acts until it has passed and reading has resumed above.
        if (now < b.next || now < b.quietUntil || b.deafUntil) return;
        act(i, now);
        b.next = now + (b.st == St::Racing ? msBetween(15, 60) : msBetween(5, 75));
    }

    Bot& bot(int i) { return bots_[static_cast<size_t>(i)]; }

    void count(Act a) { acts_[a]++; }

    uint64_t totalActions() const {
        uint64_t t = 0;
        for (uint64_t c : acts_) t += c;
        return t;
    }

    // The previous Bot is discarded whole. restartAt is preset 500 ms ahead so that a failed start
    // below is retried then.
    void spawn(int i, int64_t now) {
        Bot& b = bot(i);
        b = Bot();
        b.restartAt = now + 500 * MS;  // if the start below fails
        double m = std::uniform_real_distribution<double>(0, 1)(rng_);
        b.mood = m < 0.6 ? Mood::Player : m < 0.85 ? Mood::Sloppy : Mood::Vandal;
        static const std::pair<Style, double> styles[] = {
            {Style::Normal, 70},    {Style::NoPingAnswer, 3}, {Style::BadVersion, 3},  {Style::IdNotZero, 2},
            {Style::DupName, 5},    {Style::LongName, 2},     {Style::Short, 2},       {Style::Long, 2},
            {Style::Twice, 2},      {Style::Unanswered, 1.5}, {Style::PingNoLogin, 1}, {Style::OtherType, 2},
            {Style::AndMore, 3},
            {Style::Garbage, 1.5},  {Style::CloseEarly, 2},
        };
        // The weights total 102, so Normal is picked about 70/102 of the time before Players are
        // pushed further toward it below.
        double total = 0;
        for (const auto& s : styles) total += s.second;
        double pick = std::uniform_real_distribution<double>(0, total)(rng_);
        // Subtracts weights until pick goes below 0. Pick 71.0 leaves 1.0 after Normal, then -2.0
        // after NoPingAnswer, so that style is chosen. If rounding leaves pick at 0 or above after
        // all entries, the last style stays.
        for (const auto& s : styles) {
            b.style = s.first;
            if ((pick -= s.second) < 0) break;
        }
        if (b.mood == Mood::Player && chance(0.7)) b.style = Style::Normal;
        // The UDP socket comes first, so its port can go into the login. It gets a 256 KiB receive
        // buffer. startManual leaves the handshake to this code: the greeting reaches onMessage.
        // On failure both sockets are closed and the slot retries at restartAt.
        if (!swarm_.openUdp(i, o_.address.c_str(), 1 << 18) ||
            !swarm_.startManual(i, tcpPort_, o_.address.c_str())) {
            swarm_.close(i);
            swarm_.closeUdp(i);
            connectFailures_++;
            return;
        }
        b.st = St::Handshake;
        b.since = now;
        // Unique within the run. A login reply may replace it with the name the server reports.
        b.name = namePrefix_ + "_" + std::to_string(++generation_);
        // A CloseEarly bot is closed 0 to 400 ms after the connect by service()'s closeAt check,
        // whatever stage its handshake reached.
        if (b.style == Style::CloseEarly) b.closeAt = now + msBetween(0, 400);
        spawned_++;
    }

    // Our own end of a connection: a close, or a shutdown of the sending
    // side in the middle of a message, after which the server's close is
    // awaited.
    void depart(int i, Act how) {
        Bot& b = bot(i);
        ourDisconnects_[whereOf(b.st)]++;
        // A shutdown happens only during the walk. A stamped chat text is cut to between 1 byte
        // and one byte short of whole, then the write side is shut, so the server meets a partial
        // message followed by end of stream. The bot stays until the server closes it or 10 s
        // pass. A close, or any departure after the stop, drops at once.
        if (how == A_SHUTDOWN && !stopped_) {
            auto msg = chatTextMsg("cut", b.id, static_cast<uint16_t>(between(16, 200)));
            ryMsgStamp(msg.data());
            swarm_.sendBytes(i, msg.data(), static_cast<uint32_t>(between(1, static_cast<int>(msg.size()) - 1)));
            ::shutdown(swarm_.member(i).channel.socket, SHUT_WR);
            b.departing = true;
            b.expectCloseBy = monotonicNs() + CLOSE_GRACE_NS;
            b.expectWhy = "a connection shut down by the client";
            return;
        }
        drop(i, monotonicNs());
    }

    // Forgets the client and frees its slot for a fresh one.
    void drop(int i, int64_t now) {
        // A close asked for by this code does not come back through onClosed. The remaining Bot
        // fields are reset by the next spawn(), 0 to 100 ms later.
        swarm_.close(i);
        swarm_.closeUdp(i);
        Bot& b = bot(i);
        b.st = St::Free;
        b.departing = false;
        b.expectCloseBy = 0;
        b.rest.clear();
        b.restartAt = now + msBetween(0, 100);
    }

    // Called only for ends this code did not ask for. lastCloseAt_ lets the settle wait for a
    // quiet spell. A departing bot's close is expected, so it is not counted as the server's. A
    // bot turned away during the handshake waits 100 to 1000 ms, overriding drop()'s 0 to 100 ms.
    void onClosed(int i, bool corrupt) {
        lastCloseAt_ = monotonicNs();
        if (corrupt) corruptFromServer_++;
        if (i == checker_) return;
        Bot& b = bot(i);
        if (b.st == St::Free) return;
        if (!b.departing) serverCloses_[whereOf(b.st)]++;
        if (b.flooded) floodedClosed_++;
        const bool turnedAway = b.st == St::Handshake;
        drop(i, lastCloseAt_);
        // A full server is not asked again at once.
        if (turnedAway) b.restartAt = lastCloseAt_ + msBetween(100, 1000);
    }

    // No TCP after the stop or while departing. None after a poisoned stream either, since further
    // bytes would be read as part of the broken message. None while a truncated message's rest is
    // pending.
    bool canSendTcp(const Bot& b) const { return !stopped_ && !b.departing && !b.poisoned && b.rest.empty(); }

    // ZubSwarm::send stamps the checksum, so messages passed here are built unstamped. The result
    // is ignored: a closed connection is seen through onClosed.
    void sendTcp(int i, std::vector<uint8_t> msg) { swarm_.send(i, msg.data()); }

    // --------------------------------------------------------- handshake

    void onGreeting(int i) {
        Bot& b = bot(i);
        b.greeted = true;
        int64_t now = monotonicNs();
        // Each style decides how the greeting is met. An unanswered greeting expects its close
        // within 5 + 10 = 15 s. OtherType answers, then sends one listed type instead of a login.
        // Garbage sends one of three corrupt forms, and sendFatal sets the expected close.
        // NoPingAnswer logs in without answering. CloseEarly leaves the rest to its planned close.
        switch (b.style) {
        case Style::Unanswered:
            count(A_GREETING_UNANSWERED);
            expectClose(b, now + GREETING_LIMIT_NS + CLOSE_GRACE_NS, "a greeting never answered");
            return;
        case Style::PingNoLogin:
            count(A_PING_NO_LOGIN);
            swarm_.sendStandard(i, MSG_PING, 0);
            expectClose(b, now + LOGIN_LIMIT_NS + CLOSE_GRACE_NS, "a greeting answered, no login");
            return;
        case Style::OtherType: {
            count(A_WAITING_OTHER_TYPE);
            swarm_.sendStandard(i, MSG_PING, 0);
            static const uint16_t types[] = {MSG_CHAT_LIST, MSG_GAME_LIST, MSG_CHAT_TEXT, MSG_HIGH_SCORES, 0, 99};
            uint16_t type = types[below(6)];
            sendTcp(i, buildMessage(type, type == MSG_HIGH_SCORES ? HIGH_SCORES_LENGTH : 12, 0));
            expectClose(b, now + CLOSE_GRACE_NS, "another type than the login while waiting");
            return;
        }
        case Style::Garbage: {
            count(A_WAITING_GARBAGE);
            if (chance(0.5)) swarm_.sendStandard(i, MSG_PING, 0);
            static const Act fatal[] = {A_BAD_CHECKSUM, A_LENGTH_OVER, A_LENGTH_UNDER};
            sendFatal(i, fatal[below(3)]);
            return;
        }
        case Style::NoPingAnswer:
            sendLogin(i);
            return;
        case Style::CloseEarly:
            if (chance(0.5)) swarm_.sendStandard(i, MSG_PING, 0);
            return;
        default:
            swarm_.sendStandard(i, MSG_PING, 0);
            // Most log in at once; some take their time.
            if (chance(0.8))
                sendLogin(i);
            else
                b.loginAt = now + msBetween(1, 1500);
            return;
        }
    }

    // loginSent is set first, so that stopAndSettle counts the bot against the server's pool. 3 %
    // announce UDP port 0. The language is 0 to 4 in 95 % of logins and any 16-bit value
    // otherwise.
    void sendLogin(int i) {
        Bot& b = bot(i);
        b.loginSent = true;
        uint16_t udpPort = swarm_.member(i).udpPort;
        // A few announce no UDP port: the server's sends to them fail.
        if (chance(0.03)) udpPort = 0;
        uint16_t language = static_cast<uint16_t>(chance(0.95) ? below(5) : below(65536));
        std::string name = b.name;
        switch (b.style) {
        case Style::BadVersion: {
            count(A_LOGIN_BAD_VERSION);
            static const uint32_t versions[] = {0, 8, 10, 0xffffffff};
            sendTcp(i, loginMsg(name, udpPort, language, versions[below(4)]));
            expectClose(b, monotonicNs() + CLOSE_GRACE_NS, "a login with a bad version");
            return;
        }
        case Style::IdNotZero: {
            count(A_LOGIN_ID_NOT_ZERO);
            auto msg = loginMsg(name, udpPort, language);
            // Offset 4 holds the message id, which ryMsgId reads and the header builder sets. A
            // value of 1 to 1000 there breaks the rule that a login's id is 0.
            put32(msg, 4, 1 + below(1000));
            sendTcp(i, msg);
            expectClose(b, monotonicNs() + CLOSE_GRACE_NS, "a login whose id is not 0");
            return;
        }
        case Style::Short: {
            count(A_LOGIN_SHORT);
            // Lengths 12 to 43, below the 44 of the act's name. No close is expected, since this
            // code does not fix what the server must do with it.
            sendTcp(i, loginMsg(name, udpPort, language, PROTOCOL_VERSION, static_cast<uint16_t>(between(12, 43))));
            return;
        }
        case Style::Long:
            count(A_LOGIN_LONG);
            sendTcp(i, loginMsg(name, udpPort, language, PROTOCOL_VERSION, static_cast<uint16_t>(between(45, 200))));
            return;
        case Style::DupName: {
            count(A_LOGIN_DUP_NAME);
            // Takes the name of a random logged-in bot, upper-cased half of the time. If none is
            // found in 8 tries, the bot logs in under its own name.
            int other = randomLoggedIn(i);
            if (other >= 0) {
                name = bot(other).name;
                if (chance(0.5))
                    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            }
            sendTcp(i, loginMsg(name, udpPort, language));
            return;
        }
        case Style::LongName:
            count(A_LOGIN_LONG_NAME);
            // The bot's name with 16 'x' appended, which is longer than any name the reply handler
            // can read back, since it reads at most 16 bytes.
            sendTcp(i, loginMsg(b.name + std::string(16, 'x'), udpPort, language));
            return;
        case Style::Twice:
            count(A_LOGIN_TWICE);
            sendTcp(i, loginMsg(name, udpPort, language));
            sendTcp(i, loginMsg(name + "b", udpPort, language));
            return;
        // The login and 1 to 3 further requests, each stamped, go out in one sendBytes, so they
        // reach the server together.
        case Style::AndMore: {
            // What follows a login in the same read is not the new client's.
            count(A_LOGIN_AND_MORE);
            auto all = stamped(loginMsg(name, udpPort, language));
            for (int k = 0, n = between(1, 3); k < n; ++k) {
                auto more = stamped(someRequest(b));
                all.insert(all.end(), more.begin(), more.end());
            }
            swarm_.sendBytes(i, all.data(), static_cast<uint32_t>(all.size()));
            return;
        }
        case Style::NoPingAnswer:
            count(A_LOGIN_NO_PING);
            sendTcp(i, loginMsg(name, udpPort, language));
            return;
        default:
            count(A_LOGIN);
            sendTcp(i, loginMsg(name, udpPort, language));
            return;
        }
    }

    // The server should have closed this connection by now.
    void noteLeftOpen(int i, int64_t now) {
        // The first reason and up to five detailed lines are kept for the report. Clearing
        // expectCloseBy makes each expectation count once. service() drops the bot afterwards, and
        // stopAndSettle does not.
        Bot& b = bot(i);
        leftOpen_++;
        if (leftOpenExample_.empty()) leftOpenExample_ = b.expectWhy;
        if (leftOpenDetails_.size() < 5) {
            char text[256];
            snprintf(text, sizeof text, "%s: client '%s' id %u from port %u, %.1f s late, state %s", b.expectWhy,
                     b.name.c_str(), b.id, localPort(swarm_.member(i).channel.socket),
                     static_cast<double>(now - b.expectCloseBy) / 1e9, WHERE_NAMES[whereOf(b.st)]);
            leftOpenDetails_.push_back(text);
        }
        b.expectCloseBy = 0;
    }

    // The bot's local TCP port, to match the detail line against the server's logs. Returns 0 when
    // there is no socket or getsockname fails.
    static unsigned localPort(int fd) {
        sockaddr_in a = {};
        socklen_t len = sizeof a;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
        return ntohs(a.sin_port);
    }

    // Replaces any earlier expectation on the bot. A login reply clears it in onMessage.
    void expectClose(Bot& b, int64_t by, const char* why) {
        b.expectCloseBy = by;
        b.expectWhy = why;
    }

    // A message after which the server must close the stream: a bad
    // checksum, or a length field no message can have.
    void sendFatal(int i, Act how) {
        // A 512-byte random buffer backs all three forms. A bad checksum is a stamped chat text of
        // 16 to 64 bytes with one bit flipped in bytes 8 to 11, the stored checksum. An over-long
        // length field is 10241 to 65535 with 12 to 400 bytes sent; an under-long one is 0 to 11
        // with 12 to 100 bytes sent. The stream stays poisoned afterwards.
        Bot& b = bot(i);
        uint8_t msg[512];
        fillRandom(msg, sizeof msg);
        uint32_t size = 12;
        if (how == A_BAD_CHECKSUM) {
            auto m = chatTextMsg(printable(static_cast<size_t>(between(0, 40))), b.id,
                                 static_cast<uint16_t>(between(16, 64)));
            ryMsgStamp(m.data());
            m[8 + below(4)] ^= static_cast<uint8_t>(1u << below(8));
            size = static_cast<uint32_t>(m.size());
            std::memcpy(msg, m.data(), size);
        } else if (how == A_LENGTH_OVER) {
            ryMsgSetHeader(msg, static_cast<uint16_t>(below(50)), static_cast<uint16_t>(between(10241, 65535)), b.id);
            size = static_cast<uint32_t>(between(12, 400));
        } else {
            ryMsgSetHeader(msg, static_cast<uint16_t>(below(50)), static_cast<uint16_t>(below(12)), b.id);
            size = static_cast<uint32_t>(between(12, 100));
        }
        swarm_.sendBytes(i, msg, size);
        expectClose(b, monotonicNs() + CLOSE_GRACE_NS, "a corrupt stream");
        b.poisoned = true;
    }

    // Eight random draws, so it can return -1 even when logged-in bots exist. Every caller has a
    // fallback for -1.
    int randomLoggedIn(int except) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            int k = static_cast<int>(below(static_cast<uint32_t>(n_)));
            if (k != except && bot(k).id != 0 && bot(k).st >= St::Lobby) return k;
        }
        return -1;
    }

    // A member of the same room, in the tool's view, or -1.
    int roomMate(int i) {
        // Sixteen random draws. The bot must be in the same room id and on the same side of
        // inGame, so a chat member whose room id equals a game's id is not taken for a racer's
        // mate.
        const Bot& b = bot(i);
        if (b.room == 0) return -1;
        for (int attempt = 0; attempt < 16; ++attempt) {
            int k = static_cast<int>(below(static_cast<uint32_t>(n_)));
            if (k != i && bot(k).room == b.room && bot(k).id != 0 && inGame(bot(k).st) == inGame(b.st)) return k;
        }
        return -1;
    }

    // With choosingOnly, a game whose last known state is 0, or is unknown, is preferred. After 8
    // misses it returns 0, which IdSet never holds. Without choosingOnly, the first pick is
    // returned.
    uint32_t knownGame(bool choosingOnly) {
        if (games_.size() == 0) return 0;
        for (int attempt = 0; attempt < 8; ++attempt) {
            uint32_t id = games_.at(below(static_cast<uint32_t>(games_.size())));
            auto it = gameState_.find(id);
            if (!choosingOnly || it == gameState_.end() || it->second == 0) return id;
        }
        return choosingOnly ? 0 : games_.at(below(static_cast<uint32_t>(games_.size())));
    }

    // Four equally likely sources: 0, one of the top 16 ids (0xfffffff0 to 0xffffffff), a deleted
    // room (1000000 while none is known), or 1 to 5000. The last may by chance hit a live room.
    uint32_t missingRoomId() {
        switch (below(4)) {
        case 0:
            return 0;
        case 1:
            return 0xfffffff0u + below(16);
        case 2:
            return deletedRooms_.empty() ? 1000000 : deletedRooms_[below(static_cast<uint32_t>(deletedRooms_.size()))];
        default:
            return 1 + below(5000);
        }
    }

    // ------------------------------------------------------------ actions

    struct Choice {
        Act act;
        double weight;
    };

    // bad and fatal scale the misbehaving acts by mood: Player 0.1 and 0.01, Sloppy 1.0 and 0.15,
    // Vandal 1.5 and 2.0. For example, length_above_10240 weighs 0.003 for a player and 0.6 for a
    // vandal. roomState is the last state the room reported, or 0 when unknown.
    void act(int i, int64_t now) {
        Bot& b = bot(i);
        const double bad = b.mood == Mood::Player ? 0.1 : b.mood == Mood::Sloppy ? 1.0 : 1.5;
        const double fatal = b.mood == Mood::Player ? 0.01 : b.mood == Mood::Sloppy ? 0.15 : 2.0;
        const bool tcp = canSendTcp(b);
        const int64_t inState = now - b.since;
        uint8_t roomState = 0;
        if (inGame(b.st)) {
            auto it = gameState_.find(b.room);
            if (it != gameState_.end()) roomState = it->second;
        }
        std::vector<Choice> c;
        c.reserve(64);
        auto add = [&](Act a, double w) {
            if (w > 0) c.push_back({a, w});
        };
        // True when any game is known, whatever its state.
        const bool choosingGames = games_.size() > 0;
        switch (b.st) {
        case St::Lobby:
            add(A_GAME_CREATE, 8);
            add(A_GAME_JOIN, choosingGames ? 25 : 1);
            add(A_CHAT_CREATE, 4);
            add(A_CHAT_JOIN, chats_.size() ? 5 : 0);
            add(A_CHAT_JOIN_INFO, 0.5);
            add(A_CHAT_TEXT, 0.5);
            add(A_IDLE, 3);
            break;
        case St::Chat:
            add(A_CHAT_TEXT, 10);
            add(A_CHAT_LEAVE, 2);
            add(A_GAME_CREATE, 3);
            add(A_GAME_JOIN, choosingGames ? 8 : 0);
            add(A_CHAT_JOIN, 1);
            add(A_CHAT_MEMBERS, 1);
            add(A_IDLE, 3);
            break;
        case St::Game:
            if (roomState == 0) {
                add(A_VEHICLE, 5);
                add(A_READY, 5);
                add(A_SETTINGS, 1.5);
                // Launches wait a little for others to join, so that most
                // races have several racers.
                add(A_LAUNCH, inState < 300 * MS ? 0 : inState > 2500 * MS ? 8 : roomMate(i) >= 0 ? 2 : 0.3);
                add(A_CHAT_TEXT, 3);
                add(A_GAME_LEAVE, b.wantLeave ? 30 : 1.5);
                add(A_RESET_POINTS, 0.5);
                add(A_KICK, 1);
                add(A_GAME_JOIN, 0.3);
                add(A_CHAT_JOIN, 0.3);
            } else if (roomState == 1) {
                // Left out of a launch: reporting loaded lets the others start.
                add(A_LOADED, 10);
                add(A_GAME_LEAVE, 2);
                add(A_LAUNCH, 0.3);
            } else {
                add(A_GAME_LEAVE, 2);
                add(A_LOADED, 0.5);
                add(A_FINISH, 0.5);
                add(A_CHAT_TEXT, 1);
                add(A_IDLE, 4);
            }
            break;
        case St::Loading:
            add(A_LOADED, inState >= b.stateDelay ? 30 : 0);
            add(A_LEAVE_MID_RACE, 0.5);
            add(A_CLOSE, 0.3);
            add(A_IDLE, 4);
            break;
        case St::Waiting:
            add(A_IDLE, 15);
            add(A_DYNAMICS, 0.5);
            add(A_LEAVE_MID_RACE, 0.2);
            break;
        case St::Racing:
            add(A_DYNAMICS, 40);
            add(A_UDP_PING, 1.5);
            add(A_FINISH, inState >= b.stateDelay ? 25 : 0);
            add(A_LEAVE_MID_RACE, 0.4);
            add(A_CLOSE, 0.3);
            add(A_SHUTDOWN, 0.1);
            add(A_CHAT_TEXT, 1);
            add(A_VEHICLE, 0.2);
            add(A_READY, 0.2);
            add(A_LAUNCH, 0.05);
            add(A_STALL, 0.15);
            break;
        case St::Results:
            add(A_FINISH, b.finished ? 0 : 30);
            add(A_DYNAMICS, 3);
            add(A_LEAVE_MID_RACE, 0.3);
            add(A_CLOSE, 1.0);
            add(A_SHUTDOWN, 0.3);
            add(A_IDLE, 8);
            break;
        // Free and Handshake bots never get here, since service() returns for them before act().
        default:
            return;
        }
        add(A_PING, 0.5);
        add(A_CHAT_LIST, 0.3);
        add(A_GAME_LIST, 0.3);
        add(A_GAME_INFO, 0.5);
        add(A_CHAT_MEMBERS, 0.3);
        add(A_HIGH_SCORES, 0.3);
        add(A_KICK, 0.3);
        add(A_UDP_PING, 0.3);
        add(A_CHAT_JOIN_MISSING, 0.3 * bad);
        add(A_GAME_JOIN_MISSING, 0.4 * bad);
        add(A_UNKNOWN_TYPE, 1.0 * bad);
        add(A_SHORT_FIELDS, 1.0 * bad);
        add(A_HIGH_SCORES_BAD_LENGTH, 0.3 * bad);
        add(A_RELOGIN, 0.2 * bad);
        // The only weight among the common acts that depends on neither mood nor the number of
        // rooms: 1.0 before loading, 0.1 once in a race.
        add(A_BURST, b.st >= St::Loading ? 0.1 : 1.0);
        add(A_TRUNCATED_COMPLETED, 0.6 * bad);
        add(A_DYN_WRONG_RACE, (b.st == St::Racing ? 2.0 : 0.5) * bad);
        add(A_DYN_OTHER_ID, 0.4 * bad);
        add(A_DYN_NO_CLIENT, 0.3 * bad);
        add(A_UDP_PING_OTHER_ID, 0.3 * bad);
        add(A_DGRAM_RANDOM, 0.3 * bad);
        add(A_DGRAM_CUT, 0.3 * bad);
        add(A_DGRAM_BAD_LENGTH, 0.3 * bad);
        add(A_DGRAM_BAD_CHECKSUM, 0.3 * bad);
        add(A_DGRAM_TRAILING, 0.3 * bad);
        add(A_STALL, 0.05 * bad);
        add(A_TRUNCATED_ABANDONED, 0.3 * fatal);
        add(A_LENGTH_OVER, 0.3 * fatal);
        add(A_LENGTH_UNDER, 0.3 * fatal);
        add(A_BAD_CHECKSUM, 0.3 * fatal);
        add(A_RANDOM_BYTES, 0.3 * fatal);
        // The 0.02 base lets players close now and then, even though their fatal factor is tiny.
        add(A_CLOSE, 0.02 + 0.3 * fatal);
        add(A_SHUTDOWN, 0.01 + 0.2 * fatal);
        add(A_DEAF_FLOOD, 0.15 * fatal);

        double total = 0;
        for (auto& ch : c) {
            // When the bot must not write TCP, the TCP acts lose their weight but stay in the
            // list. The pick below skips them, and if nothing is left the bot does nothing this
            // turn.
            if (!tcp && usesTcp(ch.act)) ch.weight = 0;
            total += ch.weight;
        }
        if (total <= 0) return;
        // With weights 3 and 1 and pick 3.5, the first leaves 0.5 and the second goes to -0.5, so
        // the second is chosen. Zero weights are skipped, so a disallowed act is chosen only if
        // nothing else remains.
        double pick = std::uniform_real_distribution<double>(0, total)(rng_);
        Act chosen = A_IDLE;
        for (const auto& ch : c) {
            if (ch.weight <= 0) continue;
            chosen = ch.act;
            if ((pick -= ch.weight) < 0) break;
        }
        perform(i, chosen, now);
    }

    // Acts that write nothing to the TCP stream. CLOSE and STALL are included, so a poisoned or
    // departing bot can still close or fall silent. SHUTDOWN writes a partial message, so it
    // counts as TCP.
    static bool usesTcp(Act a) {
        switch (a) {
        case A_IDLE:
        case A_DYNAMICS:
        case A_UDP_PING:
        case A_DYN_WRONG_RACE:
        case A_DYN_OTHER_ID:
        case A_DYN_NO_CLIENT:
        case A_UDP_PING_OTHER_ID:
        case A_DGRAM_RANDOM:
        case A_DGRAM_CUT:
        case A_DGRAM_BAD_LENGTH:
        case A_DGRAM_BAD_CHECKSUM:
        case A_DGRAM_TRAILING:
        case A_CLOSE:
        case A_STALL:
            return false;
        default:
            return true;
        }
    }

    // Four setting bytes: byte 1 is 0x08 or 0, byte 3 is 0 to 3, and the others are random. In 10
    // % of cases all four are random.
    std::array<uint8_t, 4> randomSettings() {
        std::array<uint8_t, 4> s = {byte(), static_cast<uint8_t>(chance(0.5) ? 0x08 : 0), byte(),
                                    static_cast<uint8_t>(below(4))};
        if (chance(0.1)) s = {byte(), byte(), byte(), byte()};  // any track number at all
        return s;
    }

    // 0 to 27 in 90 % of cases, else 28 to 255.
    uint8_t randomVehicle() { return static_cast<uint8_t>(chance(0.9) ? below(28) : between(28, 255)); }

    // Length 20 to 200 in 95 % of cases, up to 1400 otherwise. Everything from byte 20 on is
    // random, after the fields the builder writes.
    std::vector<uint8_t> dynamics(Bot& b, uint32_t sender, uint32_t race) {
        uint16_t length = static_cast<uint16_t>(chance(0.95) ? between(20, 200) : between(20, 1400));
        auto msg = dynamicsMsg(sender, race, b.seq++, length);
        fillRandom(msg.data() + 20, msg.size() - 20);
        return msg;
    }

    // Nothing is sent when the member has no UDP socket, or while an attached server's UDP port is
    // still unknown. Malformed datagrams pass stamp = false because they are stamped, or left
    // unstamped, on purpose. The count is kept before the send result is known.
    bool udp(int i, std::vector<uint8_t> msg, bool stamp = true) {
        if (swarm_.member(i).udpFd < 0 || udpPort_ == 0) return false;
        if (stamp) ryMsgStamp(msg.data());
        datagramsSent_++;
        return swarm_.sendUdpRaw(i, msg.data(), static_cast<uint32_t>(msg.size()));
    }

    // A valid request of some kind, for the truncated sends.
    std::vector<uint8_t> someRequest(const Bot& b) {
        switch (below(4)) {
        case 0:
            return chatTextMsg(printable(between(1, 60)), b.id, static_cast<uint16_t>(between(16, 80)));
        case 1:
            return vehicleMsg(randomVehicle());
        case 2:
            return buildMessage(MSG_GAME_INFO, 12, knownGame(false));
        default:
            return buildMessage(MSG_PING, static_cast<uint16_t>(between(12, 40)), 0x7000 + below(100));
        }
    }

    // A_IDLE returns uncounted; every other act is counted before its message is even built.
    void perform(int i, Act a, int64_t now) {
        Bot& b = bot(i);
        if (a == A_IDLE) return;
        count(a);
        switch (a) {
        case A_CHAT_CREATE: {
            // Names chat0 to chat(n/6+1), so with 64 clients there are 12 names, and creates now
            // and then repeat a name already in use.
            std::string name = "chat" + std::to_string(below(static_cast<uint32_t>(n_ / 6 + 2)));
            sendTcp(i, chatCreateMsg(name));
            return;
        }
        case A_CHAT_JOIN:
            sendTcp(i, standardMsgOf(MSG_CHAT_JOIN,
                                     chats_.size() ? chats_.at(below(static_cast<uint32_t>(chats_.size()))) : 0));
            return;
        case A_CHAT_JOIN_MISSING:
            sendTcp(i, standardMsgOf(MSG_CHAT_JOIN, missingRoomId()));
            return;
        case A_CHAT_JOIN_INFO:
            sendTcp(i, standardMsgOf(MSG_CHAT_JOIN, HIGH_SCORE_ROOM_ID));
            return;
        case A_CHAT_LEAVE: {
            // The tool's state changes only when the marked ping returns to onMessage, not when
            // the leave is sent.
            auto msg = leaveMsgs(false);
            swarm_.sendBytes(i, msg.data(), static_cast<uint32_t>(msg.size()));
            return;
        }
        case A_CHAT_TEXT: {
            // Length field 12 to 280 in 97 % of cases, else up to 4000. The text is at most length
            // - 13 characters, and empty for lengths 12 and 13. The sender id is the bot's own in
            // 90 % of cases, else a random byte.
            uint16_t length = static_cast<uint16_t>(chance(0.97) ? between(12, 280) : between(280, 4000));
            std::string text = printable(length > 13 ? static_cast<size_t>(between(0, length - 13)) : 0);
            sendTcp(i, chatTextMsg(text, chance(0.9) ? b.id : byte(), length));
            return;
        }
        case A_CHAT_MEMBERS:
            sendTcp(i, standardMsgOf(MSG_CHAT_MEMBERS, chance(0.7) && chats_.size()
                                                           ? chats_.at(below(static_cast<uint32_t>(chats_.size())))
                                                           : missingRoomId()));
            return;
        case A_CHAT_LIST:
            sendTcp(i, standardMsgOf(MSG_CHAT_LIST, 0));
            return;
        case A_GAME_CREATE: {
            // The same number of names as the server's game pool has slots, NbGames. maxPlayers is
            // 2 to 4 in 85 % of cases, else 0 to 9.
            std::string name = "game" + std::to_string(below(static_cast<uint32_t>(n_ / 4 + 2)));
            uint8_t maxPlayers = static_cast<uint8_t>(chance(0.85) ? between(2, 4) : below(10));
            sendTcp(i, gameCreateMsg(name, maxPlayers, randomSettings()));
            return;
        }
        case A_GAME_JOIN: {
            uint32_t id = knownGame(chance(0.85));
            sendTcp(i, standardMsgOf(MSG_GAME_JOIN, id));
            return;
        }
        case A_GAME_JOIN_MISSING:
            sendTcp(i, standardMsgOf(MSG_GAME_JOIN, missingRoomId()));
            return;
        case A_GAME_INFO:
            sendTcp(i, standardMsgOf(MSG_GAME_INFO, chance(0.7) ? knownGame(false) : missingRoomId()));
            return;
        case A_GAME_LIST:
            sendTcp(i, standardMsgOf(MSG_GAME_LIST, 0));
            return;
        case A_GAME_LEAVE:
        case A_LEAVE_MID_RACE: {
            auto msg = leaveMsgs(true);
            swarm_.sendBytes(i, msg.data(), static_cast<uint32_t>(msg.size()));
            return;
        }
        case A_KICK: {
            // The target is a room mate 60 % of the time, else any logged-in bot. When none is
            // found, a missing id is kicked instead.
            int other = chance(0.6) ? roomMate(i) : randomLoggedIn(i);
            sendTcp(i, standardMsgOf(MSG_KICK, other >= 0 ? bot(other).id : missingRoomId()));
            return;
        }
        case A_HIGH_SCORES:
            sendTcp(i, highScores(HIGH_SCORES_LENGTH));
            return;
        case A_HIGH_SCORES_BAD_LENGTH: {
            static const uint16_t lengths[] = {12, 100, 471, 473, 476, 1000};
            sendTcp(i, highScores(lengths[below(6)]));
            return;
        }
        case A_PING:
            // Length 12 in 80 % of cases, else 13 to 64. Ids 1 to 0x70000000 stay below both leave
            // marks, so the echo never moves the bot's state.
            sendTcp(i, buildMessage(MSG_PING, static_cast<uint16_t>(chance(0.8) ? 12 : between(13, 64)),
                                    1 + below(0x70000000)));
            return;
        case A_RELOGIN:
            // Length 44 in 70 % of cases, else 12 to 80, announcing the bot's current UDP port
            // with language 0.
            sendTcp(i, loginMsg(b.name, swarm_.member(i).udpPort, 0, PROTOCOL_VERSION,
                                static_cast<uint16_t>(chance(0.7) ? 44 : between(12, 80))));
            return;
        case A_SETTINGS: {
            // A 20-byte message: random settings at bytes 12 to 15, then byte 16 set to 2 to 4 in
            // 80 % of cases, else 0 to 11.
            auto msg = buildMessage(MSG_GAME_SETTINGS, 20, 0);
            auto s = randomSettings();
            std::memcpy(msg.data() + 12, s.data(), 4);
            msg[16] = static_cast<uint8_t>(chance(0.8) ? between(2, 4) : below(12));
            sendTcp(i, msg);
            return;
        }
        case A_VEHICLE:
            sendTcp(i, vehicleMsg(randomVehicle()));
            return;
        case A_READY:
            sendTcp(i, standardMsgOf(MSG_PLAYER_READY, 0));
            return;
        case A_LAUNCH: {
            // The racer count is 4 in 75 % of cases, else 0 to 5. A count of 0 leaves the launcher
            // in its current state.
            uint8_t racers = static_cast<uint8_t>(chance(0.75) ? 4 : below(6));
            sendTcp(i, launchMsg(racers));
            // The launcher is told nothing when it races; a kick with 0
            // tells it that it was left out.
            if (b.st == St::Game && racers > 0) enterLoading(b, now);
            return;
        }
        case A_LOADED:
            sendTcp(i, standardMsgOf(MSG_RACE_LOADED, 0));
            // Only a loading bot moves to Waiting. In other states the loaded report is just sent.
            if (b.st == St::Loading) setState(b, St::Waiting, now);
            return;
        case A_FINISH: {
            // Race time 60000 to 180000 and best lap 15000 to 90000, each replaced by 0 in 10 % of
            // cases; two values 0 to 9.99 follow. `finished` stops Results from offering a second
            // finish.
            uint32_t raceTime = chance(0.9) ? static_cast<uint32_t>(between(60000, 180000)) : 0;
            uint32_t bestLap = chance(0.9) ? static_cast<uint32_t>(between(15000, 90000)) : 0;
            float pa = static_cast<float>(below(1000)) / 100.0f, pb = static_cast<float>(below(1000)) / 100.0f;
            sendTcp(i, finishMsg(raceTime, bestLap, pa, pb));
            b.finished = true;
            if (b.st == St::Racing) setState(b, St::Results, now);
            return;
        }
        case A_RESET_POINTS:
            sendTcp(i, standardMsgOf(MSG_RESET_POINTS, 0));
            return;
        case A_DYNAMICS:
            udp(i, dynamics(b, b.id, b.race));
            return;
        case A_UDP_PING:
            udp(i, buildMessage(MSG_PING, static_cast<uint16_t>(chance(0.8) ? 12 : between(13, 40)), b.id));
            return;
        case A_DYN_WRONG_RACE:
            // race + 1 to race + 3, or race - 1, which wraps to 0xffffffff when race is 0.
            udp(i, dynamics(b, b.id, chance(0.5) ? b.race + 1 + below(3) : b.race - 1));
            return;
        case A_DYN_OTHER_ID: {
            int other = chance(0.6) ? roomMate(i) : randomLoggedIn(i);
            // Another bot's id and race in this bot's datagram. If no bot is found, the bot's own
            // id and race are used.
            udp(i, dynamics(b, other >= 0 ? bot(other).id : b.id, other >= 0 ? bot(other).race : b.race));
            return;
        }
        case A_DYN_NO_CLIENT:
            // Sender 0 or one of the top 16 ids, with the bot's own race.
            udp(i, dynamics(b, chance(0.5) ? 0 : 0xfffffff0u + below(16), b.race));
            return;
        case A_UDP_PING_OTHER_ID: {
            int other = randomLoggedIn(i);
            udp(i, buildMessage(MSG_PING, 12, other >= 0 ? bot(other).id : 0));
            return;
        }
        case A_DGRAM_RANDOM: {
            // 1 to 1500 random bytes, sent unstamped.
            std::vector<uint8_t> junk(static_cast<size_t>(between(1, 1500)));
            fillRandom(junk.data(), junk.size());
            udp(i, junk, false);
            return;
        }
        case A_DGRAM_CUT: {
            // A stamped dynamics message cut to between 1 byte and one byte short of whole, so its
            // length field points past the datagram.
            auto msg = stamped(dynamics(b, b.id, b.race));
            msg.resize(static_cast<size_t>(between(1, static_cast<int>(msg.size()) - 1)));
            udp(i, msg, false);
            return;
        }
        case A_DGRAM_BAD_LENGTH: {
            auto msg = dynamics(b, b.id, b.race);
            ryMsgStamp(msg.data());
            // A length below the header, or beyond the datagram.
            put16(msg, 2, static_cast<uint16_t>(chance(0.5) ? below(12) : msg.size() + 1 + below(60000)));
            udp(i, msg, false);
            return;
        }
        case A_DGRAM_BAD_CHECKSUM: {
            auto first = stamped(dynamics(b, b.id, b.race));
            // Byte 8 is part of the stored checksum, so the first message fails its check. A valid
            // ping follows in the same datagram.
            first[8] ^= 0x5a;
            auto second = stamped(buildMessage(MSG_PING, 12, b.id));
            first.insert(first.end(), second.begin(), second.end());
            udp(i, first, false);
            return;
        }
        case A_DGRAM_TRAILING: {
            // A valid ping and a valid dynamics message, then 1 to 11 random bytes, which are too
            // few to form another header.
            auto all = stamped(buildMessage(MSG_PING, 12, b.id));
            auto dyn = stamped(dynamics(b, b.id, b.race));
            all.insert(all.end(), dyn.begin(), dyn.end());
            for (int k = 0, n = between(1, 11); k < n; ++k) all.push_back(byte());
            udp(i, all, false);
            return;
        }
        case A_UNKNOWN_TYPE: {
            static const uint16_t serverTypes[] = {3, 4, 5, 6, 9, 12, 13, 17, 19, 21, 23, 25, 32, 33, 35, 36, 37, 39, 40, 41, 43};
            // Half of the types come from the listed table, the other half are 0 or 44 to 65535.
            // The length is 12 to 600 with a random body and a random id.
            uint16_t type = chance(0.5) ? serverTypes[below(21)]
                                        : static_cast<uint16_t>(chance(0.5) ? 0 : between(44, 65535));
            auto msg = buildMessage(type, static_cast<uint16_t>(between(12, 600)), static_cast<uint32_t>(rng_()));
            fillRandom(msg.data() + 12, msg.size() - 12);
            sendTcp(i, msg);
            return;
        }
        case A_SHORT_FIELDS:
            sendTcp(i, shortRequest());
            return;
        case A_BURST: {
            // Several requests in one write, so that the server reads them in
            // one go: a join and a leave, a create and a text, and so on.
            std::vector<uint8_t> all;
            // Two to six requests. Game joins and creates, chat joins, ready reports and the
            // requests from someRequest are stamped here one by one before they are appended.
            for (int k = 0, n = between(2, 6); k < n; ++k) {
                std::vector<uint8_t> one;
                switch (below(6)) {
                case 0:
                    one = standardMsgOf(MSG_GAME_JOIN, knownGame(true));
                    break;
                case 1:
                    one = leaveMsgs(below(2) != 0);
                    break;
                case 2:
                    one = standardMsgOf(MSG_CHAT_JOIN, chats_.size() ? chats_.at(below(static_cast<uint32_t>(chats_.size()))) : 0);
                    break;
                case 3:
                    one = gameCreateMsg("game" + std::to_string(below(static_cast<uint32_t>(n_ / 4 + 2))), 4,
                                        randomSettings());
                    break;
                case 4:
                    one = standardMsgOf(MSG_PLAYER_READY, 0);
                    break;
                default:
                    one = someRequest(b);
                    break;
                }
                // A lone message's size equals its length field. The leave pair is 24 bytes
                // against a field of 12, so it keeps the stamps leaveMsgs gave it.
                if (one.size() == ryMsgLength(one.data())) ryMsgStamp(one.data());  // leaves come stamped
                all.insert(all.end(), one.begin(), one.end());
            }
            swarm_.sendBytes(i, all.data(), static_cast<uint32_t>(all.size()));
            return;
        }
        case A_TRUNCATED_COMPLETED:
        case A_TRUNCATED_ABANDONED: {
            auto msg = stamped(someRequest(b));
            // The cut falls between 1 byte and one byte short of whole. In the completed case,
            // service() sends the rest 1 to 600 ms later. In the abandoned case the stream stays
            // poisoned and no close is expected.
            size_t cut = static_cast<size_t>(between(1, static_cast<int>(msg.size()) - 1));
            swarm_.sendBytes(i, msg.data(), static_cast<uint32_t>(cut));
            if (a == A_TRUNCATED_COMPLETED) {
                b.rest.assign(msg.begin() + static_cast<std::ptrdiff_t>(cut), msg.end());
                b.restAt = now + msBetween(1, 600);
            } else {
                b.poisoned = true;
            }
            return;
        }
        case A_LENGTH_OVER:
        case A_LENGTH_UNDER:
        case A_BAD_CHECKSUM:
            sendFatal(i, a);
            return;
        case A_RANDOM_BYTES: {
            std::vector<uint8_t> junk(static_cast<size_t>(between(1, 300)));
            fillRandom(junk.data(), junk.size());
            swarm_.sendBytes(i, junk.data(), static_cast<uint32_t>(junk.size()));
            b.poisoned = true;
            // The length is judged once a whole header is there.
            if (junk.size() >= MSG_HEADER_SIZE) {
                uint16_t length = ryLoad16(junk.data(), 2);
                // Only an out-of-range length field makes a close expected. Other random bytes may
                // pass as a header, and the stream just stays poisoned.
                if (length < 12 || length > MSG_MAX_TCP_LENGTH)
                    expectClose(b, now + CLOSE_GRACE_NS, "a length field no message can have");
            }
            return;
        }
        case A_CLOSE:
        case A_SHUTDOWN:
            depart(i, a);
            return;
        case A_STALL:
            // No acts for 1.5 to 4 s. A racer sends no dynamics meanwhile, so the server's UDP
            // timeout may end its race.
            b.quietUntil = now + msBetween(1500, 4000);
            return;
        case A_DEAF_FLOOD: {
            // Asks for far more than the server may hold for a client that
            // does not read: its output buffer must overflow into a
            // disconnect, without the server ever waiting on the socket.
            int small = 4096;
            // A 4096-byte receive buffer keeps what the kernel holds for this client small.
            // Reading is paused, and 700 stamped chat-list requests go out in one write. service()
            // resumes reading after 1 to 3 s, and `flooded` marks the bot so that a close by the
            // server is counted.
            setsockopt(swarm_.member(i).channel.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            swarm_.pauseReading(i, true);
            std::vector<uint8_t> all;
            for (int k = 0; k < 700; ++k) {
                auto one = stamped(standardMsgOf(MSG_CHAT_LIST, 0));
                all.insert(all.end(), one.begin(), one.end());
            }
            swarm_.sendBytes(i, all.data(), static_cast<uint32_t>(all.size()));
            b.deafUntil = now + msBetween(1000, 3000);
            b.flooded = true;
            return;
        }
        default:
            return;
        }
    }

    // A header-only message of 12 bytes, whose single value travels in the id field.
    static std::vector<uint8_t> standardMsgOf(uint16_t type, uint32_t value) { return buildMessage(type, 12, value); }

    // A leave and the ping that tells when the server has taken it, both
    // stamped, for one write.
    std::vector<uint8_t> leaveMsgs(bool game) {
        // The leave first, then a ping whose id is the mark with a random low 16 bits, for example
        // LEAVE_GAME_MARK | 0x0123. Both are stamped here because they go out through sendBytes.
        auto all = stamped(standardMsgOf(game ? MSG_GAME_LEAVE : MSG_CHAT_LEAVE, 0));
        auto ping = stamped(standardMsgOf(MSG_PING, (game ? LEAVE_GAME_MARK : LEAVE_CHAT_MARK) | below(0x10000)));
        all.insert(all.end(), ping.begin(), ping.end());
        return all;
    }

    // Below the full length the body is random. Otherwise the layout is: eight 32-bit values at 12
    // to 43, each 0 or 20000 to 400000; eight 16-byte names at 44 to 171; eight vehicle bytes at
    // 172 to 179; 168 random bytes at 180 to 347; and a 10-byte name at 348.
    std::vector<uint8_t> highScores(uint16_t length) {
        auto msg = buildMessage(MSG_HIGH_SCORES, length, static_cast<uint32_t>(rng_()));
        if (length < HIGH_SCORES_LENGTH) {
            fillRandom(msg.data() + 12, msg.size() - 12);
            return msg;
        }
        for (int r = 0; r < 8; ++r) {
            put32(msg, 12 + 4 * static_cast<size_t>(r), chance(0.5) ? 0 : static_cast<uint32_t>(between(20000, 400000)));
            if (chance(0.95))
                putName(msg, 44 + 16 * static_cast<size_t>(r), "hs" + std::to_string(below(1000)));
            else
                fillRandom(msg.data() + 44 + 16 * r, 16);  // no terminator
            msg[172 + static_cast<size_t>(r)] = randomVehicle();
        }
        fillRandom(msg.data() + 180, 168);
        if (chance(0.9))
            putName(msg, 348, "note" + std::to_string(below(100)), 10);
        else
            fillRandom(msg.data() + 348, 10);
        return msg;
    }

    // A request shorter than the fields the server reads from it.
    std::vector<uint8_t> shortRequest() {
        // Seven builders, each given a length field from a range named in its case, so the server
        // must cope with a message that ends early.
        switch (below(7)) {
        case 0:
            return chatCreateMsg("short", static_cast<uint16_t>(between(12, 27)));
        case 1:
            return gameCreateMsg("short", 4, randomSettings(), static_cast<uint16_t>(between(12, 35)));
        case 2:
            return buildMessage(MSG_GAME_SETTINGS, static_cast<uint16_t>(between(12, 16)), 0);
        case 3:
            return vehicleMsg(randomVehicle(), 12);
        case 4:
            return launchMsg(4, static_cast<uint16_t>(between(12, 14)));
        case 5: {
            auto msg = buildMessage(MSG_RACE_FINISH, static_cast<uint16_t>(between(12, 31)), 0);
            fillRandom(msg.data() + 12, msg.size() - 12);
            return msg;
        }
        default:
            return chatTextMsg("", 0, static_cast<uint16_t>(between(12, 15)));
        }
    }

    // Resets `since`, which the time-based weights in act() measure from.
    void setState(Bot& b, St st, int64_t now) {
        b.st = st;
        b.since = now;
    }

    // The loaded report becomes possible 20 to 400 ms after entering Loading.
    void enterLoading(Bot& b, int64_t now) {
        setState(b, St::Loading, now);
        b.stateDelay = msBetween(20, 400);
    }

    // ------------------------------------------------------------ replies

    void onMessage(int i, const uint8_t* msg) {
        Bot& b = bot(i);
        if (b.st == St::Free) return;
        const uint16_t type = ryMsgType(msg);
        const uint16_t length = ryMsgLength(msg);
        const uint32_t id = ryMsgId(msg);
        const int64_t now = monotonicNs();
        received_++;
        // During the handshake, a ping with id 0 before any greeting is the greeting, and it is
        // not answered after the stop. A login reply gives the id and up to 16 name bytes from
        // offset 12; name[17] keeps a terminator. The first reply that carries bytes 32 and 33
        // gives an attached server's UDP port. Refusals are counted by message type.
        if (b.st == St::Handshake) {
            if (type == MSG_PING && id == 0 && !b.greeted) {
                if (!stopped_) onGreeting(i);
                return;
            }
            if (type == MSG_LOGIN) {
                b.id = id;
                char name[17] = {};
                if (length >= 28) std::memcpy(name, msg + 12, 16);
                b.name = name;
                setState(b, St::Lobby, now);
                b.expectCloseBy = 0;
                b.next = now + msBetween(0, 100);
                loginReplies_++;
                if (length >= 34 && udpPort_ == 0) {
                    udpPort_ = ryLoad16(msg, 32);
                    swarm_.setUdpTarget(udpPort_, o_.address.c_str());
                }
                return;
            }
            if (type == MSG_BAD_VERSION || type == MSG_LOGIN_REFUSED || type == MSG_SERVER_FULL ||
                type == MSG_PING_REJECTED || type == MSG_SERVER_CLOSING) {
                refusals_[type]++;
                expectClose(b, now + CLOSE_GRACE_NS, "a refused login");
            }
            return;
        }
        // A keep-alive (id 0) is answered by 95 % of players and 70 % of others, which tests the
        // server's ping timeout. A ping carrying a leave mark means the leave before it has been
        // taken, so the bot returns to the lobby if it is still where the leave applies.
        switch (type) {
        case MSG_PING:
            if (id == 0) {
                if (canSendTcp(b) && chance(b.mood == Mood::Player ? 0.95 : 0.7)) swarm_.sendStandard(i, MSG_PING, 0);
            } else if ((id & MARK_MASK) == LEAVE_GAME_MARK) {
                if (inGame(b.st)) {
                    setState(b, St::Lobby, now);
                    b.room = 0;
                }
            } else if ((id & MARK_MASK) == LEAVE_CHAT_MARK) {
                if (b.st == St::Chat) {
                    setState(b, St::Lobby, now);
                    b.room = 0;
                }
            }
            return;
        case MSG_CHAT_CREATE:
            // A non-zero id means the create succeeded and the creator is in the new room.
            if (id != 0) {
                b.room = id;
                setState(b, St::Chat, now);
                chats_.add(id);
            }
            return;
        case MSG_CHAT_CREATED:
            // Added only when bytes 30 and 31 are zero.
            if (length >= 32 && ryLoad16(msg, 30) == 0) chats_.add(id);
            return;
        case MSG_CHAT_JOIN:
            // A successful join reply is header-only and carries the room id.
            if (length == MSG_HEADER_SIZE && id != 0) {
                b.room = id;
                setState(b, St::Chat, now);
            }
            return;
        case MSG_CHAT_DELETED:
            // Kept for missingRoomId. The list can hold the same id more than once and is never
            // trimmed.
            chats_.remove(id);
            deletedRooms_.push_back(id);
            return;
        case MSG_GAME_CREATE:
            if (id != 0) {
                b.room = id;
                setState(b, St::Game, now);
                games_.add(id);
                gameState_[id] = 0;
            }
            return;
        case MSG_GAME_CREATED:
            games_.add(id);
            gameState_[id] = 0;
            return;
        case MSG_GAME_JOIN:
            if (length == MSG_HEADER_SIZE && id != 0) {
                b.room = id;
                setState(b, St::Game, now);
            }
            return;
        case MSG_GAME_DELETED:
            games_.remove(id);
            gameState_.erase(id);
            deletedRooms_.push_back(id);
            return;
        case MSG_GAME_STATE:
            if (length < 13) return;
            // The last reported state of every game is stored, even for rooms this bot is not in,
            // because act() and knownGame read it for every bot.
            gameState_[id] = msg[12];
            if (!inGame(b.st) || b.room != id) return;
            // A finish ends the race in whatever state the room was.
            if (msg[12] == 3 && b.st > St::Game && b.st < St::Results) {
                setState(b, St::Results, now);
            } else if (msg[12] == 0 && b.st > St::Game) {
                setState(b, St::Game, now);
                b.finished = false;
            }
            return;
        case MSG_RACE_LAUNCH:
            // Every in-game bot that gets the launch starts loading, including one that was
            // already loading.
            if (inGame(b.st)) enterLoading(b, now);
            return;
        case MSG_KICK:
            // A kick with id 0 sends a loading bot back to the game room. A kick naming a client
            // makes the bot want to leave half the time.
            if (id == 0) {
                if (b.st == St::Loading) setState(b, St::Game, now);
            } else if (chance(0.5)) {
                b.wantLeave = true;
            }
            kicksReceived_++;
            return;
        // The race starts now. A finish becomes possible after 0.8 to 3.5 s. races_ keys on room
        // << 32 | race, so racers of one race count as a single race, while equal race ids in
        // different rooms stay apart.
        case MSG_RACE_GO:
            if (!inGame(b.st)) return;
            setState(b, St::Racing, now);
            b.race = id;
            b.finished = false;
            b.stateDelay = msBetween(800, 3500);
            racers_++;
            races_.insert((static_cast<uint64_t>(b.room) << 32) | id);
            return;
        case MSG_RACE_RANK:
            ranks_++;
            return;
        case MSG_CHAT_TEXT:
            // A chat text whose body starts with "Congratulation" is counted as a lap-record
            // notice.
            if (length > 24 && std::memcmp(msg + 12, "Congratulation", 14) == 0) lapRecords_++;
            return;
        default:
            return;
        }
    }

    void onDatagram(int i, const uint8_t* data, int length) {
        if (i == checker_) return;
        Bot& b = bot(i);
        int pos = 0;
        // Walks messages packed back to back in one datagram. The first bad message counts once
        // and ends the walk. A tail too short for a header also counts: 12 + 30 + 5 bytes stops at
        // 42, and since 42 is not 47 that adds one.
        while (length - pos >= static_cast<int>(MSG_HEADER_SIZE)) {
            const uint8_t* msg = data + pos;
            int l = ryMsgLength(msg);
            if (l < static_cast<int>(MSG_HEADER_SIZE) || l > length - pos || ryMsgChecksum(msg) != ryLoad32(msg, 8)) {
                badFromServer_++;
                return;
            }
            switch (ryMsgType(msg)) {
            case MSG_RACE_DYNAMICS:
                // Dynamics carrying another client's id are counted as relayed.
                if (ryMsgId(msg) != b.id) relayed_++;
                break;
            case MSG_NOT_RACING:
                notRacing_++;
                break;
            case MSG_RACE_ALONE:
                alone_++;
                break;
            case MSG_PING:
                udpEchoes_++;
                break;
            default:
                strayDatagrams_++;
                break;
            }
            pos += l;
        }
        if (pos != length) badFromServer_++;
    }

    // ------------------------------------------------------------ settle

    void stopAndSettle() {
        // From here on no TCP is sent and greetings go unanswered. keepShare is 0.25 to 0.75, and
        // room members are kept with a chance of at least 0.5. Bots already departing are dropped
        // at once.
        stopped_ = true;
        const double keepShare = 0.25 + 0.5 * std::uniform_real_distribution<double>(0, 1)(rng_);
        int closed = 0;
        for (int i = 0; i < n_; ++i) {
            Bot& b = bot(i);
            if (b.st == St::Free) continue;
            if (b.departing) {
                drop(i, monotonicNs());
                continue;
            }
            // Members of rooms are kept a little more often, so that the
            // check always has rooms to look into.
            if (!chance(b.st >= St::Chat ? std::max(keepShare, 0.5) : keepShare)) {
                count(A_CLOSE);
                depart(i, A_CLOSE);
                ++closed;
            }
        }
        // The checker must find room in a started server's client pool.
        for (int i = 0, loggedIn = 0; i < n_; ++i) {
            Bot& b = bot(i);
            if (b.st == St::Free) continue;
            if (b.deafUntil) {
                swarm_.pauseReading(i, false);
                b.deafUntil = 0;
            }
            if (!started_ || (b.st == St::Handshake && !b.loginSent)) continue;
            if (++loggedIn > capacity() - 2) {
                count(A_CLOSE);
                depart(i, A_CLOSE);
                ++closed;
            }
        }
        int kept = 0;
        for (const Bot& b : bots_) kept += b.st != St::Free;
        printf("chaos: traffic stopped after %.1f s; %d clients kept, %d closed; settling\n", trafficSeconds_, kept,
               closed);
        // Racers that fell silent are timed out after the in-race timeout;
        // waiting connections after theirs. Then the room services need a
        // few passes.
        const int64_t start = monotonicNs();
        // At least the UDP timeout plus 1.2 s, at most 3 s more. After the minimum, the wait ends
        // once 500 ms pass with no close. service() does not run here, so overdue closes are only
        // noted, not dropped.
        const int64_t least =
            start + static_cast<int64_t>(started_ ? STARTED_UDP_TIMEOUT_MS : ATTACHED_UDP_TIMEOUT_MS) * MS + 1200 * MS;
        const int64_t most = least + 3000 * MS;
        lastCloseAt_ = start;
        for (;;) {
            int64_t now = monotonicNs();
            if (now >= most || (now >= least && now - lastCloseAt_ >= 500 * MS)) break;
            swarm_.poll(5 * MS);
            watchServer();
            for (int i = 0; i < n_; ++i) {
                Bot& b = bot(i);
                if (b.st != St::Free && b.expectCloseBy && now > b.expectCloseBy) noteLeftOpen(i, now);
            }
        }
        settleSeconds_ = static_cast<double>(monotonicNs() - start) / 1e9;
    }

    // ------------------------------------------------------------ check

    void onCheckerMessage(const uint8_t* msg) {
        // Pings with non-zero ids are barrier echoes. While collecting, every other message feeds
        // the snapshot.
        if (ryMsgType(msg) == MSG_PING && ryMsgId(msg) != 0) {
            echoed_ = ryMsgId(msg);
            return;
        }
        if (collecting_) chaosSnapshotAdd(snapshot_, msg);
    }

    // Sends a ping of our own and serves everything until it comes back:
    // every answer to what was asked before it has then arrived.
    bool barrier(int timeoutMs) {
        // Tokens are n | 0x5e000000, so the third barrier waits for 0x5e000003. The wait also
        // stops if the checker's socket closes, and it succeeds only when the token came back in
        // time.
        uint32_t token = ++token_ | 0x5e000000u;
        echoed_ = 0;
        if (!swarm_.sendStandard(checker_, MSG_PING, token)) return false;
        return swarm_.runUntil([&] { return echoed_ == token || swarm_.member(checker_).channel.socket < 0; },
                               timeoutMs) &&
               echoed_ == token;
    }

    bool takeSnapshot(Snapshot& out, bool describe) {
        // The first barrier drains earlier replies before collecting starts. The lists follow;
        // when describe is set, each listed room's members or info is asked for, each step closed
        // by a barrier. The partial snapshot is copied out even on failure.
        snapshot_ = Snapshot();
        if (!barrier(5000)) return false;
        collecting_ = true;
        swarm_.sendStandard(checker_, MSG_CHAT_LIST, 0);
        swarm_.sendStandard(checker_, MSG_GAME_LIST, 0);
        bool ok = barrier(5000);
        if (ok && describe) {
            for (const SeenRoom& r : snapshot_.chats) swarm_.sendStandard(checker_, MSG_CHAT_MEMBERS, r.id);
            for (const SeenRoom& r : snapshot_.games) swarm_.sendStandard(checker_, MSG_GAME_INFO, r.id);
            ok = barrier(5000);
        }
        collecting_ = false;
        out = snapshot_;
        return ok;
    }

    // The counters from the operator's status command.
    bool readStatus(int& connections, int& games, int& chats) {
        // Output after `mark` is new. The status reply is taken as complete once a "TCP sent:"
        // line ends in a newline, and the wait gives up after 3 s.
        size_t mark = server_.output().size();
        if (!server_.command("status")) return false;
        bool seen = swarm_.runUntil(
            [&] {
                std::string out = server_.output();
                size_t at = out.find("TCP sent:", mark);
                return at != std::string::npos && out.find('\n', at) != std::string::npos;
            },
            3000);
        if (!seen) return false;
        return chaosParseStatus(server_.output().substr(mark), connections, games, chats);
    }

    void check() {
        // 1. alive
        alive_ = serverAlive();
        // The steps are numbered in the comments. The live checks need a living server, and the
        // record and restart check runs for a started server even after a crash.
        if (!alive_) fail(started_ ? "the server is gone (exit " + std::to_string(serverExit_) + ")"
                                   : "the server process is gone");
        if (corruptFromServer_) fail(std::to_string(corruptFromServer_) + " corrupt TCP streams from the server");
        if (badFromServer_) fail(std::to_string(badFromServer_) + " malformed datagrams from the server");
        if (leftOpen_)
            fail(std::to_string(leftOpen_) + " connections the server should have closed stayed open (first: " +
                 leftOpenExample_ + ")");
        if (alive_) checkLive();
        // 5. records, and a restart in the same folder, also after a crash
        if (started_) checkRecordsAndRestart();
    }

    void checkLive() {
        // 2. a fresh client logs in
        swarm_.start(checker_, tcpPort_, namePrefix_ + "_check", o_.address.c_str());
        bool loggedIn = swarm_.runUntil(
            [&] {
                auto p = swarm_.member(checker_).phase;
                return p == ZubSwarm::Phase::LoggedIn || p == ZubSwarm::Phase::Refused ||
                       p == ZubSwarm::Phase::Closed;
            },
            5000) &&
                        swarm_.member(checker_).phase == ZubSwarm::Phase::LoggedIn;
        if (!loggedIn) {
            fail("a fresh client got no login reply");
            return;
        }
        checkerLoggedIn_ = true;

        // 3 and 4: counters and rooms, until two snapshots agree (rooms and
        // members still leaving are given a few more passes).
        std::vector<std::string> problems;
        // Up to five attempts, 400 ms apart, so rooms and members still being removed can settle.
        // The first snapshot is described and the second is not. Only the last attempt's problems
        // are kept.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt) swarm_.runUntil([] { return false; }, 400);
            Snapshot first, second;
            if (!takeSnapshot(first, true) || !takeSnapshot(second, false)) {
                problems = {"the checker's lists did not come"};
                continue;
            }
            problems = compare(first, second);
            if (problems.empty()) break;
        }
        // At most ten problems are listed; the remainder is reported as a count.
        for (size_t k = 0; k < problems.size() && k < 10; ++k) fail(problems[k]);
        if (problems.size() > 10) fail(std::to_string(problems.size() - 10) + " more problems");
    }

    std::vector<std::string> compare(const Snapshot& s, const Snapshot& again) {
        std::vector<HeldClient> held;
        for (int i = 0; i < n_; ++i) {
            const Bot& b = bot(i);
            // A bot in the lobby is held with room 0; any other logged-in bot is held with the
            // room of the tool's view.
            if (b.st >= St::Lobby && b.id != 0) held.push_back({b.id, b.name, b.st == St::Lobby ? 0 : b.room});
        }
        RoomCounts counts;
        std::vector<std::string> problems = chaosRoomProblems(s, again, held, counts);
        heldAtCheck_ = counts.held;
        roomsAtCheck_ = counts.rooms;
        membersAtCheck_ = counts.members;
        viewDiffers_ = counts.viewDiffers;
        // An attached server's status counters are not read, since it was given no command channel
        // by this run.
        if (started_) {
            int connections = -1, games = -1, chats = -1;
            if (!readStatus(connections, games, chats)) {
                problems.push_back("the status command gave no answer");
            } else {
                statusText_ = "connections " + std::to_string(connections) + ", games " + std::to_string(games) +
                              ", chats " + std::to_string(chats);
                for (std::string& p : chaosStatusProblems(connections, games, chats, s, heldAtCheck_))
                    problems.push_back(std::move(p));
            }
        }
        return problems;
    }

    // Each record file absent or of its exact size; `when` ends the failure.
    void checkRecordFiles(const char* when) {
        // `when` is appended to each problem, so the two passes can be told apart.
        for (const std::string& p : chaosRecordFileProblems(dir_)) fail(p + when);
    }

    void checkRecordsAndRestart() {
        recordsChecked_ = true;
        // Files are checked while running, again after an orderly quit, and then by a restart in
        // the same folder. A quit that does not exit 0 within 10 s is a failure and the server is
        // killed.
        checkRecordFiles("");
        // An orderly stop (it pauses three seconds), then the same folder again.
        swarm_.closeAll();
        if (alive_) {
            server_.command("quit");
            int code = server_.wait(10000);
            if (code != 0) {
                fail(code < 0 ? "the server did not stop on quit"
                              : "the server stopped with exit code " + std::to_string(code));
                server_.kill();
            }
        }
        noteSanitizer();
        checkRecordFiles(" after the stop");
        bool ok = false;
        for (const std::string& p : chaosRestartProblems(binary_, dir_, tcpPort_, o_.address, namePrefix_ + "_again", ok))
            fail(p);
        restart_ = ok ? "ok" : "failed";
    }

    // ------------------------------------------------------------ report

    void report() {
        // Acts are summed by kind, and each kind's nonzero acts are listed on lines wrapped at
        // about 100 characters.
        uint64_t kinds[7] = {};
        for (int a = 0; a < A_COUNT; ++a) kinds[static_cast<int>(ACT_KINDS[a])] += acts_[a];
        const char* kindNames[7] = {"login", "lobby", "race", "datagrams", "malformed TCP", "bad datagrams",
                                    "disconnects"};
        printf("actions by kind (%llu in all, %d clients started):\n",
               static_cast<unsigned long long>(totalActions()), spawned_);
        for (int k = 0; k < 7; ++k) {
            printf("  %-14s %8llu\n", kindNames[k], static_cast<unsigned long long>(kinds[k]));
            std::string line;
            for (int a = 0; a < A_COUNT; ++a) {
                if (static_cast<int>(ACT_KINDS[a]) != k || acts_[a] == 0) continue;
                std::string item = std::string(ACT_NAMES[a]) + " " + std::to_string(acts_[a]);
                // An item starts a new line only when the current one is non-empty and would pass
                // 100 characters.
                if (!line.empty() && line.size() + item.size() > 100) {
                    printf("      %s\n", line.c_str());
                    line.clear();
                }
                line += (line.empty() ? "" : ", ") + item;
            }
            if (!line.empty()) printf("      %s\n", line.c_str());
        }
        uint64_t ours = 0, theirs = 0;
        printf("  disconnects by the clients:");
        for (int w = 0; w < W_COUNT; ++w) {
            printf(" %s %llu", WHERE_NAMES[w], static_cast<unsigned long long>(ourDisconnects_[w]));
            ours += ourDisconnects_[w];
        }
        printf("\n  closed by the server:      ");
        for (int w = 0; w < W_COUNT; ++w) {
            printf(" %s %llu", WHERE_NAMES[w], static_cast<unsigned long long>(serverCloses_[w]));
            theirs += serverCloses_[w];
        }
        printf("\n  logins: %llu replies; refused: bad version %llu, refused %llu, server full %llu, ping rejected "
               "%llu; connects failed %llu, never greeted %llu; floods closed by the server %llu\n",
               static_cast<unsigned long long>(loginReplies_), static_cast<unsigned long long>(refusals_[MSG_BAD_VERSION]),
               static_cast<unsigned long long>(refusals_[MSG_LOGIN_REFUSED]),
               static_cast<unsigned long long>(refusals_[MSG_SERVER_FULL]),
               static_cast<unsigned long long>(refusals_[MSG_PING_REJECTED]),
               static_cast<unsigned long long>(connectFailures_), static_cast<unsigned long long>(neverGreeted_),
               static_cast<unsigned long long>(floodedClosed_));
        printf("  races: %zu started, %llu racers got the go, %llu ranks, %llu lap-record congratulations, %llu kicks "
               "received\n",
               races_.size(), static_cast<unsigned long long>(racers_), static_cast<unsigned long long>(ranks_),
               static_cast<unsigned long long>(lapRecords_), static_cast<unsigned long long>(kicksReceived_));
        printf("  datagrams: %llu sent; received %llu relayed dynamics, %llu not racing, %llu alone, %llu ping "
               "echoes, %llu other\n",
               static_cast<unsigned long long>(datagramsSent_), static_cast<unsigned long long>(relayed_),
               static_cast<unsigned long long>(notRacing_), static_cast<unsigned long long>(alone_),
               static_cast<unsigned long long>(udpEchoes_), static_cast<unsigned long long>(strayDatagrams_));
        printf("  TCP messages received by the clients: %llu\n", static_cast<unsigned long long>(received_));
        printf("check: settled %.1f s; server %s; fresh login %s; status %s; %d clients held, %d rooms, %d members "
               "named; the clients' own view differs for %d; records %s; restart %s\n",
               settleSeconds_, alive_ ? "alive" : "GONE", !alive_ ? "not tried" : checkerLoggedIn_ ? "ok" : "FAILED",
               started_ ? (statusText_.empty() ? "unread" : statusText_.c_str()) : "not checked (attached)",
               heldAtCheck_, roomsAtCheck_, membersAtCheck_, viewDiffers_,
               !started_ ? "not checked (attached)" : recordsChecked_ ? "checked" : "not checked",
               started_ ? restart_.c_str() : "not checked (attached)");
        for (const std::string& f : failures_) printf("chaos: FAILED: %s\n", f.c_str());
        for (const std::string& d : leftOpenDetails_) printf("chaos: left open: %s\n", d.c_str());
        // A started server's folder is kept on failure or with --keep, and up to 8000 characters
        // of its standard error are printed.
        if ((!failures_.empty() || o_.keep) && started_) {
            keepDir_ = true;
            printf("chaos: the server's folder is kept: %s\n", dir_.c_str());
            std::string err = server_.errorOutput();
            if (!err.empty()) printf("chaos: the server's standard error:\n%s\n", err.substr(0, 8000).c_str());
        }
        uint64_t malformed = kinds[static_cast<int>(Kind::Malformed)];
        // One machine-readable line. A failed run adds reason= with only the first failure.
        printf("result chaos ok=%d seed=%llu clients=%d seconds=%.1f actions=%llu malformed=%llu datagrams=%llu "
               "bad_datagrams=%llu disconnects=%llu server_closes=%llu disconnects_racing=%llu logins=%llu races=%zu "
               "racers=%llu relayed=%llu held=%d rooms=%d members=%d status=%s restart=%s%s%s%s\n",
               failures_.empty() ? 1 : 0, static_cast<unsigned long long>(o_.seed), n_, trafficSeconds_,
               static_cast<unsigned long long>(totalActions()), static_cast<unsigned long long>(malformed),
               static_cast<unsigned long long>(datagramsSent_),
               static_cast<unsigned long long>(kinds[static_cast<int>(Kind::BadDatagram)]),
               static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs),
               static_cast<unsigned long long>(ourDisconnects_[W_RACING] + serverCloses_[W_RACING]),
               static_cast<unsigned long long>(loginReplies_), races_.size(), static_cast<unsigned long long>(racers_),
               static_cast<unsigned long long>(relayed_), heldAtCheck_, roomsAtCheck_, membersAtCheck_,
               !started_ ? "skipped" : statusText_.empty() ? "unread" : "checked", started_ ? restart_.c_str() : "skipped",
               failures_.empty() ? "" : " reason=\"", failures_.empty() ? "" : failures_.front().c_str(),
               failures_.empty() ? "" : "\"");
    }

    // A reference to the caller's options, which runChaos keeps alive for the whole run.
    const ChaosOptions& o_;
    const int n_;
    // The swarm index of the checker, equal to the client count. The message and datagram handlers
    // route by it.
    const int checker_;
    ZubSwarm swarm_;
    std::vector<Bot> bots_;
    std::mt19937_64 rng_;
    std::string namePrefix_;
    // Counter behind bot names, so a respawned slot gets a new name.
    uint64_t generation_ = 0;

    ServerProcess server_;
    bool started_ = false;
    std::string binary_, dir_, config_;
    bool keepDir_ = false;
    uint16_t tcpPort_ = 0, udpPort_ = 0;
    int64_t nextWatch_ = 0;
    // -1 while the started server is known to be running, else its exit code.
    int serverExit_ = -1;
    int64_t serverDiedAt_ = 0;
    bool sanitizerSeen_ = false;

    // Set by stopAndSettle. It blocks TCP sends, greeting answers and shutdowns with partial
    // messages.
    bool stopped_ = false;
    double trafficSeconds_ = 0, settleSeconds_ = 0;
    int64_t lastCloseAt_ = 0;

    IdSet chats_, games_;
    // The last state byte reported per game id. act() and knownGame read it, and a game's deletion
    // erases it.
    std::unordered_map<uint32_t, uint8_t> gameState_;
    std::vector<uint32_t> deletedRooms_;

    uint64_t acts_[A_COUNT] = {};
    uint64_t ourDisconnects_[W_COUNT] = {};
    uint64_t serverCloses_[W_COUNT] = {};
    // Refusal counts indexed by the refusing message's type.
    uint64_t refusals_[64] = {};
    int spawned_ = 0;
    uint64_t connectFailures_ = 0, neverGreeted_ = 0, floodedClosed_ = 0;
    uint64_t loginReplies_ = 0, received_ = 0, kicksReceived_ = 0;
    uint64_t racers_ = 0, ranks_ = 0, lapRecords_ = 0;
    std::set<uint64_t> races_;
    uint64_t datagramsSent_ = 0, relayed_ = 0, notRacing_ = 0, alone_ = 0, udpEchoes_ = 0, strayDatagrams_ = 0;
    uint64_t corruptFromServer_ = 0, badFromServer_ = 0;
    uint64_t leftOpen_ = 0;
    std::string leftOpenExample_;
    std::vector<std::string> leftOpenDetails_;

    // the check
    bool collecting_ = false;
    Snapshot snapshot_;
    // token_ numbers barriers, and echoed_ holds the last echo the checker got.
    uint32_t token_ = 0, echoed_ = 0;
    bool alive_ = false, checkerLoggedIn_ = false;
    int heldAtCheck_ = 0, roomsAtCheck_ = 0, membersAtCheck_ = 0, viewDiffers_ = 0;
    std::string statusText_, restart_ = "not run";
    bool recordsChecked_ = false;
    std::vector<std::string> failures_;
    std::string failure_;
};

void chaosUsage(FILE* out) {
    fprintf(out,
            "usage: zubbench chaos [-n N] [-d SECONDS] [--seed S] [--server PATH | --port P [--pid PID]] [-v]\n"
            "  N clients (default 64) on seeded random walks through valid and invalid actions for SECONDS\n"
            "  (default 10), then a settle and the checks; the seed is printed so that a run can be repeated.\n"
            "  --server PATH  the server to start on free loopback ports (default: zubserver beside this tool)\n"
            "  --port P       attach to a running server instead (its counters and restart are not checked)\n"
            "  --pid PID      that server's process, to check that it is alive\n"
            "  --keep         keep the started server's folder (logs, records); it is kept anyway on a failure\n"
            "  -v             print the clients' states every second\n");
}

}  // namespace

// argv[0] is read as an option, so the caller passes only the arguments after the subcommand. The
// value lambda parses the next argument as a number and steps past it. `return chaosUsage(stderr),
// 2;` prints the usage, then returns 2.
int runChaos(int argc, char** argv) {
    ChaosOptions o;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        double v = 0;
        auto value = [&](double& out) {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], out)) {
                fprintf(stderr, "zubbench chaos: %s needs a number\n", a.c_str());
                return false;
            }
            ++i;
            return true;
        };
        if (a == "-n") {
            // 1 to 4096 clients; fractions are truncated.
            if (!value(v) || v < 1 || v > 4096) return chaosUsage(stderr), 2;
            o.clients = static_cast<int>(v);
        } else if (a == "-d") {
            if (!value(v) || v < 0) return chaosUsage(stderr), 2;
            o.seconds = v;
        } else if (a == "--seed") {
            if (i + 1 >= argc) return chaosUsage(stderr), 2;
            char* end = nullptr;
            // The whole argument must be a decimal number, otherwise the usage is printed and 2
            // returned.
            o.seed = strtoull(argv[++i], &end, 10);
            if (!end || *end != 0) return chaosUsage(stderr), 2;
            o.seedGiven = true;
        } else if (a == "--server") {
            if (i + 1 >= argc) return chaosUsage(stderr), 2;
            o.serverBinary = argv[++i];
        } else if (a == "--port") {
            if (!value(v) || v < 1 || v > 65535) return chaosUsage(stderr), 2;
            o.port = static_cast<uint16_t>(v);
        } else if (a == "--pid") {
            if (!value(v)) return chaosUsage(stderr), 2;
            o.pid = static_cast<pid_t>(v);
        } else if (a == "-v") {
            o.verbose = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "-h" || a == "--help") {
            chaosUsage(stdout);
            return 0;
        } else {
            fprintf(stderr, "zubbench chaos: unknown option %s\n", a.c_str());
            chaosUsage(stderr);
            return 2;
        }
    }
    // The time xored with the pid shifted up, taken modulo 1000000007, keeps the printed seed
    // short enough to retype with --seed.
    if (!o.seedGiven) o.seed = static_cast<uint64_t>(realtimeNs() ^ (static_cast<int64_t>(getpid()) << 20)) % 1000000007u;
    ChaosRun run(o);
    return run.run();
}
