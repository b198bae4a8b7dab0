// The hook table: the only way the network and room code reaches the login,
// statistics and records handlers. A caller skips an empty slot.
#pragma once
#include <cstdint>

struct Client;
struct ChatRoom;
struct GameRoom;

using LoginHook = int (*)(int32_t socket, uint32_t address, uint16_t port, uint8_t* msg);
using ClientHook = void (*)(Client* client);
using ChatHook = void (*)(ChatRoom* room);
using GameHook = void (*)(GameRoom* room);
using HighScoresHook = void (*)(const uint8_t* msg);

struct HookTable {
    LoginHook onLogin;
    ClientHook onClientConnected;
    ClientHook onClientDisconnected;
    ChatHook onChatCreated;
    ChatHook onChatDeleted;
    GameHook onGameCreated;
    GameHook onGameDeleted;
    GameHook onRaceFinished;
    HighScoresHook onHighScores;
};

extern HookTable hooks;

void ryHooksClear();
void rySetOnLogin(LoginHook h);
void rySetOnClientConnected(ClientHook h);
void rySetOnClientDisconnected(ClientHook h);
void rySetOnChatCreated(ChatHook h);
void rySetOnGameCreated(GameHook h);
void rySetOnHighScores(HighScoresHook h);
// The two remove hooks and onRaceFinished are set through the setters of
// their owning modules (chat/chat.h, game/game.h, game/race.h).
