// The grammar reader over documents given as text: the format's attributes as the model sees them, references
// by name and id (also forward), and what a broken document does.
#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/grammarmgr.h"
#include "c/mask.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/structurereader.h"
#include "c/twgrammar.h"

#include "tests/c/grammar_read_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>

using namespace grammar_read_test;

namespace {

// Documents are built as strings, read into a new grammar, and the resulting model is then
// examined through its Query functions, which return an RC and hand their result back through an
// out-parameter. The RC is checked before the result is used, so a failed query ends the test
// instead of passing on an old value. Where the reader drops or repairs something and still
// succeeds, the test also passes a LogMessages object and looks for the message, because the
// return code alone would not show it. Lookups such as structureNamed and elementNamed lead from
// the grammar to the object under test, and comparing the pointers they give shows that a
// reference reached that very object.
TEST(GrammarReader, ReadsGrammarAttributesAndVersion)
{
    GrammarPtr grammar = newGrammar();
    std::string version;
    ASSERT_EQ(readDocument(grammar.get(),
                           grammarDocument("<description>About it</description>\n<structure name=\"S\"/>",
                                           "name=\"Tiny\" start=\"S\" author=\"A. Writer\" email=\"a@b.c\" "
                                           "complete=\"yes\" fileextension=\"tny\" uti=\"public.tiny\""),
                           nullptr, &version),
              RC_SUCCESS);
    // No attribute in this test gives the version, so it has to come from the wrapper that
    // grammarDocument puts around the body. A change of version there must be made here too.
    EXPECT_EQ(version, "1.12");
    TarnString* value = nullptr;
    // These getters share one signature, so a table of function pointers covers them and a further
    // text attribute needs only one more row.
    const struct {
        RC (*query)(Grammar*, TarnString**);
        const char* expected;
    } texts[] = {{GrammarQueryName, "Tiny"},       {GrammarQueryAuthor, "A. Writer"},
                 {GrammarQueryEmail, "a@b.c"},     {GrammarQueryFileExtension, "tny"},
                 {GrammarQueryUTI, "public.tiny"}, {GrammarQueryDescription, "About it"}};
    for (const auto& item : texts) {
        // The assertion has to stop the test here: value is shared by the rows, and going on after
        // a failed query would compare the text of the row before.
        ASSERT_EQ(item.query(grammar.get(), &value), RC_SUCCESS);
        EXPECT_EQ(utf8Of(value), item.expected);
    }
    // Starts as false so that the true expected below can only have been written by the query,
    // from complete="yes".
    bool complete = false;
    ASSERT_EQ(GrammarQueryComplete(grammar.get(), &complete), RC_SUCCESS);
    EXPECT_TRUE(complete);
    Structure* start = nullptr;
    ASSERT_EQ(GrammarQueryStartNode(grammar.get(), &start), RC_SUCCESS);
    // The start attribute stands on the grammar element and is read before structure S exists.
    // Equal pointers show that the reference ended at the defined structure, and the list of
    // exactly one name below shows that no second node was left behind for it.
    EXPECT_EQ(start, structureNamed(grammar.get(), "S"));
    EXPECT_EQ(nodeNames(grammar.get()), std::vector<std::string>({"S"}));
}

TEST(GrammarReader, NamesNamelessStructuresInOrder)
{
    GrammarPtr grammar = newGrammar();
    ASSERT_EQ(readDocument(grammar.get(), grammarDocument("<structure/><structure name=\"S\"/><structure/>")),
              RC_SUCCESS);
    // The counter moves only for structures without a name. The third structure is therefore
    // "Unnamed-2" and not "Unnamed-3", as the named S between them uses up no number.
    EXPECT_EQ(nodeNames(grammar.get()), std::vector<std::string>({"Unnamed-1", "S", "Unnamed-2"}));
}

TEST(GrammarReader, ReadsStructureAttributes)
{
    GrammarPtr grammar = newGrammar();
    // One read covers several value syntaxes at once: words for numbers ("unlimited", "actual"),
    // hexadecimal, upper-case "YES", colours as six hex digits, and one colour that cannot be
    // parsed. The last does not make the read fail, so RC_SUCCESS is expected for the whole
    // document.
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"S\" alignment=\"unlimited\" lengthoffset=\"0x10\" "
                                     "repeatmin=\"2\" repeatmax=\"unlimited\" order=\"variable\" "
                                     "endian=\"little\" signed=\"YES\" length=\"12\" lengthunit=\"bit\" "
                                     "strokecolor=\"FF0080\" fillcolor=\"zz\" debug=\"true\"/>\n"
                                     "<structure name=\"T\" lengthoffset=\"unlimited\" length=\"actual\"/>")),
        RC_SUCCESS);
    Structure* s = structureNamed(grammar.get(), "S");
    ASSERT_NE(s, nullptr);
    uint64_t alignment = 0;
    ASSERT_EQ(StructureQueryAlignment(s, &alignment), RC_SUCCESS);
    EXPECT_EQ(alignment, UINT64_MAX); // "unlimited" is -1
    uint32_t lengthOffset = 0;
    ASSERT_EQ(StructureQueryLengthOffset(s, &lengthOffset), RC_SUCCESS);
    // "0x10" is taken as hexadecimal and gives 16. A plain decimal parse would have stopped at the
    // x and given 0.
    EXPECT_EQ(lengthOffset, 16u);
    int64_t repeat = 0;
    TarnString* repeatText = nullptr;
    // A repeat limit can be a number or an expression, and the query has an out-parameter for
    // each. "unlimited" is not turned into -1 here as it is for the alignment, so the text is what
    // has to be checked. Parts that are not wanted are passed as nullptr.
    ASSERT_EQ(StructureQueryRepeatMax(s, &repeat, &repeatText, nullptr), RC_SUCCESS);
    EXPECT_EQ(utf8Of(repeatText), "unlimited"); // stays an expression text
    ASSERT_EQ(StructureQueryRepeatMin(s, &repeat, nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(repeat, 2);
    ORDER_TYPE order = ORDER_TYPE(0);
    ASSERT_EQ(StructureQueryOrder(s, &order), RC_SUCCESS);
    EXPECT_EQ(order, ORDER_TYPE(2));
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    ASSERT_EQ(StructureQueryDefaultEndianness(s, &endian), RC_SUCCESS);
    EXPECT_EQ(endian, ENDIAN_LITTLE);
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    ASSERT_EQ(StructureQueryDefaultSigned(s, &signedType), RC_SUCCESS);
    EXPECT_EQ(signedType, SIGNED_TYPE_YES);
    // The helper puts value and unit into one string, with "b" for bits and "B" for bytes. Length
    // 12 with lengthunit "bit" thus gives "12b", so a wrong unit fails the test as surely as a
    // wrong number.
    EXPECT_EQ(lengthTextOf(s), "12b");
    const RGBCOLOR* colour = nullptr;
    ASSERT_EQ(StructureQueryStrokeColor(s, &colour), RC_SUCCESS);
    ASSERT_NE(colour, nullptr);
    // Two hex digits make one channel, scaled from 0..255 to 0..1. "FF0080" splits into FF = 255,
    // 00 = 0 and 80 = 128, giving 1.0, 0.0 and 128/255, about 0.502. The last has no exact float
    // form, which is why the comparison allows for rounding.
    EXPECT_FLOAT_EQ(colour->red, 1.0f);
    EXPECT_FLOAT_EQ(colour->green, 0.0f);
    EXPECT_FLOAT_EQ(colour->blue, 128 / 255.0f);
    bool inherited = false;
    // The inherited flag is asked for instead of the colour, since it tells whether the structure
    // has a fill colour of its own. A value that cannot be parsed leaves the attribute as if it
    // had not been written.
    ASSERT_EQ(StructureQueryFillColorInherited(s, &inherited), RC_SUCCESS);
    EXPECT_TRUE(inherited); // "zz" is no colour
    bool debug = false;
    ASSERT_EQ(StructureQueryDebug(s, &debug), RC_SUCCESS);
    EXPECT_TRUE(debug);

    Structure* t = structureNamed(grammar.get(), "T");
    ASSERT_EQ(StructureQueryLengthOffset(t, &lengthOffset), RC_SUCCESS);
    // The same -1 as for the alignment, but stored in 32 bits: it becomes 4294967295. Code that
    // tests for "unlimited" has to compare with the maximum of the field's own width.
    EXPECT_EQ(lengthOffset, UINT32_MAX);
    EXPECT_EQ(lengthTextOf(t), "-1B"); // "actual" reads as "remaining" on a structure
}

TEST(GrammarReader, ReadsNumberAttributes)
{
    GrammarPtr grammar = newGrammar();
    // Structure S holds one number for each way of reading an attribute. B and D form a pair for
    // inheritance: D extends B and repeats the number "n" with a length only, so whatever else D's
    // "n" reports comes from B.
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"S\">"
                                     "<number name=\"f\" type=\"float\" signed=\"yes\" length=\"4\" "
                                     "minval=\"-1.5\" display=\"hex\"/>"
                                     "<number name=\"d\" type=\"integer\" length=\"2\" display=\"decimal\" "
                                     "endian=\"dynamic\" bytealignment=\"right\"/>"
                                     "<number name=\"w\" type=\"integer\" length=\"2\" display=\"nonsense\"/>"
                                     "<number name=\"u\" type=\"integer\" length=\"8\" signed=\"no\" "
                                     "maxval=\"0xFFFFFFFFFFFFFFFF\"><fixedvalue name=\"top\" "
                                     "value=\"18446744073709551615\"/></number>"
                                     "</structure>"
                                     "<structure name=\"B\"><number name=\"n\" length=\"2\" "
                                     "display=\"octal\"/></structure>"
                                     "<structure name=\"D\" extends=\"B\"><number name=\"n\" "
                                     "length=\"4\"/></structure>")),
        RC_SUCCESS);
    Structure* s = structureNamed(grammar.get(), "S");
    StructureElement* f = elementNamed(s, "f");
    ASSERT_NE(f, nullptr);
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    ASSERT_EQ(StructureElementNumberQueryType(f, &type), RC_SUCCESS);
    EXPECT_EQ(type, NUMBER_FLOAT);
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    ASSERT_EQ(StructureElementNumberQuerySigned(f, &signedType), RC_SUCCESS);
    EXPECT_EQ(signedType, SIGNED_TYPE_NO); // "signed" is not read on a float: the default
    Value* minimum = nullptr;
    ASSERT_EQ(StructureElementQueryMinValue(f, &minimum), RC_SUCCESS);
    VALUE_TYPE valueType = VALUE_TYPE(0);
    // The type of a limit follows the type of its number: "minval" on a float number makes a float
    // value, which is checked before the value is read as one. The later comparison can be exact
    // because -1.5 has an exact binary form.
    ASSERT_EQ(ValueQueryType(minimum, &valueType), RC_SUCCESS);
    EXPECT_EQ(valueType, VALUE_NUMBER_FLOAT);
    double number = 0;
    ASSERT_EQ(ValueQueryNumberFloat(minimum, &number), RC_SUCCESS);
    EXPECT_EQ(number, -1.5);

    // An unknown word such as "nonsense" does not fail the read, and the number then reports
    // decimal, the same as one that asked for it.
    const struct {
        const char* name;
        NUMBER_DISPLAY_TYPE display;
    } displays[] = {{"f", NUMBER_DISPLAY_HEX}, {"d", NUMBER_DISPLAY_DECIMAL}, {"w", NUMBER_DISPLAY_DECIMAL}};
    for (const auto& item : displays) {
        // Set anew for each row, so that a query that succeeds without writing anything fails the
        // comparison instead of matching through the value of the row before.
        NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
        ASSERT_EQ(StructureElementNumberQueryDisplay(elementNamed(s, item.name), &display), RC_SUCCESS);
        EXPECT_EQ(display, item.display) << item.name;
    }
    // An absent display is left to inherit.
    NUMBER_DISPLAY_TYPE inherited = NUMBER_DISPLAY_NOT_SET;
    ASSERT_EQ(
        StructureElementNumberQueryDisplay(elementNamed(structureNamed(grammar.get(), "D"), "n"), &inherited),
        RC_SUCCESS);
    // Octal is used because it differs from the decimal that an unknown word gives. Seeing it on
    // D's "n" can only mean that the value came from the number of the same name in B.
    EXPECT_EQ(inherited, NUMBER_DISPLAY_OCTAL);
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    ASSERT_EQ(StructureElementNumberQueryEndianess(elementNamed(s, "d"), &endian), RC_SUCCESS);
    EXPECT_EQ(endian, ENDIAN_DYNAMIC);
    BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_NOT_SET;
    ASSERT_EQ(StructureElementNumberQueryByteAlignment(elementNamed(s, "d"), &alignment), RC_SUCCESS);
    EXPECT_EQ(alignment, BYTE_ALIGNMENT_RIGHT);

    StructureElement* u = elementNamed(s, "u");
    Value* maximum = nullptr;
    ASSERT_EQ(StructureElementQueryMaxValue(u, &maximum), RC_SUCCESS);
    uint64_t unsignedNumber = 0;
    ASSERT_EQ(ValueQueryNumberUnsigned(maximum, &unsignedNumber), RC_SUCCESS);
    // The hexadecimal "maxval" and the decimal "fixedvalue" below both stand for 2^64 - 1. That
    // lies above the largest int64_t, so the test holds only if values of an unsigned number are
    // parsed as unsigned from start to end.
    EXPECT_EQ(unsignedNumber, UINT64_MAX);
    Value* fixed = nullptr;
    ASSERT_EQ(StructureElementQueryFixedValueByIndex(u, 0, &fixed), RC_SUCCESS);
    ASSERT_EQ(ValueQueryNumberUnsigned(fixed, &unsignedNumber), RC_SUCCESS);
    EXPECT_EQ(unsignedNumber, UINT64_MAX);
    TarnString* name = nullptr;
    ASSERT_EQ(ValueQueryName(fixed, &name), RC_SUCCESS);
    EXPECT_EQ(utf8Of(name), "top");
}

