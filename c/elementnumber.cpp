/*
 * Implements number elements of a grammar: their stored properties, copying, comparison,
 * conversion from other kinds, and reading bits into a Value. The queries search the element's
 * chain for the nearest number that has the property itself; signedness and byte order then fall
 * back to the enclosing structure's defaults. The setters first fetch the element's own data and
 * then store through a shared path that records the change. Mapping has two entries, one resolving
 * properties from the element and one taking them from a prepared plan. Both lead to mapNumber,
 * which settles the bit count before reading, though the planned entry first tries a direct read
 * of whole bytes.
 */
#include "c/elementnumber.h"

#include "c/byteview.h"
#include "c/error.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/mask.h"
#include "c/mem.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twexpeval.h"

#include <new>

ENGINE_SOURCE("c/elementnumber");

// The entries match the descriptor's fields by position, so a field added or moved there needs the
// same change here.
const ElementKindDescriptor ElementKindNumber = {
    ELEMENT_NUMBER,
    StructureElementNumberInit,
    StructureElementNumberDestroy,
    StructureElementNumberCopy,
    StructureElementNumberCompare,
    StructureElementNumberConvert,
    StructureElementNumberIsEditable,
    StructureElementNumberMap,
};

using MaskArray = GrowArray<Mask*>;

// ---- Helpers ----

// The element's number data, NULL for no element or one of another kind.
static NumberKindData* numberOf(StructureElement* element)
{
    ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_NUMBER);
    return data != nullptr ? &data->number : nullptr;
}

// The number data a setter changes: RC_INVALID_PARAMETER for no element, RC_INVALID_CONTEXT for another kind.
static RC numberToChange(StructureElement* element, NumberKindData** number)
{
    RC_TRY(StructureElementKindBlockToChange(element, ELEMENT_NUMBER, &ElementKindData::number, number));
    return RC_SUCCESS;
}

// The enumerated properties: a first value over a stored 0 is stored without notice, as the grammar
// reader fills a new element.
template <typename T>
static RC setEnumerated(StructureElement* element, NumberKindData* number, T NumberKindData::*field,
                        bool NumberKindData::*isSet, T value, uint32_t change)
{
    // Equality alone is not enough to stop: with the flag unset, storing the value already held
    // still has to set isSet, which is what turns an inherited property into an own one.
    if (number->*isSet && number->*field == value)
        return RC_SUCCESS;
    // Value and flag are written together on both paths below, because the queries look at the
    // flag and would pass over a value stored without it.
    auto store = [&] {
        number->*field = value;
        number->*isSet = true;
    };
    if (number->*field == 0) {
        store();
        // This path does not go through StructureElementChangeKindData, so the grammar change is
        // counted explicitly.
        StructureElementCountGrammarChange();
        return RC_SUCCESS;
    }
    RC_TRY(StructureElementChangeKindData(element, change, store));
    return RC_SUCCESS;
}

// Whether a property is taken from elsewhere: 11 for no element; an element of another kind takes nothing.
template <typename Own>
static RC answerInherited(StructureElement* element, bool* inherited, bool needsParent, Own own)
{
    RC_REQUIRE(element != nullptr && inherited != nullptr);
    // With needsParent, a number that lacks the property but has no number parent answers false,
    // as there is nothing to take it from. Without needsParent, the missing property alone gives
    // true. Display and value expression ask for the parent; signedness, byte order and alignment
    // do not.
    const NumberKindData* number = numberOf(element);
    *inherited = number != nullptr && !own(*number) &&
                 (!needsParent || StructureElementKindParent(element, ELEMENT_NUMBER) != nullptr);
    return RC_SUCCESS;
}

// The nearest number element up the chain whose data answers; NULL when none does.
template <typename Own> static const NumberKindData* findNumber(StructureElement* element, Own own)
{
    // The pointer returned leads into the found element's own data and is not a copy, so read it
    // before that element is changed or destroyed.
    StructureElement* found = StructureElementKindFind(
        element, ELEMENT_NUMBER, [&](const ElementKindData& data) { return own(data.number); });
    return found != nullptr ? &StructureElementQueryKindData(found)->number : nullptr;
}

// The structure enclosing the last number element of the chain, whose defaults end the chain.
static Structure* structureEndingTheChain(StructureElement* element)
{
    // The defaults come from the structure around the last element of the chain, which need not be
    // the structure around the element asked about. Without a last element the result is null, and
    // the callers use their built-in fallback.
    StructureElement* last = StructureElementKindLast(element, ELEMENT_NUMBER);
    Structure* structure = nullptr;
    if (last != nullptr)
        StructureElementQueryEnclosingStructure(last, &structure);
    return structure;
}

