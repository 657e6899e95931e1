/*
 * Exercises the expression engine from parse to evaluated result, through the same C calls its
 * callers use. Most tests parse a text into an owned expression, evaluate it into a value of a
 * requested number kind and compare the number, return code and logged messages. Variables reach
 * an evaluation through a callback, usually backed by a table that also records which names were
 * asked for. A parse has to succeed before evaluation works, and one expression can be parsed and
 * evaluated repeatedly, even from two threads at once.
 */
#include "c/twexpeval.h"

#include "c/strutil.h"
#include "c/value.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/locale_fixture.h"
#include "tests/c/log_fixture.h"
#include "tests/c/owned_fixture.h"

#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace owned_test;

// Creates an expression and parses the source into it, expecting the given code. The checks do not
// stop the test, and the pointer returned owns the expression even when the parse fails. The
// temporary string made from the source is gone once the parse statement ends, so later
// evaluations run without it.
ExpressionPtr parsed(const std::string& source, LogSrc* log = nullptr, RC expected = RC_SUCCESS)
{
    Expression* expression = nullptr;
    EXPECT_EQ(ExpressionCreate(&expression, log), RC_SUCCESS);
    EXPECT_EQ(ExpressionParse(expression, text(source).get()), expected) << source;
    return ExpressionPtr(expression);
}

// Variables answered from a table, with the names asked in order; a name not in the table is not found.
struct Lookup {
    std::map<std::string, double> known;
    std::vector<std::string> asked;
    // Anything but success makes the callback return this code before it looks the name up.
    RC failure = RC_SUCCESS;
    // Reports a known name as found while leaving the value untouched, to show what evaluation
    // does with a value that holds no number.
    bool leaveEmpty = false;
};

// Evaluation callback that answers from the Lookup behind the context. The name is recorded first,
// so even a call that then fails shows up in the list. An unknown name returns success with found
// set to false; absence is not an error here.
RC lookup(Expression*, TarnString* name, Value* value, void* context, bool* found)
{
    Lookup* table = static_cast<Lookup*>(context);
    const std::string key = StringGetUTF8String(name);
    table->asked.push_back(key);
    if (table->failure != RC_SUCCESS)
        return table->failure;
    const auto it = table->known.find(key);
    *found = it != table->known.end();
    if (*found && !table->leaveEmpty)
        return ValueSetNumberFloat(value, it->second);
    return RC_SUCCESS;
}

// Starts from NaN, which equals nothing, so a failed query cannot pass a later comparison by
// accident.
double asFloat(Value* value)
{
    double number = NAN;
    EXPECT_EQ(ValueQueryNumberFloat(value, &number), RC_SUCCESS);
    return number;
}

