// The operator console end to end: command lines on standard input (server
// text, info chat rooms, the UDP timeout switch, the end of input), and the
// full-screen console driven through a pseudo-terminal.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/messages.h"
#include "support/racing.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, negative once it has passed; duration_cast truncates, so
// 0.9 ms left already counts as 0 and ends the polling loops below, which all test for more than
// zero.
int msLeft(Clock::time_point deadline) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// ---------------------------------------------------------------- headless

class HeadlessConsole : public LiveServer {
protected:
    // The answers printed since `mark` characters of output.
    std::string outputSince(size_t mark) { return server.output().substr(mark); }
};

// The console's message command must reach every logged-in player, with each typed backslash-n
// turned into a CR LF pair.
TEST_F(HeadlessConsole, MessageReachesEveryPlayerWithCrLfBreaks) {
    ASSERT_TRUE(start());
    ZubClient alice, bob;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    ASSERT_TRUE(loginAs(bob, "Bob").ok);
    // The C++ literal "\\n" sends the two characters backslash and n, not a newline; the expected
    // text below shows they arrive as "\r\n".
    ASSERT_TRUE(server.command("message Race at nine\\nBe there"));
    ASSERT_TRUE(server.waitOutput("Message posted !\n"));
    for (ZubClient* c : {&alice, &bob}) {
        Message m;
        ASSERT_TRUE(c->await(MSG_SERVER_TEXT, m));
        ASSERT_NO_FATAL_FAILURE(expectServerText(m, "Race at nine\r\nBe there"));
    }
}

TEST_F(HeadlessConsole, InfoChatIsAnnouncedSavedAndSurvivesARestart) {
    ASSERT_TRUE(start());
    writeFile(dir + "/news file.txt", "Line one\r\nLine two\r\n");
    ZubClient alice, bob;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    ASSERT_TRUE(loginAs(bob, "Bob").ok);

    // LANG without regard to case; FILE is the rest of the line.
    ASSERT_TRUE(server.command("infochat News FR " + dir + "/news file.txt"));
    ASSERT_TRUE(server.waitOutput("Info Chat room 'News' created !\n"));
    for (ZubClient* c : {&alice, &bob}) {
        Message created;
        ASSERT_TRUE(c->await(MSG_CHAT_CREATED, created));
        // The announcement is 32 bytes long, with the room name in the 16 bytes that start at
        // offset 12.
        EXPECT_EQ(created.length(), 32);
        EXPECT_EQ(created.id(), 2u) << "the high-score room has id 1";
        EXPECT_EQ(created.text(12, 16), "News");
        EXPECT_EQ(created.u16(28), 1);
        EXPECT_EQ(created.u16(30), 1);
    }
    // The saved entry keeps the count line before the list, writes the language in lower case
    // ("FR" became "fr") and keeps the path with its space whole, each line ending in CR LF.
    std::string config = readFile("ZubServer.cfg");
    EXPECT_NE(config.find("info_Chat_list_nb:1\r\ninfo_Chat_list_start:\r\nNews,fr," + dir +
                          "/news file.txt\r\ninfo_Chat_list_end:\r\n"),
              std::string::npos)
        << config;

    // The server must quit with status 0 and then start again in the same folder and port, so the
    // room can only come back from the saved configuration.
    ASSERT_TRUE(server.command("quit"));
    ASSERT_EQ(server.wait(10000), 0);
    ASSERT_TRUE(server.start(ZUB_SERVER_BINARY, dir, "", tcpPort));
    ZubClient carol;
    ASSERT_TRUE(loginAs(carol, "Carol").ok);
    Message list;
    ASSERT_TRUE(carol.await(MSG_CHAT_LIST, list));
    // Two rooms are listed: the high-score room and News, whose name sits at offset 32 in the list
    // message.
    ASSERT_EQ(list.u32(12), 2u);
    EXPECT_EQ(list.text(16 + 16, 16), "News");
    EXPECT_EQ(list.u32(144 + 4), 2u);
    // The value at offset 178 depends on the language: 256 + 1 here for fr, 256 + 4 for It in the
    // refusal test below.
    EXPECT_EQ(list.u16(176 + 2), 256 + 1);

    // Its lines came back from the file named in the configuration.
    ASSERT_TRUE(carol.sendStandard(MSG_CHAT_JOIN, 2));
    Message line;
    ASSERT_TRUE(carol.await(MSG_CHAT_TEXT, line));
    EXPECT_EQ(line.text(12, line.length() - 12), "Line one");
    ASSERT_TRUE(carol.await(MSG_CHAT_TEXT, line));
    EXPECT_EQ(line.text(12, line.length() - 12), "Line two");
}

