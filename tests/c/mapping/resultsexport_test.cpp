/*
 * Builds result trees by hand, without running a mapping, and compares their text and XML exports
 * with exact expected output. Tree owns the grammar objects and the results container; a test
 * opens structures, adds elements and masks in document order, then passes the container to textOf
 * or xmlOf, which export into a memory stream through exportOf. Other tests query the value text
 * of single results, or check what failures return, trace and leave behind. Order matters while
 * filling: an element goes into the innermost open structure, and a mask goes under the element
 * added last.
 */
#include "c/results.h"

#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/gio.h"
#include "c/mask.h"
#include "c/value.h"
#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/results_fixture.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using bytes_test::TraceLines;

using MaskPtr = Owned<Mask, MaskDestroy>;

// The XML exports compared in full must begin with exactly this line, so the expected bodies below
// leave it out.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The name matters for values used as fixed values or under masks: it is what the export shows
// next to the number, as in "Big: 0x10". Without a name the value stays unnamed.
ValuePtr numberValue(uint64_t number, const char* name = nullptr)
{
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetNumberUnsigned(value.get(), number), RC_SUCCESS);
    if (name != nullptr) {
        EXPECT_EQ(ValueSetName(value.get(), text(name).get()), RC_SUCCESS);
    }
    return value;
}

// A string value of the UTF-8 bytes, which may hold zeros.
ValuePtr stringValue(const std::string& utf8)
{
    ValuePtr value = newValue();
    StringPtr string = text("");
    // The size is passed along with the pointer, so a zero byte inside the string does not end it
    // early.
    EXPECT_EQ(StringSetUTF8String(string.get(), utf8.data(), utf8.size()), RC_SUCCESS);
    EXPECT_EQ(ValueSetString(value.get(), string.get()), RC_SUCCESS);
    return value;
}

// A binary value of the bytes 00, 01, 02, ...
ValuePtr binaryValue(size_t count)
{
    // The spare byte keeps the vector from being empty, so data() points at real storage even for
    // a count of 0.
    std::vector<uint8_t> bytes(count + 1);
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(i);
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetBinaryBits(value.get(), bytes.data(), count * 8, 0), RC_SUCCESS);
    return value;
}

// A results container filled by a test, with the grammar objects its results refer to.
class Tree {
public:
    // The container stays owned by the tree; callers must not use the pointer after the tree is
    // gone.
    Results* results() const { return results_.get(); }

    // Opens a structure of that name; without a name the start has no structure.
    Result* start(const char* name, int64_t bit, int32_t iteration = 0, const char* valueExpression = nullptr)
    {
        Structure* structure = nullptr;
        if (name != nullptr) {
            // A new structure is made on each named start, so two starts called "A" refer to two
            // structures that merely share a name. They are kept until the tree goes away.
            structures_.push_back(newStructure(grammar_.get(), name));
            structure = structures_.back().get();
            // The expression names the element whose value the structure shows, such as "size". It
            // has an effect only together with a name, since a start without a structure has
            // nowhere to keep it.
            if (valueExpression != nullptr) {
                EXPECT_EQ(StructureSetValueExpression(structure, text(valueExpression).get()), RC_SUCCESS);
            }
        }
        return results_test::start(results(), bit, structure, false, iteration);
    }

    // Closes the innermost structure where its contents end.
    void end() { results_test::end(results(), 0); }

    // Creates an element and keeps it for the life of the tree. The display is applied to numbers
    // and offsets only; for other kinds the argument is ignored.
    StructureElement* newElement(STRUCTURE_ELEMENT_TYPE kind, const char* name,
                                 NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET)
    {
        StructureElement* element = nullptr;
        EXPECT_EQ(StructureElementCreate(&element, kind, text(name).get(), false), RC_SUCCESS);
        elements_.emplace_back(element);
        if (kind == ELEMENT_NUMBER && display != NUMBER_DISPLAY_NOT_SET) {
            EXPECT_EQ(StructureElementNumberSetDisplay(element, display), RC_SUCCESS);
        }
        if (kind == ELEMENT_OFFSET && display != NUMBER_DISPLAY_NOT_SET) {
            EXPECT_EQ(StructureElementOffsetSetDisplay(element, display), RC_SUCCESS);
        }
        return element;
    }

    // Adds a result of the given length in bits to the open structure. The value may be null,
    // which gives a result without a value. The returned result lets a test query its text
    // directly.
    Result* add(StructureElement* element, int64_t bits, Value* value, int32_t iteration = 0)
    {
        return results_test::element(results(), bits, element, value, iteration);
    }

