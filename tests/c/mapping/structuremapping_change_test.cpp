// Element scripts that change the grammar while it is mapped: the structure step and the element step hold
// what they keep across the script, so the change takes effect from the next step and the run goes on.
#include "c/elementstructure.h"
#include "c/results.h"
#include "c/structure.h"
#include "c/structuremapper.h"

#include "tests/c/api_fixture.h"
#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mapping_test;

using Lines = std::vector<std::string>;

class GrammarChangedWhileMapped : public ::testing::TestWithParam<SCRIPT_LANGUAGE> {
protected:
    bool lua() const { return GetParam() == SCRIPT_LANGUAGE_LUA; }
    std::string pick(const std::string& luaText, const std::string& pythonText) const
    {
        return lua() ? luaText : pythonText;
    }
    // An element's script in the test's language.
    std::string script(const std::string& luaText, const std::string& pythonText) const
    {
        return std::string(R"(<script name="X" type="Element"><source language=")") +
               (lua() ? "Lua" : "Python") + "\">" + pick(luaText, pythonText) + "</source></script>";
    }
};

// Where the latest result of the name starts, in bits; -1 when there is none.
int64_t startOf(Results* results, const char* name)
{
    Result* result = nullptr;
    EXPECT_EQ(ResultsQueryLatestByName(results, name, strlen(name), false, &result), RC_SUCCESS);
    int64_t start = -1;
    if (result != nullptr) {
        EXPECT_EQ(ResultQueryStartBits(result, &start), RC_SUCCESS);
    }
    return start;
}

std::string lengthTextOf(Structure* structure)
{
    TarnString* text = nullptr;
    EXPECT_EQ(StructureQueryLength(structure, nullptr, &text, nullptr, nullptr), RC_SUCCESS);
    return text != nullptr ? utf8Of(text) : "";
}

Bytes data()
{
    Bytes bytes(20, 0xAA);
    bytes[0] = 2;
    bytes[1] = 3;
    return bytes;
}

// The length of S waits for both numbers; the first one's script gives S a new length. The running step
// keeps the length it started with (2 + 3 bytes); the next run reads the new one (2 * 2 + 7 + 3).
TEST_P(GrammarChangedWhileMapped, ALengthSetByAnElementOfTheStructureCountsFromTheNextRun)
{
    Mapping m(R"(<structure name="T" length="remaining"><structure name="S" length="size + other">)"
              R"(<number name="size" type="integer" length="1">)" +
                  script(R"(currentMapper:getCurrentStructure():setLength("size * 2 + 7 + other", 0))",
                         R"(currentMapper.getCurrentStructure().setLength("size * 2 + 7 + other", 0))") +
                  R"(</number><number name="other" type="integer" length="1"/></structure>)"
                  R"(<binary name="tail" length="remaining"/></structure>)",
              data(), true, R"(name="G" start="T")");
    ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
    EXPECT_EQ(startOf(m.results.get(), "tail"), (2 + 3) * 8) << testing::PrintToString(m.lines());
    Structure* s = nullptr;
    Structure* t = structureNamed(m.grammar.get(), "T");
    ASSERT_NE(t, nullptr);
    StructureElement* own = nullptr;
    ASSERT_EQ(StructureQueryElementByIndex(t, 0, &own), RC_SUCCESS);
    ASSERT_EQ(StructureElementStructureQueryStructure(own, &s), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(s), "size * 2 + 7 + other");

    m.results = newResults();
    ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
    EXPECT_EQ(startOf(m.results.get(), "tail"), (2 * 2 + 7 + 3) * 8) << testing::PrintToString(m.lines());
}

// A structure reference that deletes itself on its first repetition: the step maps all three repetitions,
// and the element after it is still mapped; the next run no longer sees the reference.
TEST_P(GrammarChangedWhileMapped, AnElementDeletingItselfEndsItsStepFirst)
{
    Mapping m(R"(<structure name="R" id="1" length="1"><number name="v" type="integer" length="1"/>)"
              R"(</structure><structure name="T" id="2" length="remaining">)"
              R"(<structref name="r" id="3" structure="id:1" repeatmax="3">)" +
                  script("local s = currentMapper:getCurrentStructure()\n"
                         "for i = s:getElementCount() - 1, 0, -1 do\n"
                         "  if s:getElementByIndex(i):getName() == 'r' then s:deleteElementAtIndex(i) end\n"
                         "end",
                         "s = currentMapper.getCurrentStructure()\n"
                         "for i in reversed(range(s.getElementCount())):\n"
                         "    if s.getElementByIndex(i).getName() == 'r':\n"
                         "        s.deleteElementAtIndex(i)\n") +
                  R"(</structref><number name="after" type="integer" length="1"/></structure>)",
              data(), true, R"(name="G" start="T")");
    ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
    EXPECT_EQ(startOf(m.results.get(), "after"), 3 * 8) << testing::PrintToString(m.lines());
    EXPECT_EQ(loggedCount(m.log, "rror"), 0u) << testing::PrintToString(m.log.messages());

    m.results = newResults();
    ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
    EXPECT_EQ(startOf(m.results.get(), "v"), -1) << testing::PrintToString(m.lines());
    EXPECT_EQ(startOf(m.results.get(), "after"), 0) << testing::PrintToString(m.lines());
}

// Grammar changes from a number's script that reach what the running steps hold: the structure being
// mapped taken out of the grammar or renamed, the elements it derives from its parent deleted, its own
// element list changed, the element its length names renamed. Each run ends well and maps the number after
// the script's.
struct Change {
    const char* name;
    const char* lua;
    const char* python;
};

