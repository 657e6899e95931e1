// Public header, installed for host programs (include/plenwood/c).
// An ordered map of opaque (key, value) pointers, kept sorted by the caller's comparator.
//
// Threads: no lock of its own. The reference count may be touched from any thread; entries are read and
// changed by one thread at a time, which the owner guarantees (the string factory holds its mutex around its
// encoding table).
#ifndef PLENWOOD_SORTEDCOLLECTION_H
#define PLENWOOD_SORTEDCOLLECTION_H

#include "c/rc.h"
#include "c/types.h"

#include <stdint.h>

typedef struct _SortedCollection SortedCollection;

typedef struct _SORTED_ENTRY {
    void* key;
    void* value;
} SORTED_ENTRY;

// Negative when the search key sorts before the entry key, 0 when equal, positive after.
// previousResult is what the comparator returned on the prior probe of this search, -1 at first.
typedef int (*FNSORTEDCOMPARE)(const void* searchKey, const void* entryKey, int previousResult);
typedef RC (*FNSORTEDKEYDESTROY)(void* key, SORTED_ENTRY* entry);
typedef RC (*FNSORTEDVALUEDESTROY)(void* value);

// An empty collection with reference count 1; released with SortedCollectionDestroy.
RC SortedCollectionCreate(SortedCollection** collection, FNSORTEDCOMPARE compare, FNSORTEDKEYDESTROY keyDestroy,
                          FNSORTEDVALUEDESTROY valueDestroy);
// Raises the reference count and stores the same collection.
RC SortedCollectionRetain(SortedCollection** out, SortedCollection* collection);
// Drops a reference; the last one destroys every entry and frees the collection. When a destructor fails,
// its code is returned and the collection kept with the entries not yet destroyed and one reference.
RC SortedCollectionDestroy(SortedCollection* collection);
// Searches the key; value only when found, index (insertion point when absent) and found always.
RC SortedCollectionFind(SortedCollection* collection, const void* key, void** value, int32_t* index, bool* found);
// Inserts in order; an equal entry has its pair destroyed and replaced in place.
RC SortedCollectionInsert(SortedCollection* collection, void* key, void* value, int32_t* index);
// Inserts at an index without comparing; the caller keeps the order.
RC SortedCollectionInsertAtIndex(SortedCollection* collection, int32_t index, void* key, void* value);
// Removes the entry of a key when there is one.
RC SortedCollectionRemove(SortedCollection* collection, const void* key, int32_t* index, bool* found);
// Destroys the entry at an index and closes the gap; RC_OUT_OF_RANGE for an index out of range.
RC SortedCollectionRemoveAtIndex(SortedCollection* collection, int32_t index);
// Removes the first entry whose value pointer is the given one.
RC SortedCollectionRemoveValue(SortedCollection* collection, const void* value, int32_t* index, bool* found);
// Destroys every entry; stops at the first destructor failure; the count becomes 0 either way.
RC SortedCollectionClear(SortedCollection* collection);
// The value at an index (owned by the collection); RC_OUT_OF_RANGE out of range.
RC SortedCollectionQueryValueAtIndex(SortedCollection* collection, int32_t index, void** value);
// The key at an index (owned by the collection); RC_OUT_OF_RANGE out of range.
RC SortedCollectionQueryKeyAtIndex(SortedCollection* collection, int32_t index, void** key);
RC SortedCollectionQueryCount(SortedCollection* collection, int32_t* count);
// Runs the key destructor, then the value destructor, stopping at the first failure.
RC SortedCollectionDestroyEntry(SortedCollection* collection, SORTED_ENTRY* entry);

// A comparator for keys that point to uint64_t values (positions, offsets), in ascending order.
int SortedCollectionCompareUInt64(const void* searchKey, const void* entryKey, int previousResult);

// Orders two colours by red, then green, then blue: 1, -1 or 0.
int RgbColorCompare(const RGBCOLOR* a, const RGBCOLOR* b);

#endif
