// Grammar expressions: evaluating one parsed text a million times with a lookup callback, against Python 3
// evaluating the same text compiled once and the arithmetic compiled in C++ (the floor); and parsing long
// texts at 10^5 and 10^6 terms (time and peak memory, which must grow linearly), against Lua 5.2 compiling
// the first of them. Every figure comes from the same run.
#include "c/expreval.h"
#include "c/strutil.h"
#include "c/twexpeval.h"
#include "c/value.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// With a = 0, b = 7 and c = 5 this gives 21 / 4 + 14 - 16 = 3.25. The text is also pasted between
// single quotes into the Python script, and compiledNsPerEvaluation repeats it by hand, so all of
// them must change together.
const char kText[] = "(a + b * 3) / (c - 1) + max(a, b) * 2 - 0x10";
const int kEvaluations = 1000000;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The values of b and c are written again in the evaluator, compiled and Python variants; the
// checksums in main agree only while they match.
struct Inputs {
    double a = 0;
    double b = 7;
    double c = 5;
};

// Answers a, b and c by the name's first letter, as a grammar's lookup answers element names.
RC lookup(Expression*, TarnString* name, Value* value, void* context, bool* found)
{
    const Inputs* inputs = static_cast<const Inputs*>(context);
    const char* text = StringGetUTF8String(name);
    *found = true;
    switch (text[0]) {
    case 'a':
        return ValueSetNumberFloat(value, inputs->a);
    case 'b':
        return ValueSetNumberFloat(value, inputs->b);
    case 'c':
        return ValueSetNumberFloat(value, inputs->c);
    // A name outside the three is not an error here: the call succeeds and found alone carries the
    // answer.
    default:
        *found = false;
        return RC_SUCCESS;
    }
}

// Creation and parsing happen before the clock starts, so the figure holds the evaluation, its
// lookup calls and reading the result back.
double expressionNsPerEvaluation(double* checksum)
{
    Expression* expression = nullptr;
    TarnString* text = nullptr;
    Value* value = nullptr;
    if (ExpressionCreate(&expression, nullptr) != RC_SUCCESS ||
        StringCreateFromUtf8String(&text, nullptr, kText) != RC_SUCCESS ||
        ValueCreate(&value) != RC_SUCCESS || ExpressionParse(expression, text) != RC_SUCCESS) {
        fprintf(stderr, "setting up the expression failed\n");
        exit(1);
    }
    Inputs inputs;
    double sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvaluations; ++i) {
        // The lookup gets a pointer to inputs, so this assignment is enough for the next
        // evaluation to see a new a.
        inputs.a = i;
        if (ExpressionEvaluate(expression, nullptr, lookup, &inputs, value, VALUE_NUMBER_FLOAT) !=
            RC_SUCCESS) {
            fprintf(stderr, "evaluation failed\n");
            exit(1);
        }
        double result = 0;
        ValueQueryNumberFloat(value, &result);
        sum += result;
    }
    // Seconds over the whole loop become nanoseconds per round: 0.5 s for 1,000,000 rounds is 500
    // ns.
    const double ns = secondsSince(start) * 1e9 / kEvaluations;
    *checksum = sum;
    ValueDestroy(value);
    StringDestroy(text);
    ExpressionDestroy(expression);
    return ns;
}

// The evaluator alone: variables written straight into its list, no callback, no Value.
double evaluatorNsPerEvaluation(double* checksum)
{
    ExprList* functions = nullptr;
    ExprList* constants = nullptr;
    ExprList* variables = nullptr;
    ExprObject* object = nullptr;
    exprValueListCreate(&functions);
    exprBuiltinFunctionsInit(functions);
    exprValueListCreate(&constants);
    exprBuiltinConstantsInit(constants);
    exprValueListCreate(&variables);
    exprObjectCreate(&object, functions, variables, constants, nullptr, nullptr);
    if (exprParse(object, kText) != EXPR_OK) {
        fprintf(stderr, "parse failed\n");
        exit(1);
    }
    double* a = nullptr;
    double* b = nullptr;
    double* c = nullptr;
    // Nothing here adds a, b or c to the list, so these searches rely on the parse having entered
    // them and must stay after it. The pointers found lead to the stored values, which lets the
    // loop set a without a search by name.
    exprValueListFind(variables, "a", &a);
    exprValueListFind(variables, "b", &b);
    exprValueListFind(variables, "c", &c);
    *b = 7;
    *c = 5;
    double sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvaluations; ++i) {
        *a = i;
        double result = 0;
        exprObjectEvaluate(object, &result);
        sum += result;
    }
    const double ns = secondsSince(start) * 1e9 / kEvaluations;
    *checksum = sum;
    // The object goes before the three lists it was created with, so it never outlives them.
    exprObjectFree(object);
    exprValueListFree(variables);
    exprValueListFree(constants);
    exprValueListFree(functions);
    return ns;
}

