// The map operations of the kinds that hand mapping to scripts or to another grammar: custom elements (a
// data-type script's parse hook), script elements (a script's answer) and grammar references (a nested
// mapper over the grammar found); a custom element's value written back through its fill hook.
#include "c/bytearray.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementkind.h"
#include "c/elementscript.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/results.h"
#include "c/structuremapper.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/log_fixture.h"
#include "tests/c/results_fixture.h"
#include "tests/c/script_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using bytes_test::ObservedArray;
using Lines = std::vector<std::string>;

using ManagerPtr = Owned<GrammarManager, GrammarManagerDestroy>;
using MapperPtr = Owned<StructureMapper, StructureMapperDestroy>;

// What one Map call handed back.
struct Mapped {
    // The defaults stand for a call that hands back nothing, so a field that a map leaves
    // unwritten keeps its default and shows up in the comparisons.
    RC rc = RC_SUCCESS;
    // Bits. It starts at -1 because 0 is a length some maps really answer, as the grammar
    // reference that finds nothing does.
    int64_t length = -1;
    bool exceeded = false;
    bool result = false;
    // Whether a value came back at all. The value itself is gone by the time the test sees this
    // struct, because mapWith destroys it.
    bool value = false;
};

// Calls one map operation directly and turns its four out parameters into a Mapped. The caller
// picks the operation: Mapping::map takes it from the kind's descriptor, while the test of
// grammars that refer to each other passes StructureElementGrammarRefMap itself.
Mapped mapWith(FN_STRUCTURE_ELEMENT_READ_VALUE map, StructureMapper* mapper, StructureElement* element,
               uint64_t position, int64_t remaining)
{
    Mapped out;
    // Must start as null, since a map that makes no value may leave it as it is and the null check
    // below decides what is destroyed.
    Value* value = nullptr;
    out.rc = map(mapper, element, position, remaining, &value, &out.length, &out.exceeded, &out.result);
    // Noted before the value is destroyed, because the pointer must not be used afterwards.
    out.value = value != nullptr;
    if (value != nullptr) {
        EXPECT_EQ(ValueDestroy(value), RC_SUCCESS);
    }
    return out;
}

// A grammar with one structure that holds the elements under test, a byte array and a mapper over both that
// logs to a message recorder.
struct Mapping {
    // Declared first and therefore destroyed last, after the mapper that logs to its source. It
    // stays empty when the constructor is given another log source.
    log_test::LogMessages logs;
    GrammarPtr grammar;
    StructurePtr structure;
    // A raw pointer, so nothing frees it by itself; the destructor does so, after the mapper.
    ByteArray* array = nullptr;
    MapperPtr mapper;

    // Builds the pieces in the order they depend on each other: grammar, structure, array, then
    // the mapper over grammar and array. `bytes` is the array's size, so 16 gives the 128 bits
    // most tests pass as remaining. A manager is needed only by tests in which a grammar reference
    // looks up another grammar; `log` replaces the message recorder.
    explicit Mapping(size_t bytes, GrammarManager* manager = nullptr, LogSrc* log = nullptr)
    {
        Grammar* made = nullptr;
        EXPECT_EQ(GrammarCreate(&made, manager, true, "test", nullptr), RC_SUCCESS);
        grammar.reset(made);
        // The name "s" is part of the expected log messages, kExceeds among them, so changing it
        // here breaks those comparisons.
        structure = newStructure(made, "s");
        EXPECT_EQ(GrammarAddNode(made, structure.get()), RC_SUCCESS);
        EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        const bytes_test::Bytes data = bytes_test::countingBytes(bytes);
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, data.data(), data.size()), RC_SUCCESS);
        StructureMapper* mapperMade = nullptr;
        EXPECT_EQ(StructureMapperCreate(&mapperMade, 0, made, array, log != nullptr ? log : logs.source()),
                  RC_SUCCESS);
        mapper.reset(mapperMade);
    }
    ~Mapping()
    {
        // The body of a destructor runs before the members are destroyed. Without this reset the
        // array would be destroyed while the mapper made over it still existed.
        mapper.reset();
        EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    }

    // A new element of the kind in the structure, borrowed.
    StructureElement* add(STRUCTURE_ELEMENT_TYPE kind, const char* name, bool defaults = false)
    {
        // With `defaults` false the element starts without its kind's default settings. The
        // inheritance tests rely on this: a child that had a script of its own would not turn to
        // its parent's.
        StructureElement* element = nullptr;
        EXPECT_EQ(StructureElementCreate(&element, kind, text(name).get(), defaults), RC_SUCCESS);
        // Gives up the creator's hold when the method returns. The pointer handed out stays usable
        // because the structure holds the element from the append on, so it must not be used once
        // the Mapping is gone.
        ElementPtr held(element);
        EXPECT_EQ(StructureAppendElement(structure.get(), element, nullptr), RC_SUCCESS);
        return element;
    }

    // Looks up the element's kind in the descriptor table and calls that kind's map operation
    // directly, without the element-level StructureElementMap around it. Position and remaining
    // size are in bits.
    Mapped map(StructureElement* element, uint64_t position, int64_t remaining)
    {
        const ElementKindDescriptor* kind = nullptr;
        // Just a starting value; the query below overwrites it with the element's real type before
        // the lookup uses it.
        STRUCTURE_ELEMENT_TYPE type = ELEMENT_BINARY;
        EXPECT_EQ(StructureElementQueryType(element, &type), RC_SUCCESS);
        EXPECT_EQ(ElementKindLookup(type, &kind), RC_SUCCESS);
        return mapWith(kind->map, mapper.get(), element, position, remaining);
    }
};

