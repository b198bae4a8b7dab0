// A scraper's side of the metrics endpoint: one request per connection over
// loopback, the whole answer read until the server closes. Used by the
// tests and by the load tool, so both read answers the same way.
#pragma once
#include <cstdint>
#include <string>

struct HttpAnswer {
    int status = 0;       // 0: no answer came in time or it was not HTTP
    std::string headers;  // the header lines, status line excluded, as sent
    std::string body;
    // The value of header `name` (case-insensitive), empty when absent.
    std::string header(const std::string& name) const;
};

// Sends `request` as it stands (any bytes, for malformed requests) to
// 127.0.0.1:port and reads the answer until the server closes or
// timeoutMs passes.
bool zubHttpExchange(uint16_t port, const std::string& request, HttpAnswer& answer, int timeoutMs = 5000);
// GET `path` with HTTP/1.1 and "Connection: close".
bool zubHttpGet(uint16_t port, const std::string& path, HttpAnswer& answer, int timeoutMs = 5000);
