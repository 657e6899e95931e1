// Elements derived from a parent element, copies of elements, and their comparison.

#include "c/element.h"
#include "c/elementimpl.h"
#include "c/elementkind.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/scripts.h"
#include "c/sortedcollection.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"

ENGINE_SOURCE("c/elementcopy");

// ---- Deriving, copying and comparing ----


// A derived structure element: a new structure extending the parent element's, holding its elements as
// derived elements, handed out as the structure's own element with one handle.
static RC deriveStructureElement(StructureElement** element, StructureElement* parent)
{
    Structure* parentStructure = nullptr;
    RC_TRY(StructureElementStructureQueryStructure(parent, &parentStructure));
    if (parentStructure == nullptr) {
        RC_TRY(StructureElementMake(element, ELEMENT_STRUCTURE, nullptr, false, false));
        return RC_SUCCESS;
    }
    // The nesting guard is the parent change's: re-deriving recurses through it.
    Grammar* grammar = nullptr;
    RC_TRY(StructureQueryGrammar(parentStructure, &grammar));
    Structure* created = nullptr;
    RC_TRY(StructureCreate(&created, grammar, "Derived structure"));
    StructureHolder structure(created);
    RC_TRY(StructureSetParent(created, parentStructure, true));
    StructureElement* own = nullptr;
    RC_TRY(StructureQueryOwnElement(created, &own));
    // The element's handle holds the structure from here on.
    RC_TRY(StructureElementCreateReference(element, own));
    return RC_SUCCESS;
}

RC StructureElementCreateDerived(StructureElement** element, StructureElement* parent)
{
    RC_REQUIRE(element != nullptr && parent != nullptr);
    MadeElements operation;
    RC_TRY(MadeElements::charge());
    StructureElement* created = nullptr;
    if (parent->kindData.kind == ELEMENT_STRUCTURE)
        RC_TRY(deriveStructureElement(&created, parent));
    else
        RC_TRY(StructureElementMake(&created, parent->kindData.kind, nullptr, false, false, parent->name));
    ElementHolder held(created);
    RC_TRY(StructureElementSetParent(created, parent, true));
    *element = held.release();
    return RC_SUCCESS;
}

// A structure element's copy stands for its copied structure: it becomes that structure's own element.
static RC adoptCopiedStructure(ElementHolder* copy)
{
    StructureKindData& data = copy->get()->kindData.structure;
    if (data.kind != ELEMENT_STRUCTURE || data.structure == nullptr || data.standsFor)
        return RC_SUCCESS;
    StructureElement* own = nullptr;
    RC_TRY(StructureQueryOwnElement(data.structure, &own));
    StructureElement* handle = nullptr;
    RC_TRY(StructureElementCreateReference(&handle, own));
    copy->reset(handle); // the copy's handle on the structure goes; the own element's keeps it
    return RC_SUCCESS;
}

// A new value copied from the given one (none for none).
static RC copyValue(const Value* value, Value** copy)
{
    *copy = nullptr;
    if (value != nullptr)
        RC_TRY(ValueCreateCopy(copy, value));
    return RC_SUCCESS;
}

RC StructureElementCopy(StructureElement** element, StructureElement* source)
{
    RC_REQUIRE(element != nullptr && source != nullptr);
    MadeElements operation;
    RC_TRY(MadeElements::charge());
    const ElementKindDescriptor* descriptor = nullptr;
    RC_TRY(ElementKindLookup(source->kindData.kind, &descriptor));
    StructureElement* created = nullptr;
    RC_TRY(StructureElementMake(&created, source->kindData.kind, source->name, true, false));
    ElementHolder copy(created);
    if (descriptor->copy != nullptr)
        RC_TRY(descriptor->copy(&created->kindData, &source->kindData));
    RC_TRY(adoptCopiedStructure(&copy));
    StructureElement* target = copy.get();
    TarnString* description = nullptr;
    RC_TRY(StructureElementQueryDescription(source, &description));
    if (description != nullptr)
        RC_TRY(StructureElementSetDescription(target, description));
    if (source->unusedIsSet)
        RC_TRY(StructureElementSetUnused(target, source->unused));
    if (source->repeatMin.isSet)
        RC_TRY(StructureElementSetRepeatMin(target, source->repeatMin.value, source->repeatMin.text));
    if (source->repeatMax.isSet)
        RC_TRY(StructureElementSetRepeatMax(target, source->repeatMax.value, source->repeatMax.text));
    if (source->mustMatchIsSet)
        RC_TRY(StructureElementSetMustMatch(target, source->mustMatch));
    Value* limit = nullptr;
    if (source->minValueIsSet) {
        RC_TRY(copyValue(source->minValue, &limit));
        RC_TRY(StructureElementSetMinValue(target, limit));
    }
    if (source->maxValueIsSet) {
        RC_TRY(copyValue(source->maxValue, &limit));
        RC_TRY(StructureElementSetMaxValue(target, limit));
    }
    if (source->strokeIsSet)
        RC_TRY(StructureElementSetStrokeColor(target, &source->stroke));
    if (source->fillIsSet)
        RC_TRY(StructureElementSetFillColor(target, &source->fill));
    RC_TRY(StructureElementCopyFixedValues(target, source));
    *element = copy.release();
    return RC_SUCCESS;
}

