// Client messages of any content routed by the dispatcher to clients in every
// state, with ticks of server work between them. The server runs in-process
// on a fake clock; each client's connection is one end of a socket pair whose
// other end the harness reads, checking that every message the server sends
// is well framed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "clients/client.h"
#include "clients/dispatch.h"
#include "console/config.h"
#include "core/clock.h"
#include "core/server.h"
#include "game/game.h"
#include "net/checksum.h"
#include "net/framing.h"
#include "net/message.h"
#include "scratch.h"

namespace {
constexpr int CLIENTS = 8;

uint32_t fakeMs = 1000;
uint32_t fakeClock() { return fakeMs; }

int peers[CLIENTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
Client* clients[CLIENTS];
TcpChannel peerStreams[CLIENTS];
uint8_t readBuffer[RECEIVE_BUFFER_SIZE];
uint8_t message[MSG_MAX_TCP_LENGTH];

void silentBox(void*, const char*) {}

uint16_t freePort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// Every message the server sends must split cleanly on the client's side.
void checkSent(uint8_t* msg, void*) {
    uint16_t length = ryMsgLength(msg);
    if (length < MSG_HEADER_SIZE || length > MSG_MAX_TCP_LENGTH) __builtin_trap();
}

void drainPeers() {
    for (int k = 0; k < CLIENTS; ++k) {
        if (peers[k] < 0) continue;
        for (;;) {
            ssize_t got = recv(peers[k], readBuffer, sizeof readBuffer, MSG_DONTWAIT);
            if (got <= 0) break;
            if (ryTcpReassemble(&peerStreams[k], readBuffer, static_cast<int>(got), checkSent, nullptr) < 0)
                __builtin_trap();
        }
    }
}

void pass(uint32_t ms) {
    fakeMs += ms;
    ryClockAdvance();
    ryServerTick();
    drainPeers();
}

// A well-formed request from client k.
void send(int k, uint16_t type, uint16_t length, uint32_t id, const void* payload = nullptr, size_t size = 0) {
    std::memset(message, 0, length);
    if (payload) std::memcpy(message + MSG_HEADER_SIZE, payload, size);
    ryMsgSetHeader(message, type, length, id);
    ryMsgStamp(message);
    if (clients[k]) ryClientDispatch(message, clients[k]);
    drainPeers();
}

void sendNamed(int k, uint16_t type, uint16_t length, const char* name, uint8_t maxPlayers = 0) {
    uint8_t payload[24] = {};
    std::strncpy(reinterpret_cast<char*>(payload), name, 15);
    payload[17] = maxPlayers;        // byte 29 of a game create
    payload[20 + 3] = 1;             // track number in the race settings
    send(k, type, length, 0, payload, sizeof payload);
}

uint32_t chatIdOf(int k) {
    ChatRoom* room = clients[k] ? ryChatRoomOf(clients[k]) : nullptr;
    return room ? room->header.id : 0;
}
uint32_t gameIdOf(int k) {
    GameRoom* room = clients[k] ? ryGameRoomOf(clients[k]) : nullptr;
    return room ? room->header.id : 0;
}

Client* logIn(int k) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
    peers[k] = pair[1];
    std::memset(&peerStreams[k], 0, sizeof peerStreams[k]);
    peerStreams[k].socket = -1;
    uint8_t login[44] = {};
    char name[16];
    std::snprintf(name, sizeof name, "player%d", k);
    ryMsgSetHeader(login, MSG_LOGIN, sizeof login, 0);
    std::memcpy(login + 12, name, std::strlen(name));
    ryStore32(login, 28, PROTOCOL_VERSION);
    ryStore16(login, 32, 9);  // the discard port: datagrams the relay sends go nowhere
    ryStore16(login, 34, static_cast<uint16_t>(k % 5));
    ryMsgStamp(login);
    uint32_t address = htonl(INADDR_LOOPBACK);
    if (!ryServerLoginCallback(pair[0], address, htons(static_cast<uint16_t>(40000 + k)), login)) __builtin_trap();
    drainPeers();
    return ryClientFind(ryMsgId(login));
}

// Every client of the last run gone, every room with them.
void clearClients() {
    for (SlotHeader* s = clientPool.firstUsed; s; s = s->nextSlot) ryClientDisconnect(reinterpret_cast<Client*>(s));
    for (int n = 0; n < 200 && (clientPool.usedCount > 0 || chatPool.usedCount > 0 || gamePool.usedCount > 0); ++n)
        pass(10);
    if (clientPool.usedCount > 0 || chatPool.usedCount > 0 || gamePool.usedCount > 0) __builtin_trap();
    rySocketCloseAllNow();
    for (int k = 0; k < CLIENTS; ++k) {
        if (peers[k] >= 0) close(peers[k]);
        peers[k] = -1;
        clients[k] = nullptr;
    }
}

// Clients in each state: connected, in a chat room, in a game room, ready,
// loading, racing, ending.
void setUpClients() {
    for (int k = 0; k < CLIENTS; ++k) clients[k] = logIn(k);
    sendNamed(1, MSG_CHAT_CREATE, 28, "lobby");
    send(2, MSG_CHAT_JOIN, 12, chatIdOf(1));
    sendNamed(3, MSG_GAME_CREATE, 36, "race", 4);
    send(4, MSG_GAME_JOIN, 12, gameIdOf(3));
    uint8_t vehicle[4] = {5, 0, 0, 0};
    send(4, MSG_PLAYER_VEHICLE, 16, 0, vehicle, sizeof vehicle);
    send(4, MSG_PLAYER_READY, 12, 0);
    uint8_t launchOne[4] = {0, 0, 1, 0};
    sendNamed(5, MSG_GAME_CREATE, 36, "solo", 1);
    send(5, MSG_RACE_LAUNCH, 16, 0, launchOne, sizeof launchOne);
    uint8_t launchTwo[4] = {0, 0, 2, 0};
    sendNamed(6, MSG_GAME_CREATE, 36, "duo", 2);
    send(7, MSG_GAME_JOIN, 12, gameIdOf(6));
    send(6, MSG_RACE_LAUNCH, 16, 0, launchTwo, sizeof launchTwo);
    send(6, MSG_RACE_LOADED, 12, 0);
    send(7, MSG_RACE_LOADED, 12, 0);
    pass(10);
    uint8_t finish[20] = {};
    ryStore32(finish, 4, 65000);
    ryStore32(finish, 8, 21000);
    send(7, MSG_RACE_FINISH, 32, 0, finish, sizeof finish);
    // ZUB_FUZZ_STATES=1 shows what the set-up reached, once.
    static bool shown = false;
    if (!shown && std::getenv("ZUB_FUZZ_STATES")) {
        for (int k = 0; k < CLIENTS; ++k)
            std::fprintf(stderr, "client %d: state %d\n", k, clients[k] ? clients[k]->clientState : -1);
        shown = true;
    }
}

// An id the server knows: a client, a chat room, a game room or the
// high-score room.
uint32_t knownId(uint32_t pick) {
    uint32_t known[3 * CLIENTS + 1];
    int n = 0;
    known[n++] = HIGH_SCORES_ROOM_ID;
    for (int k = 0; k < CLIENTS; ++k) {
        if (!clients[k]) continue;
        known[n++] = clients[k]->header.id;
        if (uint32_t id = chatIdOf(k)) known[n++] = id;
        if (uint32_t id = gameIdOf(k)) known[n++] = id;
    }
    return known[pick % static_cast<uint32_t>(n)];
}

void startServer() {
    fuzzEnterScratch();
    ryInfoChatSetErrorBox(silentBox);
    ryClockReset();
    ryClockSetSource(fakeClock);
    ryConfigReset();
    ryInfoChatReset();
    char config[200];
    std::snprintf(config, sizeof config, "TCP_Port:%u\r\nUDP_Port:%u\r\nNbPlayers:12\r\nNbGames:5\r\nNbChats:5\r\n",
                  freePort(SOCK_STREAM), freePort(SOCK_DGRAM));
    FILE* f = std::fopen(CONFIG_FILE_NAME, "wb");
    if (!f) __builtin_trap();
    std::fputs(config, f);
    std::fclose(f);
    if (!ryServerInit()) __builtin_trap();
    ryServerSetClosingPause(0);
    pass(1000);
}
}  // namespace

