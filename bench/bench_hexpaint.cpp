// Painting the hex view: 1,000 screens of 60 lines of 64 bytes from a file array, each line produced by the
// line producer and drawn by the editor core on a platform that only counts its calls, against a plain
// snprintf hex dump of the same bytes in the same run. Prints both times per screen and their ratio.
// Then the cost of mapping results: the first screens again with one filled element result per byte
// attached, beside the same screens without them.
#include "bench/bytes_bench.h"
#include "c/bytearray.h"
#include "c/element.h"
#include "c/results.h"
#include "src/HexEditor/HexEditorResultsAdapter.h"
#include "tests/src/fake_hexplatform.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

const uint32_t kBytesPerLine = 64;
const uint32_t kLinesPerScreen = 60;
const uint32_t kScreens = 1000;
const int kRepetitions = 5;
// One result record per byte costs some 150 bytes: results cover the first screens only.
const uint32_t kResultScreens = 100;

// The reference: offset, hex and printable-text columns of every line with snprintf.
void dumpScreen(const uint8_t* bytes, uint64_t firstLine, char* row, size_t rowSize, uint64_t* sink)
{
    for (uint32_t l = 0; l < kLinesPerScreen; ++l) {
        const uint64_t start = (firstLine + l) * kBytesPerLine;
        const int n = bytes_bench::hexDumpLine(bytes + start, kBytesPerLine, start, row, rowSize);
        *sink += static_cast<uint64_t>(row[n / 2]);
    }
}

// Paints screens 0 .. kResultScreens - 1; the best of the repetitions, in seconds.
double paintResultScreens(hexfake::FakeHexPlatform& core, const HexRect& screen, double lineHeight)
{
    double best = 1e30;
    for (int repetition = 0; repetition < kRepetitions; ++repetition) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t s = 0; s < kResultScreens; ++s) {
            core.scrollTo(static_cast<double>(s) * kLinesPerScreen * lineHeight, false);
            core.draw(screen);
        }
        best = std::min(best, bytes_bench::secondsSince(start));
    }
    return best;
}

// Results of one filled element per byte over the first screens.
Results* elementPerByte(StructureElement* element)
{
    Results* results = nullptr;
    if (ResultsCreate(&results) != RC_SUCCESS)
        abort();
    const uint64_t bytes = static_cast<uint64_t>(kBytesPerLine) * kLinesPerScreen * kResultScreens;
    for (uint64_t i = 0; i < bytes; ++i) {
        Result* added = nullptr;
        if (ResultsAddStructureElement(results, nullptr, element, 8, 0, nullptr, &added) != RC_SUCCESS)
            abort();
    }
    return results;
}

} // namespace

int main()
{
    const size_t size = static_cast<size_t>(kBytesPerLine) * kLinesPerScreen * kScreens;
    std::vector<uint8_t> bytes(size);
    uint32_t state = 2024;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    const bytes_bench::ScratchFile file("hexpaint.bin");
    file.write(bytes);

    ByteArray* array = bytes_bench::openArray(file.path());
    hexfake::FakeHexPlatform core(false);
    const double lineHeight = core.lineHeight();
    core.viewport = (kLinesPerScreen - 2) * lineHeight; // a paint draws the lines in view plus two
    core.setViewportWidth(2000);
    core.setBytesPerLine(kBytesPerLine);
    core.setByteArray(array);
    const HexRect screen = {0, 0, 2000, core.viewport};

    double paintBest = 1e30;
    double dumpBest = 1e30;
    uint64_t sink = 0;
    std::vector<char> row(1024);
    for (int repetition = 0; repetition < kRepetitions; ++repetition) {
        const uint64_t runsBefore = core.textRuns;
        auto start = std::chrono::steady_clock::now();
        for (uint32_t s = 0; s < kScreens; ++s) {
            core.scrollTo(static_cast<double>(s) * kLinesPerScreen * lineHeight, false);
            core.draw(screen);
        }
        paintBest = std::min(paintBest, bytes_bench::secondsSince(start));
        if (core.textRuns - runsBefore < static_cast<uint64_t>(kScreens) * kLinesPerScreen)
            abort(); // every line of every screen must have been drawn

        start = std::chrono::steady_clock::now();
        for (uint32_t s = 0; s < kScreens; ++s)
            dumpScreen(bytes.data(), static_cast<uint64_t>(s) * kLinesPerScreen, row.data(), row.size(),
                       &sink);
        dumpBest = std::min(dumpBest, bytes_bench::secondsSince(start));
    }
    printf("%u screens of %u lines x %u bytes from a file array, best of %d runs\n", kScreens,
           kLinesPerScreen, kBytesPerLine, kRepetitions);
    printf("produce and paint (fake platform): %8.2f us per screen\n", paintBest * 1e6 / kScreens);
    printf("snprintf hex dump (reference):     %8.2f us per screen\n", dumpBest * 1e6 / kScreens);
    printf("ratio paint / reference = %.2f   (%llu)\n", paintBest / dumpBest,
           static_cast<unsigned long long>(sink % 2));

    StructureElement* element = nullptr;
    if (StructureElementCreate(&element, ELEMENT_BINARY, nullptr, false) != RC_SUCCESS)
        abort();
    const RGBCOLOR red = {1, 0, 0};
    StructureElementSetFillColor(element, &red);
    Results* results = elementPerByte(element);
    HexEditorResultsAdapter adapter(results);
    const double plainBest = paintResultScreens(core, screen, lineHeight);
    const uint64_t operationsBefore = core.operations;
    core.setResults(&adapter);
    const double resultsBest = paintResultScreens(core, screen, lineHeight);
    // Each byte's element is a path of its own: begin, four corners, close, fill and stroke at least.
    const uint64_t perRun = (core.operations - operationsBefore) / kRepetitions;
    if (perRun < static_cast<uint64_t>(kResultScreens) * kLinesPerScreen * kBytesPerLine * 8)
        abort();
    core.setResults(nullptr);
    printf("%u screens, one filled element result per byte (%u results), best of %d runs\n", kResultScreens,
           kResultScreens * kLinesPerScreen * kBytesPerLine, kRepetitions);
    printf("paint without results:             %8.2f us per screen\n", plainBest * 1e6 / kResultScreens);
    printf("paint with results:                %8.2f us per screen\n", resultsBest * 1e6 / kResultScreens);
    printf("ratio with / without = %.2f\n", resultsBest / plainBest);

    ResultsDestroy(results);
    StructureElementDestroy(element);
    core.setByteArray(nullptr);
    ByteArrayDestroy(array);
    return 0;
}
