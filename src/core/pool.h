// Fixed pools of equal slots: the only allocator of clients and rooms.
// Every record kept in a pool starts with a SlotHeader.
#pragma once
#include <cstdint>

struct SlotHeader {
    SlotHeader* nextSlot;  // next used slot, newest first
    uint32_t id;           // 0 marks a free slot
    char name[16];         // zero-terminated, at most 15 characters
};

using SlotRemoveHook = void (*)(SlotHeader* slot);

struct SlotPool {
    uint8_t* memory;
    SlotHeader* firstUsed;
    uint32_t idCounter;
    int32_t usedCount;
    int32_t capacity;
    int32_t slotSize;
    uint32_t totalBytes;
    SlotRemoveHook removeHook;
};

uint32_t ryPoolCreate(SlotPool* pool, int32_t capacity, int32_t slotSize);
void ryPoolDestroy(SlotPool* pool);
uint32_t ryPoolNextId(SlotPool* pool);
SlotHeader* ryPoolFindFree(SlotPool* pool);
SlotHeader* ryPoolAdd(SlotPool* pool, const char* name);
SlotHeader* ryPoolFind(SlotPool* pool, uint32_t id);
int ryPoolNameExists(SlotPool* pool, const char* name);
int ryPoolRemove(SlotPool* pool, SlotHeader* slot);
// True when the pointer lies inside the pool's block.
inline bool ryPoolOwns(const SlotPool* pool, const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    return pool->memory && b >= pool->memory && b < pool->memory + pool->totalBytes;
}
// Case-insensitive comparison of two zero-terminated names (A-Z equal a-z).
bool ryNameEquals(const char* a, const char* b);
