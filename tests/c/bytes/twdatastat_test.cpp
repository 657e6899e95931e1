/*
 * Checks byte statistics computed over views: entropy, value counts, value presence, adjacent pair
 * counts and dot plots. The tests put known bytes into an array in memory or over a file, open a
 * view on it and compare the query's result with a worked value or with a plain recount done in
 * the test. Outputs are often filled with an impossible value before a call, so that a test can
 * tell whether a failing query left them alone, cleared them or wrote into them. In each test the
 * array is declared before its view, so the view is destroyed first. Buffers longer than
 * DATASTAT_PIECE_SIZE exercise the borders between the pieces in which long ranges are read.
 */
#include "c/twdatastat.h"

#include "c/mem.h"
#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace bytes_test;

namespace {

struct ViewDeleter {
    void operator()(ByteView* view) const { ByteViewDestroy(view); }
};
using ViewPtr = std::unique_ptr<ByteView, ViewDeleter>;

struct ArrayDeleter {
    void operator()(ByteArray* array) const { ByteArrayDestroy(array); }
};
using ArrayPtr = std::unique_ptr<ByteArray, ArrayDeleter>;

// A memory array holding a copy of the bytes.
ArrayPtr memoryArray(const Bytes& bytes)
{
    // The helpers check with EXPECT and not ASSERT because gtest's ASSERT macros return without a
    // value, which a function with a result cannot do. A failed step is therefore reported and the
    // helper carries on.
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    // Without bytes the insert is skipped and the array stays as created, which is how the tests
    // get an empty view.
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    return ArrayPtr(array);
}

// A memory array over a zero-filled buffer of `size` bytes adopted without copying; `edit` writes into it.
template <typename Edit> ArrayPtr bigMemoryArray(uint64_t size, Edit edit)
{
    uint8_t* buffer = static_cast<uint8_t*>(MemAllocZero(size));
    EXPECT_NE(buffer, nullptr);
    // The edit runs on the raw buffer before any storage or array knows of it, and it must stay
    // within `size` bytes. Whatever it leaves alone remains zero, and tests count on that for
    // their expected values.
    edit(buffer);
    ByteStorage* storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromMemory(&storage, buffer, size, true), RC_SUCCESS);
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    // Only the local handle is given up here. The array must go on being readable afterwards,
    // since the callers query it once this helper has returned.
    EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    return ArrayPtr(array);
}

ViewPtr viewOf(ByteArray* array)
{
    ByteView* view = nullptr;
    EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    return ViewPtr(view);
}

