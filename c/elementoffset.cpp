/*
 * Gives elements that point elsewhere in the data their behaviour: set-up, release, copying,
 * comparison, conversion from other kinds, and access to each property. A getter looks up the
 * parent chain with findOwn for the nearest element holding the property, reads it there, and
 * otherwise answers a default. A setter first gets the data block through offsetDataFor, then
 * prepares what can fail, and usually stores inside the callback it hands to
 * StructureElementChangeKindData. New references are taken before that store and the replaced ones
 * released after it, so a refused change leaves the block owning what it owned before.
 */
#include "c/elementoffset.h"

#include "c/elementstructref.h"
#include "c/error.h"
#include "c/strutil.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"

#include <functional>
#include <utility>

ENGINE_SOURCE("c/elementoffset");

// Filled in by position, so the entries must keep the order of the descriptor's members. The last
// slot stays empty for this kind.
const ElementKindDescriptor ElementKindOffset = {
    ELEMENT_OFFSET,
    StructureElementOffsetInit,
    StructureElementOffsetDestroy,
    StructureElementOffsetCopy,
    StructureElementOffsetCompare,
    StructureElementOffsetConvert,
    StructureElementOffsetIsEditable,
    nullptr,
};

// Label passed along with each structure reference taken here, by the copy and by
// StructureElementOffsetSetReferencedStructure.
static const char* const kStructureLabel = "Offset Element";

// ---- Helpers ----

// The offset data a setter works on: RC_INVALID_PARAMETER for no element, RC_INVALID_CONTEXT for an element
// that is neither an offset nor a structure reference.
static RC offsetDataFor(StructureElement* element, OffsetKindData** data)
{
    // Setters call this before anything else, so a refused element leaves no reference taken and
    // no change announced.
    RC_TRY(StructureElementKindBlockToChange(element, ELEMENT_OFFSET, &ElementKindData::offset, data));
    return RC_SUCCESS;
}

// Does no check of its own: the element must already be known to carry offset data, either because
// findOwn returned it or because its kind was tested.
static OffsetKindData& offsetOf(StructureElement* element)
{
    return StructureElementQueryKindData(element)->offset;
}

// The first element up the chain whose offset data holds the property; NULL when none does.
template <typename Own> static StructureElement* findOwn(StructureElement* element, Own own)
{
    // The test should look at an is-set mark rather than at a value. A field can hold hex without
    // being set; such an element is passed over, and a grandparent set to decimal supplies the
    // answer.
    return StructureElementKindFind(element, ELEMENT_OFFSET,
                                    [&](const ElementKindData& data) { return own(data.offset); });
}

// An inherited test: whether the own value is unset and there is an element of the kind to take it from.
static RC queryInheritedFromParent(StructureElement* element, bool ownIsSet, bool* inherited)
{
    // True means there is a parent of the kind to ask, not that the parent sets the value. An
    // unset element at the top of its chain answers false, because only the built-in default is
    // left for it.
    RC_REQUIRE(element != nullptr && inherited != nullptr);
    *inherited = StructureElementIsOfKind(element, ELEMENT_OFFSET) && !ownIsSet &&
                 StructureElementKindParent(element, ELEMENT_OFFSET) != nullptr;
    return RC_SUCCESS;
}

// Keeps a length within 1..8: 0 and -3 become 1, 5 stays 5, 12 becomes 8.
static int64_t limitLength(int64_t value)
{
    return value < 1 ? 1 : value > 8 ? 8 : value;
}

// What a new offset holds before any default is applied: one byte, hex, following null references, none
// of them set. Set fields stay as they are.
static void layOutUnset(OffsetKindData* data)
{
    // Values are laid down with their flags left false, so the chain getters still pass over them
    // and a parent's setting wins until a setter or a conversion raises the flag.
    if (!data->length.isSet)
        data->length.value = 1;
    if (!data->displayIsSet)
        data->display = NUMBER_DISPLAY_HEX;
    if (!data->followNullIsSet)
        data->followNull = true;
}

