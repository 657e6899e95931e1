// Lua script engines: one Lua 5.2 state per engine, with the module `tarnwick`, "print" and "debugLog"
// writing to the engine's output channels, and a chunk kept per script while its text stays the same.
//
// Every operation that touches the state runs inside a protected call: an error (a script's, a memory
// error, a raising metatable of the globals) raised outside one reaches the panic handler, after which Lua
// aborts the process. The engine links the C++ build of Lua, whose errors are C++ exceptions, so the
// frames between a raise and its protected call unwind normally.
#include "c/error.h"
#include "c/holders.h"
#include "c/mem.h"
#include "c/scripts.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include "Generated/bindings.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <string.h>

#include <new>
#include <string>
#include <unordered_map>
#include <utility>

ENGINE_SOURCE("c/twscriptlua");

namespace {

// Registry field holding the engine (a light userdata), for the functions the engine gives scripts.
constexpr const char* kEngineField = "_KelvoraItScriptEngine";
constexpr const char* kLoadFailure = "Error loading Lua script: '%s'";
constexpr const char* kRunFailure = "Error executing Lua script: '%s'";
// A state that sees this many different scripts starts its cache over, so that an engine living long
// beside many short-lived scripts keeps a bounded number of chunks.
constexpr size_t kMaxCachedChunks = 1024;
// Status of a protected call that could not even be started: the stack had no room left.
constexpr int kNoStackRoom = -1;
// Instructions between two looks at the thread's stop scope: a look costs a thread-local read and an
// atomic load, so a script pays next to nothing for being stoppable.
constexpr int kStopCheckInstructions = 4096;
constexpr const char* kStopText = "Script canceled";

} // namespace

// The compiled chunk of each script the engine loaded: reused while the script's text is the same.
struct LuaChunkCache {
    struct Chunk {
        int ref = LUA_NOREF; // in the registry
        std::string text;    // the source it was compiled from
    };
    std::unordered_map<const Script*, Chunk> chunks;
};

// ---- The state ----

// Counts the state's memory and refuses to go past LUA_MEMORY_LIMIT; Lua then raises a memory error.
static void* allocate(void* context, void* block, size_t oldSize, size_t newSize)
{
    ScriptEngine* engine = static_cast<ScriptEngine*>(context);
    const size_t held = block != nullptr ? oldSize : 0; // without a block, oldSize names a type
    if (newSize == 0) {
        MemFree(block);
        engine->luaMemory -= held;
        return nullptr;
    }
    if (newSize > held && newSize - held > LUA_MEMORY_LIMIT - engine->luaMemory)
        return nullptr;
    void* moved = MemRealloc(block, newSize);
    if (moved == nullptr) {
        if (newSize > held)
            return nullptr;
        moved = block; // Lua takes a shrink for granted: the old block still holds what it keeps
    }
    engine->luaMemory = engine->luaMemory - held + newSize;
    return moved;
}

static int panic(lua_State* state)
{
    const char* text = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "?";
    TraceMessage(nullptr, kEngineSource, __LINE__, "Lua panic: '%s'", text);
    return 0;
}

// Runs step(state) inside a protected call that keeps `results` of its results (LUA_MULTRET: all). On a
// Lua error the error value is left on top of the stack and its status returned; kNoStackRoom pushes
// nothing. The step must not throw anything but Lua's own errors.
template <typename Step> static int runStep(lua_State* state)
{
    Step* step = static_cast<Step*>(lua_touserdata(state, 1));
    lua_remove(state, 1);
    return (*step)(state);
}

template <typename Step> static int callProtected(lua_State* state, int results, Step& step)
{
    if (!lua_checkstack(state, 2))
        return kNoStackRoom;
    lua_pushcfunction(state, runStep<Step>);
    lua_pushlightuserdata(state, &step);
    return lua_pcall(state, 1, results, 0);
}

