// Painting the hex view: 1,000 screens of 60 lines of 64 bytes from a file array, each line produced by the
// line producer and drawn by the editor core on a platform that only counts its calls, against a plain
// snprintf hex dump of the same bytes in the same run. Prints both times per screen and their ratio.
#include "bench/bytes_bench.h"
#include "c/bytearray.h"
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

// The reference: offset, hex and printable-text columns of every line with snprintf.
void dumpScreen(const uint8_t* bytes, uint64_t firstLine, char* row, size_t rowSize, uint64_t* sink)
{
    for (uint32_t l = 0; l < kLinesPerScreen; ++l) {
        const uint64_t start = (firstLine + l) * kBytesPerLine;
        const int n = bytes_bench::hexDumpLine(bytes + start, kBytesPerLine, start, row, rowSize);
        *sink += static_cast<uint64_t>(row[n / 2]);
    }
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

    core.setByteArray(nullptr);
    ByteArrayDestroy(array);
    return 0;
}
