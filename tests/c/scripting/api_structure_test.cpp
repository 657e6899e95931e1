// The script classes Structure, Element and Mask in Lua and Python: the grammar model read and changed by
// scripts, engine refusals (raised in Python, quiet in Lua), argument checks and the held references.
#include "c/element.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/types.h"

#include "tests/c/api_fixture.h"
#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

namespace {

using api_test::ApiTest;

// Every piece starts with a grammar holding the structure `s` (named "s") and `add(kind, name)`, which
// appends a new element with defaults and answers it.
const char kLuaPrelude[] = R"(local T = tarnwick
local g = T.Grammar(nil)
local s = T.Structure(g)
g:addStructure(s)
s:setName('s')
local function add(kind, name)
  local e = T.Element(kind, name, true)
  s:appendElement(e)
  return e
end
)";

// The names g, s and add() match kLuaPrelude, so both languages of a case work on the same model.
// The text ends in a newline, so a piece appended to it starts at column zero, outside the body of
// add().
const char kPythonPrelude[] = R"(g = Grammar(None)
s = Structure(g)
g.addStructure(s)
s.setName('s')
def add(kind, name):
    e = Element(kind, name, True)
    s.appendElement(e)
    return e
)";

// One script piece written in both languages with the answers it must give. An answer carries its
// kind as a prefix: "t:" for text, "b:" for a boolean, "f:" or "s:" for a number. An error caught
// by err() comes back as text too, and err() answers "no error" when the call went through.
struct Case {
    const char* name;
    const char* lua;
    const char* python;
    // Values joined by "|"; "#" stands for the number prefix ("f:" in Lua, "s:" in Python). Python's
    // answer is the same as Lua's when null.
    const char* luaAnswer;
    // When this is null, luaAnswer serves both languages, so its numbers must be written with "#":
    // a literal "f:0" there could not match Python's "s:0". An answer given here is used for
    // Python alone and may spell "s:" out.
    const char* pythonAnswer;
};

// Each test body runs per language, and lua() tells which one is active. The helpers pick the
// matching script and expected text, so the tests state a behaviour once and spell out just the
// differences.
class ApiStructureTest : public ApiTest {
protected:
    // Puts the separator between values and not after the last: {"f:0", "f:3"} gives "f:0|f:3",
    // and no values give an empty string. A "|" inside a value is not escaped.
    std::string joined(const std::vector<std::string>& values) const
    {
        std::string text;
        for (size_t i = 0; i < values.size(); ++i)
            text += (i > 0 ? "|" : "") + values[i];
        return text;
    }

    // Turns a case's answer into the text joined() yields for the active language: "#0|#3|#4"
    // becomes "f:0|f:3|f:4" in Lua and "s:0|s:3|s:4" in Python. Every "#" is replaced, so an
    // expected text cannot hold a literal one.
    std::string expected(const Case& c) const
    {
        // The || binds tighter than the ?:, so Lua's answer is taken either when Lua runs or when
        // Python has no answer of its own.
        std::string text = lua() || c.pythonAnswer == nullptr ? c.luaAnswer : c.pythonAnswer;
        // One character grows into two, so the search goes on at + 2, just behind the inserted
        // prefix. For a trailing "#" that position is the end of the text, where find() answers
        // npos and the loop stops.
        for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + 2))
            text.replace(at, 1, lua() ? "f:" : "s:");
        return text;
    }

    // The piece after the prelude, its answers joined.
    std::string runWithPrelude(const char* luaPiece, const char* pythonPiece)
    {
        // Prelude and piece are joined into one script because the Lua prelude declares g, s, T
        // and add as locals, which a separately loaded chunk would not see.
        return joined(
            api.run(lua() ? std::string(kLuaPrelude) + luaPiece : std::string(kPythonPrelude) + pythonPiece));
    }

    // The prelude runs again for each case, so a case starts from a new grammar and an empty
    // structure and does not depend on the order of the list. EXPECT_EQ lets the remaining cases
    // run after a mismatch, and the trace names the one that failed.
    void runCases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(runWithPrelude(c.lua, c.python), expected(c));
        }
    }
};

