// The settings and "ZubServer.cfg": key:value settings separated by blanks,
// then the info chat list.
#pragma once
#include <cstdint>

// A setting is its field here and one row of the table in config.cpp, which
// gives its key, default and check and drives the reader and the writer.
struct Settings {
    uint16_t tcpPort;
    uint16_t udpPort;
    int32_t nbPlayers;
    int32_t nbGames;
    int32_t nbChats;
    uint16_t commandPaquetsPerSec;
    uint16_t dynamixPaquetsPerSec;
    int32_t clientUdpTimeOut;
    int32_t udpTimeOut;
    int32_t infoChatListNb;
};

extern Settings settings;

constexpr const char* CONFIG_FILE_NAME = "ZubServer.cfg";
constexpr const char* LANGUAGE_CODES[5] = {"en", "fr", "ge", "sp", "it"};

void ryConfigReset();  // every setting back to its default
int ryConfigRead(const char* fileName);
// Parses configuration text (zero-terminated, `length` bytes); 1 or 0 as the read.
int ryConfigParse(const char* text, uint32_t length);
int ryConfigWrite(const char* fileName);
// Index 0-4 of a language code compared without regard to case, or -1.
int ryLanguageIndex(const char* code, uint32_t length);
