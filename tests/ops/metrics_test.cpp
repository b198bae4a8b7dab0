// The metrics endpoint's decisions without HTTP: the --metrics value, which
// page a request gets, the health answer; and a start on a port already
// taken.
#include "ops/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/inprocess.h"
#include "support/ports.h"

namespace {

// Each case gives the text, whether parsing must succeed and, on success, the dotted address and
// the port expected back. The rejects cover port 0, ports above 65535, empty, signed or non-digit
// ports, a missing part, names, short and IPv6 forms and an extra colon.
TEST(MetricsAddress, OnlyDottedIpv4AndAPortFrom1To65535) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"0.0.0.0:1", true, "0.0.0.0", 1},
        {"10.1.2.3:65535", true, "10.1.2.3", 65535}, {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},            {"127.0.0.1:99999999", false, "", 0},
        {"127.0.0.1:", false, "", 0},                 {"127.0.0.1", false, "", 0},
        {":9464", false, "", 0},                      {"127.0.0.1:94a4", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},               {"127.0.0.1:+80", false, "", 0},
        {"localhost:9464", false, "", 0},             {"127.1:9464", false, "", 0},
        {"256.0.0.1:9464", false, "", 0},             {"[::1]:9464", false, "", 0},
        {"", false, "", 0},                           {"127.0.0.1:9464:1", false, "", 0},
    };
    for (const Case& c : cases) {
        // Both outputs start at values that no accepting case expects, so a parse that reports
        // success without writing them fails the checks.
        uint32_t address = 0xdeadbeef;
        uint16_t port = 7;
        EXPECT_EQ(ryMetricsParseAddress(c.text, &address, &port), c.ok) << c.text;
        if (!c.ok) continue;
        char text[INET_ADDRSTRLEN];
        // The parsed value goes into in_addr unchanged, so inet_ntop printing the dotted text
        // shows that it is stored in network byte order.
        in_addr a{address};
        EXPECT_STREQ(inet_ntop(AF_INET, &a, text, sizeof text), c.address);
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(MetricsRoute, PathsAndMethods) {
    struct Case {
        const char* method;
        const char* path;
        MetricsPage page;
    };
    const Case cases[] = {
        {"GET", "/metrics", MetricsPage::Metrics},         {"HEAD", "/metrics", MetricsPage::Metrics},
        {"GET", "/healthz", MetricsPage::Health},          {"HEAD", "/healthz", MetricsPage::Health},
        {"POST", "/metrics", MetricsPage::MethodNotAllowed}, {"PUT", "/healthz", MetricsPage::MethodNotAllowed},
        {"DELETE", "/metrics", MetricsPage::MethodNotAllowed}, {"get", "/metrics", MetricsPage::MethodNotAllowed},
        {"GET", "/", MetricsPage::NotFound},               {"GET", "/metrics/", MetricsPage::NotFound},
        {"GET", "/Metrics", MetricsPage::NotFound},        {"POST", "/nope", MetricsPage::NotFound},
        {"GET", "", MetricsPage::NotFound},
    };
    // Case matters in both fields and the path must match exactly; an unserved path gives NotFound
    // whatever the method, as "POST /nope" shows.
    for (const Case& c : cases)
        EXPECT_EQ(ryMetricsRoute(c.method, c.path), c.page) << c.method << " " << c.path;
}

TEST(MetricsHealth, HealthyOnlyWithinASecondOfTheLastPass) {
    // The first argument is the present time and the second the end of the last pass, both in
    // nanoseconds. Less than a full second must have passed: last + 999999999 gives no reason,
    // while exactly last + 1 s gives one.
    const uint64_t second = 1000000000ull;
    const uint64_t last = 50 * second;
    EXPECT_EQ(ryMetricsUnhealthyReason(last, last), nullptr);
    EXPECT_EQ(ryMetricsUnhealthyReason(last + second - 1, last), nullptr);
    EXPECT_NE(ryMetricsUnhealthyReason(last + second, last), nullptr);
    EXPECT_NE(ryMetricsUnhealthyReason(last + 60 * second, last), nullptr);
    EXPECT_NE(ryMetricsUnhealthyReason(last, 0), nullptr) << "no pass has ended yet";
}

class MetricsStart : public InProcess {};

TEST_F(MetricsStart, APortAlreadyTakenFailsWithTheReasonOnTheErrorAndInTheLog) {
    uint16_t port = 0;
    // The socket held on loopback keeps this port busy, so the start below cannot bind it.
    int taken = holdTcpPort(INADDR_LOOPBACK, port);
    ASSERT_GE(taken, 0);

    // Starting from an empty string keeps the text checks well defined even if the failing start
    // writes nothing.
    char error[512] = "";
    EXPECT_FALSE(ryMetricsStart(htonl(INADDR_LOOPBACK), port, error, sizeof error));
    EXPECT_FALSE(ryMetricsRunning());
    const std::string expected = "ERROR: can't serve metrics on 127.0.0.1:" + std::to_string(port);
    // rfind at position 0 matches only a prefix, so the error must begin with the address and
    // port.
    EXPECT_EQ(std::string(error).rfind(expected, 0), 0u) << error;
    EXPECT_NE(std::string(error).find("Address already in use"), std::string::npos) << error;
    bool logged = false;
    // The socket log must hold the very same line, word for word.
    for (const auto& line : logTexts(LOG_SOCKET)) logged = logged || line == error;
    EXPECT_TRUE(logged);

    close(taken);
    // With the holder closed, the same port must now bind; one service call runs while the
    // endpoint is up, before it is stopped.
    ASSERT_TRUE(ryMetricsStart(htonl(INADDR_LOOPBACK), port, error, sizeof error)) << error;
    EXPECT_TRUE(ryMetricsRunning());
    ryMetricsService();
    ryMetricsStop();
    EXPECT_FALSE(ryMetricsRunning());
    ryMetricsStop();  // twice is harmless
}

}  // namespace
