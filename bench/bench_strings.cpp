// Engine strings against plain ICU and std::string on the same data in the same run; prints each pair's
// ratio (engine time / reference time) after the table.
#include "bench/ratio_reporter.h"
#include "c/strfactory.h"
#include "c/strutil.h"

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const size_t kBufferSize = 1 << 20;

const std::string& latin1Buffer()
{
    static const std::string buffer = [] {
        std::string made(kBufferSize, ' ');
        for (size_t i = 0; i < made.size(); ++i)
            made[i] = static_cast<char>(0x20 + i % 0xE0); // printable ASCII and the upper half, no zero
        return made;
    }();
    return buffer;
}

const std::string& shiftJisBuffer()
{
    static const std::string buffer = [] {
        // Kanji, kana and ASCII mixed, about 1 MiB once encoded.
        const std::u16string line =
            u"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 text 123 \u3042\u3044\u3046\n";
        std::u16string text;
        while (text.size() * 3 / 2 < kBufferSize)
            text += line;
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open("Shift_JIS", &status);
        std::string made(text.size() * 2 + 16, '\0');
        const int32_t length = ucnv_fromUChars(converter, &made[0], static_cast<int32_t>(made.size()),
                                               text.data(), static_cast<int32_t>(text.size()), &status);
        ucnv_close(converter);
        made.resize(U_SUCCESS(status) ? length : 0);
        return made;
    }();
    return buffer;
}

