// Reading a 2 GiB file front to back through a byte view in 1 MiB ranges, against `cat FILE >/dev/null`
// in the same run, both from a warm page cache. Aim: at most 1.3 times cat.
#include "bench/bytes_bench.h"

using namespace bytes_bench;

static double readThroughView(const std::string& path, uint64_t size, uint64_t* checksum)
{
    const auto start = std::chrono::steady_clock::now();
    ByteArray* array = openArray(path);
    ByteView* view = nullptr;
    ByteViewCreate(&view, array);
    uint64_t sum = 0;
    const uint64_t step = 1 << 20;
    for (uint64_t offset = 0; offset < size; offset += step) {
        const BYTEARRAYRANGE range = {offset, std::min(step, size - offset)};
        const uint8_t* bytes = nullptr;
        if (ByteViewAccess(view, &range, &bytes) != RC_SUCCESS)
            exit(1);
        sum += bytes[0] + bytes[range.length - 1];
    }
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    *checksum = sum;
    return secondsSince(start);
}

int main()
{
    silenceTrace();
    const uint64_t size = 2ull << 30;
    ScratchFile file("sequential_2GiB.bin");
    file.makeRandom(size, 3);
    const std::string cat = "cat '" + file.path() + "' >/dev/null";
    timeCommand(cat); // warm the page cache
    std::vector<double> ours;
    std::vector<double> reference;
    uint64_t checksum = 0;
    for (int round = 0; round < 5; round++) {
        ours.push_back(readThroughView(file.path(), size, &checksum));
        reference.push_back(timeCommand(cat));
    }
    const double o = median(ours);
    const double r = median(reference);
    printf("sequential read of 2 GiB, warm cache, median of 5 (checksum %llu)\n",
           static_cast<unsigned long long>(checksum));
    printf("byte view, 1 MiB ranges: %.3f s (%.2f GiB/s)\n", o, 2.0 / o);
    printf("cat FILE >/dev/null:     %.3f s (%.2f GiB/s)\n", r, 2.0 / r);
    printf("ratio view / cat: %.2fx (aim <= 1.3x)\n", o / r);
    return 0;
}
