/*
 * Drives the results container through its C functions and checks every view of it against the
 * others: the list, the parent and child tree, the index by start position, the resumable walk and
 * the count of live records. A typical test opens structures, adds elements or masks under the
 * innermost open one, cuts back to some result and then asks where things now stand. Order
 * matters, because an add without an explicit start takes its position from the contents already
 * in the open structure. Positions and lengths are in bits unless a query is asked for bytes.
 * Tests that destroy the container while records are still held use a raw pointer, the others
 * leave that to ResultsPtr.
 */
#include "c/results.h"

#include "c/element.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/testing.h"
#include "c/value.h"

#include "tests/c/grammar_fixture.h"
#include "tests/c/results_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace results_test;
using namespace grammar_test;

namespace {

// Collects what one ResultsIterate call hands out, in order. A complete walk ends with a nullptr
// call, which is collected too, so its size is one more than the number of results. The container
// remembers where a walk stopped, so two calls in a row need not give the same list. Pass rc when
// a failure is expected; without it a failure fails the test.
std::vector<Result*> walk(Results* results, bool all, RC* rc = nullptr)
{
    std::vector<Result*> seen;
    const RC got = ResultsIterate(
        results,
        [](Result* result, void* context) -> RC {
            // The callback is a plain function pointer, so the lambda can capture nothing and the
            // vector has to travel through the context argument.
            static_cast<std::vector<Result*>*>(context)->push_back(result);
            return RC_SUCCESS;
        },
        &seen, all);
    if (rc != nullptr)
        *rc = got;
    else
        EXPECT_EQ(got, RC_SUCCESS);
    return seen;
}

// Gives nullptr for a container whose root was cut: the query still succeeds then, so callers have
// to check the pointer and not the return code.
Result* root(Results* results)
{
    Result* root = nullptr;
    EXPECT_EQ(ResultsQueryRootResult(results, &root), RC_SUCCESS);
    return root;
}

} // namespace

TEST(Results, NewContainerHoldsOnlyItsRoot)
{
    ResultsPtr results = newResults();
    // The root is an ordinary entry of the index, at rank 0, so counts in these tests are one
    // higher than the entries added by hand.
    EXPECT_EQ(countOf(results.get()), 1u);
    Result* first = nullptr;
    ASSERT_EQ(ResultsQueryResultByIndex(results.get(), 0, &first), RC_SUCCESS);
    EXPECT_EQ(first, root(results.get()));
    EXPECT_EQ(levelOf(first), 0);
    EXPECT_EQ(typeOf(first), RESULT_STRUCTURE_START_TYPE);
    EXPECT_EQ(lastOf(results.get()), first);
    EXPECT_EQ(liveOf(results.get()), 1u);
    Result* none = nullptr;
    EXPECT_EQ(ResultsQueryResultByIndex(results.get(), 1, &none), RC_OUT_OF_RANGE);
}

// Traces the arithmetic of plain adds: the structure starts at 64, the first element takes 64 to
// 79, the second starts at 64 + 16 = 80, and the structure's length grows to 16 + 8 = 24. Levels
// count from the root at 0, so the structure is at 1 and its elements at 2.
TEST(Results, ElementsFollowEachOtherInsideTheirStructure)
{
    ResultsPtr results = newResults();
    Result* s = start(results.get(), 64);
    Result* a = element(results.get(), 16);
    Result* b = element(results.get(), 8);
    EXPECT_EQ(startBits(a), 64);
    EXPECT_EQ(startBits(b), 80);
    EXPECT_EQ(lengthBits(s), 24);
    EXPECT_EQ(levelOf(a), 2);
    int32_t children = 0;
    ASSERT_EQ(ResultQueryChildCount(s, &children), RC_SUCCESS);
    EXPECT_EQ(children, 2);
    // The start and its first element share one entry, answered by the element.
    EXPECT_EQ(countOf(results.get()), 3u);
    Result* entry = nullptr;
    ASSERT_EQ(ResultsQueryResultByIndex(results.get(), 1, &entry), RC_SUCCESS);
    EXPECT_EQ(entry, a);
}