// Logs the error of a failed protected call with the format and drops the error value. Only a string is
// read as it is: converting anything else could raise outside a protected call.
static void logFailure(ScriptEngine* engine, int status, const char* format)
{
    lua_State* state = engine->lua;
    if (status == kNoStackRoom) {
        ScriptEngineLogError(engine, format, "stack overflow");
        return;
    }
    char described[64];
    const char* text = described;
    switch (lua_type(state, -1)) {
    case LUA_TSTRING:
        text = lua_tostring(state, -1);
        break;
    case LUA_TNUMBER:
        TextFormat(described, sizeof(described), nullptr, "%.14g", lua_tonumber(state, -1));
        break;
    default:
        TextFormat(described, sizeof(described), nullptr, "(error object is a %s value)",
                   luaL_typename(state, -1));
        break;
    }
    ScriptEngineLogError(engine, format, text);
    lua_pop(state, 1);
}

// ---- Stopping ----

// Raises once the running task was cancelled. From then on it looks at every instruction, in the state and
// in the coroutines made later: a script that catches the error with pcall is refused again at its next
// instruction outside the pcall, so the error reaches the engine.
static void stopHook(lua_State* state, lua_Debug*)
{
    if (!ScriptStopRequested())
        return;
    lua_sethook(state, stopHook, LUA_MASKCOUNT, 1);
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(state, -1);
    lua_pop(state, 1);
    if (main != nullptr && main != state)
        lua_sethook(main, stopHook, LUA_MASKCOUNT, 1);
    luaL_error(state, kStopText);
}

// Back to the sparse look before each run: an engine refused in a cancelled task may serve another.
static void armStopHook(lua_State* state)
{
    if (lua_gethookcount(state) != kStopCheckInstructions)
        lua_sethook(state, stopHook, LUA_MASKCOUNT, kStopCheckInstructions);
}

// ---- Functions the engine gives scripts ----

// "print" and "debugLog": each argument through the global tostring, tab-separated, written to the channel
// as one message (no line feed is added). The line is made whole first, so that a failing tostring leaves
// nothing behind in the channel.
static int writeOutput(lua_State* state, uint32_t channel)
{
    lua_getfield(state, LUA_REGISTRYINDEX, kEngineField);
    ScriptEngine* engine = static_cast<ScriptEngine*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (engine == nullptr)
        return luaL_error(state, "no script engine for the output");
    const int count = lua_gettop(state);
    lua_getglobal(state, "tostring");
    luaL_Buffer line;
    luaL_buffinit(state, &line);
    for (int i = 1; i <= count; ++i) {
        if (i > 1)
            luaL_addchar(&line, '\t');
        lua_pushvalue(state, count + 1);
        lua_pushvalue(state, i);
        lua_call(state, 1, 1);
        if (lua_tostring(state, -1) == nullptr)
            return luaL_error(state, "'tostring' must return a string to 'print'");
        luaL_addvalue(&line);
    }
    luaL_pushresult(&line);
    size_t length = 0;
    const char* text = lua_tolstring(state, -1, &length);
    if (ScriptEngineAppendOutput(engine, channel, text, length) != RC_SUCCESS)
        return luaL_error(state, "the script's output could not be kept");
    ScriptEngineWriteOutput(engine, channel);
    return 0;
}

static int printToStdout(lua_State* state)
{
    return writeOutput(state, SCRIPT_OUTPUT_STDOUT);
}

static int printToDebug(lua_State* state)
{
    return writeOutput(state, SCRIPT_OUTPUT_DEBUG);
}

// The host process is not the script's to end.
static int refuseExit(lua_State* state)
{
    return luaL_error(state, "os.exit is not available to scripts");
}

