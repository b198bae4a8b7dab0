// The client registry on a fake clock: keep-alive timing, disconnection,
// and slots held by clients that their room has not let go yet.
#include <cstdio>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "clients/client.h"
#include "clients/waiting.h"
#include "game/game.h"
#include "game/race.h"
#include "net/checksum.h"
#include "net/message.h"
#include "support/inprocess.h"

namespace {
class ClientRegistry : public InProcess {
protected:
    void start(const std::string& extra = "") { ASSERT_TRUE(startServerAndPass(extra)); }

    static inline int disconnectCalls = 0;
    static inline bool liveWhenCalled = false;
    // Records whether the client was still live when the disconnection hook ran. The fields are
    // static because the hook is a plain function pointer that has no object to reach.
    static void onDisconnected(Client* client) {
        ++disconnectCalls;
        liveWhenCalled = ryClientIsLive(client);
    }
};

// The fake clock is stepped across the keep-alive limit. At login + 5000 nothing is sent, and at
// login + 5001 the ping goes out, since it needs strictly more than 5000 ms.
TEST_F(ClientRegistry, KeepAlivePingGoesOutOnlyPast5000ms) {
    start();
    ZubClient c;
    Client* client = login(c, "Kim");
    ASSERT_NE(client, nullptr);
    const uint32_t loggedIn = fakeMs;
    Message m;

    fakeMs = loggedIn + 5000;
    pass();
    c.pump(0);
    EXPECT_FALSE(c.await(MSG_PING, m, 0)) << "pinged at exactly 5000 ms";
    fakeMs = loggedIn + 5001;
    pass();
    c.pump(0);
    ASSERT_TRUE(c.await(MSG_PING, m, 0));
    // The ping is 16 bytes: a 12-byte header with id 0, then the 32-bit send time at offset 12,
    // here loggedIn + 5001.
    EXPECT_EQ(m.bytes.size(), 16u);
    EXPECT_EQ(m.length(), 16);
    EXPECT_EQ(m.id(), 0u);
    EXPECT_EQ(m.u32(12), loggedIn + 5001);

    // Unanswered: nothing more, however long.
    fakeMs = loggedIn + 30000;
    // Two passes at +30000 send nothing more, because an outstanding ping is never repeated, and
    // the client is not dropped for leaving it unanswered.
    pass();
    pass();
    EXPECT_TRUE(c.silentFor(50));
    EXPECT_TRUE(ryClientIsLive(client));

    // The answer schedules the next one 5000 ms after it.
    const uint32_t answered = loggedIn + 31000;
    fakeMs = answered;
    ASSERT_TRUE(c.sendStandard(MSG_PING, 0));
    // The poll and pass read the reply sent at +31000, so the next ping falls due only after 31000
    // + 5000.
    rySocketPoll(20);
    pass();
    fakeMs = answered + 5000;
    pass();
    EXPECT_TRUE(c.silentFor(50)) << "pinged at exactly 5000 ms after the answer";
    fakeMs = answered + 5001;
    pass();
    ASSERT_TRUE(c.next(m, 500));
    EXPECT_EQ(m.type(), MSG_PING);
    EXPECT_EQ(m.u32(12), answered + 5001);
}

// The millisecond clock wraps after 49.7 days. A ping due just before the
// wrap, with the next pass just after it, still goes out then, not 49 days
// later.
TEST_F(ClientRegistry, KeepAlivePingIsNotLostAcrossTheClockWrap) {
    start();
    ZubClient c;
    ASSERT_NE(login(c, "Kim"), nullptr);
    Message m;
    // The first keep-alive goes out at login + 5001, so the client has a ping to answer.
    fakeMs += 5001;
    pass();
    ASSERT_TRUE(c.next(m, 500));
    ASSERT_EQ(m.type(), MSG_PING);

    const uint32_t answered = 4294967295u - 5002;  // the next ping is due at 2^32 - 2
    fakeMs = answered;
    pass();
    ASSERT_TRUE(c.sendStandard(MSG_PING, 0));
    rySocketPoll(20);
    pass();
    // The answer came at 2^32 - 5003, so 2^32 - 3 is the last time that is not yet due, and 2^32 -
    // 4 must stay silent.
    fakeMs = 4294967295u - 3;
    pass();
    EXPECT_TRUE(c.silentFor(50)) << "pinged before it was due";
    fakeMs = 4294967295u + 8u;  // 7 on the wrapped clock
    pass();
    // The ping leaves at 7 and carries 7. The due check therefore counts 7 as later than 2^32 - 3,
    // rather than waiting for the clock to come round again.
    ASSERT_TRUE(c.next(m, 500));
    EXPECT_EQ(m.type(), MSG_PING);
    EXPECT_EQ(m.u32(12), 7u);
}

// Covers both ways a client goes: the server disconnects it, or the peer closes. In each case a
// repeated ryClientDisconnect adds no hook call and no log line, and the slot lasts until the next
// pass.
TEST_F(ClientRegistry, SecondDisconnectDoesNothing) {
    struct Row {
        const char* name;
        bool peerCloses;  // else the server disconnects it itself
    };
    start();
    rySetOnClientDisconnected(onDisconnected);
    for (Row row : {Row{"Eve", false}, Row{"Ivy", true}}) {
        SCOPED_TRACE(row.name);
        disconnectCalls = 0;
        liveWhenCalled = false;
        ZubClient c;
        // The UDP port 4321 given at login reappears in the expected DISCONNECT line.
        Client* client = login(c, row.name, 4321);
        ASSERT_NE(client, nullptr);
        const int socket = client->channel.socket;
        const uint32_t id = client->header.id;
        const std::string prefix = "DISCONNECT : Client '" + std::string(row.name) + "' ";
        // The TCP port is printed cast to short, so a port above 32767 shows negative (40000
        // prints as -25536), and the expected text applies the same cast.
        const std::string line = prefix + "(ID=" + std::to_string(id) + ") IP 127.0.0.1 , " +
                                 std::to_string(static_cast<short>(c.localPort())) + ", udp 4321 on socket " +
                                 std::to_string(socket) + ".";
        if (row.peerCloses) {
            c.close();
            // The poll and pass let the server read the close and run its own disconnection.
            rySocketPoll(20);
            pass();
        } else {
            ryClientDisconnect(client);
        }
        // Disconnection only marks the client: it stays findable, with state CLIENT_DISCONNECTING
        // and socket -1.
        ASSERT_EQ(ryClientFind(id), client) << "freed in the pass that disconnected it";
        EXPECT_EQ(client->clientState, CLIENT_DISCONNECTING);
        EXPECT_EQ(client->channel.socket, -1);
        ryClientDisconnect(client);
        EXPECT_EQ(disconnectCalls, 1);
        EXPECT_TRUE(liveWhenCalled) << "the hook sees the client still live";
        EXPECT_EQ(countLog(LOG_CLIENT, line), 1);
        int lines = 0;
        // rfind(prefix, 0) == 0 is a starts-with test, so any DISCONNECT line for this name
        // counts, whatever its details.
        for (const auto& t : logTexts(LOG_CLIENT)) lines += t.rfind(prefix, 0) == 0;
        EXPECT_EQ(lines, 1);
        // The next pass frees the slot, and it calls the hook no more.
        pass();
        EXPECT_EQ(ryClientFind(id), nullptr);
        EXPECT_EQ(disconnectCalls, 1);
    }
}

// One kind of room: how to put a client in one, and the service pass that manages such rooms.
struct RoomKind {
    const char* what;
    bool (*enter)(Client* client);
    void (*manage)();
};

TEST_F(ClientRegistry, DepartedMemberKeepsItsSlotUntilItsRoomLetsGo) {
    const RoomKind kinds[] = {
        {"chat room", [](Client* client) { return ryChatCreate(client, "Lounge") != nullptr; }, ryChatManage},
        {"game room",
         [](Client* client) {
             const uint8_t raceSettings[4] = {1, 2, 3, 4};
             return ryGameCreate(client, "Track", 4, raceSettings) != nullptr;
         },
         ryGameManage},
    };
    start();
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        ZubClient c;
        Client* client = login(c, "Fay");
        ASSERT_NE(client, nullptr);
        const uint32_t id = client->header.id;
        ASSERT_TRUE(kind.enter(client));
        ASSERT_NE(client->room, nullptr);
        // The pool count with the client still in it; once the client is freed it must drop by
        // exactly one.
        const int used = clientPool.usedCount;

        ryClientDisconnect(client);
        // Two client passes still leave the client in place, because its room holds it.
        ryClientManage();
        ryClientManage();
        EXPECT_EQ(ryClientFind(id), client) << "freed while its room still holds it";
        EXPECT_EQ(clientPool.usedCount, used);
        EXPECT_NE(client->room, nullptr);

        // The room service only clears client->room. The client is freed by the following
        // ryClientManage.
        kind.manage();
        EXPECT_EQ(client->room, nullptr);
        EXPECT_EQ(ryClientFind(id), client) << "freed by the room service";
        ryClientManage();
        EXPECT_EQ(ryClientFind(id), nullptr);
        EXPECT_EQ(clientPool.usedCount, used - 1);
    }
}

