// Helpers for the Python engine's tests: Python scripts and engines released at the end of a scope,
// argument lists, and the return values of a call as short texts.
#ifndef PLENWOOD_TESTS_PYTHON_ENGINE_FIXTURE_H
#define PLENWOOD_TESTS_PYTHON_ENGINE_FIXTURE_H

#include "c/scripts.h"
#include "c/twscript.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include "tests/c/owned_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace python_test {

using namespace owned_test;

using EnginePtr = Owned<ScriptEngine, ScriptEngineDestroy>;
using ScriptPtr = Owned<Script, ScriptDestroy>;
using ArgumentsPtr = Owned<ScriptArgumentList, ScriptArgumentListDestroy>;

inline ScriptPtr pythonScript(const std::string& source)
{
    Script* script = nullptr;
    EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
    EXPECT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
    EXPECT_EQ(ScriptSetSource(script, text(source).get()), RC_SUCCESS);
    return ScriptPtr(script);
}

// A Python engine of the kind logging to the source; NULL when creation gave another code than expected.
inline EnginePtr pythonEngine(SCRIPT_ENGINE_KIND kind, LogSrc* log, RC expected = RC_SUCCESS)
{
    ScriptEngine* engine = nullptr;
    EXPECT_EQ(ScriptEngineCreate(&engine, kind, 0, SCRIPT_LANGUAGE_PYTHON, log, nullptr), expected);
    return EnginePtr(engine);
}

// Loads the source into the engine and runs its top level: the load's code, or else the run's.
inline RC runSource(ScriptEngine* engine, const std::string& source)
{
    ScriptPtr script = pythonScript(source);
    const RC rc = ScriptEngineLoadScript(engine, script.get());
    return rc != RC_SUCCESS ? rc : ScriptEngineExecute(engine);
}

inline ArgumentsPtr newArguments()
{
    ScriptArgumentList* list = nullptr;
    EXPECT_EQ(ScriptArgumentListCreate(&list), RC_SUCCESS);
    return ArgumentsPtr(list);
}

inline RC callFunction(ScriptEngine* engine, const char* name, const ScriptArgumentList* arguments = nullptr)
{
    return ScriptEngineCallMethod(engine, nullptr, text(name).get(), arguments);
}

// "signed 1", "float 2.5", "bool true", "string a" for each Value of the last call, in order.
inline std::vector<std::string> returned(ScriptEngine* engine)
{
    std::vector<std::string> texts;
    ScriptValues* values = nullptr;
    EXPECT_EQ(ScriptEngineConvertResult(engine, &values), RC_SUCCESS);
    for (uint32_t i = 0; values != nullptr && i < values->count; ++i) {
        Value* value = values->values[i];
        VALUE_TYPE type = VALUE_TYPE{};
        EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
        if (type == VALUE_NUMBER_SIGNED) {
            int64_t number = 0;
            EXPECT_EQ(ValueQueryNumberSigned(value, &number), RC_SUCCESS);
            texts.push_back("signed " + std::to_string(number));
        } else if (type == VALUE_NUMBER_FLOAT) {
            double number = 0;
            EXPECT_EQ(ValueQueryNumberFloat(value, &number), RC_SUCCESS);
            char buffer[64];
            snprintf(buffer, sizeof(buffer), "float %g", number);
            texts.push_back(buffer);
        } else if (type == VALUE_BOOLEAN) {
            bool flag = false;
            EXPECT_EQ(ValueQueryBoolean(value, &flag), RC_SUCCESS);
            texts.push_back(flag ? "bool true" : "bool false");
        } else if (type == VALUE_STRING) {
            TarnString* string = nullptr;
            EXPECT_EQ(ValueQueryString(value, &string), RC_SUCCESS);
            texts.push_back("string " + utf8Of(string));
        } else {
            texts.push_back("type " + std::to_string(static_cast<int>(type)));
        }
    }
    return texts;
}

// Runs the work on a thread of its own; false when it has not finished within the time (the thread is then
// left behind, stuck: the caller reports a deadlock instead of hanging).
inline bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

} // namespace python_test

#endif
