// Chat rooms over the wire: creation, joining, leaving, text relay, member
// lists, the room list, departures, and requests from clients that are
// already in a room.
#include <unistd.h>

#include <cstdio>

#include "support/rooms.h"

namespace {

using namespace rooms;

// Builds the 32-byte MSG_CHAT_CREATED other clients should receive: the room name in the 16 bytes
// from offset 12, the language as 16 bits at 28 and a zero at 30.
std::vector<uint8_t> chatCreated(uint32_t roomId, const std::string& name, uint16_t language) {
    auto m = buildMessage(MSG_CHAT_CREATED, 32, roomId);
    putName(m, 12, name);
    put16(m, 28, language);
    put16(m, 30, 0);
    return m;
}

// Builds the expected 336-byte MSG_CHAT_MEMBERS: count at 12, language at 14, 16-byte names from
// 16 to 271 and 32-bit ids from 272 to 335, room for 16 members, the limit the seventeenth-join
// test meets.
std::vector<uint8_t> membersList(uint32_t roomId, uint16_t language, const std::vector<const Player*>& members) {
    auto m = buildMessage(MSG_CHAT_MEMBERS, 336, roomId);
    put16(m, 12, static_cast<uint16_t>(members.size()));
    put16(m, 14, language);
    for (size_t k = 0; k < members.size(); ++k) {
        putName(m, 16 + 16 * k, members[k]->name);
        put32(m, 272 + 4 * k, members[k]->id);
    }
    return m;
}

// One room of a MSG_CHAT_LIST as the receiver reads it.
struct ListedRoom {
    std::string name;
    uint32_t id;
    uint16_t language;
    uint8_t members;
    // The defaulted == and the operator<< below let EXPECT_EQ compare whole room lists and print
    // readable rooms on failure.
    bool operator==(const ListedRoom&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ListedRoom& r) {
    return os << "{" << r.name << ", id " << r.id << ", lang " << r.language << ", members " << int(r.members) << "}";
}
// Reads up to 8 rooms from a 200-byte list: count at 12, names at 16 + 16n, ids at 144 + 4n,
// languages at 176 + 2n and member counts at 192 + n; the cap of 8 keeps a bad count from reading
// past the last entry at byte 199.
std::vector<ListedRoom> listedRooms(const Message& m) {
    std::vector<ListedRoom> rooms;
    for (uint32_t n = 0; n < m.u32(12) && n < 8; ++n)
        rooms.push_back({m.text(16 + 16 * n, 16), m.u32(144 + 4 * n), m.u16(176 + 2 * n), m.u8(192 + n)});
    return rooms;
}

using ChatRoomE2E = RoomServer;

TEST_F(ChatRoomE2E, CreateAnswersCreatorAndAnnouncesToEveryoneElse) {
    Player a, b, c;
    ASSERT_TRUE(seat(a, "Alice", 0x0103));  // rooms take the low byte: 3
    ASSERT_TRUE(seat(b, "Bob", 1));
    ASSERT_TRUE(seat(c, "Carol"));

    // The creator's answer is a bare 12-byte header whose id is the new room's; the creator gets
    // no MSG_CHAT_CREATED of its own.
    Message answer = ask(a, chatCreateMsg("Lobby"), MSG_CHAT_CREATE);
    EXPECT_EQ(answer.length(), 12);
    const uint32_t lobby = answer.id();
    EXPECT_EQ(lobby, 2u);  // the high-score room took 1 from the same counter
    EXPECT_EQ(syncTags(a), Tags{});
    for (Player* p : {&b, &c}) {
        auto got = sync(*p);
        ASSERT_EQ(tagsOf(got), Tags{tag(MSG_CHAT_CREATED, lobby, 32)}) << p->name;
        // Carries language 3, the low byte of Alice's 0x0103.
        EXPECT_TRUE(sameBytes(got[0], chatCreated(lobby, "Lobby", 3))) << p->name;
    }
    // The creator is the room's only member.
    EXPECT_TRUE(sameBytes(chatMembers(c, lobby), membersList(lobby, 3, {&a})));

    // Same name in other letters: refused, nobody hears, nothing logged.
    EXPECT_EQ(ask(b, chatCreateMsg("lOBBY"), MSG_CHAT_CREATE).id(), 0u);
    for (Player* p : {&a, &b, &c}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;

    // A chat room may bear an info chat room's name.
    const uint32_t second = createChat(b, "High Scores");
    // The refused create took no id, so Lobby is 2 and this room 3.
    EXPECT_EQ(second, 3u);
    for (Player* p : {&a, &c}) {
        auto got = sync(*p);
        ASSERT_EQ(tagsOf(got), Tags{tag(MSG_CHAT_CREATED, second, 32)}) << p->name;
        EXPECT_TRUE(sameBytes(got[0], chatCreated(second, "High Scores", 1))) << p->name;
    }

    std::string log = readFile("ryZubServerChat.log");
    // Each successful create logs one line with room and creator ids and an hh:mm:ss time; the
    // refused lOBBY leaves no trace, so exactly two such lines exist.
    EXPECT_EQ(logLines(log, "New chat room 'Lobby' \\(ID=2\\) created by 'Alice' \\(ID=1\\) at \\d\\d:\\d\\d:\\d\\d\\."), 1)
        << log;
    EXPECT_EQ(logLines(log, "New chat room 'High Scores' \\(ID=3\\) created by 'Bob' \\(ID=2\\) at "
                            "\\d\\d:\\d\\d:\\d\\d\\."),
              1)
        << log;
    EXPECT_EQ(log.find("lOBBY"), std::string::npos) << log;
    EXPECT_EQ(logLines(log, "New chat room .*"), 2) << log;
}

TEST_F(ChatRoomE2E, JoinNotifiesMembersThenEveryoneThenAnswersJoiner) {
    Player a, b, c, d;
    ASSERT_TRUE(seat(a, "Alice", 4));
    ASSERT_TRUE(seat(b, "Bob"));
    ASSERT_TRUE(seat(c, "Carol"));
    ASSERT_TRUE(seat(d, "Dave"));
    const uint32_t room = chatRoomOf({&a, &b}, "Lobby");
    ASSERT_NE(room, 0u);
    syncAll({&a, &b, &c, &d});

    // The joiner gets its request echoed with the room id, then the member list with itself
    // appended after Alice and Bob.
    ASSERT_TRUE(d.client.sendStandard(MSG_CHAT_JOIN, room));
    auto joiner = sync(d);
    ASSERT_EQ(tagsOf(joiner), (Tags{tag(MSG_CHAT_JOIN, room), tag(MSG_CHAT_MEMBERS, room, 336)}));
    EXPECT_TRUE(sameBytes(joiner[1], membersList(room, 4, {&a, &b, &d})));

    for (Player* p : {&a, &b}) {
        auto got = sync(*p);
        // Existing members get a 28-byte MSG_CHAT_JOIN with the joiner's id and name, then the
        // MSG_CHAT_JOINED every client receives; Carol, in no room, gets only the latter.
        ASSERT_EQ(tagsOf(got), (Tags{tag(MSG_CHAT_JOIN, d.id, 28), tag(MSG_CHAT_JOINED, room)})) << p->name;
        EXPECT_TRUE(sameBytes(got[0], joinNotice(MSG_CHAT_JOIN, d.id, "Dave"))) << p->name;
    }
    EXPECT_EQ(syncTags(c), Tags{tag(MSG_CHAT_JOINED, room)});

    // Any client may ask for the members, and an unknown id is refused.
    EXPECT_TRUE(sameBytes(chatMembers(c, room), membersList(room, 4, {&a, &b, &d})));
    // Both an unknown id and the high-score room's id 1 are answered with id 0.
    EXPECT_EQ(chatMembers(c, 77).id(), 0u);
    EXPECT_EQ(chatMembers(c, 1).id(), 0u);  // the high-score room is no chat room
    EXPECT_EQ(syncTags(c), Tags{});
}

TEST_F(ChatRoomE2E, SeventeenthJoinIsRefusedAndChangesNothing) {
    // One creator and fifteen joiners fill the room's sixteen member entries; the seventeenth
    // player is left over.
    auto players = seatMany(17);
    const uint32_t room = createChat(*players[0], "Crowd");
    ASSERT_NE(room, 0u);
    for (int i = 1; i < 16; ++i) ASSERT_TRUE(joinChat(*players[i], room)) << i;
    syncAll(players);

    Player& late = *players[16];
    // The refusal is an answer with id 0 to the late client alone; nobody else hears of it.
    Message refused = askStandard(late, MSG_CHAT_JOIN, room, MSG_CHAT_JOIN);
    EXPECT_EQ(refused.id(), 0u);
    for (auto& p : players) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;

    std::vector<const Player*> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(players[i].get());
    EXPECT_TRUE(sameBytes(chatMembers(late, room), membersList(room, 0, sixteen)));

    // The refused client is no member: the room's text does not reach it.
    ASSERT_TRUE(players[0]->client.send(chatTextMsg("hi all", 0, 20)));
    sync(*players[0]);
    EXPECT_EQ(syncTags(*players[15]), Tags{tag(MSG_CHAT_TEXT, 0, 20)});
    EXPECT_EQ(syncTags(late), Tags{});
}

TEST_F(ChatRoomE2E, LeaveFromFrontShiftsMembersDown) {
    Player a, b, c, d;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d}));
    const uint32_t room = chatRoomOf({&a, &b, &c}, "Lobby");
    ASSERT_NE(room, 0u);
    syncAll({&a, &b, &c, &d});

