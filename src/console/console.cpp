/*
 * Runs the operator console in one of two modes chosen at start: a full-screen terminal view drawn
 * from a cell grid, or headless command lines read from standard input. Log lines reach the view
 * through a log tap installed by ryConsoleSetTitle, so that call must come before the lines it
 * should collect. Each loop pass calls ryConsoleTakeEvent, which decodes terminal bytes into key
 * events and hands them to the command line first, then to the dialog layer. The `dirty` flag and
 * `lastDrawMs` are shared by the tap, the event handler and the box and status calls, and they
 * decide when the grid is redrawn.
 */
#include "console/console.h"

#include <unistd.h>

#include <cstdio>

#include "chat/infochat.h"
#include "console/actions.h"
#include "console/cmdline.h"
#include "console/dialogs.h"
#include "console/headless.h"
#include "console/keys.h"
#include "console/screen.h"
#include "core/clock.h"
#include "core/log.h"

namespace {
enum class Mode { Off, Headless, FullScreen };
Mode mode = Mode::Off;
char title[160];
KeyDecoder decoder;
ConsoleGrid grid;
bool dirty = false;
uint32_t lastDrawMs = 0;
// Log lines come in bursts; the screen follows them at most this often.
constexpr uint32_t REDRAW_INTERVAL_MS = 50;

// Runs for every log line; it only marks the view, so a burst of lines costs one redraw.
void logTap(int channel, const char* text) {
    ryUiLogAdd(channel, text);
    dirty = true;
}

// Renders the dialog state into the grid, rings the bells the UI counted, then paints the grid and
// clears `dirty`.
void draw() {
    int rows = 0, cols = 0;
    ryScreenSize(&rows, &cols);
    ryUiRender(&grid, rows, cols);
    for (int bells = ryUiTakeBells(); bells > 0; --bells) ryScreenBell();
    ryScreenDraw(&grid);
    dirty = false;
    lastDrawMs = ryClockReadMs();
}
}  // namespace

void ryConsoleSetTitle(const char* text) {
    snprintf(title, sizeof title, "%s", text);
    ryUiReset(title);
    ryCmdlineReset();
    ryLogSetTap(logTap);
}

// Both paths return true; a full screen that fails to start drops to headless with a note on
// standard error.
bool ryConsoleStart(bool headless) {
    ryInfoChatSetErrorBox(ryActionLoaderBox);
    if (!headless) {
        if (ryScreenStart()) {
            mode = Mode::FullScreen;
            ryKeysReset(&decoder);
            draw();
            return true;
        }
        fprintf(stderr, "The terminal can't show the full-screen console; commands are read as lines.\n");
    }
    ryHeadlessStart(STDIN_FILENO);
    mode = Mode::Headless;
    return true;
}

bool ryConsoleTakeEvent() {
    if (mode == Mode::Headless) return ryHeadlessTakeEvent();
    if (mode != Mode::FullScreen) return false;
    uint32_t now = ryClockReadMs();
    uint8_t bytes[256];
    size_t space = ryKeysSpace(&decoder);
    // Reads no more than the decoder can still take, so buffered bytes are never dropped.
    int n = ryScreenRead(bytes, space < sizeof bytes ? space : sizeof bytes);
    if (n > 0) ryKeysFeed(&decoder, bytes, static_cast<size_t>(n), now);
    if (ryScreenTakeResize()) {
        draw();
        return true;
    }
    KeyEvent key;
    if (ryKeysNext(&decoder, now, &key)) {
        // The command line sees the key first; the dialogs get it only when the command line
        // declines it.
        if (!ryCmdlineKey(key)) ryUiKey(key);
        draw();
        return true;
    }
    // The unsigned subtraction stays correct when the millisecond clock wraps.
    if (dirty && now - lastDrawMs >= REDRAW_INTERVAL_MS) draw();
    return false;
}

void ryConsoleStop() {
    if (mode == Mode::FullScreen) {
        ryScreenStop();
        printf("Stopping the server.\n");
        fflush(stdout);
    } else if (mode == Mode::Headless) {
        ryHeadlessStop();
    }
    mode = Mode::Off;
}

void ryConsoleReset() {
    ryConsoleStop();
    title[0] = 0;
    ryUiReset(title);
    ryKeysReset(&decoder);
    dirty = false;
    lastDrawMs = 0;
}

void ryConsoleErrorBox(const char* text) {
    if (mode == Mode::FullScreen) {
        ryUiShowBox(text, "ERROR", BoxIcon::Warning);
        dirty = true;
        return;
    }
    fprintf(stderr, "ERROR: %s\n", text);
    fflush(stderr);
}

void ryConsoleStatusChanged() {
    if (mode == Mode::FullScreen) ryCmdlineSecond();
    dirty = true;
}
