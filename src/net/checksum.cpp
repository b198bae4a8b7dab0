/*
 * Computes message checksums with a table-driven register shifted most significant bit first,
 * seeded with the inverted first four bytes and returning the inverted register. ryMsgChecksum
 * adds the sum over the header bytes before the checksum field to the sum over the payload, so the
 * field never covers itself; ryMsgStamp stores the total and ryBuildStandardMsg builds a stamped
 * header-only message.
 */
#include "net/checksum.h"

#include <array>

#include "net/message.h"

namespace {
constexpr uint32_t POLYNOMIAL = 0x04C11DB7u;

// Shifting a byte through the register xors in a mask that depends only on
// the register's top byte; precomputing it does eight bit steps at once.
constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t top = 0; top < 256; ++top) {
        // Each entry is the register after eight shift steps that start with only `top` in its
        // high byte.
        uint32_t r = top << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ POLYNOMIAL : (r << 1);
        table[top] = r;
    }
    return table;
}
constexpr std::array<uint32_t, 256> table = makeTable();
}  // namespace

uint32_t ryChecksumBlock(const uint8_t* bytes, int count) {
    // Under four bytes the block counts as 0, so a header-only message adds nothing for its
    // payload.
    if (count < 4) return 0;
    uint32_t reg = ~((static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                     (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3]);
    // The new byte comes in at the bottom while the byte shifted out at the top picks the mask to
    // xor in.
    for (int i = 4; i < count; ++i) reg = ((reg << 8) | bytes[i]) ^ table[reg >> 24];
    return ~reg;
}

uint32_t ryMsgChecksum(const uint8_t* msg) {
    uint32_t sum = ryChecksumBlock(msg, MSG_CHECKSUM);
    uint16_t length = ryMsgLength(msg);
    // A length of 12 or less adds no payload block; a length of 16 adds one of 4 bytes.
    if (length > MSG_HEADER_SIZE) sum += ryChecksumBlock(msg + MSG_HEADER_SIZE, length - MSG_HEADER_SIZE);
    return sum;
}

void ryMsgStamp(uint8_t* msg) { ryStore32(msg, MSG_CHECKSUM, ryMsgChecksum(msg)); }

void ryBuildStandardMsg(uint8_t* out, uint16_t type, uint32_t value) {
    ryMsgSetHeader(out, type, MSG_HEADER_SIZE, value);
    ryMsgStamp(out);
}
