// The "script" element of grammar files: what the writer makes of a script, what the reader makes of an
// element, and where the reader is left.
#include "c/scripts.h"

#include "c/gio.h"
#include "c/twxmlwriter.h"
#include "tests/c/owned_fixture.h"
#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <libxml/xmlreader.h>

#include <string.h>

#include <string>
#include <utility>

namespace {

using namespace owned_test;
using ScriptPtr = Owned<Script, ScriptDestroy>;

ScriptPtr newScript()
{
    Script* script = nullptr;
    EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
    return ScriptPtr(script);
}

// The script written inside a "scripts" root.
std::string written(Script* script)
{
    GioStream* stream = nullptr;
    XmlWriter* writer = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
    EXPECT_EQ(XmlWriterCreate(&writer), RC_SUCCESS);
    EXPECT_EQ(XmlWriterOpen(writer, stream, false), RC_SUCCESS);
    EXPECT_EQ(XmlWriterStartDocument(writer), RC_SUCCESS);
    EXPECT_EQ(XmlWriterStartElement(writer, "scripts"), RC_SUCCESS);
    EXPECT_EQ(ScriptWriteToXmlWriter(script, writer), RC_SUCCESS);
    // No call ends the "scripts" element: destroying the writer closes it, as the closing tag in
    // the expected texts shows, so this has to come before the stream's bytes are fetched.
    EXPECT_EQ(XmlWriterDestroy(writer), RC_SUCCESS);
    const uint8_t* data = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(GioMemoryQueryData(stream, &data, &count), RC_SUCCESS);
    // Copied, because the bytes belong to the stream destroyed on the next line.
    const std::string text(reinterpret_cast<const char*>(data), count);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    return text;
}

// A reader over its own copy of a document: libxml2 reads the memory it is given as it goes.
class Reader {
public:
    // The document is taken by value and moved in, so a temporary string may be passed. document_
    // is declared before reader_ and is therefore initialised first; in the other order
    // xmlReaderForMemory would get the data of a string not yet built.
    explicit Reader(std::string document)
        : document_(std::move(document)),
          reader_(xmlReaderForMemory(document_.data(), static_cast<int>(document_.size()), "scripts.xml",
                                     nullptr, 0))
    {
        EXPECT_NE(reader_, nullptr);
    }
    ~Reader() { xmlFreeTextReader(reader_); }
    // A copy would free the same libxml2 reader twice.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    xmlTextReaderPtr get() const { return reader_; }

    // Moves to the next start tag of the name; false at the end of the document.
    bool moveTo(const char* name)
    {
        // Reads on before testing, so a start tag the reader already stands on is passed over.
        // xmlTextReaderRead gives 1 for a node, 0 at the end and -1 on an error, so a broken
        // document also yields false.
        while (xmlTextReaderRead(reader_) == 1)
            if (xmlTextReaderNodeType(reader_) == XML_READER_TYPE_ELEMENT && nodeName() == name)
                return true;
        return false;
    }

    // The next node as "<name", "</name", "#text" and so on.
    std::string next()
    {
        if (xmlTextReaderRead(reader_) != 1)
            return "<end>";
        switch (xmlTextReaderNodeType(reader_)) {
        case XML_READER_TYPE_ELEMENT:
            return "<" + nodeName();
        case XML_READER_TYPE_END_ELEMENT:
            return "</" + nodeName();
        default:
            return nodeName();
        }
    }

    std::string nodeName() const
    {
        // The name belongs to the reader, hence the copy. It is null when there is no current
        // node, and a std::string must not be built from null.
        const xmlChar* name = xmlTextReaderConstName(reader_);
        return name != nullptr ? reinterpret_cast<const char*>(name) : "";
    }

private:
    const std::string document_;
    xmlTextReaderPtr reader_;
};

// What a script holds, as text for comparison.
struct Fields {
    // A missing text appears as a placeholder word rather than as an empty string, so that the two
    // stay apart in comparisons.
    std::string name;
    SCRIPT_TYPE type;
    uint32_t id;
    SCRIPT_LANGUAGE language;
    std::string description;
    std::string source;

