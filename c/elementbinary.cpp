#include "c/elementbinary.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementbinary");

const ElementKindDescriptor ElementKindBinary = {
    ELEMENT_BINARY,
    StructureElementBinaryInit,
    StructureElementBinaryDestroy,
    StructureElementBinaryCopy,
    StructureElementBinaryCompare,
    nullptr,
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

RC StructureElementBinarySetLength(StructureElement* element, int64_t value, const TarnString* text,
                                   LENGTH_UNIT unit)
{
    RC_TRY(StructureElementSetLength(element, value, text, unit));
    return RC_SUCCESS;
}
