// Scripts running mappings and reading or building results: classes StructureMapper, Results and Result in
// both languages, and hooks of grammars mapped by the engine that call back into the mapper.
#include "c/error.h"
#include "c/mapperimpl.h"
#include "c/results.h"
#include "c/structuremapper.h"
#include "c/testing.h"

#include "tests/c/api_fixture.h"
#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mapping_test::arrayOf;
using mapping_test::grammarOf;
using mapping_test::logged;
using Lines = std::vector<std::string>;

// Two one-byte numbers in "S"; "T" one byte on its own.
const char* const kGrammar =
    R"(<structure name="S" id="1">)"
    R"(<number name="a" id="2" type="integer" length="1"/>)"
    R"(<number name="b" id="3" type="integer" length="1"/></structure>)"
    R"(<structure name="T" id="4"><number name="t" id="5" type="integer" length="1"/>)"
    R"(</structure>)";

// Expected messages take their text from the engine's own table, so rewording an error does not
// break these tests. The pointer starts as null, and a code without a text gives an empty string.
std::string errorText(RC rc)
{
    const char* text = nullptr;
    ErrorQueryText(rc, &text);
    return text != nullptr ? text : "";
}

// Opened as binary so that the bytes arrive unchanged, which matters when a file is compared with
// its earlier content. A missing file reads as empty.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True for directories as well as files. Any failure of stat counts as absent, whatever its cause.
bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A directory of its own per test, removed with what it holds.
struct TempDir {
    TempDir()
    {
        // mkdtemp writes the name it chose over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/api_mapper_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir()
    {
        // The path comes from the fixed pattern above and so holds no quote that could end the
        // quoting early. The check is an EXPECT because an ASSERT returns from its function, which
        // a destructor does not allow.
        const std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string file(const char* name) const { return path + "/" + name; }
    // Has no trailing slash; file() puts one in.
    std::string path;
};

// A script API engine with a grammar "g" (kGrammar), a byte array "a" of four bytes, the log source "l"
// and, in Lua and Python, same(x, y): whether two proxies are one record (both nil/None included).
class ApiMapperTest : public api_test::ApiTest {
protected:
    // The base class is built first, so its engine and log are ready when the body hands objects
    // to them. The array is long enough for "S", which takes bytes 0 and 1, and its length of 4 is
    // the limit that the offset tests run into.
    ApiMapperTest() : grammar(grammarOf(kGrammar)), array(arrayOf({1, 2, 3, 4}))
    {
        api.global("g", "Grammar", grammar.get());
        api.global("a", "ByteArray", array.get());
        api.global("l", "LogSrc", log.source());
        // A Python piece runs as the body of a function, so same must be declared global to be
        // seen by later pieces; a Lua function is global anyway. The Python version first compares
        // whether each side is None, and converts this to a number only when both are objects.
        api.run(pick("function same(x, y) return x == y end",
                     "global same\n"
                     "def same(x, y):\n"
                     "    return (x is None) == (y is None) and (x is None or int(x.this) == int(y.this))"));
    }
    using api_test::ApiTest::pick;
    // Declaring this overload would hide the base class's version for single texts, which is why
    // that one is brought back by the using-declaration. This one serves where the languages
    // differ in the number of answers, not just in their wording.
    Lines pick(const Lines& luaLines, const Lines& pythonLines) const
    {
        return lua() ? luaLines : pythonLines;
    }
    // An element of the grammar for the scripts, as "e".
    void handElement()
    {
        // Index 0 of "S" is the number "a", so results made from "e" answer to that name. A failed
        // ASSERT leaves this function but not the calling test, which would then run without "e".
        Structure* s = grammar_read_test::structureNamed(grammar.get(), "S");
        StructureElement* element = nullptr;
        ASSERT_EQ(StructureQueryElementByIndex(s, 0, &element), RC_SUCCESS);
        api.global("e", "Element", element);
    }
    // Python's answer for code `rc` of `operation` ("Category: operation: text"), or Lua's "no error".
    std::string raised(const char* category, const char* operation, RC rc) const
    {
        // The "t:" that marks a text answer is not included, so callers put it in front. Lua's
        // half is constant because its wrappers swallow the code; a Lua run therefore needs some
        // other evidence that the call was refused.
        return pick("no error", std::string(category) + ": " + operation + ": " + errorText(rc));
    }

    grammar_read_test::GrammarPtr grammar;
    mapping_test::ArrayPtr array;
};

// ---- Results built by hand ----

TEST_P(ApiMapperTest, ANewContainerHoldsOnlyItsRoot)
{
    const Lines expected = {"b:1", "b:1", "b:1", "s:1", "s:0"};
    // getPrevResult(nil) starts from the end and answers the last result, while the root itself
    // has nothing before it. With the root alone in the container, the last result and the root
    // are the same record.
    const Lines answer = api.run(pick("local r = tarnwick.Results()\n"
                                      "local root = r:getRootResult()\n"
                                      "return same(r:getLastResult(), root), r:getPrevResult(root) == nil,"
                                      " same(r:getPrevResult(nil), root), root:getType(), root:getLevel()",
                                      "r = Results()\n"
                                      "root = r.getRootResult()\n"
                                      "return same(r.getLastResult(), root), r.getPrevResult(root) is None,"
                                      " same(r.getPrevResult(None), root), root.getType(), root.getLevel()"));
    // An ASSERT, since the comparisons below index into the answer and a script that failed may
    // return fewer values.
    ASSERT_EQ(answer.size(), expected.size());
    // The first three answers are booleans and look alike in both languages. The two numbers carry
    // a different mark in each and are compared separately.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(answer[i], expected[i]) << i;
    }
    EXPECT_EQ(answer[3], pick("f:1", "s:1"));
    EXPECT_EQ(answer[4], pick("f:0", "s:0"));
}

// Byte units become bits; a count whose bits do not fit is refused with 2 and nothing is added.
TEST_P(ApiMapperTest, AddMethodsTakeBytesAndRefuseWhatDoesNotFitInBits)
{
    handElement();
    struct Case {
        const char* what;
        const char* call; // after "r:"/"r." with structure s, element e and value v
        const char* answer;
        const char* error; // Python's; Lua has none
    };
    // Expected answers are bit length, byte length and start bit. 2 bytes give 16 bits; 12 bits
    // round up to 2 bytes; a start at byte 3 lies at bit 24 and has no length yet. 2^60 bytes
    // would be 2^63 bits, one more than a signed 64-bit number holds, and 2^61 bytes would be 2^64
    // bits.
    const Case cases[] = {
        {"element of 2 bytes", "addElement(e, 2, 0, v)", "16 2 0", nullptr},
        {"element of 12 bits", "addElementBits(e, 12, 0, v)", "12 2 0", nullptr},
        {"start at byte 3", "addStructureStartAtPosition(s, 3, 0, 'x')", "0 0 24", nullptr},
        {"element of 2^60 bytes", "addElement(e, 2^60, 0, v)", "",
         "IndexError: ResultsAddStructureElement: Out of Range"},
        {"start at byte 2^61", "addStructureStart(s, 2^61, 0, 'x', true)", "",
         "IndexError: ResultsAddStructureStart: Out of Range"},
        {"start at byte -2^61", "addStructureStartAtPosition(s, -2^61, 0, 'x')", "",
         "IndexError: ResultsAddStructureStart: Out of Range"},
        {"end at byte 2^61", "addStructureEnd(2^61)", "", "IndexError: ResultsAddStructureEnd: Out of Range"},
    };
    for (const Case& c : cases) {
        // Calls are spelled for Lua and rewritten for Python. The power sign must change because ^
        // is exclusive or there: 2^60 would be 62, an acceptable size, and the case would no
        // longer test the limit. One replacement of each kind is enough, as no case holds two.
        std::string call = c.call;
        if (!lua()) {
            const size_t power = call.find("2^");
            if (power != std::string::npos)
                call.replace(power, 2, "2**");
            const size_t yes = call.find("true");
            if (yes != std::string::npos)
                call.replace(yes, 4, "True");
        }
        // The start named 'open' gives an element something to lie in and an end something to
        // close. It is also the last result before the call, so comparing with it afterwards shows
        // whether a refused call added anything.
        const Lines answer = api.run(
            pick(std::string("local r = tarnwick.Results()\n"
                             "local s, v = g:getStructureByName('S'), tarnwick.Value()\n"
                             "r:addStructureStart(s, 0, 0, 'open', true)\n"
                             "local last = r:getLastResult()\n"
                             "local x = r:") +
                     call +
                     "\n"
                     "if x == nil then return same(r:getLastResult(), last) end\n"
                     "return tostring(x:getBitLength()) .. ' ' .. tostring(x:getByteLength()) .. ' ' .."
                     " tostring(x:getStartBitPos())",
                 std::string("r = Results()\n"
                             "s, v = g.getStructureByName('S'), Value()\n"
                             "r.addStructureStart(s, 0, 0, 'open', True)\n"
                             "last = r.getLastResult()\n"
                             "try:\n"
                             "    x = r.") +
                     call +
                     "\n"
                     "except Exception as x:\n"
                     "    return type(x).__name__ + ': ' + str(x), same(r.getLastResult(), last)\n"
                     "return '%d %d %d' % (x.getBitLength(), x.getByteLength(), x.getStartBitPos())"));
        if (c.error == nullptr) {
            EXPECT_EQ(answer, Lines{std::string("t:") + c.answer}) << c.what;
        } else {
            // A refused call gives nil in Lua, so its one answer is whether the last result is
            // unchanged. Python adds the error's type and text in front of the same check.
            EXPECT_EQ(answer, pick(Lines{"b:1"}, Lines{std::string("t:") + c.error, "b:1"})) << c.what;
        }
    }
    // Bytes of a start: the byte position too.
    EXPECT_EQ(api.answer(pick("local r = tarnwick.Results()\n"
                              "return r:addStructureStartAtPosition(g:getStructureByName('S'), 3, 0, 'x')"
                              ":getStartBytePos()",
                              "r = Results()\n"
                              "return r.addStructureStartAtPosition(g.getStructureByName('S'), 3, 0, 'x')"
                              ".getStartBytePos()")),
              pick("f:3", "s:3"));
}

// A nil name: Lua adds a structure start without one (it answers to its structure's); Python raises the
// refused text and adds nothing. addSizeToEnclosing reaches the engine.
TEST_P(ApiMapperTest, StructureStartNamesAndEnclosingSizes)
{
    handElement();
    EXPECT_EQ(
        api.run(pick("local r = tarnwick.Results()\n"
                     "local s = g:getStructureByName('S')\n"
                     "local x = r:addStructureStart(s, 0, 0, nil, true)\n"
                     "return x:getName(), same(r:getLastResult(), x)",
                     "r = Results()\n"
                     "s = g.getStructureByName('S')\n"
                     "return err(r.addStructureStart, s, 0, 0, None, True), "
                     "same(r.getLastResult(), r.getRootResult())")),
        pick(Lines{"t:S", "b:1"}, Lines{"t:OSError: StringCreateFromUtf8String: Invalid Parameter", "b:1"}));
    // A number is not accepted for a bool in either language. The object counts as the first
    // argument, so the flag is the sixth. The nil structure goes unreported, because the types of
    // the arguments are checked before the engine sees any value.
    EXPECT_EQ(
        api.answer(pick("return err(tarnwick.Results().addStructureStart, tarnwick.Results(), nil, 0, 0,"
                        " 'x', 1)",
                        "return err(Results().addStructureStart, None, 0, 0, 'x', 1)")),
        pick("t:Error in Results::addStructureStart (arg 6), expected 'bool' got 'number'",
             "t:TypeError: in method 'Results_addStructureStart', argument 6 of type 'bool'"));

    // An element under a start that adds its size to the enclosing structure grows it; one that does not
    // leaves it.
    for (bool add : {true, false}) {
        const std::string flag = add ? pick("true", "True") : pick("false", "False");
        // The element of 3 bytes goes into the inner start. With the flag true, the inner
        // structure passes its growth on and the outer one becomes 3 bytes long; with false the
        // outer one stays at 0. The outer start itself is made with true in both rounds, so the
        // inner flag is the sole difference.
        EXPECT_EQ(api.answer(pick("local r = tarnwick.Results()\n"
                                  "local s = g:getStructureByName('S')\n"
                                  "local outer = r:addStructureStart(s, 0, 0, 'o', true)\n"
                                  "r:addStructureStart(s, 0, 0, 'i', " +
                                      flag +
                                      ")\n"
                                      "r:addElement(e, 3, 0, nil)\n"
                                      "return tostring(outer:getByteLength())",
                                  "r = Results()\n"
                                  "s = g.getStructureByName('S')\n"
                                  "outer = r.addStructureStart(s, 0, 0, 'o', True)\n"
                                  "r.addStructureStart(s, 0, 0, 'i', " +
                                      flag +
                                      ")\n"
                                      "r.addElement(e, 3, 0, None)\n"
                                      "return str(outer.getByteLength())")),
                  add ? "t:3" : "t:0")
            << add;
    }
}

// The third start, 'other', keeps the test honest: without it, a lookup that simply answered the
// last result would pass. Names are matched with their case, and both an unknown name and a nil
// name answer nil without an error.
TEST_P(ApiMapperTest, ResultsByNameAnswerTheLatest)
{
    EXPECT_EQ(
        api.run(pick("local r = tarnwick.Results()\n"
                     "local s = g:getStructureByName('S')\n"
                     "local first = r:addStructureStart(s, 0, 0, 'twice', true)\n"
                     "local second = r:addStructureStart(s, 1, 0, 'twice', true)\n"
                     "r:addStructureStart(s, 2, 0, 'other', true)\n"
                     "return same(r:getResultByName('twice'), second), r:getResultByName('none') == nil,"
                     " err(function() assert(r:getResultByName(nil) == nil) end),"
                     " r:getResultByName('Twice') == nil",
                     "r = Results()\n"
                     "s = g.getStructureByName('S')\n"
                     "first = r.addStructureStart(s, 0, 0, 'twice', True)\n"
                     "second = r.addStructureStart(s, 1, 0, 'twice', True)\n"
                     "r.addStructureStart(s, 2, 0, 'other', True)\n"
                     "def none():\n"
                     "    assert r.getResultByName(None) is None\n"
                     "return same(r.getResultByName('twice'), second), r.getResultByName('none') is None,"
                     " err(none), r.getResultByName('Twice') is None")),
        (Lines{"b:1", "b:1", "t:no error", "b:1"}));
}

// Cutting back to a result of another container or to a detached one is refused; nothing goes.
TEST_P(ApiMapperTest, CutRefusesResultsOfOtherContainers)
{
    // The foreign result is tried first, and the last result must still be 'kept'. Cutting to
    // 'kept' then removes 'kept' itself, leaving the root as the last. In Python a Result made
    // straight from a container's handle is a record outside the container's list: it has a type
    // and a level, but cut refuses it just like a foreign one.
    EXPECT_EQ(api.run(pick("local r, other = tarnwick.Results(), tarnwick.Results()\n"
                           "local s = g:getStructureByName('S')\n"
                           "local kept = r:addStructureStart(s, 0, 0, 'kept', true)\n"
                           "local foreign = other:addStructureStart(s, 0, 0, 'f', true)\n"
                           "r:cut(foreign)\n"
                           "local afterForeign = same(r:getLastResult(), kept)\n"
                           "r:cut(kept)\n"
                           "return afterForeign, same(r:getLastResult(), r:getRootResult())",
                           "r, other = Results(), Results()\n"
                           "s = g.getStructureByName('S')\n"
                           "kept = r.addStructureStart(s, 0, 0, 'kept', True)\n"
                           "foreign = other.addStructureStart(s, 0, 0, 'f', True)\n"
                           "detached = Result(ResultsIterator(r).hResults)\n"
                           "e1, e2 = err(r.cut, foreign), err(r.cut, detached)\n"
                           "afterForeign = same(r.getLastResult(), kept)\n"
                           "r.cut(kept)\n"
                           "return afterForeign, same(r.getLastResult(), r.getRootResult()), e1, e2,"
                           " detached.getType(), detached.getLevel()")),
              pick(Lines{"b:1", "b:1"}, Lines{"b:1", "b:1", "t:OSError: ResultsCut: Invalid Parameter",
                                              "t:OSError: ResultsCut: Invalid Parameter", "s:1", "s:0"}));
}

TEST_P(ApiMapperTest, ResultGettersRefuseOtherKinds)
{
    handElement();
    // One structure start and one element are asked for what the other kind has. Lua shows a
    // refusal as nil, Python as an error named after the engine's function. Asking the start for
    // its value is different: it has none, and that is no error in either language. The element
    // was added without a name and answers its grammar element's, "a".
    const Lines answer =
        api.run(pick("local r = tarnwick.Results()\n"
                     "local x = r:addStructureStart(g:getStructureByName('S'), 0, 0, 'x', true)\n"
                     "local el = r:addElement(e, 1, 0, nil)\n"
                     "return x:getElement() == nil, el:getMask() == nil, el:getStructure() == nil,"
                     " swig_type(el:getElement()), x:getName(), el:getName(),"
                     " err(el.update, el, tarnwick.Value()), el:getType(), x:getValue() == nil",
                     "r = Results()\n"
                     "x = r.addStructureStart(g.getStructureByName('S'), 0, 0, 'x', True)\n"
                     "el = r.addElement(e, 1, 0, None)\n"
                     "return err(x.getElement), err(el.getMask), err(el.getStructure),"
                     " type(el.getElement()).__name__, x.getName(), el.getName(),"
                     " err(el.update, Value()), el.getType(), x.getValue() is None"));
    EXPECT_EQ(answer,
              pick(Lines{"b:1", "b:1", "b:1", "t:Element *", "t:x", "t:a", "t:no error", "f:3", "b:1"},
                   Lines{"t:OSError: ResultQueryStructureElement: Invalid Parameter",
                         "t:OSError: ResultQueryMask: Invalid Context",
                         "t:OSError: ResultQueryStructure: Invalid Context", "t:Element", "t:x", "t:a",
                         "t:OSError: ResultUpdateFile: Invalid Context", "s:3", "b:1"}));
}

// A null handle and a wrong type fail at different places. A Results object is stopped by the
// wrapper's type check in both languages. Nil passes that check and is refused by the engine,
// which Python raises and Lua turns into a nil object.
TEST_P(ApiMapperTest, ResultConstructorTakesOnlyAContainerHandle)
{
    if (lua()) {
        EXPECT_EQ(
            api.run("return tarnwick.Result(nil) == nil, err(tarnwick.Result, tarnwick.Results())"),
            (Lines{"b:1", "t:Error in new_Result (arg 1), expected 'HPARSINGRESULTS' got 'Results *'"}));
        return;
    }
    EXPECT_EQ(api.run("return err(Result, Results()), err(Result, None)"),
              (Lines{"t:TypeError: in method 'new_Result', argument 1 of type 'HPARSINGRESULTS'",
                     "t:OSError: ResultCreate: Invalid Parameter"}));
}

TEST_P(ApiMapperTest, LanguageSpecificMethods)
{
    // In Lua, __str__ answers a fixed text when called by name, but tostring still prints the
    // plain userdata form. The %* in the pattern stands for a literal star. The two methods tried
    // below in Python must be absent here.
    if (lua()) {
        EXPECT_EQ(
            api.run("local r = tarnwick.Results():getRootResult()\n"
                    "return r:__str__(), tostring(r):find(\"^<userdata of type 'struct Result %*\") ~= nil,"
                    " r.getStringRepresentation == nil, r.results == nil"),
            (Lines{"t:Result", "b:1", "b:1", "b:1"}));
        return;
    }
    // A string element unquoted; a number equal to a named fixed value: the number alone.
    grammar_read_test::GrammarPtr strings =
        grammarOf(R"(<structure name="S" id="1"><string name="s" id="2" type="fixed-length" length="2"/>)"
                  R"(<number name="n" id="3" type="integer" length="1"><fixedvalues>)"
                  R"(<fixedvalue name="three" value="3"/></fixedvalues></number></structure>)");
    // 'h' and 'i' fill the string of length 2, and the third byte holds 3, the value that the
    // grammar names "three".
    mapping_test::ArrayPtr bytes = arrayOf({'h', 'i', 3});
    api.global("g2", "Grammar", strings.get());
    api.global("a2", "ByteArray", bytes.get());
    // The root has no text of its own and answers an empty one. Its results() yields one entry,
    // the structure "S", not the elements below it, so the iterator of a result covers direct
    // children.
    EXPECT_EQ(api.run("r = StructureMapper(g2, a2, None).process()\n"
                      "return r.getResultByName('s').getStringRepresentation(),"
                      " r.getResultByName('n').getStringRepresentation(),"
                      " r.getRootResult().getStringRepresentation(),"
                      " type(next(iter(r.results()))).__name__, len(list(r.getRootResult().results())),"
                      " '__str__' not in Result.__dict__"),
              (Lines{"t:hi", "t:3", "t:", "t:Result", "s:1", "b:1"}));
    // The expected signatures show a return type for some wrappers and none for others, and the
    // comparison is exact, so a change in a wrapper's declared result shows up here.
    EXPECT_EQ(
        api.run("return Result.getStringRepresentation.__doc__.strip(), Results.__init__.__doc__.strip(),"
                " Result.getType.__doc__.strip(), Results.exportToFile.__doc__.strip()"),
        (Lines{
            "t:getStringRepresentation(Result self)", "t:__init__(Results self) -> Results",
            "t:getType(Result self) -> RESULT_TYPE",
            "t:exportToFile(Results self, char const * pszFileName, RESULTS_EXPORT_FORMAT eExportFormat)"}));
}

// ---- Whole-file runs ----

TEST_P(ApiMapperTest, ProcessAnswersANewContainerEachTime)
{
    // Reading 'b' from the first container after the second run shows that a new run leaves
    // earlier results intact; "b" follows the one-byte "a" and so starts at byte 1. Once a run is
    // over there is no current structure, and the two element getters must agree with each other,
    // nil included.
    EXPECT_EQ(
        api.run(pick("local m = tarnwick.StructureMapper(g, a, l)\n"
                     "local first, second = m:process(), m:process()\n"
                     "return not same(first, second), same(m:getCurrentResults(), second),"
                     " first:getResultByName('b'):getStartBytePos(), swig_type(m:getCurrentGrammar()),"
                     " same(m:getCurrentElement(), m:getCurrentStructureElement()),"
                     " m:getCurrentStructure() == nil, tarnwick.StructureMapper(g, a, nil):getCurrentLogSrc()"
                     " == nil, swig_type(m:getCurrentByteView())",
                     "m = StructureMapper(g, a, l)\n"
                     "first, second = m.process(), m.process()\n"
                     "return not same(first, second), same(m.getCurrentResults(), second),"
                     " first.getResultByName('b').getStartBytePos(), type(m.getCurrentGrammar()).__name__,"
                     " same(m.getCurrentElement(), m.getCurrentStructureElement()),"
                     " m.getCurrentStructure() is None, StructureMapper(g, a, None).getCurrentLogSrc()"
                     " is None, type(m.getCurrentByteView()).__name__")),
        pick(Lines{"b:1", "b:1", "f:1", "t:Grammar *", "b:1", "b:1", "b:1", "t:ByteView *"},
             Lines{"b:1", "b:1", "s:1", "t:Grammar", "b:1", "b:1", "b:1", "t:ByteView"}));
}

// The container belongs to the proxy, the mapper keeps the current one: a thousand runs leave only that.
TEST_P(ApiMapperTest, ProcessedContainersAreReleased)
{
    // The counter covers containers made elsewhere too, so the test compares differences and not
    // absolute numbers.
    uint64_t before = 0;
    ASSERT_EQ(ResultsQueryContainerCount(&before), RC_SUCCESS);
    // Lua frees proxies when its collector runs, so a full collection is forced before counting;
    // Python drops each one as soon as nothing refers to it. The global keep holds the mapper
    // after the piece has ended, and the final lookup shows that its current results survived the
    // collection.
    EXPECT_EQ(api.answer(pick("local m = tarnwick.StructureMapper(g, a, nil)\n"
                              "for i = 1, 1000 do m:process() end\n"
                              "collectgarbage()\n"
                              "keep = m\n"
                              "return m:getCurrentResults():getResultByName('a'):getStartBytePos()",
                              "global keep\n"
                              "m = StructureMapper(g, a, None)\n"
                              "for i in range(1000):\n"
                              "    m.process()\n"
                              "keep = m\n"
                              "return m.getCurrentResults().getResultByName('a').getStartBytePos()")),
              pick("f:0", "s:0"));
    uint64_t during = 0;
    ASSERT_EQ(ResultsQueryContainerCount(&during), RC_SUCCESS);
    EXPECT_EQ(during, before + 1);
    // Letting go of the mapper must release the one container it still held. Lua needs a second
    // collection for that.
    api.run(pick("keep = nil collectgarbage()", "global keep\nkeep = None"));
    uint64_t after = 0;
    ASSERT_EQ(ResultsQueryContainerCount(&after), RC_SUCCESS);
    EXPECT_EQ(after, before);
}

TEST_P(ApiMapperTest, ExportAndDumpWriteFilesOnlyWhenOpened)
{
    TempDir dir;
    const std::string xml = dir.file("r.xml");
    const std::string text = dir.file("r.txt");
    const std::string dumped = dir.file("d.txt");
    // The mapper and its results are made global because the later pieces of this test go on using
    // them.
    api.run(pick("m = tarnwick.StructureMapper(g, a, l) r = m:process()",
                 "global m, r\nm = StructureMapper(g, a, l)\nr = m.process()"));
    // Builds a call to exportToFile from the text of its arguments and answers the error, if there
    // was one. In Lua the function is taken with a dot and needs the object passed explicitly;
    // Python's bound method already carries it.
    const auto write = [&](const std::string& arguments) {
        return api.answer("return err(" + pick("r.exportToFile, r, ", "r.exportToFile, ") + arguments + ")");
    };
    // Format 2 writes XML, recognised by its declaration, and format 1 writes text, where the
    // element's name "a" must appear.
    EXPECT_EQ(write("'" + xml + "', 2"), "t:no error");
    EXPECT_NE(fileText(xml).find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), std::string::npos);
    EXPECT_EQ(write("'" + text + "', 1"), "t:no error");
    EXPECT_NE(fileText(text).find("a"), std::string::npos);

