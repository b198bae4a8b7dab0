/*
 * Renders the server's metrics as Prometheus text exposition into a buffer the caller owns.
 * ryExpositionRender opens one writer over that buffer and writes the server families first:
 * gauges from the pools and tables, counters from the statistics and socket-layer records,
 * per-cause counters labelled from the three tables below, two duration histograms and the build
 * info. The process families follow. Every append goes through that one writer, which writes
 * nothing more once something did not fit, and ryExpoEnd then returns 0 rather than a cut-off
 * text. Durations are kept in nanoseconds and printed as exact decimal seconds by secondsText.
 */
#include "ops/exposition.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "chat/chat.h"
#include "chat/infochat.h"
#include "clients/waiting.h"
#include "core/server.h"
#include "core/version.h"
#include "game/game.h"
#include "game/race.h"
#include "net/socket.h"
#include "ops/admin.h"
#include "ops/bans.h"
#include "ops/text.h"

// Labels pair with stats.loginsRefused by position, through counterByCause, so entry i names the
// counter at index i. Reordering either side mislabels the samples without any error.
const char* const LOGIN_REFUSAL_LABELS[LOGIN_REFUSALS] = {"bad_version", "bad_request", "name_taken",
                                                          "socket_setup"};
// Paired by position with stats.disconnects, in the order of the disconnect causes.
const char* const DISCONNECT_CAUSE_LABELS[DISCONNECT_CAUSES] = {
    "peer_closed",  "read_error",    "bad_stream",   "output_overflow", "send_error",
    "ping_timeout", "login_timeout", "ping_late",    "udp_timeout",     "kicked"};
// Paired by position with stats.datagramsDropped. The socket layer's oversize, bad_length and
// bad_checksum drops are not in this table; renderServer appends them by hand to the same family.
const char* const DATAGRAM_DROP_LABELS[DATAGRAM_DROPS] = {"unknown_client", "wrong_source", "stale_race",
                                                          "not_racing", "race_alone"};
// A new cause without its label would leave a hole in the table.
static_assert(sizeof LOGIN_REFUSAL_LABELS / sizeof *LOGIN_REFUSAL_LABELS == LOGIN_REFUSALS);
static_assert(sizeof DISCONNECT_CAUSE_LABELS / sizeof *DISCONNECT_CAUSE_LABELS == DISCONNECT_CAUSES);
static_assert(sizeof DATAGRAM_DROP_LABELS / sizeof *DATAGRAM_DROP_LABELS == DATAGRAM_DROPS);

namespace {
// A single character goes through the formatted append so that it is held to the same overflow
// rule as every other write.
void appendByte(ExpositionWriter& w, char c) { ryTextAppend(w, "%c", c); }

// Nanoseconds as decimal seconds, exact, without trailing zeros: "0.00001",
// "2.5", "3".
const char* secondsText(uint64_t ns, char (&text)[32]) {
    // Prints the whole seconds, a dot and exactly nine digits of the remainder, then trims the
    // result. For example, 2500000000 ns gives "2.500000000" and then "2.5", and 3000000000 ns
    // gives "3.000000000", then "3." and then "3". Even the largest uint64_t takes only 22 bytes
    // with its terminator, so 32 is enough.
    snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / 1000000000ull),
             static_cast<unsigned long long>(ns % 1000000000ull));
    size_t n = strlen(text);
    while (text[n - 1] == '0') text[--n] = 0;
    // A bare dot is left when all nine fraction digits were zero; removing it leaves an integer,
    // so 0 ns prints "0".
    if (text[n - 1] == '.') text[--n] = 0;
    return text;
}

// name, then {label="value"} with the value escaped as the format asks.
void appendSeries(ExpositionWriter& w, const char* name, const char* label, const char* value) {
    ryTextAppend(w, "%s", name);
    // Without a label the series is just the name, and the label value is not read, so callers
    // pass nullptr for both.
    if (!label) return;
    ryTextAppend(w, "{%s=\"", label);
    // Backslash and double quote get a backslash in front, and a newline becomes the two
    // characters \n; every other byte is copied as it is. For example, the value a"b is written as
    // a\"b.
    for (const char* p = value; *p; ++p) {
        if (*p == '\\' || *p == '"') {
            appendByte(w, '\\');
            appendByte(w, *p);
        } else if (*p == '\n') {
            ryTextAppend(w, "\\n");
        } else {
            appendByte(w, *p);
        }
    }
    ryTextAppend(w, "\"}");
}
}  // namespace

