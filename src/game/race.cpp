/*
 * Moves a game room through its race: ready flags, launch to loading, each loaded client waiting,
 * then running, then results and back to choosing. ryGameManage runs every pass: it drains UDP,
 * disconnects racers whose datagrams stopped, removes members that are no longer live and deletes
 * rooms left empty. It then calls ryGameTryStart or ryGameTryResults, which advance only when
 * every member has reached waiting or ending. ryGameSendState broadcasts each change of room
 * state.
 */
#include "game/race.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "core/log.h"
#include "game/relay.h"
#include "net/message.h"
#include "records/stats.h"

namespace {
constexpr uint32_t DEFAULT_UDP_TIMEOUT_MS = 5000;
// A timeout of 0 turns the UDP timeout off.
uint32_t udpTimeout = DEFAULT_UDP_TIMEOUT_MS;

bool everyMemberIs(const GameRoom* room, uint16_t state) {
    for (int k = 0; k < room->memberCount; ++k)
        if (room->members[k]->clientState != state) return false;
    return true;
}

bool timedOut(const Client* member) {
    // Only a playing member that has sent a datagram since the go can time out, and the unsigned
    // difference works across a clock wrap: with 5000, last heard 10000, now 15001 gives 5001,
    // which is a timeout.
    return udpTimeout != 0 && member->clientState == CLIENT_PLAYING && member->lastUdpTime != 0 &&
           serverTime - member->lastUdpTime > udpTimeout;
}
}  // namespace

void rySetOnRaceFinished(GameHook h) { hooks.onRaceFinished = h; }
void ryGameSetUdpTimeout(uint32_t ms) { udpTimeout = ms; }
uint32_t ryGameUdpTimeout() { return udpTimeout; }
void ryRaceReset() { udpTimeout = DEFAULT_UDP_TIMEOUT_MS; }

void ryGameReady(Client* client, uint8_t* msg) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    int k = ryRoomPosition(room, client);
    if (k < 0) return;
    room->ready[k] = 1;
    client->clientState = CLIENT_READY;
    ryGameRelay(room, msg, client->header.id);
}

void ryGameLaunch(Client* client, uint8_t* msg) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    // The first racers members take part and the rest get a kick: with 4 members and racers 3,
    // member 3 is sent MSG_KICK with id 0.
    uint8_t racers = msg[RaceLaunchMsg::racers];
    for (int k = 0; k < room->memberCount; ++k) {
        Client* member = room->members[k];
        if (k < racers) {
            // A member already cut off stays so until the room lets it go.
            if (ryClientIsLive(member)) member->clientState = CLIENT_LOADING;
            if (member != client) ryClientSend(member, msg);
        } else {
            ryClientSendStandard(member, MSG_KICK, 0);
        }
    }
    room->roomState = ROOM_LOADING;
    ryGameSendState(room);
}

void ryGameLoaded(Client* client) {
    // Only membership in a game room is checked, not the room's state.
    if (!ryGameRoomOf(client)) return;
    client->clientState = CLIENT_WAITING;
}

void ryGameFinish(Client* client, uint8_t* msg) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    // The client is marked ending even when it is not found among the members.
    client->clientState = CLIENT_ENDING;
    int k = ryRoomPosition(room, client);
    if (k >= 0) {
        RaceResult& r = room->results[k];
        const uint8_t* result = msg + RaceFinishMsg::result;
        r.raceTime = ryLoad32(result, RaceResultField::raceTime);
        r.bestLap = ryLoad32(result, RaceResultField::bestLap);
        r.progressA = ryLoadFloat(result, RaceResultField::progressA);
        r.progressB = ryLoadFloat(result, RaceResultField::progressB);
        ryGameRelay(room, msg, client->header.id);
    }
    // The first finisher moves the room to results, clears the ready flags and broadcasts; later
    // finishers only store their results. A race is counted as finished only if it was running.
    if (room->roomState != ROOM_RESULTS) {
        if (room->roomState == ROOM_RUNNING) stats.racesFinished++;
        for (auto& flag : room->ready) flag = 0;
        room->roomState = ROOM_RESULTS;
        ryGameSendState(room);
    }
}

void ryGameManage() {
    ryGameUdpDrain();
    SlotHeader* next = nullptr;
    // next is read before the body because ryGameDelete zeroes the slot, including nextSlot.
    for (SlotHeader* s = gamePool.firstUsed; s; s = next) {
        next = s->nextSlot;
        auto* room = reinterpret_cast<GameRoom*>(s);
        for (int k = 0; k < room->memberCount; ++k) {
            Client* member = room->members[k];
            if (timedOut(member)) {
                ryLog(LOG_CLIENT, "!!!TIMEOUT : client '%s' (ID=%d) UDP timeout !", member->header.name,
                      member->header.id);
                ryClientDisconnectFor(member, DISCONNECT_TIMEOUT_UDP);
            }
            if (!ryClientIsLive(member)) {
                ryGameLeave(member);
                // Leaving shifts later members down, so the scan stops here; the rest are checked
                // on the next pass.
                break;
            }
        }
        if (room->memberCount == 0) {
            ryGameDelete(room);
        } else if (room->roomState == ROOM_LOADING) {
            ryGameTryStart(room);
        } else if (room->roomState == ROOM_RESULTS) {
            ryGameTryResults(room);
        }
    }
}

void ryGameTryStart(GameRoom* room) {
    // A new race number lets the relay refuse dynamics from earlier races.
    if (!everyMemberIs(room, CLIENT_WAITING)) return;
    room->raceNumber++;
    for (int k = 0; k < room->memberCount; ++k) {
        Client* member = room->members[k];
        member->clientState = CLIENT_PLAYING;
        // The timeout counts only from the member's first datagram of this race.
        member->lastUdpTime = 0;
        ryClientSendStandard(member, MSG_RACE_GO, room->raceNumber);
    }
    room->roomState = ROOM_RUNNING;
    stats.racesStarted++;
    ryGameSendState(room);
}

void ryGameTryResults(GameRoom* room) {
    if (!everyMemberIs(room, CLIENT_ENDING)) return;
    // The hook sees the results before the room goes back to choosing.
    if (hooks.onRaceFinished) hooks.onRaceFinished(room);
    room->roomState = ROOM_CHOOSING;
    ryGameSendState(room);
    for (int k = 0; k < room->memberCount; ++k) {
        Client* member = room->members[k];
        // The state broadcast or the race-end handler may have cut a member off.
        if (!ryClientIsLive(member)) continue;
        member->clientState = CLIENT_GAME_ROOM;
        // A keep-alive is scheduled only when none is pending.
        if (member->nextPingTime == 0) member->nextPingTime = serverTime + KEEP_ALIVE_MS;
    }
}

void ryGameSendState(GameRoom* room) {
    uint8_t msg[GameStateMsg::length] = {};
    ryMsgSetHeader(msg, MSG_GAME_STATE, GameStateMsg::length, room->header.id);
    msg[GameStateMsg::roomState] = room->roomState;
    ryClientBroadcast(msg, 0);
}
