#include "clients/dispatch.h"

#include "chat/chat.h"
#include "chat/infochat.h"
#include "clients/client.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "game/game.h"
#include "game/race.h"
#include "net/message.h"
#include "records/records.h"
#include "records/stats.h"

namespace {

void handlePing(Client* client, uint8_t* msg) {
    if (ryMsgId(msg) != 0) {
        // The client's own ping goes back exactly as it came.
        ryClientSend(client, msg);
        return;
    }
    client->lastHeardTime = serverTime;
    if (client->clientState < CLIENT_LOADING) client->nextPingTime = serverTime + KEEP_ALIVE_MS;
}

// The name field of a create request; one that does not end within its 16
// bytes is cut to 15 characters.
void requestName(const uint8_t* msg, char* name) { ryCopyName(name, 16, reinterpret_cast<const char*>(msg + ChatCreateMsg::name), MSG_NAME_SIZE); }
static_assert(ChatCreateMsg::name == GameCreateMsg::name);

// A client in a room that creates or joins another leaves its old room
// first, exactly as if it had sent the leave; a refused request changes
// nothing.
void leaveCurrentRoom(Client* client) {
    ryChatLeave(client);
    ryGameLeave(client);
}

void handleChatCreate(Client* client, uint8_t* msg) {
    // The length is tested before the name is read: a short message may end
    // where the read does.
    char name[16] = {};
    if (ryMsgLength(msg) >= ChatCreateMsg::minLength) requestName(msg, name);
    if (ryMsgLength(msg) < ChatCreateMsg::minLength || ryPoolNameExists(&chatPool, name)) {
        ryClientSendStandard(client, MSG_CHAT_CREATE, 0);
        return;
    }
    // With the pool full the creation fails in its own words and the client
    // stays where it is.
    if (ryPoolFindFree(&chatPool)) leaveCurrentRoom(client);
    ChatRoom* room = ryChatCreate(client, name);
    ryClientSendStandard(client, MSG_CHAT_CREATE, room ? room->header.id : 0);
}

void handleChatJoin(Client* client, uint8_t* msg) {
    uint32_t roomId = ryMsgId(msg);
    if (ryChatCanJoin(client, roomId)) {
        leaveCurrentRoom(client);
        if (ryChatJoin(client, roomId)) {
            ryClientSendStandard(client, MSG_CHAT_JOIN, roomId);
            ryChatSendMembers(client, roomId);
            return;
        }
    }
    if (ryInfoChatSendContent(client, roomId)) return;
    ryClientSendStandard(client, MSG_CHAT_JOIN, 0);
}

void handleGameCreate(Client* client, uint8_t* msg) {
    char name[16] = {};
    if (ryMsgLength(msg) >= GameCreateMsg::minLength) requestName(msg, name);
    if (ryMsgLength(msg) < GameCreateMsg::minLength || ryPoolNameExists(&gamePool, name) || !ryPoolFindFree(&gamePool)) {
        ryClientSendStandard(client, MSG_GAME_CREATE, 0);
        return;
    }
    leaveCurrentRoom(client);
    GameRoom* room = ryGameCreate(client, name, msg[GameCreateMsg::maxPlayers], msg + GameCreateMsg::raceSettings);
    ryClientSendStandard(client, MSG_GAME_CREATE, room ? room->header.id : 0);
}

void handleGameJoin(Client* client, uint8_t* msg) {
    uint32_t roomId = ryMsgId(msg);
    if (!ryGameCanJoin(client, roomId)) {
        ryClientSendStandard(client, MSG_GAME_JOIN, 0);
        return;
    }
    leaveCurrentRoom(client);
    GameRoom* room = ryGameJoin(client, roomId);
    ryClientSendStandard(client, MSG_GAME_JOIN, room ? roomId : 0);
    if (room) ryGameSendInfo(client, roomId);
}

void handleHighScores(uint8_t* msg) {
    if (ryMsgLength(msg) == HighScoresMsg::length && hooks.onHighScores) hooks.onHighScores(msg);
}
}  // namespace

void ryClientDispatch(uint8_t* msg, void* user) {
    auto* client = static_cast<Client*>(user);
    stats.tcpMessagesReceived++;
    // Also covers what follows, in the same read, a message that cost the
    // sender its connection.
    if (!ryClientIsLive(client)) return;
    const uint16_t length = ryMsgLength(msg);
    switch (ryMsgType(msg)) {
    case MSG_PING:
        handlePing(client, msg);
        return;
    case MSG_HIGH_SCORES:
        handleHighScores(msg);
        return;

    case MSG_CHAT_CREATE:
        handleChatCreate(client, msg);
        return;
    case MSG_CHAT_JOIN:
        handleChatJoin(client, msg);
        return;
    case MSG_CHAT_LEAVE:
        ryChatLeave(client);
        return;
    case MSG_CHAT_TEXT:
        if (ChatRoom* chat = ryChatRoomOf(client))
            ryChatRelay(chat, msg, client->header.id);
        else if (GameRoom* game = ryGameRoomOf(client))
            ryGameRelay(game, msg, client->header.id);
        return;
    case MSG_CHAT_MEMBERS:
        ryChatSendMembers(client, ryMsgId(msg));
        return;
    case MSG_CHAT_LIST:
        ryChatSendList(client);
        return;
    case MSG_GAME_CREATE:
        handleGameCreate(client, msg);
        return;
    case MSG_GAME_JOIN:
        handleGameJoin(client, msg);
        return;
    case MSG_GAME_INFO:
        ryGameSendInfo(client, ryMsgId(msg));
        return;
    case MSG_GAME_LEAVE:
        ryGameLeave(client);
        return;
    case MSG_GAME_LIST:
        ryGameSendList(client);
        return;
    case MSG_GAME_SETTINGS:
        if (length >= GameSettingsMsg::minLength) ryGameSetSettings(client, msg);
        return;
    case MSG_PLAYER_VEHICLE:
        if (length >= PlayerVehicleMsg::minLength) ryGameSetVehicle(client, msg);
        return;
    case MSG_KICK:
        ryGameKick(client, msg);
        return;
    case MSG_RESET_POINTS:
        ryGameResetPoints(client);
        return;
    case MSG_PLAYER_READY:
        ryGameReady(client, msg);
        return;
    case MSG_RACE_LAUNCH:
        if (length >= RaceLaunchMsg::minLength) ryGameLaunch(client, msg);
        return;
    case MSG_RACE_LOADED:
        ryGameLoaded(client);
        return;
    case MSG_RACE_FINISH:
        if (length >= RaceFinishMsg::minLength) ryGameFinish(client, msg);
        return;

    default:
        // Every other type, server-to-client ones included, is ignored
        // without an answer or a log line.
        return;
    }
}
