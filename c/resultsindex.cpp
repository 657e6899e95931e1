// The position index of a results container: its entries (a result, a pair of a result and its first
// child, or a group of the results sharing a start), built from the insertion list when first asked for
// and kept up to date from then on (see c/resultsimpl.h). Off the add path while the index waits.
#include "c/resultsimpl.h"

#include "c/error.h"
#include "c/mem.h"
#include "c/positionindex.h"
#include "c/record.h"

#include <string.h>

ENGINE_SOURCE("c/resultsindex");

static uint64_t groupMembersBytes(uint32_t capacity)
{
    return offsetof(GroupMembers, items) + sizeof(Result*) * uint64_t{capacity};
}

// Takes the member at a place out, keeping the others in order.
static void removeMember(ResultGroup* group, uint32_t at)
{
    const uint32_t count = ResultGroupCount(group);
    Result** members = ResultGroupMembers(group);
    memmove(&members[at], &members[at + 1], (count - at - 1) * sizeof(Result*));
    if (GroupMembers* outside = ResultGroupOutside(group))
        outside->count--;
    else
        members[count - 1] = nullptr;
}

static void* groupEntry(ResultGroup* group)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(group) | 1);
}

// The entry of a pair (see ResultsEntryIsPair in c/resultsimpl.h).
static void* pairEntry(Result* child)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(child) | 2);
}

// Joins a group: one more reference on the member.
static RC joinGroup(Results* results, ResultGroup* group, Result* member)
{
    GroupMembers* outside = ResultGroupOutside(group);
    const uint32_t count = ResultGroupCount(group);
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
            ResultsGiveBackBytes(results, groupMembersBytes(capacity));
        }
        grown->capacity = capacity * 2;
        ResultsHoldBytes(results, groupMembersBytes(grown->capacity));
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
    if (GroupMembers* outside = ResultGroupOutside(group)) {
        ResultsGiveBackBytes(results, groupMembersBytes(outside->capacity));
        MemFree(outside);
    }
    results->groups.release(group);
}

// Puts a result about to go under `parent` into the position index: its own entry, a pair with its parent,
// or a group with the results of its start.
RC ResultsIndexResult(Results* results, Result* result, Result* parent)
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
    if (!ResultsEntryIsGroup(entry)) {
        // The old entry's index reference becomes its membership.
        void* grown = nullptr;
        if (pairs) {
            grown = pairEntry(result);
        } else {
            auto* group = static_cast<ResultGroup*>(results->groups.allocate());
            if (group == nullptr)
                return RC_FAIL(RC_OUT_OF_MEMORY);
            group->inlineMembers[0] = ResultsEntryIsPair(entry) ? ResultParentOf(ResultsPairChild(entry))
                                                                : static_cast<Result*>(entry);
            group->inlineMembers[1] = ResultsEntryIsPair(entry) ? ResultsPairChild(entry) : nullptr;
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
    RC_TRY(joinGroup(results, ResultsEntryGroup(entry), result));
    return RC_SUCCESS;
}

// Takes a result out of the position index.
void ResultsUnindexResult(Results* results, Result* result)
{
    if (results->indexPending) {
        // The list is in position order: the result is its start's last when neither neighbour shares it.
        const Result* before = ResultsPreviousOf(results, result);
        const Result* after = ResultsNextOf(results, result);
        if ((before == nullptr || before->start != result->start) &&
            (after == nullptr || after->start != result->start))
            results->pendingEntries--;
        RC_RELEASE(ResultDestroy, result);
        return;
    }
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
    if (ResultsEntryIsPair(entry)) {
        // The other member stays, alone.
        Result* child = ResultsPairChild(entry);
        Result* parent = ResultParentOf(child);
        if (result != child && result != parent)
            return;
        results->index.replaceAt(rank, result == child ? parent : child);
        RC_RELEASE(ResultDestroy, result);
        return;
    }
    if (!ResultsEntryIsGroup(entry))
        return;
    ResultGroup* group = ResultsEntryGroup(entry);
    for (uint32_t i = ResultGroupCount(group); i-- > 0;) {
        if (ResultGroupMembers(group)[i] != result)
            continue;
        removeMember(group, i);
        RC_RELEASE(ResultDestroy, result);
        break;
    }
    if (ResultGroupCount(group) == 0) {
        results->index.removeAt(rank);
        freeGroup(results, group);
    }
}

// Drops an index entry's references: a result's, or a group's on each member.
static RC releaseEntry(Results* results, void* entry)
{
    if (ResultsEntryIsPair(entry)) {
        Result* child = ResultsPairChild(entry);
        Result* parent = ResultParentOf(child);
        FirstFailure failures;
        failures.keep(ResultDestroy(child));
        failures.keep(ResultDestroy(parent));
        return failures.result();
    }
    if (!ResultsEntryIsGroup(entry))
        return ResultDestroy(static_cast<Result*>(entry));
    FirstFailure failures;
    ResultGroup* group = ResultsEntryGroup(entry);
    for (uint32_t i = ResultGroupCount(group); i-- > 0;)
        failures.keep(ResultDestroy(ResultGroupMembers(group)[i]));
    freeGroup(results, group);
    return failures.result();
}

// Drops the index's references: its entries', or while it waits those the listed results hold for it.
RC ResultsReleaseIndex(Results* results)
{
    FirstFailure failures;
    if (results->indexPending) {
        for (uint32_t at = results->listCount; at-- > 0;)
            if (at < results->listCount && results->list[at] != nullptr)
                failures.keep(ResultDestroy(results->list[at]));
        results->pendingEntries = 0;
    }
    for (uint32_t i = results->index.count(); i-- > 0;)
        failures.keep(releaseEntry(results, results->index.valueAt(i)));
    results->index.clear();
    results->tailKnown = false;
    return failures.result();
}

RC ResultsBuildIndex(Results* results)
{
    if (!results->indexPending)
        return RC_SUCCESS;
    results->indexPending = false;
    for (uint32_t at = 0; at < results->listCount; at++) {
        Result* result = results->list[at];
        if (result == nullptr)
            continue;
        if (const RC rc = ResultsIndexResult(results, result, ResultParentOf(result)); rc != RC_SUCCESS) {
            // Back to waiting: the entries made so far go, the references the results hold for it stay.
            if (ResultsReleaseIndex(results) != RC_SUCCESS)
                ErrorReportDestroy(kEngineSource, __LINE__, "position index", "ResultsReleaseIndex");
            results->indexPending = true;
            return rc;
        }
    }
    // Each result now holds two references for the index: its entry's and the one it held while the index
    // waited, which goes. The tree holds one more, so none of them reaches its last.
    for (uint32_t at = 0; at < results->listCount; at++)
        if (Result* result = results->list[at])
            result->header.references.fetch_sub(1, std::memory_order_acq_rel);
    results->pendingEntries = 0;
    return RC_SUCCESS;
}