script_test::ScriptPtr dataTypeScript(const std::string& source,
                                      SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_LUA)
{
    return script_test::newScript(language, SCRIPT_TYPE_DATA_TYPE, source);
}

// Adds a custom element with a Lua data-type script and a length. An empty source sets no script
// at all, which the test of parent scripts uses to make an element that has to inherit one.
StructureElement* addCustom(Mapping& mapping, const char* name, const std::string& source, int64_t length,
                            LENGTH_UNIT unit = LENGTH_BYTE)
{
    StructureElement* element = mapping.add(ELEMENT_CUSTOM, name);
    if (!source.empty()) {
        // This handle is released at the end of the block, long before the element is mapped, so
        // the element has to keep its own hold on the script.
        script_test::ScriptPtr script = dataTypeScript(source);
        EXPECT_EQ(StructureElementCustomSetScript(element, script.get()), RC_SUCCESS);
    }
    // The length is what the map falls back on when the hook returns nothing, and what it compares
    // with the remaining size before it runs a script.
    EXPECT_EQ(StructureElementSetLength(element, length, nullptr, unit), RC_SUCCESS);
    return element;
}

// Unlike addCustom this attaches no script: created with its defaults, a script element already
// carries a Script object, which is queried here and given its language and source. An element
// added without defaults has none of its own and takes its parent's.
StructureElement* addScriptElement(Mapping& mapping, const char* name, const std::string& source,
                                   SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_LUA)
{
    StructureElement* element = mapping.add(ELEMENT_SCRIPT, name, true);
    Script* script = nullptr;
    EXPECT_EQ(StructureElementScriptQueryScript(element, &script), RC_SUCCESS);
    EXPECT_EQ(ScriptSetLanguage(script, language), RC_SUCCESS);
    EXPECT_EQ(ScriptSetSource(script, text(source).get()), RC_SUCCESS);
    return element;
}

// The arguments are the length in bits, the element's name and the remaining bits, in that order.
// The structure's name is fixed to the one Mapping gives.
const char* const kExceeds =
    "CST Length '%lld' bits for element '%s' of structure 's' exceeds remaining size of '%lld' bits";

// Fills a pattern such as kExceeds. The buffer has room for that text with two 19-digit numbers
// and a short name; snprintf would cut a longer result instead of overrunning it.
std::string format(const char* pattern, long long a, const char* name, long long b)
{
    char buffer[256];
    snprintf(buffer, sizeof buffer, pattern, a, name, b);
    return buffer;
}

} // namespace

// ---- Custom elements ----

TEST(CustomElementMap, TheParseHookAnswersTheLength)
{
    // The element's length is in bytes, while position, remaining and expected are in bits, the
    // units the map itself works in.
    struct Case {
        const char* what;
        const char* hook;
        int64_t length; // bytes
        uint64_t position;
        int64_t remaining;
        int64_t expected;
        bool exceeded;
    };
    // A parseByteRange answer counts bytes, with an optional second number for extra bits: 5 gives
    // 40, and 5, 3 gives 5 * 8 + 3 = 43. A parseBitRange answer is taken as bits, so 12 stays 12.
    // The rows that return l and p show what the hook is passed: the 56 remaining bits for an
    // element of length 0, and position 24. In the last row 2^61 + 1 bytes are 2^64 + 8 bits,
    // which would wrap to 8 and seem to fit.
    const Case cases[] = {
        {"bytes", "function parseByteRange(e, v, p, l, r) return 5 end", 10, 0, 128, 40, false},
        {"bytes and bits", "function parseByteRange(e, v, p, l, r) return 5, 3 end", 10, 0, 128, 43, false},
        {"the bit hook", "function parseBitRange(e, v, p, l, r) return 12 end", 10, 0, 128, 12, false},
        {"no answer: the element's length", "function parseByteRange(e, v, p, l, r) end", 10, 0, 128, 80,
         false},
        {"length 0: the whole range", "function parseBitRange(e, v, p, l, r) return l end", 0, 8, 56, 56,
         false},
        {"the range starts at the position", "function parseBitRange(e, v, p, l, r) return p end", 4, 24, 104,
         24, false},
        // Times 8 would wrap: past the signed range the answer is more than remains.
        {"2^61 + 1 bytes", "function parseByteRange(e, v, p, l, r) return 2305843009213693953 end", 4, 0, 128,
         INT64_MAX, true},
    };
    for (const Case& c : cases) {
        // A new Mapping for each row starts with an empty log, so the message check at the end
        // sees this row's messages alone.
        Mapping mapping(16);
        StructureElement* element = addCustom(mapping, "c", c.hook, c.length);
        const Mapped mapped = mapping.map(element, c.position, c.remaining);
        ASSERT_EQ(mapped.rc, RC_SUCCESS) << c.what;
        EXPECT_EQ(mapped.length, c.expected) << c.what;
        EXPECT_EQ(mapped.exceeded, c.exceeded) << c.what;
        // A custom element hands out no value, yet the map still asks for a result, also when the
        // length is exceeded.
        EXPECT_FALSE(mapped.value) << c.what;
        EXPECT_TRUE(mapped.result) << c.what;
        // The message quotes the capped length, so the last row expects INT64_MAX in the text and
        // not the number the script returned.
        const Lines expected = c.exceeded ? Lines{format(kExceeds, c.expected, "c", c.remaining)} : Lines{};
        EXPECT_EQ(mapping.logs.messages(), expected) << c.what;
    }
}

