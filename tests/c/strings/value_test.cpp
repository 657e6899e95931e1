/*
 * Checks a reference-counted, tagged value record through its C functions: which payload it holds,
 * how that reads as number or text, how values compare, copy and write into byte arrays, and who
 * owns the strings behind them. Small makers build owned values, tables run them through one
 * function, and outputs are often preset to marks so that a refused call that wrote something
 * shows. A caller still destroys its own reference after ValueSetString but gives it away with
 * ValueSetStringRef. Tests with a pooling factory see a missed or early release by which string
 * the pool hands out next, and they drop the value before they destroy the factory.
 */
#include "c/value.h"

#include "c/bytearray.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "tests/c/bytes_fixture.h"
#include "tests/c/locale_fixture.h"
#include "tests/c/owned_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace owned_test;

// A string of the default code page holding exactly these bytes, embedded NULs included.
TarnString* makeString(const std::string& bytes, StringFactory* factory = nullptr)
{
    TarnString* string = nullptr;
    // The length goes along explicitly, so three bytes such as "5\0x" arrive whole instead of
    // ending at the NUL. EXPECT is used because the ASSERT macros return without a value and do
    // not compile in a function that returns one. The caller owns one reference to the result and
    // must destroy it or hand it over.
    EXPECT_EQ(StringCreateFromCodepageStringWithLength(&string, factory, StringEncodingDefault, bytes.data(),
                                                       bytes.size()),
              RC_SUCCESS);
    return string;
}

VALUE_TYPE typeOf(const Value* value)
{
    // Starts at -1 so that a query that reported success without writing a type cannot pass for
    // VALUE_NONE.
    VALUE_TYPE type = static_cast<VALUE_TYPE>(-1);
    EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
    return type;
}

std::vector<std::string> notWholeLines(const bytes_test::TraceLines& trace)
{
    // Keeps the trace order and duplicates, so a test that compares the whole list also notices a
    // second warning for one read.
    std::vector<std::string> found;
    // rfind with position 0 can match at the start of the line alone, which makes it a prefix
    // test: a line that mentions the phrase further on is left out.
    for (const std::string& line : trace.lines())
        if (line.rfind("Not whole string", 0) == 0)
            found.push_back(line);
    return found;
}

TEST(Value, StartsWithoutATypeAndRefusesMissingArguments)
{
    ValuePtr value = newValue();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(typeOf(value.get()), VALUE_NONE);
    // The 7.0 is a mark: reading a value without type is refused, and the output must still hold
    // it afterwards.
    double number = 7.0;
    EXPECT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_INVALID_CONTEXT);
    EXPECT_EQ(number, 7.0);

    VALUE_TYPE type = VALUE_NONE;
    // A real string is needed so that the null value is the sole reason for the refusal of
    // ValueSetString below. The refused call takes no reference, so this test destroys the string
    // itself at the end.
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
    // The refused null string must not have switched the type to VALUE_STRING on the way.
    EXPECT_EQ(typeOf(value.get()), VALUE_NONE);
    EXPECT_EQ(StringDestroy(string), RC_SUCCESS);
}

TEST(Value, ReadsNumbersAsDoubles)
{
    // Integers come back rounded to the nearest double. UINT64_MAX needs 64 significant bits and a
    // double has 53, so 18446744073709551615 reads as 18446744073709551616.0, while 2^63 and
    // INT64_MIN are powers of two and stay exact.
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
        ValuePtr value = newValue();
        ASSERT_EQ(c.set(value.get()), RC_SUCCESS) << c.name;
        EXPECT_EQ(typeOf(value.get()), c.type) << c.name;
        // No case expects 0.5, so a read that succeeds without writing fails the comparison below.
        double number = 0.5;
        ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS) << c.name;
        EXPECT_EQ(number, c.expected) << c.name;
    }
    // NaN stands outside the table because it is unequal even to itself, so the table's EXPECT_EQ
    // would fail on a correct result.
    ValuePtr value = newValue();
    ASSERT_EQ(ValueSetNumberFloat(value.get(), NAN), RC_SUCCESS);
    double number = 0.0;
    ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS);
    EXPECT_TRUE(isnan(number));
}

TEST(Value, ReadsStringsAsDecimalNumbersByCLocaleRules)
{
    // The scope must live through the whole loop. Under a decimal comma, a locale-dependent parser
    // would stop "2.5" after the 2 and read "1,5" as 1.5; the table expects 2.5, and 1.0 with text
    // left over.
    locale_test::CommaLocaleScope scope;
    ASSERT_TRUE(scope.active()) << scope.problem();
    // Leading blanks, a sign, a bare point and an exponent are accepted, and overflow as in
    // "1e400" gives HUGE_VAL without a warning. An empty text reads as 0 silently, yet blanks
    // alone read as 0 with a warning. Text after the number does not fail the call: "12abc" gives
    // 12 plus a trace line.
    const struct {
        // A std::string rather than a char pointer, so that the case with an embedded NUL keeps
        // its third byte.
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
        // Made anew for each case, so that a warning from the case before cannot satisfy or spoil
        // the comparison below.
        bytes_test::TraceLines trace;
        ValuePtr value = newValue();
        TarnString* string = makeString(c.text);
        ASSERT_EQ(ValueSetString(value.get(), string), RC_SUCCESS);
        // The caller's reference goes before the number is read, so the read works on the
        // reference the value took for itself.
        EXPECT_EQ(StringDestroy(string), RC_SUCCESS);
        EXPECT_EQ(typeOf(value.get()), VALUE_STRING);
        double number = -99.0;
        errno = EDOM; // an evaluator's errno between two math calls stays as it was
        ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS) << c.text;
        // C library conversions set errno to ERANGE on overflow, so "1e400" is the case that would
        // show an errno that was not restored.
        EXPECT_EQ(errno, EDOM) << c.text;
        EXPECT_EQ(number, c.expected) << c.text;
        // The trace line quotes the whole text and not just the unread rest, so "12abc" is
        // expected in full. The text with a NUL is quoted as "5", up to that NUL. Comparing whole
        // lists also demands silence where nothing was left over.
        const std::vector<std::string> expected =
            c.leftOver == nullptr ? std::vector<std::string>{}
                                  : std::vector<std::string>{"Not whole string '" + std::string(c.leftOver) +
                                                             "' converted to number"};
        EXPECT_EQ(notWholeLines(trace), expected) << c.text;
    }
}

// Whether a pooling factory hands out `string` next, which it does only once its last reference went.
bool pooledAgain(StringFactory* factory, const TarnString* string)
{
    TarnString* reused = nullptr;
    EXPECT_EQ(StringCreate(&reused, factory), RC_SUCCESS);
    // Compares addresses and does not read through `string`, which may have lost its last
    // reference by now.
    const bool again = reused == string;
    // Returns the probe's string to the pool, so a probe leaves nothing outstanding for the next
    // one or for the factory's destroy.
    EXPECT_EQ(StringDestroy(reused), RC_SUCCESS);
    return again;
}

TEST(Value, ReleasesTheStringItHeldWhenItsPayloadChanges)
{
    // A pooling factory hands a released string out again, so reuse shows when the value let go of one.
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    TarnString* first = makeString("12", factory);
    TarnString* second = makeString("34", factory);
    ValuePtr value = newValue();
    ASSERT_EQ(ValueSetString(value.get(), first), RC_SUCCESS);
    // From here the value holds the one reference to `first`. The pointer stays usable for the
    // next call just because of that.
    ASSERT_EQ(StringDestroy(first), RC_SUCCESS);
    // Setting the string the value alone holds must not let it go on the way.
    ASSERT_EQ(ValueSetString(value.get(), first), RC_SUCCESS);
    double number = 0.0;
    ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS);
    EXPECT_EQ(number, 12.0); // a pooled string would have been emptied

    // Replacing the payload drops the value's last reference to `first`, while `second` still has
    // two: the value's and the caller's, which goes on the next line.
    ASSERT_EQ(ValueSetString(value.get(), second), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(second), RC_SUCCESS);
    EXPECT_TRUE(pooledAgain(factory, first));

    ASSERT_EQ(ValueSetNumberUnsigned(value.get(), 3), RC_SUCCESS);
    EXPECT_EQ(typeOf(value.get()), VALUE_NUMBER_UNSIGNED);
    // `first` went back to the pool in the probe above, so two strings lie there now. The check
    // therefore also relies on the pool handing out the one that came back last.
    EXPECT_TRUE(pooledAgain(factory, second));

    // A reset releases it as well and leaves no number to read.
    TarnString* fourth = makeString("78", factory);
    ASSERT_EQ(ValueSetString(value.get(), fourth), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(fourth), RC_SUCCESS);
    // ValueReset differs from ValueClear, which lets the string go but keeps VALUE_STRING as the
    // type.
    ASSERT_EQ(ValueReset(value.get()), RC_SUCCESS);
    EXPECT_EQ(typeOf(value.get()), VALUE_NONE);
    EXPECT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_INVALID_CONTEXT);
    EXPECT_TRUE(pooledAgain(factory, fourth));

    // The last destroy releases a string payload too.
    TarnString* third = makeString("56", factory);
    ASSERT_EQ(ValueSetString(value.get(), third), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(third), RC_SUCCESS);
    value.reset();
    EXPECT_TRUE(pooledAgain(factory, third));
    // Comes last: the value that held the factory's strings is already gone, and the probes have
    // returned theirs.
    EXPECT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
}

