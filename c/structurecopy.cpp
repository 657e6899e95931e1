// Structure copies and comparison.

#include "c/element.h"
#include "c/elementkind.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/structure.h"
#include "c/structureimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"

// Duplicates a structure within its grammar and decides whether one structure counts as equal to
// another. A copy is built in two passes: the properties go over first, the parent link among
// them, then the elements are copied and appended one by one. Copying and comparing each start
// with a nesting guard and a charge against a budget, because structures can be nested through
// their elements. Comparison is one-sided: what the first structure sets or holds is looked for in
// the second, so swapping the arguments can change the answer.
ENGINE_SOURCE("c/structurecopy");

// ---- Copy and comparison ----


// The copy's properties, each through its setter so that the copy holds it as its own.
static RC copyProperties(Structure* copy, Structure* source)
{
    // Has to start as null: the query leaves it unchanged when neither the source nor a parent has
    // a name.
    TarnString* name = nullptr;
    RC_TRY(StructureQueryName(source, &name));
    if (name != nullptr)
        RC_TRY(StructureSetName(copy, name));
    TarnString* expression = nullptr;
    RC_TRY(StructureQueryValueExpression(source, &expression));
    if (expression != nullptr)
        RC_TRY(StructureSetValueExpression(copy, expression));
    if (source->description != nullptr)
        RC_TRY(StructureSetDescription(copy, source->description));
    // Values the source takes from its parent become the copy's own; what nobody sets stays unset.
    if (Structure* own = StructureFindInParents(source, [](Structure* s) { return s->length.isSet; }))
        RC_TRY(StructureSetLength(copy, own->length.value, own->length.expressionText, own->length.unit));
    // The query answers with the own, inherited or default value, so the setter is called in every
    // case, unlike for length and the repeat bounds.
    uint64_t alignment = 0;
    RC_TRY(StructureQueryAlignment(source, &alignment));
    RC_TRY(StructureSetAlignment(copy, alignment));
    uint32_t offset = 0;
    RC_TRY(StructureQueryLengthOffset(source, &offset));
    RC_TRY(StructureSetLengthOffset(copy, offset));
    if (Structure* own = StructureFindInParents(source, [](Structure* s) { return s->repeatMin.isSet; }))
        RC_TRY(StructureSetRepeatMin(copy, own->repeatMin.value, own->repeatMin.text));
    if (Structure* own = StructureFindInParents(source, [](Structure* s) { return s->repeatMax.isSet; }))
        RC_TRY(StructureSetRepeatMax(copy, own->repeatMax.value, own->repeatMax.text));
    ORDER_TYPE order = ORDER_FIXED;
    RC_TRY(StructureQueryOrder(source, &order));
    RC_TRY(StructureSetOrder(copy, order));
    RC_TRY(StructureSetBuildingBlock(copy, source->buildingBlock));
    // Passing false links the parent without taking over its elements. With true the copy would
    // already hold derived elements, and those appended by copyElements would come on top of them
    // under altered names such as "name-1".
    RC_TRY(StructureSetParent(copy, source->parent, false));
    // From here on an inherited value is not set on the copy. One that comes from a parent is
    // still found through the parent linked above, and keeps following it.
    bool inherited = false;
    RC_TRY(StructureQueryDefaultEncodingInherited(source, &inherited));
    if (!inherited) {
        StringEncoding encoding = nullptr;
        RC_TRY(StructureQueryDefaultEncoding(source, &encoding));
        RC_TRY(StructureSetDefaultEncoding(copy, encoding));
    }
    RC_TRY(StructureQueryDefaultEndiannessInherited(source, &inherited));
    if (!inherited) {
        ENDIAN_TYPE endianness = ENDIAN_BIG;
        RC_TRY(StructureQueryDefaultEndianness(source, &endianness));
        RC_TRY(StructureSetDefaultEndianness(copy, endianness));
    }
    RC_TRY(StructureQueryDefaultSignedInherited(source, &inherited));
    if (!inherited) {
        SIGNED_TYPE signedType = SIGNED_TYPE_NO;
        RC_TRY(StructureQueryDefaultSigned(source, &signedType));
        RC_TRY(StructureSetDefaultSigned(copy, signedType));
    }
    const RGBCOLOR* color = nullptr;
    RC_TRY(StructureQueryStrokeColorInherited(source, &inherited));
    RC_TRY(StructureQueryStrokeColor(source, &color));
    if (!inherited && color != nullptr) {
        // The query hands out a pointer to a colour stored elsewhere, so the value is taken into a
        // local before the setter announces the change to observers.
        const RGBCOLOR stroke = *color;
        RC_TRY(StructureSetStrokeColor(copy, &stroke));
    }
    RC_TRY(StructureQueryFillColorInherited(source, &inherited));
    RC_TRY(StructureQueryFillColor(source, &color));
    if (!inherited && color != nullptr) {
        const RGBCOLOR fill = *color;
        RC_TRY(StructureSetFillColor(copy, &fill));
    }
    RC_TRY(StructureSetFloating(copy, source->floating));
    // A floating structure that cannot be added is traced and passed over, so the copy can succeed
    // with fewer of them than the source.
    for (uint32_t i = 0; i < source->floatingStructures.count; i++)
        if (StructureAddFloatingStructure(copy, source->floatingStructures[i]) != RC_SUCCESS)
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error copying floating structure");
    return RC_SUCCESS;
}

