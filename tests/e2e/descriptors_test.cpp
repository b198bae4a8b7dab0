// A server whose descriptor table runs full: more connections than
// descriptors. The extra connections are closed at once instead of being
// reported readable on every wait, the server stays nearly idle, players
// who are in keep being answered, and a login works again once the extra
// connections are gone.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "zubbench/measure.h"

namespace {

constexpr int DESCRIPTOR_LIMIT = 40;
constexpr int EXTRA_CONNECTIONS = 60;
// A server that spins uses the whole second; an idle one a few percent.
constexpr int64_t MAX_CPU_NS_PER_SECOND = 250'000'000;
// A room id nobody has: asking for its description is always answered.
constexpr uint32_t NO_SUCH_ROOM = 0xFFFFFFF0u;
const char* const EXHAUSTED_LINE =
    "!!! Out of descriptors !!! : No more socket descriptors are available. New connections are closed at once.";

class DescriptorExhaustion : public LiveServer {
protected:
    void TearDown() override {
        for (int fd : extras) close(fd);
        LiveServer::TearDown();
    }
    static bool answered(ZubClient& c) {
        Message reply;
        return c.sendStandard(MSG_GAME_INFO, NO_SUCH_ROOM) && c.await(MSG_GAME_INFO, reply, 2000) &&
               reply.id() == 0;
    }
    // A plain connection; the kernel completes it whether or not the server
    // accepts it.
    int connectRaw() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcpPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    std::vector<int> extras;
};

TEST_F(DescriptorExhaustion, ExtraConnectionsAreClosedAtOnceWithoutSpinningWhilePlayersAreServed) {
    server.limitDescriptors(DESCRIPTOR_LIMIT);
    ASSERT_TRUE(start());
    ZubClient alice, bob;
    ASSERT_TRUE(loginAs(alice, "Alice").ok);
    ASSERT_TRUE(loginAs(bob, "Bob").ok);

    for (int i = 0; i < EXTRA_CONNECTIONS; ++i) {
        int fd = connectRaw();
        ASSERT_GE(fd, 0) << i;
        extras.push_back(fd);
    }
    // Each extra connection hears at once from the server: the greeting of
    // a waiting connection while descriptors last, the close after that.
    int greeted = 0, closed = 0;
    for (int fd : extras) {
        pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 3000), 1) << "a connection left hanging";
        char byte;
        ssize_t n = recv(fd, &byte, 1, MSG_PEEK);
        (n > 0 ? greeted : closed)++;
    }
    EXPECT_GT(closed, 0);
    EXPECT_GT(greeted, 0);
    ASSERT_TRUE(waitLog("ryZubServerSocket.log", EXHAUSTED_LINE));

    // More connections keep coming while the table is full: still no spin.
    for (int i = 0; i < 10; ++i) {
        int fd = connectRaw();
        if (fd >= 0) extras.push_back(fd);
    }
    const int64_t cpuBefore = processCpuNs(server.pid());
    const int64_t wallBefore = monotonicNs();
    usleep(1000000);
    const int64_t cpuUsed = processCpuNs(server.pid()) - cpuBefore;
    const int64_t wall = monotonicNs() - wallBefore;
    ASSERT_GE(cpuBefore, 0);
    EXPECT_LT(cpuUsed * 1'000'000'000 / wall, MAX_CPU_NS_PER_SECOND) << "server CPU in ns over " << wall << " ns";

    EXPECT_TRUE(answered(alice));
    EXPECT_TRUE(answered(bob));
    EXPECT_EQ(countLog("ryZubServerSocket.log", EXHAUSTED_LINE), 1) << "one line per episode";

    // The extra connections gone, a new player gets in.
    for (int fd : extras) close(fd);
    extras.clear();
    bool in = waitFor(
        [&] {
            ZubClient carol;
            return loginAs(carol, "Carol").ok;
        },
        5000);
    EXPECT_TRUE(in);
    EXPECT_TRUE(answered(alice));
}

}  // namespace
