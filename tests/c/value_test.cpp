/*
 * Checks a value's life through the C interface: what type it reports, how its payload reads back
 * as a double, and when it lets go of a string it holds. The helpers wrap creation and
 * destruction, so a test normally sets a payload, gives up its own string reference at once and
 * then queries the value. Output variables are filled beforehand with a number that no correct
 * answer would give, which shows whether a call wrote to them. The string tests lean on reference
 * counts: a pooling factory makes a release visible, and a held lock makes one fail. The last test
 * covers the conversions from double to 64-bit integers without a value object.
 */
#include "c/value.h"

#include "c/strfactory.h"
#include "c/strutil.h"
#include "tests/c/bytes_fixture.h"
#include "tests/c/locale_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <math.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Expects the destroy to succeed, so a test that wants a failing destroy must first take the raw
// pointer out with release(). Otherwise the deleter would report the failure and the pointer would
// be lost.
struct ValueDeleter {
    void operator()(Value* value) const { EXPECT_EQ(ValueDestroy(value), RC_SUCCESS); }
};
using ValuePtr = std::unique_ptr<Value, ValueDeleter>;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed create
// the pointer stays null, and unique_ptr does not run its deleter on null.
ValuePtr makeValue()
{
    Value* value = nullptr;
    EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
    return ValuePtr(value);
}

// A string of the default code page holding exactly these bytes, embedded NULs included.
TarnString* makeString(const std::string& bytes, StringFactory* factory = nullptr)
{
    // The caller owns the returned reference and must destroy it, even after handing the string to
    // a value, which takes a reference of its own.
    TarnString* string = nullptr;
    EXPECT_EQ(StringCreateFromCodepageStringWithLength(&string, factory, StringEncodingDefault, bytes.data(),
                                                       bytes.size()),
              RC_SUCCESS);
    return string;
}

// Starts from -1 rather than VALUE_NONE, so a query that reports success without writing a type is
// not mistaken for an empty value.
VALUE_TYPE typeOf(const Value* value)
{
    VALUE_TYPE type = static_cast<VALUE_TYPE>(-1);
    EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
    return type;
}

// Keeps just the lines that begin with the conversion notice, since rfind at position 0 matches
// nowhere else. Other trace output in between therefore does not upset the comparison.
std::vector<std::string> notWholeLines(const bytes_test::TraceLines& trace)
{
    std::vector<std::string> found;
    for (const std::string& line : trace.lines())
        if (line.rfind("Not whole string", 0) == 0)
            found.push_back(line);
    return found;
}