// Lets go of the element's fixed values from the index on.
static void dropFixedValuesFrom(StructureElement* element, uint32_t from)
{
    while (element->fixedValues.count > from) {
        Value* value = element->fixedValues[element->fixedValues.count - 1];
        element->fixedValues.count--;
        RC_RELEASE(ValueDestroyArrayItem, value);
    }
}

// Adds a copy of each of the source's fixed values to the target's list.
static RC addCopiesOf(StructureElement* target, StructureElement* source)
{
    for (uint32_t i = 0; i < source->fixedValues.count; i++) {
        Value* copy = nullptr;
        RC_TRY(ValueCreateCopy(&copy, source->fixedValues[i]));
        ValueHolder held(copy);
        RC_TRY(StructureElementAddFixedValue(target, copy));
    }
    return RC_SUCCESS;
}

RC StructureElementCopyFixedValues(StructureElement* target, StructureElement* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (!source->fixedValuesOwn)
        return RC_SUCCESS;
    // An own list stays own when empty: it stands against a parent's list.
    const bool wasOwn = target->fixedValuesOwn;
    const uint32_t before = target->fixedValues.count;
    RC_TRY(StructureElementSetFixedValuesInherited(target, false));
    const RC rc = addCopiesOf(target, source);
    // A copy refused on the way: the target answers its parent's list again, as before, and the copies
    // added so far go with the list set aside.
    if (rc != RC_SUCCESS && !wasOwn && StructureElementSetFixedValuesInherited(target, true) == RC_SUCCESS)
        dropFixedValuesFrom(target, before);
    RC_TRY(rc);
    return RC_SUCCESS;
}

