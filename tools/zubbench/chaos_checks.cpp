/*
 * Turns what the checker client received after the walk into a Snapshot and then compares it.
 * chaosSnapshotAdd files each room list or room description into the snapshot. chaosRoomProblems
 * then checks that snapshot against a second one taken right after and against the clients the
 * tool holds, and fills RoomCounts on the way. chaosStatusProblems compares the counters that
 * chaosParseStatus reads with the same snapshot. The record-file, restart and sanitizer checks
 * work on the server's folder, binary and standard error. Every check returns all the sentences it
 * finds rather than stopping at the first, so one report can list them all.
 */
#include "zubbench/chaos_checks.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "client/zubclient.h"
#include "core/bytes.h"
#include "net/message.h"
#include "records/records.h"

// Matches the first line of an AddressSanitizer or LeakSanitizer report, or the "runtime error"
// text printed for undefined behaviour, anywhere in the captured text; one match is enough.
bool chaosSanitizerReport(const std::string& text) {
    return text.find("ERROR: AddressSanitizer") != std::string::npos ||
           text.find("ERROR: LeakSanitizer") != std::string::npos ||
           text.find("runtime error") != std::string::npos;
}

namespace {
// A room's description: one without a body says the room has gone; true
// when it has the length of its kind.
bool descriptionFits(Snapshot& s, uint16_t length, uint16_t expected, const char* malformed) {
    // A header with no body counts as a vanished room, not a malformed one. The room then stays
    // undescribed, so chaosRoomProblems reports both the undescribed room and lists that still
    // change.
    if (length == MSG_HEADER_SIZE) {
        s.vanished++;
        return false;
    }
    // Any other wrong length keeps only the latest such text, with the length appended, e.g. "a
    // member list of length 300".
    if (length != expected) {
        s.malformed = malformed + std::to_string(length);
        return false;
    }
    return true;
}
}  // namespace

void chaosSnapshotAdd(Snapshot& s, const uint8_t* msg) {
    const uint16_t type = ryMsgType(msg);
    const uint16_t length = ryMsgLength(msg);
    // Only the description branches use the header id, to find the listed room they describe.
    const uint32_t id = ryMsgId(msg);
    if (type == MSG_CHAT_LIST) {
        // A chat list must be 200 bytes long with a count at offset 12 from 1 to 8. The count
        // indexes slots in the arrays at 144 (4 bytes each), 176 (2 bytes each) and 192 (1 byte
        // each). A failed check drops the whole message.
        if (length != 200 || ryLoad32(msg, 12) < 1 || ryLoad32(msg, 12) > 8) {
            s.malformed = "a chat list message of length " + std::to_string(length);
            return;
        }
        for (uint32_t n = 0; n < ryLoad32(msg, 12); ++n) {
            // Entries whose 16-bit value at 176 is 256 or more are only counted in infoRooms and
            // kept out of chats. Neither the room checks nor the status chat counter see them.
            if (ryLoad16(msg, 176 + 2 * n) >= 256) {
                s.infoRooms++;
                continue;
            }
            SeenRoom r;
            r.id = ryLoad32(msg, 144 + 4 * n);
            r.listedMembers = msg[192 + n];
            s.chats.push_back(r);
        }
    } else if (type == MSG_GAME_LIST) {
        // Game lists use the same count, id and member-count offsets but a length of 232, and they
        // have no filter, so every entry is kept.
        if (length != 232 || ryLoad32(msg, 12) < 1 || ryLoad32(msg, 12) > 8) {
            s.malformed = "a game list message of length " + std::to_string(length);
            return;
        }
        for (uint32_t n = 0; n < ryLoad32(msg, 12); ++n) {
            SeenRoom r;
            r.id = ryLoad32(msg, 144 + 4 * n);
            r.listedMembers = msg[192 + n];
            s.games.push_back(r);
        }
    } else if (type == MSG_CHAT_MEMBERS) {
        if (!descriptionFits(s, length, 336, "a member list of length ")) return;
        // Every listed room with this id is filled, so an id listed twice gets the same members
        // twice. A description for an id that is not listed is ignored.
        for (SeenRoom& r : s.chats) {
            if (r.id != id) continue;
            r.described = true;
            int count = ryLoad16(msg, 12);
            // At most 16 names are read, 16 bytes each from offset 16, with their ids from offset
            // 272. The name buffer is one byte longer and zeroed, so a name that fills all 16
            // bytes still ends. A count over 16 is recorded as malformed instead of being read
            // past.
            for (int k = 0; k < count && k < 16; ++k) {
                char name[17] = {};
                std::memcpy(name, msg + 16 + 16 * k, 16);
                r.members.emplace_back(ryLoad32(msg, 272 + 4 * static_cast<size_t>(k)), name);
            }
            if (count > 16) s.malformed = "a member list of " + std::to_string(count);
        }
    } else if (type == MSG_GAME_INFO) {
        if (!descriptionFits(s, length, 180, "a game description of length ")) return;
        for (SeenRoom& r : s.games) {
            if (r.id != id) continue;
            r.described = true;
            // The member count is the byte at 14. Each of up to 4 entries is 40 bytes from offset
            // 20, with the id in its first 4 bytes and a 16-byte name after it.
            int count = msg[14];
            for (int k = 0; k < count && k < 4; ++k) {
                const uint8_t* entry = msg + 20 + 40 * k;
                char name[17] = {};
                std::memcpy(name, entry + 4, 16);
                r.members.emplace_back(ryLoad32(entry, 0), name);
            }
            if (count > 4) s.malformed = "a game room of " + std::to_string(count) + " members";
        }
    }
}

