// zubbench: load and latency tool for the lobby and relay server.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zubbench/chaos.h"
#include "zubbench/measure.h"
#include "zubbench/scenarios.h"

namespace {
// main sends this to stdout for an explicit --help and to stderr for missing or bad arguments,
// where the exit status is 2.
void usage(FILE* out) {
    fprintf(out,
            "usage: zubbench MODE [options]\n"
            "modes:\n"
            "  relay    clients log in, form game rooms of 4, race, and send dynamics datagrams\n"
            "           (defaults: -n 1024 -r 30 -d 10 -s 64)\n"
            "           --reference   the same traffic through the reference forwarder (zubforward)\n"
            "           --sweep       highest per-client rate with zero loss, from -r upwards (-d per step: 5)\n"
            "           --silent K    K more connections that never answer the greeting, held open (and\n"
            "                         opened again when dropped) while the racers race; a probe a second\n"
            "                         checks that one more is turned away as full (the server holds\n"
            "                         256 waiting; more are turned away and tried again)\n"
            "           --metrics     the started server serves metrics (--metrics 127.0.0.1:PORT), scraped\n"
            "                         once a second while racing; the server's own relay latency is shown\n"
            "  lobby    clients in chat rooms of 16 sending chat lines (defaults: -n 512 -r 2 -d 10)\n"
            "  logins   clients connect and log in at once (default: -n 1024)\n"
            "  idle     clients logged in and idle, answering pings (defaults: -n 1024 -d 60)\n"
            "  suite    the standard scenarios, one table (--quick: short runs)\n"
            "  chaos    clients on seeded random walks through valid and invalid actions, then checks\n"
            "           (defaults: -n 64 -d 10; --seed S repeats a run; zubbench chaos --help)\n"
            "options:\n"
            "  -n N            clients\n"
            "  -r R            sends per second per client (datagrams, or chat lines)\n"
            "  -d SECONDS      how long to send\n"
            "  -s BYTES        size of each datagram or chat line\n"
            "  --room N        room size (default 4 for game rooms, 16 for chat rooms)\n"
            "  --server PATH   the server binary to start on free loopback ports\n"
            "                  (default: zubserver beside this tool)\n"
            "  --forwarder PATH  the reference forwarder (default: zubforward beside this tool)\n"
            "  --forwarder-rcvbuf BYTES  its UDP receive buffer (default 4 MiB)\n"
            "  --port P        attach to a running server on TCP port P (forwarder: its UDP port)\n"
            "  --pid PID       its process, for CPU and memory readings\n"
            "  --cpu K         pin this tool to CPU K\n"
            "  --server-cpu K  pin the started server or forwarder to CPU K\n"
            "  --window N      logins under way at once during set-up (default 64)\n"
            "  --micro FILE    (suite) micro-benchmark results in Google Benchmark CSV, added to the table\n"
            "  -v              print each step\n");
}

// ------------------------------------------------------------------ suite

struct Row {
    // Micro-benchmark rows leave target and verdict empty; the tool-ceiling row leaves only
    // verdict empty.
    std::string what;
    std::string result;
    std::string target;
    std::string verdict;
};

// The attribute lets the compiler check each call's arguments against its printf format string.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    char buffer[512];
    va_list args;
    va_start(args, f);
    vsnprintf(buffer, sizeof buffer, f, args);
    va_end(args);
    return buffer;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

// Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,...
void addMicroRows(const std::string& file, std::vector<Row>& rows) {
    // A missing or unreadable file adds no rows and raises no error, because getline fails at
    // once.
    std::ifstream in(file);
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        // Every line up to and including the first that starts with "name," is skipped, so any
        // text before the CSV header is ignored.
        if (!header) {
            header = line.rfind("name,", 0) == 0;
            continue;
        }
        std::vector<std::string> cells;
        std::string cell;
        bool quoted = false;
        // Splits on commas outside double quotes and drops the quote characters, so a quoted name
        // that contains commas stays one cell.
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell.push_back(c);
            }
        }
        cells.push_back(cell);
        // Rows with fewer than seven cells cannot reach items_per_second at index 6, so they are
        // skipped.
        if (cells.size() < 7) continue;
        // In this CSV, index 8 is the error flag and 9 its message; a failed benchmark shows its
        // message instead of timings.
        if (cells.size() > 9 && cells[8] == "true") {
            rows.push_back({"micro " + cells[0], "error: " + cells[9], "", ""});
            continue;
        }
        // cpu_time and its unit, e.g. "12.5 ns per iteration (CPU)"; a bytes_per_second of 2.5e9
        // adds ", 2.50 GB/s".
        std::string result = cells[3] + " " + cells[4] + " per iteration (CPU)";
        if (!cells[5].empty()) result += format(", %.2f GB/s", atof(cells[5].c_str()) / 1e9);
        if (!cells[6].empty()) result += format(", %.2f M items/s", atof(cells[6].c_str()) / 1e6);
        rows.push_back({"micro " + cells[0], result, "", ""});
    }
}