    // Nothing opened, nothing written; a file already there stays as it was.
    EXPECT_EQ(write("'/nonexistent/x.xml', 2"), "t:" + raised("OSError", "GioOpenFile", RC_FILE_OPEN));
    EXPECT_EQ(write(pick("nil", "None") + ", 2"),
              "t:" + raised("OSError", "ResultsExportToFile", RC_INVALID_PARAMETER));
    // The content is kept before asking for format 7, which does not exist. The format has to be
    // checked before the file is opened, or the earlier export would be emptied by a call that
    // then fails.
    const std::string before = fileText(xml);
    EXPECT_EQ(write("'" + xml + "', 7"),
              "t:" + raised("OSError", "ResultsExportToFile", RC_INVALID_PARAMETER));
    EXPECT_EQ(fileText(xml), before);

    EXPECT_EQ(api.answer(pick("return err(m.dump, m, '/nonexistent/d.txt')",
                              "return err(m.dump, '/nonexistent/d.txt')")),
              "t:" + raised("OSError", "GioOpenFile", RC_FILE_OPEN));
    // The mapper had current results from process. A dump writes its results out instead of
    // keeping them, so afterwards there are none to ask for.
    EXPECT_EQ(api.run(pick("m:dump('" + dumped + "') return m:getCurrentResults() == nil",
                           "m.dump('" + dumped + "')\nreturn m.getCurrentResults() is None")),
              Lines{"b:1"});
    EXPECT_NE(fileText(dumped).find("S"), std::string::npos);
    EXPECT_FALSE(exists("/nonexistent"));
}

