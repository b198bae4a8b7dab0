// Info chat rooms seen by players in rooms: a join request for one sends its
// lines and nothing else, whatever room the asker is in, and a list with
// more than eight info chat rooms pages them before the chat rooms.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/rooms.h"

namespace {

using namespace rooms;

// A line of an info chat room as the server sends it: type 14, id 0, the
// text, its terminator and zeros up to a multiple of four.
std::vector<uint8_t> infoLine(const std::string& text) {
    const uint16_t length = static_cast<uint16_t>((text.size() + 16) & ~size_t{3});
    auto m = buildMessage(MSG_CHAT_TEXT, length, 0);
    std::memcpy(m.data() + 12, text.data(), text.size());
    return m;
}

// "News" (id 2): a blank line that is dropped and a tab that splits a line.
class InfoJoinE2E : public RoomServer {
protected:
    std::string extraConfig() override {
        return "info_Chat_list_nb:1\r\ninfo_Chat_list_start:\r\nNews,ge," + news_.path() +
               "\r\ninfo_Chat_list_end:\r\n";
    }
    ContentFile news_{"First line\r\n\r\nThird\tpart\r\n"};
};

TEST_F(InfoJoinE2E, MembersOfRoomsGetOnlyTheLinesAndStayWhereTheyAre) {
    Player a, b, c, d;
    ASSERT_TRUE(seatAll({&a, &b, &c, &d}));
    const uint32_t lobby = chatRoomOf({&a, &b}, "Lobby");
    ASSERT_NE(lobby, 0u);
    const uint32_t track = createGame(c, "Track", 4);
    ASSERT_NE(track, 0u);
    syncAll({&a, &b, &c, &d});

    const std::vector<std::vector<uint8_t>> lines = {infoLine("First line"), infoLine("Third"), infoLine("part")};
    for (Player* asker : {&a, &c, &d}) {
        SCOPED_TRACE(asker->name);
        ASSERT_TRUE(asker->client.sendStandard(MSG_CHAT_JOIN, 2));
        auto got = sync(*asker);
        ASSERT_EQ(tagsOf(got), (Tags{tag(MSG_CHAT_TEXT, 0, 24), tag(MSG_CHAT_TEXT, 0, 20), tag(MSG_CHAT_TEXT, 0, 20)}));
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(sameBytes(got[i], lines[i])) << "line " << i;
        for (Player* p : {&a, &b, &c, &d}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
    }

    // Alice is still a member of her chat room, Carol of her game room.
    auto members = chatMembers(d, lobby);
    EXPECT_EQ(members.u16(12), 2);
    EXPECT_EQ(members.u32(272), a.id);
    EXPECT_EQ(members.u32(276), b.id);
    ASSERT_TRUE(a.client.send(chatTextMsg("still here", 0, 24)));
    sync(a);
    EXPECT_EQ(syncTags(b), Tags{tag(MSG_CHAT_TEXT, 0, 24)});
    auto info = gameInfo(d, track);
    EXPECT_EQ(info.u8(14), 1) << "the game room's member count";
    EXPECT_EQ(info.u32(20), c.id);
    ASSERT_TRUE(c.client.send(chatTextMsg("racing soon", 0, 24)));
    sync(c);
    for (Player* p : {&a, &b, &d}) EXPECT_EQ(syncTags(*p), Tags{}) << p->name;
}

// Eight rooms from the configuration behind the high-score room: nine info
// chat rooms in all.
class InfoListPagingE2E : public RoomServer {
protected:
    std::string extraConfig() override {
        std::string config = "info_Chat_list_nb:8\r\ninfo_Chat_list_start:\r\n";
        static const char* const codes[] = {"en", "fr", "ge", "sp", "it"};
        for (int i = 1; i <= 8; ++i)
            config += "Info" + std::to_string(i) + "," + codes[i % 5] + "," + content_.path() + "\r\n";
        return config + "info_Chat_list_end:\r\n";
    }
    ContentFile content_{"line\r\n"};
};

TEST_F(InfoListPagingE2E, NineInfoRoomsGoOutAsEightAndOneBeforeTheChatRooms) {
    Player a, b;
    ASSERT_TRUE(seatAll({&a, &b}));
    ASSERT_EQ(createChat(a, "Older"), 10u);
    ASSERT_EQ(createChat(b, "Newer"), 11u);
    sync(a);

    auto lists = listOf(a, MSG_CHAT_LIST);
    ASSERT_EQ(tagsOf(lists), (Tags{tag(MSG_CHAT_LIST, 0, 200), tag(MSG_CHAT_LIST, 0, 200), tag(MSG_CHAT_LIST, 0, 200)}));

    // Info chat rooms: id, name and language index plus 256, no members.
    ASSERT_EQ(lists[0].u32(12), 8u);
    EXPECT_EQ(lists[0].text(16, 16), "High Scores");
    EXPECT_EQ(lists[0].u32(144), 1u);
    EXPECT_EQ(lists[0].u16(176), 256);
    for (uint32_t n = 1; n < 8; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lists[0].text(16 + 16 * n, 16), "Info" + std::to_string(n));
        EXPECT_EQ(lists[0].u32(144 + 4 * n), n + 1);
        EXPECT_EQ(lists[0].u16(176 + 2 * n), 256 + n % 5);
        EXPECT_EQ(lists[0].u8(192 + n), 0);
    }
    ASSERT_EQ(lists[1].u32(12), 1u);
    EXPECT_EQ(lists[1].text(16, 16), "Info8");
    EXPECT_EQ(lists[1].u32(144), 9u);
    EXPECT_EQ(lists[1].u16(176), 256 + 3);
    EXPECT_EQ(lists[1].u8(192), 0);

    // Then the chat rooms, newest first, in a message of their own.
    ASSERT_EQ(lists[2].u32(12), 2u);
    EXPECT_EQ(lists[2].text(16, 16), "Newer");
    EXPECT_EQ(lists[2].u32(144), 11u);
    EXPECT_EQ(lists[2].u16(176), 0);
    EXPECT_EQ(lists[2].u8(192), 1);
    EXPECT_EQ(lists[2].text(32, 16), "Older");
    EXPECT_EQ(lists[2].u32(148), 10u);
    EXPECT_EQ(lists[2].u8(193), 1);
}

}  // namespace
