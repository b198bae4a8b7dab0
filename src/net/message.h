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

// Payload layouts, one namespace per message: the offset of each field the
// server reads or writes, and the message's fixed length or the least length
// that holds the fields the server reads. Each length is checked against the
// end of the last field, so a moved field cannot leave the length behind.

// Field widths shared by several messages.
constexpr size_t MSG_NAME_SIZE = 16;           // zero-terminated, at most 15 characters
constexpr size_t MSG_RACE_SETTINGS_SIZE = 4;   // passed on as it came, never read

// A race result as messages carry it, offsets within the result.
namespace RaceResultField {
constexpr size_t raceTime = 0;
constexpr size_t bestLap = 4;
constexpr size_t progressA = 8;
constexpr size_t progressB = 12;
constexpr size_t size = 16;
}  // namespace RaceResultField
static_assert(RaceResultField::progressB + 4 == RaceResultField::size);

// MSG_LOGIN: the request, and the reply the server builds in its place.
namespace LoginMsg {
constexpr size_t name = 12;
constexpr size_t version = 28;
constexpr size_t udpPort = 32;  // the client's in the request, the server's in the reply
constexpr size_t language = 34;
constexpr size_t clientUdpTimeOut = 36;
constexpr size_t dynamixPaquetsPerSec = 40;
constexpr size_t commandPaquetsPerSec = 42;
constexpr uint32_t minLength = 44;
}  // namespace LoginMsg
static_assert(LoginMsg::name + MSG_NAME_SIZE == LoginMsg::version);
static_assert(LoginMsg::commandPaquetsPerSec + 2 == LoginMsg::minLength);

// MSG_PING: the server's keep-alive.
namespace PingMsg {
constexpr size_t serverTime = 12;
constexpr uint32_t length = 16;
}  // namespace PingMsg
static_assert(PingMsg::serverTime + 4 == PingMsg::length);

// MSG_HIGH_SCORES: a client's race records, race r = 0..7.
namespace HighScoresMsg {
constexpr size_t races = 8;
constexpr size_t bestTimeAt(size_t r) { return 12 + 4 * r; }
constexpr size_t holderAt(size_t r) { return 44 + MSG_NAME_SIZE * r; }
constexpr size_t vehicleAt(size_t r) { return 172 + r; }
constexpr size_t note = 348;
constexpr size_t noteSize = 10;  // zero-terminated
constexpr size_t unreadTail = 358;
constexpr uint32_t length = 472;
}  // namespace HighScoresMsg
static_assert(HighScoresMsg::bestTimeAt(HighScoresMsg::races) == HighScoresMsg::holderAt(0));
static_assert(HighScoresMsg::holderAt(HighScoresMsg::races) == HighScoresMsg::vehicleAt(0));
static_assert(HighScoresMsg::vehicleAt(HighScoresMsg::races) <= HighScoresMsg::note);
static_assert(HighScoresMsg::note + HighScoresMsg::noteSize == HighScoresMsg::unreadTail);
static_assert(HighScoresMsg::unreadTail + 114 == HighScoresMsg::length);

// MSG_CHAT_CREATE: the request.
namespace ChatCreateMsg {
constexpr size_t name = 12;
constexpr uint32_t minLength = 28;
}  // namespace ChatCreateMsg
static_assert(ChatCreateMsg::name + MSG_NAME_SIZE == ChatCreateMsg::minLength);

// MSG_CHAT_CREATED: a chat room or an info chat room.
namespace ChatCreatedMsg {
constexpr size_t name = 12;
constexpr size_t language = 28;
constexpr size_t kind = 30;  // 0 a chat room, 1 an info chat room
constexpr uint32_t length = 32;
}  // namespace ChatCreatedMsg
static_assert(ChatCreatedMsg::name + MSG_NAME_SIZE == ChatCreatedMsg::language);
static_assert(ChatCreatedMsg::kind + 2 == ChatCreatedMsg::length);

// The notice of MSG_CHAT_JOIN and MSG_GAME_JOIN to the members already in
// the room: the joiner's id in the header, its name here.
namespace JoinNoticeMsg {
constexpr size_t name = 12;
constexpr uint32_t length = 28;
}  // namespace JoinNoticeMsg
static_assert(JoinNoticeMsg::name + MSG_NAME_SIZE == JoinNoticeMsg::length);

// MSG_CHAT_TEXT: the text runs from its offset to the length.
namespace ChatTextMsg {
constexpr size_t text = 12;
constexpr size_t maxTextSize = 256;  // what the server builds: 255 characters and the terminator
constexpr uint32_t maxLength = 268;
}  // namespace ChatTextMsg
static_assert(ChatTextMsg::text + ChatTextMsg::maxTextSize == ChatTextMsg::maxLength);

