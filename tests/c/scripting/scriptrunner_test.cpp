// Script runners in both languages: which hooks run, with what, and what a runner lets go of.
#include "c/results.h"
#include "c/scriptrunner.h"

#include "tests/c/log_fixture.h"
#include "tests/c/results_fixture.h"
#include "tests/c/script_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace script_test;

namespace {

// Builds script runners from small Lua and Python scripts and checks which of the script's hooks
// answer a call, what arguments they receive and what remains when a runner or a shared engine
// moves on. The parameterised tests pick their script text and expected answers by language; run()
// makes the runner, a ScriptRunner call invokes the hook, and returned() reads the hook's results
// from that same runner. Output of init, terminate and failing scripts is checked through the
// fixture's log. A final Python test looks at the code that destroying a runner gives.
struct Language {
    SCRIPT_LANGUAGE language;
    // Also becomes the suffix of the generated test names, so it must be unique and made of
    // letters, digits or underscores.
    const char* name;
    // Texts of a returned 1 and of a returned b - a: Lua numbers are floats, Python's ints signed.
    const char* one;
    // The hooks that return b - a are called with ranges seven apart, such as 3 to 10.
    const char* seven;
};

const Language kLanguages[] = {
    {SCRIPT_LANGUAGE_LUA, "Lua", "f:1", "f:7"},
    {SCRIPT_LANGUAGE_PYTHON, "Python", "s:1", "s:7"},
};

// The same script in both languages.
struct Source {
    const char* lua;
    const char* python;
    const char* of(SCRIPT_LANGUAGE language) const { return language == SCRIPT_LANGUAGE_LUA ? lua : python; }
};

// Counts messages, not occurrences: a message that holds the text twice counts once, and an empty
// text would match them all.
size_t countContaining(const std::vector<std::string>& messages, const std::string& text)
{
    return static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(),
                      [&](const std::string& message) { return message.find(text) != std::string::npos; }));
}

class ScriptRunnerTest : public ::testing::TestWithParam<Language> {
protected:
    SCRIPT_LANGUAGE language() const { return GetParam().language; }

    // The script handle is released on return, so tests use the runner after their own hold on the
    // script has gone. A failed creation is recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value; callers therefore check the runner for null before using it.
    RunnerPtr run(const Source& source, SCRIPT_TYPE type = SCRIPT_TYPE_DATA_TYPE,
                  ScriptEngine* engine = nullptr)
    {
        ScriptPtr script = newScript(language(), type, source.of(language()));
        ScriptRunner* runner = nullptr;
        EXPECT_EQ(ScriptRunnerCreateWithEngine(&runner, script.get(), log.source(), nullptr, engine),
                  RC_SUCCESS);
        return RunnerPtr(runner);
    }

    // Being a fixture member, it outlives the runners held in the test bodies, whose terminate
    // hook may still print while they are destroyed.
    log_test::LogMessages log;
};

// The different return values, 1 for bits and 2 for bytes, tell which hook was called.
const Source kBothParseHooks = {"function parseBitRange(e, v, a, b, r) return 1 end\n"
                                "function parseByteRange(e, v, a, b, r) return 2 end\n",
                                "def parseBitRange(e, v, a, b, r):\n    return 1\n"
                                "def parseByteRange(e, v, a, b, r):\n    return 2\n"};

TEST_P(ScriptRunnerTest, BitHookWinsOverByteHook)
{
    RunnerPtr runner = run(kBothParseHooks);
    ASSERT_NE(runner, nullptr);
    const uint64_t range[2] = {0, 8};
    // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
    // fails the test.
    bool bits = false;
    ASSERT_EQ(ScriptRunnerParseRange(runner.get(), nullptr, range, nullptr, nullptr, &bits), RC_SUCCESS);
    EXPECT_TRUE(bits);
    EXPECT_EQ(returned(runner.get()), std::vector<std::string>{GetParam().one});
}

