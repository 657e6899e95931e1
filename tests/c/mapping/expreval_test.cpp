/*
 * Exercises the expression evaluator of c/expreval.h through its C interface: values, error codes
 * with text positions, variable lists, the break callback and very long or deep inputs. Most tests
 * build an Evaluation, which fills the function and constant lists, creates an object over them,
 * parses the text and evaluates it if the parse succeeded. The tests then compare its recorded
 * codes, value and error range, or look up variables that the text created. The object works on
 * lists that the fixture owns, so these have to exist before it and outlive it.
 */
#include "c/expreval.h"

#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Lists come from exprValueListCreate, so they go back through exprValueListFree instead of
// delete.
struct ListDeleter {
    void operator()(ExprList* list) const { exprValueListFree(list); }
};
using ListPtr = std::unique_ptr<ExprList, ListDeleter>;

struct ObjectDeleter {
    void operator()(ExprObject* object) const { exprObjectFree(object); }
};
using ObjectPtr = std::unique_ptr<ExprObject, ObjectDeleter>;

ListPtr makeList()
{
    ExprList* list = nullptr;
    // EXPECT is needed here because a fatal ASSERT returns without a value and would not compile
    // in a function that returns a ListPtr.
    EXPECT_EQ(exprValueListCreate(&list), EXPR_OK);
    return ListPtr(list);
}

// One parse and evaluation over the built-in functions and constants and a fresh variable list.
struct Evaluation {
    ListPtr functions = makeList();
    ListPtr constants = makeList();
    ListPtr variables = makeList();
    // Declared after the three lists because members are destroyed in reverse order: the object is
    // freed first, while the lists it was created with still exist.
    ObjectPtr object;
    // Result of the parse alone; code below also covers the evaluation.
    int parseCode = EXPR_OK;
    int code = EXPR_OK;
    double value = 0.0;
    // Taken after the parse and before the evaluation. The -1 pair stands for no range, as the
    // error table expects for a failure such as 1 / 0.
    int32_t errorStart = -1;
    int32_t errorEnd = -1;

    // Runs the whole sequence at construction. A constructor cannot use the fatal ASSERT macros,
    // so a failed setup step is recorded and the remaining steps still run. The break function and
    // its user pointer reach the object unchanged, and the evaluation may call back before the
    // constructor returns.
    explicit Evaluation(const std::string& text, ExprBreakFunction breakFunction = nullptr,
                        void* user = nullptr)
    {
        EXPECT_EQ(exprBuiltinFunctionsInit(functions.get()), EXPR_OK);
        EXPECT_EQ(exprBuiltinConstantsInit(constants.get()), EXPR_OK);
        ExprObject* created = nullptr;
        EXPECT_EQ(exprObjectCreate(&created, functions.get(), variables.get(), constants.get(), breakFunction,
                                   user),
                  EXPR_OK);
        object.reset(created);
        parseCode = exprParse(object.get(), text.c_str());
        exprErrorRange(object.get(), &errorStart, &errorEnd);
        // A failed parse skips the evaluation, so its own code is kept instead of the not-parsed
        // error that evaluating would give; value then stays 0.0.
        code = parseCode != EXPR_OK ? parseCode : exprObjectEvaluate(object.get(), &value);
    }

    // Reads a variable as the evaluation left it. A missing name yields NAN, which compares
    // unequal to every number, so the caller's comparison fails too instead of a null pointer
    // being read.
    double variable(const char* name) const
    {
        double* address = nullptr;
        EXPECT_EQ(exprValueListFind(variables.get(), name, &address), EXPR_OK) << name;
        return address != nullptr ? *address : NAN;
    }
};

struct ValueCase {
    const char* text;
    double value;
};

