// Private to the engine: not installed, not for host programs.
// Line producers: the text of one hex-view line (offset column, hex column, text column), a state per byte
// cell and the bytes behind each text character, plus the layout numbers the view is drawn by. The producer
// is the one owner of those numbers (bytes per line, offset column, text column start): the view asks it
// rather than keeping copies. How lines map to byte ranges comes from a variant's operation table; the
// simple variant is in c/lineproducersimple.h.
//
// Threads: a LineProducer is for one thread. Its line records, scratch buffers and byte table are reused by
// every call and the lines it hands out are its own, so no two calls may overlap, queries included; it also
// observes its array, whose edits therefore run on that thread. Only its reference count is atomic: another
// thread may retain and release it, but a sharer that calls anything else must hold one lock of its own
// around every call on the producer and every edit of its array.
#ifndef PLENWOOD_LINEPRODUCER_H
#define PLENWOOD_LINEPRODUCER_H

#include "c/array.h"
#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/rc.h"
#include "c/strfactory.h"
#include "c/types.h"

#include <stdint.h>

typedef struct _LineProducer LineProducer;

// The most bytes per line a producer takes: rows of four characters per byte, with their offsets, stay
// countable in 32 bits. Every user of bytes per line checks against this one limit.
enum : uint32_t { LINE_PRODUCER_MAX_BYTES_PER_LINE = 0x1000000 };

// State of a hex or text cell; the view fills every state but 1 with a colour of its own.
typedef enum _LINE_CELL_STATE {
    LINE_CELL_NOT_MATCHED = 0,
    LINE_CELL_BYTE = 1,
    LINE_CELL_UNDECODABLE = 2,
    LINE_CELL_DIFF_EQUAL = 3,
    LINE_CELL_DIFF_DIFFERENT = 4,
    LINE_CELL_DIFF_INSERTED = 5,
    LINE_CELL_DIFF_DELETED = 6,
    LINE_CELL_NO_BYTE = 7,
} LINE_CELL_STATE;

// Change codes told to listeners.
enum LINE_PRODUCER_CHANGE {
    LINE_PRODUCER_CHANGE_LAYOUT = 2,        // bytes per line or the display option
    LINE_PRODUCER_CHANGE_OFFSET_COLUMN = 4, // the offset column's width
    LINE_PRODUCER_CHANGE_TEXT_COLUMN = 5,   // encoding or substitute character
};

// One produced line. Records are reused for every line; their arrays only grow.
typedef struct _LineProducerLine {
    uint64_t line;
    BYTEARRAYPOS start;                        // position of the line's first byte
    uint32_t byteCount;                        // bytes in this line; fewer than bytesPerLine on the last line
    uint32_t bytesPerLine;                     // cells in each column
    uint32_t textColumnStart;                  // index of the text column's first character
    uint32_t characterCount;                   // characters of the whole row
    GrowArray<char16_t> characters;            // the row, NUL-terminated
    GrowArray<uint32_t> hexCellStates;         // LINE_CELL_STATE per byte cell
    GrowArray<uint32_t> textCellStates;        // LINE_CELL_STATE per text-column character
    GrowArray<BYTEARRAYRANGE> characterRanges; // bytes behind each text-column character; length 0: none
} LineProducerLine;

// The text column of a produced line: characters from the text column start on.
typedef struct _LineProducerTextSlice {
    uint32_t count;
    const char16_t* characters;
} LineProducerTextSlice;

// One part of the text-column outline of a byte range: a first-line part, the whole lines between, or a
// last-line part. Character indexes count from the text column's start.
typedef struct _LineProducerTextSegment {
    uint64_t firstLine;
    uint64_t lastLine;
    uint32_t firstCharacter;             // on firstLine
    uint32_t lastCharacter;              // on lastLine, inclusive
    bool aligned;                        // the segment's range edges fall on character boundaries
    uint32_t characterCount;             // characters in each of the two copies below (bytes per line)
    const char16_t* firstLineCharacters; // text column of firstLine, owned by the producer
    const char16_t* lastLineCharacters;  // text column of lastLine, owned by the producer
} LineProducerTextSegment;

// The producer's layout, read by its variant.
typedef struct _LineProducerSettings {
    LineProducer* producer;
    uint32_t bytesPerLine;
    bool displayPrefix;
    LINE_NUMBER_FORMAT lineNumberFormat;
    uint32_t prefixWidth;
    uint32_t digitCount;
    uint32_t offsetColumnWidth; // prefix width + digit count + 1
    uint32_t textColumnStart;   // LineProducerTextColumnStart(offsetColumnWidth, bytesPerLine)
} LineProducerSettings;

// Where a row's text column starts: after the offset column, three characters per hex cell and one blank.
inline uint32_t LineProducerTextColumnStart(uint32_t offsetColumnWidth, uint32_t bytesPerLine)
{
    return offsetColumnWidth + 3 * bytesPerLine + 1;
}

// The bytes handed to a variant for one line: the line's range and a window around it that may reach up to
// one character before and after it, so that characters crossing the line's ends can be decoded.
typedef struct _LineProducerBytes {
    BYTEARRAYPOS windowStart;
    uint64_t windowLength;
    const uint8_t* window; // NULL when the window is empty
    BYTEARRAYPOS lineStart;
    uint32_t lineLength;
} LineProducerBytes;

