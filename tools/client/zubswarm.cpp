/*
 * Drives many simulated clients from one thread over one epoll set. Each member has a non-blocking
 * TCP connection and may have a UDP socket. The epoll key packs the member index with a low bit
 * that tells the two apart. poll() dispatches readiness to handleTcp, which completes connects,
 * flushes queued output and feeds received bytes through ryTcpReassemble to handleMessage.
 * handleMessage runs the greeting and login for members that are not manual and passes each
 * message on to onMessage_. Bytes the socket will not take wait in pending until EPOLLOUT.
 * setPhase keeps the per-phase counts in step with each member's phase.
 */
#include "client/zubswarm.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "client/zubclient.h"
#include "core/bytes.h"
#include "net/checksum.h"
#include "net/framing.h"
#include "net/message.h"

namespace {
constexpr uint64_t UDP_BIT = 1;
constexpr int MAX_EVENTS = 512;
// recvmmsg takes up to 16 datagrams per call into udpBuffers.
constexpr int UDP_BATCH = 16;
constexpr int UDP_BUFFER = 2048;
// Reads per TCP readiness report: enough to empty a busy socket, few enough
// that one chatty member does not starve the others.
constexpr int TCP_READS_PER_EVENT = 8;
constexpr uint32_t LOGIN_LENGTH = 44;

// Member 5 gets key 10 for TCP and 11 for UDP; poll() shifts right to recover 5.
uint64_t key(int i, bool udp) { return (static_cast<uint64_t>(i) << 1) | (udp ? UDP_BIT : 0); }

sockaddr_in addressOf(const char* address, uint16_t port) { return ipv4Address(address, port); }

// Shared by every member: one member's datagrams are handled before the next
// member's are read.
uint8_t udpBuffers[UDP_BATCH][UDP_BUFFER];
}  // namespace

// Carries the swarm and member index through ryTcpReassemble's user pointer.
struct ZubSwarm::Dispatch {
    ZubSwarm* swarm;
    int index;
};

// Every member starts with socket -1 and a zeroed channel, and all of them are counted as Unused.
ZubSwarm::ZubSwarm(int capacity) : members_(static_cast<size_t>(capacity)) {
    for (auto& m : members_) {
        std::memset(&m.channel, 0, sizeof m.channel);
        m.channel.socket = -1;
    }
    counts_[static_cast<int>(Phase::Unused)] = capacity;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
}

ZubSwarm::~ZubSwarm() {
    closeAll();
    if (epollFd_ >= 0) ::close(epollFd_);
}

void ZubSwarm::setPhase(Member& m, Phase phase) {
    counts_[static_cast<int>(m.phase)]--;
    m.phase = phase;
    counts_[static_cast<int>(phase)]++;
}

// An open UDP socket is kept and reported as success. Binding to port 0 lets the kernel choose;
// getsockname reads the port back into udpPort, which sendLogin puts in the login. SO_TIMESTAMPNS
// makes each datagram carry its receive time for handleUdp.
bool ZubSwarm::openUdp(int i, const char* address, int receiveBuffer) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.udpFd >= 0) return true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a = addressOf(address, 0);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return false;
    }
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = key(i, true);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    m.udpFd = fd;
    m.udpPort = ntohs(a.sin_port);
    return true;
}

// Refused while the member still has a connection. A connect that completes at once goes straight
// to Greeting; one in progress goes to Connecting with EPOLLOUT watched so that handleTcp learns
// the outcome. A connect that fails at once leaves the phase Closed. The per-connection state is
// reset, including manual, which startManual sets afterwards.
bool ZubSwarm::start(int i, uint16_t port, const std::string& name, const char* address, uint16_t language) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.channel.socket >= 0) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = addressOf(address, port);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r != 0 && errno != EINPROGRESS) {
        ::close(fd);
        setPhase(m, Phase::Closed);
        return false;
    }
    std::memset(&m.channel, 0, sizeof m.channel);
    m.channel.socket = fd;
    m.pending.clear();
    m.clientId = 0;
    m.refusal = 0;
    m.language = language;
    m.manual = false;
    m.readPaused = false;
    ryCopyName(m.name, sizeof m.name, name.c_str(), name.size());
    epoll_event ev = {};
    ev.events = EPOLLIN | (r == 0 ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.u64 = key(i, false);
    // writeWanted mirrors EPOLLOUT in the mask so that watchWrite can skip needless changes.
    m.writeWanted = r != 0;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    setPhase(m, r == 0 ? Phase::Greeting : Phase::Connecting);
    return true;
}

