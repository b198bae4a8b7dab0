// The server's sockets opened and released, and the connections that have
// not logged in yet: the greeting ping, the ping reply within 5000 ms, the
// login within 7000 ms of it.
#pragma once
#include <cstdint>

#include "net/socket.h"
#include "records/stats.h"

constexpr int WAITING_MAX = 256;
constexpr uint32_t PING_REPLY_TIMEOUT_MS = 5000;
constexpr uint32_t LOGIN_TIMEOUT_MS = 7000;

struct WaitingConnection {
    TcpChannel channel;
    uint32_t acceptTime;
    uint32_t peerAddress;  // network order
    uint16_t tcpPort;      // network order
    uint16_t phase;        // 0 ping reply awaited, 1 login awaited
};

extern WaitingConnection waitingTable[WAITING_MAX];
extern int waitingCount;

void ryWaitingClear();
// Closes a waiting connection that is still open, counting why once.
void ryWaitingClose(WaitingConnection* entry, DisconnectCause cause);
// The server's listening and UDP sockets, opened at start-up; the release
// also closes the connections still waiting.
int ryServerSocketInit(uint16_t tcpPort, uint16_t udpPort);
void ryServerSocketRelease();
void ryServerManageConnections();
void ryServerManageLogin();
void ryServerHandleWaiting(uint8_t* msg, void* entry);
void ryServerStopListening();