Bytes repeated(const Bytes& pattern, size_t times)
{
    Bytes out;
    for (size_t i = 0; i < times; i++)
        out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

Bytes allValues(size_t times)
{
    Bytes one(256);
    // The loop variable is an int because a uint8_t would wrap from 255 to 0 and never end the
    // loop.
    for (int v = 0; v < 256; v++)
        one[v] = static_cast<uint8_t>(v);
    return repeated(one, times);
}

// The textbook entropy of bytes, counted one at a time.
double naiveEntropy(const uint8_t* bytes, size_t length)
{
    uint64_t counts[256] = {0};
    for (size_t i = 0; i < length; i++)
        counts[bytes[i]]++;
    double sum = 0;
    // Values that do not occur are skipped: log2(0) is minus infinity, and zero times that would
    // turn the whole sum into NaN. With a length of 0 every count is zero, so nothing is divided
    // either.
    for (uint64_t count : counts)
        if (count != 0) {
            const double p = static_cast<double>(count) / static_cast<double>(length);
            sum -= p * log2(p);
        }
    return sum;
}

double entropyOf(ByteView* view, const BYTEARRAYRANGE* range)
{
    // Entropy is never negative, so -1 cannot be mistaken for a result if the query fails without
    // storing anything.
    double entropy = -1;
    EXPECT_EQ(DataStatQueryEntropy(view, range, &entropy), RC_SUCCESS);
    return entropy;
}

TEST(DataStatEntropy, KnownDistributionsGiveExactValues)
{
    struct Case {
        const char* name;
        Bytes bytes;
        double expected;
    };
    // The shares here are 1 or powers of two, so their logarithms and the sums are exact and can
    // be compared with EXPECT_EQ. For example, 501 of 1002 bytes is a share of 0.5, which adds 0.5
    // for each of the two values, 1.0 together; 3 of 768 is 1/256, which gives 8.0.
    const Case cases[] = {
        {"one byte", Bytes{0x41}, 0.0},
        {"one repeated value", Bytes(1000, 0x41), 0.0},
        {"all 256 values once", allValues(1), 8.0},
        {"all 256 values three times", allValues(3), 8.0},
        {"two values equally often", repeated(bytesOf("AB"), 501), 1.0},
        {"four values equally often", repeated(bytesOf("ABCD"), 7), 2.0},
        {"0x00 and 0xFF", repeated(Bytes{0x00, 0xFF}, 9), 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayPtr array = memoryArray(c.bytes);
        ViewPtr view = viewOf(array.get());
        EXPECT_EQ(entropyOf(view.get(), nullptr), c.expected);
    }
}

TEST(DataStatEntropy, MatchesByteByByteCountingForEveryTailLength)
{
    // 4113 bytes are 514 strides of eight and one byte over, so the check of the whole view at the
    // end has a tail as well.
    const Bytes data = randomBytes(4096 + 17, 5);
    ArrayPtr array = memoryArray(data);
    ViewPtr view = viewOf(array.get());
    // Lengths around the eight-byte strides of the counting loop, and odd start offsets.
    for (uint64_t offset : {0, 1, 3, 7}) {
        // Lengths 1 to 40 meet each remainder modulo 8 five times. Zero is left out because an
        // empty range is refused.
        for (uint64_t length = 1; length <= 40; length++) {
            const BYTEARRAYRANGE range = {offset, length};
            // The expected sum comes from a separate calculation whose rounding may differ, so the
            // comparison allows gtest's four units in the last place.
            EXPECT_DOUBLE_EQ(entropyOf(view.get(), &range), naiveEntropy(data.data() + offset, length))
                << "offset " << offset << " length " << length;
        }
    }
    EXPECT_DOUBLE_EQ(entropyOf(view.get(), nullptr), naiveEntropy(data.data(), data.size()));
}

TEST(DataStatEntropy, NullRangeCoversTheWholeViewAndARangeOnlyItself)
{
    ArrayPtr array = memoryArray(bytesOf("AAAABBBB"));
    ViewPtr view = viewOf(array.get());
    EXPECT_EQ(entropyOf(view.get(), nullptr), 1.0);
    // The first four bytes are all "A", so a query that looked beyond the range would see "B" and
    // give more than 0.
    const BYTEARRAYRANGE firstHalf = {0, 4};
    EXPECT_EQ(entropyOf(view.get(), &firstHalf), 0.0);
    // Bytes 2 to 5 are "AABB", two of each value, hence 1.0 again although the range touches
    // neither end of the view.
    const BYTEARRAYRANGE middle = {2, 4};
    EXPECT_EQ(entropyOf(view.get(), &middle), 1.0);
}

TEST(DataStatEntropy, EmptyOrOutsideRangesFailAndStoreNothing)
{
    ArrayPtr array = memoryArray(bytesOf("ABCDEFGH"));
    ViewPtr view = viewOf(array.get());
    struct Case {
        BYTEARRAYRANGE range;
        RC expected;
    };
    // A length of zero is an invalid parameter wherever the range starts. The two entries with
    // UINT64_MAX are there for overflow: offset plus length wraps to 1 in both, which would seem
    // to lie within the eight bytes if the sum were compared without care.
    const Case cases[] = {
        {{0, 0}, RC_INVALID_PARAMETER},     {{5, 0}, RC_INVALID_PARAMETER},
        {{0, 9}, RC_OUT_OF_RANGE},          {{8, 1}, RC_OUT_OF_RANGE},
        {{7, 2}, RC_OUT_OF_RANGE},          {{UINT64_MAX, 2}, RC_OUT_OF_RANGE},
        {{2, UINT64_MAX}, RC_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        // 42 lies outside the 0 to 8 that byte entropy can take, so finding it again proves that
        // nothing was stored.
        double entropy = 42.0;
        EXPECT_EQ(DataStatQueryEntropy(view.get(), &c.range, &entropy), c.expected)
            << c.range.offset << "+" << c.range.length;
        EXPECT_EQ(entropy, 42.0);
    }

    ArrayPtr empty = memoryArray(Bytes());
    ViewPtr emptyView = viewOf(empty.get());
    double entropy = 42.0;
    // A null range stands for the whole view, which is empty here, so it is refused with the same
    // code as an explicit length of zero.
    EXPECT_EQ(DataStatQueryEntropy(emptyView.get(), nullptr, &entropy), RC_INVALID_PARAMETER);
    EXPECT_EQ(entropy, 42.0);
    EXPECT_EQ(DataStatQueryEntropy(nullptr, nullptr, &entropy), RC_INVALID_PARAMETER);
    EXPECT_EQ(DataStatQueryEntropy(view.get(), nullptr, nullptr), RC_INVALID_PARAMETER);
}

TEST(DataStatEntropy, CountsEveryPieceOfARangeLongerThanOnePiece)
{
    // One piece of zeros, then three bytes of 0xFF: both pieces must be counted, over the full length.
    const uint64_t size = DATASTAT_PIECE_SIZE + 3;
    ArrayPtr array =
        bigMemoryArray(size, [&](uint8_t* bytes) { memset(bytes + DATASTAT_PIECE_SIZE, 0xFF, 3); });
    ViewPtr view = viewOf(array.get());
    // Both shares are taken of the full length. Missing the second piece would lose the 0xFF
    // bytes, and dividing by the length of one piece would shift both shares slightly.
    const double p = 3.0 / static_cast<double>(size);
    const double q = static_cast<double>(DATASTAT_PIECE_SIZE) / static_cast<double>(size);
    EXPECT_DOUBLE_EQ(entropyOf(view.get(), nullptr), -(p * log2(p) + q * log2(q)));
    // The last zero of the first piece and the three 0xFF bytes: shares of 1/4 and 3/4 of the
    // range's own four bytes, about 0.811, not shares of the whole view.
    const BYTEARRAYRANGE tail = {DATASTAT_PIECE_SIZE - 1, 4};
    EXPECT_DOUBLE_EQ(entropyOf(view.get(), &tail), -(0.25 * log2(0.25) + 0.75 * log2(0.75)));
}

// Records the percents it is told and cancels or fails at a chosen call.
struct ProgressProbe {
    std::vector<double> percents;
    // Calls are numbered from 1, and the number of recorded percents never gets to SIZE_MAX, so a
    // probe left at its defaults neither cancels nor fails.
    size_t cancelAt = SIZE_MAX;
    size_t failAt = SIZE_MAX;

    // Static so that it can be passed as a plain function pointer; the probe itself arrives
    // through `context`.
    static RC call(void* context, double percent, bool* cancel)
    {
        ProgressProbe* self = static_cast<ProgressProbe*>(context);
        // The percent is recorded before the comparisons, so the size is the number of the current
        // call and a call that stops the query is counted too.
        self->percents.push_back(percent);
        if (self->percents.size() == self->failAt)
            return RC_FILE_READ;
        *cancel = self->percents.size() == self->cancelAt;
        return RC_SUCCESS;
    }
};

TEST(DataStatEntropy, ProgressIsToldBeforeEachPieceAndCanStopTheQuery)
{
    // Two full pieces and one byte over make three pieces, the last as short as it can be.
    const uint64_t size = 2ull * DATASTAT_PIECE_SIZE + 1;
    // One byte that differs keeps the entropy above zero, so the later comparison of the two
    // queries does not merely match 0 with 0.
    ArrayPtr array = bigMemoryArray(size, [](uint8_t* bytes) { bytes[0] = 1; });
    ViewPtr view = viewOf(array.get());

    ProgressProbe all;
    double entropy = 42.0;
    ASSERT_EQ(DataStatQueryEntropyWithProgress(view.get(), nullptr, &ProgressProbe::call, &all, &entropy),
              RC_SUCCESS);
    // One call before each of the three pieces and none after the last, so the caller is not told
    // 100 percent. The second call reports one piece of `size`, just under 50.
    ASSERT_EQ(all.percents.size(), 3u);
    EXPECT_EQ(all.percents[0], 0.0);
    EXPECT_DOUBLE_EQ(all.percents[1], 100.0 * DATASTAT_PIECE_SIZE / static_cast<double>(size));
    EXPECT_DOUBLE_EQ(entropy, entropyOf(view.get(), nullptr));

    ProgressProbe cancelling;
    // By the second call the first piece has already been counted, yet the query must end with
    // RC_CANCELED, make no third call and store no partial entropy.
    cancelling.cancelAt = 2;
    entropy = 42.0;
    EXPECT_EQ(
        DataStatQueryEntropyWithProgress(view.get(), nullptr, &ProgressProbe::call, &cancelling, &entropy),
        RC_CANCELED);
    EXPECT_EQ(cancelling.percents.size(), 2u);
    EXPECT_EQ(entropy, 42.0);

    ProgressProbe failing;
    // The callback fails before anything is read. Its own code, RC_FILE_READ, must come back
    // unchanged and not be turned into RC_CANCELED.
    failing.failAt = 1;
    EXPECT_EQ(DataStatQueryEntropyWithProgress(view.get(), nullptr, &ProgressProbe::call, &failing, &entropy),
              RC_FILE_READ);
    EXPECT_EQ(entropy, 42.0);
}

TEST(DataStatEntropy, FileThatShrankFailsInsteadOfCountingStaleBytes)
{
    // Declared first, the folder is destroyed last, after the view and the array over its file.
    ScratchFolder folder;
    const std::string file = folder.write("shrinks.bin", allValues(64));
    ArrayPtr array(fileArray(file));
    // The order matters: the array is made while the file holds 16384 bytes, and only then is the
    // file cut to 100, so the array was set up for more bytes than can still be read.
    ASSERT_EQ(truncate(file.c_str(), 100), 0);
    ViewPtr view = viewOf(array.get());
    double entropy = 42.0;
    // Any error will do here; the test insists only that the query does not succeed and that the
    // output stays as it was.
    EXPECT_NE(DataStatQueryEntropy(view.get(), nullptr, &entropy), RC_SUCCESS);
    EXPECT_EQ(entropy, 42.0);
}

TEST(DataStatEntropy, ViewsOfTheirOwnOverOneFileCountInParallel)
{
    ScratchFolder folder;
    const Bytes data = randomBytes(3 << 20, 9);
    ArrayPtr array(fileArray(folder.write("shared.bin", data)));
    const double expected = naiveEntropy(data.data(), data.size());
    double results[4] = {0, 0, 0, 0};
    std::vector<std::thread> threads;
    // The threads share only the array. Each one opens and destroys its own view and writes to its
    // own element of `results`, so the test itself needs no lock.
    for (double& result : results)
        threads.emplace_back([&array, &result] {
            ViewPtr view = viewOf(array.get());
            result = entropyOf(view.get(), nullptr);
        });
    // All threads are joined before the results are read and before the array they refer to goes
    // out of scope.
    for (std::thread& thread : threads)
        thread.join();
    for (double result : results)
        EXPECT_DOUBLE_EQ(result, expected);
}

TEST(DataStatEntropy, CountsAddedShareByShareGiveTheQuerysResultExactly)
{
    // Counted in uneven shares, as a task that yields its thread between them does: the entropy must be
    // bit for bit the query's, whatever the shares.
    const Bytes data = randomBytes(100003, 11);
    ArrayPtr array = memoryArray(data);
    ViewPtr view = viewOf(array.get());
    const double queried = entropyOf(view.get(), nullptr);
    // The shares cover different cases for 100003 bytes: 1 << 20 takes everything at once, 4096
    // leaves a last share of 1699 bytes, 7 stays below one eight-byte stride, and 100002 leaves a
    // single byte.
    for (size_t share : {size_t(1) << 20, size_t(4096), size_t(7), size_t(100002)}) {
        uint64_t counters[256] = {0};
        for (size_t at = 0; at < data.size(); at += share)
            ASSERT_EQ(DataStatAddByteCounts(data.data() + at, std::min(share, data.size() - at), counters),
                      RC_SUCCESS);
        double entropy = -1;
        ASSERT_EQ(DataStatEntropyOfCounts(counters, data.size(), &entropy), RC_SUCCESS);
        // Exact equality is right here, unlike in the comparisons with naiveEntropy: equal integer
        // counts and an equal total must lead to the same double.
        EXPECT_EQ(entropy, queried) << "shares of " << share;

        // The same shares read through the view, in pieces smaller than a share or larger.
        uint64_t viewed[256] = {0};
        for (size_t at = 0; at < data.size(); at += share) {
            const BYTEARRAYRANGE range = {at, std::min(share, data.size() - at)};
            // With pieces of 5000 bytes the largest share is read in 21 pieces, the last of 3
            // bytes, while a share of 4096 or 7 fits in one.
            ASSERT_EQ(DataStatAddRangeCounts(view.get(), &range, 5000, viewed), RC_SUCCESS);
        }
        EXPECT_TRUE(std::equal(viewed, viewed + 256, counters)) << "shares of " << share;
    }

    // A read that fails leaves the counts of the pieces before it.
    uint64_t partial[256] = {0};
    // One byte too long, 100004 in all. The first piece of 65536 bytes can be read; the second
    // would need 34468 more and runs past the end, so it fails and must add nothing to `partial`.
    const BYTEARRAYRANGE beyond = {0, data.size() + 1};
    EXPECT_EQ(DataStatAddRangeCounts(view.get(), &beyond, 65536, partial), RC_OUT_OF_RANGE);
    uint64_t firstPiece[256] = {0};
    ASSERT_EQ(DataStatAddByteCounts(data.data(), 65536, firstPiece), RC_SUCCESS);
    EXPECT_TRUE(std::equal(partial, partial + 256, firstPiece));
}

TEST(DataStatEntropy, OfCountsTakesSharesOfTheTotalAndRefusesNone)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint64_t>> counts; // value, count
        uint64_t total;
        double expected;
    };
    const Case cases[] = {
        {"one value", {{0x41, 1000}}, 1000, 0.0},
        {"two values equally often", {{0x00, 5}, {0xFF, 5}}, 10, 1.0},
        {"four values equally often", {{1, 3}, {2, 3}, {3, 3}, {200, 3}}, 12, 2.0},
        // Bytes that could not be read count as no value: each share is taken of the whole length.
        {"half of the bytes counted", {{0x41, 4}}, 8, 0.5},
    };
    for (const Case& c : cases) {
        uint64_t counters[256] = {0};
        for (const auto& count : c.counts)
            counters[count.first] = count.second;
        double entropy = -1;
        ASSERT_EQ(DataStatEntropyOfCounts(counters, c.total, &entropy), RC_SUCCESS) << c.name;
        EXPECT_EQ(entropy, c.expected) << c.name;
    }

    uint64_t counters[256] = {0};
    double entropy = 42.0;
    // A total of zero has no shares to take, so it is refused and the output keeps its value.
    EXPECT_EQ(DataStatEntropyOfCounts(counters, 0, &entropy), RC_INVALID_PARAMETER);
    EXPECT_EQ(entropy, 42.0);
    EXPECT_EQ(DataStatEntropyOfCounts(nullptr, 1, &entropy), RC_INVALID_PARAMETER);
    EXPECT_EQ(DataStatEntropyOfCounts(counters, 1, nullptr), RC_INVALID_PARAMETER);
}

TEST(DataStatByteCounts, AddToTheCallersCounters)
{
    const Bytes data = randomBytes(1000, 3);
    // Lengths on both sides of 8 and 16 test the strides and their tails. Zero is allowed here,
    // unlike in the range queries, and must succeed without changing a counter.
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 999, 1000}) {
        uint64_t counters[256];
        uint64_t expected[256];
        // Each counter starts at its own index, so a function that cleared or overwrote the table
        // instead of adding to it would be found out.
        for (int v = 0; v < 256; v++)
            counters[v] = expected[v] = static_cast<uint64_t>(v);
        for (size_t i = 0; i < length; i++)
            expected[data[i]]++;
        ASSERT_EQ(DataStatAddByteCounts(data.data(), length, counters), RC_SUCCESS);
        // Both tables are compared as their 2048 raw bytes, which lets a single check cover all
        // 256 counters.
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(counters), reinterpret_cast<uint8_t*>(counters + 256)),
                  Bytes(reinterpret_cast<uint8_t*>(expected), reinterpret_cast<uint8_t*>(expected + 256)))
            << "length " << length;
    }
}

