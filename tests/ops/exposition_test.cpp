// The metrics text: the writer (families, escaping, cumulative histograms,
// a buffer that is too small) and the server's scrape body with known
// values in the records, read back through the test parser.
#include "ops/exposition.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/version.h"
#include "game/game.h"
#include "net/socket.h"
#include "ops/process.h"
#include "records/stats.h"
#include "client/exposition.h"
#include "support/inprocess.h"

namespace {

// Renders the whole scrape into one static 64 KiB buffer and copies out the n bytes written. A
// return of 0 means the body did not fit; that fails the test, but an empty string is still
// returned. Each call overwrites the same buffer, so the copy must be taken before the next
// render.
std::string render(const ProcessSample& process, uint64_t startNs = 1700000000123456789ull) {
    static char buffer[65536];
    size_t n = ryExpositionRender(buffer, sizeof buffer, process, startNs);
    EXPECT_GT(n, 0u) << "the scrape does not fit";
    return std::string(buffer, n);
}

// Marks all four process readings as present and gives each a value that the tests read back. For
// example, cpuNs 1500000000 shows as process_cpu_seconds_total 1.5, and residentBytes 4096 * 10
// shows as 40960.
ProcessSample knownProcess() {
    ProcessSample p{};
    p.haveCpu = p.haveMemory = p.haveOpenFds = p.haveMaxFds = true;
    p.cpuNs = 1500000000ull;
    p.residentBytes = 4096 * 10;
    p.virtualBytes = 4096 * 100;
    p.openFds = 12;
    p.maxFds = 1024;
    return p;
}

// Reads the text through the test parser. On failure, the parser's reason and the whole text go
// into the test message, and the possibly partial Exposition is still returned to the caller.
Exposition parsed(const std::string& text) {
    Exposition e;
    std::string why;
    EXPECT_TRUE(parseExposition(text, e, &why)) << why << "\n" << text;
    return e;
}

// Takes its set-up from InProcess. The tests below write straight into stats, socketLayer and
// gamePool, then render and parse the body.
class ScrapeBody : public InProcess {};

TEST_F(ScrapeBody, EveryFamilyHasHelpThenTypeAndCountersEndInTotal) {
    Exposition e = parsed(render(knownProcess()));
    // Thirty is a floor, so adding families never breaks this check, but losing many does.
    ASSERT_GE(e.families.size(), 30u);
    for (const auto& f : e.families) {
        EXPECT_TRUE(f.helpBeforeType) << f.name;
        EXPECT_FALSE(f.help.empty()) << f.name;
        EXPECT_FALSE(f.samples.empty()) << f.name;
        EXPECT_TRUE(f.name.rfind("zubserver_", 0) == 0 || f.name.rfind("process_", 0) == 0) << f.name;
        // A name of six characters or fewer never counts as ending in _total, which keeps compare
        // from starting before the name begins.
        bool total = f.name.size() > 6 && f.name.compare(f.name.size() - 6, 6, "_total") == 0;
        // Comparing the two booleans checks both ways: a counter without _total fails, and so does
        // a gauge or histogram whose name ends in _total.
        EXPECT_EQ(f.type == "counter", total) << f.name << " is a " << f.type;
    }
    for (const char* name : {"zubserver_players", "zubserver_logins_total", "zubserver_disconnects_total",
                             "zubserver_udp_dropped_datagrams_total", "zubserver_relay_latency_seconds",
                             "zubserver_tick_duration_seconds", "zubserver_build_info", "process_open_fds"})
        EXPECT_NE(e.family(name), nullptr) << name;
}

TEST_F(ScrapeBody, EachCounterShowsItsOwnRecord) {
    // A distinct value in each source, so that a family read from the wrong
    // field shows.
    struct Source {
        const char* name;
        void (*set)(uint64_t);
    };
    // Captureless lambdas convert to plain function pointers. The casts narrow to the uint32_t
    // fields, which the values from 1000 to 1015 fit.
    const Source sources[] = {
        {"zubserver_connections_accepted_total", [](uint64_t v) { stats.connectionsAccepted = v; }},
        {"zubserver_logins_total", [](uint64_t v) { stats.connectionsTotal = static_cast<uint32_t>(v); }},
        {"zubserver_tcp_received_messages_total", [](uint64_t v) { stats.tcpMessagesReceived = static_cast<uint32_t>(v); }},
        {"zubserver_tcp_sent_messages_total", [](uint64_t v) { socketLayer.tcpMessagesSent = static_cast<uint32_t>(v); }},
        {"zubserver_tcp_received_bytes_total", [](uint64_t v) { socketLayer.tcpBytesReceived = v << 20; }},
        {"zubserver_tcp_sent_bytes_total", [](uint64_t v) { socketLayer.tcpBytesSent = v; }},
        {"zubserver_udp_received_datagrams_total", [](uint64_t v) { socketLayer.datagramsReceived = v; }},
        {"zubserver_udp_received_messages_total", [](uint64_t v) { stats.udpMessagesReceived = static_cast<uint32_t>(v); }},
        {"zubserver_udp_sent_messages_total", [](uint64_t v) { socketLayer.udpMessagesSent = static_cast<uint32_t>(v); }},
        {"zubserver_udp_relayed_datagrams_total", [](uint64_t v) { stats.relayedCopies = v; }},
        {"zubserver_races_started_total", [](uint64_t v) { stats.racesStarted = v; }},
        {"zubserver_races_finished_total", [](uint64_t v) { stats.racesFinished = v; }},
        {"zubserver_race_records_total", [](uint64_t v) { stats.raceRecords = v; }},
        {"zubserver_lap_records_total", [](uint64_t v) { stats.lapRecords = v; }},
        {"zubserver_file_write_failures_total", [](uint64_t v) { stats.fileWriteFailures = static_cast<uint32_t>(v); }},
        {"zubserver_players", [](uint64_t v) { stats.connectionsCurrent = static_cast<uint32_t>(v); }},
    };
    uint64_t value = 1000;
    // Gives each source its own value in table order: connections_accepted gets 1000, logins 1001,
    // and so on up to players at 1015.
    for (const Source& s : sources) s.set(value++);
    Exposition e = parsed(render(knownProcess()));
    // Restarts the same sequence, so each family is checked against the value its setter received.
    value = 1000;
    for (const Source& s : sources) {
        // The byte count is set past 32 bits.
        double expected = std::string(s.name) == "zubserver_tcp_received_bytes_total"
                              ? static_cast<double>(value << 20)
                              : static_cast<double>(value);
        // An exact double comparison holds here, because every integer below 2^53 converts without
        // rounding.
        EXPECT_EQ(e.value(s.name), expected) << s.name;
        ++value;
    }
    // No source in the table sets this family, yet it still renders, at zero.
    EXPECT_EQ(e.value("zubserver_descriptor_exhaustions_total"), 0);
}

TEST_F(ScrapeBody, CountsPerCauseShowUnderTheirLabels) {
    // The values 1, 2 and 4 are distinct, so a reason label attached to the wrong field shows as a
    // wrong number.
    stats.refusedServerFull = 1;
    stats.refusedWaitingFull = 2;
    stats.refusedBanned = 4;
    // The bases 100, 200 and 300 plus the index give every slot its own value; a label bound to
    // the wrong index is off by the difference.
    for (int i = 0; i < LOGIN_REFUSALS; ++i) stats.loginsRefused[i] = 100 + i;
    for (int i = 0; i < DISCONNECT_CAUSES; ++i) stats.disconnects[i] = 200 + i;
    for (int i = 0; i < DATAGRAM_DROPS; ++i) stats.datagramsDropped[i] = 300 + i;
    // These three socket-layer counts land in the same family as stats.datagramsDropped, under
    // their own reasons; that is why the family has DATAGRAM_DROPS + 3 samples.
    socketLayer.datagramsOversize = 41;
    socketLayer.datagramsBadLength = 42;
    socketLayer.datagramsBadChecksum = 43;

    Exposition e = parsed(render(knownProcess()));
    EXPECT_EQ(e.value("zubserver_connections_refused_total", {{"reason", "server_full"}}), 1);
    EXPECT_EQ(e.value("zubserver_connections_refused_total", {{"reason", "waiting_full"}}), 2);
    EXPECT_EQ(e.value("zubserver_connections_refused_total", {{"reason", "banned"}}), 4);
    for (int i = 0; i < LOGIN_REFUSALS; ++i)
        EXPECT_EQ(e.value("zubserver_logins_refused_total", {{"reason", LOGIN_REFUSAL_LABELS[i]}}), 100 + i);
    for (int i = 0; i < DISCONNECT_CAUSES; ++i)
        EXPECT_EQ(e.value("zubserver_disconnects_total", {{"cause", DISCONNECT_CAUSE_LABELS[i]}}), 200 + i);
    for (int i = 0; i < DATAGRAM_DROPS; ++i)
        EXPECT_EQ(e.value("zubserver_udp_dropped_datagrams_total", {{"reason", DATAGRAM_DROP_LABELS[i]}}), 300 + i);
    // The labels an operator's queries are written against.
    EXPECT_EQ(e.value("zubserver_disconnects_total", {{"cause", "udp_timeout"}}), 200 + DISCONNECT_TIMEOUT_UDP);
    EXPECT_EQ(e.value("zubserver_logins_refused_total", {{"reason", "name_taken"}}),
              100 + LOGIN_REFUSED_NAME_TAKEN);
    EXPECT_EQ(e.value("zubserver_udp_dropped_datagrams_total", {{"reason", "wrong_source"}}),
              300 + DROP_WRONG_SOURCE);
    EXPECT_EQ(e.value("zubserver_udp_dropped_datagrams_total", {{"reason", "oversize"}}), 41);
    EXPECT_EQ(e.value("zubserver_udp_dropped_datagrams_total", {{"reason", "bad_length"}}), 42);
    EXPECT_EQ(e.value("zubserver_udp_dropped_datagrams_total", {{"reason", "bad_checksum"}}), 43);
    EXPECT_EQ(e.family("zubserver_udp_dropped_datagrams_total")->samples.size(), DATAGRAM_DROPS + 3u);
    // The build info carries the version as a label, and its value is always 1.
    EXPECT_EQ(e.value("zubserver_build_info", {{"version", SERVER_VERSION}}), 1);
    // The test never sets this value, so it shows the default.
    EXPECT_EQ(e.value("zubserver_udp_timeout_enabled"), 1) << "on by default";
    // The default startNs, 1700000000123456789, becomes seconds with a fraction. EXPECT_DOUBLE_EQ
    // allows a few units of rounding, because a double cannot hold all nineteen digits.
    EXPECT_DOUBLE_EQ(e.value("process_start_time_seconds"), 1700000000.123456789);
    // The 1500000000 ns from knownProcess become 1.5 seconds.
    EXPECT_EQ(e.value("process_cpu_seconds_total"), 1.5);
    EXPECT_EQ(e.value("process_resident_memory_bytes"), 40960);
    EXPECT_EQ(e.value("process_open_fds"), 12);
    EXPECT_EQ(e.value("process_max_fds"), 1024);
}

TEST_F(ScrapeBody, GameRoomsAreCountedByStateAndTheRunningOnesMembersAreRacers) {
    // A pool of eight has room for the five rooms added below.
    ASSERT_TRUE(ryGamePoolCreate(8));
    // Room counts by state: choosing 1, running 2, results 1, loading 1. Only the running rooms'
    // members, 2 + 3, make the 5 racers.
    const uint8_t states[] = {ROOM_CHOOSING, ROOM_RUNNING, ROOM_RUNNING, ROOM_RESULTS, ROOM_LOADING};
    const uint8_t members[] = {4, 2, 3, 1, 2};
    for (int i = 0; i < 5; ++i) {
        // The names room0 to room4 are distinct, so each add gives a new slot; its fields are then
        // set by hand.
        auto* room = reinterpret_cast<GameRoom*>(ryPoolAdd(&gamePool, ("room" + std::to_string(i)).c_str()));
        ASSERT_NE(room, nullptr);
        room->roomState = states[i];
        room->memberCount = members[i];
    }
    Exposition e = parsed(render(knownProcess()));
    EXPECT_EQ(e.value("zubserver_rooms", {{"kind", "game"}}), 5);
    EXPECT_EQ(e.value("zubserver_game_rooms", {{"state", "choosing"}}), 1);
    EXPECT_EQ(e.value("zubserver_game_rooms", {{"state", "loading"}}), 1);
    EXPECT_EQ(e.value("zubserver_game_rooms", {{"state", "running"}}), 2);
    EXPECT_EQ(e.value("zubserver_game_rooms", {{"state", "results"}}), 1);
    EXPECT_EQ(e.value("zubserver_racers"), 5);
}

TEST_F(ScrapeBody, HistogramBucketsAreCumulativeAndInfEqualsCount) {
    // In seconds these are 0.000005, 0.00003 twice, 0.002 and 0.2. Their sum is 0.202065, as
    // checked below.
    for (uint64_t ns : {5000ull, 30000ull, 30000ull, 2000000ull, 200000000ull})
        ryHistogramObserve(&stats.relayLatency, ns);
    Exposition e = parsed(render(knownProcess()));
    const ExpoFamily* f = e.family("zubserver_relay_latency_seconds");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, "histogram");
    // Both start at 0, so the first bound must be above zero and each count can be no lower than
    // the one before it.
    double previous = 0, previousLe = 0;
    int buckets = 0;
    for (const auto& s : f->samples) {
        if (s.name != "zubserver_relay_latency_seconds_bucket") continue;
        ++buckets;
        // The bound "+Inf" maps to infinity; every other bound is read as a decimal number.
        double le = s.labels.at("le") == "+Inf" ? INFINITY : std::strtod(s.labels.at("le").c_str(), nullptr);
        EXPECT_GT(le, previousLe);
        EXPECT_GE(s.value, previous) << "le=" << s.labels.at("le");
        previous = s.value;
        previousLe = le;
    }
    // Every finite bound has a bucket, plus one for +Inf.
    EXPECT_EQ(buckets, HISTOGRAM_BOUNDS + 1);
    // Cumulative counts: 5 µs is the only value at or below 0.00001 (1). The 0.000025 bucket is
    // still 1. The two 30 µs values raise 0.00005 to 3. The 2 ms value raises 0.0025 to 4. The 0.1
    // bucket stays 4, and 0.2 s reaches only +Inf, giving 5, which equals the count.
    EXPECT_EQ(e.value("zubserver_relay_latency_seconds_bucket", {{"le", "0.00001"}}), 1);
    EXPECT_EQ(e.value("zubserver_relay_latency_seconds_bucket", {{"le", "0.000025"}}), 1);
    EXPECT_EQ(e.value("zubserver_relay_latency_seconds_bucket", {{"le", "0.00005"}}), 3);
    EXPECT_EQ(e.value("zubserver_relay_latency_seconds_bucket", {{"le", "0.0025"}}), 4);
    EXPECT_EQ(e.value("zubserver_relay_latency_seconds_bucket", {{"le", "0.1"}}), 4);
    EXPECT_EQ(e.value("zubserver_relay_latency_seconds_bucket", {{"le", "+Inf"}}), 5);
    EXPECT_EQ(e.value("zubserver_relay_latency_seconds_count"), 5);
    EXPECT_DOUBLE_EQ(e.value("zubserver_relay_latency_seconds_sum"), 0.202065);
    // A histogram with no observations still renders, with a count of zero.
    EXPECT_EQ(e.value("zubserver_tick_duration_seconds_count"), 0);
}

