// Producing hex-view lines: the line producer over a memory array and over a file array against a plain
// snprintf hex dump of the same bytes, 100,000 lines of 16 bytes each, in the same run; prints the ratios
// (producer time / snprintf time) after the table.
#include "bench/bytes_bench.h"
#include "bench/ratio_reporter.h"
#include "c/bytearray.h"
#include "c/lineproducer.h"
#include "c/lineproducersimple.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

const uint64_t kLines = 100000;
const uint32_t kBytesPerLine = 16;

const std::vector<uint8_t>& data()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> made(kLines * kBytesPerLine);
        uint32_t state = 12345;
        for (auto& b : made) {
            state = state * 1103515245u + 12345u;
            b = static_cast<uint8_t>(state >> 16);
        }
        return made;
    }();
    return bytes;
}

ByteArray* memoryArray()
{
    ByteArray* array = nullptr;
    ByteArrayCreate(&array);
    ByteArrayInsertBytes(array, 0, data().data(), data().size());
    return array;
}

void produceAll(benchmark::State& state, ByteArray* array)
{
    LineProducer* producer = nullptr;
    if (LineProducerSimpleCreate(&producer, array, nullptr) != RC_SUCCESS)
        abort();
    LineProducerSetBytesPerLine(producer, kBytesPerLine);
    for (auto _ : state) {
        for (uint64_t line = 0; line < kLines; ++line) {
            LineProducerLine* record = nullptr;
            LineProducerQueryLine(producer, line, &record, nullptr);
            benchmark::DoNotOptimize(record->characters.data);
        }
    }
    LineProducerDestroy(producer);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

void ProducerMemoryArray(benchmark::State& state)
{
    ByteArray* array = memoryArray();
    produceAll(state, array);
    ByteArrayDestroy(array);
}

void ProducerFileArray(benchmark::State& state)
{
    // The same bytes in a file, opened the way the main window opens files.
    const bytes_bench::ScratchFile file("lineproducer.bin");
    file.write(data());
    ByteArray* array = bytes_bench::openArray(file.path());
    produceAll(state, array);
    ByteArrayDestroy(array);
}

// The reference: the same three columns (offset, hex, printable text) written with snprintf.
void SnprintfHexDump(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = data();
    char row[128];
    for (auto _ : state) {
        for (uint64_t line = 0; line < kLines; ++line) {
            const uint64_t offset = line * kBytesPerLine;
            bytes_bench::hexDumpLine(bytes.data() + offset, kBytesPerLine, offset, row, sizeof(row));
            benchmark::DoNotOptimize(row);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

BENCHMARK(ProducerMemoryArray)->Unit(benchmark::kMillisecond);
BENCHMARK(ProducerFileArray)->Unit(benchmark::kMillisecond);
BENCHMARK(SnprintfHexDump)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bytes_bench::RatioReporter reporter(20, 16);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nRatio producer / reference (time per 100,000 lines):\n");
    reporter.printRatio("ProducerMemoryArray", "SnprintfHexDump");
    reporter.printRatio("ProducerFileArray", "SnprintfHexDump");
    benchmark::Shutdown();
    return 0;
}
