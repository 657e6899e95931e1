// Public header, installed for host programs (include/plenwood/c).
// Value writes into a byte array: a byte range replaced by new bytes, and integers or prepared bit strings
// written into bit fields that need not start or end on a byte boundary. Each write is one edit bracket of
// kind BYTEARRAY_CHANGE_VALUE_WRITE holding one delete and one insert of the same range, so observers see
// exactly one bracket per write. The new bytes go to the array's append storage before the bracket opens; a
// write that fails after its delete puts the old pieces back, so the array's bytes stay as they were.
//
// Threads: as for the byte array, on the thread that edits it.
//
// A bit range is a BYTEARRAYRANGE counting bits: bit o is bit 7 - o mod 8 of byte o / 8, that is, bits are
// numbered from the most significant bit of each byte.
#ifndef PLENWOOD_BYTEARRAYWRITE_H
#define PLENWOOD_BYTEARRAYWRITE_H

#include "c/array.h"
#include "c/bytearray.h"
#include "c/rc.h"
#include "c/types.h"

#include <stdint.h>

// Replaces the range by its length's worth of the value's first bytes. RC_INVALID_PARAMETER for a range
// beyond the array or a value shorter than the range.
// The bracket is of kind `change`.
RC ByteArrayReplaceBytes(ByteArray* array, const BYTEARRAYRANGE* range, const GrowArray<uint8_t>* value,
                         BYTEARRAY_CHANGE change = BYTEARRAY_CHANGE_VALUE_WRITE);
// Writes the last bitLength bits of the value's bit string into the bit field; the bits around it in the
// first and last byte keep their values. A field on byte boundaries takes the value's first bytes and is
// written without reading the array. Length 0 changes nothing. RC_INVALID_PARAMETER for a value with fewer
// bits than the field; a field beyond the array is RC_INVALID_PARAMETER on byte boundaries and
// RC_OUT_OF_RANGE otherwise.
RC ByteArrayWriteBits(ByteArray* array, const BYTEARRAYRANGE* bitRange, const GrowArray<uint8_t>* value,
                      BYTEARRAY_CHANGE change = BYTEARRAY_CHANGE_VALUE_WRITE);
// Converts the value to ceil(bit length / 8) bytes in the byte order (big or little) and writes their bit
// string with ByteArrayWriteBits. RC_BUFFER_TOO_SMALL for length 0, RC_OUT_OF_RANGE for more than 64 bits,
// RC_INVALID_PARAMETER for another byte order.
RC ByteArrayWriteSignedInt(ByteArray* array, const BYTEARRAYRANGE* bitRange, int64_t value,
                           ENDIAN_TYPE order);
RC ByteArrayWriteUnsignedInt(ByteArray* array, const BYTEARRAYRANGE* bitRange, uint64_t value,
                             ENDIAN_TYPE order);

#endif
