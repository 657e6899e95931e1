#include "c/structurereader.h"

#include "c/array.h"
#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/mask.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"
#include "c/xmlutil.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <map>
#include <new>
#include <stdio.h>
#include <string.h>

ENGINE_SOURCE("c/structurereader");

namespace {

// Codes of the elements the reader knows; the tag stack holds them.
enum Tag : uint32_t {
    TAG_NONE = 0,
    TAG_UFWB = 1,
    TAG_STRUCTURES = 2,
    TAG_STRUCTURE = 3,
    TAG_STRUCTREF = 4,
    TAG_GRAMMAR = 5,
    TAG_GRAMMARREF = 6,
    TAG_NUMBER = 8,
    TAG_BINARY = 9,
    TAG_CUSTOM = 10,
    TAG_OFFSET = 11,
    TAG_SCRIPTELEMENT = 12,
    TAG_SCRIPTS = 13,
    TAG_STRING = 14,
    TAG_FIXEDVALUE = 15,
    TAG_FIXEDVALUES = 16,
    TAG_MASK = 17,
    TAG_SCRIPT = 19,
    TAG_DESCRIPTION = 20,
};

// What an id or a top-level name stands for while a document is read: a structure, or an element (a
// placeholder number until its definition is read).
struct IdEntry {
    char label[256];
    int32_t id;
    bool defined;
    Structure* structure;      // a handle
    StructureElement* element; // a handle
    TarnString* name;          // key of the name collection
    // A structure made for a reference by name that its definition found by id: the entry that holds the
    // definition, to which what referred to this one is moved.
    IdEntry* alias;
};

struct OpenTag {
    uint32_t code;
    int depth;
};

// Where a reference to a structure not yet defined was stored, held until the read ends.
enum StructureUseKind : uint8_t {
    USE_START,
    USE_OFFSET,
    USE_STRUCTREF,
    USE_BUILDING_BLOCK,
};

struct StructureUse {
    IdEntry* entry;
    StructureUseKind kind;
    StructureElement* element; // a handle
    Structure* structure;      // a handle
};

struct DeferredParent {
    Structure* structure;
    IdEntry* parent;
};

// One attribute of the node being read; the value belongs to the node, or to `owned` when libxml2 had to
// assemble it.
struct Attribute {
    const char* name;
    const char* value;
    xmlChar* owned;
};

enum { MAX_ATTRIBUTES = 64 };

struct Attributes {
    Attribute items[MAX_ATTRIBUTES];
    int count = 0;
    Attributes() = default;
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes()
    {
        for (int i = 0; i < count; i++)
            xmlFree(items[i].owned);
    }
    const char* get(const char* name) const
    {
        for (int i = 0; i < count; i++)
            if (strcmp(items[i].name, name) == 0)
                return items[i].value;
        return nullptr;
    }
};

// Orders the names of the top-level structures.
struct NameLess {
    bool operator()(const TarnString* a, const TarnString* b) const { return StringCompareExact(a, b) < 0; }
};

struct Reader {
    Grammar* grammar = nullptr;
    LogSrc* log = nullptr;
    xmlTextReaderPtr xml = nullptr;
    char version[GRAMMAR_VERSION_SIZE] = {};
    char encoding[GRAMMAR_VERSION_SIZE] = {};
    int32_t nameless = 0;
    GrowArray<Structure*> structures;
    GrowArray<OpenTag> tags;
    GrowArray<DeferredParent> deferred;
    GrowArray<StructureUse> uses;
    StructureElement* element = nullptr; // a handle while it is being read
    Value* value = nullptr;
    Mask* mask = nullptr;
    TarnString* description = nullptr;
    bool descriptionOpen = false;
    TarnString* comment = nullptr;
    StringFactory* factory = nullptr;
    GrowArray<IdEntry*> entries;
    // Balanced trees, not sorted arrays: a document may define a great many structures.
    std::map<int32_t, IdEntry*> byId;
    std::map<const TarnString*, IdEntry*, NameLess> byName; // keys are the entries' names
    // Structures and elements that took their id from the file, in reading order: their ids win.
    GrowArray<void*> fileIds;
};

using StringHolder = ScopedRef<TarnString, StringDestroy>;
using ValueHolder = ScopedRef<Value, ValueDestroy>;
using ScriptHolder = ScopedRef<Script, ScriptDestroy>;
using MaskHolder = ScopedRef<Mask, MaskDestroy>;
using ElementHolder = ScopedRef<StructureElement, StructureElementDestroy>;

RC releaseStructureHandle(Structure* structure)
{
    return StructureDestroy(structure, nullptr);
}
using StructureHolder = ScopedRef<Structure, releaseStructureHandle>;

} // namespace

// ---- Messages ----

static LOG_POS nodePosition(const Reader* reader)
{
    LOG_POS position = {};
    if (reader->xml == nullptr)
        return position;
    xmlNodePtr node = xmlTextReaderCurrentNode(reader->xml);
    const long line = node != nullptr ? xmlGetLineNo(node) : -1;
    position.offset = static_cast<uint64_t>(line > 0 ? line : xmlTextReaderGetParserLineNumber(reader->xml));
    const int column = xmlTextReaderGetParserColumnNumber(reader->xml);
    position.length = static_cast<uint64_t>(column > 0 ? column : 0);
    return position;
}

#define READER_LOG(reader, flags, severity, ...)                                                             \
    do {                                                                                                     \
        const LOG_POS position_ = nodePosition(reader);                                                      \
        LogSrcMessage((reader)->log, (flags), &position_, "SRD", 2000, (severity), __VA_ARGS__);             \
    } while (0)

#define READER_LOG_PLAIN(reader, ...)                                                                        \
    LogSrcMessage((reader)->log, 0, nullptr, "SRD", 2000, SEVERITY_ERROR, __VA_ARGS__)

static const char* textOf(const TarnString* string)
{
    const char* text = string != nullptr ? StringGetUTF8String(string) : nullptr;
    return text != nullptr ? text : "";
}

static void traceInfo(int line, const char* format, const char* text)
{
    TraceMessageInfo(nullptr, kEngineSource, line, format, text);
}

// ---- Strings and values ----

static RC makeString(Reader* reader, const char* utf8, TarnString** string)
{
    RC_TRY(StringCreateFromUtf8String(string, reader->factory, utf8));
    return RC_SUCCESS;
}

static RC collectAttributes(Reader* reader, Attributes* attributes)
{
    xmlNodePtr node = xmlTextReaderCurrentNode(reader->xml);
    if (node == nullptr || node->type != XML_ELEMENT_NODE)
        return RC_SUCCESS;
    for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
        if (attributes->count == MAX_ATTRIBUTES || attribute->name == nullptr)
            break; // no element of the format has this many; the rest is ignored as unknown
        Attribute& item = attributes->items[attributes->count];
        item.name = reinterpret_cast<const char*>(attribute->name);
        item.owned = nullptr;
        xmlNodePtr child = attribute->children;
        if (child == nullptr) {
            item.value = "";
        } else if (child->next == nullptr && child->type == XML_TEXT_NODE && child->content != nullptr) {
            item.value = reinterpret_cast<const char*>(child->content);
        } else {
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
static RC makeValue(Reader* reader, VALUE_TYPE type, const char* text, Value** made)
{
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
        RC_TRY(makeString(reader, text, &string));
        RC_TRY(ValueSetStringRef(value, string));
        break;
    }
    }
    *made = holder.release();
    return RC_SUCCESS;
}

// ---- Id entries ----

static RC releaseEntry(IdEntry* entry)
{
    FirstFailure failures;
    if (entry->structure != nullptr)
        failures.keep(StructureDestroy(entry->structure, nullptr));
    if (entry->element != nullptr)
        failures.keep(StructureElementDestroy(entry->element));
    if (entry->name != nullptr)
        failures.keep(StringDestroy(entry->name));
    MemFree(entry);
    return failures.result();
}

