// The dispatcher's own work: the answer to the server's ping schedules the
// next one only before a race, and every message handed over is counted.
#include <string>
#include <vector>

#include "clients/client.h"
#include "clients/dispatch.h"
#include "net/message.h"
#include "records/stats.h"
#include "support/inprocess.h"

namespace {
class DispatchRules : public InProcess {
protected:
    // A client logged in over loopback, its login reply and room list taken.
    Client* login(ZubClient& c, const std::string& name) {
        if (!c.connect(tcpPort)) return nullptr;
        auto request = buildMessage(MSG_LOGIN, 44, 0);
        putName(request, 12, name);
        put32(request, 28, 9);
        bool greeted = false;
        Message m;
        for (int k = 0; k < 200; ++k) {
            rySocketPoll(5);
            pass();
            c.pump(0);
            if (!greeted && c.await(MSG_PING, m, 0)) {
                greeted = true;
                if (!c.sendStandard(MSG_PING, 0) || !c.send(request)) return nullptr;
            } else if (greeted && c.await(MSG_LOGIN, m, 0)) {
                return ryClientFind(m.id());
            }
        }
        return nullptr;
    }
};

TEST_F(DispatchRules, PingAnswerSchedulesTheNextOneOnlyBeforeLoading) {
    ASSERT_TRUE(startServer());
    advance(1000);
    pass();
    ZubClient c;
    Client* client = login(c, "Racer");
    ASSERT_NE(client, nullptr);
    struct Row {
        uint16_t state;
        bool scheduled;
    };
    const Row rows[] = {
        {CLIENT_CONNECTED, true}, {CLIENT_CHATING, true},  {CLIENT_GAME_ROOM, true}, {CLIENT_READY, true},
        {CLIENT_LOADING, false},  {CLIENT_WAITING, false}, {CLIENT_PLAYING, false},  {CLIENT_ENDING, false},
    };
    uint8_t answer[12];
    ryMsgSetHeader(answer, MSG_PING, 12, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        client->clientState = row.state;
        client->nextPingTime = 0;
        advance(100);
        ryClockAdvance();
        ryClientDispatch(answer, client);
        EXPECT_EQ(client->nextPingTime, row.scheduled ? serverTime + 5000 : 0u);
    }
    client->clientState = CLIENT_CONNECTED;
}

TEST_F(DispatchRules, EveryMessageIsCountedButOnlyLiveClientsAreHeard) {
    ASSERT_TRUE(startServer());
    advance(1000);
    pass();
    ZubClient c;
    Client* client = login(c, "Counted");
    ASSERT_NE(client, nullptr);
    uint8_t own[12];
    ryMsgSetHeader(own, MSG_PING, 12, 0);
    uint8_t ignored[12];
    ryMsgSetHeader(ignored, 44, 12, 0);

    const uint32_t before = stats.tcpMessagesReceived;
    ryClientDispatch(ignored, client);
    EXPECT_EQ(stats.tcpMessagesReceived, before + 1);

    // A client that is going away is counted and otherwise ignored: its
    // answer to a ping schedules nothing.
    ryClientDisconnect(client);
    client->nextPingTime = 0;
    ryClientDispatch(own, client);
    EXPECT_EQ(stats.tcpMessagesReceived, before + 2);
    EXPECT_EQ(client->nextPingTime, 0u);
}
}  // namespace
