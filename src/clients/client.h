// The client registry: one Client per logged-in player, the login decision,
// keep-alive pings, and every send to clients.
#pragma once
#include <cstdint>

#include "core/pool.h"
#include "net/socket.h"
#include "records/stats.h"

// A live client is pinged 5000 ms after its login and after each answer.
constexpr uint32_t KEEP_ALIVE_MS = 5000;

enum ClientState : uint16_t {
    CLIENT_AVAILABLE = 0,
    CLIENT_DISCONNECTING = 1,
    CLIENT_CONNECTED = 2,
    CLIENT_CHATING = 3,
    CLIENT_GAME_ROOM = 4,
    CLIENT_READY = 5,
    CLIENT_LOADING = 6,
    CLIENT_WAITING = 7,
    CLIENT_PLAYING = 8,
    CLIENT_ENDING = 9,
};

struct Client {
    SlotHeader header;  // id: the client id; name: the player name
    TcpChannel channel;
    uint32_t peerAddress;  // network order; UDP messages go here too
    uint16_t tcpPort;      // network order, for log lines
    uint16_t udpPort;      // host order, announced at login
    uint16_t clientState;
    uint16_t language;
    SlotHeader* room;  // a ChatRoom while "Chating", a GameRoom in the game states, else none
    int32_t loginTime;
    uint32_t nextPingTime;  // 0: none scheduled
    uint32_t lastUdpTime;
    // The serverTime of the last sign of life: the login, a keep-alive
    // answer or a datagram. What the operator's listing shows as quiet time.
    uint32_t lastHeardTime;
    TcpOutput output;  // what the kernel has not taken yet
};

extern SlotPool clientPool;

inline bool ryClientIsLive(const Client* c) { return c && c->clientState > CLIENT_DISCONNECTING; }

// The client's position among a room's members, or -1.
template <typename Room>
int ryRoomPosition(const Room* room, const Client* client) {
    for (int k = 0; k < room->memberCount; ++k)
        if (room->members[k] == client) return k;
    return -1;
}

int ryClientPoolCreate(int32_t capacity);
void ryClientPoolDestroy();
int ryServerLoginCallback(int32_t socket, uint32_t address, uint16_t port, uint8_t* msg);

// A failed send is logged and ends the connection, counted as an output
// overflow or a send error.
int ryClientSend(Client* client, uint8_t* msg);
// The last message to a live client, then its disconnection for `cause`,
// whether the send went out or not.
void ryClientSendLast(Client* client, uint8_t* msg, DisconnectCause cause);
int ryClientSendStandard(Client* client, uint16_t type, uint32_t value);
int ryClientSendUdp(Client* client, uint8_t* msg);
// ryClientSendUdp to each of `count` clients, stamped once and sent in one
// batch. Returns how many copies went out whole.
int ryClientSendUdpMany(Client* const* clients, int count, uint8_t* msg);
void ryClientBroadcast(uint8_t* msg, uint32_t exceptId);
// MSG_SERVER_TEXT: 268 bytes whatever the text, id 0, the text (cut to 255
// characters) at 12 and zeros after it.
constexpr uint16_t SERVER_TEXT_LENGTH = 268;
void ryClientBuildServerText(uint8_t (&msg)[SERVER_TEXT_LENGTH], const char* text);
void ryClientBroadcastStandard(uint16_t type, uint32_t value);
// The server's goodbye to every client at shutdown: a client whose send
// fails is let go without counting a cause.
void ryClientBroadcastClosing();
// Lets a live client go for `cause`, counted once: a client already on its
// way out is left alone.
void ryClientDisconnectFor(Client* client, DisconnectCause cause);
// The same without a cause counted: for the server's own closes.
void ryClientDisconnect(Client* client);
// The cause of a connection's end for a failed read of its stream: -1
// read error, -2 peer closed, -3 corrupt stream (rySocketTcpReadMsgs).
DisconnectCause ryClientReadFailureCause(int result);
Client* ryClientFind(uint32_t id);
void ryClientManage();
void ryClientFree(Client* client);
