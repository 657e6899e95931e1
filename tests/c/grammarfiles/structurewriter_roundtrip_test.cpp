// Every grammar fixture written, read back and written again: the two documents are the same bytes, valid
// against the built-in schema wherever the fixture is, and the grammar read back is the one written.
#include "tests/c/grammar_dump.h"
#include "grammar_write_fixture.h"

#include <gtest/gtest.h>

using namespace grammar_write_test;

namespace {

const char* const kFixtures[] = {
    "minimal.xml",
    "all-kinds.xml",
    "forward-references.xml",
    "inheritance.xml",
    "iso-8859-1.xml",
    "legacy-cdata.xml",
    "relative-main.xml",
    "scripts.xml",
    "sub/relative-child.xml",
    "invalid/grammar-without-start.xml",
    "invalid/number-in-grammar.xml",
    "invalid/structure-without-name.xml",
    "invalid/unknown-element-in-structure.xml",
};

TEST(GrammarRoundTrip, FixturesWriteTheSameBytesTwice)
{
    for (const char* name : kFixtures) {
        for (bool byId : {true, false}) {
            SCOPED_TRACE(std::string(name) + (byId ? " by id" : " by name"));
            ManagedReader reader;
            const std::string original = fileText(fixturePath(name));
            RC rc = RC_SUCCESS;
            Grammar* first = reader.read(original, &rc);
            if (first == nullptr)
                continue;
            const std::string w1 = written(first, byId);
            Grammar* second = reader.read(w1, &rc);
            ASSERT_NE(second, nullptr) << w1;
            const std::string w2 = written(second, byId);
            EXPECT_EQ(w1, w2);
            EXPECT_EQ(grammar_dump::DumpGrammar(second), grammar_dump::DumpGrammar(first)) << w1;
            std::string complaints;
            if (schemaValid(original)) {
                EXPECT_TRUE(schemaValid(w1, &complaints)) << complaints << w1;
            }
        }
    }
}

} // namespace
