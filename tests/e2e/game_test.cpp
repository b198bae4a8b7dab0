// Game rooms over the wire: creation, the room description and list,
// joining and its refusals, leaving, settings, vehicles, kicks, and requests
// from clients that are already in a room.
#include <cstring>

#include "support/rooms.h"

namespace {

using namespace rooms;

using Settings = std::array<uint8_t, 4>;

// Builds the MSG_GAME_CREATED notice that clients other than the creator should get, 36 bytes with
// the room id as message id. The name takes the 16 bytes from 12, so language lands at 28 and
// maxPlayers at 29. Bytes 30 and 31 stay as buildMessage left them, and the four settings bytes
// fill 32..35. For example, the first test seats Alice with 0x0102 and expects language 2 here.
std::vector<uint8_t> gameCreated(uint32_t roomId, const std::string& name, uint8_t language, uint8_t maxPlayers,
                                 Settings settings) {
    auto m = buildMessage(MSG_GAME_CREATED, 36, roomId);
    putName(m, 12, name);
    m[28] = language;
    m[29] = maxPlayers;
    for (size_t i = 0; i < 4; ++i) m[32 + i] = settings[i];
    return m;
}

// One member's race result as the room's entry carries it. The all-zero default is what a member
// with no race, or a fresh joiner, is expected to show.
struct Result {
    uint32_t raceTime = 0;
    uint32_t bestLap = 0;
    float progressA = 0;
    float progressB = 0;
};

// One member entry of MSG_GAME_INFO as the room should show it.
struct Entry {
    // Borrowed from the test; the Player must outlive the entry, and only its id and name are
    // read.
    const Player* member;
    uint8_t vehicle = 0;
    uint8_t ready = 0;
    Result result = {};
};

// Expected MSG_GAME_INFO: a 12-byte header, then language, maxPlayers, member count and state at
// 12..15, and settings at 16..19. After that come 40-byte member entries from 20, and 180 = 20 + 4
// × 40 leaves room for four. The third entry (k = 2), for example, starts at 100 and its vehicle
// sits at 136.
std::vector<uint8_t> gameInfoMsg(uint32_t roomId, uint8_t language, uint8_t maxPlayers, uint8_t state,
                                 Settings settings, const std::vector<Entry>& entries) {
    auto m = buildMessage(MSG_GAME_INFO, 180, roomId);
    m[12] = language;
    m[13] = maxPlayers;
    // Slots past the count are left as buildMessage made them, so comparing whole messages also
    // checks that the server shows nothing of a former member there.
    m[14] = static_cast<uint8_t>(entries.size());
    m[15] = state;
    for (size_t i = 0; i < 4; ++i) m[16 + i] = settings[i];
    for (size_t k = 0; k < entries.size(); ++k) {
        const size_t at = 20 + 40 * k;
        // Entry layout: id at +0, the 16-byte name at +4, race time +20, best lap +24, the two
        // progress floats at +28 and +32, vehicle +36, ready +37.
        put32(m, at, entries[k].member->id);
        putName(m, at + 4, entries[k].member->name);
        const Result& r = entries[k].result;
        put32(m, at + 20, r.raceTime);
        put32(m, at + 24, r.bestLap);
        uint32_t bits;
        // memcpy moves the float's bit pattern into an integer so put32 writes the IEEE bits. A
        // numeric conversion would turn 1.5f into 1.
        std::memcpy(&bits, &r.progressA, 4);
        put32(m, at + 28, bits);
        std::memcpy(&bits, &r.progressB, 4);
        put32(m, at + 32, bits);
        m[at + 36] = entries[k].vehicle;
        m[at + 37] = entries[k].ready;
    }
    return m;
}

// One room of a MSG_GAME_LIST as the receiver reads it.
struct ListedGame {
    // The fields follow the order of the brace list in listedGames, so reordering them changes
    // which bytes fill which member.
    std::string name;
    uint32_t id;
    uint8_t maxPlayers;
    uint8_t state;
    uint8_t members;
    Settings settings;
    // Defaulted comparison lets EXPECT_EQ compare whole vectors of rooms; the operator<< below
    // prints a failing one readably.
    bool operator==(const ListedGame&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ListedGame& g) {
    return os << "{" << g.name << ", id " << g.id << ", max " << int(g.maxPlayers) << ", state " << int(g.state)
              << ", members " << int(g.members) << ", settings " << int(g.settings[0]) << "." << int(g.settings[1])
              << "." << int(g.settings[2]) << "." << int(g.settings[3]) << "}";
}
// Decodes a 232-byte MSG_GAME_LIST column by column. The count is at 12, then eight 16-byte names
// from 16, eight ids from 144, and maxPlayers/state pairs from 176. Member counts follow from 192
// and four settings bytes per room from 200, ending at 231. For room n = 1: name at 32, id at 148,
// max 178, state 179, members 193, settings 204..207.
std::vector<ListedGame> listedGames(const Message& m) {
    std::vector<ListedGame> games;
    // The cap of 8 keeps every read inside the 232 bytes even if the count field claims more.
    for (uint32_t n = 0; n < m.u32(12) && n < 8; ++n)
        games.push_back({m.text(16 + 16 * n, 16), m.u32(144 + 4 * n), m.u8(176 + 2 * n), m.u8(177 + 2 * n),
                         m.u8(192 + n), Settings{m.u8(200 + 4 * n), m.u8(201 + 4 * n), m.u8(202 + 4 * n),
                                                 m.u8(203 + 4 * n)}});
    return games;
}

// Builds a MSG_GAME_SETTINGS request. The length decides what it holds: 20 by default, 17 still
// carries maxPlayers at 16, and 16 ends right after the settings bytes, so the maxPlayers byte is
// absent.
std::vector<uint8_t> settingsMsg(Settings settings, uint8_t maxPlayers, uint16_t length = 20) {
    auto m = buildMessage(MSG_GAME_SETTINGS, length, 0);
    // The size check lets a length below 16 cut the settings bytes off instead of writing past the
    // vector.
    for (size_t i = 0; i < 4 && 12 + i < m.size(); ++i) m[12 + i] = settings[i];
    if (length > 16) m[16] = maxPlayers;
    // Bytes past maxPlayers get a position-dependent marker (0xA0 + index). A forwarded copy that
    // matches byte for byte shows the server passed the whole message on, tail included. Length 17
    // gets no marker bytes.
    for (size_t i = 17; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0xA0 + i);
    return m;
}

// A vehicle choice whose bytes after the vehicle, not read, stand out.
std::vector<uint8_t> markedVehicleMsg(uint8_t vehicle, uint16_t length = 16) {
    // The marker 0xB0 + index starts at byte 13, just after the vehicle. With length 12 the loop
    // writes nothing and the message holds no vehicle byte at all.
    auto m = vehicleMsg(vehicle, length);
    for (size_t i = 13; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0xB0 + i);
    return m;
}

// Fixture on top of RoomServer; the tests below use its seating and room helpers plus awaitState.
class GameRoomE2E : public RoomServer {
protected:
    // Reads until the room's MSG_GAME_STATE with `state` arrives.
    bool awaitState(Player& p, uint32_t roomId, uint8_t state, int timeoutMs = 3000) {
        Message m;
        // Gives up after 200 MSG_GAME_STATE messages that are for another room or another state,
        // or as soon as one await times out. A missing transition therefore ends in false, not in
        // a hang.
        for (int i = 0; i < 200; ++i) {
            if (!p.client.await(MSG_GAME_STATE, m, timeoutMs)) return false;
            // The state byte is read at 12; the comments below call state 1 Loading.
            if (m.id() == roomId && m.u8(12) == state) return true;
        }
        return false;
    }
};

// The creator gets only a 12-byte answer whose id is the new room; every other seated client gets
// the 36-byte notice.
TEST_F(GameRoomE2E, CreateAnswersCreatorAndAnnouncesToEveryoneElse) {
    Player a, b, c;
    ASSERT_TRUE(seat(a, "Alice", 0x0102));  // the room takes the low byte: 2
    ASSERT_TRUE(seat(b, "Bob"));
    ASSERT_TRUE(seat(c, "Carol"));
    const Settings settings = {0x01, 0x08, 0x00, 0x05};

    Message answer = ask(a, markedGameCreateMsg("Track", 4, settings), MSG_GAME_CREATE);
    EXPECT_EQ(answer.length(), 12);
    const uint32_t room = answer.id();
    // The first room of a fresh server gets id 1.
    EXPECT_EQ(room, 1u);
    // No MSG_GAME_CREATED reaches the creator itself.
    EXPECT_EQ(syncTags(a), Tags{});
    for (Player* p : {&b, &c}) {
        auto got = sync(*p);
        ASSERT_EQ(tagsOf(got), Tags{tag(MSG_GAME_CREATED, room, 36)}) << p->name;
        EXPECT_TRUE(sameBytes(got[0], gameCreated(room, "Track", 2, 4, settings))) << p->name;
    }
    // The new room shows its creator as its one member, state 0, with no vehicle, ready flag or
    // result.
    EXPECT_TRUE(sameBytes(gameInfo(b, room), gameInfoMsg(room, 2, 4, 0, settings, {{&a}})));

    // Same name in other letters: refused, nobody hears, nothing logged.
    EXPECT_EQ(ask(b, markedGameCreateMsg("tRACK", 4), MSG_GAME_CREATE).id(), 0u);
    for (Player* p : {&a, &b, &c}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
    // Asking about an unknown room, or about id 0, is answered with id 0 too.
    EXPECT_EQ(gameInfo(c, 99).id(), 0u);
    EXPECT_EQ(gameInfo(c, 0).id(), 0u);

    std::string log = readFile("ryZubServerGame.log");
    EXPECT_EQ(logLines(log, "New game room 'Track' \\(ID=1\\) created by client 'Alice' \\(ID=1\\) at "
                            "\\d\\d:\\d\\d:\\d\\d\\."),
              1)
        << log;
    // Counting every "New game room" line proves the refused duplicate logged nothing.
    EXPECT_EQ(logLines(log, "New game room .*"), 1) << log;
}

TEST_F(GameRoomE2E, JoinNotifiesMembersThenEveryoneThenDescribesTheRoomToTheJoiner) {
    Player a, b, c, d;
    ASSERT_TRUE(seat(a, "Alice", 3));
    ASSERT_TRUE(seat(b, "Bob"));
    ASSERT_TRUE(seat(c, "Carol"));
    ASSERT_TRUE(seat(d, "Dave"));
    const Settings settings = {4, 3, 2, 1};
    const uint32_t room = gameRoomOf({&a, &b}, "Track", 4, settings);
    ASSERT_NE(room, 0u);
    // Alice picks vehicle 5 before Dave joins, so the joiner's description must already carry it
    // in her entry.
    ASSERT_TRUE(a.client.send(markedVehicleMsg(5)));
    syncAll({&a, &b, &c, &d});

    ASSERT_TRUE(d.client.sendStandard(MSG_GAME_JOIN, room));
    auto joiner = sync(d);
    // The joiner first gets its join answer carrying the room id, then the full 180-byte
    // description, which lists it last.
    ASSERT_EQ(tagsOf(joiner), (Tags{tag(MSG_GAME_JOIN, room), tag(MSG_GAME_INFO, room, 180)}));
    EXPECT_TRUE(sameBytes(joiner[1], gameInfoMsg(room, 3, 4, 0, settings, {{&a, 5}, {&b}, {&d}})));
    for (Player* p : {&a, &b}) {
        auto got = sync(*p);
        // Existing members get a 28-byte MSG_GAME_JOIN carrying the joiner's id and name, then the
        // MSG_GAME_JOINED that everyone gets.
        ASSERT_EQ(tagsOf(got), (Tags{tag(MSG_GAME_JOIN, d.id, 28), tag(MSG_GAME_JOINED, room)})) << p->name;
        EXPECT_TRUE(sameBytes(got[0], joinNotice(MSG_GAME_JOIN, d.id, "Dave"))) << p->name;
    }
    // Carol, outside the room, hears only MSG_GAME_JOINED.
    EXPECT_EQ(syncTags(c), Tags{tag(MSG_GAME_JOINED, room)});
}

TEST_F(GameRoomE2E, ListGoesEightPerMessageNewestFirstWithItsColumns) {
    // Ten clients: nine create one room each and the tenth joins one.
    auto players = seatMany(10);
    EXPECT_EQ(listOf(*players[0], MSG_GAME_LIST).size(), 0u);  // no rooms: nothing sent
    // Ids come out 1..9 in creation order. maxPlayers cycles 2, 3, 4, and settings encode the
    // index: i = 4 gives "Game5", max 3, settings {4, 0x14, 0x24, 0x34}.
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(createGame(*players[i], "Game" + std::to_string(i + 1), static_cast<uint8_t>(2 + i % 3),
                             Settings{uint8_t(i), uint8_t(0x10 + i), uint8_t(0x20 + i), uint8_t(0x30 + i)}),
                  static_cast<uint32_t>(i + 1));
    ASSERT_TRUE(joinGame(*players[9], 2));  // Game2 gets a second member
    // Game4 is launched: Loading.
    ASSERT_TRUE(players[3]->client.send(launchMsg(1)));
    // Waiting for state 1 makes sure the list below is read after the launch took effect.
    ASSERT_TRUE(awaitState(*players[3], 4, 1));

    // Only Game4 (i = 3) shows state 1 and only Game2 (i = 1) shows two members; every other room
    // shows state 0 and one member.
    auto expected = [](int i) {
        return ListedGame{"Game" + std::to_string(i + 1),
                          static_cast<uint32_t>(i + 1),
                          static_cast<uint8_t>(2 + i % 3),
                          static_cast<uint8_t>(i == 3 ? 1 : 0),
                          static_cast<uint8_t>(i == 1 ? 2 : 1),
                          Settings{uint8_t(i), uint8_t(0x10 + i), uint8_t(0x20 + i), uint8_t(0x30 + i)}};
    };
    // Nine rooms need two lists: the first holds rooms 9 down to 2, the second only room 1.
    std::vector<ListedGame> newest, oldest = {expected(0)};
    for (int i = 8; i >= 1; --i) newest.push_back(expected(i));

    auto check = [&](const std::vector<Message>& lists, const std::string& who) {
        ASSERT_EQ(tagsOf(lists), (Tags{tag(MSG_GAME_LIST, 0, 232), tag(MSG_GAME_LIST, 0, 232)})) << who;
        EXPECT_EQ(lists[0].u32(12), 8u) << who;
        EXPECT_EQ(listedGames(lists[0]), newest) << who;
        EXPECT_EQ(lists[1].u32(12), 1u) << who;
        EXPECT_EQ(listedGames(lists[1]), oldest) << who;
    };
    // Draining player 9's earlier traffic first leaves only the list messages for listOf.
    sync(*players[9]);
    check(listOf(*players[9], MSG_GAME_LIST), "asked");
    // A client that logs in now gets the chat list and then this list.
    Player late;
    ASSERT_TRUE(seat(late, "Late"));
    // A login brings three messages: the chat list, then the two game lists in the same order as
    // when asked.
    ASSERT_EQ(late.atLogin.size(), 3u);
    EXPECT_EQ(tagOf(late.atLogin[0]), tag(MSG_CHAT_LIST, 0, 200));
    check({late.atLogin[1], late.atLogin[2]}, "at login");
}

TEST_F(GameRoomE2E, JoinIsRefusedWhenFullOrNotChoosing) {
    auto p = seatMany(9);
    Player &a = *p[0], &b = *p[1], &c = *p[2], &d = *p[3], &e = *p[4], &f = *p[5], &g = *p[6], &h = *p[7];
    const uint32_t duo = gameRoomOf({&a, &b}, "Duo", 2);
    ASSERT_NE(duo, 0u);
    // maxPlayers 9 is kept and shown, but four members fill the room.
    const uint32_t nine = gameRoomOf({&c, &d, &e, &f}, "Nine", 9);
    ASSERT_NE(nine, 0u);
    const uint32_t busy = createGame(g, "Busy", 4);
    ASSERT_TRUE(g.client.send(launchMsg(1)));
    ASSERT_TRUE(awaitState(g, busy, 1));
    syncAll(p);

    struct Case {
        const char* what;
        uint32_t room;
        uint8_t members;
    };
    // members is the count each room must still show after the refusal; 0 skips that check for the
    // room that does not exist.
    const Case cases[] = {{"full at maxPlayers 2", duo, 2}, {"four members, maxPlayers 9", nine, 4},
                          {"room Loading", busy, 1}, {"no such room", 77, 0}};
    for (const Case& k : cases) {
        // A refusal is a MSG_GAME_JOIN answer with id 0, and no other client may hear anything of
        // it.
        Message answer = askStandard(h, MSG_GAME_JOIN, k.room, MSG_GAME_JOIN);
        EXPECT_EQ(tagOf(answer), tag(MSG_GAME_JOIN, 0)) << k.what;
        for (auto& q : p) EXPECT_EQ(syncTags(*q), Tags{}) << k.what << ", " << q->name;
        if (k.members) {
            // p[8] asks, since it is in no room and none of the checks involve it.
            EXPECT_EQ(gameInfo(*p[8], k.room).u8(14), k.members) << k.what;
        }
    }
    Message info = gameInfo(h, nine);
    EXPECT_EQ(info.u8(13), 9);
    // The entries keep joining order: creator first, then the three joiners.
    EXPECT_TRUE(sameBytes(info, gameInfoMsg(nine, 0, 9, 0, {0, 0, 0, 0}, {{&c}, {&d}, {&e}, {&f}})));
    // The refused client is in no room: a room's text does not reach it.
    ASSERT_TRUE(a.client.send(chatTextMsg("hi", 0, 16)));
    sync(a);
    EXPECT_EQ(syncTags(b), Tags{tag(MSG_CHAT_TEXT, 0, 16)});
    EXPECT_EQ(syncTags(h), Tags{});
}

// Leaving closes the gap in all five member arrays; a joiner never shows a
// former member's race result.
TEST_F(GameRoomE2E, LeaveShiftsMembersWithTheirVehiclesResultsAndReadyFlags) {
    Player a, b, c, d;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d}));
    const Settings settings = {0, 0, 0, 2};
    const uint32_t room = gameRoomOf({&a, &b, &c}, "Track", 4, settings);
    ASSERT_NE(room, 0u);
    const uint8_t vehicles[3] = {5, 7, 11};
    Player* members[3] = {&a, &b, &c};
    // Each member picks a different vehicle so the shift after a leave can be traced by vehicle
    // number.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(members[k]->client.send(markedVehicleMsg(vehicles[k])));

