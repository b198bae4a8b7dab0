// The operator's side of an in-process server: running, with the content
// files its info chat rooms are tried with, and the configuration file as it
// was before the test.
#pragma once
#include <string>

#include "chat/infochat.h"
#include "support/inprocess.h"

class OperatorServer : public InProcess {
protected:
    void SetUp() override {
        InProcess::SetUp();
        ASSERT_TRUE(startServerAndPass());
        writeFile("news.txt", "First line\r\nSecond line\r\n");
        std::string many;  // one line more than a room holds
        for (int i = 0; i < 101; ++i) many += "line\n";
        writeFile("many.txt", many);
        configBefore = readFile("ZubServer.cfg");
    }

    std::string configBefore;
};
