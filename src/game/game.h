// Game rooms of up to four players: membership, descriptions, settings.
#pragma once
#include <cstdint>

#include "clients/client.h"
#include "core/hooks.h"

constexpr int GAME_MAX_MEMBERS = 4;

enum RoomState : uint8_t { ROOM_CHOOSING = 0, ROOM_LOADING = 1, ROOM_RUNNING = 2, ROOM_RESULTS = 3 };

struct RaceResult {
    uint32_t raceTime;  // ms, 0 = none
    uint32_t bestLap;   // ms, 0 = none
    float progressA;
    float progressB;
};
static_assert(sizeof(RaceResult) == 16);

struct GameRoom {
    SlotHeader header;
    uint32_t raceNumber;
    int32_t createdAt;
    uint8_t language;
    uint8_t memberCount;
    uint8_t maxPlayers;
    uint8_t roomState;
    Client* members[GAME_MAX_MEMBERS];
    uint8_t vehicle[GAME_MAX_MEMBERS];
    RaceResult results[GAME_MAX_MEMBERS];
    uint8_t ready[GAME_MAX_MEMBERS];
    uint8_t raceSettings[4];
    uint8_t points[GAME_MAX_MEMBERS];
};

extern SlotPool gamePool;

int ryGamePoolCreate(int32_t capacity);
void ryGamePoolDestroy();
void rySetOnGameDeleted(GameHook h);  // the game pool's remove hook

// The sender's game room, or none when it is in no room or in a chat room.
GameRoom* ryGameRoomOf(Client* client);
// True when a join of that room by this client would be taken.
bool ryGameCanJoin(Client* client, uint32_t roomId);

GameRoom* ryGameCreate(Client* client, const char* name, uint8_t maxPlayers, const uint8_t* raceSettings);
GameRoom* ryGameJoin(Client* client, uint32_t roomId);
void ryGameLeave(Client* client);
void ryGameDelete(GameRoom* room);
void ryGameRelay(GameRoom* room, uint8_t* msg, uint32_t exceptId);
void ryGameSendInfo(Client* client, uint32_t roomId);
void ryGameSendList(Client* client);
void ryGameSetSettings(Client* client, uint8_t* msg);
void ryGameSetVehicle(Client* client, uint8_t* msg);
void ryGameKick(Client* client, uint8_t* msg);
void ryGameResetPoints(Client* client);
