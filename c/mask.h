// Public header, installed for host programs (include/plenwood/c).
// Masks: a named group of bits of a number element's value, with a description and the fixed values the
// masked bits may take (each a Value with its own name). A counted record.
//
// Threads: a mask has no lock and is for one thread at a time; only its reference count is atomic
// (c/record.h). A mask owns its name (its own copy), one reference on its description and one on each fixed
// value.
#ifndef PLENWOOD_MASK_H
#define PLENWOOD_MASK_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _Mask Mask;
typedef struct _TarnString TarnString;
typedef struct _Value Value;

// Called with the user data when the mask's last reference goes; a failure keeps the mask alive.
typedef RC (*FNMASK_RELEASE_USERDATA)(void* userData);

// An empty mask with one reference, released with MaskDestroy. RC_OUT_OF_MEMORY when it cannot be made.
RC MaskCreate(Mask** mask);
// A new mask (one reference) with a copy of the source's name, a further reference on its description, its
// bit mask and a copy of each fixed value in order; no user data. Nothing is handed out on failure.
RC MaskCopy(Mask** mask, const Mask* source);
// One more reference on the same mask.
RC MaskCreateReference(Mask** out, Mask* mask);
// Drops one reference; the last releases the description and the name, calls the user data's release
// function, releases the fixed values in order and frees the mask. A failure of any step is returned and
// the mask is kept with the caller's reference, for a later destroy to finish what is left.
RC MaskDestroy(Mask* mask);
// MaskDestroy under the name the arrays of masks release their items with.
RC MaskDestroyArrayItem(Mask* mask);
// Installs user data and the function that releases it with the mask (both may be NULL).
RC MaskSetUserData(Mask* mask, void* userData, FNMASK_RELEASE_USERDATA release);

// The name and description, lent (NULL when there is none).
RC MaskQueryName(const Mask* mask, TarnString** name);
RC MaskQueryDescription(const Mask* mask, TarnString** description);
// Keeps a copy of the new name (NULL clears); the mask's own name may be handed back.
RC MaskSetName(Mask* mask, const TarnString* name);
// Keeps a reference of its own on the new description (NULL clears), taken before the old one goes.
RC MaskSetDescription(Mask* mask, TarnString* description);

RC MaskQueryValue(const Mask* mask, uint64_t* value);
RC MaskSetValue(Mask* mask, uint64_t value);

// Appends a fixed value; the mask takes over the caller's reference. On failure the caller keeps it.
RC MaskAddFixedValue(Mask* mask, Value* value);
RC MaskQueryFixedValueCount(const Mask* mask, int32_t* count);
// The fixed value at index 0..count - 1, lent; RC_OUT_OF_RANGE for any other index.
RC MaskQueryFixedValueByIndex(const Mask* mask, int32_t index, Value** value);
// Sets the bit size of every fixed value in order (ValueSetBitSize); the first failure is returned.
RC MaskSetBitSize(Mask* mask, uint32_t bits);

// 0 when equal, else the first difference, in this order:
// - descriptions, only when a has one: 1 when b has none, else StringCompare (positive when a's sorts
//   first);
// - names by StringCompare, a missing name sorting first;
// - the bit masks as unsigned 64-bit numbers: -1, 1;
// - when a has no fixed values: 0;
// - the count of a's fixed values minus b's;
// - the fixed values pairwise by ValueCompare.
// A NULL mask sorts before every mask.
int MaskCompare(const Mask* a, const Mask* b);

#endif
