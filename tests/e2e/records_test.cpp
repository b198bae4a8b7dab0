// Records and statistics seen from clients of the real server: high-score
// reports and the "High Scores" room, records across a restart, the end of a
// race, and the operator's status command.
#include <unistd.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

struct Score {
    int race;  // 0..7
    uint32_t time;
    std::string name;
    uint8_t vehicle;
};

std::vector<uint8_t> highScores(const std::vector<Score>& scores, const std::string& note, uint16_t length = 472) {
    auto msg = buildMessage(MSG_HIGH_SCORES, length, 0);
    for (const Score& s : scores) {
        put32(msg, 12 + 4 * static_cast<size_t>(s.race), s.time);
        putName(msg, 44 + 16 * static_cast<size_t>(s.race), s.name);
        msg.at(172 + s.race) = s.vehicle;
    }
    putName(msg, 348, note, 10);
    return msg;
}

const char* const EMPTY_LINE = "Race %d : 0:00:00 by '' on Pickup    ";

// The lines of the "High Scores" room as a join of id 1 returns them.
std::vector<std::string> joinHighScores(ZubClient& client) {
    std::vector<std::string> lines;
    if (!client.sendStandard(MSG_CHAT_JOIN, 1)) return lines;
    for (int i = 0; i < 11; ++i) {
        Message m;
        if (!client.await(MSG_CHAT_TEXT, m, 3000)) break;
        EXPECT_EQ(m.id(), 0u);
        EXPECT_EQ(m.length() % 4, 0);
        lines.push_back(m.text(12, m.length() - 12));
    }
    return lines;
}

std::vector<std::string> emptyHighScores() {
    std::vector<std::string> lines{"NORMAL MODE"};
    char line[64];
    for (int r = 1; r <= 4; ++r) {
        snprintf(line, sizeof line, EMPTY_LINE, r);
        lines.push_back(line);
    }
    lines.push_back(" ");
    lines.push_back("REVERSE MODE");
    for (int r = 1; r <= 4; ++r) {
        snprintf(line, sizeof line, EMPTY_LINE, r);
        lines.push_back(line);
    }
    return lines;
}

// Offset of the lap entry of track-mode t and model m in "ZubServer.lap".
size_t lapOffset(int trackMode, int model) { return 20u * static_cast<size_t>(trackMode * 14 + model); }

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return v;
}

class RecordsLive : public LiveServer {
protected:
    // A game room made by `creator` with these race settings, joined by
    // the others; returns its id.
    uint32_t makeRoom(std::vector<ZubClient*> members, const std::array<uint8_t, 4>& settings) {
        uint32_t room = createGameRoom(*members[0], "Circuit", settings);
        if (room == 0) return 0;
        Message answer;
        for (size_t k = 1; k < members.size(); ++k) {
            members[k]->sendStandard(MSG_GAME_JOIN, room);
            if (!members[k]->await(MSG_GAME_JOIN, answer) || answer.id() != room) return 0;
        }
        return room;
    }

    void chooseVehicle(ZubClient& member, uint8_t vehicle) { member.send(vehicleMsg(vehicle)); }

    struct Finish {
        uint32_t raceTime;
        uint32_t bestLap;
        float progressA;
        float progressB;
    };

    // Launch by the first member, loading, start, then every member's finish.
    bool race(std::vector<ZubClient*> members, const std::vector<Finish>& finishes) {
        if (!members[0]->send(launchMsg(static_cast<uint8_t>(members.size())))) return false;
        Message m;
        for (size_t k = 1; k < members.size(); ++k)
            if (!members[k]->await(MSG_RACE_LAUNCH, m)) return false;
        for (ZubClient* member : members) member->sendStandard(MSG_RACE_LOADED, 0);
        for (ZubClient* member : members)
            if (!member->await(MSG_RACE_GO, m)) return false;
        for (size_t k = 0; k < members.size(); ++k) {
            const Finish& f = finishes[k];
            if (!members[k]->send(finishMsg(f.raceTime, f.bestLap, f.progressA, f.progressB))) return false;
        }
        return true;
    }

