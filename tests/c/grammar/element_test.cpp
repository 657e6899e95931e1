// Elements: creation by kind, the kind table, names of kinds, inheritance from the parent element, the
// setters' notifications through the enclosing structure, names unique in a structure, lengths, and the
// three counts that decide when an element is emptied and when it is freed.
#include "c/element.h"

#include "c/elementbinary.h"
#include "c/elementkind.h"
#include "c/elementstructure.h"
#include "c/structure.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

// ---- Kinds ----

TEST(StructureElement, KindLookupFindsTheTablesRows)
{
    // Kinds are numbered from 1 and the table from 0, so kind k sits in row k - 1. A null row
    // marks a kind without a descriptor; the lookup must answer RC_NOT_FOUND for it, and the loop
    // moves on before reading through the null pointer.
    for (uint32_t kind = 1; kind <= ELEMENT_KIND_COUNT; ++kind) {
        const ElementKindDescriptor* row = ElementKindTable[kind - 1];
        const ElementKindDescriptor* found = nullptr;
        const RC rc = ElementKindLookup(kind, &found);
        if (row == nullptr) {
            EXPECT_EQ(rc, RC_NOT_FOUND) << kind;
            continue;
        }
        EXPECT_EQ(rc, RC_SUCCESS) << kind;
        EXPECT_EQ(found, row) << kind;
        EXPECT_EQ(row->kind, kind);
        // A row that exists must bring its own destroy function.
        EXPECT_NE(row->destroy, nullptr) << kind;
    }
    EXPECT_EQ(ElementKindTable[ELEMENT_BINARY - 1], &ElementKindBinary);
    EXPECT_EQ(ElementKindTable[ELEMENT_STRUCTURE - 1], &ElementKindStructure);
    // These lie outside the table on both sides. 0 is the delicate one: a lookup that subtracted 1
    // before checking the range would wrap around to 0xFFFFFFFF.
    for (const uint32_t kind : {0u, 10u, 0xFFFFFFFFu}) {
        const ElementKindDescriptor* found = &ElementKindBinary;
        EXPECT_EQ(ElementKindLookup(kind, &found), RC_NOT_FOUND) << kind;
    }
}

TEST(StructureElement, CreationNeedsABuiltKind)
{
    // The range runs one past each end of the named kinds 1 to 9. The lookup itself decides which
    // numbers count as built, so a kind that gains a table row moves to the success branch without
    // an edit here.
    for (uint32_t number = 0; number <= 10; ++number) {
        const STRUCTURE_ELEMENT_TYPE kind = static_cast<STRUCTURE_ELEMENT_TYPE>(number);
        const ElementKindDescriptor* descriptor = nullptr;
        const bool built = ElementKindLookup(number, &descriptor) == RC_SUCCESS;
        for (const bool internal : {false, true}) {
            StructureElement* element = nullptr;
            // The temporary string lives until the end of this statement, so the element needs its
            // own hold on the name: nameOf reads it further down, when the temporary is gone.
            const RC rc = internal ? StructureElementCreateInternal(&element, kind, text("n").get(), false)
                                   : StructureElementCreate(&element, kind, text("n").get(), false);
            if (!built) {
                // A refused creation leaves the out pointer null, so the loop can continue with
                // nothing to release.
                EXPECT_EQ(rc, RC_NOT_FOUND) << number;
                EXPECT_EQ(element, nullptr) << number;
                continue;
            }
            ASSERT_EQ(rc, RC_SUCCESS) << number;
            STRUCTURE_ELEMENT_TYPE answered = ELEMENT_NONE;
            EXPECT_EQ(StructureElementQueryType(element, &answered), RC_SUCCESS);
            EXPECT_EQ(answered, kind);
            // Starts at 1 so that a query which reports success without writing is caught; a new
            // element's id is 0.
            uint32_t id = 1;
            EXPECT_EQ(StructureElementQueryId(element, &id), RC_SUCCESS);
            EXPECT_EQ(id, 0u);
            // A structure element bears its structure's name, and it has none.
            EXPECT_EQ(nameOf(element), kind == ELEMENT_STRUCTURE ? "<none>" : "n") << number;
            // Each way of creating has its own counterpart: an internal creation is ended by
            // releasing the internal reference, a public one by destroying the handle. Swapping
            // them would take from a count that was not raised.
            EXPECT_EQ(internal ? StructureElementReleaseInternalReference(element)
                               : StructureElementDestroy(element),
                      RC_SUCCESS);
        }
    }
}

TEST(StructureElement, KindNamesForDisplayAndFiles)
{
    struct Case {
        uint32_t kind;
        const char* display;
        const char* file;
    };
    // Numbers outside 1 to 9 get a fallback text instead of null, so a caller can print the answer
    // unchecked. The file names are one lowercase word, as in "Grammar Ref" against "grammarref".
    const Case cases[] = {
        {0, "<unknown>", "unknown"},   {1, "Binary", "binary"},
        {2, "Custom", "custom"},       {3, "Grammar Ref", "grammarref"},
        {4, "Number", "number"},       {5, "Offset", "offset"},
        {6, "Script", "script"},       {7, "String", "string"},
        {8, "Structure", "structure"}, {9, "Structure Ref", "structureref"},
        {10, "<unknown>", "unknown"},  {1000, "<unknown>", "unknown"},
    };
    for (const Case& c : cases) {
        const STRUCTURE_ELEMENT_TYPE kind = static_cast<STRUCTURE_ELEMENT_TYPE>(c.kind);
        EXPECT_STREQ(StructureElementTypeName(kind, true), c.display) << c.kind;
        EXPECT_STREQ(StructureElementTypeName(kind, false), c.file) << c.kind;
    }
}

