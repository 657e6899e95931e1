// Private to the engine: not installed, not for host programs.
// What the results' files share: the container and record layouts, and the helpers more than one of them
// calls.
//   c/results.cpp        records and slabs, lookups by object and name, adding, cutting, the container's
//                        life cycle
//   c/resultsindex.cpp   the position index: entries, pairs and groups, built from the list when asked
//   c/resultsquery.cpp   queries of the container and of a record, walking, memory usage
//   c/resultsupdate.cpp  writing a changed value back to the byte array
#ifndef PLENWOOD_RESULTSIMPL_H
#define PLENWOOD_RESULTSIMPL_H

#include "c/array.h"
#include "c/positionindex.h"
#include "c/record.h"
#include "c/results.h"
#include "c/slab.h"
#include "c/value.h"
#include "c/valuebytes.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>

// Children of a result, by their order in the container's list (a child stays in the list while it is a
// child): allocated at the first child and doubled when full, so that a structure with a few elements costs
// a few words. The first array comes from the container's slab (no allocator header, no allocator call per
// structure); larger ones from the heap.
struct ResultChildren {
    uint32_t count;
    uint32_t capacity;
    uint32_t items[1];
};

enum { CHILDREN_FIRST_CAPACITY = 4 };

struct ReleaseHook {
    FNRESULTRELEASE hook;
    void* context;
};

// A record header whose first word, where other records keep a type tag, says what the result is of: 1 + the
// place of its structure, element or mask among the objects its container holds, 0 for none.
struct ResultHeader {
    uint32_t object;
    std::atomic<uint32_t> references;
};

// Eight-byte fields of a result at four-byte alignment, so that records pack at 56 bytes: a mapping holds
// tens of millions. Read and written as members only, never through a pointer to the field.
typedef int64_t ResultBits __attribute__((aligned(4)));
typedef uint64_t ResultPayload __attribute__((aligned(4)));
typedef TarnString* ResultName __attribute__((aligned(4)));
typedef Value* ResultValue __attribute__((aligned(4)));

// The record every result shares: 56 B. Elements and masks are this much; structure starts carry their
// children beyond it (StartResult). What few results have (an element's children, as masks give them; bits
// before an element's start or after a structure's contents) sits in side tables of the container, told by
// a flag.
struct _Result {
    ResultHeader header;
    uint8_t type : 3;
    uint8_t byteOrder : 3; // ENDIAN_TYPE a number was read in, 0 when not known
    uint8_t addSizeToEnclosing : 1;
    uint8_t flags; // RESULT_LINKED, RESULT_HOOKED, RESULT_BY_OBJECT, RESULT_BY_NAME, RESULT_SMALL, RESULT_SIDE_*
    uint8_t smallType;    // VALUE_TYPE of the small value, or a VALUE_BYTES_KIND (c/valuebytes.h)
    uint8_t smallBitSize; // and its bit size; for a kind of bytes 1 + the place of its byte source
    // The byte view read from: 1 + its place in the container's views, 0 for none; VIEW_SIDE when the place
    // is too large for it and sits in the container's side table.
    uint16_t view;
    uint16_t level; // LEVEL_SIDE when too large for it: in the container's side table
    int32_t iteration;
    uint32_t order; // place in the insertion list, rising from the root's 0: tells which of two came later
    // The result its object's lookup answered before this one, and the same for its name: 1 + its order,
    // 0 for none. Every result of a chain is in the list, so the order finds it.
    uint32_t earlierOfObject;
    uint32_t earlierOfName;
    ResultBits start;
    uint32_t shortLength; // the length in bits, LENGTH_SIDE when too large for it: in the side table
    union {
        ResultName name;     // structure start: the name it was given
        ResultValue value;   // element, mask
        ResultPayload small; // element, mask with RESULT_SMALL: the payload of a small value (c/value.h)
    };
    // The enclosing result: 1 + its order, 0 for none. A parent stays in the list while it has children, and
    // its teardown or a cut clears the link first.
    uint32_t parent;
};