    // The leave carries id 0, yet Alice still leaves the room she is in.
    ASSERT_TRUE(a.client.sendStandard(MSG_CHAT_LEAVE, 0));
    EXPECT_EQ(syncTags(a), Tags{});
    // Members left behind get MSG_CHAT_LEFT for the room, then MSG_CHAT_LEAVE with the leaver's
    // id; Dave, outside the room, gets only the first, and the leaver gets nothing.
    for (Player* p : {&b, &c})
        EXPECT_EQ(syncTags(*p), (Tags{tag(MSG_CHAT_LEFT, room), tag(MSG_CHAT_LEAVE, a.id)})) << p->name;
    EXPECT_EQ(syncTags(d), Tags{tag(MSG_CHAT_LEFT, room)});
    // Alice was first; Bob and Carol move down to fill the list from its start.
    EXPECT_TRUE(sameBytes(chatMembers(d, room), membersList(room, 0, {&b, &c})));

    // The leaver hears the room no more; a second leave does nothing.
    ASSERT_TRUE(b.client.send(chatTextMsg("still here", 0, 24)));
    sync(b);
    EXPECT_EQ(syncTags(c), Tags{tag(MSG_CHAT_TEXT, 0, 24)});
    EXPECT_EQ(syncTags(a), Tags{});
    // Alice is in no room now, so this second leave makes no notices.
    ASSERT_TRUE(a.client.sendStandard(MSG_CHAT_LEAVE, 0));
    sync(a);
    for (Player* p : {&b, &c, &d}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
}

TEST_F(ChatRoomE2E, LastMemberLeavingDeletesTheRoomForEveryone) {
    Player a, b;
    ASSERT_TRUE(seatAll({&a, &b}));
    const uint32_t room = createChat(a, "Solo");
    sync(b);

    ASSERT_TRUE(a.client.sendStandard(MSG_CHAT_LEAVE, 0));
    // untilTags reads until the deletion notice: the leaver sees only MSG_CHAT_DELETED, while Bob
    // first sees MSG_CHAT_LEFT for the room.
    EXPECT_EQ(untilTags(a, MSG_CHAT_DELETED, room), Tags{tag(MSG_CHAT_DELETED, room)});
    EXPECT_EQ(untilTags(b, MSG_CHAT_DELETED, room), (Tags{tag(MSG_CHAT_LEFT, room), tag(MSG_CHAT_DELETED, room)}));
    EXPECT_EQ(syncTags(a), Tags{});
    EXPECT_EQ(syncTags(b), Tags{});

    EXPECT_EQ(chatMembers(b, room).id(), 0u);
    auto lists = listOf(b, MSG_CHAT_LIST);
    ASSERT_EQ(lists.size(), 1u);
    // Only the high-score room remains, listed with id 1, language 256 and no members.
    EXPECT_EQ(listedRooms(lists[0]), (std::vector<ListedRoom>{{"High Scores", 1, 256, 0}}));
    EXPECT_EQ(logLines(readFile("ryZubServerChat.log"), "Chat room 'Solo' \\(ID=2\\) deleted\\."), 1);
    // The name is free again.
    EXPECT_NE(createChat(b, "SOLO"), 0u);
}

TEST_F(ChatRoomE2E, TextGoesUnchangedToTheOtherMembersOnly) {
    Player a, b, c, d, e;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d, &e}));
    const uint32_t room = chatRoomOf({&a, &b, &c}, "Lobby");
    ASSERT_NE(room, 0u);
    ASSERT_NE(createChat(d, "Elsewhere"), 0u);
    syncAll({&a, &b, &c, &d, &e});

    // An odd length, an id of the client's own and bytes after the
    // terminator: all of it goes through as it came.
    auto text = chatTextMsg("hello there", 0xDEADBEEF, 31);
    // Byte 24 ends the text early; the bytes after it get distinct values so any change by the
    // server shows in sameBytes.
    text[24] = 0;
    for (size_t i = 25; i < text.size(); ++i) text[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(a.client.send(text));
    EXPECT_EQ(syncTags(a), Tags{});
    for (Player* p : {&b, &c}) {
        auto got = sync(*p);
        ASSERT_EQ(got.size(), 1u) << p->name;
        EXPECT_TRUE(sameBytes(got[0], text)) << p->name;
    }
    EXPECT_EQ(syncTags(d), Tags{});
    EXPECT_EQ(syncTags(e), Tags{});

    // From a client in no room it goes nowhere.
    ASSERT_TRUE(e.client.send(chatTextMsg("anyone?", 0, 20)));
    sync(e);
    for (Player* p : {&a, &b, &c, &d}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
}

// Two info chat rooms from the configuration besides the high-score room.
class ChatListE2E : public RoomServer {
protected:
    // Writes a two-line file under a mkstemp name and returns configuration listing two info
    // rooms, News and Rules, both reading that file, between the start and end markers.
    std::string extraConfig() override {
        char pattern[] = "/tmp/zubinfo.XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            const char content[] = "First line\r\nSecond line\r\n";
            EXPECT_EQ(write(fd, content, sizeof content - 1), static_cast<ssize_t>(sizeof content - 1));
            ::close(fd);
        }
        infoFile_ = pattern;
        return "info_Chat_list_nb:2\r\ninfo_Chat_list_start:\r\nNews,fr," + infoFile_ + "\r\nRules,IT," + infoFile_ +
               "\r\ninfo_Chat_list_end:\r\n";
    }
    // The base teardown runs first, then the temporary file is removed.
    void TearDown() override {
        RoomServer::TearDown();
        std::remove(infoFile_.c_str());
    }
    std::string infoFile_;
};

