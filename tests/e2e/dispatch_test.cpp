// A logged-in client's messages: keep-alive pings, its own pings, the types
// that are ignored, and the faults that close its connection.
#include <chrono>
#include <thread>
#include <vector>

#include "net/checksum.h"
#include "support/e2e.h"

namespace {
// Runs a live server and checks how it treats messages from a client that is already logged in:
// its own keep-alive pings, echoes of the client's pings, message types it ignores, and broken
// frames that close the connection. The ready helper logs a client in and waits for the room list,
// so later reads start on a quiet stream. expectEcho is the barrier: it sends a ping with a
// nonzero id and needs the very next message to equal it byte for byte. The tests also count the
// "New client" and "DISCONNECT" lines in the client log.
class Dispatch : public LiveServer {
protected:
    // Logs in and takes the room lists that follow the reply.
    bool ready(ZubClient& c, const std::string& name) {
        if (!loginAs(c, name).ok) return false;
        Message list;
        // Taking the room list here means the next message read belongs to what the test sends
        // afterwards.
        return c.await(MSG_CHAT_LIST, list);
    }
};

// Sends a ping of the client's own (id not 0) and expects it back unchanged:
// proof that the connection is open and everything before it was handled.
void expectEcho(ZubClient& c, uint32_t id) {
    // The probe is stamped before it is sent, so the echo is compared against the exact bytes that
    // went out.
    auto probe = stamped(buildMessage(MSG_PING, 12, id));
    ASSERT_TRUE(c.sendRaw(probe.data(), probe.size()));
    Message m;
    ASSERT_TRUE(c.next(m)) << "no echo of ping " << id;
    EXPECT_EQ(m.bytes, probe);
}

TEST_F(Dispatch, KeepAlivePingsFollowTheAnswers) {
    ASSERT_TRUE(start());
    ZubClient answering, silent;
    ASSERT_TRUE(ready(answering, "Answers"));
    const auto answeringLogin = Clock::now();
    ASSERT_TRUE(ready(silent, "Silent"));
    const auto silentLogin = Clock::now();

    auto checkPing = [](const Message& m) {
        EXPECT_EQ(m.bytes.size(), 16u);
        EXPECT_EQ(m.type(), MSG_PING);
        EXPECT_EQ(m.length(), 16);
        EXPECT_EQ(m.id(), 0u);
    };

    // Both run at once; each keeps its own time.
    std::thread first([&] {
        // The wait is 4800 ms from login, minus the time already gone, which leaves 200 ms before
        // the expected 5000 ms ping.
        EXPECT_TRUE(answering.silentFor(4800 - msSince(answeringLogin))) << "pinged before 5000 ms";
        Message ping1;
        ASSERT_TRUE(answering.next(ping1, 2000)) << "no ping 5000 ms after the login";
        const auto arrived1 = Clock::now();
        checkPing(ping1);
        // The answer uses id 0, like the server's own ping, and the next silentFor(4800) checks
        // that it restarted the 5000 ms wait.
        ASSERT_TRUE(answering.sendStandard(MSG_PING, 0));
        EXPECT_TRUE(answering.silentFor(4800)) << "pinged again before 5000 ms after the answer";
        Message ping2;
        ASSERT_TRUE(answering.next(ping2, 2000)) << "no ping 5000 ms after the answer";
        const int realGap = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived1).count());
        checkPing(ping2);
        // Offset 12 carries the server's clock at each sending.
        const int serverGap = static_cast<int>(ping2.u32(12) - ping1.u32(12));
        EXPECT_GE(serverGap, 5000);
        // The server's own count must agree with the time measured between the two arrivals,
        // within 500 ms.
        EXPECT_NEAR(serverGap, realGap, 500);
    });
    std::thread second([&] {
        EXPECT_TRUE(silent.silentFor(4800 - msSince(silentLogin))) << "pinged before 5000 ms";
        Message ping;
        ASSERT_TRUE(silent.next(ping, 2000));
        checkPing(ping);
        // Never answered: no further ping, and the connection stays.
        EXPECT_TRUE(silent.silentFor(6500));
        EXPECT_FALSE(silent.isClosed());
    });
    first.join();
    second.join();
    // Once both threads end, this echo shows the silent client is still served.
    expectEcho(silent, 7);
    EXPECT_EQ(countPrefix("ryZubServerClient.log", "DISCONNECT"), 0);
}

