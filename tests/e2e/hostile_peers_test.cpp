// Peers that misbehave while others play: connections that hold the waiting
// table full and never answer, a logged-in client that stops reading while
// lines flow to it, and datagrams too long for the server's receive buffer.
// Each time the players who behave must miss nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/zubcrowd.h"
#include "support/racing.h"
#include "support/tool.h"

namespace {

constexpr int WAITING_TABLE = 256;

class HostilePeers : public RaceServer {
protected:
    // Each racer in turn sends one datagram, which each other racer gets.
    void exchange(const std::vector<Racer*>& racers, uint32_t& sequence) {
        for (size_t s = 0; s < racers.size(); ++s) {
            auto dyn = filledDynamicsMsg(racers[s]->id, 1, ++sequence, 64);
            ASSERT_TRUE(racers[s]->udp.send(dyn, udpPort));
            ASSERT_NO_FATAL_FAILURE(expectRelayedToTheOthers(racers, s, dyn)) << "datagram " << sequence;
        }
    }

    // What the first message to a fresh connection is.
    Message firstMessageToANewConnection(ZubClient& c) {
        Message m;
        EXPECT_TRUE(c.connect(tcpPort));
        EXPECT_TRUE(c.next(m, 3000)) << "nothing came to a new connection";
        return m;
    }
};

// ------------------------------------------------- the waiting table full

TEST_F(HostilePeers, RacersKeepRacingWhileSilentConnectionsHoldTheWaitingTableFull) {
    ASSERT_TRUE(start());
    Racer p[4];
    const std::vector<Racer*> racers{&p[0], &p[1], &p[2], &p[3]};
    ASSERT_NE(gatherRacing(racers), 0u);
    uint32_t sequence = 0;
    ASSERT_NO_FATAL_FAILURE(exchange(racers, sequence));

    SilentCrowd crowd(tcpPort);
    ASSERT_TRUE(crowd.grow(WAITING_TABLE));
    ASSERT_TRUE(crowd.serviceUntil([&] { return crowd.counts().greeted == WAITING_TABLE; }, 15000))
        << crowd.counts().greeted << " greeted";
    const auto full = Clock::now();

    // One more is turned away: StandardMsg(6, 0), then the close.
    ZubClient extra;
    Message refusal = firstMessageToANewConnection(extra);
    EXPECT_EQ(refusal.bytes, standardMsg(MSG_SERVER_FULL, 0));
    EXPECT_TRUE(extra.closedWithin(3000));
    EXPECT_EQ(extra.queued(), 0u);

    // About three seconds of racing while the table stays full, a probe a
    // second. A probe can only be greeted once the server has dropped one
    // of the crowd (its first timeout falls 5000 ms after the greetings).
    int probes = 0;
    auto lastProbe = Clock::now();
    while (msSince(full) < 3000) {
        ASSERT_NO_FATAL_FAILURE(exchange(racers, sequence));
        crowd.service(0);
        if (msSince(lastProbe) >= 1000) {
            lastProbe = Clock::now();
            ZubClient probe;
            Message first = firstMessageToANewConnection(probe);
            crowd.service(0);
            if (crowd.counts().dropped == 0) {
                EXPECT_EQ(first.bytes, standardMsg(MSG_SERVER_FULL, 0)) << "probe " << probes;
                EXPECT_TRUE(probe.closedWithin(3000)) << "probe " << probes;
            }
            ++probes;
        }
        usleep(30000);
    }
    EXPECT_EQ(crowd.counts().unexpected, 0u);

    // The crowd is no longer renewed: the server drops each for its missing
    // ping reply, while the race goes on.
    crowd.setReopen(false);
    const auto released = Clock::now();
    while (crowd.counts().open > 0 && msSince(released) < 15000) {
        ASSERT_NO_FATAL_FAILURE(exchange(racers, sequence));
        crowd.service(50);
    }
    ASSERT_EQ(crowd.counts().open, 0) << "silent connections the server kept";
    EXPECT_EQ(crowd.counts().unexpected, 0u);
    const uint64_t dropped = crowd.counts().dropped;
    EXPECT_GE(dropped, static_cast<uint64_t>(WAITING_TABLE));
    const std::string timeout = "!!! ryServerManageLogin() PING timeout on socket ";
    EXPECT_TRUE(waitFor([&] { return countPrefix("ryZubServerSocket.log", timeout) == static_cast<int>(dropped); },
                        3000))
        << "PING timeout lines: " << countPrefix("ryZubServerSocket.log", timeout)
        << ", silent connections dropped: " << dropped;

    // The table has room again.
    ZubClient late;
    LoginReply reply = loginAs(late, "Late");
    EXPECT_TRUE(reply.ok) << "type " << reply.reply.type();

    // Nobody who raced was dropped or timed out, and the race still runs.
    ASSERT_NO_FATAL_FAILURE(exchange(racers, sequence));
    for (Racer* r : racers) {
        EXPECT_TRUE(r->tcp.pump(0)) << r->name;
        EXPECT_FALSE(r->tcp.isClosed()) << r->name;
    }
    EXPECT_EQ(countPrefix("ryZubServerClient.log", "DISCONNECT : "), 0);
    EXPECT_EQ(countPrefix("ryZubServerClient.log", "!!!TIMEOUT"), 0);
    RecordProperty("datagrams_per_racer", static_cast<int>(sequence / 4));
    RecordProperty("probes", probes);
}

// ----------------------------------------------------- a client that stops reading

// The text of chat line n, sent in 256 bytes: "line <n>" and a filler that
// tells the lines apart at every length.
std::string lineText(int n) {
    char head[32];
    snprintf(head, sizeof head, "line %05d ", n);
    std::string text = head;
    while (text.size() < 243) text.push_back(static_cast<char>('a' + (n + text.size()) % 26));
    return text;
}

TEST_F(HostilePeers, AClientThatStopsReadingIsDroppedWhileTheOthersGetEveryLine) {
    // Room for three players only: a fourth gets in once the slot of the
    // one dropped is free.
    ASSERT_TRUE(start("NbPlayers:3\r\n"));
    ZubClient alice, bob, lazy;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    ASSERT_TRUE(loginAs(bob, "Bob").ok);
    lazy.setReceiveBuffer(2048);
    LoginReply lazyLogin = loginAs(lazy, "Lazy");
    ASSERT_TRUE(lazyLogin.ok);
    const uint32_t lazyId = lazyLogin.clientId;
    const int lazySocket = socketOf(lazy);
    ASSERT_GE(lazySocket, 0);
    {
        ZubClient fourth;
        LoginReply refused = loginAs(fourth, "Fourth");
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.reply.bytes, standardMsg(MSG_SERVER_FULL, 0));
    }
    alice.setAutoPong(true);
    bob.setAutoPong(true);

