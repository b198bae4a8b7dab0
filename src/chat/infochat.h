// Read-only info chat rooms whose lines come from text files; the first is
// the high-score room.
#pragma once
#include <cstdint>

struct Client;

constexpr int INFO_CHAT_MAX = 50;
constexpr int INFO_CHAT_MAX_LINES = 100;
constexpr uint32_t INFO_CHAT_MAX_FILE_SIZE = 25600;  // a file must be smaller
constexpr uint32_t HIGH_SCORES_ROOM_ID = 1;

struct InfoChatRoom {
    uint32_t id;
    uint32_t language;
    int32_t lineCount;
    char name[16];
    char fileName[260];
    char lines[INFO_CHAT_MAX_LINES][256];
};

extern InfoChatRoom infoChatStaging;

// Where the loader's error boxes go; the console replaces it. The default
// prints on standard error and logs nothing.
using InfoChatErrorBox = void (*)(void* owner, const char* text);
void ryInfoChatSetErrorBox(InfoChatErrorBox box);

void ryInfoChatReset();
int ryInfoChatCount();
InfoChatRoom* ryInfoChatAt(int index);
int ryInfoChatAdd(InfoChatRoom* room);
int ryInfoChatLoadFile(void* owner, const char* fileName);
int ryInfoChatCreateHighScores();
void ryInfoChatRefresh(uint32_t id);
// Every room's text read again from its file; ids, names and languages stay.
// A file that can't be read leaves that room's old text, with a log line.
void ryInfoChatReloadAll();
int ryInfoChatSendContent(Client* client, uint32_t id);
