// The expression evaluator beside a plain reference evaluator: every short text over a small alphabet and
// many random longer ones must come to the same codes, error ranges, results and variables.
#include "c/expreval.h"

#include "tests/c/mapping/expreval_model.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

using expr_model::Lists;
using expr_model::Outcome;

namespace {

// The built-in functions and constants, made once per test and shared by every text it runs.
class SharedLists {
public:
    SharedLists()
    {
        EXPECT_EQ(exprValueListCreate(&functions_), 0);
        EXPECT_EQ(exprBuiltinFunctionsInit(functions_), 0);
        EXPECT_EQ(exprValueListCreate(&constants_), 0);
        EXPECT_EQ(exprBuiltinConstantsInit(constants_), 0);
    }
    ~SharedLists()
    {
        exprFunctionListFree(functions_);
        exprValueListFree(constants_);
    }
    SharedLists(const SharedLists&) = delete;
    SharedLists& operator=(const SharedLists&) = delete;

    // The library's answer for `text` over a fresh variable list (or none).
    Outcome run(const std::string& text, Lists lists) const
    {
        Outcome outcome;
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
            exprErrorRange(object, &outcome.start, &outcome.end);
            if (outcome.code == 0) {
                outcome.parsed = true;
                outcome.code = exprObjectEvaluate(object, &outcome.value);
            }
            exprObjectFree(object);
        }
        if (outcome.parsed && variables != nullptr) {
            const char* name = nullptr;
            double value = 0.0;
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
        const std::string difference =
            expr_model::difference(expr_model::evaluate(text, lists_), shared_.run(text, lists_));
        if (!difference.empty()) {
            ADD_FAILURE() << "\"" << text << "\": " << difference;
            failures_++;
        }
        checked_++;
        return failures_ < 5;
    }

    int checked() const { return checked_; }

private:
    Lists lists_;
    SharedLists shared_;
    int failures_ = 0;
    int checked_ = 0;
};

struct Symbol {
    const char* text;
    const char* word; // for test names
};

// "max(" stands for the two tokens max and "(".
const Symbol alphabet[] = {
    {"1", "One"},    {"x", "X"},         {"+", "Plus"},      {"-", "Minus"},  {"*", "Times"},
    {"/", "Over"},   {"^", "Caret"},     {"(", "Open"},      {")", "Close"},  {",", "Comma"},
    {"=", "Equals"}, {";", "Semicolon"}, {"&", "Ampersand"}, {"max(", "Max"},
};
const int alphabetSize = sizeof alphabet / sizeof alphabet[0];

// Every text of `first` followed by 0 to `most` - 1 symbols of `symbols`, joined by single spaces, until
// `check` asks to stop.
template <typename Check>
void eachText(const std::vector<std::string>& symbols, int first, int most, Check check)
{
    const int n = static_cast<int>(symbols.size());
    for (int length = 1; length <= most; length++) {
        std::vector<int> rest(length - 1, 0);
        for (;;) {
            std::string text = symbols[first];
            for (int s : rest)
                text += " " + symbols[s];
            if (!check(text))
                return;
            int i = length - 2;
            while (i >= 0 && ++rest[i] == n)
                rest[i--] = 0;
            if (i < 0)
                break;
        }
    }
}

std::vector<std::string> alphabetTexts()
{
    std::vector<std::string> symbols;
    for (const Symbol& s : alphabet)
        symbols.push_back(s.text);
    return symbols;
}

class EveryShortText : public testing::TestWithParam<int> {};

TEST_P(EveryShortText, AgreesWithTheReference)
{
    Comparison comparison;
    eachText(alphabetTexts(), GetParam(), 5, [&](const std::string& text) { return comparison.check(text); });
    EXPECT_GT(comparison.checked(), 1);
}

INSTANTIATE_TEST_SUITE_P(ExprModel, EveryShortText, testing::Range(0, alphabetSize),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string("StartingWith") + alphabet[info.param].word;
                         });

// Without one of the lists, and with a constant among the symbols, the texts reach the codes for missing
// lists and misused constants.
struct ListCase {
    const char* name;
    Lists lists;
};

