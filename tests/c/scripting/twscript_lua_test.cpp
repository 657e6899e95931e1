// Lua script engines: return values in return order, output channels, one chunk per script and text,
// hostile scripts that must leave the host and the engine running, call arguments, globals holding records,
// and the checks of the `tarnwick` binding as scripts meet them.
#include "c/twscript.h"

#include "Generated/bindings.h"
#include "c/scripts.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include "tests/c/locale_fixture.h"
#include "tests/c/log_fixture.h"
#include "tests/c/owned_fixture.h"

#include <gtest/gtest.h>

#include <lua.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace owned_test;
using ScriptPtr = Owned<Script, ScriptDestroy>;
using ArgumentsPtr = Owned<ScriptArgumentList, ScriptArgumentListDestroy>;

// The process-wide trace's lines while the scope lasts.
class TraceLines {
public:
    // The trace is handed `this` as the context of its callback, so from here until the destructor
    // the object has to stay at one address. As a fixture member it is built before SetUp runs and
    // therefore also sees the lines of creating the engine.
    TraceLines()
    {
        const TraceSettings settings = {nullptr, TRACE_LEVEL_INFO, collect, this};
        EXPECT_EQ(TraceCreate(nullptr, &settings), RC_SUCCESS);
    }
    ~TraceLines() { TraceDestroy(nullptr); }
    // A copy would run TraceDestroy a second time, while the registered context would still point
    // at the first object.
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    // The whole line has to match, unlike the substring search in `logged`, so a test must give
    // the text with its parameters already filled in.
    bool contains(const std::string& text) const
    {
        for (const std::string& line : lines_) {
            if (line == text)
                return true;
        }
        return false;
    }

private:
    // vsnprintf cuts at the buffer's size: a line longer than 511 characters is stored shortened,
    // and `contains` would then not find its full text.
    static RC collect(void* context, const char* format, va_list arguments)
    {
        char line[512];
        vsnprintf(line, sizeof(line), format, arguments);
        static_cast<TraceLines*>(context)->lines_.push_back(line);
        return RC_SUCCESS;
    }

    std::vector<std::string> lines_;
};