// Checks both the type stored and the number. Fractions are cut towards zero, so 2.9 gives 2 and
// -2.9 gives -2, and "unlimited" is -1 when signed and all bits set when unsigned.
TEST(Expression, StoresTheResultAsTheKindAsked)
{
    struct Case {
        const char* text;
        int32_t kind;
        VALUE_TYPE type;
        uint64_t bits; // the stored number's bit pattern
    };
    // The large rows sit at the edges: 10^19 is above the signed maximum but fits unsigned, -2^63
    // is the lowest signed number, and 2^64 - 2048 is the largest double below 2^64.
    const Case cases[] = {
        {"unlimited", VALUE_NUMBER_UNSIGNED, VALUE_NUMBER_UNSIGNED, UINT64_MAX},
        {"unlimited", VALUE_NUMBER_SIGNED, VALUE_NUMBER_SIGNED, static_cast<uint64_t>(-1)},
        {"2.9", VALUE_NUMBER_SIGNED, VALUE_NUMBER_SIGNED, 2},
        {"-2.9", VALUE_NUMBER_SIGNED, VALUE_NUMBER_SIGNED, static_cast<uint64_t>(-2)},
        {"10000000000 * 1000000000", VALUE_NUMBER_UNSIGNED, VALUE_NUMBER_UNSIGNED, 10000000000000000000u},
        {"0 - 2 ^ 63", VALUE_NUMBER_SIGNED, VALUE_NUMBER_SIGNED, 0x8000000000000000u},
        {"2 ^ 64 - 2048", VALUE_NUMBER_UNSIGNED, VALUE_NUMBER_UNSIGNED, 0xFFFFFFFFFFFFF800u},
    };
    for (const Case& c : cases) {
        ExpressionPtr expression = parsed(c.text);
        ValuePtr value = newValue();
        ASSERT_EQ(ExpressionEvaluate(expression.get(), nullptr, nullptr, nullptr, value.get(), c.kind),
                  RC_SUCCESS)
            << c.text;
        VALUE_TYPE type = VALUE_NONE;
        ASSERT_EQ(ValueQueryType(value.get(), &type), RC_SUCCESS);
        EXPECT_EQ(type, c.type) << c.text;
        double number = 0;
        ASSERT_EQ(ValueQueryNumberFloat(value.get(), &number), RC_SUCCESS);
        // The value is read back as a double, so the expected bits are converted the same way, as
        // unsigned or signed by the stored type. UINT64_MAX thus compares as 2^64.
        if (type == VALUE_NUMBER_UNSIGNED)
            EXPECT_EQ(static_cast<double>(c.bits), number) << c.text;
        else
            EXPECT_EQ(static_cast<double>(static_cast<int64_t>(c.bits)), number) << c.text;
    }
}

// A result outside the integer range must fail with an evaluation error, log one message and leave
// the target value alone, while the float kind accepts the same result.
TEST(Expression, RefusesResultsThatDoNotFitTheIntegerKind)
{
    log_test::LogMessages log;
    struct Case {
        const char* text;
        int32_t kind;
        RC expected;
    };
    // Order matters in the zero rows: 0 * 10^200 * 10^200 stays 0 at every step, but 10^200 *
    // 10^200 overflows to infinity first, and infinity times 0 is NaN. 2^63 is one past the signed
    // maximum, yet fits unsigned.
    const Case cases[] = {
        {"pow(2, 64)", VALUE_NUMBER_UNSIGNED, RC_EVAL_EVALUATE},
        {"pow(2, 64)", VALUE_NUMBER_SIGNED, RC_EVAL_EVALUATE},
        {"pow(2, 63)", VALUE_NUMBER_SIGNED, RC_EVAL_EVALUATE},
        {"pow(2, 63)", VALUE_NUMBER_UNSIGNED, RC_SUCCESS},
        {"0 - 2 ^ 63 - 4096", VALUE_NUMBER_UNSIGNED, RC_EVAL_EVALUATE},
        {"0 * 10 ^ 200 * 10 ^ 200", VALUE_NUMBER_SIGNED, RC_SUCCESS},
        {"10 ^ 200 * 10 ^ 200 * 0", VALUE_NUMBER_SIGNED, RC_EVAL_EVALUATE}, // NaN
        {"10 ^ 200 * 10 ^ 200", VALUE_NUMBER_UNSIGNED, RC_EVAL_EVALUATE},   // infinity
        {"10 ^ 200 * 10 ^ 200", VALUE_NUMBER_FLOAT, RC_SUCCESS},
        {"pow(2, 64)", VALUE_NUMBER_FLOAT, RC_SUCCESS},
    };
    for (const Case& c : cases) {
        log.clear();
        ExpressionPtr expression = parsed(c.text);
        ValuePtr value = newValue();
        // A known number put in beforehand shows whether a failed evaluation wrote to the value.
        ASSERT_EQ(ValueSetNumberSigned(value.get(), 77), RC_SUCCESS);
        EXPECT_EQ(ExpressionEvaluate(expression.get(), log.source(), nullptr, nullptr, value.get(), c.kind),
                  c.expected)
            << c.text;
        if (c.expected != RC_SUCCESS) {
            EXPECT_EQ(log.messages(),
                      std::vector<std::string>{"EXP Expression parser error: 'Error evaluating "
                                               "expression': '" +
                                               std::string(c.text) + "'"});
            EXPECT_EQ(asFloat(value.get()), 77) << c.text; // the value is left as it was
        }
    }
    ExpressionPtr big = parsed("pow(2, 64)");
    ValuePtr value = newValue();
    ASSERT_EQ(ExpressionEvaluate(big.get(), nullptr, nullptr, nullptr, value.get(), VALUE_NUMBER_FLOAT),
              RC_SUCCESS);
    // 2^64 is a power of two, so a double holds it exactly and plain equality is enough.
    EXPECT_EQ(asFloat(value.get()), 18446744073709551616.0);
}

