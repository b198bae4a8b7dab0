// The waiting table on a fake clock: timeouts at their exact limits, the
// late ping reply, and one removal per pass with the table kept in order.
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

#include "clients/waiting.h"
#include "net/checksum.h"
#include "net/message.h"
#include "ops/bans.h"
#include "support/commands.h"
#include "support/counters.h"
#include "support/inprocess.h"

namespace {
constexpr uint32_t ACCEPTED_AT = 1000;

class WaitingTable : public InProcess {
protected:
    void SetUp() override {
        InProcess::SetUp();
        ASSERT_TRUE(startServer());
        advance(ACCEPTED_AT);
        pass();
    }

    // Connects n clients, accepted one per pass at the current fake time,
    // and takes their greetings.
    void connect(int n) {
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<ZubClient>());
            ASSERT_TRUE(clients.back()->connect(tcpPort));
            const int before = waitingCount;
            for (int k = 0; k < 100 && waitingCount == before; ++k) {
                rySocketPoll(5);
                pass();
            }
            ASSERT_EQ(waitingCount, before + 1);
            sockets.push_back(waitingTable[waitingCount - 1].channel.socket);
            Message greeting;
            ASSERT_TRUE(clients.back()->await(MSG_PING, greeting, 1000));
        }
    }

    // A table holding one fresh client alone, accepted at `accepted`.
    void acceptOneAt(uint32_t accepted) {
        clients.clear();
        sockets.clear();
        manageAt(accepted);
        connect(1);
        ASSERT_EQ(waitingCount, 1);
        ASSERT_EQ(waitingTable[0].acceptTime, accepted);
    }

    // One pass of the login service at the given fake time.
    static void manageAt(uint32_t ms) {
        fakeMs = ms;
        ryClockAdvance();
        rySocketPoll(20);
        ryServerManageLogin();
    }

    static std::string pingTimeout(int socket) {
        return "!!! ryServerManageLogin() PING timeout on socket " + std::to_string(socket) + ".";
    }
    static std::string loginTimeout(int socket) {
        return "!!! ryServerManageLogin() LOGIN timeout on socket " + std::to_string(socket) + ".";
    }

    std::vector<std::unique_ptr<ZubClient>> clients;
    std::vector<int> sockets;
};

TEST_F(WaitingTable, OnePassRemovesOneEntry) {
    connect(4);
    ASSERT_EQ(waitingCount, 4);
    for (int k = 0; k < 4; ++k) {
        manageAt(ACCEPTED_AT + 6000);
        EXPECT_EQ(waitingCount, 3 - k) << "pass " << k;
        EXPECT_EQ(countLog(LOG_SOCKET, pingTimeout(sockets[k])), 1) << "pass " << k;
        for (int j = 0; j < waitingCount; ++j) EXPECT_EQ(waitingTable[j].channel.socket, sockets[k + 1 + j]);
    }
    for (auto& c : clients) EXPECT_TRUE(c->closedWithin(1000));
}

TEST_F(WaitingTable, RemovalMovesTheLaterEntriesDownInOrder) {
    connect(5);
    // All but the third answer their greeting at 1100.
    fakeMs = ACCEPTED_AT + 100;
    for (int i : {0, 1, 3, 4}) ASSERT_TRUE(clients[i]->sendStandard(MSG_PING, 0));
    for (int k = 0; k < 20; ++k) {
        manageAt(ACCEPTED_AT + 100);
        int answered = 0;
        for (int j = 0; j < waitingCount; ++j) answered += waitingTable[j].phase;
        if (answered == 4) break;
    }
    manageAt(ACCEPTED_AT + 5001);
    ASSERT_EQ(waitingCount, 4);
    EXPECT_EQ(countLog(LOG_SOCKET, pingTimeout(sockets[2])), 1);
    const int expected[] = {sockets[0], sockets[1], sockets[3], sockets[4]};
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(waitingTable[j].channel.socket, expected[j]) << j;
        EXPECT_EQ(waitingTable[j].phase, 1) << j;
        EXPECT_EQ(waitingTable[j].acceptTime, ACCEPTED_AT + 100) << j;
    }
    // The others are examined on the next pass and stay.
    manageAt(ACCEPTED_AT + 5002);
    EXPECT_EQ(waitingCount, 4);
}