// Scripts load text only: Lua 5.2 runs precompiled chunks without verifying them, so a crafted one can
// crash the host. `load` and `loadfile` get mode "t" whatever the script passes (upvalue 1: the library's
// function; `modeAt` the position of its mode argument).
static int loadTextOnly(lua_State* state, int modeAt)
{
    if (lua_gettop(state) < modeAt)
        lua_settop(state, modeAt);
    lua_pushliteral(state, "t");
    lua_replace(state, modeAt);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

static int loadText(lua_State* state)
{
    return loadTextOnly(state, 3);
}

static int loadFileText(lua_State* state)
{
    return loadTextOnly(state, 2);
}

static int doFileText(lua_State* state)
{
    const char* name = luaL_optstring(state, 1, nullptr);
    lua_settop(state, 1);
    if (luaL_loadfilex(state, name, "t") != LUA_OK)
        return lua_error(state);
    lua_call(state, 0, LUA_MULTRET);
    return lua_gettop(state) - 1;
}

// What scripts keep of the debug library is read-only: its setters, the registry and the real metatables
// would let a script break the binding's objects (and reach the original loaders kept as upvalues). Modules
// found by `require` are loaded as text, like everything else.
static const char kRestrictions[] =
    "local traceback, getinfo = debug.traceback, debug.getinfo\n"
    "debug = {traceback = traceback, getinfo = getinfo}\n"
    "package.loaded.debug = debug\n"
    "local searchpath, loadfile, path = package.searchpath, loadfile, package\n"
    "package.searchers[2] = function(name)\n"
    "  local file, missing = searchpath(name, path.path)\n"
    "  if not file then return missing end\n"
    "  local chunk, message = loadfile(file)\n"
    "  if not chunk then\n"
    "    error(string.format(\"error loading module '%s' from file '%s':\\n\\t%s\",\n"
    "                        name, file, message), 2)\n"
    "  end\n"
    "  return chunk, file\n"
    "end\n";

static void replaceWithTextLoader(lua_State* state, const char* name, lua_CFunction loader)
{
    lua_getglobal(state, name);
    lua_pushcclosure(state, loader, 1);
    lua_setglobal(state, name);
}

// ---- Life ----

RC LuaEngineCreate(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->lua == nullptr);
    engine->chunks = new (std::nothrow) LuaChunkCache();
    if (engine->chunks == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    engine->luaMemory = 0;
    lua_State* state = lua_newstate(allocate, engine);
    if (state == nullptr)
        return RC_FAIL(RC_INIT_LUA);
    engine->lua = state;
    lua_atpanic(state, panic);
    armStopHook(state);

    TextCLocaleScope c;
    RC opened = RC_SUCCESS;
    auto setUp = [engine, &opened](lua_State* inner) -> int {
        luaL_openlibs(inner);
        lua_pushlightuserdata(inner, engine);
        lua_setfield(inner, LUA_REGISTRYINDEX, kEngineField);
        lua_register(inner, "print", printToStdout);
        lua_register(inner, "debugLog", printToDebug);
        lua_getglobal(inner, "os");
        lua_pushcfunction(inner, refuseExit);
        lua_setfield(inner, -2, "exit");
        lua_pop(inner, 1);
        replaceWithTextLoader(inner, "load", loadText);
        replaceWithTextLoader(inner, "loadfile", loadFileText);
        lua_register(inner, "dofile", doFileText);
        if (luaL_loadbufferx(inner, kRestrictions, sizeof(kRestrictions) - 1, "=restrictions", "t") != LUA_OK)
            return lua_error(inner);
        lua_call(inner, 0, 0);
        opened = LuaOpenScriptModule(inner);
        return 0;
    };
    const int status = callProtected(state, 0, setUp);
    if (status != LUA_OK) {
        const char* text =
            status != kNoStackRoom && lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "?";
        TraceMessage(nullptr, kEngineSource, __LINE__, "Lua state set-up failed: '%s'", text);
        return RC_FAIL(RC_INIT_LUA);
    }
    if (opened != RC_SUCCESS)
        return RC_FAIL(opened);
    return RC_SUCCESS;
}

void LuaEngineDestroy(ScriptEngine* engine)
{
    if (engine == nullptr)
        return;
    if (engine->lua != nullptr) {
        // Finalizers of the script's objects run here and may still print.
        TextCLocaleScope c;
        lua_close(engine->lua);
        engine->lua = nullptr;
    }
    delete engine->chunks;
    engine->chunks = nullptr;
    engine->chunkLoaded = false;
    engine->luaReturnCount = 0;
}

// ---- Running scripts ----

// Forgets the values and the chunk the stack holds.
static void emptyStack(ScriptEngine* engine)
{
    lua_settop(engine->lua, 0);
    engine->chunkLoaded = false;
    engine->luaReturnCount = 0;
}

static RC sourceText(Script* script, const char** text, uint32_t* length)
{
    TarnString* source = nullptr;
    RC_TRY(ScriptQuerySource(script, &source));
    *text = "";
    *length = 0;
    if (source == nullptr)
        return RC_SUCCESS;
    const char* bytes = nullptr;
    uint32_t count = 0;
    RC_TRY(StringQueryUTF8Bytes(source, &bytes, &count));
    if (bytes != nullptr) {
        *text = bytes;
        *length = count;
    }
    return RC_SUCCESS;
}

// The UTF-8 text of a name; an empty string for one without text.
static RC nameText(const TarnString* name, const char** text)
{
    RC_TRY(StringQueryUTF8String(name, text));
    if (*text == nullptr)
        *text = "";
    return RC_SUCCESS;
}

RC LuaEngineLoad(ScriptEngine* engine, Script* script)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr && engine->chunks != nullptr && script != nullptr);
    TextCLocaleScope c;
    lua_State* state = engine->lua;
    emptyStack(engine);
    const char* text = nullptr;
    uint32_t length = 0;
    RC_TRY(sourceText(script, &text, &length));

    auto& chunks = engine->chunks->chunks;
    auto found = chunks.find(script);
    if (found != chunks.end() && found->second.ref != LUA_NOREF && found->second.text.size() == length &&
        memcmp(found->second.text.data(), text, length) == 0) {
        lua_rawgeti(state, LUA_REGISTRYINDEX, found->second.ref); // the emptied stack has room
        engine->chunkLoaded = true;
        return RC_SUCCESS;
    }

    // Everything that can throw std::bad_alloc happens before the state holds a new reference.
    std::string copy;
    try {
        copy.assign(text, length);
        found = chunks.try_emplace(script).first;
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    LuaChunkCache::Chunk& slot = found->second;
    const bool startOver = chunks.size() > kMaxCachedChunks;
    auto compile = [&](lua_State* inner) -> int {
        if (startOver) {
            for (auto& entry : chunks) {
                luaL_unref(inner, LUA_REGISTRYINDEX, entry.second.ref);
                entry.second.ref = LUA_NOREF;
            }
        }
        luaL_unref(inner, LUA_REGISTRYINDEX, slot.ref); // the script's earlier text
        slot.ref = LUA_NOREF;
        // The chunk is named by its text, as luaL_loadstring names it.
        if (luaL_loadbufferx(inner, text, length, text, "t") != LUA_OK)
            return lua_error(inner);
        lua_pushvalue(inner, -1);
        slot.ref = luaL_ref(inner, LUA_REGISTRYINDEX);
        return 1;
    };
    const int status = callProtected(state, 1, compile);
    if (status == LUA_OK)
        slot.text.swap(copy);
    if (status != LUA_OK || startOver) {
        for (auto entry = chunks.begin(); entry != chunks.end();)
            entry = entry->second.ref == LUA_NOREF ? chunks.erase(entry) : std::next(entry);
    }
    if (status != LUA_OK) {
        logFailure(engine, status, kLoadFailure);
        emptyStack(engine);
        return RC_FAIL(RC_EXECUTE_LUA);
    }
    engine->chunkLoaded = true;
    return RC_SUCCESS;
}

