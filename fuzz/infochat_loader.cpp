// A content file of any bytes loaded as an info chat room's lines.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chat/infochat.h"
#include "scratch.h"

namespace {
void silentBox(void*, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzzEnterScratch();
        ryInfoChatSetErrorBox(silentBox);
        ready = true;
    }
    FILE* f = std::fopen("content.txt", "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    ryInfoChatReset();
    if (ryInfoChatLoadFile(nullptr, "content.txt")) {
        // Every kept line ends within its field.
        if (infoChatStaging.lineCount < 0 || infoChatStaging.lineCount > INFO_CHAT_MAX_LINES) __builtin_trap();
        for (int i = 0; i < infoChatStaging.lineCount; ++i)
            if (!std::memchr(infoChatStaging.lines[i], 0, sizeof infoChatStaging.lines[i])) __builtin_trap();
    }
    return 0;
}
