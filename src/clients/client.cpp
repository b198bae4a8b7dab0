/*
 * Each logged-in player is a Client slot in clientPool, found by id through an open-addressing
 * index that is created and destroyed with the pool. A login request is checked and then answered
 * by rewriting the request buffer as the reply, followed by the chat and game lists. Sends skip
 * clients that are not live and disconnect a client whose TCP send fails. A disconnect only closes
 * the socket and marks the slot; ryClientManage frees the slot later, once the client no longer
 * belongs to a room.
 */
#include "clients/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clients/dispatch.h"
#include "clients/waiting.h"
#include "chat/chat.h"
#include "console/config.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "core/log.h"
#include "game/game.h"
#include "net/checksum.h"
#include "net/framing.h"
#include "net/message.h"

SlotPool clientPool;

namespace {
constexpr int CLIENT_SOCKET_BUFFER = 16384;

short portText(uint16_t networkPort) { return static_cast<short>(ntohs(networkPort)); }

// Every datagram names its sender by id, so finding a client must not walk
// the whole list: an open-addressing table from id to slot, twice the pool's
// size, set aside with the pool.
Client** idIndex = nullptr;
uint32_t idIndexMask = 0;

// Multiplying by 2654435761 spreads consecutive ids over the table, and the mask keeps the result
// inside it.
uint32_t indexHome(uint32_t id) { return (id * 2654435761u) & idIndexMask; }

void indexInsert(Client* client) {
    if (!idIndex) return;
    // Linear probing ends at a free slot because the table has at least twice as many slots as the
    // pool has clients.
    uint32_t i = indexHome(client->header.id);
    while (idIndex[i]) i = (i + 1) & idIndexMask;
    idIndex[i] = client;
}

// Removal with backward shift, so lookups never need markers.
void indexRemove(Client* client) {
    if (!idIndex) return;
    uint32_t i = indexHome(client->header.id);
    while (idIndex[i] && idIndex[i] != client) i = (i + 1) & idIndexMask;
    if (!idIndex[i]) return;
    idIndex[i] = nullptr;
    for (uint32_t j = (i + 1) & idIndexMask; idIndex[j]; j = (j + 1) & idIndexMask) {
        uint32_t home = indexHome(idIndex[j]->header.id);
        // Moves entry j into the hole when its home does not lie in (i, j].
        bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        // With mask 7, hole i = 2 and j = 4, an entry homed at 3 stays, since moving it would put
        // it before its home. An entry homed at 1 moves to 2, and the hole becomes 4. The second
        // form covers a run that wrapped past the end.
        if (!between) {
            idIndex[i] = idIndex[j];
            idIndex[j] = nullptr;
            i = j;
        }
    }
}

// Makes a name of at most 15 characters that no used client bears: the
// wanted name, then name_001 to name_999. The base is cut so that the suffix
// fits. False when all thousand are taken.
bool uniqueName(const char* wanted, char* out) {
    // wanted holds at most 15 characters, so the copy fits out's 16 bytes.
    std::strcpy(out, wanted);
    char base[12];
    // An 11-character base plus "_" and three digits gives 15 characters: a taken
    // "VeryLongPlayerX" becomes "VeryLongPla_001".
    ryCopyName(base, sizeof base, wanted, 11);
    for (int i = 1; ryPoolNameExists(&clientPool, out); ++i) {
        if (i == 1000) return false;
        char candidate[32];
        snprintf(candidate, sizeof candidate, "%s_%03d", base, i);
        ryCopyName(out, 16, candidate, sizeof candidate);
    }
    return true;
}
}  // namespace

int ryClientPoolCreate(int32_t capacity) {
    std::free(idIndex);
    idIndex = nullptr;
    if (ryPoolCreate(&clientPool, capacity, sizeof(Client)) == 0) return 0;
    uint32_t size = 2;
    while (size < 2u * static_cast<uint32_t>(capacity) && size < (1u << 30)) size <<= 1;
    idIndex = static_cast<Client**>(std::calloc(size, sizeof(Client*)));
    if (!idIndex) {
        // Without an index the pool is destroyed too, so a 0 return leaves neither in place.
        ryPoolDestroy(&clientPool);
        return 0;
    }
    idIndexMask = size - 1;
    return 1;
}

void ryClientPoolDestroy() {
    ryPoolDestroy(&clientPool);
    std::free(idIndex);
    idIndex = nullptr;
    idIndexMask = 0;
}