TEST_F(ScrapeBody, ProcessValuesThatCouldNotBeReadAreLeftOut) {
    // Every have flag is false, so each reading is treated as unavailable.
    ProcessSample none{};
    Exposition e = parsed(render(none));
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_open_fds", "process_max_fds"})
        EXPECT_EQ(e.family(name), nullptr) << name;
    // The start time comes from the startNs argument rather than from the sample, so it is written
    // even when nothing was read.
    EXPECT_NE(e.family("process_start_time_seconds"), nullptr);
}

TEST(ProcessSample, ReadsThisProcess) {
    ProcessSample p;
    ryProcessSample(&p);
    // Reads the real test process, so all four readings must work on the host that runs the tests.
    ASSERT_TRUE(p.haveCpu && p.haveMemory && p.haveOpenFds && p.haveMaxFds);
    EXPECT_GT(p.cpuNs, 0u);
    EXPECT_GT(p.residentBytes, 0u);
    EXPECT_GE(p.virtualBytes, p.residentBytes);
    EXPECT_GE(p.openFds, 3u) << "standard input, output and error at least";
    EXPECT_GE(p.maxFds, p.openFds);
    // A descriptor opened shows in the next reading.
    FILE* extra = fopen("/dev/null", "r");
    ASSERT_NE(extra, nullptr);
    ProcessSample q;
    ryProcessSample(&q);
    fclose(extra);
    EXPECT_EQ(q.openFds, p.openFds + 1);
    // Kernels that do not give the count as the folder's size are read
    // entry by entry; both ways agree.
    uint64_t listed = 0;
    // Counts by listing the entries one by one. With the extra descriptor closed again, the count
    // must match the first reading.
    ASSERT_TRUE(ryProcessCountOpenFdsListed(&listed));
    EXPECT_EQ(listed, p.openFds);
}

