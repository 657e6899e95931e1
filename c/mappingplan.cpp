// The element plan: what the element step needs of an element, resolved through its inheritance chains
// once per run instead of for every field it maps.
#include "c/element.h"
#include "c/elementnumber.h"
#include "c/error.h"
#include "c/mapperimpl.h"

ENGINE_SOURCE("c/mappingplan");

// Everything is gathered in a local plan and copied to the caller's only at the end, so a query
// that fails part way returns its code and leaves *plan as it was.
RC ElementPlanResolve(StructureElement* element, ElementPlan* plan)
{
    RC_REQUIRE(element != nullptr && plan != nullptr);
    // The braces give each field a defined start value. The number fields are filled only in the
    // number branch below, so other kinds keep that start value.
    ElementPlan resolved{};
    resolved.element = element;
    RC_TRY(StructureElementQueryType(element, &resolved.kind));
    RC_TRY(StructureElementQueryDisabled(element, &resolved.disabled));
    RC_TRY(StructureElementQueryMustMatch(element, &resolved.mustMatch));
    // A minimum can come as a constant or as an expression, and both are kept. The null argument
    // declines an output the plan does not need.
    RC_TRY(
        StructureElementQueryRepeatMin(element, &resolved.repeatMin, nullptr, &resolved.repeatMinExpression));
    RC_TRY(
        StructureElementQueryRepeatMax(element, &resolved.repeatMax, nullptr, &resolved.repeatMaxExpression));
    RC_TRY(StructureElementQueryScript(element, &resolved.script));
    RC_TRY(StructureElementQueryMinValue(element, &resolved.minValue));
    RC_TRY(StructureElementQueryMaxValue(element, &resolved.maxValue));
    RC_TRY(StructureElementQueryFixedValueCount(element, &resolved.fixedValueCount));
    RC_TRY(StructureElementQueryLengthData(element, &resolved.lengthValue, nullptr, &resolved.lengthUnit));
    RC_TRY(StructureElementQueryLengthExpression(element, &resolved.lengthExpression));
    // A constant length of 0 with no expression counts as having no length; an expression counts
    // as a length before its result is known.
    resolved.hasLength = resolved.lengthValue > 0 || resolved.lengthExpression != nullptr;
    const STRUCTURE_ELEMENT_TYPE kind = resolved.kind;
    // Only these three kinds are asked for a value expression; the field stays null for the
    // others, and plainNumber and plainRange below test it.
    if (kind == ELEMENT_BINARY || kind == ELEMENT_NUMBER || kind == ELEMENT_STRING)
        RC_TRY(StructureElementQueryValueExpression(element, &resolved.valueExpression));
    if (kind == ELEMENT_NUMBER) {
        RC_TRY(StructureElementNumberQueryType(element, &resolved.numberType));
        RC_TRY(StructureElementNumberQueryEndianess(element, &resolved.endianness));
        RC_TRY(StructureElementNumberQuerySigned(element, &resolved.signedType));
        RC_TRY(StructureElementNumberQueryMaskCount(element, &resolved.maskCount));
        // From here on the length is in bits: 4 bytes become 32, while a length in another unit is
        // taken as it stands. The conversion saturates, so a huge byte count cannot wrap round to
        // a small number that would pass the range test below.
        const int64_t bits = resolved.lengthUnit == LENGTH_BYTE
                                 ? LengthDataToBitsSaturated(resolved.lengthValue, LENGTH_BYTE)
                                 : resolved.lengthValue;
        // Only a constant length of one to eight whole bytes sets wholeBits, and never for a
        // float. 32 bits are stored as 32; 12 fails the test for whole bytes and 72 is above the
        // limit, so both leave the start value.
        if (resolved.lengthExpression == nullptr && resolved.numberType != NUMBER_FLOAT && bits >= 8 &&
            bits <= 64 && bits % 8 == 0)
            resolved.wholeBits = bits;
        // A plain number has a whole-byte size and nothing further to evaluate or check: no
        // script, value expression, minimum, maximum, fixed values or masks. A new element
        // property that affects how a number is mapped has to be added to this test too.
        resolved.plainNumber = resolved.wholeBits != 0 && resolved.script == nullptr &&
                               resolved.valueExpression == nullptr && resolved.minValue == nullptr &&
                               resolved.maxValue == nullptr && resolved.fixedValueCount <= 0 &&
                               resolved.maskCount <= 0;
        // Narrows plainNumber to an element that occurs at most once, with both limits constant.
        // Limits of 0 to 1 and 1 to 1 qualify; 1 to 2 does not, nor does a negative minimum or
        // maximum.
        resolved.plainSingle = resolved.plainNumber && resolved.repeatMinExpression == nullptr &&
                               resolved.repeatMaxExpression == nullptr && resolved.repeatMin >= 0 &&
                               resolved.repeatMin <= 1 && resolved.repeatMax == 1;
    }
    // The same test for binary and string elements, set outside the number branch. The length
    // plays no part here, so a user of plainRange has to look at the length fields separately.
    resolved.plainRange = (kind == ELEMENT_BINARY || kind == ELEMENT_STRING) && resolved.script == nullptr &&
                          resolved.valueExpression == nullptr && resolved.minValue == nullptr &&
                          resolved.maxValue == nullptr && resolved.fixedValueCount <= 0;
    // The stamp is the one field that comes from the caller's plan. It is carried over because the
    // assignment below replaces the whole struct, so it must hold a defined value before the call.
    resolved.stamp = plan->stamp;
    *plan = resolved;
    return RC_SUCCESS;
}