void convertLatin1(benchmark::State& state, StringFactory* factory)
{
    const std::string& input = latin1Buffer();
    for (auto _ : state) {
        TarnString* string = nullptr;
        StringCreateFromCodepageStringWithLength(&string, factory, StringEncodingDefault, input.data(),
                                                 input.size());
        const char* utf8 = nullptr;
        StringQueryUTF8String(string, &utf8);
        benchmark::DoNotOptimize(utf8);
        StringDestroy(string);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// Default factory: each string allocates its buffers afresh.
void EngineLatin1ToUtf8(benchmark::State& state)
{
    convertLatin1(state, nullptr);
}

// Pooling factory: a released string keeps its buffers for the next one, so mostly conversion is timed.
void EngineLatin1ToUtf8Pooled(benchmark::State& state)
{
    StringFactory* factory = nullptr;
    StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL);
    convertLatin1(state, factory);
    StringFactoryDestroy(factory);
}

// ICU's one-call conversion of the Latin-1 buffer into output, sized for the worst case.
void icuLatin1ToUtf8(const std::string& input, std::vector<char>& output)
{
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucnv_convert("UTF-8", "ISO-8859-1", output.data(), static_cast<int32_t>(output.size()), input.data(),
                     static_cast<int32_t>(input.size()), &status);
    benchmark::DoNotOptimize(length);
}

void IcuLatin1ToUtf8(benchmark::State& state)
{
    const std::string& input = latin1Buffer();
    std::vector<char> output(input.size() * 2 + 1);
    for (auto _ : state)
        icuLatin1ToUtf8(input, output);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// The same conversion into a buffer allocated per run, as a string that owns its text must do.
void IcuLatin1ToUtf8FreshBuffer(benchmark::State& state)
{
    const std::string& input = latin1Buffer();
    for (auto _ : state) {
        std::vector<char> output(input.size() * 2 + 1);
        icuLatin1ToUtf8(input, output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void EngineShiftJisRoundTrip(benchmark::State& state)
{
    const std::string& input = shiftJisBuffer();
    for (auto _ : state) {
        TarnString* string = nullptr;
        StringCreateFromCodepageStringWithLength(&string, nullptr, "Shift_JIS", input.data(), input.size());
        const char* bytes = nullptr;
        StringConvertToCodepage(string, "Shift_JIS", &bytes, nullptr);
        benchmark::DoNotOptimize(bytes);
        StringDestroy(string);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void IcuShiftJisRoundTrip(benchmark::State& state)
{
    const std::string& input = shiftJisBuffer();
    std::vector<UChar> units(input.size() + 1);
    std::vector<char> output(input.size() * 2 + 16);
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open("Shift_JIS", &status);
        const int32_t count = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()),
                                            input.data(), static_cast<int32_t>(input.size()), &status);
        const int32_t length = ucnv_fromUChars(converter, output.data(), static_cast<int32_t>(output.size()),
                                               units.data(), count, &status);
        ucnv_close(converter);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// One result name's life: create, set a short text, release.
void createSetDestroy(benchmark::State& state, uint32_t flags)
{
    StringFactory* factory = nullptr;
    StringFactoryCreate(&factory, nullptr, flags);
    for (auto _ : state) {
        TarnString* string = nullptr;
        StringCreate(&string, factory);
        StringSetUTF8String(string, "element name", 12);
        benchmark::DoNotOptimize(string);
        StringDestroy(string);
    }
    StringFactoryDestroy(factory);
}

// Strings confined to one thread: no lock at all.
void EngineCreateSetDestroySingleThread(benchmark::State& state)
{
    createSetDestroy(state, STRING_FACTORY_NOT_THREAD_SAFE);
}

// Every string carries its own (embedded) lock.
void EngineCreateSetDestroyThreadSafe(benchmark::State& state)
{
    createSetDestroy(state, 0);
}

// As the grammar engine's factories do: released strings come back with their buffers.
void EngineCreateSetDestroyPooledSingleThread(benchmark::State& state)
{
    createSetDestroy(state, STRING_FACTORY_POOL | STRING_FACTORY_NOT_THREAD_SAFE);
}

void EngineCreateSetDestroyPooledThreadSafe(benchmark::State& state)
{
    createSetDestroy(state, STRING_FACTORY_POOL);
}

// The reference: a heap string (as a string record is one) with the same twelve characters.
void StdStringCreateSetDestroy(benchmark::State& state)
{
    for (auto _ : state) {
        std::string* string = new std::string();
        string->assign("element name with some length", 12);
        benchmark::DoNotOptimize(string);
        delete string;
    }
}

BENCHMARK(EngineLatin1ToUtf8)->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineLatin1ToUtf8Pooled)->Unit(benchmark::kMicrosecond);
BENCHMARK(IcuLatin1ToUtf8)->Unit(benchmark::kMicrosecond);
BENCHMARK(IcuLatin1ToUtf8FreshBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineShiftJisRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(IcuShiftJisRoundTrip)->Unit(benchmark::kMicrosecond);
// Runs of tens of nanoseconds are easily disturbed by other work on the machine; the fastest of several
// repetitions is the figure least disturbed, for ours and the reference's alike.
const char* const kFastest = "/repeats:7_min";

double fastest(const std::vector<double>& times)
{
    return *std::min_element(times.begin(), times.end());
}

#define CREATE_BENCHMARK(name)                                                                               \
    BENCHMARK(name)->Repetitions(7)->ComputeStatistics("min", fastest)->DisplayAggregatesOnly(true)

CREATE_BENCHMARK(EngineCreateSetDestroySingleThread);
CREATE_BENCHMARK(EngineCreateSetDestroyThreadSafe);
CREATE_BENCHMARK(EngineCreateSetDestroyPooledSingleThread);
CREATE_BENCHMARK(EngineCreateSetDestroyPooledThreadSafe);
CREATE_BENCHMARK(StdStringCreateSetDestroy);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bytes_bench::RatioReporter reporter(54, 40);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nRatio engine / reference (time per iteration):\n");
    reporter.printRatio("EngineLatin1ToUtf8", "IcuLatin1ToUtf8");
    reporter.printRatio("EngineLatin1ToUtf8", "IcuLatin1ToUtf8FreshBuffer");
    reporter.printRatio("EngineLatin1ToUtf8Pooled", "IcuLatin1ToUtf8");
    reporter.printRatio("EngineShiftJisRoundTrip", "IcuShiftJisRoundTrip");
    // Aims: at most 4 for strings confined to one thread, at most 8 for strings with a lock each.
    const std::string reference = std::string("StdStringCreateSetDestroy") + kFastest;
    for (const char* engine :
         {"EngineCreateSetDestroySingleThread", "EngineCreateSetDestroyThreadSafe",
          "EngineCreateSetDestroyPooledSingleThread", "EngineCreateSetDestroyPooledThreadSafe"})
        reporter.printRatio((engine + std::string(kFastest)).c_str(), reference.c_str());
    benchmark::Shutdown();
    return 0;
}