RC LuaEngineExecute(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr);
    lua_State* state = engine->lua;
    if (!engine->chunkLoaded || lua_gettop(state) != 1 || !lua_isfunction(state, 1)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No Lua chunk loaded");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    TextCLocaleScope c;
    engine->chunkLoaded = false;
    engine->luaReturnCount = 0;
    armStopHook(state);
    const int status = lua_pcall(state, 0, LUA_MULTRET, 0);
    if (status != LUA_OK) {
        logFailure(engine, status, kRunFailure);
        emptyStack(engine);
        return RC_FAIL(RC_EXECUTE_LUA);
    }
    // A script element's top level answers with what it returns.
    engine->luaReturnCount = lua_gettop(state);
    return RC_SUCCESS;
}

// Pushes one call argument; a failure is a code, a Lua error (memory) raises.
static RC pushArgument(lua_State* state, const ScriptArgument& argument, uint32_t position)
{
    switch (argument.kind) {
    case SCRIPT_ARGUMENT_OBJECT: {
        const ScriptClassEntry* entry = reinterpret_cast<const ScriptClassEntry*>(argument.value);
        if (entry == nullptr || entry->type == nullptr) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "No script class specified for parameter '%d'",
                         static_cast<int>(position));
            return RC_FAIL(RC_CLASS_NOT_SET);
        }
        RC_TRY(LuaPushObject(state, entry->type, nullptr, reinterpret_cast<void*>(argument.extra)));
        return RC_SUCCESS;
    }
    case SCRIPT_ARGUMENT_FLOAT: {
        double number = 0;
        memcpy(&number, &argument.value, sizeof(number));
        lua_pushnumber(state, number);
        return RC_SUCCESS;
    }
    case SCRIPT_ARGUMENT_SIGNED:
        lua_pushnumber(state, static_cast<lua_Number>(static_cast<int64_t>(argument.value)));
        return RC_SUCCESS;
    case SCRIPT_ARGUMENT_UNSIGNED:
        lua_pushnumber(state, static_cast<lua_Number>(argument.value));
        return RC_SUCCESS;
    case SCRIPT_ARGUMENT_STRING: {
        const TarnString* string = reinterpret_cast<const TarnString*>(argument.value);
        if (string == nullptr) {
            lua_pushnil(state);
            return RC_SUCCESS;
        }
        const char* text = nullptr;
        uint32_t length = 0;
        RC_TRY(StringQueryUTF8Bytes(string, &text, &length));
        lua_pushlstring(state, text != nullptr ? text : "", length);
        return RC_SUCCESS;
    }
    case SCRIPT_ARGUMENT_BOOLEAN:
        lua_pushboolean(state, argument.value != 0);
        return RC_SUCCESS;
    case SCRIPT_ARGUMENT_BYTE_VIEW:
        // Lua has no byte view objects; nil keeps the later arguments in their places.
        lua_pushnil(state);
        return RC_SUCCESS;
    default:
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
}