TEST(Value, StartsWithoutATypeAndRefusesMissingArguments)
{
    ValuePtr value = makeValue();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(typeOf(value.get()), VALUE_NONE);
    // The 7.0 must survive the refused query: a value without a type gives an error and leaves the
    // caller's number as it was.
    double number = 7.0;
    EXPECT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_INVALID_CONTEXT);
    EXPECT_EQ(number, 7.0);

    VALUE_TYPE type = VALUE_NONE;
    TarnString* string = makeString("1");
    EXPECT_EQ(ValueCreate(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueQueryType(nullptr, &type), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueQueryType(value.get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueQueryNumberFloat(nullptr, &number), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueQueryNumberFloat(value.get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetNumberUnsigned(nullptr, 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetNumberSigned(nullptr, 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetNumberFloat(nullptr, 1.0), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetString(nullptr, string), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetString(value.get(), nullptr), RC_INVALID_PARAMETER);
    // The refused null string must not have changed the type on its way to the error.
    EXPECT_EQ(typeOf(value.get()), VALUE_NONE);
    EXPECT_EQ(StringDestroy(string), RC_SUCCESS);
}

TEST(Value, ReadsNumbersAsDoubles)
{
    // The large entries sit where a double loses digits or a signed type overflows. 2^63 must not
    // turn negative, and UINT64_MAX needs 64 bits where a double has 53, so it rounds up to 2^64,
    // written here as 18446744073709551616.0.
    const struct {
        const char* name;
        std::function<RC(Value*)> set;
        VALUE_TYPE type;
        double expected;
    } cases[] = {
        {"unsigned", [](Value* v) { return ValueSetNumberUnsigned(v, 7); }, VALUE_NUMBER_UNSIGNED, 7.0},
        {"unsigned 2^63", [](Value* v) { return ValueSetNumberUnsigned(v, UINT64_C(1) << 63); },
         VALUE_NUMBER_UNSIGNED, 9223372036854775808.0},
        {"unsigned all ones", [](Value* v) { return ValueSetNumberUnsigned(v, UINT64_MAX); },
         VALUE_NUMBER_UNSIGNED, 18446744073709551616.0},
        {"signed", [](Value* v) { return ValueSetNumberSigned(v, -5); }, VALUE_NUMBER_SIGNED, -5.0},
        {"signed minimum", [](Value* v) { return ValueSetNumberSigned(v, INT64_MIN); }, VALUE_NUMBER_SIGNED,
         -9223372036854775808.0},
        {"float", [](Value* v) { return ValueSetNumberFloat(v, -0.25); }, VALUE_NUMBER_FLOAT, -0.25},
        {"float infinity", [](Value* v) { return ValueSetNumberFloat(v, -INFINITY); }, VALUE_NUMBER_FLOAT,
         -INFINITY},
    };
    for (const auto& c : cases) {
        ValuePtr value = makeValue();
        ASSERT_EQ(c.set(value.get()), RC_SUCCESS) << c.name;
        EXPECT_EQ(typeOf(value.get()), c.type) << c.name;
        // None of the expected results is 0.5, so a getter that leaves the number alone fails the
        // comparison.
        double number = 0.5;
        ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS) << c.name;
        EXPECT_EQ(number, c.expected) << c.name;
    }
    // NaN compares unequal to itself, so it cannot go through the table's EXPECT_EQ and is checked
    // with isnan.
    ValuePtr value = makeValue();
    ASSERT_EQ(ValueSetNumberFloat(value.get(), NAN), RC_SUCCESS);
    double number = 0.0;
    ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS);
    EXPECT_TRUE(isnan(number));
}

TEST(Value, ReadsStringsAsDecimalNumbersByCLocaleRules)
{
    // Under a locale with a decimal comma, a parser that follows the locale would stop "2.5" at
    // the dot and read "1,5" as 1.5. The table wants 2.5 and 1.0, so the scope has to be active
    // before the strings are read.
    locale_test::CommaLocaleScope scope;
    ASSERT_TRUE(scope.active()) << scope.problem();
    // Reading takes the longest decimal prefix and reports success even when there is none:
    // "12abc" gives 12 and "abc" gives 0. Text left over shows up as a trace line. An empty string
    // leaves nothing over and stays silent, three blanks do not. An overflow such as 1e400 reads
    // as HUGE_VAL without a line.
    const struct {
        std::string text;
        double expected;
        const char* leftOver; // the text the trace line names, or NULL when the whole text was read
    } cases[] = {
        {"  2.5", 2.5, nullptr},
        {"", 0.0, nullptr},
        {"-1.5e3", -1500.0, nullptr},
        {".5", 0.5, nullptr},
        {"+7.", 7.0, nullptr},
        {"1e400", HUGE_VAL, nullptr},
        {"12abc", 12.0, "12abc"},
        {"1,5", 1.0, "1,5"},
        {"7 ", 7.0, "7 "},
        {"abc", 0.0, "abc"},
        {"   ", 0.0, "   "},
        // Only decimal syntax: a word that starts like "inf" or "nan" is no number, nor is hex.
        {"info", 0.0, "info"},
        {"nan", 0.0, "nan"},
        {"-0x10", 0.0, "-0x10"},
        {std::string("5\0x", 3), 5.0, "5"}, // bytes after a NUL are text left over too
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps one string's notice out of the next one's
        // comparison.
        bytes_test::TraceLines trace;
        ValuePtr value = makeValue();
        TarnString* string = makeString(c.text);
        ASSERT_EQ(ValueSetString(value.get(), string), RC_SUCCESS);
        // The value must hold its own reference by now, or the query below would read a released
        // string.
        EXPECT_EQ(StringDestroy(string), RC_SUCCESS);
        EXPECT_EQ(typeOf(value.get()), VALUE_STRING);
        double number = -99.0;
        errno = EDOM; // an evaluator's errno between two math calls stays as it was
        ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS) << c.text;
        EXPECT_EQ(errno, EDOM) << c.text;
        EXPECT_EQ(number, c.expected) << c.text;
        // The notice quotes the string from its start, not just the unread rest: "12abc" rather
        // than "abc". Text ends at the first NUL there, so the three bytes 5, NUL, x are quoted as
        // '5'.
        const std::vector<std::string> expected =
            c.leftOver == nullptr ? std::vector<std::string>{}
                                  : std::vector<std::string>{"Not whole string '" + std::string(c.leftOver) +
                                                             "' converted to number"};
        EXPECT_EQ(notWholeLines(trace), expected) << c.text;
    }
}

TEST(Value, ReleasesTheStringItHeldWhenItsPayloadChanges)
{
    // A pooling factory hands a released string out again, so reuse shows when the value let go of one.
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    TarnString* first = makeString("12", factory);
    TarnString* second = makeString("34", factory);
    ValuePtr value = makeValue();
    ASSERT_EQ(ValueSetString(value.get(), first), RC_SUCCESS);
    // From here the value holds the last reference to first. The pointer is still good for the
    // calls below because of that.
    ASSERT_EQ(StringDestroy(first), RC_SUCCESS);
    // Setting the string the value alone holds must not let it go on the way.
    ASSERT_EQ(ValueSetString(value.get(), first), RC_SUCCESS);
    double number = 0.0;
    ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS);
    EXPECT_EQ(number, 12.0); // a pooled string would have been emptied

    // Replacing the payload drops the last reference to first, which returns it to the pool, so
    // the next StringCreate should hand out the same address.
    ASSERT_EQ(ValueSetString(value.get(), second), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(second), RC_SUCCESS);
    TarnString* reused = nullptr;
    ASSERT_EQ(StringCreate(&reused, factory), RC_SUCCESS);
    EXPECT_EQ(reused, first);
    ASSERT_EQ(StringDestroy(reused), RC_SUCCESS);

    ASSERT_EQ(ValueSetNumberUnsigned(value.get(), 3), RC_SUCCESS);
    EXPECT_EQ(typeOf(value.get()), VALUE_NUMBER_UNSIGNED);
    // The pool now holds first, given back above, as well as second. Expecting second relies on
    // the pool handing out the most recently released string before older ones.
    ASSERT_EQ(StringCreate(&reused, factory), RC_SUCCESS);
    EXPECT_EQ(reused, second);
    ASSERT_EQ(StringDestroy(reused), RC_SUCCESS);

    // A reset releases it as well and leaves no number to read.
    TarnString* fourth = makeString("78", factory);
    ASSERT_EQ(ValueSetString(value.get(), fourth), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(fourth), RC_SUCCESS);
    ASSERT_EQ(ValueReset(value.get()), RC_SUCCESS);
    EXPECT_EQ(typeOf(value.get()), VALUE_NONE);
    EXPECT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_INVALID_CONTEXT);
    ASSERT_EQ(StringCreate(&reused, factory), RC_SUCCESS);
    EXPECT_EQ(reused, fourth);
    ASSERT_EQ(StringDestroy(reused), RC_SUCCESS);

    // The last destroy releases a string payload too.
    TarnString* third = makeString("56", factory);
    ASSERT_EQ(ValueSetString(value.get(), third), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(third), RC_SUCCESS);
    // The value has to go before the factory is destroyed below, as its string came from that
    // factory.
    value.reset();
    ASSERT_EQ(StringCreate(&reused, factory), RC_SUCCESS);
    EXPECT_EQ(reused, third);
    ASSERT_EQ(StringDestroy(reused), RC_SUCCESS);
    EXPECT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
}

