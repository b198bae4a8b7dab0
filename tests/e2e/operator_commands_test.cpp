// The operator's commands against the real binary: removing a chatting
// player and a racer in the middle of a race, and bans of address ranges
// (removal, refusal at accept, the file across a restart, SIGHUP, malformed
// and expired lines). 127.0.0.2 and 127.0.0.3 serve as other loopback sources.
#include <signal.h>

#include <string>

#include "support/commands.h"
#include "support/messages.h"
#include "support/racing.h"
#include "support/rooms.h"

namespace {

using namespace rooms;

// A kick or ban that gives a reason sends this text followed by " Reason: " and the reason, as the
// expected strings below are built; a kick without a reason sends it alone.
constexpr const char* REMOVED = "You have been removed from the server.";

// A kicked or banned client: the one server text, then the close.
void expectRemoved(ZubClient& c, const std::string& text) {
    // The server text must come within 3 s and match exactly before the close is checked; if the
    // text fails, the ASSERT returns from this void helper early, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    Message m;
    ASSERT_TRUE(c.await(MSG_SERVER_TEXT, m, 3000));
    expectServerText(m, text);
    EXPECT_TRUE(c.closedWithin(3000));
}

using KickChatE2E = RoomServer;

TEST_F(KickChatE2E, ChattingPlayerIsRemovedAndTheRoomHearsItAsALostConnection) {
    Player a, b, c, d;
    // Four seated players, but only a, b and c join "Lobby"; d stays outside the chat room so the
    // test can tell what members hear from what everyone hears.
    ASSERT_TRUE(seatAll({&a, &b, &c, &d}));
    const uint32_t room = chatRoomOf({&a, &b, &c}, "Lobby");
    ASSERT_NE(room, 0u);
    // Every stream is read up to here, so the tag lists below hold only what the kick caused.
    syncAll({&a, &b, &c, &d});

    // The name is given in lower case and the reply names "Bob", so the lookup matches "bob" to
    // the stored name; the words after the name become the reason sent to Bob.
    OperatorAnswer answer = operatorCommand(server, "kick bob spamming");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.lines, std::vector<std::string>{"Removed \"Bob\" (ID=" + std::to_string(b.id) + ")."});
    ASSERT_NO_FATAL_FAILURE(expectRemoved(b.client, std::string(REMOVED) + " Reason: spamming"));
    // Each remaining member is read up to Bob's chat leave and must have seen exactly the
    // room-left notice followed by the leave naming Bob's id.
    for (Player* p : {&a, &c})
        EXPECT_EQ(untilTags(*p, MSG_CHAT_LEAVE, b.id), (Tags{tag(MSG_CHAT_LEFT, room), tag(MSG_CHAT_LEAVE, b.id)}))
            << p->name;
    // d, outside the room, gets only the room-left notice.
    EXPECT_EQ(untilTags(d, MSG_CHAT_LEFT, room), Tags{tag(MSG_CHAT_LEFT, room)});
    for (Player* p : {&a, &c, &d}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;

    OperatorAnswer players = operatorCommand(server, "players");
    ASSERT_TRUE(players.ok);
    // Four lines for three remaining players: the last one is the summary line checked next.
    ASSERT_EQ(players.lines.size(), 4u);
    EXPECT_EQ(players.lines.back(), "players=3 waiting=0");
    for (const auto& line : players.lines) EXPECT_EQ(line.find("\"Bob\""), std::string::npos) << line;

    // Kicking the same name again fails because Bob is gone; the error quotes the name as given.
    OperatorAnswer unknown = operatorCommand(server, "kick Bob");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "no player \"Bob\"");
}

using KickRaceE2E = RaceServer;

