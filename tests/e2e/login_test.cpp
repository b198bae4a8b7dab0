// The login decision as a client sees it: the reply, the refusals, the
// unique names, a full server and the client log's arrival and departure.
#include <memory>
#include <regex>
#include <vector>

#include "net/checksum.h"
#include "support/e2e.h"

namespace {
std::vector<uint8_t> loginRequest(const std::string& name, uint16_t length = 44, uint32_t version = 9,
                                  uint32_t id = 0) {
    // The field at offset 4 is overwritten with id, which a valid login leaves at 0;
    // RefusedLoginIsAnsweredAndClosed varies length, version and id to reach each refusal.
    auto m = loginMsg(name, 0, 0, version, length);
    put32(m, 4, id);
    return m;
}

class Login : public LiveServer {
protected:
    // Greets, answers, sends `request` and returns the first message back.
    bool exchange(ZubClient& c, const std::vector<uint8_t>& request, Message& answer) {
        // Any failed step returns false before the request is sent, and only the first message
        // back is taken, so the tests can still check what else is queued.
        if (!c.connect(tcpPort) || !c.answerGreeting()) return false;
        return c.send(request) && c.next(answer, 3000);
    }
};

TEST_F(Login, ReplyHasTheServerValuesAndEchoesTheRest) {
    // Each configured value shows up in the reply: the UDP timeout 9100 at offset 36, 11 at offset
    // 40 and 13 at offset 42.
    ASSERT_TRUE(start("client_UDP_time_out:9100\r\nDynamix_paquets_per_sec:11\r\nCommand_paquets_per_sec:13\r\n"));
    // A 60-byte request gets a 60-byte reply whose bytes 44 to 59 are the request's own.
    auto request = loginRequest("Carol", 60);
    put16(request, 32, 40000);  // the client's UDP port
    put16(request, 34, 3);
    for (size_t i = 36; i < 44; ++i) request[i] = 0xEE;  // not read, overwritten
    for (size_t i = 44; i < 60; ++i) request[i] = static_cast<uint8_t>(0x80 + i);

    ZubClient c;
    Message reply;
    ASSERT_TRUE(exchange(c, request, reply));
    ASSERT_EQ(reply.bytes.size(), 60u);
    EXPECT_EQ(reply.type(), MSG_LOGIN);
    EXPECT_EQ(reply.length(), 60);
    EXPECT_EQ(reply.id(), 1u);
    EXPECT_EQ(reply.text(12, 16), "Carol");
    // "Carol" fills bytes 12 to 16, so bytes 17 to 27 of the name field must be zero.
    for (size_t i = 17; i < 28; ++i) EXPECT_EQ(reply.u8(i), 0) << "name field byte " << i;
    EXPECT_EQ(reply.u32(28), 9u);
    // The request put 40000 here, but the reply carries the server's UDP port instead.
    EXPECT_EQ(reply.u16(32), udpPort);
    EXPECT_EQ(reply.u16(34), 3);
    EXPECT_EQ(reply.u32(36), 9100u);
    EXPECT_EQ(reply.u16(40), 11);
    EXPECT_EQ(reply.u16(42), 13);
    for (size_t i = 44; i < 60; ++i) EXPECT_EQ(reply.u8(i), request[i]) << "byte " << i;

    // Then the chat list (the high-score room) and no game list: there are
    // no game rooms.
    Message m;
    ASSERT_TRUE(c.next(m));
    EXPECT_EQ(m.type(), MSG_CHAT_LIST);
    EXPECT_TRUE(c.silentFor(400));

    // Ids go on from the pool's counter.
    ZubClient d;
    // Dan's login has the default 44 bytes, so his reply is 44 bytes long.
    LoginReply second = loginAs(d, "Dan");
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.clientId, 2u);
    EXPECT_EQ(second.reply.length(), 44);
}

struct Refusal {
    const char* what;
    uint16_t length;
    uint32_t version;
    uint32_t id;
    uint16_t answerType;
    uint32_t answerValue;
};

TEST_F(Login, RefusedLoginIsAnsweredAndClosed) {
    ASSERT_TRUE(start());
    // The version must be exactly 9, and a bad version is answered with 9 as its value; the
    // version check runs before the id field is looked at.
    const Refusal refusals[] = {
        {"version 8", 44, 8, 0, MSG_BAD_VERSION, 9},
        {"version 10", 44, 10, 0, MSG_BAD_VERSION, 9},
        {"id field set", 44, 9, 5, MSG_LOGIN_REFUSED, 0},
        {"version is checked before the id field", 44, 8, 5, MSG_BAD_VERSION, 9},
        {"43 bytes", 43, 9, 0, MSG_LOGIN_REFUSED, 0},
        {"header only", 12, 9, 0, MSG_LOGIN_REFUSED, 0},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        ZubClient c;
        Message answer;
        ASSERT_TRUE(exchange(c, loginRequest("Refused", r.length, r.version, r.id), answer));
        EXPECT_EQ(answer.bytes, standardMsg(r.answerType, r.answerValue));
        // Each refusal is one standard message followed by the close, with nothing else queued.
        EXPECT_TRUE(c.closedWithin(2000));
        EXPECT_EQ(c.queued(), 0u);
    }
    // No client was made: the name is free and no id was used.
    EXPECT_EQ(countPrefix("ryZubServerClient.log", "New client "), 0);
    ZubClient after;
    LoginReply ok = loginAs(after, "Refused");
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.name, "Refused");
    // Id 1 shows that the six refusals used no ids.
    EXPECT_EQ(ok.clientId, 1u);
}

