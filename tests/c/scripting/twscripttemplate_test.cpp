// Binary-template engines: a script element holding a template maps through the driver script and the
// template packages. Suites named *TemplatePackages* run with the stand-in packages of
// tests/c/data/python on Python's path (see tests/CMakeLists.txt); the others run without them.
#include "c/element.h"
#include "c/elementnumber.h"
#include "c/elementscript.h"
#include "c/results.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/structuremapper.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include "tests/c/mapping_fixture.h"
#include "python_engine_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using namespace mapping_test;
using Lines = std::vector<std::string>;

// Structure S: a script element "t" holding the template, then the elements given.
std::string templateGrammar(const std::string& templateText, const std::string& after = "")
{
    // The template text is escaped because it may hold < and >, as in <format=hex>, which would
    // otherwise read as markup; `after` is markup already and goes in as it is.
    return R"(<structure name="S" id="1"><scriptelement name="t" id="2"><script name="T" type="Element">)"
           R"(<source language="BinaryTemplate">)" +
           escaped(templateText) + "</source></script></scriptelement>" + after + "</structure>";
}

// Stands after the template, so that its start shows how many bytes the script element covered.
const char* const kNumberAfter = R"(<number name="n" id="3" type="integer" length="4" endian="little"/>)";

// Byte i is i + 1: no field reads 0 by chance.
Bytes counting(size_t count)
{
    Bytes bytes(count);
    // The value wraps at 256: byte 255 is 0 and byte 256 is 1.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    return bytes;
}

// Every element result's element, in order.
std::vector<StructureElement*> elementsOf(Results* results)
{
    // An element with several results is listed once for each, so tests can compare neighbours and
    // count repeats.
    std::vector<StructureElement*> elements;
    uint32_t count = 0;
    EXPECT_EQ(ResultsQueryResultCount(results, &count), RC_SUCCESS);
    for (uint32_t i = 0; i < count; ++i) {
        Result* result = nullptr;
        EXPECT_EQ(ResultsQueryResultByIndex(results, i, &result), RC_SUCCESS);
        uint32_t type = 0;
        EXPECT_EQ(ResultQueryType(result, &type), RC_SUCCESS);
        // Structure starts and other kinds of results are passed over.
        if (type != RESULT_STRUCTURE_ELEMENT_TYPE)
            continue;
        StructureElement* element = nullptr;
        Value* value = nullptr;
        int32_t iteration = 0;
        EXPECT_EQ(ResultQueryStructureElement(result, &element, &value, &iteration), RC_SUCCESS);
        elements.push_back(element);
    }
    return elements;
}

class BinaryTemplatePackagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test's body, so a wrong
        // environment gives one clear message instead of many wrong results.
        ASSERT_NE(getenv("PLENWOOD_PYTHON_PATH"), nullptr)
            << "run with PLENWOOD_PYTHON_PATH=<source>/tests/c/data/python, as ctest does";
    }
};

// Maps structure S (the template, then a 4-byte number) over counting bytes.
struct TemplateMapping : Mapping {
    // Maps at once. run() must succeed even for a template that fails, since such a failure is
    // logged and the mapping goes on.
    explicit TemplateMapping(const std::string& templateText, size_t bytes = 16,
                             const std::string& after = kNumberAfter)
        : Mapping(templateGrammar(templateText, after), counting(bytes))
    {
        EXPECT_EQ(run(), RC_SUCCESS);
    }
};

// Gives the element of the first result with that name. Without one it records a failure and
// returns null, so callers assert on the pointer before they use it.
StructureElement* elementNamed(Results* results, const std::string& name)
{
    for (StructureElement* element : elementsOf(results))
        if (nameOfElement(element) == name)
            return element;
    ADD_FAILURE() << "no result of element " << name;
    return nullptr;
}

