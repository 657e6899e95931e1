// The grammar reader: elements of each kind, their attributes, and where they are appended.

#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/error.h"
#include "c/log.h"
#include "c/structure.h"
#include "c/structurereaderimpl.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"
#include "c/xmlutil.h"

#include <string.h>

// Builds grammar elements from their XML nodes. GrammarReaderStartElement creates the element,
// links it to an inherited one or gives it defaults, applies the attributes and leaves it in
// reader->element, where at most one element is pending at a time. GrammarReaderEndElement then
// appends it to the top structure. A structure reference is appended at its start already, and
// GrammarReaderEndStructRef just lets go of it. Setters are called for attributes that are
// present, so the others keep their inherited or default setting.
ENGINE_SOURCE("c/structurereaderelements");

// ---- Element start ----

static VALUE_TYPE attributeValueType(STRUCTURE_ELEMENT_TYPE kind, const ReaderAttributes& attributes)
{
    switch (kind) {
    case ELEMENT_BINARY:
        return VALUE_BINARY;
    case ELEMENT_NUMBER: {
        const char* type = attributes.get("type");
        // Float wins over the signed attribute, so a float marked as signed still gets a float
        // value. A number with neither attribute is unsigned.
        if (type != nullptr && strcmp(type, "float") == 0)
            return VALUE_NUMBER_FLOAT;
        const char* signedText = attributes.get("signed");
        return signedText != nullptr && XmlParseSignedFlag(signedText) ? VALUE_NUMBER_SIGNED
                                                                       : VALUE_NUMBER_UNSIGNED;
    }
    case ELEMENT_OFFSET:
    case ELEMENT_GRAMMAR_REF:
        return VALUE_NUMBER_SIGNED;
    case ELEMENT_STRING:
    case ELEMENT_SCRIPT:
        return VALUE_STRING;
    default:
        return VALUE_TYPE(0);
    }
}

// Bounds and fixed values are parsed by the value type that belongs to the kind: a minval of "10"
// becomes an unsigned number on a number element without type and signed, but the text "10" on a
// string element. A bad repeat expression is logged and passed over, while a value that cannot be
// made ends the read.
static RC readCommonAttributes(GrammarReader* reader, const ReaderAttributes& attributes,
                               STRUCTURE_ELEMENT_TYPE kind, StructureElement* element)
{
    StringHolder text;
    const char* repeatMin = attributes.get("repeatmin");
    if (repeatMin != nullptr) {
        TarnString* made = nullptr;
        RC_TRY(GrammarReaderMakeString(reader, repeatMin, &made));
        // Even a plain number goes in as an expression: a repeatmin of "2" is passed as 0 plus the
        // expression "2". The holder keeps the string until the setter is done, and taking the
        // repeatmax string later releases this one.
        text.reset(made);
        RC_TRY(GrammarReaderExpressionSet(reader, StructureElementSetRepeatMin(element, 0, made), element,
                                          nullptr, "repeatmin", repeatMin));
    }
    const char* repeatMax = attributes.get("repeatmax");
    if (repeatMax != nullptr) {
        TarnString* made = nullptr;
        RC_TRY(GrammarReaderMakeString(reader, repeatMax, &made));
        text.reset(made);
        RC_TRY(GrammarReaderExpressionSet(reader, StructureElementSetRepeatMax(element, 0, made), element,
                                          nullptr, "repeatmax", repeatMax));
    }
    const VALUE_TYPE type = attributeValueType(kind, attributes);
    const char* minValue = attributes.get("minval");
    if (minValue != nullptr) {
        Value* value = nullptr;
        RC_TRY(GrammarReaderMakeValue(reader, type, minValue, &value));
        RC_TRY(StructureElementSetMinValue(element, value));
    }
    const char* maxValue = attributes.get("maxval");
    if (maxValue != nullptr) {
        Value* value = nullptr;
        RC_TRY(GrammarReaderMakeValue(reader, type, maxValue, &value));
        RC_TRY(StructureElementSetMaxValue(element, value));
    }
    const char* fixedValue = attributes.get("fixedval");
    if (fixedValue != nullptr) {
        Value* value = nullptr;
        RC_TRY(GrammarReaderMakeValue(reader, type, fixedValue, &value));
        // The fixed value is released here after the call, unlike the two bounds above, which are
        // passed on without a holder. StructureElementAddFixedValue therefore has to keep what it
        // needs by itself.
        ValueHolder holder(value);
        RC_TRY(StructureElementAddFixedValue(element, value));
    }
    // The three flags are set only when written out, so a node that leaves one out does not reset
    // what it inherited.
    const char* mustMatch = attributes.get("mustmatch");
    if (mustMatch != nullptr)
        RC_TRY(StructureElementSetMustMatch(element, XmlParseBool(mustMatch)));
    const char* disabled = attributes.get("disabled");
    if (disabled != nullptr)
        RC_TRY(StructureElementSetDisabled(element, XmlParseBool(disabled)));
    const char* unused = attributes.get("unused");
    if (unused != nullptr)
        RC_TRY(StructureElementSetUnused(element, XmlParseBool(unused)));
    RC_TRY(GrammarReaderReadColors(attributes, element, nullptr));
    RC_TRY(GrammarReaderTakeComment(reader, element, nullptr));
    return RC_SUCCESS;
}