int ryServerLoginCallback(int32_t socket, uint32_t address, uint16_t port, uint8_t* msg) {
    // A request shorter than its fields is refused: the reply is built in
    // place and would run past it.
    if (ryMsgLength(msg) < LoginMsg::minLength) {
        stats.loginsRefused[LOGIN_REFUSED_BAD_REQUEST]++;
        rySocketTcpSendStandardMsg(socket, MSG_LOGIN_REFUSED, 0);
        return 0;
    }
    // The checks run in a fixed order and each refusal is counted once: length, protocol version,
    // a zero id, room in the pool, socket buffers, then the name.
    if (ryLoad32(msg, LoginMsg::version) != PROTOCOL_VERSION) {
        stats.loginsRefused[LOGIN_REFUSED_BAD_VERSION]++;
        rySocketTcpSendStandardMsg(socket, MSG_BAD_VERSION, PROTOCOL_VERSION);
        return 0;
    }
    if (ryMsgId(msg) != 0) {
        stats.loginsRefused[LOGIN_REFUSED_BAD_REQUEST]++;
        rySocketTcpSendStandardMsg(socket, MSG_LOGIN_REFUSED, 0);
        return 0;
    }
    if (clientPool.usedCount >= clientPool.capacity) {
        stats.refusedServerFull++;
        ryLog(LOG_CLIENT, "!!! SERVER IS FULL connection from %s , %hi on socket %d rejected !!!",
              rySocketAddrText(address), portText(port), socket);
        rySocketTcpSendStandardMsg(socket, MSG_SERVER_FULL, 0);
        return 0;
    }
    int failedOption = 0;
    if (int code = rySocketSetBuffers(socket, CLIENT_SOCKET_BUFFER, CLIENT_SOCKET_BUFFER, &failedOption)) {
        ryLogLine(LOG_CLIENT, failedOption == SO_SNDBUF
                                  ? "ERROR ryServerLoginCallback()-> setsockopt( SO_SNDBUF ) failed : "
                                  : "ERROR ryServerLoginCallback()-> setsockopt( SO_RCVBUF ) failed : ");
        rySocketLogError(code);
        stats.loginsRefused[LOGIN_REFUSED_SOCKET_SETUP]++;
        // A socket whose buffers can't be set gets no reply; ryServerSocketRelease is called
        // instead.
        ryServerSocketRelease();
        return 0;
    }
    // Messages go out whole, one send each: waiting for more bytes to fill a
    // segment only delays them.
    int noDelay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    char wanted[16];
    ryCopyName(wanted, sizeof wanted, reinterpret_cast<const char*>(msg + LoginMsg::name), MSG_NAME_SIZE);
    char name[16];
    if (!uniqueName(wanted, name)) {
        stats.loginsRefused[LOGIN_REFUSED_NAME_TAKEN]++;
        rySocketTcpSendStandardMsg(socket, MSG_LOGIN_REFUSED, 0);
        return 0;
    }
    auto* client = reinterpret_cast<Client*>(ryPoolAdd(&clientPool, name));
    // A failed slot add returns 0, with no reply and no counted refusal.
    if (!client) return 0;
    indexInsert(client);
    std::memset(&client->channel, 0, sizeof client->channel);
    client->channel.socket = socket;
    // The channel is zeroed first, so no socket or output state left from an earlier client of
    // this slot carries over.
    rySocketAttachOutput(&client->channel, &client->output);
    client->peerAddress = address;
    client->tcpPort = port;
    client->clientState = CLIENT_CONNECTED;
    client->udpPort = ryLoad16(msg, LoginMsg::udpPort);
    client->language = ryLoad16(msg, LoginMsg::language);
    client->loginTime = static_cast<int32_t>(ryCalendarNow());
    // The first keep-alive ping is due KEEP_ALIVE_MS after login and is checked by ryClientManage.
    client->nextPingTime = serverTime + KEEP_ALIVE_MS;
    client->lastHeardTime = serverTime;
    ryLog(LOG_CLIENT, "New client '%s' (ID=%d) from %s , %hi, udp %hi on socket %d at %s.", client->header.name,
          client->header.id, rySocketAddrText(address), portText(port), static_cast<short>(client->udpPort), socket,
          ryTimeText(client->loginTime));
    if (hooks.onClientConnected) hooks.onClientConnected(client);

    // The granted name is written back, so a client that asked for a taken name learns its
    // numbered variant.
    ryCopyName(reinterpret_cast<char*>(msg + LoginMsg::name), MSG_NAME_SIZE, client->header.name, 16);
    ryStore16(msg, LoginMsg::udpPort, socketLayer.boundUdpPort);
    ryStore32(msg, MSG_ID, client->header.id);
    ryStore32(msg, LoginMsg::clientUdpTimeOut, static_cast<uint32_t>(settings.clientUdpTimeOut));
    ryStore16(msg, LoginMsg::dynamixPaquetsPerSec, settings.dynamixPaquetsPerSec);
    ryStore16(msg, LoginMsg::commandPaquetsPerSec, settings.commandPaquetsPerSec);
    // The lists go out only when the reply was sent. A failed send has already disconnected the
    // client, yet the login still returns 1.
    if (ryClientSend(client, msg)) {
        ryChatSendList(client);
        ryGameSendList(client);
    }
    return 1;
}

