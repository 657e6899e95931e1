// Grammars as scripts make, change, read and write them.
#include "c/twgrammar.h"

#include "tests/c/api_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/grammar_read_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using api_test::ApiTest;

namespace {

// Reads the stream in one go. A file that cannot be opened gives an empty string rather than an
// error, so a search in the result fails the test with an ordinary message.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class GrammarApi : public ApiTest {
protected:
    // A path in the test's temporary folder, removed at the end.
    std::string temporary(const char* name)
    {
        // TempDir() already ends in a separator, so the name is appended directly. The path is
        // noted before anything is written there, so a test that fails halfway still has its file
        // removed.
        const std::string path = ::testing::TempDir() + name;
        made.push_back(path);
        return path;
    }
    void TearDown() override
    {
        // The result of unlink is ignored, because a path can be noted here without a file ever
        // having been made.
        for (const std::string& path : made)
            unlink(path.c_str());
    }

    std::vector<std::string> made;
};

// The count is 0 although getRootNode answers a node: the root is not counted as a structure.
// Numbers come back from Lua marked "f:" and from Python marked "s:", hence the pick in the
// expected answers.
TEST_P(GrammarApi, NewGrammarHasOnlyItsRootNode)
{
    EXPECT_EQ(
        api.run(pick("local g = tarnwick.Grammar(nil)"
                     " return g:getStructureCount(), g:getName() == nil, g:getRootNode() ~= nil,"
                     " g:getStructureByName('missing') == nil, g:getDescription() == nil",
                     "g = Grammar(None)\n"
                     "return (g.getStructureCount(), g.getName() is None, g.getRootNode() is not None,\n"
                     "        g.getStructureByName('missing') is None, g.getDescription() is None)")),
        (std::vector<std::string>{pick("f:0", "s:0"), "b:1", "b:1", "b:1", "b:1"}));
    // A grammar of a manager registers with it.
    EXPECT_EQ(
        api.answer(pick("local m = tarnwick.GrammarManager() local g = tarnwick.Grammar(m)"
                        " g:setUTI('public.data') return g:getUTI()",
                        "m = GrammarManager()\ng = Grammar(m)\ng.setUTI('public.data')\nreturn g.getUTI()")),
        "t:public.data");
}

TEST_P(GrammarApi, TextsAreSetOnceAndClearedByNil)
{
    grammar_test::GrammarPtr grammar = grammar_test::newGrammar(false);
    int changes = 0;
    // Calls with a non-zero before are skipped, so a change announced both before and after it
    // happens counts once. The lambda captures nothing, as a plain function pointer is needed, and
    // reaches the counter through its last argument.
    ASSERT_EQ(GrammarAddChangeCallback(
                  grammar.get(),
                  [](Grammar*, const GRAMMAR_CHANGE_DATA* change, void* counter) -> RC {
                      if (change->before == 0)
                          ++*static_cast<int*>(counter);
                      return RC_SUCCESS;
                  },
                  &changes),
              RC_SUCCESS);
    api.global("g", "Grammar", grammar.get());
    // Four setter calls, three changes: the second setName('x') finds the same text in place.
    // Clearing the name comes after the count is checked, so it does not disturb the 3.
    EXPECT_EQ(
        api.run(pick("g:setName('x') g:setName('x') g:setFileExtension('bin') g:setDescription('d')"
                     " return g:getName(), g:getFileExtension(), g:getDescription()",
                     "g.setName('x')\ng.setName('x')\ng.setFileExtension('bin')\ng.setDescription('d')\n"
                     "return g.getName(), g.getFileExtension(), g.getDescription()")),
        (std::vector<std::string>{"t:x", "t:bin", "t:d"}));
    EXPECT_EQ(changes, 3) << "setting the same name again announces nothing";
    EXPECT_EQ(api.answer(pick("g:setName(nil) return g:getName() == nil",
                              "g.setName(None)\nreturn g.getName() is None")),
              "b:1");
    // The engine belongs to the fixture and outlives this function's locals, so the script's
    // global is given up while the grammar still exists.
    api.global("g", "Grammar", nullptr);
}