    // The server writes "ZubServer.lap" just after it sends the points, so a
    // client may read the points first: wait (bounded) for the entry to hold
    // the lap time, and give back the file as it then stands.
    std::string lapFileWith(int trackMode, int model, uint32_t lapTime) const {
        std::string lap;
        for (int tries = 0; tries < 200; ++tries) {
            lap = readFile("ZubServer.lap");
            if (lap.size() == 2240u && le32(lap, lapOffset(trackMode, model)) == lapTime) break;
            usleep(10000);
        }
        return lap;
    }

    bool restart() {
        if (!server.command("quit") || server.wait(10000) != 0) return false;
        return server.start(ZUB_SERVER_BINARY, dir, testConfig(tcpPort, udpPort), tcpPort);
    }
};

const std::array<uint8_t, 4> REVERSE_TRACK2 = {0, 0x08, 0, 2};

std::string congratulation(const char* time) {
    return std::string("Congratulation ! You've made a new BEST LAP !!! ") + time;
}


TEST_F(RecordsLive, HighScoreReportOfExactly472BytesFeedsTheHighScoreRoom) {
    ASSERT_TRUE(start());
    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    alice.setAutoPong(true);  // after the greeting, which login answers itself
    EXPECT_EQ(joinHighScores(alice), emptyHighScores());

    // Wrong lengths are ignored, even with better times.
    ASSERT_TRUE(alice.send(highScores({{0, 1000, "Short", 2}}, "x", 471)));
    ASSERT_TRUE(alice.send(highScores({{0, 1000, "Long", 2}}, "x", 473)));
    EXPECT_EQ(joinHighScores(alice), emptyHighScores());
    EXPECT_EQ(readFile("ZubServer.hs"), std::string(248, '\0'));

    ASSERT_TRUE(alice.send(highScores({{0, 83456, "Alice", 10}, {5, 600000, "Bob", 27}}, "fast")));
    std::vector<std::string> expected = emptyHighScores();
    expected[1] = "Race 1 : 1:23:45 by 'Alice' on Buggy     ";
    expected[8] = "Race 2 : 10:00:00 by 'Bob' on Trakthor  ";
    EXPECT_EQ(joinHighScores(alice), expected);
    // The join was answered by the lines alone.
    Message other;
    EXPECT_FALSE(alice.await(MSG_CHAT_JOIN, other, 300));

    std::string hs = readFile("ZubServer.hs");
    ASSERT_EQ(hs.size(), 248u);
    EXPECT_EQ(le32(hs, 0), 83456u);
    EXPECT_EQ(le32(hs, 20), 600000u);
    EXPECT_EQ(hs.substr(32, 6), std::string("Alice\0", 6));
    EXPECT_EQ(hs.substr(168, 5), std::string("fast\0", 5));
    EXPECT_EQ(hs.substr(218, 5), std::string("fast\0", 5));
    EXPECT_EQ(readFile("ZubHighScores.txt").substr(0, 49), "RACE 1 : 1:23:45 on Buggy      : 'Alice' (fast)\r\n");

    // Another client sees the same lines; an equal time changes nothing.
    ZubClient bob;
    ASSERT_TRUE(loginAs(bob, "Bob").ok);
    bob.setAutoPong(true);
    ASSERT_TRUE(bob.send(highScores({{0, 83456, "Bob", 0}}, "same")));
    EXPECT_EQ(joinHighScores(bob), expected);
}