namespace {
// One TCP message to a live client. A failure is logged, and the cause it
// would end the connection for goes to `cause` when one is given.
bool sendTcp(Client* client, uint8_t* msg, DisconnectCause* cause = nullptr) {
    TcpSendFault fault = TCP_SEND_FAILED;
    if (rySocketTcpSendMsg(&client->channel, msg, &fault)) return true;
    ryLog(LOG_CLIENT, "ERROR sending TCP message to client '%s' (ID=%d).", client->header.name, client->header.id);
    if (cause) *cause = fault == TCP_SEND_OVERFLOW ? DISCONNECT_OUTPUT_OVERFLOW : DISCONNECT_SEND_ERROR;
    return false;
}
}  // namespace

int ryClientSend(Client* client, uint8_t* msg) {
    // A client that is not live gets 0 and is never disconnected or counted again.
    if (!client || !msg || !ryClientIsLive(client)) return 0;
    DisconnectCause cause = DISCONNECT_SEND_ERROR;
    if (sendTcp(client, msg, &cause)) return 1;
    ryClientDisconnectFor(client, cause);
    return 0;
}

void ryClientSendLast(Client* client, uint8_t* msg, DisconnectCause cause) {
    if (!client || !msg || !ryClientIsLive(client)) return;
    // No cause pointer is passed, so a failed send counts only the given cause.
    sendTcp(client, msg);
    ryClientDisconnectFor(client, cause);
}

int ryClientSendStandard(Client* client, uint16_t type, uint32_t value) {
    if (!client) return 0;
    uint8_t msg[MSG_HEADER_SIZE];
    ryMsgSetHeader(msg, type, MSG_HEADER_SIZE, value);
    return ryClientSend(client, msg);
}

int ryClientSendUdp(Client* client, uint8_t* msg) {
    if (!client || !msg || !ryClientIsLive(client)) return 0;
    if (rySocketUdpSendMsg(socketLayer.udpSocket, client->peerAddress, client->udpPort, msg)) return 1;
    ryLog(LOG_CLIENT, "ERROR sending UDP message to client '%s' (ID=%d).", client->header.name, client->header.id);
    return 0;
}

int ryClientSendUdpMany(Client* const* clients, int count, uint8_t* msg) {
    constexpr int MAX_TARGETS = 16;
    Client* live[MAX_TARGETS];
    uint32_t addresses[MAX_TARGETS];
    uint16_t ports[MAX_TARGETS];
    uint8_t sent[MAX_TARGETS];
    int n = 0;
    // At most 16 targets are taken: clients past the 16th live one are ignored and clients that
    // are not live are skipped. A null msg skips them all and returns 0.
    for (int i = 0; i < count && n < MAX_TARGETS; ++i) {
        if (!msg || !ryClientIsLive(clients[i])) continue;
        live[n] = clients[i];
        addresses[n] = clients[i]->peerAddress;
        ports[n] = clients[i]->udpPort;
        ++n;
    }
    if (n == 0) return 0;
    ryMsgStamp(msg);
    int copies = rySocketUdpSendMany(socketLayer.udpSocket, msg, ryMsgLength(msg), addresses, ports, n, sent);
    for (int i = 0; i < n; ++i)
        if (!sent[i])
            ryLog(LOG_CLIENT, "ERROR sending UDP message to client '%s' (ID=%d).", live[i]->header.name,
                  live[i]->header.id);
    return copies;
}

void ryClientBroadcast(uint8_t* msg, uint32_t exceptId) {
    // A failed send disconnects that client mid-loop, which only marks its slot, so the used list
    // stays intact while it is walked.
    for (SlotHeader* s = clientPool.firstUsed; s; s = s->nextSlot)
        if (s->id != exceptId) ryClientSend(reinterpret_cast<Client*>(s), msg);
}

void ryClientBuildServerText(uint8_t (&msg)[SERVER_TEXT_LENGTH], const char* text) {
    std::memset(msg, 0, SERVER_TEXT_LENGTH);
    ryMsgSetHeader(msg, MSG_SERVER_TEXT, SERVER_TEXT_LENGTH, 0);
    // The zeroed buffer supplies the terminator: at most 268 - 12 - 1 = 255 characters are copied.
    std::memcpy(msg + MSG_HEADER_SIZE, text, strnlen(text, SERVER_TEXT_LENGTH - MSG_HEADER_SIZE - 1));
}

