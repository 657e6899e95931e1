// Public header, installed for host programs (include/plenwood/c).
// Byte views: a reader's window onto a byte array. A range comes back as contiguous bytes: a pointer into a
// memory piece, the view's cache when the array has not changed since it was filled, or bytes gathered
// piece by piece. Also bit fields aligned for a byte order, and searches.
//
// Threads: a view is for one thread at a time: its gather and bit buffers are unguarded, and the pointers it
// hands out live until the next call on it. Only its count is atomic, so a reference may be dropped on
// another thread. Each reader on another thread makes a view of its own; views read their array only while
// nobody edits it (see bytearray.h), and storage semaphores keep their reads of one stream apart.
#ifndef PLENWOOD_BYTEVIEW_H
#define PLENWOOD_BYTEVIEW_H

#include "c/bytearray.h"
#include "c/rc.h"

#include <stdint.h>

typedef struct _ByteView ByteView;

// Bit-field alignments of ByteViewAccessBits.
enum BYTEVIEW_BIT_ALIGNMENT {
    BYTEVIEW_ALIGN_LEFT = 2,  // the field's first bit becomes the top bit of the first byte
    BYTEVIEW_ALIGN_RIGHT = 3, // the field's last bit becomes the lowest bit of the last byte
};

// Search kinds of ByteViewFind.
enum BYTEVIEW_SEARCH_KIND {
    BYTEVIEW_SEARCH_BYTES = 1,      // the pattern bytes exactly
    BYTEVIEW_SEARCH_BYTES_ALT = 2,  // the same as 1
    BYTEVIEW_SEARCH_BITS_SET = 3,   // every bit set in the pattern is set in the data
    BYTEVIEW_SEARCH_BYTE_CLASS = 4, // a run of bytes from a class
};

// Searches read windows of at most this many bytes.
enum { BYTEVIEW_SEARCH_WINDOW = 104857600 };

// Told the progress in whole percent of the array; setting *cancel ends the search without a hit.
typedef RC (*FNBYTEVIEWPROGRESS)(void* context, double percent, bool* cancel);

typedef struct _ByteViewSearch {
    uint32_t kind;
    BYTEARRAYPOS start;
    BYTEARRAYLENGTH length;
    FNBYTEVIEWPROGRESS progress; // optional
    void* progressContext;
    uint64_t patternLength;    // kinds 1 to 3
    const uint8_t* pattern;    // kinds 1 to 3; the caller's bytes
    uint8_t byteClass[256];    // kind 4: non-zero for each byte value of the class
    uint64_t minimumRunLength; // kind 4
    bool longerRunsAccepted;   // kind 4
} ByteViewSearch;

// A view holding a reference on the array; released with ByteViewDestroy.
RC ByteViewCreate(ByteView** view, ByteArray* array);
// Takes one more reference and stores the view in out.
RC ByteViewRetain(ByteView** out, ByteView* view);
// Drops a reference; the last one releases the array and frees the view. When the array's teardown fails
// the failure is returned and the view kept with the caller's reference; a later ByteViewDestroy finishes.
RC ByteViewDestroy(ByteView* view);
// The view's array without a new reference.
RC ByteViewQueryByteArray(ByteView* view, ByteArray** array);
RC ByteViewQueryLength(ByteView* view, BYTEARRAYLENGTH* length);
// A read-only pointer to a range's bytes, valid until the next call on the view (a pointer into a memory
// piece: while its storage lives). RC_OUT_OF_RANGE for a range beyond the array, RC_INVALID_PARAMETER for
// an empty one.
RC ByteViewAccess(ByteView* view, const BYTEARRAYRANGE* range, const uint8_t** bytes);
// The bytes of a bit field {bit offset, bit length}, left- or right-aligned in ceil(length / 8) bytes with
// the bits outside the field cleared; owned by the view like ByteViewAccess's result. byteCount is optional.
RC ByteViewAccessBits(ByteView* view, const BYTEARRAYRANGE* bitRange, uint32_t alignment,
                      const uint8_t** bytes, uint64_t* byteCount);
// Searches [start, start + length) of the array. A hit gives {position, length} and found true; a miss or a
// cancelled search found false. RC_INVALID_PARAMETER for a missing or empty pattern (kinds 1 to 3); a
// minimum run of 0 finds nothing.
RC ByteViewFind(ByteView* view, const ByteViewSearch* search, BYTEARRAYRANGE* result, bool* found);

#endif
