// The end of a race: lap records and their congratulation, ranks and points,
// driven on a game room whose members talk over socket pairs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "clients/client.h"
#include "core/bytes.h"
#include "core/files.h"
#include "core/hooks.h"
#include "core/server.h"
#include "game/game.h"
#include "net/checksum.h"
#include "net/message.h"
#include "records/records.h"
#include "support/counters.h"
#include "support/files.h"
#include "support/pairs.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
    uint32_t raceTime;
    uint32_t bestLap;
    float progressA;
    float progressB;
};

struct Racer {
    const char* name;
    uint8_t vehicle;
    Result result;
    uint8_t points;
};

// Offset of a lap entry in "ZubServer.lap": 20 bytes per entry, track-mode
// t times 14 models plus model m.
size_t lapOffset(int trackMode, int model) { return 20u * static_cast<size_t>(trackMode * 14 + model); }

class RaceEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.enter("zubraceend"));
        ryServerStateReset();
        ASSERT_TRUE(ryClientPoolCreate(8));
        ASSERT_TRUE(ryGamePoolCreate(4));
    }
    void TearDown() override {
        for (int fd : peers) close(fd);
        for (Client* c : clients)
            if (c->channel.socket >= 0) close(c->channel.socket);
        ryServerStateReset();
        ASSERT_TRUE(folder.leave());
        folder.remove();
    }

    // A logged-in client whose sends arrive on peers[index].
    Client* addClient(const char* name) {
        int peer = -1;
        Client* c = pairedClient(name, CLIENT_ENDING, &peer);
        clients.push_back(c);
        peers.push_back(peer);
        return c;
    }

    // A room in Results whose members all reported their finish.
    GameRoom* makeRoom(const uint8_t settings[4], const std::vector<Racer>& racers) {
        auto* room = reinterpret_cast<GameRoom*>(ryPoolAdd(&gamePool, "Track"));
        std::memcpy(room->raceSettings, settings, 4);
        room->roomState = ROOM_RESULTS;
        room->maxPlayers = 4;
        for (const Racer& r : racers) {
            Client* c = addClient(r.name);
            int k = room->memberCount++;
            room->members[k] = c;
            c->room = &room->header;
            room->vehicle[k] = r.vehicle;
            room->results[k] = RaceResult{r.result.raceTime, r.result.bestLap, r.result.progressA, r.result.progressB};
            room->points[k] = r.points;
        }
        return room;
    }

    // Every whole message waiting on a member's side, in order.
    std::vector<Bytes> received(size_t member) { return receivedMessages(peers.at(member)); }

    TempFolder folder;
    std::vector<Client*> clients;
    std::vector<int> peers;
};

const uint8_t FORWARD_TRACK0[4] = {0, 0, 0, 0};
const uint8_t REVERSE_TRACK2[4] = {0, 0x08, 0, 2};

// --- Ranks and points ------------------------------------------------------

struct RankCase {
    const char* what;
    std::vector<Result> results;
    std::vector<uint8_t> pointsBefore;
    std::vector<uint8_t> ranks;
    std::vector<uint8_t> pointsAfter;
};
void PrintTo(const RankCase& c, std::ostream* out) { *out << c.what; }

class RaceRanks : public RaceEnd, public ::testing::WithParamInterface<RankCase> {};

