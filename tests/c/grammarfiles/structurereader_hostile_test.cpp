// Documents written to hurt the grammar reader: entity expansion and external entities, nesting and text
// beyond libxml2's limits, files that are not grammar files at all, parent loops, very long parent chains,
// ids claimed twice, and what the reader's fuzz target found. Each is made by the test and sized so that a
// regression hangs or blows memory visibly instead of passing slowly.
#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_read_checks.h"
#include "tests/c/log_fixture.h"

#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/structurereader.h"
#include "c/strutil.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char kEntitiesRefused[] = "SRD Error in grammar reading: Entity declarations are not supported";
const char kOwnParent[] = "SRD Structure defined as its own parent: '";

// One grammar, with or without a manager, read from text or from a file, and the log it wrote.
class ReadRun {
public:
    explicit ReadRun(bool withManager = false)
    {
        if (withManager) {
            EXPECT_EQ(GrammarManagerCreate(&manager_), RC_SUCCESS);
        }
        EXPECT_EQ(GrammarCreate(&grammar_, manager_, true, "hostile", nullptr), RC_SUCCESS);
    }
    ~ReadRun()
    {
        EXPECT_EQ(GrammarDestroy(grammar_, nullptr), RC_SUCCESS);
        if (manager_ != nullptr) {
            EXPECT_EQ(GrammarManagerDestroy(manager_), RC_SUCCESS);
        }
    }
    ReadRun(const ReadRun&) = delete;
    ReadRun& operator=(const ReadRun&) = delete;

    Grammar* grammar() const { return grammar_; }

    RC text(const std::string& document)
    {
        GioStream* stream = nullptr;
        EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
        EXPECT_EQ(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), RC_SUCCESS);
        EXPECT_EQ(GioWrite(stream, document.data(), document.size()), RC_SUCCESS);
        EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
        const RC rc = GrammarReadFromStream(grammar_, nullptr, stream, "hostile.grammar", log_.log());
        EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
        return rc;
    }

    RC file(const std::string& path)
    {
        TarnString* name = nullptr;
        EXPECT_EQ(StringCreateFromUtf8String(&name, nullptr, path.c_str()), RC_SUCCESS);
        const RC rc = GrammarReadFromFile(grammar_, nullptr, name, log_.log());
        EXPECT_EQ(StringDestroy(name), RC_SUCCESS);
        return rc;
    }

    bool logged(const std::string& message) const
    {
        const std::vector<std::string> messages = log_.messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    size_t loggedStartingWith(const std::string& start) const
    {
        size_t count = 0;
        for (const std::string& message : log_.messages())
            count += message.compare(0, start.size(), start) == 0 ? 1 : 0;
        return count;
    }

    std::string grammarName() const
    {
        TarnString* name = nullptr;
        EXPECT_EQ(GrammarQueryName(grammar_, &name), RC_SUCCESS);
        const char* text = name != nullptr ? StringGetUTF8String(name) : nullptr;
        return text != nullptr ? text : "<none>";
    }

    Structure* structure(const char* name) const
    {
        TarnString* text = nullptr;
        EXPECT_EQ(StringCreateFromUtf8String(&text, nullptr, name), RC_SUCCESS);
        Structure* found = nullptr;
        EXPECT_EQ(GrammarQueryNodeByName(grammar_, text, &found, nullptr), RC_SUCCESS);
        EXPECT_EQ(StringDestroy(text), RC_SUCCESS);
        return found;
    }

    int32_t structureCount() const
    {
        int32_t count = 0;
        EXPECT_EQ(GrammarQueryNodeCount(grammar_, &count), RC_SUCCESS);
        return count;
    }

private:
    bytes_test::TraceLines trace_; // the reader traces what it skips; kept off the console
    log_test::LogMessages log_;
    GrammarManager* manager_ = nullptr;
    Grammar* grammar_ = nullptr;
};

std::string document(const std::string& doctype, const std::string& grammarAttributes,
                     const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype + "<ufwb version=\"1.12\">\n<grammar" +
           grammarAttributes + ">\n" + body + "</grammar>\n</ufwb>\n";
}

std::string grammarOf(const std::string& body)
{
    return document("", " name=\"g\" start=\"a\"", body);
}

// ---- Entities ----

std::string billionLaughs()
{
    std::string declarations = "<!ENTITY l0 \"lol\">\n";
    for (int level = 1; level <= 10; level++) {
        declarations += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; i++)
            declarations += "&l" + std::to_string(level - 1) + ";";
        declarations += "\">\n";
    }
    return document("<!DOCTYPE ufwb [\n" + declarations + "]>\n", " name=\"&l10;\" start=\"a\"",
                    "<structure name=\"a\"><description>&l10;</description></structure>\n");
}

