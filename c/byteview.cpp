#include "c/byteview.h"

#include "c/array.h"
#include "c/error.h"
#include "c/mem.h"
#include "c/record.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>

ENGINE_SOURCE("c/byteview");

struct _ByteView {
    RecordHeader header;
    ByteArray* array;          // one reference held; NULL once a teardown released it
    GrowArray<uint8_t> gather; // the bytes of `cached` while cacheValid
    BYTEARRAYRANGE cached;
    uint64_t counterAtGathering;
    bool cacheValid;
    GrowArray<uint8_t> bits; // the last shifted bit field
};

RC ByteViewCreate(ByteView** view, ByteArray* array)
{
    RC_REQUIRE(view != nullptr && array != nullptr);
    ByteView* created = RecordCreate<ByteView>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->cached = BYTEARRAYRANGE{0, 0};
    created->counterAtGathering = 0;
    created->cacheValid = false;
    ByteArrayRetain(&created->array, array);
    *view = created;
    return RC_SUCCESS;
}

RC ByteViewRetain(ByteView** out, ByteView* view)
{
    RC_REQUIRE(out != nullptr && view != nullptr);
    RecordRetain(view);
    *out = view;
    return RC_SUCCESS;
}

RC ByteViewDestroy(ByteView* view)
{
    RC_REQUIRE(view != nullptr);
    RC_TRY(RecordRelease(view, [view]() -> RC {
        // An array that could not be torn down keeps the view's reference, so the view stays to try again.
        RC_TRY_RELEASE(ByteArrayDestroy, view->array);
        RecordFree(view);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC ByteViewQueryByteArray(ByteView* view, ByteArray** array)
{
    RC_REQUIRE(view != nullptr && array != nullptr);
    *array = view->array;
    return RC_SUCCESS;
}

RC ByteViewQueryLength(ByteView* view, BYTEARRAYLENGTH* length)
{
    RC_REQUIRE(view != nullptr && view->array != nullptr && length != nullptr);
    RC_TRY(ByteArrayQueryLength(view->array, length));
    return RC_SUCCESS;
}

// Whether `outer` holds all of `inner`, without sums that could wrap.
static bool rangeContains(const BYTEARRAYRANGE& outer, const BYTEARRAYRANGE& inner)
{
    return inner.offset >= outer.offset && inner.length <= outer.length &&
           inner.offset - outer.offset <= outer.length - inner.length;
}

static const uint64_t kReadAhead = 64 * 1024;

// Appends the range's bytes to the gather buffer, piece by piece from the piece at the index.
static RC appendPieces(ByteView* view, const BYTEARRAYRANGE& range, int32_t firstIndex)
{
    uint64_t remaining = range.length;
    BYTEARRAYPOS position = range.offset;
    for (int32_t index = firstIndex; remaining > 0; index++) {
        ByteArrayPiece piece;
        RC_TRY(ByteArrayQueryPiece(view->array, index, &piece));
        const uint64_t skip = position - piece.start;
        const uint64_t take = std::min(remaining, piece.length - skip);
        const BYTEARRAYRANGE part = {piece.storageOffset + skip, take};
        RC_TRY(ByteStorageAppendRange(piece.storage, &part, &view->gather));
        remaining -= take;
        position += take;
    }
    return RC_SUCCESS;
}

// Copies a range piece by piece into the gather buffer. The cache is invalid until every byte arrived,
// so a failure leaves nothing that could be taken for the file's bytes.
static RC gatherRange(ByteView* view, const BYTEARRAYRANGE& range, int32_t firstIndex, uint64_t counter)
{
    view->cacheValid = false;
    view->gather.clear();
    if (range.length > UINT32_MAX || view->gather.reserve(range.length) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    const RC rc = appendPieces(view, range, firstIndex);
    if (rc != RC_SUCCESS) {
        view->gather.clear();
        return RC_FAIL(rc);
    }
    view->cached = range;
    view->counterAtGathering = counter;
    view->cacheValid = true;
    return RC_SUCCESS;
}

RC ByteViewAccess(ByteView* view, const BYTEARRAYRANGE* range, const uint8_t** bytes)
{
    RC_REQUIRE(view != nullptr && view->array != nullptr && range != nullptr && bytes != nullptr);
    BYTEARRAYLENGTH length = 0;
    RC_TRY(ByteArrayQueryLength(view->array, &length));
    if (!ByteRangeInside(range, length))
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_REQUIRE(range->length > 0);

    // A range within the window gathered last, with the array unchanged since, is served from it before
    // the array is asked for its piece: a mapping reads field after field inside one window.
    uint64_t counter = 0;
    RC_TRY(ByteArrayQueryChangeCounter(view->array, &counter));
    if (view->cacheValid && view->counterAtGathering == counter && rangeContains(view->cached, *range)) {
        *bytes = view->gather.data + (range->offset - view->cached.offset);
        return RC_SUCCESS;
    }

    int32_t index = 0;
    ByteArrayPiece piece;
    RC_TRY(ByteArrayQueryPieceAt(view->array, range->offset, &index, &piece));
    const uint64_t skip = range->offset - piece.start;
    if (piece.length - skip >= range->length && ByteStorageOffersPointer(piece.storage)) {
        const BYTEARRAYRANGE inStorage = {piece.storageOffset + skip, range->length};
        RC_TRY(ByteStorageQueryPointer(piece.storage, &inStorage, bytes));
        return RC_SUCCESS;
    }
    // Small reads come in runs (a mapping reads field after field): one read of a window ahead serves the
    // next ones from memory instead of a seek and a read each.
    BYTEARRAYRANGE window = *range;
    if (range->length < kReadAhead)
        window.length = std::min<uint64_t>(kReadAhead, length - range->offset);
    RC_TRY(gatherRange(view, window, index, counter));
    *bytes = view->gather.data;
    return RC_SUCCESS;
}

RC ByteViewAccessBits(ByteView* view, const BYTEARRAYRANGE* bitRange, uint32_t alignment,
                      const uint8_t** bytes, uint64_t* byteCount)
{
    RC_REQUIRE(view != nullptr && view->array != nullptr && bitRange != nullptr && bytes != nullptr);
    RC_REQUIRE(alignment == BYTEVIEW_ALIGN_LEFT || alignment == BYTEVIEW_ALIGN_RIGHT);
    const uint64_t o = bitRange->offset;
    const uint64_t n = bitRange->length;
    RC_REQUIRE(n > 0);
    if (n - 1 > UINT64_MAX - o)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const uint64_t firstByte = o / 8;
    const uint64_t lastByte = (o + (n - 1)) / 8;
    BYTEARRAYLENGTH length = 0;
    RC_TRY(ByteArrayQueryLength(view->array, &length));
    if (lastByte >= length)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const uint64_t covering = lastByte - firstByte + 1;
    const uint8_t* data = nullptr;
    const BYTEARRAYRANGE coveringRange = {firstByte, covering};
    RC_TRY(ByteViewAccess(view, &coveringRange, &data));

    const uint64_t resultBytes = n / 8 + (n % 8 != 0 ? 1 : 0);
    const uint32_t tailBits = static_cast<uint32_t>(n % 8);
    const uint32_t headShift = static_cast<uint32_t>(o % 8);
    // (o + n) mod 8 without forming o + n, which may be 2^64.
    const uint32_t endBits = (headShift + tailBits) % 8;
    const bool aligned =
        alignment == BYTEVIEW_ALIGN_LEFT ? headShift == 0 && tailBits == 0 : endBits == 0 && tailBits == 0;
    if (!aligned) {
        if (resultBytes > UINT32_MAX || view->bits.reserve(resultBytes) != RC_SUCCESS)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        view->bits.count = static_cast<uint32_t>(resultBytes);
        uint8_t* out = view->bits.data;
        if (alignment == BYTEVIEW_ALIGN_LEFT) {
            RC_TRY(ArrayShiftCopy(&view->bits, data, covering, headShift, ARRAY_SHIFT_LEFT));
            if (tailBits != 0)
                out[resultBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - tailBits));
        } else {
            // A field that ends on a byte boundary needs no shift at all, not one of 8.
            if (covering == resultBytes)
                RC_TRY(ArrayShiftCopy(&view->bits, data, covering, (8 - endBits) % 8, ARRAY_SHIFT_RIGHT));
            else
                RC_TRY(ArrayShiftCopy(&view->bits, data, covering, endBits, ARRAY_SHIFT_LEFT));
            if (tailBits != 0)
                out[0] &= static_cast<uint8_t>((1u << tailBits) - 1);
        }
        data = out;
    }
    *bytes = data;
    if (byteCount != nullptr)
        *byteCount = resultBytes;
    return RC_SUCCESS;
}

namespace {
// Progress in whole percent of the array, reported for positions examined without a hit.
struct Progress {
    FNBYTEVIEWPROGRESS callback;
    void* context;
    uint64_t total;
    uint64_t next; // the first position whose percent exceeds the last one reported
    bool cancelled;
};
} // namespace

// The first position whose whole percent of `total` exceeds `percent`.
static uint64_t firstPositionAbove(uint64_t percent, uint64_t total)
{
    const unsigned __int128 position = (static_cast<unsigned __int128>(percent + 1) * total + 99) / 100;
    return position > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(position);
}

// Reports the positions [from, to), all examined without a hit.
static RC advanceProgress(Progress* progress, uint64_t from, uint64_t to)
{
    if (progress->callback == nullptr)
        return RC_SUCCESS;
    while (!progress->cancelled && progress->next < to) {
        const uint64_t at = std::max(progress->next, from);
        const uint64_t percent =
            static_cast<uint64_t>(static_cast<unsigned __int128>(at) * 100 / progress->total);
        bool cancel = false;
        const RC rc = progress->callback(progress->context, static_cast<double>(percent), &cancel);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
        progress->next = firstPositionAbove(percent, progress->total);
        progress->cancelled = cancel;
    }
    return RC_SUCCESS;
}

// The window that starts at `position`: the rest of the cached bytes when they hold the next `needle`
// bytes, else at most BYTEVIEW_SEARCH_WINDOW bytes; never past `end`.
static uint64_t windowAt(ByteView* view, uint64_t position, uint64_t end, uint64_t needle)
{
    uint64_t counter = 0;
    ByteArrayQueryChangeCounter(view->array, &counter);
    const BYTEARRAYRANGE wanted = {position, std::min(needle, end - position)};
    if (view->cacheValid && view->counterAtGathering == counter && rangeContains(view->cached, wanted)) {
        const uint64_t cachedEnd = view->cached.offset + view->cached.length;
        return std::min(cachedEnd, end) - position;
    }
    return std::min<uint64_t>(BYTEVIEW_SEARCH_WINDOW, end - position);
}

// The first start in [0, window - n] where the pattern matches, or window - n + 1. Candidates are the
// starts whose first and last bytes both match, sixteen at a time: a common first byte alone would stop
// the scan every few bytes.
static uint64_t findBytes(const uint8_t* data, uint64_t window, const uint8_t* pattern, uint64_t n)
{
    const uint64_t starts = window - n + 1;
    if (n == 1) {
        const void* at = memchr(data, pattern[0], static_cast<size_t>(window));
        return at == nullptr ? starts : static_cast<uint64_t>(static_cast<const uint8_t*>(at) - data);
    }
    uint64_t i = 0;
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8(static_cast<char>(pattern[0]));
    const __m128i last = _mm_set1_epi8(static_cast<char>(pattern[n - 1]));
    for (; i + 16 <= starts; i += 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + n - 1));
        uint32_t candidates = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last))));
        while (candidates != 0) {
            const uint64_t at = i + static_cast<uint64_t>(__builtin_ctz(candidates));
            if (memcmp(data + at + 1, pattern + 1, static_cast<size_t>(n - 2)) == 0)
                return at;
            candidates &= candidates - 1;
        }
    }