TEST(DataStatBytePresence, MarksExactlyTheValuesOfTheRange)
{
    ArrayPtr array = memoryArray(bytesOf("xAABy"));
    ViewPtr view = viewOf(array.get());
    uint8_t present[256];
    // All flags start set, so the query has to clear those of the absent values as well as set
    // those of the present ones.
    memset(present, 1, sizeof(present));
    // The range is "AAB". The "x" and "y" just outside it must stay unmarked, and "A", which
    // occurs twice, still gives 1 and not 2.
    const BYTEARRAYRANGE range = {1, 3};
    ASSERT_EQ(DataStatQueryBytePresence(view.get(), &range, present), RC_SUCCESS);
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(present[v], v == 0x41 || v == 0x42 ? 1 : 0) << "value " << v;
}

TEST(DataStatBytePresence, MissingRangeLeavesFlagsAndUnreadableRangeClearsThem)
{
    ArrayPtr array = memoryArray(bytesOf("AAB"));
    ViewPtr view = viewOf(array.get());
    uint8_t present[256];
    // 7 is neither of the values a flag can take, so flags that were not touched differ from both
    // set and cleared ones.
    memset(present, 7, sizeof(present));
    EXPECT_EQ(DataStatQueryBytePresence(view.get(), nullptr, present), RC_INVALID_PARAMETER);
    EXPECT_EQ(present[0], 7);
    EXPECT_EQ(present[255], 7);

    const BYTEARRAYRANGE pastEnd = {2, 2};
    EXPECT_EQ(DataStatQueryBytePresence(view.get(), &pastEnd, present), RC_OUT_OF_RANGE);
    // This failure differs from the missing range above: the flags have already been cleared when
    // the read fails, so a caller cannot keep older flags across it.
    EXPECT_EQ(std::count(present, present + 256, 0), 256);
    const BYTEARRAYRANGE empty = {1, 0};
    EXPECT_EQ(DataStatQueryBytePresence(view.get(), &empty, present), RC_INVALID_PARAMETER);
}

