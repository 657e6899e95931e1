#include "c/twdatastat.h"

#include "c/error.h"
#include "c/mem.h"

#include <math.h>
#include <string.h>

#include <algorithm>

ENGINE_SOURCE("c/twdatastat");

// Callers such as Qt's image code can leave the upper halves of the AVX registers in use. Until that state
// is cleared, every plain SSE instruction (all of the entropy's arithmetic) and every switch into the C
// library's AVX log2 stalls: measured, an image window's entropy strip took ten times as long.
static void clearUpperVectorState()
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool hasAvx = __builtin_cpu_supports("avx");
    if (hasAvx)
        __asm__ volatile("vzeroupper" ::: "memory");
#endif
}

RC DataStatAddByteCounts(const uint8_t* bytes, uint64_t length, uint64_t* counters)
{
    RC_REQUIRE(counters != nullptr && (bytes != nullptr || length == 0));
    // Four tables, so that runs of one byte value do not make each increment wait for the previous one.
    uint64_t tables[4][256];
    memset(tables, 0, sizeof(tables));
    const uint8_t* p = bytes;
    uint64_t left = length;
    while (left >= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof(word));
        tables[0][word & 0xFF]++;
        tables[1][(word >> 8) & 0xFF]++;
        tables[2][(word >> 16) & 0xFF]++;
        tables[3][(word >> 24) & 0xFF]++;
        tables[0][(word >> 32) & 0xFF]++;
        tables[1][(word >> 40) & 0xFF]++;
        tables[2][(word >> 48) & 0xFF]++;
        tables[3][word >> 56]++;
        p += 8;
        left -= 8;
    }
    while (left > 0) {
        tables[0][*p++]++;
        left--;
    }
    for (int v = 0; v < 256; v++)
        counters[v] += tables[0][v] + tables[1][v] + tables[2][v] + tables[3][v];
    return RC_SUCCESS;
}

// The caller's range, or the whole view for NULL; 11 when it is empty, 2 when it runs past the end (found
// here rather than after reading the pieces before the end).
static RC resolveRange(ByteView* view, const BYTEARRAYRANGE* range, BYTEARRAYRANGE* resolved)
{
    BYTEARRAYLENGTH length = 0;
    RC_TRY(ByteViewQueryLength(view, &length));
    const BYTEARRAYRANGE wanted = range != nullptr ? *range : BYTEARRAYRANGE{0, length};
    RC_REQUIRE(wanted.length > 0);
    if (!ByteRangeInside(&wanted, length))
        return RC_FAIL(RC_OUT_OF_RANGE);
    *resolved = wanted;
    return RC_SUCCESS;
}

RC DataStatAddRangeCounts(ByteView* view, const BYTEARRAYRANGE* range, uint64_t pieceSize, uint64_t* counters)
{
    RC_REQUIRE(view != nullptr && range != nullptr && counters != nullptr);
    const uint64_t most = pieceSize > 0 ? pieceSize : static_cast<uint64_t>(DATASTAT_PIECE_SIZE);
    for (uint64_t done = 0; done < range->length;) {
        const BYTEARRAYRANGE piece = {range->offset + done, std::min(range->length - done, most)};
        const uint8_t* bytes = nullptr;
        RC_TRY(ByteViewAccess(view, &piece, &bytes));
        RC_TRY(DataStatAddByteCounts(bytes, piece.length, counters));
        done += piece.length;
    }
    return RC_SUCCESS;
}

RC DataStatQueryEntropy(ByteView* view, const BYTEARRAYRANGE* range, double* entropy)
{
    RC_TRY(DataStatQueryEntropyWithProgress(view, range, nullptr, nullptr, entropy));
    return RC_SUCCESS;
}

RC DataStatQueryEntropyWithProgress(ByteView* view, const BYTEARRAYRANGE* range, FNBYTEVIEWPROGRESS progress,
                                    void* context, double* entropy)
{
    RC_REQUIRE(view != nullptr && entropy != nullptr);
    BYTEARRAYRANGE whole;
    RC_TRY(resolveRange(view, range, &whole));

    uint64_t counters[256] = {0};
    for (uint64_t done = 0; done < whole.length;) {
        if (progress != nullptr) {
            bool cancel = false;
            RC_TRY(progress(context, 100.0 * static_cast<double>(done) / static_cast<double>(whole.length),
                            &cancel));
            if (cancel)
                return RC_CANCELED;
        }
        const BYTEARRAYRANGE piece = {whole.offset + done,
                                      std::min<uint64_t>(whole.length - done, DATASTAT_PIECE_SIZE)};
        const uint8_t* bytes = nullptr;
        RC_TRY(ByteViewAccess(view, &piece, &bytes));
        RC_TRY(DataStatAddByteCounts(bytes, piece.length, counters));
        done += piece.length;
    }

    RC_TRY(DataStatEntropyOfCounts(counters, whole.length, entropy));
    return RC_SUCCESS;
}

RC DataStatEntropyOfCounts(const uint64_t* counters, uint64_t total, double* entropy)
{
    RC_REQUIRE(counters != nullptr && total > 0 && entropy != nullptr);
    clearUpperVectorState();
    const double length = static_cast<double>(total);
    double sum = 0.0;
    for (int v = 0; v < 256; v++) {
        if (counters[v] == 0)
            continue;
        const double p = static_cast<double>(counters[v]) / length;
        sum -= p * log2(p);
    }
    *entropy = sum;
    return RC_SUCCESS;
}