#endif
    while (i < starts) {
        const void* at = memchr(data + i, pattern[0], static_cast<size_t>(starts - i));
        if (at == nullptr)
            return starts;
        i = static_cast<uint64_t>(static_cast<const uint8_t*>(at) - data);
        if (memcmp(data + i + 1, pattern + 1, static_cast<size_t>(n - 1)) == 0)
            return i;
        i++;
    }
    return starts;
}

// The first start where every bit set in the pattern is set in the data, or window - n + 1.
static uint64_t findBitsSet(const uint8_t* data, uint64_t window, const uint8_t* pattern, uint64_t n)
{
    const uint64_t starts = window - n + 1;
    for (uint64_t i = 0; i < starts; i++) {
        uint64_t j = 0;
        while (j < n && (data[i + j] & pattern[j]) == pattern[j])
            j++;
        if (j == n)
            return i;
    }
    return starts;
}

static bool runIsHit(const ByteViewSearch* search, uint64_t runLength)
{
    return runLength == search->minimumRunLength ||
           (runLength > search->minimumRunLength && search->longerRunsAccepted);
}

// Kinds 1 to 3: windows overlap by needle - 1 bytes, so a match across a window boundary is seen. Each
// window is read in slices of about a sub-read, overlapping the same way, and scanned while the slice is
// still in the processor's cache; copying a whole window first and scanning it afterwards costs more than
// the scan.
static RC findPattern(ByteView* view, const ByteViewSearch* search, Progress* progress,
                      BYTEARRAYRANGE* result, bool* found)
{
    const uint64_t needle = search->patternLength;
    const uint64_t end = search->start + search->length;
    uint64_t position = search->start;
    while (end - position >= needle) {
        const uint64_t window = windowAt(view, position, end, needle);
        if (window < needle)
            break;
        const uint64_t windowEnd = position + window;
        for (uint64_t at = position; windowEnd - at >= needle;) {
            const uint64_t slice = std::min<uint64_t>(windowEnd - at, BYTE_STORAGE_SUB_READ + (needle - 1));
            const uint8_t* data = nullptr;
            const BYTEARRAYRANGE range = {at, slice};
            RC_TRY(ByteViewAccess(view, &range, &data));
            const uint64_t starts = slice - needle + 1;
            const uint64_t hit = search->kind == BYTEVIEW_SEARCH_BITS_SET
                                     ? findBitsSet(data, slice, search->pattern, needle)
                                     : findBytes(data, slice, search->pattern, needle);
            RC_TRY(advanceProgress(progress, at, at + hit));
            if (progress->cancelled)
                return RC_SUCCESS;
            if (hit < starts) {
                *result = BYTEARRAYRANGE{at + hit, needle};
                *found = true;
                return RC_SUCCESS;
            }
            at += starts;
        }
        if (windowEnd >= end)
            break;
        position = windowEnd - needle + 1;
    }
    return RC_SUCCESS;
}

