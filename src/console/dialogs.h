// The full-screen console as a state machine: title line, menu bar, log
// view, status bar, and the dialogs and boxes stacked over them. It is fed
// one key at a time and draws into a character grid; the terminal code only
// copies the grid to the screen, so all of it runs without a terminal too.
#pragma once
#include <cstddef>
#include <cstdint>

#include "console/actions.h"
#include "console/keys.h"

// The menu and hotkey commands, numbered as the window's resources number
// them.
enum ConsoleCommand : int {
    CMD_ABOUT = 104,
    CMD_EXIT = 105,
    CMD_TIMEOUT_ON = 32771,
    CMD_TIMEOUT_OFF = 32772,
    CMD_SERVER_MESSAGE = 40001,
    CMD_INFO_CHAT = 40002,
};

enum class Attr : uint8_t {
    Normal,
    Title,
    MenuBar,
    MenuHot,
    MenuOpen,
    MenuItem,
    MenuItemHot,
    MenuSelected,
    Hint,
    Status,
    Window,
    WindowTitle,
    Edit,
    EditFocus,
    Button,
    ButtonFocus,
    Shadow,
    LogChannel,
};

// Line-drawing cells; text cells never hold control characters.
enum CellGlyph : char {
    GLYPH_HLINE = 1,
    GLYPH_VLINE,
    GLYPH_TOP_LEFT,
    GLYPH_TOP_RIGHT,
    GLYPH_BOTTOM_LEFT,
    GLYPH_BOTTOM_RIGHT,
    GLYPH_TEE_RIGHT,  // a separator's left end
    GLYPH_TEE_LEFT,   // its right end
};

constexpr int GRID_ROWS = 120;
constexpr int GRID_COLS = 320;

struct ConsoleCell {
    char ch;
    Attr attr;
};

struct ConsoleGrid {
    int rows;
    int cols;
    ConsoleCell cells[GRID_ROWS][GRID_COLS];
    bool cursorVisible;
    int cursorRow;
    int cursorCol;
};

// Column where each status part begins; they stay there whatever the width.
constexpr int STATUS_EDGES[5] = {0, 13, 57, 101, 145};

enum class WindowKind : uint8_t { About, ServerMessage, InfoChat, FileChooser, Box };

struct LineField {
    char text[INFO_CHAT_FILE_MAX + 1];
    int length;
    int cursor;
    int scroll;
    int limit;
};

constexpr size_t CHOOSER_PATH_MAX = 4096;

// Focus positions of each kind of window, in tab order.
enum WindowFocus : int {
    ABOUT_OK = 0,
    MESSAGE_EDIT = 0,
    MESSAGE_CANCEL,
    MESSAGE_SEND,
    INFO_NAME = 0,
    INFO_FILE,
    INFO_BROWSE,
    INFO_LANGUAGE,
    INFO_SAVE,
    INFO_CANCEL,
    INFO_CREATE,
    CHOOSER_LIST = 0,
    CHOOSER_NAME,
    CHOOSER_OPEN,
    CHOOSER_CANCEL,
    BOX_OK = 0,
};

struct ConsoleWindow {
    WindowKind kind;
    int focus;
    // Server Message: the text as typed, line breaks as CR LF.
    char message[SERVER_TEXT_MAX + 1];
    int messageLength;
    int messageCursor;
    int messageTop;
    int messageScroll;
    // Info Chat Room
    LineField name;
    LineField file;
    int language;  // the checked radio button, 0-4, or LANGUAGE_NONE
    bool save;
    // File chooser
    char directory[CHOOSER_PATH_MAX];
    LineField chooserName;
    int entryCount;
    bool entriesCut;  // the folder held more than the list shows
    int selected;
    int listTop;
    // Message box
    ActionBox box;
};

constexpr int WINDOW_STACK_MAX = 16;
// Dialogs stop opening below this depth, so their boxes always find room.
constexpr int DIALOG_STACK_MAX = 12;

void ryUiReset(const char* title);
// One key, mouse report included.
void ryUiKey(const KeyEvent& key);
void ryUiCommand(int command);
// Draws the whole console for a terminal of rows x cols.
void ryUiRender(ConsoleGrid* grid, int rows, int cols);
// A box over everything, as the loader and start-up show them.
void ryUiShowBox(const char* text, const char* caption, BoxIcon icon);
// A log line for the view: one of the log channels, or UI_LOG_OPERATOR for
// what the operator typed and the answers, which only the view shows.
constexpr int UI_LOG_OPERATOR = 4;
void ryUiLogAdd(int channel, const char* text);
// Drawn over the log view and under the menu and the windows (the command
// line and the players view); ryUiReset removes it.
void ryUiSetUnderlay(void (*draw)(ConsoleGrid* grid));
// Bells asked for since the last call.
int ryUiTakeBells();

int ryUiWindowCount();
ConsoleWindow* ryUiWindowAt(int index);  // 0 is the lowest
ConsoleWindow* ryUiTopWindow();
int ryUiMenuOpen();  // -1 when closed, else 0 File, 1 Help
// The grid as plain text, one line per row, line drawing as + - |.
size_t ryUiGridText(const ConsoleGrid* grid, char* out, size_t size);
