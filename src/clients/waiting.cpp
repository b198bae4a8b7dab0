#include "clients/waiting.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "clients/client.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "core/log.h"
#include "net/framing.h"
#include "net/message.h"
#include "ops/bans.h"
#include "records/stats.h"

WaitingConnection waitingTable[WAITING_MAX];
int waitingCount = 0;

namespace {
// Ports appear in these lines as the signed 16-bit numbers they always were.
short portText(uint16_t networkPort) { return static_cast<short>(ntohs(networkPort)); }

// Each entry carries a 10 KiB leftover buffer that is nearly always empty:
// closing up the table moves only the bytes in use, so that a wave of
// timeouts costs kilobytes per removal, not megabytes, while racers wait.
void moveEntry(WaitingConnection* to, const WaitingConnection* from) {
    to->channel.socket = from->channel.socket;
    to->channel.leftoverLength = from->channel.leftoverLength;
    std::memcpy(to->channel.leftover, from->channel.leftover, from->channel.leftoverLength);
    to->channel.output = from->channel.output;
    to->acceptTime = from->acceptTime;
    to->peerAddress = from->peerAddress;
    to->tcpPort = from->tcpPort;
    to->phase = from->phase;
}

void removeEntry(int index) {
    waitingCount--;
    for (int i = index; i < waitingCount; ++i) moveEntry(&waitingTable[i], &waitingTable[i + 1]);
}
}  // namespace

void ryWaitingClear() { waitingCount = 0; }

void ryWaitingClose(WaitingConnection* entry, DisconnectCause cause) {
    if (entry->channel.socket == -1) return;
    stats.disconnects[cause]++;
    rySocketClose(&entry->channel.socket);
}

void ryServerManageConnections() {
    if (socketLayer.listeningSocket == -1 || !rySocketListenerReady()) return;
    uint32_t address = 0;
    uint16_t port = 0;
    int32_t fd = rySocketAccept(&address, &port);
    if (fd == -1) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        rySocketLogFailure("ERROR : ryServerManageConnections()->accept() error ");
        return;
    }
    // A banned peer hears nothing, not even the greeting.
    if (const Ban* ban = ryBanFind(address)) {
        stats.refusedBanned++;
        ryLog(LOG_SOCKET, "!!! Banned address !!! : %s , %hi on socket %d is rejected (%s)", rySocketAddrText(address),
              portText(port), fd, ban->reason[0] ? ban->reason : "no reason given");
        rySocketClose(&fd);
        return;
    }
    if (waitingCount >= WAITING_MAX) {
        stats.refusedWaitingFull++;
        rySocketTcpSendStandardMsg(fd, MSG_SERVER_FULL, 0);
        rySocketClose(&fd);
        ryLog(LOG_SOCKET, "!!! Too many waiting connections !!! : %s , %hi is rejected", rySocketAddrText(address),
              portText(port));
        return;
    }
    if (!rySocketTcpSendStandardMsg(fd, MSG_PING, 0)) {
        ryLog(LOG_SOCKET, "Connection ERROR from : %s , %hi on socket %d", rySocketAddrText(address), portText(port),
              fd);
        rySocketClose(&fd);
        return;
    }
    WaitingConnection* entry = &waitingTable[waitingCount++];
    std::memset(&entry->channel, 0, sizeof entry->channel);
    entry->channel.socket = fd;
    entry->acceptTime = serverTime;
    entry->peerAddress = address;
    entry->tcpPort = port;
    entry->phase = 0;
    stats.connectionsAccepted++;
    ryLog(LOG_SOCKET, "Connection established from : %s , %hi on socket %d", rySocketAddrText(address),
          portText(port), fd);
}