// Kind 4: the run state carries over from one window to the next, so where windows begin and end (which
// depends on what the view cached before) cannot change the outcome.
static RC findRun(ByteView* view, const ByteViewSearch* search, Progress* progress, BYTEARRAYRANGE* result,
                  bool* found)
{
    const uint64_t end = search->start + search->length;
    uint64_t position = search->start;
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    while (position < end) {
        const uint64_t window = windowAt(view, position, end, 1);
        const uint64_t windowEnd = position + window;
        for (uint64_t at = position; at < windowEnd;) {
            const uint64_t slice = std::min<uint64_t>(windowEnd - at, BYTE_STORAGE_SUB_READ);
            const uint8_t* data = nullptr;
            const BYTEARRAYRANGE range = {at, slice};
            RC_TRY(ByteViewAccess(view, &range, &data));
            for (uint64_t i = 0; i < slice; i++) {
                if (search->byteClass[data[i]] != 0) {
                    if (runLength == 0)
                        runStart = at + i;
                    runLength++;
                    continue;
                }
                if (runLength > 0 && runIsHit(search, runLength)) {
                    RC_TRY(advanceProgress(progress, at, at + i));
                    if (progress->cancelled)
                        return RC_SUCCESS;
                    *result = BYTEARRAYRANGE{runStart, runLength};
                    *found = true;
                    return RC_SUCCESS;
                }
                runLength = 0;
            }
            RC_TRY(advanceProgress(progress, at, at + slice));
            if (progress->cancelled)
                return RC_SUCCESS;
            at += slice;
        }
        position = windowEnd;
    }
    // The end of the searched range ends a run that is still open.
    if (runLength > 0 && runIsHit(search, runLength)) {
        *result = BYTEARRAYRANGE{runStart, runLength};
        *found = true;
    }
    return RC_SUCCESS;
}

