/*
 * Exercises a fixed-capacity slot pool through its C-style calls: creation allocates capacity
 * times slot size of zeroed memory, and each add takes a free slot, gives it a fresh id and pushes
 * it on the front of a used list linked through nextSlot. Removal unlinks the slot, calls the
 * pool's removeHook when one is set, and leaves the slot zeroed for reuse; name lookup folds only
 * letter case. The Pool fixture builds a four-slot pool of Record before each test and destroys it
 * after. Tests that install a hook share file-level globals with it.
 */
#include "core/pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
// SlotHeader must stay the first member: the pool hands back header pointers, and add, slotAt and
// recordingHook cast them to Record, which only works while both share an address. sizeof(Record)
// is the slot size every ryPoolCreate call here passes.
struct Record {
    SlotHeader header;
    uint32_t value;
    uint8_t payload[36];
};

// Follows the used list from firstUsed, newest slot first; the 100-name cap ends the walk should a
// link ever form a cycle, since a four-slot pool holds at most four names.
std::vector<std::string> walkNames(const SlotPool& pool) {
    std::vector<std::string> names;
    for (SlotHeader* s = pool.firstUsed; s && names.size() < 100; s = s->nextSlot) names.emplace_back(s->name);
    return names;
}

// Slots sit back to back from memory with a stride of sizeof(Record), so index 1 is memory +
// sizeof(Record); the index must stay below the pool's capacity.
Record* slotAt(SlotPool& pool, int index) {
    return reinterpret_cast<Record*>(pool.memory + static_cast<size_t>(index) * sizeof(Record));
}

// Byte-by-byte check, used on the whole pool memory as well as on single records and payloads.
bool allZero(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}
}  // namespace

class Pool : public ::testing::Test {
protected:
    // ryPoolCreate returns the number of bytes it allocated, here 4 * sizeof(Record); a fatal
    // assertion in SetUp keeps the test body from running on a failed pool.
    void SetUp() override { ASSERT_EQ(ryPoolCreate(&pool, 4, sizeof(Record)), 4 * sizeof(Record)); }
    void TearDown() override { ryPoolDestroy(&pool); }
    Record* add(const char* name) { return reinterpret_cast<Record*>(ryPoolAdd(&pool, name)); }
    SlotPool pool = {};
};

TEST_F(Pool, NewPoolIsZeroFilledAndEmpty) {
    EXPECT_EQ(pool.capacity, 4);
    EXPECT_EQ(pool.slotSize, static_cast<int32_t>(sizeof(Record)));
    EXPECT_EQ(pool.totalBytes, 4 * sizeof(Record));
    EXPECT_EQ(pool.usedCount, 0);
    EXPECT_EQ(pool.idCounter, 0u);
    EXPECT_EQ(pool.firstUsed, nullptr);
    EXPECT_TRUE(allZero(pool.memory, pool.totalBytes));
}

TEST_F(Pool, IdsStartAtOneAndAreNeverReused) {
    Record* a = add("A");
    Record* b = add("B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->header.id, 1u);
    EXPECT_EQ(b->header.id, 2u);
    // A remove that unlinks a slot returns 1; removes of slots not in the used list return 0, as a
    // later test shows.
    ASSERT_EQ(ryPoolRemove(&pool, &b->header), 1);
    Record* c = add("C");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->header.id, 3u);
    // The freed slot is taken again, under a new id.
    EXPECT_EQ(c, b);
    // Id 2 is gone for good: the reused slot answers only to 3.
    EXPECT_EQ(ryPoolFind(&pool, 2), nullptr);
    EXPECT_EQ(ryPoolFind(&pool, 3), &c->header);
    EXPECT_EQ(ryPoolFind(&pool, 1), &a->header);
}

