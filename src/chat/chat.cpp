#include "chat/chat.h"

#include <cstring>

#include "chat/infochat.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/log.h"
#include "net/message.h"

SlotPool chatPool;

namespace {
constexpr uint32_t CHAT_CREATED_LENGTH = 32;
constexpr uint32_t CHAT_JOIN_NOTICE_LENGTH = 28;
constexpr uint32_t CHAT_MEMBERS_LENGTH = 336;
constexpr uint32_t CHAT_LIST_LENGTH = 200;
constexpr uint32_t LIST_SLOTS = 8;

void removeHook(SlotHeader* slot) {
    if (hooks.onChatDeleted) hooks.onChatDeleted(reinterpret_cast<ChatRoom*>(slot));
}

ChatRoom* findRoom(uint32_t id) { return reinterpret_cast<ChatRoom*>(ryPoolFind(&chatPool, id)); }

// One slot of a MSG_CHAT_LIST, laid out column by column.
void fillListSlot(uint8_t* msg, uint32_t n, uint32_t id, const char* name, uint16_t language, uint8_t members) {
    ryCopyName(reinterpret_cast<char*>(msg + 16 + 16 * n), 16, name, 16);
    ryStore32(msg, 144 + 4 * n, id);
    ryStore16(msg, 176 + 2 * n, language);
    msg[192 + n] = members;
}
}  // namespace

int ryChatPoolCreate(int32_t capacity) { return ryPoolCreate(&chatPool, capacity, sizeof(ChatRoom)) != 0; }
void ryChatPoolDestroy() { ryPoolDestroy(&chatPool); }

void rySetOnChatDeleted(ChatHook h) {
    hooks.onChatDeleted = h;
    chatPool.removeHook = removeHook;
}

ChatRoom* ryChatCreate(Client* client, const char* name) {
    if (ryPoolNameExists(&chatPool, name)) return nullptr;
    auto* room = reinterpret_cast<ChatRoom*>(ryPoolAdd(&chatPool, name));
    if (!room) {
        ryLogLine(LOG_CHAT, "ERROR creating new chat room.");
        return nullptr;
    }
    room->language = static_cast<uint16_t>(client->language & 0xFF);
    room->memberCount = 1;
    room->createdAt = static_cast<int32_t>(ryCalendarNow());
    room->members[0] = client;
    client->room = &room->header;
    client->clientState = CLIENT_CHATING;
    ryLog(LOG_CHAT, "New chat room '%s' (ID=%d) created by '%s' (ID=%d) at %s.", room->header.name, room->header.id,
          client->header.name, client->header.id, ryTimeText(room->createdAt));
    if (hooks.onChatCreated) hooks.onChatCreated(room);
    uint8_t msg[CHAT_CREATED_LENGTH] = {};
    ryMsgSetHeader(msg, MSG_CHAT_CREATED, CHAT_CREATED_LENGTH, room->header.id);
    ryCopyName(reinterpret_cast<char*>(msg + 12), 16, room->header.name, 16);
    ryStore16(msg, 28, room->language);
    ryStore16(msg, 30, 0);
    ryClientBroadcast(msg, client->header.id);
    return room;
}

bool ryChatCanJoin(Client* client, uint32_t roomId) {
    ChatRoom* room = findRoom(roomId);
    return room && room->memberCount < CHAT_MAX_MEMBERS && ryRoomPosition(room, client) < 0;
}

ChatRoom* ryChatJoin(Client* client, uint32_t roomId) {
    if (!ryChatCanJoin(client, roomId)) return nullptr;
    ChatRoom* room = findRoom(roomId);
    uint8_t notice[CHAT_JOIN_NOTICE_LENGTH] = {};
    ryMsgSetHeader(notice, MSG_CHAT_JOIN, CHAT_JOIN_NOTICE_LENGTH, client->header.id);
    ryCopyName(reinterpret_cast<char*>(notice + 12), 16, client->header.name, 16);
    ryChatRelay(room, notice, client->header.id);
    client->room = &room->header;
    client->clientState = CLIENT_CHATING;
    room->members[room->memberCount++] = client;
    uint8_t joined[MSG_HEADER_SIZE];
    ryMsgSetHeader(joined, MSG_CHAT_JOINED, MSG_HEADER_SIZE, room->header.id);
    ryClientBroadcast(joined, client->header.id);
    return room;
}

ChatRoom* ryChatRoomOf(Client* client) {
    if (!client->room || !ryPoolOwns(&chatPool, client->room)) return nullptr;
    return reinterpret_cast<ChatRoom*>(client->room);
}