TEST(ExpositionWriter, LabelValuesAreEscapedAndReadBack) {
    char buffer[512];
    ExpositionWriter w;
    // Writes run from Begin through family and sample calls to End, and End returns the length
    // written.
    ryExpoBegin(w, buffer, sizeof buffer);
    ryExpoFamily(w, "x_total", "counter", "Test.");
    // The label value holds a quote, a backslash and a newline, which the writer must escape.
    ryExpoSample(w, "x_total", "what", "a\"b\\c\nd", 7);
    // Takes nanoseconds, so 2500000000 is written as 2.5.
    ryExpoSampleSeconds(w, "x_total", "what", "plain", 2500000000ull);
    size_t n = ryExpoEnd(w);
    ASSERT_GT(n, 0u);
    std::string text(buffer, n);
    // In the written text the value reads a\"b\\c\nd: each quote and backslash gets a backslash,
    // and the newline becomes \n.
    EXPECT_NE(text.find("x_total{what=\"a\\\"b\\\\c\\nd\"} 7\n"), std::string::npos) << text;
    Exposition e = parsed(text);
    // The parser undoes the escaping and matches the original bytes.
    EXPECT_EQ(e.value("x_total", {{"what", "a\"b\\c\nd"}}), 7);
    EXPECT_EQ(e.value("x_total", {{"what", "plain"}}), 2.5);
}

