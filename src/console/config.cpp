#include "console/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "core/files.h"
#include "core/pool.h"
#include "records/records.h"

namespace {
constexpr Settings DEFAULTS = {2048, 2049, 1024, 512, 512, 8, 6, 7000, 5000, 0};
}

Settings settings = DEFAULTS;

namespace {

bool isBlank(uint8_t c) { return c <= 32; }

bool keyIs(const char* key, uint32_t length, const char* name) {
    if (strlen(name) != length) return false;
    for (uint32_t i = 0; i < length; ++i) {
        char a = key[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

// A decimal integer: optional sign, digits up to the first non-digit, in
// 32-bit arithmetic; no digit reads as 0.
int32_t parseNumber(const char* text, uint32_t length) {
    uint32_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

enum NumericKey {
    KEY_TCP_PORT,
    KEY_UDP_PORT,
    KEY_NB_PLAYERS,
    KEY_NB_GAMES,
    KEY_NB_CHATS,
    KEY_COMMAND_RATE,
    KEY_DYNAMIX_RATE,
    KEY_CLIENT_UDP_TIMEOUT,
    KEY_UDP_TIMEOUT,
    KEY_INFO_LIST_NB,
    KEY_COUNT
};
constexpr const char* NUMERIC_KEYS[KEY_COUNT] = {
    "TCP_Port",  "UDP_Port", "NbPlayers", "NbGames", "NbChats", "Command_paquets_per_sec", "Dynamix_paquets_per_sec",
    "client_UDP_time_out", "UDP_time_out", "info_Chat_list_nb"};

bool chatPoolMade = false;

// Stores the value; false when the read must fail.
bool applyNumeric(int key, int32_t value) {
    uint16_t low = static_cast<uint16_t>(value);
    switch (key) {
    case KEY_TCP_PORT: settings.tcpPort = low; return low != 0;
    case KEY_UDP_PORT: settings.udpPort = low; return low != 0;
    case KEY_COMMAND_RATE: settings.commandPaquetsPerSec = low; return low != 0;
    case KEY_DYNAMIX_RATE: settings.dynamixPaquetsPerSec = low; return low != 0;
    case KEY_NB_PLAYERS: settings.nbPlayers = value; return value != 0;
    case KEY_NB_GAMES: settings.nbGames = value; return value != 0;
    case KEY_CLIENT_UDP_TIMEOUT: settings.clientUdpTimeOut = value; return true;
    case KEY_UDP_TIMEOUT: settings.udpTimeOut = value; return true;
    case KEY_INFO_LIST_NB: settings.infoChatListNb = value; return true;
    case KEY_NB_CHATS:
        // A second NbChats would make the pool and the high-score room again
        // and hand out the ids of the rooms already added a second time; so
        // would one that comes after listed rooms took their ids.
        if (chatPoolMade || ryInfoChatCount() > 0) return true;
        settings.nbChats = value;
        if (value == 0) return false;
        if (!ryChatPoolCreate(value)) return false;
        chatPoolMade = true;
        return ryInfoChatCreateHighScores() != 0;
    }
    return true;
}

// One entry of the info chat list at `pos`. Returns where the grammar goes
// on: past the entry when it was taken, otherwise as a failed entry says.
struct EntryResult {
    bool ok;
    uint32_t next;
};

EntryResult readEntry(const char* text, uint32_t length, uint32_t pos) {
    const uint32_t start = pos;
    const char* comma = static_cast<const char*>(memchr(text + pos, ',', length - pos));
    if (!comma) return {false, start};
    uint32_t nameEnd = static_cast<uint32_t>(comma - text);
    uint32_t nameLength = nameEnd - pos;
    if (nameLength == 0 || nameLength > 15) return {false, start};
    pos = nameEnd + 1;
    comma = static_cast<const char*>(memchr(text + pos, ',', length - pos));
    if (!comma) return {false, start};
    uint32_t codeEnd = static_cast<uint32_t>(comma - text);
    int language = ryLanguageIndex(text + pos, codeEnd - pos);
    if (language < 0) return {false, start};
    pos = codeEnd + 1;
    uint32_t fileStart = pos;
    while (pos < length && static_cast<uint8_t>(text[pos]) >= 32) ++pos;
    if (pos >= length) return {false, start};
    uint32_t fileLength = pos - fileStart;
    if (fileLength == 0 || fileLength > 259) return {false, start};

    InfoChatRoom* staging = &infoChatStaging;
    std::memset(staging->name, 0, sizeof staging->name);
    std::memcpy(staging->name, text + start, nameLength);
    staging->language = static_cast<uint32_t>(language);
    std::memset(staging->fileName, 0, sizeof staging->fileName);
    std::memcpy(staging->fileName, text + fileStart, fileLength);
    uint32_t after = pos + 1;  // past the control character that ended the file name
    if (!ryInfoChatLoadFile(nullptr, staging->fileName)) return {false, after};
    if (!ryInfoChatAdd(staging)) return {false, after};
    return {true, after};
}
}  // namespace

void ryConfigReset() {
    settings = DEFAULTS;
    chatPoolMade = false;
}

int ryLanguageIndex(const char* code, uint32_t length) {
    for (int i = 0; i < 5; ++i)
        if (keyIs(code, length, LANGUAGE_CODES[i])) return i;
    return -1;
}

int ryConfigParse(const char* text, uint32_t length) {
    uint32_t pos = 0;
    for (;;) {
        const char* colon = static_cast<const char*>(memchr(text + pos, ':', length - pos));
        if (!colon) return 1;
        uint32_t colonAt = static_cast<uint32_t>(colon - text);
        const char* key = text + pos;
        uint32_t keyLength = colonAt - pos;
        int numeric = -1;
        for (int k = 0; k < KEY_COUNT; ++k)
            if (keyIs(key, keyLength, NUMERIC_KEYS[k])) numeric = k;
        if (numeric >= 0) {
            uint32_t valueStart = colonAt + 1, valueEnd = valueStart;
            while (valueEnd < length && static_cast<uint8_t>(text[valueEnd]) > 32 &&
                   static_cast<uint8_t>(text[valueEnd]) < 128)
                ++valueEnd;
            if (!applyNumeric(numeric, parseNumber(text + valueStart, valueEnd - valueStart))) return 0;
            pos = valueEnd < length ? valueEnd + 1 : length;
        } else if (keyIs(key, keyLength, "info_Chat_list_start")) {
            pos = colonAt + 1;
            while (pos < length && isBlank(static_cast<uint8_t>(text[pos]))) ++pos;
            // The count is read as it stands now; a failed entry ends the list.
            int32_t wanted = settings.infoChatListNb;
            for (int32_t n = 0; n < wanted; ++n) {
                while (pos < length && isBlank(static_cast<uint8_t>(text[pos]))) ++pos;
                EntryResult entry = readEntry(text, length, pos);
                pos = entry.next;
                if (!entry.ok) break;
            }
        } else {
            pos = colonAt + 1;
        }
        while (pos < length && isBlank(static_cast<uint8_t>(text[pos]))) ++pos;
        if (pos >= length) return 1;
    }
}

int ryConfigRead(const char* fileName) {
    FILE* f = fopen(fileName, "rb");
    if (!f) return 0;
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return 0;
    }
    long size = ftell(f);
    rewind(f);
    if (size < 0) {
        fclose(f);
        return 0;
    }
    char* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (!text) {
        fclose(f);
        return 0;
    }
    size_t got = fread(text, 1, static_cast<size_t>(size), f);
    fclose(f);
    text[got] = 0;
    int result = got == 0 ? 0 : ryConfigParse(text, static_cast<uint32_t>(got));
    free(text);
    return result;
}

int ryConfigWrite(const char* fileName) {
    char text[INFO_CHAT_MAX * 300 + 1024];
    size_t used = 0;
    auto line = [&](const char* format, auto... values) {
        int n = snprintf(text + used, sizeof text - used, format, values...);
        if (n > 0) used += static_cast<size_t>(n) < sizeof text - used ? static_cast<size_t>(n) : sizeof text - used - 1;
    };
    line("TCP_Port:%u\r\n", static_cast<unsigned>(settings.tcpPort));
    line("UDP_Port:%u\r\n", static_cast<unsigned>(settings.udpPort));
    line("NbPlayers:%d\r\n", settings.nbPlayers);
    line("NbGames:%d\r\n", settings.nbGames);
    line("NbChats:%d\r\n", settings.nbChats);
    line("Command_paquets_per_sec:%u\r\n", static_cast<unsigned>(settings.commandPaquetsPerSec));
    line("Dynamix_paquets_per_sec:%u\r\n", static_cast<unsigned>(settings.dynamixPaquetsPerSec));
    line("client_UDP_time_out:%d\r\n", settings.clientUdpTimeOut);
    line("UDP_time_out:%d\r\n", settings.udpTimeOut);
    int rooms = ryInfoChatCount();
    line("info_Chat_list_nb:%d\r\n", rooms - 1);
    if (rooms >= 2) {
        line("info_Chat_list_start:\r\n");
        for (int i = 1; i < rooms; ++i) {
            const InfoChatRoom* room = ryInfoChatAt(i);
            const char* code = room->language < 5 ? LANGUAGE_CODES[room->language] : LANGUAGE_CODES[0];
            line("%s,%s,%s\r\n", room->name, code, room->fileName);
        }
        line("info_Chat_list_end:\r\n");
    }
    // Its failure is told by the caller's box, not logged.
    return ryFilesWriteDurable(fileName, text, static_cast<uint32_t>(used)) == 0;
}
