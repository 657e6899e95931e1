// Structures that extend a parent: taking over the parent's elements (by name, as the grammar reader does,
// and all at once), parent changes with re-derive, making inherited properties own, whole-structure copy
// and comparison, structures that would hold themselves, and what a released inheritance graph leaves.
#include "c/structure.h"

#include "c/element.h"
#include "c/elementstructure.h"
#include "c/strfactory.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/log_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

// Like the other small readers below, this sets its out variable to a known value and checks the
// return code with EXPECT, so a failing query is reported but the calling test goes on, with
// ENDIAN_UNKNOWN as the answer.
int endiannessOf(Structure* structure)
{
    ENDIAN_TYPE endianness = ENDIAN_UNKNOWN;
    EXPECT_EQ(StructureQueryDefaultEndianness(structure, &endianness), RC_SUCCESS);
    return endianness;
}

// The two parentOf overloads are chosen by the static type of the pointer: an element answers its
// parent element, a structure its parent structure. nullptr is a proper answer, meaning that
// nothing is inherited from, and many tests below expect exactly that.
StructureElement* parentOf(StructureElement* element)
{
    StructureElement* parent = nullptr;
    EXPECT_EQ(StructureElementQueryParent(element, &parent), RC_SUCCESS);
    return parent;
}

Structure* parentOf(Structure* structure)
{
    Structure* parent = nullptr;
    EXPECT_EQ(StructureQueryParent(structure, &parent), RC_SUCCESS);
    return parent;
}

// The structure a structure element holds (or takes from its parent element).
Structure* structureOf(StructureElement* element)
{
    // A structure element without a structure of its own answers that of its parent element, so
    // the result alone does not tell who holds it. Tests that need a distinct structure compare
    // the pointer with the parent's.
    Structure* structure = nullptr;
    EXPECT_EQ(StructureElementStructureQueryStructure(element, &structure), RC_SUCCESS);
    return structure;
}

// Appends binary elements of the given names, the i-th of them i + 1 bytes long.
void fillWith(Structure* structure, const Lines& names)
{
    // Lengths start at 1 in each call, so {"a", "b", "c"} become 1, 2 and 3 bytes long and a
    // derived element's length text shows which element it follows. The temporary handle ends with
    // the statement, so from then on the element lives through the structure that took it in.
    for (size_t i = 0; i < names.size(); ++i)
        append(structure, newBinary(names[i].c_str(), static_cast<int64_t>(i) + 1).get());
}

// The name may be nullptr for an unnamed structure, as the comparison tests use it. The returned
// handle belongs to the caller and must go before the grammar is destroyed in tests that destroy
// it by hand.
StructurePtr structureWith(Grammar* grammar, const char* name, const Lines& names)
{
    StructurePtr structure = newStructure(grammar, name);
    fillWith(structure.get(), names);
    return structure;
}

// A value holding the number, for limits and fixed values.
ValuePtr numberValue(uint64_t number)
{
    // Callers pass the value on in two ways: SetMinValue and SetMaxValue get release(), which
    // gives the handle away, while AddFixedValue gets get(), after which the temporary handle
    // still lets go of its own hold. Mixing the two up would leak the value or drop it once too
    // often.
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetNumberUnsigned(value.get(), number), RC_SUCCESS);
    return value;
}

// A missing value is recorded as a failure and answers 0 instead of being handed to the query. The
// limits and fixed values in these tests are 3, 30 and 7, so a 0 in a failure message cannot be
// mistaken for one of them.
uint64_t numberOf(Value* value)
{
    uint64_t number = 0;
    EXPECT_NE(value, nullptr);
    if (value != nullptr) {
        EXPECT_EQ(ValueQueryNumberUnsigned(value, &number), RC_SUCCESS);
    }
    return number;
}

// The query is passed as a function pointer, so one helper serves the whole family of bool
// getters. The overload for structures differs only in the pointer's parameter type. Since flag
// starts as false, an EXPECT_FALSE on the result relies on the return code check here to notice a
// query that failed.
bool flagOf(RC (*query)(StructureElement*, bool*), StructureElement* element)
{
    bool flag = false;
    EXPECT_EQ(query(element, &flag), RC_SUCCESS);
    return flag;
}

bool flagOf(RC (*query)(Structure*, bool*), Structure* structure)
{
    bool flag = false;
    EXPECT_EQ(query(structure, &flag), RC_SUCCESS);
    return flag;
}

// The answer of a take-over; the out starts as a pointer that no call may leave behind.
StructureElement* takeOver(Structure* structure, const char* name, STRUCTURE_ELEMENT_TYPE kind)
{
    // The variable's own address serves as the marker: it is not null and cannot be the address of
    // an element, so an out that was never written is told apart from nullptr, which is a valid
    // answer meaning "none".
    StructureElement* stale = reinterpret_cast<StructureElement*>(&stale);
    StructureElement* answer = stale;
    // The string handle is kept in a local so that it outlives the call. Without a name a null
    // string goes in, which asks for everything the parent has instead of the elements up to one
    // name.
    StringPtr string = name != nullptr ? text(name) : nullptr;
    // "None found" is not an error: the call must answer RC_SUCCESS in that case as well, also
    // when the parent's element is of another kind. The answer alone carries the result.
    EXPECT_EQ(StructureQueryElementInherited(structure, string.get(), kind, &answer), RC_SUCCESS)
        << (name != nullptr ? name : "<no name>");
    EXPECT_NE(answer, stale) << "the answer was left unset";
    return answer;
}

// Every name of the parent's elements is an element name in the structure.
void expectHoldsEveryNameOf(Structure* structure, Structure* parent, const std::string& what)
{
    // The check goes one way. Further elements in the structure and a different order both pass,
    // so a structure {"z", "x", "a", "y"} satisfies a parent {"x", "a", "y"}. Tests that care
    // about order compare namesIn directly.
    for (const std::string& name : namesIn(parent))
        EXPECT_NE(elementNamed(structure, name.c_str()), nullptr) << what << ": " << name;
}

// ---- Taking over the parent's elements ----

TEST(StructureInherit, TakeOverByNameInsertsTheParentsEarlierElements)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = structureWith(grammar.get(), "P", {"a", "b", "c"});
    StructurePtr structure = newStructure(grammar.get(), "S");
    // With false as the last argument the parent is linked but no element is derived, so the list
    // stays empty and whatever appears later comes from the take-over. With true the same call
    // would fill the list at once.
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
    ASSERT_EQ(countOf(structure.get()), 0);

    // The answer is the parent's own "c", not a derived copy, and "c" itself is not inserted. Only
    // "a" and "b", which stand before it, are derived. That leaves the place at the end free for
    // the caller's own "c", which it links to the answer and appends.
    EXPECT_EQ(takeOver(structure.get(), "c", ELEMENT_BINARY), elementAt(parent.get(), 2));
    ASSERT_EQ(namesIn(structure.get()), Lines({"a", "b"}));
    for (int32_t i = 0; i < 2; ++i) {
        // A derived element is a new object that names the parent's element as its parent, lies in
        // the new structure and can be found there by name. Its length is not set here: "1B" and
        // "2B" are answered through the parent element.
        StructureElement* derived = elementAt(structure.get(), i);
        EXPECT_NE(derived, elementAt(parent.get(), i));
        EXPECT_EQ(parentOf(derived), elementAt(parent.get(), i)) << i;
        EXPECT_EQ(lengthTextOf(derived), std::to_string(i + 1) + "B") << i;
        Structure* enclosing = nullptr;
        EXPECT_EQ(StructureElementQueryEnclosingStructure(derived, &enclosing), RC_SUCCESS);
        EXPECT_EQ(enclosing, structure.get());
        EXPECT_EQ(elementNamed(structure.get(), nameOf(derived).c_str()), derived);
    }
    // The parent's own list is untouched.
    EXPECT_EQ(namesIn(parent.get()), Lines({"a", "b", "c"}));
}

// Both name and kind have to match for an answer. A mismatch still moves the walk forward, so "a"
// and "b" are taken over first, and it costs one error message in the log instead of a failing
// return code.
TEST(StructureInherit, TakeOverOfAnotherKindIsLoggedOnceAndAnswersNone)
{
    GrammarPtr grammar = newGrammar();
    log_test::LogMessages messages;
    ASSERT_EQ(GrammarSetLog(grammar.get(), messages.log()), RC_SUCCESS);
    StructurePtr parent = structureWith(grammar.get(), "P", {"a", "b", "c", "d"});
    StructurePtr structure = newStructure(grammar.get(), "S");
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
    // This one-message list is compared twice, after the first request and after the full
    // take-over, so a second report of the same mismatch would make the later comparison fail.
    const Lines message = {"STR Element 'c' in structure 'S' has different type than parent"};

    // The reader asks for a structure named "c" where the parent has a binary "c".
    EXPECT_EQ(takeOver(structure.get(), "c", ELEMENT_STRUCTURE), nullptr);
    EXPECT_EQ(namesIn(structure.get()), Lines({"a", "b"}));
    EXPECT_EQ(messages.messages(), message);
    EXPECT_EQ(messages.numbers(), std::vector<int32_t>({1}));
    EXPECT_EQ(messages.severities(), std::vector<int32_t>({SEVERITY_ERROR}));
    // The structure's own element bears the name "c" as well, so appending it gives the list a, b,
    // c with a "c" of another kind than the parent's. Neither the element nor the structure inside
    // it may be linked to the parent's binary element.
    StructurePtr inner = newStructure(grammar.get(), "c");
    append(structure.get(), ownElementOf(inner.get()));

    // Walking on, the take-over leaves the element of the other kind alone, says nothing more of it, and
    // takes the rest over.
    EXPECT_EQ(takeOver(structure.get(), nullptr, ELEMENT_NONE), nullptr);
    EXPECT_EQ(namesIn(structure.get()), Lines({"a", "b", "c", "d"}));
    EXPECT_EQ(elementAt(structure.get(), 2), ownElementOf(inner.get()));
    EXPECT_EQ(parentOf(ownElementOf(inner.get())), nullptr);
    EXPECT_EQ(parentOf(inner.get()), nullptr);
    EXPECT_EQ(parentOf(elementAt(structure.get(), 3)), elementAt(parent.get(), 3));
    EXPECT_EQ(messages.messages(), message);
}