TEST(Value, KeepsItsStringWhenTheStringCannotBeReleased)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the thread sanitizer reports the refused destroy of a held mutex itself";
#endif
    // A string's last release fails while the releasing thread holds the string's lock.
    ValuePtr value = makeValue();
    // The value's reference keeps this pointer usable after the StringDestroy below, which the
    // lock and unlock calls need.
    TarnString* string = makeString("8.5");
    ASSERT_EQ(ValueSetString(value.get(), string), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(string), RC_SUCCESS);
    ASSERT_EQ(StringLock(string), RC_SUCCESS);
    // The old string has to be released before the new number may replace it. When that release is
    // refused, the setter passes the error on and the value stays a string.
    EXPECT_EQ(ValueSetNumberSigned(value.get(), 1), RC_DESTROY_SEMAPHORE);
    EXPECT_EQ(typeOf(value.get()), VALUE_STRING);
    // Taken out of the smart pointer because its deleter expects success, while this destroy has
    // to fail and leave the value usable.
    Value* raw = value.release();
    EXPECT_EQ(ValueDestroy(raw), RC_DESTROY_SEMAPHORE);
    EXPECT_EQ(typeOf(raw), VALUE_STRING);
    // Without the unlock the final destroy would be refused again, and both the value and its
    // string would leak.
    ASSERT_EQ(StringUnlock(string), RC_SUCCESS);
    double number = 0.0;
    ASSERT_EQ(ValueQueryNumberFloat(raw, &number), RC_SUCCESS);
    EXPECT_EQ(number, 8.5);
    // The failed destroy left the caller's reference: this one finishes the job (the leak checker watches).
    EXPECT_EQ(ValueDestroy(raw), RC_SUCCESS);
}