    Message m;
    ASSERT_TRUE(alice.send(chatCreateMsg("Lobby")));
    ASSERT_TRUE(alice.await(MSG_CHAT_CREATE, m));
    const uint32_t room = m.id();
    ASSERT_NE(room, 0u);
    for (ZubClient* c : {&bob, &lazy}) {
        ASSERT_TRUE(c->sendStandard(MSG_CHAT_JOIN, room));
        ASSERT_TRUE(c->await(MSG_CHAT_JOIN, m));
        ASSERT_EQ(m.id(), room);
        ASSERT_TRUE(c->await(MSG_CHAT_MEMBERS, m));
    }
    // Everyone starts from a clean stream: what the room's making brought is
    // read up to an echoed ping. From then on Lazy reads nothing.
    for (ZubClient* c : {&alice, &bob, &lazy}) {
        ASSERT_TRUE(c->sendStandard(MSG_PING, 0xBA5E));
        do {
            ASSERT_TRUE(c->next(m, 3000));
        } while (!(m.type() == MSG_PING && m.id() == 0xBA5E));
    }

    // Alice and Bob take turns; each line goes to the other and to Lazy.
    struct Reader {
        ZubClient* client;
        const char* name;
        std::vector<std::string> notices;  // non-line messages, as "type/value"
        int noticesAtLine = -1;            // the line after which the first came
    };
    Reader readers[2] = {{&alice, "Alice", {}, -1}, {&bob, "Bob", {}, -1}};
    constexpr int MAX_LINES = 3000;
    int sent = 0;
    int linesAfterNotices = -1;
    for (; sent < MAX_LINES && linesAfterNotices < 20; ++sent) {
        Reader& from = readers[sent % 2];
        Reader& to = readers[1 - sent % 2];
        ASSERT_TRUE(from.client->send(chatTextMsg(lineText(sent), 0x7000 + static_cast<uint32_t>(sent), 256)));
        // The line, after whatever notices came before it.
        for (;;) {
            ASSERT_TRUE(to.client->next(m, 3000)) << to.name << " waits for line " << sent;
            if (m.type() == MSG_CHAT_TEXT) break;
            char notice[32];
            snprintf(notice, sizeof notice, "%u/%u/%u", m.type(), m.length(), m.id());
            to.notices.push_back(notice);
            if (to.noticesAtLine < 0) to.noticesAtLine = sent;
        }
        ASSERT_EQ(m.length(), 256) << to.name << ", line " << sent;
        EXPECT_EQ(m.id(), 0x7000u + static_cast<uint32_t>(sent)) << to.name;
        ASSERT_EQ(m.text(12, 244), lineText(sent)) << to.name << " got a line out of order";
        if (linesAfterNotices >= 0)
            ++linesAfterNotices;
        else if (readers[0].notices.size() >= 2 && readers[1].notices.size() >= 2)
            linesAfterNotices = 0;
    }
    ASSERT_GE(linesAfterNotices, 0) << "Lazy was never dropped in " << sent << " lines";
    // The last notices may still be on their way to the one who sent last.
    for (Reader& r : readers) {
        while (r.client->pump(0) && r.client->queued() > 0) {
            ASSERT_TRUE(r.client->next(m, 0));
            char notice[32];
            snprintf(notice, sizeof notice, "%u/%u/%u", m.type(), m.length(), m.id());
            r.notices.push_back(notice);
        }
    }
    // Both hear that Lazy left the room, in that order: the room's
    // departure notice to every client, the leave notice to its members.
    const std::vector<std::string> expected = {std::to_string(MSG_CHAT_LEFT) + "/12/" + std::to_string(room),
                                               std::to_string(MSG_CHAT_LEAVE) + "/12/" + std::to_string(lazyId)};
    for (const Reader& r : readers) EXPECT_EQ(r.notices, expected) << r.name;
    RecordProperty("lines_sent", sent);
    RecordProperty("lazy_dropped_after_line", readers[0].noticesAtLine);

