// The message checksum: a 32-bit shift register over polynomial 0x04C11DB7,
// most significant bit first, without augmentation.
#pragma once
#include <cstdint>

uint32_t ryChecksumBlock(const uint8_t* bytes, int count);
// Checksum of a whole message at its length field; the checksum field itself
// is not covered.
uint32_t ryMsgChecksum(const uint8_t* msg);
// Stores ryMsgChecksum into the message's checksum field.
void ryMsgStamp(uint8_t* msg);
// Builds the 12 bytes of StandardMsg(type, value), checksum included.
void ryBuildStandardMsg(uint8_t* out, uint16_t type, uint32_t value);
