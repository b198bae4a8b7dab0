/*
 * Keeps the server's usage counters in the global stats and five status lines in statusTexts.
 * Event hooks run as clients, chat rooms and game rooms come and go. A creation raises the total,
 * current and day counts and lifts the maximum. A deletion adds the object's lifetime in seconds
 * to the day's total and lowers the current count. ryStatsWriteDay appends the day's counts as one
 * line to ZubServer.sta and then starts a new day through ryStatsDayStart. ryStatsShowStatus only
 * formats text, reading stats and the socket layer's send counters.
 */
#include "records/stats.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "chat/chat.h"
#include "clients/client.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/server.h"
#include "game/game.h"
#include "net/socket.h"

UsageStats stats = {};
char statusTexts[5][256];

namespace {
constexpr const char* STATS_FILE = "ZubServer.sta";

// localtime_r fills a tm owned by the caller; the result is the local day of the month, 1 to 31.
int localDayOfMonth(time_t t) {
    tm local;
    localtime_r(&t, &local);
    return local.tm_mday;
}
// The counters wrap as 32-bit values and print as signed numbers.
int asSigned(uint32_t v) { return static_cast<int>(static_cast<int32_t>(v)); }
// The difference is taken in 32 bits: a start of 1000 and a clock of 1060 give 60, while a clock
// earlier than the start wraps to a very large value.
uint32_t secondsSince(int32_t start) { return static_cast<uint32_t>(static_cast<int32_t>(ryCalendarNow()) - start); }
}  // namespace

void ryStatsResetSinceStart() {
    // The three traffic counters are saved and restored around the memset. They survive, and
    // everything else, including the 64-bit monitoring counters and the histograms, goes to zero.
    uint32_t tcpReceived = stats.tcpMessagesReceived;
    uint32_t udpReceived = stats.udpMessagesReceived;
    uint32_t largest = stats.largestDatagramSize;
    std::memset(&stats, 0, sizeof stats);
    stats.tcpMessagesReceived = tcpReceived;
    stats.udpMessagesReceived = udpReceived;
    stats.largestDatagramSize = largest;
}

void ryStatsReset() {
    std::memset(&stats, 0, sizeof stats);
    std::memset(statusTexts, 0, sizeof statusTexts);
}

void ryStatsDayStart() {
    stats.dayConnections = stats.dayGames = stats.dayChats = 0;
    stats.dayConnectionSeconds = stats.dayGameSeconds = stats.dayChatSeconds = 0;
    // statsDay holds the local day of the month on which the day counters were last cleared.
    stats.statsDay = static_cast<uint32_t>(localDayOfMonth(ryCalendarNow()));
}

void ryStatsShowStatus() {
    snprintf(statusTexts[0], sizeof statusTexts[0], "FPS : %d", asSigned(loopRate));
    snprintf(statusTexts[1], sizeof statusTexts[1], "Connect: curr: %d max: %d total: %d", asSigned(stats.connectionsCurrent),
             asSigned(stats.connectionsMax), asSigned(stats.connectionsTotal));
    snprintf(statusTexts[2], sizeof statusTexts[2], "Games: curr: %d max: %d total: %d", asSigned(stats.gamesCurrent),
             asSigned(stats.gamesMax), asSigned(stats.gamesTotal));
    snprintf(statusTexts[3], sizeof statusTexts[3], "Chats: curr: %d max: %d total: %d", asSigned(stats.chatsCurrent),
             asSigned(stats.chatsMax), asSigned(stats.chatsTotal));
    snprintf(statusTexts[4], sizeof statusTexts[4], "TCP sent:%d, recv:%d, UDP sent:%d, recv:%d, size:%d",
             asSigned(socketLayer.tcpMessagesSent), asSigned(stats.tcpMessagesReceived),
             asSigned(socketLayer.udpMessagesSent), asSigned(stats.udpMessagesReceived),
             asSigned(stats.largestDatagramSize));
}

void ryStatsWriteDay() {
    // One hour back, so the line written just after midnight carries the day
    // that ended.
    time_t when = ryCalendarNow() - 3600;
    tm local;
    localtime_r(&when, &local);
    char line[256];
    int n = snprintf(line, sizeof line, "%02d/%02d/%d;%d;%d;%d;%d;%d;%d;\r\n", local.tm_mon + 1, local.tm_mday,
                     local.tm_year + 1900, asSigned(stats.dayConnections), asSigned(stats.dayGames),
                     asSigned(stats.dayChats), asSigned(stats.dayConnectionSeconds), asSigned(stats.dayGameSeconds),
                     asSigned(stats.dayChatSeconds));
    // A failed or truncated format writes nothing to the file; a failed append is logged and
    // counted by ryStatsFileWriteFailed.
    if (n > 0 && static_cast<size_t>(n) < sizeof line) {
        int error = ryFilesAppend(STATS_FILE, line, static_cast<uint32_t>(n));
        if (error != 0) ryStatsFileWriteFailed(STATS_FILE, error);
    }
    // The day counters restart whether or not the line reached the file, so a failed append loses
    // that day's counts.
    ryStatsDayStart();
}

void ryStatsFileWriteFailed(const char* fileName, int errorNumber) {
    stats.fileWriteFailures++;
    ryLog(LOG_GAME, "Can't Save File '%s' !!! : %s", fileName, strerror(errorNumber));
}

void ryStatsOnClientConnected(Client*) {
    stats.connectionsTotal++;
    stats.connectionsCurrent++;
    // The maximum keeps the highest concurrent count seen since the last reset.
    if (stats.connectionsCurrent > stats.connectionsMax) stats.connectionsMax = stats.connectionsCurrent;
    stats.dayConnections++;
}

void ryStatsOnClientDisconnected(Client* client) {
    // The connection's lifetime, from its loginTime to now, is added to the day's seconds before
    // the current count drops.
    stats.dayConnectionSeconds += secondsSince(client->loginTime);
    stats.connectionsCurrent--;
}

void ryStatsOnChatCreated(ChatRoom*) {
    stats.chatsTotal++;
    stats.chatsCurrent++;
    if (stats.chatsCurrent > stats.chatsMax) stats.chatsMax = stats.chatsCurrent;
    stats.dayChats++;
}

void ryStatsOnChatDeleted(ChatRoom* room) {
    stats.dayChatSeconds += secondsSince(room->createdAt);
    stats.chatsCurrent--;
}

void ryStatsOnGameCreated(GameRoom*) {
    stats.gamesTotal++;
    stats.gamesCurrent++;
    if (stats.gamesCurrent > stats.gamesMax) stats.gamesMax = stats.gamesCurrent;
    stats.dayGames++;
}

void ryStatsOnGameDeleted(GameRoom* room) {
    stats.dayGameSeconds += secondsSince(room->createdAt);
    stats.gamesCurrent--;
}