    // One race so that every member has a result.
    const Result results[3] = {{90000, 29000, 1.5f, 2.25f}, {91000, 29500, 3.5f, 4.75f}, {95000, 30000, 0.5f, 8.0f}};
    // The launch moves every member to state 1. All loaded gives state 2, and all finished returns
    // the room to state 0.
    ASSERT_TRUE(a.client.send(launchMsg(3)));
    for (Player* m : members) ASSERT_TRUE(awaitState(*m, room, 1)) << m->name;
    for (Player* m : members) ASSERT_TRUE(m->client.sendStandard(MSG_RACE_LOADED, 0));
    for (Player* m : members) ASSERT_TRUE(awaitState(*m, room, 2)) << m->name;
    for (int k = 0; k < 3; ++k) {
        const Result& r = results[k];
        ASSERT_TRUE(members[k]->client.send(finishMsg(r.raceTime, r.bestLap, r.progressA, r.progressB)));
    }
    for (Player* m : members) ASSERT_TRUE(awaitState(*m, room, 0)) << m->name;
    // Only Bob sets ready, so a ready flag of 1 marks his entry after it moves.
    ASSERT_TRUE(b.client.sendStandard(MSG_PLAYER_READY, 0));
    syncAll({&a, &b, &c, &d});
    ASSERT_TRUE(sameBytes(gameInfo(d, room), gameInfoMsg(room, 0, 4, 0, settings,
                                                        {{&a, 5, 0, results[0]},
                                                         {&b, 7, 1, results[1]},
                                                         {&c, 11, 0, results[2]}})));