TEST_F(HeadlessConsole, InfoChatRefusalsAnswerWithTheDialogTextsAndNoSaveWritesNothing) {
    ASSERT_TRUE(start());
    writeFile(dir + "/news.txt", "Only line");
    const std::string configBefore = readFile("ZubServer.cfg");
    const std::string path = dir + "/news.txt";
    // Each row pairs a command with the exact answer it must print; PATH stands for the real file
    // path and is replaced before sending. The rows show the order of the checks: a missing name
    // first, then the language, then the file, then the comma and the 10-character limit
    // ("Eleven_Char" has 11), and "It" is accepted regardless of case.
    const char* commands[][2] = {
        {"infochat", "Enter a name, please !!!"},
        {"infochat --no-save", "Enter a name, please !!!"},
        {"infochat News xx PATH", "Choose a language !!!"},
        {"infochat News", "Can't open file."},
        {"infochat News en PATH.missing", "Can't open file."},
        {"infochat Bad,Name en PATH", "A name can't hold a comma !!!"},
        {"infochat Eleven_Char en PATH", "A name has at most 10 characters !!!"},
        {"infochat --no-save Local It PATH", "Info Chat room 'Local' created !"},
    };
    // The expected answers are joined with a newline after each, to be compared with everything
    // printed since the mark.
    std::string expected;
    const size_t mark = server.output().size();
    for (const auto& c : commands) {
        std::string line = c[0];
        size_t at = line.find("PATH");
        // Only the first PATH is replaced, so "PATH.missing" becomes the real path with ".missing"
        // appended, a file that does not exist.
        if (at != std::string::npos) line.replace(at, 4, path);
        ASSERT_TRUE(server.command(line));
        expected += std::string(c[1]) + "\n";
    }
    // Waiting for the last answer alone suffices, since the answers must come in command order
    // with nothing printed between them.
    ASSERT_TRUE(server.waitOutput("Info Chat room 'Local' created !\n"));
    EXPECT_EQ(outputSince(mark), expected);
    // The configuration must be unchanged byte for byte: refusals save nothing, and neither does
    // the --no-save room.
    EXPECT_EQ(readFile("ZubServer.cfg"), configBefore);

    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    Message list;
    // The unsaved room is still listed to a new login, with its name at offset 32.
    ASSERT_TRUE(alice.await(MSG_CHAT_LIST, list));
    ASSERT_EQ(list.u32(12), 2u);
    EXPECT_EQ(list.text(32, 16), "Local");
    EXPECT_EQ(list.u16(178), 256 + 4);
}

// A FIFO nobody writes into, a device and a folder are no text files: each
// is refused at once with the loader's text, and players are served meanwhile.
TEST_F(HeadlessConsole, InfoChatOfAFifoADeviceOrAFolderIsRefusedAtOnce) {
    ASSERT_TRUE(start());
    // A plain blocking open of a FIFO for reading waits for a writer, and /dev/zero never ends, so
    // each refusal must come without waiting on the file.
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    const size_t mark = server.output().size();
    for (const std::string& path : {dir + "/pipe", std::string("/dev/zero"), dir + "/folder"})
        ASSERT_TRUE(server.command("infochat --no-save Pipe en " + path));
    ASSERT_TRUE(server.command("message Still here"));
    // The 2-second limit on the answer to a later command shows the three refusals did not hold up
    // the command loop.
    ASSERT_TRUE(server.waitOutput("Message posted !\n", 2000));
    EXPECT_EQ(outputSince(mark), "Can't read file.\nCan't read file.\nCan't read file.\nMessage posted !\n");
    Message m;
    ASSERT_TRUE(alice.await(MSG_SERVER_TEXT, m));
    ASSERT_NO_FATAL_FAILURE(expectServerText(m, "Still here"));
    ZubClient bob;
    // Bob's login proves new players are still served after the refusals.
    EXPECT_TRUE(loginAs(bob, "Bob").ok);
}