// Indexes count from zero in Lua as well as in Python. With one element, index 0 is valid, while 1
// and -1 are refused: Lua gets nil, Python an IndexError. A lookup by an unknown name is no
// refusal, so Python gets None without an exception.
TEST_P(ApiStructureTest, ElementsByIndexNameAndAppend)
{
    // appendElement answers the new element's index: 0 in an empty structure and 3 after a, b and
    // c, when the count becomes 4. Inserting b at 0 puts it before a, and deleting at 0 brings a
    // back to the front with a count of 1. The refused edits leave the count at 0.
    runCases({
        {"index at the count and negative",
         "add(T.ELEMENT_NUMBER, 'a') return s:getElementByIndex(1) == nil, s:getElementByIndex(-1) == nil",
         "add(ELEMENT_NUMBER, 'a')\nreturn err(s.getElementByIndex, 1), err(s.getElementByIndex, -1)",
         "b:1|b:1",
         "t:IndexError: StructureQueryElementByIndex: Out of Range|"
         "t:IndexError: StructureQueryElementByIndex: Out of Range"},
        {"append answers the count before it",
         "local first = s:appendElement(T.Element(T.ELEMENT_NUMBER, 'a', true))\n"
         "add(T.ELEMENT_NUMBER, 'b') add(T.ELEMENT_NUMBER, 'c')\n"
         "return first, s:appendElement(T.Element(T.ELEMENT_NUMBER, 'd', true)), s:getElementCount()",
         "first = s.appendElement(Element(ELEMENT_NUMBER, 'a', True))\n"
         "add(ELEMENT_NUMBER, 'b')\nadd(ELEMENT_NUMBER, 'c')\n"
         "return first, s.appendElement(Element(ELEMENT_NUMBER, 'd', True)), s.getElementCount()",
         "#0|#3|#4", nullptr},
        {"unknown name answers nothing, quietly",
         "add(T.ELEMENT_NUMBER, 'a') return s:getElementByName('nope') == nil, "
         "s:getElementByName('a'):getName()",
         "add(ELEMENT_NUMBER, 'a')\nreturn err(s.getElementByName, 'nope'), s.getElementByName('nope') is "
         "None, "
         "s.getElementByName('a').getName()",
         "b:1|t:a", "t:no error|b:1|t:a"},
        {"insert before, delete at",
         "add(T.ELEMENT_NUMBER, 'a') s:insertElementAtIndex(T.Element(T.ELEMENT_BINARY, 'b', true), 0)\n"
         "local first = s:getElementByIndex(0):getName() s:deleteElementAtIndex(0)\n"
         "return first, s:getElementByIndex(0):getName(), s:getElementCount()",
         "add(ELEMENT_NUMBER, 'a')\ns.insertElementAtIndex(Element(ELEMENT_BINARY, 'b', True), 0)\n"
         "first = s.getElementByIndex(0).getName()\ns.deleteElementAtIndex(0)\n"
         "return first, s.getElementByIndex(0).getName(), s.getElementCount()",
         "t:b|t:a|#1", nullptr},
        {"refused index edits change nothing",
         "s:insertElementAtIndex(T.Element(T.ELEMENT_BINARY, 'b', true), -1) s:deleteElementAtIndex(0)\n"
         "s:appendElement(nil) return s:getElementCount()",
         "return err(s.insertElementAtIndex, Element(ELEMENT_BINARY, 'b', True), -1), "
         "err(s.deleteElementAtIndex, 0), err(s.appendElement, None), s.getElementCount()",
         "#0",
         "t:IndexError: StructureInsertElementAtIndex: Out of Range|"
         "t:IndexError: StructureDeleteElementAtIndex: Out of Range|"
         "t:OSError: StructureAppendElement: Invalid Parameter|s:0"},
        {"enclosing structure and the root's structure elements",
         "local e = add(T.ELEMENT_NUMBER, 'a') local listed = g:getRootNode():getElementByIndex(0)\n"
         "return e:getEnclosingStructure():getName(), listed:getType(), listed:getStructure():getName()",
         "e = add(ELEMENT_NUMBER, 'a')\nlisted = g.getRootNode().getElementByIndex(0)\n"
         "return e.getEnclosingStructure().getName(), listed.getType(), listed.getStructure().getName()",
         "t:s|#8|t:s", nullptr},
    });
}

