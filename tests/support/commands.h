// Operator commands as tests run them: a handler called in-process with its
// answer collected, or a command line sent to the real server, read up to
// the "ok" or "error: REASON" line that ends every answer.
#pragma once
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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

inline OperatorAnswer operatorCommand(ServerProcess& server, const std::string& line, int timeoutMs = 5000) {
    OperatorAnswer answer;
    const size_t mark = server.output().size();
    if (!server.command(line)) return answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        std::string out = server.output().substr(mark);
        answer.lines.clear();
        size_t pos = 0;
        for (size_t end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
            std::string text = out.substr(pos, end - pos);
            if (text == "ok" || text.rfind("error: ", 0) == 0) {
                answer.answered = true;
                answer.ok = text == "ok";
                if (!answer.ok) answer.error = text.substr(7);
                return answer;
            }
            answer.lines.push_back(text);
        }
        usleep(10000);
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
}
