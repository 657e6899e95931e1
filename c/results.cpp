// Results: the tree, the insertion list, the position index with its groups, cutting back and walking.
//
// Ownership: a record's creation reference is its tree reference (held by the parent's children, by the
// container for the root and for structure starts added with nothing open); the position index holds one
// reference on each entry, a group one on each member. The open-structure stack, the insertion list (one
// array of records by their order, a hole where one left out of turn) and the parent link are plain
// pointers. A record leaves the tree and the list when its tree reference is cut, so
// a reference held elsewhere keeps a detached record and never a dangling link.
//
// Lookups: the latest result per object (element results by element, structure starts by structure) and
// per name (element results by element name, masks by mask name) sit in hash tables; each record links to
// the one its key answered before it. Results leave the list at its tail, where they head their chains, so
// a cut takes them off in O(1) and the one before answers again. A result is filed under the name its
// element or mask had when it was added: a later rename is not seen by the results already there.
#include "c/results.h"

#include "c/array.h"
#include "c/bytearray.h"
#include "c/bytearraywrite.h"
#include "c/byteview.h"
#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementkind.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstring.h"
#include "c/error.h"
#include "c/log.h"
#include "c/mask.h"
#include "c/pages.h"
#include "c/positionindex.h"
#include "c/record.h"
#include "c/scriptrunner.h"
#include "c/slab.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"
#include "c/valuebytes.h"

#include <string.h>

#include <new>
#include <string>
#include <unordered_map>

ENGINE_SOURCE("c/results");

namespace {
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
} // namespace

// A record header whose first word, where other records keep a type tag, says what the result is of: 1 + the
// place of its structure, element or mask among the objects its container holds, 0 for none.
struct ResultHeader {
    uint32_t object;
    std::atomic<uint32_t> references;
};

// Eight-byte fields of a result at four-byte alignment, so that records pack at 60 bytes: a mapping holds
// tens of millions. Read and written as members only, never through a pointer to the field.
typedef int64_t ResultBits __attribute__((aligned(4)));
typedef uint64_t ResultPayload __attribute__((aligned(4)));
typedef TarnString* ResultName __attribute__((aligned(4)));
typedef Value* ResultValue __attribute__((aligned(4)));

// The record every result shares: 60 B. Elements and masks are this much; structure starts carry their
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
    ResultBits length;
    union {
        ResultName name;     // structure start: the name it was given
        ResultValue value;   // element, mask
        ResultPayload small; // element, mask with RESULT_SMALL: the payload of a small value (c/value.h)
    };
    // The enclosing result: 1 + its order, 0 for none. A parent stays in the list while it has children, and
    // its teardown or a cut clears the link first.
    uint32_t parent;
};

namespace {
struct ResultChildren;

typedef ResultChildren* ResultChildrenRef __attribute__((aligned(4)));

struct StartResult : _Result {
    ResultChildrenRef children;
};
} // namespace

enum : uint16_t { VIEW_SIDE = UINT16_MAX, LEVEL_SIDE = UINT16_MAX };

enum : uint8_t {
    RESULT_LINKED = 1,    // in the insertion list
    RESULT_HOOKED = 2,    // a release hook waits in the container's table
    RESULT_BY_OBJECT = 4, // answered by the lookup of its element or structure
    RESULT_BY_NAME = 8,   // answered by the lookup of its name
    RESULT_SMALL = 16,    // the value is kept by its payload: no value record was asked for yet
    RESULT_SIDE_CHILDREN = 32, // an element or mask whose children sit in the container's side table
    RESULT_SIDE_BITS = 64,     // a result whose bits beyond its range sit in the side table (sideBitsOf)
    RESULT_WIDE = 128,         // carved as a StartResult: an element may reuse a start's record from the pool
};

namespace {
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
} // namespace

static GroupMembers* outsideOf(const ResultGroup* group)
{
    const auto word = reinterpret_cast<uintptr_t>(group->inlineMembers[0]);
    return (word & 1) != 0 ? reinterpret_cast<GroupMembers*>(word & ~uintptr_t{1}) : nullptr;
}

static uint32_t countOf(const ResultGroup* group)
{
    if (const GroupMembers* outside = outsideOf(group))
        return outside->count;
    return (group->inlineMembers[0] != nullptr ? 1 : 0) + (group->inlineMembers[1] != nullptr ? 1 : 0);
}

static Result** membersOf(ResultGroup* group)
{
    if (GroupMembers* outside = outsideOf(group))
        return outside->items;
    return group->inlineMembers;
}

static Result* const* membersOf(const ResultGroup* group)
{
    return membersOf(const_cast<ResultGroup*>(group));
}

static uint64_t groupMembersBytes(uint32_t capacity)
{
    return offsetof(GroupMembers, items) + sizeof(Result*) * uint64_t{capacity};
}

// Takes the member at a place out, keeping the others in order.
static void removeMember(ResultGroup* group, uint32_t at)
{
    const uint32_t count = countOf(group);
    Result** members = membersOf(group);
    memmove(&members[at], &members[at + 1], (count - at - 1) * sizeof(Result*));
    if (GroupMembers* outside = outsideOf(group))
        outside->count--;
    else
        members[count - 1] = nullptr;
}

static bool isGroup(const void* entry)
{
    return (reinterpret_cast<uintptr_t>(entry) & 1) != 0;
}

static ResultGroup* groupOf(void* entry)
{
    return reinterpret_cast<ResultGroup*>(reinterpret_cast<uintptr_t>(entry) & ~uintptr_t{1});
}

static void* groupEntry(ResultGroup* group)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(group) | 1);
}

// An entry of the two results a mapping puts at one start for every structure: a result and its first child
// (a structure start and its first element, an element and its mask). It names the child, told by the
// second bit, and the child's parent is the other member: no group is made. The child keeps its parent while
// the entry holds both, for either leaves the index before it leaves the other.
static bool isPair(const void* entry)
{
    return (reinterpret_cast<uintptr_t>(entry) & 2) != 0;
}

static void* pairEntry(Result* child)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(child) | 2);
}

static Result* pairChild(const void* entry)
{
    return reinterpret_cast<Result*>(reinterpret_cast<uintptr_t>(entry) & ~uintptr_t{3});
}

namespace {
// The members of an index entry, in the order they joined.
struct EntryMembers {
    Result* const* items;
    uint32_t count;
    Result* held[2];
};
} // namespace

static Result* parentOf(const Result* result);

static void membersOfEntry(void* entry, EntryMembers* members)
{
    if (isGroup(entry)) {
        const ResultGroup* group = groupOf(entry);
        members->items = membersOf(group);
        members->count = countOf(group);
        return;
    }
    if (isPair(entry)) {
        members->held[1] = pairChild(entry);
        members->held[0] = parentOf(members->held[1]);
        members->count = 2;
    } else {
        members->held[0] = static_cast<Result*>(entry);
        members->count = 1;
    }
    members->items = members->held;
}

static bool hasName(const Result* result)
{
    return result->type == RESULT_STRUCTURE_START_TYPE;
}

static bool hasValue(const Result* result)
{
    return result->type == RESULT_STRUCTURE_ELEMENT_TYPE || result->type == RESULT_MASK_TYPE;
}

static bool isStart(const Result* result)
{
    return result->type == RESULT_STRUCTURE_START_TYPE;
}

static StartResult* startOf(Result* result)
{
    return static_cast<StartResult*>(result);
}

static const StartResult* startOf(const Result* result)
{
    return static_cast<const StartResult*>(result);
}

namespace {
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
} // namespace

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

static void holdBytes(Results* results, uint64_t bytes)
{
    results->heldBytes += bytes;
}

// Saturates: a value changed in place after it was counted may give back more than it took.
static void giveBackBytes(Results* results, uint64_t bytes)
{
    results->heldBytes -= bytes < results->heldBytes ? bytes : results->heldBytes;
}

static uint64_t valueBytes(const Value* value)
{
    uint64_t bytes = 0;
    if (value == nullptr || ValueQueryMemoryUsage(value, &bytes) != RC_SUCCESS)
        return 0;
    return bytes;
}

static uint64_t childrenBytes(uint32_t capacity)
{
    return capacity == 0 ? 0 : offsetof(ResultChildren, items) + sizeof(uint32_t) * uint64_t{capacity};
}

// The container a record belongs to: the owner of the slab it was carved from.
static Results* resultsOf(const Result* result)
{
    return static_cast<Results*>(SlabAllocator::ownerOf(result));
}

// The structure, element or mask a result is of, NULL for none.
static void* objectOf(const Result* result)
{
    const uint32_t place = result->header.object;
    return place != 0 ? resultsOf(result)->objects[place - 1].object : nullptr;
}

// The side tables' entries are counted with the held bytes: a key, a value and the node's links.
enum : uint64_t { SIDE_ENTRY_BYTES = 4 * sizeof(void*) };

static ResultChildren* sideChildrenOf(const Result* result)
{
    return resultsOf(result)->sideChildren.find(result)->second;
}

// Asked on every add: the table lookup of the rare element with children stays out of line.
static inline ResultChildren* childrenOf(const Result* result)
{
    if (isStart(result))
        return startOf(result)->children;
    if ((result->flags & RESULT_SIDE_CHILDREN) == 0)
        return nullptr;
    return sideChildrenOf(result);
}