typedef uint64_t ResultChildWord __attribute__((aligned(4)));

// A structure's elements arrive one after another, so a start keeps its children as a run of consecutive
// orders in the word itself while they are one (low bit set: the first order in bits 1 to 32, the count
// above) and only else as an array (a ResultChildren pointer), or none (0).
struct StartResult : _Result {
    ResultChildWord children;
};

enum : uint64_t { CHILD_RUN = 1 };

inline bool ResultChildWordIsRun(uint64_t word)
{
    return (word & CHILD_RUN) != 0;
}

inline uint64_t ResultChildRun(uint32_t first, uint32_t count)
{
    return count == 0 ? 0 : (uint64_t{count} << 33) | (uint64_t{first} << 1) | CHILD_RUN;
}

inline uint32_t ResultChildRunFirst(uint64_t word)
{
    return static_cast<uint32_t>(word >> 1);
}

inline uint32_t ResultChildRunCount(uint64_t word)
{
    return static_cast<uint32_t>(word >> 33);
}

enum : uint16_t { VIEW_SIDE = UINT16_MAX, LEVEL_SIDE = UINT16_MAX };
enum : uint32_t { LENGTH_SIDE = UINT32_MAX };

enum : uint8_t {
    RESULT_LINKED = 1,    // in the insertion list
    RESULT_HOOKED = 2,    // a release hook waits in the container's table
    RESULT_BY_OBJECT = 4, // answered by the lookup of its element or structure
    RESULT_BY_NAME = 8,   // answered by the lookup of its name
    RESULT_SMALL = 16,    // the value is kept by its payload: no value record was asked for yet
    RESULT_SIDE_CHILDREN = 32, // an element or mask whose children sit in the container's side table
    RESULT_SIDE_BITS = 64,     // bits beyond the result's range sit in the side table (ResultSideBitsOf)
    RESULT_WIDE = 128,         // carved as a StartResult: an element may reuse a start's record from the pool
};

// Results sharing one start in the position index. Not a record: the index owns it, it owns one reference
// on each member. Index entries tell groups by the low bit of the pointer. Two members inline, the second
// NULL while there is one; from a third member on, the first word points to the members outside
// (GroupMembers), told by its low bit.
struct ResultGroup {
    Result* inlineMembers[2];
};

struct GroupMembers {
    uint32_t count;
    uint32_t capacity;
    Result* items[1];
};

enum { GROUP_INLINE = 2 };

// The members of an index entry, in the order they joined.
struct EntryMembers {
    Result* const* items;
    uint32_t count;
    Result* held[2];
};

// The latest result of each key; empty chains keep their entry, so a mapping that adds and cuts the same
// names over and over allocates nothing.
struct ResultLookup {
    struct ObjectEntry {
        Result* latest;
        uint32_t place; // 1 + the object's place among those the container holds, 0 until it holds it
        // An element's name handle when its results were last filed (a reference of the container's, so
        // that the handle cannot be another string's later), and the name lookup's entry for its text.
        TarnString* name;
        Result** latestOfName;
        // 1 + the grammar change count when the name was last asked: renames move the count, so that until
        // it moves the handle above is the element's.
        uint64_t nameAskedAt;
    };
    std::unordered_map<const void*, ObjectEntry> byObject; // element results by element, starts by structure
    // The entries of the objects filed last, by a few bits of their address: a mapping files the same few
    // elements over and over. The table's entries never move and stay until the container goes.
    struct Recent {
        const void* key;
        ObjectEntry* entry;
    };
    enum { RECENT_COUNT = 16 };
    Recent recent[RECENT_COUNT] = {};
    std::unordered_map<std::string, Result*> elementsByName;
    std::unordered_map<std::string, Result*> masksByName;
    std::string probe; // the key text of a name lookup, reused
};