TEST_F(ClientRegistry, DepartedClientsStillFillThePool) {
    // With NbPlayers:1 the pool has one slot, so Fay's slot, still held by her room, is the only
    // one.
    start("NbPlayers:1\r\n");
    ZubClient fay;
    Client* first = login(fay, "Fay");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(ryChatCreate(first, "Lounge"), nullptr);

    // Gus has answered his greeting; his login is read in the pass right
    // after Fay's disconnection, before any room service could free her.
    ZubClient gus;
    ASSERT_TRUE(greet(gus, tcpPort));
    // Up to 20 passes, until Gus's waiting entry reaches phase 1, the phase after his greeting is
    // answered.
    for (int k = 0; k < 20 && !(waitingCount == 1 && waitingTable[0].phase == 1); ++k) {
        rySocketPoll(5);
        pass();
    }
    ASSERT_EQ(waitingCount, 1);
    ASSERT_EQ(waitingTable[0].phase, 1);
    // The socket is read while Gus is still in the waiting table, for the expected SERVER IS FULL
    // log line.
    const int gusSocket = waitingTable[0].channel.socket;
    // Fay is disconnected just before Gus's login is read, so no room pass can free her slot in
    // between.
    ryClientDisconnect(first);
    ASSERT_TRUE(gus.send(loginMsg("Gus")));
    rySocketPoll(20);
    pass();
    Message m;
    ASSERT_TRUE(gus.next(m, 500));
    std::vector<uint8_t> full(12);
    ryBuildStandardMsg(full.data(), MSG_SERVER_FULL, 0);
    EXPECT_EQ(m.bytes, full);
    EXPECT_EQ(countLog(LOG_CLIENT, "!!! SERVER IS FULL connection from 127.0.0.1 , " +
                                       std::to_string(static_cast<short>(gus.localPort())) + " on socket " +
                                       std::to_string(gusSocket) + " rejected !!!"),
              1);

    // Once the room has let Fay go and her slot is free, a login is taken.
    ZubClient hal;
    Client* third = login(hal, "Hal");
    ASSERT_NE(third, nullptr);
    // A count of 1 shows Hal took the single slot that Fay left.
    EXPECT_EQ(clientPool.usedCount, 1);
}
// The pool holds x and X_001 to X_998, which differ from the candidates only in case. A login as x
// is still renamed x_999, so names are compared without regard to case, and x_999 is the last
// candidate tried.
TEST_F(ClientRegistry, TheThousandthCandidateNameIsTheLast) {
    start();
    // Slots that bear x and X_001 to X_998, filled in just before a login is
    // read; the same pass frees them after the logins (no live client).
    auto takeNames = [] {
        if (!ryPoolAdd(&clientPool, "x")) return false;
        for (int i = 1; i <= 998; ++i) {
            char name[16];
            // %03d pads 1 to 001. Names reach X_998, five characters plus the terminator, which
            // fits in name[16].
            snprintf(name, sizeof name, "X_%03d", i);
            if (!ryPoolAdd(&clientPool, name)) return false;
        }
        return true;
    };
    auto loginAfterTaking = [&](ZubClient& c, Message& answer) {
        // The filler names are added after the greeting and right before the login is sent, so
        // they are in place when that login is read.
        if (!greet(c, tcpPort) || !takeNames() || !c.send(loginMsg("x"))) return false;
        rySocketPoll(20);
        pass();
        return c.next(answer, 500);
    };

    ZubClient last;
    Message reply;
    ASSERT_TRUE(loginAfterTaking(last, reply));
    ASSERT_EQ(reply.type(), MSG_LOGIN);
    // The granted name is the 16-byte text at offset 12 of the login answer.
    EXPECT_EQ(reply.text(12, 16), "x_999");
    // This pass frees the 999 filler slots, since none is a live client, leaving the one logged-in
    // client.
    pass();
    ASSERT_EQ(clientPool.usedCount, 1);

    // With x_999 in use as well, no name is left.
    ZubClient refused;
    Message answer;
    ASSERT_TRUE(loginAfterTaking(refused, answer));
    std::vector<uint8_t> expected(12);
    ryBuildStandardMsg(expected.data(), MSG_LOGIN_REFUSED, 0);
    // A refused login gets the bare 12-byte MSG_LOGIN_REFUSED, and then the connection is closed.
    EXPECT_EQ(answer.bytes, expected);
    EXPECT_TRUE(refused.closedWithin(500));
    int arrivals = 0;
    for (const auto& t : logTexts(LOG_CLIENT)) arrivals += t.rfind("New client ", 0) == 0;
    // Only the first login produced a "New client" line; the refused one logged no arrival.
    EXPECT_EQ(arrivals, 1);
}
}  // namespace