const ListCase listCases[] = {
    {"AllLists", {true, true, true}},
    {"NoFunctions", {false, true, true}},
    {"NoVariables", {true, false, true}},
    {"NoConstants", {true, true, false}},
};

class ShortTextWithLists : public testing::TestWithParam<ListCase> {};

TEST_P(ShortTextWithLists, AgreesWithTheReference)
{
    std::vector<std::string> symbols = alphabetTexts();
    symbols.push_back("M_PI");
    Comparison comparison(GetParam().lists);
    for (int first = 0; first < static_cast<int>(symbols.size()); first++)
        eachText(symbols, first, 4, [&](const std::string& text) { return comparison.check(text); });
}

INSTANTIATE_TEST_SUITE_P(ExprModel, ShortTextWithLists, testing::ValuesIn(listCases),
                         [](const testing::TestParamInfo<ListCase>& info) {
                             return std::string(info.param.name);
                         });

// Random texts of up to 30 tokens. Uniformly drawn ones nearly always fail the parenthesis and ";" checks,
// so most are drawn along the grammar: an operand where one is expected, an operator after it, now and then
// a symbol at random, and open parentheses mostly closed at the end.
class TextGenerator {
public:
    explicit TextGenerator(uint32_t seed) : random_(seed) {}

    std::string next()
    {
        const int length = 1 + below(30);
        if (below(4) == 0) {
            std::string text;
            for (int i = 0; i < length; i++)
                append(text, alphabet[below(alphabetSize)].text);
            return text;
        }
        return shaped(length);
    }

private:
    int below(int bound) { return static_cast<int>(random_() % static_cast<uint32_t>(bound)); }

    static void append(std::string& text, const char* symbol)
    {
        if (!text.empty())
            text += ' ';
        text += symbol;
    }

    // Where a text drawn along the grammar stands.
    struct State {
        std::vector<bool> open;  // one per open parenthesis: whether it opened a call
        bool operand = true;     // an operand is expected next
        bool rangeStart = true;  // the next symbol starts a range
        bool assignable = false; // the last symbol is an x that started a range
        bool reference = false;  // the last symbol is a "&"

        // Symbols still needed to end on an operand with every parenthesis closed.
        int owed() const { return static_cast<int>(open.size()) + (operand ? 1 : 0); }

        void take(const std::string& s)
        {
            assignable = s == "x" && rangeStart;
            reference = s == "&";
            if (s == "(" || s == "max(") {
                open.push_back(s == "max(");
                operand = true;
                rangeStart = true;
            } else if (s == ")") {
                if (!open.empty())
                    open.pop_back();
                operand = false;
                rangeStart = false;
            } else if (s == "1" || s == "x") {
                operand = false;
                rangeStart = false;
            } else {
                operand = true;
                rangeStart = s == ";" || s == "," || s == "=";
            }
        }
    };

    const char* choose(const State& state)
    {
        if (below(15) == 0)
            return alphabet[below(alphabetSize)].text;
        if (state.reference)
            return "x";
        std::vector<const char*> choices;
        if (state.operand) {
            choices = {"1", "1", "x", "x", "(", "max(", "-"};
            if (state.rangeStart && !state.open.empty() && state.open.back())
                choices.push_back("&");
        } else {
            choices = {"+", "-", "*", "/", "^"};
            if (!state.open.empty()) {
                choices.insert(choices.end(), {")", ")"});
                if (state.open.back())
                    choices.push_back(",");
            } else {
                choices.push_back(";");
            }
            if (state.assignable)
                choices.insert(choices.end(), {"=", "="});
        }
        return choices[below(static_cast<int>(choices.size()))];
    }

    std::string shaped(int length)
    {
        std::string text;
        State state;
        // Most texts keep room to end on an operand and close what they opened.
        const bool tidy = below(10) != 0;
        for (int left = length; left > 0; left--) {
            const char* symbol = choose(state);
            if (tidy) {
                State after = state;
                after.take(symbol);
                if (after.owed() > left - 1) {
                    if (state.operand)
                        symbol = below(2) == 0 ? "1" : "x";
                    else if (!state.open.empty())
                        symbol = ")";
                    else
                        break;
                }
            }
            append(text, symbol);
            state.take(symbol);
        }
        return text;
    }

