/*
 * Checks the block checksum against fixed worked values and against a bit-by-bit shift register,
 * and shows that a payload of one to three bytes does not change a message's checksum. Headers are
 * built with the message helpers, so the sums cover real header layouts.
 */
#include "net/checksum.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net/message.h"

TEST(Checksum, WorkedValues) {
    const uint8_t abcde[] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(ryChecksumBlock(abcde, 5), 0x7BF0FF0Eu);
    EXPECT_EQ(ryChecksumBlock(abcde, 4), 0x61626364u);
    // Fewer than four bytes give 0. Exactly four give those bytes read big-endian, because the
    // complemented start value is complemented back with nothing shifted in.
    EXPECT_EQ(ryChecksumBlock(abcde, 3), 0u);
    EXPECT_EQ(ryChecksumBlock(abcde, 0), 0u);

    uint8_t standard[12];
    ryBuildStandardMsg(standard, MSG_PING, 0);
    const uint8_t expected[12] = {0x02, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA6, 0x68, 0x8D, 0x4B};
    EXPECT_EQ(std::memcmp(standard, expected, 12), 0);

    uint8_t text[16] = {};
    ryMsgSetHeader(text, MSG_CHAT_TEXT, 16, 7);
    std::memcpy(text + 12, "abcd", 4);
    EXPECT_EQ(ryChecksumBlock(text, 8), 0x16AF4541u);
    EXPECT_EQ(ryMsgChecksum(text), 0x7811A8A5u);
}

// The table-driven register must give what the bit-by-bit definition gives.
TEST(Checksum, MatchesBitwiseDefinition) {
    uint8_t block[300];
    for (int i = 0; i < 300; ++i) block[i] = static_cast<uint8_t>(i * 37 + 11);
    for (int count : {4, 5, 12, 13, 99, 300}) {
        // The register starts as the complement of the first four bytes, big-endian. Each later
        // byte is shifted in top bit first, and the register is reduced by the CRC-32 polynomial
        // whenever a set bit leaves the top.
        uint32_t reg = ~((uint32_t{block[0]} << 24) | (uint32_t{block[1]} << 16) | (uint32_t{block[2]} << 8) | block[3]);
        for (int i = 4; i < count; ++i)
            for (int bit = 7; bit >= 0; --bit) {
                bool top = reg & 0x80000000u;
                reg = (reg << 1) | ((block[i] >> bit) & 1u);
                if (top) reg ^= 0x04C11DB7u;
            }
        EXPECT_EQ(ryChecksumBlock(block, count), ~reg) << count;
    }
}

TEST(Checksum, ShortPayloadIsNotCovered) {
    uint8_t header[12], longer[15] = {};
    ryMsgSetHeader(header, MSG_CHAT_TEXT, 12, 3);
    for (int length = 13; length <= 15; ++length) {
        ryMsgSetHeader(longer, MSG_CHAT_TEXT, static_cast<uint16_t>(length), 3);
        std::memset(longer + 12, 0x5A, 3);
        // Giving the bare header the same length field makes its first 8 bytes equal those of the
        // longer message.
        ryStore16(header, MSG_LENGTH, static_cast<uint16_t>(length));
        EXPECT_EQ(ryMsgChecksum(longer), ryChecksumBlock(header, 8)) << length;
    }
}