// The limits of a number: 1..64 bits or 1..8 bytes; floats are 16, 32 or 64 bits (2, 4 or 8 bytes) wide.
static int64_t normalisedLength(int64_t value, LENGTH_UNIT unit, bool isFloat)
{
    // A unit other than bits is limited as if it were bytes.
    const bool bits = unit == LENGTH_BIT;
    const int64_t limit = bits ? 64 : 8;
    if (value < 1)
        return 1;
    if (value > limit)
        return limit;
    if (!isFloat)
        return value;
    const int64_t half = bits ? 16 : 2;
    const int64_t single = bits ? 32 : 4;
    // Float widths round up to the next one that exists: 20 bits become 32, 33 bits become 64, and
    // 3 bytes become 4.
    return value <= half ? half : (value <= single ? single : limit);
}

// The own length in bits for the masks. A length outside a number's 1..64 bits (-1, or one set through the
// common setter) is read as 64 bits, so the masks are sized as the value will be.
static uint32_t maskBitsOf(const LENGTH_DATA& length)
{
    // The range is tested in the length's own unit before multiplying, so the product cannot pass
    // 64: 3 bytes give 24, 12 bits give 12, and 9 bytes give 64.
    const bool bytes = length.unit == LENGTH_BYTE;
    if (length.value < 1 || length.value > (bytes ? 8 : 64))
        return 64;
    return static_cast<uint32_t>(bytes ? length.value * 8 : length.value);
}

// Resizes only the masks this number holds itself; inherited ones are left alone. It stops at the
// first mask that fails, with those before it already at the new size.
static RC adjustMasks(NumberKindData* number, uint32_t bits)
{
    if (number->masks == nullptr)
        return RC_SUCCESS;
    for (Mask* mask : *number->masks)
        RC_TRY(MaskSetBitSize(mask, bits));
    return RC_SUCCESS;
}

// The array is constructed in memory from MemAlloc, so plain delete must not be used on it;
// releaseMasks is its counterpart. The output is written only on success.
static RC createMaskArray(MaskArray** masks)
{
    void* memory = MemAlloc(sizeof(MaskArray));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *masks = new (memory) MaskArray();
    return RC_SUCCESS;
}

// Lets go of every mask, then the array. A mask that fails to go stays listed with those before it, for a
// later release to finish.
static RC releaseMasks(MaskArray** slot)
{
    MaskArray* masks = *slot;
    if (masks == nullptr)
        return RC_SUCCESS;
    while (masks->count > 0) {
        RC_TRY(MaskDestroy((*masks)[masks->count - 1]));
        // Lowered only once the mask is gone, so the array never lists a destroyed mask and a
        // repeated call goes on where this one stopped.
        masks->count--;
    }
    // Placement new leaves the destructor to be called by hand, and it must run before the memory
    // is given back.
    masks->~MaskArray();
    MemFree(masks);
    *slot = nullptr;
    return RC_SUCCESS;
}

namespace {
// Lets a unique_ptr own a mask array during a copy. A deleter cannot return an RC, so a failed
// release is reported instead of passed on.
struct ReleaseMaskArray {
    void operator()(MaskArray* masks) const
    {
        if (releaseMasks(&masks) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "masks", "releaseMasks");
    }
};
using MaskArrayHolder = std::unique_ptr<MaskArray, ReleaseMaskArray>;
} // namespace

// Room for one more mask: the count + 1 + 256 places a full array grows to.
static RC makeRoomForMask(NumberKindData* number)
{
    if (number->masks == nullptr)
        RC_TRY(createMaskArray(&number->masks));
    MaskArray* masks = number->masks;
    if (masks->count < masks->capacity)
        return RC_SUCCESS;
    // An array without storage asks for a whole growth step at once, one with storage only for one
    // place beyond its count.
    const uint64_t needed = masks->data == nullptr ? 1 + ARRAY_GROWTH_STEP : masks->count + 1;
    RC_TRY(masks->reserve(needed));
    return RC_SUCCESS;
}

// A missing array counts as empty, so code that has seen a count above 0 may index the masks
// without a null test of its own.
static uint32_t maskCountOf(const NumberKindData& number)
{
    return number.masks != nullptr ? number.masks->count : 0;
}

