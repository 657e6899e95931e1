// What the script benches share: a script's text run in an engine, a script function called for its first
// value, and the median time of a few runs of some work.
#ifndef PLENWOOD_BENCH_SCRIPT_BENCH_H
#define PLENWOOD_BENCH_SCRIPT_BENCH_H

#include "bench/bytes_bench.h"
#include "bench/grammar_bench.h"
#include "c/scripts.h"
#include "c/strutil.h"
#include "c/twscript.h"
#include "c/value.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace script_bench {

using grammar_bench::requireRc;

// Loads the source into the engine and runs its top level.
inline void run(ScriptEngine* engine, SCRIPT_LANGUAGE language, const std::string& source)
{
    Script* script = nullptr;
    TarnString* text = nullptr;
    requireRc(ScriptCreate(&script), "ScriptCreate");
    requireRc(ScriptSetLanguage(script, language), "ScriptSetLanguage");
    requireRc(StringCreateFromUtf8String(&text, nullptr, source.c_str()), "StringCreateFromUtf8String");
    requireRc(ScriptSetSource(script, text), "ScriptSetSource");
    StringDestroy(text);
    requireRc(ScriptEngineLoadScript(engine, script), "ScriptEngineLoadScript");
    requireRc(ScriptEngineExecute(engine), "ScriptEngineExecute");
    ScriptDestroy(script);
}

// Calls a function the scripts define; its first return value, NULL when it returned none. The value lives
// until the engine's next conversion.
inline Value* call(ScriptEngine* engine, const char* function, const ScriptArgumentList* arguments = nullptr)
{
    TarnString* name = nullptr;
    requireRc(StringCreateFromUtf8String(&name, nullptr, function), "StringCreateFromUtf8String");
    requireRc(ScriptEngineCallMethod(engine, nullptr, name, arguments), function);
    StringDestroy(name);
    ScriptValues* values = nullptr;
    requireRc(ScriptEngineConvertResult(engine, &values), "ScriptEngineConvertResult");
    return values != nullptr && values->count > 0 ? values->values[0] : nullptr;
}

// The first return value of a function as a float (a time the script measured itself).
inline double callForSeconds(ScriptEngine* engine, const char* function,
                             const ScriptArgumentList* arguments = nullptr)
{
    double seconds = 0;
    Value* value = call(engine, function, arguments);
    grammar_bench::require(value != nullptr && ValueQueryNumberFloat(value, &seconds) == RC_SUCCESS,
                           function);
    return seconds;
}

// The median time in seconds of `runs` runs of the work.
inline double medianSeconds(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        work();
        times.push_back(bytes_bench::secondsSince(begin));
    }
    return bytes_bench::median(times);
}

} // namespace script_bench

#endif
