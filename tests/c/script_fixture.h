// Scripts, engines and runners for tests: records released at the end of a scope, a script made from
// its language, type and source, and the return values of the last call as texts.
#ifndef PLENWOOD_TESTS_SCRIPT_FIXTURE_H
#define PLENWOOD_TESTS_SCRIPT_FIXTURE_H

#include "c/scriptrunner.h"
#include "c/scripts.h"
#include "c/twscript.h"
#include "c/value.h"

#include "owned_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace script_test {

using ScriptPtr = owned_test::Owned<Script, ScriptDestroy>;
using EnginePtr = owned_test::Owned<ScriptEngine, ScriptEngineDestroy>;
using RunnerPtr = owned_test::Owned<ScriptRunner, ScriptRunnerDestroy>;

inline ScriptPtr newScript(SCRIPT_LANGUAGE language, SCRIPT_TYPE type, const std::string& source)
{
    Script* script = nullptr;
    EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
    EXPECT_EQ(ScriptSetLanguage(script, language), RC_SUCCESS);
    EXPECT_EQ(ScriptSetType(script, type), RC_SUCCESS);
    EXPECT_EQ(ScriptSetSource(script, owned_test::text(source).get()), RC_SUCCESS);
    return ScriptPtr(script);
}

inline EnginePtr newEngine(SCRIPT_LANGUAGE language, LogSrc* log,
                           SCRIPT_ENGINE_KIND kind = SCRIPT_ENGINE_KIND_OWN)
{
    ScriptEngine* engine = nullptr;
    EXPECT_EQ(ScriptEngineCreate(&engine, kind, 0, language, log, nullptr), RC_SUCCESS);
    return EnginePtr(engine);
}

// One text per value: "s:<n>" signed, "u:<n>" unsigned, "f:<x>" float, "b:<0|1>" boolean, "t:<text>" string,
// "none" for an empty value.
inline std::vector<std::string> textsOf(const ScriptValues* values)
{
    std::vector<std::string> texts;
    if (values == nullptr)
        return texts;
    for (uint32_t i = 0; i < values->count; ++i) {
        const Value* value = values->values[i];
        VALUE_TYPE type = VALUE_NONE;
        EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
        switch (type) {
        case VALUE_NUMBER_SIGNED: {
            int64_t n = 0;
            ValueQueryNumberSigned(value, &n);
            texts.push_back("s:" + std::to_string(n));
            break;
        }
        case VALUE_NUMBER_UNSIGNED: {
            uint64_t n = 0;
            ValueQueryNumberUnsigned(value, &n);
            texts.push_back("u:" + std::to_string(n));
            break;
        }
        case VALUE_NUMBER_FLOAT: {
            double x = 0;
            ValueQueryNumberFloat(value, &x);
            char buffer[64];
            snprintf(buffer, sizeof(buffer), "f:%g", x);
            texts.push_back(buffer);
            break;
        }
        case VALUE_BOOLEAN: {
            bool b = false;
            ValueQueryBoolean(value, &b);
            texts.push_back(b ? "b:1" : "b:0");
            break;
        }
        case VALUE_STRING: {
            TarnString* string = nullptr;
            ValueQueryString(value, &string);
            texts.push_back("t:" + owned_test::utf8Of(string));
            break;
        }
        default:
            texts.push_back("none");
            break;
        }
    }
    return texts;
}

// The last call's return values of an engine as texts.
inline std::vector<std::string> returned(ScriptEngine* engine)
{
    ScriptValues* values = nullptr;
    EXPECT_EQ(ScriptEngineConvertResult(engine, &values), RC_SUCCESS);
    return textsOf(values);
}

inline std::vector<std::string> returned(ScriptRunner* runner)
{
    ScriptValues* values = nullptr;
    EXPECT_EQ(ScriptRunnerConvertResult(runner, &values), RC_SUCCESS);
    return textsOf(values);
}

} // namespace script_test

#endif