// Taking the first case through: asking for "b" inserts "a", then "b" is appended. Asking for "d"
// inserts "c", then "d" is appended. "f" is unknown to the parent, so the walk runs to the end,
// inserts "e" and answers none, and "f" is appended last. The result is a, b, c, d, e, f.
TEST(StructureInherit, ReadersPatternGivesTheParentsOrderWithOwnElementsInPlace)
{
    // The reader asks for each element it reads, links its own element to the answer and appends it.
    struct Case {
        Lines parent;
        Lines own;
        Lines expected;
    };
    // The case with own "a" alone ends as {"a"}: a request takes over what stands before the name
    // and nothing behind it. The case with own "x" takes over all three, because a name the parent
    // lacks is searched for up to the parent's end.
    const Case cases[] = {
        {{"a", "b", "c", "d", "e"}, {"b", "d", "f"}, {"a", "b", "c", "d", "e", "f"}},
        {{"a", "b", "c"}, {"x"}, {"a", "b", "c", "x"}},
        {{"a", "b", "c"}, {"c"}, {"a", "b", "c"}},
        {{"a", "b", "c"}, {"a"}, {"a"}},
        {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
        {{"a", "b", "c"}, {"a", "c"}, {"a", "b", "c"}},
        {{}, {"a", "b"}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        const std::string what = "parent " + std::to_string(c.parent.size()) + ", own " +
                                 std::accumulate(c.own.begin(), c.own.end(), std::string());
        GrammarPtr grammar = newGrammar();
        StructurePtr parent = structureWith(grammar.get(), "P", c.parent);
        StructurePtr structure = newStructure(grammar.get(), "S");
        ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
        std::vector<StructureElement*> own;
        for (size_t i = 0; i < c.own.size(); ++i) {
            // The answer must be the parent's element of that name or none, which is what
            // elementNamed on the parent gives too. The comparison therefore covers known and
            // unknown names without telling the cases apart.
            StructureElement* answer = takeOver(structure.get(), c.own[i].c_str(), ELEMENT_BINARY);
            EXPECT_EQ(answer, elementNamed(parent.get(), c.own[i].c_str())) << what << ": " << c.own[i];
            // Own lengths start at 100 bytes while the parent's are at most 5, so the length check
            // further down shows at once whether an own element was replaced by a derived one or
            // lost its length when it was linked.
            ElementPtr element = newBinary(c.own[i].c_str(), 100 + static_cast<int64_t>(i));
            if (answer != nullptr) {
                EXPECT_EQ(StructureElementSetParent(element.get(), answer, false), RC_SUCCESS);
            }
            append(structure.get(), element.get());
            own.push_back(element.get());
        }
        EXPECT_EQ(namesIn(structure.get()), c.expected) << what;
        // The pointers remembered while reading must still be what the name lookup finds. This
        // catches a take-over that puts a derived element of the same name beside or in place of
        // the structure's own.
        for (size_t i = 0; i < c.own.size(); ++i) {
            EXPECT_EQ(elementNamed(structure.get(), c.own[i].c_str()), own[i]) << what << ": " << c.own[i];
            EXPECT_EQ(lengthTextOf(own[i]), std::to_string(100 + i) + "B") << what << ": " << c.own[i];
        }
        // Every element the parent also has derives from the parent's.
        for (const std::string& name : namesIn(structure.get()))
            EXPECT_EQ(parentOf(elementNamed(structure.get(), name.c_str())),
                      elementNamed(parent.get(), name.c_str()))
                << what << ": " << name;
    }
}

// The structure has an "a" of its own, yet asking for "a" answers none, since the question is
// about the parent's elements. Events are observed as well, because a call that has nothing to do
// must not announce a change either.
TEST(StructureInherit, TakeOverWithoutParentAnswersNoneAndChangesNothing)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = structureWith(grammar.get(), "S", {"a"});
    Events events;
    events.observe(structure.get());
    EXPECT_EQ(takeOver(structure.get(), "a", ELEMENT_BINARY), nullptr);
    EXPECT_EQ(takeOver(structure.get(), nullptr, ELEMENT_NONE), nullptr);
    EXPECT_EQ(namesIn(structure.get()), Lines({"a"}));
    EXPECT_EQ(events.take(), Lines());
}

TEST(StructureInherit, TakeOverWithoutNameTakesEverythingAroundOwnElements)
{
    // An own element bearing a name of the parent's is linked to the parent's element, also when derived
    // elements inserted before it moved it. The parent's elements come in the parent's order; an own
    // element the parent does not have may stand anywhere among them.
    struct Case {
        // With own "b" the list starts as {"b"}. The walk derives "a" in front of it, which moves
        // "b" from index 0 to 1, and must still meet and link it there before it adds "c".
        const char* own; // NULL: none
        Lines expected;
        bool ownLinked;
    };
    const Case cases[] = {
        {nullptr, {"a", "b", "c"}, false}, {"a", {"a", "b", "c"}, true},  {"b", {"a", "b", "c"}, true},
        {"c", {"a", "b", "c"}, true},      {"x", {"a", "b", "c"}, false},
    };
    for (const Case& c : cases) {
        const std::string what = c.own == nullptr ? "no own element" : std::string("own ") + c.own;
        // A fresh grammar, parent and structure per case keep element lists and parent links of
        // one case out of the next.
        GrammarPtr grammar = newGrammar();
        StructurePtr parent = structureWith(grammar.get(), "P", {"a", "b", "c"});
        StructurePtr structure = newStructure(grammar.get(), "S");
        ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
        // The handle stays empty in the case without an own element, and the later checks use it
        // as their switch. Its 50 bytes differ from the parent's 1 to 3, so the length shows that
        // linking kept the element's own value.
        ElementPtr own;
        if (c.own != nullptr) {
            own = newBinary(c.own, 50);
            append(structure.get(), own.get());
        }
        EXPECT_EQ(takeOver(structure.get(), nullptr, ELEMENT_NONE), nullptr) << what;
        Lines names = namesIn(structure.get());
        // Testing own first matters, as c.own is a null pointer in the first case and must not
        // reach the lookup. An element the parent lacks, here "x", is taken out of the names
        // before they are compared because its place is not fixed. The rest must then be a, b, c
        // in the parent's order.
        if (own && elementNamed(parent.get(), c.own) == nullptr) {
            const auto at = std::find(names.begin(), names.end(), c.own);
            EXPECT_NE(at, names.end()) << what;
            if (at != names.end())
                names.erase(at);
        }
        EXPECT_EQ(names, c.expected) << what;
        for (const std::string& name : namesIn(structure.get())) {
            StructureElement* element = elementNamed(structure.get(), name.c_str());
            if (element != own.get()) {
                EXPECT_EQ(parentOf(element), elementNamed(parent.get(), name.c_str()))
                    << what << ": " << name;
            }
        }
        if (own) {
            EXPECT_EQ(elementNamed(structure.get(), c.own), own.get()) << what;
            EXPECT_EQ(lengthTextOf(own.get()), "50B") << what;
            EXPECT_EQ(parentOf(own.get()), c.ownLinked ? elementNamed(parent.get(), c.own) : nullptr) << what;
        }
    }
}

// Linking an element that is already linked would send needless change events to observers. The
// test therefore watches the grammar, the structure and the elements, and expects the first
// take-over to send events and the following ones to send none.
TEST(StructureInherit, TakeOverDoesNotLinkLinkedElementsAgain)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = structureWith(grammar.get(), "P", {"a", "b", "c"});
    StructurePtr structure = newStructure(grammar.get(), "S");
    // Re-deriving fills the list with a, b, c. The derived "b" is then replaced at the same index
    // by an own, unlinked "b", so exactly one element remains for the next walk to link.
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), true), RC_SUCCESS);
    ASSERT_EQ(namesIn(structure.get()), Lines({"a", "b", "c"}));
    // An own element of the parent's name, linked once by the walk.
    ASSERT_EQ(StructureDeleteElementAtIndex(structure.get(), 1), RC_SUCCESS);
    ElementPtr own = newBinary("b", 9);
    ASSERT_EQ(StructureInsertElementAtIndex(structure.get(), own.get(), 1), RC_SUCCESS);

    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    for (int32_t i = 0; i < 3; ++i)
        events.observe(elementAt(structure.get(), i), "E" + std::to_string(i));
    EXPECT_EQ(takeOver(structure.get(), nullptr, ELEMENT_NONE), nullptr);
    // The observers are labelled by index, so "E1+21" comes from the own element at index 1, with
    // "+" marking the half sent before a change. The rest of the list is left open. Taking the
    // events also empties the record, which the check for silence below depends on.
    const Lines first = events.take();
    EXPECT_NE(std::find(first.begin(), first.end(), "E1+21"), first.end());
    EXPECT_EQ(parentOf(own.get()), elementAt(parent.get(), 1));

    // Everything is linked now: asking again, by name or not, sends nothing.
    EXPECT_EQ(takeOver(structure.get(), nullptr, ELEMENT_NONE), nullptr);
    // "d" is not among the parent's names, so this walk passes over all three elements too, just
    // as the call without a name does, and has to leave each of them alone.
    EXPECT_EQ(takeOver(structure.get(), "d", ELEMENT_BINARY), nullptr);
    EXPECT_EQ(events.take(), Lines());
    EXPECT_EQ(namesIn(structure.get()), Lines({"a", "b", "c"}));
}