// A "fixedvalue" of a float number, its own type or its parent element's, is a float like its "fixedval";
// integers keep integer syntax.
TEST(GrammarReader, FixedValuesOfAFloatNumberAreFloats)
{
    GrammarPtr grammar = newGrammar();
    // S holds numbers that state their type themselves. In D the number "n" has no type attribute
    // and is a float only through B, so the reader has to ask the parent element before it chooses
    // how to parse a "fixedvalue", also when that value sits inside a mask.
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"S\">"
                                     "<number name=\"f\" type=\"float\" length=\"4\">"
                                     "<fixedvalue value=\"1.5\"/><fixedvalues><fixedvalue "
                                     "value=\"-2.5e1\"/></fixedvalues></number>"
                                     "<number name=\"i\" type=\"integer\" length=\"2\">"
                                     "<fixedvalue value=\"0x10\"/><fixedvalue value=\"1.5\"/></number>"
                                     "<number name=\"si\" type=\"integer\" length=\"2\" signed=\"yes\">"
                                     "<fixedvalue value=\"-3\"/></number>"
                                     "</structure>"
                                     "<structure name=\"B\"><number name=\"n\" type=\"float\" "
                                     "length=\"8\"/></structure>"
                                     "<structure name=\"D\" extends=\"B\"><number name=\"n\" length=\"8\">"
                                     "<fixedvalue value=\"0.75\"/><mask name=\"m\" value=\"0xFF\">"
                                     "<fixedvalue value=\"2.25\"/></mask></number></structure>")),
        RC_SUCCESS);
    Structure* s = structureNamed(grammar.get(), "S");
    StructureElement* inherited = elementNamed(structureNamed(grammar.get(), "D"), "n");
    ASSERT_NE(inherited, nullptr);
    Mask* mask = nullptr;
    ASSERT_EQ(StructureElementNumberQueryMaskByIndex(inherited, 0, &mask), RC_SUCCESS);
    Value* masked = nullptr;
    ASSERT_EQ(MaskQueryFixedValueByIndex(mask, 0, &masked), RC_SUCCESS);
    // Uses EXPECT_EQ because the ASSERT macros return without a value and so cannot stand in a
    // lambda that returns one. A failed query gives back nullptr, which the loop below catches
    // before using the value.
    auto fixedOf = [](StructureElement* element, int32_t index) {
        Value* value = nullptr;
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(element, index, &value), RC_SUCCESS);
        return value;
    };
    // Index 1 of "f" is the value from inside "fixedvalues": it joins the same list, after the
    // direct one. "-2.5e1" is -2.5 times 10, so -25. On the integer "i", "0x10" gives 16, and
    // "1.5" gives 1 because integer parsing ends at the point.
    const struct {
        const char* what;
        Value* value;
        VALUE_TYPE type;
        double number;
    } cases[] = {
        {"float, direct", fixedOf(elementNamed(s, "f"), 0), VALUE_NUMBER_FLOAT, 1.5},
        {"float, in fixedvalues", fixedOf(elementNamed(s, "f"), 1), VALUE_NUMBER_FLOAT, -25},
        {"float by its parent element", fixedOf(inherited, 0), VALUE_NUMBER_FLOAT, 0.75},
        {"float by its parent element, in a mask", masked, VALUE_NUMBER_FLOAT, 2.25},
        {"unsigned integer", fixedOf(elementNamed(s, "i"), 0), VALUE_NUMBER_UNSIGNED, 16},
        {"unsigned integer, integer syntax", fixedOf(elementNamed(s, "i"), 1), VALUE_NUMBER_UNSIGNED, 1},
        {"signed integer", fixedOf(elementNamed(s, "si"), 0), VALUE_NUMBER_SIGNED, -3},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        ASSERT_NE(item.value, nullptr);
        VALUE_TYPE type = VALUE_TYPE(0);
        ASSERT_EQ(ValueQueryType(item.value, &type), RC_SUCCESS);
        EXPECT_EQ(type, item.type);
        // The three kinds of number are brought to double so that one expected column serves them
        // all. The values are small or exact binary fractions, so nothing is lost on the way and
        // the comparison can be exact. The type has already been compared by itself, so an integer
        // 1 cannot pass for a float 1.0.
        double number = 0;
        if (type == VALUE_NUMBER_FLOAT) {
            ASSERT_EQ(ValueQueryNumberFloat(item.value, &number), RC_SUCCESS);
        } else if (type == VALUE_NUMBER_SIGNED) {
            // Each value type has its own getter, so the type decides which one to call. -3 has to
            // be fetched through the signed one to keep its sign on the way to double.
            int64_t whole = 0;
            ASSERT_EQ(ValueQueryNumberSigned(item.value, &whole), RC_SUCCESS);
            number = static_cast<double>(whole);
        } else {
            uint64_t whole = 0;
            ASSERT_EQ(ValueQueryNumberUnsigned(item.value, &whole), RC_SUCCESS);
            number = static_cast<double>(whole);
        }
        EXPECT_EQ(number, item.number);
    }
}