// A variant's operations, in slot order; an absent slot is NULL.
typedef struct _LineProducerOperations {
    RC (*create)(void** context, void* parameter, const LineProducerSettings* settings, ByteView* view);
    RC (*destroy)(void* context);
    RC (*bytesPerLineChanged)(void* context);
    RC (*queryLength)(void* context, uint64_t* length);
    RC (*queryLineCount)(void* context, uint64_t* count);
    RC (*produceLine)(void* context, uint64_t line, const LineProducerBytes* bytes, LineProducerLine* record);
    RC (*queryLineRange)(void* context, uint64_t line, BYTEARRAYRANGE* range, uint32_t* count);
} LineProducerOperations;

// Told every change; a non-zero result stops the notification and becomes the setter's result.
typedef RC (*FNLINEPRODUCERCHANGE)(LineProducer* producer, void* context, uint32_t change);

// A producer with one reference over an array (referenced) and a factory (referenced); the caller releases it
// with LineProducerDestroy. Bytes per line start at 1, hex offsets with prefix, "ISO_8859-1:1987" text.
// RC_INVALID_PARAMETER for an incomplete operation table.
RC LineProducerCreate(LineProducer** producer, const LineProducerOperations* operations, void* parameter,
                      ByteArray* array, StringFactory* factory);
RC LineProducerRetain(LineProducer** out, LineProducer* producer);
// Drops a reference; the last one detaches from the array and releases everything the producer holds. When
// a release fails there, its code is returned and the producer kept with the caller's one reference; what
// was already released stays released, and a later LineProducerDestroy finishes the job.
RC LineProducerDestroy(LineProducer* producer);

RC LineProducerAddListener(LineProducer* producer, FNLINEPRODUCERCHANGE callback, void* context);
// Removes the first matching pair; an absent pair is not an error.
RC LineProducerRemoveListener(LineProducer* producer, FNLINEPRODUCERCHANGE callback, void* context);

RC LineProducerQueryBytesPerLine(LineProducer* producer, uint32_t* bytesPerLine);
RC LineProducerQueryLineCount(LineProducer* producer, uint64_t* count);
RC LineProducerQueryLength(LineProducer* producer, uint64_t* length);
// Prefix width + digit count (the offset column without its blank).
RC LineProducerQueryOffsetColumnWidth(LineProducer* producer, uint32_t* width);
RC LineProducerQueryTextColumnStart(LineProducer* producer, uint32_t* start);
RC LineProducerQueryLineNumberFormat(LineProducer* producer, LINE_NUMBER_FORMAT* format);
RC LineProducerQueryDisplayPrefix(LineProducer* producer, bool* displayPrefix);
RC LineProducerQueryDisplayOption(LineProducer* producer, bool* displayOption);
RC LineProducerQueryMarkUndecodable(LineProducer* producer, bool* markUndecodable);

// Produces a line into the producer's record and hands it out (owned by the producer, valid until the next
// call); `slice` (optional) receives its text column.
RC LineProducerQueryLine(LineProducer* producer, uint64_t line, LineProducerLine** record,
                         LineProducerTextSlice* slice);
// The text-column parts covering a non-empty byte range inside the data: one segment on one line, two over
// two lines, three when whole lines lie between. The segments belong to the producer until the next call.
// RC_OUT_OF_RANGE for a range outside the data, RC_INVALID_CONTEXT at 0 bytes per line.
RC LineProducerQueryTextRange(LineProducer* producer, const BYTEARRAYRANGE* range,
                              const LineProducerTextSegment** segments, uint32_t* count);

// RC_INVALID_PARAMETER above LINE_PRODUCER_MAX_BYTES_PER_LINE and RC_OUT_OF_MEMORY when the rows cannot
// grow, both with the producer as it was; a listener's failure is returned with the new value in place.
RC LineProducerSetBytesPerLine(LineProducer* producer, uint32_t bytesPerLine);
// RC_OPEN_ICU_CONVERTER for an encoding without converter, the previous one staying in use.
RC LineProducerSetEncoding(LineProducer* producer, const char* encoding);
RC LineProducerSetSubstituteCharacter(LineProducer* producer, char16_t substitute);
// RC_INVALID_PARAMETER for a value outside LINE_NUMBER_FORMAT.
RC LineProducerSetLineNumberFormat(LineProducer* producer, LINE_NUMBER_FORMAT format);
RC LineProducerSetDisplayPrefix(LineProducer* producer, bool displayPrefix);
RC LineProducerSetDisplayOption(LineProducer* producer, bool displayOption);
RC LineProducerSetMarkUndecodable(LineProducer* producer, bool markUndecodable);

// The array observer every producer registers on its array.
RC LineProducerByteArrayChanged(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                                BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range);

// For variants: writes the offset column of a line starting at `start` into the record's first characters.
RC LineProducerWriteOffsetColumn(LineProducer* producer, uint64_t line, BYTEARRAYPOS start,
                                 LineProducerLine* record);
// For variants: fills the text column of a record whose hex column is written, from the line's bytes.
RC LineProducerWriteTextColumn(LineProducer* producer, const LineProducerBytes* bytes,
                               LineProducerLine* record);

#endif
