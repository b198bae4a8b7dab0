// Process entry: the command line, the console, start-up, the loop, shutdown.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "core/log.h"
#include "core/server.h"
#include "net/message.h"

namespace {
constexpr const char* TITLE_BANNER = "ZubServer dedicated lobby and relay server";
constexpr const char* VERSION_TEXT = "Server Version 2.1";

void usage(FILE* out) {
    fprintf(out,
            "usage: zubserver [--dir DIR] [--headless] [--help] [--version]\n"
            "  --dir DIR    working folder for configuration, logs, records and statistics\n"
            "               (default: the current directory)\n"
            "  --headless   no full-screen console: operator commands are read as lines\n"
            "               from standard input\n"
            "  --help       this text\n"
            "  --version    the server and protocol versions\n");
}

void onSignal(int) { ryServerRequestQuit(); }
}  // namespace

int main(int argc, char** argv) {
    const char* dir = nullptr;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("%s - (protocol version %d)\n", VERSION_TEXT, PROTOCOL_VERSION);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (dir && chdir(dir) != 0) {
        fprintf(stderr, "ERROR: can't use the folder '%s'\n", dir);
        return 1;
    }

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char title[128];
    snprintf(title, sizeof title, "%s - (protocol version %d)", TITLE_BANNER, PROTOCOL_VERSION);
    ryConsoleSetTitle(title);
    if (!headless && (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))) headless = true;

    if (!ryServerInit()) {
        ryConsoleErrorBox("Can't initialize network !");
        return 1;
    }
    if (!ryConsoleStart(headless)) {
        ryConsoleErrorBox("Can't initialize windows !");
        return 1;
    }
    ryServerRun();
    ryConsoleStop();
    ryServerShutdown();
    return 0;
}
