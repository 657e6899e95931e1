// Records handed to Lua scripts as objects: one object per record and class, reused from call to call and
// never the record's owner.
#include "c/element.h"
#include "c/strutil.h"
#include "c/twscript.h"
#include "c/value.h"

#include "tests/c/log_fixture.h"
#include "tests/c/script_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace script_test;

namespace {

class LuaObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine = newEngine(SCRIPT_LANGUAGE_LUA, log.source());
        ASSERT_NE(engine, nullptr);
        ScriptPtr script = newScript(
            SCRIPT_LANGUAGE_LUA, SCRIPT_TYPE_GENERIC,
            "function keep(a, b) first, second = a, b end\n"
            "function same(a, b) return rawequal(a, first), rawequal(b, second) end\n"
            "watched = setmetatable({}, {__mode = 'v'})\n"
            "function watch(a) watched[1] = a end\n"
            "function collect() first, second = nil, nil; collectgarbage() return watched[1] == nil end\n"
            "function kind(a) return tostring(a) end\n");
        ASSERT_EQ(ScriptEngineLoadScript(engine.get(), script.get()), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineExecute(engine.get()), RC_SUCCESS);
    }

    const ScriptClassEntry* entry(const char* className)
    {
        const ScriptClassEntry* found = nullptr;
        EXPECT_EQ(ScriptEngineQueryClass(engine.get(), &found, className), RC_SUCCESS);
        return found;
    }

    std::vector<std::string> call(const char* function, const ScriptClassEntry* a, void* recordA,
                                  const ScriptClassEntry* b = nullptr, void* recordB = nullptr)
    {
        ScriptArgumentList* arguments = nullptr;
        EXPECT_EQ(ScriptArgumentListCreate(&arguments), RC_SUCCESS);
        ScriptArgumentListAdd(arguments, SCRIPT_ARGUMENT_OBJECT, reinterpret_cast<uint64_t>(a),
                              reinterpret_cast<uint64_t>(recordA));
        if (b != nullptr)
            ScriptArgumentListAdd(arguments, SCRIPT_ARGUMENT_OBJECT, reinterpret_cast<uint64_t>(b),
                                  reinterpret_cast<uint64_t>(recordB));
        EXPECT_EQ(ScriptEngineCallMethod(engine.get(), nullptr, owned_test::text(function).get(), arguments),
                  RC_SUCCESS);
        ScriptArgumentListDestroy(arguments);
        return returned(engine.get());
    }

    void TearDown() override
    {
        engine.reset();
        for (Value* value : values)
            EXPECT_EQ(ValueDestroy(value), RC_SUCCESS);
    }

    log_test::LogMessages log;
    EnginePtr engine;
    // Values stand for every record: an object of a counted class holds a reference on its record, and
    // Values and Results (the classes used here) touch nothing but the count in doing so.
    Value* values[2] = {newValue(), newValue()};

private:
    static Value* newValue()
    {
        Value* value = nullptr;
        EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
        return value;
    }
};

TEST_F(LuaObjectsTest, OneObjectPerRecordAndClass)
{
    const ScriptClassEntry* value = entry("Value");
    const ScriptClassEntry* results = entry("Results");
    call("keep", value, values[0], results, values[1]);
    EXPECT_EQ(call("same", value, values[0], results, values[1]), (std::vector<std::string>{"b:1", "b:1"}));
    // Another record, or the same address seen as another class, is another object.
    EXPECT_EQ(call("same", value, values[1], value, values[1]), (std::vector<std::string>{"b:0", "b:0"}));
    EXPECT_EQ(call("same", results, values[0], value, values[1]), (std::vector<std::string>{"b:0", "b:0"}));
    // A structure element is an element to scripts: the same object.
    StructureElement* element = nullptr;
    ASSERT_EQ(StructureElementCreate(&element, ELEMENT_NUMBER, nullptr, true), RC_SUCCESS);
    call("keep", entry("Element"), element, results, values[1]);
    EXPECT_EQ(call("same", entry("StructureElement"), element, results, values[1]),
              (std::vector<std::string>{"b:1", "b:1"}));
    EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
}

// The engine's table of objects holds none of them alive: a mapping over many records leaves no object
// behind once the scripts let go of it, and the record's next object is a new, working one.
TEST_F(LuaObjectsTest, ObjectsNoScriptHoldsAreCollected)
{
    const ScriptClassEntry* value = entry("Value");
    call("watch", value, values[0]);
    EXPECT_EQ(call("collect", value, values[1]), std::vector<std::string>{"b:1"})
        << ::testing::PrintToString(log.messages());
    const std::vector<std::string> again = call("kind", value, values[0]);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("userdata"), std::string::npos) << again[0];
}

} // namespace