TEST_F(ChatListE2E, InfoRoomsComeFirstThenChatRoomsNewestFirstEightPerMessage) {
    // Ids 1 to 3 are the info chat rooms; Room1..Room10 take 4..13, each in
    // its creator's language.
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < 11; ++i) {
        players.push_back(std::make_unique<Player>());
        // Player Q(i+1) has language i % 5 and later creates Room(i+1), which carries that
        // language.
        ASSERT_TRUE(seat(*players.back(), "Q" + std::to_string(i + 1), static_cast<uint16_t>(i % 5)));
    }
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(createChat(*players[i], "Room" + std::to_string(i + 1)), static_cast<uint32_t>(4 + i));
    // Room3 is id 6 (4 + 2) and becomes the only room with two members.
    ASSERT_TRUE(joinChat(*players[10], 6));  // Room3 gets a second member

    // The info rooms are expected with languages 256, 257 and 260, while chat rooms carry their
    // creator's language.
    std::vector<ListedRoom> info = {{"High Scores", 1, 256, 0}, {"News", 2, 257, 0}, {"Rules", 3, 260, 0}};
    std::vector<ListedRoom> newest, oldest;
    // The second message holds the eight newest chat rooms, Room10 down to Room3 (ids 13 to 6);
    // the third holds the remaining two, Room2 then Room1.
    for (int i = 9; i >= 2; --i)
        newest.push_back({"Room" + std::to_string(i + 1), static_cast<uint32_t>(4 + i), static_cast<uint16_t>(i % 5),
                          static_cast<uint8_t>(i == 2 ? 2 : 1)});
    for (int i = 1; i >= 0; --i)
        oldest.push_back({"Room" + std::to_string(i + 1), static_cast<uint32_t>(4 + i), static_cast<uint16_t>(i % 5), 1});

    auto check = [&](const std::vector<Message>& lists, const std::string& who) {
        // Three 200-byte lists: 3 info rooms, then 8 chat rooms, then 2, eight being the most one
        // message's layout holds.
        ASSERT_EQ(tagsOf(lists), (Tags{tag(MSG_CHAT_LIST, 0, 200), tag(MSG_CHAT_LIST, 0, 200), tag(MSG_CHAT_LIST, 0, 200)}))
            << who;
        EXPECT_EQ(lists[0].u32(12), 3u) << who;
        EXPECT_EQ(listedRooms(lists[0]), info) << who;
        EXPECT_EQ(lists[1].u32(12), 8u) << who;
        EXPECT_EQ(listedRooms(lists[1]), newest) << who;
        EXPECT_EQ(lists[2].u32(12), 2u) << who;
        EXPECT_EQ(listedRooms(lists[2]), oldest) << who;
    };
    sync(*players[10]);
    check(listOf(*players[10], MSG_CHAT_LIST), "asked");
    // A client that logs in now is given the same list after its reply.
    Player late;
    ASSERT_TRUE(seat(late, "Late"));
    // atLogin holds what the late client received at login, checked against the same three lists.
    check(late.atLogin, "at login");
}