    // The leaver gets nothing. Remaining members get MSG_GAME_LEFT with the room id, then
    // MSG_GAME_LEAVE with the leaver's id. Outsiders get only the first.
    ASSERT_TRUE(a.client.sendStandard(MSG_GAME_LEAVE, 0));
    EXPECT_EQ(syncTags(a), Tags{});
    for (Player* p : {&b, &c})
        EXPECT_EQ(syncTags(*p), (Tags{tag(MSG_GAME_LEFT, room), tag(MSG_GAME_LEAVE, a.id)})) << p->name;
    EXPECT_EQ(syncTags(d), Tags{tag(MSG_GAME_LEFT, room)});
    // Bob and Carol move up one position each, carrying vehicle, ready flag and result with them.
    EXPECT_TRUE(sameBytes(gameInfo(d, room),
                          gameInfoMsg(room, 0, 4, 0, settings, {{&b, 7, 1, results[1]}, {&c, 11, 0, results[2]}})));

    // Position 2 still holds Carol's old result behind the count; Dave
    // joining there starts clean.
    ASSERT_TRUE(joinGame(d, room));
    EXPECT_TRUE(sameBytes(gameInfo(a, room), gameInfoMsg(room, 0, 4, 0, settings,
                                                        {{&b, 7, 1, results[1]}, {&c, 11, 0, results[2]}, {&d}})));

