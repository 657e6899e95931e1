// Element scripts that change the grammar while it is mapped. The grammar is fixed: structures with lengths
// waiting for their numbers, a parent, repeated structure references, a nested structure, an offset and a
// script element. The input chooses, for each of its script slots, the language (Lua or Python) and a few
// calls from a table of grammar changes (lengths, deleting elements and structures, renames, parents, new
// elements, repeat counts...) with their arguments; the rest of the input is the file mapped. Every mapping
// must end, and every record must be released (LeakSanitizer), whatever the scripts did to the grammar.
#include "c/testing.h"

#include "fuzz_mapping.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace {

// One grammar change in both languages. In the texts, "@" stands for the call's argument (0..255);
// `s` is the structure being mapped, `g` the grammar, `T` the module.
struct Call {
    const char* lua;
    const char* python;
};

const Call kCalls[] = {
    {"s:setLength(({'n * 2 + 7 + w', 'remaining', 'k', '3', 'n', 'prev.n', '0'})[@ % 7 + 1], 0)",
     "s.setLength(['n * 2 + 7 + w', 'remaining', 'k', '3', 'n', 'prev.n', '0'][@ % 7], 0)"},
    {"s:deleteElementAtIndex(@ % math.max(s:getElementCount(), 1))",
     "s.deleteElementAtIndex(@ % max(s.getElementCount(), 1))"},
    {"g:deleteStructureAtIndex(@ % math.max(g:getStructureCount(), 1))",
     "g.deleteStructureAtIndex(@ % max(g.getStructureCount(), 1))"},
    {"s:setName(({'P', 'Q', 'R', 'T', 'N', 'renamed'})[@ % 6 + 1])",
     "s.setName(['P', 'Q', 'R', 'T', 'N', 'renamed'][@ % 6])"},
    {"s:getElementByIndex(@ % math.max(s:getElementCount(), 1)):setName(({'n', 'k', 'w', 'x'})[@ % 4 + 1])",
     "s.getElementByIndex(@ % max(s.getElementCount(), 1)).setName(['n', 'k', 'w', 'x'][@ % 4])"},
    {"s:setParent(g:getStructureByIndex(@ % math.max(g:getStructureCount(), 1)), @ % 2 == 0)",
     "s.setParent(g.getStructureByIndex(@ % max(g.getStructureCount(), 1)), @ % 2 == 0)"},
    {"s:appendElement(T.Element(({T.ELEMENT_NUMBER, T.ELEMENT_BINARY, T.ELEMENT_STRING})[@ % 3 + 1], 'new', "
     "true))",
     "s.appendElement(T.Element([T.ELEMENT_NUMBER, T.ELEMENT_BINARY, T.ELEMENT_STRING][@ % 3], 'new', "
     "True))"},
    {"s:insertElementAtIndex(T.Element(T.ELEMENT_NUMBER, 'n', true), @ % (s:getElementCount() + 1))",
     "s.insertElementAtIndex(T.Element(T.ELEMENT_NUMBER, 'n', True), @ % (s.getElementCount() + 1))"},
    {"s:setRepeatMax(({'0', '1', '3', 'unlimited', 'n'})[@ % 5 + 1])",
     "s.setRepeatMax(['0', '1', '3', 'unlimited', 'n'][@ % 5])"},
    {"s:setRepeatMin(({'0', '1', '2', 'n'})[@ % 4 + 1])", "s.setRepeatMin(['0', '1', '2', 'n'][@ % 4])"},
    {"currentMapper:getCurrentElement():setLength(({'1', '0', 'n', 'remaining'})[@ % 4 + 1], @ % 2)",
     "currentMapper.getCurrentElement().setLength(['1', '0', 'n', 'remaining'][@ % 4], @ % 2)"},
    {"g:addStructure(T.Structure(g))", "g.addStructure(T.Structure(g))"},
    {"s:setDisabled(@ % 2 == 0)", "s.setDisabled(@ % 2 == 0)"},
    {"g:getStructureByIndex(@ % math.max(g:getStructureCount(), 1)):addFloatingStructure(s)",
     "g.getStructureByIndex(@ % max(g.getStructureCount(), 1)).addFloatingStructure(s)"},
    {"s:setBuildingBlock(g:getStructureByIndex(@ % math.max(g:getStructureCount(), 1)))",
     "s.setBuildingBlock(g.getStructureByIndex(@ % max(g.getStructureCount(), 1)))"},
    {"s:setRepeatCountElement(s:getElementByIndex(@ % math.max(s:getElementCount(), 1)))",
     "s.setRepeatCountElement(s.getElementByIndex(@ % max(s.getElementCount(), 1)))"},
    {"s:setElementOrder(@ % 2)", "s.setElementOrder(@ % 2)"},
    {"s:setLengthOffset(@ % 4)", "s.setLengthOffset(@ % 4)"},
    {"g:insertStructureAtIndex(s, 0)", "g.insertStructureAtIndex(s, 0)"},
    {"currentMapper:getCurrentElement():setMustMatch(@ % 2 == 0)",
     "currentMapper.getCurrentElement().setMustMatch(@ % 2 == 0)"},
};
constexpr size_t kCallCount = sizeof kCalls / sizeof kCalls[0];

