/*
 * Checks the functions that fill, copy, compare, convert and release a LENGTH_DATA record. A text
 * that evaluates without variables ends up as a plain number, while one that names a variable is
 * kept as text plus parsed expression, and the tests follow both forms through the same calls.
 * set() works on a Length, so that what the record holds is released when the test ends.
 * evaluatedWithSize3() runs a stored expression with lookup() answering its variables, which shows
 * that the expression is usable and not just non-null.
 */
#include "c/lengthdata.h"

#include "c/strutil.h"
#include "c/twexpeval.h"
#include "c/value.h"

#include "tests/c/log_fixture.h"
#include "tests/c/owned_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace owned_test;

// A record that releases what it holds when the test is done with it.
struct Length {
    LENGTH_DATA data = kLengthDataEmpty;
    Length() = default;
    // A member-wise copy would hold the same text and expression pointers, and both destructors
    // would then release them.
    Length(const Length&) = delete;
    Length& operator=(const Length&) = delete;
    // Runs also after a test released the record itself or left early on a failed ASSERT, so a
    // second release has to succeed too.
    ~Length() { EXPECT_EQ(LengthDataRelease(&data), RC_SUCCESS); }
};

RC set(Length& length, const char* source, int64_t value = 0, LENGTH_UNIT unit = LENGTH_BYTE,
       bool keepZero = false, LogSrc* log = nullptr)
{
    // The string lives only until this call returns, so a record that keeps a variable text needs
    // its own hold on it. A null source reaches LengthDataSet as a null text, which makes it use
    // the value.
    StringPtr string = source != nullptr ? text(source) : nullptr;
    return LengthDataSet(&length.data, log, value, string.get(), unit, keepZero);
}

// Variables answered from a table of signed numbers.
RC lookup(Expression*, TarnString* name, Value* value, void* context, bool* found)
{
    const auto* known = static_cast<const std::map<std::string, int64_t>*>(context);
    const auto it = known->find(utf8Of(name));
    *found = it != known->end();
    // A name missing from the table is no error here: the value stays untouched and found tells
    // the evaluator.
    return *found ? ValueSetNumberSigned(value, it->second) : RC_SUCCESS;
}

// The length's expression evaluated as mapping does, with size = 3.
int64_t evaluatedWithSize3(const LENGTH_DATA& data)
{
    const std::map<std::string, int64_t> known = {{"size", 3}};
    Value* value = nullptr;
    EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
    // The checks below don't stop the function, so after a failed evaluation this start value
    // comes back and can't be mistaken for the expected 6.
    int64_t number = INT64_MIN;
    // The context parameter is a plain void*, hence the const_cast; lookup casts back to a const
    // map and only reads it.
    EXPECT_EQ(ExpressionEvaluate(data.expression, nullptr, lookup,
                                 const_cast<std::map<std::string, int64_t>*>(&known), value,
                                 VALUE_NUMBER_SIGNED),
              RC_SUCCESS);
    EXPECT_EQ(ValueQueryNumberSigned(value, &number), RC_SUCCESS);
    EXPECT_EQ(ValueDestroy(value), RC_SUCCESS);
    return number;
}

TEST(LengthData, ConstantLengthsAreStoredAsNumbers)
{
    struct Case {
        const char* text; // NULL: set from the value
        int64_t value;
        bool keepZero;
        int64_t expected;
    };
    // "2-2" gives 0, which is stored as -1 unless keepZero is set. "1 - 4" wraps as an unsigned
    // number and reads back as -3, and "M_PI * 2", about 6.28, is cut to 6.
    const Case cases[] = {
        {"4*2", 99, false, 8},                             // a text wins over the value
        {nullptr, 0, false, -1},   {nullptr, 0, true, -1}, // keeping 0 is for evaluated texts only
        {nullptr, 5, false, 5},    {nullptr, -1, false, -1}, {"2-2", 0, false, -1},
        {"2-2", 0, true, 0},       {"1 - 4", 0, false, -3}, // evaluated as unsigned, read back signed
        {"M_PI * 2", 0, false, 6},
    };
    for (const Case& c : cases) {
        const std::string label = c.text != nullptr ? c.text : std::to_string(c.value);
        Length length;
        ASSERT_EQ(set(length, "size * 2"), RC_SUCCESS); // a variable length before: its parts must go
        ASSERT_EQ(set(length, c.text, c.value, LENGTH_BIT, c.keepZero), RC_SUCCESS) << label;
        EXPECT_EQ(length.data.value, c.expected) << label;
        EXPECT_EQ(length.data.expressionText, nullptr) << label;
        EXPECT_EQ(length.data.expression, nullptr) << label;
        EXPECT_EQ(length.data.unit, LENGTH_BIT) << label;
        EXPECT_TRUE(length.data.isSet) << label;
    }
}

