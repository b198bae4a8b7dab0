/*
 * Sends service-manager notifications only when NOTIFY_SOCKET was set at ryNotifyStart, which must
 * run first because it resets all the state below. The watchdog ping is paced by the monotonic
 * clock, and a status text is sent only when it differs from the last one sent.
 */
#include "ops/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"

namespace {
bool enabled = false;
uint64_t pingIntervalNs = 0;  // 0: no watchdog asked
uint64_t nextPingNs = 0;
char lastStatus[96];

void send(const char* text) {
    if (enabled) sd_notify(0, text);
}
}  // namespace

void ryNotifyStart() {
    const char* socketName = getenv("NOTIFY_SOCKET");
    enabled = socketName && socketName[0];
    pingIntervalNs = 0;
    nextPingNs = 0;
    lastStatus[0] = 0;
    uint64_t usec = 0;
    // Half the interval: a ping late by a slow pass still arrives in time.
    if (enabled && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Microseconds to nanoseconds, then halved: a 30000000 µs watchdog gives a ping every
        // 15000000000 ns.
        pingIntervalNs = usec * 1000u / 2u;
        nextPingNs = ryClockReadNs() + pingIntervalNs;
    }
}

void ryNotifyReady() { send("READY=1"); }

void ryNotifyStatus(uint32_t players, uint32_t rooms, uint32_t races) {
    if (!enabled) return;
    char text[sizeof lastStatus];
    snprintf(text, sizeof text, "STATUS=%u players, %u rooms, %u races", players, rooms, races);
    if (strcmp(text, lastStatus) == 0) return;
    memcpy(lastStatus, text, sizeof lastStatus);
    send(text);
}

void ryNotifyPass() {
    if (pingIntervalNs == 0) return;
    uint64_t now = ryClockReadNs();
    if (now < nextPingNs) return;
    // The next ping is counted from now, so one long pass yields a single ping rather than a burst
    // of catch-up pings.
    nextPingNs = now + pingIntervalNs;
    send("WATCHDOG=1");
}

void ryNotifyReloading() {
    if (!enabled) return;
    char text[64];
    snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%llu",
             static_cast<unsigned long long>(ryClockReadNs() / 1000u));
    send(text);
}

void ryNotifyStopping() { send("STOPPING=1"); }
