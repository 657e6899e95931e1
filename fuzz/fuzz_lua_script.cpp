// Lua programs built from the input and run in a Lua script engine: calls of the `tarnwick` module
// functions and constructors, of every method of its classes on objects of every class, reads and writes of
// object attributes, and the engine's own globals, each
// with arguments chosen among awkward numbers (NaN, infinities, 1e300, -1, 2^63, numbers from the input),
// nil, booleans, strings, tables, functions, the binding's objects, userdata it did not make, and values
// earlier statements produced, in counts right and wrong. Each statement runs in its own pcall. The host
// then calls a function of the program with an argument list chosen from the input, and converts what it
// returned.
//
// Besides the sanitizers (float-cast-overflow included, for the integer parameters), the engine's promises
// are checked: a generated program always loads and runs (its statements' errors are caught inside it), the
// state stays within its memory limit, and the engine answers a plain script afterwards.
#include "c/log.h"
#include "c/scripts.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twscript.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include "fuzz_input.h"
#include "fuzz_trace.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

#define CHECK(condition)                                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            fprintf(stderr, "fuzz_lua_script: '%s' does not hold (line %d)\n", #condition, __LINE__);        \
            abort();                                                                                         \
        }                                                                                                    \
    } while (0)

constexpr int kSlots = 4;            // v[1] .. v[4] keep what statements produced
constexpr uint32_t kStatements = 32; // per program

// Argument expressions; "v[n]" picks a slot, "#" a number made from the input.
const char* const kValues[] = {
    "0/0",
    "1/0",
    "-1/0",
    "1e300",
    "-1e300",
    "-1",
    "2^63",
    "-2^63",
    "2^64",
    "2^53 + 1",
    "0",
    "1",
    "2",
    "3",
    "4",
    "8",
    "0.5",
    "-0.5",
    "nil",
    "true",
    "false",
    "''",
    "'8'",
    "'x'",
    "'0x10'",
    "'nan'",
    "'.type'",
    "'__gc'",
    "'__index'",
    "'__newindex'",
    "'__tostring'",
    "'__eq'",
    "{}",
    "{1, 2}",
    "function() end",
    "tarnwick",
    "tarnwick.Tarnwick",
    "io.stdout",
    "coroutine.create(function() end)",
    "debug.getregistry()._KelvoraItScriptEngine",
    "t",
    "t.hScriptEngineModuleLua",
    "tarnwick.Tarnwick()",
    "currentValue",
    "o.g",
    "o.s",
    "o.e",
    "o.n",
    "o.m",
    "o.a",
    "o.b",
    "o.rs",
    "o.r",
    "o.mp",
    "o.log",
    "o.src",
    "o.str",
    "o.s:getElementByIndex(0)",
    "tarnwick.Element(tarnwick.ELEMENT_STRUCTURE, nil, false)",
    "tarnwick.Value()",
    "2^31",
    "-2^31 - 1",
    "'count * 2'",
    "'UTF-16'",
    "o.ld",
    "tarnwick.ENDIAN_TYPE_BIG",
    "tarnwick.ENDIAN_TYPE_LITTLE",
    "tarnwick.SEVERITY_ERROR",
    "'%s%n%s'",
    "'UTF-8'",
    "'ISO-8859-1'",
    "-2^61",
    "2^61",
    "v[1]",
    "v[2]",
    "v[3]",
    "v[4]",
    "#",
};

