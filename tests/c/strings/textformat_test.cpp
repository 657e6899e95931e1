/*
 * Checks that text formatting and number parsing keep to C-locale rules while a comma locale is in
 * force. Each test first creates the locale scope and asserts that it is active, since under a
 * locale with a decimal point the same checks would pass and prove nothing. The two parsing tests
 * run tables of inputs and compare the value, the characters consumed and errno, so partial parses
 * and range errors are pinned as well as clean ones.
 */
#include "c/textformat.h"

#include "tests/c/locale_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace {

using locale_test::CommaLocaleScope;

TEST(TextFormat, WritesNumbersWithADecimalPointUnderACommaLocale)
{
    CommaLocaleScope scope;
    ASSERT_TRUE(scope.active()) << scope.problem();
    // The full text "1.50|12345" has ten characters; eight bytes hold seven of them and the
    // terminator.
    char buffer[8];
    size_t length = 0;
    ASSERT_EQ(TextFormat(buffer, sizeof(buffer), &length, "%.2f|%d", 1.5, 12345), RC_SUCCESS);
    EXPECT_STREQ(buffer, "1.50|12"); // cut to the buffer, length as written
    EXPECT_EQ(length, 7u);
}

TEST(TextFormat, ParsesDoublesByCLocaleRulesUnderACommaLocale)
{
    CommaLocaleScope scope;
    ASSERT_TRUE(scope.active()) << scope.problem();
    const struct {
        const char* text;
        double value;
        size_t consumed;
        int error;
    } cases[] = {
        {"2.5", 2.5, 3, 0},
        {"1,5", 1.0, 1, 0}, // the comma is no decimal separator here
        {"  -3.25e2x", -325.0, 9, 0},
        {"+.5", 0.5, 3, 0},
        {"abc", 0.0, 0, 0},
        {"", 0.0, 0, 0},
        {"1e400", HUGE_VAL, 5, ERANGE},
        {"-1e400", -HUGE_VAL, 6, ERANGE},
        {"0x1p4", 16.0, 5, 0},
        {"inf!", INFINITY, 3, 0},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        // A successful parse need not reset errno, so the ERANGE of "1e400" would otherwise leak
        // into a later case.
        errno = 0;
        const double value = TextToDouble(c.text, &end);
        EXPECT_EQ(errno, c.error) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
    char* end = nullptr;
    // NaN equals nothing, itself included, so it cannot sit in the table above.
    EXPECT_TRUE(isnan(TextToDouble("nan", &end)));
    EXPECT_EQ(TextToDouble("7.25", nullptr), 7.25); // the end pointer is optional
}

TEST(TextFormat, ParsesIntegersByCLocaleRulesUnderACommaLocale)
{
    CommaLocaleScope scope;
    ASSERT_TRUE(scope.active()) << scope.problem();
    const struct {
        const char* text;
        int base;
        int64_t value;
        size_t consumed;
        int error;
    } cases[] = {
        {"  -42z", 10, -42, 5, 0},
        {"1.234", 10, 1, 1, 0},
        {"0x1F", 16, 31, 4, 0},
        {"0x1F", 0, 31, 4, 0},
        {"017", 0, 15, 3, 0},
        {"z", 36, 35, 1, 0},
        {"x", 10, 0, 0, 0},
        {"9223372036854775807", 10, INT64_MAX, 19, 0},
        {"9223372036854775808", 10, INT64_MAX, 19, ERANGE},
        {"-9223372036854775808", 10, INT64_MIN, 20, 0},
        {"-9223372036854775809", 10, INT64_MIN, 20, ERANGE},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        errno = 0;
        const int64_t value = TextToInt64(c.text, &end, c.base);
        EXPECT_EQ(errno, c.error) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
    errno = 0;
    // Base 1 is no valid base: the result is 0 with EINVAL, even though the digits are fine.
    EXPECT_EQ(TextToInt64("12", nullptr, 1), 0);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
