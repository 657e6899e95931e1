// Results: queries of the container and of a record, walking, memory usage.
#include "c/results.h"
#include "c/resultsimpl.h"

#include "c/element.h"
#include "c/elementkind.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <new>
#include <string>
#include <unordered_map>

// Answers questions about a results container and about single results, hands results to callbacks
// in list order, and totals the container's memory. Queries by rank or position first call
// ResultsBuildIndex, so one of them may pay for building a waiting index; those by object or name
// read the lookup tables alone. Answers leave through out parameters, and finding nothing is
// usually a success with a null pointer. Not all queries leave the data as it was: ResultValueOf
// turns a small payload into a record the result keeps, and ResultsIterate keeps its place between
// calls in the container's cursor.
ENGINE_SOURCE("c/resultsquery");

// ---- The container ----

RC ResultsQueryRootResult(Results* results, Result** root)
{
    RC_REQUIRE(results != nullptr && root != nullptr);
    *root = results->root;
    return RC_SUCCESS;
}

// Steps backwards through the list. A null result asks for the last one, so a backward walk starts
// with null and passes each answer in again until found comes back false.
RC ResultsQueryPrev(Results* results, Result* result, Result** previous, bool* found)
{
    RC_REQUIRE(results != nullptr && previous != nullptr && found != nullptr);
    // A result's order places it in its own container's list only.
    RC_REQUIRE(result == nullptr || ResultContainerOf(result) == results);
    // Only a linked result has neighbours in the list; one that is not linked answers null rather
    // than being looked up by its order.
    Result* answer = result == nullptr                         ? ResultsLastOf(results)
                     : (result->flags & RESULT_LINKED) != 0 ? ResultsPreviousOf(results, result)
                                                            : nullptr;
    *previous = answer;
    *found = answer != nullptr;
    return RC_SUCCESS;
}

// Counts the index's entries, not its results: three results sharing one start count once. While
// the index waits, pendingEntries keeps the same number of distinct starts, so the count does not
// force a build.
RC ResultsQueryResultCount(Results* results, uint32_t* count)
{
    RC_REQUIRE(results != nullptr && count != nullptr);
    *count = results->indexPending ? results->pendingEntries : results->index.count();
    return RC_SUCCESS;
}

// The member a group is shown as: its last element result, else its last end, else its last member.
static Result* representative(void* entry)
{
    // An entry without a tag is the result pointer itself; a group or a pair carries a mark in its
    // low bits and must be unpacked first.
    if (!ResultsEntryIsGroup(entry) && !ResultsEntryIsPair(entry))
        return static_cast<Result*>(entry);
    EntryMembers all;
    ResultsEntryMembersOf(entry, &all);
    const uint32_t count = all.count;
    Result* const* members = all.items;
    // Scanning from the end picks the member that joined last. Members start, element A, element
    // B, end give element B; the second pass runs only when no element is among them.
    for (uint32_t i = count; i-- > 0;)
        if (members[i]->type == RESULT_STRUCTURE_ELEMENT_TYPE)
            return members[i];
    for (uint32_t i = count; i-- > 0;)
        if (members[i]->type == RESULT_STRUCTURE_END_TYPE)
            return members[i];
    return count > 0 ? members[count - 1] : nullptr;
}

// The index is a rank among the distinct starts in rising position, counted from 0. It is no
// lasting handle: a result added at a new, lower start moves the later ranks up by one.
RC ResultsQueryResultByIndex(Results* results, uint32_t index, Result** result)
{
    RC_REQUIRE(results != nullptr && result != nullptr);
    // The build must come before the range check, as a waiting index has not taken in the listed
    // results yet.
    RC_TRY(ResultsBuildIndex(results));
    if (index >= results->index.count())
        return RC_FAIL(RC_OUT_OF_RANGE);
    *result = representative(results->index.valueAt(index));
    return RC_SUCCESS;
}