// Compares instead of subtracting, so distant values cannot overflow into the wrong sign.
// Enumerations and unsigned counts are widened to int64_t on the way in.
static int signOf(int64_t a, int64_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// ---- Kind operations ----

RC StructureElementNumberInit(ElementKindData* data, StructureElement* element, bool defaults)
{
    RC_REQUIRE(data != nullptr);
    NumberKindData& number = data->number;
    // The starting length of 1 byte is stored with isSet left false, so it does not count as a
    // length the element was given. A length already marked as set, as
    // StructureElementNumberConvert marks one it carries over, is kept.
    if (!number.length.isSet) {
        number.length.value = 1;
        number.length.unit = LENGTH_BYTE;
    }
    if (!defaults)
        return RC_SUCCESS;
    // The setters below find the data through the element. If the element held another block, they
    // would change that one and leave this one without its defaults.
    RC_REQUIRE(StructureElementQueryKindData(element) == data);
    RC_TRY(StructureElementNumberSetType(element, NUMBER_INTEGER));
    RC_TRY(StructureElementNumberSetDisplay(element, NUMBER_DISPLAY_DECIMAL));
    RC_TRY(StructureElementSetLength(element, 1, nullptr, LENGTH_BYTE));
    // Has to follow the length, since the mask size is derived from it: 1 byte gives masks of 8
    // bits.
    RC_TRY(adjustMasks(&number, maskBitsOf(number.length)));
    return RC_SUCCESS;
}

// The first failure ends the call with the remaining parts still held. Masks already released are
// no longer listed, so a later call does not destroy them twice.
RC StructureElementNumberDestroy(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    NumberKindData& number = data->number;
    RC_TRY(releaseMasks(&number.masks));
    RC_TRY_RELEASE(ExpressionDestroy, number.valueExpression);
    RC_TRY(LengthDataRelease(&number.length));
    return RC_SUCCESS;
}

RC StructureElementNumberCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (target == source)
        return RC_SUCCESS;
    const NumberKindData& from = source->number;
    NumberKindData& to = target->number;
    // Copies made first, so that a failure leaves the target as it was.
    MaskArrayHolder copies;
    const uint32_t count = maskCountOf(from);
    if (count > 0) {
        MaskArray* made = nullptr;
        RC_TRY(createMaskArray(&made));
        // The holder takes the array before anything is put in it, so if reserve or a later
        // MaskCopy fails, the copies made so far are released on return.
        copies.reset(made);
        RC_TRY(made->reserve(count));
        for (uint32_t i = 0; i < count; i++) {
            Mask* copy = nullptr;
            RC_TRY(MaskCopy(&copy, (*from.masks)[i]));
            made->append(copy); // reserved: cannot fail
        }
    }
    // The last call that can stop the copy. It comes after the masks have been duplicated, and
    // plain assignments follow it.
    RC_TRY(LengthDataCopy(&to.length, &from.length, nullptr));
    to.signedType = from.signedType;
    to.signedIsSet = from.signedIsSet;
    to.endianness = from.endianness;
    to.endiannessIsSet = from.endiannessIsSet;
    to.display = from.display;
    to.displayIsSet = from.displayIsSet;
    to.type = from.type;
    to.typeIsSet = from.typeIsSet;
    // The old masks are released only after the new ones are in place. The copy has succeeded by
    // then, so a failed release is reported and does not turn the result into an error.
    MaskArray* old = to.masks;
    to.masks = copies.release();
    if (releaseMasks(&old) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "masks", "releaseMasks");
    return RC_SUCCESS;
}

// Only properties set on the first side are compared, and the first difference decides, in the
// order signedness, length, byte order, display, masks. The result is therefore not symmetric: if
// only the first side sets a signedness, the result is nonzero, but with the arguments swapped
// that property is not looked at. A null side compares as equal, and this function cannot serve as
// a sort order.
int StructureElementNumberCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB)
{
    (void)elementB;
    if (a == nullptr || b == nullptr)
        return 0;
    const NumberKindData& first = a->number;
    const NumberKindData& second = b->number;
    if (first.signedIsSet && first.signedType != SIGNED_TYPE_NOT_SET && first.signedType != second.signedType)
        return signOf(first.signedType, second.signedType);
    if (first.length.isSet)
        if (const int c = LengthDataCompare(&first.length, &second.length))
            return c;
    if (first.endiannessIsSet && first.endianness != ENDIAN_UNDEFINED &&
        first.endianness != second.endianness)
        return signOf(first.endianness, second.endianness);
    // A decimal display on the first side is treated like an unset one, so decimal against any
    // other display is no difference here.
    if (first.displayIsSet && first.display != NUMBER_DISPLAY_DECIMAL && first.display != second.display)
        return signOf(first.display, second.display);
    const uint32_t count = maskCountOf(first);
    if (count > 0) {
        // Settling unequal counts first is what allows the loop to use one index for both arrays.
        if (count != maskCountOf(second))
            return signOf(count, maskCountOf(second));
        for (uint32_t i = 0; i < count; i++)
            if (const int c = MaskCompare((*first.masks)[i], (*second.masks)[i]))
                return c;
    }
    return 0;
}

