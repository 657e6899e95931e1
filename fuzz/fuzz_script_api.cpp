// Lua and Python programs built from the input, run as scripts of a grammar while it is mapped: a script
// element of the start structure (run once per mapping) or the script of a number inside a structure
// referenced three times (run once per repetition). The programs call every class and method of the
// `tarnwick` module on the mapping's own records (currentMapper, currentByteView, currentStructure,
// currentElement, currentValue, the grammar, results and byte array the mapper hands out) and on records they
// make, with arguments mostly of the right kind and sometimes of any kind. They also let go of what they
// hold: element and structure deletes, cut, a second process, slots that keep proxies from one run of the
// script to the next and from one mapping to the next, nil/del and the collector, and in Python `thisown`,
// `this.disown()` and the raw `delete_*` wrappers. Python statements also run on threads the script starts.
//
// The input's first byte picks the language (bit 0), the place (bit 1) and whether the mapping runs a second
// time with a new container (bit 2), so that kept result proxies outlive the container they came from; the
// following bytes pick the statements. Generated programs stay bounded: loops run at most four times,
// iterators are cut off, a program starts at most one mapping (none from the repeated number's script), and
// no statement ends the process or writes a file. Whatever the scripts do, the mapping must return and the
// host must be able to release everything (the sanitizers and LeakSanitizer look at the rest).
//
// FUZZ_SCRIPT_API_PRINT=1 prints each program and the mapping's messages (for replaying a finding);
// FUZZ_SCRIPT_API_SCRIPT=file runs the file's program instead, in the language and place the input's first
// byte picks (for cutting a finding down). FUZZ_SCRIPT_API_AVOID lists (comma-separated) known faults the
// generator steers clear of, so that a run can look past them:
//   raw-delete   Python's raw delete_* wrappers, `thisown` and `this.disown()/acquire()`
//   dangling     results and result proxies kept past a cut, a second process or their container's release
//                (no cut or process, slots emptied at each run, no container that only a temporary holds)
//   grammar-edit deletes, lengths, repeats, parents and names changed in the grammar being mapped
//   nested       mappings started from a script (process, mapStructure..., mappers made by scripts)
//   python-cycle the cycle script -> code -> engine -> globals -> element, broken by the host after mapping
// Without the variable every call is made.
#include "c/bytearray.h"
#include "c/elementscript.h"
#include "c/results.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/structuremapper.h"
#include "c/strutil.h"
#include "c/twgrammar.h"

#include "fuzz_input.h"
#include "fuzz_mapping.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr int kSlots = 4;            // v[1] .. v[4]: what statements produced, kept between runs
constexpr uint32_t kStatements = 24; // per program
constexpr uint32_t kLoopMax = 4;     // runs of a loop's body
constexpr uint32_t kIterateMax = 6;  // items taken from an iterator

enum Language { kLua, kPython };

// ---- Avoided findings ----

struct Avoid {
    bool rawDelete = false;
    bool dangling = false;
    bool grammarEdit = false;
    bool nested = false;
    bool pythonCycle = false;
};

const Avoid& avoided()
{
    static const Avoid avoid = [] {
        Avoid made;
        const char* text = getenv("FUZZ_SCRIPT_API_AVOID");
        const std::string list = text != nullptr ? "," + std::string(text) + "," : "";
        auto has = [&](const char* name) {
            return list.find("," + std::string(name) + ",") != std::string::npos;
        };
        made.rawDelete = has("raw-delete");
        made.dangling = has("dangling");
        made.grammarEdit = has("grammar-edit");
        made.nested = has("nested");
        made.pythonCycle = has("python-cycle");
        return made;
    }();
    return avoid;
}

// ---- Expressions ----
//
// Written once for both languages: '@' is a method call (':' in Lua, '.' in Python), NIL/TRUE/FALSE the
// language's words.

std::string translate(const std::string& neutral, Language language)
{
    std::string text;
    for (size_t i = 0; i < neutral.size();) {
        auto word = [&](const char* w) { return neutral.compare(i, strlen(w), w) == 0; };
        if (neutral[i] == '@') {
            text += language == kLua ? ':' : '.';
            ++i;
        } else if (word("NIL")) {
            text += language == kLua ? "nil" : "None";
            i += 3;
        } else if (word("TRUE")) {
            text += language == kLua ? "true" : "True";
            i += 4;
        } else if (word("FALSE")) {
            text += language == kLua ? "false" : "False";
            i += 5;
        } else {
            text += neutral[i++];
        }
    }
    return text;
}

// Records of each class the scripts can reach: the mapping's own first, then made ones and the slots.
// "#" stands for a small index chosen from the input.
const char* const kGrammars[] = {"currentMapper@getCurrentGrammar()",
                                 "currentStructure@getGrammar()",
                                 "o.g",
                                 "tarnwick.Grammar(NIL)",
                                 "tarnwick.Grammar(o.gm)",
                                 "currentElement@getEnclosingStructure()@getGrammar()"};
const char* const kStructures[] = {"currentStructure",
                                   "currentMapper@getCurrentStructure()",
                                   "currentMapper@getCurrentGrammar()@getStructureByIndex(#)",
                                   "currentMapper@getCurrentGrammar()@getStructureByName('T')",
                                   "currentMapper@getCurrentGrammar()@getStructureByName('S')",
                                   "currentMapper@getCurrentGrammar()@getRootNode()",
                                   "currentElement@getEnclosingStructure()",
                                   "currentStructure@getElementByName('r')@getStructure()",
                                   "o.s",
                                   "tarnwick.Structure(o.g)",
                                   "tarnwick.Structure(currentMapper@getCurrentGrammar())"};
