// Public header, installed for host programs (include/plenwood/c).
// Results: what a mapping recognised, one record per structure start, structure end, element and mask,
// kept at once as a tree (each result under the structure open when it was added), as an insertion list and
// as a position index in which results that begin at the same bit share one RESULT_MULTI group.
//
// Positions and lengths are bits; ResultQueryStart and ResultQueryLength answer bytes.
//
// Threads: none of its own. A container and its records are used by one thread at a time; only reference
// counts are atomic. Records live in slabs owned by their container, which outlives them.
#ifndef PLENWOOD_RESULTS_H
#define PLENWOOD_RESULTS_H

#include "c/rc.h"
#include "c/types.h"

#include <stddef.h>
#include <stdint.h>

typedef struct _Results Results;
typedef struct _Result Result;
typedef struct _BYTEARRAY ByteArray;
typedef struct _ByteView ByteView;
typedef struct _Structure Structure;
typedef struct _StructureElement StructureElement;
typedef struct _Mask Mask;
typedef struct _Value Value;
typedef struct _TarnString TarnString;
typedef struct _GioStream GioStream;

typedef Results* HPARSINGRESULTS;
typedef Result* HPARSINGRESULT;

enum RESULT_TYPE : uint32_t {
    RESULT_STRUCTURE_START_TYPE = 1,
    RESULT_STRUCTURE_END_TYPE = 2,
    RESULT_STRUCTURE_ELEMENT_TYPE = 3,
    RESULT_MASK_TYPE = 4,
    RESULT_MULTI = 5, // a group of results sharing one start; only ever in the position index
};

enum RESULTS_EXPORT_FORMAT : uint32_t {
    EXPORT_RESULTS_FORMAT_TEXT = 1,
    EXPORT_RESULTS_FORMAT_XML = 2,
};

enum {
    RESULTS_PROCESSING_THRESHOLD = 100, // top-level results from which incremental processing starts
    RESULTS_POOL_LIMIT = 1000,          // freed records kept for reuse
};

// Called per result in insertion order, then once with NULL at the end of a complete walk.
typedef RC (*FNRESULTCALLBACK)(Result* result, void* context);
// Called with its context when a record is freed; a failure keeps the record alive.
typedef RC (*FNRESULTRELEASE)(void* context);

// ---- Container ----

// A container holding only its root: a structure start at 0 of level 0, the only open structure.
RC ResultsCreate(Results** results);
// One more reference on the container; RC_INVALID_CONTEXT once its last reference went (records still
// held keep only their own memory alive).
RC ResultsRetain(Results** out, Results* results);
// Drops a reference; the last releases the index, the whole tree, the byte array and the records' memory.
RC ResultsDestroy(Results* results);
// The array ResultUpdateFile writes to; the container keeps a reference (NULL drops it).
RC ResultsSetByteArray(Results* results, ByteArray* byteArray);
RC ResultsQueryRootResult(Results* results, Result** root);
// The result added before `result`, or the last one for NULL; found false when there is none.
RC ResultsQueryPrev(Results* results, Result* result, Result** previous, bool* found);
// Entries of the position index (a group counts once).
RC ResultsQueryResultCount(Results* results, uint32_t* count);
// The entry at an index, a group answered by its representative; RC_OUT_OF_RANGE past the end. The first
// question by index or position after a mapping builds the index from the insertion list (linear time;
// RC_OUT_OF_MEMORY when it cannot, nothing lost); the count needs no index.
RC ResultsQueryResultByIndex(Results* results, uint32_t index, Result** result);
// The entry starting at a bit position, else the entry before it with whether it covers the position; see
// the implementation for the exact rule. Every out-parameter may be NULL.
RC ResultsQueryResultAtPosition(Results* results, uint64_t bitPosition, Result** result, uint32_t* index,
                                bool* covered);
// The latest result of an element: an element result of it, or a structure start whose structure's own
// element it is; NULL when none. Constant time.
RC ResultsQueryResultForElement(Results* results, StructureElement* element, Result** result);
// The latest element result whose element's UTF-8 name is exactly the `length` bytes of utf8Name; with
// `withMasks` the latest element or mask result (a mask by its own name). NULL when none. A result answers
// to the name its element or mask had when it was added: renaming the object later is not seen by it.
// Expected constant time.
RC ResultsQueryLatestByName(Results* results, const char* utf8Name, size_t length, bool withMasks,
                            Result** result);
// Results added since the container was made (its root not counted); cuts do not lower it.
RC ResultsQueryAddedCount(Results* results, uint64_t* count);
// Bytes the container's records, values, index and tables hold (an index not built yet counted as it will
// be): a running count, no walk.
RC ResultsQueryMemoryUsage(Results* results, uint64_t* bytes);

// Opens a structure under the innermost open one (without one: no parent). A start of 0 with
// addSizeToEnclosing while a structure is open begins where that structure's contents end.
RC ResultsAddStructureStart(Results* results, ByteView* byteView, Structure* structure, int64_t startBits,
                            int32_t iteration, TarnString* name, bool addSizeToEnclosing, Result** result);