RC StructureElementNumberConvert(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    // The old kind decides which member of the data may be read, so it is taken before the data is
    // destroyed.
    const STRUCTURE_ELEMENT_TYPE old = data->kind;
    if (old == ELEMENT_NUMBER)
        return RC_SUCCESS;
    // Offsets and structure references are both read through the offset member.
    const bool fromOffset = old == ELEMENT_OFFSET || old == ELEMENT_STRUCTURE_REF;
    const LENGTH_DATA* length = nullptr;
    if (old == ELEMENT_BINARY)
        length = &data->binary.length;
    else if (old == ELEMENT_STRING)
        length = &data->string.length;
    else if (fromOffset)
        length = &data->offset.length;
    const bool keepLength = length != nullptr && length->isSet;
    // The number is copied out because `length` points into the data that
    // StructureElementDestroyKindData is about to clear away. The display and byte order of an
    // offset are saved below for the same reason.
    const int64_t value = keepLength ? length->value : 0;
    OffsetKindData offset = {};
    if (fromOffset) {
        offset.display = data->offset.display;
        offset.displayIsSet = data->offset.displayIsSet;
        offset.endianness = data->offset.endianness;
        offset.endiannessIsSet = data->offset.endiannessIsSet;
    }
    RC_TRY(StructureElementDestroyKindData(data));
    NumberKindData& number = data->number;
    if (keepLength) {
        // Brought into the 1 to 8 bytes a number can have: 20 becomes 8, and 0 or -1 becomes 1.
        number.length.value = value < 1 ? 1 : (value > 8 ? 8 : value);
        number.length.unit = LENGTH_BYTE;
        number.length.isSet = true;
    }
    if (fromOffset) {
        number.display = offset.display;
        number.displayIsSet = offset.displayIsSet;
        if (offset.endiannessIsSet) {
            number.endianness = offset.endianness;
            number.endiannessIsSet = true;
        }
    }
    number.kind = ELEMENT_NUMBER;
    return RC_SUCCESS;
}

RC StructureElementNumberIsEditable(ElementKindData* data, LogSrc* log, bool* editable)
{
    (void)log;
    // Only the element's own expression blocks editing; one inherited through the chain is not
    // considered.
    RC_REQUIRE(data != nullptr && editable != nullptr);
    *editable = data->number.valueExpression == nullptr;
    return RC_SUCCESS;
}

// ---- Type ----

RC StructureElementNumberQueryType(StructureElement* element, NUMBER_TYPE* type)
{
    RC_REQUIRE(type != nullptr);
    // Type has no structure default to fall back on, so a chain in which no number sets it answers
    // NUMBER_TYPE_NOT_SET.
    const NumberKindData* own = findNumber(element, [](const NumberKindData& n) { return n.typeIsSet; });
    *type = own != nullptr ? own->type : NUMBER_TYPE_NOT_SET;
    return RC_SUCCESS;
}

// Whether the effective length is under 32 bits; a length in another unit counts as under.
static bool shorterThan32Bits(StructureElement* element)
{
    int64_t value = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    // The status is not looked at. If nothing is written, the starting values of 0 bytes remain
    // and count as short.
    StructureElementQueryLengthData(element, &value, nullptr, &unit);
    if (unit == LENGTH_BYTE)
        return value < 4;
    if (unit == LENGTH_BIT)
        return value < 32;
    return true;
}

RC StructureElementNumberSetType(StructureElement* element, NUMBER_TYPE type)
{
    NumberKindData* number = nullptr;
    RC_TRY(numberToChange(element, &number));
    // Returning here also skips the width check, so setting float again on a float leaves its
    // length alone.
    if (number->typeIsSet && number->type == type)
        return RC_SUCCESS;
    // A float is at least 32 bits wide.
    if (type == NUMBER_FLOAT && shorterThan32Bits(element)) {
        // The width is settled before the type is stored, so if it fails the type stays as it was.
        // The length tested may be inherited, but the 32 bits are set on this element: a number
        // inheriting 2 bytes gets its own length of 32 bits, while one of 8 bytes keeps what it
        // has.
        RC_TRY(StructureElementSetLength(element, 32, nullptr, LENGTH_BIT));
        RC_TRY(adjustMasks(number, 32));
    }
    RC_TRY(setEnumerated(element, number, &NumberKindData::type, &NumberKindData::typeIsSet, type,
                         ELEMENT_CHANGE_NUMBER_TYPE));
    return RC_SUCCESS;
}

// ---- Signed ----

RC StructureElementNumberQuerySigned(StructureElement* element, SIGNED_TYPE* signedType)
{
    RC_REQUIRE(signedType != nullptr);
    const NumberKindData* own = findNumber(element, [](const NumberKindData& n) { return n.signedIsSet; });
    if (own != nullptr) {
        *signedType = own->signedType;
        return RC_SUCCESS;
    }
    // Reached when no number in the chain has the flag. The structure's default comes next and
    // SIGNED_TYPE_NO last, so this branch does not answer SIGNED_TYPE_NOT_SET. A number whose flag
    // is set ends the search above with whatever it stores.
    SIGNED_TYPE fallback = SIGNED_TYPE_NOT_SET;
    if (Structure* structure = structureEndingTheChain(element))
        RC_TRY(StructureQueryDefaultSigned(structure, &fallback));
    *signedType = fallback != SIGNED_TYPE_NOT_SET ? fallback : SIGNED_TYPE_NO;
    return RC_SUCCESS;
}

RC StructureElementNumberQuerySignedIsInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, inherited, false, [](const NumberKindData& n) { return n.signedIsSet; }));
    return RC_SUCCESS;
}

RC StructureElementNumberSetSigned(StructureElement* element, SIGNED_TYPE signedType)
{
    NumberKindData* number = nullptr;
    RC_TRY(numberToChange(element, &number));
    RC_TRY(setEnumerated(element, number, &NumberKindData::signedType, &NumberKindData::signedIsSet,
                         signedType, ELEMENT_CHANGE_SIGNED));
    return RC_SUCCESS;
}

// ---- Endianness ----

static bool ownEndianness(const NumberKindData& number)
{
    // A byte order that is set but undefined does not end the search, so the query goes on to the
    // parent. Signedness differs: there the flag alone is enough.
    return number.endiannessIsSet && number.endianness != ENDIAN_UNDEFINED;
}

RC StructureElementNumberQueryEndianess(StructureElement* element, ENDIAN_TYPE* endianness)
{
    RC_REQUIRE(endianness != nullptr);
    const NumberKindData* own = findNumber(element, ownEndianness);
    if (own != nullptr) {
        *endianness = own->endianness;
        return RC_SUCCESS;
    }
    // With the structure's default and then big-endian behind the chain, a successful query never
    // answers ENDIAN_UNDEFINED. ENDIAN_DYNAMIC can still come through and has to be resolved when
    // mapping.
    ENDIAN_TYPE fallback = ENDIAN_UNDEFINED;
    if (Structure* structure = structureEndingTheChain(element))
        RC_TRY(StructureQueryDefaultEndianness(structure, &fallback));
    *endianness = fallback != ENDIAN_UNDEFINED ? fallback : ENDIAN_BIG;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryEndianessIsInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, inherited, false,
                           [](const NumberKindData& n) { return n.endiannessIsSet; }));
    return RC_SUCCESS;
}

RC StructureElementNumberSetEndianess(StructureElement* element, ENDIAN_TYPE endianness)
{
    NumberKindData* number = nullptr;
    RC_TRY(numberToChange(element, &number));
    RC_TRY(setEnumerated(element, number, &NumberKindData::endianness, &NumberKindData::endiannessIsSet,
                         endianness, ELEMENT_CHANGE_ENDIANNESS));
    return RC_SUCCESS;
}

// ---- Display ----

RC StructureElementNumberQueryDisplay(StructureElement* element, NUMBER_DISPLAY_TYPE* display)
{
    RC_REQUIRE(display != nullptr);
    // As with the type, no structure default stands behind the chain; the answer is
    // NUMBER_DISPLAY_NOT_SET when no number sets a display.
    const NumberKindData* own = findNumber(element, [](const NumberKindData& n) { return n.displayIsSet; });
    *display = own != nullptr ? own->display : NUMBER_DISPLAY_NOT_SET;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryDisplayIsInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, inherited, true, [](const NumberKindData& n) { return n.displayIsSet; }));
    return RC_SUCCESS;
}

RC StructureElementNumberSetDisplay(StructureElement* element, NUMBER_DISPLAY_TYPE display)
{
    NumberKindData* number = nullptr;
    RC_TRY(numberToChange(element, &number));
    RC_TRY(setEnumerated(element, number, &NumberKindData::display, &NumberKindData::displayIsSet, display,
                         ELEMENT_CHANGE_DISPLAY));
    return RC_SUCCESS;
}

// ---- Byte alignment ----

RC StructureElementNumberQueryByteAlignment(StructureElement* element, BYTE_ALIGNMENT* alignment)
{
    RC_REQUIRE(alignment != nullptr);
    // An alignment missing from the whole chain is answered as BYTE_ALIGNMENT_NOT_SET, without
    // asking the structure.
    const NumberKindData* own = findNumber(element, [](const NumberKindData& n) { return n.alignmentIsSet; });
    *alignment = own != nullptr ? own->alignment : BYTE_ALIGNMENT_NOT_SET;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryByteAlignmentIsInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(
        answerInherited(element, inherited, false, [](const NumberKindData& n) { return n.alignmentIsSet; }));
    return RC_SUCCESS;
}

RC StructureElementNumberSetByteAlignment(StructureElement* element, BYTE_ALIGNMENT alignment)
{
    NumberKindData* number = nullptr;
    RC_TRY(numberToChange(element, &number));
    RC_TRY(setEnumerated(element, number, &NumberKindData::alignment, &NumberKindData::alignmentIsSet,
                         alignment, ELEMENT_CHANGE_SIGNED));
    return RC_SUCCESS;
}

