/*
 * Drives the sorted collection through its C interface and checks positions, replacement, removal,
 * shared ownership and what is left after a destructor callback fails. The fixture tests share one
 * path: helpers insert tracked keys, the collection calls back into compare and destroy functions,
 * and these record what happened in the state that a global pointer leads to. Keys are flagged as
 * destroyed, not freed, so a late use shows up as a failed expectation. Tests of collections
 * without a key destructor bring their own callbacks, and a separate table test covers colour
 * comparison.
 */
#include "c/sortedcollection.h"

#include "c/mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Keys are integers that know whether they were destroyed; comparing a destroyed key is a fault.
struct Key {
    int number;
    bool destroyed = false;
};

// Owns each key the fixture makes and logs what the callbacks did. A fail field names the key or
// value whose destruction is to be refused; -1 means none, so tests must not use -1 as a key or
// value.
struct Harness {
    std::vector<std::unique_ptr<Key>> keys;
    std::vector<int> destroyedKeys;
    std::vector<intptr_t> destroyedValues;
    int comparisons = 0;
    int failKeyDestroyOf = -1;
    intptr_t failValueDestroyOf = -1;
};

// The callbacks get no context argument, so they reach the running test's state through this
// pointer. It is set before the collection is created and cleared after it is destroyed.
Harness* harness = nullptr;

// The counter has no lock, so a test must not make the collection compare keys on several threads
// at once.
int compareKeys(const void* search, const void* entry, int)
{
    harness->comparisons++;
    const Key* a = static_cast<const Key*>(search);
    const Key* b = static_cast<const Key*>(entry);
    EXPECT_FALSE(a->destroyed || b->destroyed) << "compared a destroyed key";
    return a->number < b->number ? -1 : a->number > b->number ? 1 : 0;
}

// The refusal comes before the flag and the log are touched, so a refused key still counts as live
// and can be compared or destroyed again.
RC destroyKey(void* key, SORTED_ENTRY*)
{
    Key* k = static_cast<Key*>(key);
    if (k->number == harness->failKeyDestroyOf)
        return RC_INVALID_CONTEXT;
    EXPECT_FALSE(k->destroyed) << "key destroyed twice";
    k->destroyed = true;
    harness->destroyedKeys.push_back(k->number);
    return RC_SUCCESS;
}

// Values are small integers cast to pointers, so there is nothing to free and the log entry is the
// only trace of a destruction.
RC destroyValue(void* value)
{
    const intptr_t v = reinterpret_cast<intptr_t>(value);
    if (v == harness->failValueDestroyOf)
        return RC_INCONSISTENT_STATE;
    harness->destroyedValues.push_back(v);
    return RC_SUCCESS;
}

class SortedCollectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        harness = &state;
        ASSERT_EQ(SortedCollectionCreate(&collection, compareKeys, destroyKey, destroyValue), RC_SUCCESS);
    }
    void TearDown() override
    {
        // Any failure a test left armed is switched off first, or the destroy below would report
        // it instead of succeeding.
        state.failKeyDestroyOf = -1;
        state.failValueDestroyOf = -1;
        if (collection != nullptr) {
            EXPECT_EQ(SortedCollectionDestroy(collection), RC_SUCCESS);
        }
        harness = nullptr;
    }
    Key* key(int number)
    {
        // Each key has its own allocation because the collection keeps the raw pointer, which must
        // stay good while this vector grows.
        state.keys.push_back(std::make_unique<Key>(Key{number}));
        return state.keys.back().get();
    }
    int32_t insert(int number, intptr_t value)
    {
        int32_t index = -1;
        EXPECT_EQ(SortedCollectionInsert(collection, key(number), reinterpret_cast<void*>(value), &index),
                  RC_SUCCESS);
        return index;
    }
    // Walks by index instead of searching, so the order seen is the stored order and not one the
    // comparison function vouches for.
    std::vector<int> keysInOrder()
    {
        int32_t count = 0;
        SortedCollectionQueryCount(collection, &count);
        std::vector<int> numbers;
        for (int32_t i = 0; i < count; i++) {
            void* k = nullptr;
            SortedCollectionQueryKeyAtIndex(collection, i, &k);
            numbers.push_back(static_cast<Key*>(k)->number);
        }
        return numbers;
    }

    Harness state;
    // A test that destroys the collection itself must set this to null, or TearDown destroys it
    // again.
    SortedCollection* collection = nullptr;
};

TEST_F(SortedCollectionTest, AscendingInsertsCompareOnlyWithTheLastEntry)
{
    insert(10, 1);
    EXPECT_EQ(state.comparisons, 0);
    insert(20, 2);
    insert(30, 3);
    // 10 met an empty collection, 20 was compared with 10, and 30 with 20 alone, which makes two.
    EXPECT_EQ(state.comparisons, 2);
    EXPECT_EQ(keysInOrder(), (std::vector<int>{10, 20, 30}));
}

