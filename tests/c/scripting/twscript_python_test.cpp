// The Python script engine: return values, calls and their arguments, output channels, errors of scripts
// and of the bindings, iterators, nesting of engines inside scripts, and its locking.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Generated/bindings.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/results.h"
#include "c/testing.h"
#include "c/trace.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/log_fixture.h"
#include "python_engine_fixture.h"
#include "tests/c/results_fixture.h"

#include <gtest/gtest.h>

#include <math.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace python_test;
using bytes_test::TraceLines;
using log_test::LogMessages;

namespace {

// The handle is the one the whole process shares for Python. The query is checked with EXPECT
// because gtest's ASSERT macros need a function returning void, so a failed query is reported here
// and the handle still goes back to the caller, null if the query wrote nothing.
HSCRIPTENGINE_MODULE pythonModule()
{
    HSCRIPTENGINE_MODULE module = nullptr;
    EXPECT_EQ(ScriptEngineModuleQuery(SCRIPT_LANGUAGE_PYTHON, &module), RC_SUCCESS);
    return module;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Compares just the first prefix.size() characters of each line. A line shorter than the prefix
// counts as different, since compare clamps the length to what is there. Used where the rest of a
// message is left open, such as the parser's own wording after a syntax error.
bool containsPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

uint64_t doubleBits(double number)
{
    uint64_t bits = 0;
    memcpy(&bits, &number, sizeof(bits));
    return bits;
}

// Fixture for the engine tests: engines from ownEngine write to log_, while traces_ collects the
// trace lines. Both are members, so they outlive the engines a test body holds in local variables,
// and an engine that logs while it is being destroyed still has its log. Both collect over the
// whole test, which is why tests running through a table of cases clear them for each case.
class PythonEngineTest : public ::testing::Test {
protected:
    EnginePtr ownEngine() { return pythonEngine(SCRIPT_ENGINE_KIND_OWN, log_.source()); }

    LogMessages log_;
    TraceLines traces_;
};

} // namespace

// ---- Return values ----

struct ReturnCase {
    const char* expression;
    std::vector<std::string> values;
    // Null when no particular trace line is expected; the traces are then not looked at.
    const char* trace;
    // Whether the log must hold the "Unhandled script return value" message. It is compared in
    // both directions, so a message that turns up unexpectedly fails the case too.
    bool unhandled;
};

TEST_F(PythonEngineTest, ReturnValuesConvertInOrderAndOddOnesAddNothing)
{
    // A tuple or list is spread into one value per item and None adds nothing, so (1, None, 2.5)
    // gives two values. True must come back as a bool although Python's bool is a subclass of int.
    // 2 ** 64 is one more than the largest unsigned 64-bit number: it is dropped and logged while
    // its neighbours 1 and 3 stay. Iterators, generators and ranges are traced and not logged; an
    // empty dict is logged.
    const ReturnCase cases[] = {
        {"(1, None, 2.5)", {"signed 1", "float 2.5"}, nullptr, false},
        {"[True, 'a', -7]", {"bool true", "string a", "signed -7"}, nullptr, false},
        {"7", {"signed 7"}, nullptr, false},
        {"None", {}, nullptr, false},
        {"iter([1, 2])", {}, "Non-implemented Python script return type", false},
        {"(x for x in [1])", {}, "Non-implemented Python script return type", false},
        {"range(3)", {}, "Non-implemented Python script return type", false},
        {"2 ** 70", {}, nullptr, true},
        {"(1, 2 ** 64, 3)", {"signed 1", "signed 3"}, nullptr, true},
        {"{}", {}, nullptr, true},
    };
    EnginePtr engine = ownEngine();
    for (const ReturnCase& c : cases) {
        SCOPED_TRACE(c.expression);
        // Without clearing, the message logged for 2 ** 70 would still be there for the next case,
        // which expects the same text and would pass without logging anything itself.
        log_.clear();
        traces_.clear();
        // All cases share one engine, so each run replaces the f of the case before. That also
        // lets anything a conversion left behind show up in the next case.
        ASSERT_EQ(runSource(engine.get(), std::string("def f():\n    return ") + c.expression + "\n"),
                  RC_SUCCESS);
        ASSERT_EQ(callFunction(engine.get(), "f"), RC_SUCCESS);
        EXPECT_EQ(returned(engine.get()), c.values);
        if (c.trace != nullptr) {
            EXPECT_TRUE(traces_.contains(c.trace));
        }
        EXPECT_EQ(contains(log_.messages(), "SCR Unhandled script return value"), c.unhandled);
        // An int beyond 64 bits leaves no exception behind to surface in a later call.
        ASSERT_EQ(ScriptEngineAcquire(engine.get()), RC_SUCCESS);
        // PyErr_Occurred looks at the current thread state, so it may be called only while this
        // thread is inside the interpreter; the acquire and release around it see to that.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        ASSERT_EQ(ScriptEngineRelease(engine.get()), RC_SUCCESS);
    }
}

// ---- Calls ----

TEST_F(PythonEngineTest, ArgumentsReachTheFunctionAsPythonObjects)
{
    EnginePtr engine = ownEngine();
    // Each argument is described as its type name and, for int, str and bool, its repr. Other
    // types show the name alone, because the default repr of an object contains an address that
    // differs from run to run. The generator is used up by tuple() inside the function, since a
    // returned generator would not be converted.
    ASSERT_EQ(runSource(engine.get(), "def f(*a):\n"
                                      "    return tuple(type(x).__name__ + ':' +\n"
                                      "                 (repr(x) if type(x) in (int, str, bool) else '')\n"
                                      "                 for x in a)\n"),
              RC_SUCCESS);
    results_test::ResultsPtr results = results_test::newResults();
    const ScriptClassEntry* entry = nullptr;
    ASSERT_EQ(ScriptEngineQueryClass(engine.get(), &entry, "Results"), RC_SUCCESS);
    // The two escaped bytes are one character in UTF-8, so the expected repr shows whether the
    // text was decoded as UTF-8. The list receives the string as a bare address, and holding it in
    // a variable keeps that address valid through the call.
    StringPtr word = text("w\xc3\xa4rd");
    ArgumentsPtr arguments = newArguments();
    // A float argument reaches the script as an int, cut towards zero: -2.75 becomes -2, where
    // rounding down would give -3.
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_FLOAT, doubleBits(-2.75), 0);
    // The cast stores -5 as 18446744073709551611, that is 2^64 - 5. The kind tells the engine to
    // read the bits as signed again. The next argument has its top bit set as well, but as an
    // unsigned one it must arrive as 18446744073709551615 and not as -1.
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_SIGNED, static_cast<uint64_t>(-5), 0);
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_UNSIGNED, UINT64_MAX, 0);
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_STRING, reinterpret_cast<uint64_t>(word.get()), 0);
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_BOOLEAN, 1, 0);
    // For an object the value is the class entry and the extra word is the object's address. The
    // same class with a null address, as in the argument after this one, reaches the script as
    // None.
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_OBJECT, reinterpret_cast<uint64_t>(entry),
                          reinterpret_cast<uint64_t>(results.get()));
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_OBJECT, reinterpret_cast<uint64_t>(entry), 0);
    ASSERT_EQ(callFunction(engine.get(), "f", arguments.get()), RC_SUCCESS);
    EXPECT_EQ(returned(engine.get()),
              (std::vector<std::string>{"string int:-2", "string int:-5", "string int:18446744073709551615",
                                        "string str:'w\xc3\xa4rd'", "string bool:True",
                                        "string Results:", "string NoneType:"}));
}

