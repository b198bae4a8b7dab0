// The server's version: the one place it is written, read by --version, the
// About box and the metrics' build information.
#pragma once

#define ZUB_VERSION "2.1"
constexpr const char* SERVER_VERSION = ZUB_VERSION;