TEST_F(ChatRoomE2E, DepartedMembersAreTakenOutWithTheLeaveNotices) {
    Player a, b, c, d, e;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d, &e}));
    const uint32_t room = chatRoomOf({&a, &b, &c}, "Lobby");
    ASSERT_NE(room, 0u);
    const uint32_t lonely = createChat(e, "Lonely");
    syncAll({&a, &b, &c, &d, &e});

    // Closing the socket drops Bob without a leave request; the server still sends the notices a
    // leave would.
    b.client.close();
    for (Player* p : {&a, &c})
        EXPECT_EQ(untilTags(*p, MSG_CHAT_LEAVE, b.id), (Tags{tag(MSG_CHAT_LEFT, room), tag(MSG_CHAT_LEAVE, b.id)}))
            << p->name;
    // Dave is in no room and Eve is in Lonely, so both see only MSG_CHAT_LEFT for Bob's room.
    for (Player* p : {&d, &e}) EXPECT_EQ(untilTags(*p, MSG_CHAT_LEFT, room), Tags{tag(MSG_CHAT_LEFT, room)}) << p->name;
    EXPECT_TRUE(sameBytes(chatMembers(d, room), membersList(room, 0, {&a, &c})));
    for (Player* p : {&a, &c, &d, &e}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;

    // The only member of a room going away deletes the room.
    e.client.close();
    // Eve was Lonely's sole member, so her departure sends MSG_CHAT_LEFT then MSG_CHAT_DELETED to
    // everyone left.
    for (Player* p : {&a, &c, &d})
        EXPECT_EQ(untilTags(*p, MSG_CHAT_DELETED, lonely),
                  (Tags{tag(MSG_CHAT_LEFT, lonely), tag(MSG_CHAT_DELETED, lonely)}))
            << p->name;
    // The line is written just after the notice goes out: read it after a round trip.
    for (Player* p : {&a, &c, &d}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
    // Lonely took id 3 after Lobby's 2.
    EXPECT_EQ(logLines(readFile("ryZubServerChat.log"), "Chat room 'Lonely' \\(ID=3\\) deleted\\."), 1);
}

// A member that creates or joins another chat room leaves its old one first,
// with the notices of a leave.
TEST_F(ChatRoomE2E, MemberCreatingAnotherRoomLeavesItsOldRoomFirst) {
    Player a, b, c;
    ASSERT_TRUE(seatAll({&a, &b, &c}));
    const uint32_t first = chatRoomOf({&a, &b}, "First");
    ASSERT_NE(first, 0u);
    syncAll({&a, &b, &c});

    // Alice leaves First before Second is created: Bob, still in First, sees the leave with
    // Alice's id, Carol only MSG_CHAT_LEFT, and both then the creation.
    const uint32_t second = createChat(a, "Second");
    ASSERT_NE(second, 0u);
    EXPECT_EQ(syncTags(a), Tags{});
    EXPECT_EQ(syncTags(b),
              (Tags{tag(MSG_CHAT_LEFT, first), tag(MSG_CHAT_LEAVE, a.id), tag(MSG_CHAT_CREATED, second, 32)}));
    EXPECT_EQ(syncTags(c), (Tags{tag(MSG_CHAT_LEFT, first), tag(MSG_CHAT_CREATED, second, 32)}));
    EXPECT_TRUE(sameBytes(chatMembers(c, first), membersList(first, 0, {&b})));
    EXPECT_TRUE(sameBytes(chatMembers(c, second), membersList(second, 0, {&a})));

    // Alone in "Second", Alice creates a third room: "Second" is left empty
    // and deleted.
    const uint32_t third = createChat(a, "Third");
    ASSERT_NE(third, 0u);
    EXPECT_EQ(untilTags(a, MSG_CHAT_DELETED, second), Tags{tag(MSG_CHAT_DELETED, second)});
    // The deletion of Second reaches Carol after the creation of Third, while the leave notice
    // comes first.
    EXPECT_EQ(untilTags(c, MSG_CHAT_DELETED, second),
              (Tags{tag(MSG_CHAT_LEFT, second), tag(MSG_CHAT_CREATED, third, 32), tag(MSG_CHAT_DELETED, second)}));
    EXPECT_EQ(chatMembers(c, second).id(), 0u);
}

TEST_F(ChatRoomE2E, MemberJoiningAnotherRoomLeavesItsOldRoomFirst) {
    Player a, b, c, d;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d}));
    const uint32_t first = chatRoomOf({&a, &b}, "First");
    ASSERT_NE(first, 0u);
    const uint32_t other = createChat(c, "Other");
    syncAll({&a, &b, &c, &d});

    ASSERT_TRUE(a.client.sendStandard(MSG_CHAT_JOIN, other));
    auto joiner = sync(a);
    ASSERT_EQ(tagsOf(joiner), (Tags{tag(MSG_CHAT_JOIN, other), tag(MSG_CHAT_MEMBERS, other, 336)}));
    // The joiner is appended after the room's existing member, Carol.
    EXPECT_TRUE(sameBytes(joiner[1], membersList(other, 0, {&c, &a})));
    // Bob hears Alice leave First; Carol, in Other, hears MSG_CHAT_JOIN with Alice's id; Dave, in
    // no room, hears only the notices every client gets.
    EXPECT_EQ(syncTags(b), (Tags{tag(MSG_CHAT_LEFT, first), tag(MSG_CHAT_LEAVE, a.id), tag(MSG_CHAT_JOINED, other)}));
    EXPECT_EQ(syncTags(c), (Tags{tag(MSG_CHAT_LEFT, first), tag(MSG_CHAT_JOIN, a.id, 28), tag(MSG_CHAT_JOINED, other)}));
    EXPECT_EQ(syncTags(d), (Tags{tag(MSG_CHAT_LEFT, first), tag(MSG_CHAT_JOINED, other)}));
    EXPECT_TRUE(sameBytes(chatMembers(d, first), membersList(first, 0, {&b})));
}

