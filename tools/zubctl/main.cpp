// zubctl: the operator's client of the admin socket. One command from the
// command line, or a prompt with line editing and history.
//
// Exit codes: 0 when the server answered "ok", 1 on "error: ..." (or a
// usage error), 2 when the server could not be reached or went away.
#include <editline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/zubadmin.h"
#include "ops/admin.h"

namespace {
// Connects to a server's admin socket and sends it commands, either one built from the command
// line or many read at a prompt. main builds a list of candidate socket paths from at most one
// location option (or two defaults), joins the remaining arguments into one command, and keeps the
// first path that connects. The single command and each prompt line go through the same
// AdminConnection. show prints every reply and maps it to one of the three exit codes; an
// incomplete reply also ends the prompt loop.
constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_UNREACHABLE = 2;
// Given to AdminConnection::command as the reply timeout for every command, one-shot or
// interactive.
constexpr int REPLY_TIMEOUT_MS = 30000;
// Where the systemd units put their sockets (RuntimeDirectory=zubserver).
constexpr const char* SERVICE_RUNTIME = "/run/zubserver";
constexpr const char* SERVICE_SOCKET = "admin.sock";

void usage(FILE* out) {
    fprintf(out,
            "usage: zubctl [--socket PATH | --dir DIR | --instance NAME] [COMMAND [ARGS...]]\n"
            "  --socket PATH    the server's admin socket\n"
            "  --dir DIR        the server's working folder: its socket DIR/zubserver.sock\n"
            "  --instance NAME  the service instance zubserver@NAME: /run/zubserver/NAME/admin.sock\n"
            "  (none of these)  ./zubserver.sock, then the service's /run/zubserver/admin.sock\n"
            "  COMMAND          one command, its output printed; without one, a prompt\n"
            "                   (type help there for the server's commands)\n"
            "exit code: 0 ok, 1 error, 2 the server can't be reached (the paths tried are printed)\n");
}

// An instance name becomes one path component: no separators, no "." or
// "..", only what systemd itself leaves unescaped in instance names.
bool instanceNameValid(const char* name) {
    // An empty name or one starting with '.' is refused, which rules out "." and ".." as well as
    // hidden names; dots later are allowed, so "a.b" passes.
    if (!*name || name[0] == '.') return false;
    for (const char* c = name; *c; ++c) {
        bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                     strchr("_-.:", *c) != nullptr;
        if (!plain) return false;
    }
    return true;
}

// Prints the reply; its exit code.
int show(const AdminReply& reply, const std::string& path) {
    for (const std::string& line : reply.lines) printf("%s\n", line.c_str());
    fflush(stdout);
    // Any lines received are printed first, then an incomplete reply counts as unreachable
    // whatever its ok flag says.
    if (!reply.complete) {
        fprintf(stderr, "zubctl: no answer from '%s'\n", path.c_str());
        return EXIT_UNREACHABLE;
    }
    if (reply.ok) return EXIT_OK;
    fprintf(stderr, "error: %s\n", reply.error.c_str());
    return EXIT_ERROR;
}

std::string historyFile() {
    const char* home = getenv("HOME");
    // Without HOME, or with it empty, the path is empty and interactive neither reads nor writes a
    // history file.
    return home && *home ? std::string(home) + "/.zubctl_history" : std::string();
}

int interactive(AdminConnection& admin, const std::string& path) {
    // When stdin is not a terminal, such as piped commands, there is no prompt, banner or history,
    // so the output holds only the replies.
    bool terminal = isatty(STDIN_FILENO);
    std::string history = historyFile();
    using_history();
    if (terminal) {
        if (!history.empty()) read_history(history.c_str());
        printf("Connected to %s. Type help for the commands; Ctrl-D leaves (quit stops the server).\n",
               path.c_str());
    }
    int code = EXIT_OK;
    while (char* input = readline(terminal ? "zubctl> " : "")) {
        std::string line = input;
        free(input);
        // Blank or whitespace-only lines are skipped without a round trip to the server.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (terminal) add_history(line.c_str());
        AdminReply reply;
        admin.command(line, reply, REPLY_TIMEOUT_MS);
        // Error replies keep the loop going; only a lost server ends it, and the history is still
        // saved afterwards.
        if (show(reply, path) == EXIT_UNREACHABLE) {
            code = EXIT_UNREACHABLE;
            break;
        }
    }
    if (terminal && !history.empty()) write_history(history.c_str());
    return code;
}
}  // namespace

int main(int argc, char** argv) {
    // The sockets to try in turn; the first that answers is used.
    std::vector<std::string> paths;
    bool placed = false;
    int i = 1;
    // Options are read only while arguments start with '-'; the first other argument begins the
    // command, and i is left pointing at it.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return EXIT_OK;
        }
        bool socketOption = strcmp(argv[i], "--socket") == 0;
        bool dirOption = strcmp(argv[i], "--dir") == 0;
        bool instanceOption = strcmp(argv[i], "--instance") == 0;
        // placed rejects a second location option, so "--dir a --socket b" prints usage and exits
        // 1.
        if ((!socketOption && !dirOption && !instanceOption) || i + 1 >= argc || placed) {
            usage(stderr);
            return EXIT_ERROR;
        }
        const char* value = argv[++i];
        if (instanceOption && !instanceNameValid(value)) {
            fprintf(stderr, "zubctl: '%s' is not an instance name (letters, digits, _ - . :)\n", value);
            return EXIT_ERROR;
        }
        if (socketOption) paths.push_back(value);
        if (dirOption) paths.push_back(std::string(value) + "/" + ADMIN_SOCKET_DEFAULT);
        if (instanceOption) paths.push_back(std::string(SERVICE_RUNTIME) + "/" + value + "/" + SERVICE_SOCKET);
        placed = true;
    }
    // With no location option, the current folder's socket is tried before the service's shared
    // one.
    if (!placed) {
        paths.push_back(std::string("./") + ADMIN_SOCKET_DEFAULT);
        paths.push_back(std::string(SERVICE_RUNTIME) + "/" + SERVICE_SOCKET);
    }
    std::string command;
    for (int k = i; k < argc; ++k) {
        if (k > i) command += ' ';
        command += argv[k];
    }
    // A line break would smuggle in a second command.
    if (command.find_first_of("\r\n") != std::string::npos) {
        fprintf(stderr, "zubctl: a command can't hold a line break\n");
        return EXIT_ERROR;
    }

    AdminConnection admin;
    std::string path;
    std::string failures;
    // Each failure's reason is kept, so that when no path connects every attempt is reported
    // together.
    for (const std::string& candidate : paths) {
        std::string why;
        if (admin.connect(candidate, &why)) {
            path = candidate;
            break;
        }
        failures += "zubctl: can't connect to '" + candidate + "': " + why + "\n";
    }
    if (path.empty()) {
        fputs(failures.c_str(), stderr);
        return EXIT_UNREACHABLE;
    }
    // i == argc means no command words were given, so the prompt opens on the socket that already
    // connected.
    if (i == argc) return interactive(admin, path);
    AdminReply reply;
    admin.command(command, reply, REPLY_TIMEOUT_MS);
    return show(reply, path);
}