TEST_P(RaceRanks, RanksAndPointsGoToEveryMember) {
    const RankCase& c = GetParam();
    std::vector<Racer> racers;
    const char* names[4] = {"Ann", "Ben", "Cid", "Dee"};
    for (size_t k = 0; k < c.results.size(); ++k) racers.push_back({names[k], 0, c.results[k], c.pointsBefore[k]});
    GameRoom* room = makeRoom(FORWARD_TRACK0, racers);
    ryRecordsRaceFinished(room);

    uint32_t rankValue = 0, pointsValue = 0, pointsMask = 0;
    for (size_t k = 0; k < c.ranks.size(); ++k) {
        rankValue |= static_cast<uint32_t>(c.ranks[k]) << (8 * k);
        pointsValue |= static_cast<uint32_t>(c.pointsAfter[k]) << (8 * k);
        pointsMask |= 0xFFu << (8 * k);  // bytes of absent positions mean nothing
    }
    for (size_t k = 0; k < c.results.size(); ++k) {
        EXPECT_EQ(room->points[k], c.pointsAfter[k]) << "position " << k;
        std::vector<Bytes> got = received(k);
        ASSERT_EQ(got.size(), 2u) << "position " << k;
        EXPECT_EQ(ryMsgType(got[0].data()), MSG_RACE_RANK);
        EXPECT_EQ(ryMsgLength(got[0].data()), 12);
        EXPECT_EQ(ryMsgId(got[0].data()), rankValue) << "position " << k;
        EXPECT_EQ(ryMsgType(got[1].data()), MSG_POINTS);
        EXPECT_EQ(ryMsgLength(got[1].data()), 12);
        EXPECT_EQ(ryMsgId(got[1].data()) & pointsMask, pointsValue) << "position " << k;
    }
    // No lap was driven, so no lap record and no file.
    EXPECT_FALSE(fileExists("ZubServer.lap"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaceRanks,
    ::testing::Values(
        // 70 s, 65 s, and one without a time whose sum is the smallest.
        RankCase{"timed_then_untimed",
                 {{70000, 0, 3.0f, 1.0f}, {65000, 0, 3.0f, 1.0f}, {0, 0, 1.0f, 0.5f}},
                 {10, 20, 30},
                 {2, 1, 3},
                 {12, 23, 31}},
        RankCase{"equal_times_share_and_skip",
                 {{60000, 0, 0, 0}, {60000, 0, 0, 0}, {61000, 0, 0, 0}},
                 {0, 0, 0},
                 {1, 1, 3},
                 {3, 3, 1}},
        // Rank 4 gains nothing; points are a byte and wrap.
        RankCase{"four_members_points_wrap",
                 {{50000, 0, 0, 0}, {51000, 0, 0, 0}, {52000, 0, 0, 0}, {53000, 0, 0, 0}},
                 {255, 254, 7, 9},
                 {1, 2, 3, 4},
                 {2, 0, 8, 9}},
        // Race times compare unsigned: a high-bit time is the slowest.
        RankCase{"unsigned_times", {{0x80000000u, 0, 0, 0}, {1000, 0, 0, 0}}, {0, 0}, {2, 1}, {2, 3}},
        // Without a time, only the sums count, those of timed members included.
        RankCase{"untimed_against_all_sums",
                 {{70000, 0, 0.5f, 0.5f}, {0, 0, 4.0f, 1.0f}, {0, 0, 1.5f, 0.5f}},
                 {0, 0, 0},
                 {1, 1, 2},
                 {3, 3, 2}},
        // The sum of both progress values decides, not the first alone.
        RankCase{"progress_sum", {{0, 0, 0.5f, 0.25f}, {0, 0, 0.7f, 0.0f}}, {0, 0}, {1, 2}, {3, 2}},
        RankCase{"equal_sums_share", {{0, 0, 2.0f, 1.0f}, {0, 0, 1.0f, 2.0f}}, {0, 0}, {1, 1}, {3, 3}},
        RankCase{"alone", {{0, 0, 0, 0}}, {5}, {1}, {8}}),
    [](const ::testing::TestParamInfo<RankCase>& info) { return std::string(info.param.what); });

TEST_F(RaceEnd, PointsGatherFromRaceToRace) {
    GameRoom* room = makeRoom(FORWARD_TRACK0, {{"Ann", 0, {70000, 0, 0, 0}, 0}, {"Ben", 0, {65000, 0, 0, 0}, 0}});
    ryRecordsRaceFinished(room);
    room->results[0] = RaceResult{60000, 0, 0, 0};
    room->results[1] = RaceResult{66000, 0, 0, 0};
    ryRecordsRaceFinished(room);
    EXPECT_EQ(room->points[0], 5);
    EXPECT_EQ(room->points[1], 5);
    std::vector<Bytes> got = received(1);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(ryMsgId(got[1].data()) & 0xFFFF, 0x0302u);
    EXPECT_EQ(ryMsgId(got[3].data()) & 0xFFFF, 0x0505u);
}

// --- Lap records -----------------------------------------------------------

std::string congratulation(const char* time) {
    return std::string("Congratulation ! You've made a new BEST LAP !!! ") + time;
}

void expectCongratulation(const Bytes& msg, uint32_t clientId, const char* time, uint16_t length) {
    ASSERT_EQ(ryMsgType(msg.data()), MSG_CHAT_TEXT);
    ASSERT_EQ(ryMsgLength(msg.data()), length);
    ASSERT_EQ(msg.size(), length);
    EXPECT_EQ(ryMsgId(msg.data()), clientId);
    std::string text = congratulation(time);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.data()) + 12, text.size()), text);
    for (size_t i = 12 + text.size(); i < length; ++i) EXPECT_EQ(msg[i], 0) << "byte " << i;
}