TEST(Value, ConvertsDoublesTo64BitIntegersOnlyWhenTheyFit)
{
    // A conversion that does not fit must leave this pattern in the output.
    const uint64_t untouched = UINT64_C(0x5A5A5A5A5A5A5A5A);
    // Fractions are cut toward zero before the result is stored. The unsigned conversion also
    // takes negatives down to -2^63 and wraps them modulo 2^64: -2.9 becomes -2, stored as
    // UINT64_MAX - 1. The upper limits are exclusive, so the largest accepted doubles are 2^63 -
    // 1024 for signed and 2^64 - 2048 for unsigned. NaN and the infinities fit neither.
    const struct {
        double value;
        bool fitsUnsigned;
        uint64_t asUnsigned;
        bool fitsSigned;
        int64_t asSigned;
    } cases[] = {
        {0.0, true, 0, true, 0},
        {-0.5, true, 0, true, 0},
        {2.9, true, 2, true, 2},
        {-2.9, true, UINT64_MAX - 1, true, -2},
        {-1.0, true, UINT64_MAX, true, -1},
        {9223372036854774784.0, true, UINT64_C(9223372036854774784), true, INT64_C(9223372036854774784)},
        {9223372036854775808.0, true, UINT64_C(1) << 63, false, 0},
        {18446744073709549568.0, true, UINT64_C(18446744073709549568), false, 0},
        {18446744073709551616.0, false, 0, false, 0},
        {-9223372036854775808.0, true, UINT64_C(1) << 63, true, INT64_MIN},
        {-9223372036854777856.0, false, 0, false, 0}, // the next double below -2^63
        {-9223372036854779904.0, false, 0, false, 0},
        {1e300, false, 0, false, 0},
        {NAN, false, 0, false, 0},
        {INFINITY, false, 0, false, 0},
        {-INFINITY, false, 0, false, 0},
    };
    for (const auto& c : cases) {
        uint64_t asUnsigned = untouched;
        EXPECT_EQ(ValueConvertDoubleToUnsigned(c.value, &asUnsigned), c.fitsUnsigned) << c.value;
        EXPECT_EQ(asUnsigned, c.fitsUnsigned ? c.asUnsigned : untouched) << c.value;
        int64_t asSigned = static_cast<int64_t>(untouched);
        EXPECT_EQ(ValueConvertDoubleToSigned(c.value, &asSigned), c.fitsSigned) << c.value;
        EXPECT_EQ(asSigned, c.fitsSigned ? c.asSigned : static_cast<int64_t>(untouched)) << c.value;
    }
}

} // namespace