struct Limit {
    const char* what;
    bool answer;     // the greeting is answered 1500 ms after the accept
    uint32_t limit;  // ms from the accept, or from the answer
};

TEST_F(WaitingTable, TimeoutsFireOnlyPastTheirLimits) {
    const Limit limits[] = {{"ping reply", false, 5000}, {"login", true, 7000}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.what);
        const uint32_t accepted = fakeMs + 1000;
        ASSERT_NO_FATAL_FAILURE(acceptOneAt(accepted));
        uint32_t from = accepted;
        if (l.answer) {
            from = accepted + 1500;
            ASSERT_TRUE(clients[0]->sendStandard(MSG_PING, 0));
            manageAt(from);
            ASSERT_EQ(waitingTable[0].phase, 1);
            ASSERT_EQ(waitingTable[0].acceptTime, from);
        }
        // Handles are reused from row to row: count the lines this row adds.
        const int pingLines = countLog(LOG_SOCKET, pingTimeout(sockets[0]));
        const int loginLines = countLog(LOG_SOCKET, loginTimeout(sockets[0]));
        manageAt(from + l.limit);
        EXPECT_EQ(waitingCount, 1) << "removed at the limit";
        manageAt(from + l.limit + 1);
        EXPECT_EQ(waitingCount, 0) << "kept past the limit";
        EXPECT_EQ(countLog(LOG_SOCKET, pingTimeout(sockets[0])) - pingLines, l.answer ? 0 : 1);
        EXPECT_EQ(countLog(LOG_SOCKET, loginTimeout(sockets[0])) - loginLines, l.answer ? 1 : 0);
        EXPECT_TRUE(clients[0]->closedWithin(1000));
        EXPECT_EQ(clients[0]->queued(), 0u);
    }
}

