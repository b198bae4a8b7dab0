// The configuration file as a whole: the info chat list it reads, and the
// file it writes back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "console/config.h"
#include "core/hooks.h"
#include "records/records.h"
#include "support/boxes.h"
#include "support/files.h"

namespace {

struct Room {
    uint32_t id;
    std::string name;
    uint32_t language;
    std::string fileName;
    std::vector<std::string> lines;
    bool operator==(const Room&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Room& r) {
    return out << "{" << r.id << " '" << r.name << "' " << r.language << " " << r.fileName << " " << r.lines.size()
               << " lines}";
}

std::vector<Room> rooms() {
    std::vector<Room> list;
    for (int i = 0; i < ryInfoChatCount(); ++i) {
        const InfoChatRoom* r = ryInfoChatAt(i);
        Room room{r->id, r->name, r->language, r->fileName, {}};
        for (int k = 0; k < r->lineCount; ++k) room.lines.push_back(r->lines[k]);
        list.push_back(room);
    }
    return list;
}

std::vector<std::string> names() {
    std::vector<std::string> list;
    for (const Room& r : rooms()) list.push_back(r.name);
    return list;
}

class ConfigList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.enter("zubconfig"));
        resetAll();
        writeFile("a.txt", "alpha one\nalpha two\n");
        writeFile("b.txt", "beta\n");
        writeFile("c.txt", "gamma\n");
    }
    void TearDown() override {
        ryInfoChatSetErrorBox(nullptr);
        ryChatPoolDestroy();
        ryInfoChatReset();
        ryConfigReset();
        ASSERT_TRUE(folder.leave());
        folder.remove();
    }
    void resetAll() {
        ryChatPoolDestroy();
        ryHooksClear();
        ryRecordsReset();
        ryInfoChatReset();
        ryConfigReset();
        catchBoxes();
    }
    int read(const std::string& text) {
        writeFile("test.cfg", text);
        return ryConfigRead("test.cfg");
    }

    TempFolder folder;
};

const char* const LIST =
    "info_Chat_list_start:\r\n"
    "Alpha,en,a.txt\r\n"
    "Beta,fr,b.txt\r\n"
    "Gamma,ge,c.txt\r\n"
    "info_Chat_list_end:\r\n";

// The count reads at most that many entries; entries beyond it, or the
// closing line for a count too large, are passed over as a key, and the
// settings after the closing line are read again.
struct CountCase {
    const char* what;
    const char* count;
    std::vector<std::string> rooms;
};
void PrintTo(const CountCase& c, std::ostream* out) { *out << c.what; }

class ConfigListCount : public ConfigList, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ConfigListCount, ReadsAtMostTheCount) {
    const CountCase& c = GetParam();
    std::string text = std::string("NbChats:16\r\ninfo_Chat_list_nb:") + c.count + "\r\n" + LIST + "UDP_time_out:1234\r\n";
    EXPECT_EQ(read(text), 1);
    EXPECT_EQ(names(), c.rooms);
    for (int i = 0; i < ryInfoChatCount(); ++i) EXPECT_EQ(ryInfoChatAt(i)->id, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(settings.udpTimeOut, 1234);
    EXPECT_TRUE(boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigListCount,
    ::testing::Values(CountCase{"zero", "0", {"High Scores"}}, CountCase{"negative", "-1", {"High Scores"}},
                      CountCase{"smaller", "2", {"High Scores", "Alpha", "Beta"}},
                      CountCase{"exact", "3", {"High Scores", "Alpha", "Beta", "Gamma"}},
                      CountCase{"larger", "5", {"High Scores", "Alpha", "Beta", "Gamma"}},
                      CountCase{"much_larger", "1000", {"High Scores", "Alpha", "Beta", "Gamma"}}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.what); });

TEST_F(ConfigList, CountIsTakenAsItStandsWhenTheListBegins) {
    EXPECT_EQ(read(std::string("NbChats:16\r\n") + LIST + "info_Chat_list_nb:3\r\n"), 1);
    EXPECT_EQ(names(), std::vector<std::string>{"High Scores"});
}

TEST_F(ConfigList, RoomsGetTheirLanguageFileAndLines) {
    EXPECT_EQ(read(std::string("NbChats:16\r\ninfo_Chat_list_nb:3\r\n") + LIST), 1);
    std::vector<Room> got = rooms();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], (Room{2, "Alpha", 0, "a.txt", {"alpha one", "alpha two"}}));
    EXPECT_EQ(got[2], (Room{3, "Beta", 1, "b.txt", {"beta"}}));
    EXPECT_EQ(got[3], (Room{4, "Gamma", 2, "c.txt", {"gamma"}}));
}

