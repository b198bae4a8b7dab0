/*
 * Keeps the full-screen console's whole state in one `ui` record: a stack of dialog windows, an
 * optional open menu, a ring of log lines and a bell counter. ryUiKey routes each event in a fixed
 * order: an open menu takes everything, then the global hotkeys, then mouse presses go to the top
 * window, then keys go to the top window or scroll the log. ryUiRender redraws every cell from
 * that state on each call, bottom window first, through drawing helpers that write to the grid in
 * `g`. Mouse hits are measured against the size of the last render, which ryUiReset sets to 24 by
 * 80 until the first one.
 */
#include "console/dialogs.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "chat/infochat.h"
#include "console/chooser.h"
#include "core/log.h"
#include "core/version.h"
#include "game/race.h"
#include "records/stats.h"

namespace {
// ---------------------------------------------------------------- state

struct LogLine {
    // Index into channelNames; ryUiLogAdd maps out-of-range channels to 0.
    uint8_t channel;
    // Copy of ryTimeText(0) taken when the line is added.
    char time[12];
    char text[240];
};
// Ring capacity; once full, each new line overwrites the oldest.
constexpr int LOG_RING = 512;

// The one state record; ryUiReset zeroes it, so each zero value here is also the start state.
struct Ui {
    char title[160];
    // Stack with index 0 at the bottom; only the last window takes keys and clicks.
    ConsoleWindow windows[WINDOW_STACK_MAX];
    int windowCount;
    int menu;  // -1 closed
    int menuItem;
    // Bells owed to the terminal, counted up by refusals and timeout toggles and emptied by
    // ryUiTakeBells.
    int bells;
    int rows;  // size of the last drawing, for the mouse
    int cols;
    int logScroll;  // lines back from the newest
    LogLine log[LOG_RING];
    // `logNext` is the slot the next line goes into; `logCount` grows up to LOG_RING and then
    // stays there.
    int logNext;
    int logCount;
};
Ui ui;

// ---------------------------------------------------------------- menus

struct MenuItem {
    const char* text;  // none: a separator
    int hot;           // index of the underlined letter
    int command;
};
struct Menu {
    const char* title;
    int col;  // where the title's cell begins on the menu bar
    const MenuItem* items;
    int count;
};
// Null-text rows are separators, but they still count as item indices and as rows of the
// drop-down, so mouse row arithmetic includes them.
const MenuItem fileItems[] = {{"Create New Chat Info", 0, CMD_INFO_CHAT},
                              {nullptr, 0, 0},
                              {"Send a server message to users...", 0, CMD_SERVER_MESSAGE},
                              {nullptr, 0, 0},
                              {"Exit", 1, CMD_EXIT}};
const MenuItem helpItems[] = {{"About ...", 0, CMD_ABOUT}};
// Each `count` must match its array's length. Title cells are the title plus 2 wide: File spans
// columns 1 to 6 and Help spans 7 to 12.
const Menu menus[2] = {{"File", 1, fileItems, 5}, {"Help", 7, helpItems, 1}};
constexpr int MENU_BAR_ROW = 1;

// ---------------------------------------------------------------- layout

struct Rect {
    int top, left, height, width;
};

constexpr const char* ABOUT_RIGHTS = "(C) ZubServer team, all rights reserved.";
constexpr const char* ABOUT_CREDIT = "Lobby and relay for the racing game.";
// Positions of the About box and the others below are offsets from the window's top-left corner,
// frame included.
constexpr int ABOUT_W = 52, ABOUT_H = 9;
constexpr int ABOUT_OK_ROW = 6, ABOUT_OK_COL = 22;

constexpr int MSG_W = 72, MSG_H = 17;
// The edit area starts one cell inside its own frame, which drawServerMessage draws around these
// bounds.
constexpr int MSG_EDIT_ROW = 2, MSG_EDIT_COL = 3, MSG_EDIT_H = 10, MSG_EDIT_W = 66;
constexpr int MSG_BUTTON_ROW = 14, MSG_CANCEL_COL = 20, MSG_SEND_COL = 42;

constexpr int INFO_W = 80, INFO_H = 13;
constexpr int INFO_NAME_ROW = 2, INFO_FILE_ROW = 4, INFO_FIELD_COL = 9, INFO_FIELD_W = 62;
constexpr int INFO_BROWSE_COL = 72;
constexpr int INFO_GROUP_ROW = 6, INFO_GROUP_COL = 3;
constexpr int INFO_SAVE_ROW = 6, INFO_SAVE_COL = 40;
constexpr int INFO_BUTTON_ROW = 10, INFO_CANCEL_COL = 50, INFO_CREATE_COL = 64;
// The radio buttons in language order: English, French, German, Spanish, Italian.
constexpr int RADIO_ROW[5] = {7, 8, 9, 7, 8};
constexpr int RADIO_COL[5] = {5, 5, 5, 20, 20};
// Same order as LANGUAGE_CODES in config.h, so a radio index and a language code index match.
constexpr const char* LANGUAGE_NAMES[5] = {"English", "French", "German", "Spanish", "Italian"};

constexpr int CH_W = 74, CH_H = 20;
constexpr int CH_LIST_ROW = 3, CH_LIST_COL = 3, CH_LIST_H = 11, CH_LIST_W = 68;
constexpr int CH_NAME_ROW = 15, CH_FIELD_COL = 17, CH_FIELD_W = 40;
constexpr int CH_BUTTON_ROW = 18, CH_OPEN_COL = 46, CH_CANCEL_COL = 58;
constexpr const char* CHOOSER_CAPTION = "Info Chat Room content file";

// Width of a bracketed button label, brackets included.
constexpr int BUTTON_W = 10;

// Number of Tab stops per window kind; kinds not listed have a single stop, so Tab leaves focus at
// 0.
int focusCount(WindowKind kind) {
    switch (kind) {
        case WindowKind::ServerMessage: return 3;
        case WindowKind::InfoChat: return 7;
        case WindowKind::FileChooser: return 4;
        default: return 1;
    }
}

// Counts newline-separated lines, for example 2 for "a\nb" and 1 for an empty string.
int boxLineCount(const char* text) {
    int lines = 1;
    for (const char* p = text; *p; ++p) lines += *p == '\n';
    return lines;
}

// Widest line in characters, for example 3 for "ab\ncde".
int boxTextWidth(const char* text) {
    int widest = 0, current = 0;
    for (const char* p = text;; ++p) {
        if (*p == '\n' || *p == 0) {
            widest = std::max(widest, current);
            current = 0;
            if (*p == 0) break;
        } else {
            ++current;
        }
    }
    return widest;
}

// Box width leaves 8 cells before the text for the frame and icon and 3 after it, with a 24-cell
// floor. Height is the two frame rows, a blank row, a text row per line, a blank and the OK row: 6
// for a single line.
void windowSize(const ConsoleWindow& w, int* height, int* width) {
    switch (w.kind) {
        case WindowKind::About: *height = ABOUT_H, *width = ABOUT_W; break;
        case WindowKind::ServerMessage: *height = MSG_H, *width = MSG_W; break;
        case WindowKind::InfoChat: *height = INFO_H, *width = INFO_W; break;
        case WindowKind::FileChooser: *height = CH_H, *width = CH_W; break;
        case WindowKind::Box: {
            int textWidth = boxTextWidth(w.box.text);
            int captionWidth = static_cast<int>(strlen(w.box.caption ? w.box.caption : ""));
            *width = std::max({textWidth + 11, captionWidth + 8, 24});
            *height = 5 + boxLineCount(w.box.text);
            break;
        }
    }
}

// Centred; windows of one kind opened over each other step down and right
// so that each stays in sight.
Rect windowRect(int index) {
    const ConsoleWindow& w = ui.windows[index];
    Rect r;
    windowSize(w, &r.height, &r.width);
    // Counts the windows of the same kind below this one. Worked numbers on a 24x80 grid: the
    // first InfoChat (13x80) sits at top 5, left 0; a second one gets top 6 and left 2, which the
    // right-edge clamp pulls back to 0.
    int same = 0;
    for (int i = 0; i < index; ++i) same += ui.windows[i].kind == w.kind;
    r.top = (ui.rows - r.height) / 2 + same;
    r.left = (ui.cols - r.width) / 2 + 2 * same;
    // The far edges are clamped before the near edges, so a window larger than the grid stays
    // pinned at 0 and spills off the bottom or right.
    if (r.top + r.height > ui.rows) r.top = ui.rows - r.height;
    if (r.left + r.width > ui.cols) r.left = ui.cols - r.width;
    if (r.top < 0) r.top = 0;
    if (r.left < 0) r.left = 0;
    return r;
}

// Widest item plus 4 for the frame and margins; the File menu's longest item is 33 characters,
// giving 37.
int menuWidth(int m) {
    int widest = 0;
    for (int i = 0; i < menus[m].count; ++i)
        if (menus[m].items[i].text) widest = std::max(widest, static_cast<int>(strlen(menus[m].items[i].text)));
    return widest + 4;
}

// ---------------------------------------------------------------- windows

ConsoleWindow* pushWindow(WindowKind kind) {
    if (ui.windowCount >= WINDOW_STACK_MAX) return nullptr;
    ConsoleWindow* w = &ui.windows[ui.windowCount++];
    std::memset(w, 0, sizeof *w);
    w->kind = kind;
    return w;
}

void popWindow() {
    if (ui.windowCount > 0) --ui.windowCount;
}

// Dialogs stop at DIALOG_STACK_MAX and ring a bell instead of opening.
bool dialogRoom() {
    if (ui.windowCount < DIALOG_STACK_MAX) return true;
    ++ui.bells;
    return false;
}

// Boxes skip dialogRoom and check only the window stack limit. The text is copied and truncated to
// the box buffer, but only the caption pointer is stored, so the caption must stay valid while the
// box is open.
void pushBox(const char* text, const char* caption, BoxIcon icon) {
    ConsoleWindow* w = pushWindow(WindowKind::Box);
    if (!w) {
        ++ui.bells;
        return;
    }
    snprintf(w->box.text, sizeof w->box.text, "%s", text);
    w->box.caption = caption;
    w->box.icon = icon;
}

void pushBox(const ActionBox& box) { pushBox(box.text, box.caption, box.icon); }

// Zeroes the field so text, cursor and scroll all start empty; `limit` caps its length in
// characters.
void fieldInit(LineField* f, int limit) {
    std::memset(f, 0, sizeof *f);
    f->limit = limit;
}

// Copies at most `limit` characters and puts the cursor after the last one.
void fieldSet(LineField* f, const char* text) {
    int n = static_cast<int>(strnlen(text, static_cast<size_t>(f->limit)));
    std::memcpy(f->text, text, static_cast<size_t>(n));
    f->text[n] = 0;
    f->length = n;
    f->cursor = n;
    f->scroll = 0;
}

// Editing keys of a one-line box; false when the key is not one of them.
bool fieldKey(LineField* f, int key) {
    if (key >= 32 && key <= 126) {
        // A full field rings the bell but still reports the key as handled, so it doesn't fall
        // through to the buttons.
        if (f->length >= f->limit) {
            ++ui.bells;
            return true;
        }
        // Shifts the tail right by one to open a gap at the cursor; the terminator is rewritten
        // afterwards.
        std::memmove(f->text + f->cursor + 1, f->text + f->cursor, static_cast<size_t>(f->length - f->cursor));
        f->text[f->cursor++] = static_cast<char>(key);
        f->text[++f->length] = 0;
        return true;
    }
    switch (key) {
        case CK_BACKSPACE:
            if (f->cursor > 0) {
                std::memmove(f->text + f->cursor - 1, f->text + f->cursor, static_cast<size_t>(f->length - f->cursor));
                --f->cursor;
                f->text[--f->length] = 0;
            }
            return true;
        case CK_DELETE:
            if (f->cursor < f->length) {
                std::memmove(f->text + f->cursor, f->text + f->cursor + 1, static_cast<size_t>(f->length - f->cursor - 1));
                f->text[--f->length] = 0;
            }
            return true;
        case CK_LEFT: if (f->cursor > 0) --f->cursor; return true;
        case CK_RIGHT: if (f->cursor < f->length) ++f->cursor; return true;
        case CK_HOME: f->cursor = 0; return true;
        case CK_END: f->cursor = f->length; return true;
        default: return false;
    }
}

// ------------------------------------------------- the Server Message text

bool isBreakAt(const ConsoleWindow& w, int at) {
    return at >= 0 && at + 1 < w.messageLength && w.message[at] == '\r' && w.message[at + 1] == '\n';
}

// Scans back to just after the previous '\n', or to 0.
int lineStart(const ConsoleWindow& w, int at) {
    while (at > 0 && w.message[at - 1] != '\n') --at;
    return at;
}

// Scans forward to the '\r' of the next break, or to the end of the text.
int lineEnd(const ConsoleWindow& w, int at) {
    while (at < w.messageLength && !isBreakAt(w, at)) ++at;
    return at;
}

// An insert that would pass SERVER_TEXT_MAX is refused whole with a bell, so a line break is never
// split in half.
void messageInsert(ConsoleWindow& w, const char* bytes, int n) {
    if (w.messageLength + n > static_cast<int>(SERVER_TEXT_MAX)) {
        ++ui.bells;
        return;
    }
    std::memmove(w.message + w.messageCursor + n, w.message + w.messageCursor,
                 static_cast<size_t>(w.messageLength - w.messageCursor));
    std::memcpy(w.message + w.messageCursor, bytes, static_cast<size_t>(n));
    w.messageLength += n;
    w.messageCursor += n;
    w.message[w.messageLength] = 0;
}

// Leaves the cursor where it is; callers move it first when erasing before it.
void messageErase(ConsoleWindow& w, int at, int n) {
    std::memmove(w.message + at, w.message + at + n, static_cast<size_t>(w.messageLength - at - n));
    w.messageLength -= n;
    w.message[w.messageLength] = 0;
}

// Treats each "\r\n" as one unit, so Backspace, Delete, Left and Right never leave the cursor
// between the two bytes.
void messageKey(ConsoleWindow& w, int key) {
    int& c = w.messageCursor;
    if (key >= 32 && key <= 126) {
        char ch = static_cast<char>(key);
        messageInsert(w, &ch, 1);
        return;
    }
    switch (key) {
        case CK_ENTER: messageInsert(w, "\r\n", 2); break;
        case CK_BACKSPACE:
            if (c >= 2 && isBreakAt(w, c - 2)) {
                c -= 2;
                messageErase(w, c, 2);
            } else if (c > 0) {
                --c;
                messageErase(w, c, 1);
            }
            break;
        case CK_DELETE:
            if (isBreakAt(w, c))
                messageErase(w, c, 2);
            else if (c < w.messageLength)
                messageErase(w, c, 1);
            break;
        case CK_LEFT: c -= c >= 2 && isBreakAt(w, c - 2) ? 2 : (c > 0 ? 1 : 0); break;
        case CK_RIGHT: c += isBreakAt(w, c) ? 2 : (c < w.messageLength ? 1 : 0); break;
        case CK_HOME: c = lineStart(w, c); break;
        case CK_END: c = lineEnd(w, c); break;
        // `start - 2` is the '\r' that ends the previous line. For "ab\r\ncdef" with the cursor at
        // 7 (column 3 of the second line), `previous` is 0 and the cursor goes to min(3, 2) = 2,
        // the end of "ab".
        case CK_UP: {
            int start = lineStart(w, c);
            if (start == 0) break;
            int column = c - start;
            int previous = lineStart(w, start - 2);
            c = std::min(previous + column, start - 2);
            break;
        }
        // Moves to the same column on the next line, or to that line's end if the line is shorter;
        // nothing happens on the last line.
        case CK_DOWN: {
            int end = lineEnd(w, c);
            if (end >= w.messageLength) break;
            int column = c - lineStart(w, c);
            int next = end + 2;
            c = std::min(next + column, lineEnd(w, next));
            break;
        }
        default: break;
    }
}

// ---------------------------------------------------------- file chooser

void openChooser() {
    if (!dialogRoom()) return;
    // It starts from the content file name the staging room last held, as
    // the system's dialog did with that buffer.
    const char* last = infoChatStaging.fileName;
    char folder[sizeof infoChatStaging.fileName] = ".";
    const char* base = last;
    // "/data/news.txt" gives folder "/data" and name "news.txt"; "/news.txt" keeps the root as
    // "/"; a name with no slash keeps folder ".".
    if (const char* slash = strrchr(last, '/')) {
        size_t n = slash == last ? 1 : static_cast<size_t>(slash - last);
        std::memcpy(folder, last, n);
        folder[n] = 0;
        base = slash + 1;
    }
    ConsoleWindow* w = pushWindow(WindowKind::FileChooser);
    int index = ui.windowCount - 1;
    // If the remembered folder can't be read, the current directory is tried; if both fail the
    // chooser is removed again and a box takes its place.
    if (!ryChooserLoad(ui.windows[index], index, folder) && !ryChooserLoad(ui.windows[index], index, ".")) {
        popWindow();
        pushBox("Can't open the folder.", CHOOSER_CAPTION, BoxIcon::Warning);
        return;
    }
    fieldInit(&w->chooserName, static_cast<int>(INFO_CHAT_FILE_MAX));
    fieldSet(&w->chooserName, base);
    ryChooserSelectName(*w, index, base);
    w->focus = CHOOSER_NAME;
}

// When the file can't be taken, a box opens over the chooser and the chooser stays open.
void chooserPick(const char* path) {
    char full[PATH_MAX];
    switch (ryChooserFile(path, full)) {
        case ChooserFile::NotFound: pushBox("File not found.", CHOOSER_CAPTION, BoxIcon::Warning); return;
        case ChooserFile::TooLong:
            pushBox("The path is too long for the File box.", CHOOSER_CAPTION, BoxIcon::Warning);
            return;
        case ChooserFile::Taken: break;
    }
    // The chooser's file name buffer is the staging room's own, so the
    // choice stays there for the next chooser, whatever the dialog does.
    std::memcpy(infoChatStaging.fileName, full, strlen(full) + 1);
    popWindow();
    // With the chooser gone, the window below is the one that opened it; only an Info Chat dialog
    // gets the path and the focus on its File field.
    ConsoleWindow* owner = ryUiTopWindow();
    if (owner && owner->kind == WindowKind::InfoChat) {
        fieldSet(&owner->file, full);
        owner->focus = INFO_FILE;
    }
}

// A folder that can't be loaded leaves the chooser's listing as it was and shows a box; on success
// the typed name is cleared.
void chooserEnter(int index, const char* path) {
    ConsoleWindow& w = ui.windows[index];
    if (!ryChooserLoad(w, index, path)) {
        pushBox("Can't open the folder.", CHOOSER_CAPTION, BoxIcon::Warning);
        return;
    }
    fieldSet(&w.chooserName, "");
}

// Does nothing without a valid selection, as with an empty listing; otherwise it enters a folder
// or picks a file.
void chooserActivateSelected(int index) {
    ConsoleWindow& w = ui.windows[index];
    if (w.selected < 0 || w.selected >= w.entryCount) return;
    const ChooserEntry& e = ryChooserEntry(index, w.selected);
    char path[CHOOSER_PATH_MAX + 260];
    ryChooserJoin(path, sizeof path, w.directory, e.name);
    if (e.directory)
        chooserEnter(index, path);
    else
        chooserPick(path);
}

// With an empty name field the highlighted entry is used. Otherwise the typed path is built by
// ryChooserTypedPath: true means enter it as a folder, false means try it as a file.
void chooserOpen(int index) {
    ConsoleWindow& w = ui.windows[index];
    if (w.chooserName.length == 0) {
        chooserActivateSelected(index);
        return;
    }
    char path[CHOOSER_PATH_MAX + 270];
    if (ryChooserTypedPath(w, path, sizeof path)) {
        chooserEnter(index, path);
        return;
    }
    chooserPick(path);
}

// Clamps the target into the listing, so Page Up from entry 3 lands on 0. Only files copy their
// name into the field, so a highlighted folder leaves the last file name in place.
void chooserMove(int index, int to) {
    ConsoleWindow& w = ui.windows[index];
    if (w.entryCount == 0) return;
    w.selected = std::clamp(to, 0, w.entryCount - 1);
    const ChooserEntry& e = ryChooserEntry(index, w.selected);
    if (!e.directory) fieldSet(&w.chooserName, e.name);
}

// ---------------------------------------------------------- dialog actions

void openServerMessage() {
    if (!dialogRoom()) return;
    pushWindow(WindowKind::ServerMessage);
}

// Starts with English selected and saving switched on.
void openInfoChat() {
    if (!dialogRoom()) return;
    ConsoleWindow* w = pushWindow(WindowKind::InfoChat);
    fieldInit(&w->name, static_cast<int>(INFO_CHAT_NAME_MAX));
    fieldInit(&w->file, static_cast<int>(INFO_CHAT_FILE_MAX));
    w->language = 0;
    w->save = true;
}

// Runs only while the Server Message window is on top, from its Send key or click.
void sendServerMessage() {
    ConsoleWindow& w = *ryUiTopWindow();
    ryActionServerText(w.message);
    popWindow();
    pushBox("Message posted !", "Server Message", BoxIcon::Information);
}

// Sends the dialog's name, file, language and save flag, and ryActionCreateInfoChat fills in the
// answer and its boxes.
void createInfoChat() {
    ConsoleWindow& w = *ryUiTopWindow();
    InfoChatAnswer answer;
    ryActionCreateInfoChat(w.name.text, w.file.text, w.language, w.save, &answer);
    if (!answer.created) {
        // The dialog stays open with what the operator typed.
        pushBox(answer.box);
        return;
    }
    // On success the dialog closes and the result box opens; a failed save stacks a second box
    // over it, which the operator sees first.
    popWindow();
    pushBox(answer.box);
    if (answer.saveFailed) pushBox(answer.saveBox);
}

// ---------------------------------------------------------- keys

void aboutOrBoxKey(int key) {
    if (key == CK_ENTER || key == ' ' || key == CK_ESCAPE) popWindow();
}

// Escape always closes, even while typing. In the edit area every other key edits the text, so Tab
// stays the way out of it.
void serverMessageKey(ConsoleWindow& w, int key) {
    if (key == CK_ESCAPE) {
        popWindow();
        return;
    }
    if (w.focus == MESSAGE_EDIT) {
        messageKey(w, key);
        return;
    }
    if (key == CK_ENTER || key == ' ') {
        if (w.focus == MESSAGE_SEND)
            sendServerMessage();
        else
            popWindow();
    }
}

// Escape closes from any focus. A text field takes its editing keys first; any other key falls
// through to the shared button handling below.
void infoChatKey(ConsoleWindow& w, int key) {
    if (key == CK_ESCAPE) {
        popWindow();
        return;
    }
    if (w.focus == INFO_NAME && fieldKey(&w.name, key)) return;
    if (w.focus == INFO_FILE && fieldKey(&w.file, key)) return;
    if (w.focus == INFO_LANGUAGE) {
        // A negative language counts as the first one.
        int language = w.language < 0 ? 0 : w.language;
        if (key == CK_UP || key == CK_LEFT) {
            // Adding 4 modulo 5 steps back with wrap-around, so from English (0) Up goes to
            // Italian (4).
            w.language = (language + 4) % 5;
            return;
        }
        if (key == CK_DOWN || key == CK_RIGHT) {
            w.language = (language + 1) % 5;
            return;
        }
        if (key == ' ') {
            w.language = language;
            return;
        }
    }
    if (w.focus == INFO_SAVE && key == ' ') {
        w.save = !w.save;
        return;
    }
    // Enter acts from every focus, but Space acts only from INFO_BROWSE onward. Enter in the name,
    // file, language or save stops falls to the default case and creates the room.
    bool press = key == CK_ENTER || (key == ' ' && w.focus >= INFO_BROWSE);
    if (!press) return;
    switch (w.focus) {
        case INFO_BROWSE: openChooser(); break;
        case INFO_CANCEL: popWindow(); break;
        default: createInfoChat(); break;  // CREATE is the default button
    }
}

// Keys are split by focus: the list navigates, the name field edits, and the buttons respond to
// Enter or Space.
void chooserKey(int index, int key) {
    ConsoleWindow& w = ui.windows[index];
    if (key == CK_ESCAPE) {
        popWindow();
        return;
    }
    if (w.focus == CHOOSER_LIST) {
        switch (key) {
            case CK_UP: chooserMove(index, w.selected - 1); return;
            case CK_DOWN: chooserMove(index, w.selected + 1); return;
            // A page moves one row less than the list height, 10 entries, so one line stays in
            // view.
            case CK_PAGE_UP: chooserMove(index, w.selected - (CH_LIST_H - 1)); return;
            case CK_PAGE_DOWN: chooserMove(index, w.selected + (CH_LIST_H - 1)); return;
            case CK_HOME: chooserMove(index, 0); return;
            case CK_END: chooserMove(index, w.entryCount - 1); return;
            // Backspace goes up a folder by joining ".." to the current one.
            case CK_BACKSPACE: {
                char up[CHOOSER_PATH_MAX + 4];
                ryChooserJoin(up, sizeof up, w.directory, "..");
                chooserEnter(index, up);
                return;
            }
            case CK_ENTER: chooserActivateSelected(index); return;
            default: return;
        }
    }
    if (w.focus == CHOOSER_NAME) {
        if (key == CK_ENTER) {
            chooserOpen(index);
            return;
        }
        fieldKey(&w.chooserName, key);
        return;
    }
    // Any focus other than Open here is Cancel, the last Tab stop.
    if (key == CK_ENTER || key == ' ') {
        if (w.focus == CHOOSER_OPEN)
            chooserOpen(index);
        else
            popWindow();
    }
}

// Tab and Shift-Tab cycle focus on every window kind before the kind's own handler runs.
void windowKey(int key) {
    ConsoleWindow* top = ryUiTopWindow();
    if (!top) return;
    int count = focusCount(top->kind);
    if (key == CK_TAB) {
        // For the 7-stop Info Chat dialog, Tab from 6 wraps to 0, and Shift-Tab from 0 goes to 6
        // by adding count - 1.
        top->focus = (top->focus + 1) % count;
        return;
    }
    if (key == CK_BACKTAB) {
        top->focus = (top->focus + count - 1) % count;
        return;
    }
    switch (top->kind) {
        case WindowKind::About:
        case WindowKind::Box: aboutOrBoxKey(key); break;
        case WindowKind::ServerMessage: serverMessageKey(*top, key); break;
        case WindowKind::InfoChat: infoChatKey(*top, key); break;
        case WindowKind::FileChooser: chooserKey(ui.windowCount - 1, key); break;
    }
}

// ---------------------------------------------------------- mouse

bool inside(int row, int col, int top, int left, int width) {
    return row == top && col >= left && col < left + width;
}

// Coordinates are made relative to the top window's rectangle as computed by the last render.
void windowClick(int row, int col) {
    ConsoleWindow* top = ryUiTopWindow();
    if (!top) return;
    Rect r = windowRect(ui.windowCount - 1);
    int y = row - r.top, x = col - r.left;
    if (y < 0 || x < 0 || y >= r.height || x >= r.width) return;  // the window below stays out of reach
    ConsoleWindow& w = *top;
    switch (w.kind) {
        case WindowKind::About:
            if (inside(y, x, ABOUT_OK_ROW, ABOUT_OK_COL, 8)) popWindow();
            break;
        case WindowKind::Box: {
            // The box's OK sits centred on its second-to-last row, matching drawBox.
            int okRow = r.height - 2, okCol = (r.width - 8) / 2;
            if (inside(y, x, okRow, okCol, 8)) popWindow();
            break;
        }
        case WindowKind::ServerMessage:
            if (y >= MSG_EDIT_ROW && y < MSG_EDIT_ROW + MSG_EDIT_H && x >= MSG_EDIT_COL && x < MSG_EDIT_COL + MSG_EDIT_W)
                w.focus = MESSAGE_EDIT;
            else if (inside(y, x, MSG_BUTTON_ROW, MSG_CANCEL_COL, BUTTON_W))
                popWindow();
            else if (inside(y, x, MSG_BUTTON_ROW, MSG_SEND_COL, BUTTON_W))
                sendServerMessage();
            break;
        case WindowKind::InfoChat:
            if (inside(y, x, INFO_NAME_ROW, INFO_FIELD_COL, INFO_FIELD_W)) {
                w.focus = INFO_NAME;
            } else if (inside(y, x, INFO_FILE_ROW, INFO_FIELD_COL, INFO_FIELD_W)) {
                w.focus = INFO_FILE;
            } else if (inside(y, x, INFO_FILE_ROW, INFO_BROWSE_COL, 5)) {
                w.focus = INFO_BROWSE;
                openChooser();
            } else if (inside(y, x, INFO_SAVE_ROW, INFO_SAVE_COL, 20)) {
                w.focus = INFO_SAVE;
                w.save = !w.save;
            } else if (inside(y, x, INFO_BUTTON_ROW, INFO_CANCEL_COL, BUTTON_W)) {
                popWindow();
            } else if (inside(y, x, INFO_BUTTON_ROW, INFO_CREATE_COL, BUTTON_W)) {
                w.focus = INFO_CREATE;
                createInfoChat();
            } else {
                // Each radio's hit width is its "(x) " prefix plus the name, for example 11 cells
                // for "English".
                for (int i = 0; i < 5; ++i)
                    if (inside(y, x, RADIO_ROW[i], RADIO_COL[i], 4 + static_cast<int>(strlen(LANGUAGE_NAMES[i])))) {
                        w.focus = INFO_LANGUAGE;
                        w.language = i;
                    }
            }
            break;
        case WindowKind::FileChooser: {
            int index = ui.windowCount - 1;
            if (y >= CH_LIST_ROW && y < CH_LIST_ROW + CH_LIST_H && x >= CH_LIST_COL && x < CH_LIST_COL + CH_LIST_W) {
                // `listTop` maps the clicked row to an entry; rows below the last entry are
                // ignored.
                int entry = w.listTop + (y - CH_LIST_ROW);
                if (entry >= w.entryCount) break;
                w.focus = CHOOSER_LIST;
                // A click on the chosen line opens it, as a double click would.
                if (entry == w.selected)
                    chooserActivateSelected(index);
                else
                    chooserMove(index, entry);
            } else if (inside(y, x, CH_NAME_ROW, CH_FIELD_COL, CH_FIELD_W)) {
                w.focus = CHOOSER_NAME;
            } else if (inside(y, x, CH_BUTTON_ROW, CH_OPEN_COL, BUTTON_W)) {
                chooserOpen(index);
            } else if (inside(y, x, CH_BUTTON_ROW, CH_CANCEL_COL, BUTTON_W)) {
                popWindow();
            }
            break;
        }
    }
}

// First non-separator item, falling back to 0.
int firstMenuItem(int m) {
    for (int i = 0; i < menus[m].count; ++i)
        if (menus[m].items[i].text) return i;
    return 0;
}

void openMenu(int m) {
    ui.menu = m;
    ui.menuItem = firstMenuItem(m);
}

// Returns the menu whose title cell holds the point, or -1 when the point is off the bar or
// between titles.
int menuTitleAt(int row, int col) {
    if (row != MENU_BAR_ROW) return -1;
    for (int m = 0; m < 2; ++m) {
        int width = static_cast<int>(strlen(menus[m].title)) + 2;
        if (col >= menus[m].col && col < menus[m].col + width) return m;
    }
    return -1;
}

// The menu is closed before the command runs, so a window it opens is drawn as the active one.
void runMenuItem(int m, int item) {
    int command = menus[m].items[item].command;
    ui.menu = -1;
    ryUiCommand(command);
}

// Steps over separators with wrap-around, trying at most `count` items. In File, Down from item 0
// skips row 1 and lands on 2, and Up from 0 wraps to 4, Exit.
void moveMenuItem(int step) {
    const Menu& menu = menus[ui.menu];
    int item = ui.menuItem;
    for (int tries = 0; tries < menu.count; ++tries) {
        item = (item + step + menu.count) % menu.count;
        if (menu.items[item].text) break;
    }
    ui.menuItem = item;
}

// While a menu is open it takes every event, so global hotkeys and windows get nothing until it
// closes.
void menuKey(const KeyEvent& event) {
    int key = event.key;
    const Menu& menu = menus[ui.menu];
    if (key == CK_MOUSE) {
        if (!event.mouseLeftPress) return;
        int title = menuTitleAt(event.mouseRow, event.mouseCol);
        if (title >= 0) {
            if (title == ui.menu)
                ui.menu = -1;
            else
                openMenu(title);
            return;
        }
        // Items start two rows below the bar, under the menu frame's top row. A click on a
        // separator keeps the menu open; a click anywhere else closes it.
        int item = event.mouseRow - (MENU_BAR_ROW + 2);
        int left = menu.col;
        if (item >= 0 && item < menu.count && event.mouseCol >= left && event.mouseCol < left + menuWidth(ui.menu)) {
            if (menu.items[item].text) runMenuItem(ui.menu, item);
            return;
        }
        ui.menu = -1;
        return;
    }
    switch (key) {
        case CK_ESCAPE:
        case CK_F1 + 9: ui.menu = -1; return;
        // With two menus, Left and Right both switch to the other one.
        case CK_LEFT: openMenu((ui.menu + 1) % 2); return;
        case CK_RIGHT: openMenu((ui.menu + 1) % 2); return;
        case CK_UP: moveMenuItem(-1); return;
        case CK_DOWN: moveMenuItem(1); return;
        case CK_ENTER:
        case ' ': runMenuItem(ui.menu, ui.menuItem); return;
        default: break;
    }
    // The letter is folded to lower case. Alt with a letter switches menus by title initial; a
    // plain letter runs the item whose hot letter matches, such as 'x' for Exit.
    int letter = key & ~CK_ALT;
    if (letter >= 'A' && letter <= 'Z') letter += 'a' - 'A';
    if (key & CK_ALT) {
        for (int m = 0; m < 2; ++m)
            if (letter == (menus[m].title[0] | 0x20)) openMenu(m);
        return;
    }
    if (letter < 'a' || letter > 'z') return;
    for (int i = 0; i < menu.count; ++i) {
        const MenuItem& item = menu.items[i];
        if (item.text && (item.text[item.hot] | 0x20) == letter) {
            runMenuItem(ui.menu, i);
            return;
        }
    }
}

// Keys that work whatever window is open: the hotkeys and the menu.
bool globalKey(const KeyEvent& event) {
    switch (event.key) {
        // These run whatever window is open, so a hotkey can open a dialog over another dialog,
        // within the dialogRoom limit.
        case CK_F1: ryUiCommand(CMD_TIMEOUT_ON); return true;
        case CK_F1 + 1: ryUiCommand(CMD_TIMEOUT_OFF); return true;
        case CK_F12: ryUiCommand(CMD_SERVER_MESSAGE); return true;
        case CK_ALT | '/':
        case CK_ALT | '?': ryUiCommand(CMD_ABOUT); return true;
        case CK_F1 + 9: openMenu(0); return true;
        case CK_ALT | 'f':
        case CK_ALT | 'F': openMenu(0); return true;
        case CK_ALT | 'h':
        case CK_ALT | 'H': openMenu(1); return true;
        // Ctrl-C reaches the console as a key on the full screen; it stops
        // the server in order, as the interrupt signal does.
        case CK_CTRL_C: ryActionQuit(); return true;
        default: break;
    }
    // A left press on a menu title opens that menu even while a window is open.
    if (event.key == CK_MOUSE && event.mouseLeftPress) {
        int title = menuTitleAt(event.mouseRow, event.mouseCol);
        if (title >= 0) {
            openMenu(title);
            return true;
        }
    }
    return false;
}

// Rows left after the title bar, the menu bar and the status bar.
int logViewRows() { return std::max(0, ui.rows - 3); }

// A page is the view height minus one, so one line carries over. With 20 view rows and 100 lines,
// Page Up moves 19 lines back, and Home goes to the oldest position, 80 lines back.
void logKey(int key) {
    int page = std::max(1, logViewRows() - 1);
    int most = std::max(0, ui.logCount - logViewRows());
    switch (key) {
        case CK_PAGE_UP: ui.logScroll = std::min(most, ui.logScroll + page); break;
        case CK_PAGE_DOWN: ui.logScroll = std::max(0, ui.logScroll - page); break;
        case CK_HOME: ui.logScroll = most; break;
        case CK_END: ui.logScroll = 0; break;
        default: break;
    }
}

// ---------------------------------------------------------- drawing

ConsoleGrid* g = nullptr;

// Anything outside printable ASCII is drawn as '?'.
char printable(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 32 && b < 127 ? c : '?';
}

// Writes outside the grid are dropped, so the helpers can draw windows that are partly off-screen.
void put(int row, int col, char ch, Attr attr) {
    if (row < 0 || col < 0 || row >= g->rows || col >= g->cols) return;
    g->cells[row][col] = ConsoleCell{ch, attr};
}

// Text from `col`, at most `width` cells (-1: to the edge); returns cells used.
int text(int row, int col, const char* s, int width, Attr attr) {
    int n = 0;
    for (; s[n] && (width < 0 || n < width); ++n) put(row, col + n, printable(s[n]), attr);
    return n;
}

// Paints spaces in `attr` over the rectangle, clipped by put.
void fill(int top, int left, int height, int width, Attr attr) {
    for (int r = top; r < top + height; ++r)
        for (int c = left; c < left + width; ++c) put(r, c, ' ', attr);
}

// The title is cut to width - 4 and centred with a space on each side. For width 80 and "Info Chat
// Room" (14), the spaces land at left + 32 and left + 47.
void frame(int top, int left, int height, int width, Attr attr, const char* title, Attr titleAttr) {
    int bottom = top + height - 1, right = left + width - 1;
    for (int c = left + 1; c < right; ++c) {
        put(top, c, GLYPH_HLINE, attr);
        put(bottom, c, GLYPH_HLINE, attr);
    }
    for (int r = top + 1; r < bottom; ++r) {
        put(r, left, GLYPH_VLINE, attr);
        put(r, right, GLYPH_VLINE, attr);
    }
    put(top, left, GLYPH_TOP_LEFT, attr);
    put(top, right, GLYPH_TOP_RIGHT, attr);
    put(bottom, left, GLYPH_BOTTOM_LEFT, attr);
    put(bottom, right, GLYPH_BOTTOM_RIGHT, attr);
    if (title && *title) {
        int n = std::min(static_cast<int>(strlen(title)), width - 4);
        int at = left + (width - n - 2) / 2;
        put(top, at, ' ', titleAttr);
        text(top, at + 1, title, n, titleAttr);
        put(top, at + 1 + n, ' ', titleAttr);
    }
}

// Darkens two columns to the right and the row beneath, offset by one row and two columns, keeping
// the characters under them.
void shadow(const Rect& r) {
    for (int row = r.top + 1; row <= r.top + r.height; ++row)
        for (int col = r.left + r.width; col < r.left + r.width + 2; ++col)
            if (row < g->rows && col < g->cols) g->cells[row][col].attr = Attr::Shadow;
    int row = r.top + r.height;
    for (int col = r.left + 2; col < r.left + r.width; ++col)
        if (row < g->rows && col < g->cols) g->cells[row][col].attr = Attr::Shadow;
}

// Centres the label inside the brackets: "Cancel" gives "[ Cancel ]" and "Open" gives "[  Open
// ]".
void button(int row, int col, const char* label, bool focused) {
    char cell[BUTTON_W + 1];
    int n = static_cast<int>(strlen(label));
    int pad = (BUTTON_W - 2 - n) / 2;
    snprintf(cell, sizeof cell, "[%*s%s%*s]", pad, "", label, BUTTON_W - 2 - n - pad, "");
    text(row, col, cell, BUTTON_W, focused ? Attr::ButtonFocus : Attr::Button);
}

// Only the last cursorAt of a render counts, and only inside the grid; ryUiRender hides the cursor
// before drawing.
void cursorAt(int row, int col) {
    if (row < 0 || col < 0 || row >= g->rows || col >= g->cols) return;
    g->cursorVisible = true;
    g->cursorRow = row;
    g->cursorCol = col;
}

// Scrolls just enough to keep the cursor in view. With width 62 and the cursor at 70, scroll
// becomes 9 and the cursor is drawn at column 61.
void drawField(LineField* f, int row, int col, int width, bool focused, bool withCursor) {
    if (f->cursor < f->scroll) f->scroll = f->cursor;
    if (f->cursor >= f->scroll + width) f->scroll = f->cursor - width + 1;
    fill(row, col, 1, width, focused ? Attr::EditFocus : Attr::Edit);
    text(row, col, f->text + f->scroll, width, focused ? Attr::EditFocus : Attr::Edit);
    if (focused && withCursor) cursorAt(row, col + f->cursor - f->scroll);
}

// Only the OK button has a focus stop, and every key that closes the window works from it.
void drawAbout(const Rect& r, const ConsoleWindow& w) {
    text(r.top + 2, r.left + 3, "[Z]", 3, Attr::WindowTitle);
    text(r.top + 2, r.left + 9, "Server Version " ZUB_VERSION, -1, Attr::Window);
    text(r.top + 3, r.left + 9, ABOUT_RIGHTS, r.width - 10, Attr::Window);
    text(r.top + 4, r.left + 8, ABOUT_CREDIT, r.width - 9, Attr::Window);
    text(r.top + ABOUT_OK_ROW, r.left + ABOUT_OK_COL, "[  OK  ]", 8,
         w.focus == ABOUT_OK ? Attr::ButtonFocus : Attr::Button);
}

// Each text line is cut to fit the box, and OK is always drawn focused, since Enter, Space and
// Escape all close it.
void drawBox(const Rect& r, const ConsoleWindow& w) {
    const char* icon = w.box.icon == BoxIcon::Information ? "(i)" : w.box.icon == BoxIcon::Warning ? "(!)" : "(X)";
    text(r.top + 2, r.left + 3, icon, 3, Attr::WindowTitle);
    int row = r.top + 2;
    const char* line = w.box.text;
    while (true) {
        const char* end = strchr(line, '\n');
        int n = end ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
        text(row++, r.left + 8, line, std::min(n, r.width - 9), Attr::Window);
        if (!end) break;
        line = end + 1;
    }
    text(r.top + r.height - 2, r.left + (r.width - 8) / 2, "[  OK  ]", 8, Attr::ButtonFocus);
}

// Scroll positions are updated here from the cursor, so they follow edits on the next render.
void drawServerMessage(const Rect& r, ConsoleWindow& w, bool active) {
    bool editing = active && w.focus == MESSAGE_EDIT;
    Attr area = editing ? Attr::EditFocus : Attr::Edit;
    frame(r.top + MSG_EDIT_ROW - 1, r.left + MSG_EDIT_COL - 1, MSG_EDIT_H + 2, MSG_EDIT_W + 2, Attr::Window, nullptr,
          Attr::Window);
    fill(r.top + MSG_EDIT_ROW, r.left + MSG_EDIT_COL, MSG_EDIT_H, MSG_EDIT_W, area);

    // Which line holds the cursor, and where in it.
    int cursorLine = 0, lines = 1;
    for (int i = 0; i < w.messageLength; ++i)
        if (w.message[i] == '\n') {
            ++lines;
            if (i < w.messageCursor) ++cursorLine;
        }
    int cursorColumn = w.messageCursor - lineStart(w, w.messageCursor);
    int cursorLineLength = lineEnd(w, w.messageCursor) - lineStart(w, w.messageCursor);
    // Keeps the cursor line within the 10 visible rows, and never scrolls past the last line.
    if (cursorLine < w.messageTop) w.messageTop = cursorLine;
    if (cursorLine >= w.messageTop + MSG_EDIT_H) w.messageTop = cursorLine - MSG_EDIT_H + 1;
    if (w.messageTop > lines - 1) w.messageTop = std::max(0, lines - 1);
    // Short lines stand centred; a line wider than the box scrolls sideways
    // with the cursor.
    if (cursorLineLength < MSG_EDIT_W)
        w.messageScroll = 0;
    else if (cursorColumn < w.messageScroll)
        w.messageScroll = cursorColumn;
    else if (cursorColumn >= w.messageScroll + MSG_EDIT_W)
        w.messageScroll = cursorColumn - MSG_EDIT_W + 1;

    // `start <= messageLength` lets an empty message still draw one empty line and its cursor.
    int line = 0, start = 0;
    while (start <= w.messageLength) {
        int end = lineEnd(w, start);
        int length = end - start;
        // While sideways scrolling is active, every line shifts by it, short ones included. A
        // 10-character line with no scrolling starts at column (66 - 10) / 2 = 28.
        int offset = w.messageScroll == 0 && length < MSG_EDIT_W ? (MSG_EDIT_W - length) / 2 : -w.messageScroll;
        int row = line - w.messageTop;
        if (row >= 0 && row < MSG_EDIT_H) {
            for (int i = 0; i < length; ++i) {
                int col = offset + i;
                if (col >= 0 && col < MSG_EDIT_W)
                    put(r.top + MSG_EDIT_ROW + row, r.left + MSG_EDIT_COL + col, printable(w.message[start + i]), area);
            }
            if (editing && line == cursorLine) {
                int col = offset + cursorColumn;
                if (col >= 0 && col < MSG_EDIT_W) cursorAt(r.top + MSG_EDIT_ROW + row, r.left + MSG_EDIT_COL + col);
            }
        }
        if (end >= w.messageLength) break;
        start = end + 2;
        ++line;
    }
    char count[24];
    // The length counter sits on the bottom row of the edit area's frame.
    snprintf(count, sizeof count, " %d/%d ", w.messageLength, static_cast<int>(SERVER_TEXT_MAX));
    int n = static_cast<int>(strlen(count));
    text(r.top + MSG_EDIT_ROW + MSG_EDIT_H, r.left + MSG_EDIT_COL + MSG_EDIT_W - n - 1, count, n, Attr::Window);
    button(r.top + MSG_BUTTON_ROW, r.left + MSG_CANCEL_COL, "Cancel", w.focus == MESSAGE_CANCEL);
    button(r.top + MSG_BUTTON_ROW, r.left + MSG_SEND_COL, "SEND", w.focus == MESSAGE_SEND);
}

void drawInfoChat(const Rect& r, ConsoleWindow& w, bool active) {
    text(r.top + INFO_NAME_ROW, r.left + 2, "Name :", -1, Attr::Window);
    drawField(&w.name, r.top + INFO_NAME_ROW, r.left + INFO_FIELD_COL, INFO_FIELD_W, w.focus == INFO_NAME, active);
    text(r.top + INFO_FILE_ROW, r.left + 2, "File :", -1, Attr::Window);
    drawField(&w.file, r.top + INFO_FILE_ROW, r.left + INFO_FIELD_COL, INFO_FIELD_W, w.focus == INFO_FILE, active);
    text(r.top + INFO_FILE_ROW, r.left + INFO_BROWSE_COL, "[...]", 5,
         w.focus == INFO_BROWSE ? Attr::ButtonFocus : Attr::Button);
    frame(r.top + INFO_GROUP_ROW, r.left + INFO_GROUP_COL, 6, 32, Attr::Window, nullptr, Attr::Window);
    text(r.top + INFO_GROUP_ROW, r.left + INFO_GROUP_COL + 2, " Language ", -1, Attr::Window);
    for (int i = 0; i < 5; ++i) {
        char radio[24];
        snprintf(radio, sizeof radio, "(%c) %s", w.language == i ? '*' : ' ', LANGUAGE_NAMES[i]);
        // When no language is set, the English radio is the one that shows focus.
        bool focused = w.focus == INFO_LANGUAGE && (w.language == i || (w.language < 0 && i == 0));
        text(r.top + RADIO_ROW[i], r.left + RADIO_COL[i], radio, -1, focused ? Attr::ButtonFocus : Attr::Window);
    }
    char check[32];
    snprintf(check, sizeof check, "[%c] Save in CFG file", w.save ? 'x' : ' ');
    text(r.top + INFO_SAVE_ROW, r.left + INFO_SAVE_COL, check, -1,
         w.focus == INFO_SAVE ? Attr::ButtonFocus : Attr::Window);
    button(r.top + INFO_BUTTON_ROW, r.left + INFO_CANCEL_COL, "Cancel", w.focus == INFO_CANCEL);
    button(r.top + INFO_BUTTON_ROW, r.left + INFO_CREATE_COL, "CREATE", w.focus == INFO_CREATE);
}

void drawChooser(const Rect& r, int index, bool active) {
    ConsoleWindow& w = ui.windows[index];
    text(r.top + 1, r.left + 2, "Look in:", -1, Attr::Window);
    // A folder path longer than the room keeps its tail, after "...".
    int room = r.width - 13;
    int n = static_cast<int>(strlen(w.directory));
    if (n <= room) {
        text(r.top + 1, r.left + 11, w.directory, room, Attr::Window);
    } else {
        text(r.top + 1, r.left + 11, "...", 3, Attr::Window);
        text(r.top + 1, r.left + 14, w.directory + n - (room - 3), room - 3, Attr::Window);
    }
    frame(r.top + CH_LIST_ROW - 1, r.left + CH_LIST_COL - 1, CH_LIST_H + 2, CH_LIST_W + 2, Attr::Window, nullptr,
          Attr::Window);
    // Moves the list's top so the selected entry stays on one of the 11 rows.
    if (w.selected < w.listTop) w.listTop = w.selected;
    if (w.selected >= w.listTop + CH_LIST_H) w.listTop = w.selected - CH_LIST_H + 1;
    for (int i = 0; i < CH_LIST_H; ++i) {
        int entry = w.listTop + i;
        int row = r.top + CH_LIST_ROW + i;
        bool chosen = entry == w.selected && entry < w.entryCount;
        Attr attr = chosen ? (w.focus == CHOOSER_LIST ? Attr::ButtonFocus : Attr::MenuSelected) : Attr::Edit;
        fill(row, r.left + CH_LIST_COL, 1, CH_LIST_W, attr);
        if (entry >= w.entryCount) continue;
        const ChooserEntry& e = ryChooserEntry(index, entry);
        int used = text(row, r.left + CH_LIST_COL + 1, e.name, CH_LIST_W - 3, attr);
        // A '/' right after the name marks a folder.
        if (e.directory) put(row, r.left + CH_LIST_COL + 1 + used, '/', attr);
    }
    if (w.entriesCut)
        text(r.top + CH_LIST_ROW + CH_LIST_H, r.left + CH_LIST_COL + 1, " more entries not shown ", -1, Attr::Window);
    text(r.top + CH_NAME_ROW, r.left + 2, "File name:", -1, Attr::Window);
    drawField(&w.chooserName, r.top + CH_NAME_ROW, r.left + CH_FIELD_COL, CH_FIELD_W, w.focus == CHOOSER_NAME, active);
    text(r.top + CH_NAME_ROW + 1, r.left + 2, "Files of type:  Text files (*.txt)", -1, Attr::Window);
    button(r.top + CH_BUTTON_ROW, r.left + CH_OPEN_COL, "Open", w.focus == CHOOSER_OPEN);
    button(r.top + CH_BUTTON_ROW, r.left + CH_CANCEL_COL, "Cancel", w.focus == CHOOSER_CANCEL);
}

const char* windowCaption(const ConsoleWindow& w) {
    switch (w.kind) {
        case WindowKind::About: return "About";
        case WindowKind::ServerMessage: return "Server Message";
        case WindowKind::InfoChat: return "Info Chat Room";
        case WindowKind::FileChooser: return CHOOSER_CAPTION;
        case WindowKind::Box: return w.box.caption;
    }
    return "";
}

void drawWindow(int index) {
    ConsoleWindow& w = ui.windows[index];
    // Only the top window is active, and not while a menu is open, so only it may place the
    // cursor.
    bool active = index == ui.windowCount - 1 && ui.menu < 0;
    Rect r = windowRect(index);
    fill(r.top, r.left, r.height, r.width, Attr::Window);
    frame(r.top, r.left, r.height, r.width, Attr::Window, windowCaption(w), Attr::WindowTitle);
    shadow(r);
    switch (w.kind) {
        case WindowKind::About: drawAbout(r, w); break;
        case WindowKind::Box: drawBox(r, w); break;
        case WindowKind::ServerMessage: drawServerMessage(r, w, active); break;
        case WindowKind::InfoChat: drawInfoChat(r, w, active); break;
        case WindowKind::FileChooser: drawChooser(r, index, active); break;
    }
}

void drawMenuBar() {
    fill(MENU_BAR_ROW, 0, 1, g->cols, Attr::MenuBar);
    for (int m = 0; m < 2; ++m) {
        bool open = ui.menu == m;
        int col = menus[m].col;
        int n = static_cast<int>(strlen(menus[m].title));
        fill(MENU_BAR_ROW, col, 1, n + 2, open ? Attr::MenuOpen : Attr::MenuBar);
        text(MENU_BAR_ROW, col + 1, menus[m].title, n, open ? Attr::MenuOpen : Attr::MenuBar);
        // The closed title's first letter shows the Alt key that opens it.
        if (!open) put(MENU_BAR_ROW, col + 1, menus[m].title[0], Attr::MenuHot);
    }
    // What the hidden hotkeys do, and the state the timeout keys switch.
    char state[48];
    uint32_t timeout = ryGameUdpTimeout();
    if (timeout == 0)
        snprintf(state, sizeof state, " UDP timeout: off ");
    else
        snprintf(state, sizeof state, " UDP timeout: %u ms ", timeout);
    const char* hints = "F1/F2 UDP timeout on/off  F12 message  F10 menu ";
    int stateWidth = static_cast<int>(strlen(state));
    int hintWidth = static_cast<int>(strlen(hints));
    int right = g->cols - stateWidth;
    // The state and hints are drawn only while they stay clear of the title cells, which end at
    // column 12.
    if (right > 14) text(MENU_BAR_ROW, right, state, stateWidth, Attr::MenuBar);
    if (right - hintWidth > 14) text(MENU_BAR_ROW, right - hintWidth, hints, hintWidth, Attr::Hint);
}

// The drop-down hangs under its title; it is drawn after every window, so it covers them.
void drawMenu() {
    if (ui.menu < 0) return;
    const Menu& menu = menus[ui.menu];
    int width = menuWidth(ui.menu);
    int top = MENU_BAR_ROW + 1, left = menu.col;
    Rect r{top, left, menu.count + 2, width};
    fill(r.top, r.left, r.height, r.width, Attr::MenuItem);
    frame(r.top, r.left, r.height, r.width, Attr::MenuItem, nullptr, Attr::MenuItem);
    shadow(r);
    for (int i = 0; i < menu.count; ++i) {
        int row = top + 1 + i;
        const MenuItem& item = menu.items[i];
        if (!item.text) {
            put(row, left, GLYPH_TEE_RIGHT, Attr::MenuItem);
            for (int c = left + 1; c < left + width - 1; ++c) put(row, c, GLYPH_HLINE, Attr::MenuItem);
            put(row, left + width - 1, GLYPH_TEE_LEFT, Attr::MenuItem);
            continue;
        }
        bool chosen = i == ui.menuItem;
        Attr attr = chosen ? Attr::MenuSelected : Attr::MenuItem;
        fill(row, left + 1, 1, width - 2, attr);
        text(row, left + 2, item.text, width - 4, attr);
        // Hot letters stay highlighted except on the chosen item.
        put(row, left + 2 + item.hot, item.text[item.hot], chosen ? Attr::MenuSelected : Attr::MenuItemHot);
    }
}

const char* const channelNames[5] = {"socket", "client", "game", "chat", "oper"};

// Lines are packed to the bottom of the view, so a short log sits just above the status bar.
void drawLog() {
    int rows = logViewRows();
    int top = MENU_BAR_ROW + 1;
    fill(top, 0, rows, g->cols, Attr::Normal);
    int shown = std::min(rows, ui.logCount - ui.logScroll);
    for (int i = 0; i < shown; ++i) {
        // The newest line shown sits at the bottom of the view.
        int back = ui.logScroll + (shown - 1 - i);
        // Adding 2 * LOG_RING keeps the index positive. With logNext 3 and back 5, the slot is (3
        // - 1 - 5 + 1024) % 512 = 509.
        const LogLine& line = ui.log[(ui.logNext - 1 - back + 2 * LOG_RING) % LOG_RING];
        int row = top + (rows - shown) + i;
        int col = text(row, 0, line.time, -1, Attr::Normal) + 1;
        char channel[8];
        snprintf(channel, sizeof channel, "%-6s", channelNames[line.channel % 5]);
        col += text(row, col, channel, -1, Attr::LogChannel) + 1;
        text(row, col, line.text, g->cols - col, Attr::Normal);
    }
    if (ui.logScroll > 0 && rows > 0) {
        char note[64];
        snprintf(note, sizeof note, " %d newer lines below - End to follow ", ui.logScroll);
        int n = static_cast<int>(strlen(note));
        text(top + rows - 1, g->cols - n, note, n, Attr::Hint);
    }
}

// Five parts split at STATUS_EDGES, each text cut to its part; the last part runs to the right
// edge.
void drawStatusBar() {
    int row = g->rows - 1;
    fill(row, 0, 1, g->cols, Attr::Status);
    for (int part = 0; part < 5; ++part) {
        int edge = STATUS_EDGES[part];
        int next = part < 4 ? STATUS_EDGES[part + 1] : g->cols;
        if (part > 0) put(row, edge, GLYPH_VLINE, Attr::Status);
        text(row, edge + 1, statusTexts[part], next - edge - 1, Attr::Status);
    }
}
}  // namespace