const char* const kElements[] = {
    "currentElement",
    "currentMapper@getCurrentElement()",
    "currentMapper@getCurrentStructureElement()",
    "currentStructure@getElementByIndex(#)",
    "currentStructure@getElementByName('n')",
    "currentMapper@getCurrentGrammar()@getStructureByName('T')@getElementByIndex(0)",
    "currentMapper@getCurrentGrammar()@getStructureByName('S')@getElementByIndex(#)",
    "currentElement@getParent()",
    "o.e",
    "o.s@getElementByIndex(0)",
    "tarnwick.Element(#, 'z', TRUE)",
    "tarnwick.Element(#, NIL, FALSE)"};
const char* const kByteArrays[] = {"currentMapper@getCurrentByteArray()", "currentByteView@getByteArray()",
                                   "o.a", "tarnwick.ByteArray()"};
const char* const kByteViews[] = {"currentByteView",
                                  "currentMapper@getCurrentByteView()",
                                  "o.b",
                                  "tarnwick.ByteView(o.a)",
                                  "tarnwick.ByteView(currentMapper@getCurrentByteArray())",
                                  "currentMapper@getCurrentResults()@getLastResult()@getByteView()"};
const char* const kResultsList[] = {"currentMapper@getCurrentResults()", "o.rs", "tarnwick.Results()"};
const char* const kResultList[] = {"currentMapper@getCurrentResults()@getLastResult()",
                                   "currentMapper@getCurrentResults()@getRootResult()",
                                   "currentMapper@getCurrentResults()@getResultByName('n')",
                                   ("currentMapper@getCurrentResults()@getPrevResult("
                                    "currentMapper@getCurrentResults()@getLastResult())"),
                                   "o.r",
                                   "o.rs@getRootResult()",
                                   "tarnwick.Results()@getRootResult()",
                                   "tarnwick.Result(NIL)"};
const char* const kMappers[] = {"currentMapper", "o.mp", "tarnwick.StructureMapper(o.g, o.a, o.src)",
                                ("tarnwick.StructureMapper(currentMapper@getCurrentGrammar(), "
                                 "currentMapper@getCurrentByteArray(), NIL)")};
const char* const kValuesOf[] = {"currentValue", "o.u", "tarnwick.Value()", "currentElement@getMinValue()",
                                 "currentMapper@getCurrentResults()@getLastResult()@getValue()"};
const char* const kLogSources[] = {"currentMapper@getCurrentLogSrc()", "o.src", "tarnwick.LogSrc()"};
const char* const kLogs[] = {"o.log", "tarnwick.Log()"};
const char* const kLogDests[] = {"o.ld"};
const char* const kTexts[] = {"o.str", "tarnwick.TarnString(NIL)", "tarnwick.TarnString(o.f)"};
const char* const kFactories[] = {"o.f", "tarnwick.StringFactory()"};
const char* const kMasks[] = {"o.m", "tarnwick.Mask()",
                              "currentMapper@getCurrentResults()@getLastResult()@getMask()"};
const char* const kManagers[] = {"o.gm", "tarnwick.GrammarManager()"};
const char* const kModules[] = {"tarnwick.Tarnwick()"};

// Numbers: small ones that hit indexes, lengths and enumerations, and awkward ones ({Lua, Python}).
const char* const kSmall[] = {"0", "1", "2", "3", "4", "5", "7", "8", "9", "16", "-1", "255", "256"};
const char* const kAwkward[][2] = {
    {"0/0", "float('nan')"}, {"1/0", "float('inf')"}, {"-1/0", "float('-inf')"},
    {"1e300", "1e300"},      {"2^31", "2**31"},       {"-2^31 - 1", "-2**31 - 1"},
    {"2^63", "2**63"},       {"-2^63", "-2**63"},     {"2^64", "2**64"},
    {"2^61", "2**61"},       {"0.5", "0.5"},          {"-0.5", "-0.5"}};
const char* const kTextArgs[] = {
    "'n'",     "'x'",      "'r'",         "'t'",         "'S'",
    "'T'",     "''",       "'n * 2'",     "'remaining'", "'size * 2 + 7 + other'",
    "'n + 1'", "'%s%n%s'", "'unlimited'", "'id:5'",      "NIL"};
const char* const kEncodings[] = {"'UTF-8'", "'UTF-16'", "'ISO-8859-1'", "'ASCII'", "'bogus'", "NIL"};
const char* const kEndians[] = {"2", "3", "0", "1", "4", "99", "-1"};
// Files: nothing is written anywhere (/dev/null is no regular file and every open of it fails; the folder
// does not exist); grammars are read from the tests' data, with scripts in them.
const char* const kWritePaths[] = {"'/dev/null'", "'/nonexistent-folder/f'", "NIL"};

std::string grammarPath(InputChooser& input)
{
    static const char* const names[] = {"scripts.xml", "all-kinds.xml", "legacy-cdata.xml"};
    if (input.below(4) == 0)
        return "'/dev/null'";
    return std::string("'") + PLENWOOD_SOURCE_DIR + "/tests/c/data/grammars/" + names[input.below(3)] + "'";
}

template <size_t N> const char* pick(InputChooser& input, const char* const (&table)[N])
{
    return table[input.below(static_cast<uint32_t>(N))];
}

// The script, its language and what its generator may use.
struct Program {
    Language language;
    bool mayMap; // may start a mapping (the site runs once per mapping)
    bool mapped = false;
    std::string text;
};

std::string slot(InputChooser& input)
{
    return "v[" + std::to_string(1 + input.below(kSlots)) + "]";
}

std::string fill(const std::string& neutral, InputChooser& input)
{
    std::string text;
    for (char c : neutral) {
        if (c == '#')
            text += pick(input, kSmall);
        else
            text += c;
    }
    return text;
}

std::string anyValue(InputChooser& input, const Program& program);