TEST(GrammarReader, ReadsLengthsAsTheKindTakesThem)
{
    GrammarPtr grammar = newGrammar();
    // The same length words stand on binary and string elements because the two kinds do not treat
    // them alike. The binary named "a" also serves as the name used in the expression of "e".
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"S\">"
                                     "<binary name=\"a\" length=\"actual\"/>"
                                     "<binary name=\"r\" length=\"remaining\"/>"
                                     "<binary name=\"b\" length=\"3\" lengthunit=\"bit\"/>"
                                     "<binary name=\"y\" length=\"3\" lengthunit=\"byte\"/>"
                                     "<binary name=\"e\" length=\"a + 1\"/>"
                                     "<string name=\"sa\" type=\"fixed-length\" length=\"actual\"/>"
                                     "<string name=\"sz\" type=\"zero-terminated\" length=\"9\"/>"
                                     "<string name=\"sn\" length=\"9\"/>"
                                     "<string name=\"sp\" type=\"pascal\" length=\"7\"/>"
                                     "<string name=\"sd\" type=\"delimiter-terminated\" delimiter=\"AB C\"/>"
                                     "</structure>")),
        RC_SUCCESS);
    Structure* s = structureNamed(grammar.get(), "S");
    // On a binary both "actual" and "remaining" come out as -1 bytes. "a + 1" is no number, so the
    // numeric part stays 0 and the text is kept as an expression, which the helper adds after a
    // space: "0B a + 1".
    const struct {
        const char* name;
        const char* length;
    } lengths[] = {{"a", "-1B"}, {"r", "-1B"}, {"b", "3b"}, {"y", "3B"}, {"e", "0B a + 1"}};
    for (const auto& item : lengths)
        EXPECT_EQ(lengthTextOf(elementNamed(s, item.name)), item.length) << item.name;

    // On a fixed-length string "actual" is -2, not the -1 of a binary, so code that handles
    // special lengths must look at the element's kind first. A zero-terminated string does not
    // take its length attribute: "9" leaves 0. A pascal string does take it and keeps 7.
    const struct {
        const char* name;
        STRING_LENGTH_TYPE type;
        int64_t length;
    } strings[] = {{"sa", STRING_LENGTH_FIXED, -2},
                   {"sz", STRING_LENGTH_ZERO_TERMINATED, 0},
                   {"sp", STRING_LENGTH_PASCAL, 7}};
    for (const auto& item : strings) {
        StructureElement* element = elementNamed(s, item.name);
        STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
        ASSERT_EQ(StructureElementStringQueryType(element, &type), RC_SUCCESS);
        EXPECT_EQ(type, item.type) << item.name;
        // -99 is none of the expected lengths, and it is set again for each row. A query that
        // writes nothing is therefore noticed, also for the row that expects 0.
        int64_t value = -99;
        ASSERT_EQ(StructureElementStringQueryLength(element, &value, nullptr, nullptr), RC_SUCCESS);
        EXPECT_EQ(value, item.length) << item.name;
    }
    // Without a type neither the length nor a delimiter is read.
    int64_t untyped = -99;
    ASSERT_EQ(StructureElementStringQueryLength(elementNamed(s, "sn"), &untyped, nullptr, nullptr),
              RC_SUCCESS);
    // Only says that the 9 was not taken over. What length a string without a type reports is left
    // open, so a change of that default does not break this test.
    EXPECT_NE(untyped, 9);
    const uint8_t* delimiter = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(StructureElementStringQueryDelimiter(elementNamed(s, "sd"), &delimiter, &count), RC_SUCCESS);
    // "AB C" has three hex digits once the space is skipped. An odd count is filled up with a zero
    // in front, so ABC is read as 0ABC and gives the bytes 0A and BC, not AB and 0C. The count is
    // asserted first because the next lines index the buffer.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(delimiter[0], 0x0A);
    EXPECT_EQ(delimiter[1], 0xBC);
}

