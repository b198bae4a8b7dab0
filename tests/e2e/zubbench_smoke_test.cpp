// The load tool end to end: a short relay run of two rooms of four racers,
// through a real server and through the reference forwarder, counts every
// datagram it sent and every delivery it expected, and loses none.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/tool.h"

#ifdef ZUB_BENCH_BINARY
namespace {
struct SmokeCase {
    const char* name;
    const char* args;
    const char* target;
};

void PrintTo(const SmokeCase& c, std::ostream* os) { *os << c.name; }

class ZubBenchSmoke : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(ZubBenchSmoke, RelayRunCountsEveryDatagramAndLosesNone) {
    const SmokeCase& c = GetParam();
    int status = -1;
    std::string out = runZubBench(std::string("relay -n 8 -r 30 -d 1 ") + c.args, &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find(std::string("result relay target=") + c.target), std::string::npos) << out;
    // 8 clients x 30 per second x 1 s; each datagram is owed to the 3 others
    // of its room of four.
    EXPECT_EQ(resultField(out, "relay", "sent"), 240) << out;
    EXPECT_EQ(resultField(out, "relay", "expected"), 720) << out;
    EXPECT_EQ(resultField(out, "relay", "delivered"), 720) << out;
    EXPECT_EQ(resultField(out, "relay", "loss_pct"), 0) << out;
    EXPECT_GT(resultField(out, "relay", "p50_us"), 0) << out;
    EXPECT_NE(out.find("strays 0, not racing 0, alone 0"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Targets, ZubBenchSmoke,
                         ::testing::Values(SmokeCase{"Server", "--server " ZUB_SERVER_BINARY, "server"},
                                           SmokeCase{"Reference", "--reference", "reference"}),
                         [](const ::testing::TestParamInfo<SmokeCase>& info) { return info.param.name; });
}  // namespace
#endif
