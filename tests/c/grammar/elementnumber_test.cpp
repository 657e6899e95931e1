// Number elements: defaults, values taken up the chain of number elements and from the structure that ends
// it, the setters' notices, length normalisation, masks, value expressions, and the kind operations (copy,
// compare, convert).
#include "c/elementnumber.h"

#include "c/elementkind.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/twexpeval.h"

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
using MaskPtr = Owned<Mask, MaskDestroy>;

// The new element passes straight into an ElementPtr, which releases it when the test ends.
// Creation is checked with EXPECT because ASSERT needs a function returning void.
ElementPtr newNumber(bool defaults = true, const char* name = "n")
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureElementCreate(&element, ELEMENT_NUMBER, text(name).get(), defaults), RC_SUCCESS);
    return ElementPtr(element);
}

// Passing false for the defaults leaves the element bare, so a length or property that shows up
// later was put there by the test itself. The refusal and conversion tests depend on this when
// they expect "0B".
ElementPtr newElement(STRUCTURE_ELEMENT_TYPE kind)
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureElementCreate(&element, kind, text("x").get(), false), RC_SUCCESS);
    return ElementPtr(element);
}

// A mask with one fixed value, 1, whose binary text shows the bit size the mask was given.
MaskPtr newMask(uint64_t bits = 0xF0)
{
    Mask* mask = nullptr;
    EXPECT_EQ(MaskCreate(&mask), RC_SUCCESS);
    MaskPtr owned(mask);
    Value* value = nullptr;
    EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
    EXPECT_EQ(ValueSetNumberUnsigned(value, 1), RC_SUCCESS);
    EXPECT_EQ(MaskAddFixedValue(mask, value), RC_SUCCESS);
    EXPECT_EQ(MaskSetValue(mask, bits), RC_SUCCESS);
    return owned;
}

// The fixed value 1 is written in binary with leading zeros up to its bit size, so the length of
// the text is that size. A mask sized for a 2-byte number gives 16 characters. This works only for
// masks from newMask, which puts a fixed value at index 0.
size_t bitSizeOf(const Mask* mask)
{
    Value* value = nullptr;
    EXPECT_EQ(MaskQueryFixedValueByIndex(mask, 0, &value), RC_SUCCESS);
    char buffer[VALUE_NUMBER_TEXT_SIZE] = {};
    EXPECT_EQ(ValueFormatNumber(value, buffer, sizeof(buffer), NUMBER_DISPLAY_BINARY), RC_SUCCESS);
    return strlen(buffer);
}

// For an index that exists, as success is expected here. Tests of a missing or out-of-range index
// call the query directly.
Mask* maskAt(StructureElement* element, int32_t index)
{
    Mask* mask = nullptr;
    EXPECT_EQ(StructureElementNumberQueryMaskByIndex(element, index, &mask), RC_SUCCESS);
    return mask;
}

// The count starts at -1, so a query that left its output alone could not pass for one that
// answered 0.
int32_t maskCountOf(StructureElement* element)
{
    int32_t count = -1;
    EXPECT_EQ(StructureElementNumberQueryMaskCount(element, &count), RC_SUCCESS);
    return count;
}

// The effective values as one line: "type signed endianness display alignment".
std::string effective(StructureElement* element)
{
    // Each variable starts away from what a plain number answers, so an output that a query failed
    // to write shows up in the line. A bare number answers "0 1 2 0 0", for instance, while the
    // float set here would print as 2.
    NUMBER_TYPE type = NUMBER_FLOAT;
    SIGNED_TYPE signedType = SIGNED_TYPE_YES;
    ENDIAN_TYPE endianness = ENDIAN_DYNAMIC;
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_BINARY;
    BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_RIGHT;
    EXPECT_EQ(StructureElementNumberQueryType(element, &type), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberQuerySigned(element, &signedType), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberQueryEndianess(element, &endianness), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberQueryDisplay(element, &display), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberQueryByteAlignment(element, &alignment), RC_SUCCESS);
    return std::to_string(type) + " " + std::to_string(signedType) + " " + std::to_string(endianness) + " " +
           std::to_string(display) + " " + std::to_string(alignment);
}

// The inherited tests as one line: "signed endianness display alignment expression", 1 for inherited.
std::string inherited(StructureElement* element)
{
    using Test = RC (*)(StructureElement*, bool*);
    // The order of this table is the order of the digits in the line, so a change here changes the
    // meaning of every expected string that is compared with it.
    const Test tests[] = {
        StructureElementNumberQuerySignedIsInherited,
        StructureElementNumberQueryEndianessIsInherited,
        StructureElementNumberQueryDisplayIsInherited,
        StructureElementNumberQueryByteAlignmentIsInherited,
        StructureElementNumberQueryValueExpressionIsInherited,
    };
    std::string line;
    for (Test test : tests) {
        bool answer = false;
        EXPECT_EQ(test(element, &answer), RC_SUCCESS);
        line += std::string(line.empty() ? "" : " ") + (answer ? "1" : "0");
    }
    return line;
}

// Gives the length record itself and not its text, so that a test can tell a stored value from one
// that counts as set. A bare number, for example, holds the value 1 with isSet false.
const LENGTH_DATA* ownLength(StructureElement* element)
{
    const LENGTH_DATA* length = nullptr;
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(element, &length, false), RC_SUCCESS);
    return length;
}