// "lengthunit" belongs to the offset's own field; "additional" counts bytes whatever it says.
TEST(GrammarReader, OffsetAdditionalCountsBytesWhateverTheLengthUnit)
{
    GrammarPtr grammar = newGrammar();
    ASSERT_EQ(readDocument(grammar.get(),
                           grammarDocument("<structure name=\"S\">"
                                           "<offset name=\"bits\" length=\"4\" lengthunit=\"bit\" "
                                           "additional=\"4\"/>"
                                           "<offset name=\"bytes\" length=\"4\" lengthunit=\"byte\" "
                                           "additional=\"4\"/>"
                                           "<offset name=\"expression\" length=\"4\" lengthunit=\"bit\" "
                                           "additional=\"bits + 1\"/>"
                                           "</structure>")),
              RC_SUCCESS);
    Structure* s = structureNamed(grammar.get(), "S");
    const struct {
        const char* name;
        const char* length;
        const char* additional;
    } cases[] = {{"bits", "4b", "4B"}, {"bytes", "4B", "4B"}, {"expression", "4b", "0B bits + 1"}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        StructureElement* offset = elementNamed(s, item.name);
        ASSERT_NE(offset, nullptr);
        int64_t value = 0;
        TarnString* expression = nullptr;
        // Declared inside the loop, like the value and the expression, so that no row can see what
        // the row before it left there. This matters for the expression most of all, since the
        // first two rows expect none.
        LENGTH_UNIT unit = LENGTH_UNSPECIFIED;
        ASSERT_EQ(StructureElementOffsetQueryLength(offset, &value, &expression, nullptr, &unit), RC_SUCCESS);
        EXPECT_EQ(lengthText(value, unit, expression), item.length);
        const LENGTH_DATA* additional = nullptr;
        ASSERT_EQ(StructureElementOffsetQueryAdditionalOffset(offset, &additional, true), RC_SUCCESS);
        ASSERT_NE(additional, nullptr);
        EXPECT_EQ(lengthText(additional->value, additional->unit, additional->expressionText),
                  item.additional);
    }
}

// Binary and string elements take "minval" and "maxval" by their kind's value type, and the built-in schema
// lets them stand there.
TEST(GrammarReader, RangeValuesOfBinaryAndStringPassTheSchema)
{
    GrammarManager* manager = nullptr;
    ASSERT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
    // Declared before the grammar on purpose: locals are destroyed in reverse order, so the
    // grammar goes first, while the manager it was created with still exists.
    ManagerPtr managerHolder(manager);
    Grammar* made = nullptr;
    ASSERT_EQ(GrammarCreate(&made, manager, true, "test", nullptr), RC_SUCCESS);
    GrammarPtr grammar(made);
    log_test::LogMessages log;
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"S\">"
                                     "<binary name=\"b\" length=\"2\" minval=\"0001\" maxval=\"FF FE\"/>"
                                     "<string name=\"s\" type=\"fixed-length\" length=\"3\" "
                                     "minval=\"aaa\" maxval=\"zzz\"/>"
                                     "</structure>"),
                     log.log()),
        RC_SUCCESS);
    // RC_SUCCESS alone would not prove the point, as other tests here succeed with messages in the
    // log. Comparing with an empty list, instead of asking only whether there are any, makes a
    // failure print the messages themselves.
    EXPECT_EQ(log.messages(), std::vector<std::string>());
    Structure* s = structureNamed(grammar.get(), "S");
    // Turns a value into text with its kind in front, so one comparison checks both kind and
    // content. If "aaa" were wrongly stored as bytes, the result would be "binary 61 61 61" and
    // not "string aaa".
    auto textOf = [](Value* value) {
        VALUE_TYPE type = VALUE_TYPE(0);
        EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
        if (type == VALUE_STRING) {
            TarnString* string = nullptr;
            EXPECT_EQ(ValueQueryString(value, &string), RC_SUCCESS);
            return "string " + utf8Of(string);
        }
        const uint8_t* bytes = nullptr;
        uint64_t count = 0;
        EXPECT_EQ(ValueQueryBytes(value, &bytes, &count), RC_SUCCESS);
        std::string hex = "binary";
        for (uint64_t i = 0; i < count; i++) {
            // Four characters are exactly enough: a space, two hex digits and the terminating
            // zero. A uint8_t never needs more than two digits.
            char pair[4];
            snprintf(pair, sizeof pair, " %02X", bytes[i]);
            hex += pair;
        }
        return hex;
    };
    // The document writes one limit as "0001" and the other as "FF FE": hex bytes are read with or
    // without spaces between them. The leading 00 has to survive, because a binary value is a run
    // of bytes and not a number.
    const struct {
        const char* name;
        const char* minimum;
        const char* maximum;
    } cases[] = {{"b", "binary 00 01", "binary FF FE"}, {"s", "string aaa", "string zzz"}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        StructureElement* element = elementNamed(s, item.name);
        ASSERT_NE(element, nullptr);
        Value* minimum = nullptr;
        Value* maximum = nullptr;
        ASSERT_EQ(StructureElementQueryMinValue(element, &minimum), RC_SUCCESS);
        ASSERT_EQ(StructureElementQueryMaxValue(element, &maximum), RC_SUCCESS);
        ASSERT_NE(minimum, nullptr);
        ASSERT_NE(maximum, nullptr);
        EXPECT_EQ(textOf(minimum), item.minimum);
        EXPECT_EQ(textOf(maximum), item.maximum);
    }
}

