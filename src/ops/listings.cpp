/*
 * Serves the operator's listings of players and rooms, either as key=value lines or as one JSON
 * document. Each command reads its --json option, builds a Listing, and for each entry passes a
 * writer lambda. The entry writers use Fields and Record, which write the same fields in either
 * form. Plain entries are emitted one reply at a time through a shared line buffer. JSON entries
 * build up in one file-static document that finish emits, or refuses when it overflowed. Every 32
 * entries the listing relays waiting datagrams, so a long listing does not hold up racing traffic.
 */
#include "ops/listings.h"

#include <arpa/inet.h>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "clients/client.h"
#include "clients/waiting.h"
#include "console/config.h"
#include "core/clock.h"
#include "game/game.h"
#include "game/relay.h"
#include "ops/text.h"

namespace {
// File-static buffers: line is reused for each plain entry, and document holds the whole JSON
// answer, so one listing at a time uses them.
constexpr size_t LINE_SIZE = 4096;
char document[LISTING_DOCUMENT_MAX];
char line[LINE_SIZE];

// Indexed by clientState; nameOf returns "?" for any value past the end.
constexpr const char* CLIENT_STATE_NAMES[] = {"Available", "Disconnecting", "Connected", "Chating", "Game room",
                                              "Ready",     "Loading",       "Waiting",   "Playing", "Ending"};
constexpr const char* ROOM_STATE_NAMES[] = {"Choosing", "Loading", "Running", "Results"};

template <size_t N>
const char* nameOf(const char* const (&names)[N], unsigned value) {
    return value < N ? names[value] : "?";
}

// One record's fields in either form: "key=value" separated by blanks, or
// JSON members separated by commas. Strings are quoted the same way in both.
struct Fields {
    TextOut& out;
    bool json;
    bool first = true;