// A mask takes its start and length from the element before it and sits one level below that
// element. It opens no index entry of its own: after two masks there are still two entries, the
// root and the group at 8, and the element goes on answering for the group.
TEST(Results, MasksJoinTheirElementsGroup)
{
    ResultsPtr results = newResults();
    start(results.get(), 8);
    Result* e = element(results.get(), 8);
    ASSERT_EQ(ResultsAddMask(results.get(), nullptr, nullptr, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddMask(results.get(), nullptr, nullptr, nullptr), RC_SUCCESS);
    Result* mask = lastOf(results.get());
    EXPECT_EQ(typeOf(mask), RESULT_MASK_TYPE);
    EXPECT_EQ(startBits(mask), 8);
    EXPECT_EQ(lengthBits(mask), 8);
    EXPECT_EQ(levelOf(mask), levelOf(e) + 1);
    EXPECT_EQ(countOf(results.get()), 2u);
    Result* entry = nullptr;
    ASSERT_EQ(ResultsQueryResultByIndex(results.get(), 1, &entry), RC_SUCCESS);
    EXPECT_EQ(entry, e);

    // A mask needs an element result before it, and an open structure.
    ResultsPtr other = newResults();
    start(other.get(), 0);
    EXPECT_EQ(ResultsAddMask(other.get(), nullptr, nullptr, nullptr), RC_INVALID_CONTEXT);
    end(other.get(), 0);
    // The first end closed the structure and this one closes the root, so nothing is open any more
    // and the refusal changes from RC_INVALID_CONTEXT to RC_WRONG_CONTEXT.
    end(other.get(), 0);
    EXPECT_EQ(ResultsAddMask(other.get(), nullptr, nullptr, nullptr), RC_WRONG_CONTEXT);
}

// The position given to an end is absolute. With contents ending at 64 and an end at 80, the end
// result covers the 16 bits between, and that length is added to the structure and to everything
// around it.
TEST(Results, EndingAStructureAddsItsTrailingGap)
{
    ResultsPtr results = newResults();
    Result* outer = start(results.get(), 0, nullptr, true);
    Result* s = start(results.get(), 0, nullptr, true);
    element(results.get(), 64);
    Result* gap = end(results.get(), 80);
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(typeOf(gap), RESULT_STRUCTURE_END_TYPE);
    EXPECT_EQ(startBits(gap), 64);
    EXPECT_EQ(lengthBits(gap), 16);
    int64_t bytes = 0;
    ASSERT_EQ(ResultQueryStart(gap, &bytes), RC_SUCCESS);
    // 64 bits are 8 bytes; this query answers in bytes, while the fixture's startBits answers in
    // bits.
    EXPECT_EQ(bytes, 8);
    EXPECT_EQ(lengthBits(s), 80);
    EXPECT_EQ(lengthBits(outer), 80);
    // Cutting the end takes its gap back from every enclosing length.
    ASSERT_EQ(ResultsCut(results.get(), gap), RC_SUCCESS);
    EXPECT_EQ(lengthBits(s), 64);
    EXPECT_EQ(lengthBits(outer), 64);

    // Ending at or before the contents' end makes no end result but still closes.
    Result* none = reinterpret_cast<Result*>(1);
    ASSERT_EQ(ResultsAddStructureEnd(results.get(), nullptr, 64, &none), RC_SUCCESS);
    EXPECT_EQ(none, nullptr);
    // The cut had reopened the inner structure, which is why it can be ended a second time; once
    // it closes, the outer one is the parent for the next add.
    EXPECT_EQ(parentOpen(results.get()), outer);
}

// Starts round down and lengths round up: bit 4 lies in byte 0, and 9 bits need 2 bytes.
TEST(Results, LengthsInBytesRoundUp)
{
    ResultsPtr results = newResults();
    start(results.get(), 4);
    Result* e = element(results.get(), 9);
    int64_t bytes = 0;
    ASSERT_EQ(ResultQueryStart(e, &bytes), RC_SUCCESS);
    EXPECT_EQ(bytes, 0);
    ASSERT_EQ(ResultQueryLength(e, &bytes), RC_SUCCESS);
    EXPECT_EQ(bytes, 2);
}

TEST(Results, StartWithAddSizeAtZeroBeginsAfterTheOpenContents)
{
    ResultsPtr results = newResults();
    start(results.get(), 32);
    element(results.get(), 16);
    Result* nested = start(results.get(), 0, nullptr, true);
    // 32 for the open structure's start plus 16 for its contents.
    EXPECT_EQ(startBits(nested), 48);
    // Without the flag a start of 0 is taken as given.
    Result* plain = start(results.get(), 0);
    EXPECT_EQ(startBits(plain), 0);
}

TEST(Results, CutRemovesEverythingAfterAndReopensItsStructures)
{
    ResultsPtr results = newResults();
    Result* s = start(results.get(), 8);
    Result* first = element(results.get(), 8);
    element(results.get(), 8);
    start(results.get(), 16);
    element(results.get(), 8);
    // Removes four results at once: both elements of the first structure, the nested structure and
    // its element. What stays is the root and s, which is open again with its length back at 0.
    ASSERT_EQ(ResultsCut(results.get(), first), RC_SUCCESS);
    EXPECT_EQ(lastOf(results.get()), s);
    EXPECT_EQ(lengthBits(s), 0);
    EXPECT_EQ(countOf(results.get()), 2u);
    EXPECT_EQ(parentOpen(results.get()), s);
    EXPECT_EQ(liveOf(results.get()), 2u);

    // A null result cuts everything but the root, which stays open for new adds. Cutting the root
    // itself is a different case, with its own test below.
    ASSERT_EQ(ResultsCut(results.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(lastOf(results.get()), root(results.get()));
    EXPECT_EQ(countOf(results.get()), 1u);
    EXPECT_EQ(liveOf(results.get()), 1u);
    EXPECT_EQ(parentOpen(results.get()), root(results.get()));
}

TEST(Results, CutReopensTheCutResultsParentsNotTheLaterStructures)
{
    // open A; open B, add e, end B; open C, end C; cut e: the next add goes under B.
    ResultsPtr results = newResults();
    start(results.get(), 0);
    Result* b = start(results.get(), 0);
    Result* e = element(results.get(), 8);
    end(results.get(), 8);
    start(results.get(), 8);
    end(results.get(), 8);
    ASSERT_EQ(ResultsCut(results.get(), e), RC_SUCCESS);
    EXPECT_EQ(parentOpen(results.get()), b);
    Result* again = element(results.get(), 8);
    // Root 0, A 1, B 2, so an element under B is at level 3; under the still open A it would be at
    // 2.
    EXPECT_EQ(levelOf(again), 3);
}

// The mask is a level below its element, yet an element cannot become the open parent. The cut has
// to reopen the structure above it, or the following end would close the wrong thing.
TEST(Results, CuttingAMaskReopensItsStructureNotItsElement)
{
    ResultsPtr results = newResults();
    Result* s = start(results.get(), 8);
    Result* e = element(results.get(), 8);
    ASSERT_EQ(ResultsAddMask(results.get(), nullptr, nullptr, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsCut(results.get(), lastOf(results.get())), RC_SUCCESS);
    EXPECT_EQ(lastOf(results.get()), e);
    EXPECT_EQ(parentOpen(results.get()), s);
    ASSERT_NE(end(results.get(), 32), nullptr);
    // The structure starts at 8 and is ended at 32, so it is 24 bits long: 8 from the element and
    // 16 from the gap. The element's own length must not take in the gap.
    EXPECT_EQ(lengthBits(s), 24);
    EXPECT_EQ(lengthBits(e), 8);
}

// Unlike a cut with nullptr, this leaves no entries, no last result and no live record. The
// container stays usable, but a structure started now has no parent and gets level 0.
TEST(Results, CuttingTheRootEmptiesTheContainer)
{
    ResultsPtr results = newResults();
    start(results.get(), 0);
    element(results.get(), 8);
    ASSERT_EQ(ResultsCut(results.get(), root(results.get())), RC_SUCCESS);
    EXPECT_EQ(countOf(results.get()), 0u);
    EXPECT_EQ(lastOf(results.get()), nullptr);
    EXPECT_EQ(root(results.get()), nullptr);
    EXPECT_EQ(liveOf(results.get()), 0u);
    // Nothing is open: elements are refused, starts stand alone and go with the container.
    Result* refused = nullptr;
    EXPECT_EQ(ResultsAddStructureElement(results.get(), nullptr, nullptr, 8, 0, nullptr, &refused),
              RC_WRONG_CONTEXT);
    Result* alone = start(results.get(), 8);
    EXPECT_EQ(levelOf(alone), 0);
    element(results.get(), 8);
    EXPECT_EQ(countOf(results.get()), 1u);
    // The lone structure and its element are two records but share the start at 8, hence two live
    // records for a single index entry.
    EXPECT_EQ(liveOf(results.get()), 2u);
    RC rc = RC_SUCCESS;
    walk(results.get(), true, &rc);
    // With the root gone, a walk is refused even though the container holds results.
    EXPECT_EQ(rc, RC_INVALID_PARAMETER);
}

TEST(Results, CutRefusesAResultOutsideTheList)
{
    ResultsPtr results = newResults();
    ResultsPtr other = newResults();
    Result* detached = nullptr;
    // Creates a record that belongs to this container but was never added to its list, so it
    // counts as live without showing up in the index.
    ASSERT_EQ(ResultCreate(&detached, results.get(), RESULT_STRUCTURE_START_TYPE, nullptr), RC_SUCCESS);
    start(results.get(), 8);
    element(results.get(), 8);
    EXPECT_EQ(ResultsCut(results.get(), detached), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultsCut(results.get(), root(other.get())), RC_INVALID_PARAMETER);
    EXPECT_EQ(countOf(results.get()), 2u);
    // Root, structure, element and the detached record: the refused cuts released nothing.
    EXPECT_EQ(liveOf(results.get()), 4u);
    // The detached record is the test's own reference, so cutting or destroying list results would
    // not release it; it has to be given back here.
    EXPECT_EQ(ResultDestroy(detached), RC_SUCCESS);
}

// The order of another container's result means nothing in this one's list: read there, it ran past the
// list's end once the other held more results.
TEST(Results, PrevRefusesAResultOfAnotherContainer)
{
    // This container holds just its root while the other gets 102 results, so the order of the
    // other's last result lies far beyond this list.
    ResultsPtr results = newResults();
    ResultsPtr other = newResults();
    start(other.get(), 0);
    for (int i = 0; i < 100; i++)
        element(other.get(), 8);
    Result* last = nullptr;
    bool found = false;
    // Asking for the result before nullptr gives the last one of the list.
    ASSERT_EQ(ResultsQueryPrev(other.get(), nullptr, &last, &found), RC_SUCCESS);
    ASSERT_TRUE(found);
    Result* previous = nullptr;
    EXPECT_EQ(ResultsQueryPrev(results.get(), last, &previous, &found), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultsQueryPrev(other.get(), last, &previous, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
}

// The distance from the contents' end to an explicit start counts towards the structure: 32
// skipped bits plus 8 of the element make 40, and the next element goes on from there. A cut has
// to take back the skipped bits along with the element's own.
TEST(Results, ElementAtAnExplicitStartCarriesItsGap)
{
    ResultsPtr results = newResults();
    Result* s = start(results.get(), 0);
    Result* e = nullptr;
    ASSERT_EQ(ResultsAddStructureElementAt(results.get(), nullptr, nullptr, 32, 8, 0, nullptr, &e),
              RC_SUCCESS);
    EXPECT_EQ(startBits(e), 32);
    EXPECT_EQ(lengthBits(e), 8);
    EXPECT_EQ(lengthBits(s), 40);
    Result* next = element(results.get(), 8);
    EXPECT_EQ(startBits(next), 40);
    ASSERT_EQ(ResultsCut(results.get(), e), RC_SUCCESS);
    EXPECT_EQ(lengthBits(s), 0);

    // Before the structure's end it adds only its own length.
    element(results.get(), 16);
    ASSERT_EQ(ResultsAddStructureElementAt(results.get(), nullptr, nullptr, 0, 8, 0, nullptr, &e),
              RC_SUCCESS);
    // The element at 0 overlaps the 16 bits already there, but its 8 bits are still added: 16 + 8
    // = 24. A structure's length is therefore not simply the furthest end of its children.
    EXPECT_EQ(lengthBits(s), 24);
}

// A refused add must leave no trace, so the structure's length and the entry count are checked
// again after all the refusals.
TEST(Results, NegativeOrOverflowingPositionsAreRefused)
{
    ResultsPtr results = newResults();
    Result* s = start(results.get(), 8);
    Result* out = nullptr;
    EXPECT_EQ(ResultsAddStructureStart(results.get(), nullptr, nullptr, -8, 0, nullptr, false, &out),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultsAddStructureElement(results.get(), nullptr, nullptr, -8, 0, nullptr, &out),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultsAddStructureElementAt(results.get(), nullptr, nullptr, -1, 8, 0, nullptr, &out),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultsAddStructureEnd(results.get(), nullptr, -8, &out), RC_INVALID_PARAMETER);
    // The structure starts at 8, so this element ends exactly at INT64_MAX, the largest position
    // that fits. Any further bits overflow, and the next add is refused.
    element(results.get(), INT64_MAX - 8);
    EXPECT_EQ(ResultsAddStructureElement(results.get(), nullptr, nullptr, 16, 0, nullptr, &out),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(lengthBits(s), INT64_MAX - 8);
    EXPECT_EQ(countOf(results.get()), 2u);
}

TEST(Results, AtPositionAnswersInsideGapsAndEdges)
{
    // Two top-level structures with a gap between them.
    ResultsPtr results = newResults();
    start(results.get(), 64);
    Result* a = element(results.get(), 16); // 64..79
    // An end at 0 lies before the contents' end, so it closes the structure without adding an end
    // result. The index then holds the root at rank 0, the group at 64 at rank 1 and the group at
    // 128 at rank 2.
    end(results.get(), 0);
    start(results.get(), 128);
    Result* b = element(results.get(), 8);

    struct Case {
        uint64_t position;
        Result* result;
        uint32_t index;
        bool covered;
    } cases[] = {
        {64, a, 1, true},                                  // the start of a group: its element
        {70, a, 1, true},                                  // inside
        {78, a, 1, true},         {79, nullptr, 1, false}, // start + length - 1: not covered
        {100, nullptr, 1, false},                          // a gap: the entry before
        {128, b, 2, true},        {200, nullptr, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        // All three outputs start with values the call must replace, and covered starts as the
        // opposite of what is expected, so an output left unwritten is noticed.
        Result* result = reinterpret_cast<Result*>(1);
        uint32_t index = 99;
        bool covered = !c.covered;
        ASSERT_EQ(ResultsQueryResultAtPosition(results.get(), c.position, &result, &index, &covered),
                  RC_SUCCESS);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(covered, c.covered);
    }
    // Each output is optional; a caller may pass nullptr for what it does not need.
    EXPECT_EQ(ResultsQueryResultAtPosition(results.get(), 3, nullptr, nullptr, nullptr), RC_SUCCESS);

    // Before every entry: nothing, index 0.
    ResultsPtr empty = newResults();
    ASSERT_EQ(ResultsCut(empty.get(), root(empty.get())), RC_SUCCESS);
    uint32_t index = 7;
    bool covered = true;
    Result* result = reinterpret_cast<Result*>(1);
    ASSERT_EQ(ResultsQueryResultAtPosition(empty.get(), 0, &result, &index, &covered), RC_SUCCESS);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(covered);
}

// Each add after a cut, or at an explicit start below the last one, must find the index as it now is: an
// entry that left must not be joined, a start that is still there must be.
TEST(Results, AddsAfterACutOrBelowTheLastStartFindTheIndexAsItIs)
{
    // One sequence of adds and cuts with its expected index. The lambdas capture nothing, so they
    // convert to the plain function pointer, and each returns the result that must answer for the
    // position asked.
    struct Case {
        const char* name;
        // Builds the results and gives the last result added.
        Result* (*build)(Results* results);
        uint64_t position; // asked at the end
        uint32_t entries;  // in the index at the end
        uint32_t rank;     // of the entry at the position
    } cases[] = {
        {"an element again where a cut element stood alone",
         [](Results* r) {
             // The root at 0, the structure with its first element at 8 and the second element at
             // 16 make three entries. The new element lands at 16 again and must open that entry
             // anew, at rank 2.
             start(r, 8);
             element(r, 8);
             Result* second = element(r, 8);
             EXPECT_EQ(ResultsCut(r, second), RC_SUCCESS);
             return element(r, 8);
         },
         16, 3, 2},
        {"an element again where a cut element shared its structure's start",
         [](Results* r) {
             // Here the structure's start at 8 survives the cut, so the new element has to join
             // its entry: two entries, not three.
             start(r, 8);
             Result* first = element(r, 8);
             EXPECT_EQ(ResultsCut(r, first), RC_SUCCESS);
             return element(r, 8);
         },
         8, 2, 1},
        {"a structure again where a cut structure stood",
         [](Results* r) {
             // After the cut just the root is left, so the element starts at 0 and shares the
             // root's entry, for which it then answers.
             Result* cut = start(r, 64);
             EXPECT_EQ(ResultsCut(r, cut), RC_SUCCESS);
             return element(r, 8); // under the root, from 0
         },
         0, 1, 0},
        {"an explicit start below the last, then the next in turn",
         [](Results* r) {
             // The entries end up at 0, 8, 12, 24 and 34. The last start is 8 + 16 + 8 + 2 = 34,
             // which makes five entries with the newest at rank 4.
             start(r, 8);
             element(r, 16); // 8..23
             element(r, 8);  // 24..31
             Result* below = nullptr;
             EXPECT_EQ(ResultsAddStructureElementAt(r, nullptr, nullptr, 12, 2, 0, nullptr, &below), RC_SUCCESS);
             return element(r, 8); // after the structure's contents, its own 2 bits added: 34
         },
         34, 5, 4},
        {"an explicit start below the last on a start already there",
         [](Results* r) {
             // The entries stay at 0, 8 and 24, as the explicit start joins the group at 8. Of two
             // elements in one group the one added later answers, so the shared one is found and
             // not the first.
             start(r, 8);
             element(r, 16); // 8..23
             element(r, 8);  // 24
             Result* shared = nullptr;
             EXPECT_EQ(ResultsAddStructureElementAt(r, nullptr, nullptr, 8, 1, 0, nullptr, &shared),
                       RC_SUCCESS);
             return shared;
         },
         8, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultsPtr results = newResults();
        Result* added = c.build(results.get());
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(startBits(added), static_cast<int64_t>(c.position));
        EXPECT_EQ(countOf(results.get()), c.entries);
        Result* found = nullptr;
        uint32_t rank = 99;
        bool covered = false;
        ASSERT_EQ(ResultsQueryResultAtPosition(results.get(), c.position, &found, &rank, &covered), RC_SUCCESS);
        EXPECT_EQ(found, added);
        EXPECT_EQ(rank, c.rank);
        EXPECT_TRUE(covered);
    }
}

// Three results share the start at 8: two structure starts and the end result, which begins there
// because the inner structure is empty. The end answers before the starts, and once it is cut the
// later start answers before the earlier one.
TEST(Results, GroupRepresentativePrefersElementsThenEnds)
{
    ResultsPtr results = newResults();
    start(results.get(), 8);
    Result* s = start(results.get(), 8);
    Result* e = end(results.get(), 16); // an end at 8, sharing the group of both starts
    Result* entry = nullptr;
    ASSERT_EQ(ResultsQueryResultByIndex(results.get(), 1, &entry), RC_SUCCESS);
    EXPECT_EQ(entry, e);
    ASSERT_EQ(ResultsCut(results.get(), e), RC_SUCCESS);
    ASSERT_EQ(ResultsQueryResultByIndex(results.get(), 1, &entry), RC_SUCCESS);
    EXPECT_EQ(entry, s);
}

// A structure and its first element share a start: one entry of the index answers for both, and either may
// leave it first, by a cut or by the container going while both are held.
TEST(Results, AStructureAndItsFirstElementShareTheirStartsEntry)
{
    // A raw pointer, because the container is destroyed in the middle of the test while two of its
    // records are still held.
    Results* results = nullptr;
    ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
    Result* s = start(results, 8);
    Result* a = element(results, 8);
    element(results, 8);
    EXPECT_EQ(countOf(results), 3u); // the root, the pair at 8, the second element at 16
    Result* entry = nullptr;
    uint32_t index = 0;
    bool covered = false;
    ASSERT_EQ(ResultsQueryResultAtPosition(results, 12, &entry, &index, &covered), RC_SUCCESS);
    EXPECT_EQ(entry, a);
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(covered);

    // The element leaves: the structure is the entry again, and still reaches past its first byte.
    ASSERT_EQ(ResultsCut(results, a), RC_SUCCESS);
    ASSERT_EQ(ResultsQueryResultByIndex(results, 1, &entry), RC_SUCCESS);
    EXPECT_EQ(entry, s);
    EXPECT_EQ(countOf(results), 2u);

    // A zero-length element at the same start makes the pair a group of three, cut back one by one.
    Result* b = element(results, 8);
    Result* empty = nullptr;
    ASSERT_EQ(ResultsAddStructureElementAt(results, nullptr, nullptr, 8, 0, 0, nullptr, &empty), RC_SUCCESS);
    ASSERT_EQ(ResultsQueryResultByIndex(results, 1, &entry), RC_SUCCESS);
    // A length of zero does not keep an element from answering for its group; being the latest
    // element at that start is enough.
    EXPECT_EQ(entry, empty);
    ASSERT_EQ(ResultsCut(results, empty), RC_SUCCESS);
    ASSERT_EQ(ResultsQueryResultByIndex(results, 1, &entry), RC_SUCCESS);
    EXPECT_EQ(entry, b);

    // Held elsewhere, the structure keeps its element through the container's end.
    Result* heldStart = nullptr;
    Result* heldElement = nullptr;
    ASSERT_EQ(ResultRetain(&heldStart, s), RC_SUCCESS);
    ASSERT_EQ(ResultRetain(&heldElement, b), RC_SUCCESS);
    // Destroying succeeds even though two records are still retained. Both stay readable
    // afterwards, including the link from the structure to its child.
    EXPECT_EQ(ResultsDestroy(results), RC_SUCCESS);
    int32_t children = 0;
    ASSERT_EQ(ResultQueryChildCount(heldStart, &children), RC_SUCCESS);
    ASSERT_EQ(children, 1);
    Result* child = nullptr;
    ASSERT_EQ(ResultQueryChildByIndex(heldStart, 0, &child), RC_SUCCESS);
    EXPECT_EQ(child, heldElement);
    EXPECT_EQ(lengthBits(heldStart), 8);
    // The structure is released first on purpose of the check that follows: the element has its
    // own reference and must keep its length without its parent.
    EXPECT_EQ(ResultDestroy(heldStart), RC_SUCCESS);
    EXPECT_EQ(lengthBits(heldElement), 8);
    EXPECT_EQ(ResultDestroy(heldElement), RC_SUCCESS);
}

TEST(Results, IterateWaitsForTheThresholdAndStopsBeforeTheOpenTopLevelStructure)
{
    ResultsPtr results = newResults();
    for (int i = 0; i < 99; i++)
        element(results.get(), 8);
    // The root and 99 elements are 100 results, which an incremental walk still holds back. Asking
    // for everything gives those 100 and the closing nullptr, hence 101.
    EXPECT_TRUE(walk(results.get(), false).empty());
    std::vector<Result*> all = walk(results.get(), true);
    ASSERT_EQ(all.size(), 101u);
    EXPECT_EQ(all.front(), root(results.get()));
    EXPECT_EQ(all.back(), nullptr);

    // 120 closed top-level structures with children and one open: the open one is never handed out.
    ResultsPtr mapping = newResults();
    for (int i = 0; i < 120; i++) {
        start(mapping.get(), 0, nullptr, true);
        element(mapping.get(), 8);
        // Ends without a gap, so each round adds two results, the start and its element. 120
        // rounds give 240, and the root makes 241.
        end(mapping.get(), 0);
    }
    Result* open = start(mapping.get(), 0, nullptr, true);
    element(mapping.get(), 8);
    std::vector<Result*> handed = walk(mapping.get(), false);
    ASSERT_EQ(handed.size(), 1u + 240u);
    for (Result* r : handed)
        EXPECT_NE(r, open);
    // The walk is parked in front of the open structure, so asking again gives nothing until that
    // structure is closed or cut.
    EXPECT_TRUE(walk(mapping.get(), false).empty());
    ASSERT_EQ(ResultsCut(mapping.get(), open), RC_SUCCESS);
    std::vector<Result*> rest = walk(mapping.get(), true);
    ASSERT_EQ(rest.size(), 1u); // only the end signal: everything else was handed out already
    EXPECT_EQ(rest.back(), nullptr);
    // The walk before this one was complete and set the cursor back, so everything is handed out
    // afresh: the root, 240 results and the end signal.
    EXPECT_EQ(walk(mapping.get(), true).size(), 1u + 240u + 1u);
}

// After the first walk the cursor rests on the last result, the one about to be cut. It has to
// move back to the result before it: starting over would hand out 103 results again, and staying
// on the removed one would leave it pointing at a record no longer in the list.
TEST(Results, CutMovesACursorOnARemovedResultToTheLastRemaining)
{
    ResultsPtr results = newResults();
    for (int i = 0; i < 100; i++)
        element(results.get(), 8);
    Result* keep = element(results.get(), 8);
    Result* cut = element(results.get(), 8);
    ASSERT_EQ(walk(results.get(), false).size(), 103u);
    ASSERT_EQ(ResultsCut(results.get(), cut), RC_SUCCESS);
    Result* added = element(results.get(), 8);
    std::vector<Result*> next = walk(results.get(), false);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], added);
    EXPECT_NE(keep, nullptr);
}

TEST(Results, IterateReturnsTheFirstCallbackErrorAndStillEnds)
{
    ResultsPtr results = newResults();
    element(results.get(), 8);
    element(results.get(), 8);
    struct Count {
        int calls = 0;
        bool ended = false;
    } count;
    const RC rc = ResultsIterate(
        results.get(),
        [](Result* result, void* context) -> RC {
            auto* c = static_cast<Count*>(context);
            if (result == nullptr) {
                c->ended = true;
                return RC_SUCCESS;
            }
            // The root is the first call and the first element the second, so the walk stops there
            // and the second element is never handed out. The nullptr call still comes, so a
            // callback can rely on it to finish its work after an error.
            return ++c->calls == 2 ? RC_INVALID_PARAMETER : RC_SUCCESS;
        },
        &count, true);
    EXPECT_EQ(rc, RC_INVALID_PARAMETER);
    EXPECT_EQ(count.calls, 2);
    EXPECT_TRUE(count.ended);
    // The walk starts over after a complete one.
    EXPECT_EQ(walk(results.get(), true).size(), 4u);
    // A walk without a callback is accepted.
    EXPECT_EQ(ResultsIterate(results.get(), nullptr, nullptr, true), RC_SUCCESS);
}

TEST(Results, PoolKeepsAThousandFreedRecordsMostRecentFirst)
{
    ResultsPtr results = newResults();
    Result* first = element(results.get(), 8);
    for (int i = 0; i < 1000; i++)
        element(results.get(), 8);
    uint32_t pooled = 0;
    ASSERT_EQ(ResultsCut(results.get(), first), RC_SUCCESS);
    ASSERT_EQ(ResultsQueryPoolCount(results.get(), &pooled), RC_SUCCESS);
    // The cut frees 1001 records, one more than the pool keeps. Pooled records do not count as
    // live, so the root alone remains in that count.
    EXPECT_EQ(pooled, 1000u);
    EXPECT_EQ(liveOf(results.get()), 1u);

    ResultsPtr small = newResults();
    Result* a = element(small.get(), 8);
    ASSERT_EQ(ResultsCut(small.get(), a), RC_SUCCESS);
    Result* b = element(small.get(), 8);
    // The record freed last is reused first, so the new element has the old address. A pointer
    // kept past a cut without a reference may therefore name a different result later.
    EXPECT_EQ(a, b);
}

// The hook's return code decides whether a release goes through. On a failure the record stays
// live and readable and the caller still owns its reference, so it can destroy it again; the hook
// runs anew on each attempt.
TEST(Results, ReleaseHookFailureKeepsTheRecord)
{
    ResultsPtr results = newResults();
    Result* detached = nullptr;
    ASSERT_EQ(ResultCreate(&detached, results.get(), RESULT_STRUCTURE_START_TYPE, nullptr), RC_SUCCESS);
    struct Hook {
        int calls = 0;
        RC answer = RC_INVALID_CONTEXT;
    } hook;
    ASSERT_EQ(ResultSetReleaseHook(
                  detached,
                  [](void* context) -> RC {
                      auto* h = static_cast<Hook*>(context);
                      h->calls++;
                      return h->answer;
                  },
                  &hook),
              RC_SUCCESS);
    EXPECT_EQ(ResultDestroy(detached), RC_INVALID_CONTEXT);
    EXPECT_EQ(liveOf(results.get()), 2u);
    EXPECT_EQ(typeOf(detached), RESULT_STRUCTURE_START_TYPE);
    hook.answer = RC_SUCCESS;
    EXPECT_EQ(ResultDestroy(detached), RC_SUCCESS);
    EXPECT_EQ(hook.calls, 2);
    EXPECT_EQ(liveOf(results.get()), 1u);
}

TEST(Results, AReferenceHeldElsewhereOutlivesCutAndContainer)
{
    Results* results = nullptr;
    ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
    start(results, 0);
    Result* e = element(results, 8);
    Result* held = nullptr;
    ASSERT_EQ(ResultRetain(&held, e), RC_SUCCESS);
    ASSERT_EQ(ResultsCut(results, e), RC_SUCCESS);
    Result* later = element(results, 16);
    // The held element has left the list and no longer counts in its structure, so the next
    // element starts at 0 again, while the held record keeps its own length of 8.
    EXPECT_EQ(startBits(later), 0);
    EXPECT_EQ(lengthBits(held), 8);
    Result* previous = nullptr;
    bool found = true;
    ASSERT_EQ(ResultsQueryPrev(results, held, &previous, &found), RC_SUCCESS);
    // A result of this container that was cut is answered with success and nothing found, unlike a
    // result of another container, which is refused.
    EXPECT_FALSE(found);
    EXPECT_EQ(ResultsDestroy(results), RC_SUCCESS);
    // The container waits for the record.
    EXPECT_EQ(levelOf(held), 2);
    EXPECT_EQ(ResultDestroy(held), RC_SUCCESS);
}

// A release that called itself once per level would need a million stack frames here. Each
// structure starts where the one around it does, so the single element's 8 bits must reach the
// length of every level up to the root.
TEST(Results, DeepNestingIsReleasedWithoutRecursion)
{
    ResultsPtr results = newResults();
    for (int i = 0; i < 1000000; i++)
        start(results.get(), 0, nullptr, true);
    element(results.get(), 8);
    EXPECT_EQ(lengthBits(root(results.get())), 8);
    Result* outer = nullptr;
    ASSERT_EQ(ResultQueryChildByIndex(root(results.get()), 0, &outer), RC_SUCCESS);
    EXPECT_EQ(lengthBits(outer), 8);
    Result* valueResult = nullptr;
    ASSERT_EQ(ResultQueryValueResult(outer, &valueResult), RC_SUCCESS);
    // The structure was started without a grammar structure, so there is no value expression to
    // follow: the query succeeds and gives nullptr.
    EXPECT_EQ(valueResult, nullptr);
    ASSERT_EQ(ResultsCut(results.get(), outer), RC_SUCCESS);
    // The first chain was released by the cut. This second one is left open, so that the
    // container's own destruction has to release the same depth.
    for (int i = 0; i < 1000000; i++)
        start(results.get(), 0);
}

TEST(Results, GettersByType)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr header = newStructure(grammar.get(), "header");
    ElementPtr size = newBinary("size", 1);
    Mask* mask = nullptr;
    ASSERT_EQ(MaskCreate(&mask), RC_SUCCESS);
    ASSERT_EQ(MaskSetName(mask, text("flag").get()), RC_SUCCESS);
    ValuePtr value = newValue();
    ASSERT_EQ(ValueSetNumberUnsigned(value.get(), 7), RC_SUCCESS);

    ResultsPtr results = newResults();
    Result* s = start(results.get(), 0, header.get(), false, 2);
    Result* e = element(results.get(), 8, size.get(), value.get(), 1);
    ASSERT_EQ(ResultsAddMask(results.get(), nullptr, mask, value.get()), RC_SUCCESS);
    Result* m = lastOf(results.get());
    // Gives up the test's reference. The mask's name and the mask itself are still read from the
    // result below, so the result has to hold a reference of its own.
    EXPECT_EQ(MaskDestroy(mask), RC_SUCCESS);

    TarnString* name = nullptr;
    ASSERT_EQ(ResultQueryName(s, &name), RC_SUCCESS);
    EXPECT_EQ(owned_test::utf8Of(name), "header");
    ASSERT_EQ(ResultQueryName(e, &name), RC_SUCCESS);
    EXPECT_EQ(owned_test::utf8Of(name), "size");
    ASSERT_EQ(ResultQueryName(m, &name), RC_SUCCESS);
    EXPECT_EQ(owned_test::utf8Of(name), "flag");

    Structure* structure = nullptr;
    int32_t iteration = -1;
    ASSERT_EQ(ResultQueryStructure(s, &structure, &iteration), RC_SUCCESS);
    EXPECT_EQ(structure, header.get());
    EXPECT_EQ(iteration, 2);
    // The refusals differ by query: asking an element for its structure gives RC_INVALID_CONTEXT,
    // while asking a structure for its element gives RC_INVALID_PARAMETER.
    EXPECT_EQ(ResultQueryStructure(e, &structure, nullptr), RC_INVALID_CONTEXT);
    StructureElement* element = nullptr;
    Value* got = nullptr;
    ASSERT_EQ(ResultQueryStructureElement(e, &element, &got, &iteration), RC_SUCCESS);
    EXPECT_EQ(element, size.get());
    EXPECT_EQ(got, value.get());
    EXPECT_EQ(iteration, 1);
    EXPECT_EQ(ResultQueryStructureElement(s, &element, nullptr, nullptr), RC_INVALID_PARAMETER);
    Mask* gotMask = nullptr;
    ASSERT_EQ(ResultQueryMask(m, &gotMask), RC_SUCCESS);
    EXPECT_NE(gotMask, nullptr);
    EXPECT_EQ(ResultQueryMask(e, &gotMask), RC_INVALID_CONTEXT);
    ASSERT_EQ(ResultQueryValue(m, &got), RC_SUCCESS);
    EXPECT_EQ(got, value.get());
    ASSERT_EQ(ResultQueryValue(s, &got), RC_SUCCESS);
    // A structure without a value expression has no value, which is a success with nullptr and not
    // an error.
    EXPECT_EQ(got, nullptr);

    // single: false above iteration 0, or when the next result at the same level has an iteration.
    bool single = false;
    ASSERT_EQ(ResultQueryIteration(e, &iteration, &single), RC_SUCCESS);
    EXPECT_FALSE(single);
    Result* r = root(results.get());
    ASSERT_EQ(ResultQueryIteration(r, &iteration, &single), RC_SUCCESS);
    EXPECT_TRUE(single);

    Result* found = nullptr;
    ASSERT_EQ(ResultsQueryResultForElement(results.get(), size.get(), &found), RC_SUCCESS);
    EXPECT_EQ(found, e);
    Result* child = nullptr;
    // The structure has one child, since the mask belongs to the element, so index 1 is past the
    // end. This query answers RC_INVALID_PARAMETER there, where the container's query by index
    // answers RC_OUT_OF_RANGE.
    EXPECT_EQ(ResultQueryChildByIndex(s, 1, &child), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultQueryType(nullptr, nullptr), RC_INVALID_PARAMETER);
}

// The outer structure's expression names the inner one, whose expression names the element, so the
// lookup takes two steps down. The unrelated element placed first makes sure that children are
// matched by name and not taken in order.
TEST(Results, ValueResultFollowsTheValueExpressionDown)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr outer = newStructure(grammar.get(), "outer");
    StructurePtr inner = newStructure(grammar.get(), "inner");
    ASSERT_EQ(StructureSetValueExpression(outer.get(), text("inner").get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetValueExpression(inner.get(), text("size").get()), RC_SUCCESS);
    ElementPtr size = newBinary("size", 1);
    ElementPtr other = newBinary("other", 1);
    ValuePtr value = newValue();
    ASSERT_EQ(ValueSetNumberUnsigned(value.get(), 3), RC_SUCCESS);

    ResultsPtr results = newResults();
    Result* o = start(results.get(), 0, outer.get());
    element(results.get(), 8, other.get());
    start(results.get(), 8, inner.get());
    Result* e = element(results.get(), 8, size.get(), value.get());
    Result* valueResult = nullptr;
    ASSERT_EQ(ResultQueryValueResult(o, &valueResult), RC_SUCCESS);
    EXPECT_EQ(valueResult, e);
    Value* got = nullptr;
    ASSERT_EQ(ResultQueryValue(o, &got), RC_SUCCESS);
    EXPECT_EQ(got, value.get());
    // An element is its own value result, which is where the way down ends.
    ASSERT_EQ(ResultQueryValueResult(e, &valueResult), RC_SUCCESS);
    EXPECT_EQ(valueResult, e);
}

TEST(Results, MemoryUsageRisesWithWhatIsAddedAndFallsWithWhatIsCut)
{
    ResultsPtr results = newResults();
    const auto usage = [&]() {
        uint64_t bytes = 0;
        EXPECT_EQ(ResultsQueryMemoryUsage(results.get(), &bytes), RC_SUCCESS);
        return bytes;
    };
    const uint64_t empty = usage();
    EXPECT_GT(empty, 0u) << "a container holds its root";
    const uint64_t count = 200;
    // 1000 bytes are the 8000 bits each element is given below; 200 such values make 200,000
    // bytes, large enough to stand out from the bookkeeping around them.
    const std::vector<uint8_t> bits(1000, 0xA5);
    start(results.get(), 0);
    Result* first = nullptr;
    for (uint64_t i = 0; i < count; i++) {
        Value* value = nullptr;
        ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
        ASSERT_EQ(ValueSetBinaryBits(value, bits.data(), bits.size() * 8, 0), RC_SUCCESS);
        Result* added = element(results.get(), 8000, nullptr, value);
        if (first == nullptr)
            first = added;
        // The container's reference keeps the bits alive and counted.
        ASSERT_EQ(ValueDestroy(value), RC_SUCCESS);
    }
    const uint64_t full = usage();
    EXPECT_GE(full - empty, count * bits.size());
    // Records, children and the index too: more than the values alone.
    EXPECT_GT(full - empty, count * (bits.size() + sizeof(void*)));

    // Takes away all 200 elements and leaves the root and the open structure. That structure came
    // after the empty measurement, so usage is compared with a bound and not expected to return to
    // the empty figure.
    ASSERT_EQ(ResultsCut(results.get(), first), RC_SUCCESS);
    const uint64_t cut = usage();
    EXPECT_LT(cut, full);
    EXPECT_LT(cut - empty, count * bits.size()) << "the cut results' values are no longer counted";
    uint64_t bytes = 0;
    EXPECT_EQ(ResultsQueryMemoryUsage(nullptr, &bytes), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultsQueryMemoryUsage(results.get(), nullptr), RC_INVALID_PARAMETER);
}
