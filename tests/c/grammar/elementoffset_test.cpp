// Offset and structure-reference elements: their defaults, the properties they take from parent elements of
// either kind, the setters and what they announce, the limits of the offset's length, the additional offset
// and the value expression (a text that fails changes nothing), changing kinds, copying and comparing, and
// the referenced structure, held so that structures referring to each other still go with their grammar.
#include "c/elementoffset.h"

#include "c/elementkind.h"
#include "c/elementstructref.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/twgrammar.h"

#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

// Creates an element of the given kind and hands it to a smart pointer. A null name passes a null
// string, which the structure reference tests need, since a reference takes its structure's name
// only when it has none itself. The result is checked with EXPECT, so after a failed creation the
// helper still returns and the test goes on.
ElementPtr newElement(STRUCTURE_ELEMENT_TYPE kind, const char* name, bool defaults = false)
{
    StructureElement* element = nullptr;
    StringPtr string = name != nullptr ? text(name) : nullptr;
    EXPECT_EQ(StructureElementCreate(&element, kind, string.get(), defaults), RC_SUCCESS);
    return ElementPtr(element);
}

ElementPtr newOffset(const char* name, bool defaults = false)
{
    return newElement(ELEMENT_OFFSET, name, defaults);
}

// Gives a live reference into the element's record. Writing through it bypasses the setters, so
// nothing is announced. Structure references keep their data in the same member, so this serves
// both kinds. Fetch it again after a change of kind instead of keeping the reference.
OffsetKindData& offsetData(StructureElement* element)
{
    return StructureElementQueryKindData(element)->offset;
}

void setParent(StructureElement* element, StructureElement* parent)
{
    EXPECT_EQ(StructureElementSetParent(element, parent, false), RC_SUCCESS);
}

// Starts from binary, a display no caller expects as the answer, so a query that succeeds without
// writing its result still fails the test.
NUMBER_DISPLAY_TYPE displayOf(StructureElement* element)
{
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_BINARY;
    EXPECT_EQ(StructureElementOffsetQueryDisplay(element, &display), RC_SUCCESS);
    return display;
}

// Starts from a byte order no caller expects, for the same reason as the display helper.
ENDIAN_TYPE endiannessOf(StructureElement* element)
{
    ENDIAN_TYPE endianness = ENDIAN_UNKNOWN;
    EXPECT_EQ(StructureElementOffsetQueryEndianess(element, &endianness), RC_SUCCESS);
    return endianness;
}

// Starts from false because the default answer is true. A true result therefore proves that the
// query wrote it.
bool followsNull(StructureElement* element)
{
    bool follow = false;
    EXPECT_EQ(StructureElementOffsetQueryFollowNullReference(element, &follow), RC_SUCCESS);
    return follow;
}

Structure* referencedStructureOf(StructureElement* element)
{
    Structure* structure = nullptr;
    EXPECT_EQ(StructureElementOffsetQueryReferencedStructure(element, &structure), RC_SUCCESS);
    return structure;
}

std::string referencedNameOf(StructureElement* element)
{
    TarnString* name = nullptr;
    EXPECT_EQ(StructureElementOffsetQueryReferencedStructureName(element, &name), RC_SUCCESS);
    return utf8Of(name);
}

// Starts from the element itself, so that for an existing element a null answer must have been
// written by the query. An offset can be relative to itself, but no test asks this helper about
// one that is.
StructureElement* relativeToOf(StructureElement* element)
{
    StructureElement* relativeTo = element;
    EXPECT_EQ(StructureElementOffsetQueryRelativeTo(element, &relativeTo), RC_SUCCESS);
    return relativeTo;
}

// Preset to the element itself, as in relativeToOf, to tell a written null from an untouched
// output.
StructureElement* referencedSizeOf(StructureElement* element)
{
    StructureElement* size = element;
    EXPECT_EQ(StructureElementOffsetQueryReferencedSize(element, &size), RC_SUCCESS);
    return size;
}

Expression* valueExpressionOf(StructureElement* element)
{
    Expression* expression = nullptr;
    EXPECT_EQ(StructureElementOffsetQueryValueExpression(element, &expression), RC_SUCCESS);
    return expression;
}

// "8B", "0b other + 4", with "*" when it is set, as the additional offset answers.
std::string additionalOf(StructureElement* element, bool followParent = true)
{
    const LENGTH_DATA* additional = nullptr;
    // With followParent the answer may be a parent's record, without it the element's own. An
    // unset own record still comes back as a record, printed as "0B" without the star.
    EXPECT_EQ(StructureElementOffsetQueryAdditionalOffset(element, &additional, followParent), RC_SUCCESS);
    if (additional == nullptr)
        return "null";
    // Text and parsed expression go together: a record has both or neither. Checking it here
    // covers each test that reads an additional offset through this helper.
    EXPECT_EQ(additional->expressionText != nullptr, additional->expression != nullptr);
    return lengthText(additional->value, additional->unit, additional->expressionText) +
           (additional->isSet ? "*" : "");
}

// The own length record as "4B*" (value, unit, set).
std::string ownLengthOf(const LENGTH_DATA& length)
{
    // Reads the record it is given and looks at no parent, so a missing star means that this
    // element itself has no length set.
    return lengthText(length.value, length.unit, length.expressionText) + (length.isSet ? "*" : "");
}

// Calls the offset kind's own function directly with the element's data and a null second
// argument. It does not look at the element's kind, so pass offsets only.
bool isEditable(StructureElement* element)
{
    bool editable = false;
    EXPECT_EQ(ElementKindOffset.isEditable(StructureElementQueryKindData(element), nullptr, &editable),
              RC_SUCCESS);
    return editable;
}

// Starts from -1, so that an expected count of 0 cannot come from a query that wrote nothing.
int32_t referrersOf(StructureElement* element)
{
    int32_t count = -1;
    EXPECT_EQ(StructureElementQueryReferrerCount(element, &count), RC_SUCCESS);
    return count;
}

STRUCTURE_ELEMENT_TYPE kindOf(StructureElement* element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(element, &kind), RC_SUCCESS);
    return kind;
}

// What the offset data holds, field by field.
std::string fingerprintOf(StructureElement* element)
{
    // Values are printed together with their set flags, and pointers as addresses. An expression
    // replaced by another of the same text therefore changes the fingerprint too. The stored
    // structure name is not part of it.
    const OffsetKindData& d = offsetData(element);
    char line[256];
    // The output is cut to the buffer if it grows too long. For a new offset without defaults the
    // line begins "0B|0B|", followed by the stored hex display and a 0 for its flag.
    snprintf(line, sizeof line, "%s|%s|%u%d|%d%d|%u%d|%p|%p|%p|%p%d", ownLengthOf(d.length).c_str(),
             ownLengthOf(d.additional).c_str(), d.display, d.displayIsSet, d.followNull, d.followNullIsSet,
             d.endianness, d.endiannessIsSet, static_cast<void*>(d.structure),
             static_cast<void*>(d.relativeTo), static_cast<void*>(d.referencedSize),
             static_cast<void*>(d.valueExpression), d.valueExpressionPresent);
    return line;
}

// The events of one change through an element in a structure of an observed grammar.
Lines announced(uint32_t elementChange, uint32_t structureChange)
{
    // The events nest: grammar, structure and element hear of the change on the way down before it
    // happens, then in reverse order afterwards. For 3 and 39 that is the grammar's event for 39,
    // S+39, E+3, E-3, S-39 and the grammar's closing event. The grammar and the structure share
    // one number, the element has its own.
    const std::string e = std::to_string(elementChange);
    const std::string s = std::to_string(structureChange);
    return {grammarEvent(structureChange, true), "S+" + s, "E+" + e, "E-" + e, "S-" + s,
            grammarEvent(structureChange, false)};
}

