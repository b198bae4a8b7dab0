// The full-screen console's command line and players view, driven by keys
// without a terminal on an in-process server: commands and their answers in
// the log view, errors, editing and history, the hotkeys and dialogs that
// keep their meaning, and choosing and kicking a logged-in player.
#include "console/cmdline.h"

#include <string>
#include <vector>

#include "console/dialogs.h"
#include "game/race.h"
#include "support/operator.h"

namespace {

// F2 and F3 are taken as offsets from CK_F1, which assumes consecutive function-key codes.
constexpr int F2 = CK_F1 + 1;
constexpr int F3 = CK_F1 + 2;
// Every render uses this size. The command line sits on row ROWS - 2 (28) and the newest log line
// on row ROWS - 3 (27).
constexpr int ROWS = 30;
constexpr int COLS = 120;

class CommandLine : public OperatorServer {
protected:
    // Resets the UI and the command line's state, so each test starts with the line closed, its
    // history empty and no view open.
    void SetUp() override {
        OperatorServer::SetUp();
        ryUiReset("ZubServer");
        ryCmdlineReset();
    }

    // Keys as the console hands them on: the command line and the players
    // view first, then the menu, hotkeys and dialogs.
    static void press(std::initializer_list<int> keys) {
        // Each key goes to ryCmdlineKey first, and ryUiKey sees it only when the command line did
        // not consume it. This is why an open command line does not swallow keys meant for an open
        // dialog.
        for (int k : keys) {
            KeyEvent e{};
            e.key = k;
            if (!ryCmdlineKey(e)) ryUiKey(e);
        }
    }
    static void type(const std::string& text) {
        // The cast through unsigned char keeps bytes above 127 positive instead of turning them
        // into negative key codes.
        for (char c : text) press({static_cast<unsigned char>(c)});
    }
    // The screen, one string per row.
    static std::vector<std::string> shown(int rows = ROWS) {
        // Renders into the shared grid and flattens it to text, one '\n' per row. The static
        // buffer holds the largest grid plus a newline per row and a terminator. A last row
        // without a trailing '\n' would not be split off.
        ryUiRender(&grid, rows, COLS);
        static char text[GRID_ROWS * (GRID_COLS + 1) + 1];
        ryUiGridText(&grid, text, sizeof text);
        std::vector<std::string> lines;
        std::string all = text;
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(all.substr(at, end - at));
        return lines;
    }
    // The texts of the log view's operator lines, oldest first.
    static std::vector<std::string> operatorLines(int rows = ROWS) {
        std::vector<std::string> texts;
        for (const std::string& row : shown(rows)) {
            // Operator lines carry the marker " oper   ", eight characters, and the text after it
            // is kept. For example, "... oper   > status" yields "> status".
            size_t at = row.find(" oper   ");
            if (at != std::string::npos) texts.push_back(row.substr(at + 8));
        }
        return texts;
    }
    static bool showsLine(const std::string& text) {
        for (const std::string& row : shown())
            if (row.find(text) != std::string::npos) return true;
        return false;
    }
    // Row ROWS - 2 is where the command line is drawn.
    static std::string commandRow() { return shown()[ROWS - 2]; }
    static int count(const std::vector<std::string>& lines, const std::string& text) {
        int n = 0;
        for (const std::string& l : lines) n += l == text;
        return n;
    }