TEST(ExpositionWriter, ABufferTooSmallGivesZeroAndIsNeverOverrun) {
    char full[65536];
    ProcessSample p = knownProcess();
    // Uses a fixed startNs of 1, so every render below is the same length as this one.
    size_t whole = ryExpositionRender(full, sizeof full, p, 1);
    ASSERT_GT(whole, 0u);
    // The 64 spare bytes past the largest size tried let the loop catch writes beyond the size
    // given.
    std::vector<char> buffer(whole + 64);
    // Only whole + 1 fits. At size whole, the text fills the buffer with no byte left for the
    // terminating zero.
    for (size_t size : {size_t{0}, size_t{1}, size_t{10}, whole / 2, whole - 1, whole, whole + 1}) {
        // The 'Z' fill marks each byte that the render must not touch.
        std::memset(buffer.data(), 'Z', buffer.size());
        size_t n = ryExpositionRender(buffer.data(), size, p, 1);
        // The terminating zero needs a byte of its own.
        EXPECT_EQ(n, size > whole ? whole : 0u) << "size " << size;
        // Bytes below size may be written even when the render fails; only the bytes from size on
        // must keep their 'Z'.
        for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'Z') << "size " << size << " at " << i;
    }
}

TEST(ExpositionParser, RefusesMalformedText) {
    const char* bad[] = {
        "x 1",                                            // no final line break
        "# TYPE x gauge\nx{a=\"1\" 2\n",                  // unterminated label set
        "# TYPE x gauge\nx{a=1} 2\n",                     // unquoted label value
        "# TYPE x gauge\nx{a=\"1\"b=\"2\"} 2\n",          // no comma
        "# TYPE x gauge\nx{a=\"\\q\"} 2\n",               // bad escape
        "# TYPE x gauge\nx one\n",                        // bad value
        "# TYPE x gauge\nx\n",                            // no value
        "# TYPE x gauge\n9x 1\n",                         // bad name
        "# TYPE x gauge\nx 1\nx 2\n",                     // series twice
        "# TYPE x gauge\ny 1\n",                          // outside its family
        "y 1\n",                                          // no family at all
        "# TYPE x gauge\nx 1\n# TYPE x gauge\n",          // declared twice
        "# TYPE x gauge\n# TYPE y counter\ny 1\n# HELP x late\n",  // family reopened
        "# TYPE x widget\nx 1\n",                         // unknown type
        "# TYPE x histogram\nx 1\n",                      // a histogram has no bare sample
        "# TYPE x gauge\nx 1\r\n",                        // carriage return
    };
    for (const char* text : bad) {
        Exposition e;
        std::string why;
        // Each malformed text must be refused and must come with a reason.
        EXPECT_FALSE(parseExposition(text, e, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
    Exposition e;
    std::string why;
    // Shows what the parser accepts: a trailing comma in a label set, an exponent, a timestamp, a
    // plain comment, a blank line, and a histogram made only of a bucket, a sum and a count.
    ASSERT_TRUE(parseExposition("# HELP x A gauge.\n# TYPE x gauge\nx{a=\"1\",b=\"2\",} 2.5e3 1700000000\n"
                                "# some comment\n\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 3\nh_sum 1\nh_count 3\n",
                                e, &why))
        << why;
    // 2.5e3 reads as 2500.
    EXPECT_EQ(e.value("x", {{"a", "1"}, {"b", "2"}}), 2500);
    EXPECT_EQ(e.value("h_bucket", {{"le", "+Inf"}}), 3);
    // Asking for x with no labels gives NaN, because the only series of x carries labels.
    EXPECT_TRUE(std::isnan(e.value("x")));
}

}  // namespace
