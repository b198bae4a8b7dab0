// Info chat rooms: the content loader's limits and error boxes, ids from the
// chat pool, the table of 50, refreshing, and the lines sent on a join.
#include "chat/infochat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "clients/client.h"
#include "console/config.h"
#include "core/bytes.h"
#include "core/hooks.h"
#include "core/server.h"
#include "net/checksum.h"
#include "net/message.h"
#include "records/records.h"
#include "support/boxes.h"
#include "support/files.h"
#include "support/pairs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test runs in its own temporary folder with fresh server state, a chat pool of 8, a client
// pool of 4 and error boxes captured rather than shown. TearDown closes every peer end the test
// opened.
class InfoChat : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.enter("zubinfochat"));
        ryServerStateReset();
        catchBoxes();
        ASSERT_TRUE(ryChatPoolCreate(8));
        ASSERT_TRUE(ryClientPoolCreate(4));
    }
    void TearDown() override {
        for (int fd : peers) close(fd);
        ryServerStateReset();
        ASSERT_TRUE(folder.leave());
        folder.remove();
    }

    // A logged-in client whose sends arrive on *peer.
    Client* addClient(const char* name, int* peer) {
        // The peer descriptor is remembered so that TearDown can close it even when an assertion
        // ends the test early.
        Client* c = pairedClient(name, CLIENT_CONNECTED, peer);
        peers.push_back(*peer);
        return c;
    }
    static std::vector<Bytes> received(int fd) { return receivedMessages(fd); }
    // Loads `file` into the staging room and adds it as `name`.
    uint32_t addRoom(const char* name, const char* file, uint32_t language = 0) {
        // Returns 0 if the file does not load or the add is refused; otherwise returns the id that
        // ryInfoChatAdd wrote into the staging room.
        if (!ryInfoChatLoadFile(nullptr, file)) return 0;
        // Zeroing the field first ensures that no bytes of an earlier, longer name remain after
        // the terminator.
        std::memset(infoChatStaging.name, 0, sizeof infoChatStaging.name);
        std::strcpy(infoChatStaging.name, name);
        std::memset(infoChatStaging.fileName, 0, sizeof infoChatStaging.fileName);
        std::strcpy(infoChatStaging.fileName, file);
        infoChatStaging.language = language;
        if (!ryInfoChatAdd(&infoChatStaging)) return 0;
        return infoChatStaging.id;
    }
    std::vector<std::string> stagedLines() const {
        std::vector<std::string> lines;
        for (int i = 0; i < infoChatStaging.lineCount; ++i) lines.push_back(infoChatStaging.lines[i]);
        return lines;
    }

    TempFolder folder;
    std::vector<int> peers;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// n lines "line0".."line{n-1}", each followed by `separator`, the last one
// only when `finalBreak`.
std::string numberedLines(int n, const std::string& separator, bool finalBreak) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "line" + std::to_string(i);
        if (i + 1 < n || finalBreak) text += separator;
    }
    return text;
}

std::vector<std::string> numbered(int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back("line" + std::to_string(i));
    return lines;
}

// 100 lines of 255 characters joined by single breaks: 25599 bytes.
std::string largestFile() {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += repeat(static_cast<char>('a' + i % 26), 255);
        if (i < 99) text += '\n';
    }
    return text;
}

// One loader case: the file's content, and either the expected error box or the lines the staging
// room must hold.
struct LoadCase {
    const char* what;
    std::string content;        // written as the file
    const char* box;            // nullptr: loads
    std::vector<std::string> lines;  // expected when it loads
};
// This gives gtest the case's name to print in failure messages instead of a byte dump.
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.what; }

class InfoChatLoader : public InfoChat, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(InfoChatLoader, SplitsLinesWithinTheLimits) {
    const LoadCase& c = GetParam();
    writeFile("content.txt", c.content);
    int result = ryInfoChatLoadFile(nullptr, "content.txt");
    if (c.box) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(boxes(), std::vector<std::string>{c.box});
    } else {
        EXPECT_EQ(result, 1);
        // If an unexpected box appears, its text is printed with the failure.
        EXPECT_TRUE(boxes().empty()) << boxes().front();
        EXPECT_EQ(stagedLines(), c.lines);
    }
}

