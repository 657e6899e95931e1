// The grammar fixtures read through a grammar manager, validated against the built-in schema: what each one
// holds as the model sees it.
#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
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
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

using namespace grammar_read_test;

namespace {

// Gives each test its own manager and log, and keeps the grammars it reads until the test ends. A
// test calls read() with a fixture's name, then asks the model about the returned grammar and,
// where it matters, looks into log_ for what reading reported.
class GrammarFixtures : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The manager comes back through a raw out parameter and is handed to its owner at once,
        // so it is released however the test ends.
        GrammarManager* made = nullptr;
        ASSERT_EQ(GrammarManagerCreate(&made), RC_SUCCESS);
        manager_.reset(made);
    }

    // The fixture read through the manager; the caller's reference is released with the test.
    Grammar* read(const std::string& name)
    {
        // Stays null if reading fails. The helper returns a value, so it can only use EXPECT
        // checks, which let it go on; a caller that depends on the grammar has to check for null
        // itself.
        Grammar* grammar = nullptr;
        char version[GRAMMAR_VERSION_SIZE] = "";
        // The temporary that holds the file name lives until the end of this whole call, so the
        // pointer taken from it stays valid while the file is read.
        EXPECT_EQ(GrammarManagerReadGrammarFile(manager_.get(), version, text(fixturePath(name)).get(),
                                                log_.log(), &grammar),
                  RC_SUCCESS)
            << name;
        // The buffer starts empty, so this also fails when no version was handed back. Any fixture
        // read through this helper has to carry version 1.12.
        EXPECT_STREQ(version, "1.12") << name;
        // The returned pointer is borrowed: the reference is owned here, and a test must not
        // release it again.
        grammars_.emplace_back(grammar);
        return grammar;
    }

    // Members are destroyed in reverse order, so the grammars go first, then the log, and the
    // manager last. Keep the manager declared before the grammars, or it would be gone while they
    // are still being released.
    ManagerPtr manager_;
    log_test::LogMessages log_;
    std::vector<GrammarPtr> grammars_;
};

// The inheritance fixture is not in this list because reading it logs a parent error, which its
// own test expects.
TEST_F(GrammarFixtures, ValidFixturesReadWithoutAMessage)
{
    for (const char* name :
         {"minimal.xml", "all-kinds.xml", "forward-references.xml", "iso-8859-1.xml", "relative-main.xml",
          "sub/relative-child.xml", "scripts.xml", "legacy-cdata.xml"}) {
        // The log is shared by all reads of a test; without clearing it, a message from one
        // fixture would be blamed on the next ones too.
        log_.clear();
        Grammar* grammar = read(name);
        ASSERT_NE(grammar, nullptr) << name;
        EXPECT_EQ(log_.messages(), std::vector<std::string>()) << name;
        EXPECT_GT(nodeCount(grammar), 0) << name;
    }
}

// The helper already expects success, so each of these documents must both be read into a grammar
// and leave a message.
TEST_F(GrammarFixtures, SchemaErrorsAreLoggedAndReadingGoesOn)
{
    for (const char* name : {"invalid/structure-without-name.xml", "invalid/grammar-without-start.xml",
                             "invalid/unknown-element-in-structure.xml", "invalid/number-in-grammar.xml"}) {
        log_.clear();
        Grammar* grammar = read(name);
        ASSERT_NE(grammar, nullptr) << name;
        bool reported = false;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test: "SRD Invalid" counts, while a message with "SRD " further in does not.
        for (const std::string& message : log_.messages())
            reported = reported || message.rfind("SRD ", 0) == 0;
        EXPECT_TRUE(reported) << name;
    }
}