// Whether a single result reaches a position: up to its last bit but one, as the hex view has always
// been answered.
static bool reaches(const Result* result, uint64_t position)
{
    // The sum is taken in 128 bits because start, length and trailing bits together can exceed 64
    // bits, and a wrapped end would make a long result seem to stop early.
    const unsigned __int128 end = static_cast<unsigned __int128>(result->start) +
                                  static_cast<unsigned __int128>(ResultLengthOf(result)) +
                                  static_cast<unsigned __int128>(ResultTrailingOf(result));
    // A result at 16 with 8 bits and nothing trailing ends at 24: position 22 is reached (23 <
    // 24), position 23 is not (24 < 24). The start is not tested here; the caller passes only
    // results that begin before the position.
    return static_cast<unsigned __int128>(position) + 1 < end;
}

// An exact start answers with that entry. Otherwise only the nearest entry before the position is
// tried. With starts 0, 16 and 32, position 20 has rank 2, so entry 1 is tested; if it does not
// reach, the result is null and covered is false, yet index still says 1. Before the first start,
// index is 0 with covered false.
RC ResultsQueryResultAtPosition(Results* results, uint64_t bitPosition, Result** result, uint32_t* index,
                                bool* covered)
{
    RC_REQUIRE(results != nullptr);
    RC_TRY(ResultsBuildIndex(results));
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
        ResultsEntryMembersOf(before, &all);
        // One member reaching the position is enough for the whole entry. The answer is still the
        // entry's representative, which may be another member than the one that reached.
        for (uint32_t i = 0; !reached && i < all.count; i++)
            reached = reaches(all.items[i], bitPosition);
        if (reached)
            answer = representative(before);
    }
    // Each of the three answers is optional; a null pointer skips it.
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
    // The kind is tested before the structure part of the data is read, since that part has
    // meaning only for an element of kind ELEMENT_STRUCTURE.
    const ElementKindData* data = StructureElementQueryKindData(element);
    if (data == nullptr || data->kind != ELEMENT_STRUCTURE || !data->structure.standsFor)
        return nullptr;
    return data->structure.structure;
}

static Result* latestOf(Results* results, const void* key)
{
    // Uses find rather than the subscript operator, which would add an empty entry for each object
    // asked about and so change the table during a query.
    auto found = results->lookup.byObject.find(key);
    return found != results->lookup.byObject.end() ? found->second.latest : nullptr;
}

// Picks the result further along the list by comparing orders. A null loses to any result, and two
// nulls give null, so callers can pass lookups that found nothing straight in.
static Result* laterOf(Result* first, Result* second)
{
    if (first == nullptr)
        return second;
    if (second == nullptr)
        return first;
    return second->order > first->order ? second : first;
}

// Results are filed under the object they belong to, so an element that stands for a structure may
// have some under itself and some under the structure. Both are looked up and the later in the
// list wins.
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