TEST_F(BinaryTemplatePackagesTest, TreesBecomeResults)
{
    // Each field's line reads name[index] @start+length = value, counted in bits, and the E line
    // gives the bits left over. In the first case a is bytes 0 to 3 in little-endian order,
    // 0x04030201 = 67305985, b is 0x0605 = 1541, and n starts at bit 48 and ends at 80, which
    // leaves 48 of 128 bits. The bit fields take 3 and 4 bits from the top of the byte 0x01, so
    // both are 0, and n starts at bit 8 rather than 7.
    const struct {
        const char* name;
        const char* templateText;
        Lines lines;
    } cases[] = {
        {"one structure at the root is taken apart into its fields",
         "struct { uint a; ushort b; } only;",
         {"S Root[0] @0", "  S S[0] @0", "    a[0] @0+32 = 67305985", "    b[0] @32+16 = 1541",
          "    n[0] @48+32 = 168364039", "    E @80+48"}},
        {"two sibling fields of one name",
         "uchar x; uchar x;",
         {"S Root[0] @0", "  S S[0] @0", "    x[0] @0+8 = 1", "    x[0] @8+8 = 2",
          "    n[0] @16+32 = 100992003", "    E @48+80"}},
        {"bit fields count bits; the element after starts at the next whole byte",
         "uchar f : 3; uchar g : 4;",
         {"S Root[0] @0", "  S S[0] @0", "    f[0] @0+3 = 0", "    g[0] @3+4 = 0",
          "    n[0] @8+32 = 84148994", "    E @40+88"}},
        {"an array of structures: one structure start per item, with its index",
         "struct P { uchar x; uchar y; } pts[2]; uchar z;",
         {"S Root[0] @0", "  S S[0] @0", "    S pts[0] @0", "      x[0] @0+8 = 1", "      y[0] @8+8 = 2",
          "    S pts[1] @16", "      x[0] @16+8 = 3", "      y[0] @24+8 = 4", "    z[0] @32+8 = 5",
          "    n[0] @40+32 = 151521030", "    E @72+56"}},
        {"an array of numbers: one result per item",
         "ushort w[2];",
         {"S Root[0] @0", "  S S[0] @0", "    w[0] @0+16 = 513", "    w[1] @16+16 = 1027",
          "    n[0] @32+32 = 134678021", "    E @64+64"}},
        {"char arrays are binary, or text without raw data",
         "char c[2]; char d[2] <text>;",
         {"S Root[0] @0", "  S S[0] @0", "    c[0] @0+16 = \x01\x02", "    d[0] @16+16 = \x03\x04",
          "    n[0] @32+32 = 134678021", "    E @64+64"}},
        {"big- and little-endian numbers",
         "big; ushort b; little; ushort l;",
         {"S Root[0] @0", "  S S[0] @0", "    b[0] @0+16 = 258", "    l[0] @16+16 = 1027",
          "    n[0] @32+32 = 134678021", "    E @64+64"}},
        {"a variable adds nothing",
         "local int v; uchar a;",
         {"S Root[0] @0", "  S S[0] @0", "    a[0] @0+8 = 1", "    n[0] @8+32 = 84148994", "    E @40+88"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a mapping of its own, so no results or elements carry over from the case
        // before.
        TemplateMapping mapping(c.templateText);
        EXPECT_EQ(mapping.lines(), c.lines);
    }
}

TEST_F(BinaryTemplatePackagesTest, SiblingsOfOneNameShareOneElement)
{
    // The two x fields share an element, and so do the y fields of both items of p. The structure
    // starts of p are not in the list, which leaves 2 + 2 + 1 results.
    TemplateMapping mapping("uint x; uint x; struct P { uchar y; } p[2];");
    const std::vector<StructureElement*> elements = elementsOf(mapping.results.get());
    ASSERT_EQ(elements.size(), 5u); // x, x, y, y and the number
    EXPECT_EQ(elements[0], elements[1]);
    EXPECT_EQ(elements[2], elements[3]);
    EXPECT_NE(elements[0], elements[2]);
}

TEST_F(BinaryTemplatePackagesTest, ElementsTakeTheFieldsProperties)
{
    // big and little switch the byte order for the fields after them, so b is big-endian while l
    // and r are little-endian. The hex format belongs to b alone; l and r stay decimal.
    TemplateMapping mapping("big; ushort b <format=hex>; little; short l; uchar f : 3; float r;", 32);
    Results* results = mapping.results.get();
    const struct {
        const char* name;
        ENDIAN_TYPE endian;
        SIGNED_TYPE signedness;
        NUMBER_DISPLAY_TYPE display;
        NUMBER_TYPE type;
    } cases[] = {
        {"b", ENDIAN_BIG, SIGNED_TYPE_NO, NUMBER_DISPLAY_HEX, NUMBER_INTEGER},
        {"l", ENDIAN_LITTLE, SIGNED_TYPE_YES, NUMBER_DISPLAY_DECIMAL, NUMBER_INTEGER},
        {"r", ENDIAN_LITTLE, SIGNED_TYPE_YES, NUMBER_DISPLAY_DECIMAL, NUMBER_FLOAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StructureElement* element = elementNamed(results, c.name);
        ASSERT_NE(element, nullptr);
        // The start value differs from each expected one, so a query that stores nothing is
        // noticed.
        ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
        SIGNED_TYPE signedness = SIGNED_TYPE{};
        NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_TYPE{};
        NUMBER_TYPE type = NUMBER_TYPE{};
        EXPECT_EQ(StructureElementNumberQueryEndianess(element, &endian), RC_SUCCESS);
        EXPECT_EQ(StructureElementNumberQuerySigned(element, &signedness), RC_SUCCESS);
        EXPECT_EQ(StructureElementNumberQueryDisplay(element, &display), RC_SUCCESS);
        EXPECT_EQ(StructureElementNumberQueryType(element, &type), RC_SUCCESS);
        EXPECT_EQ(endian, c.endian);
        EXPECT_EQ(signedness, c.signedness);
        EXPECT_EQ(display, c.display);
        EXPECT_EQ(type, c.type);
    }
    // A bit field's length is in bits and its description says so.
    StructureElement* bits = elementNamed(results, "f");
    ASSERT_NE(bits, nullptr);
    int64_t length = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    // The length is a bare count, so 3 means bits only together with LENGTH_BIT. The null leaves
    // out an output this test does not need.
    EXPECT_EQ(StructureElementQueryLengthData(bits, &length, nullptr, &unit), RC_SUCCESS);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(unit, LENGTH_BIT);
    TarnString* description = nullptr;
    EXPECT_EQ(StructureElementQueryDescription(bits, &description), RC_SUCCESS);
    EXPECT_EQ(utf8Of(description), "BITS");
}

TEST_F(BinaryTemplatePackagesTest, EnumAddsANamedFixedValuePerKey)
{
    // GREEN is -2 although the field is a uchar: the fixed value keeps the sign written in the
    // template, which is why it is read back as a signed number.
    TemplateMapping mapping("enum <uchar> { RED = 1, GREEN = -2 } colour;");
    StructureElement* element = elementNamed(mapping.results.get(), "colour");
    ASSERT_NE(element, nullptr);
    int32_t count = 0;
    EXPECT_EQ(StructureElementQueryFixedValueCount(element, &count), RC_SUCCESS);
    std::vector<std::string> fixed;
    for (int32_t i = 0; i < count; ++i) {
        Value* value = nullptr;
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(element, i, &value), RC_SUCCESS);
        TarnString* name = nullptr;
        EXPECT_EQ(ValueQueryName(value, &name), RC_SUCCESS);
        int64_t number = 0;
        EXPECT_EQ(ValueQueryNumberSigned(value, &number), RC_SUCCESS);
        fixed.push_back(utf8Of(name) + "=" + std::to_string(number));
    }
    EXPECT_EQ(fixed, (std::vector<std::string>{"RED=1", "GREEN=-2"}));
    // Index 2 is the first line after the root and S. The field still maps as a plain number, here
    // byte 0 with the value 1.
    EXPECT_EQ(mapping.lines()[2], "    colour[0] @0+8 = 1");
}

TEST_F(BinaryTemplatePackagesTest, ElementCoversWhatTheTemplateConsumed)
{
    // Two 4-byte integers, then the number element over the last 4 of 12 bytes.
    TemplateMapping whole("uint a; uint b;", 12);
    // The 8 + 4 bytes use up all 96 bits, so no E line follows. n is bytes 8 to 11, 0x0C0B0A09 =
    // 202050057.
    EXPECT_EQ(whole.lines(), (Lines{"S Root[0] @0", "  S S[0] @0", "    a[0] @0+32 = 67305985",
                                    "    b[0] @32+32 = 134678021", "    n[0] @64+32 = 202050057"}));
    // 3 bits consumed: the element covers the byte they are in.
    TemplateMapping bits("uchar f : 3;", 8);
    EXPECT_EQ(bits.lines().at(3), "    n[0] @8+32 = 84148994");
}

TEST_F(BinaryTemplatePackagesTest, TemplateReadsFromItsElementsPosition)
{
    // A template after a 2-byte number reads the bytes its results stand on.
    Mapping shifted(
        R"(<structure name="S" id="1"><number name="m" id="3" type="integer" length="2"/>)"
        R"(<scriptelement name="t" id="2"><script name="T" type="Element">)"
        R"(<source language="BinaryTemplate">ushort w;</source></script></scriptelement></structure>)",
        counting(8));
    EXPECT_EQ(shifted.run(), RC_SUCCESS);
    // m names no byte order and reads big-endian, 0x0102 = 258. w is bytes 2 and 3, 0x0403 = 1027;
    // read from the start of the data it would be 513.
    EXPECT_EQ(shifted.lines(), (Lines{"S Root[0] @0", "  S S[0] @0", "    m[0] @0+16 = 258",
                                      "    w[0] @16+16 = 1027", "    E @32+32"}));
}

TEST_F(BinaryTemplatePackagesTest, NothingParsedIsLoggedAndCoversNothing)
{
    // The text only sets the byte order and declares no field, so n starts at bit 0 and 96 of the
    // 128 bits are left.
    TemplateMapping mapping("big;");
    EXPECT_TRUE(logged(mapping.log, "Python: 'No parsing results returned by PFP'"));
    EXPECT_EQ(mapping.lines(),
              (Lines{"S Root[0] @0", "  S S[0] @0", "    n[0] @0+32 = 67305985", "    E @32+96"}));
}

// A template that fails is logged, what it added is taken back and the elements after it map from where it
// started.
TEST_F(BinaryTemplatePackagesTest, FailingTemplatesAreLoggedAndTakenBack)
{
    // In the second case a and b take bytes 0 to 4, c[0] and c[1] reach byte 12, and c[2] asks for
    // 4 bytes at 13, where 16 - 13 = 3 are left. The last message is cut short because Python may
    // add what it was doing when the depth ran out.
    const struct {
        const char* name;
        const char* templateText;
        size_t bytes;
        const char* message;
    } cases[] = {
        {"refused by the packages", "uint a; struct { uchar b; bogus c; } s;", 16,
         "Error calling Python method 'parseBinaryTemplate': 'unknown declaration 'bogus''"},
        {"reads past the data", "uint a; struct { uchar b; uint c[4]; } s;", 16,
         "Error calling Python method 'parseBinaryTemplate': 'template reads 4 bytes at 13, the data has 3'"},
        {"a value the driver cannot take, after results were added",
         "uint a; struct { uchar b; uint c <value=x>; } s;", 16,
         "Error calling Python method 'parseBinaryTemplate': 'invalid literal for int() with base 10: 'x''"},
        {"nested too deep", "nest 10000 { uchar z; }", 16,
         "Error calling Python method 'parseBinaryTemplate': 'maximum recursion depth exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateMapping mapping(c.templateText, c.bytes);
        // Each failing template must be logged exactly once, however deep in the tree it failed.
        EXPECT_EQ(loggedCount(mapping.log, c.message), 1u);
        // The cases all end in the same lines: no result of a or s remains, and n starts at bit 0,
        // not behind the bytes the template had read.
        EXPECT_EQ(mapping.lines(),
                  (Lines{"S Root[0] @0", "  S S[0] @0", "    n[0] @0+32 = 67305985", "    E @32+96"}));
    }
}

// A template text whose bytes are not UTF-8 (a script may set any bytes) reaches the packages with U+FFFD in
// their place instead of failing the whole mapping.
TEST_F(BinaryTemplatePackagesTest, TextThatIsNotUtf8ReachesThePackagesReplaced)
{
    Mapping mapping(templateGrammar("uint a;", kNumberAfter), counting(16));
    // The grammar is XML text, so the raw bytes are put into the script afterwards, through the
    // script element, which is the first in S.
    Structure* structure = structureNamed(mapping.grammar.get(), "S");
    ASSERT_NE(structure, nullptr);
    StructureElement* element = nullptr;
    ASSERT_EQ(StructureQueryElementByIndex(structure, 0, &element), RC_SUCCESS);
    Script* script = nullptr;
    ASSERT_EQ(StructureElementScriptQueryScript(element, &script), RC_SUCCESS);
    StringPtr source = text("");
    // The count of 8 covers the five characters of "uint ", the two bad bytes and the semicolon.
    // Each bad byte becomes one U+FFFD, so the parser stops at position 5, right after the blank.
    ASSERT_EQ(StringSetUTF8String(source.get(), "uint \xff\xfe;", 8), RC_SUCCESS);
    ASSERT_EQ(ScriptSetSource(script, source.get()), RC_SUCCESS);
    EXPECT_EQ(mapping.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(mapping.log,
                       "Error calling Python method 'parseBinaryTemplate': 'unexpected text at 5: "
                       "'\xEF\xBF\xBD\xEF\xBF\xBD;''"));
    EXPECT_EQ(mapping.lines(),
              (Lines{"S Root[0] @0", "  S S[0] @0", "    n[0] @0+32 = 67305985", "    E @32+96"}));
}

TEST_F(BinaryTemplatePackagesTest, HostileTreesMapWithoutHarm)
{
    // Negative widths count as 0; names may be missing, empty or any text; unions add nothing.
    TemplateMapping odd("uchar a <width=-4>; uchar b <name=None>; uchar \"\"; uchar \"gr\xC3\xBC\xC3\x9F\"; "
                        "union { uint u; ushort w; } un;",
                        8);
    // Starts add up the widths, while values come from the bytes the packages read. a counts 0
    // bits, so b also starts at bit 0 and yet has the value of byte 1, which is 2. Three fields of
    // 8 bits then put n at bit 24, where it reads bytes 3 to 6, 0x07060504 = 117835012.
    EXPECT_EQ(odd.lines(),
              (Lines{"S Root[0] @0", "  S S[0] @0", "    a[0] @0+0 = 1", "    <none>[0] @0+8 = 2",
                     "    [0] @8+8 = 3", "    gr\xC3\xBC\xC3\x9F[0] @16+8 = 4", "    n[0] @24+32 = 117835012",
                     "    E @56+8"}));
    // None of these oddities may count as a failure, since a failing template loses its results.
    EXPECT_FALSE(logged(odd.log, "Error calling"));
}

// A million sibling fields become a million results of one element; the builds with sanitizers, where every
// allocation is checked, map fewer.
TEST_F(BinaryTemplatePackagesTest, AMillionFieldsBecomeAMillionResults)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr uint32_t kFields = 20000;
#else
    constexpr uint32_t kFields = 1000000;
#endif
    // The data is four bytes longer than the fields, to leave room for n.
    TemplateMapping mapping("repeat " + std::to_string(kFields) + " { uchar x; }", kFields + 4);
    uint32_t count = 0;
    EXPECT_EQ(ResultsQueryResultCount(mapping.results.get(), &count), RC_SUCCESS);
    // The + 1 is n; structure starts are counted on top, so this is a lower bound.
    EXPECT_GE(count, kFields + 1);
    Result* number = nullptr;
    ASSERT_EQ(ResultsQueryLatestByName(mapping.results.get(), "n", 1, false, &number), RC_SUCCESS);
    ASSERT_NE(number, nullptr);
    int64_t start = 0;
    EXPECT_EQ(ResultQueryStartBits(number, &start), RC_SUCCESS);
    // The fields before n take 8 bits each, 8,000,000 bits for a million of them.
    EXPECT_EQ(start, int64_t{kFields} * 8);
    const std::vector<StructureElement*> elements = elementsOf(mapping.results.get());
    // The first entry is the element of x. n has another element, so the count must equal the
    // number of fields exactly.
    EXPECT_EQ(std::count(elements.begin(), elements.end(), elements.front()), kFields);
}

// The driver's own names stay those of the script API: the template packages' file object is another type.
TEST_F(BinaryTemplatePackagesTest, ScriptApiByteViewIsKept)
{
    log_test::LogMessages log(true);
    ScriptEngine* made = nullptr;
    // Made directly rather than through a mapping, so that the test can reach the Python engine
    // inside it.
    ASSERT_EQ(ScriptEngineCreate(&made, SCRIPT_ENGINE_KIND_OWN, 0, SCRIPT_LANGUAGE_BINARY_TEMPLATE,
                                 log.source(), nullptr),
              RC_SUCCESS);
    python_test::EnginePtr engine(made);
    python_test::ScriptPtr script = python_test::pythonScript("uchar a;");
    // The helper makes a Python script; its language has to change before loading, or the text
    // would not be taken as a template.
    ASSERT_EQ(ScriptSetLanguage(script.get(), SCRIPT_LANGUAGE_BINARY_TEMPLATE), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineLoadScript(engine.get(), script.get()), RC_SUCCESS);
    // Runs in the inner Python engine after the template is loaded, so it sees the names as they
    // stand there by then. ok is worked out at this point, and answer() only hands it over.
    ASSERT_EQ(python_test::runSource(engine->inner,
                                     "import sys\n"
                                     "v = ByteView(ByteArray())\n"
                                     "ok = type(v) is sys.modules['tarnwick'].ByteView and "
                                     "hasattr(v, 'readUnsignedInt') and hasattr(sys.modules['tarnwick'], "
                                     "'StructureMapper')\n"
                                     "def answer():\n"
                                     "    return ok\n"),
              RC_SUCCESS);
    ASSERT_EQ(python_test::callFunction(engine->inner, "answer"), RC_SUCCESS);
    EXPECT_EQ(python_test::returned(engine->inner), (std::vector<std::string>{"bool true"}));
}

// Without the packages the template fails as any Python call, and the mapping goes on.
TEST(BinaryTemplateMissingTest, MissingPackagesAreLoggedOnce)
{
    ASSERT_EQ(getenv("PLENWOOD_PYTHON_PATH"), nullptr) << "run without PLENWOOD_PYTHON_PATH, as ctest does";
    // Set up before the mapping so that it catches what the mapping traces.
    bytes_test::TraceLines traces;
    TemplateMapping mapping("uint a; uint b;", 12);
    // The trace and the log word the same failure differently, so each is searched for its own
    // text.
    EXPECT_TRUE(
        traces.contains("Error calling python method 'parseBinaryTemplate' - 'No module named 'pfp''"));
    EXPECT_EQ(loggedCount(mapping.log,
                          "Error calling Python method 'parseBinaryTemplate': 'No module named 'pfp''"),
              1u);
    // n takes 4 of the 12 bytes from bit 0 on and leaves 64 bits, so the script element covered
    // nothing.
    EXPECT_EQ(mapping.lines(),
              (Lines{"S Root[0] @0", "  S S[0] @0", "    n[0] @0+32 = 67305985", "    E @32+64"}));
}

} // namespace