TEST_F(SortedCollectionTest, InsertsAtTheSearchPosition)
{
    struct Case {
        int key;
        int32_t index;
    };
    // Each index is the position at the time of that insert: 25 lands at 2 between 20 and 30, 5
    // then shifts everything up, 40 goes to the end at 5, and 15 lands at 2 after 5 and 10.
    for (const Case c :
         {Case{10, 0}, Case{20, 1}, Case{30, 2}, Case{25, 2}, Case{5, 0}, Case{40, 5}, Case{15, 2}})
        EXPECT_EQ(insert(c.key, c.key), c.index) << c.key;
    EXPECT_EQ(keysInOrder(), (std::vector<int>{5, 10, 15, 20, 25, 30, 40}));

    for (int k : {5, 10, 15, 20, 25, 30, 40}) {
        void* value = nullptr;
        int32_t index = -1;
        bool found = false;
        Key probe{k};
        ASSERT_EQ(SortedCollectionFind(collection, &probe, &value, &index, &found), RC_SUCCESS);
        EXPECT_TRUE(found);
        EXPECT_EQ(reinterpret_cast<intptr_t>(value), k);
    }
    Key missing{26};
    int32_t index = -1;
    bool found = true;
    ASSERT_EQ(SortedCollectionFind(collection, &missing, nullptr, &index, &found), RC_SUCCESS);
    EXPECT_FALSE(found);
    // A miss still reports where the key would go: 5, 10, 15, 20 and 25 come before 26, so the
    // index is 5.
    EXPECT_EQ(index, 5);
}

TEST_F(SortedCollectionTest, EqualKeyReplacesThePairAndKeepsTheCount)
{
    insert(10, 1);
    insert(20, 2);
    EXPECT_EQ(insert(10, 7), 0);
    int32_t count = 0;
    SortedCollectionQueryCount(collection, &count);
    EXPECT_EQ(count, 2);
    // Both key objects have the number 10, so this log can't tell which one went. If the new key
    // had been destroyed and then stored, the teardown would report it as destroyed twice.
    EXPECT_EQ(state.destroyedKeys, std::vector<int>{10});
    EXPECT_EQ(state.destroyedValues, std::vector<intptr_t>{1});
    void* value = nullptr;
    SortedCollectionQueryValueAtIndex(collection, 0, &value);
    EXPECT_EQ(reinterpret_cast<intptr_t>(value), 7);
}