TEST(GrammarReader, ValueAttributeOnAKindWithoutValueTypeFailsTheRead)
{
    // Neither a custom element nor a structref has a value type by which the text could be parsed.
    // Here the reader gives up the whole read, unlike an unknown display word, which it tolerates.
    // Both a limit and a fixed value are tried, each in a grammar of its own, so that one failed
    // read cannot affect the next.
    for (const char* element :
         {"<custom name=\"c\" minval=\"1\"/>", "<structref name=\"r\" fixedval=\"1\"/>"}) {
        GrammarPtr grammar = newGrammar();
        EXPECT_EQ(readDocument(grammar.get(), grammarDocument(std::string("<structure name=\"S\">") +
                                                              element + "</structure>")),
                  RC_NOT_IMPLEMENTED)
            << element;
    }
}

TEST(GrammarReader, MissingFixedValueIsReportedAndSkipped)
{
    GrammarPtr grammar = newGrammar();
    log_test::LogMessages log;
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"S\"><number name=\"n\" length=\"1\">"
                                     "<fixedvalue name=\"no value\"/><fixedvalue name=\"one\" value=\"1\"/>"
                                     "</number></structure>"),
                     log.log()),
        RC_SUCCESS);
    EXPECT_TRUE(contains(log.messages(), "SRD Missing attribute 'value' for element 'fixedvalue'"));
    int32_t count = 0;
    ASSERT_EQ(
        StructureElementQueryFixedValueCount(elementNamed(structureNamed(grammar.get(), "S"), "n"), &count),
        RC_SUCCESS);
    // The entry without a value is left out altogether, not added as an empty one, and the reader
    // goes on to its sibling. Of the two entries only "one" is counted.
    EXPECT_EQ(count, 1);
}

TEST(GrammarReader, ReferencesByNameAndIdResolveForward)
{
    GrammarPtr grammar = newGrammar();
    log_test::LogMessages log;
    // Each reference here points ahead in the document. Head is read first and names Body, element
    // 41 inside Body, element 42 and structure 50, and Body in turn extends Base, which follows
    // it. Ids and names are mixed so that both ways of resolving a reference are exercised.
    ASSERT_EQ(readDocument(grammar.get(),
                           grammarDocument("<structure name=\"Head\" id=\"40\" repeat=\"id:41\">"
                                           "<offset name=\"o\" length=\"4\" references=\"Body\" "
                                           "relative-to=\"id:42\"/>"
                                           "<structref name=\"r\" structure=\"id:50\"/>"
                                           "</structure>"
                                           "<structure name=\"Body\" extends=\"Base\">"
                                           "<number name=\"count\" id=\"41\" length=\"1\"/>"
                                           "<number name=\"later\" id=\"42\" length=\"1\"/>"
                                           "</structure>"
                                           "<structure name=\"Base\"/>"
                                           "<structure name=\"ById\" id=\"50\"/>",
                                           "name=\"G\" start=\"Head\""),
                           log.log()),
              RC_SUCCESS);
    Structure* head = structureNamed(grammar.get(), "Head");
    Structure* body = structureNamed(grammar.get(), "Body");
    ASSERT_NE(head, nullptr);
    ASSERT_NE(body, nullptr);
    StructureElement* repeat = nullptr;
    ASSERT_EQ(StructureQueryRepeatCountElement(head, &repeat), RC_SUCCESS);
    // The repeat count may live in another structure: id 41 belongs to an element of Body, while
    // the repeat stands on Head.
    EXPECT_EQ(repeat, elementNamed(body, "count")); // the placeholder became the element
    StructureElement* offset = elementNamed(head, "o");
    Structure* referenced = nullptr;
    ASSERT_EQ(StructureElementOffsetQueryReferencedStructure(offset, &referenced), RC_SUCCESS);
    EXPECT_EQ(referenced, body);
    StructureElement* relative = nullptr;
    ASSERT_EQ(StructureElementOffsetQueryRelativeTo(offset, &relative), RC_SUCCESS);
    EXPECT_EQ(relative, nullptr); // only elements read before count
    // Unlike the other references, "relative-to" is looked up at once and not kept for later. Id
    // 42 does exist further down, yet the link stays null, and this message is the only trace of
    // it. The read as a whole still succeeds.
    EXPECT_TRUE(contains(log.messages(), "SRD No element with unique ID '42' found"));
    Structure* byId = nullptr;
    ASSERT_EQ(StructureElementStructRefQueryStructure(elementNamed(head, "r"), &byId), RC_SUCCESS);
    EXPECT_EQ(byId, structureNamed(grammar.get(), "ById"));
    Structure* parent = nullptr;
    ASSERT_EQ(StructureQueryParent(body, &parent), RC_SUCCESS);
    EXPECT_EQ(parent, structureNamed(grammar.get(), "Base"));
    // The order is that of the definitions, not of first mention. Head mentions id 50 before Body
    // mentions Base, so by mention ById would stand before Base. A name or id seen early must
    // therefore not take its place in the list at that moment.
    EXPECT_EQ(nodeNames(grammar.get()), std::vector<std::string>({"Head", "Body", "Base", "ById"}));
}

TEST(GrammarReader, UndefinedReferencesJoinTheGrammarWithAMessage)
{
    GrammarPtr grammar = newGrammar();
    log_test::LogMessages log;
    ASSERT_EQ(readDocument(grammar.get(),
                           grammarDocument("<structure name=\"S\" repeat=\"id:77\">"
                                           "<structref name=\"r\" structure=\"id:78\"/></structure>",
                                           "name=\"G\" start=\"X\""),
                           log.log()),
              RC_SUCCESS);
    // Structures that are referred to but not defined are added after the defined ones. One known
    // only by its id gets a name made from it, "ID: 78". The missing element 77 cannot be added
    // this way, as an element needs a structure to belong to, so it leaves only a message.
    EXPECT_EQ(nodeNames(grammar.get()), std::vector<std::string>({"S", "X", "ID: 78"}));
    const std::vector<std::string> messages = log.messages();
    EXPECT_TRUE(contains(messages, "SRD Grammar inconsistency: Adding referenced structure 'X' to grammar"));
    EXPECT_TRUE(
        contains(messages, "SRD Grammar inconsistency: Adding referenced structure with id '78' to grammar"));
    EXPECT_TRUE(contains(messages,
                         "SRD Grammar inconsistency: Referenced structure element 'Repeat count element' "
                         "with id '77' doesn't exist"));
}

