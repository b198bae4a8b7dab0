// The full-screen console driven by keys without a terminal: the menu and
// hotkeys, the Info Chat Room and Server Message dialogs with their checks
// and boxes, stacked dialogs, the status bar's fixed columns, the log view,
// and the decoding of terminal key sequences.
#include "console/dialogs.h"

#include <sys/stat.h>

#include <string>

#include "chat/infochat.h"
#include "clients/client.h"
#include "console/keys.h"
#include "core/log.h"
#include "game/race.h"
#include "net/message.h"
#include "records/stats.h"
#include "support/console.h"

namespace {

// Alt is a flag OR'd onto the key code, as in ALT | '/'.
constexpr int ALT = CK_ALT;
// Function keys have consecutive codes starting at CK_F1, so F2 is CK_F1 + 1 and F10 is CK_F1 + 9.
constexpr int F2 = CK_F1 + 1;
constexpr int F10 = CK_F1 + 9;

// One input the Info Chat Room dialog refuses: the name and file typed, and the box text and
// caption the refusal must show.
struct DialogCase {
    const char* label;
    const char* name;
    const char* file;
    const char* text;
    const char* caption;
};

// Makes gtest print only the label when a case fails.
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.label; }

// Each input is refused with its own text. All four share the ERROR caption, and the test also
// expects the warning icon for each.
const DialogCase refusedByTheDialog[] = {
    {"EmptyName", "", "news.txt", "Enter a name, please !!!", "ERROR"},
    {"MissingFile", "News", "missing.txt", "Can't open file.", "ERROR"},
    {"TooManyLines", "News", "many.txt", "Too much lines in text file!", "ERROR"},
    {"CommaInName", "a,b", "news.txt", "A name can't hold a comma !!!", "ERROR"},
};

class InfoChatDialogRefusal : public Console, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(InfoChatDialogRefusal, ShowsItsBoxOverTheDialogWhichKeepsTheInput) {
    const DialogCase& c = GetParam();
    openInfoChat();
    typeText(c.name);
    key(CK_TAB);
    typeText(c.file);
    key(CK_ENTER);  // CREATE is the default button
    // Two windows are open: the dialog underneath and the error box above it.
    ASSERT_EQ(ryUiWindowCount(), 2);
    EXPECT_EQ(topBoxText(), c.text);
    EXPECT_STREQ(top()->box.caption, c.caption);
    EXPECT_EQ(top()->box.icon, BoxIcon::Warning);
    std::string shown = screen();
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;

    key(CK_ENTER);  // the box goes, the dialog stays with what was typed
    ASSERT_EQ(ryUiWindowCount(), 1);
    EXPECT_EQ(top()->kind, WindowKind::InfoChat);
    EXPECT_STREQ(top()->name.text, c.name);
    EXPECT_STREQ(top()->file.text, c.file);
    // Only the high-score room exists, and the configuration file is byte for byte what it was
    // before the dialog opened.
    EXPECT_EQ(ryInfoChatCount(), 1);
    EXPECT_EQ(readFile("ZubServer.cfg"), configBefore);
}

INSTANTIATE_TEST_SUITE_P(Console, InfoChatDialogRefusal, ::testing::ValuesIn(refusedByTheDialog),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Console, InfoChatDialogOpensWithEnglishAndSaveChecked) {
    openInfoChat();
    ASSERT_EQ(ryUiWindowCount(), 1);
    // Language 0 is English, the first radio button, and saving starts checked.
    EXPECT_EQ(top()->language, 0);
    EXPECT_TRUE(top()->save);
    std::string shown = screen();
    for (const char* label : {"Info Chat Room", "Name :", "File :", "[...]", "Language", "(*) English", "( ) French",
                              "( ) German", "( ) Spanish", "( ) Italian", "[x] Save in CFG file", "[ Cancel ]",
                              "[ CREATE ]"})
        EXPECT_NE(shown.find(label), std::string::npos) << label << "\n" << shown;
}

TEST_F(Console, InfoChatNameStopsAtTenCharacters) {
    openInfoChat();
    typeText("ABCDEFGHIJKL");
    EXPECT_STREQ(top()->name.text, "ABCDEFGHIJ");
    // Each of the two characters past the 10-character limit rings the bell once, so 12 typed
    // characters give 2 bells.
    EXPECT_EQ(ryUiTakeBells(), 2);
}