// A record of the class, from the table or from a slot.
template <size_t N>
std::string record(InputChooser& input, const Program& program, const char* const (&table)[N])
{
    switch (input.below(8)) {
    case 0:
        return slot(input);
    case 1:
        return anyValue(input, program);
    default: {
        std::string chosen = pick(input, table);
        // A result of a container nobody holds: Python frees the container before the result is used.
        if (avoided().dangling && chosen.find("tarnwick.Results()@") != std::string::npos)
            chosen = "o.rs@getRootResult()";
        // A container only a temporary holds: the collector frees it under the results taken from it.
        if (avoided().dangling && chosen == "tarnwick.Results()")
            chosen = "o.rs";
        return translate(fill(chosen, input), program.language);
    }
    }
}

std::string number(InputChooser& input, const Program& program)
{
    switch (input.below(4)) {
    case 0:
        return kAwkward[input.below(sizeof kAwkward / sizeof kAwkward[0])][program.language];
    case 1: {
        int64_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits = bits << 8 | input.below(256);
        return std::to_string(bits - 0x80000000LL);
    }
    default:
        return pick(input, kSmall);
    }
}

std::string anyValue(InputChooser& input, const Program& program)
{
    const Language language = program.language;
    switch (input.below(10)) {
    case 0:
        return number(input, program);
    case 1:
        return translate(pick(input, kTextArgs), language);
    case 2:
        return translate(input.below(2) == 0 ? "TRUE" : "FALSE", language);
    case 3:
        return language == kLua ? "{}" : "[]";
    case 4:
        return language == kLua ? "function() end" : "(lambda: 0)";
    case 5:
        return language == kLua ? "io.stdout" : "object()";
    case 6:
        return "tarnwick";
    default:
        return slot(input);
    }
}

// One argument of the kind the signature letter names.
std::string argument(char kind, InputChooser& input, const Program& program)
{
    const Language language = program.language;
    if (input.below(12) == 0)
        return anyValue(input, program);
    switch (kind) {
    case 'i':
        return pick(input, kSmall);
    case 'n':
        return number(input, program);
    case 'b':
        return translate(input.below(2) == 0 ? "TRUE" : "FALSE", language);
    case 's':
        return translate(pick(input, kTextArgs), language);
    case 'c':
        return translate(pick(input, kEncodings), language);
    case 'e':
        return pick(input, kEndians);
    case 'p':
        return translate(pick(input, kWritePaths), language);
    case 'f':
        return grammarPath(input);
    case 'P': // pattern bytes: Python bytes or text; Lua has no such object, only nil and a size
        if (language == kLua)
            return "nil, " + std::string(pick(input, kSmall));
        return input.below(2) == 0 ? "b'\\x01\\x02'" : "'ab'";
    case 'H': // engine handles scripts never get: nil/None or whatever else
        return input.below(2) == 0 ? translate("NIL", language) : anyValue(input, program);
    case 'G':
        return record(input, program, kGrammars);
    case 'S':
        return record(input, program, kStructures);
    case 'E':
        return record(input, program, kElements);
    case 'A':
        return record(input, program, kByteArrays);
    case 'V':
        return record(input, program, kByteViews);
    case 'Q':
        return record(input, program, kResultsList);
    case 'R':
        return record(input, program, kResultList);
    case 'M':
        return record(input, program, kMappers);
    case 'U':
        return record(input, program, kValuesOf);
    case 'L':
        return record(input, program, kLogSources);
    case 'D':
        return record(input, program, kLogDests);
    case 'T':
        return record(input, program, kTexts);
    case 'F':
        return record(input, program, kFactories);
    case 'K':
        return record(input, program, kMasks);
    case 'N':
        return record(input, program, kManagers);
    default:
        return anyValue(input, program);
    }
}

// ---- Methods ----

enum MethodFlag : uint32_t {
    kPlain = 0,
    kMaps = 1,         // starts a mapping
    kEditsGrammar = 2, // changes the grammar model
    kReleases = 4,     // frees results that proxies may stand for
    kLuaOnly = 8,
    kPythonOnly = 16,
};

struct Method {
    char receiver; // signature letter of the class
    const char* name;
    const char* signature;
    uint32_t flags;
};