TEST(StructureElement, FixedValuesTypeFollowsTheKind)
{
    struct Case {
        STRUCTURE_ELEMENT_TYPE kind;
        SIGNED_TYPE signedType;
        VALUE_TYPE expected;
    };
    // The sign counts for numbers alone, and there anything but SIGNED_TYPE_YES means unsigned,
    // SIGNED_TYPE_NOT_SET included. An offset stays unsigned even with SIGNED_TYPE_YES, and the
    // last three rows have no fixed value type at all.
    const Case cases[] = {
        {ELEMENT_BINARY, SIGNED_TYPE_YES, VALUE_BINARY},
        {ELEMENT_NUMBER, SIGNED_TYPE_NO, VALUE_NUMBER_UNSIGNED},
        {ELEMENT_NUMBER, SIGNED_TYPE_NOT_SET, VALUE_NUMBER_UNSIGNED},
        {ELEMENT_NUMBER, SIGNED_TYPE_YES, VALUE_NUMBER_SIGNED},
        {ELEMENT_OFFSET, SIGNED_TYPE_YES, VALUE_NUMBER_UNSIGNED},
        {ELEMENT_STRING, SIGNED_TYPE_NO, VALUE_STRING},
        {ELEMENT_STRUCTURE, SIGNED_TYPE_NO, VALUE_NONE},
        {ELEMENT_CUSTOM, SIGNED_TYPE_NO, VALUE_NONE},
        {ELEMENT_NONE, SIGNED_TYPE_NO, VALUE_NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StructureElementTypeToValueType(c.kind, c.signedType), c.expected)
            << c.kind << " " << c.signedType;
}

TEST(StructureElement, SameTypeComparesKinds)
{
    ElementPtr a = newBinary("a");
    ElementPtr b = newBinary("b");
    StructureElement* structure = nullptr;
    ASSERT_EQ(StructureElementCreate(&structure, ELEMENT_STRUCTURE, nullptr, false), RC_SUCCESS);
    // Takes over the raw handle, which is then released at the end of the scope. It comes after
    // the ASSERT because a failed creation leaves nothing to own.
    ElementPtr owned(structure);
    bool same = false;
    EXPECT_EQ(StructureElementIsSameType(a.get(), b.get(), &same), RC_SUCCESS);
    EXPECT_TRUE(same);
    EXPECT_EQ(StructureElementIsSameType(a.get(), structure, &same), RC_SUCCESS);
    EXPECT_FALSE(same);
    // A missing element on either side is an error, not "different", so the flag is not looked at
    // after these calls.
    EXPECT_EQ(StructureElementIsSameType(a.get(), nullptr, &same), RC_INVALID_PARAMETER);
    EXPECT_EQ(StructureElementIsSameType(nullptr, a.get(), &same), RC_INVALID_PARAMETER);
}

// ---- Lengths ----

TEST(StructureElement, LengthsFromNumbersAndTexts)
{
    // One call of StructureElementSetLength. A null text leaves the number to decide.
    struct Step {
        int64_t value;
        const char* text;
        LENGTH_UNIT unit;
    };
    // The steps run in order on one element, and both expectations describe its state after the
    // last step.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string expected;
        bool keepsExpression;
    };
    // A text that evaluates without other elements is reduced to its number: "4*2" is stored as 8
    // and beats a value of 99 passed beside it. A result of 0 turns into -1, everything that
    // remains, whether it came as the number 0 or as "2-2". "other + 1" has no value yet, so the
    // number stays 0 and the expression is kept.
    const Case cases[] = {
        {"0 is everything that remains", {{0, nullptr, LENGTH_BYTE}}, "-1B", false},
        {"a number", {{12, nullptr, LENGTH_BIT}}, "12b", false},
        {"a constant text is evaluated", {{0, "4*2", LENGTH_BYTE}}, "8B", false},
        {"a text wins over the value", {{99, "4*2", LENGTH_BYTE}}, "8B", false},
        {"a constant text of 0 is everything that remains", {{0, "2-2", LENGTH_BYTE}}, "-1B", false},
        {"a text naming an element is kept", {{0, "other + 1", LENGTH_BYTE}}, "0B other + 1", true},
        {"unspecified unit keeps the unit",
         {{5, nullptr, LENGTH_BIT}, {7, nullptr, LENGTH_UNSPECIFIED}},
         "7b",
         false},
        {"a number drops a kept text", {{0, "other", LENGTH_BYTE}, {3, nullptr, LENGTH_BYTE}}, "3B", false},
    };
    for (const Case& c : cases) {
        ElementPtr element = newBinary("e");
        // A later step meets what the earlier one left: 5 bits followed by 7 with
        // LENGTH_UNSPECIFIED gives 7 bits, because the unit carries over.
        for (const Step& step : c.steps) {
            StringPtr string = step.text != nullptr ? text(step.text) : nullptr;
            EXPECT_EQ(StructureElementSetLength(element.get(), step.value, string.get(), step.unit),
                      RC_SUCCESS)
                << c.what;
        }
        EXPECT_EQ(lengthTextOf(element.get()), c.expected) << c.what;
        // The expression stays with the element: the test looks at the pointer and does not
        // destroy it, unlike the one handed out by StructureElementParseExpression further down.
        Expression* expression = nullptr;
        EXPECT_EQ(StructureElementQueryLengthExpression(element.get(), &expression), RC_SUCCESS);
        EXPECT_EQ(expression != nullptr, c.keepsExpression) << c.what;
    }
}

