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

// A colour with channels from 0 to 1.
typedef struct _RGBCOLOR {
    float red;
    float green;
    float blue;
} RGBCOLOR;

#endif
