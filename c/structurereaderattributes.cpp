// The grammar reader: attribute values of the node being read, as texts, values, expressions, lengths and
// colours.

#include "c/element.h"
#include "c/error.h"
#include "c/lengthdata.h"
#include "c/log.h"
#include "c/structure.h"
#include "c/structurereaderimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"
#include "c/xmlutil.h"

#include <string.h>

// Turns the attribute texts of the current XML node into what the setters of elements and
// structures take. GrammarReaderCollectAttributes gathers the node's attributes, and the other
// readers look theirs up by name. A missing length or colour leaves the target as it is, so
// inherited or default settings survive. The code of a setter that got an expression goes through
// GrammarReaderExpressionSet, which decides whether the read goes on. Where both an element and a
// structure can be passed, the element is used if it is not null.
ENGINE_SOURCE("c/structurereaderattributes");

// ---- Strings and values ----

RC GrammarReaderMakeString(GrammarReader* reader, const char* utf8, TarnString** string)
{
    RC_TRY(StringCreateFromUtf8String(string, reader->factory, utf8));
    return RC_SUCCESS;
}

// Names and plain values are borrowed from the libxml2 node, so the collection is good only while
// the XML reader stays on that node. An item is counted after its value is set, so a failure
// leaves no half-filled item within the count. A current node that is missing or no element adds
// nothing and is a success.
RC GrammarReaderCollectAttributes(GrammarReader* reader, ReaderAttributes* attributes)
{
    xmlNodePtr node = xmlTextReaderCurrentNode(reader->xml);
    if (node == nullptr || node->type != XML_ELEMENT_NODE)
        return RC_SUCCESS;
    for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
        if (attributes->count == MAX_ATTRIBUTES || attribute->name == nullptr)
            break; // no element of the format has this many; the rest is ignored as unknown
        ReaderAttribute& item = attributes->items[attributes->count];
        item.name = reinterpret_cast<const char*>(attribute->name);
        item.owned = nullptr;
        xmlNodePtr child = attribute->children;
        if (child == nullptr) {
            item.value = "";
        } else if (child->next == nullptr && child->type == XML_TEXT_NODE && child->content != nullptr) {
            item.value = reinterpret_cast<const char*>(child->content);
        } else {
            // A value made of several nodes, for instance around an entity reference, has no
            // single text to borrow. libxml2 joins the pieces into a new string, kept in owned
            // because it has to be freed, unlike the borrowed ones.
            item.owned = xmlNodeListGetString(node->doc, child, 1);
            if (item.owned == nullptr)
                return RC_FAIL(RC_OUT_OF_MEMORY);
            item.value = reinterpret_cast<const char*>(item.owned);
        }
        attributes->count++;
    }
    return RC_SUCCESS;
}

// A value of the type from an attribute text; RC_NOT_IMPLEMENTED for a kind without value type.
RC GrammarReaderMakeValue(GrammarReader* reader, VALUE_TYPE type, const char* text, Value** made)
{
    // Checking the type first lets the default case below stand for VALUE_STRING alone; a type
    // added here needs its own case there.
    if (type != VALUE_BINARY && type != VALUE_NUMBER_UNSIGNED && type != VALUE_NUMBER_SIGNED &&
        type != VALUE_NUMBER_FLOAT && type != VALUE_STRING) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Not implemented for value type '%d'",
                     static_cast<int>(type));
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    }
    Value* value = nullptr;
    RC_TRY(ValueCreate(&value));
    ValueHolder holder(value);
    switch (type) {
    case VALUE_BINARY: {
        GrowArray<uint8_t> bytes;
        RC_TRY(XmlParseHexBytes(text, &bytes));
        // The length is passed on in bits and has to stay within 32 bits: 536870911 bytes give
        // 4294967288 bits, one byte more would give 4294967296.
        if (bytes.count > UINT32_MAX / 8)
            return RC_FAIL(RC_OUT_OF_RANGE);
        RC_TRY(ValueSetBinaryBits(value, bytes.data, static_cast<uint64_t>(bytes.count) * 8, 0));
        break;
    }
    case VALUE_NUMBER_UNSIGNED:
        RC_TRY(ValueSetNumberUnsigned(value, XmlParseUnsigned(text)));
        break;
    case VALUE_NUMBER_SIGNED:
        RC_TRY(ValueSetNumberSigned(value, XmlParseInteger(text)));
        break;
    case VALUE_NUMBER_FLOAT:
        RC_TRY(ValueSetNumberFloat(value, XmlParseFloat(text)));
        break;
    default: {
        TarnString* string = nullptr;
        RC_TRY(GrammarReaderMakeString(reader, text, &string));
        RC_TRY(ValueSetStringRef(value, string));
        break;
    }
    }
    *made = holder.release();
    return RC_SUCCESS;
}

// ---- Common attribute readers ----

// Whether a setter's code says the expression text itself is at fault (it does not parse, or a constant
// does not evaluate), rather than the engine.
static bool isExpressionFault(RC rc)
{
    // This relies on the order of the RC enum: a code inserted between the two bounds counts as a
    // fault of the expression unless it is excluded here, as these two are.
    return (rc >= RC_EXPR_NOT_FOUND && rc <= RC_EXPR_BAD_VALUE && rc != RC_EXPR_ALREADY_CREATED &&
            rc != RC_EXPR_PARSED_SUCCESSFULLY) ||
           rc == RC_EVAL_PARSE || rc == RC_EVAL_EVALUATE;
}