// NULL drops them; a failure leaves the record as it was.
static RC setChildren(Result* result, ResultChildren* children)
{
    if (isStart(result)) {
        startOf(result)->children = children;
        return RC_SUCCESS;
    }
    Results* results = resultsOf(result);
    if (children == nullptr) {
        if ((result->flags & RESULT_SIDE_CHILDREN) != 0) {
            results->sideChildren.erase(result);
            result->flags &= static_cast<uint8_t>(~RESULT_SIDE_CHILDREN);
            giveBackBytes(results, SIDE_ENTRY_BYTES);
        }
        return RC_SUCCESS;
    }
    if ((result->flags & RESULT_SIDE_CHILDREN) != 0) {
        results->sideChildren.find(result)->second = children;
        return RC_SUCCESS;
    }
    try {
        results->sideChildren.emplace(result, children);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    result->flags |= RESULT_SIDE_CHILDREN;
    holdBytes(results, SIDE_ENTRY_BYTES);
    return RC_SUCCESS;
}

// Bits a result covers beyond its own range, rare enough to sit in a side table: an element's bits between
// its parent's end and its start, counted in the enclosing lengths with it; a structure start's bits between
// the end of its contents and its end.
static int64_t sideBitsOf(const Result* result)
{
    if ((result->flags & RESULT_SIDE_BITS) == 0)
        return 0;
    return resultsOf(result)->sideBits.find(result)->second;
}

static int64_t leadOf(const Result* result)
{
    return isStart(result) ? 0 : sideBitsOf(result);
}

static int64_t trailingOf(const Result* result)
{
    return isStart(result) ? sideBitsOf(result) : 0;
}

static RC setSideBits(Result* result, int64_t bits)
{
    Results* results = resultsOf(result);
    if (bits == 0) {
        if ((result->flags & RESULT_SIDE_BITS) != 0) {
            results->sideBits.erase(result);
            result->flags &= static_cast<uint8_t>(~RESULT_SIDE_BITS);
            giveBackBytes(results, SIDE_ENTRY_BYTES);
        }
        return RC_SUCCESS;
    }
    try {
        results->sideBits[result] = bits;
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    if ((result->flags & RESULT_SIDE_BITS) == 0)
        holdBytes(results, SIDE_ENTRY_BYTES);
    result->flags |= RESULT_SIDE_BITS;
    return RC_SUCCESS;
}

// 1 + the place of the record's byte view, 0 for none.
static uint32_t viewOf(const Result* result)
{
    if (result->view != VIEW_SIDE)
        return result->view;
    return resultsOf(result)->sideView.find(result)->second;
}

// A 16-bit field or, from its largest value on, an entry of a side table keyed by the record.
static RC setWide16(Result* result, uint16_t* field, std::unordered_map<const Result*, uint32_t>* side,
                    uint32_t value)
{
    Results* results = resultsOf(result);
    if (*field == UINT16_MAX) {
        side->erase(result);
        giveBackBytes(results, SIDE_ENTRY_BYTES);
    }
    if (value < UINT16_MAX) {
        *field = static_cast<uint16_t>(value);
        return RC_SUCCESS;
    }
    try {
        side->emplace(result, value);
    } catch (const std::bad_alloc&) {
        *field = 0;
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    *field = UINT16_MAX;
    holdBytes(results, SIDE_ENTRY_BYTES);
    return RC_SUCCESS;
}

static RC setView(Result* result, uint32_t view)
{
    return setWide16(result, &result->view, &resultsOf(result)->sideView, view);
}

static uint32_t levelOf(const Result* result)
{
    if (result->level != LEVEL_SIDE)
        return result->level;
    return resultsOf(result)->sideLevel.find(result)->second;
}

static RC setLevel(Result* result, uint32_t level)
{
    return setWide16(result, &result->level, &resultsOf(result)->sideLevel, level);
}

static Result* lastOf(const Results* results)
{
    return results->listCount > 0 ? results->list[results->listCount - 1] : nullptr;
}

// The nearest result before a result in the list, or NULL.
static Result* previousOf(const Results* results, const Result* result)
{
    for (uint32_t at = result->order; at-- > 0;)
        if (results->list[at] != nullptr)
            return results->list[at];
    return nullptr;
}

// The nearest result after a result in the list, or NULL.
static Result* nextOf(const Results* results, const Result* result)
{
    for (uint32_t at = result->order + 1; at < results->listCount; at++)
        if (results->list[at] != nullptr)
            return results->list[at];
    return nullptr;
}

// Room for one more item in the list, doubling. Not zeroed: a list of millions touches only what it holds.
static RC reserveListItem(Results* results)
{
    if (results->listCount < results->listCapacity)
        return RC_SUCCESS;
    if (results->listCapacity == UINT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const uint64_t wanted = results->listCapacity < 64 ? 64 : uint64_t{results->listCapacity} * 2;
    const uint32_t capacity = wanted > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wanted);
    auto* grown = static_cast<Result**>(PagesResizeArray(results->list, sizeof(Result*) * size_t{results->listCapacity},
                                                          sizeof(Result*) * size_t{capacity}));
    if (grown == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    results->list = grown;
    results->listCapacity = capacity;
    return RC_SUCCESS;
}

// A chain link to a result of the list, and back.
static uint32_t linkTo(const Result* result)
{
    return result != nullptr ? result->order + 1 : 0;
}

static Result* linkedAt(const Results* results, uint32_t link)
{
    return link != 0 ? results->list[link - 1] : nullptr;
}

static Result* parentOf(const Result* result)
{
    return result->parent != 0 ? resultsOf(result)->list[result->parent - 1] : nullptr;
}

// The value of an element or mask result; a small value kept by its payload becomes a record now, which
// stays the result's. NULL for other types and for results without a value.
static RC valueOf(Result* result, Value** value)
{
    *value = nullptr;
    if (!hasValue(result))
        return RC_SUCCESS;
    if ((result->flags & RESULT_SMALL) != 0) {
        Value* made = nullptr;
        if (ValueBytesKindIsOne(result->smallType)) {
            RC_TRY(ValueCreateFromByteSource(&made, resultsOf(result)->byteSources[result->smallBitSize - 1u],
                                             result->smallType, result->start, result->small));
        } else {
            RC_TRY(ValueCreate(&made));
            const RC rc = ValueSetSmallPayload(made, static_cast<VALUE_TYPE>(result->smallType), result->small,
                                               result->smallBitSize);
            if (rc != RC_SUCCESS) {
                RC_RELEASE(ValueDestroy, made);
                return RC_FAIL(rc);
            }
        }
        result->value = made;
        result->flags &= static_cast<uint8_t>(~RESULT_SMALL);
        holdBytes(resultsOf(result), valueBytes(made));
    }
    *value = result->value;
    return RC_SUCCESS;
}

// The type of a result's value without making a record of it; VALUE_NONE without a value.
static RC valueTypeOf(const Result* result, VALUE_TYPE* type)
{
    *type = VALUE_NONE;
    if (!hasValue(result))
        return RC_SUCCESS;
    if ((result->flags & RESULT_SMALL) != 0)
        *type = ValueBytesKindIsOne(result->smallType) ? ValueBytesKindType(result->smallType)
                                                       : static_cast<VALUE_TYPE>(result->smallType);
    else if (result->value != nullptr)
        RC_TRY(ValueQueryType(result->value, type));
    return RC_SUCCESS;
}

// Room for one more with doubling growth: stacks and work lists here grow with the input's nesting.
static RC reserveOneMore(GrowArray<Result*>* array)
{
    if (array->count < array->capacity)
        return RC_SUCCESS;
    return array->reserve(array->capacity < 16 ? 16 : static_cast<uint64_t>(array->capacity) * 2);
}

static RC appendGrowing(GrowArray<Result*>* array, Result* result)
{
    RC_TRY(reserveOneMore(array));
    return array->append(result);
}

// ---- Records ----

static uint32_t childCount(const Result* result)
{
    const ResultChildren* children = childrenOf(result);
    return children != nullptr ? children->count : 0;
}

static RC reserveChild(Results* results, Result* parent)
{
    ResultChildren* children = childrenOf(parent);
    if (children != nullptr && children->count < children->capacity)
        return RC_SUCCESS;
    if (children == nullptr) {
        // Counted with the slab's chunks.
        auto* first = static_cast<ResultChildren*>(results->firstChildren.allocate());
        if (first == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        first->count = 0;
        first->capacity = CHILDREN_FIRST_CAPACITY;
        const RC rc = setChildren(parent, first);
        if (rc != RC_SUCCESS)
            results->firstChildren.release(first);
        return rc;
    }
    const uint32_t capacity = children->capacity * 2;
    if (capacity > INT32_MAX)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    const size_t bytes = childrenBytes(capacity);
    const uint32_t wasCapacity = children->capacity;
    const bool wasFirst = wasCapacity == CHILDREN_FIRST_CAPACITY;
    auto* grown = static_cast<ResultChildren*>(wasFirst ? MemAlloc(bytes)
                                                        : PagesResizeArray(children, childrenBytes(wasCapacity), bytes));
    if (grown == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    if (wasFirst) {
        memcpy(grown, children, childrenBytes(CHILDREN_FIRST_CAPACITY));
        results->firstChildren.release(children);
    } else {
        giveBackBytes(results, childrenBytes(wasCapacity));
    }
    holdBytes(results, childrenBytes(capacity));
    grown->capacity = capacity;
    // A side entry already there: replacing its value cannot fail.
    setChildren(parent, grown);
    return RC_SUCCESS;
}

static void freeChildren(Results* results, ResultChildren* children)
{
    if (children->capacity == CHILDREN_FIRST_CAPACITY) {
        results->firstChildren.release(children);
        return;
    }
    giveBackBytes(results, childrenBytes(children->capacity));
    PagesFreeArray(children, childrenBytes(children->capacity));
}

// Appends to room made by reserveChild.
static void appendChild(Result* parent, Result* child)
{
    ResultChildren* children = childrenOf(parent);
    children->items[children->count++] = child->order;
}

// Records leave at the tail of their parent's children, so the last place is looked at first.
static void removeChild(Result* parent, Result* child)
{
    ResultChildren* children = childrenOf(parent);
    if (children == nullptr)
        return;
    for (uint32_t at = children->count; at-- > 0;) {
        if (children->items[at] != child->order)
            continue;
        memmove(&children->items[at], &children->items[at + 1], (children->count - at - 1) * sizeof(uint32_t));
        children->count--;
        return;
    }
}

// 1 + the place of a byte view among the container's, taken in with a reference when new. The view of the
// last add is looked at first: a mapping reads long runs through one view.
static RC viewIndex(Results* results, ByteView* byteView, uint32_t* index)
{
    GrowArray<ByteView*>& views = results->views;
    if (results->lastView != 0 && views[results->lastView - 1] == byteView) {
        *index = results->lastView;
        return RC_SUCCESS;
    }
    try {
        auto found = results->viewPlaces.find(byteView);
        if (found == results->viewPlaces.end()) {
            if (views.count == UINT32_MAX - 1)
                return RC_FAIL(RC_OUT_OF_RANGE);
            RC_TRY(views.reserve(static_cast<uint64_t>(views.count) + 1));
            found = results->viewPlaces.emplace(byteView, views.count + 1).first;
            ByteView* held = nullptr;
            const RC rc = ByteViewRetain(&held, byteView);
            if (rc != RC_SUCCESS) {
                results->viewPlaces.erase(found);
                return RC_FAIL(rc);
            }
            views.append(held);
        }
        results->lastView = found->second;
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    *index = results->lastView;
    return RC_SUCCESS;
}

// 1 + the place of the byte source that serves a view, kind of bytes and factory, made when new; 0 when the
// container has no place left for another (the place goes in one byte of a record).
static RC byteSourcePlace(Results* results, ByteView* byteView, uint8_t kind, StringFactory* factory,
                          uint32_t* place)
{
    GrowArray<ValueByteSource*>& sources = results->byteSources;
    *place = 0;
    if (results->lastByteSource != 0 &&
        ValueByteSourceServes(sources[results->lastByteSource - 1], byteView, kind, factory)) {
        *place = results->lastByteSource;
        return RC_SUCCESS;
    }
    for (uint32_t at = sources.count; at-- > 0;) {
        if (ValueByteSourceServes(sources[at], byteView, kind, factory)) {
            *place = at + 1;
            return RC_SUCCESS;
        }
    }
    if (sources.count >= UINT8_MAX)
        return RC_SUCCESS;
    RC_TRY(sources.reserve(static_cast<uint64_t>(sources.count) + 1));
    ValueByteSource* made = nullptr;
    RC_TRY(ValueByteSourceCreate(&made, byteView, factory));
    sources.append(made);
    *place = sources.count;
    holdBytes(results, ValueByteSourceMemoryUsage(made));
    return RC_SUCCESS;
}

// A binary or pending-text value that is the bytes of the result's own range is kept as that range, with
// a byte source that still has those bytes when the array is edited later; *kept tells whether it was.
static RC keepAsBytes(Results* results, ByteView* byteView, Result* result, const Value* value, bool* kept)
{
    *kept = false;
    if (byteView == nullptr)
        return RC_SUCCESS;
    uint8_t kind = VALUE_BYTES_NONE;
    uint64_t payload = 0;
    StringFactory* factory = nullptr;
    bool inRange = false;
    RC_TRY(ValueQueryByteRange(value, byteView, result->start, result->length, &kind, &payload, &factory,
                               &inRange));
    if (!inRange)
        return RC_SUCCESS;
    uint32_t place = 0;
    RC_TRY(byteSourcePlace(results, byteView, kind, factory, &place));
    if (place == 0)
        return RC_SUCCESS;
    results->lastByteSource = place;
    result->small = payload;
    result->smallType = kind;
    result->smallBitSize = static_cast<uint8_t>(place);
    result->flags |= RESULT_SMALL;
    *kept = true;
    return RC_SUCCESS;
}

static RC makeRecord(Result** out, Results* results, RESULT_TYPE type, ByteView* byteView)
{
    const bool start = type == RESULT_STRUCTURE_START_TYPE;
    void* memory = nullptr;
    bool wide = start;
    if (results->pool.count > 0) {
        Result* pooled = results->pool[results->pool.count - 1];
        results->pool.removeAt(results->pool.count - 1);
        if ((pooled->flags & RESULT_WIDE) != 0 || !start) {
            memory = pooled;
            wide = (pooled->flags & RESULT_WIDE) != 0;
        } else {
            results->slab.release(pooled); // too small for a start
        }
    }
    if (memory == nullptr) {
        memory = start ? results->startSlab.allocate() : results->slab.allocate();
        if (memory == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    SlabAllocator& slab = wide ? results->startSlab : results->slab;
    // Zeroed once: default-initialisation adds nothing to it.
    memset(memory, 0, wide ? sizeof(StartResult) : sizeof(Result));
    Result* result = wide ? new (memory) StartResult : new (memory) Result;
    result->header.references.store(1, std::memory_order_relaxed);
    result->type = static_cast<uint8_t>(type) & 7;
    if (wide)
        result->flags = RESULT_WIDE;
    if (byteView != nullptr) {
        uint32_t view = 0;
        RC rc = viewIndex(results, byteView, &view);
        if (rc == RC_SUCCESS && view < VIEW_SIDE)
            result->view = static_cast<uint16_t>(view);
        else if (rc == RC_SUCCESS)
            rc = setView(result, view);
        if (rc != RC_SUCCESS) {
            slab.release(result);
            return RC_FAIL(rc);
        }
    }
    results->live++;
    *out = result;
    return RC_SUCCESS;
}

static void freeContainer(Results* results);

// Back to the pool, or to the slab once the pool is full.
static void recycleRecord(Result* result)
{
    Results* results = resultsOf(result);
    results->live--;
    if (results->dying || results->pool.count >= RESULTS_POOL_LIMIT || results->pool.append(result) != RC_SUCCESS)
        ((result->flags & RESULT_WIDE) != 0 ? results->startSlab : results->slab).release(result);
    if (results->dying && results->live == 0)
        freeContainer(results);
}

// Adds delta to a result's length and on up to its parent while the result just changed has
// addSizeToEnclosing. Gives false (nothing changed) when a length would leave 0..INT64_MAX.
static bool adjustUp(const Results* results, Result* first, int64_t delta)
{
    Result* stopped = nullptr;
    for (Result* p = first; p != nullptr; p = p->addSizeToEnclosing ? linkedAt(results, p->parent) : nullptr) {
        int64_t changed = 0;
        if (__builtin_add_overflow(p->length, delta, &changed) || changed < 0) {
            stopped = p;
            break;
        }
        p->length = changed;
    }
    if (stopped == nullptr)
        return true;
    for (Result* p = first; p != stopped; p = p->addSizeToEnclosing ? linkedAt(results, p->parent) : nullptr)
        p->length -= delta;
    return false;
}

// Leaves the parent's children and takes back what the record added to the enclosing lengths.
static void detachFromParent(Result* result)
{
    if (result->parent == 0)
        return;
    const Results* results = resultsOf(result);
    Result* parent = linkedAt(results, result->parent);
    removeChild(parent, result);
    if (result->type == RESULT_STRUCTURE_ELEMENT_TYPE) {
        adjustUp(results, parent, -(result->length + leadOf(result)));
    } else if (result->type == RESULT_STRUCTURE_END_TYPE) {
        setSideBits(parent, 0);
        if (parent->addSizeToEnclosing)
            adjustUp(results, linkedAt(results, parent->parent), -result->length);
    }
    result->parent = 0;
}

// ---- Lookups ----

// The key of the object lookup: an element result's element (none included), a structure start's structure.
static bool objectKey(const Result* result, const void** key)
{
    if (result->type == RESULT_STRUCTURE_ELEMENT_TYPE ||
        (result->type == RESULT_STRUCTURE_START_TYPE && result->header.object != 0)) {
        *key = objectOf(result);
        return true;
    }
    return false;
}

// The table of the name lookup an element or mask result goes in.
static std::unordered_map<std::string, Result*>* nameTable(Results* results, const Result* result)
{
    if (result->type == RESULT_STRUCTURE_ELEMENT_TYPE)
        return &results->lookup.elementsByName;
    if (result->type == RESULT_MASK_TYPE)
        return &results->lookup.masksByName;
    return nullptr;
}

// The UTF-8 name of an element or mask result's object; *text stays NULL when it has none.
static RC objectName(const Result* result, const char** text, uint32_t* length)
{
    *text = nullptr;
    *length = 0;
    TarnString* name = nullptr;
    void* object = objectOf(result);
    if (object == nullptr)
        return RC_SUCCESS;
    if (result->type == RESULT_STRUCTURE_ELEMENT_TYPE)
        RC_TRY(StructureElementQueryName(static_cast<StructureElement*>(object), &name));
    else if (result->type == RESULT_MASK_TYPE)
        RC_TRY(MaskQueryName(static_cast<const Mask*>(object), &name));
    if (name != nullptr)
        RC_TRY(StringQueryUTF8Bytes(name, text, length));
    return RC_SUCCESS;
}

// The object lookup's entry of a key, made when new. Throws std::bad_alloc.
static ResultLookup::ObjectEntry& objectEntry(ResultLookup& lookup, const void* key)
{
    ResultLookup::Recent& recent =
        lookup.recent[(reinterpret_cast<uintptr_t>(key) >> 4) & (ResultLookup::RECENT_COUNT - 1)];
    if (recent.entry != nullptr && recent.key == key)
        return *recent.entry;
    ResultLookup::ObjectEntry& entry = lookup.byObject[key];
    recent.key = key;
    recent.entry = &entry;
    return entry;
}

// One reference on an object results are of, kept until the container's records go. Throws std::bad_alloc.
static RC holdObject(Results* results, RESULT_TYPE type, void* object, uint32_t* place)
{
    if (results->objects.count >= UINT32_MAX - 1)
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(results->objects.reserve(static_cast<uint64_t>(results->objects.count) + 1));
    if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
        StructureElement* held = nullptr;
        RC_TRY(StructureElementCreateReference(&held, static_cast<StructureElement*>(object)));
    } else if (type == RESULT_MASK_TYPE) {
        Mask* held = nullptr;
        RC_TRY(MaskCreateReference(&held, static_cast<Mask*>(object)));
    } else {
        Structure* held = nullptr;
        RC_TRY(StructureCreateReference(&held, static_cast<Structure*>(object), "Results", results));
    }
    results->objects.append(Results::HeldObject{object, static_cast<uint8_t>(type)});
    *place = results->objects.count;
    return RC_SUCCESS;
}

static void releaseObjects(Results* results)
{
    for (const Results::HeldObject& held : results->objects) {
        RC rc = RC_SUCCESS;
        if (held.type == RESULT_STRUCTURE_ELEMENT_TYPE)
            rc = StructureElementDestroy(static_cast<StructureElement*>(held.object));
        else if (held.type == RESULT_MASK_TYPE)
            rc = MaskDestroy(static_cast<Mask*>(held.object));
        else
            rc = StructureDestroy(static_cast<Structure*>(held.object), results);
        if (rc != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "result object", "ResultsDestroy");
    }
    results->objects.release();
}

// Makes a result just added a result of `object` (not NULL for starts and masks): held by the container,
// filed as the latest of its object and of its name.
static RC fileResult(Results* results, Result* result, void* object)
{
    ResultLookup& lookup = results->lookup;
    try {
        ResultLookup::ObjectEntry& entry = objectEntry(lookup, object);
        if (entry.place == 0 && object != nullptr)
            RC_TRY(holdObject(results, static_cast<RESULT_TYPE>(result->type), object, &entry.place));
        result->header.object = entry.place;
        if (result->type != RESULT_MASK_TYPE) {
            result->earlierOfObject = linkTo(entry.latest);
            entry.latest = result;
            result->flags |= RESULT_BY_OBJECT;
        }
        if (object != nullptr && result->type == RESULT_STRUCTURE_ELEMENT_TYPE) {
            // An element keeps its name handle until it is renamed: the text is hashed once per handle.
            const uint64_t asked = StructureElementQueryGrammarChangeCount() + 1;
            if (entry.nameAskedAt != asked) {
                TarnString* name = nullptr;
                RC_TRY(StructureElementQueryName(static_cast<StructureElement*>(object), &name));
                if (name != entry.name) {
                    Result** latest = nullptr;
                    TarnString* held = nullptr;
                    if (name != nullptr) {
                        const char* text = nullptr;
                        uint32_t length = 0;
                        RC_TRY(StringQueryUTF8Bytes(name, &text, &length));
                        lookup.probe.assign(text, length);
                        latest = &lookup.elementsByName[lookup.probe];
                        RC_TRY(StringRetain(&held, name));
                    }
                    RC_RELEASE(StringDestroy, entry.name);
                    entry.name = held;
                    entry.latestOfName = latest;
                }
                entry.nameAskedAt = asked;
            }
            if (entry.name != nullptr) {
                result->earlierOfName = linkTo(*entry.latestOfName);
                *entry.latestOfName = result;
                result->flags |= RESULT_BY_NAME;
            }
            return RC_SUCCESS;
        }
        if (result->type != RESULT_MASK_TYPE)
            return RC_SUCCESS;
        const char* text = nullptr;
        uint32_t length = 0;
        RC_TRY(objectName(result, &text, &length));
        if (text != nullptr) {
            lookup.probe.assign(text, length);
            Result*& latest = lookup.masksByName[lookup.probe];
            result->earlierOfName = linkTo(latest);
            latest = result;
            result->flags |= RESULT_BY_NAME;
        }
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Takes a result out of the chain headed by `latest`; false when it is not in it. A result leaving at the
// list's tail heads its chain; only a record freed out of turn is looked for further down.
static bool leaveChain(const Results* results, Result*& latest, Result* result, uint32_t Result::*earlier)
{
    if (latest == result) {
        latest = linkedAt(results, result->*earlier);
        return true;
    }
    const uint32_t link = linkTo(result);
    for (Result* t = latest; t != nullptr; t = linkedAt(results, t->*earlier)) {
        if (t->*earlier == link) {
            t->*earlier = result->*earlier;
            return true;
        }
    }
    return false;
}

// Takes a result out of a name table: under its object's name as it is now, else (renamed since it was
// filed) among the heads of all names, else anywhere.
static void leaveNameTable(Results* results, Result* result)
{
    auto* table = nameTable(results, result);
    const char* text = nullptr;
    uint32_t length = 0;
    if (objectName(result, &text, &length) == RC_SUCCESS && text != nullptr) {
        try {
            results->lookup.probe.assign(text, length);
            auto found = table->find(results->lookup.probe);
            if (found != table->end() && leaveChain(results, found->second, result, &_Result::earlierOfName))
                return;
        } catch (const std::bad_alloc&) {
            // Looked for below without the key.
        }
    }
    for (auto& entry : *table) {
        if (entry.second == result) {
            entry.second = linkedAt(results, result->earlierOfName);
            return;
        }
    }
    for (auto& entry : *table)
        if (leaveChain(results, entry.second, result, &_Result::earlierOfName))
            return;
}

// Takes a result out of the lookups, while it still holds its object.
static void unfileResult(Results* results, Result* result)
{
    const void* key = nullptr;
    if ((result->flags & RESULT_BY_OBJECT) != 0 && objectKey(result, &key)) {
        auto found = results->lookup.byObject.find(key);
        if (found != results->lookup.byObject.end())
            leaveChain(results, found->second.latest, result, &_Result::earlierOfObject);
    }
    if ((result->flags & RESULT_BY_NAME) != 0)
        leaveNameTable(results, result);
    result->earlierOfObject = result->earlierOfName = 0;
    result->flags &= static_cast<uint8_t>(~(RESULT_BY_OBJECT | RESULT_BY_NAME));
}

// Leaves the insertion list: the tail shortens it, any other leaves a hole.
static void unlink(Result* result)
{
    if ((result->flags & RESULT_LINKED) == 0)
        return;
    Results* results = resultsOf(result);
    unfileResult(results, result);
    if (results->cursor == result)
        results->cursor = previousOf(results, result);
    results->list[result->order] = nullptr;
    while (results->listCount > 0 && results->list[results->listCount - 1] == nullptr)
        results->listCount--;
    result->flags &= static_cast<uint8_t>(~RESULT_LINKED);
}

// The teardown of a record whose last reference went: its children go on the work list.
static RC teardown(Result* result, GrowArray<Result*>* work)
{
    Results* results = resultsOf(result);
    if ((result->flags & RESULT_HOOKED) != 0) {
        auto found = results->hooks->find(result);
        if (found != results->hooks->end()) {
            RC_TRY(found->second.hook(found->second.context));
            results->hooks->erase(found);
        }
        result->flags &= static_cast<uint8_t>(~RESULT_HOOKED);
    }
    // Out of the list and the lookups while the record still holds the object it is filed under.
    unlink(result);
    if (hasName(result))
        RC_RELEASE(StringDestroy, result->name);
    if (result->view == VIEW_SIDE)
        setView(result, 0);
    if (result->level == LEVEL_SIDE)
        setLevel(result, 0);
    detachFromParent(result);
    setSideBits(result, 0);
    if (ResultChildren* children = childrenOf(result)) {
        // The last child is released first.
        for (uint32_t i = 0; i < children->count; i++) {
            Result* child = results->list[children->items[i]];
            if (child->parent == linkTo(result))
                child->parent = 0;
            if (appendGrowing(work, child) != RC_SUCCESS && ResultDestroy(child) != RC_SUCCESS)
                ErrorReportDestroy(kEngineSource, __LINE__, "child result", "ResultDestroy");
        }
        freeChildren(results, children);
        setChildren(result, nullptr);
    }
    result->header.object = 0; // the container holds the object
    if (hasValue(result) && (result->flags & RESULT_SMALL) == 0 && result->value != nullptr) {
        giveBackBytes(results, valueBytes(result->value));
        RC_RELEASE(ValueDestroy, result->value);
    }
    recycleRecord(result);
    return RC_SUCCESS;
}

RC ResultCreate(Result** result, Results* results, RESULT_TYPE type, ByteView* byteView)
{
    RC_REQUIRE(result != nullptr && results != nullptr);
    RC_REQUIRE(type >= RESULT_STRUCTURE_START_TYPE && type <= RESULT_MULTI);
    RC_TRY(makeRecord(result, results, type, byteView));
    return RC_SUCCESS;
}

RC ResultRetain(Result** out, Result* result)
{
    RC_REQUIRE(out != nullptr && result != nullptr);
    RecordRetain(result);
    *out = result;
    return RC_SUCCESS;
}

RC ResultDestroy(Result* result)
{
    RC_REQUIRE(result != nullptr);
    // A work list instead of recursion: scripts nest structures without limit.
    GrowArray<Result*> work;
    FirstFailure failures;
    for (Result* next = result;;) {
        if (next->header.references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const RC rc = teardown(next, &work);
            if (rc != RC_SUCCESS) {
                next->header.references.store(1, std::memory_order_relaxed);
                failures.keep(rc);
            }
        }
        if (work.count == 0)
            break;
        next = work[work.count - 1];
        work.removeAt(work.count - 1);
    }
    return failures.result();
}

RC ResultSetReleaseHook(Result* result, FNRESULTRELEASE hook, void* context)
{
    RC_REQUIRE(result != nullptr);
    Results* results = resultsOf(result);
    if (hook == nullptr) {
        if ((result->flags & RESULT_HOOKED) != 0)
            results->hooks->erase(result);
        result->flags &= static_cast<uint8_t>(~RESULT_HOOKED);
        return RC_SUCCESS;
    }
    if (results->hooks == nullptr) {
        results->hooks = new (std::nothrow) std::unordered_map<Result*, ReleaseHook>();
        if (results->hooks == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    try {
        (*results->hooks)[result] = ReleaseHook{hook, context};
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    result->flags |= RESULT_HOOKED;
    return RC_SUCCESS;
}

RC ResultSetByteOrder(Result* result, ENDIAN_TYPE byteOrder)
{
    RC_REQUIRE(result != nullptr && byteOrder >= ENDIAN_UNDEFINED && byteOrder <= ENDIAN_DYNAMIC);
    result->byteOrder = static_cast<uint8_t>(byteOrder);
    return RC_SUCCESS;
}

// ---- Adding ----

static Result* openTop(Results* results)
{
    return results->open.count > 0 ? results->open[results->open.count - 1] : nullptr;
}

static int64_t endOf(const Result* result)
{
    int64_t end = 0;
    return __builtin_add_overflow(result->start, result->length, &end) ? INT64_MAX : end;
}

// Joins a group: one more reference on the member.
static RC joinGroup(Results* results, ResultGroup* group, Result* member)
{
    GroupMembers* outside = outsideOf(group);
    const uint32_t count = countOf(group);
    if (outside == nullptr && count < GROUP_INLINE) {
        RecordRetain(member);
        group->inlineMembers[count] = member;
        return RC_SUCCESS;
    }
    const uint32_t capacity = outside != nullptr ? outside->capacity : uint32_t{GROUP_INLINE};
    if (count == capacity) {
        if (capacity > INT32_MAX)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        auto* grown = static_cast<GroupMembers*>(MemRealloc(outside, groupMembersBytes(capacity * 2)));
        if (grown == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        if (outside == nullptr) {
            memcpy(grown->items, group->inlineMembers, sizeof(group->inlineMembers));
            grown->count = GROUP_INLINE;
        } else {
            giveBackBytes(results, groupMembersBytes(capacity));
        }
        grown->capacity = capacity * 2;
        holdBytes(results, groupMembersBytes(grown->capacity));
        group->inlineMembers[0] = reinterpret_cast<Result*>(reinterpret_cast<uintptr_t>(grown) | 1);
        group->inlineMembers[1] = nullptr;
        outside = grown;
    }
    RecordRetain(member);
    outside->items[outside->count++] = member;
    return RC_SUCCESS;
}

static void freeGroup(Results* results, ResultGroup* group)
{
    if (GroupMembers* outside = outsideOf(group)) {
        giveBackBytes(results, groupMembersBytes(outside->capacity));
        MemFree(outside);
    }
    results->groups.release(group);
}

// Puts a result about to go under `parent` into the position index: its own entry, a pair with its parent,
// or a group with the results of its start.
static RC indexResult(Results* results, Result* result, Result* parent)
{
    // Mappings add in rising positions: a start at or after the last entry needs no search.
    const uint64_t key = static_cast<uint64_t>(result->start);
    uint64_t lastKey = results->tailKey;
    void* entry = results->tailEntry;
    if (!results->tailKnown)
        entry = results->index.last(&lastKey);
    bool found = entry != nullptr && key == lastKey;
    const bool atLast = found;
    uint32_t rank = 0;
    if (entry != nullptr && key < lastKey)
        rank = results->index.find(key, &found, &entry);
    if (!found) {
        const bool above = entry == nullptr || key > lastKey;
        RC_TRY(results->index.insert(key, result));
        RecordRetain(result);
        if (above) {
            results->tailKnown = true;
            results->tailKey = key;
            results->tailEntry = result;
        }
        return RC_SUCCESS;
    }
    const bool pairs = entry == parent && parent != nullptr;
    if (!isGroup(entry)) {
        // The old entry's index reference becomes its membership.
        void* grown = nullptr;
        if (pairs) {
            grown = pairEntry(result);
        } else {
            auto* group = static_cast<ResultGroup*>(results->groups.allocate());
            if (group == nullptr)
                return RC_FAIL(RC_OUT_OF_MEMORY);
            group->inlineMembers[0] = isPair(entry) ? parentOf(pairChild(entry)) : static_cast<Result*>(entry);
            group->inlineMembers[1] = isPair(entry) ? pairChild(entry) : nullptr;
            grown = groupEntry(group);
        }
        entry = grown;
        if (atLast) {
            results->index.replaceLast(entry);
            results->tailKnown = true;
            results->tailKey = key;
            results->tailEntry = entry;
        } else {
            results->index.replaceAt(rank, entry);
        }
        if (pairs) {
            RecordRetain(result);
            return RC_SUCCESS;
        }
    }
    RC_TRY(joinGroup(results, groupOf(entry), result));
    return RC_SUCCESS;
}

// Takes a result out of the position index.
static void unindexResult(Results* results, Result* result)
{
    results->tailKnown = false;
    bool found = false;
    void* entry = nullptr;
    const uint32_t rank = results->index.find(static_cast<uint64_t>(result->start), &found, &entry);
    if (!found)
        return;
    if (entry == result) {
        results->index.removeAt(rank);
        RC_RELEASE(ResultDestroy, result);
        return;
    }
    if (isPair(entry)) {
        // The other member stays, alone.
        Result* child = pairChild(entry);
        Result* parent = parentOf(child);
        if (result != child && result != parent)
            return;
        results->index.replaceAt(rank, result == child ? parent : child);
        RC_RELEASE(ResultDestroy, result);
        return;
    }
    if (!isGroup(entry))
        return;
    ResultGroup* group = groupOf(entry);
    for (uint32_t i = countOf(group); i-- > 0;) {
        if (membersOf(group)[i] != result)
            continue;
        removeMember(group, i);
        RC_RELEASE(ResultDestroy, result);
        break;
    }
    if (countOf(group) == 0) {
        results->index.removeAt(rank);
        freeGroup(results, group);
    }
}

// Drops an index entry's references: a result's, or a group's on each member.
static RC releaseEntry(Results* results, void* entry)
{
    if (isPair(entry)) {
        Result* child = pairChild(entry);
        Result* parent = parentOf(child);
        FirstFailure failures;
        failures.keep(ResultDestroy(child));
        failures.keep(ResultDestroy(parent));
        return failures.result();
    }
    if (!isGroup(entry))
        return ResultDestroy(static_cast<Result*>(entry));
    FirstFailure failures;
    ResultGroup* group = groupOf(entry);
    for (uint32_t i = countOf(group); i-- > 0;)
        failures.keep(ResultDestroy(membersOf(group)[i]));
    freeGroup(results, group);
    return failures.result();
}

// The steps common to every add: a record under a parent (or none), after the last result, in the index.
// Nothing is left behind on failure.
static RC addResult(Results* results, RESULT_TYPE type, ByteView* byteView, Result* parent, int64_t start,
                    int64_t length, Result** out)
{
    // The order numbers the list: it cannot hold more than they count.
    RC_TRY(reserveListItem(results));
    Result* result = nullptr;
    RC_TRY(makeRecord(&result, results, type, byteView));
    result->start = start;
    result->length = length;
    RC rc = parent != nullptr ? reserveChild(results, parent) : RC_SUCCESS;
    if (rc == RC_SUCCESS && parent != nullptr) {
        const uint32_t level = levelOf(parent) + 1;
        if (level < LEVEL_SIDE)
            result->level = static_cast<uint16_t>(level);
        else
            rc = setLevel(result, level);
    }
    if (rc == RC_SUCCESS)
        rc = indexResult(results, result, parent);
    if (rc != RC_SUCCESS) {
        ResultDestroy(result);
        return RC_FAIL(rc);
    }
    result->order = results->listCount;
    results->list[results->listCount++] = result;
    if (parent != nullptr) {
        result->parent = linkTo(parent);
        appendChild(parent, result);
    }
    result->flags |= RESULT_LINKED;
    results->added++;
    *out = result;
    return RC_SUCCESS;
}

RC ResultsAddStructureStart(Results* results, ByteView* byteView, Structure* structure, int64_t startBits,
                            int32_t iteration, TarnString* name, bool addSizeToEnclosing, Result** result)
{
    RC_REQUIRE(results != nullptr && startBits >= 0);
    Result* parent = openTop(results);
    if (addSizeToEnclosing && startBits == 0 && parent != nullptr)
        startBits = endOf(parent);
    RC_TRY(reserveOneMore(&results->open));
    Result* start = nullptr;
    RC_TRY(addResult(results, RESULT_STRUCTURE_START_TYPE, byteView, parent, startBits, 0, &start));
    results->open.append(start);
    start->iteration = iteration;
    start->addSizeToEnclosing = addSizeToEnclosing;
    if (result != nullptr)
        *result = start;
    if (name != nullptr) {
        TarnString* held = nullptr;
        RC_TRY(StringRetain(&held, name));
        start->name = held;
    }
    if (structure != nullptr)
        RC_TRY(fileResult(results, start, structure));
    return RC_SUCCESS;
}

RC ResultsAddStructureEnd(Results* results, ByteView* byteView, int64_t endBits, Result** result)
{
    RC_REQUIRE(results != nullptr && endBits >= 0);
    Result* open = openTop(results);
    if (open == nullptr)
        return RC_FAIL(RC_WRONG_CONTEXT);
    if (result != nullptr)
        *result = nullptr;
    const int64_t contentEnd = endOf(open);
    Result* end = nullptr;
    if (endBits > contentEnd) {
        const int64_t gap = endBits - contentEnd;
        Result* enclosing = open->addSizeToEnclosing ? parentOf(open) : nullptr;
        if (enclosing != nullptr && !adjustUp(results, enclosing, gap))
            return RC_FAIL(RC_INVALID_PARAMETER);
        RC rc = setSideBits(open, gap);
        if (rc == RC_SUCCESS)
            rc = addResult(results, RESULT_STRUCTURE_END_TYPE, byteView, open, contentEnd, 0, &end);
        if (rc != RC_SUCCESS) {
            setSideBits(open, 0);
            if (enclosing != nullptr)
                adjustUp(results, enclosing, -gap);
            return RC_FAIL(rc);
        }
        end->length = gap;
        if (result != nullptr)
            *result = end;
    }
    results->open.removeAt(results->open.count - 1);
    if (end != nullptr)
        end->header.object = open->header.object; // held for the start already
    return RC_SUCCESS;
}

static RC addElement(Results* results, ByteView* byteView, StructureElement* element, bool explicitStart,
                     int64_t startBits, int64_t lengthBits, int32_t iteration, Value* value, bool copySmall,
                     Result** result)
{
    RC_REQUIRE(results != nullptr && lengthBits >= 0 && startBits >= 0);
    Result* parent = openTop(results);
    if (parent == nullptr)
        return RC_FAIL(RC_WRONG_CONTEXT);
    const int64_t parentEnd = endOf(parent);
    int64_t lead = 0;
    if (!explicitStart)
        startBits = parentEnd;
    else if (startBits > parentEnd)
        lead = startBits - parentEnd;
    int64_t added = 0;
    int64_t end = 0;
    RC_REQUIRE(!__builtin_add_overflow(lengthBits, lead, &added) &&
               !__builtin_add_overflow(startBits, lengthBits, &end));
    if (!adjustUp(results, parent, added))
        return RC_FAIL(RC_INVALID_PARAMETER);
    Result* added_ = nullptr;
    const RC rc =
        addResult(results, RESULT_STRUCTURE_ELEMENT_TYPE, byteView, parent, startBits, lengthBits, &added_);
    if (rc != RC_SUCCESS) {
        adjustUp(results, parent, -added);
        return RC_FAIL(rc);
    }
    if (lead != 0) {
        const RC kept = setSideBits(added_, lead);
        if (kept != RC_SUCCESS) {
            // The record stays, without the bits before it.
            adjustUp(results, parent, -lead);
            return RC_FAIL(kept);
        }
    }
    added_->iteration = iteration;
    if (result != nullptr)
        *result = added_;
    bool small = false;
    if (value != nullptr && copySmall) {
        VALUE_TYPE type = VALUE_NONE;
        uint32_t bitSize = 0;
        uint64_t payload = 0;
        RC_TRY(ValueQuerySmallPayload(value, &type, &payload, &bitSize, &small));
        if (small) {
            added_->small = payload;
            added_->smallType = static_cast<uint8_t>(type);
            added_->smallBitSize = static_cast<uint8_t>(bitSize);
            added_->flags |= RESULT_SMALL;
        }
    }
    if (value != nullptr && copySmall && !small)
        RC_TRY(keepAsBytes(results, byteView, added_, value, &small));
    if (value != nullptr && !small) {
        Value* held = nullptr;
        RC_TRY(ValueCreateReference(&held, value));
        added_->value = held;
        holdBytes(results, valueBytes(value));
    }
    RC_TRY(fileResult(results, added_, element));
    return RC_SUCCESS;
}

RC ResultsAddStructureElement(Results* results, ByteView* byteView, StructureElement* element,
                              int64_t lengthBits, int32_t iteration, Value* value, Result** result)
{
    RC_TRY(addElement(results, byteView, element, false, 0, lengthBits, iteration, value, false, result));
    return RC_SUCCESS;
}

RC ResultsAddStructureElementAt(Results* results, ByteView* byteView, StructureElement* element,
                                int64_t startBits, int64_t lengthBits, int32_t iteration, Value* value,
                                Result** result)
{
    RC_TRY(
        addElement(results, byteView, element, true, startBits, lengthBits, iteration, value, false, result));
    return RC_SUCCESS;
}

RC ResultsAddElementValueCopyAt(Results* results, ByteView* byteView, StructureElement* element,
                                int64_t startBits, int64_t lengthBits, int32_t iteration, const Value* value,
                                Result** result)
{
    // Only a small value is copied; any other is held, and holding does not change it.
    RC_TRY(addElement(results, byteView, element, true, startBits, lengthBits, iteration,
                      const_cast<Value*>(value), true, result));
    return RC_SUCCESS;
}

RC ResultsAddMask(Results* results, ByteView* byteView, Mask* mask, Value* value)
{
    RC_REQUIRE(results != nullptr);
    if (openTop(results) == nullptr)
        return RC_FAIL(RC_WRONG_CONTEXT);
    Result* element = lastOf(results);
    while (element != nullptr && element->type == RESULT_MASK_TYPE)
        element = previousOf(results, element);
    if (element == nullptr || element->type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return RC_FAIL(RC_INVALID_CONTEXT);
    Result* added = nullptr;
    RC_TRY(addResult(results, RESULT_MASK_TYPE, byteView, element, element->start, element->length, &added));
    if (mask != nullptr)
        RC_TRY(fileResult(results, added, mask));
    if (value != nullptr) {
        Value* held = nullptr;
        RC_TRY(ValueCreateReference(&held, value));
        added->value = held;
        holdBytes(results, valueBytes(value));
    }
    return RC_SUCCESS;
}

// ---- Cutting and walking ----

// The structures open when `result` was added: its chain of parents, outermost first, without the element
// a mask belongs to.
static RC reopenParents(Results* results, Result* result)
{
    Result* first = result != nullptr ? parentOf(result) : results->root;
    uint32_t depth = 0;
    for (Result* p = first; p != nullptr; p = parentOf(p))
        depth += p->type == RESULT_STRUCTURE_START_TYPE ? 1 : 0;
    RC_TRY(results->open.reserve(depth));
    results->open.count = depth;
    uint32_t at = depth;
    for (Result* p = first; p != nullptr && at > 0; p = parentOf(p))
        if (p->type == RESULT_STRUCTURE_START_TYPE)
            results->open[--at] = p;
    return RC_SUCCESS;
}

RC ResultsCut(Results* results, Result* result)
{
    RC_REQUIRE(results != nullptr);
    // Only a result of this container's list can be cut back to.
    RC_REQUIRE(result == nullptr || (resultsOf(result) == results && (result->flags & RESULT_LINKED) != 0));
    RC_TRY(reopenParents(results, result));
    // From the tail back: a result that leaves the list moves a cursor standing on it to its predecessor,
    // so the cursor ends on the last result that stays.
    for (Result* t = lastOf(results); t != nullptr;) {
        if (t == results->root && result != results->root)
            break;
        Result* previous = previousOf(results, t);
        unindexResult(results, t);
        detachFromParent(t);
        unlink(t);
        if (t == results->root)
            results->root = nullptr;
        const bool reached = t == result;
        if (ResultDestroy(t) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "cut result", "ResultDestroy");
        if (reached)
            break;
        t = previous;
    }
    return RC_SUCCESS;
}

RC ResultsIterate(Results* results, FNRESULTCALLBACK callback, void* context, bool all)
{
    RC_REQUIRE(results != nullptr);
    if (callback == nullptr)
        return RC_SUCCESS;
    if (results->root == nullptr)
        return RC_FAIL(RC_INVALID_PARAMETER);
    const uint32_t n = childCount(results->root);
    if (n == 0)
        return RC_SUCCESS;
    if (!all && n < results->threshold)
        return RC_SUCCESS;
    // While mapping, the top-level structure still open is not handed out: it may yet be cut, and its
    // start would reach the callback before its children.
    const Result* stop = !all && results->open.count > 1 ? results->open[1] : nullptr;
    FirstFailure failures;
    for (Result* next = results->cursor != nullptr ? nextOf(results, results->cursor) : results->root;
         next != nullptr && next != stop;) {
        results->cursor = next;
        const RC rc = callback(next, context);
        if (rc != RC_SUCCESS) {
            failures.keep(rc);
            break;
        }
        // A callback may cut: go on from wherever the cursor stands now.
        next = results->cursor != nullptr ? nextOf(results, results->cursor) : nullptr;
    }
    if (!all)
        return failures.result();
    results->cursor = nullptr;
    failures.keep(callback(nullptr, context));
    return failures.result();
}

RC ResultsWalk(Results* results, FNRESULTCALLBACK callback, void* context)
{
    RC_REQUIRE(results != nullptr && callback != nullptr);
    if (results->root == nullptr)
        return RC_FAIL(RC_INVALID_PARAMETER);
    if (childCount(results->root) == 0)
        return RC_SUCCESS;
    FirstFailure failures;
    for (Result* next = results->root; next != nullptr && failures.result() == RC_SUCCESS;
         next = nextOf(results, next))
        failures.keep(callback(next, context));
    failures.keep(callback(nullptr, context));
    return failures.result();
}

// ---- Container ----

// Containers made and not yet released, for diagnostics.
static std::atomic<uint64_t> containerCount{0};

RC ResultsCreate(Results** out)
{
    RC_REQUIRE(out != nullptr);
    Results* results = RecordCreate<Results>(RecordTag("RSLT"));
    if (results == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    Result* root = nullptr;
    const RC rc = ResultsAddStructureStart(results, nullptr, nullptr, 0, 0, nullptr, false, &root);
    if (rc != RC_SUCCESS) {
        PagesFreeArray(results->list, sizeof(Result*) * size_t{results->listCapacity});
        RecordFree(results);
        return RC_FAIL(rc);
    }
    results->root = root;
    results->added = 0; // the root comes with the container
    containerCount.fetch_add(1, std::memory_order_relaxed);
    *out = results;
    return RC_SUCCESS;
}

RC ResultsRetain(Results** out, Results* results)
{
    RC_REQUIRE(out != nullptr && results != nullptr);
    // A container whose last reference went lives on only for the records still held; it is torn down
    // already and must not be torn down again.
    if (RecordQueryReferences(results) == 0)
        return RC_FAIL(RC_INVALID_CONTEXT);
    RecordRetain(results);
    *out = results;
    return RC_SUCCESS;
}

static void freeContainer(Results* results)
{
    PagesFreeArray(results->list, sizeof(Result*) * size_t{results->listCapacity});
    for (ByteView* view : results->views)
        RC_RELEASE(ByteViewDestroy, view);
    results->views.release();
    for (ValueByteSource* source : results->byteSources)
        RC_RELEASE(ValueByteSourceDestroy, source);
    results->byteSources.release();
    releaseObjects(results);
    delete results->hooks;
    RecordFree(results);
}

RC ResultsDestroy(Results* results)
{
    RC_REQUIRE(results != nullptr);
    if (results->header.references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return RC_SUCCESS;
    containerCount.fetch_sub(1, std::memory_order_relaxed);
    // The container goes whatever fails on the way: a record kept alive by a failing release hook keeps
    // it until that record goes too.
    FirstFailure failures;
    for (uint32_t i = results->index.count(); i-- > 0;)
        failures.keep(releaseEntry(results, results->index.valueAt(i)));
    results->index.clear();
    results->tailKnown = false;
    // The tree owners: the root and the structure starts added while nothing was open. Records leave the
    // list first, so that the teardowns leave it alone; it stays until the last record goes, for the
    // children arrays of records held elsewhere.
    GrowArray<Result*> owners;
    for (uint32_t at = results->listCount; at-- > 0;) {
        Result* t = results->list[at];
        if (t == nullptr)
            continue;
        if (t->parent == 0 && appendGrowing(&owners, t) != RC_SUCCESS)
            failures.keep(RC_FAIL(RC_OUT_OF_MEMORY));
        t->earlierOfObject = t->earlierOfName = 0;
        t->flags &= static_cast<uint8_t>(~(RESULT_LINKED | RESULT_BY_OBJECT | RESULT_BY_NAME));
    }
    for (auto& entry : results->lookup.byObject)
        RC_RELEASE(StringDestroy, entry.second.name);
    results->lookup = ResultLookup();
    results->cursor = nullptr;
    results->root = nullptr;
    results->open.release();
    for (Result* owner : owners)
        failures.keep(ResultDestroy(owner));
    RC_RELEASE(ByteArrayDestroy, results->byteArray);
    // Pooled records stay in the slab, which frees its chunks with the container.
    results->pool.release();
    if (results->live == 0)
        freeContainer(results);
    else
        results->dying = true;
    return failures.result();
}

RC ResultsSetByteArray(Results* results, ByteArray* byteArray)
{
    RC_REQUIRE(results != nullptr);
    if (results->byteArray == byteArray)
        return RC_SUCCESS;
    RC_RELEASE(ByteArrayDestroy, results->byteArray);
    if (byteArray != nullptr)
        RC_TRY(ByteArrayRetain(&results->byteArray, byteArray));
    return RC_SUCCESS;
}

RC ResultsQueryRootResult(Results* results, Result** root)
{
    RC_REQUIRE(results != nullptr && root != nullptr);
    *root = results->root;
    return RC_SUCCESS;
}

RC ResultsQueryPrev(Results* results, Result* result, Result** previous, bool* found)
{
    RC_REQUIRE(results != nullptr && previous != nullptr && found != nullptr);
    Result* answer = result == nullptr                         ? lastOf(results)
                     : (result->flags & RESULT_LINKED) != 0 ? previousOf(results, result)
                                                            : nullptr;
    *previous = answer;
    *found = answer != nullptr;
    return RC_SUCCESS;
}

RC ResultsQueryResultCount(Results* results, uint32_t* count)
{
    RC_REQUIRE(results != nullptr && count != nullptr);
    *count = results->index.count();
    return RC_SUCCESS;
}

// The member a group is shown as: its last element result, else its last end, else its last member.
static Result* representative(void* entry)
{
    if (!isGroup(entry) && !isPair(entry))
        return static_cast<Result*>(entry);
    EntryMembers all;
    membersOfEntry(entry, &all);
    const uint32_t count = all.count;
    Result* const* members = all.items;
    for (uint32_t i = count; i-- > 0;)
        if (members[i]->type == RESULT_STRUCTURE_ELEMENT_TYPE)
            return members[i];
    for (uint32_t i = count; i-- > 0;)
        if (members[i]->type == RESULT_STRUCTURE_END_TYPE)
            return members[i];
    return count > 0 ? members[count - 1] : nullptr;
}

RC ResultsQueryResultByIndex(Results* results, uint32_t index, Result** result)
{
    RC_REQUIRE(results != nullptr && result != nullptr);
    if (index >= results->index.count())
        return RC_FAIL(RC_OUT_OF_RANGE);
    *result = representative(results->index.valueAt(index));
    return RC_SUCCESS;
}

// Whether a single result reaches a position: up to its last bit but one, as the hex view has always
// been answered.
static bool reaches(const Result* result, uint64_t position)
{
    const unsigned __int128 end = static_cast<unsigned __int128>(result->start) +
                                  static_cast<unsigned __int128>(result->length) +
                                  static_cast<unsigned __int128>(trailingOf(result));
    return static_cast<unsigned __int128>(position) + 1 < end;
}

RC ResultsQueryResultAtPosition(Results* results, uint64_t bitPosition, Result** result, uint32_t* index,
                                bool* covered)
{
    RC_REQUIRE(results != nullptr);
    bool found = false;
    void* entry = nullptr;
    const uint32_t rank = results->index.find(bitPosition, &found, &entry);
    Result* answer = nullptr;
    bool reached = found;
    uint32_t at = rank;
    if (found) {
        answer = representative(entry);
    } else if (rank > 0) {
        at = rank - 1;
        void* before = results->index.valueAt(at);
        EntryMembers all;
        membersOfEntry(before, &all);
        for (uint32_t i = 0; !reached && i < all.count; i++)
            reached = reaches(all.items[i], bitPosition);
        if (reached)
            answer = representative(before);
    }
    if (result != nullptr)
        *result = answer;
    if (index != nullptr)
        *index = at;
    if (covered != nullptr)
        *covered = reached;
    return RC_SUCCESS;
}

// The structure an element stands for as its own element, else NULL.
static Structure* structureStoodFor(StructureElement* element)
{
    const ElementKindData* data = StructureElementQueryKindData(element);
    if (data == nullptr || data->kind != ELEMENT_STRUCTURE || !data->structure.standsFor)
        return nullptr;
    return data->structure.structure;
}

static Result* latestOf(Results* results, const void* key)
{
    auto found = results->lookup.byObject.find(key);
    return found != results->lookup.byObject.end() ? found->second.latest : nullptr;
}

static Result* laterOf(Result* first, Result* second)
{
    if (first == nullptr)
        return second;
    if (second == nullptr)
        return first;
    return second->order > first->order ? second : first;
}

RC ResultsQueryResultForElement(Results* results, StructureElement* element, Result** result)
{
    RC_REQUIRE(results != nullptr && result != nullptr);
    Result* latest = latestOf(results, element);
    if (element != nullptr) {
        // A structure's start is a result of the element that stands for the structure.
        if (Structure* structure = structureStoodFor(element))
            latest = laterOf(latest, latestOf(results, structure));
    }
    *result = latest;
    return RC_SUCCESS;
}

static Result* latestNamed(const std::unordered_map<std::string, Result*>& table, const std::string& name)
{
    auto found = table.find(name);
    return found != table.end() ? found->second : nullptr;
}

RC ResultsQueryLatestByName(Results* results, const char* utf8Name, size_t length, bool withMasks,
                            Result** result)
{
    RC_REQUIRE(results != nullptr && result != nullptr && (utf8Name != nullptr || length == 0));
    ResultLookup& lookup = results->lookup;
    try {
        lookup.probe.assign(utf8Name != nullptr ? utf8Name : "", length);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    Result* latest = latestNamed(lookup.elementsByName, lookup.probe);
    if (withMasks)
        latest = laterOf(latest, latestNamed(lookup.masksByName, lookup.probe));
    *result = latest;
    return RC_SUCCESS;
}

RC ResultsQueryAddedCount(Results* results, uint64_t* count)
{
    RC_REQUIRE(results != nullptr && count != nullptr);
    *count = results->added;
    return RC_SUCCESS;
}

RC ResultsQueryLiveCount(Results* results, uint32_t* live)
{
    RC_REQUIRE(results != nullptr && live != nullptr);
    *live = results->live;
    return RC_SUCCESS;
}

// A hash table's buckets and nodes, as the standard library lays them out (a node: its link, its pair and
// the cached hash).
template <typename Table> static uint64_t tableBytes(const Table& table)
{
    const uint64_t node = sizeof(void*) + sizeof(typename Table::value_type) + sizeof(size_t);
    return table.bucket_count() * sizeof(void*) + table.size() * node;
}

RC ResultsQueryMemoryUsage(Results* results, uint64_t* bytes)
{
    RC_REQUIRE(results != nullptr && bytes != nullptr);
    uint64_t names = 0;
    for (const auto* table : {&results->lookup.elementsByName, &results->lookup.masksByName}) {
        names += tableBytes(*table);
        for (const auto& entry : *table)
            if (entry.first.capacity() > 15) // beyond the string's own room
                names += entry.first.capacity() + 1;
    }
    *bytes = sizeof(Results) + results->slab.reservedBytes() + results->startSlab.reservedBytes() +
             results->groups.reservedBytes() +
             results->firstChildren.reservedBytes() +
             results->index.memoryBytes() + results->heldBytes +
             (static_cast<uint64_t>(results->open.capacity) + results->pool.capacity + results->listCapacity) *
                 sizeof(Result*) +
             tableBytes(results->lookup.byObject) + names + results->views.capacity * sizeof(ByteView*) +
             tableBytes(results->viewPlaces) + (results->hooks != nullptr ? tableBytes(*results->hooks) : 0);
    return RC_SUCCESS;
}

RC ResultsQueryContainerCount(uint64_t* count)
{
    RC_REQUIRE(count != nullptr);
    *count = containerCount.load(std::memory_order_relaxed);
    return RC_SUCCESS;
}

RC ResultsQueryPoolCount(Results* results, uint32_t* pooled)
{
    RC_REQUIRE(results != nullptr && pooled != nullptr);
    *pooled = results->pool.count;
    return RC_SUCCESS;
}

// ---- Record getters ----

RC ResultQueryType(Result* result, uint32_t* type)
{
    RC_REQUIRE(result != nullptr && type != nullptr);
    *type = result->type;
    return RC_SUCCESS;
}

RC ResultQueryLevel(Result* result, int32_t* level)
{
    RC_REQUIRE(result != nullptr && level != nullptr);
    *level = static_cast<int32_t>(levelOf(result));
    return RC_SUCCESS;
}

RC ResultQueryIteration(Result* result, int32_t* iteration, bool* single)
{
    RC_REQUIRE(result != nullptr && iteration != nullptr);
    *iteration = result->iteration;
    if (single != nullptr) {
        const Result* next =
            (result->flags & RESULT_LINKED) != 0 ? nextOf(resultsOf(result), result) : nullptr;
        *single = result->iteration <= 0 &&
                  !(next != nullptr && levelOf(next) == levelOf(result) && next->iteration != 0);
    }
    return RC_SUCCESS;
}

RC ResultQueryStartBits(Result* result, int64_t* start)
{
    RC_REQUIRE(result != nullptr && start != nullptr);
    *start = result->start;
    return RC_SUCCESS;
}

static int64_t lengthBits(const Result* result)
{
    int64_t length = 0;
    return __builtin_add_overflow(result->length, trailingOf(result), &length) ? INT64_MAX : length;
}

RC ResultQueryLengthBits(Result* result, int64_t* length)
{
    RC_REQUIRE(result != nullptr && length != nullptr);
    *length = lengthBits(result);
    return RC_SUCCESS;
}

RC ResultQueryStart(Result* result, int64_t* start)
{
    RC_REQUIRE(result != nullptr && start != nullptr);
    *start = result->start / 8;
    return RC_SUCCESS;
}

RC ResultQueryLength(Result* result, int64_t* length)
{
    RC_REQUIRE(result != nullptr && length != nullptr);
    const int64_t bits = lengthBits(result);
    *length = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    return RC_SUCCESS;
}

RC ResultQueryResults(Result* result, Results** results)
{
    RC_REQUIRE(result != nullptr && results != nullptr);
    *results = resultsOf(result);
    return RC_SUCCESS;
}

RC ResultQueryByteView(Result* result, ByteView** byteView)
{
    RC_REQUIRE(result != nullptr && byteView != nullptr);
    const uint32_t view = viewOf(result);
    *byteView = view != 0 ? resultsOf(result)->views[view - 1] : nullptr;
    return RC_SUCCESS;
}

RC ResultQueryChildCount(Result* result, int32_t* count)
{
    RC_REQUIRE(result != nullptr && count != nullptr);
    *count = static_cast<int32_t>(childCount(result));
    return RC_SUCCESS;
}

RC ResultQueryChildByIndex(Result* result, int32_t index, Result** child)
{
    RC_REQUIRE(result != nullptr && child != nullptr);
    RC_REQUIRE(index >= 0 && static_cast<uint32_t>(index) < childCount(result));
    *child = resultsOf(result)->list[childrenOf(result)->items[index]];
    return RC_SUCCESS;
}

RC ResultQueryName(Result* result, TarnString** name)
{
    RC_REQUIRE(result != nullptr && name != nullptr);
    *name = nullptr;
    if (hasName(result) && result->name != nullptr) {
        *name = result->name;
        return RC_SUCCESS;
    }
    void* object = objectOf(result);
    if (object == nullptr)
        return RC_SUCCESS;
    switch (result->type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_END_TYPE:
        RC_TRY(StructureQueryName(static_cast<Structure*>(object), name));
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        RC_TRY(StructureElementQueryName(static_cast<StructureElement*>(object), name));
        break;
    case RESULT_MASK_TYPE:
        RC_TRY(MaskQueryName(static_cast<Mask*>(object), name));
        break;
    default:
        break;
    }
    return RC_SUCCESS;
}

RC ResultQueryStructure(Result* result, Structure** structure, int32_t* iteration)
{
    RC_REQUIRE(result != nullptr);
    if (result->type != RESULT_STRUCTURE_START_TYPE && result->type != RESULT_STRUCTURE_END_TYPE)
        return RC_INVALID_CONTEXT;
    if (structure != nullptr)
        *structure = static_cast<Structure*>(objectOf(result));
    if (iteration != nullptr)
        *iteration = result->iteration;
    return RC_SUCCESS;
}

RC ResultQueryStructureElement(Result* result, StructureElement** element, Value** value, int32_t* iteration)
{
    RC_REQUIRE(result != nullptr && element != nullptr);
    RC_REQUIRE(result->type == RESULT_STRUCTURE_ELEMENT_TYPE);
    if (value != nullptr)
        RC_TRY(valueOf(result, value));
    *element = static_cast<StructureElement*>(objectOf(result));
    if (iteration != nullptr)
        *iteration = result->iteration;
    return RC_SUCCESS;
}

RC ResultQueryMask(Result* result, Mask** mask)
{
    RC_REQUIRE(result != nullptr);
    if (result->type != RESULT_MASK_TYPE)
        return RC_INVALID_CONTEXT;
    if (mask != nullptr)
        *mask = static_cast<Mask*>(objectOf(result));
    return RC_SUCCESS;
}

RC ResultQueryValueResult(Result* result, Result** valueResult)
{
    RC_REQUIRE(result != nullptr && valueResult != nullptr);
    *valueResult = nullptr;
    // Down through nested starts in a loop: scripts nest them without limit.
    Result* current = result;
    while (current->type == RESULT_STRUCTURE_START_TYPE) {
        TarnString* expression = nullptr;
        if (current->header.object != 0)
            RC_TRY(StructureQueryValueExpression(static_cast<Structure*>(objectOf(current)), &expression));
        if (expression == nullptr)
            return RC_SUCCESS;
        Result* match = nullptr;
        for (uint32_t i = 0; match == nullptr && i < childCount(current); i++) {
            TarnString* name = nullptr;
            Result* child = resultsOf(current)->list[childrenOf(current)->items[i]];
            RC_TRY(ResultQueryName(child, &name));
            if (name != nullptr && StringCompare(name, expression) == 0)
                match = child;
        }
        if (match == nullptr)
            return RC_SUCCESS;
        current = match;
    }
    *valueResult = current;
    return RC_SUCCESS;
}

RC ResultQueryValue(Result* result, Value** value)
{
    RC_REQUIRE(result != nullptr && value != nullptr);
    *value = nullptr;
    if (hasValue(result)) {
        RC_TRY(valueOf(result, value));
    } else if (result->type == RESULT_STRUCTURE_START_TYPE) {
        Result* valueResult = nullptr;
        RC_TRY(ResultQueryValueResult(result, &valueResult));
        if (valueResult != nullptr && hasValue(valueResult))
            RC_TRY(valueOf(valueResult, value));
    }
    return RC_SUCCESS;
}

RC ResultCopyValue(Result* result, Value* target, bool* found)
{
    RC_REQUIRE(result != nullptr && found != nullptr);
    *found = false;
    Result* holder = result;
    if (!hasValue(result)) {
        if (result->type != RESULT_STRUCTURE_START_TYPE)
            return RC_SUCCESS;
        RC_TRY(ResultQueryValueResult(result, &holder));
        if (holder == nullptr || !hasValue(holder))
            return RC_SUCCESS;
    }
    if ((holder->flags & RESULT_SMALL) != 0 && !ValueBytesKindIsOne(holder->smallType)) {
        if (target != nullptr)
            RC_TRY(ValueCopySmallPayload(target, static_cast<VALUE_TYPE>(holder->smallType), holder->small,
                                         holder->smallBitSize));
        *found = true;
        return RC_SUCCESS;
    }
    Value* value = nullptr;
    RC_TRY(valueOf(holder, &value));
    if (value == nullptr)
        return RC_SUCCESS;
    if (target != nullptr)
        RC_TRY(ValueCopy(target, value));
    *found = true;
    return RC_SUCCESS;
}

// ---- Writing back ----

// The longest prefix of whole characters of the text whose bytes in the encoding fit the budget.
static RC encodedPrefix(const TarnString* text, StringEncoding encoding, uint64_t budget,
                        GrowArray<uint8_t>* out)
{
    const char* bytes = nullptr;
    uint32_t count = 0;
    RC_TRY(StringConvertToCodepage(text, encoding, &bytes, &count));
    if (count <= budget)
        return out->insertAt(0, reinterpret_cast<const uint8_t*>(bytes), count);
    const char16_t* units = nullptr;
    uint32_t unitCount = 0;
    RC_TRY(StringQueryUTF16String(text, &units, &unitCount));
    // Where characters begin, so that no prefix splits a surrogate pair.
    GrowArray<uint32_t> boundaries;
    RC_TRY(boundaries.reserve(static_cast<uint64_t>(unitCount) + 1));
    for (uint32_t i = 0; i < unitCount; i++)
        if (!(units[i] >= 0xDC00 && units[i] <= 0xDFFF && i > 0))
            boundaries.append(i);
    boundaries.append(unitCount);
    // Bytes grow with the prefix: boundary `low` fits (the empty prefix does), `high` (the whole) does not.
    uint32_t low = 0;
    uint32_t high = boundaries.count - 1;
    GrowArray<uint8_t> fitting;
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        TarnString* prefix = nullptr;
        RC_TRY(StringCreateFromUtf16String(&prefix, nullptr, units, boundaries[middle]));
        ScopedRef<TarnString, StringDestroy> held(prefix);
        const char* prefixBytes = nullptr;
        uint32_t prefixCount = 0;
        RC_TRY(StringConvertToCodepage(prefix, encoding, &prefixBytes, &prefixCount));
        if (prefixCount <= budget) {
            low = middle;
            fitting.clear();
            RC_TRY(fitting.insertAt(0, reinterpret_cast<const uint8_t*>(prefixBytes), prefixCount));
        } else {
            high = middle;
        }
    }
    out->swap(fitting);
    return RC_SUCCESS;
}

// Zero bytes ending a text in the encoding: one character's code unit (UTF-16 two, UTF-32 four), found as
// what a second character adds, so that a byte-order mark does not count.
static RC terminatorWidth(StructureElement* element, StringEncoding encoding, uint64_t* width)
{
    RC_TRY(StructureElementStringQueryBytesPerChar(element, width));
    uint32_t counts[2] = {0, 0};
    const char* samples[2] = {"A", "AA"};
    for (int i = 0; i < 2; i++) {
        TarnString* sample = nullptr;
        RC_TRY(StringCreateFromUtf8String(&sample, nullptr, samples[i]));
        ScopedRef<TarnString, StringDestroy> held(sample);
        const char* bytes = nullptr;
        RC_TRY(StringConvertToCodepage(sample, encoding, &bytes, &counts[i]));
    }
    const uint64_t unit = counts[1] > counts[0] ? counts[1] - counts[0] : 1;
    if (unit > *width)
        *width = unit;
    return RC_SUCCESS;
}

// A string field keeps its extent: the text is cut at whole characters so that the terminator fits.
static RC updateString(Result* result, ByteArray* array, StructureElement* element, Value* value)
{
    const int64_t bits = lengthBits(result);
    const uint64_t fieldLength = static_cast<uint64_t>(bits / 8 + (bits % 8 != 0 ? 1 : 0));
    const BYTEARRAYRANGE field = {static_cast<uint64_t>(result->start / 8), fieldLength};
    if (fieldLength == 0)
        return RC_SUCCESS;
    RC_REQUIRE(fieldLength <= UINT32_MAX);
    TarnString* text = nullptr;
    RC_TRY(ValueQueryString(value, &text));
    RC_REQUIRE(text != nullptr);
    StringEncoding encoding = nullptr;
    RC_TRY(StructureElementStringQueryEncoding(element, &encoding));
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    RC_TRY(StructureElementStringQueryType(element, &type));

    GrowArray<uint8_t> content;
    GrowArray<uint8_t> buffer;
    RC_TRY(buffer.insertAt(0, nullptr, static_cast<uint32_t>(fieldLength)));
    if (type == STRING_LENGTH_FIXED) {
        RC_TRY(encodedPrefix(text, encoding, fieldLength, &content));
        memcpy(buffer.data, content.data, content.count);
    } else if (type == STRING_LENGTH_PASCAL) {
        // The length byte keeps the field's extent, so what follows the field is read where it was.
        const uint64_t room = fieldLength - 1 > 255 ? 255 : fieldLength - 1;
        RC_TRY(encodedPrefix(text, encoding, room, &content));
        buffer[0] = static_cast<uint8_t>(room);
        memcpy(buffer.data + 1, content.data, content.count);
    } else {
        const uint8_t* delimiter = nullptr;
        uint32_t delimiterCount = 0;
        if (type == STRING_LENGTH_DELIMITER_TERMINATED)
            RC_TRY(StructureElementStringQueryDelimiter(element, &delimiter, &delimiterCount));
        uint64_t zeros = 1;
        if (delimiterCount == 0)
            RC_TRY(terminatorWidth(element, encoding, &zeros));
        const uint64_t terminator = delimiterCount > 0 ? delimiterCount : zeros;
        const uint64_t room = terminator > fieldLength ? 0 : fieldLength - terminator;
        RC_TRY(encodedPrefix(text, encoding, room, &content));
        memcpy(buffer.data, content.data, content.count);
        if (delimiterCount > 0 && terminator <= fieldLength)
            memcpy(buffer.data + content.count, delimiter, delimiterCount);
    }
    RC_TRY(ByteArrayReplaceBytes(array, &field, &buffer, BYTEARRAY_CHANGE_RESULT_UPDATE));
    return RC_SUCCESS;
}

// The byte order a number is written in: the one it was read in, else the element's; an unknown order
// reads big-endian, a dynamic one is decided only while mapping.
static RC numberOrder(Result* result, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                      ENDIAN_TYPE* order)
{
    ENDIAN_TYPE known = static_cast<ENDIAN_TYPE>(result->byteOrder);
    if (known != ENDIAN_BIG && known != ENDIAN_LITTLE) {
        if (kind == ELEMENT_OFFSET)
            RC_TRY(StructureElementOffsetQueryEndianess(element, &known));
        else
            RC_TRY(StructureElementNumberQueryEndianess(element, &known));
    }
    if (known == ENDIAN_DYNAMIC) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Can't update number - byte order it was read in not known");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    *order = known == ENDIAN_LITTLE ? ENDIAN_LITTLE : ENDIAN_BIG;
    return RC_SUCCESS;
}

// Writes a value of an element other than a custom one by the type of the value it holds.
static RC writeValue(Result* result, ByteArray* array, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                     Value* newValue)
{
    VALUE_TYPE type = VALUE_NONE;
    RC_TRY(valueTypeOf(result, &type));
    if (type == VALUE_NONE)
        RC_TRY(ValueQueryType(newValue, &type));
    const uint64_t fieldBits = static_cast<uint64_t>(lengthBits(result));
    switch (type) {
    case VALUE_BINARY: {
        // Only the value's own bytes: the rest of a longer field stays as it is.
        uint64_t valueBits = 0;
        RC_TRY(ValueQueryBitLength(newValue, &valueBits));
        const BYTEARRAYRANGE range = {static_cast<uint64_t>(result->start),
                                      valueBits < fieldBits ? valueBits : fieldBits};
        RC_TRY(ValueWriteToByteArray(newValue, array, &range, ENDIAN_BIG, BYTEARRAY_CHANGE_RESULT_UPDATE));
        break;
    }
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_FLOAT: {
        ENDIAN_TYPE order = ENDIAN_BIG;
        RC_TRY(numberOrder(result, element, kind, &order));
        const BYTEARRAYRANGE range = {static_cast<uint64_t>(result->start), fieldBits};
        RC_TRY(ValueWriteToByteArray(newValue, array, &range, order, BYTEARRAY_CHANGE_RESULT_UPDATE));
        break;
    }
    case VALUE_STRING:
        RC_TRY(updateString(result, array, element, newValue));
        break;
    default:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    }
    return RC_SUCCESS;
}

RC ResultUpdateCustom(Result* result, ByteArray* byteArray, StructureElement* element, Value* value)
{
    RC_REQUIRE(result != nullptr && byteArray != nullptr && element != nullptr && value != nullptr);
    Script* script = nullptr;
    RC_TRY(StructureElementCustomQueryScript(element, &script));
    if (script == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Can't update custom element - no script");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    // The script's output goes where the array's own messages go.
    Log* log = nullptr;
    RC_TRY(ByteArrayQueryLog(byteArray, &log));
    LogSrc* source = nullptr;
    if (log != nullptr) {
        RC_TRY(LogSrcCreate(&source));
        const RC attached = LogAttachSrc(log, source);
        if (attached != RC_SUCCESS) {
            RC_RELEASE(LogSrcDestroy, source);
            return RC_FAIL(attached);
        }
    }
    ScopedRef<LogSrc, LogSrcDestroy> heldSource(source);
    ScriptRunner* runner = nullptr;
    RC_TRY(ScriptRunnerCreate(&runner, script, source, nullptr));
    ScopedRef<ScriptRunner, ScriptRunnerDestroy> heldRunner(runner);

    // Whatever the hook writes is one edit of the field, undone as one. Start and length are both below
    // 2^63, so their sum cannot wrap.
    const int64_t bits = lengthBits(result);
    const uint64_t startBits = static_cast<uint64_t>(result->start > 0 ? result->start : 0);
    const uint64_t endBits = startBits + static_cast<uint64_t>(bits > 0 ? bits : 0);
    const uint64_t first = startBits / 8;
    const BYTEARRAYRANGE field = {first, endBits / 8 + (endBits % 8 != 0 ? 1 : 0) - first};
    RC_TRY(ByteArrayStartEditing(byteArray, BYTEARRAY_CHANGE_RESULT_UPDATE, &field));
    const RC filled = ScriptRunnerFillRange(runner, result, value, byteArray);
    const RC closed = ByteArrayEndEditing(byteArray);
    RC_TRY(filled);
    RC_TRY(closed);
    RC_TRY(ScriptRunnerDestroy(heldRunner.release()));
    return RC_SUCCESS;
}

RC ResultUpdateFile(Result* result, Value* newValue)
{
    RC_REQUIRE(result != nullptr && newValue != nullptr);
    ByteArray* array = resultsOf(result)->byteArray;
    if (array == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Can't update byte array - not set in results");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    RC_REQUIRE(result->type == RESULT_STRUCTURE_ELEMENT_TYPE && result->header.object != 0);
    Value* current = nullptr;
    RC_TRY(valueOf(result, &current));
    if (current != nullptr && ValueCompare(current, newValue) == 0)
        return RC_SUCCESS;
    auto* element = static_cast<StructureElement*>(objectOf(result));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_BINARY;
    RC_TRY(StructureElementQueryType(element, &kind));
    // Custom elements are written by their script's fill hook, whatever the value.
    if (kind == ELEMENT_CUSTOM)
        RC_TRY(ResultUpdateCustom(result, array, element, newValue));
    else
        RC_TRY(writeValue(result, array, element, kind, newValue));
    Value* held = nullptr;
    RC_TRY(ValueCreateReference(&held, newValue));
    Results* results = resultsOf(result);
    if (result->value != nullptr)
        giveBackBytes(results, valueBytes(result->value));
    RC_RELEASE(ValueDestroy, result->value);
    result->value = held;
    holdBytes(results, valueBytes(held));
    return RC_SUCCESS;
}

// ---- The name slot of a variable ----

RC ResultsQueryNameSlot(Results* results, const char* utf8Name, size_t length, Result* const** slot)
{
    RC_REQUIRE(results != nullptr && slot != nullptr && (utf8Name != nullptr || length == 0));
    *slot = nullptr;
    ResultLookup& lookup = results->lookup;
    try {
        lookup.probe.assign(utf8Name != nullptr ? utf8Name : "", length);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // The table's entries never move and stay until the container goes: the slot serves as long.
    auto found = lookup.elementsByName.find(lookup.probe);
    if (found != lookup.elementsByName.end())
        *slot = &found->second;
    return RC_SUCCESS;
}

// ---- An element read straight from the byte view ----

RC ResultsAddElementBytesAt(Results* results, ByteView* byteView, StructureElement* element, int64_t startBits,
                            int64_t lengthBits, int32_t iteration, uint8_t kind, uint64_t count,
                            StringFactory* factory, Result** result)
{
    RC_REQUIRE(results != nullptr && byteView != nullptr && result != nullptr && ValueBytesKindIsOne(kind));
    RC_REQUIRE(startBits >= 0 && startBits % 8 == 0 && lengthBits > 0 &&
               count <= static_cast<uint64_t>(lengthBits) / 8);
    *result = nullptr;
    // The source is found before the record is added: without a place for it nothing is added.
    uint32_t place = 0;
    RC_TRY(byteSourcePlace(results, byteView, kind, factory, &place));
    if (place == 0)
        return RC_SUCCESS;
    Result* added = nullptr;
    RC_TRY(addElement(results, byteView, element, true, startBits, lengthBits, iteration, nullptr, true, &added));
    results->lastByteSource = place;
    added->small = count;
    added->smallType = kind;
    added->smallBitSize = static_cast<uint8_t>(place);
    added->flags |= RESULT_SMALL;
    *result = added;
    return RC_SUCCESS;
}

// ---- A whole number read by the mapper ----

RC ResultsAddNumberAt(Results* results, ByteView* byteView, StructureElement* element, int64_t startBits,
                      int64_t lengthBits, int32_t iteration, VALUE_TYPE type, uint64_t payload, uint32_t bitSize,
                      ENDIAN_TYPE byteOrder, Result** result)
{
    RC_REQUIRE(result != nullptr && bitSize > 0 && bitSize <= 64 &&
               (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED));
    RC_REQUIRE(byteOrder >= ENDIAN_UNDEFINED && byteOrder <= ENDIAN_DYNAMIC);
    *result = nullptr;
    Result* added = nullptr;
    RC_TRY(addElement(results, byteView, element, true, startBits, lengthBits, iteration, nullptr, true, &added));
    added->small = payload;
    added->smallType = static_cast<uint8_t>(type);
    added->smallBitSize = static_cast<uint8_t>(bitSize);
    added->flags |= RESULT_SMALL;
    added->byteOrder = static_cast<uint8_t>(byteOrder);
    *result = added;
    return RC_SUCCESS;
}

static_assert(sizeof(Result) <= 60 && sizeof(StartResult) <= 68, "a result record stays small: mappings hold tens of millions");
