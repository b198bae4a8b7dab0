#include "console/cmdline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console/commands.h"
#include "console/dialogs.h"

namespace {
constexpr int KEY_F3 = CK_F1 + 2;
constexpr int VIEW_TOP = 2;  // the log view's first row, under the menu bar
constexpr size_t HISTORY_LINE_MAX = 256;  // a longer line is not kept in the history
constexpr size_t ANSWER_MAX = 240;  // what a line of the log view holds

struct CommandLine {
    bool open;
    char text[CMDLINE_MAX + 1];
    int length;
    int cursor;
    int scroll;
    char history[CMDLINE_HISTORY][HISTORY_LINE_MAX];
    int historyCount;  // kept, newest at history[0]
    int browsing;      // the history entry shown, -1 when the line is the operator's own
};

struct PlayersLine {
    char text[PLAYERS_LINE_MAX];
    uint32_t id;  // 0: the line names no player and can't be chosen
};

struct PlayersView {
    bool open;
    int count;
    bool cut;
    int selected;  // a line index, -1 when none can be chosen
    int top;
    int listRows;  // as last drawn, for paging
    // Asking before a kick: the player asked about, whatever the list
    // does meanwhile.
    bool confirming;
    uint32_t confirmId;
    char confirmText[PLAYERS_LINE_MAX];
    char answer[ANSWER_MAX];  // the last kick's answer
};

CommandLine line;
PlayersView view;
PlayersLine viewLines[PLAYERS_VIEW_MAX];
// Where the answer being run is going: the last line it showed, for the
// players view's footer.
char lastAnswer[ANSWER_MAX];

// ------------------------------------------------------------ answers

// Calls take(start, length) for each line of `text`: its inner breaks, CR LF
// ones too, part it.
template <typename Take>
void forEachLine(const char* text, Take take) {
    for (const char* start = text;;) {
        const char* end = strchr(start, '\n');
        size_t n = end ? static_cast<size_t>(end - start) : strlen(start);
        if (n > 0 && start[n - 1] == '\r') --n;
        take(start, static_cast<int>(std::min(n, ANSWER_MAX)));
        if (!end) return;
        start = end + 1;
    }
}

// Each line of `text` as its own log line, the first one after `prefix`.
void logLines(const char* prefix, const char* text) {
    bool first = true;
    forEachLine(text, [&](const char* start, int n) {
        char shown[ANSWER_MAX];
        snprintf(shown, sizeof shown, "%s%.*s", first ? prefix : "", n, start);
        ryUiLogAdd(UI_LOG_OPERATOR, shown);
        snprintf(lastAnswer, sizeof lastAnswer, "%s", shown);
        first = false;
    });
}

void emitToLog(void*, const char* text) { logLines("", text); }

// ------------------------------------------------------------ players view

void collectLine(void*, const char* text) {
    forEachLine(text, [](const char* start, int n) {
        if (view.count >= PLAYERS_VIEW_MAX) {
            view.cut = true;
            return;
        }
        PlayersLine& l = viewLines[view.count++];
        snprintf(l.text, sizeof l.text, "%.*s", n, start);
        l.id = ryCmdlineLineId(l.text);
    });
}

bool selectable(int index) { return index >= 0 && index < view.count && viewLines[index].id != 0; }

// The nearest line that can be chosen from `from` on, going by `step`.
int selectableFrom(int from, int step) {
    for (int i = from; i >= 0 && i < view.count; i += step)
        if (selectable(i)) return i;
    return -1;
}

void refreshPlayers() {
    uint32_t chosen = ryCmdlinePlayersSelected();
    int previous = view.selected;
    view.count = 0;
    view.cut = false;
    CommandReply reply{collectLine, nullptr, false, {}};
    if (!ryCommandRun("players", reply)) {
        char failed[sizeof reply.reason + 8];
        snprintf(failed, sizeof failed, "error: %s", reply.reason);
        collectLine(nullptr, failed);
    }
    // The answer ends with the count of connections still waiting to log
    // in: whatever its words, it names nobody to kick.
    while (view.count > 0 && viewLines[view.count - 1].text[0] == 0) --view.count;
    if (view.count > 0 && !view.cut) viewLines[view.count - 1].id = 0;
    // The same player stays chosen while the list moves under it; one who
    // left hands the choice to the line that took its place.
    view.selected = -1;
    bool confirmedStays = false;
    for (int i = 0; i < view.count; ++i) {
        if (chosen != 0 && viewLines[i].id == chosen) view.selected = i;
        if (viewLines[i].id != 0 && viewLines[i].id == view.confirmId) confirmedStays = true;
    }
    // A player who left while the operator was asked is no longer asked about.
    if (!confirmedStays) view.confirming = false;
    if (view.selected < 0) {
        int from = std::clamp(previous, 0, std::max(0, view.count - 1));
        view.selected = selectableFrom(from, 1);
        if (view.selected < 0) view.selected = selectableFrom(from, -1);
    }
}

void openPlayers() {
    view = PlayersView{};
    view.open = true;
    view.selected = 0;
    refreshPlayers();
}

void moveSelection(int step, int count) {
    if (view.selected < 0) return;
    int at = view.selected;
    for (int moved = 0; moved < count; ++moved) {
        int next = selectableFrom(at + step, step);
        if (next < 0) break;
        at = next;
    }
    view.selected = at;
}

void kick(uint32_t id) {
    char command[32];
    snprintf(command, sizeof command, "kick #%u", id);
    ryCmdlineRun(command);
    snprintf(view.answer, sizeof view.answer, "%s", lastAnswer);
    refreshPlayers();
}

// Keys that keep their meaning over the command line and the players view:
// the hotkeys, the menu, the mouse, Ctrl-C.
bool passesThrough(int key) {
    return (key >= CK_F1 && key <= CK_F12 && key != KEY_F3) || (key & CK_ALT) || key == CK_MOUSE ||
           key == CK_CTRL_C;
}

bool playersKey(int key) {
    if (view.confirming) {
        if (passesThrough(key)) return false;
        view.confirming = false;
        if (key == 'y' || key == 'Y') kick(view.confirmId);
        return true;
    }
    int page = std::max(1, view.listRows - 1);
    switch (key) {
        case CK_UP: moveSelection(-1, 1); return true;
        case CK_DOWN: moveSelection(1, 1); return true;
        case CK_PAGE_UP: moveSelection(-1, page); return true;
        case CK_PAGE_DOWN: moveSelection(1, page); return true;
        case CK_HOME: moveSelection(-1, PLAYERS_VIEW_MAX); return true;
        case CK_END: moveSelection(1, PLAYERS_VIEW_MAX); return true;
        case 'k':
        case 'K':
        case CK_DELETE:
        case CK_ENTER:
            view.confirmId = ryCmdlinePlayersSelected();
            view.confirming = view.confirmId != 0;
            if (view.confirming) snprintf(view.confirmText, sizeof view.confirmText, "%s", viewLines[view.selected].text);
            return true;
        case CK_ESCAPE:
        case KEY_F3: view.open = false; return true;
        case ':': line.open = true; return true;
        default: return !passesThrough(key);
    }
}

// ------------------------------------------------------------ command line

void lineSet(const char* text) {
    snprintf(line.text, sizeof line.text, "%s", text);
    line.length = static_cast<int>(strlen(line.text));
    line.cursor = line.length;
}

void lineClear() {
    line.length = line.cursor = line.scroll = 0;
    line.text[0] = 0;
    line.browsing = -1;
}

void remember(const char* text) {
    if (strlen(text) >= HISTORY_LINE_MAX) return;
    if (line.historyCount > 0 && strcmp(line.history[0], text) == 0) return;
    int keep = std::min(line.historyCount, CMDLINE_HISTORY - 1);
    std::memmove(line.history[1], line.history[0], static_cast<size_t>(keep) * HISTORY_LINE_MAX);
    snprintf(line.history[0], HISTORY_LINE_MAX, "%s", text);
    line.historyCount = keep + 1;
}

void browse(int step) {
    int to = line.browsing + step;
    if (to < -1 || to >= line.historyCount) return;
    line.browsing = to;
    lineSet(to < 0 ? "" : line.history[to]);
}

void enter() {
    const char* p = line.text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) {
        remember(line.text);
        ryCmdlineRun(line.text);
    }
    lineClear();
    if (view.open) refreshPlayers();
}

