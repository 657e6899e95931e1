// The grammar reader: masks of numbers and the fixed values of elements and masks.

#include "c/element.h"
#include "c/elementnumber.h"
#include "c/error.h"
#include "c/log.h"
#include "c/mask.h"
#include "c/structurereaderimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"
#include "c/xmlutil.h"

// Reads masks and fixed values into two slots of the reader, reader->mask and reader->value, each
// holding at most one object between its start and end tag. The end handlers empty the slots: a
// fixed value goes to the open mask if there is one, otherwise to reader->element, and a mask goes
// to the number element around it. That order of choice relies on GrammarReaderEndMask clearing
// the mask slot.
ENGINE_SOURCE("c/structurereadervalues");

// A kind that takes no fixed values yields type 0, for which GrammarReaderMakeValue returns
// RC_NOT_IMPLEMENTED.
static RC fixedValueType(StructureElement* element, VALUE_TYPE* type)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    switch (kind) {
    case ELEMENT_BINARY:
        *type = VALUE_BINARY;
        break;
    case ELEMENT_NUMBER: {
        // A float takes its fixed values as floats, like its "fixedval"; the type may be inherited.
        NUMBER_TYPE numberType = NUMBER_TYPE_NOT_SET;
        RC_TRY(StructureElementNumberQueryType(element, &numberType));
        if (numberType == NUMBER_FLOAT) {
            *type = VALUE_NUMBER_FLOAT;
            break;
        }
        // Only an explicit SIGNED_TYPE_YES gives a signed value; a sign that is not set counts as
        // unsigned.
        SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
        RC_TRY(StructureElementNumberQuerySigned(element, &signedType));
        *type = signedType == SIGNED_TYPE_YES ? VALUE_NUMBER_SIGNED : VALUE_NUMBER_UNSIGNED;
        break;
    }
    case ELEMENT_OFFSET:
        *type = VALUE_NUMBER_UNSIGNED;
        break;
    case ELEMENT_STRING:
        *type = VALUE_STRING;
        break;
    default:
        *type = VALUE_TYPE(0);
        break;
    }
    return RC_SUCCESS;
}

RC GrammarReaderStartMask(GrammarReader* reader)
{
    ReaderAttributes attributes;
    RC_TRY(GrammarReaderCollectAttributes(reader, &attributes));
    // A mask still pending is destroyed first. The slot is cleared before the call, so a failing
    // destroy leaves no stale pointer behind.
    if (reader->mask != nullptr) {
        Mask* pending = reader->mask;
        reader->mask = nullptr;
        RC_TRY(MaskDestroy(pending));
    }
    Mask* mask = nullptr;
    RC_TRY(MaskCreate(&mask));
    // Stored before the name and value are set, so an early return below still leaves the mask
    // with the reader.
    reader->mask = mask;
    RC_TRY(GrammarReaderSetTextAttribute(reader, attributes, "name",
                                         [&](TarnString* made) { return MaskSetName(mask, made); }));
    const char* value = attributes.get("value");
    if (value != nullptr)
        RC_TRY(MaskSetValue(mask, XmlParseUnsigned(value)));
    return RC_SUCCESS;
}

RC GrammarReaderEndMask(GrammarReader* reader)
{
    if (reader->mask == nullptr)
        return RC_SUCCESS;
    // The holder drops this reference on every path, including the one where the mask is
    // discarded, so the number has to keep a reference of its own.
    MaskHolder mask(reader->mask);
    reader->mask = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (reader->element != nullptr)
        RC_TRY(StructureElementQueryType(reader->element, &kind));
    // Only a number has masks; one anywhere else is dropped (the schema reports it).
    if (kind == ELEMENT_NUMBER)
        RC_TRY(StructureElementNumberAddMask(reader->element, mask.get()));
    else
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Mask outside a number element dropped");
    return RC_SUCCESS;
}

RC GrammarReaderStartFixedValues(GrammarReader* reader)
{
    // Done at the opening tag, so even an empty list stops the element from inheriting fixed
    // values.
    if (reader->element != nullptr)
        RC_TRY(StructureElementSetFixedValuesInherited(reader->element, false));
    return RC_SUCCESS;
}

RC GrammarReaderStartFixedValue(GrammarReader* reader)
{
    if (reader->value != nullptr) {
        Value* pending = reader->value;
        reader->value = nullptr;
        RC_TRY(ValueDestroy(pending));
    }
    ReaderAttributes attributes;
    RC_TRY(GrammarReaderCollectAttributes(reader, &attributes));
    const char* text = attributes.get("value");
    // Both early returns leave reader->value null, which makes the matching end tag do nothing.
    if (text == nullptr) {
        READER_LOG(reader, 0, SEVERITY_ERROR, "Missing attribute '%s' for element '%s'", "value",
                   "fixedvalue");
        return RC_SUCCESS;
    }
    if (reader->element == nullptr) {
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Fixed value '%s' outside an element dropped",
                         text);
        return RC_SUCCESS;
    }
    VALUE_TYPE type = VALUE_TYPE(0);
    // Inside a mask, too, the type comes from the element around it, since a mask carries no kind
    // here.
    RC_TRY(fixedValueType(reader->element, &type));
    Value* value = nullptr;
    RC_TRY(GrammarReaderMakeValue(reader, type, text, &value));
    reader->value = value;
    RC_TRY(GrammarReaderSetTextAttribute(reader, attributes, "name",
                                         [&](TarnString* made) { return ValueSetName(value, made); }));
    return RC_SUCCESS;
}

RC GrammarReaderEndFixedValue(GrammarReader* reader)
{
    if (reader->value == nullptr)
        return RC_SUCCESS;
    ValueHolder value(reader->value);
    reader->value = nullptr;
    if (reader->mask != nullptr) {
        // The holder gives up its reference only after success; if the mask refuses the value, the
        // holder still frees it.
        RC_TRY(MaskAddFixedValue(reader->mask, value.get()));
        value.release(); // the mask took the reference over; an element takes one of its own
    } else if (reader->element != nullptr) {
        RC_TRY(StructureElementAddFixedValue(reader->element, value.get()));
    }
    return RC_SUCCESS;
}