void printTable(const std::vector<Row>& rows) {
    // Widths start at the lengths of the header words ("scenario" 8, "result" 6, "target" 6,
    // "verdict" 7) and grow to the longest cell in each column.
    size_t w[4] = {8, 6, 6, 7};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.what.size());
        w[1] = std::max(w[1], r.result.size());
        w[2] = std::max(w[2], r.target.size());
        w[3] = std::max(w[3], r.verdict.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        printf("| %-*s | %-*s | %-*s | %-*s |\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]),
               b.c_str(), static_cast<int>(w[2]), c.c_str(), static_cast<int>(w[3]), d.c_str());
    };
    line("scenario", "result", "target", "verdict");
    // Each dash run is two wider than its column, to cover the single space on each side of a
    // cell.
    printf("|%s|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 2, '-').c_str(),
           std::string(w[2] + 2, '-').c_str(), std::string(w[3] + 2, '-').c_str());
    for (const Row& r : rows) line(r.what, r.result, r.target, r.verdict);
}

// Latencies are in microseconds; a failed run shows its error instead.
std::string relayText(const RelayResult& r) {
    if (!r.ok) return "failed: " + r.error;
    return format("loss %.3f %%, p50 %lld us, p99 %lld us, p99.9 %lld us, max %lld us; %s CPU %.1f %%, tool CPU %.1f %%",
                  r.lossPct, static_cast<long long>(r.p50), static_cast<long long>(r.p99),
                  static_cast<long long>(r.p999), static_cast<long long>(r.max), r.target.c_str(), r.targetCpuPct,
                  r.toolCpuPct);
}

