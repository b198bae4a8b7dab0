// Operator commands as tests run them: a handler called in-process with its
// answer collected, or a command line sent to the real server's admin socket.
#pragma once
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/zubadmin.h"
#include "client/zubclient.h"
#include "console/commands.h"

struct OperatorAnswer {
    bool answered = false;  // an "ok" or "error:" line came
    bool ok = false;
    std::vector<std::string> lines;  // the answer without its last line
    std::string error;               // the reason of a failure
};

inline OperatorAnswer runHandler(void (*run)(const char*, CommandReply&), const char* rest) {
    OperatorAnswer answer;
    CommandReply reply = {};
    reply.context = &answer;
    reply.emit = [](void* context, const char* text) {
        static_cast<OperatorAnswer*>(context)->lines.push_back(text);
    };
    run(rest, reply);
    answer.answered = true;
    answer.ok = !reply.failed;
    if (reply.failed) answer.error = reply.reason;
    return answer;
}

// One command through the server's admin socket (the default one in its
// working folder), on a connection of its own.
inline OperatorAnswer operatorCommand(ServerProcess& server, const std::string& line, int timeoutMs = 5000) {
    OperatorAnswer answer;
    AdminConnection admin;
    const std::string path = server.dir() + "/zubserver.sock";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!admin.connect(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return answer;
        usleep(10000);
    }
    AdminReply reply;
    if (!admin.command(line, reply, timeoutMs)) return answer;
    answer.answered = reply.complete;
    answer.ok = reply.ok;
    answer.lines = reply.lines;
    answer.error = reply.error;
    return answer;
}
