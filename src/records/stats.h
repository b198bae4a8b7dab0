// Usage statistics: counters since start, the statistics day, the status
// texts and the daily line of "ZubServer.sta".
#pragma once
#include <cstdint>

#include "core/histogram.h"

struct Client;
struct ChatRoom;
struct GameRoom;

// Why a connection was let go, logged in or still in the waiting table.
// A server that stops does not count its own closes.
enum DisconnectCause : uint8_t {
    DISCONNECT_PEER_CLOSED,      // the peer closed its end
    DISCONNECT_READ_ERROR,       // a read failed (reset by the peer and the like)
    DISCONNECT_BAD_STREAM,       // bad length or checksum on the TCP stream, or a bad first message
    DISCONNECT_OUTPUT_OVERFLOW,  // more waiting output than the connection's buffer holds
    DISCONNECT_SEND_ERROR,       // a send failed
    DISCONNECT_TIMEOUT_PING,     // waiting table: no answer to the greeting ping
    DISCONNECT_TIMEOUT_LOGIN,    // waiting table: no login after the ping's answer
    DISCONNECT_PING_LATE,        // waiting table: the ping was answered too late
    DISCONNECT_TIMEOUT_UDP,      // in a race: no datagram within the UDP timeout
    DISCONNECT_KICKED,           // removed by the operator
    DISCONNECT_CAUSES
};
// Why a login request was refused (a full server is a refused connection).
enum LoginRefusal : uint8_t {
    LOGIN_REFUSED_BAD_VERSION,   // another protocol version
    LOGIN_REFUSED_BAD_REQUEST,   // too short, or an id other than 0
    LOGIN_REFUSED_NAME_TAKEN,    // no free "%s_%03d" name left
    LOGIN_REFUSED_SOCKET_SETUP,  // the connection's buffers could not be set
    LOGIN_REFUSALS
};
// Datagram messages dropped by the relay after the socket layer took them
// (what the socket layer drops itself is counted in socketLayer).
enum DatagramDrop : uint8_t {
    DROP_UNKNOWN_CLIENT,  // no live client with the header's id
    DROP_WRONG_SOURCE,    // not from the address of that client's connection
    DROP_STALE_RACE,      // dynamics without the room's current race number
    DROP_NOT_RACING,      // dynamics from a client in no running race (answered MSG_NOT_RACING)
    DROP_RACE_ALONE,      // dynamics from the only racer left (answered MSG_RACE_ALONE)
    DATAGRAM_DROPS
};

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
    // Counters since start for monitoring; 64 bits so that a scraper never
    // sees them wrap.
    uint64_t connectionsAccepted;   // taken into the waiting table
    uint64_t refusedWaitingFull;    // the waiting table was full
    uint64_t refusedServerFull;     // a login while every client slot was taken
    uint64_t loginsRefused[LOGIN_REFUSALS];
    uint64_t disconnects[DISCONNECT_CAUSES];
    uint64_t datagramsDropped[DATAGRAM_DROPS];
    uint64_t relayedCopies;         // dynamics copies the relay's sends took
    uint64_t racesStarted, racesFinished;
    uint64_t raceRecords, lapRecords;  // new best race times and best laps set
    // Time from a relayed datagram's arrival (the kernel's receive stamp) to
    // the return of the send that carried its copies; kept only while
    // metrics are served.
    DurationHistogram relayLatency;
    DurationHistogram tickDuration;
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
