// What the operator can see of the players and rooms: one line per player or
// room, or one JSON document on one line with the same fields. Built in
// buffers set aside once; nothing is allocated while a listing is served.
#pragma once
#include "console/commands.h"

// Room for the JSON document of a listing (several thousand players).
constexpr size_t LISTING_DOCUMENT_MAX = 4u << 20;

// players [--json]: id, name, address:port, UDP port, state, room, seconds
// since the login, milliseconds since the last sign of life; then the count
// of players and of connections that have not logged in yet.
void ryListingPlayers(const char* rest, CommandReply& reply);
// rooms [--json]: chat rooms with their members, game rooms with their
// state, race number and members (vehicle, points), info chat rooms with
// their language, file and line count.
void ryListingRooms(const char* rest, CommandReply& reply);
