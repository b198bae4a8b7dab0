// Messages that come in the same read as one whose handling cost the sender
// its connection: each is still counted, none is acted on.
#include <vector>

#include "chat/chat.h"
#include "clients/client.h"
#include "core/hooks.h"
#include "net/message.h"
#include "records/stats.h"
#include "support/inprocess.h"

namespace {

class SameRead : public InProcess {
protected:
    // Stands in for the record handler: the report costs its sender the
    // connection, as a failed send while handling it would.
    static inline Client* sender = nullptr;
    static inline int reports = 0;
    static void disconnectSender(const uint8_t*) {
        ++reports;
        ryClientDisconnect(sender);
    }
};

TEST_F(SameRead, MessagesAfterTheSendersDisconnectionAreCountedAndIgnored) {
    ASSERT_TRUE(startServerAndPass());
    ZubClient c;
    sender = login(c, "Gone");
    ASSERT_NE(sender, nullptr);
    reports = 0;
    rySetOnHighScores(disconnectSender);

    std::vector<uint8_t> bytes;
    for (auto msg : {buildMessage(MSG_HIGH_SCORES, 472, 0), buildMessage(MSG_PING, 12, 7), chatCreateMsg("Late"),
                     buildMessage(MSG_HIGH_SCORES, 472, 0)}) {
        msg = stamped(msg);
        bytes.insert(bytes.end(), msg.begin(), msg.end());
    }
    const uint32_t before = stats.tcpMessagesReceived;
    ASSERT_TRUE(c.sendRaw(bytes.data(), bytes.size()));
    for (int k = 0; k < 50 && stats.tcpMessagesReceived == before; ++k) {
        rySocketPoll(10);
        pass();
    }

    EXPECT_EQ(stats.tcpMessagesReceived, before + 4);
    EXPECT_EQ(reports, 1) << "the second report came after the disconnection";
    EXPECT_EQ(sender->clientState, CLIENT_DISCONNECTING);
    EXPECT_EQ(chatPool.usedCount, 0) << "the create after it was acted on";
    EXPECT_EQ(countLog(LOG_CHAT, "ERROR creating new chat room."), 0);
    // Neither the echo of the ping nor an answer to the create: the
    // connection just ends.
    Message m;
    EXPECT_FALSE(c.next(m, 300)) << "got type " << m.type();
    EXPECT_TRUE(c.closedWithin(500));
    rySetOnHighScores(nullptr);
}

}  // namespace
