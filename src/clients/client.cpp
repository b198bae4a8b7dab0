#include "clients/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "clients/dispatch.h"
#include "chat/chat.h"
#include "console/config.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "core/log.h"
#include "game/game.h"
#include "net/framing.h"
#include "net/message.h"

SlotPool clientPool;

namespace {
constexpr uint32_t KEEP_ALIVE_MS = 5000;
constexpr int CLIENT_SOCKET_BUFFER = 16384;
constexpr uint32_t LOGIN_MIN_LENGTH = 44;

short portText(uint16_t networkPort) { return static_cast<short>(ntohs(networkPort)); }

// Makes a name of at most 15 characters that no used client bears: the
// wanted name, then name_001 to name_999. The base is cut so that the suffix
// fits. False when all thousand are taken.
bool uniqueName(const char* wanted, char* out) {
    std::strcpy(out, wanted);
    char base[12];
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

int ryClientPoolCreate(int32_t capacity) { return ryPoolCreate(&clientPool, capacity, sizeof(Client)) != 0; }
void ryClientPoolDestroy() { ryPoolDestroy(&clientPool); }

int ryServerLoginCallback(int32_t socket, uint32_t address, uint16_t port, uint8_t* msg) {
    // A request shorter than its fields is refused: the reply is built in
    // place and would run past it.
    if (ryMsgLength(msg) < LOGIN_MIN_LENGTH) {
        rySocketTcpSendStandardMsg(socket, MSG_LOGIN_REFUSED, 0);
        return 0;
    }
    if (ryLoad32(msg, 28) != PROTOCOL_VERSION) {
        rySocketTcpSendStandardMsg(socket, MSG_BAD_VERSION, PROTOCOL_VERSION);
        return 0;
    }
    if (ryMsgId(msg) != 0) {
        rySocketTcpSendStandardMsg(socket, MSG_LOGIN_REFUSED, 0);
        return 0;
    }
    if (clientPool.usedCount >= clientPool.capacity) {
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
        ryServerSocketRelease();
        return 0;
    }
    // Messages go out whole, one send each: waiting for more bytes to fill a
    // segment only delays them.
    int noDelay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    char wanted[16];
    ryCopyName(wanted, sizeof wanted, reinterpret_cast<const char*>(msg + 12), 16);
    char name[16];
    if (!uniqueName(wanted, name)) {
        rySocketTcpSendStandardMsg(socket, MSG_LOGIN_REFUSED, 0);
        return 0;
    }
    auto* client = reinterpret_cast<Client*>(ryPoolAdd(&clientPool, name));
    if (!client) return 0;
    std::memset(&client->channel, 0, sizeof client->channel);
    client->channel.socket = socket;
    rySocketAttachOutput(&client->channel, &client->output);
    client->peerAddress = address;
    client->tcpPort = port;
    client->clientState = CLIENT_CONNECTED;
    client->udpPort = ryLoad16(msg, 32);
    client->language = ryLoad16(msg, 34);
    client->loginTime = static_cast<int32_t>(ryCalendarNow());
    client->nextPingTime = serverTime + KEEP_ALIVE_MS;
    ryLog(LOG_CLIENT, "New client '%s' (ID=%d) from %s , %hi, udp %hi on socket %d at %s.", client->header.name,
          client->header.id, rySocketAddrText(address), portText(port), static_cast<short>(client->udpPort), socket,
          ryTimeText(client->loginTime));
    if (hooks.onClientConnected) hooks.onClientConnected(client);

    ryCopyName(reinterpret_cast<char*>(msg + 12), 16, client->header.name, 16);
    ryStore16(msg, 32, socketLayer.boundUdpPort);
    ryStore32(msg, MSG_ID, client->header.id);
    ryStore32(msg, 36, static_cast<uint32_t>(settings.clientUdpTimeOut));
    ryStore16(msg, 40, settings.dynamixPaquetsPerSec);
    ryStore16(msg, 42, settings.commandPaquetsPerSec);
    if (ryClientSend(client, msg)) {
        ryChatSendList(client);
        ryGameSendList(client);
    }
    return 1;
}

int ryClientSend(Client* client, uint8_t* msg) {
    if (!client || !msg || !ryClientIsLive(client)) return 0;
    if (rySocketTcpSendMsg(&client->channel, msg)) return 1;
    ryLog(LOG_CLIENT, "ERROR sending TCP message to client '%s' (ID=%d).", client->header.name, client->header.id);
    ryClientDisconnect(client);
    return 0;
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

void ryClientBroadcast(uint8_t* msg, uint32_t exceptId) {
    for (SlotHeader* s = clientPool.firstUsed; s; s = s->nextSlot)
        if (s->id != exceptId) ryClientSend(reinterpret_cast<Client*>(s), msg);
}

void ryClientBroadcastStandard(uint16_t type, uint32_t value) {
    uint8_t msg[MSG_HEADER_SIZE];
    ryMsgSetHeader(msg, type, MSG_HEADER_SIZE, value);
    ryClientBroadcast(msg, 0);
}

void ryClientDisconnect(Client* client) {
    if (!ryClientIsLive(client)) return;
    if (hooks.onClientDisconnected) hooks.onClientDisconnected(client);
    client->clientState = CLIENT_DISCONNECTING;
    ryLog(LOG_CLIENT, "DISCONNECT : Client '%s' (ID=%d) IP %s , %hi, udp %hi on socket %d.", client->header.name,
          client->header.id, rySocketAddrText(client->peerAddress), portText(client->tcpPort),
          static_cast<short>(client->udpPort), client->channel.socket);
    rySocketClose(&client->channel.socket);
}

Client* ryClientFind(uint32_t id) { return reinterpret_cast<Client*>(ryPoolFind(&clientPool, id)); }

void ryClientFree(Client* client) { ryPoolRemove(&clientPool, &client->header); }

void ryClientManage() {
    SlotHeader* next = nullptr;
    for (SlotHeader* s = clientPool.firstUsed; s; s = next) {
        next = s->nextSlot;
        auto* client = reinterpret_cast<Client*>(s);
        if (!ryClientIsLive(client)) {
            if (!client->room) ryClientFree(client);
            continue;
        }
        if (rySocketTcpReadMsgs(&client->channel, ryClientDispatch, client) < 0) {
            ryClientDisconnect(client);
            continue;
        }
        if (ryClientIsLive(client) && client->nextPingTime != 0 && serverTime > client->nextPingTime) {
            client->nextPingTime = 0;
            uint8_t ping[16] = {};
            ryMsgSetHeader(ping, MSG_PING, sizeof ping, 0);
            ryStore32(ping, 12, serverTime);
            ryClientSend(client, ping);
        }
    }
}
