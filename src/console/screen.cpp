/*
 * Drives the operator's terminal: ncurses draws the screen, while the console's own decoder reads
 * the keys. ryScreenStart installs signal handlers, creates the ncurses screen, picks colour or
 * monochrome attributes, loads key sequences from the terminal description and puts standard input
 * under the socket watcher. ryScreenStop undoes these steps. Module-level state ties the calls
 * together: the screen, a resize flag set by the SIGWINCH handler and consumed by
 * ryScreenTakeResize, and flags for whether input is watched or has ended. ryScreenDraw copies a
 * ConsoleGrid into ncurses, clipped to the terminal's size.
 */
#include "console/screen.h"

#include <curses.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console/dialogs.h"
#include "console/keys.h"
#include "core/server.h"
#include "net/socket.h"

namespace {
SCREEN* terminal = nullptr;
// Set inside a signal handler and read by the loop, hence volatile sig_atomic_t.
volatile sig_atomic_t resized = 0;
bool watchingInput = false;
bool inputEnded = false;
bool mouseOn = false;
struct sigaction oldWinch, oldTstp, oldHup;
// Indexed by the Attr value. setupAttributes fills the same list of slots in both of its branches.
chtype attrs[static_cast<int>(Attr::LogChannel) + 1];

void onWinch(int) { resized = 1; }
// The terminal went away: as the window being closed, an orderly stop.
void onHangUp(int) { ryServerRequestQuit(); }

const char* capability(const char* name) {
    char* s = tigetstr(const_cast<char*>(name));
    // tigetstr gives null for a capability the terminal lacks and (char*)-1 for a name that is no
    // string capability; both come back as nullptr.
    return s && s != reinterpret_cast<char*>(-1) ? s : nullptr;
}

void loadKeySequences() {
    struct {
        const char* name;
        int key;
    } const keys[] = {{"kf1", CK_F1},        {"kf2", CK_F1 + 1},     {"kf3", CK_F1 + 2},    {"kf4", CK_F1 + 3},
                      {"kf5", CK_F1 + 4},    {"kf6", CK_F1 + 5},     {"kf7", CK_F1 + 6},    {"kf8", CK_F1 + 7},
                      {"kf9", CK_F1 + 8},    {"kf10", CK_F1 + 9},    {"kf11", CK_F1 + 10},  {"kf12", CK_F12},
                      {"kcuu1", CK_UP},      {"kcud1", CK_DOWN},     {"kcub1", CK_LEFT},    {"kcuf1", CK_RIGHT},
                      {"khome", CK_HOME},    {"kend", CK_END},       {"kdch1", CK_DELETE},  {"kich1", CK_INSERT},
                      {"kpp", CK_PAGE_UP},   {"knp", CK_PAGE_DOWN},  {"kcbt", CK_BACKTAB},  {"kent", CK_ENTER}};
    // Clearing first keeps a second start from adding the same 24 entries again, on top of the
    // ones already held, toward the 48 the decoder keeps.
    ryKeysClearSequences();
    for (const auto& k : keys) ryKeysAddSequence(capability(k.name), k.key);
}

void setAttr(Attr a, chtype value) { attrs[static_cast<int>(a)] = value; }

void setupAttributes() {
    // Pair 7 uses -1 as its background, which use_default_colors allows to mean the terminal's own
    // background.
    if (has_colors() && start_color() == OK) {
        use_default_colors();
        init_pair(1, COLOR_WHITE, COLOR_BLUE);
        init_pair(2, COLOR_BLACK, COLOR_WHITE);
        init_pair(3, COLOR_RED, COLOR_WHITE);
        init_pair(4, COLOR_WHITE, COLOR_BLACK);
        init_pair(5, COLOR_BLUE, COLOR_WHITE);
        init_pair(6, COLOR_BLACK, COLOR_CYAN);
        init_pair(7, COLOR_CYAN, -1);
        init_pair(8, COLOR_WHITE, COLOR_BLACK);
        setAttr(Attr::Normal, A_NORMAL);
        setAttr(Attr::Title, COLOR_PAIR(1) | A_BOLD);
        setAttr(Attr::MenuBar, COLOR_PAIR(2));
        setAttr(Attr::MenuHot, COLOR_PAIR(3));
        setAttr(Attr::MenuOpen, COLOR_PAIR(4));
        setAttr(Attr::MenuItem, COLOR_PAIR(2));
        setAttr(Attr::MenuItemHot, COLOR_PAIR(3));
        setAttr(Attr::MenuSelected, COLOR_PAIR(4));
        setAttr(Attr::Hint, COLOR_PAIR(5));
        setAttr(Attr::Status, COLOR_PAIR(2));
        setAttr(Attr::Window, COLOR_PAIR(2));
        setAttr(Attr::WindowTitle, COLOR_PAIR(5) | A_BOLD);
        setAttr(Attr::Edit, COLOR_PAIR(6));
        setAttr(Attr::EditFocus, COLOR_PAIR(1) | A_BOLD);
        setAttr(Attr::Button, COLOR_PAIR(6));
        setAttr(Attr::ButtonFocus, COLOR_PAIR(1) | A_BOLD);
        setAttr(Attr::Shadow, COLOR_PAIR(8) | A_DIM);
        setAttr(Attr::LogChannel, COLOR_PAIR(7));
        return;
    }
    // Without colours, the parts are told apart by reverse, underline, bold and dim alone.
    setAttr(Attr::Normal, A_NORMAL);
    setAttr(Attr::Title, A_REVERSE | A_BOLD);
    setAttr(Attr::MenuBar, A_REVERSE);
    setAttr(Attr::MenuHot, A_REVERSE | A_UNDERLINE);
    setAttr(Attr::MenuOpen, A_NORMAL);
    setAttr(Attr::MenuItem, A_REVERSE);
    setAttr(Attr::MenuItemHot, A_REVERSE | A_UNDERLINE);
    setAttr(Attr::MenuSelected, A_BOLD);
    setAttr(Attr::Hint, A_REVERSE);
    setAttr(Attr::Status, A_REVERSE);
    setAttr(Attr::Window, A_NORMAL);
    setAttr(Attr::WindowTitle, A_BOLD);
    setAttr(Attr::Edit, A_UNDERLINE);
    setAttr(Attr::EditFocus, A_REVERSE);
    setAttr(Attr::Button, A_NORMAL);
    setAttr(Attr::ButtonFocus, A_REVERSE);
    setAttr(Attr::Shadow, A_DIM);
    setAttr(Attr::LogChannel, A_BOLD);
}

chtype glyph(char ch) {
    switch (ch) {
        case GLYPH_HLINE: return ACS_HLINE;
        case GLYPH_VLINE: return ACS_VLINE;
        case GLYPH_TOP_LEFT: return ACS_ULCORNER;
        case GLYPH_TOP_RIGHT: return ACS_URCORNER;
        case GLYPH_BOTTOM_LEFT: return ACS_LLCORNER;
        case GLYPH_BOTTOM_RIGHT: return ACS_LRCORNER;
        case GLYPH_TEE_RIGHT: return ACS_LTEE;
        case GLYPH_TEE_LEFT: return ACS_RTEE;
        // Going through unsigned char keeps a byte above 127 from sign-extending into the
        // attribute bits of the chtype.
        default: return static_cast<chtype>(static_cast<unsigned char>(ch));
    }
}

void setSignal(int number, void (*handler)(int), struct sigaction* old) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a signal can interrupt a blocking call with EINTR, which ryScreenRead
    // treats as no bytes.
    sigaction(number, &action, old);
}
}  // namespace