// Copies of the source's elements, appended in order. A copied element of a derived one derives from the
// same parent element, so that the copy answers as the source does.
static RC copyElements(Structure* copy, Structure* source)
{
    for (uint32_t i = 0; i < source->elements.count; i++) {
        StructureElement* original = source->elements[i];
        StructureElement* made = nullptr;
        RC_TRY(StructureElementCopy(&made, original));
        // Owns the handle of the new element for this round. Appending takes a handle of its own,
        // so the element lives on in the copy, while an early return lets go of an element that
        // was not appended.
        ElementHolder held(made);
        StructureElement* parentElement = nullptr;
        RC_TRY(StructureElementQueryParent(original, &parentElement));
        if (parentElement != nullptr)
            RC_TRY(StructureElementSetParent(made, parentElement, false));
        RC_TRY(StructureAppendElement(copy, made, nullptr));
    }
    return RC_SUCCESS;
}

RC StructureCopy(Structure** copy, Structure* source, const char* label)
{
    RC_REQUIRE(copy != nullptr && source != nullptr);
    // Both limits are checked before anything is created, so a refusal leaves the caller's pointer
    // untouched. The budget matters for nested structures: with two elements per level, the
    // sixteenth level alone would make 65536.
    StructureNesting level;
    RC_TRY(level.result());
    MadeElements operation;
    RC_TRY(MadeElements::charge());
    StructureHold hold(source);
    RC_TRY(hold.result());
    Structure* created = nullptr;
    RC_TRY(StructureCreate(&created, source->grammar, label));
    // Until release the holder owns the only handle, so a failure in copyProperties destroys the
    // unfinished copy and hands out nothing.
    StructureHolder made(created);
    RC_TRY(copyProperties(created, source));
    // The result is kept instead of returned at once, because the handle must pass to the caller
    // first. After a failure here the caller still owns a partly filled copy and has to destroy
    // it.
    const RC rc = copyElements(created, source);
    *copy = made.release();
    RC_TRY(rc);
    return RC_SUCCESS;
}

// A bound that the first structure does not set counts as equal, whatever the second one holds.
static int compareRepeatTexts(const REPEAT_BOUND& a, const REPEAT_BOUND& b)
{
    return a.isSet ? StringCompare(a.text, b.text) : 0;
}

int StructureCompare(Structure* a, Structure* b)
{
    if (a == nullptr || b == nullptr || a == b)
        return 0;
    // A comparison that goes too deep or exceeds its budget answers 1, so structures that were not
    // fully compared are reported as different.
    StructureNesting level;
    if (level.result() != RC_SUCCESS)
        return 1;
    ComparedStructures comparison;
    if (ComparedStructures::charge() != RC_SUCCESS)
        return 1;
    if (a->description != nullptr) {
        if (b->description == nullptr)
            return 1;
        if (const int c = StringCompare(a->description, b->description))
            return c;
    }
    // Names count only when both are known; a structure without one can still equal a named one.
    TarnString* nameA = StructureKnownName(a);
    TarnString* nameB = StructureKnownName(b);
    if (nameA != nullptr && nameB != nullptr)
        if (const int c = StringCompare(nameA, nameB))
            return c;
    if (a->orderIsSet && a->order != b->order)
        return a->order < b->order ? -1 : 1;
    if (a->length.isSet)
        if (const int c = LengthDataCompare(&a->length, &b->length))
            return c;
    if (const int c = compareRepeatTexts(a->repeatMin, b->repeatMin))
        return c;
    if (const int c = compareRepeatTexts(a->repeatMax, b->repeatMax))
        return c;
    if (a->valueExpressionIsSet)
        if (const int c = StringCompare(a->valueExpression, b->valueExpression))
            return c;
    // Ids decide before content: elements with ids 3 and 7 give -1 even if they are otherwise
    // alike. A count element on one side only is no difference.
    if (a->repeatCountElement != nullptr && b->repeatCountElement != nullptr) {
        uint32_t idA = 0, idB = 0;
        StructureElementQueryId(a->repeatCountElement, &idA);
        StructureElementQueryId(b->repeatCountElement, &idB);
        if (idA != idB)
            return idA < idB ? -1 : 1;
        if (const int c = StructureElementCompare(a->repeatCountElement, b->repeatCountElement))
            return c;
    }
    // Runs over the first structure's elements only. With x, y against y, x the place check fails
    // for x, the lookup by name finds it at index 1, and the changed order is no difference. With
    // x, y against x, y, z the third element is never looked at.
    for (uint32_t i = 0; i < a->elements.count; i++) {
        StructureElement* element = a->elements[i];
        TarnString* name = nullptr;
        StructureListedName(element, &name);
        StructureElement* other = nullptr;
        bool found = false;
        // Copies and derived structures mostly hold the element of that name at the same place; a nameless
        // element can only be paired by its place.
        TarnString* otherName = nullptr;
        if (i < b->elements.count && StructureListedName(b->elements[i], &otherName) == RC_SUCCESS &&
            StructureSameText(name, otherName)) {
            other = b->elements[i];
            found = true;
        } else if (name != nullptr && StructureQueryElementByName(b, name, &other, &found) != RC_SUCCESS) {
            return 0;
        }
        // Reached by a name the second structure lacks, or by a nameless element without a
        // nameless partner at the same index.
        if (!found)
            return 1;
        if (const int c = StructureElementCompare(element, other))
            return c;
    }
    return 0;
}
