// The one reset of the whole server state: what a running server leaves
// behind (a client still connected, a quit asked for, counters, hooks, a
// shortened timeout) is gone, as in a fresh process, and nothing of it
// wakes the next test's waits.
#include <string>

#include "clients/waiting.h"
#include "game/game.h"
#include "game/race.h"
#include "records/stats.h"
#include "support/inprocess.h"

class StateReset : public InProcess {};

TEST_F(StateReset, LeavesNothingOfARunningServer) {
    ASSERT_TRUE(startServerAndPass("UDP_time_out:1234\r\n"));
    ZubClient client, waiting;
    ASSERT_NE(login(client, "Stays"), nullptr);
    ASSERT_TRUE(greet(waiting, tcpPort));
    ASSERT_EQ(waitingCount, 1);
    ryServerRequestQuit();
    ASSERT_EQ(ryGameUdpTimeout(), 1234u);
    ASSERT_GT(socketLayer.tcpMessagesSent, 0u);
    ASSERT_NE(hooks.onLogin, nullptr);
    ASSERT_NE(nextSecondTime, 0u);
    const std::string listening = readFile("ryZubServerSocket.log");

    ryServerStateReset();
    started = false;

    EXPECT_FALSE(ryServerQuitRequested());
    EXPECT_EQ(clientPool.memory, nullptr);
    EXPECT_EQ(chatPool.memory, nullptr);
    EXPECT_EQ(gamePool.memory, nullptr);
    EXPECT_EQ(ryClientFind(1), nullptr);
    EXPECT_EQ(waitingCount, 0);
    EXPECT_EQ(ryInfoChatCount(), 0);
    EXPECT_EQ(ryGameUdpTimeout(), 5000u);
    EXPECT_EQ(socketLayer.tcpMessagesSent, 0u);
    EXPECT_EQ(stats.connectionsCurrent, 0u);
    EXPECT_EQ(hooks.onLogin, nullptr);
    EXPECT_EQ(settings.udpTimeOut, 5000);
    EXPECT_EQ(nextSecondTime, 0u);
    EXPECT_EQ(loopRate, 0u);
    EXPECT_EQ(serverTime, 0u);
    EXPECT_EQ(socketLayer.listeningSocket, -1);
    EXPECT_EQ(socketLayer.udpSocket, -1);
    // The server's ends of both connections are closed, silently: the peers
    // see the close, and the log has no line more.
    EXPECT_EQ(readFile("ryZubServerSocket.log"), listening);
    auto closedByServer = [](ZubClient& c) {
        for (int k = 0; k < 100; ++k)
            if (!c.pump(20)) return true;
        return false;
    };
    EXPECT_TRUE(closedByServer(client));
    EXPECT_TRUE(closedByServer(waiting));
    // Nothing the old server held is left in the wait.
    EXPECT_EQ(rySocketPoll(0), 0);
}

