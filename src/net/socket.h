// The socket layer: non-blocking POSIX sockets behind one level-triggered
// epoll set. A socket the last wait did not report readable reads as "nothing
// waiting" without a system call; TCP sends never block (what the kernel does
// not take waits in the connection's own output buffer); a graceful close
// finishes in the background.
#pragma once
#include <cstdint>

constexpr uint32_t TCP_LEFTOVER_SIZE = 10240;
constexpr uint32_t RECEIVE_BUFFER_SIZE = 10240;
constexpr uint32_t TCP_OUTPUT_SIZE = 65536;
constexpr int UDP_SOCKET_BUFFER = 32768;
// What the UDP receive buffer is enlarged to: 512 small datagrams (32768
// bytes of 64-byte payloads) with the kernel's bookkeeping on each.
constexpr int UDP_RECEIVE_BUFFER_ROOMY = 2 * 1024 * 1024;
// Datagrams are read in batches of at most this many, one system call for all.
constexpr int UDP_READ_BATCH = 32;

// Bytes a connection has been sent that the kernel has not taken yet.
struct TcpOutput {
    uint32_t start;
    uint32_t length;
    uint8_t bytes[TCP_OUTPUT_SIZE];
};

struct TcpChannel {
    int32_t socket;  // -1 when closed
    uint32_t leftoverLength;
    uint8_t leftover[TCP_LEFTOVER_SIZE];
    TcpOutput* output;  // none: a send the kernel does not take whole fails
};

struct SocketLayer {
    int32_t listeningSocket;
    int32_t udpSocket;
    uint16_t boundUdpPort;
    // Messages sent since start (a TCP message counts once queued whole),
    // read by the statistics; kept across the statistics' own resets.
    uint32_t tcpMessagesSent;
    uint32_t udpMessagesSent;
    // Traffic since start for monitoring, never reset while running.
    uint64_t tcpBytesReceived, tcpBytesSent;  // what the kernel gave and took
    uint64_t datagramsReceived;               // whole datagrams, before any split
    uint64_t datagramsOversize;               // over RECEIVE_BUFFER_SIZE, dropped
    uint64_t datagramsBadLength;              // a message length that does not fit, rest dropped
    uint64_t datagramsBadChecksum;            // a message whose checksum fails, rest dropped
};
extern SocketLayer socketLayer;

int rySocketInit();
int ryServerStartListening(uint16_t port);
int32_t rySocketUdpInit(uint16_t port);

// A read of a connected TCP socket: the receive buffer with count bytes, or
// nullptr with count 0 (nothing waiting), -1 (error or no socket) or -2
// (peer closed).
uint8_t* rySocketRead(int32_t socket, int* count);
// Where a datagram came from.
struct DatagramSource {
    uint32_t address;    // network order
    uint16_t port;       // host order
    uint64_t arrivalNs;  // the kernel's receive stamp (CLOCK_REALTIME); 0 when not stamped
};
// Reads the datagrams waiting on the UDP socket in one batch (at most
// UDP_READ_BATCH) and hands each (bytes, size, source) to the handler.
// Returns how many were read: 0 when none waited, -1 on an error.
using DatagramHandler = void (*)(uint8_t* bytes, int count, DatagramSource from);
int rySocketUdpReadBatch(int32_t socket, DatagramHandler handler);
// While on, the UDP socket (socketLayer.udpSocket, and any opened later by
// rySocketUdpInit) has the kernel stamp each datagram's arrival, and batch
// reads ask for the stamps. Off, a batch read asks for nothing more than the
// bytes and their sources. Back to off with rySocketReset.
void rySocketUdpStampArrivals(bool on);
bool rySocketUdpStampsArrivals();
// Why a TCP send failed: the connection's output buffer could not take the
// rest (or it has none), or anything else (no socket, an error of the send).
enum TcpSendFault : uint8_t { TCP_SEND_FAILED, TCP_SEND_OVERFLOW };
// 1 when the kernel took the bytes or they wait whole in the output buffer;
// 0 on a failure, whose kind goes to `fault` when one is given.
int rySocketTcpSend(TcpChannel* channel, const uint8_t* bytes, uint32_t length, TcpSendFault* fault = nullptr);
int rySocketUdpSend(int32_t socket, const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
// The same datagram to several peers in one system call; sent[i] tells
// whether the i-th went out whole. Returns how many did.
int rySocketUdpSendMany(int32_t socket, const uint8_t* bytes, uint32_t length, const uint32_t* addresses,
                        const uint16_t* ports, int count, uint8_t* sent);
void rySocketClose(int32_t* socket);
void rySocketLogError(int code);
// The sentence of an error number of the table ("Unknown error # %d." for
// others); the buffer of the latter is reused by the next call.
const char* rySocketErrorText(int code);
// Logs the operation's own line, then the sentence of the error in errno.
void rySocketLogFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
int rySocketErrorCode(int errnoValue);  // errno onto the error-sentence table
const char* rySocketAddrText(uint32_t address);

// A new connected socket, accepted from the listening socket: registered in
// the epoll set. Returns the handle or -1 with errno set (EAGAIN: none waiting).
// When the descriptor table is full, a waiting connection is accepted with
// the descriptor held in reserve and closed at once (or, without one, the
// listening socket is left unwatched for 100 ms), and -1 with EAGAIN is
// returned: the loop never spins on it. One log line per such episode.
int32_t rySocketAccept(uint32_t* address, uint16_t* port);
// Episodes of a full descriptor table met by accept since start.
uint32_t rySocketDescriptorExhaustions();
bool rySocketListenerReady();
int rySocketSetBuffers(int32_t socket, int sendSize, int receiveSize, int* failedOption);

// Ties a channel's output buffer to its socket so that waiting bytes are
// flushed when the socket becomes writable.
void rySocketAttachOutput(TcpChannel* channel, TcpOutput* output);

// One wait on the epoll set of at most timeoutMs: notes readable sockets,
// flushes output, finishes background closes. Returns the number of events.
int rySocketPoll(int timeoutMs);
// Extra descriptors in the same wait (operator input).
void rySocketWatch(int fd);
void rySocketUnwatch(int fd);
// A watched descriptor that keeps its own output (the admin socket): while
// wanted, it is also reported ready when it can take more.
void rySocketWatchWritable(int fd, bool wanted);
bool rySocketIsReady(int fd);
void rySocketClearReady(int fd);
// Counts `fd` as readable until a read finds nothing: for work that must
// not wait for the next poll.
void rySocketMarkReady(int fd);
// True when the last poll reported the UDP socket readable and nothing else.
bool rySocketPollSawOnlyDatagrams();
// Sockets still draining in the background.
int rySocketClosingCount();
void rySocketCloseAllNow();
// Back to a layer that has opened nothing: every socket it still holds is
// closed without a log line, the epoll set and its tables start empty.
// Descriptors it only watches for others (operator input) stay open.
void rySocketReset();