// One argument list the engine must turn down, with the code the call returns and, unless null, a
// trace line it must leave.
struct RefusedCall {
    const char* name;
    std::vector<ScriptArgument> arguments;
    RC rc;
    const char* trace;
};

TEST_F(PythonEngineTest, RefusedArgumentsCallNothing)
{
    // The fields are kind, value and extra. This valid argument stands before the bad one in three
    // of the cases, so the engine has already dealt with a good argument when it meets the fault.
    // It also makes the bad one the second, and the message counts from one: parameter '2'.
    const ScriptArgument one = {SCRIPT_ARGUMENT_SIGNED, 1, 0};
    // The script's f takes any number of arguments, so the refusal of nine comes from the engine
    // and not from Python. An object whose class entry is zero has no class to wrap it with. NaN
    // fails because float arguments are turned into ints and NaN has no integer value.
    const RefusedCall cases[] = {
        {"nine arguments", std::vector<ScriptArgument>(9, one), RC_OUT_OF_RANGE,
         "Too many arguments for Python method call: '9'"},
        {"unknown kind", {one, {static_cast<SCRIPT_ARGUMENT_KIND>(7), 0, 0}}, RC_INVALID_PARAMETER, nullptr},
        {"object without class",
         {one, {SCRIPT_ARGUMENT_OBJECT, 0, 0}},
         RC_CLASS_NOT_SET,
         "No script class specified for parameter '2'"},
        {"NaN",
         {one, {SCRIPT_ARGUMENT_FLOAT, doubleBits(NAN), 0}},
         RC_CREATE_PYTHON_OBJECT,
         "Error creating Python object for method call"},
    };
    EnginePtr engine = ownEngine();
    ASSERT_EQ(runSource(engine.get(), "calls = 0\n"
                                      "def f(*a):\n"
                                      "    global calls\n"
                                      "    calls += 1\n"
                                      "    return 5\n"
                                      "def count():\n"
                                      "    return calls\n"),
              RC_SUCCESS);
    // The one call that goes through. It sets the counter to 1, and since each refused call must
    // leave it there, the check in the loop is the same for every case.
    ASSERT_EQ(callFunction(engine.get(), "f"), RC_SUCCESS);
    for (const RefusedCall& c : cases) {
        SCOPED_TRACE(c.name);
        traces_.clear();
        ArgumentsPtr arguments = newArguments();
        for (const ScriptArgument& argument : c.arguments)
            ScriptArgumentListAdd(arguments.get(), argument.kind, argument.value, argument.extra);
        EXPECT_EQ(callFunction(engine.get(), "f", arguments.get()), c.rc);
        if (c.trace != nullptr) {
            EXPECT_TRUE(traces_.contains(c.trace));
        }
        // Asking the script itself shows that f did not run. It also shows that the engine still
        // takes calls after the refusal, with no half-built argument or pending exception in the
        // way.
        ASSERT_EQ(callFunction(engine.get(), "count"), RC_SUCCESS);
        EXPECT_EQ(returned(engine.get()), std::vector<std::string>{"signed 1"});
    }
}

TEST_F(PythonEngineTest, GlobalsAreSetTestedAndDeleted)
{
    EnginePtr engine = ownEngine();
    // The function is defined before n and r exist. Python looks globals up when the function
    // runs, so they only have to be set before the call.
    ASSERT_EQ(runSource(engine.get(), "def get():\n    return n, type(r).__name__\n"), RC_SUCCESS);
    results_test::ResultsPtr results = results_test::newResults();
    // INT64_MIN is the edge of the signed range; a detour through a narrower type or a double's
    // rounding at the other end would not keep such limits, and the script hands the number
    // straight back for comparison.
    ASSERT_EQ(ScriptEngineSetGlobalLongLong(engine.get(), nullptr, text("n").get(), INT64_MIN), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine.get(), "r", "Results", results.get()), RC_SUCCESS);
    // The class name is looked up among the classes the engine knows, and an unknown one is
    // refused with its own code.
    EXPECT_EQ(ScriptEngineSetGlobalObject(engine.get(), "s", "TarnString", nullptr), RC_CLASS_NOT_FOUND);
    ASSERT_EQ(callFunction(engine.get(), "get"), RC_SUCCESS);
    EXPECT_EQ(returned(engine.get()),
              (std::vector<std::string>{"signed " + std::to_string(INT64_MIN), "string Results"}));

    bool has = false;
    EXPECT_EQ(ScriptEngineHasMethod(engine.get(), text("get").get(), &has), RC_SUCCESS);
    EXPECT_TRUE(has);
    EXPECT_EQ(ScriptEngineDeleteMethod(engine.get(), text("get").get()), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineHasMethod(engine.get(), text("get").get(), &has), RC_SUCCESS);
    EXPECT_FALSE(has);
    // The name is already gone, so the second delete fails. The logged text has doubled quotes
    // because Python's KeyError shows its key as a repr, 'get' with quotes, and the message puts
    // quotes of its own around that.
    EXPECT_EQ(ScriptEngineDeleteMethod(engine.get(), text("get").get()), RC_SET_PYTHON_VARIABLE);
    EXPECT_TRUE(contains(log_.messages(), "SCR Error deleting method in Python interpreter: 'get': ''get''"));
    EXPECT_EQ(callFunction(engine.get(), "get"), RC_CALL_PYTHON_METHOD);
    // The last successful call left two values behind. They must not be taken for the result of
    // the call that failed.
    EXPECT_TRUE(returned(engine.get()).empty()) << "a failed call returns nothing";
}

// ---- Output ----