// A commit that fails at the close (the directory moved away while the dump ran) counts.
TEST_P(ApiMapperTest, AFailedCommitIsReported)
{
    TempDir dir;
    const std::string inner = dir.file("in");
    // The dump's target lies in this inner directory, so the hook can move it away while the outer
    // one stays and can still be removed at the end.
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    // The element's script renames the directory while the mapping runs, which is after the dump
    // has opened its file and before it closes it. The script is Lua in both parameter runs, since
    // the language under test is the one that calls dump.
    grammar_read_test::GrammarPtr moving = grammarOf(
        R"(<structure name="S" id="1"><scriptelement name="x" id="2"><script name="move" type="Element">)"
        R"(<source language="Lua">os.rename(')" +
        inner + "', '" + dir.file("moved") + R"(') return 1</source></script></scriptelement></structure>)");
    api.global("g3", "Grammar", moving.get());
    EXPECT_EQ(api.answer(pick("local m = tarnwick.StructureMapper(g3, a, nil)\n"
                              "return err(m.dump, m, '" +
                                  inner + "/d.txt')",
                              "return err(StructureMapper(g3, a, None).dump, '" + inner + "/d.txt')")),
              "t:" + raised("RuntimeError", "GioDestroy", RC_COMMIT_SAVE_FILE));
    // The moved directory shows that the hook really ran, so the error comes from the close and
    // not from a failed start. The finished file must not turn up in the new place either.
    EXPECT_TRUE(exists(dir.file("moved")));
    EXPECT_FALSE(exists(dir.file("moved/d.txt")));
}