std::vector<std::string> chaosRoomProblems(const Snapshot& s, const Snapshot& again,
                                           const std::vector<HeldClient>& heldClients, RoomCounts& counts) {
    std::vector<std::string> problems;
    if (!s.malformed.empty()) problems.push_back("the server sent " + s.malformed);
    auto ids = [](const std::vector<SeenRoom>& rooms) {
        std::set<uint32_t> out;
        for (const SeenRoom& r : rooms) out.insert(r.id);
        return out;
    };
    // Only the room id sets of the two snapshots are compared; any vanished room also counts as
    // unsettled.
    if (ids(s.chats) != ids(again.chats) || ids(s.games) != ids(again.games) || s.vanished)
        problems.push_back("the room lists still change after the settle");
    std::unordered_map<uint32_t, std::string> held;
    // Keyed by id, so an id held twice counts once in counts.held and keeps the last name given.
    for (const HeldClient& c : heldClients) held[c.id] = c.name;
    counts.held = static_cast<int>(held.size());
    counts.rooms = static_cast<int>(s.chats.size() + s.games.size());
    counts.members = 0;
    std::unordered_map<uint32_t, uint32_t> roomOf;
    // For each room this reports a zero listed count, a missing description, a listed count that
    // differs from the names described (e.g. listed 3, names 2), an empty member list, an id no
    // held client has, and a held id under another name.
    auto members = [&](const std::vector<SeenRoom>& rooms, const char* kind) {
        for (const SeenRoom& r : rooms) {
            std::string what = std::string(kind) + " " + std::to_string(r.id);
            if (r.listedMembers == 0) problems.push_back(what + " is listed with no member");
            if (!r.described) {
                problems.push_back(what + " was listed but not described");
                continue;
            }
            if (static_cast<int>(r.members.size()) != r.listedMembers)
                problems.push_back(what + " is listed with " + std::to_string(r.listedMembers) +
                                   " members but names " + std::to_string(r.members.size()));
            if (r.members.empty()) problems.push_back(what + " has no member");
            for (const auto& [id, name] : r.members) {
                counts.members++;
                auto it = held.find(id);
                if (it == held.end())
                    problems.push_back(what + " names client " + std::to_string(id) + " '" + name +
                                       "', whom no client holds: a ghost");
                else if (it->second != name)
                    problems.push_back(what + " names client " + std::to_string(id) + " '" + name +
                                       "', logged in as '" + it->second + "'");
                // roomOf keeps the first room each id is seen in and emplace leaves it on a
                // repeat. Chats are walked first, so a client in a chat and a game room is
                // reported as chat room then game room.
                auto [at, fresh] = roomOf.emplace(id, r.id);
                if (!fresh)
                    problems.push_back("client " + std::to_string(id) + " is a member of rooms " +
                                       std::to_string(at->second) + " and " + std::to_string(r.id));
            }
        }
    };
    members(s.chats, "chat room");
    members(s.games, "game room");
    // The tool's own view: who believes it is in which room.
    counts.viewDiffers = 0;
    // A client with no listed room compares as room 0, which matches a client that believes it is
    // in none. Every mismatch counts in viewDiffers but only the first becomes a sentence: five
    // clients out of step give viewDiffers 5 and one line.
    for (const HeldClient& c : heldClients) {
        auto it = roomOf.find(c.id);
        uint32_t listed = it == roomOf.end() ? 0 : it->second;
        if (listed != c.room && counts.viewDiffers++ == 0)
            problems.push_back("client " + std::to_string(c.id) + " '" + c.name + "' was answered into room " +
                               std::to_string(c.room) + " and left none, but is listed in room " +
                               std::to_string(listed) + ": a member lost or misplaced");
    }
    return problems;
}