// Nothing remaining, or less than the element's length: no script runs.
TEST(CustomElementMap, TooLittleRemainingIsExceededWithoutRunningTheScript)
{
    // Length in bytes, the other two in bits.
    struct Case {
        int64_t length;
        int64_t remaining;
        int64_t reported;
    };
    // One byte with nothing left reports 8 bits. Length 0 with nothing left counts as exceeded
    // too, though 0 is not more than 0. Four bytes against 16 bits report 32.
    const Case cases[] = {{1, 0, 8}, {0, 0, 0}, {4, 16, 32}};
    for (const Case& c : cases) {
        Mapping mapping(16);
        // The print stands at the script's top level, so merely loading the script would add a
        // message. The comparison with exactly one line below therefore proves that nothing ran.
        StructureElement* element = addCustom(
            mapping, "c", "print('ran') function parseByteRange(e, v, p, l, r) return 1 end", c.length);
        const Mapped mapped = mapping.map(element, 0, c.remaining);
        ASSERT_EQ(mapped.rc, RC_SUCCESS);
        EXPECT_TRUE(mapped.exceeded) << c.length << " " << c.remaining;
        EXPECT_EQ(mapped.length, c.reported);
        EXPECT_EQ(mapping.logs.messages(), Lines{format(kExceeds, c.reported, "c", c.remaining)});
    }
}

// The script is looked up along the chain of parents. The child's own length is 8 bytes, or 64
// bits, so the 24 it gets can only come from the parent's hook returning 3.
TEST(CustomElementMap, WithoutItsOwnScriptTheParentsRuns)
{
    Mapping mapping(16);
    StructureElement* parent =
        addCustom(mapping, "p", "function parseByteRange(e, v, p, l, r) return 3 end", 8);
    StructureElement* child = addCustom(mapping, "c", "", 8);
    ASSERT_EQ(StructureElementSetParent(child, parent, false), RC_SUCCESS);
    const Mapped mapped = mapping.map(child, 0, 128);
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_EQ(mapped.length, 24);

    // No script up the chain at all.
    StructureElement* alone = addCustom(mapping, "alone", "", 8);
    // With no script anywhere in the chain the map still returns success. The problem is reported
    // through the exceeded flag and one log line, the only one in this test because the first map
    // logged nothing.
    const Mapped none = mapping.map(alone, 0, 128);
    ASSERT_EQ(none.rc, RC_SUCCESS);
    EXPECT_TRUE(none.exceeded);
    EXPECT_EQ(mapping.logs.messages(), Lines{"CST Script of element 'alone' of structure 's' not set"});
}

// Python returns the pair as a tuple where Lua returns two values; both are read as bytes and
// bits, 5 * 8 + 3 = 43.
TEST(CustomElementMap, APythonHookAnswersAsALuaOneDoes)
{
    Mapping mapping(16);
    // Built by hand because addCustom writes Lua scripts only.
    StructureElement* element = mapping.add(ELEMENT_CUSTOM, "c");
    script_test::ScriptPtr script =
        dataTypeScript("def parseByteRange(e, v, p, l, r):\n    return 5, 3\n", SCRIPT_LANGUAGE_PYTHON);
    ASSERT_EQ(StructureElementCustomSetScript(element, script.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetLength(element, 8, nullptr, LENGTH_BYTE), RC_SUCCESS);
    const Mapped mapped = mapping.map(element, 0, 128);
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_EQ(mapped.length, 43);
}

// Asking runs the script (its top level prints); the answer is kept until the script changes, also within
// the same second.
TEST(CustomElementIsEditable, AsksTheScriptAgainOnlyAfterItChanged)
{
    log_test::LogMessages logs;
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCreate(&made, ELEMENT_CUSTOM, text("c").get(), false), RC_SUCCESS);
    ElementPtr element(made);
    // The question is put to the element's kind data, not to the element, so the data is fetched
    // once and used for all the calls below.
    ElementKindData* data = StructureElementQueryKindData(made);
    // Starts as true so that the first answer, false for an element without a script, has to be
    // written by the call.
    bool editable = true;
    ASSERT_EQ(StructureElementCustomIsEditable(data, logs.source(), &editable), RC_SUCCESS);
    EXPECT_FALSE(editable);

    // Defining a fill hook makes the element editable; the hook is not called here. The top-level
    // print leaves one message per run, which makes the log a counter of runs.
    script_test::ScriptPtr script = dataTypeScript("print('asked') function fillByteRange(v, a, s, l) end");
    ASSERT_EQ(StructureElementCustomSetScript(made, script.get()), RC_SUCCESS);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(StructureElementCustomIsEditable(data, logs.source(), &editable), RC_SUCCESS);
        EXPECT_TRUE(editable);
    }
    // Two questions, one message: the second answer came from what was kept.
    EXPECT_EQ(logs.messages().size(), 1u);

    // The new source has no fill hook, so the answer must turn to false. The change is made on the
    // Script object, without setting it on the element again, so the element has to notice that
    // its script was changed underneath it.
    ASSERT_EQ(ScriptSetSource(script.get(), text("print('asked again')").get()), RC_SUCCESS);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(StructureElementCustomIsEditable(data, logs.source(), &editable), RC_SUCCESS);
        EXPECT_FALSE(editable);
    }
    // One run before the change and one after it, although the question was asked four times with
    // a script in place.
    EXPECT_EQ(logs.messages().size(), 2u);
}

