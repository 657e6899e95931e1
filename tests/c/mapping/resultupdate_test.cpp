// Writing a changed value of a result back into the byte array.
#include "c/results.h"

#include "c/element.h"
#include "c/elementnumber.h"
#include "c/elementstring.h"
#include "c/value.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/results_fixture.h"

#include <gtest/gtest.h>

using namespace results_test;
using namespace grammar_test;
using namespace bytes_test;

namespace {

// A failed create is recorded with EXPECT, not ASSERT, because ASSERT returns without a value and
// can't be used in a function that returns one. The test therefore runs on after a failure here.
// The same holds for the value helpers below.
ElementPtr newElement(STRUCTURE_ELEMENT_TYPE kind, const char* name)
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureElementCreate(&element, kind, text(name).get(), false), RC_SUCCESS);
    return ElementPtr(element);
}

ValuePtr unsignedValue(uint64_t number)
{
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetNumberUnsigned(value.get(), number), RC_SUCCESS);
    return value;
}

ValuePtr stringValue(const char* utf8)
{
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetString(value.get(), text(utf8).get()), RC_SUCCESS);
    return value;
}

// The value's length is handed over in bits, so two bytes go in as 16.
ValuePtr binaryValue(const Bytes& bytes)
{
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetBinaryBits(value.get(), bytes.data(), bytes.size() * 8, 0), RC_SUCCESS);
    return value;
}

// A container over the array with one element result of `bits` at `startBits`.
struct Field {
    // The container is owned here, while the result is a plain pointer that is never released by
    // this struct. Use it only while the Field is alive.
    ResultsPtr results = newResults();
    Result* result = nullptr;

    // Positions and lengths are in bits: a start of 8 with a length of 16 covers bytes 1 and 2 of
    // the array. The array is attached first, since an update is refused when the container has
    // none.
    Field(ByteArray* array, StructureElement* element, int64_t startBits, int64_t bits, Value* value)
    {
        EXPECT_EQ(ResultsSetByteArray(results.get(), array), RC_SUCCESS);
        start(results.get(), startBits);
        result = results_test::element(results.get(), bits, element, value);
    }
};

} // namespace

TEST(ResultUpdate, NumberIsWrittenInItsByteOrderInOneBracket)
{
    // The field is the middle two bytes, 0x34 0x12, which read as little-endian give the old value
    // 0x1234. The outer bytes are guards that must survive the update.
    ObservedArray data({0xAA, 0x34, 0x12, 0xBB});
    ElementPtr number = newElement(ELEMENT_NUMBER, "n");
    ASSERT_EQ(StructureElementNumberSetEndianess(number.get(), ENDIAN_LITTLE), RC_SUCCESS);
    ValuePtr old = unsignedValue(0x1234);
    Field field(data.array, number.get(), 8, 16, old.get());
    ValuePtr fresh = unsignedValue(0x5678);
    ASSERT_EQ(ResultUpdateFile(field.result, fresh.get()), RC_SUCCESS);
    EXPECT_EQ(data.bytes(), (Bytes{0xAA, 0x78, 0x56, 0xBB}));
    EXPECT_EQ(data.bracketProblem(BYTEARRAY_CHANGE_RESULT_UPDATE), "");
    Value* now = nullptr;
    ASSERT_EQ(ResultQueryValue(field.result, &now), RC_SUCCESS);
    // The pointers are compared, so the result must now hold this very value object and not merely
    // an equal number.
    EXPECT_EQ(now, fresh.get());

    // An equal value changes nothing.
    ValuePtr same = unsignedValue(0x5678);
    // This is a second object with the same number, so the update has to compare contents, not
    // pointers, to find that there is nothing to write.
    ASSERT_EQ(ResultUpdateFile(field.result, same.get()), RC_SUCCESS);
    EXPECT_TRUE(data.recorder.calls.empty());
}

