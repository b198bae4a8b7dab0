// Operator commands read as lines from standard input, answered on standard
// output.
#pragma once

void ryHeadlessStart(int inputFd);
bool ryHeadlessTakeEvent();
void ryHeadlessStop();
// Runs one command line; the answer goes to standard output.
void ryHeadlessCommand(const char* line);