// Puts a name's text in the lookup's reused key.
static RC probeName(ResultLookup* lookup, const char* utf8Name, size_t length)
{
    // The key is a string kept in the lookup, so a name that fits its present room costs no
    // allocation. Each call overwrites it: use the probe before the next name is put in. A longer
    // name may allocate, and that failure must become a return code here instead of leaving as an
    // exception.
    try {
        // The length decides, so the name needs no closing zero. A null name is only valid with
        // length 0, which the callers check.
        lookup->probe.assign(utf8Name != nullptr ? utf8Name : "", length);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static Result* latestNamed(const std::unordered_map<std::string, Result*>& table, const std::string& name)
{
    auto found = table.find(name);
    return found != table.end() ? found->second : nullptr;
}

// Elements and masks have separate tables, and one filling of the probe serves both lookups. With
// masks included, the later of the two in the list is the answer; an unknown name gives null and
// success.
RC ResultsQueryLatestByName(Results* results, const char* utf8Name, size_t length, bool withMasks,
                            Result** result)
{
    RC_REQUIRE(results != nullptr && result != nullptr && (utf8Name != nullptr || length == 0));
    ResultLookup& lookup = results->lookup;
    RC_TRY(probeName(&lookup, utf8Name, length));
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
    // An estimate, not a measurement. With 8-byte pointers and a 32-byte string, a name table's
    // node is 8 + 40 + 8 = 56 bytes, so 10 names in 13 buckets come to 560 + 104 = 664.
    const uint64_t node = sizeof(void*) + sizeof(typename Table::value_type) + sizeof(size_t);
    return table.bucket_count() * sizeof(void*) + table.size() * node;
}

// The index's bytes; while it waits, what the first position asked will build, so that a mapping's memory
// budget leaves room for it.
static uint64_t indexBytes(const Results* results)
{
    return results->indexPending ? PositionIndex::appendedBytes(results->pendingEntries)
                                 : results->index.memoryBytes();
}

RC ResultsQueryMemoryUsage(Results* results, uint64_t* bytes)
{
    // Arrays are counted by capacity and slabs by what they reserved, so the total follows memory
    // taken rather than memory in use, and need not fall when results go.
    RC_REQUIRE(results != nullptr && bytes != nullptr);
    uint64_t names = 0;
    // The node size already covers the string object. Only a text too long for the room inside it
    // has a separate buffer, counted as its capacity plus the closing zero: capacity 30 adds 31
    // bytes. Each stored name is visited, so the cost grows with the number of names.
    for (const auto* table : {&results->lookup.elementsByName, &results->lookup.masksByName}) {
        names += tableBytes(*table);
        for (const auto& entry : *table)
            if (entry.first.capacity() > 15) // beyond the string's own room
                names += entry.first.capacity() + 1;
    }
    *bytes =
        sizeof(Results) + results->slab.reservedBytes() + results->startSlab.reservedBytes() +
        results->groups.reservedBytes() + results->firstChildren.reservedBytes() +
        indexBytes(results) + results->heldBytes +
        (static_cast<uint64_t>(results->open.capacity) + results->pool.capacity + results->listCapacity) *
            sizeof(Result*) +
        tableBytes(results->lookup.byObject) + names + results->views.capacity * sizeof(ByteView*) +
        tableBytes(results->viewPlaces) + (results->hooks != nullptr ? tableBytes(*results->hooks) : 0);
    return RC_SUCCESS;
}

// ---- The name slot of a variable ----

RC ResultsQueryNameSlot(Results* results, const char* utf8Name, size_t length, Result* const** slot)
{
    // Hands out the address of the table's pointer, not the result, so a caller can read the
    // name's current result again without another search. Only element names are covered, not
    // masks.
    RC_REQUIRE(results != nullptr && slot != nullptr && (utf8Name != nullptr || length == 0));
    *slot = nullptr;
    ResultLookup& lookup = results->lookup;
    RC_TRY(probeName(&lookup, utf8Name, length));
    // The table's entries never move and stay until the container goes: the slot serves as long.
    auto found = lookup.elementsByName.find(lookup.probe);
    // A name without an entry leaves the slot null and is not added, so the caller has to ask
    // again once such an element may exist.
    if (found != lookup.elementsByName.end())
        *slot = &found->second;
    return RC_SUCCESS;
}

// ---- Walking ----

RC ResultsIterate(Results* results, FNRESULTCALLBACK callback, void* context, bool all)
{
    // Can be called repeatedly while results are still coming in: each partial call goes on after
    // the cursor, the last result handed out. A call with all set hands out the rest, then resets
    // the cursor and closes with a null result.
    RC_REQUIRE(results != nullptr);
    if (callback == nullptr)
        return RC_SUCCESS;
    if (results->root == nullptr)
        return RC_FAIL(RC_INVALID_PARAMETER);
    const uint32_t n = ResultChildCount(results->root);
    // With no children under the root the callback is not called at all, not even with the closing
    // null.
    if (n == 0)
        return RC_SUCCESS;
    // Partial calls do nothing until the root has enough children: with a threshold of 50, a call
    // at 49 returns at once. A call with all set ignores the threshold.
    if (!all && n < results->threshold)
        return RC_SUCCESS;
    // While mapping, the top-level structure still open is not handed out: it may yet be cut, and its
    // start would reach the callback before its children.
    const Result* stop = !all && results->open.count > 1 ? results->open[1] : nullptr;
    FirstFailure failures;
    for (Result* next = results->cursor != nullptr ? ResultsNextOf(results, results->cursor) : results->root;
         next != nullptr && next != stop;) {
        // The cursor moves before the callback runs, so that a cut made inside the callback can
        // still correct it. A result whose callback failed therefore counts as handed out, and the
        // next partial call goes on after it.
        results->cursor = next;
        const RC rc = callback(next, context);
        if (rc != RC_SUCCESS) {
            failures.keep(rc);
            break;
        }
        // A callback may cut: go on from wherever the cursor stands now.
        next = results->cursor != nullptr ? ResultsNextOf(results, results->cursor) : nullptr;
    }
    // A partial call stops here and keeps its cursor for the next one. The closing null call below
    // is made even after a callback failed, so the callback must accept a null result.
    if (!all)
        return failures.result();
    results->cursor = nullptr;
    failures.keep(callback(nullptr, context));
    return failures.result();
}

// Goes through the whole list from the root each time and leaves the cursor alone, so it does not
// disturb the progress of partial ResultsIterate calls.
RC ResultsWalk(Results* results, FNRESULTCALLBACK callback, void* context)
{
    RC_REQUIRE(results != nullptr && callback != nullptr);
    if (results->root == nullptr)
        return RC_FAIL(RC_INVALID_PARAMETER);
    if (ResultChildCount(results->root) == 0)
        return RC_SUCCESS;
    FirstFailure failures;
    // The step to the next result reads the one just handed out, after its callback has returned.
    // Unlike in ResultsIterate, the callback must not cut that result from the list.
    for (Result* next = results->root; next != nullptr && failures.result() == RC_SUCCESS;
         next = ResultsNextOf(results, next))
        failures.keep(callback(next, context));
    // The closing null call is made after a failed walk too, giving the callback its chance to
    // finish.
    failures.keep(callback(nullptr, context));
    return failures.result();
}

// The value of an element or mask result; a small value kept by its payload becomes a record now, which
// stays the result's. NULL for other types and for results without a value.
RC ResultValueOf(Result* result, Value** value)
{
    *value = nullptr;
    if (!ResultHasValue(result))
        return RC_SUCCESS;
    if ((result->flags & RESULT_SMALL) != 0) {
        Value* made = nullptr;
        // For these kinds smallBitSize serves as a number, counted from 1, into the container's
        // byte sources: 2 picks byteSources[1]. For the other kinds it is passed on with the
        // payload as its size.
        if (ValueBytesKindIsOne(result->smallType)) {
            RC_TRY(ValueCreateFromByteSource(
                &made, ResultContainerOf(result)->byteSources[result->smallBitSize - 1u], result->smallType,
                result->start, result->small));
        } else {
            RC_TRY(ValueCreate(&made));
            // The holder frees the new record if setting the payload fails; once that has
            // succeeded, release leaves it to the result.
            ValueHolder held(made);
            RC_TRY(ValueSetSmallPayload(made, static_cast<VALUE_TYPE>(result->smallType), result->small,
                                        result->smallBitSize));
            held.release();
        }
        // The payload has been read by now, so the record can take over. Clearing the flag makes
        // later calls return this same record; after a failure above the flag is still set, and a
        // later call can try again.
        result->value = made;
        result->flags &= static_cast<uint8_t>(~RESULT_SMALL);
        // The container's byte count must grow with the record, or the memory total would miss
        // values made on demand.
        ResultsHoldBytes(ResultContainerOf(result), ResultValueBytes(made));
    }
    *value = result->value;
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
    *level = static_cast<int32_t>(ResultLevelOf(result));
    return RC_SUCCESS;
}

RC ResultQueryIteration(Result* result, int32_t* iteration, bool* single)
{
    RC_REQUIRE(result != nullptr && iteration != nullptr);
    *iteration = result->iteration;
    if (single != nullptr) {
        // An iteration of 0 does not settle it, so the next result in the list is looked at as
        // well. Followed by iteration 1 at the same level, a 0 is not single; followed by another
        // 0, or by a result at another level, it is. An unlinked result is judged by its own
        // iteration alone.
        const Result* next =
            (result->flags & RESULT_LINKED) != 0 ? ResultsNextOf(ResultContainerOf(result), result) : nullptr;
        *single = result->iteration <= 0 &&
                  !(next != nullptr && ResultLevelOf(next) == ResultLevelOf(result) && next->iteration != 0);
    }
    return RC_SUCCESS;
}

RC ResultQueryStartBits(Result* result, int64_t* start)
{
    RC_REQUIRE(result != nullptr && start != nullptr);
    *start = result->start;
    return RC_SUCCESS;
}

RC ResultQueryLengthBits(Result* result, int64_t* length)
{
    RC_REQUIRE(result != nullptr && length != nullptr);
    *length = ResultLengthBits(result);
    return RC_SUCCESS;
}

RC ResultQueryStart(Result* result, int64_t* start)
{
    // The byte holding the first bit: a start at bit 12 gives byte 1.
    RC_REQUIRE(result != nullptr && start != nullptr);
    *start = result->start / 8;
    return RC_SUCCESS;
}

RC ResultQueryLength(Result* result, int64_t* length)
{
    RC_REQUIRE(result != nullptr && length != nullptr);
    // Rounded up, so that a partly used byte counts: 12 bits give 2, 16 give 2, 1 gives 1 and 0
    // stays 0.
    const int64_t bits = ResultLengthBits(result);
    *length = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    return RC_SUCCESS;
}

RC ResultQueryResults(Result* result, Results** results)
{
    RC_REQUIRE(result != nullptr && results != nullptr);
    *results = ResultContainerOf(result);
    return RC_SUCCESS;
}

RC ResultQueryByteView(Result* result, ByteView** byteView)
{
    RC_REQUIRE(result != nullptr && byteView != nullptr);
    // View numbers count from 1 so that 0 can mean no view: number 3 is views[2].
    const uint32_t view = ResultViewOf(result);
    *byteView = view != 0 ? ResultContainerOf(result)->views[view - 1] : nullptr;
    return RC_SUCCESS;
}

RC ResultQueryChildCount(Result* result, int32_t* count)
{
    RC_REQUIRE(result != nullptr && count != nullptr);
    *count = static_cast<int32_t>(ResultChildCount(result));
    return RC_SUCCESS;
}

RC ResultQueryChildByIndex(Result* result, int32_t index, Result** child)
{
    RC_REQUIRE(result != nullptr && child != nullptr);
    // The sign is tested before the cast to unsigned. A child is then found in two steps: the
    // index picks an order from the result's children, and that order is the place in the
    // container's list.
    RC_REQUIRE(index >= 0 && static_cast<uint32_t>(index) < ResultChildCount(result));
    *child = ResultContainerOf(result)->list[ResultChildOrdersOf(result).at(static_cast<uint32_t>(index))];
    return RC_SUCCESS;
}

RC ResultQueryName(Result* result, TarnString** name)
{
    RC_REQUIRE(result != nullptr && name != nullptr);
    *name = nullptr;
    // A name kept on the result itself comes before the name of its object, and is handed out as
    // stored, with no reference added here.
    if (ResultHasName(result) && result->name != nullptr) {
        *name = result->name;
        return RC_SUCCESS;
    }
    void* object = ResultObjectOf(result);
    // A result with neither a name of its own nor an object has no name; that is a success with
    // null, as for the types the switch leaves out.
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
    // Both ends of a structure carry the same kind of object, so either type will do. Another type
    // gives RC_INVALID_CONTEXT and leaves the outputs untouched.
    if (result->type != RESULT_STRUCTURE_START_TYPE && result->type != RESULT_STRUCTURE_END_TYPE)
        return RC_INVALID_CONTEXT;
    if (structure != nullptr)
        *structure = static_cast<Structure*>(ResultObjectOf(result));
    if (iteration != nullptr)
        *iteration = result->iteration;
    return RC_SUCCESS;
}

RC ResultQueryStructureElement(Result* result, StructureElement** element, Value** value, int32_t* iteration)
{
    RC_REQUIRE(result != nullptr && element != nullptr);
    RC_REQUIRE(result->type == RESULT_STRUCTURE_ELEMENT_TYPE);
    // Asking for the value may create its record, so pass null when it is not needed. It is
    // fetched before the element is written: if that fails, the element output stays unset.
    if (value != nullptr)
        RC_TRY(ResultValueOf(result, value));
    *element = static_cast<StructureElement*>(ResultObjectOf(result));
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
        *mask = static_cast<Mask*>(ResultObjectOf(result));
    return RC_SUCCESS;
}

RC ResultQueryValueResult(Result* result, Result** valueResult)
{
    RC_REQUIRE(result != nullptr && valueResult != nullptr);
    *valueResult = nullptr;
    // Down through nested starts in a loop: scripts nest them without limit.
    Result* current = result;
    // Each start names its value by an expression, matched against its children's names. A start
    // with expression "body" leads to its child "body"; if that is a start too, its own expression
    // is followed. A result that is no start answers with itself. Each round goes one level down,
    // so the loop ends.
    while (current->type == RESULT_STRUCTURE_START_TYPE) {
        TarnString* expression = nullptr;
        // A start without an object has no expression to ask for and so ends the search with null.
        if (current->header.object != 0)
            RC_TRY(
                StructureQueryValueExpression(static_cast<Structure*>(ResultObjectOf(current)), &expression));
        if (expression == nullptr)
            return RC_SUCCESS;
        Result* match = nullptr;
        const ChildOrders children = ResultChildOrdersOf(current);
        // The first child with a matching name wins: among "id", "len", "len" it is the one at
        // index 1.
        for (uint32_t i = 0; match == nullptr && i < children.count; i++) {
            TarnString* name = nullptr;
            Result* child = ResultContainerOf(current)->list[children.at(i)];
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
    if (ResultHasValue(result)) {
        RC_TRY(ResultValueOf(result, value));
    } else if (result->type == RESULT_STRUCTURE_START_TYPE) {
        Result* valueResult = nullptr;
        RC_TRY(ResultQueryValueResult(result, &valueResult));
        // The search ends at the first result that is no structure start, and that may be of a
        // type without values, so the type is tested before its value is taken.
        if (valueResult != nullptr && ResultHasValue(valueResult))
            RC_TRY(ResultValueOf(valueResult, value));
    }
    return RC_SUCCESS;
}

// Copies a result's value into the caller's record, or with a null target only tells whether there
// is one. A structure start answers with the value of the result its expression leads to. Found
// turns true only after the copy has succeeded.
RC ResultCopyValue(Result* result, Value* target, bool* found)
{
    RC_REQUIRE(result != nullptr && found != nullptr);
    *found = false;
    Result* holder = result;
    if (!ResultHasValue(result)) {
        if (result->type != RESULT_STRUCTURE_START_TYPE)
            return RC_SUCCESS;
        RC_TRY(ResultQueryValueResult(result, &holder));
        if (holder == nullptr || !ResultHasValue(holder))
            return RC_SUCCESS;
    }
    // A small payload is copied straight into the target, so the result gains no record and the
    // container no bytes. Kinds that need a byte source cannot go this way and fall through to
    // ResultValueOf, which makes the record even when the target is null.
    if ((holder->flags & RESULT_SMALL) != 0 && !ValueBytesKindIsOne(holder->smallType)) {
        if (target != nullptr)
            RC_TRY(ValueCopySmallPayload(target, static_cast<VALUE_TYPE>(holder->smallType), holder->small,
                                         holder->smallBitSize));
        *found = true;
        return RC_SUCCESS;
    }
    Value* value = nullptr;
    RC_TRY(ResultValueOf(holder, &value));
    // A result of a type that can hold a value may still have none; found then stays false.
    if (value == nullptr)
        return RC_SUCCESS;
    if (target != nullptr)
        RC_TRY(ValueCopy(target, value));
    *found = true;
    return RC_SUCCESS;
}