// ---- Defaults and effective values ----

TEST(NumberElement, DefaultsAreAOneByteDecimalIntegerReadUnsignedBigEndian)
{
    // The table is indexed by the element type minus one.
    EXPECT_EQ(ElementKindTable[ELEMENT_NUMBER - 1], &ElementKindNumber);
    EXPECT_EQ(ElementKindNumber.map, StructureElementNumberMap);

    ElementPtr number = newNumber();
    // The digits stand for integer, unsigned, big endian, decimal and no alignment. Unsigned and
    // big endian are only answers for unset properties, which is why the inherited line below
    // still has 1 for both.
    EXPECT_EQ(effective(number.get()), "1 1 2 1 0");
    EXPECT_EQ(lengthTextOf(number.get()), "1B");
    EXPECT_TRUE(ownLength(number.get())->isSet);
    // Signed and byte order are not set: a writer leaves them out.
    EXPECT_EQ(inherited(number.get()), "1 1 0 1 0");
    EXPECT_EQ(maskCountOf(number.get()), 0);

    ElementPtr bare = newNumber(false);
    // Without defaults, type, display and alignment are answered as the stored 0, while signed and
    // byte order still come out as 1 and 2, because the end of the chain supplies an answer for
    // these two.
    EXPECT_EQ(effective(bare.get()), "0 1 2 0 0");
    EXPECT_FALSE(ownLength(bare.get())->isSet);
    EXPECT_EQ(ownLength(bare.get())->value, 1);

    // The defaults applied later go through the setters: only the length is announced over stored zeros.
    Events events;
    // Observing starts only now, after creation, so the list holds nothing but the notices of
    // StructureElementSetDefaults. Type and display also change, from 0 to 1, but a first value
    // over a stored 0 is silent.
    events.observe(bare.get());
    ASSERT_EQ(StructureElementSetDefaults(bare.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), (Lines{"E+16", "E-16"}));
    EXPECT_EQ(effective(bare.get()), "1 1 2 1 0");
    EXPECT_EQ(lengthTextOf(bare.get()), "1B");
}

TEST(NumberElement, UnsetSignedAndByteOrderComeFromTheStructureEndingTheChain)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr outer = newStructure(grammar.get(), "outer");
    StructurePtr inner = newStructure(grammar.get(), "inner");
    ASSERT_EQ(StructureSetDefaultSigned(outer.get(), SIGNED_TYPE_YES), RC_SUCCESS);
    ASSERT_EQ(StructureSetDefaultEndianness(outer.get(), ENDIAN_LITTLE), RC_SUCCESS);
    // The inner structure gets a byte order but no signed default, so a number that ends its chain
    // there answers unsigned, 1. The outer one differs in both, so each answer shows which
    // structure was asked.
    ASSERT_EQ(StructureSetDefaultEndianness(inner.get(), ENDIAN_BIG), RC_SUCCESS);

    ElementPtr parent = newNumber(true, "parent");
    ElementPtr child = newNumber(true, "child");
    append(outer.get(), parent.get());
    append(inner.get(), child.get());
    // The parent takes signed, 2, and little endian, 3, from outer. The child takes big endian, 2,
    // from inner and falls back to unsigned, 1.
    EXPECT_EQ(effective(parent.get()), "1 2 3 1 0");
    EXPECT_EQ(effective(child.get()), "1 1 2 1 0");

    // Linked, the child answers the defaults of the structure enclosing the chain's last element.
    ASSERT_EQ(StructureElementSetParent(child.get(), parent.get(), false), RC_SUCCESS);
    // The child is still appended to inner, yet both values now come from outer: the walk goes
    // from child to parent, finds neither value set, and asks the structure around the parent.
    EXPECT_EQ(effective(child.get()), "1 2 3 1 0");

    // A byte order set to 0 counts as not set; signed set on the way up is taken.
    ASSERT_EQ(StructureElementNumberSetEndianess(child.get(), ENDIAN_UNDEFINED), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetSigned(parent.get(), SIGNED_TYPE_NO), RC_SUCCESS);
    // The two values now come from different places. Signed stops at the parent, whose own 1 hides
    // the 2 of outer. Byte order finds nothing set on child or parent and goes on to outer for 3.
    EXPECT_EQ(effective(child.get()), "1 1 3 1 0");

    // A parent of another kind ends the chain: the child's own structure decides again.
    ElementPtr binary = newElement(ELEMENT_BINARY);
    ASSERT_EQ(StructureElementSetParent(child.get(), binary.get(), false), RC_SUCCESS);
    // The parent's signed value and outer's byte order are both out of reach now, so inner gives 2
    // for byte order and signed falls back to 1.
    EXPECT_EQ(effective(child.get()), "1 1 2 1 0");
}