void ryServerManageLogin() {
    for (int i = 0; i < waitingCount; ++i) {
        WaitingConnection* entry = &waitingTable[i];
        if (entry->channel.socket == -1) {
            removeEntry(i);
            return;
        }
        int result = rySocketTcpReadMsgs(&entry->channel, ryServerHandleWaiting, entry);
        if (result < 0) {
            // A handler may have closed it already, counted there.
            ryWaitingClose(entry, ryClientReadFailureCause(result));
            removeEntry(i);
            return;
        }
        if (result > 0) continue;
        uint32_t waited = serverTime - entry->acceptTime;
        if (entry->phase == 0 && waited > PING_REPLY_TIMEOUT_MS) {
            ryLog(LOG_SOCKET, "!!! ryServerManageLogin() PING timeout on socket %d.", entry->channel.socket);
            ryWaitingClose(entry, DISCONNECT_TIMEOUT_PING);
            removeEntry(i);
            return;
        }
        if (entry->phase == 1 && waited > LOGIN_TIMEOUT_MS) {
            ryLog(LOG_SOCKET, "!!! ryServerManageLogin() LOGIN timeout on socket %d.", entry->channel.socket);
            ryWaitingClose(entry, DISCONNECT_TIMEOUT_LOGIN);
            removeEntry(i);
            return;
        }
    }
}

void ryServerHandleWaiting(uint8_t* msg, void* user) {
    auto* entry = static_cast<WaitingConnection*>(user);
    switch (ryMsgType(msg)) {
    case MSG_LOGIN:
        if (entry->channel.socket == -1 || !hooks.onLogin) return;
        // A refusal is counted by the login itself, not as a cause.
        if (!hooks.onLogin(entry->channel.socket, entry->peerAddress, entry->tcpPort, msg))
            rySocketClose(&entry->channel.socket);
        // Accepted or not, the socket is no longer this entry's.
        entry->channel.socket = -1;
        return;
    case MSG_PING: {
        if (entry->channel.socket == -1) return;
        uint32_t waited = serverTime - entry->acceptTime;
        if (waited > PING_REPLY_TIMEOUT_MS) {
            rySocketTcpSendStandardMsg(entry->channel.socket, MSG_PING_REJECTED, 0);
            ryLog(LOG_SOCKET, "!!! PING rejected = %d on socket %d.", static_cast<int>(waited), entry->channel.socket);
            ryWaitingClose(entry, DISCONNECT_PING_LATE);
        } else {
            entry->phase = 1;
            entry->acceptTime = serverTime;
        }
        return;
    }
    default:
        ryLog(LOG_SOCKET, "ERROR : bad message received on waiting socket %d !!!", entry->channel.socket);
        ryWaitingClose(entry, DISCONNECT_BAD_STREAM);
        return;
    }
}

int ryServerSocketInit(uint16_t tcpPort, uint16_t udpPort) {
    if (!rySocketInit()) return 0;
    if (!ryServerStartListening(tcpPort)) return 0;
    ryWaitingClear();
    socketLayer.udpSocket = rySocketUdpInit(udpPort);
    if (socketLayer.udpSocket == -1) return 0;
    int size = UDP_SOCKET_BUFFER;
    if (setsockopt(socketLayer.udpSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        rySocketLogFailure("ERROR ryServerSocketInit()-> setsockopt( SO_SNDBUF ) failed : ");
        ryServerSocketRelease();
        return 0;
    }
    if (setsockopt(socketLayer.udpSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        rySocketLogFailure("ERROR ryServerSocketInit()-> setsockopt( SO_RCVBUF ) failed : ");
        ryServerSocketRelease();
        return 0;
    }
    // Linux charges each datagram's bookkeeping against the buffer, so 32768
    // bytes hold a few dozen small datagrams instead of the 32768 bytes of
    // payload the size was meant for. Enlarged to hold that many racers'
    // datagrams; without the privilege to exceed the system maximum, the
    // largest size the system allows is taken.
    int roomy = UDP_RECEIVE_BUFFER_ROOMY;
    if (setsockopt(socketLayer.udpSocket, SOL_SOCKET, SO_RCVBUFFORCE, &roomy, sizeof roomy) != 0)
        setsockopt(socketLayer.udpSocket, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
    socketLayer.boundUdpPort = udpPort;
    return 1;
}

void ryServerSocketRelease() {
    rySocketClose(&socketLayer.udpSocket);
    ryServerStopListening();
    ryLogLine(LOG_SOCKET, "Winsock released");
}

void ryServerStopListening() {
    rySocketClose(&socketLayer.listeningSocket);
    ryLogLine(LOG_SOCKET, "Listening Socket closed.");
    for (int i = 0; i < waitingCount; ++i) {
        rySocketTcpSendStandardMsg(waitingTable[i].channel.socket, MSG_SERVER_CLOSING, 0);
        rySocketClose(&waitingTable[i].channel.socket);
    }
    waitingCount = 0;
}
