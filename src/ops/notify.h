// Readiness, status, watchdog and stop reports to the service manager over
// its notify socket. Without NOTIFY_SOCKET in the environment every call
// does nothing and nothing fails: the server runs the same by hand.
#pragma once
#include <cstdint>

// Reads the environment once: the notify socket and the watchdog interval.
void ryNotifyStart();
// Ports bound, records read: the service manager may count the server up.
void ryNotifyReady();
// At most once a second; an unchanged text is not sent again.
void ryNotifyStatus(uint32_t players, uint32_t rooms, uint32_t races);
// Every pass of the loop: a watchdog ping when half the interval the manager
// set has gone by. Not due, it only reads the monotonic clock.
void ryNotifyPass();
// Around a reload: RELOADING=1 (with the monotonic time the manager asks
// for), then ryNotifyReady() once it is done.
void ryNotifyReloading();
// The orderly shutdown begins.
void ryNotifyStopping();