// A missing content file shows its box and ends the list; the rooms listed
// before it stay, the read succeeds, and the settings after the list count.
TEST_F(ConfigList, MissingContentFileEndsTheListKeepingEarlierRooms) {
    unlink("b.txt");
    EXPECT_EQ(read(std::string("NbChats:16\r\ninfo_Chat_list_nb:3\r\n") + LIST + "NbGames:77\r\n"), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"High Scores", "Alpha"}));
    EXPECT_EQ(boxes(), std::vector<std::string>{"Can't open file."});
    EXPECT_EQ(settings.nbGames, 77);
    // The failed entry used no id: the next one is 3.
    EXPECT_EQ(ryPoolNextId(&chatPool), 3u);
}

struct EntryCase {
    const char* what;
    std::string entries;  // between the start and end lines
    std::vector<std::string> rooms;
};
void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.what; }

class ConfigListEntry : public ConfigList, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(ConfigListEntry, EntriesUpToTheFirstThatFails) {
    const EntryCase& c = GetParam();
    std::string text =
        "NbChats:16\r\ninfo_Chat_list_nb:9\r\ninfo_Chat_list_start:\r\n" + c.entries + "info_Chat_list_end:\r\nNbGames:77\r\n";
    EXPECT_EQ(read(text), 1);
    EXPECT_EQ(names(), c.rooms);
    EXPECT_EQ(settings.nbGames, 77);
    EXPECT_TRUE(boxes().empty());
}

const std::string NAME15 = "ABCDEFGHIJKLMNO";
const std::string NAME16 = "ABCDEFGHIJKLMNOP";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigListEntry,
    ::testing::Values(
        EntryCase{"comma_in_name", "Alpha,en,a.txt\r\nBad,Name,en,b.txt\r\nGamma,ge,c.txt\r\n", {"High Scores", "Alpha"}},
        EntryCase{"empty_name", "Alpha,en,a.txt\r\n,en,b.txt\r\nGamma,ge,c.txt\r\n", {"High Scores", "Alpha"}},
        EntryCase{"empty_code", "Alpha,,a.txt\r\n", {"High Scores"}},
        EntryCase{"unknown_code", "Alpha,de,a.txt\r\n", {"High Scores"}},
        EntryCase{"code_too_long", "Alpha,eng,a.txt\r\n", {"High Scores"}},
        EntryCase{"empty_file_name", "Alpha,en,\r\nBeta,fr,b.txt\r\n", {"High Scores"}},
        EntryCase{"name_15", NAME15 + ",en,a.txt\r\n", {"High Scores", NAME15}},
        EntryCase{"name_16_refused", "Alpha,en,a.txt\r\n" + NAME16 + ",en,b.txt\r\nGamma,ge,c.txt\r\n",
                  {"High Scores", "Alpha"}},
        EntryCase{"blanks_before_entries", "  \t Alpha,en,a.txt\r\n\r\n\r\n   Beta,fr,b.txt\r\n",
                  {"High Scores", "Alpha", "Beta"}},
        EntryCase{"codes_without_case",
                  "R0,EN,a.txt\r\nR1,Fr,a.txt\r\nR2,gE,a.txt\r\nR3,SP,a.txt\r\nR4,iT,a.txt\r\n",
                  {"High Scores", "R0", "R1", "R2", "R3", "R4"}}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.what); });

TEST_F(ConfigList, LanguageCodesGiveTheirIndex) {
    EXPECT_EQ(read("NbChats:16\r\ninfo_Chat_list_nb:5\r\ninfo_Chat_list_start:\r\n"
                   "R0,EN,a.txt\r\nR1,Fr,a.txt\r\nR2,gE,a.txt\r\nR3,SP,a.txt\r\nR4,iT,a.txt\r\n"),
              1);
    std::vector<Room> got = rooms();
    ASSERT_EQ(got.size(), 6u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(got[i + 1].language, i);
}

// The file name runs to the first control character and may hold commas and
// colons; the entry after it is still read.
TEST_F(ConfigList, FileNameRunsToTheLineEnd) {
    writeFile("x:odd, name.txt", "odd\n");
    EXPECT_EQ(read("NbChats:16\r\ninfo_Chat_list_nb:2\r\ninfo_Chat_list_start:\r\n"
                   "Odd,sp,x:odd, name.txt\tBeta,fr,b.txt\n"),
              1);
    std::vector<Room> got = rooms();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], (Room{2, "Odd", 3, "x:odd, name.txt", {"odd"}}));
    EXPECT_EQ(got[2].name, "Beta");
}

// An entry at the very end of the text, with no control character after its
// file name, is not complete.
TEST_F(ConfigList, EntryWithoutLineEndAtTheEndIsNotRead) {
    EXPECT_EQ(read("NbChats:16\r\ninfo_Chat_list_nb:2\r\ninfo_Chat_list_start:\r\nAlpha,en,a.txt\r\nBeta,fr,b.txt"), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"High Scores", "Alpha"}));
}