TEST_F(KickRaceE2E, RacerRemovedMidRaceLeavesTheRoomAndTheRaceGoesOn) {
    ASSERT_TRUE(start());
    Racer a, b, c;
    const uint32_t roomId = gatherRacing({&a, &b, &c});
    ASSERT_NE(roomId, 0u);

    // The "#" form picks the player by id; no reason is given, so Carol's text below is the bare
    // removal text.
    OperatorAnswer answer = operatorCommand(server, "kick #" + std::to_string(c.id));
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_NO_FATAL_FAILURE(expectRemoved(c.tcp, REMOVED));
    for (Racer* p : {&a, &b}) {
        Message left, leave;
        // Each remaining racer first gets the room-left notice with the room id, then the leave
        // naming Carol's id.
        ASSERT_TRUE(p->tcp.await(MSG_GAME_LEFT, left, 3000)) << p->name;
        expectStandard(left, MSG_GAME_LEFT, roomId);
        ASSERT_TRUE(p->tcp.await(MSG_GAME_LEAVE, leave)) << p->name;
        expectStandard(leave, MSG_GAME_LEAVE, c.id);
    }
    // The two left still race: each one's dynamics reach the other.
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        auto sent = filledDynamicsMsg(a.id, 1, seq);
        ASSERT_TRUE(a.udp.send(sent, udpPort));
        // Sender index 0 is a; the helper checks that b, the only other racer, got the datagram.
        expectRelayedToTheOthers({&a, &b}, 0, sent);
    }
    OperatorAnswer listing = operatorCommand(server, "rooms");
    ASSERT_TRUE(listing.ok);
    ASSERT_FALSE(listing.lines.empty());
    // rfind with position 0 is a prefix test: the line must begin with the room's fields, the
    // running state, race 1 and Alice as first member.
    EXPECT_EQ(listing.lines[0].rfind("game id=" + std::to_string(roomId) + " name=\"Track\" state=\"Running\" race=1 "
                                   "members=[id=" + std::to_string(a.id) + " name=\"Alice\"", 0),
              0u)
        << listing.lines[0];
    EXPECT_EQ(listing.lines[0].find("Carol"), std::string::npos);
}

class BanE2E : public LiveServer {
protected:
    // True when a connection from `address` is closed without a greeting.
    bool refused(const char* address) {
        // A connect that fails returns false, so only a connection that is accepted and then
        // closed within 3 s with no message at all counts as refused.
        ZubClient c;
        c.setSourceAddress(address);
        if (!c.connect(tcpPort)) return false;
        Message m;
        return c.closedWithin(3000) && !c.next(m, 0);
    }
    bool greeted(const char* address) {
        ZubClient c;
        c.setSourceAddress(address);
        Message m;
        // The first message of a new connection is a ping, so awaiting it shows the server took
        // the connection.
        return c.connect(tcpPort) && c.await(MSG_PING, m);
    }
    // `c` logged in as `name` from the source address `address`.
    bool loginFrom(ZubClient& c, const char* address, const std::string& name) {
        c.setSourceAddress(address);
        return c.connect(tcpPort) && c.login(name).ok;
    }
    int bannedLines(const char* address) {
        // Counts the log lines the server writes for each refused connection from this address.
        return countPrefix("ryZubServerSocket.log", std::string("!!! Banned address !!! : ") + address + " , ");
    }
};

TEST_F(BanE2E, RangeIsRemovedRefusedKeptAcrossARestartAndLifted) {
    ASSERT_TRUE(start());
    ZubClient alice, bob;
    ASSERT_TRUE(loginFrom(alice, "127.0.0.2", "Alice"));
    ASSERT_TRUE(loginAs(bob, "Bob").ok);

    OperatorAnswer answer = operatorCommand(server, "ban 127.0.0.2/31 7d spam bot");
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.lines.size(), 1u);
    EXPECT_EQ(answer.lines[0].rfind("Banned 127.0.0.2/31 until ", 0), 0u) << answer.lines[0];
    EXPECT_NE(answer.lines[0].find("; 1 player removed."), std::string::npos) << answer.lines[0];
    ASSERT_NO_FATAL_FAILURE(expectRemoved(alice, std::string(REMOVED) + " Reason: spam bot"));
    EXPECT_FALSE(bob.closedWithin(200)) << "others from outside the range stay";

    EXPECT_TRUE(refused("127.0.0.2"));
    EXPECT_TRUE(refused("127.0.0.3"));
    EXPECT_TRUE(greeted("127.0.0.1"));
    // Polled because the log line for the refusal just made may be written after the close; each
    // address was refused once, so each has one line.
    EXPECT_TRUE(waitFor([&] { return bannedLines("127.0.0.3") == 1; }, 3000));
    EXPECT_EQ(bannedLines("127.0.0.2"), 1);

    // A clean quit and a start on the same folder: the ban is still in force afterwards, so it was
    // kept in that folder.
    ASSERT_TRUE(server.command("quit"));
    ASSERT_EQ(server.wait(10000), 0);
    ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, "", tcpPort));
    EXPECT_TRUE(refused("127.0.0.2"));
    OperatorAnswer listed = operatorCommand(server, "bans");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.lines.size(), 1u);
    EXPECT_EQ(listed.lines[0].rfind("127.0.0.2/31 expires=", 0), 0u) << listed.lines[0];
    EXPECT_NE(listed.lines[0].find(" reason=\"spam bot\""), std::string::npos) << listed.lines[0];

    // A bare address is read as /32, which is not the /31 ban, so unban needs the exact range.
    OperatorAnswer bad = operatorCommand(server, "unban 127.0.0.2");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "no ban on 127.0.0.2/32");
    ASSERT_TRUE(operatorCommand(server, "unban 127.0.0.2/31").ok);
    EXPECT_TRUE(greeted("127.0.0.2"));
    EXPECT_EQ(operatorCommand(server, "bans").lines, std::vector<std::string>{"No bans."});
}