TEST_F(ChatRoomE2E, RefusedRequestsLeaveTheMemberWhereItIs) {
    Player a, b, c;
    ASSERT_TRUE(seatAll({&a, &b, &c}));
    const uint32_t room = chatRoomOf({&a, &b}, "Lobby");
    ASSERT_NE(room, 0u);
    ASSERT_NE(createChat(c, "Taken"), 0u);
    syncAll({&a, &b, &c});

    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        uint16_t answerType;
    };
    // Each case gets a 12-byte answer of id 0, sends no notices and keeps Alice in Lobby: names
    // compare without letter case, and joining an unknown room, its own room or id 0 all fail.
    const Case cases[] = {
        {"create under a taken name", chatCreateMsg("TAKEN"), MSG_CHAT_CREATE},
        {"create under its own room's name", chatCreateMsg("lobby"), MSG_CHAT_CREATE},
        {"join of no room", buildMessage(MSG_CHAT_JOIN, 12, 999), MSG_CHAT_JOIN},
        {"join of its own room", buildMessage(MSG_CHAT_JOIN, 12, room), MSG_CHAT_JOIN},
        {"join of id 0", buildMessage(MSG_CHAT_JOIN, 12, 0), MSG_CHAT_JOIN},
    };
    for (const Case& k : cases) {
        Message answer = ask(a, k.msg, k.answerType);
        EXPECT_EQ(answer.id(), 0u) << k.what;
        EXPECT_EQ(answer.length(), 12) << k.what;
        for (Player* p : {&a, &b, &c}) EXPECT_EQ(syncTags(*p), Tags{}) << k.what << ", " << p->name;
        EXPECT_TRUE(sameBytes(chatMembers(c, room), membersList(room, 0, {&a, &b}))) << k.what;
    }
    // Still a member: its text reaches Bob.
    ASSERT_TRUE(a.client.send(chatTextMsg("still in", 0, 24)));
    sync(a);
    EXPECT_EQ(syncTags(b), Tags{tag(MSG_CHAT_TEXT, 0, 24)});
}