static RC newEntry(Reader* reader, const char* label, int32_t id, IdEntry** made)
{
    RC_TRY(reader->entries.reserve(static_cast<uint64_t>(reader->entries.count) + 1));
    IdEntry* entry = static_cast<IdEntry*>(MemAllocZero(sizeof(IdEntry)));
    if (entry == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    snprintf(entry->label, sizeof entry->label, "%s", label);
    entry->id = id;
    RC_TRY(reader->entries.append(entry));
    *made = entry;
    return RC_SUCCESS;
}

static RC findById(Reader* reader, int32_t id, IdEntry** entry)
{
    *entry = nullptr;
    if (id == 0)
        return RC_SUCCESS;
    const auto found = reader->byId.find(id);
    if (found != reader->byId.end())
        *entry = found->second;
    return RC_SUCCESS;
}

static RC registerId(Reader* reader, IdEntry* entry, int32_t id)
{
    IdEntry* known = nullptr;
    RC_TRY(findById(reader, id, &known));
    if (id == 0 || known != nullptr)
        return RC_SUCCESS;
    entry->id = id;
    try {
        reader->byId.emplace(id, entry);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC findByName(Reader* reader, const TarnString* name, IdEntry** entry)
{
    *entry = nullptr;
    const auto found = reader->byName.find(name);
    if (found != reader->byName.end())
        *entry = found->second;
    return RC_SUCCESS;
}

static RC registerName(Reader* reader, IdEntry* entry, const TarnString* name)
{
    RC_TRY(StringCreateCopy(&entry->name, name));
    try {
        reader->byName.emplace(entry->name, entry);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC newStructure(Reader* reader, IdEntry* entry)
{
    RC_TRY(StructureCreate(&entry->structure, reader->grammar, "Structure created in grammar reading"));
    return RC_SUCCESS;
}

// An id of the file; 0 (none) for one below 1. Ids are handed out from 1 on: a negative one would turn into
// an unsigned id near the top and push the id counter round to the ids it already gave.
static int32_t fileId(const char* text)
{
    const int32_t id = XmlParseInteger32(text);
    return id > 0 ? id : 0;
}

// "id:" and a decimal id, else 0.
static int32_t referenceId(const char* text)
{
    if (strncmp(text, "id:", 3) != 0)
        return 0;
    return fileId(text + 3);
}

// The structure a reference text names, made forward-declared when it is not known yet. NULL when the id
// belongs to an element (logged).
static RC referenceStructure(Reader* reader, const char* text, const char* label, IdEntry** found)
{
    *found = nullptr;
    const bool byId = strncmp(text, "id:", 3) == 0;
    const int32_t id = byId ? referenceId(text) : 0;
    IdEntry* entry = nullptr;
    StringHolder name;
    if (byId) {
        RC_TRY(findById(reader, id, &entry));
    } else {
        TarnString* made = nullptr;
        RC_TRY(makeString(reader, text, &made));
        name.reset(made);
        RC_TRY(findByName(reader, made, &entry));
    }
    if (entry != nullptr && entry->structure == nullptr) {
        READER_LOG(reader, 0, SEVERITY_ERROR, "No element with unique ID '%d' found", id);
        return RC_SUCCESS;
    }
    if (entry == nullptr) {
        RC_TRY(newEntry(reader, label, id, &entry));
        RC_TRY(newStructure(reader, entry));
        RC_TRY(StructureSetForwardDeclared(entry->structure, true));
        if (byId) {
            RC_TRY(registerId(reader, entry, id));
            RC_TRY(StructureSetId(entry->structure, static_cast<uint32_t>(id)));
            RC_TRY(reader->fileIds.append(entry->structure));
        } else {
            RC_TRY(StructureSetName(entry->structure, name.get()));
            RC_TRY(registerName(reader, entry, name.get()));
        }
    }
    *found = entry;
    return RC_SUCCESS;
}

// Notes where a structure still forward-declared was referred to, so that the reference can move when the
// definition turns out to hold another entry.
static RC noteUse(Reader* reader, IdEntry* entry, StructureUseKind kind, StructureElement* element,
                  Structure* structure)
{
    bool forward = false;
    RC_TRY(StructureQueryForwardDeclared(entry->structure, &forward));
    if (!forward)
        return RC_SUCCESS;
    RC_TRY(reader->uses.reserve(static_cast<uint64_t>(reader->uses.count) + 1));
    StructureUse use = {entry, kind, nullptr, nullptr};
    if (element != nullptr)
        RC_TRY(StructureElementCreateReference(&use.element, element));
    if (structure != nullptr) {
        const RC rc =
            StructureCreateReference(&use.structure, structure, "Structure reference in reading", nullptr);
        if (rc != RC_SUCCESS) {
            RC_RELEASE(StructureElementDestroy, use.element);
            return RC_FAIL(rc);
        }
    }
    RC_TRY(reader->uses.append(use));
    return RC_SUCCESS;
}

// The element an "id:" reference names: a placeholder number made when it is not known yet. A structure
// stands for its own element when asked; otherwise NULL (logged).
static RC referenceElement(Reader* reader, const char* text, const char* label, bool structures, bool earlier,
                           StructureElement** element)
{
    *element = nullptr;
    const int32_t id = referenceId(text);
    IdEntry* entry = nullptr;
    RC_TRY(findById(reader, id, &entry));
    if (entry != nullptr && entry->structure != nullptr && structures) {
        RC_TRY(StructureQueryOwnElement(entry->structure, element));
        return RC_SUCCESS;
    }
    if (entry != nullptr && entry->element != nullptr && (!earlier || entry->defined)) {
        *element = entry->element;
        return RC_SUCCESS;
    }
    if (entry != nullptr || earlier) {
        READER_LOG(reader, 0, SEVERITY_ERROR, "No element with unique ID '%d' found", id);
        return RC_SUCCESS;
    }
    // A placeholder that the element's definition turns into itself; one without an id stays undefined.
    RC_TRY(newEntry(reader, label, id, &entry));
    RC_TRY(StructureElementCreate(&entry->element, ELEMENT_NUMBER, nullptr, false));
    if (id != 0) {
        RC_TRY(registerId(reader, entry, id));
        RC_TRY(StructureElementSetId(entry->element, static_cast<uint32_t>(id)));
    }
    *element = entry->element;
    return RC_SUCCESS;
}

// ---- Tag and structure stacks ----

static uint32_t topTag(const Reader* reader)
{
    return reader->tags.count == 0 ? TAG_NONE : reader->tags.data[reader->tags.count - 1].code;
}

static Structure* topStructure(const Reader* reader)
{
    return reader->structures.count == 0 ? nullptr : reader->structures.data[reader->structures.count - 1];
}

// ---- Common attribute readers ----

// Whether a setter's code says the expression text itself is at fault (it does not parse, or a constant
// does not evaluate), rather than the engine.
static bool isExpressionFault(RC rc)
{
    return (rc >= RC_EXPR_NOT_FOUND && rc <= RC_EXPR_BAD_VALUE && rc != RC_EXPR_ALREADY_CREATED &&
            rc != RC_EXPR_PARSED_SUCCESSFULLY) ||
           rc == RC_EVAL_PARSE || rc == RC_EVAL_EVALUATE;
}

// The outcome of setting an expression attribute. One bad expression does not cost the whole grammar: it
// is logged with where it stands and why, and the attribute stays unset, as other invalid attributes do.
// Any other failure is the read's.
static RC expressionAttributeSet(Reader* reader, RC rc, StructureElement* element, Structure* structure,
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
    const LOG_POS position = nodePosition(reader);
    const size_t shown = 256;
    const size_t textLength = strlen(text);
    const size_t nameLength = strlen(textOf(name));
    LogSrcMessage(reader->log, 0, &position, "SRD", 2000, SEVERITY_ERROR,
                  "Invalid expression in attribute '%s' of %s '%.*s%s' at line %llu: '%.*s%s': %s ('%d')",
                  attribute, element != nullptr ? "element" : "structure",
                  static_cast<int>(nameLength < shown ? nameLength : shown), textOf(name),
                  nameLength > shown ? "..." : "", static_cast<unsigned long long>(position.offset),
                  static_cast<int>(textLength < shown ? textLength : shown), text,
                  textLength > shown ? "..." : "", reason, static_cast<int>(rc));
    return RC_SUCCESS;
}

static RC readLength(Reader* reader, const char* text, const char* unitText, bool actualAllowed,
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
    TarnString* made = nullptr;
    RC_TRY(makeString(reader, text, &made));
    expression->reset(made);
    return RC_SUCCESS;
}

static RC readColors(const Attributes& attributes, StructureElement* element, Structure* structure)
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

static RC takeComment(Reader* reader, StructureElement* element, Structure* structure)
{
    if (reader->comment == nullptr)
        return RC_SUCCESS;
    StringHolder comment(reader->comment);
    reader->comment = nullptr;
    if (element != nullptr)
        RC_TRY(StructureElementSetComment(element, comment.get()));
    else
        RC_TRY(StructureSetComment(structure, comment.get()));
    return RC_SUCCESS;
}

// ---- Element start ----

static VALUE_TYPE attributeValueType(STRUCTURE_ELEMENT_TYPE kind, const Attributes& attributes)
{
    switch (kind) {
    case ELEMENT_BINARY:
        return VALUE_BINARY;
    case ELEMENT_NUMBER: {
        const char* type = attributes.get("type");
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

static RC readCommonAttributes(Reader* reader, const Attributes& attributes, STRUCTURE_ELEMENT_TYPE kind,
                               StructureElement* element)
{
    StringHolder text;
    const char* repeatMin = attributes.get("repeatmin");
    if (repeatMin != nullptr) {
        TarnString* made = nullptr;
        RC_TRY(makeString(reader, repeatMin, &made));
        text.reset(made);
        RC_TRY(expressionAttributeSet(reader, StructureElementSetRepeatMin(element, 0, made), element, nullptr,
                                      "repeatmin", repeatMin));
    }
    const char* repeatMax = attributes.get("repeatmax");
    if (repeatMax != nullptr) {
        TarnString* made = nullptr;
        RC_TRY(makeString(reader, repeatMax, &made));
        text.reset(made);
        RC_TRY(expressionAttributeSet(reader, StructureElementSetRepeatMax(element, 0, made), element, nullptr,
                                      "repeatmax", repeatMax));
    }
    const VALUE_TYPE type = attributeValueType(kind, attributes);
    const char* minValue = attributes.get("minval");
    if (minValue != nullptr) {
        Value* value = nullptr;
        RC_TRY(makeValue(reader, type, minValue, &value));
        RC_TRY(StructureElementSetMinValue(element, value));
    }
    const char* maxValue = attributes.get("maxval");
    if (maxValue != nullptr) {
        Value* value = nullptr;
        RC_TRY(makeValue(reader, type, maxValue, &value));
        RC_TRY(StructureElementSetMaxValue(element, value));
    }
    const char* fixedValue = attributes.get("fixedval");
    if (fixedValue != nullptr) {
        Value* value = nullptr;
        RC_TRY(makeValue(reader, type, fixedValue, &value));
        ValueHolder holder(value);
        RC_TRY(StructureElementAddFixedValue(element, value));
    }
    const char* mustMatch = attributes.get("mustmatch");
    if (mustMatch != nullptr)
        RC_TRY(StructureElementSetMustMatch(element, XmlParseBool(mustMatch)));
    const char* disabled = attributes.get("disabled");
    if (disabled != nullptr)
        RC_TRY(StructureElementSetDisabled(element, XmlParseBool(disabled)));
    const char* unused = attributes.get("unused");
    if (unused != nullptr)
        RC_TRY(StructureElementSetUnused(element, XmlParseBool(unused)));
    RC_TRY(readColors(attributes, element, nullptr));
    RC_TRY(takeComment(reader, element, nullptr));
    return RC_SUCCESS;
}

// Length and unit of binary, custom, number and offset elements.
static RC readElementLength(Reader* reader, const Attributes& attributes, StructureElement* element)
{
    const char* length = attributes.get("length");
    if (length == nullptr)
        return RC_SUCCESS;
    int64_t value = 0;
    StringHolder expression;
    LENGTH_UNIT unit = LENGTH_BYTE;
    RC_TRY(readLength(reader, length, attributes.get("lengthunit"), false, &value, &expression, &unit));
    RC_TRY(expressionAttributeSet(reader, StructureElementSetLength(element, value, expression.get(), unit),
                                  element, nullptr, "length", length));
    return RC_SUCCESS;
}

static RC readExpression(Reader* reader, const char* text, StringHolder* expression)
{
    TarnString* made = nullptr;
    RC_TRY(makeString(reader, text, &made));
    expression->reset(made);
    return RC_SUCCESS;
}

static RC readNumberAttributes(Reader* reader, const Attributes& attributes, StructureElement* element)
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
    if (signedText != nullptr && !isFloat)
        RC_TRY(StructureElementNumberSetSigned(element, XmlParseSignedFlag(signedText) ? SIGNED_TYPE_YES
                                                                                       : SIGNED_TYPE_NO));
    RC_TRY(readElementLength(reader, attributes, element));
    const char* endian = attributes.get("endian");
    if (endian != nullptr && XmlParseEndian(endian) != ENDIAN_UNDEFINED)
        RC_TRY(StructureElementNumberSetEndianess(element, XmlParseEndian(endian)));
    const char* valueExpression = attributes.get("valueexpression");
    if (valueExpression != nullptr) {
        StringHolder expression;
        RC_TRY(readExpression(reader, valueExpression, &expression));
        RC_TRY(expressionAttributeSet(reader, StructureElementNumberSetValueExpression(element, expression.get()),
                                      element, nullptr, "valueexpression", valueExpression));
    }
    return RC_SUCCESS;
}

static RC readOffsetAttributes(Reader* reader, const Attributes& attributes, StructureElement* element)
{
    RC_TRY(readElementLength(reader, attributes, element));
    const char* endian = attributes.get("endian");
    if (endian != nullptr && XmlParseEndian(endian) != ENDIAN_UNDEFINED)
        RC_TRY(StructureElementOffsetSetEndianess(element, XmlParseEndian(endian)));
    const char* referencedSize = attributes.get("referenced-size");
    if (referencedSize != nullptr) {
        StructureElement* target = nullptr;
        RC_TRY(referenceElement(reader, referencedSize, "Referenced size element", false, false, &target));
        if (target != nullptr)
            RC_TRY(StructureElementOffsetSetReferencedSize(element, target));
    }
    const char* relativeTo = attributes.get("relative-to");
    if (relativeTo != nullptr && strncmp(relativeTo, "id:", 3) == 0) {
        StructureElement* target = nullptr;
        RC_TRY(referenceElement(reader, relativeTo, "Relative to element", true, true, &target));
        if (target != nullptr)
            RC_TRY(StructureElementOffsetSetRelativeTo(element, target));
    }
    const char* additional = attributes.get("additional");
    if (additional != nullptr) {
        StringHolder expression;
        RC_TRY(readExpression(reader, additional, &expression));
        RC_TRY(expressionAttributeSet(
            reader, StructureElementOffsetSetAdditionalOffset(element, 0, expression.get(), LENGTH_BYTE), element,
            nullptr, "additional", additional));
    }
    const char* display = attributes.get("display");
    if (display != nullptr)
        RC_TRY(StructureElementOffsetSetDisplay(element, XmlParseDisplay(display)));
    const char* valueExpression = attributes.get("valueexpression");
    if (valueExpression != nullptr) {
        StringHolder expression;
        RC_TRY(readExpression(reader, valueExpression, &expression));
        RC_TRY(expressionAttributeSet(reader, StructureElementOffsetSetValueExpression(element, expression.get()),
                                      element, nullptr, "valueexpression", valueExpression));
    }
    const char* follow = attributes.get("follownullreference");
    if (follow != nullptr)
        RC_TRY(StructureElementOffsetSetFollowNullReference(element, XmlParseBool(follow)));
    return RC_SUCCESS;
}

static RC readStringAttributes(Reader* reader, const Attributes& attributes, StructureElement* element)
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
        if (end != length && *end == '\0' && number >= 0) {
            RC_TRY(StructureElementStringSetLength(element, number, nullptr));
        } else {
            int64_t value = 0;
            StringHolder expression;
            LENGTH_UNIT unit = LENGTH_BYTE;
            RC_TRY(readLength(reader, length, nullptr, true, &value, &expression, &unit));
            RC_TRY(expressionAttributeSet(reader, StructureElementStringSetLength(element, value, expression.get()),
                                          element, nullptr, "length", length));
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

static RC readGrammarRefAttributes(Reader* reader, const Attributes& attributes, StructureElement* element)
{
    static const struct {
        const char* name;
        RC (*set)(StructureElement*, const TarnString*);
    } kTexts[] = {
        {"filename", StructureElementGrammarRefSetFileName},
        {"uti", StructureElementGrammarRefSetUTI},
        {"fileextension", StructureElementGrammarRefSetFileExtension},
    };
    for (const auto& item : kTexts) {
        const char* text = attributes.get(item.name);
        if (text == nullptr)
            continue;
        TarnString* made = nullptr;
        RC_TRY(makeString(reader, text, &made));
        StringHolder holder(made);
        RC_TRY(item.set(element, made));
    }
    return RC_SUCCESS;
}

static RC readCustomAttributes(Reader* reader, const Attributes& attributes, StructureElement* element)
{
    const char* script = attributes.get("script");
    if (script != nullptr && strncmp(script, "id:", 3) == 0) {
        const int32_t id = referenceId(script);
        Script* found = nullptr;
        if (id > 0)
            RC_TRY(GrammarQueryScriptById(reader->grammar, static_cast<uint32_t>(id), &found));
        if (found != nullptr)
            RC_TRY(StructureElementCustomSetScript(element, found));
    }
    return RC_SUCCESS;
}

// Makes the element of a definition through its id entry: the placeholder an earlier reference made
// becomes it.
static RC makeElement(Reader* reader, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name, int32_t id,
                      StructureElement** made)
{
    IdEntry* entry = nullptr;
    RC_TRY(findById(reader, id, &entry));
    if (entry != nullptr && entry->element != nullptr && !entry->defined) {
        RC_TRY(StructureElementSetType(entry->element, kind));
        RC_TRY(StructureElementSetName(entry->element, name));
        entry->defined = true;
        RC_TRY(StructureElementCreateReference(made, entry->element));
        RC_TRY(reader->fileIds.append(entry->element));
        return RC_SUCCESS;
    }
    StructureElement* element = nullptr;
    RC_TRY(StructureElementCreate(&element, kind, name, false));
    ElementHolder holder(element);
    if (id != 0) {
        RC_TRY(StructureElementSetId(element, static_cast<uint32_t>(id)));
        RC_TRY(reader->fileIds.append(element));
        if (entry == nullptr) {
            RC_TRY(newEntry(reader, "Element", id, &entry));
            RC_TRY(StructureElementCreateReference(&entry->element, element));
            entry->defined = true;
            RC_TRY(registerId(reader, entry, id));
        }
    }
    *made = holder.release();
    return RC_SUCCESS;
}

static RC dropPendingElement(Reader* reader)
{
    if (reader->element == nullptr)
        return RC_SUCCESS;
    StructureElement* pending = reader->element;
    reader->element = nullptr;
    RC_TRY(StructureElementDestroy(pending));
    return RC_SUCCESS;
}

static RC appendToTop(Reader* reader, StructureElement* element)
{
    Structure* top = topStructure(reader);
    if (top == nullptr) {
        TarnString* name = nullptr;
        StructureElementQueryName(element, &name);
        traceInfo(__LINE__, "Element '%s' outside a structure", textOf(name));
        return RC_SUCCESS;
    }
    RC_TRY(StructureAppendElement(top, element, nullptr));
    return RC_SUCCESS;
}

static RC startElement(Reader* reader, STRUCTURE_ELEMENT_TYPE kind)
{
    // An element inside another (the schema reports it) ends the outer one's reading.
    RC_TRY(dropPendingElement(reader));
    Attributes attributes;
    RC_TRY(collectAttributes(reader, &attributes));
    const char* nameText = attributes.get("name");
    if (nameText == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Missing name attribute for %s element",
                     StructureElementTypeName(kind, false));
        return RC_SUCCESS;
    }
    TarnString* name = nullptr;
    RC_TRY(makeString(reader, nameText, &name));
    StringHolder nameHolder(name);
    const char* idText = attributes.get("id");
    const int32_t id = idText != nullptr ? fileId(idText) : 0;
    StructureElement* element = nullptr;
    RC_TRY(makeElement(reader, kind, name, id, &element));
    reader->element = element;
    if (kind == ELEMENT_STRING)
        RC_TRY(StructureElementStringSetStringFactory(element, reader->factory));

    if (kind == ELEMENT_OFFSET) {
        const char* references = attributes.get("references");
        if (references != nullptr) {
            IdEntry* entry = nullptr;
            RC_TRY(referenceStructure(reader, references, "Referenced structure", &entry));
            if (entry != nullptr) {
                RC_TRY(StructureElementOffsetSetReferencedStructure(element, entry->structure));
                RC_TRY(noteUse(reader, entry, USE_OFFSET, element, nullptr));
            }
        }
    } else if (kind == ELEMENT_GRAMMAR_REF) {
        RC_TRY(readGrammarRefAttributes(reader, attributes, element));
    }

    Structure* top = topStructure(reader);
    StructureElement* inherited = nullptr;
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
            IdEntry* entry = nullptr;
            RC_TRY(referenceStructure(reader, structure, "Structure reference", &entry));
            if (entry != nullptr) {
                RC_TRY(StructureElementStructRefSetStructure(element, entry->structure));
                RC_TRY(noteUse(reader, entry, USE_STRUCTREF, element, nullptr));
            }
        }
        break;
    }
    default:
        break;
    }
    RC_TRY(readCommonAttributes(reader, attributes, kind, element));
    if (kind == ELEMENT_BINARY || kind == ELEMENT_CUSTOM)
        RC_TRY(readElementLength(reader, attributes, element));
    if (kind == ELEMENT_NUMBER) {
        const char* display = attributes.get("display");
        if (display != nullptr)
            RC_TRY(StructureElementNumberSetDisplay(element, XmlParseDisplay(display)));
    }
    if (kind == ELEMENT_STRUCTURE_REF)
        RC_TRY(appendToTop(reader, element));
    return RC_SUCCESS;
}

static RC endElement(Reader* reader)
{
    if (reader->element == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element end without an element");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    ElementHolder element(reader->element);
    reader->element = nullptr;
    RC_TRY(appendToTop(reader, element.get()));
    return RC_SUCCESS;
}

static RC endStructRef(Reader* reader)
{
    RC_TRY(dropPendingElement(reader));
    return RC_SUCCESS;
}

// ---- Structures ----

static bool isLoopRefusal(RC rc)
{
    return rc == RC_INVALID_PARAMETER || rc == RC_OUT_OF_RANGE;
}

static void reportOwnParent(Reader* reader, Structure* structure)
{
    TarnString* name = nullptr;
    StructureQueryName(structure, &name);
    READER_LOG(reader, 0, SEVERITY_ERROR, "Structure defined as its own parent: '%s'", textOf(name));
}

// A parent link; one that would close a loop or that the model refuses as too deep is logged and dropped.
static RC linkParent(Reader* reader, Structure* structure, Structure* parent, bool rederive)
{
    const RC rc = StructureSetParent(structure, parent, rederive);
    if (rc == RC_SUCCESS)
        return RC_SUCCESS;
    if (!isLoopRefusal(rc))
        return RC_FAIL(rc);
    reportOwnParent(reader, structure);
    return RC_SUCCESS;
}

// Finds or makes the entry of a structure definition.
static RC defineStructure(Reader* reader, const TarnString* name, int32_t id, bool topLevel,
                          IdEntry** defined)
{
    IdEntry* entry = nullptr;
    RC_TRY(findById(reader, id, &entry));
    if (entry == nullptr && topLevel)
        RC_TRY(findByName(reader, name, &entry));
    if (entry != nullptr && (entry->defined || entry->structure == nullptr))
        entry = nullptr; // the id (or name) stays with the first holder
    if (entry != nullptr) {
        entry->defined = true;
        RC_TRY(StructureSetForwardDeclared(entry->structure, false));
        TarnString* known = nullptr;
        RC_TRY(StructureQueryName(entry->structure, &known));
        if (known == nullptr)
            RC_TRY(StructureSetName(entry->structure, name));
        // Found by name, the definition's id finds it too.
        RC_TRY(registerId(reader, entry, id));
    } else {
        RC_TRY(newEntry(reader, "Structure", id, &entry));
        RC_TRY(newStructure(reader, entry));
        entry->defined = true;
        RC_TRY(StructureSetName(entry->structure, name));
        RC_TRY(registerId(reader, entry, id));
    }
    if (id != 0) {
        RC_TRY(StructureSetId(entry->structure, static_cast<uint32_t>(id)));
        RC_TRY(reader->fileIds.append(entry->structure));
    }
    if (topLevel) {
        IdEntry* named = nullptr;
        RC_TRY(findByName(reader, name, &named));
        if (named != nullptr && named != entry && !named->defined && named->structure != nullptr) {
            // Referred to by name before and defined under an id referred to as well: one structure.
            named->alias = entry;
            named->defined = true;
            reader->byName.erase(named->name);
            named = nullptr;
        }
        if (named != nullptr && named != entry)
            READER_LOG(reader, 0, SEVERITY_ERROR, "Base structure with name '%s' defined more than once",
                       textOf(name));
        else if (named == nullptr)
            RC_TRY(registerName(reader, entry, name));
    }
    *defined = entry;
    return RC_SUCCESS;
}

static RC readStructureLength(Reader* reader, const Attributes& attributes, Structure* structure)
{
    const char* length = attributes.get("length");
    if (length == nullptr)
        return RC_SUCCESS;
    int64_t value = 0;
    StringHolder expression;
    LENGTH_UNIT unit = LENGTH_BYTE;
    RC_TRY(readLength(reader, length, attributes.get("lengthunit"), false, &value, &expression, &unit));
    RC_TRY(expressionAttributeSet(reader, StructureSetLength(structure, value, expression.get(), unit), nullptr,
                                  structure, "length", length));
    return RC_SUCCESS;
}

static RC readStructureAttributes(Reader* reader, const Attributes& attributes, Structure* structure)
{
    const char* signedText = attributes.get("signed");
    if (signedText != nullptr)
        RC_TRY(StructureSetDefaultSigned(structure,
                                         XmlParseSignedFlag(signedText) ? SIGNED_TYPE_YES : SIGNED_TYPE_NO));
    const char* endian = attributes.get("endian");
    if (endian != nullptr && XmlParseEndian(endian) != ENDIAN_UNDEFINED)
        RC_TRY(StructureSetDefaultEndianness(structure, XmlParseEndian(endian)));
    const char* encoding = attributes.get("encoding");
    if (encoding != nullptr) {
        StringEncoding resolved = nullptr;
        if (StringFactoryQueryEncodingName(reader->factory, &resolved, encoding) == RC_SUCCESS)
            RC_TRY(StructureSetDefaultEncoding(structure, resolved));
        else
            READER_LOG(reader, 0, SEVERITY_ERROR, "Unknown encoding '%s'", encoding);
    }
    RC_TRY(readStructureLength(reader, attributes, structure));
    const char* lengthOffset = attributes.get("lengthoffset");
    if (lengthOffset != nullptr)
        RC_TRY(StructureSetLengthOffset(structure, static_cast<uint32_t>(XmlParseInteger32(lengthOffset))));
    const char* alignment = attributes.get("alignment");
    if (alignment != nullptr)
        RC_TRY(StructureSetAlignment(
            structure, static_cast<uint64_t>(static_cast<int64_t>(XmlParseInteger32(alignment)))));
    const char* repeat = attributes.get("repeat");
    if (repeat != nullptr) {
        StructureElement* element = nullptr;
        RC_TRY(referenceElement(reader, repeat, "Repeat count element", false, false, &element));
        if (element != nullptr)
            RC_TRY(StructureSetRepeatCountElement(structure, element));
    }
    StringHolder text;
    const char* repeatMin = attributes.get("repeatmin");
    if (repeatMin != nullptr) {
        RC_TRY(readExpression(reader, repeatMin, &text));
        RC_TRY(expressionAttributeSet(reader, StructureSetRepeatMin(structure, 0, text.get()), nullptr, structure,
                                      "repeatmin", repeatMin));
    }
    const char* repeatMax = attributes.get("repeatmax");
    if (repeatMax != nullptr) {
        RC_TRY(readExpression(reader, repeatMax, &text));
        RC_TRY(expressionAttributeSet(reader, StructureSetRepeatMax(structure, 0, text.get()), nullptr, structure,
                                      "repeatmax", repeatMax));
    }
    const char* order = attributes.get("order");
    if (order != nullptr) {
        const uint32_t value = strcmp(order, "fixed") == 0 ? 1 : (strcmp(order, "variable") == 0 ? 2 : 0);
        RC_TRY(StructureSetOrder(structure, ORDER_TYPE(value)));
    }
    const char* disabled = attributes.get("disabled");
    if (disabled != nullptr)
        RC_TRY(StructureSetDisabled(structure, XmlParseBool(disabled)));
    const char* debug = attributes.get("debug");
    if (debug != nullptr)
        RC_TRY(StructureSetDebug(structure, XmlParseBool(debug)));
    const char* floating = attributes.get("floating");
    if (floating != nullptr)
        RC_TRY(StructureSetFloating(structure, XmlParseBool(floating)));
    RC_TRY(readColors(attributes, nullptr, structure));
    const char* valueExpression = attributes.get("valueexpression");
    if (valueExpression != nullptr) {
        RC_TRY(readExpression(reader, valueExpression, &text));
        RC_TRY(expressionAttributeSet(reader, StructureSetValueExpression(structure, text.get()), nullptr,
                                      structure, "valueexpression", valueExpression));
    }
    const char* consistsOf = attributes.get("consists-of");
    if (consistsOf != nullptr) {
        IdEntry* entry = nullptr;
        RC_TRY(referenceStructure(reader, consistsOf, "Building block structure", &entry));
        if (entry != nullptr) {
            RC_TRY(StructureSetBuildingBlock(structure, entry->structure));
            RC_TRY(noteUse(reader, entry, USE_BUILDING_BLOCK, nullptr, structure));
        }
    }
    const char* extends = attributes.get("extends");
    if (extends != nullptr) {
        IdEntry* entry = nullptr;
        RC_TRY(referenceStructure(reader, extends, "Parent structure", &entry));
        if (entry != nullptr && entry->structure == structure) {
            reportOwnParent(reader, structure);
        } else if (entry != nullptr) {
            bool forward = false;
            RC_TRY(StructureQueryForwardDeclared(entry->structure, &forward));
            if (forward)
                RC_TRY(reader->deferred.append(DeferredParent{structure, entry}));
            else
                RC_TRY(linkParent(reader, structure, entry->structure, false));
        }
    }
    return RC_SUCCESS;
}

static RC startStructure(Reader* reader)
{
    Attributes attributes;
    RC_TRY(collectAttributes(reader, &attributes));
    const char* idText = attributes.get("id");
    const int32_t id = idText != nullptr ? fileId(idText) : 0;
    TarnString* name = nullptr;
    const char* nameText = attributes.get("name");
    if (nameText != nullptr) {
        RC_TRY(makeString(reader, nameText, &name));
    } else {
        char unnamed[32];
        snprintf(unnamed, sizeof unnamed, "Unnamed-%d", ++reader->nameless);
        RC_TRY(makeString(reader, unnamed, &name));
    }
    StringHolder nameHolder(name);
    Structure* enclosing = topStructure(reader);
    const bool topLevel = enclosing == nullptr;
    IdEntry* entry = nullptr;
    RC_TRY(defineStructure(reader, name, id, topLevel, &entry));
    Structure* structure = entry->structure;
    RC_TRY(reader->structures.reserve(static_cast<uint64_t>(reader->structures.count) + 1));

    if (!topLevel) {
        Structure* enclosingParent = nullptr;
        RC_TRY(StructureQueryParent(enclosing, &enclosingParent));
        if (enclosingParent != nullptr) {
            StructureElement* same = nullptr;
            bool found = false;
            RC_TRY(StructureQueryElementByName(enclosingParent, name, &same, &found));
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            if (found)
                RC_TRY(StructureElementQueryType(same, &kind));
            if (found && kind != ELEMENT_STRUCTURE) {
                READER_LOG(reader, 0, SEVERITY_ERROR,
                           "Error setting parent for structure '%s': parent is no structure", textOf(name));
            } else if (found) {
                StructureElement* inherited = nullptr;
                RC_TRY(StructureQueryElementInherited(enclosing, name, ELEMENT_STRUCTURE, &inherited));
                StructureElement* own = nullptr;
                RC_TRY(StructureQueryOwnElement(structure, &own));
                if (inherited != nullptr) {
                    const RC rc = StructureElementSetParent(own, inherited, false);
                    if (rc != RC_SUCCESS && !isLoopRefusal(rc))
                        return RC_FAIL(rc);
                    if (rc != RC_SUCCESS)
                        reportOwnParent(reader, structure);
                }
            }
        }
    }
    RC_TRY(readStructureAttributes(reader, attributes, structure));
    RC_TRY(takeComment(reader, nullptr, structure));
    RC_TRY(reader->structures.append(structure));
    return RC_SUCCESS;
}

static RC endStructure(Reader* reader)
{
    if (reader->structures.count == 0) {
        READER_LOG(reader, 0, SEVERITY_FATAL, "Error parsing grammar: structure stack is empty");
        return RC_FAIL(RC_GRAMMAR_STRUCTURE);
    }
    Structure* structure = reader->structures.data[reader->structures.count - 1];
    StructureElement* unused = nullptr;
    RC_TRY(StructureQueryElementInherited(structure, nullptr, ELEMENT_NONE, &unused));
    reader->structures.count--;
    Structure* enclosing = topStructure(reader);
    if (enclosing != nullptr) {
        StructureElement* own = nullptr;
        RC_TRY(StructureQueryOwnElement(structure, &own));
        RC_TRY(StructureAppendElement(enclosing, own, nullptr));
        return RC_SUCCESS;
    }
    bool floating = false;
    RC_TRY(StructureQueryFloating(structure, &floating));
    Structure* parent = nullptr;
    RC_TRY(StructureQueryParent(structure, &parent));
    if (floating && parent != nullptr)
        RC_TRY(StructureAddFloatingStructure(parent, structure));
    RC_TRY(GrammarAddNode(reader->grammar, structure));
    return RC_SUCCESS;
}

// ---- Grammar, masks, fixed values, descriptions, scripts ----

static RC startUfwb(Reader* reader)
{
    Attributes attributes;
    RC_TRY(collectAttributes(reader, &attributes));
    const char* version = attributes.get("version");
    snprintf(reader->version, sizeof reader->version, "%s", version != nullptr ? version : "");
    return RC_SUCCESS;
}

static RC startGrammar(Reader* reader)
{
    Attributes attributes;
    RC_TRY(collectAttributes(reader, &attributes));
    static const struct {
        const char* name;
        RC (*set)(Grammar*, TarnString*);
    } kTexts[] = {
        {"name", GrammarSetName},   {"author", GrammarSetAuthor},
        {"email", GrammarSetEmail}, {"fileextension", GrammarSetFileExtension},
        {"uti", GrammarSetUTI},
    };
    for (const auto& item : kTexts) {
        const char* text = attributes.get(item.name);
        if (text == nullptr)
            continue;
        TarnString* made = nullptr;
        RC_TRY(makeString(reader, text, &made));
        StringHolder holder(made);
        RC_TRY(item.set(reader->grammar, made));
    }
    const char* start = attributes.get("start");
    if (start != nullptr) {
        IdEntry* entry = nullptr;
        RC_TRY(referenceStructure(reader, start, "Start structure", &entry));
        if (entry != nullptr) {
            RC_TRY(GrammarSetStartNode(reader->grammar, entry->structure));
            RC_TRY(noteUse(reader, entry, USE_START, nullptr, nullptr));
        }
    }
    const char* complete = attributes.get("complete");
    if (complete != nullptr)
        RC_TRY(GrammarSetComplete(reader->grammar, XmlParseBool(complete)));
    return RC_SUCCESS;
}

static RC startMask(Reader* reader)
{
    Attributes attributes;
    RC_TRY(collectAttributes(reader, &attributes));
    if (reader->mask != nullptr) {
        Mask* pending = reader->mask;
        reader->mask = nullptr;
        RC_TRY(MaskDestroy(pending));
    }
    Mask* mask = nullptr;
    RC_TRY(MaskCreate(&mask));
    reader->mask = mask;
    const char* name = attributes.get("name");
    if (name != nullptr) {
        TarnString* made = nullptr;
        RC_TRY(makeString(reader, name, &made));
        StringHolder holder(made);
        RC_TRY(MaskSetName(mask, made));
    }
    const char* value = attributes.get("value");
    if (value != nullptr)
        RC_TRY(MaskSetValue(mask, XmlParseUnsigned(value)));
    return RC_SUCCESS;
}

static RC endMask(Reader* reader)
{
    if (reader->mask == nullptr)
        return RC_SUCCESS;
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

static RC startFixedValues(Reader* reader)
{
    if (reader->element != nullptr)
        RC_TRY(StructureElementSetFixedValuesInherited(reader->element, false));
    return RC_SUCCESS;
}

static RC startFixedValue(Reader* reader)
{
    if (reader->value != nullptr) {
        Value* pending = reader->value;
        reader->value = nullptr;
        RC_TRY(ValueDestroy(pending));
    }
    Attributes attributes;
    RC_TRY(collectAttributes(reader, &attributes));
    const char* text = attributes.get("value");
    if (text == nullptr) {
        READER_LOG(reader, 0, SEVERITY_ERROR, "Missing attribute '%s' for element '%s'", "value",
                   "fixedvalue");
        return RC_SUCCESS;
    }
    if (reader->element == nullptr) {
        traceInfo(__LINE__, "Fixed value '%s' outside an element dropped", text);
        return RC_SUCCESS;
    }
    VALUE_TYPE type = VALUE_TYPE(0);
    RC_TRY(fixedValueType(reader->element, &type));
    Value* value = nullptr;
    RC_TRY(makeValue(reader, type, text, &value));
    reader->value = value;
    const char* name = attributes.get("name");
    if (name != nullptr) {
        TarnString* made = nullptr;
        RC_TRY(makeString(reader, name, &made));
        StringHolder holder(made);
        RC_TRY(ValueSetName(value, made));
    }
    return RC_SUCCESS;
}

static RC endFixedValue(Reader* reader)
{
    if (reader->value == nullptr)
        return RC_SUCCESS;
    ValueHolder value(reader->value);
    reader->value = nullptr;
    if (reader->mask != nullptr) {
        RC_TRY(MaskAddFixedValue(reader->mask, value.get()));
        value.release(); // the mask took the reference over; an element takes one of its own
    } else if (reader->element != nullptr) {
        RC_TRY(StructureElementAddFixedValue(reader->element, value.get()));
    }
    return RC_SUCCESS;
}

static RC startDescription(Reader* reader)
{
    StringReplaceHeld(&reader->description, nullptr);
    reader->descriptionOpen = true;
    return RC_SUCCESS;
}

static RC endDescription(Reader* reader)
{
    reader->descriptionOpen = false;
    if (reader->description == nullptr) {
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "No description found in element text");
        return RC_SUCCESS;
    }
    StringHolder text(reader->description);
    reader->description = nullptr;
    switch (topTag(reader)) {
    case TAG_STRUCTURE:
        if (topStructure(reader) != nullptr)
            RC_TRY(StructureSetDescription(topStructure(reader), text.get()));
        break;
    case TAG_GRAMMAR:
        RC_TRY(GrammarSetDescription(reader->grammar, text.get()));
        break;
    case TAG_CUSTOM:
    case TAG_GRAMMARREF:
    case TAG_NUMBER:
    case TAG_BINARY:
    case TAG_OFFSET:
    case TAG_SCRIPTELEMENT:
    case TAG_STRING:
    case TAG_STRUCTREF:
        if (reader->element != nullptr)
            RC_TRY(StructureElementSetDescription(reader->element, text.get()));
        break;
    case TAG_FIXEDVALUE:
        if (reader->value != nullptr)
            RC_TRY(ValueSetDescription(reader->value, text.get()));
        break;
    case TAG_MASK:
        if (reader->mask != nullptr)
            RC_TRY(MaskSetDescription(reader->mask, text.get()));
        break;
    default:
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Description string not used");
        break;
    }
    return RC_SUCCESS;
}

static RC readScript(Reader* reader)
{
    Script* script = nullptr;
    RC_TRY(ScriptCreate(&script));
    ScriptHolder holder(script);
    RC_TRY(ScriptReadFromXmlReader(script, reader->xml, reader->encoding, reader->log));
    switch (topTag(reader)) {
    case TAG_STRUCTREF:
    case TAG_NUMBER:
    case TAG_BINARY:
    case TAG_OFFSET:
    case TAG_STRING:
        if (reader->element != nullptr)
            RC_TRY(StructureElementSetScript(reader->element, script));
        break;
    case TAG_SCRIPTELEMENT:
        if (reader->element != nullptr)
            RC_TRY(StructureElementScriptSetScript(reader->element, script));
        break;
    case TAG_SCRIPTS: {
        SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
        RC_TRY(ScriptQueryType(script, &type));
        const RC rc = GrammarAddScript(reader->grammar, script);
        if (rc == RC_INVALID_PARAMETER)
            READER_LOG(reader, 0, SEVERITY_ERROR, "Script type '%d' has no script list",
                       static_cast<int>(type));
        else if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
        break;
    }
    default:
        break;
    }
    return RC_SUCCESS;
}

// ---- The tag table ----

namespace {
// A row reads an element of a kind (start NULL, kind set) or runs its own start handler.
struct TagRow {
    const char* name;
    RC (*start)(Reader*);
    RC (*end)(Reader*);
    uint32_t code;
    STRUCTURE_ELEMENT_TYPE kind;
};
} // namespace

static RC doNothing(Reader*)
{
    return RC_SUCCESS;
}

static const TagRow kTagTable[] = {
    {"ufwb", startUfwb, nullptr, TAG_UFWB, ELEMENT_NONE},
    {"grammar", startGrammar, doNothing, TAG_GRAMMAR, ELEMENT_NONE},
    {"structures", doNothing, nullptr, TAG_STRUCTURES, ELEMENT_NONE},
    {"structure", startStructure, endStructure, TAG_STRUCTURE, ELEMENT_NONE},
    {"binary", nullptr, endElement, TAG_BINARY, ELEMENT_BINARY},
    {"custom", nullptr, endElement, TAG_CUSTOM, ELEMENT_CUSTOM},
    {"grammarref", nullptr, endElement, TAG_GRAMMARREF, ELEMENT_GRAMMAR_REF},
    {"number", nullptr, endElement, TAG_NUMBER, ELEMENT_NUMBER},
    {"offset", nullptr, endElement, TAG_OFFSET, ELEMENT_OFFSET},
    {"scriptelement", nullptr, endElement, TAG_SCRIPTELEMENT, ELEMENT_SCRIPT},
    {"string", nullptr, endElement, TAG_STRING, ELEMENT_STRING},
    {"mask", startMask, endMask, TAG_MASK, ELEMENT_NONE},
    {"structref", nullptr, endStructRef, TAG_STRUCTREF, ELEMENT_STRUCTURE_REF},
    {"fixedvalues", startFixedValues, nullptr, TAG_FIXEDVALUES, ELEMENT_NONE},
    {"fixedvalue", startFixedValue, endFixedValue, TAG_FIXEDVALUE, ELEMENT_NONE},
    {"script", readScript, nullptr, TAG_SCRIPT, ELEMENT_NONE},
    {"scripts", nullptr, nullptr, TAG_SCRIPTS, ELEMENT_NONE},
    {"description", startDescription, endDescription, TAG_DESCRIPTION, ELEMENT_NONE},
};

static const TagRow* findRow(const char* name)
{
    for (const TagRow& row : kTagTable)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

// ---- Nodes ----

static RC handleEnd(Reader* reader, const char* name, int depth)
{
    const TagRow* row = findRow(name);
    // Only what was pushed is popped: unknown elements and a script read whole were not.
    const bool pushed = reader->tags.count > 0 && reader->tags.data[reader->tags.count - 1].depth == depth;
    if (row == nullptr || !pushed || row->code == TAG_SCRIPT) {
        if (row == nullptr)
            traceInfo(__LINE__, "Element '%s' end not processed", name);
        return RC_SUCCESS;
    }
    reader->tags.count--;
    if (row->end == nullptr) {
        traceInfo(__LINE__, "Element '%s' end not processed", name);
        return RC_SUCCESS;
    }
    RC_TRY(row->end(reader));
    return RC_SUCCESS;
}

static RC handleStart(Reader* reader, const char* name, int depth)
{
    const TagRow* row = findRow(name);
    if (row == nullptr) {
        traceInfo(__LINE__, "Element '%s' start not processed", name);
        return RC_SUCCESS;
    }
    const bool empty = xmlTextReaderIsEmptyElement(reader->xml) == 1;
    if (row->kind != ELEMENT_NONE)
        RC_TRY(startElement(reader, row->kind));
    else if (row->start != nullptr)
        RC_TRY(row->start(reader));
    else
        traceInfo(__LINE__, "Element '%s' start not processed", name);
    if (row->code == TAG_SCRIPT)
        return RC_SUCCESS; // read whole, its end tag included
    RC_TRY(reader->tags.append(OpenTag{row->code, depth}));
    if (empty)
        RC_TRY(handleEnd(reader, name, depth));
    return RC_SUCCESS;
}

static RC handleText(Reader* reader, const char* text)
{
    if (reader->tags.count == 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error in grammar reading: Unexpected text found!");
        READER_LOG(reader, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                   "Error in grammar reading: Unexpected text found: '%s'", text);
        return RC_FAIL(RC_XML_READ);
    }
    if (topTag(reader) != TAG_DESCRIPTION || !reader->descriptionOpen)
        return RC_SUCCESS;
    // The pieces of one description (text and CDATA around comments) make one text.
    if (reader->description == nullptr) {
        RC_TRY(makeString(reader, text, &reader->description));
        return RC_SUCCESS;
    }
    TarnString* piece = nullptr;
    RC_TRY(makeString(reader, text, &piece));
    StringHolder holder(piece);
    RC_TRY(StringAppend(reader->description, piece));
    return RC_SUCCESS;
}

static RC handleDocumentType(Reader* reader, const char* name)
{
    if (name == nullptr || name[0] == '\0') {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Document type without name");
        return RC_FAIL(RC_NO_XML_DOCTYPE);
    }
    if (strcmp(name, "ufwb") != 0) {
        READER_LOG(reader, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                   "Error in grammar reading: Wrong document type: '%s'", name);
        return RC_FAIL(RC_WRONG_XML_DOCTYPE);
    }
    return RC_SUCCESS;
}

static RC handleNode(Reader* reader)
{
    const int type = xmlTextReaderNodeType(reader->xml);
    const char* name = reinterpret_cast<const char*>(xmlTextReaderConstName(reader->xml));
    const int depth = xmlTextReaderDepth(reader->xml);
    switch (type) {
    case XML_READER_TYPE_ELEMENT:
        return handleStart(reader, name != nullptr ? name : "", depth);
    case XML_READER_TYPE_END_ELEMENT:
        return handleEnd(reader, name != nullptr ? name : "", depth);
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA: {
        const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader->xml));
        return handleText(reader, text != nullptr ? text : "");
    }
    case XML_READER_TYPE_COMMENT: {
        const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader->xml));
        StringReplaceHeld(&reader->comment, nullptr);
        RC_TRY(makeString(reader, text != nullptr ? text : "", &reader->comment));
        return RC_SUCCESS;
    }
    case XML_READER_TYPE_DOCUMENT_TYPE:
        return handleDocumentType(reader, name);
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
    case XML_READER_TYPE_WHITESPACE: {
        if (topTag(reader) != TAG_DESCRIPTION)
            return RC_SUCCESS;
        const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader->xml));
        return handleText(reader, text != nullptr ? text : "");
    }
    default:
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Unprocessed parsing event: '%d'", type);
        return RC_SUCCESS;
    }
}