const Method kMethodTable[] = {
    // ByteArray
    {'A', "getLength", "", kPlain},
    {'A', "deleteRange", "nn", kPlain},
    {'A', "fillRange", "nnP", kPlain},
    {'A', "writeSignedInt", "nnne", kPlain},
    {'A', "writeSignedIntBits", "nnne", kPlain},
    {'A', "writeUnsignedInt", "nnne", kPlain},
    {'A', "writeUnsignedIntBits", "nnne", kPlain},
    {'A', "insertByte", "ni", kPlain},
    {'A', "replaceByte", "ni", kPlain},
    {'A', "appendFile", "p", kPlain},
    {'A', "writeToFile", "p", kPlain},
    // ByteView
    {'V', "getByteArray", "", kPlain},
    {'V', "getLength", "", kPlain},
    {'V', "findByteSequence", "nnP", kPlain},
    {'V', "readByte", "n", kPlain},
    {'V', "readSignedInt", "nne", kPlain},
    {'V', "readSignedIntBits", "nne", kPlain},
    {'V', "readUnsignedInt", "nne", kPlain},
    {'V', "readUnsignedIntBits", "nne", kPlain},
    {'V', "readString", "nnc", kPythonOnly},
    {'V', "readString", "Hnnc", kLuaOnly},
    // TarnString, Log, LogSrc
    {'T', "getEncoding", "", kPlain},
    {'O', "attachSource", "L", kPlain},
    {'O', "attachDestination", "D", kPlain},
    {'L', "logMessage", "siis", kPlain},
    {'L', "logMessageForced", "siis", kPlain},
    {'L', "logMessageHighlight", "siis", kPlain},
    // Value
    {'U', "getName", "", kPlain},
    {'U', "setName", "s", kPlain},
    {'U', "getType", "", kPlain},
    {'U', "getUnsigned", "", kPlain},
    {'U', "getUnsignedNumber", "", kPlain},
    {'U', "setUnsigned", "n", kPlain},
    {'U', "getSigned", "", kPlain},
    {'U', "setSigned", "n", kPlain},
    {'U', "getFloat", "", kPlain},
    {'U', "setFloat", "n", kPlain},
    {'U', "getString", "", kPlain},
    {'U', "setString", "s", kPlain},
    {'U', "tostring", "", kLuaOnly},
    // Structure
    {'S', "addFloatingStructure", "S", kEditsGrammar},
    {'S', "getGrammar", "", kPlain},
    {'S', "setAlignment", "i", kEditsGrammar},
    {'S', "getAlignment", "", kPlain},
    {'S', "getDescription", "", kPlain},
    {'S', "getName", "", kPlain},
    {'S', "setName", "s", kEditsGrammar},
    {'S', "getDisabled", "", kPlain},
    {'S', "setDisabled", "b", kEditsGrammar},
    {'S', "setLength", "si", kEditsGrammar},
    {'S', "setRepeatMin", "s", kEditsGrammar},
    {'S', "setRepeatMax", "s", kEditsGrammar},
    {'S', "getElementCount", "", kPlain},
    {'S', "getElementByIndex", "i", kPlain},
    {'S', "getElementByName", "s", kPlain},
    {'S', "setBuildingBlock", "S", kEditsGrammar},
    {'S', "setDefaultEncoding", "c", kEditsGrammar},
    {'S', "getDefaultEncoding", "", kPlain},
    {'S', "setDefaultEndianness", "e", kEditsGrammar},
    {'S', "setDefaultSigned", "i", kEditsGrammar},
    {'S', "setDescription", "s", kEditsGrammar},
    {'S', "setDescription", "T", kEditsGrammar},
    {'S', "setEnclosingStructure", "S", kEditsGrammar},
    {'S', "setFloating", "b", kEditsGrammar},
    {'S', "setLengthOffset", "i", kEditsGrammar},
    {'S', "setRepeatCountElement", "E", kEditsGrammar},
    {'S', "setElementOrder", "i", kEditsGrammar},
    {'S', "setParent", "Hb", kEditsGrammar},
    {'S', "appendElement", "E", kEditsGrammar},
    {'S', "insertElementAtIndex", "Ei", kEditsGrammar},
    {'S', "deleteElementAtIndex", "i", kEditsGrammar},
    // Element
    {'E', "getName", "", kPlain},
    {'E', "setName", "s", kEditsGrammar},
    {'E', "getComment", "", kPlain},
    {'E', "getDescription", "", kPlain},
    {'E', "setDescription", "s", kEditsGrammar},
    {'E', "addFixedValue", "U", kEditsGrammar},
    {'E', "getEnclosingStructure", "", kPlain},
    {'E', "getLength", "", kPlain},
    {'E', "getLengthUnit", "", kPlain},
    {'E', "setColorRgb", "nnn", kPlain},
    {'E', "setLength", "si", kEditsGrammar},
    {'E', "getType", "", kPlain},
    {'E', "mustMatch", "", kPlain},
    {'E', "setMustMatch", "b", kEditsGrammar},
    {'E', "getMinValue", "", kPlain},
    {'E', "getMaxValue", "", kPlain},
    {'E', "getParent", "", kPlain},
    {'E', "getNumberDisplayType", "", kPlain},
    {'E', "setNumberDisplayType", "i", kPlain},
    {'E', "setNumberType", "i", kEditsGrammar},
    {'E', "getNumberType", "", kPlain},
    {'E', "setEndianness", "e", kEditsGrammar},
    {'E', "getEndianness", "", kPlain},
    {'E', "setSigned", "b", kEditsGrammar},
    {'E', "isSigned", "", kPlain},
    {'E', "setAdditionalOffset", "s", kEditsGrammar},
    {'E', "getEncoding", "", kPlain},
    {'E', "setEncoding", "c", kEditsGrammar},
    {'E', "getBytesPerChar", "", kPlain},
    {'E', "getLengthType", "", kPlain},
    {'E', "getStructure", "", kPlain},
    // Mask
    {'K', "getName", "", kPlain},
    {'K', "getDescription", "", kPlain},
    {'K', "getValue", "", kPlain},
    // Grammar
    {'G', "getDescription", "", kPlain},
    {'G', "setDescription", "s", kEditsGrammar},
    {'G', "addStructure", "S", kEditsGrammar},
    {'G', "insertStructureAtIndex", "Si", kEditsGrammar},
    {'G', "deleteStructureAtIndex", "i", kEditsGrammar},
    {'G', "getRootNode", "", kPlain},
    {'G', "setStartStructure", "S", kEditsGrammar},
    {'G', "getStructureByName", "s", kPlain},
    {'G', "getStructureByIndex", "i", kPlain},
    {'G', "getStructureCount", "", kPlain},
    {'G', "setName", "s", kEditsGrammar},
    {'G', "getName", "", kPlain},
    {'G', "setUTI", "s", kPlain},
    {'G', "getUTI", "", kPlain},
    {'G', "setFileExtension", "s", kEditsGrammar},
    {'G', "getFileExtension", "", kPlain},
    {'G', "readFromFile", "f", kEditsGrammar},
    {'G', "writeToFile", "p", kPlain},
    // StructureMapper
    {'M', "mapStructure", "S", kMaps},
    {'M', "mapStructureAtPosition", "Snn", kMaps},
    {'M', "mapElementWithSize", "En", kMaps},
    {'M', "mapElementWithSizeBits", "En", kMaps},
    {'M', "setDynamicEndianness", "e", kPlain},
    {'M', "getDynamicEndianness", "", kPlain},
    {'M', "getCurrentByteArray", "", kPlain},
    {'M', "getCurrentByteView", "", kPlain},
    {'M', "getCurrentGrammar", "", kPlain},
    {'M', "getCurrentLogSrc", "", kPlain},
    {'M', "getCurrentResults", "", kPlain},
    {'M', "getCurrentStructure", "", kPlain},
    {'M', "getCurrentElement", "", kPlain},
    {'M', "getCurrentStructureElement", "", kPlain},
    {'M', "getCurrentOffset", "", kPlain},
    {'M', "setCurrentOffset", "n", kPlain},
    {'M', "getCurrentRemainingSize", "", kPlain},
    {'M', "process", "", kMaps | kReleases},
    {'M', "dump", "p", kPlain},
    // Results
    {'Q', "addStructureStart", "Snisb", kPlain},
    {'Q', "addStructureStartAtPosition", "Snis", kPlain},
    {'Q', "addStructureEnd", "n", kPlain},
    {'Q', "addElement", "EniU", kPlain},
    {'Q', "addElementBits", "EniU", kPlain},
    {'Q', "cut", "R", kReleases},
    {'Q', "getLastResult", "", kPlain},
    {'Q', "getPrevResult", "R", kPlain},
    {'Q', "getResultByName", "s", kPlain},
    {'Q', "getRootResult", "", kPlain},
    {'Q', "exportToFile", "pi", kPlain},
    // Result
    {'R', "getValue", "", kPlain},
    {'R', "getMask", "", kPlain},
    {'R', "getByteView", "", kPlain},
    {'R', "getLevel", "", kPlain},
    {'R', "getIteration", "", kPlain},
    {'R', "getStartBytePos", "", kPlain},
    {'R', "getStartBitPos", "", kPlain},
    {'R', "getByteLength", "", kPlain},
    {'R', "getBitLength", "", kPlain},
    {'R', "getName", "", kPlain},
    {'R', "getStructure", "", kPlain},
    {'R', "getElement", "", kPlain},
    {'R', "update", "U", kPlain},
    {'R', "getType", "", kPlain},
    {'R', "getStringRepresentation", "", kPythonOnly},
    {'R', "__str__", "", kLuaOnly},
};