std::vector<std::string> largestLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) lines.push_back(repeat(static_cast<char>('a' + i % 26), 255));
    return lines;
}

// The limits shown by these cases: 25599 bytes load and 25600 are refused, whether as lines or as
// one line. At most 100 lines are allowed, with at most 255 characters each, and an empty file
// cannot be read. A leading run of breaks gives one empty line, while later blank lines are
// dropped. Tab and other control bytes, including zero, split lines. Bytes of 0x80 and above stay
// in the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfoChatLoader,
    ::testing::Values(
        LoadCase{"size_25599", largestFile(), nullptr, largestLines()},
        LoadCase{"size_25600", largestFile() + "\n", "File too big!", {}},
        LoadCase{"size_25600_one_line_of_text", repeat('x', 25600), "File too big!", {}},
        LoadCase{"empty", "", "Can't read file.", {}},
        LoadCase{"lines_100_final_break", numberedLines(100, "\r\n", true), nullptr, numbered(100)},
        LoadCase{"lines_100_no_final_break", numberedLines(100, "\n", false), nullptr, numbered(100)},
        LoadCase{"lines_100_then_blank_lines", numberedLines(100, "\n", true) + "\r\n\r\n\t\n", nullptr, numbered(100)},
        LoadCase{"lines_101", numberedLines(101, "\n", false), "Too much lines in text file!", {}},
        LoadCase{"lines_101_final_break", numberedLines(101, "\r\n", true), "Too much lines in text file!", {}},
        LoadCase{"chars_255", repeat('y', 255) + "\r\n", nullptr, {repeat('y', 255)}},
        LoadCase{"chars_256", "ok\n" + repeat('y', 256) + "\r\n", "Text line too long!", {}},
        LoadCase{"chars_256_last_line_no_break", repeat('z', 256), "Text line too long!", {}},
        LoadCase{"leading_break", "\nfirst\nsecond", nullptr, {"", "first", "second"}},
        LoadCase{"leading_crlf_pairs", "\r\n\r\nfirst", nullptr, {"", "first"}},
        LoadCase{"blank_lines_dropped", "a\n\n\r\n\nb\n\n", nullptr, {"a", "b"}},
        LoadCase{"tab_splits", "left\tright\n", nullptr, {"left", "right"}},
        LoadCase{"other_controls_split", std::string("a\x01" "b\x1f" "c\x00" "d", 7), nullptr, {"a", "b", "c", "d"}},
        LoadCase{"one_space", "top\n \nbottom", nullptr, {"top", " ", "bottom"}},
        LoadCase{"only_a_space", " ", nullptr, {" "}},
        LoadCase{"only_breaks", "\r\n\r\n", nullptr, {""}},
        LoadCase{"high_bytes_belong_to_lines", "caf\xe9 \xff\x80\n", nullptr, {"caf\xe9 \xff\x80"}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.what); });

TEST_F(InfoChat, MissingFileCannotBeOpened) {
    EXPECT_EQ(ryInfoChatLoadFile(nullptr, "nowhere.txt"), 0);
    EXPECT_EQ(boxes(), std::vector<std::string>{"Can't open file."});
    boxes().clear();
    // Opening a folder succeeds but reading from it does not, so exactly one box is expected; its
    // text is not checked.
    EXPECT_EQ(ryInfoChatLoadFile(nullptr, "."), 0);  // a folder has no bytes to read
    ASSERT_EQ(boxes().size(), 1u);
}

// The owner window given to the loader reaches the error box.
TEST_F(InfoChat, ErrorBoxBelongsToTheGivenOwner) {
    // The variable is static because a captureless lambda converted with + to a plain function
    // pointer cannot capture a local.
    static void* seenOwner = nullptr;
    ryInfoChatSetErrorBox(+[](void* owner, const char*) { seenOwner = owner; });
    int window = 0;
    EXPECT_EQ(ryInfoChatLoadFile(&window, "nowhere.txt"), 0);
    EXPECT_EQ(seenOwner, &window);
}

