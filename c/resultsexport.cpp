// The display text of a result's value, and the export of a whole container as an indented text dump or as
// an XML document. Both forms are one walk over the results in insertion order (ResultsWalk, which leaves the
// cursor of the incremental walk alone); each callback follows the nesting through the levels of the results
// it is handed.
#include "c/results.h"

#include "c/array.h"
#include "c/element.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/error.h"
#include "c/gio.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twxmlwriter.h"
#include "c/value.h"

#include <string.h>

ENGINE_SOURCE("c/resultsexport");

enum {
    TRACED_NAME_BYTES = 64,  // bytes of a result's name shown in a trace line
    BINARY_SHOWN_BYTES = 12, // bytes of a binary value shown before "..."
    INDENT_PER_LEVEL = 4,
    TEXT_WRITE_SIZE = 64 * 1024, // text: complete lines gathered before they go to the stream
};

struct ExportContext {
    GioStream* stream;
    int32_t level; // level of the result written last
    XmlWriter* writer;
    GrowArray<Result*> kept; // XML: one reference on every structure start met
    // Text: complete lines not yet written, then the line being put together; a line is complete from
    // `complete` on only once lineWrite has taken it.
    GrowArray<char> line;
    uint32_t complete;
    GrowArray<char> attribute; // XML: the attribute value at hand
    TarnString* scratch;       // the value text of the result at hand
};

// ---- Value text ----

static RC appendAscii(TarnString* text, const char* ascii)
{
    // Into an empty text the bytes are set as its only form: the export reads them back as UTF-8, and a
    // number's text then passes through no conversion at all.
    if (StringIsEmpty(text))
        RC_TRY(StringSetUTF8String(text, ascii, strlen(ascii)));
    else
        RC_TRY(StringAppendCodepageString(text, StringEncodingUTF8, ascii, strlen(ascii)));
    return RC_SUCCESS;
}

