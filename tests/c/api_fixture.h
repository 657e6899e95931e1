// The script API as scripts meet it: a Lua or Python engine that runs a piece of script and answers its
// return values as texts ("s:1", "u:2", "f:2.5", "b:1", "t:text", "none"; see script_fixture.h).
//
// Lua: the piece is a chunk; its `return` values are the answer. Python: the piece is the body of a
// function (indented by the fixture); a returned tuple gives one value per item.
// Both languages have `err(f, ...)`: calls f and answers "no error", or the error as a text. Lua gives the
// message without the script position in front; Python "TypeName: text".
#ifndef PLENWOOD_TESTS_API_FIXTURE_H
#define PLENWOOD_TESTS_API_FIXTURE_H

#include "c/twscript.h"

#include "log_fixture.h"
#include "script_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace api_test {

using script_test::EnginePtr;
using script_test::ScriptPtr;

inline const char* languageName(SCRIPT_LANGUAGE language)
{
    return language == SCRIPT_LANGUAGE_LUA ? "Lua" : "Python";
}

class ScriptApi {
public:
    explicit ScriptApi(SCRIPT_LANGUAGE language, LogSrc* log) : language_(language)
    {
        engine_ = script_test::newEngine(language, log);
        const char* helpers = language == SCRIPT_LANGUAGE_LUA
                                  ? "function err(f, ...)\n"
                                    "  local ok, e = pcall(f, ...)\n"
                                    "  if ok then return 'no error' end\n"
                                    "  return (tostring(e):gsub('^%[string \".-\"%]:%d+: ', ''))\n"
                                    "end\n"
                                  : "def err(f, *a):\n"
                                    "    try:\n"
                                    "        f(*a)\n"
                                    "        return 'no error'\n"
                                    "    except BaseException as e:\n"
                                    "        return type(e).__name__ + ': ' + str(e)\n";
        EXPECT_EQ(load(helpers), RC_SUCCESS);
    }

    ScriptEngine* engine() const { return engine_.get(); }
    SCRIPT_LANGUAGE language() const { return language_; }
    bool lua() const { return language_ == SCRIPT_LANGUAGE_LUA; }

    // The piece's return values; {"<failed>"} when it did not run to its end (the error is logged).
    std::vector<std::string> run(const std::string& piece)
    {
        if (lua()) {
            if (load(piece) != RC_SUCCESS)
                return {"<failed>"};
            return script_test::returned(engine_.get());
        }
        std::ostringstream function;
        function << "def probe():\n";
        std::istringstream lines(piece);
        std::string line;
        while (std::getline(lines, line))
            function << "    " << line << "\n";
        function << "    pass\n";
        if (load(function.str()) != RC_SUCCESS)
            return {"<failed>"};
        if (ScriptEngineCallMethod(engine_.get(), nullptr, owned_test::text("probe").get(), nullptr) !=
            RC_SUCCESS)
            return {"<failed>"};
        return script_test::returned(engine_.get());
    }

    // The first return value alone ("<nothing>" when there is none).
    std::string answer(const std::string& piece)
    {
        const std::vector<std::string> values = run(piece);
        return values.empty() ? "<nothing>" : values[0];
    }

    // Hands a record to the scripts as a global of the class.
    void global(const char* name, const char* className, void* record)
    {
        EXPECT_EQ(ScriptEngineSetGlobalObject(engine_.get(), name, className, record), RC_SUCCESS);
    }

private:
    RC load(const std::string& source)
    {
        ScriptPtr script = script_test::newScript(language_, SCRIPT_TYPE_GENERIC, source);
        const RC rc = ScriptEngineLoadScript(engine_.get(), script.get());
        return rc != RC_SUCCESS ? rc : ScriptEngineExecute(engine_.get());
    }

    SCRIPT_LANGUAGE language_;
    EnginePtr engine_;
};

// A test run once per script language.
class ApiTest : public ::testing::TestWithParam<SCRIPT_LANGUAGE> {
protected:
    ApiTest() : api(GetParam(), log.source()) {}

    bool lua() const { return GetParam() == SCRIPT_LANGUAGE_LUA; }
    // The text for a language: Lua's or Python's.
    std::string pick(const std::string& luaText, const std::string& pythonText) const
    {
        return lua() ? luaText : pythonText;
    }

    log_test::LogMessages log;
    ScriptApi api;
};

inline std::string languageParamName(const ::testing::TestParamInfo<SCRIPT_LANGUAGE>& info)
{
    return languageName(info.param);
}

#define API_TEST_LANGUAGES(Suite)                                                                            \
    INSTANTIATE_TEST_SUITE_P(Languages, Suite,                                                               \
                             ::testing::Values(SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON),                 \
                             api_test::languageParamName)

} // namespace api_test

#endif
