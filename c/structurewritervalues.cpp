// The grammar writer: limits, fixed values and masks.

#include "c/element.h"
#include "c/elementnumber.h"
#include "c/error.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/structurewriterimpl.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"

// Writes the value constraints of a grammar element through a GrammarWriter: its fixed values, its
// masks, and its minimum and maximum. Fixed values and masks become nested elements, while the
// limits become attributes of an element that the caller has already started. Whatever the element
// merely shares with its parent or its baseline is left out, so the output holds only what the
// element itself sets. The signed reading worked out from the element's number type is handed down
// to each fixed value, including those inside masks. Within an element, attributes are written
// before the description and any nested elements.
ENGINE_SOURCE("c/structurewritervalues");

// ---- Fixed values and masks ----

static RC writeFixedValue(GrammarWriter* w, Value* value, NUMBER_DISPLAY_TYPE display, bool signedReading)
{
    RC_TRY(GrammarWriterStartElement(w, "fixedvalue"));
    TarnString* name = nullptr;
    RC_TRY(ValueQueryName(value, &name));
    // The name is optional; a value without one gets no "name" attribute rather than an empty one.
    if (name != nullptr)
        RC_TRY(GrammarWriterWriteAttributeString(w, "name", name));
    RC_TRY(GrammarWriterWriteValueAttribute(w, "value", value, display, signedReading));
    TarnString* description = nullptr;
    RC_TRY(ValueQueryDescription(value, &description));
    RC_TRY(GrammarWriterWriteDescription(w, description));
    RC_TRY(GrammarWriterEndElement(w));
    return RC_SUCCESS;
}

// Whether the reader takes the element's fixed values as signed numbers: those of a signed integer number.
static bool fixedValuesReadSigned(StructureElement* element)
{
    // A query that fails makes the answer false instead of passing the error on. The order matters
    // too: the number queries run only once the kind is known to be ELEMENT_NUMBER.
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    return StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_NUMBER &&
           StructureElementNumberQueryType(element, &type) == RC_SUCCESS && type != NUMBER_FLOAT &&
           StructureElementNumberQuerySigned(element, &signedType) == RC_SUCCESS &&
           signedType == SIGNED_TYPE_YES;
}

RC GrammarWriterWriteFixedValues(GrammarWriter* w, StructureElement* element, const TarnString* description,
                                 NUMBER_DISPLAY_TYPE display)
{
    // The description comes before the early returns, so it is written even when no "fixedvalues"
    // element follows.
    RC_TRY(GrammarWriterWriteDescription(w, description));
    bool inherited = false;
    RC_TRY(StructureElementQueryFixedValuesInherited(element, &inherited));
    if (inherited)
        return RC_SUCCESS;
    StructureElement* parent = nullptr;
    RC_TRY(StructureElementQueryParent(element, &parent));
    int32_t count = 0;
    RC_TRY(StructureElementQueryFixedValueCount(element, &count));
    // With a parent, a count of zero still produces an empty "fixedvalues" element. That keeps an
    // element whose own list is empty distinct from one that inherits its list, for which nothing
    // is written.
    if (count == 0 && parent == nullptr)
        return RC_SUCCESS;
    RC_TRY(GrammarWriterStartElement(w, "fixedvalues"));
    const bool signedReading = fixedValuesReadSigned(element);
    for (int32_t i = 0; i < count; ++i) {
        Value* value = nullptr;
        RC_TRY(StructureElementQueryFixedValueByIndex(element, i, &value));
        RC_TRY(writeFixedValue(w, value, display, signedReading));
    }
    RC_TRY(GrammarWriterEndElement(w));
    return RC_SUCCESS;
}

static RC writeMask(GrammarWriter* w, Mask* mask, bool signedReading)
{
    RC_TRY(GrammarWriterStartElement(w, "mask"));
    TarnString* name = nullptr;
    RC_TRY(MaskQueryName(mask, &name));
    if (name != nullptr)
        RC_TRY(GrammarWriterWriteAttributeString(w, "name", name));
    uint64_t bits = 0;
    RC_TRY(MaskQueryValue(mask, &bits));
    // The longest text is "0x", sixteen hex digits and the terminating zero, 19 bytes in all; bits
    // of 255 give "0xFF".
    char text[32];
    RC_TRY(TextFormat(text, sizeof text, nullptr, "0x%llX", static_cast<unsigned long long>(bits)));
    RC_TRY(GrammarWriterWriteAttribute(w, "value", text));
    TarnString* description = nullptr;
    RC_TRY(MaskQueryDescription(mask, &description));
    RC_TRY(GrammarWriterWriteDescription(w, description));
    int32_t count = 0;
    RC_TRY(MaskQueryFixedValueCount(mask, &count));
    for (int32_t i = 0; i < count; ++i) {
        Value* value = nullptr;
        RC_TRY(MaskQueryFixedValueByIndex(mask, i, &value));
        // Values inside a mask are shown in hex like the mask itself, whatever display the element
        // uses for its own fixed values.
        RC_TRY(writeFixedValue(w, value, NUMBER_DISPLAY_HEX, signedReading));
    }
    RC_TRY(GrammarWriterEndElement(w));
    return RC_SUCCESS;
}

