// The in-race datagram relay end to end: dynamics passed on to the other
// racers, the answers to datagrams that cannot be passed on, UDP pings,
// datagrams of several messages, and who is believed to have sent one.
#include "net/checksum.h"
#include "support/racing.h"

namespace {

// MSG_NOT_RACING or MSG_RACE_ALONE: 20 bytes, the race number at 12.
void expectRaceAnswer(const Message& m, uint16_t type, uint32_t race) {
    EXPECT_EQ(m.type(), type);
    ASSERT_EQ(m.bytes.size(), 20u);
    EXPECT_EQ(m.length(), 20);
    EXPECT_EQ(m.id(), 0u);
    EXPECT_EQ(m.u32(12), race);
    EXPECT_EQ(m.u32(16), 0u);
    EXPECT_TRUE(checksumValid(m));
}

class RelayLive : public RaceServer {
protected:
    void finishRace(const std::vector<Racer*>& members) {
        for (Racer* p : members) ASSERT_TRUE(p->tcp.send(finishMsg(60000, 0, 0, 0)));
        for (Racer* p : members) {
            ASSERT_NO_FATAL_FAILURE(awaitChoosing(*p));
            settle(*p);
        }
    }

    // The next datagram `to` receives is the dynamics message `sent`.
    void expectNext(Racer& to, const std::vector<uint8_t>& sent) {
        Message got;
        ASSERT_TRUE(to.udp.next(got)) << to.name;
        expectRelayed(got, stamped(sent));
    }
};

TEST_F(RelayLive, DynamicsFromEachOfThreeRacersReachTheOtherTwoOnly) {
    ASSERT_TRUE(start());
    Racer p[3], outsider;
    const std::vector<Racer*> racers{&p[0], &p[1], &p[2]};
    ASSERT_NE(gatherRacing(racers, {&outsider}), 0u);

    for (int s = 0; s < 3; ++s) {
        auto dyn = filledDynamicsMsg(p[s].id, 1, 500 + s);
        ASSERT_TRUE(p[s].udp.send(dyn, udpPort));
        ASSERT_NO_FATAL_FAILURE(expectRelayedToTheOthers(racers, s, dyn));
        EXPECT_TRUE(p[s].udp.silentFor(100)) << "sender " << s;
    }
    EXPECT_TRUE(outsider.udp.silentFor(0));
}

TEST_F(RelayLive, DynamicsOfAnotherRaceAreDroppedWithoutAnswer) {
    ASSERT_TRUE(start());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), 0u);
    ASSERT_NO_FATAL_FAILURE(finishRace({&a, &b}));
    ASSERT_NO_FATAL_FAILURE(startRace({&a, &b}, 2));

    // The former race, a race yet to come, and a number no race had.
    for (uint32_t race : {1u, 3u, 0u}) ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, race, race), udpPort));
    auto current = filledDynamicsMsg(a.id, 2, 77);
    ASSERT_TRUE(a.udp.send(current, udpPort));
    expectNext(b, current);
    EXPECT_TRUE(a.udp.silentFor(100));
    EXPECT_TRUE(b.udp.silentFor(0));
}

// One racer alone in its room, taken through every room state.
TEST_F(RelayLive, AnswersFollowTheRoomStateAndItsRaceNumber) {
    ASSERT_TRUE(start());
    Racer a;
    ASSERT_TRUE(enter(a, "Alice"));

    auto expectAnswer = [&](uint16_t type, uint32_t race, uint32_t sentRace, const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, sentRace, 1), udpPort));
        Message answer;
        ASSERT_TRUE(a.udp.next(answer));
        expectRaceAnswer(answer, type, race);
        EXPECT_TRUE(a.udp.silentFor(50));
    };

    expectAnswer(MSG_NOT_RACING, 0, 0, "in no room");
    expectAnswer(MSG_NOT_RACING, 0, 5, "in no room, whatever number it carries");
    uint32_t roomId = createGameRoom(a.tcp, "Solo");
    ASSERT_NE(roomId, 0u);
    expectAnswer(MSG_NOT_RACING, 0, 0, "new room choosing");
    ASSERT_NO_FATAL_FAILURE(launch(a, launchMsg(1)));
    expectAnswer(MSG_NOT_RACING, 0, 0, "loading");
    ASSERT_TRUE(a.tcp.sendStandard(MSG_RACE_LOADED, 0));
    Message go;
    ASSERT_TRUE(a.tcp.await(MSG_RACE_GO, go));
    ASSERT_EQ(go.id(), 1u);
    settle(a);
    expectAnswer(MSG_RACE_ALONE, 1, 1, "running alone");

    // A lone racer's datagram of another race is dropped like any other.
    ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, 0, 2), udpPort));
    EXPECT_TRUE(a.udp.silentFor(150));

    ASSERT_NO_FATAL_FAILURE(finishRace({&a}));
    expectAnswer(MSG_NOT_RACING, 1, 1, "choosing after a race");
    ASSERT_NO_FATAL_FAILURE(launch(a, launchMsg(1)));
    expectAnswer(MSG_NOT_RACING, 1, 2, "loading the second race");
}