// Methods of every class, called on objects of any class. Left out: what writes files (named after the
// fuzzer's texts, in its working folder), and what frees results that borrowed objects may still stand for
// (`cut`, `process`, `dump`, and the mapper's current results, which the next run replaces): scripts are
// told not to use such objects, and nothing detects them.
const char* const kMethods[] = {
    // Structure
    "addFloatingStructure",
    "getGrammar",
    "setAlignment",
    "getAlignment",
    "getDescription",
    "getName",
    "setName",
    "getDisabled",
    "setDisabled",
    "setLength",
    "setRepeatMin",
    "setRepeatMax",
    "getElementCount",
    "getElementByIndex",
    "getElementByName",
    "setBuildingBlock",
    "setDefaultEncoding",
    "getDefaultEncoding",
    "setDefaultEndianness",
    "setDefaultSigned",
    "setDescription",
    "setEnclosingStructure",
    "setFloating",
    "setLengthOffset",
    "setRepeatCountElement",
    "setElementOrder",
    "setParent",
    "appendElement",
    "insertElementAtIndex",
    "deleteElementAtIndex",
    // Element
    "getComment",
    "addFixedValue",
    "getEnclosingStructure",
    "getLength",
    "getLengthUnit",
    "setColorRgb",
    "getType",
    "mustMatch",
    "setMustMatch",
    "getMinValue",
    "getMaxValue",
    "getParent",
    "getNumberDisplayType",
    "setNumberDisplayType",
    "setNumberType",
    "getNumberType",
    "setEndianness",
    "getEndianness",
    "setSigned",
    "isSigned",
    "setAdditionalOffset",
    "getEncoding",
    "setEncoding",
    "getBytesPerChar",
    "getLengthType",
    "getStructure",
    // Mask
    "getValue",
    // StructureMapper
    "mapStructure",
    "mapStructureAtPosition",
    "mapElementWithSize",
    "mapElementWithSizeBits",
    "setDynamicEndianness",
    "getDynamicEndianness",
    "getCurrentByteArray",
    "getCurrentByteView",
    "getCurrentGrammar",
    "getCurrentLogSrc",
    "getCurrentStructure",
    "getCurrentElement",
    "getCurrentStructureElement",
    "getCurrentOffset",
    "setCurrentOffset",
    "getCurrentRemainingSize",
    // Results and Result
    "addStructureStart",
    "addStructureStartAtPosition",
    "addStructureEnd",
    "addElement",
    "addElementBits",
    "getLastResult",
    "getPrevResult",
    "getResultByName",
    "getRootResult",
    "getMask",
    "getByteView",
    "getLevel",
    "getIteration",
    "getStartBytePos",
    "getStartBitPos",
    "getByteLength",
    "getBitLength",
    "update",
    "__str__",
    // ByteArray and ByteView
    "deleteRange",
    "fillRange",
    "writeSignedInt",
    "writeSignedIntBits",
    "writeUnsignedInt",
    "writeUnsignedIntBits",
    "insertByte",
    "replaceByte",
    "appendFile",
    "getByteArray",
    "findByteSequence",
    "readByte",
    "readSignedInt",
    "readSignedIntBits",
    "readUnsignedInt",
    "readUnsignedIntBits",
    "readString",
    // Log and LogSrc
    "attachSource",
    "attachDestination",
    "logMessage",
    "logMessageForced",
    "logMessageHighlight",
    // Grammar
    "addStructure",
    "insertStructureAtIndex",
    "deleteStructureAtIndex",
    "getRootNode",
    "setStartStructure",
    "getStructureByName",
    "getStructureByIndex",
    "getStructureCount",
    "setUTI",
    "getUTI",
    "setFileExtension",
    "getFileExtension",
    "readFromFile",
    // Value
    "getUnsigned",
    "getUnsignedNumber",
    "setUnsigned",
    "getSigned",
    "getFloat",
    "setFloat",
    "getString",
    "setString",
    "tostring",
};

// Callables taking the chosen arguments.
const char* const kCallables[] = {
    "tarnwick.GetCurrentByteOrder",
    "tarnwick.QueryDataFromDouble",
    "tarnwick.QueryDataFromSignedInt",
    "tarnwick.QueryDataFromUnsignedInt",
    "tarnwick.QueryDoubleFromData",
    "tarnwick.QuerySignedIntFromData",
    "tarnwick.QuerySignedIntFromDataBits",
    "tarnwick.QueryUnsignedIntFromData",
    "tarnwick.Tarnwick",
    "swig_type",
    "swig_equals",
    "tostring",
    "print",
    "debugLog",
    "t.hScriptEngineModuleLua",
    "currentValue.getType",
    "os.exit",
    "tarnwick.Value",
    "tarnwick.Grammar",
    "tarnwick.GrammarManager",
    "tarnwick.Structure",
    "tarnwick.Element",
    "tarnwick.Mask",
    "tarnwick.ByteArray",
    "tarnwick.ByteView",
    "tarnwick.TarnString",
    "tarnwick.StringFactory",
    "tarnwick.Log",
    "tarnwick.LogSrc",
    "tarnwick.Results",
    "tarnwick.Result",
    "tarnwick.StructureMapper",
    "logDestNull",
    "appendNull",
    "writeNull",
    "getmetatable",
    "setmetatable",
};

template <size_t N> const char* pick(InputChooser& input, const char* const (&table)[N])
{
    return table[input.below(static_cast<uint32_t>(N))];
}

std::string number(InputChooser& input)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | input.below(256);
    double value = 0;
    memcpy(&value, &bits, sizeof(value));
    if (value != value)
        return "(0/0)";
    if (value == 1.0 / 0.0 || value == -1.0 / 0.0)
        return value > 0 ? "(1/0)" : "(-1/0)";
    char text[64];
    TextFormat(text, sizeof(text), nullptr, "(%.17g)", value);
    return text;
}