// Holds the table that the pair queries fill: one counter for each pair, indexed by first byte *
// 256 + second byte, and after them one slot with the largest count. SetUp fills it with 7 so that
// a query which does not clear the table first leaves traces.
class DataStatDigram : public testing::Test {
protected:
    void SetUp() override { counters.assign(DATASTAT_DIGRAM_COUNTERS, 7); }
    // Pair counters that are not zero, as {index, count}.
    std::vector<std::pair<uint32_t, uint64_t>> nonZeroPairs() const
    {
        std::vector<std::pair<uint32_t, uint64_t>> found;
        for (uint32_t i = 0; i < DATASTAT_DIGRAM_PAIRS; i++)
            if (counters[i] != 0)
                found.emplace_back(i, counters[i]);
        return found;
    }
    uint64_t maximum() const { return counters[DATASTAT_DIGRAM_PAIRS]; }
    std::vector<uint64_t> counters;
};

using Pairs = std::vector<std::pair<uint32_t, uint64_t>>;

TEST_F(DataStatDigram, CountsAdjacentPairsAndTheirMaximum)
{
    ArrayPtr array = memoryArray(bytesOf("AABAB"));
    ViewPtr view = viewOf(array.get());
    // "AAB" has the pairs AA and AB, at 0x41 * 256 + 0x41 = 0x4141 and at 0x4142.
    const BYTEARRAYRANGE firstThree = {0, 3};
    ASSERT_EQ(DataStatQueryDigram(view.get(), &firstThree, counters.data()), RC_SUCCESS);
    EXPECT_EQ(nonZeroPairs(), (Pairs{{0x4141, 1}, {0x4142, 1}}));
    EXPECT_EQ(maximum(), 1u);

    // The table is not reset in between, so this also shows that a query replaces the earlier
    // counts: AA stays at 1 instead of rising to 2. "AABAB" has the pairs AA, AB, BA and AB.
    ASSERT_EQ(DataStatQueryDigram(view.get(), nullptr, counters.data()), RC_SUCCESS);
    EXPECT_EQ(nonZeroPairs(), (Pairs{{0x4141, 1}, {0x4142, 2}, {0x4241, 1}}));
    EXPECT_EQ(maximum(), 2u);

    // A single byte has no neighbour within the range. That is a success with all counters at
    // zero, not an error.
    const BYTEARRAYRANGE oneByte = {4, 1};
    ASSERT_EQ(DataStatQueryDigram(view.get(), &oneByte, counters.data()), RC_SUCCESS);
    EXPECT_TRUE(nonZeroPairs().empty());
    EXPECT_EQ(maximum(), 0u);
}