// Input: records of a selector byte, then a message header and as many
// payload bytes as its length field asks for (cut to what is left). The
// selector picks the client (low three bits), whether the id is replaced by
// a known one (0x80), and whether a tick of server work follows (0x40),
// with 0 to 3 seconds of clock before it (bits 4-5).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    if (!started) {
        startServer();
        started = true;
    }
    clearClients();
    setUpClients();
    size_t pos = 0;
    while (pos + 1 + MSG_HEADER_SIZE <= size) {
        uint8_t selector = data[pos++];
        const uint8_t* header = data + pos;
        size_t left = size - pos;
        size_t length = ryMsgLength(header);
        if (length < MSG_HEADER_SIZE) length = MSG_HEADER_SIZE;
        if (length > MSG_MAX_TCP_LENGTH) length = MSG_MAX_TCP_LENGTH;
        if (length > left) length = left;
        std::memcpy(message, header, length);
        pos += length;
        ryStore16(message, MSG_LENGTH, static_cast<uint16_t>(length));
        if (selector & 0x80) ryStore32(message, MSG_ID, knownId(ryMsgId(message)));
        ryMsgStamp(message);
        if (Client* client = clients[selector & 7]) {
            // The message sits in a buffer of exactly its length, as the
            // split hands it over, so a read past it is caught.
            auto* exact = new uint8_t[length];
            std::memcpy(exact, message, length);
            ryClientDispatch(exact, client);
            delete[] exact;
        }
        drainPeers();
        if (selector & 0x40) pass(1000u * ((selector >> 4) & 3) + 5);
    }
    return 0;
}