// ---- Steps outside a mapping ----

TEST_P(ApiMapperTest, StepsOutsideAMappingAreRefused)
{
    // The array has 4 bytes, so 4 is the first offset refused, and the offset still reads 0 after
    // each refusal. Mapping at a given position fails on the range, since 5 lies beyond the data,
    // while mapping at the current offset fails for want of a running mapping. Python does not
    // convert -1 to an unsigned number, so it passes 2**64 - 1 to hand over the same length as
    // Lua's -1.
    EXPECT_EQ(api.run(pick("m = tarnwick.StructureMapper(g, a, l)\n"
                           "return err(m.setCurrentOffset, m, 4), m:getCurrentOffset(),"
                           " err(m.mapStructure, m, g:getStructureByName('T')),"
                           " tostring(m:mapStructureAtPosition(g:getStructureByName('T'), 5, -1)),"
                           " err(m.setCurrentOffset, m, -1), m:getCurrentOffset()",
                           "global m\n"
                           "m = StructureMapper(g, a, l)\n"
                           "return err(m.setCurrentOffset, 4), m.getCurrentOffset(),"
                           " err(m.mapStructure, g.getStructureByName('T')),"
                           " err(m.mapStructureAtPosition, g.getStructureByName('T'), 5, 2**64 - 1),"
                           " err(m.setCurrentOffset, -1), m.getCurrentOffset()")),
              pick(Lines{"t:no error", "f:0", "t:no error", "t:0", "t:no error", "f:0"},
                   Lines{"t:IndexError: StructureMapperSetCurrentOffset: Out of Range", "s:0",
                         "t:OSError: StructureMapperProcessStructure: Invalid Context",
                         "t:IndexError: StructureMapperProcessStructureAtPosition: Out of Range",
                         "t:OverflowError: in method 'StructureMapper_setCurrentOffset', argument 2 of type "
                         "'unsigned long long'",
                         "s:0"}));
    // Both languages must leave these messages. For Lua they are the only sign of why a step was
    // refused, as the script itself saw no error.
    EXPECT_TRUE(logged(log, "Can't set current offset '4' - length is only '4'"));
    EXPECT_TRUE(logged(log, "Trying to map structure at position '5' with length '18446744073709551615' - "
                            "exceeds file length '4'"));
    // Within the data the offset moves.
    EXPECT_EQ(api.answer(pick("m:setCurrentOffset(3) return m:getCurrentOffset()",
                              "global m\nm.setCurrentOffset(3)\nreturn m.getCurrentOffset()")),
              pick("f:3", "s:3"));
}

