// The one table of operator commands. Every front end (headless standard
// input, the full-screen console's command line, the admin socket) runs a
// line through ryCommandRun and only decides where the answer goes, so the
// same commands give the same answers everywhere.
#pragma once
#include <cstddef>
#include <span>

// Where a command's answer goes. `emit` takes one piece of output text
// without its final line break (it may hold inner line breaks). A command
// that fails sets the reason with ryCommandFail instead of emitting it, so a
// line protocol can end its reply with "error: REASON" while a terminal shows
// the reason as it is.
struct CommandReply {
    void (*emit)(void* context, const char* text);
    void* context;
    bool failed;
    char reason[512];
};

// One row of the table. `arguments` and `help` are what `help` prints;
// alternatives in `arguments` are separated by " | " and each is printed
// after the name ("on | off" reads "timeout on | timeout off"), and a line
// break in `help` continues it in the same column. `changes` marks commands
// that change the server's state (what the admin socket logs with the
// caller's identity).
struct OperatorCommand {
    const char* name;
    const char* arguments;
    void (*run)(const char* rest, CommandReply& reply);
    const char* help;
    bool changes;
};

std::span<const OperatorCommand> ryCommandTable();
// The row whose name matches the first word of `line` (without regard to
// case), or nullptr.
const OperatorCommand* ryCommandFind(const char* line);
// Runs one command line. A blank line does nothing and succeeds. Returns
// false when the command failed (reply.reason says why).
bool ryCommandRun(const char* line, CommandReply& reply);
void ryCommandEmit(CommandReply& reply, const char* text);
void ryCommandFail(CommandReply& reply, const char* reason);