// manual must be set after start(), which clears it. A manual member skips the automatic handshake
// and passes every message to onMessage_.
bool ZubSwarm::startManual(int i, uint16_t port, const char* address) {
    if (!start(i, port, std::string(), address)) return false;
    members_[static_cast<size_t>(i)].manual = true;
    return true;
}

void ZubSwarm::watchWrite(int i, bool wanted) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.writeWanted == wanted || m.channel.socket < 0) return;
    epoll_event ev = {};
    // EPOLL_CTL_MOD replaces the whole mask, so the read half is rebuilt from readPaused.
    ev.events = (m.readPaused ? 0u : static_cast<uint32_t>(EPOLLIN)) | (wanted ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = key(i, false);
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, m.channel.socket, &ev);
    m.writeWanted = wanted;
}

// Dropping EPOLLIN leaves data in the kernel buffer, which fills and holds up the server's sends.
// With no socket only the flag changes, and start() clears it again.
void ZubSwarm::pauseReading(int i, bool paused) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.readPaused == paused) return;
    m.readPaused = paused;
    if (m.channel.socket < 0) return;
    epoll_event ev = {};
    ev.events = (paused ? 0u : static_cast<uint32_t>(EPOLLIN)) | (m.writeWanted ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = key(i, false);
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, m.channel.socket, &ev);
}

// Sends as much of pending as the socket takes and stops at EAGAIN or any error. It erases only
// the sent prefix and keeps EPOLLOUT watched while bytes remain.
void ZubSwarm::flush(int i) {
    Member& m = members_[static_cast<size_t>(i)];
    size_t done = 0;
    while (done < m.pending.size()) {
        ssize_t n = ::send(m.channel.socket, m.pending.data() + done, m.pending.size() - done,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<std::ptrdiff_t>(done));
    watchWrite(i, !m.pending.empty());
}

bool ZubSwarm::send(int i, uint8_t* msg) {
    if (members_[static_cast<size_t>(i)].channel.socket < 0) return false;
    // Stamps the checksum into the caller's buffer, then takes the length from its header.
    ryMsgStamp(msg);
    return sendBytes(i, msg, ryMsgLength(msg));
}

bool ZubSwarm::sendBytes(int i, const uint8_t* msg, uint32_t length) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.channel.socket < 0) return false;
    uint32_t sent = 0;
    // A direct send happens only with nothing queued and the connect complete; otherwise new bytes
    // would overtake queued ones or meet an unconnected socket.
    if (m.pending.empty() && m.phase != Phase::Connecting) {
        ssize_t n;
        do {
            n = ::send(m.channel.socket, msg, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // A hard error returns false and queues nothing; EAGAIN counts as zero bytes sent.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        sent = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    if (sent < length) {
        // The unsent tail is queued in order: for 44 bytes with 20 sent, 24 wait for EPOLLOUT.
        m.pending.insert(m.pending.end(), msg + sent, msg + length);
        watchWrite(i, true);
    }
    return true;
}

bool ZubSwarm::sendStandard(int i, uint16_t type, uint32_t value) {
    uint8_t msg[MSG_HEADER_SIZE];
    ryMsgSetHeader(msg, type, MSG_HEADER_SIZE, value);
    return send(i, msg);
}

// One target for every member's datagrams.
void ZubSwarm::setUdpTarget(uint16_t port, const char* address) { udpTarget_ = addressOf(address, port); }

bool ZubSwarm::sendUdpRaw(int i, const uint8_t* bytes, uint32_t length) {
    const Member& m = members_[static_cast<size_t>(i)];
    if (m.udpFd < 0) return false;
    ssize_t n;
    do {
        n = sendto(m.udpFd, bytes, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&udpTarget_),
                   sizeof udpTarget_);
    } while (n < 0 && errno == EINTR);
    // True only when the whole datagram went out; nothing is queued or retried.
    return n == static_cast<ssize_t>(length);
}

bool ZubSwarm::sendUdp(int i, uint8_t* msg) {
    ryMsgStamp(msg);
    return sendUdpRaw(i, msg, ryMsgLength(msg));
}