    void key(const char* name) {
        // The first key gets no separator and later keys get one. For example, JSON gives
        // "id":3,"name":"x" and plain gives id=3 name="x".
        if (json)
            ryTextAppend(out, "%s\"%s\":", first ? "" : ",", name);
        else
            ryTextAppend(out, "%s%s=", first ? "" : " ", name);
        first = false;
    }
    void number(const char* name, long long value) {
        key(name);
        ryTextAppend(out, "%lld", value);
    }
    // length bounds how much of value is quoted; callers pass the size of fixed name fields.
    void text(const char* name, const char* value, size_t length = SIZE_MAX) {
        key(name);
        ryTextAppendQuoted(out, value, length);
    }
    // A list of records: "[...]" in both forms, separated by ", " or ",".
    void listOpen(const char* name) {
        key(name);
        ryTextAppend(out, "[");
    }
    // Pass true for the first item so that no separator comes before it.
    void listItem(bool firstItem) {
        if (!firstItem) ryTextAppend(out, json ? "," : ", ");
    }
    void listClose() { ryTextAppend(out, "]"); }
};

// A nested record: braces in JSON, nothing around it in plain lines.
struct Record {
    Fields fields;
    Record(TextOut& out, bool json) : fields{out, json} {
        if (json) ryTextAppend(out, "{");
    }
    ~Record() {
        if (fields.json) ryTextAppend(fields.out, "}");
    }
};

void appendRoom(Fields& f, const Client* client) {
    const SlotHeader* room = client->room;
    // The kind comes from which pool owns the slot. A room pointer in neither pool is shown as no
    // room.
    const char* kind = !room ? nullptr : ryPoolOwns(&chatPool, room) ? "chat" : ryPoolOwns(&gamePool, room) ? "game" : nullptr;
    f.key("room");
    if (!kind) {
        // JSON shows null and plain lines show none.
        ryTextAppend(f.out, f.json ? "null" : "none");
        return;
    }
    if (f.json) {
        Record r(f.out, true);
        r.fields.text("kind", kind);
        r.fields.number("id", room->id);
        r.fields.text("name", room->name, sizeof room->name);
        return;
    }
    // The plain form is kind:id:"name", for example game:4:"Track".
    ryTextAppend(f.out, "%s:%u:", kind, room->id);
    ryTextAppendQuoted(f.out, room->name, sizeof room->name);
}

void appendPlayer(TextOut& out, bool json, const Client* client, int64_t now) {
    Record r(out, json);
    Fields& f = r.fields;
    f.number("id", client->header.id);
    f.text("name", client->header.name, sizeof client->header.name);
    if (json) {
        // JSON keeps address and port as separate members, while the plain form joins them as
        // address:port.
        f.text("address", rySocketAddrText(client->peerAddress));
        f.number("port", ntohs(client->tcpPort));
    } else {
        f.key("address");
        ryTextAppend(out, "%s:%u", rySocketAddrText(client->peerAddress), ntohs(client->tcpPort));
    }
    f.number("udp", client->udpPort);
    f.text("state", nameOf(CLIENT_STATE_NAMES, client->clientState));
    appendRoom(f, client);
    // Both values are calendar seconds, and now is taken once for the whole listing.
    f.number("connectedSeconds", now - client->loginTime);
    // The difference is taken first and then cut to 32 bits.
    f.number("quietMs", static_cast<uint32_t>(serverTime - client->lastHeardTime));
}

// A room's members; `more` adds a game room's fields of each.
template <typename Room, typename More>
void appendMembers(Fields& f, const Room* room, More more) {
    // The callback adds fields to each member's record before its brace closes.
    f.listOpen("members");
    for (int k = 0; k < room->memberCount; ++k) {
        f.listItem(k == 0);
        Record m(f.out, f.json);
        m.fields.number("id", room->members[k]->header.id);
        m.fields.text("name", room->members[k]->header.name, sizeof room->members[k]->header.name);
        more(m.fields, k);
    }
    f.listClose();
}

void appendChat(TextOut& out, bool json, const ChatRoom* room) {
    Record r(out, json);
    r.fields.number("id", room->header.id);
    r.fields.text("name", room->header.name, sizeof room->header.name);
    // Chat members carry only their id and name.
    appendMembers(r.fields, room, [](Fields&, int) {});
}

void appendGame(TextOut& out, bool json, const GameRoom* room) {
    Record r(out, json);
    Fields& f = r.fields;
    f.number("id", room->header.id);
    f.text("name", room->header.name, sizeof room->header.name);
    f.text("state", nameOf(ROOM_STATE_NAMES, room->roomState));
    f.number("race", room->raceNumber);
    // Vehicle and points are indexed by the member's position k, the same index as members.
    appendMembers(f, room, [room](Fields& m, int k) {
        m.number("vehicle", room->vehicle[k]);
        m.number("points", room->points[k]);
    });
}

void appendInfo(TextOut& out, bool json, const InfoChatRoom* room) {
    Record r(out, json);
    Fields& f = r.fields;
    f.number("id", room->id);
    f.text("name", room->name, sizeof room->name);
    // A language index of 5 or more shows as "?" instead of reading past LANGUAGE_CODES.
    f.text("language", room->language < 5 ? LANGUAGE_CODES[room->language] : "?");
    f.text("file", room->fileName, sizeof room->fileName);
    f.number("lines", room->lineCount);
}

// Serves one listing: in JSON every entry goes into one document; in plain
// form each entry is its own line, prefixed by `plainPrefix`.
constexpr int ENTRIES_PER_SLICE = 32;

class Listing {
public:
    // In JSON the document opens with a brace, and finish closes it.
    Listing(CommandReply& reply, bool json) : reply_(reply), json_(json), doc_(ryTextOut(document, sizeof document)) {
        if (json_) ryTextAppend(doc_, "{");
    }
    // Starts a JSON array member; in plain form nothing.
    void section(const char* name) {
        if (!json_) return;
        // The first section writes only its name and bracket; later ones first close the previous
        // array, giving {"chats":[...],"games":[. entries_ is reset so that a section's first
        // entry gets no comma.
        ryTextAppend(doc_, "%s\"%s\":[", sections_++ ? "]," : "", name);
        entries_ = 0;
    }
    template <typename Write>
    void entry(const char* plainPrefix, Write write) {
        // A full server's listing takes milliseconds; datagrams that come
        // meanwhile are relayed between slices instead of after it.
        if (++written_ % ENTRIES_PER_SLICE == 0) ryGameUdpRelayWaiting();
        if (json_) {
            if (entries_++) ryTextAppend(doc_, ",");
            write(doc_);
            return;
        }
        TextOut out = ryTextOut(line, sizeof line);
        ryTextAppend(out, "%s", plainPrefix);
        write(out);
        ryCommandEmit(reply_, line);
    }
    // The closing record: in JSON further members of the document, in plain
    // form one last line.
    template <typename Write>
    void finish(Write write) {
        // The plain form emits a last line only if the writer wrote something, so rooms, whose
        // writer is empty, ends without one.
        if (!json_) {
            TextOut out = ryTextOut(line, sizeof line);
            write(out);
            if (out.length) ryCommandEmit(reply_, line);
            return;
        }
        if (sections_) ryTextAppend(doc_, "]");
        // The closing members follow the last array's bracket, so a writer starts with a comma, as
        // players does with ,"count".
        TextOut tail = doc_;
        write(tail);
        doc_ = tail;
        ryTextAppend(doc_, "}");
        // An overflowed document is refused whole, never emitted as broken JSON.
        if (doc_.overflow)
            ryCommandFail(reply_, "the listing does not fit its buffer; ask without --json");
        else
            ryCommandEmit(reply_, document);
    }

private:
    CommandReply& reply_;
    bool json_;
    TextOut doc_;
    int sections_ = 0;
    int entries_ = 0;
    int written_ = 0;
};

// On a bad option the usage text is sent as the failure, and the caller stops.
bool takeJsonOption(const char* rest, CommandReply& reply, const char* usage, bool* json) {
    if (ryTextJsonOption(rest, json)) return true;
    ryCommandFail(reply, usage);
    return false;
}
}  // namespace

