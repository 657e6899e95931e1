// Values as scripts make and read them: the engine's conversions between kinds, what each language
// answers when the engine refuses (Python raises, Lua answers the preset), and records a script keeps.
#include "c/value.h"

#include "tests/c/api_fixture.h"
#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using api_test::ApiTest;

namespace {

// Runs short Lua and Python snippets in a script engine and compares what they return as texts of
// a kind letter and a value, such as f:42 for a Lua number and s:42 for a Python int. The language
// under test decides through lua() or pick() which snippet runs and which answer is expected. The
// last test also works on the record through the C calls, with a counter that shows when its final
// holder lets go.
class ValueApi : public ApiTest {};

TEST_P(ValueApi, ConvertsBetweenKindsAsTheEngineDoes)
{
    // The languages need separate answers because a Lua number comes back as f: whatever was
    // stored, while Python gives s: for an int and f: for a float.
    struct Case {
        const char* lua;
        const char* python;
        std::vector<std::string> luaAnswer;
        std::vector<std::string> pythonAnswer;
    };
    // Signed -5 read as unsigned is 2^64 - 5 = 18446744073709551611, and 2.5 read as signed loses
    // its fraction and gives 2. The string row asks for the type last: 6 shows that reading '42'
    // as a number leaves the stored kind alone.
    const Case cases[] = {
        {"local v = tarnwick.Value() return v:getType(), v:getName() == nil",
         "v = Value()\nreturn v.getType(), v.getName() is None",
         {"f:0", "b:1"},
         {"s:0", "b:1"}},
        // Lua numbers are doubles: the unsigned reading of -5 as Lua prints it.
        {"local v = tarnwick.Value() v:setSigned(-5) return tostring(v:getUnsigned())",
         "v = Value()\nv.setSigned(-5)\nreturn str(v.getUnsigned())",
         {"t:1.844674407371e+19"},
         {"t:18446744073709551611"}},
        {"local v = tarnwick.Value() v:setFloat(2.5) return v:getType(), v:getSigned()",
         "v = Value()\nv.setFloat(2.5)\nreturn v.getType(), v.getSigned()",
         {"f:5", "f:2"},
         {"s:5", "s:2"}},
        {"local v = tarnwick.Value() v:setString('42') return v:getSigned(), v:getString(), v:getType()",
         "v = Value()\nv.setString('42')\nreturn v.getSigned(), v.getString(), v.getType()",
         {"f:42", "t:42", "f:6"},
         {"s:42", "t:42", "s:6"}},
        {"local v = tarnwick.Value() v:setUnsigned(7) return v:getUnsignedNumber(), v:getFloat()",
         "v = Value()\nv.setUnsigned(7)\nreturn v.getUnsignedNumber(), v.getFloat()",
         {"f:7", "f:7"},
         {"s:7", "f:7"}},
        {"local v = tarnwick.Value() v:setName('width') return v:getName()",
         "v = Value()\nv.setName('width')\nreturn v.getName()",
         {"t:width"},
         {"t:width"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.python);
        EXPECT_EQ(api.run(lua() ? c.lua : c.python), lua() ? c.luaAnswer : c.pythonAnswer);
    }
}

// A call the engine refuses becomes an OSError with the call's name and code in Python, while Lua
// carries on with 0 or nil. An argument of the wrong type is no such refusal and raises in both
// languages.
TEST_P(ValueApi, RefusalsRaiseInPythonAndAnswerThePresetInLua)
{
    struct Case {
        const char* lua;
        const char* python;
        const char* luaAnswer;
        const char* pythonAnswer;
    };
    // The err helper turns a raise into a text that can be compared like a returned value. The
    // setUnsigned row uses different input per language: 'x' has the wrong type for Lua, -1 is out
    // of range for Python.
    const Case cases[] = {
        // A value of no kind has no number.
        {"return tarnwick.Value():getFloat()", "return err(lambda: Value().getFloat())", "f:0",
         "t:OSError: ValueQueryNumberFloat: Invalid Context"},
        {"return tarnwick.Value():getString() == nil", "return err(lambda: Value().getString())", "b:1",
         "t:OSError: ValueQueryString: Invalid Parameter"},
        // A name is a text: nil/None makes no string.
        {"local v = tarnwick.Value() v:setName(nil) return v:getName() == nil",
         "return err(lambda: Value().setName(None))", "b:1",
         "t:OSError: StringCreateFromUtf8String: Invalid Parameter"},
        // A missing value reaches the engine as null.
        {"return tarnwick.Value().getType(nil)", "return err(lambda: Value.getType(None))", "f:0",
         "t:OSError: ValueQueryType: Invalid Parameter"},
        {"return err(tarnwick.Value().getType, 42)", "return err(lambda: Value.getType(42))",
         "t:Error in Value::getType (arg 1), expected 'struct Value *' got 'number'",
         "t:TypeError: in method 'Value_getType', argument 1 of type 'struct Value *'"},
        {"return err(function() tarnwick.Value():setUnsigned('x') end)",
         "return err(lambda: Value().setUnsigned(-1))",
         "t:Error in Value::setUnsigned (arg 2), expected 'unsigned long long' got 'string'",
         "t:OverflowError: in method 'Value_setUnsigned', argument 2 of type 'unsigned long long'"},
        {"local v = tarnwick.Value() v:setSigned(1) return v:tostring()", "return hasattr(Value, 'tostring')",
         "t:Value", "b:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.python);
        EXPECT_EQ(api.answer(lua() ? c.lua : c.python), lua() ? c.luaAnswer : c.pythonAnswer);
    }
}

// The conversion takes the leading digits and succeeds, so '42x' reads as 42 in both languages and
// the unread 'x' shows only in the trace.
TEST_P(ValueApi, TextLeftOverAfterANumberIsTraced)
{
    bytes_test::TraceLines traces;
    EXPECT_EQ(api.answer(pick("local v = tarnwick.Value() v:setString('42x') return v:getSigned()",
                              "v = Value()\nv.setString('42x')\nreturn v.getSigned()")),
              pick("f:42", "s:42"));
    EXPECT_TRUE(traces.contains("Not whole string '42x' converted to number"));
}

// The placeholder attribute never reaches the record: a value's first word is its reference count.
TEST_P(ValueApi, DummyReadsZeroAndWritesNothing)
{
    // Storing 99 in the first word would overwrite the reference count. The argument's type is
    // checked even though the value is dropped, so 'x' still raises. Python uses a def because a
    // lambda cannot hold an assignment.
    EXPECT_EQ(api.run(pick("local v = tarnwick.Value() v:setSigned(3) v.dummy = 99"
                           " return v.dummy, v:getSigned(), err(function() v.dummy = 'x' end)",
                           "v = Value()\nv.setSigned(3)\nv.dummy = 99\n"
                           "def write(): v.dummy = 'x'\n"
                           "return v.dummy, v.getSigned(), err(write)")),
              (lua()
                   ? std::vector<std::string>{"f:0", "f:3",
                                              "t:Error in Value::dummy (arg 2), expected 'int' got 'string'"}
                   : std::vector<std::string>{"s:0", "s:3",
                                              "t:TypeError: in method 'Value_dummy_set', argument 2 of type "
                                              "'int'"}));
}

// A value handed in by the host stays readable through the script's object after the host lets it go, and
// the script's release is the last one.
TEST_P(ValueApi, ObjectsKeepTheirRecordAlive)
{
    int releases = 0;
    Value* value = nullptr;
    ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
    ASSERT_EQ(ValueSetNumberSigned(value, 11), RC_SUCCESS);
    // The callback runs when the record itself goes, not when one holder lets go, which makes
    // releases the probe for the record's lifetime.
    ASSERT_EQ(ValueSetUserData(value, &releases,
                               [](void* counter) -> RC {
                                   ++*static_cast<int*>(counter);
                                   return RC_SUCCESS;
                               }),
              RC_SUCCESS);
    api.global("handed", "Value", value);
    EXPECT_EQ(api.run(pick("kept = handed handed = nil", "global kept\nkept = handed")),
              std::vector<std::string>{});
    // The Python snippet leaves the global handed in place, so the host clears it here. Otherwise
    // that reference would keep the record alive and the final count would stay 0.
    ASSERT_EQ(ScriptEngineSetGlobalObject(api.engine(), "handed", "Value", nullptr), RC_SUCCESS);
    ASSERT_EQ(ValueDestroy(value), RC_SUCCESS);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(api.answer(pick("return kept:getSigned()", "return kept.getSigned()")), pick("f:11", "s:11"));
    // Python drops the object with its last reference, Lua only when the collector runs. The
    // second collectgarbage frees what the first pass merely finalised.
    api.run(pick("kept = nil collectgarbage() collectgarbage()", "global kept\nkept = None"));
    EXPECT_EQ(releases, 1);
}

API_TEST_LANGUAGES(ValueApi);

} // namespace
