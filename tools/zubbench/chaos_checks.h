// The end-of-run checks of zubbench chaos, on what the checker client
// gathered once the walk has settled: the room lists and descriptions
// against each other and against what the tool's clients believe, the
// operator's status counters, the record files, a restart in the same
// folder and the sanitizer's word.
// Each returns the problems it found, in sentences for the report.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A room as the checker saw it: from the list, then from its description.
struct SeenRoom {
    uint32_t id = 0;
    int listedMembers = 0;
    bool described = false;
    std::vector<std::pair<uint32_t, std::string>> members;
};

struct Snapshot {
    std::vector<SeenRoom> chats;  // player chat rooms only
    std::vector<SeenRoom> games;
    int infoRooms = 0;
    int vanished = 0;  // rooms that were gone when described
    std::string malformed;
};

// A client the tool holds logged in, and the room it was answered into and
// has not left (0: none).
struct HeldClient {
    uint32_t id = 0;
    std::string name;
    uint32_t room = 0;
};

// What the room check counted, for the report.
struct RoomCounts {
    int held = 0;         // distinct logged-in clients
    int rooms = 0;        // player chat rooms and game rooms listed
    int members = 0;      // members the descriptions name
    int viewDiffers = 0;  // clients whose own view of their room is not the server's
};

bool chaosSanitizerReport(const std::string& text);
// Takes one message of the checker into the snapshot: a room list or a room
// description; anything else is left alone.
void chaosSnapshotAdd(Snapshot& s, const uint8_t* msg);
// The rooms of a described snapshot `s`, and of `again` taken right after.
std::vector<std::string> chaosRoomProblems(const Snapshot& s, const Snapshot& again,
                                           const std::vector<HeldClient>& held, RoomCounts& counts);
// Reads the three current counters from the output of the status command.
bool chaosParseStatus(const std::string& out, int& connections, int& games, int& chats);
// The counters against the snapshot and the clients held (the checker is one more).
std::vector<std::string> chaosStatusProblems(int connections, int games, int chats, const Snapshot& s, int held);
// Each record file in the server's folder absent or of its exact size.
std::vector<std::string> chaosRecordFileProblems(const std::string& dir);
// The server started again in the same folder and port after its stop:
// `ok` when a client named `name` got a login reply.
std::vector<std::string> chaosRestartProblems(const std::string& binary, const std::string& dir, uint16_t port,
                                              const std::string& address, const std::string& name, bool& ok);