TEST_F(DataStatDigram, EmptyOrOutsideRangesFailWithCountersCleared)
{
    ArrayPtr array = memoryArray(bytesOf("AAB"));
    ViewPtr view = viewOf(array.get());
    struct Case {
        BYTEARRAYRANGE range;
        RC expected;
    };
    const Case cases[] = {
        {{0, 0}, RC_INVALID_PARAMETER},
        {{2, 0}, RC_INVALID_PARAMETER},
        {{2, 2}, RC_OUT_OF_RANGE},
        {{UINT64_MAX, 2}, RC_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        // Filled anew for each case, since the call before has left zeros that would hide a query
        // that clears nothing.
        counters.assign(DATASTAT_DIGRAM_COUNTERS, 7);
        EXPECT_EQ(DataStatQueryDigram(view.get(), &c.range, counters.data()), c.expected);
        // The count runs over the whole table, so the slot of the maximum must be zero too.
        EXPECT_EQ(std::count(counters.begin(), counters.end(), 0u), DATASTAT_DIGRAM_COUNTERS);
    }
    ArrayPtr empty = memoryArray(Bytes());
    ViewPtr emptyView = viewOf(empty.get());
    EXPECT_EQ(DataStatQueryDigram(emptyView.get(), nullptr, counters.data()), RC_INVALID_PARAMETER);
}

TEST_F(DataStatDigram, CountsThePairThatStraddlesTwoPieces)
{
    const uint64_t size = DATASTAT_PIECE_SIZE + 2;
    // The bytes are zeros up to the last of the first piece, which is 0x12, then 0x34 and one more
    // zero. The pair 0x1234 exists only if the last byte of one piece is carried over to the next.
    ArrayPtr array = bigMemoryArray(size, [](uint8_t* bytes) {
        bytes[DATASTAT_PIECE_SIZE - 1] = 0x12;
        bytes[DATASTAT_PIECE_SIZE] = 0x34;
    });
    ViewPtr view = viewOf(array.get());
    ASSERT_EQ(DataStatQueryDigram(view.get(), nullptr, counters.data()), RC_SUCCESS);
    // Every one of the size - 1 adjacent pairs is counted once, the one across the piece border included.
    EXPECT_EQ(nonZeroPairs(),
              (Pairs{{0x0000, DATASTAT_PIECE_SIZE - 2}, {0x0012, 1}, {0x1234, 1}, {0x3400, 1}}));
    EXPECT_EQ(maximum(), DATASTAT_PIECE_SIZE - 2u);
}

TEST_F(DataStatDigram, MatchesPairByPairCountingOfARandomRange)
{
    const Bytes data = randomBytes(20000, 13);
    ArrayPtr array = memoryArray(data);
    ViewPtr view = viewOf(array.get());
    const BYTEARRAYRANGE range = {333, 5000};
    ASSERT_EQ(DataStatQueryDigram(view.get(), &range, counters.data()), RC_SUCCESS);
    std::vector<uint64_t> expected(DATASTAT_DIGRAM_COUNTERS, 0);
    // The last pair starts at 5331 and ends with the range's last byte, 5332, so 5000 bytes give
    // 4999 pairs. The byte after the range must not take part.
    for (size_t i = 333; i + 1 < 333 + 5000; i++)
        expected[data[i] * 256u + data[i + 1]]++;
    // The search stops before the last element because that slot receives the maximum and is not a
    // pair counter itself.
    expected[DATASTAT_DIGRAM_PAIRS] = *std::max_element(expected.begin(), expected.end() - 1);
    EXPECT_EQ(counters, expected);
}

// Keeps one dot plot record for the whole test. It starts zeroed and is handed to each query
// again, so rows from one call are there for the next to reuse or replace. TearDown releases it
// whatever state the test left it in, including after a failed query or an earlier release.
class DataStatDotPlot : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(DataStatReleaseDotPlot(&dotPlot), RC_SUCCESS); }
    // The matrix as rows of cells.
    std::vector<Bytes> matrix() const
    {
        std::vector<Bytes> rows;
        // Each row is copied by its own count, so a row of the wrong length shows up as a
        // difference.
        for (int32_t r = 0; r < dotPlot.rowCount; r++)
            rows.emplace_back(dotPlot.rows[r].data, dotPlot.rows[r].data + dotPlot.rows[r].count);
        return rows;
    }
    DOTPLOT_DATA dotPlot = {};
};