    // The server's account of it: the failed send, then the disconnection.
    const std::string failed = "ERROR sending TCP message to client 'Lazy' (ID=" + std::to_string(lazyId) + ").";
    const std::string disconnect = "DISCONNECT : Client 'Lazy' (ID=" + std::to_string(lazyId) + ") IP 127.0.0.1 , " +
                                   portText(lazy.localPort()) + ", udp 0 on socket " + std::to_string(lazySocket) + ".";
    ASSERT_TRUE(waitLog("ryZubServerClient.log", disconnect));
    auto texts = logTexts("ryZubServerClient.log");
    int disconnects = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].rfind("DISCONNECT : ", 0) != 0) continue;
        ++disconnects;
        EXPECT_EQ(texts[i], disconnect);
        ASSERT_GT(i, 0u);
        EXPECT_EQ(texts[i - 1], failed);
    }
    EXPECT_EQ(disconnects, 1);
    EXPECT_GE(countLog("ryZubServerSocket.log",
                       "ERROR : rySocketTcpSend() failed -> send(" + std::to_string(lazySocket) + ") error "),
              1);

    // What reached Lazy before the cut is the lines in order, none skipped,
    // and then the end of the stream.
    EXPECT_TRUE(lazy.closedWithin(5000));
    int got = 0;
    while (lazy.next(m, 0)) {
        if (m.type() == MSG_PING && m.id() == 0) continue;  // keep-alive
        ASSERT_EQ(m.type(), MSG_CHAT_TEXT) << "after " << got << " lines";
        ASSERT_EQ(m.text(12, 244), lineText(got)) << "Lazy's line " << got;
        ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, sent);
    RecordProperty("lines_lazy_got", got);

    // Its slot is free: a third player gets in, and the counts agree.
    ZubClient carol;
    EXPECT_TRUE(loginAs(carol, "Carol").ok);
    const size_t mark = server.output().size();
    ASSERT_TRUE(server.command("status"));
    ASSERT_TRUE(server.waitOutput("Connect: curr: 3 max: 3 total: 4\n")) << server.output().substr(mark);
}

// ------------------------------------------------------ datagrams too long

