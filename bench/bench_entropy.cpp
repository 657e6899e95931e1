// Entropy of a 1 GiB file through a byte array (DataStatQueryEntropy over the whole view), against a plain
// loop that reads the file with read() in 1 MiB blocks and counts byte by byte, in the same run, both from
// a warm page cache. Also the counting alone over memory, against the same plain loop.
#include "bench/bytes_bench.h"
#include "c/twdatastat.h"

#include <math.h>

using namespace bytes_bench;

static double entropyFromCounts(const uint64_t* counts, uint64_t total)
{
    double sum = 0;
    for (int v = 0; v < 256; v++)
        if (counts[v] != 0) {
            const double p = static_cast<double>(counts[v]) / static_cast<double>(total);
            sum -= p * log2(p);
        }
    return sum;
}

static double ours(const std::string& path, double* entropy)
{
    const auto start = std::chrono::steady_clock::now();
    ByteArray* array = openArray(path);
    ByteView* view = nullptr;
    ByteViewCreate(&view, array);
    if (DataStatQueryEntropy(view, nullptr, entropy) != RC_SUCCESS)
        exit(1);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    return secondsSince(start);
}

// The textbook way: read() a block, count each byte.
static double plainLoop(const std::string& path, double* entropy)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> block(1 << 20);
    uint64_t counts[256] = {0};
    uint64_t total = 0;
    for (;;) {
        const ssize_t got = read(fd, block.data(), block.size());
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; i++)
            counts[block[i]]++;
        total += static_cast<uint64_t>(got);
    }
    close(fd);
    *entropy = entropyFromCounts(counts, total);
    return secondsSince(start);
}

int main()
{
    silenceTrace();
    const uint64_t size = 1ull << 30;
    ScratchFile file("entropy_1GiB.bin");
    file.makeRandom(size, 17);
    double e1 = 0, e2 = 0;
    plainLoop(file.path(), &e2); // warm the page cache
    std::vector<double> o, r;
    for (int round = 0; round < 5; round++) {
        o.push_back(ours(file.path(), &e1));
        r.push_back(plainLoop(file.path(), &e2));
    }
    if (e1 != e2) {
        fprintf(stderr, "entropies differ: %.17g %.17g\n", e1, e2);
        return 1;
    }
    printf("entropy of 1 GiB of random bytes (%.6f bits/byte), warm cache, median of 5\n", e1);
    printf("DataStatQueryEntropy through a byte view: %.3f s (%.2f GiB/s)\n", median(o), 1.0 / median(o));
    printf("read() + plain counting loop:             %.3f s (%.2f GiB/s)\n", median(r), 1.0 / median(r));
    printf("ratio ours / plain: %.2fx\n", median(o) / median(r));

    // The counting alone, over 256 MiB already in memory.
    std::vector<uint8_t> memory(256u << 20);
    for (size_t i = 0; i < memory.size(); i++)
        memory[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::vector<double> co, cr;
    uint64_t check1 = 0, check2 = 0;
    for (int round = 0; round < 5; round++) {
        uint64_t counts[256] = {0};
        auto start = std::chrono::steady_clock::now();
        DataStatAddByteCounts(memory.data(), memory.size(), counts);
        co.push_back(secondsSince(start));
        check1 = counts[7];
        uint64_t plain[256] = {0};
        start = std::chrono::steady_clock::now();
        for (uint8_t b : memory)
            plain[b]++;
        cr.push_back(secondsSince(start));
        check2 = plain[7];
    }
    if (check1 != check2)
        return 1;
    printf("counting 256 MiB in memory: DataStatAddByteCounts %.3f s, plain loop %.3f s, ratio %.2fx\n",
           median(co), median(cr), median(co) / median(cr));
    return 0;
}