const Change kChanges[] = {
    {"DeleteMappedStructure",
     "local g = currentMapper:getCurrentGrammar()\n"
     "for i = g:getStructureCount() - 1, 0, -1 do\n"
     "  if g:getStructureByIndex(i):getName() == 'R' then g:deleteStructureAtIndex(i) end\n"
     "end",
     "g = currentMapper.getCurrentGrammar()\n"
     "for i in reversed(range(g.getStructureCount())):\n"
     "    if g.getStructureByIndex(i).getName() == 'R':\n"
     "        g.deleteStructureAtIndex(i)\n"},
    {"RenameMappedStructure", "currentMapper:getCurrentStructure():setName(string.rep('x', 64))",
     "currentMapper.getCurrentStructure().setName('x' * 64)"},
    {"DeleteTheParentsElements",
     "local p = currentMapper:getCurrentGrammar():getStructureByName('P')\n"
     "while p:getElementCount() > 0 do p:deleteElementAtIndex(0) end",
     "p = currentMapper.getCurrentGrammar().getStructureByName('P')\n"
     "while p.getElementCount() > 0:\n"
     "    p.deleteElementAtIndex(0)\n"},
    {"DeleteEveryElement",
     "local s = currentMapper:getCurrentStructure()\n"
     "while s:getElementCount() > 0 do s:deleteElementAtIndex(0) end",
     "s = currentMapper.getCurrentStructure()\n"
     "while s.getElementCount() > 0:\n"
     "    s.deleteElementAtIndex(0)\n"},
    {"RenameNumberLengthNames",
     "local n = currentMapper:getCurrentStructure():getElementByName('n')\n"
     "if n then n:setName('m') end",
     "n = currentMapper.getCurrentStructure().getElementByName('n')\n"
     "if n is not None:\n"
     "    n.setName('m')\n"},
};

TEST_P(GrammarChangedWhileMapped, ChangesOfWhatTheStepsHoldTakeEffectLater)
{
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        // R derives from P; its length waits for n; T maps R twice and then one number.
        Mapping m(R"(<structure name="P" id="1"><number name="v" type="integer" length="1">)" +
                      script(change.lua, change.python) +
                      R"(</number><number name="n" type="integer" length="1"/>)"
                      R"(<number name="w" type="integer" length="1"/></structure>)"
                      R"(<structure name="Q" id="2"><number name="q" type="integer" length="1"/>)"
                      R"(</structure>)"
                      R"(<structure name="R" id="3" extends="id:1" length="n" debug="yes"/>)"
                      R"(<structure name="T" id="4" length="remaining">)"
                      R"(<structref name="r" id="5" structure="id:3" repeatmax="2"/>)"
                      R"(<number name="after" type="integer" length="1"/></structure>)",
                  Bytes{1, 3, 7, 1, 3, 7, 9, 9, 9}, true, R"(name="G" start="T")");
        ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
        EXPECT_GE(startOf(m.results.get(), "after"), 8) << testing::PrintToString(m.lines());
        m.results = newResults();
        ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
        EXPECT_GE(startOf(m.results.get(), "after"), 0) << testing::PrintToString(m.lines());
    }
}

// A number's script changes a property of the number after it, which the run has already mapped once:
// the record after the change reads it with the new property, the one before kept the old.
struct PropertyChange {
    const char* name;
    const char* lua;    // on element e
    const char* python; // on element e
    const char* second; // the second record's b
};

const PropertyChange kPropertyChanges[] = {
    {"ByteOrder", "e:setEndianness(3)", "e.setEndianness(3)", "@32+16 = 65279"},
    {"Signedness", "e:setSigned(true)", "e.setSigned(True)", "@32+16 = -2"},
    {"Length", "e:setLength('1', 0)", "e.setLength('1', 0)", "@32+8 = 255"},
};

TEST_P(GrammarChangedWhileMapped, APropertyChangedByAScriptIsSeenByTheElementsMappedAfterIt)
{
    for (const PropertyChange& change : kPropertyChanges) {
        SCOPED_TRACE(change.name);
        Mapping m(
            R"(<structure name="S" length="remaining" endian="big" signed="no">)"
            R"(<structure name="Record" repeatmax="2"><number name="a" type="integer" length="1">)" +
                script(std::string("if currentValue:getUnsigned() == 1 then\n"
                                   "  local e = currentMapper:getCurrentStructure():getElementByName('b')\n"
                                   "  ") +
                           change.lua + "\nend",
                       std::string("if currentValue.getUnsigned() == 1:\n"
                                   "    e = currentMapper.getCurrentStructure().getElementByName('b')\n"
                                   "    ") +
                           change.python + "\n") +
                R"(</number><number name="b" type="integer" length="2"/></structure></structure>)",
            Bytes{0, 0xFF, 0xFE, 1, 0xFF, 0xFE, 0xAA, 0xAA});
        ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
        std::vector<std::string> values;
        for (const std::string& line : m.lines()) {
            const size_t at = line.find("b[0] ");
            if (at != std::string::npos)
                values.push_back(line.substr(at + 5));
        }
        ASSERT_EQ(values.size(), 2u) << testing::PrintToString(m.lines());
        EXPECT_EQ(values[0], "@8+16 = 65534");
        EXPECT_EQ(values[1], change.second) << testing::PrintToString(m.log.messages());
    }
}

API_TEST_LANGUAGES(GrammarChangedWhileMapped);

} // namespace