    // Shared by all the static helpers; the cursor fields are valid only after a call to shown().
    static inline ConsoleGrid grid;
};

// The ':' stays on screen, so the cursor sits at column 1. After the six letters of "status" it is
// at column 7.
TEST_F(CommandLine, ColonOpensItAndEnterShowsTheCommandAndItsAnswerInTheLogView) {
    type(":");
    ASSERT_TRUE(ryCmdlineIsOpen());
    EXPECT_EQ(commandRow(), ":");
    EXPECT_TRUE(grid.cursorVisible);
    EXPECT_EQ(grid.cursorRow, ROWS - 2);
    EXPECT_EQ(grid.cursorCol, 1);

    type("status");
    EXPECT_EQ(commandRow(), ":status");
    EXPECT_EQ(grid.cursorCol, 7);
    press({CK_ENTER});
    std::vector<std::string> lines = operatorLines();
    // The echoed command plus the five status texts make six lines.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "> status");
    EXPECT_EQ(lines[1].rfind("FPS : ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "Connect: curr: 0 max: 0 total: 0");
    EXPECT_EQ(lines[5].rfind("TCP sent:", 0), 0u) << lines[5];
    // The newest answer stands right over the command line, which stays
    // open and empty for the next command.
    std::vector<std::string> rows = shown();
    EXPECT_NE(rows[ROWS - 3].find("oper   TCP sent:"), std::string::npos) << rows[ROWS - 3];
    EXPECT_TRUE(ryCmdlineIsOpen());
    EXPECT_EQ(rows[ROWS - 2], ":");

    // A blank line runs nothing.
    type("   ");
    press({CK_ENTER});
    // The count stays at the six lines from before.
    EXPECT_EQ(operatorLines().size(), 6u);
}

// The line typed before Escape is neither run nor kept: the next ':' shows an empty line.
TEST_F(CommandLine, EscapeClosesWithoutRunningAndForgetsTheLine) {
    type(":status");
    press({CK_ESCAPE});
    EXPECT_FALSE(ryCmdlineIsOpen());
    EXPECT_TRUE(operatorLines().empty());
    EXPECT_FALSE(showsLine(":status"));
    EXPECT_FALSE(grid.cursorVisible);
    type(":");
    EXPECT_EQ(commandRow(), ":");
}

TEST_F(CommandLine, UnknownCommandShowsTheErrorAfterTheLine) {
    type(":launch rockets");
    press({CK_ENTER});
    std::vector<std::string> lines = operatorLines();
    // The echoed line comes first, then one "error: " line with the reason.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "> launch rockets");
    EXPECT_EQ(lines[1].rfind("error: ", 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), 7u) << "the reason is shown";
}

TEST_F(CommandLine, AnswersWithSeveralLinesTakeOneLogLineEach) {
    type(":help");
    press({CK_ENTER});
    // Rendering all GRID_ROWS rows lets the whole help list fit on screen.
    std::vector<std::string> lines = operatorLines(GRID_ROWS);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "> help");
    // A line break inside an answer would show as '?'.
    for (const std::string& l : lines) EXPECT_EQ(l.find('?'), std::string::npos) << l;
    int naming = 0;
    for (const std::string& l : lines) naming += l.find("status") != std::string::npos;
    EXPECT_GE(naming, 1) << "help lists the commands";
}

// ":statx" minus its last letter, plus "us", gives "status". Home and Delete drop the 's', and "S"
// makes "Status". End, Left and Left put the cursor before "us", so '-' gives "Stat-us", with the
// cursor at column 6: the colon plus five characters.
TEST_F(CommandLine, EditingKeysAndHistory) {
    type(":statx");
    press({CK_BACKSPACE});
    type("us");
    press({CK_HOME, CK_DELETE});
    type("S");
    press({CK_END, CK_LEFT, CK_LEFT});
    type("-");
    EXPECT_EQ(commandRow(), ":Stat-us");
    EXPECT_EQ(grid.cursorCol, 6);
    // Three Rights reach the end, since the third has nowhere to go. Three Backspaces then remove
    // "s", "u" and "-", leaving "Stat".
    press({CK_RIGHT, CK_RIGHT, CK_RIGHT, CK_BACKSPACE, CK_BACKSPACE, CK_BACKSPACE});
    EXPECT_EQ(commandRow(), ":Stat");
    type("us");
    press({CK_ENTER});
    type("nope");
    press({CK_ENTER});

    // Up goes back through what was run, newest first; Down comes back to
    // an empty line.
    press({CK_UP});
    EXPECT_EQ(commandRow(), ":nope");
    press({CK_UP});
    EXPECT_EQ(commandRow(), ":Status");
    press({CK_UP});
    EXPECT_EQ(commandRow(), ":Status") << "nothing older";
    // From "Status", Down gives "nope" and the next Down an empty line. Up, Up and Enter then run
    // "Status" again from history.
    press({CK_DOWN, CK_DOWN});
    EXPECT_EQ(commandRow(), ":");
    press({CK_UP, CK_UP, CK_ENTER});
    EXPECT_EQ(count(operatorLines(), "> Status"), 2);
}

TEST_F(CommandLine, HoldsAtMostItsBufferAndScrollsWithTheCursor) {
    type(":");
    // The line keeps at most its buffer, and the extra characters are dropped.
    type(std::string(CMDLINE_MAX + 10, 'x'));
    // The end of the line is in sight, the cursor after it.
    EXPECT_EQ(commandRow(), ":" + std::string(COLS - 2, 'x'));
    EXPECT_EQ(grid.cursorCol, COLS - 1);
    press({CK_HOME});
    EXPECT_EQ(commandRow(), ":" + std::string(COLS - 1, 'x'));
    EXPECT_EQ(grid.cursorCol, 1);
    press({CK_END, CK_BACKSPACE});
    // One Backspace frees a single place, so only 'y' is kept, which shows the buffer was full.
    type("yz");  // one more fits after the Backspace, not two
    std::string row = commandRow();
    ASSERT_EQ(row.size(), static_cast<size_t>(COLS - 1));
    EXPECT_EQ(row.substr(row.size() - 3), "xxy");
    press({CK_ENTER});
    std::vector<std::string> lines = operatorLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("> xxxx", 0), 0u);
    EXPECT_EQ(lines[1].rfind("error: ", 0), 0u);
}

// F2 still acts while ":stat" is open: the UDP timeout goes to 0 and a bell is queued. F12 opens a
// dialog that takes the typed keys, ':' included, along with the cursor and the next Escape. The
// line survives both the dialog and the menu opened by CK_F1 + 9.
TEST_F(CommandLine, HotkeysMenuAndDialogsKeepTheirMeaningOverIt) {
    type(":stat");
    press({F2});
    EXPECT_EQ(ryGameUdpTimeout(), 0u);
    EXPECT_EQ(ryUiTakeBells(), 1);
    press({CK_F12});
    ASSERT_EQ(ryUiWindowCount(), 1);
    type("Hi:");  // into the dialog, not the command line
    EXPECT_STREQ(ryUiTopWindow()->message, "Hi:");
    shown();
    EXPECT_FALSE(grid.cursorVisible && grid.cursorRow == ROWS - 2) << "the dialog has the cursor";
    press({CK_ESCAPE});
    EXPECT_EQ(ryUiWindowCount(), 0);
    EXPECT_EQ(commandRow(), ":stat") << "the Escape was the dialog's";
    press({CK_F1 + 9});
    EXPECT_EQ(ryUiMenuOpen(), 0);
    press({CK_ESCAPE});
    EXPECT_EQ(ryUiMenuOpen(), -1);
    EXPECT_TRUE(ryCmdlineIsOpen());

    // With nothing open, ':' in a dialog is just a character.
    press({CK_ESCAPE, CK_F12});
    type(":");
    EXPECT_STREQ(ryUiTopWindow()->message, ":");
    EXPECT_FALSE(ryCmdlineIsOpen());
}

TEST(CommandLineIds, TheFirstWordOfAPlayersLineNamesTheClient) {
    // The first word gives an id when it is "id=N", "#N" or a bare N after any leading blanks. A
    // blank after '=' or '#', a sign, a letter or ':' after the digits, a value above 4294967295
    // (the largest uint32), zero, or empty text all give 0, which doubles as "no id".
    const std::pair<const char*, uint32_t> cases[] = {
        {"id=3 name=\"Alice\" address=127.0.0.1:40000", 3},
        {"id= 3 name", 0},
        {"players=2 waiting=0", 0},
        {"#12 Alice 127.0.0.1", 12},
        {"12 Alice", 12},
        {"  #7\tBob", 7},
        {"#4294967295 Max", 4294967295u},
        {"#4294967296 Over", 0},
        {"#99999999999999999999 Over", 0},
        {"#0 Nobody", 0},
        {"# 3 Alice", 0},
        {"#-1 Alice", 0},
        {"3rd place", 0},
        {"12:05 Alice", 0},
        {"Alice #3", 0},
        {"#", 0},
        {"", 0},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(ryCmdlineLineId(text), id) << text;
}

// ---------------------------------------------------------------- players

class PlayersView : public CommandLine {
protected:
    // The view's rows between its heading and its footer, without blanks.
    static std::vector<std::string> listed() {
        std::vector<std::string> rows = shown(), lines;
        // Rows 0 to 2 hold the heading, "Players" is on row 2, and the footer is on ROWS - 2, so
        // only rows 3 to ROWS - 3 are the list.
        for (int r = 3; r < ROWS - 2; ++r)
            if (rows[r].find_first_not_of(' ') != std::string::npos) lines.push_back(rows[r]);
        return lines;
    }
    static std::string footer() { return shown()[ROWS - 2]; }
    static std::string chosenRow() {
        for (const std::string& row : listed())
            if (row.rfind(" > ", 0) == 0) return row;
        return "<none>";
    }
    // Runs up to 50 server passes, waiting for the client's closure after each, so that a kick
    // queued by a key has time to reach the socket.
    bool closedAfterPasses(ZubClient& c) {
        for (int k = 0; k < 50; ++k) {
            pass();
            if (c.closedWithin(20)) return true;
        }
        return false;
    }
};

// F3 opens the view with one row per player plus a line for the waiting connections, and one
// player is chosen at once.
TEST_F(PlayersView, F3ListsTheLoggedInPlayersAndRefreshesOnlyOnTheSecond) {
    ZubClient alice, bob, carol;
    Client* a = login(alice, "Alice");
    Client* b = login(bob, "Bob");
    ASSERT_TRUE(a && b);
    press({F3});
    ASSERT_TRUE(ryCmdlinePlayersOpen());
    std::vector<std::string> rows = shown();
    EXPECT_NE(rows[2].find("Players"), std::string::npos) << rows[2];
    std::vector<std::string> lines = listed();
    ASSERT_GE(lines.size(), 3u) << "two players and the waiting connections";
    int withAlice = 0, withBob = 0;
    for (const std::string& l : lines) {
        withAlice += l.find("Alice") != std::string::npos;
        withBob += l.find("Bob") != std::string::npos;
    }
    EXPECT_EQ(withAlice, 1);
    EXPECT_EQ(withBob, 1);
    EXPECT_NE(ryCmdlinePlayersSelected(), 0u);

    // A player who comes in shows at the next status second, not before.
    Client* c = login(carol, "Carol");
    ASSERT_NE(c, nullptr);
    press({CK_DOWN});
    EXPECT_FALSE(showsLine("Carol"));
    ryCmdlineSecond();
    EXPECT_TRUE(showsLine("Carol"));
}

TEST_F(PlayersView, ChosenPlayerIsKickedAfterTheConfirmation) {
    ZubClient alice, bob;
    Client* a = login(alice, "Alice");
    Client* b = login(bob, "Bob");
    ASSERT_TRUE(a && b);
    const uint32_t aliceId = a->header.id, bobId = b->header.id;
    press({F3});
    // Home and End reach the ends of the players, Up and Down go a line.
    press({CK_HOME});
    uint32_t first = ryCmdlinePlayersSelected();
    press({CK_END});
    uint32_t last = ryCmdlinePlayersSelected();
    ASSERT_NE(first, last);
    EXPECT_TRUE((first == aliceId && last == bobId) || (first == bobId && last == aliceId));
    press({CK_UP});
    EXPECT_EQ(ryCmdlinePlayersSelected(), first);
    // From the first player, two Downs stop at the last player, because the waiting line cannot be
    // chosen.
    press({CK_DOWN, CK_DOWN});
    EXPECT_EQ(ryCmdlinePlayersSelected(), last) << "the waiting line is not a player";
    // Moves up at most four times until Bob is chosen, whatever the order.
    for (int k = 0; k < 4 && ryCmdlinePlayersSelected() != bobId; ++k) press({CK_UP});
    EXPECT_NE(chosenRow().find("Bob"), std::string::npos) << chosenRow();

    // Any key but y keeps the player.
    press({'k'});
    // 'k' asks for confirmation in the footer, naming the player and offering "y: kick". 'n'
    // withdraws the question and Bob stays.
    EXPECT_NE(footer().find("Bob"), std::string::npos) << footer();
    EXPECT_NE(footer().find("y: kick"), std::string::npos) << footer();
    press({'n'});
    EXPECT_EQ(footer().find("y: kick"), std::string::npos) << footer();
    EXPECT_TRUE(ryClientIsLive(b));

    // 'k' then 'y' kicks Bob. His connection closes and Alice's does not. After the next refresh
    // Bob is gone and the choice falls to Alice.
    press({'k', 'y'});
    EXPECT_TRUE(closedAfterPasses(bob)) << "Bob is still connected";
    EXPECT_TRUE(ryClientIsLive(a));
    EXPECT_FALSE(alice.isClosed());
    ryCmdlineSecond();
    for (const std::string& l : listed()) EXPECT_EQ(l.find("Bob"), std::string::npos) << l;
    EXPECT_EQ(ryCmdlinePlayersSelected(), aliceId) << "the choice moves to the player left";

    // The kick went through the command table and shows in the log view.
    press({CK_ESCAPE});
    EXPECT_FALSE(ryCmdlinePlayersOpen());
    // The only operator line is the kick, echoed by id as the command table received it.
    std::vector<std::string> lines = operatorLines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "> kick #" + std::to_string(bobId));
}

// Bob leaves while the question about him is open. After the refresh the question is gone, so a
// later 'y' is an ordinary key and does not kick Alice, who is chosen now.
TEST_F(PlayersView, PlayerWhoLeavesWhileAskedAboutIsNoLongerAskedAbout) {
    ZubClient alice, bob;
    Client* a = login(alice, "Alice");
    Client* b = login(bob, "Bob");
    ASSERT_TRUE(a && b);
    press({F3});
    for (int k = 0; k < 4 && ryCmdlinePlayersSelected() != b->header.id; ++k) press({CK_DOWN});
    press({'k'});
    ASSERT_NE(footer().find("Bob"), std::string::npos) << footer();
    bob.close();
    // Polls the sockets and passes up to 100 times until the server notices Bob's closed
    // connection.
    for (int k = 0; k < 100 && ryClientIsLive(b); ++k) {
        rySocketPoll(5);
        pass();
    }
    ASSERT_FALSE(ryClientIsLive(b));
    ryCmdlineSecond();
    EXPECT_EQ(footer().find("y: kick"), std::string::npos) << footer();
    press({'y'});  // no longer an answer: Alice, chosen now, stays
    for (int k = 0; k < 5; ++k) pass();
    EXPECT_TRUE(ryClientIsLive(a));
    EXPECT_FALSE(alice.closedWithin(100));
}

// With no players, only the waiting line is listed, nothing is chosen (id 0) and no row is marked.
// None of 'k', 'y', Enter or Down runs a kick. A second F3 closes the view, as Escape does, and no
// window is left open.
TEST_F(PlayersView, NothingToChooseWithoutPlayersAndF3OrEscapeLeave) {
    press({F3});
    std::vector<std::string> lines = listed();
    ASSERT_EQ(lines.size(), 1u) << "only the waiting connections";
    EXPECT_EQ(ryCmdlinePlayersSelected(), 0u);
    EXPECT_EQ(chosenRow(), "<none>");
    press({'k', 'y', CK_ENTER, CK_DOWN, 'y'});
    press({F3});
    EXPECT_FALSE(ryCmdlinePlayersOpen());
    EXPECT_TRUE(operatorLines().empty()) << "no kick was run";
    press({F3, CK_ESCAPE});
    EXPECT_FALSE(ryCmdlinePlayersOpen());
    EXPECT_EQ(ryUiWindowCount(), 0);
}

// ':' opens the command line over the view, and a typed kick by id works as the view's own kick
// does.
TEST_F(PlayersView, CommandLineOpensOverTheView) {
    ZubClient alice;
    Client* a = login(alice, "Alice");
    ASSERT_NE(a, nullptr);
    press({F3});
    type(":kick #" + std::to_string(a->header.id));
    EXPECT_EQ(commandRow(), ":kick #" + std::to_string(a->header.id));
    EXPECT_TRUE(ryCmdlinePlayersOpen());
    press({CK_ENTER});
    EXPECT_TRUE(closedAfterPasses(alice));
    ryCmdlineSecond();
    for (const std::string& l : listed()) EXPECT_EQ(l.find("Alice"), std::string::npos) << l;
    // Escape closes the command line first, then the view.
    press({CK_ESCAPE});
    EXPECT_FALSE(ryCmdlineIsOpen());
    EXPECT_TRUE(ryCmdlinePlayersOpen());
    press({CK_ESCAPE});
    EXPECT_FALSE(ryCmdlinePlayersOpen());
}

}  // namespace