// Name at 12 (16 bytes), version at 28, own UDP port at 32 (0 without openUdp), language at 34;
// the other bytes stay zero.
bool ZubSwarm::sendLogin(int i) {
    const Member& m = members_[static_cast<size_t>(i)];
    uint8_t login[LOGIN_LENGTH] = {};
    ryMsgSetHeader(login, MSG_LOGIN, LOGIN_LENGTH, 0);
    ryCopyName(reinterpret_cast<char*>(login + 12), 16, m.name, sizeof m.name);
    ryStore32(login, 28, PROTOCOL_VERSION);
    ryStore16(login, 32, m.udpPort);
    ryStore16(login, 34, m.language);
    return send(i, login);
}

void ZubSwarm::handleMessage(int i, uint8_t* msg) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.manual) {
        if (onMessage_) onMessage_(i, msg);
        return;
    }
    uint16_t type = ryMsgType(msg);
    if (type == MSG_PING && ryMsgId(msg) == 0) {
        // The greeting and every keep-alive ping get the same answer; the
        // greeting's answer is followed by the login at once.
        sendStandard(i, MSG_PING, 0);
        // Only the first ping, met in Greeting, starts the login.
        if (m.phase == Phase::Greeting) {
            setPhase(m, Phase::LoggingIn);
            sendLogin(i);
        }
    } else if (m.phase == Phase::Greeting && (type == MSG_SERVER_FULL || type == MSG_SERVER_CLOSING)) {
        // Turned away before the handshake: the waiting table is full.
        m.refusal = type;
        setPhase(m, Phase::Refused);
    } else if (m.phase == Phase::LoggingIn) {
        if (type == MSG_LOGIN) {
            m.clientId = ryMsgId(msg);
            m.serverUdpPort = ryMsgLength(msg) >= 34 ? ryLoad16(msg, 32) : 0;
            ryCopyName(m.name, sizeof m.name, reinterpret_cast<const char*>(msg + 12), 16);
            setPhase(m, Phase::LoggedIn);
        } else if (type == MSG_LOGIN_REFUSED || type == MSG_BAD_VERSION || type == MSG_SERVER_FULL ||
                   type == MSG_SERVER_CLOSING || type == MSG_PING_REJECTED) {
            m.refusal = type;
            setPhase(m, Phase::Refused);
        }
    }
    // Every message reaches the callback after the phase update, so the callback sees the new
    // phase.
    if (onMessage_) onMessage_(i, msg);
}

void ZubSwarm::onTcpMessage(uint8_t* msg, void* user) {
    auto* d = static_cast<Dispatch*>(user);
    d->swarm->handleMessage(d->index, msg);
}

void ZubSwarm::handleTcp(int i, uint32_t events) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.channel.socket < 0) return;
    // The first write, error or hangup report after a pending connect ends it; SO_ERROR tells
    // whether it failed.
    if (m.phase == Phase::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(m.channel.socket, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            close(i);
            setPhase(m, Phase::Closed);
            if (onClosed_) onClosed_(i, false);
            return;
        }
        setPhase(m, Phase::Greeting);
    }
    // Sends what was queued while connecting, or since the last partial send, before any reading.
    if ((events & EPOLLOUT) && m.channel.socket >= 0) flush(i);
    // A write-only report ends here.
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    Dispatch d = {this, i};
    // The socket check ends the loop if a callback closed the member.
    for (int reads = 0; reads < TCP_READS_PER_EVENT && m.channel.socket >= 0; ++reads) {
        ssize_t n = recv(m.channel.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            // A framing error closes the member and reports it to onClosed_ with true.
            if (ryTcpReassemble(&m.channel, buffer, static_cast<int>(n), onTcpMessage, &d) < 0) {
                close(i);
                setPhase(m, Phase::Closed);
                if (onClosed_) onClosed_(i, true);
                return;
            }
            // A short read means the socket is drained, which saves a recv that would only return
            // EAGAIN.
            if (n < static_cast<ssize_t>(sizeof buffer)) return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        // Reached on the server's close (0) or any recv error.
        close(i);
        // A refusal is followed by the close; the refusal is what counts.
        if (m.phase != Phase::Refused) setPhase(m, Phase::Closed);
        if (onClosed_) onClosed_(i, false);
        return;
    }
}