// Gives each test a fresh Lua engine. TearDown destroys the engine while the members still live.
// The scripts are then released, followed by the log and the trace, in reverse order of
// declaration. Keep that order: the engine gets the log's source when it is created, and its
// cached chunks belong to scripts that a test may load again.
class LuaEngine : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ScriptEngineCreate(&engine, SCRIPT_ENGINE_KIND_OWN, 0, SCRIPT_LANGUAGE_LUA, log.source(),
                                     nullptr),
                  RC_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(ScriptEngineDestroy(engine), RC_SUCCESS); }

    // A new Lua script of the text, kept until the test ends.
    Script* newScript(const std::string& source)
    {
        // The raw pointer goes into `scripts` before the source is set, so the script is released
        // at the end even if setting the source fails. Callers borrow the pointer.
        Script* made = nullptr;
        EXPECT_EQ(ScriptCreate(&made), RC_SUCCESS);
        scripts.emplace_back(made);
        EXPECT_EQ(ScriptSetSource(made, text(source).get()), RC_SUCCESS);
        return made;
    }

    // Loads a new script of the text and runs its top level: the first failing step's code.
    RC run(const std::string& source)
    {
        // After a failed load nothing is executed. On success the values returned by the top level
        // wait in the engine for `results`.
        const RC loaded = ScriptEngineLoadScript(engine, newScript(source));
        return loaded != RC_SUCCESS ? loaded : ScriptEngineExecute(engine);
    }

    // The code does not tell whether the Lua function raised: a call to a function that raises
    // still gives RC_SUCCESS. Tests therefore also look at `results` and at the log.
    RC call(const char* name, const ScriptArgumentList* arguments = nullptr)
    {
        return ScriptEngineCallMethod(engine, nullptr, text(name).get(), arguments);
    }

    // The last call's values as "float 1", "string a", "bool true", "signed 0" or "none".
    std::vector<std::string> results()
    {
        // A failed conversion may leave the pointer null, so the loop checks it and the test goes
        // on with an empty list instead of crashing.
        ScriptValues* values = nullptr;
        EXPECT_EQ(ScriptEngineConvertResult(engine, &values), RC_SUCCESS);
        std::vector<std::string> described;
        for (uint32_t i = 0; values != nullptr && i < values->count; ++i)
            described.push_back(describe(values->values[i]));
        return described;
    }

    // The first value a top-level text returns, described.
    std::string answer(const std::string& source)
    {
        // The two markers in angle brackets cannot be mistaken for a described value, because
        // `describe` begins its texts with a type word. Values after the first are dropped; use
        // `run` and `results` to see them.
        if (run(source) != RC_SUCCESS)
            return "<failed>";
        const std::vector<std::string> values = results();
        return values.empty() ? "<nothing>" : values[0];
    }

    // Puts the type into the text, so that a number 1, a string '1' and a boolean true cannot
    // compare equal in the expectations.
    static std::string describe(const Value* value)
    {
        VALUE_TYPE type = VALUE_NONE;
        EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
        char line[64];
        switch (type) {
        case VALUE_NUMBER_FLOAT: {
            double number = 0;
            EXPECT_EQ(ValueQueryNumberFloat(value, &number), RC_SUCCESS);
            // Seventeen significant digits identify a double exactly, so two different numbers
            // cannot give the same text. The comma locale test also relies on a decimal point
            // being written here.
            TextFormat(line, sizeof(line), nullptr, "float %.17g", number);
            return line;
        }
        case VALUE_NUMBER_SIGNED: {
            int64_t number = 0;
            EXPECT_EQ(ValueQueryNumberSigned(value, &number), RC_SUCCESS);
            return "signed " + std::to_string(number);
        }
        case VALUE_BOOLEAN: {
            bool flag = false;
            EXPECT_EQ(ValueQueryBoolean(value, &flag), RC_SUCCESS);
            return flag ? "bool true" : "bool false";
        }
        case VALUE_STRING: {
            TarnString* string = nullptr;
            EXPECT_EQ(ValueQueryString(value, &string), RC_SUCCESS);
            return "string " + utf8Of(string);
        }
        case VALUE_NONE:
            return "none";
        default:
            return "type " + std::to_string(type);
        }
    }

    // Whether a logged message contains the text.
    bool logged(const std::string& part) const
    {
        // Searches the messages gathered since the last `log.clear()`. A loop over cases has to
        // clear first, or an earlier case's message could satisfy a later one.
        for (const std::string& message : log.messages()) {
            if (message.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    ArgumentsPtr arguments()
    {
        ScriptArgumentList* list = nullptr;
        EXPECT_EQ(ScriptArgumentListCreate(&list), RC_SUCCESS);
        return ArgumentsPtr(list);
    }

    // An unknown name is no error: the query still succeeds and the entry stays null, as the
    // lookup of "TarnString" shows. Check for null before following the result where the name may
    // be missing.
    const ScriptClassEntry* classEntry(const char* name)
    {
        const ScriptClassEntry* entry = nullptr;
        EXPECT_EQ(ScriptEngineQueryClass(engine, &entry, name), RC_SUCCESS);
        return entry;
    }

    // luaL_ref stores references under integer keys and reuses freed ones, so an unchanged raw
    // length after reloading means that no reference was left behind.
    int registrySize() const { return static_cast<int>(lua_rawlen(engine->lua, LUA_REGISTRYINDEX)); }

    TraceLines trace; // the engine's trace lines (without it they go to standard error)
    log_test::LogMessages log;
    ScriptEngine* engine = nullptr;
    std::vector<ScriptPtr> scripts;
};

// Argument lists carry their values as uint64_t, so a float travels as its bit pattern. A cast
// would convert the number instead: 1.5 would become 1, whereas here it gives 0x3FF8000000000000.
// memcpy does this without breaking the aliasing rules.
uint64_t bitsOf(double number)
{
    uint64_t bits = 0;
    memcpy(&bits, &number, sizeof(bits));
    return bits;
}

TEST_F(LuaEngine, ConvertsWhatAFunctionReturnsInReturnOrder)
{
    struct Case {
        const char* body;
        std::vector<std::string> values;
        const char* message; // logged while converting, or nullptr
    };
    // A value that cannot be converted still takes its place, so the ones after it do not shift:
    // `{}, 7` gives "none" and then "float 7". nil and userdata both come out as "signed 0", and
    // the logged message is what tells them apart.
    const Case cases[] = {
        {"return 1, 'a'", {"float 1", "string a"}, nullptr},
        {"return 5, 3", {"float 5", "float 3"}, nullptr},
        {"return nil, true, false, 2.5", {"signed 0", "bool true", "bool false", "float 2.5"}, nullptr},
        {"return 'caf\xC3\xA9'", {"string caf\xC3\xA9"}, nullptr},
        {"return {}, 7", {"none", "float 7"}, "SCR Unhandled script return value of type 'table'"},
        {"return tarnwick.Tarnwick()", {"signed 0"}, "SCR Unhandled script return value of type 'userdata'"},
        {"return", {}, nullptr},
    };
    // Each round defines the global `f` anew in the same engine, so the cases also show that
    // values of an earlier call do not leak into the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        log.clear();
        ASSERT_EQ(run(std::string("function f() ") + c.body + " end"), RC_SUCCESS);
        ASSERT_EQ(call("f"), RC_SUCCESS);
        EXPECT_EQ(results(), c.values);
        // The stack keeps only the last call's values: a second call answers the same, not twice as many.
        ASSERT_EQ(call("f"), RC_SUCCESS);
        EXPECT_EQ(results().size(), c.values.size());
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message));
        }
    }
}