TEST_F(GrammarFixtures, MinimalHoldsItsHeader)
{
    Grammar* grammar = read("minimal.xml");
    TarnString* value = nullptr;
    ASSERT_EQ(GrammarQueryName(grammar, &value), RC_SUCCESS);
    EXPECT_EQ(utf8Of(value), "Tiny bitmap");
    ASSERT_EQ(GrammarQueryFileName(grammar, &value), RC_SUCCESS);
    // The grammar keeps the full path it was read from, not just the fixture's short name.
    // Relative references to other grammars are looked up from this name.
    EXPECT_EQ(utf8Of(value), fixturePath("minimal.xml"));
    Structure* start = nullptr;
    ASSERT_EQ(GrammarQueryStartNode(grammar, &start), RC_SUCCESS);
    // Comparing pointers shows that the start node is the very structure found by name, not a copy
    // of it.
    EXPECT_EQ(start, structureNamed(grammar, "FileHeader"));
    int32_t count = 0;
    ASSERT_EQ(StructureQueryElementCount(start, &count), RC_SUCCESS);
    EXPECT_EQ(count, 4);
    // Starts as undefined so that a query which succeeds without writing a result cannot pass as
    // little endian.
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    ASSERT_EQ(StructureElementNumberQueryEndianess(elementNamed(start, "FileSize"), &endian), RC_SUCCESS);
    EXPECT_EQ(endian, ENDIAN_LITTLE); // from the structure
}

// Goes through one container with an element of each kind in the table, then follows the links
// those elements hold to structures, other elements and scripts.
TEST_F(GrammarFixtures, AllKindsHoldsEveryKind)
{
    Grammar* grammar = read("all-kinds.xml");
    Structure* container = structureNamed(grammar, "Container");
    ASSERT_NE(container, nullptr);
    const struct {
        const char* name;
        STRUCTURE_ELEMENT_TYPE kind;
    } kinds[] = {
        {"Magic", ELEMENT_NUMBER}, {"IndexOffset", ELEMENT_OFFSET},     {"Payload", ELEMENT_BINARY},
        {"Size", ELEMENT_CUSTOM},  {"Thumbnail", ELEMENT_GRAMMAR_REF},  {"Check", ELEMENT_SCRIPT},
        {"Tag", ELEMENT_STRING},   {"IndexRef", ELEMENT_STRUCTURE_REF}, {"Records", ELEMENT_STRUCTURE}};
    // The kind is reset to none for each element, so a result left over from the one before cannot
    // hide a query that wrote nothing.
    for (const auto& item : kinds) {
        StructureElement* element = elementNamed(container, item.name);
        ASSERT_NE(element, nullptr) << item.name;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        ASSERT_EQ(StructureElementQueryType(element, &kind), RC_SUCCESS);
        EXPECT_EQ(kind, item.kind) << item.name;
    }
    StructureElement* flags = elementNamed(container, "Flags");
    int32_t count = 0;
    ASSERT_EQ(StructureElementNumberQueryMaskCount(flags, &count), RC_SUCCESS);
    EXPECT_EQ(count, 3);
    TarnString* comment = nullptr;
    ASSERT_EQ(StructureElementQueryComment(flags, &comment), RC_SUCCESS);
    // The blanks at both ends belong to the expected text: an XML comment is taken over as
    // written, without trimming.
    EXPECT_EQ(utf8Of(comment), " Flag bits of the container. ");

    // An offset has three separate links: the structure it points to, the element it counts from
    // and the element that holds the size. Each must resolve to the object in the model, so
    // pointers are compared and not names.
    StructureElement* offset = elementNamed(container, "IndexOffset");
    Structure* referenced = nullptr;
    ASSERT_EQ(StructureElementOffsetQueryReferencedStructure(offset, &referenced), RC_SUCCESS);
    EXPECT_EQ(referenced, structureNamed(grammar, "Index"));
    StructureElement* target = nullptr;
    ASSERT_EQ(StructureElementOffsetQueryRelativeTo(offset, &target), RC_SUCCESS);
    EXPECT_EQ(target, elementNamed(container, "Magic"));
    ASSERT_EQ(StructureElementOffsetQueryReferencedSize(offset, &target), RC_SUCCESS);
    EXPECT_EQ(target, elementNamed(container, "RecordCount"));

    Script* script = nullptr;
    // The custom element and the script element are asked through different functions, yet both
    // must lead to a script with a name of its own. The name is read only after the null check.
    ASSERT_EQ(StructureElementCustomQueryScript(elementNamed(container, "Size"), &script), RC_SUCCESS);
    TarnString* name = nullptr;
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(ScriptQueryName(script, &name), RC_SUCCESS);
    EXPECT_EQ(utf8Of(name), "ReadSize");
    ASSERT_EQ(StructureElementScriptQueryScript(elementNamed(container, "Check"), &script), RC_SUCCESS);
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(ScriptQueryName(script, &name), RC_SUCCESS);
    EXPECT_EQ(utf8Of(name), "CheckMagic");

    Structure* records = nullptr;
    // "Records" is an element that wraps a structure, and the repeat count belongs to that
    // structure. The counting element is "RecordCount" of the surrounding container, so the link
    // has to reach out of the nested structure.
    ASSERT_EQ(StructureElementStructureQueryStructure(elementNamed(container, "Records"), &records),
              RC_SUCCESS);
    StructureElement* repeat = nullptr;
    ASSERT_EQ(StructureQueryRepeatCountElement(records, &repeat), RC_SUCCESS);
    EXPECT_EQ(repeat, elementNamed(container, "RecordCount"));
    // Goes one level deeper, from "Records" to "Inner" to "Deep", to show that nesting does not
    // stop after the first structure.
    Structure* inner = nullptr;
    ASSERT_EQ(StructureElementStructureQueryStructure(elementNamed(records, "Inner"), &inner), RC_SUCCESS);
    EXPECT_NE(elementNamed(inner, "Deep"), nullptr);
}