bool lineKey(int key) {
    int& c = line.cursor;
    if (key >= 32 && key <= 126) {
        if (line.length >= static_cast<int>(CMDLINE_MAX)) return true;
        std::memmove(line.text + c + 1, line.text + c, static_cast<size_t>(line.length - c + 1));
        line.text[c++] = static_cast<char>(key);
        ++line.length;
        return true;
    }
    switch (key) {
        case CK_ENTER: enter(); return true;
        case CK_ESCAPE:
            line.open = false;
            lineClear();
            return true;
        case CK_BACKSPACE:
            if (c > 0) {
                std::memmove(line.text + c - 1, line.text + c, static_cast<size_t>(line.length - c + 1));
                --c;
                --line.length;
            }
            return true;
        case CK_DELETE:
            if (c < line.length) {
                std::memmove(line.text + c, line.text + c + 1, static_cast<size_t>(line.length - c));
                --line.length;
            }
            return true;
        case CK_LEFT: c = std::max(0, c - 1); return true;
        case CK_RIGHT: c = std::min(line.length, c + 1); return true;
        case CK_HOME: c = 0; return true;
        case CK_END: c = line.length; return true;
        case CK_UP: browse(1); return true;
        case CK_DOWN: browse(-1); return true;
        case KEY_F3:
            if (view.open)
                view.open = false;
            else
                openPlayers();
            return true;
        // The log view still pages under the command line.
        case CK_PAGE_UP:
        case CK_PAGE_DOWN: return false;
        default: return !passesThrough(key);
    }
}

// ------------------------------------------------------------ drawing

void put(ConsoleGrid* g, int row, int col, char ch, Attr attr) {
    if (row < 0 || col < 0 || row >= g->rows || col >= g->cols) return;
    g->cells[row][col] = ConsoleCell{ch, attr};
}