// Calls the function that `find` pushes (it may push something else: calling that raises) with the
// arguments; the call's values stay on the stack for the conversion.
// Pushes the argument at `position` (from 0); a held function's last object of the same record is pushed
// again, and a new one kept for the next call. Raises on a memory error.
static RC pushKeptArgument(lua_State* state, ScriptFunction* held, const ScriptArgument& argument,
                           uint32_t position)
{
    const bool keepable = held != nullptr && position < PYTHON_MAX_ARGUMENTS &&
                          argument.kind == SCRIPT_ARGUMENT_OBJECT && argument.extra != 0 &&
                          argument.value != 0;
    if (!keepable)
        return pushArgument(state, argument, position + 1);
    ScriptFunction::KeptObject& kept = held->kept[position];
    const void* type = reinterpret_cast<const ScriptClassEntry*>(argument.value)->type;
    void* record = reinterpret_cast<void*>(argument.extra);
    if (kept.luaRef != LUA_NOREF && kept.type == type && kept.record == record) {
        lua_rawgeti(state, LUA_REGISTRYINDEX, kept.luaRef);
        return RC_SUCCESS;
    }
    RC_TRY(pushArgument(state, argument, position + 1));
    lua_pushvalue(state, -1);
    const int ref = luaL_ref(state, LUA_REGISTRYINDEX);
    luaL_unref(state, LUA_REGISTRYINDEX, kept.luaRef);
    kept.luaRef = ref;
    kept.type = type;
    kept.record = record;
    return RC_SUCCESS;
}

template <typename Find>
static RC callFound(ScriptEngine* engine, const ScriptArgumentList* arguments, Find find,
                    ScriptFunction* held = nullptr)
{
    TextCLocaleScope c;
    lua_State* state = engine->lua;
    // The stack keeps only the last call's values.
    emptyStack(engine);
    const uint32_t count = arguments != nullptr ? arguments->entries.count : 0;
    if (count >= LUAI_MAXSTACK / 2)
        return RC_FAIL(RC_OUT_OF_RANGE);

    // One protected call reads the function, pushes the arguments and calls: a failure of any of them is
    // caught by it, and the call's values are what it returns.
    RC converted = RC_SUCCESS;
    auto call = [&](lua_State* inner) -> int {
        // The function, the arguments, and the few slots wrapping an object takes while it is found or made.
        luaL_checkstack(inner, static_cast<int>(count) + 4, "too many arguments");
        find(inner);
        for (uint32_t i = 0; i < count; ++i) {
            converted = pushKeptArgument(inner, held, arguments->entries.data[i], i);
            if (converted != RC_SUCCESS) {
                lua_settop(inner, 0);
                return 0; // nothing is called
            }
        }
        lua_callk(inner, static_cast<int>(count), LUA_MULTRET, 0, nullptr);
        return lua_gettop(inner);
    };
    armStopHook(state);
    const int status = callProtected(state, LUA_MULTRET, call);
    engine->luaCallFailed = status != LUA_OK;
    if (status != LUA_OK) {
        // A failed call answers nothing: its error message is not a value.
        logFailure(engine, status, kRunFailure);
        emptyStack(engine);
        return RC_SUCCESS;
    }
    if (converted != RC_SUCCESS) {
        emptyStack(engine);
        return RC_FAIL(converted);
    }
    engine->luaReturnCount = lua_gettop(state);
    return RC_SUCCESS;
}