RC DataStatQueryBytePresence(ByteView* view, const BYTEARRAYRANGE* range, uint8_t* present)
{
    RC_REQUIRE(view != nullptr && range != nullptr && present != nullptr);
    memset(present, 0, 256);
    const uint8_t* bytes = nullptr;
    RC_TRY(ByteViewAccess(view, range, &bytes));
    for (uint64_t i = 0; i < range->length; i++)
        present[bytes[i]] = 1;
    return RC_SUCCESS;
}

// Stores the largest of the pair counters behind them.
static void storeDigramMaximum(uint64_t* counters)
{
    counters[DATASTAT_DIGRAM_PAIRS] = *std::max_element(counters, counters + DATASTAT_DIGRAM_PAIRS);
}

RC DataStatQueryDigram(ByteView* view, const BYTEARRAYRANGE* range, uint64_t* counters)
{
    RC_REQUIRE(view != nullptr && counters != nullptr);
    memset(counters, 0, DATASTAT_DIGRAM_COUNTERS * sizeof(uint64_t));
    BYTEARRAYRANGE whole;
    RC_TRY(resolveRange(view, range, &whole));

    uint32_t previous = 0; // the last byte of the piece before, joined with the first of the next
    for (uint64_t done = 0; done < whole.length;) {
        const BYTEARRAYRANGE piece = {whole.offset + done,
                                      std::min<uint64_t>(whole.length - done, DATASTAT_PIECE_SIZE)};
        const uint8_t* bytes = nullptr;
        const RC rc = ByteViewAccess(view, &piece, &bytes);
        if (rc != RC_SUCCESS) {
            storeDigramMaximum(counters);
            return RC_FAIL(rc);
        }
        if (done > 0)
            counters[previous << 8 | bytes[0]]++;
        for (uint64_t i = 0; i + 1 < piece.length; i++)
            counters[static_cast<uint32_t>(bytes[i]) << 8 | bytes[i + 1]]++;
        previous = bytes[piece.length - 1];
        done += piece.length;
    }
    storeDigramMaximum(counters);
    return RC_SUCCESS;
}

RC DataStatReleaseDotPlot(DOTPLOT_DATA* dotPlot)
{
    RC_REQUIRE(dotPlot != nullptr);
    // Every allocated row, not only the filled ones: a fill that failed leaves rows with data but a row
    // count of 0.
    if (dotPlot->rows != nullptr) {
        for (int32_t r = 0; r < dotPlot->rowCapacity; r++)
            MemFree(dotPlot->rows[r].data);
        MemFree(dotPlot->rows);
    }
    memset(dotPlot, 0, sizeof(*dotPlot));
    return RC_SUCCESS;
}

// Replaces the record's rows by n rows of n bytes each; on failure the record is left empty.
static RC allocateDotPlotRows(DOTPLOT_DATA* dotPlot, int32_t n)
{
    RC_TRY(DataStatReleaseDotPlot(dotPlot));
    dotPlot->rowSize = sizeof(DOTPLOT_ROW);
    dotPlot->growth = 256;
    dotPlot->release = nullptr;
    DOTPLOT_ROW* rows = static_cast<DOTPLOT_ROW*>(MemAllocZero(static_cast<size_t>(n) * sizeof(DOTPLOT_ROW)));
    if (rows == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    dotPlot->rows = rows;
    dotPlot->rowCapacity = n;
    for (int32_t r = 0; r < n; r++) {
        rows[r].elementSize = 1;
        rows[r].growth = 256;
        rows[r].data = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(n)));
        if (rows[r].data == nullptr) {
            RC_TRY(DataStatReleaseDotPlot(dotPlot));
            return RC_FAIL(RC_OUT_OF_MEMORY);
        }
        rows[r].capacity = static_cast<uint64_t>(n);
    }
    return RC_SUCCESS;
}

RC DataStatQueryDotPlot(ByteView* view, const BYTEARRAYRANGE* range, DOTPLOT_DATA* dotPlot)
{
    RC_REQUIRE(view != nullptr && range != nullptr && dotPlot != nullptr);
    // The row count is a signed 32-bit number; a longer range would wrap it.
    RC_REQUIRE(range->length > 0 && range->length <= INT32_MAX);
    const int32_t n = static_cast<int32_t>(range->length);
    if (dotPlot->rows == nullptr || dotPlot->rowCapacity != n)
        RC_TRY(allocateDotPlotRows(dotPlot, n));

    const uint8_t* bytes = nullptr;
    RC_TRY(ByteViewAccess(view, range, &bytes));
    for (int32_t r = 0; r < n; r++) {
        const uint8_t value = bytes[r];
        const uint8_t intensity = static_cast<uint8_t>(value * 0.75 + 64.0);
        uint8_t* cells = dotPlot->rows[r].data;
        for (int32_t c = 0; c < n; c++)
            cells[c] = bytes[c] == value ? intensity : 0;
        dotPlot->rows[r].count = static_cast<uint64_t>(n);
    }
    dotPlot->rowCount = n;
    return RC_SUCCESS;
}