TEST(StructureElement, BinaryDefaultsMeanEverythingThatRemains)
{
    for (const bool defaults : {false, true}) {
        StructureElement* element = nullptr;
        ASSERT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, text("b").get(), defaults), RC_SUCCESS);
        ElementPtr owned(element);
        const LENGTH_DATA* own = nullptr;
        // With false as the last argument the query answers the element's own record even if it is
        // unset; with true it would turn to the parent element for an unset one.
        EXPECT_EQ(StructureElementQueryEffectiveLengthData(element, &own, false), RC_SUCCESS);
        ASSERT_NE(own, nullptr);
        // Being set and having a value are separate. With defaults the length is set to -1 byte;
        // without them it reads 0 bytes but counts as unset, which lets a parent element supply
        // it.
        EXPECT_EQ(own->isSet, defaults);
        EXPECT_EQ(lengthTextOf(element), defaults ? "-1B" : "0B");
    }
}

TEST(StructureElement, FailingLengthTextSendsAndChangesNothing)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr element = newBinary("e");
    append(structure.get(), element.get());
    // The starting state differs from the failing call in unit and expression, so a partial
    // overwrite would show: bits would become bytes, or the kept text would vanish.
    ASSERT_EQ(StructureElementSetLength(element.get(), 0, text("other + 1").get(), LENGTH_BIT), RC_SUCCESS);
    // Observers are attached after the setup, so the append and the first length leave no events
    // in the list.
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    events.observe(element.get());
    // "4 *" lacks its right operand and cannot be parsed. The text has to be parsed before the
    // first notice goes out; otherwise observers would hear of a change that does not follow.
    EXPECT_NE(StructureElementSetLength(element.get(), 0, text("4 *").get(), LENGTH_BYTE), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    EXPECT_EQ(lengthTextOf(element.get()), "0b other + 1");
    Expression* expression = nullptr;
    EXPECT_EQ(StructureElementQueryLengthExpression(element.get(), &expression), RC_SUCCESS);
    EXPECT_NE(expression, nullptr);
}

TEST(StructureElement, StructureElementsUseTheirStructuresLength)
{
    // Has to exist before the calls whose trace output is checked.
    bytes_test::TraceLines trace;
    StructureElement* loose = nullptr;
    ASSERT_EQ(StructureElementCreate(&loose, ELEMENT_STRUCTURE, nullptr, false), RC_SUCCESS);
    ElementPtr owned(loose);
    // Without a structure there is no record to write a length into. The setter still answers
    // RC_SUCCESS, and the trace line below is what tells that nothing was stored.
    EXPECT_EQ(StructureElementQueryOwnLengthData(loose), nullptr);
    EXPECT_EQ(StructureElementSetLength(loose, 4, nullptr, LENGTH_BYTE), RC_SUCCESS);
    EXPECT_TRUE(trace.contains("Error getting length data of element"));

    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    StructureElement* own = ownElementOf(structure.get());
    LENGTH_DATA* data = nullptr;
    EXPECT_EQ(StructureQueryLengthData(structure.get(), &data), RC_SUCCESS);
    // Both queries answer the same pointer: the record belongs to the structure, so a length set
    // through the element is read back through the structure.
    EXPECT_EQ(StructureElementQueryOwnLengthData(own), data);
    EXPECT_EQ(StructureElementSetLength(own, 5, nullptr, LENGTH_BIT), RC_SUCCESS);
    // Both start values differ from what was set, 5 and LENGTH_BIT, so the query must really write
    // them.
    int64_t value = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    EXPECT_EQ(StructureQueryLength(structure.get(), &value, nullptr, nullptr, &unit), RC_SUCCESS);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(unit, LENGTH_BIT);
}

TEST(StructureElement, LengthComesFromTheParentElementUntilSet)
{
    // The parent has 6 bits and the child's own length is unset, so the child reads "6b".
    ElementPtr parent = newBinary("p", 6, LENGTH_BIT);
    ElementPtr child = newBinary("c");
    ASSERT_EQ(StructureElementSetParent(child.get(), parent.get(), false), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(child.get()), "6b");
    const LENGTH_DATA* effective = nullptr;
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(child.get(), &effective, true), RC_SUCCESS);
    // The pointers are compared, not the contents: an inherited length is the parent's own record
    // and not a copy, so it must not be used longer than the parent keeps it.
    EXPECT_EQ(effective, StructureElementQueryOwnLengthData(parent.get()));
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(child.get(), &effective, false), RC_SUCCESS);
    EXPECT_EQ(effective, StructureElementQueryOwnLengthData(child.get()));
    // A null element is no error here. The answer is the shared empty record, so the caller can
    // read through the result without a null check.
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(nullptr, &effective, true), RC_SUCCESS);
    EXPECT_EQ(effective, &kLengthDataEmpty);

    // Once the child has a length of its own, the search stops there, and even the query that may
    // go up to the parent answers the child's record.
    ASSERT_EQ(StructureElementSetLength(child.get(), 2, nullptr, LENGTH_BYTE), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(child.get()), "2B");
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(child.get(), &effective, true), RC_SUCCESS);
    EXPECT_EQ(effective, StructureElementQueryOwnLengthData(child.get()));
}