void ryChatLeave(Client* client) {
    ChatRoom* room = ryChatRoomOf(client);
    if (!room) return;
    int k = ryRoomPosition(room, client);
    if (k < 0) return;
    uint8_t left[MSG_HEADER_SIZE];
    ryMsgSetHeader(left, MSG_CHAT_LEFT, MSG_HEADER_SIZE, room->header.id);
    ryClientBroadcast(left, client->header.id);
    uint8_t notice[MSG_HEADER_SIZE];
    ryMsgSetHeader(notice, MSG_CHAT_LEAVE, MSG_HEADER_SIZE, client->header.id);
    ryChatRelay(room, notice, client->header.id);
    client->room = nullptr;
    if (client->clientState > CLIENT_DISCONNECTING) client->clientState = CLIENT_CONNECTED;
    room->memberCount--;
    for (int j = k; j < room->memberCount; ++j) room->members[j] = room->members[j + 1];
    room->members[room->memberCount] = nullptr;
}

void ryChatRelay(ChatRoom* room, uint8_t* msg, uint32_t exceptId) {
    for (int k = 0; k < room->memberCount; ++k)
        if (room->members[k] && room->members[k]->header.id != exceptId) ryClientSend(room->members[k], msg);
}

void ryChatSendMembers(Client* client, uint32_t roomId) {
    ChatRoom* room = findRoom(roomId);
    if (!room) {
        ryClientSendStandard(client, MSG_CHAT_MEMBERS, 0);
        return;
    }
    uint8_t msg[CHAT_MEMBERS_LENGTH] = {};
    ryMsgSetHeader(msg, MSG_CHAT_MEMBERS, CHAT_MEMBERS_LENGTH, room->header.id);
    ryStore16(msg, 12, room->memberCount);
    ryStore16(msg, 14, room->language);
    for (int k = 0; k < room->memberCount; ++k) {
        ryCopyName(reinterpret_cast<char*>(msg + 16 + 16 * k), 16, room->members[k]->header.name, 16);
        ryStore32(msg, 272 + 4 * static_cast<size_t>(k), room->members[k]->header.id);
    }
    ryClientSend(client, msg);
}

void ryChatSendList(Client* client) {
    uint8_t msg[CHAT_LIST_LENGTH] = {};
    ryMsgSetHeader(msg, MSG_CHAT_LIST, CHAT_LIST_LENGTH, 0);
    uint32_t count = 0;
    auto sendFull = [&]() {
        ryStore32(msg, 12, count);
        ryClientSend(client, msg);
        count = 0;
    };
    for (int i = 0; i < ryInfoChatCount(); ++i) {
        if (count == LIST_SLOTS) sendFull();
        const InfoChatRoom* info = ryInfoChatAt(i);
        fillListSlot(msg, count++, info->id, info->name, static_cast<uint16_t>(info->language + 256), 0);
    }
    // Info chat rooms and chat rooms never share a message.
    if (count > 0) sendFull();
    for (SlotHeader* s = chatPool.firstUsed; s; s = s->nextSlot) {
        if (count == LIST_SLOTS) sendFull();
        auto* room = reinterpret_cast<ChatRoom*>(s);
        fillListSlot(msg, count++, s->id, s->name, room->language, static_cast<uint8_t>(room->memberCount));
    }
    if (count > 0) sendFull();
}

void ryChatManage() {
    SlotHeader* next = nullptr;
    for (SlotHeader* s = chatPool.firstUsed; s; s = next) {
        next = s->nextSlot;
        auto* room = reinterpret_cast<ChatRoom*>(s);
        for (int k = 0; k < room->memberCount; ++k) {
            if (!ryClientIsLive(room->members[k])) {
                ryChatLeave(room->members[k]);
                break;
            }
        }
        if (room->memberCount == 0) ryChatDelete(room);
    }
}

void ryChatDelete(ChatRoom* room) {
    ryClientBroadcastStandard(MSG_CHAT_DELETED, room->header.id);
    ryLog(LOG_CHAT, "Chat room '%s' (ID=%d) deleted.", room->header.name, room->header.id);
    // The name and id are logged from copies: a failed removal leaves the
    // slot as it was, a successful one zeroes it.
    char name[16];
    std::memcpy(name, room->header.name, sizeof name);
    uint32_t id = room->header.id;
    if (!ryPoolRemove(&chatPool, &room->header)) ryLog(LOG_CHAT, "ERROR deleting Chat room '%s' (ID=%d) deleted.", name, id);
}
