// Public header, installed for host programs (include/plenwood/c).
// Values: the engine's typed scalar, a counted record holding one payload (a number, a boolean, a string
// reference or bits) with an optional name and description. Expressions store their results in values;
// elements keep their minimum, maximum and fixed values in them; mapping hands them out.
//
// Threads: a value has no lock and is for one thread at a time; only its reference count is atomic
// (c/record.h). A value owns one reference on its name, its description and, as a string, its string.
//
// Every setter that changes the payload releases what the value held before (a string, the bits), and does
// so only once the new payload is in hand: a failing setter leaves the value as it was.
#ifndef PLENWOOD_VALUE_H
#define PLENWOOD_VALUE_H

#include "c/bytearray.h"
#include "c/rc.h"
#include "c/types.h"

#include <stddef.h>
#include <stdint.h>

typedef struct _StringFactory StringFactory;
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

// The longest text ValueFormatNumber writes, NUL included: "%f" of -DBL_MAX is 317 characters.
enum { VALUE_NUMBER_TEXT_SIZE = 320 };

// Called with the user data when the value's last reference goes; a failure keeps the value alive.
typedef RC (*FNVALUE_RELEASE_USERDATA)(void* userData);

// A value of type VALUE_NONE with one reference, released with ValueDestroy.
RC ValueCreate(Value** value);
// A new value (one reference) holding a copy of the source (ValueCopy); nothing is handed out on failure.
RC ValueCreateCopy(Value** value, const Value* source);
// Copies name and description (each only when the source has one) and the payload: bits as whole bytes
// (a 12-bit value becomes 16 bits), a string as a new string of the same text, numbers with their bit size
// (a float without). A source of VALUE_NONE copies no payload and leaves the target's type.
RC ValueCopy(Value* target, const Value* source);
// One more reference on the same value.
RC ValueCreateReference(Value** out, Value* value);
// Drops one reference; the last releases the name, the description and the payload, then calls the user
// data's release function, then frees the value. A failure of any step is returned and the value is kept
// with the caller's reference, for a later destroy to finish.
RC ValueDestroy(Value* value);
// ValueDestroy under the name the arrays of values release their items with.
RC ValueDestroyArrayItem(Value* value);
// Installs user data and the function that releases it with the value (both may be NULL).
RC ValueSetUserData(Value* value, void* userData, FNVALUE_RELEASE_USERDATA release);

// Back to VALUE_NONE, the payload released (name and description stay): a value handed out to be filled
// shows whether it was. On failure the value is unchanged.
RC ValueReset(Value* value);
// Releases the payload (the bits, the string) and keeps the type: a cleared binary value is empty, a
// cleared string value has no string.
RC ValueClear(Value* value);

RC ValueQueryType(const Value* value, VALUE_TYPE* type);
// The name and description, lent (NULL when there is none).
RC ValueQueryName(const Value* value, TarnString** name);
RC ValueQueryDescription(const Value* value, TarnString** description);
// Keep a reference of their own on the new text (NULL clears) and release the old one.
RC ValueSetName(Value* value, TarnString* name);
RC ValueSetDescription(Value* value, TarnString* description);

// A small value, one that a holder may keep as 64 bits instead of a record: a boolean or number without
// name, description or user data. *small tells whether it is one; when it is, its type, its payload (a
// float's bit pattern, a boolean's 0 or 1, an integer's 64 bits) and its bit size.
RC ValueQuerySmallPayload(const Value* value, VALUE_TYPE* type, uint64_t* payload, uint32_t* bitSize,
                          bool* small);
// Makes the value the small one ValueQuerySmallPayload described; RC_INVALID_PARAMETER for another type.
RC ValueSetSmallPayload(Value* value, VALUE_TYPE type, uint64_t payload, uint32_t bitSize);
// ValueCopy into the target from the small value ValueQuerySmallPayload described, without making it.
RC ValueCopySmallPayload(Value* target, VALUE_TYPE type, uint64_t payload, uint32_t bitSize);
// A binary value's bytes, lent, and their count. RC_INVALID_PARAMETER for any other type.
RC ValueQueryBytes(const Value* value, const uint8_t** data, uint64_t* byteLength);
// Bytes the value takes: its record, its extra part, its bits and the strings it holds.
RC ValueQueryMemoryUsage(const Value* value, uint64_t* bytes);
// A binary value's count of significant bits. RC_INVALID_PARAMETER for any other type.
RC ValueQueryBitLength(const Value* value, uint64_t* bitLength);
// A string value's string, lent (NULL after ValueClear). RC_INVALID_PARAMETER for any other type.
RC ValueQueryString(const Value* value, TarnString** string);

// Readings of a boolean, number or string value as another kind; RC_INVALID_CONTEXT for none and binary.
// - boolean: numbers are true when not 0 (a float's -0.0 is false, NaN true), strings by their number;
// - unsigned and signed: a float is truncated toward zero, saturating where it does not fit (NaN 0;
//   unsigned: 2^64 and above all ones, below -2^63 0x8000000000000000, negatives in between as their
//   two's-complement pattern; signed: INT64_MAX, INT64_MIN); unsigned and signed numbers keep their 64
//   bits; a string is read as its leading decimal integer (blanks before it, a sign), saturating: digits
//   beyond INT64_MAX read as unsigned up to 2^64-1 for the unsigned reading, INT64_MAX for the signed one;
// - float: a boolean gives 0.0 or 1.0, an integer its nearest double (2^63 and above stay positive), a
//   string its leading decimal number (sign, digits, point, exponent; neither "inf", "nan" nor hex).
// Strings are read from their "ISO_8859-1:1987" text by C-locale rules; when text is left over after the
// number the trace says so and the number is still the answer; a text without a number gives 0.
RC ValueQueryBoolean(const Value* value, bool* boolean);
RC ValueQueryNumberUnsigned(const Value* value, uint64_t* number);
RC ValueQueryNumberSigned(const Value* value, int64_t* number);
RC ValueQueryNumberFloat(const Value* value, double* number);

