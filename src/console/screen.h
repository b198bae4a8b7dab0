// The terminal behind the full-screen console (ncurses for the output, the
// console's own decoder for the keys). Nothing here waits for the operator.
#pragma once
#include <cstddef>
#include <cstdint>

struct ConsoleGrid;

// Takes over the terminal on standard input and output; false when the
// terminal can't be driven (then nothing was changed).
bool ryScreenStart();
void ryScreenStop();
// Bytes the operator typed, read only when the wait reported them: the
// count, 0 when none wait, -1 once input has ended.
int ryScreenRead(uint8_t* bytes, size_t size);
// True once after the terminal changed its size.
bool ryScreenTakeResize();
void ryScreenSize(int* rows, int* cols);
void ryScreenDraw(const ConsoleGrid* grid);
void ryScreenBell();