TEST_F(GrammarFixtures, InheritanceLinksParentsByNameIdAndNesting)
{
    Grammar* grammar = read("inheritance.xml");
    Structure* chunk = structureNamed(grammar, "Chunk");
    Structure* header = structureNamed(grammar, "Header");
    // "WideHeader" hangs below "Header", which itself hangs below "Chunk", so the table covers a
    // chain of two steps as well as direct children.
    const struct {
        const char* name;
        Structure* parent;
    } parents[] = {{"Header", chunk}, {"End", chunk}, {"WideHeader", header}, {"Odd", chunk}};
    for (const auto& item : parents) {
        Structure* parent = nullptr;
        ASSERT_EQ(StructureQueryParent(structureNamed(grammar, item.name), &parent), RC_SUCCESS);
        EXPECT_EQ(parent, item.parent) << item.name;
    }
    // Gets from an element to the structure it wraps. It returns a value, so it checks with EXPECT
    // and yields null when the query wrote nothing.
    auto nested = [](Structure* structure, const char* name) {
        Structure* found = nullptr;
        EXPECT_EQ(StructureElementStructureQueryStructure(elementNamed(structure, name), &found), RC_SUCCESS);
        return found;
    };
    Structure* parent = nullptr;
    // A nested structure inherits as well: "Data" inside "Header" has the "Data" inside "Chunk" as
    // its parent.
    ASSERT_EQ(StructureQueryParent(nested(header, "Data"), &parent), RC_SUCCESS);
    EXPECT_EQ(parent, nested(chunk, "Data"));
    // The nearest ancestor counts: "Data" of "WideHeader" is linked to that of "Header", not
    // straight to that of "Chunk".
    ASSERT_EQ(StructureQueryParent(nested(structureNamed(grammar, "WideHeader"), "Data"), &parent),
              RC_SUCCESS);
    EXPECT_EQ(parent, nested(header, "Data"));
    EXPECT_NE(elementNamed(header, "Length"), nullptr); // taken over from Chunk
    // A parent that cannot be used is reported in the log but does not make reading fail, as the
    // helper expected success for this file.
    EXPECT_TRUE(
        contains(log_.messages(), "SRD Error setting parent for structure 'CRC': parent is no structure"));
    // "File" asked for id 1, which the root keeps.
    uint32_t id = 0;
    ASSERT_EQ(StructureQueryId(structureNamed(grammar, "File"), &id), RC_SUCCESS);
    // Only the clash is ruled out; which other id the structure gets is left open.
    EXPECT_NE(id, 1u);
}

