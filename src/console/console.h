// The operator's console: full screen in a terminal, command lines
// otherwise. It is fed one event per loop pass and never blocks the loop.
#pragma once

void ryConsoleSetTitle(const char* title);
// Starts the front end; headless reads command lines from standard input.
bool ryConsoleStart(bool headless);
// Handles at most one operator event; true when one was handled.
bool ryConsoleTakeEvent();
void ryConsoleStop();
// A box that start-up shows; it never waits for the operator.
void ryConsoleErrorBox(const char* text);
// The status texts were refreshed.
void ryConsoleStatusChanged();