    // A mask (named when a name is given) under the last element result; hands back the mask result.
    Result* mask(const char* name, Value* value)
    {
        Mask* mask = nullptr;
        EXPECT_EQ(MaskCreate(&mask), RC_SUCCESS);
        masks_.emplace_back(mask);
        if (name != nullptr) {
            EXPECT_EQ(MaskSetName(mask, text(name).get()), RC_SUCCESS);
        }
        EXPECT_EQ(ResultsAddMask(results(), nullptr, mask, value), RC_SUCCESS);
        // ResultsAddMask reports only a return code here, so the new result is fetched as the last
        // one in the container.
        return results_test::lastOf(results());
    }

private:
    // Declared first, released last: the container holds references on what follows.
    GrammarPtr grammar_ = newGrammar();
    std::vector<StructurePtr> structures_;
    std::vector<ElementPtr> elements_;
    std::vector<MaskPtr> masks_;
    results_test::ResultsPtr results_ = results_test::newResults();
};

// Holds the outcome of one export. Text is filled in on failure too, which lets a test check how
// far a stopped export got.
struct Exported {
    RC rc;
    std::string text;
};

// Does not judge the export's return code, so tests of failures can use it as well; textOf and
// xmlOf add the check for success.
Exported exportOf(Results* results, RESULTS_EXPORT_FORMAT format)
{
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
    Exported exported = {ResultsExportToFile(results, stream, format), ""};
    const uint8_t* data = nullptr;
    uint64_t count = 0;
    // The buffer is read and copied while the stream still exists. If nothing was written and the
    // pointer is null, the text stays empty.
    EXPECT_EQ(GioMemoryQueryData(stream, &data, &count), RC_SUCCESS);
    if (data != nullptr)
        exported.text.assign(reinterpret_cast<const char*>(data), count);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    return exported;
}

// For exports that must succeed: a failure is recorded, yet the text written so far is still
// returned and shows up in the comparison.
std::string textOf(Results* results)
{
    const Exported exported = exportOf(results, EXPORT_RESULTS_FORMAT_TEXT);
    EXPECT_EQ(exported.rc, RC_SUCCESS);
    return exported.text;
}

