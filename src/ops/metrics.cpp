#include "ops/metrics.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/server.h"
#include "game/relay.h"
#include "net/socket.h"
#include "ops/exposition.h"
#include "ops/process.h"
#include "ops/text.h"

namespace {
struct MetricsState {
    MHD_Daemon* daemon;
    int epollFd;
    bool deadlineSet;  // a connection's timeout is pending
    uint64_t deadlineNs;
    uint64_t startCalendarNs;
    bool starting;  // MHD's messages are kept for the start-up error too
    char lastMessage[256];
};
MetricsState metrics = {nullptr, -1, false, 0, 0, false, {}};
// Rebuilt at each scrape; MHD takes a copy, so a second scrape while the
// first is still being sent does not change what the first one reads.
char body[METRICS_BODY_SIZE];

constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char* EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// MHD's own messages, into the socket log; control bytes become spaces so
// that nothing a peer sent can forge a line.
void logMessage(void*, const char* format, va_list args) {
    char line[sizeof metrics.lastMessage];
    vsnprintf(line, sizeof line, format, args);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    ryTextBlankControls(line, n);
    ryLog(LOG_SOCKET, "Metrics : %s", line);
    if (metrics.starting) memcpy(metrics.lastMessage, line, n + 1);
}

MHD_Result answer(MHD_Connection* connection, unsigned status, const char* type, const char* text, size_t length,
                  const char* allow = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(length, const_cast<char*>(text), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}
MHD_Result answerText(MHD_Connection* connection, unsigned status, const char* text, const char* allow = nullptr) {
    return answer(connection, status, TEXT_TYPE, text, strlen(text), allow);
}

// A request body is read and thrown away before the answer: answering
// while it is still unread would make the close a reset, and the peer could
// lose the answer. Past this much, the answer goes out without the rest.
constexpr size_t BODY_DISCARD_MAX = 65536;

MHD_Result onRequest(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** requestState) {
    // The request's state is the count of body bytes thrown away, in the
    // pointer itself: nothing is allocated per request.
    auto discarded = reinterpret_cast<uintptr_t>(*requestState);
    if (discarded == 0) {
        *requestState = reinterpret_cast<void*>(uintptr_t{1});
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        discarded += *uploadSize;
        *uploadSize = 0;
        *requestState = reinterpret_cast<void*>(discarded);
        if (discarded <= BODY_DISCARD_MAX) return MHD_YES;
        return answerText(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large\n");
    }
    switch (ryMetricsRoute(method, url)) {
        case MetricsPage::NotFound:
            return answerText(connection, MHD_HTTP_NOT_FOUND, "not found: /metrics and /healthz are served\n");
        case MetricsPage::MethodNotAllowed:
            return answerText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed: GET only\n",
                              "GET, HEAD");
        case MetricsPage::Health: {
            const char* why = ryMetricsUnhealthyReason(ryClockReadNs(), ryServerLastPassNs());
            if (!why) return answerText(connection, MHD_HTTP_OK, "ok\n");
            char text[160];
            snprintf(text, sizeof text, "unhealthy: %s\n", why);
            return answerText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, text);
        }
        case MetricsPage::Metrics: {
            ProcessSample process;
            ryProcessSample(&process);
            size_t length = ryExpositionRender(body, sizeof body, process, metrics.startCalendarNs);
            if (length == 0)
                return answerText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "the metrics do not fit their buffer\n");
            return answer(connection, MHD_HTTP_OK, EXPOSITION_TYPE, body, length);
        }
    }
    return MHD_NO;
}

unsigned connectionCount() {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(metrics.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info ? info->num_connections : 0;
}

// When MHD next has to act without a new event: a connection's timeout, or
// at once when it has work left over.
void noteDeadline() {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    metrics.deadlineSet = MHD_get_timeout(metrics.daemon, &ms) == MHD_YES;
    if (metrics.deadlineSet) metrics.deadlineNs = ryClockReadNs() + static_cast<uint64_t>(ms) * 1000000ull;
}
}  // namespace

