// The expression evaluator beside a plain reference evaluator: texts must come to the same codes, error
// ranges, results and variables.
#include "c/expreval.h"

#include "tests/c/expreval_model.h"

#include <gtest/gtest.h>

#include <utility>

using expr_model::Lists;
using expr_model::Outcome;

namespace {

// The built-in functions and constants, made once per test and shared by every text it runs.
class SharedLists {
public:
    // Uses EXPECT because a fatal ASSERT returns from the function with a value, which a
    // constructor does not allow.
    SharedLists()
    {
        EXPECT_EQ(exprValueListCreate(&functions_), 0);
        EXPECT_EQ(exprBuiltinFunctionsInit(functions_), 0);
        EXPECT_EQ(exprValueListCreate(&constants_), 0);
        EXPECT_EQ(exprBuiltinConstantsInit(constants_), 0);
    }
    ~SharedLists()
    {
        // The two lists come from the same create call but are freed by different functions.
        exprFunctionListFree(functions_);
        exprValueListFree(constants_);
    }
    // The destructor frees both lists, so a copy would free them a second time.
    SharedLists(const SharedLists&) = delete;
    SharedLists& operator=(const SharedLists&) = delete;

    // The library's answer for `text` over a fresh variable list (or none).
    Outcome run(const std::string& text, Lists lists) const
    {
        Outcome outcome;
        // Stays null when the case asks for no variables, and the library then gets no list.
        // Otherwise each text starts with an empty one, so no variable carries over from the text
        // before.
        ExprList* variables = nullptr;
        if (lists.variables && exprValueListCreate(&variables) != 0) {
            outcome.code = EXPR_ERROR_MEMORY;
            return outcome;
        }
        ExprObject* object = nullptr;
        outcome.code = exprObjectCreate(&object, lists.functions ? functions_ : nullptr, variables,
                                        lists.constants ? constants_ : nullptr, nullptr, nullptr);
        if (outcome.code == 0) {
            outcome.code = exprParse(object, text.c_str());
            // Read after a failed parse too, as that is when the range matters. An error found
            // later, during evaluation, keeps the range read here.
            exprErrorRange(object, &outcome.start, &outcome.end);
            if (outcome.code == 0) {
                outcome.parsed = true;
                outcome.code = exprObjectEvaluate(object, &outcome.value);
            }
            exprObjectFree(object);
        }
        // Tests parsed and not the code, because statements that ran before an evaluation error
        // leave their variables behind: "x = 2; x / (x - x)" fails with 18 and x is still 2. The
        // list belongs to this function, so it can be read after the object is freed.
        if (outcome.parsed && variables != nullptr) {
            const char* name = nullptr;
            double value = 0.0;
            // A null cookie starts the walk, each returned one continues it, and a null result
            // ends it.
            for (void* cookie = exprValueListNext(variables, &name, &value, nullptr, nullptr);
                 cookie != nullptr; cookie = exprValueListNext(variables, &name, &value, nullptr, cookie)) {
                // A name listed twice shows up as an extra variable.
                if (!outcome.variables.emplace(name, value).second)
                    outcome.variables.emplace(std::string(name) + " (again)", value);
            }
        }
        exprValueListFree(variables);
        return outcome;
    }

private:
    ExprList* functions_ = nullptr;
    ExprList* constants_ = nullptr;
};

// Runs texts through both evaluators and reports the first few that differ.
class Comparison {
public:
    explicit Comparison(Lists lists = Lists()) : lists_(lists) {}

    // False once enough differences have been reported to stop the loop.
    bool check(const std::string& text)
    {
        // An empty string means that the two outcomes agree.
        const std::string difference =
            expr_model::difference(expr_model::evaluate(text, lists_), shared_.run(text, lists_));
        if (!difference.empty()) {
            ADD_FAILURE() << "\"" << text << "\": " << difference;
            failures_++;
        }
        checked_++;
        // Turns false with the fifth difference, which has been reported by then.
        return failures_ < 5;
    }

