/*
 * Runs the configuration parser over a table of texts and checks three things for each one: the
 * return value, every setting field against the defaults plus the changes the case names, and
 * whether a chat pool with its high-score room was made. Each case has a text, an expected result,
 * a function that applies its expected changes to a copy of DEFAULTS, and an expected pool
 * capacity. Before every case the fixture destroys any pool and resets the configuration, so each
 * parse starts from the same defaults. A second fixture reads real files from disk, including an
 * empty file and a missing one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "console/config.h"
#include "support/inprocess.h"

namespace {
// One parser case. The text is passed with its strlen as the length, so a case cannot hold a NUL
// byte inside its text.
struct ConfigCase {
    const char* name;
    const char* text;
    // The value ryConfigParse must return for this text. In the table it is 1 for accepted texts
    // and 0 for refused ones.
    int result;
    // What the read changes from the defaults; every other field must keep its default.
    std::function<void(Settings&)> changes;
    int32_t chatPoolCapacity;  // 0: no chat pool made
};
// Makes gtest print only the case name when a case fails, instead of dumping the struct with its
// std::function.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// Changes nothing, so the case expects every setting to keep its default.
void none(Settings&) {}

// A zero in NbChats, NbPlayers, NbGames, UDP_Port or either rate makes the parse return 0, but the
// zero is still stored. The two timeouts and the list count accept zero.
const ConfigCase CASES[] = {
    {"PlainSettings", "TCP_Port:900\r\nUDP_Port:901\r\nNbPlayers:10\r\nNbGames:11\r\n", 1,
     [](Settings& s) {
         s.tcpPort = 900;
         s.udpPort = 901;
         s.nbPlayers = 10;
         s.nbGames = 11;
     },
     0},
    {"SeveralSettingsOnOneLine", "TCP_Port:900 UDP_Port:901\tNbGames:3", 1,
     [](Settings& s) {
         s.tcpPort = 900;
         s.udpPort = 901;
         s.nbGames = 3;
     },
     0},
    {"EveryNumericKey",
     "TCP_Port:1\r\nUDP_Port:2\r\nNbPlayers:3\r\nNbGames:4\r\nNbChats:5\r\nCommand_paquets_per_sec:6\r\n"
     "Dynamix_paquets_per_sec:7\r\nclient_UDP_time_out:8\r\nUDP_time_out:9\r\ninfo_Chat_list_nb:10\r\n",
     1,
     [](Settings& s) { s = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }, 5},
    {"BlankAfterTheColonLeavesThePortEmpty", "TCP_Port: 900\r\n", 0, [](Settings& s) { s.tcpPort = 0; }, 0},
    {"UnknownKeySwallowsTheNextSetting", "Foo:1\r\nTCP_Port:900\r\nUDP_Port:901\r\n", 1, none, 0},
    {"KeyWithoutValueBringsTheReaderBackInStep",
     "Foo:1\r\nTCP_Port:900\r\nUDP_Port:901\r\ninfo_Chat_list_end:\r\nNbGames:7\r\n", 1,
     [](Settings& s) { s.nbGames = 7; }, 0},
    {"BlankBeforeTheColonMakesAnUnknownKey", "TCP_Port :900\r\nUDP_Port:901\r\nNbGames:7\r\n", 1, none, 0},
    {"BlankAtTheStartJoinsTheFirstKey", " NbGames:5 NbPlayers:6", 1, none, 0},
    {"TimeoutWithBlankAfterTheColonTurnsItOff", "UDP_time_out: 900\r\nNbGames:7\r\nNbPlayers:8\r\n", 1,
     [](Settings& s) { s.udpTimeOut = 0; }, 0},
    {"LowerCaseKeys", "tcp_port:900\r\nudp_PORT:901\r\nnbplayers:5\r\nCLIENT_udp_TIME_OUT:33\r\n", 1,
     [](Settings& s) {
         // Keys match without regard to case, so each of these mixed-case spellings still sets its
         // field.
         s.tcpPort = 900;
         s.udpPort = 901;
         s.nbPlayers = 5;
         s.clientUdpTimeOut = 33;
     },
     0},
    {"Port65536KeepsLow16BitsAndFails", "TCP_Port:65536\r\n", 0, [](Settings& s) { s.tcpPort = 0; }, 0},
    {"Port65537KeepsLow16Bits", "UDP_Port:65537\r\n", 1, [](Settings& s) { s.udpPort = 1; }, 0},
    {"Port65535", "TCP_Port:65535\r\n", 1, [](Settings& s) { s.tcpPort = 65535; }, 0},
    {"ZeroNbChatsFails", "NbChats:0\r\n", 0, [](Settings& s) { s.nbChats = 0; }, 0},
    {"ZeroNbPlayersFails", "NbPlayers:0\r\n", 0, [](Settings& s) { s.nbPlayers = 0; }, 0},
    {"ZeroNbGamesFails", "NbGames:0\r\n", 0, [](Settings& s) { s.nbGames = 0; }, 0},
    {"ZeroUdpPortFails", "UDP_Port:0\r\n", 0, [](Settings& s) { s.udpPort = 0; }, 0},
    {"ZeroCommandRateFails", "Command_paquets_per_sec:0\r\n", 0, [](Settings& s) { s.commandPaquetsPerSec = 0; }, 0},
    {"ZeroDynamixRateFails", "Dynamix_paquets_per_sec:0\r\n", 0, [](Settings& s) { s.dynamixPaquetsPerSec = 0; }, 0},
    {"ZeroUdpTimeoutAccepted", "UDP_time_out:0\r\n", 1, [](Settings& s) { s.udpTimeOut = 0; }, 0},
    {"ZeroClientTimeoutAccepted", "client_UDP_time_out:0\r\n", 1, [](Settings& s) { s.clientUdpTimeOut = 0; }, 0},
    {"ZeroInfoListCountAccepted", "info_Chat_list_nb:0\r\n", 1, [](Settings& s) { s.infoChatListNb = 0; }, 0},
    {"NoDigitsReadAsZero", "NbGames:abc\r\n", 0, [](Settings& s) { s.nbGames = 0; }, 0},
    {"DigitsUpToTheFirstNonDigit", "NbGames:12abc NbPlayers:+7 UDP_time_out:-30", 1,
     [](Settings& s) {
         // Each value is read after an optional sign up to its first non-digit: 12abc gives 12, +7
         // gives 7 and -30 gives -30.
         s.nbGames = 12;
         s.nbPlayers = 7;
         s.udpTimeOut = -30;
     },
     0},
    {"NegativeNbPlayersPassesTheRead", "NbPlayers:-5\r\n", 1, [](Settings& s) { s.nbPlayers = -5; }, 0},
    {"FailureKeepsWhatWasReadBefore", "TCP_Port:900\r\nNbGames:0\r\nUDP_Port:901\r\n", 0,
     [](Settings& s) {
         // The parse stops at the failing NbGames:0. The port read before it stays, and
         // UDP_Port:901 after it is never applied.
         s.tcpPort = 900;
         s.nbGames = 0;
     },
     0},
    {"NoNbChatsReadsFineWithoutChatPool", "TCP_Port:900\r\nUDP_Port:901\r\n", 1,
     [](Settings& s) {
         s.tcpPort = 900;
         s.udpPort = 901;
     },
     0},
    {"NbChatsMakesTheChatPool", "NbChats:4\r\n", 1, [](Settings& s) { s.nbChats = 4; }, 4},
    {"NoColonAtAll", "just some words\r\n", 1, none, 0},
    {"ValueRunsToTheEndOfTheText", "NbGames:42", 1, [](Settings& s) { s.nbGames = 42; }, 0},
    {"ValueEndsAtAByteAbove127", "NbGames:42\xE9NbPlayers:9", 1,
     [](Settings& s) {
         // The byte 0xE9 ends the number 42 and also separates it from the next key, which is then
         // read.
         s.nbGames = 42;
         s.nbPlayers = 9;
     },
     0},
    {"BlanksAreControlCharactersAndSpaceOnly", "NbGames:5\x1F\x01 NbPlayers:6\x7FUDP_Port:7", 1,
     [](Settings& s) {
         // 0x1F, 0x01 and space act as separators, but 0x7F does not. So 6 ends NbPlayers' number,
         // and UDP_Port:7 never becomes a key of its own.
         s.nbGames = 5;
         s.nbPlayers = 6;
     },
     0},
};

// Names each instance after its case, so case names must stay unique and be valid gtest
// identifiers.
std::string caseName(const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; }

// Compares the ten fields one at a time, so a failure names the exact field that differs.
void expectSettings(const Settings& got, const Settings& want) {
    EXPECT_EQ(got.tcpPort, want.tcpPort);
    EXPECT_EQ(got.udpPort, want.udpPort);
    EXPECT_EQ(got.nbPlayers, want.nbPlayers);
    EXPECT_EQ(got.nbGames, want.nbGames);
    EXPECT_EQ(got.nbChats, want.nbChats);
    EXPECT_EQ(got.commandPaquetsPerSec, want.commandPaquetsPerSec);
    EXPECT_EQ(got.dynamixPaquetsPerSec, want.dynamixPaquetsPerSec);
    EXPECT_EQ(got.clientUdpTimeOut, want.clientUdpTimeOut);
    EXPECT_EQ(got.udpTimeOut, want.udpTimeOut);
    EXPECT_EQ(got.infoChatListNb, want.infoChatListNb);
}

// The values ryConfigReset leaves, in field order, matching the order the EveryNumericKey case
// assigns them. NbChats holds 512 here even though no pool exists until an NbChats key is read.
const Settings DEFAULTS = {2048, 2049, 1024, 512, 512, 8, 6, 7000, 5000, 0};
}  // namespace

// Reading the pool and the high-score room writes the record files in the
// current folder: the fixture works in a temporary one.
class ConfigGrammar : public InProcess, public ::testing::WithParamInterface<ConfigCase> {
protected:
    // Destroying the pool before the reset makes chatPool.capacity start at 0 and the info chat
    // list start empty for every case.
    void SetUp() override {
        InProcess::SetUp();
        ryChatPoolDestroy();
        ryConfigReset();
    }
};

TEST_P(ConfigGrammar, Reads) {
    const ConfigCase& c = GetParam();
    // Checking the start state first makes a leftover from an earlier case show up here, not as a
    // parse failure.
    expectSettings(settings, DEFAULTS);
    // The length excludes the terminating NUL, so a value that ends the text, as in NbGames:42, is
    // read with nothing after it.
    EXPECT_EQ(ryConfigParse(c.text, static_cast<uint32_t>(std::strlen(c.text))), c.result);
    Settings want = DEFAULTS;
    // Builds the expected settings by applying the case's changes on top of a copy of the
    // defaults.
    c.changes(want);
    expectSettings(settings, want);
    EXPECT_EQ(chatPool.capacity, c.chatPoolCapacity);
    // Making a pool must also create exactly one room, the high-score room with id 1. Without a
    // pool the list stays empty.
    if (c.chatPoolCapacity > 0) {
        EXPECT_NE(chatPool.memory, nullptr);
        ASSERT_EQ(ryInfoChatCount(), 1);
        EXPECT_EQ(ryInfoChatAt(0)->id, 1u);
        EXPECT_STREQ(ryInfoChatAt(0)->name, "High Scores");
    } else {
        EXPECT_EQ(chatPool.memory, nullptr);
        EXPECT_EQ(ryInfoChatCount(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Config, ConfigGrammar, ::testing::ValuesIn(CASES), caseName);

class ConfigFile : public InProcess {};

TEST_F(ConfigFile, ReadsAFileFromDisk) {
    // NbChats:8 in the file makes an 8-room pool and its high-score room, and UDP_time_out:0 is
    // accepted as a value.
    writeFile("my.cfg", "TCP_Port:3000\r\nUDP_Port:3001\r\nNbChats:8\r\nUDP_time_out:0\r\n");
    ASSERT_EQ(ryConfigRead("my.cfg"), 1);
    EXPECT_EQ(settings.tcpPort, 3000);
    EXPECT_EQ(settings.udpPort, 3001);
    EXPECT_EQ(settings.udpTimeOut, 0);
    EXPECT_EQ(chatPool.capacity, 8);
    EXPECT_EQ(ryInfoChatCount(), 1);
    // The high-score report the room shows is made in the current folder.
    EXPECT_TRUE(fileExists("ZubHighScores.cht"));
}

TEST_F(ConfigFile, EmptyOrMissingFileFails) {
    writeFile("empty.cfg", "");
    EXPECT_EQ(ryConfigRead("empty.cfg"), 0);
    EXPECT_EQ(ryConfigRead("missing.cfg"), 0);
    // Neither the zero-byte file nor the absent one may change any setting.
    expectSettings(settings, DEFAULTS);
}
