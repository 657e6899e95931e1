/*
 * Manages the structure handle kept in a structure element's kind data. A handle marked standsFor
 * is not counted and is merely dropped, while others are released through StructureDestroy with
 * the kind data as second argument. Where a structure is replaced, the new handle is stored before
 * the old one is released.
 */
#include "c/elementstructure.h"

#include "c/error.h"
#include "c/structure.h"
#include "c/trace.h"

ENGINE_SOURCE("c/elementstructure");

const ElementKindDescriptor ElementKindStructure = {
    ELEMENT_STRUCTURE,
    nullptr,
    StructureElementStructureDestroy,
    StructureElementStructureCopy,
    StructureElementStructureCompare,
    StructureElementStructureConvert,
    StructureElementDefaultIsEditable,
    nullptr,
};

RC StructureElementStructureDestroy(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    Structure* structure = data->structure.structure;
    // Read before the reset below, which would make an uncounted handle look counted.
    const bool counted = !data->structure.standsFor;
    // Cleared before the release, so the block keeps no pointer to the structure even if
    // StructureDestroy fails, and a second call does nothing.
    data->structure.structure = nullptr;
    data->structure.standsFor = false;
    if (structure != nullptr && counted)
        RC_TRY(StructureDestroy(structure, data));
    return RC_SUCCESS;
}

RC StructureElementStructureCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (source->structure.structure == nullptr)
        return RC_SUCCESS;
    Structure* copy = nullptr;
    // The result is held back until the swap is done, since returning at once on failure would
    // leak a partly made copy.
    const RC rc = StructureCopy(&copy, source->structure.structure, "Copy to Structure");
    if (copy != nullptr) {
        // A copy whose elements failed is still the target's, to release with it.
        Structure* old = target->structure.structure;
        const bool counted = old != nullptr && !target->structure.standsFor;
        target->structure.structure = copy;
        target->structure.standsFor = false;
        // A failed release is reported but not returned: the target already holds the copy, and
        // the caller gets the copy's own result.
        if (counted && StructureDestroy(old, target) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "structure", "StructureDestroy");
    }
    RC_TRY(rc);
    return RC_SUCCESS;
}

int StructureElementStructureCompare(const ElementKindData* a, const ElementKindData* b,
                                     StructureElement* elementB)
{
    Structure* other = b->structure.structure;
    // The block alone does not lead to a parent, so elementB is needed to find an inherited
    // structure.
    if (other == nullptr)
        StructureElementStructureQueryStructure(elementB, &other);
    return StructureCompare(a->structure.structure, other);
}

RC StructureElementStructureConvert(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    // Going on with a block of this kind would destroy the structure it holds.
    if (data->kind == ELEMENT_STRUCTURE)
        return RC_SUCCESS;
    RC_TRY(StructureElementDestroyKindData(data));
    // Changed only after the old data is released, so a failure leaves the old kind in place.
    data->kind = ELEMENT_STRUCTURE;
    return RC_SUCCESS;
}

RC StructureElementStructureQueryStructure(StructureElement* element, Structure** structure)
{
    RC_REQUIRE(structure != nullptr);
    StructureElement* own =
        StructureElementKindFind(element, ELEMENT_STRUCTURE, [](const ElementKindData& data) {
            // Makes the search pass over elements without a structure: if the element holds null
            // and its parent holds S, the result is S.
            return data.structure.structure != nullptr;
        });
    *structure = own != nullptr ? StructureElementQueryKindData(own)->structure.structure : nullptr;
    return RC_SUCCESS;
}

RC StructureElementStructureSetStructure(StructureElement* element, Structure* structure)
{
    RC_REQUIRE(element != nullptr && structure != nullptr);
    ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_STRUCTURE);
    if (data == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    // Tested before the refusals below, so even a listed element accepts the structure it already
    // has, and no second handle is taken.
    if (data->structure.structure == structure)
        return RC_SUCCESS;
    // The element that stands for a structure keeps standing for it.
    if (data->structure.standsFor)
        return RC_FAIL(RC_INVALID_CONTEXT);
    // A listed element may not hold the structure that holds its list, nor one that structure lies in: the
    // handles would hold each other for ever.
    Structure* listedIn = StructureElementQueryListedIn(element);
    // Comes before the general refusal of listed elements so that a cycle gets
    // RC_INVALID_PARAMETER, not RC_INVALID_CONTEXT.
    if (listedIn != nullptr && StructureIsWithin(listedIn, structure)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Structure element refers to a structure holding it");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    // Nor another one: it is listed under its structure's name, which its list would not follow.
    if (listedIn != nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element is already in a structure");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    Structure* taken = nullptr;
    // Taken before the old handle is touched, so a failure leaves the element unchanged.
    RC_TRY(StructureCreateReference(&taken, structure, "Structure Element", data));
    Structure* old = data->structure.structure;
    data->structure.structure = taken;
    // No standsFor test is needed, as such elements were refused above.
    if (old != nullptr && StructureDestroy(old, data) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "structure", "StructureDestroy");
    return RC_SUCCESS;
}