bool chaosParseStatus(const std::string& out, int& connections, int& games, int& chats) {
    // Each key is found at its first occurrence and atoi reads the digits after it, giving 0 if
    // none follow. The && chain stops at the first missing key and leaves the later outputs
    // untouched.
    auto field = [&](const char* key, int& v) {
        size_t at = out.find(key);
        if (at == std::string::npos) return false;
        v = atoi(out.c_str() + at + strlen(key));
        return true;
    };
    return field("Connect: curr: ", connections) && field("Games: curr: ", games) && field("Chats: curr: ", chats);
}

std::vector<std::string> chaosStatusProblems(int connections, int games, int chats, const Snapshot& s, int held) {
    std::vector<std::string> problems;
    // The checker client is connected too, so with 64 held clients the status must show 65
    // connections.
    if (connections != held + 1)
        problems.push_back("status shows " + std::to_string(connections) + " connections; the tool holds " +
                           std::to_string(held) + " logged-in clients and the checker");
    if (games != static_cast<int>(s.games.size()))
        problems.push_back("status shows " + std::to_string(games) + " games; " + std::to_string(s.games.size()) +
                           " are listed");
    if (chats != static_cast<int>(s.chats.size()))
        problems.push_back("status shows " + std::to_string(chats) + " chats; " + std::to_string(s.chats.size()) +
                           " player chat rooms are listed");
    return problems;
}

std::vector<std::string> chaosRecordFileProblems(const std::string& dir) {
    std::vector<std::string> problems;
    // A missing file is accepted. An existing file must have exactly its expected size, and a size
    // that cannot be read is reported as well.
    for (const auto& [file, size] : {std::pair<std::string, uintmax_t>{RACE_RECORDS_FILE, RACE_RECORDS_SIZE},
                                     {LAP_RECORDS_FILE, LAP_RECORDS_SIZE}}) {
        std::error_code ec;
        std::string path = dir + "/" + file;
        if (!std::filesystem::exists(path, ec)) continue;
        uintmax_t actual = std::filesystem::file_size(path, ec);
        if (ec || actual != size)
            problems.push_back(file + " is " + std::to_string(actual) + " bytes, not " + std::to_string(size));
    }
    return problems;
}

std::vector<std::string> chaosRestartProblems(const std::string& binary, const std::string& dir, uint16_t port,
                                              const std::string& address, const std::string& name, bool& ok) {
    std::vector<std::string> problems;
    // Cleared first so that the early return on a failed start leaves it false.
    ok = false;
    ServerProcess again;
    // Captured so the sanitizer check below can read it after the login attempt.
    again.captureStderr(true);
    if (!again.start(binary, dir, "", port)) {
        problems.push_back("the server did not start again in the same folder");
        return problems;
    }
    ZubClient c;
    // The login is tried only when the connect succeeded, and ok needs both.
    ok = c.connect(port, address.c_str()) && c.login(name).ok;
    if (!ok) problems.push_back("the restarted server gave no login reply");
    if (chaosSanitizerReport(again.errorOutput()))
        problems.push_back("the restarted server's standard error has a sanitizer report");
    again.kill();
    return problems;
}
