// Start-up, the loop, one tick of server work, and the orderly stop.
#pragma once
#include <cstdint>

extern uint32_t loopRate;
extern uint32_t nextSecondTime;

int ryServerInit();
void ryServerTick();
void ryServerShutdown();
// The loop: one operator event or one tick per pass, then a wait of at most
// 5 ms on the sockets and the operator input. Returns when quit is asked.
void ryServerRun();
void ryServerRequestQuit();
bool ryServerQuitRequested();
// Loop-rate measurement, done after every tick of the loop.
void ryServerMeasureLoopRate();
// Seconds the shutdown waits after telling the clients (3; tests shorten it).
void ryServerSetClosingPause(uint32_t ms);