TEST_F(DataStatDotPlot, MarksEqualBytesWithTheirIntensity)
{
    ArrayPtr array = memoryArray(Bytes{0x01, 0x02, 0x01});
    ViewPtr view = viewOf(array.get());
    const BYTEARRAYRANGE range = {0, 3};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &range, &dotPlot), RC_SUCCESS);
    // Cells of unequal bytes are 0, and equal ones hold the byte value * 0.75 + 64 with the
    // fraction dropped: 0x01 gives 64.75, stored as 64, and 0x02 gives 65.5, stored as 65.
    EXPECT_EQ(matrix(), (std::vector<Bytes>{{64, 0, 64}, {0, 65, 0}, {64, 0, 64}}));
    EXPECT_EQ(dotPlot.rowCapacity, 3);
    EXPECT_EQ(dotPlot.rowSize, sizeof(DOTPLOT_ROW));
    EXPECT_EQ(dotPlot.growth, 256u);
    EXPECT_EQ(dotPlot.rows[1].elementSize, 1u);
    EXPECT_EQ(dotPlot.rows[1].capacity, 3u);
}

TEST_F(DataStatDotPlot, DiagonalCarriesTheIntensityOfEachByteValue)
{
    const Bytes values = {0x00, 0x01, 0x02, 0x03, 0x80, 0xFE, 0xFF};
    ArrayPtr array = memoryArray(values);
    ViewPtr view = viewOf(array.get());
    const BYTEARRAYRANGE range = {0, values.size()};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &range, &dotPlot), RC_SUCCESS);
    // The lowest intensity is 64, so even matching zero bytes stand out from the 0 of a mismatch.
    // The highest, 255 * 0.75 + 64 = 255.25, still fits into a byte as 255.
    const Bytes expected = {64, 64, 65, 66, 160, 254, 255};
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ(dotPlot.rows[i].data[i], expected[i]) << "byte " << int(values[i]);
}