TEST(NumberElement, UnsetValuesComeFromTheNearestNumberUpTheChain)
{
    ElementPtr root = newNumber(false, "root");
    ElementPtr parent = newNumber(false, "parent");
    ElementPtr child = newNumber(false, "child");
    ASSERT_EQ(StructureElementSetParent(parent.get(), root.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetParent(child.get(), parent.get(), false), RC_SUCCESS);
    // The values are spread over two levels and the child has none, so each answer has to come
    // from the right ancestor. Root holds type, signed, display and the expression; parent holds
    // byte order and alignment.
    ASSERT_EQ(StructureElementNumberSetType(root.get(), NUMBER_INTEGER), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetSigned(root.get(), SIGNED_TYPE_YES), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetDisplay(root.get(), NUMBER_DISPLAY_HEX), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetEndianess(parent.get(), ENDIAN_LITTLE), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetByteAlignment(parent.get(), BYTE_ALIGNMENT_RIGHT), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetValueExpression(root.get(), text("1+2").get()), RC_SUCCESS);

    // Integer, signed and hexadecimal (1, 2 and the second-last 3) come from root, two levels up.
    // Little endian and right alignment (the middle 3 and the last 3) come from parent, which is
    // nearer.
    EXPECT_EQ(effective(child.get()), "1 2 3 3 3");
    EXPECT_EQ(inherited(child.get()), "1 1 1 1 1");
    // The two zeros are byte order and alignment, which parent sets itself. The other three
    // properties reach it from root.
    EXPECT_EQ(inherited(parent.get()), "1 0 1 0 1");
    // Display and value expression are inherited only from a parent element.
    EXPECT_EQ(inherited(root.get()), "0 1 0 1 0");

    Expression* own = nullptr;
    Expression* answered = nullptr;
    ASSERT_EQ(StructureElementNumberQueryValueExpression(root.get(), &own), RC_SUCCESS);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(StructureElementQueryValueExpression(child.get(), &answered), RC_SUCCESS);
    // The pointers are equal: the child answers with the very expression that root holds and not
    // with a copy, so it depends on root keeping it.
    EXPECT_EQ(answered, own);

    // A number under an element of another kind has nothing to inherit.
    ElementPtr binary = newElement(ELEMENT_BINARY);
    ASSERT_EQ(StructureElementSetParent(child.get(), binary.get(), false), RC_SUCCESS);
    // Signed, byte order and alignment count as inherited whenever they are unset, even under a
    // binary element. Display and the expression need a number above, so they turn to 0.
    EXPECT_EQ(inherited(child.get()), "1 1 0 1 0");
    EXPECT_EQ(effective(child.get()), "0 1 2 0 0");
}

// ---- Elements that are not numbers ----

TEST(NumberElement, OtherKindsAndMissingElementsAreRefusedOrAnswerTheEnd)
{
    ElementPtr binary = newElement(ELEMENT_BINARY);
    // The cast gives both items of the list the same pointer type, without which the loop's
    // initializer list could not be deduced.
    for (StructureElement* element : {static_cast<StructureElement*>(nullptr), binary.get()}) {
        // The two failures have different codes: no element at all is an invalid parameter, an
        // element of another kind is an invalid context. No setter below may store anything in
        // either case.
        const RC refused = element == nullptr ? RC_INVALID_PARAMETER : RC_INVALID_CONTEXT;
        SCOPED_TRACE(refused);
        EXPECT_EQ(StructureElementNumberSetType(element, NUMBER_FLOAT), refused);
        EXPECT_EQ(StructureElementNumberSetSigned(element, SIGNED_TYPE_YES), refused);
        EXPECT_EQ(StructureElementNumberSetEndianess(element, ENDIAN_LITTLE), refused);
        EXPECT_EQ(StructureElementNumberSetDisplay(element, NUMBER_DISPLAY_HEX), refused);
        EXPECT_EQ(StructureElementNumberSetByteAlignment(element, BYTE_ALIGNMENT_LEFT), refused);
        EXPECT_EQ(StructureElementNumberSetValueExpression(element, text("1").get()), refused);
        EXPECT_EQ(StructureElementNumberSetLength(element, 2, nullptr, LENGTH_BYTE), refused);
        MaskPtr mask = newMask();
        EXPECT_EQ(StructureElementNumberAddMask(element, mask.get()), refused);

        // Unlike the setters, the value queries succeed even for a null element and answer what a
        // bare number would.
        EXPECT_EQ(effective(element), "0 1 2 0 0");
        int marker = 0;
        // The address of a local stands in as a non-null start value, so finding null afterwards
        // proves that the query wrote its output. It is never dereferenced.
        Expression* expression = reinterpret_cast<Expression*>(&marker);
        EXPECT_EQ(StructureElementNumberQueryValueExpression(element, &expression), RC_SUCCESS);
        EXPECT_EQ(expression, nullptr);
        EXPECT_EQ(maskCountOf(element), 0);
        // Starts as a real mask for the same reason: a failed lookup has to clear the output and
        // not leave the old pointer behind.
        Mask* found = mask.get();
        EXPECT_EQ(StructureElementNumberQueryMaskByIndex(element, 0, &found), RC_NOT_FOUND);
        EXPECT_EQ(found, nullptr);
        // Another kind takes no number property from anywhere; no element is refused.
        bool answer = true;
        EXPECT_EQ(StructureElementNumberQuerySignedIsInherited(element, &answer),
                  element == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS);
        EXPECT_EQ(StructureElementNumberQueryDisplayIsInherited(element, &answer),
                  element == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS);
        if (element != nullptr) {
            EXPECT_EQ(inherited(element), "0 0 0 0 0");
        }
    }
    // The binary element kept its own length.
    EXPECT_EQ(lengthTextOf(binary.get()), "0B");
    ElementPtr number = newNumber();
    // The element is valid here, so the refusal is for the missing mask alone.
    EXPECT_EQ(StructureElementNumberAddMask(number.get(), nullptr), RC_INVALID_PARAMETER);
}

// ---- Setters ----

TEST(NumberElement, EnumeratedSettersAnnounceOnlyOverAStoredValue)
{
    // One row for each setter. The setters take different enum types, so each is wrapped to accept
    // a plain uint32_t. The values first and second have to be different and not 0, as 0 is what a
    // bare number stores. The text change is the number in the setter's notices.
    struct Case {
        const char* name;
        std::function<RC(StructureElement*, uint32_t)> set;
        uint32_t first, second;
        std::string change;
    };
    const Case cases[] = {
        {"type",
         [](StructureElement* e, uint32_t v) { return StructureElementNumberSetType(e, NUMBER_TYPE(v)); },
         NUMBER_INTEGER, NUMBER_FLOAT, "19"},
        {"signed",
         [](StructureElement* e, uint32_t v) { return StructureElementNumberSetSigned(e, SIGNED_TYPE(v)); },
         SIGNED_TYPE_NO, SIGNED_TYPE_YES, "32"},
        {"endianness",
         [](StructureElement* e, uint32_t v) {
             return StructureElementNumberSetEndianess(e, ENDIAN_TYPE(v));
         },
         ENDIAN_BIG, ENDIAN_LITTLE, "13"},
        {"display",
         [](StructureElement* e, uint32_t v) {
             return StructureElementNumberSetDisplay(e, NUMBER_DISPLAY_TYPE(v));
         },
         NUMBER_DISPLAY_HEX, NUMBER_DISPLAY_OCTAL, "3"},
        {"alignment",
         [](StructureElement* e, uint32_t v) {
             return StructureElementNumberSetByteAlignment(e, BYTE_ALIGNMENT(v));
         },
         BYTE_ALIGNMENT_LEFT, BYTE_ALIGNMENT_RIGHT, "32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElementPtr number = newNumber(false);
        // Wide enough for a float: the type change touches nothing else.
        ASSERT_EQ(StructureElementSetLength(number.get(), 8, nullptr, LENGTH_BYTE), RC_SUCCESS);
        Events events;
        events.observe(number.get());
        // The first value lands over a stored 0 and is silent. Setting the same value again is
        // silent too, as nothing changes. Only the step from first to second sends a notice before
        // the change, E+, and one after it, E-.
        EXPECT_EQ(c.set(number.get(), c.first), RC_SUCCESS);
        EXPECT_EQ(events.take(), Lines{});
        EXPECT_EQ(c.set(number.get(), c.first), RC_SUCCESS);
        EXPECT_EQ(events.take(), Lines{});
        EXPECT_EQ(c.set(number.get(), c.second), RC_SUCCESS);
        EXPECT_EQ(events.take(), (Lines{"E+" + c.change, "E-" + c.change}));
        // A veto before keeps the stored value.
        events.veto("E+" + c.change, RC_CANCELED);
        // The element holds the second value by now, so going back to the first is a real change
        // that would be announced and can therefore be vetoed. The observer's code comes back as
        // the setter's result.
        const std::string before = effective(number.get());
        EXPECT_EQ(c.set(number.get(), c.first), RC_CANCELED);
        EXPECT_EQ(effective(number.get()), before);
    }
}

TEST(NumberElement, LengthsAreNormalisedForTheType)
{
    struct Case {
        NUMBER_TYPE type;
        int64_t value;
        LENGTH_UNIT unit;
        const char* stored;
    };
    // A float length is rounded up to the next of 2, 4 or 8 bytes: 3 bytes give 4, 20 bits give
    // 32, 33 bits give 64. An integer keeps its length within 1 to 8 bytes or 1 to 64 bits. Zero
    // and negative lengths become one unit for both types, without rounding, so a float of 0 bits
    // is stored as "1b" while one of 1 bit is stored as "16b".
    const Case cases[] = {
        {NUMBER_FLOAT, 3, LENGTH_BYTE, "4B"},
        {NUMBER_FLOAT, 20, LENGTH_BIT, "32b"},
        {NUMBER_FLOAT, 0, LENGTH_BIT, "1b"},
        {NUMBER_FLOAT, 100, LENGTH_BIT, "64b"},
        {NUMBER_FLOAT, 1, LENGTH_BIT, "16b"},
        {NUMBER_FLOAT, 16, LENGTH_BIT, "16b"},
        {NUMBER_FLOAT, 33, LENGTH_BIT, "64b"},
        {NUMBER_FLOAT, 1, LENGTH_BYTE, "2B"},
        {NUMBER_FLOAT, 5, LENGTH_BYTE, "8B"},
        {NUMBER_FLOAT, -3, LENGTH_BYTE, "1B"},
        {NUMBER_INTEGER, 12, LENGTH_BYTE, "8B"},
        {NUMBER_INTEGER, 3, LENGTH_BYTE, "3B"},
        {NUMBER_INTEGER, 0, LENGTH_BYTE, "1B"},
        {NUMBER_INTEGER, -5, LENGTH_BIT, "1b"},
        {NUMBER_INTEGER, 5, LENGTH_BIT, "5b"},
        {NUMBER_INTEGER, 70, LENGTH_BIT, "64b"},
        {NUMBER_INTEGER, INT64_MAX, LENGTH_BIT, "64b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.value) + " " + std::to_string(c.unit));
        ElementPtr number = newNumber();
        // Eight bytes come before the type because setting a float widens a shorter length by
        // itself. The stored text then shows only what StructureElementNumberSetLength did.
        ASSERT_EQ(StructureElementSetLength(number.get(), 8, nullptr, LENGTH_BYTE), RC_SUCCESS);
        ASSERT_EQ(StructureElementNumberSetType(number.get(), c.type), RC_SUCCESS);
        EXPECT_EQ(StructureElementNumberSetLength(number.get(), c.value, nullptr, c.unit), RC_SUCCESS);
        EXPECT_EQ(lengthTextOf(number.get()), c.stored);
    }

    // A kept unit is the unit the value is limited in.
    ElementPtr bits = newNumber();
    ASSERT_EQ(StructureElementNumberSetLength(bits.get(), 4, nullptr, LENGTH_BIT), RC_SUCCESS);
    // With an unspecified unit the element stays in bits, so the limit is 64 and 20 is kept. Had
    // it been counted in bytes, it would have been cut to 8.
    ASSERT_EQ(StructureElementNumberSetLength(bits.get(), 20, nullptr, LENGTH_UNSPECIFIED), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(bits.get()), "20b");
}

TEST(NumberElement, FloatWidensLengthsUnder32Bits)
{
    struct Case {
        int64_t value; // 0: none of its own, 2 bytes from the parent
        LENGTH_UNIT unit;
        const char* text;
        const char* after;
    };
    // Changing the type to float turns a length under 32 bits into "32b", always in bits: 3 bytes
    // are 24 bits and are replaced, 4 bytes are exactly 32 and keep their unit. Longer lengths are
    // not rounded, so 40 bits stay, although StructureElementNumberSetLength would round up a
    // float's length. A length given as a text naming another element is replaced as well.
    const Case cases[] = {
        {8, LENGTH_BIT, nullptr, "32b"},  {1, LENGTH_BYTE, nullptr, "32b"}, {3, LENGTH_BYTE, nullptr, "32b"},
        {31, LENGTH_BIT, nullptr, "32b"}, {4, LENGTH_BYTE, nullptr, "4B"},  {40, LENGTH_BIT, nullptr, "40b"},
        {0, LENGTH_BYTE, nullptr, "32b"}, {0, LENGTH_BYTE, "other", "32b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + (c.text != nullptr ? c.text : ""));
        ElementPtr parent = newNumber(false, "parent");
        ASSERT_EQ(StructureElementSetLength(parent.get(), 2, nullptr, LENGTH_BYTE), RC_SUCCESS);
        ElementPtr number = newNumber(false);
        ASSERT_EQ(StructureElementSetParent(number.get(), parent.get(), false), RC_SUCCESS);
        // The row with neither value nor text leaves the number without a length of its own. The
        // parent's 2 bytes, 16 bits, are then what gets measured, and the widened 32 bits are
        // stored on the child.
        if (c.value != 0 || c.text != nullptr) {
            StringPtr length = c.text != nullptr ? text(c.text) : nullptr;
            ASSERT_EQ(StructureElementSetLength(number.get(), c.value, length.get(), c.unit), RC_SUCCESS);
        }
        MaskPtr mask = newMask();
        ASSERT_EQ(StructureElementNumberAddMask(number.get(), mask.get()), RC_SUCCESS);
        const bool widens = strcmp(c.after, "32b") == 0;
        Events events;
        // Observing starts after the length and the mask are in place, so their own notices don't
        // get into the list compared below.
        events.observe(number.get());
        ASSERT_EQ(StructureElementNumberSetType(number.get(), NUMBER_FLOAT), RC_SUCCESS);
        EXPECT_EQ(lengthTextOf(number.get()), c.after);
        EXPECT_EQ(ownLength(number.get())->expression, nullptr);
        // The type lands over a stored 0: only the length is announced.
        EXPECT_EQ(events.take(), widens ? (Lines{"E+16", "E-16"}) : Lines{});
        // Widening also resizes the masks already held. Where the length is left alone, the mask's
        // size is not checked.
        if (widens) {
            EXPECT_EQ(bitSizeOf(mask.get()), 32u);
        }
    }
}

// ---- Masks ----

TEST(NumberElement, MasksAreSizedToTheOwnLength)
{
    ElementPtr number = newNumber();
    ASSERT_EQ(StructureElementNumberSetLength(number.get(), 2, nullptr, LENGTH_BYTE), RC_SUCCESS);
    MaskPtr first = newMask();
    MaskPtr second = newMask();
    Events events;
    events.observe(number.get());
    ASSERT_EQ(StructureElementNumberAddMask(number.get(), first.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), (Lines{"E+22", "E-22"}));
    EXPECT_EQ(bitSizeOf(first.get()), 16u);

    // A new length resizes the masks that are already on the element, here from 16 bits to 12.
    ASSERT_EQ(StructureElementNumberSetLength(number.get(), 12, nullptr, LENGTH_BIT), RC_SUCCESS);
    EXPECT_EQ(bitSizeOf(first.get()), 12u);
    // A constant text is a number by the time it is stored; a text naming another element leaves the masks.
    ASSERT_EQ(StructureElementNumberSetLength(number.get(), 0, text("3*2").get(), LENGTH_BIT), RC_SUCCESS);
    EXPECT_EQ(bitSizeOf(first.get()), 6u);
    ASSERT_EQ(StructureElementNumberSetLength(number.get(), 0, text("other").get(), LENGTH_BYTE), RC_SUCCESS);
    EXPECT_EQ(bitSizeOf(first.get()), 6u);
    // Until mapping computes such a length, a new mask counts one byte.
    ASSERT_EQ(StructureElementNumberAddMask(number.get(), second.get()), RC_SUCCESS);
    // The two masks of one element differ in size at this point: the first still has the 6 bits of
    // the last known length, the second gets 8 for the one byte assumed.
    EXPECT_EQ(bitSizeOf(second.get()), 8u);

    // The element holds references of its own, in order.
    Mask* held = first.get();
    // The test gives up its own reference, and the element's keeps the mask alive. The plain
    // pointer in held stays valid for the comparisons that follow.
    first.reset();
    EXPECT_EQ(maskCountOf(number.get()), 2);
    EXPECT_EQ(maskAt(number.get(), 0), held);
    EXPECT_EQ(maskAt(number.get(), 1), second.get());
    // Starts non-null to show that an index past the end clears the output. With two masks, index
    // 2 is the first one out of range, and a negative index gets the same code.
    Mask* none = held;
    EXPECT_EQ(StructureElementNumberQueryMaskByIndex(number.get(), 2, &none), RC_OUT_OF_RANGE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(StructureElementNumberQueryMaskByIndex(number.get(), -1, &none), RC_OUT_OF_RANGE);

    // A vetoed mask is neither added nor held.
    MaskPtr third = newMask();
    events.veto("E+22", RC_CANCELED);
    EXPECT_EQ(StructureElementNumberAddMask(number.get(), third.get()), RC_CANCELED);
    EXPECT_EQ(maskCountOf(number.get()), 2);
}

TEST(NumberElement, MasksComeFromTheParentUntilTheElementHasItsOwn)
{
    ElementPtr parent = newNumber(true, "parent");
    ElementPtr child = newNumber(false, "child");
    ASSERT_EQ(StructureElementSetParent(child.get(), parent.get(), false), RC_SUCCESS);
    Mask* none = nullptr;
    // With no mask on the child or its parent the answer is not found. Out of range is kept for an
    // index beyond a list that does exist, as at the end of this test.
    EXPECT_EQ(StructureElementNumberQueryMaskByIndex(child.get(), 0, &none), RC_NOT_FOUND);

    MaskPtr a = newMask(0x0F);
    MaskPtr b = newMask(0xF0);
    MaskPtr c = newMask(0x3C);
    ASSERT_EQ(StructureElementNumberAddMask(parent.get(), a.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberAddMask(parent.get(), b.get()), RC_SUCCESS);
    EXPECT_EQ(maskCountOf(child.get()), 2);
    EXPECT_EQ(maskAt(child.get(), 1), b.get());

    ASSERT_EQ(StructureElementNumberAddMask(child.get(), c.get()), RC_SUCCESS);
    // The child's own list replaces the parent's and is not added to it: the count drops from 2 to
    // 1, and index 1, which gave the parent's second mask before, is now out of range.
    EXPECT_EQ(maskCountOf(child.get()), 1);
    EXPECT_EQ(maskAt(child.get(), 0), c.get());
    EXPECT_EQ(StructureElementNumberQueryMaskByIndex(child.get(), 1, &none), RC_OUT_OF_RANGE);
}

TEST(NumberElement, MasksGoWithTheElement)
{
    // Declared outside the inner block so that it outlives the element and can still be asked
    // after the mask is gone.
    FreeWatch watch;
    Mask* mask = nullptr;
    {
        ElementPtr number = newNumber();
        // Declared after the element and so destroyed before it. For a moment the element holds
        // the last reference, and the mask is freed only when the element lets go of it.
        MaskPtr made = newMask();
        mask = made.get();
        watch.watch(mask);
        ASSERT_EQ(StructureElementNumberAddMask(number.get(), mask), RC_SUCCESS);
    }
    // The pointer serves only as an address to look up here, since what it pointed to no longer
    // exists.
    EXPECT_TRUE(watch.freed(mask));
}

// ---- Value expression ----

TEST(NumberElement, ValueExpressionReplacesReadingAndABadOneKeepsThePrevious)
{
    bytes_test::TraceLines trace;
    ElementPtr number = newNumber();
    // The kind data is fetched once because isEditable is called directly through the kind's table
    // and takes the data and not the element.
    ElementKindData* data = StructureElementQueryKindData(number.get());
    Events events;
    events.observe(number.get());
    auto current = [&] {
        Expression* expression = nullptr;
        EXPECT_EQ(StructureElementNumberQueryValueExpression(number.get(), &expression), RC_SUCCESS);
        return expression;
    };
    auto editable = [&] {
        bool answer = false;
        EXPECT_EQ(ElementKindNumber.isEditable(data, nullptr, &answer), RC_SUCCESS);
        return answer;
    };
    EXPECT_TRUE(editable());

    ASSERT_EQ(StructureElementNumberSetValueExpression(number.get(), text("1+2").get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), (Lines{"E+49", "E-49"}));
    Expression* first = current();
    ASSERT_NE(first, nullptr);
    // A number whose value is calculated can't be edited. It becomes editable again once the
    // expression is cleared.
    EXPECT_FALSE(editable());

    // A text that can't be parsed still returns success and still sends both notices; the error
    // appears only in the trace. A caller has to compare the expression to learn whether it
    // changed.
    EXPECT_EQ(StructureElementNumberSetValueExpression(number.get(), text("(1+").get()), RC_SUCCESS);
    EXPECT_TRUE(trace.contains("Error parsing expression '(1+'"));
    EXPECT_EQ(events.take(), (Lines{"E+49", "E-49"}));
    EXPECT_EQ(current(), first);

    ASSERT_EQ(StructureElementNumberSetValueExpression(number.get(), text("").get()), RC_SUCCESS);
    EXPECT_EQ(current(), nullptr);
    EXPECT_TRUE(editable());
    ASSERT_EQ(StructureElementNumberSetValueExpression(number.get(), text("4").get()), RC_SUCCESS);
    // Null clears the 4 stored by the line before, so null is a valid argument here and not an
    // error.
    ASSERT_EQ(StructureElementNumberSetValueExpression(number.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(current(), nullptr);

    // Vetoed, nothing is parsed or changed.
    events.take();
    events.veto("E+49", RC_CANCELED);
    EXPECT_EQ(StructureElementNumberSetValueExpression(number.get(), text("5").get()), RC_CANCELED);
    EXPECT_EQ(current(), nullptr);
}

// ---- Copy, compare, convert ----

TEST(NumberElement, CopyTakesAllButAlignmentAndValueExpression)
{
    ElementPtr source = newNumber();
    ASSERT_EQ(StructureElementNumberSetType(source.get(), NUMBER_FLOAT), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetSigned(source.get(), SIGNED_TYPE_YES), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetEndianess(source.get(), ENDIAN_LITTLE), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetDisplay(source.get(), NUMBER_DISPLAY_HEX), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetByteAlignment(source.get(), BYTE_ALIGNMENT_LEFT), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetValueExpression(source.get(), text("7").get()), RC_SUCCESS);
    // The length comes after the type on purpose: making the 1-byte default a float widened it to
    // 32 bits, and this then sets the 8 bytes the copy is checked for.
    ASSERT_EQ(StructureElementNumberSetLength(source.get(), 8, nullptr, LENGTH_BYTE), RC_SUCCESS);
    MaskPtr mask = newMask();
    ASSERT_EQ(StructureElementNumberAddMask(source.get(), mask.get()), RC_SUCCESS);

    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCopy(&made, source.get()), RC_SUCCESS);
    ElementPtr copy(made);
    // Float, signed, little endian and hexadecimal arrive, but the last digit is 0 although the
    // source is aligned left.
    EXPECT_EQ(effective(copy.get()), "2 2 3 3 0");
    EXPECT_EQ(lengthTextOf(copy.get()), "8B");
    Expression* expression = nullptr;
    ASSERT_EQ(StructureElementNumberQueryValueExpression(copy.get(), &expression), RC_SUCCESS);
    EXPECT_EQ(expression, nullptr);
    ASSERT_EQ(maskCountOf(copy.get()), 1);
    // The copy has a mask object of its own with equal content, so the two elements don't share
    // one.
    EXPECT_NE(maskAt(copy.get(), 0), mask.get());
    EXPECT_EQ(MaskCompare(maskAt(copy.get(), 0), mask.get()), 0);
    // Equal even though the source has an alignment and an expression that the copy lacks:
    // comparing ignores both.
    EXPECT_EQ(StructureElementCompare(source.get(), copy.get()), 0);
}

TEST(NumberElement, CompareLooksAtWhatTheFirstSets)
{
    struct Case {
        const char* name;
        std::function<void(StructureElement*)> change;
        bool onFirst; // changed on the first element, else on the second
        bool differs;
    };
    // The local MaskPtr ends with each call, and the element's own reference keeps the mask.
    // ASSERT is possible here because the lambda returns void.
    auto setMask = [](StructureElement* e) {
        MaskPtr mask = newMask(0x01);
        ASSERT_EQ(StructureElementNumberAddMask(e, mask.get()), RC_SUCCESS);
    };
    // The comparison is not symmetric. A property is looked at when the first element sets it, so
    // a sign, byte order or mask found only on the second makes no difference. A first element
    // with decimal display also passes against a hexadecimal second. Alignment is ignored even on
    // the first.
    const Case cases[] = {
        {"signed", [](StructureElement* e) { StructureElementNumberSetSigned(e, SIGNED_TYPE_YES); }, true,
         true},
        {"signed unset on the first",
         [](StructureElement* e) { StructureElementNumberSetSigned(e, SIGNED_TYPE_YES); }, false, false},
        {"length", [](StructureElement* e) { StructureElementNumberSetLength(e, 2, nullptr, LENGTH_BYTE); },
         true, true},
        {"endianness", [](StructureElement* e) { StructureElementNumberSetEndianess(e, ENDIAN_LITTLE); },
         true, true},
        {"endianness unset on the first",
         [](StructureElement* e) { StructureElementNumberSetEndianess(e, ENDIAN_LITTLE); }, false, false},
        {"display", [](StructureElement* e) { StructureElementNumberSetDisplay(e, NUMBER_DISPLAY_HEX); },
         true, true},
        {"decimal display on the first",
         [](StructureElement* e) { StructureElementNumberSetDisplay(e, NUMBER_DISPLAY_HEX); }, false, false},
        {"type", [](StructureElement* e) { StructureElementNumberSetType(e, NUMBER_FLOAT); }, false, false},
        {"alignment",
         [](StructureElement* e) { StructureElementNumberSetByteAlignment(e, BYTE_ALIGNMENT_LEFT); }, true,
         false},
        {"mask on the first", setMask, true, true},
        {"mask on the second", setMask, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElementPtr a = newNumber();
        ElementPtr b = newNumber();
        // Wide enough for a float on either side.
        for (StructureElement* e : {a.get(), b.get()}) {
            ASSERT_EQ(StructureElementNumberSetLength(e, 8, nullptr, LENGTH_BYTE), RC_SUCCESS);
        }
        c.change(c.onFirst ? a.get() : b.get());
        // Calls the number kind's compare directly, so the result reflects the number properties
        // alone.
        const int result = ElementKindNumber.compare(StructureElementQueryKindData(a.get()),
                                                     StructureElementQueryKindData(b.get()), b.get());
        EXPECT_EQ(result != 0, c.differs);
    }

    // Masks: the count first, then each mask in order.
    ElementPtr a = newNumber();
    ElementPtr b = newNumber();
    MaskPtr low = newMask(0x0F);
    MaskPtr high = newMask(0xF0);
    ASSERT_EQ(StructureElementNumberAddMask(a.get(), low.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberAddMask(b.get(), high.get()), RC_SUCCESS);
    // Both elements have one mask, so the counts tie and the result is exactly what comparing
    // those two masks gives.
    EXPECT_EQ(StructureElementCompare(a.get(), b.get()), MaskCompare(low.get(), high.get()));
    ASSERT_EQ(StructureElementNumberAddMask(b.get(), low.get()), RC_SUCCESS);
    // One mask against two gives a negative result whatever the masks contain, as the count
    // decides before the contents.
    EXPECT_LT(StructureElementCompare(a.get(), b.get()), 0);
}

TEST(NumberElement, ConvertKeepsALengthOfUpTo8BytesAndAnOffsetsDisplay)
{
    struct Case {
        STRUCTURE_ELEMENT_TYPE kind;
        int64_t length; // 0: not set
        LENGTH_UNIT unit;
        const char* after;
        bool setAfter;
    };
    // A set length ends up in bytes between 1 and 8: 12 is cut to 8, -1 is raised to 1, and 4 set
    // in bits comes out as "4B". A length that was never set stays unset and reads "0B", with no
    // default put in its place.
    const Case cases[] = {
        {ELEMENT_BINARY, 12, LENGTH_BYTE, "8B", true},    {ELEMENT_BINARY, 4, LENGTH_BIT, "4B", true},
        {ELEMENT_BINARY, -1, LENGTH_BYTE, "1B", true},    {ELEMENT_BINARY, 0, LENGTH_BYTE, "0B", false},
        {ELEMENT_STRING, 3, LENGTH_BYTE, "3B", true},     {ELEMENT_OFFSET, 4, LENGTH_BYTE, "4B", true},
        {ELEMENT_STRUCTURE, 0, LENGTH_BYTE, "0B", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.length));
        ElementPtr element = newElement(c.kind);
        if (c.length != 0) {
            ASSERT_EQ(StructureElementSetLength(element.get(), c.length, nullptr, c.unit), RC_SUCCESS);
        }
        ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_NUMBER), RC_SUCCESS);
        EXPECT_EQ(lengthTextOf(element.get()), c.after);
        EXPECT_EQ(ownLength(element.get())->isSet, c.setAfter);
        // Conversion does not apply the defaults of a new number: type and display stay 0, while
        // unsigned and big endian are the usual answers for unset properties.
        EXPECT_EQ(effective(element.get()), "0 1 2 0 0");
    }

    // An offset's display comes along, its byte order only when set.
    for (const bool endiannessSet : {false, true}) {
        ElementPtr offset = newElement(ELEMENT_OFFSET);
        OffsetKindData& data = StructureElementQueryKindData(offset.get())->offset;
        // Writing the fields directly lets the byte order hold little endian while its flag says
        // it is not set, which is the case that must not be carried over.
        data.display = NUMBER_DISPLAY_HEX;
        data.displayIsSet = true;
        data.endianness = ENDIAN_LITTLE;
        data.endiannessIsSet = endiannessSet;
        ASSERT_EQ(StructureElementSetType(offset.get(), ELEMENT_NUMBER), RC_SUCCESS);
        // With the flag off, the stored little endian is dropped and the number answers the
        // fallback 2. With it on, 3 comes along. The hexadecimal display, 3, arrives both times.
        EXPECT_EQ(effective(offset.get()), endiannessSet ? "0 1 3 3 0" : "0 1 2 3 0");
        bool inheritedEndianness = false;
        ASSERT_EQ(StructureElementNumberQueryEndianessIsInherited(offset.get(), &inheritedEndianness),
                  RC_SUCCESS);
        EXPECT_EQ(inheritedEndianness, !endiannessSet);
    }

    // Already a number: nothing changes, nothing is announced.
    ElementPtr number = newNumber();
    ASSERT_EQ(StructureElementNumberSetLength(number.get(), 3, nullptr, LENGTH_BYTE), RC_SUCCESS);
    // Calls the number kind's convert directly on an element that is already a number. The 3 bytes
    // and the default values must come through untouched.
    EXPECT_EQ(ElementKindNumber.convert(StructureElementQueryKindData(number.get())), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(number.get()), "3B");
    EXPECT_EQ(effective(number.get()), "1 1 2 1 0");
}

} // namespace