// MSG_CHAT_MEMBERS, member k = 0..15.
namespace ChatMembersMsg {
constexpr size_t slots = 16;
constexpr size_t memberCount = 12;
constexpr size_t language = 14;
constexpr size_t nameAt(size_t k) { return 16 + MSG_NAME_SIZE * k; }
constexpr size_t idAt(size_t k) { return 272 + 4 * k; }
constexpr uint32_t length = 336;
}  // namespace ChatMembersMsg
static_assert(ChatMembersMsg::nameAt(ChatMembersMsg::slots) == ChatMembersMsg::idAt(0));
static_assert(ChatMembersMsg::idAt(ChatMembersMsg::slots) == ChatMembersMsg::length);

// MSG_CHAT_LIST, column by column, room n = 0..7.
namespace ChatListMsg {
constexpr size_t slots = 8;
constexpr size_t count = 12;
constexpr size_t nameAt(size_t n) { return 16 + MSG_NAME_SIZE * n; }
constexpr size_t idAt(size_t n) { return 144 + 4 * n; }
constexpr size_t languageAt(size_t n) { return 176 + 2 * n; }
constexpr uint16_t infoChatLanguage = 256;  // added to an info chat room's language: marks its kind
constexpr size_t membersAt(size_t n) { return 192 + n; }
constexpr uint32_t length = 200;
}  // namespace ChatListMsg
static_assert(ChatListMsg::nameAt(ChatListMsg::slots) == ChatListMsg::idAt(0));
static_assert(ChatListMsg::idAt(ChatListMsg::slots) == ChatListMsg::languageAt(0));
static_assert(ChatListMsg::languageAt(ChatListMsg::slots) == ChatListMsg::membersAt(0));
static_assert(ChatListMsg::membersAt(ChatListMsg::slots) == ChatListMsg::length);

// MSG_GAME_CREATE: the request; bytes 28, 30 and 31 are not read.
namespace GameCreateMsg {
constexpr size_t name = 12;
constexpr size_t maxPlayers = 29;
constexpr size_t raceSettings = 32;
constexpr uint32_t minLength = 36;
}  // namespace GameCreateMsg
static_assert(GameCreateMsg::name + MSG_NAME_SIZE < GameCreateMsg::maxPlayers);
static_assert(GameCreateMsg::raceSettings + MSG_RACE_SETTINGS_SIZE == GameCreateMsg::minLength);

// MSG_GAME_CREATED.
namespace GameCreatedMsg {
constexpr size_t name = 12;
constexpr size_t language = 28;
constexpr size_t maxPlayers = 29;
constexpr size_t raceSettings = 32;
constexpr uint32_t length = 36;
}  // namespace GameCreatedMsg
static_assert(GameCreatedMsg::name + MSG_NAME_SIZE == GameCreatedMsg::language);
static_assert(GameCreatedMsg::raceSettings + MSG_RACE_SETTINGS_SIZE == GameCreatedMsg::length);

// MSG_GAME_INFO, member entry k = 0..3; the offsets in an entry are from
// its start.
namespace GameInfoMsg {
constexpr size_t slots = 4;
constexpr size_t language = 12;
constexpr size_t maxPlayers = 13;
constexpr size_t memberCount = 14;
constexpr size_t roomState = 15;
constexpr size_t raceSettings = 16;
constexpr size_t entrySize = 40;
constexpr size_t entryAt(size_t k) { return 20 + entrySize * k; }
constexpr size_t entryId = 0;
constexpr size_t entryName = 4;
constexpr size_t entryResult = 20;
constexpr size_t entryVehicle = 36;
constexpr size_t entryReady = 37;  // two zero bytes follow
constexpr uint32_t length = 180;
}  // namespace GameInfoMsg
static_assert(GameInfoMsg::raceSettings + MSG_RACE_SETTINGS_SIZE == GameInfoMsg::entryAt(0));
static_assert(GameInfoMsg::entryName + MSG_NAME_SIZE == GameInfoMsg::entryResult);
static_assert(GameInfoMsg::entryResult + RaceResultField::size == GameInfoMsg::entryVehicle);
static_assert(GameInfoMsg::entryReady + 1 + 2 == GameInfoMsg::entrySize);
static_assert(GameInfoMsg::entryAt(GameInfoMsg::slots) == GameInfoMsg::length);