// What another kind's data passes on to an offset or a structure reference: its length and a number's
// display.
struct Kept {
    // False for every kind keptOf has no case for; the conversion then leaves the length as it was
    // laid out.
    bool hasLength = false;
    // Separates the two ways a length crosses over: a string's goes across unlimited together with
    // its flag, a binary's or number's only when set and after limitLength.
    bool fromString = false;
    LENGTH_DATA length = {};
    // Not the same as displayIsSet: a number whose display is not set still passes its display
    // value on, with the flag false.
    bool hasDisplay = false;
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
    bool displayIsSet = false;
};

// Copies the length record member by member without duplicating what it points to, so it has to
// run while the old data is still alive. The result owns nothing and needs no release.
static Kept keptOf(const ElementKindData& data)
{
    Kept kept;
    switch (data.kind) {
    case ELEMENT_BINARY:
        kept.hasLength = true;
        kept.length = data.binary.length;
        break;
    case ELEMENT_NUMBER:
        kept.hasLength = true;
        kept.length = data.number.length;
        kept.hasDisplay = true;
        kept.display = data.number.display;
        kept.displayIsSet = data.number.displayIsSet;
        break;
    case ELEMENT_STRING:
        kept.hasLength = true;
        kept.fromString = true;
        kept.length = data.string.length;
        break;
    default:
        break;
    }
    // Only the plain fields: the text and expression go with the old kind's data.
    kept.length.expressionText = nullptr;
    kept.length.expression = nullptr;
    return kept;
}

RC StructureElementOffsetConvertTo(ElementKindData* data, STRUCTURE_ELEMENT_TYPE kind)
{
    // Only these two kinds are accepted as targets, since they are the ones whose data is an
    // OffsetKindData.
    RC_REQUIRE(data != nullptr && (kind == ELEMENT_OFFSET || kind == ELEMENT_STRUCTURE_REF));
    if (data->kind == ELEMENT_OFFSET || data->kind == ELEMENT_STRUCTURE_REF) {
        // The two kinds share their data, the referenced structure included.
        data->kind = kind;
        return RC_SUCCESS;
    }
    // Has to come before the destroy below, which gives up the data being read here.
    const Kept kept = keptOf(*data);
    RC_TRY(StructureElementDestroyKindData(data));
    OffsetKindData* offset = &data->offset;
    // A structure reference starts empty, as a new one does.
    if (kind == ELEMENT_OFFSET)
        layOutUnset(offset);
    if (kept.fromString) {
        // Value and flag are both overwritten, even for an unset length, so the 1 from layOutUnset
        // does not survive a conversion from a string.
        offset->length.value = kept.length.value;
        offset->length.isSet = kept.length.isSet;
        offset->length.unit = LENGTH_BYTE;
    } else if (kept.hasLength && kept.length.isSet) {
        // A set binary length of 20 arrives as 8. An unset one skips this branch and the laid-out
        // length stays.
        offset->length.value = limitLength(kept.length.value);
        offset->length.isSet = true;
        offset->length.unit = LENGTH_BYTE;
    }
    if (kept.hasDisplay) {
        // Replaces the hex laid out above even when the number's display was not set; the field
        // then holds the number's value with its flag false.
        offset->display = kept.display;
        offset->displayIsSet = kept.displayIsSet;
    }
    // Changed last: when the destroy fails, the function has returned before the block is labelled
    // with the new kind.
    data->kind = kind;
    return RC_SUCCESS;
}

// Holds the new reference in the field through the change, then lets the old one go; a change refused
// before the store lets the new one go instead.
template <typename T, typename Release>
static RC replaceHeld(StructureElement* element, uint32_t change, T** field, T* taken, Release release)
{
    // The function takes over `taken` whatever the outcome, so a caller must not release it after
    // a failure. Either reference may be null: there may be nothing held before, or nothing to
    // hold now.
    T* old = nullptr;
    bool stored = false;
    const RC rc = StructureElementChangeKindData(element, change, [&] {
        old = *field;
        *field = taken;
        stored = true;
    });
    // Whether the callback ran decides what to drop, not `rc`. If the change ran the store and
    // still returned a failure, the field already names `taken`, and releasing that would leave
    // the field pointing at something no longer held.
    T* drop = stored ? old : taken;
    // A failed release is reported but not returned, so the caller gets the result of the change
    // itself.
    if (drop != nullptr && release(drop) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "offset reference", "replaceHeld");
    RC_TRY(rc);
    return RC_SUCCESS;
}