    int checked() const { return checked_; }

private:
    Lists lists_;
    SharedLists shared_;
    int failures_ = 0;
    int checked_ = 0;
};

// The reference itself on worked examples, then the library beside it on the same texts: the generated
// texts never hold numbers other than 1, comments, hexadecimal, constants or references.
struct Example {
    std::string text;
    int code;
    // First and last character of the error, counted from 0 and both included: "max()" has 0 and
    // 4. Both are -1 where no range is expected.
    int32_t start;
    int32_t end;
    double value; // when the text evaluates
    // Variables that must exist afterwards with these values; further ones are not ruled out by
    // this list.
    std::vector<std::pair<const char*, double>> variables;
    Lists lists;
};

// The flags stand for functions, variables and constants, in this order.
const Lists noVariables = {true, false, true};
const Lists noFunctions = {false, true, true};
const Lists noConstants = {true, true, false};

// The table is built on the first call and kept, so the returned reference stays valid between
// tests.
const std::vector<Example>& examples()
{
    // Some rows show rules that are easy to miss. "2 ^ 3 ^ 2" is 64 because ^ groups to the left,
    // "-2 ^ 2" is 4 because the sign binds tighter, and large hexadecimal numbers stop at
    // 2147483647. A name of 255 characters passes; with 256 the range covers all of it, as does 4
    // to 259 for the digits after "1 + ". Seeds 1 and 4294967297, which is 2^32 + 1, give the same
    // rand result. Assigning M_PI fails with 21 unless the constants list is left out.
    static const std::vector<Example> table = {
        {"1 + 2 * 3", 0, -1, -1, 7, {}, {}},
        {"(1 + 2) * 3", 0, -1, -1, 9, {}, {}},
        {"2 ^ 3 ^ 2", 0, -1, -1, 64, {}, {}},
        {"-2 ^ 2", 0, -1, -1, 4, {}, {}},
        {"8 - 2 - 1", 0, -1, -1, 5, {}, {}},
        {"8 / 2 / 2", 0, -1, -1, 2, {}, {}},
        {"2*-3", 0, -1, -1, -6, {}, {}},
        {"- - 3", 0, -1, -1, 3, {}, {}},
        {"+3", 0, -1, -1, 3, {}, {}},
        {"x = 3; y = x * 2; y + 1", 0, -1, -1, 7, {{"x", 3}, {"y", 6}}, {}},
        {"a = b = 5", 0, -1, -1, 5, {{"a", 5}, {"b", 5}}, {}},
        {"1; x = 2;", 0, -1, -1, 2, {{"x", 2}}, {}},
        {"1;;2", 11, 2, 2, 0, {}, {}},
        {";1", 11, 0, 0, 0, {}, {}},
        {"(1;2)", 11, 2, 2, 0, {}, {}},
        {"(1", 10, -1, -1, 0, {}, {}},
        {"1)", 10, 1, 1, 0, {}, {}},
        {"()", 11, -1, -1, 0, {}, {}},
        {"(1)(2)", 11, -1, -1, 0, {}, {}},
        {"2 3", -1, -1, -1, 0, {}, {}},
        {"1 +", 11, 2, 2, 0, {}, {}},
        {"* 2", 11, 0, 0, 0, {}, {}},
        {"1 ^", 11, 2, 2, 0, {}, {}},
        {"1 = 2", 11, -1, -1, 0, {}, {}},
        {"x = ", 11, -1, -1, 0, {}, {}},
        {",", -1, 0, 0, 0, {}, {}},
        {"1 -", 11, 2, 2, 0, {}, {}},
        {"0x10", 0, -1, -1, 16, {}, {}},
        {"0xFFFFFFFF", 0, -1, -1, 2147483647, {}, {}},
        {"0x1fffffffff", 0, -1, -1, 2147483647, {}, {}},
        {".5", 0, -1, -1, 0.5, {}, {}},
        {"1e3", -1, -1, -1, 0, {}, {}},
        {"3 # the rest is a comment", 0, -1, -1, 3, {}, {}},
        {"# one\n4 # two\r", 0, -1, -1, 4, {}, {}},
        {"   ", 9, -1, -1, 0, {}, {}},
        {"# only a comment", 9, -1, -1, 0, {}, {}},
        {"", 9, -1, -1, 0, {}, {}},
        {"3 $ 4", 5, 2, 2, 0, {}, {}},
        {"1 / 0", 18, -1, -1, 0, {}, {}},
        {"x = 2; x / (x - x)", 18, -1, -1, 0, {{"x", 2}}, {}},
        {"pow(-1, 0.5)", 23, -1, -1, 0, {}, {}},
        {"0 ^ -1", 23, -1, -1, 0, {}, {}},
        {"M_PI", 0, -1, -1, 3.141592653589793, {}, {}},
        {"M_1_SQRTPI", 0, -1, -1, 0.56418958354776, {}, {}},
        {"M_PI = 3", 21, -1, -1, 0, {}, {}},
        {"rand(&M_PI)", 22, -1, -1, 0, {}, {}},
        {"max(1)", 0, -1, -1, 1, {}, {}},
        {"max(1, 3, 2)", 0, -1, -1, 3, {}, {}},
        {"max()", 15, 0, 4, 0, {}, {}},
        {"max(1,)", -1, -1, -1, 0, {}, {}},
        {"max(1, &x)", 15, 0, 9, 0, {}, {}},
        {"max(1 & x)", 11, -1, -1, 0, {}, {}},
        {"max(&1)", 11, -1, -1, 0, {}, {}},
        {"pow(2)", 15, 0, 5, 0, {}, {}},
        {"pow(2, 10)", 0, -1, -1, 1024, {}, {}},
        {"rand()", 15, 0, 5, 0, {}, {}},
        {"foo(1)", 14, 0, 2, 0, {}, {}},
        {"x (1)", 14, 0, 0, 0, {}, {}},
        {"1 (2)", 11, -1, -1, 0, {}, {}},
        {"1 max(3)", -1, -1, -1, 0, {}, {}},
        {"s = 1; rand(&s)", 0, -1, -1, 41.0 / 32768, {{"s", 2745024}}, {}},
        {"s = 4294967297; rand(&s)", 0, -1, -1, 41.0 / 32768, {{"s", 2745024}}, {}},
        {std::string(255, 'a'), 0, -1, -1, 0, {}, {}},
        {std::string(256, 'a'), 13, 0, 255, 0, {}, {}},
        {"1 + " + std::string(256, '7'), 13, 4, 259, 0, {}, {}},
        {"x", 19, -1, -1, 0, {}, noVariables},
        {"x = 1", 19, -1, -1, 0, {}, noVariables},
        {"M_PI = 1", 21, -1, -1, 0, {}, noVariables},
        {"max(1)", 14, -1, -1, 0, {}, noFunctions},
        {"M_PI = 1", 0, -1, -1, 1, {{"M_PI", 1}}, noConstants},
    };
    return table;
}

TEST(ExprModel, ReferenceAnswersTheWorkedExamples)
{
    for (const Example& e : examples()) {
        SCOPED_TRACE("\"" + e.text + "\"");
        const Outcome o = expr_model::evaluate(e.text, e.lists);
        EXPECT_EQ(o.code, e.code);
        EXPECT_EQ(o.start, e.start);
        EXPECT_EQ(o.end, e.end);
        // The value in the table is only a filler for texts that fail, so it is compared on
        // success alone, and then exactly, without a tolerance.
        if (o.parsed && o.code == 0) {
            EXPECT_EQ(o.value, e.value);
        }
        for (const auto& v : e.variables) {
            // Comes before at, which would throw for a missing name; a failure here ends the whole
            // test.
            ASSERT_EQ(o.variables.count(v.first), 1u) << v.first;
            EXPECT_EQ(o.variables.at(v.first), v.second) << v.first;
        }
    }
}

TEST(ExprModel, LibraryAgreesOnTheWorkedExamples)
{
    // A Comparison is tied to one choice of lists, so the table is walked once per choice and a
    // text runs only under the lists its row names.
    for (const Lists lists : {Lists(), noVariables, noFunctions, noConstants}) {
        Comparison comparison(lists);
        // The result of check is not used here, so the remaining texts still run after five
        // differences.
        for (const Example& e : examples()) {
            if (e.lists.functions == lists.functions && e.lists.variables == lists.variables &&
                e.lists.constants == lists.constants)
                comparison.check(e.text);
        }
    }
}

} // namespace