TEST_P(ScriptRunnerTest, ParseHookGetsTheRangeUnchanged)
{
    // Returning the difference shows both ends in one number: 10 - 3 = 7. Had the byte hook been
    // given the range scaled from bytes to bits, the answer would be 80 - 24 = 56.
    const Source source = {"function parseByteRange(e, v, a, b, r) return b - a end\n",
                           "def parseByteRange(e, v, a, b, r):\n    return b - a\n"};
    RunnerPtr runner = run(source);
    ASSERT_NE(runner, nullptr);
    const uint64_t range[2] = {3, 10};
    bool bits = true;
    ASSERT_EQ(ScriptRunnerParseRange(runner.get(), nullptr, range, nullptr, nullptr, &bits), RC_SUCCESS);
    EXPECT_FALSE(bits);
    EXPECT_EQ(returned(runner.get()), std::vector<std::string>{GetParam().seven});
}

TEST_P(ScriptRunnerTest, FillHookGetsTheResultsBitRange)
{
    // Although the hook is named for bytes, it gets the result's start and length in bits, 16 and
    // 8, not 2 and 1. The two returned values arrive as two entries, in order.
    const Source source = {"function fillByteRange(value, array, start, length) return start, length end\n",
                           "def fillByteRange(value, array, start, length):\n    return start, length\n"};
    RunnerPtr runner = run(source);
    ASSERT_NE(runner, nullptr);
    results_test::ResultsPtr results = results_test::newResults();
    Result* result = nullptr;
    ASSERT_EQ(ResultsAddStructureElementAt(results.get(), nullptr, nullptr, 16, 8, 0, nullptr, &result),
              RC_SUCCESS);
    ASSERT_EQ(ScriptRunnerFillRange(runner.get(), result, nullptr, nullptr), RC_SUCCESS);
    const std::vector<std::string> expected = language() == SCRIPT_LANGUAGE_LUA
                                                  ? std::vector<std::string>{"f:16", "f:8"}
                                                  : std::vector<std::string>{"s:16", "s:8"};
    EXPECT_EQ(returned(runner.get()), expected);
}

TEST_P(ScriptRunnerTest, TerminateRunsOnceAndOnlyAfterInit)
{
    const Source withoutInit = {"function terminate() print('terminated') end\n",
                                "def terminate():\n    print('terminated')\n"};
    // Destroys the runner at once. Its script has no init, so its terminate must stay silent, and
    // the count below also starts from zero for the second half.
    run(withoutInit).reset();
    EXPECT_EQ(countContaining(log.messages(), "terminated"), 0u);

    const Source both = {"function init() end\nfunction terminate() print('terminated') end\n",
                         "def init():\n    pass\ndef terminate():\n    print('terminated')\n"};
    RunnerPtr runner = run(both);
    ASSERT_NE(runner, nullptr);
    // Two explicit calls and the destroy in reset give terminate three occasions to run; the
    // single message shows that only one of them reached the script.
    EXPECT_EQ(ScriptRunnerTerminate(runner.get()), RC_SUCCESS);
    EXPECT_EQ(ScriptRunnerTerminate(runner.get()), RC_SUCCESS);
    runner.reset();
    EXPECT_EQ(countContaining(log.messages(), "terminated"), 1u);
}

TEST_P(ScriptRunnerTest, FillCheckFindsEitherHook)
{
    struct Case {
        Source source;
        bool canFill;
    } cases[] = {
        {{"function fillBitRange(v, a, s, l) end\n", "def fillBitRange(v, a, s, l):\n    pass\n"}, true},
        {{"function fillByteRange(v, a, s, l) end\n", "def fillByteRange(v, a, s, l):\n    pass\n"}, true},
        {{"function parseByteRange() end\n", "def parseByteRange():\n    pass\n"}, false},
    };
    for (const Case& c : cases) {
        RunnerPtr runner = run(c.source);
        ASSERT_NE(runner, nullptr);
        // Preset to the wrong answer, so the row passes only if the query really writes its
        // result.
        bool canFill = !c.canFill;
        EXPECT_EQ(ScriptRunnerQueryCanFill(runner.get(), &canFill), RC_SUCCESS);
        EXPECT_EQ(canFill, c.canFill) << c.source.of(language());
    }
}