TEST_F(Pool, IdCounterWrapsToOneSkippingZero) {
    pool.idCounter = 4294967295u;
    // idCounter holds the next id to hand out (after four adds it reads 5); ryPoolNextId returns
    // it and advances, and a counter that wrapped to 0 yields 1, so 4294967295 is followed by 1
    // and id 0 is never given.
    EXPECT_EQ(ryPoolNextId(&pool), 4294967295u);
    EXPECT_EQ(ryPoolNextId(&pool), 1u);
    EXPECT_EQ(ryPoolNextId(&pool), 2u);

    // ryPoolAdd draws from the same counter, so the same wrap shows in the ids of two added slots.
    pool.idCounter = 4294967295u;
    Record* last = add("Last");
    Record* wrapped = add("Wrapped");
    ASSERT_TRUE(last && wrapped);
    EXPECT_EQ(last->header.id, 4294967295u);
    EXPECT_EQ(wrapped->header.id, 1u);
}

TEST_F(Pool, FullPoolRefusesUntilASlotIsFreed) {
    Record* slots[4];
    for (int i = 0; i < 4; ++i) ASSERT_NE(slots[i] = add(("P" + std::to_string(i)).c_str()), nullptr);
    // Repeated refusals on a full pool: each returns null without consuming an id or touching the
    // used list.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(ryPoolAdd(&pool, "Extra"), nullptr);
        EXPECT_EQ(ryPoolFindFree(&pool), nullptr);
    }
    // Nothing changed by the refused adds.
    EXPECT_EQ(pool.usedCount, 4);
    // Four adds gave ids 1 to 4, so the next id is still 5 after the three refused adds.
    EXPECT_EQ(pool.idCounter, 5u);
    EXPECT_EQ(walkNames(pool), (std::vector<std::string>{"P3", "P2", "P1", "P0"}));

    // Slots are handed out in address order; after freeing two, the lower is taken.
    ASSERT_EQ(ryPoolRemove(&pool, &slots[2]->header), 1);
    // Slots 2 and 1 are both free now; the add takes slot 1, the lower address, and the next id,
    // 5.
    ASSERT_EQ(ryPoolRemove(&pool, &slots[1]->header), 1);
    Record* again = add("Again");
    EXPECT_EQ(again, slotAt(pool, 1));
    EXPECT_EQ(again->header.id, 5u);
}

