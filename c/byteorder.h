// Numbers to bytes and back in a given byte order: integers of 1 to 8 bytes, signed bit fields of up to 64
// bits, and doubles stored as 8 (double), 4 (single) or 2 (half precision) bytes.
//
// The writers take ENDIAN_BIG or ENDIAN_LITTLE and refuse every other order with 11; the integer readers
// take every order other than ENDIAN_BIG as little-endian. Nothing here allocates; every byte buffer is
// the caller's.
#ifndef PLENWOOD_BYTEORDER_H
#define PLENWOOD_BYTEORDER_H

#include "c/rc.h"
#include "c/types.h"

#include <stddef.h>
#include <stdint.h>

// Stores the low size bytes of the value in data. 3 for size 0, 2 for a size above 8.
RC QueryDataFromUnsignedInt(uint8_t* data, size_t size, uint64_t value, ENDIAN_TYPE order);
// Stores the low size bytes of the value's two's complement in data. 3 for size 0, 2 for a size above 8.
RC QueryDataFromSignedInt(uint8_t* data, size_t size, int64_t value, ENDIAN_TYPE order);
// Stores the value in data as a double (size 8 or more), a single (4 to 7) or a half (2 or 3), using that
// many leading bytes of data. 3 for a size below 2.
RC QueryDataFromDouble(uint8_t* data, size_t size, double value, ENDIAN_TYPE order);

// The unsigned value of size bytes (0 for size 0). 11 for a size above 8.
RC QueryUnsignedIntFromData(uint64_t* value, const uint8_t* data, size_t size, ENDIAN_TYPE order);
// The value of size bytes, sign-extended from the top bit of the most significant byte. 11 for size 0 and
// for a size above 8.
RC QuerySignedIntFromData(int64_t* value, const uint8_t* data, size_t size, ENDIAN_TYPE order);
// The sign-extended value of a bit field of bitLength bits as prepared by ByteViewAccessBits: big-endian
// fields have their top bitLength mod 8 bits in the low bits of the first byte, the other fields in the low
// bits of the last byte. 11 for a length of 0 or above 64.
RC QuerySignedIntFromDataBits(int64_t* value, const uint8_t* data, uint64_t bitLength, ENDIAN_TYPE order);
// The number stored as a double (size 8 or more), a single (4 to 7) or a half (2 or 3), widened to a
// double. 3 for a size below 2, 11 for an order other than big or little.
RC QueryDoubleFromData(double* value, const uint8_t* data, size_t size, ENDIAN_TYPE order);

#endif
