// The constant-time lookups of results: the latest result of an element and of a name, checked against a
// walk backwards through the insertion list, after adds, cuts, renames and records held past their cut.
#include "c/results.h"

#include "c/element.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/trace.h"
#include "c/value.h"

#include "tests/c/grammar_fixture.h"
#include "tests/c/model_chooser.h"
#include "tests/c/results_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

using namespace results_test;
using namespace grammar_test;

namespace {

using MaskPtr = Owned<Mask, MaskDestroy>;

// Uses EXPECT because the ASSERT macros return from a void function only. A failed create
// therefore gives back an empty pointer after the failure is recorded.
MaskPtr newMask(const char* name)
{
    Mask* mask = nullptr;
    EXPECT_EQ(MaskCreate(&mask), RC_SUCCESS);
    if (mask != nullptr) {
        EXPECT_EQ(MaskSetName(mask, text(name).get()), RC_SUCCESS);
    }
    return MaskPtr(mask);
}

// Refused adds are traced; the lines are not what is tested here.
class SilentTrace {
public:
    SilentTrace()
    {
        const TraceSettings settings = {nullptr, -1, nullptr, nullptr};
        TraceCreate(nullptr, &settings);
    }
    ~SilentTrace() { TraceDestroy(nullptr); }
};

// Takes the name by pointer and length, so the string's terminator plays no part in the lookup.
Result* byName(Results* results, const std::string& name, bool withMasks)
{
    // Address 1 is neither null nor a real record, so a lookup that succeeds without writing its
    // answer cannot pass for one that found nothing.
    Result* found = reinterpret_cast<Result*>(1);
    EXPECT_EQ(ResultsQueryLatestByName(results, name.data(), name.size(), withMasks, &found), RC_SUCCESS);
    return found;
}

// A null element is a question of its own: it asks for the latest element result that was added
// without an element.
Result* forElement(Results* results, StructureElement* element)
{
    Result* found = reinterpret_cast<Result*>(1);
    EXPECT_EQ(ResultsQueryResultForElement(results, element, &found), RC_SUCCESS);
    return found;
}

uint64_t addedOf(Results* results)
{
    // Starts at a count no test reaches, so an output left unwritten shows up in the comparison.
    uint64_t added = UINT64_MAX;
    EXPECT_EQ(ResultsQueryAddedCount(results, &added), RC_SUCCESS);
    return added;
}

// The add is given no place to return its record, so the new mask result is read as the last of
// the list. A refused add gives null, which keeps the random test from listing a record that was
// not added.
Result* addMask(Results* results, Mask* mask)
{
    if (ResultsAddMask(results, nullptr, mask, nullptr) != RC_SUCCESS)
        return nullptr;
    return lastOf(results);
}

// The answers as a walk backwards through the list finds them.
Result* walkForElement(Results* results, StructureElement* element)
{
    // The walk goes from the newest result to the oldest, so the first match is the latest one. It
    // is slow but uses none of the lookups under test, which is what makes it a fair reference for
    // them.
    for (Result* t = lastOf(results); t != nullptr;) {
        if (typeOf(t) == RESULT_STRUCTURE_ELEMENT_TYPE) {
            StructureElement* of = nullptr;
            EXPECT_EQ(ResultQueryStructureElement(t, &of, nullptr, nullptr), RC_SUCCESS);
            if (of == element)
                return t;
        } else if (typeOf(t) == RESULT_STRUCTURE_START_TYPE && element != nullptr) {
            Structure* structure = nullptr;
            EXPECT_EQ(ResultQueryStructure(t, &structure, nullptr), RC_SUCCESS);
            if (structure != nullptr && ownElementOf(structure) == element)
                return t;
        }
        Result* previous = nullptr;
        bool found = false;
        EXPECT_EQ(ResultsQueryPrev(results, t, &previous, &found), RC_SUCCESS);
        // Without a previous result the walk ends here, and the function falls through to its null
        // answer.
        t = found ? previous : nullptr;
    }
    return nullptr;
}

Result* walkByName(Results* results, const std::string& name, bool withMasks)
{
    for (Result* t = lastOf(results); t != nullptr;) {
        const uint32_t type = typeOf(t);
        // Structure starts are passed over whatever their structure is called, and masks count
        // only when asked for. A name lookup therefore answers with element results, or with masks
        // as well.
        if (type == RESULT_STRUCTURE_ELEMENT_TYPE || (withMasks && type == RESULT_MASK_TYPE)) {
            TarnString* own = nullptr;
            EXPECT_EQ(ResultQueryName(t, &own), RC_SUCCESS);
            if (own != nullptr && utf8Of(own) == name)
                return t;
        }
        Result* previous = nullptr;
        bool found = false;
        EXPECT_EQ(ResultsQueryPrev(results, t, &previous, &found), RC_SUCCESS);
        t = found ? previous : nullptr;
    }
    return nullptr;
}

// Builds a header start s1 with e1 and a data result, then a second header start s2 with e2 and
// ownResult. The cuts then go from back to front, and after each one the answer has to fall back
// to the next older result.
TEST(ResultsLookup, LatestByElementAndNameFollowAddsAndCuts)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr header = newStructure(grammar.get(), "header");
    ElementPtr size = newBinary("size", 1);
    ElementPtr data = newBinary("data", 1);
    // The element that header stands for. Both starts of header answer for it, and so does a plain
    // element result added with it.
    StructureElement* own = ownElementOf(header.get());