// Module functions and constructors: {name, signature, flags}.
const Method kFunctionTable[] = {
    {0, "tarnwick.GetCurrentByteOrder", "", kPlain},
    {0, "tarnwick.QueryDataFromDouble", "Hine", kPlain},
    {0, "tarnwick.QueryDataFromSignedInt", "Hine", kPlain},
    {0, "tarnwick.QueryDataFromUnsignedInt", "Hine", kPlain},
    {0, "tarnwick.QueryDoubleFromData", "HHie", kPlain},
    {0, "tarnwick.QuerySignedIntFromData", "HHie", kPlain},
    {0, "tarnwick.QuerySignedIntFromDataBits", "HHie", kPlain},
    {0, "tarnwick.QueryUnsignedIntFromData", "HHie", kPlain},
    {0, "tarnwick.debugLog", "s", kPythonOnly},
    {0, "tarnwick.Tarnwick", "", kPlain},
    {0, "tarnwick.Value", "", kPlain},
    {0, "tarnwick.Grammar", "N", kPlain},
    {0, "tarnwick.GrammarManager", "", kPlain},
    {0, "tarnwick.Structure", "G", kPlain},
    {0, "tarnwick.Element", "isb", kPlain},
    {0, "tarnwick.Mask", "", kPlain},
    {0, "tarnwick.ByteArray", "", kPlain},
    {0, "tarnwick.ByteView", "A", kPlain},
    {0, "tarnwick.TarnString", "F", kPlain},
    {0, "tarnwick.StringFactory", "", kPlain},
    {0, "tarnwick.Log", "", kPlain},
    {0, "tarnwick.LogSrc", "", kPlain},
    {0, "tarnwick.LogDest", "p", kPlain},
    {0, "tarnwick.Results", "", kPlain},
    {0, "tarnwick.Result", "H", kPlain},
    {0, "tarnwick.StructureMapper", "GAL", kMaps},
    {0, "tarnwick.ResultsIterator", "Q", kPythonOnly},
    {0, "tarnwick.ResultIterator", "R", kPythonOnly},
    {0, "tarnwick.StructureIterator", "G", kPythonOnly},
    {0, "tarnwick.ElementIterator", "S", kPythonOnly},
    {0, "swig_type", "?", kLuaOnly},
    {0, "swig_equals", "??", kLuaOnly},
    {0, "tostring", "?", kLuaOnly},
};

// Classes by signature letter, for Python's raw wrappers (`tarnwick.Structure_getName`, `delete_Structure`).
const char* className(char letter)
{
    switch (letter) {
    case 'A':
        return "ByteArray";
    case 'V':
        return "ByteView";
    case 'T':
        return "TarnString";
    case 'O':
        return "Log";
    case 'L':
        return "LogSrc";
    case 'D':
        return "LogDest";
    case 'F':
        return "StringFactory";
    case 'U':
        return "Value";
    case 'S':
        return "Structure";
    case 'E':
        return "Element";
    case 'K':
        return "Mask";
    case 'G':
        return "Grammar";
    case 'M':
        return "StructureMapper";
    case 'Q':
        return "Results";
    case 'R':
        return "Result";
    case 'N':
        return "GrammarManager";
    default:
        return "Tarnwick";
    }
}
const char kClassLetters[] = "AVTOLDFUSEKNGMQRW";