TEST_F(WaitingTable, PingReplyIsTakenUpTo5000msAndRejectedAfter) {
    struct Row {
        uint32_t delay;
        bool taken;
    };
    for (Row row : {Row{5000, true}, Row{5001, false}}) {
        SCOPED_TRACE(row.delay);
        const uint32_t accepted = fakeMs + 1000;
        ASSERT_NO_FATAL_FAILURE(acceptOneAt(accepted));
        ZubClient& c = *clients[0];
        ASSERT_TRUE(c.sendStandard(MSG_PING, 0));
        manageAt(accepted + row.delay);
        ASSERT_EQ(waitingCount, 1);
        if (row.taken) {
            EXPECT_EQ(waitingTable[0].phase, 1);
            EXPECT_EQ(waitingTable[0].acceptTime, accepted + row.delay);
            EXPECT_EQ(waitingTable[0].channel.socket, sockets[0]);
            EXPECT_TRUE(c.silentFor(100));
            EXPECT_FALSE(c.isClosed());
            // Left to time out, so that the next row starts with an empty table.
            manageAt(accepted + row.delay + 7001);
            ASSERT_EQ(waitingCount, 0);
        } else {
            Message m;
            ASSERT_TRUE(c.next(m, 1000));
            EXPECT_EQ(m.bytes, standardMsg(MSG_PING_REJECTED, 0));
            EXPECT_TRUE(c.closedWithin(1000));
            EXPECT_EQ(countLog(LOG_SOCKET, "!!! PING rejected = 5001 on socket " + std::to_string(sockets[0]) + "."), 1);
            // Closed by the handler, dropped by the next pass.
            EXPECT_EQ(waitingTable[0].channel.socket, -1);
            manageAt(accepted + row.delay + 1);
            EXPECT_EQ(waitingCount, 0);
        }
    }
}
// A peer that goes away with a reset instead of a close.
void resetConnection(ZubClient& c) {
    linger abort = {1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    c.close();
}

// Each way a connection leaves the table before its login counts one cause,
// on top of its one accept; the pass that drops an entry a handler closed
// counts nothing more.
TEST_F(WaitingTable, EveryEndBeforeTheLoginCountsItsOneCause) {
    struct Ending {
        const char* what;
        DisconnectCause cause;
        std::function<void(ZubClient&, uint32_t accepted)> act;
    };
    const Ending endings[] = {
        {"greeting ping unanswered", DISCONNECT_TIMEOUT_PING, [](ZubClient&, uint32_t at) { manageAt(at + 5001); }},
        {"no login after the ping", DISCONNECT_TIMEOUT_LOGIN,
         [](ZubClient& c, uint32_t at) {
             ASSERT_TRUE(c.sendStandard(MSG_PING, 0));
             manageAt(at + 100);
             manageAt(at + 100 + 7001);
         }},
        {"ping answered late", DISCONNECT_PING_LATE,
         [](ZubClient& c, uint32_t at) {
             ASSERT_TRUE(c.sendStandard(MSG_PING, 0));
             manageAt(at + 5001);
         }},
        {"another first message", DISCONNECT_BAD_STREAM,
         [](ZubClient& c, uint32_t at) {
             ASSERT_TRUE(c.send(chatCreateMsg("Lounge")));
             manageAt(at + 100);
         }},
        {"bad checksum", DISCONNECT_BAD_STREAM,
         [](ZubClient& c, uint32_t at) {
             auto ping = stamped(standardMsg(MSG_PING, 0));
             ping[MSG_CHECKSUM] ^= 1;
             ASSERT_TRUE(c.sendRaw(ping.data(), ping.size()));
             manageAt(at + 100);
         }},
        {"peer closed", DISCONNECT_PEER_CLOSED,
         [](ZubClient& c, uint32_t at) {
             c.close();
             manageAt(at + 100);
         }},
        {"peer reset", DISCONNECT_READ_ERROR,
         [](ZubClient& c, uint32_t at) {
             resetConnection(c);
             manageAt(at + 100);
         }},
        {"banned while waiting", DISCONNECT_KICKED,
         [](ZubClient&, uint32_t at) {
             ASSERT_TRUE(runHandler(ryBanCommand, "127.0.0.1 spam").ok);
             manageAt(at + 100);
         }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        Counters expected = Counters::now();
        const uint32_t accepted = fakeMs + 1000;
        ASSERT_NO_FATAL_FAILURE(acceptOneAt(accepted));
        expected.connectionsAccepted++;
        EXPECT_EQ(Counters::now(), expected);
        ASSERT_NO_FATAL_FAILURE(e.act(*clients[0], accepted));
        for (int k = 0; k < 3 && waitingCount > 0; ++k) manageAt(fakeMs + 1);
        ASSERT_EQ(waitingCount, 0);
        expected.disconnects[e.cause]++;
        EXPECT_EQ(Counters::now(), expected);
    }
}

TEST_F(WaitingTable, AFullTableRefusesAndCountsNoAccept) {
    ZubClient c;
    ASSERT_TRUE(c.connect(tcpPort));
    for (int k = 0; k < 100 && !rySocketListenerReady(); ++k) rySocketPoll(5);
    // Entries already let go, still taking their places until the next passes.
    for (WaitingConnection& entry : waitingTable) entry.channel.socket = -1;
    waitingCount = WAITING_MAX;
    Counters expected = Counters::now();
    expected.refusedWaitingFull++;
    pass();
    Message m;
    ASSERT_TRUE(c.next(m, 1000));
    EXPECT_EQ(m.bytes, standardMsg(MSG_SERVER_FULL, 0));
    EXPECT_TRUE(c.closedWithin(1000));
    EXPECT_EQ(Counters::now(), expected);
}
}  // namespace