// A file name of 259 characters is taken; one of 260 is refused even when
// the file exists, and ends the list like any other bad entry.
TEST_F(ConfigList, FileNameLengthLimit) {
    const std::string folderName(200, 'd');
    ASSERT_EQ(mkdir(folderName.c_str(), 0755), 0);
    const std::string file259 = folderName + "/" + std::string(58, 'f');
    const std::string file260 = folderName + "/" + std::string(59, 'f');
    ASSERT_EQ(file259.size(), 259u);
    ASSERT_EQ(file260.size(), 260u);
    writeFile(file259, "short enough\n");
    writeFile(file260, "too long\n");

    EXPECT_EQ(read("NbChats:16\r\ninfo_Chat_list_nb:3\r\ninfo_Chat_list_start:\r\nLong,en," + file259 +
                   "\r\nLonger,en," + file260 + "\r\nBeta,fr,b.txt\r\ninfo_Chat_list_end:\r\nNbGames:77\r\n"),
              1);
    std::vector<Room> got = rooms();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (Room{2, "Long", 0, file259, {"short enough"}}));
    EXPECT_EQ(settings.nbGames, 77);
    EXPECT_TRUE(boxes().empty());
}

// A second NbChats neither makes the pool again nor hands out ids again,
// whatever its value.
struct SecondCase {
    const char* what;
    const char* value;
};
void PrintTo(const SecondCase& c, std::ostream* out) { *out << c.what; }

class ConfigSecondNbChats : public ConfigList, public ::testing::WithParamInterface<SecondCase> {};

TEST_P(ConfigSecondNbChats, IsIgnored) {
    EXPECT_EQ(read(std::string("NbChats:16\r\ninfo_Chat_list_nb:1\r\n") + LIST + "NbChats:" + GetParam().value +
                   "\r\nNbGames:77\r\n"),
              1);
    EXPECT_EQ(settings.nbChats, 16);
    EXPECT_EQ(chatPool.capacity, 16);
    std::vector<Room> got = rooms();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 1u);
    EXPECT_EQ(got[1].id, 2u);
    EXPECT_EQ(ryPoolNextId(&chatPool), 3u);
    EXPECT_EQ(settings.nbGames, 77);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigSecondNbChats,
                         ::testing::Values(SecondCase{"other", "50"}, SecondCase{"same", "16"}, SecondCase{"zero", "0"},
                                           SecondCase{"negative", "-3"}),
                         [](const ::testing::TestParamInfo<SecondCase>& info) { return std::string(info.param.what); });

// NbChats after the list: the listed rooms already hold ids when the pool
// and the high-score room are made. Whether the file is refused or read in
// some other way, a read that succeeds must leave every info chat room with
// its own id and the high-score room first with id 1, the room the race
// records refresh and the one the configuration writer leaves out.
TEST_F(ConfigList, NbChatsAfterTheListNeverGivesAnIdTwice) {
    if (read(std::string("info_Chat_list_nb:2\r\n") + LIST + "NbChats:16\r\nNbGames:77\r\n") == 0) return;
    EXPECT_EQ(settings.nbGames, 77);
    std::vector<Room> got = rooms();
    for (size_t i = 0; i < got.size(); ++i)
        for (size_t k = i + 1; k < got.size(); ++k) EXPECT_NE(got[i].id, got[k].id) << got[i] << " " << got[k];
    if (chatPool.memory) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].name, "High Scores");
        EXPECT_EQ(got[0].id, 1u);
    }
}

const char* const CUSTOM =
    "TCP_Port:65535\r\nUDP_Port:40000\r\nNbPlayers:10\r\nNbGames:5\r\nNbChats:20\r\n"
    "Command_paquets_per_sec:12\r\nDynamix_paquets_per_sec:3\r\nclient_UDP_time_out:-1\r\nUDP_time_out:0\r\n"
    "info_Chat_list_nb:2\r\ninfo_Chat_list_start:\r\nNews,FR,a.txt\r\nRules,it,b.txt\r\ninfo_Chat_list_end:\r\n";

TEST_F(ConfigList, WriteGivesTheExactLines) {
    ASSERT_EQ(read(CUSTOM), 1);
    ASSERT_EQ(ryConfigWrite("out.cfg"), 1);
    EXPECT_EQ(readFile("out.cfg"),
              "TCP_Port:65535\r\nUDP_Port:40000\r\nNbPlayers:10\r\nNbGames:5\r\nNbChats:20\r\n"
              "Command_paquets_per_sec:12\r\nDynamix_paquets_per_sec:3\r\nclient_UDP_time_out:-1\r\n"
              "UDP_time_out:0\r\ninfo_Chat_list_nb:2\r\ninfo_Chat_list_start:\r\n"
              "News,fr,a.txt\r\nRules,it,b.txt\r\ninfo_Chat_list_end:\r\n");
}

