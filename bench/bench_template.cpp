// Binary templates.
//   Fields   a whole mapping of a script element holding a template of N 4-byte integers (the tests' stand-in
//            template packages, tests/c/data/python), N = 10,000 and 100,000, through the driver into
//            results; against struct.iter_unpack("<I") over the same bytes in the driver's interpreter. The
//            stand-in parse alone is timed too, so the driver's own share shows. Aim: 100,000 fields cost at
//            most 12x 10,000.
//   Reads    tarnwick.ByteView.read of 64 MiB in 4 KiB reads, against io.BytesIO over the same bytes in the
//            same interpreter. Aim: at most 3x.
// Times are medians of five runs.
#include "bench/mapping_bench.h"
#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/results.h"
#include "c/scripts.h"
#include "c/structuremapper.h"
#include "c/strutil.h"
#include "c/twscript.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

const int kRuns = 5;

double median(const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void check(RC rc, const char* what)
{
    if (rc != RC_SUCCESS) {
        fprintf(stderr, "%s failed: %d\n", what, rc);
        exit(1);
    }
}

Script* pythonScript(const std::string& source)
{
    Script* script = nullptr;
    TarnString* text = nullptr;
    check(ScriptCreate(&script), "script");
    check(ScriptSetLanguage(script, SCRIPT_LANGUAGE_PYTHON), "language");
    check(StringCreateFromUtf8String(&text, nullptr, source.c_str()), "text");
    check(ScriptSetSource(script, text), "source");
    StringDestroy(text);
    return script;
}

void run(ScriptEngine* engine, const std::string& source)
{
    Script* script = pythonScript(source);
    check(ScriptEngineLoadScript(engine, script), "load");
    check(ScriptEngineExecute(engine), "execute");
    ScriptDestroy(script);
}

// The first value of a call of a function without arguments, as a float.
double callForNumber(ScriptEngine* engine, const char* function,
                     const ScriptArgumentList* arguments = nullptr)
{
    TarnString* name = nullptr;
    check(StringCreateFromUtf8String(&name, nullptr, function), "name");
    check(ScriptEngineCallMethod(engine, nullptr, name, arguments), function);
    StringDestroy(name);
    ScriptValues* values = nullptr;
    check(ScriptEngineConvertResult(engine, &values), "convert");
    double number = 0;
    if (values == nullptr || values->count == 0 ||
        ValueQueryNumberFloat(values->values[0], &number) != RC_SUCCESS) {
        fprintf(stderr, "%s answered no number\n", function);
        exit(1);
    }
    return number;
}

Grammar* templateGrammar(uint32_t fields)
{
    return mapping_bench::grammarOf(mapping_bench::grammarDocument(
        "<structure name=\"S\" id=\"1\"><scriptelement name=\"t\" id=\"2\"><script name=\"T\" "
        "type=\"Element\">"
        "<source language=\"BinaryTemplate\">repeat " +
        std::to_string(fields) + " { uint x; }</source></script></scriptelement></structure>"));
}

ByteArray* arrayOf(const std::vector<uint8_t>& bytes)
{
    ByteArray* array = nullptr;
    check(ByteArrayCreate(&array), "array");
    check(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), "bytes");
    return array;
}

std::vector<uint8_t> patterned(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

const char* const kFieldReference = R"(import io, struct, time
import pfp.interp, pfp.bitwrap
def referenceUnpack():
    begin = time.perf_counter()
    total = 0
    for (number,) in struct.iter_unpack("<I", data):
        total += number
    return time.perf_counter() - begin
def standInParse():
    begin = time.perf_counter()
    pfp.interp.PfpInterp().parse(pfp.bitwrap.BitwrappedStream(io.BytesIO(data)), template)
    return time.perf_counter() - begin
)";

struct FieldTimes {
    double mapping;
    double parse;
    double unpack;
};

