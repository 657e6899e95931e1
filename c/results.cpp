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
#include "c/resultsimpl.h"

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
#include "c/testing.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"
#include "c/valuebytes.h"

#include <string.h>

#include <new>
#include <string>
#include <unordered_map>

ENGINE_SOURCE("c/results");

uint64_t ResultValueBytes(const Value* value)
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

// The side tables' entries are counted with the held bytes: a key, a value and the node's links.
enum : uint64_t { SIDE_ENTRY_BYTES = 4 * sizeof(void*) };

ResultChildren* ResultSideChildrenOf(const Result* result)
{
    return ResultContainerOf(result)->sideChildren.find(result)->second;
}

// A side table's entry for a record, counted with the held bytes; a failure adds nothing.
template <typename T>
static RC addSideEntry(Results* results, std::unordered_map<const Result*, T>* side, const Result* result, T value)
{
    try {
        side->emplace(result, value);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    ResultsHoldBytes(results, SIDE_ENTRY_BYTES);
    return RC_SUCCESS;
}

template <typename T>
static void dropSideEntry(Results* results, std::unordered_map<const Result*, T>* side, const Result* result)
{
    side->erase(result);
    ResultsGiveBackBytes(results, SIDE_ENTRY_BYTES);
}

// NULL drops them; a failure leaves the record as it was.
static RC setChildren(Result* result, ResultChildren* children)
{
    if (ResultIsStart(result)) {
        ResultStartOf(result)->children = reinterpret_cast<uintptr_t>(children);
        return RC_SUCCESS;
    }
    Results* results = ResultContainerOf(result);
    if (children == nullptr) {
        if ((result->flags & RESULT_SIDE_CHILDREN) != 0) {
            dropSideEntry(results, &results->sideChildren, result);
            result->flags &= static_cast<uint8_t>(~RESULT_SIDE_CHILDREN);
        }
        return RC_SUCCESS;
    }
    if ((result->flags & RESULT_SIDE_CHILDREN) != 0) {
        results->sideChildren.find(result)->second = children;
        return RC_SUCCESS;
    }
    RC_TRY(addSideEntry(results, &results->sideChildren, result, children));
    result->flags |= RESULT_SIDE_CHILDREN;
    return RC_SUCCESS;
}

static int64_t leadOf(const Result* result)
{
    return ResultIsStart(result) ? 0 : ResultSideBitsOf(result);
}

static RC setSideBits(Result* result, int64_t bits)
{
    Results* results = ResultContainerOf(result);
    if (bits == 0) {
        if ((result->flags & RESULT_SIDE_BITS) != 0) {
            dropSideEntry(results, &results->sideBits, result);
            result->flags &= static_cast<uint8_t>(~RESULT_SIDE_BITS);
        }
        return RC_SUCCESS;
    }
    if ((result->flags & RESULT_SIDE_BITS) != 0) {
        results->sideBits.find(result)->second = bits;
        return RC_SUCCESS;
    }
    RC_TRY(addSideEntry(results, &results->sideBits, result, bits));
    result->flags |= RESULT_SIDE_BITS;
    return RC_SUCCESS;
}

// A 16-bit field or, from its largest value on, an entry of a side table keyed by the record.
static RC setWide16(Result* result, uint16_t* field, std::unordered_map<const Result*, uint32_t>* side,
                    uint32_t value)
{
    Results* results = ResultContainerOf(result);
    if (*field == UINT16_MAX)
        dropSideEntry(results, side, result);
    if (value < UINT16_MAX) {
        *field = static_cast<uint16_t>(value);
        return RC_SUCCESS;
    }
    *field = 0;
    RC_TRY(addSideEntry(results, side, result, value));
    *field = UINT16_MAX;
    return RC_SUCCESS;
}

static RC setView(Result* result, uint32_t view)
{
    return setWide16(result, &result->view, &ResultContainerOf(result)->sideView, view);
}

static RC setLevel(Result* result, uint32_t level)
{
    return setWide16(result, &result->level, &ResultContainerOf(result)->sideLevel, level);
}

// A length in the side table: from LENGTH_SIDE on, and for a record whose length was there once, as it
// stays until the record goes, so that a length that changes again, or a change taken back, never needs
// memory.
static RC setSideLength(Result* result, int64_t length)
{
    Results* results = ResultContainerOf(result);
    if (result->shortLength == LENGTH_SIDE) {
        results->sideLength.find(result)->second = length;
        return RC_SUCCESS;
    }
    RC_TRY(addSideEntry(results, &results->sideLength, result, length));
    result->shortLength = LENGTH_SIDE;
    return RC_SUCCESS;
}

// Set on every add and for every enclosing structure: the side table only for the few that need it.
static inline RC setLength(Result* result, int64_t length)
{
    if (result->shortLength != LENGTH_SIDE && length < LENGTH_SIDE) {
        result->shortLength = static_cast<uint32_t>(length);
        return RC_SUCCESS;
    }
    return setSideLength(result, length);
}

static void dropSideLength(Result* result)
{
    if (result->shortLength != LENGTH_SIDE)
        return;
    Results* results = ResultContainerOf(result);
    dropSideEntry(results, &results->sideLength, result);
    result->shortLength = 0;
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

// An array of room for at least `count` orders: from the first children's slab when small enough.
static ResultChildren* newChildren(Results* results, uint32_t count)
{
    uint32_t capacity = CHILDREN_FIRST_CAPACITY;
    while (capacity < count && capacity <= INT32_MAX / 2)
        capacity *= 2;
    if (capacity < count)
        return nullptr;
    const bool first = capacity == CHILDREN_FIRST_CAPACITY;
    auto* children = static_cast<ResultChildren*>(first ? results->firstChildren.allocate()
                                                        : PagesResizeArray(nullptr, 0, childrenBytes(capacity)));
    if (children == nullptr)
        return nullptr;
    if (!first)
        ResultsHoldBytes(results, childrenBytes(capacity));
    children->count = 0;
    children->capacity = capacity;
    return children;
}

static void freeChildren(Results* results, ResultChildren* children)
{
    if (children->capacity == CHILDREN_FIRST_CAPACITY) {
        results->firstChildren.release(children);
        return;
    }
    ResultsGiveBackBytes(results, childrenBytes(children->capacity));
    PagesFreeArray(children, childrenBytes(children->capacity));
}

// A start's run of children written out as an array with room for `extra` more.
static RC spreadRun(Results* results, Result* start, uint32_t extra)
{
    const uint64_t word = ResultStartOf(start)->children;
    const uint32_t count = ResultChildRunCount(word);
    ResultChildren* children = count <= INT32_MAX - extra ? newChildren(results, count + extra) : nullptr;
    if (children == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    for (uint32_t i = 0; i < count; i++)
        children->items[i] = ResultChildRunFirst(word) + i;
    children->count = count;
    return setChildren(start, children);
}

// Makes room for one more child, whose order will be the list's next.
static RC reserveChild(Results* results, Result* parent)
{
    if (ResultIsStart(parent)) {
        const uint64_t word = ResultStartOf(parent)->children;
        if (word == 0)
            return RC_SUCCESS;
        if (ResultChildWordIsRun(word)) {
            const uint32_t count = ResultChildRunCount(word);
            if (uint64_t{ResultChildRunFirst(word)} + count == results->listCount && count < INT32_MAX)
                return RC_SUCCESS;
            return spreadRun(results, parent, 1);
        }
    }
    ResultChildren* children = ResultChildArrayOf(parent);
    if (children != nullptr && children->count < children->capacity)
        return RC_SUCCESS;
    if (children == nullptr) {
        ResultChildren* first = newChildren(results, 1);
        if (first == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        const RC rc = setChildren(parent, first);
        if (rc != RC_SUCCESS)
            freeChildren(results, first);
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
        ResultsGiveBackBytes(results, childrenBytes(wasCapacity));
    }
    ResultsHoldBytes(results, childrenBytes(capacity));
    grown->capacity = capacity;
    // A side entry already there: replacing its value cannot fail.
    setChildren(parent, grown);
    return RC_SUCCESS;
}

// Appends to room made by reserveChild.
static void appendChild(Result* parent, Result* child)
{
    if (ResultIsStart(parent)) {
        StartResult* start = ResultStartOf(parent);
        const uint64_t word = start->children;
        if (word == 0) {
            start->children = ResultChildRun(child->order, 1);
            return;
        }
        if (ResultChildWordIsRun(word)) {
            start->children = ResultChildRun(ResultChildRunFirst(word), ResultChildRunCount(word) + 1);
            return;
        }
    }
    ResultChildren* children = ResultChildArrayOf(parent);
    children->items[children->count++] = child->order;
}

// Records leave at the tail of their parent's children, so the last place is looked at first.
static void removeChild(Result* parent, Result* child)
{
    if (ResultIsStart(parent) && ResultChildWordIsRun(ResultStartOf(parent)->children)) {
        StartResult* start = ResultStartOf(parent);
        const uint32_t first = ResultChildRunFirst(start->children);
        const uint32_t count = ResultChildRunCount(start->children);
        if (child->order == first + count - 1) {
            start->children = ResultChildRun(first, count - 1);
            return;
        }
        if (child->order == first) {
            start->children = ResultChildRun(first + 1, count - 1);
            return;
        }
        if (child->order < first || child->order > first + count - 1)
            return;
        // Within the run: only as an array can it keep the others. Without memory for one the children after
        // it leave the parent's list as well, and keep their records.
        if (spreadRun(ResultContainerOf(parent), parent, 0) != RC_SUCCESS) {
            ErrorReportDestroy(kEngineSource, __LINE__, "children", "spreadRun");
            start->children = ResultChildRun(first, child->order - first);
            return;
        }
    }
    ResultChildren* children = ResultChildArrayOf(parent);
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
    ResultsHoldBytes(results, ValueByteSourceMemoryUsage(made));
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
    RC_TRY(ValueQueryByteRange(value, byteView, result->start, ResultLengthOf(result), &kind, &payload, &factory,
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
    Results* results = ResultContainerOf(result);
    results->live--;
    if (results->dying || results->pool.count >= RESULTS_POOL_LIMIT || results->pool.append(result) != RC_SUCCESS)
        ((result->flags & RESULT_WIDE) != 0 ? results->startSlab : results->slab).release(result);
    if (results->dying && results->live == 0)
        freeContainer(results);
}

// Takes back what adjustUp added from `first` up to `stopped`, not included.
static void takeBack(const Results* results, Result* first, const Result* stopped, int64_t delta)
{
    for (Result* p = first; p != stopped; p = p->addSizeToEnclosing ? linkedAt(results, p->parent) : nullptr)
        setLength(p, ResultLengthOf(p) - delta);
}

// Adds delta to a result's length and on up to its parent while the result just changed has
// addSizeToEnclosing. Nothing changes when a length would leave 0..INT64_MAX (RC_INVALID_PARAMETER) or
// would first need a side entry there is no memory for; taking back what was added never fails.
static RC adjustUp(const Results* results, Result* first, int64_t delta)
{
    for (Result* p = first; p != nullptr; p = p->addSizeToEnclosing ? linkedAt(results, p->parent) : nullptr) {
        int64_t changed = 0;
        RC rc = RC_INVALID_PARAMETER;
        if (!__builtin_add_overflow(ResultLengthOf(p), delta, &changed) && changed >= 0 &&
            (rc = setLength(p, changed)) == RC_SUCCESS)
            continue;
        takeBack(results, first, p, delta);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Leaves the parent's children and takes back what the record added to the enclosing lengths.
static void detachFromParent(Result* result)
{
    if (result->parent == 0)
        return;
    const Results* results = ResultContainerOf(result);
    Result* parent = linkedAt(results, result->parent);
    removeChild(parent, result);
    if (result->type == RESULT_STRUCTURE_ELEMENT_TYPE) {
        adjustUp(results, parent, -(ResultLengthOf(result) + leadOf(result)));
    } else if (result->type == RESULT_STRUCTURE_END_TYPE) {
        setSideBits(parent, 0);
        if (parent->addSizeToEnclosing)
            adjustUp(results, linkedAt(results, parent->parent), -ResultLengthOf(result));
    }
    result->parent = 0;
}

// ---- Lookups ----

// The key of the object lookup: an element result's element (none included), a structure start's structure.
static bool objectKey(const Result* result, const void** key)
{
    if (result->type == RESULT_STRUCTURE_ELEMENT_TYPE ||
        (result->type == RESULT_STRUCTURE_START_TYPE && result->header.object != 0)) {
        *key = ResultObjectOf(result);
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
    void* object = ResultObjectOf(result);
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
    Results* results = ResultContainerOf(result);
    unfileResult(results, result);
    if (results->cursor == result)
        results->cursor = ResultsPreviousOf(results, result);
    results->list[result->order] = nullptr;
    while (results->listCount > 0 && results->list[results->listCount - 1] == nullptr)
        results->listCount--;
    result->flags &= static_cast<uint8_t>(~RESULT_LINKED);
}

// The teardown of a record whose last reference went: its children go on the work list.
static RC teardown(Result* result, GrowArray<Result*>* work)
{
    Results* results = ResultContainerOf(result);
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
    if (ResultHasName(result))
        RC_RELEASE(StringDestroy, result->name);
    if (result->view == VIEW_SIDE)
        setView(result, 0);
    if (result->level == LEVEL_SIDE)
        setLevel(result, 0);
    detachFromParent(result);
    setSideBits(result, 0);
    dropSideLength(result);
    const ChildOrders children = ResultChildOrdersOf(result);
    if (children.count > 0 || ResultChildArrayOf(result) != nullptr) {
        // The last child is released first.
        for (uint32_t i = 0; i < children.count; i++) {
            Result* child = results->list[children.at(i)];
            if (child->parent == linkTo(result))
                child->parent = 0;
            if (appendGrowing(work, child) != RC_SUCCESS && ResultDestroy(child) != RC_SUCCESS)
                ErrorReportDestroy(kEngineSource, __LINE__, "child result", "ResultDestroy");
        }
        if (ResultChildren* array = ResultChildArrayOf(result))
            freeChildren(results, array);
        setChildren(result, nullptr);
    }
    result->header.object = 0; // the container holds the object
    if (ResultHasValue(result) && (result->flags & RESULT_SMALL) == 0 && result->value != nullptr) {
        ResultsGiveBackBytes(results, ResultValueBytes(result->value));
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
    Results* results = ResultContainerOf(result);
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
    return __builtin_add_overflow(result->start, ResultLengthOf(result), &end) ? INT64_MAX : end;
}

// Files a new result, not yet in the list, in the position index; while the index waits, a start at or
// after the last result's keeps it waiting.
static RC indexNewResult(Results* results, Result* result, Result* parent)
{
    if (results->indexPending) {
        const Result* last = ResultsLastOf(results);
        if (last == nullptr || result->start >= last->start) {
            RecordRetain(result);
            if (last == nullptr || result->start > last->start)
                results->pendingEntries++;
            return RC_SUCCESS;
        }
        RC_TRY(ResultsBuildIndex(results));
    }
    return ResultsIndexResult(results, result, parent);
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
    ScopedRef<Result, ResultDestroy> held(result);
    result->start = start;
    RC_TRY(setLength(result, length));
    if (parent != nullptr) {
        RC_TRY(reserveChild(results, parent));
        const uint32_t level = ResultLevelOf(parent) + 1;
        if (level < LEVEL_SIDE)
            result->level = static_cast<uint16_t>(level);
        else
            RC_TRY(setLevel(result, level));
    }
    RC_TRY(indexNewResult(results, result, parent));
    // The creation reference is now the tree's.
    held.release();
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
        Result* enclosing = open->addSizeToEnclosing ? ResultParentOf(open) : nullptr;
        if (enclosing != nullptr)
            RC_TRY(adjustUp(results, enclosing, gap));
        RC rc = setSideBits(open, gap);
        if (rc == RC_SUCCESS)
            rc = addResult(results, RESULT_STRUCTURE_END_TYPE, byteView, open, contentEnd, gap, &end);
        if (rc != RC_SUCCESS) {
            setSideBits(open, 0);
            if (enclosing != nullptr)
                adjustUp(results, enclosing, -gap);
            return RC_FAIL(rc);
        }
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
    RC_TRY(adjustUp(results, parent, added));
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
        ResultsHoldBytes(results, ResultValueBytes(value));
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
    Result* element = ResultsLastOf(results);
    while (element != nullptr && element->type == RESULT_MASK_TYPE)
        element = ResultsPreviousOf(results, element);
    if (element == nullptr || element->type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return RC_FAIL(RC_INVALID_CONTEXT);
    Result* added = nullptr;
    RC_TRY(addResult(results, RESULT_MASK_TYPE, byteView, element, element->start, ResultLengthOf(element), &added));
    if (mask != nullptr)
        RC_TRY(fileResult(results, added, mask));
    if (value != nullptr) {
        Value* held = nullptr;
        RC_TRY(ValueCreateReference(&held, value));
        added->value = held;
        ResultsHoldBytes(results, ResultValueBytes(value));
    }
    return RC_SUCCESS;
}

// ---- Cutting ----

// The structures open when `result` was added: its chain of parents, outermost first, without the element
// a mask belongs to.
static RC reopenParents(Results* results, Result* result)
{
    Result* first = result != nullptr ? ResultParentOf(result) : results->root;
    uint32_t depth = 0;
    for (Result* p = first; p != nullptr; p = ResultParentOf(p))
        depth += p->type == RESULT_STRUCTURE_START_TYPE ? 1 : 0;
    RC_TRY(results->open.reserve(depth));
    results->open.count = depth;
    uint32_t at = depth;
    for (Result* p = first; p != nullptr && at > 0; p = ResultParentOf(p))
        if (p->type == RESULT_STRUCTURE_START_TYPE)
            results->open[--at] = p;
    return RC_SUCCESS;
}

RC ResultsCut(Results* results, Result* result)
{
    RC_REQUIRE(results != nullptr);
    // Only a result of this container's list can be cut back to.
    RC_REQUIRE(result == nullptr ||
               (ResultContainerOf(result) == results && (result->flags & RESULT_LINKED) != 0));
    RC_TRY(reopenParents(results, result));
    // From the tail back: a result that leaves the list moves a cursor standing on it to its predecessor,
    // so the cursor ends on the last result that stays.
    for (Result* t = ResultsLastOf(results); t != nullptr;) {
        if (t == results->root && result != results->root)
            break;
        Result* previous = ResultsPreviousOf(results, t);
        ResultsUnindexResult(results, t);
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
    failures.keep(ResultsReleaseIndex(results));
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

static_assert(sizeof(Result) <= 56 && sizeof(StartResult) <= 64, "a result record stays small: mappings hold tens of millions");
