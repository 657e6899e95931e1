/*
 * Keeps a bit mask with its name, description, user data and fixed values in one reference-counted
 * record. Setters replace what the record holds, and queries lend pointers out of it without
 * adding a reference. Destroying goes through the record's count, and the last reference runs a
 * teardown that can stop at a failing step and be taken up again by a later destroy. Copying
 * builds a second, independent record under a holder, so that a failure half way releases what was
 * built. Comparing walks the fields in a fixed order and stops at the first that decides.
 */
#include "c/mask.h"

#include "c/array.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/record.h"
#include "c/strutil.h"
#include "c/value.h"

ENGINE_SOURCE("c/mask");

struct _Mask {
    RecordHeader header;
    TarnString* description; // a shared reference
    TarnString* name;        // the mask's own copy
    // The bits this mask selects, compared as an unsigned number by MaskCompare.
    uint64_t value;
    // Never looked into here; it is only handed to releaseUserData.
    void* userData;
    // Null means that teardown makes no call and leaves userData alone.
    FNMASK_RELEASE_USERDATA releaseUserData;
    GrowArray<Value*> fixedValues; // one reference each
};

// Writes *mask only once the record exists, so the caller's pointer is unchanged when memory runs
// out.
RC MaskCreate(Mask** mask)
{
    RC_REQUIRE(mask != nullptr);
    Mask* created = RecordCreate<Mask>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *mask = created;
    return RC_SUCCESS;
}

// Releases the fixed values from the first on. A value that cannot go stays first in the array with the
// ones after it, so a later teardown goes on from there and releases none twice.
static RC releaseFixedValues(Mask* mask)
{
    GrowArray<Value*>& values = mask->fixedValues;
    for (uint32_t i = 0; i < values.count; i++) {
        // Each slot stands for one reference, so a value that sits in two slots is released twice
        // and must have been added with two references.
        const RC rc = ValueDestroyArrayItem(values[i]);
        if (rc != RC_SUCCESS) {
            // Takes out the i values already released, which moves the failing one to the front.
            // With five values and a failure at index 2, values 0 and 1 leave the array and 2, 3
            // and 4 stay.
            values.removeAt(0, i);
            return RC_FAIL(rc);
        }
    }
    // The array's own storage goes only after its last value has been released.
    values.release();
    return RC_SUCCESS;
}

// Runs when the last reference is dropped. Any failing step returns before RecordFree, so the
// record stays valid, and each step has to leave its field in a state that a second run can start
// from.
static RC teardown(Mask* mask)
{
    RC_TRY_RELEASE(StringDestroy, mask->description);
    RC_TRY_RELEASE(StringDestroy, mask->name);
    // The fields are cleared only after the release function succeeds. If it fails, both stay for
    // the next attempt; if it succeeds and a fixed value then fails, the next attempt does not
    // call it a second time.
    if (mask->releaseUserData != nullptr) {
        RC_TRY(mask->releaseUserData(mask->userData));
        mask->releaseUserData = nullptr;
        mask->userData = nullptr;
    }
    RC_TRY(releaseFixedValues(mask));
    // Must come last, since every step above still reads the mask's fields.
    RecordFree(mask);
    return RC_SUCCESS;
}

RC MaskDestroy(Mask* mask)
{
    RC_REQUIRE(mask != nullptr);
    // The count decides whether teardown runs: the lambda is handed over for the case that this
    // was the last reference, and its failure comes back through RC_TRY.
    RC_TRY(RecordRelease(mask, [mask]() { return teardown(mask); }));
    return RC_SUCCESS;
}

// Adds nothing to MaskDestroy, so a null item is refused here as well.
RC MaskDestroyArrayItem(Mask* mask)
{
    RC_TRY(MaskDestroy(mask));
    return RC_SUCCESS;
}

// The result shares only the description with its source. Name and fixed values are copies, so
// changing those of one mask does not change the other.
RC MaskCopy(Mask** mask, const Mask* source)
{
    RC_REQUIRE(mask != nullptr && source != nullptr);
    Mask* created = nullptr;
    RC_TRY(MaskCreate(&created));
    // From here the holder owns the new mask, so each early return below releases it with whatever
    // it has gathered so far. The caller's pointer is written only when the holder lets go at the
    // end.
    MaskHolder held(created);
    // A missing name or description is skipped, and the new mask then has none either.
    if (source->name != nullptr)
        RC_TRY(StringCreateCopy(&created->name, source->name));
    if (source->description != nullptr)
        RC_TRY(StringRetain(&created->description, source->description));
    created->value = source->value;
    // Reserving before the first copy matters for ownership: a copied value belongs to nobody
    // until it is appended, so an append that failed would leave it without an owner.
    RC_TRY(created->fixedValues.reserve(source->fixedValues.count));
    for (uint32_t i = 0; i < source->fixedValues.count; i++) {
        Value* copy = nullptr;
        RC_TRY(ValueCreateCopy(&copy, source->fixedValues[i]));
        RC_TRY(created->fixedValues.append(copy)); // room was reserved: cannot fail
    }
    *mask = held.release();
    return RC_SUCCESS;
}