TEST(GrammarReader, SecondStructureOfANameIsItsOwnAndReferencesKeepTheFirst)
{
    GrammarPtr grammar = newGrammar();
    log_test::LogMessages log;
    ASSERT_EQ(readDocument(grammar.get(),
                           grammarDocument(
                               "<structure name=\"S\"><number name=\"first\" length=\"1\"/></structure>"
                               "<structure name=\"S\"><number name=\"second\" length=\"1\"/></structure>"
                               "<structure name=\"U\"><structref name=\"r\" structure=\"S\"/></structure>"),
                           log.log()),
              RC_SUCCESS);
    EXPECT_TRUE(contains(log.messages(), "SRD Base structure with name 'S' defined more than once"));
    // The second S is neither dropped nor merged into the first: two structures named S and one
    // named U make three nodes.
    EXPECT_EQ(nodeCount(grammar.get()), 3);
    Structure* referenced = nullptr;
    ASSERT_EQ(StructureElementStructRefQueryStructure(elementNamed(structureNamed(grammar.get(), "U"), "r"),
                                                      &referenced),
              RC_SUCCESS);
    // Both structures have the same name, so the name cannot tell which one the structref reached.
    // Only the first holds an element called "first", so finding it there settles the matter.
    EXPECT_NE(elementNamed(referenced, "first"), nullptr);
}

TEST(GrammarReader, NestedStructuresInheritThroughTheEnclosingParent)
{
    GrammarPtr grammar = newGrammar();
    // Inner in Derived has no "extends" of its own. Its parent has to be found by going from
    // Derived to Base and taking the nested structure of the same name there.
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"Base\"><structure name=\"Inner\">"
                                     "<number name=\"a\" length=\"2\" endian=\"little\"/>"
                                     "<number name=\"b\" length=\"1\"/></structure></structure>"
                                     "<structure name=\"Derived\" extends=\"Base\"><structure name=\"Inner\">"
                                     "<number name=\"b\" length=\"4\"/></structure></structure>")),
        RC_SUCCESS);
    StructureElement* innerElement = elementNamed(structureNamed(grammar.get(), "Derived"), "Inner");
    ASSERT_NE(innerElement, nullptr);
    Structure* inner = nullptr;
    // A nested structure is an element of the outer one and a structure itself. This query leads
    // from the element to the structure, which is where the parent and the inner elements are
    // found.
    ASSERT_EQ(StructureElementStructureQueryStructure(innerElement, &inner), RC_SUCCESS);
    Structure* parent = nullptr;
    ASSERT_EQ(StructureQueryParent(inner, &parent), RC_SUCCESS);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(nameOf(parent), "Inner");
    StructureElement* a = elementNamed(inner, "a");
    ASSERT_NE(a, nullptr); // taken over from the parent
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    ASSERT_EQ(StructureElementNumberQueryEndianess(a, &endian), RC_SUCCESS);
    // The endianness is written only on the "a" in Base, so it shows that the element came over
    // with its attributes and not just by name.
    EXPECT_EQ(endian, ENDIAN_LITTLE);
    // Both versions of "b" state a length. The nearer one wins: 4 from Derived, not 1 from Base.
    EXPECT_EQ(lengthTextOf(elementNamed(inner, "b")), "4B");
}

TEST(GrammarReader, ExtendsCyclesAreDroppedAndReadingGoesOn)
{
    // A cycle can be closed at two moments: while an "extends" is read, if its target is already
    // known, or when a reference left open is resolved later. The documents cover both, and also a
    // cycle of three and one of a single structure.
    const char* const documents[] = {
        // immediate: B is defined when A names it
        "<structure name=\"B\" extends=\"A\"/><structure name=\"A\" extends=\"B\"/>",
        // deferred: A names B before B is defined
        "<structure name=\"A\" extends=\"B\"/><structure name=\"B\" extends=\"A\"/>",
        // three
        "<structure name=\"A\" extends=\"C\"/><structure name=\"B\" extends=\"A\"/>"
        "<structure name=\"C\" extends=\"B\"/>",
        // itself
        "<structure name=\"A\" extends=\"A\"/>",
    };
    for (const char* structures : documents) {
        GrammarPtr grammar = newGrammar();
        log_test::LogMessages log;
        ASSERT_EQ(
            readDocument(grammar.get(), grammarDocument(structures, "name=\"G\" start=\"A\""), log.log()),
            RC_SUCCESS)
            << structures;
        // The text ends at the opening quote and so leaves open which structure of the cycle is
        // named in the message.
        EXPECT_TRUE(contains(log.messages(), "SRD Structure defined as its own parent: '")) << structures;
        for (int32_t i = 0; i < nodeCount(grammar.get()); i++) {
            Structure* structure = nullptr;
            ASSERT_EQ(GrammarQueryNodeByIndex(grammar.get(), i, &structure), RC_SUCCESS);
            int steps = 0;
            // The limit keeps the test from running forever if a cycle is left. With two nodes, a
            // sound chain A, B, null ends after two steps, while a cycle still holds a structure
            // after the third, where the loop stops and the check below fails.
            while (structure != nullptr && steps <= nodeCount(grammar.get())) {
                ASSERT_EQ(StructureQueryParent(structure, &structure), RC_SUCCESS);
                steps++;
            }
            EXPECT_EQ(structure, nullptr) << structures;
        }
    }
}

TEST(GrammarReader, MaskOutsideANumberIsDropped)
{
    GrammarPtr grammar = newGrammar();
    // The same mask value stands once in a binary and once in a number. The first is dropped
    // without failing the read, and the number that follows must still come out with its own mask
    // and the children of that mask.
    ASSERT_EQ(readDocument(
                  grammar.get(),
                  grammarDocument("<structure name=\"S\"><binary name=\"b\" length=\"1\">"
                                  "<mask name=\"m\" value=\"0x0F\"/></binary>"
                                  "<number name=\"n\" length=\"1\"><mask name=\"low\" value=\"0x0F\">"
                                  "<description>low bits</description><fixedvalue name=\"one\" value=\"1\"/>"
                                  "</mask></number></structure>")),
              RC_SUCCESS);
    Structure* s = structureNamed(grammar.get(), "S");
    int32_t count = -1;
    ASSERT_EQ(StructureElementNumberQueryMaskCount(elementNamed(s, "n"), &count), RC_SUCCESS);
    ASSERT_EQ(count, 1);
    Mask* mask = nullptr;
    ASSERT_EQ(StructureElementNumberQueryMaskByIndex(elementNamed(s, "n"), 0, &mask), RC_SUCCESS);
    uint64_t bits = 0;
    ASSERT_EQ(MaskQueryValue(mask, &bits), RC_SUCCESS);
    EXPECT_EQ(bits, 0x0Fu);
    TarnString* description = nullptr;
    ASSERT_EQ(MaskQueryDescription(mask, &description), RC_SUCCESS);
    EXPECT_EQ(utf8Of(description), "low bits");
    ASSERT_EQ(MaskQueryFixedValueCount(mask, &count), RC_SUCCESS);
    EXPECT_EQ(count, 1);
    // The count is 1 from the query before, so 0 has to be written by this one. A "fixedvalue"
    // belongs to the innermost element that can hold it, here the mask.
    ASSERT_EQ(StructureElementQueryFixedValueCount(elementNamed(s, "n"), &count), RC_SUCCESS);
    EXPECT_EQ(count, 0); // the mask's value is not the element's
}