TEST_F(Console, CreatedRoomIsAnnouncedConfirmedAndSaved) {
    ZubClient alice;
    ASSERT_TRUE(login(alice, "Alice"));
    openInfoChat();
    typeText("News");
    key(CK_TAB);
    typeText("news.txt");
    keys({CK_TAB, CK_TAB, CK_DOWN, CK_DOWN});  // to the language group: English, French, German
    // Two Down presses move the selection from English (0) to German (2).
    EXPECT_EQ(top()->language, 2);
    keys({CK_TAB, CK_TAB, CK_TAB, CK_ENTER});  // past the check box and Cancel to CREATE
    ASSERT_EQ(ryUiWindowCount(), 1) << "the dialog closes and its confirmation shows";
    EXPECT_EQ(topBoxText(), "Info Chat room 'News' created !");
    EXPECT_STREQ(top()->box.caption, "New Info Chat Room");
    EXPECT_EQ(top()->box.icon, BoxIcon::Information);

    // The new room comes second, after the high-score room, and keeps language index 2.
    ASSERT_EQ(ryInfoChatCount(), 2);
    EXPECT_EQ(ryInfoChatAt(1)->language, 2u);
    Message created;
    // The logged-in client receives the new room. The test reads the name as 16 bytes from offset
    // 12 and expects the 16-bit values 2 at offset 28 and 1 at offset 30.
    ASSERT_TRUE(passUntil(alice, MSG_CHAT_CREATED, created));
    EXPECT_EQ(created.text(12, 16), "News");
    EXPECT_EQ(created.u16(28), 2);
    EXPECT_EQ(created.u16(30), 1);
    // The saved entry writes the language as its code, ge for index 2.
    EXPECT_NE(readFile("ZubServer.cfg").find("News,ge,news.txt\r\n"), std::string::npos);
}

TEST_F(Console, UncheckedSaveWritesNothing) {
    openInfoChat();
    typeText("Quiet");
    key(CK_TAB);
    typeText("news.txt");
    keys({CK_TAB, CK_TAB, CK_TAB, ' '});  // the check box, cleared
    EXPECT_FALSE(top()->save);
    key(CK_ENTER);
    EXPECT_EQ(topBoxText(), "Info Chat room 'Quiet' created !");
    EXPECT_EQ(ryInfoChatCount(), 2);
    // The room is still created, but the configuration file is left untouched.
    EXPECT_EQ(readFile("ZubServer.cfg"), configBefore);
}

TEST_F(Console, SaveFailureShowsItsBoxAboveTheConfirmation) {
    // A non-empty folder put where the configuration file was makes the save fail, while the room
    // itself is still created.
    ASSERT_EQ(std::remove("ZubServer.cfg"), 0);
    ASSERT_EQ(mkdir("ZubServer.cfg", 0755), 0);
    writeFile("ZubServer.cfg/keep", "x");
    openInfoChat();
    typeText("News");
    key(CK_TAB);
    typeText("news.txt");
    key(CK_ENTER);
    ASSERT_EQ(ryUiWindowCount(), 2);
    EXPECT_EQ(topBoxText(), "Can't Save CFG File !!!");
    EXPECT_EQ(top()->box.icon, BoxIcon::Error);
    // Window 0 is the bottom of the stack: the confirmation was shown first and the failure box
    // was put above it.
    EXPECT_STREQ(ryUiWindowAt(0)->box.text, "Info Chat room 'News' created !");
    EXPECT_EQ(ryInfoChatCount(), 2);
}

TEST_F(Console, CancelAndEscapeCreateNothing) {
    openInfoChat();
    typeText("News");
    key(CK_TAB);
    typeText("news.txt");
    key(CK_ESCAPE);
    EXPECT_EQ(ryUiWindowCount(), 0);
    openInfoChat();
    typeText("News");
    key(CK_TAB);
    typeText("news.txt");
    keys({CK_BACKTAB, CK_BACKTAB, CK_BACKTAB, CK_ENTER});  // from File back round to Cancel
    EXPECT_EQ(ryUiWindowCount(), 0);
    // Neither Escape nor Cancel adds a room; only the high-score room exists.
    EXPECT_EQ(ryInfoChatCount(), 1);
}

