#include "game/relay.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "game/game.h"
#include "net/framing.h"
#include "net/message.h"
#include "records/stats.h"

namespace {
// Enough to empty a full receive buffer in one pass without letting a flood
// hold the rest of the tick.
constexpr int MAX_DATAGRAMS_PER_PASS = 1024;

// Arrival stamps of the datagrams of the batch being read whose dynamics
// went out to at least one racer; observed after the batch with one clock
// reading for all.
struct RelayTiming {
    bool relayed;  // the datagram being split had copies sent
    int noted;
    uint64_t arrivals[UDP_READ_BATCH];
};
RelayTiming timing;

void answer(Client* client, uint16_t type, uint32_t raceNumber) {
    uint8_t msg[NotRacingMsg::length] = {};
    ryMsgSetHeader(msg, type, NotRacingMsg::length, 0);
    ryStore32(msg, NotRacingMsg::raceNumber, raceNumber);
    ryClientSendUdp(client, msg);
}
// A datagram carries a stamp only while timing is on.
void splitDatagram(uint8_t* bytes, int count, DatagramSource from) {
    timing.relayed = false;
    ryDatagramSplit(socketLayer.udpSocket, bytes, count, ryGameUdpReceive, &from);
    if (timing.relayed && from.arrivalNs != 0 && timing.noted < UDP_READ_BATCH)
        timing.arrivals[timing.noted++] = from.arrivalNs;
}
void observeArrivals() {
    const uint64_t now = ryClockReadRealtimeNs();
    for (int i = 0; i < timing.noted; ++i) ryHistogramObserveSince(&stats.relayLatency, timing.arrivals[i], now);
    timing.noted = 0;
}
}  // namespace

void ryGameUdpReceive(uint8_t* msg, void* user) {
    const auto* from = static_cast<const DatagramSource*>(user);
    stats.udpMessagesReceived++;
    Client* client = ryClientFind(ryMsgId(msg));
    if (!ryClientIsLive(client)) {
        stats.datagramsDropped[DROP_UNKNOWN_CLIENT]++;
        return;
    }
    // The id in the header is only believed when the datagram comes from the
    // address of that client's own connection.
    if (from->address != client->peerAddress) {
        stats.datagramsDropped[DROP_WRONG_SOURCE]++;
        return;
    }
    client->lastUdpTime = serverTime;
    client->lastHeardTime = serverTime;
    switch (ryMsgType(msg)) {
    case MSG_PING:
        ryClientSendUdp(client, msg);
        return;
    case MSG_RACE_DYNAMICS:
        ryGameRelayDynamics(client, msg);
        return;
    default:
        return;
    }
}

void ryGameRelayDynamics(Client* sender, uint8_t* msg) {
    uint16_t length = ryMsgLength(msg);
    if (length > stats.largestDatagramSize) stats.largestDatagramSize = length;
    GameRoom* room = ryGameRoomOf(sender);
    if (!room || room->roomState != ROOM_RUNNING) {
        stats.datagramsDropped[DROP_NOT_RACING]++;
        answer(sender, MSG_NOT_RACING, room ? room->raceNumber : 0);
        return;
    }
    // A dynamics message shorter than its race number carries none.
    if (length < RaceDynamicsMsg::minLength || ryLoad32(msg, RaceDynamicsMsg::raceNumber) != room->raceNumber) {
        stats.datagramsDropped[DROP_STALE_RACE]++;
        return;
    }
    if (room->memberCount == 1) {
        stats.datagramsDropped[DROP_RACE_ALONE]++;
        answer(sender, MSG_RACE_ALONE, room->raceNumber);
        return;
    }
    Client* others[GAME_MAX_MEMBERS];
    int n = 0;
    for (int k = 0; k < room->memberCount; ++k)
        if (room->members[k] != sender) others[n++] = room->members[k];
    int copies = ryClientSendUdpMany(others, n, msg);
    stats.relayedCopies += static_cast<uint64_t>(copies);
    if (copies > 0) timing.relayed = true;
}

void ryGameUdpRelayWaiting() {
    if (socketLayer.udpSocket == -1) return;
    rySocketMarkReady(socketLayer.udpSocket);
    ryGameUdpDrain();
}

void ryGameUdpDrain() {
    if (socketLayer.udpSocket == -1) return;
    int read = 0;
    while (read < MAX_DATAGRAMS_PER_PASS) {
        int n = rySocketUdpReadBatch(socketLayer.udpSocket, splitDatagram);
        if (timing.noted > 0) observeArrivals();
        if (n == 0) return;
        read += n < 0 ? 1 : n;
    }
}

void ryRelayTimingEnable(bool on) {
    timing = {};
    rySocketUdpStampArrivals(on);
}
