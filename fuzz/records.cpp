// A client's high-score report merged into the race records (the record
// files and both text reports written), then the end of a race in a room
// whose results, vehicles and settings come from the rest of the input.
#include <cstdint>
#include <cstring>

#include "clients/client.h"
#include "game/game.h"
#include "net/message.h"
#include "records/records.h"
#include "scratch.h"

namespace {
Client members[GAME_MAX_MEMBERS];
GameRoom room;

// Takes up to `count` bytes from the input; what runs out reads as zeros.
void take(const uint8_t*& data, size_t& size, void* out, size_t count) {
    std::memset(out, 0, count);
    size_t n = size < count ? size : count;
    if (n) std::memcpy(out, data, n);
    data += n;
    size -= n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzEnterScratch();
    ryRecordsReset();

    uint8_t report[HighScoresMsg::length];
    take(data, size, report, sizeof report);
    ryMsgSetHeader(report, MSG_HIGH_SCORES, HighScoresMsg::length, ryMsgId(report));
    ryRecordsMerge(report);
    // A second report against the table the first one left.
    if (size >= HighScoresMsg::length) {
        take(data, size, report, sizeof report);
        ryMsgSetHeader(report, MSG_HIGH_SCORES, HighScoresMsg::length, ryMsgId(report));
        ryRecordsMerge(report);
    }
    if (size == 0) return 0;

    // Members are not live, so the congratulations and ranks go nowhere.
    std::memset(members, 0, sizeof members);
    std::memset(&room, 0, sizeof room);
    uint8_t shape = 0;
    take(data, size, &shape, 1);
    room.memberCount = static_cast<uint8_t>(shape % (GAME_MAX_MEMBERS + 1));
    room.maxPlayers = GAME_MAX_MEMBERS;
    room.roomState = ROOM_RESULTS;
    for (int k = 0; k < GAME_MAX_MEMBERS; ++k) {
        members[k].header.id = static_cast<uint32_t>(k + 1);
        take(data, size, members[k].header.name, sizeof members[k].header.name);
        room.members[k] = &members[k];
    }
    take(data, size, room.vehicle, sizeof room.vehicle);
    take(data, size, room.results, sizeof room.results);
    take(data, size, room.raceSettings, sizeof room.raceSettings);
    take(data, size, room.points, sizeof room.points);
    ryRecordsRaceFinished(&room);
    return 0;
}
