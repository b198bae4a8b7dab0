/*
 * Keeps game rooms in gamePool as GameRoom records whose SlotHeader comes first, so pool pointers
 * are cast to rooms. Members fill members[0..memberCount), and vehicle, results, points and ready
 * are kept in step with them by index. Joining appends at memberCount and leaving shifts later
 * entries down. Creating and joining set the client's room and state, and membership changes are
 * broadcast to clients and relayed to the room's members. Deletion goes through ryPoolRemove, so
 * the hook installed by rySetOnGameDeleted reports it.
 */
#include "game/game.h"

#include <cstring>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/log.h"
#include "net/message.h"

SlotPool gamePool;

namespace {
// Guarantees that the per-member entries written by ryGameSendInfo fit in the message.
static_assert(GAME_MAX_MEMBERS <= GameInfoMsg::slots);

// Called by ryPoolRemove before the slot is zeroed, so the deleted-game hook sees the room as it
// was.
void removeHook(SlotHeader* slot) {
    if (hooks.onGameDeleted) hooks.onGameDeleted(reinterpret_cast<GameRoom*>(slot));
}

GameRoom* findRoom(uint32_t id) { return reinterpret_cast<GameRoom*>(ryPoolFind(&gamePool, id)); }

// A room never takes a fifth member, whatever maxPlayers says.
int memberLimit(const GameRoom* room) { return room->maxPlayers < GAME_MAX_MEMBERS ? room->maxPlayers : GAME_MAX_MEMBERS; }
}  // namespace

// Returns 1 when the pool was created, otherwise 0; each slot holds one GameRoom.
int ryGamePoolCreate(int32_t capacity) { return ryPoolCreate(&gamePool, capacity, sizeof(GameRoom)) != 0; }
void ryGamePoolDestroy() { ryPoolDestroy(&gamePool); }

void rySetOnGameDeleted(GameHook h) {
    hooks.onGameDeleted = h;
    // The pool's remove hook is installed only here, so rooms deleted before this call run no
    // hook.
    gamePool.removeHook = removeHook;
}

GameRoom* ryGameRoomOf(Client* client) {
    // The pool a room lives in says its kind, whatever the client's state.
    if (!client->room || !ryPoolOwns(&gamePool, client->room)) return nullptr;
    return reinterpret_cast<GameRoom*>(client->room);
}

bool ryGameCanJoin(Client* client, uint32_t roomId) {
    GameRoom* room = findRoom(roomId);
    // For example, a room with maxPlayers 6 takes at most 4 members, and one with maxPlayers 2 and
    // two members refuses the join; the room must also still be choosing, and the client must not
    // already be a member.
    return room && room->memberCount < memberLimit(room) && room->roomState == ROOM_CHOOSING &&
           ryRoomPosition(room, client) < 0;
}

GameRoom* ryGameCreate(Client* client, const char* name, uint8_t maxPlayers, const uint8_t* raceSettings) {
    // Names are compared case-insensitively, so "Race" is refused while "race" exists.
    if (ryPoolNameExists(&gamePool, name)) return nullptr;
    auto* room = reinterpret_cast<GameRoom*>(ryPoolAdd(&gamePool, name));
    // Also null when the pool is full.
    if (!room) return nullptr;
    room->language = static_cast<uint8_t>(client->language);
    // The creator is member 0; the other per-member entries are already zero because slots come
    // from zeroed memory.
    room->memberCount = 1;
    room->maxPlayers = maxPlayers;
    std::memcpy(room->raceSettings, raceSettings, MSG_RACE_SETTINGS_SIZE);
    room->members[0] = client;
    room->roomState = ROOM_CHOOSING;
    room->createdAt = static_cast<int32_t>(ryCalendarNow());
    client->room = &room->header;
    client->clientState = CLIENT_GAME_ROOM;
    // The hook runs before the creation is broadcast.
    if (hooks.onGameCreated) hooks.onGameCreated(room);
    uint8_t msg[GameCreatedMsg::length] = {};
    ryMsgSetHeader(msg, MSG_GAME_CREATED, GameCreatedMsg::length, room->header.id);
    ryCopyName(reinterpret_cast<char*>(msg + GameCreatedMsg::name), MSG_NAME_SIZE, room->header.name, 16);
    msg[GameCreatedMsg::language] = room->language;
    msg[GameCreatedMsg::maxPlayers] = room->maxPlayers;
    std::memcpy(msg + GameCreatedMsg::raceSettings, room->raceSettings, MSG_RACE_SETTINGS_SIZE);
    ryClientBroadcast(msg, client->header.id);
    ryLog(LOG_GAME, "New game room '%s' (ID=%d) created by client '%s' (ID=%d) at %s.", room->header.name,
          room->header.id, client->header.name, client->header.id, ryTimeText(room->createdAt));
    return room;
}

