// What the hex editor core needs of mapping results to colour the bytes they cover. The results subsystem
// supplies an implementation; the core only reads through it.
#ifndef PLENWOOD_SRC_HEXEDITOR_HEXEDITORRESULTS_H
#define PLENWOOD_SRC_HEXEDITOR_HEXEDITORRESULTS_H

#include "c/bytestorage.h"
#include "c/rc.h"
#include "c/types.h"

#include <stdint.h>

// Result types the core draws; other types are skipped.
enum HEX_RESULT_TYPE {
    HEX_RESULT_STRUCTURE_START = 1,
    HEX_RESULT_STRUCTURE_END = 2,
    HEX_RESULT_ELEMENT = 3,
};

// One entry of the results' position index, in bytes. `length` counts every byte the result touches: its
// bits from the start bit, a partly used last byte included.
struct HexEditorResult {
    BYTEARRAYPOS start;
    uint64_t length;
    uint32_t type;
    RGBCOLOR stroke; // a structure's colours for types 1 and 2, the element's for type 3
    RGBCOLOR fill;
    bool hasStroke; // without a stroke colour the range is not outlined
    bool hasFill;   // without a fill colour, or with pure white, it is not filled
};

class HexEditorResults {
public:
    virtual ~HexEditorResults() = default;
    // The index of the entry starting at a byte position, else of the entry before it; found false when no
    // entry starts at or before the position.
    virtual RC queryResultAtPosition(BYTEARRAYPOS position, int32_t* index, bool* found) = 0;
    // The number of entries in the position index.
    virtual RC queryResultCount(int32_t* count) = 0;
    // The entry at an index; 2 for an index out of range.
    virtual RC queryResult(int32_t index, HexEditorResult* result) = 0;
};

#endif