double compiledNsPerEvaluation(double* checksum)
{
    // Being volatile, b and c must be read again in each round, so the compiler cannot fold c - 1
    // into the constant 4 or compute parts of the formula ahead of the loop.
    volatile double b = 7;
    volatile double c = 5;
    double sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvaluations; ++i) {
        const double a = i;
        // One read of the volatile per round serves all uses of b in the formula.
        const double bb = b;
        sum += (a + bb * 3) / (c - 1) + (a > bb ? a : bb) * 2 - 16;
    }
    const double ns = secondsSince(start) * 1e9 / kEvaluations;
    *checksum = sum;
    return ns;
}

// Runs a command and reads one number from its output; -1 when it could not run.
double commandNumber(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    double number = -1;
    // When the shell starts but the command is not found or fails early, popen still succeeds; the
    // missing number is noticed only here.
    if (fscanf(pipe, "%lf", &number) != 1)
        number = -1;
    pclose(pipe);
    return number;
}

double pythonNsPerEvaluation()
{
    // The script compiles the text before its own clock starts and prints nanoseconds per
    // evaluation, so interpreter start-up is not in the figure. Its only output must be that
    // number, as commandNumber reads the first thing printed.
    const std::string script = std::string("import time\n"
                                           "code = compile('") +
                               kText +
                               "', '<expression>', 'eval')\n"
                               "values = {'b': 7.0, 'c': 5.0}\n"
                               "n = " +
                               std::to_string(kEvaluations) +
                               "\n"
                               "total = 0.0\n"
                               "start = time.perf_counter()\n"
                               "for i in range(n):\n"
                               "    values['a'] = float(i)\n"
                               "    total += eval(code, {'max': max}, values)\n"
                               "print((time.perf_counter() - start) * 1e9 / n)\n";
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char path[] = "/tmp/bench_expression_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        close(fd);
        unlink(path);
        return -1;
    }
    close(fd);
    const double ns = commandNumber(std::string("python3 ") + path);
    // commandNumber returns after pclose has waited for Python, so the script is no longer needed.
    unlink(path);
    return ns;
}

// Three terms give "1+1+1": 2 * terms - 1 characters, which the reserve covers without regrowth.
std::string sumText(int terms)
{
    std::string text = "1";
    text.reserve(static_cast<size_t>(terms) * 2);
    for (int i = 1; i < terms; ++i)
        text += "+1";
    return text;
}

// Every operator, parentheses, calls and 1,000 distinct names.
std::string mixedText(int terms)
{
    // The text starts "v0 - v1 * v2 / v3 ^ v4 + v5". At i = 7 it gets " * max(v7, 2)", at i = 11 "
    // - (v11 - 1)"; at i = 77, a multiple of both, the call wins because it is tested first.
    static const char* const kOperators[] = {" + ", " - ", " * ", " / ", " ^ "};
    std::string text = "v0";
    for (int i = 1; i < terms; ++i) {
        text += kOperators[i % 5];
        if (i % 7 == 0)
            text += "max(v" + std::to_string(i % 1000) + ", 2)";
        else if (i % 11 == 0)
            text += "(v" + std::to_string(i % 1000) + " - 1)";
        else
            text += "v" + std::to_string(i % 1000);
    }
    return text;
}

// The struct crosses the pipe as raw bytes, so it must stay free of pointers and owning members.
// -1 marks a figure that was not obtained.
struct ParseFigure {
    double seconds = -1;
    long peakKiB = -1;
};