// ---- Kinds and defaults ----

TEST(ElementOffset, KindsAreInTheTable)
{
    // The table is indexed by the kind's value minus one, so a kind's value and its slot must
    // change together.
    EXPECT_EQ(ElementKindTable[ELEMENT_OFFSET - 1], &ElementKindOffset);
    EXPECT_EQ(ElementKindTable[ELEMENT_STRUCTURE_REF - 1], &ElementKindStructRef);
    EXPECT_EQ(ElementKindOffset.map, nullptr);
    // A structure reference has no init function, which goes with the empty start that the next
    // test checks even when defaults are asked for.
    EXPECT_EQ(ElementKindStructRef.init, nullptr);
    EXPECT_EQ(ElementKindStructRef.map, nullptr);
    EXPECT_EQ(ElementKindStructRef.isEditable, StructureElementDefaultIsEditable);
}

// Compares an offset made without defaults to one made with them. Most stored values agree and the
// flags differ, so the test reads both the queries and the raw record.
TEST(ElementOffset, NewOffsetIsOneHexByteFollowingNullReferencesInItsStructuresByteOrder)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    ASSERT_EQ(StructureSetDefaultEndianness(structure.get(), ENDIAN_LITTLE), RC_SUCCESS);
    for (const bool defaults : {false, true}) {
        ElementPtr element = newOffset(defaults ? "with" : "without", defaults);
        EXPECT_EQ(lengthTextOf(element.get()), defaults ? "1B" : "0B") << defaults;
        EXPECT_EQ(offsetData(element.get()).length.isSet, defaults);
        // The query goes by the flag and not by the stored value: without defaults it answers "not
        // set" although hex is stored, as the next check shows.
        EXPECT_EQ(displayOf(element.get()), defaults ? NUMBER_DISPLAY_HEX : NUMBER_DISPLAY_NOT_SET);
        EXPECT_EQ(offsetData(element.get()).display, NUMBER_DISPLAY_HEX) << "hex is stored, set or not";
        EXPECT_TRUE(followsNull(element.get()));
        // Following null references is the answer in both cases. Only the flag tells a default the
        // element owns from the fallback of a query that found nothing set.
        EXPECT_EQ(offsetData(element.get()).followNullIsSet, defaults);
        // Asked before the append on purpose. The same element answers big-endian here and
        // little-endian once it is in the structure, with nothing set on it in between, so the
        // byte order is looked up at each query.
        EXPECT_EQ(endiannessOf(element.get()), ENDIAN_BIG) << "a loose element reads big-endian";
        append(structure.get(), element.get());
        EXPECT_EQ(endiannessOf(element.get()), ENDIAN_LITTLE) << defaults;
        EXPECT_TRUE(isEditable(element.get()));
    }
    // A structure reference starts empty.
    ElementPtr reference = newElement(ELEMENT_STRUCTURE_REF, "r", true);
    // Defaults were requested for this reference, yet display and length stay unset.
    EXPECT_EQ(offsetData(reference.get()).display, NUMBER_DISPLAY_NOT_SET);
    EXPECT_FALSE(offsetData(reference.get()).length.isSet);
    EXPECT_EQ(referencedStructureOf(reference.get()), nullptr);
}

// ---- Inheritance ----