// Runs the fixed scenarios in order, all with the same BenchOptions o. Each step therefore sets
// the fields it depends on, and reference is reset after each reference run. Server paths, port,
// pins and window come from the command line. The function always returns 0, because the verdicts
// are reported in the table and not in the exit status.
int runSuite(const BenchOptions& base, bool quick, const std::string& microFile) {
    std::vector<Row> rows;
    if (!microFile.empty()) addMicroRows(microFile, rows);
    // Long runs last 3 s with --quick and 20 s otherwise.
    const double longRun = quick ? 3 : 20;
    // Progress goes to stderr and is flushed at once, so stdout carries only results and the
    // table.
    auto step = [&](const char* what) {
        fprintf(stderr, "zubbench suite: %s\n", what);
        fflush(stderr);
    };

    BenchOptions o = base;
    o.clients = 1024;
    o.rate = 30;
    o.size = 64;
    o.duration = longRun;
    step("relay, 1024 clients, 30 Hz, through the server");
    RelayResult big = runRelay(o);
    printRelay(big);
    // Latencies are in microseconds: 1000 is 1 ms and 5000 is 5 ms.
    bool bigOk = big.zeroLoss() && big.p99 <= 1000 && big.p999 <= 5000;
    rows.push_back({format("relay 1024 clients, 30 Hz, 64 B, %.0f s", longRun), relayText(big),
                    "0 loss; p99 <= 1 ms; p99.9 <= 5 ms", verdict(bigOk)});
    // RSS is in KiB, so 64 * 1024 is 64 MiB. A reading of 0 or less shows n/a and counts as
    // missed.
    bool memOk = big.targetRssKiB > 0 && big.targetRssKiB <= 64 * 1024;
    rows.push_back({"memory, 1024 clients racing",
                    big.targetRssKiB > 0 ? format("server RSS %.1f MiB", big.targetRssKiB / 1024.0) : "n/a",
                    "<= 64 MiB", verdict(memOk)});

    step("relay, 1024 clients, 30 Hz, through the reference forwarder");
    o.reference = true;
    RelayResult ref = runRelay(o);
    printRelay(ref);
    o.reference = false;
    // The tool must reach at least 97 % of 1024 x 30 = 30720 datagrams a second (29798.4), with no
    // loss and under one full core of CPU.
    bool toolOk = ref.zeroLoss() && ref.achievedRate >= 0.97 * 1024 * 30 && ref.toolCpuPct < 100;
    rows.push_back({format("same traffic, reference forwarder"), relayText(ref), "tool drives 1024 x 30 Hz on one core",
                    verdict(toolOk)});

    step("relay, 256 clients, 60 Hz, through the server");
    o.clients = 256;
    o.rate = 60;
    RelayResult mid = runRelay(o);
    printRelay(mid);
    rows.push_back({format("relay 256 clients, 60 Hz, 64 B, %.0f s", longRun), relayText(mid), "0 loss; p99 <= 1 ms",
                    verdict(mid.zeroLoss() && mid.p99 <= 1000)});

    step("highest zero-loss rate through the server and the reference forwarder");
    o.clients = 1024;
    o.rate = 30;
    o.duration = quick ? 2 : 5;
    SweepResult serverSweep = runRelaySweep(o, quick ? 90 : 400);
    printSweep(serverSweep);
    o.reference = true;
    SweepResult refSweep = runRelaySweep(o, quick ? 90 : 400);
    printSweep(refSweep);
    o.reference = false;
    // A reference sweep with no best rate gives a ratio of 0 instead of a division by zero, so the
    // row is missed. For example, server 120/s against reference 200/s is 60 %, which is met.
    double ratio = refSweep.bestRate > 0 ? serverSweep.bestRate / refSweep.bestRate : 0;
    rows.push_back({"highest zero-loss rate, 1024 clients",
                    format("server %.0f/s per client (%.0f datagrams/s in), reference %.0f/s (%.0f/s): %.0f %%",
                           serverSweep.bestRate, serverSweep.best.achievedRate, refSweep.bestRate,
                           refSweep.best.achievedRate, 100 * ratio),
                    "server >= 50 % of the reference", verdict(ratio >= 0.5)});
    // Received is estimated as the rate sent times expected over sent. With 30000 sent a second
    // and expected three times sent, that is 90000 received; sent 0 gives 0.
    rows.push_back({"tool ceiling (reference run at the limit)",
                    refSweep.ok ? format("%.0f datagrams/s sent, %.0f received; tool CPU %.0f %%, forwarder CPU %.0f %%",
                                         refSweep.best.achievedRate,
                                         refSweep.best.achievedRate *
                                             (refSweep.best.sent ? static_cast<double>(refSweep.best.expected) /
                                                                       static_cast<double>(refSweep.best.sent)
                                                                 : 0),
                                         refSweep.best.toolCpuPct, refSweep.best.targetCpuPct)
                                : "failed: " + refSweep.error,
                    "stated", ""});

    step("idle, 1024 clients");
    o.clients = 1024;
    // This duration stays in o for the logins step that follows.
    o.duration = quick ? 10 : 60;
    IdleResult idle = runIdle(o);
    printIdle(idle);
    // The verdict also rejects a negative CPU reading.
    rows.push_back({format("idle 1024 clients, %.0f s", o.duration),
                    idle.ok ? format("server CPU %.2f %% of one core, RSS %.1f MiB", idle.serverCpuPct,
                                     idle.serverRssKiB / 1024.0)
                            : "failed: " + idle.error,
                    "CPU <= 2 % of one core", verdict(idle.ok && idle.serverCpuPct >= 0 && idle.serverCpuPct <= 2)});

    step("logins, 1024 clients at once");
    LoginResult logins = runLogins(o);
    printLogins(logins);
    // Met only when the run succeeded and the last login reply came within 2000 ms.
    rows.push_back({"logins, 1024 clients at once",
                    format("%d logged in, last reply after %.0f ms (median %.0f ms)", logins.loggedIn,
                           logins.lastReplyMs, logins.medianMs),
                    "all within 2 s", verdict(logins.ok && logins.lastReplyMs <= 2000)});

    step("lobby, 512 clients, rooms of 16, 2 lines/s");
    o.clients = 512;
    o.rate = 2;
    o.size = 64;
    o.duration = longRun;
    LobbyResult lobby = runLobby(o);
    printLobby(lobby);
    // Met when deliveries reach what was expected and p99 stays within 5000 us.
    rows.push_back(
        {format("lobby 512 clients, rooms of 16, 2 lines/s, %.0f s", longRun),
         lobby.ok ? format("loss %.3f %%, p50 %lld us, p99 %lld us, max %lld us; server CPU %.1f %%", lobby.lossPct,
                           static_cast<long long>(lobby.p50), static_cast<long long>(lobby.p99),
                           static_cast<long long>(lobby.max), lobby.serverCpuPct)
                  : "failed: " + lobby.error,
         "0 loss; p99 <= 5 ms", verdict(lobby.ok && lobby.delivered >= lobby.expected && lobby.p99 <= 5000)});

    printf("\n");
    printTable(rows);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    // With no mode, usage goes to stderr and the status is 2; with --help or -h as the mode, it
    // goes to stdout and the status is 0.
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string mode = argv[1];
    // Every mode: peers that close are seen as send errors, not signals; two
    // descriptors per client, and a few more; lines printed as they come.
    signal(SIGPIPE, SIG_IGN);
    rlimit limit;
    // Raises the soft descriptor limit to the hard one only when it is lower; the result of
    // setrlimit is not checked.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // chaos gets the arguments after its name before any option parsing, so it reads its own
    // options, and none of the checks or CPU pinning below apply to it.
    if (mode == "chaos") return runChaos(argc - 2, argv + 2);
    BenchOptions o;
    bool sweep = false, quick = false;
    int cpu = -1;
    std::string micro;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Parses the next argument as a number into out and consumes it; a missing or non-numeric
        // value exits with status 2 at once.
        auto value = [&](double& out) {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], out)) {
                fprintf(stderr, "zubbench: %s needs a number\n", a.c_str());
                exit(2);
            }
            ++i;
        };
        auto text = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "zubbench: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        // Integer options pass through v and are truncated by the casts, so "-n 10.9" gives 10
        // clients.
        double v = 0;
        if (a == "-n") {
            value(v);
            o.clients = static_cast<int>(v);
        } else if (a == "-r") {
            value(o.rate);
        } else if (a == "-d") {
            value(o.duration);
        } else if (a == "-s") {
            value(v);
            o.size = static_cast<int>(v);
        } else if (a == "--room") {
            value(v);
            o.roomSize = static_cast<int>(v);
        } else if (a == "--reference") {
            o.reference = true;
        } else if (a == "--silent") {
            value(v);
            o.silent = static_cast<int>(v);
        } else if (a == "--metrics") {
            o.metrics = true;
        } else if (a == "--sweep") {
            sweep = true;
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "--server") {
            o.serverBinary = text();
        } else if (a == "--forwarder") {
            o.forwarderBinary = text();
        } else if (a == "--forwarder-rcvbuf") {
            value(v);
            o.forwarderReceiveBuffer = static_cast<int>(v);
        } else if (a == "--port") {
            value(v);
            o.port = static_cast<uint16_t>(v);
        } else if (a == "--pid") {
            value(v);
            o.pid = static_cast<pid_t>(v);
        } else if (a == "--cpu") {
            value(v);
            cpu = static_cast<int>(v);
        } else if (a == "--server-cpu") {
            value(v);
            o.serverCpu = static_cast<int>(v);
        } else if (a == "--window") {
            value(v);
            // At least one login is kept under way, so 0 or a negative value becomes 1.
            o.window = std::max(1, static_cast<int>(v));
        } else if (a == "--micro") {
            micro = text();
        } else if (a == "-v") {
            o.verbose = true;
        } else {
            fprintf(stderr, "zubbench: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Checked only after all options are read, so when an option is repeated, the last value is
    // the one tested.
    if (o.clients < 0 || o.rate < 0 || o.duration < 0 || o.roomSize < 0 || o.silent < 0) {
        fprintf(stderr, "zubbench: negative values make no sense\n");
        return 2;
    }
    // --metrics is allowed only in relay mode against a server this tool starts, so not with
    // --reference and not when attaching through --port.
    if (o.metrics && (mode != "relay" || o.reference || o.port != 0)) {
        fprintf(stderr, "zubbench: --metrics needs the relay through a server this tool starts\n");
        return 2;
    }
    // Pins only this process, since pid 0 means the caller; the server's CPU is o.serverCpu.
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }

    // Options meant for other modes are parsed for every mode and ignored where unused; e.g.
    // --sweep outside relay does nothing.
    if (mode == "relay") {
        if (sweep) {
            SweepResult s = runRelaySweep(o, 1000);
            printSweep(s);
            // Each mode exits 0 when its run succeeded and 1 when it failed; targets are not
            // judged here.
            return s.ok ? 0 : 1;
        }
        RelayResult r = runRelay(o);
        printRelay(r);
        return r.ok ? 0 : 1;
    }
    if (mode == "lobby") {
        LobbyResult r = runLobby(o);
        printLobby(r);
        return r.ok ? 0 : 1;
    }
    if (mode == "logins") {
        LoginResult r = runLogins(o);
        printLogins(r);
        return r.ok ? 0 : 1;
    }
    if (mode == "idle") {
        IdleResult r = runIdle(o);
        printIdle(r);
        return r.ok ? 0 : 1;
    }
    if (mode == "suite") return runSuite(o, quick, micro);
    // An unknown mode is reported only after option parsing, so a bad option is reported first.
    fprintf(stderr, "zubbench: unknown mode %s\n", mode.c_str());
    usage(stderr);
    return 2;
}