namespace {
// Optional extra drawing from ryUiSetUnderlay, done above the status bar and under the windows.
void (*underlay)(ConsoleGrid* grid) = nullptr;
}  // namespace

// The 24x80 size stands in for the mouse math until the first render; the underlay is cleared as
// well.
void ryUiReset(const char* title) {
    std::memset(&ui, 0, sizeof ui);
    underlay = nullptr;
    snprintf(ui.title, sizeof ui.title, "%s", title ? title : "");
    ui.menu = -1;
    ui.rows = 24;
    ui.cols = 80;
}

void ryUiCommand(int command) {
    switch (command) {
        case CMD_ABOUT:
            if (dialogRoom()) pushWindow(WindowKind::About);
            break;
        case CMD_EXIT: ryActionQuit(); break;
        case CMD_TIMEOUT_ON:
            ryActionTimeoutOn();
            // The bell confirms the switch, since it opens no window.
            ++ui.bells;
            break;
        case CMD_TIMEOUT_OFF:
            ryActionTimeoutOff();
            ++ui.bells;
            break;
        case CMD_SERVER_MESSAGE: openServerMessage(); break;
        case CMD_INFO_CHAT: openInfoChat(); break;
        default: break;
    }
}

// Only left presses reach the windows; with no window open, keys scroll the log and clicks off the
// menu bar do nothing.
void ryUiKey(const KeyEvent& event) {
    if (ui.menu >= 0) {
        menuKey(event);
        return;
    }
    if (globalKey(event)) return;
    if (event.key == CK_MOUSE) {
        if (event.mouseLeftPress) windowClick(event.mouseRow, event.mouseCol);
        return;
    }
    if (ui.windowCount > 0)
        windowKey(event.key);
    else
        logKey(event.key);
}

