// Bans: the parsing of ranges, durations and file lines, the file read with
// its malformed lines, expiry on the calendar clock, the table limit, the
// refusal at accept, and the command answers.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "clients/waiting.h"
#include "ops/bans.h"
#include "records/stats.h"
#include "support/commands.h"
#include "support/inprocess.h"

namespace {

// Gives the address in network byte order, as inet_pton writes it. The result is not checked, so
// only well-formed literals are passed.
uint32_t addressOf(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TEST(BanParse, Ranges) {
    struct Case {
        const char* text;
        bool ok;
        const char* network;
        int prefix;
    };
    const Case cases[] = {
        {"10.1.2.3", true, "10.1.2.3", 32},      {"10.1.2.3/32", true, "10.1.2.3", 32},
        {"10.1.2.3/8", true, "10.0.0.0", 8},     {"10.1.2.3/0", true, "0.0.0.0", 0},
        {"192.168.7.200/25", true, "192.168.7.128", 25},
        {"10.1.2", false, "", 0},                {"10.1.2.3/33", false, "", 0},
        {"10.1.2.3/", false, "", 0},             {"10.1.2.3/-1", false, "", 0},
        {"10.1.2.3/008", false, "", 0},          {"256.1.1.1", false, "", 0},
        {"/8", false, "", 0},                    {"host.example", false, "", 0},
        {"10.1.2.3/8x", false, "", 0},           {"", false, "", 0},
    };
    for (const Case& c : cases) {
        uint32_t network = 0;
        uint8_t prefix = 0;
        ASSERT_EQ(ryBanParseRange(c.text, &network, &prefix), c.ok) << c.text;
        if (!c.ok) continue;
        // The network comes back in host order, so htonl brings it to inet_pton's order.
        EXPECT_EQ(htonl(network), addressOf(c.network)) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
    }
}

TEST(BanParse, Durations) {
    struct Case {
        const char* text;
        int64_t seconds;  // 0: refused
    };
    // Units multiply: 30m = 30×60 = 1800, 7d = 7×86400 = 604800, 2w = 2×604800 = 1209600. 36500d
    // is accepted and 36501d refused. Zero, a missing unit or number, a sign, a fraction and a
    // count far past the limit are refused too.
    const Case cases[] = {{"45s", 45},         {"30m", 1800},     {"12h", 43200},     {"7d", 604800},
                          {"2w", 1209600},     {"36500d", 3153600000}, {"36501d", 0}, {"0m", 0},
                          {"30", 0},           {"m", 0},          {"30x", 0},         {"-5m", 0},
                          {"3.5h", 0},         {"99999999999999999w", 0}};
    for (const Case& c : cases) {
        int64_t seconds = 0;
        EXPECT_EQ(ryBanParseDuration(c.text, &seconds), c.seconds != 0) << c.text;
        if (c.seconds) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(BanParse, FileLines) {
    Ban ban;
    const char* why = nullptr;
    ASSERT_TRUE(ryBanParseLine("10.0.0.0/8 0 1700000000 flooding the lobby", &ban, &why));
    EXPECT_EQ(ban.network, 0x0A000000u);
    EXPECT_EQ(ban.prefix, 8);
    EXPECT_EQ(ban.expiresAt, 0);
    EXPECT_EQ(ban.setAt, 1700000000);
    EXPECT_STREQ(ban.reason, "flooding the lobby");
    // Without /PREFIX the range is a single address (/32), and a missing reason is empty.
    ASSERT_TRUE(ryBanParseLine("1.2.3.4 1800000000 1700000000", &ban, &why));
    EXPECT_EQ(ban.prefix, 32);
    EXPECT_STREQ(ban.reason, "");

    const char* bad[] = {"10.0.0.0/40 0 1", "10.0.0.0/8 -1 1", "10.0.0.0/8 0", "10.0.0.0/8 x 1",
                         "10.0.0.0/8 0 1.5", "nonsense"};
    for (const char* line : bad) {
        why = nullptr;
        EXPECT_FALSE(ryBanParseLine(line, &ban, &why)) << line;
        EXPECT_NE(why, nullptr) << line;
    }
    // A 201-character reason is one over the 200 allowed.
    std::string longReason = "10.0.0.0/8 0 1 " + std::string(201, 'r');
    EXPECT_FALSE(ryBanParseLine(longReason.c_str(), &ban, &why));
}

// Fixture that makes the calendar clock return fakeNow, so the test moves ban expiry by hand.
// TearDown clears the ban table before the base teardown.
class Bans : public InProcess {
protected:
    // A static member lets the plain function pointer fakeCalendar read it without a capture.
    static inline time_t fakeNow = 1700000000;
    static time_t fakeCalendar() { return fakeNow; }
    void SetUp() override {
        InProcess::SetUp();
        fakeNow = 1700000000;
        ryClockSetCalendarSource(fakeCalendar);
    }
    void TearDown() override {
        ryBanReset();
        InProcess::TearDown();
    }
    // Runs the ban command handler with rest as its argument text and returns its answer.
    static OperatorAnswer ban(const char* rest) { return runHandler(ryBanCommand, rest); }
};

TEST_F(Bans, MalformedLinesAreReportedAndSkippedAndTheOthersCount) {
    std::string file =
        "# a comment\r\n"
        "10.0.0.0/8 0 1700000000 first\r\n"
        "\r\n"
        "10.0.0.0/33 0 1700000000 bad prefix\r\n"
        "not a ban\n" +
        std::string(600, 'x') + "\n" +
        "192.168.1.0/24 0 1700000000 after the long line\n"
        "172.16.0.0/12 0 17000X00000 zero byte\n"
        "127.0.0.2 0 1700000000 last, without a line break";
    // The X becomes a NUL byte, so the eighth file line carries a zero byte in its middle.
    file[file.find("17000X")] = 0;
    writeFile("ZubServer.ban", file);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(startServer());
    std::string errors = testing::internal::GetCapturedStderr();

    // Nine file lines: the comment and the blank line are ignored and four are malformed, leaving
    // three. CR LF endings and a last line with no break are both read.
    ASSERT_EQ(ryBanCount(), 3);
    EXPECT_STREQ(ryBanAt(0)->reason, "first");
    EXPECT_STREQ(ryBanAt(1)->reason, "after the long line");
    EXPECT_STREQ(ryBanAt(2)->reason, "last, without a line break");
    for (const char* expected : {"ZubServer.ban line 4: bad address or range; line skipped\n",
                                 "ZubServer.ban line 5: bad address or range; line skipped\n",
                                 "ZubServer.ban line 6: line too long; line skipped\n",
                                 "ZubServer.ban line 8: zero byte in the line; line skipped\n"})
        EXPECT_NE(errors.find(expected), std::string::npos) << expected << " in\n" << errors;
    // Of the malformed lines, only the long one is also in the socket log.
    EXPECT_EQ(countLog(LOG_SOCKET, "ERROR : ZubServer.ban line 6 skipped : line too long"), 1);
    EXPECT_EQ(runHandler(ryBanCommandReload, "").lines,
              std::vector<std::string>{
                  "ZubServer.ban reloaded: 3 bans, 4 malformed lines skipped, 0 players removed."});
}

TEST_F(Bans, SetListedWrittenAndUnset) {
    ASSERT_TRUE(startServerAndPass());
    // 2h from fakeNow 1700000000 gives expiry 1700000000 + 7200 = 1700007200. /16 clears the last
    // two bytes, giving 10.1.0.0.
    OperatorAnswer a = ban("10.1.2.3/16 2h spamming the \"lobby\"");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.lines, std::vector<std::string>{"Banned 10.1.0.0/16 until 2023-11-15T00:13:20Z; 0 players removed."});
    ASSERT_TRUE(ban("127.0.0.9").ok);
    // The file is a header, then one CR LF line per ban in table order. The reason is stored raw
    // with its quotes, and an empty reason still leaves the space after the set time.
    EXPECT_EQ(readFile("ZubServer.ban"),
              "# ADDRESS/PREFIX EXPIRES SET_AT REASON (seconds since 1970 UTC; EXPIRES 0: never)\r\n"
              "10.1.0.0/16 1700007200 1700000000 spamming the \"lobby\"\r\n"
              "127.0.0.9/32 0 1700000000 \r\n");

    // The text listing escapes quotes in the reason. The JSON form uses null for a ban that never
    // expires, and spaces around --json are accepted.
    EXPECT_EQ(runHandler(ryBanCommandList, "").lines,
              (std::vector<std::string>{
                  "10.1.0.0/16 expires=2023-11-15T00:13:20Z set=2023-11-14T22:13:20Z reason=\"spamming the \\\"lobby\\\"\"",
                  "127.0.0.9/32 expires=never set=2023-11-14T22:13:20Z reason=\"\""}));
    EXPECT_EQ(runHandler(ryBanCommandList, " --json ").lines,
              std::vector<std::string>{
                  "{\"bans\":[{\"range\":\"10.1.0.0/16\",\"expires\":\"2023-11-15T00:13:20Z\",\"setAt\":"
                  "\"2023-11-14T22:13:20Z\",\"reason\":\"spamming the \\\"lobby\\\"\"},{\"range\":\"127.0.0.9/32\","
                  "\"expires\":null,\"setAt\":\"2023-11-14T22:13:20Z\",\"reason\":\"\"}]}"});

    // The same range again replaces the ban instead of adding one.
    ASSERT_TRUE(ban("10.1.99.99/16 flood").ok);
    ASSERT_EQ(ryBanCount(), 2);
    EXPECT_EQ(ryBanAt(0)->expiresAt, 0);

    a = runHandler(ryBanCommandUnban, "10.1.0.0/16");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.lines, std::vector<std::string>{"Unbanned 10.1.0.0/16."});
    EXPECT_EQ(readFile("ZubServer.ban"),
              "# ADDRESS/PREFIX EXPIRES SET_AT REASON (seconds since 1970 UTC; EXPIRES 0: never)\r\n"
              "127.0.0.9/32 0 1700000000 \r\n");
    // Resetting and loading shows the written file reads back to the same table; ryBanLoad returns
    // 0 here.
    ryBanReset();
    EXPECT_EQ(ryBanLoad(), 0);
    ASSERT_EQ(ryBanCount(), 1) << "read back as written";
    EXPECT_EQ(ryBanFind(addressOf("127.0.0.9")), ryBanAt(0));
}

TEST_F(Bans, ExpiredBansStopMatchingAtOnceAndLeaveTheFileAtTheNextWrite) {
    ASSERT_TRUE(startServerAndPass());
    ASSERT_TRUE(ban("10.0.0.0/8 30m").ok);
    ASSERT_TRUE(ban("10.0.0.1 for good").ok);
    EXPECT_NE(ryBanFind(addressOf("10.9.9.9")), nullptr);

    // At 1799 seconds after it was set, the 30m ban still matches. At 1800 it no longer does, so a
    // ban stops at the moment now reaches expiresAt.
    fakeNow += 30 * 60 - 1;
    EXPECT_NE(ryBanFind(addressOf("10.9.9.9")), nullptr);
    fakeNow += 1;
    EXPECT_EQ(ryBanFind(addressOf("10.9.9.9")), nullptr);
    EXPECT_NE(ryBanFind(addressOf("10.0.0.1")), nullptr);
    // The listing leaves out the expired ban, yet the file keeps it until the next write.
    EXPECT_EQ(runHandler(ryBanCommandList, "").lines.size(), 1u);
    EXPECT_NE(readFile("ZubServer.ban").find("10.0.0.0/8"), std::string::npos) << "not written since";

    // Any write, here a new ban, rewrites the file without the expired bans.
    ASSERT_TRUE(ban("10.0.0.2").ok);
    std::string file = readFile("ZubServer.ban");
    EXPECT_EQ(file.find("10.0.0.0/8"), std::string::npos) << file;
    EXPECT_NE(file.find("10.0.0.1/32"), std::string::npos) << file;
}

TEST_F(Bans, FullTableRefusesAnotherBan) {
    ASSERT_TRUE(startServerAndPass());
    for (int i = 0; i < BAN_MAX; ++i) {
        std::string range = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_TRUE(ban(range.c_str()).ok) << i;
    }
    OperatorAnswer a = ban("10.9.9.9");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "the ban table is full (256 bans)");
    // Updating an existing range needs no new place, so it is allowed on a full table.
    EXPECT_TRUE(ban("10.0.0.5 updating one that exists").ok);
    EXPECT_EQ(ryBanCount(), BAN_MAX);
}

TEST_F(Bans, BadArgumentsAreRefusedAndChangeNothing) {
    ASSERT_TRUE(startServerAndPass());
    ASSERT_TRUE(ban("10.0.0.1").ok);
    const std::string before = readFile("ZubServer.ban");
    const std::string tooLong = "10.1.2.3 1h " + std::string(201, 'r');
    struct Case {
        void (*run)(const char*, CommandReply&);
        const char* rest;
        const char* error;
    };
    const Case cases[] = {
        {ryBanCommand, "", "usage: ban ADDRESS[/PREFIX] [DURATION] [REASON]"},
        {ryBanCommand, "10.1.2", "bad address or range \"10.1.2\" (IPv4 A.B.C.D or A.B.C.D/0-32)"},
        {ryBanCommand, "10.1.2.3/33 1h", "bad address or range \"10.1.2.3/33\" (IPv4 A.B.C.D or A.B.C.D/0-32)"},
        {ryBanCommand, "10.1.2.3 30x spam", "bad duration (a number and s, m, h, d or w, like 30m, 12h, 7d)"},
        {ryBanCommand, "10.1.2.3 0m", "bad duration (a number and s, m, h, d or w, like 30m, 12h, 7d)"},
        {ryBanCommand, tooLong.c_str(), "a reason has at most 200 characters"},
        {ryBanCommandUnban, "", "usage: unban ADDRESS[/PREFIX]"},
        {ryBanCommandUnban, "10.0.0.1 extra", "usage: unban ADDRESS[/PREFIX]"},
        {ryBanCommandUnban, "10.0.0.2", "no ban on 10.0.0.2/32"},
        {ryBanCommandUnban, "10.0.0.1/24", "no ban on 10.0.0.0/24"},
        {ryBanCommandList, "--xml", "usage: bans [--json]"},
        {ryBanCommandList, "--json x", "usage: bans [--json]"},
        {ryBanCommandReload, "now", "usage: reload"},
    };
    for (const Case& c : cases) {
        OperatorAnswer a = runHandler(c.run, c.rest);
        EXPECT_FALSE(a.ok) << c.rest;
        EXPECT_EQ(a.error, c.error) << c.rest;
        EXPECT_TRUE(a.lines.empty()) << c.rest;
    }
    EXPECT_EQ(ryBanCount(), 1);
    // Every refused case leaves the table and the file as they were.
    EXPECT_EQ(readFile("ZubServer.ban"), before);
}

TEST_F(Bans, ConnectionFromABannedRangeIsClosedBeforeTheGreetingAndCounted) {
    ASSERT_TRUE(startServerAndPass());
    ASSERT_TRUE(ban("127.0.0.2/32 spam").ok);
    ZubClient banned, other;
    // The ban matches this client alone; other connects from the default loopback address.
    banned.setSourceAddress("127.0.0.2");
    ASSERT_TRUE(banned.connect(tcpPort));
    ASSERT_TRUE(other.connect(tcpPort));
    Message m;
    // Up to 20 rounds of socket poll, server pass and client read, until the banned connection
    // shows closed.
    for (int k = 0; k < 20 && !banned.isClosed(); ++k) {
        rySocketPoll(5);
        pass();
        banned.pump(5);
    }
    EXPECT_TRUE(banned.closedWithin(500));
    EXPECT_FALSE(banned.next(m, 0)) << "no greeting for a banned peer";
    EXPECT_TRUE(passUntil(other, MSG_PING, m)) << "others are greeted";
    // The refusal is counted once, and only the other client is left waiting.
    EXPECT_EQ(stats.refusedBanned, 1u);
    EXPECT_EQ(waitingCount, 1);
    // The port is cast to short, as the server logs it. The socket number varies, so the line is
    // matched by its prefix and its reason in parentheses.
    const std::string line = "!!! Banned address !!! : 127.0.0.2 , " +
                             std::to_string(static_cast<short>(banned.localPort())) + " on socket ";
    int found = 0;
    for (const auto& text : logTexts(LOG_SOCKET)) found += text.rfind(line, 0) == 0 && text.find("is rejected (spam)") != std::string::npos;
    EXPECT_EQ(found, 1);

    // Once the ban has run out the same peer is greeted.
    ASSERT_TRUE(runHandler(ryBanCommandUnban, "127.0.0.2").ok);
    ZubClient again;
    again.setSourceAddress("127.0.0.2");
    ASSERT_TRUE(again.connect(tcpPort));
    EXPECT_TRUE(passUntil(again, MSG_PING, m));
}

}  // namespace

TEST_F(Bans, OnlyBansNotYetExpiredCountAsInForce) {
    ASSERT_TRUE(startServerAndPass());
    ASSERT_TRUE(ban("10.0.0.0/8 30m").ok);
    ASSERT_TRUE(ban("10.0.0.1").ok);
    // ryBanCountInForce leaves out expired bans, while ryBanCount keeps them until the next write.
    // At exactly 1800 seconds the 30m ban has expired.
    EXPECT_EQ(ryBanCountInForce(), 2);
    fakeNow += 30 * 60;
    EXPECT_EQ(ryBanCount(), 2) << "the expired one stays until the next write";
    EXPECT_EQ(ryBanCountInForce(), 1);
}