TEST_F(Console, ServerMessageKeepsTypedBreaksAndIsPosted) {
    ZubClient alice;
    ASSERT_TRUE(login(alice, "Alice"));
    key(CK_F12);
    ASSERT_EQ(ryUiWindowCount(), 1);
    EXPECT_EQ(top()->kind, WindowKind::ServerMessage);
    typeText("Race at nine");
    key(CK_ENTER);
    typeText("Be there");
    // Enter inserts a CR LF pair into the message text.
    EXPECT_STREQ(top()->message, "Race at nine\r\nBe there");
    std::string shown = screen();
    EXPECT_NE(shown.find("Race at nine"), std::string::npos) << shown;
    // The counter reads 22 of 255: 12 characters, plus 2 for the break, plus 8.
    EXPECT_NE(shown.find(" 22/255 "), std::string::npos) << shown;

    keys({CK_TAB, CK_TAB, CK_ENTER});  // Cancel, SEND
    EXPECT_EQ(topBoxText(), "Message posted !");
    EXPECT_STREQ(top()->box.caption, "Server Message");
    EXPECT_EQ(top()->box.icon, BoxIcon::Information);
    Message m;
    ASSERT_TRUE(passUntil(alice, MSG_SERVER_TEXT, m));
    // The posted message is 268 bytes: a 256-byte text field starting at offset 12.
    EXPECT_EQ(m.length(), 268);
    EXPECT_EQ(m.text(12, 256), "Race at nine\r\nBe there");
}

TEST_F(Console, ServerMessageHoldsAtMost255Characters) {
    key(CK_F12);
    typeText(std::string(254, 'a'));
    key(CK_ENTER);  // a break takes two characters: it no longer fits
    EXPECT_EQ(top()->messageLength, 254);
    // The refused break rings the bell once.
    EXPECT_EQ(ryUiTakeBells(), 1);
    typeText("bc");
    EXPECT_EQ(top()->messageLength, 255);
    // Only b fits into the last free place; c is refused.
    EXPECT_EQ(std::string(top()->message), std::string(254, 'a') + "b");
}

TEST_F(Console, ServerMessageEditsBreaksAsOneCharacter) {
    key(CK_F12);
    typeText("ab");
    // In the editor a CR LF break acts as a single character for the cursor keys, Backspace and
    // Delete.
    key(CK_ENTER);
    typeText("cd");
    keys({CK_HOME, CK_BACKSPACE});  // joins the lines again
    EXPECT_STREQ(top()->message, "abcd");
    key(CK_ENTER);
    // Delete at the end of the first line removes the whole break in one press.
    keys({CK_UP, CK_END, CK_DELETE});
    EXPECT_STREQ(top()->message, "abcd");
    keys({CK_LEFT, CK_ENTER, 'X'});
    EXPECT_STREQ(top()->message, "a\r\nXbcd");
    keys({CK_UP, 'Y'});  // the same column, or the end of a shorter line
    EXPECT_STREQ(top()->message, "aY\r\nXbcd");
    keys({CK_DOWN, 'Z'});
    EXPECT_STREQ(top()->message, "aY\r\nXbZcd");
}

TEST_F(Console, SeveralDialogsStandOneAboveTheOther) {
    key(CK_F12);
    typeText("first");
    key(CK_F12);
    typeText("second");
    openInfoChat();
    ASSERT_EQ(ryUiWindowCount(), 3);
    EXPECT_STREQ(ryUiWindowAt(0)->message, "first");
    EXPECT_STREQ(ryUiWindowAt(1)->message, "second");
    // The second Server Message stands a step lower than the first, both
    // in sight.
    screen();
    // Counts the rows that show the caption and records the first two rows where it appears.
    int captions = 0, firstRow = -1, secondRow = -1;
    for (int r = 0; r < grid.rows; ++r)
        if (row(r).find(" Server Message ") != std::string::npos) {
            ++captions;
            (firstRow < 0 ? firstRow : secondRow) = r;
        }
    EXPECT_EQ(captions, 2);
    EXPECT_EQ(secondRow, firstRow + 1);
    // The first Escape closes the Info Chat dialog and the second closes the top message, leaving
    // the first message open.
    key(CK_ESCAPE);
    key(CK_ESCAPE);
    ASSERT_EQ(ryUiWindowCount(), 1);
    EXPECT_STREQ(top()->message, "first");
}