TEST_F(PythonEngineTest, OutputIsLoggedLineByLineOnItsChannel)
{
    EnginePtr engine = ownEngine();
    // No line feed was written, so the text waits in the engine's buffer and nothing is logged
    // yet. The buffer outlives the run: the print in the next script completes the line and 'abc'
    // is logged as one message.
    ASSERT_EQ(runSource(engine.get(), "import sys\nsys.stdout.write('ab')\n"), RC_SUCCESS);
    EXPECT_TRUE(log_.messages().empty());
    ASSERT_EQ(runSource(engine.get(), "print('c')\n"
                                      "debugLog('d')\n"
                                      "import sys\n"
                                      "sys.stderr.write('e\\n')\n"
                                      "sys.stdout.flush()\n"),
              RC_SUCCESS);
    // Messages appear in the order their lines were completed. debugLog needs no line feed to be
    // logged, and the final flush finds stdout empty and adds no message. The channel decides
    // number and severity: stdout gives 4000 and info, debug 6000 and debug, stderr 2000 and
    // error.
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{"PYT Python: 'abc'", "PYT Python: 'd'", "PYT Python: 'e'"}));
    EXPECT_EQ(log_.numbers(), (std::vector<int32_t>{4000, 6000, 2000}));
    EXPECT_EQ(log_.severities(), (std::vector<int32_t>{SEVERITY_INFO, SEVERITY_DEBUG, SEVERITY_ERROR}));
}

TEST_F(PythonEngineTest, DebugOutsideAnEngineFindsNoEngine)
{
    // No engine has been entered on this thread, so there is none whose debug channel could take
    // the text. The call reports that by its code and a trace line.
    EXPECT_EQ(ScriptEngineWriteDebug("lost"), RC_INCONSISTENT_STATE);
    EXPECT_TRUE(traces_.contains("No thread data found attached to thread"));
}

TEST_F(PythonEngineTest, LongOutputWithoutLineFeedIsLoggedInBoundedPieces)
{
    EnginePtr engine = ownEngine();
    ASSERT_EQ(runSource(engine.get(), "import sys\n"
                                      "piece = 'x' * (1 << 20)\n"
                                      "for _ in range(100):\n"
                                      "    sys.stdout.write(piece)\n"),
              RC_SUCCESS);
    // One hundred writes of 1 MiB make 104857600 characters, one byte each. Fewer messages than
    // the lower bound would mean pieces longer than the flush size plus one; more than the upper
    // bound would mean pieces cut shorter than the flush size, allowing one for the remainder.
    const size_t total = size_t{100} << 20;
    const size_t logged = log_.messages().size();
    EXPECT_GE(logged, total / (SCRIPT_OUTPUT_FLUSH_SIZE + 1));
    EXPECT_LE(logged, total / SCRIPT_OUTPUT_FLUSH_SIZE + 1);
    // The buffer itself must stay small as well. Logging in pieces would be of little use if the
    // buffer had first grown to the size of the whole output.
    EXPECT_LE(engine->output[SCRIPT_OUTPUT_STDOUT].capacity, 4 * SCRIPT_OUTPUT_FLUSH_SIZE);
}

// ---- Errors ----

struct HostileScript {
    // A script that fails either while it is run or later, when its hook is called. hookRc counts
    // only if runRc is RC_SUCCESS; in the other cases it is a filler. The field logged is the
    // start of a message, not all of it.
    const char* name;
    const char* source;
    RC runRc;
    RC hookRc; // of calling "hook" when the run succeeded
    const char* logged;
};

TEST_F(PythonEngineTest, HostileScriptsFailWithTheirCodeAndTheHostRunsOn)
{
    // Three codes tell the stages apart: compiling, running the top level and calling a function.
    // Errors at the top level are logged as script output with the exception's type, those of a
    // hook as an engine message naming the method. The import case installs a finder that serves a
    // module 'bad' whose body calls sys.exit, so SystemExit has to pass through Python's import
    // machinery. Mute raises while its text is being made, so no text can be expected after the
    // method name.
    const HostileScript cases[] = {
        {"syntax error", "x = (\n", RC_COMPILE_PYTHON, RC_SUCCESS,
         "SCR Error parsing Python script '<string>': '"},
        {"raising top level", "raise ValueError('boom')\n", RC_EXECUTE_PYTHON, RC_SUCCESS,
         "PYT Python: 'ValueError: boom'"},
        {"exit at top level", "import sys\nsys.exit(3)\n", RC_EXECUTE_PYTHON, RC_SUCCESS,
         "PYT Python: 'SystemExit: 3'"},
        {"exit in a hook", "import sys\ndef hook():\n    sys.exit(3)\n", RC_SUCCESS, RC_CALL_PYTHON_METHOD,
         "SCR Error calling Python method 'hook': '3'"},
        {"exit in an imported module",
         "import importlib.abc, importlib.util, sys\n"
         "class Loader(importlib.abc.Loader):\n"
         "    def create_module(self, spec):\n"
         "        return None\n"
         "    def exec_module(self, module):\n"
         "        exec('import sys\\nsys.exit(3)', module.__dict__)\n"
         "class Finder(importlib.abc.MetaPathFinder):\n"
         "    def find_spec(self, name, path, target=None):\n"
         "        return importlib.util.spec_from_loader(name, Loader()) if name == 'bad' else None\n"
         "sys.meta_path.insert(0, Finder())\n"
         "import bad\n",
         RC_EXECUTE_PYTHON, RC_SUCCESS, "PYT Python: 'SystemExit: 3'"},
        {"unbounded recursion", "def f():\n    return f()\nf()\n", RC_EXECUTE_PYTHON, RC_SUCCESS,
         "PYT Python: 'RecursionError: maximum recursion depth exceeded'"},
        {"exception without text",
         "class Mute(Exception):\n"
         "    def __str__(self):\n"
         "        raise ValueError()\n"
         "def hook():\n"
         "    raise Mute()\n",
         RC_SUCCESS, RC_CALL_PYTHON_METHOD, "SCR Error calling Python method 'hook'"},
        {"module function given a wrong type", "debugLog(42)\n", RC_EXECUTE_PYTHON, RC_SUCCESS,
         "PYT Python: 'TypeError: in method 'debugLog', argument 1 of type 'char const *''"},
    };
    for (const HostileScript& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // Each case gets an interpreter of its own, because a script can change it for good: the
        // finder that the import case puts into sys.meta_path would otherwise serve the later
        // cases too.
        EnginePtr engine = ownEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(runSource(engine.get(), c.source), c.runRc);
        if (c.runRc == RC_SUCCESS) {
            EXPECT_EQ(callFunction(engine.get(), "hook"), c.hookRc);
        }
        const std::vector<std::string> messages = log_.messages();
        EXPECT_TRUE(containsPrefix(messages, c.logged)) << ::testing::PrintToString(messages);
        // The engine and its interpreter are still usable.
        log_.clear();
        // A pending exception or a lock still held after the failure would show here, in the same
        // engine. The log was cleared just before, so the comparison covers this run alone.
        EXPECT_EQ(runSource(engine.get(), "print('alive')\n"), RC_SUCCESS);
        EXPECT_EQ(log_.messages(), std::vector<std::string>{"PYT Python: 'alive'"});
    }
}