struct _Results {
    RecordHeader header;
    uint32_t live;
    uint32_t threshold = RESULTS_PROCESSING_THRESHOLD;
    bool dying; // destroyed while records were still held: the last record frees it
    ByteArray* byteArray;
    // The insertion list: items[order] is the result of that order while it is in the list, NULL once it
    // left out of turn. Records leave at the tail, so the last item is never a hole.
    Result** list;
    uint32_t listCount;
    uint32_t listCapacity;
    Result* cursor;
    Result* root;
    PositionIndex index;
    // While results arrive in rising starts, as a mapping adds them, the list is already in position order:
    // the index is built from it only when a position is asked for or an add comes out of order, and each
    // result in the list holds the reference its index entry will hold. `pendingEntries` counts the distinct
    // starts the index will have.
    bool indexPending = true;
    uint32_t pendingEntries = 0;
    // The index's entry with the largest key as the last add left it, so that adds in rising positions ask
    // the index nothing before appending; not known after any other change to the index.
    bool tailKnown = false;
    uint64_t tailKey = 0;
    void* tailEntry = nullptr;
    GrowArray<Result*> open;
    // Freed records kept for reuse, of either size (RESULT_WIDE tells).
    GrowArray<Result*> pool;
    // The records answer their container from either slab: elements, masks and ends from the first,
    // structure starts from the second.
    SlabAllocator slab{sizeof(Result), this, alignof(Result)};
    SlabAllocator startSlab{sizeof(StartResult), this, alignof(StartResult)};
    // What the small records of a few keep beside them (see the RESULT_SIDE_* flags).
    std::unordered_map<const Result*, ResultChildren*> sideChildren;
    std::unordered_map<const Result*, int64_t> sideBits;
    std::unordered_map<const Result*, int64_t> sideLength;
    std::unordered_map<const Result*, uint32_t> sideView;
    std::unordered_map<const Result*, uint32_t> sideLevel;
    SlabAllocator groups{sizeof(ResultGroup)};
    SlabAllocator firstChildren{offsetof(ResultChildren, items) + sizeof(uint32_t) * CHILDREN_FIRST_CAPACITY};
    std::unordered_map<Result*, ReleaseHook>* hooks;
    ResultLookup lookup;
    uint64_t added; // results ever added; cuts do not lower it
    // The byte views results were read from, one reference each: a mapping reads through one or a few.
    GrowArray<ByteView*> views;
    // What results are of, one reference each however many results: structures (of starts and ends),
    // elements and masks, with the result type that tells which.
    struct HeldObject {
        void* object;
        uint8_t type;
    };
    GrowArray<HeldObject> objects;
    std::unordered_map<const ByteView*, uint32_t> viewPlaces; // 1 + the place of each view in `views`
    uint32_t lastView; // the place of the view the last add was read from
    // Where values kept as a range of bytes are made from: one per view, array state and factory used.
    GrowArray<ValueByteSource*> byteSources;
    uint32_t lastByteSource; // 1 + the place of the source the last such value was kept with
    // Bytes held beyond the slabs, the index and the lookups (children and group arrays, values), kept as
    // they are taken and given back so that the memory budget costs no walk.
    uint64_t heldBytes = 0;
};

inline void ResultsHoldBytes(Results* results, uint64_t bytes)
{
    results->heldBytes += bytes;
}

// Saturates: a value changed in place after it was counted may give back more than it took.
inline void ResultsGiveBackBytes(Results* results, uint64_t bytes)
{
    results->heldBytes -= bytes < results->heldBytes ? bytes : results->heldBytes;
}

// The container a record belongs to: the owner of the slab it was carved from.
inline Results* ResultContainerOf(const Result* result)
{
    return static_cast<Results*>(SlabAllocator::ownerOf(result));
}

// The structure, element or mask a result is of, NULL for none.
inline void* ResultObjectOf(const Result* result)
{
    const uint32_t place = result->header.object;
    return place != 0 ? ResultContainerOf(result)->objects[place - 1].object : nullptr;
}

inline bool ResultHasName(const Result* result)
{
    return result->type == RESULT_STRUCTURE_START_TYPE;
}

inline bool ResultHasValue(const Result* result)
{
    return result->type == RESULT_STRUCTURE_ELEMENT_TYPE || result->type == RESULT_MASK_TYPE;
}