TEST(Value, KeepsItsStringWhenTheStringCannotBeReleased)
{
#ifdef __SANITIZE_THREAD__
    // GTEST_SKIP returns from the test body, so in such a build the string is not even made.
    GTEST_SKIP() << "the thread sanitizer reports the refused destroy of a held mutex itself";
#endif
    // A string's last release fails while the releasing thread holds the string's lock.
    ValuePtr value = newValue();
    TarnString* string = makeString("8.5");
    ASSERT_EQ(ValueSetString(value.get(), string), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(string), RC_SUCCESS);
    // The value holds the last reference at this point, so the next payload change has to destroy
    // a string whose lock this thread holds.
    ASSERT_EQ(StringLock(string), RC_SUCCESS);
    // Releasing the old payload comes before storing the new one. When the release fails, its code
    // is passed on and the number 1 is not stored, so the value stays a string and not a mix of
    // both.
    EXPECT_EQ(ValueSetNumberSigned(value.get(), 1), RC_DESTROY_SEMAPHORE);
    EXPECT_EQ(typeOf(value.get()), VALUE_STRING);
    // Takes the pointer out of the smart pointer, so that the failing destroy can be watched here
    // and the smart pointer does not destroy the value a second time at the end of the scope.
    Value* raw = value.release();
    EXPECT_EQ(ValueDestroy(raw), RC_DESTROY_SEMAPHORE);
    EXPECT_EQ(typeOf(raw), VALUE_STRING);
    // The lock has to go before the final destroy, which would otherwise be refused like the two
    // attempts above.
    ASSERT_EQ(StringUnlock(string), RC_SUCCESS);
    double number = 0.0;
    // Reading 8.5 shows that two refused releases left the string whole and still attached to the
    // value.
    ASSERT_EQ(ValueQueryNumberFloat(raw, &number), RC_SUCCESS);
    EXPECT_EQ(number, 8.5);
    // The failed destroy left the caller's reference: this one finishes the job (the leak checker watches).
    EXPECT_EQ(ValueDestroy(raw), RC_SUCCESS);
}

TEST(Value, ConvertsDoublesTo64BitIntegersOnlyWhenTheyFit)
{
    // A bit pattern that is no expected result in the table, so a refused conversion that wrote to
    // its output shows.
    const uint64_t untouched = UINT64_C(0x5A5A5A5A5A5A5A5A);
    // Fractions are cut toward zero before the range counts: -0.5 gives 0. Negative numbers down
    // to -2^63 fit unsigned too and wrap: -2.9 becomes -2, stored as 2^64 - 2, which is UINT64_MAX
    // - 1. The edges are neighbouring doubles: 9223372036854774784 is 2^63 - 1024, the last below
    // 2^63, and 18446744073709549568 is 2^64 - 2048, the last below 2^64.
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
        // The pattern's top bit is clear, so the cast keeps it as the same positive number.
        int64_t asSigned = static_cast<int64_t>(untouched);
        EXPECT_EQ(ValueConvertDoubleToSigned(c.value, &asSigned), c.fitsSigned) << c.value;
        // A refusal must leave the output alone, so that a caller can preset a fallback and ignore
        // a false result.
        EXPECT_EQ(asSigned, c.fitsSigned ? c.asSigned : static_cast<int64_t>(untouched)) << c.value;
    }
}

// The text ValueQueryStringRepresentation appends to an empty string, or the code it fails with.
std::string textOf(const Value* value, NUMBER_DISPLAY_TYPE display, RC* rc = nullptr)
{
    TarnString* target = makeString("");
    const RC result = ValueQueryStringRepresentation(value, target, display);
    // Without `rc` a failure fails the test here. With `rc` the caller judges the code, and the
    // returned text shows whether a failed call had already appended something.
    if (rc != nullptr)
        *rc = result;
    else
        EXPECT_EQ(result, RC_SUCCESS);
    // Copied out before the destroy, because the target may not be read afterwards.
    const std::string text = utf8Of(target);
    EXPECT_EQ(StringDestroy(target), RC_SUCCESS);
    return text;
}

// A value made by one setter.
template <typename Argument> ValuePtr valueBy(RC (*set)(Value*, Argument), Argument argument)
{
    // Argument is deduced from both the setter and the number, and the two must agree exactly. A
    // plain -1 is an int and would not match a setter that takes int64_t, so the typed wrappers
    // below fix the type first.
    ValuePtr value = newValue();
    EXPECT_EQ(set(value.get(), argument), RC_SUCCESS);
    return value;
}

// A bit size of 0 means none was given. It matters for the binary display: 5 prints as 00000101
// without a size and as 0101 with a size of 4.
ValuePtr unsignedValue(uint64_t number, uint32_t bitSize = 0)
{
    ValuePtr value = valueBy(ValueSetNumberUnsigned, number);
    EXPECT_EQ(ValueSetBitSize(value.get(), bitSize), RC_SUCCESS);
    return value;
}

ValuePtr signedValue(int64_t number)
{
    return valueBy(ValueSetNumberSigned, number);
}

ValuePtr floatValue(double number)
{
    return valueBy(ValueSetNumberFloat, number);
}

ValuePtr booleanValue(bool boolean)
{
    return valueBy(ValueSetBoolean, boolean);
}

// UINT64_MAX as length stands for the whole vector. A given length may end inside the last byte:
// {0xAB, 0xC0} with 12 takes the bits of 0xABC. An empty vector gives zero bits, for which a null
// data pointer is accepted.
ValuePtr binaryValue(const std::vector<uint8_t>& bytes, uint64_t bitLength = UINT64_MAX)
{
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetBinaryBits(value.get(), bytes.data(),
                                 bitLength == UINT64_MAX ? bytes.size() * 8 : bitLength, 0),
              RC_SUCCESS);
    return value;
}

// A string value whose string is held in the given form.
enum class Form { Codepage, Utf8, Utf16 };

// The three forms hold the same text, so tests can check that the way a string is stored does not
// change a result. The Utf8 and Utf16 forms read a NUL-terminated text, so an embedded NUL would
// cut it short.
ValuePtr stringValue(const std::string& utf8, Form form = Form::Codepage)
{
    TarnString* string = nullptr;
    switch (form) {
    case Form::Codepage: {
        // Only Latin-1 texts are made this way: the bytes are the UTF-8 text's code points.
        std::u16string units;
        for (size_t i = 0; i < utf8.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(utf8[i]);
            // Joins a two-byte UTF-8 sequence and steps over its second byte. For "\xC3\xA4", 0xC3
            // & 0x1F is 3, shifted by 6 gives 0xC0, and 0xA4 & 0x3F is 0x24, together 0xE4. Longer
            // sequences are not handled, which is why the texts must stay within Latin-1.
            units.push_back(c < 0x80 ? c : static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F)));
        }
        // Narrows each unit to one byte, which loses nothing as long as the code points are at
        // most 0xFF.
        std::string latin1(units.begin(), units.end());
        string = makeString(latin1);
        break;
    }
    case Form::Utf8:
        EXPECT_EQ(StringCreateFromUtf8String(&string, nullptr, utf8.c_str()), RC_SUCCESS);
        break;
    case Form::Utf16: {
        TarnString* source = nullptr;
        EXPECT_EQ(StringCreateFromUtf8String(&source, nullptr, utf8.c_str()), RC_SUCCESS);
        const char16_t* units = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(StringQueryUTF16String(source, &units, &length), RC_SUCCESS);
        // `source` is destroyed after this call and not before, because `units` was obtained from
        // it.
        EXPECT_EQ(StringCreateFromUtf16String(&string, nullptr, units, length), RC_SUCCESS);
        EXPECT_EQ(StringDestroy(source), RC_SUCCESS);
        break;
    }
    }
    ValuePtr value = newValue();
    // Hands over the one reference made above, so there is no StringDestroy here. The value
    // releases the string.
    EXPECT_EQ(ValueSetStringRef(value.get(), string), RC_SUCCESS);
    return value;
}

