// Process entry: the command line, the console, start-up, the loop, shutdown.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "core/log.h"
#include "core/server.h"
#include "core/version.h"
#include "net/message.h"
#include "ops/admin.h"
#include "ops/lock.h"
#include "ops/metrics.h"
#include "ops/notify.h"

namespace {
constexpr const char* TITLE_BANNER = "ZubServer dedicated lobby and relay server";
constexpr const char* VERSION_TEXT = "Server Version " ZUB_VERSION;

// stdout for --help, which then exits 0; stderr after a bad command line, which then exits 2.
void usage(FILE* out) {
    fprintf(out,
            "usage: zubserver [--dir DIR] [--headless] [--log-stdout] [--admin-socket PATH]\n"
            "                 [--admin-mode MODE] [--metrics ADDR:PORT] [--help] [--version]\n"
            "  --dir DIR            working folder for configuration, logs, records and statistics\n"
            "                       (default: the current directory); one server per folder\n"
            "  --headless           no full-screen console: operator commands are read as lines\n"
            "                       from standard input\n"
            "  --log-stdout         every event log line also on standard output, with its channel\n"
            "                       and a syslog priority (<3> failures, <6> the rest) for the\n"
            "                       journal; implies --headless\n"
            "  --admin-socket PATH  the admin socket for zubctl (default: zubserver.sock in the\n"
            "                       working folder; a relative PATH is taken from there)\n"
            "  --admin-mode MODE    its file mode in octal: 0600 (default, the owner only) or\n"
            "                       0660 (the owner's group too); never open to others\n"
            "  --metrics ADDR:PORT  serve Prometheus metrics on http://ADDR:PORT/metrics and a health\n"
            "                       check on /healthz (an IPv4 address, e.g. 127.0.0.1:9464);\n"
            "                       off by default\n"
            "  --help               this text\n"
            "  --version            the server and protocol versions\n");
}

// A second one during the closing pause ends the process at once.
void onSignal(int) { ryServerRequestQuit(); }
// Only asks: the loop reloads the bans and the info chat texts at its next
// tick; the process goes on.
void onHangup(int) { ryServerRequestReload(); }
}  // namespace

// Returns 0 after a normal run and for --help or --version, 2 for a bad command line, and 1 when
// the folder, the lock or a start-up step fails.
int main(int argc, char** argv) {
    const char* dir = nullptr;
    bool headless = false;
    bool logStdout = false;
    const char* adminPath = ADMIN_SOCKET_DEFAULT;
    unsigned adminMode = ADMIN_MODE_DEFAULT;
    bool metricsWanted = false;
    uint32_t metricsAddress = 0;
    uint16_t metricsPort = 0;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last falls through to the final else, so
        // "zubserver --dir" prints the usage and exits 2.
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (strcmp(argv[i], "--log-stdout") == 0) {
            // The full-screen console owns standard output.
            logStdout = true;
            headless = true;
        } else if (strcmp(argv[i], "--admin-socket") == 0 && i + 1 < argc && argv[i + 1][0] != 0) {
            adminPath = argv[++i];
        } else if (strcmp(argv[i], "--admin-mode") == 0 && i + 1 < argc) {
            // ++i takes the value first, so the error message below prints the value, not the
            // option.
            if (!ryAdminParseMode(argv[++i], &adminMode)) {
                fprintf(stderr,
                        "zubserver: --admin-mode '%s' is not a mode for the admin socket: octal, read and "
                        "write for the owner, nothing for others (0600 or 0660)\n",
                        argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--metrics") == 0 && i + 1 < argc) {
            if (!ryMetricsParseAddress(argv[++i], &metricsAddress, &metricsPort)) {
                fprintf(stderr,
                        "zubserver: --metrics '%s' is not an address to serve metrics on: an IPv4 address "
                        "and a port from 1 to 65535, like 127.0.0.1:9464\n",
                        argv[i]);
                // Only this error also prints the usage; a bad --admin-mode prints its message
                // alone.
                usage(stderr);
                return 2;
            }
            metricsWanted = true;
        } else if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("%s - (protocol version %d)\n", VERSION_TEXT, PROTOCOL_VERSION);
            return 0;
        } else {
            // Any other argument, an option missing its value included, ends the process before
            // anything else happens.
            usage(stderr);
            return 2;
        }
    }
    // Every relative path used afterwards, a relative --admin-socket PATH among them, is taken
    // from DIR.
    if (dir && chdir(dir) != 0) {
        fprintf(stderr, "ERROR: can't use the folder '%s'\n", dir);
        return 1;
    }
    // Before anything in the folder is read or written: a second server
    // must leave it exactly as it is.
    char lockError[1400];
    if (!ryLockTake(lockError, sizeof lockError)) {
        fprintf(stderr, "%s\n", lockError);
        return 1;
    }

    ryNotifyStart();
    ryLogSetStdout(logStdout);

    // sa_flags stays 0, without SA_RESTART, so a call that one of these signals interrupts returns
    // early with EINTR.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Same empty mask and flags; only the handler differs.
    struct sigaction hangup = action;
    hangup.sa_handler = onHangup;
    sigaction(SIGHUP, &hangup, nullptr);
    // A write to a peer that has gone away then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    char title[128];
    snprintf(title, sizeof title, "%s - (protocol version %d)", TITLE_BANNER, PROTOCOL_VERSION);
    ryConsoleSetTitle(title);
    // The full-screen console needs a terminal on both ends; with either one redirected, headless
    // is forced.
    if (!headless && (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))) headless = true;

    if (!ryServerInit()) {
        ryConsoleErrorBox("Can't initialize network !");
        return 1;
    }
    char adminError[512];
    if (!ryAdminStart(adminPath, adminMode, adminError, sizeof adminError)) {
        fprintf(stderr, "%s\n", adminError);
        return 1;
    }
    char metricsError[512];
    // Metrics start only when asked for; when they fail, the admin socket already started is
    // stopped before the exit.
    if (metricsWanted && !ryMetricsStart(metricsAddress, metricsPort, metricsError, sizeof metricsError)) {
        fprintf(stderr, "%s\n", metricsError);
        ryAdminStop();
        return 1;
    }
    // When the console fails, the earlier services stop in the reverse order of their start.
    if (!ryConsoleStart(headless)) {
        ryMetricsStop();
        ryAdminStop();
        ryConsoleErrorBox("Can't initialize windows !");
        return 1;
    }
    // Only after every start-up step succeeded.
    ryNotifyReady();
    // Returns when the loop ends; admin, the console and the server then stop in that order.
    ryServerRun();
    ryAdminStop();
    ryConsoleStop();
    ryServerShutdown();
    return 0;
}