TEST_P(GrammarApi, StructuresAreAddedInsertedAndDeletedByIndex)
{
    grammar_test::GrammarPtr grammar = grammar_test::newGrammar(false);
    grammar_test::StructurePtr s = grammar_test::newStructure(grammar.get(), "S");
    grammar_test::StructurePtr t = grammar_test::newStructure(grammar.get(), "T");
    api.global("g", "Grammar", grammar.get());
    api.global("s", "Structure", s.get());
    api.global("t", "Structure", t.get());
    // The list goes from [s] to [t, s] with the insertion at 0, then back to [s] when index 0 is
    // deleted, so both counts are 1. Each lookup may make a new proxy, so identity is tested on
    // what the proxies wrap: swig_equals in Lua, the this member in Python.
    EXPECT_EQ(api.run(pick("g:addStructure(s) local one = g:getStructureCount()"
                           " local first = swig_equals(g:getStructureByIndex(0), s)"
                           " g:insertStructureAtIndex(t, 0)"
                           " local order = swig_equals(g:getStructureByIndex(0), t) and"
                           " swig_equals(g:getStructureByIndex(1), s)"
                           " local named = swig_equals(g:getStructureByName('T'), t)"
                           " g:deleteStructureAtIndex(0)"
                           " return one, first, order, named, g:getStructureCount()",
                           "def same(a, b): return a.this == b.this\n"
                           "g.addStructure(s)\none = g.getStructureCount()\n"
                           "first = same(g.getStructureByIndex(0), s)\n"
                           "g.insertStructureAtIndex(t, 0)\n"
                           "order = same(g.getStructureByIndex(0), t) and same(g.getStructureByIndex(1), s)\n"
                           "named = same(g.getStructureByName('T'), t)\n"
                           "g.deleteStructureAtIndex(0)\n"
                           "return one, first, order, named, g.getStructureCount()")),
              (std::vector<std::string>{pick("f:1", "s:1"), "b:1", "b:1", "b:1", pick("f:1", "s:1")}));
    // Outside 0..count-1: Lua answers nil, Python raises named after the lookup.
    EXPECT_EQ(api.answer(pick("return g:getStructureByIndex(1) == nil",
                              "return err(lambda: g.getStructureByIndex(1))")),
              pick("b:1", "t:IndexError: GrammarQueryNodeByIndex: Out of Range"));
    // Index 5 is far past the single structure left. Lua has no error to show, so the unchanged
    // count of 1 is its proof that nothing was deleted.
    EXPECT_EQ(api.answer(pick("g:deleteStructureAtIndex(5) return g:getStructureCount()",
                              "return err(lambda: g.deleteStructureAtIndex(5))")),
              pick("f:1", "t:IndexError: GrammarDeleteNodeAtIndex: Out of Range"));
    // The structures() iterator is tried in Python alone. The tuple has one entry per structure,
    // so the single "b:1" proves both the length and the identity.
    if (!lua()) {
        EXPECT_EQ(api.run("return tuple(x.this == s.this for x in g.structures())"),
                  std::vector<std::string>{"b:1"});
    }
    for (const char* name : {"g", "s", "t"})
        api.global(name, "Grammar", nullptr);
}

TEST_P(GrammarApi, WritesAndReadsGrammarFiles)
{
    // Both languages write into the same temporary folder, so each gets a file name of its own and
    // neither run can read or remove the other's file.
    const std::string path = temporary(lua() ? "api-grammar.lua.xml" : "api-grammar.py.xml");
    const std::string source = grammar_read_test::fixturePath("minimal.xml");
    // The second grammar starts empty and reads just the written file, so a count, name and
    // extension that match show that they went through the writer and the reader.
    EXPECT_EQ(
        api.run(pick("local g = tarnwick.Grammar(nil) g:readFromFile('" + source + "') g:writeToFile('" +
                         path + "') local again = tarnwick.Grammar(nil) again:readFromFile('" + path +
                         "') return again:getStructureCount(), again:getName(), again:getFileExtension()",
                     "g = Grammar(None)\ng.readFromFile('" + source + "')\ng.writeToFile('" + path +
                         "')\nagain = Grammar(None)\nagain.readFromFile('" + path +
                         "')\nreturn again.getStructureCount(), again.getName(), again.getFileExtension()")),
        (std::vector<std::string>{pick("f:1", "s:1"), "t:Tiny bitmap", "t:bmp"}));
    EXPECT_NE(fileText(path).find("<ufwb version=\"1.12\">"), std::string::npos);

    // A file that is not there: Python raises named after the reader; Lua reports nothing and the grammar
    // is unchanged.
    const std::string missing = path + ".missing";
    const std::string answer = api.answer(
        pick("local g = tarnwick.Grammar(nil) g:readFromFile('" + missing + "') return g:getStructureCount()",
             "return err(lambda: Grammar(None).readFromFile('" + missing + "'))"));
    if (lua()) {
        EXPECT_EQ(answer, "f:0");
    } else {
        // Searching backwards from position 0 can match at the start alone, so this is a test for
        // a prefix. The error text after the function's name is left open.
        EXPECT_EQ(answer.rfind("t:RuntimeError: GrammarReadFromFile: ", 0), 0u) << answer;
    }
}

// Written without the language parameter, since doc strings and these messages are Python's. The
// log is declared before the engine that uses its source, so it is destroyed after it.
TEST(GrammarApiPython, ArgumentsAndDocStringsAreThoseOfTheWrappers)
{
    log_test::LogMessages log;
    api_test::ScriptApi api(SCRIPT_LANGUAGE_PYTHON, log.source());
    // Argument numbers count the object itself: 'x' is the second value passed but argument 3,
    // while a constructor has no object yet and starts at 1. None as a name passes the wrapper's
    // type check and is refused by the engine, hence an OSError instead of a TypeError.
    EXPECT_EQ(
        api.run("g = Grammar(None)\n"
                "return (err(lambda: g.insertStructureAtIndex(None, 'x')),\n"
                "        err(lambda: Grammar(Value())),\n"
                "        Grammar.__init__.__doc__.strip(), Grammar.getStructureByName.__doc__.strip(),\n"
                "        GrammarManager.__init__.__doc__.strip(), err(lambda: g.getStructureByName(None)))"),
        (std::vector<std::string>{
            "t:TypeError: in method 'Grammar_insertStructureAtIndex', argument 3 of type 'int'",
            "t:TypeError: in method 'new_Grammar', argument 1 of type 'GrammarManager *'",
            "t:__init__(Grammar self, GrammarManager pGrammarManager) -> Grammar",
            "t:getStructureByName(Grammar self, char const * pszName) -> Structure",
            "t:__init__(GrammarManager self) -> GrammarManager",
            "t:OSError: GrammarQueryNodeByName: Invalid Parameter"}));
}

API_TEST_LANGUAGES(GrammarApi);

} // namespace
