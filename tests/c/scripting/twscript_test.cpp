// What engines of every language share: languages without an interpreter, argument lists and output
// channels.
#include "c/twscript.h"
#include "c/twscriptimpl.h"

#include "tests/c/log_fixture.h"
#include "tests/c/script_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace script_test;

namespace {

// Language 0 is refused and nothing of the engine is kept (the leak checker watches); language 2 has no
// interpreter, and its operations do nothing.
TEST(ScriptEngine, UnknownLanguageIsRefusedAndLanguagesWithoutInterpreterDoNothing)
{
    log_test::LogMessages log;
    ScriptEngine* engine = reinterpret_cast<ScriptEngine*>(&log);
    EXPECT_EQ(ScriptEngineCreate(&engine, SCRIPT_ENGINE_KIND_OWN, 0, SCRIPT_LANGUAGE_UNKNOWN, log.source(),
                                 nullptr),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(engine, nullptr);

    EnginePtr none = newEngine(static_cast<SCRIPT_LANGUAGE>(2), log.source());
    ASSERT_NE(none, nullptr);
    ScriptPtr script = newScript(static_cast<SCRIPT_LANGUAGE>(2), SCRIPT_TYPE_GENERIC, "anything");
    EXPECT_EQ(ScriptEngineLoadScript(none.get(), script.get()), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineExecute(none.get()), RC_SUCCESS);
    bool has = true;
    EXPECT_EQ(ScriptEngineHasMethod(none.get(), owned_test::text("f").get(), &has), RC_SUCCESS);
    EXPECT_FALSE(has);
    ScriptValues* values = reinterpret_cast<ScriptValues*>(&log);
    EXPECT_EQ(ScriptEngineConvertResult(none.get(), &values), RC_SUCCESS);
    EXPECT_EQ(values, nullptr);
    EXPECT_TRUE(log.messages().empty());
}

// Output is logged once a channel ends a line or holds more than its flush size; an unknown channel is
// refused.
TEST(ScriptEngine, OutputChannelsAreWrittenAtLineEndsAndWhenFull)
{
    log_test::LogMessages log;
    EnginePtr engine = newEngine(SCRIPT_LANGUAGE_LUA, log.source());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(ScriptEngineAppendOutput(engine.get(), SCRIPT_OUTPUT_STDERR, "half", 4), RC_SUCCESS);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(ScriptEngineWriteOutput(engine.get(), SCRIPT_OUTPUT_STDERR), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineWriteOutput(engine.get(), SCRIPT_OUTPUT_DEBUG), RC_SUCCESS);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"LUA Lua: 'half'", "LUA Lua: ''"}));
    EXPECT_EQ(log.numbers(), (std::vector<int32_t>{2000, 6000}));
    EXPECT_EQ(log.severities(), (std::vector<int32_t>{2, 6}));

    log.clear();
    const std::string piece(1000, 'x');
    for (size_t written = 0; written <= SCRIPT_OUTPUT_FLUSH_SIZE; written += piece.size())
        ASSERT_EQ(ScriptEngineAppendOutput(engine.get(), SCRIPT_OUTPUT_STDOUT, piece.data(), piece.size()),
                  RC_SUCCESS);
    // Written once, without a line feed; the log cuts its lines, so only the start is compared.
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("LUA Lua: 'xxxxxxxx", 0), 0u);
    ASSERT_EQ(ScriptEngineAppendOutput(engine.get(), SCRIPT_OUTPUT_STDOUT, "y", 1), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineWriteOutput(engine.get(), SCRIPT_OUTPUT_STDOUT), RC_SUCCESS);
    EXPECT_EQ(log.messages().back(), "LUA Lua: 'y'") << "the written buffer was emptied";
    EXPECT_EQ(ScriptEngineWriteOutput(engine.get(), 3), RC_INVALID_PARAMETER);
}

} // namespace