// Each text fails once, either in the parse or in the evaluation. After a failed parse, evaluation
// still returns RC_INVALID_CONTEXT but adds no message, which is why exactly one is expected per
// row.
TEST(Expression, FailuresGiveEngineCodesAndMessages)
{
    log_test::LogMessages log;
    struct Case {
        const char* text;
        RC parse;
        RC evaluate;
        const char* message;
    };
    // The last row has a constant 1 as its loop condition, so it would never end by itself; the
    // break code is what finishes it.
    const Case cases[] = {
        {"(1", RC_EXPR_UNMATCHED_PARENTHESIS, RC_INVALID_CONTEXT, "Unmatched parenthesis"},
        {"2 3", RC_EVAL_PARSE, RC_INVALID_CONTEXT, "Error parsing expression"},
        {"3 $ 4", RC_EXPR_INVALID_CHARACTERS, RC_INVALID_CONTEXT, "Invalid characters in expression"},
        {"1 / 0", RC_SUCCESS, RC_EXPR_DIVISION_BY_ZERO, "Attempted a division by zero"},
        {"sqrt(-1)", RC_SUCCESS, RC_EXPR_BAD_VALUE, "A bad value was passed to a function"},
        {"for(0,1,0,0)", RC_SUCCESS, RC_EXPR_BREAK, "Expression was broken by break function"},
    };
    for (const Case& c : cases) {
        log.clear();
        Expression* raw = nullptr;
        // The log goes in at creation because a parse takes no log of its own; evaluation is
        // handed one separately.
        ASSERT_EQ(ExpressionCreate(&raw, log.source()), RC_SUCCESS);
        ExpressionPtr expression(raw);
        EXPECT_EQ(ExpressionParse(raw, text(c.text).get()), c.parse) << c.text;
        EXPECT_EQ(ExpressionEvaluate(raw, log.source(), nullptr, nullptr, nullptr, VALUE_NUMBER_FLOAT),
                  c.evaluate)
            << c.text;
        EXPECT_EQ(log.messages(), std::vector<std::string>{"EXP Expression parser error: '" +
                                                           std::string(c.message) + "': '" + c.text + "'"});
        EXPECT_EQ(log.severities(), std::vector<int32_t>{SEVERITY_ERROR});
    }
}

TEST(Expression, LoopsAreStoppedAtTheThousandAndFirstAskOfOneEvaluation)
{
    // The break callback is asked at node 1 and then every 100,001 nodes, so its 1,001st ask falls on node
    // 100,001,001. This text evaluates 8 + 8n nodes: 8 ahead of the loop and 8 for each turn.
    struct Case {
        int64_t turns;
        RC expected;
    };
    // With 12,500,124 turns the count is 8 + 100,000,992 = 100,001,000 nodes, one short of the
    // deciding ask. One more turn makes 100,001,008 and passes it.
    const Case cases[] = {{12500124, RC_SUCCESS}, {12500125, RC_EXPR_BREAK}};
    for (const Case& c : cases) {
        ExpressionPtr loop = parsed("i = 0; for(0, below(i, " + std::to_string(c.turns) + "), i = i + 1, 0)");
        // No value is passed, so only the return code reports the outcome; the result itself is
        // not needed.
        EXPECT_EQ(ExpressionEvaluate(loop.get(), nullptr, nullptr, nullptr, nullptr, VALUE_NUMBER_FLOAT),
                  c.expected)
            << c.turns;
    }
}