// MSG_GAME_LIST, column by column, room n = 0..7.
namespace GameListMsg {
constexpr size_t slots = 8;
constexpr size_t count = 12;
constexpr size_t nameAt(size_t n) { return 16 + MSG_NAME_SIZE * n; }
constexpr size_t idAt(size_t n) { return 144 + 4 * n; }
constexpr size_t maxPlayersAt(size_t n) { return 176 + 2 * n; }
constexpr size_t roomStateAt(size_t n) { return 177 + 2 * n; }
constexpr size_t memberCountAt(size_t n) { return 192 + n; }
constexpr size_t raceSettingsAt(size_t n) { return 200 + MSG_RACE_SETTINGS_SIZE * n; }
constexpr uint32_t length = 232;
}  // namespace GameListMsg
static_assert(GameListMsg::nameAt(GameListMsg::slots) == GameListMsg::idAt(0));
static_assert(GameListMsg::idAt(GameListMsg::slots) == GameListMsg::maxPlayersAt(0));
static_assert(GameListMsg::maxPlayersAt(GameListMsg::slots) == GameListMsg::memberCountAt(0));
static_assert(GameListMsg::memberCountAt(GameListMsg::slots) == GameListMsg::raceSettingsAt(0));
static_assert(GameListMsg::raceSettingsAt(GameListMsg::slots) == GameListMsg::length);

// MSG_GAME_SETTINGS.
namespace GameSettingsMsg {
constexpr size_t raceSettings = 12;
constexpr size_t maxPlayers = 16;
constexpr uint32_t minLength = 17;
}  // namespace GameSettingsMsg
static_assert(GameSettingsMsg::raceSettings + MSG_RACE_SETTINGS_SIZE == GameSettingsMsg::maxPlayers);
static_assert(GameSettingsMsg::maxPlayers + 1 == GameSettingsMsg::minLength);

// MSG_PLAYER_VEHICLE.
namespace PlayerVehicleMsg {
constexpr size_t vehicle = 12;
constexpr uint32_t minLength = 13;
}  // namespace PlayerVehicleMsg
static_assert(PlayerVehicleMsg::vehicle + 1 == PlayerVehicleMsg::minLength);

// MSG_RACE_LAUNCH: the rest is passed on unread.
namespace RaceLaunchMsg {
constexpr size_t racers = 14;
constexpr uint32_t minLength = 15;
}  // namespace RaceLaunchMsg
static_assert(RaceLaunchMsg::racers + 1 == RaceLaunchMsg::minLength);

// MSG_GAME_STATE: three zero bytes after the state.
namespace GameStateMsg {
constexpr size_t roomState = 12;
constexpr uint32_t length = 16;
}  // namespace GameStateMsg
static_assert(GameStateMsg::roomState + 1 + 3 == GameStateMsg::length);

// MSG_RACE_FINISH: bytes 12 to 15 are not read.
namespace RaceFinishMsg {
constexpr size_t result = 16;
constexpr uint32_t minLength = 32;
}  // namespace RaceFinishMsg
static_assert(RaceFinishMsg::result + RaceResultField::size == RaceFinishMsg::minLength);

// MSG_RACE_DYNAMICS: only the race number is read; the sequence and the
// dynamics behind it are passed on unread.
namespace RaceDynamicsMsg {
constexpr size_t raceNumber = 12;
constexpr uint32_t minLength = 16;
}  // namespace RaceDynamicsMsg
static_assert(RaceDynamicsMsg::raceNumber + 4 == RaceDynamicsMsg::minLength);

// MSG_NOT_RACING and MSG_RACE_ALONE: four zero bytes after the race number.
namespace NotRacingMsg {
constexpr size_t raceNumber = 12;
constexpr uint32_t length = 20;
}  // namespace NotRacingMsg
static_assert(NotRacingMsg::raceNumber + 4 + 4 == NotRacingMsg::length);

// Length of a text message the server builds: the header, the text and its
// terminator, rounded up to a multiple of 4.
inline uint16_t ryTextMsgLength(size_t textLength) { return static_cast<uint16_t>((ChatTextMsg::text + textLength + 1 + 3) & ~size_t{3}); }

// Writes type, length and id into the first 12 bytes; the checksum is stamped
// when the message is sent.
inline void ryMsgSetHeader(uint8_t* msg, uint16_t type, uint16_t length, uint32_t id) {
    ryStore16(msg, MSG_TYPE, type);
    ryStore16(msg, MSG_LENGTH, length);
    ryStore32(msg, MSG_ID, id);
    ryStore32(msg, MSG_CHECKSUM, 0);
}
