// Public header, installed for host programs (include/plenwood/c).
// Length data: the length of a structure or an element, a fixed number or an expression over other elements
// that mapping evaluates, with the unit it counts in. Records are embedded in their holders (an element's
// kind data, a structure), not counted; a static empty record stands in where a holder has none.
//
// Threads: a record is for one thread at a time, the holder's. It owns one reference on its text and on its
// expression; copies get an expression of their own, so two records never share one.
#ifndef PLENWOOD_LENGTHDATA_H
#define PLENWOOD_LENGTHDATA_H

#include "c/rc.h"
#include "c/types.h"

#include <stdint.h>

typedef struct _Expression Expression;
typedef struct _LogSrc LogSrc;
typedef struct _TarnString TarnString;

typedef struct _LENGTH_DATA {
    TarnString* expressionText; // kept only while the expression names variables
    int64_t value;              // the fixed length; -1 is everything that remains
    Expression* expression;     // parsed from expressionText, kept with it
    LENGTH_UNIT unit;           // LENGTH_BYTE or LENGTH_BIT
    bool isSet;                 // once a length was set on this record
} LENGTH_DATA;

// All zero and not set; never written.
extern const LENGTH_DATA kLengthDataEmpty;

// Sets the length from an expression text, or from the value when the text is NULL, and marks it set.
// A text is parsed into a new expression over `log` (which logs its errors). When it names variables the
// record keeps a copy of the text and the expression, with value 0; otherwise it is evaluated at once as an
// unsigned number read back signed, a result of 0 meaning -1 unless keepZero, and neither is kept. Without
// a text the value is stored, 0 as -1. LENGTH_UNSPECIFIED keeps the unit. A text that fails to parse or to
// evaluate returns the expression's code with the record as it was; RC_INVALID_PARAMETER for another unit.
RC LengthDataSet(LENGTH_DATA* data, LogSrc* log, int64_t value, const TarnString* text, LENGTH_UNIT unit,
                 bool keepZero);
// Makes the target a copy of the source: value, unit, is-set, a further reference on the text and an
// expression of its own parsed from that text over `log`. On failure the target is as it was.
RC LengthDataCopy(LENGTH_DATA* target, const LENGTH_DATA* source, LogSrc* log);
// -1 or 1 as a's value is smaller or greater (signed); else the difference of the units; else StringCompare
// of the texts (positive when a's sorts first). A NULL record compares as the empty one.
int LengthDataCompare(const LENGTH_DATA* a, const LENGTH_DATA* b);
// Releases the text and the expression, for the holder's teardown. A failure is returned with the part that
// could not go kept, for a later release to finish.
RC LengthDataRelease(LENGTH_DATA* data);

// A length in bits: times 8 unless the unit is LENGTH_BIT; -1 ("everything that remains") stays -1.
// RC_OUT_OF_RANGE, with `bits` untouched, when the product does not fit a signed 64-bit number.
RC LengthDataToBits(int64_t length, LENGTH_UNIT unit, int64_t* bits);
// The same for a length read while mapping: a product beyond the signed 64-bit range stays at its bound, so
// that a length too large for the data is reported as such and never wraps. -1 becomes -8 bytes' worth.
int64_t LengthDataToBitsSaturated(int64_t length, LENGTH_UNIT unit);

#endif