TEST_F(PythonEngineTest, ExecuteWithoutLoadedCodeFails)
{
    EnginePtr engine = ownEngine();
    // Executing runs what ScriptEngineLoadScript has loaded before. A new engine has nothing
    // loaded, and that is an error, not an empty run.
    EXPECT_EQ(ScriptEngineExecute(engine.get()), RC_INVALID_CONTEXT);
}

TEST_F(PythonEngineTest, EngineCodesBecomeExceptions)
{
    struct CodeCase {
        RC rc;
        PyObject* type;
    };
    const char* outOfRange = nullptr;
    ErrorQueryText(RC_OUT_OF_RANGE, &outOfRange);
    EXPECT_STREQ(outOfRange, "Out of Range");
    EnginePtr engine = ownEngine();
    // Setting and fetching exceptions works on the current thread state, so the engine stays
    // entered for the whole loop and is released at the end.
    ASSERT_EQ(ScriptEngineAcquire(engine.get()), RC_SUCCESS);
    const CodeCase cases[] = {
        {RC_OUT_OF_RANGE, PyExc_IndexError},       {RC_STAT, PyExc_OSError},
        {static_cast<RC>(4004), PyExc_OSError},    {static_cast<RC>(4085), PyExc_OverflowError},
        {static_cast<RC>(99), PyExc_RuntimeError},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.rc);
        PySetErrorFromCode(c.rc, "X");
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        // Fetching clears the pending exception and hands its three references to the caller,
        // which is why they are dropped at the end of each pass. The next code then starts with no
        // exception set.
        PyErr_Fetch(&type, &value, &traceback);
        // A fetched value may still be the bare argument the exception was raised with.
        // Normalizing makes it an instance of its type, so that PyObject_Str gives the text a
        // script would see.
        PyErr_NormalizeException(&type, &value, &traceback);
        EXPECT_EQ(type, c.type);
        const char* codeText = nullptr;
        ErrorQueryText(c.rc, &codeText);
        PyObject* string = value != nullptr ? PyObject_Str(value) : nullptr;
        ASSERT_NE(string, nullptr);
        // The expected text is the name passed in, a colon and the text of the code, for example
        // "X: Out of Range" for RC_OUT_OF_RANGE. The UTF-8 buffer belongs to the string object, so
        // it is copied into a std::string before the object is released.
        EXPECT_EQ(std::string(PyUnicode_AsUTF8(string)), std::string("X: ") + codeText);
        Py_XDECREF(string);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    // Success must set no exception: a wrapper that returned a result with an exception pending
    // would make Python fail at an unrelated place.
    PySetErrorFromCode(RC_SUCCESS, "X");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    ASSERT_EQ(ScriptEngineRelease(engine.get()), RC_SUCCESS);
}

TEST_F(PythonEngineTest, NullModuleHandleRaisesValueError)
{
    EnginePtr engine = ownEngine();
    // The message speaks of argument 2 because the object whose attribute is set counts as the
    // first. It is returned from inside the except block, as Python deletes e at the end of that
    // block.
    ASSERT_EQ(runSource(engine.get(), "def probe():\n"
                                      "    try:\n"
                                      "        Tarnwick().hScriptEngineModuleLua = None\n"
                                      "    except ValueError as e:\n"
                                      "        return str(e)\n"),
              RC_SUCCESS);
    ASSERT_EQ(callFunction(engine.get(), "probe"), RC_SUCCESS);
    EXPECT_EQ(returned(engine.get()),
              std::vector<std::string>{"string invalid null reference in method "
                                       "'Tarnwick_hScriptEngineModuleLua_set', argument 2 of type "
                                       "'HSCRIPTENGINE_MODULE'"});
}

// Module functions as scripts call them: a missing buffer is refused by the engine, a byte order outside
// its enumeration reaches it as undefined (refused too) instead of a value the type cannot hold, a handle
// never set reads as None, and a wrong argument is a TypeError naming the wrapper.
TEST_F(PythonEngineTest, ModuleFunctionsTakeWhatScriptsPass)
{
    EnginePtr engine = ownEngine();
    // The text of the TypeError is copied to another name because Python removes e when its except
    // block ends. The byte orders 99 and -2**31 lie far outside the enumeration, one on each side.
    // The probe returns six items but five values are expected: the handle that was never set
    // reads as None, and None adds nothing.
    ASSERT_EQ(runSource(engine.get(),
                        "def probe():\n"
                        "    try:\n"
                        "        ResultsIterator_currentIndex(42)\n"
                        "    except TypeError as e:\n"
                        "        wrong = str(e)\n"
                        "    return (QueryDataFromDouble(None, 8, 1.0, 3),\n"
                        "            QueryDataFromUnsignedInt(None, 4, 1, 99),\n"
                        "            QueryDataFromSignedInt(None, 4, -1, -2**31),\n"
                        "            GetCurrentByteOrder(), Tarnwick().hScriptEngineModuleLua, wrong)\n"),
              RC_SUCCESS);
    ASSERT_EQ(callFunction(engine.get(), "probe"), RC_SUCCESS);
    EXPECT_EQ(returned(engine.get()),
              (std::vector<std::string>{"signed 11", "signed 11", "signed 11", "signed 3",
                                        "string in method 'ResultsIterator_currentIndex', argument 1 of type "
                                        "'struct ResultsIterator *'"}));
}

// ---- Module and iterators ----

TEST_F(PythonEngineTest, ImportingTheModuleGivesTheSharedModule)
{
    EnginePtr first = ownEngine();
    EnginePtr second = ownEngine();
    // The first item compares the class a script finds as a global with the one it gets by
    // importing. The second is the address of the module object, which agrees between two
    // interpreters only if both were given the same object.
    const char* probe = "import sys, tarnwick\n"
                        "def same():\n"
                        "    return tarnwick.Tarnwick is Tarnwick, id(tarnwick), sys.argv[0]\n";
    ASSERT_EQ(runSource(first.get(), probe), RC_SUCCESS);
    ASSERT_EQ(runSource(second.get(), probe), RC_SUCCESS);
    ASSERT_EQ(callFunction(first.get(), "same"), RC_SUCCESS);
    const std::vector<std::string> one = returned(first.get());
    ASSERT_EQ(callFunction(second.get(), "same"), RC_SUCCESS);
    const std::vector<std::string> two = returned(second.get());
    // Stops the test here if an item is missing, as the lines below index into the vector.
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0], "bool true");
    EXPECT_EQ(one, two) << "every interpreter sees the one module";
    EXPECT_EQ(one[2], "string TarnwickScript");
    // Ending an interpreter leaves the shared module whole.
    first.reset();
    ASSERT_EQ(callFunction(second.get(), "same"), RC_SUCCESS);
    EXPECT_EQ(returned(second.get()), two);
}

