// Races end to end: ready, launch, loading, the start, finishes, the results,
// keep-alive pings around a race, and the in-race UDP timeout.
#include <chrono>
#include <thread>

#include "net/checksum.h"
#include "support/racing.h"

namespace {

// Message types in arrival order, so a whole settle can be compared with one vector.
std::vector<uint16_t> types(const Seen& seen) {
    std::vector<uint16_t> t;
    for (const auto& m : seen) t.push_back(m.type());
    return t;
}

// The room-state message is exactly 16 bytes: the id field carries the room id, byte 12 the state,
// and bytes 13 to 15 are zero. The size is ASSERTed first so the byte reads stay in range.
void expectState(const Message& m, uint32_t roomId, uint8_t state) {
    EXPECT_EQ(m.type(), MSG_GAME_STATE);
    ASSERT_EQ(m.bytes.size(), 16u);
    EXPECT_EQ(m.length(), 16);
    EXPECT_EQ(m.id(), roomId);
    EXPECT_EQ(m.u8(12), state);
    EXPECT_EQ(m.u8(13), 0);
    EXPECT_EQ(m.u8(14), 0);
    EXPECT_EQ(m.u8(15), 0);
    EXPECT_TRUE(checksumValid(m));
}

// A launch whose bytes that the server passes on without reading them
// stand out.
std::vector<uint8_t> markedLaunchMsg(uint8_t racers) {
    // Bytes 12 to 19 get 0xA0 plus their index (byte 12 is 0xAC) before byte 14 is set to the
    // racer count, so comparing what others receive with stamped(launch) shows any byte the server
    // changed.
    auto m = buildMessage(MSG_RACE_LAUNCH, 20, 0);
    for (size_t i = 12; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0xA0 + i);
    m[14] = racers;
    return m;
}

// A finish with a value the server does not read in its first field.
std::vector<uint8_t> markedFinishMsg(uint32_t raceTime, uint32_t bestLap, float progressA, float progressB) {
    auto m = finishMsg(raceTime, bestLap, progressA, progressB);
    // The first field, which the server does not read, gets 0x5A5A5A5A so the passed-on finish can
    // be told apart from one the server rebuilt.
    put32(m, 12, 0x5A5A5A5Au);
    return m;
}

std::vector<uint8_t> filledDynamicsMsg(uint32_t senderId, uint32_t race, uint32_t sequence) {
    auto m = dynamicsMsg(senderId, race, sequence, 44);
    // Payload bytes are i*13+sequence cut to a byte (byte 20 with sequence 1 is 261, so 5), so
    // datagrams with different sequences differ throughout.
    for (size_t i = 20; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 13 + sequence);
    return m;
}

class RaceLive : public RaceServer {
protected:
    // gather(), then everyone's stream read up to here.
    uint32_t gatherSettled(const std::vector<Racer*>& members, const std::vector<Racer*>& outsiders = {}) {
        // gather() returns 0 on failure; draining every stream afterwards means each test sees
        // only what its own messages cause.
        uint32_t roomId = gather(members, outsiders);
        if (roomId == 0) return 0;
        for (Racer* r : members) settle(*r);
        for (Racer* r : outsiders) settle(*r);
        return roomId;
    }

    Message roomInfo(Racer& p, uint32_t roomId) {
        // Settling first keeps an earlier info reply from being taken for the answer to this
        // request.
        settle(p);
        Message info;
        p.tcp.sendStandard(MSG_GAME_INFO, roomId);
        EXPECT_TRUE(p.tcp.await(MSG_GAME_INFO, info));
        return info;
    }

