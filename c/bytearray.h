// Public header, installed for host programs (include/plenwood/c).
// The editable byte array: a piece table over immutable byte storages, with a change counter, observers
// told of every edit bracket, insert and delete, and a stack of start positions. The pieces live in a
// balanced tree, so finding, inserting and removing a piece costs O(log n) in the number of pieces.
// Bytes inserted, filled or written are copied into one growing append-only memory storage per array,
// whose earlier bytes never change; consecutive inserts at consecutive positions grow one piece.
//
// Threads: an array has no lock. Its count is atomic, so references may be taken and dropped anywhere;
// everything else belongs to the thread that edits it. Other threads may read it at the same time, each
// through a ByteView of its own (the digest and entropy tasks do so while the window holds the array), only
// while nobody edits it: the application never edits an array while a file is open, and any caller that
// starts editing one must first stop every reader on another thread.
#ifndef PLENWOOD_BYTEARRAY_H
#define PLENWOOD_BYTEARRAY_H

#include "c/array.h"
#include "c/bytestorage.h"
#include "c/rc.h"

#include <stdint.h>

typedef struct _BYTEARRAY ByteArray;
typedef struct _Log Log;

// The caller's tag of an edit bracket, passed to observers unchanged.
typedef enum _BYTEARRAY_CHANGE {
    BYTEARRAY_CHANGE_NONE = 0,
    BYTEARRAY_CHANGE_VALUE_WRITE = 1,
    BYTEARRAY_CHANGE_RESULT_UPDATE = 2,
    BYTEARRAY_CHANGE_TYPING = 3,
    BYTEARRAY_CHANGE_TYPING_OVER_SELECTION = 4,
    BYTEARRAY_CHANGE_SCRIPT_INSERT_BYTE = 5,
    BYTEARRAY_CHANGE_SCRIPT_REPLACE_BYTE = 6,
    BYTEARRAY_CHANGE_SCRIPT_FILL_RANGE = 7,
    BYTEARRAY_CHANGE_DELETE = 8,
} BYTEARRAY_CHANGE;

typedef enum _BYTEARRAY_OPERATION {
    BYTEARRAY_OPERATION_NONE = 0,
    BYTEARRAY_OPERATION_EDIT = 1,
    BYTEARRAY_OPERATION_INSERT = 2,
    BYTEARRAY_OPERATION_DELETE = 3,
} BYTEARRAY_OPERATION;

// Called before (begin true) and after every bracket, insert and delete; a non-zero result stops the
// notification and the operation with that code.
typedef RC (*FNBYTEARRAYCHANGE)(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                                BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range);

// One window of the array onto a storage range.
typedef struct _ByteArrayPiece {
    BYTEARRAYPOS start;
    uint64_t storageOffset;
    BYTEARRAYLENGTH length;
    ByteStorage* storage;
    BYTE_STORAGE_TYPE storageType;
} ByteArrayPiece;

// An empty array with one reference; released with ByteArrayDestroy.
RC ByteArrayCreate(ByteArray** array);
// Takes one more reference and stores the array in out.
RC ByteArrayRetain(ByteArray** out, ByteArray* array);
// Drops a reference; the last one releases the pieces (and so their storages), observers, start positions
// and log, and frees the array. When a storage cannot be released (a stream that fails to close) the
// failure is returned and the array kept with the caller's reference and the pieces not yet released; a
// later ByteArrayDestroy finishes the job.
RC ByteArrayDestroy(ByteArray* array);
RC ByteArrayQueryLength(ByteArray* array, BYTEARRAYLENGTH* length);
// The array's log, or NULL; owned by the array.
RC ByteArrayQueryLog(ByteArray* array, Log** log);

// Inserts a whole storage at the end or at a position (RC_OUT_OF_RANGE beyond the length); the array takes
// its own reference on the storage.
RC ByteArrayAppend(ByteArray* array, ByteStorage* storage);
RC ByteArrayInsertStorage(ByteArray* array, BYTEARRAYPOS position, ByteStorage* storage);
// Inserts a copy of the bytes, kept in the array's append storage, at a position; nothing for length 0.
RC ByteArrayInsertBytes(ByteArray* array, BYTEARRAYPOS position, const void* bytes, BYTEARRAYLENGTH length);
// Removes a range; RC_INVALID_PARAMETER (nothing changed) for a range that does not lie inside the array.
RC ByteArrayDeleteRange(ByteArray* array, const BYTEARRAYRANGE* range);
// Replaces a range by the pattern repeated, the last copy cut short. A range starting inside the array
// must end inside it (RC_INVALID_PARAMETER); a range starting at the end appends, one beyond the end is
// RC_OUT_OF_RANGE. RC_INVALID_PARAMETER for a missing or empty pattern. A fill that fails after its delete
// puts the old pieces back.
RC ByteArrayFillRange(ByteArray* array, const BYTEARRAYRANGE* range, const void* pattern,
                      BYTEARRAYLENGTH patternLength);

