// Messages over the sockets: checksum stamping on every send, reassembly of
// a TCP stream across reads, and the splitting of datagrams.
#pragma once
#include <cstdint>

#include "net/socket.h"

// Called with a whole message whose checksum is good; the pointer is valid
// only during the call.
using MsgHandler = void (*)(uint8_t* msg, void* user);

int rySocketTcpSendStandardMsg(int32_t socket, uint16_t type, uint32_t value);
int rySocketTcpSendMsg(TcpChannel* channel, uint8_t* msg, TcpSendFault* fault = nullptr);
int rySocketUdpSendMsg(int32_t socket, uint32_t address, uint16_t port, uint8_t* msg);

// Byte count taken into the split, 0 nothing waiting, -1 error, -2 peer
// closed, -3 corrupt stream (bad checksum or impossible length).
int rySocketTcpReadMsgs(TcpChannel* channel, MsgHandler handler, void* user);

// Reassembly of `count` new bytes of a TCP read, and the split of one
// datagram (the relay reads them in batches, rySocketUdpReadBatch).
int ryTcpReassemble(TcpChannel* channel, uint8_t* data, int count, MsgHandler handler, void* user);
// A bad length or checksum in a datagram drops its rest (-3) and is counted
// in socketLayer; the same in a TCP stream is the read result -3 only.
int ryDatagramSplit(int32_t socket, uint8_t* data, int count, MsgHandler handler, void* user);