bool ryScreenStart() {
    const char* term = getenv("TERM");
    // Returns before any handler or terminal state is touched, so a false here changed nothing.
    if (!term || !*term) return false;
    // Installed before ncurses starts, so that it keeps its hands off them:
    // a resize is picked up by the loop, and Ctrl-Z must not freeze the
    // server.
    setSignal(SIGWINCH, onWinch, &oldWinch);
    setSignal(SIGTSTP, SIG_IGN, &oldTstp);
    terminal = newterm(nullptr, stdout, stdin);
    // Only the two handlers set so far need putting back; SIGHUP is installed after this check.
    if (!terminal) {
        sigaction(SIGWINCH, &oldWinch, nullptr);
        sigaction(SIGTSTP, &oldTstp, nullptr);
        return false;
    }
    setSignal(SIGHUP, onHangUp, &oldHup);
    set_term(terminal);
    // In raw mode Ctrl-C and Ctrl-Z reach the decoder as bytes instead of raising signals. With
    // nonl, Enter arrives as a carriage return rather than being turned into a newline.
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    // Pending keys must not cut a screen update short: ncurses reads no
    // input here, the console's decoder does.
    typeahead(-1);
    // Changed cells are rewritten in place: no line or character insertion
    // tricks, which some terminals get wrong and which a screen this small
    // does not need.
    idlok(stdscr, FALSE);
    idcok(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    setupAttributes();
    loadKeySequences();
    // Application keypad mode makes the keys send the k* sequences loaded just above.
    if (const char* keypadOn = capability("smkx")) putp(keypadOn);
    mouseOn = capability("kmous") != nullptr;
    // Mouse reporting is switched on only when the terminal describes a mouse: mode 1000 reports
    // button presses and 1006 asks for the SGR coordinate format.
    if (mouseOn) putp("\033[?1000h\033[?1006h");
    curs_set(0);
    resized = 0;
    inputEnded = false;
    // ryScreenRead reads only once this watch reports input, so it is needed before the first
    // read.
    rySocketWatch(STDIN_FILENO);
    watchingInput = true;
    return true;
}

void ryScreenStop() {
    // A second call, or one made without a successful start, returns here.
    if (!terminal) return;
    // Mouse reporting and keypad mode are turned off before endwin, so the shell does not receive
    // their sequences afterwards.
    if (mouseOn) putp("\033[?1006l\033[?1000l");
    if (const char* keypadOff = capability("rmkx")) putp(keypadOff);
    curs_set(1);
    endwin();
    delscreen(terminal);
    terminal = nullptr;
    // The watch may already be gone, if ryScreenRead saw the input end.
    if (watchingInput) rySocketUnwatch(STDIN_FILENO);
    watchingInput = false;
    sigaction(SIGWINCH, &oldWinch, nullptr);
    sigaction(SIGTSTP, &oldTstp, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
}

int ryScreenRead(uint8_t* bytes, size_t size) {
    if (inputEnded) return -1;
    // Reading only after the watcher reported input keeps read from waiting. The report is cleared
    // so that the next call needs a fresh one.
    if (size == 0 || !rySocketIsReady(STDIN_FILENO)) return 0;
    rySocketClearReady(STDIN_FILENO);
    ssize_t n = read(STDIN_FILENO, bytes, size);
    if (n > 0) return static_cast<int>(n);
    // An interrupted or would-block read counts as no bytes. End of file or any other error falls
    // through and ends the input for good.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // The terminal is gone; the server goes on without its operator.
    inputEnded = true;
    if (watchingInput) rySocketUnwatch(STDIN_FILENO);
    watchingInput = false;
    return -1;
}

// The flag is consumed even when the size query fails, so the caller still redraws once. A
// reported size of 0 rows or columns is ignored.
bool ryScreenTakeResize() {
    if (!resized) return false;
    resized = 0;
    winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    return true;
}

void ryScreenSize(int* rows, int* cols) {
    *rows = LINES;
    *cols = COLS;
}

void ryScreenDraw(const ConsoleGrid* grid) {
    if (!terminal) return;
    // A 25x80 grid on a 24x100 terminal draws 24 rows of 80 cells.
    int rows = grid->rows < LINES ? grid->rows : LINES;
    int cols = grid->cols < COLS ? grid->cols : COLS;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const ConsoleCell& cell = grid->cells[r][c];
            mvaddch(r, c, glyph(cell.ch) | attrs[static_cast<int>(cell.attr)]);
        }
    // The cursor is shown only while the grid asks for it, and hidden again on the next draw that
    // does not.
    if (grid->cursorVisible) {
        curs_set(1);
        move(grid->cursorRow, grid->cursorCol);
    } else {
        curs_set(0);
    }
    refresh();
}

// Does nothing before a start or after a stop.
void ryScreenBell() {
    if (terminal) beep();
}
