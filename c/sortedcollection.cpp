/*
 * Keeps key and value pointers in one growing array, ordered by a caller-supplied comparison, so a
 * lookup is a bisection and an insert or removal shifts the entries behind it. Lookup, ordered
 * insert and removal by key share one search, which yields the matching index or the place where
 * the key belongs. Entries are given up through one helper that reports whether the key is already
 * gone, and that answer decides whether an entry may stay after a failure. Insertion by index
 * compares nothing, so the order then rests on the caller.
 */
#include "c/sortedcollection.h"

#include "c/array.h"
#include "c/error.h"
#include "c/mem.h"
#include "c/record.h"

ENGINE_SOURCE("c/sortedcollection");

struct _SortedCollection {
    RecordHeader header;
    // Set at creation and not cleared afterwards, so a search of a non-empty collection tries the
    // last entry first.
    bool appendMostly;
    FNSORTEDCOMPARE compare;
    FNSORTEDKEYDESTROY keyDestroy;
    FNSORTEDVALUEDESTROY valueDestroy;
    GrowArray<SORTED_ENTRY> entries;
};

// Bisection with a first look at the last entry, since most tables are filled in ascending order.
// Reports the entry's index when found, else the index where the key belongs.
static void searchKey(SortedCollection* collection, const void* key, int32_t* position, bool* found)
{
    const int32_t n = static_cast<int32_t>(collection->entries.count);
    const SORTED_ENTRY* entries = collection->entries.data;
    *found = false;
    if (n == 0) {
        *position = 0;
        return;
    }
    int32_t lo = 0;
    int32_t hi = n - 1;
    int32_t probe = hi / 2;
    int previous = -1;
    if (collection->appendMostly) {
        const int last = collection->compare(key, entries[n - 1].key, -1);
        if (last > 0) {
            *position = n;
            return;
        }
        if (last == 0) {
            *position = n - 1;
            *found = true;
            return;
        }
        // The key sorts before the last entry here. Bisection probes that entry once more, now
        // passing the result just obtained, which leaves hi at n - 1.
        previous = last;
        probe = n - 1;
    }
    int result = previous;
    // Entries before lo sort before the key; after a negative probe the entry at hi sorts after
    // it. With keys 10, 20, 30, 40 and search key 25, probe 3 sets hi to 3, probe 1 sets lo to 2
    // and probe 2 sets hi to 2. The next probe would be 2 again, so the loop ends with position 2.
    while (lo <= hi) {
        result = collection->compare(key, entries[probe].key, previous);
        previous = result;
        if (result == 0) {
            *position = probe;
            *found = true;
            return;
        }
        if (result < 0)
            hi = probe;
        else
            lo = probe + 1;
        const int32_t next = lo + (hi - lo) / 2;
        // Equal only after a negative result with lo == hi, when nothing is left to probe; without
        // the break the same entry would be compared forever.
        if (next == probe)
            break;
        probe = next;
    }
    *position = result < 0 ? hi : lo;
}

// Destroys the key, then the value. A key that was destroyed is cleared at once and reported in
// keyGone, so a failing value destructor never leaves a freed key behind in the entry. Without a key
// destructor the key is never gone: an entry whose value could not go stays whole.
static RC destroyEntry(SortedCollection* collection, SORTED_ENTRY* entry, bool* keyGone = nullptr)
{
    if (keyGone != nullptr)
        *keyGone = false;
    if (collection->keyDestroy != nullptr) {
        // The destructor gets the entry while its value is still set. The entry is written again
        // after the call, so a destructor must not insert into or remove from this collection,
        // which could move the array.
        RC_TRY(collection->keyDestroy(entry->key, entry));
        entry->key = nullptr;
        if (keyGone != nullptr)
            *keyGone = true;
    }
    if (collection->valueDestroy != nullptr)
        RC_TRY(collection->valueDestroy(entry->value));
    entry->value = nullptr;
    return RC_SUCCESS;
}

