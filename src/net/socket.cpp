/*
 * Wraps Linux sockets in one level-triggered epoll set and in tables indexed by descriptor number.
 * rySocketPoll waits and turns each event into a ready flag, a flush of queued TCP output, or the
 * end of a background close. The read functions check and clear those flags, so a read after a
 * poll never waits. TCP sends go out directly until the kernel takes no more; the rest waits in
 * the channel's TcpOutput until a writable report. A closed connection first drains its peer for
 * up to CLOSE_DRAIN_MS, UDP goes through batched recvmmsg and sendmmsg, and a spare descriptor
 * lets the listener refuse connections when the descriptor table is full.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"

// The first two members start at -1, meaning no socket, and every counter starts at zero;
// rySocketReset writes the same values back.
SocketLayer socketLayer = {-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {
// Descriptors at or above this are outside every table: accept closes them, and the descriptor
// limit is raised at most to this.
constexpr int MAX_FDS = 65536;
// When every slot is taken, a further close happens at once, without the drain.
constexpr int MAX_CLOSING = 4096;
// A closing socket whose peer has not closed within this time is closed anyway by the next poll.
constexpr uint32_t CLOSE_DRAIN_MS = 500;
// Events per wait; being level-triggered, descriptors left over are reported again by the next
// wait.
constexpr int MAX_EVENTS = 1024;

// FD_WATCHED: a descriptor of someone else's (operator input), never closed here.
enum : uint8_t { FD_NONE = 0, FD_OPEN = 1, FD_CLOSING = 2, FD_WATCHED = 3 };

// A connection in its background close, with the serverTime at which the close began.
struct Closing {
    int32_t fd;
    uint32_t since;
};

int epollFd = -1;
// Set by rySocketPoll, cleared by reads that find nothing; the reads skip a descriptor without it
// and make no system call.
uint8_t readyFlags[MAX_FDS];
uint8_t fdState[MAX_FDS];
// The channel whose queued output belongs to the descriptor, set when output is queued, so that a
// writable report can flush it.
TcpChannel* outputOwner[MAX_FDS];
Closing closing[MAX_CLOSING];
int closingCount = 0;
// True after a wait in which every event was a plain EPOLLIN on the UDP socket.
bool onlyDatagrams = false;
// Shared by every TCP read: the pointer rySocketRead returns holds its bytes only until the next
// read.
uint8_t receiveBuffer[RECEIVE_BUFFER_SIZE];
// One buffer per datagram of a batch; the next batch overwrites them all.
uint8_t datagramBuffers[UDP_READ_BATCH][RECEIVE_BUFFER_SIZE];
// Receive stamps, asked for only while on; room for one stamp per datagram.
bool stampArrivals = false;
// Sized by CMSG_SPACE for one timespec and aligned for cmsghdr, so that the control headers can be
// read in place.
alignas(cmsghdr) uint8_t stampBuffers[UDP_READ_BATCH][CMSG_SPACE(sizeof(timespec))];
char addressText[INET_ADDRSTRLEN];

bool validFd(int fd) { return fd >= 0 && fd < MAX_FDS; }

// A full descriptor table: accept fails while the connection stays waiting,
// so the level-triggered listening socket would be reported on every wait.
// One descriptor is held in reserve; given up for a moment, it lets the
// waiting connection be accepted and closed at once. Without it, the
// listening socket is left unwatched for a short while instead.
constexpr uint32_t ACCEPT_PAUSE_MS = 100;
// spare holds a descriptor on /dev/null, -1 when none is held; paused means the listener reports
// no events; episodes counts runs of failed accepts.
struct DescriptorReserve {
    int spare = -1;
    bool exhausted = false;  // since the last accept that succeeded
    bool paused = false;
    uint32_t pausedAt = 0;
    uint32_t episodes = 0;
};
DescriptorReserve reserve;

void openSpare() {
    // Opens only when none is held; if the open fails, spare stays -1 and the refusal falls back
    // to the pause.
    if (reserve.spare < 0) reserve.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}
void closeSpare() {
    if (reserve.spare >= 0) close(reserve.spare);
    reserve.spare = -1;
}

// address in network order, port in host order
sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons(port);
    return addr;
}
sockaddr_in anyAddress(uint16_t port) { return ipv4(htonl(INADDR_ANY), port); }

// SO_TIMESTAMPNS rather than SO_TIMESTAMPING: a software receive stamp is
// all that is wanted, and it comes as one plain timespec.
void setStamping(int fd, bool on) {
    int value = on ? 1 : 0;
    // A socket below 0 is skipped; a failure is only logged, and datagrams then come without
    // stamps.
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &value, sizeof value) != 0)
        rySocketLogFailure("ERROR : setsockopt(%d, SO_TIMESTAMPNS) failed : ", fd);
}

uint64_t arrivalStamp(msghdr* header) {
    // A stamp of 0 means none: truncated control data, or no SCM_TIMESTAMPNS header among them.
    if (header->msg_flags & MSG_CTRUNC) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(header); c; c = CMSG_NXTHDR(header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        return ryTimespecNs(ts);
    }
    return 0;
}

void raiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // The soft limit becomes the smaller of the hard limit and MAX_FDS, and is never lowered: soft
    // 1024 and hard 524288 give 65536. Failures are ignored.
    rlim_t wanted = limit.rlim_max < static_cast<rlim_t>(MAX_FDS) ? limit.rlim_max : static_cast<rlim_t>(MAX_FDS);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool ensureEpoll() {
    if (epollFd >= 0) return true;
    raiseDescriptorLimit();
    // Created on first use, so any call that watches or polls first raises the descriptor limit.
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    return epollFd >= 0;
}

void watch(int fd, uint32_t events) {
    if (!ensureEpoll() || !validFd(fd)) return;
    epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    // An ADD that finds the descriptor already in the set becomes a MOD with the new events; the
    // state turns OPEN and the ready flag is cleared either way.
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
    fdState[fd] = FD_OPEN;
    readyFlags[fd] = 0;
}

void setWriteInterest(int fd, bool wanted) {
    if (epollFd < 0 || !validFd(fd)) return;
    epoll_event ev = {};
    // EPOLLIN is always kept; only EPOLLOUT changes.
    ev.events = EPOLLIN | (wanted ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
}

void closeNow(int fd) {
    if (validFd(fd)) {
        // The tables are cleared before the close, so that a number the system hands out again
        // starts without an old flag or owner.
        fdState[fd] = FD_NONE;
        readyFlags[fd] = 0;
        outputOwner[fd] = nullptr;
    }
    close(fd);
}

void finishClosing(int index) {
    closeNow(closing[index].fd);
    // The last entry moves into the freed slot, so order is not kept; loops that finish entries
    // while walking must go backwards.
    closing[index] = closing[--closingCount];
}

int findClosing(int fd) {
    for (int i = 0; i < closingCount; ++i)
        if (closing[i].fd == fd) return i;
    return -1;
}

// Reads and discards what the peer still sends; true once the peer has
// closed its side or the socket failed.
bool drain(int fd) {
    uint8_t scrap[128];
    // At most 64 reads of 128 bytes per call, so a peer that keeps sending cannot hold the loop;
    // the next report continues the drain.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        // A read of 0 bytes, the peer's close, or a real error ends the drain.
        return true;
    }
    return false;
}

void flush(TcpChannel* channel) {
    TcpOutput* out = channel->output;
    if (!out) return;
    while (out->length > 0) {
        ssize_t n = send(channel->socket, out->bytes + out->start, out->length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            socketLayer.tcpBytesSent += static_cast<uint64_t>(n);
            out->start += static_cast<uint32_t>(n);
            out->length -= static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Would block: wait for the next writable report. A real error shows
        // up on the next read of the connection, which then closes it.
        return;
    }
    // Only once everything is sent: start goes back to 0 and EPOLLOUT is dropped, since a
    // level-triggered writable report would otherwise come on every wait.
    out->start = 0;
    setWriteInterest(channel->socket, false);
}

bool queueOutput(TcpChannel* channel, const uint8_t* bytes, uint32_t length) {
    TcpOutput* out = channel->output;
    // The free room is written as a subtraction so the sum cannot overflow; bytes that do not fit
    // are refused whole, none of them queued.
    if (!out || length > TCP_OUTPUT_SIZE - out->length) return false;
    // The waiting bytes move to the front only when the new ones would run past the buffer's end
    // although the total fits.
    if (out->start + out->length + length > TCP_OUTPUT_SIZE) {
        std::memmove(out->bytes, out->bytes + out->start, out->length);
        out->start = 0;
    }
    std::memcpy(out->bytes + out->start + out->length, bytes, length);
    out->length += length;
    // Recorded here, so rySocketPoll can find the channel when the socket turns writable.
    if (validFd(channel->socket)) outputOwner[channel->socket] = channel;
    setWriteInterest(channel->socket, true);
    return true;
}
}  // namespace

int rySocketInit() {
    if (!ensureEpoll()) {
        rySocketLogFailure(" ERROR : rySocketInit failed : ");
        return 0;
    }
    utsname host;
    char description[300] = "Linux POSIX sockets with epoll";
    if (uname(&host) == 0)
        snprintf(description, sizeof description, "%s %s POSIX sockets with epoll", host.sysname, host.release);
    // The description carries the sysname and release from uname, or the fixed text when uname
    // fails; the version logged is always 2.0.
    ryLogLine(LOG_SOCKET, "Winsock successfuly initialized");
    ryLog(LOG_SOCKET, "Winsock version : %d.%d", 2, 0);
    ryLog(LOG_SOCKET, "Winsock description : %s", description);
    ryLog(LOG_SOCKET, "Winsock status : %s", "Running");
    return 1;
}

int ryServerStartListening(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        rySocketLogFailure("ERROR : ryServerStartListening() failed -> socket() error ");
        return 0;
    }
    ryLog(LOG_SOCKET, "Listening socket successfuly created = %d.", fd);
    int on = 1;
    // Lets a restarted server bind the port while connections of the previous process are still
    // being closed.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = anyAddress(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        rySocketLogFailure("ERROR : ryServerStartListening() failed -> bind() error (port %u) : ", port);
        close(fd);
        return 0;
    }
    ryLog(LOG_SOCKET, "Listening socket successfuly bind to port %u on any local IP.", port);
    if (listen(fd, SOMAXCONN) != 0) {
        rySocketLogFailure("ERROR : ryServerStartListening() failed -> listen() error : ");
        close(fd);
        return 0;
    }
    ryLogLine(LOG_SOCKET, "Socket is now listening...");
    watch(fd, EPOLLIN);
    socketLayer.listeningSocket = fd;
    // A fresh listener holds the spare and starts neither exhausted nor paused.
    openSpare();
    reserve.exhausted = reserve.paused = false;
    return 1;
}

int32_t rySocketUdpInit(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        rySocketLogFailure("ERROR : rySocketUdpInit() failed -> socket() error :");
        return -1;
    }
    ryLog(LOG_SOCKET, "UDP Socket (%d) successfuly created.", fd);
    sockaddr_in addr = anyAddress(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        rySocketLogFailure("ERROR : rySocketUdpInit() failed -> bind(%d) error :", fd);
        // rySocketClose sets the handle it is given to -1, so it gets a local copy.
        int32_t handle = fd;
        rySocketClose(&handle);
        return -1;
    }
    ryLog(LOG_SOCKET, "UDP Socket (%d) successfuly bind to port %u on any local IP.", fd, port);
    // A socket opened while stamping is on gets the option at once, so stamping survives the UDP
    // socket's reopening.
    if (stampArrivals) setStamping(fd, true);
    watch(fd, EPOLLIN);
    return fd;
}

// Returns receiveBuffer with *count > 0; otherwise nullptr with 0 when nothing waits, -1 for
// socket -1 or an error, -2 when the peer closed.
uint8_t* rySocketRead(int32_t socket, int* count) {
    if (socket == -1) {
        *count = -1;
        return nullptr;
    }
    // A socket outside the tables has no flag and is always read.
    if (validFd(socket) && !readyFlags[socket]) {
        *count = 0;
        return nullptr;
    }
    ssize_t n = recv(socket, receiveBuffer, sizeof receiveBuffer, MSG_DONTWAIT);
    if (n > 0) {
        socketLayer.tcpBytesReceived += static_cast<uint64_t>(n);
        // Level-triggered: the next wait reports the socket again if more came.
        if (n < static_cast<ssize_t>(sizeof receiveBuffer) && validFd(socket)) readyFlags[socket] = 0;
        *count = static_cast<int>(n);
        return receiveBuffer;
    }
    if (n == 0) {
        ryLog(LOG_SOCKET, "!!! rySocketRead()->recv(%d) 0 byte received : disconnection", socket);
        if (validFd(socket)) readyFlags[socket] = 0;
        *count = -2;
        return nullptr;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // EINTR keeps the flag, so the next call tries again.
        if (validFd(socket) && errno != EINTR) readyFlags[socket] = 0;
        *count = 0;
        return nullptr;
    }
    rySocketLogFailure("ERROR : rySocketRead()->recv(%d) error : ", socket);
    *count = -1;
    return nullptr;
}

// Returns the datagrams taken, skipped ones included, 0 when nothing waits or the socket is not
// ready, -1 for socket -1 or an error.
int rySocketUdpReadBatch(int32_t socket, DatagramHandler handler) {
    if (socket == -1) return -1;
    if (validFd(socket) && !readyFlags[socket]) return 0;
    mmsghdr messages[UDP_READ_BATCH];
    iovec data[UDP_READ_BATCH];
    sockaddr_in from[UDP_READ_BATCH];
    for (int i = 0; i < UDP_READ_BATCH; ++i) {
        data[i] = {datagramBuffers[i], RECEIVE_BUFFER_SIZE};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_iov = &data[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (stampArrivals) {
            messages[i].msg_hdr.msg_control = stampBuffers[i];
            messages[i].msg_hdr.msg_controllen = sizeof stampBuffers[i];
        }
    }
    int n;
    do {
        // With MSG_TRUNC, msg_len is the datagram's whole length even when it was longer than the
        // buffer, which is how oversize is found below.
        n = recvmmsg(socket, messages, UDP_READ_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (validFd(socket)) readyFlags[socket] = 0;
            return 0;
        }
        rySocketLogFailure("ERROR : rySocketRead()->recv(%d) error : ", socket);
        return -1;
    }
    socketLayer.datagramsReceived += static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) {
        uint32_t length = messages[i].msg_len;
        if (length == 0) {
            ryLog(LOG_SOCKET, "!!! rySocketRead()->recv(%d) 0 byte received : disconnection", socket);
            continue;
        }
        // An oversize datagram is counted, logged with code 10040 and dropped; its cut bytes are
        // never handed on.
        if (length > RECEIVE_BUFFER_SIZE) {
            socketLayer.datagramsOversize++;
            ryLog(LOG_SOCKET, "ERROR : rySocketRead()->recv(%d) error : ", socket);
            rySocketLogError(10040);
            continue;
        }
        uint64_t arrival = stampArrivals ? arrivalStamp(&messages[i].msg_hdr) : 0;
        // The handler gets the buffer, which the next batch overwrites, the address in network
        // order, the port in host order and the stamp, 0 when stamping is off.
        handler(datagramBuffers[i], static_cast<int>(length),
                {from[i].sin_addr.s_addr, ntohs(from[i].sin_port), arrival});
    }
    return n;
}

void rySocketUdpStampArrivals(bool on) {
    // No change makes no system call.
    if (on == stampArrivals) return;
    stampArrivals = on;
    // Only the current UDP socket changes here; one opened later picks the setting up in
    // rySocketUdpInit.
    setStamping(socketLayer.udpSocket, on);
}
bool rySocketUdpStampsArrivals() { return stampArrivals; }

namespace {
int tcpSendFailed(TcpSendFault* fault, TcpSendFault kind) {
    if (fault) *fault = kind;
    return 0;
}
int tcpOverflow(const TcpChannel* channel, TcpSendFault* fault) {
    ryLog(LOG_SOCKET, "ERROR : rySocketTcpSend() failed -> send(%d) error ", channel->socket);
    rySocketLogError(10055);
    return tcpSendFailed(fault, TCP_SEND_OVERFLOW);
}
}  // namespace

// Returns 1 once all bytes are sent or queued, counting the message once either way; 0 with the
// fault TCP_SEND_FAILED or TCP_SEND_OVERFLOW otherwise.
int rySocketTcpSend(TcpChannel* channel, const uint8_t* bytes, uint32_t length, TcpSendFault* fault) {
    if (channel->socket == -1) return tcpSendFailed(fault, TCP_SEND_FAILED);
    if (channel->output && channel->output->length > 0) {
        // Earlier bytes still wait: keep the order.
        if (!queueOutput(channel, bytes, length)) return tcpOverflow(channel, fault);
        socketLayer.tcpMessagesSent++;
        return 1;
    }
    ssize_t n;
    do {
        n = send(channel->socket, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // EAGAIN counts as 0 bytes sent, so the whole message goes to the queue.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        rySocketLogFailure("ERROR : rySocketTcpSend() failed -> send(%d) error ", channel->socket);
        return tcpSendFailed(fault, TCP_SEND_FAILED);
    }
    uint32_t sent = n > 0 ? static_cast<uint32_t>(n) : 0;
    socketLayer.tcpBytesSent += sent;
    // A send that takes 100 of 300 bytes queues the last 200, starting at offset 100.
    if (sent < length) {
        // Without an output buffer, nothing can wait: the rest overflows.
        if (!channel->output) return tcpSendFailed(fault, TCP_SEND_OVERFLOW);
        if (!queueOutput(channel, bytes + sent, length - sent)) return tcpOverflow(channel, fault);
    }
    socketLayer.tcpMessagesSent++;
    return 1;
}

int rySocketUdpSend(int32_t socket, const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port) {
    uint8_t sent = 0;
    return rySocketUdpSendMany(socket, bytes, length, &address, &port, 1, &sent);
}

// Sends the same bytes to count destinations in rounds of at most 16, so 20 make rounds of 16 and
// 4. sent[i] becomes 1 only when the whole datagram went; the return is how many did.
int rySocketUdpSendMany(int32_t socket, const uint8_t* bytes, uint32_t length, const uint32_t* addresses,
                        const uint16_t* ports, int count, uint8_t* sent) {
    constexpr int MAX_BATCH = 16;
    sockaddr_in to[MAX_BATCH];
    mmsghdr messages[MAX_BATCH];
    iovec data = {const_cast<uint8_t*>(bytes), length};
    int total = 0;
    for (int first = 0; first < count;) {
        int n = count - first < MAX_BATCH ? count - first : MAX_BATCH;
        for (int i = 0; i < n; ++i) {
            to[i] = ipv4(addresses[first + i], ports[first + i]);
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to[i];
            messages[i].msg_hdr.msg_namelen = sizeof to[i];
            messages[i].msg_hdr.msg_iov = &data;
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int done;
        do {
            done = sendmmsg(socket, messages, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (done < 0 && errno == EINTR);
        for (int i = 0; i < done; ++i) {
            // A shorter msg_len than the length counts as not sent.
            sent[first + i] = messages[i].msg_len == length;
            if (sent[first + i]) {
                socketLayer.udpMessagesSent++;
                total++;
            }
        }
        // After a partial count the system keeps the failure to itself; the
        // next round starts at the datagram that failed and hears its error.
        if (done <= 0) {
            // The first datagram of the round failed; the ones after it are
            // tried again.
            if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                ryLog(LOG_SOCKET, "ERROR : rySocketUdpSend() failed -> select(%d) return 0 !!!", socket);
            sent[first] = 0;
            // The failed datagram is marked and passed over, so each round advances by at least
            // one and the loop always ends.
            done = 1;
        }
        first += done;
    }
    return total;
}

void rySocketClose(int32_t* socket) {
    if (*socket == -1) return;
    int fd = *socket;
    // The spare exists only for the listener's refusals, so it goes with the listener.
    if (fd == socketLayer.listeningSocket) closeSpare();
    if (validFd(fd)) {
        // Output still waiting gets one last flush before the write side is shut.
        if (outputOwner[fd]) flush(outputOwner[fd]);
        outputOwner[fd] = nullptr;
        readyFlags[fd] = 0;
    }
    // Sockets without a connected peer (listening, UDP) fail the shutdown and
    // have nothing to drain; the others finish in the background.
    if (validFd(fd) && fdState[fd] == FD_OPEN && closingCount < MAX_CLOSING && shutdown(fd, SHUT_WR) == 0) {
        // Nothing more can be written: output still waiting would otherwise
        // report the socket writable on every wait until the drain ends.
        setWriteInterest(fd, false);
        fdState[fd] = FD_CLOSING;
        // From here rySocketPoll ends the close: on the peer's close, hangup or error, or after
        // CLOSE_DRAIN_MS.
        closing[closingCount++] = {fd, serverTime};
    } else {
        closeNow(fd);
    }
    ryLog(LOG_SOCKET, "Socket %d closed", fd);
    *socket = -1;
}

const char* rySocketAddrText(uint32_t address) {
    in_addr a;
    a.s_addr = address;
    // The text lives in one static buffer that the next call overwrites; it is empty when
    // inet_ntop fails.
    if (!inet_ntop(AF_INET, &a, addressText, sizeof addressText)) addressText[0] = 0;
    return addressText;
}

bool rySocketListenerReady() {
    int fd = socketLayer.listeningSocket;
    // The pause ends after ACCEPT_PAUSE_MS: the spare is taken again and watch turns the
    // listener's events back on with a MOD. Unsigned subtraction stays right across serverTime
    // wrapping.
    if (fd != -1 && reserve.paused && serverTime - reserve.pausedAt >= ACCEPT_PAUSE_MS) {
        reserve.paused = false;
        openSpare();
        watch(fd, EPOLLIN);
    }
    // A listener outside the tables counts as ready.
    return fd != -1 && (!validFd(fd) || readyFlags[fd]);
}

uint32_t rySocketDescriptorExhaustions() { return reserve.episodes; }

namespace {
// The descriptor table is full (errorNumber EMFILE or ENFILE) while a
// connection waits on the listening socket.
void refuseForWantOfDescriptors(int listener, int errorNumber) {
    // An episode is counted once per run of failures; a successful accept ends the run.
    bool first = !reserve.exhausted;
    if (first) {
        reserve.exhausted = true;
        reserve.episodes++;
    }
    int refused = -1;
    if (reserve.spare >= 0) {
        closeSpare();
        // Closing the spare frees one descriptor, so the waiting connection can be accepted and
        // closed at once instead of being left waiting.
        refused = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && validFd(listener)) readyFlags[listener] = 0;
        if (refused >= 0) close(refused);
    }
    // Logged while the reserve is given up, so the log file can be opened.
    if (first)
        ryLog(LOG_SOCKET, "!!! Out of descriptors !!! : %s New connections are closed at once.",
              rySocketErrorText(rySocketErrorCode(errorNumber)));
    // Taken again at once, so the spare is there for the next failure.
    openSpare();
    // Done if a connection was refused, or if nothing waits any more.
    if (refused >= 0 || !validFd(listener) || !readyFlags[listener]) return;
    // No reserve, or even the reserve did not make room.
    epoll_event ev = {};
    ev.data.fd = listener;
    // No events: the listener stays in the set but reports nothing until rySocketListenerReady
    // turns it back on.
    epoll_ctl(epollFd, EPOLL_CTL_MOD, listener, &ev);
    readyFlags[listener] = 0;
    reserve.paused = true;
    reserve.pausedAt = serverTime;
}
}  // namespace

int32_t rySocketAccept(uint32_t* address, uint16_t* port) {
    int listener = socketLayer.listeningSocket;
    sockaddr_in from = {};
    socklen_t fromLength = sizeof from;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A descriptor the tables cannot hold is closed and treated like EMFILE, taking the refusal
    // path.
    if (fd >= 0 && !validFd(fd)) {
        close(fd);
        errno = EMFILE;
        fd = -1;
    }
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            refuseForWantOfDescriptors(listener, errno);
            // Callers see only that nothing was accepted, as when the queue is empty.
            errno = EAGAIN;
            return -1;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && validFd(listener)) readyFlags[listener] = 0;
        return -1;
    }
    reserve.exhausted = false;
    *address = from.sin_addr.s_addr;
    *port = from.sin_port;
    watch(fd, EPOLLIN);
    return fd;
}

// Returns 0, or the code from rySocketErrorCode with failedOption naming the option; the receive
// size is not tried after the send size fails.
int rySocketSetBuffers(int32_t socket, int sendSize, int receiveSize, int* failedOption) {
    if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize) != 0) {
        *failedOption = SO_SNDBUF;
        return rySocketErrorCode(errno);
    }
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize) != 0) {
        *failedOption = SO_RCVBUF;
        return rySocketErrorCode(errno);
    }
    return 0;
}

void rySocketAttachOutput(TcpChannel* channel, TcpOutput* output) {
    channel->output = output;
    // Empties the buffer; only a channel with output attached can keep bytes the kernel did not
    // take.
    output->start = 0;
    output->length = 0;
}

int rySocketPoll(int timeoutMs) {
    if (!ensureEpoll()) return 0;
    epoll_event events[MAX_EVENTS];
    int n = epoll_wait(epollFd, events, MAX_EVENTS, timeoutMs);
    // A failed wait, such as one cut short by a signal, counts as no events.
    if (n < 0) n = 0;
    onlyDatagrams = n > 0;
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        // Any other descriptor, or any flag besides EPOLLIN on the UDP socket, clears it.
        if (fd != socketLayer.udpSocket || events[i].events != EPOLLIN) onlyDatagrams = false;
        if (!validFd(fd)) continue;
        if (fdState[fd] == FD_CLOSING) {
            int index = findClosing(fd);
            // A closing socket ends on hangup or error, or when the drain meets the peer's close;
            // it never becomes ready.
            if (index >= 0 && ((events[i].events & (EPOLLHUP | EPOLLERR)) || drain(fd))) finishClosing(index);
            continue;
        }
        // Hangup and error also mark the socket ready, so the next read sees the close or the
        // error.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readyFlags[fd] = 1;
        if (events[i].events & EPOLLOUT) {
            if (outputOwner[fd])
                flush(outputOwner[fd]);
            else
                readyFlags[fd] = 1;  // a watcher that keeps its own output
        }
    }
    // Backwards, because finishClosing fills the freed slot with the last entry.
    for (int i = closingCount - 1; i >= 0; --i)
        if (serverTime - closing[i].since >= CLOSE_DRAIN_MS) finishClosing(i);
    return n;
}

void rySocketWatch(int fd) {
    watch(fd, EPOLLIN);
    // FD_WATCHED keeps rySocketReset from ever closing the descriptor.
    if (validFd(fd)) fdState[fd] = FD_WATCHED;
}

void rySocketWatchWritable(int fd, bool wanted) { setWriteInterest(fd, wanted); }

void rySocketUnwatch(int fd) {
    // Leaves the set without being closed; the caller still owns it.
    if (epollFd >= 0) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    if (validFd(fd)) {
        fdState[fd] = FD_NONE;
        readyFlags[fd] = 0;
    }
}

bool rySocketIsReady(int fd) { return validFd(fd) && readyFlags[fd]; }
void rySocketClearReady(int fd) {
    if (validFd(fd)) readyFlags[fd] = 0;
}

void rySocketMarkReady(int fd) {
    if (validFd(fd)) readyFlags[fd] = 1;
}

int rySocketClosingCount() { return closingCount; }
bool rySocketPollSawOnlyDatagrams() { return onlyDatagrams; }

// Every background close ends at once, without waiting for the drain.
void rySocketCloseAllNow() {
    while (closingCount > 0) finishClosing(closingCount - 1);
}

void rySocketReset() {
    if (epollFd >= 0) {
        // Only a descriptor still in the set is ours: one closed elsewhere
        // left it, and its number may since belong to someone else.
        for (int fd = 0; fd < MAX_FDS; ++fd)
            if (fdState[fd] != FD_NONE && epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr) == 0 &&
                fdState[fd] != FD_WATCHED)
                close(fd);
        // Descriptors that are not in the set are left open, and each table goes back to zero
        // afterwards.
        close(epollFd);
        epollFd = -1;
    }
    std::memset(readyFlags, 0, sizeof readyFlags);
    std::memset(fdState, 0, sizeof fdState);
    std::memset(outputOwner, 0, sizeof outputOwner);
    closingCount = 0;
    onlyDatagrams = false;
    // Stamping goes off and the spare is given up, so the next listener and UDP socket start from
    // the defaults.
    stampArrivals = false;
    socketLayer = {-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    closeSpare();
    reserve = {};
}