TEST_F(BanE2E, HangupReloadsTheFileAndRemovesWhomItNowBans) {
    ASSERT_TRUE(start());
    ZubClient carol, dave;
    ASSERT_TRUE(loginFrom(carol, "127.0.0.2", "Carol"));
    ASSERT_TRUE(loginAs(dave, "Dave").ok);
    // The file is edited directly while the server runs; it takes effect only at the reload the
    // signal triggers.
    writeFile(dir + "/ZubServer.ban", "127.0.0.2/32 0 1700000000 edited by hand\n");
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_NO_FATAL_FAILURE(expectRemoved(carol, std::string(REMOVED) + " Reason: edited by hand"));
    EXPECT_TRUE(refused("127.0.0.2"));
    // Dave stays connected, so SIGHUP reloads instead of ending the process.
    EXPECT_FALSE(dave.closedWithin(200)) << "the signal no longer ends the server";
    EXPECT_TRUE(waitLog("ryZubServerSocket.log", "ZubServer.ban reloaded : 1 bans."));

    // The command does the same.
    writeFile(dir + "/ZubServer.ban", "");
    OperatorAnswer answer = operatorCommand(server, "reload");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.lines, std::vector<std::string>{
                                "ZubServer.ban reloaded: 0 bans, 0 malformed lines skipped, 0 players removed."});
    EXPECT_TRUE(greeted("127.0.0.2"));
}

TEST_F(BanE2E, MalformedAndExpiredLinesAtStartUp) {
    // The fixture is set up by hand instead of start() so the ban file exists before the server
    // first reads it.
    folder.make("zubtest");
    dir = folder.path();
    writeFile(dir + "/ZubServer.ban",
              "127.0.0.2/32 1 1 expired long ago\r\n"
              "127.0.0.3/32 0 1700000000 good\r\n"
              "127.0.0.4/99 0 1700000000 bad prefix\r\n"
              "127.0.0.5/32 0 1700000000 good too\r\n");
    tcpPort = freePort(false);
    udpPort = freePort(true);
    server.captureStderr(true);
    ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, testConfig(tcpPort, udpPort), tcpPort));
    EXPECT_NE(server.errorOutput().find("ZubServer.ban line 3: bad address or range; line skipped"),
              std::string::npos)
        << server.errorOutput();
    EXPECT_TRUE(waitLog("ryZubServerSocket.log", "ERROR : ZubServer.ban line 3 skipped : bad address or range"));
    EXPECT_TRUE(greeted("127.0.0.2"));
    EXPECT_TRUE(refused("127.0.0.3"));
    EXPECT_TRUE(refused("127.0.0.5"));
    EXPECT_TRUE(greeted("127.0.0.4"));

    // The next write drops the expired line and the malformed one, and keeps the others.
    ASSERT_TRUE(operatorCommand(server, "ban 10.0.0.0/8").ok);
    std::string file = readFile("ZubServer.ban");
    EXPECT_EQ(file.find("127.0.0.2"), std::string::npos) << file;
    EXPECT_NE(file.find("127.0.0.3/32 0 1700000000 good\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("127.0.0.5/32 0 1700000000 good too\r\n"), std::string::npos) << file;
}

}  // namespace
