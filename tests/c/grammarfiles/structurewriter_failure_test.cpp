// A failed save returns its code and leaves the old file as it was, with nothing new beside it: streams
// that fail a write or the close, files whose folder is missing or whose disk fills up, grammars the writer
// refuses half-way.
#include "tests/c/bytes_fixture.h"
#include "grammar_write_fixture.h"

#include "c/element.h"
#include "c/elementscript.h"
#include "c/scripts.h"
#include "c/structure.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace grammar_write_test;
using bytes_test::Bytes;
using bytes_test::ScratchFolder;
using bytes_test::TraceLines;

namespace {

// all-kinds.xml with filler structures before the end of the grammar, so that the document runs to several
// times the 4,000 bytes libxml2 holds back before it writes: a failure half-way then comes after bytes went
// out. Each filler holds a number and a script element.
const int kFillers = 40;

std::string fillerName(int i)
{
    return "Filler" + std::to_string(i);
}

std::string largeDocument()
{
    // '#' stands for the filler's number.
    const std::string pattern = R"(<structure name="Filler#" id="1#0">
    <number name="Count" id="1#1" type="integer" length="4"><description>Filler number #</description></number>
    <scriptelement name="Check">
        <script name="Check#" type="Element"><source language="Lua">return #</source></script>
    </scriptelement>
</structure>
)";
    std::string fillers;
    for (int i = 0; i < kFillers; i++)
        for (char c : pattern)
            fillers += c == '#' ? std::to_string(i) : std::string(1, c);
    std::string document = fileText(fixturePath("all-kinds.xml"));
    const size_t end = document.find("</grammar>");
    EXPECT_NE(end, std::string::npos);
    if (end != std::string::npos)
        document.insert(end, fillers);
    return document;
}

// ---- A stream back end of the test's own ----

// What the back end was given: the bytes it took, where each accepted write ended, and its calls in order.
// It fails the write that covers byte `failAt`, or the close. A close after the first does nothing, as a
// file handle that already let go of its file.
struct Sink {
    uint64_t failAt = UINT64_MAX;
    bool failClose = false;
    bool closed = false;
    std::string accepted;
    std::vector<uint64_t> writeEnds;
    std::vector<std::string> calls;
};

// The sink the next stream made over the table writes into.
Sink* nextSink = nullptr;

RC sinkCreate(void** handle)
{
    *handle = nextSink;
    return nextSink != nullptr ? RC_SUCCESS : RC_OUT_OF_MEMORY;
}

RC sinkDestroy(void*)
{
    return RC_SUCCESS;
}

RC sinkOpen(void* handle, uint32_t, const TarnString*)
{
    static_cast<Sink*>(handle)->calls.push_back("open");
    return RC_SUCCESS;
}

RC sinkClose(void* handle)
{
    Sink* sink = static_cast<Sink*>(handle);
    if (sink->closed)
        return RC_SUCCESS;
    sink->closed = true;
    sink->calls.push_back(sink->failClose ? "close failed" : "close");
    return sink->failClose ? RC_FILE_CLOSE : RC_SUCCESS;
}

RC sinkWrite(void* handle, const void* buffer, uint64_t length)
{
    Sink* sink = static_cast<Sink*>(handle);
    const uint64_t at = sink->accepted.size();
    if (sink->failAt >= at && sink->failAt - at < length) {
        sink->calls.push_back("write failed");
        return RC_FILE_WRITE;
    }
    sink->accepted.append(static_cast<const char*>(buffer), length);
    sink->writeEnds.push_back(sink->accepted.size());
    sink->calls.push_back("write");
    return RC_SUCCESS;
}

const GioFunctions kSinkFunctions = {sinkCreate, sinkDestroy, sinkOpen, nullptr, sinkClose,
                                     nullptr,    sinkWrite,   nullptr,  nullptr, nullptr};

// Writes the grammar onto a stream over the sink with stream closing on; the writer's code.
RC writeToSink(Grammar* grammar, Sink* sink, bool* openAfter)
{
    nextSink = sink;
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreate(&stream, &kSinkFunctions), RC_SUCCESS);
    nextSink = nullptr;
    StreamPtr owned(stream);
    EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, "sink"), RC_SUCCESS);
    const RC rc = GrammarWriteToStream(grammar, GRAMMAR_FILE_VERSION, stream, true, true);
    EXPECT_EQ(GioQueryOpen(stream, openAfter), RC_SUCCESS);
    return rc;
}

