/*
 * Keeps a set of non-blocking TCP connections to the server that read but never send, and counts
 * what the server does with each. grow() marks slots as wanted and opens them. service() polls the
 * crowd's own epoll set and feeds received bytes through ryTcpReassemble into onMessage; it hands
 * closes to onClosed, expires silent probes and reopens wanted slots whose reopenAt has passed. A
 * slot's index is its epoll key, and slots_ is only appended to, never shrunk, so keys stay valid.
 * Probe slots share the vector but are counted apart and reused once closed.
 */
#include "client/zubcrowd.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/zubclient.h"
#include "net/framing.h"
#include "net/message.h"

namespace {
// A crowd connection turned away as full waits this long before the next
// try, so that a full table is not hammered with connects.
constexpr auto RETRY_AFTER_FULL = std::chrono::milliseconds(100);
// A probe that has heard nothing this long after opening is closed by service() and counted in
// probesOther.
constexpr auto PROBE_PATIENCE = std::chrono::milliseconds(2000);
// Events taken per epoll_wait; the set is level-triggered, so sockets beyond this are reported
// again on the next call.
constexpr int MAX_EVENTS = 256;
}  // namespace

// If epoll_create1 fails, epollFd_ stays -1 and every later openSlot fails at epoll_ctl.
SilentCrowd::SilentCrowd(uint16_t port, const char* address) : port_(port), address_(address) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
}

SilentCrowd::~SilentCrowd() {
    closeAll();
    if (epollFd_ >= 0) ::close(epollFd_);
}

bool SilentCrowd::openSlot(size_t i) {
    Slot& s = slots_[i];
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = ipv4Address(address_, port_);
    // A connect still in progress counts as opened; if it fails later, recv reports the error and
    // readSlot handles it as a close.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return false;
    }
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    // The slot index is the event key, so a readiness report maps straight back to slots_[i].
    ev.data.u64 = i;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    // Zeroing the channel drops any reassembly leftover from the slot's previous connection before
    // the new socket is set.
    std::memset(&s.channel, 0, sizeof s.channel);
    s.channel.socket = fd;
    s.greeted = false;
    s.heard = false;
    s.since = Clock::now();
    if (!s.probe) counts_.open++;
    return true;
}

void SilentCrowd::closeSlot(size_t i) {
    Slot& s = slots_[i];
    // Closing an already closed slot does nothing, so open and greeted are decremented only once
    // per connection; greeted itself stays set until openSlot clears it.
    if (s.channel.socket < 0) return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, s.channel.socket, nullptr);
    ::close(s.channel.socket);
    s.channel.socket = -1;
    if (!s.probe) {
        counts_.open--;
        if (s.greeted) counts_.greeted--;
    }
}

// Counts the non-probe slots already wanted, including closed ones awaiting reopen, so grow(5)
// after grow(3) adds only two. It then reuses unwanted crowd slots, such as those left by
// closeAll, before appending. It stops at the first open that fails, and the slots it has already
// marked wanted stay wanted for service() to retry. A size at or below the count does nothing.
bool SilentCrowd::grow(int size) {
    int wanted = 0;
    for (const Slot& s : slots_) wanted += !s.probe && s.wanted;
    for (size_t i = 0; i < slots_.size() && wanted < size; ++i) {
        Slot& s = slots_[i];
        if (s.probe || s.wanted) continue;
        s.wanted = true;
        ++wanted;
        if (!openSlot(i)) return false;
    }
    while (wanted < size) {
        slots_.emplace_back();
        slots_.back().channel.socket = -1;
        slots_.back().wanted = true;
        ++wanted;
        if (!openSlot(slots_.size() - 1)) return false;
    }
    return true;
}

// Reuses the first closed probe slot, else appends one; crowd slots are never taken. wanted is
// cleared so reopenDue leaves it alone.
bool SilentCrowd::probe() {
    size_t i = 0;
    while (i < slots_.size() && !(slots_[i].probe && slots_[i].channel.socket < 0)) ++i;
    if (i == slots_.size()) {
        slots_.emplace_back();
        slots_.back().channel.socket = -1;
    }
    slots_[i].probe = true;
    slots_[i].wanted = false;
    return openSlot(i);
}

// Each probe outcome closes its slot, so an open probe socket means its outcome is still to come.
int SilentCrowd::probesPending() const {
    int n = 0;
    for (const Slot& s : slots_) n += s.probe && s.channel.socket >= 0;
    return n;
}

// Trampoline for ryTcpReassemble's callback; the Delivery lives on readSlot's stack for one call.
void SilentCrowd::deliver(uint8_t* msg, void* user) {
    auto* d = static_cast<Delivery*>(user);
    d->crowd->onMessage(d->slot, msg);
}