// Whether the method's kind is left out by this program or by the avoided findings.
bool usable(const Method& method, const Program& program)
{
    const Avoid& avoid = avoided();
    if ((method.flags & kLuaOnly) != 0 && program.language != kLua)
        return false;
    if ((method.flags & kPythonOnly) != 0 && program.language != kPython)
        return false;
    if ((method.flags & kMaps) != 0 && (!program.mayMap || program.mapped || avoid.nested))
        return false;
    if ((method.flags & kEditsGrammar) != 0 && avoid.grammarEdit)
        return false;
    if ((method.flags & kReleases) != 0 && avoid.dangling)
        return false;
    return true;
}

std::string receiverOf(char letter, InputChooser& input, const Program& program)
{
    if (letter == 'O')
        return record(input, program, kLogs);
    if (letter == 'W')
        return record(input, program, kModules);
    return argument(letter, input, program);
}

std::string argumentsOf(const char* signature, InputChooser& input, const Program& program)
{
    std::string text;
    const size_t count = strlen(signature);
    // Mostly the declared count; sometimes one too few or too many.
    size_t wanted = count;
    const uint32_t change = input.below(16);
    if (change == 0 && wanted > 0)
        --wanted;
    else if (change == 1)
        ++wanted;
    for (size_t i = 0; i < wanted; ++i)
        text += (i > 0 ? ", " : "") + argument(i < count ? signature[i] : '?', input, program);
    return text;
}

// Expressions holding a mapping call count as the program's one mapping.
bool startsMapping(const std::string& text)
{
    return text.find("process(") != std::string::npos || text.find("mapStructure") != std::string::npos ||
           text.find("mapElement") != std::string::npos;
}

// ---- Statements ----

std::string methodCall(InputChooser& input, Program& program)
{
    const Method* method = &kMethodTable[input.below(sizeof kMethodTable / sizeof kMethodTable[0])];
    for (int tries = 0; tries < 4 && !usable(*method, program); ++tries)
        method = &kMethodTable[input.below(sizeof kMethodTable / sizeof kMethodTable[0])];
    if (!usable(*method, program))
        return slot(input) + " = " + translate("currentStructure@getName()", program.language);
    const std::string receiver = receiverOf(method->receiver, input, program);
    const std::string arguments = argumentsOf(method->signature, input, program);
    if (program.language == kPython && input.below(6) == 0) {
        // The raw wrapper, with a receiver of any class.
        const std::string first = input.below(2) == 0 ? receiver : anyValue(input, program);
        return slot(input) + " = tarnwick." + className(method->receiver) + "_" + method->name + "(" + first +
               (arguments.empty() ? "" : ", " + arguments) + ")";
    }
    const char* call = program.language == kLua ? ":" : ".";
    return slot(input) + " = (" + receiver + ")" + call + method->name + "(" + arguments + ")";
}

std::string functionCall(InputChooser& input, Program& program)
{
    const Method* function = &kFunctionTable[input.below(sizeof kFunctionTable / sizeof kFunctionTable[0])];
    for (int tries = 0; tries < 4 && !usable(*function, program); ++tries)
        function = &kFunctionTable[input.below(sizeof kFunctionTable / sizeof kFunctionTable[0])];
    if (!usable(*function, program))
        return slot(input) + " = tarnwick.Value()";
    return slot(input) + " = " + function->name + "(" + argumentsOf(function->signature, input, program) +
           ")";
}

// Letting go of records: the collector, slots and made objects dropped, and Python's ownership calls.
std::string release(InputChooser& input, Program& program)
{
    static const char* const made[] = {"g",  "s", "e",   "a",   "b",   "rs", "r",
                                       "mp", "u", "src", "log", "str", "m"};
    const bool python = program.language == kPython;
    const uint32_t choice = input.below(python && !avoided().rawDelete ? 8 : 4);
    switch (choice) {
    case 0:
        return python ? "gc.collect()" : "collectgarbage()";
    case 1:
        return python ? "del " + slot(input) : slot(input) + " = nil";
    case 2: {
        std::string name = pick(input, made);
        // o.r is a result of o.rs.
        if (avoided().dangling && name == "rs")
            name = "u";
        return python ? "del o." + name : "o." + name + " = nil";
    }
    case 3:
        return python ? "v.clear()" : "v = {}";
    case 4: {
        const char letter = kClassLetters[input.below(sizeof kClassLetters - 1)];
        return "tarnwick.delete_" + std::string(className(letter)) + "(" +
               receiverOf(letter, input, program) + ")";
    }
    case 5: {
        const char letter = kClassLetters[input.below(sizeof kClassLetters - 1)];
        return "(" + receiverOf(letter, input, program) +
               ").thisown = " + (input.below(2) == 0 ? "True" : "False");
    }
    case 6: {
        const char letter = kClassLetters[input.below(sizeof kClassLetters - 1)];
        return "(" + receiverOf(letter, input, program) + ").this." +
               (input.below(2) == 0 ? "disown()" : "acquire()");
    }
    default:
        return slot(input) + ".thisown = True; " + slot(input) + " = None";
    }
}

// Python: a bounded walk of one of the iterators; Lua gets a method call instead.
std::string iterate(InputChooser& input, Program& program)
{
    if (program.language == kLua)
        return methodCall(input, program);
    static const char* const iterables[] = {"currentMapper.getCurrentResults().results()",
                                            "o.rs.results()",
                                            "currentMapper.getCurrentResults().getRootResult().results()",
                                            "currentMapper.getCurrentGrammar().structures()",
                                            "currentStructure.elements()",
                                            "o.g.structures()"};
    // An iterator kept in a slot is walked on from where it stopped.
    const std::string source = input.below(3) == 0 ? slot(input) : pick(input, iterables);
    const std::string target = slot(input);
    return "for _n, _x in zip(range(" + std::to_string(kIterateMax) + "), " + source + "): " + target +
           " = _x";
}