// Missing texts differ by getter in Python: getComment() and an unnamed element's getName() raise,
// while getDescription() answers None. Lua gives nil for them. The raised error names
// StringQueryUTF8String, not the getter the script called.
TEST_P(ApiStructureTest, ElementTextsAndLengths)
{
    // Lengths are kept as text: 'count * 2' comes back as written, not evaluated, with the unit
    // answered separately (0 for bytes, 1 for bits). Names must be unique among siblings, for
    // elements within a structure and for structures within the grammar. A refused rename keeps
    // the earlier name, so b stays "b" and t stays "t".
    runCases({
        {"new element answers its kind and name",
         "local e = T.Element(T.ELEMENT_NUMBER, 'n', true) return e:getType(), e:getName()",
         "e = Element(ELEMENT_NUMBER, 'n', True)\nreturn e.getType(), e.getName()", "#4|t:n", nullptr},
        {"missing comment raises, missing description does not",
         "local e = add(T.ELEMENT_NUMBER, 'a') return e:getComment() == nil, e:getDescription() == nil",
         "e = add(ELEMENT_NUMBER, 'a')\nreturn err(e.getComment), err(e.getDescription), e.getDescription() "
         "is None",
         "b:1|b:1", "t:OSError: StringQueryUTF8String: Invalid Parameter|t:no error|b:1"},
        {"unnamed element", "return T.Element(T.ELEMENT_BINARY, nil, true):getName() == nil",
         "return err(Element(ELEMENT_BINARY, None, True).getName)", "b:1",
         "t:OSError: StringQueryUTF8String: Invalid Parameter"},
        {"description round trip",
         "local e = add(T.ELEMENT_NUMBER, 'a') e:setDescription('d') return e:getDescription()",
         "e = add(ELEMENT_NUMBER, 'a')\ne.setDescription('d')\nreturn e.getDescription()", "t:d", nullptr},
        {"constant length in bytes",
         "local e = add(T.ELEMENT_BINARY, 'a') e:setLength('4', T.LENGTH_BYTE) return e:getLength(), "
         "e:getLengthUnit()",
         "e = add(ELEMENT_BINARY, 'a')\ne.setLength('4', LENGTH_BYTE)\nreturn e.getLength(), "
         "e.getLengthUnit()",
         "t:4|#0", nullptr},
        {"length naming another element, in bits",
         "add(T.ELEMENT_NUMBER, 'count') local e = add(T.ELEMENT_BINARY, 'data')\n"
         "e:setLength('count * 2', T.LENGTH_BIT) return e:getLength(), e:getLengthUnit()",
         "add(ELEMENT_NUMBER, 'count')\ne = add(ELEMENT_BINARY, 'data')\n"
         "e.setLength('count * 2', LENGTH_BIT)\nreturn e.getLength(), e.getLengthUnit()",
         "t:count * 2|#1", nullptr},
        {"default length of a number", "return add(T.ELEMENT_NUMBER, 'a'):getLength()",
         "return add(ELEMENT_NUMBER, 'a').getLength()", "t:1", nullptr},
        {"sibling's name refused for an element and a structure",
         "add(T.ELEMENT_NUMBER, 'a') local b = add(T.ELEMENT_NUMBER, 'b') b:setName('a')\n"
         "local t = T.Structure(g) g:addStructure(t) t:setName('t') t:setName('s')\n"
         "return b:getName(), t:getName()",
         "add(ELEMENT_NUMBER, 'a')\nb = add(ELEMENT_NUMBER, 'b')\n"
         "t = Structure(g)\ng.addStructure(t)\nt.setName('t')\n"
         "return err(b.setName, 'a'), b.getName(), err(t.setName, 's'), t.getName()",
         "t:b|t:t",
         "t:OSError: StructureElementSetName: Invalid Context|t:b|t:OSError: StructureSetName: Invalid "
         "Context|t:t"},
    });
}

// An element without a value of its own answers its structure's current default, even one set
// after the element was appended: a turns signed and answers byte order 3. Its own setEndianness
// then takes precedence and it answers 2. Setting the sign on a does not reach its sibling b.
TEST_P(ApiStructureTest, NumbersAndStructureDefaults)
{
    // The float constant is spelled Element_NUMBER_FLOAT in Lua and NUMBER_FLOAT in Python, and
    // the string length constant differs in the same way. In the properties case, alignment 4
    // survives the refused -1. A negative alignment is an IndexError in Python, whereas a
    // structure enclosing itself is an OSError.
    runCases({
        {"signed set and unset",
         "local a = add(T.ELEMENT_NUMBER, 'a') local b = add(T.ELEMENT_NUMBER, 'b')\n"
         "a:setSigned(true) local first = a:isSigned() a:setSigned(false)\n"
         "return first, a:isSigned(), b:isSigned()",
         "a = add(ELEMENT_NUMBER, 'a')\nb = add(ELEMENT_NUMBER, 'b')\n"
         "a.setSigned(True)\nfirst = a.isSigned()\na.setSigned(False)\n"
         "return first, a.isSigned(), b.isSigned()",
         "b:1|b:0|b:0", nullptr},
        {"signedness and byte order from the structure's defaults",
         "local a = add(T.ELEMENT_NUMBER, 'a') s:setDefaultSigned(2) "
         "s:setDefaultEndianness(T.ENDIAN_LITTLE)\n"
         "local inherited = a:getEndianness() a:setEndianness(T.ENDIAN_BIG)\n"
         "return a:isSigned(), inherited, a:getEndianness()",
         "a = add(ELEMENT_NUMBER, 'a')\ns.setDefaultSigned(2)\ns.setDefaultEndianness(ENDIAN_LITTLE)\n"
         "inherited = a.getEndianness()\na.setEndianness(ENDIAN_BIG)\n"
         "return a.isSigned(), inherited, a.getEndianness()",
         "b:1|#3|#2", nullptr},
        {"display and number type",
         "local a = add(T.ELEMENT_NUMBER, 'a') a:setNumberDisplayType(T.NUMBER_DISPLAY_HEX)\n"
         "a:setNumberType(T.Element_NUMBER_FLOAT) return a:getNumberDisplayType(), a:getNumberType()",
         "a = add(ELEMENT_NUMBER, 'a')\na.setNumberDisplayType(NUMBER_DISPLAY_HEX)\n"
         "a.setNumberType(NUMBER_FLOAT)\nreturn a.getNumberDisplayType(), a.getNumberType()",
         "#3|#2", nullptr},
        {"string element: encoding, kind of length, bytes per character",
         "local e = add(T.ELEMENT_STRING, 'a') e:setEncoding('UTF-16') return e:getEncoding(), "
         "e:getBytesPerChar(), "
         "e:getLengthType() == T.Element_STRING_LENGTH_FIXED",
         "e = add(ELEMENT_STRING, 'a')\ne.setEncoding('UTF-16')\nreturn e.getEncoding(), "
         "e.getBytesPerChar(), "
         "e.getLengthType() == STRING_LENGTH_FIXED",
         "t:UTF-16|#1|b:1", nullptr},
        {"structure properties",
         "s:setAlignment(4) s:setAlignment(-1) s:setDisabled(true) s:setDefaultEncoding('UTF-8')\n"
         "return s:getAlignment(), s:getDisabled(), s:getDefaultEncoding(), "
         "s:getGrammar():getStructureCount(), "
         "s:getDescription() == nil",
         "s.setAlignment(4)\nrefused = err(s.setAlignment, "
         "-1)\ns.setDisabled(True)\ns.setDefaultEncoding('UTF-8')\n"
         "return s.getAlignment(), s.getDisabled(), s.getDefaultEncoding(), "
         "s.getGrammar().getStructureCount(), "
         "s.getDescription() is None, refused",
         "#4|b:1|t:UTF-8|#1|b:1",
         "s:4|b:1|t:UTF-8|s:1|b:1|t:IndexError: StructureSetAlignment: Out of Range"},
        {"structure as its own enclosing structure", "s:setEnclosingStructure(s) return s:getName()",
         "return err(s.setEnclosingStructure, s), s.getName()", "t:s",
         "t:OSError: StructureSetEnclosingStructure: Invalid Parameter|t:s"},
    });
}

