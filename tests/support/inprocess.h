// In-process tests: the server library driven directly, in a fresh temporary
// folder, on a fake millisecond clock.
//
//   class MyTest : public InProcess {};
//   TEST_F(MyTest, X) {
//       ASSERT_TRUE(startServer());         // ZubServer.cfg on free ports, ryServerInit
//       advance(1500); pass();              // fake clock forward, one loop pass
//       auto lines = logTexts(LOG_SOCKET);  // log lines without their time prefix
//   }
//
// readFile(), writeFile() and fileExists() (support/files.h) work in that
// folder. Every test starts from the state of a fresh process, and TearDown
// shuts a started server down (without the closing pause), puts every
// module's state back the same way and leaves the folder (kept when the
// test failed), so tests pass alike in one process or each in its own.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "client/zubclient.h"
#include "clients/client.h"
#include "console/config.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/server.h"
#include "net/message.h"
#include "net/socket.h"
#include "support/files.h"

class InProcess : public ::testing::Test {
protected:
    static inline uint32_t fakeMs = 0;
    static uint32_t fakeClock() { return fakeMs; }

    void SetUp() override {
        ASSERT_TRUE(folder.enter("zubinproc"));
        dir = folder.path();
        fakeMs = 0;
        ryServerStateReset();
        ryClockSetSource(fakeClock);
    }

    void TearDown() override {
        if (started) {
            ryServerSetClosingPause(0);
            ryServerShutdown();
            started = false;
        }
        ryServerStateReset();
        if (!folder.leave()) ADD_FAILURE() << "cannot leave " << dir;
        if (!dir.empty() && !HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        } else if (!dir.empty()) {
            std::printf("kept %s\n", dir.c_str());
        }
    }

    // Writes ZubServer.cfg with free loopback ports (plus `extra` settings)
    // and runs the start-up.
    bool startServer(const std::string& extra = "") {
        tcpPort = freePort(false);
        udpPort = freePort(true);
        writeFile("ZubServer.cfg", testConfig(tcpPort, udpPort, extra));
        started = ryServerInit() != 0;
        return started;
    }
    // The same, then one pass a second later: the test starts from a server
    // that has run.
    bool startServerAndPass(const std::string& extra = "") {
        if (!startServer(extra)) return false;
        advance(1000);
        pass();
        return true;
    }

    // Moves the fake millisecond clock forward.
    static void advance(uint32_t ms) { fakeMs += ms; }
    // One loop pass, the server's own, with a wait that ends at once: the
    // fake clock stands still in it, so waiting would only slow the test.
    static void pass() { ryServerPass(0); }

    // Passes (the clock standing still) until `c` has a message of `type`;
    // false when none comes.
    static bool passUntil(ZubClient& c, uint16_t type, Message& out) {
        for (int k = 0; k < 100; ++k) {
            rySocketPoll(5);
            pass();
            c.pump(0);
            if (c.await(type, out, 0)) return true;
        }
        return false;
    }
    // Connects and answers the greeting; the connection then waits for its login.
    static bool greet(ZubClient& c, uint16_t port) {
        Message greeting;
        return c.connect(port) && passUntil(c, MSG_PING, greeting) && c.sendStandard(MSG_PING, 0);
    }
    // A client logged in over loopback, announcing `udpPort`; its login reply
    // and room list are taken. Null when it did not get in.
    Client* login(ZubClient& c, const std::string& name, uint16_t udpPort = 0) {
        Message reply, list;
        if (!greet(c, tcpPort) || !c.send(loginMsg(name, udpPort)) || !passUntil(c, MSG_LOGIN, reply) ||
            !passUntil(c, MSG_CHAT_LIST, list))
            return nullptr;
        return ryClientFind(reply.id());
    }

    // The texts of a log's lines, without the "MM/DD/YY - hh:mm:ss > "
    // prefix and the CR LF; a line not in that shape is kept whole, marked.
    static std::vector<std::string> logTexts(int channel) {
        static const char* const names[4] = {"ryZubServerSocket.log", "ryZubServerClient.log", "ryZubServerGame.log",
                                             "ryZubServerChat.log"};
        std::vector<std::string> texts;
        std::string all = readFile(names[channel]);
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find("\r\n", pos);
            if (end == std::string::npos) {
                texts.push_back("<unterminated> " + all.substr(pos));
                break;
            }
            std::string line = all.substr(pos, end - pos);
            if (line.size() >= 22 && line.compare(19, 3, " > ") == 0)
                texts.push_back(line.substr(22));
            else
                texts.push_back("<malformed> " + line);
            pos = end + 2;
        }
        return texts;
    }
    // How many lines of the log have exactly this text.
    static int countLog(int channel, const std::string& text) {
        int n = 0;
        for (const auto& t : logTexts(channel)) n += t == text;
        return n;
    }

    TempFolder folder;
    std::string dir;
    bool started = false;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
};