// Calls the global function `preferred`, or `fallback` (may be NULL) when `preferred` is not a function.
static RC callGlobal(ScriptEngine* engine, const TarnString* preferred, const TarnString* fallback,
                     const ScriptArgumentList* arguments, bool* preferredCalled)
{
    const char* function = nullptr;
    RC_TRY(nameText(preferred, &function));
    const char* other = nullptr;
    if (fallback != nullptr)
        RC_TRY(nameText(fallback, &other));
    bool first = true;
    const RC rc = callFound(engine, arguments, [&](lua_State* inner) {
        lua_getglobal(inner, function);
        if (other != nullptr && !lua_isfunction(inner, -1)) {
            lua_pop(inner, 1);
            lua_getglobal(inner, other);
            first = false;
        }
    });
    if (preferredCalled != nullptr)
        *preferredCalled = first;
    return rc;
}

RC LuaEngineHoldFunction(ScriptEngine* engine, const TarnString* name, ScriptFunction* function)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr && name != nullptr && function != nullptr);
    LuaEngineDropFunction(engine, function);
    const char* text = nullptr;
    RC_TRY(nameText(name, &text));
    TextCLocaleScope c;
    int ref = LUA_NOREF;
    auto hold = [&](lua_State* inner) -> int {
        lua_getglobal(inner, text);
        if (lua_isfunction(inner, -1))
            ref = luaL_ref(inner, LUA_REGISTRYINDEX);
        else
            lua_pop(inner, 1);
        return 0;
    };
    const int status = callProtected(engine->lua, 0, hold);
    if (status != LUA_OK) {
        logFailure(engine, status, kRunFailure);
        return RC_FAIL(RC_EXECUTE_LUA);
    }
    function->luaRef = ref;
    return RC_SUCCESS;
}

RC LuaEngineCallHeld(ScriptEngine* engine, ScriptFunction* function, const TarnString* name,
                     const ScriptArgumentList* arguments)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr && function != nullptr && name != nullptr);
    if (function->luaRef == LUA_NOREF)
        return callGlobal(engine, name, nullptr, arguments, nullptr);
    const int ref = function->luaRef;
    return callFound(
        engine, arguments, [ref](lua_State* inner) { lua_rawgeti(inner, LUA_REGISTRYINDEX, ref); }, function);
}

void LuaEngineDropFunction(ScriptEngine* engine, ScriptFunction* function)
{
    if (engine == nullptr || engine->lua == nullptr || function == nullptr)
        return;
    // Freeing a registry slot stores into an existing table field: it cannot raise.
    luaL_unref(engine->lua, LUA_REGISTRYINDEX, function->luaRef);
    function->luaRef = LUA_NOREF;
    for (ScriptFunction::KeptObject& kept : function->kept) {
        luaL_unref(engine->lua, LUA_REGISTRYINDEX, kept.luaRef);
        kept = ScriptFunction::KeptObject();
    }
}

RC LuaEngineCall(ScriptEngine* engine, const TarnString* name, const ScriptArgumentList* arguments)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr && name != nullptr);
    return callGlobal(engine, name, nullptr, arguments, nullptr);
}

RC LuaEngineCallPreferred(ScriptEngine* engine, const TarnString* preferred, const TarnString* fallback,
                          const ScriptArgumentList* arguments, bool* preferredCalled)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr && preferred != nullptr && fallback != nullptr);
    return callGlobal(engine, preferred, fallback, arguments, preferredCalled);
}