TEST(StructureElement, ParsedExpressionsBelongToTheCaller)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr element = newBinary("e");
    // The first pass uses a loose element, the second the same element inside a structure. The
    // caller's duty is the same in both: the expression comes without text, and whoever asked for
    // it must destroy it.
    for (const bool inStructure : {false, true}) {
        if (inStructure)
            append(structure.get(), element.get());
        Expression* expression = nullptr;
        EXPECT_EQ(StructureElementParseExpression(element.get(), &expression), RC_SUCCESS);
        ASSERT_NE(expression, nullptr);
        EXPECT_EQ(ExpressionParse(expression, text("1 + 2").get()), RC_SUCCESS);
        EXPECT_EQ(ExpressionDestroy(expression), RC_SUCCESS);
    }
}

// ---- Inheritance ----

TEST(StructureElement, PropertiesComeFromTheParentElement)
{
    using Answer = std::function<std::string(StructureElement*)>;
    const Answer comment = [](StructureElement* e) {
        TarnString* string = nullptr;
        EXPECT_EQ(StructureElementQueryComment(e, &string), RC_SUCCESS);
        return utf8Of(string);
    };
    const Answer description = [](StructureElement* e) {
        TarnString* string = nullptr;
        EXPECT_EQ(StructureElementQueryDescription(e, &string), RC_SUCCESS);
        return utf8Of(string);
    };
    const Answer disabled = [](StructureElement* e) {
        bool flag = false;
        EXPECT_EQ(StructureElementQueryDisabled(e, &flag), RC_SUCCESS);
        return flag ? "true" : "false";
    };
    const Answer unused = [](StructureElement* e) {
        bool flag = false;
        EXPECT_EQ(StructureElementQueryUnused(e, &flag), RC_SUCCESS);
        return flag ? "true" : "false";
    };
    using Setup = std::function<void(StructureElement * child, StructureElement * parent)>;
    // The setup runs after child and parent are linked. Values given to the parent at that point
    // must still reach the child, so inheritance is resolved when the child is asked and not
    // copied while linking.
    struct Case {
        const char* what;
        Setup setup;
        Answer answer;
        std::string expected;
    };
    const Case cases[] = {
        {"comment none", [](StructureElement*, StructureElement*) {}, comment, "<none>"},
        {"comment from parent",
         [](StructureElement*, StructureElement* p) { StructureElementSetComment(p, text("pc").get()); },
         comment, "pc"},
        {"own comment",
         [](StructureElement* c, StructureElement* p) {
             StructureElementSetComment(p, text("pc").get());
             StructureElementSetComment(c, text("cc").get());
         },
         comment, "cc"},
        {"description from parent",
         [](StructureElement*, StructureElement* p) { StructureElementSetDescription(p, text("pd").get()); },
         description, "pd"},
        {"own description",
         [](StructureElement* c, StructureElement* p) {
             StructureElementSetDescription(p, text("pd").get());
             StructureElementSetDescription(c, text("cd").get());
         },
         description, "cd"},
        {"disabled default", [](StructureElement*, StructureElement*) {}, disabled, "false"},
        {"disabled parent disables",
         [](StructureElement* c, StructureElement* p) {
             // A disabled parent wins over the child's own false: for this flag a child can add to
             // what the parent says but not take it back. The unused flag below follows the other
             // rule.
             StructureElementSetDisabled(p, true);
             StructureElementSetDisabled(c, false);
         },
         disabled, "true"},
        {"own disabled", [](StructureElement* c, StructureElement*) { StructureElementSetDisabled(c, true); },
         disabled, "true"},
        {"own enabled over enabled parent",
         [](StructureElement* c, StructureElement* p) {
             // Enabling an element whose flag is unset changes nothing, as the notification table
             // below shows, so the flag is first raised to make the second call a real change.
             StructureElementSetDisabled(c, true);
             StructureElementSetDisabled(c, false);
             StructureElementSetDisabled(p, false);
         },
         disabled, "false"},
        {"unused default", [](StructureElement*, StructureElement*) {}, unused, "false"},
        {"unused from parent",
         [](StructureElement*, StructureElement* p) { StructureElementSetUnused(p, true); }, unused, "true"},
        {"own unused false over parent",
         [](StructureElement* c, StructureElement* p) {
             // Here the nearest setting decides: the child's own false beats the parent's true.
             // The child passes through true first, so that its false replaces a value that was
             // set.
             StructureElementSetUnused(p, true);
             StructureElementSetUnused(c, true);
             StructureElementSetUnused(c, false);
         },
         unused, "false"},
    };
    for (const Case& c : cases) {
        ElementPtr parent = newBinary("p");
        ElementPtr child = newBinary("c");
        ASSERT_EQ(StructureElementSetParent(child.get(), parent.get(), false), RC_SUCCESS);
        c.setup(child.get(), parent.get());
        EXPECT_EQ(c.answer(child.get()), c.expected) << c.what;
    }

    // Starting the flag at true shows that the last query writes its answer. It differs from its
    // three neighbours: with no element it succeeds and says false instead of refusing.
    TarnString* string = nullptr;
    bool flag = true;
    EXPECT_EQ(StructureElementQueryComment(nullptr, &string), RC_INVALID_PARAMETER);
    EXPECT_EQ(StructureElementQueryDescription(nullptr, &string), RC_INVALID_PARAMETER);
    EXPECT_EQ(StructureElementQueryDisabled(nullptr, &flag), RC_INVALID_PARAMETER);
    EXPECT_EQ(StructureElementQueryUnused(nullptr, &flag), RC_SUCCESS);
    EXPECT_FALSE(flag);
}

// ---- Setters and notification ----