// ---- Value expression ----

static bool ownValueExpression(const NumberKindData& number)
{
    // There is no separate flag for the expression; the pointer itself says whether the number has
    // one.
    return number.valueExpression != nullptr;
}

RC StructureElementNumberQueryValueExpression(StructureElement* element, Expression** expression)
{
    RC_REQUIRE(expression != nullptr);
    // The caller receives the pointer held by the found element and must not destroy it. It stops
    // being valid once that element's expression is replaced.
    const NumberKindData* own = findNumber(element, ownValueExpression);
    *expression = own != nullptr ? own->valueExpression : nullptr;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryValueExpressionIsInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, inherited, true, ownValueExpression));
    return RC_SUCCESS;
}

RC StructureElementNumberSetValueExpression(StructureElement* element, const TarnString* text)
{
    NumberKindData* number = nullptr;
    RC_TRY(numberToChange(element, &number));
    RC_TRY(StructureElementChangeKindDataChecked(element, ELEMENT_CHANGE_VALUE_EXPRESSION, [&]() -> RC {
        // Parsing goes into a local, so the present expression stays in use until a complete
        // replacement exists.
        Expression* parsed = nullptr;
        if (StructureElementParseValueExpression(element, text, &parsed) != RC_SUCCESS) {
            // A grammar with a bad expression still loads; the number keeps what it had.
            const char* utf8 = StringGetUTF8String(text);
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error parsing expression '%s'",
                         utf8 != nullptr ? utf8 : "");
            return RC_SUCCESS;
        }
        // The new expression is stored before the old one is destroyed, so the number does not
        // point at a destroyed expression in between.
        Expression* old = number->valueExpression;
        number->valueExpression = parsed;
        RC_RELEASE(ExpressionDestroy, old);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

// ---- Length ----

RC StructureElementNumberSetLength(StructureElement* element, int64_t value, const TarnString* text,
                                   LENGTH_UNIT unit)
{
    NumberKindData* number = nullptr;
    RC_TRY(numberToChange(element, &number));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    // The type is looked up through the chain, so a number that inherits float has its length
    // rounded to a float width too.
    RC_TRY(StructureElementNumberQueryType(element, &type));
    // A kept unit is the one the value counts in.
    const LENGTH_UNIT counted = unit == LENGTH_UNSPECIFIED ? number->length.unit : unit;
    // The value is limited using the counted unit, but the caller's unit is handed on, so
    // LENGTH_UNSPECIFIED still reaches the common setter as such. A float given 12 bits is stored
    // with 16, and an integer given 9 bytes with 8.
    RC_TRY(StructureElementSetLength(element, normalisedLength(value, counted, type == NUMBER_FLOAT), text,
                                     unit));
    // A length with an expression is known only while mapping, so the masks keep their present
    // size. Otherwise they follow the length as stored, after the limits above.
    if (number->length.expressionText == nullptr)
        RC_TRY(adjustMasks(number, maskBitsOf(number->length)));
    return RC_SUCCESS;
}

// ---- Masks ----

static const NumberKindData* maskHolder(StructureElement* element)
{
    // Masks are inherited as a whole set from the nearest number that has at least one; sets of
    // several ancestors are not merged. An empty array does not hide the parent's masks.
    return findNumber(element, [](const NumberKindData& n) { return maskCountOf(n) > 0; });
}

RC StructureElementNumberQueryMaskCount(StructureElement* element, int32_t* count)
{
    RC_REQUIRE(count != nullptr);
    const NumberKindData* holder = maskHolder(element);
    // Masks come one call each; the count stays far below INT32_MAX.
    *count = holder != nullptr ? static_cast<int32_t>(maskCountOf(*holder)) : 0;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryMaskByIndex(StructureElement* element, int32_t index, Mask** mask)
{
    RC_REQUIRE(mask != nullptr);
    *mask = nullptr;
    const NumberKindData* holder = maskHolder(element);
    // No masks anywhere in the chain gives RC_NOT_FOUND, a wrong index into existing ones
    // RC_OUT_OF_RANGE. With 3 masks, 0 to 2 are accepted. The output is null in both cases, and a
    // mask handed out still belongs to its holder.
    if (holder == nullptr)
        return RC_FAIL(RC_NOT_FOUND);
    if (index < 0 || static_cast<uint32_t>(index) >= maskCountOf(*holder))
        return RC_FAIL(RC_OUT_OF_RANGE);
    *mask = (*holder->masks)[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

// Appends to this element's own masks. The first one added ends inheritance, because maskHolder
// then stops at this element and no longer reaches the parent's set.
RC StructureElementNumberAddMask(StructureElement* element, Mask* mask)
{
    RC_REQUIRE(element != nullptr && mask != nullptr);
    NumberKindData* number = nullptr;
    RC_TRY(numberToChange(element, &number));
    RC_TRY(StructureElementChangeKindDataChecked(element, ELEMENT_CHANGE_MASK_ADDED, [&]() -> RC {
        Mask* taken = nullptr;
        RC_TRY(MaskCreateReference(&taken, mask));
        // Owns the new reference until the array lists it, so a failure in sizing, growing or
        // appending gives it back.
        ScopedRef<Mask, MaskDestroy> held(taken);
        // A length computed while mapping is not known here: a byte until then.
        const uint32_t bits = number->length.expressionText != nullptr ? 8 : maskBitsOf(number->length);
        RC_TRY(MaskSetBitSize(taken, bits));
        RC_TRY(makeRoomForMask(number));
        RC_TRY(number->masks->append(taken));
        // The array is now the owner and releaseMasks will let go of the reference; keeping it in
        // the holder as well would release it twice.
        held.release();
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

// The length the data cannot hold: logged, no value, the bits asked reported as exceeded.
static RC reportNumberShort(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                            int64_t bits, int64_t available, int64_t* length, bool* exceeded)
{
    RC_TRY(StructureMapperLog(
        runtime, LOG_MESSAGE_HIGHLIGHT, static_cast<int64_t>(position), "NUM", 1, SEVERITY_WARNING,
        "Failed to read number element '%s' of structure '%s' - has length '%ld' but only '%ld' bits are "
        "available",
        StructureElementMessageName(element), StructureMapperStructureNameOf(runtime, element), bits,
        available));
    *length = bits;
    *exceeded = true;
    // Too little data is an outcome of mapping and not a failure, so the call succeeds and
    // *exceeded tells the caller.
    return RC_SUCCESS;
}

// The map operation on resolved properties; `read` tells whether a value was read. Message names are made
// only for a message.
static RC mapNumber(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, NUMBER_TYPE type,
                    int64_t stored, LENGTH_UNIT unit, ENDIAN_TYPE own, SIGNED_TYPE signedType,
                    uint64_t position, int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                    bool* read)
{
    // Negative remaining space counts as none, which also keeps a negative number out of the
    // message.
    const int64_t available = remaining < 0 ? 0 : remaining;
    // Saturating keeps a huge evaluated byte length from wrapping round to a small bit count. 3
    // bytes give 24; a unit other than bytes is taken as bits already.
    int64_t bits = unit == LENGTH_BYTE ? LengthDataToBitsSaturated(stored, LENGTH_BYTE) : stored;
#define NUMBER_NAMES StructureElementMessageName(element), StructureMapperStructureNameOf(runtime, element)

    // Tested before the reduction to 64 bits, so the length asked for counts first: 100 bits with
    // 80 left are reported as exceeded, while with 200 left they are cut to 64 and read.
    if (bits > available)
        return reportNumberShort(runtime, element, position, bits, available, length, exceeded);
    // An empty number succeeds without a value; *length, *exceeded and *read stay as the caller
    // prepared them.
    if (bits == 0) {
        RC_TRY(StructureMapperLog(runtime, 0, static_cast<int64_t>(position), "NUM", 1, SEVERITY_WARNING,
                                  "Skipped number element '%s' of structure '%s' - has length 0",
                                  NUMBER_NAMES));
        return RC_SUCCESS;
    }
    if (bits > 64 || bits < 0) {
        if (unit == LENGTH_BYTE)
            RC_TRY(StructureMapperLog(
                runtime, 0, static_cast<int64_t>(position), "NUM", 1, SEVERITY_WARNING,
                "Reduced number element '%s' of structure '%s' size to 8 bytes - has '%lld'", NUMBER_NAMES,
                static_cast<long long>(stored)));
        else
            RC_TRY(StructureMapperLog(
                runtime, 0, static_cast<int64_t>(position), "NUM", 1, SEVERITY_WARNING,
                "Reduced number element '%s' of structure '%s' size to 64 bits - has '%lld'", NUMBER_NAMES,
                static_cast<long long>(bits)));
        // A length of -8 bits with 32 left becomes 64 and is reported as short; with 100 left, 64
        // bits are read.
        bits = 64;
        // A negative length passed the first test; the 64 bits it became must fit as well.
        if (bits > available)
            return reportNumberShort(runtime, element, position, bits, available, length, exceeded);
    }

    // Only an evaluated length reaches here unrounded: a float of another width has no reading. Its bits
    // are passed over without a value, so the elements behind it stay where the grammar puts them.
    if (type == NUMBER_FLOAT && bits != 16 && bits != 32 && bits != 64) {
        RC_TRY(StructureMapperLog(
            runtime, LOG_MESSAGE_HIGHLIGHT, static_cast<int64_t>(position), "NUM", 1, SEVERITY_ERROR,
            "Skipped float number element '%s' of structure '%s' - a float has 16, 32 or 64 bits, not "
            "'%lld'",
            NUMBER_NAMES, static_cast<long long>(bits)));
        *length = bits;
        return RC_SUCCESS;
    }
#undef NUMBER_NAMES

    // A field of one byte or less has no byte order.
    ENDIAN_TYPE order = ENDIAN_BIG;
    RC_TRY(StructureElementMapByteOrder(runtime, own, bits, &order));
    // A failure leaves before *length and *read are written, so it cannot pass for a value that
    // was read.
    RC_TRY(StructureElementMapReadNumber(runtime, position, bits, type == NUMBER_FLOAT, order, signedType,
                                         value));
    *length = bits;
    *read = true;
    return RC_SUCCESS;
}

RC StructureElementNumberMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result)
{
    bool disabled = false;
    int64_t stored = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    // Prepares the outputs and supplies the length, its unit and the disabled state; mapNumber
    // relies on these outputs on the paths where it writes nothing.
    RC_TRY(StructureElementMapOpening(runtime, element, value, length, exceeded, result, &disabled, &stored,
                                      &unit));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    RC_TRY(StructureElementNumberQueryType(element, &type));
    ENDIAN_TYPE own = ENDIAN_BIG;
    RC_TRY(StructureElementNumberQueryEndianess(element, &own));
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    RC_TRY(StructureElementNumberQuerySigned(element, &signedType));
    bool read = false;
    RC_TRY(mapNumber(runtime, element, type, stored, unit, own, signedType, position, remaining, value,
                     length, exceeded, &read));
    // A disabled number is still read and keeps its value and length, but its result is false.
    // When nothing was read, *result keeps what the opening gave it. Callers may pass null for it.
    if (result != nullptr && read)
        *result = !disabled;
    return RC_SUCCESS;
}

// Maps from properties resolved beforehand, so the chain is not searched again for each value. On
// success *value is `into` if the caller gave one, otherwise a new Value the caller must destroy,
// or null when nothing was read.
RC StructureElementNumberMapPlanned(StructureMapper* mapper, const ElementPlan* plan, uint64_t position,
                                    int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                                    Value* into)
{
    RC_REQUIRE(mapper != nullptr && plan != nullptr && value != nullptr && length != nullptr &&
               exceeded != nullptr && plan->kind == ELEMENT_NUMBER);
    *value = nullptr;
    *length = 0;
    *exceeded = false;
    // A fixed whole-byte integer that fits at a byte position: none of the general path's messages apply.
    const int64_t whole = plan->wholeBits;
    // A wholeBits of 0 rules the direct read out. Positions and lengths are in bits: 32 bits at
    // position 16 are read as 4 bytes from byte 2, while position 12 lies inside a byte and takes
    // the general path.
    if (whole != 0 && position % 8 == 0 && whole <= remaining) {
        ENDIAN_TYPE order = ENDIAN_BIG;
        if (whole > 8) {
            order = plan->endianness;
            // A dynamic order is not known to the plan, so the mapper is asked for the one in
            // force at this moment.
            if (order == ENDIAN_DYNAMIC)
                RC_TRY(StructureMapperQueryEndianness(mapper, &order));
        }
        // Holds a Value made here, so it is destroyed if the read fails or reads nothing; it stays
        // empty when the caller supplied `into`.
        ScopedRef<Value, ValueDestroy> own;
        Value* target = into;
        if (target == nullptr) {
            Value* made = nullptr;
            RC_TRY(ValueCreate(&made));
            own.reset(made);
            target = made;
        }
        bool read = false;
        RC_TRY(StructureMapperReadWholeNumber(mapper, position / 8, static_cast<uint32_t>(whole / 8), order,
                                              plan->signedType, target, &read));
        // If nothing was read there is no error yet: control drops to the general path below,
        // which tries again and logs what applies.
        if (read) {
            *value = into != nullptr ? into : own.release();
            *length = whole;
            return RC_SUCCESS;
        }
    }
    int64_t stored = plan->lengthValue;
    // An expression replaces the planned length with one evaluated now. It has not been through
    // normalisedLength, so mapNumber has to cope with zero, negative and oversized results.
    if (plan->lengthExpression != nullptr)
        RC_TRY(StructureMapperEvaluateSigned(mapper, plan->lengthExpression, &stored));
    bool read = false;
    RC_TRY(mapNumber(mapper, plan->element, plan->numberType, stored, plan->lengthUnit, plan->endianness,
                     plan->signedType, position, remaining, value, length, exceeded, &read));
    // The general path reads into a value of its own; the caller asked for `into`.
    if (into != nullptr && *value != nullptr) {
        // The status is kept until the temporary Value has been destroyed; returning on a failed
        // copy straight away would leak it.
        const RC rc = ValueCopy(into, *value);
        RC_RELEASE(ValueDestroy, *value);
        RC_TRY(rc);
        *value = into;
    }
    return RC_SUCCESS;
}
