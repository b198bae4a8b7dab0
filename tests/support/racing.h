// Helpers for end-to-end tests of races: racers with a UDP socket of their
// own, a game room gathered for them, a barrier in each racer's stream, the
// start of a race and the checks of the datagram relay.
#pragma once
#include <string>
#include <vector>

#include "support/e2e.h"

// A client with a UDP socket of its own, announced at its login.
struct Racer {
    ZubClient tcp;
    ZubUdp udp;
    uint32_t id = 0;
    std::string name;
};

using Seen = std::vector<Message>;

// A dynamics message with a payload that changes with its sequence, so that
// a datagram passed on in place of another shows.
inline std::vector<uint8_t> filledDynamicsMsg(uint32_t senderId, uint32_t race, uint32_t sequence,
                                              uint16_t length = 48) {
    auto m = dynamicsMsg(senderId, race, sequence, length);
    for (size_t i = 20; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 29 + sequence);
    return m;
}

// A header-only message of that type and value, checksum right.
inline void expectStandard(const Message& m, uint16_t type, uint32_t value) {
    EXPECT_EQ(m.type(), type);
    EXPECT_EQ(m.bytes.size(), 12u);
    EXPECT_EQ(m.length(), 12);
    EXPECT_EQ(m.id(), value) << "type " << type;
    EXPECT_TRUE(checksumValid(m));
}

// A datagram passed on: the bytes sent, with a checksum stamped afresh.
inline void expectRelayed(const Message& got, const std::vector<uint8_t>& sent) {
    ASSERT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(checksumValid(got));
    auto a = got.bytes;
    auto b = sent;
    for (size_t i = 8; i < 12; ++i) a[i] = b[i] = 0;
    EXPECT_EQ(a, b);
}

class RaceServer : public LiveServer {
protected:
    // A room id nobody has: asking for its description is answered with
    // StandardMsg(22, 0), which serves as a barrier in the client's stream.
    static constexpr uint32_t NO_SUCH_ROOM = 0xFFFFFFF0u;

    // Opens the racer's UDP socket and logs in announcing its port.
    bool enter(Racer& r, const std::string& name) {
        if (!r.udp.open()) return false;
        LoginReply reply = loginAs(r.tcp, name, r.udp.port());
        r.id = reply.clientId;
        r.name = reply.name;
        return reply.ok;
    }

    // Everything the server has sent this racer so far, keep-alive pings
    // left out. Two barriers: the first answer shows that the server has read
    // what the racer sent before, the second that the pass which read it is
    // over, room service included. Settle the racer who acted first, then
    // the others.
    Seen settle(Racer& r) {
        Seen seen;
        for (int round = 0; round < 2; ++round) {
            bool barrier = false;
            if (!r.tcp.sendStandard(MSG_GAME_INFO, NO_SUCH_ROOM)) {
                ADD_FAILURE() << r.name << ": barrier not sent";
                break;
            }
            Message m;
            while (!barrier && r.tcp.next(m, 3000)) {
                if (m.type() == MSG_GAME_INFO && m.length() == 12 && m.id() == 0)
                    barrier = true;
                else if (!(m.type() == MSG_PING && m.id() == 0))
                    seen.push_back(std::move(m));
            }
            if (!barrier) {
                ADD_FAILURE() << r.name << ": no answer to the barrier";
                break;
            }
        }
        return seen;
    }

    // Logs everyone in; members[0] creates the room "Track" and the other
    // members join in order. The room's id, or 0.
    uint32_t gather(const std::vector<Racer*>& members, const std::vector<Racer*>& outsiders = {}) {
        static const char* names[] = {"Alice", "Bob", "Carol", "Dave", "Eve", "Frank"};
        size_t n = 0;
        for (Racer* r : members)
            if (!enter(*r, names[n++])) return 0;
        for (Racer* r : outsiders)
            if (!enter(*r, names[n++])) return 0;
        uint32_t roomId = createGameRoom(members[0]->tcp, "Track");
        if (roomId == 0) return 0;
        for (size_t k = 1; k < members.size(); ++k)
            if (!joinGameRoom(members[k]->tcp, roomId)) return 0;
        return roomId;
    }

    // gather(), then race 1 started for the members; the room's id, or 0.
    uint32_t gatherRacing(const std::vector<Racer*>& members, const std::vector<Racer*>& outsiders = {}) {
        uint32_t roomId = gather(members, outsiders);
        if (roomId == 0) return 0;
        startRace(members, 1);
        return HasFatalFailure() ? 0 : roomId;
    }

    // `launcher` sends the launch; settled.
    void launch(Racer& launcher, const std::vector<uint8_t>& msg) {
        ASSERT_TRUE(launcher.tcp.send(msg));
        settle(launcher);
    }
    // members[0] launches for all with `launchBytes`; everyone reports
    // loaded and gets the go of race number `race`; all settled.
    void startRaceWith(const std::vector<Racer*>& members, uint32_t race, const std::vector<uint8_t>& launchBytes) {
        ASSERT_NO_FATAL_FAILURE(launch(*members[0], launchBytes));
        for (Racer* r : members) ASSERT_TRUE(r->tcp.sendStandard(MSG_RACE_LOADED, 0));
        for (Racer* r : members) {
            Message go;
            ASSERT_TRUE(r->tcp.await(MSG_RACE_GO, go)) << r->name;
            expectStandard(go, MSG_RACE_GO, race);
        }
        for (Racer* r : members) settle(*r);
    }
    void startRace(const std::vector<Racer*>& members, uint32_t race) {
        startRaceWith(members, race, launchMsg(static_cast<uint8_t>(members.size())));
    }

    // The datagram `sent` by racers[s] reaches each other racer, in order,
    // as the server passes it on.
    static void expectRelayedToTheOthers(const std::vector<Racer*>& racers, size_t s,
                                         const std::vector<uint8_t>& sent) {
        for (size_t o = 0; o < racers.size(); ++o) {
            if (o == s) continue;
            Message got;
            ASSERT_TRUE(racers[o]->udp.next(got)) << "from " << s << " to " << o;
            expectRelayed(got, stamped(sent));
            EXPECT_EQ(got.id(), racers[s]->id);
        }
    }

    // Reads the racer's room states until the room is back to choosing.
    static void awaitChoosing(Racer& r) {
        Message state;
        do {
            ASSERT_TRUE(r.tcp.await(MSG_GAME_STATE, state)) << r.name;
        } while (state.u8(12) != 0);
    }
};