std::string value(InputChooser& input)
{
    const std::string chosen = pick(input, kValues);
    return chosen == "#" ? number(input) : chosen;
}

std::string arguments(InputChooser& input)
{
    const uint32_t count = input.below(7); // 0 to 6: every function gets too few and too many
    std::string text;
    for (uint32_t i = 0; i < count; ++i)
        text += (i > 0 ? ", " : "") + value(input);
    return text;
}

std::string statement(InputChooser& input)
{
    const std::string slot = "v[" + std::to_string(1 + input.below(kSlots)) + "]";
    switch (input.below(12)) {
    case 0:
        return "t.hScriptEngineModuleLua = " + value(input);
    case 1:
        return "t.noSuchMember = " + value(input);
    case 2:
        return slot + " = t:noSuchMethod(" + arguments(input) + ")";
    case 3:
        return "t = " + value(input);
    case 4:
        return "collectgarbage()";
    case 5:
        return slot + " = " + value(input);
    case 6: // a member of the metatable a script sees, called
        return slot + " = getmetatable(" + value(input) + ")[" + value(input) + "](" + arguments(input) + ")";
    case 7:
    case 8:
    case 9: { // a method of some class on an object of any class
        const std::string object = value(input);
        std::string call = slot + " = (" + object + ")." + pick(input, kMethods) + "(" + object;
        const std::string rest = arguments(input);
        return call + (rest.empty() ? "" : ", " + rest) + ")";
    }
    default:
        return slot + " = " + pick(input, kCallables) + "(" + arguments(input) + ")";
    }
}

std::string program(InputChooser& input)
{
    // One object of each class, made once and never replaced: results borrowed from `o.rs` and the mapper
    // stay valid while they live.
    std::string text = "v = {} t = tarnwick.Tarnwick() o = {}\n"
                       "pcall(function() o.g = tarnwick.Grammar(nil) o.s = tarnwick.Structure(o.g)"
                       " o.g:addStructure(o.s) o.e = tarnwick.Element(4, 'e', true) o.s:appendElement(o.e)"
                       " o.n = tarnwick.Element(7, 'n', true) o.m = tarnwick.Mask()"
                       " o.a = tarnwick.ByteArray() o.a:insertByte(0, 7) o.b = tarnwick.ByteView(o.a)"
                       " o.rs = tarnwick.Results() o.r = o.rs:addStructureStart(o.s, 0, 0, 'r', true)"
                       " o.log = tarnwick.Log() o.src = tarnwick.LogSrc() o.log:attachSource(o.src)"
                       " o.str = tarnwick.TarnString(nil) o.mp = tarnwick.StructureMapper(o.g, o.a, o.src)"
                       " o.ld = tarnwick.LogDest('/dev/null') end)\n"
                       // File methods on any object, with the one path that writes nothing anywhere:
                       // /dev/null is no regular file, so every open of it fails.
                       "function logDestNull() return tarnwick.LogDest('/dev/null') end\n"
                       "function appendNull(x) return o.a.appendFile(x, '/dev/null') end\n"
                       "function writeNull(x) return o.a.writeToFile(x, '/dev/null') end\n";
    for (uint32_t i = 0; i < kStatements && !input.exhausted(); ++i)
        text += "pcall(function() " + statement(input) + " end)\n";
    // The host calls this one with its own arguments.
    text += "function f(...) local n = select('#', ...) pcall(function(...) " + statement(input) +
            " end, ...) return n, ... end\n";
    text += "return v[1], v[2], v[3], v[4]\n";
    return text;
}

TarnString* makeText(const char* utf8)
{
    TarnString* text = nullptr;
    CHECK(StringCreateFromUtf8String(&text, nullptr, utf8) == RC_SUCCESS);
    return text;
}