// Parses in a child process, so that its peak memory is the parse's own.
template <typename Parse> ParseFigure measureInChild(const std::string& text, Parse parse)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        struct rusage before;
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = parse(text);
        ParseFigure figure;
        figure.seconds = ok ? secondsSince(start) : -1;
        struct rusage after;
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is a high-water mark, in KiB on Linux, so the difference is how far the parse
        // raised the peak above the child's starting point.
        figure.peakKiB = after.ru_maxrss - before.ru_maxrss;
        if (write(channel[1], &figure, sizeof figure) != sizeof figure)
            _exit(1);
        // _exit skips the flushing of stdio; a plain exit could print again the report lines the
        // child inherited in its copy of the stdout buffer.
        _exit(0);
    }
    // The parent must drop its write end before reading. Otherwise a child that dies without
    // writing would leave the read waiting forever instead of ending it with zero bytes, which
    // yields the -1 figures.
    close(channel[1]);
    ParseFigure figure;
    if (read(channel[0], &figure, sizeof figure) != sizeof figure)
        figure = {};
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return figure;
}

bool parseWithExpression(const std::string& text)
{
    Expression* expression = nullptr;
    TarnString* string = nullptr;
    const bool ok = ExpressionCreate(&expression, nullptr) == RC_SUCCESS &&
                    StringCreateFromUtf8String(&string, nullptr, text.c_str()) == RC_SUCCESS &&
                    ExpressionParse(expression, string) == RC_SUCCESS;
    return ok; // the child exits; its memory goes with it
}

// An expression alone is not a Lua chunk, hence the "return" in front. luaL_loadstring compiles
// without running; the state's creation and the chunk's copy of the text count in the figures too.
bool parseWithLua(const std::string& text)
{
    lua_State* state = luaL_newstate();
    const std::string chunk = "return " + text;
    return luaL_loadstring(state, chunk.c_str()) == LUA_OK;
}

} // namespace

int main()
{
    double checksums[3] = {};
    const double expression = expressionNsPerEvaluation(&checksums[0]);
    const double evaluator = evaluatorNsPerEvaluation(&checksums[1]);
    const double compiled = compiledNsPerEvaluation(&checksums[2]);
    const double python = pythonNsPerEvaluation();
    printf("Evaluating \"%s\" %d times (ns per evaluation)\n", kText, kEvaluations);
    printf("  ExpressionEvaluate with lookup   %8.1f\n", expression);
    printf("  evaluator alone                  %8.1f\n", evaluator);
    printf("  Python 3 eval of compiled code   %8.1f\n", python);
    printf("  compiled C++ (floor)             %8.1f\n", compiled);
    // The comparison is exact, which works because each variant adds its results in the same order
    // of i; a difference is reported but does not change the exit code.
    if (checksums[0] != checksums[1] || checksums[0] != checksums[2])
        printf("  checksums differ: %.17g %.17g %.17g\n", checksums[0], checksums[1], checksums[2]);
    if (python > 0)
        printf("  ratio ExpressionEvaluate / Python = %.2f\n", expression / python);

    printf("\nParsing (seconds, peak KiB)\n");
    ParseFigure sums[2];
    ParseFigure mixed[2];
    ParseFigure lua[2];
    const int terms[2] = {100000, 1000000};
    for (int i = 0; i < 2; ++i) {
        // Both texts are built in the parent before any fork, so making them is not part of the
        // measured time.
        const std::string sum = sumText(terms[i]);
        const std::string mix = mixedText(terms[i]);
        sums[i] = measureInChild(sum, parseWithExpression);
        mixed[i] = measureInChild(mix, parseWithExpression);
        lua[i] = measureInChild(sum, parseWithLua);
        printf("  %7d terms: sum %.4f s %7ld KiB | mixed %.4f s %7ld KiB | Lua sum %.4f s %7ld KiB\n",
               terms[i], sums[i].seconds, sums[i].peakKiB, mixed[i].seconds, mixed[i].peakKiB, lua[i].seconds,
               lua[i].peakKiB);
    }
    // Ten times the terms should cost about 10x if growth is linear; quadratic growth would show
    // near 100x.
    printf("  growth 10^5 -> 10^6: sum time %.1fx memory %.1fx | mixed time %.1fx memory %.1fx\n",
           sums[1].seconds / sums[0].seconds, static_cast<double>(sums[1].peakKiB) / sums[0].peakKiB,
           mixed[1].seconds / mixed[0].seconds, static_cast<double>(mixed[1].peakKiB) / mixed[0].peakKiB);
    printf("  ratio parse / Lua (sum): 10^5 %.2f, 10^6 %.2f\n", sums[0].seconds / lua[0].seconds,
           sums[1].seconds / lua[1].seconds);
    return 0;
}