// Contrasts the two ways a script can fail: a raising top level gives RC_EXECUTE_LUA, while a
// raising function gives RC_SUCCESS and shows up only in the log. In both cases the list of values
// is empty.
TEST_F(LuaEngine, TopLevelAnswersWithItsReturnValues)
{
    EXPECT_EQ(answer("return 4"), "float 4");
    EXPECT_EQ(run("return 5, 3"), RC_SUCCESS);
    EXPECT_EQ(results(), (std::vector<std::string>{"float 5", "float 3"}));
    // A failing top level and a failing call answer nothing: the error message is not a value.
    EXPECT_EQ(run("error('broken')"), RC_EXECUTE_LUA);
    EXPECT_TRUE(results().empty());
    ASSERT_EQ(run("function f() error('no') end"), RC_SUCCESS);
    EXPECT_EQ(call("f"), RC_SUCCESS);
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(logged("SCR Error executing Lua script: '"));
    // Lua puts the chunk name and line before the message, so the test checks the start and the
    // end of the logged text separately and leaves the position open.
    EXPECT_TRUE(logged(": no'"));
}

// Executing uses up the loaded chunk. Without one, on a new engine as well as after a first run,
// the answer is RC_INVALID_CONTEXT, so each execution needs its own load.
TEST_F(LuaEngine, ExecutesOnlyALoadedChunkAndOnlyOnce)
{
    EXPECT_EQ(ScriptEngineExecute(engine), RC_INVALID_CONTEXT);
    ASSERT_EQ(ScriptEngineLoadScript(engine, newScript("return 1")), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineExecute(engine), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineExecute(engine), RC_INVALID_CONTEXT);
}

TEST_F(LuaEngine, PrintAndDebugLogWriteOneMessageEach)
{
    ASSERT_EQ(run("print(1, nil, 'x') debugLog('d') print()"), RC_SUCCESS);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"LUA Lua: '1\tnil\tx'", "LUA Lua: 'd'", "LUA Lua: ''"}));
    // Numbers and severities run parallel to the messages: print gives 4000 with SEVERITY_INFO and
    // debugLog 6000 with SEVERITY_DEBUG, and the third entry is the empty print.
    EXPECT_EQ(log.numbers(), (std::vector<int32_t>{4000, 6000, 4000}));
    EXPECT_EQ(log.severities(), (std::vector<int32_t>{SEVERITY_INFO, SEVERITY_DEBUG, SEVERITY_INFO}));

    // A print that fails halfway leaves nothing for the next one.
    log.clear();
    // The first argument has already been turned into text when the second one's __tostring
    // raises. Were the partial text kept, the next message would begin with that "1" instead of
    // reading 'next' alone.
    EXPECT_EQ(run("print(1, setmetatable({}, {__tostring = function() error('no text') end}))"),
              RC_EXECUTE_LUA);
    ASSERT_EQ(run("print('next')"), RC_SUCCESS);
    EXPECT_TRUE(logged("no text'"));
    EXPECT_EQ(log.messages().back(), "LUA Lua: 'next'");

    log.clear();
    // print looks up the global `tostring` at run time, so a script can replace it. The
    // replacement stays in this engine's globals, which is why this check comes last: a later
    // print in the test would fail too.
    EXPECT_EQ(run("tostring = function() return {} end print(1)"), RC_EXECUTE_LUA);
    EXPECT_TRUE(logged("'tostring' must return a string to 'print''"));
}

// Covers the separate places where Lua handles decimal points: the literal 1.5 in the source,
// tonumber, the implicit conversion in '0.25' + 0, and writing the number in print. With a
// locale-dependent conversion, the comma locale would break them.
TEST_F(LuaEngine, NumbersReadAndWriteInTheCLocaleWhateverTheProcessLocale)
{
    locale_test::CommaLocaleScope scope;
    // Without a working comma locale the test would pass without proving anything, so it fails
    // here and prints the reason.
    ASSERT_TRUE(scope.active()) << scope.problem();
    ASSERT_EQ(run("print(1.5) return tonumber('2.5'), '0.25' + 0"), RC_SUCCESS);
    EXPECT_EQ(results(), (std::vector<std::string>{"float 2.5", "float 0.25"}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"LUA Lua: '1.5'"}));
}

