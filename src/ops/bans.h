// Bans of IPv4 address ranges. A fixed table, read from "ZubServer.ban" in
// the working folder at start-up and on reload, written back whole (temporary
// file and rename) whenever the operator changes it. A connection from a
// banned range is closed right after accept; players already connected from
// it are removed when the ban is set.
//
// The file: one ban a line, "ADDRESS/PREFIX EXPIRES SET_AT REASON", the two
// times in seconds since 1970 (UTC), EXPIRES 0 for a ban without end, the
// reason (possibly empty) the rest of the line. Blank lines and lines
// starting with '#' are ignored. A malformed line is reported on standard
// error and in the socket log and skipped; the others still count. Expired
// bans stop matching at once and leave the file when it is next written.
#pragma once
#include <cstddef>
#include <cstdint>

#include "console/commands.h"

constexpr int BAN_MAX = 256;
constexpr size_t BAN_REASON_MAX = 200;
constexpr const char* BAN_FILE_NAME = "ZubServer.ban";

struct Ban {
    uint32_t network;   // host order, bits past the prefix cleared
    uint8_t prefix;     // 0 to 32
    int64_t expiresAt;  // calendar seconds; 0: never
    int64_t setAt;      // calendar seconds
    char reason[BAN_REASON_MAX + 1];
};

// No bans in memory; the file is left as it is.
void ryBanReset();
// Replaces the table with the file's bans. A missing file means no bans.
// Returns the number of malformed lines skipped, or -1 when the file exists
// but cannot be read (the table then stays as it was).
int ryBanLoad();
int ryBanCount();
// Bans not yet expired (the table keeps expired ones until it is next written).
int ryBanCountInForce();
const Ban* ryBanAt(int index);
// The ban in force covering `address` (network order), or none.
const Ban* ryBanFind(uint32_t address);
// Removes the players connected from a banned range (and connections from
// it that have not logged in yet); returns how many players were removed.
int ryBanEnforce();

// "A.B.C.D" or "A.B.C.D/N": the range with its host bits cleared.
bool ryBanParseRange(const char* text, uint32_t* network, uint8_t* prefix);
// "30s", "30m", "12h", "7d", "2w": seconds, at most 100 years.
bool ryBanParseDuration(const char* text, int64_t* seconds);
// One line of the ban file; false (with `why` set) when malformed.
bool ryBanParseLine(const char* line, Ban* ban, const char** why);

// The reload of SIGHUP, run by the loop: re-reads the file, removes the
// players it now bans and logs the count.
void ryBanReloadFile();

// ban ADDRESS[/PREFIX] [DURATION] [REASON]
void ryBanCommand(const char* rest, CommandReply& reply);
// unban ADDRESS[/PREFIX]
void ryBanCommandUnban(const char* rest, CommandReply& reply);
// bans [--json]
void ryBanCommandList(const char* rest, CommandReply& reply);
// reload
void ryBanCommandReload(const char* rest, CommandReply& reply);