TEST_F(RaceEnd, FirstLapRecordCongratulatesAndWritesTheLapFile) {
    GameRoom* room = makeRoom(REVERSE_TRACK2, {{"Alice", 10, {90000, 83456, 0, 0}, 0}});
    ryRecordsRaceFinished(room);

    std::vector<Bytes> got = received(0);
    ASSERT_EQ(got.size(), 3u);
    // 12 + 55 characters + terminator = 68, already a multiple of 4.
    expectCongratulation(got[0], clients[0]->header.id, "1:23:45", 68);
    EXPECT_EQ(ryMsgType(got[1].data()), MSG_RACE_RANK);
    EXPECT_EQ(ryMsgType(got[2].data()), MSG_POINTS);

    std::string lap = readFile("ZubServer.lap");
    ASSERT_EQ(lap.size(), 2240u);
    std::string expected(2240, '\0');
    size_t at = lapOffset(6, 5);
    for (int i = 0; i < 4; ++i) expected[at + i] = static_cast<char>((83456u >> (8 * i)) & 0xFF);
    expected.replace(at + 4, 5, "Alice");
    EXPECT_EQ(lap, expected);
    // Only the lap table is written at the end of a race.
    EXPECT_FALSE(fileExists("ZubServer.hs"));
    EXPECT_FALSE(fileExists("ZubHighScores.txt"));
    EXPECT_FALSE(fileExists("ZubHighScores.cht"));
}

TEST_F(RaceEnd, CongratulationLengthRoundsUpWithZeroBytes) {
    // "10:00:00": 12 + 56 + 1 = 69, rounded up to 72.
    GameRoom* room = makeRoom(FORWARD_TRACK0, {{"Alice", 0, {0, 600000, 0, 0}, 0}});
    ryRecordsRaceFinished(room);
    std::vector<Bytes> got = received(0);
    ASSERT_EQ(got.size(), 3u);
    expectCongratulation(got[0], clients[0]->header.id, "10:00:00", 72);
}

// Which lap entry a race uses: track number from byte 3 without bit 7, plus
// 4 when bit 3 of byte 1 is set; the model is the vehicle index halved.
// Tracks above 3 and vehicles above 27 have no entry and set no record.
struct TrackModeCase {
    const char* what;
    uint8_t settings[4];
    uint8_t vehicle;
    int trackMode;  // -1: no entry
    int model;
};
void PrintTo(const TrackModeCase& c, std::ostream* out) { *out << c.what; }

class LapEntry : public RaceEnd, public ::testing::WithParamInterface<TrackModeCase> {};