// ---- Script elements ----

TEST(ScriptElementMap, TheScriptsAnswerIsTheLength)
{
    // Remaining and length are in bits, whereas the number a script returns counts bytes.
    struct Case {
        const char* what;
        const char* name;
        const char* source;
        SCRIPT_LANGUAGE language;
        int64_t remaining;
        int64_t length;
        bool exceeded;
        Lines messages;
    };
    // 4 gives 32 bits and 2.5 is cut to 2 bytes, 16 bits. Returning nothing means length 0 without
    // an error, while returning true marks the range as exceeded. An answer that is too large is
    // clipped, unlike a custom element's: 100 bytes are 800 bits, the length becomes the 64 that
    // remain, exceeded stays false and a message tells of it. 2^61 + 1 bytes show up in the
    // message as INT64_MAX and are clipped in the same way.
    const Case cases[] = {
        {"bytes", "s", "return 4", SCRIPT_LANGUAGE_LUA, 64, 32, false, {}},
        {"a float", "s", "return 2.5", SCRIPT_LANGUAGE_LUA, 64, 16, false, {}},
        {"true", "s", "return true", SCRIPT_LANGUAGE_LUA, 64, 0, true, {}},
        {"nothing", "s", "local x = 1", SCRIPT_LANGUAGE_LUA, 64, 0, false, {}},
        {"more than remains",
         "s",
         "return 100",
         SCRIPT_LANGUAGE_LUA,
         64,
         64,
         false,
         {"SCR Scripting element returned length '800' bits but only 64 bits available"}},
        {"2^61 + 1 bytes",
         "s",
         "return 2305843009213693953",
         SCRIPT_LANGUAGE_LUA,
         64,
         64,
         false,
         {"SCR Scripting element returned length '9223372036854775807' bits but only 64 bits available"}},
        {"an empty script",
         "s",
         "",
         SCRIPT_LANGUAGE_LUA,
         64,
         0,
         true,
         {"SCR Script of element 's' of structure 's' not set"}},
        {"no language",
         "s",
         "return 4",
         SCRIPT_LANGUAGE_UNKNOWN,
         64,
         0,
         true,
         {"SCR Scripting language of element 's' of structure 's' not set"}},
        {"a name in UTF-8",
         "\u00e9l\u00e9ment",
         "",
         SCRIPT_LANGUAGE_LUA,
         64,
         0,
         true,
         {"SCR Script of element '\u00e9l\u00e9ment' of structure 's' not set"}},
    };
    for (const Case& c : cases) {
        Mapping mapping(16);
        StructureElement* element = addScriptElement(mapping, c.name, c.source, c.language);
        const Mapped mapped = mapping.map(element, 0, c.remaining);
        ASSERT_EQ(mapped.rc, RC_SUCCESS) << c.what;
        EXPECT_EQ(mapped.length, c.length) << c.what;
        EXPECT_EQ(mapped.exceeded, c.exceeded) << c.what;
        EXPECT_FALSE(mapped.value) << c.what;
        // True in all rows, including those where the script or its language is not set and
        // exceeded is true.
        EXPECT_TRUE(mapped.result) << c.what;
        EXPECT_EQ(mapping.logs.messages(), c.messages) << c.what;
    }
}

// The script prints what it was given, and the test reads that back from the log. Position and
// remaining size reach it twice, in whole bytes and in bits; the element and the structure arrive
// as wrapped objects.
TEST(ScriptElementMap, TheScriptSeesItsPlaceAsGlobals)
{
    Mapping mapping(16);
    StructureElement* element =
        addScriptElement(mapping, "s",
                         "print(currentOffset, currentOffsetBits, remainingSize, remainingSizeBits,"
                         " swig_type(currentElement), swig_type(currentStructure)) return 1");
    const Mapped mapped = mapping.map(element, 19, 93);
    // Values that are no multiples of 8 show the rounding: bit 19 lies in byte 2, and 93 bits hold
    // 11 whole bytes.
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_EQ(mapped.length, 8);
    const Lines messages = mapping.logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    // Searches inside the message instead of comparing all of it, so text the logging puts around
    // the printed line does not matter. Lua's print separates its arguments with tabs.
    EXPECT_NE(messages[0].find("2\t19\t11\t93\tElement *\tStructure *"), std::string::npos) << messages[0];

    // What the mapper tells scripts is its own again afterwards.
    StructureElement* current = nullptr;
    // The current element is set for the duration of the script and must be null again after the
    // map.
    ASSERT_EQ(StructureMapperQueryCurrentStructureElement(mapping.mapper.get(), &current), RC_SUCCESS);
    EXPECT_EQ(current, nullptr);
}

