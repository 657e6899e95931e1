// Helpers for tests over results: a container released at the end of a scope and short forms of the adds
// and getters, failing the test on an unexpected code.
#ifndef PLENWOOD_TESTS_RESULTS_FIXTURE_H
#define PLENWOOD_TESTS_RESULTS_FIXTURE_H

#include "c/results.h"

#include "owned_fixture.h"

#include <gtest/gtest.h>

namespace results_test {

using ResultsPtr = owned_test::Owned<Results, ResultsDestroy>;

// The EXPECT_EQ only records a failure, so the test goes on with an empty pointer when creation
// fails.
inline ResultsPtr newResults()
{
    Results* results = nullptr;
    EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    return ResultsPtr(results);
}

// With addSize, a start of 0 means the end of the open structure's content: 16 when that structure
// begins at 0 and holds 16 bits. Without the flag, 0 is taken as the position itself.
inline Result* start(Results* results, int64_t bits, Structure* structure = nullptr, bool addSize = false,
                     int32_t iteration = 0)
{
    Result* result = nullptr;
    EXPECT_EQ(
        ResultsAddStructureStart(results, nullptr, structure, bits, iteration, nullptr, addSize, &result),
        RC_SUCCESS);
    return result;
}

// The argument is a position, not a length. After 16 bits of content from 0, an end at 24 gives a
// result at 16 of length 8; an end at 0 or 16 closes the structure without a record, so null comes
// back with a success code.
inline Result* end(Results* results, int64_t bits)
{
    Result* result = nullptr;
    EXPECT_EQ(ResultsAddStructureEnd(results, nullptr, bits, &result), RC_SUCCESS);
    return result;
}

// Here bits is a length; the element is placed where the open structure's content ends.
inline Result* element(Results* results, int64_t bits, StructureElement* element = nullptr,
                       Value* value = nullptr, int32_t iteration = 0)
{
    Result* result = nullptr;
    EXPECT_EQ(ResultsAddStructureElement(results, nullptr, element, bits, iteration, value, &result),
              RC_SUCCESS);
    return result;
}

inline int64_t startBits(Result* result)
{
    int64_t bits = -1;
    EXPECT_EQ(ResultQueryStartBits(result, &bits), RC_SUCCESS);
    return bits;
}

// For a structure this includes the trailing gap that its end added.
inline int64_t lengthBits(Result* result)
{
    int64_t bits = -1;
    EXPECT_EQ(ResultQueryLengthBits(result, &bits), RC_SUCCESS);
    return bits;
}

inline uint32_t typeOf(Result* result)
{
    uint32_t type = 0;
    EXPECT_EQ(ResultQueryType(result, &type), RC_SUCCESS);
    return type;
}

inline int32_t levelOf(Result* result)
{
    int32_t level = -1;
    EXPECT_EQ(ResultQueryLevel(result, &level), RC_SUCCESS);
    return level;
}

// Counts distinct start positions, not records: a root and one element both at 0 give 1 here and 2
// from liveOf.
inline uint32_t countOf(Results* results)
{
    uint32_t count = 0;
    EXPECT_EQ(ResultsQueryResultCount(results, &count), RC_SUCCESS);
    return count;
}

inline uint32_t liveOf(Results* results)
{
    uint32_t live = 0;
    EXPECT_EQ(ResultsQueryLiveCount(results, &live), RC_SUCCESS);
    return live;
}

inline Result* lastOf(Results* results)
{
    Result* last = nullptr;
    bool found = false;
    EXPECT_EQ(ResultsQueryPrev(results, nullptr, &last, &found), RC_SUCCESS);
    // Null stands for an empty list, as after a cut that took the root.
    return found ? last : nullptr;
}

inline Result* parentOpen(Results* results)
{
    // The structure the next element goes under: the parent of a probe element, cut again at once.
    Result* probe = element(results, 0);
    Result* parent = nullptr;
    if (probe == nullptr)
        return nullptr;
    int32_t level = levelOf(probe);
    // Everything added since the parent opened lies deeper than it, so the first start one level
    // above the probe is the parent. For a probe at level 2, results at levels 2 and 3 are passed
    // over.
    for (Result* t = probe; t != nullptr;) {
        Result* previous = nullptr;
        bool found = false;
        EXPECT_EQ(ResultsQueryPrev(results, t, &previous, &found), RC_SUCCESS);
        t = found ? previous : nullptr;
        if (t != nullptr && levelOf(t) == level - 1 && typeOf(t) == RESULT_STRUCTURE_START_TYPE) {
            parent = t;
            break;
        }
    }
    // The probe has no length, so cutting it leaves the lengths as they were; the parent comes
    // earlier in the list and survives.
    EXPECT_EQ(ResultsCut(results, probe), RC_SUCCESS);
    return parent;
}

} // namespace results_test

#endif