// The grid size is clamped into 1..GRID_ROWS by 1..GRID_COLS. Under 3 rows only the title and the
// windows are drawn.
void ryUiRender(ConsoleGrid* grid, int rows, int cols) {
    g = grid;
    g->rows = std::clamp(rows, 1, GRID_ROWS);
    g->cols = std::clamp(cols, 1, GRID_COLS);
    g->cursorVisible = false;
    ui.rows = g->rows;
    ui.cols = g->cols;
    fill(0, 0, g->rows, g->cols, Attr::Normal);
    fill(0, 0, 1, g->cols, Attr::Title);
    text(0, 1, ui.title, g->cols - 2, Attr::Title);
    if (g->rows >= 3) {
        drawMenuBar();
        drawLog();
        drawStatusBar();
        if (underlay) underlay(g);
    }
    for (int i = 0; i < ui.windowCount; ++i) drawWindow(i);
    drawMenu();
    if (ui.menu >= 0) g->cursorVisible = false;
}

void ryUiShowBox(const char* text, const char* caption, BoxIcon icon) { pushBox(text, caption, icon); }

void ryUiSetUnderlay(void (*draw)(ConsoleGrid* grid)) { underlay = draw; }

// Channels outside 0..UI_LOG_OPERATOR are stored as 0, and the text is cut to the line buffer.
void ryUiLogAdd(int channel, const char* text) {
    LogLine& line = ui.log[ui.logNext];
    line.channel = static_cast<uint8_t>(channel >= 0 && channel <= UI_LOG_OPERATOR ? channel : 0);
    snprintf(line.time, sizeof line.time, "%s", ryTimeText(0));
    snprintf(line.text, sizeof line.text, "%s", text);
    ui.logNext = (ui.logNext + 1) % LOG_RING;
    // The scroll count rises by one to stay on the same lines, but stops once it reaches the
    // oldest position.
    if (ui.logCount < LOG_RING) ++ui.logCount;
    // A view scrolled back stays on the lines it shows.
    if (ui.logScroll > 0 && ui.logScroll < ui.logCount - logViewRows()) ++ui.logScroll;
}