    ResultsPtr results = newResults();
    EXPECT_EQ(forElement(results.get(), size.get()), nullptr);
    EXPECT_EQ(byName(results.get(), "size", true), nullptr);

    Result* s1 = start(results.get(), 0, header.get());
    Result* e1 = element(results.get(), 8, size.get());
    element(results.get(), 8, data.get());
    Result* s2 = start(results.get(), 0, header.get(), true);
    Result* e2 = element(results.get(), 8, size.get());
    EXPECT_EQ(forElement(results.get(), size.get()), e2);
    EXPECT_EQ(byName(results.get(), "size", false), e2);
    EXPECT_EQ(forElement(results.get(), own), s2);
    // An element result of the element a structure stands for, against the structure's start: the later.
    Result* ownResult = element(results.get(), 8, own);
    EXPECT_EQ(forElement(results.get(), own), ownResult);
    EXPECT_EQ(byName(results.get(), "header", false), ownResult);

    // A cut removes the given result and all that follow it. Cutting ownResult brings s2 back as
    // the answer for own, cutting e2 brings back e1, and cutting s2 brings back s1.
    ASSERT_EQ(ResultsCut(results.get(), ownResult), RC_SUCCESS);
    EXPECT_EQ(forElement(results.get(), own), s2);
    // Two starts of header are still listed here, yet the name finds nothing, because starts do
    // not answer to names.
    EXPECT_EQ(byName(results.get(), "header", false), nullptr);
    ASSERT_EQ(ResultsCut(results.get(), e2), RC_SUCCESS);
    EXPECT_EQ(forElement(results.get(), size.get()), e1);
    EXPECT_EQ(byName(results.get(), "size", false), e1);
    ASSERT_EQ(ResultsCut(results.get(), s2), RC_SUCCESS);
    EXPECT_EQ(forElement(results.get(), own), s1);
    // A null result cuts the whole list, so no lookup may keep an answer from before.
    ASSERT_EQ(ResultsCut(results.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(forElement(results.get(), own), nullptr);
    EXPECT_EQ(forElement(results.get(), size.get()), nullptr);
    EXPECT_EQ(byName(results.get(), "data", false), nullptr);

    // Adds at an explicit start, as scripts make them, are seen as well.
    Result* at = nullptr;
    ASSERT_EQ(ResultsAddStructureElementAt(results.get(), nullptr, data.get(), 64, 8, 0, nullptr, &at),
              RC_SUCCESS);
    EXPECT_EQ(byName(results.get(), "data", false), at);
    EXPECT_EQ(forElement(results.get(), data.get()), at);
}

// The list is built as flags element, flags mask, bit mask, other element, bit mask. The shared
// name shows that the mask flag changes the answer: "flags" gives e1 without masks and the later
// m1 with them.
TEST(ResultsLookup, MasksAnswerOnlyWithMasks)
{
    GrammarPtr grammar = newGrammar();
    ElementPtr flags = newBinary("flags", 1);
    ElementPtr other = newBinary("other", 1);
    MaskPtr sameName = newMask("flags");
    MaskPtr bit = newMask("bit");

    ResultsPtr results = newResults();
    Result* e1 = element(results.get(), 8, flags.get());
    Result* m1 = addMask(results.get(), sameName.get());
    Result* b1 = addMask(results.get(), bit.get());
    Result* o1 = element(results.get(), 8, other.get());
    Result* b2 = addMask(results.get(), bit.get());
    ASSERT_NE(b2, nullptr);

    // "fla" is the start of a listed name and has to find nothing, since only whole names match.
    struct Case {
        const char* name;
        bool withMasks;
        Result* expected;
    } cases[] = {
        {"flags", false, e1}, {"flags", true, m1}, {"bit", false, nullptr},
        {"bit", true, b2},    {"other", true, o1}, {"fla", true, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(byName(results.get(), c.name, c.withMasks), c.expected)
            << c.name << (c.withMasks ? " with masks" : "");
    }

    // The element after a mask of the same name is the later one.
    Result* e2 = element(results.get(), 8, flags.get());
    EXPECT_EQ(byName(results.get(), "flags", true), e2);
    // Cutting at o1 also takes b2 and e2, which came after it. What stays is e1, m1 and b1, so
    // "bit" falls back to b1 and "flags" to the mask m1.
    ASSERT_EQ(ResultsCut(results.get(), o1), RC_SUCCESS);
    EXPECT_EQ(byName(results.get(), "bit", true), b1);
    EXPECT_EQ(byName(results.get(), "flags", true), m1);
    EXPECT_EQ(byName(results.get(), "other", false), nullptr);
}

// A name is compared as bytes, exactly: no terminator is needed and none stops it early.
TEST(ResultsLookup, NamesAreComparedByTheirBytes)
{
    GrammarPtr grammar = newGrammar();
    ElementPtr plain = newBinary("size", 1);
    // The literal is split before its last letter because a hex escape takes in every hex digit
    // that follows; written together, the "e" would become part of the escape.
    ElementPtr accented = newBinary("gr\xC3\xB6\xC3\x9F"
                                    "e",
                                    1);
    ResultsPtr results = newResults();
    Result* p = element(results.get(), 8, plain.get());
    Result* a = element(results.get(), 8, accented.get());

    const char buffer[] = "sizes";
    Result* found = nullptr;
    // Four bytes of "sizes" spell "size" and match although an "s" follows where a terminator
    // would be; all five bytes match nothing.
    ASSERT_EQ(ResultsQueryLatestByName(results.get(), buffer, 4, false, &found), RC_SUCCESS);
    EXPECT_EQ(found, p);
    ASSERT_EQ(ResultsQueryLatestByName(results.get(), buffer, 5, false, &found), RC_SUCCESS);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(byName(results.get(), "Size", false), nullptr);
    EXPECT_EQ(byName(results.get(),
                     "gr\xC3\xB6\xC3\x9F"
                     "e",
                     false),
              a);
    // Null with length 0 is an empty name, which is accepted and finds nothing. Null with length 3
    // promises bytes that are not there and is refused.
    ASSERT_EQ(ResultsQueryLatestByName(results.get(), nullptr, 0, false, &found), RC_SUCCESS);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(ResultsQueryLatestByName(results.get(), nullptr, 3, false, &found), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultsQueryLatestByName(nullptr, buffer, 4, false, &found), RC_INVALID_PARAMETER);
}

TEST(ResultsLookup, ManyResultsOfOneNameAnswerTheLatest)
{
    GrammarPtr grammar = newGrammar();
    // Two elements of one name, as two structures of a grammar each have a "length".
    ElementPtr first = newBinary("length", 1);
    ElementPtr second = newBinary("length", 1);
    ElementPtr filler = newBinary("filler", 1);
    ResultsPtr results = newResults();
    std::vector<Result*> added;
    for (int i = 0; i < 20000; i++) {
        // Every third result, from index 0, belongs to second. So 19998, which is 3 * 6666, is the
        // last of second, and 19999 is the last of first. A filler follows each one, so results of
        // the shared name are never neighbours in the list.
        added.push_back(element(results.get(), 8, i % 3 == 0 ? second.get() : first.get()));
        element(results.get(), 8, filler.get());
    }
    EXPECT_EQ(byName(results.get(), "length", false), added.back());
    EXPECT_EQ(forElement(results.get(), first.get()), added[19999]);
    EXPECT_EQ(forElement(results.get(), second.get()), added[19998]);
    // The indexes fall, so each cut point is still listed when its turn comes. Cutting at added[7]
    // leaves indexes 0 to 6 and makes added[6] the answer; cutting at added[0] leaves none.
    for (int keep : {15000, 7, 1, 0}) {
        ASSERT_EQ(ResultsCut(results.get(), added[keep]), RC_SUCCESS);
        added.resize(keep);
        EXPECT_EQ(byName(results.get(), "length", true), keep > 0 ? added.back() : nullptr) << keep;
    }
}

// A record kept past its cut, or made detached, is no longer a lookup's answer and leaves nothing behind when
// it finally goes (under ASan a dangling entry shows at the lookups after it).
TEST(ResultsLookup, RecordsHeldPastACutLeaveNoEntryBehind)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr header = newStructure(grammar.get(), "header");
    ElementPtr size = newBinary("size", 1);
    MaskPtr mask = newMask("bit");

    ResultsPtr results = newResults();
    start(results.get(), 0, header.get());
    Result* e1 = element(results.get(), 8, size.get());
    // Filled in list order, so the cut at held[0] takes all three out of the list together: a
    // start, an element result and a mask.
    Result* held[3] = {};
    held[0] = start(results.get(), 0, header.get(), true);
    held[1] = element(results.get(), 8, size.get());
    held[2] = addMask(results.get(), mask.get());
    for (Result*& result : held) {
        // The extra reference has to be taken before the cut, as the cut gives up the container's
        // own.
        ASSERT_EQ(ResultRetain(&result, result), RC_SUCCESS);
    }
    ASSERT_EQ(ResultsCut(results.get(), held[0]), RC_SUCCESS);
    // held[1] is still alive here and was added for the same element, but being out of the list it
    // must not hide e1.
    EXPECT_EQ(forElement(results.get(), size.get()), e1);
    EXPECT_EQ(byName(results.get(), "bit", true), nullptr);
    for (Result* result : held) {
        EXPECT_EQ(ResultDestroy(result), RC_SUCCESS);
    }

    Result* detached = nullptr;
    // Created directly for the container and not added to its list, so releasing it must leave the
    // lookups as they were.
    ASSERT_EQ(ResultCreate(&detached, results.get(), RESULT_STRUCTURE_START_TYPE, nullptr), RC_SUCCESS);
    EXPECT_EQ(ResultDestroy(detached), RC_SUCCESS);
    // This add and the lookups after it run once the held and detached records are gone, which is
    // when a leftover entry would be met.
    Result* e2 = element(results.get(), 8, size.get());
    EXPECT_EQ(forElement(results.get(), size.get()), e2);
    EXPECT_EQ(byName(results.get(), "size", false), e2);

    // The container may go first; the record held still goes cleanly after it.
    Result* survivor = nullptr;
    ASSERT_EQ(ResultRetain(&survivor, e2), RC_SUCCESS);
    results.reset();
    EXPECT_EQ(ResultDestroy(survivor), RC_SUCCESS);
}

// A result answers to the name its element had when it was added; cutting it after a rename still finds it.
TEST(ResultsLookup, RenamedElementKeepsItsResultsUnderTheOldName)
{
    GrammarPtr grammar = newGrammar();
    // The trailing underscore keeps the variable apart from the element() helper, which is called
    // in the same scope.
    ElementPtr element_ = newBinary("before", 1);
    MaskPtr mask = newMask("low");
    ResultsPtr results = newResults();
    Result* e1 = element(results.get(), 8, element_.get());
    Result* m1 = addMask(results.get(), mask.get());
    ASSERT_EQ(StructureElementSetName(element_.get(), text("after").get()), RC_SUCCESS);
    ASSERT_EQ(MaskSetName(mask.get(), text("high").get()), RC_SUCCESS);
    EXPECT_EQ(byName(results.get(), "before", false), e1);
    EXPECT_EQ(byName(results.get(), "after", false), nullptr);
    EXPECT_EQ(byName(results.get(), "low", true), m1);

    // The same element now has results under two names. By name they are apart, e1 under "before"
    // and e2 under "after", while the lookup by element sees both and gives the later e2.
    Result* e2 = element(results.get(), 8, element_.get());
    EXPECT_EQ(byName(results.get(), "after", false), e2);
    EXPECT_EQ(forElement(results.get(), element_.get()), e2);
    // Takes m1 and e2 out and leaves e1. The mask is called "high" by now, so its entry has to be
    // removed under "low", the name it was added with.
    ASSERT_EQ(ResultsCut(results.get(), m1), RC_SUCCESS);
    EXPECT_EQ(byName(results.get(), "low", true), nullptr);
    EXPECT_EQ(byName(results.get(), "after", false), nullptr);
    EXPECT_EQ(byName(results.get(), "before", false), e1);
    ASSERT_EQ(ResultsCut(results.get(), e1), RC_SUCCESS);
    EXPECT_EQ(byName(results.get(), "before", false), nullptr);
    EXPECT_EQ(forElement(results.get(), element_.get()), nullptr);
}

// The count is of adds made, not of results present: a start, an element and an end make 3, the
// cut of all three leaves it at 3, and the next add makes 4.
TEST(ResultsLookup, AddedCountOnlyGrows)
{
    ResultsPtr results = newResults();
    EXPECT_EQ(addedOf(results.get()), 0u);
    Result* s = start(results.get(), 0);
    element(results.get(), 8);
    end(results.get(), 32);
    EXPECT_EQ(addedOf(results.get()), 3u);
    ASSERT_EQ(ResultsCut(results.get(), s), RC_SUCCESS);
    EXPECT_EQ(addedOf(results.get()), 3u);
    element(results.get(), 8);
    EXPECT_EQ(addedOf(results.get()), 4u);
    uint64_t count = 0;
    EXPECT_EQ(ResultsQueryAddedCount(nullptr, &count), RC_INVALID_PARAMETER);
}

// Random starts, ends, elements, masks and cuts over a few structures, elements and masks that share names;
// after every step each lookup answers what a walk backwards through the list finds.
TEST(ResultsLookup, RandomOperationsAgreeWithABackwardWalk)
{
    // Declared first and so destroyed last, which keeps the trace in place for every step of the
    // run.
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    StructurePtr a = newStructure(grammar.get(), "A");
    StructurePtr b = newStructure(grammar.get(), "B");
    ElementPtr size1 = newBinary("size", 1);
    ElementPtr size2 = newBinary("size", 1);
    ElementPtr data = newBinary("data", 1);
    MaskPtr maskSize = newMask("size");
    MaskPtr maskFlag = newMask("flag");
    StructureElement* ownA = ownElementOf(a.get());
    StructureElement* ownB = ownElementOf(b.get());
    Structure* structures[] = {a.get(), b.get(), nullptr};
    // ownA is among the elements added, so its element results compete with the starts of A for
    // the latest place. ownB is left out, so only starts of B can answer for it.
    StructureElement* elements[] = {size1.get(), size2.get(), data.get(), ownA, nullptr};
    Mask* masks[] = {maskSize.get(), maskFlag.get()};
    StructureElement* asked[] = {size1.get(), size2.get(), data.get(), ownA, ownB, nullptr};
    const char* names[] = {"size", "data", "flag", "A", "B", "missing"};

    // These count how often the run reached the cases that matter, so that it cannot pass by
    // hardly ever cutting or finding a mask.
    uint64_t cuts = 0;
    uint64_t maskAnswers = 0;
    for (uint64_t seed = 1; seed <= 4; seed++) {
        SeededChooser choose(seed);
        ResultsPtr results = newResults();
        // The results now in the container, in the order they were added, so that a position here
        // is also a cut point.
        std::vector<Result*> listed;
        for (int step = 0; step < 1500; step++) {
            Result* added = nullptr;
            // The return codes of the adds below are not checked, since a random step may be
            // refused. Both sides of the comparison then work on the same list, whatever became of
            // the step.
            switch (choose.below(8)) {
            case 0:
                ResultsAddStructureStart(results.get(), nullptr, structures[choose.below(3)], 0, 0, nullptr,
                                         true, &added);
                break;
            case 1:
                ResultsAddStructureEnd(results.get(), nullptr, 0, &added);
                break;
            case 2:
            case 3:
            case 4:
                ResultsAddStructureElement(results.get(), nullptr, elements[choose.below(5)], 8, 0, nullptr,
                                           &added);
                break;
            case 5:
                added = addMask(results.get(), masks[choose.below(2)]);
                break;
            case 6:
                if (!listed.empty()) {
                    const size_t at = choose.below(static_cast<uint32_t>(listed.size()));
                    ASSERT_EQ(ResultsCut(results.get(), listed[at]), RC_SUCCESS);
                    // Follows the cut: with ten results listed and at 4, indexes 0 to 3 stay. The
                    // pointers dropped here must not be used again, as nothing holds their
                    // records.
                    listed.resize(at);
                    cuts++;
                }
                break;
            default:
                ResultsAddStructureElementAt(results.get(), nullptr, elements[choose.below(5)],
                                             choose.below(4096), 8, 0, nullptr, &added);
                break;
            }
            if (added != nullptr)
                listed.push_back(added);
            for (StructureElement* element : asked) {
                ASSERT_EQ(forElement(results.get(), element), walkForElement(results.get(), element))
                    << "seed " << seed << " step " << step;
            }
            for (const char* name : names) {
                for (bool withMasks : {false, true}) {
                    Result* expected = walkByName(results.get(), name, withMasks);
                    ASSERT_EQ(byName(results.get(), name, withMasks), expected)
                        << "seed " << seed << " step " << step << " " << name;
                    // Adds one when the expected answer is a mask. The null check comes first
                    // because typeOf needs a result to ask.
                    maskAnswers += expected != nullptr && typeOf(expected) == RESULT_MASK_TYPE;
                }
            }
        }
    }
    EXPECT_GT(cuts, 100u);
    EXPECT_GT(maskAnswers, 100u);
}

} // namespace
