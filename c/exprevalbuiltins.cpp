// The built-in functions and constants every expression may call and name.

#include "c/exprevalimpl.h"

#include "c/error.h"

#include <math.h>
#include <time.h>

#include <atomic>

ENGINE_SOURCE("c/exprevalbuiltins");

namespace {

// Shared by the expression objects of all threads, hence atomic. It only has to give each call a
// different count and orders no other memory, so relaxed increments are enough.
std::atomic<uint32_t> randomizeCounter{0};

// The seed reduced modulo 2^32 after truncation; NaN and infinities count as 0.
uint32_t seedBits(double seed)
{
    // Converting a double outside the target's range to an integer is undefined in C++, so the
    // value is brought into range first. A seed of -1 becomes 4294967295, and 4294967298 becomes
    // 2.
    if (!isfinite(seed))
        return 0;
    const double reduced = fmod(trunc(seed), 4294967296.0); // exact, in (-2^32, 2^32)
    const double positive = reduced < 0 ? reduced + 4294967296.0 : reduced;
    return static_cast<uint32_t>(positive);
}

// Advances the caller's seed variable and returns 15 bits of the new state, 0 to 32767. Unsigned
// arithmetic makes the product wrap modulo 2^32. The state is stored as a signed number, which
// seedBits maps back to the same bits on the next call. From seed 0 the state becomes 2531011 and
// the result is 38.
uint32_t nextRandom(double* seed)
{
    const uint32_t s = seedBits(*seed) * 214013u + 2531011u;
    *seed = static_cast<double>(static_cast<int32_t>(s));
    return (s >> 16) & 0x7FFF;
}

// Lazy bodies fetch their own arguments with c.arg, which suits functions that skip some, repeat
// some or take more than two. In a lazy body c.a and c.b are still 0.0.
const bool kEager = false;
const bool kLazy = true;

// The math-library functions of one and of two arguments, called as they are.
template <double (*F)(double)> int unaryMath(ExprBuiltinCall& c)
{
    return c.math([&] { return F(c.a); });
}

template <double (*F)(double, double)> int binaryMath(ExprBuiltinCall& c)
{
    return c.math([&] { return F(c.a, c.b); });
}

int callAbs(ExprBuiltinCall& c)
{
    return c.store(c.a >= 0 ? c.a : -c.a);
}

// modf returns the fraction and stores the whole part through its pointer, so the comma expression
// drops the first and yields the second. Both parts keep the sign: -2.75 gives ipart -2 and fpart
// -0.75, whereas floor gives -3.
int callIpart(ExprBuiltinCall& c)
{
    double whole = 0.0;
    return c.math([&] { return (void)modf(c.a, &whole), whole; });
}

int callFpart(ExprBuiltinCall& c)
{
    double whole = 0.0;
    return c.math([&] { return modf(c.a, &whole); });
}

// Folds the arguments left to right into `result`, each evaluated as it is reached.
template <typename Combine> int foldArguments(ExprBuiltinCall& c, double* result, Combine combine)
{
    // The first argument seeds the result, so min and max need no artificial starting value. This
    // needs at least one argument, which the table's minimum of 1 for min, max and avg asks for.
    int code = c.arg(0, result);
    if (code != EXPR_OK)
        return code;
    for (uint32_t i = 1; i < c.count(); ++i) {
        double value = 0.0;
        if ((code = c.arg(i, &value)) != EXPR_OK)
            return code;
        *result = combine(*result, value);
    }
    return EXPR_OK;
}

int callMin(ExprBuiltinCall& c)
{
    double result = 0.0;
    const int code =
        foldArguments(c, &result, [](double low, double value) { return value < low ? value : low; });
    return code != EXPR_OK ? code : c.store(result);
}

int callMax(ExprBuiltinCall& c)
{
    double result = 0.0;
    const int code =
        foldArguments(c, &result, [](double high, double value) { return value > high ? value : high; });
    return code != EXPR_OK ? code : c.store(result);
}

// The sum is divided by the number of arguments, at least one by the table: avg(2, 4, 9) is 15 / 3
// = 5.
int callAvg(ExprBuiltinCall& c)
{
    double result = 0.0;
    const int code = foldArguments(c, &result, [](double sum, double value) { return sum + value; });
    return code != EXPR_OK ? code : c.store(result / c.count());
}

int callPow10(ExprBuiltinCall& c)
{
    return c.math([&] { return pow(10.0, c.a); });
}

// Logarithm of a to base b as a quotient of natural logarithms: logn(8, 2) is 3, up to rounding.
// Each logarithm is checked separately, so a failure in either ends the call before the division.
int callLogn(ExprBuiltinCall& c)
{
    double lnA = 0.0;
    double lnB = 0.0;
    int code = EXPR_OK;
    if ((code = ExprChecked(c.object, &lnA, [&] { return log(c.a); })) != EXPR_OK ||
        (code = ExprChecked(c.object, &lnB, [&] { return log(c.b); })) != EXPR_OK)
        return code;
    // ln(1) is 0, so base 1 ends here instead of dividing by zero.
    if (lnB == 0.0)
        return EXPR_ERROR_BAD_VALUE;
    return c.store(lnA / lnB);
}

int callCeil(ExprBuiltinCall& c)
{
    return c.store(ceil(c.a));
}

int callFloor(ExprBuiltinCall& c)
{
    return c.store(floor(c.a));
}

int callRand(ExprBuiltinCall& c)
{
    // The factor is exactly 1/32768, so the result runs from 0 to 32767/32768 and does not reach
    // 1.
    return c.store(nextRandom(c.refs()[0]) * 3.0517578125e-5);
}

int callRandom(ExprBuiltinCall& c)
{
    // Dividing by 32767, the largest draw, makes both ends reachable: draw 0 gives a, and draw
    // 32767 gives b up to rounding.
    return c.store(nextRandom(c.refs()[0]) / 32767.0 * (c.b - c.a) + c.a);
}

int callRandomize(ExprBuiltinCall& c)
{
    // The low 32 bits of the product, as a signed number: no seed can overflow the 32-bit reduction.
    const uint32_t counter = randomizeCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    // The counter makes the sums of two calls differ even when clock() and time() have not moved
    // between them.
    const uint64_t sum = static_cast<uint64_t>(counter) + 1024u + static_cast<uint64_t>(clock());
    const uint64_t product = sum * static_cast<uint64_t>(time(nullptr));
    *c.refs()[0] = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(product)));
    return EXPR_OK;
}