TEST(StructureInherit, DerivedElementsShareTheParentsNameAndAnswerItsProperties)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = structureWith(grammar.get(), "P", {"a"});
    StructureElement* from = elementAt(parent.get(), 0);
    ASSERT_EQ(StructureElementSetDescription(from, text("about a").get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetRepeatMin(from, 2, nullptr), RC_SUCCESS);
    // A repeat limit can be given by a number or by a text. Setting the minimum by number and the
    // maximum by text sends both forms through inheritance.
    ASSERT_EQ(StructureElementSetRepeatMax(from, 0, text("count").get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMustMatch(from, true), RC_SUCCESS);
    // This value must not be freed here, so release() empties the temporary handle before the
    // setter gets the pointer. The fixed value below is passed with get() instead.
    ASSERT_EQ(StructureElementSetMinValue(from, numberValue(3).release()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMaxValue(from, numberValue(30).release()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetFillColor(from, &kRed), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetStrokeColor(from, &kBlue), RC_SUCCESS);
    ASSERT_EQ(StructureElementAddFixedValue(from, numberValue(7).get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetUnused(from, true), RC_SUCCESS);

    StructurePtr structure = newStructure(grammar.get(), "S");
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), true), RC_SUCCESS);
    ASSERT_EQ(countOf(structure.get()), 1);
    StructureElement* derived = elementAt(structure.get(), 0);

    TarnString* parentName = nullptr;
    TarnString* derivedName = nullptr;
    ASSERT_EQ(StructureElementQueryName(from, &parentName), RC_SUCCESS);
    ASSERT_EQ(StructureElementQueryName(derived, &derivedName), RC_SUCCESS);
    // The pointers are compared, not the characters: equal text in two strings would not be
    // enough, since the derived element is to answer the very string object of its parent.
    EXPECT_EQ(derivedName, parentName) << "a derived element shares its parent's name string";

    // All answers of an element are gathered as text in one list, so a single comparison covers
    // them and a failure prints both lists side by side. The fixed count is joined with the first
    // fixed value, giving "1: 7" here.
    const auto answers = [&](StructureElement* element) {
        TarnString* description = nullptr;
        EXPECT_EQ(StructureElementQueryDescription(element, &description), RC_SUCCESS);
        Value* min = nullptr;
        Value* max = nullptr;
        Value* fixed = nullptr;
        int32_t fixedCount = 0;
        const RGBCOLOR* fill = nullptr;
        const RGBCOLOR* stroke = nullptr;
        EXPECT_EQ(StructureElementQueryMinValue(element, &min), RC_SUCCESS);
        EXPECT_EQ(StructureElementQueryMaxValue(element, &max), RC_SUCCESS);
        EXPECT_EQ(StructureElementQueryFixedValueCount(element, &fixedCount), RC_SUCCESS);
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(element, 0, &fixed), RC_SUCCESS);
        EXPECT_EQ(StructureElementQueryFillColor(element, &fill), RC_SUCCESS);
        EXPECT_EQ(StructureElementQueryStrokeColor(element, &stroke), RC_SUCCESS);
        return Lines({utf8Of(description), lengthTextOf(element),
                      repeatTextOf(StructureElementQueryRepeatMin, element),
                      repeatTextOf(StructureElementQueryRepeatMax, element),
                      flagOf(StructureElementQueryMustMatch, element) ? "must match" : "may differ",
                      std::to_string(numberOf(min)), std::to_string(numberOf(max)),
                      std::to_string(fixedCount) + ": " + std::to_string(numberOf(fixed)), colourText(fill),
                      colourText(stroke), flagOf(StructureElementQueryUnused, element) ? "unused" : "used"});
    };
    EXPECT_EQ(answers(derived), answers(from));
    // Equal answers alone could also come from copying. These flags must say that the derived
    // element holds none of the listed properties itself.
    for (const auto inherited :
         {StructureElementQueryRepeatMinInherited, StructureElementQueryRepeatMaxInherited,
          StructureElementQueryMustMatchInherited, StructureElementQueryMinValueInherited,
          StructureElementQueryMaxValueInherited, StructureElementQueryFillColorInherited,
          StructureElementQueryStrokeColorInherited, StructureElementQueryFixedValuesInherited})
        EXPECT_TRUE(flagOf(inherited, derived));

    // Inherited, not copied: a later change of the parent's element shows through.
    ASSERT_EQ(StructureElementSetFillColor(from, &kGreen), RC_SUCCESS);
    // The length changes from 1 byte to 6 bits, so both number and unit must come through. The
    // length text writes bits as "b" and bytes as "B", hence "6b".
    ASSERT_EQ(StructureElementSetLength(from, 6, nullptr, LENGTH_BIT), RC_SUCCESS);
    const RGBCOLOR* fill = nullptr;
    EXPECT_EQ(StructureElementQueryFillColor(derived, &fill), RC_SUCCESS);
    EXPECT_EQ(colourText(fill), colourText(&kGreen));
    EXPECT_EQ(lengthTextOf(derived), "6b");
    // A derived element compares equal to the element it derives from, coloured as it is.
    EXPECT_EQ(StructureElementCompare(derived, from), 0);
}

// ---- Parent changes with re-derive ----

TEST(StructureInherit, RemovingTheParentRemovesEveryDerivedElement)
{
    // Removing elements while walking over the list by index can skip the neighbour of a removed
    // one, which does not show with a single element. Running through the sizes 1 to 6 covers both
    // odd and even counts.
    for (int count = 1; count <= 6; ++count) {
        Lines names;
        for (int i = 0; i < count; ++i)
            names.push_back(std::string(1, static_cast<char>('a' + i)));
        GrammarPtr grammar = newGrammar();
        StructurePtr parent = structureWith(grammar.get(), "P", names);
        StructurePtr structure = newStructure(grammar.get(), "S");
        ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), true), RC_SUCCESS);
        ASSERT_EQ(namesIn(structure.get()), names);
        EXPECT_EQ(StructureSetParent(structure.get(), nullptr, true), RC_SUCCESS) << count;
        EXPECT_EQ(namesIn(structure.get()), Lines()) << count;
        // The name lookup is checked apart from the list, because an element that has left the
        // list could still be found by its name. The parent has to keep all its elements.
        for (const std::string& name : names)
            EXPECT_EQ(elementNamed(structure.get(), name.c_str()), nullptr) << count << ": " << name;
        EXPECT_EQ(parentOf(structure.get()), nullptr);
        EXPECT_EQ(namesIn(parent.get()), names);
    }
}

