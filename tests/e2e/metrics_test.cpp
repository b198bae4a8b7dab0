// The metrics endpoint end to end: the real binary with --metrics on a free
// loopback port, scraped with the client library's HTTP exchange, while
// players log in and race.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>

#include "client/zubhttp.h"
#include "ops/metrics.h"
#include "support/commands.h"
#include "client/exposition.h"
#include "support/ports.h"
#include "support/racing.h"

namespace {

constexpr int IDLE_MS = static_cast<int>(METRICS_IDLE_SECONDS) * 1000;

class MetricsLive : public RaceServer {
protected:
    bool startWithMetrics() {
        metricsPort = freePort(false);
        server.setExtraArguments({"--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
        // The game port opens first; the endpoint right after it.
        HttpAnswer health;
        return start() && waitFor([&] { return zubHttpGet(metricsPort, "/healthz", health) && health.status == 200; },
                                  5000);
    }
    // A scrape of /metrics that answered 200 and parses.
    Exposition scrape() {
        HttpAnswer answer;
        EXPECT_TRUE(zubHttpGet(metricsPort, "/metrics", answer));
        EXPECT_EQ(answer.status, 200) << answer.headers << answer.body;
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        Exposition e;
        std::string why;
        EXPECT_TRUE(parseExposition(answer.body, e, &why)) << why << "\n" << answer.body;
        lastBody = answer.body;
        return e;
    }

    uint16_t metricsPort = 0;
    std::string lastBody;
};

TEST_F(MetricsLive, ScrapeShowsALoggedInPlayerAndTheHealthCheckAnswersOk) {
    ASSERT_TRUE(startWithMetrics());
    Exposition before = scrape();
    EXPECT_EQ(before.value("zubserver_players"), 0);
    EXPECT_EQ(before.value("zubserver_logins_total"), 0);

    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    // One message of a logged-in player, answered.
    ASSERT_TRUE(alice.sendStandard(MSG_GAME_INFO, NO_SUCH_ROOM));
    Message reply;
    ASSERT_TRUE(alice.await(MSG_GAME_INFO, reply));
    Exposition after = scrape();
    EXPECT_EQ(after.value("zubserver_players"), 1);
    EXPECT_EQ(after.value("zubserver_logins_total"), 1);
    EXPECT_GE(after.value("zubserver_tcp_received_messages_total"), 1);
    // The login reply, the room lists and the answer at least.
    EXPECT_GE(after.value("zubserver_tcp_sent_messages_total"), 3);
    EXPECT_GT(after.value("zubserver_tcp_sent_messages_total"), before.value("zubserver_tcp_sent_messages_total"));
    EXPECT_GT(after.value("process_resident_memory_bytes"), 0);
    EXPECT_GT(after.value("process_open_fds"), 0);
    EXPECT_EQ(lastBody.find("Alice"), std::string::npos) << "no player names in the metrics";

    HttpAnswer health;
    ASSERT_TRUE(zubHttpGet(metricsPort, "/healthz", health));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
}

TEST_F(MetricsLive, OtherMethodsPathsAndOversizedRequestsAreRefusedAndTheServerGoesOn) {
    ASSERT_TRUE(startWithMetrics());
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 405},
        {"DELETE /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405},
        {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
        {"GET /metrics/../etc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
    };
    for (const Case& c : cases) {
        HttpAnswer answer;
        ASSERT_TRUE(zubHttpExchange(metricsPort, c.request, answer)) << c.request;
        EXPECT_EQ(answer.status, c.status) << c.request;
        if (c.status == 405) {
            EXPECT_EQ(answer.header("Allow"), "GET, HEAD");
        }
    }

    // A 64 KiB header: refused, or the connection closed, never taken whole.
    std::string huge = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(65536, 'a') + "\r\n\r\n";
    HttpAnswer answer;
    if (zubHttpExchange(metricsPort, huge, answer)) {
        EXPECT_GE(answer.status, 400);
        EXPECT_LT(answer.status, 500);
    }
    // Garbage that is no HTTP at all.
    zubHttpExchange(metricsPort, std::string("\x01\x02\x03\r\n\r\n", 7), answer);

    ZubClient bob;
    EXPECT_TRUE(loginAs(bob, "Bob").ok) << "the game port still serves";
    HttpAnswer health;
    ASSERT_TRUE(zubHttpGet(metricsPort, "/healthz", health));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(scrape().value("zubserver_players"), 1);
}

TEST_F(MetricsLive, SilentScrapersDoNotHoldUpRacersAndAreClosedInTime) {
    ASSERT_TRUE(startWithMetrics());
    // More silent connections than the endpoint takes at a time.
    constexpr int SILENT = static_cast<int>(METRICS_CONNECTIONS_MAX) + 2;
    std::vector<std::unique_ptr<ZubClient>> silent;
    for (int i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<ZubClient>());
        ASSERT_TRUE(silent.back()->connect(metricsPort));
    }

    Racer a, b;
    const std::vector<Racer*> racers{&a, &b};
    ASSERT_NE(gatherRacing(racers), 0u);
    for (uint32_t s = 0; s < 100; ++s) {
        size_t from = s % 2;
        auto dyn = filledDynamicsMsg(racers[from]->id, 1, 1000 + s);
        ASSERT_TRUE(racers[from]->udp.send(dyn, udpPort));
        ASSERT_NO_FATAL_FAILURE(expectRelayedToTheOthers(racers, from, dyn)) << "datagram " << s;
    }

    // The ones the endpoint took are closed by its timeout without a word,
    // then the ones that waited for a place.
    int closed = 0;
    for (auto& c : silent) closed += c->closedWithin(IDLE_MS + 3000) ? 1 : 0;
    EXPECT_GE(closed, static_cast<int>(METRICS_CONNECTIONS_MAX));
    silent.clear();

    // And the endpoint serves again.
    HttpAnswer answer;
    ASSERT_TRUE(LiveServer::waitFor([&] { return zubHttpGet(metricsPort, "/metrics", answer) && answer.status == 200; },
                                    3 * IDLE_MS));
    Exposition e;
    std::string why;
    ASSERT_TRUE(parseExposition(answer.body, e, &why)) << why;
    // The racers may be gone by now (they stopped sending); the logins stay.
    EXPECT_EQ(e.value("zubserver_logins_total"), 2);
}

TEST_F(MetricsLive, APortAlreadyTakenFailsStartUp) {
    metricsPort = freePort(false);
    int holder = holdTcpPort(INADDR_LOOPBACK, metricsPort);
    ASSERT_GE(holder, 0);
    server.captureStderr(true);
    server.setExtraArguments({"--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
    // The game port accepts before the metrics start, so start() may or may
    // not see the server end.
    bool started = start();
    int code = started ? server.wait(10000) : server.startExitCode();
    ::close(holder);
    EXPECT_EQ(code, 1);
    std::string errors = server.errorOutput();
    const std::string line = "ERROR: can't serve metrics on 127.0.0.1:" + std::to_string(metricsPort);
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_EQ(countPrefix("ryZubServerSocket.log", line), 1);
}

TEST_F(MetricsLive, ABadMetricsValueIsRefusedWithUsage) {
    for (const char* value : {"127.0.0.1", "127.0.0.1:0", "localhost:9464", "1.2.3.4:70000"}) {
        server.captureStderr(true);
        server.setExtraArguments({"--metrics", value});
        EXPECT_FALSE(start()) << value;
        EXPECT_EQ(server.startExitCode(), 2) << value;
        std::string errors = server.errorOutput();
        EXPECT_NE(errors.find(std::string("--metrics '") + value + "' is not an address"), std::string::npos)
            << errors;
        EXPECT_NE(errors.find("usage: zubserver"), std::string::npos) << errors;
        server.kill();
        folder.remove();
    }
}

TEST_F(MetricsLive, PromtoolAcceptsTheScrape) {
    if (system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
    ASSERT_TRUE(startWithMetrics());
    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    scrape();
    std::string file = dir + "/scrape.txt";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(lastBody.data(), 1, lastBody.size(), f);
    fclose(f);
    std::string command = "promtool check metrics < '" + file + "' 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << lastBody;
}

// A scripted session, then one scrape: every figure is the count of what the
// session did, read from the counters the server already keeps.
TEST_F(MetricsLive, ScrapeAfterAScriptedSessionCountsWhatHappened) {
    ASSERT_TRUE(startWithMetrics());
    const Exposition before = scrape();

    // Two racers, an onlooker who will be kicked, and a client of another
    // protocol version who is refused.
    Racer a, b, carol;
    ASSERT_NE(gatherRacing({&a, &b}, {&carol}), 0u);
    ZubClient old;
    ASSERT_TRUE(old.connect(tcpPort));
    EXPECT_FALSE(old.login("Old", 0, 0, 8).ok);

    // A chat room and a line in it.
    ASSERT_TRUE(carol.tcp.send(chatCreateMsg("Lobby")));
    Message created;
    ASSERT_TRUE(carol.tcp.await(MSG_CHAT_CREATE, created));
    ASSERT_TRUE(carol.tcp.send(chatTextMsg("hello", 0, 20)));

    // 20 datagrams from each racer, each passed on to the other.
    constexpr int EACH = 20;
    for (int k = 0; k < EACH; ++k) {
        auto fromA = filledDynamicsMsg(a.id, 1, static_cast<uint32_t>(k));
        ASSERT_TRUE(a.udp.send(fromA, udpPort));
        Message got;
        ASSERT_TRUE(b.udp.next(got));
        auto fromB = filledDynamicsMsg(b.id, 1, static_cast<uint32_t>(100 + k));
        ASSERT_TRUE(b.udp.send(fromB, udpPort));
        ASSERT_TRUE(a.udp.next(got));
    }
    // One datagram for each way of being dropped that a client can cause
    // here: another source address, an unknown id, a stale race number, a
    // broken checksum.
    ZubUdp stranger;
    ASSERT_TRUE(stranger.open("127.0.0.2"));
    ASSERT_TRUE(stranger.send(filledDynamicsMsg(a.id, 1, 500), udpPort));
    ASSERT_TRUE(a.udp.send(filledDynamicsMsg(0x7FFF0001u, 1, 501), udpPort));
    ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, 7, 502), udpPort));
    auto broken = stamped(filledDynamicsMsg(a.id, 1, 503));
    broken[30] ^= 0xFF;
    ASSERT_TRUE(a.udp.sendRaw(broken.data(), broken.size(), udpPort));
    EXPECT_TRUE(b.udp.silentFor(200)) << "nothing dropped reaches the other racer";

    // The operator kicks the onlooker and bans another address, which then
    // tries to connect.
    ASSERT_TRUE(operatorCommand(server, "kick Carol").ok);
    ASSERT_TRUE(carol.tcp.closedWithin(3000));
    ASSERT_TRUE(operatorCommand(server, "ban 127.0.0.3/32 1h testing").ok);
    ZubClient banned;
    banned.setSourceAddress("127.0.0.3");
    ASSERT_TRUE(banned.connect(tcpPort));
    ASSERT_TRUE(banned.closedWithin(3000));
    settle(a);

    const Exposition e = scrape();
    auto grew = [&](const std::string& name, const ExpoLabels& labels = {}) {
        return e.value(name, labels) - before.value(name, labels);
    };
    EXPECT_EQ(e.value("zubserver_players"), 2);
    EXPECT_EQ(e.value("zubserver_racers"), 2);
    EXPECT_EQ(e.value("zubserver_game_rooms", {{"state", "running"}}), 1);
    EXPECT_EQ(grew("zubserver_rooms", {{"kind", "chat"}}), 0) << "the room went with its only member";
    EXPECT_EQ(e.value("zubserver_bans_in_force"), 1);
    EXPECT_EQ(grew("zubserver_logins_total"), 3);
    EXPECT_EQ(grew("zubserver_logins_refused_total", {{"reason", "bad_version"}}), 1);
    EXPECT_EQ(grew("zubserver_connections_accepted_total"), 4);
    EXPECT_EQ(grew("zubserver_connections_refused_total", {{"reason", "banned"}}), 1);
    EXPECT_EQ(grew("zubserver_connections_refused_total", {{"reason", "server_full"}}), 0);
    EXPECT_EQ(grew("zubserver_disconnects_total", {{"cause", "kicked"}}), 1);
    EXPECT_EQ(grew("zubserver_disconnects_total", {{"cause", "peer_closed"}}), 0);
    EXPECT_EQ(grew("zubserver_races_started_total"), 1);
    EXPECT_EQ(grew("zubserver_races_finished_total"), 0);

    EXPECT_EQ(grew("zubserver_udp_received_datagrams_total"), 2 * EACH + 4);
    EXPECT_EQ(grew("zubserver_udp_relayed_datagrams_total"), 2 * EACH);
    EXPECT_EQ(grew("zubserver_udp_sent_messages_total"), 2 * EACH);
    for (const char* reason : {"wrong_source", "unknown_client", "stale_race", "bad_checksum"})
        EXPECT_EQ(grew("zubserver_udp_dropped_datagrams_total", {{"reason", reason}}), 1) << reason;
    for (const char* reason : {"not_racing", "race_alone", "oversize", "bad_length"})
        EXPECT_EQ(grew("zubserver_udp_dropped_datagrams_total", {{"reason", reason}}), 0) << reason;
    // One latency observation for each datagram passed on, each inside the
    // histogram's range on a quiet loopback.
    EXPECT_EQ(grew("zubserver_relay_latency_seconds_count"), 2 * EACH);
    EXPECT_EQ(grew("zubserver_relay_latency_seconds_bucket", {{"le", "0.1"}}), 2 * EACH);
    EXPECT_GT(e.value("zubserver_relay_latency_seconds_sum"), 0);
    EXPECT_GT(grew("zubserver_tick_duration_seconds_count"), 0);

    EXPECT_GT(grew("zubserver_tcp_received_bytes_total"), 0);
    EXPECT_GT(grew("zubserver_tcp_sent_bytes_total"), grew("zubserver_tcp_sent_messages_total"));
    EXPECT_EQ(lastBody.find("127.0.0."), std::string::npos) << "no addresses in the metrics";
    EXPECT_EQ(lastBody.find("Carol"), std::string::npos) << "no names in the metrics";
}

// The dashboard shipped in dist/ only asks for metrics the server serves.
TEST_F(MetricsLive, TheDashboardQueriesOnlyServedMetrics) {
    ASSERT_TRUE(startWithMetrics());
    const Exposition e = scrape();
    FILE* f = fopen(ZUB_SOURCE_DIR "/dist/grafana/zubserver-dashboard.json", "r");
    ASSERT_NE(f, nullptr);
    std::string json;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) json.append(chunk, n);
    fclose(f);
    int names = 0;
    for (const char* prefix : {"zubserver_", "process_"}) {
        for (size_t at = json.find(prefix); at != std::string::npos; at = json.find(prefix, at + 1)) {
            size_t end = at;
            while (end < json.size() && (isalnum(static_cast<unsigned char>(json[end])) || json[end] == '_')) ++end;
            std::string name = json.substr(at, end - at);
            bool served = e.family(name) != nullptr;
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                const std::string s = suffix;
                if (!served && name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
                    served = e.family(name.substr(0, name.size() - s.size())) != nullptr;
            }
            EXPECT_TRUE(served) << name;
            ++names;
            at = end;
        }
    }
    EXPECT_GT(names, 20);
}

}  // namespace
