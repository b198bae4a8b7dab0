#include "game/game.h"

#include <cstring>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/log.h"
#include "net/message.h"

SlotPool gamePool;

namespace {
constexpr uint32_t GAME_CREATED_LENGTH = 36;
constexpr uint32_t GAME_JOIN_NOTICE_LENGTH = 28;
constexpr uint32_t GAME_INFO_LENGTH = 180;
constexpr uint32_t GAME_LIST_LENGTH = 232;
constexpr uint32_t LIST_SLOTS = 8;

void removeHook(SlotHeader* slot) {
    if (hooks.onGameDeleted) hooks.onGameDeleted(reinterpret_cast<GameRoom*>(slot));
}

GameRoom* findRoom(uint32_t id) { return reinterpret_cast<GameRoom*>(ryPoolFind(&gamePool, id)); }

// A room never takes a fifth member, whatever maxPlayers says.
int memberLimit(const GameRoom* room) { return room->maxPlayers < GAME_MAX_MEMBERS ? room->maxPlayers : GAME_MAX_MEMBERS; }
}  // namespace

int ryGamePoolCreate(int32_t capacity) { return ryPoolCreate(&gamePool, capacity, sizeof(GameRoom)) != 0; }
void ryGamePoolDestroy() { ryPoolDestroy(&gamePool); }

void rySetOnGameDeleted(GameHook h) {
    hooks.onGameDeleted = h;
    gamePool.removeHook = removeHook;
}

GameRoom* ryGameRoomOf(Client* client) {
    // The pool a room lives in says its kind, whatever the client's state.
    if (!client->room || !ryPoolOwns(&gamePool, client->room)) return nullptr;
    return reinterpret_cast<GameRoom*>(client->room);
}

bool ryGameCanJoin(Client* client, uint32_t roomId) {
    GameRoom* room = findRoom(roomId);
    return room && room->memberCount < memberLimit(room) && room->roomState == ROOM_CHOOSING &&
           ryRoomPosition(room, client) < 0;
}

GameRoom* ryGameCreate(Client* client, const char* name, uint8_t maxPlayers, const uint8_t* raceSettings) {
    if (ryPoolNameExists(&gamePool, name)) return nullptr;
    auto* room = reinterpret_cast<GameRoom*>(ryPoolAdd(&gamePool, name));
    if (!room) return nullptr;
    room->language = static_cast<uint8_t>(client->language);
    room->memberCount = 1;
    room->maxPlayers = maxPlayers;
    std::memcpy(room->raceSettings, raceSettings, 4);
    room->members[0] = client;
    room->roomState = ROOM_CHOOSING;
    room->createdAt = static_cast<int32_t>(ryCalendarNow());
    client->room = &room->header;
    client->clientState = CLIENT_GAME_ROOM;
    if (hooks.onGameCreated) hooks.onGameCreated(room);
    uint8_t msg[GAME_CREATED_LENGTH] = {};
    ryMsgSetHeader(msg, MSG_GAME_CREATED, GAME_CREATED_LENGTH, room->header.id);
    ryCopyName(reinterpret_cast<char*>(msg + 12), 16, room->header.name, 16);
    msg[28] = room->language;
    msg[29] = room->maxPlayers;
    std::memcpy(msg + 32, room->raceSettings, 4);
    ryClientBroadcast(msg, client->header.id);
    ryLog(LOG_GAME, "New game room '%s' (ID=%d) created by client '%s' (ID=%d) at %s.", room->header.name,
          room->header.id, client->header.name, client->header.id, ryTimeText(room->createdAt));
    return room;
}

GameRoom* ryGameJoin(Client* client, uint32_t roomId) {
    if (!ryGameCanJoin(client, roomId)) return nullptr;
    GameRoom* room = findRoom(roomId);
    uint8_t notice[GAME_JOIN_NOTICE_LENGTH] = {};
    ryMsgSetHeader(notice, MSG_GAME_JOIN, GAME_JOIN_NOTICE_LENGTH, client->header.id);
    ryCopyName(reinterpret_cast<char*>(notice + 12), 16, client->header.name, 16);
    ryGameRelay(room, notice, client->header.id);
    client->room = &room->header;
    client->clientState = CLIENT_GAME_ROOM;
    int n = room->memberCount;
    room->members[n] = client;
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
    if (k < 0) return;
    uint8_t left[MSG_HEADER_SIZE];
    ryMsgSetHeader(left, MSG_GAME_LEFT, MSG_HEADER_SIZE, room->header.id);
    ryClientBroadcast(left, client->header.id);
    uint8_t notice[MSG_HEADER_SIZE];
    ryMsgSetHeader(notice, MSG_GAME_LEAVE, MSG_HEADER_SIZE, client->header.id);
    ryGameRelay(room, notice, client->header.id);
    client->room = nullptr;
    if (client->clientState > CLIENT_DISCONNECTING) client->clientState = CLIENT_CONNECTED;
    room->memberCount--;
    for (int j = k; j < room->memberCount; ++j) {
        room->members[j] = room->members[j + 1];
        room->vehicle[j] = room->vehicle[j + 1];
        room->results[j] = room->results[j + 1];
        room->points[j] = room->points[j + 1];
        room->ready[j] = room->ready[j + 1];
    }
    room->members[room->memberCount] = nullptr;
}

