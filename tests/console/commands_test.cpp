// The one table of operator commands through ryCommandRun: each command's
// output and failure reason as every front end receives them, unknown and
// blank lines, names without regard to case, and the help built from the
// table.
#include "console/commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "chat/infochat.h"
#include "clients/client.h"
#include "core/server.h"
#include "game/race.h"
#include "net/message.h"
#include "support/messages.h"
#include "support/operator.h"

namespace {

// What a front end received: every emitted piece followed by a line break.
struct Answer {
    // ok is ryCommandRun's return value, output is every emitted piece, and failed and reason are
    // what the reply holds afterwards.
    bool ok;
    std::string output;
    bool failed;
    std::string reason;
};

// The context is the std::string that collects the output. Each emitted piece is appended followed
// by '\n', so a command's lines can be compared as one string.
void collect(void* context, const char* text) { *static_cast<std::string*>(context) += std::string(text) + "\n"; }

Answer run(const char* line) {
    std::string output;
    CommandReply reply{};
    reply.emit = collect;
    reply.context = &output;
    // A reply used before starts clean.
    reply.failed = true;
    snprintf(reply.reason, sizeof reply.reason, "stale");
    bool ok = ryCommandRun(line, reply);
    return {ok, output, reply.failed, reply.reason};
}

class Commands : public OperatorServer {};

struct CommandCase {
    const char* label;
    const char* line;
    const char* output;
    // An empty reason stands for success in every check that reads the table.
    const char* reason;  // empty when the command succeeds
};

// Makes gtest print the case's label, instead of its bytes, when a parameterized test fails.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

// Command names match in any case and after leading blanks. Only the exact first word counts
// ("quitter" and "sta" are unknown), and extra words give the usage text. Blank and all-blank
// lines succeed with no output and an empty reason.
const CommandCase cases[] = {
    {"Message", "message Race at nine\\nBe there", "Message posted !\n", ""},
    {"TimeoutOff", "timeout off", "UDP timeout off.\n", ""},
    {"TimeoutOnAnyCase", "TimeOut ON", "UDP timeout on: 5000 ms.\n", ""},
    {"TimeoutWithoutWord", "timeout", "", "usage: timeout on | timeout off"},
    {"TimeoutOtherWord", "timeout maybe", "", "usage: timeout on | timeout off"},
    {"InfoChatWithoutName", "infochat", "", "Enter a name, please !!!"},
    {"InfoChatNoSaveWithoutName", "infochat --no-save", "", "Enter a name, please !!!"},
    {"InfoChatMissingFile", "infochat News en missing.txt", "", "Can't open file."},
    {"InfoChatUnknownLanguage", "infochat News xx news.txt", "", "Choose a language !!!"},
    {"InfoChatCreated", "INFOCHAT --no-save Local It news.txt  ", "Info Chat room 'Local' created !\n", ""},
    {"Quit", "  Quit", "Stopping the server.\n", ""},
    {"Unknown", "launch rockets", "", "Unknown command; type help for the list."},
    {"PrefixOfAName", "quitter", "", "Unknown command; type help for the list."},
    {"NameAsAPrefix", "sta", "", "Unknown command; type help for the list."},
    {"TimeoutExtraWord", "timeout off now", "", "usage: timeout on | timeout off"},
    {"MessageWithoutText", "message", "", "usage: message TEXT"},
    {"StatusExtraWord", "status now", "", "usage: status"},
    {"QuitExtraWord", "quit now", "", "usage: quit"},
    {"KickWithoutTarget", "kick", "", "usage: kick NAME|#ID [REASON]"},
    {"KickNobody", "kick Zed", "", "no player \"Zed\""},
    {"BanBadRange", "ban 10.0.0.300/8", "", "bad address or range \"10.0.0.300/8\" (IPv4 A.B.C.D or A.B.C.D/0-32)"},
    {"BansNoneYet", "bans", "No bans.\n", ""},
    {"PlayersBadOption", "players --xml", "", "usage: players [--json]"},
    {"Blank", "", "", ""},
    {"Spaces", " \t ", "", ""},
};

class CommandRun : public Commands, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandRun, GivesItsOutputOrItsReason) {
    const CommandCase& c = GetParam();
    Answer answer = run(c.line);
    EXPECT_EQ(answer.output, c.output);
    // A command succeeds exactly when its expected reason is empty, and failed is always the
    // opposite of ok. Comparing the reason also when it is empty shows that "stale" was cleared.
    EXPECT_EQ(answer.ok, c.reason[0] == 0);
    EXPECT_EQ(answer.failed, !answer.ok);
    EXPECT_EQ(answer.reason, c.reason);
}

// Each case's label becomes its test name, so labels must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Table, CommandRun, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.label); });

// After "timeout off" the UDP timeout is 0. The new room lands at index 1 with "fr" stored as
// language 1, and the config file is unchanged because of "--no-save". The quit flag is raised
// only by "quit".
TEST_F(Commands, EachCommandDoesWhatItAnswers) {
    EXPECT_TRUE(run("timeout off").ok);
    EXPECT_EQ(ryGameUdpTimeout(), 0u);
    EXPECT_TRUE(run("infochat --no-save Local fr news.txt").ok);
    ASSERT_EQ(ryInfoChatCount(), 2);
    EXPECT_STREQ(ryInfoChatAt(1)->name, "Local");
    EXPECT_EQ(ryInfoChatAt(1)->language, 1u);
    EXPECT_EQ(readFile("ZubServer.cfg"), configBefore) << "--no-save";
    EXPECT_FALSE(ryServerQuitRequested());
    EXPECT_TRUE(run("quit").ok);
    EXPECT_TRUE(ryServerQuitRequested());
}