TEST(GrammarReader, DescriptionsJoinTextAndCdataAndCommentsGoToTheNextElement)
{
    GrammarPtr grammar = newGrammar();
    ASSERT_EQ(readDocument(grammar.get(),
                           grammarDocument("<structure name=\"S\"><description>one <![CDATA[<two>]]> "
                                           "<!-- inside -->three</description>"
                                           "<!-- first --><!-- second --><number name=\"n\" length=\"1\"/>"
                                           "<number name=\"m\" length=\"1\"/></structure>")),
              RC_SUCCESS);
    Structure* s = structureNamed(grammar.get(), "S");
    TarnString* description = nullptr;
    ASSERT_EQ(StructureQueryDescription(s, &description), RC_SUCCESS);
    // The text arrives in pieces that are joined without any separator: "one ", then "<two>" from
    // the CDATA section, then the space before the comment and "three" after it. The comment's own
    // text is left out and does not end the description.
    EXPECT_EQ(utf8Of(description), "one <two> three");
    TarnString* comment = nullptr;
    ASSERT_EQ(StructureElementQueryComment(elementNamed(s, "n"), &comment), RC_SUCCESS);
    // Of two comments in a row the later replaces the earlier. The text is kept with its blanks,
    // untrimmed.
    EXPECT_EQ(utf8Of(comment), " second ");
    ASSERT_EQ(StructureElementQueryComment(elementNamed(s, "m"), &comment), RC_SUCCESS);
    // The pointer still holds the text of "n" at this point, so the query has to write null
    // itself. It also shows that a comment is used up by the element it precedes and does not
    // carry over to the one after.
    EXPECT_EQ(comment, nullptr);
}

// Every element kind keeps the text of its "description" child.
TEST(GrammarReader, DescriptionsReachEveryElementKind)
{
    GrammarPtr grammar = newGrammar();
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"S\">"
                                     "<binary name=\"b\" length=\"1\"><description>about b</description>"
                                     "</binary>"
                                     "<custom name=\"c\" length=\"1\"><description>about c</description>"
                                     "</custom>"
                                     "<grammarref name=\"g\" filename=\"other.xml\"><description>about g"
                                     "</description></grammarref>"
                                     "<number name=\"n\" length=\"1\"><description>about n</description>"
                                     "</number>"
                                     "<offset name=\"o\" length=\"1\"><description>about o</description>"
                                     "</offset>"
                                     "<scriptelement name=\"se\"><description>about se</description>"
                                     "</scriptelement>"
                                     "<string name=\"s\" type=\"zero-terminated\"><description>about s"
                                     "</description></string>"
                                     "<structref name=\"r\" structure=\"T\"><description>about r"
                                     "</description></structref>"
                                     "</structure><structure name=\"T\"/>")),
        RC_SUCCESS);
    Structure* s = structureNamed(grammar.get(), "S");
    for (const char* name : {"b", "c", "g", "n", "o", "se", "s", "r"}) {
        SCOPED_TRACE(name);
        StructureElement* element = elementNamed(s, name);
        ASSERT_NE(element, nullptr);
        TarnString* description = nullptr;
        ASSERT_EQ(StructureElementQueryDescription(element, &description), RC_SUCCESS);
        // Each description contains the name of its element, so a text that lands on the wrong
        // element is caught as well as one that is lost.
        EXPECT_EQ(utf8Of(description), std::string("about ") + name);
    }
}

TEST(GrammarReader, ScriptsAttachWhereTheyStand)
{
    GrammarPtr grammar = newGrammar();
    log_test::LogMessages log;
    // Scripts stand in four positions here: in the grammar's own "scripts" list, referred to by id
    // from a custom element, inside a scriptelement and inside a plain number. Two of them are
    // empty tags, "gen" and "ns", which have no end tag to finish them.
    ASSERT_EQ(readDocument(
                  grammar.get(),
                  grammarDocument("<scripts>"
                                  "<script name=\"dt\" type=\"DataType\" id=\"7\"><source language=\"Lua\">"
                                  "function parseByteRange() end</source></script>"
                                  "<script name=\"gen\"/>"
                                  "<script name=\"el\" type=\"Element\"><source language=\"Python\">x=1"
                                  "</source></script>"
                                  "</scripts>"
                                  "<structure name=\"S\">"
                                  "<custom name=\"c\" script=\"id:7\" length=\"2\"/>"
                                  "<scriptelement name=\"se\"><script name=\"inner\"><source "
                                  "language=\"Python\"><![CDATA[if a < b: pass]]></source></script>"
                                  "</scriptelement>"
                                  "<number name=\"n\" length=\"1\"><script name=\"ns\"/></number>"
                                  "<number name=\"after\" length=\"1\"/>"
                                  "</structure>"),
                  log.log()),
              RC_SUCCESS);
    int32_t count = 0;
    ASSERT_EQ(GrammarQueryScriptCount(grammar.get(), &count), RC_SUCCESS);
    // Three scripts are listed, and "gen", which has no type, counts as well as "dt". Only "el" of
    // type Element is left out, and the message below reports that type by its number, not its
    // name.
    EXPECT_EQ(count, 2); // the element script has no list
    EXPECT_TRUE(contains(log.messages(), "SRD Script type '5' has no script list"));
    Script* dataType = nullptr;
    ASSERT_EQ(GrammarQueryScriptById(grammar.get(), 7, &dataType), RC_SUCCESS);
    ASSERT_NE(dataType, nullptr);
    Structure* s = structureNamed(grammar.get(), "S");
    Script* script = nullptr;
    ASSERT_EQ(StructureElementCustomQueryScript(elementNamed(s, "c"), &script), RC_SUCCESS);
    // The reference "id:7" leads to the same object that the grammar returns for that id, so the
    // custom element shares the script with the list.
    EXPECT_EQ(script, dataType);
    ASSERT_EQ(StructureElementScriptQueryScript(elementNamed(s, "se"), &script), RC_SUCCESS);
    ASSERT_NE(script, nullptr);
    TarnString* source = nullptr;
    ASSERT_EQ(ScriptQuerySource(script, &source), RC_SUCCESS);
    // The CDATA section lets the source contain a bare "<", which would otherwise begin a tag. It
    // must arrive unchanged, since it is program text.
    EXPECT_EQ(utf8Of(source), "if a < b: pass");
    ASSERT_EQ(StructureElementQueryScript(elementNamed(s, "n"), &script), RC_SUCCESS);
    ASSERT_NE(script, nullptr);
    TarnString* name = nullptr;
    ASSERT_EQ(ScriptQueryName(script, &name), RC_SUCCESS);
    EXPECT_EQ(utf8Of(name), "ns");
    // The empty script element ended at once: what follows it was read as usual.
    EXPECT_NE(elementNamed(s, "after"), nullptr);
}