std::string statement(InputChooser& input, Program& program)
{
    const Language language = program.language;
    switch (input.below(16)) {
    case 0:
        return release(input, program);
    case 1:
        return slot(input) + " = " + anyValue(input, program);
    case 2: // an attribute: the placeholder of every class, or the module handle
        return input.below(2) == 0
                   ? "(" + receiverOf(kClassLetters[input.below(sizeof kClassLetters - 1)], input, program) +
                         ").dummy = " + anyValue(input, program)
                   : "o.t.hScriptEngineModuleLua = " + anyValue(input, program);
    case 3:
        return functionCall(input, program);
    case 4:
        return iterate(input, program);
    case 5: // the results of the mapping, read back through a kept proxy
        return slot(input) + " = " +
               translate(language == kLua ? "(" + slot(input) + ")@getLevel()" : slot(input) + "@getLevel()",
                         language);
    default:
        return methodCall(input, program);
    }
}

// One statement wrapped so that its error is caught, at the given depth of Python indentation.
std::string guarded(const std::string& body, Language language, const std::string& indent)
{
    if (language == kLua)
        return indent + "pcall(function() " + body + " end)\n";
    return indent + "try:\n" + indent + "    " + body + "\n" + indent + "except BaseException:\n" + indent +
           "    pass\n";
}

// A statement, or a short loop of one; the program's single mapping is never repeated.
std::string step(InputChooser& input, Program& program)
{
    if (input.below(8) == 0) {
        const bool mayMap = program.mayMap;
        program.mayMap = false;
        const std::string count = std::to_string(1 + input.below(kLoopMax));
        const std::string body = statement(input, program);
        program.mayMap = mayMap;
        if (program.language == kLua)
            return "for i = 1, " + count + " do\n" + guarded(body, kLua, "  ") + "end\n";
        return "for _i in range(" + count + "):\n" + guarded(body, kPython, "    ");
    }
    if (program.language == kPython && input.below(8) == 0) {
        // On a thread of the script, joined or left to end by itself: refused, but what it drops is released.
        const bool mayMap = program.mayMap;
        program.mayMap = false;
        const std::string body = statement(input, program);
        program.mayMap = mayMap;
        return "def _on_thread():\n" + guarded(body, kPython, "    ") +
               "_thread = threading.Thread(target=_on_thread)\n_thread.start()\n" +
               (input.below(2) == 0 ? "_thread.join()\n" : "");
    }
    const std::string body = statement(input, program);
    if (startsMapping(body))
        program.mapped = true;
    return guarded(body, program.language, "");
}

// Records made once per engine and kept across runs: each in its own guard, so one refusal leaves the rest.
std::string prelude(Language language)
{
    static const char* const made[][2] = {
        {"g", "tarnwick.Grammar(NIL)"},
        {"gm", "tarnwick.GrammarManager()"},
        {"s", "tarnwick.Structure(o.g)"},
        {"add", "o.g@addStructure(o.s)"},
        {"e", "tarnwick.Element(4, 'e', TRUE)"},
        {"append", "o.s@appendElement(o.e)"},
        {"m", "tarnwick.Mask()"},
        {"a", "tarnwick.ByteArray()"},
        {"fill", "o.a@insertByte(0, 7)"},
        {"b", "tarnwick.ByteView(o.a)"},
        {"rs", "tarnwick.Results()"},
        {"r", "o.rs@addStructureStart(o.s, 0, 0, 'r', TRUE)"},
        {"u", "tarnwick.Value()"},
        {"log", "tarnwick.Log()"},
        {"src", "tarnwick.LogSrc()"},
        {"attach", "o.log@attachSource(o.src)"},
        {"f", "tarnwick.StringFactory()"},
        {"str", "tarnwick.TarnString(NIL)"},
        {"mp", "tarnwick.StructureMapper(o.g, o.a, o.src)"},
        {"ld", "tarnwick.LogDest('/dev/null')"},
        {"t", "tarnwick.Tarnwick()"},
    };
    std::string text;
    if (language == kLua) {
        text = "if o == nil then\n  o = {}\n  v = {}\n";
        for (const auto& entry : made) {
            const std::string expression = translate(entry[1], kLua);
            const bool call = strchr(entry[1], '@') != nullptr && strncmp(entry[1], "o.", 2) == 0;
            text += "  pcall(function() " +
                    (call ? expression : "o." + std::string(entry[0]) + " = " + expression) + " end)\n";
        }
        return text + "end\n";
    }
    text = "import gc\nimport threading\nimport tarnwick\ntry:\n    o\nexcept NameError:\n    class _Made:\n        pass\n    "
           "o = _Made()\n    v = {}\n";
    for (const auto& entry : made) {
        const std::string expression = translate(entry[1], kPython);
        const bool call = strchr(entry[1], '@') != nullptr && strncmp(entry[1], "o.", 2) == 0;
        text +=
            guarded(call ? expression : "o." + std::string(entry[0]) + " = " + expression, kPython, "    ");
    }
    return text;
}

std::string programText(InputChooser& input, Program& program)
{
    std::string text = prelude(program.language);
    // Slots kept from an earlier run may hold results of a container that is gone.
    if (avoided().dangling)
        text += "v = {}\n";
    for (uint32_t i = 0; i < kStatements && !input.exhausted(); ++i)
        text += step(input, program);
    return text;
}

// ---- The grammar and its mapping ----

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// "S" (the start): a number "n", the script element "x", three repetitions of "T" through "r", a string whose
// length names "n". "T": a number "t" with an element script. The
// program goes to "x" or to "t"; the other site holds a script that does nothing.
std::string grammarText(const std::string& source, Language language, bool inElement)
{
    const char* name = language == kLua ? "Lua" : "Python";
    const std::string quiet = language == kLua ? "local q = 0" : "q = 0";
    const std::string here = escaped(source);
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<ufwb version="1.12"><grammar name="G" start="S">
<structure name="S" id="1" endian="big">
<number name="n" id="2" type="integer" length="1"/>
<scriptelement name="x" id="3"><script name="X" type="Element"><source language=")") +
           name + "\">" + (inElement ? quiet : here) + R"(</source></script></scriptelement>
