/*
 * Info chat rooms are a fixed table of up to 50 entries whose text lines come from files. A file
 * is first read into the shared infoChatStaging buffer. ryInfoChatAdd copies a staged room into
 * the table, gives it an id from the chat pool's counter and announces it, while reloads copy only
 * the staged lines over an existing entry. Load failures go through fail, which records the reason
 * and shows it in an error box unless a reload has silenced boxes.
 */
#include "chat/infochat.h"

#include <cstdio>
#include <cstring>

#include "chat/chat.h"
#include "clients/client.h"
#include "core/bytes.h"
#include "core/files.h"
#include "core/log.h"
#include "net/message.h"
#include "records/records.h"

// Scratch room: the caller sets its name, file name and language, and ryInfoChatLoadFile fills its
// lines.
InfoChatRoom infoChatStaging;

namespace {
InfoChatRoom table[INFO_CHAT_MAX];
int count = 0;
uint8_t fileBytes[INFO_CHAT_MAX_FILE_SIZE];

void printErrorBox(void*, const char* text) { fprintf(stderr, "ERROR: %s\n", text); }
InfoChatErrorBox errorBox = printErrorBox;
// While the rooms are reloaded nothing is shown: the reason goes into the
// log line instead of a box an operator would have to close.
bool quiet = false;
const char* lastFailure = "";

// Returns 0 so a loader can end with return fail(...); lastFailure keeps the text for the reload
// log line.
int fail(void* owner, const char* text) {
    lastFailure = text;
    if (!quiet) errorBox(owner, text);
    return 0;
}

InfoChatRoom* findRoom(uint32_t id) {
    for (int i = 0; i < count; ++i)
        if (table[i].id == id) return &table[i];
    return nullptr;
}
}  // namespace

// A null box restores the default printer rather than leaving no box.
void ryInfoChatSetErrorBox(InfoChatErrorBox box) { errorBox = box ? box : printErrorBox; }

void ryInfoChatReset() {
    count = 0;
    std::memset(&infoChatStaging, 0, sizeof infoChatStaging);
}

int ryInfoChatCount() { return count; }
InfoChatRoom* ryInfoChatAt(int index) { return index >= 0 && index < count ? &table[index] : nullptr; }

int ryInfoChatAdd(InfoChatRoom* room) {
    if (count >= INFO_CHAT_MAX) return 0;
    InfoChatRoom* copy = &table[count];
    // Adding the staged buffer copies it; passing the table's next entry itself skips the copy.
    if (copy != room) std::memcpy(copy, room, sizeof *copy);
    uint32_t id = ryPoolNextId(&chatPool);
    copy->id = id;
    room->id = id;
    uint8_t msg[ChatCreatedMsg::length] = {};
    ryMsgSetHeader(msg, MSG_CHAT_CREATED, sizeof msg, id);
    ryCopyName(reinterpret_cast<char*>(msg + ChatCreatedMsg::name), MSG_NAME_SIZE, copy->name, sizeof copy->name);
    ryStore16(msg, ChatCreatedMsg::language, static_cast<uint16_t>(copy->language));
    ryStore16(msg, ChatCreatedMsg::kind, 1);
    ryClientBroadcast(msg, 0);
    // count grows only after the announcement, so during the broadcast ryInfoChatCount does not
    // include the new room.
    count++;
    return 1;
}

