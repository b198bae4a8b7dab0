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

// One row per setting of the file: its key, its field (16 or 32 bits wide:
// exactly one of the two pointers is set), its default, and whether 0 is
// refused. A row with `take` stores the value its own way; a row with
// `written` writes that instead of the field. The writer follows the rows'
// order.
struct SettingRow {
    const char* key;
    uint16_t Settings::*narrow;
    int32_t Settings::*wide;
    int32_t byDefault;
    bool refusesZero;
    bool (*take)(const SettingRow& row, int32_t value);
    int32_t (*written)();
};

constexpr SettingRow setting(const char* key, uint16_t Settings::*field, int32_t byDefault, bool refusesZero) {
    return {key, field, nullptr, byDefault, refusesZero, nullptr, nullptr};
}
constexpr SettingRow setting(const char* key, int32_t Settings::*field, int32_t byDefault, bool refusesZero,
                             bool (*take)(const SettingRow&, int32_t) = nullptr, int32_t (*written)() = nullptr) {
    return {key, nullptr, field, byDefault, refusesZero, take, written};
}

int32_t load(const Settings& s, const SettingRow& row) { return row.narrow ? s.*row.narrow : s.*row.wide; }

// A 16-bit setting keeps the low half of what was read; 0 is judged on what
// was kept.
constexpr void store(Settings& s, const SettingRow& row, int32_t value) {
    if (row.narrow)
        s.*row.narrow = static_cast<uint16_t>(value);
    else
        s.*row.wide = value;
}

bool storeChecked(const SettingRow& row, int32_t value) {
    store(settings, row, value);
    return !row.refusesZero || load(settings, row) != 0;
}

bool chatPoolMade = false;

// A second NbChats would make the pool and the high-score room again and
// hand out the ids of the rooms already added a second time; so would one
// that comes after listed rooms took their ids.
bool takeChatCount(const SettingRow& row, int32_t value) {
    if (chatPoolMade || ryInfoChatCount() > 0) return true;
    if (!storeChecked(row, value)) return false;
    if (!ryChatPoolCreate(value)) return false;
    chatPoolMade = true;
    return ryInfoChatCreateHighScores() != 0;
}

// The count written is that of the listed rooms (the high-score room is not
// listed), whatever was read.
int32_t listedRooms() { return ryInfoChatCount() - 1; }

constexpr SettingRow SETTING_ROWS[] = {
    setting("TCP_Port", &Settings::tcpPort, 2048, true),
    setting("UDP_Port", &Settings::udpPort, 2049, true),
    setting("NbPlayers", &Settings::nbPlayers, 1024, true),
    setting("NbGames", &Settings::nbGames, 512, true),
    setting("NbChats", &Settings::nbChats, 512, true, takeChatCount),
    setting("Command_paquets_per_sec", &Settings::commandPaquetsPerSec, 8, true),
    setting("Dynamix_paquets_per_sec", &Settings::dynamixPaquetsPerSec, 6, true),
    setting("client_UDP_time_out", &Settings::clientUdpTimeOut, 7000, false),
    setting("UDP_time_out", &Settings::udpTimeOut, 5000, false),
    setting("info_Chat_list_nb", &Settings::infoChatListNb, 0, false, nullptr, listedRooms),
};

constexpr bool oneFieldEach() {
    for (const SettingRow& row : SETTING_ROWS)
        if ((row.narrow == nullptr) == (row.wide == nullptr)) return false;
    return true;
}
static_assert(oneFieldEach(), "each setting names exactly one field");

constexpr Settings defaults() {
    Settings s{};
    for (const SettingRow& row : SETTING_ROWS) store(s, row, row.byDefault);
    return s;
}
constexpr Settings DEFAULTS = defaults();

}  // namespace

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

const SettingRow* findSetting(const char* key, uint32_t length) {
    for (const SettingRow& row : SETTING_ROWS)
        if (keyIs(key, length, row.key)) return &row;
    return nullptr;
}

// Stores the value; false when the read must fail.
bool applySetting(const SettingRow& row, int32_t value) {
    return row.take ? row.take(row, value) : storeChecked(row, value);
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
        if (const SettingRow* row = findSetting(key, keyLength)) {
            uint32_t valueStart = colonAt + 1, valueEnd = valueStart;
            while (valueEnd < length && static_cast<uint8_t>(text[valueEnd]) > 32 &&
                   static_cast<uint8_t>(text[valueEnd]) < 128)
                ++valueEnd;
            if (!applySetting(*row, parseNumber(text + valueStart, valueEnd - valueStart))) return 0;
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
    for (const SettingRow& row : SETTING_ROWS)
        line("%s:%d\r\n", row.key, row.written ? row.written() : load(settings, row));
    int rooms = ryInfoChatCount();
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