TEST_F(RecordsLive, RecordsSurviveARestartInTheSameFolder) {
    ASSERT_TRUE(start());
    {
        ZubClient alice;
        ASSERT_TRUE(loginAs(alice, "Alice").ok);
        alice.setAutoPong(true);
        ASSERT_TRUE(alice.send(highScores({{3, 61000, "Alice", 8}}, "kept")));
        EXPECT_EQ(joinHighScores(alice)[4], "Race 4 : 1:01:00 by 'Alice' on WRC       ");
        // A lap record on the reverse track 2 with a buggy.
        ASSERT_NE(makeRoom({&alice}, REVERSE_TRACK2), 0u);
        chooseVehicle(alice, 10);
        ASSERT_TRUE(race({&alice}, {{90000, 30000, 0, 0}}));
        Message m;
        ASSERT_TRUE(alice.await(MSG_CHAT_TEXT, m, 3000));
        EXPECT_EQ(m.text(12, m.length() - 12), congratulation("0:30:00"));
        ASSERT_TRUE(alice.await(MSG_POINTS, m, 3000));
    }
    ASSERT_TRUE(restart());

    ZubClient carl;
    ASSERT_TRUE(loginAs(carl, "Carl").ok);
    carl.setAutoPong(true);
    std::vector<std::string> lines = joinHighScores(carl);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[4], "Race 4 : 1:01:00 by 'Alice' on WRC       ");
    // A worse report does not replace the loaded record.
    ASSERT_TRUE(carl.send(highScores({{3, 62000, "Carl", 0}}, "slow")));
    EXPECT_EQ(joinHighScores(carl)[4], "Race 4 : 1:01:00 by 'Alice' on WRC       ");

    // The loaded lap record stands against an equal lap and falls to a better one.
    ASSERT_NE(makeRoom({&carl}, REVERSE_TRACK2), 0u);
    chooseVehicle(carl, 11);
    ASSERT_TRUE(race({&carl}, {{90000, 30000, 0, 0}}));
    Message m;
    ASSERT_TRUE(carl.await(MSG_POINTS, m, 3000));
    EXPECT_FALSE(carl.await(MSG_CHAT_TEXT, m, 300));
    ASSERT_TRUE(race({&carl}, {{90000, 29990, 0, 0}}));
    ASSERT_TRUE(carl.await(MSG_CHAT_TEXT, m, 3000));
    EXPECT_EQ(m.text(12, m.length() - 12), congratulation("0:29:99"));
    ASSERT_TRUE(carl.await(MSG_POINTS, m, 3000));
    std::string lap = lapFileWith(6, 5, 29990);
    ASSERT_EQ(lap.size(), 2240u);
    EXPECT_EQ(le32(lap, lapOffset(6, 5)), 29990u);
    EXPECT_EQ(lap.substr(lapOffset(6, 5) + 4, 5), std::string("Carl\0", 5));
}

