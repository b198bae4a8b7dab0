// Usage statistics: counters since start, the statistics day, the status
// texts and the daily line of "ZubServer.sta".
#pragma once
#include <cstdint>

struct Client;
struct ChatRoom;
struct GameRoom;

struct UsageStats {
    uint32_t connectionsCurrent, connectionsMax, connectionsTotal;
    uint32_t gamesCurrent, gamesMax, gamesTotal;
    uint32_t chatsCurrent, chatsMax, chatsTotal;
    uint32_t dayConnections, dayGames, dayChats;
    uint32_t dayConnectionSeconds, dayGameSeconds, dayChatSeconds;
    uint32_t statsDay;
    // What was sent is counted by the socket layer (socketLayer).
    uint32_t tcpMessagesReceived;
    uint32_t udpMessagesReceived;
    uint32_t largestDatagramSize;
};

extern UsageStats stats;
extern char statusTexts[5][256];

// Zeroes the values since start (traffic counters are never reset).
void ryStatsResetSinceStart();
void ryStatsDayStart();
void ryStatsShowStatus();
void ryStatsWriteDay();

void ryStatsOnClientConnected(Client* client);
void ryStatsOnClientDisconnected(Client* client);
void ryStatsOnChatCreated(ChatRoom* room);
void ryStatsOnChatDeleted(ChatRoom* room);
void ryStatsOnGameCreated(GameRoom* room);
void ryStatsOnGameDeleted(GameRoom* room);