TEST_F(DataStatDotPlot, SameLengthReusesRowsAndOtherLengthReplacesThem)
{
    ArrayPtr array = memoryArray(Bytes{0x01, 0x02, 0x01, 0x03, 0x03, 0x04, 0x05});
    ViewPtr view = viewOf(array.get());
    const BYTEARRAYRANGE first = {0, 3};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &first, &dotPlot), RC_SUCCESS);
    // The addresses are kept to tell reuse from a new allocation, which equal contents alone would
    // not show.
    const DOTPLOT_ROW* rows = dotPlot.rows;
    const uint8_t* firstRow = dotPlot.rows[0].data;

    const BYTEARRAYRANGE second = {3, 3};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &second, &dotPlot), RC_SUCCESS);
    EXPECT_EQ(dotPlot.rows, rows);
    EXPECT_EQ(dotPlot.rows[0].data, firstRow);
    EXPECT_EQ(matrix(), (std::vector<Bytes>{{66, 66, 0}, {66, 66, 0}, {0, 0, 67}}));

    // Five rows instead of three, over the bytes 01 03 03 04 05. The last two share the intensity
    // 67 after rounding, yet the cell between them is 0, because the bytes are compared and not
    // their intensities.
    const BYTEARRAYRANGE longer = {2, 5};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &longer, &dotPlot), RC_SUCCESS);
    EXPECT_EQ(dotPlot.rowCount, 5);
    EXPECT_EQ(dotPlot.rowCapacity, 5);
    EXPECT_EQ(matrix()[4], (Bytes{0, 0, 0, 0, 67}));
}

TEST_F(DataStatDotPlot, UnreadableRangeKeepsTheReusedMatrixOrLeavesAFreshOneEmpty)
{
    ArrayPtr array = memoryArray(Bytes{0x01, 0x02, 0x01});
    ViewPtr view = viewOf(array.get());
    const BYTEARRAYRANGE range = {0, 3};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &range, &dotPlot), RC_SUCCESS);
    const std::vector<Bytes> before = matrix();

    // Bytes 1 to 3 of a three-byte view. The rows already have the right length and are reused, so
    // the read has to fail before any cell is overwritten.
    const BYTEARRAYRANGE pastEndSameLength = {1, 3};
    EXPECT_EQ(DataStatQueryDotPlot(view.get(), &pastEndSameLength, &dotPlot), RC_OUT_OF_RANGE);
    EXPECT_EQ(matrix(), before);

    // Another length means the old rows are replaced before the read fails, so the earlier matrix
    // is gone and the record shows no rows.
    const BYTEARRAYRANGE pastEndOtherLength = {1, 5};
    EXPECT_EQ(DataStatQueryDotPlot(view.get(), &pastEndOtherLength, &dotPlot), RC_OUT_OF_RANGE);
    EXPECT_EQ(dotPlot.rowCount, 0);
}