void ryGameDelete(GameRoom* room) {
    ryClientBroadcastStandard(MSG_GAME_DELETED, room->header.id);
    ryLog(LOG_GAME, "Game room '%s' (ID=%d) deleted.", room->header.name, room->header.id);
    char name[16];
    std::memcpy(name, room->header.name, sizeof name);
    uint32_t id = room->header.id;
    if (!ryPoolRemove(&gamePool, &room->header)) ryLog(LOG_GAME, "ERROR deleting Game room '%s' (ID=%d) deleted.", name, id);
}

void ryGameRelay(GameRoom* room, uint8_t* msg, uint32_t exceptId) {
    for (int k = 0; k < room->memberCount; ++k)
        if (room->members[k] && room->members[k]->header.id != exceptId) ryClientSend(room->members[k], msg);
}

void ryGameSendInfo(Client* client, uint32_t roomId) {
    GameRoom* room = findRoom(roomId);
    if (!room) {
        ryClientSendStandard(client, MSG_GAME_INFO, 0);
        return;
    }
    uint8_t msg[GAME_INFO_LENGTH] = {};
    ryMsgSetHeader(msg, MSG_GAME_INFO, GAME_INFO_LENGTH, room->header.id);
    msg[12] = room->language;
    msg[13] = room->maxPlayers;
    msg[14] = room->memberCount;
    msg[15] = room->roomState;
    std::memcpy(msg + 16, room->raceSettings, 4);
    for (int k = 0; k < room->memberCount; ++k) {
        uint8_t* entry = msg + 20 + 40 * k;
        ryStore32(entry, 0, room->members[k]->header.id);
        ryCopyName(reinterpret_cast<char*>(entry + 4), 16, room->members[k]->header.name, 16);
        const RaceResult& r = room->results[k];
        ryStore32(entry, 20, r.raceTime);
        ryStore32(entry, 24, r.bestLap);
        ryStoreFloat(entry, 28, r.progressA);
        ryStoreFloat(entry, 32, r.progressB);
        entry[36] = room->vehicle[k];
        entry[37] = room->ready[k];
    }
    ryClientSend(client, msg);
}

void ryGameSendList(Client* client) {
    uint8_t msg[GAME_LIST_LENGTH] = {};
    ryMsgSetHeader(msg, MSG_GAME_LIST, GAME_LIST_LENGTH, 0);
    uint32_t count = 0;
    auto sendFull = [&]() {
        ryStore32(msg, 12, count);
        ryClientSend(client, msg);
        count = 0;
    };
    for (SlotHeader* s = gamePool.firstUsed; s; s = s->nextSlot) {
        if (count == LIST_SLOTS) sendFull();
        auto* room = reinterpret_cast<GameRoom*>(s);
        uint32_t n = count++;
        ryCopyName(reinterpret_cast<char*>(msg + 16 + 16 * n), 16, s->name, 16);
        ryStore32(msg, 144 + 4 * n, s->id);
        msg[176 + 2 * n] = room->maxPlayers;
        msg[177 + 2 * n] = room->roomState;
        msg[192 + n] = room->memberCount;
        std::memcpy(msg + 200 + 4 * n, room->raceSettings, 4);
    }
    if (count > 0) sendFull();
}

void ryGameSetSettings(Client* client, uint8_t* msg) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    std::memcpy(room->raceSettings, msg + 12, 4);
    room->maxPlayers = msg[16];
    ryClientBroadcast(msg, client->header.id);
}

void ryGameSetVehicle(Client* client, uint8_t* msg) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    int k = ryRoomPosition(room, client);
    if (k < 0) return;
    room->vehicle[k] = msg[12];
    ryGameRelay(room, msg, client->header.id);
}

void ryGameKick(Client* client, uint8_t* msg) {
    Client* target = ryClientFind(ryMsgId(msg));
    if (!target) return;
    // Only a member may ask another member of the same room to go.
    GameRoom* room = ryGameRoomOf(client);
    if (!room || ryGameRoomOf(target) != room) return;
    ryClientSendStandard(target, MSG_KICK, client->header.id);
}

void ryGameResetPoints(Client* client) {
    GameRoom* room = ryGameRoomOf(client);
    if (!room) return;
    std::memset(room->points, 0, sizeof room->points);
}
