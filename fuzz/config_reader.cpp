// The configuration text as the start-up reads it: settings, then the info
// chat list whose entries load content files from the working folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "console/config.h"
#include "scratch.h"

namespace {
void silentBox(void*, const char*) {}

// Content files the list may name, so entries get past the load.
void writeContentFiles() {
    const char* text = "first line\r\nsecond line\r\n";
    for (const char* name : {"a.txt", "news.txt", "x"}) {
        FILE* f = std::fopen(name, "wb");
        if (!f) continue;
        std::fputs(text, f);
        std::fclose(f);
    }
}

// A chat pool of millions of rooms is a size the operator chose, not a fault
// of the reader: its gigabytes only slow the run down, so such inputs are
// passed over. The value is read as the reader reads it, wrapping included.
bool asksHugePool(const char* text, size_t size) {
    static const char key[] = "nbchats:";
    for (size_t at = 0; at + 8 <= size; ++at) {
        size_t k = 0;
        while (k < 8 && (text[at + k] | 0x20) == key[k]) ++k;
        if (k < 8) continue;
        size_t i = at + 8;
        bool negative = false;
        if (i < size && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
        uint32_t value = 0;
        for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10u + static_cast<uint32_t>(text[i] - '0');
        if (static_cast<int32_t>(negative ? 0u - value : value) > 65536) return true;
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzzEnterScratch();
        ryInfoChatSetErrorBox(silentBox);
        writeContentFiles();
        ready = true;
    }
    if (size > 65536) return 0;
    // Exactly the read's shape: the bytes, then a terminating zero.
    auto* text = static_cast<char*>(malloc(size + 1));
    if (size) std::memcpy(text, data, size);
    text[size] = 0;
    if (asksHugePool(text, size)) {
        free(text);
        return 0;
    }
    ryConfigReset();
    ryInfoChatReset();
    ryConfigParse(text, static_cast<uint32_t>(size));
    free(text);
    ryChatPoolDestroy();
    ryInfoChatReset();
    ryConfigReset();
    return 0;
}