TEST_F(LuaEngine, KeepsOneChunkPerScriptWhileItsTextStays)
{
    // The counter is a global and outlives a run: the first execution returns 1 and the second 2,
    // which proves that the cached chunk really ran again.
    Script* script = newScript("counter = (counter or 0) + 1 return counter");
    ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
    // Loading leaves the chunk on top of the stack, and its address serves as its identity. It has
    // to be read before executing, which takes the chunk away.
    const void* first = lua_topointer(engine->lua, -1);
    ASSERT_EQ(ScriptEngineExecute(engine), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
    EXPECT_EQ(lua_gettop(engine->lua), 1); // the chunk alone, the earlier values gone
    EXPECT_EQ(lua_topointer(engine->lua, -1), first);
    ASSERT_EQ(ScriptEngineExecute(engine), RC_SUCCESS);
    EXPECT_EQ(results(), (std::vector<std::string>{"float 2"}));

    // A changed text compiles anew and frees the old chunk's reference.
    const int references = registrySize();
    ASSERT_EQ(ScriptSetSource(script, text("return 'changed'").get()), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
    EXPECT_NE(lua_topointer(engine->lua, -1), first);
    ASSERT_EQ(ScriptEngineExecute(engine), RC_SUCCESS);
    EXPECT_EQ(results(), (std::vector<std::string>{"string changed"}));
    EXPECT_EQ(registrySize(), references);

    // A text that no longer compiles leaves nothing cached: the good text after it compiles again.
    ASSERT_EQ(ScriptSetSource(script, text("return = ").get()), RC_SUCCESS);
    // The failed compile must not leave the previous chunk to be run in its place, nor keep the
    // script from loading once its text is good again.
    EXPECT_EQ(ScriptEngineLoadScript(engine, script), RC_EXECUTE_LUA);
    ASSERT_EQ(ScriptSetSource(script, text("return 'changed'").get()), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineExecute(engine), RC_SUCCESS);
    EXPECT_EQ(results(), (std::vector<std::string>{"string changed"}));
}

TEST_F(LuaEngine, LoadingOneScriptOverAndOverDoesNotGrow)
{
    Script* script = newScript("local t = {} for i = 1, 10 do t[i] = i end return #t");
    // An ASSERT inside the lambda leaves only the lambda, so after a failure the remaining rounds
    // still run and report as well.
    const auto loadAndRun = [&] {
        ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineExecute(engine), RC_SUCCESS);
        ASSERT_EQ(results(), (std::vector<std::string>{"float 10"}));
    };
    // One round before measuring lets one-time allocations, such as the cached chunk and its
    // strings, count towards the baseline. The full collection then removes garbage, which would
    // otherwise blur the comparison.
    loadAndRun();
    lua_gc(engine->lua, LUA_GCCOLLECT, 0);
    const int references = registrySize();
    const size_t memory = engine->luaMemory;
    for (int i = 0; i < 1000; ++i)
        loadAndRun();
    lua_gc(engine->lua, LUA_GCCOLLECT, 0);
    EXPECT_EQ(registrySize(), references);
    // The allowance of 1024 bytes covers small fluctuations but not a steady leak: losing just 2
    // bytes a round would add 2000 over the 1000 rounds.
    EXPECT_LE(engine->luaMemory, memory + 1024);
}

TEST_F(LuaEngine, HostileScriptsFailWithALoggedErrorAndLeaveTheEngineUsable)
{
    struct Case {
        const char* name;
        std::string source;
        RC rc;
        const char* message;
    };
    // Builds the names a0 to a199: one before the loop and 199 from it, which is Lua's limit of
    // 200 local variables in a function.
    std::string locals = "a0";
    for (int i = 1; i < 200; ++i)
        locals += ", a" + std::to_string(i);
    // In the recursion case, `1 + f()` keeps the frame alive until the inner call returns. A plain
    // `return f()` would be a tail call, which reuses its frame, so the script would loop forever
    // instead of overflowing. The level 0 given to `error` in several cases keeps Lua from adding
    // a position, so the message can be matched right after the opening quote.
    const Case cases[] = {
        {"syntax error", "x = = 1", RC_EXECUTE_LUA, "SCR Error loading Lua script: '"},
        {"binary chunk", "\x1bLua\x52", RC_EXECUTE_LUA, "attempt to load a binary chunk (mode is 't')"},
        {"binary chunk loaded by the script", "assert(load(string.dump(function() end)))", RC_EXECUTE_LUA,
         "attempt to load a binary chunk (mode is 't')"},
        {"os.exit", "os.exit(3)", RC_EXECUTE_LUA, "os.exit is not available to scripts"},
        {"string doubling", "local s = 'x' while true do s = s .. s end", RC_EXECUTE_LUA,
         "not enough memory"},
        {"table growth", "local t = {} local i = 0 while true do i = i + 1 t[i] = i end", RC_EXECUTE_LUA,
         "not enough memory"},
        // Frames of 200 locals reach the stack's limit in a few thousand calls.
        {"infinite recursion", "f = load('local " + locals + " = 1 return 1 + f()') return f()",
         RC_EXECUTE_LUA, "stack overflow"},
        {"error with a table", "error({})", RC_EXECUTE_LUA, "(error object is a table value)"},
        {"error with a number", "error(42, 0)", RC_EXECUTE_LUA, "Error executing Lua script: '42'"},
        {"debug setter", "debug.setmetatable(tarnwick, {})", RC_EXECUTE_LUA, "'setmetatable'"},
        {"debug registry", "debug.getregistry()", RC_EXECUTE_LUA, "'getregistry'"},
        {"debug traceback stays", "error(type(debug.traceback()), 0)", RC_EXECUTE_LUA,
         "Error executing Lua script: 'string'"},
        {"binary module through require",
         "local name = os.tmpname() local f = io.open(name, 'wb') f:write(string.dump(function() end)) "
         "f:close() "
         "package.path = name local ok, e = pcall(require, 'anything') os.remove(name) error(e, 0)",
         RC_EXECUTE_LUA, "attempt to load a binary chunk (mode is 't')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(run(c.source), c.rc);
        EXPECT_TRUE(logged(c.message));
        // Checked before the collection, while garbage of the failed script may still be counted,
        // so the limit has to hold at the engine's fullest and not just after cleaning up.
        EXPECT_LE(engine->luaMemory, LUA_MEMORY_LIMIT);
        // Drops what the failed script built up, then a normal script has to allocate a table and
        // 1000 strings in the same engine. Its answer shows that the error did not leave the state
        // damaged or the memory used up.
        lua_gc(engine->lua, LUA_GCCOLLECT, 0);
        EXPECT_EQ(answer("local t = {} for i = 1, 1000 do t[i] = tostring(i) end return #t"), "float 1000");
    }
}

// An error raised outside a protected call goes to Lua's panic handler, after which the process
// aborts. Host functions that read or write globals can trigger such an error through the
// metatable, so merely reaching the end of this test is part of the proof.
TEST_F(LuaEngine, RaisingGlobalsMetatableNeverReachesThePanicHandler)
{
    // __index and __newindex run only for keys the table lacks. Existing globals such as print
    // still work, and for this reason the names used below are ones that were never set.
    ASSERT_EQ(run("setmetatable(_G, {__index = function(_, k) error('no read of ' .. k) end,"
                  " __newindex = function(_, k) error('no write of ' .. k) end})"),
              RC_SUCCESS);
    // Starts as true so that the false below must have been written by the call. A raising lookup
    // counts as "no such method": the code is RC_SUCCESS and the error goes to the log, while the
    // writing functions below return RC_EXECUTE_LUA.
    bool has = true;
    EXPECT_EQ(ScriptEngineHasMethod(engine, text("init").get(), &has), RC_SUCCESS);
    EXPECT_FALSE(has);
    EXPECT_TRUE(logged("no read of init"));
    EXPECT_EQ(ScriptEngineSetGlobalLongLong(engine, nullptr, text("offset").get(), 4), RC_EXECUTE_LUA);
    EXPECT_TRUE(logged("no write of offset"));
    // Removing assigns nil, and for an absent key even that goes through __newindex and raises.
    EXPECT_EQ(ScriptEngineRemoveGlobal(engine, text("gone").get()), RC_EXECUTE_LUA);
    EXPECT_EQ(ScriptEngineSetGlobalObject(engine, "currentMapper", "StructureMapper", nullptr),
              RC_EXECUTE_LUA);
    EXPECT_EQ(call("parseByteRange"), RC_SUCCESS);
    EXPECT_TRUE(logged("no read of parseByteRange"));
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(answer("return 2"), "float 2");
}

TEST_F(LuaEngine, HasMethodFindsOnlyFunctions)
{
    ASSERT_EQ(run("function init() end number = 1"), RC_SUCCESS);
    const struct {
        const char* name;
        bool has;
    } cases[] = {{"init", true}, {"number", false}, {"missing", false}, {"print", true}};
    for (const auto& c : cases) {
        // Starts with the opposite of the expected answer, so a call that leaves the output
        // untouched fails the comparison.
        bool has = !c.has;
        EXPECT_EQ(ScriptEngineHasMethod(engine, text(c.name).get(), &has), RC_SUCCESS);
        EXPECT_EQ(has, c.has) << c.name;
    }
    ASSERT_EQ(ScriptEngineRemoveGlobal(engine, text("init").get()), RC_SUCCESS);
    bool has = true;
    EXPECT_EQ(ScriptEngineHasMethod(engine, text("init").get(), &has), RC_SUCCESS);
    EXPECT_FALSE(has);
}

TEST_F(LuaEngine, PassesEachArgumentKindInItsPlace)
{
    // The count comes first in the results, so eight arguments give nine values. It also reveals
    // an argument that was dropped or that took two places.
    ASSERT_EQ(run("function f(...) return select('#', ...), ... end"), RC_SUCCESS);
    // The string and the record are passed as bare addresses, so both have to live until the call
    // is over. The list is declared after them and is thus destroyed before them.
    const StringPtr word = text("caf\xC3\xA9");
    Owned<Value, ValueDestroy> record = newValue();
    ArgumentsPtr list = arguments();
    ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_FLOAT, bitsOf(1.5), 0);
    ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_SIGNED, static_cast<uint64_t>(int64_t{-2}), 0);
    // 2^53 is the edge up to which a double holds each integer exactly, so 9007199254740992 must
    // arrive without rounding.
    ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_UNSIGNED, uint64_t{1} << 53, 0);
    ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_STRING, reinterpret_cast<uint64_t>(word.get()), 0);
    ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_BOOLEAN, 1, 0);
    ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_BYTE_VIEW, 0, 0);
    // An object needs both numbers: the class entry as the value and the record's address as the
    // extra one. The object comes back as userdata, hence "signed 0" and the logged message. The 7
    // after it shows that the empty byte view and the object took one place each.
    ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_OBJECT, reinterpret_cast<uint64_t>(classEntry("Value")),
                          reinterpret_cast<uint64_t>(record.get()));
    ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_SIGNED, 7, 0);
    ASSERT_EQ(call("f", list.get()), RC_SUCCESS);
    EXPECT_EQ(results(), (std::vector<std::string>{"float 8", "float 1.5", "float -2",
                                                   "float 9007199254740992", "string caf\xC3\xA9",
                                                   "bool true", "signed 0", "signed 0", "float 7"}));
    EXPECT_TRUE(logged("SCR Unhandled script return value of type 'userdata'"));
}