TEST_P(ApiMapperTest, ArgumentChecks)
{
    // Three kinds of bad call: one argument too many, nil for the object, and an object of another
    // class. Both languages count the object in the number of arguments, so one extra value makes
    // 2. Nil gets through the type check and reaches the engine, whose refusal is visible in
    // Python alone.
    EXPECT_EQ(
        api.run(pick("local r = tarnwick.Results()\n"
                     "local m = tarnwick.StructureMapper(g, a, nil)\n"
                     "return err(r.getRootResult, r, 1), err(m.process, nil), err(r.getRootResult, m)",
                     "r = Results()\n"
                     "return err(r.getRootResult, 1), err(StructureMapper.process, None),"
                     " err(Results.getRootResult, StructureMapper(g, a, None))")),
        pick(Lines{"t:Error in Results::getRootResult expected 1..1 args, got 2", "t:no error",
                   "t:Error in Results_getRootResult (arg 1), expected 'Results *' got "
                   "'StructureMapper *'"},
             Lines{"t:TypeError: Results.getRootResult() takes 1 positional argument but 2 were given",
                   "t:OSError: StructureMapperProcessFile: Invalid Parameter",
                   "t:TypeError: in method 'Results_getRootResult', argument 1 of type 'struct Results *'"}));
}

API_TEST_LANGUAGES(ApiMapperTest);