TEST_F(Commands, MessageKeepsTheSpacesAfterTheFirst) {
    ZubClient alice;
    ASSERT_TRUE(login(alice, "Alice"));
    // Only the one blank after the command name is dropped, so two spaces remain before "Race".
    // The "\n" escape reaches the player as CR LF.
    EXPECT_TRUE(run("message   Race\\nnow").ok);
    Message m;
    ASSERT_TRUE(passUntil(alice, MSG_SERVER_TEXT, m));
    ASSERT_NO_FATAL_FAILURE(expectServerText(m, "  Race\r\nnow"));
}

TEST_F(Commands, InfoChatSavesUnlessToldNot) {
    EXPECT_TRUE(run("infochat News en news.txt").ok);
    // Without "--no-save", the config file lists the room as "News,en,news.txt" after a count of
    // 1, each line ending in CR LF.
    std::string config = readFile("ZubServer.cfg");
    EXPECT_NE(config.find("info_Chat_list_nb:1\r\ninfo_Chat_list_start:\r\nNews,en,news.txt\r\n"), std::string::npos)
        << config;
}

// The room stands, so it is announced; the save asked for did not happen,
// so the command fails with the save's box.
TEST_F(Commands, InfoChatSaveFailureGivesTheRoomThenFails) {
    // A non-empty folder is put where the config file was, so the save that follows fails.
    ASSERT_EQ(std::remove("ZubServer.cfg"), 0);
    ASSERT_EQ(mkdir("ZubServer.cfg", 0755), 0);
    writeFile("ZubServer.cfg/keep", "x");
    Answer answer = run("infochat News en news.txt");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.output, "Info Chat room 'News' created !\n");
    EXPECT_EQ(answer.reason, "Can't Save CFG File !!!");
    EXPECT_EQ(ryInfoChatCount(), 2);
}

TEST_F(Commands, StatusGivesTheFiveTextsOnePerLine) {
    ZubClient alice;
    ASSERT_TRUE(login(alice, "Alice"));
    // With Alice logged in, the connection counts are 1. The five texts come one per line, FPS
    // first, and the output ends with a line break.
    Answer answer = run("STATUS");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.output.rfind("FPS : ", 0), 0u) << answer.output;
    EXPECT_NE(answer.output.find("\nConnect: curr: 1 max: 1 total: 1\nGames: curr: 0 max: 0 total: 0\n"
                                 "Chats: curr: 0 max: 0 total: 0\nTCP sent:"),
              std::string::npos)
        << answer.output;
    EXPECT_EQ(answer.output.back(), '\n');
}

TEST_F(Commands, HelpListsEveryRowInOneColumn) {
    Answer answer = run("help");
    ASSERT_TRUE(answer.ok);
    // Each row's syntax is padded to one column. A description too long for one line continues on
    // the next, indented to that same column.
    EXPECT_EQ(answer.output,
              "Commands:\n"
              "  message TEXT                              the server text to every player (\\n for a line break)\n"
              "  infochat [--no-save] NAME LANG FILE       a new info chat room from a text file\n"
              "                                            (LANG: en fr ge sp it; FILE: the rest of the line)\n"
              "  timeout on | timeout off                  the in-race UDP timeout at its setting, or off\n"
              "  status                                    the five status texts\n"
              "  quit                                      orderly shutdown\n"
              "  players [--json]                          logged-in players: id, name, address, UDP port, state, "
              "room, time connected, quiet time\n"
              "  rooms [--json]                            chat rooms, game rooms (state, race, members' vehicle and "
              "points), info chat rooms\n"
              "  kick NAME|#ID [REASON]                    removes a player: one server text, then disconnected as a "
              "lost connection\n"
              "  ban ADDRESS[/PREFIX] [DURATION] [REASON]  bans an IPv4 range (DURATION like 30m 12h 7d 2w; none: no "
              "end) and removes its players\n"
              "  unban ADDRESS[/PREFIX]                    lifts the ban on exactly that range\n"
              "  bans [--json]                             bans in force: range, expiry, time set, reason\n"
              "  reload                                    re-reads ZubServer.ban\n"
              "  help                                      this list\n");
    // Every name in the table also appears at the start of an indented help line.
    for (const OperatorCommand& row : ryCommandTable())
        EXPECT_NE(answer.output.find("\n  " + std::string(row.name)), std::string::npos) << row.name;
}

TEST(CommandTable, FindsRowsByFirstWordWithoutRegardToCase) {
    // Every name, upper-cased and with blanks before it and words after it, still finds its own
    // row. An empty line finds nothing, and so does "messages", which only begins with "message".
    for (const OperatorCommand& row : ryCommandTable()) {
        std::string upper = row.name;
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(ryCommandFind(("  " + upper + " rest of line").c_str()), &row) << row.name;
    }
    EXPECT_EQ(ryCommandFind(""), nullptr);
    EXPECT_EQ(ryCommandFind("messages"), nullptr);
}

// Only what changes the server is marked, so the admin log names who did it.
TEST(CommandTable, ChangingCommandsAreMarked) {
    for (const OperatorCommand& row : ryCommandTable()) {
        const std::string name = row.name;
        // Only these five names read without changing anything; every other row must be marked as
        // changing.
        bool readsOnly = name == "status" || name == "help" || name == "players" || name == "rooms" || name == "bans";
        EXPECT_EQ(row.changes, !readsOnly) << row.name;
    }
}

}  // namespace
