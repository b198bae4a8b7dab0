#include "console/console.h"

#include <cstdio>

#include "console/headless.h"

namespace {
bool started = false;
}

void ryConsoleSetTitle(const char*) {}

bool ryConsoleStart(bool) {
    ryHeadlessStart(0);
    started = true;
    return true;
}

bool ryConsoleTakeEvent() { return started && ryHeadlessTakeEvent(); }

void ryConsoleStop() {
    if (started) ryHeadlessStop();
    started = false;
}

void ryConsoleErrorBox(const char* text) {
    fprintf(stderr, "ERROR: %s\n", text);
    fflush(stderr);
}

void ryConsoleStatusChanged() {}
