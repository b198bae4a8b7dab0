// The race service pass by pass on a fake clock: the exact UDP timeout, the
// datagrams read before the room walk, departures that end a wait in the same
// pass, and the keep-alive pings around a race.
//
// The clients are real: each logs in over loopback through the normal
// handshake (TCP) and announces a UDP port of its own, so every message the
// server sends is read back from a socket. Sockets are polled before each
// pass, so whatever a client sent before step() is read in that pass.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "clients/client.h"
#include "game/game.h"
#include "game/race.h"
#include "game/relay.h"
#include "net/checksum.h"
#include "net/message.h"
#include "records/stats.h"
#include "support/counters.h"
#include "support/inprocess.h"
#include "support/messages.h"

namespace {

struct Racer {
    ZubClient tcp;
    ZubUdp udp;
    uint32_t id = 0;
    Client* client = nullptr;
    std::string name;
};

std::string stateTag(uint32_t roomId) { return tag(MSG_GAME_STATE, roomId, 16); }

// A room id nobody has: its description request serves as a barrier.
constexpr uint32_t NO_SUCH_ROOM = 0xFFFFFFF0u;

class RacePasses : public InProcess {
protected:
    static void step() {
        rySocketPoll(0);
        pass();
    }

    bool login(Racer& r, const std::string& name) {
        if (!r.udp.open() || !r.tcp.connect(tcpPort)) return false;
        // The server runs only inside step(): a small request held back by
        // Nagle until an acknowledgement would miss the pass meant to read it.
        int one = 1;
        setsockopt(r.tcp.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        step();  // accepted and greeted
        Message greeting;
        if (!r.tcp.await(MSG_PING, greeting, 1000)) return false;
        if (!r.tcp.sendStandard(MSG_PING, 0) || !r.tcp.send(loginMsg(name, r.udp.port()))) return false;
        step();
        Message reply;
        if (!r.tcp.await(MSG_LOGIN, reply, 1000)) return false;
        r.id = reply.id();
        r.name = name;
        r.client = ryClientFind(r.id);
        return r.client != nullptr;
    }

    // Everything the server has sent this racer so far. A description of a
    // room nobody has is asked for and answered in one more pass, after all
    // of it; waiting for that answer also waits out any small send that the
    // kernel holds back for a moment (Nagle).
    static std::vector<Message> drain(Racer& r) {
        std::vector<Message> got;
        if (!r.tcp.sendStandard(MSG_GAME_INFO, NO_SUCH_ROOM)) {
            ADD_FAILURE() << r.name << ": barrier not sent";
            return got;
        }
        step();
        Message m;
        while (r.tcp.next(m, 2000)) {
            if (m.type() == MSG_GAME_INFO && m.length() == 12 && m.id() == 0) return got;
            got.push_back(std::move(m));
        }
        ADD_FAILURE() << r.name << ": no answer to the barrier";
        return got;
    }
    static bool isKeepAlive(const Message& m) { return m.type() == MSG_PING && m.id() == 0; }
    // The same without keep-alive pings.
    static std::vector<Message> messages(Racer& r) {
        std::vector<Message> got;
        for (Message& m : drain(r))
            if (!isKeepAlive(m)) got.push_back(std::move(m));
        return got;
    }
    static Tags received(Racer& r) { return tagsOf(messages(r)); }
    static int keepAlivePings(Racer& r) {
        int n = 0;
        for (const Message& m : drain(r)) n += isKeepAlive(m) && m.length() == 16;
        return n;
    }

    // Logs the racers in; the first creates the room, the others join.
    GameRoom* gather(const std::vector<Racer*>& racers) {
        static const char* names[] = {"Alice", "Bob", "Carol", "Dave"};
        for (size_t k = 0; k < racers.size(); ++k)
            if (!login(*racers[k], names[k])) return nullptr;
        racers[0]->tcp.send(gameCreateMsg("Track", 4));
        step();
        for (size_t k = 1; k < racers.size(); ++k) {
            racers[k]->tcp.sendStandard(MSG_GAME_JOIN, racers[0]->client->room->id);
            step();
        }
        GameRoom* room = ryGameRoomOf(racers[0]->client);
        if (!room || room->memberCount != racers.size()) return nullptr;
        for (Racer* r : racers) drain(*r);
        return room;
    }

    // gather(), then a race started for them all; null when either failed.
    GameRoom* gatherRacing(const std::vector<Racer*>& racers) {
        GameRoom* room = gather(racers);
        if (!room) return nullptr;
        startRace(room, racers);
        return HasFatalFailure() ? nullptr : room;
    }

    // A server, a and b racing, and one datagram of a's read by the server;
    // nullptr when any of it failed.
    GameRoom* raceWithOneDatagram(Racer& a, Racer& b) {
        if (!startServerAndPass()) return nullptr;
        GameRoom* room = gatherRacing({&a, &b});
        if (!room || !a.udp.send(dynamicsMsg(a.id, 1, 1), udpPort)) return nullptr;
        step();
        return room;
    }

    void launch(Racer& launcher, uint8_t count) {
        ASSERT_TRUE(launcher.tcp.send(launchMsg(count)));
        step();
    }

    // A launch for every member; all report loaded and the race starts.
    void startRace(GameRoom* room, const std::vector<Racer*>& racers) {
        launch(*racers[0], static_cast<uint8_t>(racers.size()));
        for (Racer* r : racers) ASSERT_TRUE(r->tcp.sendStandard(MSG_RACE_LOADED, 0));
        step();
        ASSERT_EQ(room->roomState, ROOM_RUNNING);
        for (Racer* r : racers) {
            ASSERT_EQ(r->client->clientState, CLIENT_PLAYING) << r->name;
            drain(*r);
        }
    }

    static void finish(Racer& r, uint32_t raceTime) { ASSERT_TRUE(r.tcp.send(finishMsg(raceTime, 0, 0, 0))); }

    static bool isMember(const GameRoom* room, const Client* c) {
        for (int k = 0; k < room->memberCount; ++k)
            if (room->members[k] == c) return true;
        return false;
    }
};

struct TimeoutCase {
    const char* name;
    uint32_t timeout;
    uint32_t clockAtStart;
    bool sends;            // a datagram at the start of the race
    bool sendsAtDeadline;  // another, read in the pass 5001 ms later
    bool timedOut;         // out in that pass
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class RaceUdpTimeout : public RacePasses, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(RaceUdpTimeout, SilentRacerIsTakenOutOnlyPastTheTimeout) {
    const TimeoutCase& tc = GetParam();
    ASSERT_TRUE(startServer("UDP_time_out:5000\r\n"));
    fakeMs = tc.clockAtStart;
    pass();
    Racer a, b, c;
    GameRoom* room = gatherRacing({&a, &b, &c});
    ASSERT_NE(room, nullptr);
    ryGameSetUdpTimeout(tc.timeout);
    const uint32_t roomId = room->header.id;

    const uint32_t t0 = serverTime;
    if (tc.sends) {
        auto dyn = dynamicsMsg(a.id, 1, 1);
        ASSERT_TRUE(a.udp.send(dyn, udpPort));
        step();
        EXPECT_EQ(a.client->lastUdpTime, t0);
        Message relayed;
        EXPECT_TRUE(b.udp.next(relayed, 500));
    }
    EXPECT_EQ(a.client->lastUdpTime, tc.sends ? t0 : 0u);

    advance(5000);
    step();
    ASSERT_EQ(a.client->clientState, CLIENT_PLAYING);
    ASSERT_EQ(room->memberCount, 3);
    EXPECT_TRUE(received(b).empty());

    advance(1);
    if (tc.sendsAtDeadline) {
        ASSERT_TRUE(a.udp.send(dynamicsMsg(a.id, 1, 2), udpPort));
    }
    step();
    const std::string line = "!!!TIMEOUT : client 'Alice' (ID=" + std::to_string(a.id) + ") UDP timeout !";
    if (tc.timedOut) {
        // Disconnected and taken out of the room in the same pass.
        EXPECT_EQ(a.client->clientState, CLIENT_DISCONNECTING);
        EXPECT_EQ(a.client->room, nullptr);
        ASSERT_EQ(room->memberCount, 2);
        EXPECT_EQ(room->members[0], b.client);
        EXPECT_EQ(room->members[1], c.client);
        EXPECT_EQ(room->roomState, ROOM_RUNNING);
        for (Racer* r : {&b, &c}) {
            EXPECT_EQ(received(*r), (Tags{tag(MSG_GAME_LEFT, roomId), tag(MSG_GAME_LEAVE, a.id)})) << r->name;
            EXPECT_EQ(r->client->clientState, CLIENT_PLAYING);
        }
        EXPECT_TRUE(a.tcp.closedWithin(1000));
        EXPECT_EQ(countLog(LOG_CLIENT, line), 1);
        return;
    }
    EXPECT_EQ(a.client->clientState, CLIENT_PLAYING);
    EXPECT_TRUE(isMember(room, a.client));
    EXPECT_EQ(countLog(LOG_CLIENT, line), 0);
    if (tc.sendsAtDeadline) {
        EXPECT_EQ(a.client->lastUdpTime, serverTime);
        return;
    }
    advance(1000000);
    step();
    EXPECT_EQ(a.client->clientState, CLIENT_PLAYING);
    EXPECT_EQ(room->memberCount, 3);
    EXPECT_TRUE(received(b).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaceUdpTimeout,
    ::testing::Values(TimeoutCase{"OneMillisecondPast", 5000, 1000000, true, false, true},
                      TimeoutCase{"AcrossTheClockWrap", 5000, 0xFFFFFFFFu - 2000u, true, false, true},
                      TimeoutCase{"NeverSentADatagram", 5000, 1000000, false, false, false},
                      TimeoutCase{"TimeoutOff", 0, 1000000, true, false, false},
                      TimeoutCase{"DatagramReadInThePassOfTheDeadline", 5000, 1000000, true, true, false}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

struct DepartureCase {
    const char* name;
    bool inResults;  // the others have finished; otherwise they have loaded
    bool byClosing;  // the connection closes; otherwise the member leaves
};

void PrintTo(const DepartureCase& c, std::ostream* os) { *os << c.name; }

class RaceDeparture : public RacePasses, public ::testing::WithParamInterface<DepartureCase> {};

// The member the room was waiting for goes: the start or the results follow
// in that same pass.
TEST_P(RaceDeparture, LastAwaitedMemberGoingEndsTheWaitInTheSamePass) {
    const DepartureCase& tc = GetParam();
    ASSERT_TRUE(startServerAndPass());
    Racer a, b, c;
    GameRoom* room = gather({&a, &b, &c});
    ASSERT_NE(room, nullptr);
    const uint32_t roomId = room->header.id;
    if (tc.inResults) {
        startRace(room, {&a, &b, &c});
        finish(a, 60000);
        finish(b, 61000);
        step();
        ASSERT_EQ(room->roomState, ROOM_RESULTS);
    } else {
        launch(a, 3);
        ASSERT_TRUE(a.tcp.sendStandard(MSG_RACE_LOADED, 0));
        ASSERT_TRUE(b.tcp.sendStandard(MSG_RACE_LOADED, 0));
        step();
        step();
        ASSERT_EQ(room->roomState, ROOM_LOADING);
    }
    for (Racer* r : {&a, &b, &c}) drain(*r);

    if (tc.byClosing) {
        c.tcp.close();
    } else {
        ASSERT_TRUE(c.tcp.sendStandard(MSG_GAME_LEAVE, 0));
    }
    step();

    EXPECT_EQ(c.client->room, nullptr);
    EXPECT_EQ(c.client->clientState, tc.byClosing ? CLIENT_DISCONNECTING : CLIENT_CONNECTED);
    ASSERT_EQ(room->memberCount, 2);
    const Tags departure{tag(MSG_GAME_LEFT, roomId), tag(MSG_GAME_LEAVE, c.id)};
    if (tc.inResults) {
        EXPECT_EQ(room->roomState, ROOM_CHOOSING);
        for (Racer* r : {&a, &b}) {
            SCOPED_TRACE(r->name);
            EXPECT_EQ(r->client->clientState, CLIENT_GAME_ROOM);
            std::vector<Message> got = messages(*r);
            Tags tags = tagsOf(got);
            ASSERT_EQ(tags.size(), 5u) << ::testing::PrintToString(tags);
            EXPECT_EQ(Tags(tags.begin(), tags.begin() + 2), departure);
            EXPECT_EQ(tags[2], tag(MSG_RACE_RANK, 0x0201));
            EXPECT_EQ(tags[3].substr(0, 3), "43:");
            EXPECT_EQ(tags[4], stateTag(roomId));
            EXPECT_EQ(got.back().u8(12), ROOM_CHOOSING);
        }
    } else {
        EXPECT_EQ(room->roomState, ROOM_RUNNING);
        EXPECT_EQ(room->raceNumber, 1u);
        for (Racer* r : {&a, &b}) {
            SCOPED_TRACE(r->name);
            EXPECT_EQ(r->client->clientState, CLIENT_PLAYING);
            std::vector<Message> got = messages(*r);
            Tags tags = tagsOf(got);
            ASSERT_EQ(tags, (Tags{departure[0], departure[1], tag(MSG_RACE_GO, 1), stateTag(roomId)}));
            EXPECT_EQ(got.back().u8(12), ROOM_RUNNING);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RaceDeparture,
                         ::testing::Values(DepartureCase{"LeavesWhileLoading", false, false},
                                           DepartureCase{"ClosesWhileLoading", false, true},
                                           DepartureCase{"LeavesBeforeFinishing", true, false},
                                           DepartureCase{"ClosesBeforeFinishing", true, true}),
                         [](const ::testing::TestParamInfo<DepartureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RacePasses, TwoMembersGoneAtOnceLeaveInSuccessivePasses) {
    ASSERT_TRUE(startServerAndPass());
    Racer a, b, c;
    GameRoom* room = gatherRacing({&a, &b, &c});
    ASSERT_NE(room, nullptr);
    const uint32_t roomId = room->header.id;

    b.tcp.close();
    c.tcp.close();
    step();
    EXPECT_EQ(b.client->clientState, CLIENT_DISCONNECTING);
    EXPECT_EQ(c.client->clientState, CLIENT_DISCONNECTING);
    ASSERT_EQ(room->memberCount, 2);
    EXPECT_EQ(room->members[0], a.client);
    EXPECT_EQ(room->members[1], c.client);

    step();
    ASSERT_EQ(room->memberCount, 1);
    EXPECT_EQ(room->members[0], a.client);
    EXPECT_EQ(room->roomState, ROOM_RUNNING);
    EXPECT_EQ(received(a), (Tags{tag(MSG_GAME_LEFT, roomId), tag(MSG_GAME_LEAVE, b.id), tag(MSG_GAME_LEFT, roomId),
                                 tag(MSG_GAME_LEAVE, c.id)}));
}

// Pings answered before a race schedule the next; answered during it, none;
// the end of the race schedules one for each member that has none pending.
TEST_F(RacePasses, KeepAlivePingsResumeFiveSecondsAfterTheResults) {
    ASSERT_TRUE(startServerAndPass());
    Racer a, b, c;
    GameRoom* room = gather({&a, &b, &c});
    ASSERT_NE(room, nullptr);
    const uint32_t loginTime = serverTime;

    advance(5001);
    step();
    for (Racer* r : {&a, &b, &c}) {
        EXPECT_EQ(keepAlivePings(*r), 1) << r->name;
        EXPECT_EQ(r->client->nextPingTime, 0u);
    }
    ASSERT_TRUE(a.tcp.sendStandard(MSG_PING, 0));
    step();
    EXPECT_EQ(a.client->nextPingTime, loginTime + 10001);

    ASSERT_NO_FATAL_FAILURE(startRace(room, {&a, &b, &c}));
    ASSERT_TRUE(c.tcp.sendStandard(MSG_PING, 0));
    step();
    EXPECT_EQ(c.client->nextPingTime, 0u);

    advance(2000);
    finish(a, 60000);
    finish(b, 61000);
    finish(c, 62000);
    step();
    const uint32_t results = serverTime;
    ASSERT_EQ(room->roomState, ROOM_CHOOSING);
    for (Racer* r : {&a, &b, &c}) {
        EXPECT_EQ(r->client->clientState, CLIENT_GAME_ROOM) << r->name;
        Tags got = received(*r);
        ASSERT_GE(got.size(), 3u) << r->name;
        EXPECT_EQ(got[got.size() - 3].substr(0, 3), "39:");
        EXPECT_EQ(got[got.size() - 2].substr(0, 3), "43:");
        EXPECT_EQ(got.back(), stateTag(room->header.id));
    }
    EXPECT_EQ(a.client->nextPingTime, loginTime + 10001);
    EXPECT_EQ(b.client->nextPingTime, results + 5000);
    EXPECT_EQ(c.client->nextPingTime, results + 5000);

    advance(loginTime + 10002 - serverTime);
    step();
    EXPECT_EQ(keepAlivePings(a), 1);
    EXPECT_EQ(keepAlivePings(b), 0);
    advance(results + 5000 - serverTime);
    step();
    EXPECT_EQ(keepAlivePings(b), 0);
    EXPECT_EQ(keepAlivePings(c), 0);
    advance(1);
    step();
    EXPECT_EQ(keepAlivePings(b), 1);
    EXPECT_EQ(keepAlivePings(c), 1);
}

enum class Datagram { Dynamics, ShortDynamics, Ping, OtherType, FromAnotherAddress, NamingNobody };

struct DatagramCase {
    const char* name;
    Datagram kind;
    bool refreshes;    // the sender's lastUdpTime
    bool relayed;      // to the other racer
    bool echoed;       // to the sender
    uint32_t largest;  // largestDatagramSize afterwards (0 before)
};

void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

class RaceDatagram : public RacePasses, public ::testing::WithParamInterface<DatagramCase> {};

TEST_P(RaceDatagram, CountsRefreshesAndAnswersByKindAndSource) {
    const DatagramCase& tc = GetParam();
    ASSERT_TRUE(startServerAndPass());
    Racer a, b;
    GameRoom* room = gatherRacing({&a, &b});
    ASSERT_NE(room, nullptr);

    std::vector<uint8_t> msg;
    switch (tc.kind) {
    case Datagram::Dynamics:
    case Datagram::FromAnotherAddress:
        msg = dynamicsMsg(a.id, 1, 1, 300);
        break;
    case Datagram::ShortDynamics:
        msg = dynamicsMsg(a.id, 1, 1, 12);
        break;
    case Datagram::Ping:
        msg = buildMessage(MSG_PING, 300, a.id);
        break;
    case Datagram::OtherType:
        msg = buildMessage(MSG_CHAT_TEXT, 300, a.id);
        break;
    case Datagram::NamingNobody:
        msg = dynamicsMsg(a.id + 100, 1, 1, 300);
        break;
    }
    ZubUdp stranger;
    ASSERT_TRUE(stranger.open(tc.kind == Datagram::FromAnotherAddress ? "127.0.0.2" : "127.0.0.1"));
    ZubUdp& from = tc.kind == Datagram::FromAnotherAddress ? stranger : a.udp;

    // A whole dynamics message first: the server's receive buffer then holds
    // the current race number where a short message's would be.
    ASSERT_TRUE(a.udp.send(dynamicsMsg(a.id, 1, 0, 300), udpPort));
    step();
    Message first;
    ASSERT_TRUE(b.udp.next(first, 500));
    const uint32_t lastBefore = a.client->lastUdpTime;
    ASSERT_EQ(lastBefore, serverTime);
    // It only grows while the server runs; start it afresh for this case.
    stats.largestDatagramSize = 0;

    advance(700);
    const uint32_t received = stats.udpMessagesReceived;
    ASSERT_TRUE(from.send(msg, udpPort));
    step();
    EXPECT_EQ(stats.udpMessagesReceived, received + 1);
    EXPECT_EQ(a.client->lastUdpTime, tc.refreshes ? serverTime : lastBefore);
    EXPECT_EQ(stats.largestDatagramSize, tc.largest);

    ryMsgStamp(msg.data());
    Message got;
    if (tc.relayed) {
        ASSERT_TRUE(b.udp.next(got, 500));
        EXPECT_EQ(got.bytes, msg);
    }
    EXPECT_TRUE(b.udp.silentFor(20));
    if (tc.echoed) {
        ASSERT_TRUE(a.udp.next(got, 500));
        EXPECT_EQ(got.bytes, msg);
    }
    EXPECT_TRUE(a.udp.silentFor(20));
    EXPECT_TRUE(stranger.silentFor(0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaceDatagram,
    ::testing::Values(DatagramCase{"Dynamics", Datagram::Dynamics, true, true, false, 300},
                      // Too short for a race number: counted, never passed on.
                      DatagramCase{"ShortDynamics", Datagram::ShortDynamics, true, false, false, 12},
                      DatagramCase{"Ping", Datagram::Ping, true, false, true, 0},
                      DatagramCase{"OtherType", Datagram::OtherType, true, false, false, 0},
                      DatagramCase{"FromAnotherAddress", Datagram::FromAnotherAddress, false, false, false, 0},
                      DatagramCase{"NamingNobody", Datagram::NamingNobody, false, false, false, 0}),
    [](const ::testing::TestParamInfo<DatagramCase>& info) { return std::string(info.param.name); });

// The timeout counts from the datagrams of the current race only.
TEST_F(RacePasses, NewRaceForgetsTheDatagramsOfTheLastOne) {
    Racer a, b;
    GameRoom* room = raceWithOneDatagram(a, b);
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(a.client->lastUdpTime, serverTime);
    finish(a, 60000);
    finish(b, 61000);
    step();
    ASSERT_EQ(room->roomState, ROOM_CHOOSING);

    advance(20000);
    ASSERT_NO_FATAL_FAILURE(startRace(room, {&a, &b}));
    EXPECT_EQ(room->raceNumber, 2u);
    EXPECT_EQ(a.client->lastUdpTime, 0u);
    advance(5001);
    step();
    EXPECT_EQ(a.client->clientState, CLIENT_PLAYING);
    EXPECT_EQ(room->memberCount, 2);
}

// Every datagram waiting is read in one pass, not one per pass.
TEST_F(RacePasses, OnePassRelaysEveryDatagramWaiting) {
    ASSERT_TRUE(startServerAndPass());
    Racer a, b;
    GameRoom* room = gatherRacing({&a, &b});
    ASSERT_NE(room, nullptr);
    for (uint32_t s = 1; s <= 20; ++s) ASSERT_TRUE(a.udp.send(dynamicsMsg(a.id, 1, s), udpPort));
    ASSERT_TRUE(a.udp.send(buildMessage(MSG_PING, 12, a.id), udpPort));
    step();
    for (uint32_t s = 1; s <= 20; ++s) {
        Message got;
        ASSERT_TRUE(b.udp.next(got, 500)) << s;
        EXPECT_EQ(got.u32(16), s);
    }
    Message echo;
    ASSERT_TRUE(a.udp.next(echo, 500));
    EXPECT_EQ(echo.type(), MSG_PING);
}

// ------------------------------------------------- relay timing

// What one datagram from Alice, racing against Bob, carries.
enum class Sent { Dynamics, TwoDynamics, Ping, StaleRace, UnknownSender, WrongSource };

struct TimingCase {
    const char* name;
    Sent sent;
    bool relayed;  // Bob gets dynamics: one observation
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class RelayTiming : public RacePasses {
protected:
    static bool send(Racer& from, ZubUdp& other, Sent what, uint16_t udpPort, uint32_t sequence) {
        const uint32_t id = from.id;
        switch (what) {
        case Sent::Dynamics:
            return from.udp.send(dynamicsMsg(id, 1, sequence), udpPort);
        case Sent::TwoDynamics:
            return from.udp.sendDatagram({dynamicsMsg(id, 1, sequence), dynamicsMsg(id, 1, sequence + 1)}, udpPort);
        case Sent::Ping:
            return from.udp.send(standardMsg(MSG_PING, id), udpPort);
        case Sent::StaleRace:
            return from.udp.send(dynamicsMsg(id, 7, sequence), udpPort);
        case Sent::UnknownSender:
            return from.udp.send(dynamicsMsg(id + 1000, 1, sequence), udpPort);
        case Sent::WrongSource:
            return other.send(dynamicsMsg(id, 1, sequence), udpPort, "127.0.0.1");
        }
        return false;
    }
    // Observations must be what a datagram spends in the server on
    // loopback: more than nothing, far less than a second.
    static void expectPlausible(const DurationHistogram& h) {
        ASSERT_GT(h.count, 0u);
        EXPECT_GT(h.sumNs, 0u);
        EXPECT_LT(h.sumNs / h.count, 1'000'000'000u);
    }
};

class RelayTimingCases : public RelayTiming, public ::testing::WithParamInterface<TimingCase> {};

// Switched on before the server opens its UDP socket: the socket it opens
// stamps too.
TEST_P(RelayTimingCases, OneObservationPerDatagramWhoseDynamicsWentOut) {
    const TimingCase& tc = GetParam();
    ryRelayTimingEnable(true);
    ASSERT_TRUE(startServerAndPass());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), nullptr);
    ZubUdp stranger;
    ASSERT_TRUE(stranger.open("127.0.0.2"));
    const uint64_t before = stats.relayLatency.count;
    ASSERT_TRUE(send(a, stranger, tc.sent, udpPort, 1));
    step();
    Message got;
    EXPECT_EQ(b.udp.next(got, tc.relayed ? 1000 : 100), tc.relayed);
    EXPECT_EQ(stats.relayLatency.count - before, tc.relayed ? 1u : 0u);
    if (tc.relayed) expectPlausible(stats.relayLatency);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, RelayTimingCases,
    ::testing::Values(TimingCase{"Dynamics", Sent::Dynamics, true},
                      TimingCase{"TwoDynamicsInOneDatagram", Sent::TwoDynamics, true},
                      TimingCase{"Ping", Sent::Ping, false}, TimingCase{"StaleRace", Sent::StaleRace, false},
                      TimingCase{"UnknownSender", Sent::UnknownSender, false},
                      TimingCase{"WrongSource", Sent::WrongSource, false}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

// Switched on while the socket is open; several datagrams read in one batch
// are each observed once, whatever else the batch holds.
TEST_F(RelayTiming, MixedBatchObservesOnlyTheRelayedDatagrams) {
    ASSERT_TRUE(startServerAndPass());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), nullptr);
    ryRelayTimingEnable(true);
    EXPECT_TRUE(rySocketUdpStampsArrivals());
    ZubUdp stranger;
    ASSERT_TRUE(stranger.open("127.0.0.2"));
    const uint64_t before = stats.relayLatency.count;
    constexpr int relayed = 5;
    for (int k = 0; k < relayed; ++k) {
        ASSERT_TRUE(send(a, stranger, Sent::Dynamics, udpPort, 10 + k));
        ASSERT_TRUE(send(a, stranger, Sent::Ping, udpPort, 0));
        ASSERT_TRUE(send(a, stranger, Sent::StaleRace, udpPort, 0));
    }
    step();
    EXPECT_EQ(stats.relayLatency.count - before, static_cast<uint64_t>(relayed));
    expectPlausible(stats.relayLatency);
    for (int k = 0; k < relayed; ++k) {
        Message got;
        EXPECT_TRUE(b.udp.next(got, 1000)) << k;
    }

    // Off again: relayed as before, no longer observed nor stamped.
    ryRelayTimingEnable(false);
    EXPECT_FALSE(rySocketUdpStampsArrivals());
    ASSERT_TRUE(send(a, stranger, Sent::Dynamics, udpPort, 20));
    step();
    Message got;
    EXPECT_TRUE(b.udp.next(got, 1000));
    EXPECT_EQ(stats.relayLatency.count - before, static_cast<uint64_t>(relayed));
}

struct OffCase {
    const char* name;
    bool onThenReset;  // switched on, then the whole state reset
};

void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }

class RelayTimingOff : public RelayTiming, public ::testing::WithParamInterface<OffCase> {};

TEST_P(RelayTimingOff, RelaysWithoutStampsOrObservations) {
    if (GetParam().onThenReset) {
        ryRelayTimingEnable(true);
        ryServerTimeTicks(true);
        ryServerStateReset();
        ryClockSetSource(fakeClock);
    }
    ASSERT_TRUE(startServerAndPass());
    EXPECT_FALSE(rySocketUdpStampsArrivals());
    Racer a, b;
    ASSERT_NE(gatherRacing({&a, &b}), nullptr);
    ZubUdp stranger;
    ASSERT_TRUE(stranger.open("127.0.0.2"));
    ASSERT_TRUE(send(a, stranger, Sent::Dynamics, udpPort, 1));
    ASSERT_TRUE(send(a, stranger, Sent::TwoDynamics, udpPort, 2));
    step();
    Message got;
    EXPECT_TRUE(b.udp.next(got, 1000));
    EXPECT_EQ(stats.relayLatency.count, 0u);
    EXPECT_EQ(stats.relayLatency.sumNs, 0u);
    EXPECT_EQ(stats.tickDuration.count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Off, RelayTimingOff,
                         ::testing::Values(OffCase{"NeverOn", false}, OffCase{"OnThenStateReset", true}),
                         [](const ::testing::TestParamInfo<OffCase>& info) { return info.param.name; });

// Each datagram the relay drops counts under its one reason; one it passes
// on counts the copies the send took.
TEST_F(RacePasses, RelayCountsEachDropByReasonAndTheCopiesSent) {
    ASSERT_TRUE(startServerAndPass());
    Racer a, b, c, outsider;
    GameRoom* room = gatherRacing({&a, &b, &c});
    ASSERT_NE(room, nullptr);
    ASSERT_TRUE(login(outsider, "Olga"));
    ZubUdp elsewhere;
    ASSERT_TRUE(elsewhere.open("127.0.0.2"));
    struct Row {
        const char* what;
        ZubUdp* from;
        std::vector<uint8_t> msg;
        int drop;  // a DatagramDrop, or -1 for none
        uint64_t copies;
    };
    const Row rows[] = {
        {"passed on to the two others", &a.udp, dynamicsMsg(a.id, 1, 1), -1, 2},
        {"no such client", &a.udp, dynamicsMsg(a.id + 100, 1, 2), DROP_UNKNOWN_CLIENT, 0},
        {"id of another address", &elsewhere, dynamicsMsg(a.id, 1, 3), DROP_WRONG_SOURCE, 0},
        {"earlier race number", &a.udp, dynamicsMsg(a.id, 0, 4), DROP_STALE_RACE, 0},
        {"shorter than a race number", &a.udp, dynamicsMsg(a.id, 1, 5, 14), DROP_STALE_RACE, 0},
        {"in no race", &outsider.udp, dynamicsMsg(outsider.id, 1, 6), DROP_NOT_RACING, 0},
        {"a keep-alive is no drop", &a.udp, buildMessage(MSG_PING, 12, a.id), -1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Counters expected = Counters::now();
        if (r.drop >= 0) expected.datagramsDropped[r.drop]++;
        expected.relayedCopies += r.copies;
        const uint64_t received = socketLayer.datagramsReceived;
        ASSERT_TRUE(r.from->send(r.msg, udpPort));
        step();
        EXPECT_EQ(socketLayer.datagramsReceived, received + 1);
        EXPECT_EQ(Counters::now(), expected);
    }
}

// A race counts its start once and its end once, when the first finish
// turns the running room to results.
TEST_F(RacePasses, RaceCountsItsStartAndItsEnd) {
    ASSERT_TRUE(startServerAndPass());
    Racer a, b, solo;
    GameRoom* room = gather({&a, &b});
    ASSERT_NE(room, nullptr);
    ASSERT_TRUE(login(solo, "Sol"));
    Counters expected = Counters::now();
    expected.racesStarted++;
    ASSERT_NO_FATAL_FAILURE(startRace(room, {&a, &b}));
    EXPECT_EQ(Counters::now(), expected);

    expected.racesFinished++;
    ASSERT_NO_FATAL_FAILURE(finish(a, 60000));
    step();
    ASSERT_EQ(room->roomState, ROOM_RESULTS);
    EXPECT_EQ(Counters::now(), expected);
    ASSERT_NO_FATAL_FAILURE(finish(b, 61000));
    step();
    step();
    ASSERT_EQ(room->roomState, ROOM_CHOOSING);
    EXPECT_EQ(Counters::now(), expected) << "the second finish ends no race";

    // The only racer: started, its dynamics answered, not passed on.
    ASSERT_TRUE(solo.tcp.send(gameCreateMsg("Alone", 4)));
    step();
    GameRoom* own = ryGameRoomOf(solo.client);
    ASSERT_NE(own, nullptr);
    drain(solo);
    expected.racesStarted++;
    ASSERT_NO_FATAL_FAILURE(startRace(own, {&solo}));
    EXPECT_EQ(Counters::now(), expected);
    expected.datagramsDropped[DROP_RACE_ALONE]++;
    ASSERT_TRUE(solo.udp.send(dynamicsMsg(solo.id, 1, 1), udpPort));
    step();
    Message answer;
    ASSERT_TRUE(solo.udp.next(answer, 500));
    EXPECT_EQ(answer.type(), MSG_RACE_ALONE);
    EXPECT_EQ(Counters::now(), expected);
}

TEST_F(RacePasses, SilentRacerCountsAUdpTimeout) {
    Racer a, b;
    GameRoom* room = raceWithOneDatagram(a, b);
    ASSERT_NE(room, nullptr);
    Counters expected = Counters::now();
    expected.disconnects[DISCONNECT_TIMEOUT_UDP]++;
    advance(5001);
    step();
    EXPECT_EQ(a.client->clientState, CLIENT_DISCONNECTING);
    for (int k = 0; k < 3; ++k) step();
    EXPECT_EQ(Counters::now(), expected);
}

}  // namespace