TEST_F(PythonEngineTest, ResultsIteratorWalksEveryResultAndHoldsItsResults)
{
    grammar_test::FreeWatch watch;
    results_test::ResultsPtr results = results_test::newResults();
    results_test::start(results.get(), 0);
    results_test::element(results.get(), 8);
    results_test::element(results.get(), 16);
    results_test::end(results.get(), 24);
    // The count is taken from the results themselves, so the test does not depend on how many
    // entries the start and end calls add. At least two are required for the walk to step from one
    // to another.
    const uint32_t count = results_test::countOf(results.get());
    ASSERT_GE(count, 2u);
    // Once the test drops its own reference this pointer serves just as the address to ask the
    // watch about.
    Results* held = results.get();
    watch.watch(held);
    EnginePtr engine = ownEngine();
    // In walk the iterator is a local and goes when the function returns, so it cannot keep the
    // results alive later. Having reached the end, a further nextElement must raise and not read
    // past the last entry. keep deletes r after making the second iterator, which leaves that
    // iterator as the script's only way to the results.
    ASSERT_EQ(runSource(engine.get(), "def walk():\n"
                                      "    it = ResultsIterator(r)\n"
                                      "    seen = [type(x).__name__ for x in it]\n"
                                      "    try:\n"
                                      "        it.nextElement()\n"
                                      "    except RuntimeError:\n"
                                      "        return seen + ['RuntimeError']\n"
                                      "def keep():\n"
                                      "    global kept, r\n"
                                      "    kept = ResultsIterator(r)\n"
                                      "    del r\n"
                                      "def count():\n"
                                      "    return len(kept), type(kept[len(kept) - 1]).__name__\n"
                                      "def drop():\n"
                                      "    global kept\n"
                                      "    del kept\n"),
              RC_SUCCESS);
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine.get(), "r", "Results", held), RC_SUCCESS);
    ASSERT_EQ(callFunction(engine.get(), "walk"), RC_SUCCESS);
    std::vector<std::string> walked(count, "string Result");
    walked.push_back("string RuntimeError");
    EXPECT_EQ(returned(engine.get()), walked);
    ASSERT_EQ(callFunction(engine.get(), "keep"), RC_SUCCESS);
    // Now the test's own reference is gone too. The calls after this use length and index access,
    // so the iterator has to reach live results through the reference it holds.
    results.reset();
    EXPECT_FALSE(watch.freed(held)) << "the iterator holds the results";
    ASSERT_EQ(callFunction(engine.get(), "count"), RC_SUCCESS);
    EXPECT_EQ(returned(engine.get()),
              (std::vector<std::string>{"signed " + std::to_string(count), "string Result"}));
    // CPython frees an object as soon as its last reference goes, so the results must be gone when
    // the call returns, with no garbage collection needed.
    ASSERT_EQ(callFunction(engine.get(), "drop"), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(held));
}

TEST_F(PythonEngineTest, ElementIteratorReleasesExactlyItsReference)
{
    grammar_test::FreeWatch watch;
    grammar_test::GrammarPtr grammar = grammar_test::newGrammar();
    grammar_test::StructurePtr structure = grammar_test::newStructure(grammar.get(), "s");
    grammar_test::ElementPtr element = grammar_test::newBinary("b", 1);
    ASSERT_EQ(StructureAppendElement(structure.get(), element.get(), nullptr), RC_SUCCESS);
    Structure* held = structure.get();
    watch.watch(held);
    EnginePtr engine = ownEngine();
    // The iterator is deleted inside the function, so whatever it gives back has been given back
    // before the call returns. The two checks below then catch both errors: releasing one
    // reference too many would free the structure while the test still holds it, and one too few
    // would keep it alive after the reset.
    ASSERT_EQ(runSource(engine.get(), "def walk(s):\n"
                                      "    it = ElementIterator(s)\n"
                                      "    names = [type(x).__name__ for x in it]\n"
                                      "    del it\n"
                                      "    return names\n"),
              RC_SUCCESS);
    const ScriptClassEntry* entry = nullptr;
    ASSERT_EQ(ScriptEngineQueryClass(engine.get(), &entry, "Structure"), RC_SUCCESS);
    ArgumentsPtr arguments = newArguments();
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_OBJECT, reinterpret_cast<uint64_t>(entry),
                          reinterpret_cast<uint64_t>(held));
    ASSERT_EQ(callFunction(engine.get(), "walk", arguments.get()), RC_SUCCESS);
    EXPECT_EQ(returned(engine.get()), std::vector<std::string>{"string Element"});
    EXPECT_FALSE(watch.freed(held));
    structure.reset();
    EXPECT_TRUE(watch.freed(held)) << "the iterator gave back the reference it took, and only that one";
}

TEST_F(PythonEngineTest, StructureIteratorYieldsNoneForElementsThatAreNotStructures)
{
    grammar_test::GrammarPtr grammar = grammar_test::newGrammar();
    grammar_test::ElementPtr element = grammar_test::newBinary("b", 1);
    ASSERT_EQ(StructureAppendElement(grammar_test::rootOf(grammar.get()), element.get(), nullptr),
              RC_SUCCESS);
    EnginePtr engine = ownEngine();
    // None adds nothing to the returned values, so returning the items themselves would look the
    // same as an empty walk. Comparing each with None gives one bool per element: a single "bool
    // true" says there was one step and it gave None.
    ASSERT_EQ(runSource(engine.get(), "def roots():\n    return [x is None for x in StructureIterator(g)]\n"),
              RC_SUCCESS);
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine.get(), "g", "Grammar", grammar.get()), RC_SUCCESS);
    ASSERT_EQ(callFunction(engine.get(), "roots"), RC_SUCCESS);
    EXPECT_EQ(returned(engine.get()), std::vector<std::string>{"bool true"});
    EXPECT_TRUE(traces_.contains("Invalid element type of element '0' in root structure"));
}

