// The in-race datagram relay: dynamics passed on at once to the other racers.
#pragma once
#include <cstdint>

#include "clients/client.h"

// Handler of every good message read from the UDP socket; `user` is the
// DatagramSource of the datagram that carried it.
void ryGameUdpReceive(uint8_t* msg, void* user);
void ryGameRelayDynamics(Client* sender, uint8_t* msg);
// Reads every datagram waiting (bounded per pass) and relays what came.
void ryGameUdpDrain();
// Relays what is waiting now, without waiting for the loop's poll (one read
// that finds nothing when nothing came). Long operator work calls it between
// slices, so that racers are not held back while it runs.
void ryGameUdpRelayWaiting();
// While on, the UDP socket stamps each datagram's arrival and the relay
// adds each relayed datagram's time in the server to stats.relayLatency.
// Kept across the UDP socket's reopening.
void ryRelayTimingEnable(bool on);