void SilentCrowd::onMessage(size_t i, const uint8_t* msg) {
    Slot& s = slots_[i];
    // Skips messages that follow, in the same buffer, one that already closed the slot, such as a
    // probe's first message.
    if (s.channel.socket < 0) return;
    const uint16_t type = ryMsgType(msg);
    const bool greeting = type == MSG_PING && ryMsgId(msg) == 0 && ryMsgLength(msg) == MSG_HEADER_SIZE;
    if (s.probe) {
        // Only the first message tells; the probe has done its work then.
        if (type == MSG_SERVER_FULL && ryMsgLength(msg) == MSG_HEADER_SIZE && ryMsgId(msg) == 0)
            counts_.probesFull++;
        else if (greeting)
            counts_.probesGreeted++;
        else
            counts_.probesOther++;
        s.heard = true;
        closeSlot(i);
        return;
    }
    // Only the first greeting counts as greeted, and MSG_SERVER_FULL counts as turnedAway only
    // before anything else was heard. Everything else counts as unexpected, a later keep-alive
    // ping included.
    if (greeting && !s.greeted) {
        s.greeted = true;
        counts_.greeted++;
    } else if (type == MSG_SERVER_FULL && !s.heard) {
        counts_.turnedAway++;
    } else {
        counts_.unexpected++;
    }
    s.heard = true;
}

// A probe closed before any message counts in probesOther. A greeted crowd connection counts as
// dropped, a silent one as unexpected, and one turned away adds nothing more.
void SilentCrowd::onClosed(size_t i) {
    Slot& s = slots_[i];
    if (s.probe) {
        if (!s.heard) counts_.probesOther++;
        closeSlot(i);
        return;
    }
    const bool wasGreeted = s.greeted;
    if (wasGreeted)
        counts_.dropped++;
    else if (!s.heard)
        counts_.unexpected++;
    closeSlot(i);
    // A dropped connection is due at once, so the reopenDue at the end of the same service()
    // reopens it; a turned-away one waits 100 ms. reopenAt is set even when reopen_ is off.
    s.reopenAt = Clock::now() + (wasGreeted ? Clock::duration::zero() : RETRY_AFTER_FULL);
}

void SilentCrowd::readSlot(size_t i) {
    uint8_t buffer[4096];
    // At most 16 reads of 4096 bytes per event, so one busy slot cannot starve the rest; the loop
    // also ends once the slot has been closed.
    for (int reads = 0; reads < 16 && slots_[i].channel.socket >= 0; ++reads) {
        ssize_t n = recv(slots_[i].channel.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            Delivery d = {this, i};
            if (ryTcpReassemble(&slots_[i].channel, buffer, static_cast<int>(n), deliver, &d) < 0) {
                counts_.unexpected++;
                // heard is set so that onClosed does not add a second unexpected or probesOther
                // count for the same failure.
                slots_[i].heard = true;
                onClosed(i);
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        // Reached on 0, the server's orderly close, or on any other recv error.
        onClosed(i);
        return;
    }
}

// Runs in this order: reopen due slots, expire overdue probes, wait for and handle events, then
// reopen again so that slots closed during this call with reopenAt now come back before it
// returns.
void SilentCrowd::service(int timeoutMs) {
    auto reopenDue = [this] {
        if (!reopen_) return;
        const auto now = Clock::now();
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (s.probe || !s.wanted || s.channel.socket >= 0 || now < s.reopenAt) continue;
            if (openSlot(i)) counts_.reopened++;
        }
    };
    reopenDue();
    const auto now = Clock::now();
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.probe && s.channel.socket >= 0 && now - s.since > PROBE_PATIENCE) {
            counts_.probesOther++;
            s.heard = true;
            closeSlot(i);
        }
    }
    epoll_event events[MAX_EVENTS];
    int n = epoll_wait(epollFd_, events, MAX_EVENTS, timeoutMs);
    for (int k = 0; k < n; ++k) {
        size_t i = static_cast<size_t>(events[k].data.u64);
        // The bounds and socket checks skip any event whose slot has no open socket.
        if (i < slots_.size() && slots_[i].channel.socket >= 0) readSlot(i);
    }
    reopenDue();
}

// done() is checked before each service, so a condition already true returns without servicing and
// a timeout of 0 returns false at once.
bool SilentCrowd::serviceUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Short waits: a connection turned away is retried on time.
        service(static_cast<int>(left < 10 ? left : 10));
    }
}

// Clearing wanted keeps reopenDue from opening anything again. The probe flags stay, so probe()
// reuses these slots; no count other than open and greeted changes.
void SilentCrowd::closeAll() {
    for (size_t i = 0; i < slots_.size(); ++i) {
        closeSlot(i);
        slots_[i].wanted = false;
    }
}
