// zubbench chaos: many clients on seeded random walks through valid and
// invalid protocol actions against the real server, then a settle and a
// check that the server is alive, serves a fresh login, and that its
// counters, room lists and record files agree with what the clients left.
#pragma once

// Runs the mode on the arguments that follow the word "chaos"; the exit
// status: 0 when every check held, 1 when one failed, 2 for bad arguments.
int runChaos(int argc, char** argv);