// An element that overrides something cannot just be dropped with the parent, and cannot keep
// links to it either. It stays, and what it answered through its parent element is written into it
// before the link is cut. Elements without anything of their own, here "a" and "c", go.
TEST(StructureInherit, RemovingTheParentKeepsOverriddenElementsWithWhatTheyInheritedMadeOwn)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = structureWith(grammar.get(), "P", {"a", "b", "c"});
    ASSERT_EQ(StructureSetDefaultEndianness(parent.get(), ENDIAN_LITTLE), RC_SUCCESS);
    StructureElement* from = elementAt(parent.get(), 1);
    ASSERT_EQ(StructureElementSetDescription(from, text("about b").get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetRepeatMin(from, 2, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetRepeatMax(from, 0, text("count").get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMustMatch(from, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMinValue(from, numberValue(3).release()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMaxValue(from, numberValue(30).release()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetFillColor(from, &kRed), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetStrokeColor(from, &kBlue), RC_SUCCESS);
    ASSERT_EQ(StructureElementAddFixedValue(from, numberValue(7).get()), RC_SUCCESS);

    StructurePtr structure = newStructure(grammar.get(), "S");
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), true), RC_SUCCESS);
    ASSERT_EQ(namesIn(structure.get()), Lines({"a", "b", "c"}));
    StructureElement* kept = elementAt(structure.get(), 1);
    // This one own value decides that "b" is kept. The remaining properties are still inherited at
    // this point, so each later check of them shows a value that was carried over, while "9B"
    // shows that the own length was not overwritten by the parent's 2 bytes.
    ASSERT_EQ(StructureElementSetLength(kept, 9, nullptr, LENGTH_BYTE), RC_SUCCESS);
    EXPECT_TRUE(flagOf(StructureQueryDefaultEndiannessInherited, structure.get()));

    EXPECT_EQ(StructureSetParent(structure.get(), nullptr, true), RC_SUCCESS);
    ASSERT_EQ(namesIn(structure.get()), Lines({"b"}));
    ASSERT_EQ(elementAt(structure.get(), 0), kept);
    EXPECT_EQ(parentOf(kept), nullptr);
    EXPECT_EQ(elementNamed(structure.get(), "b"), kept);

    EXPECT_EQ(lengthTextOf(kept), "9B");
    EXPECT_EQ(repeatTextOf(StructureElementQueryRepeatMin, kept), "2");
    // The maximum was set as number 0 with the text "count" and reads as "1 count": where a text
    // gives the limit, the number beside it is answered as 1. The same form appears in the tables
    // and copies further down.
    EXPECT_EQ(repeatTextOf(StructureElementQueryRepeatMax, kept), "1 count");
    EXPECT_TRUE(flagOf(StructureElementQueryMustMatch, kept));
    Value* value = nullptr;
    EXPECT_EQ(StructureElementQueryMinValue(kept, &value), RC_SUCCESS);
    EXPECT_EQ(numberOf(value), 3u);
    EXPECT_EQ(StructureElementQueryMaxValue(kept, &value), RC_SUCCESS);
    EXPECT_EQ(numberOf(value), 30u);
    const RGBCOLOR* colour = nullptr;
    EXPECT_EQ(StructureElementQueryFillColor(kept, &colour), RC_SUCCESS);
    EXPECT_EQ(colourText(colour), colourText(&kRed));
    EXPECT_EQ(StructureElementQueryStrokeColor(kept, &colour), RC_SUCCESS);
    EXPECT_EQ(colourText(colour), colourText(&kBlue));
    TarnString* description = nullptr;
    EXPECT_EQ(StructureElementQueryDescription(kept, &description), RC_SUCCESS);
    EXPECT_EQ(utf8Of(description), "about b");
    int32_t fixedCount = 0;
    EXPECT_EQ(StructureElementQueryFixedValueCount(kept, &fixedCount), RC_SUCCESS);
    // This has to be ASSERT, since the next query reads index 0 and needs the fixed value to be
    // there.
    ASSERT_EQ(fixedCount, 1);
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(kept, 0, &value), RC_SUCCESS);
    EXPECT_EQ(numberOf(value), 7u);

    // The structure's own defaults are treated like those of the kept element: little endian was
    // inherited before the change, and now the answer is the same but no longer marked as
    // inherited.
    EXPECT_EQ(endiannessOf(structure.get()), ENDIAN_LITTLE);
    EXPECT_FALSE(flagOf(StructureQueryDefaultEndiannessInherited, structure.get()));

    // What the element made its own no longer follows the old parent's element.
    ASSERT_EQ(StructureElementSetRepeatMin(from, 5, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetFillColor(from, &kGreen), RC_SUCCESS);
    EXPECT_EQ(repeatTextOf(StructureElementQueryRepeatMin, kept), "2");
    EXPECT_EQ(StructureElementQueryFillColor(kept, &colour), RC_SUCCESS);
    EXPECT_EQ(colourText(colour), colourText(&kRed));
}

// Both parents have an "a", 1 byte long in P and 2 bytes long in Q. The derived "a" must end up
// linked to Q's element, although a lookup by name alone would already be content with the old
// one.
TEST(StructureInherit, NewParentsElementsReplaceTheOldParents)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr first = structureWith(grammar.get(), "P", {"a", "b", "c"});
    StructurePtr second = structureWith(grammar.get(), "Q", {"x", "a", "y"});
    StructurePtr structure = newStructure(grammar.get(), "S");
    ASSERT_EQ(StructureSetParent(structure.get(), first.get(), true), RC_SUCCESS);
    ElementPtr own = newBinary("z", 40);
    append(structure.get(), own.get());

    ASSERT_EQ(StructureSetParent(structure.get(), second.get(), true), RC_SUCCESS);
    expectHoldsEveryNameOf(structure.get(), second.get(), "P then Q");
    EXPECT_EQ(elementNamed(structure.get(), "b"), nullptr);
    EXPECT_EQ(elementNamed(structure.get(), "c"), nullptr);
    // Four elements are Q's x, a and y plus the own z. A higher count would mean that something of
    // P was left or that "a" is there twice. The order is not checked here.
    EXPECT_EQ(countOf(structure.get()), 4);
    for (const char* name : {"x", "a", "y"}) {
        StructureElement* element = elementNamed(structure.get(), name);
        if (element != nullptr) {
            EXPECT_EQ(parentOf(element), elementNamed(second.get(), name)) << name;
        }
    }

    // Whatever the way between parents, each one's elements are there right after it is set, and the
    // structure's own element stays its own.
    Structure* const sequence[] = {first.get(), nullptr, second.get(), first.get(), second.get(), nullptr};
    // The text starts with the two parents already set above and grows by one mark per step, so a
    // failure message such as "P Q P - Q" tells the whole path that led to it.
    std::string way = "P Q";
    for (Structure* parent : sequence) {
        way += parent == nullptr ? " -" : parent == first.get() ? " P" : " Q";
        // The sequence holds a parent after none, none after a parent, and direct changes both
        // ways. Each step works on what the one before left behind, so a leftover element or link
        // would show up later.
        ASSERT_EQ(StructureSetParent(structure.get(), parent, true), RC_SUCCESS) << way;
        if (parent != nullptr)
            expectHoldsEveryNameOf(structure.get(), parent, way);
        EXPECT_EQ(elementNamed(structure.get(), "z"), own.get()) << way;
        EXPECT_EQ(lengthTextOf(own.get()), "40B") << way;
    }
}

TEST(StructureInherit, ParentChangeWithRederiveSendsTheListChangesInsideTheParentChange)
{
    // The order of these two lists is part of what is checked. The first seven changes of the
    // first list close last and in reverse order, as an enclosing group. The other eighteen close
    // in the same order in which they were opened.
    const uint32_t befores[] = {4,  5,  27, 28, 30, 31, 37, 9,  10, 11, 12, 13, 14,
                                17, 18, 19, 20, 23, 24, 25, 26, 32, 33, 34, 35};
    const uint32_t afters[] = {9,  10, 11, 12, 13, 14, 17, 18, 19, 20, 23, 24, 25,
                               26, 32, 33, 34, 35, 37, 31, 30, 28, 27, 5,  4};
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = structureWith(grammar.get(), "P", {"a", "b"});
    StructurePtr structure = newStructure(grammar.get(), "S");
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), true), RC_SUCCESS);

    // Before a change the grammar's callback is heard first and the structure's second, and after
    // it the other way round, so the structure's notice lies inside the grammar's. The expected
    // list is built up by this rule.
    Lines expected = {grammarEvent(29, true), "S+29"};
    // While the parent is exchanged, each property that may now be answered differently is
    // announced, and the grammar's event carries the mapping scope. The change 29 that encloses
    // all of them does not have that scope.
    for (const uint32_t change : befores) {
        expected.push_back(grammarEvent(change, true, GRAMMAR_SCOPE_MAPPING));
        expected.push_back("S+" + std::to_string(change));
    }
    // Two rounds stand for the parent's two elements. Each insertion sends a complete pair for
    // change 37 of its own, between the opening and closing notices, although 37 is already open
    // in the enclosing group.
    for (int appended = 0; appended < 2; ++appended) {
        expected.push_back(grammarEvent(37, true, GRAMMAR_SCOPE_MAPPING));
        expected.push_back("S+37");
        expected.push_back("S-37");
        expected.push_back(grammarEvent(37, false, GRAMMAR_SCOPE_MAPPING));
    }
    for (const uint32_t change : afters) {
        expected.push_back("S-" + std::to_string(change));
        expected.push_back(grammarEvent(change, false, GRAMMAR_SCOPE_MAPPING));
    }
    expected.push_back("S-29");
    expected.push_back(grammarEvent(29, false));
    EXPECT_EQ(events.take(), expected);

    // Removing the parent: the removals and the values made own come inside the parent change as well,
    // and the grammar's callbacks hear none of them with the mapping scope.
    ASSERT_EQ(StructureSetDefaultEndianness(parent.get(), ENDIAN_LITTLE), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMustMatch(elementAt(parent.get(), 0), true), RC_SUCCESS);
    // The own length on the first element makes "a" stay when the parent goes, while "b" will be
    // removed. The MustMatch set at the parent just before is what "a" then has to make its own.
    ASSERT_EQ(StructureElementSetLength(elementAt(structure.get(), 0), 9, nullptr, LENGTH_BYTE), RC_SUCCESS);
    // The setup above has sent events of its own. Taking and discarding them makes the next list
    // start with the removal of the parent.
    events.take();
    ASSERT_EQ(StructureSetParent(structure.get(), nullptr, true), RC_SUCCESS);
    const Lines removal = events.take();
    // The first two and the last two events are compared separately, and the ranges must not
    // overlap or run past the list, so the test stops here if there are fewer than four.
    ASSERT_GE(removal.size(), 4u);
    EXPECT_EQ(Lines(removal.begin(), removal.begin() + 2), Lines({grammarEvent(29, true), "S+29"}));
    EXPECT_EQ(Lines(removal.end() - 2, removal.end()), Lines({"S-29", grammarEvent(29, false)}));
    int listChanges = 0;
    for (size_t i = 2; i + 2 < removal.size(); ++i) {
        const std::string& event = removal[i];
        // Events starting with "G" come from the grammar and carry their scope as a number after
        // the slash. The bit is tested instead of the whole number, since other scope bits may be
        // set.
        if (event[0] == 'G') {
            const uint32_t scope = static_cast<uint32_t>(std::stoul(event.substr(event.find('/') + 1)));
            EXPECT_EQ(scope & GRAMMAR_SCOPE_MAPPING, 0u) << event;
        }
        // The comparison yields 0 or 1, so this adds up the closing notices of change 37. Counting
        // the "S-" half alone avoids counting a pair twice.
        listChanges += event == "S-37";
    }
    // One for the inherited list, one for the removal of b.
    EXPECT_EQ(listChanges, 2);
    EXPECT_NE(std::find(removal.begin(), removal.end(), "S+11"), removal.end());
    EXPECT_EQ(namesIn(structure.get()), Lines({"a"}));
    EXPECT_TRUE(flagOf(StructureElementQueryMustMatch, elementAt(structure.get(), 0)));
}

// Setting the parent that is already set must be recognised before anything is sent or derived.
// Otherwise "a" and "b" could be taken over again or observers told of a change that did not
// happen.
TEST(StructureInherit, SameParentAgainTakesNothingOverTwice)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = structureWith(grammar.get(), "P", {"a", "b"});
    StructurePtr structure = newStructure(grammar.get(), "S");
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), true), RC_SUCCESS);
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    EXPECT_EQ(StructureSetParent(structure.get(), parent.get(), true), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    EXPECT_EQ(namesIn(structure.get()), Lines({"a", "b"}));
    // A structure cannot be its own parent. The refusal must come before the old parent is given
    // up, so the link to P and both elements are still there afterwards.
    EXPECT_EQ(StructureSetParent(structure.get(), structure.get(), true), RC_INVALID_PARAMETER);
    EXPECT_EQ(events.take(), Lines());
    EXPECT_EQ(parentOf(structure.get()), parent.get());
    EXPECT_EQ(namesIn(structure.get()), Lines({"a", "b"}));
}

// At the top level a derived element without own values goes with the parent. Inside a nested
// structure that stays, such elements must be kept, or the structure would lose its content. They
// make their values their own instead.
TEST(StructureInherit, NestedStructureKeepsItsDerivedElementsWhenTheParentGoes)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr inner = structureWith(grammar.get(), "I", {"x", "y"});
    StructurePtr parent = structureWith(grammar.get(), "P", {"a"});
    append(parent.get(), ownElementOf(inner.get()));
    StructurePtr structure = newStructure(grammar.get(), "S");
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), true), RC_SUCCESS);
    ASSERT_EQ(namesIn(structure.get()), Lines({"a", "I"}));

    StructureElement* derived = elementAt(structure.get(), 1);
    Structure* derivedStructure = structureOf(derived);
    ASSERT_NE(derivedStructure, nullptr);
    // Deriving a structure element also creates a new structure for it, with the parent's inner
    // structure as its parent. There are thus two links to cut later, that of the element and that
    // of the structure it holds, besides those of x and y.
    ASSERT_NE(derivedStructure, inner.get());
    EXPECT_EQ(parentOf(derivedStructure), inner.get());
    EXPECT_EQ(parentOf(derived), ownElementOf(inner.get()));
    ASSERT_EQ(namesIn(derivedStructure), Lines({"x", "y"}));
    // Its own length makes it differ from the parent's element, so it stays when the parent goes.
    ASSERT_EQ(StructureSetLength(derivedStructure, 12, nullptr, LENGTH_BYTE), RC_SUCCESS);

    // "a" has nothing of its own and disappears. "I" stays as the same element with the same
    // structure, so pointers taken before the call remain valid for the checks below.
    ASSERT_EQ(StructureSetParent(structure.get(), nullptr, true), RC_SUCCESS);
    ASSERT_EQ(namesIn(structure.get()), Lines({"I"}));
    EXPECT_EQ(elementAt(structure.get(), 0), derived);
    EXPECT_EQ(structureOf(derived), derivedStructure);
    EXPECT_EQ(parentOf(derived), nullptr);
    EXPECT_EQ(parentOf(derivedStructure), nullptr);
    EXPECT_EQ(nameOf(derivedStructure), "I");
    EXPECT_EQ(lengthTextOf(derivedStructure), "12B");
    ASSERT_EQ(namesIn(derivedStructure), Lines({"x", "y"}));
    // x and y never had lengths of their own: "1B" and "2B" were answered through the inner
    // structure's elements. With their parents gone, the same answers must come from the elements
    // themselves.
    for (int32_t i = 0; i < 2; ++i) {
        StructureElement* element = elementAt(derivedStructure, i);
        EXPECT_EQ(parentOf(element), nullptr) << i;
        EXPECT_EQ(lengthTextOf(element), std::to_string(i + 1) + "B") << i;
    }
    // Cut loose: the inner structure's changes no longer show.
    ASSERT_EQ(StructureElementSetLength(elementAt(inner.get(), 0), 20, nullptr, LENGTH_BYTE), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(elementAt(derivedStructure, 0)), "1B");
}

// ---- Making what a structure inherits its own ----