// The XML export, which must be one well-formed document.
std::string xmlOf(Results* results)
{
    const Exported exported = exportOf(results, EXPORT_RESULTS_FORMAT_XML);
    EXPECT_EQ(exported.rc, RC_SUCCESS);
    xmlDocPtr document =
        xmlReadMemory(exported.text.data(), static_cast<int>(exported.text.size()), "export.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(document, nullptr) << "not well-formed:\n" << exported.text;
    // Freeing is fine even when parsing failed, as xmlFreeDoc does nothing for null.
    xmlFreeDoc(document);
    return exported.text;
}

std::string representationOf(Result* result, bool quoteStrings, std::string* fixedValueName = nullptr)
{
    StringPtr representation = text("");
    TarnString* name = nullptr;
    EXPECT_EQ(ResultQueryStringRepresentation(result, representation.get(), quoteStrings,
                                              fixedValueName != nullptr ? &name : nullptr),
              RC_SUCCESS);
    if (fixedValueName != nullptr)
        *fixedValueName = utf8Of(name);
    return utf8Of(representation.get());
}

// A header with a hex size matching a named fixed value, a flags number with two masks, a childless nested
// structure and a string, then a trailer with a long binary value.
void fillHeaderAndTrailer(Tree& tree, const char* headerName, int64_t headerBit, int64_t innerBit)
{
    // The fixed value 16 named "Big" equals the size added below, so text shows "Big: 0x10", while
    // XML puts the name into an attribute of its own.
    StructureElement* size = tree.newElement(ELEMENT_NUMBER, "file size", NUMBER_DISPLAY_HEX);
    EXPECT_EQ(StructureElementAddFixedValue(size, numberValue(16, "Big").get()), RC_SUCCESS);
    StructureElement* flags = tree.newElement(ELEMENT_NUMBER, "flags", NUMBER_DISPLAY_HEX);
    StructureElement* title = tree.newElement(ELEMENT_STRING, "名前");
    StructureElement* data = tree.newElement(ELEMENT_BINARY, "data");

    tree.start(headerName, headerBit);
    tree.add(size, 8, numberValue(16).get());
    tree.add(flags, 8, numberValue(0x81).get());
    // Both masks must follow flags at once, because a mask attaches to the last element result.
    // Together 0x01 and 0x80 make up the 0x81 of flags. The first has a mask name and a value
    // name, the second has neither.
    tree.mask("low", numberValue(1, "On").get());
    tree.mask(nullptr, numberValue(0x80).get());
    // Ended before anything is added, so the forms for a structure without children are covered:
    // no braces in text, a self-closing element in XML.
    tree.start("Inner", innerBit, 1);
    tree.end();
    tree.add(title, 16, stringValue("日本").get());
    tree.end();
    // Bit 160 is byte 20 with no bits left over, so its position is written as 20.
    tree.start("Trailer", 160, 2);
    tree.add(data, 13 * 8, binaryValue(13).get());
    tree.end();
}

TEST(ResultsExport, ValueTextByTypeAndFixedValue)
{
    // The value text is queried on single results, without an export, so each kind's formatting is
    // checked apart from indentation and markup.
    Tree tree;
    StructureElement* number = tree.newElement(ELEMENT_NUMBER, "n", NUMBER_DISPLAY_HEX);
    // An equal fixed value without a name is passed over for the first named one.
    EXPECT_EQ(StructureElementAddFixedValue(number, numberValue(16).get()), RC_SUCCESS);
    EXPECT_EQ(StructureElementAddFixedValue(number, numberValue(16, "Big").get()), RC_SUCCESS);
    EXPECT_EQ(StructureElementAddFixedValue(number, numberValue(16, "Other").get()), RC_SUCCESS);
    StructureElement* offset = tree.newElement(ELEMENT_OFFSET, "o", NUMBER_DISPLAY_DECIMAL);
    StructureElement* exponent = tree.newElement(ELEMENT_NUMBER, "e", NUMBER_DISPLAY_EXPONENT);
    StructureElement* string = tree.newElement(ELEMENT_STRING, "s");
    StructureElement* binary = tree.newElement(ELEMENT_BINARY, "b");

    // The results are added while the table is initialized, in the order of its rows, so the mask
    // in the last row lands under the 13-byte binary result. Binary text puts a space after each
    // byte up to 11 bytes; from 12 bytes on it is the first 12 followed by "...", which makes the
    // rows for 12 and 13 bytes read the same.
    tree.start("S", 0);
    struct {
        Result* result;
        std::string quoted;
        std::string unquoted;
        std::string fixedValueName;
    } cases[] = {
        {tree.add(number, 8, numberValue(16).get()), "Big: 0x10", "0x10", "Big"},
        {tree.add(number, 8, numberValue(17).get()), "0x11", "0x11", "<none>"},
        {tree.add(offset, 32, numberValue(4096).get()), "4096", "4096", "<none>"},
        // Integers have no exponent form: they are shown in decimal.
        {tree.add(exponent, 8, numberValue(7).get()), "7", "7", "<none>"},
        {tree.add(string, 16, stringValue("日本").get()), "\"日本\"", "日本", "<none>"},
        {tree.add(binary, 0, binaryValue(0).get()), "", "", "<none>"},
        {tree.add(binary, 11 * 8, binaryValue(11).get()), "00 01 02 03 04 05 06 07 08 09 0A ",
         "00 01 02 03 04 05 06 07 08 09 0A ", "<none>"},
        {tree.add(binary, 12 * 8, binaryValue(12).get()), "00 01 02 03 04 05 06 07 08 09 0A 0B ...",
         "00 01 02 03 04 05 06 07 08 09 0A 0B ...", "<none>"},
        {tree.add(binary, 13 * 8, binaryValue(13).get()), "00 01 02 03 04 05 06 07 08 09 0A 0B ...",
         "00 01 02 03 04 05 06 07 08 09 0A 0B ...", "<none>"},
        {tree.mask("m", numberValue(0x30).get()), "0x30", "0x30", "<none>"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.result, nullptr);
        // With the name not asked for, a fixed value is put in front of the number and strings get
        // quotes. The second query leaves out both and hands the name back separately: 16 gives
        // "0x10" and "Big".
        EXPECT_EQ(representationOf(c.result, true), c.quoted);
        std::string fixedValueName;
        EXPECT_EQ(representationOf(c.result, false, &fixedValueName), c.unquoted);
        EXPECT_EQ(fixedValueName, c.fixedValueName) << c.unquoted;
    }
}

TEST(ResultsExport, StructureStartShowsItsValueResult)
{
    Tree tree;
    StructureElement* size = tree.newElement(ELEMENT_NUMBER, "size", NUMBER_DISPLAY_HEX);
    EXPECT_EQ(StructureElementAddFixedValue(size, numberValue(16, "Big").get()), RC_SUCCESS);
    StructureElement* other = tree.newElement(ELEMENT_NUMBER, "other");

    // This structure holds the same size element but no value expression, so its start has no
    // value text.
    Result* plain = tree.start("Plain", 0);
    tree.add(size, 8, numberValue(16).get());
    tree.end();
    // The expression "size" has to pick the second child, not the first. The start was created
    // before its children, so its text can be asked for only after the value has been added.
    Result* valued = tree.start("Valued", 8, 0, "size");
    tree.add(other, 8, numberValue(3).get());
    tree.add(size, 8, numberValue(16).get());
    tree.end();

    EXPECT_EQ(representationOf(plain, true), "");
    EXPECT_EQ(representationOf(valued, true), "Big: 0x10");
    std::string fixedValueName;
    EXPECT_EQ(representationOf(valued, false, &fixedValueName), "0x10");
    EXPECT_EQ(fixedValueName, "Big");
}

// A binary element holding a number cannot be formatted. The query is refused with a return code,
// and the trace names the element's kind by number.
TEST(ResultsExport, ValueOfAnElementKindWithoutTextIsRefused)
{
    TraceLines trace;
    Tree tree;
    StructureElement* binary = tree.newElement(ELEMENT_BINARY, "b");
    tree.start("S", 0);
    Result* result = tree.add(binary, 8, numberValue(1).get());
    StringPtr representation = text("");
    EXPECT_EQ(ResultQueryStringRepresentation(result, representation.get(), true, nullptr),
              RC_INVALID_PARAMETER);
    EXPECT_TRUE(trace.contains("Invalid element type '1'"));
}

TEST(ResultsExport, TextIndentsByLevelAndClosesBracesDownToTheTopLevel)
{
    Tree tree;
    // Bit 68 is 8 whole bytes and 4 bits, written as (8:4); bit 80 is exactly 10 bytes, written as
    // (10). The bit part appears only when it is not zero.
    fillHeaderAndTrailer(tree, "Header", 68, 80);
    // Square brackets hold the iteration, round ones the start of a structure. Mask lines have
    // neither. Braces appear only around children, for elements with masks as well as for
    // structures.
    EXPECT_EQ(textOf(tree.results()), "    Header [0] (8:4)\n"
                                      "    {\n"
                                      "        file size: Big: 0x10 [0]\n"
                                      "        flags: 0x81 [0]\n"
                                      "        {\n"
                                      "            low: 0x1: On\n"
                                      "            0x80\n"
                                      "        }\n"
                                      "        Inner [1] (10)\n"
                                      "        名前: \"日本\" [0]\n"
                                      "    }\n"
                                      "    Trailer [2] (20)\n"
                                      "    {\n"
                                      "        data: 00 01 02 03 04 05 06 07 08 09 0A 0B ... [0]\n"
                                      "    }\n");
}

TEST(ResultsExport, TextOfEmptyAndChildlessResults)
{
    {
        // A container that nothing was added to exports as no text at all, not even a line for the
        // root.
        Tree tree;
        EXPECT_EQ(textOf(tree.results()), "");
    }
    Tree tree;
    // A start without a structure is shown under the name Root. Bit 19 is 2 bytes and 3 bits,
    // hence (2:3).
    tree.start(nullptr, 19);
    tree.end();
    tree.start("Last", 16, 3);
    tree.end();
    // The position needs more than 32 bits: 2^43 + 5 bits are 2^40 = 1099511627776 bytes and 5
    // bits. The iteration of -1 shows that the number is written with its sign.
    tree.start("Far", (int64_t{1} << 43) + 5, -1);
    tree.end();
    EXPECT_EQ(textOf(tree.results()), "    Root [0] (2:3)\n"
                                      "    Last [3] (2)\n"
                                      "    Far [-1] (1099511627776:5)\n");
}

// The lines go out in large writes: a text many times longer than one arrives whole and in order.
TEST(ResultsExport, LongTextArrivesWhole)
{
    Tree tree;
    StructureElement* number = tree.newElement(ELEMENT_NUMBER, "n");
    std::string expected;
    for (int i = 0; i < 5000; i++) {
        // Structure i starts at bit i * 8, so its position in bytes equals its iteration. The
        // value i * 7 differs from both for i above 0, so lines that were swapped or lost would
        // show up in the comparison.
        tree.start("S", i * 8, i);
        tree.add(number, 8, numberValue(static_cast<uint64_t>(i) * 7).get());
        tree.end();
        expected += "    S [" + std::to_string(i) + "] (" + std::to_string(i) +
                    ")\n    {\n        n: " + std::to_string(i * 7) + " [0]\n    }\n";
    }
    // Guards the test itself: if the loop were shortened, the text might no longer span several
    // large writes, and the comparison below would prove little.
    ASSERT_GT(expected.size(), 3u * 64 * 1024);
    EXPECT_EQ(textOf(tree.results()), expected);
}

TEST(ResultsExport, XmlNamesPositionsDisplaysAndNesting)
{
    Tree tree;
    // Bit 16 gives startpos 2 and bit 19 gives 2:3. The space in the structure's name becomes an
    // underscore, while the space in the element name "file size" stays.
    fillHeaderAndTrailer(tree, "File Header", 16, 19);
    // Two top-level structures make the Root wrapper necessary. An unnamed mask has no name
    // attribute, and a number with masks becomes an element with children instead of a
    // self-closing one. Masks write value before fixedval, numbers the other way round; the
    // comparison is exact, so that order counts.
    EXPECT_EQ(xmlOf(tree.results()),
              kDeclaration +
                  "<structure name=\"Root\" iteration=\"0\" startpos=\"0\">\n"
                  "    <structure name=\"File_Header\" iteration=\"0\" startpos=\"2\">\n"
                  "        <number name=\"file size\" iteration=\"0\" display=\"hex\" fixedval=\"Big\" "
                  "value=\"0x10\"/>\n"
                  "        <number name=\"flags\" iteration=\"0\" display=\"hex\" value=\"0x81\">\n"
                  "            <mask name=\"low\" value=\"0x1\" fixedval=\"On\"/>\n"
                  "            <mask value=\"0x80\"/>\n"
                  "        </number>\n"
                  "        <structure name=\"Inner\" iteration=\"1\" startpos=\"2:3\"/>\n"
                  "        <string name=\"名前\" iteration=\"0\" value=\"日本\"/>\n"
                  "    </structure>\n"
                  "    <structure name=\"Trailer\" iteration=\"2\" startpos=\"20\">\n"
                  "        <binary name=\"data\" iteration=\"0\" value=\"00 01 02 03 04 05 06 07 08 09 "
                  "0A 0B ...\"/>\n"
                  "    </structure>\n"
                  "</structure>\n");
}

// Exactly one top-level structure is the document element; anything else is wrapped in a Root structure.
TEST(ResultsExport, XmlHasOneDocumentElement)
{
    // Each case fills its own tree through a lambda without captures, which converts to the plain
    // function pointer. The bodies leave out the declaration line.
    const struct {
        const char* label;
        void (*fill)(Tree&);
        std::string body;
    } cases[] = {
        {"nothing", [](Tree&) {}, "<structure name=\"Root\" iteration=\"0\" startpos=\"0\"/>\n"},
        {"one childless structure",
         [](Tree& tree) {
             // Bit 8 is byte 1. As the sole top-level result this structure becomes the document
             // element itself, without a Root around it.
             tree.start("A", 8);
             tree.end();
         },
         "<structure name=\"A\" iteration=\"0\" startpos=\"1\"/>\n"},
        {"one structure",
         [](Tree& tree) {
             tree.start("A", 8);
             tree.add(tree.newElement(ELEMENT_NUMBER, "n"), 8, numberValue(5).get());
             tree.end();
         },
         "<structure name=\"A\" iteration=\"0\" startpos=\"1\">\n"
         "    <number name=\"n\" iteration=\"0\" value=\"5\"/>\n"
         "</structure>\n"},
        {"repeated structures",
         [](Tree& tree) {
             // Sharing a name does not make these one element: two top-level results need the
             // wrapper, and the iteration tells them apart.
             tree.start("A", 0, 0);
             tree.end();
             tree.start("A", 8, 1);
             tree.end();
         },
         "<structure name=\"Root\" iteration=\"0\" startpos=\"0\">\n"
         "    <structure name=\"A\" iteration=\"0\" startpos=\"0\"/>\n"
         "    <structure name=\"A\" iteration=\"1\" startpos=\"1\"/>\n"
         "</structure>\n"},
        {"a top-level element",
         [](Tree& tree) { tree.add(tree.newElement(ELEMENT_NUMBER, "n"), 8, numberValue(5).get()); },
         "<structure name=\"Root\" iteration=\"0\" startpos=\"0\">\n"
         "    <number name=\"n\" iteration=\"0\" value=\"5\"/>\n"
         "</structure>\n"},
        // Ending the root and starting again leaves a second result of level 0, which writes no element.
        {"a structure started after the root was ended",
         [](Tree& tree) {
             tree.add(tree.newElement(ELEMENT_NUMBER, "n"), 8, numberValue(5).get());
             // No structure was started, so this closes the root itself. B then becomes a second
             // result of level 0: its name appears nowhere, and m is written next to n inside
             // Root.
             tree.end();
             tree.start("B", 16);
             tree.add(tree.newElement(ELEMENT_NUMBER, "m"), 8, numberValue(6).get());
         },
         "<structure name=\"Root\" iteration=\"0\" startpos=\"0\">\n"
         "    <number name=\"n\" iteration=\"0\" value=\"5\"/>\n"
         "    <number name=\"m\" iteration=\"0\" value=\"6\"/>\n"
         "</structure>\n"},
        {"one structure, then a structure started after the root was ended",
         [](Tree& tree) {
             tree.start("A", 8);
             tree.add(tree.newElement(ELEMENT_NUMBER, "n"), 8, numberValue(5).get());
             tree.end();
             // The first end closes A, this one closes the root. Although A alone could have been
             // the document element, the later start adds m at the top level, so Root has to wrap
             // both.
             tree.end();
             tree.start("B", 16);
             tree.add(tree.newElement(ELEMENT_NUMBER, "m"), 8, numberValue(6).get());
         },
         "<structure name=\"Root\" iteration=\"0\" startpos=\"0\">\n"
         "    <structure name=\"A\" iteration=\"0\" startpos=\"1\">\n"
         "        <number name=\"n\" iteration=\"0\" value=\"5\"/>\n"
         "    </structure>\n"
         "    <number name=\"m\" iteration=\"0\" value=\"6\"/>\n"
         "</structure>\n"},
    };
    for (const auto& c : cases) {
        // A tree of its own keeps results and grammar objects of one case out of the next.
        Tree tree;
        c.fill(tree);
        EXPECT_EQ(xmlOf(tree.results()), kDeclaration + c.body) << c.label;
    }
}

TEST(ResultsExport, XmlDisplayOfEachElementKind)
{
    TraceLines trace;
    // The value is 10 in each row: A in hex, 12 in octal (8 + 2) with an o after it, 00001010 in
    // binary. Without a display set there is no display attribute. Custom and script elements are
    // still written in full although the trace calls their type not implemented.
    const struct {
        STRUCTURE_ELEMENT_TYPE kind;
        NUMBER_DISPLAY_TYPE display;
        bool floating;
        std::string attributes; // after name and iteration
        const char* traceLine;
    } cases[] = {
        {ELEMENT_NUMBER, NUMBER_DISPLAY_NOT_SET, false, "value=\"10\"", nullptr},
        {ELEMENT_NUMBER, NUMBER_DISPLAY_DECIMAL, false, "display=\"decimal\" value=\"10\"", nullptr},
        {ELEMENT_NUMBER, NUMBER_DISPLAY_EXPONENT, true, "display=\"exponent\" value=\"1.000000e+01\"",
         nullptr},
        {ELEMENT_NUMBER, NUMBER_DISPLAY_HEX, false, "display=\"hex\" value=\"0xA\"", nullptr},
        {ELEMENT_NUMBER, NUMBER_DISPLAY_OCTAL, false, "display=\"octal\" value=\"12o\"", nullptr},
        {ELEMENT_NUMBER, NUMBER_DISPLAY_BINARY, false, "display=\"binary\" value=\"00001010\"", nullptr},
        {ELEMENT_OFFSET, NUMBER_DISPLAY_HEX, false, "display=\"hex\" value=\"0xA\"", nullptr},
        {ELEMENT_CUSTOM, NUMBER_DISPLAY_NOT_SET, false, "value=\"10\"",
         "XML writing for type '2' not implemented"},
        {ELEMENT_SCRIPT, NUMBER_DISPLAY_NOT_SET, false, "value=\"10\"",
         "XML writing for type '6' not implemented"},
    };
    for (const auto& c : cases) {
        // Drops the lines of earlier cases, so a trace line found below must come from this one.
        trace.clear();
        Tree tree;
        StructureElement* element = tree.newElement(c.kind, "e", c.display);
        ValuePtr value = newValue();
        // The exponent form needs a floating-point value, since integers fall back to decimal. For
        // the integers the bit size is set to 8, matching the eight digits expected in the binary
        // row.
        if (c.floating) {
            EXPECT_EQ(ValueSetNumberFloat(value.get(), 10.0), RC_SUCCESS);
        } else {
            EXPECT_EQ(ValueSetNumberUnsigned(value.get(), 10), RC_SUCCESS);
            EXPECT_EQ(ValueSetBitSize(value.get(), 8), RC_SUCCESS);
        }
        tree.start("S", 0);
        tree.add(element, 8, value.get());
        tree.end();
        // The tag name comes from the same function that names element kinds elsewhere, so the
        // expectation follows the kind in the table.
        const std::string kindName = StructureElementTypeName(c.kind, false);
        EXPECT_EQ(xmlOf(tree.results()),
                  kDeclaration + "<structure name=\"S\" iteration=\"0\" startpos=\"0\">\n    <" + kindName +
                      " name=\"e\" iteration=\"0\" " + c.attributes + "/>\n</structure>\n")
            << kindName << " " << c.display;
        if (c.traceLine != nullptr) {
            EXPECT_TRUE(trace.contains(c.traceLine)) << c.traceLine;
        }
    }
}

// Control characters, U+FFFE, U+FFFF and broken UTF-8 would make the writer refuse the whole export.
TEST(ResultsExport, XmlReplacesCharactersXmlCannotHold)
{
    Tree tree;
    // The element's name holds a control character too, because names end up in attributes just as
    // values do.
    StructureElement* element = tree.newElement(ELEMENT_STRING, "x\x1Fy");
    tree.start("S", 0);
    // The length 3 is needed to keep the zero byte, at which a plain literal would end. The
    // escaped groups after "r" are U+FFFF and U+FFFE in UTF-8.
    tree.add(element, 8,
             stringValue(std::string("p\0q", 3) + "\x01r" + "\xEF\xBF\xBF" + "\xEF\xBF\xBE" + "s\t").get());
    tree.end();
    // This is U+FFFD in UTF-8. One forbidden character gives one replacement, so the three bytes
    // of U+FFFF turn into a single U+FFFD and not three. The tab is allowed in XML and is written
    // as a character reference, since a parser would turn a raw tab in an attribute into a space.
    const std::string replacement = "\xEF\xBF\xBD";
    const std::string xml = xmlOf(tree.results());
    EXPECT_NE(xml.find("name=\"x" + replacement + "y\""), std::string::npos) << xml;
    EXPECT_NE(
        xml.find("value=\"p" + replacement + "q" + replacement + "r" + replacement + replacement + "s&#9;\""),
        std::string::npos)
        << xml;
}

TEST(ResultsExport, OtherFormatsWriteNothing)
{
    TraceLines trace;
    Tree tree;
    tree.start("S", 0);
    tree.end();
    // The cast makes a format that is neither text nor XML. It must be turned down before anything
    // is written, so the stream stays empty.
    const Exported exported = exportOf(tree.results(), static_cast<RESULTS_EXPORT_FORMAT>(3));
    EXPECT_EQ(exported.rc, RC_INVALID_PARAMETER);
    EXPECT_EQ(exported.text, "");
    EXPECT_TRUE(trace.contains("Invalid export format: '3'"));
}

// The walk stops at the first failing result and the failure is returned; nothing after it is written but
// the end call, which closes the braces opened.
TEST(ResultsExport, FirstFailureStopsTheExport)
{
    TraceLines trace;
    Tree tree;
    tree.start("Head", 0);
    // A binary element holding a number has no value text, which makes this the failing result.
    tree.add(tree.newElement(ELEMENT_BINARY, "bad"), 8, numberValue(1).get());
    tree.end();
    tree.start("Tail", 8);
    tree.end();
    const Exported text = exportOf(tree.results(), EXPORT_RESULTS_FORMAT_TEXT);
    EXPECT_EQ(text.rc, RC_INVALID_PARAMETER);
    // Head's line and its opening brace were written before the failure. The closing brace comes
    // from the end call; neither the bad element nor Tail appears.
    EXPECT_EQ(text.text, "    Head [0] (0)\n    {\n    }\n");
    EXPECT_TRUE(trace.contains("Invalid element type '1'"));
    EXPECT_EQ(exportOf(tree.results(), EXPORT_RESULTS_FORMAT_XML).rc, RC_INVALID_PARAMETER);
}

// Both forms show an element without a value with an empty one; an export that fails still lets go of the
// writer and of every structure start it kept.
TEST(ResultsExport, ElementWithoutValue)
{
    // Two nested structures are open when the element is reached, so a failing XML export stops
    // while it still has more than one start to let go of.
    const auto fill = [](Tree& tree, STRUCTURE_ELEMENT_TYPE kind) {
        tree.start("Outer", 8);
        tree.start("Inner", 8);
        if (kind == ELEMENT_NUMBER)
            tree.add(tree.newElement(ELEMENT_NUMBER, "n"), 8, nullptr);
        else // a binary element holding a number has no value text: the export fails there
            tree.add(tree.newElement(ELEMENT_BINARY, "n"), 8, numberValue(1).get());
        tree.end();
        tree.end();
    };
    // Counts the results still alive after a cut. The tests compare two such counts, so no fixed
    // number has to be known here.
    const auto liveAfterCut = [](Tree& tree) {
        EXPECT_EQ(ResultsCut(tree.results(), nullptr), RC_SUCCESS);
        return results_test::liveOf(tree.results());
    };
    Tree tree;
    fill(tree, ELEMENT_NUMBER);
    // The two spaces after "n:" surround the empty value.
    EXPECT_EQ(textOf(tree.results()), "    Outer [0] (1)\n    {\n        Inner [0] (1)\n        {\n"
                                      "            n:  [0]\n        }\n    }\n");
    EXPECT_EQ(xmlOf(tree.results()), kDeclaration +
                                         "<structure name=\"Outer\" iteration=\"0\" startpos=\"1\">\n"
                                         "    <structure name=\"Inner\" iteration=\"0\" startpos=\"1\">\n"
                                         "        <number name=\"n\" iteration=\"0\" value=\"\"/>\n"
                                         "    </structure>\n"
                                         "</structure>\n");
    // A structure start still held by a failed export would outlive the cut.
    Tree failed;
    fill(failed, ELEMENT_BINARY);
    EXPECT_EQ(exportOf(failed.results(), EXPORT_RESULTS_FORMAT_XML).rc, RC_INVALID_PARAMETER);
    Tree unexported;
    fill(unexported, ELEMENT_BINARY);
    // The second tree has the same contents but was never exported. Equal counts mean that the
    // failed export kept no result alive beyond what the container itself does.
    EXPECT_EQ(liveAfterCut(failed), liveAfterCut(unexported));
}

// Stands in for the stream's write function and refuses whatever it is given.
RC failingWrite(void*, const void*, uint64_t)
{
    return RC_FILE_WRITE;
}

TEST(ResultsExport, WriteFailuresAreReported)
{
    // Copies the memory stream's function table and swaps only the write, so creating, opening and
    // destroying work as usual. The table is static because the streams are created from its
    // address and it has to outlast them.
    static const GioFunctions functions = [] {
        GioFunctions f = GioMemoryFunctions;
        f.write = failingWrite;
        return f;
    }();
    Tree tree;
    fillHeaderAndTrailer(tree, "Header", 0, 16);
    // The text form hands back the stream's own error, while the XML form reports a failed write
    // with a code of its own.
    const struct {
        RESULTS_EXPORT_FORMAT format;
        RC expected;
    } cases[] = {
        {EXPORT_RESULTS_FORMAT_TEXT, RC_FILE_WRITE},
        {EXPORT_RESULTS_FORMAT_XML, RC_XML_WRITE},
    };
    for (const auto& c : cases) {
        GioStream* stream = nullptr;
        ASSERT_EQ(GioCreate(&stream, &functions), RC_SUCCESS);
        ASSERT_EQ(GioOpenFile(stream, GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
        EXPECT_EQ(ResultsExportToFile(tree.results(), stream, c.format), c.expected);
        EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    }
}

} // namespace

TEST(ResultsExport, AnIncrementalWalkInProgressDoesNotShortenTheExport)
{
    Tree tree;
    StructureElement* size = tree.newElement(ELEMENT_NUMBER, "size");
    // Each round adds two results, a structure start and its size element. The count is tied to
    // the threshold for processing, so the tree is large enough for an incremental walk to matter.
    for (int i = 0; i < RESULTS_PROCESSING_THRESHOLD; i++) {
        tree.start("Record", 8 * i);
        tree.add(size, 8, numberValue(static_cast<uint64_t>(i)).get());
        tree.end();
    }
    // Both exports are taken before any walk, as the reference for the ones made while a walk is
    // under way.
    const std::string text = textOf(tree.results());
    const std::string xml = xmlOf(tree.results());
    // A processing walk that stopped half-way leaves its cursor inside the results.
    int calls = 0;
    EXPECT_EQ(ResultsIterate(
                  tree.results(),
                  [](Result*, void* context) -> RC {
                      // The callback cannot capture, so the counter travels through the context
                      // pointer. The 50th call returns an error, which ends the walk there and
                      // comes back as its result.
                      return ++*static_cast<int*>(context) == 50 ? RC_INVALID_CONTEXT : RC_SUCCESS;
                  },
                  &calls, false),
              RC_INVALID_CONTEXT);
    // An export has to cover the results from the start, wherever the other walk's cursor stands.
    EXPECT_EQ(textOf(tree.results()), text);
    EXPECT_EQ(xmlOf(tree.results()), xml);
    // And the walk goes on where it stopped.
    calls = 0;
    EXPECT_EQ(ResultsIterate(
                  tree.results(),
                  [](Result* result, void* context) -> RC {
                      *static_cast<int*>(context) += result != nullptr ? 1 : 0;
                      return RC_SUCCESS;
                  },
                  &calls, true),
              RC_SUCCESS);
    // There is one root start plus two results for each record, and the first walk used up 50 of
    // them. If an export had reset or advanced the cursor, this count would differ.
    EXPECT_EQ(calls, 1 + 2 * RESULTS_PROCESSING_THRESHOLD - 50); // the failing call counts as handed out
}
