// The built-in grammar schema: the embedded copy is the source file and compiles from memory, the grammar
// fixtures pass it and the invalid ones do not, its content model holds elements to their places and order,
// and attribute values are never its business.
#include "c/grammarschema.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(PLENWOOD_SOURCE_DIR) / "tests" / "c" / "data" / "grammars";

// libxml2's messages, kept for the test instead of going to stderr.
struct Messages {
    std::vector<std::string> texts;
    int errors = 0;

    std::string joined() const
    {
        std::string all;
        for (const std::string& text : texts)
            all += text;
        return all;
    }
};

void collect(void* context, xmlErrorPtr error)
{
    Messages* messages = static_cast<Messages*>(context);
    messages->texts.push_back(std::to_string(error->line) + ": " + (error->message ? error->message : "?"));
    if (error->level >= XML_ERR_ERROR)
        messages->errors++;
}

// What validating one document gave: whether it parsed at all, and the schema's errors.
struct Outcome {
    bool wellFormed = false;
    int errors = 0;
    std::string messages;
};

class GrammarSchema : public ::testing::Test {
protected:
    void SetUp() override
    {
        xmlSetStructuredErrorFunc(&compileMessages_, collect);
        xmlSchemaParserCtxtPtr parser =
            xmlSchemaNewMemParserCtxt(kGrammarSchemaText, static_cast<int>(kGrammarSchemaSize));
        ASSERT_NE(parser, nullptr);
        xmlSchemaSetParserStructuredErrors(parser, collect, &compileMessages_);
        schema_ = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        ASSERT_NE(schema_, nullptr) << compileMessages_.joined();
    }

    void TearDown() override
    {
        if (schema_)
            xmlSchemaFree(schema_);
        xmlSetStructuredErrorFunc(nullptr, nullptr);
    }

    // Parses a document with read (null when it is not well-formed) and validates it, libxml2's messages
    // collected for this document alone.
    template <typename Read> Outcome validate(Read read)
    {
        Outcome outcome;
        Messages messages;
        xmlSetStructuredErrorFunc(&messages, collect);
        xmlDocPtr document = read();
        outcome.wellFormed = document != nullptr;
        if (document) {
            int parseErrors = messages.errors;
            xmlSchemaValidCtxtPtr context = xmlSchemaNewValidCtxt(schema_);
            xmlSchemaSetValidStructuredErrors(context, collect, &messages);
            int rc = xmlSchemaValidateDoc(context, document);
            xmlSchemaFreeValidCtxt(context);
            xmlFreeDoc(document);
            outcome.errors = messages.errors - parseErrors;
            // A refusal that reported nothing still counts as an error.
            if (rc != 0 && outcome.errors == 0)
                outcome.errors = 1;
        }
        outcome.messages = messages.joined();
        xmlSetStructuredErrorFunc(&compileMessages_, collect);
        return outcome;
    }

    Outcome validateFile(const fs::path& path)
    {
        // The engine refuses every load libxml2 would make by name, documents included: read the bytes here.
        std::ifstream file(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return validate([&bytes, &path] {
            return xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr,
                                 XML_PARSE_NONET);
        });
    }

    Outcome validateText(const std::string& text)
    {
        return validate([&text] {
            return xmlReadMemory(text.data(), static_cast<int>(text.size()), "inline.xml", nullptr,
                                 XML_PARSE_NONET);
        });
    }

    Messages compileMessages_;
    xmlSchemaPtr schema_ = nullptr;
};