TEST_F(HeadlessConsole, StatusHelpAndUnknownCommandsAnswer) {
    ASSERT_TRUE(start());
    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    // The status texts are refreshed for the command, not a second late.
    size_t mark = server.output().size();
    ASSERT_TRUE(server.command("status"));
    ASSERT_TRUE(server.waitOutput("TCP sent:"));
    std::string out = outputSince(mark);
    // rfind from position 0 matches only at the start, so the output must begin with the FPS text.
    EXPECT_EQ(out.rfind("FPS : ", 0), 0u) << out;
    // With only Alice logged in, the connection counts are 1, 1 and 1 and nothing else has run.
    EXPECT_NE(out.find("\nConnect: curr: 1 max: 1 total: 1\nGames: curr: 0 max: 0 total: 0\n"
                       "Chats: curr: 0 max: 0 total: 0\nTCP sent:"),
              std::string::npos)
        << out;

    mark = server.output().size();
    ASSERT_TRUE(server.command("help"));
    // Answers come in command order, so once the unknown command has answered, the help text is
    // already in the output.
    ASSERT_TRUE(server.command("launch rockets"));
    ASSERT_TRUE(server.waitOutput("Unknown command; type help for the list.\n"));
    std::string help = outputSince(mark);
    for (const char* word : {"message TEXT", "infochat [--no-save] NAME LANG FILE", "timeout on | timeout off",
                             "status", "quit", "help"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST_F(HeadlessConsole, EndOfInputKeepsTheServerRunningUntilTerminated) {
    ASSERT_TRUE(start());
    // Standard input is closed; the pause gives the server time to see the end of input before
    // Alice tries to log in.
    server.closeInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ZubClient alice;
    ASSERT_TRUE(loginAs(alice, "Alice").ok) << "the server stopped with its input";
    // SIGTERM must make the server warn its players with the closing message and then exit with
    // status 0.
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    Message closing;
    EXPECT_TRUE(alice.await(MSG_SERVER_CLOSING, closing, 3000));
    EXPECT_EQ(server.wait(10000), 0);
}

// A two-player race for the UDP timeout switch.
class HeadlessTimeout : public RaceServer {
protected:
    // a creates a room, b joins, a launches for both, both load: the race runs.
    bool startRace(Racer& a, Racer& b) {
        // createGameRoom returns 0 when the room could not be made.
        uint32_t roomId = createGameRoom(a.tcp, "Track");
        if (roomId == 0 || !joinGameRoom(b.tcp, roomId)) return false;
        // Bob hears of the launch once the server has taken it; only then
        // do the loaded reports count.
        Message launch, go;
        // The loaded reports are sent only after Bob has received the launch, since the server
        // counts them only once it has taken the launch.
        if (!a.tcp.send(launchMsg(2, 20)) || !b.tcp.await(MSG_RACE_LAUNCH, launch)) return false;
        for (Racer* r : {&a, &b})
            if (!r->tcp.sendStandard(MSG_RACE_LOADED, 0)) return false;
        for (Racer* r : {&a, &b})
            if (!r->tcp.await(MSG_RACE_GO, go)) return false;
        return true;
    }
};

TEST_F(HeadlessTimeout, TimeoutOffKeepsASilentRacerAndTimeoutOnPutsTheSettingBack) {
    // The configuration sets the UDP timeout to 400 ms for this race.
    ASSERT_TRUE(start("UDP_time_out:400\r\n"));
    Racer a, b;
    ASSERT_TRUE(enter(a, "Alice"));
    ASSERT_TRUE(enter(b, "Bob"));
    ASSERT_TRUE(startRace(a, b));

    ASSERT_TRUE(server.command("timeout off"));
    ASSERT_TRUE(server.waitOutput("UDP timeout off.\n"));
    // One datagram starts Alice's silence; it is relayed, so it was read.
    ASSERT_TRUE(a.udp.send(dynamicsMsg(a.id, 1, 0, 44), udpPort));
    Message relayed;
    ASSERT_TRUE(b.udp.next(relayed));
    // 1500 ms is well past the 400 ms timeout, so a connection still open shows the switch took
    // effect.
    EXPECT_FALSE(a.tcp.closedWithin(1500)) << "timed out with the timeout off";

    ASSERT_TRUE(server.command("timeout on"));
    // Turning the timeout back on prints the configured 400 ms again, not a default.
    ASSERT_TRUE(server.waitOutput("UDP timeout on: 400 ms.\n"));
    // Alice has been silent since her one datagram, so once the timeout is back on she must be
    // disconnected.
    EXPECT_TRUE(a.tcp.closedWithin(4000));
    // The test expects a racer who never sent any datagram not to be timed out.
    EXPECT_FALSE(b.tcp.isClosed()) << "Bob never sent a datagram";
}

// ---------------------------------------------------------------- full screen

// Just enough of a terminal to follow what the server draws: the cursor
// moves, erasures and repeats that ncurses sends to an xterm.
class ScreenModel {
public:
    // The screen starts as rows strings of cols spaces with the cursor at the top left.
    ScreenModel(int rows, int cols) : rows_(rows), cols_(cols), cells_(rows, std::string(cols, ' ')) {}

    void feed(const std::string& bytes) {
        for (char ch : bytes) step(static_cast<unsigned char>(ch));
    }
    std::string text() const {
        std::string all;
        for (const auto& row : cells_) all += row + "\n";
        return all;
    }
    const std::string& row(int r) const { return cells_[r]; }

private:
    // Wraps are deferred as an xterm does: writing in the last column leaves the cursor there and
    // sets pendingWrap_, and only the next printed character moves to the next line. With 200
    // columns, a character written at column 199 followed by CR therefore wraps nothing.
    void put(unsigned char c) {
        if (pendingWrap_) {
            pendingWrap_ = false;
            col_ = 0;
            lineFeed();
        }
        cells_[row_][col_] = static_cast<char>(c);
        last_ = c;
        if (col_ == cols_ - 1)
            pendingWrap_ = true;
        else
            ++col_;
    }
    // At the bottom row the whole screen scrolls up by one, dropping the top row; scroll regions
    // are not followed.
    void lineFeed() {
        if (row_ < rows_ - 1) {
            ++row_;
            return;
        }
        cells_.erase(cells_.begin());
        cells_.push_back(std::string(cols_, ' '));
    }
    // Moves are clamped to the screen, and any move cancels a deferred wrap.
    void moveTo(int r, int c) {
        row_ = std::max(0, std::min(rows_ - 1, r));
        col_ = std::max(0, std::min(cols_ - 1, c));
        pendingWrap_ = false;
    }
    // Blanks the half-open range [from, to) of row r, clipped to the screen.
    void erase(int r, int from, int to) {
        for (int c = std::max(0, from); c < std::min(cols_, to); ++c) cells_[r][c] = ' ';
    }
    // A missing or zero parameter takes the default, so ESC[H and ESC[0;0H both go home; ESC[5;10H
    // gives params {5, 10} and moves to row 4, column 9.
    int param(size_t i, int otherwise) const {
        return i < params_.size() && params_[i] > 0 ? params_[i] : otherwise;
    }
    void csi(unsigned char final) {
        switch (final) {
            // H and f take 1-based row and column; A to D move relative to the cursor, G and ` set
            // the column, d sets the row.
            case 'H': case 'f': moveTo(param(0, 1) - 1, param(1, 1) - 1); break;
            case 'A': moveTo(row_ - param(0, 1), col_); break;
            case 'B': moveTo(row_ + param(0, 1), col_); break;
            case 'C': moveTo(row_, col_ + param(0, 1)); break;
            case 'D': moveTo(row_, col_ - param(0, 1)); break;
            case 'G': case '`': moveTo(row_, param(0, 1) - 1); break;
            case 'd': moveTo(param(0, 1) - 1, col_); break;
            case 'K': {
                // Mode 0 (the default) erases from the cursor to the line end, 1 from the line
                // start through the cursor, 2 the whole line.
                int mode = params_.empty() ? 0 : params_[0];
                if (mode == 0) erase(row_, col_, cols_);
                if (mode == 1) erase(row_, 0, col_ + 1);
                if (mode == 2) erase(row_, 0, cols_);
                break;
            }
            case 'J': {
                int mode = params_.empty() ? 0 : params_[0];
                if (mode == 0) {
                    erase(row_, col_, cols_);
                    for (int r = row_ + 1; r < rows_; ++r) erase(r, 0, cols_);
                } else if (mode == 2 || mode == 3) {
                    for (int r = 0; r < rows_; ++r) erase(r, 0, cols_);
                }
                break;
            }
            // Blanks the given number of cells from the cursor without moving it.
            case 'X': erase(row_, col_, col_ + param(0, 1)); break;
            case 'b':
                // Repeats the last printed character through put, so the repeats wrap like typed
                // text; before anything is printed the repeated character is a space.
                for (int i = 0; i < param(0, 1); ++i) put(last_);
                break;
            default: break;  // colours, modes, scroll regions: no text
        }
    }
    // A byte-at-a-time state machine: ESC leads to Escape, ESC [ to Csi, and ESC followed by ( )
    // or # skips one more byte. In text, control bytes below 32 that are not handled, such as the
    // bell, are dropped, and bytes of 128 and up are stored as they are.
    void step(unsigned char c) {
        switch (state_) {
            case State::Text:
                if (c == 0x1b) {
                    state_ = State::Escape;
                } else if (c == '\r') {
                    moveTo(row_, 0);
                } else if (c == '\n') {
                    pendingWrap_ = false;
                    lineFeed();
                } else if (c == '\b') {
                    moveTo(row_, col_ - 1);
                } else if (c == '\t') {
                    // A tab moves to the next multiple of 8, clamped to the last column; from
                    // column 13 it goes to 16.
                    moveTo(row_, (col_ / 8 + 1) * 8);
                } else if (c >= 32) {
                    put(c);
                }
                return;
            case State::Escape:
                if (c == '[') {
                    state_ = State::Csi;
                    params_.clear();
                    // number_ of -1 means no digits yet, so an empty parameter can be told from 0.
                    number_ = -1;
                } else if (c == '(' || c == ')' || c == '#') {
                    state_ = State::Skip;
                } else {
                    // ESC 7 saves the cursor, ESC 8 restores it, and ESC M moves up one row
                    // without scrolling; any other byte after ESC ends the sequence.
                    if (c == '7') saved_ = {row_, col_};
                    if (c == '8') moveTo(saved_.first, saved_.second);
                    if (c == 'M') moveTo(row_ - 1, col_);
                    state_ = State::Text;
                }
                return;
            case State::Skip: state_ = State::Text; return;
            case State::Csi:
                if (c >= '0' && c <= '9') {
                    number_ = (number_ < 0 ? 0 : number_) * 10 + (c - '0');
                } else if (c == ';') {
                    // An empty parameter before ';' is stored as 0, which param then treats as the
                    // default.
                    params_.push_back(number_ < 0 ? 0 : number_);
                    number_ = -1;
                } else if (c >= 0x40 && c <= 0x7e) {
                    if (number_ >= 0) params_.push_back(number_);
                    csi(c);
                    state_ = State::Text;
                }
                return;
        }
    }

    enum class State { Text, Escape, Csi, Skip };
    int rows_, cols_;
    std::vector<std::string> cells_;
    int row_ = 0, col_ = 0;
    bool pendingWrap_ = false;
    unsigned char last_ = ' ';
    State state_ = State::Text;
    std::vector<int> params_;
    int number_ = -1;
    std::pair<int, int> saved_{0, 0};
};

class FullScreenConsole : public ::testing::Test {
protected:
    static constexpr int ROWS = 40;
    static constexpr int COLS = 200;

    // Each test gets a fresh folder and two free ports, true asking for the UDP one, and the
    // configuration is written before the server starts.
    void SetUp() override {
        ASSERT_TRUE(folder.make("zubconsole"));
        dir = folder.path();
        tcpPort = freePort(false);
        udpPort = freePort(true);
        writeFile(dir + "/ZubServer.cfg", testConfig(tcpPort, udpPort));
    }
    // A server still running is killed and reaped; the folder is kept when the test failed.
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
        if (!HasFailure()) folder.remove();
    }

    // forkpty gives the child a 40 by 200 terminal. TERM is set to xterm so ncurses sends the
    // sequences ScreenModel follows, and LINES and COLUMNS are removed so the size comes from the
    // terminal.
    bool launch() {
        winsize size = {};
        size.ws_row = ROWS;
        size.ws_col = COLS;
        pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid < 0) return false;
        if (pid == 0) {
            setenv("TERM", "xterm", 1);
            unsetenv("LINES");
            unsetenv("COLUMNS");
            execl(ZUB_SERVER_BINARY, ZUB_SERVER_BINARY, "--dir", dir.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit leaves the parent's buffers and exit handlers
            // untouched.
            _exit(127);
        }
        // Non-blocking, so drain's read returns -1 once nothing is waiting, instead of blocking.
        fcntl(master, F_SETFL, O_NONBLOCK);
        return true;
    }

    // Reads what the server drew so far; it must be drained, or its writes
    // to the terminal would stall it.
    void drain() {
        char buffer[8192];
        ssize_t n;
        // The loop ends on 0 or -1, covering both no pending data and a closed terminal; raw keeps
        // every byte so bells, which the screen model drops, can be counted.
        while ((n = read(master, buffer, sizeof buffer)) > 0) {
            std::string bytes(buffer, static_cast<size_t>(n));
            raw += bytes;
            screen.feed(bytes);
        }
    }
    // Polls every 10 ms; the screen is checked at least once even when the deadline has already
    // passed.
    bool waitScreen(const std::string& text, int timeoutMs = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            drain();
            if (screen.text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (msLeft(deadline) > 0);
        return false;
    }
    // Drains first, so the server is not blocked writing to the terminal while the keys go in; all
    // the bytes must be written at once.
    void type(const std::string& keys) {
        drain();
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits for a message while the screen keeps being read.
    bool awaitWhileDrawing(ZubClient& c, uint16_t type, Message& out, int timeoutMs = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            drain();
            if (c.await(type, out, 20)) return true;
        } while (msLeft(deadline) > 0);
        return false;
    }
    // Returns the exit code, 128 plus the signal number for a death by signal (137 for SIGKILL),
    // or -1 on timeout; pid is cleared so TearDown kills nothing.
    int waitExit(int timeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            drain();
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (msLeft(deadline) > 0);
        return -1;
    }

    TempFolder folder;
    std::string dir;
    uint16_t tcpPort = 0, udpPort = 0;
    pid_t pid = -1;
    int master = -1;
    std::string raw;
    ScreenModel screen{ROWS, COLS};
};

TEST_F(FullScreenConsole, ShowsTheStatusSendsATypedTextAndExitsInOrder) {
    ASSERT_TRUE(launch());
    ASSERT_TRUE(waitScreen("ZubServer dedicated lobby and relay server - (protocol version 9)", 10000))
        << screen.text();
    ASSERT_TRUE(waitScreen("Connect: curr: 0 max: 0 total: 0")) << screen.text();
    EXPECT_TRUE(waitScreen("Games: curr: 0 max: 0 total: 0"));
    EXPECT_TRUE(waitScreen("Chats: curr: 0 max: 0 total: 0"));
    EXPECT_TRUE(waitScreen("TCP sent:"));
    // The parts begin at their fixed columns on the bottom line.
    const std::string& status = screen.row(ROWS - 1);
    // The parts sit at columns 1, 14, 58, 102 and 146, the last four 44 columns apart.
    EXPECT_EQ(status.find("FPS : "), 1u) << status;
    EXPECT_EQ(status.find("Connect: "), 14u) << status;
    EXPECT_EQ(status.find("Games: "), 58u) << status;
    EXPECT_EQ(status.find("Chats: "), 102u) << status;
    EXPECT_EQ(status.find("TCP sent:"), 146u) << status;
    EXPECT_NE(screen.row(1).find("File"), std::string::npos);
    EXPECT_NE(screen.row(1).find("Help"), std::string::npos);

    // A narrower terminal: the right end of the menu bar follows the new
    // width while the status parts keep their columns.
    ASSERT_TRUE(waitScreen(" UDP timeout: 5000 ms"));
    // The 20-character text starts at COLS - 21 = 179, so it ends at column 198 and leaves the
    // last column empty.
    EXPECT_EQ(screen.row(1).find("UDP timeout: 5000 ms"), static_cast<size_t>(COLS - 21)) << screen.row(1);
    winsize narrower = {};
    narrower.ws_row = ROWS;
    narrower.ws_col = 170;
    // Setting the size on the master side makes the kernel send SIGWINCH to the terminal's
    // foreground process group.
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &narrower), 0);
    auto deadline = Clock::now() + std::chrono::milliseconds(5000);
    // The model stays 200 columns wide, so cells beyond the new width may keep old text; only the
    // start position is compared, until it reaches 149.
    while (screen.row(1).find("UDP timeout: 5000 ms") != 170u - 21 && msLeft(deadline) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        drain();
    }
    EXPECT_EQ(screen.row(1).find("UDP timeout: 5000 ms"), 170u - 21) << screen.row(1);
    EXPECT_EQ(screen.row(ROWS - 1).find("Chats: "), 102u) << screen.row(ROWS - 1);
    EXPECT_EQ(screen.row(ROWS - 1).find("TCP sent:"), 146u) << screen.row(ROWS - 1);

    ZubClient alice;
    ASSERT_TRUE(alice.connect(tcpPort));
    // The login's handshake is served while the screen is read.
    ASSERT_TRUE(alice.login("Alice").ok);
    ASSERT_TRUE(waitScreen("Connect: curr: 1 max: 1 total: 1")) << screen.text();

    // F2 rings the bell and the timeout shows as off.
    size_t bellsBefore = std::count(raw.begin(), raw.end(), '\a');
    // ESC O Q is the xterm sequence for F2, as ESC [ 2 4 ~ below is for F12.
    type("\033OQ");  // F2
    ASSERT_TRUE(waitScreen("UDP timeout: off")) << screen.row(1);
    EXPECT_GT(std::count(raw.begin(), raw.end(), '\a'), static_cast<long>(bellsBefore));

    type("\033[24~");  // F12
    ASSERT_TRUE(waitScreen("Server Message")) << screen.text();
    type("Hello");
    type("\r");
    type("World");
    // The counter shows 12: five letters, a line break counted as two characters, and five more,
    // the same 12 bytes as "Hello\r\nWorld".
    ASSERT_TRUE(waitScreen(" 12/255 ")) << screen.text();
    type("\t\t\r");  // to SEND, and press it
    Message text;
    ASSERT_TRUE(awaitWhileDrawing(alice, MSG_SERVER_TEXT, text));
    // 268 bytes: 12 before the text and a 256-byte text field.
    ASSERT_EQ(text.bytes.size(), 268u);
    EXPECT_EQ(text.text(12, 256), "Hello\r\nWorld");
    ASSERT_TRUE(waitScreen("Message posted !")) << screen.text();
    // Enter answers the confirmation before the menu keys are typed.
    type("\r");

    // ESC f is how an xterm sends Alt-F.
    type("\033f");  // Alt-F: the File menu
    ASSERT_TRUE(waitScreen("Send a server message to users...")) << screen.text();
    EXPECT_TRUE(waitScreen("Create New Chat Info"));
    type("x");  // E&xit
    Message closing;
    EXPECT_TRUE(awaitWhileDrawing(alice, MSG_SERVER_CLOSING, closing));
    EXPECT_EQ(waitExit(10000), 0);
}

TEST_F(FullScreenConsole, CommandLineAnswersInTheLogAndThePlayersViewKicks) {
    ASSERT_TRUE(launch());
    ASSERT_TRUE(waitScreen("Connect: curr: 0 max: 0 total: 0", 10000)) << screen.text();
    ZubClient alice, bob;
    ASSERT_TRUE(alice.connect(tcpPort));
    ASSERT_TRUE(alice.login("Alice").ok);
    ASSERT_TRUE(bob.connect(tcpPort));
    ASSERT_TRUE(bob.login("Bob").ok);
    ASSERT_TRUE(waitScreen("Connect: curr: 2 max: 2 total: 2")) << screen.text();

    // A leading ':' opens the command line at the bottom of the screen.
    type(":status\r");
    ASSERT_TRUE(waitScreen("oper   > status")) << screen.text();
    EXPECT_TRUE(waitScreen("oper   Connect: curr: 2 max: 2 total: 2")) << screen.text();
    type("launch rockets\r");
    ASSERT_TRUE(waitScreen("oper   > launch rockets")) << screen.text();
    EXPECT_TRUE(waitScreen("oper   error: ")) << screen.text();
    // After each command the row above the status line is back to a lone ':' followed by blanks,
    // ready for the next one.
    EXPECT_EQ(screen.row(ROWS - 2), ":" + std::string(COLS - 1, ' ')) << "open for the next command";

    // Escape closes it; F3 opens the players view, Down chooses the other
    // player, k and y kick the one chosen.
    type("\033");
    // The pause keeps the lone Escape from being read together with the F3 bytes that follow it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    type("\033OR");
    ASSERT_TRUE(waitScreen(" Players ")) << screen.text();
    ASSERT_TRUE(waitScreen(" > ")) << screen.text();
    std::string chosen;
    // The list rows run from 3 to ROWS - 3; the row starting with " > " is the chosen player, and
    // if several match, the last one wins.
    for (int r = 3; r < ROWS - 2; ++r)
        if (screen.row(r).rfind(" > ", 0) == 0) chosen = screen.row(r);
    ZubClient* kicked = chosen.find("Alice") != std::string::npos ? &alice : &bob;
    ZubClient* kept = kicked == &alice ? &bob : &alice;
    // k asks to kick the chosen player and y confirms.
    type("ky");
    auto deadline = Clock::now() + std::chrono::milliseconds(5000);
    bool closed = false;
    // The screen is drained between 20 ms checks so the server can keep drawing while the kick
    // goes through.
    while (!closed && msLeft(deadline) > 0) {
        drain();
        closed = kicked->closedWithin(20);
    }
    EXPECT_TRUE(closed) << chosen;
    EXPECT_FALSE(kept->isClosed());
    // The current count drops to 1 while max and total stay at 2.
    ASSERT_TRUE(waitScreen("Connect: curr: 1 max: 2 total: 2")) << screen.text();

    // F2 keeps its meaning over the view; Escape goes back to the log with
    // the kick in it.
    type("\033OQ");
    ASSERT_TRUE(waitScreen("UDP timeout: off")) << screen.row(1);
    type("\033");
    ASSERT_TRUE(waitScreen("oper   > kick #")) << screen.text();
    // Byte 0x03 reaches the server either as a key or as SIGINT from the terminal; either way the
    // server must end with status 0.
    type("\x03");  // Ctrl-C: the orderly stop
    EXPECT_EQ(waitExit(10000), 0);
}

}  // namespace