static RC readNumberAttributes(GrammarReader* reader, const ReaderAttributes& attributes,
                               StructureElement* element)
{
    const char* byteAlignment = attributes.get("bytealignment");
    if (byteAlignment != nullptr) {
        // "no" is kept as its own number; the model names only left and right.
        uint32_t alignment = 0;
        if (strcmp(byteAlignment, "no") == 0)
            alignment = 1;
        else if (strcmp(byteAlignment, "left") == 0)
            alignment = BYTE_ALIGNMENT_LEFT;
        else if (strcmp(byteAlignment, "right") == 0)
            alignment = BYTE_ALIGNMENT_RIGHT;
        if (alignment != 0)
            RC_TRY(StructureElementNumberSetByteAlignment(element, BYTE_ALIGNMENT(alignment)));
    }
    const char* type = attributes.get("type");
    bool isFloat = false;
    if (type != nullptr) {
        if (strcmp(type, "integer") == 0) {
            RC_TRY(StructureElementNumberSetType(element, NUMBER_INTEGER));
        } else if (strcmp(type, "float") == 0) {
            isFloat = true;
            RC_TRY(StructureElementNumberSetType(element, NUMBER_FLOAT));
        }
    }
    const char* signedText = attributes.get("signed");
    // The sign is skipped when this node says float, in line with attributeValueType, where float
    // also comes before signed.
    if (signedText != nullptr && !isFloat)
        RC_TRY(StructureElementNumberSetSigned(element, XmlParseSignedFlag(signedText) ? SIGNED_TYPE_YES
                                                                                       : SIGNED_TYPE_NO));
    RC_TRY(GrammarReaderReadLength(reader, attributes, element, nullptr));
    const char* endian = attributes.get("endian");
    // An endian text that is not recognised counts as absent, so ENDIAN_UNDEFINED does not
    // overwrite an inherited byte order.
    if (endian != nullptr && XmlParseEndian(endian) != ENDIAN_UNDEFINED)
        RC_TRY(StructureElementNumberSetEndianess(element, XmlParseEndian(endian)));
    const char* valueExpression = attributes.get("valueexpression");
    if (valueExpression != nullptr) {
        StringHolder expression;
        RC_TRY(GrammarReaderReadExpression(reader, valueExpression, &expression));
        RC_TRY(GrammarReaderExpressionSet(reader,
                                          StructureElementNumberSetValueExpression(element, expression.get()),
                                          element, nullptr, "valueexpression", valueExpression));
    }
    return RC_SUCCESS;
}