// The first of the element's fixed values equal to the value that bears a name; NULL when none does.
static RC findFixedValueName(StructureElement* element, const Value* value, TarnString** name)
{
    *name = nullptr;
    int32_t count = 0;
    RC_TRY(StructureElementQueryFixedValueCount(element, &count));
    for (int32_t i = 0; i < count; i++) {
        Value* fixed = nullptr;
        RC_TRY(StructureElementQueryFixedValueByIndex(element, i, &fixed));
        if (ValueCompare(fixed, value) != 0)
            continue;
        TarnString* fixedName = nullptr;
        RC_TRY(ValueQueryName(fixed, &fixedName));
        if (!StringIsEmpty(fixedName)) {
            *name = fixedName;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

static RC appendBinary(TarnString* text, const Value* value)
{
    const uint8_t* bytes = nullptr;
    uint64_t count = 0;
    RC_TRY(ValueQueryBytes(value, &bytes, &count));
    char hex[BINARY_SHOWN_BYTES * 3 + sizeof("...")];
    size_t used = 0;
    for (uint64_t i = 0; i < count && i < BINARY_SHOWN_BYTES; i++) {
        hex[used++] = static_cast<char>(kHexDigits[bytes[i] >> 4]);
        hex[used++] = static_cast<char>(kHexDigits[bytes[i] & 0x0F]);
        hex[used++] = ' ';
    }
    if (count >= BINARY_SHOWN_BYTES) {
        memcpy(hex + used, "...", 3);
        used += 3;
    }
    hex[used] = '\0';
    RC_TRY(appendAscii(text, hex));
    return RC_SUCCESS;
}

static RC appendNumber(TarnString* text, const Value* value, NUMBER_DISPLAY_TYPE display)
{
    // Integers have no exponent form; a grammar may still ask for one, and the export should not fail.
    VALUE_TYPE type = VALUE_NONE;
    RC_TRY(ValueQueryType(value, &type));
    if (display == NUMBER_DISPLAY_EXPONENT && type != VALUE_NUMBER_FLOAT)
        display = NUMBER_DISPLAY_DECIMAL;
    // Room for every number text, so that a long float is shown rather than refused.
    char number[VALUE_NUMBER_TEXT_SIZE] = {};
    RC_TRY(ValueFormatNumber(value, number, sizeof(number), display));
    RC_TRY(appendAscii(text, number));
    return RC_SUCCESS;
}

static RC appendElementValue(Result* result, TarnString* text, bool quoteStrings, TarnString** fixedValueName)
{
    StructureElement* element = nullptr;
    Value* value = nullptr;
    RC_TRY(ResultQueryStructureElement(result, &element, &value, nullptr));
    if (value == nullptr)
        return RC_SUCCESS;
    TarnString* fixedName = nullptr;
    RC_TRY(findFixedValueName(element, value, &fixedName));
    if (fixedName != nullptr && fixedValueName == nullptr) {
        RC_TRY(StringAppend(text, fixedName));
        RC_TRY(appendAscii(text, ": "));
    }
    VALUE_TYPE type = VALUE_NONE;
    RC_TRY(ValueQueryType(value, &type));
    if (type == VALUE_BINARY) {
        RC_TRY(appendBinary(text, value));
    } else if (type == VALUE_STRING) {
        TarnString* string = nullptr;
        RC_TRY(ValueQueryString(value, &string));
        if (quoteStrings)
            RC_TRY(appendAscii(text, "\""));
        if (string != nullptr)
            RC_TRY(StringAppend(text, string));
        if (quoteStrings)
            RC_TRY(appendAscii(text, "\""));
    } else {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        RC_TRY(StructureElementQueryType(element, &kind));
        NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
        switch (kind) {
        case ELEMENT_NUMBER:
            RC_TRY(StructureElementNumberQueryDisplay(element, &display));
            RC_TRY(appendNumber(text, value, display));
            break;
        case ELEMENT_OFFSET:
            RC_TRY(StructureElementOffsetQueryDisplay(element, &display));
            RC_TRY(appendNumber(text, value, display));
            break;
        case ELEMENT_CUSTOM:
        case ELEMENT_SCRIPT:
            RC_TRY(ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL));
            break;
        default:
            TraceMessage(nullptr, kEngineSource, __LINE__, "Invalid element type '%d'",
                         static_cast<int>(kind));
            return RC_FAIL(RC_INVALID_PARAMETER);
        }
    }
    if (fixedValueName != nullptr)
        *fixedValueName = fixedName;
    return RC_SUCCESS;
}

// `fixedValueName`, when given, receives the matching fixed value's name (lent by the element; NULL when
// none matches) instead of having it written before the value.
RC ResultQueryStringRepresentation(Result* result, TarnString* text, bool quoteStrings,
                                   TarnString** fixedValueName)
{
    RC_REQUIRE(result != nullptr && text != nullptr);
    if (fixedValueName != nullptr)
        *fixedValueName = nullptr;
    uint32_t type = 0;
    RC_TRY(ResultQueryType(result, &type));
    if (type == RESULT_STRUCTURE_START_TYPE) {
        Result* valueResult = nullptr;
        RC_TRY(ResultQueryValueResult(result, &valueResult));
        if (valueResult == nullptr || valueResult == result)
            return RC_SUCCESS;
        result = valueResult;
        RC_TRY(ResultQueryType(result, &type));
    }
    if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
        RC_TRY(appendElementValue(result, text, quoteStrings, fixedValueName));
    } else if (type == RESULT_MASK_TYPE) {
        Value* value = nullptr;
        RC_TRY(ResultQueryValue(result, &value));
        if (value != nullptr)
            RC_TRY(appendNumber(text, value, NUMBER_DISPLAY_HEX));
    }
    return RC_SUCCESS;
}

// ---- Failures ----

// Says which result an export stopped at and why: the codes alone leave a grammar author guessing.
static void traceFailedResult(Result* result, RC rc)
{
    TarnString* name = nullptr;
    const char* bytes = nullptr;
    uint32_t length = 0;
    if (ResultQueryName(result, &name) != RC_SUCCESS || name == nullptr ||
        StringQueryUTF8Bytes(name, &bytes, &length) != RC_SUCCESS || bytes == nullptr)
        bytes = "";
    int64_t start = 0;
    uint32_t type = 0;
    (void)ResultQueryStartBits(result, &start);
    (void)ResultQueryType(result, &type);
    const char* text = nullptr;
    ErrorQueryText(rc, &text);
    TraceMessage(
        nullptr, kEngineSource, __LINE__,
        "Export stopped at result '%.*s%s' (type '%u') at byte '%lld': %s ('%d')",
        static_cast<int>(length < uint32_t{TRACED_NAME_BYTES} ? length : uint32_t{TRACED_NAME_BYTES}), bytes,
        length > uint32_t{TRACED_NAME_BYTES} ? "..." : "", type, static_cast<long long>(start >> 3),
        text != nullptr ? text : "", static_cast<int>(rc));
}

// ---- Text form ----

// The string's UTF-8 bytes; "" for none.
static RC utf8Of(const TarnString* string, const char** bytes, uint32_t* length)
{
    *bytes = "";
    *length = 0;
    if (string == nullptr)
        return RC_SUCCESS;
    const char* text = nullptr;
    uint32_t count = 0;
    RC_TRY(StringQueryUTF8Bytes(string, &text, &count));
    if (text != nullptr) {
        *bytes = text;
        *length = count;
    }
    return RC_SUCCESS;
}

static RC lineAppend(ExportContext* context, const char* bytes, size_t length)
{
    if (length > UINT32_MAX ||
        context->line.insertAt(context->line.count, bytes, static_cast<uint32_t>(length)) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

static RC lineAppendText(ExportContext* context, const char* text)
{
    RC_TRY(lineAppend(context, text, strlen(text)));
    return RC_SUCCESS;
}

// A control byte (C0 or DEL) of a text; the text form writes none raw, as the XML form writes none either.
static bool isControlByte(char byte)
{
    const unsigned char value = static_cast<unsigned char>(byte);
    return value < 0x20 || value == 0x7F;
}

// The string's UTF-8 bytes with every control byte shown as U+FFFD: a NUL or a line break inside a value
// would otherwise cut or forge the dump's lines.
static RC lineAppendString(ExportContext* context, const TarnString* string)
{
    const char* bytes = nullptr;
    uint32_t length = 0;
    RC_TRY(utf8Of(string, &bytes, &length));
    uint32_t done = 0;
    for (uint32_t i = 0; i < length; i++) {
        if (!isControlByte(bytes[i]))
            continue;
        RC_TRY(lineAppend(context, bytes + done, i - done));
        RC_TRY(lineAppend(context, "\xEF\xBF\xBD", 3));
        done = i + 1;
    }
    RC_TRY(lineAppend(context, bytes + done, length - done));
    return RC_SUCCESS;
}

static RC lineAppendNumber(ExportContext* context, int64_t number)
{
    char digits[TEXT_DECIMAL_SIZE];
    char* end = digits + sizeof(digits);
    const char* p = TextFormatDecimal(number, end);
    RC_TRY(lineAppend(context, p, static_cast<size_t>(end - p)));
    return RC_SUCCESS;
}

// Blanks for a level; a width of 0 is one blank, as "%*s" of " " writes it.
static RC lineAppendIndent(ExportContext* context, int32_t level)
{
    static const char kBlanks[] = "                                                                ";
    int64_t width = static_cast<int64_t>(level) * INDENT_PER_LEVEL;
    if (width < 1)
        width = 1;
    while (width > 0) {
        const int64_t run = width < static_cast<int64_t>(sizeof(kBlanks) - 1) ? width : sizeof(kBlanks) - 1;
        RC_TRY(lineAppend(context, kBlanks, static_cast<size_t>(run)));
        width -= run;
    }
    return RC_SUCCESS;
}

// Writes out the complete lines gathered so far.
static RC textFlush(ExportContext* context)
{
    const uint32_t count = context->complete;
    context->line.clear();
    context->complete = 0;
    if (count > 0)
        RC_TRY(GioWrite(context->stream, context->line.data, count));
    return RC_SUCCESS;
}

// Takes the line put together as complete and starts a new one; the lines go out in large writes.
static RC lineWrite(ExportContext* context)
{
    context->complete = context->line.count;
    if (context->complete >= TEXT_WRITE_SIZE)
        RC_TRY(textFlush(context));
    return RC_SUCCESS;
}

static RC lineAppendOpeningBrace(ExportContext* context, Result* result, int32_t level)
{
    int32_t children = 0;
    RC_TRY(ResultQueryChildCount(result, &children));
    if (children > 0) {
        RC_TRY(lineAppendIndent(context, level));
        RC_TRY(lineAppendText(context, "{\n"));
    }
    return RC_SUCCESS;
}

static RC dumpStructureStart(ExportContext* context, Result* result, int32_t level)
{
    Structure* structure = nullptr;
    int32_t iteration = 0;
    RC_TRY(ResultQueryStructure(result, &structure, &iteration));
    int64_t start = 0;
    RC_TRY(ResultQueryStartBits(result, &start));
    RC_TRY(lineAppendIndent(context, level));
    if (structure != nullptr) {
        TarnString* name = nullptr;
        RC_TRY(StructureQueryName(structure, &name));
        RC_TRY(lineAppendString(context, name));
    } else {
        RC_TRY(lineAppendText(context, "Root"));
    }
    RC_TRY(lineAppendText(context, " ["));
    RC_TRY(lineAppendNumber(context, iteration));
    RC_TRY(lineAppendText(context, "] ("));
    RC_TRY(lineAppendNumber(context, start >> 3));
    if ((start & 7) != 0) {
        RC_TRY(lineAppendText(context, ":"));
        RC_TRY(lineAppendNumber(context, start & 7));
    }
    RC_TRY(lineAppendText(context, ")\n"));
    RC_TRY(lineAppendOpeningBrace(context, result, level));
    RC_TRY(lineWrite(context));
    return RC_SUCCESS;
}

static RC dumpElement(ExportContext* context, Result* result, int32_t level)
{
    StructureElement* element = nullptr;
    int32_t iteration = 0;
    RC_TRY(ResultQueryStructureElement(result, &element, nullptr, &iteration));
    TarnString* name = nullptr;
    RC_TRY(StructureElementQueryName(element, &name));
    RC_TRY(StringClear(context->scratch));
    RC_TRY(ResultQueryStringRepresentation(result, context->scratch, true, nullptr));
    RC_TRY(lineAppendIndent(context, level));
    RC_TRY(lineAppendString(context, name));
    RC_TRY(lineAppendText(context, ": "));
    RC_TRY(lineAppendString(context, context->scratch));
    RC_TRY(lineAppendText(context, " ["));
    RC_TRY(lineAppendNumber(context, iteration));
    RC_TRY(lineAppendText(context, "]\n"));
    RC_TRY(lineAppendOpeningBrace(context, result, level));
    RC_TRY(lineWrite(context));
    return RC_SUCCESS;
}

// A mask result's name and its value's name (borrowed, either may be NULL), its value in hex in the scratch
// string (empty without a value): what both forms write of a mask.
static RC maskTexts(ExportContext* context, Result* result, TarnString** name, TarnString** valueName)
{
    RC_TRY(ResultQueryName(result, name));
    Value* value = nullptr;
    RC_TRY(ResultQueryValue(result, &value));
    RC_TRY(StringClear(context->scratch));
    if (value != nullptr) {
        RC_TRY(ValueQueryStringRepresentation(value, context->scratch, NUMBER_DISPLAY_HEX));
        RC_TRY(ValueQueryName(value, valueName));
    }
    return RC_SUCCESS;
}

static RC dumpMask(ExportContext* context, Result* result, int32_t level)
{
    TarnString* name = nullptr;
    TarnString* valueName = nullptr;
    RC_TRY(maskTexts(context, result, &name, &valueName));
    RC_TRY(lineAppendIndent(context, level));
    if (!StringIsEmpty(name)) {
        RC_TRY(lineAppendString(context, name));
        RC_TRY(lineAppendText(context, ": "));
    }
    RC_TRY(lineAppendString(context, context->scratch));
    if (!StringIsEmpty(valueName)) {
        RC_TRY(lineAppendText(context, ": "));
        RC_TRY(lineAppendString(context, valueName));
    }
    RC_TRY(lineAppendText(context, "\n"));
    RC_TRY(lineWrite(context));
    return RC_SUCCESS;
}

// What each form writes for a structure start, an element and a mask; a structure end writes nothing
// (the next result's level closes what it ended).
struct ExportForm {
    RC (*start)(ExportContext* context, Result* result, int32_t level);
    RC (*element)(ExportContext* context, Result* result, int32_t level);
    RC (*mask)(ExportContext* context, Result* result, int32_t level);
};

static RC exportByType(const ExportForm& form, ExportContext* context, Result* result, int32_t level)
{
    uint32_t type = 0;
    RC_TRY(ResultQueryType(result, &type));
    switch (type) {
    case RESULT_STRUCTURE_START_TYPE:
        RC_TRY(form.start(context, result, level));
        break;
    case RESULT_STRUCTURE_END_TYPE:
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        RC_TRY(form.element(context, result, level));
        break;
    case RESULT_MASK_TYPE:
        RC_TRY(form.mask(context, result, level));
        break;
    default:
        TraceMessage(nullptr, kEngineSource, __LINE__, "Invalid result type '%d'", static_cast<int>(type));
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    return RC_SUCCESS;
}

// Writes a result of a level in the form; the level stands as written even when the result failed, which
// is traced.
static RC exportResult(const ExportForm& form, ExportContext* context, Result* result, int32_t level)
{
    const RC rc = exportByType(form, context, result, level);
    context->level = level;
    if (rc != RC_SUCCESS) {
        traceFailedResult(result, rc);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

static const ExportForm kTextForm = {dumpStructureStart, dumpElement, dumpMask};

// The text callback. The root (level 0) writes no line and opens no brace, so braces close down to level 1.
static RC dumpVisited(Result* result, void* data)
{
    ExportContext* context = static_cast<ExportContext*>(data);
    int32_t level = 0;
    if (result != nullptr)
        RC_TRY(ResultQueryLevel(result, &level));
    // A line left incomplete by a failed result is not written.
    context->line.count = context->complete;
    while (context->level > level && context->level > 1) {
        RC_TRY(lineAppendIndent(context, context->level - 1));
        RC_TRY(lineAppendText(context, "}\n"));
        RC_TRY(lineWrite(context));
        context->level--;
    }
    if (result == nullptr) {
        context->level = level;
        RC_TRY(textFlush(context));
        return RC_SUCCESS;
    }
    if (level == 0) {
        context->level = level;
        return RC_SUCCESS;
    }
    return exportResult(kTextForm, context, result, level);
}

// ---- XML form ----

static void appendReplacement(GrowArray<char>* text)
{
    text->append('\xEF');
    text->append('\xBF');
    text->append('\xBD');
}

// The UTF-8 bytes as an attribute value XML 1.0 holds: control characters other than tab, LF and CR,
// U+FFFE, U+FFFF and broken sequences become U+FFFD, which the writer would otherwise refuse with the
// whole export; with `underscores`, blanks become "_". NUL-terminated.
static RC xmlAttributeText(const char* bytes, uint32_t length, bool underscores, GrowArray<char>* text)
{
    text->clear();
    // Each byte gives at most three (a replacement) and room is reserved once, so no append below fails.
    if (text->reserve(static_cast<uint64_t>(length) * 3 + 1) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    for (uint32_t i = 0; i < length;) {
        bool allowed = false;
        const size_t n = XmlCharLength(bytes, length, i, &allowed);
        if (n == 0) {
            appendReplacement(text); // one replacement per byte that starts no character
            i++;
            continue;
        }
        if (!allowed)
            appendReplacement(text);
        else if (underscores && bytes[i] == ' ')
            text->append('_');
        else
            text->insertAt(text->count, bytes + i, static_cast<uint32_t>(n));
        i += static_cast<uint32_t>(n);
    }
    text->append('\0');
    return RC_SUCCESS;
}

static RC writeXmlAttribute(ExportContext* context, const char* name, const TarnString* string,
                            bool underscores)
{
    const char* bytes = nullptr;
    uint32_t length = 0;
    RC_TRY(utf8Of(string, &bytes, &length));
    RC_TRY(xmlAttributeText(bytes, length, underscores, &context->attribute));
    RC_TRY(XmlWriterWriteAttribute(context->writer, name, context->attribute.data));
    return RC_SUCCESS;
}

static RC writeXmlStartpos(XmlWriter* writer, int64_t start)
{
    if ((start & 7) == 0)
        RC_TRY(XmlWriterWriteAttributeInt64(writer, "startpos", start >> 3));
    else
        RC_TRY(XmlWriterWriteAttributeFormat(
            writer, "startpos", "%lld:%d", static_cast<long long>(start >> 3), static_cast<int>(start & 7)));
    return RC_SUCCESS;
}

static RC endXmlElementWithoutChildren(XmlWriter* writer, Result* result)
{
    int32_t children = 0;
    RC_TRY(ResultQueryChildCount(result, &children));
    if (children == 0)
        RC_TRY(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

// The "display" attribute of an element result: number and offset elements have one.
static RC writeXmlDisplay(XmlWriter* writer, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
    switch (kind) {
    case ELEMENT_NUMBER:
        RC_TRY(StructureElementNumberQueryDisplay(element, &display));
        break;
    case ELEMENT_OFFSET:
        RC_TRY(StructureElementOffsetQueryDisplay(element, &display));
        break;
    case ELEMENT_BINARY:
    case ELEMENT_STRING:
    case ELEMENT_STRUCTURE:
    case ELEMENT_STRUCTURE_REF:
        return RC_SUCCESS;
    default:
        TraceMessage(nullptr, kEngineSource, __LINE__, "XML writing for type '%d' not implemented",
                     static_cast<int>(kind));
        return RC_SUCCESS;
    }
    static const char* const kDisplayNames[] = {"decimal", "exponent", "hex", "octal", "binary"};
    if (display >= NUMBER_DISPLAY_DECIMAL && display <= NUMBER_DISPLAY_BINARY)
        RC_TRY(XmlWriterWriteAttribute(writer, "display", kDisplayNames[display - 1]));
    return RC_SUCCESS;
}

static RC writeXmlElement(ExportContext* context, Result* result, int32_t level)
{
    uint32_t type = 0;
    RC_TRY(ResultQueryType(result, &type));
    RC_REQUIRE(type == RESULT_STRUCTURE_ELEMENT_TYPE);
    StructureElement* element = nullptr;
    Value* value = nullptr;
    int32_t iteration = 0;
    // An element without a value (an alignment gap, a custom element that set none) is written with an
    // empty value, as the text form shows it.
    RC_TRY(ResultQueryStructureElement(result, &element, &value, &iteration));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    TarnString* name = nullptr;
    RC_TRY(StructureElementQueryName(element, &name));
    TarnString* fixedName = nullptr;
    RC_TRY(StringClear(context->scratch));
    RC_TRY(ResultQueryStringRepresentation(result, context->scratch, false, &fixedName));

    XmlWriter* writer = context->writer;
    RC_TRY(XmlWriterStartElement(writer, StructureElementTypeName(kind, false)));
    RC_TRY(writeXmlAttribute(context, "name", name, false));
    RC_TRY(XmlWriterWriteAttributeInt(writer, "iteration", iteration));
    RC_TRY(writeXmlDisplay(writer, element, kind));
    if (fixedName != nullptr)
        RC_TRY(writeXmlAttribute(context, "fixedval", fixedName, false));
    RC_TRY(writeXmlAttribute(context, "value", context->scratch, false));
    RC_TRY(endXmlElementWithoutChildren(writer, result));
    return RC_SUCCESS;
}

static RC writeXmlStructureStart(ExportContext* context, Result* result, int32_t level)
{
    Result* kept = nullptr;
    RC_TRY(ResultRetain(&kept, result));
    if (context->kept.append(kept) != RC_SUCCESS) {
        RC_RELEASE(ResultDestroy, kept);
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    if (level == 0)
        return RC_SUCCESS;
    Structure* structure = nullptr;
    int32_t iteration = 0;
    RC_TRY(ResultQueryStructure(result, &structure, &iteration));
    int64_t start = 0;
    RC_TRY(ResultQueryStartBits(result, &start));
    XmlWriter* writer = context->writer;
    RC_TRY(XmlWriterStartElement(writer, "structure"));
    if (structure != nullptr) {
        TarnString* name = nullptr;
        RC_TRY(StructureQueryName(structure, &name));
        RC_TRY(writeXmlAttribute(context, "name", name, true));
    } else {
        RC_TRY(XmlWriterWriteAttribute(writer, "name", "Root"));
    }
    RC_TRY(XmlWriterWriteAttributeInt(writer, "iteration", iteration));
    RC_TRY(writeXmlStartpos(writer, start));
    RC_TRY(endXmlElementWithoutChildren(writer, result));
    return RC_SUCCESS;
}

static RC writeXmlMask(ExportContext* context, Result* result, int32_t level)
{
    TarnString* name = nullptr;
    TarnString* valueName = nullptr;
    RC_TRY(maskTexts(context, result, &name, &valueName));
    XmlWriter* writer = context->writer;
    RC_TRY(XmlWriterStartElement(writer, "mask"));
    if (name != nullptr)
        RC_TRY(writeXmlAttribute(context, "name", name, false));
    RC_TRY(writeXmlAttribute(context, "value", context->scratch, false));
    if (valueName != nullptr)
        RC_TRY(writeXmlAttribute(context, "fixedval", valueName, false));
    RC_TRY(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

static const ExportForm kXmlForm = {writeXmlStructureStart, writeXmlElement, writeXmlMask};

// The XML callback; what is still open at the end is closed by the end of the document.
static RC writeXmlVisited(Result* result, void* data)
{
    ExportContext* context = static_cast<ExportContext*>(data);
    int32_t level = 1;
    if (result != nullptr)
        RC_TRY(ResultQueryLevel(result, &level));
    // A result of level 0 (the root, or a structure started while nothing was open) writes no element:
    // what it holds goes on under the same document element, which is not closed before the end.
    for (int32_t open = context->level; open > (level > 1 ? level : 1); open--)
        RC_TRY(XmlWriterEndElement(context->writer));
    if (result == nullptr) {
        context->level = level;
        return RC_SUCCESS;
    }
    return exportResult(kXmlForm, context, result, level);
}

// One document element around everything unless the root holds exactly one structure and is the only
// result of level 0: repeated or no top-level structures, top-level elements, or structures started while
// nothing was open would otherwise make several document elements or none.
static RC needsRootElement(Results* results, bool* needed)
{
    Result* root = nullptr;
    RC_TRY(ResultsQueryRootResult(results, &root));
    int32_t count = 0;
    if (root != nullptr)
        RC_TRY(ResultQueryChildCount(root, &count));
    *needed = true;
    Result* result = nullptr;
    bool found = count == 1;
    while (found) {
        RC_TRY(ResultsQueryPrev(results, result, &result, &found));
        int32_t level = 0;
        if (found)
            RC_TRY(ResultQueryLevel(result, &level));
        if (found && level == 0 && result != root)
            return RC_SUCCESS;
    }
    if (count == 1) {
        Result* child = nullptr;
        RC_TRY(ResultQueryChildByIndex(root, 0, &child));
        uint32_t type = 0;
        RC_TRY(ResultQueryType(child, &type));
        *needed = type != RESULT_STRUCTURE_START_TYPE;
    }
    return RC_SUCCESS;
}

static RC exportXml(Results* results, ExportContext* context)
{
    bool rootElement = false;
    RC_TRY(needsRootElement(results, &rootElement));
    RC_TRY(XmlWriterCreate(&context->writer));
    RC_TRY(XmlWriterOpen(context->writer, context->stream, true));
    RC_TRY(XmlWriterStartDocument(context->writer));
    if (rootElement) {
        RC_TRY(XmlWriterStartElement(context->writer, "structure"));
        RC_TRY(XmlWriterWriteAttribute(context->writer, "name", "Root"));
        RC_TRY(XmlWriterWriteAttributeInt(context->writer, "iteration", 0));
        RC_TRY(XmlWriterWriteAttribute(context->writer, "startpos", "0"));
    }
    RC_TRY(ResultsWalk(results, writeXmlVisited, context));
    RC_TRY(XmlWriterEndDocument(context->writer));
    RC_TRY(XmlWriterClose(context->writer));
    return RC_SUCCESS;
}

RC ResultsExportToFile(Results* results, GioStream* stream, RESULTS_EXPORT_FORMAT format)
{
    RC_REQUIRE(results != nullptr && stream != nullptr);
    if (format != EXPORT_RESULTS_FORMAT_TEXT && format != EXPORT_RESULTS_FORMAT_XML) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Invalid export format: '%d'",
                     static_cast<int>(format));
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    ExportContext context = {};
    context.stream = stream;
    RC_TRY(StringCreate(&context.scratch, nullptr));
    FirstFailure outcome;
    if (format == EXPORT_RESULTS_FORMAT_TEXT) {
        outcome.keep(ResultsWalk(results, dumpVisited, &context));
        // Lines the end of the walk did not write out: a walk that did not reach it.
        outcome.keep(textFlush(&context));
    } else {
        outcome.keep(exportXml(results, &context));
        // The stream is closed with the writer: output of a failed export must not replace a file.
        if (outcome.result() != RC_SUCCESS)
            GioDiscard(stream);
        if (context.writer != nullptr)
            outcome.keep(XmlWriterDestroy(context.writer));
    }
    for (Result* kept : context.kept)
        outcome.keep(ResultDestroy(kept));
    outcome.keep(StringDestroy(context.scratch));
    if (outcome.result() != RC_SUCCESS) {
        const char* text = nullptr;
        ErrorQueryText(outcome.result(), &text);
        TraceMessage(nullptr, kEngineSource, __LINE__, "Export as %s failed: %s ('%d')",
                     format == EXPORT_RESULTS_FORMAT_XML ? "XML" : "text", text != nullptr ? text : "",
                     static_cast<int>(outcome.result()));
        return RC_FAIL(outcome.result());
    }
    return RC_SUCCESS;
}
