// The load tool run from a test: its whole output, and the fields of its
// "result <mode> key=value ..." line.
//
//   int status = -1;
//   std::string out = runZubBench("relay -n 8 -d 1", &status);
//   EXPECT_EQ(resultField(out, "relay", "loss_pct"), 0);
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

// Runs a shell command line; its standard output, and its exit status as
// pclose gives it.
inline std::string runCommand(const std::string& command, int* status) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return {};
    }
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    *status = pclose(p);
    return out;
}

#ifdef ZUB_BENCH_BINARY
// Runs ZUB_BENCH_BINARY with these arguments; stdout and stderr together.
inline std::string runZubBench(const std::string& args, int* status) {
    return runCommand(std::string(ZUB_BENCH_BINARY) + " " + args + " 2>&1", status);
}
#endif

// The value of key=... on the "result <mode> " line, or -1 when either is missing.
inline double resultField(const std::string& out, const std::string& mode, const std::string& key) {
    size_t line = out.find("\nresult " + mode + " ");
    if (line == std::string::npos) return -1;
    size_t end = out.find('\n', line + 1);
    size_t at = out.find(" " + key + "=", line);
    if (at == std::string::npos || at > end) return -1;
    return std::atof(out.c_str() + at + key.size() + 2);
}