    // A member whose connection breaks is taken out with the same notices.
    syncAll({&a, &b, &c, &d});
    // A dropped connection gets the same notices as an explicit leave. untilTags reads up to the
    // given tag because the drop is noticed asynchronously.
    c.client.close();
    for (Player* p : {&b, &d})
        EXPECT_EQ(untilTags(*p, MSG_GAME_LEAVE, c.id), (Tags{tag(MSG_GAME_LEFT, room), tag(MSG_GAME_LEAVE, c.id)}))
            << p->name;
    // Alice is no longer a member, so she hears only the room-wide MSG_GAME_LEFT.
    EXPECT_EQ(untilTags(a, MSG_GAME_LEFT, room), Tags{tag(MSG_GAME_LEFT, room)});
    EXPECT_TRUE(sameBytes(gameInfo(a, room), gameInfoMsg(room, 0, 4, 0, settings, {{&b, 7, 1, results[1]}, {&d}})));
}

TEST_F(GameRoomE2E, LastMemberLeavingDeletesTheRoomForEveryone) {
    Player a, b, c;
    ASSERT_TRUE(seatAll({&a, &b, &c}));
    const uint32_t room = createGame(a, "Solo", 4);
    sync(b);
    sync(c);

    ASSERT_TRUE(a.client.sendStandard(MSG_GAME_LEAVE, 0));
    // With no member left, the leaver gets MSG_GAME_DELETED; everyone else gets MSG_GAME_LEFT
    // first, then MSG_GAME_DELETED.
    EXPECT_EQ(untilTags(a, MSG_GAME_DELETED, room), Tags{tag(MSG_GAME_DELETED, room)});
    for (Player* p : {&b, &c})
        EXPECT_EQ(untilTags(*p, MSG_GAME_DELETED, room), (Tags{tag(MSG_GAME_LEFT, room), tag(MSG_GAME_DELETED, room)}))
            << p->name;
    // Nothing follows the delete.
    for (Player* p : {&a, &b, &c}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
    EXPECT_EQ(gameInfo(b, room).id(), 0u);
    EXPECT_EQ(listOf(b, MSG_GAME_LIST).size(), 0u);
    EXPECT_EQ(logLines(readFile("ryZubServerGame.log"), "Game room 'Solo' \\(ID=1\\) deleted\\."), 1);

    // A member that goes away alone takes its room with it.
    const uint32_t second = createGame(b, "Second", 4);
    // Room ids keep counting: the deleted room's id 1 is not handed out again.
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(syncTags(c), Tags{tag(MSG_GAME_CREATED, second, 36)});
    // Closing the only member's connection deletes its room the same way.
    b.client.close();
    EXPECT_EQ(untilTags(c, MSG_GAME_DELETED, second),
              (Tags{tag(MSG_GAME_LEFT, second), tag(MSG_GAME_DELETED, second)}));
    EXPECT_EQ(gameInfo(c, second).id(), 0u);
}

TEST_F(GameRoomE2E, SettingsGoToEveryOtherClientAndChangeTheRoom) {
    Player a, b, c, d, e;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d, &e}));
    const uint32_t room = gameRoomOf({&a, &b}, "Track", 4, {1, 1, 1, 1});
    ASSERT_NE(room, 0u);
    // Carol in a chat room and Dave and Eve in no room show that settings reach clients whatever
    // room they are in.
    ASSERT_NE(createChat(c, "Lobby"), 0u);  // Carol chats, Dave and Eve are in no room
    syncAll({&a, &b, &c, &d, &e});

    auto settings = settingsMsg({9, 8, 7, 6}, 3);
    ASSERT_TRUE(a.client.send(settings));
    EXPECT_EQ(syncTags(a), Tags{});
    // Each other client gets one message, identical to what was sent, marker tail included; the
    // sender gets none.
    for (Player* p : {&b, &c, &d, &e}) {
        auto got = sync(*p);
        ASSERT_EQ(got.size(), 1u) << p->name;
        EXPECT_TRUE(sameBytes(got[0], settings)) << p->name;
    }
    // The room takes both the four settings bytes and the maxPlayers byte at 16.
    EXPECT_TRUE(sameBytes(gameInfo(d, room), gameInfoMsg(room, 0, 3, 0, {9, 8, 7, 6}, {{&a}, {&b}})));
    auto lists = listOf(d, MSG_GAME_LIST);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(listedGames(lists[0]), (std::vector<ListedGame>{{"Track", room, 3, 0, 2, {9, 8, 7, 6}}}));

    // Any member may send them; maxPlayers 2 now turns joiners away.
    ASSERT_TRUE(b.client.send(settingsMsg({5, 5, 5, 5}, 2, 17)));
    sync(b);
    for (Player* p : {&a, &c, &d, &e}) EXPECT_EQ(syncTags(*p), Tags{tag(MSG_GAME_SETTINGS, 0, 17)}) << p->name;
    EXPECT_EQ(askStandard(d, MSG_GAME_JOIN, room, MSG_GAME_JOIN).id(), 0u);

    // Ignored: from a chat room, from no room, and too short.
    struct Case {
        const char* what;
        Player* sender;
        std::vector<uint8_t> msg;
    };
    // The 16-byte request lacks the maxPlayers byte; it is dropped whole, settings included.
    const Case ignored[] = {{"from a chat room", &c, settingsMsg({1, 2, 3, 4}, 4)},
                            {"from no room", &e, settingsMsg({1, 2, 3, 4}, 4)},
                            {"16 bytes", &a, settingsMsg({1, 2, 3, 4}, 4, 16)}};
    for (const Case& k : ignored) {
        ASSERT_TRUE(k.sender->client.send(k.msg));
        for (Player* p : {&a, &b, &c, &d, &e}) EXPECT_EQ(syncTags(*p), Tags{}) << k.what << ", " << p->name;
        // After each ignored request the room still shows Bob's settings and max 2.
        EXPECT_TRUE(sameBytes(gameInfo(d, room), gameInfoMsg(room, 0, 2, 0, {5, 5, 5, 5}, {{&a}, {&b}}))) << k.what;
    }
}

