#include "c/elementbinary.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementbinary");

const ElementKindDescriptor ElementKindBinary = {
    ELEMENT_BINARY,
    StructureElementBinaryInit,
    StructureElementBinaryDestroy,
    StructureElementBinaryCopy,
    StructureElementBinaryCompare,
    StructureElementBinaryConvert,
    StructureElementDefaultIsEditable,
    nullptr,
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