TEST(StructureElement, SettersTellTheElementTheStructureAndTheGrammar)
{
    using Call = std::function<RC(StructureElement*, StructureElement * parent)>;
    // What the same call does when repeated with the same value: nothing is sent, the full round
    // is sent again, or the repeat is left out of the test.
    enum Second { SKIPS, NOTIFIES, NOT_CHECKED };
    // elementChange is the number the element's observer receives, structureChange the one that
    // the structure and the grammar receive for the same call.
    struct Case {
        const char* what;
        Call call;
        uint32_t elementChange;
        uint32_t structureChange;
        bool firstNotifies;
        Second second;
    };
    // The two flags compare before they act, so repeating them is silent. Comment, description,
    // length and parent notify again even for an equal value. The flags differ when unset: false
    // for disabled is already the state and sends nothing, while false for unused is sent.
    const Case cases[] = {
        {"comment",
         [](StructureElement* e, StructureElement*) {
             return StructureElementSetComment(e, text("c").get());
         },
         0, 6, true, NOTIFIES},
        {"no comment",
         [](StructureElement* e, StructureElement*) { return StructureElementSetComment(e, nullptr); }, 0, 6,
         true, NOTIFIES},
        {"description",
         [](StructureElement* e, StructureElement*) {
             return StructureElementSetDescription(e, text("d").get());
         },
         1, 39, true, NOTIFIES},
        {"disabled",
         [](StructureElement* e, StructureElement*) { return StructureElementSetDisabled(e, true); }, 2, 40,
         true, SKIPS},
        {"enabled over unset",
         [](StructureElement* e, StructureElement*) { return StructureElementSetDisabled(e, false); }, 2, 40,
         false, SKIPS},
        {"unused", [](StructureElement* e, StructureElement*) { return StructureElementSetUnused(e, true); },
         48, 40, true, SKIPS},
        // Made the element's own, so that it overrides a parent element's flag.
        {"used over unset",
         [](StructureElement* e, StructureElement*) { return StructureElementSetUnused(e, false); }, 48, 40,
         true, SKIPS},
        {"length",
         [](StructureElement* e, StructureElement*) {
             return StructureElementSetLength(e, 4, nullptr, LENGTH_BYTE);
         },
         16, 40, true, NOTIFIES},
        {"name",
         [](StructureElement* e, StructureElement*) { return StructureElementSetName(e, text("m").get()); },
         18, 39, true, NOT_CHECKED},
        {"parent",
         [](StructureElement* e, StructureElement* p) { return StructureElementSetParent(e, p, false); }, 21,
         40, true, NOTIFIES},
    };
    for (const Case& c : cases) {
        // Each case gets fresh objects, because the outcome of the first call depends on the
        // values being unset.
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        ElementPtr element = newBinary("e");
        ElementPtr parent = newBinary("p");
        append(structure.get(), element.get());
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        events.observe(element.get());
        const std::string e = std::to_string(c.elementChange);
        const std::string s = std::to_string(c.structureChange);
        // The notices nest like brackets: before the change from the grammar inwards to the
        // element, after it from the element outwards. For "disabled" that gives the grammar's
        // event for 40, S+40, E+2, E-2, S-40 and the grammar's event again, with plus for before
        // and minus for after.
        const Lines notified = {grammarEvent(c.structureChange, true), "S+" + s, "E+" + e, "E-" + e, "S-" + s,
                                grammarEvent(c.structureChange, false)};
        EXPECT_EQ(c.call(element.get(), parent.get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(events.take(), c.firstNotifies ? notified : Lines()) << c.what;
        if (c.second == NOT_CHECKED)
            continue;
        // The first take emptied the list, so this round is judged by its own events.
        EXPECT_EQ(c.call(element.get(), parent.get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(events.take(), c.second == NOTIFIES ? notified : Lines()) << c.what;
    }
}

TEST(StructureElement, CommentIsStoredWhetherTheGrammarListensOrNot)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr element = newBinary("e");
    append(structure.get(), element.get());
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    events.observe(element.get());
    TarnString* comment = nullptr;

    EXPECT_EQ(StructureElementSetComment(element.get(), text("listened").get()), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryComment(element.get(), &comment), RC_SUCCESS);
    EXPECT_EQ(utf8Of(comment), "listened");
    // Drops the events of the first call, so the comparison below sees those of the second alone.
    events.take();

    // Suspending silences the grammar's own event and nothing else: the comment is stored, and the
    // structure and the element still hear of it.
    ASSERT_EQ(GrammarDisableChangeCallback(grammar.get()), RC_SUCCESS);
    EXPECT_EQ(StructureElementSetComment(element.get(), text("suspended").get()), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryComment(element.get(), &comment), RC_SUCCESS);
    EXPECT_EQ(utf8Of(comment), "suspended");
    EXPECT_EQ(events.take(), Lines({"S+6", "E+0", "E-0"}));
    // Undoes the suspension from above before the grammar is released.
    ASSERT_EQ(GrammarEnableChangeCallback(grammar.get(), false), RC_SUCCESS);
}

TEST(StructureElement, ElementChangesReachTheStructureAsTheirStructureChange)
{
    bytes_test::TraceLines trace;
    struct Case {
        uint32_t elementChange;
        uint32_t structureChange; // 0: none, the structure is not told
    };
    // Several element changes share one structure change, so a structure's observer learns less
    // than the element's. The numbers agree with the setters' table above: 0 arrives as 6, 18 as
    // 39, 2 and 48 as 40. The last five have no counterpart and stop at the element.
    const Case cases[] = {
        {0, 6},   {1, 39},  {3, 39},  {4, 39},  {18, 39}, {27, 39}, {34, 38}, {39, 38},
        {2, 40},  {5, 40},  {6, 40},  {9, 40},  {16, 40}, {17, 40}, {19, 40}, {26, 40},
        {28, 40}, {33, 40}, {35, 40}, {36, 40}, {37, 40}, {38, 40}, {40, 40}, {45, 40},
        {47, 40}, {48, 40}, {50, 40}, {7, 0},   {8, 0},   {46, 0},  {51, 0},  {200, 0},
    };
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr element = newBinary("e");
    append(structure.get(), element.get());
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    events.observe(element.get());
    for (const Case& c : cases) {
        // Without this, a trace line from an earlier round could satisfy the check of a later one.
        trace.clear();
        const std::string e = std::to_string(c.elementChange);
        const std::string s = std::to_string(c.structureChange);
        // The pair is sent directly, with no setter involved, so numbers that no setter in this
        // test program produces can be tried as well.
        EXPECT_EQ(StructureElementNotifyWillChange(element.get(), c.elementChange), RC_SUCCESS) << e;
        EXPECT_EQ(StructureElementNotifyChanged(element.get(), c.elementChange), RC_SUCCESS) << e;
        // An unmapped number is no failure: both calls succeed and the element's observer is told.
        // The trace is compared as text, so rewording the message in the library breaks this
        // check.
        if (c.structureChange == 0) {
            EXPECT_EQ(events.take(), Lines({"E+" + e, "E-" + e})) << e;
            EXPECT_TRUE(trace.contains("Element change '" + e + "' not handeled")) << e;
            continue;
        }
        EXPECT_EQ(events.take(), Lines({grammarEvent(c.structureChange, true), "S+" + s, "E+" + e, "E-" + e,
                                        "S-" + s, grammarEvent(c.structureChange, false)}))
            << e;
    }
}

TEST(StructureElement, VetoBeforeStoresNothingAndFailureAfterIsReturned)
{
    // veto names the event that answers RC_CANCELED; stored tells whether the new value is in
    // place afterwards.
    struct Case {
        const char* veto;
        bool stored;
    };
    // Refusing any notice sent before the change keeps the old value. The notices with a minus
    // come after storing, so refusing E-2 or S-40 returns the same code although the element is
    // now disabled. A caller therefore cannot conclude from a failure that nothing changed.
    const Case cases[] = {{"E+2", false}, {"S+40", false}, {"G+12/2", false}, {"E-2", true}, {"S-40", true}};
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        ElementPtr element = newBinary("e");
        append(structure.get(), element.get());
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        events.observe(element.get());
        // Armed after the append, so the setup itself is not refused.
        events.veto(c.veto, RC_CANCELED);
        EXPECT_EQ(StructureElementSetDisabled(element.get(), true), RC_CANCELED) << c.veto;
        // Starts as the opposite of the expected answer, so a query that writes nothing fails the
        // check.
        bool disabled = !c.stored;
        EXPECT_EQ(StructureElementQueryDisabled(element.get(), &disabled), RC_SUCCESS);
        EXPECT_EQ(disabled, c.stored) << c.veto;
    }
}

TEST(StructureElement, LooseElementTellsOnlyItsObserver)
{
    ElementPtr element = newBinary("e");
    Events events;
    events.observe(element.get());
    EXPECT_EQ(StructureElementSetDisabled(element.get(), true), RC_SUCCESS);
    EXPECT_EQ(StructureElementSetComment(element.get(), text("c").get()), RC_SUCCESS);
    // With no enclosing structure there is nobody further out to tell: the same calls that send
    // six events in a structure send two here.
    EXPECT_EQ(events.take(), Lines({"E+2", "E-2", "E+0", "E-0"}));
    // Any non-null address will do as a start value, since it is compared and not read through.
    // The query must replace it with null.
    Grammar* grammar = reinterpret_cast<Grammar*>(&events);
    EXPECT_EQ(StructureElementQueryGrammar(element.get(), &grammar), RC_SUCCESS);
    EXPECT_EQ(grammar, nullptr);
}

// ---- Names ----

TEST(StructureElement, RenameToASiblingsNameIsRefused)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr a = newBinary("a");
    ElementPtr b = newBinary("b");
    append(structure.get(), a.get());
    append(structure.get(), b.get());
    Events events;
    events.observe(structure.get());
    // The name is checked before anything is announced, so a refused rename sends no event and
    // leaves both the names and the lookup by name as they were.
    EXPECT_EQ(StructureElementSetName(b.get(), text("a").get()), RC_INVALID_CONTEXT);
    EXPECT_TRUE(trace.contains("Element of that name exists already in structure"));
    EXPECT_EQ(events.take(), Lines());
    EXPECT_EQ(nameOf(a.get()), "a");
    EXPECT_EQ(nameOf(b.get()), "b");
    EXPECT_EQ(elementNamed(structure.get(), "a"), a.get());
    EXPECT_EQ(elementNamed(structure.get(), "b"), b.get());

    EXPECT_EQ(StructureElementSetName(b.get(), text("c").get()), RC_SUCCESS);
    // A rename has to move the structure's lookup entry along: the old name must stop finding the
    // element, and the new one must find it.
    EXPECT_EQ(elementNamed(structure.get(), "b"), nullptr);
    EXPECT_EQ(elementNamed(structure.get(), "c"), b.get());
    EXPECT_EQ(namesIn(structure.get()), Lines({"a", "c"}));

    // A loose element has no siblings.
    ElementPtr loose = newBinary("loose");
    // "a" is still taken in the structure above, which does not matter to an element outside it.
    EXPECT_EQ(StructureElementSetName(loose.get(), text("a").get()), RC_SUCCESS);
    EXPECT_EQ(nameOf(loose.get()), "a");
}

// ---- Parent links ----

TEST(StructureElement, StructureElementsLinkTheirStructures)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr base = newStructure(grammar.get(), "base");
    StructurePtr derived = newStructure(grammar.get());
    ASSERT_EQ(StructureElementSetParent(ownElementOf(derived.get()), ownElementOf(base.get()), false),
              RC_SUCCESS);
    Structure* parent = nullptr;
    EXPECT_EQ(StructureQueryParent(derived.get(), &parent), RC_SUCCESS);
    EXPECT_EQ(parent, base.get());
    // The derived structure was made without a name, so it answers the one of its new parent.
    EXPECT_EQ(nameOf(derived.get()), "base");

    // A structure element without a structure of its own answers its parent element's.
    StructureElement* bare = nullptr;
    ASSERT_EQ(StructureElementCreate(&bare, ELEMENT_STRUCTURE, nullptr, false), RC_SUCCESS);
    ElementPtr owned(bare);
    ASSERT_EQ(StructureElementSetParent(bare, ownElementOf(base.get()), false), RC_SUCCESS);
    Structure* answered = nullptr;
    EXPECT_EQ(StructureElementStructureQueryStructure(bare, &answered), RC_SUCCESS);
    EXPECT_EQ(answered, base.get());
    // No element gives success and null. The variable still holds the base structure from the call
    // before, so the null must have been written.
    EXPECT_EQ(StructureElementStructureQueryStructure(nullptr, &answered), RC_SUCCESS);
    EXPECT_EQ(answered, nullptr);
}