TEST(LengthData, VariableLengthsKeepTheirTextAndExpression)
{
    Length length;
    StringPtr source = text("size * 2");
    // Called directly and not through set(), because the source must stay alive for the pointer
    // comparison below. The 7 is ignored in favour of the text, and the value of a variable length
    // reads 0.
    ASSERT_EQ(LengthDataSet(&length.data, nullptr, 7, source.get(), LENGTH_BYTE, false), RC_SUCCESS);
    EXPECT_EQ(length.data.value, 0);
    ASSERT_NE(length.data.expressionText, nullptr);
    EXPECT_NE(length.data.expressionText, source.get()); // a copy of its own
    EXPECT_EQ(utf8Of(length.data.expressionText), "size * 2");
    ASSERT_NE(length.data.expression, nullptr);
    EXPECT_EQ(evaluatedWithSize3(length.data), 6);
    EXPECT_TRUE(length.data.isSet);

    // Release has to clear both pointers, as the destructor of Length releases the same record
    // again.
    ASSERT_EQ(LengthDataRelease(&length.data), RC_SUCCESS);
    EXPECT_EQ(length.data.expressionText, nullptr);
    EXPECT_EQ(length.data.expression, nullptr);
}

TEST(LengthData, UnspecifiedUnitKeepsTheUnitSetBefore)
{
    struct Case {
        LENGTH_UNIT before; // LENGTH_UNSPECIFIED: a fresh record
        LENGTH_UNIT set;
        LENGTH_UNIT expected;
    };
    const Case cases[] = {
        {LENGTH_UNSPECIFIED, LENGTH_UNSPECIFIED, LENGTH_BYTE},
        {LENGTH_BIT, LENGTH_UNSPECIFIED, LENGTH_BIT},
        {LENGTH_BIT, LENGTH_BYTE, LENGTH_BYTE},
        {LENGTH_BYTE, LENGTH_BIT, LENGTH_BIT},
    };
    for (const Case& c : cases) {
        Length length;
        if (c.before != LENGTH_UNSPECIFIED) {
            ASSERT_EQ(set(length, nullptr, 4, c.before), RC_SUCCESS);
        }
        ASSERT_EQ(set(length, "3", 0, c.set), RC_SUCCESS);
        EXPECT_EQ(length.data.unit, c.expected) << c.before << " then " << c.set;
        EXPECT_TRUE(length.data.isSet);
    }
    Length length;
    // A number outside the accepted units is refused, and a fresh record stays unset.
    EXPECT_EQ(set(length, nullptr, 4, static_cast<LENGTH_UNIT>(3)), RC_INVALID_PARAMETER);
    EXPECT_FALSE(length.data.isSet);
    EXPECT_EQ(LengthDataSet(nullptr, nullptr, 4, nullptr, LENGTH_BYTE, false), RC_INVALID_PARAMETER);
}