TEST_F(GameRoomE2E, VehicleAndTextGoToTheOtherMembersOnly) {
    Player a, b, c, d, e;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d, &e}));
    const uint32_t room = gameRoomOf({&a, &b}, "Track", 4);
    ASSERT_NE(room, 0u);
    ASSERT_NE(createChat(c, "Lobby"), 0u);
    ASSERT_NE(createGame(e, "Other", 4), 0u);
    syncAll({&a, &b, &c, &d, &e});

    auto vehicle = markedVehicleMsg(13);
    ASSERT_TRUE(a.client.send(vehicle));
    EXPECT_EQ(syncTags(a), Tags{});
    // Bob gets Alice's message byte for byte, marker tail included; clients outside the room get
    // nothing.
    auto got = sync(b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(sameBytes(got[0], vehicle));
    for (Player* p : {&c, &d, &e}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
    // The room records vehicle 13 in Alice's entry.
    EXPECT_TRUE(sameBytes(gameInfo(d, room), gameInfoMsg(room, 0, 4, 0, {0, 0, 0, 0}, {{&a, 13}, {&b}})));

    // Too short, or from no game room: ignored.
    ASSERT_TRUE(b.client.send(markedVehicleMsg(20, 12)));
    ASSERT_TRUE(c.client.send(markedVehicleMsg(21)));
    ASSERT_TRUE(d.client.send(markedVehicleMsg(22)));
    for (Player* p : {&b, &c, &d, &a, &e}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
    EXPECT_TRUE(sameBytes(gameInfo(d, room), gameInfoMsg(room, 0, 4, 0, {0, 0, 0, 0}, {{&a, 13}, {&b}})));

    // A line of text in a game room reaches the room's other members only.
    auto text = chatTextMsg("ready?", 0x01020304, 22);
    ASSERT_TRUE(b.client.send(text));
    sync(b);
    got = sync(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(sameBytes(got[0], text));
    for (Player* p : {&c, &d, &e}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
}

TEST_F(GameRoomE2E, KickReachesTheTargetOnlyWithinOneGameRoom) {
    auto p = seatMany(6);
    Player &a = *p[0], &b = *p[1], &c = *p[2], &d = *p[3], &e = *p[4], &f = *p[5];
    const uint32_t room = gameRoomOf({&a, &b}, "Track", 4);
    ASSERT_NE(room, 0u);
    ASSERT_NE(createGame(c, "Other", 4), 0u);
    const uint32_t chat = chatRoomOf({&e, &f}, "Lobby");
    ASSERT_NE(chat, 0u);
    syncAll(p);

    struct Case {
        const char* what;
        Player* sender;
        uint32_t target;
        Player* told;  // none: nobody hears
    };
    // Only a kick between two members of the same game room is delivered, as MSG_KICK carrying the
    // sender's id. Each other pairing, a chat room included, reaches nobody.
    const Case cases[] = {
        {"member to member", &a, b.id, &b},
        {"the other way", &b, a.id, &a},
        {"to another game room", &a, c.id, nullptr},
        {"from another game room", &c, a.id, nullptr},
        {"to a client in no room", &a, d.id, nullptr},
        {"from a client in no room", &d, a.id, nullptr},
        {"within a chat room", &e, f.id, nullptr},
        {"from a chat room to a game room", &e, a.id, nullptr},
        {"to no client", &a, 999, nullptr},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(k.sender->client.sendStandard(MSG_KICK, k.target));
        // The sender's own queue is drained so that only other clients' queues are checked.
        sync(*k.sender);
        for (auto& q : p) {
            if (q.get() == k.sender) continue;
            Tags expected;
            if (q.get() == k.told) expected.push_back(tag(MSG_KICK, k.sender->id));
            EXPECT_EQ(syncTags(*q), expected) << k.what << ", " << q->name;
        }
    }
    // Nobody was removed.
    EXPECT_EQ(gameInfo(d, room).u8(14), 2);
}

TEST_F(GameRoomE2E, ResetPointsOutsideAGameRoomIsIgnored) {
    Player a, b, c;
    ASSERT_TRUE(seatAll({&a, &b, &c}));
    const uint32_t chat = chatRoomOf({&a, &b}, "Lobby");
    ASSERT_NE(chat, 0u);
    const uint32_t room = createGame(c, "Track", 4);
    syncAll({&a, &b, &c});

    // Neither a sender in a chat room (Alice) nor one alone in a game room (Carol) makes anyone
    // hear anything.
    for (Player* sender : {&a, &c}) {
        ASSERT_TRUE(sender->client.sendStandard(MSG_RESET_POINTS, 0));
        for (Player* p : {&a, &b, &c}) EXPECT_EQ(syncTags(*p), Tags{}) << sender->name << ", " << p->name;
    }
    // The sender is still in its chat room and the server goes on serving.
    EXPECT_TRUE(sameBytes(gameInfo(a, room), gameInfoMsg(room, 0, 4, 0, {0, 0, 0, 0}, {{&c}})));
    ASSERT_TRUE(a.client.send(chatTextMsg("still here", 0, 24)));
    sync(a);
    EXPECT_EQ(syncTags(b), Tags{tag(MSG_CHAT_TEXT, 0, 24)});
}

// A client in a room that creates or joins another room leaves its old room
// first, exactly as if it had sent the leave.
TEST_F(GameRoomE2E, CreatingOrJoiningFromAnotherRoomLeavesItFirst) {
    Player a, b, c, d;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d}));
    const uint32_t chat = chatRoomOf({&a, &b}, "Lobby");
    ASSERT_NE(chat, 0u);
    syncAll({&a, &b, &c, &d});

    // From a chat room into a new game room.
    const uint32_t g1 = createGame(a, "G1", 4);
    ASSERT_NE(g1, 0u);
    EXPECT_EQ(syncTags(a), Tags{});
    EXPECT_EQ(syncTags(b), (Tags{tag(MSG_CHAT_LEFT, chat), tag(MSG_CHAT_LEAVE, a.id), tag(MSG_GAME_CREATED, g1, 36)}));
    for (Player* p : {&c, &d})
        EXPECT_EQ(syncTags(*p), (Tags{tag(MSG_CHAT_LEFT, chat), tag(MSG_GAME_CREATED, g1, 36)})) << p->name;
    // The chat room is left with one member, Bob.
    EXPECT_EQ(chatMembers(c, chat).u16(12), 1);

    // From a game room it is alone in into another game room: the old one
    // goes.
    const uint32_t g2 = createGame(d, "G2", 4);
    syncAll({&a, &b, &c, &d});
    // The join is answered and described first; the old room's MSG_GAME_DELETED comes after.
    ASSERT_TRUE(a.client.sendStandard(MSG_GAME_JOIN, g2));
    EXPECT_EQ(untilTags(a, MSG_GAME_DELETED, g1),
              (Tags{tag(MSG_GAME_JOIN, g2), tag(MSG_GAME_INFO, g2, 180), tag(MSG_GAME_DELETED, g1)}));
    EXPECT_EQ(untilTags(d, MSG_GAME_DELETED, g1), (Tags{tag(MSG_GAME_LEFT, g1), tag(MSG_GAME_JOIN, a.id, 28),
                                                        tag(MSG_GAME_JOINED, g2), tag(MSG_GAME_DELETED, g1)}));
    EXPECT_EQ(untilTags(c, MSG_GAME_DELETED, g1),
              (Tags{tag(MSG_GAME_LEFT, g1), tag(MSG_GAME_JOINED, g2), tag(MSG_GAME_DELETED, g1)}));
    // Dave, the creator, stays first; Alice is added after him.
    EXPECT_TRUE(sameBytes(gameInfo(c, g2), gameInfoMsg(g2, 0, 4, 0, {0, 0, 0, 0}, {{&d}, {&a}})));

    // From a game room with another member into a new game room.
    syncAll({&a, &b, &c, &d});
    // G2 still has Dave, so it stays: he gets MSG_GAME_LEFT, Alice's MSG_GAME_LEAVE, then the
    // create notice.
    const uint32_t g3 = createGame(a, "G3", 4);
    ASSERT_NE(g3, 0u);
    EXPECT_EQ(syncTags(a), Tags{});
    EXPECT_EQ(syncTags(d), (Tags{tag(MSG_GAME_LEFT, g2), tag(MSG_GAME_LEAVE, a.id), tag(MSG_GAME_CREATED, g3, 36)}));
    EXPECT_EQ(syncTags(c), (Tags{tag(MSG_GAME_LEFT, g2), tag(MSG_GAME_CREATED, g3, 36)}));
    EXPECT_TRUE(sameBytes(gameInfo(c, g2), gameInfoMsg(g2, 0, 4, 0, {0, 0, 0, 0}, {{&d}})));

    // From a game room into a chat room: the game room, now empty, goes.
    syncAll({&a, &b, &c, &d});
    // The chat join answer and its 336-byte member list come before G3, left empty, is deleted.
    ASSERT_TRUE(a.client.sendStandard(MSG_CHAT_JOIN, chat));
    EXPECT_EQ(untilTags(a, MSG_GAME_DELETED, g3),
              (Tags{tag(MSG_CHAT_JOIN, chat), tag(MSG_CHAT_MEMBERS, chat, 336), tag(MSG_GAME_DELETED, g3)}));
    EXPECT_EQ(untilTags(b, MSG_GAME_DELETED, g3), (Tags{tag(MSG_GAME_LEFT, g3), tag(MSG_CHAT_JOIN, a.id, 28),
                                                        tag(MSG_CHAT_JOINED, chat), tag(MSG_GAME_DELETED, g3)}));

    // From a game room into a new chat room.
    syncAll({&a, &b, &c, &d});
    // Dave was alone in G2, so creating a chat room removes G2 after the MSG_CHAT_CREATED notice.
    const uint32_t chat2 = createChat(d, "Lobby2");
    ASSERT_NE(chat2, 0u);
    EXPECT_EQ(untilTags(d, MSG_GAME_DELETED, g2), Tags{tag(MSG_GAME_DELETED, g2)});
    EXPECT_EQ(untilTags(c, MSG_GAME_DELETED, g2),
              (Tags{tag(MSG_GAME_LEFT, g2), tag(MSG_CHAT_CREATED, chat2, 32), tag(MSG_GAME_DELETED, g2)}));
    EXPECT_EQ(gameInfo(c, g2).id(), 0u);
}

TEST_F(GameRoomE2E, RefusedRequestsLeaveTheMemberWhereItIs) {
    auto p = seatMany(5);
    Player &a = *p[0], &b = *p[1], &c = *p[2], &d = *p[3], &e = *p[4];
    const uint32_t room = gameRoomOf({&a, &b}, "Track", 4);
    ASSERT_NE(room, 0u);
    const uint32_t full = gameRoomOf({&c, &d}, "Full", 2);
    ASSERT_NE(full, 0u);
    ASSERT_NE(createChat(e, "Lobby"), 0u);
    syncAll(p);

    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        uint16_t answerType;
    };
    // Each case is a refusal answered with id 0 in the request's own type. Joining one's own room
    // and creating under one's own room's name, in other letters, are refused too, with the room
    // unchanged.
    const Case cases[] = {
        {"join of a full room", buildMessage(MSG_GAME_JOIN, 12, full), MSG_GAME_JOIN},
        {"join of its own room", buildMessage(MSG_GAME_JOIN, 12, room), MSG_GAME_JOIN},
        {"join of no room", buildMessage(MSG_GAME_JOIN, 12, 55), MSG_GAME_JOIN},
        {"create under a taken name", markedGameCreateMsg("FULL", 4), MSG_GAME_CREATE},
        {"create under its own room's name", markedGameCreateMsg("track", 4), MSG_GAME_CREATE},
        {"create too short", markedGameCreateMsg("Fresh", 4, {0, 0, 0, 0}, 35), MSG_GAME_CREATE},
        {"chat create under a taken name", chatCreateMsg("LOBBY"), MSG_CHAT_CREATE},
        {"chat create too short", chatCreateMsg("Fresh", 27), MSG_CHAT_CREATE},
        {"join of no chat room", buildMessage(MSG_CHAT_JOIN, 12, 99), MSG_CHAT_JOIN},
    };
    for (const Case& k : cases) {
        Message answer = ask(a, k.msg, k.answerType);
        EXPECT_EQ(answer.id(), 0u) << k.what;
        for (auto& q : p) EXPECT_EQ(syncTags(*q), Tags{}) << k.what << ", " << q->name;
        // After each refusal Alice is still in Track with Bob, and nobody heard anything.
        EXPECT_TRUE(sameBytes(gameInfo(e, room), gameInfoMsg(room, 0, 4, 0, {0, 0, 0, 0}, {{&a}, {&b}}))) << k.what;
    }
    // Still a member: its vehicle reaches Bob.
    ASSERT_TRUE(a.client.send(markedVehicleMsg(3)));
    sync(a);
    // Sixteen bytes is the vehicle message's default length, unchanged by forwarding.
    EXPECT_EQ(syncTags(b), Tags{tag(MSG_PLAYER_VEHICLE, 0, 16)});
}