// The high-scores room is created first and takes id 1. Info rooms and players' chat rooms draw
// from the same chat pool counter, so the player room gets 4 and room C skips to 5.
TEST_F(InfoChat, IdsComeFromTheChatPoolCounter) {
    ASSERT_EQ(ryInfoChatCreateHighScores(), 1);
    writeFile("a.txt", "alpha\n");
    writeFile("b.txt", "beta\n");
    EXPECT_EQ(addRoom("A", "a.txt"), 2u);
    EXPECT_EQ(addRoom("B", "b.txt"), 3u);
    // A player's chat room takes the next id; a later info room the one after.
    SlotHeader* chat = ryPoolAdd(&chatPool, "Players");
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->id, 4u);
    EXPECT_EQ(addRoom("C", "a.txt"), 5u);

    ASSERT_EQ(ryInfoChatCount(), 4);
    const char* names[4] = {"High Scores", "A", "B", "C"};
    const uint32_t ids[4] = {1, 2, 3, 5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(ryInfoChatAt(i)->name, names[i]);
        EXPECT_EQ(ryInfoChatAt(i)->id, ids[i]);
    }
    EXPECT_STREQ(ryInfoChatAt(0)->fileName, "ZubHighScores.cht");
    EXPECT_EQ(ryInfoChatAt(0)->language, 0u);
    // The high-scores room is loaded from ZubHighScores.cht and holds 11 lines.
    EXPECT_EQ(ryInfoChatAt(0)->lineCount, 11);
}

TEST_F(InfoChat, AddAnnouncesTheRoomToEveryClient) {
    int peerA = -1, peerB = -1;
    addClient("Ann", &peerA);
    addClient("Ben", &peerB);
    writeFile("a.txt", "alpha\n");
    ASSERT_EQ(addRoom("Regeln", "a.txt", 2), 1u);
    for (int fd : {peerA, peerB}) {
        std::vector<Bytes> got = received(fd);
        ASSERT_EQ(got.size(), 1u);
        // The expected announcement is 32 bytes: the header carrying id 1, the name at offset 12,
        // a 16-bit 2 (the language) at 28 and a 16-bit 1 at 30, then stamped.
        Bytes expected(32, 0);
        ryMsgSetHeader(expected.data(), MSG_CHAT_CREATED, 32, 1);
        std::memcpy(expected.data() + 12, "Regeln", 6);
        ryStore16(expected.data(), 28, 2);
        ryStore16(expected.data(), 30, 1);
        ryMsgStamp(expected.data());
        EXPECT_EQ(got[0], expected);
    }
}

// The table holds 50 rooms. Without a high-scores room, they take ids 1 to 50, and each one is
// announced to the client.
TEST_F(InfoChat, TheFiftyFirstRoomIsRefused) {
    int peer = -1;
    addClient("Ann", &peer);
    writeFile("a.txt", "alpha\n");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(addRoom(("R" + std::to_string(i)).c_str(), "a.txt"), static_cast<uint32_t>(i + 1));
    EXPECT_EQ(received(peer).size(), 50u);

    ASSERT_EQ(ryInfoChatLoadFile(nullptr, "a.txt"), 1);
    std::strcpy(infoChatStaging.name, "Extra");
    infoChatStaging.id = 777;
    EXPECT_EQ(ryInfoChatAdd(&infoChatStaging), 0);
    EXPECT_EQ(ryInfoChatCount(), 50);
    // The refused add leaves the staging id as it was, sends nothing, and uses up no pool id: the
    // next id is still 51.
    EXPECT_EQ(infoChatStaging.id, 777u);
    EXPECT_TRUE(received(peer).empty());
    // No id was used up by the refusal.
    EXPECT_EQ(ryPoolNextId(&chatPool), 51u);
    EXPECT_STREQ(ryInfoChatAt(49)->name, "R49");
}