TEST(Expression, UnparsedExpressionsSaySo)
{
    bytes_test::TraceLines trace;
    Expression* raw = nullptr;
    ASSERT_EQ(ExpressionCreate(&raw, nullptr), RC_SUCCESS);
    ExpressionPtr expression(raw);
    // Preset to the opposite of the expected answer, so the check fails if the query does not
    // write to it.
    bool hasVariables = true;
    EXPECT_EQ(ExpressionQueryHasVariables(raw, &hasVariables), RC_SUCCESS);
    EXPECT_FALSE(hasVariables);
    // A non-null marker that is never dereferenced; the query has to overwrite it with null.
    TarnString* source = reinterpret_cast<TarnString*>(1);
    EXPECT_EQ(ExpressionQueryText(raw, &source), RC_SUCCESS);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(ExpressionEvaluate(raw, nullptr, nullptr, nullptr, nullptr, VALUE_NUMBER_FLOAT),
              RC_INVALID_CONTEXT);
    EXPECT_TRUE(trace.contains("Expression is not parsed"));
    const GrowArray<TarnString*>* names = nullptr;
    EXPECT_EQ(ExpressionQueryVariables(raw, &names), RC_INVALID_CONTEXT);
    EXPECT_EQ(ExpressionDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ExpressionParse(raw, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ExpressionEvaluate(nullptr, nullptr, nullptr, nullptr, nullptr, VALUE_NUMBER_FLOAT),
              RC_INVALID_PARAMETER);

    // A failed parse after a good one leaves the expression unparsed.
    ASSERT_EQ(ExpressionParse(raw, text("1 + 1").get()), RC_SUCCESS);
    ASSERT_EQ(ExpressionParse(raw, text("1 +").get()), RC_EXPR_SYNTAX);
    EXPECT_EQ(ExpressionEvaluate(raw, nullptr, nullptr, nullptr, nullptr, VALUE_NUMBER_FLOAT),
              RC_INVALID_CONTEXT);
}

// Follows variables from the listed names to the callback and back into the result, and checks
// which texts count as having variables.
TEST(Expression, VariablesComeFromTheCallback)
{
    ExpressionPtr expression = parsed("this.size + count");
    const GrowArray<TarnString*>* names = nullptr;
    ASSERT_EQ(ExpressionQueryVariables(expression.get(), &names), RC_SUCCESS);
    std::vector<std::string> listed;
    for (uint32_t i = 0; i < names->count; ++i)
        listed.push_back(StringGetUTF8String(names->data[i]));
    // The list drops the "this." prefix, while the callback further down is asked for the full
    // "this.size". Both come in alphabetical order here, not in the order of the text.
    EXPECT_EQ(listed, (std::vector<std::string>{"count", "size"}));

    Lookup table;
    table.known = {{"this.size", 10}, {"count", 3}};
    ValuePtr value = newValue();
    ASSERT_EQ(ExpressionEvaluate(expression.get(), nullptr, lookup, &table, value.get(), VALUE_NUMBER_FLOAT),
              RC_SUCCESS);
    EXPECT_EQ(asFloat(value.get()), 13);
    EXPECT_EQ(table.asked, (std::vector<std::string>{"count", "this.size"}));

    // Each evaluation asks again.
    table.known["count"] = 4;
    ASSERT_EQ(ExpressionEvaluate(expression.get(), nullptr, lookup, &table, value.get(), VALUE_NUMBER_FLOAT),
              RC_SUCCESS);
    EXPECT_EQ(asFloat(value.get()), 14);

    ExpressionPtr constant = parsed("M_PI * 2");
    // An assigned name counts as a variable too, while the constant M_PI does not.
    ExpressionPtr assigning = parsed("x = 2");
    bool hasVariables = true;
    ASSERT_EQ(ExpressionQueryHasVariables(constant.get(), &hasVariables), RC_SUCCESS);
    EXPECT_FALSE(hasVariables);
    ASSERT_EQ(ExpressionQueryHasVariables(assigning.get(), &hasVariables), RC_SUCCESS);
    EXPECT_TRUE(hasVariables);

    // "unlimited" is never asked for and is listed among the names.
    ExpressionPtr bounded = parsed("min(unlimited, n)");
    Lookup none;
    none.known = {{"n", 7}};
    ASSERT_EQ(ExpressionEvaluate(bounded.get(), nullptr, lookup, &none, value.get(), VALUE_NUMBER_SIGNED),
              RC_SUCCESS);
    // "unlimited" is -1, so min(-1, 7) gives -1.
    EXPECT_EQ(asFloat(value.get()), -1);
    EXPECT_EQ(none.asked, std::vector<std::string>{"n"});
    ASSERT_EQ(ExpressionQueryVariables(bounded.get(), &names), RC_SUCCESS);
    EXPECT_EQ(names->count, 2u);
}

// Covers the three ways a lookup can disappoint: name not found, found without a number, and an
// outright error. Only the first lets the evaluation finish, with a logged message.
TEST(Expression, AVariableNotFoundIsZeroNotThePreviousOne)
{
    log_test::LogMessages log;
    ExpressionPtr expression = parsed("b + a");
    Lookup table;
    table.known = {{"a", 5}};
    ValuePtr value = newValue();
    ASSERT_EQ(
        ExpressionEvaluate(expression.get(), log.source(), lookup, &table, value.get(), VALUE_NUMBER_FLOAT),
        RC_SUCCESS);
    EXPECT_EQ(table.asked, (std::vector<std::string>{"a", "b"}));
    // "a" is asked before "b", so a leftover 5 would make the sum 10. Reading the missing "b" as 0
    // gives 5.
    EXPECT_EQ(asFloat(value.get()), 5);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"EXP Variable 'b' not found"});

    // Found, but nothing put into the value: not a number.
    table.leaveEmpty = true;
    EXPECT_EQ(
        ExpressionEvaluate(expression.get(), log.source(), lookup, &table, value.get(), VALUE_NUMBER_FLOAT),
        RC_INVALID_CONTEXT);
    // A failing callback stops with its code.
    table.failure = RC_NOT_FOUND;
    EXPECT_EQ(
        ExpressionEvaluate(expression.get(), log.source(), lookup, &table, value.get(), VALUE_NUMBER_FLOAT),
        RC_NOT_FOUND);
}

