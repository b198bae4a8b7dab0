// The monitoring counters of logins and of logged-in clients: each refusal
// and each way a connection ends counts once, under its own cause, and the
// server's own shutdown counts nothing.
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "clients/client.h"
#include "clients/waiting.h"
#include "core/pool.h"
#include "net/checksum.h"
#include "net/message.h"
#include "support/counters.h"
#include "support/inprocess.h"

namespace {

// A peer that goes away with a reset instead of a close.
void resetConnection(ZubClient& c) {
    linger abort = {1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    c.close();
}

class ClientCounters : public InProcess {
protected:
    // Passes until the client is no longer live; false when it stays.
    static bool passUntilGone(const Client* client) {
        for (int k = 0; k < 100 && ryClientIsLive(client); ++k) {
            rySocketPoll(5);
            pass();
        }
        return !ryClientIsLive(client);
    }
};

TEST_F(ClientCounters, EachLoginRefusalCountsItsReason) {
    ASSERT_TRUE(startServerAndPass());
    // Slots bearing "x" and x_001 to x_999: no name is left for "x". Not
    // live, so the pass that reads the login frees them after it.
    auto takeEveryName = [] {
        bool ok = ryPoolAdd(&clientPool, "x") != nullptr;
        for (int i = 1; i <= 999 && ok; ++i)
            ok = ryPoolAdd(&clientPool, ("x_" + std::to_string(1000 + i).substr(1)).c_str()) != nullptr;
        ASSERT_TRUE(ok);
    };
    auto withId = [] {
        auto m = loginMsg("Ida");
        put32(m, 4, 7);
        return m;
    };
    struct Refusal {
        const char* what;
        std::vector<uint8_t> request;
        std::vector<uint8_t> answer;
        LoginRefusal reason;
        std::function<void()> before = [] {};
    };
    const Refusal refusals[] = {
        {"too short", loginMsg("Sam", 0, 0, 9, 20), standardMsg(MSG_LOGIN_REFUSED, 0), LOGIN_REFUSED_BAD_REQUEST},
        {"id other than 0", withId(), standardMsg(MSG_LOGIN_REFUSED, 0), LOGIN_REFUSED_BAD_REQUEST},
        {"another version", loginMsg("Vic", 0, 0, 8), standardMsg(MSG_BAD_VERSION, 9), LOGIN_REFUSED_BAD_VERSION},
        {"no name left", loginMsg("x"), standardMsg(MSG_LOGIN_REFUSED, 0), LOGIN_REFUSED_NAME_TAKEN, takeEveryName},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        Counters expected = Counters::now();
        expected.connectionsAccepted++;
        expected.loginsRefused[r.reason]++;
        ZubClient c;
        // The greeting's answer and the request are read in one pass.
        ASSERT_TRUE(greet(c, tcpPort));
        ASSERT_NO_FATAL_FAILURE(r.before());
        ASSERT_TRUE(c.send(r.request));
        rySocketPoll(20);
        pass();
        Message answer;
        ASSERT_TRUE(c.next(answer, 500));
        EXPECT_EQ(answer.bytes, r.answer);
        EXPECT_TRUE(c.closedWithin(1000));
        EXPECT_EQ(clientPool.usedCount, 0);
        // A refusal is not also a disconnection.
        EXPECT_EQ(Counters::now(), expected);
    }
}

TEST_F(ClientCounters, LoginIntoAFullServerIsARefusedConnection) {
    ASSERT_TRUE(startServerAndPass("NbPlayers:1\r\n"));
    ZubClient fay, gus;
    ASSERT_NE(login(fay, "Fay"), nullptr);
    Counters expected = Counters::now();
    expected.connectionsAccepted++;
    expected.refusedServerFull++;
    ASSERT_TRUE(greet(gus, tcpPort));
    ASSERT_TRUE(gus.send(loginMsg("Gus")));
    Message m;
    ASSERT_TRUE(passUntil(gus, MSG_SERVER_FULL, m));
    EXPECT_TRUE(gus.closedWithin(1000));
    EXPECT_EQ(Counters::now(), expected);
}

TEST_F(ClientCounters, ConnectionWhoseBuffersCannotBeSetIsRefused) {
    ASSERT_TRUE(startServerAndPass());
    Counters expected = Counters::now();
    expected.loginsRefused[LOGIN_REFUSED_SOCKET_SETUP]++;
    auto request = loginMsg("Ned");
    // No socket at all: the first option set on it fails.
    EXPECT_EQ(ryServerLoginCallback(-1, 0, 0, request.data()), 0);
    EXPECT_EQ(Counters::now(), expected);
}

TEST_F(ClientCounters, EveryEndOfALoggedInClientCountsItsOneCause) {
    ASSERT_TRUE(startServerAndPass());
    struct Ending {
        const char* what;
        DisconnectCause cause;
        int receiveBuffer;  // of the client's connection; 0 the system's
        std::function<void(ZubClient&, Client*)> act;
    };
    const Ending endings[] = {
        {"peer closed", DISCONNECT_PEER_CLOSED, 0, [](ZubClient& c, Client*) { c.close(); }},
        {"peer reset", DISCONNECT_READ_ERROR, 0, [](ZubClient& c, Client*) { resetConnection(c); }},
        {"bad checksum", DISCONNECT_BAD_STREAM, 0,
         [](ZubClient& c, Client*) {
             auto ping = stamped(standardMsg(MSG_PING, 0));
             ping[MSG_CHECKSUM] ^= 1;
             ASSERT_TRUE(c.sendRaw(ping.data(), ping.size()));
         }},
        {"bad length", DISCONNECT_BAD_STREAM, 0,
         [](ZubClient& c, Client*) { ASSERT_TRUE(c.sendRaw(buildMessage(MSG_PING, 11, 0).data(), 12)); }},
        {"send to a reset peer", DISCONNECT_SEND_ERROR, 0,
         [](ZubClient& c, Client* client) {
             resetConnection(c);
             // The reset reaches the server's end at once on loopback; a
             // send that went out before it would be answered by another.
             for (int k = 0; k < 20 && ryClientIsLive(client); ++k) ryClientSendStandard(client, MSG_PING, 0);
         }},
        {"a peer that stops reading", DISCONNECT_OUTPUT_OVERFLOW, 4096,
         [](ZubClient&, Client* client) {
             auto text = buildMessage(MSG_CHAT_TEXT, 10240, 0);
             // Kernel buffers and the 64 KiB of output fill within a few
             // dozen of these.
             for (int k = 0; k < 200 && ryClientIsLive(client); ++k) ryClientSend(client, text.data());
         }},
    };
    int n = 0;
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        ZubClient c;
        c.setReceiveBuffer(e.receiveBuffer);
        Client* client = login(c, "P" + std::to_string(++n));
        ASSERT_NE(client, nullptr);
        Counters expected = Counters::now();
        expected.disconnects[e.cause]++;
        ASSERT_NO_FATAL_FAILURE(e.act(c, client));
        ASSERT_TRUE(passUntilGone(client));
        // Whatever the passes after it meet, the client counts once.
        for (int k = 0; k < 3; ++k) pass();
        EXPECT_EQ(Counters::now(), expected);
    }
}

TEST_F(ClientCounters, AClientOnItsWayOutIsNotCountedAgain) {
    ASSERT_TRUE(startServerAndPass());
    ZubClient c;
    Client* client = login(c, "Kim");
    ASSERT_NE(client, nullptr);
    Counters expected = Counters::now();
    expected.disconnects[DISCONNECT_TIMEOUT_UDP]++;
    ryClientDisconnectFor(client, DISCONNECT_TIMEOUT_UDP);
    ryClientDisconnectFor(client, DISCONNECT_KICKED);
    EXPECT_EQ(ryClientSendStandard(client, MSG_PING, 0), 0);
    ryClientDisconnect(client);
    EXPECT_EQ(Counters::now(), expected);
}

TEST_F(ClientCounters, TheServersOwnShutdownCountsNoCause) {
    ASSERT_TRUE(startServerAndPass());
    ZubClient kept, gone, waiting;
    ASSERT_NE(login(kept, "Kim"), nullptr);
    ASSERT_NE(login(gone, "Lou"), nullptr);
    ASSERT_TRUE(greet(waiting, tcpPort));
    pass();
    ASSERT_EQ(waitingCount, 1);
    // Lou's goodbye fails: still the shutdown's doing.
    resetConnection(gone);
    const Counters expected = Counters::now();
    ryServerSetClosingPause(0);
    ryServerShutdown();
    started = false;
    Message m;
    EXPECT_TRUE(kept.await(MSG_SERVER_CLOSING, m, 1000));
    EXPECT_TRUE(waiting.await(MSG_SERVER_CLOSING, m, 1000));
    EXPECT_EQ(Counters::now(), expected);
}

}  // namespace