TEST(GrammarReader, TextIsTakenAsUtf8WhateverTheDeclaredEncoding)
{
    GrammarPtr grammar = newGrammar();
    // The declaration has to be part of the document, so it is written out in full here. In
    // ISO-8859-1 the single byte E9 is the last letter of the word. A C++ hex escape takes in all
    // hex digits that follow it, so the character after each \xE9 must not be one.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ufwb version=\"1.12\">"
        "<grammar name=\"caf\xE9\" start=\"S\"><structure name=\"S\"><description>caf\xE9"
        "</description><string name=\"s\" type=\"fixed-length\" length=\"4\" "
        "fixedval=\"caf\xE9\"/></structure></grammar></ufwb>";
    ASSERT_EQ(readDocument(grammar.get(), document), RC_SUCCESS);
    TarnString* name = nullptr;
    ASSERT_EQ(GrammarQueryName(grammar.get(), &name), RC_SUCCESS);
    // The parser converts by the declared encoding and hands over UTF-8. The code point E9 is then
    // two bytes, C3 A9. Converting a second time would spoil the text. Name, description and fixed
    // value are checked in turn because they come from an attribute, from element text and from a
    // parsed value.
    EXPECT_EQ(utf8Of(name), "caf\xC3\xA9");
    Structure* s = structureNamed(grammar.get(), "S");
    TarnString* description = nullptr;
    ASSERT_EQ(StructureQueryDescription(s, &description), RC_SUCCESS);
    EXPECT_EQ(utf8Of(description), "caf\xC3\xA9");
    Value* fixed = nullptr;
    ASSERT_EQ(StructureElementQueryFixedValueByIndex(elementNamed(s, "s"), 0, &fixed), RC_SUCCESS);
    TarnString* string = nullptr;
    ASSERT_EQ(ValueQueryString(fixed, &string), RC_SUCCESS);
    EXPECT_EQ(utf8Of(string), "caf\xC3\xA9");
}

TEST(GrammarReader, IdsAreUniqueAfterARead)
{
    GrammarPtr grammar = newGrammar();
    // The structure's own element and the numbers made before "Late" draw ids the file gives later.
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structure name=\"S\"><number name=\"a\" length=\"1\"/>"
                                     "<number name=\"b\" length=\"1\"/><number name=\"c\" id=\"1\" "
                                     "length=\"1\"/></structure>"
                                     "<structure name=\"Late\" id=\"3\"><number name=\"d\" id=\"4\" "
                                     "length=\"1\"/><number name=\"e\" id=\"4\" length=\"1\"/></structure>")),
        RC_SUCCESS);
    std::set<uint32_t> ids;
    // Counts the structures and elements visited, while the set keeps each id once. The two agree
    // only if no id occurs twice: five holders with ids 1, 2, 3, 4, 4 would give a set of four.
    size_t holders = 0;
    // Walks the tree from the root with a list of structures still to visit instead of recursion.
    // The order does not matter, as only the ids are collected.
    std::vector<Structure*> pending = {rootOf(grammar.get())};
    while (!pending.empty()) {
        Structure* structure = pending.back();
        pending.pop_back();
        uint32_t id = 0;
        ASSERT_EQ(StructureQueryId(structure, &id), RC_SUCCESS);
        ids.insert(id);
        holders++;
        int32_t count = 0;
        ASSERT_EQ(StructureQueryElementCount(structure, &count), RC_SUCCESS);
        for (int32_t i = 0; i < count; i++) {
            StructureElement* element = nullptr;
            ASSERT_EQ(StructureQueryElementByIndex(structure, i, &element), RC_SUCCESS);
            ASSERT_EQ(StructureElementQueryId(element, &id), RC_SUCCESS);
            ids.insert(id);
            holders++;
            Structure* nested = nullptr;
            // Asked of each element, whatever its kind. For one that is not a nested structure the
            // call still has to succeed and leave nested at null, which is the test for going
            // deeper.
            ASSERT_EQ(StructureElementStructureQueryStructure(element, &nested), RC_SUCCESS);
            if (nested != nullptr)
                pending.push_back(nested);
        }
    }
    EXPECT_EQ(ids.size(), holders);
    uint32_t id = 0;
    ASSERT_EQ(StructureQueryId(rootOf(grammar.get()), &id), RC_SUCCESS);
    // The number "c" asks for id 1 in the document, but the root has it and keeps it, so "c" ends
    // up with another one.
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(StructureQueryId(structureNamed(grammar.get(), "Late"), &id), RC_SUCCESS);
    // An id written in the file wins over one drawn automatically: whatever may have drawn 3
    // before Late was read has to give it up. Otherwise references such as "id:3" would reach the
    // wrong object.
    EXPECT_EQ(id, 3u);
    ASSERT_EQ(StructureElementQueryId(elementNamed(structureNamed(grammar.get(), "Late"), "d"), &id),
              RC_SUCCESS);
    EXPECT_EQ(id, 4u); // the first holder keeps it
    // Ids handed out later pass every id the file used.
    uint32_t next = 0;
    ASSERT_EQ(GrammarCreateNodeId(grammar.get(), &next), RC_SUCCESS);
    // A std::set is sorted, so its last entry is the largest id in the tree. A new id has to lie
    // above it and not merely fill a gap.
    EXPECT_GT(next, *ids.rbegin());
}

TEST(GrammarReader, BrokenDocumentsFailWithTheirCode)
{
    const struct {
        const char* document;
        RC expected;
        const char* message;
    } cases[] = {
        {"<!DOCTYPE foo><foo/>", RC_WRONG_XML_DOCTYPE,
         "SRD Error in grammar reading: Wrong document type: 'foo'"},
        {"<ufwb><grammar name=\"G\" start=\"S\"><structure name=\"S\">", RC_XML_READ, nullptr},
        {"", RC_XML_READ, nullptr},
        {"<ufwb><grammar name=\"G\" start=\"S\"><structure name=\"S\"><number length=\"1\"/></structure>"
         "</grammar></ufwb>",
         RC_INVALID_PARAMETER, nullptr},
    };
    for (const auto& item : cases) {
        GrammarPtr grammar = newGrammar();
        log_test::LogMessages log;
        EXPECT_EQ(readDocument(grammar.get(), item.document, log.log()), item.expected) << item.document;
        if (item.message != nullptr) {
            EXPECT_TRUE(contains(log.messages(), item.message)) << item.document;
        }
    }
}

TEST(GrammarReader, UnknownElementsAreSkippedAndTheirChildrenRead)
{
    GrammarPtr grammar = newGrammar();
    // Elements the reader does not know are passed through, not cut out. The number inside "extra"
    // ends up directly in S, as if the tag around it were not there. Stray text and an empty
    // unknown tag must not disturb the nesting either.
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument("<structures><structure name=\"S\"><extra a=\"1\"><number name=\"n\" "
                                     "length=\"1\"/></extra>stray text<extra/></structure></structures>")),
        RC_SUCCESS);
    EXPECT_NE(elementNamed(structureNamed(grammar.get(), "S"), "n"), nullptr);
}

TEST(GrammarReader, MissingFileFailsWithReadCode)
{
    GrammarPtr grammar = newGrammar();
    // The text object is a temporary that lives until the end of the full expression, so the
    // pointer taken from it stays valid for the whole call.
    EXPECT_EQ(GrammarReadFromFile(grammar.get(), nullptr, text("/nonexistent/grammar.xml").get(), nullptr),
              RC_XML_READ);
    TarnString* fileName = nullptr;
    ASSERT_EQ(GrammarQueryFileName(grammar.get(), &fileName), RC_SUCCESS);
    // A read that fails before any content arrives must not leave its path behind in the grammar
    // as the file name.
    EXPECT_EQ(fileName, nullptr);
}

} // namespace
