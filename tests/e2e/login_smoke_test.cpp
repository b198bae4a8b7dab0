/*
 * Logs one client in and shuts the server down, checking the fixed fields of the 44-byte reply,
 * the high-score room listed after it, and that the quit command reaches the client as a closing
 * notice before the server exits with status 0.
 */
#include "support/e2e.h"

TEST_F(LiveServer, LogsInAndQuits) {
    ASSERT_TRUE(start());
    ZubClient alice;
    LoginReply reply = loginAs(alice, "Alice", 5555, 2);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.name, "Alice");
    EXPECT_EQ(reply.clientId, 1u);
    EXPECT_EQ(reply.serverUdpPort, udpPort);
    EXPECT_EQ(reply.reply.length(), 44);
    EXPECT_EQ(reply.reply.u32(28), 9u);
    // The 2 given to loginAs comes back unchanged at offset 34.
    EXPECT_EQ(reply.reply.u16(34), 2);
    EXPECT_EQ(reply.reply.u32(36), 7000u);
    EXPECT_EQ(reply.reply.u16(40), 6);
    EXPECT_EQ(reply.reply.u16(42), 8);
    // The high-score room is listed right after the reply.
    Message list;
    ASSERT_TRUE(alice.await(MSG_CHAT_LIST, list));
    EXPECT_EQ(list.u32(12), 1u);
    EXPECT_EQ(list.text(16, 16), "High Scores");
    EXPECT_EQ(list.u32(144), 1u);
    EXPECT_EQ(list.u16(176), 256);

    ASSERT_TRUE(server.command("quit"));
    Message closing;
    EXPECT_TRUE(alice.await(MSG_SERVER_CLOSING, closing, 3000));
    EXPECT_EQ(server.wait(8000), 0);
}