int callDeg(ExprBuiltinCall& c)
{
    return c.store(c.a * 180.0 / 3.141592653589793);
}

int callRad(ExprBuiltinCall& c)
{
    return c.store(c.a * 3.141592653589793 / 180.0);
}

int callRectToPolR(ExprBuiltinCall& c)
{
    return c.math([&] { return sqrt(c.a * c.a + c.b * c.b); });
}

// atan2 takes y before x, hence b before a. Its negative angles are lifted by a full turn, so the
// result lies between 0 and 2 pi: for x 0 and y -1, -pi/2 becomes 3 pi/2, about 4.712.
int callRectToPolA(ExprBuiltinCall& c)
{
    double angle = 0.0;
    const int code = ExprChecked(c.object, &angle, [&] { return atan2(c.b, c.a); });
    if (code != EXPR_OK)
        return code;
    return c.store(angle < 0 ? angle + 2 * 3.141592653589793 : angle);
}

// a is the radius and b the angle in radians, as cos expects; callPolToRectY takes the same pair.
int callPolToRectX(ExprBuiltinCall& c)
{
    return c.math([&] { return c.a * cos(c.b); });
}

int callPolToRectY(ExprBuiltinCall& c)
{
    return c.math([&] { return c.a * sin(c.b); });
}

int callIf(ExprBuiltinCall& c)
{
    double condition = 0.0;
    const int code = c.arg(0, &condition);
    if (code != EXPR_OK)
        return code;
    // Only the chosen branch is evaluated, straight into the call's slot, so an assignment or a
    // division by zero in the other branch has no effect.
    return c.arg(condition == 0 ? 2 : 1, c.slot);
}

