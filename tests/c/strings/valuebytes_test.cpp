// Mapped binary and text values kept as the range they were read from: they read back as they were
// added, also after the array is edited, and only values that are their range's bytes are kept that way.
#include "c/valuebytes.h"

#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/results.h"
#include "c/strfactory.h"
#include "c/value.h"

#include "tests/c/grammar_fixture.h"
#include "tests/c/owned_fixture.h"
#include "tests/c/results_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

using namespace results_test;
using namespace grammar_test;
using owned_test::ValuePtr;

namespace {

const char kBytes[] = "name\0\0\0\0PAYLOADBYTES-tail-of-the-array";
const uint64_t kByteCount = sizeof kBytes - 1;

enum class Made { Binary, PendingText, MadeString, NoString };

struct RangeCase {
    const char* what;
    Made made;
    int64_t startBits;
    int64_t lengthBits;
    std::string bytes; // what the value holds
    bool kept;         // kept as its range rather than held as given
};

ValuePtr valueOf(const RangeCase& c)
{
    ValuePtr value = owned_test::newValue();
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    switch (c.made) {
    case Made::Binary:
        EXPECT_EQ(ValueSetBinaryBits(value.get(), data, c.bytes.size() * 8, 0), RC_SUCCESS);
        break;
    case Made::PendingText:
        EXPECT_EQ(ValueSetPendingText(value.get(), nullptr, data, c.bytes.size()), RC_SUCCESS);
        break;
    case Made::NoString:
        EXPECT_EQ(ValueSetClearedString(value.get()), RC_SUCCESS);
        break;
    case Made::MadeString: {
        TarnString* string = nullptr;
        EXPECT_EQ(StringCreateFromCodepageStringWithLength(&string, nullptr, StringEncodingDefault, c.bytes.data(),
                                                           c.bytes.size()),
                  RC_SUCCESS);
        EXPECT_EQ(ValueSetStringRef(value.get(), string), RC_SUCCESS);
        break;
    }
    }
    return value;
}

// The value's bytes: a binary value's, or a string's ISO-8859-1 text.
std::string bytesOf(Value* value)
{
    VALUE_TYPE type = VALUE_NONE;
    EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
    if (type == VALUE_BINARY) {
        const uint8_t* data = nullptr;
        uint64_t count = 0;
        EXPECT_EQ(ValueQueryBytes(value, &data, &count), RC_SUCCESS);
        return std::string(reinterpret_cast<const char*>(data), count);
    }
    TarnString* string = nullptr;
    EXPECT_EQ(ValueQueryString(value, &string), RC_SUCCESS);
    return string != nullptr ? StringGetUTF8String(string) : std::string("<none>");
}

struct Array {
    ByteArray* array = nullptr;
    ByteView* view = nullptr;
    Array()
    {
        EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, kBytes, kByteCount), RC_SUCCESS);
        EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    }
    ~Array()
    {
        EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
        EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    }
    // Every byte changes and the rest moves: a value read from the array now would differ.
    void edit()
    {
        const BYTEARRAYRANGE first = {0, 2};
        ASSERT_EQ(ByteArrayDeleteRange(array, &first), RC_SUCCESS);
        BYTEARRAYLENGTH length = 0;
        ASSERT_EQ(ByteArrayQueryLength(array, &length), RC_SUCCESS);
        const BYTEARRAYRANGE all = {0, length};
        ASSERT_EQ(ByteArrayFillRange(array, &all, "\xEE", 1), RC_SUCCESS);
    }
};

const RangeCase kCases[] = {
    {"binary of its range", Made::Binary, 8 * 8, 15 * 8, "PAYLOADBYTES-ta", true},
    {"binary of its range's first bytes", Made::Binary, 8 * 8, 20 * 8, "PAYLOAD", true},
    {"text before its padding", Made::PendingText, 0, 8 * 8, "name", true},
    {"text of a whole range", Made::PendingText, 8 * 8, 7 * 8, "PAYLOAD", true},
    {"empty text", Made::NoString, 0, 8 * 8, "<none>", true},
    {"binary of other bytes", Made::Binary, 8 * 8, 7 * 8, "PAYLOAX", false},
    {"binary longer than its range", Made::Binary, 8 * 8, 6 * 8, "PAYLOAD", false},
    {"binary off a byte boundary", Made::Binary, 8 * 8 + 4, 7 * 8, "PAYLOAD", false},
    {"text of other bytes", Made::PendingText, 0, 8 * 8, "nams", false},
    {"string already made", Made::MadeString, 0, 8 * 8, "name", false},
};

// Each value reads back as it was added, before and after the array is edited; a value kept as its range
// is a record of the result's own, one held as given is the caller's.
TEST(ValueBytes, ResultsKeepTheMappedBytesThroughEdits)
{
    ElementPtr field = newBinary("field", 1);
    for (const RangeCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Array array;
        ResultsPtr results = newResults();
        ValuePtr added = valueOf(c);
        Result* result = nullptr;
        ASSERT_EQ(ResultsAddElementValueCopyAt(results.get(), array.view, field.get(), c.startBits, c.lengthBits,
                                               0, added.get(), &result),
                  RC_SUCCESS);
        array.edit();
        Value* value = nullptr;
        ASSERT_EQ(ResultQueryValue(result, &value), RC_SUCCESS);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value != added.get(), c.kept);
        EXPECT_EQ(bytesOf(value), c.bytes);
        EXPECT_EQ(ValueCompare(value, added.get()), 0);
        Value* again = nullptr;
        ASSERT_EQ(ResultQueryValue(result, &again), RC_SUCCESS);
        EXPECT_EQ(again, value);
    }
}

// Values added between edits, through one view, each read the bytes of their own time.
TEST(ValueBytes, ValuesAddedBetweenEditsReadTheirOwnBytes)
{
    ElementPtr field = newBinary("field", 1);
    Array array;
    ResultsPtr results = newResults();
    struct Added {
        Result* result;
        Value* caller;
        std::string bytes;
    };
    std::vector<ValuePtr> values;
    std::vector<Added> added;
    const char* inserted[] = {"first-", "second-", "third-"};
    for (int round = 0; round < 3; round++) {
        const BYTEARRAYRANGE range = {static_cast<uint64_t>(round) * 3, 9};
        const uint8_t* bytes = nullptr;
        ASSERT_EQ(ByteViewAccess(array.view, &range, &bytes), RC_SUCCESS);
        values.push_back(owned_test::newValue());
        ASSERT_EQ(ValueSetBinaryBits(values.back().get(), bytes, 9 * 8, 0), RC_SUCCESS);
        Result* result = nullptr;
        ASSERT_EQ(ResultsAddElementValueCopyAt(results.get(), array.view, field.get(),
                                               static_cast<int64_t>(range.offset) * 8, 9 * 8, 0,
                                               values.back().get(), &result),
                  RC_SUCCESS);
        added.push_back({result, values.back().get(), std::string(reinterpret_cast<const char*>(bytes), 9)});
        ASSERT_EQ(ByteArrayInsertBytes(array.array, 0, inserted[round], strlen(inserted[round])), RC_SUCCESS);
    }
    array.edit();
    for (const Added& entry : added) {
        Value* value = nullptr;
        ASSERT_EQ(ResultQueryValue(entry.result, &value), RC_SUCCESS);
        ASSERT_NE(value, nullptr);
        EXPECT_NE(value, entry.caller);
        EXPECT_EQ(bytesOf(value), entry.bytes);
    }
}

} // namespace