void ryListingPlayers(const char* rest, CommandReply& reply) {
    bool json = false;
    if (!takeJsonOption(rest, reply, "usage: players [--json]", &json)) return;
    // now is taken once, so every player's connectedSeconds is measured from the same moment.
    int64_t now = ryCalendarNow();
    int count = 0;
    Listing listing(reply, json);
    listing.section("players");
    for (SlotHeader* s = clientPool.firstUsed; s; s = s->nextSlot) {
        auto* client = reinterpret_cast<const Client*>(s);
        // Used slots whose client is not live are neither listed nor counted.
        if (!ryClientIsLive(client)) continue;
        ++count;
        listing.entry("", [&](TextOut& out) { appendPlayer(out, json, client, now); });
    }
    listing.finish([&](TextOut& out) {
        if (json)
            ryTextAppend(out, ",\"count\":%d,\"waiting\":%d", count, waitingCount);
        else
            ryTextAppend(out, "players=%d waiting=%d", count, waitingCount);
    });
}

void ryListingRooms(const char* rest, CommandReply& reply) {
    bool json = false;
    if (!takeJsonOption(rest, reply, "usage: rooms [--json]", &json)) return;
    Listing listing(reply, json);
    listing.section("chats");
    for (SlotHeader* s = chatPool.firstUsed; s; s = s->nextSlot)
        listing.entry("chat ", [&](TextOut& out) { appendChat(out, json, reinterpret_cast<const ChatRoom*>(s)); });
    listing.section("games");
    for (SlotHeader* s = gamePool.firstUsed; s; s = s->nextSlot)
        listing.entry("game ", [&](TextOut& out) { appendGame(out, json, reinterpret_cast<const GameRoom*>(s)); });
    listing.section("infos");
    // Info rooms are walked by index through ryInfoChatAt, not through a pool's used list.
    for (int i = 0; i < ryInfoChatCount(); ++i)
        listing.entry("info ", [&](TextOut& out) { appendInfo(out, json, ryInfoChatAt(i)); });
    // Rooms has no closing record, so in plain form no final line is sent.
    listing.finish([](TextOut&) {});
}