// Kind-specific methods on another kind reach the engine: setters are refused (Python raises, named after
// the setter; Lua answers nothing), getters answer as at the end of an element's parent chain.
TEST_P(ApiStructureTest, KindSpecificMethodsOnOtherKinds)
{
    // The call is written in Python's spelling and shared by both languages. The operation is the
    // engine function named in Python's message and is compared letter for letter, so its spelling
    // has to follow the engine's.
    struct Setter {
        const char* kind;
        const char* call;
        const char* operation;
    };
    // Enumeration arguments are plain numbers here because the call text goes into both scripts
    // unchanged, and Lua would need its constants qualified with tarnwick.
    const Setter setters[] = {
        {"ELEMENT_STRING", "setSigned(True)", "StructureElementNumberSetSigned"},
        {"ELEMENT_STRING", "setNumberDisplayType(3)", "StructureElementNumberSetDisplay"},
        {"ELEMENT_STRING", "setNumberType(2)", "StructureElementNumberSetType"},
        {"ELEMENT_BINARY", "setEndianness(3)", "StructureElementNumberSetEndianess"},
        {"ELEMENT_NUMBER", "setEncoding('UTF-8')", "StructureElementStringSetEncoding"},
        {"ELEMENT_NUMBER", "setAdditionalOffset('4')", "StructureElementOffsetSetAdditionalOffset"},
    };
    for (const Setter& setter : setters) {
        SCOPED_TRACE(setter.call);
        std::string call = setter.call;
        if (lua()) {
            // Lua would read True as an undefined global, which is nil, and the call would no
            // longer pass a boolean. This is the one call in the table whose literal differs
            // between the languages.
            if (call == "setSigned(True)")
                call = "setSigned(true)";
            // select('#', ...) counts the values the setter returns, so 0 means nothing at all,
            // whereas a returned nil would count as 1. answer() compares the first value of the
            // script; the getters behind it show that the element can still be used after the
            // refusal.
            EXPECT_EQ(api.answer(std::string("local e = tarnwick.Element(tarnwick.") + setter.kind +
                                 ", 'e', true)\nreturn select('#', e:" + call +
                                 "), e:getType(), e:isSigned()"),
                      "f:0");
        } else {
            // The lambda delays the call until err() makes it, so the exception is caught and
            // comes back as text instead of ending the script.
            EXPECT_EQ(api.answer(std::string("e = Element(") + setter.kind +
                                 ", 'e', True)\nreturn err(lambda: e." + call + ")"),
                      std::string("t:OSError: ") + setter.operation + ": Invalid Context");
        }
    }
    // The setSigned refusal leaves the string element as it was.
    EXPECT_EQ(joined(api.run(
                  pick("local e = tarnwick.Element(tarnwick.ELEMENT_STRING, 's', true) e:setSigned(true)\n"
                       "return e:getType(), e:isSigned(), e:getName()",
                       "e = Element(ELEMENT_STRING, 's', True)\nerr(e.setSigned, True)\n"
                       "return e.getType(), e.isSigned(), e.getName()"))),
              pick("f:7|b:0|t:s", "s:7|b:0|t:s"));
    // Getters for another kind answer neutral values instead of failing: 0 for display, number
    // type and length type, 1 byte per character, no structure and unsigned. The element belongs
    // to no structure, so there is no default to inherit. The Python calls are not wrapped in
    // err(), so a raised error would fail the test.
    EXPECT_EQ(joined(api.run(pick("local e = tarnwick.Element(tarnwick.ELEMENT_BINARY, 'b', true)\n"
                                  "return e:getNumberDisplayType(), e:getNumberType(), e:getBytesPerChar(), "
                                  "e:getLengthType(), e:getStructure() == nil, e:isSigned()",
                                  "e = Element(ELEMENT_BINARY, 'b', True)\n"
                                  "return e.getNumberDisplayType(), e.getNumberType(), e.getBytesPerChar(), "
                                  "e.getLengthType(), e.getStructure() is None, e.isSigned()"))),
              pick("f:0|f:0|f:1|f:0|b:1|b:0", "s:0|s:0|s:1|s:0|b:1|b:0"));
}