// Follows the links out of "Image" and compares each with the object found by name, so a link that
// was left null or led to a placeholder would fail.
TEST_F(GrammarFixtures, ForwardReferencesResolve)
{
    Grammar* grammar = read("forward-references.xml");
    Structure* image = structureNamed(grammar, "Image");
    Structure* header = structureNamed(grammar, "Header");
    Structure* referenced = nullptr;
    ASSERT_EQ(StructureElementStructRefQueryStructure(elementNamed(image, "Header"), &referenced),
              RC_SUCCESS);
    EXPECT_EQ(referenced, header);
    ASSERT_EQ(StructureElementOffsetQueryReferencedStructure(elementNamed(image, "SectionTableOffset"),
                                                             &referenced),
              RC_SUCCESS);
    EXPECT_EQ(referenced, structureNamed(grammar, "SectionTable"));
    // The size of the section table is an element of "Header" while the offset stands in "Image",
    // so element references have to work across structures.
    StructureElement* size = nullptr;
    ASSERT_EQ(StructureElementOffsetQueryReferencedSize(elementNamed(image, "SectionTableOffset"), &size),
              RC_SUCCESS);
    EXPECT_EQ(size, elementNamed(header, "SectionTableSize"));
    Structure* sections = nullptr;
    ASSERT_EQ(StructureElementStructureQueryStructure(elementNamed(image, "Sections"), &sections),
              RC_SUCCESS);
    // The repeat count crosses structures in the same way: "Sections" is nested in "Image" and
    // takes its count from "Header".
    StructureElement* repeat = nullptr;
    ASSERT_EQ(StructureQueryRepeatCountElement(sections, &repeat), RC_SUCCESS);
    EXPECT_EQ(repeat, elementNamed(header, "SectionCount"));
    // Two structures share one parent, and both links must lead to the same object.
    for (const char* name : {"Header", "ShortHeader"}) {
        Structure* parent = nullptr;
        ASSERT_EQ(StructureQueryParent(structureNamed(grammar, name), &parent), RC_SUCCESS);
        EXPECT_EQ(parent, structureNamed(grammar, "BaseHeader")) << name;
    }
}

// In ISO-8859-1 an e with acute accent is the single byte E9, in UTF-8 it is the pair C3 A9. The
// expected strings hold the pair, so bytes passed on without conversion would fail.
TEST_F(GrammarFixtures, Iso88591TextsReadAsTheirCharacters)
{
    Grammar* grammar = read("iso-8859-1.xml");
    TarnString* value = nullptr;
    ASSERT_EQ(GrammarQueryName(grammar, &value), RC_SUCCESS);
    EXPECT_EQ(utf8Of(value), "Menu du caf\xC3\xA9");
    ASSERT_EQ(GrammarQueryAuthor(grammar, &value), RC_SUCCESS);
    // A hex escape takes in as many hex digits as follow. It ends properly here because a space
    // comes next; a letter from a to f would need the literal to be split.
    EXPECT_EQ(utf8Of(value), "Zo\xC3\xA9 Martin");
    StructureElement* drink = elementNamed(structureNamed(grammar, "Carte"), "Boisson");
    // A fixed value has a text and a name, and both must be converted.
    Value* fixed = nullptr;
    ASSERT_EQ(StructureElementQueryFixedValueByIndex(drink, 0, &fixed), RC_SUCCESS);
    ASSERT_EQ(ValueQueryString(fixed, &value), RC_SUCCESS);
    EXPECT_EQ(utf8Of(value), "caf\xC3\xA9");
    ASSERT_EQ(ValueQueryName(fixed, &value), RC_SUCCESS);
    EXPECT_EQ(utf8Of(value), "Caf\xC3\xA9 noir");
    // The lookup itself uses the accented name, so element names have to be converted as well as
    // texts.
    EXPECT_NE(elementNamed(structureNamed(grammar, "Carte"), "Prix du caf\xC3\xA9"), nullptr);
}