RC SortedCollectionCreate(SortedCollection** collection, FNSORTEDCOMPARE compare,
                          FNSORTEDKEYDESTROY keyDestroy, FNSORTEDVALUEDESTROY valueDestroy)
{
    RC_REQUIRE(collection != nullptr && compare != nullptr);
    SortedCollection* created = RecordCreate<SortedCollection>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->appendMostly = true;
    created->compare = compare;
    created->keyDestroy = keyDestroy;
    created->valueDestroy = valueDestroy;
    *collection = created;
    return RC_SUCCESS;
}

RC SortedCollectionRetain(SortedCollection** out, SortedCollection* collection)
{
    RC_REQUIRE(out != nullptr && collection != nullptr);
    RecordRetain(collection);
    *out = collection;
    return RC_SUCCESS;
}

RC SortedCollectionDestroy(SortedCollection* collection)
{
    RC_REQUIRE(collection != nullptr);
    RC_TRY(RecordRelease(collection, [collection]() -> RC {
        GrowArray<SORTED_ENTRY>& entries = collection->entries;
        for (uint32_t i = 0; i < entries.count; i++) {
            bool keyGone = false;
            // A failure at i = 2 cuts entries 0 and 1 when key 2 is intact, and entry 2 as well
            // when its key is gone.
            const RC rc = destroyEntry(collection, &entries[i], &keyGone);
            if (rc != RC_SUCCESS) {
                // Drop what is gone (the failing entry too once its key is), so that a later destroy
                // finishes with the rest.
                entries.removeAt(0, keyGone ? i + 1 : i);
                return RC_FAIL(rc);
            }
        }
        RecordFree(collection);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC SortedCollectionFind(SortedCollection* collection, const void* key, void** value, int32_t* index,
                        bool* found)
{
    RC_REQUIRE(collection != nullptr && found != nullptr);
    int32_t position = 0;
    bool match = false;
    searchKey(collection, key, &position, &match);
    // On a miss the caller's value stays unwritten; the index is then one that
    // SortedCollectionInsertAtIndex can take without a second search.
    if (match && value != nullptr)
        *value = collection->entries[static_cast<uint32_t>(position)].value;
    if (index != nullptr)
        *index = position;
    *found = match;
    return RC_SUCCESS;
}

RC SortedCollectionInsert(SortedCollection* collection, void* key, void* value, int32_t* index)
{
    RC_REQUIRE(collection != nullptr);
    int32_t position = 0;
    bool match = false;
    searchKey(collection, key, &position, &match);
    if (match) {
        // The old pair is destroyed before the new one is stored, so with destructors set the
        // caller must not pass the stored pointers again. If the key destructor fails, the new
        // pair is not taken; if the value destructor fails after the key went, it is taken
        // although an error is returned.
        SORTED_ENTRY* entry = &collection->entries[static_cast<uint32_t>(position)];
        bool keyGone = false;
        const RC rc = destroyEntry(collection, entry, &keyGone);
        // Once the old key is gone the new pair takes the place, so the entry never dangles.
        if (rc == RC_SUCCESS || keyGone) {
            entry->key = key;
            entry->value = value;
        }
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
    } else {
        RC_TRY(SortedCollectionInsertAtIndex(collection, position, key, value));
    }
    if (index != nullptr)
        *index = position;
    return RC_SUCCESS;
}

RC SortedCollectionInsertAtIndex(SortedCollection* collection, int32_t index, void* key, void* value)
{
    RC_REQUIRE(collection != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) > collection->entries.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    // Counts and indexes are handed out as int32_t, so the array stops at 2147483647 entries; one
    // more would not fit the casts.
    if (collection->entries.count >= INT32_MAX)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    const SORTED_ENTRY entry = {key, value};
    RC_TRY(collection->entries.insertAt(static_cast<uint32_t>(index), &entry, 1));
    return RC_SUCCESS;
}

RC SortedCollectionRemove(SortedCollection* collection, const void* key, int32_t* index, bool* found)
{
    RC_REQUIRE(collection != nullptr);
    int32_t position = 0;
    bool match = false;
    searchKey(collection, key, &position, &match);
    // A failing destructor returns from here with index and found unwritten, even if the entry was
    // removed.
    if (match)
        RC_TRY(SortedCollectionRemoveAtIndex(collection, position));
    if (index != nullptr)
        *index = position;
    if (found != nullptr)
        *found = match;
    return RC_SUCCESS;
}

RC SortedCollectionRemoveAtIndex(SortedCollection* collection, int32_t index)
{
    RC_REQUIRE(collection != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) >= collection->entries.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    bool keyGone = false;
    const RC rc = destroyEntry(collection, &collection->entries[static_cast<uint32_t>(index)], &keyGone);
    // A failing key destructor leaves the entry whole; once the key is gone the entry cannot stay.
    if (rc != RC_SUCCESS && !keyGone)
        return RC_FAIL(rc);
    collection->entries.removeAt(static_cast<uint32_t>(index));
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

RC SortedCollectionRemoveValue(SortedCollection* collection, const void* value, int32_t* index, bool* found)
{
    RC_REQUIRE(collection != nullptr);
    // The order is by key, so a value needs a walk from the front. On a miss index stays
    // unwritten, unlike in SortedCollectionRemove.
    for (uint32_t i = 0; i < collection->entries.count; i++) {
        if (collection->entries[i].value == value) {
            RC_TRY(SortedCollectionRemoveAtIndex(collection, static_cast<int32_t>(i)));
            if (index != nullptr)
                *index = static_cast<int32_t>(i);
            if (found != nullptr)
                *found = true;
            return RC_SUCCESS;
        }
    }
    if (found != nullptr)
        *found = false;
    return RC_SUCCESS;
}

RC SortedCollectionClear(SortedCollection* collection)
{
    RC_REQUIRE(collection != nullptr);
    RC rc = RC_SUCCESS;
    // keyGone is not asked for, since no entry outlives the call, whereas SortedCollectionDestroy
    // keeps the rest for another try.
    for (uint32_t i = 0; i < collection->entries.count && rc == RC_SUCCESS; i++)
        rc = destroyEntry(collection, &collection->entries[i]);
    collection->entries.removeAt(0, collection->entries.count);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

RC SortedCollectionQueryValueAtIndex(SortedCollection* collection, int32_t index, void** value)
{
    RC_REQUIRE(collection != nullptr && value != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) >= collection->entries.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *value = collection->entries[static_cast<uint32_t>(index)].value;
    return RC_SUCCESS;
}

RC SortedCollectionQueryKeyAtIndex(SortedCollection* collection, int32_t index, void** key)
{
    RC_REQUIRE(collection != nullptr && key != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) >= collection->entries.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *key = collection->entries[static_cast<uint32_t>(index)].key;
    return RC_SUCCESS;
}

RC SortedCollectionQueryCount(SortedCollection* collection, int32_t* count)
{
    RC_REQUIRE(collection != nullptr && count != nullptr);
    *count = static_cast<int32_t>(collection->entries.count);
    return RC_SUCCESS;
}

// An entry inside the collection keeps its place and the count does not change. Removing it
// afterwards with SortedCollectionRemoveAtIndex would run the destructors a second time.
RC SortedCollectionDestroyEntry(SortedCollection* collection, SORTED_ENTRY* entry)
{
    RC_REQUIRE(collection != nullptr && entry != nullptr);
    RC_TRY(destroyEntry(collection, entry));
    return RC_SUCCESS;
}

int SortedCollectionCompareUInt64(const void* searchKey, const void* entryKey, int previousResult)
{
    const uint64_t a = *static_cast<const uint64_t*>(searchKey);
    const uint64_t b = *static_cast<const uint64_t*>(entryKey);
    // Compared, not subtracted: a difference of 4294967296 has no set bit in its low 32, so
    // narrowed to int it could pass for equality.
    return a < b ? -1 : (a > b ? 1 : 0);
}

int RgbColorCompare(const RGBCOLOR* a, const RGBCOLOR* b)
{
    const float first[3] = {a->red, a->green, a->blue};
    const float second[3] = {b->red, b->green, b->blue};
    // The first channel that differs decides: red 1, green 0 sorts after red 0, green 1. A NaN
    // passes neither test, so its channel counts as equal.
    for (int i = 0; i < 3; i++) {
        if (first[i] > second[i])
            return 1;
        if (first[i] < second[i])
            return -1;
    }
    return 0;
}