GameRoom* ryGameJoin(Client* client, uint32_t roomId) {
    // ryGameCanJoin is checked first; it also rules out a full room, a room past choosing and a
    // repeat join.
    if (!ryGameCanJoin(client, roomId)) return nullptr;
    GameRoom* room = findRoom(roomId);
    uint8_t notice[JoinNoticeMsg::length] = {};
    ryMsgSetHeader(notice, MSG_GAME_JOIN, JoinNoticeMsg::length, client->header.id);
    ryCopyName(reinterpret_cast<char*>(notice + JoinNoticeMsg::name), MSG_NAME_SIZE, client->header.name, 16);
    // The notice is relayed before the joiner is added, so only the existing members receive it.
    ryGameRelay(room, notice, client->header.id);
    client->room = &room->header;
    client->clientState = CLIENT_GAME_ROOM;
    // n is the old count and becomes the joiner's index: with 2 members the joiner takes index 2
    // and the count becomes 3.
    int n = room->memberCount;
    room->members[n] = client;
    // Leaving clears only members at the vacated index, so these entries may still hold a departed
    // member's values and are reset here.
    room->ready[n] = 0;
    room->vehicle[n] = 0;
    room->points[n] = 0;
    // A joiner never shows a former member's result.
    room->results[n] = RaceResult{};
    room->memberCount = static_cast<uint8_t>(n + 1);
    uint8_t joined[MSG_HEADER_SIZE];
    ryMsgSetHeader(joined, MSG_GAME_JOINED, MSG_HEADER_SIZE, room->header.id);
    ryClientBroadcast(joined, client->header.id);
    return room;
}

void ryGameLeave(Client* client) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    int k = ryRoomPosition(room, client);
    // Nothing happens when the client is in no game room or is not among its members.
    if (k < 0) return;
    uint8_t left[MSG_HEADER_SIZE];
    ryMsgSetHeader(left, MSG_GAME_LEFT, MSG_HEADER_SIZE, room->header.id);
    ryClientBroadcast(left, client->header.id);
    uint8_t notice[MSG_HEADER_SIZE];
    ryMsgSetHeader(notice, MSG_GAME_LEAVE, MSG_HEADER_SIZE, client->header.id);
    ryGameRelay(room, notice, client->header.id);
    client->room = nullptr;
    // Only a state above CLIENT_DISCONNECTING returns to connected; a client at or below that
    // keeps its state.
    if (client->clientState > CLIENT_DISCONNECTING) client->clientState = CLIENT_CONNECTED;
    room->memberCount--;
    // Later entries move down by one: if member 1 of 4 leaves, entries 2 and 3 become 1 and 2, and
    // members[3] is then nulled.
    for (int j = k; j < room->memberCount; ++j) {
        room->members[j] = room->members[j + 1];
        room->vehicle[j] = room->vehicle[j + 1];
        room->results[j] = room->results[j + 1];
        room->points[j] = room->points[j + 1];
        room->ready[j] = room->ready[j + 1];
    }
    // An emptied room stays in the pool; ryGameManage deletes rooms whose count is 0.
    room->members[room->memberCount] = nullptr;
}

void ryGameDelete(GameRoom* room) {
    // The broadcast and log come before removal, while the id and name are still valid.
    ryClientBroadcastStandard(MSG_GAME_DELETED, room->header.id);
    ryLog(LOG_GAME, "Game room '%s' (ID=%d) deleted.", room->header.name, room->header.id);
    char name[16];
    // Copied because a successful removal zeroes the slot.
    std::memcpy(name, room->header.name, sizeof name);
    uint32_t id = room->header.id;
    if (!ryPoolRemove(&gamePool, &room->header)) ryLog(LOG_GAME, "ERROR deleting Game room '%s' (ID=%d) deleted.", name, id);
}

void ryGameRelay(GameRoom* room, uint8_t* msg, uint32_t exceptId) {
    // Skips null members and the member whose id equals exceptId; since used ids start at 1, an
    // exceptId of 0 reaches everyone.
    for (int k = 0; k < room->memberCount; ++k)
        if (room->members[k] && room->members[k]->header.id != exceptId) ryClientSend(room->members[k], msg);
}