// Each text runs in a fresh Evaluation, so no variable carries over from one row to the next. The
// code is checked beside the value because a failed evaluation could leave 0.0, which some rows
// expect.
TEST(ExprEvaluator, EvaluatesTheLanguage)
{
    const double pi = 3.141592653589793;
    // The rows pin down rules that are easy to break. Powers group to the left, so 2 ^ 3 ^ 2 is 8
    // ^ 2 = 64, and a sign binds tighter than a power, so -2 ^ 2 is 4. Hex literals stop at
    // 2147483647. The if function evaluates just the chosen branch, hence 1/0 in the other one
    // does no harm. clamp wraps where clip limits: 5 in 0 to 3 becomes 5 - 3 = 2. A seed of
    // 4294967297 is 2^32 + 1 and acts like 1. A loop yields its last body value, and one that
    // never runs leaves the earlier 7.
    const ValueCase cases[] = {
        {"1 + 2 * 3", 7},
        {"(1 + 2) * 3", 9},
        {"2 ^ 3 ^ 2", 64},
        {"-2 ^ 2", 4},
        {"2 * -3", -6},
        {"2 ^ -1", 0.5},
        {"8 - 2 - 1", 5},
        {"8 / 2 / 2", 2},
        {"1 - - 2", 3},
        {"+ + 4", 4},
        {"- - 4", 4},
        {"x = 3; y = x * 2; y + 1", 7},
        {"1;", 1},
        {"0x10", 16},
        {"0xFFFFFFFF", 2147483647},
        {"0x7fffffff", 2147483647},
        {"0x0000000000000001", 1},
        {".5", 0.5},
        {"2.25", 2.25},
        {"3 # a comment", 3},
        {"# first\n4", 4},
        {"mod(7, 3)", 1},
        {"max(1)", 1},
        {"max(3, 9, 2)", 9},
        {"min(3, 9, 2)", 2},
        {"if(0, 1/0, 5)", 5},
        {"if(1, 6, 1/0)", 6},
        {"select(-1, 10, 20, 30)", 10},
        {"select(0, 10, 20, 30)", 20},
        {"select(1, 10, 20, 30)", 30},
        {"select(1, 10, 20)", 20},
        {"clip(5, 0, 3)", 3},
        {"clip(-1, 0, 3)", 0},
        {"clamp(5, 0, 3)", 2},
        {"clamp(-1, 0, 3)", 2},
        {"pntchange(0, 10, 0, 100, 5)", 50},
        {"pntchange(3, 3, 0, 100, 5)", 3},
        {"poly(2, 1, 0, 1)", 5},
        {"avg(1, 2, 6)", 3},
        {"recttopola(1, -1)", 7 * pi / 4},
        {"recttopolr(3, 4)", 5},
        {"and(2, 3)", 1},
        {"and(0, 3)", 0},
        {"or(0, 0)", 0},
        {"or(0, 2)", 1},
        {"not(0)", 1},
        {"equal(2, 2)", 1},
        {"above(3, 2)", 1},
        {"below(3, 2)", 0},
        {"ipart(-2.75)", -2},
        {"fpart(2.75)", 0.75},
        {"abs(-4)", 4},
        {"floor(-1.5)", -2},
        {"ceil(1.25)", 2},
        {"deg(M_PI)", 180},
        {"logn(8, 2)", 3},
        {"log(1000)", 3},
        {"pow10(2)", 100},
        {"many(1, 2, 3)", 3},
        {"M_PI * 2", 2 * pi},
        {"M_1_SQRTPI", 0.56418958354776},
        {"this.size + 1", 1},
        {"s = 1; rand(&s)", 41.0 / 32768},
        {"s = 4294967297; rand(&s)", 41.0 / 32768},
        {"i = 0; for(i = 0, below(i, 3), i = i + 1, i * 10)", 20},
        {"7; for(0, 0, 0, 5)", 7},
        {"5; randomize(&s)", 5},
    };
    for (const ValueCase& c : cases) {
        Evaluation e(c.text);
        EXPECT_EQ(e.code, EXPR_OK) << c.text;
        // The tolerance absorbs rounding in the trigonometric and logarithmic rows and the 14
        // digits given for M_1_SQRTPI.
        EXPECT_NEAR(e.value, c.value, 1e-12) << c.text;
    }
}

struct ErrorCase {
    const char* text;
    int code;
    // Zero-based byte offsets into the text, with end inclusive: rand(s) is seven characters long
    // and reports 0 to 6.
    int32_t start;
    int32_t end;
};

