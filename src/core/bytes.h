// Little-endian field access at explicit offsets. Every wire and file field
// goes through these; no byte buffer is ever cast to a struct.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t ryLoad16(const uint8_t* p, size_t offset) {
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}
inline uint32_t ryLoad32(const uint8_t* p, size_t offset) {
    return static_cast<uint32_t>(p[offset]) | (static_cast<uint32_t>(p[offset + 1]) << 8) |
           (static_cast<uint32_t>(p[offset + 2]) << 16) | (static_cast<uint32_t>(p[offset + 3]) << 24);
}
inline void ryStore16(uint8_t* p, size_t offset, uint16_t v) {
    p[offset] = static_cast<uint8_t>(v);
    p[offset + 1] = static_cast<uint8_t>(v >> 8);
}
inline void ryStore32(uint8_t* p, size_t offset, uint32_t v) {
    p[offset] = static_cast<uint8_t>(v);
    p[offset + 1] = static_cast<uint8_t>(v >> 8);
    p[offset + 2] = static_cast<uint8_t>(v >> 16);
    p[offset + 3] = static_cast<uint8_t>(v >> 24);
}
inline float ryLoadFloat(const uint8_t* p, size_t offset) {
    uint32_t bits = ryLoad32(p, offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline void ryStoreFloat(uint8_t* p, size_t offset, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    ryStore32(p, offset, bits);
}

// Copies a name into a fixed zero-terminated field of `fieldSize` bytes: at
// most fieldSize - 1 characters, the rest of the field zero. The source is
// read only up to its terminator or `sourceSize` bytes, whichever is first.
inline void ryCopyName(char* field, size_t fieldSize, const char* source, size_t sourceSize) {
    size_t n = 0;
    while (n < sourceSize && n + 1 < fieldSize && source[n] != 0) ++n;
    std::memcpy(field, source, n);
    std::memset(field + n, 0, fieldSize - n);
}