// A grammar's structures are walked through its root, which the iterator holds with the grammar: the
// script's caller may let go of the grammar while the iterator is still in use.
TEST_F(PythonEngineTest, StructureIteratorOutlivesItsCallersGrammar)
{
    grammar_test::FreeWatch watch;
    grammar_test::GrammarPtr grammar = grammar_test::newGrammar();
    grammar_test::StructurePtr structure = grammar_test::newStructure(grammar.get(), "header");
    grammar_test::ElementPtr holder = grammar_test::newStructureElement();
    // The root cannot hold a structure directly. The element refers to the structure and is itself
    // appended to the root, and the walk has to go through it to yield a Structure.
    ASSERT_EQ(StructureElementStructureSetStructure(holder.get(), structure.get()), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(grammar_test::rootOf(grammar.get()), holder.get(), nullptr), RC_SUCCESS);
    Grammar* held = grammar.get();
    watch.watch(held);
    EnginePtr engine = ownEngine();
    ASSERT_EQ(runSource(engine.get(), "def keep():\n"
                                      "    global kept\n"
                                      "    kept = StructureIterator(g)\n"
                                      "def walk():\n"
                                      "    return [type(s).__name__ for s in kept]\n"
                                      "def drop():\n"
                                      "    global kept, g\n"
                                      "    del kept, g\n"),
              RC_SUCCESS);
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine.get(), "g", "Grammar", held), RC_SUCCESS);
    ASSERT_EQ(callFunction(engine.get(), "keep"), RC_SUCCESS);
    // All of the test's own references go, including those to parts of the grammar, so that the
    // walk afterwards depends on what the script's side holds.
    holder.reset();
    structure.reset();
    grammar.reset();
    EXPECT_FALSE(watch.freed(held)) << "the iterator holds the grammar";
    ASSERT_EQ(callFunction(engine.get(), "walk"), RC_SUCCESS);
    EXPECT_EQ(returned(engine.get()), std::vector<std::string>{"string Structure"});
    // Both names are deleted, after which no global of the script refers to the grammar and it
    // must be freed.
    ASSERT_EQ(callFunction(engine.get(), "drop"), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(held));
}

// ---- Life ----

TEST_F(PythonEngineTest, RefusedInterpreterFailsCreationAndLeavesNothingHeld)
{
    // Affects just the next interpreter to be made: the engine created at the end of this test
    // succeeds again.
    PythonFailNextInterpreter();
    EnginePtr refused = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log_.source(), RC_INVALID_CONTEXT);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(contains(log_.messages(), "SCR Error creating Python interpreter"));
    EXPECT_EQ(PythonQueryEnteredEngines(), 0);
    // With no current thread state this thread does not hold the interpreter lock either. Creation
    // has to enter Python before it can fail, so the failing path must undo that as well.
    EXPECT_EQ(_PyThreadState_UncheckedGet(), nullptr);
    EnginePtr engine = ownEngine();
    EXPECT_EQ(runSource(engine.get(), "x = 1\n"), RC_SUCCESS);
}

// Both kinds run in the interpreter of an engine already entered on the thread. Here there is
// none, so creation must fail with its own code and leave no engine entered.
TEST_F(PythonEngineTest, BorrowingEnginesNeedAnEnclosingEngine)
{
    for (SCRIPT_ENGINE_KIND kind : {SCRIPT_ENGINE_KIND_SCRIPT, SCRIPT_ENGINE_KIND_BORROWED}) {
        SCOPED_TRACE(kind);
        log_.clear();
        EXPECT_EQ(pythonEngine(kind, log_.source(), RC_INCONSISTENT_STATE), nullptr);
        EXPECT_TRUE(contains(log_.messages(), "SCR No thread data found attached to thread"));
        EXPECT_EQ(PythonQueryEnteredEngines(), 0);
    }
}

TEST_F(PythonEngineTest, OnlyEnginesWithTheirOwnInterpreterStoreCodeInTheScript)
{
    EnginePtr outer = ownEngine();
    ScriptPtr first = pythonScript("x = 1\n");
    ASSERT_EQ(ScriptEngineLoadScript(outer.get(), first.get()), RC_SUCCESS);
    void* code = nullptr;
    ASSERT_EQ(ScriptQueryCompiledCode(first.get(), &code), RC_SUCCESS);
    EXPECT_NE(code, nullptr);

    // The borrowing engine below looks for an engine entered on this thread, so the outer one is
    // entered first. The inner block makes sure the borrower is destroyed before the outer engine
    // is released.
    ASSERT_EQ(ScriptEngineAcquire(outer.get()), RC_SUCCESS);
    {
        EnginePtr inner = pythonEngine(SCRIPT_ENGINE_KIND_SCRIPT, log_.source());
        ScriptPtr second = pythonScript("y = 2\n");
        ASSERT_EQ(ScriptEngineLoadScript(inner.get(), second.get()), RC_SUCCESS);
        // The variable still holds the pointer to the first script's code, so finding null
        // afterwards shows that the query overwrote it and that the second script stores none.
        ASSERT_EQ(ScriptQueryCompiledCode(second.get(), &code), RC_SUCCESS);
        EXPECT_EQ(code, nullptr) << "the code would keep the borrowing engine alive";
        // The script is let go of between loading and executing. The engine must have its own hold
        // on the compiled code for the run to work.
        second.reset();
        EXPECT_EQ(ScriptEngineExecute(inner.get()), RC_SUCCESS);
        bool has = false;
        EXPECT_EQ(ScriptEngineHasMethod(inner.get(), text("y").get(), &has), RC_SUCCESS);
        EXPECT_TRUE(has);
    }
    ASSERT_EQ(ScriptEngineRelease(outer.get()), RC_SUCCESS);
}