// A text that does not parse or evaluate must not cost the record the length it had, nor the expression
// that mapping evaluates.
TEST(LengthData, AFailingTextLeavesTheLengthAsItWas)
{
    log_test::LogMessages log;
    struct Case {
        const char* text;
        RC expected;
    };
    const Case cases[] = {
        {"(1", RC_EXPR_UNMATCHED_PARENTHESIS},
        {"2 3", RC_EVAL_PARSE},
        {"1 / 0", RC_EXPR_DIVISION_BY_ZERO},
        {"2 ^ 64", RC_EVAL_EVALUATE}, // beyond an unsigned 64-bit number
    };
    for (bool variable : {true, false}) {
        Length length;
        ASSERT_EQ(set(length, variable ? "size * 2" : "4*2", 0, LENGTH_BIT), RC_SUCCESS);
        // A shallow copy for comparing addresses and numbers; it owns nothing and must not be
        // released.
        const LENGTH_DATA before = length.data;
        for (const Case& c : cases) {
            // The 5 and the byte unit differ from what the record holds, so a partly applied call
            // would show in the checks below.
            EXPECT_EQ(set(length, c.text, 5, LENGTH_BYTE, false, log.source()), c.expected) << c.text;
            EXPECT_EQ(length.data.value, before.value) << c.text;
            EXPECT_EQ(length.data.expressionText, before.expressionText) << c.text;
            EXPECT_EQ(length.data.expression, before.expression) << c.text;
            EXPECT_EQ(length.data.unit, LENGTH_BIT) << c.text;
        }
        if (variable) {
            // Equal addresses don't prove that the objects are still alive, so the text is read
            // and the expression evaluated.
            EXPECT_EQ(utf8Of(length.data.expressionText), "size * 2");
            EXPECT_EQ(evaluatedWithSize3(length.data), 6);
        }
    }
    // The parse errors went to the log source given; constant texts are evaluated without one, so their
    // failures are only returned.
    const std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "EXP Expression parser error: 'Unmatched parenthesis': '(1'");
    for (const std::string& message : messages)
        EXPECT_EQ(message.find("Attempted a division by zero"), std::string::npos) << message;
}

TEST(LengthData, CopiesGetAnExpressionOfTheirOwn)
{
    auto source = std::make_unique<Length>();
    ASSERT_EQ(set(*source, "size * 2", 0, LENGTH_BIT), RC_SUCCESS);
    Length copy;
    ASSERT_EQ(set(copy, "count + 1"), RC_SUCCESS); // what the target held goes
    ASSERT_EQ(LengthDataCopy(&copy.data, &source->data, nullptr), RC_SUCCESS);
    EXPECT_EQ(copy.data.value, 0);
    EXPECT_EQ(copy.data.unit, LENGTH_BIT);
    EXPECT_TRUE(copy.data.isSet);
    EXPECT_EQ(copy.data.expressionText, source->data.expressionText); // a further reference
    ASSERT_NE(copy.data.expression, nullptr);
    EXPECT_NE(copy.data.expression, source->data.expression);
    // The expressions differ in address, yet the records compare equal, since value, unit and text
    // decide.
    EXPECT_EQ(LengthDataCompare(&copy.data, &source->data), 0);

    source.reset(); // the copy's length still maps
    EXPECT_EQ(utf8Of(copy.data.expressionText), "size * 2");
    EXPECT_EQ(evaluatedWithSize3(copy.data), 6);

    Length constant;
    ASSERT_EQ(set(constant, "4*2"), RC_SUCCESS);
    // Copying a constant over a variable length has to drop the old text and expression, or the
    // record would describe two lengths at once.
    ASSERT_EQ(LengthDataCopy(&copy.data, &constant.data, nullptr), RC_SUCCESS);
    EXPECT_EQ(copy.data.value, 8);
    EXPECT_EQ(copy.data.unit, LENGTH_BYTE);
    EXPECT_EQ(copy.data.expressionText, nullptr);
    EXPECT_EQ(copy.data.expression, nullptr);

    ASSERT_EQ(LengthDataCopy(&copy.data, &kLengthDataEmpty, nullptr), RC_SUCCESS);
    EXPECT_FALSE(copy.data.isSet);
    EXPECT_EQ(LengthDataCopy(&copy.data, &copy.data, nullptr), RC_SUCCESS);
    EXPECT_EQ(LengthDataCopy(nullptr, &constant.data, nullptr), RC_INVALID_PARAMETER);
}

