/*
 * The binary kind is a set of functions that handle an element's length record and turn that
 * length into a read of the input. Mapping gets the stored length and its unit from the element,
 * works out a bit count, checks it against what remains, and then reads from the runtime's current
 * byte view. The result is either a new value or, for callers that accept one, a description of a
 * byte range. The other functions set up, release, copy, compare and convert the length record
 * alone.
 */
#include "c/elementbinary.h"

#include "c/byteview.h"
#include "c/error.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/value.h"
#include "c/valuebytes.h"

ENGINE_SOURCE("c/elementbinary");

// The entries are matched by position, so their order has to follow the descriptor's fields.
const ElementKindDescriptor ElementKindBinary = {
    ELEMENT_BINARY,
    StructureElementBinaryInit,
    StructureElementBinaryDestroy,
    StructureElementBinaryCopy,
    StructureElementBinaryCompare,
    StructureElementBinaryConvert,
    StructureElementDefaultIsEditable,
    StructureElementBinaryMap,
};

RC StructureElementBinaryInit(ElementKindData* data, StructureElement* element, bool defaults)
{
    (void)data;
    if (!defaults)
        return RC_SUCCESS;
    RC_TRY(StructureElementSetLength(element, -1, nullptr, LENGTH_BYTE));
    return RC_SUCCESS;
}

RC StructureElementBinaryDestroy(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    RC_TRY(LengthDataRelease(&data->binary.length));
    return RC_SUCCESS;
}

RC StructureElementBinaryCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    RC_TRY(LengthDataCopy(&target->binary.length, &source->binary.length, nullptr));
    return RC_SUCCESS;
}

int StructureElementBinaryCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB)
{
    (void)elementB;
    // The comparison is one-sided: an unset length in a matches whatever b has, while swapping the
    // two may give a difference. b's own record is used as it stands, even if b inherits its
    // length.
    if (!a->binary.length.isSet)
        return 0;
    return LengthDataCompare(&a->binary.length, &b->binary.length);
}

RC StructureElementBinaryConvert(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    if (data->kind == ELEMENT_BINARY)
        return RC_SUCCESS;
    // The kinds with a length of their own hand on its value; the unit is bytes from now on.
    const LENGTH_DATA* length = nullptr;
    switch (data->kind) {
    case ELEMENT_NUMBER:
        length = &data->number.length;
        break;
    case ELEMENT_OFFSET:
    case ELEMENT_STRUCTURE_REF:
        length = &data->offset.length;
        break;
    case ELEMENT_STRING:
        length = &data->string.length;
        break;
    default:
        break;
    }
    // Both are copied out first because length points into the block that is released next. The
    // number is not rescaled: 16 bits become 16 bytes.
    const int64_t value = length != nullptr ? length->value : 0;
    const bool isSet = length != nullptr && length->isSet;
    RC_TRY(StructureElementDestroyKindData(data));
    data->kind = ELEMENT_BINARY;
    if (length != nullptr) {
        data->binary.length.value = value;
        data->binary.length.isSet = isSet;
        data->binary.length.unit = LENGTH_BYTE;
    }
    return RC_SUCCESS;
}

RC StructureElementBinarySetLength(StructureElement* element, int64_t value, const TarnString* text,
                                   LENGTH_UNIT unit)
{
    RC_TRY(StructureElementSetLength(element, value, text, unit));
    return RC_SUCCESS;
}

RC StructureElementBinaryMapRange(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                                  int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                                  bool* result, RangeRead* bytesRange)
{
    bool disabled = false;
    int64_t stored = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    RC_TRY(StructureElementMapOpening(runtime, element, value, length, exceeded, result, &disabled, &stored,
                                      &unit));
    // Reset ahead of the exits below, so an exceeded or empty field leaves no range from an
    // earlier call.
    if (bytesRange != nullptr)
        *bytesRange = RangeRead{};
    if (remaining < 0)
        remaining = 0;
    // -1 is tested before the unit is applied. With 20 bits remaining, -1 gives 20, while 3 bytes
    // give 24 and exceed.
    const int64_t bits = stored == -1 ? remaining : LengthDataToBitsSaturated(stored, unit);
    // Any other negative length is no range at all: reading it would be a read of nearly 2^64 bits.
    const bool over = remaining == 0 || bits < 0 || bits > remaining;
    // With nothing remaining even a zero length counts as exceeded. This is still a successful
    // return, so callers must look at the flag.
    if (over) {
        RC_TRY(StructureMapperLogLengthExceeds(runtime, element, static_cast<int64_t>(position), "BIN", bits,
                                               remaining));
        *value = nullptr;
        *length = bits < 0 ? 0 : bits;
        *exceeded = true;
        if (result != nullptr)
            *result = !disabled && bits > 0;
        return RC_SUCCESS;
    }
    Value* read = nullptr;
    if (bits != 0) {
        ByteView* view = nullptr;
        RC_TRY(StructureMapperQueryCurrentByteView(runtime, &view));
        const uint64_t cap = BINARY_VALUE_MAX_BITS;
        // A field of 10000 bits is read as 8192, yet the length reported below stays 10000.
        const uint64_t kept = static_cast<uint64_t>(bits) < cap ? static_cast<uint64_t>(bits) : cap;
        const BYTEARRAYRANGE range = {position, kept};
        const uint8_t* bytes = nullptr;
        uint64_t byteCount = 0;
        RC_TRY(ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_RIGHT, &bytes, &byteCount));
        // Whole bytes at a byte position are the view's own: the result can name them instead.
        if (bytesRange != nullptr && position % 8 == 0 && kept % 8 == 0 && byteCount * 8 == kept) {
            // The value stays null here, so a caller passing bytesRange must check valid before
            // taking null for an empty field.
            bytesRange->valid = true;
            bytesRange->kind = VALUE_BYTES_BINARY;
            bytesRange->count = byteCount;
            bytesRange->factory = nullptr;
        } else {
            // Reached for a field at bit 4, for one of 12 bits, or when no range was asked for.
            // The holder destroys the value if filling it fails.
            RC_TRY(ValueCreate(&read));
            ScopedRef<Value, ValueDestroy> made(read);
            RC_TRY(ValueSetBinaryBits(made.get(), bytes, byteCount * 8, 0));
            read = made.release();
        }
    }
    *value = read;
    *length = bits;
    *exceeded = false;
    if (result != nullptr)
        *result = !disabled && bits != 0;
    return RC_SUCCESS;
}

RC StructureElementBinaryMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result)
{
    // Without a range to fill, a non-empty field that fits always yields a value object.
    RC_TRY(StructureElementBinaryMapRange(runtime, element, position, remaining, value, length, exceeded, result,
                                          nullptr));
    return RC_SUCCESS;
}
