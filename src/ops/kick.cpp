/*
 * Removes a player at the operator's request. ryKickCommand reads a target and an optional reason,
 * finds a live client by "#ID" or by name, composes its reply and hands the client to
 * ryKickClient. ryKickClient logs the removal, builds a server text message and sends it as the
 * client's last message with the kicked cause.
 */
#include "ops/kick.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clients/client.h"
#include "core/log.h"
#include "ops/text.h"

void ryKickClient(Client* client, const char* reason) {
    // A client that is not live is ignored: nothing is logged, sent or counted.
    if (!ryClientIsLive(client)) return;
    char text[SERVER_TEXT_LENGTH];
    // snprintf cuts the text at SERVER_TEXT_LENGTH, so a long reason can lose its end.
    if (reason && *reason)
        snprintf(text, sizeof text, "%s Reason: %s", KICK_TEXT, reason);
    else
        snprintf(text, sizeof text, "%s", KICK_TEXT);
    ryLog(LOG_CLIENT, "KICK : Client '%s' (ID=%d) removed by the operator.", client->header.name, client->header.id);
    // Counted as kicked even when the text cannot be sent.
    uint8_t msg[SERVER_TEXT_LENGTH];
    ryClientBuildServerText(msg, text);
    ryClientSendLast(client, msg, DISCONNECT_KICKED);
}

namespace {
// The live client named by `target`: "#ID", or a name compared without
// regard to case as logins compare them. None when no live client matches.
Client* findTarget(const char* target) {
    if (target[0] == '#') {
        char* end = nullptr;
        unsigned long id = strtoul(target + 1, &end, 10);
        // Rejects "#" with no digits, trailing characters ("#12x"), ID 0 and values above 32 bits.
        if (end == target + 1 || *end || id == 0 || id > UINT32_MAX) return nullptr;
        Client* client = ryClientFind(static_cast<uint32_t>(id));
        return ryClientIsLive(client) ? client : nullptr;
    }
    // Names longer than 15 characters are refused before the client walk begins.
    if (strlen(target) > 15) return nullptr;
    for (SlotHeader* s = clientPool.firstUsed; s; s = s->nextSlot) {
        auto* client = reinterpret_cast<Client*>(s);
        if (ryClientIsLive(client) && ryNameEquals(s->name, target)) return client;
    }
    return nullptr;
}
}  // namespace

void ryKickCommand(const char* rest, CommandReply& reply) {
    char target[64];
    const char* after = ryTextNextWord(rest, target, sizeof target);
    if (!target[0]) {
        ryCommandFail(reply, "usage: kick NAME|#ID [REASON]");
        return;
    }
    char reason[KICK_REASON_MAX + 1];
    // Fails when the rest of the line does not fit in 201 bytes, meaning a reason over 200
    // characters.
    if (!ryTextTakeRest(after, reason, sizeof reason)) {
        ryCommandFail(reply, "a reason has at most 200 characters");
        return;
    }
    Client* client = findTarget(target);
    if (!client) {
        char why[128];
        TextOut out = ryTextOut(why, sizeof why);
        ryTextAppend(out, "no player ");
        ryTextAppendQuoted(out, target);
        ryCommandFail(reply, why);
        return;
    }
    // The reply is composed before ryKickClient runs, so the name and ID are read before the
    // client is let go. The name is capped at 16 bytes.
    char answer[96];
    TextOut out = ryTextOut(answer, sizeof answer);
    ryTextAppend(out, "Removed ");
    ryTextAppendQuoted(out, client->header.name, 16);
    ryTextAppend(out, " (ID=%u).", client->header.id);
    ryKickClient(client, reason);
    ryCommandEmit(reply, answer);
}