TEST(LengthData, ComparesValueThenUnitThenText)
{
    struct Case {
        int64_t value[2];
        LENGTH_UNIT unit[2];
        const char* text[2];
        int expected;
    };
    // Engine strings order with a positive result when the first sorts before the second.
    const Case cases[] = {
        {{-1, 5}, {LENGTH_BYTE, LENGTH_BYTE}, {nullptr, nullptr}, -1}, // signed: "remaining" is smallest
        {{5, -1}, {LENGTH_BYTE, LENGTH_BYTE}, {nullptr, nullptr}, 1},
        {{8, 8}, {LENGTH_BIT, LENGTH_BYTE}, {nullptr, nullptr}, 1},
        {{8, 8}, {LENGTH_BYTE, LENGTH_BIT}, {nullptr, nullptr}, -1},
        {{0, 0}, {LENGTH_BYTE, LENGTH_BYTE}, {"a", "b"}, 1},
        {{0, 0}, {LENGTH_BYTE, LENGTH_BYTE}, {"b", "a"}, -1},
        {{0, 0}, {LENGTH_BYTE, LENGTH_BYTE}, {"a", "a"}, 0},
        {{0, 0}, {LENGTH_BYTE, LENGTH_BYTE}, {nullptr, "a"}, 1},
        {{0, 1}, {LENGTH_BIT, LENGTH_BYTE}, {"b", "a"}, -1}, // the value decides first
    };
    for (const Case& c : cases) {
        LENGTH_DATA sides[2] = {};
        StringPtr texts[2];
        for (int i = 0; i < 2; i++) {
            texts[i] = c.text[i] != nullptr ? text(c.text[i]) : nullptr;
            // The record borrows the string from texts, which outlives the comparison, so nothing
            // here goes through LengthDataRelease.
            sides[i] = LENGTH_DATA{texts[i].get(), c.value[i], nullptr, c.unit[i], true};
        }
        const int result = LengthDataCompare(&sides[0], &sides[1]);
        // Only the sign is checked: a result of 7 counts as 1 and one of -7 as -1.
        EXPECT_EQ((result > 0) - (result < 0), c.expected) << c.value[0] << " " << c.value[1];
    }
    EXPECT_EQ(LengthDataCompare(nullptr, &kLengthDataEmpty), 0);
}

TEST(LengthData, ConvertsToBitsWithoutOverflow)
{
    struct Case {
        int64_t length;
        LENGTH_UNIT unit;
        RC expected;
        int64_t bits;
    };
    // INT64_MAX / 8 times 8 is INT64_MAX - 7 and still fits; one byte more is 2^60, whose 2^63
    // bits don't. On the negative side INT64_MIN / 8 is exact, so its product is INT64_MIN itself.
    // -1 is a marker and is not scaled, while -2 bytes turns into -16 bits.
    const Case cases[] = {
        {8, LENGTH_BYTE, RC_SUCCESS, 64},
        {8, LENGTH_BIT, RC_SUCCESS, 8},
        {5, LENGTH_UNSPECIFIED, RC_SUCCESS, 40},
        {-1, LENGTH_BYTE, RC_SUCCESS, -1}, // everything that remains
        {-2, LENGTH_BYTE, RC_SUCCESS, -16},
        {INT64_MAX / 8, LENGTH_BYTE, RC_SUCCESS, INT64_MAX / 8 * 8},
        {INT64_MAX / 8 + 1, LENGTH_BYTE, RC_OUT_OF_RANGE, 0},
        {INT64_C(1) << 60, LENGTH_BYTE, RC_OUT_OF_RANGE, 0},
        {INT64_MAX, LENGTH_BYTE, RC_OUT_OF_RANGE, 0},
        {INT64_MAX, LENGTH_BIT, RC_SUCCESS, INT64_MAX},
        {INT64_MIN / 8, LENGTH_BYTE, RC_SUCCESS, INT64_MIN},
        {INT64_MIN / 8 - 1, LENGTH_BYTE, RC_OUT_OF_RANGE, 0},
    };
    for (const Case& c : cases) {
        // An arbitrary start value that must survive a failed conversion, as the output is written
        // only on success.
        int64_t bits = 12345;
        EXPECT_EQ(LengthDataToBits(c.length, c.unit, &bits), c.expected) << c.length;
        EXPECT_EQ(bits, c.expected == RC_SUCCESS ? c.bits : 12345) << c.length;
    }
    EXPECT_EQ(LengthDataToBits(1, LENGTH_BYTE, nullptr), RC_INVALID_PARAMETER);
}

} // namespace