void ZubSwarm::handleUdp(int i) {
    Member& m = members_[static_cast<size_t>(i)];
    mmsghdr msgs[UDP_BATCH];
    iovec iovs[UDP_BATCH];
    alignas(cmsghdr) uint8_t controls[UDP_BATCH][CMSG_SPACE(sizeof(timespec))];
    // Up to 4 batches of 16 per report, that is 64 datagrams, stopping early at a short or failed
    // batch. The headers are rebuilt each round because recvmmsg overwrites their lengths.
    for (int round = 0; round < 4 && m.udpFd >= 0; ++round) {
        for (int k = 0; k < UDP_BATCH; ++k) {
            iovs[k] = {udpBuffers[k], UDP_BUFFER};
            msgs[k] = {};
            msgs[k].msg_hdr.msg_iov = &iovs[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            msgs[k].msg_hdr.msg_control = controls[k];
            msgs[k].msg_hdr.msg_controllen = sizeof controls[k];
        }
        int n = recvmmsg(m.udpFd, msgs, UDP_BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        for (int k = 0; k < n; ++k) {
            int64_t stamp = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[k].msg_hdr); c; c = CMSG_NXTHDR(&msgs[k].msg_hdr, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    // Receive time in nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005; 0 when
                    // no timestamp came.
                    stamp = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                }
            }
            datagramsRead_++;
            int length = static_cast<int>(msgs[k].msg_len);
            if (length > UDP_BUFFER) length = UDP_BUFFER;
            if (onDatagram_) onDatagram_(i, udpBuffers[k], length, stamp);
        }
        if (n < UDP_BATCH) return;
    }
}

int ZubSwarm::poll(int64_t timeoutNs) {
    epoll_event events[MAX_EVENTS];
    // 2500000000 ns becomes {2, 500000000}; a negative timeout waits without limit.
    timespec ts = {static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
    int n = epoll_pwait2(epollFd_, events, MAX_EVENTS, timeoutNs < 0 ? nullptr : &ts, nullptr);
    // Without epoll_pwait2 the timeout is rounded up to whole milliseconds, so 1500000 ns waits 2
    // ms rather than less.
    if (n < 0 && errno == ENOSYS) {
        int ms = timeoutNs < 0 ? -1 : static_cast<int>((timeoutNs + 999999) / 1000000);
        n = epoll_wait(epollFd_, events, MAX_EVENTS, ms);
    }
    for (int e = 0; e < n; ++e) {
        int i = static_cast<int>(events[e].data.u64 >> 1);
        if (events[e].data.u64 & UDP_BIT)
            handleUdp(i);
        else
            handleTcp(i, events[e].events);
    }
    // The number of readiness reports handled, 0 on error.
    return n < 0 ? 0 : n;
}

bool ZubSwarm::runUntil(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        // done() is asked once more at the deadline, so a condition met during the last poll still
        // counts.
        if (left <= 0) return done();
        // Waits at most 10 ms per poll; 25 ms left gives 10, 10, then 5.
        poll(left < 10000000 ? left : 10000000);
    }
    return true;
}

// TCP only: the UDP socket and the phase are left as they are, and callers set the phase. Zeroing
// leftoverLength drops any partial message.
void ZubSwarm::close(int i) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.channel.socket >= 0) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, m.channel.socket, nullptr);
        ::close(m.channel.socket);
        m.channel.socket = -1;
        m.channel.leftoverLength = 0;
    }
    m.pending.clear();
    m.writeWanted = false;
    m.readPaused = false;
}

// udpPort is zeroed too, so a later login carries 0 unless openUdp runs again.
void ZubSwarm::closeUdp(int i) {
    Member& m = members_[static_cast<size_t>(i)];
    if (m.udpFd >= 0) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, m.udpFd, nullptr);
        ::close(m.udpFd);
        m.udpFd = -1;
        m.udpPort = 0;
    }
}

void ZubSwarm::closeAll() {
    for (int i = 0; i < size(); ++i) {
        close(i);
        Member& m = members_[static_cast<size_t>(i)];
        if (m.udpFd >= 0) {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, m.udpFd, nullptr);
            ::close(m.udpFd);
            m.udpFd = -1;
        }
        // Each member returns to Unused, so counts_ again counts the whole swarm as Unused.
        if (m.phase != Phase::Unused) setPhase(m, Phase::Unused);
    }
}