TEST_F(RecordsLive, RaceEndGivesRanksPointsAndLapRecordCongratulation) {
    ASSERT_TRUE(start());
    ZubClient alice, bob, cat;
    LoginReply a = loginAs(alice, "Alice");
    LoginReply b = loginAs(bob, "Bob");
    LoginReply c = loginAs(cat, "Cat");
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    for (ZubClient* client : {&alice, &bob, &cat}) client->setAutoPong(true);
    ASSERT_NE(makeRoom({&alice, &bob, &cat}, REVERSE_TRACK2), 0u);
    chooseVehicle(alice, 10);
    chooseVehicle(bob, 11);
    chooseVehicle(cat, 0);
    Message m;
    // Everyone's choice has reached the server once the others saw it.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(alice.await(MSG_PLAYER_VEHICLE, m));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(bob.await(MSG_PLAYER_VEHICLE, m));

    // 70 s, 65 s, and no time with the smallest progress.
    ASSERT_TRUE(race({&alice, &bob, &cat}, {{70000, 30000, 2.0f, 1.0f}, {65000, 31000, 2.0f, 1.0f}, {0, 0, 0.5f, 0.25f}}));
    ASSERT_TRUE(alice.await(MSG_CHAT_TEXT, m, 3000));
    EXPECT_EQ(m.id(), a.clientId);
    EXPECT_EQ(m.length(), 68);
    EXPECT_EQ(m.text(12, 56), congratulation("0:30:00"));
    for (ZubClient* member : {&alice, &bob, &cat}) {
        ASSERT_TRUE(member->await(MSG_RACE_RANK, m, 3000));
        EXPECT_EQ(m.length(), 12);
        EXPECT_EQ(m.id(), 0x00030102u);
        ASSERT_TRUE(member->await(MSG_POINTS, m, 3000));
        EXPECT_EQ(m.id() & 0xFFFFFF, 0x010302u);
    }
    // Bob's lap was slower on the same model: no record for him.
    EXPECT_FALSE(bob.await(MSG_CHAT_TEXT, m, 300));
    EXPECT_FALSE(cat.await(MSG_CHAT_TEXT, m, 10));
    std::string lap = lapFileWith(6, 5, 30000);
    ASSERT_EQ(lap.size(), 2240u);
    EXPECT_EQ(le32(lap, lapOffset(6, 5)), 30000u);
    EXPECT_EQ(lap.substr(lapOffset(6, 5) + 4, 6), std::string("Alice\0", 6));

    // Points gather; equal times share rank 1; Bob beats Alice's lap.
    ASSERT_TRUE(race({&alice, &bob, &cat}, {{60000, 35000, 0, 0}, {60000, 29000, 0, 0}, {61000, 0, 0, 0}}));
    ASSERT_TRUE(bob.await(MSG_CHAT_TEXT, m, 3000));
    EXPECT_EQ(m.id(), b.clientId);
    EXPECT_EQ(m.text(12, 56), congratulation("0:29:00"));
    for (ZubClient* member : {&alice, &bob, &cat}) {
        ASSERT_TRUE(member->await(MSG_RACE_RANK, m, 3000));
        EXPECT_EQ(m.id(), 0x00030101u);
        ASSERT_TRUE(member->await(MSG_POINTS, m, 3000));
        EXPECT_EQ(m.id() & 0xFFFFFF, 0x020605u);
    }
    EXPECT_FALSE(alice.await(MSG_CHAT_TEXT, m, 300));
    lap = lapFileWith(6, 5, 29000);
    EXPECT_EQ(le32(lap, lapOffset(6, 5)), 29000u);
    EXPECT_EQ(lap.substr(lapOffset(6, 5) + 4, 6), std::string("Bob\0\0\0", 6));
    // The race records are not touched by a race.
    EXPECT_EQ(readFile("ZubServer.hs"), std::string(248, '\0'));
}

TEST_F(RecordsLive, StatusCommandPrintsTheFiveTexts) {
    ASSERT_TRUE(start());
    ZubClient one, two, three;
    ASSERT_TRUE(loginAs(one, "One").ok);
    ASSERT_TRUE(loginAs(two, "Two").ok);
    ASSERT_TRUE(loginAs(three, "Three").ok);
    // An info chat room made by the operator is not a chat room in the counts.
    writeFile(dir + "/news.txt", "news\n");
    ASSERT_TRUE(server.command("infochat --no-save News en news.txt"));
    Message created;
    ASSERT_TRUE(one.await(MSG_CHAT_CREATED, created, 3000));
    two.close();

    const std::regex block(
        "FPS : -?[0-9]+\n"
        "Connect: curr: 2 max: 3 total: 3\n"
        "Games: curr: 0 max: 0 total: 0\n"
        "Chats: curr: 0 max: 0 total: 0\n"
        "TCP sent:[0-9]+, recv:[0-9]+, UDP sent:0, recv:0, size:0\n");
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
        ASSERT_TRUE(server.command("status"));
        usleep(100000);
        seen = std::regex_search(server.output(), block);
    }
    EXPECT_TRUE(seen) << server.output();
}

}  // namespace
