/*
 * Player-made chat rooms live as slots of chatPool, each a SlotHeader followed by a language, a
 * member count, a creation time and up to 16 member pointers. Create, join and leave keep each
 * member's room pointer and client state in step with the members array, and tell other clients
 * through broadcasts and relays within the room. ryChatManage removes dead members over successive
 * calls and deletes rooms left empty. Room lists for a client carry the info chat rooms first,
 * then these rooms.
 */
#include "chat/chat.h"

#include <cstring>

#include "chat/infochat.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/log.h"
#include "net/message.h"

SlotPool chatPool;

namespace {
// A full room's members must fit in one MSG_CHAT_MEMBERS reply.
static_assert(CHAT_MAX_MEMBERS <= ChatMembersMsg::slots);

// The pool hands over a bare slot; the cast holds because the header is the ChatRoom's first
// field.
void removeHook(SlotHeader* slot) {
    if (hooks.onChatDeleted) hooks.onChatDeleted(reinterpret_cast<ChatRoom*>(slot));
}

ChatRoom* findRoom(uint32_t id) { return reinterpret_cast<ChatRoom*>(ryPoolFind(&chatPool, id)); }

// One slot of a MSG_CHAT_LIST, laid out column by column.
void fillListSlot(uint8_t* msg, uint32_t n, uint32_t id, const char* name, uint16_t language, uint8_t members) {
    ryCopyName(reinterpret_cast<char*>(msg + ChatListMsg::nameAt(n)), MSG_NAME_SIZE, name, 16);
    ryStore32(msg, ChatListMsg::idAt(n), id);
    ryStore16(msg, ChatListMsg::languageAt(n), language);
    msg[ChatListMsg::membersAt(n)] = members;
}
}  // namespace

int ryChatPoolCreate(int32_t capacity) { return ryPoolCreate(&chatPool, capacity, sizeof(ChatRoom)) != 0; }
void ryChatPoolDestroy() { ryPoolDestroy(&chatPool); }

void rySetOnChatDeleted(ChatHook h) {
    hooks.onChatDeleted = h;
    chatPool.removeHook = removeHook;
}

ChatRoom* ryChatCreate(Client* client, const char* name) {
    // Room names are unique in the pool: a taken name gives null, with nothing logged or sent.
    if (ryPoolNameExists(&chatPool, name)) return nullptr;
    auto* room = reinterpret_cast<ChatRoom*>(ryPoolAdd(&chatPool, name));
    if (!room) {
        ryLogLine(LOG_CHAT, "ERROR creating new chat room.");
        return nullptr;
    }
    // Only the low byte of the client's language is kept, e.g. 0x0102 becomes 0x02.
    room->language = static_cast<uint16_t>(client->language & 0xFF);
    room->memberCount = 1;
    room->createdAt = static_cast<int32_t>(ryCalendarNow());
    room->members[0] = client;
    client->room = &room->header;
    client->clientState = CLIENT_CHATING;
    ryLog(LOG_CHAT, "New chat room '%s' (ID=%d) created by '%s' (ID=%d) at %s.", room->header.name, room->header.id,
          client->header.name, client->header.id, ryTimeText(room->createdAt));
    if (hooks.onChatCreated) hooks.onChatCreated(room);
    // Kind 0 marks a player room in MSG_CHAT_CREATED, where info chat rooms use kind 1; the
    // creator is left out of the broadcast.
    uint8_t msg[ChatCreatedMsg::length] = {};
    ryMsgSetHeader(msg, MSG_CHAT_CREATED, ChatCreatedMsg::length, room->header.id);
    ryCopyName(reinterpret_cast<char*>(msg + ChatCreatedMsg::name), MSG_NAME_SIZE, room->header.name, 16);
    ryStore16(msg, ChatCreatedMsg::language, room->language);
    ryStore16(msg, ChatCreatedMsg::kind, 0);
    ryClientBroadcast(msg, client->header.id);
    return room;
}

bool ryChatCanJoin(Client* client, uint32_t roomId) {
    ChatRoom* room = findRoom(roomId);
    return room && room->memberCount < CHAT_MAX_MEMBERS && ryRoomPosition(room, client) < 0;
}

ChatRoom* ryChatJoin(Client* client, uint32_t roomId) {
    // Null for an unknown room, a full room, or a client already among its members.
    if (!ryChatCanJoin(client, roomId)) return nullptr;
    ChatRoom* room = findRoom(roomId);
    uint8_t notice[JoinNoticeMsg::length] = {};
    ryMsgSetHeader(notice, MSG_CHAT_JOIN, JoinNoticeMsg::length, client->header.id);
    ryCopyName(reinterpret_cast<char*>(notice + JoinNoticeMsg::name), MSG_NAME_SIZE, client->header.name, 16);
    // Relayed before the joiner is added, so only the members already present get the notice with
    // the joiner's id and name.
    ryChatRelay(room, notice, client->header.id);
    client->room = &room->header;
    client->clientState = CLIENT_CHATING;
    room->members[room->memberCount++] = client;
    uint8_t joined[MSG_HEADER_SIZE];
    ryMsgSetHeader(joined, MSG_CHAT_JOINED, MSG_HEADER_SIZE, room->header.id);
    // Every other client learns the id of the room this client entered.
    ryClientBroadcast(joined, client->header.id);
    return room;
}