    // members[0] launches for all; everyone reports loaded and gets the go.
    void startRace(const std::vector<Racer*>& members, uint32_t expectedRace) {
        // The launch names every member as a racer, so nobody is left out and the start waits on
        // all of them.
        startRaceWith(members, expectedRace, markedLaunchMsg(static_cast<uint8_t>(members.size())));
    }
};

TEST_F(RaceLive, ReadyIsPassedOnToTheOtherMembersAndALaunchFollows) {
    ASSERT_TRUE(start());
    Racer a, b, c, outsider;
    uint32_t roomId = gatherSettled({&a, &b, &c}, {&outsider});
    ASSERT_NE(roomId, 0u);

    // A 16-byte ready message from b; the server passes it to the other members unchanged apart
    // from the stamp.
    auto ready = buildMessage(MSG_PLAYER_READY, 16, 0);
    put32(ready, 12, 0xCAFEF00Du);  // passed on unread
    ASSERT_TRUE(b.tcp.send(ready));
    EXPECT_TRUE(settle(b).empty());
    for (Racer* other : {&a, &c}) {
        Seen seen = settle(*other);
        ASSERT_EQ(types(seen), std::vector<uint16_t>{MSG_PLAYER_READY}) << other->name;
        EXPECT_EQ(seen[0].bytes, stamped(ready));
    }
    EXPECT_TRUE(settle(outsider).empty());

    // Member entries are 40 bytes starting at byte 20 and byte 37 of each is the ready flag: only
    // the second member, b, is set.
    Message info = roomInfo(a, roomId);
    EXPECT_EQ(info.u8(20 + 40 * 0 + 37), 0);
    EXPECT_EQ(info.u8(20 + 40 * 1 + 37), 1);
    EXPECT_EQ(info.u8(20 + 40 * 2 + 37), 0);

    // The ready member is launched, loads and starts like the others.
    ASSERT_TRUE(b.tcp.send(markedLaunchMsg(3)));
    settle(b);
    for (Racer* p : {&a, &b, &c}) ASSERT_TRUE(p->tcp.sendStandard(MSG_RACE_LOADED, 0));
    for (Racer* p : {&a, &b, &c}) {
        Message go;
        ASSERT_TRUE(p->tcp.await(MSG_RACE_GO, go)) << p->name;
        expectStandard(go, MSG_RACE_GO, 1);
    }
}

class RaceLaunchLive : public RaceLive {
protected:
    // A room of three and an outsider; the second member launches the race
    // for two; the first two report loaded.
    void launchTwoOfThree() {
        ASSERT_TRUE(start());
        roomId = gatherSettled({&a, &b, &c}, {&outsider});
        ASSERT_NE(roomId, 0u);

        auto launch = markedLaunchMsg(2);
        ASSERT_TRUE(b.tcp.send(launch));
        Seen byLauncher = settle(b);
        Seen byFirst = settle(a);
        Seen byThird = settle(c);
        Seen byOutsider = settle(outsider);

        ASSERT_EQ(types(byFirst), (std::vector<uint16_t>{MSG_RACE_LAUNCH, MSG_GAME_STATE}));
        EXPECT_EQ(byFirst[0].bytes, stamped(launch));
        expectState(byFirst[1], roomId, ROOM_LOADING_STATE);

        ASSERT_EQ(types(byLauncher), std::vector<uint16_t>{MSG_GAME_STATE});
        expectState(byLauncher[0], roomId, ROOM_LOADING_STATE);

        ASSERT_EQ(types(byThird), (std::vector<uint16_t>{MSG_KICK, MSG_GAME_STATE}));
        expectStandard(byThird[0], MSG_KICK, 0);
        expectState(byThird[1], roomId, ROOM_LOADING_STATE);

        ASSERT_EQ(types(byOutsider), std::vector<uint16_t>{MSG_GAME_STATE});
        expectState(byOutsider[0], roomId, ROOM_LOADING_STATE);

        ASSERT_TRUE(a.tcp.sendStandard(MSG_RACE_LOADED, 0));
        ASSERT_TRUE(b.tcp.sendStandard(MSG_RACE_LOADED, 0));
        // Both settles end after a whole pass of the room service: had the
        // race started, the go would be among what they saw.
        EXPECT_TRUE(settle(a).empty());
        EXPECT_TRUE(settle(b).empty());
        EXPECT_TRUE(settle(c).empty());
        Message info = roomInfo(outsider, roomId);
        EXPECT_EQ(info.u8(14), 3);
        EXPECT_EQ(info.u8(15), ROOM_LOADING_STATE);
    }

