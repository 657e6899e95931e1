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
#include "bench/script_bench.h"
#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/results.h"
#include "c/structuremapper.h"
#include "c/twscript.h"
#include "c/twscriptimpl.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using script_bench::requireRc;

const int kRuns = 5;

// What one source defines stays in the engine for later sources and calls; the timed functions
// find their globals that way.
void runPython(ScriptEngine* engine, const std::string& source)
{
    script_bench::run(engine, SCRIPT_LANGUAGE_PYTHON, source);
}

// The median of kRuns times a script function measured itself.
double medianOfCalls(ScriptEngine* engine, const char* function,
                     const ScriptArgumentList* arguments = nullptr)
{
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i)
        times.push_back(script_bench::callForSeconds(engine, function, arguments));
    return bytes_bench::median(times);
}

// For 10,000 fields the template reads "repeat 10000 { uint x; }". measureFields builds the same
// text again for the parse timed alone, so the two must change together.
Grammar* templateGrammar(uint32_t fields)
{
    return mapping_bench::grammarOf(mapping_bench::grammarDocument(
        "<structure name=\"S\" id=\"1\"><scriptelement name=\"t\" id=\"2\"><script name=\"T\" "
        "type=\"Element\">"
        "<source language=\"BinaryTemplate\">repeat " +
        std::to_string(fields) + " { uint x; }</source></script></scriptelement></structure>"));
}

// The caller owns the array and releases it with ByteArrayDestroy.
ByteArray* arrayOf(const std::vector<uint8_t>& bytes)
{
    ByteArray* array = nullptr;
    requireRc(ByteArrayCreate(&array), "array");
    requireRc(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), "bytes");
    return array;
}