// ---- Input ----

namespace {
// The stream a document is read from, up to the size it had when the read began.
struct Input {
    GioStream* stream;
    uint64_t remaining;
};
} // namespace

static int readInput(void* context, char* buffer, int length)
{
    Input* input = static_cast<Input*>(context);
    if (length <= 0 || input->remaining == 0)
        return 0;
    const uint64_t asked =
        input->remaining < static_cast<uint64_t>(length) ? input->remaining : static_cast<uint64_t>(length);
    uint64_t count = 0;
    if (GioRead(input->stream, buffer, asked, &count) != RC_SUCCESS || count == 0 || count > asked) {
        return -1;
    }
    input->remaining -= count;
    return static_cast<int>(count);
}

// ---- Entity declarations ----

// libxml2 expands internal entities in attribute values whatever the options say, so a few declarations
// can blow a small file up to gigabytes. The document's prolog is parsed once on its own, stopping at the
// first declaration or at the root element, before anything is expanded.
static void stopAtEntity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*)
{
    xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool*>(parser->_private) = true;
    xmlStopParser(parser);
}

static void stopAtRoot(void* context, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**,
                       int, int, const xmlChar**)
{
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

static void ignoreError(void*, xmlErrorPtr) {}

static RC scanForEntities(Input* input, const char* url, bool* declared)
{
    *declared = false;
    xmlSAXHandler sax;
    memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.entityDecl = stopAtEntity;
    sax.startElementNs = stopAtRoot;
    sax.serror = ignoreError;
    char buffer[4096];
    int count = readInput(input, buffer, sizeof buffer);
    if (count < 0)
        return RC_FAIL(RC_XML_READ);
    xmlParserCtxtPtr parser = xmlCreatePushParserCtxt(&sax, nullptr, buffer, count, url);
    if (parser == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    parser->_private = declared;
    xmlCtxtUseOptions(parser, XML_PARSE_NONET);
    while (count > 0 && parser->instate != XML_PARSER_EOF && parser->disableSAX == 0) {
        count = readInput(input, buffer, sizeof buffer);
        if (count < 0)
            break;
        xmlParseChunk(parser, buffer, count, count == 0);
    }
    // An entity declaration makes the parser build a document of its own to hold it, which the context
    // does not free.
    if (parser->myDoc != nullptr)
        xmlFreeDoc(parser->myDoc);
    parser->myDoc = nullptr;
    xmlFreeParserCtxt(parser);
    return RC_SUCCESS;
}

// ---- Messages of libxml2 ----

static void logXmlError(void* context, xmlErrorPtr error)
{
    Reader* reader = static_cast<Reader*>(context);
    if (error == nullptr)
        return;
    LOG_POS position = {};
    position.offset = static_cast<uint64_t>(error->line > 0 ? error->line : 0);
    position.length = static_cast<uint64_t>(error->int2 > 0 ? error->int2 : 0);
    const char* message = error->message != nullptr ? error->message : "";
    size_t length = strlen(message);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r'))
        length--;
    LogSrcMessage(reader->log, 0, &position, "SRD", 2000, XmlSeverityFromLevel(error->level), "%.*s",
                  static_cast<int>(length), message);
}

// ---- After the document ----

// Structures referred to but never defined join the grammar; elements referred to but never defined are
// named after their id and reported.
static RC resolveReferences(Reader* reader)
{
    for (const auto& named : reader->byName) {
        IdEntry* entry = named.second;
        if (entry->defined || entry->structure == nullptr)
            continue;
        LogSrcMessage(reader->log, 0, nullptr, "SRD", 2000, SEVERITY_ERROR,
                      "Grammar inconsistency: Adding referenced structure '%s' to grammar",
                      textOf(entry->name));
        RC_TRY(GrammarAddNode(reader->grammar, entry->structure));
        entry->defined = true;
    }
    for (const auto& numbered : reader->byId) {
        IdEntry* entry = numbered.second;
        if (entry->defined)
            continue;
        char text[32];
        snprintf(text, sizeof text, "ID: %d", entry->id);
        TarnString* name = nullptr;
        RC_TRY(makeString(reader, text, &name));
        StringHolder holder(name);
        if (entry->structure != nullptr) {
            RC_TRY(StructureSetName(entry->structure, name));
            LogSrcMessage(reader->log, 0, nullptr, "SRD", 2000, SEVERITY_ERROR,
                          "Grammar inconsistency: Adding referenced structure with id '%d' to grammar",
                          entry->id);
            RC_TRY(GrammarAddNode(reader->grammar, entry->structure));
        } else if (entry->element != nullptr) {
            RC_TRY(StructureElementSetName(entry->element, name));
            LogSrcMessage(
                reader->log, 0, nullptr, "SRD", 2000, SEVERITY_ERROR,
                "Grammar inconsistency: Referenced structure element '%s' with id '%d' doesn't exist",
                entry->label, entry->id);
        }
        entry->defined = true;
    }
    return RC_SUCCESS;
}

// References to a structure that turned out to be another entry's move to that entry's structure.
static RC moveAliasedUses(Reader* reader)
{
    for (uint32_t i = 0; i < reader->uses.count; i++) {
        const StructureUse& use = reader->uses.data[i];
        if (use.entry->alias == nullptr)
            continue;
        Structure* target = use.entry->alias->structure;
        switch (use.kind) {
        case USE_START:
            RC_TRY(GrammarSetStartNode(reader->grammar, target));
            break;
        case USE_OFFSET:
            RC_TRY(StructureElementOffsetSetReferencedStructure(use.element, target));
            break;
        case USE_STRUCTREF:
            RC_TRY(StructureElementStructRefSetStructure(use.element, target));
            break;
        case USE_BUILDING_BLOCK:
            RC_TRY(StructureSetBuildingBlock(use.structure, target));
            break;
        }
    }
    return RC_SUCCESS;
}

static RC applyDeferredParents(Reader* reader)
{
    for (uint32_t i = 0; i < reader->deferred.count; i++) {
        const DeferredParent& link = reader->deferred.data[i];
        const IdEntry* parent = link.parent->alias != nullptr ? link.parent->alias : link.parent;
        RC_TRY(linkParent(reader, link.structure, parent->structure, true));
    }
    return RC_SUCCESS;
}

namespace {
// One record holding an id: a structure or an element.
struct IdHolder {
    uint32_t id;
    uint32_t fileOrder; // place among the ids taken from the file; UINT32_MAX for ids handed out
    uint32_t walkOrder;
    bool isStructure;
    void* record;
};

struct FileOrder {
    void* record;
    uint32_t order;
};
} // namespace

static RC collectHolder(GrowArray<IdHolder>* holders, void* record, bool isStructure)
{
    uint32_t id = 0;
    if (isStructure)
        RC_TRY(StructureQueryId(static_cast<Structure*>(record), &id));
    else
        RC_TRY(StructureElementQueryId(static_cast<StructureElement*>(record), &id));
    if (id == 0)
        return RC_SUCCESS;
    RC_TRY(holders->append(IdHolder{id, UINT32_MAX, holders->count, isStructure, record}));
    return RC_SUCCESS;
}

// Every structure and element of the grammar, nested ones included, and the placeholders of the entries.
static RC collectHolders(Reader* reader, GrowArray<IdHolder>* holders)
{
    Structure* root = nullptr;
    RC_TRY(GrammarQueryRootNode(reader->grammar, &root));
    GrowArray<Structure*> pending;
    RC_TRY(pending.append(root));
    while (pending.count > 0) {
        Structure* structure = pending.data[--pending.count];
        RC_TRY(collectHolder(holders, structure, true));
        int32_t count = 0;
        RC_TRY(StructureQueryElementCount(structure, &count));
        for (int32_t i = 0; i < count; i++) {
            StructureElement* element = nullptr;
            RC_TRY(StructureQueryElementByIndex(structure, i, &element));
            RC_TRY(collectHolder(holders, element, false));
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            RC_TRY(StructureElementQueryType(element, &kind));
            if (kind != ELEMENT_STRUCTURE)
                continue;
            Structure* nested = nullptr;
            RC_TRY(StructureElementStructureQueryStructure(element, &nested));
            Structure* enclosing = nullptr;
            if (nested != nullptr)
                RC_TRY(StructureQueryEnclosingStructure(nested, &enclosing));
            // Each structure is walked from the one it is defined in, so every structure once.
            if (nested != nullptr && enclosing == structure)
                RC_TRY(pending.append(nested));
        }
    }
    for (uint32_t i = 0; i < reader->entries.count; i++) {
        IdEntry* entry = reader->entries.data[i];
        if (entry->element != nullptr)
            RC_TRY(collectHolder(holders, entry->element, false));
    }
    return RC_SUCCESS;
}

// Ids from the file win over ids handed out while reading (the first holder of a file id keeps it, the root
// keeps 1); every other holder of a taken id gets a fresh one, after the counter passed the highest.
static RC makeIdsUnique(Reader* reader)
{
    GrowArray<IdHolder> holders;
    RC_TRY(collectHolders(reader, &holders));
    GrowArray<FileOrder> fileOrders;
    RC_TRY(fileOrders.reserve(reader->fileIds.count));
    for (uint32_t j = 0; j < reader->fileIds.count; j++)
        RC_TRY(fileOrders.append(FileOrder{reader->fileIds.data[j], j}));
    std::sort(fileOrders.data, fileOrders.data + fileOrders.count,
              [](const FileOrder& a, const FileOrder& b) {
                  return a.record != b.record ? std::less<void*>()(a.record, b.record) : a.order < b.order;
              });
    for (uint32_t i = 0; i < holders.count; i++) {
        IdHolder& holder = holders.data[i];
        const FileOrder* found = std::lower_bound(
            fileOrders.data, fileOrders.data + fileOrders.count, holder.record,
            [](const FileOrder& entry, void* record) { return std::less<void*>()(entry.record, record); });
        if (found != fileOrders.data + fileOrders.count && found->record == holder.record)
            holder.fileOrder = found->order;
    }
    std::sort(holders.data, holders.data + holders.count, [](const IdHolder& a, const IdHolder& b) {
        if (a.id != b.id)
            return a.id < b.id;
        if (a.record != b.record)
            return std::less<void*>()(a.record, b.record);
        return a.walkOrder < b.walkOrder;
    });
    Structure* root = nullptr;
    RC_TRY(GrammarQueryRootNode(reader->grammar, &root));
    uint32_t highest = 0;
    GrowArray<IdHolder> losers;
    for (uint32_t i = 0; i < holders.count;) {
        uint32_t end = i;
        while (end < holders.count && holders.data[end].id == holders.data[i].id)
            end++;
        highest = holders.data[i].id > highest ? holders.data[i].id : highest;
        // The winner of the group: the root, else the first file holder, else the first walked.
        uint32_t winner = i;
        for (uint32_t k = i; k < end; k++) {
            const IdHolder& candidate = holders.data[k];
            const IdHolder& best = holders.data[winner];
            if (candidate.record == root) {
                winner = k;
                break;
            }
            if (candidate.fileOrder < best.fileOrder ||
                (candidate.fileOrder == best.fileOrder && candidate.walkOrder < best.walkOrder))
                winner = k;
        }
        for (uint32_t k = i; k < end; k++)
            if (holders.data[k].record != holders.data[winner].record &&
                (k == i || holders.data[k].record != holders.data[k - 1].record))
                RC_TRY(losers.append(holders.data[k]));
        i = end;
    }
    RC_TRY(GrammarRaiseIdCounter(reader->grammar, highest));
    for (uint32_t i = 0; i < losers.count; i++) {
        uint32_t id = 0;
        RC_TRY(GrammarCreateNodeId(reader->grammar, &id));
        if (losers.data[i].isStructure)
            RC_TRY(StructureSetId(static_cast<Structure*>(losers.data[i].record), id));
        else
            RC_TRY(StructureElementSetId(static_cast<StructureElement*>(losers.data[i].record), id));
    }
    return RC_SUCCESS;
}

// ---- Reading ----

static void releaseReader(Reader* reader)
{
    if (reader->xml != nullptr)
        xmlFreeTextReader(reader->xml);
    reader->xml = nullptr;
    RC_RELEASE(StructureElementDestroy, reader->element);
    RC_RELEASE(ValueDestroy, reader->value);
    RC_RELEASE(MaskDestroy, reader->mask);
    StringReplaceHeld(&reader->description, nullptr);
    StringReplaceHeld(&reader->comment, nullptr);
    reader->byId.clear();
    reader->byName.clear();
    for (uint32_t i = 0; i < reader->uses.count; i++) {
        RC_RELEASE(StructureElementDestroy, reader->uses.data[i].element);
        if (reader->uses.data[i].structure != nullptr &&
            StructureDestroy(reader->uses.data[i].structure, nullptr) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "structure use", "StructureDestroy");
    }
    reader->uses.count = 0;
    for (uint32_t i = 0; i < reader->entries.count; i++)
        if (releaseEntry(reader->entries.data[i]) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "id entry", "releaseEntry");
    reader->entries.count = 0;
    RC_RELEASE(LogSrcDestroy, reader->log);
}

namespace {
struct ReaderScope {
    Reader* reader;
    ~ReaderScope() { releaseReader(reader); }
};
} // namespace

namespace {
// The calling thread's libxml2 structured error handler set to the reader's while it lives.
class ThreadErrorHandler {
public:
    explicit ThreadErrorHandler(Reader* reader)
        : previous_(xmlStructuredError), previousContext_(xmlStructuredErrorContext)
    {
        xmlSetStructuredErrorFunc(reader, logXmlError);
    }
    ~ThreadErrorHandler() { xmlSetStructuredErrorFunc(previousContext_, previous_); }
    ThreadErrorHandler(const ThreadErrorHandler&) = delete;
    ThreadErrorHandler& operator=(const ThreadErrorHandler&) = delete;

private:
    xmlStructuredErrorFunc previous_;
    void* previousContext_;
};
} // namespace

static RC readDocument(Reader* reader, Input* input, const char* url)
{
    bool declared = false;
    uint64_t start = 0;
    RC_TRY(GioTell(input->stream, &start));
    const uint64_t remaining = input->remaining;
    RC_TRY(scanForEntities(input, url, &declared));
    if (declared) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Error in grammar reading: Entity declarations are not supported");
        LogSrcMessage(reader->log, LOG_MESSAGE_HIGHLIGHT, nullptr, "SRD", 2000, SEVERITY_ERROR,
                      "Error in grammar reading: Entity declarations are not supported");
        return RC_FAIL(RC_XML_READ);
    }
    RC_TRY(GioSeek(input->stream, static_cast<int64_t>(start), GIO_SEEK_SET));
    input->remaining = remaining;

    xmlSchemaPtr schema = nullptr;
    GrammarManager* manager = nullptr;
    RC_TRY(GrammarQueryGrammarManager(reader->grammar, &manager));
    if (manager != nullptr)
        RC_TRY(GrammarManagerCreateGrammarSchema(manager, &schema));
    reader->xml = xmlReaderForIO(readInput, nullptr, input, url, nullptr, XML_PARSE_NONET);
    if (reader->xml == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "testXmlwriterFilename: Error creating the xml reader for URI '%s'",
                     url != nullptr ? url : "");
        return RC_FAIL(RC_XML_READ);
    }
    xmlTextReaderSetStructuredErrorHandler(reader->xml, logXmlError, reader);
    if (schema != nullptr && xmlTextReaderSetSchema(reader->xml, schema) != 0)
        return RC_FAIL(RC_XML_SET_SCHEMA);
    // The schema's hook into the parser keeps the reader's handler for validity errors only: the errors of
    // the document itself then go to the thread's structured handler, which is the reader's for the read.
    ThreadErrorHandler threadHandler(reader);

    int result = xmlTextReaderRead(reader->xml);
    const char* encoding = reinterpret_cast<const char*>(xmlTextReaderConstEncoding(reader->xml));
    snprintf(reader->encoding, sizeof reader->encoding, "%s", encoding != nullptr ? encoding : "UTF-8");
    while (result == 1) {
        RC_TRY(handleNode(reader));
        result = xmlTextReaderRead(reader->xml);
    }
    if (result < 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error reading grammar document '%s'",
                     url != nullptr ? url : "");
        return RC_FAIL(RC_XML_READ);
    }
    RC_TRY(moveAliasedUses(reader));
    RC_TRY(resolveReferences(reader));
    RC_TRY(applyDeferredParents(reader));
    RC_TRY(makeIdsUnique(reader));
    return RC_SUCCESS;
}