static RC setElementReference(StructureElement* element, StructureElement* OffsetKindData::*field,
                              uint32_t change, StructureElement* target)
{
    OffsetKindData* data = nullptr;
    RC_TRY(offsetDataFor(element, &data));
    if (data->*field == target)
        return RC_SUCCESS;
    // Stays null when the target is null, which clears the element's own reference. Getters then
    // look further up the chain again.
    StructureElement* taken = nullptr;
    if (target != nullptr)
        RC_TRY(StructureElementAddReferrer(&taken, target));
    RC_TRY(replaceHeld(element, change, &(data->*field), taken, StructureElementRemoveReferrer));
    return RC_SUCCESS;
}

// ---- Kind operations ----

RC StructureElementOffsetInit(ElementKindData* data, StructureElement* element, bool defaults)
{
    RC_REQUIRE(data != nullptr);
    layOutUnset(&data->offset);
    if (!defaults)
        return RC_SUCCESS;
    // The element is needed only for applying defaults; without them a caller may pass null.
    RC_REQUIRE(element != nullptr);
    // The setters raise the flags that layOutUnset left false. Hex and true are already in the
    // fields, but the setters' same-value shortcuts also test the flag, so these calls still take
    // effect.
    RC_TRY(StructureElementSetLength(element, 1, nullptr, LENGTH_BYTE));
    RC_TRY(StructureElementOffsetSetDisplay(element, NUMBER_DISPLAY_HEX));
    RC_TRY(StructureElementOffsetSetFollowNullReference(element, true));
    return RC_SUCCESS;
}

RC StructureElementOffsetDestroy(ElementKindData* data)
{
    // Stops at the first release that fails, leaving the fields after it still held.
    RC_REQUIRE(data != nullptr);
    OffsetKindData* offset = &data->offset;
    RC_TRY(LengthDataRelease(&offset->length));
    RC_TRY(LengthDataRelease(&offset->additional));
    RC_TRY_RELEASE(StringDestroy, offset->structureName);
    RC_TRY_RELEASE(ExpressionDestroy, offset->valueExpression);
    // Cleared along with the pointer, because the expression getters go by this flag.
    offset->valueExpressionPresent = false;
    RC_TRY_RELEASE(StructureElementRemoveReferrer, offset->referencedSize);
    RC_TRY_RELEASE(StructureElementRemoveReferrer, offset->relativeTo);
    if (offset->structure != nullptr) {
        // The block's address identifies the holder: the reference was taken under it, by the copy
        // or the setter, and has to be given back under the same one.
        RC_TRY(StructureReleaseInternalReference(offset->structure, data));
        offset->structure = nullptr;
    }
    return RC_SUCCESS;
}

RC StructureElementOffsetCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (target == source)
        return RC_SUCCESS;
    // Everything that can fail first, so that a failure leaves the target as it was.
    LENGTH_DATA length = {};
    LENGTH_DATA additional = {};
    // Copies are built in locals, so the target is not touched until the structure reference has
    // been obtained too.
    RC rc = LengthDataCopy(&length, &source->offset.length, nullptr);
    if (rc == RC_SUCCESS)
        rc = LengthDataCopy(&additional, &source->offset.additional, nullptr);
    Structure* structure = nullptr;
    // Taken in the name of the target block, since that is the one that will later release it. The
    // source keeps its own reference.
    if (rc == RC_SUCCESS && source->offset.structure != nullptr)
        rc = StructureAddInternalReference(&structure, source->offset.structure, kStructureLabel, target);
    if (rc != RC_SUCCESS) {
        LengthDataRelease(&length);
        LengthDataRelease(&additional);
        return RC_FAIL(rc);
    }
    OffsetKindData* offset = &target->offset;
    offset->endianness = source->offset.endianness;
    offset->endiannessIsSet = source->offset.endiannessIsSet;
    // After the swaps the locals hold the target's former values, which are released below. When
    // both blocks name the same structure, the new reference is already held before the old one
    // goes.
    std::swap(offset->length, length);
    std::swap(offset->additional, additional);
    std::swap(offset->structure, structure);
    FirstFailure failures;
    // Each release is attempted even if an earlier one failed, and the first failure is returned
    // at the end. By then the target already has its new values, so a failure from here does not
    // mean it was left unchanged.
    failures.keep(LengthDataRelease(&length));
    failures.keep(LengthDataRelease(&additional));
    if (structure != nullptr)
        failures.keep(StructureReleaseInternalReference(structure, target));
    RC_TRY(failures.result());
    return RC_SUCCESS;
}