TEST_P(ScriptRunnerTest, HooksNeedADataTypeScript)
{
    // These hooks work in a data type script, so the refusals below come from the script's type
    // and not from a lacking hook. The null result handed to the fill call does not change the
    // expected code either.
    RunnerPtr runner = run(kBothParseHooks, SCRIPT_TYPE_PROCESS_RESULTS);
    ASSERT_NE(runner, nullptr);
    const uint64_t range[2] = {0, 8};
    bool flag = false;
    EXPECT_EQ(ScriptRunnerParseRange(runner.get(), nullptr, range, nullptr, nullptr, &flag),
              RC_INVALID_CONTEXT);
    EXPECT_EQ(ScriptRunnerFillRange(runner.get(), nullptr, nullptr, nullptr), RC_INVALID_CONTEXT);
    EXPECT_EQ(ScriptRunnerQueryCanFill(runner.get(), &flag), RC_INVALID_CONTEXT);
}

TEST_P(ScriptRunnerTest, FailingTopLevelMakesNoRunnerAndDeliversAtOnce)
{
    const Source failing = {"print('before')\nerror('broken')\n",
                            "print('before')\nraise ValueError('broken')\n"};
    ScriptPtr script = newScript(language(), SCRIPT_TYPE_DATA_TYPE, failing.of(language()));
    // Deferring would normally hold messages back. They are read further down before deferral is
    // switched off again, so finding them there proves that the failed creation delivered them
    // itself.
    ASSERT_EQ(LogSrcSetDeferred(log.source(), true), RC_SUCCESS);
    ScriptRunner* runner = nullptr;
    EXPECT_EQ(ScriptRunnerCreate(&runner, script.get(), log.source(), nullptr),
              language() == SCRIPT_LANGUAGE_LUA ? RC_EXECUTE_LUA : RC_EXECUTE_PYTHON);
    EXPECT_EQ(runner, nullptr);
    const std::vector<std::string> messages = log.messages();
    const std::string printed =
        language() == SCRIPT_LANGUAGE_LUA ? "LUA Lua: 'before'" : "PYT Python: 'before'";
    EXPECT_EQ(std::count(messages.begin(), messages.end(), printed), 1) << ::testing::PrintToString(messages);
    // The error must be logged once, not again by each layer that passes the failure on.
    EXPECT_EQ(countContaining(messages, "broken"), 1u) << ::testing::PrintToString(messages);
    EXPECT_EQ(LogSrcSetDeferred(log.source(), false), RC_SUCCESS);
}

