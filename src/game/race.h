// The race held in a game room: ready, launch, loading, running, results,
// the in-race UDP timeout, and the per-pass service of every room.
#pragma once
#include <cstdint>

#include "core/hooks.h"
#include "game/game.h"

void rySetOnRaceFinished(GameHook h);
void ryGameSetUdpTimeout(uint32_t ms);
uint32_t ryGameUdpTimeout();
// The UDP timeout back to its built-in default.
void ryRaceReset();

void ryGameReady(Client* client, uint8_t* msg);
void ryGameLaunch(Client* client, uint8_t* msg);
void ryGameLoaded(Client* client);
void ryGameFinish(Client* client, uint8_t* msg);
void ryGameManage();
void ryGameTryStart(GameRoom* room);
void ryGameTryResults(GameRoom* room);
void ryGameSendState(GameRoom* room);
