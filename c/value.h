// Values: the engine's typed scalar, a counted record holding one payload (a number, a string reference or
// bits) with an optional name and description. Expressions store their results in values.
//
// Threads: a value has no lock and is for one thread at a time; only its reference count is atomic
// (c/record.h). A value owns one reference on its name, its description and, as a string, its string.
#ifndef PLENWOOD_VALUE_H
#define PLENWOOD_VALUE_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _TarnString TarnString;
typedef struct _Value Value;

// The type of a value's payload (32-bit).
enum VALUE_TYPE : int32_t {
    VALUE_NONE = 0, // a new value, not set yet
    VALUE_BINARY = 1,
    VALUE_BOOLEAN = 2,
    VALUE_NUMBER_UNSIGNED = 3,
    VALUE_NUMBER_SIGNED = 4,
    VALUE_NUMBER_FLOAT = 5,
    VALUE_STRING = 6,
};

// A value of type VALUE_NONE with one reference, released with ValueDestroy.
RC ValueCreate(Value** value);
// Drops one reference; the last releases the name, the description and the payload, then frees the value.
// When a string cannot be released its code is returned and the value is kept with the caller's reference,
// for a later destroy to finish.
RC ValueDestroy(Value* value);

// Back to VALUE_NONE, the payload released (name and description stay): a value handed out to be filled
// shows whether it was. On failure the value is unchanged.
RC ValueReset(Value* value);

RC ValueQueryType(const Value* value, VALUE_TYPE* type);

// The number setters change the type; a string or the bits held before are released first, and when that
// fails its code is returned with the value unchanged.
RC ValueSetNumberUnsigned(Value* value, uint64_t number);
RC ValueSetNumberSigned(Value* value, int64_t number);
RC ValueSetNumberFloat(Value* value, double number);
// The value takes a reference of its own on the string (which must not be NULL) and releases what it held.
RC ValueSetString(Value* value, TarnString* string);

// The value as a double: a boolean gives 0.0 or 1.0, an unsigned or signed number its nearest double (2^63
// and above stay positive), a float itself. A string's "ISO_8859-1:1987" text is read by C-locale rules as
// the longest leading decimal number (blanks before it, sign, digits, point, exponent; neither "inf", "nan"
// nor hex; beyond the double range an infinity, as strtod); when any text is left the trace says so and the
// number is still the answer, a text without a number gives 0.0. RC_INVALID_CONTEXT for a value without a
// number (none, binary).
RC ValueQueryNumberFloat(const Value* value, double* number);

// The one double -> 64-bit conversion of the engine (truncation toward zero). Returns true when the value
// fitted: unsigned accepts truncations from -2^63 to 2^64-1 (negatives as their two's-complement pattern),
// signed from -2^63 to 2^63-1; NaN never fits. `number` is written only when it fitted.
bool ValueConvertDoubleToUnsigned(double value, uint64_t* number);
bool ValueConvertDoubleToSigned(double value, int64_t* number);

#endif