// Every *.xml below a folder, sorted, leaving out the subfolders named in skip.
std::vector<fs::path> fixturesIn(const fs::path& folder, const std::vector<std::string>& skip = {})
{
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() &&
            std::find(skip.begin(), skip.end(), it->path().filename().string()) != skip.end()) {
            it.disable_recursion_pending();
        } else if (it->is_regular_file() && it->path().extension() == ".xml") {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string grammarDocument(const std::string& grammarBody)
{
    return R"(<ufwb version="1.12"><grammar name="g" start="S">)" + grammarBody + "</grammar></ufwb>";
}

TEST_F(GrammarSchema, EmbeddedTextIsTheSourceFileAndCompilesSilently)
{
    std::ifstream file(fs::path(PLENWOOD_SOURCE_DIR) / "c" / "grammarschema.xsd", std::ios::binary);
    ASSERT_TRUE(file.is_open());
    std::string onDisk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    EXPECT_EQ(std::string(kGrammarSchemaText, kGrammarSchemaSize), onDisk);
    EXPECT_EQ(kGrammarSchemaText[kGrammarSchemaSize], '\0');
    EXPECT_TRUE(compileMessages_.texts.empty()) << compileMessages_.joined();
}

TEST_F(GrammarSchema, AcceptsEveryGrammarFixture)
{
    std::vector<fs::path> fixtures = fixturesIn(kFixtures, {"invalid"});
    ASSERT_FALSE(fixtures.empty());
    for (const fs::path& fixture : fixtures) {
        SCOPED_TRACE(fixture.string());
        Outcome outcome = validateFile(fixture);
        EXPECT_TRUE(outcome.wellFormed) << outcome.messages;
        EXPECT_EQ(outcome.errors, 0) << outcome.messages;
    }
}

TEST_F(GrammarSchema, RejectsEveryInvalidFixtureThoughWellFormed)
{
    std::vector<fs::path> fixtures = fixturesIn(kFixtures / "invalid");
    ASSERT_FALSE(fixtures.empty());
    for (const fs::path& fixture : fixtures) {
        SCOPED_TRACE(fixture.string());
        Outcome outcome = validateFile(fixture);
        EXPECT_TRUE(outcome.wellFormed) << outcome.messages;
        EXPECT_GT(outcome.errors, 0);
    }
}

// Values the reader gives meaning to (or ignores) are plain text to the schema, whatever attribute holds
// them: each value stands in every "$" of the document.
TEST_F(GrammarSchema, AttributeValuesAreNeverSchemaErrors)
{
    const std::string pattern =
        R"(<ufwb version="$"><grammar name="g" start="$" complete="$">)"
        R"(<structure name="S" id="$" alignment="$" lengthoffset="$" length="$" repeat="$" repeatmax="$")"
        R"( order="$" extends="$" signed="$" strokecolor="$">)"
        R"(<number name="n" length="$" lengthunit="$" minval="$" display="$" type="$" disabled="$">)"
        R"(<mask name="m" value="$"/></number>)"
        R"(<offset name="o" relative-to="$" references="$" follownullreference="$"/>)"
        R"(<custom name="c" script="$"/><string name="s" type="$" delimiter="$"/>)"
        R"(</structure></grammar></ufwb>)";
    const char* const values[] = {"yes", "unlimited", "id:4", "0x10", "actual", "remaining", "anything", ""};
    for (const char* value : values) {
        SCOPED_TRACE(std::string("value '") + value + "'");
        std::string document;
        for (char c : pattern) {
            if (c == '$')
                document += value;
            else
                document += c;
        }
        Outcome outcome = validateText(document);
        EXPECT_TRUE(outcome.wellFormed) << outcome.messages;
        EXPECT_EQ(outcome.errors, 0) << outcome.messages;
    }
}

// Where each element may stand and in which order, beyond what the fixtures show.
TEST_F(GrammarSchema, HoldsElementsToTheirPlacesAndOrder)
{
    struct Case {
        const char* grammarBody;
        bool valid;
    };
    const Case cases[] = {
        {R"(<structure name="S"/>)", true},
        {R"(<structure name="S"><structure name="A"><structure name="B"><number name="n"/>)"
         R"(</structure></structure></structure>)",
         true},
        {R"(<structure name="S"><number name="n"><description>d</description><fixedvalue value="1"/>)"
         R"(<fixedvalues><fixedvalue value="2"/></fixedvalues><mask value="1"/><mask value="2"/>)"
         R"(<script><source language="Lua">x</source></script></number></structure>)",
         true},
        {R"(<scripts><script id="1">older source<description>d</description> text</script></scripts>)"
         R"(<structure name="S"/>)",
         true},
        {"", false},
        {R"(<structure name="S"/><scripts/>)", false},
        {R"(<structure name="S"><number name="n"/><description>late</description></structure>)", false},
        {R"(<structure name="S"><number name="n"><script/><mask value="1"/></number></structure>)", false},
        {R"(<structure name="S"><number name="n"><fixedvalues/><fixedvalue value="1"/></number></structure>)",
         false},
        {R"(<structure name="S"><custom name="c"><fixedvalue value="1"/></custom></structure>)", false},
        {R"(<structure name="S"><binary name="b"><mask value="1"/></binary></structure>)", false},
        {R"(<structure name="S"><script/></structure>)", false},
        {R"(<structure name="S"><number name="n"><mask name="m"/></number></structure>)", false},
        {R"(<structure name="S"><string name="s"><fixedvalue name="f"/></string></structure>)", false},
        {R"(<structure name="S"><binary length="1"/></structure>)", false},
        // Range values stand on the kinds whose values the reader reads them as.
        {R"(<structure name="S"><binary name="b" minval="00" maxval="FF"/>)"
         R"(<string name="s" minval="a" maxval="z"/></structure>)",
         true},
        {R"(<structure name="S"><custom name="c" minval="1"/></structure>)", false},
        {R"(<structure name="S"><offset name="o" maxval="1"/></structure>)", false},
        // The reader reads a byte alignment the schema does not know.
        {R"(<structure name="S"><number name="n" bytealignment="left"/></structure>)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grammarBody);
        Outcome outcome = validateText(grammarDocument(c.grammarBody));
        EXPECT_TRUE(outcome.wellFormed) << outcome.messages;
        if (c.valid) {
            EXPECT_EQ(outcome.errors, 0) << outcome.messages;
        } else {
            EXPECT_GT(outcome.errors, 0);
        }
    }
}

// Only "ufwb" may be a document, holding exactly one grammar, in no namespace; its version may be absent.
TEST_F(GrammarSchema, AcceptsOnlyUfwbWithOneGrammarAsDocument)
{
    const char* const rejected[] = {
        R"(<structure name="S"/>)",
        R"(<grammar name="g" start="S"><structure name="S"/></grammar>)",
        R"(<ufwb/>)",
        R"(<ufwb><grammar name="g" start="S"><structure name="S"/></grammar>)"
        R"(<grammar name="h" start="S"><structure name="S"/></grammar></ufwb>)",
        R"(<ufwb xmlns="urn:example:grammar"><grammar name="g" start="S"><structure name="S"/></grammar></ufwb>)",
    };
    for (const char* document : rejected) {
        SCOPED_TRACE(document);
        Outcome outcome = validateText(document);
        EXPECT_TRUE(outcome.wellFormed) << outcome.messages;
        EXPECT_GT(outcome.errors, 0);
    }
    Outcome outcome =
        validateText(R"(<ufwb><grammar name="g" start="S"><structure name="S"/></grammar></ufwb>)");
    EXPECT_EQ(outcome.errors, 0) << outcome.messages;
}

} // namespace