FieldTimes measureFields(uint32_t fields)
{
    const std::vector<uint8_t> bytes = patterned(static_cast<size_t>(fields) * 4);
    Grammar* grammar = templateGrammar(fields);
    ByteArray* array = arrayOf(bytes);
    StructureMapper* mapper = nullptr;
    check(StructureMapperCreate(&mapper, 0, grammar, array, nullptr), "mapper");
    uint32_t count = 0;
    const double mapping = median([&] {
        Results* results = nullptr;
        check(ResultsCreate(&results), "results");
        bool failed = false;
        check(StructureMapperProcessFile(mapper, results, &failed, nullptr), "mapping");
        check(ResultsQueryResultCount(results, &count), "count");
        check(ResultsDestroy(results), "release results");
    });
    if (count < fields) {
        fprintf(stderr, "the mapping made %u results for %u fields\n", count, fields);
        exit(1);
    }
    // The reference runs in the interpreter the driver ran in.
    ScriptEngine* engine = nullptr;
    check(StructureMapperQueryScriptEngine(mapper, SCRIPT_LANGUAGE_BINARY_TEMPLATE, &engine), "engine");
    run(engine->inner, kFieldReference);
    run(engine->inner, "import struct\ndata = bytes((i * 131 + 7) & 255 for i in range(" +
                           std::to_string(bytes.size()) + "))\ntemplate = 'repeat " + std::to_string(fields) +
                           " { uint x; }'\n");
    std::vector<double> unpacks;
    std::vector<double> parses;
    for (int i = 0; i < kRuns; ++i) {
        unpacks.push_back(callForNumber(engine->inner, "referenceUnpack"));
        parses.push_back(callForNumber(engine->inner, "standInParse"));
    }
    std::sort(unpacks.begin(), unpacks.end());
    std::sort(parses.begin(), parses.end());
    check(StructureMapperDestroy(mapper), "release mapper");
    check(ByteArrayDestroy(array), "release array");
    mapping_bench::releaseGrammar(grammar);
    return {mapping, parses[kRuns / 2], unpacks[kRuns / 2]};
}

const char* const kReads = R"(import io, time
def ourReads(view):
    begin = time.perf_counter()
    view.seek(0)
    read = view.read
    while read(4096):
        pass
    return time.perf_counter() - begin
def referenceReads(view):
    view.seek(0)
    stream = io.BytesIO(view.read())
    begin = time.perf_counter()
    read = stream.read
    while read(4096):
        pass
    return time.perf_counter() - begin
)";

} // namespace

int main()
{
    if (getenv("PLENWOOD_PYTHON_PATH") == nullptr) {
        fprintf(stderr, "set PLENWOOD_PYTHON_PATH to <source>/tests/c/data/python, the stand-in packages\n");
        return 2;
    }
    printf("A template of N 4-byte integers mapped through the driver, median of %d runs\n", kRuns);
    printf("%-8s %12s %12s %14s %12s %12s\n", "N", "mapping", "parse", "iter_unpack", "ratio",
           "driver ratio");
    const uint32_t sizes[] = {10000, 100000};
    double mappings[2] = {};
    for (int i = 0; i < 2; ++i) {
        const FieldTimes times = measureFields(sizes[i]);
        mappings[i] = times.mapping;
        printf("%-8u %9.1f ms %9.1f ms %11.2f ms %11.1fx %11.1fx\n", sizes[i], times.mapping * 1e3,
               times.parse * 1e3, times.unpack * 1e3, times.mapping / times.unpack,
               (times.mapping - times.parse) / times.unpack);
    }
    const double growth = mappings[1] / mappings[0];
    printf("100,000 / 10,000 fields: %.2fx (aim <= 12)\n", growth);

    // 64 MiB through the file object handed to drivers.
    const std::vector<uint8_t> bytes = patterned(64u << 20);
    ByteArray* array = arrayOf(bytes);
    ByteView* view = nullptr;
    check(ByteViewCreate(&view, array), "view");
    ScriptEngine* engine = nullptr;
    check(ScriptEngineCreate(&engine, SCRIPT_ENGINE_KIND_OWN, 0, SCRIPT_LANGUAGE_PYTHON, nullptr, nullptr),
          "engine");
    run(engine, kReads);
    ScriptArgumentList* arguments = nullptr;
    check(ScriptArgumentListCreate(&arguments), "arguments");
    check(ScriptArgumentListAdd(arguments, SCRIPT_ARGUMENT_BYTE_VIEW, reinterpret_cast<uint64_t>(view), 0),
          "argument");
    std::vector<double> ours;
    std::vector<double> reference;
    for (int i = 0; i < kRuns; ++i) {
        ours.push_back(callForNumber(engine, "ourReads", arguments));
        reference.push_back(callForNumber(engine, "referenceReads", arguments));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(reference.begin(), reference.end());
    const double readRatio = ours[kRuns / 2] / reference[kRuns / 2];
    printf("\n64 MiB in 4 KiB reads, median of %d runs\n", kRuns);
    printf("tarnwick.ByteView.read %9.1f ms\n", ours[kRuns / 2] * 1e3);
    printf("io.BytesIO.read        %9.1f ms\n", reference[kRuns / 2] * 1e3);
    printf("ratio                  %9.2fx (aim <= 3)\n", readRatio);
    check(ScriptArgumentListDestroy(arguments), "release arguments");
    check(ScriptEngineDestroy(engine), "release engine");
    check(ByteViewDestroy(view), "release view");
    check(ByteArrayDestroy(array), "release array");
    return growth <= 12 && readRatio <= 3 ? 0 : 1;
}