TEST(ExprEvaluator, ReportsErrorsWithTheirTokens)
{
    // The range may cover a single token, a function name (foo in foo(1) is 0 to 2) or a whole
    // call up to its closing parenthesis, as with max(1, & x) at 0 to 10. A two-byte UTF-8
    // character is reported at its first byte only. There is no exponent notation, so 1e3 is a
    // syntax error. Unlike if, the and function evaluates both operands, so and(0, 1/0) fails with
    // a division by zero.
    const ErrorCase cases[] = {
        {"1;;2", EXPR_ERROR_SYNTAX, 2, 2},
        {";1", EXPR_ERROR_SYNTAX, 0, 0},
        {"(1;2)", EXPR_ERROR_SYNTAX, 2, 2},
        {"(1", EXPR_ERROR_UNMATCHED_PARENTHESIS, -1, -1},
        {"1)", EXPR_ERROR_UNMATCHED_PARENTHESIS, 1, 1},
        {"()", EXPR_ERROR_SYNTAX, -1, -1},
        {"2 3", EXPR_ERROR_SYNTAX_GENERAL, -1, -1},
        {"1 max(3)", EXPR_ERROR_SYNTAX_GENERAL, -1, -1},
        {"1e3", EXPR_ERROR_SYNTAX_GENERAL, -1, -1},
        {"3 $ 4", EXPR_ERROR_INVALID_CHARACTERS, 2, 2},
        {"1 + \xc3\xa9", EXPR_ERROR_INVALID_CHARACTERS, 4, 4},
        {"", EXPR_ERROR_EMPTY, -1, -1},
        {"   ", EXPR_ERROR_EMPTY, -1, -1},
        {"# only a comment", EXPR_ERROR_EMPTY, -1, -1},
        {"1 +", EXPR_ERROR_SYNTAX, 2, 2},
        {"* 2", EXPR_ERROR_SYNTAX, 0, 0},
        {"2 * * 3", EXPR_ERROR_SYNTAX, 2, 2},
        {"1 + 2 = 3", EXPR_ERROR_SYNTAX, -1, -1},
        {"M_PI = 3", EXPR_ERROR_ASSIGN_CONSTANT, -1, -1},
        {"rand(&M_PI)", EXPR_ERROR_CONSTANT_REFERENCE, -1, -1},
        {"rand(s)", EXPR_ERROR_ARGUMENT_COUNT, 0, 6},
        {"pow(2)", EXPR_ERROR_ARGUMENT_COUNT, 0, 5},
        {"rand()", EXPR_ERROR_ARGUMENT_COUNT, 0, 5},
        {"foo(1)", EXPR_ERROR_NO_SUCH_FUNCTION, 0, 2},
        {"max(1, & x)", EXPR_ERROR_ARGUMENT_COUNT, 0, 10},
        {"max(1 & x)", EXPR_ERROR_SYNTAX, -1, -1},
        {"max(1,)", EXPR_ERROR_SYNTAX_GENERAL, -1, -1},
        {"pow(2)(3)", EXPR_ERROR_SYNTAX, -1, -1},
        {"1 / 0", EXPR_ERROR_DIVISION_BY_ZERO, -1, -1},
        {"sqrt(-1)", EXPR_ERROR_BAD_VALUE, -1, -1},
        {"logn(8, 1)", EXPR_ERROR_BAD_VALUE, -1, -1},
        {"and(0, 1/0)", EXPR_ERROR_DIVISION_BY_ZERO, -1, -1},
        {"exp(1000)", EXPR_ERROR_BAD_VALUE, -1, -1},
        {"0 ^ -1", EXPR_ERROR_BAD_VALUE, -1, -1},
        {"&", EXPR_ERROR_SYNTAX_GENERAL, 0, 0},
    };
    for (const ErrorCase& c : cases) {
        Evaluation e(c.text);
        EXPECT_EQ(e.code, c.code) << c.text;
        EXPECT_EQ(e.errorStart, c.start) << c.text;
        EXPECT_EQ(e.errorEnd, c.end) << c.text;
    }
}