// A mapper's engine is shared by the scripts of its custom elements: one script's hooks must not answer
// for the next one.
TEST_P(ScriptRunnerTest, SharedEngineForgetsTheLastScriptsHooks)
{
    EnginePtr engine = newEngine(language(), log.source());
    ASSERT_NE(engine, nullptr);
    const Source first = {"function init() print('first init') end\n"
                          "function parseBitRange(e, v, a, b, r) return 1 end\n",
                          "def init():\n    print('first init')\n"
                          "def parseBitRange(e, v, a, b, r):\n    return 1\n"};
    const Source second = {"function parseByteRange(e, v, a, b, r) return b - a end\n",
                           "def parseByteRange(e, v, a, b, r):\n    return b - a\n"};
    // The first runner stays alive while the second is made on the same engine. If its bit hook
    // were still found, it would win over the second script's byte hook, and the call below would
    // set bits to true and return 1 instead of 7.
    RunnerPtr a = run(first, SCRIPT_TYPE_DATA_TYPE, engine.get());
    RunnerPtr b = run(second, SCRIPT_TYPE_DATA_TYPE, engine.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(countContaining(log.messages(), "first init"), 1u);
    const uint64_t range[2] = {3, 10};
    bool bits = true;
    ASSERT_EQ(ScriptRunnerParseRange(b.get(), nullptr, range, nullptr, nullptr, &bits), RC_SUCCESS);
    EXPECT_FALSE(bits);
    EXPECT_EQ(returned(b.get()), std::vector<std::string>{GetParam().seven});
}

// A mapping calls one runner for every element its script maps: the hook must answer each call, also after
// it left the globals.
TEST_P(ScriptRunnerTest, ParseHookAnswersEveryCall)
{
    const Source source = {"function parseByteRange(e, v, a, b, r) return b - a end\n",
                           "def parseByteRange(e, v, a, b, r):\n    return b - a\n"};
    RunnerPtr runner = run(source);
    ASSERT_NE(runner, nullptr);
    // The ranges are 0 to 7, 1 to 8 and 2 to 9. They move with the call while their difference
    // stays 7, so one expected answer serves all three.
    for (uint64_t call = 0; call < 3; ++call) {
        const uint64_t range[2] = {call, call + 7};
        bool bits = true;
        ASSERT_EQ(ScriptRunnerParseRange(runner.get(), nullptr, range, nullptr, nullptr, &bits), RC_SUCCESS);
        EXPECT_FALSE(bits);
        EXPECT_EQ(returned(runner.get()), std::vector<std::string>{GetParam().seven}) << "call " << call;
    }
}

// Runners sharing an engine take turns: each call runs its own script's hooks with its own globals, whatever
// the other script defined meanwhile.
TEST_P(ScriptRunnerTest, RunnersOfASharedEngineCallTheirOwnHooks)
{
    EnginePtr engine = newEngine(language(), log.source());
    ASSERT_NE(engine, nullptr);
    // Both scripts use the same global name with different values. With shared globals, loading
    // the second script would make the first one's hook return 7.
    const Source first = {"answer = 1\nfunction parseBitRange(e, v, a, b, r) return answer end\n",
                          "answer = 1\ndef parseBitRange(e, v, a, b, r):\n    return answer\n"};
    const Source second = {"answer = 7\nfunction parseByteRange(e, v, a, b, r) return answer end\n",
                           "answer = 7\ndef parseByteRange(e, v, a, b, r):\n    return answer\n"};
    RunnerPtr a = run(first, SCRIPT_TYPE_DATA_TYPE, engine.get());
    RunnerPtr b = run(second, SCRIPT_TYPE_DATA_TYPE, engine.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The third call matters most: it returns to the first runner after the second has run, and
    // must again find the bit hook and the value 1.
    const struct {
        ScriptRunner* runner;
        bool bits;
        std::string answer;
    } calls[] = {
        {a.get(), true, GetParam().one},
        {b.get(), false, GetParam().seven},
        {a.get(), true, GetParam().one},
    };
    const uint64_t range[2] = {0, 8};
    for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i) {
        bool bits = !calls[i].bits;
        ASSERT_EQ(ScriptRunnerParseRange(calls[i].runner, nullptr, range, nullptr, nullptr, &bits),
                  RC_SUCCESS);
        EXPECT_EQ(bits, calls[i].bits) << "call " << i;
        // Read before the next turn, since the runners share one engine and the following call
        // produces new results.
        EXPECT_EQ(returned(calls[i].runner), std::vector<std::string>{calls[i].answer}) << "call " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, ScriptRunnerTest, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) { return info.param.name; });

// A failing "terminate" is reported by the destroy, which still lets the engine, the script and the log go.
TEST(ScriptRunnerDestroy, ReportsAFailingTerminateAfterReleasingEverything)
{
    log_test::LogMessages log;
    // The init hook is empty but needed: without it terminate would not be called and there would
    // be no failure to report.
    ScriptPtr script = newScript(SCRIPT_LANGUAGE_PYTHON, SCRIPT_TYPE_DATA_TYPE,
                                 "def init():\n    pass\ndef terminate():\n    raise ValueError('late')\n");
    ScriptRunner* runner = nullptr;
    ASSERT_EQ(ScriptRunnerCreate(&runner, script.get(), log.source(), nullptr), RC_SUCCESS);
    // The runner is held as a plain pointer because the code returned by the destroy is what is
    // tested, and an owning pointer would discard it.
    EXPECT_EQ(ScriptRunnerDestroy(runner), RC_CALL_PYTHON_METHOD);
    EXPECT_EQ(countContaining(log.messages(), "Error calling Python method 'terminate': 'late'"), 1u);
}

} // namespace