// ---- Hooks of mapped grammars calling back into the mapper ----

// A grammar whose "S" holds a byte, then the element under test, then a byte, with what else it needs
// before; "T" holds one byte. Mapped over counting bytes by a mapper made in C++ (engines of their own), with
// a log that keeps every message.
struct HookMapping : mapping_test::Mapping {
    // The element under test stands after the one-byte "first", so it begins at byte 1, and "last"
    // shows where the mapper went on after it. It should use id 3, the number left free here. Byte
    // n of the data holds n, so a value in the results tells which byte was read.
    HookMapping(const std::string& element, const std::string& before = "", size_t bytes = 16)
        : mapping_test::Mapping(
              before + R"(<structure name="S" id="1"><binary name="first" id="2" length="1"/>)" + element +
                  R"(<binary name="last" id="4" length="1"/></structure>)"
                  R"(<structure name="T" id="5"><binary name="t" id="6" length="1"/>)"
                  R"(</structure>)",
              bytes_test::countingBytes(bytes))
    {
    }
};

// Gives the spelling that the source tag's language attribute takes. Anything other than Lua is
// taken to be Python.
const char* languageText(SCRIPT_LANGUAGE language)
{
    return language == SCRIPT_LANGUAGE_LUA ? "Lua" : "Python";
}

