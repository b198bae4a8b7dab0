// Clients of the registry that talk over socket pairs instead of the
// network, for tests that drive the server's parts directly: whatever the
// server sends a client arrives on the other end of its pair.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "clients/client.h"
#include "core/bytes.h"
#include "core/pool.h"
#include "net/checksum.h"
#include "net/message.h"

// A client in `state` in the client pool; its sends arrive on *peer.
inline Client* pairedClient(const char* name, uint16_t state, int* peer) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto* c = reinterpret_cast<Client*>(ryPoolAdd(&clientPool, name));
    std::memset(&c->channel, 0, sizeof c->channel);
    c->channel.socket = sv[0];
    c->clientState = state;
    *peer = sv[1];
    return c;
}

// Every whole message waiting on `fd`, in order; each must carry a good
// checksum, and nothing may be left over.
inline std::vector<std::vector<uint8_t>> receivedMessages(int fd) {
    std::vector<std::vector<uint8_t>> out;
    static uint8_t buffer[1 << 20];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return out;
    size_t at = 0;
    while (at + MSG_HEADER_SIZE <= static_cast<size_t>(n)) {
        uint16_t length = ryLoad16(buffer, at + 2);
        if (length < MSG_HEADER_SIZE || at + length > static_cast<size_t>(n)) {
            ADD_FAILURE() << "broken stream";
            break;
        }
        std::vector<uint8_t> msg(buffer + at, buffer + at + length);
        EXPECT_EQ(ryLoad32(msg.data(), 8), ryMsgChecksum(msg.data()));
        out.push_back(msg);
        at += length;
    }
    EXPECT_EQ(at, static_cast<size_t>(n));
    return out;
}