TEST_F(RelayLive, UdpPingIsSentBackAsItCame) {
    ASSERT_TRUE(start());
    Racer a, b, idle;
    ASSERT_NE(gatherRacing({&a, &b}, {&idle}), 0u);

    for (Racer* p : {&idle, &a}) {
        SCOPED_TRACE(p->name);
        auto ping = buildMessage(MSG_PING, 20, p->id);
        put32(ping, 12, 0x01020304u);
        put32(ping, 16, 0xA5A5A5A5u);
        ASSERT_TRUE(p->udp.send(ping, udpPort));
        Message echo;
        ASSERT_TRUE(p->udp.next(echo));
        EXPECT_EQ(echo.bytes, stamped(ping));
        EXPECT_TRUE(p->udp.silentFor(50));
    }
    // Nobody else hears of a racer's ping.
    EXPECT_TRUE(b.udp.silentFor(0));
}

TEST_F(RelayLive, DatagramFromAnotherAddressIsDropped) {
    ASSERT_TRUE(start());
    Racer a, b, idle;
    ASSERT_NE(gatherRacing({&a, &b}, {&idle}), 0u);
    ZubUdp stranger;
    ASSERT_TRUE(stranger.open("127.0.0.2"));

    ASSERT_TRUE(stranger.send(filledDynamicsMsg(a.id, 1, 1), udpPort));          // would be relayed to b
    ASSERT_TRUE(stranger.send(buildMessage(MSG_PING, 12, a.id), udpPort));  // would be echoed to a
    ASSERT_TRUE(stranger.send(filledDynamicsMsg(idle.id, 0, 2), udpPort));       // would be answered "not racing"
    ASSERT_TRUE(stranger.sendDatagram({filledDynamicsMsg(a.id, 1, 3), buildMessage(MSG_PING, 12, b.id)}, udpPort));

    // The same clients from their own address are heard at once.
    auto fromA = filledDynamicsMsg(a.id, 1, 4);
    ASSERT_TRUE(a.udp.send(fromA, udpPort));
    expectNext(b, fromA);
    ASSERT_TRUE(idle.udp.send(filledDynamicsMsg(idle.id, 0, 5), udpPort));
    Message answer;
    ASSERT_TRUE(idle.udp.next(answer));
    expectRaceAnswer(answer, MSG_NOT_RACING, 0);

    EXPECT_TRUE(a.udp.silentFor(100));
    EXPECT_TRUE(b.udp.silentFor(0));
    EXPECT_TRUE(idle.udp.silentFor(0));
    EXPECT_TRUE(stranger.silentFor(0));
}

TEST_F(RelayLive, OnlyTheAddressCountsNotThePort) {
    ASSERT_TRUE(start());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), 0u);
    ZubUdp otherPort;
    ASSERT_TRUE(otherPort.open("127.0.0.1"));
    auto dyn = filledDynamicsMsg(a.id, 1, 9);
    ASSERT_TRUE(otherPort.send(dyn, udpPort));
    expectNext(b, dyn);
    // Answers go to the port announced at login, not to the source.
    ASSERT_TRUE(otherPort.send(buildMessage(MSG_PING, 12, a.id), udpPort));
    Message echo;
    ASSERT_TRUE(a.udp.next(echo));
    EXPECT_EQ(echo.type(), MSG_PING);
    EXPECT_TRUE(otherPort.silentFor(50));
}

