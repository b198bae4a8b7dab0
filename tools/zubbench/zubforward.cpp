// The reference forwarder: the least a UDP relay can do, to show what the
// kernel allows on this machine. One thread, one socket, a static table of
// rooms of four: client id k (1, 2, ...) sits in room (k - 1) / 4. Every
// datagram teaches the table its sender's address; a ping (type 2) is echoed,
// anything else goes to the sender's known room mates. Datagrams are read
// with recvmmsg and sent with sendmmsg in batches. Checksums are neither
// checked nor stamped: the point is the kernel's cost, not the protocol's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "net/message.h"

namespace {
constexpr int BATCH = 64;
constexpr int ROOM = 4;
constexpr uint32_t MAX_IDS = 65536;
constexpr int DATAGRAM_MAX = 2048;

sockaddr_in peers[MAX_IDS];
bool known[MAX_IDS];
uint8_t buffers[BATCH][DATAGRAM_MAX];
sockaddr_in sources[BATCH];
mmsghdr inbox[BATCH];
iovec inIov[BATCH];
mmsghdr outbox[BATCH * ROOM];
iovec outIov[BATCH * ROOM];
volatile sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

void usage() {
    fprintf(stderr,
            "usage: zubforward --port PORT [--address A] [--rcvbuf BYTES] [--sndbuf BYTES]\n"
            "  relays datagrams among rooms of four (client ids 1-4, 5-8, ...) until SIGTERM or SIGINT\n");
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    const char* address = "127.0.0.1";
    int rcvbuf = 4 << 20, sndbuf = 4 << 20;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--port") && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--address") && i + 1 < argc) {
            address = argv[++i];
        } else if (!strcmp(argv[i], "--rcvbuf") && i + 1 < argc) {
            rcvbuf = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--sndbuf") && i + 1 < argc) {
            sndbuf = atoi(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }
    if (port <= 0 || port > 65535) {
        usage();
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &self.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        perror("bind");
        return 1;
    }
    // The signal must interrupt the blocking receive, so no SA_RESTART.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    for (int k = 0; k < BATCH; ++k) {
        inIov[k] = {buffers[k], DATAGRAM_MAX};
        inbox[k].msg_hdr.msg_iov = &inIov[k];
        inbox[k].msg_hdr.msg_iovlen = 1;
    }
    unsigned long long received = 0, forwarded = 0, dropped = 0;
    while (!stopping) {
        for (int k = 0; k < BATCH; ++k) {
            inbox[k].msg_hdr.msg_name = &sources[k];
            inbox[k].msg_hdr.msg_namelen = sizeof sources[k];
        }
        int n = recvmmsg(fd, inbox, BATCH, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;
        received += static_cast<unsigned>(n);
        int out = 0;
        for (int k = 0; k < n; ++k) {
            const uint8_t* d = buffers[k];
            uint32_t length = inbox[k].msg_len;
            if (length < MSG_HEADER_SIZE) continue;
            uint32_t id = ryLoad32(d, MSG_ID);
            if (id == 0 || id >= MAX_IDS) continue;
            peers[id] = sources[k];
            known[id] = true;
            auto add = [&](uint32_t to) {
                outIov[out] = {buffers[k], length};
                outbox[out].msg_hdr = {};
                outbox[out].msg_hdr.msg_name = &peers[to];
                outbox[out].msg_hdr.msg_namelen = sizeof peers[to];
                outbox[out].msg_hdr.msg_iov = &outIov[out];
                outbox[out].msg_hdr.msg_iovlen = 1;
                ++out;
            };
            if (ryLoad16(d, MSG_TYPE) == MSG_PING) {
                add(id);
                continue;
            }
            uint32_t first = (id - 1) / ROOM * ROOM + 1;
            for (uint32_t m = first; m < first + ROOM && m < MAX_IDS; ++m)
                if (m != id && known[m]) add(m);
        }
        for (int done = 0; done < out;) {
            int sent = sendmmsg(fd, outbox + done, static_cast<unsigned>(out - done), 0);
            if (sent < 0) {
                if (errno == EINTR && !stopping) continue;
                // One that cannot go is dropped; the rest still go.
                dropped++;
                done++;
                continue;
            }
            done += sent;
        }
        forwarded += static_cast<unsigned>(out);
    }
    fprintf(stderr, "zubforward: received %llu, forwarded %llu, dropped %llu\n", received, forwarded, dropped);
    close(fd);
    return 0;
}
