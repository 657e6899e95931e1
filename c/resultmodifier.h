// Public header, installed for host programs (include/plenwood/c).
// Result modifiers: a counted hook that a structure element holds to change the results mapping produces for
// it. The grammar model only keeps a modifier alive and releases it; the modifier's own state is its data,
// which its operations table destroys with the last reference.
//
// Threads: a modifier has no lock and is for one thread at a time; only its reference count is atomic
// (c/record.h).
#ifndef PLENWOOD_RESULTMODIFIER_H
#define PLENWOOD_RESULTMODIFIER_H

#include "c/rc.h"

typedef struct _ResultModifier ResultModifier;

// What a modifier does with its data. The table is lent and must outlive every modifier made with it.
typedef struct _RESULTMODIFIER_OPERATIONS {
    // Changes one result mapping made for the holding element; for mapping, never called by the model.
    RC (*modify)(void* data, void* result);
    // Frees the data with the last reference (may be NULL); a failure keeps the modifier alive.
    RC (*destroy)(void* data);
} RESULTMODIFIER_OPERATIONS;

// A modifier over the data and the operations (which may be NULL), with one reference.
RC ResultModifierCreate(ResultModifier** modifier, void* data, const RESULTMODIFIER_OPERATIONS* operations);
// One more reference on the same modifier.
RC ResultModifierCreateReference(ResultModifier** out, ResultModifier* modifier);
// Drops one reference; the last calls the destroy operation with the data, then frees the modifier. When
// the destroy operation fails its code is returned and the modifier is kept with the caller's reference, for
// a later release to try again.
RC ResultModifierRelease(ResultModifier* modifier);

#endif