// The grammar; "{0}".."{7}" are the script slots.
const char kGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ufwb version="1.12">
<grammar name="G" start="id:4">
<structure name="P" id="1" length="n + 1">
  <number name="n" type="integer" length="1">{0}</number>
  <binary name="b" length="n">{1}</binary>
  <number name="w" type="integer" length="1" repeatmax="3">{2}</number>
</structure>
<structure name="Q" id="2" repeatmax="2">
  <number name="q" type="integer" length="1">{3}</number>
</structure>
<structure name="R" id="3" extends="id:1" length="n * 2 + 1" repeatmin="0" repeatmax="2"/>
<structure name="T" id="4" length="remaining">
  <structref name="r" id="5" structure="id:3" repeatmax="3">{4}</structref>
  <structure name="N" id="6" length="k">
    <number name="k" type="integer" length="1">{5}</number>
    <structref name="nq" id="7" structure="id:2"/>
  </structure>
  <offset name="o" id="8" length="1" references="id:2">{6}</offset>
  {7}
  <number name="after" type="integer" length="1" repeatmax="unlimited"/>
</structure>
</grammar>
</ufwb>
)";
constexpr int kSlots = 8;
constexpr int kMostCalls = 3;

void replaceAll(std::string* text, const std::string& from, const std::string& to)
{
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// Reads the input from the front: one byte at a time, 0 past its end.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// A slot's script: a byte for the language and the number of calls, then two bytes per call. Each call
// runs on its own, so a refused one leaves the next to run.
std::string scriptFor(Reader* input, int slot)
{
    const uint8_t head = input->next();
    const int calls = head % (kMostCalls + 1);
    if (calls == 0)
        return "";
    const bool lua = (head & 0x80) == 0;
    std::string source = lua ? "local T = tarnwick\n"
                               "local g = currentMapper:getCurrentGrammar()\n"
                               "local s = currentMapper:getCurrentStructure()\n"
                             : "import tarnwick as T\n"
                               "g = currentMapper.getCurrentGrammar()\n"
                               "s = currentMapper.getCurrentStructure()\n";
    for (int i = 0; i < calls; i++) {
        const Call& call = kCalls[input->next() % kCallCount];
        std::string text = lua ? call.lua : call.python;
        replaceAll(&text, "@", std::to_string(input->next()));
        source += lua ? "pcall(function() " + text + " end)\n"
                      : "try:\n    " + text + "\nexcept Exception:\n    pass\n";
    }
    // A script element answers the bits it mapped.
    if (slot == kSlots - 1)
        source += "return 8\n";
    const std::string script = std::string("<script name=\"X\" type=\"Element\"><source language=\"") +
                               (lua ? "Lua" : "Python") + "\">" + source + "</source></script>";
    if (slot == kSlots - 1)
        return "<scriptelement name=\"se\" id=\"9\">" + script + "</scriptelement>";
    return script;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    StructureMapperAllowScripts(true);
    Reader input{data, size};
    std::string document = kGrammar;
    for (int slot = 0; slot < kSlots; slot++)
        replaceAll(&document, "{" + std::to_string(slot) + "}", scriptFor(&input, slot));
    Grammar* grammar = fuzz_mapping::readGrammar(document.data(), document.size());
    if (grammar == nullptr)
        return 0;
    // The rest is the file, at most 512 bytes; a few small numbers when the input has none left.
    std::vector<uint8_t> file(data + input.at, data + size);
    if (file.size() > 512)
        file.resize(512);
    if (file.empty())
        file = {2, 1, 1, 3, 2, 1, 2, 4, 1, 0, 9, 9};
    fuzz_mapping::mapAndExport(grammar, file.data(), file.size(), (size & 1) != 0);
    fuzz_mapping::require(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    return 0;
}
