// The load tool's chaos mode end to end: clients on fixed random walks through
// valid and invalid actions against the real server, which must come out
// alive, serve a fresh login, and show counters, room lists and record
// files that agree with what the clients left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/tool.h"

#ifdef ZUB_BENCH_BINARY
namespace {
struct ChaosCase {
    const char* name;
    const char* seed;
};

void PrintTo(const ChaosCase& c, std::ostream* os) { *os << c.name; }

class ZubBenchChaos : public ::testing::TestWithParam<ChaosCase> {};

TEST_P(ZubBenchChaos, ServerSurvivesAndItsCountsMatchTheClientsLeft) {
    const ChaosCase& c = GetParam();
    int status = -1;
    std::string out = runZubBench(std::string("chaos -n 32 -d 5 --seed ") + c.seed + " --server " ZUB_SERVER_BINARY, &status);
    // The verdict, with every check the tool can make on a server it started.
    ASSERT_NE(out.find(std::string("\nresult chaos ok=1 seed=") + c.seed + " "), std::string::npos) << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" status=checked restart=ok"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    // The walk reached the real states: races ran and datagrams were relayed
    // between racers; malformed input, bad datagrams and disconnects in the
    // middle of races were all sent.
    EXPECT_GT(resultField(out, "chaos", "races"), 0) << out;
    EXPECT_GT(resultField(out, "chaos", "racers"), resultField(out, "chaos", "races")) << out;
    EXPECT_GT(resultField(out, "chaos", "relayed"), 0) << out;
    EXPECT_GT(resultField(out, "chaos", "malformed"), 0) << out;
    EXPECT_GT(resultField(out, "chaos", "bad_datagrams"), 0) << out;
    EXPECT_GT(resultField(out, "chaos", "disconnects_racing"), 0) << out;
    EXPECT_GT(resultField(out, "chaos", "server_closes"), 0) << out;
    // The check looked at something: clients held, some of them in rooms.
    EXPECT_GT(resultField(out, "chaos", "held"), 0) << out;
    EXPECT_GT(resultField(out, "chaos", "members"), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZubBenchChaos,
                         ::testing::Values(ChaosCase{"Seed1", "1"}, ChaosCase{"Seed2", "2"}, ChaosCase{"Seed3", "3"}),
                         [](const ::testing::TestParamInfo<ChaosCase>& info) { return info.param.name; });

// A run that cannot start its server says so in its verdict and fails,
// rather than passing on nothing.
TEST(ZubBenchChaosVerdict, MissingServerIsAFailedRun) {
    int status = -1;
    std::string out = runZubBench("chaos -n 4 -d 1 --seed 9 --server /nonexistent/zubserver", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("result chaos ok=0 seed=9"), std::string::npos) << out;
}
}  // namespace
#endif