// Links to other elements are looked up by reference. A lookup that yields no target leaves the
// link as it was and the read goes on, while a failure code from it ends the read. The referenced
// structure is not handled here but in GrammarReaderStartElement, before the inherited element is
// looked up.
static RC readOffsetAttributes(GrammarReader* reader, const ReaderAttributes& attributes,
                               StructureElement* element)
{
    RC_TRY(GrammarReaderReadLength(reader, attributes, element, nullptr));
    const char* endian = attributes.get("endian");
    if (endian != nullptr && XmlParseEndian(endian) != ENDIAN_UNDEFINED)
        RC_TRY(StructureElementOffsetSetEndianess(element, XmlParseEndian(endian)));
    const char* referencedSize = attributes.get("referenced-size");
    if (referencedSize != nullptr) {
        StructureElement* target = nullptr;
        RC_TRY(GrammarReaderReferenceElement(reader, referencedSize, "Referenced size element", false, false,
                                             &target));
        if (target != nullptr)
            RC_TRY(StructureElementOffsetSetReferencedSize(element, target));
    }
    const char* relativeTo = attributes.get("relative-to");
    // Only a text with the id prefix, such as "id:12", is resolved; another one is ignored without
    // a message.
    if (relativeTo != nullptr && strncmp(relativeTo, "id:", 3) == 0) {
        StructureElement* target = nullptr;
        RC_TRY(GrammarReaderReferenceElement(reader, relativeTo, "Relative to element", true, true, &target));
        if (target != nullptr)
            RC_TRY(StructureElementOffsetSetRelativeTo(element, target));
    }
    const char* additional = attributes.get("additional");
    if (additional != nullptr) {
        StringHolder expression;
        RC_TRY(GrammarReaderReadExpression(reader, additional, &expression));
        RC_TRY(GrammarReaderExpressionSet(
            reader, StructureElementOffsetSetAdditionalOffset(element, 0, expression.get(), LENGTH_BYTE),
            element, nullptr, "additional", additional));
    }
    const char* display = attributes.get("display");
    if (display != nullptr)
        RC_TRY(StructureElementOffsetSetDisplay(element, XmlParseDisplay(display)));
    const char* valueExpression = attributes.get("valueexpression");
    if (valueExpression != nullptr) {
        StringHolder expression;
        RC_TRY(GrammarReaderReadExpression(reader, valueExpression, &expression));
        RC_TRY(GrammarReaderExpressionSet(reader,
                                          StructureElementOffsetSetValueExpression(element, expression.get()),
                                          element, nullptr, "valueexpression", valueExpression));
    }
    const char* follow = attributes.get("follownullreference");
    if (follow != nullptr)
        RC_TRY(StructureElementOffsetSetFollowNullReference(element, XmlParseBool(follow)));
    return RC_SUCCESS;
}

// Length and delimiter depend on the type given on the same node: a length counts for fixed-length
// and pascal, a delimiter for delimiter-terminated, and otherwise they are ignored. A type text
// that is not recognised is set as STRING_LENGTH_NOT_SET, whereas a missing type attribute leaves
// the element's type alone.
static RC readStringAttributes(GrammarReader* reader, const ReaderAttributes& attributes,
                               StructureElement* element)
{
    const char* type = attributes.get("type");
    STRING_LENGTH_TYPE lengthType = STRING_LENGTH_NOT_SET;
    if (type != nullptr) {
        if (strcmp(type, "fixed-length") == 0)
            lengthType = STRING_LENGTH_FIXED;
        else if (strcmp(type, "zero-terminated") == 0)
            lengthType = STRING_LENGTH_ZERO_TERMINATED;
        else if (strcmp(type, "pascal") == 0)
            lengthType = STRING_LENGTH_PASCAL;
        else if (strcmp(type, "delimiter-terminated") == 0)
            lengthType = STRING_LENGTH_DELIMITER_TERMINATED;
        RC_TRY(StructureElementStringSetType(element, lengthType));
    }
    const char* length = attributes.get("length");
    if (length != nullptr && (lengthType == STRING_LENGTH_FIXED || lengthType == STRING_LENGTH_PASCAL)) {
        char* end = nullptr;
        const int64_t number = TextToInt64(length, &end, 10);
        // A plain number from zero up is set directly: "12" is read to its end and passed as 12
        // without an expression. "12+n" stops at the plus sign and "-1" is negative, so both go on
        // as expressions. Keeping negative numbers out matters because -1 and -2 stand for
        // "remaining" and "actual" in the same parameter.
        if (end != length && *end == '\0' && number >= 0) {
            RC_TRY(StructureElementStringSetLength(element, number, nullptr));
        } else {
            int64_t value = 0;
            StringHolder expression;
            LENGTH_UNIT unit = LENGTH_BYTE;
            // "actual" is allowed here, unlike in GrammarReaderReadLength. No unit text is passed
            // and the resulting unit is not used, as the setter for strings takes none.
            RC_TRY(GrammarReaderParseLength(reader, length, nullptr, true, &value, &expression, &unit));
            RC_TRY(GrammarReaderExpressionSet(
                reader, StructureElementStringSetLength(element, value, expression.get()), element, nullptr,
                "length", length));
        }
    }
    const char* delimiter = attributes.get("delimiter");
    if (delimiter != nullptr && lengthType == STRING_LENGTH_DELIMITER_TERMINATED) {
        GrowArray<uint8_t> bytes;
        RC_TRY(XmlParseHexBytes(delimiter, &bytes));
        RC_TRY(StructureElementStringSetDelimiter(element, bytes.data, bytes.count));
    }
    const char* encoding = attributes.get("encoding");
    if (encoding != nullptr)
        RC_TRY(StructureElementStringSetEncoding(element, encoding));
    return RC_SUCCESS;
}

