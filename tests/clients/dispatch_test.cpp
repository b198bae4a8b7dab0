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
using DispatchRules = InProcess;

TEST_F(DispatchRules, PingAnswerSchedulesTheNextOneOnlyBeforeLoading) {
    ASSERT_TRUE(startServerAndPass());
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
    ASSERT_TRUE(startServerAndPass());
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