// The child is added without defaults and so has no Script object of its own. The parent's answer
// of 3 bytes gives it 24 bits.
TEST(ScriptElementMap, WithoutItsOwnScriptTheParentsRuns)
{
    Mapping mapping(16);
    StructureElement* parent = addScriptElement(mapping, "p", "return 3");
    StructureElement* child = mapping.add(ELEMENT_SCRIPT, "c");
    ASSERT_EQ(StructureElementSetParent(child, parent, false), RC_SUCCESS);
    const Mapped mapped = mapping.map(child, 0, 64);
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_EQ(mapped.length, 24);
}

namespace {
// A log destination that renames the grammar whenever a script prints: a grammar change made while the
// script runs.
struct Renamer {
    // Set once the Mapping exists and cleared before it goes, so it does not point to a freed
    // grammar.
    Grammar* grammar = nullptr;
    int renames = 0;

    // The parameter given when the destination is created, the Renamer itself, becomes the handle
    // that write later gets back.
    static RC create(void** handle, void* parameter)
    {
        *handle = parameter;
        return RC_SUCCESS;
    }
    // Runs inside the script's print call, that is, in the middle of the map. The counter goes
    // into the new name, so each message makes a real change and the name tells how many there
    // were.
    static RC write(void* handle, const LOG_POS*, const char*, const char*, int32_t, int32_t, bool)
    {
        Renamer* self = static_cast<Renamer*>(handle);
        self->renames++;
        return GrammarSetName(self->grammar, text("renamed " + std::to_string(self->renames)).get());
    }
};
} // namespace

// While a script runs, changes to the grammar take effect but are not passed on to observers. The
// test needs a change at exactly that moment, so it builds its own log whose destination renames
// the grammar on the script's print.
TEST(ScriptElementMap, GrammarChangesMadeByTheScriptReachNoCallback)
{
    Renamer renamer;
    // Only the create and write slots are filled. The table is static and so outlives the
    // destination, whatever the destination keeps of it.
    static const LOGDEST_FUNCTIONS functions = {Renamer::create, nullptr, Renamer::write, nullptr,
                                                nullptr,         nullptr, nullptr,        nullptr};
    Log* log = nullptr;
    LogSrc* source = nullptr;
    LogDest* destination = nullptr;
    ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
    ASSERT_EQ(LogSrcCreate(&source), RC_SUCCESS);
    ASSERT_EQ(LogDestCreateWithFunctions(&destination, 0, &functions, &renamer), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
    ASSERT_EQ(LogAttachDest(log, destination), RC_SUCCESS);
    // Lets all severities through, so the print reaches the renamer whatever severity it is logged
    // with.
    ASSERT_EQ(LogSetSeverityMask(log, LOG_MASK_ALL_SEVERITIES), RC_SUCCESS);
    {
        // The inner block ends the Mapping, and with it the mapper that logs to `source`, before
        // the source is destroyed below. Its own recorder is not used here.
        Mapping mapping(16, nullptr, source);
        renamer.grammar = mapping.grammar.get();
        StructureElement* element = addScriptElement(mapping, "s", "print('rename') return 1");
        Events events;
        // Observing starts after the element was added, so the changes made by the setup are not
        // among the events.
        events.observe(mapping.grammar.get(), "G");
        const Mapped mapped = mapping.map(element, 0, 64);
        ASSERT_EQ(mapped.rc, RC_SUCCESS);
        // Together with the name check below this shows that the rename really happened during the
        // map; without it the empty event list would prove nothing.
        EXPECT_EQ(renamer.renames, 1);
        TarnString* name = nullptr;
        ASSERT_EQ(GrammarQueryName(mapping.grammar.get(), &name), RC_SUCCESS);
        EXPECT_EQ(utf8Of(name), "renamed 1");
        EXPECT_EQ(events.take(), Lines());

        // The callbacks hear changes again afterwards.
        ASSERT_EQ(GrammarSetName(mapping.grammar.get(), text("after").get()), RC_SUCCESS);
        // The same kind of change, made outside a script, is heard as a pair of events. So the
        // silence before was not due to an observer that did not work.
        EXPECT_EQ(events.take(), Lines({"G+1/0", "G-1/0"}));
        renamer.grammar = nullptr;
    }
    EXPECT_EQ(LogSrcDestroy(source), RC_SUCCESS);
    EXPECT_EQ(LogDestDestroy(destination), RC_SUCCESS);
    EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
}

// ---- Grammar references ----

namespace {
// A grammar of the manager whose start structure is one binary element of `bytes` bytes, found by its
// file extension.
Grammar* referencedGrammar(GrammarManager* manager, const char* extension, int64_t bytes)
{
    // The grammar is created with the manager, which makes it findable there by its extension. The
    // caller owns the pointer returned: tests put it in a GrammarPtr or call GrammarDestroy. A
    // mapping through a reference to it takes bytes * 8 bits, so 3 gives 24.
    Grammar* grammar = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, manager, true, "referenced", nullptr), RC_SUCCESS);
    EXPECT_EQ(GrammarSetFileExtension(grammar, text(extension).get()), RC_SUCCESS);
    StructurePtr start = newStructure(grammar, "start");
    EXPECT_EQ(GrammarAddNode(grammar, start.get()), RC_SUCCESS);
    ElementPtr field = newBinary("field", bytes);
    EXPECT_EQ(StructureAppendElement(start.get(), field.get(), nullptr), RC_SUCCESS);
    // The nested mapping begins at the start structure, so without one the reference would have
    // nothing to read.
    EXPECT_EQ(GrammarSetStartNode(grammar, start.get()), RC_SUCCESS);
    return grammar;
}