<structref name="r" id="4" structure="id:5" repeatmin="0" repeatmax="3"/>
<string name="s" id="6" type="fixed-length" length="n"/>
</structure>
<structure name="T" id="5"><number name="t" id="7" type="integer" length="2">
<script name="Y" type="Element"><source language=")" +
           name + "\">" + (inElement ? here : quiet) + R"(</source></script></number></structure>
</grammar></ufwb>
)";
}

// The scripts of the grammar's elements, for the host to drop their compiled code (see python-cycle).
void collectScripts(Grammar* grammar, std::vector<Script*>* scripts)
{
    int32_t count = 0;
    if (GrammarQueryNodeCount(grammar, &count) != RC_SUCCESS)
        return;
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        int32_t elements = 0;
        if (GrammarQueryNodeByIndex(grammar, i, &structure) != RC_SUCCESS || structure == nullptr ||
            StructureQueryElementCount(structure, &elements) != RC_SUCCESS)
            continue;
        for (int32_t j = 0; j < elements; ++j) {
            StructureElement* element = nullptr;
            Script* script = nullptr;
            if (StructureQueryElementByIndex(structure, j, &element) != RC_SUCCESS)
                continue;
            if (StructureElementScriptQueryScript(element, &script) == RC_SUCCESS && script != nullptr)
                scripts->push_back(script);
            script = nullptr;
            if (StructureElementQueryScript(element, &script) == RC_SUCCESS && script != nullptr)
                scripts->push_back(script);
        }
    }
}

bool showing()
{
    static const bool show = getenv("FUZZ_SCRIPT_API_PRINT") != nullptr;
    return show;
}

RC printMessage(void*, const LOG_POS*, const char* tag, const char* text, int32_t, int32_t, bool)
{
    fprintf(stderr, "log: %s %s\n", tag != nullptr ? tag : "", text != nullptr ? text : "");
    return RC_SUCCESS;
}

// Replaying a finding: the mapping's messages on stderr too.
void printLog(fuzz_mapping::QuietLog& log)
{
    static const LOGDEST_FUNCTIONS functions = {
        fuzz_mapping::createDestination, nullptr, printMessage, nullptr, nullptr, nullptr, nullptr, nullptr};
    LogDest* destination = nullptr;
    fuzz_mapping::require(LogDestCreateWithFunctions(&destination, 0, &functions, nullptr),
                          "LogDestCreateWithFunctions");
    fuzz_mapping::require(LogAttachDest(log.log, destination), "LogAttachDest");
    fuzz_mapping::require(LogDestDestroy(destination), "LogDestDestroy");
}

void mapTwice(Grammar* grammar, bool again)
{
    static const uint8_t bytes[] = {3,    0x41, 0x42, 0x43, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xff};
    ByteArray* array = nullptr;
    fuzz_mapping::require(ByteArrayCreate(&array), "ByteArrayCreate");
    fuzz_mapping::require(ByteArrayInsertBytes(array, 0, bytes, sizeof bytes), "ByteArrayInsertBytes");
    fuzz_mapping::QuietLog log;
    if (showing())
        printLog(log);
    StructureMapper* mapper = nullptr;
    fuzz_mapping::require(StructureMapperCreate(&mapper, 0, grammar, array, log.source),
                          "StructureMapperCreate");
    for (int run = 0; run < (again ? 2 : 1); ++run) {
        Results* results = nullptr;
        fuzz_mapping::require(ResultsCreate(&results), "ResultsCreate");
        bool failed = false;
        StructureMapperProcessFile(mapper, results, &failed, nullptr);
        fuzz_mapping::exportResults(results, EXPORT_RESULTS_FORMAT_XML);
        fuzz_mapping::require(ResultsDestroy(results), "ResultsDestroy");
    }
    if (avoided().pythonCycle) {
        std::vector<Script*> scripts;
        collectScripts(grammar, &scripts);
        for (Script* script : scripts)
            ScriptSetCompiledCode(script, nullptr, nullptr);
    }
    fuzz_mapping::require(StructureMapperDestroy(mapper), "StructureMapperDestroy");
    fuzz_mapping::require(ByteArrayDestroy(array), "ByteArrayDestroy");
}

// A program written by hand in place of the generated one, to cut a finding down.
std::string fileText(const char* path)
{
    std::string text;
    if (FILE* file = fopen(path, "rb")) {
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, got);
        fclose(file);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    InputChooser input(data, size);
    const uint32_t setup = input.below(8);
    Program program{(setup & 1) != 0 ? kPython : kLua, (setup & 2) == 0, false, ""};
    const bool again = (setup & 4) != 0;
    program.text = programText(input, program);
    if (const char* path = getenv("FUZZ_SCRIPT_API_SCRIPT"))
        program.text = fileText(path);
    if (showing())
        fprintf(stderr, "---- %s, in %s, mapped %s\n%s", program.language == kLua ? "Lua" : "Python",
                program.mayMap ? "x" : "t", again ? "twice" : "once", program.text.c_str());
    const std::string document = grammarText(program.text, program.language, !program.mayMap);
    Grammar* grammar = fuzz_mapping::readGrammar(document.data(), document.size());
    if (grammar == nullptr) {
        fprintf(stderr, "fuzz_script_api: the generated grammar was refused\n%s", document.c_str());
        abort();
    }
    mapTwice(grammar, again);
    fuzz_mapping::require(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    return 0;
}
