// The operator's console: full screen in a terminal, command lines
// otherwise. It is fed one event per loop pass and never blocks the loop:
// its dialogs and boxes are states that the loop keeps serving around.
#pragma once

// Also starts collecting log lines for the full screen's view, so that the
// lines of start-up are there when it opens.
void ryConsoleSetTitle(const char* title);
// Starts the front end; headless reads command lines from standard input.
// A terminal that can't be driven falls back to command lines.
bool ryConsoleStart(bool headless);
// Handles at most one operator event; true when one was handled.
bool ryConsoleTakeEvent();
void ryConsoleStop();
// Stopped, with no title, an empty view and no dialog.
void ryConsoleReset();
// A box for the operator that never waits: on standard error until the
// full screen runs, then over the console.
void ryConsoleErrorBox(const char* text);
// The status texts were refreshed.
void ryConsoleStatusChanged();
