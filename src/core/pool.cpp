/*
 * Splits one zeroed block into capacity slots of slotSize bytes, each starting with a SlotHeader,
 * where an id of 0 marks a free slot. ryPoolAdd scans the block for the first free slot, gives it
 * the next id and pushes it onto the front of the used list. ryPoolFind and ryPoolNameExists walk
 * that list. ryPoolRemove unlinks a slot, runs the remove hook and zeroes the slot, which makes it
 * free again.
 */
#include "core/pool.h"

#include <cstdlib>
#include <cstring>

#include "core/bytes.h"

uint32_t ryPoolCreate(SlotPool* pool, int32_t capacity, int32_t slotSize) {
    // Zeroing first means a rejected size leaves every field 0, and a failed calloc leaves memory
    // null, so ryPoolFindFree refuses to hand out slots.
    std::memset(pool, 0, sizeof *pool);
    if (capacity <= 0 || slotSize <= 0) return 0;
    uint64_t total = static_cast<uint64_t>(capacity) * static_cast<uint64_t>(slotSize);
    // The product is computed in 64 bits because totalBytes is 32 bits: 70000 slots of 70000 bytes
    // make 4,900,000,000, which is rejected.
    if (total > 0xFFFFFFFFull) return 0;
    pool->capacity = capacity;
    pool->slotSize = slotSize;
    pool->totalBytes = static_cast<uint32_t>(total);
    // calloc of a large block maps fresh zero pages, so slots that are never
    // used never become resident.
    pool->memory = static_cast<uint8_t*>(std::calloc(1, pool->totalBytes));
    if (!pool->memory) return 0;
    // Nonzero only on success, so callers treat 0 as failure.
    return pool->totalBytes;
}

void ryPoolDestroy(SlotPool* pool) {
    std::free(pool->memory);
    std::memset(pool, 0, sizeof *pool);
}

uint32_t ryPoolNextId(SlotPool* pool) {
    // Id 0 is kept for free slots, so a fresh pool hands out 1 first, and a counter that wraps
    // past 0xFFFFFFFF starts again at 1.
    if (pool->idCounter == 0) pool->idCounter = 1;
    return pool->idCounter++;
}

SlotHeader* ryPoolFindFree(SlotPool* pool) {
    // A full pool fails without scanning.
    if (!pool || !pool->memory || pool->usedCount >= pool->capacity) return nullptr;
    for (int32_t i = 0; i < pool->capacity; ++i) {
        // Slot i starts at i times slotSize, so slot 3 of 64-byte slots begins at byte 192.
        auto* slot = reinterpret_cast<SlotHeader*>(pool->memory + static_cast<size_t>(i) * pool->slotSize);
        if (slot->id == 0) return slot;
    }
    return nullptr;
}

SlotHeader* ryPoolAdd(SlotPool* pool, const char* name) {
    SlotHeader* slot = ryPoolFindFree(pool);
    if (!slot) return nullptr;
    slot->id = ryPoolNextId(pool);
    ryCopyName(slot->name, sizeof slot->name, name, sizeof slot->name);
    // The newest slot goes in front, so every walk of the used list sees later additions first.
    slot->nextSlot = pool->firstUsed;
    pool->firstUsed = slot;
    pool->usedCount++;
    return slot;
}

SlotHeader* ryPoolFind(SlotPool* pool, uint32_t id) {
    // Used slots never carry id 0, so searching for it is pointless.
    if (id == 0) return nullptr;
    for (SlotHeader* s = pool->firstUsed; s; s = s->nextSlot)
        if (s->id == id) return s;
    return nullptr;
}

// Folds only ASCII A-Z by adding 32 ('A' 65 becomes 'a' 97), and stops at the first difference or
// at a shared terminator.
bool ryNameEquals(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb + 32);
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

int ryPoolNameExists(SlotPool* pool, const char* name) {
    char wanted[16];
    // The name is copied the same way ryPoolAdd stores it, so it is compared in its stored form.
    ryCopyName(wanted, sizeof wanted, name, sizeof wanted);
    for (SlotHeader* s = pool->firstUsed; s; s = s->nextSlot)
        if (ryNameEquals(s->name, wanted)) return 1;
    return 0;
}

int ryPoolRemove(SlotPool* pool, SlotHeader* slot) {
    // A slot that is not on the used list returns 0 without running the hook or changing the
    // count.
    if (!slot || !pool->firstUsed) return 0;
    if (pool->firstUsed == slot) {
        pool->firstUsed = slot->nextSlot;
    } else {
        SlotHeader* prev = pool->firstUsed;
        while (prev && prev->nextSlot != slot) prev = prev->nextSlot;
        if (!prev) return 0;
        prev->nextSlot = slot->nextSlot;
    }
    // The hook runs after unlinking but before zeroing, so it can still read the record's id and
    // name.
    if (pool->removeHook) pool->removeHook(slot);
    pool->usedCount--;
    // Zeroing resets id to 0, so ryPoolFindFree can hand the slot out again.
    std::memset(slot, 0, static_cast<size_t>(pool->slotSize));
    return 1;
}