TEST(ExprEvaluator, LongTokensAreRefused)
{
    // One character over the limit of 255, which names and numbers share.
    const std::string name(256, 'n');
    Evaluation identifier("1 + " + name);
    EXPECT_EQ(identifier.code, EXPR_ERROR_BAD_IDENTIFIER);
    // The prefix "1 + " takes four bytes, so the name covers offsets 4 to 259 and the range spans
    // the whole token.
    EXPECT_EQ(identifier.errorStart, 4);
    EXPECT_EQ(identifier.errorEnd, 4 + 255);
    // Both tokens sit exactly at the limit. A number of 255 digits still fits a double, whose
    // largest value has 309 digits.
    Evaluation longest(std::string(255, 'n') + " + " + std::string(255, '7'));
    EXPECT_EQ(longest.code, EXPR_OK);
    Evaluation number(std::string(256, '7'));
    EXPECT_EQ(number.code, EXPR_ERROR_BAD_IDENTIFIER);
}

TEST(ExprEvaluator, AssignmentsAndReferencesChangeVariables)
{
    Evaluation sequence("x = 3; y = x * 2; y + 1");
    EXPECT_EQ(sequence.variable("x"), 3);
    EXPECT_EQ(sequence.variable("y"), 6);
    // Assignment groups to the right and yields the assigned value, so b gets 5 first and a then
    // takes it from there.
    Evaluation chained("a = b = 5");
    EXPECT_EQ(chained.value, 5);
    EXPECT_EQ(chained.variable("a"), 5);
    EXPECT_EQ(chained.variable("b"), 5);
    Evaluation seeded("s = 1; rand(&s)");
    // rand writes the advanced seed back through the reference. 2745024 divided by 65536 is 41 and
    // a remainder, which agrees with the 41 / 32768 that the value table expects for this text.
    EXPECT_EQ(seeded.variable("s"), 2745024);
    Evaluation loop("i = 0; for(i = 0, below(i, 3), i = i + 1, i * 10)");
    // The step runs once more after the last body, so i ends at 3, the first value that fails
    // below(i, 3).
    EXPECT_EQ(loop.variable("i"), 3);
    // Values assigned before a failure stay.
    Evaluation failing("x = 4; 1 / 0");
    EXPECT_EQ(failing.code, EXPR_ERROR_DIVISION_BY_ZERO);
    EXPECT_EQ(failing.variable("x"), 4);
}

TEST(ExprEvaluator, RandomizeSeedsDifferAndStayInSignedRange)
{
    // Copies each seed into its own variable, since the second randomize overwrites s.
    Evaluation e("randomize(&s); a = s; randomize(&s); b = s");
    // Fatal, because the comparisons below mean nothing if the text did not run.
    ASSERT_EQ(e.code, EXPR_OK);
    const double a = e.variable("a");
    const double b = e.variable("b");
    EXPECT_NE(a, b);
    for (double seed : {a, b}) {
        EXPECT_EQ(seed, trunc(seed));
        EXPECT_GE(seed, -2147483648.0);
        EXPECT_LE(seed, 2147483647.0);
    }
    // Any seed works: huge, negative and non-finite ones are reduced first.
    for (const char* text :
         {"s = 10 ^ 300; rand(&s)", "s = -5; rand(&s)", "s = 0 - M_PI * 10 ^ 20; random(1, 2, &s)"}) {
        Evaluation r(text);
        EXPECT_EQ(r.code, EXPR_OK) << text;
        // One pair of bounds serves both functions: rand results start at 0, and random(1, 2, &s)
        // stays between 1 and 2.
        EXPECT_GE(r.value, 0) << text;
        EXPECT_LE(r.value, 2) << text;
    }
}

