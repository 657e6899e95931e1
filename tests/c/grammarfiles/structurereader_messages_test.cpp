// What the grammar reader tells a grammar author: XML errors reach the log whether or not the grammar is
// checked against the schema (as it is when read through a grammar manager).
#include "tests/c/bytes_fixture.h"
#include "tests/c/log_fixture.h"

#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/structurereader.h"
#include "c/twgrammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One grammar, with or without a manager, read from text, and the log it wrote.
class ReadRun {
public:
    // Without a manager, manager_ stays null and the grammar is created with that null pointer;
    // this one flag is what switches the schema check on or off for a run.
    explicit ReadRun(bool withManager)
    {
        if (withManager) {
            EXPECT_EQ(GrammarManagerCreate(&manager_), RC_SUCCESS);
        }
        EXPECT_EQ(GrammarCreate(&grammar_, manager_, true, "messages", nullptr), RC_SUCCESS);
    }
    // The grammar goes first because it was created with a pointer to the manager. Both calls run
    // before the members are destroyed, so log_ and trace_ outlive them.
    ~ReadRun()
    {
        EXPECT_EQ(GrammarDestroy(grammar_, nullptr), RC_SUCCESS);
        if (manager_ != nullptr) {
            EXPECT_EQ(GrammarManagerDestroy(manager_), RC_SUCCESS);
        }
    }
    // The class holds raw handles that its destructor destroys; a copy would destroy the same
    // grammar and manager twice.
    ReadRun(const ReadRun&) = delete;
    ReadRun& operator=(const ReadRun&) = delete;

    Grammar* grammar() const { return grammar_; }

    // Hands the document to the reader through a memory stream and returns the reader's result
    // unchecked, since the tests here expect it to fail. Only the stream handling around it must
    // succeed.
    RC text(const std::string& document)
    {
        GioStream* stream = nullptr;
        EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
        EXPECT_EQ(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), RC_SUCCESS);
        EXPECT_EQ(GioWrite(stream, document.data(), document.size()), RC_SUCCESS);
        // Writing leaves the position at the end of the document; without the seek the reader
        // would start there and find nothing to read.
        EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
        const RC rc = GrammarReadFromStream(grammar_, nullptr, stream, "messages.grammar", log_.log());
        EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
        return rc;
    }

    std::vector<std::string> messages() const { return log_.messages(); }

    // Counts messages by prefix, so the varying rest of a parser message does not matter. A
    // message shorter than the prefix compares unequal and is not counted.
    size_t loggedStartingWith(const std::string& start) const
    {
        size_t count = 0;
        for (const std::string& message : log_.messages())
            count += message.compare(0, start.size(), start) == 0 ? 1 : 0;
        return count;
    }

private:
    bytes_test::TraceLines trace_; // kept off the console
    log_test::LogMessages log_;
    GrammarManager* manager_ = nullptr;
    Grammar* grammar_ = nullptr;
};

std::string grammarOf(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ufwb version=\"1.12\">\n"
           "<grammar name=\"g\" start=\"a\">\n" +
           body + "</grammar>\n</ufwb>\n";
}

// Opens all the structures before closing any: nested(2) puts n1 inside n0, followed by two end
// tags and a newline.
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; i++)
        text += "<structure name=\"n" + std::to_string(i) + "\">";
    for (int i = 0; i < depth; i++)
        text += "</structure>";
    return text + "\n";
}

TEST(StructureReaderMessages, XmlErrorsAreLoggedWithAndWithoutTheSchema)
{
    // In the UTF-8 case, 0xC3 announces a two-byte character, but 0x28 is "(" and no continuation
    // byte.
    const struct {
        const char* what;
        std::string document;
        const char* message; // the start of the logged message
    } cases[] = {
        {"tag mismatch", grammarOf("<structure name=\"a\"><number name=\"n\" length=\"1\"></structure>\n"),
         "SRD Opening and ending tag mismatch"},
        {"undeclared entity", grammarOf("<structure name=\"&xxe;\"/>\n"), "SRD Entity 'xxe' not defined"},
        {"invalid UTF-8 in a name", grammarOf("<structure name=\"a\"><n\xC3\x28 name=\"x\"/></structure>\n"),
         "SRD Input is not proper UTF-8"},
        {"100,000 nested structures", grammarOf(nested(100000)), "SRD Excessive depth in document"},
    };
    for (const auto& c : cases) {
        for (const bool withManager : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (withManager ? ", with manager" : ", without manager"));
            ReadRun run(withManager);
            EXPECT_EQ(run.text(c.document), RC_XML_READ);
            // Exactly one match is required, so an error that is lost fails the test and so does
            // one logged twice.
            EXPECT_EQ(run.loggedStartingWith(c.message), 1u) << testing::PrintToString(run.messages());
        }
    }
}

} // namespace