// Starts 7, 138, 13, 144, so the first little-endian integer is 0x900D8A07. As 131 is odd, all 256
// byte values occur before the pattern repeats. measureFields repeats the formula in Python.
std::vector<uint8_t> patterned(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

// data and template are globals looked up at call time, so they may be set after these functions
// are defined, but before the first call. Each function reads the clock itself, which keeps the
// cost of calling in from C++ out of the result.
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

// Medians in seconds. The mapping time includes the driver's own parse, which is why main can
// subtract parse to get the driver's share.
struct FieldTimes {
    double mapping;
    double parse;
    double unpack;
};

// Times the mapping first, then runs both Python references in the interpreter that the mapper's
// driver used, and releases everything before returning.
FieldTimes measureFields(uint32_t fields)
{
    const std::vector<uint8_t> bytes = patterned(static_cast<size_t>(fields) * 4);
    Grammar* grammar = templateGrammar(fields);
    ByteArray* array = arrayOf(bytes);
    StructureMapper* mapper = nullptr;
    requireRc(StructureMapperCreate(&mapper, 0, grammar, array, nullptr), "mapper");
    uint32_t count = 0;
    // One mapper serves all runs, but each run gets fresh results, so nothing piles up between
    // them. Creating, counting and releasing the results is part of the time.
    const double mapping = script_bench::medianSeconds(kRuns, [&] {
        Results* results = nullptr;
        requireRc(ResultsCreate(&results), "results");
        bool failed = false;
        requireRc(StructureMapperProcessFile(mapper, results, &failed, nullptr), "mapping");
        requireRc(ResultsQueryResultCount(results, &count), "count");
        requireRc(ResultsDestroy(results), "release results");
    });
    // Keeps a mapping that skipped the template from passing as a fast one. More results than
    // fields are accepted.
    if (count < fields) {
        fprintf(stderr, "the mapping made %u results for %u fields\n", count, fields);
        exit(1);
    }
    // The reference runs in the interpreter the driver ran in.
    ScriptEngine* engine = nullptr;
    // Asked for after the mapping has run. The engine is not released here, and its last use comes
    // before the mapper is destroyed.
    requireRc(StructureMapperQueryScriptEngine(mapper, SCRIPT_LANGUAGE_BINARY_TEMPLATE, &engine), "engine");
    runPython(engine->inner, kFieldReference);
    // Rebuilds the bytes of patterned inside the interpreter, with & 255 in place of the cast to
    // uint8_t. This happens outside the timed functions.
    runPython(engine->inner, "import struct\ndata = bytes((i * 131 + 7) & 255 for i in range(" +
                                 std::to_string(bytes.size()) + "))\ntemplate = 'repeat " +
                                 std::to_string(fields) + " { uint x; }'\n");
    const double unpack = medianOfCalls(engine->inner, "referenceUnpack");
    const double parse = medianOfCalls(engine->inner, "standInParse");
    // The mapper goes first, as it was created over the array and the grammar.
    requireRc(StructureMapperDestroy(mapper), "release mapper");
    requireRc(ByteArrayDestroy(array), "release array");
    mapping_bench::releaseGrammar(grammar);
    return {mapping, parse, unpack};
}

// Each loop ends at the empty read at the end of the data: 64 MiB makes 16,384 full reads and one
// empty one. A pass leaves the view at its end, hence the seek(0) before each. The reference
// copies the whole view into BytesIO before its clock starts, so only the reads are compared.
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

// Exits with 0 when both aims are met, 1 when one is missed or a mapping made too few results, and
// 2 when the packages' path is not set.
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
        // With a mapping of 50 ms, a parse of 20 ms and an unpack of 1 ms, the ratio is 50x and
        // the driver ratio (50 - 20) / 1 = 30x.
        printf("%-8u %9.1f ms %9.1f ms %11.2f ms %11.1fx %11.1fx\n", sizes[i], times.mapping * 1e3,
               times.parse * 1e3, times.unpack * 1e3, times.mapping / times.unpack,
               (times.mapping - times.parse) / times.unpack);
    }
    // Ten times the fields would give 10 at strictly linear cost, so the aim of 12 leaves a fifth
    // on top.
    const double growth = mappings[1] / mappings[0];
    printf("100,000 / 10,000 fields: %.2fx (aim <= 12)\n", growth);

    // 64 MiB through the file object handed to drivers.
    const std::vector<uint8_t> bytes = patterned(64u << 20);
    ByteArray* array = arrayOf(bytes);
    ByteView* view = nullptr;
    requireRc(ByteViewCreate(&view, array), "view");
    ScriptEngine* engine = nullptr;
    requireRc(
        ScriptEngineCreate(&engine, SCRIPT_ENGINE_KIND_OWN, 0, SCRIPT_LANGUAGE_PYTHON, nullptr, nullptr),
        "engine");
    runPython(engine, kReads);
    ScriptArgumentList* arguments = nullptr;
    requireRc(ScriptArgumentListCreate(&arguments), "arguments");
    // The view travels as a bare pointer in an integer, so it must outlive every call made with
    // this list. Both functions take the same list.
    requireRc(
        ScriptArgumentListAdd(arguments, SCRIPT_ARGUMENT_BYTE_VIEW, reinterpret_cast<uint64_t>(view), 0),
        "argument");
    const double ours = medianOfCalls(engine, "ourReads", arguments);
    const double reference = medianOfCalls(engine, "referenceReads", arguments);
    const double readRatio = ours / reference;
    printf("\n64 MiB in 4 KiB reads, median of %d runs\n", kRuns);
    printf("tarnwick.ByteView.read %9.1f ms\n", ours * 1e3);
    printf("io.BytesIO.read        %9.1f ms\n", reference * 1e3);
    printf("ratio                  %9.2fx (aim <= 3)\n", readRatio);
    // Released in reverse order of dependence: the list and the engine before the view they used,
    // the view before its array.
    requireRc(ScriptArgumentListDestroy(arguments), "release arguments");
    requireRc(ScriptEngineDestroy(engine), "release engine");
    requireRc(ByteViewDestroy(view), "release view");
    requireRc(ByteArrayDestroy(array), "release array");
    return growth <= 12 && readRatio <= 3 ? 0 : 1;
}