TEST_F(RelayLive, EveryMessageOfADatagramIsHandled) {
    ASSERT_TRUE(start());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), 0u);

    auto d1 = filledDynamicsMsg(a.id, 1, 1), d2 = filledDynamicsMsg(a.id, 1, 2, 24);
    ASSERT_TRUE(a.udp.sendDatagram({d1, d2}, udpPort));
    expectNext(b, d1);
    expectNext(b, d2);

    // A ping and dynamics together: the echo to the sender, the dynamics on.
    auto ping = buildMessage(MSG_PING, 12, a.id);
    auto d3 = filledDynamicsMsg(a.id, 1, 3);
    ASSERT_TRUE(a.udp.sendDatagram({ping, d3}, udpPort));
    Message echo;
    ASSERT_TRUE(a.udp.next(echo));
    EXPECT_EQ(echo.bytes, stamped(ping));
    expectNext(b, d3);

    // Stray bytes too short for a header behind two messages are ignored.
    auto d4 = stamped(filledDynamicsMsg(a.id, 1, 4)), d5 = stamped(filledDynamicsMsg(a.id, 1, 5));
    std::vector<uint8_t> datagram = d4;
    datagram.insert(datagram.end(), d5.begin(), d5.end());
    for (uint8_t stray : {1, 2, 3, 4, 5}) datagram.push_back(stray);
    ASSERT_TRUE(a.udp.sendRaw(datagram.data(), datagram.size(), udpPort));
    expectNext(b, d4);
    expectNext(b, d5);

    // Two racers' messages in one datagram each go to the other.
    auto fromA = filledDynamicsMsg(a.id, 1, 6), fromB = filledDynamicsMsg(b.id, 1, 7);
    ASSERT_TRUE(a.udp.sendDatagram({fromA, fromB}, udpPort));
    expectNext(b, fromA);
    expectNext(a, fromB);

    EXPECT_TRUE(a.udp.silentFor(100));
    EXPECT_TRUE(b.udp.silentFor(0));
}

TEST_F(RelayLive, BadChecksumInADatagramIsNotRelayedNorWhatFollows) {
    ASSERT_TRUE(start());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), 0u);

    auto good = stamped(filledDynamicsMsg(a.id, 1, 1));
    auto bad = stamped(filledDynamicsMsg(a.id, 1, 2));
    bad[8] ^= 0x40;
    auto after = stamped(filledDynamicsMsg(a.id, 1, 3));
    std::vector<uint8_t> datagram = good;
    datagram.insert(datagram.end(), bad.begin(), bad.end());
    datagram.insert(datagram.end(), after.begin(), after.end());
    ASSERT_TRUE(a.udp.sendRaw(datagram.data(), datagram.size(), udpPort));

    // A bad message alone, and a good one with a changed payload byte.
    ASSERT_TRUE(a.udp.sendRaw(bad.data(), bad.size(), udpPort));
    auto altered = stamped(filledDynamicsMsg(a.id, 1, 4));
    altered[30] ^= 0x01;
    ASSERT_TRUE(a.udp.sendRaw(altered.data(), altered.size(), udpPort));

    auto control = filledDynamicsMsg(a.id, 1, 5);
    ASSERT_TRUE(a.udp.send(control, udpPort));
    expectNext(b, std::vector<uint8_t>(good));
    expectNext(b, control);
    EXPECT_TRUE(b.udp.silentFor(100));
    EXPECT_TRUE(a.udp.silentFor(0));
}

TEST_F(RelayLive, DynamicsWithoutARaceNumberAreNotRelayed) {
    ASSERT_TRUE(start());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), 0u);

    // A whole message first, so that the server's receive buffer holds the
    // current race number where a short message's would be.
    auto whole = filledDynamicsMsg(a.id, 1, 0);
    ASSERT_TRUE(a.udp.send(whole, udpPort));
    expectNext(b, whole);
    for (uint16_t length : {12, 14}) ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, 1, 0, length), udpPort));
    // Sixteen bytes carry the race number and no sequence: passed on.
    auto shortest = filledDynamicsMsg(a.id, 1, 0, 16);
    ASSERT_TRUE(a.udp.send(shortest, udpPort));
    expectNext(b, shortest);
    EXPECT_TRUE(a.udp.silentFor(100));
    EXPECT_TRUE(b.udp.silentFor(0));
}

TEST_F(RelayLive, DatagramsFromAnotherAddressDoNotKeepARacerAlive) {
    ASSERT_TRUE(start("UDP_time_out:500\r\n"));
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), 0u);
    ZubUdp stranger;
    ASSERT_TRUE(stranger.open("127.0.0.2"));

    ASSERT_TRUE(a.udp.send(filledDynamicsMsg(a.id, 1, 1), udpPort));
    expectNext(b, filledDynamicsMsg(a.id, 1, 1));
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        ASSERT_TRUE(stranger.send(buildMessage(MSG_PING, 12, a.id), udpPort));
        ASSERT_TRUE(stranger.send(filledDynamicsMsg(a.id, 1, 100 + i), udpPort));
        closed = a.tcp.closedWithin(100);
    }
    EXPECT_TRUE(closed);
    Message leave;
    ASSERT_TRUE(b.tcp.await(MSG_GAME_LEAVE, leave));
    EXPECT_EQ(leave.id(), a.id);
    EXPECT_TRUE(b.udp.silentFor(0));
}

}  // namespace
