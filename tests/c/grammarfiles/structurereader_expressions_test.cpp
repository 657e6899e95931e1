// A bad or overflowing expression in one attribute: the grammar is read, the attribute is left unset, and
// the log says which structure or element, which attribute, the text, why and on which line.
#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_read_fixture.h"
#include "tests/c/log_fixture.h"

#include "c/element.h"
#include "c/lengthdata.h"
#include "c/structure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace grammar_read_test;

// Renders the whole log as one quoted list, so a failing assertion shows which messages were there
// and not just that a count differed.
std::string messagesOf(const log_test::LogMessages& log)
{
    return testing::PrintToString(log.messages());
}

// Counts messages, not occurrences: a message that holds the text twice still adds one. The tests
// compare the result with exactly 1, so a report that is missing and one that is logged twice both
// fail.
size_t countContaining(const log_test::LogMessages& log, const std::string& text)
{
    size_t count = 0;
    for (const std::string& message : log.messages())
        count += message.find(text) != std::string::npos ? 1 : 0;
    return count;
}

TEST(StructureReaderExpressions, ABadExpressionIsLoggedWhereItStandsAndTheGrammarIsRead)
{
    // The code depends on how the expression fails, not on the attribute: the unclosed brackets in
    // "(1+2", "(1" and "(2" all give 1010, and 1/0 gives 1018 on an element as on a structure. A
    // new row needs the code that belongs to its kind of failure.
    const struct {
        const char* attribute; // on the element "n" (line 6) or the structure "T" (line 8)
        const char* text;
        bool onStructure;
        const char* reason; // the code at the message's end
    } cases[] = {
        {"length", "(1+2", false, "('1010')"},       {"length", "99999999999999999999", false, "('2008')"},
        {"length", "2^99999999", false, "('1023')"}, {"length", "1/0", false, "('1018')"},
        {"length", "mod(5,0)", false, "('1023')"},   {"length", "pow(10,1e300)", false, "('2007')"},
        {"repeatmin", "1/0", false, "('1018')"},     {"repeatmax", "(1", false, "('1010')"},
        {"length", "1/0", true, "('1018')"},         {"repeatmin", "(2", true, "('1010')"},
        {"repeatmax", "mod(5,0)", true, "('1023')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.onStructure ? "structure " : "element ") + c.attribute + "=\"" + c.text +
                     "\"");
        const std::string bad = std::string(c.attribute) + "=\"" + c.text + "\"";
        const std::string structures = "<structure name=\"S\">\n"
                                       "<number name=\"a\" type=\"integer\" length=\"1\"/>\n"
                                       "<number name=\"n\" type=\"integer\" " +
                                       (c.onStructure ? std::string("length=\"1\"") : bad) +
                                       "/>\n</structure>\n<structure name=\"T\" " +
                                       (c.onStructure ? bad : std::string()) + ">\n</structure>";
        bytes_test::TraceLines trace;
        log_test::LogMessages log;
        GrammarPtr grammar = newGrammar();
        ASSERT_EQ(readDocument(grammar.get(), grammarDocument(structures), log.log()), RC_SUCCESS)
            << messagesOf(log);
        // Both structures must be there, also when "T" itself carries the bad attribute.
        EXPECT_EQ(nodeNames(grammar.get()), (std::vector<std::string>{"S", "T"}));
        const std::string where =
            std::string("SRD Invalid expression in attribute '") + c.attribute + "' of " +
            (c.onStructure ? "structure 'T' at line 8: '" : "element 'n' at line 6: '") + c.text + "': ";
        EXPECT_EQ(countContaining(log, where), 1u) << messagesOf(log);
        EXPECT_EQ(countContaining(log, c.reason), 1u) << messagesOf(log);
    }
}

// The attribute a bad text was meant for keeps what it had: the structure's length stays unset, the number's
// is the default one of a number without a length.
TEST(StructureReaderExpressions, TheBadAttributeStaysUnset)
{
    bytes_test::TraceLines trace;
    log_test::LogMessages log;
    GrammarPtr grammar = newGrammar();
    // "m" has no length attribute at all and serves as the yardstick for "n", whose length cannot
    // be evaluated.
    ASSERT_EQ(readDocument(grammar.get(),
                           grammarDocument("<structure name=\"S\" length=\"1/0\">\n"
                                           "<number name=\"n\" type=\"integer\" length=\"2^99999999\"/>\n"
                                           "<number name=\"m\" type=\"integer\"/>\n"
                                           "</structure>"),
                           log.log()),
              RC_SUCCESS)
        << messagesOf(log);
    Structure* structure = structureNamed(grammar.get(), "S");
    ASSERT_NE(structure, nullptr);
    LENGTH_DATA* length = nullptr;
    ASSERT_EQ(StructureQueryLengthData(structure, &length), RC_SUCCESS);
    ASSERT_NE(length, nullptr);
    EXPECT_FALSE(length->isSet);
    StructureElement* bad = nullptr;
    StructureElement* plain = nullptr;
    ASSERT_EQ(StructureQueryElementByIndex(structure, 0, &bad), RC_SUCCESS);
    ASSERT_EQ(StructureQueryElementByIndex(structure, 1, &plain), RC_SUCCESS);
    const LENGTH_DATA* badLength = StructureElementQueryOwnLengthData(bad);
    const LENGTH_DATA* plainLength = StructureElementQueryOwnLengthData(plain);
    ASSERT_NE(badLength, nullptr);
    ASSERT_NE(plainLength, nullptr);
    // Comparing with "m" instead of fixed numbers keeps the test valid if the default length or
    // its unit changes.
    EXPECT_EQ(badLength->value, plainLength->value);
    EXPECT_EQ(badLength->unit, plainLength->unit);
    EXPECT_EQ(badLength->isSet, plainLength->isSet);
    // The failed text must not survive as an expression either, or the length would be more than
    // the plain default.
    EXPECT_EQ(badLength->expression, nullptr);
}

} // namespace