int ryInfoChatLoadFile(void* owner, const char* fileName) {
    // A FIFO would hold the open until something writes into it, a device
    // would never end: only regular files are read.
    FILE* f = nullptr;
    ContentOpen opened = ryFilesOpenRegular(fileName, &f);
    if (opened == ContentOpen::NotRegular) return fail(owner, "Can't read file.");
    if (opened != ContentOpen::Ok) return fail(owner, "Can't open file.");
    long size = -1;
    // A failed seek or tell leaves size at -1, which ends below as "Can't read file."
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    rewind(f);
    // The file must be smaller than the buffer: with 25600 bytes, the largest file accepted has
    // 25599 bytes.
    if (size >= static_cast<long>(INFO_CHAT_MAX_FILE_SIZE)) {
        fclose(f);
        return fail(owner, "File too big!");
    }
    size_t got = size > 0 ? fread(fileBytes, 1, static_cast<size_t>(size), f) : 0;
    fclose(f);
    if (size <= 0 || got == 0) return fail(owner, "Can't read file.");

    InfoChatRoom* staging = &infoChatStaging;
    staging->lineCount = 0;
    // Every run of control characters is one break: blank lines inside the
    // file vanish, a tab splits a line, and only the very first line can be
    // empty.
    size_t pos = 0;
    // Bytes below 32 separate lines, and bytes from 128 up count as text because fileBytes is
    // unsigned. For "ab\r\n\r\ncd" the lines are "ab" and "cd".
    while (pos < got) {
        size_t start = pos;
        while (pos < got && fileBytes[pos] >= 32) ++pos;
        size_t length = pos - start;
        // The check comes before the store, so the 101st line fails; staging then holds a partial
        // text that reloadRoom never copies.
        if (staging->lineCount >= INFO_CHAT_MAX_LINES) return fail(owner, "Too much lines in text file!");
        if (length >= 256) return fail(owner, "Text line too long!");
        std::memcpy(staging->lines[staging->lineCount], fileBytes + start, length);
        staging->lines[staging->lineCount][length] = 0;
        staging->lineCount++;
        while (pos < got && fileBytes[pos] < 32) ++pos;
    }
    return 1;
}

int ryInfoChatCreateHighScores() {
    FILE* f = nullptr;
    // When the high-score file can't be opened as a regular file, ryRecordsSaveAll(0) runs before
    // the load is tried.
    if (ryFilesOpenRegular(HIGH_SCORES_CHAT_FILE, &f) == ContentOpen::Ok)
        fclose(f);
    else
        ryRecordsSaveAll(0);
    InfoChatRoom* staging = &infoChatStaging;
    ryCopyName(staging->name, sizeof staging->name, "High Scores", 16);
    ryCopyName(staging->fileName, sizeof staging->fileName, HIGH_SCORES_CHAT_FILE, sizeof staging->fileName);
    staging->language = 0;
    if (!ryInfoChatLoadFile(nullptr, HIGH_SCORES_CHAT_FILE)) return 0;
    return ryInfoChatAdd(staging);
}

namespace {
// The room's text is replaced only once the whole file was read.
int reloadRoom(InfoChatRoom* room) {
    if (!ryInfoChatLoadFile(nullptr, room->fileName)) return 0;
    room->lineCount = infoChatStaging.lineCount;
    std::memcpy(room->lines, infoChatStaging.lines, sizeof room->lines);
    return 1;
}
}  // namespace

void ryInfoChatRefresh(uint32_t id) {
    InfoChatRoom* room = findRoom(id);
    // An unknown id does nothing; a failed load keeps the old text and, outside a reload, shows
    // its error box.
    if (room) reloadRoom(room);
}

void ryInfoChatReloadAll() {
    // Cleared again after the loop; each failure's reason reaches the log through lastFailure.
    quiet = true;
    for (int i = 0; i < count; ++i) {
        InfoChatRoom* room = &table[i];
        if (!reloadRoom(room)) {
            ryLog(LOG_CHAT, "ERROR : info chat room '%.16s' (ID=%u) kept its text, '%.259s' not reloaded : %s",
                  room->name, room->id, room->fileName, lastFailure);
            continue;
        }
        ryLog(LOG_CHAT, "Info chat room '%.16s' (ID=%u) reloaded : %d lines.", room->name, room->id,
              static_cast<int>(room->lineCount));
    }
    quiet = false;
}

int ryInfoChatSendContent(Client* client, uint32_t id) {
    InfoChatRoom* room = findRoom(id);
    if (!room) return 0;
    for (int i = 0; i < room->lineCount; ++i) {
        uint8_t msg[ChatTextMsg::maxLength] = {};
        // strnlen bounds the read at 255 even without a terminator; an empty line goes out as a
        // text message with no characters.
        size_t length = strnlen(room->lines[i], 255);
        uint16_t total = ryTextMsgLength(length);
        // Each line is its own MSG_CHAT_TEXT with id 0, and its length comes from ryTextMsgLength.
        ryMsgSetHeader(msg, MSG_CHAT_TEXT, total, 0);
        std::memcpy(msg + ChatTextMsg::text, room->lines[i], length);
        ryClientSend(client, msg);
    }
    return 1;
}