// The element's masks when they are its own, not its parent's.
RC GrammarWriterWriteMasks(GrammarWriter* w, StructureElement* element)
{
    int32_t count = 0;
    RC_TRY(StructureElementNumberQueryMaskCount(element, &count));
    if (count == 0)
        return RC_SUCCESS;
    Mask* first = nullptr;
    RC_TRY(StructureElementNumberQueryMaskByIndex(element, 0, &first));
    StructureElement* parent = nullptr;
    RC_TRY(StructureElementQueryParent(element, &parent));
    if (parent != nullptr) {
        int32_t parentCount = 0;
        RC_TRY(StructureElementNumberQueryMaskCount(parent, &parentCount));
        Mask* parentFirst = nullptr;
        // An empty parent list has no index 0 to ask for; parentFirst then stays null and the
        // element's masks count as its own.
        if (parentCount > 0)
            RC_TRY(StructureElementNumberQueryMaskByIndex(parent, 0, &parentFirst));
        // Inheritance is recognised by identity: both lists starting with the same Mask object
        // means the element uses its parent's masks. Masks with equal contents but separate
        // objects are still written.
        if (parentFirst == first)
            return RC_SUCCESS;
    }
    const bool signedReading = fixedValuesReadSigned(element);
    for (int32_t i = 0; i < count; ++i) {
        Mask* mask = nullptr;
        RC_TRY(StructureElementNumberQueryMaskByIndex(element, i, &mask));
        RC_TRY(writeMask(w, mask, signedReading));
    }
    return RC_SUCCESS;
}

// Minimum, maximum: written where they differ from the baseline's.
RC GrammarWriterWriteLimits(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
                            NUMBER_DISPLAY_TYPE display, bool signedReading)
{
    Value* own = nullptr;
    Value* base = nullptr;
    RC_TRY(StructureElementQueryMinValue(element, &own));
    RC_TRY(StructureElementQueryMinValue(baseline, &base));
    // A limit the element does not have is skipped, even if the baseline has one.
    if (own != nullptr && !GrammarWriterSameValue(own, base))
        RC_TRY(GrammarWriterWriteValueAttribute(w, "minval", own, display, signedReading));
    RC_TRY(StructureElementQueryMaxValue(element, &own));
    RC_TRY(StructureElementQueryMaxValue(baseline, &base));
    if (own != nullptr && !GrammarWriterSameValue(own, base))
        RC_TRY(GrammarWriterWriteValueAttribute(w, "maxval", own, display, signedReading));
    return RC_SUCCESS;
}

// The value type the reader gives "minval" and "maxval" of a number, from its "type" and "signed".
RC GrammarWriterLimitTypes(StructureElement* element, StructureElement* baseline, bool* anyFloat,
                           bool* anySigned)
{
    *anyFloat = false;
    *anySigned = false;
    // The flags gather over both limits, minimum first. A signed minimum of -5 with an unsigned
    // maximum of 10 gives anySigned true and anyFloat false; a float minimum with a signed maximum
    // sets both.
    for (bool max : {false, true}) {
        Value* own = nullptr;
        Value* base = nullptr;
        RC_TRY(max ? StructureElementQueryMaxValue(element, &own)
                   : StructureElementQueryMinValue(element, &own));
        RC_TRY(max ? StructureElementQueryMaxValue(baseline, &base)
                   : StructureElementQueryMinValue(baseline, &base));
        // This is the same test as in GrammarWriterWriteLimits, so only limits that get written
        // affect the flags. Change the two together, or the flags will describe attributes that
        // are not in the output.
        if (own == nullptr || GrammarWriterSameValue(own, base))
            continue;
        VALUE_TYPE type = VALUE_NONE;
        RC_TRY(ValueQueryType(own, &type));
        *anyFloat = *anyFloat || type == VALUE_NUMBER_FLOAT;
        *anySigned = *anySigned || type == VALUE_NUMBER_SIGNED;
    }
    return RC_SUCCESS;
}