void ryClientBroadcastStandard(uint16_t type, uint32_t value) {
    uint8_t msg[MSG_HEADER_SIZE];
    ryMsgSetHeader(msg, type, MSG_HEADER_SIZE, value);
    ryClientBroadcast(msg, 0);
}

void ryClientBroadcastClosing() {
    uint8_t msg[MSG_HEADER_SIZE];
    ryMsgSetHeader(msg, MSG_SERVER_CLOSING, MSG_HEADER_SIZE, 0);
    for (SlotHeader* s = clientPool.firstUsed; s; s = s->nextSlot) {
        auto* client = reinterpret_cast<Client*>(s);
        // sendTcp is used without a cause and the close goes through ryClientDisconnect, so
        // shutdown failures add nothing to the disconnect counts.
        if (ryClientIsLive(client) && !sendTcp(client, msg)) ryClientDisconnect(client);
    }
}

DisconnectCause ryClientReadFailureCause(int result) {
    if (result == -2) return DISCONNECT_PEER_CLOSED;
    if (result == -3) return DISCONNECT_BAD_STREAM;
    // Any other result, including -1, counts as a read error.
    return DISCONNECT_READ_ERROR;
}

void ryClientDisconnectFor(Client* client, DisconnectCause cause) {
    if (!ryClientIsLive(client)) return;
    // The live check comes first, so a client is counted at most once however many failures report
    // it.
    stats.disconnects[cause]++;
    ryClientDisconnect(client);
}

void ryClientDisconnect(Client* client) {
    if (!ryClientIsLive(client)) return;
    // The hook runs while the client still looks live; setting DISCONNECTING afterwards makes any
    // later disconnect a no-op.
    if (hooks.onClientDisconnected) hooks.onClientDisconnected(client);
    client->clientState = CLIENT_DISCONNECTING;
    ryLog(LOG_CLIENT, "DISCONNECT : Client '%s' (ID=%d) IP %s , %hi, udp %hi on socket %d.", client->header.name,
          client->header.id, rySocketAddrText(client->peerAddress), portText(client->tcpPort),
          static_cast<short>(client->udpPort), client->channel.socket);
    // The slot, its room pointer and its index entry all stay; ryClientManage frees the slot once
    // the client has no room.
    rySocketClose(&client->channel.socket);
}

Client* ryClientFind(uint32_t id) {
    // Id 0 never matches. Without an index the pool is searched directly; otherwise probing stops
    // at the first empty slot.
    if (id == 0) return nullptr;
    if (!idIndex) return reinterpret_cast<Client*>(ryPoolFind(&clientPool, id));
    for (uint32_t i = indexHome(id); idIndex[i]; i = (i + 1) & idIndexMask)
        if (idIndex[i]->header.id == id) return idIndex[i];
    return nullptr;
}

void ryClientFree(Client* client) {
    // The index is touched only for a slot of this pool whose id is not 0.
    if (ryPoolOwns(&clientPool, client) && client->header.id != 0) indexRemove(client);
    ryPoolRemove(&clientPool, &client->header);
}

void ryClientManage() {
    SlotHeader* next = nullptr;
    for (SlotHeader* s = clientPool.firstUsed; s; s = next) {
        next = s->nextSlot;
        auto* client = reinterpret_cast<Client*>(s);
        if (!ryClientIsLive(client)) {
            // A dead client still listed in a room keeps its slot until the room code clears room,
            // as ryChatLeave does.
            if (!client->room) ryClientFree(client);
            continue;
        }
        // A negative result ends the connection with the cause mapped from it. Dispatching the
        // messages read may also have disconnected the client, which is why the live check below
        // is repeated.
        if (int read = rySocketTcpReadMsgs(&client->channel, ryClientDispatch, client); read < 0) {
            ryClientDisconnectFor(client, ryClientReadFailureCause(read));
            continue;
        }
        if (ryClientIsLive(client) && client->nextPingTime != 0 && ryClockPassed(client->nextPingTime)) {
            // Cleared before sending, so no further ping goes out until nextPingTime is set again.
            client->nextPingTime = 0;
            uint8_t ping[PingMsg::length] = {};
            ryMsgSetHeader(ping, MSG_PING, sizeof ping, 0);
            ryStore32(ping, PingMsg::serverTime, serverTime);
            ryClientSend(client, ping);
        }
    }
}
