// The 12-byte header that starts every message, the message types, and the
// header-only StandardMsg.
#pragma once
#include <cstdint>

#include "core/bytes.h"

constexpr uint32_t MSG_HEADER_SIZE = 12;
constexpr uint32_t MSG_MAX_TCP_LENGTH = 10240;
constexpr uint32_t PROTOCOL_VERSION = 9;

// Header field offsets.
constexpr size_t MSG_TYPE = 0;
constexpr size_t MSG_LENGTH = 2;
constexpr size_t MSG_ID = 4;
constexpr size_t MSG_CHECKSUM = 8;

enum : uint16_t {
    MSG_LOGIN = 1,
    MSG_PING = 2,
    MSG_PING_REJECTED = 3,
    MSG_LOGIN_REFUSED = 4,
    MSG_SERVER_CLOSING = 5,
    MSG_SERVER_FULL = 6,
    MSG_HIGH_SCORES = 7,
    MSG_CHAT_CREATE = 8,
    MSG_CHAT_CREATED = 9,
    MSG_CHAT_JOIN = 10,
    MSG_CHAT_LEAVE = 11,
    MSG_CHAT_JOINED = 12,
    MSG_CHAT_LEFT = 13,
    MSG_CHAT_TEXT = 14,
    MSG_CHAT_MEMBERS = 15,
    MSG_CHAT_LIST = 16,
    MSG_CHAT_DELETED = 17,
    MSG_GAME_CREATE = 18,
    MSG_GAME_CREATED = 19,
    MSG_GAME_JOIN = 20,
    MSG_GAME_JOINED = 21,
    MSG_GAME_INFO = 22,
    MSG_GAME_LEFT = 23,
    MSG_GAME_LEAVE = 24,
    MSG_GAME_DELETED = 25,
    MSG_GAME_LIST = 26,
    MSG_GAME_SETTINGS = 27,
    MSG_PLAYER_VEHICLE = 28,
    MSG_PLAYER_READY = 29,
    MSG_RACE_LAUNCH = 30,
    MSG_RACE_LOADED = 31,
    MSG_RACE_GO = 32,
    MSG_GAME_STATE = 33,
    MSG_RACE_FINISH = 34,
    MSG_NOT_RACING = 35,
    MSG_RACE_DYNAMICS = 36,
    MSG_RACE_ALONE = 37,
    MSG_KICK = 38,
    MSG_RACE_RANK = 39,
    MSG_SERVER_TEXT = 40,
    MSG_BAD_VERSION = 41,
    MSG_RESET_POINTS = 42,
    MSG_POINTS = 43,
};

inline uint16_t ryMsgType(const uint8_t* msg) { return ryLoad16(msg, MSG_TYPE); }
inline uint16_t ryMsgLength(const uint8_t* msg) { return ryLoad16(msg, MSG_LENGTH); }
inline uint32_t ryMsgId(const uint8_t* msg) { return ryLoad32(msg, MSG_ID); }

// Length of a text message the server builds: the header, the text and its
// terminator, rounded up to a multiple of 4.
inline uint16_t ryTextMsgLength(size_t textLength) { return static_cast<uint16_t>((12 + textLength + 1 + 3) & ~size_t{3}); }

// Writes type, length and id into the first 12 bytes; the checksum is stamped
// when the message is sent.
inline void ryMsgSetHeader(uint8_t* msg, uint16_t type, uint16_t length, uint32_t id) {
    ryStore16(msg, MSG_TYPE, type);
    ryStore16(msg, MSG_LENGTH, length);
    ryStore32(msg, MSG_ID, id);
    ryStore32(msg, MSG_CHECKSUM, 0);
}
