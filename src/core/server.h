// Start-up, the loop, one tick of server work, and the orderly stop.
#pragma once
#include <cstdint>

extern uint32_t loopRate;
extern uint32_t nextSecondTime;

int ryServerInit();
void ryServerTick();
void ryServerShutdown();
// One pass of the loop: at most one operator event, or else one tick; then a
// wait of at most waitMs on the sockets and the operator input, in which
// datagrams are relayed as they come.
void ryServerPass(int waitMs);
// When the last pass ended (ryClockReadNs), 0 before the first timed one:
// the health check's sign of a loop that is not stuck. Noted only while the
// loop is timed (ryServerTimeTicks).
uint64_t ryServerLastPassNs();
// The loop: passes with waits of at most 5 ms. Returns when quit is asked.
void ryServerRun();
// Every module's state as the process starts it: pools and tables emptied,
// counters, settings and hooks back to their defaults, the real clocks, the
// quit flag down. Sockets still open are closed without a log line; no
// file is written.
void ryServerStateReset();
// Safe in a signal handler. Asked again while the shutdown's closing pause
// runs (or before it starts), the pause is cut short.
void ryServerRequestQuit();
// Safe in a signal handler: the next tick reloads the bans and the info chat
// rooms' texts, told to the service manager as a reload.
void ryServerRequestReload();
bool ryServerQuitRequested();
// Loop-rate measurement, done after every tick of the loop.
void ryServerMeasureLoopRate();
// While on, each tick's duration goes into stats.tickDuration and each
// pass's end is noted for ryServerLastPassNs.
void ryServerTimeTicks(bool on);
// Seconds the shutdown waits after telling the clients (3; tests shorten it).
void ryServerSetClosingPause(uint32_t ms);