// The custom element "c" and, to go before the structures, its data-type script. Of length 0, the hook gets
// all that remains.
const char* const kCustomElement = R"(<custom name="c" id="3" length="1" script="id:50"/>)";
const char* const kWholeCustomElement = R"(<custom name="c" id="3" length="0" script="id:50"/>)";
// The id 50 must match the reference in the custom elements above. The hook's text goes into the
// XML as it is, so it must not contain characters that XML reserves, such as < or &; line breaks
// and indentation are kept, as Python needs them.
std::string dataTypeScript(SCRIPT_LANGUAGE language, const std::string& hook)
{
    return std::string(R"(<scripts><script name="H" type="DataType" id="50"><source language=")") +
           languageText(language) + "\">" + hook + "</source></script></scripts>";
}

// Takes the same place and id as the custom element, so a grammar can hold one or the other. The
// source is inserted unescaped here too.
std::string scriptElement(SCRIPT_LANGUAGE language, const std::string& source)
{
    return std::string(
               R"(<scriptelement name="x" id="3"><script name="X" type="Element"><source language=")") +
           languageText(language) + "\">" + source + "</source></script></scriptelement>";
}

// Has no script engine of its own: the scripts under test run in the engines of the mapper that
// each test builds, so the language parameter just selects the text of the hooks.
class ApiMapperHookTest : public ::testing::TestWithParam<SCRIPT_LANGUAGE> {
protected:
    bool lua() const { return GetParam() == SCRIPT_LANGUAGE_LUA; }
    std::string pick(const std::string& luaText, const std::string& pythonText) const
    {
        return lua() ? luaText : pythonText;
    }
};

TEST_P(ApiMapperHookTest, ParseHookAnswersBytesAndBits)
{
    // The hook adds a result of 43 bits and reports the same size as 5 bytes and 3 bits, 5 * 8 + 3
    // = 43. The assertion inside it checks that the offset is 1, just after "first"; if it failed,
    // the hook would end before adding anything.
    HookMapping mapping(kCustomElement,
                        dataTypeScript(GetParam(), pick("function parseByteRange(e, v, p, l, r)\n"
                                                        "  assert(currentMapper:getCurrentOffset() == 1)\n"
                                                        "  r:addElementBits(e, 43, 0, nil)\n"
                                                        "  return 5, 3\n"
                                                        "end",
                                                        "def parseByteRange(e, v, p, l, r):\n"
                                                        "    assert currentMapper.getCurrentOffset() == 1\n"
                                                        "    r.addElementBits(e, 43, 0, None)\n"
                                                        "    return 5, 3\n")));
    ASSERT_EQ(mapping.run(), RC_SUCCESS);
    // The custom element starts at bit 8, so "last" starts at 8 + 43 = 51, which is bit 3 of byte
    // 6. Bytes 06 and 07 are 00000110 00000111, and the eight bits from there are 00110000, or 30.
    // The end lies at bit 59, with 69 of the 128 bits left over.
    EXPECT_EQ(mapping.lines(), (Lines{"S Root[0] @0", "  S S[0] @0", "    first[0] @0+8 = 00",
                                      "    c[0] @8+43 = -", "    last[0] @51+8 = 30", "    E @59+69"}))
        << testing::PrintToString(mapping.log.messages());
}

// A hook that maps the structure holding its own element ends at the mapper's limits with a logged error.
TEST_P(ApiMapperHookTest, MappingItsOwnStructureEndsWithALoggedError)
{
    // Each inner "S" starts with a one-byte "first" before its hook runs again, so the 200 bytes,
    // in place of the usual 16, leave room for deep nesting before the data runs out.
    HookMapping mapping(
        kWholeCustomElement,
        dataTypeScript(GetParam(),
                       pick("function parseByteRange(e, v, p, l, r)\n"
                            "  currentMapper:mapStructure(currentMapper:getCurrentStructure())\n"
                            "  return 1\n"
                            "end",
                            "def parseByteRange(e, v, p, l, r):\n"
                            "    currentMapper.mapStructure(currentMapper.getCurrentStructure())\n"
                            "    return 1\n")),
        200);
    // Nested hooks share the engine's globals: the inner runs must leave the outer ones a hook to finish.
    EXPECT_EQ(mapping.run(), RC_SUCCESS);
    // Which limit is met first depends on the language: the mapper's own depth, Lua's C stack or
    // Python's recursion limit. Any one of the three messages will do, and the run as a whole
    // still has to succeed.
    EXPECT_TRUE(logged(mapping.log, "Structure recursion level reached") ||
                logged(mapping.log, "C stack overflow") || logged(mapping.log, "RecursionError"))
        << testing::PrintToString(mapping.log.messages());
}