TEST_F(Console, AboutBoxOpensWithAltSlashAndAltQuestionMark) {
    // Both keys open the About box, and Enter presses its OK button to close it.
    for (int k : {ALT | '/', ALT | '?'}) {
        key(k);
        ASSERT_EQ(ryUiWindowCount(), 1);
        EXPECT_EQ(top()->kind, WindowKind::About);
        std::string shown = screen();
        EXPECT_NE(shown.find("Server Version 2.1"), std::string::npos) << shown;
        EXPECT_NE(shown.find("[  OK  ]"), std::string::npos);
        key(CK_ENTER);
        EXPECT_EQ(ryUiWindowCount(), 0);
    }
    keys({ALT | 'h', CK_ENTER});  // Help, About ...
    EXPECT_EQ(top()->kind, WindowKind::About);
}

TEST_F(Console, TimeoutKeysSwitchAndRing) {
    // F2 turns the UDP timeout off and F1 restores 5000 ms, each ringing the bell once.
    key(F2);
    EXPECT_EQ(ryGameUdpTimeout(), 0u);
    EXPECT_EQ(ryUiTakeBells(), 1);
    EXPECT_NE(screen().find("UDP timeout: off"), std::string::npos);
    key(CK_F1);
    EXPECT_EQ(ryGameUdpTimeout(), 5000u);
    EXPECT_EQ(ryUiTakeBells(), 1);
    EXPECT_NE(screen().find("UDP timeout: 5000 ms"), std::string::npos);
}

TEST_F(Console, MenuReachesEveryCommandAndExitStopsTheLoop) {
    key(F10);
    // F10 opens the first menu, index 0. The value -1 means no menu is open.
    EXPECT_EQ(ryUiMenuOpen(), 0);
    std::string shown = screen();
    for (const char* item : {"Create New Chat Info", "Send a server message to users...", "Exit"})
        EXPECT_NE(shown.find(item), std::string::npos) << item;
    keys({CK_DOWN, CK_ENTER});  // the separator is passed over
    EXPECT_EQ(ryUiMenuOpen(), -1);
    ASSERT_EQ(ryUiWindowCount(), 1);
    EXPECT_EQ(top()->kind, WindowKind::ServerMessage);
    key(CK_ESCAPE);

    // Right moves to the second menu.
    keys({F10, CK_RIGHT});
    EXPECT_EQ(ryUiMenuOpen(), 1);
    key(CK_ESCAPE);
    EXPECT_EQ(ryUiMenuOpen(), -1);

    EXPECT_FALSE(ryServerQuitRequested());
    keys({F10, CK_UP, CK_ENTER});  // up from the first item wraps to Exit
    EXPECT_TRUE(ryServerQuitRequested());
}

TEST_F(Console, MouseOpensMenusAndPressesButtons) {
    screen();
    click(1, 8);  // "Help" on the menu bar
    EXPECT_EQ(ryUiMenuOpen(), 1);
    click(3, 9);  // its item "About ..."
    ASSERT_EQ(ryUiWindowCount(), 1);
    EXPECT_EQ(top()->kind, WindowKind::About);
    screen();
    int okRow = -1, okCol = -1;
    // Finds the OK button on the rendered grid instead of assuming where the box is drawn.
    for (int r = 0; r < grid.rows && okRow < 0; ++r) {
        size_t at = row(r).find("[  OK  ]");
        if (at != std::string::npos) okRow = r, okCol = static_cast<int>(at);
    }
    ASSERT_GE(okRow, 0);
    // Clicks inside the button, three columns past its opening bracket.
    click(okRow, okCol + 3);
    EXPECT_EQ(ryUiWindowCount(), 0);
}