TEST_F(GameRoomE2E, ShortOrUnterminatedCreateRequests) {
    Player a, b;
    ASSERT_TRUE(seatAll({&a, &b}));

    // Each length is below the 36 of a full create. The name bytes are all 'x', with no
    // terminator, and every one is refused without a notice or a room.
    for (uint16_t length : {12, 28, 32, 35}) {
        auto msg = buildMessage(MSG_GAME_CREATE, length, 0);
        for (size_t i = 12; i < msg.size(); ++i) msg[i] = 'x';
        EXPECT_EQ(ask(a, msg, MSG_GAME_CREATE).id(), 0u) << length;
        EXPECT_EQ(syncTags(b), Tags{}) << length;
    }
    EXPECT_EQ(listOf(b, MSG_GAME_LIST).size(), 0u);

    // Sixteen characters and no terminator: the name is cut to fifteen.
    auto msg = markedGameCreateMsg("", 3, {1, 2, 3, 4});
    for (size_t i = 0; i < 16; ++i) msg[12 + i] = static_cast<uint8_t>('a' + i);
    const uint32_t room = ask(a, msg, MSG_GAME_CREATE).id();
    ASSERT_NE(room, 0u);
    auto got = sync(b);
    ASSERT_EQ(tagsOf(got), Tags{tag(MSG_GAME_CREATED, room, 36)});
    // The notice carries the first fifteen letters, and language 0, Alice's seat default.
    EXPECT_TRUE(sameBytes(got[0], gameCreated(room, "abcdefghijklmno", 0, 3, {1, 2, 3, 4})));
    // Fifteen capital letters are refused, showing the stored name is the cut one and names
    // compare without regard to letter case.
    EXPECT_EQ(ask(b, markedGameCreateMsg("ABCDEFGHIJKLMNO", 4), MSG_GAME_CREATE).id(), 0u);
}

// A short create that ends exactly where the server's read ends: nothing of
// the name may be read beyond it.
TEST_F(GameRoomE2E, ShortCreateAtTheEndOfAFullReadIsRefused) {
    Player a;
    ASSERT_TRUE(seat(a, "Alice"));
    ASSERT_NO_FATAL_FAILURE(expectCreateAtTheEndOfAFullReadRefused(a, MSG_CHAT_CREATE));
    // The refusal leaves nothing more queued for the client.
    EXPECT_EQ(syncTags(a), Tags{});
}

}  // namespace
