// Random single-byte inserts into a byte array over a 16 MiB file that already holds 20 k, 80 k and 320 k
// pieces: the time per insert must grow no more than logarithmically with the number of pieces (320 k at
// most twice 20 k). The reference is the same insert at 20 k pieces, measured in the same run.
#include "bench/bytes_bench.h"

#include <cmath>
#include <vector>

using namespace bytes_bench;

namespace {

struct Random {
    uint64_t state;
    uint64_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 17;
    }
};

int32_t pieceCount(ByteArray* array)
{
    int32_t count = 0;
    ByteArrayQueryPieceCount(array, &count);
    return count;
}

// Inserts single bytes at random positions until the array holds `pieces` pieces.
bool growTo(ByteArray* array, int32_t pieces, Random* random)
{
    while (pieceCount(array) < pieces) {
        BYTEARRAYLENGTH length = 0;
        ByteArrayQueryLength(array, &length);
        const uint8_t byte = static_cast<uint8_t>(random->next());
        if (ByteArrayInsertBytes(array, random->next() % (length + 1), &byte, 1) != RC_SUCCESS)
            return false;
    }
    return true;
}

// Seconds per insert of `count` random single bytes in one round. The round's inserts are deleted again
// afterwards, newest first, which merges the pieces back: every round starts from the same pieces.
double roundSecondsPerInsert(ByteArray* array, int count, Random* random)
{
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);
    std::vector<uint64_t> positions(static_cast<size_t>(count));
    for (uint64_t& position : positions)
        position = random->next() % length;
    const auto start = std::chrono::steady_clock::now();
    for (const uint64_t position : positions) {
        const uint8_t byte = static_cast<uint8_t>(position);
        if (ByteArrayInsertBytes(array, position, &byte, 1) != RC_SUCCESS)
            return -1;
    }
    const double seconds = secondsSince(start) / count;
    for (auto position = positions.rbegin(); position != positions.rend(); ++position) {
        const BYTEARRAYRANGE inserted = {*position, 1};
        if (ByteArrayDeleteRange(array, &inserted) != RC_SUCCESS)
            return -1;
    }
    return seconds;
}

} // namespace

int main()
{
    silenceTrace();
    ScratchFile input("insert_scaling.bin");
    input.makeRandom(16 << 20, 9);
    Random random{0x9E3779B97F4A7C15ull};
    const int32_t sizes[] = {20000, 80000, 320000};
    ByteArray* arrays[3] = {};
    for (int i = 0; i < 3; i++) {
        arrays[i] = openArray(input.path());
        if (!growTo(arrays[i], sizes[i], &random))
            return 1;
    }
    // Rounds alternate between the three arrays, so that a change in the machine's load touches all three
    // alike; each figure is the median of its rounds.
    std::vector<double> rounds[3];
    for (int round = 0; round < 15; round++) {
        for (int i = 0; i < 3; i++) {
            const double seconds = roundSecondsPerInsert(arrays[i], 5000, &random);
            if (seconds < 0)
                return 1;
            rounds[i].push_back(seconds);
        }
    }
    double perInsert[3] = {};
    for (int i = 0; i < 3; i++) {
        perInsert[i] = median(rounds[i]);
        printf("%7d pieces: %.3f us per random single-byte insert\n", sizes[i], perInsert[i] * 1e6);
        ByteArrayDestroy(arrays[i]);
    }
    printf(
        "ratio 80 k / 20 k %.2fx, 320 k / 20 k %.2fx (aim: 320 k at most 2x 20 k; log n alone gives %.2fx)\n",
        perInsert[1] / perInsert[0], perInsert[2] / perInsert[0],
        std::log2(static_cast<double>(sizes[2])) / std::log2(static_cast<double>(sizes[0])));
    return 0;
}