TEST_P(LapEntry, RecordGoesToTheEntryOfTrackModeAndModel) {
    const TrackModeCase& c = GetParam();
    GameRoom* room = makeRoom(c.settings, {{"Alice", c.vehicle, {80000, 45000, 0, 0}, 0}});
    ryRecordsRaceFinished(room);

    std::vector<Bytes> got = received(0);
    std::string table(reinterpret_cast<const char*>(lapRecords), LAP_RECORDS_SIZE);
    std::string expected(2240, '\0');
    if (c.trackMode >= 0) {
        size_t at = lapOffset(c.trackMode, c.model);
        for (int i = 0; i < 4; ++i) expected[at + i] = static_cast<char>((45000u >> (8 * i)) & 0xFF);
        expected.replace(at + 4, 5, "Alice");
        ASSERT_EQ(got.size(), 3u);
        expectCongratulation(got[0], clients[0]->header.id, "0:45:00", 68);
        EXPECT_EQ(readFile("ZubServer.lap"), expected);
    } else {
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(ryMsgType(got[0].data()), MSG_RACE_RANK);
        EXPECT_FALSE(fileExists("ZubServer.lap"));
    }
    EXPECT_EQ(table, expected);
    EXPECT_EQ(ryMsgId(got[got.size() - 2].data()) & 0xFF, 1u);
    EXPECT_EQ(room->points[0], 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LapEntry,
    ::testing::Values(TrackModeCase{"reverse_track2", {0, 0x08, 0, 2}, 10, 6, 5},
                      TrackModeCase{"forward_track2_odd_vehicle", {0, 0x00, 0, 2}, 11, 2, 5},
                      TrackModeCase{"only_bit3_means_reverse", {0xFF, 0xF7, 0xFF, 0x81}, 0, 1, 0},
                      TrackModeCase{"bit7_of_track_ignored", {0, 0x08, 0, 0x83}, 27, 7, 13},
                      TrackModeCase{"first_entry", {0, 0, 0, 0}, 1, 0, 0},
                      TrackModeCase{"track4_no_record", {0, 0, 0, 4}, 0, -1, 0},
                      TrackModeCase{"track127_reverse_no_record", {0, 0x08, 0, 0x7F}, 0, -1, 0},
                      TrackModeCase{"vehicle28_no_record", {0, 0x08, 0, 3}, 28, -1, 0},
                      TrackModeCase{"vehicle255_no_record", {0, 0, 0, 0}, 255, -1, 0}),
    [](const ::testing::TestParamInfo<TrackModeCase>& info) { return std::string(info.param.what); });

// Members are taken in position order against the entry as it stands.
struct SharedModelCase {
    const char* what;
    uint8_t vehicles[2];
    uint32_t laps[2];
    bool congratulated[2];
    int holder;  // position whose name the entry keeps
};
void PrintTo(const SharedModelCase& c, std::ostream* out) { *out << c.what; }

class LapSharedModel : public RaceEnd, public ::testing::WithParamInterface<SharedModelCase> {};

TEST_P(LapSharedModel, LaterMemberMustBeatTheLapJustSet) {
    const SharedModelCase& c = GetParam();
    GameRoom* room = makeRoom(REVERSE_TRACK2, {{"Ann", c.vehicles[0], {70000, c.laps[0], 0, 0}, 0},
                                               {"Ben", c.vehicles[1], {71000, c.laps[1], 0, 0}, 0}});
    ryRecordsRaceFinished(room);
    for (int k = 0; k < 2; ++k) {
        std::vector<Bytes> got = received(k);
        ASSERT_EQ(got.size(), c.congratulated[k] ? 3u : 2u) << "position " << k;
        if (c.congratulated[k]) {
            EXPECT_EQ(ryMsgType(got[0].data()), MSG_CHAT_TEXT);
            EXPECT_EQ(ryMsgId(got[0].data()), clients[k]->header.id);
        }
    }
    size_t at = lapOffset(6, 5);
    EXPECT_EQ(ryLoad32(lapRecords, at), c.laps[c.holder]);
    EXPECT_STREQ(reinterpret_cast<const char*>(lapRecords + at + 4), c.holder == 0 ? "Ann" : "Ben");
    EXPECT_EQ(readFile("ZubServer.lap"), std::string(reinterpret_cast<const char*>(lapRecords), LAP_RECORDS_SIZE));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LapSharedModel,
    ::testing::Values(SharedModelCase{"second_beats_first", {10, 11}, {50000, 49000}, {true, true}, 1},
                      SharedModelCase{"second_slower", {11, 10}, {49000, 50000}, {true, false}, 0},
                      SharedModelCase{"equal_laps_earlier_keeps", {10, 11}, {50000, 50000}, {true, false}, 0},
                      SharedModelCase{"first_without_lap", {10, 10}, {0, 52000}, {false, true}, 1}),
    [](const ::testing::TestParamInfo<SharedModelCase>& info) { return std::string(info.param.what); });

// An existing record falls only to a smaller lap (unsigned); the file is
// rewritten only then, with the rest of the loaded table intact.
TEST_F(RaceEnd, ExistingRecordFallsOnlyToASmallerLap) {
    std::string file(2240, '\0');
    auto putEntry = [&](size_t at, uint32_t lap, const char* name) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((lap >> (8 * i)) & 0xFF);
        file.replace(at + 4, std::strlen(name), name);
    };
    putEntry(lapOffset(6, 5), 40000, "Old");
    putEntry(lapOffset(0, 0), 12345, "Keep");
    std::ofstream("ZubServer.lap", std::ios::binary) << file;
    ryRecordsLoad();
    unlink("ZubServer.lap");

    struct Attempt {
        uint32_t lap;
        bool falls;
    } attempts[] = {{40000, false}, {0x80000000u, false}, {0, false}, {39999, true}};
    for (const Attempt& a : attempts) {
        GameRoom* room = makeRoom(REVERSE_TRACK2, {{"New", 10, {70000, a.lap, 0, 0}, 0}});
        ryRecordsRaceFinished(room);
        std::vector<Bytes> got = received(peers.size() - 1);
        ASSERT_EQ(got.size(), a.falls ? 3u : 2u) << a.lap;
        EXPECT_EQ(fileExists("ZubServer.lap"), a.falls) << a.lap;
        ryGameDelete(room);
    }
    putEntry(lapOffset(6, 5), 39999, "New");
    EXPECT_EQ(readFile("ZubServer.lap"), file);
}