// Runs under a locale whose decimal separator is a comma. The numbers must still be read with a
// point, both in the expression text and in a variable's text.
TEST(Expression, NumbersReadAlikeUnderAnyLocale)
{
    locale_test::CommaLocaleScope scope;
    ASSERT_TRUE(scope.active()) << scope.problem();
    ExpressionPtr expression = parsed("2.5 + 0.25");
    ValuePtr value = newValue();
    ASSERT_EQ(
        ExpressionEvaluate(expression.get(), nullptr, nullptr, nullptr, value.get(), VALUE_NUMBER_FLOAT),
        RC_SUCCESS);
    EXPECT_EQ(asFloat(value.get()), 2.75);

    // A variable handed over as text is read by the same rules.
    ExpressionPtr scaled = parsed("x * 2");
    Lookup unused;
    // Answers every name with the text "1.25" and ignores its context, so the table passed along
    // stays unused.
    auto textLookup = [](Expression*, TarnString*, Value* target, void*, bool* found) -> RC {
        *found = true;
        TarnString* number = nullptr;
        RC rc = StringCreateFromUtf8String(&number, nullptr, "1.25");
        if (rc == RC_SUCCESS)
            rc = ValueSetString(target, number);
        StringDestroy(number);
        return rc;
    };
    ASSERT_EQ(ExpressionEvaluate(scaled.get(), nullptr, textLookup, &unused, value.get(), VALUE_NUMBER_FLOAT),
              RC_SUCCESS);
    // 1.25 * 2 is 2.5; reading that stopped at the point would give 2.
    EXPECT_EQ(asFloat(value.get()), 2.5);
}

