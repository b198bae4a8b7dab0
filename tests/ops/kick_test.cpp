// Removing a player: the server text it gets, the way out of a lost
// connection, the lookup by name or id, and the refusals.
#include <string>
#include <vector>

#include "chat/chat.h"
#include "ops/kick.h"
#include "support/commands.h"
#include "support/counters.h"
#include "support/inprocess.h"
#include "support/messages.h"

namespace {

class Kick : public InProcess {
protected:
    void SetUp() override {
        InProcess::SetUp();
        ASSERT_TRUE(startServerAndPass());
    }
    // Passes until the client's connection is closed; what came before is kept.
    static bool passUntilClosed(ZubClient& c) {
        for (int k = 0; k < 100 && !c.isClosed(); ++k) {
            rySocketPoll(5);
            pass();
            c.pump(5);
        }
        return c.isClosed();
    }
};

TEST_F(Kick, ChattingPlayerGetsTheTextThenLeavesLikeALostConnection) {
    ZubClient alice, bob;
    Client* a = login(alice, "Alice");
    Client* b = login(bob, "Bob");
    ASSERT_TRUE(a && b);
    Message m;
    ASSERT_TRUE(alice.send(chatCreateMsg("Lounge")));
    ASSERT_TRUE(passUntil(alice, MSG_CHAT_CREATE, m));
    const uint32_t room = m.id();
    ASSERT_TRUE(bob.sendStandard(MSG_CHAT_JOIN, room));
    ASSERT_TRUE(passUntil(bob, MSG_CHAT_MEMBERS, m));
    ASSERT_TRUE(passUntil(alice, MSG_CHAT_JOIN, m));
    while (alice.next(m, 0)) {
    }
    while (bob.next(m, 0)) {
    }
    const uint32_t bobId = b->header.id;

    OperatorAnswer answer = runHandler(ryKickCommand, "bOB  flooding the room  ");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.lines, std::vector<std::string>{"Removed \"Bob\" (ID=2)."});
    EXPECT_EQ(b->clientState, CLIENT_DISCONNECTING);

    ASSERT_TRUE(passUntilClosed(bob));
    ASSERT_TRUE(bob.next(m, 0));
    expectServerText(m, "You have been removed from the server. Reason: flooding the room");
    EXPECT_FALSE(bob.next(m, 0)) << "nothing after the text";

    // The room hears of it as of any lost connection, and the slot goes.
    ASSERT_TRUE(passUntil(alice, MSG_CHAT_LEAVE, m));
    EXPECT_EQ(m.id(), bobId);
    for (int k = 0; k < 3; ++k) pass();
    EXPECT_EQ(ryClientFind(bobId), nullptr);
    EXPECT_EQ(reinterpret_cast<ChatRoom*>(a->room)->memberCount, 1);
    EXPECT_EQ(countLog(LOG_CLIENT, "KICK : Client 'Bob' (ID=2) removed by the operator."), 1);
    int disconnects = 0;
    for (const auto& t : logTexts(LOG_CLIENT)) disconnects += t.rfind("DISCONNECT : Client 'Bob' (ID=2)", 0) == 0;
    EXPECT_EQ(disconnects, 1);
}

TEST_F(Kick, ByIdWithoutAReasonAndTheRefusals) {
    ZubClient alice, bob;
    Client* a = login(alice, "Alice");
    Client* b = login(bob, "Bob");
    ASSERT_TRUE(a && b);
    const std::string aliceId = "#" + std::to_string(a->header.id);

    struct Case {
        std::string rest;
        std::string error;
    };
    const Case refused[] = {
        {"", "usage: kick NAME|#ID [REASON]"},
        {"   ", "usage: kick NAME|#ID [REASON]"},
        {"Nobody", "no player \"Nobody\""},
        {"Alic", "no player \"Alic\""},
        {"#999", "no player \"#999\""},
        {"#", "no player \"#\""},
        {"#1x", "no player \"#1x\""},
        {"Alice " + std::string(201, 'r'), "a reason has at most 200 characters"},
    };
    for (const Case& c : refused) {
        OperatorAnswer r = runHandler(ryKickCommand, c.rest.c_str());
        EXPECT_FALSE(r.ok) << c.rest;
        EXPECT_EQ(r.error, c.error) << c.rest;
    }
    EXPECT_TRUE(ryClientIsLive(a));

    OperatorAnswer answer = runHandler(ryKickCommand, aliceId.c_str());
    ASSERT_TRUE(answer.ok) << answer.error;
    Message m;
    ASSERT_TRUE(passUntilClosed(alice));
    ASSERT_TRUE(alice.next(m, 0));
    expectServerText(m, "You have been removed from the server.");
    // Already on its way out: not found a second time.
    EXPECT_EQ(runHandler(ryKickCommand, aliceId.c_str()).error, "no player \"" + aliceId + "\"");
    EXPECT_TRUE(ryClientIsLive(b));
}

// A kick ends the connection for one cause, kicked, even when the text
// cannot be sent any more.
TEST_F(Kick, CountsAsKickedOnlyWhetherOrNotTheTextGoesOut) {
    for (bool outputFull : {false, true}) {
        SCOPED_TRACE(outputFull ? "output full" : "text sent");
        ZubClient c;
        c.setReceiveBuffer(4096);
        Client* client = login(c, outputFull ? "Full" : "Here");
        ASSERT_NE(client, nullptr);
        if (outputFull) {
            // Straight through the socket layer, so that nothing is cut off
            // yet: the peer reads nothing until its output overflows.
            std::vector<uint8_t> block(10240, 0x5A);
            TcpSendFault fault = TCP_SEND_FAILED;
            int k = 0;
            while (k++ < 200 && rySocketTcpSend(&client->channel, block.data(), 10240, &fault)) {
            }
            ASSERT_EQ(fault, TCP_SEND_OVERFLOW);
            ASSERT_TRUE(ryClientIsLive(client));
        }
        Counters expected = Counters::now();
        expected.disconnects[DISCONNECT_KICKED]++;
        ryKickClient(client, "flooding");
        EXPECT_EQ(client->clientState, CLIENT_DISCONNECTING);
        for (int k = 0; k < 3; ++k) pass();
        EXPECT_EQ(Counters::now(), expected);
    }
}

}  // namespace