TEST_F(PythonEngineTest, InterpreterWithARunningThreadIsKeptAtDestroy)
{
    // The script's thread runs until the test lets it go (a byte on `go`), then says so on `ended`, also
    // when it ends by the SystemExit the destroy sent it.
    int go[2] = {-1, -1};
    // The script's thread reads from go and writes to ended. Pipes work without the interpreter
    // lock, so the test can steer and watch the thread without entering Python itself.
    int ended[2] = {-1, -1};
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ended), 0);
    EnginePtr engine = ownEngine();
    // os.read gives up the interpreter lock while it blocks, so the engine can be entered and
    // destroyed meanwhile. An exception sent to the thread takes effect only when it runs Python
    // code again, which is not before the read returns. That makes it a thread the destroy cannot
    // end.
    ASSERT_EQ(runSource(engine.get(), "import os, threading\n"
                                      "def run():\n"
                                      "    try:\n"
                                      "        os.read(" +
                                          std::to_string(go[0]) +
                                          ", 1)\n"
                                          "    finally:\n"
                                          "        os.write(" +
                                          std::to_string(ended[1]) +
                                          ", b'x')\n"
                                          "threading.Thread(target=run).start()\n"),
              RC_SUCCESS);
    // Should the destroy wait for the thread after all, the thread is let go after a while, so that the test
    // fails instead of hanging.
    std::atomic<bool> destroyed{false};
    std::thread watchdog([&] {
        // 3000 rounds of 10 ms make 30 seconds. The flag is checked each round, so the watchdog
        // stops soon after the destroy has returned and leaves the pipe alone.
        for (int i = 0; i < 3000 && !destroyed.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!destroyed.load()) {
            EXPECT_EQ(write(go[1], "x", 1), 1);
        }
    });
    // The pointer is released from its owner so that the return code can be checked here and the
    // engine is not destroyed a second time at the end of the scope.
    EXPECT_EQ(ScriptEngineDestroy(engine.release()), RC_SUCCESS);
    destroyed = true;
    // The destroy returned while the thread still ran: it has not said that it ended.
    pollfd endedPoll = {ended[0], POLLIN, 0};
    // A timeout of 0 returns at once; the result 0 means there is nothing to read on the pipe.
    EXPECT_EQ(poll(&endedPoll, 1, 0), 0) << "the destroy waited for the script's thread";
    watchdog.join();
    EXPECT_TRUE(
        contains(log_.messages(), "SCR Python interpreter not ended: a thread of its scripts still runs"));
    EXPECT_EQ(PythonQueryEnteredEngines(), 0);
    // The thread ends once let go; nothing of the engine is left for it to touch.
    if (endedPoll.revents == 0) {
        // Sent only if the thread had not yet reported its end. Otherwise it has already left its
        // read, and nobody would take the byte.
        EXPECT_EQ(write(go[1], "x", 1), 1);
    }
    char byte = 0;
    // Blocks until the thread has written its byte. The thread does that just before it ends, so
    // the pause after this gives it time to leave Python before the descriptors it used are
    // closed.
    EXPECT_EQ(read(ended[0], &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (int fd : {go[0], go[1], ended[0], ended[1]})
        close(fd);
    // The interpreter that was kept must not stand in the way of a new one.
    EnginePtr next = ownEngine();
    EXPECT_EQ(runSource(next.get(), "print('next')\n"), RC_SUCCESS);
}

// ---- Locking and nesting ----

TEST_F(PythonEngineTest, NestedAcquiresEnterOnceAndReleaseEverything)
{
    // Acquires on the same thread are counted in the engine's depth. The engine is entered by the
    // first and left by the last release, so two acquires give depth 2 but one entered engine.
    EnginePtr engine = ownEngine();
    HSCRIPTENGINE_MODULE module = pythonModule();
    ASSERT_EQ(ScriptEngineAcquire(engine.get()), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineAcquire(engine.get()), RC_SUCCESS);
    EXPECT_EQ(PythonQueryEnteredEngines(), 1);
    EXPECT_NE(_PyThreadState_UncheckedGet(), nullptr);
    // A release from a thread that did not enter the engine gives back nothing of this thread's.
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(30),
                               [&engine] { EXPECT_EQ(ScriptEngineRelease(engine.get()), RC_SUCCESS); }));
    EXPECT_TRUE(traces_.contains("Can't release python thread - not acquired"));
    // The release from the other thread reported success and left a trace, yet it must not have
    // lowered the count. With depth 1 the next release would leave the engine while this thread
    // still relies on being inside.
    EXPECT_EQ(engine->depth, 2);
    ASSERT_EQ(ScriptEngineRelease(engine.get()), RC_SUCCESS);
    EXPECT_EQ(PythonQueryEnteredEngines(), 1) << "one release of two leaves the engine entered";
    ASSERT_EQ(ScriptEngineRelease(engine.get()), RC_SUCCESS);
    EXPECT_EQ(PythonQueryEnteredEngines(), 0);
    EXPECT_EQ(_PyThreadState_UncheckedGet(), nullptr);
    // The mutex and the GIL are free for another thread.
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(30), [module] {
        // Takes both locks on another thread, the module's mutex first and then the GIL. If either
        // were still held the function would block, and the time limit turns that into a failure
        // instead of a hang.
        MutexLock(&module->mutex);
        const PyGILState_STATE state = PyGILState_Ensure();
        PyRun_SimpleString("pass");
        PyGILState_Release(state);
        MutexUnlock(&module->mutex);
    }));
}

TEST_F(PythonEngineTest, ReleaseWithoutAcquireTouchesNothing)
{
    EnginePtr engine = ownEngine();
    // A surplus release is reported in the trace and still returns success. The run after it shows
    // that the locks were not unbalanced.
    EXPECT_EQ(ScriptEngineRelease(engine.get()), RC_SUCCESS);
    EXPECT_TRUE(traces_.contains("Can't release python thread - not acquired"));
    EXPECT_EQ(PythonQueryEnteredEngines(), 0);
    EXPECT_EQ(runSource(engine.get(), "print('still')\n"), RC_SUCCESS);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"PYT Python: 'still'"});
}

TEST_F(PythonEngineTest, GrammarEngineMadeInsideAnEngineReturnsToItsThreadState)
{
    EnginePtr outer = ownEngine();
    ASSERT_EQ(ScriptEngineAcquire(outer.get()), RC_SUCCESS);
    // An engine with its own interpreter has to replace the thread's current state while it works.
    // This is the state that must be back after the inner engine is created, after it has run a
    // script and after it is destroyed; each of the three is checked below.
    PyThreadState* outerState = _PyThreadState_UncheckedGet();
    {
        EnginePtr grammar = pythonEngine(SCRIPT_ENGINE_KIND_GRAMMAR, log_.source());
        EXPECT_EQ(_PyThreadState_UncheckedGet(), outerState);
        EXPECT_EQ(runSource(grammar.get(), "print('grammar')\n"), RC_SUCCESS);
        EXPECT_EQ(_PyThreadState_UncheckedGet(), outerState);
    }
    EXPECT_EQ(_PyThreadState_UncheckedGet(), outerState);
    EXPECT_EQ(PythonQueryEnteredEngines(), 1);
    ASSERT_EQ(ScriptEngineRelease(outer.get()), RC_SUCCESS);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"PYT Python: 'grammar'"});
}

namespace {

// What a script's hook does when it calls back into the engine: a mapper's engine borrowing the script's
// interpreter and a grammar reference's engine with its own, made and used on the hook's thread.
struct NestedRun {
    LogSrc* log = nullptr;
    PyThreadState* hookState = nullptr;
    std::vector<std::string> borrowedValues;
    bool grammarReturned = false;
};
// The hook calls a C function without parameters through its address, so its input and results
// travel through this pointer. It is set before the call and cleared afterwards, as it points to a
// local variable of the test.
NestedRun* gNested = nullptr;

int runNestedEngines()
{
    NestedRun& run = *gNested;
    // Runs on the thread that executes the hook, with the script's thread state still current. It
    // is noted first, before any engine is made here.
    run.hookState = _PyThreadState_UncheckedGet();
    {
        EnginePtr borrowed = pythonEngine(SCRIPT_ENGINE_KIND_SCRIPT, run.log);
        if (borrowed == nullptr)
            return -1;
        // Gives x a new value on purpose. The hook has an x of its own with the value 'a', and
        // both live in the same interpreter, so they stay apart only if the borrowing engine has
        // its own globals.
        EXPECT_EQ(runSource(borrowed.get(), "x = 'b'\nprint('from b')\ndef g():\n    return 41, x\n"),
                  RC_SUCCESS);
        EXPECT_EQ(callFunction(borrowed.get(), "g"), RC_SUCCESS);
        run.borrowedValues = returned(borrowed.get());
    }
    {
        EnginePtr grammar = pythonEngine(SCRIPT_ENGINE_KIND_GRAMMAR, run.log);
        EXPECT_EQ(runSource(grammar.get(), "print('from grammar')\n"), RC_SUCCESS);
    }
    // Both engines are gone by now, so this covers making, using and destroying them.
    run.grammarReturned = _PyThreadState_UncheckedGet() == run.hookState;
    // An arbitrary mark the hook passes on as its first return value, which shows that the
    // function ran to its end; -1 would mean the borrowing engine could not be made.
    return 7;
}

} // namespace