inline bool ResultIsStart(const Result* result)
{
    return result->type == RESULT_STRUCTURE_START_TYPE;
}

inline StartResult* ResultStartOf(Result* result)
{
    return static_cast<StartResult*>(result);
}

inline const StartResult* ResultStartOf(const Result* result)
{
    return static_cast<const StartResult*>(result);
}

inline GroupMembers* ResultGroupOutside(const ResultGroup* group)
{
    const auto word = reinterpret_cast<uintptr_t>(group->inlineMembers[0]);
    return (word & 1) != 0 ? reinterpret_cast<GroupMembers*>(word & ~uintptr_t{1}) : nullptr;
}

inline uint32_t ResultGroupCount(const ResultGroup* group)
{
    if (const GroupMembers* outside = ResultGroupOutside(group))
        return outside->count;
    return (group->inlineMembers[0] != nullptr ? 1 : 0) + (group->inlineMembers[1] != nullptr ? 1 : 0);
}

inline Result** ResultGroupMembers(ResultGroup* group)
{
    if (GroupMembers* outside = ResultGroupOutside(group))
        return outside->items;
    return group->inlineMembers;
}

inline Result* const* ResultGroupMembers(const ResultGroup* group)
{
    return ResultGroupMembers(const_cast<ResultGroup*>(group));
}

inline bool ResultsEntryIsGroup(const void* entry)
{
    return (reinterpret_cast<uintptr_t>(entry) & 1) != 0;
}

inline ResultGroup* ResultsEntryGroup(void* entry)
{
    return reinterpret_cast<ResultGroup*>(reinterpret_cast<uintptr_t>(entry) & ~uintptr_t{1});
}

// An entry of the two results a mapping puts at one start for every structure: a result and its first child
// (a structure start and its first element, an element and its mask). It names the child, told by the
// second bit, and the child's parent is the other member: no group is made. The child keeps its parent while
// the entry holds both, for either leaves the index before it leaves the other.
inline bool ResultsEntryIsPair(const void* entry)
{
    return (reinterpret_cast<uintptr_t>(entry) & 2) != 0;
}

inline Result* ResultsPairChild(const void* entry)
{
    return reinterpret_cast<Result*>(reinterpret_cast<uintptr_t>(entry) & ~uintptr_t{3});
}

// The position index (c/resultsindex.cpp).
// Builds the index that waited (indexPending) from the list; on failure it waits on, nothing lost.
RC ResultsBuildIndex(Results* results);
// Puts a result about to go under `parent` into the built index: its own entry, a pair with its parent, or
// a group with the results of its start; one more reference on it.
RC ResultsIndexResult(Results* results, Result* result, Result* parent);
// Takes a listed result out of the index (or, while it waits, drops the reference it holds for it).
void ResultsUnindexResult(Results* results, Result* result);
// Drops the index's references: its entries', or while it waits those the listed results hold for it.
RC ResultsReleaseIndex(Results* results);

inline Result* ResultsLastOf(const Results* results)
{
    return results->listCount > 0 ? results->list[results->listCount - 1] : nullptr;
}

// The nearest result before a result in the list, or NULL.
inline Result* ResultsPreviousOf(const Results* results, const Result* result)
{
    for (uint32_t at = result->order; at-- > 0;)
        if (results->list[at] != nullptr)
            return results->list[at];
    return nullptr;
}

// The nearest result after a result in the list, or NULL.
inline Result* ResultsNextOf(const Results* results, const Result* result)
{
    for (uint32_t at = result->order + 1; at < results->listCount; at++)
        if (results->list[at] != nullptr)
            return results->list[at];
    return nullptr;
}

inline Result* ResultParentOf(const Result* result)
{
    return result->parent != 0 ? ResultContainerOf(result)->list[result->parent - 1] : nullptr;
}

