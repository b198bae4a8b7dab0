// A byte stream cut into reads at points the input chooses, reassembled on
// one channel: every message handed over must be one the leftover can hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/framing.h"
#include "net/message.h"
#include "scratch.h"

namespace {
TcpChannel channel;

void checkMessage(uint8_t* msg, void*) {
    uint16_t length = ryMsgLength(msg);
    if (length < MSG_HEADER_SIZE || length > MSG_MAX_TCP_LENGTH) abort();
    // Touch the whole message so the sanitizer sees any read past it.
    volatile uint8_t sum = 0;
    for (uint16_t k = 0; k < length; ++k) sum = static_cast<uint8_t>(sum + msg[k]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: how the stream is cut; the rest is the stream.
    fuzzEnterScratch();
    if (size < 1) return 0;
    uint8_t cutSeed = data[0];
    ++data;
    --size;
    if (size > (1 << 16)) size = 1 << 16;
    std::memset(&channel, 0, sizeof channel);
    channel.socket = -1;
    size_t pos = 0;
    uint32_t rng = cutSeed * 2654435761u + 1;
    while (pos < size) {
        rng = rng * 1103515245u + 12345u;
        // Pieces from 1 byte up to a whole receive buffer, the most one
        // socket read delivers.
        size_t piece = 1 + (rng >> 8) % ((cutSeed & 0x80) ? 24 : RECEIVE_BUFFER_SIZE);
        if (piece > size - pos) piece = size - pos;
        // The read lands in its own buffer of exactly that many bytes, so a
        // read past it is caught.
        auto* read = static_cast<uint8_t*>(malloc(piece));
        std::memcpy(read, data + pos, piece);
        int result = ryTcpReassemble(&channel, read, static_cast<int>(piece), checkMessage, nullptr);
        free(read);
        if (result < 0) break;
        if (channel.leftoverLength > TCP_LEFTOVER_SIZE) abort();
        pos += piece;
    }
    return 0;
}