template <typename T> static int compareIdentity(const T* a, const T* b)
{
    if (a == b)
        return 0;
    // std::less orders pointers to unrelated objects consistently, which a plain < does not
    // promise. The order follows addresses, so it holds only within one run.
    return std::less<const T*>()(a, b) ? -1 : 1;
}

int StructureElementOffsetCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB)
{
    const OffsetKindData& first = a->offset;
    const OffsetKindData& second = b->offset;
    // The flag of `a` alone decides whether the length counts. With `a` unset and `b` at 4 bytes
    // no difference is found here, while swapped arguments do compare the lengths, so argument
    // order matters.
    if (first.length.isSet)
        if (const int c = LengthDataCompare(&first.length, &second.length))
            return c;
    if (first.endiannessIsSet && first.endianness != ENDIAN_UNDEFINED &&
        first.endianness != second.endianness)
        return first.endianness < second.endianness ? -1 : 1;
    if (first.additional.isSet)
        if (const int c = LengthDataCompare(&first.additional, &second.additional))
            return c;
    // References have no is-set flag and are compared without condition: null against an element
    // is a difference.
    if (const int c = compareIdentity(first.relativeTo, second.relativeTo))
        return c;
    if (const int c = compareIdentity(first.referencedSize, second.referencedSize))
        return c;
    // Whatever is equal so far is decided by the structure reference comparison, which is also the
    // only place elementB is used.
    return StructureElementStructRefCompare(a, b, elementB);
}

RC StructureElementOffsetConvert(ElementKindData* data)
{
    RC_TRY(StructureElementOffsetConvertTo(data, ELEMENT_OFFSET));
    return RC_SUCCESS;
}

RC StructureElementOffsetIsEditable(ElementKindData* data, LogSrc* log, bool* editable)
{
    (void)log;
    // Looks at this block alone: an expression inherited from a parent does not make the element
    // uneditable.
    RC_REQUIRE(data != nullptr && editable != nullptr);
    *editable = data->offset.valueExpression == nullptr;
    return RC_SUCCESS;
}

// ---- Display ----