TEST_F(Console, StatusPartsKeepTheirColumnsWhenTheWidthChanges) {
    ZubClient alice;
    ASSERT_TRUE(login(alice, "Alice"));
    ryStatsShowStatus();
    // At both 200 and 170 columns each part starts at the same column, with a bar at 13, 57, 101
    // and 145 just before the part that follows.
    for (int cols : {200, 170}) {
        screen(30, cols);
        std::string status = row(29);
        EXPECT_EQ(status.find("FPS : "), 1u) << status;
        EXPECT_EQ(status.find("Connect: curr: 1 max: 1 total: 1"), 14u) << status;
        EXPECT_EQ(status.find("Games: curr: 0 max: 0 total: 0"), 58u) << status;
        EXPECT_EQ(status.find("Chats: curr: 0 max: 0 total: 0"), 102u) << status;
        EXPECT_EQ(status.find("TCP sent:"), 146u) << status;
        for (int edge : {13, 57, 101, 145}) EXPECT_EQ(status[edge], '|') << edge;
    }
    // Too narrow for the last parts: they are cut, not moved.
    screen(30, 108);
    std::string status = row(29);
    // At 108 columns Chats still starts at 102, and the TCP part, which would start at 146, is not
    // shown.
    EXPECT_EQ(status.find("Chats:"), 102u) << status;
    EXPECT_EQ(status.find("TCP"), std::string::npos);
}

TEST_F(Console, LogViewShowsTheNewestLinesAboveTheStatusBar) {
    // Routes log lines into the console's log view.
    ryLogSetTap(ryUiLogAdd);
    for (int i = 1; i <= 40; ++i) ryLog(LOG_CHAT, "chat line %d", i);
    ryLog(LOG_CLIENT, "client line");
    screen(20, 100);
    EXPECT_NE(row(18).find("client client line"), std::string::npos) << row(18);
    EXPECT_NE(row(17).find("chat   chat line 40"), std::string::npos) << row(17);
    EXPECT_NE(row(2).find("chat line 25"), std::string::npos) << row(2);
    key(CK_PAGE_UP);
    screen(20, 100);
    EXPECT_NE(row(2).find("chat line 9"), std::string::npos) << row(2);
    // End returns the view to the newest line.
    key(CK_END);
    screen(20, 100);
    EXPECT_NE(row(18).find("client line"), std::string::npos);
}

// ---------------------------------------------------------------- keys

struct KeyCase {
    // Raw terminal bytes and the key codes they must decode to, in order.
    const char* label;
    std::string bytes;
    std::vector<int> keys;
};