TEST(ExprEvaluator, VariablesSeenAtEvaluationTime)
{
    // Parsing alone enters x into the variable list with the value 0, so it can be looked up
    // although the text never assigns it.
    Evaluation e("x * 2");
    double* x = nullptr;
    // The address refers to the list's own storage. Writing 21 through it changes what the next
    // evaluation reads, without a new parse: 21 * 2 = 42.
    ASSERT_EQ(exprValueListFind(e.variables.get(), "x", &x), EXPR_OK);
    *x = 21;
    double value = 0;
    EXPECT_EQ(exprObjectEvaluate(e.object.get(), &value), EXPR_OK);
    EXPECT_EQ(value, 42);
    // The result pointer is optional; a null one still evaluates and reports the code.
    EXPECT_EQ(exprObjectEvaluate(e.object.get(), nullptr), EXPR_OK);
}

TEST(ExprEvaluator, ObjectParsesOnce)
{
    Evaluation good("1");
    // An object holds one expression for its lifetime. A second parse is refused with a code that
    // tells whether the first one succeeded, and after a bad parse evaluation is refused as well.
    EXPECT_EQ(exprParse(good.object.get(), "2"), EXPR_ERROR_PARSED_ALREADY);
    Evaluation bad("(1");
    EXPECT_EQ(exprParse(bad.object.get(), "2"), EXPR_ERROR_PARSED_BADLY);
    EXPECT_EQ(exprObjectEvaluate(bad.object.get(), nullptr), EXPR_ERROR_NOT_PARSED);
    // A tokenizer failure is not a parse: the object may parse again.
    Evaluation invalid("$");
    EXPECT_EQ(exprParse(invalid.object.get(), "2"), EXPR_OK);
    EXPECT_EQ(exprParse(nullptr, "1"), EXPR_ERROR_NULL_POINTER);
    EXPECT_EQ(exprParse(good.object.get(), nullptr), EXPR_ERROR_NULL_POINTER);
}

TEST(ExprEvaluator, MissingListsFailWhenNeeded)
{
    ExprObject* object = nullptr;
    // Creation accepts null for all three lists; a missing one matters only once the text needs
    // it. Literals and operators need none, names need a variable list, and a call without a
    // function list reports an unknown function.
    ASSERT_EQ(exprObjectCreate(&object, nullptr, nullptr, nullptr, nullptr, nullptr), EXPR_OK);
    ObjectPtr owned(object);
    EXPECT_EQ(exprParse(object, "x + 1"), EXPR_ERROR_NO_VARIABLE_LIST);
    // A failed parse uses up its object, so each text gets a new one. The raw pointer is reused,
    // while a separate ObjectPtr owns each object.
    ASSERT_EQ(exprObjectCreate(&object, nullptr, nullptr, nullptr, nullptr, nullptr), EXPR_OK);
    ObjectPtr second(object);
    EXPECT_EQ(exprParse(object, "max(1)"), EXPR_ERROR_NO_SUCH_FUNCTION);
    ASSERT_EQ(exprObjectCreate(&object, nullptr, nullptr, nullptr, nullptr, nullptr), EXPR_OK);
    ObjectPtr third(object);
    EXPECT_EQ(exprParse(object, "(1 + 2) * 3"), EXPR_OK);
}