RC GrammarReadFromStream(Grammar* grammar, char* version, GioStream* stream, const char* url, Log* log)
{
    RC_REQUIRE(grammar != nullptr && stream != nullptr);
    XmlUseTrace();
    Reader reader;
    ReaderScope scope{&reader};
    reader.grammar = grammar;
    RC_TRY(LogSrcCreate(&reader.log));
    if (log != nullptr) {
        RC_TRY(LogAttachSrc(log, reader.log));
        RC_TRY(GrammarSetLog(grammar, log));
    }
    RC_TRY(GrammarQueryStringFactory(grammar, &reader.factory));
    uint64_t size = 0;
    uint64_t position = 0;
    RC_TRY(GioQuerySize(stream, &size));
    RC_TRY(GioTell(stream, &position));
    Input input = {stream, size > position ? size - position : 0};
    RC_TRY(readDocument(&reader, &input, url));
    if (version != nullptr)
        snprintf(version, GRAMMAR_VERSION_SIZE, "%s", reader.version);
    return RC_SUCCESS;
}

static RC releaseStream(GioStream* stream)
{
    return GioDestroy(stream);
}

RC GrammarReadFromFile(Grammar* grammar, char* version, const TarnString* fileName, Log* log)
{
    RC_REQUIRE(grammar != nullptr && fileName != nullptr);
    const char* path = StringGetUTF8String(fileName);
    RC_REQUIRE(path != nullptr);
    GioStream* stream = nullptr;
    RC_TRY(GioCreateFile(&stream));
    ScopedRef<GioStream, releaseStream> holder(stream);
    if (GioOpen(stream, GIO_OPEN_READ, fileName) != RC_SUCCESS) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "testXmlwriterFilename: Error creating the xml reader for URI '%s'", path);
        return RC_FAIL(RC_XML_READ);
    }
    RC_TRY(GrammarReadFromStream(grammar, version, stream, path, log));
    TarnString* name = nullptr;
    RC_TRY(StringCreateCopy(&name, fileName));
    StringHolder nameHolder(name);
    RC_TRY(GrammarSetFileName(grammar, name));
    return RC_SUCCESS;
}