// The outcome of setting an expression attribute. One bad expression does not cost the whole grammar: it
// is logged with where it stands and why, and the attribute stays unset, as other invalid attributes do.
// Any other failure is the read's.
RC GrammarReaderExpressionSet(GrammarReader* reader, RC rc, StructureElement* element, Structure* structure,
                              const char* attribute, const char* text)
{
    if (rc == RC_SUCCESS)
        return RC_SUCCESS;
    if (!isExpressionFault(rc))
        return RC_FAIL(rc);
    TarnString* name = nullptr;
    if (element != nullptr)
        (void)StructureElementQueryName(element, &name);
    else if (structure != nullptr)
        (void)StructureQueryName(structure, &name);
    const char* reason = nullptr;
    if (ErrorQueryText(rc, &reason) != RC_SUCCESS || reason == nullptr)
        reason = "";
    const LOG_POS position = GrammarReaderPosition(reader);
    // Name and text are cut to 256 bytes each, so an expression of 300 bytes is logged as its
    // first 256 and an ellipsis. This also keeps the cast to int, which the precision needs, in
    // range.
    const size_t shown = 256;
    const size_t textLength = strlen(text);
    const size_t nameLength = strlen(GrammarReaderText(name));
    LogSrcMessage(reader->log, 0, &position, "SRD", 2000, SEVERITY_ERROR,
                  "Invalid expression in attribute '%s' of %s '%.*s%s' at line %llu: '%.*s%s': %s ('%d')",
                  attribute, element != nullptr ? "element" : "structure",
                  static_cast<int>(nameLength < shown ? nameLength : shown), GrammarReaderText(name),
                  nameLength > shown ? "..." : "", static_cast<unsigned long long>(position.offset),
                  static_cast<int>(textLength < shown ? textLength : shown), text,
                  textLength > shown ? "..." : "", reason, static_cast<int>(rc));
    return RC_SUCCESS;
}

// Gives either a negative marker with the expression untouched, or value 0 with the text as
// expression. "remaining" gives -1, "actual" gives -2 where it is allowed and -1 otherwise, and
// "4" gives 0 with the expression "4". The unit is bytes unless the unit text is exactly "bit"; it
// is set before the early returns, so the markers come with a unit too.
RC GrammarReaderParseLength(GrammarReader* reader, const char* text, const char* unitText, bool actualAllowed,
                            int64_t* value, StringHolder* expression, LENGTH_UNIT* unit)
{
    *unit = unitText != nullptr && strcmp(unitText, "bit") == 0 ? LENGTH_BIT : LENGTH_BYTE;
    *value = 0;
    if (strcmp(text, "remaining") == 0 || (!actualAllowed && strcmp(text, "actual") == 0)) {
        *value = -1;
        return RC_SUCCESS;
    }
    if (strcmp(text, "actual") == 0) {
        *value = -2;
        return RC_SUCCESS;
    }
    RC_TRY(GrammarReaderReadExpression(reader, text, expression));
    return RC_SUCCESS;
}

// A colour text that XmlParseColor rejects is skipped without a message, and the colour stays as
// it was.
RC GrammarReaderReadColors(const ReaderAttributes& attributes, StructureElement* element,
                           Structure* structure)
{
    RGBCOLOR color;
    const char* stroke = attributes.get("strokecolor");
    if (stroke != nullptr && XmlParseColor(stroke, &color)) {
        if (element != nullptr)
            RC_TRY(StructureElementSetStrokeColor(element, &color));
        else
            RC_TRY(StructureSetStrokeColor(structure, &color));
    }
    const char* fill = attributes.get("fillcolor");
    if (fill != nullptr && XmlParseColor(fill, &color)) {
        if (element != nullptr)
            RC_TRY(StructureElementSetFillColor(element, &color));
        else
            RC_TRY(StructureSetFillColor(structure, &color));
    }
    return RC_SUCCESS;
}

RC GrammarReaderTakeComment(GrammarReader* reader, StructureElement* element, Structure* structure)
{
    if (reader->comment == nullptr)
        return RC_SUCCESS;
    // The pending comment leaves the reader before the setter runs. It thus goes to a single
    // element or structure, the next one cannot pick it up again, and the holder lets go of it
    // even if the setter fails.
    StringHolder comment(reader->comment);
    reader->comment = nullptr;
    if (element != nullptr)
        RC_TRY(StructureElementSetComment(element, comment.get()));
    else
        RC_TRY(StructureSetComment(structure, comment.get()));
    return RC_SUCCESS;
}

RC GrammarReaderReadLength(GrammarReader* reader, const ReaderAttributes& attributes,
                           StructureElement* element, Structure* structure)
{
    const char* length = attributes.get("length");
    if (length == nullptr)
        return RC_SUCCESS;
    int64_t value = 0;
    StringHolder expression;
    LENGTH_UNIT unit = LENGTH_BYTE;
    RC_TRY(GrammarReaderParseLength(reader, length, attributes.get("lengthunit"), false, &value, &expression,
                                    &unit));
    const RC rc = element != nullptr ? StructureElementSetLength(element, value, expression.get(), unit)
                                     : StructureSetLength(structure, value, expression.get(), unit);
    RC_TRY(GrammarReaderExpressionSet(reader, rc, element, structure, "length", length));
    return RC_SUCCESS;
}

RC GrammarReaderReadExpression(GrammarReader* reader, const char* text, StringHolder* expression)
{
    TarnString* made = nullptr;
    // The text is not parsed here. A syntax error shows up in the code of the setter that receives
    // the string, which is why callers pass that code to GrammarReaderExpressionSet.
    RC_TRY(GrammarReaderMakeString(reader, text, &made));
    expression->reset(made);
    return RC_SUCCESS;
}