TEST(ExprEvaluator, ListsKeepNamesAndOrder)
{
    ListPtr list = makeList();
    EXPECT_EQ(exprValueListAdd(list.get(), "first", 1), EXPR_OK);
    EXPECT_EQ(exprValueListAdd(list.get(), "second", 2), EXPR_OK);
    EXPECT_EQ(exprValueListAdd(list.get(), "first", 9), EXPR_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(exprValueListAdd(list.get(), "bad name", 9), EXPR_ERROR_BAD_IDENTIFIER);
    EXPECT_EQ(exprValueListAdd(list.get(), "", 9), EXPR_ERROR_BAD_IDENTIFIER);
    // A name may begin with a digit and contain a dot here, though a space or an empty name is
    // refused. The 9.lives entry therefore counts in the total below.
    EXPECT_EQ(exprValueListAdd(list.get(), "9.lives", 9), EXPR_OK);
    EXPECT_EQ(exprValueListAdd(nullptr, "x", 1), EXPR_ERROR_NULL_POINTER);
    // A deliberately invalid, non-null start value shows that a failed lookup sets the pointer to
    // null instead of leaving it alone.
    double* address = reinterpret_cast<double*>(1);
    EXPECT_EQ(exprValueListFind(list.get(), "third", &address), EXPR_ERROR_NOT_FOUND);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(exprValueListFind(list.get(), "", &address), EXPR_ERROR_NOT_FOUND);
    // Lookup distinguishes upper and lower case.
    EXPECT_EQ(exprValueListFind(list.get(), "First", &address), EXPR_ERROR_NOT_FOUND);
    ASSERT_EQ(exprValueListFind(list.get(), "first", &address), EXPR_OK);
    // The refused duplicate left the stored value at 1 instead of replacing it with 9.
    EXPECT_EQ(*address, 1);

    // Newest first; an address stays put while the index grows.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(exprValueListAdd(list.get(), ("v" + std::to_string(i)).c_str(), i), EXPR_OK);
    double* again = nullptr;
    ASSERT_EQ(exprValueListFind(list.get(), "first", &again), EXPR_OK);
    EXPECT_EQ(again, address);
    std::vector<std::string> names;
    const char* name = nullptr;
    // The cookie is both position and end mark: null starts the walk, each returned cookie is
    // passed in for the next step, and a null result ends it before name is read again.
    for (void* cookie = exprValueListNext(list.get(), &name, nullptr, nullptr, nullptr); cookie != nullptr;
         cookie = exprValueListNext(list.get(), &name, nullptr, nullptr, cookie))
        names.push_back(name);
    // The 1000 numbered entries plus first, second and 9.lives; the refused additions left nothing
    // behind.
    ASSERT_EQ(names.size(), 1003u);
    EXPECT_EQ(names.front(), "v999");
    EXPECT_EQ(names.back(), "first");

    ListPtr functions = makeList();
    ASSERT_EQ(exprBuiltinFunctionsInit(functions.get()), EXPR_OK);
    // Filling the same list twice runs into the duplicate check.
    EXPECT_EQ(exprBuiltinFunctionsInit(functions.get()), EXPR_ERROR_ALREADY_EXISTS);
    int32_t type = 0, minArgs = 0, maxArgs = 0, minRefs = 0, maxRefs = 0;
    // Non-null at first, so the check below proves that the lookup writes null for a built-in
    // function.
    void* external = reinterpret_cast<void*>(1);
    ASSERT_EQ(exprFunctionListFind(functions.get(), "select", &external, &type, &minArgs, &maxArgs, &minRefs,
                                   &maxRefs),
              EXPR_OK);
    EXPECT_EQ(external, nullptr);
    EXPECT_EQ(type, 36);
    // The fourth argument of select is optional, which is why the value table has rows with three
    // and with four.
    EXPECT_EQ(minArgs, 3);
    EXPECT_EQ(maxArgs, 4);
    EXPECT_EQ(
        exprFunctionListFind(functions.get(), "nope", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        EXPR_ERROR_NOT_FOUND);
}

TEST(ExprEvaluator, UserFunctionUnderABuiltinNumberCannotReadMissingOperands)
{
    // Used for its filled lists. Its own object has already been parsed, so the texts below need
    // new objects over the same lists.
    Evaluation e("1");
    // Declares zero to one arguments under number 7. The single operand in mypow(2) satisfies that
    // declaration, yet the parse refuses it, so the limits a caller registers do not replace what
    // the built-in itself requires.
    ASSERT_EQ(exprFunctionListAdd(e.functions.get(), "mypow", 7, 0, 1, 0, 0), EXPR_OK);
    // Registration accepts a number without a function behind it; the parse reports it when the
    // name is called.
    ASSERT_EQ(exprFunctionListAdd(e.functions.get(), "bogus", 99, 0, 0, 0, 0), EXPR_OK);
    ExprObject* object = nullptr;
    ASSERT_EQ(
        exprObjectCreate(&object, e.functions.get(), e.variables.get(), e.constants.get(), nullptr, nullptr),
        EXPR_OK);
    ObjectPtr owned(object);
    EXPECT_EQ(exprParse(object, "mypow(2)"), EXPR_ERROR_ARGUMENT_COUNT);
    ASSERT_EQ(
        exprObjectCreate(&object, e.functions.get(), e.variables.get(), e.constants.get(), nullptr, nullptr),
        EXPR_OK);
    ObjectPtr second(object);
    EXPECT_EQ(exprParse(object, "bogus()"), EXPR_ERROR_NO_SUCH_FUNCTION);
}

// Counts the asks and answers "stop" at a given one.
struct BreakCounter {
    int asks = 0;
    // Compared with a count that is already at least 1, so 0 means never stop.
    int stopAt = 0;
};

// Finds its counter through the user pointer given at creation, so each evaluation counts
// separately. A nonzero return ends the evaluation with EXPR_ERROR_BREAK.
int countBreak(ExprObject* object)
{
    auto* counter = static_cast<BreakCounter*>(exprObjectUserData(object));
    return ++counter->asks == counter->stopAt;
}

TEST(ExprEvaluator, BreakCallbackIsAskedEveryHundredThousandAndFirstNodes)
{
    // 1 + 1 + ... : a chain of n operators counts n nodes, its n + 1 operands one each.
    std::string sum = "1";
    // Gives 150000 operators and 150001 operands, 300001 nodes in total.
    for (int i = 0; i < 150000; ++i)
        sum += "+1";
    BreakCounter counter;
    Evaluation e(sum, countBreak, &counter);
    EXPECT_EQ(e.code, EXPR_OK);
    EXPECT_EQ(e.value, 150001);
    EXPECT_EQ(counter.asks, 3); // nodes 1, 100002 and 200003 of 300001

    // Stops at the second ask, which falls in the middle of the chain, so a long sum can be
    // interrupted before it is complete.
    BreakCounter stopping{0, 2};
    Evaluation stopped(sum, countBreak, &stopping);
    EXPECT_EQ(stopped.code, EXPR_ERROR_BREAK);

    // A math-library call counts as 256 nodes: a loop of slow calls ends as soon as one of additions.
    std::string calls = "many(sqrt(4)";
    for (int i = 1; i < 1000; ++i)
        calls += ", sqrt(4)";
    BreakCounter weighed;
    Evaluation math(calls + ")", countBreak, &weighed);
    EXPECT_EQ(math.code, EXPR_OK);
    EXPECT_EQ(weighed.asks, 3); // 2 + 1000 * (2 + 256) nodes

    BreakCounter looping{0, 5};
    // The condition is the constant 1, so the callback is the only way out of this loop.
    Evaluation endless("for(0, 1, 0, 0)", countBreak, &looping);
    EXPECT_EQ(endless.code, EXPR_ERROR_BREAK);
    EXPECT_EQ(looping.asks, 5);
}

TEST(ExprEvaluator, ArithmeticChainsCountTheirNodesAsEveryOtherNode)
{
    // The same loop twice, its body a chain of multiplications or of divisions by one: as many nodes each,
    // and the second is never walked in one piece. Both must be stopped at the same iteration, however the
    // chain is counted, and ask the callback as often when they run to the end.
    const std::string times = "for(i = 0, below(i, N), i = i + 1, x * 1 * 1 * (2 - 1) * -1 * -1)";
    const std::string over = "for(i = 0, below(i, N), i = i + 1, x / 1 / 1 / (2 - 1) / -1 / -1)";
    struct Loop {
        int iterations;
        int stopAt;
    };
    // The pairs cover full runs and stops at several asks. Where stopAt is set, the iteration
    // count must be large enough to reach that ask, because the test then expects a break.
    const Loop loops[] = {{50000, 0}, {50000, 3}, {50000, 4}, {7, 0}, {200000, 17}};
    for (const Loop& loop : loops) {
        const std::string count = std::to_string(loop.iterations);
        // Takes the text by value, so the templates keep their N for the next pair. The capital N
        // occurs once in each.
        auto withCount = [&](std::string text) { return text.replace(text.find('N'), 1, count); };
        BreakCounter a{0, loop.stopAt};
        BreakCounter b{0, loop.stopAt};
        Evaluation multiplied("x = 3; " + withCount(times), countBreak, &a);
        Evaluation divided("x = 3; " + withCount(over), countBreak, &b);
        SCOPED_TRACE(count + " iterations, stop at ask " + std::to_string(loop.stopAt));
        EXPECT_EQ(multiplied.code, divided.code);
        EXPECT_EQ(multiplied.code, loop.stopAt > 0 ? EXPR_ERROR_BREAK : EXPR_OK);
        EXPECT_EQ(a.asks, b.asks);
        // After a break, i still holds the iteration reached, so equal values show that both loops
        // stopped at the same point.
        EXPECT_EQ(multiplied.variable("i"), divided.variable("i"));
        // Only a loop that ran to its end has a final count and a result to compare.
        if (loop.stopAt == 0) {
            EXPECT_EQ(multiplied.variable("i"), loop.iterations);
            EXPECT_EQ(multiplied.value, divided.value);
        }
    }
}

TEST(ExprEvaluator, HostileTextsEndWithAClearAnswer)
{
    // A long operator chain is not nesting: 200000 ones add up without touching the depth limit.
    std::string sum = "1";
    for (int i = 1; i < 200000; ++i)
        sum += "+1";
    Evaluation longSum(sum);
    EXPECT_EQ(longSum.code, EXPR_OK);
    EXPECT_EQ(longSum.value, 200000);

    const std::string nested = std::string(100000, '(') + "1" + std::string(100000, ')');
    bytes_test::TraceLines trace;
    Evaluation deep(nested);
    EXPECT_TRUE(trace.contains("Expression nested deeper than 1000 levels"));
    EXPECT_EQ(deep.code, EXPR_ERROR_SYNTAX);
    // The first 1000 parentheses, at offsets 0 to 999, are accepted; the next one, at offset 1000,
    // exceeds the limit and is the one reported.
    EXPECT_EQ(deep.errorStart, 1000);
    EXPECT_EQ(deep.errorEnd, 1000);

    // Exactly at the limit, so an off-by-one in the depth check would show here.
    Evaluation shallowEnough(std::string(1000, '(') + "1" + std::string(1000, ')'));
    EXPECT_EQ(shallowEnough.code, EXPR_OK);
    EXPECT_EQ(shallowEnough.value, 1);

    // Each sign counts as a level just like a parenthesis, so the error falls at the same offset.
    Evaluation signs(std::string(100000, '-') + "1");
    EXPECT_EQ(signs.code, EXPR_ERROR_SYNTAX);
    EXPECT_EQ(signs.errorStart, 1000);

    std::string calls;
    for (int i = 0; i < 5000; ++i)
        calls += "abs(";
    calls += "1" + std::string(5000, ')');
    Evaluation deepCalls(calls);
    EXPECT_EQ(deepCalls.code, EXPR_ERROR_SYNTAX);

    // Assignments nest to the right, so a chain of 5000 goes past the depth limit as nested calls
    // do.
    std::string assignments;
    for (int i = 0; i < 5000; ++i)
        assignments += "v" + std::to_string(i) + "=";
    Evaluation deepAssignments(assignments + "1");
    EXPECT_EQ(deepAssignments.code, EXPR_ERROR_SYNTAX);

    // Creates 100000 different variables in one parse. Each starts at 0, so the sum is 0.
    std::string names = "0";
    for (int i = 0; i < 100000; ++i)
        names += "+n" + std::to_string(i);
    Evaluation manyNames(names);
    EXPECT_EQ(manyNames.code, EXPR_OK);
    EXPECT_EQ(manyNames.value, 0);

    // Mixed precedence at every level of a long chain stays linear and flat.
    std::string mixed = "1";
    // Cycles through *1, ^1 and -0, which switches precedence at each step while the result stays
    // 1.
    for (int i = 0; i < 100000; ++i)
        mixed += i % 3 == 0 ? "*1" : i % 3 == 1 ? "^1" : "-0";
    Evaluation mixedChain(mixed);
    EXPECT_EQ(mixedChain.code, EXPR_OK);
    EXPECT_EQ(mixedChain.value, 1);
}

} // namespace