RC LuaEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr && name != nullptr && has != nullptr);
    *has = false;
    const char* text = nullptr;
    RC_TRY(nameText(name, &text));
    TextCLocaleScope c;
    bool function = false;
    auto read = [&](lua_State* inner) -> int {
        lua_getglobal(inner, text);
        function = lua_isfunction(inner, -1);
        return 0;
    };
    const int status = callProtected(engine->lua, 0, read);
    if (status != LUA_OK) {
        // A global that cannot be read is not a function the engine could call.
        logFailure(engine, status, kRunFailure);
        return RC_SUCCESS;
    }
    *has = function;
    return RC_SUCCESS;
}

// Sets a global to what push leaves on top of the stack, in a protected call.
template <typename Push> static RC setGlobal(ScriptEngine* engine, const TarnString* name, Push push)
{
    const char* text = nullptr;
    RC_TRY(nameText(name, &text));
    TextCLocaleScope c;
    RC pushed = RC_SUCCESS;
    auto set = [&](lua_State* inner) -> int {
        pushed = push(inner);
        if (pushed == RC_SUCCESS)
            lua_setglobal(inner, text);
        return 0;
    };
    const int status = callProtected(engine->lua, 0, set);
    if (status != LUA_OK) {
        logFailure(engine, status, kRunFailure);
        return RC_FAIL(RC_EXECUTE_LUA);
    }
    if (pushed != RC_SUCCESS)
        return RC_FAIL(pushed);
    return RC_SUCCESS;
}

RC LuaEngineRemoveGlobal(ScriptEngine* engine, const TarnString* name)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr && name != nullptr);
    return setGlobal(engine, name, [](lua_State* inner) {
        lua_pushnil(inner);
        return RC_SUCCESS;
    });
}

RC LuaEngineSetGlobalLongLong(ScriptEngine* engine, const TarnString* name, int64_t value)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr && name != nullptr);
    return setGlobal(engine, name, [value](lua_State* inner) {
        lua_pushnumber(inner, static_cast<lua_Number>(value));
        return RC_SUCCESS;
    });
}

RC LuaEngineSetObject(ScriptEngine* engine, const TarnString* name, void* record,
                      const ScriptClassEntry* entry)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr);
    if (entry == nullptr || entry->type == nullptr)
        return RC_FAIL(RC_CLASS_NOT_SET);
    if (name == nullptr)
        return RC_SUCCESS; // an unnamed object is a call argument: the call pushes its own
    return setGlobal(engine, name, [entry, record](lua_State* inner) {
        return LuaPushObject(inner, entry->type, nullptr, record);
    });
}

// ---- Results ----

RC LuaEngineConvertResult(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->lua != nullptr);
    lua_State* state = engine->lua;
    const int top = lua_gettop(state);
    const int count = engine->luaReturnCount < 0     ? 0
                      : engine->luaReturnCount > top ? top
                                                     : engine->luaReturnCount;
    // In return order: `return 5, 3` gives 5, then 3. Nothing here may raise: no conversion allocates.
    for (int index = top - count + 1; index <= top; ++index) {
        Value* value = nullptr;
        RC_TRY(ScriptEngineAddValue(engine, &value));
        const int type = lua_type(state, index);
        switch (type) {
        case LUA_TNIL:
            RC_TRY(ValueSetNumberSigned(value, 0));
            break;
        case LUA_TBOOLEAN:
            RC_TRY(ValueSetBoolean(value, lua_toboolean(state, index) != 0));
            break;
        case LUA_TNUMBER:
            RC_TRY(ValueSetNumberFloat(value, lua_tonumber(state, index)));
            break;
        case LUA_TSTRING: {
            size_t length = 0;
            const char* text = lua_tolstring(state, index, &length);
            TarnString* string = nullptr;
            RC_TRY(ScriptEngineMakeString(engine, &string, text, length));
            StringHolder held(string);
            RC_TRY(ValueSetString(value, string));
            break;
        }
        case LUA_TUSERDATA:
        case LUA_TLIGHTUSERDATA:
            ScriptEngineLogError(engine, "Unhandled script return value of type '%s'",
                                 lua_typename(state, type));
            RC_TRY(ValueSetNumberSigned(value, 0));
            break;
        default:
            ScriptEngineLogError(engine, "Unhandled script return value of type '%s'",
                                 lua_typename(state, type));
            break;
        }
    }
    return RC_SUCCESS;
}
