// The admin socket in process, on the fake clock: what needs time to pass.
#include <gtest/gtest.h>

#include "client/zubadmin.h"
#include "ops/admin.h"
#include "support/inprocess.h"

namespace {

// Fixture that starts the admin socket in this process on top of InProcess, so each test begins
// with it listening and with no connections; TearDown stops it before the base teardown, the
// reverse of SetUp's order.
class AdminInProcess : public InProcess {
protected:
    void SetUp() override {
        InProcess::SetUp();
        char error[512] = "";
        // ryAdminStart fills the error buffer on failure, and the assertion prints it.
        ASSERT_TRUE(ryAdminStart(ADMIN_SOCKET_DEFAULT, ADMIN_MODE_DEFAULT, error, sizeof error)) << error;
    }
    void TearDown() override {
        ryAdminStop();
        InProcess::TearDown();
    }
    // Loop passes of the admin socket alone, the clock standing still.
    static void service(int passes = 3) {
        for (int i = 0; i < passes; ++i) {
            // Each pass polls with a timeout of 1 and then lets the admin code handle what
            // arrived. Three passes give accept, read and reply room to finish without the clock
            // moving.
            rySocketPoll(1);
            ryAdminService();
        }
    }
};

TEST_F(AdminInProcess, SilentConnectionIsClosedAfterTheIdleTime) {
    AdminConnection quiet, busy;
    ASSERT_TRUE(quiet.connect(ADMIN_SOCKET_DEFAULT));
    ASSERT_TRUE(busy.connect(ADMIN_SOCKET_DEFAULT));
    service();
    ASSERT_EQ(ryAdminConnectionCount(), 2);

    // Both connections are now 1000 short of ADMIN_IDLE_MS since they connected.
    advance(ADMIN_IDLE_MS - 1000);
    ryClockAdvance();
    // A blank line is activity: the busy one starts its time again.
    ASSERT_TRUE(busy.sendRaw("\n", 1));
    service();
    AdminReply reply;
    ASSERT_TRUE(busy.readReply(reply, 1000));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(ryAdminConnectionCount(), 2);

    // Another 1000 brings quiet to exactly ADMIN_IDLE_MS of silence, and it is closed. Busy is
    // only 1000 into its restarted time and stays, so the limit takes effect at equality.
    advance(1000);
    ryClockAdvance();
    service();
    EXPECT_EQ(ryAdminConnectionCount(), 1);
    // The peer is first told why in an error reply, and only then is the stream ended.
    ASSERT_TRUE(quiet.readReply(reply, 1000));
    EXPECT_EQ(reply.error, "idle for too long");
    EXPECT_TRUE(quiet.closedWithin(1000));
    EXPECT_FALSE(busy.closedWithin(50));
}

TEST_F(AdminInProcess, StopRemovesOnlyItsOwnSocketFile) {
    ASSERT_TRUE(fileExists(ADMIN_SOCKET_DEFAULT));
    ryAdminStop();
    EXPECT_FALSE(fileExists(ADMIN_SOCKET_DEFAULT));

    // A file put in its place meanwhile is someone else's.
    char error[512] = "";
    ASSERT_TRUE(ryAdminStart(ADMIN_SOCKET_DEFAULT, ADMIN_MODE_DEFAULT, error, sizeof error)) << error;
    // The server's socket file is removed and an ordinary file is written at the same path.
    // ryAdminStop must then leave that file in place instead of unlinking the path blindly.
    ASSERT_EQ(unlink(ADMIN_SOCKET_DEFAULT), 0);
    writeFile(ADMIN_SOCKET_DEFAULT, "not ours\n");
    ryAdminStop();
    EXPECT_EQ(readFile(ADMIN_SOCKET_DEFAULT), "not ours\n");
}

TEST(AdminMode, OnlyOwnerAndGroupModesAreTaken) {
    struct Case {
        const char* text;
        bool valid;
        unsigned mode;
    };
    // Accepted: owner read-write with optional owner execute or group bits (0600, 0640, 0660,
    // 0700), and "600" still reads as octal. Refused: any other bit (0666, 0601), missing owner
    // read or write (0400, 0200), a non-octal digit, empty text, extra digits, hex, a sign or a
    // trailing space.
    const Case cases[] = {
        {"0600", true, 0600}, {"600", true, 0600},  {"0660", true, 0660},  {"0640", true, 0640},
        {"0700", true, 0700}, {"0666", false, 0},   {"0601", false, 0},    {"0400", false, 0},
        {"0200", false, 0},   {"0800", false, 0},   {"", false, 0},        {"06600", false, 0},
        {"0x180", false, 0},  {"-600", false, 0},   {"0600 ", false, 0},
    };
    for (const Case& c : cases) {
        unsigned mode = 0;
        EXPECT_EQ(ryAdminParseMode(c.text, &mode), c.valid) << c.text;
        // The parsed mode is compared only for accepted cases.
        if (c.valid) {
            EXPECT_EQ(mode, c.mode) << c.text;
        }
    }
}

}  // namespace
