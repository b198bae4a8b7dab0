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
    // Record files, reports and statistics lines that could not be written.
    uint32_t fileWriteFailures;
    uint32_t refusedBanned;  // connections closed at accept for a ban, since start
};

extern UsageStats stats;
extern char statusTexts[5][256];

// Zeroes the values since start (traffic counters are never reset).
void ryStatsResetSinceStart();
// Every counter and status text back to zero, the traffic counters too.
void ryStatsReset();
void ryStatsDayStart();
void ryStatsShowStatus();
void ryStatsWriteDay();
// A file that could not be written: one line in the game log with the
// file's name and the error's sentence, and counted.
void ryStatsFileWriteFailed(const char* fileName, int errorNumber);

void ryStatsOnClientConnected(Client* client);
void ryStatsOnClientDisconnected(Client* client);
void ryStatsOnChatCreated(ChatRoom* room);
void ryStatsOnChatDeleted(ChatRoom* room);
void ryStatsOnGameCreated(GameRoom* room);
void ryStatsOnGameDeleted(GameRoom* room);
