// A logged-in client's messages: keep-alive pings, its own pings, the types
// that are ignored, and the faults that close its connection.
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/checksum.h"
#include "support/e2e.h"

namespace {
using Clock = std::chrono::steady_clock;

int msSince(Clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string portText(uint16_t port) { return std::to_string(static_cast<short>(port)); }

std::vector<uint8_t> stamped(std::vector<uint8_t> m) {
    ryMsgStamp(m.data());
    return m;
}

class Dispatch : public LiveServer {
protected:
    std::vector<std::string> logTexts(const std::string& file) const {
        std::vector<std::string> texts;
        std::string all = readFile(file);
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find("\r\n", pos);
            if (end == std::string::npos) break;
            size_t mark = all.find(" > ", pos);
            texts.push_back(mark != std::string::npos && mark < end ? all.substr(mark + 3, end - mark - 3)
                                                                    : all.substr(pos, end - pos));
            pos = end + 2;
        }
        return texts;
    }
    int countPrefix(const std::string& file, const std::string& prefix) const {
        int n = 0;
        for (const auto& t : logTexts(file)) n += t.rfind(prefix, 0) == 0;
        return n;
    }
    bool waitPrefix(const std::string& file, const std::string& prefix, int timeoutMs = 3000) const {
        auto start = Clock::now();
        do {
            if (countPrefix(file, prefix) > 0) return true;
            usleep(10000);
        } while (msSince(start) < timeoutMs);
        return false;
    }
    int socketOf(const ZubClient& client) const {
        std::string prefix = "Connection established from : 127.0.0.1 , " + portText(client.localPort()) + " on socket ";
        auto start = Clock::now();
        do {
            int found = -1;
            for (const auto& t : logTexts("ryZubServerSocket.log"))
                if (t.compare(0, prefix.size(), prefix) == 0) found = std::atoi(t.c_str() + prefix.size());
            if (found >= 0) return found;
            usleep(10000);
        } while (msSince(start) < 3000);
        return -1;
    }
    // Logs in and takes the room lists that follow the reply.
    bool ready(ZubClient& c, const std::string& name) {
        if (!loginAs(c, name).ok) return false;
        Message list;
        return c.await(MSG_CHAT_LIST, list);
    }
};

// Sends a ping of the client's own (id not 0) and expects it back unchanged:
// proof that the connection is open and everything before it was handled.
void expectEcho(ZubClient& c, uint32_t id) {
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
        EXPECT_TRUE(answering.silentFor(4800 - msSince(answeringLogin))) << "pinged before 5000 ms";
        Message ping1;
        ASSERT_TRUE(answering.next(ping1, 2000)) << "no ping 5000 ms after the login";
        const auto arrived1 = Clock::now();
        checkPing(ping1);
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
    for (Row row : {Row{7, 23}, Row{0xFFFFFFFF, 12}, Row{1, 300}}) {
        SCOPED_TRACE(row.id);
        auto ping = buildMessage(MSG_PING, row.length, row.id);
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
    auto login = buildMessage(MSG_LOGIN, 44, 0);
    putName(login, 12, "Another");
    put32(login, 28, 9);
    const std::vector<std::vector<uint8_t>> ignored = {
        buildMessage(0, 12, 0),
        buildMessage(44, 12, 0),
        buildMessage(65535, 12, 0),
        login,
        buildMessage(MSG_PING_REJECTED, 12, 0),
        buildMessage(MSG_SERVER_CLOSING, 12, 0),
        buildMessage(MSG_BAD_VERSION, 12, 9),
        buildMessage(MSG_POINTS, 12, 0),
    };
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
    badChecksum[11] ^= 0x80;
    auto length11 = buildMessage(MSG_PING, 12, 7);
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
        const int socket = socketOf(c);
        ASSERT_TRUE(c.sendRaw(row.bytes.data(), row.bytes.size()));
        EXPECT_TRUE(c.closedWithin(2000));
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