inline void ResultsEntryMembersOf(void* entry, EntryMembers* members)
{
    if (ResultsEntryIsGroup(entry)) {
        const ResultGroup* group = ResultsEntryGroup(entry);
        members->items = ResultGroupMembers(group);
        members->count = ResultGroupCount(group);
        return;
    }
    if (ResultsEntryIsPair(entry)) {
        members->held[1] = ResultsPairChild(entry);
        members->held[0] = ResultParentOf(members->held[1]);
        members->count = 2;
    } else {
        members->held[0] = static_cast<Result*>(entry);
        members->count = 1;
    }
    members->items = members->held;
}

// The children of an element or mask kept in the container's side table (RESULT_SIDE_CHILDREN).
ResultChildren* ResultSideChildrenOf(const Result* result);

// A result's children array, NULL for none or for a start's run. Asked on every add: the table lookup of the
// rare element with children stays out of line.
inline ResultChildren* ResultChildArrayOf(const Result* result)
{
    if (ResultIsStart(result)) {
        const uint64_t word = ResultStartOf(result)->children;
        return ResultChildWordIsRun(word) ? nullptr : reinterpret_cast<ResultChildren*>(word);
    }
    if ((result->flags & RESULT_SIDE_CHILDREN) == 0)
        return nullptr;
    return ResultSideChildrenOf(result);
}

// The orders of a result's children, whichever way it keeps them.
struct ChildOrders {
    const uint32_t* items; // NULL for a run
    uint32_t first;
    uint32_t count;
    uint32_t at(uint32_t i) const { return items != nullptr ? items[i] : first + i; }
};

inline ChildOrders ResultChildOrdersOf(const Result* result)
{
    if (ResultIsStart(result)) {
        const uint64_t word = ResultStartOf(result)->children;
        if (ResultChildWordIsRun(word))
            return ChildOrders{nullptr, ResultChildRunFirst(word), ResultChildRunCount(word)};
    }
    const ResultChildren* children = ResultChildArrayOf(result);
    return children != nullptr ? ChildOrders{children->items, 0, children->count} : ChildOrders{nullptr, 0, 0};
}

inline uint32_t ResultChildCount(const Result* result)
{
    return ResultChildOrdersOf(result).count;
}

// A result's length in bits: in the record, or for the few of 2^32 - 1 bits and more in the side table.
inline int64_t ResultLengthOf(const Result* result)
{
    if (result->shortLength != LENGTH_SIDE)
        return result->shortLength;
    return ResultContainerOf(result)->sideLength.find(result)->second;
}

// Bits a result covers beyond its own range, rare enough to sit in a side table: an element's bits between
// its parent's end and its start, counted in the enclosing lengths with it; a structure start's bits between
// the end of its contents and its end.
inline int64_t ResultSideBitsOf(const Result* result)
{
    if ((result->flags & RESULT_SIDE_BITS) == 0)
        return 0;
    return ResultContainerOf(result)->sideBits.find(result)->second;
}

inline int64_t ResultTrailingOf(const Result* result)
{
    return ResultIsStart(result) ? ResultSideBitsOf(result) : 0;
}

inline int64_t ResultLengthBits(const Result* result)
{
    int64_t length = 0;
    return __builtin_add_overflow(ResultLengthOf(result), ResultTrailingOf(result), &length) ? INT64_MAX : length;
}

// 1 + the place of the record's byte view, 0 for none.
inline uint32_t ResultViewOf(const Result* result)
{
    if (result->view != VIEW_SIDE)
        return result->view;
    return ResultContainerOf(result)->sideView.find(result)->second;
}

inline uint32_t ResultLevelOf(const Result* result)
{
    if (result->level != LEVEL_SIDE)
        return result->level;
    return ResultContainerOf(result)->sideLevel.find(result)->second;
}

// What a value record costs beyond the slabs, 0 for none.
uint64_t ResultValueBytes(const Value* value);

// The value of an element or mask result; a small value kept by its payload becomes a record now, which
// stays the result's. NULL for other types and for results without a value.
RC ResultValueOf(Result* result, Value** value);

#endif // PLENWOOD_RESULTSIMPL_H