TEST(ConsoleKeys, SequencesOfCommonTerminalsDecode) {
    const KeyCase cases[] = {
        {"xterm F1", "\033OP", {CK_F1}},
        {"vt220 F1", "\033[11~", {CK_F1}},
        {"Linux console F2", "\033[[B", {CK_F1 + 1}},
        {"F10", "\033[21~", {CK_F1 + 9}},
        {"F12", "\033[24~", {CK_F12}},
        {"shifted F12 is still F12", "\033[24;2~", {CK_F12}},
        {"Alt-/ and Alt-?", "\033/\033?", {CK_ALT | '/', CK_ALT | '?'}},
        {"Alt-f then x", "\033fx", {CK_ALT | 'f', 'x'}},
        {"arrows in both modes", "\033[A\033OB", {CK_UP, CK_DOWN}},
        {"back tab", "\033[Z", {CK_BACKTAB}},
        {"delete and page keys", "\033[3~\033[5~\033[6~", {CK_DELETE, CK_PAGE_UP, CK_PAGE_DOWN}},
        {"CR LF is one Enter", "a\r\nb\r\r", {'a', CK_ENTER, 'b', CK_ENTER, CK_ENTER}},
        {"LF alone is Enter", "\n", {CK_ENTER}},
        {"both backspaces", "\x7f\b", {CK_BACKSPACE, CK_BACKSPACE}},
        {"Ctrl-C", "\x03", {CK_CTRL_C}},
        {"other control and 8-bit bytes are dropped", "\x01\xc3\xa9z", {'z'}},
        {"unknown sequence is dropped whole", "\033[99~q", {'q'}},
        {"double Escape", "\033\033OP", {CK_ESCAPE, CK_F1}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh decoder, fed and drained at the same time 1000. No Escape wait
        // runs out, so a lone Escape is only given when another Escape follows it.
        KeyDecoder d;
        ryKeysReset(&d);
        ryKeysFeed(&d, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 1000);
        std::vector<int> got;
        KeyEvent e;
        while (ryKeysNext(&d, 1000, &e)) got.push_back(e.key);
        EXPECT_EQ(got, c.keys) << c.label;
    }
}

TEST(ConsoleKeys, MouseReportsGiveTheCellAndOnlyLeftPressesCount) {
    KeyDecoder d;
    ryKeysReset(&d);
    // Two SGR reports, a press (M) and a release (m), then a right-button SGR press, then one
    // legacy report whose three bytes are each offset by 32.
    const std::string bytes = "\033[<0;9;2M\033[<0;9;2m\033[<2;3;4M\033[M !#";
    ryKeysFeed(&d, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
    KeyEvent e;
    ASSERT_TRUE(ryKeysNext(&d, 0, &e));
    EXPECT_EQ(e.key, CK_MOUSE);
    EXPECT_EQ(e.mouseRow, 1);
    // Reports are 1-based and the event is 0-based, so 9;2 gives column 8 and row 1.
    EXPECT_EQ(e.mouseCol, 8);
    EXPECT_TRUE(e.mouseLeftPress);
    ASSERT_TRUE(ryKeysNext(&d, 0, &e));
    EXPECT_FALSE(e.mouseLeftPress) << "release";
    ASSERT_TRUE(ryKeysNext(&d, 0, &e));
    EXPECT_FALSE(e.mouseLeftPress) << "right button";
    ASSERT_TRUE(ryKeysNext(&d, 0, &e));  // the old form: button, column and row as bytes
    EXPECT_EQ(e.key, CK_MOUSE);
    // The bytes ! and # less 32 give column 1 and row 3, which become 0 and 2 counted from zero.
    EXPECT_EQ(e.mouseCol, 0);
    EXPECT_EQ(e.mouseRow, 2);
    EXPECT_TRUE(e.mouseLeftPress);
    EXPECT_FALSE(ryKeysNext(&d, 0, &e));
}

TEST(ConsoleKeys, LoneEscapeWaitsBrieflyAndASplitSequenceIsJoined) {
    KeyDecoder d;
    ryKeysReset(&d);
    KeyEvent e;
    ryKeysFeed(&d, reinterpret_cast<const uint8_t*>("\033"), 1, 100);
    EXPECT_FALSE(ryKeysNext(&d, 100 + KEY_ESCAPE_WAIT_MS - 1, &e)) << "the rest may still come";
    ASSERT_TRUE(ryKeysNext(&d, 100 + KEY_ESCAPE_WAIT_MS, &e));
    EXPECT_EQ(e.key, CK_ESCAPE);

    // A sequence split across two feeds is held until the rest arrives, and is not mistaken for a
    // lone Escape.
    ryKeysFeed(&d, reinterpret_cast<const uint8_t*>("\033[2"), 3, 500);
    EXPECT_FALSE(ryKeysNext(&d, 510, &e));
    ryKeysFeed(&d, reinterpret_cast<const uint8_t*>("4~"), 2, 520);
    ASSERT_TRUE(ryKeysNext(&d, 520, &e));
    EXPECT_EQ(e.key, CK_F12);

    ryKeysFeed(&d, reinterpret_cast<const uint8_t*>("\033f"), 2, 600);
    ASSERT_TRUE(ryKeysNext(&d, 600, &e)) << "Alt and a letter come together";
    EXPECT_EQ(e.key, CK_ALT | 'f');
}

TEST(ConsoleKeys, TheTerminalsOwnSequencesComeFirst) {
    // A sequence registered at run time decodes to its key. The table is cleared before and after
    // the test so the registration does not carry over into other tests.
    ryKeysClearSequences();
    ryKeysAddSequence("\033[[Z", CK_F12);
    KeyDecoder d;
    ryKeysReset(&d);
    KeyEvent e;
    ryKeysFeed(&d, reinterpret_cast<const uint8_t*>("\033[[Z"), 4, 0);
    ASSERT_TRUE(ryKeysNext(&d, 0, &e));
    EXPECT_EQ(e.key, CK_F12);
    ryKeysClearSequences();
}

}  // namespace