int callSelect(ExprBuiltinCall& c)
{
    double selector = 0.0;
    const int code = c.arg(0, &selector);
    if (code != EXPR_OK)
        return code;
    // A negative selector picks argument 1, zero picks argument 2, and a positive one picks
    // argument 3 if it was given, else argument 2. The arguments not picked are never evaluated.
    const uint32_t chosen = selector < 0 ? 1 : selector == 0 ? 2 : c.count() > 3 ? 3 : 2;
    return c.arg(chosen, c.slot);
}

int callEqual(ExprBuiltinCall& c)
{
    // Compares exactly, without a tolerance: equal(0.1 + 0.2, 0.3) gives 0.
    return c.store(c.a == c.b ? 1.0 : 0.0);
}

int callAbove(ExprBuiltinCall& c)
{
    return c.store(c.a > c.b ? 1.0 : 0.0);
}

int callBelow(ExprBuiltinCall& c)
{
    return c.store(c.a < c.b ? 1.0 : 0.0);
}

// Every argument, evaluated in order into v (at most five).
int allArguments(ExprBuiltinCall& c, double* v)
{
    // The loop trusts the argument count, so v must have room for the table's maximum. The callers
    // pass five elements for entries that allow three or five; raising such a maximum means
    // enlarging their arrays too.
    for (uint32_t i = 0; i < c.count(); ++i) {
        const int code = c.arg(i, &v[i]);
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

int callClip(ExprBuiltinCall& c)
{
    double v[5] = {};
    const int code = allArguments(c, v);
    if (code != EXPR_OK)
        return code;
    // The arguments are value, low, high, and the low bound is tested first: clip(-2, 1, 5) gives
    // 1, clip(7, 1, 5) gives 5 and clip(3, 1, 5) gives 3.
    return c.store(v[1] > v[0] ? v[1] : v[2] < v[0] ? v[2] : v[0]);
}

int callClamp(ExprBuiltinCall& c)
{
    double v[5] = {};
    int code = allArguments(c, v);
    if (code != EXPR_OK)
        return code;
    double r = 0.0;
    // Wraps the value into the range instead of cutting it off. fmod keeps the sign of its first
    // operand, so a value below the range leaves a negative remainder that is counted back from
    // the high end. clamp(10, 5, 8) has remainder 2 and gives 7; clamp(4, 5, 8) has remainder -1
    // and also gives 7. The high bound itself wraps to the low one.
    if ((code = ExprChecked(c.object, &r, [&] { return fmod(v[0] - v[1], v[2] - v[1]); })) != EXPR_OK)
        return code;
    return c.store(r < 0 ? r + v[2] : r + v[1]);
}

int callPntChange(ExprBuiltinCall& c)
{
    double v[5] = {};
    const int code = allArguments(c, v);
    if (code != EXPR_OK)
        return code;
    // Maps v[4] linearly from the range v[0]..v[1] to v[2]..v[3]: pntchange(0, 10, 100, 200, 5) is
    // 0.5 * 100 + 100 = 150. The test keeps a first range of zero width away from the division.
    return c.store(v[1] - v[0] == 0 ? v[0] : (v[4] - v[0]) / (v[1] - v[0]) * (v[3] - v[2]) + v[2]);
}

int callPoly(ExprBuiltinCall& c)
{
    double x = 0.0;
    int code = c.arg(0, &x);
    if (code != EXPR_OK)
        return code;
    const uint32_t count = c.count();
    double sum = 0.0;
    // Coefficients come highest power first, and the last one gets exponent 0. poly(2, 3, 4, 5)
    // has count 4 and adds 3 * 4, 4 * 2 and 5 * 1, giving 25.
    for (uint32_t i = 1; i < count; ++i) {
        double k = 0.0;
        double term = 0.0;
        if ((code = c.arg(i, &k)) != EXPR_OK || (code = ExprChecked(c.object, &term, [&] {
                                                     return k * pow(x, static_cast<double>(count - 1 - i));
                                                 })) != EXPR_OK)
            return code;
        sum += term;
    }
    return c.store(sum);
}

// There is no short circuit: the entry is eager, so both operands were evaluated before this body,
// and and(0, 1 / 0) still fails with the division. The same goes for callOr.
int callAnd(ExprBuiltinCall& c)
{
    return c.store(c.a == 0 ? 0.0 : c.b != 0 ? 1.0 : 0.0);
}

int callOr(ExprBuiltinCall& c)
{
    return c.store(c.a != 0 || c.b != 0 ? 1.0 : 0.0);
}

int callNot(ExprBuiltinCall& c)
{
    return c.store(c.a == 0 ? 1.0 : 0.0);
}

// for(init, condition, step, body...): the body's last value is the call's.
int callFor(ExprBuiltinCall& c)
{
    double scratch = 0.0;
    int code = c.arg(0, &scratch);
    if (code != EXPR_OK)
        return code;
    double condition = 0.0;
    if ((code = c.arg(1, &condition)) != EXPR_OK)
        return code;
    // The body runs before the step, and the condition is evaluated again after each step: for(i =
    // 0, below(i, 3), i = i + 1, i * 2) stores 0, 2 and 4 and ends with 4. Nothing here limits the
    // rounds; the ticks charged by ExprEvaluate let the break callback stop an endless loop.
    while (condition != 0) {
        for (uint32_t i = 3; i < c.count(); ++i)
            if ((code = ExprEvaluate(c.object, &c.node->children[i], c.slot)) != EXPR_OK)
                return code;
        if ((code = c.arg(2, &scratch)) != EXPR_OK || (code = c.arg(1, &condition)) != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

// Each argument overwrites the same slot, so the last value is the result. It lets several
// expressions stand where one argument is expected.
int callMany(ExprBuiltinCall& c)
{
    for (uint32_t i = 0; i < c.count(); ++i) {
        const int code = c.arg(i, c.slot);
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

struct BuiltinConstant {
    const char* name;
    double value;
};

// Spelled-out digits avoid depending on the M_ macros of math.h, which standard C++ does not
// guarantee. Keep the enum's count equal to the rows: a row too few would leave an entry with a
// null name for exprBuiltinConstantsInit to add.
const BuiltinConstant kBuiltinConstants[EXPR_BUILTIN_CONSTANT_COUNT] = {
    {"M_E", 2.718281828459045},      {"M_LOG2E", 1.4426950408889634},   {"M_LOG10E", 0.4342944819032518},
    {"M_LN2", 0.6931471805599453},   {"M_LN10", 2.302585092994046},     {"M_PI", 3.141592653589793},
    {"M_PI_2", 1.5707963267948966},  {"M_PI_4", 0.7853981633974483},    {"M_1_PI", 0.3183098861837907},
    {"M_2_PI", 0.6366197723675814},  {"M_1_SQRTPI", 0.56418958354776},  {"M_2_SQRTPI", 1.1283791670955126},
    {"M_SQRT2", 1.4142135623730951}, {"M_1_SQRT2", 0.7071067811865476},
};

} // namespace

// Columns are name, argument bounds, reference bounds, laziness and body, with -1 for no upper
// bound. The bodies rely on these bounds: callRand reads refs()[0] without a test. A row's
// position is its identity, since exprBuiltinFunctionsInit registers row i as type i + 1 and
// evaluateFunction subtracts 1 again. Note that "log" is the base-10 logarithm and "ln" the
// natural one.
const ExprBuiltin kExprBuiltins[EXPR_BUILTIN_FUNCTION_COUNT] = {
    {"abs", 1, 1, 0, 0, kEager, callAbs},
    {"mod", 2, 2, 0, 0, kEager, binaryMath<fmod>},
    {"ipart", 1, 1, 0, 0, kEager, callIpart},
    {"fpart", 1, 1, 0, 0, kEager, callFpart},
    {"min", 1, -1, 0, 0, kLazy, callMin},
    {"max", 1, -1, 0, 0, kLazy, callMax},
    {"pow", 2, 2, 0, 0, kEager, binaryMath<pow>},
    {"sqrt", 1, 1, 0, 0, kEager, unaryMath<sqrt>},
    {"sin", 1, 1, 0, 0, kEager, unaryMath<sin>},
    {"sinh", 1, 1, 0, 0, kEager, unaryMath<sinh>},
    {"asin", 1, 1, 0, 0, kEager, unaryMath<asin>},
    {"cos", 1, 1, 0, 0, kEager, unaryMath<cos>},
    {"cosh", 1, 1, 0, 0, kEager, unaryMath<cosh>},
    {"acos", 1, 1, 0, 0, kEager, unaryMath<acos>},
    {"tan", 1, 1, 0, 0, kEager, unaryMath<tan>},
    {"tanh", 1, 1, 0, 0, kEager, unaryMath<tanh>},
    {"atan", 1, 1, 0, 0, kEager, unaryMath<atan>},
    {"atan2", 2, 2, 0, 0, kEager, binaryMath<atan2>},
    {"log", 1, 1, 0, 0, kEager, unaryMath<log10>},
    {"pow10", 1, 1, 0, 0, kEager, callPow10},
    {"ln", 1, 1, 0, 0, kEager, unaryMath<log>},
    {"exp", 1, 1, 0, 0, kEager, unaryMath<exp>},
    {"logn", 2, 2, 0, 0, kEager, callLogn},
    {"ceil", 1, 1, 0, 0, kEager, callCeil},
    {"floor", 1, 1, 0, 0, kEager, callFloor},
    {"rand", 0, 0, 1, 1, kLazy, callRand},
    {"random", 2, 2, 1, 1, kEager, callRandom},
    {"randomize", 0, 0, 1, 1, kLazy, callRandomize},
    {"deg", 1, 1, 0, 0, kEager, callDeg},
    {"rad", 1, 1, 0, 0, kEager, callRad},
    {"recttopolr", 2, 2, 0, 0, kEager, callRectToPolR},
    {"recttopola", 2, 2, 0, 0, kEager, callRectToPolA},
    {"poltorectx", 2, 2, 0, 0, kEager, callPolToRectX},
    {"poltorecty", 2, 2, 0, 0, kEager, callPolToRectY},
    {"if", 3, 3, 0, 0, kLazy, callIf},
    {"select", 3, 4, 0, 0, kLazy, callSelect},
    {"equal", 2, 2, 0, 0, kEager, callEqual},
    {"above", 2, 2, 0, 0, kEager, callAbove},
    {"below", 2, 2, 0, 0, kEager, callBelow},
    {"avg", 1, -1, 0, 0, kLazy, callAvg},
    {"clip", 3, 3, 0, 0, kLazy, callClip},
    {"clamp", 3, 3, 0, 0, kLazy, callClamp},
    {"pntchange", 5, 5, 0, 0, kLazy, callPntChange},
    {"poly", 2, -1, 0, 0, kLazy, callPoly},
    {"and", 2, 2, 0, 0, kEager, callAnd},
    {"or", 2, 2, 0, 0, kEager, callOr},
    {"not", 1, 1, 0, 0, kEager, callNot},
    {"for", 4, -1, 0, 0, kLazy, callFor},
    {"many", 1, -1, 0, 0, kLazy, callMany},
};

// Stops at the first failure and leaves the functions added so far in the list, so the caller
// still has to free it.
int exprBuiltinFunctionsInit(ExprList* list)
{
    for (int32_t i = 0; i < EXPR_BUILTIN_FUNCTION_COUNT; ++i) {
        const ExprBuiltin& f = kExprBuiltins[i];
        const int code = exprFunctionListAdd(list, f.name, i + 1, f.minArgs, f.maxArgs, f.minRefs, f.maxRefs);
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

int exprBuiltinConstantsInit(ExprList* list)
{
    for (const BuiltinConstant& constant : kBuiltinConstants) {
        // A name already in the list ends the loop with EXPR_ERROR_ALREADY_EXISTS, so a second
        // call on the same list fails at its first constant.
        const int code = exprValueListAdd(list, constant.name, constant.value);
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}