TEST_F(PythonEngineTest, EnginesMadeInsideAHookNeitherDeadlockNorTouchItsGlobals)
{
    NestedRun run;
    run.log = log_.source();
    gNested = &run;
    EnginePtr engine = ownEngine();
    // ctypes.PYFUNCTYPE calls a C function with the interpreter lock still held, unlike CFUNCTYPE,
    // which gives it up for the call. The C function thus finds itself inside the running script,
    // as a binding does when a script calls it. The print after the call checks that the hook's
    // own output still finds its engine.
    ASSERT_EQ(runSource(engine.get(), "import ctypes\n"
                                      "x = 'a'\n"
                                      "def hook(address):\n"
                                      "    made = ctypes.PYFUNCTYPE(ctypes.c_int)(address)()\n"
                                      "    print('back in a')\n"
                                      "    return made, x\n"),
              RC_SUCCESS);
    ArgumentsPtr arguments = newArguments();
    ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_UNSIGNED,
                          reinterpret_cast<uint64_t>(&runNestedEngines), 0);
    bool called = false;
    // The hook runs on another thread with a time limit, so engines that block each other fail the
    // test instead of hanging it.
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(60), [&] {
        called = callFunction(engine.get(), "hook", arguments.get()) == RC_SUCCESS;
    }));
    gNested = nullptr;
    ASSERT_TRUE(called);
    EXPECT_EQ(returned(engine.get()), (std::vector<std::string>{"signed 7", "string a"}));
    EXPECT_EQ(run.borrowedValues, (std::vector<std::string>{"signed 41", "string b"}));
    EXPECT_TRUE(run.grammarReturned);
    // The borrowing engine prints through the script that made it, the grammar's engine through its own.
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"PYT Python: 'from b'", "PYT Python: 'from grammar'",
                                                         "PYT Python: 'back in a'"}));
    EXPECT_EQ(PythonQueryEnteredEngines(), 0);
}

TEST_F(PythonEngineTest, SharedModeEnginesUseTheEnclosingInterpreter)
{
    HSCRIPTENGINE_MODULE module = pythonModule();
    EnginePtr outer = ownEngine();
    ASSERT_EQ(runSource(outer.get(), "def y_is():\n    return y\n"), RC_SUCCESS);
    // The mode belongs to the module and so applies to every later engine. Restoring it in a
    // destructor also covers an ASSERT that leaves the test early, which would otherwise carry
    // shared mode into the tests that follow.
    struct ModeRestore {
        HSCRIPTENGINE_MODULE module;
        ~ModeRestore() { ScriptEngineModuleSetMode(module, 0); }
    } restore{module};
    ASSERT_EQ(ScriptEngineModuleSetMode(module, SCRIPT_MODULE_MODE_SHARED), RC_SUCCESS);

    // In shared mode even the kind that normally has its own interpreter needs an engine entered
    // on the thread, and there is none yet.
    EXPECT_EQ(pythonEngine(SCRIPT_ENGINE_KIND_OWN, log_.source(), RC_INCONSISTENT_STATE), nullptr);
    EXPECT_TRUE(traces_.contains("No thread data found attached to thread"));

    // Drops the line just expected, so that the check at the end can ask for no traces at all from
    // the shared engine's life.
    traces_.clear();
    ASSERT_EQ(ScriptEngineAcquire(outer.get()), RC_SUCCESS);
    {
        EnginePtr shared = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log_.source());
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(runSource(shared.get(), "y = 5\nprint('shared')\n"), RC_SUCCESS);
    }
    ASSERT_EQ(ScriptEngineRelease(outer.get()), RC_SUCCESS);
    // The shared engine ran in the outer engine's globals, and its end left the outer's record alone.
    ASSERT_EQ(callFunction(outer.get(), "y_is"), RC_SUCCESS);
    EXPECT_EQ(returned(outer.get()), std::vector<std::string>{"signed 5"});
    EXPECT_EQ(runSource(outer.get(), "print('outer')\n"), RC_SUCCESS);
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"PYT Python: 'shared'", "PYT Python: 'outer'"}));
    EXPECT_TRUE(traces_.lines().empty()) << ::testing::PrintToString(traces_.lines());
}

TEST_F(PythonEngineTest, BorrowingEngineTakesTheGilOnlyWhenItsThreadHoldsNone)
{
    EnginePtr outer = ownEngine();
    ASSERT_EQ(ScriptEngineAcquire(outer.get()), RC_SUCCESS);
    // Made while the outer engine is entered, as it needs one to borrow from. It is declared after
    // the outer engine and therefore destroyed before it, while the interpreter it uses still
    // exists.
    EnginePtr borrowed = pythonEngine(SCRIPT_ENGINE_KIND_BORROWED, log_.source());
    ASSERT_NE(borrowed, nullptr);
    ASSERT_EQ(runSource(borrowed.get(), "def f():\n    return 3\n"), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineAcquire(borrowed.get()), RC_SUCCESS);
    // The thread is already inside Python through the outer engine, so the borrower must not take
    // the lock itself, nor give it up on release. It still counts as entered, which makes two
    // engines on one lock.
    EXPECT_FALSE(borrowed->tookGil);
    EXPECT_EQ(PythonQueryEnteredEngines(), 2);
    ASSERT_EQ(ScriptEngineRelease(borrowed.get()), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineRelease(outer.get()), RC_SUCCESS);
    // Outside any script it takes the GIL itself, where leaving it alone would run Python without it.
    ASSERT_EQ(ScriptEngineAcquire(borrowed.get()), RC_SUCCESS);
    EXPECT_TRUE(borrowed->tookGil);
    ASSERT_EQ(ScriptEngineRelease(borrowed.get()), RC_SUCCESS);
    // The call enters and leaves by itself, with no engine entered around it. The function was
    // defined while the outer engine was entered, so the borrower's globals have survived in
    // between.
    EXPECT_EQ(callFunction(borrowed.get(), "f"), RC_SUCCESS);
    EXPECT_EQ(returned(borrowed.get()), std::vector<std::string>{"signed 3"});
    EXPECT_EQ(PythonQueryEnteredEngines(), 0);
    EXPECT_EQ(_PyThreadState_UncheckedGet(), nullptr);
}