void ryGameSendInfo(Client* client, uint32_t roomId) {
    GameRoom* room = findRoom(roomId);
    if (!room) {
        // An unknown room is answered with a bare MSG_GAME_INFO that carries id 0.
        ryClientSendStandard(client, MSG_GAME_INFO, 0);
        return;
    }
    uint8_t msg[GameInfoMsg::length] = {};
    ryMsgSetHeader(msg, MSG_GAME_INFO, GameInfoMsg::length, room->header.id);
    msg[GameInfoMsg::language] = room->language;
    msg[GameInfoMsg::maxPlayers] = room->maxPlayers;
    msg[GameInfoMsg::memberCount] = room->memberCount;
    msg[GameInfoMsg::roomState] = room->roomState;
    std::memcpy(msg + GameInfoMsg::raceSettings, room->raceSettings, MSG_RACE_SETTINGS_SIZE);
    // One entry per member at entryAt(k); the entries after memberCount stay zero from the
    // initializer.
    for (int k = 0; k < room->memberCount; ++k) {
        uint8_t* entry = msg + GameInfoMsg::entryAt(k);
        ryStore32(entry, GameInfoMsg::entryId, room->members[k]->header.id);
        ryCopyName(reinterpret_cast<char*>(entry + GameInfoMsg::entryName), MSG_NAME_SIZE, room->members[k]->header.name, 16);
        const RaceResult& r = room->results[k];
        uint8_t* result = entry + GameInfoMsg::entryResult;
        // Each result field is stored into the wire layout separately rather than copying the
        // struct.
        ryStore32(result, RaceResultField::raceTime, r.raceTime);
        ryStore32(result, RaceResultField::bestLap, r.bestLap);
        ryStoreFloat(result, RaceResultField::progressA, r.progressA);
        ryStoreFloat(result, RaceResultField::progressB, r.progressB);
        entry[GameInfoMsg::entryVehicle] = room->vehicle[k];
        entry[GameInfoMsg::entryReady] = room->ready[k];
    }
    ryClientSend(client, msg);
}

void ryGameSendList(Client* client) {
    uint8_t msg[GameListMsg::length] = {};
    ryMsgSetHeader(msg, MSG_GAME_LIST, GameListMsg::length, 0);
    uint32_t count = 0;
    // Writes the count of valid entries, sends, and restarts filling at index 0; stale entries
    // left past count are not counted.
    auto sendFull = [&]() {
        ryStore32(msg, GameListMsg::count, count);
        ryClientSend(client, msg);
        count = 0;
    };
    for (SlotHeader* s = gamePool.firstUsed; s; s = s->nextSlot) {
        // With, say, 8 slots per message and 19 rooms, messages of 8, 8 and 3 go out.
        if (count == GameListMsg::slots) sendFull();
        auto* room = reinterpret_cast<GameRoom*>(s);
        uint32_t n = count++;
        ryCopyName(reinterpret_cast<char*>(msg + GameListMsg::nameAt(n)), MSG_NAME_SIZE, s->name, 16);
        ryStore32(msg, GameListMsg::idAt(n), s->id);
        msg[GameListMsg::maxPlayersAt(n)] = room->maxPlayers;
        msg[GameListMsg::roomStateAt(n)] = room->roomState;
        msg[GameListMsg::memberCountAt(n)] = room->memberCount;
        std::memcpy(msg + GameListMsg::raceSettingsAt(n), room->raceSettings, MSG_RACE_SETTINGS_SIZE);
    }
    // With no rooms, no list message is sent at all.
    if (count > 0) sendFull();
}

void ryGameSetSettings(Client* client, uint8_t* msg) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    // Any member may change the settings; an oversized maxPlayers is still capped at four members
    // by memberLimit.
    std::memcpy(room->raceSettings, msg + GameSettingsMsg::raceSettings, MSG_RACE_SETTINGS_SIZE);
    room->maxPlayers = msg[GameSettingsMsg::maxPlayers];
    // The sender's message is forwarded unchanged.
    ryClientBroadcast(msg, client->header.id);
}

void ryGameSetVehicle(Client* client, uint8_t* msg) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    int k = ryRoomPosition(room, client);
    if (k < 0) return;
    // The position k indexes the vehicle entry that is kept in step with members.
    room->vehicle[k] = msg[PlayerVehicleMsg::vehicle];
    ryGameRelay(room, msg, client->header.id);
}

void ryGameKick(Client* client, uint8_t* msg) {
    // The target is taken from the id in the message header.
    Client* target = ryClientFind(ryMsgId(msg));
    if (!target) return;
    // Only a member may ask another member of the same room to go.
    GameRoom* room = ryGameRoomOf(client);
    if (!room || ryGameRoomOf(target) != room) return;
    // Only the request is passed to the target with the asker's id; no membership changes here.
    ryClientSendStandard(target, MSG_KICK, client->header.id);
}

void ryGameResetPoints(Client* client) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    // Clears all four positions, including unused ones.
    std::memset(room->points, 0, sizeof room->points);
}