// A null extension leaves the element's own value unset, so that it takes its parent's.
StructureElement* addGrammarRef(Mapping& mapping, const char* extension)
{
    StructureElement* element = mapping.add(ELEMENT_GRAMMAR_REF, "g");
    if (extension != nullptr) {
        EXPECT_EQ(StructureElementGrammarRefSetFileExtension(element, text(extension).get()), RC_SUCCESS);
    }
    return element;
}

// The grammar the element found and still holds, or null when it holds none. The callers compare
// the pointer and do not release it.
Grammar* heldBy(StructureElement* element)
{
    Grammar* grammar = nullptr;
    EXPECT_EQ(StructureElementGrammarRefQueryGrammar(element, &grammar), RC_SUCCESS);
    return grammar;
}

ManagerPtr newManager()
{
    GrammarManager* manager = nullptr;
    EXPECT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
    return ManagerPtr(manager);
}
} // namespace

// The first map looks the grammar up through the manager and stores it in the element; later maps
// use the stored one. The referenced field is 3 bytes long, hence 24 bits both times.
TEST(GrammarRefElementMap, FindsTheGrammarByExtensionAndKeepsIt)
{
    ManagerPtr manager = newManager();
    GrammarPtr other(referencedGrammar(manager.get(), "zzz", 3));
    // Made with the same manager as the referenced grammar, because that is where the reference
    // looks.
    Mapping mapping(16, manager.get());
    results_test::ResultsPtr results = results_test::newResults();
    // Set straight into the mapper's struct so that the nested mapping has results to write to.
    // The mapper is only lent them.
    mapping.mapper->results = results.get();
    StructureElement* element = addGrammarRef(mapping, "zzz");
    const Mapped first = mapping.map(element, 16, 112);
    ASSERT_EQ(first.rc, RC_SUCCESS);
    EXPECT_EQ(first.length, 24);
    EXPECT_FALSE(first.exceeded);
    EXPECT_EQ(heldBy(element), other.get());
    EXPECT_GT(results_test::countOf(results.get()), 0u);

    // Held: the second Map asks the manager for nothing, so another extension does not matter.
    ASSERT_EQ(GrammarSetFileExtension(other.get(), text("yyy").get()), RC_SUCCESS);
    const Mapped second = mapping.map(element, 0, 128);
    ASSERT_EQ(second.rc, RC_SUCCESS);
    EXPECT_EQ(second.length, 24);
    EXPECT_EQ(mapping.logs.messages(), Lines());
    // Locals go in reverse order, so the results are destroyed before the Mapping. Clearing the
    // pointer keeps the mapper from holding freed results when its own turn comes.
    mapping.mapper->results = nullptr;
}

// A lookup that finds nothing is no failure of the call: it returns success with length 0, neither
// exceeded nor asking for a result. The names that were not set appear in the message as empty
// texts.
TEST(GrammarRefElementMap, NothingFoundIsLoggedWithEmptyTexts)
{
    ManagerPtr manager = newManager();
    Mapping mapping(16, manager.get());
    StructureElement* element = addGrammarRef(mapping, "zzz");
    const Mapped mapped = mapping.map(element, 0, 128);
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_EQ(mapped.length, 0);
    EXPECT_FALSE(mapped.exceeded);
    EXPECT_FALSE(mapped.result);
    EXPECT_EQ(mapping.logs.messages(),
              Lines{"EGR No grammar found with file name '' / for UTI '' / for file extension 'zzz'"});
}

