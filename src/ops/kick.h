// Removing a player by the operator's hand: one server text telling why, then
// the same way out as a lost connection, so its rooms hear of it as usual.
#pragma once
#include "console/commands.h"

struct Client;

constexpr const char* KICK_TEXT = "You have been removed from the server.";
constexpr size_t KICK_REASON_MAX = 200;

// Sends KICK_TEXT (with " Reason: REASON" when a reason is given) and
// disconnects the client. The text is queued ahead of the close, which sends
// what is queued before it shuts the connection.
void ryKickClient(Client* client, const char* reason);

// kick NAME|#ID [REASON]
void ryKickCommand(const char* rest, CommandReply& reply);