// Closes the innermost structure; a gap up to endBits becomes an end result (else *result is NULL).
RC ResultsAddStructureEnd(Results* results, ByteView* byteView, int64_t endBits, Result** result);
// An element appended after what the open structure holds so far.
RC ResultsAddStructureElement(Results* results, ByteView* byteView, StructureElement* element,
                              int64_t lengthBits, int32_t iteration, Value* value, Result** result);
// An element at an explicit start; a gap since the open structure's end counts into the enclosing lengths
// with it.
RC ResultsAddStructureElementAt(Results* results, ByteView* byteView, StructureElement* element,
                                int64_t startBits, int64_t lengthBits, int32_t iteration, Value* value,
                                Result** result);
// As ResultsAddStructureElementAt, but a small value (a boolean or number, c/value.h) is kept by its payload,
// not held: the result makes a value record of its own when one is asked for (ResultQueryValue,
// ResultQueryStructureElement, ResultUpdateFile), and keeps it. So is a binary value or a string still
// waiting as default code page text (c/valuebytes.h) whose bytes are those the range starts with: it is
// made again from those bytes, as they were when added even if the array was edited since. Any other value
// is held as there.
RC ResultsAddElementValueCopyAt(Results* results, ByteView* byteView, StructureElement* element,
                                int64_t startBits, int64_t lengthBits, int32_t iteration, const Value* value,
                                Result** result);
// A mask under the last element result, sharing its range.
RC ResultsAddMask(Results* results, ByteView* byteView, Mask* mask, Value* value);
// Removes `result` and everything added after it (NULL: everything but the root); the structures that were
// open when it was added are open again.
RC ResultsCut(Results* results, Result* result);
// Hands results in insertion order to the callback from after the last one handed out. Without `all` only
// once the root holds RESULTS_PROCESSING_THRESHOLD results, and never the top-level structure still open;
// with `all` to the end, then NULL, and the walk starts over next time.
RC ResultsIterate(Results* results, FNRESULTCALLBACK callback, void* context, bool all);

// Hands every result in insertion order to a callback that leaves the results alone, then NULL, as a
// complete ResultsIterate does, without moving the cursor of the incremental walk.
RC ResultsWalk(Results* results, FNRESULTCALLBACK callback, void* context);

// Writes the results as indented text (the stream stays open) or as an XML document (the stream is closed).
RC ResultsExportToFile(Results* results, GioStream* stream, RESULTS_EXPORT_FORMAT format);

// ---- Records ----

// A detached record of the container: no parent, not in the list or the index.
RC ResultCreate(Result** result, Results* results, RESULT_TYPE type, ByteView* byteView);
RC ResultRetain(Result** out, Result* result);
// Drops a reference; the last runs the release hook, leaves the tree and releases what the record holds.
RC ResultDestroy(Result* result);
RC ResultSetReleaseHook(Result* result, FNRESULTRELEASE hook, void* context);
// The byte order a number was read in, used when it is written back.
RC ResultSetByteOrder(Result* result, ENDIAN_TYPE byteOrder);

RC ResultQueryType(Result* result, uint32_t* type);
RC ResultQueryLevel(Result* result, int32_t* level);
// single: false when the iteration is above 0 or the next result at the same level has one above 0.
RC ResultQueryIteration(Result* result, int32_t* iteration, bool* single);
RC ResultQueryStartBits(Result* result, int64_t* start);
// length + trailing length
RC ResultQueryLengthBits(Result* result, int64_t* length);
RC ResultQueryStart(Result* result, int64_t* start);
// length + trailing length in bits, rounded up to bytes
RC ResultQueryLength(Result* result, int64_t* length);
RC ResultQueryByteView(Result* result, ByteView** byteView);
// The container the record belongs to (borrowed).
RC ResultQueryResults(Result* result, Results** results);
RC ResultQueryChildCount(Result* result, int32_t* count);
RC ResultQueryChildByIndex(Result* result, int32_t index, Result** child);
RC ResultQueryName(Result* result, TarnString** name);
RC ResultQueryStructure(Result* result, Structure** structure, int32_t* iteration);
RC ResultQueryStructureElement(Result* result, StructureElement** element, Value** value, int32_t* iteration);
RC ResultQueryMask(Result* result, Mask** mask);
RC ResultQueryValue(Result* result, Value** value);
// As ResultQueryValue and then ValueCopy into the target (NULL: none), without making a value record of a
// small value; *found tells whether there was a value (the target is untouched without one).
RC ResultCopyValue(Result* result, Value* target, bool* found);
RC ResultQueryValueResult(Result* result, Result** valueResult);
// Appends the display text of the result's value to `text`.
RC ResultQueryStringRepresentation(Result* result, TarnString* text, bool quoteStrings,
                                   TarnString** fixedValueName);
// Writes a new value of an element result into the container's byte array.
RC ResultUpdateFile(Result* result, Value* newValue);
// Writes a custom element's value through its data-type script's fill hook, on a runner of its own, as one
// edit bracket of the byte array over the result's bytes.
RC ResultUpdateCustom(Result* result, ByteArray* byteArray, StructureElement* element, Value* value);

// ---- Diagnostics ----

// Records of the container not yet freed.
RC ResultsQueryLiveCount(Results* results, uint32_t* live);
// Bytes the container's records, values, index and tables hold: exact for what the container allocates
// itself, estimated for the hash tables' nodes.
RC ResultsQueryMemoryUsage(Results* results, uint64_t* bytes);

#endif