TEST_F(LuaEngine, RefusedArgumentsCallNothing)
{
    // The script counts its own calls, so `count` can show from inside Lua that `f` did not run.
    ASSERT_EQ(run("called = 0 function f() called = called + 1 end function count() return called end"),
              RC_SUCCESS);
    Owned<Value, ValueDestroy> record = newValue();
    struct Case {
        const char* name;
        SCRIPT_ARGUMENT_KIND kind;
        uint64_t value;
        RC rc;
        const char* trace;
    };
    // The faulty argument comes second, after a good one that may already have been prepared when
    // the refusal happens. Its position in the trace counts from one, hence parameter '2'. A value
    // of 0 stands for a null class entry.
    const Case cases[] = {
        {"object without class", SCRIPT_ARGUMENT_OBJECT, 0, RC_CLASS_NOT_SET,
         "No script class specified for parameter '2'"},
        {"unknown kind", static_cast<SCRIPT_ARGUMENT_KIND>(7), 0, RC_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArgumentsPtr list = arguments();
        ScriptArgumentListAdd(list.get(), SCRIPT_ARGUMENT_SIGNED, 1, 0);
        ScriptArgumentListAdd(list.get(), c.kind, c.value, reinterpret_cast<uint64_t>(record.get()));
        EXPECT_EQ(call("f", list.get()), c.rc);
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace));
        }
        // Exactly one value, 0, must come back: `f` was not run, and nothing prepared for the
        // refused call turns up among the results of the next one.
        ASSERT_EQ(call("count"), RC_SUCCESS);
        EXPECT_EQ(results(), (std::vector<std::string>{"float 0"}));
    }
}