TEST_F(Login, NamesAreMadeUniqueWithinFifteenCharacters) {
    ASSERT_TRUE(start());
    struct Row {
        std::string requested;  // 16 characters fill the field with no terminator
        std::string expected;
    };
    // The rows run in order on one server, because each suffix depends on the names already taken.
    // Case is ignored, and the suffix is the lowest free number. For example, "abcdefghijk"
    // clashes with "ABCDEFGHIJK", and _001 and _002 are already in use, so it gets _003.
    const Row rows[] = {
        {"Bob", "Bob"},
        {"bob", "bob_001"},
        {"BOB", "BOB_002"},  // BOB_001 clashes with bob_001
        {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
        {"abcdefghijklmno", "abcdefghijk_001"},   // cut so that the suffix fits
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJK_002"},  // no terminator: cut to 15, then suffixed
        {"QRSTUVWXYZqrstuv", "QRSTUVWXYZqrstu"},
        {"ABCDEFGHIJK", "ABCDEFGHIJK"},
        {"abcdefghijk", "abcdefghijk_003"},
        {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
        {"abcdefghijkl", "abcdefghijk_004"},
    };
    // Each client stays connected until the end, so every name granted stays taken.
    std::vector<std::unique_ptr<ZubClient>> clients;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.requested);
        clients.push_back(std::make_unique<ZubClient>());
        Message reply;
        ASSERT_TRUE(exchange(*clients.back(), loginRequest(row.requested), reply));
        ASSERT_EQ(reply.type(), MSG_LOGIN);
        EXPECT_EQ(reply.text(12, 16), row.expected);
        // The longest granted name has 15 characters, so its terminator at offset 27 still falls
        // inside the 16-byte field.
        EXPECT_EQ(reply.u8(12 + row.expected.size()), 0) << "the name ends within its field";
    }
    // A name is free again once its client has gone.
    clients.front()->close();
    // Waiting for the log line ensures the server has removed Bob before "bOB" asks; otherwise
    // "bOB" would get a suffix.
    ASSERT_TRUE(waitPrefix("ryZubServerClient.log", "DISCONNECT : Client 'Bob' (ID=1) "));
    ZubClient again;
    LoginReply back = loginAs(again, "bOB");
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.name, "bOB");
}

TEST_F(Login, FullServerRefusesWithServerFull) {
    // At most two clients can be logged in at once.
    ASSERT_TRUE(start("NbPlayers:2\r\n"));
    ZubClient a, b, c;
    ASSERT_TRUE(loginAs(a, "First").ok);
    ASSERT_TRUE(loginAs(b, "Second").ok);
    Message answer;
    ASSERT_TRUE(exchange(c, loginRequest("Third"), answer));
    EXPECT_EQ(answer.bytes, standardMsg(MSG_SERVER_FULL, 0));
    EXPECT_TRUE(c.closedWithin(2000));
    const int socket = socketOf(c);
    EXPECT_TRUE(waitLog("ryZubServerClient.log", "!!! SERVER IS FULL connection from 127.0.0.1 , " +
                                                     portText(c.localPort()) + " on socket " +
                                                     std::to_string(socket) + " rejected !!!"));
    // A departure makes room again.
    a.close();
    // The fourth login waits until the server has logged the departure, so the freed slot is
    // certain.
    ASSERT_TRUE(waitPrefix("ryZubServerClient.log", "DISCONNECT : Client 'First' "));
    ZubClient d;
    LoginReply fourth = loginAs(d, "Fourth");
    ASSERT_TRUE(fourth.ok);
    EXPECT_EQ(fourth.name, "Fourth");
}

TEST_F(Login, ClientLogShowsArrivalAndDeparture) {
    ASSERT_TRUE(start());
    ZubClient c;
    LoginReply reply = loginAs(c, "Carol", 40000);
    ASSERT_TRUE(reply.ok);
    const uint16_t port = c.localPort();
    const int socket = socketOf(c);
    ASSERT_GE(socket, 0);
    // Ports are printed as signed 16-bit numbers: UDP port 40000 shows as -25536.
    const std::regex arrival("New client 'Carol' \\(ID=1\\) from 127\\.0\\.0\\.1 , " + portText(port) +
                             ", udp -25536 on socket " + std::to_string(socket) + " at \\d\\d:\\d\\d:\\d\\d\\.");
    int arrivals = 0;
    // regex_match must match the whole line, and any time of day is accepted; the test expects
    // exactly one arrival line.
    for (const auto& t : logTexts("ryZubServerClient.log")) arrivals += std::regex_match(t, arrival);
    EXPECT_EQ(arrivals, 1);

    c.close();
    EXPECT_TRUE(waitLog("ryZubServerClient.log", "DISCONNECT : Client 'Carol' (ID=1) IP 127.0.0.1 , " +
                                                     portText(port) + ", udp -25536 on socket " +
                                                     std::to_string(socket) + "."));
    // Only Carol's close was logged as a disconnection.
    EXPECT_EQ(countPrefix("ryZubServerClient.log", "DISCONNECT : "), 1);
}
}  // namespace