RC StructureElementOffsetQueryDisplay(StructureElement* element, NUMBER_DISPLAY_TYPE* display)
{
    RC_REQUIRE(display != nullptr);
    // A new offset created without defaults answers NUMBER_DISPLAY_NOT_SET here, although its
    // field holds hex.
    StructureElement* own = findOwn(element, [](const OffsetKindData& d) { return d.displayIsSet; });
    *display = own != nullptr ? offsetOf(own).display : NUMBER_DISPLAY_NOT_SET;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryDisplayIsInherited(StructureElement* element, bool* inherited)
{
    RC_REQUIRE(element != nullptr);
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_OFFSET);
    // An element of another kind has no offset data and counts as not set; the helper's own kind
    // test then makes the answer false.
    RC_TRY(queryInheritedFromParent(element, data != nullptr && data->offset.displayIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementOffsetSetDisplay(StructureElement* element, NUMBER_DISPLAY_TYPE display)
{
    OffsetKindData* data = nullptr;
    RC_TRY(offsetDataFor(element, &data));
    // The flag is tested along with the value because layOutUnset leaves hex unset. Comparing
    // values alone would ignore a request for hex on a new offset and leave it inheriting.
    if (data->displayIsSet && data->display == display)
        return RC_SUCCESS;
    const auto store = [&] {
        data->display = display;
        data->displayIsSet = true;
    };
    // An enumerated value stored over 0 is a first assignment, which nobody is told of.
    if (data->display == NUMBER_DISPLAY_NOT_SET) {
        // Reached by a structure reference converted from a kind without a display, as it skips
        // layOutUnset. A new offset already holds hex, so its first setting takes the announced
        // path below.
        store();
        return RC_SUCCESS;
    }
    RC_TRY(StructureElementChangeKindData(element, ELEMENT_CHANGE_DISPLAY, store));
    return RC_SUCCESS;
}

// ---- Endianness ----

RC StructureElementOffsetQueryEndianess(StructureElement* element, ENDIAN_TYPE* endianness)
{
    RC_REQUIRE(endianness != nullptr);
    StructureElement* own = findOwn(element, [](const OffsetKindData& d) { return d.endiannessIsSet; });
    if (own != nullptr) {
        *endianness = offsetOf(own).endianness;
        return RC_SUCCESS;
    }
    *endianness = ENDIAN_BIG;
    Structure* structure = nullptr;
    // The default comes from the structure around the last element of the chain, not around the
    // element asked about; the two can differ when the parent lies in another structure.
    if (StructureElement* last = StructureElementKindLast(element, ELEMENT_OFFSET))
        RC_TRY(StructureElementQueryEnclosingStructure(last, &structure));
    if (structure == nullptr)
        return RC_SUCCESS;
    ENDIAN_TYPE fallback = ENDIAN_UNDEFINED;
    RC_TRY(StructureQueryDefaultEndianness(structure, &fallback));
    // A structure with an undefined default leaves the big-endian answer standing.
    if (fallback != ENDIAN_UNDEFINED)
        *endianness = fallback;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryEndianessIsInherited(StructureElement* element, bool* inherited)
{
    RC_REQUIRE(element != nullptr && inherited != nullptr);
    // Unlike the display test, this asks for no parent, because an unset byte order can also come
    // from the enclosing structure's default. An unset element at the top of its chain answers
    // true here and false for display.
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_OFFSET);
    *inherited = data != nullptr && !data->offset.endiannessIsSet;
    return RC_SUCCESS;
}

RC StructureElementOffsetSetEndianess(StructureElement* element, ENDIAN_TYPE endianness)
{
    OffsetKindData* data = nullptr;
    RC_TRY(offsetDataFor(element, &data));
    if (data->endianness == endianness)
        return RC_SUCCESS;
    RC_TRY(StructureElementChangeKindData(element, ELEMENT_CHANGE_ENDIANNESS, [&] {
        data->endianness = endianness;
        data->endiannessIsSet = true;
    }));
    return RC_SUCCESS;
}

// ---- Follow null reference ----

RC StructureElementOffsetQueryFollowNullReference(StructureElement* element, bool* follow)
{
    RC_REQUIRE(follow != nullptr);
    StructureElement* own = findOwn(element, [](const OffsetKindData& d) { return d.followNullIsSet; });
    *follow = own != nullptr ? offsetOf(own).followNull : true;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryFollowNullReferenceIsInherited(StructureElement* element, bool* inherited)
{
    RC_REQUIRE(element != nullptr);
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_OFFSET);
    RC_TRY(queryInheritedFromParent(element, data != nullptr && data->offset.followNullIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementOffsetSetFollowNullReference(StructureElement* element, bool follow)
{
    OffsetKindData* data = nullptr;
    RC_TRY(offsetDataFor(element, &data));
    // As with display, the flag counts too: asking for true on a new offset, which holds true
    // unset, still stores and announces it.
    if (data->followNullIsSet && data->followNull == follow)
        return RC_SUCCESS;
    RC_TRY(StructureElementChangeKindData(element, ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE, [&] {
        data->followNull = follow;
        data->followNullIsSet = true;
    }));
    return RC_SUCCESS;
}

// ---- Additional offset ----

RC StructureElementOffsetQueryAdditionalOffset(StructureElement* element, const LENGTH_DATA** additional,
                                               bool followParent)
{
    RC_REQUIRE(additional != nullptr);
    *additional = &kLengthDataEmpty;
    if (!StructureElementIsOfKind(element, ELEMENT_OFFSET))
        return RC_SUCCESS;
    // The element's own record is returned even when it is not set, so the caller can tell from
    // its isSet flag that nothing was given here.
    if (!followParent) {
        *additional = &offsetOf(element).additional;
        return RC_SUCCESS;
    }
    StructureElement* own = findOwn(element, [](const OffsetKindData& d) { return d.additional.isSet; });
    if (own != nullptr)
        *additional = &offsetOf(own).additional;
    return RC_SUCCESS;
}

RC StructureElementOffsetSetAdditionalOffset(StructureElement* element, int64_t value, const TarnString* text,
                                             LENGTH_UNIT unit)
{
    OffsetKindData* data = nullptr;
    RC_TRY(offsetDataFor(element, &data));
    // Worked out on the side first: a text that fails announces and changes nothing.
    LENGTH_DATA next = {};
    next.unit = data->additional.unit;
    RC_TRY(LengthDataSet(&next, StructureElementQueryLogSrc(element), value, text, unit, true));
    // An offset of 0 is 0, not the length's "everything that remains".
    if (text == nullptr)
        next.value = value;
    // The old record is moved out member by member, and its text and expression go with it.
    // Exactly one of the two records is released afterwards: the old one if the store ran,
    // otherwise the new one.
    LENGTH_DATA old = {};
    bool stored = false;
    const RC rc = StructureElementChangeKindData(element, ELEMENT_CHANGE_ADDITIONAL_OFFSET, [&] {
        old = data->additional;
        data->additional = next;
        stored = true;
    });
    if (LengthDataRelease(stored ? &old : &next) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "additional offset", "LengthDataRelease");
    RC_TRY(rc);
    return RC_SUCCESS;
}

// ---- Referenced size and relative-to ----

RC StructureElementOffsetQueryReferencedSize(StructureElement* element, StructureElement** referencedSize)
{
    RC_REQUIRE(referencedSize != nullptr);
    // A null pointer is itself the mark for not set. An element therefore cannot override its
    // parent's reference with "none"; clearing its own brings the parent's back.
    StructureElement* own =
        findOwn(element, [](const OffsetKindData& d) { return d.referencedSize != nullptr; });
    *referencedSize = own != nullptr ? offsetOf(own).referencedSize : nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetSetReferencedSize(StructureElement* element, StructureElement* referencedSize)
{
    RC_TRY(setElementReference(element, &OffsetKindData::referencedSize, ELEMENT_CHANGE_REFERENCED_SIZE,
                               referencedSize));
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryRelativeTo(StructureElement* element, StructureElement** relativeTo)
{
    RC_REQUIRE(relativeTo != nullptr);
    StructureElement* own = findOwn(element, [](const OffsetKindData& d) { return d.relativeTo != nullptr; });
    *relativeTo = own != nullptr ? offsetOf(own).relativeTo : nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetSetRelativeTo(StructureElement* element, StructureElement* relativeTo)
{
    RC_TRY(setElementReference(element, &OffsetKindData::relativeTo, ELEMENT_CHANGE_RELATIVE_TO, relativeTo));
    return RC_SUCCESS;
}

// ---- Referenced structure ----

RC StructureElementOffsetQueryReferencedStructure(StructureElement* element, Structure** structure)
{
    RC_REQUIRE(structure != nullptr);
    // Only a linked structure counts. An element holding just a stored name is passed over here,
    // while the name getter below would answer from it.
    StructureElement* own = findOwn(element, [](const OffsetKindData& d) { return d.structure != nullptr; });
    *structure = own != nullptr ? offsetOf(own).structure : nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryReferencedStructureName(StructureElement* element, TarnString** name)
{
    RC_REQUIRE(name != nullptr);
    *name = nullptr;
    // Walks the chain by hand because each element has two sources to try before moving up. A
    // child with only a stored name answers with that name, even if its parent has a linked
    // structure.
    StructureElement* walk = StructureElementIsOfKind(element, ELEMENT_OFFSET) ? element : nullptr;
    LinkChainWalk steps("element");
    for (; walk != nullptr && steps.goesOn(); walk = StructureElementKindParent(walk, ELEMENT_OFFSET)) {
        const OffsetKindData& data = offsetOf(walk);
        if (data.structure != nullptr) {
            // A linked structure may have no name; the stored name of the same element is then
            // tried before the parent.
            RC_TRY(StructureQueryName(data.structure, name));
            if (*name != nullptr)
                return RC_SUCCESS;
        }
        if (data.structureName != nullptr) {
            *name = data.structureName;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementOffsetSetReferencedStructure(StructureElement* element, Structure* structure)
{
    OffsetKindData* data = nullptr;
    RC_TRY(offsetDataFor(element, &data));
    // Compared with the element's own field, not the inherited answer, so setting the structure a
    // parent already supplies still stores it here.
    if (data->structure == structure)
        return RC_SUCCESS;
    // Held as a use: a structure referring to itself, or two referring to each other, go with their grammar.
    ElementKindData* by = StructureElementQueryKindData(element);
    Structure* taken = nullptr;
    if (structure != nullptr)
        RC_TRY(StructureAddInternalReference(&taken, structure, kStructureLabel, by));
    // Releasing needs the holder as well as the structure, which is why a lambda carrying `by` is
    // passed in place of a plain function.
    RC_TRY(replaceHeld(element, ELEMENT_CHANGE_REFERENCED_STRUCTURE, &data->structure, taken,
                       [by](Structure* held) { return StructureReleaseInternalReference(held, by); }));
    return RC_SUCCESS;
}

// ---- Value expression ----

RC StructureElementOffsetQueryValueExpression(StructureElement* element, Expression** expression)
{
    RC_REQUIRE(expression != nullptr);
    // Goes by the presence flag, while StructureElementOffsetIsEditable tests the pointer. Code
    // that changes one must change the other, or the two will disagree.
    StructureElement* own =
        findOwn(element, [](const OffsetKindData& d) { return d.valueExpressionPresent; });
    *expression = own != nullptr ? offsetOf(own).valueExpression : nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryValueExpressionIsInherited(StructureElement* element, bool* inherited)
{
    RC_REQUIRE(element != nullptr);
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_OFFSET);
    RC_TRY(
        queryInheritedFromParent(element, data != nullptr && data->offset.valueExpressionPresent, inherited));
    return RC_SUCCESS;
}

RC StructureElementOffsetSetValueExpression(StructureElement* element, const TarnString* text)
{
    OffsetKindData* data = nullptr;
    RC_TRY(offsetDataFor(element, &data));
    // Parsed before anything is announced: a text that fails leaves the element as it was.
    Expression* parsed = nullptr;
    // Comes back null for an empty or absent text, and the store below then clears the expression
    // and its flag together.
    RC_TRY(StructureElementParseValueExpression(element, text, &parsed));
    Expression* old = nullptr;
    bool stored = false;
    // There is no shortcut for an unchanged text: setting the same one again replaces the
    // expression object and announces the change, so a pointer borrowed earlier from the getter is
    // no longer valid.
    const RC rc = StructureElementChangeKindData(element, ELEMENT_CHANGE_VALUE_EXPRESSION, [&] {
        old = data->valueExpression;
        data->valueExpression = parsed;
        data->valueExpressionPresent = parsed != nullptr;
        stored = true;
    });
    Expression* drop = stored ? old : parsed;
    RC_RELEASE(ExpressionDestroy, drop);
    RC_TRY(rc);
    return RC_SUCCESS;
}

// ---- Length ----

RC StructureElementOffsetSetLength(StructureElement* element, int64_t value, const TarnString* text,
                                   LENGTH_UNIT unit)
{
    OffsetKindData* data = nullptr;
    RC_TRY(offsetDataFor(element, &data));
    // Only the number is limited; a text is passed on as it is. A value of 12 becomes 8 in bytes
    // and in bits alike.
    RC_TRY(StructureElementSetLength(element, limitLength(value), text, unit));
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryLength(StructureElement* element, int64_t* value, TarnString** text,
                                     Expression** expression, LENGTH_UNIT* unit)
{
    // An element of another kind is treated as no element, so its own length is not reported as an
    // offset's.
    if (!StructureElementIsOfKind(element, ELEMENT_OFFSET))
        element = nullptr;
    RC_TRY(StructureElementQueryLengthData(element, value, text, unit));
    // Asked for separately, since the length query above hands back only value, text and unit.
    if (expression != nullptr)
        RC_TRY(StructureElementQueryLengthExpression(element, expression));
    return RC_SUCCESS;
}