    std::mt19937 random_;
};

class RandomText : public testing::TestWithParam<uint32_t> {};

TEST_P(RandomText, AgreesWithTheReference)
{
    TextGenerator generator(GetParam());
    Comparison comparison;
    for (int i = 0; i < 12500 && comparison.check(generator.next()); i++) {
    }
}

// Eight seeds of 12,500 texts: 100,000 in pieces that run side by side.
INSTANTIATE_TEST_SUITE_P(ExprModel, RandomText, testing::Range(20240611u, 20240619u));

// The reference itself on worked examples, then the library beside it on the same texts: the generated
// texts never hold numbers other than 1, comments, hexadecimal, constants or references.
struct Example {
    std::string text;
    int code;
    int32_t start;
    int32_t end;
    double value; // when the text evaluates
    std::vector<std::pair<const char*, double>> variables;
    Lists lists;
};

const Lists noVariables = {true, false, true};
const Lists noFunctions = {false, true, true};
const Lists noConstants = {true, true, false};

const std::vector<Example>& examples()
{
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
        if (o.parsed && o.code == 0) {
            EXPECT_EQ(o.value, e.value);
        }
        for (const auto& v : e.variables) {
            ASSERT_EQ(o.variables.count(v.first), 1u) << v.first;
            EXPECT_EQ(o.variables.at(v.first), v.second) << v.first;
        }
    }
}

TEST(ExprModel, LibraryAgreesOnTheWorkedExamples)
{
    for (const Lists lists : {Lists(), noVariables, noFunctions, noConstants}) {
        Comparison comparison(lists);
        for (const Example& e : examples()) {
            if (e.lists.functions == lists.functions && e.lists.variables == lists.variables &&
                e.lists.constants == lists.constants)
                comparison.check(e.text);
        }
    }
}

} // namespace

// Chains of +, - and * over numbers and variables are evaluated in one walk; everything around them (a
// division, a power, an assignment, a call) in the general one. Each text mixes the two at the borders where
// a wrong split would show: a value, an error, an assignment that must or must not have happened.
TEST(ExprModel, LibraryAgreesOnArithmeticChains)
{
    const char* const texts[] = {
        "a = 3; b = 55; c = 48; (a - 48) * 1073741824 + (b - 48) * 134217728 + (c - 48) * 16777216",
        "a = 0.1; b = 0.2; a + b - 0.3 + a * b * 3 - -a",
        "a = 7; -(a * -a) - - - a + (a - (a - (a - 1)))",
        "a = 1e308; a * 10 - a * 10 + 1",
        "a = 1e308; b = -a * 10; b + a * 10",
        "a = 2; b = 0; a * 3 - 6 / b",
        "a = 2; b = 0; a * 3 + (b = 5) * a + b",
        "a = 2; (a + 1) * (a - 1) ^ 2 - a ^ (a + 1) * 2",
        "a = 4; b = a * 2 + 1; c = b * b - a; a + b + c",
        "a = 1; max(a * 2 - 1, a - 5, (a + 1) * 3) * 2 + max(-a)",
        "a = 3; x = a * a; x = x * x - x; x - a",
        "a = 5; b = 0; a * 2 + 1 / b * 0",
        "a = 1; b = 2; ((((a + b) * (a - b)) - ((b * b) - (a * a)))) * 1",
        "a = 9; 1 - 2 - 3 - a * -1 * -1 * 2 + 0 * a",
        "M_PI * 2 - M_E * M_LN2 + M_SQRT2 * M_SQRT2",
        "a = 1; b = a = a + 1; a * 10 + b",
    };
    Comparison comparison;
    for (const char* text : texts)
        comparison.check(text);
    EXPECT_EQ(comparison.checked(), static_cast<int>(sizeof texts / sizeof texts[0]));
}