TEST_F(ChatRoomE2E, ShortOrUnterminatedCreateRequests) {
    Player a, b;
    ASSERT_TRUE(seatAll({&a, &b}));

    // Shorter than the name field: refused, nothing created.
    for (uint16_t length : {12, 20, 27}) {
        // A create needs 28 bytes, a 12-byte header and a 16-byte name; lengths 12, 20 and 27 all
        // fall short.
        auto msg = buildMessage(MSG_CHAT_CREATE, length, 0);
        for (size_t i = 12; i < msg.size(); ++i) msg[i] = 'x';
        EXPECT_EQ(ask(a, msg, MSG_CHAT_CREATE).id(), 0u) << length;
        EXPECT_EQ(syncTags(b), Tags{}) << length;
    }
    EXPECT_EQ(listOf(b, MSG_CHAT_LIST).size(), 1u);  // the info chat room only

    // Sixteen characters and no terminator: the name is cut to fifteen.
    auto msg = buildMessage(MSG_CHAT_CREATE, 28, 0);
    // Sixteen letters fill the whole name field with no terminator; the server keeps A to O, and
    // the lowercase duplicate refused below confirms it.
    for (size_t i = 0; i < 16; ++i) msg[12 + i] = static_cast<uint8_t>('A' + i);
    const uint32_t room = ask(a, msg, MSG_CHAT_CREATE).id();
    ASSERT_NE(room, 0u);
    auto got = sync(b);
    ASSERT_EQ(tagsOf(got), Tags{tag(MSG_CHAT_CREATED, room, 32)});
    EXPECT_TRUE(sameBytes(got[0], chatCreated(room, "ABCDEFGHIJKLMNO", 0)));
    EXPECT_EQ(ask(b, chatCreateMsg("abcdefghijklmno"), MSG_CHAT_CREATE).id(), 0u);
    // The log line carries the cut name and id 2, the first chat room id after the high-score
    // room's 1.
    EXPECT_EQ(logLines(readFile("ryZubServerChat.log"),
                       "New chat room 'ABCDEFGHIJKLMNO' \\(ID=2\\) created by 'Alice' \\(ID=1\\) at .*"),
              1);
}

// A short create that ends exactly where the server's read ends: nothing of
// the name may be read beyond it.
TEST_F(ChatRoomE2E, ShortCreateAtTheEndOfAFullReadIsRefused) {
    Player a;
    ASSERT_TRUE(seat(a, "Alice"));
    ASSERT_NO_FATAL_FAILURE(expectCreateAtTheEndOfAFullReadRefused(a, MSG_CHAT_CREATE));
    // No notice or stray answer is left for Alice after the refused create.
    EXPECT_EQ(syncTags(a), Tags{});
}

}  // namespace