// A host call of f with arguments of every kind, the record ones of classes known and unknown.
void callFromHost(InputChooser& input, ScriptEngine* engine, Value* record, TarnString* word)
{
    ScriptArgumentList* list = nullptr;
    CHECK(ScriptArgumentListCreate(&list) == RC_SUCCESS);
    const ScriptClassEntry* entry = nullptr;
    CHECK(ScriptEngineQueryClass(engine, &entry, "Value") == RC_SUCCESS && entry != nullptr);
    const void* valueType = entry->type;
    const char* const classes[] = {"Value", "Element", "StructureElement", "Tarnwick", "TarnString"};
    const uint32_t count = input.below(6);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t kind = input.below(9);
        uint64_t argument = 0;
        uint64_t extra = 0;
        switch (kind) {
        case SCRIPT_ARGUMENT_OBJECT:
            CHECK(ScriptEngineQueryClass(engine, &entry, classes[input.below(5)]) == RC_SUCCESS);
            argument = reinterpret_cast<uint64_t>(entry);
            // The record goes only with its own class: a host handing a Value as another class would be
            // lying.
            if (entry != nullptr && entry->type == valueType && input.below(2) == 0)
                extra = reinterpret_cast<uint64_t>(record);
            break;
        case SCRIPT_ARGUMENT_STRING:
            argument = input.below(2) == 0 ? reinterpret_cast<uint64_t>(word) : 0;
            break;
        default:
            for (int b = 0; b < 8; ++b)
                argument = argument << 8 | input.below(256);
            break;
        }
        CHECK(ScriptArgumentListAdd(list, static_cast<SCRIPT_ARGUMENT_KIND>(kind), argument, extra) ==
              RC_SUCCESS);
    }
    TarnString* name = makeText("f");
    const RC rc = ScriptEngineCallMethod(engine, nullptr, name, list);
    CHECK(rc == RC_SUCCESS || rc == RC_CLASS_NOT_SET || rc == RC_INVALID_PARAMETER);
    ScriptValues* values = nullptr;
    CHECK(ScriptEngineConvertResult(engine, &values) == RC_SUCCESS);
    CHECK(StringDestroy(name) == RC_SUCCESS);
    CHECK(ScriptArgumentListDestroy(list) == RC_SUCCESS);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    InputChooser input(data, size);
    const std::string text = program(input);
    // Replaying a finding: the program it ran.
    static const bool show = getenv("FUZZ_LUA_PRINT") != nullptr;
    if (show)
        fputs(text.c_str(), stderr);

    // Output goes to a log without destinations: kept off standard output.
    Log* log = nullptr;
    LogSrc* source = nullptr;
    CHECK(LogCreate(&log) == RC_SUCCESS);
    CHECK(LogSrcCreate(&source) == RC_SUCCESS);
    CHECK(LogAttachSrc(log, source) == RC_SUCCESS);
    ScriptEngine* engine = nullptr;
    CHECK(ScriptEngineCreate(&engine, SCRIPT_ENGINE_KIND_OWN, 0, SCRIPT_LANGUAGE_LUA, source, nullptr) ==
          RC_SUCCESS);
    Value* record = nullptr;
    CHECK(ValueCreate(&record) == RC_SUCCESS);
    CHECK(ScriptEngineSetGlobalObject(engine, "currentValue", "Value", record) == RC_SUCCESS);

    Script* script = nullptr;
    CHECK(ScriptCreate(&script) == RC_SUCCESS);
    TarnString* sourceText = makeText(text.c_str());
    CHECK(ScriptSetSource(script, sourceText) == RC_SUCCESS);
    CHECK(ScriptEngineLoadScript(engine, script) == RC_SUCCESS);
    CHECK(ScriptEngineExecute(engine) == RC_SUCCESS);
    ScriptValues* values = nullptr;
    CHECK(ScriptEngineConvertResult(engine, &values) == RC_SUCCESS);
    callFromHost(input, engine, record, sourceText);
    CHECK(engine->luaMemory <= LUA_MEMORY_LIMIT);

    // The engine still answers.
    TarnString* plain = makeText("return 1");
    CHECK(ScriptSetSource(script, plain) == RC_SUCCESS);
    CHECK(ScriptEngineLoadScript(engine, script) == RC_SUCCESS);
    CHECK(ScriptEngineExecute(engine) == RC_SUCCESS);
    CHECK(ScriptEngineConvertResult(engine, &values) == RC_SUCCESS);
    CHECK(values != nullptr && values->count == 1);
    double one = 0;
    CHECK(ValueQueryNumberFloat(values->values[0], &one) == RC_SUCCESS && one == 1);

    CHECK(ScriptEngineDestroy(engine) == RC_SUCCESS);
    CHECK(ValueDestroy(record) == RC_SUCCESS);
    CHECK(ScriptDestroy(script) == RC_SUCCESS);
    CHECK(StringDestroy(plain) == RC_SUCCESS);
    CHECK(StringDestroy(sourceText) == RC_SUCCESS);
    CHECK(LogSrcDestroy(source) == RC_SUCCESS);
    CHECK(LogDestroy(log) == RC_SUCCESS);
    return 0;
}
