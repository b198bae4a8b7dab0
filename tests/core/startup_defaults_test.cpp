// Start-up in a folder without ZubServer.cfg: the built-in settings stand.
#include <string>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "clients/client.h"
#include "core/log.h"
#include "core/server.h"
#include "game/game.h"
#include "game/race.h"
#include "support/inprocess.h"

class StartUpDefaults : public InProcess {};

namespace {
bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l == text) return true;
    return false;
}
}  // namespace

// The default ports may be held by another server on this machine, so the
// socket start is judged by the port its lines name, whether or not the bind
// succeeded.
TEST_F(StartUpDefaults, WithoutConfigurationFileTheBuiltInSettingsStand) {
    ASSERT_FALSE(fileExists("ZubServer.cfg"));
    started = ryServerInit() != 0;

    EXPECT_EQ(chatPool.capacity, 512);
    EXPECT_EQ(clientPool.capacity, 1024);
    EXPECT_EQ(gamePool.capacity, 512);
    ASSERT_EQ(ryInfoChatCount(), 1);
    EXPECT_EQ(std::string(ryInfoChatAt(0)->name), "High Scores");

    const auto lines = logTexts(LOG_SOCKET);
    const bool tcpBound = hasLine(lines, "Listening socket successfuly bind to port 2048 on any local IP.");
    EXPECT_TRUE(tcpBound || hasLine(lines, "ERROR : ryServerStartListening() failed -> bind() error (port 2048) : "));
    if (!tcpBound) return;
    bool udpBound = false;
    for (const auto& l : lines) udpBound |= l.find(") successfuly bind to port 2049 on any local IP.") != std::string::npos;
    bool udpRefused = false;
    for (const auto& l : lines) udpRefused |= l.rfind("ERROR : rySocketUdpInit() failed -> bind(", 0) == 0;
    EXPECT_TRUE(udpBound || udpRefused);
    if (!started) return;
    EXPECT_TRUE(udpBound);
    EXPECT_EQ(ryGameUdpTimeout(), 5000u);
}