ChatRoom* ryChatRoomOf(Client* client) {
    // client->room may point at a game room; only a slot that chatPool owns is taken as a chat
    // room.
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
    // The client is still listed here but excluded by id, so only the remaining members hear that
    // it left.
    ryChatRelay(room, notice, client->header.id);
    client->room = nullptr;
    // A client already disconnecting keeps that state, so leaving never makes a dead client look
    // live again.
    if (client->clientState > CLIENT_DISCONNECTING) client->clientState = CLIENT_CONNECTED;
    room->memberCount--;
    // Members shift down to keep the array packed: with three members and k = 0, members 1 and 2
    // move to 0 and 1, and slot 2 is cleared.
    for (int j = k; j < room->memberCount; ++j) room->members[j] = room->members[j + 1];
    room->members[room->memberCount] = nullptr;
}

void ryChatRelay(ChatRoom* room, uint8_t* msg, uint32_t exceptId) {
    // Null entries and the excluded id are skipped; ryClientSend ignores members that are not
    // live.
    for (int k = 0; k < room->memberCount; ++k)
        if (room->members[k] && room->members[k]->header.id != exceptId) ryClientSend(room->members[k], msg);
}

void ryChatSendMembers(Client* client, uint32_t roomId) {
    ChatRoom* room = findRoom(roomId);
    if (!room) {
        // An unknown room gets a bare MSG_CHAT_MEMBERS with value 0 instead of a member list.
        ryClientSendStandard(client, MSG_CHAT_MEMBERS, 0);
        return;
    }
    uint8_t msg[ChatMembersMsg::length] = {};
    ryMsgSetHeader(msg, MSG_CHAT_MEMBERS, ChatMembersMsg::length, room->header.id);
    ryStore16(msg, ChatMembersMsg::memberCount, room->memberCount);
    ryStore16(msg, ChatMembersMsg::language, room->language);
    for (int k = 0; k < room->memberCount; ++k) {
        ryCopyName(reinterpret_cast<char*>(msg + ChatMembersMsg::nameAt(k)), MSG_NAME_SIZE, room->members[k]->header.name, 16);
        ryStore32(msg, ChatMembersMsg::idAt(static_cast<size_t>(k)), room->members[k]->header.id);
    }
    ryClientSend(client, msg);
}

void ryChatSendList(Client* client) {
    uint8_t msg[ChatListMsg::length] = {};
    ryMsgSetHeader(msg, MSG_CHAT_LIST, ChatListMsg::length, 0);
    uint32_t count = 0;
    auto sendFull = [&]() {
        ryStore32(msg, ChatListMsg::count, count);
        ryClientSend(client, msg);
        count = 0;
    };
    for (int i = 0; i < ryInfoChatCount(); ++i) {
        // A full message goes out before the next slot is written, so each message holds at most
        // ChatListMsg::slots rooms and count restarts at 0.
        if (count == ChatListMsg::slots) sendFull();
        const InfoChatRoom* info = ryInfoChatAt(i);
        // Info chat languages are offset by ChatListMsg::infoChatLanguage, and their member count
        // is sent as 0.
        fillListSlot(msg, count++, info->id, info->name, static_cast<uint16_t>(info->language + ChatListMsg::infoChatLanguage), 0);
    }
    // Info chat rooms and chat rooms never share a message.
    if (count > 0) sendFull();
    for (SlotHeader* s = chatPool.firstUsed; s; s = s->nextSlot) {
        if (count == ChatListMsg::slots) sendFull();
        auto* room = reinterpret_cast<ChatRoom*>(s);
        fillListSlot(msg, count++, s->id, s->name, room->language, static_cast<uint8_t>(room->memberCount));
    }
    if (count > 0) sendFull();
}

void ryChatManage() {
    // next is read before the room can be deleted, since deletion takes the slot out of the used
    // list.
    SlotHeader* next = nullptr;
    for (SlotHeader* s = chatPool.firstUsed; s; s = next) {
        next = s->nextSlot;
        auto* room = reinterpret_cast<ChatRoom*>(s);
        for (int k = 0; k < room->memberCount; ++k) {
            if (!ryClientIsLive(room->members[k])) {
                // At most one dead member leaves per room on each call; the break also keeps k
                // from walking the array that ryChatLeave just shifted.
                ryChatLeave(room->members[k]);
                break;
            }
        }
        // A room is deleted on the call that leaves it empty, and so is a room that had no members
        // at all.
        if (room->memberCount == 0) ryChatDelete(room);
    }
}

void ryChatDelete(ChatRoom* room) {
    // Every client, former members included, hears of the deletion before the slot is removed.
    ryClientBroadcastStandard(MSG_CHAT_DELETED, room->header.id);
    ryLog(LOG_CHAT, "Chat room '%s' (ID=%d) deleted.", room->header.name, room->header.id);
    // The name and id are logged from copies: a failed removal leaves the
    // slot as it was, a successful one zeroes it.
    char name[16];
    std::memcpy(name, room->header.name, sizeof name);
    uint32_t id = room->header.id;
    if (!ryPoolRemove(&chatPool, &room->header)) ryLog(LOG_CHAT, "ERROR deleting Chat room '%s' (ID=%d) deleted.", name, id);
}
