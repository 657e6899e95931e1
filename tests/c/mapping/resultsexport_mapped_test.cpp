// Exporting what a mapping made: results the engine adds itself (alignment gaps, custom elements a script
// gives no value) are written by both forms, and a failed export says in the trace where it stopped.
#include "c/gio.h"
#include "c/results.h"
#include "c/structure.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include "tests/c/mapping_fixture.h"

#include <libxml/parser.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mapping_test;

// Pairs the return code with whatever reached the stream, so a test can look at both even when the
// export failed.
struct Exported {
    RC rc;
    std::string text;
};

// Runs the export into a stream held in memory and reads the bytes back. The export's own return
// code is handed on unchecked, because AFailedExportSaysWhereAndWhy expects a failure; the stream
// calls around it must succeed.
Exported exportOf(Results* results, RESULTS_EXPORT_FORMAT format)
{
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
    Exported exported = {ResultsExportToFile(results, stream, format), ""};
    const uint8_t* data = nullptr;
    uint64_t count = 0;
    // The bytes are copied into the string before the stream is destroyed, so the result does not
    // depend on the stream's memory. A null pointer leaves the text empty.
    EXPECT_EQ(GioMemoryQueryData(stream, &data, &count), RC_SUCCESS);
    if (data != nullptr)
        exported.text.assign(reinterpret_cast<const char*>(data), count);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    return exported;
}

bool wellFormed(const std::string& xml)
{
    // xmlReadMemory yields null for input that is not well-formed, and xmlFreeDoc accepts null, so
    // both outcomes take the same path. The options forbid network access and keep parser messages
    // out of the test output.
    xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "export.xml", nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(document);
    return document != nullptr;
}

// The custom element covers one byte between two numbers. Its script adds an 8-bit result with nil
// as the value and returns 1, which is how a result without a value comes about.
const char* const kCustomWithoutValue =
    R"(<scripts><script name="H" type="DataType" id="50"><source language="Lua">)"
    "function parseByteRange(e, v, p, l, r)\n"
    "  r:addElementBits(e, 8, 0, nil)\n"
    "  return 1\n"
    "end</source></script></scripts>"
    R"(<structure name="S" length="remaining"><number name="a" type="integer" length="1"/>)"
    R"(<custom name="c" length="1" script="id:50"/><number name="z" type="integer" length="1"/></structure>)";

TEST(ResultsExportMapped, ResultsWithoutAValueAreWrittenWithAnEmptyOne)
{
    // In the first grammar, a takes byte 0 and R has to start at a multiple of 4, so bytes 1 to 3
    // become the gap. Both text lines have two spaces after the colon, because the empty value
    // stands between them.
    const struct {
        const char* what;
        std::string grammar;
        const char* textLine; // the line of the value-less result in the text form
        const char* xmlElement;
    } cases[] = {
        {"alignment gap",
         R"(<structure name="S" length="remaining"><number name="a" type="integer" length="1"/>)"
         R"(<structure name="R" alignment="4"><number name="b" type="integer" length="1"/></structure>)"
         R"(</structure>)",
         "        Alignment:  [0]\n", R"(<binary name="Alignment" iteration="0" value=""/>)"},
        {"custom element without a value", kCustomWithoutValue, "        c:  [0]\n",
         R"(<custom name="c" iteration="0" value=""/>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mapping m(c.grammar, bytes_test::countingBytes(8));
        ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
        const Exported text = exportOf(m.results.get(), EXPORT_RESULTS_FORMAT_TEXT);
        EXPECT_EQ(text.rc, RC_SUCCESS);
        EXPECT_NE(text.text.find(c.textLine), std::string::npos) << text.text;
        const Exported xml = exportOf(m.results.get(), EXPORT_RESULTS_FORMAT_XML);
        EXPECT_EQ(xml.rc, RC_SUCCESS);
        EXPECT_TRUE(wellFormed(xml.text)) << xml.text;
        EXPECT_NE(xml.text.find(c.xmlElement), std::string::npos) << xml.text;
    }
}

// A grammar element of a kind that has no value text stops the export; the trace names the result and why.
TEST(ResultsExportMapped, AFailedExportSaysWhereAndWhy)
{
    // The two numbers use up both bytes, so the result added by hand below lands at byte 2, the
    // position the trace line must name.
    Mapping m(R"(<structure name="S" length="remaining"><number name="a" type="integer" length="1"/>)"
              R"(<number name="b" type="integer" length="1"/></structure>)",
              bytes_test::countingBytes(2));
    ASSERT_EQ(m.run(), RC_SUCCESS);
    // A result a script adds for the structure's own element: a structure element has no value text.
    Structure* structure = nullptr;
    bool found = false;
    ASSERT_EQ(GrammarQueryNodeByName(m.grammar.get(), owned_test::text("S").get(), &structure, &found),
              RC_SUCCESS);
    ASSERT_TRUE(found);
    StructureElement* own = nullptr;
    ASSERT_EQ(StructureQueryOwnElement(structure, &own), RC_SUCCESS);
    Value* value = nullptr;
    ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
    ASSERT_EQ(ValueSetNumberUnsigned(value, 7), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(m.results.get(), nullptr, own, 8, 0, value, nullptr), RC_SUCCESS);
    // The test gives up its handle before exporting, so the exports below work with what the
    // results hold.
    ASSERT_EQ(ValueDestroy(value), RC_SUCCESS);
    for (RESULTS_EXPORT_FORMAT format : {EXPORT_RESULTS_FORMAT_TEXT, EXPORT_RESULTS_FORMAT_XML}) {
        SCOPED_TRACE(format);
        // A new collector for each format keeps the lines of the text export from satisfying the
        // checks of the XML export.
        bytes_test::TraceLines trace;
        EXPECT_EQ(exportOf(m.results.get(), format).rc, RC_INVALID_PARAMETER);
        // Only the beginning of the line is compared; the reason that follows the colon is left
        // open.
        const std::string where = "Export stopped at result 'S' (type '3') at byte '2': ";
        bool said = false;
        for (const std::string& line : trace.lines())
            said = said || line.rfind(where, 0) == 0;
        EXPECT_TRUE(said) << testing::PrintToString(trace.lines());
        // A second line reports the export as a whole, with its format and the name and number of
        // the return code.
        EXPECT_TRUE(trace.contains(std::string("Export as ") +
                                   (format == EXPORT_RESULTS_FORMAT_XML ? "XML" : "text") +
                                   " failed: Invalid Parameter ('11')"))
            << testing::PrintToString(trace.lines());
    }
}

} // namespace
