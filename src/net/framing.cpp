#include "net/framing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "net/checksum.h"
#include "net/message.h"

namespace {
// The two corrupt endings stay apart so that datagrams can count them.
enum class Split { Done, Incomplete, BadLength, BadChecksum };

// Hands every whole, verified message to the handler. `consumed` is where
// the split stopped: the start of an incomplete tail, or the end. The socket
// is read where it lives when a line names it: a handler may have closed it
// or handed it over meanwhile.
Split splitMessages(const int32_t* socket, uint8_t* data, uint32_t total, bool tcp, MsgHandler handler, void* user,
                    uint32_t* consumed) {
    uint32_t pos = 0;
    while (pos < total) {
        uint32_t rest = total - pos;
        uint8_t* msg = data + pos;
        if (rest < MSG_HEADER_SIZE) {
            *consumed = pos;
            return Split::Incomplete;
        }
        uint32_t length = ryMsgLength(msg);
        // A length below the header would never advance, and one beyond the
        // leftover could never be completed: both mean the stream is corrupt.
        if (length < MSG_HEADER_SIZE || (tcp && length > MSG_MAX_TCP_LENGTH)) {
            ryLog(LOG_SOCKET, "Bad length %u in paquet from socket %d, msg ID = %d, Msg type = %d", length, *socket,
                  ryMsgId(msg), ryMsgType(msg));
            *consumed = pos;
            return Split::BadLength;
        }
        if (length > rest) {
            *consumed = pos;
            return Split::Incomplete;
        }
        if (ryMsgChecksum(msg) != ryLoad32(msg, MSG_CHECKSUM)) {
            ryLog(LOG_SOCKET, "Bad CRC in paquet from socket %d, msg ID = %d, Msg type = %d", *socket, ryMsgId(msg),
                  ryMsgType(msg));
            *consumed = pos;
            return Split::BadChecksum;
        }
        handler(msg, user);
        pos += length;
    }
    *consumed = pos;
    return Split::Done;
}
}  // namespace

int rySocketTcpSendStandardMsg(int32_t socket, uint16_t type, uint32_t value) {
    if (socket == -1) return 0;
    uint8_t msg[MSG_HEADER_SIZE];
    ryBuildStandardMsg(msg, type, value);
    ssize_t n;
    do {
        n = send(socket, msg, sizeof msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        rySocketLogFailure("ERROR : rySocketTcpSendStandardMsg() failed -> send(%d) error ", socket);
        return 0;
    }
    socketLayer.tcpBytesSent += static_cast<uint64_t>(n);
    if (n != static_cast<ssize_t>(sizeof msg)) return 0;
    socketLayer.tcpMessagesSent++;
    return 1;
}

int rySocketTcpSendMsg(TcpChannel* channel, uint8_t* msg, TcpSendFault* fault) {
    ryMsgStamp(msg);
    return rySocketTcpSend(channel, msg, ryMsgLength(msg), fault);
}

int rySocketUdpSendMsg(int32_t socket, uint32_t address, uint16_t port, uint8_t* msg) {
    ryMsgStamp(msg);
    return rySocketUdpSend(socket, msg, ryMsgLength(msg), address, port);
}

int ryTcpReassemble(TcpChannel* channel, uint8_t* data, int count, MsgHandler handler, void* user) {
    uint8_t work[TCP_LEFTOVER_SIZE + RECEIVE_BUFFER_SIZE];
    uint8_t* bytes = data;
    uint32_t total = static_cast<uint32_t>(count);
    if (channel->leftoverLength > 0) {
        std::memcpy(work, channel->leftover, channel->leftoverLength);
        std::memcpy(work + channel->leftoverLength, data, total);
        total += channel->leftoverLength;
        bytes = work;
        channel->leftoverLength = 0;
    }
    uint32_t consumed = 0;
    Split result = splitMessages(&channel->socket, bytes, total, true, handler, user, &consumed);
    if (result == Split::BadLength || result == Split::BadChecksum) return -3;
    if (result == Split::Incomplete) {
        // Never more than a header or one message of at most 10240 bytes.
        uint32_t rest = total - consumed;
        std::memcpy(channel->leftover, bytes + consumed, rest);
        channel->leftoverLength = rest;
    }
    return static_cast<int>(total);
}

int rySocketTcpReadMsgs(TcpChannel* channel, MsgHandler handler, void* user) {
    int count = 0;
    uint8_t* data = rySocketRead(channel->socket, &count);
    if (!data) return count;
    return ryTcpReassemble(channel, data, count, handler, user);
}

int ryDatagramSplit(int32_t socket, uint8_t* data, int count, MsgHandler handler, void* user) {
    uint32_t consumed = 0;
    switch (splitMessages(&socket, data, static_cast<uint32_t>(count), false, handler, user, &consumed)) {
    case Split::BadLength:
        socketLayer.datagramsBadLength++;
        return -3;
    case Split::BadChecksum:
        socketLayer.datagramsBadChecksum++;
        return -3;
    default:
        return count;
    }
}