TEST(StructureInherit, ApplyParentPropertiesTakesOnlyWhatIsNotOwn)
{
    using Set = std::function<void(Structure*)>;
    using Read = std::function<std::string(Structure*)>;
    const Read name = [](Structure* s) { return nameOf(s); };
    const Read length = [](Structure* s) { return lengthTextOf(s); };
    const Read alignment = [](Structure* s) {
        // 99 is no expected value in the table, so a query that succeeds without writing its out
        // gives a visible mismatch. The length offset below is read in the same way.
        uint64_t value = 99;
        EXPECT_EQ(StructureQueryAlignment(s, &value), RC_SUCCESS);
        return std::to_string(value);
    };
    const Read offset = [](Structure* s) {
        uint32_t value = 99;
        EXPECT_EQ(StructureQueryLengthOffset(s, &value), RC_SUCCESS);
        return std::to_string(value);
    };
    const Read repeatMin = [](Structure* s) { return repeatTextOf(StructureQueryRepeatMin, s); };
    const Read repeatMax = [](Structure* s) { return repeatTextOf(StructureQueryRepeatMax, s); };
    const Read order = [](Structure* s) {
        ORDER_TYPE value = ORDER_FIXED;
        EXPECT_EQ(StructureQueryOrder(s, &value), RC_SUCCESS);
        return std::to_string(value);
    };
    const Read encoding = [](Structure* s) {
        // An encoding is a plain character pointer and may be null, from which a std::string must
        // not be built. The substitute text keeps that case readable in a failure message.
        StringEncoding value = nullptr;
        EXPECT_EQ(StructureQueryDefaultEncoding(s, &value), RC_SUCCESS);
        return std::string(value != nullptr ? value : "<none>");
    };
    const Read endianness = [](Structure* s) { return std::to_string(endiannessOf(s)); };
    const Read signedness = [](Structure* s) {
        SIGNED_TYPE value = SIGNED_TYPE_NOT_SET;
        EXPECT_EQ(StructureQueryDefaultSigned(s, &value), RC_SUCCESS);
        return std::to_string(value);
    };
    const Read stroke = [](Structure* s) {
        const RGBCOLOR* colour = nullptr;
        EXPECT_EQ(StructureQueryStrokeColor(s, &colour), RC_SUCCESS);
        return colourText(colour);
    };
    const Read fill = [](Structure* s) {
        const RGBCOLOR* colour = nullptr;
        EXPECT_EQ(StructureQueryFillColor(s, &colour), RC_SUCCESS);
        return colourText(colour);
    };
    // Used where one side sets nothing. An empty std::function would throw when called, so the
    // loop can call both setters without testing them.
    const Set nothing = [](Structure*) {};

    struct Case {
        const char* what;
        Set onParent;
        Set onStructure;
        Read read;
        std::string expected;
    };
    // Most properties come as a pair: set at the parent alone, where its value is expected, and
    // set on both sides, where the structure's own must win. Enumerations are compared by number,
    // such as "2" for ORDER_VARIABLE and "3" for ENDIAN_LITTLE. A length given by text keeps its
    // number 0 and reads "0B n * 2", while a repeat limit given by text reads with 1.
    const Case cases[] = {
        {"name", [](Structure* p) { StructureSetName(p, text("P").get()); }, nothing, name, "P"},
        {"own name", [](Structure* p) { StructureSetName(p, text("P").get()); },
         [](Structure* s) { StructureSetName(s, text("S").get()); }, name, "S"},
        {"length", [](Structure* p) { StructureSetLength(p, 7, nullptr, LENGTH_BIT); }, nothing, length,
         "7b"},
        {"length text", [](Structure* p) { StructureSetLength(p, 0, text("n * 2").get(), LENGTH_BYTE); },
         nothing, length, "0B n * 2"},
        {"own length", [](Structure* p) { StructureSetLength(p, 7, nullptr, LENGTH_BIT); },
         [](Structure* s) { StructureSetLength(s, 3, nullptr, LENGTH_BYTE); }, length, "3B"},
        {"alignment", [](Structure* p) { StructureSetAlignment(p, 8); }, nothing, alignment, "8"},
        {"own alignment", [](Structure* p) { StructureSetAlignment(p, 8); },
         [](Structure* s) { StructureSetAlignment(s, 4); }, alignment, "4"},
        {"length offset", [](Structure* p) { StructureSetLengthOffset(p, 5); }, nothing, offset, "5"},
        {"own length offset", [](Structure* p) { StructureSetLengthOffset(p, 5); },
         [](Structure* s) { StructureSetLengthOffset(s, 2); }, offset, "2"},
        {"repeat min", [](Structure* p) { StructureSetRepeatMin(p, 3, nullptr); }, nothing, repeatMin, "3"},
        {"repeat min text", [](Structure* p) { StructureSetRepeatMin(p, 0, text("count").get()); }, nothing,
         repeatMin, "1 count"},
        {"own repeat min", [](Structure* p) { StructureSetRepeatMin(p, 3, nullptr); },
         [](Structure* s) { StructureSetRepeatMin(s, 2, nullptr); }, repeatMin, "2"},
        {"repeat max", [](Structure* p) { StructureSetRepeatMax(p, 4, nullptr); }, nothing, repeatMax, "4"},
        {"own repeat max", [](Structure* p) { StructureSetRepeatMax(p, 4, nullptr); },
         [](Structure* s) { StructureSetRepeatMax(s, 0, text("n").get()); }, repeatMax, "1 n"},
        {"order", [](Structure* p) { StructureSetOrder(p, ORDER_VARIABLE); }, nothing, order, "2"},
        {"own order", [](Structure* p) { StructureSetOrder(p, ORDER_VARIABLE); },
         [](Structure* s) { StructureSetOrder(s, ORDER_FIXED); }, order, "1"},
        {"encoding", [](Structure* p) { StructureSetDefaultEncoding(p, StringEncodingUTF8); }, nothing,
         encoding, "UTF-8"},
        {"own encoding", [](Structure* p) { StructureSetDefaultEncoding(p, StringEncodingUTF8); },
         [](Structure* s) { StructureSetDefaultEncoding(s, StringEncodingUTF16); }, encoding, "UTF-16"},
        {"endianness", [](Structure* p) { StructureSetDefaultEndianness(p, ENDIAN_LITTLE); }, nothing,
         endianness, "3"},
        {"own endianness", [](Structure* p) { StructureSetDefaultEndianness(p, ENDIAN_LITTLE); },
         [](Structure* s) { StructureSetDefaultEndianness(s, ENDIAN_BIG); }, endianness, "2"},
        {"signedness", [](Structure* p) { StructureSetDefaultSigned(p, SIGNED_TYPE_YES); }, nothing,
         signedness, "2"},
        {"stroke", [](Structure* p) { StructureSetStrokeColor(p, &kRed); }, nothing, stroke,
         colourText(&kRed)},
        {"own stroke", [](Structure* p) { StructureSetStrokeColor(p, &kRed); },
         [](Structure* s) { StructureSetStrokeColor(s, &kGreen); }, stroke, colourText(&kGreen)},
        {"fill", [](Structure* p) { StructureSetFillColor(p, &kBlue); }, nothing, fill, colourText(&kBlue)},
        {"own fill", [](Structure* p) { StructureSetFillColor(p, &kBlue); },
         [](Structure* s) { StructureSetFillColor(s, &kRed); }, fill, colourText(&kRed)},
        // Nothing to take: the fill still comes from the enclosing structure once the parent is gone.
        {"no fill at the parent", nothing, nothing, fill, colourText(&kGreen)},
    };
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr parent = newStructure(grammar.get());
        StructurePtr structure = newStructure(grammar.get());
        StructurePtr enclosing = newStructure(grammar.get());
        // The enclosing structure has a fill in each case, so a structure without any fill of its
        // own or its parent's answers green. The "fill" case therefore also shows that the
        // parent's blue is preferred to the surrounding green.
        ASSERT_EQ(StructureSetFillColor(enclosing.get(), &kGreen), RC_SUCCESS);
        ASSERT_EQ(StructureSetEnclosingStructure(structure.get(), enclosing.get()), RC_SUCCESS);
        c.onParent(parent.get());
        ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
        // The structure's own value is set after the parent was linked and before the properties
        // are applied, so applying finds both and must not overwrite the structure's.
        c.onStructure(structure.get());
        EXPECT_EQ(StructureApplyParentProperties(structure.get(), parent.get()), RC_SUCCESS) << c.what;
        // With the parent still linked this check cannot tell an inherited value from an own one.
        // It shows that applying did not change the answer, and the second reading below shows
        // that the value is really held here.
        EXPECT_EQ(c.read(structure.get()), c.expected) << c.what;
        // Without the parent only what the structure holds itself is left.
        ASSERT_EQ(StructureSetParent(structure.get(), nullptr, false), RC_SUCCESS);
        EXPECT_EQ(c.read(structure.get()), c.expected) << c.what << ", parent gone";
    }
}

// ---- Copy ----