TEST_F(LuaEngine, GlobalRecordsStayTheHostsAndClassesResolve)
{
    // The script collecting its object never releases the record: the release would call this.
    int releases = 0;
    Value* record = nullptr;
    ASSERT_EQ(ValueCreate(&record), RC_SUCCESS);
    // The callback runs when the record gives up its user data, which makes the record's end
    // visible as a number. `releases` has to outlive the record, since the record keeps its
    // address.
    ASSERT_EQ(ValueSetUserData(record, &releases,
                               [](void* counter) -> RC {
                                   ++*static_cast<int*>(counter);
                                   return RC_SUCCESS;
                               }),
              RC_SUCCESS);
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "currentValue", "Value", record), RC_SUCCESS);
    EXPECT_EQ(answer("local kind = swig_type(currentValue) currentValue = nil collectgarbage() return kind"),
              "string Value *");
    // The first script set the global to nil, so the record is handed over again. This shows that
    // it is still usable after its earlier object was collected.
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "currentValue", "Value", record), RC_SUCCESS);
    ASSERT_EQ(run("currentValue = nil collectgarbage() collectgarbage()"), RC_SUCCESS);
    // Still 0 after the collections and 1 after ValueDestroy: the record ended exactly once, and
    // by the host's hand.
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(ValueDestroy(record), RC_SUCCESS);
    EXPECT_EQ(releases, 1);

    // Two class names may share one type, so scripts see a structure element as an element. An
    // unknown class gives a null entry when queried, but RC_CLASS_NOT_FOUND when a global is set
    // with it.
    EXPECT_EQ(classEntry("StructureElement")->type, classEntry("Element")->type);
    EXPECT_EQ(classEntry("TarnString"), nullptr);
    EXPECT_EQ(ScriptEngineSetGlobalObject(engine, "text", "TarnString", nullptr), RC_CLASS_NOT_FOUND);
    // A null record of a known class is accepted and reaches the script as nil, not as an object
    // around a null pointer.
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "currentElement", "StructureElement", nullptr), RC_SUCCESS);
    EXPECT_EQ(answer("return currentElement == nil"), "bool true");

    ASSERT_EQ(ScriptEngineSetGlobalLongLong(engine, nullptr, text("offset").get(), -12), RC_SUCCESS);
    EXPECT_EQ(answer("return offset"), "float -12");
}