// Opens an edit bracket of a kind over a range (NULL: the whole current length); a second start replaces
// the open bracket. Observers receive the caller's range pointer.
RC ByteArrayStartEditing(ByteArray* array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE* range);
// Closes the bracket; observers receive the stored kind and range.
RC ByteArrayEndEditing(ByteArray* array);
RC ByteArrayAddObserver(ByteArray* array, FNBYTEARRAYCHANGE callback, void* context);
// Removes the first matching pair; an absent pair is not an error.
RC ByteArrayRemoveObserver(ByteArray* array, FNBYTEARRAYCHANGE callback, void* context);

// Writes the pieces in order. On failure the stream's pending output is discarded (GioDiscard), so a file
// being replaced keeps its old content.
RC ByteArrayWriteToStream(ByteArray* array, GioStream* stream);

// The stack of start positions of nested mappings.
RC ByteArrayPushStartPosition(ByteArray* array, BYTEARRAYPOS position);
RC ByteArrayPopStartPosition(ByteArray* array);
// The top of the stack, 0 when it is empty.
RC ByteArrayQueryStartPosition(ByteArray* array, BYTEARRAYPOS* position);

// Piece access for byte views: the counter changes with every change of the pieces. Each query costs
// O(log n) in the number of pieces.
RC ByteArrayQueryChangeCounter(ByteArray* array, uint64_t* counter);
RC ByteArrayQueryPieceCount(ByteArray* array, int32_t* count);
// The index of the piece holding a position below the length; RC_OUT_OF_RANGE otherwise.
RC ByteArrayQueryPieceIndex(ByteArray* array, BYTEARRAYPOS position, int32_t* index);
// The index and a copy of the piece holding a position below the length; RC_OUT_OF_RANGE otherwise.
RC ByteArrayQueryPieceAt(ByteArray* array, BYTEARRAYPOS position, int32_t* index, ByteArrayPiece* piece);
// A copy of the piece at an index, with its start; its storage stays the array's. RC_OUT_OF_RANGE for an
// index outside the pieces.
RC ByteArrayQueryPiece(ByteArray* array, int32_t index, ByteArrayPiece* piece);

// The pieces under a range, each cut to it and holding a reference on its storage. Storages never change,
// so an edit that fails after its delete can put the old bytes back without having read them beforehand.
struct ByteArraySavedRange {
    GrowArray<ByteArrayPiece> pieces;

    ByteArraySavedRange() = default;
    ByteArraySavedRange(const ByteArraySavedRange&) = delete;
    ByteArraySavedRange& operator=(const ByteArraySavedRange&) = delete;
    ~ByteArraySavedRange();
};
// Records the pieces under a range of the array into saved (which releases them when it goes).
RC ByteArraySaveRange(ByteArray* array, const BYTEARRAYRANGE* range, ByteArraySavedRange* saved);
// Copies length bytes (above 0) of the pattern repeated, the last copy cut short, into the array's append
// storage; storage receives a reference of the caller's on the storage now holding them and storageOffset
// where they start there. The array's pieces do not change.
RC ByteArrayStoreBytes(ByteArray* array, const void* pattern, BYTEARRAYLENGTH patternLength,
                       BYTEARRAYLENGTH length, ByteStorage** storage, uint64_t* storageOffset);
// Deletes a range and inserts the storage range {storageOffset, length} (storage NULL: nothing) at its
// offset, with their notifications; the storage stays the caller's. length equals the range's length, or
// the range is empty. saved holds the range as ByteArraySaveRange recorded it; when the insert fails after
// the delete went in, the new bytes go and the saved pieces are inserted again, as one insert.
RC ByteArrayReplaceWithStorage(ByteArray* array, const BYTEARRAYRANGE* range, ByteStorage* storage,
                               uint64_t storageOffset, BYTEARRAYLENGTH length,
                               const ByteArraySavedRange* saved);

#endif
