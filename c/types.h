// Public header, installed for host programs (include/plenwood/c).
// Small value types shared across the engine.
#ifndef PLENWOOD_TYPES_H
#define PLENWOOD_TYPES_H

#include <stdint.h>

typedef enum _ENDIAN_TYPE {
    ENDIAN_UNDEFINED = 0,
    ENDIAN_UNKNOWN = 1,
    ENDIAN_BIG = 2,
    ENDIAN_LITTLE = 3,
    ENDIAN_DYNAMIC = 4, // decided while mapping
} ENDIAN_TYPE;

// Whether a number read from bytes is signed; 0 leaves it to the reader (unsigned, except where a signed
// field is asked for).
typedef enum _SIGNED_TYPE : uint32_t {
    SIGNED_TYPE_NOT_SET = 0,
    SIGNED_TYPE_NO = 1,
    SIGNED_TYPE_YES = 2,
} SIGNED_TYPE;

// The unit a length counts in; LENGTH_UNSPECIFIED is for setters only and keeps the unit set before.
typedef enum _LENGTH_UNIT : uint32_t {
    LENGTH_BYTE = 0,
    LENGTH_BIT = 1,
    LENGTH_UNSPECIFIED = 2,
} LENGTH_UNIT;

// A colour with channels from 0 to 1.
typedef struct _RGBCOLOR {
    float red;
    float green;
    float blue;
} RGBCOLOR;

// How the hex view's offset column shows a line's position.
typedef enum _LINE_NUMBER_FORMAT : uint32_t {
    LINE_NUMBER_FORMAT_HEX = 0,
    LINE_NUMBER_FORMAT_DECIMAL = 1,
    LINE_NUMBER_FORMAT_OCTAL = 2,
    LINE_NUMBER_FORMAT_LINE = 3, // the line's number instead of its first position
} LINE_NUMBER_FORMAT;

// How a number is shown to the user.
typedef enum _NUMBER_DISPLAY_TYPE : uint32_t {
    NUMBER_DISPLAY_NOT_SET = 0,
    NUMBER_DISPLAY_DECIMAL = 1,
    NUMBER_DISPLAY_EXPONENT = 2,
    NUMBER_DISPLAY_HEX = 3,
    NUMBER_DISPLAY_OCTAL = 4,
    NUMBER_DISPLAY_BINARY = 5,
} NUMBER_DISPLAY_TYPE;

// Whether a structure's elements come in the order they are listed or in any order.
typedef enum _ORDER_TYPE : uint32_t {
    ORDER_FIXED = 1,
    ORDER_VARIABLE = 2,
} ORDER_TYPE;

#endif
