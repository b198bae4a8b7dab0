// What the operator can do, shared by both console front ends.
#pragma once

// The server text to every player; "\n" stands for a line break sent as CR
// LF. The text is cut to 255 characters.
void ryActionBroadcastText(const char* text);
void ryActionQuit();
