// A grammar file whose read failed is not read again by later lookups until the file changes.
#include "c/grammarmgr.h"

#include "c/strutil.h"
#include "c/twgrammar.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace grammar_test;

// It stops with the structure, grammar and ufwb elements still open, so parsing fails at the end
// of the input.
const char kCutOff[] =
    "<?xml version=\"1.0\"?>\n<ufwb version=\"1.12\">\n<grammar name=\"Broken\" start=\"S\">\n"
    "<structure name=\"S\">\n";
const char kValid[] =
    "<?xml version=\"1.0\"?>\n<ufwb version=\"1.12\">\n<grammar name=\"Fixed\" start=\"S\">\n"
    "<structure name=\"S\"/>\n</grammar>\n</ufwb>\n";

// Counts the trace lines that begin with the failed-read message. What follows the opening quote
// is not compared, so a failure on another path would count too.
size_t readsOf(const bytes_test::TraceLines& trace)
{
    const std::string failedRead = "Error reading grammar document '";
    size_t count = 0;
    for (const std::string& line : trace.lines())
        count += line.compare(0, failedRead.size(), failedRead) == 0 ? 1 : 0;
    return count;
}

TEST(GrammarManagerFailedRead, IsKeptUntilTheFileChanges)
{
    bytes_test::ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.write("broken.xml", bytes_test::bytesOf(kCutOff));
    GrammarManager* manager = nullptr;
    ASSERT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
    // Has to exist before the first lookup, or that lookup's failed read would go uncounted.
    bytes_test::TraceLines trace;
    const auto lookup = [&](Grammar** grammar) {
        *grammar = nullptr;
        return GrammarManagerQueryGrammarByFileName(manager, text(path).get(), nullptr, grammar);
    };
    // The steps build on one another. The trace is not cleared between them, so reads is a running
    // total: it stays at 1 while the file is untouched, goes to 2 when the file is broken anew,
    // and stays 2 once it reads well.
    const struct {
        const char* what;
        const char* contents; // written before the lookups; NULL leaves the file as it is
        RC rc;
        size_t reads; // failed reads so far
    } steps[] = {
        {"first lookup of a broken file", nullptr, RC_XML_READ, 1},
        {"the same file again", nullptr, RC_XML_READ, 1},
        {"and again", nullptr, RC_XML_READ, 1},
        {"broken another way", "<ufwb>", RC_XML_READ, 2},
        {"that file again", nullptr, RC_XML_READ, 2},
        {"mended", kValid, RC_SUCCESS, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Each write changes the file's length, so the change shows in its size even if two writes
        // share a timestamp.
        if (step.contents != nullptr)
            folder.write("broken.xml", bytes_test::bytesOf(step.contents));
        Grammar* grammar = nullptr;
        EXPECT_EQ(lookup(&grammar), step.rc);
        EXPECT_EQ(grammar != nullptr, step.rc == RC_SUCCESS);
        EXPECT_EQ(readsOf(trace), step.reads);
    }
    ASSERT_EQ(GrammarManagerDestroy(manager), RC_SUCCESS);
}

} // namespace
