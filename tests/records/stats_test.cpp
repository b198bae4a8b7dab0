// Usage statistics on an in-process server: the counters behind the status
// texts, and the daily line of "ZubServer.sta" with a calendar under test
// control.
#include "records/stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "client/zubclient.h"
#include "clients/client.h"
#include "console/config.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "core/server.h"
#include "game/game.h"
#include "net/message.h"
#include "net/socket.h"
#include "records/records.h"
#include "support/calendar.h"
#include "support/files.h"

namespace {

time_t fakeCalendar = 0;
uint32_t fakeMs = 1;
time_t readFakeCalendar() { return fakeCalendar; }
uint32_t readFakeMs() { return fakeMs; }

class StatsServer : public ::testing::Test {
protected:
    void SetUp() override {
        TimeZone::use("UTC");
        ASSERT_TRUE(folder.enter("zubstats"));
        fakeCalendar = utc(2023, 12, 7, 23, 59, 0);
        fakeMs = 1;
        ryServerStateReset();
        ryClockSetSource(readFakeMs);
        ryClockSetCalendarSource(readFakeCalendar);
        ryInfoChatSetErrorBox(+[](void*, const char*) {});
        ryServerSetClosingPause(0);
        writeFile("ZubServer.cfg", testConfig(freePort(false), freePort(true)));
        ASSERT_EQ(ryServerInit(), 1);
        started = true;
    }
    void TearDown() override {
        if (started) ryServerShutdown();
        for (int fd : peers) close(fd);
        ryServerStateReset();
        ASSERT_TRUE(folder.leave());
        folder.remove();
    }

    // A login through the registry's own callback on one end of a socket
    // pair; the other end is kept open and drained.
    Client* login(const char* name) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto msg = loginMsg(name, 0, 0, PROTOCOL_VERSION);
        EXPECT_EQ(ryServerLoginCallback(sv[0], htonl(INADDR_LOOPBACK), htons(4000), msg.data()), 1);
        peers.push_back(sv[1]);
        drain();
        for (SlotHeader* s = clientPool.firstUsed; s; s = s->nextSlot)
            if (std::strcmp(s->name, name) == 0) return reinterpret_cast<Client*>(s);
        ADD_FAILURE() << "no client " << name;
        return nullptr;
    }
    void drain() {
        char buffer[65536];
        for (int fd : peers)
            while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
    }
    // One pass of the loop with the clocks moved on.
    void pass(uint32_t ms) {
        fakeMs += ms;
        ryClockAdvance();
        ryServerTick();
        drain();
    }
    std::string status(int part) {
        ryStatsShowStatus();
        return statusTexts[part];
    }

    TimeZone zone;
    TempFolder folder;
    std::vector<int> peers;
    bool started = false;
};

TEST_F(StatsServer, ConnectionCountsAfterLoginsAndDisconnection) {
    pass(1);  // the first tick shows the texts at once
    EXPECT_STREQ(statusTexts[1], "Connect: curr: 0 max: 0 total: 0");
    Client* a = login("Ann");
    login("Ben");
    login("Cid");
    ryClientDisconnect(a);
    pass(1001);
    EXPECT_STREQ(statusTexts[1], "Connect: curr: 2 max: 3 total: 3");
    login("Dee");
    EXPECT_EQ(status(1), "Connect: curr: 3 max: 3 total: 4");
}

TEST_F(StatsServer, InfoChatRoomsAreNotCountedPlayerRoomsAre) {
    Client* ann = login("Ann");
    InfoChatRoom* staging = &infoChatStaging;
    writeFile("news.txt", "hello\n");
    ASSERT_EQ(ryInfoChatLoadFile(nullptr, "news.txt"), 1);
    std::strcpy(staging->name, "News");
    ASSERT_EQ(ryInfoChatAdd(staging), 1);
    EXPECT_EQ(ryInfoChatCount(), 2);
    EXPECT_EQ(status(3), "Chats: curr: 0 max: 0 total: 0");

    ChatRoom* room = ryChatCreate(ann, "Lobby");
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(status(3), "Chats: curr: 1 max: 1 total: 1");
    ryChatLeave(ann);
    pass(1);  // the empty room goes
    EXPECT_EQ(status(3), "Chats: curr: 0 max: 1 total: 1");

    const uint8_t settings[4] = {0, 0, 0, 1};
    ASSERT_NE(ryGameCreate(ann, "Race", 4, settings), nullptr);
    EXPECT_EQ(status(2), "Games: curr: 1 max: 1 total: 1");
    ryGameLeave(ann);
    pass(1);
    EXPECT_EQ(status(2), "Games: curr: 0 max: 1 total: 1");
}

