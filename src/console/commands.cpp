/*
 * Turns an operator's command line into a call of the matching row in a fixed table, and sends the
 * answer through the caller's CommandReply. ryCommandRun finds the row by the line's first word,
 * checks the rest of the line against the shape of the row's `arguments`, and then passes that
 * rest to the row's handler. Handlers send output with ryCommandEmit and report failure with
 * ryCommandFail, which sets `failed` and copies the reason. ryCommandRun clears both before each
 * run, so one reply can serve many lines. The same synopsis text builds both usage errors and the
 * help list.
 */
#include "console/commands.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "console/actions.h"
#include "console/config.h"
#include "ops/bans.h"
#include "ops/kick.h"
#include "ops/listings.h"
#include "ops/text.h"

namespace {

// Returns the first space, tab or terminator at or after `p`; when `p` is already at one, it comes
// back unchanged.
const char* wordEnd(const char* p) {
    while (*p && *p != ' ' && *p != '\t') ++p;
    return p;
}

// Strips blanks after the end of `text` in place.
void trimEnd(char* text) {
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = 0;
}

// How a row is typed: its name before each alternative of its arguments
// ("on | off" reads "timeout on | timeout off").
void synopsis(const OperatorCommand& row, char* out, size_t size) {
    size_t used = 0;
    auto add = [&](const char* text, size_t n) {
        int wrote = snprintf(out + used, size - used, "%.*s", static_cast<int>(n), text);
        // On truncation `used` stops at size - 1, the terminator. Later adds then have room for
        // the NUL only and move nothing. For example, with size 10 and 15 characters written,
        // `used` becomes 9.
        if (wrote > 0) used += static_cast<size_t>(wrote) < size - used ? static_cast<size_t>(wrote) : size - used - 1;
    };
    const char* alternative = row.arguments;
    for (;;) {
        add(row.name, strlen(row.name));
        // Splits only on " | " with its spaces. For "timeout" with "on | off", the first pass
        // gives "timeout on", then " | ", then "timeout off". Empty arguments give the name alone.
        const char* bar = strstr(alternative, " | ");
        size_t n = bar ? static_cast<size_t>(bar - alternative) : strlen(alternative);
        if (n > 0) {
            add(" ", 1);
            add(alternative, n);
        }
        if (!bar) return;
        add(" | ", 3);
        alternative = bar + 3;
    }
}

void failUsage(const char* name, CommandReply& reply) {
    // For a name that is not in the table, the usage stays just "usage: ".
    char usage[160] = "usage: ";
    if (const OperatorCommand* row = ryCommandFind(name))
        synopsis(*row, usage + strlen(usage), sizeof usage - strlen(usage));
    ryCommandFail(reply, usage);
}

void runMessage(const char* rest, CommandReply& reply) {
    char text[SERVER_TEXT_MAX + 1];
    // Expands the written line-break sequences into `text` before the action gets it.
    ryActionExpandBreaks(rest, text);
    ryCommandEmit(reply, ryActionServerText(text));
}

void runInfoChat(const char* rest, CommandReply& reply) {
    // Words longer than the buffers are cut, still long enough to meet the
    // action's own checks.
    char name[64];
    bool save = true;
    const char* after = ryTextNextWord(rest, name, sizeof name);
    // The flag counts only as the first word; anywhere later it is read as the name or the code.
    if (strcmp(name, "--no-save") == 0) {
        save = false;
        after = ryTextNextWord(after, name, sizeof name);
    }
    char code[16];
    after = ryTextNextWord(after, code, sizeof code);
    char fileName[INFO_CHAT_FILE_MAX + 2];
    // The rest of the line keeps its inner spaces, so a file name may hold blanks; only the
    // trailing ones are trimmed.
    snprintf(fileName, sizeof fileName, "%s", ryTextSkipBlanks(after));
    trimEnd(fileName);
    // An empty or unknown code becomes LANGUAGE_NONE, and the action judges it.
    int language = code[0] ? ryLanguageIndex(code, static_cast<uint32_t>(strlen(code))) : LANGUAGE_NONE;
    if (language < 0) language = LANGUAGE_NONE;

    InfoChatAnswer result;
    ryActionCreateInfoChat(name, fileName, language, save, &result);
    if (!result.created) {
        ryCommandFail(reply, result.box.text);
        return;
    }
    ryCommandEmit(reply, result.box.text);
    // The room stands, but the save that was asked for did not happen.
    if (result.saveFailed) ryCommandFail(reply, result.saveBox.text);
}

void runTimeout(const char* rest, CommandReply& reply) {
    char word[16];
    // Any word after the first gives usage, so "timeout on now" fails instead of running "on".
    if (!ryTextIsBlank(ryTextNextWord(rest, word, sizeof word)))
        failUsage("timeout", reply);
    else if (strcasecmp(word, "on") == 0)
        ryCommandEmit(reply, ryActionTimeoutOn());
    else if (strcasecmp(word, "off") == 0)
        ryCommandEmit(reply, ryActionTimeoutOff());
    else
        failUsage("timeout", reply);
}

void runStatus(const char*, CommandReply& reply) {
    // ryActionStatus fills five pointers; each is emitted as its own piece.
    const char* texts[5];
    ryActionStatus(texts);
    for (const char* text : texts) ryCommandEmit(reply, text);
}

void runQuit(const char*, CommandReply& reply) { ryCommandEmit(reply, ryActionQuit()); }

// One line per row, the help in a column after the widest synopsis; a help
// text's own line breaks continue in that column.
void runHelp(const char*, CommandReply& reply) {
    constexpr size_t SYNOPSIS_MAX = 80;
    // First pass: the widest synopsis sets the help column. A synopsis is cut to 79 characters by
    // its buffer.
    int column = 0;
    for (const OperatorCommand& row : ryCommandTable()) {
        char typed[SYNOPSIS_MAX];
        synopsis(row, typed, sizeof typed);
        int n = static_cast<int>(strlen(typed));
        if (n > column) column = n;
    }
    ryCommandEmit(reply, "Commands:");
    for (const OperatorCommand& row : ryCommandTable()) {
        char typed[SYNOPSIS_MAX];
        synopsis(row, typed, sizeof typed);
        char line[512];
        const char* help = row.help;
        const char* lineBreak = strchr(help, '\n');
        int helpLength = lineBreak ? static_cast<int>(lineBreak - help) : static_cast<int>(strlen(help));
        // The synopsis is padded to the column. Each continuation line pads an empty string the
        // same way, so all help lines start aligned.
        int used = snprintf(line, sizeof line, "  %-*s  %.*s", column, typed, helpLength, help);
        // Once snprintf reports more than the room left, `used` reaches the buffer size and no
        // further help lines are added.
        while (lineBreak && used > 0 && static_cast<size_t>(used) < sizeof line) {
            help = lineBreak + 1;
            lineBreak = strchr(help, '\n');
            helpLength = lineBreak ? static_cast<int>(lineBreak - help) : static_cast<int>(strlen(help));
            used += snprintf(line + used, sizeof line - static_cast<size_t>(used), "\n  %-*s  %.*s", column, "",
                             helpLength, help);
        }
        ryCommandEmit(reply, line);
    }
}

// A new command is one row here. `arguments` lists alternatives with " | ".
constexpr OperatorCommand COMMANDS[] = {
    {"message", "TEXT", runMessage, "the server text to every player (\\n for a line break)", true},
    {"infochat", "[--no-save] NAME LANG FILE", runInfoChat,
     "a new info chat room from a text file\n(LANG: en fr ge sp it; FILE: the rest of the line)", true},
    {"timeout", "on | off", runTimeout, "the in-race UDP timeout at its setting, or off", true},
    {"status", "", runStatus, "the five status texts", false},
    {"quit", "", runQuit, "orderly shutdown", true},
    {"players", "[--json]", ryListingPlayers,
     "logged-in players: id, name, address, UDP port, state, room, time connected, quiet time", false},
    {"rooms", "[--json]", ryListingRooms,
     "chat rooms, game rooms (state, race, members' vehicle and points), info chat rooms", false},
    {"kick", "NAME|#ID [REASON]", ryKickCommand,
     "removes a player: one server text, then disconnected as a lost connection", true},
    {"ban", "ADDRESS[/PREFIX] [DURATION] [REASON]", ryBanCommand,
     "bans an IPv4 range (DURATION like 30m 12h 7d 2w; none: no end) and removes its players", true},
    {"unban", "ADDRESS[/PREFIX]", ryBanCommandUnban, "lifts the ban on exactly that range", true},
    {"bans", "[--json]", ryBanCommandList, "bans in force: range, expiry, time set, reason", false},
    {"reload", "", ryBanCommandReload, "re-reads ZubServer.ban", true},
    {"help", "", runHelp, "this list", false},
};

}  // namespace