TEST_F(DataStatDotPlot, RowsOfAFailedFillAreFreedByTheNextCall)
{
    // Under the leak checker: the rows allocated for the failed fill must not be lost when the next call
    // needs a different number of rows.
    ArrayPtr array = memoryArray(randomBytes(64, 1));
    ViewPtr view = viewOf(array.get());
    const BYTEARRAYRANGE pastEnd = {60, 40};
    EXPECT_EQ(DataStatQueryDotPlot(view.get(), &pastEnd, &dotPlot), RC_OUT_OF_RANGE);
    EXPECT_EQ(dotPlot.rowCount, 0);
    const BYTEARRAYRANGE range = {0, 10};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &range, &dotPlot), RC_SUCCESS);
    EXPECT_EQ(dotPlot.rowCount, 10);
    // And a retry with the length that failed gets rows of that length, filled.
    EXPECT_EQ(DataStatQueryDotPlot(view.get(), &pastEnd, &dotPlot), RC_OUT_OF_RANGE);
    const BYTEARRAYRANGE sameLength = {20, 40};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &sameLength, &dotPlot), RC_SUCCESS);
    EXPECT_EQ(dotPlot.rowCount, 40);
    EXPECT_EQ(dotPlot.rows[39].count, 40u);

    // Without the leak checker too: failed fills followed by fills of another length keep the heap flat
    // (lost rows would add some 2 KB a round).
    const size_t before = mallinfo2().uordblks;
    for (int round = 0; round < 200; round++) {
        // Switching between 40 and 10 rows forces a replacement on each call, so neither length
        // can hide a loss by reusing rows.
        EXPECT_EQ(DataStatQueryDotPlot(view.get(), &pastEnd, &dotPlot), RC_OUT_OF_RANGE);
        ASSERT_EQ(DataStatQueryDotPlot(view.get(), &range, &dotPlot), RC_SUCCESS);
    }
    const size_t after = mallinfo2().uordblks;
    // Both sizes are unsigned, so a heap that shrank is taken as 0 and not as a huge wrapped
    // difference. Losing some 2 KB in each of 200 rounds would come to about 400 KB, well over the
    // limit of 64 KB.
    EXPECT_LT(after > before ? after - before : 0, 64u * 1024);
}

TEST_F(DataStatDotPlot, EmptyMissingOrOverlongRangesFailWithTheMatrixUntouched)
{
    ArrayPtr array = memoryArray(Bytes{0x01, 0x02, 0x01});
    ViewPtr view = viewOf(array.get());
    const BYTEARRAYRANGE range = {0, 3};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &range, &dotPlot), RC_SUCCESS);
    const DOTPLOT_ROW* rows = dotPlot.rows;
    const std::vector<Bytes> before = matrix();

    const BYTEARRAYRANGE empty = {1, 0};
    // A row count of 2^31 would wrap to a negative number of rows.
    const BYTEARRAYRANGE overlong = {0, 0x80000000ull};
    // Unlike the entropy and pair queries, the dot plot does not take a null range as the whole
    // view. The overlong range also runs past the three bytes, but is refused for its length, with
    // RC_INVALID_PARAMETER and not RC_OUT_OF_RANGE.
    const BYTEARRAYRANGE* ranges[] = {nullptr, &empty, &overlong};
    for (const BYTEARRAYRANGE* bad : ranges) {
        EXPECT_EQ(DataStatQueryDotPlot(view.get(), bad, &dotPlot), RC_INVALID_PARAMETER);
        EXPECT_EQ(dotPlot.rows, rows);
        EXPECT_EQ(matrix(), before);
    }
}

TEST_F(DataStatDotPlot, ReleaseEmptiesTheRecord)
{
    ArrayPtr array = memoryArray(Bytes(20, 0x33));
    ViewPtr view = viewOf(array.get());
    const BYTEARRAYRANGE range = {0, 20};
    ASSERT_EQ(DataStatQueryDotPlot(view.get(), &range, &dotPlot), RC_SUCCESS);
    // All 400 cells match: 0x33 is 51, and 51 * 0.75 + 64 = 102.25 is stored as 102.
    EXPECT_EQ(matrix(), std::vector<Bytes>(20, Bytes(20, static_cast<uint8_t>(0x33 * 0.75 + 64))));
    // TearDown releases the same record once more, so releasing one that is already empty has to
    // succeed as well.
    ASSERT_EQ(DataStatReleaseDotPlot(&dotPlot), RC_SUCCESS);
    EXPECT_EQ(dotPlot.rows, nullptr);
    EXPECT_EQ(dotPlot.rowCount, 0);
    EXPECT_EQ(dotPlot.rowCapacity, 0);
    EXPECT_EQ(DataStatReleaseDotPlot(nullptr), RC_INVALID_PARAMETER);
}

} // namespace