    // Loading is 1; the tests below see 2 once the go is sent, 3 after the first finish and 0 when
    // the last finish returns the room to choosing.
    static constexpr uint8_t ROOM_LOADING_STATE = 1;
    Racer a, b, c, outsider;
    uint32_t roomId = 0;
};

TEST_F(RaceLaunchLive, LeftOutMemberHoldsTheStartUntilItReportsLoaded) {
    launchTwoOfThree();
    if (HasFatalFailure()) return;
    // The left-out member's loaded report is the last one missing, so it releases the go with race
    // number 1 to all three, followed by state 2.
    ASSERT_TRUE(c.tcp.sendStandard(MSG_RACE_LOADED, 0));
    Seen byThird = settle(c);
    ASSERT_EQ(types(byThird), (std::vector<uint16_t>{MSG_RACE_GO, MSG_GAME_STATE}));
    expectStandard(byThird[0], MSG_RACE_GO, 1);
    expectState(byThird[1], roomId, 2);
    for (Racer* p : {&a, &b}) {
        Seen seen = settle(*p);
        ASSERT_EQ(types(seen), (std::vector<uint16_t>{MSG_RACE_GO, MSG_GAME_STATE})) << p->name;
        expectStandard(seen[0], MSG_RACE_GO, 1);
        expectState(seen[1], roomId, 2);
    }
    Seen byOutsider = settle(outsider);
    ASSERT_EQ(types(byOutsider), std::vector<uint16_t>{MSG_GAME_STATE});
    expectState(byOutsider[0], roomId, 2);
}

TEST_F(RaceLaunchLive, LeftOutMemberHoldsTheStartUntilItLeaves) {
    launchTwoOfThree();
    if (HasFatalFailure()) return;
    // Leaving instead of loading also releases the start: the leaver, now outside the room, gets
    // only the state message, while a and b get the leave notices before the go.
    ASSERT_TRUE(c.tcp.sendStandard(MSG_GAME_LEAVE, 0));
    Seen byLeaver = settle(c);
    ASSERT_EQ(types(byLeaver), std::vector<uint16_t>{MSG_GAME_STATE});
    expectState(byLeaver[0], roomId, 2);
    for (Racer* p : {&a, &b}) {
        Seen seen = settle(*p);
        ASSERT_EQ(types(seen), (std::vector<uint16_t>{MSG_GAME_LEFT, MSG_GAME_LEAVE, MSG_RACE_GO, MSG_GAME_STATE}))
            << p->name;
        expectStandard(seen[0], MSG_GAME_LEFT, roomId);
        expectStandard(seen[1], MSG_GAME_LEAVE, c.id);
        expectStandard(seen[2], MSG_RACE_GO, 1);
        expectState(seen[3], roomId, 2);
    }
    Seen byOutsider = settle(outsider);
    ASSERT_EQ(types(byOutsider), (std::vector<uint16_t>{MSG_GAME_LEFT, MSG_GAME_STATE}));
    expectState(byOutsider[1], roomId, 2);
}

TEST_F(RaceLive, LaunchForNobodyTellsEveryMemberAndStillLoads) {
    ASSERT_TRUE(start());
    Racer a, b;
    uint32_t roomId = gatherSettled({&a, &b});
    ASSERT_NE(roomId, 0u);
    // A launch for zero racers leaves everyone out: both members, the launcher included, get a
    // kick with id 0, and the room still moves to loading.
    ASSERT_TRUE(a.tcp.send(markedLaunchMsg(0)));
    for (Racer* p : {&a, &b}) {
        Seen seen = settle(*p);
        ASSERT_EQ(types(seen), (std::vector<uint16_t>{MSG_KICK, MSG_GAME_STATE})) << p->name;
        expectStandard(seen[0], MSG_KICK, 0);
        expectState(seen[1], roomId, 1);
    }
}

// Three racers finish: 70 s, 65 s and one without a race time.
TEST_F(RaceLive, FinishesLeadToResultsRanksPointsAndChoosing) {
    ASSERT_TRUE(start());
    Racer a, b, c, outsider;
    uint32_t roomId = gatherSettled({&a, &b, &c}, {&outsider});
    ASSERT_NE(roomId, 0u);
    // a is marked ready before the race, so the info check below can show that the first finish
    // cleared the flag.
    ASSERT_TRUE(a.tcp.send(buildMessage(MSG_PLAYER_READY, 12, 0)));
    ASSERT_NO_FATAL_FAILURE(startRace({&a, &b, &c}, 1));
    settle(outsider);

    // a finishes first in 70 s: a gets only the new state 3, b and c get the finish passed on and
    // the state, and the outsider the state.
    auto finishA = markedFinishMsg(70000, 0, 3.0f, 0.5f);
    ASSERT_TRUE(a.tcp.send(finishA));
    Seen seen = settle(a);
    ASSERT_EQ(types(seen), std::vector<uint16_t>{MSG_GAME_STATE});
    expectState(seen[0], roomId, 3);
    for (Racer* p : {&b, &c}) {
        seen = settle(*p);
        ASSERT_EQ(types(seen), (std::vector<uint16_t>{MSG_RACE_FINISH, MSG_GAME_STATE})) << p->name;
        EXPECT_EQ(seen[0].bytes, stamped(finishA));
        expectState(seen[1], roomId, 3);
    }
    seen = settle(outsider);
    ASSERT_EQ(types(seen), std::vector<uint16_t>{MSG_GAME_STATE});
    expectState(seen[0], roomId, 3);

    // The first finish cleared every ready flag.
    Message info = roomInfo(outsider, roomId);
    EXPECT_EQ(info.u8(15), 3);
    EXPECT_EQ(info.u8(20 + 37), 0);

    // Racers still on the track are no longer passed on.
    ASSERT_TRUE(c.udp.send(filledDynamicsMsg(c.id, 1, 1), udpPort));
    Message notRacing;
    ASSERT_TRUE(c.udp.next(notRacing));
    EXPECT_EQ(notRacing.type(), MSG_NOT_RACING);
    EXPECT_EQ(notRacing.u32(12), 1u);
    EXPECT_TRUE(a.udp.silentFor(100));
    EXPECT_TRUE(b.udp.silentFor(0));

    // A later finish is passed on without a further room state.
    auto finishB = markedFinishMsg(65000, 0, 3.0f, 0.5f);
    // b's finish in 65 s is only passed on; the state stays 3, so no room-state message is sent.
    ASSERT_TRUE(b.tcp.send(finishB));
    EXPECT_TRUE(settle(b).empty());
    for (Racer* p : {&a, &c}) {
        seen = settle(*p);
        ASSERT_EQ(types(seen), std::vector<uint16_t>{MSG_RACE_FINISH}) << p->name;
        EXPECT_EQ(seen[0].bytes, stamped(finishB));
    }
    EXPECT_TRUE(settle(outsider).empty());

    // The last finish: ranks 2, 1, 3 and points 2, 3, 1, then Choosing.
    auto finishC = markedFinishMsg(0, 0, 1.0f, 0.25f);
    // With no race time c ranks last. Rank bytes per member: a 0x02, b 0x01, c 0x03, giving
    // 0x00030102; points a 2, b 3, c 1, giving 0x00010302 in the low 24 bits. c gets no copy of
    // its own finish, hence the index offset.
    ASSERT_TRUE(c.tcp.send(finishC));
    for (Racer* p : {&c, &a, &b}) {
        seen = settle(*p);
        std::vector<uint16_t> expected{MSG_RACE_RANK, MSG_POINTS, MSG_GAME_STATE};
        if (p != &c) expected.insert(expected.begin(), MSG_RACE_FINISH);
        ASSERT_EQ(types(seen), expected) << p->name;
        size_t i = p != &c ? 1 : 0;
        expectStandard(seen[i], MSG_RACE_RANK, 0x00030102u);
        EXPECT_EQ(seen[i + 1].id() & 0x00FFFFFFu, 0x00010302u);
        EXPECT_TRUE(checksumValid(seen[i + 1]));
        expectState(seen[i + 2], roomId, 0);
    }
    seen = settle(outsider);
    ASSERT_EQ(types(seen), std::vector<uint16_t>{MSG_GAME_STATE});
    expectState(seen[0], roomId, 0);

    info = roomInfo(outsider, roomId);
    EXPECT_EQ(info.u8(14), 3);
    EXPECT_EQ(info.u8(15), 0);
    // Each member entry's race time sits 20 bytes in: a's at byte 40, b's at byte 80.
    EXPECT_EQ(info.u32(20 + 20), 70000u);
    EXPECT_EQ(info.u32(60 + 20), 65000u);

    // Back to choosing: the room takes a joiner again, and dynamics are
    // answered with the number of the race just run.
    ASSERT_TRUE(c.udp.send(filledDynamicsMsg(c.id, 1, 2), udpPort));
    ASSERT_TRUE(c.udp.next(notRacing));
    EXPECT_EQ(notRacing.type(), MSG_NOT_RACING);
    EXPECT_EQ(notRacing.u32(12), 1u);
    EXPECT_TRUE(joinGameRoom(outsider.tcp, roomId));
}

TEST_F(RaceLive, KeepAlivePingsResumeWhenTheRaceIsOver) {
    ASSERT_TRUE(start());
    Racer a, b, outsider;
    uint32_t roomId = gatherSettled({&a, &b}, {&outsider});
    ASSERT_NE(roomId, 0u);
    // The first keep-alive ping of each goes unanswered, so none is pending.
    for (Racer* p : {&a, &b, &outsider}) {
        Message ping;
        // Up to 8 s is allowed for the first keep-alive ping; its id is 0.
        ASSERT_TRUE(p->tcp.await(MSG_PING, ping, 8000)) << p->name;
        EXPECT_EQ(ping.id(), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(startRace({&a, &b}, 1));
    ASSERT_TRUE(a.tcp.send(markedFinishMsg(60000, 0, 0, 0)));
    ASSERT_TRUE(b.tcp.send(markedFinishMsg(61000, 0, 0, 0)));
    // Both finish, so the race ends and both reach choosing before the pings are awaited.
    for (Racer* p : {&b, &a}) ASSERT_NO_FATAL_FAILURE(awaitChoosing(*p));
    for (Racer* p : {&a, &b}) {
        Message ping;
        ASSERT_TRUE(p->tcp.await(MSG_PING, ping, 8000)) << p->name;
        EXPECT_EQ(ping.id(), 0u);
        EXPECT_EQ(ping.length(), 16);
    }
    // The outsider's pings stay stopped: the members' came from the race end.
    Message ping;
    EXPECT_FALSE(outsider.tcp.await(MSG_PING, ping, 200));
}

TEST_F(RaceLive, FourClientsRaceAWholeRace) {
    ASSERT_TRUE(start());
    Racer p[4];
    std::vector<Racer*> racers{&p[0], &p[1], &p[2], &p[3]};
    uint32_t roomId = gatherSettled(racers);
    ASSERT_NE(roomId, 0u);

    for (uint32_t race = 1; race <= 2; ++race) {
        // Each race: p[0] launches for four, so it sees only the loading state while the others
        // also see the launch.
        ASSERT_TRUE(p[0].tcp.send(markedLaunchMsg(4)));
        for (Racer* r : racers) {
            Seen seen = settle(*r);
            ASSERT_EQ(seen.size(), r == &p[0] ? 1u : 2u) << r->name;
            expectState(seen.back(), roomId, 1);
        }
        for (Racer* r : racers) ASSERT_TRUE(r->tcp.sendStandard(MSG_RACE_LOADED, 0));
        for (Racer* r : racers) {
            Message go, state;
            ASSERT_TRUE(r->tcp.await(MSG_RACE_GO, go)) << r->name;
            expectStandard(go, MSG_RACE_GO, race);
            ASSERT_TRUE(r->tcp.await(MSG_GAME_STATE, state)) << r->name;
            expectState(state, roomId, 2);
        }

        // Each dynamics datagram reaches the three others and is not echoed to its sender within
        // 50 ms.
        for (int s = 0; s < 4; ++s) {
            auto dyn = filledDynamicsMsg(p[s].id, race, 100 + s);
            ASSERT_TRUE(p[s].udp.send(dyn, udpPort));
            ASSERT_NO_FATAL_FAILURE(expectRelayedToTheOthers(racers, s, dyn));
            EXPECT_TRUE(p[s].udp.silentFor(50));
        }

        // Finish times rise with the index, so ranks are 1 to 4 by member order: 0x04030201.
        for (int s = 0; s < 4; ++s) ASSERT_TRUE(p[s].tcp.send(markedFinishMsg(60000 + 1000 * s, 0, 0, 0)));
        for (Racer* r : racers) {
            Message rank, points;
            ASSERT_TRUE(r->tcp.await(MSG_RACE_RANK, rank)) << r->name;
            EXPECT_EQ(rank.id(), 0x04030201u);
            ASSERT_TRUE(r->tcp.await(MSG_POINTS, points)) << r->name;
            // Points 3, 2, 1, 0 per race add up across races: after race 1 the field is
            // 0x00010203, after race 2 twice that, 0x00020406.
            EXPECT_EQ(points.id(), race * 0x00010203u);
            ASSERT_NO_FATAL_FAILURE(awaitChoosing(*r));
            settle(*r);
        }
    }
}

// The in-race UDP timeout, with a short configured value.
TEST_F(RaceLive, SilentRacerIsTimedOutAndTakenOutWhileRacersThatNeverSentStay) {
    // A 400 ms UDP timeout: a sends one datagram and then nothing, so it is timed out and
    // disconnected, while b and c, who never sent, are not.
    ASSERT_TRUE(start("UDP_time_out:400\r\n"));
    Racer a, b, c, outsider;
    uint32_t roomId = gatherSettled({&a, &b, &c}, {&outsider});
    ASSERT_NE(roomId, 0u);
    ASSERT_NO_FATAL_FAILURE(startRace({&a, &b, &c}, 1));
    settle(outsider);

    ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, 1, 1), udpPort));
    EXPECT_TRUE(a.tcp.closedWithin(4000));
    for (Racer* p : {&b, &c}) {
        Message left, leave;
        ASSERT_TRUE(p->tcp.await(MSG_GAME_LEFT, left, 4000)) << p->name;
        expectStandard(left, MSG_GAME_LEFT, roomId);
        ASSERT_TRUE(p->tcp.await(MSG_GAME_LEAVE, leave)) << p->name;
        expectStandard(leave, MSG_GAME_LEAVE, a.id);
    }
    Message left;
    ASSERT_TRUE(outsider.tcp.await(MSG_GAME_LEFT, left));
    EXPECT_EQ(left.id(), roomId);