// Changing what names the grammar drops it; a grammar whose owners let go of it is dropped and looked up
// again.
TEST(GrammarRefElementMap, ADroppedGrammarIsLookedUpAgain)
{
    ManagerPtr manager = newManager();
    GrammarPtr first(referencedGrammar(manager.get(), "zzz", 3));
    Mapping mapping(16, manager.get());
    results_test::ResultsPtr results = results_test::newResults();
    mapping.mapper->results = results.get();
    StructureElement* element = addGrammarRef(mapping, "zzz");
    ASSERT_EQ(mapping.map(element, 0, 128).rc, RC_SUCCESS);
    ASSERT_EQ(heldBy(element), first.get());

    ASSERT_EQ(StructureElementGrammarRefSetFileName(element, text("missing.grammar").get()), RC_SUCCESS);
    // Setting the file name drops the grammar at once, without waiting for the next map.
    EXPECT_EQ(heldBy(element), nullptr);
    Events events;
    events.observe(mapping.grammar.get(), "H");
    // The dropped grammar is changed while the outer one is observed: its changes must no longer
    // be passed on to the former holder.
    ASSERT_EQ(GrammarSetName(first.get(), text("no longer forwarded").get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    // With the file name cleared the extension names the grammar again, and the next map finds the
    // same one.
    ASSERT_EQ(StructureElementGrammarRefSetFileName(element, nullptr), RC_SUCCESS);
    ASSERT_EQ(mapping.map(element, 0, 128).rc, RC_SUCCESS);
    ASSERT_EQ(heldBy(element), first.get());

    // Its owners let go: the held use alone does not keep it for mapping.
    ASSERT_EQ(GrammarManagerUnregisterGrammar(manager.get(), first.get()), RC_SUCCESS);
    // With the manager's registration gone as well, this was the last owner. The element still
    // holds a use of the grammar, which must not be enough for the next map to go on with it.
    first.reset();
    GrammarPtr second(referencedGrammar(manager.get(), "zzz", 5));
    const Mapped mapped = mapping.map(element, 0, 128);
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_EQ(heldBy(element), second.get());
    // 5 bytes instead of 3: the length shows that the second grammar was mapped, not the one held
    // before.
    EXPECT_EQ(mapped.length, 40);
    mapping.mapper->results = nullptr;
}

TEST(GrammarRefElementMap, ChangesOfTheGrammarFoundReachTheHolder)
{
    ManagerPtr manager = newManager();
    GrammarPtr other(referencedGrammar(manager.get(), "zzz", 3));
    Mapping mapping(16, manager.get());
    results_test::ResultsPtr results = results_test::newResults();
    mapping.mapper->results = results.get();
    // The values come from the parent element.
    StructureElement* parent = addGrammarRef(mapping, "zzz");
    // Has no extension of its own. The lookup takes "zzz" from the parent, but the grammar found
    // is held by this element, the one that was mapped.
    StructureElement* element = addGrammarRef(mapping, nullptr);
    ASSERT_EQ(StructureElementSetParent(element, parent, false), RC_SUCCESS);
    ASSERT_EQ(mapping.map(element, 0, 128).rc, RC_SUCCESS);
    EXPECT_EQ(heldBy(element), other.get());
    Events events;
    // The observer sits on the outer grammar while the rename below happens in the inner one, so
    // the events can arrive only by being passed on through the reference element.
    events.observe(mapping.grammar.get(), "H");
    ASSERT_EQ(GrammarSetName(other.get(), text("renamed").get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"H+1/0", "H-1/0"}));
    mapping.mapper->results = nullptr;
}

// A reference element held after its own grammar went: changes of the grammar it found reach no freed
// holder, and the holder's record goes with the element.
TEST(GrammarRefElementMap, AnElementOutlivingItsGrammarForwardsNothing)
{
    FreeWatch watch;
    ManagerPtr manager = newManager();
    GrammarPtr inner(referencedGrammar(manager.get(), "inn", 3));
    // On the heap so that it can be destroyed in the middle of the test, while the manager, the
    // inner grammar and the kept element live on.
    auto mapping = std::make_unique<Mapping>(16, manager.get());
    results_test::ResultsPtr results = results_test::newResults();
    mapping->mapper->results = results.get();
    StructureElement* element = addGrammarRef(*mapping, "inn");
    ASSERT_EQ(mapping->map(element, 0, 128).rc, RC_SUCCESS);
    ASSERT_EQ(heldBy(element), inner.get());
    mapping->mapper->results = nullptr;
    StructureElement* handle = nullptr;
    // A second handle to the same element, which keeps it alive after its structure and mapper are
    // gone.
    ASSERT_EQ(StructureElementCreateReference(&handle, element), RC_SUCCESS);
    ElementPtr kept(handle);
    Grammar* outer = mapping->grammar.get();
    watch.watch(outer);
    // The manager must let go as well; otherwise its hold would explain why the outer grammar
    // still exists below.
    ASSERT_EQ(GrammarManagerUnregisterGrammar(manager.get(), outer), RC_SUCCESS);
    mapping.reset();
    EXPECT_EQ(GrammarSetName(inner.get(), text("renamed").get()), RC_SUCCESS);
    // The kept element still ties the outer grammar's memory, so it is freed only after the handle
    // is released.
    EXPECT_FALSE(watch.freed(outer));
    kept.reset();
    EXPECT_TRUE(watch.freed(outer));
    // Renamed once more after the holder is gone. A record of the holder left behind in the inner
    // grammar would now lead to freed memory.
    EXPECT_EQ(GrammarSetName(inner.get(), text("again").get()), RC_SUCCESS);
}

// Grammars that refer to themselves or to each other are freed once their owners let go (the address
// sanitizer's leak check sees the rest).
TEST(GrammarRefElementMap, GrammarsReferringToEachOtherAreFreed)
{
    // The first round has one grammar that refers to itself, the second has two that refer to each
    // other. Both are cycles, in which plain reference counting would free nothing.
    for (const bool self : {true, false}) {
        FreeWatch watch;
        ManagerPtr manager = newManager();
        Grammar* a = referencedGrammar(manager.get(), "aaa", 1);
        // In the first round a and b are the same pointer, so everything below that handles both
        // must take care not to do it twice.
        Grammar* b = self ? a : referencedGrammar(manager.get(), "bbb", 1);
        watch.watch(a);
        watch.watch(b);
        ByteArray* array = nullptr;
        ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        ASSERT_EQ(ByteArrayInsertBytes(array, 0, "abcd", 4), RC_SUCCESS);
        results_test::ResultsPtr results = results_test::newResults();
        // Each holds a reference to the other in a structure that is not its start.
        for (Grammar* from : {a, b}) {
            // With a single grammar this gives that grammar again, because b equals a.
            Grammar* to = from == a ? b : a;
            TarnString* extension = nullptr;
            ASSERT_EQ(GrammarQueryFileExtension(to, &extension), RC_SUCCESS);
            StructurePtr holder = newStructure(from, "holder");
            ASSERT_EQ(GrammarAddNode(from, holder.get()), RC_SUCCESS);
            StructureElement* made = nullptr;
            ASSERT_EQ(StructureElementCreate(&made, ELEMENT_GRAMMAR_REF, text("ref").get(), false),
                      RC_SUCCESS);
            ElementPtr element(made);
            ASSERT_EQ(StructureAppendElement(holder.get(), made, nullptr), RC_SUCCESS);
            ASSERT_EQ(StructureElementGrammarRefSetFileExtension(made, extension), RC_SUCCESS);
            StructureMapper* mapper = nullptr;
            ASSERT_EQ(StructureMapperCreate(&mapper, 0, from, array, nullptr), RC_SUCCESS);
            MapperPtr held(mapper);
            mapper->results = results.get();
            // The map is what makes the element hold the other grammar and so closes the cycle.
            // The start structure it reads is a single byte, and the reference stands elsewhere,
            // so the nested mapping does not follow it back. The 32 bits are the 4 bytes inserted
            // above.
            EXPECT_EQ(mapWith(StructureElementGrammarRefMap, mapper, made, 0, 32).rc, RC_SUCCESS);
            mapper->results = nullptr;
            EXPECT_EQ(heldBy(made), to);
            // A second pass would only repeat the same grammar.
            if (self)
                break;
        }
        // Results, array and manager go before the grammars, so that what is left to keep the
        // grammars alive is their references to each other.
        results.reset();
        EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
        manager.reset();
        EXPECT_EQ(GrammarDestroy(a, nullptr), RC_SUCCESS);
        // When both names mean one grammar it has a single owner, and a second destroy would
        // release it twice.
        if (!self) {
            EXPECT_EQ(GrammarDestroy(b, nullptr), RC_SUCCESS);
        }
        EXPECT_TRUE(watch.freed(a)) << self;
        EXPECT_TRUE(watch.freed(b)) << self;
    }
}

// ---- Writing a custom element's value ----

TEST(CustomElementUpdate, TheFillHookWritesInOneBracket)
{
    ObservedArray data({1, 2, 3, 4});
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCreate(&made, ELEMENT_CUSTOM, text("c").get(), false), RC_SUCCESS);
    ElementPtr element(made);
    // The fill hook prints the range it is given and writes no bytes, so the bracket checked below
    // comes from the update itself and not from the hook.
    script_test::ScriptPtr script =
        dataTypeScript("function fillBitRange(v, a, s, l) print('fill', s, l) end\n"
                       "function parseByteRange(e, v, p, l, r) return 2 end");
    ASSERT_EQ(StructureElementCustomSetScript(made, script.get()), RC_SUCCESS);
    results_test::ResultsPtr results = results_test::newResults();
    ASSERT_EQ(ResultsSetByteArray(results.get(), data.array), RC_SUCCESS);
    results_test::start(results.get(), 8);
    // The result starts at bit 8 and is 12 bits long; the fill hook must be handed exactly these
    // two numbers.
    Result* result = results_test::element(results.get(), 12, made);
    ValuePtr value = newValue();
    ASSERT_EQ(ValueSetNumberUnsigned(value.get(), 7), RC_SUCCESS);

    // This print is read from standard output, since no log source is involved in the update.
    testing::internal::CaptureStdout();
    const RC rc = ResultUpdateFile(result, value.get());
    // Fetched before the return code is asserted, so a failed assertion does not leave the capture
    // running.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, RC_SUCCESS);
    EXPECT_NE(printed.find("fill\t8\t12"), std::string::npos) << printed;
    // An empty text means that the observer found nothing wrong with the begin and end of the
    // change.
    EXPECT_EQ(data.bracketProblem(BYTEARRAY_CHANGE_RESULT_UPDATE), "");
    Value* now = nullptr;
    ASSERT_EQ(ResultQueryValue(result, &now), RC_SUCCESS);
    // The same pointer, not just an equal number: the result took over the value object passed in.
    EXPECT_EQ(now, value.get());

    // A hook that fails closes the bracket all the same.
    script_test::ScriptPtr failing = dataTypeScript("function fillByteRange(v, a, s, l) error('no') end");
    ASSERT_EQ(StructureElementCustomSetScript(made, failing.get()), RC_SUCCESS);
    ValuePtr other = newValue();
    ASSERT_EQ(ValueSetNumberUnsigned(other.get(), 8), RC_SUCCESS);
    testing::internal::CaptureStdout();
    // The script's error comes back as a failed return code.
    EXPECT_NE(ResultUpdateFile(result, other.get()), RC_SUCCESS);
    // Called to end the capture; the text is of no interest.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(data.bracketProblem(BYTEARRAY_CHANGE_RESULT_UPDATE), "");
    ASSERT_EQ(ResultQueryValue(result, &now), RC_SUCCESS);
    // The result still holds the 7 from the first update, because the value is replaced only when
    // the hook succeeds.
    EXPECT_EQ(now, value.get());
}
