// The players and rooms listings, plain and JSON, with names that hold any
// byte.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "chat/chat.h"
#include "clients/waiting.h"
#include "game/game.h"
#include "ops/listings.h"
#include "ops/text.h"
#include "support/commands.h"
#include "support/inprocess.h"

namespace {

TEST(TextQuoting, EscapesQuotesBackslashesControlAndHighBytes) {
    char buffer[128];
    TextOut out = ryTextOut(buffer, sizeof buffer);
    ryTextAppendQuoted(out, "a\"b\\c\x01\x1f\x7f\xe9z");
    EXPECT_STREQ(buffer, "\"a\\\"b\\\\c\\u0001\\u001f\\u007f\\u00e9z\"");
    // Only `length` bytes of a field are read.
    out = ryTextOut(buffer, sizeof buffer);
    ryTextAppendQuoted(out, "abcdef", 3);
    EXPECT_STREQ(buffer, "\"abc\"");
    // What does not fit is left out whole and marked.
    out = ryTextOut(buffer, 8);
    ryTextAppend(out, "1234");
    ryTextAppend(out, "5678");
    EXPECT_TRUE(out.overflow);
    EXPECT_STREQ(buffer, "1234");
}

class Listings : public InProcess {
protected:
    // Derives the wall clock from fakeMs over a fixed base, so advance() moves the calendar as
    // well.
    static time_t fakeCalendar() { return 1700000000 + static_cast<time_t>(fakeMs / 1000); }
    void SetUp() override {
        InProcess::SetUp();
        // The calendar source is installed before the server starts.
        ryClockSetCalendarSource(fakeCalendar);
        ASSERT_TRUE(startServerAndPass());
    }
    // Sends a request and runs passes until the answer of that type comes.
    static void request(ZubClient& c, std::vector<uint8_t> msg, uint16_t answer) {
        Message m;
        // Other message types that arrive first are passed over by passUntil.
        ASSERT_TRUE(c.send(std::move(msg)));
        ASSERT_TRUE(passUntil(c, answer, m));
    }
};

TEST_F(Listings, PlayersShowWhereEachIsAndHowLongItHasBeenQuiet) {
    ZubClient alice, odd, waiting;
    // The name holds a quote, a backslash, a control byte and a high byte, to exercise every
    // escaping rule.
    const std::string oddName = "Q\"x\\y\x01\xe9";
    Client* a = login(alice, "Alice", 5001);
    ASSERT_NE(a, nullptr);
    request(alice, chatCreateMsg("Lounge"), MSG_CHAT_CREATE);
    // Three seconds pass between the two logins, which is why Alice shows connectedSeconds=3 and
    // the other player 0.
    advance(3000);
    Client* o = login(odd, oddName, 5002);
    ASSERT_NE(o, nullptr);
    request(odd, gameCreateMsg("Speed\"way", 4), MSG_GAME_CREATE);
    ASSERT_TRUE(waiting.connect(tcpPort));
    // This connection never logs in, so it shows only in the waiting=1 count.
    for (int k = 0; k < 100 && waitingCount == 0; ++k) {
        rySocketPoll(5);
        pass();
    }
    // After 250 ms more, the other player has been quiet 250 ms and Alice 3000 + 250 = 3250 ms.
    advance(250);
    ryClockAdvance();

    // The ports are stored in network order, so ntohs turns them into the numbers the listing
    // prints.
    const std::string alicePort = std::to_string(ntohs(a->tcpPort));
    const std::string oddPort = std::to_string(ntohs(o->tcpPort));
    const uint32_t chatId = a->room->id, gameId = o->room->id;
    OperatorAnswer plain = runHandler(ryListingPlayers, "");
    ASSERT_TRUE(plain.ok) << plain.error;
    // Player id 2 comes before id 1 in this output, and a summary line follows the players.
    EXPECT_EQ(plain.lines,
              (std::vector<std::string>{
                  "id=2 name=\"Q\\\"x\\\\y\\u0001\\u00e9\" address=127.0.0.1:" + oddPort +
                      " udp=5002 state=\"Game room\" room=game:" + std::to_string(gameId) +
                      ":\"Speed\\\"way\" connectedSeconds=0 quietMs=250",
                  "id=1 name=\"Alice\" address=127.0.0.1:" + alicePort + " udp=5001 state=\"Chating\" room=chat:" +
                      std::to_string(chatId) + ":\"Lounge\" connectedSeconds=3 quietMs=3250",
                  "players=2 waiting=1"}));

    // An answered keep-alive ping counts as a sign of life.
    ASSERT_TRUE(alice.sendStandard(MSG_PING, 0));
    // Passes until the server records the ping at the current time, so Alice's quietMs drops to 0
    // in the JSON while the other player keeps 250.
    for (int k = 0; k < 20 && a->lastHeardTime != serverTime; ++k) {
        rySocketPoll(5);
        pass();
    }
    OperatorAnswer json = runHandler(ryListingPlayers, "--json");
    ASSERT_TRUE(json.ok) << json.error;
    // The JSON answer is one line. It splits the address and port into separate fields and ends
    // with count and waiting.
    EXPECT_EQ(json.lines,
              std::vector<std::string>{
                  "{\"players\":[{\"id\":2,\"name\":\"Q\\\"x\\\\y\\u0001\\u00e9\",\"address\":\"127.0.0.1\",\"port\":" +
                  oddPort + ",\"udp\":5002,\"state\":\"Game room\",\"room\":{\"kind\":\"game\",\"id\":" +
                  std::to_string(gameId) +
                  ",\"name\":\"Speed\\\"way\"},\"connectedSeconds\":0,\"quietMs\":250},{\"id\":1,\"name\":\"Alice\","
                  "\"address\":\"127.0.0.1\",\"port\":" +
                  alicePort + ",\"udp\":5001,\"state\":\"Chating\",\"room\":{\"kind\":\"chat\",\"id\":" +
                  std::to_string(chatId) +
                  ",\"name\":\"Lounge\"},\"connectedSeconds\":3,\"quietMs\":0}],\"count\":2,\"waiting\":1}"});
}

TEST_F(Listings, RoomsShowMembersVehiclesPointsAndInfoRooms) {
    ZubClient alice, bob, carol;
    Client* a = login(alice, "Alice");
    Client* b = login(bob, "Bob");
    Client* c = login(carol, "Carol");
    ASSERT_TRUE(a && b && c);
    request(alice, chatCreateMsg("Lounge"), MSG_CHAT_CREATE);
    request(bob, gameCreateMsg("Track", 4), MSG_GAME_CREATE);
    const uint32_t chatId = a->room->id, gameId = b->room->id;
    Message m;
    ASSERT_TRUE(carol.sendStandard(MSG_GAME_JOIN, gameId));
    ASSERT_TRUE(passUntil(carol, MSG_GAME_INFO, m));
    ASSERT_TRUE(carol.send(vehicleMsg(7)));
    // Waiting until Bob hears of the vehicle shows the server has applied Carol's choice before
    // the listing is taken.
    ASSERT_TRUE(passUntil(bob, MSG_PLAYER_VEHICLE, m));
    auto* room = reinterpret_cast<GameRoom*>(b->room);
    // Written straight into the room, so Bob, its first member, shows points=10 and the room shows
    // race=4.
    room->points[0] = 10;
    room->raceNumber = 4;

    const std::string chat = std::to_string(chatId), game = std::to_string(gameId);
    OperatorAnswer plain = runHandler(ryListingRooms, "");
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.lines,
              (std::vector<std::string>{
                  "chat id=" + chat + " name=\"Lounge\" members=[id=1 name=\"Alice\"]",
                  "game id=" + game + " name=\"Track\" state=\"Choosing\" race=4 members=[id=2 name=\"Bob\" vehicle=0 "
                  "points=10, id=3 name=\"Carol\" vehicle=7 points=0]",
                  "info id=1 name=\"High Scores\" language=\"en\" file=\"ZubHighScores.cht\" lines=" +
                      std::to_string(ryInfoChatAt(0)->lineCount)}));
    OperatorAnswer json = runHandler(ryListingRooms, "--json");
    ASSERT_TRUE(json.ok) << json.error;
    EXPECT_EQ(json.lines,
              std::vector<std::string>{
                  "{\"chats\":[{\"id\":" + chat + ",\"name\":\"Lounge\",\"members\":[{\"id\":1,\"name\":\"Alice\"}]}],"
                  "\"games\":[{\"id\":" + game + ",\"name\":\"Track\",\"state\":\"Choosing\",\"race\":4,\"members\":"
                  "[{\"id\":2,\"name\":\"Bob\",\"vehicle\":0,\"points\":10},{\"id\":3,\"name\":\"Carol\",\"vehicle\":7,"
                  "\"points\":0}]}],\"infos\":[{\"id\":1,\"name\":\"High Scores\",\"language\":\"en\",\"file\":"
                  "\"ZubHighScores.cht\",\"lines\":" + std::to_string(ryInfoChatAt(0)->lineCount) + "}]}"});

    // An unknown flag, a repeated flag and a flag without dashes are each refused by both
    // commands, with their own usage text.
    for (const char* bad : {"--xml", "--json --json", "json"}) {
        OperatorAnswer a2 = runHandler(ryListingRooms, bad);
        EXPECT_EQ(a2.error, "usage: rooms [--json]") << bad;
        EXPECT_EQ(runHandler(ryListingPlayers, bad).error, "usage: players [--json]") << bad;
    }
}

}  // namespace