// One row from `col` to the edge: `text`, then blanks.
void rowText(ConsoleGrid* g, int row, int col, const char* text, Attr attr) {
    for (const char* p = text; col < g->cols; ++col) {
        char ch = *p ? *p++ : ' ';
        put(g, row, col, ch >= 32 && ch < 127 ? ch : '?', attr);
    }
}

void drawLine(ConsoleGrid* g, int row) {
    int width = std::max(1, g->cols - 1);
    if (line.cursor < line.scroll) line.scroll = line.cursor;
    if (line.cursor >= line.scroll + width) line.scroll = line.cursor - width + 1;
    put(g, row, 0, ':', Attr::EditFocus);
    rowText(g, row, 1, line.text + line.scroll, Attr::EditFocus);
    if (ryUiWindowCount() == 0 && ryUiMenuOpen() < 0) {
        g->cursorVisible = true;
        g->cursorRow = row;
        g->cursorCol = 1 + line.cursor - line.scroll;
    }
}

void drawPlayers(ConsoleGrid* g, int bottom) {
    int listRows = bottom - VIEW_TOP - 1;  // rows between the heading and the footer
    if (listRows < 1) return;
    view.listRows = listRows;
    char heading[160];
    snprintf(heading, sizeof heading,
             " Players  -  Up/Down: choose   k: kick   F3 or Escape: back to the log   (every second)");
    rowText(g, VIEW_TOP, 0, heading, Attr::MenuBar);
    if (view.selected >= 0 && view.selected < view.top) view.top = view.selected;
    if (view.selected >= view.top + listRows) view.top = view.selected - listRows + 1;
    view.top = std::clamp(view.top, 0, std::max(0, view.count - listRows));
    for (int i = 0; i < listRows; ++i) {
        int index = view.top + i;
        bool chosen = index == view.selected && selectable(index);
        char shown[PLAYERS_LINE_MAX + 4];
        snprintf(shown, sizeof shown, "%s%s", chosen ? " > " : "   ", index < view.count ? viewLines[index].text : "");
        rowText(g, VIEW_TOP + 1 + i, 0, shown, chosen ? Attr::MenuSelected : Attr::Normal);
    }
    char footer[PLAYERS_LINE_MAX + ANSWER_MAX + 64];
    if (view.confirming)
        // The question stays whole on a narrow screen: a long line is cut.
        snprintf(footer, sizeof footer, " Kick '%.64s' ?  y: kick   any other key: keep", view.confirmText);
    else if (view.cut)
        snprintf(footer, sizeof footer, " More lines than the view holds. %s", view.answer);
    else
        snprintf(footer, sizeof footer, " %s", view.answer);
    rowText(g, bottom, 0, footer, view.confirming ? Attr::ButtonFocus : Attr::Hint);
}
}  // namespace

void ryCmdlineReset() {
    std::memset(&line, 0, sizeof line);
    line.browsing = -1;
    view = PlayersView{};
    view.selected = -1;
    ryUiSetUnderlay(ryCmdlineDraw);
}

bool ryCmdlineKey(const KeyEvent& event) {
    if (ryUiMenuOpen() >= 0 || ryUiWindowCount() > 0) return false;
    int key = event.key;
    if (line.open) return lineKey(key);
    if (view.open) return playersKey(key);
    if (key == ':') {
        line.open = true;
        return true;
    }
    if (key == KEY_F3) {
        openPlayers();
        return true;
    }
    return false;
}

void ryCmdlineSecond() {
    if (view.open) refreshPlayers();
}

bool ryCmdlineRun(const char* text) {
    logLines("> ", text);
    CommandReply reply{emitToLog, nullptr, false, {}};
    if (ryCommandRun(text, reply)) return true;
    logLines("error: ", reply.reason);
    return false;
}

void ryCmdlineDraw(ConsoleGrid* g) {
    int bottom = g->rows - 2;  // the row above the status bar
    if (bottom < VIEW_TOP) return;
    if (line.open && !view.open) {
        // The log view moves up a row, so its newest line, often the
        // answer just given, stays in sight over the command line.
        for (int row = VIEW_TOP; row < bottom; ++row)
            std::memcpy(g->cells[row], g->cells[row + 1], sizeof g->cells[row]);
    }
    if (line.open) drawLine(g, bottom--);
    if (view.open) drawPlayers(g, bottom);
}

bool ryCmdlineIsOpen() { return line.open; }
bool ryCmdlinePlayersOpen() { return view.open; }

uint32_t ryCmdlinePlayersSelected() {
    return view.open && selectable(view.selected) ? viewLines[view.selected].id : 0;
}

uint32_t ryCmdlineLineId(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '#')
        ++p;
    else if (strncmp(p, "id=", 3) == 0)
        p += 3;
    uint64_t id = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        id = id * 10 + static_cast<uint64_t>(*p - '0');
        if (id > UINT32_MAX) return 0;
    }
    // "3rd" or "12:05" is no id: the number must be the whole first word.
    if (digits == 0 || (*p != 0 && *p != ' ' && *p != '\t')) return 0;
    return static_cast<uint32_t>(id);
}