// One 100 KB entity used 2,000 times in one attribute: 200 MB once expanded.
std::string wideEntity()
{
    std::string uses;
    for (int i = 0; i < 2000; i++)
        uses += "&w;";
    return document("<!DOCTYPE ufwb [\n<!ENTITY w \"" + std::string(100 * 1024, 'w') + "\">\n]>\n",
                    " name=\"" + uses + "\" start=\"a\"", "<structure name=\"a\"/>\n");
}

std::string externalEntity(const std::string& uri)
{
    return document("<!DOCTYPE ufwb [\n<!ENTITY x SYSTEM \"" + uri + "\">\n]>\n", " name=\"&x;\" start=\"a\"",
                    "<structure name=\"a\"><description>&x;</description></structure>\n");
}

std::string parameterEntity()
{
    return document("<!DOCTYPE ufwb [\n<!ENTITY % p \"<!ENTITY q 'quoted'>\">\n%p;\n]>\n",
                    " name=\"&q;\" start=\"a\"", "<structure name=\"a\"/>\n");
}

TEST(StructureReaderHostile, RefusesEveryDocumentThatDeclaresEntities)
{
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"billion laughs", billionLaughs()},
        {"100 KB entity used 2,000 times", wideEntity()},
        {"file entity", externalEntity("file:///etc/passwd")},
        {"http entity", externalEntity("http://127.0.0.1:9/grammar.xml")},
        {"parameter entity", parameterEntity()},
    };
    for (const auto& item : cases) {
        for (const bool withManager : {false, true}) {
            SCOPED_TRACE(std::string(item.what) + (withManager ? ", with manager" : ", without manager"));
            ReadRun run(withManager);
            EXPECT_EQ(run.text(item.text), RC_XML_READ);
            EXPECT_TRUE(run.logged(kEntitiesRefused));
            EXPECT_EQ(run.grammarName(), "<none>"); // nothing of the document reached the grammar
        }
    }
}

TEST(StructureReaderHostile, LoadsNoExternalDocumentTypeDefinition)
{
    bytes_test::ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string definition =
        folder.write("grammar.dtd", bytes_test::bytesOf("<!ENTITY n \"expanded\">\n"));
    const std::string text = document("<!DOCTYPE ufwb SYSTEM \"file://" + definition + "\">\n",
                                      " name=\"&n;\" start=\"a\"", "<structure name=\"a\"/>\n");
    ReadRun run;
    run.text(text); // the undefined entity may or may not stop the read; the definition is never loaded
    EXPECT_NE(run.grammarName(), "expanded");
}

// ---- libxml2's limits ----

TEST(StructureReaderHostile, FailsOnNestingBeyondTheParsersDepth)
{
    std::string nested;
    for (int i = 0; i < 300; i++)
        nested += "<structure name=\"n" + std::to_string(i) + "\">";
    for (int i = 0; i < 300; i++)
        nested += "</structure>";
    ReadRun run;
    EXPECT_EQ(run.text(grammarOf(nested + "\n")), RC_XML_READ);
    EXPECT_EQ(run.loggedStartingWith("SRD Excessive depth in document"), 1u);
}

TEST(StructureReaderHostile, FailsOnATextBeyondTheParsersLimit)
{
    const std::string description(11 * 1024 * 1024, 'd');
    ReadRun run;
    EXPECT_EQ(run.text(grammarOf("<structure name=\"a\"><description>" + description +
                                 "</description></structure>\n")),
              RC_XML_READ);
    EXPECT_EQ(run.loggedStartingWith("SRD xmlSAX2Characters: huge text node"), 1u);
}

// ---- Files that are no grammar files ----