// The receive buffer holds 10240 bytes: a longer datagram cannot be taken
// whole, is lost and logged; from a racer's address or from anywhere else,
// it changes nothing for the race.
TEST_F(HostilePeers, DatagramsLongerThanTheReceiveBufferAreLostAndLoggedWhileTheRaceGoesOn) {
    ASSERT_TRUE(start());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), 0u);
    ZubUdp stranger;
    ASSERT_TRUE(stranger.open("127.0.0.2"));

    int udpSocket = -1;
    for (const auto& t : logTexts("ryZubServerSocket.log"))
        if (t.rfind("UDP Socket (", 0) == 0 && t.find(") successfuly created.") != std::string::npos)
            udpSocket = std::atoi(t.c_str() + 12);
    ASSERT_GE(udpSocket, 0);

    auto first = filledDynamicsMsg(a.id, 1, 1, 64);
    auto longest = filledDynamicsMsg(a.id, 1, 2, 10240);
    auto last = filledDynamicsMsg(a.id, 1, 3, 64);
    ASSERT_TRUE(a.udp.send(first, udpPort));
    ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, 1, 90, 10241), udpPort));
    ASSERT_TRUE(stranger.send(filledDynamicsMsg(a.id, 1, 91, 65507), udpPort));
    ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, 1, 92, 30000), udpPort));
    ASSERT_TRUE(a.udp.send(longest, udpPort));
    ASSERT_TRUE(a.udp.send(last, udpPort));

    for (const auto* sentMsg : {&first, &longest, &last}) {
        Message got;
        ASSERT_TRUE(b.udp.next(got, 3000));
        expectRelayed(got, stamped(*sentMsg));
    }
    EXPECT_TRUE(b.udp.silentFor(200));
    EXPECT_TRUE(a.udp.silentFor(0));
    EXPECT_TRUE(stranger.silentFor(0));

    const std::string readError = "ERROR : rySocketRead()->recv(" + std::to_string(udpSocket) + ") error : ";
    const std::string tooLong =
        "The socket is message oriented, and the message is larger than the maximum supported by the underlying "
        "transport.";
    ASSERT_TRUE(waitFor([&] { return countLog("ryZubServerSocket.log", readError) == 3; }, 3000))
        << countLog("ryZubServerSocket.log", readError);
    auto texts = logTexts("ryZubServerSocket.log");
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
        if (texts[i] != readError) continue;
        EXPECT_EQ(texts[i + 1], tooLong);
    }

    // The racers are still in their race and heard.
    auto after = filledDynamicsMsg(b.id, 1, 4, 64);
    ASSERT_TRUE(b.udp.send(after, udpPort));
    Message got;
    ASSERT_TRUE(a.udp.next(got, 3000));
    expectRelayed(got, stamped(after));
}

// ------------------------------------------------------ the load tool's view

#ifdef ZUB_BENCH_BINARY
// Eight racers for eight seconds while 256 silent connections hold the
// waiting table: the server drops each after its 5000 ms, the tool opens
// another at once, and through that churn every datagram still arrives.
TEST(HostilePeersLoad, RelayLosesNothingWhileTheWaitingTableIsHeldFullAndRenewed) {
    int status = -1;
    const std::string out =
        runZubBench(std::string("relay -n 8 -r 30 -d 8 --silent 256 --server ") + ZUB_SERVER_BINARY, &status);
    ASSERT_EQ(status, 0) << out;

    EXPECT_EQ(resultField(out, "relay", "sent"), 8 * 30 * 8) << out;
    EXPECT_EQ(resultField(out, "relay", "expected"), 3 * 8 * 30 * 8) << out;
    EXPECT_EQ(resultField(out, "relay", "delivered"), resultField(out, "relay", "expected")) << out;
    EXPECT_EQ(resultField(out, "relay", "silent"), 256) << out;
    // The first probe comes a second after the table was filled, long
    // before any of the crowd can time out.
    EXPECT_GE(resultField(out, "relay", "probes_full"), 1) << out;
    EXPECT_GE(resultField(out, "relay", "probes_full") + resultField(out, "relay", "probes_other"), 7) << out;
    EXPECT_GT(resultField(out, "relay", "silent_reopened"), 0) << out;
    EXPECT_EQ(resultField(out, "relay", "silent_unexpected"), 0) << out;
    EXPECT_NE(out.find("strays 0, not racing 0, alone 0"), std::string::npos) << out;
}
#endif

}  // namespace
