// Chat rooms created by players: up to 16 members, deleted once empty.
#pragma once
#include <cstdint>

#include "clients/client.h"
#include "core/hooks.h"

constexpr int CHAT_MAX_MEMBERS = 16;

struct ChatRoom {
    SlotHeader header;  // id shares the pool counter with the info chat rooms
    uint16_t language;
    uint16_t memberCount;
    int32_t createdAt;
    Client* members[CHAT_MAX_MEMBERS];
};

extern SlotPool chatPool;

int ryChatPoolCreate(int32_t capacity);
void ryChatPoolDestroy();
void rySetOnChatDeleted(ChatHook h);  // the chat pool's remove hook

// The client's chat room, or none when it is in no room or in a game room.
ChatRoom* ryChatRoomOf(Client* client);
ChatRoom* ryChatCreate(Client* client, const char* name);
// True when a join of that room by this client would be taken.
bool ryChatCanJoin(Client* client, uint32_t roomId);
ChatRoom* ryChatJoin(Client* client, uint32_t roomId);
void ryChatLeave(Client* client);
void ryChatRelay(ChatRoom* room, uint8_t* msg, uint32_t exceptId);
void ryChatSendMembers(Client* client, uint32_t roomId);
void ryChatSendList(Client* client);
void ryChatManage();
void ryChatDelete(ChatRoom* room);