TEST(GrammarWriteFailure, AFailingStreamEndsTheWriteWhereItFailed)
{
    TraceLines trace;
    ManagedReader reader;
    Grammar* grammar = reader.read(largeDocument());
    ASSERT_NE(grammar, nullptr);

    // The whole document, and where libxml2 cut it into writes.
    Sink whole;
    bool open = true;
    ASSERT_EQ(writeToSink(grammar, &whole, &open), RC_SUCCESS);
    EXPECT_EQ(whole.accepted, written(grammar, true));
    const uint64_t total = whole.accepted.size();
    const std::vector<uint64_t>& ends = whole.writeEnds;
    ASSERT_GE(ends.size(), 4u) << "the document must take several writes";
    // The middle byte goes out after some writes and before the last one.
    EXPECT_GT(total / 2, ends.front());
    EXPECT_LT(total / 2, ends[ends.size() - 2]);

    const struct {
        const char* name;
        uint64_t failAt;
        bool failClose;
    } cases[] = {
        {"first byte", 0, false},
        {"middle", total / 2, false},
        {"last byte", total - 1, false},
        {"close", UINT64_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        sink.failAt = c.failAt;
        sink.failClose = c.failClose;
        EXPECT_EQ(writeToSink(grammar, &sink, &open), RC_XML_WRITE);
        // Nothing but the close follows the failure: no write goes on past a hole, and the close comes once.
        // GioDiscard reaches only the file back end, so a table of its own cannot see it; the file cases
        // below show what it keeps.
        ASSERT_GE(sink.calls.size(), 2u);
        const std::vector<std::string> tail(sink.calls.end() - 2, sink.calls.end());
        if (c.failClose) {
            EXPECT_EQ(tail, (std::vector<std::string>{"write", "close failed"}));
            EXPECT_EQ(sink.accepted, whole.accepted);
        } else {
            EXPECT_EQ(tail, (std::vector<std::string>{"write failed", "close"}));
            EXPECT_FALSE(open) << "the stream is closed after a failure too";
            // Every write before the failing one went through: the failure came where it was planned, in
            // the write of the whole run that held that byte.
            const auto holder = std::upper_bound(ends.begin(), ends.end(), c.failAt);
            ASSERT_NE(holder, ends.end());
            const uint64_t start = holder == ends.begin() ? 0 : *(holder - 1);
            EXPECT_EQ(sink.accepted, whole.accepted.substr(0, start));
            EXPECT_EQ(sink.writeEnds.size(), static_cast<size_t>(holder - ends.begin()));
        }
    }
}

// ---- Files ----

const std::string kOldBytes = "<old>kept as it was</old>\n";

// A folder holding one old file; the grammar's saves go to it.
struct SaveTarget {
    ScratchFolder folder;
    std::string path = folder.write("grammar.xml", bytes_test::bytesOf(kOldBytes));

    std::vector<std::string> names() const
    {
        std::vector<std::string> found = folder.names();
        std::sort(found.begin(), found.end());
        return found;
    }
    std::string content() const
    {
        const Bytes bytes = ScratchFolder::read(path);
        return std::string(bytes.begin(), bytes.end());
    }
};

RC save(Grammar* grammar, const std::string& path)
{
    return GrammarWriteToFile(grammar, GRAMMAR_FILE_VERSION, text(path).get(), true);
}

std::string fileNameOf(Grammar* grammar)
{
    TarnString* name = nullptr;
    EXPECT_EQ(GrammarQueryFileName(grammar, &name), RC_SUCCESS);
    return utf8Of(name);
}

// The script of the filler half-way through the grammar (borrowed).
Script* middleScript(Grammar* grammar)
{
    Structure* filler = structureNamed(grammar, fillerName(kFillers / 2).c_str());
    Script* script = nullptr;
    if (filler != nullptr) {
        EXPECT_EQ(StructureElementScriptQueryScript(elementNamed(filler, "Check"), &script), RC_SUCCESS);
    }
    return script;
}

RC setSource(Script* script, const char* source)
{
    return script != nullptr ? ScriptSetSource(script, text(source).get()) : RC_NOT_FOUND;
}

TEST(GrammarWriteFailure, AFailedSaveLeavesTheOldFileAndNothingBesideIt)
{
    TraceLines trace;
    const std::string document = largeDocument();
    const struct {
        const char* name;
        std::function<RC(Grammar*)> spoil; // makes the grammar one the writer refuses
        const char* folder;                // the target's folder below the scratch folder, "" for itself
        RC expected;
    } cases[] = {
        {"missing folder", nullptr, "missing/", RC_FILE_OPEN},
        // The model takes an element without a name: one made so, and one that loses its name.
        {"nameless element half-way",
         [](Grammar* grammar) -> RC {
             Structure* filler = structureNamed(grammar, fillerName(kFillers / 2).c_str());
             if (filler == nullptr)
                 return RC_NOT_FOUND;
             StructureElement* element = nullptr;
             RC rc = StructureElementCreate(&element, ELEMENT_BINARY, nullptr, true);
             if (rc != RC_SUCCESS)
                 return rc;
             rc = StructureInsertElementAtIndex(filler, element, 1);
             EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
             return rc;
         },
         "", RC_INVALID_PARAMETER},
        {"element renamed to none half-way",
         [](Grammar* grammar) -> RC {
             Structure* filler = structureNamed(grammar, fillerName(kFillers / 2).c_str());
             if (filler == nullptr)
                 return RC_NOT_FOUND;
             return StructureElementSetName(elementNamed(filler, "Count"), nullptr);
         },
         "", RC_INVALID_PARAMETER},
        {"grammar script XML cannot hold",
         [](Grammar* grammar) -> RC {
             Script* script = nullptr;
             const RC rc = GrammarQueryScriptById(grammar, 5, &script);
             return rc != RC_SUCCESS ? rc : setSource(script, "return \x01");
         },
         "", RC_XML_WRITE},
        {"element script XML cannot hold half-way",
         [](Grammar* grammar) -> RC { return setSource(middleScript(grammar), "return \x01"); }, "",
         RC_XML_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagedReader reader;
        Grammar* grammar = reader.read(document);
        ASSERT_NE(grammar, nullptr);
        if (c.spoil) {
            ASSERT_EQ(c.spoil(grammar), RC_SUCCESS);
        }
        ASSERT_EQ(GrammarSetFileName(grammar, text("before.xml").get()), RC_SUCCESS);
        SaveTarget target;
        const std::string path = target.folder.path() + "/" + c.folder + "grammar.xml";
        EXPECT_EQ(save(grammar, path), c.expected);
        EXPECT_EQ(target.content(), kOldBytes);
        EXPECT_EQ(target.names(), std::vector<std::string>{"grammar.xml"});
        EXPECT_EQ(fileNameOf(grammar), "before.xml");
    }
}

// Lowers the largest file this process may write, and ignores the signal that going past it raises, while
// it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        savedSignal_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, savedSignal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() const { return set_; }

private:
    rlimit saved_{};
    void (*savedSignal_)(int) = SIG_DFL;
    bool set_ = false;
};

TEST(GrammarWriteFailure, ADiskThatFillsUpHalfWayKeepsTheOldFile)
{
    TraceLines trace;
    ManagedReader reader;
    Grammar* grammar = reader.read(largeDocument());
    ASSERT_NE(grammar, nullptr);
    const std::string document = written(grammar, true);
    ASSERT_EQ(GrammarSetFileName(grammar, text("before.xml").get()), RC_SUCCESS);
    SaveTarget target;
    RC rc = RC_SUCCESS;
    {
        // Room for the old file, not for half of the new one.
        FileSizeLimit limit(document.size() / 2);
        ASSERT_TRUE(limit.set());
        rc = save(grammar, target.path);
    }
    EXPECT_EQ(rc, RC_XML_WRITE);
    EXPECT_EQ(target.content(), kOldBytes);
    EXPECT_EQ(target.names(), std::vector<std::string>{"grammar.xml"});
    EXPECT_EQ(fileNameOf(grammar), "before.xml");
}

TEST(GrammarWriteToFile, ASuccessfulSaveReplacesTheFileAndNamesTheGrammar)
{
    TraceLines trace; // the reader traces what it passes over
    ManagedReader reader;
    Grammar* grammar = reader.read(largeDocument());
    ASSERT_NE(grammar, nullptr);
    SaveTarget target;
    ASSERT_EQ(save(grammar, target.path), RC_SUCCESS);
    EXPECT_EQ(target.content(), written(grammar, true));
    EXPECT_EQ(target.names(), std::vector<std::string>{"grammar.xml"});
    EXPECT_EQ(fileNameOf(grammar), target.path);
}

TEST(GrammarWriteToStream, WithoutAGrammarWritesTheDeclarationAndAnEmptyUfwb)
{
    const struct {
        const char* version;
        const char* expected;
    } cases[] = {
        {"1.12", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ufwb version=\"1.12\"/>\n"},
        {nullptr, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ufwb/>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version != nullptr ? c.version : "no version");
        GioStream* stream = nullptr;
        ASSERT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
        StreamPtr owned(stream);
        ASSERT_EQ(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), RC_SUCCESS);
        EXPECT_EQ(GrammarWriteToStream(nullptr, c.version, stream, true, false), RC_SUCCESS);
        const uint8_t* data = nullptr;
        uint64_t count = 0;
        ASSERT_EQ(GioMemoryQueryData(stream, &data, &count), RC_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), count), c.expected);
    }
}

} // namespace