// Refreshing by id reloads the room's file. On success only the lines change, while the name and
// id stay. Each broken file below raises its box and leaves the room identical byte for byte,
// checked with memcmp against a saved copy.
TEST_F(InfoChat, RefreshReplacesLinesOnlyWhenTheFileLoads) {
    writeFile("a.txt", "one\ntwo\nthree\n");
    ASSERT_EQ(addRoom("A", "a.txt"), 1u);
    writeFile("b.txt", "other\n");
    ASSERT_EQ(addRoom("B", "b.txt"), 2u);

    writeFile("a.txt", "only\n");
    ryInfoChatRefresh(1);
    InfoChatRoom* a = ryInfoChatAt(0);
    ASSERT_EQ(a->lineCount, 1);
    EXPECT_STREQ(a->lines[0], "only");
    EXPECT_STREQ(a->name, "A");
    EXPECT_EQ(a->id, 1u);
    EXPECT_STREQ(ryInfoChatAt(1)->lines[0], "other");

    struct Broken {
        bool present;
        std::string content;
        const char* box;
    } broken[] = {{false, "", "Can't open file."},
                  {true, "", "Can't read file."},
                  {true, "fine\n" + repeat('q', 256), "Text line too long!"},
                  {true, numberedLines(101, "\n", false), "Too much lines in text file!"},
                  {true, repeat('b', 25600), "File too big!"}};
    static InfoChatRoom before;
    std::memcpy(&before, a, sizeof before);
    for (const Broken& b : broken) {
        boxes().clear();
        // The file is deleted before each case, so the first case meets a missing file and the
        // others a freshly written one.
        unlink("a.txt");
        if (b.present) writeFile("a.txt", b.content);
        ryInfoChatRefresh(1);
        EXPECT_EQ(boxes(), std::vector<std::string>{b.box});
        ASSERT_EQ(a->lineCount, 1) << b.box;
        EXPECT_STREQ(a->lines[0], "only");
        EXPECT_EQ(std::memcmp(a, &before, sizeof before), 0) << b.box;
    }

    boxes().clear();
    // Refreshing an id with no room does nothing and shows no box.
    ryInfoChatRefresh(99);  // no such room: nothing at all
    EXPECT_TRUE(boxes().empty());
}

// Each line goes out as its own MSG_CHAT_TEXT with id 0: a 12-byte header, then the text and its
// terminator padded to a multiple of four. An empty line takes 12 + 1 → 16 bytes, "abc" 12 + 4 =
// 16, "abcd" 12 + 5 → 20, and 255 characters 12 + 256 = 268. The leading break supplies the empty
// first line.
TEST_F(InfoChat, JoinSendsOneTextPerLinePaddedToFourBytes) {
    writeFile("c.txt", "\nabc\nabcd\n" + repeat('w', 255) + "\n");
    ASSERT_EQ(addRoom("C", "c.txt"), 1u);
    int peer = -1;
    Client* ann = addClient("Ann", &peer);
    ann->clientState = CLIENT_CHATING;
    EXPECT_EQ(ryInfoChatSendContent(ann, 1), 1);

    std::vector<Bytes> got = received(peer);
    const std::string texts[4] = {"", "abc", "abcd", repeat('w', 255)};
    const uint16_t lengths[4] = {16, 16, 20, 268};
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        Bytes expected(lengths[i], 0);
        ryMsgSetHeader(expected.data(), MSG_CHAT_TEXT, lengths[i], 0);
        std::memcpy(expected.data() + 12, texts[i].data(), texts[i].size());
        ryMsgStamp(expected.data());
        EXPECT_EQ(got[i], expected) << "line " << i;
    }
    // The client neither joins nor changes state.
    EXPECT_EQ(ann->clientState, CLIENT_CHATING);
    EXPECT_EQ(ann->room, nullptr);

    // Ids 2 and 0 match no room, so the call returns 0 and sends nothing.
    EXPECT_EQ(ryInfoChatSendContent(ann, 2), 0);
    EXPECT_EQ(ryInfoChatSendContent(ann, 0), 0);
    EXPECT_TRUE(received(peer).empty());
}

}  // namespace