// A member whose congratulation cannot be sent is cut off; the others still
// get their ranks and points.
TEST_F(RaceEnd, FailedCongratulationDisconnectsOnlyThatMember) {
    GameRoom* room = makeRoom(REVERSE_TRACK2, {{"Gone", 10, {70000, 30000, 0, 0}, 0}, {"Stay", 0, {65000, 0, 0, 0}, 0}});
    close(peers[0]);
    peers[0] = -1;
    ryRecordsRaceFinished(room);
    EXPECT_EQ(clients[0]->clientState, CLIENT_DISCONNECTING);
    EXPECT_EQ(clients[1]->clientState, CLIENT_ENDING);
    std::vector<Bytes> got = received(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ryMsgId(got[0].data()), 0x0102u);
    EXPECT_EQ(ryMsgId(got[1].data()) & 0xFFFF, 0x0302u);
    // The record itself was set before the send.
    EXPECT_EQ(ryLoad32(lapRecords, lapOffset(6, 5)), 30000u);
}

// A race-record file that could not be written goes with the next lap
// record's save: the record kept in memory reaches the disk. Once written,
// a lap record alone writes only the lap file again.
TEST_F(RaceEnd, ARecordFileThatFailedIsWrittenWithTheNextLapRecord) {
    ryStore32(raceRecords, raceBestTimeAt(1), 75000);
    ryFilesFailAt(FileOp::Rename, 1, ENOSPC);
    ryRecordsSaveAll(0);
    ryFilesClearFaults();
    ASSERT_FALSE(fileExists(RACE_RECORDS_FILE));

    GameRoom* room = makeRoom(REVERSE_TRACK2, {{"New", 10, {70000, 39999, 0, 0}, 0}});
    ryRecordsRaceFinished(room);
    ryGameDelete(room);
    const std::string written = readFile(RACE_RECORDS_FILE);
    ASSERT_EQ(written.size(), RACE_RECORDS_SIZE);
    EXPECT_EQ(ryLoad32(reinterpret_cast<const uint8_t*>(written.data()), raceBestTimeAt(1)), 75000u);

    ASSERT_EQ(unlink(RACE_RECORDS_FILE), 0);
    room = makeRoom(REVERSE_TRACK2, {{"New", 10, {70000, 39000, 0, 0}, 0}});
    ryRecordsRaceFinished(room);
    ryGameDelete(room);
    EXPECT_FALSE(fileExists(RACE_RECORDS_FILE));
    EXPECT_TRUE(fileExists(LAP_RECORDS_FILE));
}

// Each best lap set counts once, the one a later member beats in the same
// race too; the disconnection of a member whose congratulation fails
// counts as a send error.
TEST_F(RaceEnd, EveryBestLapSetCountsOnce) {
    struct Row {
        const char* what;
        uint8_t vehicles[2];
        uint32_t laps[2];
        uint64_t set;
    };
    const Row rows[] = {
        {"second beats first", {10, 11}, {50000, 49000}, 2},
        {"second slower", {12, 13}, {49000, 50000}, 1},
        {"no laps", {4, 6}, {0, 0}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        GameRoom* room = makeRoom(REVERSE_TRACK2, {{"Ann", r.vehicles[0], {70000, r.laps[0], 0, 0}, 0},
                                                   {"Ben", r.vehicles[1], {71000, r.laps[1], 0, 0}, 0}});
        Counters expected = Counters::now();
        expected.lapRecords += r.set;
        ryRecordsRaceFinished(room);
        EXPECT_EQ(Counters::now(), expected);
        ryGameDelete(room);
    }
    // The pool holds eight clients: seven are used by now.
    GameRoom* room = makeRoom(FORWARD_TRACK0, {{"Gone", 10, {70000, 30000, 0, 0}, 0}});
    close(peers.back());
    peers.back() = -1;
    Counters expected = Counters::now();
    expected.lapRecords++;
    expected.disconnects[DISCONNECT_SEND_ERROR]++;
    ryRecordsRaceFinished(room);
    EXPECT_EQ(clients.back()->clientState, CLIENT_DISCONNECTING);
    EXPECT_EQ(Counters::now(), expected);
}

}  // namespace