RC ValueSetNumberUnsigned(Value* value, uint64_t number);
RC ValueSetNumberSigned(Value* value, int64_t number);
RC ValueSetNumberFloat(Value* value, double number);
RC ValueSetBoolean(Value* value, bool boolean);
// The value takes a reference of its own on the string (which must not be NULL).
RC ValueSetString(Value* value, TarnString* string);
// The value takes over the caller's reference on the string (which must not be NULL).
RC ValueSetStringRef(Value* value, TarnString* string);
// A string value of text in the default code page (length > 0 bytes, copied) whose string is made, with
// the factory (NULL: the default; the value holds a reference), only when it is first asked for.
RC ValueSetPendingText(Value* value, StringFactory* factory, const uint8_t* text, uint64_t length);
// The width of a number's binary text, 0..64; RC_INVALID_PARAMETER above.
RC ValueSetBitSize(Value* value, uint32_t bits);

// A binary value of the bitLength bits that start bitOffset bits into data (bits counted from the top bit
// of each byte), left-aligned in ceil(bitLength / 8) bytes with the spare low bits cleared. Only the bytes
// the field covers are read. RC_INVALID_PARAMETER when data is missing for a field, when offset and length
// overflow, or for more bits than a value holds (2^32 - 1 bytes).
RC ValueSetBinaryBits(Value* value, const uint8_t* data, uint64_t bitLength, uint64_t bitOffset);
// A number read from bytes as ByteViewAccessBits prepares a bit field (c/byteorder.h): a float from 2, 4
// or 8 bytes; a signed bit field (SIGNED_TYPE_YES) of up to 64 bits; else an unsigned one. A bit length
// that is not a multiple of 8 reads ceil(bitLength / 8) bytes, of which only the field's bits count.
// RC_INVALID_PARAMETER for length 0; a reader's code (such as RC_INVALID_PARAMETER for more than 8 integer
// bytes) with the value unchanged.
RC ValueSetFromBytes(Value* value, const uint8_t* data, uint64_t bitLength, bool isFloat, ENDIAN_TYPE order,
                     SIGNED_TYPE isSigned);
RC ValueSetFromWholeBytes(Value* value, const uint8_t* data, uint64_t byteCount, bool isFloat,
                          ENDIAN_TYPE order, SIGNED_TYPE isSigned);

// A number's text in the display form, in the "C" locale. Integers: "%llu"/"%lld" (not set, decimal),
// "0x%llX" (hex), octal digits and "o" (octal), binary digits of the bit size (binary); they have no
// exponent form. Floats: "%f" (not set, decimal, octal, binary), "%e" (exponent), "%a" (hex); a non-zero
// float strictly between -1e-5 and 1e-5 is always "%e". RC_INVALID_PARAMETER for a display with no form
// for the type; RC_BUFFER_TOO_SMALL, the buffer untouched, when the text and its NUL do not fit
// (VALUE_NUMBER_TEXT_SIZE always does). Values that are not numbers give RC_SUCCESS and leave the buffer
// untouched.
RC ValueFormatNumber(const Value* value, char* buffer, size_t size, NUMBER_DISPLAY_TYPE display);
// Appends the text of a binary value (two upper-case hex digits per byte), a boolean ("true", "false") or
// a number (ValueFormatNumber) to the target; a string value sets the target to its text (a cleared one
// leaves it alone); a value of VALUE_NONE leaves it alone with a trace line.
RC ValueQueryStringRepresentation(const Value* value, TarnString* target, NUMBER_DISPLAY_TYPE display);

// Negative, 0 or positive as a orders before, with or after b:
// - the same type: binary by byte length, then by bytes; booleans, unsigned, signed and float numbers by
//   number (NaN against anything is 0); strings by their UTF-8 bytes, a proper prefix first, a cleared
//   string before every other;
// - unsigned against signed: their 64-bit patterns as unsigned numbers (signed -1 ranks above unsigned 1);
// - an integer against a float: as doubles;
// - any other pair: by type code.
int ValueCompare(const Value* a, const Value* b);

// A number in byteCount bytes of the order (big or little): a float as ValueSetFromBytes reads it back,
// an integer as its low bytes. RC_INVALID_PARAMETER for other types and orders.
RC ValueWriteToBytes(const Value* value, uint8_t* buffer, size_t byteCount, ENDIAN_TYPE order);
// Writes the value into the bit range {start bit, bit length} of the array as one edit: a range on byte
// boundaries is replaced by the value's bytes (a binary value's first bytes, zeros after them; a number in
// the order), any other range gets the value's bits (a binary value's first bitLength bits; a number's low
// ones). Length 0 changes nothing. RC_INVALID_PARAMETER for a range beyond the array (checked before
// anything is allocated); a failing write leaves the array's bytes as they were.
// The edit is of kind `change`.
RC ValueWriteToByteArray(const Value* value, ByteArray* array, const BYTEARRAYRANGE* bitRange,
                         ENDIAN_TYPE order, BYTEARRAY_CHANGE change = BYTEARRAY_CHANGE_VALUE_WRITE);

// The one double -> 64-bit conversion of the engine (truncation toward zero). Returns true when the value
// fitted: unsigned accepts truncations from -2^63 to 2^64-1 (negatives as their two's-complement pattern),
// signed from -2^63 to 2^63-1; NaN never fits. `number` is written only when it fitted.
bool ValueConvertDoubleToUnsigned(double value, uint64_t* number);
bool ValueConvertDoubleToSigned(double value, int64_t* number);

#endif