// -1, 0 or 1 as a is smaller, equal or greater; never overflows.
static int signOf(int64_t a, int64_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

static int compareRepeat(const REPEAT_BOUND& a, StructureElement* b, bool minimum)
{
    int64_t value = 1;
    TarnString* text = nullptr;
    if (minimum)
        StructureElementQueryRepeatMin(b, &value, &text, nullptr);
    else
        StructureElementQueryRepeatMax(b, &value, &text, nullptr);
    if (a.text == nullptr && text == nullptr)
        return signOf(a.value, value);
    return StringCompare(a.text, text);
}

static int compareLimit(StructureElement* a, StructureElement* b, RC (*query)(StructureElement*, Value**))
{
    Value* first = nullptr;
    Value* second = nullptr;
    query(a, &first);
    if (first == nullptr)
        return 0;
    query(b, &second);
    return second == nullptr ? 1 : ValueCompare(first, second);
}

int StructureElementCompare(StructureElement* a, StructureElement* b)
{
    if (a == nullptr || b == nullptr) {
        RC_FAIL(RC_INVALID_PARAMETER);
        return 0;
    }
    if (a == b)
        return 0;
    TarnString* first = nullptr;
    TarnString* second = nullptr;
    StructureElementQueryDescription(a, &first);
    if (first != nullptr) {
        StructureElementQueryDescription(b, &second);
        if (second == nullptr)
            return 1;
        if (const int c = StringCompare(first, second))
            return c;
    }
    StructureElementQueryName(a, &first);
    StructureElementQueryName(b, &second);
    if (first != nullptr && second != nullptr)
        if (const int c = StringCompare(first, second))
            return c;
    // Colours as the elements answer them: an element deriving its colours equals its parent.
    const RGBCOLOR* colorA = nullptr;
    const RGBCOLOR* colorB = nullptr;
    StructureElementQueryFillColor(a, &colorA);
    StructureElementQueryFillColor(b, &colorB);
    if (const int c = RgbColorCompare(colorA, colorB))
        return c;
    StructureElementQueryStrokeColor(a, &colorA);
    StructureElementQueryStrokeColor(b, &colorB);
    if (const int c = RgbColorCompare(colorA, colorB))
        return c;
    if (a->kindData.kind != b->kindData.kind)
        return static_cast<int>(a->kindData.kind) - static_cast<int>(b->kindData.kind);
    const ElementKindDescriptor* descriptor = nullptr;
    if (ElementKindLookup(a->kindData.kind, &descriptor) == RC_SUCCESS && descriptor->compare != nullptr)
        if (const int c = descriptor->compare(&a->kindData, &b->kindData, b))
            return c;
    if (a->repeatMin.isSet)
        if (const int c = compareRepeat(a->repeatMin, b, true))
            return c;
    if (a->repeatMax.isSet)
        if (const int c = compareRepeat(a->repeatMax, b, false))
            return c;
    if (a->mustMatchIsSet) {
        bool mustMatch = false;
        StructureElementQueryMustMatch(b, &mustMatch);
        if (mustMatch != a->mustMatch)
            return 1;
    }
    // Limits a holds itself, as a copy holds only those.
    if (a->minValueIsSet)
        if (const int c = compareLimit(a, b, StructureElementQueryMinValue))
            return c;
    if (a->maxValueIsSet)
        if (const int c = compareLimit(a, b, StructureElementQueryMaxValue))
            return c;
    if (a->fixedValuesOwn && a->fixedValues.count > 0) {
        int32_t count = 0;
        StructureElementQueryFixedValueCount(b, &count);
        // Both counts lie in 0..INT32_MAX: the difference fits.
        if (static_cast<int64_t>(a->fixedValues.count) != count)
            return static_cast<int>(a->fixedValues.count) - count;
        for (uint32_t i = 0; i < a->fixedValues.count; i++) {
            Value* other = nullptr;
            StructureElementQueryFixedValueByIndex(b, static_cast<int32_t>(i), &other);
            if (const int c = ValueCompare(a->fixedValues[i], other))
                return c;
        }
    }
    return 0;
}

RC StructureElementApplyParent(StructureElement* element)
{
    RC_REQUIRE(element != nullptr);
    StructureElement* parent = element->parent;
    if (parent == nullptr)
        return RC_SUCCESS;
    int64_t value = 0;
    TarnString* text = nullptr;
    if (!element->repeatMin.isSet) {
        RC_TRY(StructureElementQueryRepeatMin(parent, &value, &text, nullptr));
        RC_TRY(StructureElementSetRepeatMin(element, value, text));
    }
    if (!element->repeatMax.isSet) {
        RC_TRY(StructureElementQueryRepeatMax(parent, &value, &text, nullptr));
        RC_TRY(StructureElementSetRepeatMax(element, value, text));
    }
    if (!element->mustMatchIsSet) {
        bool mustMatch = false;
        RC_TRY(StructureElementQueryMustMatch(parent, &mustMatch));
        RC_TRY(StructureElementSetMustMatch(element, mustMatch));
    }
    Value* limit = nullptr;
    if (!element->minValueIsSet) {
        RC_TRY(StructureElementQueryMinValue(parent, &limit));
        if (limit != nullptr) {
            RC_TRY(copyValue(limit, &limit));
            RC_TRY(StructureElementSetMinValue(element, limit));
        }
    }
    if (!element->maxValueIsSet) {
        RC_TRY(StructureElementQueryMaxValue(parent, &limit));
        if (limit != nullptr) {
            RC_TRY(copyValue(limit, &limit));
            RC_TRY(StructureElementSetMaxValue(element, limit));
        }
    }
    const RGBCOLOR* color = nullptr;
    if (!element->fillIsSet) {
        RC_TRY(StructureElementQueryFillColor(parent, &color));
        const RGBCOLOR fill = *color;
        RC_TRY(StructureElementSetFillColor(element, &fill));
    }
    if (!element->strokeIsSet) {
        RC_TRY(StructureElementQueryStrokeColor(parent, &color));
        const RGBCOLOR stroke = *color;
        RC_TRY(StructureElementSetStrokeColor(element, &stroke));
    }
    // What else the element takes from its parent, so that letting go of the parent changes nothing it
    // answers. A structure element's length is its structure's, which follows its own parent.
    LENGTH_DATA* own = StructureElementQueryOwnLengthData(element);
    const LENGTH_DATA* inherited = StructureElementInheritedLength(parent);
    if (element->kindData.kind != ELEMENT_STRUCTURE && own != nullptr && !own->isSet &&
        inherited != nullptr) {
        // Copied as it stands: through the setter a custom element's length of 0 would become everything
        // that remains.
        LENGTH_DATA copy = {};
        RC_TRY(LengthDataCopy(&copy, inherited, StructureElementQueryLogSrc(element)));
        const RC rc = StructureElementNotifyWillChange(element, ELEMENT_CHANGE_LENGTH);
        if (rc != RC_SUCCESS) {
            LengthDataRelease(&copy);
            return RC_FAIL(rc);
        }
        LENGTH_DATA old = *own;
        *own = copy;
        LengthDataRelease(&old);
        RC_TRY(StructureElementNotifyChanged(element, ELEMENT_CHANGE_LENGTH));
    }
    if (element->description == nullptr) {
        RC_TRY(StructureElementQueryDescription(parent, &text));
        if (text != nullptr)
            RC_TRY(StructureElementSetDescription(element, text));
    }
    if (!element->unusedIsSet) {
        bool unused = false;
        RC_TRY(StructureElementQueryUnused(parent, &unused));
        RC_TRY(StructureElementSetUnused(element, unused));
    }
    if (!element->fixedValuesOwn) {
        StructureElement* holder = StructureElementFixedValuesHolder(parent);
        if (holder != nullptr) {
            // An own list set aside is not what the element answers: the parent's takes its place.
            dropFixedValuesFrom(element, 0);
            RC_TRY(StructureElementCopyFixedValues(element, holder));
        }
    }
    return RC_SUCCESS;
}