// setDescription has two forms, one for text and one for a TarnString, and the argument's type
// selects between them. An argument that fits neither is rejected with a message listing both.
TEST_P(ApiStructureTest, DescriptionTakesTextOrString)
{
    // Lua accepts the number 5 as the text "5", so its case needs a table to match no form. Python
    // does not convert numbers, so 5 is enough there. nil and None do match a form and clear the
    // description. The two messages differ in their first line, and both end in a newline.
    runCases({
        {"text, number as text, nil clears; other kinds match no form",
         "s:setDescription('d') local a = s:getDescription() s:setDescription(5) local b = "
         "s:getDescription()\n"
         "s:setDescription(nil) return a, b, s:getDescription() == nil, err(function() s:setDescription({}) "
         "end)",
         "s.setDescription('d')\na = s.getDescription()\ns.setDescription(None)\n"
         "return a, s.getDescription() is None, err(s.setDescription, 5)",
         "t:d|t:5|b:1|t:Wrong arguments for overloaded function 'Structure_setDescription'\n"
         "  Possible C/C++ prototypes are:\n"
         "    Structure::setDescription(char const *)\n"
         "    Structure::setDescription(TarnString *)\n",
         "t:d|b:1|t:TypeError: Wrong number or type of arguments for overloaded function "
         "'Structure_setDescription'.\n"
         "  Possible C/C++ prototypes are:\n"
         "    Structure::setDescription(char const *)\n"
         "    Structure::setDescription(TarnString *)\n"},
    });
}

// setParent takes a raw HSTRUCTURE, not a Structure proxy. A proxy fails the argument check before
// the engine is reached, while nil or None passes as a null handle and means no parent.
TEST_P(ApiStructureTest, ParentIsAHandleOfItsOwn)
{
    EXPECT_EQ(
        runWithPrelude("return err(function() s:setParent(nil, false) end), "
                       "err(function() s:setParent(s, false) end)",
                       "return err(s.setParent, None, False), err(s.setParent, s, False)"),
        pick("t:no error|t:Error in Structure_setParent (arg 2), expected "
             "'HSTRUCTURE' got 'Structure *'",
             "t:no error|t:TypeError: in method 'Structure_setParent', argument 2 of type 'HSTRUCTURE'"));
    if (lua())
        return; // Lua scripts have no source of structure handles.
    // Created before the script runs so that the lines traced during it are captured.
    bytes_test::TraceLines trace;
    // elements().hStructure supplies the handle. With the second argument True, s receives the
    // parent's elements, so it counts one element named x without an append of its own. Passing
    // its own handle is refused. The empty Lua piece is never run because of the return above.
    EXPECT_EQ(runWithPrelude("", "p = Structure(g)\ng.addStructure(p)\np.setName('p')\n"
                                 "p.appendElement(Element(ELEMENT_NUMBER, 'x', True))\n"
                                 "s.setParent(p.elements().hStructure, True)\n"
                                 "own = err(s.setParent, s.elements().hStructure, False)\n"
                                 "return s.getElementCount(), s.getElementByIndex(0).getName(), own"),
              "s:1|t:x|t:OSError: StructureSetParent: Invalid Parameter");
    // The raised error says only Invalid Parameter; the reason is found in the trace.
    EXPECT_TRUE(trace.contains("Not allowed to set structure as its own parent"));
}