// Returns the owed bells and resets the count, so each bell rings once.
int ryUiTakeBells() {
    int n = ui.bells;
    ui.bells = 0;
    return n;
}

int ryUiWindowCount() { return ui.windowCount; }
// Null for any index outside the stack, so ryUiTopWindow is null when no window is open.
ConsoleWindow* ryUiWindowAt(int index) {
    return index >= 0 && index < ui.windowCount ? &ui.windows[index] : nullptr;
}
ConsoleWindow* ryUiTopWindow() { return ryUiWindowAt(ui.windowCount - 1); }
int ryUiMenuOpen() { return ui.menu; }

// Writes the grid as text, one line per row, with trailing spaces removed and frame glyphs turned
// into '-', '|' and '+'. The output is cut to size - 1 bytes and terminated when size is above 0;
// the count returned excludes the terminator.
size_t ryUiGridText(const ConsoleGrid* grid, char* out, size_t size) {
    size_t n = 0;
    auto add = [&](char c) {
        if (n + 1 < size) out[n++] = c;
    };
    for (int r = 0; r < grid->rows; ++r) {
        int last = grid->cols - 1;
        while (last >= 0 && grid->cells[r][last].ch == ' ') --last;
        for (int c = 0; c <= last; ++c) {
            char ch = grid->cells[r][c].ch;
            switch (ch) {
                case GLYPH_HLINE: add('-'); break;
                case GLYPH_VLINE: add('|'); break;
                case GLYPH_TOP_LEFT:
                case GLYPH_TOP_RIGHT:
                case GLYPH_BOTTOM_LEFT:
                case GLYPH_BOTTOM_RIGHT:
                case GLYPH_TEE_RIGHT:
                case GLYPH_TEE_LEFT: add('+'); break;
                default: add(ch); break;
            }
        }
        add('\n');
    }
    if (size > 0) out[n] = 0;
    return n;
}