    bool operator==(const Fields& other) const
    {
        return name == other.name && type == other.type && id == other.id && language == other.language &&
               description == other.description && source == other.source;
    }
};

// GoogleTest finds this operator and prints the values when a comparison fails; without it the
// message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Fields& f)
{
    return out << "{name '" << f.name << "', type " << f.type << ", id " << f.id << ", language "
               << f.language << ", description '" << f.description << "', source '" << f.source << "'}";
}

Fields fieldsOf(const Script* script)
{
    Fields f = {};
    TarnString* name = nullptr;
    TarnString* description = nullptr;
    TarnString* source = nullptr;
    EXPECT_EQ(ScriptQueryName(script, &name), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryType(script, &f.type), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryId(script, &f.id), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryLanguage(script, &f.language), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryDescription(script, &description), RC_SUCCESS);
    EXPECT_EQ(ScriptQuerySource(script, &source), RC_SUCCESS);
    // The strings are borrowed from the script and copied here, so the result outlives it:
    // readFields returns it after its script is destroyed.
    f.name = utf8Of(name);
    f.description = utf8Of(description);
    f.source = utf8Of(source);
    return f;
}

// Reads the first "script" of the document into a new script.
ScriptPtr readFirst(Reader* reader, RC expected = RC_SUCCESS)
{
    ScriptPtr script = newScript();
    EXPECT_TRUE(reader->moveTo("script"));
    EXPECT_EQ(ScriptReadFromXmlReader(script.get(), reader->get(), nullptr, nullptr), expected);
    return script;
}

Fields readFields(const std::string& document)
{
    Reader reader(document);
    const ScriptPtr script = readFirst(&reader);
    return fieldsOf(script.get());
}

TEST(ScriptXml, WritesTheElementInItsOrder)
{
    const ScriptPtr bare = newScript();
    // A script without a name is written as "unnamed". Type, id and description that are not set
    // leave nothing behind, but the source element is written even when empty, and it carries the
    // language.
    EXPECT_EQ(written(bare.get()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<scripts>\n"
                                   "    <script name=\"unnamed\">\n"
                                   "        <source language=\"Lua\"/>\n"
                                   "    </script>\n"
                                   "</scripts>\n");

    const ScriptPtr full = newScript();
    ASSERT_EQ(ScriptSetName(full.get(), text("s").get()), RC_SUCCESS);
    ASSERT_EQ(ScriptSetType(full.get(), SCRIPT_TYPE_ELEMENT), RC_SUCCESS);
    ASSERT_EQ(ScriptSetId(full.get(), 12), RC_SUCCESS);
    ASSERT_EQ(ScriptSetLanguage(full.get(), SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
    ASSERT_EQ(ScriptSetDescription(full.get(), text("d").get()), RC_SUCCESS);
    ASSERT_EQ(ScriptSetSource(full.get(), text("x = 1").get()), RC_SUCCESS);
    EXPECT_EQ(written(full.get()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<scripts>\n"
                                   "    <script name=\"s\" type=\"Element\" id=\"12\">\n"
                                   "        <description>d</description>\n"
                                   "        <source language=\"Python\">x = 1</source>\n"
                                   "    </script>\n"
                                   "</scripts>\n");
}

TEST(ScriptXml, ReadsBackWhatItWrote)
{
    // Type and language are plain integers so that numbers such as type 9 can be tried. The round
    // trip is not exact for all values: type 9 is left out and reads as generic, language 2 reads
    // as unknown, and a missing name returns as "unnamed". CR LF must come back intact, although
    // an XML parser turns a raw CR LF into LF, so the CR has to be written as a character
    // reference. An empty description stays empty instead of becoming absent.
    const struct {
        const char* name; // NULL: none
        uint32_t type;
        uint32_t id;
        uint32_t language;
        const char* description; // NULL: none
        const char* source;
        Fields read;
    } cases[] = {
        {nullptr,
         0,
         0,
         1,
         nullptr,
         "",
         {"unnamed", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "<none>", ""}},
        {"s", 5, 12, 3, "d", "x = 1", {"s", SCRIPT_TYPE_ELEMENT, 12, SCRIPT_LANGUAGE_PYTHON, "d", "x = 1"}},
        {"t", 7, 7, 0, nullptr, "a", {"t", SCRIPT_TYPE_SELECTION, 7, SCRIPT_LANGUAGE_UNKNOWN, "<none>", "a"}},
        {"u",
         9,
         0,
         2,
         "",
         "if a < b and c > d then s = \"]]>\" -- x\n\tend",
         {"u", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_UNKNOWN, "",
          "if a < b and c > d then s = \"]]>\" -- x\n\tend"}},
        {"caf\xC3\xA9",
         6,
         INT32_MAX,
         4,
         "d\xC3\xA9j\xC3\xA0\r\nvu",
         "  blanks kept  ",
         {"caf\xC3\xA9", SCRIPT_TYPE_DATA_TYPE, INT32_MAX, SCRIPT_LANGUAGE_BINARY_TEMPLATE,
          "d\xC3\xA9j\xC3\xA0\r\nvu", "  blanks kept  "}},
    };
    for (const auto& c : cases) {
        const ScriptPtr script = newScript();
        if (c.name != nullptr) {
            ASSERT_EQ(ScriptSetName(script.get(), text(c.name).get()), RC_SUCCESS);
        }
        ASSERT_EQ(ScriptSetType(script.get(), static_cast<SCRIPT_TYPE>(c.type)), RC_SUCCESS);
        ASSERT_EQ(ScriptSetId(script.get(), c.id), RC_SUCCESS);
        ASSERT_EQ(ScriptSetLanguage(script.get(), static_cast<SCRIPT_LANGUAGE>(c.language)), RC_SUCCESS);
        if (c.description != nullptr) {
            ASSERT_EQ(ScriptSetDescription(script.get(), text(c.description).get()), RC_SUCCESS);
        }
        ASSERT_EQ(ScriptSetSource(script.get(), text(c.source).get()), RC_SUCCESS);
        const std::string document = written(script.get());
        // Types 1 to 7 have a word in the format; 0 and 9 get no attribute.
        EXPECT_EQ(document.find(" type=") != std::string::npos, c.type >= 1 && c.type <= 7) << document;
        EXPECT_EQ(document.find(" id=") != std::string::npos, c.id != 0) << document;
        // Markup characters in the source are escaped, not wrapped in CDATA, so a source that
        // holds the end mark of a CDATA section needs no splitting.
        EXPECT_EQ(document.find("CDATA"), std::string::npos) << document;
        EXPECT_EQ(readFields(document), c.read) << document;
    }
}

// The language is taken from the source child when there is one, even if it names none: Python on
// the script with a bare source gives unknown. The legacy form, with the text directly inside,
// uses the script's own attribute. An unknown type word reads as generic without an error.
TEST(ScriptXml, ReadsEachFormOfTheElement)
{
    // Text runs are not joined everywhere. A description split by an unknown child keeps both
    // parts, a and c giving ac, while a legacy source split the same way keeps the last run, so s
    // and t give t. Within a source, plain text and CDATA run together across a comment, and a
    // line break between two CDATA sections counts as text.
    const struct {
        // Ids follow C notation: 0x10 is 16, and 012 after a blank is octal, 1 * 8 + 2 = 10.
        // 0xFFFFFFFF is 4294967295, above the largest signed 32-bit number, and is cut to
        // INT32_MAX. The texts -5, unlimited and abc give 0, which means no id, and the read still
        // succeeds.
        const char* element;
        Fields read;
    } cases[] = {
        {"<script name=\"a\" type=\"Bogus\"><source language=\"Lua\">x</source></script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "<none>", "x"}},
        // The source's language counts, absent or not.
        {"<script name=\"a\" type=\"ProcessResults\" language=\"Python\"><source>x</source></script>",
         {"a", SCRIPT_TYPE_PROCESS_RESULTS, 0, SCRIPT_LANGUAGE_UNKNOWN, "<none>", "x"}},
        // Legacy: the source directly inside.
        {"<script name=\"a\" language=\"Python\">print(1)</script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_PYTHON, "<none>", "print(1)"}},
        {"<script language=\"BinaryTemplate\">\n  int x;\n</script>",
         {"<none>", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_BINARY_TEMPLATE, "<none>", "\n  int x;\n"}},
        {"<script name=\"a\">s<extra>junk</extra>t</script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_UNKNOWN, "<none>", "t"}},
        // Blanks around children are layout, not a legacy source.
        {"<script name=\"a\">\n  <description>d</description>\n</script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_UNKNOWN, "d", ""}},
        // CDATA sections are text, joined with the text around them; comments drop out.
        {"<script name=\"a\"><source language=\"Lua\"><![CDATA[if a < b then]]></source></script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "<none>", "if a < b then"}},
        {"<script name=\"a\"><source language=\"Lua\">a <![CDATA[<b>]]><!-- c --> d</source></script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "<none>", "a <b> d"}},
        {"<script name=\"a\"><source language=\"Lua\"><![CDATA[x]]>\n<![CDATA[y]]></source></script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "<none>", "x\ny"}},
        {"<script name=\"a\"><![CDATA[x<y]]></script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_UNKNOWN, "<none>", "x<y"}},
        {"<script name=\"a\"><description><![CDATA[<d>]]> e</description><source language=\"Lua\"/></script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "<d> e", ""}},
        // Unknown children are skipped with everything inside, a "source" among it.
        {"<script name=\"a\"><extra>junk<source language=\"Python\">no</source></extra>"
         "<source language=\"Lua\">x</source></script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "<none>", "x"}},
        {"<script name=\"a\"><description>a<b>x</b>c</description><source "
         "language=\"Lua\">y</source></script>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "ac", "y"}},
        {"<script name=\"a&amp;b\"><source language=\"Lua\">a &lt; b &#x263A;</source></script>",
         {"a&b", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "<none>", "a < b \xE2\x98\xBA"}},
        // Ids read as grammar integers; one that is not positive is no id.
        {"<script name=\"a\" id=\"0x10\"/>",
         {"a", SCRIPT_TYPE_GENERIC, 16, SCRIPT_LANGUAGE_UNKNOWN, "<none>", ""}},
        {"<script name=\"a\" id=\" 012\"/>",
         {"a", SCRIPT_TYPE_GENERIC, 10, SCRIPT_LANGUAGE_UNKNOWN, "<none>", ""}},
        {"<script name=\"a\" id=\"0xFFFFFFFF\"/>",
         {"a", SCRIPT_TYPE_GENERIC, INT32_MAX, SCRIPT_LANGUAGE_UNKNOWN, "<none>", ""}},
        {"<script name=\"a\" id=\"unlimited\"/>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_UNKNOWN, "<none>", ""}},
        {"<script name=\"a\" id=\"-5\"/>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_UNKNOWN, "<none>", ""}},
        {"<script name=\"a\" id=\"abc\"/>",
         {"a", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_UNKNOWN, "<none>", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readFields(std::string("<scripts>") + c.element + "</scripts>"), c.read) << c.element;
}

TEST(ScriptXml, LeavesTheReaderSoThatTheNextReadIsTheFollowingSibling)
{
    // There are no blanks between the elements, because next would report them as nodes of their
    // own. The first script is a single empty tag, the second has children and an end tag, so both
    // ways of finishing are covered.
    Reader reader(
        "<structure><scripts><script name=\"a\"/><script name=\"b\"><source language=\"Lua\">y</source>"
        "<description>d</description></script><after/></scripts><tail/></structure>");
    const ScriptPtr first = readFirst(&reader);
    EXPECT_EQ(fieldsOf(first.get()).name, "a");
    // This read is itself the move to the second script, so that one is read without moveTo, which
    // would pass over it.
    EXPECT_EQ(reader.next(), "<script");

    const ScriptPtr second = newScript();
    ASSERT_EQ(ScriptReadFromXmlReader(second.get(), reader.get(), "UTF-8", nullptr), RC_SUCCESS);
    // The source stands before the description here, the reverse of what the writer produces; the
    // reader takes the children in either order.
    EXPECT_EQ(fieldsOf(second.get()), (Fields{"b", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA, "d", "y"}));
    // The second read stops on its own closing tag. Stopping earlier would show that tag here, and
    // going one node further would lose the sibling that a loop over scripts depends on.
    EXPECT_EQ(reader.next(), "<after");
    EXPECT_EQ(reader.next(), "</scripts");
    EXPECT_EQ(reader.next(), "<tail");
}

TEST(ScriptXml, TextsOfALatin1DocumentReadAsTheirCharacters)
{
    // In ISO-8859-1 the single byte E9 is the accented e; in UTF-8 it is the two bytes C3 A9.
    const std::string document = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                 "<scripts><script name=\"caf\xE9\"><description>caf\xE9</description>"
                                 "<source language=\"Lua\">s = \"caf\xE9\"</source></script></scripts>";
    Reader reader(document);
    const ScriptPtr script = newScript();
    ASSERT_TRUE(reader.moveTo("script"));
    // libxml2 hands out text already converted to UTF-8, so the encoding name must not lead to a
    // second conversion: C3 A9 taken as Latin-1 again would become C3 83 C2 A9.
    ASSERT_EQ(ScriptReadFromXmlReader(script.get(), reader.get(), "ISO-8859-1", nullptr), RC_SUCCESS);
    EXPECT_EQ(fieldsOf(script.get()), (Fields{"caf\xC3\xA9", SCRIPT_TYPE_GENERIC, 0, SCRIPT_LANGUAGE_LUA,
                                              "caf\xC3\xA9", "s = \"caf\xC3\xA9\""}));
}

RC refuseChange(void*, Script*)
{
    return RC_INCONSISTENT_STATE;
}

TEST(ScriptXml, ReadingStopsAtTheFirstFailure)
{
    bytes_test::TraceLines trace; // takes libxml2's complaints and the failure lines
    {
        // Long enough that libxml2 meets the broken end only after handing out the script's start.
        Reader reader("<scripts><script name=\"a\"><source language=\"Lua\">" + std::string(20000, 'x') +
                      "</scripts>");
        // The source is never closed, so the end tag of the root does not match. The script's
        // start tag must still be found, as readFirst checks; then reading the script has to fail.
        readFirst(&reader, RC_XML_READ);
    }
    {
        Reader reader("<scripts><script name=\"a\"/></scripts>");
        ASSERT_EQ(xmlTextReaderRead(reader.get()), 1);
        const ScriptPtr script = newScript();
        EXPECT_EQ(ScriptReadFromXmlReader(script.get(), reader.get(), nullptr, nullptr),
                  RC_INVALID_PARAMETER);
        EXPECT_EQ(reader.nodeName(), "scripts"); // not on a "script": nothing read
    }
    {
        Reader reader("<scripts><script name=\"a\"><source language=\"Lua\">x</source></script></scripts>");
        const ScriptPtr script = newScript();
        // Filling the script calls this callback, so its refusal ends the read and its code comes
        // back unchanged. It must be set before reading, so readFirst, which makes its own script,
        // does not fit here.
        ASSERT_EQ(ScriptSetChangeCallback(script.get(), refuseChange, nullptr), RC_SUCCESS);
        ASSERT_TRUE(reader.moveTo("script"));
        EXPECT_EQ(ScriptReadFromXmlReader(script.get(), reader.get(), nullptr, nullptr),
                  RC_INCONSISTENT_STATE);
    }
}

} // namespace