TEST_F(GrammarFixtures, ScriptsOfEveryTypeAndLanguage)
{
    Grammar* grammar = read("scripts.xml");
    int32_t count = 0;
    ASSERT_EQ(GrammarQueryScriptCount(grammar, &count), RC_SUCCESS);
    // The count covers all scripts of the grammar, while the table below checks five of them by
    // id. It has no row for id 4, so the ids are not simply the row numbers.
    EXPECT_EQ(count, 7);
    const struct {
        uint32_t id;
        const char* name;
        SCRIPT_TYPE type;
        SCRIPT_LANGUAGE language;
    } scripts[] = {{1, "Hello", SCRIPT_TYPE_GENERIC, SCRIPT_LANGUAGE_LUA},
                   {2, "CheckGrammar", SCRIPT_TYPE_GRAMMAR, SCRIPT_LANGUAGE_PYTHON},
                   {3, "WholeFile", SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_BINARY_TEMPLATE},
                   {5, "VarUInt", SCRIPT_TYPE_DATA_TYPE, SCRIPT_LANGUAGE_PYTHON},
                   {6, "CopyAsHex", SCRIPT_TYPE_SELECTION, SCRIPT_LANGUAGE_LUA}};
    for (const auto& item : scripts) {
        Script* script = nullptr;
        ASSERT_EQ(GrammarQueryScriptById(grammar, item.id, &script), RC_SUCCESS);
        ASSERT_NE(script, nullptr) << item.name;
        TarnString* name = nullptr;
        ASSERT_EQ(ScriptQueryName(script, &name), RC_SUCCESS);
        EXPECT_EQ(utf8Of(name), item.name);
        // Type and language start at values that no row expects, so a query that wrote nothing
        // fails.
        SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
        ASSERT_EQ(ScriptQueryType(script, &type), RC_SUCCESS);
        EXPECT_EQ(type, item.type) << item.name;
        SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
        ASSERT_EQ(ScriptQueryLanguage(script, &language), RC_SUCCESS);
        EXPECT_EQ(language, item.language) << item.name;
    }
    Structure* stream = structureNamed(grammar, "Stream");
    Script* script = nullptr;
    // The custom element must refer to the very script that the grammar lists under id 5, which
    // comparing the pointers proves.
    ASSERT_EQ(StructureElementCustomQueryScript(elementNamed(stream, "Length"), &script), RC_SUCCESS);
    Script* varUInt = nullptr;
    ASSERT_EQ(GrammarQueryScriptById(grammar, 5, &varUInt), RC_SUCCESS);
    EXPECT_EQ(script, varUInt);
    // An ordinary element can have a script too, asked for through the general element query. This
    // one is recognised by its name.
    ASSERT_EQ(StructureElementQueryScript(elementNamed(stream, "Version"), &script), RC_SUCCESS);
    ASSERT_NE(script, nullptr);
    TarnString* name = nullptr;
    ASSERT_EQ(ScriptQueryName(script, &name), RC_SUCCESS);
    EXPECT_EQ(utf8Of(name), "CheckVersion");
}

