// A real server binary on free loopback ports in a temporary folder, for
// end-to-end tests driven through the client library.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "client/zubclient.h"
#include "net/message.h"

class LiveServer : public ::testing::Test {
protected:
    // Extra configuration lines; override before start() or pass to it.
    bool start(const std::string& extraConfig = "", bool writeConfig = true) {
        char pattern[] = "/tmp/zubtest.XXXXXX";
        dir = mkdtemp(pattern);
        tcpPort = freePort(false);
        udpPort = freePort(true);
        return server.start(ZUB_SERVER_BINARY, dir, writeConfig ? testConfig(tcpPort, udpPort, extraConfig) : "",
                            tcpPort);
    }
    void TearDown() override {
        server.kill();
        if (!dir.empty() && !HasFailure()) std::system(("rm -rf " + dir).c_str());
    }
    std::string readFile(const std::string& name) const {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A client that has logged in under `name`; its login reply and the
    // room lists that follow it are consumed.
    LoginReply loginAs(ZubClient& client, const std::string& name, uint16_t udpPort = 0, uint16_t language = 0) {
        if (!client.connect(tcpPort)) return {};
        return client.login(name, udpPort, language);
    }

    ServerProcess server;
    std::string dir;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
};
