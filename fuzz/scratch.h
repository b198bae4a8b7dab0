// A scratch working folder for a fuzz target: the server writes its logs,
// records and reports into the current folder. The four logs point at
// /dev/null, since a run writes millions of lines nobody reads.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string& fuzzScratchPath() {
    static std::string path;
    return path;
}

inline void fuzzLeaveScratch() {
    if (fuzzScratchPath().empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(fuzzScratchPath(), ignored);
}

// Once per process: makes the folder, enters it, removes it at exit.
inline void fuzzEnterScratch(bool quietLogs = true) {
    if (!fuzzScratchPath().empty()) return;
    char pattern[] = "/tmp/zubfuzz.XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0) {
        std::perror("scratch folder");
        std::abort();
    }
    fuzzScratchPath() = pattern;
    if (quietLogs) {
        for (const char* name :
             {"ryZubServerSocket.log", "ryZubServerClient.log", "ryZubServerGame.log", "ryZubServerChat.log"})
            if (symlink("/dev/null", name) != 0) std::perror(name);
    }
    std::atexit(fuzzLeaveScratch);
}