TEST_F(Dispatch, OwnPingComesBackByteForByte) {
    ASSERT_TRUE(start());
    ZubClient c;
    ASSERT_TRUE(ready(c, "Pinger"));
    struct Row {
        uint32_t id;
        uint16_t length;
    };
    // The rows cover an odd length past the header, a header-only ping with the highest id, and a
    // 300-byte payload.
    for (Row row : {Row{7, 23}, Row{0xFFFFFFFF, 12}, Row{1, 300}}) {
        SCOPED_TRACE(row.id);
        auto ping = buildMessage(MSG_PING, row.length, row.id);
        // Every payload byte gets a different pattern, (i*7+3) truncated to a byte, with i=12
        // giving 87, so any changed or reordered byte breaks the comparison.
        for (size_t i = 12; i < ping.size(); ++i) ping[i] = static_cast<uint8_t>(i * 7 + 3);
        ping = stamped(ping);
        ASSERT_TRUE(c.sendRaw(ping.data(), ping.size()));
        Message m;
        ASSERT_TRUE(c.next(m));
        EXPECT_EQ(m.bytes, ping);
    }
    EXPECT_TRUE(c.silentFor(300));
}

TEST_F(Dispatch, IgnoredTypesGetNoAnswerAndKeepTheConnection) {
    ASSERT_TRUE(start());
    ZubClient c;
    ASSERT_TRUE(ready(c, "Ignored"));
    // Unknown types 0, 44 and 65535, a second login, and types the server itself sends are all
    // sent by the client.
    const std::vector<std::vector<uint8_t>> ignored = {
        buildMessage(0, 12, 0),
        buildMessage(44, 12, 0),
        buildMessage(65535, 12, 0),
        loginMsg("Another"),
        buildMessage(MSG_PING_REJECTED, 12, 0),
        buildMessage(MSG_SERVER_CLOSING, 12, 0),
        buildMessage(MSG_BAD_VERSION, 12, 9),
        buildMessage(MSG_POINTS, 12, 0),
    };
    // Each probe has its own id, so an echo can't be mistaken for an earlier one.
    uint32_t probe = 100;
    for (const auto& msg : ignored) {
        SCOPED_TRACE(ryLoad16(msg.data(), 0));
        auto m = stamped(msg);
        ASSERT_TRUE(c.sendRaw(m.data(), m.size()));
        // The probe's echo must be the very next thing that arrives.
        expectEcho(c, probe++);
    }
    EXPECT_TRUE(c.silentFor(300));
    EXPECT_FALSE(c.isClosed());
    EXPECT_EQ(countPrefix("ryZubServerClient.log", "New client "), 1);
    EXPECT_EQ(countPrefix("ryZubServerClient.log", "DISCONNECT"), 0);
}

struct Corrupt {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logText;  // %d for the socket, or null
};

TEST_F(Dispatch, CorruptStreamClosesTheConnection) {
    ASSERT_TRUE(start());
    auto badChecksum = stamped(buildMessage(MSG_PING, 16, 7));
    // Byte 11 is changed after stamping, so the message no longer matches its stamp.
    badChecksum[11] ^= 0x80;
    auto length11 = buildMessage(MSG_PING, 12, 7);
    // Lengths 11 and 0 are both below the 12-byte header, and these messages are sent without a
    // stamp.
    put16(length11, 2, 11);
    auto length0 = buildMessage(MSG_PING, 12, 7);
    put16(length0, 2, 0);
    const Corrupt rows[] = {
        {"Crc", badChecksum, "Bad CRC in paquet from socket %d, msg ID = 7, Msg type = 2"},
        {"Short", length11, nullptr},
        {"Zero", length0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ZubClient c;
        ASSERT_TRUE(ready(c, row.name));
        // The socket is read before sending, because the expected log line names it.
        const int socket = socketOf(c);
        ASSERT_TRUE(c.sendRaw(row.bytes.data(), row.bytes.size()));
        EXPECT_TRUE(c.closedWithin(2000));
        // The connection must close without any reply arriving first.
        EXPECT_EQ(c.queued(), 0u) << "nothing is answered";
        EXPECT_TRUE(waitPrefix("ryZubServerClient.log",
                               "DISCONNECT : Client '" + std::string(row.name) + "' "));
        if (row.logText) {
            char text[160];
            snprintf(text, sizeof text, row.logText, socket);
            EXPECT_TRUE(waitPrefix("ryZubServerSocket.log", text));
        }
    }
}
}  // namespace