    // Three timeouts later the two who never sent a datagram still race.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (Racer* p : {&b, &c}) {
        settle(*p);
        EXPECT_FALSE(p->tcp.isClosed()) << p->name;
    }
    // Two members remain in state 2 (running), b's entry at byte 20 and c's at byte 60.
    Message info = roomInfo(outsider, roomId);
    EXPECT_EQ(info.u8(14), 2);
    EXPECT_EQ(info.u8(15), 2);
    EXPECT_EQ(info.u32(20), b.id);
    EXPECT_EQ(info.u32(60), c.id);

    std::string expected = "!!!TIMEOUT : client 'Alice' (ID=" + std::to_string(a.id) + ") UDP timeout !";
    std::string log = readFile("ryZubServerClient.log");
    size_t at = log.find(expected);
    EXPECT_NE(at, std::string::npos) << log;
    // Only one timeout line exists in the log, so Alice was timed out once and nobody else was.
    EXPECT_EQ(log.find("!!!TIMEOUT", at + 1), std::string::npos) << log;
}

TEST_F(RaceLive, UdpPingsKeepARacerInTheRace) {
    ASSERT_TRUE(start("UDP_time_out:1000\r\n"));
    Racer a, b;
    uint32_t roomId = gatherSettled({&a, &b});
    ASSERT_NE(roomId, 0u);
    ASSERT_NO_FATAL_FAILURE(startRace({&a, &b}, 1));

    // Pings for two and a half timeouts, ten per timeout.
    auto ping = buildMessage(MSG_PING, 16, a.id);
    // 25 pings 100 ms apart cover 2.5 s against a 1000 ms timeout; each is echoed, and each one
    // keeps a in the race.
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(a.udp.send(ping, udpPort));
        Message echo;
        ASSERT_TRUE(a.udp.next(echo));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(a.tcp.isClosed());
    Seen seen = settle(a);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(a.tcp.isClosed());
    // Once the pings stop, the timeout falls.
    EXPECT_TRUE(a.tcp.closedWithin(4000));
    Message leave;
    ASSERT_TRUE(b.tcp.await(MSG_GAME_LEAVE, leave, 4000));
    EXPECT_EQ(leave.id(), a.id);
}

TEST_F(RaceLive, NoRacerIsTimedOutWhenTheTimeoutIsZero) {
    // A timeout of 0 turns the in-race UDP timeout off.
    ASSERT_TRUE(start("UDP_time_out:0\r\n"));
    Racer a, b;
    uint32_t roomId = gatherSettled({&a, &b});
    ASSERT_NE(roomId, 0u);
    ASSERT_NO_FATAL_FAILURE(startRace({&a, &b}, 1));
    ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, 1, 1), udpPort));
    Message relayed;
    ASSERT_TRUE(b.udp.next(relayed));
    // Longer than the built-in 5000 ms, so a value of 0 read as "default"
    // would show.
    EXPECT_FALSE(a.tcp.closedWithin(5800));
    EXPECT_TRUE(settle(a).empty());
    EXPECT_TRUE(settle(b).empty());
    Message info = roomInfo(b, roomId);
    EXPECT_EQ(info.u8(14), 2);
    EXPECT_EQ(info.u8(15), 2);
    EXPECT_EQ(readFile("ryZubServerClient.log").find("!!!TIMEOUT"), std::string::npos);
}

}  // namespace