// Reduces a comparison to -1, 0 or 1, so the tables need not depend on how large a result
// ValueCompare returns.
int signOf(int n)
{
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

TEST(Value, ComparesWithinAndAcrossTypes)
{
    // Integers of different signedness compare by their 64 bits: -1 is all ones and so ranks above
    // 1. Once a float takes part the numbers themselves count, and -1 is below 0.5. UINT64_MAX
    // equals 2^64 as a double because it rounds to it. NaN gives 0 against numbers, so a result of
    // 0 does not prove equality, and sorting values that include NaN has no reliable order.
    const struct {
        const char* name;
        // A maker instead of a finished value: each case builds its own pair inside the loop and
        // frees it at the end of the round.
        std::function<ValuePtr()> a;
        std::function<ValuePtr()> b;
        int expected; // the sign of ValueCompare(a, b)
    } cases[] = {
        {"signed -1 ranks above unsigned 1 by bit pattern", [] { return signedValue(-1); },
         [] { return unsignedValue(1); }, 1},
        {"unsigned 1 below signed -1", [] { return unsignedValue(1); }, [] { return signedValue(-1); }, -1},
        {"unsigned and signed of one pattern", [] { return unsignedValue(5); }, [] { return signedValue(5); },
         0},
        {"signed -1 below float 0.5", [] { return signedValue(-1); }, [] { return floatValue(0.5); }, -1},
        {"float 2.5 above unsigned 2", [] { return floatValue(2.5); }, [] { return unsignedValue(2); }, 1},
        {"unsigned 2^64-1 against its double", [] { return unsignedValue(UINT64_MAX); },
         [] { return floatValue(18446744073709551616.0); }, 0},
        {"NaN against a number", [] { return floatValue(NAN); }, [] { return floatValue(1.0); }, 0},
        {"a number against NaN", [] { return unsignedValue(3); }, [] { return floatValue(NAN); }, 0},
        {"floats", [] { return floatValue(-0.5); }, [] { return floatValue(0.25); }, -1},
        {"signed", [] { return signedValue(INT64_MIN); }, [] { return signedValue(INT64_MAX); }, -1},
        {"unsigned", [] { return unsignedValue(UINT64_MAX); }, [] { return unsignedValue(0); }, 1},
        {"booleans", [] { return booleanValue(true); }, [] { return booleanValue(false); }, 1},
        {"shorter binary first", [] { return binaryValue({0x01}); },
         [] {
             // The first bytes are the same on both sides, so the extra byte decides and puts this
             // value after the other.
             return binaryValue({0x01, 0x02});
         },
         -1},
        {"binary by bytes",
         [] {
             // Same length and same first byte: the second byte decides, 0x03 against 0x02.
             return binaryValue({0x01, 0x03});
         },
         [] {
             return binaryValue({0x01, 0x02});
         },
         1},
        {"equal binary",
         [] {
             return binaryValue({0x0A, 0xFF});
         },
         [] {
             return binaryValue({0x0A, 0xFF});
         },
         0},
        {"other types by type code", [] { return booleanValue(true); }, [] { return stringValue("a"); }, -1},
        {"binary against a number by type code", [] { return binaryValue({9}); },
         [] { return unsignedValue(0); }, -1},
        {"\"b\" after \"a\"", [] { return stringValue("b"); }, [] { return stringValue("a"); }, 1},
        {"\"b\" after \"a\" held as UTF-8 and UTF-16", [] { return stringValue("b", Form::Utf8); },
         [] { return stringValue("a", Form::Utf16); }, 1},
        {"\"a\" held as UTF-16 before \"b\" held in the code page",
         [] { return stringValue("a", Form::Utf16); }, [] { return stringValue("b"); }, -1},
        {"a proper prefix first", [] { return stringValue("ab"); },
         [] { return stringValue("abc", Form::Utf16); }, -1},
        {"a longer code-page string after a prefix", [] { return stringValue("abc"); },
         [] { return stringValue("ab"); }, 1},
        {"by UTF-8 bytes beyond ASCII", [] { return stringValue("\xC3\xA4"); },
         [] { return stringValue("z", Form::Utf16); }, 1},
        {"equal texts in two forms", [] { return stringValue("\xC3\xA4x", Form::Utf16); },
         [] { return stringValue("\xC3\xA4x"); }, 0},
    };
    // Strings compare by their UTF-8 bytes in whichever form they are held: "\xC3\xA4" ranks after
    // "z" because 0xC3 is above 0x7A. Pairs of unlike types without a numeric reading in common
    // fall back to the order of the type codes, so binary {9} ranks below the number 0.
    for (const auto& c : cases) {
        ValuePtr a = c.a();
        ValuePtr b = c.b();
        EXPECT_EQ(signOf(ValueCompare(a.get(), b.get())), c.expected) << c.name;
    }
}

TEST(Value, ComparesAClearedStringBeforeAnyOtherAndWarnsOfValuesWithoutType)
{
    ValuePtr cleared = stringValue("x");
    // Clearing lets the string go but keeps the type, so a string value without a string is a
    // legal state that readers have to expect.
    ASSERT_EQ(ValueClear(cleared.get()), RC_SUCCESS);
    EXPECT_EQ(typeOf(cleared.get()), VALUE_STRING);
    // The address 1 is a mark and is not dereferenced. It shows that the query really wrote null
    // and did not merely leave the pointer alone.
    TarnString* held = reinterpret_cast<TarnString*>(1);
    ASSERT_EQ(ValueQueryString(cleared.get(), &held), RC_SUCCESS);
    EXPECT_EQ(held, nullptr);
    ValuePtr empty = stringValue("");
    // Checked in both directions, so that the two calls cannot both claim the same order. Even the
    // empty string ranks after the cleared one.
    EXPECT_LT(ValueCompare(cleared.get(), empty.get()), 0);
    EXPECT_GT(ValueCompare(empty.get(), cleared.get()), 0);

    // Opened after the string comparisons, so the lines it collects come from the pair without
    // type.
    bytes_test::TraceLines trace;
    ValuePtr a = newValue();
    ValuePtr b = newValue();
    EXPECT_EQ(ValueCompare(a.get(), b.get()), 0);
    EXPECT_TRUE(trace.contains("Unexpected type in compare: '0'"));
}

TEST(Value, WritesNumberTextInEachDisplayFormAlikeUnderAnyLocale)
{
    // Under a decimal comma, a locale-dependent printf would write 2.5 as "2,500000"; the table
    // expects the point.
    locale_test::CommaLocaleScope scope;
    ASSERT_TRUE(scope.active()) << scope.problem();
    const std::string maxText = "-1" + std::string(308, '0') + ".000000"; // digits checked below
    // Integers print their 64 bits in octal and hex: -8 is 2^64 - 8, whose octal form is a 1,
    // twenty sevens and a 0. Octal ends in "o", so 0 prints as "0o". Floats have no octal or
    // binary form and fall back to decimal, while integers refuse the exponent form. A display
    // code that is no form is refused, and nothing is appended.
    const struct {
        const char* name;
        std::function<ValuePtr()> make;
        NUMBER_DISPLAY_TYPE display;
        RC rc;
        std::string text;
    } cases[] = {
        {"float 0 (not set)", [] { return floatValue(0.0); }, NUMBER_DISPLAY_NOT_SET, RC_SUCCESS, "0.000000"},
        {"float 0 hex", [] { return floatValue(0.0); }, NUMBER_DISPLAY_HEX, RC_SUCCESS, "0x0p+0"},
        {"float 0 exponent", [] { return floatValue(0.0); }, NUMBER_DISPLAY_EXPONENT, RC_SUCCESS,
         "0.000000e+00"},
        {"float 2.5 with a point", [] { return floatValue(2.5); }, NUMBER_DISPLAY_NOT_SET, RC_SUCCESS,
         "2.500000"},
        {"float octal prints decimal", [] { return floatValue(-2.5); }, NUMBER_DISPLAY_OCTAL, RC_SUCCESS,
         "-2.500000"},
        {"float binary prints decimal", [] { return floatValue(1.0); }, NUMBER_DISPLAY_BINARY, RC_SUCCESS,
         "1.000000"},
        {"float hex", [] { return floatValue(2.5); }, NUMBER_DISPLAY_HEX, RC_SUCCESS, "0x1.4p+1"},
        {"float of no display", [] { return floatValue(2.5); }, static_cast<NUMBER_DISPLAY_TYPE>(6),
         RC_INVALID_PARAMETER, ""},
        {"unsigned 255 octal", [] { return unsignedValue(255); }, NUMBER_DISPLAY_OCTAL, RC_SUCCESS, "377o"},
        {"unsigned 255 hex", [] { return unsignedValue(255); }, NUMBER_DISPLAY_HEX, RC_SUCCESS, "0xFF"},
        {"unsigned 255 decimal", [] { return unsignedValue(255); }, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS,
         "255"},
        {"unsigned has no exponent form", [] { return unsignedValue(255); }, NUMBER_DISPLAY_EXPONENT,
         RC_INVALID_PARAMETER, ""},
        {"unsigned maximum", [] { return unsignedValue(UINT64_MAX); }, NUMBER_DISPLAY_NOT_SET, RC_SUCCESS,
         "18446744073709551615"},
        {"unsigned 0 octal", [] { return unsignedValue(0); }, NUMBER_DISPLAY_OCTAL, RC_SUCCESS, "0o"},
        {"unsigned 5 of 4 bits", [] { return unsignedValue(5, 4); }, NUMBER_DISPLAY_BINARY, RC_SUCCESS,
         "0101"},
        {"unsigned 5 without bit size", [] { return unsignedValue(5); }, NUMBER_DISPLAY_BINARY, RC_SUCCESS,
         "00000101"},
        {"signed -1 hex", [] { return signedValue(-1); }, NUMBER_DISPLAY_HEX, RC_SUCCESS,
         "0xFFFFFFFFFFFFFFFF"},
        {"signed minimum", [] { return signedValue(INT64_MIN); }, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS,
         "-9223372036854775808"},
        {"signed -8 octal", [] { return signedValue(-8); }, NUMBER_DISPLAY_OCTAL, RC_SUCCESS,
         "1777777777777777777770o"},
        {"signed of no display", [] { return signedValue(1); }, static_cast<NUMBER_DISPLAY_TYPE>(9),
         RC_INVALID_PARAMETER, ""},
        {"binary bytes",
         [] {
             // Bytes print as two uppercase digits each without a prefix: 0x0A and 0xFF give
             // "0AFF". An empty value therefore gives an empty text and still succeeds.
             return binaryValue({0x0A, 0xFF});
         },
         NUMBER_DISPLAY_NOT_SET, RC_SUCCESS, "0AFF"},
        {"empty binary", [] { return binaryValue({}); }, NUMBER_DISPLAY_HEX, RC_SUCCESS, ""},
        {"boolean", [] { return booleanValue(true); }, NUMBER_DISPLAY_NOT_SET, RC_SUCCESS, "true"},
        {"string", [] { return stringValue("\xC3\xA4 1,5", Form::Utf16); }, NUMBER_DISPLAY_HEX, RC_SUCCESS,
         "\xC3\xA4 1,5"},
    };
    for (const auto& c : cases) {
        ValuePtr value = c.make();
        RC rc = RC_SUCCESS;
        EXPECT_EQ(textOf(value.get(), c.display, &rc), c.text) << c.name;
        EXPECT_EQ(rc, c.rc) << c.name;
    }
    // Tiny floats always print in the exponent form.
    for (uint32_t display = 0; display <= 5; ++display) {
        // Runs through the display codes 0 to 5, just below the 6 that is refused for floats
        // above. Even the hex form gives way to the exponent form at this size, unlike 0.0, which
        // prints as "0x0p+0".
        ValuePtr tiny = floatValue(0.000001);
        EXPECT_EQ(textOf(tiny.get(), static_cast<NUMBER_DISPLAY_TYPE>(display)), "1.000000e-06") << display;
        ValuePtr negative = floatValue(-0.000009);
        EXPECT_EQ(textOf(negative.get(), static_cast<NUMBER_DISPLAY_TYPE>(display)), "-9.000000e-06")
            << display;
    }
    // The largest double prints whole: 317 characters, no cut that would read as another number.
    ValuePtr largest = floatValue(-DBL_MAX);
    const std::string text = textOf(largest.get(), NUMBER_DISPLAY_NOT_SET);
    // 317 is one sign, 309 digits, one point and six decimals.
    ASSERT_EQ(text.size(), 317u);
    EXPECT_EQ(text.substr(0, 4), "-179");
    EXPECT_EQ(text.substr(text.size() - 7), ".000000");
}

TEST(Value, FormatsIntoABufferOnlyWhenTheWholeTextFits)
{
    ValuePtr largest = floatValue(-DBL_MAX);
    // One byte short: the text has 317 characters and its closing NUL makes 318. The fill of x
    // shows that a refused call writes nothing, not even a part of the text.
    std::vector<char> buffer(317, 'x');
    EXPECT_EQ(ValueFormatNumber(largest.get(), buffer.data(), buffer.size(), NUMBER_DISPLAY_NOT_SET),
              RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(317, 'x'));
    // VALUE_NUMBER_TEXT_SIZE has to cover the longest number text with its NUL, so at least 318
    // bytes. Lowering it makes the call below fail.
    char fits[VALUE_NUMBER_TEXT_SIZE];
    ASSERT_EQ(ValueFormatNumber(largest.get(), fits, sizeof(fits), NUMBER_DISPLAY_NOT_SET), RC_SUCCESS);
    EXPECT_EQ(strlen(fits), 317u);

    ValuePtr hex = unsignedValue(255);
    // "0xFF" has four characters, so four bytes leave no room for the NUL, and the five bytes of
    // `exact` just suffice.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ValueFormatNumber(hex.get(), small, sizeof(small), NUMBER_DISPLAY_HEX), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(small, 4), "xxxx");
    char exact[5];
    ASSERT_EQ(ValueFormatNumber(hex.get(), exact, sizeof(exact), NUMBER_DISPLAY_HEX), RC_SUCCESS);
    EXPECT_STREQ(exact, "0xFF");
    ValuePtr bits = unsignedValue(5, 4);
    EXPECT_EQ(ValueFormatNumber(bits.get(), small, sizeof(small), NUMBER_DISPLAY_BINARY),
              RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(small, 4), "xxxx");

    // Values that are not numbers leave the buffer alone.
    ValuePtr boolean = booleanValue(true);
    // Success here does not mean that text was written. A caller has to know that the value is a
    // number before it reads the buffer, which may be uninitialised.
    EXPECT_EQ(ValueFormatNumber(boolean.get(), small, sizeof(small), NUMBER_DISPLAY_NOT_SET), RC_SUCCESS);
    EXPECT_EQ(std::string(small, 4), "xxxx");
}

TEST(Value, AppendsItsTextAndLeavesTheTargetOfAValueWithoutType)
{
    // The start text "n=" tells appending from replacing: the number is added behind it and gives
    // "n=42", while the string value later leaves "s" alone.
    TarnString* target = makeString("n=");
    ValuePtr number = unsignedValue(42);
    ASSERT_EQ(ValueQueryStringRepresentation(number.get(), target, NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
    EXPECT_EQ(utf8Of(target), "n=42");
    // A string value sets the whole text.
    ValuePtr string = stringValue("s");
    ASSERT_EQ(ValueQueryStringRepresentation(string.get(), target, NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
    EXPECT_EQ(utf8Of(target), "s");
    ValuePtr cleared = stringValue("t");
    ASSERT_EQ(ValueClear(cleared.get()), RC_SUCCESS);
    // A string value whose string was cleared changes nothing, so the target is not emptied to
    // match it.
    ASSERT_EQ(ValueQueryStringRepresentation(cleared.get(), target, NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
    EXPECT_EQ(utf8Of(target), "s");

    bytes_test::TraceLines trace;
    ValuePtr none = newValue();
    // Writing a value without type counts as success, and the trace line is the sole sign that no
    // text was produced.
    ASSERT_EQ(ValueQueryStringRepresentation(none.get(), target, NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
    EXPECT_EQ(utf8Of(target), "s");
    EXPECT_TRUE(trace.contains("Value type '0' not implemented"));
    EXPECT_EQ(StringDestroy(target), RC_SUCCESS);
}

TEST(Value, ReadsEveryTypeAsEachKindOfNumber)
{
    // 2^63, which is also the bit pattern of INT64_MIN, so it is the expected unsigned reading of
    // numbers at or below that limit.
    const uint64_t high = UINT64_C(0x8000000000000000);
    // Numbers out of range stop at the limits instead of failing: 1e20 reads as UINT64_MAX or
    // INT64_MAX, and -1e20 as INT64_MIN. Negative numbers within the range wrap when read
    // unsigned, so -1.5 is cut to -1 and gives UINT64_MAX. For integers a string is read up to the
    // first character that is no digit: "0.5" gives 0 with a warning.
    const struct {
        const char* name;
        std::function<ValuePtr()> make;
        uint64_t asUnsigned;
        int64_t asSigned;
        // Truth follows the number before its fraction is cut: 0.9 and the string "0.5" read as 0
        // but are true. NaN is true as well although both integers read 0, and -0.0 is false.
        bool asBoolean;
        const char* leftOver; // the text the trace names, or NULL
    } cases[] = {
        {"float -1.5", [] { return floatValue(-1.5); }, UINT64_MAX, -1, true, nullptr},
        {"float 2^63", [] { return floatValue(9223372036854775808.0); }, high, INT64_MAX, true, nullptr},
        {"float 1e20", [] { return floatValue(1e20); }, UINT64_MAX, INT64_MAX, true, nullptr},
        {"float -1e20", [] { return floatValue(-1e20); }, high, INT64_MIN, true, nullptr},
        {"float +inf", [] { return floatValue(INFINITY); }, UINT64_MAX, INT64_MAX, true, nullptr},
        {"float -inf", [] { return floatValue(-INFINITY); }, high, INT64_MIN, true, nullptr},
        {"float NaN", [] { return floatValue(NAN); }, 0, 0, true, nullptr},
        {"float -0.0", [] { return floatValue(-0.0); }, 0, 0, false, nullptr},
        {"float 0.9", [] { return floatValue(0.9); }, 0, 0, true, nullptr},
        {"boolean", [] { return booleanValue(true); }, 1, 1, true, nullptr},
        {"unsigned all ones", [] { return unsignedValue(UINT64_MAX); }, UINT64_MAX, -1, true, nullptr},
        {"signed -2", [] { return signedValue(-2); }, UINT64_MAX - 1, -2, true, nullptr},
        {"unsigned 0", [] { return unsignedValue(0); }, 0, 0, false, nullptr},
        {"string 12abc", [] { return stringValue("12abc"); }, 12, 12, true, "12abc"},
        {"string 2^64-1", [] { return stringValue("18446744073709551615"); }, UINT64_MAX, INT64_MAX, true,
         nullptr},
        {"string beyond 2^64", [] { return stringValue(" +99999999999999999999"); }, UINT64_MAX, INT64_MAX,
         true, nullptr},
        {"string -1", [] { return stringValue("-1"); }, UINT64_MAX, -1, true, nullptr},
        {"string below INT64_MIN", [] { return stringValue("-9223372036854775809"); }, high, INT64_MIN, true,
         nullptr},
        {"string 0.5", [] { return stringValue("0.5"); }, 0, 0, true, "0.5"},
        {"string 0", [] { return stringValue(" 0"); }, 0, 0, false, nullptr},
        {"string without number", [] { return stringValue("x"); }, 0, 0, false, "x"},
    };
    for (const auto& c : cases) {
        ValuePtr value = c.make();
        // Spans the three reads below. A case with text left over needs the line at least once;
        // the others must produce none.
        bytes_test::TraceLines trace;
        uint64_t asUnsigned = 7;
        int64_t asSigned = 7;
        // Starts as the opposite of the expected answer, so a read that wrote nothing fails. The
        // 7s above do the same for the integers, since no case expects 7.
        bool asBoolean = !c.asBoolean;
        ASSERT_EQ(ValueQueryNumberUnsigned(value.get(), &asUnsigned), RC_SUCCESS) << c.name;
        ASSERT_EQ(ValueQueryNumberSigned(value.get(), &asSigned), RC_SUCCESS) << c.name;
        ASSERT_EQ(ValueQueryBoolean(value.get(), &asBoolean), RC_SUCCESS) << c.name;
        EXPECT_EQ(asUnsigned, c.asUnsigned) << c.name;
        EXPECT_EQ(asSigned, c.asSigned) << c.name;
        EXPECT_EQ(asBoolean, c.asBoolean) << c.name;
        if (c.leftOver != nullptr)
            EXPECT_TRUE(
                trace.contains("Not whole string '" + std::string(c.leftOver) + "' converted to number"))
                << c.name;
        else
            EXPECT_TRUE(notWholeLines(trace).empty()) << c.name;
    }
    // Neither a value without type nor bits read as a number.
    std::vector<ValuePtr> unreadable;
    unreadable.push_back(newValue());
    // Bits are refused even though one byte could be read as a number. ValueSetFromBytes is the
    // way to make a number of bytes.
    unreadable.push_back(binaryValue({1}));
    for (const ValuePtr& value : unreadable) {
        uint64_t asUnsigned = 7;
        int64_t asSigned = 7;
        bool asBoolean = true;
        EXPECT_EQ(ValueQueryNumberUnsigned(value.get(), &asUnsigned), RC_INVALID_CONTEXT);
        EXPECT_EQ(ValueQueryNumberSigned(value.get(), &asSigned), RC_INVALID_CONTEXT);
        EXPECT_EQ(ValueQueryBoolean(value.get(), &asBoolean), RC_INVALID_CONTEXT);
        EXPECT_EQ(asUnsigned, 7u);
        EXPECT_EQ(asSigned, 7);
    }
}

TEST(Value, CopiesIntoNewRecordsAndStrings)
{
    TarnString* name = makeString("width");
    TarnString* description = makeString("in pixels");
    ValuePtr bits = newValue();
    const uint8_t data[] = {0xAB, 0xCD};
    // Only 12 of the 16 bits belong to the value, so the low half of 0xCD must not turn up in it
    // or in a copy.
    ASSERT_EQ(ValueSetBinaryBits(bits.get(), data, 12, 0), RC_SUCCESS);
    ASSERT_EQ(ValueSetName(bits.get(), name), RC_SUCCESS);
    ASSERT_EQ(ValueSetDescription(bits.get(), description), RC_SUCCESS);
    EXPECT_EQ(StringDestroy(name), RC_SUCCESS);
    EXPECT_EQ(StringDestroy(description), RC_SUCCESS);

    Value* raw = nullptr;
    // Name and description are copied along with the bits. The test's own references to both are
    // already gone, so the copy is made from what the value holds.
    ASSERT_EQ(ValueCreateCopy(&raw, bits.get()), RC_SUCCESS);
    ValuePtr copy(raw);
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    uint64_t bitLength = 0;
    ASSERT_EQ(ValueQueryBytes(copy.get(), &bytes, &length), RC_SUCCESS);
    ASSERT_EQ(ValueQueryBitLength(copy.get(), &bitLength), RC_SUCCESS);
    EXPECT_EQ(length, 2u);
    // The copy counts in whole bytes: 12 bits take up two bytes, so it reports 16, and the four
    // bits past the field are zeros, which makes the last byte 0xC0.
    EXPECT_EQ(bitLength, 16u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), (std::vector<uint8_t>{0xAB, 0xC0}));
    TarnString* copiedName = nullptr;
    TarnString* sourceName = nullptr;
    TarnString* copiedDescription = nullptr;
    ASSERT_EQ(ValueQueryName(copy.get(), &copiedName), RC_SUCCESS);
    ASSERT_EQ(ValueQueryName(bits.get(), &sourceName), RC_SUCCESS);
    ASSERT_EQ(ValueQueryDescription(copy.get(), &copiedDescription), RC_SUCCESS);
    // Different pointers mean that a later change to one value's name cannot reach the other
    // through a shared string.
    EXPECT_NE(copiedName, sourceName);
    EXPECT_EQ(utf8Of(copiedName), "width");
    EXPECT_EQ(utf8Of(copiedDescription), "in pixels");

    // A string is copied into a new string; the target's earlier payload and name go.
    ValuePtr text = stringValue("abc", Form::Utf16);
    // The target still holds bits here, so this copy has to replace a payload of another type.
    // Asking for bytes afterwards is refused.
    ASSERT_EQ(ValueCopy(copy.get(), text.get()), RC_SUCCESS);
    EXPECT_EQ(typeOf(copy.get()), VALUE_STRING);
    TarnString* copiedString = nullptr;
    TarnString* sourceString = nullptr;
    ASSERT_EQ(ValueQueryString(copy.get(), &copiedString), RC_SUCCESS);
    ASSERT_EQ(ValueQueryString(text.get(), &sourceString), RC_SUCCESS);
    EXPECT_NE(copiedString, sourceString);
    EXPECT_EQ(ValueCompare(copy.get(), text.get()), 0);
    EXPECT_EQ(ValueQueryBytes(copy.get(), &bytes, &length), RC_INVALID_PARAMETER);
    // The source had no name: the target keeps its own.
    ASSERT_EQ(ValueQueryName(copy.get(), &copiedName), RC_SUCCESS);
    EXPECT_EQ(utf8Of(copiedName), "width");

    // Numbers keep their bit size, floats have none to keep, and a value without type copies no payload.
    ValuePtr narrow = unsignedValue(5, 4);
    ASSERT_EQ(ValueCopy(copy.get(), narrow.get()), RC_SUCCESS);
    EXPECT_EQ(textOf(copy.get(), NUMBER_DISPLAY_BINARY), "0101");
    ValuePtr none = newValue();
    ASSERT_EQ(ValueCopy(copy.get(), none.get()), RC_SUCCESS);
    // Copying from a value without type succeeds and leaves the target's number and type in place,
    // so it cannot serve as a reset.
    EXPECT_EQ(typeOf(copy.get()), VALUE_NUMBER_UNSIGNED);
    ValuePtr negative = signedValue(-3);
    ASSERT_EQ(ValueSetBitSize(negative.get(), 3), RC_SUCCESS);
    ASSERT_EQ(ValueCopy(copy.get(), negative.get()), RC_SUCCESS);
    // The low three bits of -3, whose pattern ends in 11111101, are 101. The bit size travels with
    // signed numbers too.
    EXPECT_EQ(textOf(copy.get(), NUMBER_DISPLAY_BINARY), "101");
    ValuePtr real = floatValue(1.5);
    ASSERT_EQ(ValueCopy(copy.get(), real.get()), RC_SUCCESS);
    EXPECT_EQ(ValueCompare(copy.get(), real.get()), 0);

    // Source and target are one value here. The copy must leave it as it was, with the float 1.5
    // still readable.
    EXPECT_EQ(ValueCopy(copy.get(), copy.get()), RC_SUCCESS);
    EXPECT_EQ(ValueCompare(copy.get(), real.get()), 0);
    EXPECT_EQ(ValueCopy(nullptr, real.get()), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueCreateCopy(&raw, nullptr), RC_INVALID_PARAMETER);
}

TEST(Value, KeepsItsOwnNameWhenHandedItBack)
{
    // A pooling factory empties a string it gets back, so a name released before it was taken shows.
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    ValuePtr value = newValue();
    TarnString* name = makeString("count", factory);
    TarnString* description = makeString("items", factory);
    ASSERT_EQ(ValueSetName(value.get(), name), RC_SUCCESS);
    ASSERT_EQ(ValueSetDescription(value.get(), description), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(name), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(description), RC_SUCCESS);
    // The value now holds the last reference to its own name. The setter has to take a new
    // reference before it drops the old one, or the string would go back to the pool empty and the
    // text read below would not be "count".
    ASSERT_EQ(ValueSetName(value.get(), name), RC_SUCCESS);
    ASSERT_EQ(ValueSetDescription(value.get(), description), RC_SUCCESS);
    TarnString* held = nullptr;
    ASSERT_EQ(ValueQueryName(value.get(), &held), RC_SUCCESS);
    EXPECT_EQ(utf8Of(held), "count");
    ASSERT_EQ(ValueQueryDescription(value.get(), &held), RC_SUCCESS);
    EXPECT_EQ(utf8Of(held), "items");
    // A null name is accepted and removes the name, unlike ValueSetString and ValueSetStringRef,
    // which refuse null.
    ASSERT_EQ(ValueSetName(value.get(), nullptr), RC_SUCCESS);
    ASSERT_EQ(ValueQueryName(value.get(), &held), RC_SUCCESS);
    EXPECT_EQ(held, nullptr);
    // The value still holds the description from the factory, so it goes before the factory does.
    value.reset();
    EXPECT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
}

TEST(Value, TakesOverTheCallersStringReference)
{
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    TarnString* string = makeString("7", factory);
    ValuePtr value = newValue();
    // No StringDestroy follows, because the caller's reference now belongs to the value.
    // Destroying the string here as well would release it once too often.
    ASSERT_EQ(ValueSetStringRef(value.get(), string), RC_SUCCESS);
    // The value's reference is the only one: changing the payload hands the string back to the pool.
    ASSERT_EQ(ValueSetBoolean(value.get(), false), RC_SUCCESS);
    EXPECT_TRUE(pooledAgain(factory, string));
    EXPECT_EQ(ValueSetStringRef(value.get(), nullptr), RC_INVALID_PARAMETER);
    value.reset();
    EXPECT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
}

TEST(Value, RefusesBitSizesAbove64)
{
    ValuePtr value = unsignedValue(5, 4);
    // The refused 65 must leave the earlier size of 4 in force, so 5 still prints as 0101. With
    // the limit of 64 the text has 64 digits.
    EXPECT_EQ(ValueSetBitSize(value.get(), 65), RC_INVALID_PARAMETER);
    EXPECT_EQ(textOf(value.get(), NUMBER_DISPLAY_BINARY), "0101");
    EXPECT_EQ(ValueSetBitSize(value.get(), 64), RC_SUCCESS);
    EXPECT_EQ(textOf(value.get(), NUMBER_DISPLAY_BINARY).size(), 64u);
}

TEST(Value, ReadsNumbersFromBytes)
{
    // The field is the low end of the number its bytes form: 12 bits of {0x0F, 0xFF} are 0xFFF,
    // read as 4095 unsigned and as -1 signed. The field's own top bit is the sign, so {0xF3, 0xF3}
    // gives 0x3F3 and the 3-bit 100 gives -4. Bytes 1, 2, 3, 4 are 0x01020304 or 16909060 in
    // big-endian order, and 0x04030201 or 67305985 in little-endian order.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t bitLength;
        bool isFloat;
        ENDIAN_TYPE order;
        // SIGNED_TYPE_NOT_SET makes an integer unsigned, so the type tells apart just two cases
        // and the missing setting is not kept.
        SIGNED_TYPE isSigned;
        VALUE_TYPE type;
        // The float cases are whole numbers, 1 and -2, so an integer can hold what they expect.
        int64_t expected; // the signed reading, or the float's value for floats
    } cases[] = {
        {"big-endian", {1, 2, 3, 4}, 32, false, ENDIAN_BIG, SIGNED_TYPE_NO, VALUE_NUMBER_UNSIGNED, 16909060},
        {"little-endian",
         {1, 2, 3, 4},
         32,
         false,
         ENDIAN_LITTLE,
         SIGNED_TYPE_NO,
         VALUE_NUMBER_UNSIGNED,
         67305985},
        {"12-bit signed field",
         {0x0F, 0xFF},
         12,
         false,
         ENDIAN_BIG,
         SIGNED_TYPE_YES,
         VALUE_NUMBER_SIGNED,
         -1},
        {"12-bit field, signedness not set",
         {0x0F, 0xFF},
         12,
         false,
         ENDIAN_BIG,
         SIGNED_TYPE_NOT_SET,
         VALUE_NUMBER_UNSIGNED,
         4095},
        {"12-bit unsigned field",
         {0x0F, 0xFF},
         12,
         false,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         VALUE_NUMBER_UNSIGNED,
         4095},
        {"bits beside the field do not count",
         {0xFF, 0xFF},
         12,
         false,
         ENDIAN_BIG,
         SIGNED_TYPE_NOT_SET,
         VALUE_NUMBER_UNSIGNED,
         4095},
        {"bits beside an unsigned field do not count",
         {0xFF, 0xFF},
         12,
         false,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         VALUE_NUMBER_UNSIGNED,
         4095},
        {"bits beside a positive signed field do not count",
         {0xF3, 0xF3},
         12,
         false,
         ENDIAN_BIG,
         SIGNED_TYPE_YES,
         VALUE_NUMBER_SIGNED,
         0x3F3},
        {"signed byte", {0x80}, 8, false, ENDIAN_LITTLE, SIGNED_TYPE_YES, VALUE_NUMBER_SIGNED, -128},
        {"half float", {0x3C, 0x00}, 16, true, ENDIAN_BIG, SIGNED_TYPE_NOT_SET, VALUE_NUMBER_FLOAT, 1},
        {"single float",
         {0x00, 0x00, 0x00, 0xC0},
         32,
         true,
         ENDIAN_LITTLE,
         SIGNED_TYPE_NOT_SET,
         VALUE_NUMBER_FLOAT,
         -2},
        {"3-bit signed", {0x04}, 3, false, ENDIAN_BIG, SIGNED_TYPE_YES, VALUE_NUMBER_SIGNED, -4},
    };
    for (const auto& c : cases) {
        ValuePtr value = newValue();
        ASSERT_EQ(ValueSetFromBytes(value.get(), c.bytes.data(), c.bitLength, c.isFloat, c.order, c.isSigned),
                  RC_SUCCESS)
            << c.name;
        EXPECT_EQ(typeOf(value.get()), c.type) << c.name;
        if (c.isFloat) {
            double number = 0.0;
            ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS);
            EXPECT_EQ(number, static_cast<double>(c.expected)) << c.name;
        } else {
            int64_t number = 0;
            ASSERT_EQ(ValueQueryNumberSigned(value.get(), &number), RC_SUCCESS);
            EXPECT_EQ(number, c.expected) << c.name;
        }
    }
    // Refusals leave the value as it was.
    const std::vector<uint8_t> nine(9, 1);
    // The 77 must survive the calls below: no bits, more than 64 bits, a float width without a
    // format and a null pointer. Nine bytes lie ready, so 65 and 72 bits are refused for their
    // width and not for a lack of data.
    ValuePtr value = unsignedValue(77);
    EXPECT_EQ(ValueSetFromBytes(value.get(), nine.data(), 0, false, ENDIAN_BIG, SIGNED_TYPE_NO),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetFromBytes(value.get(), nine.data(), 72, false, ENDIAN_BIG, SIGNED_TYPE_NO),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetFromBytes(value.get(), nine.data(), 65, false, ENDIAN_BIG, SIGNED_TYPE_YES),
              RC_INVALID_PARAMETER);
    // Eight bits are enough for an integer but no float size; the narrowest float in the table
    // above has 16. The code differs from the one for a bad length.
    EXPECT_EQ(ValueSetFromBytes(value.get(), nine.data(), 8, true, ENDIAN_BIG, SIGNED_TYPE_NO),
              RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(ValueSetFromWholeBytes(value.get(), nine.data(), 0, false, ENDIAN_BIG, SIGNED_TYPE_NO),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetFromBytes(value.get(), nullptr, 8, false, ENDIAN_BIG, SIGNED_TYPE_NO),
              RC_INVALID_PARAMETER);
    uint64_t number = 0;
    ASSERT_EQ(ValueQueryNumberUnsigned(value.get(), &number), RC_SUCCESS);
    EXPECT_EQ(number, 77u);
}

TEST(Value, TakesBitFieldsAsLeftAlignedBytesReadingOnlyTheField)
{
    // The field moves up to the first bit and zeros fill its last byte. Bits 4 to 15 of AB CD are
    // 0xBCD and become BC D0. Nine bits from bit 7 of AB CD EF are the last 1 of 0xAB and the
    // 11001101 of 0xCD, together 11100110 1, stored as E6 80. This is the opposite of
    // ValueSetFromBytes, which takes its field from the low end.
    const struct {
        std::vector<uint8_t> field; // exactly the bytes the field covers, so that a read beyond shows
        uint64_t bitLength;
        uint64_t bitOffset;
        std::vector<uint8_t> expected;
    } cases[] = {
        {{0xAB, 0xCD}, 12, 4, {0xBC, 0xD0}},
        {{0xAB, 0xCD}, 16, 0, {0xAB, 0xCD}},
        {{0xAB, 0xCD}, 4, 12, {0xD0}},
        {{0xAB, 0xCD, 0xEF}, 9, 7, {0xE6, 0x80}},
        {{0xFF}, 1, 7, {0x80}},
        {{0x12, 0x34, 0x56}, 12, 8 + 4, {0x45, 0x60}}, // the offset's whole bytes are skipped
    };
    for (const auto& c : cases) {
        // The field's bytes at the end of a heap block of their own size.
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.field.size()]);
        memcpy(data.get(), c.field.data(), c.field.size());
        ValuePtr value = newValue();
        ASSERT_EQ(ValueSetBinaryBits(value.get(), data.get(), c.bitLength, c.bitOffset), RC_SUCCESS);
        const uint8_t* bytes = nullptr;
        uint64_t length = 0;
        uint64_t bitLength = 0;
        ASSERT_EQ(ValueQueryBytes(value.get(), &bytes, &length), RC_SUCCESS);
        ASSERT_EQ(ValueQueryBitLength(value.get(), &bitLength), RC_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), c.expected)
            << c.bitLength << "@" << c.bitOffset;
        // Unlike a copy, the value made straight from bits keeps the exact length: nine bits stay
        // 9 although they fill two bytes.
        EXPECT_EQ(bitLength, c.bitLength);
    }
    ValuePtr empty = newValue();
    // A null pointer is accepted when there are no bits to read, and the value still becomes
    // binary. With 8 bits the same pointer is refused below.
    ASSERT_EQ(ValueSetBinaryBits(empty.get(), nullptr, 0, 0), RC_SUCCESS);
    EXPECT_EQ(typeOf(empty.get()), VALUE_BINARY);
    const uint8_t one = 1;
    EXPECT_EQ(ValueSetBinaryBits(empty.get(), nullptr, 8, 0), RC_INVALID_PARAMETER);
    // Offset plus length would wrap: UINT64_MAX - 4 plus 8 comes out as 3 in 64 bits, which would
    // look like a small range if the sum were not checked.
    EXPECT_EQ(ValueSetBinaryBits(empty.get(), &one, 8, UINT64_MAX - 4), RC_INVALID_PARAMETER);
    // 2^40 bits are 2^37 bytes, refused instead of being read from a source of one byte.
    EXPECT_EQ(ValueSetBinaryBits(empty.get(), &one, UINT64_C(1) << 40, 0), RC_INVALID_PARAMETER);
}

TEST(Value, WritesItselfIntoAByteArrayAsOneEdit)
{
    const struct {
        const char* name;
        std::function<ValuePtr()> make;
        std::vector<uint8_t> before;
        // First bit, then number of bits. {4, 12} covers the low half of the first byte and the
        // whole second one, so 0xABC turns 00 00 into 0A BC, and a zero at {4, 8} turns FF FF into
        // F0 0F.
        BYTEARRAYRANGE bits;
        ENDIAN_TYPE order;
        std::vector<uint8_t> after;
    } cases[] = {
        {"12 bits at bit 4, big-endian",
         [] { return unsignedValue(0xABC); },
         {0x00, 0x00},
         {4, 12},
         ENDIAN_BIG,
         {0x0A, 0xBC}},
        {"the bits around the field stay",
         [] { return unsignedValue(0); },
         {0xFF, 0xFF},
         {4, 8},
         ENDIAN_BIG,
         {0xF0, 0x0F}},
        {"whole bytes, little-endian",
         [] { return signedValue(-2); },
         {0, 0, 0, 0},
         {8, 16},
         ENDIAN_LITTLE,
         {0x00, 0xFE, 0xFF, 0x00}},
        {"a float",
         [] { return floatValue(1.0); },
         {0, 0, 0, 0},
         {0, 32},
         ENDIAN_BIG,
         {0x3F, 0x80, 0x00, 0x00}},
        {"a binary value's first bytes",
         [] {
             // A binary value gives its bits from the front: the range takes 16, so 0x33 is
             // dropped. A value shorter than the range is filled up with zeros instead.
             return binaryValue({0x11, 0x22, 0x33});
         },
         {0, 0},
         {0, 16},
         ENDIAN_BIG,
         {0x11, 0x22}},
        {"a shorter binary value and zeros",
         [] { return binaryValue({0x11}); },
         {0xFF, 0xFF},
         {0, 16},
         ENDIAN_BIG,
         {0x11, 0x00}},
        {"a 12-bit binary value into its field",
         [] {
             // The value's 12 bits are left-aligned and the field starts at bit 4, so they are
             // shifted: A, B and C follow the untouched upper F, giving FA BC.
             return binaryValue({0xAB, 0xC0}, 12);
         },
         {0xFF, 0xFF},
         {4, 12},
         ENDIAN_BIG,
         {0xFA, 0xBC}},
        {"a binary value's first bits",
         [] {
             // The first four bits of 0xAB are 1010. Placed at bit 2 of a zero byte they give
             // 00101000, which is 0x28.
             return binaryValue({0xAB, 0xCD});
         },
         {0x00},
         {2, 4},
         ENDIAN_BIG,
         {0x28}},
    };
    for (const auto& c : cases) {
        ValuePtr value = c.make();
        bytes_test::ObservedArray fixture(c.before);
        ASSERT_EQ(ValueWriteToByteArray(value.get(), fixture.array, &c.bits, c.order), RC_SUCCESS) << c.name;
        EXPECT_EQ(fixture.bytes(), c.after) << c.name;
        EXPECT_EQ(fixture.bracketProblem(), "") << c.name;
    }
}

TEST(Value, RefusesWritesThatDoNotFitAndLeavesTheBytes)
{
    const struct {
        const char* name;
        std::function<ValuePtr()> make;
        // The array used below has 3 bytes, or 24 bits. {16, 16} ends at bit 32 and {12, 13} at
        // bit 25, one too far. UINT64_MAX - 3 plus 8 wraps to 4, which would pass a plain check of
        // the sum against the size.
        BYTEARRAYRANGE bits;
        RC rc;
    } cases[] = {
        {"beyond the end", [] { return unsignedValue(1); }, {16, 16}, RC_INVALID_PARAMETER},
        {"unaligned beyond the end", [] { return unsignedValue(1); }, {12, 13}, RC_INVALID_PARAMETER},
        // Checked before a buffer for 2^37 bytes is asked for.
        {"2^40 bits", [] { return binaryValue({1}); }, {0, UINT64_C(1) << 40}, RC_INVALID_PARAMETER},
        {"a range that wraps", [] { return unsignedValue(1); }, {UINT64_MAX - 3, 8}, RC_INVALID_PARAMETER},
        {"a string", [] { return stringValue("1"); }, {0, 8}, RC_INVALID_PARAMETER},
        {"a boolean", [] { return booleanValue(true); }, {0, 8}, RC_INVALID_PARAMETER},
        {"a value without type", [] { return newValue(); }, {0, 8}, RC_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        ValuePtr value = c.make();
        bytes_test::ObservedArray fixture({1, 2, 3});
        EXPECT_EQ(ValueWriteToByteArray(value.get(), fixture.array, &c.bits, ENDIAN_BIG), c.rc) << c.name;
        EXPECT_EQ(fixture.bytes(), (std::vector<uint8_t>{1, 2, 3})) << c.name;
        // A refused write must not even announce an edit: observers would otherwise react to a
        // change that does not come.
        EXPECT_TRUE(fixture.recorder.calls.empty()) << c.name;
    }
    // An integer wider than 8 bytes has no bytes to give.
    std::vector<uint8_t> sixteen(16, 0);
    // Sixteen bytes make the 128-bit range fit the array, so the refusal below concerns the
    // integer's own width. That is why the code is RC_OUT_OF_RANGE here.
    bytes_test::ObservedArray wide(sixteen);
    ValuePtr number = unsignedValue(1);
    const BYTEARRAYRANGE all = {0, 128};
    EXPECT_EQ(ValueWriteToByteArray(number.get(), wide.array, &all, ENDIAN_BIG), RC_OUT_OF_RANGE);
    EXPECT_EQ(wide.bytes(), sixteen);
    // Bit 200 lies beyond the array's 128 bits, but a range without bits still succeeds, and no
    // edit is recorded.
    const BYTEARRAYRANGE none = {200, 0};
    EXPECT_EQ(ValueWriteToByteArray(number.get(), wide.array, &none, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_TRUE(wide.recorder.calls.empty());
}

// User data released with the value; the release can be refused once.
struct UserData {
    // Counts refused releases as well, so one refusal and one success make 2.
    int releases = 0;
    RC failWith = RC_SUCCESS;
    static RC release(void* data)
    {
        UserData* self = static_cast<UserData*>(data);
        self->releases++;
        // The code is used up by one call: the first release fails with it and the next one
        // succeeds, so a test can repeat the destroy.
        const RC rc = self->failWith;
        self->failWith = RC_SUCCESS;
        return rc;
    }
};

TEST(Value, ReleasesUserDataWithTheLastReferenceAndStaysWhenThatFails)
{
    // Lives on the stack and the value keeps its address, so the value must be gone before this
    // test returns.
    UserData data;
    data.failWith = RC_INCONSISTENT_STATE;
    Value* value = nullptr;
    ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
    ASSERT_EQ(ValueSetUserData(value, &data, UserData::release), RC_SUCCESS);
    Value* second = nullptr;
    // A reference is the same pointer with a higher count, not a second value, so two destroys are
    // due.
    ASSERT_EQ(ValueCreateReference(&second, value), RC_SUCCESS);
    EXPECT_EQ(second, value);
    EXPECT_EQ(ValueDestroyArrayItem(second), RC_SUCCESS);
    // Dropping one of two references must not touch the user data. The release belongs to the last
    // one.
    EXPECT_EQ(data.releases, 0);
    // The release callback's own code comes back from the destroy. The reference then still
    // counts, and the caller has to destroy again, which calls the callback a second time.
    EXPECT_EQ(ValueDestroy(value), RC_INCONSISTENT_STATE);
    EXPECT_EQ(data.releases, 1);
    EXPECT_EQ(typeOf(value), VALUE_NONE); // still there, the caller's reference kept
    EXPECT_EQ(ValueDestroy(value), RC_SUCCESS);
    EXPECT_EQ(data.releases, 2);
    EXPECT_EQ(ValueCreateReference(&second, nullptr), RC_INVALID_PARAMETER);
}

TEST(Value, SettersReleaseThePayloadTheyReplace)
{
    // The leak checker watches: each step leaves bits or a string behind unless the setter lets them go.
    ValuePtr value = binaryValue({1, 2, 3});
    ASSERT_EQ(ValueSetNumberFloat(value.get(), 1.0), RC_SUCCESS);
    // The vector is a temporary that dies at the end of this statement, so the setter has to copy
    // the byte before it returns.
    ASSERT_EQ(ValueSetBinaryBits(value.get(), std::vector<uint8_t>{9}.data(), 8, 0), RC_SUCCESS);
    ValuePtr text = stringValue("abc");
    ASSERT_EQ(ValueCopy(value.get(), text.get()), RC_SUCCESS);
    ValuePtr bits = binaryValue({4, 5});
    ASSERT_EQ(ValueCopy(value.get(), bits.get()), RC_SUCCESS);
    const std::vector<uint8_t> bytes = {0, 0, 0, 1};
    // Big-endian bytes 0, 0, 0, 1 read as 1. The value holds bits from the copy just before, which
    // this setter has to free.
    ASSERT_EQ(ValueSetFromBytes(value.get(), bytes.data(), 32, false, ENDIAN_BIG, SIGNED_TYPE_NO),
              RC_SUCCESS);
    uint64_t number = 0;
    ASSERT_EQ(ValueQueryNumberUnsigned(value.get(), &number), RC_SUCCESS);
    EXPECT_EQ(number, 1u);
    ASSERT_EQ(ValueCopy(value.get(), bits.get()), RC_SUCCESS);
    ASSERT_EQ(ValueClear(value.get()), RC_SUCCESS);
    const uint8_t* data = nullptr;
    // The 9 is a mark: after the clear the query still succeeds on a binary value and must write a
    // length of 0.
    uint64_t length = 9;
    ASSERT_EQ(ValueQueryBytes(value.get(), &data, &length), RC_SUCCESS);
    EXPECT_EQ(length, 0u);
    // A number has nothing to release: clearing keeps it.
    ASSERT_EQ(ValueSetNumberSigned(value.get(), -5), RC_SUCCESS);
    ASSERT_EQ(ValueClear(value.get()), RC_SUCCESS);
    int64_t kept = 0;
    ASSERT_EQ(ValueQueryNumberSigned(value.get(), &kept), RC_SUCCESS);
    EXPECT_EQ(kept, -5);
}

TEST(Value, MemoryUsageCountsWhatThePayloadAndTheNameHold)
{
    // Returns 0 when the query fails without writing, which the check of `bare` below would catch.
    const auto usage = [](const Value* value) {
        uint64_t bytes = 0;
        EXPECT_EQ(ValueQueryMemoryUsage(value, &bytes), RC_SUCCESS);
        return bytes;
    };
    Value* number = nullptr;
    ASSERT_EQ(ValueCreate(&number), RC_SUCCESS);
    ASSERT_EQ(ValueSetNumberUnsigned(number, 7), RC_SUCCESS);
    // The cost of a value with nothing but a number is the baseline for the comparisons in the
    // loop.
    const uint64_t bare = usage(number);
    EXPECT_GT(bare, 0u);
    // The sizes are far larger than the small differences between payload kinds, so a payload that
    // is not counted clearly misses its lower bound.
    const std::vector<uint8_t> bits(3000, 0x5A);
    const std::string text(2000, 'x');
    struct Case {
        const char* what;
        std::function<void(Value*)> fill;
        // A lower bound and not an exact size, because a string may use more memory than its
        // characters.
        uint64_t atLeast; // more than a bare number
    };
    const Case cases[] = {
        {"a number", [](Value* v) { EXPECT_EQ(ValueSetNumberSigned(v, -1), RC_SUCCESS); }, 0},
        {"3000 bytes of bits",
         [&](Value* v) { EXPECT_EQ(ValueSetBinaryBits(v, bits.data(), bits.size() * 8, 0), RC_SUCCESS); },
         3000},
        {"a string of 2000 bytes",
         [&](Value* v) {
             TarnString* string = makeString(text);
             // The value takes over the reference, so it alone keeps the 2000 bytes alive while
             // they are measured.
             EXPECT_EQ(ValueSetStringRef(v, string), RC_SUCCESS);
         },
         2000},
        {"a name of 2000 bytes",
         [&](Value* v) {
             // The payload is a bare number here, so the extra 2000 bytes can come from the name
             // alone.
             EXPECT_EQ(ValueSetNumberUnsigned(v, 1), RC_SUCCESS);
             TarnString* name = makeString(text);
             EXPECT_EQ(ValueSetName(v, name), RC_SUCCESS);
             EXPECT_EQ(StringDestroy(name), RC_SUCCESS);
         },
         2000},
    };
    for (const Case& c : cases) {
        Value* value = nullptr;
        ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
        c.fill(value);
        const uint64_t held = usage(value);
        EXPECT_GE(held, bare + c.atLeast) << c.what;
        // Back to a bare number: what the payload held is no longer counted.
        ASSERT_EQ(ValueSetNumberUnsigned(value, 2), RC_SUCCESS);
        // Two cases are left out: a number has nothing to shrink, and a name outlives a change of
        // payload, so its bytes are still counted.
        if (c.atLeast > 0 && std::string(c.what).find("name") == std::string::npos) {
            EXPECT_LT(usage(value), bare + c.atLeast) << c.what;
        }
        EXPECT_EQ(ValueDestroy(value), RC_SUCCESS);
    }
    uint64_t bytes = 0;
    EXPECT_EQ(ValueQueryMemoryUsage(nullptr, &bytes), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueQueryMemoryUsage(number, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueDestroy(number), RC_SUCCESS);
}

TEST(Value, PendingTextAnswersAsTheStringItStandsFor)
{
    // Covers text that is no number, a byte beyond ASCII, leading blanks, an exponent and an
    // embedded NUL. The last needs the explicit length, or the text would end after "a".
    const std::string texts[] = {"plain", std::string("caf\xE9 au lait"), "  -42", "1.5e3",
                                 std::string("a\0b", 3)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        TarnString* string = makeString(text);
        Value* eager = nullptr;
        Value* pending = nullptr;
        ASSERT_EQ(ValueCreate(&eager), RC_SUCCESS);
        ASSERT_EQ(ValueCreate(&pending), RC_SUCCESS);
        // `eager` owns the string from here on. `string` is still used for a comparison below,
        // which is fine because `eager` is destroyed at the end of the round.
        ASSERT_EQ(ValueSetStringRef(eager, string), RC_SUCCESS);
        ASSERT_EQ(
            ValueSetPendingText(pending, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            RC_SUCCESS);
        uint64_t eagerBytes = 0;
        uint64_t pendingBytes = 0;
        // Both sizes are taken before anything asks for the pending text, because a query can make
        // the string and the saving would then be gone.
        ASSERT_EQ(ValueQueryMemoryUsage(eager, &eagerBytes), RC_SUCCESS);
        ASSERT_EQ(ValueQueryMemoryUsage(pending, &pendingBytes), RC_SUCCESS);
        EXPECT_LT(pendingBytes, eagerBytes) << "text waiting for its string costs less than the string";
        EXPECT_EQ(typeOf(pending), VALUE_STRING);
        EXPECT_EQ(ValueCompare(eager, pending), 0);
        EXPECT_EQ(ValueCompare(pending, eager), 0);

        double fromEager = 0;
        double fromPending = 0;
        // Codes and numbers must both agree. "plain" reads as 0 with success in both, so the
        // pending form may not turn such a text into a failure.
        EXPECT_EQ(ValueQueryNumberFloat(pending, &fromPending), ValueQueryNumberFloat(eager, &fromEager));
        EXPECT_EQ(fromPending, fromEager);

        Value* copy = nullptr;
        // Copying works while the text may still be pending, and the copy must compare equal to
        // the value that had its string from the start.
        ASSERT_EQ(ValueCreateCopy(&copy, pending), RC_SUCCESS);
        EXPECT_EQ(ValueCompare(copy, eager), 0);
        EXPECT_EQ(ValueDestroy(copy), RC_SUCCESS);

        TarnString* made = nullptr;
        ASSERT_EQ(ValueQueryString(pending, &made), RC_SUCCESS);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(StringCompareUTF8Bytes(made, string), 0);
        TarnString* again = nullptr;
        ASSERT_EQ(ValueQueryString(pending, &again), RC_SUCCESS);
        // The value keeps the string it made and returns the same pointer again. The caller does
        // not own it, so no StringDestroy follows.
        EXPECT_EQ(again, made) << "the string is made once";

        // Clearing must drop the waiting text along with the string, or the next query would make
        // the string anew instead of returning null.
        ASSERT_EQ(ValueClear(pending), RC_SUCCESS);
        TarnString* cleared = nullptr;
        ASSERT_EQ(ValueQueryString(pending, &cleared), RC_SUCCESS);
        EXPECT_EQ(cleared, nullptr);
        EXPECT_EQ(ValueDestroy(pending), RC_SUCCESS);
        EXPECT_EQ(ValueDestroy(eager), RC_SUCCESS);
    }
    Value* value = nullptr;
    ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
    const uint8_t byte = 'x';
    // An empty text is refused here, although a string value may well be empty. An empty string
    // has to be set as a string.
    EXPECT_EQ(ValueSetPendingText(value, nullptr, &byte, 0), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetPendingText(value, nullptr, nullptr, 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(typeOf(value), VALUE_NONE) << "a refused text leaves the value as it was";
    EXPECT_EQ(ValueDestroy(value), RC_SUCCESS);
}

TEST(Value, PendingTextIsMadeOnceWhenReadersAskAtOnce)
{
    const std::string text = "shared text";
    // A new value in each round, since the string is made on the first query and later ones merely
    // find it. Fifty rounds give the threads more chances to meet in that moment.
    for (int round = 0; round < 50; round++) {
        Value* value = nullptr;
        ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
        ASSERT_EQ(
            ValueSetPendingText(value, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            RC_SUCCESS);
        // Sized before the threads start, so that the vector does not reallocate and each thread
        // writes to its own slot without a lock.
        std::vector<TarnString*> seen(4, nullptr);
        std::vector<std::thread> readers;
        for (size_t i = 0; i < seen.size(); i++)
            readers.emplace_back([value, &seen, i]() { ValueQueryString(value, &seen[i]); });
        // Joining first makes the slots that the threads wrote visible here and ensures that
        // nobody still uses the value when it is destroyed.
        for (std::thread& reader : readers)
            reader.join();
        for (TarnString* string : seen) {
            // The threads drop the return code, so a failed query shows as a null pointer here.
            ASSERT_NE(string, nullptr);
            EXPECT_EQ(string, seen[0]);
        }
        // The four pointers were lent by the value, so this one destroy releases the string for
        // all four readers.
        EXPECT_EQ(ValueDestroy(value), RC_SUCCESS);
    }
}

} // namespace