static RC readGrammarRefAttributes(GrammarReader* reader, const ReaderAttributes& attributes,
                                   StructureElement* element)
{
    // Another text attribute of this kind needs just one more row, as long as its setter has the
    // same signature.
    static const struct {
        const char* name;
        RC (*set)(StructureElement*, const TarnString*);
    } kTexts[] = {
        {"filename", StructureElementGrammarRefSetFileName},
        {"uti", StructureElementGrammarRefSetUTI},
        {"fileextension", StructureElementGrammarRefSetFileExtension},
    };
    for (const auto& item : kTexts)
        RC_TRY(GrammarReaderSetTextAttribute(reader, attributes, item.name,
                                             [&](TarnString* made) { return item.set(element, made); }));
    return RC_SUCCESS;
}

static RC readCustomAttributes(GrammarReader* reader, const ReaderAttributes& attributes,
                               StructureElement* element)
{
    const char* script = attributes.get("script");
    if (script != nullptr && strncmp(script, "id:", 3) == 0) {
        const int32_t id = GrammarReaderReferenceId(script);
        Script* found = nullptr;
        // The check has to come before the cast, which would turn a negative id into a large
        // unsigned one. If the id is not positive or no script is found, the script is left as it
        // was and the read goes on.
        if (id > 0)
            RC_TRY(GrammarQueryScriptById(reader->grammar, static_cast<uint32_t>(id), &found));
        if (found != nullptr)
            RC_TRY(StructureElementCustomSetScript(element, found));
    }
    return RC_SUCCESS;
}

static RC dropPendingElement(GrammarReader* reader)
{
    if (reader->element == nullptr)
        return RC_SUCCESS;
    StructureElement* pending = reader->element;
    // The pointer is cleared first, so the reader does not keep a destroyed element when the
    // destruction reports a failure.
    reader->element = nullptr;
    RC_TRY(StructureElementDestroy(pending));
    return RC_SUCCESS;
}

// The element is only lent here: the reader gives up its own hold later, so the structure has to
// keep one itself. Without an open structure nothing is appended, which is traced but still a
// success.
static RC appendToTop(GrammarReader* reader, StructureElement* element)
{
    Structure* top = GrammarReaderTopStructure(reader);
    if (top == nullptr) {
        TarnString* name = nullptr;
        StructureElementQueryName(element, &name);
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Element '%s' outside a structure",
                         GrammarReaderText(name));
        return RC_SUCCESS;
    }
    RC_TRY(StructureAppendElement(top, element, nullptr));
    return RC_SUCCESS;
}