// The table's order is the order help prints.
std::span<const OperatorCommand> ryCommandTable() { return COMMANDS; }

const OperatorCommand* ryCommandFind(const char* line) {
    const char* word = ryTextSkipBlanks(line);
    // The lengths must be equal, so a prefix such as "stat" matches nothing. The case of the
    // letters is ignored.
    size_t n = static_cast<size_t>(wordEnd(word) - word);
    for (const OperatorCommand& row : COMMANDS)
        if (strlen(row.name) == n && strncasecmp(word, row.name, n) == 0) return &row;
    return nullptr;
}

bool ryCommandRun(const char* line, CommandReply& reply) {
    // Cleared here so that a reply used for an earlier failed line does not report failure again.
    reply.failed = false;
    reply.reason[0] = 0;
    const char* word = ryTextSkipBlanks(line);
    // A blank line emits nothing and succeeds.
    if (*word == 0) return true;
    const OperatorCommand* row = ryCommandFind(word);
    if (!row) {
        ryCommandFail(reply, "Unknown command; type help for the list.");
        return false;
    }
    // The text of a message starts after exactly one space, so that leading
    // spaces the operator typed are kept.
    const char* rest = wordEnd(word);
    // Only one space is skipped; a tab after the name stays in `rest`.
    if (*rest == ' ') ++rest;
    // A command that takes nothing refuses words after it, and one that needs
    // something refuses a line without it: either way the operator meant
    // something else than what would run.
    bool takesNothing = row->arguments[0] == 0;
    // The first character of `arguments` decides: empty takes nothing ("status x" fails), '['
    // makes everything optional ("players" alone runs), anything else is required ("timeout" alone
    // fails).
    bool needsSomething = row->arguments[0] != 0 && row->arguments[0] != '[';
    if ((takesNothing && !ryTextIsBlank(rest)) || (needsSomething && ryTextIsBlank(rest))) {
        failUsage(row->name, reply);
        return false;
    }
    row->run(rest, reply);
    // The result is the handler's own verdict, given through ryCommandFail.
    return !reply.failed;
}

void ryCommandEmit(CommandReply& reply, const char* text) {
    // Without `emit` the output is dropped, but a failure is still recorded in the reply.
    if (reply.emit) reply.emit(reply.context, text);
}

void ryCommandFail(CommandReply& reply, const char* reason) {
    reply.failed = true;
    // A reason longer than 511 characters is cut to fit `reason`.
    snprintf(reply.reason, sizeof reply.reason, "%s", reason);
}