// With the high-score room alone there is no list; with no room at all the
// count written is -1.
TEST_F(ConfigList, WriteWithoutListedRooms) {
    ASSERT_EQ(read("NbChats:16\r\n"), 1);
    ASSERT_EQ(ryConfigWrite("out.cfg"), 1);
    const std::string settingsLines =
        "TCP_Port:2048\r\nUDP_Port:2049\r\nNbPlayers:1024\r\nNbGames:512\r\nNbChats:16\r\n"
        "Command_paquets_per_sec:8\r\nDynamix_paquets_per_sec:6\r\nclient_UDP_time_out:7000\r\nUDP_time_out:5000\r\n";
    EXPECT_EQ(readFile("out.cfg"), settingsLines + "info_Chat_list_nb:0\r\n");

    resetAll();
    ASSERT_EQ(read("NbGames:512\r\n"), 1);
    EXPECT_EQ(ryInfoChatCount(), 0);
    ASSERT_EQ(ryConfigWrite("out.cfg"), 1);
    std::string noPool = settingsLines;
    noPool.replace(noPool.find("NbChats:16"), 10, "NbChats:512");
    EXPECT_EQ(readFile("out.cfg"), noPool + "info_Chat_list_nb:-1\r\n");
}

TEST_F(ConfigList, WrittenAndReadBackGivesTheSameSettingsAndRooms) {
    ASSERT_EQ(read(CUSTOM), 1);
    Settings first = settings;
    std::vector<Room> firstRooms = rooms();
    ASSERT_EQ(firstRooms.size(), 3u);
    ASSERT_EQ(ryConfigWrite("ZubServer.cfg"), 1);

    resetAll();
    ASSERT_EQ(ryConfigRead("ZubServer.cfg"), 1);
    EXPECT_EQ(std::memcmp(&settings, &first, sizeof first), 0);
    EXPECT_EQ(rooms(), firstRooms);
    EXPECT_TRUE(boxes().empty());
}

// A room whose name holds a comma is written as it is, and reading it back
// ends the list there.
TEST_F(ConfigList, NameWithACommaIsWrittenButNotReadBack) {
    ASSERT_EQ(read("NbChats:16\r\n"), 1);
    writeFile("a.txt", "alpha\n");
    for (const char* name : {"Fine", "Odd,One", "Later"}) {
        ASSERT_EQ(ryInfoChatLoadFile(nullptr, "a.txt"), 1);
        std::memset(infoChatStaging.name, 0, sizeof infoChatStaging.name);
        std::strcpy(infoChatStaging.name, name);
        std::strcpy(infoChatStaging.fileName, "a.txt");
        infoChatStaging.language = 4;
        ASSERT_EQ(ryInfoChatAdd(&infoChatStaging), 1);
    }
    ASSERT_EQ(ryConfigWrite("ZubServer.cfg"), 1);
    std::string text = readFile("ZubServer.cfg");
    EXPECT_NE(text.find("info_Chat_list_nb:3\r\ninfo_Chat_list_start:\r\nFine,it,a.txt\r\nOdd,One,it,a.txt\r\n"
                        "Later,it,a.txt\r\ninfo_Chat_list_end:\r\n"),
              std::string::npos);

    resetAll();
    ASSERT_EQ(ryConfigRead("ZubServer.cfg"), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"High Scores", "Fine"}));
}

// The file goes through a temporary file renamed over the old one; a folder
// that does not exist gives 0 and leaves nothing behind.
TEST_F(ConfigList, WriteReplacesWholeAndFailsCleanly) {
    ASSERT_EQ(read("NbChats:16\r\n"), 1);
    writeFile("ZubServer.cfg", std::string(10000, '#'));
    ASSERT_EQ(ryConfigWrite("ZubServer.cfg"), 1);
    EXPECT_EQ(readFile("ZubServer.cfg").rfind("TCP_Port:2048\r\n", 0), 0u);
    EXPECT_EQ(readFile("ZubServer.cfg").find('#'), std::string::npos);

    EXPECT_EQ(ryConfigWrite("missing/ZubServer.cfg"), 0);
    std::vector<std::string> entries;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d)) entries.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& e : entries)
        EXPECT_TRUE(e == "." || e == ".." || e == "a.txt" || e == "b.txt" || e == "c.txt" || e == "test.cfg" ||
                    e == "ZubServer.cfg" || e.rfind("Zub", 0) == 0)
            << e;
    for (const std::string& e : entries) EXPECT_EQ(e.find("tmp"), std::string::npos) << e;
}

}  // namespace