void ryExpoBegin(ExpositionWriter& w, char* buffer, size_t size) {
    // A zero size skips ryTextOut, and the writer is built by hand with nothing written and no
    // room, so ryExpoEnd reports 0.
    w = size > 0 ? ryTextOut(buffer, size) : TextOut{buffer, 0, 0, true};
}

void ryExpoFamily(ExpositionWriter& w, const char* name, const char* type, const char* help) {
    // Each family must be opened once, with HELP before TYPE, ahead of its samples. The help text
    // is written as given, without escaping.
    ryTextAppend(w, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void ryExpoSample(ExpositionWriter& w, const char* name, const char* label, const char* labelValue, uint64_t value) {
    appendSeries(w, name, label, labelValue);
    // The value is written as an unsigned decimal after one space, which ends the sample line.
    ryTextAppend(w, " %llu\n", static_cast<unsigned long long>(value));
}

void ryExpoSampleSeconds(ExpositionWriter& w, const char* name, const char* label, const char* labelValue,
                         uint64_t ns) {
    char text[32];
    appendSeries(w, name, label, labelValue);
    ryTextAppend(w, " %s\n", secondsText(ns, text));
}

// The in-memory buckets count each bound's own samples, and the running sum makes every le line
// cumulative. For example, bucket counts 3, 0, 2 print as 3, 3, 5. Samples above the last bound
// show up only in the +Inf line, which is h.count.
void ryExpoHistogram(ExpositionWriter& w, const char* name, const char* help, const DurationHistogram& h) {
    ryExpoFamily(w, name, "histogram", help);
    uint64_t cumulative = 0;
    char le[32];
    for (int i = 0; i < HISTOGRAM_BOUNDS; ++i) {
        cumulative += h.buckets[i];
        ryTextAppend(w, "%s_bucket{le=\"%s\"} %llu\n", name, secondsText(HISTOGRAM_BOUNDS_NS[i], le),
               static_cast<unsigned long long>(cumulative));
    }
    // +Inf is the count itself, so the two never disagree.
    ryTextAppend(w, "%s_bucket{le=\"+Inf\"} %llu\n", name, static_cast<unsigned long long>(h.count));
    // The le buffer can be reused for the sum because each secondsText result has already been
    // written before the next call overwrites it.
    ryTextAppend(w, "%s_sum %s\n", name, secondsText(h.sumNs, le));
    ryTextAppend(w, "%s_count %llu\n", name, static_cast<unsigned long long>(h.count));
}

// Returns 0 rather than a partial text when anything overflowed, even if only the last line failed
// to fit.
size_t ryExpoEnd(const ExpositionWriter& w) { return w.overflow ? 0 : w.length; }

namespace {
// A family with its single unlabelled sample.
void gauge(ExpositionWriter& w, const char* name, const char* help, uint64_t value) {
    ryExpoFamily(w, name, "gauge", help);
    ryExpoSample(w, name, nullptr, nullptr, value);
}
// The same shape as gauge, with the counter type.
void counter(ExpositionWriter& w, const char* name, const char* help, uint64_t value) {
    ryExpoFamily(w, name, "counter", help);
    ryExpoSample(w, name, nullptr, nullptr, value);
}
// Sample i carries labels[i] and values[i] for every i below count, so both arrays must hold at
// least count entries.
void counterByCause(ExpositionWriter& w, const char* name, const char* help, const char* label,
                    const char* const* labels, const uint64_t* values, int count) {
    ryExpoFamily(w, name, "counter", help);
    for (int i = 0; i < count; ++i) ryExpoSample(w, name, label, labels[i], values[i]);
}

// Counters without labels, each read from the one record that counts it.
struct PlainCounter {
    const char* name;
    const char* help;
    uint64_t (*read)();
};
// The counters are written in table order. The uint64_t{...} form widens the narrower fields, and
// its brace syntax would refuse a narrowing conversion at compile time.
const PlainCounter PLAIN_COUNTERS[] = {
    {"zubserver_connections_accepted_total", "TCP connections taken into the waiting table.",
     [] { return stats.connectionsAccepted; }},
    {"zubserver_logins_total", "Logins accepted.", [] { return uint64_t{stats.connectionsTotal}; }},
    {"zubserver_tcp_received_messages_total", "TCP messages received from players.",
     [] { return uint64_t{stats.tcpMessagesReceived}; }},
    {"zubserver_tcp_sent_messages_total", "TCP messages sent.", [] { return uint64_t{socketLayer.tcpMessagesSent}; }},
    {"zubserver_tcp_received_bytes_total", "TCP bytes received.", [] { return socketLayer.tcpBytesReceived; }},
    {"zubserver_tcp_sent_bytes_total", "TCP bytes the kernel took.", [] { return socketLayer.tcpBytesSent; }},
    {"zubserver_udp_received_datagrams_total", "UDP datagrams received.",
     [] { return socketLayer.datagramsReceived; }},
    {"zubserver_udp_received_messages_total", "Messages received in UDP datagrams.",
     [] { return uint64_t{stats.udpMessagesReceived}; }},
    {"zubserver_udp_sent_messages_total", "UDP messages sent.", [] { return uint64_t{socketLayer.udpMessagesSent}; }},
    {"zubserver_udp_relayed_datagrams_total", "Copies of racers' datagrams passed on to other racers.",
     [] { return stats.relayedCopies; }},
    {"zubserver_races_started_total", "Races started.", [] { return stats.racesStarted; }},
    {"zubserver_races_finished_total", "Races finished.", [] { return stats.racesFinished; }},
    {"zubserver_race_records_total", "New best race times set.", [] { return stats.raceRecords; }},
    {"zubserver_lap_records_total", "New best laps set.", [] { return stats.lapRecords; }},
    {"zubserver_file_write_failures_total", "Record, report and statistics files that could not be written.",
     [] { return uint64_t{stats.fileWriteFailures}; }},
    {"zubserver_descriptor_exhaustions_total", "Times the descriptor table was full when a connection came in.",
     [] { return uint64_t{rySocketDescriptorExhaustions()}; }},
};

// Writes the families in a fixed order: current gauges, plain counters, per-reason counters,
// histograms and then build info. The order matters only for how the text reads.
void renderServer(ExpositionWriter& w) {
    gauge(w, "zubserver_players", "Players logged in.", stats.connectionsCurrent);
    gauge(w, "zubserver_waiting_connections", "Connections accepted that have not logged in yet.",
          static_cast<uint64_t>(waitingCount));

    ryExpoFamily(w, "zubserver_rooms", "gauge", "Rooms open, by kind.");
    ryExpoSample(w, "zubserver_rooms", "kind", "chat", static_cast<uint64_t>(chatPool.usedCount));
    ryExpoSample(w, "zubserver_rooms", "kind", "game", static_cast<uint64_t>(gamePool.usedCount));
    ryExpoSample(w, "zubserver_rooms", "kind", "info", static_cast<uint64_t>(ryInfoChatCount()));

    static const char* const STATE_LABELS[] = {"choosing", "loading", "running", "results"};
    uint64_t byState[4] = {};
    uint64_t racers = 0;
    // Each used slot in the game pool's list is read as a GameRoom. A single walk fills both the
    // per-state counts and the racer total.
    for (SlotHeader* s = gamePool.firstUsed; s; s = s->nextSlot) {
        auto* room = reinterpret_cast<const GameRoom*>(s);
        // States of 4 or more are left out of the per-state counts instead of indexing past
        // byState. Racers are counted only in running rooms, so loading or results rooms add none.
        if (room->roomState < 4) byState[room->roomState]++;
        if (room->roomState == ROOM_RUNNING) racers += room->memberCount;
    }
    ryExpoFamily(w, "zubserver_game_rooms", "gauge", "Game rooms, by state.");
    for (int i = 0; i < 4; ++i) ryExpoSample(w, "zubserver_game_rooms", "state", STATE_LABELS[i], byState[i]);
    gauge(w, "zubserver_racers", "Players in game rooms whose race is running.", racers);
    gauge(w, "zubserver_admin_connections", "Connections to the admin socket.",
          static_cast<uint64_t>(ryAdminConnectionCount()));
    gauge(w, "zubserver_bans_in_force", "Bans in force.", static_cast<uint64_t>(ryBanCountInForce()));
    // loopRate is reported as it stands; the rate is not computed here.
    gauge(w, "zubserver_loop_passes_per_second", "Loop passes per second, measured over the last pass.", loopRate);
    gauge(w, "zubserver_udp_timeout_enabled", "1 while racers who stop sending datagrams are disconnected.",
          ryGameUdpTimeout() != 0 ? 1 : 0);

    for (const PlainCounter& c : PLAIN_COUNTERS) counter(w, c.name, c.help, c.read());
    // The three refusal reasons live in separate stats fields, not in an array, so this family is
    // written sample by sample.
    ryExpoFamily(w, "zubserver_connections_refused_total", "counter", "TCP connections refused, by reason.");
    ryExpoSample(w, "zubserver_connections_refused_total", "reason", "server_full", stats.refusedServerFull);
    ryExpoSample(w, "zubserver_connections_refused_total", "reason", "waiting_full", stats.refusedWaitingFull);
    ryExpoSample(w, "zubserver_connections_refused_total", "reason", "banned", stats.refusedBanned);
    counterByCause(w, "zubserver_logins_refused_total", "Login requests refused, by reason.", "reason",
                   LOGIN_REFUSAL_LABELS, stats.loginsRefused, LOGIN_REFUSALS);
    counterByCause(w, "zubserver_disconnects_total", "Connections let go, by cause.", "cause",
                   DISCONNECT_CAUSE_LABELS, stats.disconnects, DISCONNECT_CAUSES);
    ryExpoFamily(w, "zubserver_udp_dropped_datagrams_total", "counter",
                 "Datagrams or the messages in them dropped, by reason.");
    for (int i = 0; i < DATAGRAM_DROPS; ++i)
        ryExpoSample(w, "zubserver_udp_dropped_datagrams_total", "reason", DATAGRAM_DROP_LABELS[i],
                     stats.datagramsDropped[i]);
    // The socket layer's three drop reasons are appended after the table's, in the same family, so
    // they make one counter with eight reasons.
    ryExpoSample(w, "zubserver_udp_dropped_datagrams_total", "reason", "oversize", socketLayer.datagramsOversize);
    ryExpoSample(w, "zubserver_udp_dropped_datagrams_total", "reason", "bad_length", socketLayer.datagramsBadLength);
    ryExpoSample(w, "zubserver_udp_dropped_datagrams_total", "reason", "bad_checksum",
                 socketLayer.datagramsBadChecksum);

    // Relay latency and tick duration are both kept as DurationHistogram, and each gets its full
    // bucket, sum and count lines.
    ryExpoHistogram(w, "zubserver_relay_latency_seconds",
                    "Time from a datagram's kernel receive stamp to the sends of its copies to the other "
                    "racers, read once per batch of up to 32.",
                    stats.relayLatency);
    ryExpoHistogram(w, "zubserver_tick_duration_seconds", "Duration of one tick of server work.",
                    stats.tickDuration);

    ryExpoFamily(w, "zubserver_build_info", "gauge", "The server's version; always 1.");
    // The value is always 1, and the version string travels in the label, escaped by appendSeries
    // like any label value.
    ryExpoSample(w, "zubserver_build_info", "version", SERVER_VERSION, 1);
}

// The start time is always written. The other process families appear only when their have-flag is
// set in the sample, so a value that could not be read is left out rather than shown as zero.
void renderProcess(ExpositionWriter& w, const ProcessSample& p, uint64_t startCalendarNs) {
    ryExpoFamily(w, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    ryExpoSampleSeconds(w, "process_start_time_seconds", nullptr, nullptr, startCalendarNs);
    if (p.haveCpu) {
        ryExpoFamily(w, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
        ryExpoSampleSeconds(w, "process_cpu_seconds_total", nullptr, nullptr, p.cpuNs);
    }
    if (p.haveMemory) {
        gauge(w, "process_resident_memory_bytes", "Resident memory size in bytes.", p.residentBytes);
        gauge(w, "process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtualBytes);
    }
    if (p.haveOpenFds) gauge(w, "process_open_fds", "Number of open file descriptors.", p.openFds);
    if (p.haveMaxFds) gauge(w, "process_max_fds", "Maximum number of open file descriptors.", p.maxFds);
}
}  // namespace

// The server and process families share one writer, so running out of room anywhere makes the
// whole render return 0.
size_t ryExpositionRender(char* buffer, size_t size, const ProcessSample& process, uint64_t startCalendarNs) {
    ExpositionWriter w;
    ryExpoBegin(w, buffer, size);
    renderServer(w);
    renderProcess(w, process, startCalendarNs);
    return ryExpoEnd(w);
}