// A stop of a structure mapping: Python raises Canceled, Lua gets the length; the run then stops.
TEST_P(ApiMapperHookTest, AStoppedStructureMappingIsReportedToPython)
{
    // Whatever mapStructure does is printed, so the outcome inside the script can be read from the
    // log. "T" is one byte long, which makes the printed length 1.
    HookMapping mapping(scriptElement(
        GetParam(), pick("print('mapped ' .. tostring(currentMapper:mapStructure("
                         "currentMapper:getCurrentGrammar():getStructureByName('T')))) return 0",
                         "import tarnwick\n"
                         "try:\n"
                         "    print('mapped %d' % currentMapper.mapStructure("
                         "currentMapper.getCurrentGrammar().getStructureByName('T')))\n"
                         "except RuntimeError as e:\n"
                         "    print(str(e))\n")));
    // Cancels once something was mapped.
    const FNPROGRESS cancelLater = [](void*, StructureMapper*, const char*, double progress,
                                      bool* cancel) -> RC {
        *cancel = progress > 0;
        return RC_SUCCESS;
    };
    ASSERT_EQ(StructureMapperSetProgressCallback(mapping.mapper.get(), cancelLater, nullptr), RC_SUCCESS);
    // A cancelled run is not a failed one: the code is success, and the stop can be seen in the
    // log alone.
    ASSERT_EQ(mapping.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(mapping.log, pick("mapped 1", "StructureMapperProcessStructure: Canceled")))
        << testing::PrintToString(mapping.log.messages());
    EXPECT_TRUE(logged(mapping.log, "Structure mapping canceled"));
}

// sys.exit raises SystemExit, which left unhandled would normally end the process. Python alone
// has this case, so the test takes no language parameter.
TEST(ApiMapperHook, SysExitInAPythonHookLeavesTheHostRunning)
{
    HookMapping mapping(kCustomElement,
                        dataTypeScript(SCRIPT_LANGUAGE_PYTHON, "import sys\n"
                                                               "def parseByteRange(e, v, p, l, r):\n"
                                                               "    sys.exit(3)\n"));
    // The hook's call fails with the exit logged; the interpreter serves the next run alike.
    for (int run = 0; run < 2; run++) {
        EXPECT_EQ(mapping.run(), RC_CALL_PYTHON_METHOD) << run;
        // The log is kept across both runs, so the count goes to 1 and then 2: one message for
        // each call of the hook. A count that stayed at 1 would mean that the second run never got
        // as far as the hook.
        EXPECT_EQ(mapping_test::loggedCount(mapping.log, "PYT Python: 'SystemExit: 3'"),
                  static_cast<size_t>(run + 1));
    }
}

// A whole-file run or dump asked for from inside a run of the same mapper is refused (12); the outer run
// goes on into its own results.
TEST_P(ApiMapperHookTest, AWholeRunFromAHookIsRefused)
{
    TempDir dir;
    const std::string path = dir.file("d.txt");
    // In Lua a refused process answers nil, which the hook asserts; dump has nothing to answer, so
    // the missing file is its evidence. In Python each call gets a try of its own, so the refusal
    // of the first does not keep the second from being made, and both texts are printed to the
    // log.
    HookMapping mapping(kCustomElement,
                        dataTypeScript(GetParam(), pick("function parseByteRange(e, v, p, l, r)\n"
                                                        "  assert(currentMapper:process() == nil)\n"
                                                        "  currentMapper:dump('" +
                                                            path +
                                                            "')\n"
                                                            "  return 1\n"
                                                            "end",
                                                        "def parseByteRange(e, v, p, l, r):\n"
                                                        "    for f in (currentMapper.process,"
                                                        " lambda: currentMapper.dump('" +
                                                            path +
                                                            "')):\n"
                                                            "        try:\n"
                                                            "            f()\n"
                                                            "        except OSError as x:\n"
                                                            "            print(str(x))\n"
                                                            "    return 1\n")));
    ASSERT_EQ(mapping.run(), RC_SUCCESS) << testing::PrintToString(mapping.log.messages());
    // The hook adds no result, so "c" has no line, but the 1 it returns still moves the mapper on.
    // "last" is therefore read from byte 2, bit 16, with the value 02, and the end at bit 24
    // leaves 104 of 128 bits. Results of a nested run mixed into this list would show up as extra
    // lines.
    EXPECT_EQ(mapping.lines(), (Lines{"S Root[0] @0", "  S S[0] @0", "    first[0] @0+8 = 00",
                                      "    last[0] @16+8 = 02", "    E @24+104"}));
    EXPECT_FALSE(exists(path));
    if (!lua()) {
        // Lua gets no such messages to print, so the texts are looked for in the Python run alone.
        EXPECT_TRUE(logged(mapping.log, "StructureMapperProcessFile: Invalid Context"));
        EXPECT_TRUE(logged(mapping.log, "StructureMapperDumpFile: Invalid Context"));
    }
}

// Runs each hook test once per language and takes the names from the same helper namespace as the
// API tests. Without this, the parameterised tests of this class would have no instances to run.
INSTANTIATE_TEST_SUITE_P(Languages, ApiMapperHookTest,
                         ::testing::Values(SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON),
                         api_test::languageParamName);

} // namespace