bool ryMetricsParseAddress(const char* text, uint32_t* address, uint16_t* port) {
    const char* colon = strrchr(text, ':');
    if (!colon || colon == text || static_cast<size_t>(colon - text) >= INET_ADDRSTRLEN) return false;
    char host[INET_ADDRSTRLEN];
    memcpy(host, text, static_cast<size_t>(colon - text));
    host[colon - text] = 0;
    in_addr parsed;
    if (inet_pton(AF_INET, host, &parsed) != 1) return false;
    const char* digits = colon + 1;
    if (!*digits || strlen(digits) > 5) return false;
    uint32_t value = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (value == 0 || value > 65535) return false;
    *address = parsed.s_addr;
    *port = static_cast<uint16_t>(value);
    return true;
}

bool ryMetricsStart(uint32_t address, uint16_t port, char* error, size_t errorSize) {
    ryMetricsStop();
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = htons(port);
    char addressText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &where.sin_addr, addressText, sizeof addressText);

    metrics.starting = true;
    metrics.lastMessage[0] = 0;
    metrics.daemon = MHD_start_daemon(
        // The logger first, so that MHD never writes to standard error.
        MHD_USE_EPOLL | MHD_USE_ERROR_LOG, port, nullptr, nullptr, onRequest, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
        logMessage, nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where), MHD_OPTION_CONNECTION_LIMIT,
        METRICS_CONNECTIONS_MAX, MHD_OPTION_CONNECTION_TIMEOUT, METRICS_IDLE_SECONDS,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, METRICS_CONNECTION_MEMORY, MHD_OPTION_END);
    metrics.starting = false;
    const MHD_DaemonInfo* info =
        metrics.daemon ? MHD_get_daemon_info(metrics.daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    if (!info || info->epoll_fd < 0) {
        snprintf(error, errorSize, "ERROR: can't serve metrics on %s:%u%s%s", addressText, port,
                 metrics.lastMessage[0] ? ": " : "", metrics.lastMessage);
        ryLogLine(LOG_SOCKET, error);
        ryMetricsStop();
        return false;
    }
    metrics.epollFd = info->epoll_fd;
    rySocketWatch(metrics.epollFd);
    metrics.startCalendarNs = ryClockReadRealtimeNs();
    noteDeadline();
    ryLog(LOG_SOCKET, "Metrics served on http://%s:%u/metrics", addressText, port);
    ryRelayTimingEnable(true);
    ryServerTimeTicks(true);
    return true;
}

void ryMetricsService() {
    if (!metrics.daemon) return;
    if (!rySocketIsReady(metrics.epollFd)) {
        if (!metrics.deadlineSet || ryClockReadNs() < metrics.deadlineNs) return;
    }
    rySocketClearReady(metrics.epollFd);
    // At its connection limit MHD takes the listening socket out of its
    // epoll set and puts it back only at the start of a later run; when a
    // run closes connections, a second run puts it back at once, or the
    // listener would wait for an event that cannot come.
    unsigned before = connectionCount();
    MHD_run(metrics.daemon);
    if (connectionCount() != before) MHD_run(metrics.daemon);
    noteDeadline();
}

void ryMetricsStop() {
    if (!metrics.daemon) return;
    if (metrics.epollFd >= 0) rySocketUnwatch(metrics.epollFd);
    MHD_stop_daemon(metrics.daemon);
    metrics = {nullptr, -1, false, 0, 0, false, {}};
    ryRelayTimingEnable(false);
    ryServerTimeTicks(false);
}

bool ryMetricsRunning() { return metrics.daemon != nullptr; }

MetricsPage ryMetricsRoute(const char* method, const char* path) {
    bool metricsPath = strcmp(path, "/metrics") == 0;
    if (!metricsPath && strcmp(path, "/healthz") != 0) return MetricsPage::NotFound;
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return MetricsPage::MethodNotAllowed;
    return metricsPath ? MetricsPage::Metrics : MetricsPage::Health;
}

const char* ryMetricsUnhealthyReason(uint64_t nowNs, uint64_t lastPassNs) {
    if (lastPassNs == 0) return "the loop has not completed a pass yet";
    if (nowNs >= lastPassNs && nowNs - lastPassNs >= METRICS_HEALTHY_GAP_NS)
        return "the loop has not completed a pass for a second or more";
    return nullptr;
}