// Hands back the same pointer rather than a new record, so a change made through one reference is
// seen through the others. Each reference needs its own MaskDestroy.
RC MaskCreateReference(Mask** out, Mask* mask)
{
    RC_REQUIRE(out != nullptr && mask != nullptr);
    RecordRetain(mask);
    *out = mask;
    return RC_SUCCESS;
}

// Overwrites both fields without calling a release function installed earlier, so a caller that
// replaces user data has to deal with the old data itself.
RC MaskSetUserData(Mask* mask, void* userData, FNMASK_RELEASE_USERDATA release)
{
    RC_REQUIRE(mask != nullptr);
    mask->userData = userData;
    mask->releaseUserData = release;
    return RC_SUCCESS;
}

// The pointer is lent without a further reference, so it must not be released by the caller, and
// it holds only until the name is replaced or the mask goes.
RC MaskQueryName(const Mask* mask, TarnString** name)
{
    RC_REQUIRE(mask != nullptr && name != nullptr);
    *name = mask->name;
    return RC_SUCCESS;
}

// Lent like the name; a caller that wants to keep the description beyond the mask's life takes its
// own reference.
RC MaskQueryDescription(const Mask* mask, TarnString** description)
{
    RC_REQUIRE(mask != nullptr && description != nullptr);
    *description = mask->description;
    return RC_SUCCESS;
}

RC MaskSetName(Mask* mask, const TarnString* name)
{
    RC_REQUIRE(mask != nullptr);
    RC_TRY(StringHoldCopy(&mask->name, name));
    return RC_SUCCESS;
}

RC MaskSetDescription(Mask* mask, TarnString* description)
{
    RC_REQUIRE(mask != nullptr);
    RC_TRY(StringHoldReference(&mask->description, description));
    return RC_SUCCESS;
}

RC MaskQueryValue(const Mask* mask, uint64_t* value)
{
    RC_REQUIRE(mask != nullptr && value != nullptr);
    *value = mask->value;
    return RC_SUCCESS;
}

RC MaskSetValue(Mask* mask, uint64_t value)
{
    RC_REQUIRE(mask != nullptr);
    mask->value = value;
    return RC_SUCCESS;
}

// Stores the pointer as it is and takes no reference, which is how the caller's reference passes
// to the mask. After a success the caller must not release it; after a failure it still must.
RC MaskAddFixedValue(Mask* mask, Value* value)
{
    RC_REQUIRE(mask != nullptr && value != nullptr);
    // Counts and indexes are 32-bit signed to the callers.
    if (mask->fixedValues.count >= static_cast<uint32_t>(INT32_MAX))
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(mask->fixedValues.append(value));
    return RC_SUCCESS;
}

// The cast cannot overflow, because MaskAddFixedValue refuses to go beyond INT32_MAX values.
RC MaskQueryFixedValueCount(const Mask* mask, int32_t* count)
{
    RC_REQUIRE(mask != nullptr && count != nullptr);
    *count = static_cast<int32_t>(mask->fixedValues.count);
    return RC_SUCCESS;
}

RC MaskQueryFixedValueByIndex(const Mask* mask, int32_t index, Value** value)
{
    RC_REQUIRE(mask != nullptr && value != nullptr);
    // With three values the indexes 0 to 2 pass. An empty mask refuses every index.
    if (index < 0 || static_cast<uint32_t>(index) >= mask->fixedValues.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *value = mask->fixedValues[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

// Stops at the first value that refuses the size. The values before it keep the new size, as
// nothing is rolled back.
RC MaskSetBitSize(Mask* mask, uint32_t bits)
{
    RC_REQUIRE(mask != nullptr);
    for (Value* value : mask->fixedValues)
        RC_TRY(ValueSetBitSize(value, bits));
    return RC_SUCCESS;
}

int MaskCompare(const Mask* a, const Mask* b)
{
    // Two null masks are equal and give 0; a null a alone gives -1, a null b alone gives 1. Past
    // this point both can be read.
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : a == nullptr ? -1 : 1;
    // Only a description on a brings descriptions into play. When a has none, one on b is ignored
    // and the names decide.
    if (a->description != nullptr) {
        if (b->description == nullptr)
            return 1;
        const int description = StringCompare(a->description, b->description);
        if (description != 0)
            return description;
    }
    const int name = StringCompare(a->name, b->name);
    if (name != 0)
        return name;
    // Compared rather than subtracted, as the difference of two 64-bit values need not fit in an
    // int.
    if (a->value != b->value)
        return a->value < b->value ? -1 : 1;
    // An a without fixed values matches any b that agreed so far, however many values b has.
    if (a->fixedValues.count == 0)
        return 0;
    // Both counts are at most INT32_MAX, so the difference fits in an int: 2 against 5 gives -3.
    if (a->fixedValues.count != b->fixedValues.count)
        return static_cast<int>(a->fixedValues.count) - static_cast<int>(b->fixedValues.count);
    // The counts are equal here, so one index is valid in both arrays. The order of the values
    // matters: the same values in another order compare as different.
    for (uint32_t i = 0; i < a->fixedValues.count; i++) {
        const int value = ValueCompare(a->fixedValues[i], b->fixedValues[i]);
        if (value != 0)
            return value;
    }
    return 0;
}