TEST_F(LuaEngine, BindingChecksAsScriptsMeetThem)
{
    struct Case {
        const char* source;
        const char* pattern; // the answer, a regular expression
    };
    // `where` is the position SWIG puts before its messages: the script's chunk name and line.
    const std::string where = R"(^\[string ".*"\]:1: )";
    // pcall returns false and then the message, and `select(2, ...)` drops the status. Had a call
    // unexpectedly succeeded, its result would be a number and would fail the check for "string "
    // below.
    const Case cases[] = {
        {"return select(2, pcall(function() return tarnwick.GetCurrentByteOrder(1) end))",
         "Error in GetCurrentByteOrder expected 0\\.\\.0 args, got 1$"},
        {"return select(2, pcall(function() return tarnwick.QueryDataFromDouble(nil, 8, 1.0) end))",
         "Error in QueryDataFromDouble expected 4\\.\\.4 args, got 3$"},
        {"return select(2, pcall(function() return tarnwick.QueryDataFromDouble(nil, -1, 1.0, 3) end))",
         "number must not be negative$"},
        // Userdata the binding did not make is refused, never read as one of its objects.
        {"return select(2, pcall(function() return tarnwick.QueryDataFromDouble(io.stdout, 8, 1.0, 3) end))",
         "Error in QueryDataFromDouble \\(arg 1\\), expected 'BYTE \\*' got 'userdata "
         "\\(unknown "
         "type\\)'$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string got = answer(c.source);
        // rfind with position 0 tests for a prefix. The 7 in the next check is the length of
        // "string ", so the pattern's ^ meets the start of the Lua message itself.
        ASSERT_EQ(got.rfind("string ", 0), 0u) << got;
        EXPECT_TRUE(std::regex_search(got.substr(7), std::regex(where + c.pattern))) << got;
    }

    // These answers are compared in full. The 76 counts the entries of `tarnwick` that are neither
    // functions nor tables, so adding or removing such an entry in the binding changes it.
    const struct {
        const char* source;
        std::string answer;
    } plain[] = {
        {"return tarnwick.QueryDataFromDouble(nil, 8, 1.0, 3)", "float 11"},
        {"local n = 0 for _, v in pairs(tarnwick) do"
         " if type(v) ~= 'function' and type(v) ~= 'table' then n = n + 1 end end return n",
         "float 76"},
        {"return tarnwick.Tarnwick().hScriptEngineModuleLua == nil", "bool true"},
        {"return swig_type(io.stdout)", "string userdata (unknown type)"},
        // The setter runs from the class's __newindex, a C function: SWIG's message has no position then.
        {"return select(2, pcall(function() local t = tarnwick.Tarnwick() t.hScriptEngineModuleLua = nil "
         "end))",
         "string Error in Tarnwick::hScriptEngineModuleLua (arg 2), expected 'HSCRIPTENGINE_MODULE' got "
         "'nil'"},
        {"return swig_equals(io.stdout, io.stdout)", "<nothing>"},
        // An object's metatable shows its type name only: its __gc called by hand would free the record
        // twice.
        {"local shown = getmetatable(tarnwick.Tarnwick())"
         " return shown['.type'] == 'Tarnwick' and shown.__gc == nil and shown.__index == nil",
         "bool true"},
        // The namespace functions of the module and class tables would read any value as a namespace.
        {"return getmetatable(tarnwick) == false and getmetatable(tarnwick.Tarnwick) == false", "bool true"},
    };
    for (const auto& c : plain) {
        EXPECT_EQ(answer(c.source), c.answer) << c.source;
    }
    // The address differs from run to run, so this answer needs a pattern. regex_match covers the
    // whole text, where regex_search above accepts a match within it.
    const std::string shown = answer("return tostring(tarnwick.Tarnwick())");
    EXPECT_TRUE(std::regex_match(
        shown, std::regex("string <userdata of type 'struct Tarnwick \\*\\|Tarnwick \\*' at 0x[0-9a-f]+>")))
        << shown;
}

// Converting a double that does not fit the integer type is undefined in C++, so the results for
// such numbers are laid down here. NaN gives 0, fractions are cut towards zero, and numbers that
// are too large stop at the type's limit.
TEST(LuaNumbers, IntegerParametersConvertWithoutUndefinedCasts)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double number;
        int64_t signedValue;
        uint64_t unsignedValue;
        int32_t int32Value;
        uint32_t uint32Value;
    } cases[] = {
        {nan, 0, 0, 0, 0},
        {inf, INT64_MAX, UINT64_MAX, INT32_MAX, UINT32_MAX},
        {-inf, INT64_MIN, uint64_t{1} << 63, INT32_MIN, UINT32_MAX},
        {1e300, INT64_MAX, UINT64_MAX, INT32_MAX, UINT32_MAX},
        {-1, -1, UINT64_MAX, -1, UINT32_MAX},
        {-1.9, -1, UINT64_MAX, -1, UINT32_MAX},
        {1.9, 1, 1, 1, 1},
        {9223372036854775808.0, INT64_MAX, uint64_t{1} << 63, INT32_MAX, UINT32_MAX},
        {-9223372036854775808.0, INT64_MIN, uint64_t{1} << 63, INT32_MIN, UINT32_MAX},
        {18446744073709551616.0, INT64_MAX, UINT64_MAX, INT32_MAX, UINT32_MAX},
        {4294967296.0, 4294967296, 4294967296, INT32_MAX, UINT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(LuaNumberToSigned(c.number), c.signedValue);
        EXPECT_EQ(LuaNumberToUnsigned(c.number), c.unsignedValue);
        EXPECT_EQ(LuaNumberToInt32(c.number), c.int32Value);
        EXPECT_EQ(LuaNumberToUint32(c.number), c.uint32Value);
    }
    // Byte orders outside the enumeration become the undefined order, which every operation refuses.
    const struct {
        double number;
        ENDIAN_TYPE order;
    } orders[] = {{3, ENDIAN_LITTLE},       {2.9, ENDIAN_BIG},      {4, ENDIAN_DYNAMIC},
                  {5, ENDIAN_UNDEFINED},    {-1, ENDIAN_UNDEFINED}, {nan, ENDIAN_UNDEFINED},
                  {1e300, ENDIAN_UNDEFINED}};
    for (const auto& c : orders) {
        EXPECT_EQ(LuaNumberToEndian(c.number), c.order) << c.number;
    }
}

TEST_F(LuaEngine, IntegerParametersTakeAnyNumber)
{
    // Under the sanitizers an undefined conversion stops the test; here every call reaches the engine.
    const std::string script = "local numbers = {0/0, 1/0, -1/0, 1e300, -1, 2^63, -2^63, 2^64}"
                               " local codes = {}"
                               " for _, n in ipairs(numbers) do"
                               "  codes[#codes + 1] = tarnwick.QueryDataFromUnsignedInt(nil, 8, n, n)"
                               "  codes[#codes + 1] = tarnwick.QueryDataFromSignedInt(nil, 8, n, 3)"
                               "  codes[#codes + 1] = tarnwick.QueryDataFromDouble(nil, 2^63, n, n)"
                               " end"
                               " return #codes, table.concat(codes, ',')";
    ASSERT_EQ(run(script), RC_SUCCESS);
    const std::vector<std::string> values = results();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "float 24");
    // With nil as the data each call must answer 11, whatever the number, just as the ordinary
    // call with 1.0 does in the test of the binding's checks.
    EXPECT_EQ(values[1], "string 11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11");
}

} // namespace
