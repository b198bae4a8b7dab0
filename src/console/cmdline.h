// The full-screen console's two ways into the one table of operator
// commands: the command line (':' opens it) and the players view (F3). Both
// are states of the console like its dialogs: they take keys only while no
// dialog, box or menu is open, and are drawn over the log view, under them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "console/keys.h"

struct ConsoleGrid;

constexpr size_t CMDLINE_MAX = 4096;  // characters one command line holds
constexpr int CMDLINE_HISTORY = 8;    // earlier lines that Up and Down bring back
constexpr int PLAYERS_VIEW_MAX = 2048;  // lines of the players view; more are left out
constexpr size_t PLAYERS_LINE_MAX = 160;  // characters of one of them

// Closes both and forgets the history; from then on they are drawn over the
// log view of the console that ryUiReset set up.
void ryCmdlineReset();
// Takes the key when the command line or the players view has a use for it
// (':' and F3 open them); false leaves it to the menu, hotkeys and dialogs.
bool ryCmdlineKey(const KeyEvent& key);
// The status second: an open players view asks for the list again.
void ryCmdlineSecond();
// Runs one command line as the command line's Enter does: the line, then
// each line of the answer (or "error: REASON") in the log view. Returns
// false when the command failed.
bool ryCmdlineRun(const char* line);
void ryCmdlineDraw(ConsoleGrid* grid);

bool ryCmdlineIsOpen();
bool ryCmdlinePlayersOpen();
// The id of the player chosen in the players view, or 0.
uint32_t ryCmdlinePlayersSelected();
// A client id at the start of a line of `players` ("id=12 name=..."; also
// "#12 Alice ..." or "12 Alice ..."), or 0 when the line names none.
uint32_t ryCmdlineLineId(const char* text);
