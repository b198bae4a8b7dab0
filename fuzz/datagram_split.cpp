// One datagram split into messages: each handed over lies inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/framing.h"
#include "net/message.h"
#include "scratch.h"

namespace {
// The split's callback gets only the copy's start through its user pointer, so the datagram's size
// is kept here for the bounds check.
size_t datagramSize;

// Aborts when a handed-over message is shorter than a header or reaches past the end of the copy.
void checkMessage(uint8_t* msg, void* user) {
    auto* start = static_cast<uint8_t*>(user);
    uint16_t length = ryMsgLength(msg);
    if (length < MSG_HEADER_SIZE) abort();
    if (msg < start || msg + length > start + datagramSize) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzEnterScratch();
    if (size > 65536) return 0;
    datagramSize = size;
    auto* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    int result = ryDatagramSplit(-1, copy, static_cast<int>(size), checkMessage, copy);
    // A non-negative result must account for every byte of the datagram.
    if (result >= 0 && static_cast<size_t>(result) != size) abort();
    free(copy);
    return 0;
}