TEST(StructureElement, StructureElementHoldsItsStructure)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    // The raw handle is taken out of its owner because the test itself decides when it ends, with
    // StructureDestroy below.
    Structure* structure = newStructure(grammar.get(), "s").release();
    watch.watch(structure);
    StructureElement* element = nullptr;
    ASSERT_EQ(StructureElementCreate(&element, ELEMENT_STRUCTURE, nullptr, false), RC_SUCCESS);
    // The same structure is set twice on purpose. A second hold that was not given back would keep
    // the structure after the element is gone; a hold lost on the way would let it go at
    // StructureDestroy.
    EXPECT_EQ(StructureElementStructureSetStructure(element, structure), RC_SUCCESS);
    EXPECT_EQ(StructureElementStructureSetStructure(element, structure), RC_SUCCESS);
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(structure));
    // The element's hold keeps the structure's contents and not merely its record: the name can
    // still be read after the test's own handle is gone.
    EXPECT_EQ(nameOf(element), "s");
    EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(structure), "FRED");
}

TEST(StructureElement, EnclosingStructureIsSetWithoutNotice)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    StructurePtr other = newStructure(grammar.get());
    ElementPtr element = newBinary("e");
    Events events;
    events.observe(structure.get());
    events.observe(element.get());
    EXPECT_EQ(StructureElementSetEnclosingStructure(element.get(), structure.get()), RC_SUCCESS);
    Structure* enclosing = nullptr;
    EXPECT_EQ(StructureElementQueryEnclosingStructure(element.get(), &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, structure.get());
    Grammar* answered = nullptr;
    // The element reaches its grammar through the enclosing structure, so setting that link is
    // enough to get an answer here.
    EXPECT_EQ(StructureElementQueryGrammar(element.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, grammar.get());
    EXPECT_EQ(events.take(), Lines());

    // A structure element moves its structure instead.
    StructureElement* own = ownElementOf(other.get());
    // The element that stands for a structure passes the link on to that structure, so the result
    // is read from the structure. Null detaches it again.
    EXPECT_EQ(StructureElementSetEnclosingStructure(own, structure.get()), RC_SUCCESS);
    EXPECT_EQ(StructureQueryEnclosingStructure(other.get(), &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, structure.get());
    EXPECT_EQ(StructureElementSetEnclosingStructure(own, nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureQueryEnclosingStructure(other.get(), &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, nullptr);

    uint32_t id = 0;
    // Like the enclosing structure, the id changes silently: both observers are still attached and
    // receive nothing.
    EXPECT_EQ(StructureElementSetId(element.get(), 42), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryId(element.get(), &id), RC_SUCCESS);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(events.take(), Lines());
}

TEST(StructureElement, ParentIsEmptiedWithItsLastHandleAndFreedWithItsLastChild)
{
    FreeWatch watch;
    // Both are kept as raw handles, because the parent has to be destroyed while the child still
    // links to it.
    StructureElement* parent = newBinary("p", 4).release();
    StructureElement* child = newBinary("c").release();
    watch.watch(parent);
    ASSERT_EQ(StructureElementSetDescription(parent, text("about").get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetParent(child, parent, false), RC_SUCCESS);
    TarnString* description = nullptr;
    EXPECT_EQ(StructureElementQueryDescription(child, &description), RC_SUCCESS);
    EXPECT_EQ(utf8Of(description), "about");

    // This was the parent's last handle, so its contents go, but the child's link keeps the
    // record: the memory is still there and still bears its tag.
    EXPECT_EQ(StructureElementDestroy(parent), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(parent));
    EXPECT_EQ(FreeWatch::tagOf(parent), "STEL");
    StructureElement* linked = nullptr;
    EXPECT_EQ(StructureElementQueryParent(child, &linked), RC_SUCCESS);
    EXPECT_EQ(linked, parent);
    // The link still leads to the parent, but the emptied record has no description left, so the
    // child that answered "about" before now answers null.
    EXPECT_EQ(StructureElementQueryDescription(child, &description), RC_SUCCESS);
    EXPECT_EQ(description, nullptr);

    // Linking the same parent again must not let it go first.
    EXPECT_EQ(StructureElementSetParent(child, parent, false), RC_SUCCESS);
    // By now the child's link is what keeps the record alive. A setter that gave up the old link
    // before taking the new one would free the very parent it is about to store.
    EXPECT_FALSE(watch.freed(parent));
    EXPECT_EQ(FreeWatch::tagOf(parent), "STEL");

    EXPECT_EQ(StructureElementDestroy(child), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(parent));
}

// ---- Counts ----

// A referrer (a repeat count, an offset) holds the record, not its contents: an offset relative to itself
// would otherwise keep itself for ever.
TEST(StructureElement, ReferrersKeepTheEmptiedRecord)
{
    FreeWatch watch;
    StructureElement* element = newBinary("e").release();
    watch.watch(element);
    StructureElement* referrer = nullptr;
    // Starts at -1, a value no count of referrers should have, so an unwritten answer stands out.
    int32_t count = -1;
    EXPECT_EQ(StructureElementAddReferrer(&referrer, element), RC_SUCCESS);
    EXPECT_EQ(referrer, element);
    EXPECT_EQ(StructureElementQueryReferrerCount(element, &count), RC_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(element));
    // The name is part of the contents and went with the last handle. The record may still be
    // asked, and answers as an element without a name.
    EXPECT_EQ(nameOf(element), "<none>");
    // The last count to fall frees the record; destroying the handle alone did not.
    EXPECT_EQ(StructureElementRemoveReferrer(referrer), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(element));
}

TEST(StructureElement, InternalReferencesKeepTheEmptiedRecord)
{
    FreeWatch watch;
    StructureElement* element = newBinary("e", 2).release();
    watch.watch(element);
    StructureElement* internal = nullptr;
    EXPECT_EQ(StructureElementAddInternalReference(&internal, element), RC_SUCCESS);
    EXPECT_EQ(internal, element);
    // An internal reference behaves like a referrer at this point: it does not stop the emptying,
    // it delays the freeing.
    EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(element));
    EXPECT_EQ(nameOf(element), "<none>");
    EXPECT_EQ(StructureElementReleaseInternalReference(internal), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(element));

    // An element created internally starts without a public handle, so giving back its one
    // internal reference must both empty and free it.
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCreateInternal(&made, ELEMENT_BINARY, text("i").get(), true), RC_SUCCESS);
    watch.watch(made);
    EXPECT_EQ(StructureElementReleaseInternalReference(made), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(made));
}

// Shared by the release functions and the tests below. A test that uses these has to reset them
// first, as values from an earlier test would remain.
int released = 0;
std::vector<int> releasedData;

// Reads the data as an int, so it may be registered only together with a pointer to one.
RC recordRelease(void* data)
{
    ++released;
    releasedData.push_back(*static_cast<int*>(data));
    return RC_SUCCESS;
}

// Leaves its data unread, so any pointer can be registered with it.
RC failingRelease(void*)
{
    ++released;
    return RC_CANCELED;
}

TEST(StructureElement, ObserverDataIsReleasedWhenReplacedAndAtTheEnd)
{
    FreeWatch watch;
    // Static, so the data outlives the element, whose destruction still reads it through
    // recordRelease.
    static int first = 1;
    static int second = 2;
    released = 0;
    releasedData.clear();
    StructureElement* element = newBinary("e").release();
    watch.watch(element);
    ASSERT_EQ(StructureElementSetCallbackData(element, &first, recordRelease, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetCallbackData(element, &second, recordRelease, nullptr), RC_SUCCESS);
    // Replacing the data releases the old one at once. The new one is not touched until the
    // element goes, which makes one release for each.
    EXPECT_EQ(releasedData, std::vector<int>({1}));
    EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    EXPECT_EQ(releasedData, std::vector<int>({1, 2}));
    EXPECT_TRUE(watch.freed(element));
}

TEST(StructureElement, FailingObserverReleaseIsReturnedAndTheRecordStillGoes)
{
    FreeWatch watch;
    released = 0;
    StructureElement* element = newBinary("e", 3).release();
    watch.watch(element);
    // The counter's address serves as mere non-null data; failingRelease counts through the global
    // itself.
    ASSERT_EQ(StructureElementSetCallbackData(element, &released, failingRelease, nullptr), RC_SUCCESS);
    // The observer's error reaches the caller, but the freeing is carried through. After this
    // failure the element is gone, and destroying it again would touch freed memory.
    EXPECT_EQ(StructureElementDestroy(element), RC_CANCELED);
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(watch.freed(element));
}

TEST(StructureElement, MissingElementIsRefused)
{
    StructureElement* out = nullptr;
    struct Case {
        const char* call;
        RC rc;
    };
    // The calls run while this table is being built. The loop below merely compares the codes they
    // returned.
    const Case cases[] = {
        {"StructureElementCreateReference", StructureElementCreateReference(&out, nullptr)},
        {"StructureElementDestroy", StructureElementDestroy(nullptr)},
        {"StructureElementSetComment", StructureElementSetComment(nullptr, nullptr)},
        {"StructureElementSetDisabled", StructureElementSetDisabled(nullptr, true)},
        {"StructureElementSetName", StructureElementSetName(nullptr, nullptr)},
        {"StructureElementSetParent", StructureElementSetParent(nullptr, nullptr, false)},
        {"StructureElementSetLength", StructureElementSetLength(nullptr, 1, nullptr, LENGTH_BYTE)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, RC_INVALID_PARAMETER) << c.call;
}

} // namespace