TEST_F(StatsServer, TextsPrintCountersAsSignedNumbers) {
    loopRate = 199;
    socketLayer.tcpMessagesSent = 5;
    stats.tcpMessagesReceived = 0xFFFFFFFFu;
    socketLayer.udpMessagesSent = 7;
    stats.udpMessagesReceived = 0x80000000u;
    stats.largestDatagramSize = 212;
    EXPECT_EQ(status(0), "FPS : 199");
    EXPECT_EQ(status(4), "TCP sent:5, recv:-1, UDP sent:7, recv:-2147483648, size:212");
}

// A client logged in before midnight and gone after it counts in the login
// count of the earlier day and in the seconds of the later one; rooms alike.
TEST_F(StatsServer, DailyLinesAcrossMidnight) {
    pass(1);
    Client* ann = login("Ann");  // 23:59:00 on the 7th
    Client* ben = login("Ben");
    fakeCalendar = utc(2023, 12, 7, 23, 59, 30);
    pass(1001);
    EXPECT_EQ(readFile("ZubServer.sta"), "");

    fakeCalendar = utc(2023, 12, 8, 0, 0, 5);
    pass(1001);
    EXPECT_EQ(readFile("ZubServer.sta"), "12/07/2023;2;0;0;0;0;0;\r\n");
    EXPECT_EQ(stats.statsDay, 8u);

    fakeCalendar = utc(2023, 12, 8, 0, 10, 0);
    const uint8_t settings[4] = {0, 0, 0, 1};
    ASSERT_NE(ryChatCreate(ann, "Lobby"), nullptr);
    ASSERT_NE(ryGameCreate(ben, "Race", 4, settings), nullptr);
    fakeCalendar = utc(2023, 12, 8, 0, 12, 0);
    ryChatLeave(ann);
    pass(1);
    fakeCalendar = utc(2023, 12, 8, 0, 15, 0);
    ryGameLeave(ben);
    pass(1);
    ryClientDisconnect(ann);  // 16 minutes after its login
    pass(1);

    fakeCalendar = utc(2023, 12, 8, 10, 0, 0);
    ryStatsWriteDay();
    EXPECT_EQ(readFile("ZubServer.sta"), "12/07/2023;2;0;0;0;0;0;\r\n12/08/2023;0;1;1;960;300;120;\r\n");
    // The since-start values live on.
    EXPECT_EQ(status(1), "Connect: curr: 1 max: 2 total: 2");
}

// The date printed is the local date one hour before the line is written;
// the new statistics day is the day of the moment itself.
struct DayCase {
    const char* what;
    time_t when;
    const char* date;
    uint32_t newDay;
};
void PrintTo(const DayCase& c, std::ostream* out) { *out << c.what; }

class DailyLineDate : public StatsServer, public ::testing::WithParamInterface<DayCase> {};

TEST_P(DailyLineDate, OneHourBack) {
    const DayCase& c = GetParam();
    login("Ann");
    unlink("ZubServer.sta");
    fakeCalendar = c.when;
    ryStatsWriteDay();
    EXPECT_EQ(readFile("ZubServer.sta"), std::string(c.date) + ";1;0;0;0;0;0;\r\n");
    EXPECT_EQ(stats.statsDay, c.newDay);
    EXPECT_EQ(stats.dayConnections, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DailyLineDate,
    ::testing::Values(DayCase{"just_after_midnight", utc(2023, 12, 8, 0, 0, 1), "12/07/2023", 8},
                      DayCase{"half_past_midnight", utc(2023, 12, 8, 0, 30, 0), "12/07/2023", 8},
                      DayCase{"ten_in_the_morning", utc(2023, 12, 8, 10, 0, 0), "12/08/2023", 8},
                      DayCase{"one_o_clock", utc(2023, 12, 8, 1, 0, 0), "12/08/2023", 8},
                      DayCase{"new_year", utc(2024, 1, 1, 0, 10, 0), "12/31/2023", 1},
                      DayCase{"leap_day", utc(2024, 3, 1, 0, 59, 59), "02/29/2024", 1}),
    [](const ::testing::TestParamInfo<DayCase>& info) { return std::string(info.param.what); });

// A statistics file that cannot be opened loses the line, and the next one
// covers only the time after it.
TEST_F(StatsServer, UnwritableFileLosesTheLineAndTheDayStartsAnew) {
    login("Ann");
    login("Ben");
    ASSERT_EQ(mkdir("ZubServer.sta", 0755), 0);
    fakeCalendar = utc(2023, 12, 8, 0, 0, 5);
    pass(1001);
    EXPECT_EQ(stats.dayConnections, 0u);
    EXPECT_EQ(stats.statsDay, 8u);
    ASSERT_EQ(rmdir("ZubServer.sta"), 0);

    login("Cid");
    fakeCalendar = utc(2023, 12, 9, 0, 0, 5);
    pass(1001);
    EXPECT_EQ(readFile("ZubServer.sta"), "12/08/2023;1;0;0;0;0;0;\r\n");
}

}  // namespace