// Script 1 is a single line; script 2 holds angle brackets, an ampersand, quotes, an indented
// second line and a final line break. All of it must come back unchanged, since lost indentation
// would break a Python script.
TEST_F(GrammarFixtures, LegacyAndCdataScriptsKeepTheirText)
{
    Grammar* grammar = read("legacy-cdata.xml");
    const struct {
        uint32_t id;
        const char* source;
    } scripts[] = {{1, "print(\"inline source\")"},
                   {2, "if 1 < 2 and \"a\" != \"b\":\n    print(\"<cdata> & more\")\n"}};
    for (const auto& item : scripts) {
        Script* script = nullptr;
        ASSERT_EQ(GrammarQueryScriptById(grammar, item.id, &script), RC_SUCCESS);
        ASSERT_NE(script, nullptr);
        TarnString* source = nullptr;
        ASSERT_EQ(ScriptQuerySource(script, &source), RC_SUCCESS);
        EXPECT_EQ(utf8Of(source), item.source);
    }
    TarnString* description = nullptr;
    ASSERT_EQ(GrammarQueryDescription(grammar, &description), RC_SUCCESS);
    // Descriptions follow the same rule: the ampersand and the angle brackets arrive as
    // characters, not as markup or entities.
    EXPECT_EQ(utf8Of(description), "Scripts & descriptions as <older> files wrote them.");
    ASSERT_EQ(StructureElementQueryDescription(elementNamed(structureNamed(grammar, "Record"), "Value"),
                                               &description),
              RC_SUCCESS);
    EXPECT_EQ(utf8Of(description), "Value in [0, 100] & more.");
}

// A grammar reference found relative to the referring file: read once, the same grammar after the file
// changed.
TEST_F(GrammarFixtures, RelativeReferenceIsFoundOnceAndCached)
{
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/plenwood-grammars-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string base = folder;
    // The test overwrites the child later, so it works on copies. They keep the "sub" folder
    // because the reference is resolved relative to the main file.
    ASSERT_EQ(system(("mkdir -p " + base + "/sub && cp " + fixturePath("relative-main.xml") + " " + base +
                      "/ && cp " + fixturePath("sub/relative-child.xml") + " " + base + "/sub/")
                         .c_str()),
              0);
    Grammar* main = nullptr;
    // Neither the version nor a log is wanted here, so both are passed as null.
    ASSERT_EQ(GrammarManagerReadGrammarFile(manager_.get(), nullptr, text(base + "/relative-main.xml").get(),
                                            nullptr, &main),
              RC_SUCCESS);
    // Only this grammar is put under the fixture's ownership; the two pointers queried below are
    // just borrowed.
    grammars_.emplace_back(main);
    StructureElement* reference = elementNamed(structureNamed(main, "Archive"), "Record");
    ASSERT_NE(reference, nullptr);
    TarnString* fileName = nullptr;
    // The file name in the reference is not enough to find the child on its own, so the main
    // grammar's file name is fetched too and both go into the query.
    ASSERT_EQ(StructureElementGrammarRefQueryFileName(reference, &fileName), RC_SUCCESS);
    TarnString* referring = nullptr;
    ASSERT_EQ(GrammarQueryFileName(main, &referring), RC_SUCCESS);
    Grammar* first = nullptr;
    ASSERT_EQ(GrammarManagerQueryGrammarByFileName(manager_.get(), fileName, referring, &first), RC_SUCCESS);
    ASSERT_NE(first, nullptr);
    TarnString* name = nullptr;
    ASSERT_EQ(GrammarQueryName(first, &name), RC_SUCCESS);
    EXPECT_EQ(utf8Of(name), "Record");
    {
        // The inner block closes the stream, which writes out the new content before the second
        // query. Without it the text could still sit in the buffer, and an unchanged result would
        // prove little.
        std::ofstream changed(base + "/sub/relative-child.xml");
        changed << "<ufwb version=\"1.12\"><grammar name=\"Changed\" start=\"X\"><structure name=\"X\"/>"
                   "</grammar></ufwb>";
    }
    Grammar* second = nullptr;
    ASSERT_EQ(GrammarManagerQueryGrammarByFileName(manager_.get(), fileName, referring, &second), RC_SUCCESS);
    // Reading the file again would have made another grammar, named "Changed". The same pointer
    // shows that the first result was kept.
    EXPECT_EQ(second, first);
    EXPECT_EQ(system(("rm -rf " + base).c_str()), 0);
}

} // namespace
