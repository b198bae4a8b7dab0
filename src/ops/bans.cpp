/*
 * Keeps a fixed table of IPv4 range bans in memory, loads it from the ban file and rewrites the
 * whole file after each change. A ban holds a host-order network and prefix; a lookup masks a
 * client's network-order address and skips bans past their expiry. The ban, unban, bans and reload
 * commands parse their words and change the table; ban and unban then save it, and ban and reload
 * call ryBanEnforce to drop live clients and waiting connections that a ban covers. Expired
 * entries stay in the table until dropExpired compacts it, which save, ban and unban run first.
 */
#include "ops/bans.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clients/client.h"
#include "clients/waiting.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "ops/kick.h"
#include "ops/text.h"
#include "records/records.h"

namespace {
// The longest ban, 100 years of 365 days in seconds (3,153,600,000). ryBanParseDuration refuses a
// count whose product with its unit would pass it, so 5300w (3,205,440,000 s) is refused.
constexpr int64_t DURATION_MAX = 100ll * 365 * 24 * 3600;
// Longer lines are malformed: no valid ban needs half of this.
constexpr size_t LINE_MAX = 512;
// The header line, then at most this much per ban.
constexpr size_t BAN_LINE_MAX = 32 + 2 * 21 + BAN_REASON_MAX + 2;

// Only the first tableCount entries are meaningful.
Ban table[BAN_MAX];
int tableCount = 0;
// One file image is built here by save; if the text outgrows it, save fails instead of writing a
// cut file.
char fileImage[256 + BAN_MAX * BAN_LINE_MAX];

// Prefix 0 is taken apart because shifting a 32-bit value by 32 is undefined; prefix 24 gives
// 0xFFFFFF00.
uint32_t maskOf(uint8_t prefix) { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

// expiresAt 0 means the ban never ends; otherwise it holds only before that second.
bool inForce(const Ban& ban, int64_t now) { return ban.expiresAt == 0 || now < ban.expiresAt; }

bool covers(const Ban& ban, uint32_t address) { return ((ntohl(address) ^ ban.network) & maskOf(ban.prefix)) == 0; }

// Digits only, no sign, no overflow.
bool parseCount(const char* text, int64_t* value) {
    if (!*text) return false;
    int64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Checked before the multiply: any v up to this bound still fits after v * 10 + 9.
        if (v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

void appendRange(TextOut& out, const Ban& ban) {
    in_addr a;
    a.s_addr = htonl(ban.network);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    ryTextAppend(out, "%s/%u", text, ban.prefix);
}

// An exact match of network and prefix, not coverage: a /24 inside a banned /16 is an entry of its
// own.
int findExact(uint32_t network, uint8_t prefix) {
    for (int i = 0; i < tableCount; ++i)
        if (table[i].network == network && table[i].prefix == prefix) return i;
    return -1;
}

// Expired bans leave the table; the file loses them when it is next written.
void dropExpired() {
    // Compacts in place, keeping the order of the bans that remain.
    int64_t now = ryCalendarNow();
    int kept = 0;
    for (int i = 0; i < tableCount; ++i)
        if (inForce(table[i], now)) table[kept++] = table[i];
    tableCount = kept;
}

// The table stays changed even when this returns false, whether from an overflowing image or a
// failed write.
bool save() {
    dropExpired();
    TextOut out = ryTextOut(fileImage, sizeof fileImage);
    ryTextAppend(out, "# ADDRESS/PREFIX EXPIRES SET_AT REASON (seconds since 1970 UTC; EXPIRES 0: never)\r\n");
    for (int i = 0; i < tableCount; ++i) {
        appendRange(out, table[i]);
        ryTextAppend(out, " %lld %lld %s\r\n", static_cast<long long>(table[i].expiresAt),
                     static_cast<long long>(table[i].setAt), table[i].reason);
    }
    if (out.overflow) return false;
    return ryWriteFileAtomic(BAN_FILE_NAME, fileImage, static_cast<uint32_t>(out.length)) != 0;
}

enum class LineRead { Line, End, TooLong, ZeroByte };

// One line of the file without its line break (LF or CR LF). A line that
// does not fit or holds a zero byte is read to its end all the same, so the
// next line starts where it should.
LineRead readLine(FILE* f, char (&line)[LINE_MAX]) {
    // Bytes past the buffer are read and dropped; n + 1 < LINE_MAX keeps room for the terminating
    // zero.
    size_t n = 0;
    bool tooLong = false, zero = false;
    int c = fgetc(f);
    if (c == EOF) return LineRead::End;
    for (; c != EOF && c != '\n'; c = fgetc(f)) {
        if (c == 0) zero = true;
        if (n + 1 < LINE_MAX)
            line[n++] = static_cast<char>(c);
        else
            tooLong = true;
    }
    // Only a CR that was kept in the buffer is removed, so a too-long line may keep its last kept
    // byte.
    if (n > 0 && line[n - 1] == '\r') --n;
    line[n] = 0;
    // TooLong wins over ZeroByte when a line has both faults.
    if (tooLong) return LineRead::TooLong;
    return zero ? LineRead::ZeroByte : LineRead::Line;
}

void reportLine(int number, const char* why) {
    fprintf(stderr, "%s line %d: %s; line skipped\n", BAN_FILE_NAME, number, why);
    ryLog(LOG_SOCKET, "ERROR : %s line %d skipped : %s", BAN_FILE_NAME, number, why);
}

// At most 40 characters of the bad word are quoted back, so the reason fits in why.
void failRange(CommandReply& reply, const char* word) {
    char why[128];
    TextOut out = ryTextOut(why, sizeof why);
    ryTextAppend(out, "bad address or range ");
    ryTextAppendQuoted(out, word, 40);
    ryTextAppend(out, " (IPv4 A.B.C.D or A.B.C.D/0-32)");
    ryCommandFail(reply, why);
}

// The range word of a command, parsed; fails the reply otherwise.
bool takeRange(const char*& rest, CommandReply& reply, const char* usage, uint32_t* network, uint8_t* prefix) {
    char word[64];
    rest = ryTextNextWord(rest, word, sizeof word);
    if (!word[0]) {
        ryCommandFail(reply, usage);
        return false;
    }
    if (!ryBanParseRange(word, network, prefix)) {
        failRange(reply, word);
        return false;
    }
    return true;
}
}  // namespace

// Empties the table only; the file is untouched.
void ryBanReset() { tableCount = 0; }
// Counts expired entries that dropExpired has not yet removed; ryBanCountInForce leaves them out.
int ryBanCount() { return tableCount; }
int ryBanCountInForce() {
    int64_t now = ryCalendarNow();
    int n = 0;
    for (int i = 0; i < tableCount; ++i) n += inForce(table[i], now);
    return n;
}
const Ban* ryBanAt(int index) { return index >= 0 && index < tableCount ? &table[index] : nullptr; }

bool ryBanParseRange(const char* text, uint32_t* network, uint8_t* prefix) {
    char address[INET_ADDRSTRLEN];
    const char* slash = strchr(text, '/');
    size_t n = slash ? static_cast<size_t>(slash - text) : strlen(text);
    if (n == 0 || n >= sizeof address) return false;
    std::memcpy(address, text, n);
    address[n] = 0;
    in_addr a;
    if (inet_pton(AF_INET, address, &a) != 1) return false;
    int64_t bits = 32;
    // The prefix text must be one or two digits up to 32: "/032" and an empty "/" both fail.
    if (slash && (strlen(slash + 1) > 2 || !parseCount(slash + 1, &bits) || bits > 32)) return false;
    *prefix = static_cast<uint8_t>(bits);
    *network = ntohl(a.s_addr) & maskOf(*prefix);
    return true;
}

// The last character is the unit and the rest the count; n between 2 and 16 leaves at least one
// digit and fits the digits buffer with its zero. "12h" gives 43200, while "0d" fails because a
// count of zero is refused.
bool ryBanParseDuration(const char* text, int64_t* seconds) {
    size_t n = strlen(text);
    if (n < 2 || n > 16) return false;
    int64_t unit = 0;
    switch (text[n - 1]) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return false;
    }
    char digits[16];
    std::memcpy(digits, text, n - 1);
    digits[n - 1] = 0;
    int64_t count = 0;
    if (!parseCount(digits, &count) || count == 0 || count > DURATION_MAX / unit) return false;
    *seconds = count * unit;
    return true;
}

// Fields are range, expiry, time set and the rest as reason. On failure ban may be partly filled
// and why names the first bad field.
bool ryBanParseLine(const char* line, Ban* ban, const char** why) {
    char word[64];
    const char* p = ryTextNextWord(line, word, sizeof word);
    if (!ryBanParseRange(word, &ban->network, &ban->prefix)) {
        *why = "bad address or range";
        return false;
    }
    p = ryTextNextWord(p, word, sizeof word);
    if (!parseCount(word, &ban->expiresAt)) {
        *why = "bad expiry time";
        return false;
    }
    p = ryTextNextWord(p, word, sizeof word);
    if (!parseCount(word, &ban->setAt)) {
        *why = "bad time set";
        return false;
    }
    if (!ryTextTakeRest(p, ban->reason, sizeof ban->reason)) {
        *why = "reason longer than 200 characters";
        return false;
    }
    return true;
}

// Returns -1 and leaves the table as it was when the file can't be read, 0 with an empty table
// when it is missing, otherwise the count of skipped lines. Entries are written into the table as
// they are read; tableCount is set only at the end.
int ryBanLoad() {
    // Read on the loop at every reload: a FIFO or a device there must not
    // hold it.
    FILE* f = nullptr;
    ContentOpen opened = ryFilesOpenRegular(BAN_FILE_NAME, &f);
    if (opened != ContentOpen::Ok) {
        if (opened == ContentOpen::NotRegular || errno != ENOENT) {
            fprintf(stderr, "ERROR: can't read %s\n", BAN_FILE_NAME);
            ryLog(LOG_SOCKET, "ERROR : can't read %s", BAN_FILE_NAME);
            return -1;
        }
        tableCount = 0;
        return 0;
    }
    char line[LINE_MAX];
    int count = 0, malformed = 0, number = 0;
    for (;;) {
        LineRead read = readLine(f, line);
        if (read == LineRead::End) break;
        ++number;
        const char* why = nullptr;
        Ban ban;
        if (read == LineRead::TooLong) {
            why = "line too long";
        } else if (read == LineRead::ZeroByte) {
            why = "zero byte in the line";
        } else {
            const char* text = ryTextSkipBlanks(line);
            // Blank and comment lines are skipped without being counted as malformed, while number
            // still counts them so reported line numbers match the file.
            if (!*text || *text == '#') continue;
            // A valid line after BAN_MAX bans is reported and counted as malformed instead of
            // growing the table.
            if (ryBanParseLine(text, &ban, &why) && count == BAN_MAX) why = "more than 256 bans";
        }
        if (why) {
            reportLine(number, why);
            ++malformed;
            continue;
        }
        table[count++] = ban;
    }
    fclose(f);
    tableCount = count;
    return malformed;
}

// Returns the first ban in force that covers the address, in table order; the pointer lasts only
// until the table changes.
const Ban* ryBanFind(uint32_t address) {
    int64_t now = ryCalendarNow();
    for (int i = 0; i < tableCount; ++i)
        if (inForce(table[i], now) && covers(table[i], address)) return &table[i];
    return nullptr;
}

// Returns the number of kicked live clients only; closed waiting connections are not counted.
int ryBanEnforce() {
    int removed = 0;
    for (SlotHeader* s = clientPool.firstUsed; s; s = s->nextSlot) {
        auto* client = reinterpret_cast<Client*>(s);
        if (!ryClientIsLive(client)) continue;
        const Ban* ban = ryBanFind(client->peerAddress);
        if (!ban) continue;
        ryKickClient(client, ban->reason);
        ++removed;
    }
    // Not logged in yet, so nobody to tell: the connection is only closed,
    // and the waiting service lets the entry go.
    for (int i = 0; i < waitingCount; ++i)
        if (waitingTable[i].channel.socket != -1 && ryBanFind(waitingTable[i].peerAddress))
            ryWaitingClose(&waitingTable[i], DISCONNECT_KICKED);
    return removed;
}

// Nothing is kicked or logged when the file can't be read; ryBanLoad has already reported it.
void ryBanReloadFile() {
    if (ryBanLoad() < 0) return;
    ryBanEnforce();
    ryLog(LOG_SOCKET, "%s reloaded : %d bans.", BAN_FILE_NAME, tableCount);
}

// Banning a range that already has an entry replaces it, resetting its time set and expiry. The
// ban is enforced even when saving fails; the reply then fails but says the ban holds.
void ryBanCommand(const char* rest, CommandReply& reply) {
    constexpr const char* usage = "usage: ban ADDRESS[/PREFIX] [DURATION] [REASON]";
    Ban ban = {};
    if (!takeRange(rest, reply, usage, &ban.network, &ban.prefix)) return;
    char word[64];
    const char* after = ryTextNextWord(rest, word, sizeof word);
    int64_t duration = 0;
    if (word[0] >= '0' && word[0] <= '9') {
        if (!ryBanParseDuration(word, &duration)) {
            ryCommandFail(reply, "bad duration (a number and s, m, h, d or w, like 30m, 12h, 7d)");
            return;
        }
        rest = after;
    }
    if (!ryTextTakeRest(rest, ban.reason, sizeof ban.reason)) {
        ryCommandFail(reply, "a reason has at most 200 characters");
        return;
    }
    ban.setAt = ryCalendarNow();
    ban.expiresAt = duration ? ban.setAt + duration : 0;
    // Expired entries are dropped before the full check so they free room for this ban.
    dropExpired();
    int at = findExact(ban.network, ban.prefix);
    if (at < 0) {
        if (tableCount == BAN_MAX) {
            ryCommandFail(reply, "the ban table is full (256 bans)");
            return;
        }
        at = tableCount++;
    }
    table[at] = ban;
    bool saved = save();
    int removed = ryBanEnforce();

    char answer[160];
    TextOut out = ryTextOut(answer, sizeof answer);
    ryTextAppend(out, "Banned ");
    appendRange(out, ban);
    if (ban.expiresAt) {
        ryTextAppend(out, " until ");
        ryTextAppendTime(out, ban.expiresAt);
    } else {
        ryTextAppend(out, " without end");
    }
    ryTextAppend(out, "; %d player%s removed.", removed, removed == 1 ? "" : "s");
    ryLog(LOG_SOCKET, "%s", answer);
    if (!saved) {
        ryTextAppend(out, " The ban holds, but %s could not be written.", BAN_FILE_NAME);
        ryCommandFail(reply, answer);
        return;
    }
    ryCommandEmit(reply, answer);
}

// Takes exactly one range; anything after it fails with the usage text.
void ryBanCommandUnban(const char* rest, CommandReply& reply) {
    constexpr const char* usage = "usage: unban ADDRESS[/PREFIX]";
    uint32_t network = 0;
    uint8_t prefix = 0;
    if (!takeRange(rest, reply, usage, &network, &prefix)) return;
    if (!ryTextIsBlank(rest)) {
        ryCommandFail(reply, usage);
        return;
    }
    Ban wanted = {};
    wanted.network = network;
    wanted.prefix = prefix;
    char range[32];
    TextOut r = ryTextOut(range, sizeof range);
    appendRange(r, wanted);
    dropExpired();
    int at = findExact(network, prefix);
    char answer[128];
    if (at < 0) {
        snprintf(answer, sizeof answer, "no ban on %s", range);
        ryCommandFail(reply, answer);
        return;
    }
    // The last entry fills the gap, so table order is not kept.
    table[at] = table[--tableCount];
    snprintf(answer, sizeof answer, "Unbanned %s.", range);
    ryLog(LOG_SOCKET, "%s", answer);
    if (!save()) {
        snprintf(answer, sizeof answer, "unbanned %s, but %s could not be written", range, BAN_FILE_NAME);
        ryCommandFail(reply, answer);
        return;
    }
    ryCommandEmit(reply, answer);
}

// The text form emits one line per ban in force; the JSON form builds one document and emits it
// once. A ban without end shows as never or null.
void ryBanCommandList(const char* rest, CommandReply& reply) {
    bool json = false;
    if (!ryTextJsonOption(rest, &json)) {
        ryCommandFail(reply, "usage: bans [--json]");
        return;
    }
    int64_t now = ryCalendarNow();
    static char document[64 + BAN_MAX * 2 * BAN_LINE_MAX];
    char line[2 * BAN_LINE_MAX];
    TextOut all = ryTextOut(document, sizeof document);
    if (json) ryTextAppend(all, "{\"bans\":[");
    int shown = 0;
    for (int i = 0; i < tableCount; ++i) {
        const Ban& ban = table[i];
        if (!inForce(ban, now)) continue;
        // In JSON mode out is a copy of all, and all = out below carries the grown length back;
        // text mode writes each ban into line afresh.
        TextOut out = json ? all : ryTextOut(line, sizeof line);
        if (json) ryTextAppend(out, "%s{\"range\":\"", shown ? "," : "");
        appendRange(out, ban);
        ryTextAppend(out, json ? "\",\"expires\":" : " expires=");
        if (ban.expiresAt) {
            if (json) ryTextAppend(out, "\"");
            ryTextAppendTime(out, ban.expiresAt);
            if (json) ryTextAppend(out, "\"");
        } else {
            ryTextAppend(out, json ? "null" : "never");
        }
        ryTextAppend(out, json ? ",\"setAt\":\"" : " set=");
        ryTextAppendTime(out, ban.setAt);
        ryTextAppend(out, json ? "\",\"reason\":" : " reason=");
        ryTextAppendQuoted(out, ban.reason);
        if (json) {
            ryTextAppend(out, "}");
            all = out;
        } else {
            ryCommandEmit(reply, line);
        }
        ++shown;
    }
    if (json) {
        ryTextAppend(all, "]}");
        ryCommandEmit(reply, document);
    } else if (shown == 0) {
        ryCommandEmit(reply, "No bans.");
    }
}

// On a read failure the table is left as it was; otherwise the reply gives the ban count, skipped
// lines and removed players.
void ryBanCommandReload(const char* rest, CommandReply& reply) {
    if (!ryTextIsBlank(rest)) {
        ryCommandFail(reply, "usage: reload");
        return;
    }
    int malformed = ryBanLoad();
    if (malformed < 0) {
        char why[96];
        snprintf(why, sizeof why, "can't read %s; the bans stay as they were", BAN_FILE_NAME);
        ryCommandFail(reply, why);
        return;
    }
    int removed = ryBanEnforce();
    char answer[160];
    snprintf(answer, sizeof answer, "%s reloaded: %d ban%s, %d malformed line%s skipped, %d player%s removed.",
             BAN_FILE_NAME, tableCount, tableCount == 1 ? "" : "s", malformed, malformed == 1 ? "" : "s", removed,
             removed == 1 ? "" : "s");
    ryLog(LOG_SOCKET, "%s", answer);
    ryCommandEmit(reply, answer);
}