TEST_F(Pool, UsedListIsNewestFirst) {
    add("A");
    Record* b = add("B");
    add("C");
    EXPECT_EQ(walkNames(pool), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(pool.usedCount, 3);

    // Removing the middle one keeps the order of the others.
    ASSERT_EQ(ryPoolRemove(&pool, &b->header), 1);
    EXPECT_EQ(walkNames(pool), (std::vector<std::string>{"C", "A"}));
    add("D");
    // D goes on the front, ahead of the survivors in their old order.
    EXPECT_EQ(walkNames(pool), (std::vector<std::string>{"D", "C", "A"}));
}

TEST_F(Pool, RemovingTheFirstMakesItsSuccessorFirst) {
    Record* a = add("A");
    Record* b = add("B");
    ASSERT_EQ(pool.firstUsed, &b->header);
    // Removing the head moves firstUsed to its successor; removing the last slot leaves firstUsed
    // null and usedCount 0.
    ASSERT_EQ(ryPoolRemove(&pool, &b->header), 1);
    EXPECT_EQ(pool.firstUsed, &a->header);
    ASSERT_EQ(ryPoolRemove(&pool, &a->header), 1);
    EXPECT_EQ(pool.firstUsed, nullptr);
    EXPECT_EQ(pool.usedCount, 0);
}

TEST_F(Pool, NameTestIgnoresLetterCaseOnly) {
    add("Alice");
    Record* bob = add("bob_1");
    struct Case {
        const char* name;
        int found;
    };
    // A match needs the same length and the same characters up to letter case: a prefix, an
    // extension, an empty query and a trailing space are all misses.
    const Case cases[] = {
        {"Alice", 1}, {"ALICE", 1}, {"alice", 1}, {"aLiCe", 1}, {"BOB_1", 1},
        {"Alic", 0},  {"Alice2", 0}, {"", 0},     {"bob", 0},   {"BOB_1 ", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ryPoolNameExists(&pool, c.name), c.found) << c.name;

    // Only letters fold: '[' and '{' differ by the same bit as 'A' and 'a'.
    add("x[y");
    EXPECT_EQ(ryPoolNameExists(&pool, "x[y"), 1);
    EXPECT_EQ(ryPoolNameExists(&pool, "X{Y"), 0);
    EXPECT_EQ(ryPoolNameExists(&pool, "x{y"), 0);

    // A removed slot's name is never found.
    ASSERT_EQ(ryPoolRemove(&pool, &bob->header), 1);
    EXPECT_EQ(ryPoolNameExists(&pool, "bob_1"), 0);
}

namespace {
// What recordingHook saw on its last call; stillListed starts true and usedCount at -1 so a hook
// that never ran differs from one that saw the slot unlinked or a count of 0.
struct HookSeen {
    int calls = 0;
    uint32_t id = 0;
    std::string name;
    uint32_t value = 0;
    bool stillListed = true;
    int usedCount = -1;
};
// File-level because the hook is a plain function taking only the slot; hookPool is how it reaches
// the pool's list and count, and each test that installs the hook resets seen first and clears
// hookPool at the end.
HookSeen seen;
SlotPool* hookPool = nullptr;

void recordingHook(SlotHeader* slot) {
    seen.calls++;
    seen.id = slot->id;
    seen.name = slot->name;
    // The cast holds because the header is Record's first member; reading value shows whether the
    // slot's body is still intact when the hook runs.
    seen.value = reinterpret_cast<Record*>(slot)->value;
    bool listed = false;
    // Scans the whole used list to learn whether remove unlinked the slot before calling the hook;
    // hookPool must point at the pool under test.
    for (SlotHeader* s = hookPool->firstUsed; s; s = s->nextSlot) listed |= s == slot;
    seen.stillListed = listed;
    seen.usedCount = hookPool->usedCount;
}
}  // namespace

TEST_F(Pool, RemoveHookSeesTheSlotIntactThenItIsAllZero) {
    seen = {};
    hookPool = &pool;
    pool.removeHook = recordingHook;
    add("Keep");
    Record* r = add("Room");
    r->value = 0xDEADBEEF;
    std::memset(r->payload, 0x77, sizeof r->payload);

    // The checks below fix the order inside remove: the slot is unlinked first (stillListed
    // false), the hook then runs with id, name and value intact and usedCount still 2, and only
    // afterwards is the count lowered to 1 and the record zeroed.
    ASSERT_EQ(ryPoolRemove(&pool, &r->header), 1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.id, 2u);
    EXPECT_EQ(seen.name, "Room");
    EXPECT_EQ(seen.value, 0xDEADBEEFu);
    EXPECT_FALSE(seen.stillListed);
    EXPECT_EQ(seen.usedCount, 2);
    EXPECT_TRUE(allZero(r, sizeof *r));
    EXPECT_EQ(pool.usedCount, 1);
    hookPool = nullptr;
}

TEST_F(Pool, RemovingASlotNotInTheListChangesNothing) {
    seen = {};
    hookPool = &pool;
    pool.removeHook = recordingHook;
    Record* a = add("A");
    add("B");
    // The two adds took slots 0 and 1, so slot 3 has never been used and its id is still 0.
    Record* freeSlot = slotAt(pool, 3);
    ASSERT_EQ(freeSlot->header.id, 0u);

    // Neither a free slot in the pool's memory nor a record outside it is in the used list, so
    // both removes return 0 without calling the hook; the single call counted later comes from
    // removing A.
    EXPECT_EQ(ryPoolRemove(&pool, &freeSlot->header), 0);
    Record outside = {};
    EXPECT_EQ(ryPoolRemove(&pool, &outside.header), 0);
    ASSERT_EQ(ryPoolRemove(&pool, &a->header), 1);
    EXPECT_EQ(ryPoolRemove(&pool, &a->header), 0);  // already out

    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(pool.usedCount, 1);
    EXPECT_EQ(walkNames(pool), (std::vector<std::string>{"B"}));

    // An empty pool refuses too.
    SlotPool empty = {};
    // A second pool with nothing added: even its first slot is not in the used list, so remove
    // refuses.
    ASSERT_NE(ryPoolCreate(&empty, 2, sizeof(Record)), 0u);
    EXPECT_EQ(ryPoolRemove(&empty, reinterpret_cast<SlotHeader*>(empty.memory)), 0);
    EXPECT_EQ(empty.usedCount, 0);
    ryPoolDestroy(&empty);
    hookPool = nullptr;
}

TEST_F(Pool, FindOfIdZeroIsNone) {
    add("A");
    // Ids start at 1, so 0 never names a slot; 7 was never handed out.
    EXPECT_EQ(ryPoolFind(&pool, 0), nullptr);
    EXPECT_EQ(ryPoolFind(&pool, 7), nullptr);
}

TEST_F(Pool, SlotTakenAgainStartsWithItsFieldsZero) {
    Record* r = add("Old");
    r->value = 42;
    std::memset(r->payload, 0xFF, sizeof r->payload);
    // Removal zeroes the slot, so the add that takes it again finds value and payload at 0 and
    // only the new name written.
    ASSERT_EQ(ryPoolRemove(&pool, &r->header), 1);
    Record* again = add("New");
    ASSERT_EQ(again, r);
    EXPECT_EQ(again->value, 0u);
    EXPECT_TRUE(allZero(again->payload, sizeof again->payload));
    EXPECT_EQ(std::string(again->header.name), "New");
}

TEST_F(Pool, LongNameIsCutTo15Characters) {
    Record* r = add("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_NE(r, nullptr);
    // The name field holds 15 characters and a terminator, so a 26-letter name keeps A to O and
    // byte 15 is 0.
    EXPECT_EQ(std::string(r->header.name), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(r->header.name[15], 0);
    // The name field stops at 16 bytes: the record's own fields are untouched.
    EXPECT_EQ(r->value, 0u);
    EXPECT_EQ(ryPoolNameExists(&pool, "abcdefghijklmno"), 1);
    // The full 26-letter query is found as well, so lookup matches on the first 15 characters the
    // field can hold.
    EXPECT_EQ(ryPoolNameExists(&pool, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 1);

    // A name of exactly 15 characters is kept whole.
    Record* exact = add("123456789012345");
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(std::string(exact->header.name), "123456789012345");
}

TEST(PoolCreate, CapacityZeroOrNegativeFails) {
    for (int32_t capacity : {0, -1}) {
        SlotPool pool = {};
        // Capacity 0 and -1 both make create return 0 bytes with memory left null; such a pool
        // refuses adds and free-slot searches, and ryPoolFindFree also accepts a null pool.
        EXPECT_EQ(ryPoolCreate(&pool, capacity, sizeof(Record)), 0u) << capacity;
        EXPECT_EQ(pool.memory, nullptr);
        EXPECT_EQ(ryPoolFindFree(&pool), nullptr);
        EXPECT_EQ(ryPoolAdd(&pool, "A"), nullptr);
        EXPECT_EQ(pool.idCounter, 0u);
        ryPoolDestroy(&pool);
    }
    EXPECT_EQ(ryPoolFindFree(nullptr), nullptr);
}

TEST(PoolCreate, CreateAndDestroyClearEveryField) {
    SlotPool pool = {};
    pool.removeHook = [](SlotHeader*) {};
    pool.idCounter = 99;
    pool.usedCount = 3;
    // Create resets removeHook, idCounter and usedCount whatever they held, so a pool need not be
    // zeroed first.
    ASSERT_EQ(ryPoolCreate(&pool, 3, sizeof(Record)), 3 * sizeof(Record));
    EXPECT_EQ(pool.removeHook, nullptr);
    EXPECT_EQ(pool.idCounter, 0u);
    EXPECT_EQ(pool.usedCount, 0);
    ASSERT_NE(ryPoolAdd(&pool, "A"), nullptr);

    pool.removeHook = [](SlotHeader*) {};
    // Destroy clears every field, including a hook set after create, and an add on the destroyed
    // pool returns null.
    ryPoolDestroy(&pool);
    EXPECT_EQ(pool.memory, nullptr);
    EXPECT_EQ(pool.firstUsed, nullptr);
    EXPECT_EQ(pool.removeHook, nullptr);
    EXPECT_EQ(pool.capacity, 0);
    EXPECT_EQ(pool.usedCount, 0);
    EXPECT_EQ(pool.idCounter, 0u);
    EXPECT_EQ(pool.totalBytes, 0u);
    EXPECT_EQ(ryPoolAdd(&pool, "B"), nullptr);
}
