// The monitoring counters of the usage statistics taken at one moment, and
// compared whole: a test makes what it expects from a snapshot by moving
// one counter, so any other counter that moved shows as a failure.
//
//   Counters expected = Counters::now();
//   expected.disconnects[DISCONNECT_PEER_CLOSED]++;
//   ... the event ...
//   EXPECT_EQ(Counters::now(), expected);
#pragma once
#include <array>
#include <cstdint>
#include <ostream>

#include "records/stats.h"

struct Counters {
    uint64_t connectionsAccepted = 0, refusedWaitingFull = 0, refusedServerFull = 0, refusedBanned = 0;
    std::array<uint64_t, LOGIN_REFUSALS> loginsRefused = {};
    std::array<uint64_t, DISCONNECT_CAUSES> disconnects = {};
    std::array<uint64_t, DATAGRAM_DROPS> datagramsDropped = {};
    uint64_t relayedCopies = 0, racesStarted = 0, racesFinished = 0, raceRecords = 0, lapRecords = 0;

    static Counters now() {
        Counters c;
        c.connectionsAccepted = stats.connectionsAccepted;
        c.refusedWaitingFull = stats.refusedWaitingFull;
        c.refusedServerFull = stats.refusedServerFull;
        c.refusedBanned = stats.refusedBanned;
        for (int i = 0; i < LOGIN_REFUSALS; ++i) c.loginsRefused[i] = stats.loginsRefused[i];
        for (int i = 0; i < DISCONNECT_CAUSES; ++i) c.disconnects[i] = stats.disconnects[i];
        for (int i = 0; i < DATAGRAM_DROPS; ++i) c.datagramsDropped[i] = stats.datagramsDropped[i];
        c.relayedCopies = stats.relayedCopies;
        c.racesStarted = stats.racesStarted;
        c.racesFinished = stats.racesFinished;
        c.raceRecords = stats.raceRecords;
        c.lapRecords = stats.lapRecords;
        return c;
    }
    bool operator==(const Counters&) const = default;
};

// Every counter by name, so that a failure names the one that moved.
inline void PrintTo(const Counters& c, std::ostream* os) {
    auto list = [os](const char* name, const auto& values) {
        *os << name << "[";
        for (size_t i = 0; i < values.size(); ++i) *os << (i ? " " : "") << values[i];
        *os << "] ";
    };
    *os << "accepted " << c.connectionsAccepted << ", waitingFull " << c.refusedWaitingFull << ", serverFull "
        << c.refusedServerFull << ", banned " << c.refusedBanned << ", ";
    list("loginsRefused", c.loginsRefused);
    list("disconnects", c.disconnects);
    list("dropped", c.datagramsDropped);
    *os << "relayed " << c.relayedCopies << ", races " << c.racesStarted << "/" << c.racesFinished << ", records "
        << c.raceRecords << "/" << c.lapRecords;
}
