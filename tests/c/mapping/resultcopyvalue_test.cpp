// A result's value copied out as expressions read it: the same as asking for the value record and copying
// it, without a record made for a value kept small.
#include "c/results.h"

#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/value.h"

#include "tests/c/grammar_fixture.h"
#include "tests/c/owned_fixture.h"
#include "tests/c/results_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace results_test;
using namespace grammar_test;
using owned_test::ValuePtr;

namespace {

struct CopyCase {
    const char* what;
    VALUE_TYPE type;
    uint64_t payload;
    uint32_t bitSize;
    bool named; // a value with a name is held as a record, not kept small
};

ValuePtr made(const CopyCase& c)
{
    ValuePtr value = owned_test::newValue();
    EXPECT_EQ(ValueSetSmallPayload(value.get(), c.type, c.payload, c.bitSize), RC_SUCCESS);
    if (c.named) {
        EXPECT_EQ(ValueSetName(value.get(), owned_test::text("named").get()), RC_SUCCESS);
    }
    return value;
}

std::string describe(const Value* value)
{
    VALUE_TYPE type = VALUE_NONE;
    EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
    char text[VALUE_NUMBER_TEXT_SIZE] = {};
    if (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED) {
        EXPECT_EQ(ValueFormatNumber(value, text, sizeof text, NUMBER_DISPLAY_BINARY), RC_SUCCESS);
    } else if (type == VALUE_NUMBER_FLOAT) {
        EXPECT_EQ(ValueFormatNumber(value, text, sizeof text, NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
    }
    TarnString* name = nullptr;
    EXPECT_EQ(ValueQueryName(value, &name), RC_SUCCESS);
    return std::to_string(type) + " " + text + " " + (name != nullptr ? StringGetUTF8String(name) : "-");
}

// Into a target that already holds a number of another width, a copy from the kept payload equals a copy
// from the result's value record, and copying makes no record.
TEST(ResultCopyValue, EqualsACopyOfTheValueRecord)
{
    const CopyCase cases[] = {
        {"unsigned", VALUE_NUMBER_UNSIGNED, 0x35, 8, false},
        {"signed", VALUE_NUMBER_SIGNED, static_cast<uint64_t>(int64_t{-3}), 12, false},
        {"float", VALUE_NUMBER_FLOAT, 0x3FF8000000000000ull, 0, false}, // 1.5
        {"boolean", VALUE_BOOLEAN, 1, 0, false},
        {"named unsigned", VALUE_NUMBER_UNSIGNED, 7, 4, true},
    };
    ElementPtr field = newBinary("field", 1);
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.what);
        ResultsPtr results = newResults();
        ValuePtr added = made(c);
        Result* result = nullptr;
        ASSERT_EQ(ResultsAddElementValueCopyAt(results.get(), nullptr, field.get(), 0, 8, 0, added.get(), &result),
                  RC_SUCCESS);
        uint64_t before = 0;
        ASSERT_EQ(ResultsQueryMemoryUsage(results.get(), &before), RC_SUCCESS);

        ValuePtr copied = owned_test::newValue();
        ASSERT_EQ(ValueSetNumberUnsigned(copied.get(), 99), RC_SUCCESS);
        ASSERT_EQ(ValueSetBitSize(copied.get(), 40), RC_SUCCESS);
        bool found = false;
        ASSERT_EQ(ResultCopyValue(result, copied.get(), &found), RC_SUCCESS);
        EXPECT_TRUE(found);
        uint64_t after = 0;
        ASSERT_EQ(ResultsQueryMemoryUsage(results.get(), &after), RC_SUCCESS);
        EXPECT_EQ(after, before);

        ValuePtr expected = owned_test::newValue();
        ASSERT_EQ(ValueSetNumberUnsigned(expected.get(), 99), RC_SUCCESS);
        ASSERT_EQ(ValueSetBitSize(expected.get(), 40), RC_SUCCESS);
        Value* record = nullptr;
        ASSERT_EQ(ResultQueryValue(result, &record), RC_SUCCESS);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(ValueCopy(expected.get(), record), RC_SUCCESS);
        EXPECT_EQ(ValueCompare(copied.get(), expected.get()), 0);
        EXPECT_EQ(describe(copied.get()), describe(expected.get()));
    }
}

// Results without a value copy nothing and leave the target alone.
TEST(ResultCopyValue, NothingWithoutAValue)
{
    ResultsPtr results = newResults();
    Result* structure = start(results.get(), 0);
    Result* bare = element(results.get(), 8);
    Result* ended = end(results.get(), 16);
    for (Result* result : {structure, bare, ended}) {
        ValuePtr target = owned_test::newValue();
        ASSERT_EQ(ValueSetNumberUnsigned(target.get(), 5), RC_SUCCESS);
        bool found = true;
        ASSERT_EQ(ResultCopyValue(result, target.get(), &found), RC_SUCCESS);
        EXPECT_FALSE(found);
        uint64_t number = 0;
        ASSERT_EQ(ValueQueryNumberUnsigned(target.get(), &number), RC_SUCCESS);
        EXPECT_EQ(number, 5u);
    }
}

} // namespace
