// The metrics endpoint: Prometheus text on /metrics and a health check on
// /healthz, over HTTP on one IPv4 address and port (--metrics ADDR:PORT),
// off unless asked for. libmicrohttpd runs without threads of its own: its
// epoll descriptor sits in the loop's wait and it works only when that
// reports it ready or when one of its connection timeouts is due, so a slow
// or silent scraper never holds up the loop.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr unsigned METRICS_CONNECTIONS_MAX = 4;
constexpr unsigned METRICS_IDLE_SECONDS = 5;       // a connection silent this long is closed
constexpr size_t METRICS_CONNECTION_MEMORY = 16384;  // a request that needs more is refused
constexpr size_t METRICS_BODY_SIZE = 65536;
// The loop is healthy while its last pass ended less than this long ago.
constexpr uint64_t METRICS_HEALTHY_GAP_NS = 1000000000ull;

// "A.B.C.D:PORT", the port 1 to 65535; the address in network order, the
// port in host order. False when the text is anything else.
bool ryMetricsParseAddress(const char* text, uint32_t* address, uint16_t* port);

// Listens on address:port (as parsed above). On failure returns false with
// the sentence for standard error in `error` (also logged).
bool ryMetricsStart(uint32_t address, uint16_t port, char* error, size_t errorSize);
// One loop pass: serves what is ready, closes connections whose timeout is
// due. Costs no system call when there is nothing to do.
void ryMetricsService();
// Closes the listener and every connection; nothing when not started.
void ryMetricsStop();
bool ryMetricsRunning();

// What a request gets, from its method and path alone.
enum class MetricsPage { Metrics, Health, NotFound, MethodNotAllowed };
MetricsPage ryMetricsRoute(const char* method, const char* path);
// The health decision: nullptr when the loop's last pass ended less than
// METRICS_HEALTHY_GAP_NS before `nowNs` (monotonic nanoseconds), otherwise
// why not. lastPassNs 0: no pass has ended yet.
const char* ryMetricsUnhealthyReason(uint64_t nowNs, uint64_t lastPassNs);