TEST(StructureInherit, CopyHoldsWhatTheSourceAnswersAsItsOwnAndKeepsTheParent)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = newStructure(grammar.get(), "P");
    // These values are set at the parent and not at the source. They are the ones for which it
    // matters whether the copy takes the answer as its own or keeps asking the parent.
    ASSERT_EQ(StructureSetLength(parent.get(), 7, nullptr, LENGTH_BIT), RC_SUCCESS);
    ASSERT_EQ(StructureSetValueExpression(parent.get(), text("x + 1").get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetRepeatMax(parent.get(), 0, text("count").get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetOrder(parent.get(), ORDER_VARIABLE), RC_SUCCESS);
    ASSERT_EQ(StructureSetDefaultSigned(parent.get(), SIGNED_TYPE_YES), RC_SUCCESS);
    StructurePtr block = newStructure(grammar.get(), "block");
    StructurePtr floating = newStructure(grammar.get(), "floating");
    StructurePtr source = newStructure(grammar.get(), "S");
    ASSERT_EQ(StructureSetParent(source.get(), parent.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureSetDescription(source.get(), text("about S").get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetAlignment(source.get(), 4), RC_SUCCESS);
    ASSERT_EQ(StructureSetLengthOffset(source.get(), 3), RC_SUCCESS);
    ASSERT_EQ(StructureSetRepeatMin(source.get(), 2, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureSetBuildingBlock(source.get(), block.get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetDefaultEndianness(source.get(), ENDIAN_LITTLE), RC_SUCCESS);
    ASSERT_EQ(StructureSetStrokeColor(source.get(), &kRed), RC_SUCCESS);
    ASSERT_EQ(StructureSetFloating(source.get(), true), RC_SUCCESS);
    ASSERT_EQ(StructureAddFloatingStructure(source.get(), floating.get()), RC_SUCCESS);

    Structure* made = nullptr;
    ASSERT_EQ(StructureCopy(&made, source.get(), "copy"), RC_SUCCESS);
    // The handle takes over the pointer that the copy function gave out, so the copy is released
    // at the end of the test even if a later ASSERT leaves early.
    StructurePtr copy(made);
    ASSERT_NE(copy.get(), nullptr);
    ASSERT_NE(copy.get(), source.get());
    Grammar* owner = nullptr;
    EXPECT_EQ(StructureQueryGrammar(copy.get(), &owner), RC_SUCCESS);
    EXPECT_EQ(owner, grammar.get());
    uint32_t sourceId = 0;
    uint32_t copyId = 0;
    EXPECT_EQ(StructureQueryId(source.get(), &sourceId), RC_SUCCESS);
    EXPECT_EQ(StructureQueryId(copy.get(), &copyId), RC_SUCCESS);
    // The copy lives in the same grammar but is a node of its own, so it must not share the
    // source's id. Otherwise the two could not be told apart by id.
    EXPECT_NE(copyId, sourceId);

    EXPECT_EQ(parentOf(copy.get()), parent.get());
    EXPECT_EQ(nameOf(copy.get()), "S");
    TarnString* string = nullptr;
    EXPECT_EQ(StructureQueryDescription(copy.get(), &string), RC_SUCCESS);
    EXPECT_EQ(utf8Of(string), "about S");
    uint64_t alignment = 0;
    EXPECT_EQ(StructureQueryAlignment(copy.get(), &alignment), RC_SUCCESS);
    EXPECT_EQ(alignment, 4u);
    uint32_t offset = 0;
    EXPECT_EQ(StructureQueryLengthOffset(copy.get(), &offset), RC_SUCCESS);
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(repeatTextOf(StructureQueryRepeatMin, copy.get()), "2");
    Structure* answered = nullptr;
    // Building block and floating structures are references to other structures. The copy must
    // name the same objects as the source, not copies of them.
    EXPECT_EQ(StructureQueryBuildingBlock(copy.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, block.get());
    EXPECT_EQ(endiannessOf(copy.get()), ENDIAN_LITTLE);
    const RGBCOLOR* colour = nullptr;
    EXPECT_EQ(StructureQueryStrokeColor(copy.get(), &colour), RC_SUCCESS);
    EXPECT_EQ(colourText(colour), colourText(&kRed));
    EXPECT_TRUE(flagOf(StructureQueryFloating, copy.get()));
    int32_t floatingCount = 0;
    EXPECT_EQ(StructureQueryFloatingStructureCount(copy.get(), &floatingCount), RC_SUCCESS);
    ASSERT_EQ(floatingCount, 1);
    EXPECT_EQ(StructureQueryFloatingStructureByIndex(copy.get(), 0, &answered), RC_SUCCESS);
    EXPECT_EQ(answered, floating.get());

    // What the source inherits the copy holds as its own: the parent's later changes do not reach it...
    ASSERT_EQ(StructureSetLength(parent.get(), 9, nullptr, LENGTH_BYTE), RC_SUCCESS);
    ASSERT_EQ(StructureSetValueExpression(parent.get(), text("y").get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetRepeatMax(parent.get(), 6, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureSetOrder(parent.get(), ORDER_FIXED), RC_SUCCESS);
    // The source still follows its parent and changes to "9B", which proves that its length was
    // inherited. The copy stays at "7b", the answer at the time it was made.
    EXPECT_EQ(lengthTextOf(source.get()), "9B");
    EXPECT_EQ(lengthTextOf(copy.get()), "7b");
    EXPECT_EQ(StructureQueryValueExpression(copy.get(), &string), RC_SUCCESS);
    EXPECT_EQ(utf8Of(string), "x + 1");
    EXPECT_EQ(repeatTextOf(StructureQueryRepeatMax, copy.get()), "1 count");
    ORDER_TYPE order = ORDER_FIXED;
    EXPECT_EQ(StructureQueryOrder(copy.get(), &order), RC_SUCCESS);
    EXPECT_EQ(order, ORDER_VARIABLE);
    // ...except the defaults that the source leaves to its parent, which the copy leaves to it as well.
    EXPECT_TRUE(flagOf(StructureQueryDefaultSignedInherited, copy.get()));
    // Signedness was never set on the source, so the copy has to show the parent's change from yes
    // to no. Had the copy stored the answer, it would still say yes here.
    ASSERT_EQ(StructureSetDefaultSigned(parent.get(), SIGNED_TYPE_NO), RC_SUCCESS);
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    EXPECT_EQ(StructureQueryDefaultSigned(copy.get(), &signedType), RC_SUCCESS);
    EXPECT_EQ(signedType, SIGNED_TYPE_NO);
}

TEST(StructureInherit, CopyLeavesOutCommentDebugAndDisabled)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr source = structureWith(grammar.get(), "S", {"a"});
    ASSERT_EQ(StructureSetComment(source.get(), text("note").get()), RC_SUCCESS);
    // All three values are set directly on the source, so the copy could have picked them up.
    // Debug must come back as inherited and, with no parent here, as false.
    ASSERT_EQ(StructureSetDebug(source.get(), true), RC_SUCCESS);
    ASSERT_EQ(StructureSetDisabled(source.get(), true), RC_SUCCESS);
    Structure* made = nullptr;
    ASSERT_EQ(StructureCopy(&made, source.get(), "copy"), RC_SUCCESS);
    StructurePtr copy(made);
    TarnString* comment = nullptr;
    EXPECT_EQ(StructureQueryComment(copy.get(), &comment), RC_SUCCESS);
    EXPECT_EQ(comment, nullptr);
    EXPECT_TRUE(flagOf(StructureQueryDebugInherited, copy.get()));
    // Starting from true makes an out that was never written fail the check below.
    bool debug = true;
    EXPECT_EQ(StructureQueryDebug(copy.get(), &debug), RC_SUCCESS);
    EXPECT_FALSE(debug);
    EXPECT_FALSE(flagOf(StructureQueryDisabled, copy.get()));
    // The differences left out are no differences to the comparison either.
    EXPECT_EQ(StructureCompare(source.get(), copy.get()), 0);
    EXPECT_EQ(StructureCompare(copy.get(), source.get()), 0);
}

TEST(StructureInherit, CopyKeepsElementNamesOrderAndParentElements)
{
    // Declared first, so it is destroyed last and still records what is freed while the handles
    // declared after it go out of scope.
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = structureWith(grammar.get(), "P", {"a", "b"});
    StructurePtr source = newStructure(grammar.get(), "S");
    ASSERT_EQ(StructureSetParent(source.get(), parent.get(), true), RC_SUCCESS);
    // The second "c" cannot keep its name beside the first and becomes "c-1". The copy must
    // reproduce that name exactly instead of resolving the clash anew, and must keep the order of
    // the five elements.
    fillWith(source.get(), {"c", "c", "d"});
    ASSERT_EQ(namesIn(source.get()), Lines({"a", "b", "c", "c-1", "d"}));

    Structure* made = nullptr;
    ASSERT_EQ(StructureCopy(&made, source.get(), "copy"), RC_SUCCESS);
    ASSERT_NE(made, nullptr);
    watch.watch(made);
    StructurePtr copy(made);
    EXPECT_EQ(namesIn(copy.get()), namesIn(source.get()));
    for (int32_t i = 0; i < countOf(source.get()); ++i) {
        StructureElement* original = elementAt(source.get(), i);
        StructureElement* copied = elementAt(copy.get(), i);
        EXPECT_NE(copied, original) << i;
        // A copied element has the same parent as the original, not the original as its parent.
        // For a and b that is P's element, and for the other three it is null on both sides.
        EXPECT_EQ(parentOf(copied), parentOf(original)) << i;
        EXPECT_EQ(lengthTextOf(copied), lengthTextOf(original)) << i;
        Structure* enclosing = nullptr;
        EXPECT_EQ(StructureElementQueryEnclosingStructure(copied, &enclosing), RC_SUCCESS);
        EXPECT_EQ(enclosing, copy.get()) << i;
        EXPECT_EQ(elementNamed(copy.get(), nameOf(copied).c_str()), copied) << i;
        EXPECT_EQ(StructureElementCompare(copied, original), 0) << i;
        watch.watch(copied);
    }
    EXPECT_EQ(StructureCompare(copy.get(), source.get()), 0);
    EXPECT_EQ(StructureCompare(source.get(), copy.get()), 0);

    // The copied elements still follow the parent's elements.
    ASSERT_EQ(StructureElementSetLength(elementAt(parent.get(), 0), 30, nullptr, LENGTH_BYTE), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(elementAt(copy.get(), 0)), "30B");

    // And the copy goes with its one handle, elements and all.
    std::vector<StructureElement*> copied;
    // The addresses are collected beforehand, since the copy cannot be asked for its elements once
    // it is gone. Afterwards they are used only as keys for the watch and not followed.
    for (int32_t i = 0; i < countOf(copy.get()); ++i)
        copied.push_back(elementAt(copy.get(), i));
    copy.reset();
    EXPECT_EQ(watch.tagAtFree(made), "FRED");
    for (StructureElement* element : copied)
        EXPECT_TRUE(watch.freed(element));
}

TEST(StructureInherit, CopyOfANestedStructureHoldsADistinctStructure)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    StructurePtr inner = structureWith(grammar.get(), "I", {"x"});
    StructurePtr source = structureWith(grammar.get(), "S", {"a"});
    append(source.get(), ownElementOf(inner.get()));

    Structure* made = nullptr;
    ASSERT_EQ(StructureCopy(&made, source.get(), "copy"), RC_SUCCESS);
    StructurePtr copy(made);
    ASSERT_EQ(namesIn(copy.get()), Lines({"a", "I"}));
    // The structure inside the copied element is copied too. Sharing it would make a change inside
    // the copy show up in the source, which the renaming below tests.
    Structure* copiedInner = structureOf(elementAt(copy.get(), 1));
    ASSERT_NE(copiedInner, nullptr);
    EXPECT_NE(copiedInner, inner.get());
    watch.watch(copiedInner);
    EXPECT_EQ(namesIn(copiedInner), Lines({"x"}));
    Structure* enclosing = nullptr;
    EXPECT_EQ(StructureQueryEnclosingStructure(copiedInner, &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, copy.get());

    // A structure element is named by the structure it holds, so the new name appears as "J" in
    // the copy's element list, and the name lookup must follow. The source and its inner structure
    // keep "I".
    ASSERT_EQ(StructureSetName(copiedInner, text("J").get()), RC_SUCCESS);
    EXPECT_EQ(nameOf(inner.get()), "I");
    EXPECT_EQ(namesIn(source.get()), Lines({"a", "I"}));
    EXPECT_EQ(namesIn(copy.get()), Lines({"a", "J"}));
    EXPECT_EQ(elementNamed(copy.get(), "J"), elementAt(copy.get(), 1));

    // Nothing but the copy holds the copied inner structure, so releasing that one handle must
    // free it. The original inner structure is still in use and must keep its element.
    copy.reset();
    EXPECT_EQ(watch.tagAtFree(copiedInner), "FRED");
    EXPECT_EQ(namesIn(inner.get()), Lines({"x"}));
}

// The structure's own properties are copied before its elements. If an element is then refused,
// the error is returned together with the copy made so far, so a caller must release the out even
// after a failure.
TEST(StructureInherit, FailureWhileCopyingElementsStillHandsOutTheCopy)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr source = structureWith(grammar.get(), "S", {"a", "b"});
    ASSERT_EQ(StructureSetAlignment(source.get(), 4), RC_SUCCESS);
    Events events;
    events.observe(grammar.get());
    // The grammar refuses the first element the copy takes in.
    events.veto(grammarEvent(37, true), RC_CANCELED);
    Structure* made = nullptr;
    EXPECT_EQ(StructureCopy(&made, source.get(), "copy"), RC_CANCELED);
    // The result is wrapped in a handle although the call failed, or the partial copy would be
    // leaked. It has its name and alignment but no element, because the first one was already
    // refused.
    ASSERT_NE(made, nullptr);
    StructurePtr copy(made);
    EXPECT_EQ(nameOf(copy.get()), "S");
    uint64_t alignment = 0;
    EXPECT_EQ(StructureQueryAlignment(copy.get(), &alignment), RC_SUCCESS);
    EXPECT_EQ(alignment, 4u);
    EXPECT_EQ(countOf(copy.get()), 0);
    EXPECT_EQ(namesIn(source.get()), Lines({"a", "b"}));
}

TEST(StructureInherit, CopyOfNothingIsRefused)
{
    // The out starts as a non-null pointer that belongs to no structure. The value it has after
    // the refused call is not checked, so a caller should look at the return code first.
    Structure* made = reinterpret_cast<Structure*>(&made);
    EXPECT_EQ(StructureCopy(&made, nullptr, "copy"), RC_INVALID_PARAMETER);
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    EXPECT_NE(StructureCopy(nullptr, structure.get(), "copy"), RC_SUCCESS);
}

// ---- Comparison ----

TEST(StructureInherit, CompareLooksUpOnlyTheFirstStructuresElements)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr shorter = structureWith(grammar.get(), nullptr, {"a", "b"});
    StructurePtr longer = structureWith(grammar.get(), nullptr, {"a", "b", "c"});
    // Comparison is not symmetric: it goes through the first structure's elements and looks for
    // each in the second. "a" and "b" are found in the longer one, which gives 0. The other way
    // round "c" is missing, which gives 1.
    EXPECT_EQ(StructureCompare(shorter.get(), longer.get()), 0);
    EXPECT_EQ(StructureCompare(longer.get(), shorter.get()), 1);
    // By name, not by place.
    StructurePtr reversed = newStructure(grammar.get());
    // The lengths follow the names, b with 2 bytes and a with 1, as fillWith would set them. The
    // place in the list is then the one difference. The null checks below show that a missing
    // structure on either side gives 0.
    append(reversed.get(), newBinary("b", 2).get());
    append(reversed.get(), newBinary("a", 1).get());
    EXPECT_EQ(StructureCompare(shorter.get(), reversed.get()), 0);
    EXPECT_EQ(StructureCompare(nullptr, shorter.get()), 0);
    EXPECT_EQ(StructureCompare(shorter.get(), nullptr), 0);
}

TEST(StructureInherit, CompareIgnoresDebugCommentAndDisabled)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr a = structureWith(grammar.get(), nullptr, {"x"});
    StructurePtr b = structureWith(grammar.get(), nullptr, {"x"});
    // The ignored properties are spread over both structures and their elements, and the
    // comparison runs in both directions, since a difference could show in one direction alone.
    ASSERT_EQ(StructureSetDebug(a.get(), true), RC_SUCCESS);
    ASSERT_EQ(StructureSetComment(a.get(), text("note").get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetDisabled(b.get(), true), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetComment(elementAt(a.get(), 0), text("note").get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetDisabled(elementAt(b.get(), 0), true), RC_SUCCESS);
    EXPECT_EQ(StructureCompare(a.get(), b.get()), 0);
    EXPECT_EQ(StructureCompare(b.get(), a.get()), 0);
}

TEST(StructureInherit, CompareFindsEachSingleDifference)
{
    // Two structures alike but for what the case does to them; 2 in `expected` stands for any non-zero.
    using Change = std::function<void(Structure * a, Structure * b)>;
    // An expected 1 stands for something the first structure has and the second lacks, or for an
    // order that differs. Where the table has 2, the sign and size of the result are left open, so
    // callers should not build a sort order on them.
    struct Case {
        const char* what;
        Change change;
        int expected;
    };
    // Makes the change for the description cases, where nullptr leaves that side without one. The
    // lambda copies the two pointers, which stay valid because they point to string literals.
    const auto described = [](const char* textA, const char* textB) -> Change {
        return [=](Structure* a, Structure* b) {
            if (textA != nullptr)
                StructureSetDescription(a, text(textA).get());
            if (textB != nullptr)
                StructureSetDescription(b, text(textB).get());
        };
    };
    // Several cases come in opposite pairs to show the direction: a description on the first side
    // against none gives 1, and none against a description gives 0. A name missing in the second
    // structure gives 1, whether its element was deleted or renamed from "x" to "z".
    const Case cases[] = {
        {"alike", [](Structure*, Structure*) {}, 0},
        {"description against none", described("about", nullptr), 1},
        {"none against a description", described(nullptr, "about"), 0},
        {"other description", described("about", "other"), 2},
        {"same description", described("about", "about"), 0},
        {"name", [](Structure* a, Structure* b) { StructureSetName(b, text("other").get()); }, 2},
        {"order", [](Structure* a, Structure*) { StructureSetOrder(a, ORDER_VARIABLE); }, 1},
        {"length", [](Structure* a, Structure* b) { StructureSetLength(a, 4, nullptr, LENGTH_BYTE); }, 2},
        {"length unit",
         [](Structure* a, Structure* b) {
             StructureSetLength(a, 4, nullptr, LENGTH_BYTE);
             StructureSetLength(b, 4, nullptr, LENGTH_BIT);
         },
         2},
        {"same length",
         [](Structure* a, Structure* b) {
             StructureSetLength(a, 4, nullptr, LENGTH_BYTE);
             StructureSetLength(b, 4, nullptr, LENGTH_BYTE);
         },
         0},
        {"repeat min text",
         [](Structure* a, Structure* b) {
             StructureSetRepeatMin(a, 0, text("n").get());
             StructureSetRepeatMin(b, 0, text("m").get());
         },
         2},
        {"repeat min text against none",
         [](Structure* a, Structure*) { StructureSetRepeatMin(a, 0, text("n").get()); }, 2},
        {"repeat max text",
         [](Structure* a, Structure* b) {
             StructureSetRepeatMax(a, 0, text("n").get());
             StructureSetRepeatMax(b, 0, text("m").get());
         },
         2},
        {"value expression",
         [](Structure* a, Structure* b) {
             StructureSetValueExpression(a, text("x").get());
             StructureSetValueExpression(b, text("y").get());
         },
         2},
        {"value expression against none",
         [](Structure* a, Structure*) { StructureSetValueExpression(a, text("x").get()); }, 2},
        {"element property",
         [](Structure* a, Structure*) {
             StructureElementSetLength(elementAt(a, 1), 9, nullptr, LENGTH_BYTE);
         },
         2},
        {"element description",
         [](Structure* a, Structure*) { StructureElementSetDescription(elementAt(a, 0), text("e").get()); },
         1},
        {"element missing", [](Structure*, Structure* b) { StructureDeleteElementAtIndex(b, 1); }, 1},
        {"element renamed",
         [](Structure*, Structure* b) { StructureElementSetName(elementAt(b, 0), text("z").get()); }, 1},
    };
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        // Both structures start out alike, x with 1 byte and y with 2, and are rebuilt for each
        // case, so the result comes from the one change made to them.
        StructurePtr a = structureWith(grammar.get(), "S", {"x", "y"});
        StructurePtr b = structureWith(grammar.get(), "S", {"x", "y"});
        c.change(a.get(), b.get());
        const int result = StructureCompare(a.get(), b.get());
        if (c.expected == 2) {
            EXPECT_NE(result, 0) << c.what;
        } else {
            EXPECT_EQ(result, c.expected) << c.what;
        }
    }
}

// The repeat count elements are compared by id and not by content. Both are an "n" of 1 byte, but
// as separate elements they have different ids and count as a difference.
TEST(StructureInherit, CompareWeighsTheRepeatCountElements)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr a = structureWith(grammar.get(), "S", {"n"});
    StructurePtr b = structureWith(grammar.get(), "S", {"n"});
    ASSERT_EQ(StructureSetRepeatCountElement(a.get(), elementAt(a.get(), 0)), RC_SUCCESS);
    // Only one of them has one: nothing to weigh.
    EXPECT_EQ(StructureCompare(a.get(), b.get()), 0);
    ASSERT_EQ(StructureSetRepeatCountElement(b.get(), elementAt(b.get(), 0)), RC_SUCCESS);
    // Both have one, of different ids.
    EXPECT_NE(StructureCompare(a.get(), b.get()), 0);
    EXPECT_NE(StructureCompare(b.get(), a.get()), 0);
    // Now both structures name the very same element, the one in a, so the ids agree and the
    // result is 0 again. The element does not have to lie in the structure that refers to it.
    ASSERT_EQ(StructureSetRepeatCountElement(b.get(), elementAt(a.get(), 0)), RC_SUCCESS);
    EXPECT_EQ(StructureCompare(a.get(), b.get()), 0);
}

// ---- Structures that hold themselves ----

TEST(StructureInherit, StructureHoldingItselfIsRefused)
{
    // N holds a structure element that has no structure of its own and stands for N through its parent
    // element, N's own element: deriving from it, or taking N's elements over, would go on for ever. It is
    // refused as soon as the derivation comes back to N, not only at the nesting bound.
    using Operation = std::function<RC(Grammar*, Structure * n, StructureElement * e)>;
    struct Case {
        const char* what;
        Operation operation;
    };
    const Case cases[] = {
        {"derive from the element",
         [](Grammar*, Structure*, StructureElement* e) {
             StructureElement* derived = nullptr;
             const RC rc = StructureElementCreateDerived(&derived, e);
             // The derived element may have been given out even though the call failed. It must be
             // destroyed before the grammar goes, and the return code is kept for the check in the
             // loop.
             if (derived != nullptr) {
                 EXPECT_EQ(StructureElementDestroy(derived), RC_SUCCESS);
             }
             return rc;
         }},
        {"extend with re-derive",
         [](Grammar* grammar, Structure* n, StructureElement*) {
             // The new structure is local to the operation, so it is released on return and leaves
             // nothing behind that the later checks of N or the destruction of the grammar could
             // meet.
             StructurePtr extending = newStructure(grammar, "M");
             return StructureSetParent(extending.get(), n, true);
         }},
        {"take over",
         [](Grammar* grammar, Structure* n, StructureElement*) {
             StructurePtr extending = newStructure(grammar, "M");
             // Linking without re-deriving succeeds, because no element is looked at yet. The loop
             // comes to light when the elements are taken over, and the error must then come from
             // that call. The take-over also accepts a null out when the answer is not wanted.
             EXPECT_EQ(StructureSetParent(extending.get(), n, false), RC_SUCCESS);
             return StructureQueryElementInherited(extending.get(), nullptr, ELEMENT_NONE, nullptr);
         }},
    };
    bytes_test::TraceLines trace;
    for (const Case& c : cases) {
        FreeWatch watch;
        // The grammar is a raw pointer so that the test can destroy it itself and look at the
        // result. The inner block releases the structure and element handles before that happens.
        Grammar* grammar = nullptr;
        ASSERT_EQ(GrammarCreate(&grammar, nullptr, true, "test", nullptr), RC_SUCCESS);
        watch.watch(grammar);
        {
            StructurePtr n = newStructure(grammar, "N");
            ASSERT_EQ(GrammarAddNode(grammar, n.get()), RC_SUCCESS);
            ElementPtr e = newStructureElement();
            // The link comes first and the append second: e has no structure, so N answers for it
            // through N's own element. Once e lies inside N, the loop is closed, as the check of
            // structureOf confirms.
            ASSERT_EQ(StructureElementSetParent(e.get(), ownElementOf(n.get()), false), RC_SUCCESS);
            append(n.get(), e.get());
            ASSERT_EQ(structureOf(e.get()), n.get());
            // The trace is shared by the cases, so it is emptied right before the operation.
            // Otherwise the message of an earlier case could satisfy the check.
            trace.clear();
            EXPECT_EQ(c.operation(grammar, n.get(), e.get()), RC_OUT_OF_RANGE) << c.what;
            EXPECT_TRUE(trace.contains("Structure derives from itself through its elements")) << c.what;
            EXPECT_FALSE(trace.contains("Structures nested deeper than 1000 levels")) << c.what;
            // N is as it was, and the next operation starts from the top again.
            EXPECT_EQ(countOf(n.get()), 1) << c.what;
            EXPECT_EQ(elementAt(n.get(), 0), e.get()) << c.what;
            EXPECT_EQ(parentOf(e.get()), ownElementOf(n.get())) << c.what;
            // An unrelated structure must still be derivable after the refusal. This would fail if
            // the record of structures being derived, or the depth reached, were left standing
            // when the operation gave up.
            StructurePtr plain = structureWith(grammar, "plain", {"x"});
            StructurePtr extending = newStructure(grammar, "ok");
            EXPECT_EQ(StructureSetParent(extending.get(), plain.get(), true), RC_SUCCESS) << c.what;
            EXPECT_EQ(namesIn(extending.get()), Lines({"x"})) << c.what;
        }
        ASSERT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS);
        EXPECT_EQ(watch.tagAtFree(grammar), "FRED") << c.what;
    }
}

TEST(StructureInherit, DeepestNestingAllowedCopiesAndComparesEqual)
{
    // s0 holds s1, which holds s2, ... down to s1000: as deep as structures may be nested.
    GrammarPtr grammar = newGrammar();
    std::vector<StructurePtr> chain;
    chain.push_back(newStructure(grammar.get(), "s0"));
    // The loop adds one structure per level to s0, so the chain has 1001 structures and s0
    // contains 1000 levels. One more would go past the bound.
    for (int i = 1; i <= STRUCTURE_MAX_DEPTH; ++i) {
        chain.push_back(newStructure(grammar.get(), ("s" + std::to_string(i)).c_str()));
        ASSERT_EQ(StructureAppendElement(chain[i - 1].get(), ownElementOf(chain[i].get()), nullptr),
                  RC_SUCCESS)
            << i;
    }
    // The innermost structure alone gets a binary element. A copy that stopped before the last
    // level would lack "x".
    fillWith(chain.back().get(), {"x"});
    Structure* outer = chain.front().get();

    EXPECT_EQ(StructureCompare(outer, outer), 0);
    Structure* made = nullptr;
    EXPECT_EQ(StructureCopy(&made, outer, "copy"), RC_SUCCESS);
    StructurePtr copy(made);
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_EQ(StructureCompare(outer, copy.get()), 0);
    EXPECT_EQ(StructureCompare(copy.get(), outer), 0);
    Structure* innermost = copy.get();
    // Each step goes one level down, 1000 steps from s0 to s1000. The count of steps has to end
    // the loop, because s1000 also has exactly one element, and that is a binary one which holds
    // no structure.
    for (int i = 0; i < STRUCTURE_MAX_DEPTH && innermost != nullptr && countOf(innermost) == 1; ++i)
        innermost = structureOf(elementAt(innermost, 0));
    ASSERT_NE(innermost, nullptr);
    EXPECT_EQ(nameOf(innermost), "s1000");
    EXPECT_EQ(namesIn(innermost), Lines({"x"}));

    copy.reset();
    // The handles are dropped from s1000 back to s0. Leaving this to the vector would leave the
    // order open, since the standard does not fix the order in which its elements are destroyed.
    while (!chain.empty())
        chain.pop_back();
}

// ---- Lifetimes ----

TEST(StructureInherit, ReleasedInheritanceGraphLeavesNothing)
{
    FreeWatch watch;
    Grammar* grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr, true, "test", nullptr), RC_SUCCESS);
    watch.watch(grammar);
    // The addresses are kept as plain void pointers beyond the life of the objects. They serve as
    // keys for the watch and are not followed.
    std::vector<const void*> records;
    {
        StructurePtr inner = structureWith(grammar, "I", {"x", "y"});
        StructurePtr a = structureWith(grammar, "A", {"a1", "a2"});
        append(a.get(), ownElementOf(inner.get()));
        StructurePtr b = newStructure(grammar, "B");
        ASSERT_EQ(StructureSetParent(b.get(), a.get(), true), RC_SUCCESS);
        fillWith(b.get(), {"b1"});
        StructurePtr c = newStructure(grammar, "C");
        ASSERT_EQ(StructureSetParent(c.get(), b.get(), true), RC_SUCCESS);
        for (Structure* top : {a.get(), b.get(), c.get()})
            ASSERT_EQ(GrammarAddNode(grammar, top), RC_SUCCESS);
        ASSERT_EQ(namesIn(c.get()), Lines({"a1", "a2", "I", "b1"}));

        // C's structure element derives from B's, which derives from A's.
        StructureElement* derived = elementNamed(c.get(), "I");
        ASSERT_NE(derived, nullptr);
        Structure* derivedStructure = structureOf(derived);
        ASSERT_NE(derivedStructure, nullptr);
        ASSERT_NE(parentOf(derivedStructure), nullptr);
        // Two steps lead from C's nested structure to the original: the first is the structure B
        // derived, the second is inner itself. C thus derives from its direct parent and does not
        // skip to the origin.
        EXPECT_EQ(parentOf(parentOf(derivedStructure)), inner.get());
        EXPECT_EQ(namesIn(derivedStructure), Lines({"x", "y"}));

        Structure* made = nullptr;
        ASSERT_EQ(StructureCopy(&made, c.get(), "copy"), RC_SUCCESS);
        StructurePtr copy(made);
        // Two elements are held outside any structure: a copy of C's nested element and a fresh
        // one derived from inner. They have no enclosing structure that would release them, so the
        // test's handles alone decide when they go.
        StructureElement* elementCopy = nullptr;
        ASSERT_EQ(StructureElementCopy(&elementCopy, derived), RC_SUCCESS);
        ElementPtr heldCopy(elementCopy);
        StructureElement* fresh = nullptr;
        ASSERT_EQ(StructureElementCreateDerived(&fresh, ownElementOf(inner.get())), RC_SUCCESS);
        ElementPtr heldFresh(fresh);
        EXPECT_EQ(parentOf(structureOf(fresh)), inner.get());
        EXPECT_EQ(namesIn(structureOf(fresh)), Lines({"x", "y"}));

        // B leaves A while C still extends B, so the middle of the chain is cut before anything is
        // released. B keeps its own b1 and loses what it had from A. The release at the end then
        // has to cope with this state.
        ASSERT_EQ(StructureSetParent(b.get(), nullptr, true), RC_SUCCESS);
        EXPECT_EQ(namesIn(b.get()), Lines({"b1"}));

        // An element that holds a structure of its own (derived or copied) takes it along when it goes.
        Structure* const copiedStructure = structureOf(elementCopy);
        Structure* const freshStructure = structureOf(fresh);
        for (const void* record :
             {static_cast<const void*>(copiedStructure), static_cast<const void*>(elementCopy),
              static_cast<const void*>(freshStructure), static_cast<const void*>(fresh)})
            watch.watch(record);
        heldCopy.reset();
        heldFresh.reset();
        EXPECT_EQ(watch.tagAtFree(copiedStructure), "FRED");
        EXPECT_EQ(watch.tagAtFree(freshStructure), "FRED");
        EXPECT_TRUE(watch.freed(elementCopy));
        EXPECT_TRUE(watch.freed(fresh));

        // The originals, the copy and C's nested structure are registered while they are still in
        // use. They are checked after the handles at the end of the block and the grammar itself
        // are gone, since the grammar was also given A, B and C as nodes.
        records = {inner.get(), a.get(), b.get(), c.get(), made, derivedStructure};
        for (const void* record : records)
            watch.watch(record);
    }
    ASSERT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS);
    // The index in the message tells which record survived, in the order of the list above: 0 is
    // the inner structure, 4 the copy and 5 C's nested structure.
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_TRUE(watch.freed(records[i])) << i;
    EXPECT_EQ(watch.tagAtFree(grammar), "FRED");
}

} // namespace