RC ByteViewFind(ByteView* view, const ByteViewSearch* search, BYTEARRAYRANGE* result, bool* found)
{
    RC_REQUIRE(view != nullptr && view->array != nullptr && search != nullptr && result != nullptr &&
               found != nullptr);
    const bool patternKind =
        search->kind >= BYTEVIEW_SEARCH_BYTES && search->kind <= BYTEVIEW_SEARCH_BITS_SET;
    if (patternKind)
        RC_REQUIRE(search->pattern != nullptr && search->patternLength > 0);
    // A minimum run of 0 bytes is no needle: the search finds nothing.
    const bool runKind = search->kind == BYTEVIEW_SEARCH_BYTE_CLASS && search->minimumRunLength > 0;
    BYTEARRAYLENGTH length = 0;
    RC_TRY(ByteArrayQueryLength(view->array, &length));
    if (search->start > length || search->length > length - search->start)
        return RC_FAIL(RC_OUT_OF_RANGE);

    BYTEARRAYRANGE hit = {0, 0};
    bool hitFound = false;
    if (search->length > 0 && (patternKind || runKind)) {
        Progress progress = {search->progress, search->progressContext, length, firstPositionAbove(0, length),
                             false};
        if (patternKind)
            RC_TRY(findPattern(view, search, &progress, &hit, &hitFound));
        else
            RC_TRY(findRun(view, search, &progress, &hit, &hitFound));
    }
    *result = hit;
    *found = hitFound;
    return RC_SUCCESS;
}
