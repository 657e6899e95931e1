// Private to the engine: not installed, not for host programs.
// Byte statistics behind the entropy display and the data-visualisation views: Shannon entropy, byte
// presence, digram counts and the dot-plot matrix of a range, all read through a byte view.
//
// Threads: the functions keep no state; each call uses only the view and the results it is given, so
// calls on different views may run on different threads (a view itself is for one thread).
#ifndef PLENWOOD_TWDATASTAT_H
#define PLENWOOD_TWDATASTAT_H

#include "c/byteview.h"
#include "c/rc.h"

#include <stdint.h>

enum {
    // The entropy and digram queries never ask the byte view for more than this at once: small enough
    // that the view's buffer stays in the processor's cache.
    DATASTAT_PIECE_SIZE = 8388608,
    // Counters of a digram result: 65,536 pairs (first * 256 + second) and their maximum behind them.
    DATASTAT_DIGRAM_PAIRS = 65536,
    DATASTAT_DIGRAM_COUNTERS = 65537,
};

// One row of the dot-plot matrix.
typedef struct _DOTPLOT_ROW {
    uint64_t count;       // bytes in use: the range length once filled
    uint64_t capacity;    // bytes allocated
    uint64_t elementSize; // 1
    uint64_t growth;      // 256
    uint8_t* data;
    RC (*release)(void*); // NULL
} DOTPLOT_ROW;

// The dot-plot matrix: owned by the caller, zeroed before first use, passed again on every call so that
// its rows are reused while the range length stays the same, and freed with DataStatReleaseDotPlot.
typedef struct _DOTPLOT_DATA {
    int32_t rowCount;    // filled rows: the range length after a successful call
    int32_t rowCapacity; // rows allocated
    uint64_t rowSize;    // sizeof(DOTPLOT_ROW)
    uint64_t growth;     // 256
    DOTPLOT_ROW* rows;
    RC (*release)(void*); // NULL
} DOTPLOT_DATA;

// Adds the bytes' occurrences to 256 counters indexed by byte value. Always RC_SUCCESS.
RC DataStatAddByteCounts(const uint8_t* bytes, uint64_t length, uint64_t* counters);
// The same for a range of a view, read at most pieceSize bytes at a time (DATASTAT_PIECE_SIZE for 0).
// After a failed read the counters hold the pieces read before it.
RC DataStatAddRangeCounts(ByteView* view, const BYTEARRAYRANGE* range, uint64_t pieceSize,
                          uint64_t* counters);

// The Shannon entropy of a range in bits per byte (0 to 8); a NULL range means the whole view.
// RC_INVALID_PARAMETER for an empty range; nothing is stored on failure.
RC DataStatQueryEntropy(ByteView* view, const BYTEARRAYRANGE* range, double* entropy);
// The same, telling `progress` (may be NULL) the percent of the range read so far before each piece; a
// callback that sets *cancel ends the query with RC_CANCELED (not traced), one that fails ends it with its
// code. Nothing is stored in either case.
RC DataStatQueryEntropyWithProgress(ByteView* view, const BYTEARRAYRANGE* range, FNBYTEVIEWPROGRESS progress,
                                    void* context, double* entropy);

// The Shannon entropy in bits per byte of `total` bytes whose values were counted into 256 counters (as
// DataStatAddByteCounts does), each count's share taken of `total`: the final sum of the entropy queries,
// for callers that count a range themselves. RC_INVALID_PARAMETER for a total of 0.
RC DataStatEntropyOfCounts(const uint64_t* counters, uint64_t total, double* entropy);

// Sets present[v] to 1 for each byte value v in the range and to 0 for every other value (the caller's 256
// flags). The range is required; the flags are cleared even when the range cannot be read.
RC DataStatQueryBytePresence(ByteView* view, const BYTEARRAYRANGE* range, uint8_t* present);

// Counts adjacent byte pairs of a range (NULL: the whole view) into the caller's 65,537 counters: counter
// first * 256 + second, and behind them the largest pair count. The counters are cleared first; after a
// failed read they hold the pairs counted before it. RC_INVALID_PARAMETER for an empty range.
RC DataStatQueryDigram(ByteView* view, const BYTEARRAYRANGE* range, uint64_t* counters);

// Fills the caller's matrix for a range of N bytes (required; 1 <= N <= INT32_MAX): cell (r, c) is 0 where
// byte r differs from byte c and (int)(byte * 0.75 + 64.0) where they are equal. Rows are reused when the
// record already holds N of them. On failure the record keeps its previous matrix when its rows were
// reused, and is otherwise left empty (row count 0).
RC DataStatQueryDotPlot(ByteView* view, const BYTEARRAYRANGE* range, DOTPLOT_DATA* dotPlot);

// Frees the matrix's rows and zeroes the record; a zeroed record is fine. Always RC_SUCCESS for a record.
RC DataStatReleaseDotPlot(DOTPLOT_DATA* dotPlot);

#endif