TEST_F(SortedCollectionTest, EmptyFindAndOutOfRangeIndices)
{
    Key probe{1};
    int32_t index = -1;
    bool found = true;
    void* value = reinterpret_cast<void*>(99);
    ASSERT_EQ(SortedCollectionFind(collection, &probe, &value, &index, &found), RC_SUCCESS);
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(found);
    // A miss leaves the caller's value pointer as it was.
    EXPECT_EQ(value, reinterpret_cast<void*>(99));

    insert(1, 1);
    EXPECT_EQ(SortedCollectionRemoveAtIndex(collection, 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(SortedCollectionRemoveAtIndex(collection, -1), RC_OUT_OF_RANGE);
    EXPECT_EQ(SortedCollectionQueryValueAtIndex(collection, 1, &value), RC_OUT_OF_RANGE);
    // With one entry, index 3 would leave a gap.
    EXPECT_EQ(SortedCollectionInsertAtIndex(collection, 3, key(2), nullptr), RC_OUT_OF_RANGE);
    EXPECT_EQ(SortedCollectionFind(nullptr, &probe, nullptr, nullptr, &found), RC_INVALID_PARAMETER);
}

TEST_F(SortedCollectionTest, RemoveValueTakesOnlyTheFirstMatch)
{
    insert(1, 5);
    insert(2, 5);
    int32_t index = -1;
    bool found = false;
    ASSERT_EQ(SortedCollectionRemoveValue(collection, reinterpret_cast<void*>(5), &index, &found),
              RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(keysInOrder(), std::vector<int>{2});
    // Finding nothing is a success; only the found flag tells the two outcomes apart.
    ASSERT_EQ(SortedCollectionRemoveValue(collection, reinterpret_cast<void*>(6), &index, &found),
              RC_SUCCESS);
    EXPECT_FALSE(found);
}

TEST_F(SortedCollectionTest, RemoveByKeyReportsWhetherItWasThere)
{
    insert(1, 1);
    insert(2, 2);
    Key two{2}, three{3};
    int32_t index = -1;
    bool found = false;
    ASSERT_EQ(SortedCollectionRemove(collection, &two, &index, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(SortedCollectionRemove(collection, &three, &index, &found), RC_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(keysInOrder(), std::vector<int>{1});
}

TEST_F(SortedCollectionTest, FailingKeyDestructorLeavesTheEntryWhole)
{
    insert(1, 1);
    state.failKeyDestroyOf = 1;
    // The key is destroyed before the value, so a refusal here comes while the entry is still
    // complete and it can stay.
    EXPECT_EQ(SortedCollectionRemoveAtIndex(collection, 0), RC_INVALID_CONTEXT);
    EXPECT_EQ(keysInOrder(), std::vector<int>{1});
    state.failKeyDestroyOf = -1;
}

TEST_F(SortedCollectionTest, FailingValueDestructorLeavesNoFreedKeyBehind)
{
    insert(1, 1);
    insert(2, 2);
    insert(3, 3);
    state.failValueDestroyOf = 2;
    EXPECT_EQ(SortedCollectionRemoveAtIndex(collection, 1), RC_INCONSISTENT_STATE);
    // The entry whose key is gone is no longer searchable; later searches compare live keys only.
    EXPECT_EQ(keysInOrder(), (std::vector<int>{1, 3}));
    insert(2, 22);
    EXPECT_EQ(keysInOrder(), (std::vector<int>{1, 2, 3}));

    // The same on replacement: the new pair takes the place of the old one.
    state.failValueDestroyOf = 22;
    int32_t index = -1;
    // The error concerns the old value 22. The new key and 23 are stored all the same, so a caller
    // must not take the error to mean that it still owns them.
    EXPECT_EQ(SortedCollectionInsert(collection, key(2), reinterpret_cast<void*>(23), &index),
              RC_INCONSISTENT_STATE);
    EXPECT_EQ(keysInOrder(), (std::vector<int>{1, 2, 3}));
    state.failValueDestroyOf = -1;
}

TEST_F(SortedCollectionTest, DestroyStoppedPartWayKeepsTheRecordAlive)
{
    insert(1, 1);
    insert(2, 2);
    insert(3, 3);
    state.failValueDestroyOf = 2;
    // Entries go from the front: 1 is destroyed, 2 loses its key before its value fails and is
    // dropped, and 3 is not reached.
    EXPECT_EQ(SortedCollectionDestroy(collection), RC_INCONSISTENT_STATE);
    // The caller still holds it; the destroyed entries are gone, the rest remain.
    EXPECT_EQ(keysInOrder(), std::vector<int>{3});
    state.failValueDestroyOf = -1;
    EXPECT_EQ(SortedCollectionDestroy(collection), RC_SUCCESS);
    collection = nullptr;
    EXPECT_EQ(state.destroyedKeys, (std::vector<int>{1, 2, 3}));
}

// Without a key destructor nothing of a failing entry is gone, so it stays for the next try instead of
// leaking its value.
TEST(SortedCollectionValuesOnly, FailingValueStaysForTheNextDestroyAndRemoval)
{
    // The callbacks are plain function pointers, so the lambda can't capture and its state has to
    // be static. It is reset below because statics survive a repeated run in the same process.
    static int failures = 0;
    static std::vector<intptr_t> destroyed;
    // One failure is for the removal and one for the first destroy; the second destroy then
    // succeeds.
    failures = 2;
    destroyed.clear();
    const FNSORTEDVALUEDESTROY failOnTwo = [](void* value) -> RC {
        const intptr_t v = reinterpret_cast<intptr_t>(value);
        if (v == 2 && failures > 0) {
            failures--;
            return RC_INCONSISTENT_STATE;
        }
        destroyed.push_back(v);
        return RC_SUCCESS;
    };
    const FNSORTEDCOMPARE byAddress = [](const void* a, const void* b, int) {
        return a < b ? -1 : a > b ? 1 : 0;
    };
    SortedCollection* collection = nullptr;
    ASSERT_EQ(SortedCollectionCreate(&collection, byAddress, nullptr, failOnTwo), RC_SUCCESS);
    for (intptr_t v = 1; v <= 3; v++)
        ASSERT_EQ(SortedCollectionInsert(collection, reinterpret_cast<void*>(v), reinterpret_cast<void*>(v),
                                         nullptr),
                  RC_SUCCESS);
    int32_t count = 0;

    EXPECT_EQ(SortedCollectionRemoveAtIndex(collection, 1), RC_INCONSISTENT_STATE);
    ASSERT_EQ(SortedCollectionQueryCount(collection, &count), RC_SUCCESS);
    EXPECT_EQ(count, 3);

    EXPECT_EQ(SortedCollectionDestroy(collection), RC_INCONSISTENT_STATE);
    ASSERT_EQ(SortedCollectionQueryCount(collection, &count), RC_SUCCESS);
    // Entry 1 is gone, while 2, whose value failed, and 3, not yet reached, remain.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(SortedCollectionDestroy(collection), RC_SUCCESS);
    EXPECT_EQ(destroyed, (std::vector<intptr_t>{1, 2, 3}));
}

// A key that lives inside its value, freed by the value destructor alone: replacing an equal entry must put
// the new pair in, or the entry keeps a freed key (ASan reports it on the next search).
TEST(SortedCollectionValuesOnly, EqualKeyInsideItsValueIsReplacedWhole)
{
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    SortedCollection* collection = nullptr;
    // No key destructor is given, since the key is a field of the value and goes with its memory.
    ASSERT_EQ(SortedCollectionCreate(&collection, SortedCollectionCompareUInt64, nullptr, MemFreeElement),
              RC_SUCCESS);
    // Both ranges have offset 7, so the second insert replaces the first and frees the memory that
    // the old key pointer leads into.
    for (uint64_t length : {1u, 2u}) {
        Range* range = static_cast<Range*>(MemAllocZero(sizeof(Range)));
        ASSERT_NE(range, nullptr);
        *range = Range{7, length};
        ASSERT_EQ(SortedCollectionInsert(collection, &range->offset, range, nullptr), RC_SUCCESS);
    }
    const uint64_t wanted = 7;
    void* value = nullptr;
    bool found = false;
    ASSERT_EQ(SortedCollectionFind(collection, &wanted, &value, nullptr, &found), RC_SUCCESS);
    ASSERT_TRUE(found);
    EXPECT_EQ(static_cast<Range*>(value)->length, 2u);
    EXPECT_EQ(SortedCollectionDestroy(collection), RC_SUCCESS);
}

TEST_F(SortedCollectionTest, ClearStopsAtTheFirstFailureAndEmptiesAnyway)
{
    insert(1, 1);
    insert(2, 2);
    insert(3, 3);
    state.failKeyDestroyOf = 2;
    // Unlike a destroy that is stopped, a clear drops the entries it did not get through: key 1 is
    // destroyed, 2 refuses, and 3 is never tried, yet the count becomes 0.
    EXPECT_EQ(SortedCollectionClear(collection), RC_INVALID_CONTEXT);
    int32_t count = -1;
    SortedCollectionQueryCount(collection, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(state.destroyedKeys, std::vector<int>{1});
    state.failKeyDestroyOf = -1;
}

TEST_F(SortedCollectionTest, ManyRandomInsertsStayOrderedAndFindable)
{
    std::vector<int> expected;
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; i++) {
        // A fixed seed and wrapping unsigned arithmetic give the same keys on every run. The shift
        // drops the low bits, which repeat with short periods in such a generator.
        seed = seed * 1103515245u + 12345u;
        const int k = static_cast<int>((seed >> 8) % 5000);
        insert(k, k);
        expected.push_back(k);
    }
    std::sort(expected.begin(), expected.end());
    // A repeated key replaces its entry, so the expected list holds each number once.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(keysInOrder(), expected);
}

TEST_F(SortedCollectionTest, OwnersOnSeveralThreadsShareOneCount)
{
    insert(1, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this] {
            for (int i = 0; i < 20000; i++) {
                SortedCollection* held = nullptr;
                // Each thread drops only the reference it took. The fixture's own reference keeps
                // the count above zero, so no destructor should run on these threads, where the
                // harness has no lock.
                SortedCollectionRetain(&held, collection);
                SortedCollectionDestroy(held);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // A lost update would have freed the collection early or left it with more than one owner.
    EXPECT_EQ(keysInOrder(), std::vector<int>{1});
    EXPECT_EQ(SortedCollectionDestroy(collection), RC_SUCCESS);
    collection = nullptr;
    // Key 1 is logged once, by the last destroy, which shows that the count had come back to
    // exactly one owner.
    EXPECT_EQ(state.destroyedKeys, std::vector<int>{1});
}

} // namespace

// The first channel that differs decides: red 0.5 against 0.4 gives 1 although green and blue are
// lower, and with equal reds green 0.2 against 0.3 gives -1. The results are compared as exact
// values, not just by sign.
TEST(RgbColorCompare, OrdersRedThenGreenThenBlue)
{
    struct Case {
        RGBCOLOR a, b;
        int expected;
    };
    const Case cases[] = {
        {{0.5f, 0, 0}, {0.4f, 1, 1}, 1},
        {{0.5f, 0.2f, 0}, {0.5f, 0.3f, 0}, -1},
        {{0.5f, 0.3f, 0.9f}, {0.5f, 0.3f, 0.1f}, 1},
        {{0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RgbColorCompare(&c.a, &c.b), c.expected);
}