TEST(ElementOffset, EndiannessFallsBackToTheStructureOfTheChainsLastElement)
{
    // The byte order is searched from the element up through its parents, and the first one set
    // wins. If none is set, the default of the structure holding the last element reached decides,
    // which need not be the structure of the element asked.
    GrammarPtr grammar = newGrammar();
    StructurePtr little = newStructure(grammar.get(), "little");
    StructurePtr dynamic = newStructure(grammar.get(), "dynamic");
    StructurePtr plain = newStructure(grammar.get(), "plain");
    ASSERT_EQ(StructureSetDefaultEndianness(little.get(), ENDIAN_LITTLE), RC_SUCCESS);
    ASSERT_EQ(StructureSetDefaultEndianness(dynamic.get(), ENDIAN_DYNAMIC), RC_SUCCESS);
    ElementPtr parent = newOffset("p");
    ElementPtr child = newOffset("c");
    ElementPtr binary = newBinary("b");
    ElementPtr afterBinary = newOffset("a");
    append(little.get(), parent.get());
    append(little.get(), binary.get());
    append(dynamic.get(), child.get());
    append(dynamic.get(), afterBinary.get());
    // Parent and child sit in structures of different byte order on purpose, so the answer reveals
    // whose structure was asked.
    setParent(child.get(), parent.get());
    setParent(afterBinary.get(), binary.get());

    EXPECT_EQ(endiannessOf(child.get()), ENDIAN_LITTLE) << "the parent's structure, not the child's";
    // The binary element sits in the little-endian structure. An answer of little would mean that
    // the search had stepped into it. Instead the offset itself is the last of the chain, and its
    // own structure answers dynamic.
    EXPECT_EQ(endiannessOf(afterBinary.get()), ENDIAN_DYNAMIC) << "the chain ends at the binary element";
    // Set only after the fallback was checked, because from here on the parent's own value hides
    // the structure's default.
    ASSERT_EQ(StructureElementOffsetSetEndianess(parent.get(), ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(endiannessOf(child.get()), ENDIAN_BIG) << "the parent's own";
    ASSERT_EQ(StructureElementOffsetSetEndianess(child.get(), ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(endiannessOf(child.get()), ENDIAN_LITTLE);
    // A structure that sets no byte order answers big.
    ElementPtr inPlain = newOffset("q");
    append(plain.get(), inPlain.get());
    EXPECT_EQ(endiannessOf(inPlain.get()), ENDIAN_BIG);
}

// Builds two chains below one parent that has each property set: one through a structure
// reference, which passes the values on, and one through a binary element, which cuts them off.
// The same queries are then put to the end of both chains.
TEST(ElementOffset, UnsetPropertiesComeFromParentsOfEitherKindUntilAnotherKind)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr target = newStructure(grammar.get(), "target");
    ElementPtr relative = newBinary("relative");
    ElementPtr size = newBinary("size");
    ElementPtr parent = newOffset("p");
    ASSERT_EQ(StructureElementOffsetSetDisplay(parent.get(), NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetFollowNullReference(parent.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetEndianess(parent.get(), ENDIAN_LITTLE), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetAdditionalOffset(parent.get(), 6, nullptr, LENGTH_BYTE), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(parent.get(), relative.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetReferencedSize(parent.get(), size.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(parent.get(), target.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetValueExpression(parent.get(), text("relative + 1").get()), RC_SUCCESS);
    // Kept to compare addresses later: a child answers with the parent's very expression, not with
    // a copy of it.
    Expression* parentExpression = valueExpressionOf(parent.get());
    ASSERT_NE(parentExpression, nullptr);

    // A structure reference shares the offset's data, so it passes the properties on.
    ElementPtr middle = newElement(ELEMENT_STRUCTURE_REF, "m");
    ElementPtr child = newOffset("c");
    // This makes the chain p, m, c. The reference m sets nothing itself, so what c answers must
    // have come through it from p.
    setParent(middle.get(), parent.get());
    setParent(child.get(), middle.get());
    ElementPtr binary = newBinary("b");
    ElementPtr cut = newOffset("x");
    // This makes the chain p, b, x. The same parent stands at the top, so differing answers of x
    // come from the binary element in between.
    setParent(binary.get(), parent.get());
    setParent(cut.get(), binary.get());

    EXPECT_EQ(displayOf(child.get()), NUMBER_DISPLAY_DECIMAL);
    EXPECT_FALSE(followsNull(child.get()));
    EXPECT_EQ(endiannessOf(child.get()), ENDIAN_LITTLE);
    EXPECT_EQ(additionalOf(child.get()), "6B*");
    // Without following parents the answer is the child's own record, with neither the 6 nor the
    // star.
    EXPECT_EQ(additionalOf(child.get(), false), "0B") << "its own, not set";
    EXPECT_EQ(relativeToOf(child.get()), relative.get());
    EXPECT_EQ(referencedSizeOf(child.get()), size.get());
    EXPECT_EQ(referencedStructureOf(child.get()), target.get());
    EXPECT_EQ(referencedNameOf(child.get()), "target");
    EXPECT_EQ(valueExpressionOf(child.get()), parentExpression);
    EXPECT_TRUE(isEditable(child.get())) << "only an own value expression makes it read-only";
    EXPECT_FALSE(isEditable(parent.get()));

    // From here on the cut element answers as if it had no parent: the fallbacks of the queries,
    // not the values of p.
    EXPECT_EQ(displayOf(cut.get()), NUMBER_DISPLAY_NOT_SET);
    EXPECT_TRUE(followsNull(cut.get()));
    EXPECT_EQ(endiannessOf(cut.get()), ENDIAN_BIG);
    EXPECT_EQ(additionalOf(cut.get()), "0B");
    EXPECT_EQ(relativeToOf(cut.get()), nullptr);
    EXPECT_EQ(referencedSizeOf(cut.get()), nullptr);
    EXPECT_EQ(referencedStructureOf(cut.get()), nullptr);
    EXPECT_EQ(referencedNameOf(cut.get()), "<none>");
    EXPECT_EQ(valueExpressionOf(cut.get()), nullptr);

    using Test = RC (*)(StructureElement*, bool*);
    struct Case {
        const char* what;
        Test test;
        bool parent, child, cut, loose;
    };
    // The columns are parent, child, cut and loose. For the first three properties, "inherited"
    // needs a parent of either kind that has the value set, so it is true for the child alone. The
    // byte order has a fallback outside the chain, so there being unset is enough, and the cut and
    // the loose element answer true as well.
    const Case cases[] = {
        {"display", StructureElementOffsetQueryDisplayIsInherited, false, true, false, false},
        {"follow null", StructureElementOffsetQueryFollowNullReferenceIsInherited, false, true, false, false},
        {"value expression", StructureElementOffsetQueryValueExpressionIsInherited, false, true, false,
         false},
        // Whatever is not set is the structure's byte order, parent or not.
        {"endianness", StructureElementOffsetQueryEndianessIsInherited, false, true, true, true},
    };
    ElementPtr loose = newOffset("l");
    for (const Case& c : cases) {
        const std::pair<StructureElement*, bool> expected[] = {
            {parent.get(), c.parent}, {child.get(), c.child}, {cut.get(), c.cut}, {loose.get(), c.loose}};
        for (const auto& e : expected) {
            // Preset to the opposite of the expected answer, so a query that leaves its output
            // untouched fails.
            bool inherited = !e.second;
            EXPECT_EQ(c.test(e.first, &inherited), RC_SUCCESS) << c.what;
            EXPECT_EQ(inherited, e.second) << c.what << " of " << nameOf(e.first);
        }
    }
}

// Goes through the sources of the name in rising precedence, all asked through a nameless child:
// nothing at all, then the parent's stored name, then the name of the structure the parent is
// linked to.
TEST(ElementOffset, ReferencedStructureNameIsTheLinkedOnesElseTheStoredOneElseTheParents)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr linked = newStructure(grammar.get(), "linked");
    StructurePtr nameless = newStructure(grammar.get());
    ElementPtr parent = newOffset("p");
    ElementPtr child = newElement(ELEMENT_STRUCTURE_REF, nullptr);
    setParent(child.get(), parent.get());
    EXPECT_EQ(referencedNameOf(child.get()), "<none>");

    TarnString* stored = nullptr;
    ASSERT_EQ(StringCreateCopy(&stored, text("stored").get()), RC_SUCCESS);
    // Written straight into the record. The raw copy has no smart pointer of its own, because the
    // element takes it over and a second owner would release it twice.
    offsetData(parent.get()).structureName = stored; // released with the element
    EXPECT_EQ(referencedNameOf(child.get()), "stored");
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(parent.get(), linked.get()), RC_SUCCESS);
    EXPECT_EQ(referencedNameOf(child.get()), "linked");
    // A structure without a name leaves the stored one.
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(parent.get(), nameless.get()), RC_SUCCESS);
    // Linking a structure does not overwrite the stored name: it was hidden while "linked"
    // answered and shows again now that the linked structure has no name to give.
    EXPECT_EQ(referencedNameOf(child.get()), "stored");

    // A structure reference without a name of its own bears its structure's.
    ASSERT_EQ(StructureElementStructRefSetStructure(child.get(), linked.get()), RC_SUCCESS);
    Structure* structure = nullptr;
    EXPECT_EQ(StructureElementStructRefQueryStructure(child.get(), &structure), RC_SUCCESS);
    EXPECT_EQ(structure, linked.get());
    // This works because the child was created with a null name. Its own link now also comes
    // before the nameless structure that its parent refers to.
    EXPECT_EQ(nameOf(child.get()), "linked");
}

// ---- Setters ----

TEST(ElementOffset, SettersAnnounceTheirChangesAndSkipWhatIsAlreadyOwn)
{
    using Call = std::function<RC(StructureElement*, StructureElement * other, Structure * structure)>;
    // One setter call and the event numbers it announces on the element and on the structure. The
    // last field tells whether repeating the call with the same value announces again.
    struct Case {
        const char* what;
        Call call;
        uint32_t elementChange;
        uint32_t structureChange;
        bool secondNotifies;
    };
    // Enumerated values, flags and references are compared with what the element already owns, so
    // a repeat is silent. Additional offset, value expression and length announce again even when
    // the same number or text is passed.
    const Case cases[] = {
        {"display",
         [](StructureElement* e, StructureElement*, Structure*) {
             return StructureElementOffsetSetDisplay(e, NUMBER_DISPLAY_DECIMAL);
         },
         3, 39, false},
        {"endianness",
         [](StructureElement* e, StructureElement*, Structure*) {
             return StructureElementOffsetSetEndianess(e, ENDIAN_LITTLE);
         },
         13, 40, false},
        {"follow null",
         [](StructureElement* e, StructureElement*, Structure*) {
             // True is also the answer while nothing is set, yet the first call announces:
             // becoming the element's own value counts as a change. The repeat is silent because
             // by then the value is owned.
             return StructureElementOffsetSetFollowNullReference(e, true);
         },
         15, 40, false},
        {"additional",
         [](StructureElement* e, StructureElement*, Structure*) {
             return StructureElementOffsetSetAdditionalOffset(e, 4, nullptr, LENGTH_BYTE);
         },
         5, 40, true},
        {"referenced size",
         [](StructureElement* e, StructureElement* o, Structure*) {
             return StructureElementOffsetSetReferencedSize(e, o);
         },
         43, 40, false},
        {"relative to",
         [](StructureElement* e, StructureElement* o, Structure*) {
             return StructureElementOffsetSetRelativeTo(e, o);
         },
         45, 40, false},
        {"referenced structure",
         [](StructureElement* e, StructureElement*, Structure* s) {
             return StructureElementOffsetSetReferencedStructure(e, s);
         },
         44, 40, false},
        {"value expression",
         [](StructureElement* e, StructureElement*, Structure*) {
             return StructureElementOffsetSetValueExpression(e, text("o + 1").get());
         },
         49, 40, true},
        {"length",
         [](StructureElement* e, StructureElement*, Structure*) {
             return StructureElementOffsetSetLength(e, 4, nullptr, LENGTH_BYTE);
         },
         16, 40, true},
    };
    // Builds a new grammar, elements and event recorder for each case, so neither values, vetoes
    // nor events of one setter reach the next.
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get(), "s");
        StructurePtr referenced = newStructure(grammar.get(), "r");
        ElementPtr element = newOffset("e");
        ElementPtr other = newBinary("o");
        // The element must be in the structure, and the structure made for the grammar, or the
        // change would have nowhere to travel up to and only the element's events would appear.
        append(structure.get(), element.get());
        append(structure.get(), other.get());
        Events events;
        // Observing starts after the setup, so the appends above are not among the recorded
        // events.
        events.observe(grammar.get());
        events.observe(structure.get());
        events.observe(element.get());
        const Lines notified = announced(c.elementChange, c.structureChange);
        EXPECT_EQ(c.call(element.get(), other.get(), referenced.get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(events.take(), notified) << c.what;
        EXPECT_EQ(c.call(element.get(), other.get(), referenced.get()), RC_SUCCESS) << c.what;
        // The recorder was emptied by the take before, so what it holds now comes from the second
        // call alone.
        EXPECT_EQ(events.take(), c.secondNotifies ? notified : Lines()) << c.what;
        // A veto before the change stores nothing and lets go of what the change would have held.
        ElementPtr vetoed = newOffset("v");
        append(structure.get(), vetoed.get());
        // A label of its own keeps this element's events apart from the first one's, so the veto
        // below matches "V+" and the number, for instance "V+3" for the display.
        events.observe(vetoed.get(), "V");
        events.veto("V+" + std::to_string(c.elementChange), RC_CANCELED);
        // Taken just before the call, because the count need not be 0: in the referenced size and
        // relative to cases the first element already refers to the other one. A cancelled setter
        // must bring the count back to this value.
        const int32_t referrers = referrersOf(other.get());
        const std::string before = fingerprintOf(vetoed.get());
        EXPECT_EQ(c.call(vetoed.get(), other.get(), referenced.get()), RC_CANCELED) << c.what;
        EXPECT_EQ(referrersOf(other.get()), referrers) << c.what;
        // Compares values, flags and pointers at once, so a setter that stores something or marks
        // it as set before it asks the observers fails here.
        EXPECT_EQ(fingerprintOf(vetoed.get()), before) << c.what;
    }
}

// A display set over a stored 0 is taken without an event, unlike the display of a new offset,
// which already stores hex and announces its first change. The byte order is not silent in this
// way: the test of the setters hears little-endian being set on a new offset.
TEST(ElementOffset, EnumeratedValuesOverAStoredZeroAreFirstAssignmentsNobodyHears)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    // A structure reference stores display 0; a new offset stores endianness 0.
    ElementPtr reference = newElement(ELEMENT_STRUCTURE_REF, "r");
    ElementPtr offset = newOffset("o");
    append(structure.get(), reference.get());
    append(structure.get(), offset.get());
    Events events;
    events.observe(structure.get());
    events.observe(reference.get());
    events.observe(offset.get());
    EXPECT_EQ(StructureElementOffsetSetDisplay(reference.get(), NUMBER_DISPLAY_OCTAL), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    // The silent assignment did take effect: observers were not told, but the value is stored and
    // answered as set.
    EXPECT_EQ(displayOf(reference.get()), NUMBER_DISPLAY_OCTAL);
    EXPECT_EQ(StructureElementOffsetSetDisplay(reference.get(), NUMBER_DISPLAY_BINARY), RC_SUCCESS);
    // The second value replaces a stored octal and is announced in full. The grammar is not
    // observed here, so its two events are missing from the list.
    EXPECT_EQ(events.take(), Lines({"S+39", "E+3", "E-3", "S-39"}));

    // The byte order equal to the stored one is no change, set or not.
    EXPECT_EQ(StructureElementOffsetSetEndianess(offset.get(), ENDIAN_UNDEFINED), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    bool inherited = false;
    EXPECT_EQ(StructureElementOffsetQueryEndianessIsInherited(offset.get(), &inherited), RC_SUCCESS);
    EXPECT_TRUE(inherited);
}

// Covers three groups that treat a foreign element differently: setters refuse it, value queries
// succeed with fallbacks, and the inheritance queries answer false. A null element gets an error
// from the first and the last group, but fallbacks from the value queries.
TEST(ElementOffset, OtherKindsAreRefusedByEverySetterAndAnswerDefaults)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    ElementPtr other = newBinary("o", 2);
    using Call = std::function<RC(StructureElement*)>;
    // The lambdas that capture do so by reference, so the structure and the other element must
    // outlive the loop that calls them.
    const std::pair<const char*, Call> setters[] = {
        {"display",
         [](StructureElement* e) { return StructureElementOffsetSetDisplay(e, NUMBER_DISPLAY_OCTAL); }},
        {"endianness",
         [](StructureElement* e) { return StructureElementOffsetSetEndianess(e, ENDIAN_LITTLE); }},
        {"follow null",
         [](StructureElement* e) { return StructureElementOffsetSetFollowNullReference(e, false); }},
        {"additional",
         [](StructureElement* e) {
             return StructureElementOffsetSetAdditionalOffset(e, 1, nullptr, LENGTH_BIT);
         }},
        {"referenced size",
         [&](StructureElement* e) { return StructureElementOffsetSetReferencedSize(e, other.get()); }},
        {"relative to",
         [&](StructureElement* e) { return StructureElementOffsetSetRelativeTo(e, other.get()); }},
        {"referenced structure",
         [&](StructureElement* e) {
             return StructureElementOffsetSetReferencedStructure(e, structure.get());
         }},
        {"structure",
         [&](StructureElement* e) { return StructureElementStructRefSetStructure(e, structure.get()); }},
        {"value expression",
         [](StructureElement* e) { return StructureElementOffsetSetValueExpression(e, text("1").get()); }},
        {"length",
         [](StructureElement* e) { return StructureElementOffsetSetLength(e, 3, nullptr, LENGTH_BYTE); }},
    };
    ElementPtr binary = newBinary("b", 5);
    append(structure.get(), binary.get());
    Events events;
    events.observe(structure.get());
    events.observe(binary.get());
    for (const auto& setter : setters) {
        // A missing element and one of the wrong kind give different errors, and in neither case
        // may an event go out, as the check after them shows.
        EXPECT_EQ(setter.second(nullptr), RC_INVALID_PARAMETER) << setter.first;
        EXPECT_EQ(setter.second(binary.get()), RC_INVALID_CONTEXT) << setter.first;
        EXPECT_EQ(events.take(), Lines()) << setter.first;
    }
    // The refused length setter asked for 3 bytes. The 5 from the creation shows that it did not
    // write into the binary element's record.
    EXPECT_EQ(lengthTextOf(binary.get()), "5B");
    // A setter must check the kind before it takes hold of its argument, or drop it again on
    // refusal. A leftover reference would show here as a count above 0.
    EXPECT_EQ(referrersOf(other.get()), 0);

    // The cast gives both list entries one type, without which the list of the loop cannot be
    // deduced. The helpers expect success, so passing null to these queries is valid.
    for (StructureElement* element : {static_cast<StructureElement*>(nullptr), binary.get()}) {
        EXPECT_EQ(displayOf(element), NUMBER_DISPLAY_NOT_SET);
        EXPECT_EQ(endiannessOf(element), ENDIAN_BIG);
        EXPECT_TRUE(followsNull(element));
        EXPECT_EQ(additionalOf(element), "0B");
        EXPECT_EQ(additionalOf(element, false), "0B");
        EXPECT_EQ(relativeToOf(element), nullptr);
        EXPECT_EQ(referencedSizeOf(element), nullptr);
        EXPECT_EQ(referencedStructureOf(element), nullptr);
        EXPECT_EQ(referencedNameOf(element), "<none>");
        EXPECT_EQ(valueExpressionOf(element), nullptr);
        int64_t value = 7;
        // The output starts as a real string, so a null afterwards must have been written. The
        // query must overwrite the pointer without destroying the string: the second pointer keeps
        // the address, and the test destroys the string itself.
        TarnString* kept = text("x").release();
        TarnString* const sentinel = kept;
        Expression* expression = nullptr;
        // Starts from bits, so the byte unit of the fallback is seen to be written, as is the 0
        // over the 7 above.
        LENGTH_UNIT unit = LENGTH_BIT;
        EXPECT_EQ(StructureElementOffsetQueryLength(element, &value, &kept, &expression, &unit), RC_SUCCESS);
        StringDestroy(sentinel);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(kept, nullptr);
        EXPECT_EQ(unit, LENGTH_BYTE);
    }
    using Test = RC (*)(StructureElement*, bool*);
    for (const Test test : {StructureElementOffsetQueryDisplayIsInherited,
                            StructureElementOffsetQueryFollowNullReferenceIsInherited,
                            StructureElementOffsetQueryValueExpressionIsInherited,
                            StructureElementOffsetQueryEndianessIsInherited}) {
        bool inherited = true;
        // Unlike the value queries above, these refuse a null element.
        EXPECT_EQ(test(nullptr, &inherited), RC_INVALID_PARAMETER);
        EXPECT_EQ(test(binary.get(), &inherited), RC_SUCCESS);
        // This holds for the byte order as well. An unset offset calls it inherited, but a binary
        // element has no such property to inherit.
        EXPECT_FALSE(inherited);
    }
}

// The limit applies to the bare count and is not converted between units: 16 bytes become 8 bytes,
// and 32 bits become 8 bits, not 4 bytes. Both 0 and -5 are raised to 1.
TEST(ElementOffset, LengthIsLimitedToOneToEightWhateverTheUnit)
{
    struct Case {
        int64_t value;
        const char* text;
        LENGTH_UNIT unit;
        std::string expected;
        bool keepsExpression;
    };
    // The last case shows the exception: a text that names an element is kept as an expression,
    // and its value stays 0 instead of being raised to 1, as the 0 without a text is.
    const Case cases[] = {
        {16, nullptr, LENGTH_BYTE, "8B", false}, {0, nullptr, LENGTH_BYTE, "1B", false},
        {32, nullptr, LENGTH_BIT, "8b", false},  {-5, nullptr, LENGTH_BYTE, "1B", false},
        {3, nullptr, LENGTH_BYTE, "3B", false},  {0, "size * 2", LENGTH_BYTE, "0B size * 2", true},
    };
    for (const Case& c : cases) {
        ElementPtr element = newOffset("o", true);
        StringPtr string = c.text != nullptr ? text(c.text) : nullptr;
        EXPECT_EQ(StructureElementOffsetSetLength(element.get(), c.value, string.get(), c.unit), RC_SUCCESS);
        // The outputs start from a value and a unit that no case expects, so results the query did
        // not write are noticed.
        int64_t value = -99;
        TarnString* kept = nullptr;
        Expression* expression = nullptr;
        LENGTH_UNIT unit = LENGTH_UNSPECIFIED;
        EXPECT_EQ(StructureElementOffsetQueryLength(element.get(), &value, &kept, &expression, &unit),
                  RC_SUCCESS);
        EXPECT_EQ(lengthText(value, unit, kept), c.expected) << c.value;
        EXPECT_EQ(expression != nullptr, c.keepsExpression) << c.value;
    }
}

// Unlike the length, the additional offset has no limits: 12 bits and -3 bytes are stored as
// given. A record set to 0 still counts as set, hence the star in "0B*".
TEST(ElementOffset, AdditionalOffsetFromNumbersAndTexts)
{
    struct Step {
        int64_t value;
        const char* text;
        LENGTH_UNIT unit;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string expected;
    };
    // A text goes before the number passed with it: 99 together with "4 + 4" gives 8, and the
    // constant text is dropped once evaluated. "other + 4" cannot be reduced to a number, so it is
    // kept beside a value of 0.
    const Case cases[] = {
        {"a number", {{12, nullptr, LENGTH_BIT}}, "12b*"},
        {"0 is no offset", {{0, nullptr, LENGTH_BYTE}}, "0B*"},
        {"a negative number", {{-3, nullptr, LENGTH_BYTE}}, "-3B*"},
        {"a constant text is evaluated", {{99, "4 + 4", LENGTH_BYTE}}, "8B*"},
        {"a constant text of 0 stays 0", {{0, "2 - 2", LENGTH_BYTE}}, "0B*"},
        {"a text naming an element is kept", {{0, "other + 4", LENGTH_BYTE}}, "0B other + 4*"},
        {"unspecified unit keeps the unit",
         {{5, nullptr, LENGTH_BIT}, {7, nullptr, LENGTH_UNSPECIFIED}},
         "7b*"},
        {"a number drops a kept text", {{0, "other", LENGTH_BYTE}, {3, nullptr, LENGTH_BYTE}}, "3B*"},
    };
    for (const Case& c : cases) {
        ElementPtr element = newOffset("o");
        // The steps run on one element, so a later step meets what the earlier one left. With 5
        // bits followed by 7 in an unspecified unit, the count is replaced and the bits remain.
        for (const Step& step : c.steps) {
            StringPtr string = step.text != nullptr ? text(step.text) : nullptr;
            EXPECT_EQ(
                StructureElementOffsetSetAdditionalOffset(element.get(), step.value, string.get(), step.unit),
                RC_SUCCESS)
                << c.what;
        }
        // Reads the element's own record without asking parents, so the result stems from the
        // steps alone.
        EXPECT_EQ(additionalOf(element.get(), false), c.expected) << c.what;
    }
}

// Sets a valid expression in both places first. With nothing stored there would be no way to tell
// a failed call that left the old value from one that cleared it.
TEST(ElementOffset, TextsThatFailToParseAnnounceAndChangeNothing)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    ElementPtr element = newOffset("o");
    append(structure.get(), element.get());
    ASSERT_EQ(
        StructureElementOffsetSetAdditionalOffset(element.get(), 0, text("other + 4").get(), LENGTH_BIT),
        RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetValueExpression(element.get(), text("other * 2").get()), RC_SUCCESS);
    Expression* expression = valueExpressionOf(element.get());
    ASSERT_NE(expression, nullptr);
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    events.observe(element.get());

    // Parsing must come before the events and before the old expression is let go. The exact error
    // is left open and only success is ruled out.
    EXPECT_NE(StructureElementOffsetSetAdditionalOffset(element.get(), 0, text("4 +").get(), LENGTH_BYTE),
              RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    // The failed call asked for bytes, but the record still says bits, so not even the unit was
    // taken over.
    EXPECT_EQ(additionalOf(element.get()), "0b other + 4*");

    EXPECT_NE(StructureElementOffsetSetValueExpression(element.get(), text("4 *").get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    // The same address as before means that the old expression was kept, not released and rebuilt
    // from its text.
    EXPECT_EQ(valueExpressionOf(element.get()), expression);
    // The element still has its own value expression, so it stays read-only after the failed call.
    EXPECT_FALSE(isEditable(element.get()));
}

TEST(ElementOffset, ValueExpressionMakesTheOffsetReadOnlyUntilCleared)
{
    ElementPtr element = newOffset("o");
    // Both ways of clearing run on the same element, so the second round also shows that an
    // expression can be set again after it was cleared.
    for (const char* clear : {"", static_cast<const char*>(nullptr)}) {
        ASSERT_EQ(StructureElementOffsetSetValueExpression(element.get(), text("other * 2").get()),
                  RC_SUCCESS);
        Expression* own = valueExpressionOf(element.get());
        EXPECT_NE(own, nullptr);
        Expression* common = nullptr;
        EXPECT_EQ(StructureElementQueryValueExpression(element.get(), &common), RC_SUCCESS);
        // The query common to the element kinds must give the same object as the offset's own
        // query, not a second parse of the text.
        EXPECT_EQ(common, own);
        EXPECT_FALSE(isEditable(element.get()));
        StringPtr string = clear != nullptr ? text(clear) : nullptr;
        ASSERT_EQ(StructureElementOffsetSetValueExpression(element.get(), string.get()), RC_SUCCESS);
        EXPECT_EQ(valueExpressionOf(element.get()), nullptr);
        // The flag is stored apart from the pointer and has to be cleared with it, or the record
        // would claim an expression it no longer has.
        EXPECT_FALSE(offsetData(element.get()).valueExpressionPresent);
        EXPECT_TRUE(isEditable(element.get()));
    }
}

// References are counted singly, not by the element that makes them: one offset using a for both
// purposes counts as 2. Replacing a reference lets go of the old element and takes hold of the new
// one.
TEST(ElementOffset, ElementReferencesAreCountedAndLetGo)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr first = newStructure(grammar.get(), "first");
    StructurePtr second = newStructure(grammar.get(), "second");
    ElementPtr a = newBinary("a");
    ElementPtr b = newBinary("b");
    ElementPtr element = newOffset("o");
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(element.get(), a.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetReferencedSize(element.get(), a.get()), RC_SUCCESS);
    EXPECT_EQ(referrersOf(a.get()), 2);
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(element.get(), b.get()), RC_SUCCESS);
    EXPECT_EQ(referrersOf(a.get()), 1);
    EXPECT_EQ(referrersOf(b.get()), 1);
    // Passing null is the way to clear a reference. The last count on a is given back here, while
    // b keeps its one from the relative to setting.
    ASSERT_EQ(StructureElementOffsetSetReferencedSize(element.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(referrersOf(a.get()), 0);
    EXPECT_EQ(referencedSizeOf(element.get()), nullptr);

    // Setting none after a structure announces it, before and after.
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(element.get(), first.get()), RC_SUCCESS);
    // A structure is replaced by another before observing starts, so the clearing below has to let
    // go of the second one.
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(element.get(), second.get()), RC_SUCCESS);
    Events events;
    events.observe(element.get());
    EXPECT_EQ(StructureElementOffsetSetReferencedStructure(element.get(), nullptr), RC_SUCCESS);
    // Only the element is observed, and it is in no structure, so its two events are the whole
    // list.
    EXPECT_EQ(events.take(), Lines({"E+44", "E-44"}));
    EXPECT_EQ(referencedStructureOf(element.get()), nullptr);
    EXPECT_EQ(StructureElementOffsetSetReferencedStructure(element.get(), nullptr), RC_SUCCESS);
    // Clearing what is already empty is no change and stays silent.
    EXPECT_EQ(events.take(), Lines());

    // The element's end lets go of what it refers to.
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(element.get(), first.get()), RC_SUCCESS);
    // Nothing else holds this element, since it was not appended to a structure, so the reset ends
    // it and gives back its count on b. The test's own pointer keeps b alive for the check.
    element.reset();
    EXPECT_EQ(referrersOf(b.get()), 0);
}

// ---- Kinds, copies, comparisons ----

TEST(ElementOffset, ChangingKindKeepsTheLengthAndANumbersDisplay)
{
    // The values serve as indexes into the array of kinds further down, so the order here and
    // there must match.
    enum From { NUMBER, BINARY, STRING };
    struct Case {
        const char* what;
        From from;
        LENGTH_DATA length; // value, unit, set
        NUMBER_DISPLAY_TYPE display;
        STRUCTURE_ELEMENT_TYPE to;
        std::string expectedLength;
        NUMBER_DISPLAY_TYPE expectedDisplay;
    };
    // Starts from an empty record, so the length has no text or expression and the tested change
    // of kind concerns numbers only.
    const auto length = [](int64_t value, LENGTH_UNIT unit, bool set) {
        LENGTH_DATA data = {};
        data.value = value;
        data.unit = unit;
        data.isSet = set;
        return data;
    };
    const NUMBER_DISPLAY_TYPE hex = NUMBER_DISPLAY_HEX;
    const NUMBER_DISPLAY_TYPE none = NUMBER_DISPLAY_NOT_SET;
    // Lengths end up in bytes without being converted: 32 bits become 8 bytes through the limit of
    // 8, and the string's 20 bits become 20 bytes. Set counts from numbers and binaries are
    // limited to one to eight, so -1 gives 1, while a string's count passes unlimited. An unset
    // number or binary length becomes 1, whatever count was stored, and stays unset.
    const Case cases[] = {
        {"4-byte number", NUMBER, length(4, LENGTH_BYTE, true), NUMBER_DISPLAY_OCTAL, ELEMENT_OFFSET, "4B*",
         NUMBER_DISPLAY_OCTAL},
        {"32-bit number", NUMBER, length(32, LENGTH_BIT, true), NUMBER_DISPLAY_DECIMAL, ELEMENT_OFFSET, "8B*",
         NUMBER_DISPLAY_DECIMAL},
        {"number without length", NUMBER, length(4, LENGTH_BIT, false), none, ELEMENT_OFFSET, "1B", none},
        {"16-byte binary", BINARY, length(16, LENGTH_BYTE, true), none, ELEMENT_OFFSET, "8B*", hex},
        {"binary of what remains", BINARY, length(-1, LENGTH_BYTE, true), none, ELEMENT_OFFSET, "1B*", hex},
        {"binary without length", BINARY, length(0, LENGTH_BIT, false), none, ELEMENT_OFFSET, "1B", hex},
        {"string", STRING, length(20, LENGTH_BIT, true), none, ELEMENT_OFFSET, "20B*", hex},
        {"number to reference", NUMBER, length(2, LENGTH_BYTE, true), NUMBER_DISPLAY_BINARY,
         ELEMENT_STRUCTURE_REF, "2B*", NUMBER_DISPLAY_BINARY},
        {"binary to reference", BINARY, length(12, LENGTH_BYTE, true), none, ELEMENT_STRUCTURE_REF, "8B*",
         none},
        {"string to reference", STRING, length(20, LENGTH_BYTE, false), none, ELEMENT_STRUCTURE_REF, "20B",
         none},
    };
    for (const Case& c : cases) {
        static const STRUCTURE_ELEMENT_TYPE kinds[] = {ELEMENT_NUMBER, ELEMENT_BINARY, ELEMENT_STRING};
        ElementPtr element = newElement(kinds[c.from], "e");
        // Written directly into the record because some cases need a value stored but not marked
        // as set, such as 4 bits without the flag.
        ElementKindData* data = StructureElementQueryKindData(element.get());
        switch (c.from) {
        case NUMBER:
            data->number.length = c.length;
            data->number.display = c.display;
            data->number.displayIsSet = c.display != none;
            break;
        case BINARY:
            data->binary.length = c.length;
            break;
        case STRING:
            data->string.length = c.length;
            break;
        }
        ASSERT_EQ(StructureElementSetType(element.get(), c.to), RC_SUCCESS) << c.what;
        EXPECT_EQ(kindOf(element.get()), c.to);
        // Fetched anew after the change of kind, since the record is now to be read as offset data
        // and no longer as the old kind's.
        EXPECT_EQ(ownLengthOf(offsetData(element.get()).length), c.expectedLength) << c.what;
        EXPECT_EQ(offsetData(element.get()).display, c.expectedDisplay) << c.what;
        // Hex given to a former binary or string is stored but not marked as its own. The flag
        // survives only if a number had its display set.
        EXPECT_EQ(offsetData(element.get()).displayIsSet, c.from == NUMBER && c.display != none) << c.what;
    }
}

// The two kinds share one layout of data, so a change between them has nothing to convert and must
// neither drop nor renew a reference.
TEST(ElementOffset, OffsetsAndStructureReferencesTurnIntoEachOtherKeepingEverything)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr target = newStructure(grammar.get(), "target");
    ElementPtr relative = newBinary("relative");
    ElementPtr element = newElement(ELEMENT_STRUCTURE_REF, "r");
    ASSERT_EQ(StructureElementStructRefSetStructure(element.get(), target.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(element.get(), relative.get()), RC_SUCCESS);
    // Starting from a reference, this goes to offset, back to reference and to offset again, so
    // both directions are covered and one is repeated on data that has already been through a
    // change.
    for (const STRUCTURE_ELEMENT_TYPE kind : {ELEMENT_OFFSET, ELEMENT_STRUCTURE_REF, ELEMENT_OFFSET}) {
        ASSERT_EQ(StructureElementSetType(element.get(), kind), RC_SUCCESS);
        EXPECT_EQ(kindOf(element.get()), kind);
        EXPECT_EQ(referencedStructureOf(element.get()), target.get());
        EXPECT_EQ(relativeToOf(element.get()), relative.get());
        // The count stays 1 throughout: a change that took the reference again would give 2, one
        // that let it go would give 0.
        EXPECT_EQ(referrersOf(relative.get()), 1);
    }
    // Another kind lets go of it all.
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_BINARY), RC_SUCCESS);
    // The test still holds the relative element, so the count can be read after the offset data is
    // gone.
    EXPECT_EQ(referrersOf(relative.get()), 0);
}

// Sets each property to something other than its default first, so one that is copied by mistake,
// or missed by mistake, can be told from a default.
TEST(ElementOffset, CopyTakesByteOrderLengthsAndTheStructureOnly)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr target = newStructure(grammar.get(), "target");
    ElementPtr relative = newBinary("relative");
    ElementPtr source = newOffset("o");
    ASSERT_EQ(StructureElementOffsetSetEndianess(source.get(), ENDIAN_LITTLE), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetLength(source.get(), 4, nullptr, LENGTH_BYTE), RC_SUCCESS);
    ASSERT_EQ(
        StructureElementOffsetSetAdditionalOffset(source.get(), 0, text("relative + 2").get(), LENGTH_BIT),
        RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(source.get(), target.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(source.get(), relative.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetReferencedSize(source.get(), relative.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetDisplay(source.get(), NUMBER_DISPLAY_OCTAL), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetFollowNullReference(source.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetValueExpression(source.get(), text("relative").get()), RC_SUCCESS);

    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCopy(&made, source.get()), RC_SUCCESS);
    ElementPtr copy(made);
    EXPECT_EQ(endiannessOf(copy.get()), ENDIAN_LITTLE);
    EXPECT_EQ(lengthTextOf(copy.get()), "4B");
    EXPECT_EQ(additionalOf(copy.get()), "0b relative + 2*");
    // The copy has the same text but an expression object of its own. Sharing one object would tie
    // the copy's expression to the lifetime of the source.
    EXPECT_NE(offsetData(copy.get()).additional.expression, offsetData(source.get()).additional.expression);
    EXPECT_EQ(referencedStructureOf(copy.get()), target.get());
    EXPECT_EQ(relativeToOf(copy.get()), nullptr);
    EXPECT_EQ(referencedSizeOf(copy.get()), nullptr);
    // The two are the source's relative to and referenced size. The source's additional offset and
    // value expression also name this element, but they add nothing to the count.
    EXPECT_EQ(referrersOf(relative.get()), 2) << "the source's two only";
    EXPECT_EQ(valueExpressionOf(copy.get()), nullptr);
    // The query answers hex only where the display is marked as set, as the test of the defaults
    // shows, so the copy was made with defaults and the source's octal was left behind.
    EXPECT_EQ(displayOf(copy.get()), NUMBER_DISPLAY_HEX) << "a copy's own default";
    EXPECT_TRUE(followsNull(copy.get()));

    // A structure reference's copy refers to the same structure.
    ElementPtr reference = newElement(ELEMENT_STRUCTURE_REF, nullptr);
    ASSERT_EQ(StructureElementStructRefSetStructure(reference.get(), target.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementCopy(&made, reference.get()), RC_SUCCESS);
    ElementPtr referenceCopy(made);
    EXPECT_EQ(referencedStructureOf(referenceCopy.get()), target.get());
    EXPECT_EQ(StructureElementCompare(reference.get(), referenceCopy.get()), 0);
}

// The comparison is not symmetric. A length, a byte order or a structure that only the second
// element has is not a difference, while a relative element held only by the second is.
TEST(ElementOffset, CompareFindsTheFirstDifference)
{
    GrammarPtr grammar = newGrammar();
    GrammarPtr otherGrammar = newGrammar();
    StructurePtr named = newStructure(grammar.get(), "named");
    // The same name in another grammar: a different object, so the case that finds the two equal
    // proves that structures are compared by name and not by address.
    StructurePtr sameName = newStructure(otherGrammar.get(), "named");
    StructurePtr otherName = newStructure(grammar.get(), "other");
    ElementPtr x = newBinary("x");
    ElementPtr y = newBinary("y");
    using Set = std::function<void(StructureElement*)>;
    // Each of these helpers returns a function that carries its argument by value, because it runs
    // only later, in the loop over the cases. The inner functions return nothing, which ASSERT
    // requires, and a failed ASSERT leaves just that function.
    const auto length = [](int64_t value) {
        return [value](StructureElement* e) {
            ASSERT_EQ(StructureElementOffsetSetLength(e, value, nullptr, LENGTH_BYTE), RC_SUCCESS);
        };
    };
    const auto endianness = [](ENDIAN_TYPE endian) {
        return [endian](StructureElement* e) {
            ASSERT_EQ(StructureElementOffsetSetEndianess(e, endian), RC_SUCCESS);
        };
    };
    const auto additional = [](int64_t value) {
        return [value](StructureElement* e) {
            ASSERT_EQ(StructureElementOffsetSetAdditionalOffset(e, value, nullptr, LENGTH_BYTE), RC_SUCCESS);
        };
    };
    const auto relativeTo = [](StructureElement* to) {
        return
            [to](StructureElement* e) { ASSERT_EQ(StructureElementOffsetSetRelativeTo(e, to), RC_SUCCESS); };
    };
    const auto size = [](StructureElement* to) {
        return [to](StructureElement* e) {
            ASSERT_EQ(StructureElementOffsetSetReferencedSize(e, to), RC_SUCCESS);
        };
    };
    const auto structure = [](Structure* s) {
        return [s](StructureElement* e) {
            ASSERT_EQ(StructureElementOffsetSetReferencedStructure(e, s), RC_SUCCESS);
        };
    };
    const Set nothing = [](StructureElement*) {};
    struct Case {
        const char* what;
        Set a, b;
        bool equal;
    };
    // Elements are compared by identity: x and y are different targets although both are plain
    // binary elements. An additional offset of 4 against none at all is a difference too.
    const Case cases[] = {
        {"nothing set", nothing, nothing, true},
        {"lengths", length(4), length(2), false},
        {"a length only the second sets", nothing, length(2), true},
        {"byte orders", endianness(ENDIAN_LITTLE), endianness(ENDIAN_BIG), false},
        {"a byte order only the second sets", nothing, endianness(ENDIAN_LITTLE), true},
        {"additional offsets", additional(4), nothing, false},
        {"relative to another element", relativeTo(x.get()), relativeTo(y.get()), false},
        {"relative to only in the second", nothing, relativeTo(y.get()), false},
        {"referenced sizes", size(x.get()), size(y.get()), false},
        {"structures of one name", structure(named.get()), structure(sameName.get()), true},
        {"structures of other names", structure(named.get()), structure(otherName.get()), false},
        {"a structure only the second holds", nothing, structure(named.get()), true},
    };
    for (const Case& c : cases) {
        // Both offsets have the same name, so the comparison of the whole elements below cannot
        // differ for a reason outside the offset data.
        ElementPtr a = newOffset("o");
        ElementPtr b = newOffset("o");
        c.a(a.get());
        c.b(b.get());
        const int compared = StructureElementOffsetCompare(StructureElementQueryKindData(a.get()),
                                                           StructureElementQueryKindData(b.get()), b.get());
        // Only zero or not zero is checked. The sign of a difference is left open, so do not rely
        // on an order.
        EXPECT_EQ(compared == 0, c.equal) << c.what;
        EXPECT_EQ(StructureElementCompare(a.get(), b.get()) == 0, c.equal) << c.what;
    }
    // Structure references without names of their own bear their structures' names.
    ElementPtr first = newElement(ELEMENT_STRUCTURE_REF, nullptr);
    ElementPtr second = newElement(ELEMENT_STRUCTURE_REF, nullptr);
    ASSERT_EQ(StructureElementStructRefSetStructure(first.get(), named.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementStructRefSetStructure(second.get(), sameName.get()), RC_SUCCESS);
    // Neither reference has a name, so both the names they bear and the structures they refer to
    // agree, although the structures belong to different grammars.
    EXPECT_EQ(StructureElementCompare(first.get(), second.get()), 0);
    ASSERT_EQ(StructureElementStructRefSetStructure(second.get(), otherName.get()), RC_SUCCESS);
    EXPECT_NE(StructureElementCompare(first.get(), second.get()), 0);
}

// ---- Lifetime ----

TEST(ElementOffset, StructuresReferringToThemselvesOrEachOtherGoWithTheirGrammar)
{
    // Builds a structure whose offset refers back to it, and two structures that refer to each
    // other. If such references kept the contents of a structure alive, the circles would hold
    // themselves and outlast the grammar.
    FreeWatch watch;
    // Taken out of its smart pointer because the test destroys the grammar itself and a second
    // release at the end of the scope must not follow.
    Grammar* grammar = newGrammar().release();
    std::vector<const void*> records;
    {
        StructurePtr self = newStructure(grammar, "self");
        StructurePtr a = newStructure(grammar, "a");
        StructurePtr b = newStructure(grammar, "b");
        for (Structure* structure : {self.get(), a.get(), b.get()}) {
            // Adding the structures to the grammar is what keeps them after the smart pointers of
            // this block are gone.
            ASSERT_EQ(GrammarAddNode(grammar, structure), RC_SUCCESS);
            // Only addresses are noted. They are kept without a hold on the records, so the list
            // does not influence when these are freed.
            records.push_back(structure);
        }
        ElementPtr offset = newOffset("here", true);
        ElementPtr toB = newElement(ELEMENT_STRUCTURE_REF, "toB");
        ElementPtr toA = newElement(ELEMENT_STRUCTURE_REF, "toA");
        append(self.get(), offset.get());
        append(a.get(), toB.get());
        append(b.get(), toA.get());
        ASSERT_EQ(StructureElementOffsetSetReferencedStructure(offset.get(), self.get()), RC_SUCCESS);
        ASSERT_EQ(StructureElementStructRefSetStructure(toB.get(), b.get()), RC_SUCCESS);
        ASSERT_EQ(StructureElementStructRefSetStructure(toA.get(), a.get()), RC_SUCCESS);
        for (StructureElement* element : {offset.get(), toB.get(), toA.get()})
            records.push_back(element);
    }
    // Watching starts once the block has ended, while the grammar still holds the records, and
    // before it is destroyed, so their release is sure to be seen.
    for (const void* record : records)
        watch.watch(record);
    // The grammar alone holds them now.
    for (const void* record : records) {
        // Rules out an early end: without this check, records freed along with the smart pointers
        // would pass for records freed by the grammar.
        EXPECT_FALSE(watch.freed(record));
    }
    ASSERT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS);
    for (const void* record : records) {
        // The structures and the elements in them must both be gone, so no reference in the
        // circles has kept its target.
        EXPECT_TRUE(watch.freed(record));
    }
}

// Offsets relative to themselves, to each other, and to the structure holding them: the references hold
// records, not their contents, so all goes with the grammar.
TEST(ElementOffset, ElementsReferringToThemselvesOrEachOtherGoWithTheirGrammar)
{
    // The same question for references between elements: one offset refers to itself twice, two
    // refer to each other, and one refers to the element of the structure that holds it.
    FreeWatch watch;
    Grammar* grammar = newGrammar().release();
    std::vector<const void*> records;
    {
        StructurePtr structure = newStructure(grammar, "s");
        ASSERT_EQ(GrammarAddNode(grammar, structure.get()), RC_SUCCESS);
        ElementPtr self = newOffset("self", true);
        ElementPtr first = newOffset("first", true);
        ElementPtr second = newOffset("second", true);
        ElementPtr outer = newOffset("outer", true);
        for (StructureElement* element : {self.get(), first.get(), second.get(), outer.get()}) {
            append(structure.get(), element);
            records.push_back(element);
        }
        // The structure's own element is watched apart from the structure, since the reference
        // from outer is to this element and could keep it alive alone.
        StructureElement* own = ownElementOf(structure.get());
        records.push_back(structure.get());
        records.push_back(own);
        ASSERT_EQ(StructureElementOffsetSetRelativeTo(self.get(), self.get()), RC_SUCCESS);
        // With the line before, the offset holds two references to itself. Both have to be given
        // back when its contents go, or its count would not reach zero.
        ASSERT_EQ(StructureElementOffsetSetReferencedSize(self.get(), self.get()), RC_SUCCESS);
        ASSERT_EQ(StructureElementOffsetSetRelativeTo(first.get(), second.get()), RC_SUCCESS);
        ASSERT_EQ(StructureElementOffsetSetRelativeTo(second.get(), first.get()), RC_SUCCESS);
        // This points from a contained element back up to its container, a circle through the
        // containment itself and not just through offset references.
        ASSERT_EQ(StructureElementOffsetSetRelativeTo(outer.get(), own), RC_SUCCESS);
    }
    for (const void* record : records)
        watch.watch(record);
    ASSERT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS);
    for (const void* record : records) {
        EXPECT_TRUE(watch.freed(record));
    }
}

} // namespace
