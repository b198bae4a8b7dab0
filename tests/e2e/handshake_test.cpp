// Connections that have not logged in: the greeting, the two timeouts, the
// late ping reply, the full waiting table and the closing notice.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/checksum.h"
#include "support/e2e.h"

namespace {
using Handshake = LiveServer;

TEST_F(Handshake, GreetingIsTheStandardPingByteForByte) {
    ASSERT_TRUE(start());
    ZubClient c;
    ASSERT_TRUE(c.connect(tcpPort));
    Message greeting;
    ASSERT_TRUE(c.next(greeting));
    const std::vector<uint8_t> expected = {0x02, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA6, 0x68, 0x8D, 0x4B};
    EXPECT_EQ(greeting.bytes, expected);
    EXPECT_GE(socketOf(c), 0);
    EXPECT_TRUE(c.silentFor(300));
}

TEST_F(Handshake, SilentConnectionsTimeOutAfterPingAndAfterLogin) {
    ASSERT_TRUE(start());
    ZubClient silent, noLogin;
    ASSERT_TRUE(silent.connect(tcpPort));
    ASSERT_TRUE(noLogin.connect(tcpPort));
    const int silentSocket = socketOf(silent);
    const int noLoginSocket = socketOf(noLogin);
    ASSERT_GE(silentSocket, 0);
    ASSERT_GE(noLoginSocket, 0);

    // Both clocks run at once so the test waits seven seconds, not twelve.
    std::thread pingTimeout([&] {
        Message greeting;
        ASSERT_TRUE(silent.await(MSG_PING, greeting));
        EXPECT_FALSE(silent.closedWithin(4800)) << "closed before the 5000 ms of the ping reply";
        EXPECT_TRUE(silent.closedWithin(2000)) << "not closed after the 5000 ms of the ping reply";
        EXPECT_EQ(silent.queued(), 0u) << "a timeout closes without a message";
    });
    std::thread loginTimeout([&] {
        ASSERT_TRUE(noLogin.answerGreeting());
        EXPECT_FALSE(noLogin.closedWithin(6800)) << "closed before the 7000 ms of the login";
        EXPECT_TRUE(noLogin.closedWithin(2000)) << "not closed after the 7000 ms of the login";
        EXPECT_EQ(noLogin.queued(), 0u) << "a timeout closes without a message";
    });
    pingTimeout.join();
    loginTimeout.join();

    const auto socketLog = "ryZubServerSocket.log";
    EXPECT_TRUE(waitLog(socketLog, "!!! ryServerManageLogin() PING timeout on socket " + std::to_string(silentSocket) + "."));
    EXPECT_TRUE(waitLog(socketLog, "!!! ryServerManageLogin() LOGIN timeout on socket " + std::to_string(noLoginSocket) + "."));
    EXPECT_EQ(countLog(socketLog, "!!! ryServerManageLogin() LOGIN timeout on socket " + std::to_string(silentSocket) + "."), 0);
    EXPECT_EQ(countLog(socketLog, "!!! ryServerManageLogin() PING timeout on socket " + std::to_string(noLoginSocket) + "."), 0);
}

// A ping reply whose bytes keep trickling in is never timed out: each pass
// that reads something skips the timeout test. When it completes more than
// 5000 ms after the greeting it is answered with MSG_PING_REJECTED.
TEST_F(Handshake, PingReplyCompletedAfter5000msIsRejected) {
    ASSERT_TRUE(start());
    // The reply is a ping long enough to be fed a byte at a time for the
    // whole wait; only its type is looked at.
    std::vector<uint8_t> reply = buildMessage(MSG_PING, 10240, 0);
    for (size_t i = 12; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 31);
    ryMsgStamp(reply.data());

    // The trickle needs a byte in every 5 ms loop pass near the limit; a busy
    // machine may miss that, so the attempt is made up to three times.
    bool rejected = false;
    std::string attempts;
    for (int attempt = 0; attempt < 3 && !rejected; ++attempt) {
        ZubClient c;
        ASSERT_TRUE(c.connect(tcpPort));
        int one = 1;
        setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int socket = socketOf(c);
        ASSERT_GE(socket, 0);
        Message greeting;
        ASSERT_TRUE(c.await(MSG_PING, greeting));
        const auto greeted = Clock::now();
        // The first 12 bytes complete no message; the quiet time before the
        // limit is allowed.
        ASSERT_TRUE(c.sendRaw(reply.data(), 12));
        while (msSince(greeted) < 4700) usleep(20000);
        size_t sent = 12;
        while (msSince(greeted) < 5150 && sent < reply.size() - 1) {
            ASSERT_TRUE(c.sendRaw(reply.data() + sent, 1));
            ++sent;
            usleep(500);
        }
        ASSERT_TRUE(c.sendRaw(reply.data() + sent, reply.size() - sent));
        Message answer;
        if (!c.next(answer, 2000)) {
            attempts += " attempt " + std::to_string(attempt) + ": closed without an answer;";
            EXPECT_EQ(countLog("ryZubServerSocket.log",
                               "!!! ryServerManageLogin() PING timeout on socket " + std::to_string(socket) + "."),
                      1);
            continue;
        }
        rejected = true;
        EXPECT_EQ(answer.bytes, standardMsg(MSG_PING_REJECTED, 0));
        EXPECT_TRUE(c.closedWithin(2000));
        // "!!! PING rejected = <ms> on socket <n>." with the time since the greeting.
        const std::string prefix = "!!! PING rejected = ";
        const std::string suffix = " on socket " + std::to_string(socket) + ".";
        int lines = 0;
        for (const auto& t : logTexts("ryZubServerSocket.log")) {
            if (t.compare(0, prefix.size(), prefix) != 0 || t.size() < suffix.size() ||
                t.compare(t.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            ++lines;
            int waited = std::atoi(t.c_str() + prefix.size());
            EXPECT_GT(waited, 5000) << t;
            EXPECT_LT(waited, 8000) << t;
        }
        EXPECT_EQ(lines, 1);
        EXPECT_EQ(countLog("ryZubServerSocket.log",
                           "!!! ryServerManageLogin() PING timeout on socket " + std::to_string(socket) + "."),
                  0);
    }
    EXPECT_TRUE(rejected) << attempts;
}

TEST_F(Handshake, LoginWithoutPingReplyIsTaken) {
    ASSERT_TRUE(start());
    ZubClient c;
    ASSERT_TRUE(connectGreeted(c));
    ASSERT_TRUE(c.send(loginMsg("Direct")));
    Message reply;
    ASSERT_TRUE(c.next(reply));
    EXPECT_EQ(reply.type(), MSG_LOGIN);
    EXPECT_EQ(reply.text(12, 16), "Direct");
    EXPECT_NE(reply.id(), 0u);
}

// What follows a login in the same read is not the new client's: a second
// login or a ping is dropped, any other type is a bad message of a waiting
// connection that no longer has a socket.
TEST_F(Handshake, MessagesAfterLoginInTheSameReadAreNotDispatched) {
    ASSERT_TRUE(start());
    ZubClient c;
    ASSERT_TRUE(connectGreeted(c));
    std::vector<uint8_t> burst;
    auto append = [&burst](const std::vector<uint8_t>& m) {
        auto bytes = stamped(m);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    };
    append(buildMessage(MSG_PING, 12, 0));
    auto login = loginMsg("Hasty");
    append(login);
    auto second = login;
    putName(second, 12, "Hasty2");
    append(second);
    append(buildMessage(MSG_PING, 12, 7));
    append(buildMessage(MSG_CHAT_LIST, 12, 0));
    ASSERT_TRUE(c.sendRaw(burst.data(), burst.size()));

    Message m;
    ASSERT_TRUE(c.next(m));
    EXPECT_EQ(m.type(), MSG_LOGIN);
    EXPECT_EQ(m.text(12, 16), "Hasty");
    // The login's own chat list (the high-score room), and nothing for the
    // ping, the second login or the list request.
    ASSERT_TRUE(c.next(m));
    EXPECT_EQ(m.type(), MSG_CHAT_LIST);
    EXPECT_TRUE(c.silentFor(500));
    EXPECT_TRUE(waitLog("ryZubServerSocket.log", "ERROR : bad message received on waiting socket -1 !!!"));
    int newClients = 0;
    for (const auto& t : logTexts("ryZubServerClient.log")) newClients += t.rfind("New client ", 0) == 0;
    EXPECT_EQ(newClients, 1);
    // The client is live and heard from now on.
    ASSERT_TRUE(c.sendStandard(MSG_PING, 9));
    ASSERT_TRUE(c.next(m));
    EXPECT_EQ(m.type(), MSG_PING);
    EXPECT_EQ(m.id(), 9u);
}

struct WaitingFault {
    const char* what;
    std::vector<uint8_t> (*bytes)();
    const char* logText;  // with %d for the socket, or null
};

TEST_F(Handshake, WaitingConnectionIsClosedOnAFaultyMessage) {
    ASSERT_TRUE(start());
    const WaitingFault faults[] = {
        {"bad checksum",
         [] {
             auto m = buildMessage(MSG_PING, 12, 3);
             ryMsgStamp(m.data());
             m[8] ^= 0x01;
             return m;
         },
         "Bad CRC in paquet from socket %d, msg ID = 3, Msg type = 2"},
        {"length field 11",
         [] {
             auto m = buildMessage(MSG_PING, 12, 0);
             put16(m, 2, 11);
             return m;
         },
         nullptr},
        {"length field 0",
         [] {
             auto m = buildMessage(MSG_PING, 12, 0);
             put16(m, 2, 0);
             return m;
         },
         nullptr},
        {"a type that is neither ping nor login",
         [] {
             auto m = buildMessage(MSG_CHAT_LIST, 12, 0);
             ryMsgStamp(m.data());
             return m;
         },
         "ERROR : bad message received on waiting socket %d !!!"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        ZubClient c;
        ASSERT_TRUE(c.connect(tcpPort));
        const int socket = socketOf(c);
        Message greeting;
        ASSERT_TRUE(c.await(MSG_PING, greeting));
        auto bytes = f.bytes();
        ASSERT_TRUE(c.sendRaw(bytes.data(), bytes.size()));
        EXPECT_TRUE(c.closedWithin(2000));
        EXPECT_EQ(c.queued(), 0u);
        if (f.logText) {
            char text[160];
            snprintf(text, sizeof text, f.logText, socket);
            EXPECT_TRUE(waitLog("ryZubServerSocket.log", text));
        }
    }
}

TEST_F(Handshake, QuitTellsWaitingAndLoggedInConnections) {
    ASSERT_TRUE(start());
    ZubClient player, waiting;
    ASSERT_TRUE(loginAs(player, "Stayer").ok);
    ASSERT_TRUE(connectGreeted(waiting));

    ASSERT_TRUE(server.command("quit"));
    const auto closing = standardMsg(MSG_SERVER_CLOSING, 0);
    Message m;
    ASSERT_TRUE(player.await(MSG_SERVER_CLOSING, m, 3000));
    EXPECT_EQ(m.bytes, closing);
    // The waiting one hears it when the network is released, after the
    // closing pause and well before its own ping timeout.
    ASSERT_TRUE(waiting.next(m, 6000));
    EXPECT_EQ(m.bytes, closing);
    EXPECT_TRUE(waiting.closedWithin(3000));
    EXPECT_EQ(server.wait(8000), 0);
}

TEST_F(Handshake, ConnectionBeyond256WaitingIsTurnedAway) {
    ASSERT_TRUE(start());
    std::vector<std::unique_ptr<ZubClient>> waiting;
    for (int i = 0; i < 256; ++i) {
        waiting.push_back(std::make_unique<ZubClient>());
        ASSERT_TRUE(waiting.back()->connect(tcpPort)) << i;
    }
    // Each greeting proves an accept: all 256 entries are taken.
    for (auto& c : waiting) {
        Message greeting;
        ASSERT_TRUE(c->await(MSG_PING, greeting, 3000));
    }
    ZubClient extra;
    ASSERT_TRUE(extra.connect(tcpPort));
    Message m;
    ASSERT_TRUE(extra.next(m, 3000));
    EXPECT_EQ(m.bytes, standardMsg(MSG_SERVER_FULL, 0));
    EXPECT_TRUE(extra.closedWithin(2000));

    const std::string rejected = "!!! Too many waiting connections !!! : 127.0.0.1 , " + portText(extra.localPort()) +
                                 " is rejected";
    ASSERT_TRUE(waitLog("ryZubServerSocket.log", rejected));
    auto texts = logTexts("ryZubServerSocket.log");
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] != rejected) continue;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(texts[i - 1].rfind("Socket ", 0), 0u) << texts[i - 1];
        EXPECT_NE(texts[i - 1].find(" closed"), std::string::npos) << texts[i - 1];
    }
    // The waiting ones were left alone.
    EXPECT_FALSE(waiting.front()->isClosed());
    EXPECT_FALSE(waiting.back()->isClosed());
    EXPECT_TRUE(waiting.front()->silentFor(200));
}
}  // namespace