uint32_t crc32Of(const std::string& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void appendLittle(bytes_test::Bytes* bytes, uint32_t value, int count)
{
    for (int i = 0; i < count; i++)
        bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A gzip member holding the text in one stored (uncompressed) deflate block.
bytes_test::Bytes gzipOf(const std::string& text)
{
    bytes_test::Bytes bytes = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
    bytes.push_back(1); // the last block, stored
    const uint32_t length = static_cast<uint32_t>(text.size());
    appendLittle(&bytes, length, 2);
    appendLittle(&bytes, ~length & 0xFFFFu, 2);
    bytes.insert(bytes.end(), text.begin(), text.end());
    appendLittle(&bytes, crc32Of(text), 4);
    appendLittle(&bytes, length, 4);
    return bytes;
}

TEST(StructureReaderHostile, ReadsACompressedFileAsTheBytesItHolds)
{
    bytes_test::ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string text =
        grammarOf("<structure name=\"a\"><number name=\"n\" length=\"1\"/></structure>\n");
    ASSERT_LT(text.size(), 65535u);
    const std::string path = folder.write("compressed.grammar", gzipOf(text));
    ReadRun run;
    EXPECT_EQ(run.file(path), RC_XML_READ);
    EXPECT_EQ(run.grammarName(), "<none>");
    EXPECT_EQ(run.structureCount(), 0);
}

TEST(StructureReaderHostile, RefusesFilesThatAreNotRegularAtOnce)
{
    bytes_test::ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string fifo = folder.path() + "/fifo.grammar";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder.path() + "/folder.grammar";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    for (const std::string& path : {fifo, directory, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        ReadRun run;
        EXPECT_EQ(run.file(path), RC_XML_READ); // a FIFO without a writer would block a reader that waited
    }
}

// ---- Parent loops ----

TEST(StructureReaderHostile, DropsTheLinkThatClosesAParentLoop)
{
    const struct {
        const char* what;
        const char* body;
        const char* dropped; // the structure whose parent link is dropped
    } cases[] = {
        {"itself by name", "<structure name=\"a\" extends=\"a\"/>", "a"},
        {"itself by id", "<structure name=\"a\" id=\"7\" extends=\"id:7\"/>", "a"},
        {"two, closed after the file",
         "<structure name=\"a\" extends=\"b\"><number name=\"x\" length=\"1\"/></structure>"
         "<structure name=\"b\" extends=\"a\"><number name=\"y\" length=\"1\"/></structure>",
         "a"},
        {"two by id",
         "<structure name=\"a\" id=\"1\" extends=\"id:2\"/><structure name=\"b\" id=\"2\" extends=\"id:1\"/>",
         "a"},
        {"three, one deferred",
         "<structure name=\"a\" extends=\"c\"/><structure name=\"b\" extends=\"a\"/>"
         "<structure name=\"c\" extends=\"b\"/>",
         "a"},
        {"three, two deferred",
         "<structure name=\"a\" extends=\"b\"/><structure name=\"b\" extends=\"c\"/>"
         "<structure name=\"c\" extends=\"a\"/>",
         "b"},
        // a.q takes p.q as its parent by name; p.q extends a.q by id once the file is read.
        {"through an implicit nested parent",
         "<structure name=\"p\"><structure name=\"q\" extends=\"id:77\"><number name=\"x\" length=\"1\"/>"
         "</structure></structure>"
         "<structure name=\"a\" extends=\"p\"><structure name=\"q\" id=\"77\"/></structure>",
         "q"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        ReadRun run;
        EXPECT_EQ(run.text(grammarOf(std::string(item.body) + "\n")), RC_SUCCESS);
        EXPECT_TRUE(run.logged(std::string(kOwnParent) + item.dropped + "'"));
        EXPECT_EQ(grammar_read::parentLoop(run.grammar()), "");
    }
}

// A chain of 100,000 structures, each extending the one before it (linked at once) or the one after it
// (linked once the file is read). The model refuses links beyond its depth; the chain is cut there.
void readLongChain(bool upwards)
{
    const int count = 100000;
    std::string body;
    body.reserve(static_cast<size_t>(count) * 48);
    for (int i = 0; i < count; i++) {
        body += "<structure name=\"s" + std::to_string(i) + "\"";
        const int parent = upwards ? i - 1 : i + 1;
        if (parent >= 0 && parent < count)
            body += " extends=\"s" + std::to_string(parent) + "\"";
        body += "/>\n";
    }
    ReadRun run;
    EXPECT_EQ(run.text(document("", " name=\"g\" start=\"s0\"", body)), RC_SUCCESS);
    EXPECT_EQ(run.structureCount(), count);
    EXPECT_GE(run.loggedStartingWith(kOwnParent), static_cast<size_t>(count / (STRUCTURE_MAX_DEPTH + 1)));
    ASSERT_EQ(grammar_read::parentLoop(run.grammar()), "");
    EXPECT_LE(grammar_read::longestParentChain(run.grammar()), static_cast<size_t>(STRUCTURE_MAX_DEPTH));
}

TEST(StructureReaderHostile, CutsALongChainOfEarlierParentsAtTheModelsDepth)
{
    readLongChain(true);
}

TEST(StructureReaderHostile, CutsALongChainOfLaterParentsAtTheModelsDepth)
{
    readLongChain(false);
}

// ---- Ids ----

uint32_t idOf(Structure* structure)
{
    uint32_t id = 0;
    EXPECT_EQ(StructureQueryId(structure, &id), RC_SUCCESS);
    return id;
}

StructureElement* elementOf(Structure* structure, int32_t index)
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureQueryElementByIndex(structure, index, &element), RC_SUCCESS);
    return element;
}

TEST(StructureReaderHostile, KeepsIdsUniqueAndDropsReferencesOfTheWrongKind)
{
    ReadRun run;
    ASSERT_EQ(run.text(grammarOf("<structure name=\"a\" id=\"3\">"
                                 "<number name=\"n\" id=\"3\" length=\"1\"/>"
                                 "<number name=\"count\" id=\"6\" length=\"1\"/>"
                                 "<offset name=\"o\" length=\"4\" references=\"id:6\"/>"
                                 "</structure>\n"
                                 "<structure name=\"b\" id=\"7\" repeat=\"id:3\"/>\n"
                                 "<structure name=\"c\" id=\"7\"/>\n")),
              RC_SUCCESS);
    // "repeat" names the structure's id, "references" the element's: neither is of the kind asked for.
    EXPECT_TRUE(run.logged("SRD No element with unique ID '3' found"));
    EXPECT_TRUE(run.logged("SRD No element with unique ID '6' found"));
    Structure* a = run.structure("a");
    Structure* b = run.structure("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    StructureElement* repeat = nullptr;
    EXPECT_EQ(StructureQueryRepeatCountElement(b, &repeat), RC_SUCCESS);
    EXPECT_EQ(repeat, nullptr);
    Structure* referenced = nullptr;
    EXPECT_EQ(StructureElementOffsetQueryReferencedStructure(elementOf(a, 2), &referenced), RC_SUCCESS);
    EXPECT_EQ(referenced, nullptr);

    // The first holder of a file id keeps it; the others get fresh ones.
    EXPECT_EQ(idOf(a), 3u);
    EXPECT_EQ(idOf(b), 7u);
    uint32_t elementId = 0;
    EXPECT_EQ(StructureElementQueryId(elementOf(a, 0), &elementId), RC_SUCCESS);
    EXPECT_NE(elementId, 3u);
    EXPECT_EQ(grammar_read::sharedId(run.grammar()), "");
}

// ---- Found by fuzzing ----

// A mask takes over the reference on a fixed value that an element would share: the reader released it
// once too often, and the mask sized a freed value when it joined its number.
TEST(StructureReaderHostile, KeepsTheFixedValuesOfAMask)
{
    ReadRun run;
    ASSERT_EQ(run.text(grammarOf("<structure name=\"a\"><number name=\"n\" length=\"1\">"
                                 "<mask name=\"m\" value=\"0x0F\"><fixedvalue name=\"z\" value=\"0\"/></mask>"
                                 "</number></structure>\n")),
              RC_SUCCESS);
    Structure* a = run.structure("a");
    ASSERT_NE(a, nullptr);
    Mask* mask = nullptr;
    ASSERT_EQ(StructureElementNumberQueryMaskByIndex(elementOf(a, 0), 0, &mask), RC_SUCCESS);
    Value* value = nullptr;
    ASSERT_EQ(MaskQueryFixedValueByIndex(mask, 0, &value), RC_SUCCESS);
    TarnString* name = nullptr;
    ASSERT_EQ(ValueQueryName(value, &name), RC_SUCCESS);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(StringGetUTF8String(name), "z");
}

// An id below 1 is no id. "-1" was taken as the id 4294967295: the id counter, raised past it, went round
// to 1 and gave the root's id again (without a manager) or refused every further id (with one).
TEST(StructureReaderHostile, TakesNoIdBelowOne)
{
    const std::string text = grammarOf("<structure name=\"a\" id=\"42949672949999999\">"
                                       "<number name=\"n\" id=\"-1\" length=\"1\"/>"
                                       "<binary name=\"b\" id=\"4294967296\" length=\"1\"/>"
                                       "<structref name=\"r\" structure=\"id:-1\"/>"
                                       "</structure>\n");
    for (const bool withManager : {false, true}) {
        SCOPED_TRACE(withManager ? "with manager" : "without manager");
        ReadRun run(withManager);
        ASSERT_EQ(run.text(text), RC_SUCCESS);
        Structure* a = run.structure("a");
        ASSERT_NE(a, nullptr);
        uint32_t id = 0;
        EXPECT_EQ(StructureElementQueryId(elementOf(a, 0), &id), RC_SUCCESS);
        EXPECT_LE(id, static_cast<uint32_t>(INT32_MAX));
        EXPECT_EQ(grammar_read::sharedId(run.grammar()), "");
    }
}

} // namespace
