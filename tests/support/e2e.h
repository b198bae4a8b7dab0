// A real server binary on free loopback ports in a temporary folder, for
// end-to-end tests driven through the client library.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "client/zubclient.h"
#include "net/message.h"
#include "support/files.h"

class LiveServer : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    // Extra configuration lines; override before start() or pass to it.
    bool start(const std::string& extraConfig = "", bool writeConfig = true) {
        folder.make("zubtest");
        dir = folder.path();
        tcpPort = freePort(false);
        udpPort = freePort(true);
        return server.start(ZUB_SERVER_BINARY, dir, writeConfig ? testConfig(tcpPort, udpPort, extraConfig) : "",
                            tcpPort);
    }
    void TearDown() override {
        server.kill();
        if (!HasFailure()) folder.remove();
    }
    // A file of the server's folder.
    std::string readFile(const std::string& name) const { return ::readFile(dir + "/" + name); }
    // A client that has logged in under `name`; its login reply and the
    // room lists that follow it are consumed.
    LoginReply loginAs(ZubClient& client, const std::string& name, uint16_t udpPort = 0, uint16_t language = 0) {
        if (!client.connect(tcpPort)) return {};
        return client.login(name, udpPort, language);
    }

    // A connection that has had the server's greeting (not answered).
    bool connectGreeted(ZubClient& c) {
        Message greeting;
        return c.connect(tcpPort) && c.await(MSG_PING, greeting);
    }

    // A game room for four made by `creator`, with these race settings; its
    // id, or 0 when refused.
    static uint32_t createGameRoom(ZubClient& creator, const std::string& name,
                                   const std::array<uint8_t, 4>& settings = {0, 0, 0, 0}) {
        if (!creator.send(gameCreateMsg(name, 4, settings))) return 0;
        Message reply;
        return creator.await(MSG_GAME_CREATE, reply) ? reply.id() : 0;
    }
    // Joins a game room; the answer and the room description are taken.
    static bool joinGameRoom(ZubClient& c, uint32_t roomId) {
        if (!c.sendStandard(MSG_GAME_JOIN, roomId)) return false;
        Message reply, info;
        return c.await(MSG_GAME_JOIN, reply) && reply.id() == roomId && c.await(MSG_GAME_INFO, info);
    }

    static int msSince(Clock::time_point t) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
    }
    // Ports are logged as signed 16-bit numbers.
    static std::string portText(uint16_t port) { return std::to_string(static_cast<short>(port)); }

    // The texts of a log's lines, without the date and time in front.
    std::vector<std::string> logTexts(const std::string& file) const {
        std::vector<std::string> texts;
        std::string all = readFile(file);
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find("\r\n", pos);
            if (end == std::string::npos) break;
            size_t mark = all.find(" > ", pos);
            texts.push_back(mark != std::string::npos && mark < end ? all.substr(mark + 3, end - mark - 3)
                                                                    : all.substr(pos, end - pos));
            pos = end + 2;
        }
        return texts;
    }
    // How many lines of the log have exactly this text, or begin with this prefix.
    int countLog(const std::string& file, const std::string& text) const {
        int n = 0;
        for (const auto& t : logTexts(file)) n += t == text;
        return n;
    }
    int countPrefix(const std::string& file, const std::string& prefix) const {
        int n = 0;
        for (const auto& t : logTexts(file)) n += t.rfind(prefix, 0) == 0;
        return n;
    }
    // Waits until the log has such a line.
    bool waitLog(const std::string& file, const std::string& text, int timeoutMs = 3000) const {
        return waitFor([&] { return countLog(file, text) > 0; }, timeoutMs);
    }
    bool waitPrefix(const std::string& file, const std::string& prefix, int timeoutMs = 3000) const {
        return waitFor([&] { return countPrefix(file, prefix) > 0; }, timeoutMs);
    }
    // The server's socket handle for this connection, from its accept line.
    int socketOf(const ZubClient& client) const {
        const std::string prefix =
            "Connection established from : 127.0.0.1 , " + portText(client.localPort()) + " on socket ";
        int found = -1;
        waitFor(
            [&] {
                for (const auto& t : logTexts("ryZubServerSocket.log"))
                    if (t.compare(0, prefix.size(), prefix) == 0) found = std::atoi(t.c_str() + prefix.size());
                return found >= 0;
            },
            3000);
        return found;
    }
    // Polls `done` every 10 ms until it holds or timeoutMs have passed.
    template <typename Done>
    static bool waitFor(Done done, int timeoutMs) {
        auto start = Clock::now();
        do {
            if (done()) return true;
            usleep(10000);
        } while (msSince(start) < timeoutMs);
        return false;
    }
    // Number of lines of `log` (a whole log file) that match the regular
    // expression `text` as a whole line after the date and time prefix.
    static int logLines(const std::string& log, const std::string& text) {
        std::regex line("\\d\\d/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d > " + text + "\r\n");
        return static_cast<int>(
            std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
    }

    ServerProcess server;
    TempFolder folder;
    std::string dir;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
};
