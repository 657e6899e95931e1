// Public header, installed for host programs (include/plenwood/c).
// Numbers to bytes and back in a given byte order: integers of 1 to 8 bytes, signed bit fields of up to 64
// bits, and doubles stored as 8 (double), 4 (single) or 2 (half precision) bytes.
//
// The writers take ENDIAN_BIG or ENDIAN_LITTLE and refuse every other order with RC_INVALID_PARAMETER; the
// integer readers take every order other than ENDIAN_BIG as little-endian. Nothing here allocates; every
// byte buffer is the caller's.
#ifndef PLENWOOD_BYTEORDER_H
#define PLENWOOD_BYTEORDER_H

#include "c/rc.h"
#include "c/types.h"

#include <stddef.h>
#include <stdint.h>

// Stores the low size bytes of the value in data. RC_BUFFER_TOO_SMALL for size 0, RC_OUT_OF_RANGE for a size above 8.
RC QueryDataFromUnsignedInt(uint8_t* data, size_t size, uint64_t value, ENDIAN_TYPE order);
// Stores the low size bytes of the value's two's complement in data. RC_BUFFER_TOO_SMALL for size 0, RC_OUT_OF_RANGE for a size above 8.
RC QueryDataFromSignedInt(uint8_t* data, size_t size, int64_t value, ENDIAN_TYPE order);
// Stores the value in data as a double (size 8 or more), a single (4 to 7) or a half (2 or 3), using that
// many leading bytes of data. RC_BUFFER_TOO_SMALL for a size below 2.
RC QueryDataFromDouble(uint8_t* data, size_t size, double value, ENDIAN_TYPE order);

// The unsigned value of size bytes (0 for size 0). RC_INVALID_PARAMETER for a size above 8.
RC QueryUnsignedIntFromData(uint64_t* value, const uint8_t* data, size_t size, ENDIAN_TYPE order);
// The value of size bytes, sign-extended from the top bit of the most significant byte. RC_INVALID_PARAMETER for size 0 and
// for a size above 8.
RC QuerySignedIntFromData(int64_t* value, const uint8_t* data, size_t size, ENDIAN_TYPE order);
// The sign-extended value of a bit field of bitLength bits as prepared by ByteViewAccessBits: big-endian
// fields have their top bitLength mod 8 bits in the low bits of the first byte, the other fields in the low
// bits of the last byte. RC_INVALID_PARAMETER for a length of 0 or above 64.
RC QuerySignedIntFromDataBits(int64_t* value, const uint8_t* data, uint64_t bitLength, ENDIAN_TYPE order);
// The number stored as a double (size 8 or more), a single (4 to 7) or a half (2 or 3), widened to a
// double. RC_BUFFER_TOO_SMALL for a size below 2, RC_INVALID_PARAMETER for an order other than big or little.
RC QueryDoubleFromData(double* value, const uint8_t* data, size_t size, ENDIAN_TYPE order);

#endif