// Setters without a script getter, checked in the model a test hands in.
TEST_P(ApiStructureTest, SettersReachTheModel)
{
    // The model is built through the C interface and handed to the script as globals. Script and
    // test then work on the same objects, and the test can query properties that the script
    // classes only set.
    grammar_test::GrammarPtr grammar = grammar_test::newGrammar();
    grammar_test::StructurePtr structure = grammar_test::newStructure(grammar.get(), "host");
    grammar_test::StructurePtr other = grammar_test::newStructure(grammar.get(), "other");
    // ASSERT stops the test here, since the later checks mean nothing if the model could not be
    // put together.
    ASSERT_EQ(GrammarAddNode(grammar.get(), structure.get()), RC_SUCCESS);
    ASSERT_EQ(GrammarAddNode(grammar.get(), other.get()), RC_SUCCESS);
    grammar_test::ElementPtr count = grammar_test::newBinary("count", 1);
    // The element must be in the structure before the script runs: setRepeatMax('count') refers to
    // it by name and setRepeatCountElement(c) by object.
    ASSERT_EQ(StructureAppendElement(structure.get(), count.get(), nullptr), RC_SUCCESS);
    api.global("s", "Structure", structure.get());
    api.global("o", "Structure", other.get());
    api.global("c", "Element", count.get());

    // The script sets everything first, and the queries below check the result. Only the first
    // returned value, mustMatch, is compared; the other getters are merely called. Python wraps
    // the refused offset -1 in err() because it would raise and skip the remaining setters. It
    // also gets ordinary colour numbers, since 0/0 raises there while Lua yields NaN.
    EXPECT_EQ(api.answer(pick(
                  "s:setRepeatMin('2') s:setRepeatMax('count') s:setLength('8', tarnwick.LENGTH_BIT)\n"
                  "s:setLengthOffset(3) s:setLengthOffset(-1) s:setElementOrder(2) s:setFloating(true)\n"
                  "s:setBuildingBlock(o) s:addFloatingStructure(o) s:setRepeatCountElement(c)\n"
                  "c:setMustMatch(true) c:addFixedValue(tarnwick.Value()) c:setColorRgb(0.5, 1e300, 0/0)\n"
                  "return c:mustMatch(), c:getMinValue(), c:getMaxValue(), c:getParent()",
                  "s.setRepeatMin('2')\ns.setRepeatMax('count')\ns.setLength('8', LENGTH_BIT)\n"
                  "s.setLengthOffset(3)\nerr(s.setLengthOffset, -1)\ns.setElementOrder(2)\n"
                  "s.setFloating(True)\ns.setBuildingBlock(o)\ns.addFloatingStructure(o)\n"
                  "s.setRepeatCountElement(c)\nc.setMustMatch(True)\nc.addFixedValue(Value())\n"
                  "c.setColorRgb(0.5, 1.0, 0.25)\n"
                  "return c.mustMatch(), c.getMinValue(), c.getMaxValue(), c.getParent()")),
              "b:1");

    int64_t value = 0;
    TarnString* text = nullptr;
    // A repeat bound can be a number or an expression, each with its own output, and outputs that
    // are not wanted are passed as null. '2' is read here as a number, while 'count' below is read
    // as text.
    EXPECT_EQ(StructureQueryRepeatMin(structure.get(), &value, nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(StructureQueryRepeatMax(structure.get(), nullptr, &text, nullptr), RC_SUCCESS);
    EXPECT_EQ(owned_test::utf8Of(text), "count");
    // This and the outputs below start with a value other than the expected one, so a query that
    // reports success without writing its result is noticed.
    LENGTH_UNIT unit = LENGTH_BYTE;
    EXPECT_EQ(StructureQueryLength(structure.get(), &value, nullptr, nullptr, &unit), RC_SUCCESS);
    EXPECT_EQ(value, 8);
    EXPECT_EQ(unit, LENGTH_BIT);
    uint32_t offset = 0;
    EXPECT_EQ(StructureQueryLengthOffset(structure.get(), &offset), RC_SUCCESS);
    // The refused -1 left the earlier offset of 3 in place.
    EXPECT_EQ(offset, 3u);
    ORDER_TYPE order = ORDER_FIXED;
    EXPECT_EQ(StructureQueryOrder(structure.get(), &order), RC_SUCCESS);
    EXPECT_EQ(order, ORDER_VARIABLE);
    bool floating = false;
    EXPECT_EQ(StructureQueryFloating(structure.get(), &floating), RC_SUCCESS);
    EXPECT_TRUE(floating);
    Structure* block = nullptr;
    EXPECT_EQ(StructureQueryBuildingBlock(structure.get(), &block), RC_SUCCESS);
    // Compares pointers: the structure refers to the very object the script was given, not to a
    // copy of it.
    EXPECT_EQ(block, other.get());
    int32_t floatingCount = 0;
    EXPECT_EQ(StructureQueryFloatingStructureCount(structure.get(), &floatingCount), RC_SUCCESS);
    EXPECT_EQ(floatingCount, 1);
    StructureElement* repeatCount = nullptr;
    EXPECT_EQ(StructureQueryRepeatCountElement(structure.get(), &repeatCount), RC_SUCCESS);
    EXPECT_EQ(repeatCount, count.get());
    int32_t fixedValues = 0;
    EXPECT_EQ(StructureElementQueryFixedValueCount(count.get(), &fixedValues), RC_SUCCESS);
    EXPECT_EQ(fixedValues, 1);
    // Lua's huge channel is held at the largest float, not cast out of range.
    const RGBCOLOR* color = nullptr;
    EXPECT_EQ(StructureElementQueryFillColor(count.get(), &color), RC_SUCCESS);
    ASSERT_NE(color, nullptr);
    // 0.5 and 1.0 have exact float representations, so they can be compared without a tolerance.
    // Blue is not compared, as Lua passes NaN for it and NaN is unequal even to itself.
    EXPECT_EQ(color->red, 0.5f);
    EXPECT_EQ(color->green, lua() ? FLT_MAX : 1.0f);
}

// A proxy holds its own reference to the engine object, so deleting the element from its structure
// does not invalidate a script variable that still points to it.
TEST_P(ApiStructureTest, ElementProxyKeepsItsRecord)
{
    // The collection runs after the delete, when neither the structure nor the proxy made by add()
    // keeps the element alive. Its name and type can then be read only because e holds it, while
    // the count of 0 shows that the structure really let it go.
    EXPECT_EQ(runWithPrelude(
                  "add(T.ELEMENT_NUMBER, 'a') local e = s:getElementByIndex(0) s:deleteElementAtIndex(0)\n"
                  "collectgarbage() return e:getName(), e:getType(), s:getElementCount()",
                  "import gc\nadd(ELEMENT_NUMBER, 'a')\ne = s.getElementByIndex(0)\n"
                  "s.deleteElementAtIndex(0)\ngc.collect()\n"
                  "return e.getName(), e.getType(), s.getElementCount()"),
              pick("t:a|f:4|f:0", "t:a|s:4|s:0"));
    // A structure's proxy outlives the grammar's.
    EXPECT_EQ(api.answer(pick("local s = tarnwick.Structure(tarnwick.Grammar(nil)) collectgarbage()\n"
                              "s:setName('kept') return s:getName()",
                              "import gc\ns = Structure(Grammar(None))\ngc.collect()\ns.setName('kept')\n"
                              "return s.getName()")),
              "t:kept");
}

// Covers a mask made by the test and one made by the script. An empty Mask answers None for its
// name in Python, unlike an unnamed Element, whose getName() raises.
TEST_P(ApiStructureTest, MaskAnswersNameDescriptionAndValue)
{
    Mask* mask = nullptr;
    ASSERT_EQ(MaskCreate(&mask), RC_SUCCESS);
    EXPECT_EQ(MaskSetName(mask, owned_test::text("flags").get()), RC_SUCCESS);
    owned_test::StringPtr description = owned_test::text("the flag bits");
    EXPECT_EQ(MaskSetDescription(mask, description.get()), RC_SUCCESS);
    // The largest 64-bit value shows how the languages differ. Python keeps all its digits as an
    // integer. A Lua number is a double, which rounds the value to 2^64 and prints as
    // 1.844674407371e+19.
    EXPECT_EQ(MaskSetValue(mask, UINT64_MAX), RC_SUCCESS);
    api.global("m", "Mask", mask);
    EXPECT_EQ(MaskDestroy(mask), RC_SUCCESS); // the script's proxy holds its own reference

    EXPECT_EQ(joined(api.run(pick("return m:getName(), m:getDescription(), tostring(m:getValue())",
                                  "return m.getName(), m.getDescription(), str(m.getValue())"))),
              pick("t:flags|t:the flag bits|t:1.844674407371e+19",
                   "t:flags|t:the flag bits|t:18446744073709551615"));
    EXPECT_EQ(
        joined(api.run(pick(
            "local n = tarnwick.Mask() return n:getName() == nil, n:getDescription() == nil, n:getValue()",
            "n = Mask()\nreturn n.getName() is None, n.getDescription() is None, n.getValue()"))),
        pick("b:1|b:1|f:0", "b:1|b:1|s:0"));
}

// These calls fail in the binding's checks of argument count and type, before an engine function
// runs, so the messages name the script method and the argument's position instead of an engine
// error.
TEST_P(ApiStructureTest, ArgumentErrors)
{
    struct ArgumentCase {
        const char* lua;
        const char* python;
        const char* luaError;
        const char* pythonError;
    };
    // The object itself counts as argument 1, so s:getName(1) has two and the first real parameter
    // is reported as arg 2. Calling with a dot in Lua passes no object, hence "got 0". Numbers are
    // not taken as booleans, not even 0 and 1. Python's 2**31 is one more than the largest 32-bit
    // int, 2147483647, so it overflows instead of being a wrong type.
    const ArgumentCase cases[] = {
        {"s:getName(1)", "s.getName(1)", "Error in Structure::getName expected 1..1 args, got 2",
         "TypeError: Structure.getName() takes 1 positional argument but 2 were given"},
        {"tarnwick.Mask().getValue()", "Mask.getValue()", "Error in Mask::getValue expected 1..1 args, got 0",
         "TypeError: Mask.getValue() missing 1 required positional argument: 'self'"},
        {"s:setName({})", "s.setName(5)",
         "Error in Structure::setName (arg 2), expected 'char const *' got 'table'",
         "TypeError: in method 'Structure_setName', argument 2 of type 'char const *'"},
        {"s:setDisabled(1)", "s.setDisabled(1)",
         "Error in Structure::setDisabled (arg 2), expected 'bool' got 'number'",
         "TypeError: in method 'Structure_setDisabled', argument 2 of type 'bool'"},
        {"tarnwick.Element(tarnwick.ELEMENT_NUMBER, 'n', 0)", "Element(ELEMENT_NUMBER, 'n', 0)",
         "Error in Element::Element (arg 3), expected 'bool' got 'number'",
         "TypeError: in method 'new_Element', argument 3 of type 'bool'"},
        {"s:addFloatingStructure(tarnwick.Mask())", "s.addFloatingStructure(Mask())",
         "Error in Structure_addFloatingStructure (arg 2), expected 'Structure *' got "
         "'Mask *'",
         "TypeError: in method 'Structure_addFloatingStructure', argument 2 of type 'Structure *'"},
        {"tarnwick.Structure(tarnwick.Mask())", "Structure(Mask())",
         "Error in new_Structure (arg 1), expected 'Grammar *' got 'Mask *'",
         "TypeError: in method 'new_Structure', argument 1 of type 'Grammar *'"},
        {"s:getElementByIndex('x')", "s.getElementByIndex(2**31)",
         "Error in Structure::getElementByIndex (arg 2), expected 'int' got 'string'",
         "OverflowError: in method 'Structure_getElementByIndex', argument 2 of type 'int'"},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(lua() ? c.lua : c.python);
        const std::string call = lua() ? c.lua : c.python;
        // Both wrappers are built around the active language's call, and runWithPrelude uses the
        // one that fits. The temporary strings live until the end of this full expression, so the
        // pointers from c_str() stay valid during the run.
        EXPECT_EQ(runWithPrelude(("return err(function() return " + call + " end)").c_str(),
                                 ("return err(lambda: " + call + ")").c_str()),
                  std::string("t:") + (lua() ? c.luaError : c.pythonError));
    }
}

// Assigning to dummy checks the type but stores nothing that can be read back: after 5, 7 and -1
// the three objects still answer 0, while a text is refused.
TEST_P(ApiStructureTest, DummyAttributeIsAPlaceholder)
{
    // Assignment is a statement in Python and cannot stand in a lambda, so put() wraps it for
    // err(). Reading the name last shows that s still works after the refusal.
    EXPECT_EQ(
        runWithPrelude("local e = add(T.ELEMENT_NUMBER, 'a') local m = T.Mask()\n"
                       "s.dummy = 5 e.dummy = 7 m.dummy = -1\n"
                       "return s.dummy, e.dummy, m.dummy, err(function() s.dummy = 'x' end), s:getName()",
                       "e = add(ELEMENT_NUMBER, 'a')\nm = Mask()\ns.dummy = 5\ne.dummy = 7\nm.dummy = -1\n"
                       "def put(o, v):\n    o.dummy = v\n"
                       "return s.dummy, e.dummy, m.dummy, err(put, s, 'x'), s.getName()"),
        pick("f:0|f:0|f:0|t:Error in Structure::dummy (arg 2), expected 'int' got 'string'|t:s",
             "s:0|s:0|s:0|t:TypeError: in method 'Structure_dummy_set', argument 2 of type 'int'|t:s"));
}

// The doc strings spell out each method's signature with script type names, so changing a
// parameter's name or type in the binding changes the text expected here.
TEST_P(ApiStructureTest, PythonDocStringsAndIterator)
{
    if (lua())
        GTEST_SKIP() << "doc strings and elements() are Python's";
    EXPECT_EQ(
        joined(api.run("return Structure.getGrammar.__doc__, Structure.appendElement.__doc__, "
                       "Structure.setParent.__doc__, Structure.__init__.__doc__, Element.__init__.__doc__, "
                       "Mask.getValue.__doc__ is None")),
        "t:getGrammar(Structure self) -> Grammar|t:appendElement(Structure self, Element element) -> int|"
        "t:setParent(Structure self, HSTRUCTURE hStructureParent, bool fbFillDerivedElements)|"
        "t:__init__(Structure self, Grammar pGrammar) -> Structure|"
        "t:__init__(Element self, STRUCTURE_ELEMENT_TYPE eType, char const * p8zName, bool fbSetDefaults) -> "
        "Element|b:1");
    // setDescription is overloaded and its doc string may list several forms, so this searches for
    // the TarnString one instead of comparing the whole text.
    EXPECT_NE(api.answer("return Structure.setDescription.__doc__")
                  .find("setDescription(Structure self, TarnString "
                        "pString)"),
              std::string::npos);
    // elements() yields the elements in the order they were appended, and the loop over it ends by
    // itself after the last one.
    EXPECT_EQ(runWithPrelude("", "add(ELEMENT_NUMBER, 'a')\nadd(ELEMENT_STRING, 'b')\n"
                                 "return ','.join(e.getName() for e in s.elements())"),
              "t:a,b");
}

// A TEST_P body runs only through an instantiation. This line supplies it for the script
// languages, and lua() reads the choice back in each run.
API_TEST_LANGUAGES(ApiStructureTest);

} // namespace