TEST(ResultUpdate, ByteOrderRecordedWhileReadingDecides)
{
    // The new value is 0x0102, so big-endian gives 01 02 and little-endian 02 01. A recorded order
    // wins even over an element fixed to big-endian, as the last row shows. With none recorded, a
    // dynamic element is refused and the bytes stay FF FF, while an unknown order is written as
    // big-endian.
    struct Case {
        ENDIAN_TYPE elementOrder;
        ENDIAN_TYPE readOrder; // ENDIAN_UNDEFINED: none recorded
        RC rc;
        Bytes expected;
    } cases[] = {
        {ENDIAN_DYNAMIC, ENDIAN_LITTLE, RC_SUCCESS, {0x02, 0x01}},
        {ENDIAN_DYNAMIC, ENDIAN_BIG, RC_SUCCESS, {0x01, 0x02}},
        {ENDIAN_DYNAMIC, ENDIAN_UNDEFINED, RC_INVALID_PARAMETER, {0xFF, 0xFF}},
        {ENDIAN_UNKNOWN, ENDIAN_UNDEFINED, RC_SUCCESS, {0x01, 0x02}},
        {ENDIAN_BIG, ENDIAN_LITTLE, RC_SUCCESS, {0x02, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elementOrder * 10 + c.readOrder);
        ObservedArray data({0xFF, 0xFF});
        ElementPtr number = newElement(ELEMENT_NUMBER, "n");
        ASSERT_EQ(StructureElementNumberSetEndianess(number.get(), c.elementOrder), RC_SUCCESS);
        ValuePtr old = unsignedValue(0xFFFF);
        Field field(data.array, number.get(), 0, 16, old.get());
        if (c.readOrder != ENDIAN_UNDEFINED) {
            ASSERT_EQ(ResultSetByteOrder(field.result, c.readOrder), RC_SUCCESS);
        }
        ValuePtr fresh = unsignedValue(0x0102);
        // One row expects a refusal, and the bytes are checked after it as well, to show that a
        // refused update wrote nothing.
        EXPECT_EQ(ResultUpdateFile(field.result, fresh.get()), c.rc);
        EXPECT_EQ(data.bytes(), c.expected);
    }
}

TEST(ResultUpdate, BinaryWritesOnlyTheValuesBytes)
{
    ObservedArray data(Bytes(2000, 0xEE));
    ElementPtr binary = newBinary("blob", 2000);
    ValuePtr old = binaryValue(Bytes(1024, 0xEE));
    // The field spans all 2000 bytes but the values have only 1024. Bytes 1024 to 1999 must keep
    // their 0xEE, so padding the rest of the field with zeros would fail the comparison below.
    Field field(data.array, binary.get(), 0, 2000 * 8, old.get());
    Bytes changed(1024, 0xEE);
    changed[0] = 0x01;
    ValuePtr fresh = binaryValue(changed);
    ASSERT_EQ(ResultUpdateFile(field.result, fresh.get()), RC_SUCCESS);
    Bytes expected(2000, 0xEE);
    expected[0] = 0x01;
    EXPECT_EQ(data.bytes(), expected);
    EXPECT_EQ(data.bracketProblem(BYTEARRAY_CHANGE_RESULT_UPDATE), "");

    // A longer value fills the field and no more.
    ObservedArray small({1, 2, 3, 4});
    ValuePtr two = binaryValue({1, 2});
    // The same element is used again, but the result's own 16 bits bound the write: of the four
    // new bytes only two land, in bytes 1 and 2.
    Field narrow(small.array, binary.get(), 8, 16, two.get());
    ValuePtr four = binaryValue({9, 9, 9, 9});
    ASSERT_EQ(ResultUpdateFile(narrow.result, four.get()), RC_SUCCESS);
    EXPECT_EQ(small.bytes(), (Bytes{1, 9, 9, 4}));
}

TEST(ResultUpdate, StringsKeepTheirFieldAndTerminator)
{
    // The field always covers the whole of the old bytes, so both byte lists of a row have the
    // same length. Text is cut to what fits beside the terminator: six bytes hold "world" and a
    // zero, or two UTF-16 characters and a two-byte zero. A character is never split: the first of
    // the two Japanese ones takes three of four bytes and a zero fills the last. The Pascal length
    // byte stays 3 even for "de", whose spare byte becomes zero.
    struct Case {
        const char* name;
        STRING_LENGTH_TYPE type;
        const char* encoding;
        // Left empty, the delimiter setter is not called for the row.
        Bytes delimiter;
        // Rows with embedded zeros build their string with an explicit length, because a plain C
        // string would end at the first zero.
        Bytes before;
        const char* text;
        Bytes after;
    } cases[] = {
        {"zero-terminated, cut",
         STRING_LENGTH_ZERO_TERMINATED,
         "UTF-8",
         {},
         bytesOf(std::string("hello\0", 6)),
         "worldwide",
         bytesOf(std::string("world\0", 6))},
        {"zero-terminated, shorter",
         STRING_LENGTH_ZERO_TERMINATED,
         "UTF-8",
         {},
         bytesOf(std::string("hello\0", 6)),
         "hi",
         bytesOf(std::string("hi\0\0\0\0", 6))},
        {"delimiter",
         STRING_LENGTH_DELIMITER_TERMINATED,
         "UTF-8",
         {';'},
         bytesOf("ab;"),
         "xyz",
         bytesOf("xy;")},
        {"fixed, whole characters",
         STRING_LENGTH_FIXED,
         "UTF-8",
         {},
         bytesOf("abcd"),
         "日本",
         {0xE6, 0x97, 0xA5, 0x00}},
        {"fixed, exact", STRING_LENGTH_FIXED, "UTF-8", {}, bytesOf("abcd"), "wxyz", bytesOf("wxyz")},
        {"pascal", STRING_LENGTH_PASCAL, "UTF-8", {}, {3, 'a', 'b', 'c'}, "de", {3, 'd', 'e', 0}},
        {"pascal, cut", STRING_LENGTH_PASCAL, "UTF-8", {}, {3, 'a', 'b', 'c'}, "vwxyz", {3, 'v', 'w', 'x'}},
        {"zero-terminated UTF-16",
         STRING_LENGTH_ZERO_TERMINATED,
         "UTF-16LE",
         {},
         {'a', 0, 'b', 0, 0, 0},
         "xyz",
         {'x', 0, 'y', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObservedArray data(c.before);
        ElementPtr string = newElement(ELEMENT_STRING, "s");
        ASSERT_EQ(StructureElementStringSetType(string.get(), c.type), RC_SUCCESS);
        ASSERT_EQ(StructureElementStringSetEncoding(string.get(), c.encoding), RC_SUCCESS);
        if (!c.delimiter.empty()) {
            ASSERT_EQ(StructureElementStringSetDelimiter(string.get(), c.delimiter.data(),
                                                         static_cast<uint32_t>(c.delimiter.size())),
                      RC_SUCCESS);
        }
        // This text need not match the bytes in the array. It only has to differ from the new
        // text, since an equal value would write nothing.
        ValuePtr old = stringValue("old");
        Field field(data.array, string.get(), 0, static_cast<int64_t>(c.before.size()) * 8, old.get());
        ValuePtr fresh = stringValue(c.text);
        ASSERT_EQ(ResultUpdateFile(field.result, fresh.get()), RC_SUCCESS);
        EXPECT_EQ(data.bytes(), c.after);
        EXPECT_EQ(data.bracketProblem(BYTEARRAY_CHANGE_RESULT_UPDATE), "");
    }
}

TEST(ResultUpdate, RefusedCases)
{
    TraceLines trace;
    ObservedArray data({1, 2});
    ElementPtr number = newElement(ELEMENT_NUMBER, "n");
    ValuePtr old = unsignedValue(0x0102);
    ValuePtr fresh = unsignedValue(7);

    // This container never gets a byte array, so the update has no target and fails on context
    // rather than on its arguments.
    ResultsPtr unattached = newResults();
    start(unattached.get(), 0);
    Result* loose = element(unattached.get(), 16, number.get(), old.get());
    EXPECT_EQ(ResultUpdateFile(loose, fresh.get()), RC_INVALID_CONTEXT);
    EXPECT_TRUE(trace.contains("Can't update byte array - not set in results"));

    Field field(data.array, number.get(), 0, 16, old.get());
    Result* root = nullptr;
    ASSERT_EQ(ResultsQueryRootResult(field.results.get(), &root), RC_SUCCESS);
    // The root result comes with the container and was given no element value here, so it can't be
    // updated even though the array is attached.
    EXPECT_EQ(ResultUpdateFile(root, fresh.get()), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultUpdateFile(field.result, nullptr), RC_INVALID_PARAMETER);
    // A field beyond the array: nothing written, the value kept.
    Result* beyond = element(field.results.get(), 16, number.get(), old.get());
    EXPECT_EQ(ResultUpdateFile(beyond, fresh.get()), RC_INVALID_PARAMETER);
    Value* kept = nullptr;
    ASSERT_EQ(ResultQueryValue(beyond, &kept), RC_SUCCESS);
    // The old object must still be in place after the refusal, so that the result and the bytes
    // don't drift apart.
    EXPECT_EQ(kept, old.get());
    EXPECT_EQ(data.bytes(), (Bytes{1, 2}));
}