RC GrammarReaderStartElement(GrammarReader* reader, STRUCTURE_ELEMENT_TYPE kind)
{
    // An element inside another (the schema reports it) ends the outer one's reading.
    RC_TRY(dropPendingElement(reader));
    ReaderAttributes attributes;
    RC_TRY(GrammarReaderCollectAttributes(reader, &attributes));
    const char* nameText = attributes.get("name");
    if (nameText == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Missing name attribute for %s element",
                     StructureElementTypeName(kind, false));
        return RC_SUCCESS;
    }
    TarnString* name = nullptr;
    RC_TRY(GrammarReaderMakeString(reader, nameText, &name));
    StringHolder nameHolder(name);
    const char* idText = attributes.get("id");
    const int32_t id = idText != nullptr ? GrammarReaderFileId(idText) : 0;
    StructureElement* element = nullptr;
    RC_TRY(GrammarReaderDefineElement(reader, kind, name, id, &element));
    // From here on the reader holds the element. Storing it before the remaining steps means that
    // a failure in one of them does not lose it.
    reader->element = element;
    if (kind == ELEMENT_STRING)
        RC_TRY(StructureElementStringSetStringFactory(element, reader->factory));

    if (kind == ELEMENT_OFFSET) {
        const char* references = attributes.get("references");
        if (references != nullptr) {
            ReaderIdEntry* entry = nullptr;
            RC_TRY(GrammarReaderReferenceStructure(reader, references, "Referenced structure", &entry));
            if (entry != nullptr) {
                RC_TRY(StructureElementOffsetSetReferencedStructure(element, entry->structure));
                // The use is noted only once the link is set. A reference that yields no entry
                // gets neither, and the element is still read.
                RC_TRY(GrammarReaderNoteUse(reader, entry, USE_OFFSET, element, nullptr));
            }
        }
    } else if (kind == ELEMENT_GRAMMAR_REF) {
        RC_TRY(readGrammarRefAttributes(reader, attributes, element));
    }

    Structure* top = GrammarReaderTopStructure(reader);
    StructureElement* inherited = nullptr;
    // The inherited element is sought by name and kind, starting from the top structure. Either a
    // parent or the defaults apply, not both. This has to come before the attribute readers below:
    // they override single settings, and defaults set after them could overwrite what the file
    // says.
    if (top != nullptr)
        RC_TRY(StructureQueryElementInherited(top, name, kind, &inherited));
    if (inherited != nullptr)
        RC_TRY(StructureElementSetParent(element, inherited, false));
    else
        RC_TRY(StructureElementSetDefaults(element));

    switch (kind) {
    case ELEMENT_NUMBER:
        RC_TRY(readNumberAttributes(reader, attributes, element));
        break;
    case ELEMENT_OFFSET:
        RC_TRY(readOffsetAttributes(reader, attributes, element));
        break;
    case ELEMENT_STRING:
        RC_TRY(readStringAttributes(reader, attributes, element));
        break;
    case ELEMENT_CUSTOM:
        RC_TRY(readCustomAttributes(reader, attributes, element));
        break;
    case ELEMENT_STRUCTURE_REF: {
        const char* structure = attributes.get("structure");
        if (structure != nullptr) {
            ReaderIdEntry* entry = nullptr;
            RC_TRY(GrammarReaderReferenceStructure(reader, structure, "Structure reference", &entry));
            if (entry != nullptr) {
                RC_TRY(StructureElementStructRefSetStructure(element, entry->structure));
                RC_TRY(GrammarReaderNoteUse(reader, entry, USE_STRUCTREF, element, nullptr));
            }
        }
        break;
    }
    default:
        break;
    }
    RC_TRY(readCommonAttributes(reader, attributes, kind, element));
    // Binary and custom elements get their length here. Numbers and offsets have read it in their
    // own readers, and strings follow different rules for it, so those kinds are left out.
    if (kind == ELEMENT_BINARY || kind == ELEMENT_CUSTOM)
        RC_TRY(GrammarReaderReadLength(reader, attributes, element, nullptr));
    if (kind == ELEMENT_NUMBER) {
        const char* display = attributes.get("display");
        if (display != nullptr)
            RC_TRY(StructureElementNumberSetDisplay(element, XmlParseDisplay(display)));
    }
    // A structure reference joins its structure at its start, once its attributes are set. It also
    // stays in reader->element, and GrammarReaderEndStructRef or the next element start releases
    // that hold without appending it again.
    if (kind == ELEMENT_STRUCTURE_REF)
        RC_TRY(appendToTop(reader, element));
    return RC_SUCCESS;
}

RC GrammarReaderEndElement(GrammarReader* reader)
{
    if (reader->element == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element end without an element");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    // The holder takes over the reader's hold and releases it on return, whether or not the append
    // succeeds. Clearing reader->element keeps a later drop from destroying the same element
    // again.
    ElementHolder element(reader->element);
    reader->element = nullptr;
    RC_TRY(appendToTop(reader, element.get()));
    return RC_SUCCESS;
}

// Nothing is appended here because the start has done that; GrammarReaderEndElement in its place
// would append the reference a second time. If an element inside the reference was started and
// ended, nothing is pending any more, and unlike GrammarReaderEndElement this still succeeds.
RC GrammarReaderEndStructRef(GrammarReader* reader)
{
    RC_TRY(dropPendingElement(reader));
    return RC_SUCCESS;
}