// The text handed to the parse belongs to the expression being parsed, so it must not be lost
// while the parse replaces the old state.
TEST(Expression, ReparsingWithItsOwnTextKeepsTheText)
{
    ExpressionPtr expression = parsed("a + 1");
    TarnString* own = nullptr;
    ASSERT_EQ(ExpressionQueryText(expression.get(), &own), RC_SUCCESS);
    ASSERT_EQ(ExpressionParse(expression.get(), own), RC_SUCCESS);
    // Asked for again, because the pointer from before the second parse may no longer be the
    // current text.
    ASSERT_EQ(ExpressionQueryText(expression.get(), &own), RC_SUCCESS);
    EXPECT_STREQ(StringGetUTF8String(own), "a + 1");
}

// One thread reparses while the other queries and evaluates the same expression. Each evaluation
// must see one whole parse, never a mixture or an unparsed state.
TEST(Expression, SharedBetweenThreads)
{
    Expression* raw = nullptr;
    ASSERT_EQ(ExpressionCreate(&raw, nullptr), RC_SUCCESS);
    ExpressionPtr expression(raw);
    StringPtr first = text("x + 1");
    StringPtr second = text("2 * 3");
    ASSERT_EQ(ExpressionParse(raw, first.get()), RC_SUCCESS);
    std::atomic<bool> stop{false};
    // The parser starts once an evaluation ran, so that the two overlap however the threads are scheduled.
    std::atomic<bool> evaluating{false};
    std::thread parser([&] {
        while (!evaluating)
            std::this_thread::yield();
        // The texts alternate, starting with "2 * 3", so that each parse really changes the
        // expression.
        for (int i = 0; i < 2000; ++i)
            EXPECT_EQ(ExpressionParse(raw, (i % 2 != 0 ? first : second).get()), RC_SUCCESS);
        stop = true;
    });
    int evaluations = 0;
    while (!stop) {
        TarnString* source = nullptr;
        ASSERT_EQ(ExpressionQueryText(raw, &source), RC_SUCCESS);
        bool hasVariables = false;
        ASSERT_EQ(ExpressionQueryHasVariables(raw, &hasVariables), RC_SUCCESS);
        ValuePtr value = newValue();
        // The table is local to this thread and made anew each turn, so recording the names needs
        // no lock.
        Lookup table;
        table.known = {{"x", 5}};
        ASSERT_EQ(ExpressionEvaluate(raw, nullptr, lookup, &table, value.get(), VALUE_NUMBER_FLOAT),
                  RC_SUCCESS);
        // Both texts give 6, as 5 + 1 and as 2 * 3, so the result does not depend on which parse
        // the evaluation met.
        EXPECT_EQ(asFloat(value.get()), 6);
        ++evaluations;
        evaluating = true;
    }
    parser.join();
    EXPECT_GT(evaluations, 0);
}

// A library code of 0 means success whatever the operation was, -1 falls back to the operation's
// own code, and 1 and 23 have engine codes of their own that replace it.
TEST(Expression, MapsEvaluatorCodes)
{
    struct Case {
        int32_t library;
        RC operation;
        RC engine;
    };
    const Case cases[] = {
        {1, RC_EVAL_PARSE, RC_EXPR_MEMORY}, {23, RC_EVAL_PARSE, RC_EXPR_BAD_VALUE},
        {-1, RC_EVAL_PARSE, RC_EVAL_PARSE}, {-1, RC_EVAL_CREATE_VALUE_LIST, RC_EVAL_CREATE_VALUE_LIST},
        {0, RC_EVAL_EVALUATE, RC_SUCCESS},
    };
    for (const Case& c : cases) {
        // Preset to a number that no row expects, so a mapping that writes nothing is noticed.
        RC engine = -7;
        ASSERT_EQ(ExpressionMapErrorCode(c.library, c.operation, &engine), RC_SUCCESS);
        EXPECT_EQ(engine, c.engine) << c.library;
    }
}

} // namespace
