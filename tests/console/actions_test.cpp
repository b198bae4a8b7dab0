// The operator's actions without a terminal: the info chat room's checks in
// the dialog's order with their texts, the saving of the configuration, the
// server text as players receive it, the timeout switch and quit.
#include "console/actions.h"

#include <sys/stat.h>

#include <string>

#include "chat/infochat.h"
#include "clients/client.h"
#include "console/config.h"
#include "game/race.h"
#include "net/message.h"
#include "records/stats.h"
#include "support/messages.h"
#include "support/operator.h"

namespace {

class OperatorActions : public OperatorServer {
protected:
    void SetUp() override {
        OperatorServer::SetUp();
        // empty.txt exists but has no content, for the "Can't read file." refusal.
        writeFile("empty.txt", "");
    }
};

// One refusal row: the dialog's name, file and language, and the box text and caption expected
// back.
struct InfoChatCase {
    const char* label;
    const char* name;
    const char* file;
    int language;
    const char* text;
    const char* caption;
};

// Each refusal names the first check that fails, in the dialog's order:
// name, content file, language, room table.
const InfoChatCase refusals[] = {
    {"EmptyName", "", "news.txt", 0, "Enter a name, please !!!", "ERROR"},
    {"EmptyNameBeforeMissingFile", "", "missing.txt", LANGUAGE_NONE, "Enter a name, please !!!", "ERROR"},
    {"NameWithComma", "a,b", "news.txt", 0, "A name can't hold a comma !!!", "ERROR"},
    {"NameOfElevenCharacters", "ElevenChars", "news.txt", 0, "A name has at most 10 characters !!!", "ERROR"},
    {"MissingFileBeforeLanguage", "News", "missing.txt", LANGUAGE_NONE, "Can't open file.", "ERROR"},
    {"EmptyFileNameCannotOpen", "News", "", 0, "Can't open file.", "ERROR"},
    {"EmptyFile", "News", "empty.txt", 0, "Can't read file.", "ERROR"},
    {"TooManyLines", "News", "many.txt", 0, "Too much lines in text file!", "ERROR"},
    {"NoLanguage", "News", "news.txt", LANGUAGE_NONE, "Choose a language !!!", "Info Chat ERROR"},
    {"LanguageOutOfRange", "News", "news.txt", 5, "Choose a language !!!", "Info Chat ERROR"},
};

// gtest finds this PrintTo by argument-dependent lookup, so failures show the row's label and not
// its raw bytes.
void PrintTo(const InfoChatCase& c, std::ostream* os) { *os << c.label; }

class InfoChatRefusal : public OperatorActions, public ::testing::WithParamInterface<InfoChatCase> {};

TEST_P(InfoChatRefusal, ShowsItsTextAndCreatesNothing) {
    const InfoChatCase& c = GetParam();
    InfoChatAnswer answer;
    ryActionCreateInfoChat(c.name, c.file, c.language, true, &answer);
    EXPECT_FALSE(answer.created);
    EXPECT_STREQ(answer.box.text, c.text);
    EXPECT_STREQ(answer.box.caption, c.caption);
    EXPECT_EQ(answer.box.icon, BoxIcon::Warning);
    EXPECT_FALSE(answer.saveFailed);
    // The count stays 1, the number of info rooms before any action here; the creation test goes
    // from this to 2.
    EXPECT_EQ(ryInfoChatCount(), 1);
    EXPECT_EQ(readFile("ZubServer.cfg"), configBefore);
}

// Each instance is named by its label, so a failure points to one dialog row.
INSTANTIATE_TEST_SUITE_P(Dialog, InfoChatRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(OperatorActions, InfoChatOfTenCharactersIsCreatedAnnouncedAndSaved) {
    ZubClient alice;
    ASSERT_TRUE(login(alice, "Alice"));
    InfoChatAnswer answer;
    // Ten characters is the longest accepted name; ElevenChars is refused. Language 3 is saved
    // below as "sp".
    ryActionCreateInfoChat("TenCharsAB", "news.txt", 3, true, &answer);
    ASSERT_TRUE(answer.created) << answer.box.text;
    EXPECT_STREQ(answer.box.text, "Info Chat room 'TenCharsAB' created !");
    EXPECT_STREQ(answer.box.caption, "New Info Chat Room");
    EXPECT_EQ(answer.box.icon, BoxIcon::Information);
    EXPECT_FALSE(answer.saveFailed);

    ASSERT_EQ(ryInfoChatCount(), 2);
    // The new room takes index 1, after the room already there.
    const InfoChatRoom* room = ryInfoChatAt(1);
    EXPECT_STREQ(room->name, "TenCharsAB");
    EXPECT_EQ(room->language, 3u);
    EXPECT_STREQ(room->fileName, "news.txt");
    // news.txt has two lines, so lines[1] is the last one.
    ASSERT_EQ(room->lineCount, 2);
    EXPECT_STREQ(room->lines[1], "Second line");

    Message created;
    ASSERT_TRUE(passUntil(alice, MSG_CHAT_CREATED, created));
    // The announcement is 32 bytes: the room id in the header, the 16-byte name at offset 12, the
    // language at offset 28 and a 16-bit 1 at offset 30.
    EXPECT_EQ(created.length(), 32);
    EXPECT_EQ(created.id(), room->id);
    EXPECT_EQ(created.text(12, 16), "TenCharsAB");
    EXPECT_EQ(created.u16(28), 3);
    EXPECT_EQ(created.u16(30), 1);

    std::string config = readFile("ZubServer.cfg");
    // The saved list holds the new room as "name,language code,file", between its start and end
    // lines, all ending in CRLF.
    EXPECT_NE(config.find("info_Chat_list_nb:1\r\ninfo_Chat_list_start:\r\nTenCharsAB,sp,news.txt\r\n"
                          "info_Chat_list_end:\r\n"),
              std::string::npos)
        << config;
}

TEST_F(OperatorActions, UnsavedRoomIsWrittenByTheNextSave) {
    InfoChatAnswer answer;
    // With save false the room exists only in memory. The next saving action writes it, before the
    // room that caused the save.
    ryActionCreateInfoChat("Quiet", "news.txt", 1, false, &answer);
    ASSERT_TRUE(answer.created) << answer.box.text;
    EXPECT_EQ(readFile("ZubServer.cfg"), configBefore);

    ryActionCreateInfoChat("Loud", "news.txt", 4, true, &answer);
    ASSERT_TRUE(answer.created) << answer.box.text;
    std::string config = readFile("ZubServer.cfg");
    EXPECT_NE(config.find("info_Chat_list_nb:2\r\ninfo_Chat_list_start:\r\nQuiet,fr,news.txt\r\nLoud,it,news.txt\r\n"),
              std::string::npos)
        << config;
}

TEST_F(OperatorActions, SaveFailureKeepsTheRoomAndSaysSo) {
    // A folder in the file's place: no file can be renamed over it.
    ASSERT_EQ(std::remove("ZubServer.cfg"), 0);
    ASSERT_EQ(mkdir("ZubServer.cfg", 0755), 0);
    writeFile("ZubServer.cfg/keep", "x");
    InfoChatAnswer answer;
    ryActionCreateInfoChat("News", "news.txt", 0, true, &answer);
    // A failed save does not undo the creation: the room is counted and announced as created, and
    // a second box, with the error icon, reports the save.
    EXPECT_TRUE(answer.created);
    EXPECT_STREQ(answer.box.text, "Info Chat room 'News' created !");
    ASSERT_TRUE(answer.saveFailed);
    EXPECT_STREQ(answer.saveBox.text, "Can't Save CFG File !!!");
    EXPECT_STREQ(answer.saveBox.caption, "ERROR");
    EXPECT_EQ(answer.saveBox.icon, BoxIcon::Error);
    EXPECT_EQ(ryInfoChatCount(), 2);
}

TEST_F(OperatorActions, FullTableIsRefusedAfterTheLanguageCheck) {
    InfoChatAnswer answer;
    // The table is filled without saving, so the configuration file stays as it was.
    for (int i = ryInfoChatCount(); i < INFO_CHAT_MAX; ++i) {
        ryActionCreateInfoChat(("R" + std::to_string(i)).c_str(), "news.txt", 0, false, &answer);
        ASSERT_TRUE(answer.created) << i << ": " << answer.box.text;
    }
    // When the table is full, a missing language still gets the language text, because the table
    // check comes last.
    ryActionCreateInfoChat("Late", "news.txt", LANGUAGE_NONE, true, &answer);
    EXPECT_STREQ(answer.box.text, "Choose a language !!!");
    ryActionCreateInfoChat("Late", "news.txt", 0, true, &answer);
    EXPECT_FALSE(answer.created);
    EXPECT_STREQ(answer.box.text, "Can't create info chat room !!!");
    EXPECT_STREQ(answer.box.caption, "Info Chat ERROR");
    EXPECT_EQ(ryInfoChatCount(), INFO_CHAT_MAX);
    EXPECT_EQ(readFile("ZubServer.cfg"), configBefore);
}

TEST_F(OperatorActions, LoaderBoxesOutsideAnActionStillReachTheOperator) {
    InfoChatAnswer answer;
    ryActionCreateInfoChat("News", "missing.txt", 0, true, &answer);
    ASSERT_STREQ(answer.box.text, "Can't open file.");
    // A later load of the loop's own (a refresh) is no action's: its box goes
    // to the console, which prints it until the full screen runs.
    testing::internal::CaptureStderr();
    // A load without an answer (nullptr) prints its box on stderr with the caption first. The
    // earlier action's answer keeps its own text.
    EXPECT_EQ(ryInfoChatLoadFile(nullptr, "gone.txt"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Can't open file.\n");
    EXPECT_STREQ(answer.box.text, "Can't open file.");
}

TEST_F(OperatorActions, ServerTextReachesEveryPlayerIn268Bytes) {
    ZubClient alice, bob;
    ASSERT_TRUE(login(alice, "Alice"));
    ASSERT_TRUE(login(bob, "Bob"));
    EXPECT_STREQ(ryActionServerText("Race at nine\r\nBe there"), "Message posted !");
    for (ZubClient* c : {&alice, &bob}) {
        Message m;
        ASSERT_TRUE(passUntil(*c, MSG_SERVER_TEXT, m));
        // Each logged-in player gets the same text, CRLF and all.
        ASSERT_NO_FATAL_FAILURE(expectServerText(m, "Race at nine\r\nBe there"));
    }
}

TEST_F(OperatorActions, ServerTextKeeps255CharactersAndAnEmptyTextIsSent) {
    ZubClient alice;
    ASSERT_TRUE(login(alice, "Alice"));
    std::string longText(300, 'x');
    ryActionServerText(longText.c_str());
    Message m;
    ASSERT_TRUE(passUntil(alice, MSG_SERVER_TEXT, m));
    // Of 300 characters, 255 are kept, followed by a zero at offset 267, inside the 268-byte
    // message.
    EXPECT_EQ(m.text(12, 256), std::string(255, 'x'));
    EXPECT_EQ(m.u8(12 + 255), 0);

    ryActionServerText("");
    ASSERT_TRUE(passUntil(alice, MSG_SERVER_TEXT, m));
    EXPECT_EQ(m.length(), 268);
    // An empty text still sends the full 268-byte message, with all 256 text bytes zero.
    for (size_t i = 12; i < 268; ++i) ASSERT_EQ(m.u8(i), 0) << "byte " << i;
}

struct BreakCase {
    std::string in;
    std::string out;
};

// The two source characters backslash and n become CRLF. A lone trailing backslash, or a backslash
// before another letter, stays as it is. With 254 characters plus a break, 256 would exceed 255,
// so output stops at 254 and the X is dropped too. With 253, the CRLF fits exactly at 255.
TEST(ServerTextBreaks, BackslashNBecomesCrLfWithinTheLimit) {
    const BreakCase cases[] = {
        {"Hello\\nWorld", "Hello\r\nWorld"},
        {"\\n\\n", "\r\n\r\n"},
        {"tail\\", "tail\\"},
        {"a\\tb", "a\\tb"},
        {"", ""},
        {std::string(256, 'a'), std::string(255, 'a')},
        // A break that no longer fits whole is left out, never half sent.
        {std::string(254, 'a') + "\\nX", std::string(254, 'a')},
        {std::string(253, 'a') + "\\nX", std::string(253, 'a') + "\r\n"},
    };
    for (const auto& c : cases) {
        // Room for the longest expansion plus its terminator.
        char out[SERVER_TEXT_MAX + 1];
        ryActionExpandBreaks(c.in.c_str(), out);
        EXPECT_EQ(std::string(out), c.out) << "input of " << c.in.size() << " characters";
    }
}

TEST_F(OperatorActions, TimeoutSwitchesBetweenTheSettingAndOff) {
    // The runtime timeout starts at the setting's 5000. Off sets it to 0, and On copies the
    // setting back.
    ASSERT_EQ(ryGameUdpTimeout(), 5000u);
    EXPECT_STREQ(ryActionTimeoutOff(), "UDP timeout off.");
    EXPECT_EQ(ryGameUdpTimeout(), 0u);
    EXPECT_STREQ(ryActionTimeoutOn(), "UDP timeout on: 5000 ms.");
    EXPECT_EQ(ryGameUdpTimeout(), 5000u);
    EXPECT_EQ(settings.udpTimeOut, 5000) << "the setting itself never changes";
}

TEST_F(OperatorActions, TimeoutOnStaysOffWhenTheSettingIsZero) {
    settings.udpTimeOut = 0;
    ryGameSetUdpTimeout(5000);
    // On copies a zero setting, so even a runtime 5000 becomes 0, and the text says why.
    EXPECT_STREQ(ryActionTimeoutOn(), "UDP timeout stays off (UDP_time_out is 0).");
    EXPECT_EQ(ryGameUdpTimeout(), 0u);
}

TEST_F(OperatorActions, StatusGivesTheFiveFreshTexts) {
    ZubClient alice;
    ASSERT_TRUE(login(alice, "Alice"));
    const char* texts[5];
    ryActionStatus(texts);
    // Texts 1 to 3 are exact after one login. FPS and traffic vary, so texts 0 and 4 are checked
    // only by their prefix.
    EXPECT_STREQ(texts[1], "Connect: curr: 1 max: 1 total: 1");
    EXPECT_STREQ(texts[2], "Games: curr: 0 max: 0 total: 0");
    EXPECT_STREQ(texts[3], "Chats: curr: 0 max: 0 total: 0");
    EXPECT_EQ(std::string(texts[0]).rfind("FPS : ", 0), 0u);
    EXPECT_EQ(std::string(texts[4]).rfind("TCP sent:", 0), 0u);
}

TEST_F(OperatorActions, QuitAsksTheLoopToStop) {
    ASSERT_FALSE(ryServerQuitRequested());
    // Quit only raises the flag that the loop reads; nothing stops within the call.
    EXPECT_STREQ(ryActionQuit(), "Stopping the server.");
    EXPECT_TRUE(ryServerQuitRequested());
}

}  // namespace
