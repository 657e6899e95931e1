// The grammar writer. Everything goes through the XML writer layer; the model is only read.
//
// What a structure or an element states is compared with what reading the file back would give it without
// the attribute (its parent's value, else the default), and written where the two differ: reading the file
// back then rebuilds the same values and the same inheritance, and writing that grammar again gives the
// same bytes.
#include "c/structurewriter.h"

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
#include "c/mask.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"
#include "c/twxmlwriter.h"
#include "c/value.h"
#include "c/xmlutil.h"

#include <charconv>
#include <cmath>
#include <string.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

ENGINE_SOURCE("c/structurewriter");

namespace {

using StringHolder = ScopedRef<TarnString, StringDestroy>;

// Kinds 1 to 9, for the table of default elements.
enum { KIND_SLOTS = 10 };

struct GrammarWriter {
    XmlWriter* xml = nullptr;
    Grammar* grammar = nullptr;
    bool byId = false;
    // While probing nothing is written: `emitted` counts what would be, beyond names and ids.
    bool probing = false;
    uint64_t emitted = 0;
    // While deciding whether a derived element may be left out: reading derives a left-out element from its
    // parent element alone, never from the defaults, also where the parent is linked late.
    bool againstParent = false;
    // Structures and elements that a reference names, and of those the ones a reference names by id.
    std::unordered_set<const void*> referenced;
    std::unordered_set<const void*> namedById;
    // Top-level structure names (UTF-8) and how many structures bear each.
    std::unordered_map<std::string, uint32_t> topLevelNames;
    // Elements as reading gives them without a parent element: the baseline of parentless elements.
    StructureElement* defaults[KIND_SLOTS] = {};
    // Derived elements already found to hold nothing of their own, or something.
    std::unordered_map<const StructureElement*, bool> omittable;
    // Structures in the order their definitions start in the document.
    std::unordered_map<const Structure*, uint32_t> order;
    GrowArray<Structure*> ordered;
    // Structures whose parent reading links only at the end of the file, after their elements were made
    // with their kind's defaults; and for their derived elements those defaults under the parent element.
    std::unordered_set<const Structure*> linkedLate;
    std::unordered_map<const StructureElement*, StructureElement*> lateBaselines;
    uint32_t depth = 0;

    ~GrammarWriter()
    {
        for (StructureElement*& element : defaults)
            RC_RELEASE(StructureElementDestroy, element);
        for (auto& entry : lateBaselines)
            RC_RELEASE(StructureElementDestroy, entry.second);
        ordered.release();
    }
};

// Nesting a written grammar may have: the model refuses more.
enum { WRITER_MAX_DEPTH = STRUCTURE_MAX_DEPTH + 2 };

// ---- Output, or counting it while probing ----

RC startElement(GrammarWriter* w, const char* name)
{
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterStartElement(w->xml, name));
    return RC_SUCCESS;
}

// The start of an element whose name and id alone do not count as content.
RC startOwnElement(GrammarWriter* w, const char* name)
{
    if (w->probing)
        return RC_SUCCESS;
    RC_TRY(XmlWriterStartElement(w->xml, name));
    return RC_SUCCESS;
}

RC endElement(GrammarWriter* w)
{
    if (w->probing)
        return RC_SUCCESS;
    RC_TRY(XmlWriterEndElement(w->xml));
    return RC_SUCCESS;
}

RC attribute(GrammarWriter* w, const char* name, const char* text)
{
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterWriteAttribute(w->xml, name, text));
    return RC_SUCCESS;
}

RC attributeString(GrammarWriter* w, const char* name, const TarnString* text)
{
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterWriteAttributeString(w->xml, name, text));
    return RC_SUCCESS;
}

RC attributeBool(GrammarWriter* w, const char* name, bool value)
{
    return attribute(w, name, value ? "yes" : "no");
}

RC attributeInt64(GrammarWriter* w, const char* name, int64_t value)
{
    char digits[TEXT_DECIMAL_SIZE + 1];
    char* end = digits + TEXT_DECIMAL_SIZE;
    *end = '\0';
    return attribute(w, name, TextFormatDecimal(value, end));
}

// Names and ids: what every written structure and element has, not content of its own.
RC nameAttribute(GrammarWriter* w, const TarnString* name)
{
    if (w->probing)
        return RC_SUCCESS;
    RC_TRY(XmlWriterWriteAttributeString(w->xml, "name", name));
    return RC_SUCCESS;
}

RC idAttribute(GrammarWriter* w, uint32_t id)
{
    if (w->probing)
        return RC_SUCCESS;
    RC_TRY(XmlWriterWriteAttributeFormat(w->xml, "id", "%u", id));
    return RC_SUCCESS;
}

RC idReference(GrammarWriter* w, const char* name, uint32_t id)
{
    // The format reads ids as signed 32-bit numbers: a reference to a larger one would point nowhere.
    if (id > INT32_MAX) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Reference '%s' to id '%u' can't be written", name,
                     id);
        return RC_FAIL(RC_INVALID_FORMAT);
    }
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterWriteAttributeFormat(w->xml, name, "id:%u", id));
    return RC_SUCCESS;
}

RC comment(GrammarWriter* w, const TarnString* text)
{
    if (text == nullptr)
        return RC_SUCCESS;
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterWriteComment(w->xml, text));
    return RC_SUCCESS;
}

RC GrammarWriterWriteDescription(GrammarWriter* w, const TarnString* description)
{
    if (description == nullptr)
        return RC_SUCCESS;
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterStartElement(w->xml, "description"));
    RC_TRY(XmlWriterWriteString(w->xml, description));
    RC_TRY(XmlWriterEndElement(w->xml));
    return RC_SUCCESS;
}

RC writeScript(GrammarWriter* w, Script* script)
{
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(ScriptWriteToXmlWriter(script, w->xml));
    return RC_SUCCESS;
}

// ---- Comparisons ----

bool sameText(const TarnString* a, const TarnString* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return StringCompareExact(a, b) == 0;
}

bool sameLength(const LENGTH_DATA* a, const LENGTH_DATA* b)
{
    if (a->isSet != b->isSet)
        return false;
    return !a->isSet ||
           (a->value == b->value && a->unit == b->unit && sameText(a->expressionText, b->expressionText));
}

// Colours as the file spells them.
struct ColorBytes {
    uint8_t rgb[3];
    bool operator==(const ColorBytes& other) const { return memcmp(rgb, other.rgb, 3) == 0; }
};

ColorBytes colorBytes(const RGBCOLOR& color)
{
    const float channels[3] = {color.red, color.green, color.blue};
    ColorBytes bytes = {};
    for (int i = 0; i < 3; ++i) {
        const double scaled = static_cast<double>(channels[i]) * 255.0;
        // Out-of-range channels are the model's: truncated and taken modulo 256 like any other.
        const int64_t whole =
            std::isfinite(scaled) && std::fabs(scaled) < 9.0e18 ? static_cast<int64_t>(scaled) : 0;
        bytes.rgb[i] = static_cast<uint8_t>(static_cast<uint64_t>(whole) & 0xFF);
    }
    return bytes;
}

RC GrammarWriterWriteColor(GrammarWriter* w, const char* name, const RGBCOLOR& color)
{
    const ColorBytes bytes = colorBytes(color);
    char text[8];
    RC_TRY(TextFormat(text, sizeof text, nullptr, "%02X%02X%02X", bytes.rgb[0], bytes.rgb[1], bytes.rgb[2]));
    RC_TRY(attribute(w, name, text));
    return RC_SUCCESS;
}

bool sameValue(const Value* a, const Value* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    VALUE_TYPE typeA = VALUE_NONE;
    VALUE_TYPE typeB = VALUE_NONE;
    if (ValueQueryType(a, &typeA) != RC_SUCCESS || ValueQueryType(b, &typeB) != RC_SUCCESS)
        return false;
    return typeA == typeB && ValueCompare(a, b) == 0;
}

// ---- Value texts ----

// A number's text that the reader's automatic base (or its float syntax) gives back as the same number:
// decimal, or "0x" hex for the hex and binary displays, "0" octal for the octal display; negative signed
// numbers always in decimal; floats as the shortest text that reads back to the same double. Where the
// reader takes the text as a signed number (signedReading), bits past 2^63 - 1 are written as the negative
// number they make, which it reads without saturating.
RC numberText(const Value* value, VALUE_TYPE type, NUMBER_DISPLAY_TYPE display, bool signedReading,
              std::string* text)
{
    char buffer[64];
    if (type == VALUE_NUMBER_FLOAT) {
        double number = 0.0;
        RC_TRY(ValueQueryNumberFloat(value, &number));
        if (std::isinf(number)) {
            // Past the largest double: the reader's float syntax overflows to infinity again.
            *text = number > 0 ? "1e999" : "-1e999";
            return RC_SUCCESS;
        }
        const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
        if (result.ec != std::errc())
            return RC_FAIL(RC_BUFFER_TOO_SMALL);
        text->assign(buffer, result.ptr);
        return RC_SUCCESS;
    }
    uint64_t bits = 0;
    RC_TRY(ValueQueryNumberUnsigned(value, &bits));
    if ((type == VALUE_NUMBER_SIGNED || signedReading) && static_cast<int64_t>(bits) < 0) {
        RC_TRY(TextFormat(buffer, sizeof buffer, nullptr, "%lld", static_cast<long long>(bits)));
    } else if (display == NUMBER_DISPLAY_HEX || display == NUMBER_DISPLAY_BINARY) {
        RC_TRY(TextFormat(buffer, sizeof buffer, nullptr, "0x%llX", static_cast<unsigned long long>(bits)));
    } else if (display == NUMBER_DISPLAY_OCTAL) {
        RC_TRY(TextFormat(buffer, sizeof buffer, nullptr, "%#llo", static_cast<unsigned long long>(bits)));
    } else {
        RC_TRY(TextFormat(buffer, sizeof buffer, nullptr, "%llu", static_cast<unsigned long long>(bits)));
    }
    *text = buffer;
    return RC_SUCCESS;
}

RC GrammarWriterWriteValueAttribute(GrammarWriter* w, const char* name, const Value* value,
                                    NUMBER_DISPLAY_TYPE display, bool signedReading)
{
    VALUE_TYPE type = VALUE_NONE;
    RC_TRY(ValueQueryType(value, &type));
    switch (type) {
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_FLOAT: {
        std::string text;
        RC_TRY(numberText(value, type, display, signedReading, &text));
        RC_TRY(attribute(w, name, text.c_str()));
        return RC_SUCCESS;
    }
    case VALUE_STRING: {
        TarnString* string = nullptr;
        RC_TRY(ValueQueryString(value, &string));
        if (string != nullptr)
            RC_TRY(attributeString(w, name, string));
        else
            RC_TRY(attribute(w, name, ""));
        return RC_SUCCESS;
    }
    default: {
        // Binary values as hex digit pairs; booleans as the engine shows them.
        TarnString* text = nullptr;
        RC_TRY(StringCreate(&text, nullptr));
        StringHolder holder(text);
        RC_TRY(ValueQueryStringRepresentation(value, text, display));
        RC_TRY(attributeString(w, name, text));
        return RC_SUCCESS;
    }
    }
}

// ---- Lengths ----

// "actual" is a string's own length; on other elements it would read as "remaining".
RC lengthText(const LENGTH_DATA* length, bool stringLength, std::string* text)
{
    if (length->expressionText != nullptr) {
        const char* utf8 = nullptr;
        RC_TRY(StringQueryUTF8String(length->expressionText, &utf8));
        *text = utf8 != nullptr ? utf8 : "";
        return RC_SUCCESS;
    }
    if (stringLength && length->value == STRING_LENGTH_ACTUAL) {
        *text = "actual";
    } else if (length->value == STRING_LENGTH_REMAINING) {
        *text = "remaining";
    } else {
        char digits[TEXT_DECIMAL_SIZE + 1];
        char* end = digits + TEXT_DECIMAL_SIZE;
        *end = '\0';
        *text = TextFormatDecimal(length->value, end);
    }
    return RC_SUCCESS;
}

// A string's length counts bytes and has no unit.
RC GrammarWriterWriteLength(GrammarWriter* w, const LENGTH_DATA* length, bool stringLength)
{
    if (!length->isSet)
        return RC_SUCCESS;
    std::string text;
    RC_TRY(lengthText(length, stringLength, &text));
    RC_TRY(attribute(w, "length", text.c_str()));
    if (!stringLength && length->unit == LENGTH_BIT)
        RC_TRY(attribute(w, "lengthunit", "bit"));
    return RC_SUCCESS;
}

RC GrammarWriterWriteEndian(GrammarWriter* w, ENDIAN_TYPE endianness)
{
    if (const char* text = XmlEndianName(endianness))
        RC_TRY(attribute(w, "endian", text));
    return RC_SUCCESS;
}

// ---- References ----

std::string utf8Of(const TarnString* text)
{
    const char* bytes = nullptr;
    uint32_t length = 0;
    if (text == nullptr || StringQueryUTF8Bytes(text, &bytes, &length) != RC_SUCCESS || bytes == nullptr)
        return std::string();
    return std::string(bytes, length);
}

// Whether reading the file back finds the structure by its name: a top-level structure whose name no other
// top-level structure bears and that does not read as an id.
bool resolvesByName(GrammarWriter* w, Structure* structure)
{
    bool topLevel = false;
    if (StructureQueryIsTopLevel(structure, &topLevel) != RC_SUCCESS || !topLevel)
        return false;
    TarnString* name = nullptr;
    if (StructureQueryName(structure, &name) != RC_SUCCESS || name == nullptr)
        return false;
    const std::string text = utf8Of(name);
    if (text.empty() || text.compare(0, 3, "id:") == 0)
        return false;
    const auto found = w->topLevelNames.find(text);
    return found != w->topLevelNames.end() && found->second == 1;
}

// A structure that an element reference names by id is named by id everywhere: the first reference to it
// in the file may have to make the entry that the element reference finds.
bool structureById(GrammarWriter* w, Structure* structure)
{
    uint32_t id = 0;
    if (StructureQueryId(structure, &id) == RC_SUCCESS && id > INT32_MAX && resolvesByName(w, structure))
        return false;
    return w->byId || w->namedById.count(structure) != 0 || !resolvesByName(w, structure);
}

RC structureReference(GrammarWriter* w, const char* name, Structure* structure)
{
    uint32_t id = 0;
    RC_TRY(StructureQueryId(structure, &id));
    if (structureById(w, structure)) {
        RC_TRY(idReference(w, name, id));
        return RC_SUCCESS;
    }
    TarnString* text = nullptr;
    RC_TRY(StructureQueryName(structure, &text));
    RC_TRY(attributeString(w, name, text));
    return RC_SUCCESS;
}

// The record an element reference names: a structure element's structure, which reading resolves the same.
const void* elementTarget(StructureElement* element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    Structure* structure = nullptr;
    if (StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_STRUCTURE &&
        StructureElementStructureQueryStructure(element, &structure) == RC_SUCCESS && structure != nullptr)
        return structure;
    return element;
}

RC elementReference(GrammarWriter* w, const char* name, StructureElement* element)
{
    const void* target = elementTarget(element);
    uint32_t id = 0;
    if (target != element)
        RC_TRY(StructureQueryId(static_cast<Structure*>(const_cast<void*>(target)), &id));
    else
        RC_TRY(StructureElementQueryId(element, &id));
    RC_TRY(idReference(w, name, id));
    return RC_SUCCESS;
}

bool writesId(GrammarWriter* w, const void* record, uint32_t id)
{
    // The format reads ids as signed 32-bit numbers: larger ones cannot be carried.
    return id != 0 && id <= INT32_MAX && (w->byId || w->namedById.count(record) != 0);
}

// ---- The walk that finds what references name ----

void noteElement(GrammarWriter* w, StructureElement* element)
{
    if (element == nullptr)
        return;
    const void* target = elementTarget(element);
    w->referenced.insert(target);
    w->namedById.insert(target);
}

void noteStructure(GrammarWriter* w, Structure* structure)
{
    if (structure == nullptr)
        return;
    w->referenced.insert(structure);
    if (!resolvesByName(w, structure))
        w->namedById.insert(structure);
}

RC collectStructure(GrammarWriter* w, Structure* structure, uint32_t depth);
RC writesExtends(Structure* structure, Structure* parent, bool* extends);
RC implicitParent(Structure* structure, Structure** parent);

RC collectElement(GrammarWriter* w, StructureElement* element, uint32_t depth)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    switch (kind) {
    case ELEMENT_STRUCTURE: {
        Structure* structure = nullptr;
        RC_TRY(StructureElementStructureQueryStructure(element, &structure));
        if (structure != nullptr)
            RC_TRY(collectStructure(w, structure, depth + 1));
        break;
    }
    case ELEMENT_OFFSET: {
        StructureElement* target = nullptr;
        RC_TRY(StructureElementOffsetQueryReferencedSize(element, &target));
        noteElement(w, target);
        RC_TRY(StructureElementOffsetQueryRelativeTo(element, &target));
        noteElement(w, target);
        Structure* structure = nullptr;
        RC_TRY(StructureElementOffsetQueryReferencedStructure(element, &structure));
        noteStructure(w, structure);
        break;
    }
    case ELEMENT_STRUCTURE_REF: {
        Structure* structure = nullptr;
        RC_TRY(StructureElementStructRefQueryStructure(element, &structure));
        noteStructure(w, structure);
        break;
    }
    default:
        break;
    }
    return RC_SUCCESS;
}

RC collectStructure(GrammarWriter* w, Structure* structure, uint32_t depth)
{
    if (depth > WRITER_MAX_DEPTH)
        return RC_FAIL(RC_OUT_OF_RANGE);
    if (w->order.count(structure) == 0) {
        w->order.emplace(structure, static_cast<uint32_t>(w->order.size()));
        RC_TRY(w->ordered.append(structure));
    }
    StructureElement* repeat = nullptr;
    RC_TRY(StructureQueryRepeatCountElement(structure, &repeat));
    noteElement(w, repeat);
    Structure* linked = nullptr;
    RC_TRY(StructureQueryParent(structure, &linked));
    bool extends = false;
    RC_TRY(writesExtends(structure, linked, &extends));
    if (extends)
        noteStructure(w, linked);
    linked = nullptr;
    RC_TRY(StructureQueryBuildingBlock(structure, &linked));
    noteStructure(w, linked);
    int32_t count = 0;
    RC_TRY(StructureQueryElementCount(structure, &count));
    for (int32_t i = 0; i < count; ++i) {
        StructureElement* element = nullptr;
        RC_TRY(StructureQueryElementByIndex(structure, i, &element));
        RC_TRY(collectElement(w, element, depth));
    }
    return RC_SUCCESS;
}

RC collectGrammar(GrammarWriter* w)
{
    int32_t count = 0;
    RC_TRY(GrammarQueryNodeCount(w->grammar, &count));
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        RC_TRY(GrammarQueryNodeByIndex(w->grammar, i, &structure));
        TarnString* name = nullptr;
        RC_TRY(StructureQueryName(structure, &name));
        if (name != nullptr)
            w->topLevelNames[utf8Of(name)]++;
    }
    Structure* start = nullptr;
    RC_TRY(GrammarQueryStartNode(w->grammar, &start));
    noteStructure(w, start);
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        RC_TRY(GrammarQueryNodeByIndex(w->grammar, i, &structure));
        RC_TRY(collectStructure(w, structure, 1));
    }
    // A parent whose definition starts later in the file is linked once the whole file is read; a nested
    // structure takes its implicit parent late when its enclosing structure's parent comes late.
    for (uint64_t i = 0; i < w->ordered.count; ++i) {
        Structure* structure = w->ordered.data[i];
        Structure* parent = nullptr;
        RC_TRY(StructureQueryParent(structure, &parent));
        if (parent == nullptr)
            continue;
        const auto found = w->order.find(parent);
        bool late = found == w->order.end() || found->second > i;
        if (!late) {
            Structure* implicit = nullptr;
            RC_TRY(implicitParent(structure, &implicit));
            Structure* enclosing = nullptr;
            RC_TRY(StructureQueryEnclosingStructure(structure, &enclosing));
            late = parent == implicit && w->linkedLate.count(enclosing) != 0;
        }
        if (late)
            w->linkedLate.insert(structure);
    }
    return RC_SUCCESS;
}

// ---- Baselines ----

// What an element would be without the properties it states: its parent element, else an element of its
// kind with the defaults reading gives one that derives from nothing.
RC baselineOf(GrammarWriter* w, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
              StructureElement** baseline)
{
    StructureElement* parent = nullptr;
    RC_TRY(StructureElementQueryParent(element, &parent));
    Structure* structure = nullptr;
    if (parent != nullptr)
        RC_TRY(StructureElementQueryEnclosingStructure(element, &structure));
    if (parent != nullptr && !w->againstParent && w->linkedLate.count(structure) != 0) {
        // Made with the defaults, linked to the parent element afterwards.
        StructureElement*& late = w->lateBaselines[element];
        if (late == nullptr) {
            RC_TRY(StructureElementCreate(&late, kind, nullptr, true));
            RC_TRY(StructureElementSetParent(late, parent, false));
        }
        *baseline = late;
        return RC_SUCCESS;
    }
    if (parent != nullptr) {
        *baseline = parent;
        return RC_SUCCESS;
    }
    if (static_cast<uint32_t>(kind) >= KIND_SLOTS)
        return RC_FAIL(RC_INVALID_PARAMETER);
    if (w->defaults[kind] == nullptr)
        RC_TRY(StructureElementCreate(&w->defaults[kind], kind, nullptr, true));
    *baseline = w->defaults[kind];
    return RC_SUCCESS;
}

// The structure whose defaults an element without the property takes: the one enclosing the last element
// of its chain.
RC chainStructure(StructureElement* element, Structure** structure)
{
    StructureElement* walk = element;
    for (uint32_t links = 0; links <= STRUCTURE_MAX_DEPTH; ++links) {
        StructureElement* parent = nullptr;
        RC_TRY(StructureElementQueryParent(walk, &parent));
        if (parent == nullptr)
            break;
        walk = parent;
    }
    RC_TRY(StructureElementQueryEnclosingStructure(walk, structure));
    return RC_SUCCESS;
}

// A property an element takes from the structure its chain ends in when nobody in the chain sets it: the
// baseline's value where the baseline has a parent element, else that structure's default.
template <typename T, typename OfElement, typename OfStructure>
RC baselineDefault(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
                   OfElement ofElement, OfStructure ofStructure, T* value)
{
    bool kindDefault = false;
    for (StructureElement* made : w->defaults)
        kindDefault = kindDefault || made == baseline;
    Structure* structure = nullptr;
    if (kindDefault)
        RC_TRY(chainStructure(element, &structure));
    if (structure != nullptr)
        RC_TRY(ofStructure(structure, value));
    else
        RC_TRY(ofElement(baseline, value));
    return RC_SUCCESS;
}

RC effectiveLength(StructureElement* element, const LENGTH_DATA** length)
{
    RC_TRY(StructureElementQueryEffectiveLengthData(element, length, true));
    return RC_SUCCESS;
}

// Writes the element's length where it differs from the baseline's.
RC writeElementLength(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    const LENGTH_DATA* own = nullptr;
    const LENGTH_DATA* base = nullptr;
    RC_TRY(effectiveLength(element, &own));
    RC_TRY(effectiveLength(baseline, &base));
    if (!sameLength(own, base))
        RC_TRY(GrammarWriterWriteLength(w, own, false));
    return RC_SUCCESS;
}

// ---- Fixed values and masks ----

RC GrammarWriterWriteFixedValue(GrammarWriter* w, Value* value, NUMBER_DISPLAY_TYPE display,
                                bool signedReading)
{
    RC_TRY(startElement(w, "fixedvalue"));
    TarnString* name = nullptr;
    RC_TRY(ValueQueryName(value, &name));
    if (name != nullptr)
        RC_TRY(attributeString(w, "name", name));
    RC_TRY(GrammarWriterWriteValueAttribute(w, "value", value, display, signedReading));
    TarnString* description = nullptr;
    RC_TRY(ValueQueryDescription(value, &description));
    RC_TRY(GrammarWriterWriteDescription(w, description));
    RC_TRY(endElement(w));
    return RC_SUCCESS;
}

// Whether the reader takes the element's fixed values as signed numbers: those of a signed integer number.
bool fixedValuesReadSigned(StructureElement* element)
{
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
    RC_TRY(GrammarWriterWriteDescription(w, description));
    bool inherited = false;
    RC_TRY(StructureElementQueryFixedValuesInherited(element, &inherited));
    if (inherited)
        return RC_SUCCESS;
    StructureElement* parent = nullptr;
    RC_TRY(StructureElementQueryParent(element, &parent));
    int32_t count = 0;
    RC_TRY(StructureElementQueryFixedValueCount(element, &count));
    if (count == 0 && parent == nullptr)
        return RC_SUCCESS;
    RC_TRY(startElement(w, "fixedvalues"));
    const bool signedReading = fixedValuesReadSigned(element);
    for (int32_t i = 0; i < count; ++i) {
        Value* value = nullptr;
        RC_TRY(StructureElementQueryFixedValueByIndex(element, i, &value));
        RC_TRY(GrammarWriterWriteFixedValue(w, value, display, signedReading));
    }
    RC_TRY(endElement(w));
    return RC_SUCCESS;
}

RC GrammarWriterWriteMask(GrammarWriter* w, Mask* mask, bool signedReading)
{
    RC_TRY(startElement(w, "mask"));
    TarnString* name = nullptr;
    RC_TRY(MaskQueryName(mask, &name));
    if (name != nullptr)
        RC_TRY(attributeString(w, "name", name));
    uint64_t bits = 0;
    RC_TRY(MaskQueryValue(mask, &bits));
    char text[32];
    RC_TRY(TextFormat(text, sizeof text, nullptr, "0x%llX", static_cast<unsigned long long>(bits)));
    RC_TRY(attribute(w, "value", text));
    TarnString* description = nullptr;
    RC_TRY(MaskQueryDescription(mask, &description));
    RC_TRY(GrammarWriterWriteDescription(w, description));
    int32_t count = 0;
    RC_TRY(MaskQueryFixedValueCount(mask, &count));
    for (int32_t i = 0; i < count; ++i) {
        Value* value = nullptr;
        RC_TRY(MaskQueryFixedValueByIndex(mask, i, &value));
        RC_TRY(GrammarWriterWriteFixedValue(w, value, NUMBER_DISPLAY_HEX, signedReading));
    }
    RC_TRY(endElement(w));
    return RC_SUCCESS;
}

// The element's masks when they are its own, not its parent's.
RC writeMasks(GrammarWriter* w, StructureElement* element)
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
        if (parentCount > 0)
            RC_TRY(StructureElementNumberQueryMaskByIndex(parent, 0, &parentFirst));
        if (parentFirst == first)
            return RC_SUCCESS;
    }
    const bool signedReading = fixedValuesReadSigned(element);
    for (int32_t i = 0; i < count; ++i) {
        Mask* mask = nullptr;
        RC_TRY(StructureElementNumberQueryMaskByIndex(element, i, &mask));
        RC_TRY(GrammarWriterWriteMask(w, mask, signedReading));
    }
    return RC_SUCCESS;
}

// ---- Elements ----

RC GrammarWriterWriteStructure(GrammarWriter* w, Structure* structure);

// Minimum, maximum: written where they differ from the baseline's.
RC writeLimits(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
               NUMBER_DISPLAY_TYPE display, bool signedReading)
{
    Value* own = nullptr;
    Value* base = nullptr;
    RC_TRY(StructureElementQueryMinValue(element, &own));
    RC_TRY(StructureElementQueryMinValue(baseline, &base));
    if (own != nullptr && !sameValue(own, base))
        RC_TRY(GrammarWriterWriteValueAttribute(w, "minval", own, display, signedReading));
    RC_TRY(StructureElementQueryMaxValue(element, &own));
    RC_TRY(StructureElementQueryMaxValue(baseline, &base));
    if (own != nullptr && !sameValue(own, base))
        RC_TRY(GrammarWriterWriteValueAttribute(w, "maxval", own, display, signedReading));
    return RC_SUCCESS;
}

// The value type the reader gives "minval" and "maxval" of a number, from its "type" and "signed".
RC limitTypes(StructureElement* element, StructureElement* baseline, bool* anyFloat, bool* anySigned)
{
    *anyFloat = false;
    *anySigned = false;
    for (bool max : {false, true}) {
        Value* own = nullptr;
        Value* base = nullptr;
        RC_TRY(max ? StructureElementQueryMaxValue(element, &own)
                   : StructureElementQueryMinValue(element, &own));
        RC_TRY(max ? StructureElementQueryMaxValue(baseline, &base)
                   : StructureElementQueryMinValue(baseline, &base));
        if (own == nullptr || sameValue(own, base))
            continue;
        VALUE_TYPE type = VALUE_NONE;
        RC_TRY(ValueQueryType(own, &type));
        *anyFloat = *anyFloat || type == VALUE_NUMBER_FLOAT;
        *anySigned = *anySigned || type == VALUE_NUMBER_SIGNED;
    }
    return RC_SUCCESS;
}

// A repeat bound of a structure or an element, written where it differs from the baseline's (the default
// 1 without one): its text when it has one, else its number.
template <typename Record, typename Query>
RC writeRepeat(GrammarWriter* w, const char* name, Query query, Record* record, Record* baseline)
{
    int64_t value = 1;
    int64_t baseValue = 1;
    TarnString* text = nullptr;
    TarnString* baseText = nullptr;
    RC_TRY(query(record, &value, &text, nullptr));
    if (baseline != nullptr)
        RC_TRY(query(baseline, &baseValue, &baseText, nullptr));
    if (text != nullptr || baseText != nullptr ? sameText(text, baseText) : value == baseValue)
        return RC_SUCCESS;
    if (text != nullptr)
        RC_TRY(attributeString(w, name, text));
    else
        RC_TRY(attributeInt64(w, name, value));
    return RC_SUCCESS;
}

RC writeCommonAttributes(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
                         TarnString* name)
{
    RC_TRY(nameAttribute(w, name));
    bool own = false;
    bool base = false;
    RC_TRY(StructureElementQueryMustMatch(element, &own));
    RC_TRY(StructureElementQueryMustMatch(baseline, &base));
    if (own != base)
        RC_TRY(attributeBool(w, "mustmatch", own));
    uint32_t id = 0;
    RC_TRY(StructureElementQueryId(element, &id));
    if (writesId(w, element, id))
        RC_TRY(idAttribute(w, id));
    RC_TRY(StructureElementQueryUnused(element, &own));
    RC_TRY(StructureElementQueryUnused(baseline, &base));
    if (own != base)
        RC_TRY(attributeBool(w, "unused", own));
    RC_TRY(StructureElementQueryDisabled(element, &own));
    RC_TRY(StructureElementQueryDisabled(baseline, &base));
    if (own && !base)
        RC_TRY(attributeBool(w, "disabled", true));
    const RGBCOLOR* color = nullptr;
    const RGBCOLOR* baseColor = nullptr;
    RC_TRY(StructureElementQueryStrokeColor(element, &color));
    RC_TRY(StructureElementQueryStrokeColor(baseline, &baseColor));
    if (color != nullptr && baseColor != nullptr && !(colorBytes(*color) == colorBytes(*baseColor)))
        RC_TRY(GrammarWriterWriteColor(w, "strokecolor", *color));
    RC_TRY(StructureElementQueryFillColor(element, &color));
    RC_TRY(StructureElementQueryFillColor(baseline, &baseColor));
    if (color != nullptr && baseColor != nullptr && !(colorBytes(*color) == colorBytes(*baseColor)))
        RC_TRY(GrammarWriterWriteColor(w, "fillcolor", *color));
    RC_TRY(writeRepeat(w, "repeatmin", StructureElementQueryRepeatMin, element, baseline));
    RC_TRY(writeRepeat(w, "repeatmax", StructureElementQueryRepeatMax, element, baseline));
    return RC_SUCCESS;
}

RC writeValueExpression(GrammarWriter* w, Expression* own, Expression* base)
{
    if (own == base)
        return RC_SUCCESS;
    TarnString* text = nullptr;
    TarnString* baseText = nullptr;
    if (own != nullptr)
        RC_TRY(ExpressionQueryText(own, &text));
    if (base != nullptr)
        RC_TRY(ExpressionQueryText(base, &baseText));
    if (sameText(text, baseText) && (own == nullptr) == (base == nullptr))
        return RC_SUCCESS;
    // An empty text clears an expression the element would otherwise inherit.
    if (text != nullptr)
        RC_TRY(attributeString(w, "valueexpression", text));
    else
        RC_TRY(attribute(w, "valueexpression", ""));
    return RC_SUCCESS;
}

RC writeNumber(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    bool limitFloat = false;
    bool limitSigned = false;
    RC_TRY(limitTypes(element, baseline, &limitFloat, &limitSigned));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    NUMBER_TYPE baseType = NUMBER_TYPE_NOT_SET;
    RC_TRY(StructureElementNumberQueryType(element, &type));
    RC_TRY(StructureElementNumberQueryType(baseline, &baseType));
    // The reader types "minval" and "maxval" by the element's own "type" and "signed".
    const bool typeWritten = (type != baseType || (limitFloat && type == NUMBER_FLOAT)) &&
                             (type == NUMBER_INTEGER || type == NUMBER_FLOAT);
    if (typeWritten)
        RC_TRY(attribute(w, "type", type == NUMBER_FLOAT ? "float" : "integer"));
    // Reading the float type widens a shorter length to 32 bits: the length then follows it, whatever it is.
    const LENGTH_DATA* length = nullptr;
    RC_TRY(effectiveLength(element, &length));
    if (typeWritten && type == NUMBER_FLOAT)
        RC_TRY(GrammarWriterWriteLength(w, length, false));
    else
        RC_TRY(writeElementLength(w, element, baseline));
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    SIGNED_TYPE baseSigned = SIGNED_TYPE_NOT_SET;
    RC_TRY(StructureElementNumberQuerySigned(element, &signedType));
    RC_TRY(baselineDefault(w, element, baseline, StructureElementNumberQuerySigned,
                           StructureQueryDefaultSigned, &baseSigned));
    const bool signedDiffers = signedType != baseSigned && signedType != SIGNED_TYPE_NOT_SET;
    const bool signedWritten =
        signedDiffers || (limitSigned && signedType == SIGNED_TYPE_YES && type != NUMBER_FLOAT);
    if (signedWritten)
        RC_TRY(attribute(w, "signed", signedType == SIGNED_TYPE_YES ? "yes" : "no"));
    const bool limitsReadSigned =
        signedWritten && signedType == SIGNED_TYPE_YES && !(typeWritten && type == NUMBER_FLOAT);
    ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
    ENDIAN_TYPE baseEndianness = ENDIAN_UNDEFINED;
    RC_TRY(StructureElementNumberQueryEndianess(element, &endianness));
    RC_TRY(baselineDefault(w, element, baseline, StructureElementNumberQueryEndianess,
                           StructureQueryDefaultEndianness, &baseEndianness));
    if (endianness != baseEndianness)
        RC_TRY(GrammarWriterWriteEndian(w, endianness));
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
    NUMBER_DISPLAY_TYPE baseDisplay = NUMBER_DISPLAY_NOT_SET;
    RC_TRY(StructureElementNumberQueryDisplay(element, &display));
    RC_TRY(StructureElementNumberQueryDisplay(baseline, &baseDisplay));
    if (display != baseDisplay)
        if (const char* text = XmlDisplayName(display))
            RC_TRY(attribute(w, "display", text));
    RC_TRY(writeLimits(w, element, baseline, display, limitsReadSigned));
    Expression* expression = nullptr;
    Expression* baseExpression = nullptr;
    RC_TRY(StructureElementNumberQueryValueExpression(element, &expression));
    RC_TRY(StructureElementNumberQueryValueExpression(baseline, &baseExpression));
    RC_TRY(writeValueExpression(w, expression, baseExpression));
    TarnString* description = nullptr;
    TarnString* baseDescription = nullptr;
    RC_TRY(StructureElementQueryDescription(element, &description));
    RC_TRY(StructureElementQueryDescription(baseline, &baseDescription));
    RC_TRY(GrammarWriterWriteFixedValues(
        w, element, sameText(description, baseDescription) ? nullptr : description, display));
    RC_TRY(writeMasks(w, element));
    return RC_SUCCESS;
}

RC writeAdditionalOffset(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    const LENGTH_DATA* own = nullptr;
    const LENGTH_DATA* base = nullptr;
    RC_TRY(StructureElementOffsetQueryAdditionalOffset(element, &own, true));
    RC_TRY(StructureElementOffsetQueryAdditionalOffset(baseline, &base, true));
    if (!own->isSet || sameLength(own, base))
        return RC_SUCCESS;
    // The file counts the additional offset in bytes: one held in bits is written as its byte count.
    if (own->unit == LENGTH_BIT && (own->expressionText != nullptr || own->value % 8 != 0)) {
        TarnString* name = nullptr;
        RC_TRY(StructureElementQueryName(element, &name));
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Additional offset of element '%s' in bits can't be written", utf8Of(name).c_str());
        return RC_FAIL(RC_INVALID_FORMAT);
    }
    if (own->expressionText != nullptr)
        RC_TRY(attributeString(w, "additional", own->expressionText));
    else
        RC_TRY(attributeInt64(w, "additional", own->unit == LENGTH_BIT ? own->value / 8 : own->value));
    return RC_SUCCESS;
}

RC writeOffset(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    RC_TRY(writeElementLength(w, element, baseline));
    ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
    ENDIAN_TYPE baseEndianness = ENDIAN_UNDEFINED;
    RC_TRY(StructureElementOffsetQueryEndianess(element, &endianness));
    RC_TRY(baselineDefault(w, element, baseline, StructureElementOffsetQueryEndianess,
                           StructureQueryDefaultEndianness, &baseEndianness));
    if (endianness != baseEndianness)
        RC_TRY(GrammarWriterWriteEndian(w, endianness));
    Structure* referenced = nullptr;
    Structure* baseReferenced = nullptr;
    RC_TRY(StructureElementOffsetQueryReferencedStructure(element, &referenced));
    RC_TRY(StructureElementOffsetQueryReferencedStructure(baseline, &baseReferenced));
    if (referenced != nullptr && referenced != baseReferenced)
        RC_TRY(structureReference(w, "references", referenced));
    StructureElement* target = nullptr;
    StructureElement* baseTarget = nullptr;
    RC_TRY(StructureElementOffsetQueryReferencedSize(element, &target));
    RC_TRY(StructureElementOffsetQueryReferencedSize(baseline, &baseTarget));
    if (target != nullptr && target != baseTarget)
        RC_TRY(elementReference(w, "referenced-size", target));
    RC_TRY(StructureElementOffsetQueryRelativeTo(element, &target));
    RC_TRY(StructureElementOffsetQueryRelativeTo(baseline, &baseTarget));
    if (target != nullptr && target != baseTarget)
        RC_TRY(elementReference(w, "relative-to", target));
    RC_TRY(writeAdditionalOffset(w, element, baseline));
    Expression* expression = nullptr;
    Expression* baseExpression = nullptr;
    RC_TRY(StructureElementOffsetQueryValueExpression(element, &expression));
    RC_TRY(StructureElementOffsetQueryValueExpression(baseline, &baseExpression));
    RC_TRY(writeValueExpression(w, expression, baseExpression));
    bool follow = false;
    bool baseFollow = false;
    RC_TRY(StructureElementOffsetQueryFollowNullReference(element, &follow));
    RC_TRY(StructureElementOffsetQueryFollowNullReference(baseline, &baseFollow));
    if (follow != baseFollow)
        RC_TRY(attributeBool(w, "follownullreference", follow));
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
    NUMBER_DISPLAY_TYPE baseDisplay = NUMBER_DISPLAY_NOT_SET;
    RC_TRY(StructureElementOffsetQueryDisplay(element, &display));
    RC_TRY(StructureElementOffsetQueryDisplay(baseline, &baseDisplay));
    if (display != baseDisplay)
        if (const char* text = XmlDisplayName(display))
            RC_TRY(attribute(w, "display", text));
    return RC_SUCCESS;
}

RC writeStringKind(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    STRING_LENGTH_TYPE baseType = STRING_LENGTH_NOT_SET;
    RC_TRY(StructureElementStringQueryType(element, &type));
    RC_TRY(StructureElementStringQueryType(baseline, &baseType));
    const LENGTH_DATA* length = nullptr;
    const LENGTH_DATA* baseLength = nullptr;
    RC_TRY(effectiveLength(element, &length));
    RC_TRY(effectiveLength(baseline, &baseLength));
    const uint8_t* delimiter = nullptr;
    const uint8_t* baseDelimiter = nullptr;
    uint32_t count = 0;
    uint32_t baseCount = 0;
    RC_TRY(StructureElementStringQueryDelimiter(element, &delimiter, &count));
    RC_TRY(StructureElementStringQueryDelimiter(baseline, &baseDelimiter, &baseCount));
    const bool sameDelimiter =
        count == baseCount && (count == 0 || memcmp(delimiter, baseDelimiter, count) == 0);
    // The length and the delimiter are read only with the type that uses them.
    if (type != baseType || !sameLength(length, baseLength) || !sameDelimiter) {
        if (type == STRING_LENGTH_DELIMITER_TERMINATED) {
            RC_TRY(attribute(w, "type", "delimiter-terminated"));
            std::string hex;
            for (uint32_t i = 0; i < count; ++i) {
                hex.push_back(static_cast<char>(kHexDigits[delimiter[i] >> 4]));
                hex.push_back(static_cast<char>(kHexDigits[delimiter[i] & 0x0F]));
            }
            RC_TRY(attribute(w, "delimiter", hex.c_str()));
        } else if (type == STRING_LENGTH_ZERO_TERMINATED) {
            RC_TRY(attribute(w, "type", "zero-terminated"));
        } else if (type == STRING_LENGTH_NOT_SET) {
            // A word the reader knows no type by: the type stays unset, as it is here.
            RC_TRY(attribute(w, "type", "none"));
        } else {
            RC_TRY(attribute(w, "type", type == STRING_LENGTH_PASCAL ? "pascal" : "fixed-length"));
            RC_TRY(GrammarWriterWriteLength(w, length, true));
        }
    }
    StringEncoding encoding = nullptr;
    StringEncoding baseEncoding = nullptr;
    RC_TRY(StructureElementStringQueryEncoding(element, &encoding));
    RC_TRY(baselineDefault(w, element, baseline, StructureElementStringQueryEncoding,
                           StructureQueryDefaultEncoding, &baseEncoding));
    if (encoding != nullptr && (baseEncoding == nullptr || strcmp(encoding, baseEncoding) != 0))
        RC_TRY(attribute(w, "encoding", encoding));
    RC_TRY(writeLimits(w, element, baseline, NUMBER_DISPLAY_NOT_SET, false));
    return RC_SUCCESS;
}

RC writeGrammarRef(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    using Query = RC (*)(StructureElement*, TarnString**);
    static const struct {
        const char* name;
        Query query;
    } texts[] = {{"filename", StructureElementGrammarRefQueryFileName},
                 {"uti", StructureElementGrammarRefQueryUTI},
                 {"fileextension", StructureElementGrammarRefQueryFileExtension}};
    for (const auto& text : texts) {
        TarnString* own = nullptr;
        TarnString* base = nullptr;
        RC_TRY(text.query(element, &own));
        RC_TRY(text.query(baseline, &base));
        if (own != nullptr && !sameText(own, base))
            RC_TRY(attributeString(w, text.name, own));
    }
    return RC_SUCCESS;
}

const char* elementTag(STRUCTURE_ELEMENT_TYPE kind)
{
    switch (kind) {
    case ELEMENT_BINARY:
        return "binary";
    case ELEMENT_CUSTOM:
        return "custom";
    case ELEMENT_GRAMMAR_REF:
        return "grammarref";
    case ELEMENT_NUMBER:
        return "number";
    case ELEMENT_OFFSET:
        return "offset";
    case ELEMENT_SCRIPT:
        return "scriptelement";
    case ELEMENT_STRING:
        return "string";
    case ELEMENT_STRUCTURE_REF:
        return "structref";
    default:
        return nullptr;
    }
}

bool mayBeOmitted(GrammarWriter* w, StructureElement* element);

RC writeElementBody(GrammarWriter* w, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    const char* tag = elementTag(kind);
    if (tag == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element type '%d' not yet implemented",
                     static_cast<int>(kind));
        return RC_SUCCESS;
    }
    TarnString* name = nullptr;
    RC_TRY(StructureElementQueryName(element, &name));
    if (name == nullptr)
        return RC_FAIL(RC_INVALID_PARAMETER);
    StructureElement* baseline = nullptr;
    RC_TRY(baselineOf(w, element, kind, &baseline));
    TarnString* text = nullptr;
    TarnString* baseText = nullptr;
    RC_TRY(StructureElementQueryComment(element, &text));
    RC_TRY(StructureElementQueryComment(baseline, &baseText));
    if (!sameText(text, baseText))
        RC_TRY(comment(w, text));
    RC_TRY(startOwnElement(w, tag));
    RC_TRY(writeCommonAttributes(w, element, baseline, name));
    TarnString* description = nullptr;
    RC_TRY(StructureElementQueryDescription(element, &description));
    RC_TRY(StructureElementQueryDescription(baseline, &baseText));
    if (sameText(description, baseText))
        description = nullptr;
    switch (kind) {
    case ELEMENT_BINARY:
        RC_TRY(writeElementLength(w, element, baseline));
        RC_TRY(writeLimits(w, element, baseline, NUMBER_DISPLAY_NOT_SET, false));
        RC_TRY(GrammarWriterWriteFixedValues(w, element, description, NUMBER_DISPLAY_NOT_SET));
        break;
    case ELEMENT_CUSTOM: {
        RC_TRY(writeElementLength(w, element, baseline));
        Script* script = nullptr;
        Script* baseScript = nullptr;
        RC_TRY(StructureElementCustomQueryScript(element, &script));
        RC_TRY(StructureElementCustomQueryScript(baseline, &baseScript));
        uint32_t id = 0;
        if (script != nullptr && script != baseScript)
            RC_TRY(ScriptQueryId(script, &id));
        if (id != 0)
            RC_TRY(idReference(w, "script", id));
        // Fixed values of a custom element have no form in the file.
        RC_TRY(GrammarWriterWriteDescription(w, description));
        break;
    }
    case ELEMENT_GRAMMAR_REF:
        RC_TRY(writeGrammarRef(w, element, baseline));
        RC_TRY(GrammarWriterWriteDescription(w, description));
        break;
    case ELEMENT_NUMBER:
        RC_TRY(writeNumber(w, element, baseline));
        break;
    case ELEMENT_OFFSET:
        RC_TRY(writeOffset(w, element, baseline));
        RC_TRY(GrammarWriterWriteDescription(w, description));
        break;
    case ELEMENT_SCRIPT: {
        RC_TRY(GrammarWriterWriteDescription(w, description));
        Script* script = nullptr;
        Script* baseScript = nullptr;
        RC_TRY(StructureElementScriptQueryScript(element, &script));
        RC_TRY(StructureElementScriptQueryScript(baseline, &baseScript));
        if (script != nullptr && ScriptCompare(script, baseScript) != 0)
            RC_TRY(writeScript(w, script));
        break;
    }
    case ELEMENT_STRING:
        RC_TRY(writeStringKind(w, element, baseline));
        RC_TRY(GrammarWriterWriteFixedValues(w, element, description, NUMBER_DISPLAY_NOT_SET));
        break;
    case ELEMENT_STRUCTURE_REF: {
        Structure* structure = nullptr;
        Structure* baseStructure = nullptr;
        RC_TRY(StructureElementStructRefQueryStructure(element, &structure));
        RC_TRY(StructureElementStructRefQueryStructure(baseline, &baseStructure));
        if (structure != nullptr && structure != baseStructure)
            RC_TRY(structureReference(w, "structure", structure));
        RC_TRY(GrammarWriterWriteDescription(w, description));
        break;
    }
    default:
        break;
    }
    // Attached scripts go where the reader attaches them back.
    if (kind == ELEMENT_BINARY || kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET ||
        kind == ELEMENT_STRING || kind == ELEMENT_STRUCTURE_REF) {
        Script* script = nullptr;
        Script* baseScript = nullptr;
        RC_TRY(StructureElementQueryScript(element, &script));
        RC_TRY(StructureElementQueryScript(baseline, &baseScript));
        if (script != nullptr && script != baseScript)
            RC_TRY(writeScript(w, script));
    }
    RC_TRY(endElement(w));
    return RC_SUCCESS;
}

RC GrammarWriterWriteElement(GrammarWriter* w, StructureElement* element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    if (mayBeOmitted(w, element))
        return RC_SUCCESS;
    // An element that is written at all is content of the structure being probed.
    if (w->probing)
        w->emitted++;
    if (kind == ELEMENT_STRUCTURE) {
        Structure* structure = nullptr;
        RC_TRY(StructureElementStructureQueryStructure(element, &structure));
        if (structure != nullptr)
            RC_TRY(GrammarWriterWriteStructure(w, structure));
        return RC_SUCCESS;
    }
    RC_TRY(writeElementBody(w, element, kind));
    return RC_SUCCESS;
}

// ---- Structures ----

// The parent a nested structure takes without "extends": the structure of the same-named structure element
// of its enclosing structure's parent.
RC implicitParent(Structure* structure, Structure** parent)
{
    *parent = nullptr;
    Structure* enclosing = nullptr;
    RC_TRY(StructureQueryEnclosingStructure(structure, &enclosing));
    if (enclosing == nullptr)
        return RC_SUCCESS;
    Structure* enclosingParent = nullptr;
    RC_TRY(StructureQueryParent(enclosing, &enclosingParent));
    TarnString* name = nullptr;
    RC_TRY(StructureQueryName(structure, &name));
    if (enclosingParent == nullptr || name == nullptr)
        return RC_SUCCESS;
    StructureElement* same = nullptr;
    bool found = false;
    RC_TRY(StructureQueryElementByName(enclosingParent, name, &same, &found));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (found)
        RC_TRY(StructureElementQueryType(same, &kind));
    if (found && kind == ELEMENT_STRUCTURE)
        RC_TRY(StructureElementStructureQueryStructure(same, parent));
    return RC_SUCCESS;
}

// Whether the structure's parent is written: always for a top-level structure, for a nested one when it is
// not the parent reading gives it without "extends".
RC writesExtends(Structure* structure, Structure* parent, bool* extends)
{
    *extends = false;
    if (parent == nullptr)
        return RC_SUCCESS;
    bool topLevel = false;
    RC_TRY(StructureQueryIsTopLevel(structure, &topLevel));
    Structure* implicit = nullptr;
    if (!topLevel)
        RC_TRY(implicitParent(structure, &implicit));
    *extends = topLevel || parent != implicit;
    return RC_SUCCESS;
}

RC writeStructureRepeats(GrammarWriter* w, Structure* structure, Structure* parent)
{
    bool inherited = false;
    RC_TRY(StructureQueryRepeatMinInherited(structure, &inherited));
    if (!inherited)
        RC_TRY(writeRepeat(w, "repeatmin", StructureQueryRepeatMin, structure, parent));
    RC_TRY(StructureQueryRepeatMaxInherited(structure, &inherited));
    if (!inherited)
        RC_TRY(writeRepeat(w, "repeatmax", StructureQueryRepeatMax, structure, parent));
    return RC_SUCCESS;
}

RC writeStructureAttributes(GrammarWriter* w, Structure* structure)
{
    Structure* parent = nullptr;
    RC_TRY(StructureQueryParent(structure, &parent));
    LENGTH_DATA* length = nullptr;
    RC_TRY(StructureQueryLengthData(structure, &length));
    if (length != nullptr && length->isSet) {
        bool same = false;
        if (parent != nullptr) {
            int64_t value = 0;
            TarnString* text = nullptr;
            LENGTH_UNIT unit = LENGTH_BYTE;
            RC_TRY(StructureQueryLength(parent, &value, &text, nullptr, &unit));
            same = value == length->value && unit == length->unit && sameText(text, length->expressionText);
        }
        if (!same)
            RC_TRY(GrammarWriterWriteLength(w, length, false));
    }
    bool flag = false;
    RC_TRY(StructureQueryDisabled(structure, &flag));
    if (flag)
        RC_TRY(attributeBool(w, "disabled", true));
    RC_TRY(StructureQueryAlignmentIsSet(structure, &flag));
    if (flag) {
        uint64_t alignment = 0;
        uint64_t baseAlignment = 0;
        RC_TRY(StructureQueryAlignment(structure, &alignment));
        if (parent != nullptr)
            RC_TRY(StructureQueryAlignment(parent, &baseAlignment));
        if (parent == nullptr || alignment != baseAlignment)
            RC_TRY(attributeInt64(w, "alignment", static_cast<int32_t>(alignment)));
    }
    StructureElement* repeat = nullptr;
    RC_TRY(StructureQueryRepeatCountElement(structure, &repeat));
    if (repeat != nullptr)
        RC_TRY(elementReference(w, "repeat", repeat));
    RC_TRY(writeStructureRepeats(w, structure, parent));
    bool extends = false;
    RC_TRY(writesExtends(structure, parent, &extends));
    if (extends)
        RC_TRY(structureReference(w, "extends", parent));
    Structure* buildingBlock = nullptr;
    RC_TRY(StructureQueryBuildingBlock(structure, &buildingBlock));
    if (buildingBlock != nullptr)
        RC_TRY(structureReference(w, "consists-of", buildingBlock));
    bool inherited = false;
    RC_TRY(StructureQueryDefaultEncodingInherited(structure, &inherited));
    if (!inherited) {
        StringEncoding encoding = nullptr;
        RC_TRY(StructureQueryDefaultEncoding(structure, &encoding));
        if (encoding != nullptr)
            RC_TRY(attribute(w, "encoding", encoding));
    }
    RC_TRY(StructureQueryDefaultEndiannessInherited(structure, &inherited));
    if (!inherited) {
        ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
        RC_TRY(StructureQueryDefaultEndianness(structure, &endianness));
        RC_TRY(GrammarWriterWriteEndian(w, endianness));
    }
    RC_TRY(StructureQueryDefaultSignedInherited(structure, &inherited));
    if (!inherited) {
        SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
        RC_TRY(StructureQueryDefaultSigned(structure, &signedType));
        if (signedType != SIGNED_TYPE_NOT_SET)
            RC_TRY(attribute(w, "signed", signedType == SIGNED_TYPE_YES ? "yes" : "no"));
    }
    // An own colour is written whatever it is: without it the structure takes its parent's or its
    // enclosing structure's, or has none.
    const RGBCOLOR* color = nullptr;
    RC_TRY(StructureQueryStrokeColorInherited(structure, &inherited));
    RC_TRY(StructureQueryStrokeColor(structure, &color));
    if (!inherited && color != nullptr)
        RC_TRY(GrammarWriterWriteColor(w, "strokecolor", *color));
    RC_TRY(StructureQueryFillColorInherited(structure, &inherited));
    RC_TRY(StructureQueryFillColor(structure, &color));
    if (!inherited && color != nullptr)
        RC_TRY(GrammarWriterWriteColor(w, "fillcolor", *color));
    RC_TRY(StructureQueryOrderInherited(structure, &inherited));
    if (!inherited) {
        ORDER_TYPE order = ORDER_FIXED;
        ORDER_TYPE baseOrder = ORDER_FIXED;
        RC_TRY(StructureQueryOrder(structure, &order));
        if (parent != nullptr)
            RC_TRY(StructureQueryOrder(parent, &baseOrder));
        if (order != baseOrder)
            RC_TRY(attribute(w, "order",
                             order == ORDER_VARIABLE ? "variable"
                             : order == ORDER_FIXED  ? "fixed"
                                                     : "none"));
    }
    RC_TRY(StructureQueryLengthOffsetInherited(structure, &inherited));
    if (!inherited) {
        uint32_t offset = 0;
        uint32_t baseOffset = 0;
        RC_TRY(StructureQueryLengthOffset(structure, &offset));
        if (parent != nullptr)
            RC_TRY(StructureQueryLengthOffset(parent, &baseOffset));
        if (offset != baseOffset)
            RC_TRY(attributeInt64(w, "lengthoffset", static_cast<int32_t>(offset)));
    }
    RC_TRY(StructureQueryFloating(structure, &flag));
    if (flag)
        RC_TRY(attributeBool(w, "floating", true));
    RC_TRY(StructureQueryDebugInherited(structure, &inherited));
    if (!inherited) {
        RC_TRY(StructureQueryDebug(structure, &flag));
        RC_TRY(attributeBool(w, "debug", flag));
    }
    RC_TRY(StructureQueryValueExpressionInherited(structure, &inherited));
    TarnString* expression = nullptr;
    RC_TRY(StructureQueryValueExpression(structure, &expression));
    if (!inherited && expression != nullptr)
        RC_TRY(attributeString(w, "valueexpression", expression));
    return RC_SUCCESS;
}

RC GrammarWriterWriteStructure(GrammarWriter* w, Structure* structure)
{
    if (w->depth >= WRITER_MAX_DEPTH)
        return RC_FAIL(RC_OUT_OF_RANGE);
    w->depth++;
    struct Leave {
        GrammarWriter* w;
        ~Leave() { w->depth--; }
    } leave{w};
    TarnString* text = nullptr;
    RC_TRY(StructureQueryComment(structure, &text));
    RC_TRY(comment(w, text));
    RC_TRY(startOwnElement(w, "structure"));
    TarnString* name = nullptr;
    RC_TRY(StructureQueryName(structure, &name));
    if (name != nullptr)
        RC_TRY(nameAttribute(w, name));
    uint32_t id = 0;
    RC_TRY(StructureQueryId(structure, &id));
    if (writesId(w, structure, id))
        RC_TRY(idAttribute(w, id));
    RC_TRY(writeStructureAttributes(w, structure));
    RC_TRY(StructureQueryDescription(structure, &text));
    RC_TRY(GrammarWriterWriteDescription(w, text));
    int32_t count = 0;
    RC_TRY(StructureQueryElementCount(structure, &count));
    for (int32_t i = 0; i < count; ++i) {
        StructureElement* element = nullptr;
        RC_TRY(StructureQueryElementByIndex(structure, i, &element));
        RC_TRY(GrammarWriterWriteElement(w, element));
    }
    RC_TRY(endElement(w));
    return RC_SUCCESS;
}

// A derived element that nothing refers to and that states nothing of its own beyond its name, kind and
// id: reading the file back derives it again, so it is left out. A structure element's structure counts
// with all its elements.
bool mayBeOmitted(GrammarWriter* w, StructureElement* element)
{
    StructureElement* parent = nullptr;
    int32_t referrers = 0;
    if (StructureElementQueryParent(element, &parent) != RC_SUCCESS || parent == nullptr ||
        StructureElementQueryReferrerCount(element, &referrers) != RC_SUCCESS || referrers != 0 ||
        w->referenced.count(elementTarget(element)) != 0)
        return false;
    const auto known = w->omittable.find(element);
    if (known != w->omittable.end())
        return known->second;
    const bool outer = !w->probing;
    const uint64_t before = w->emitted;
    w->probing = true;
    const bool againstParent = w->againstParent;
    w->againstParent = true;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    if (rc == RC_SUCCESS && kind == ELEMENT_STRUCTURE) {
        Structure* structure = nullptr;
        rc = StructureElementStructureQueryStructure(element, &structure);
        if (rc == RC_SUCCESS && structure != nullptr)
            rc = GrammarWriterWriteStructure(w, structure);
    } else if (rc == RC_SUCCESS) {
        rc = writeElementBody(w, element, kind);
    }
    const bool omit = rc == RC_SUCCESS && w->emitted == before;
    w->againstParent = againstParent;
    if (outer) {
        w->probing = false;
        w->emitted = before;
    }
    w->omittable[element] = omit;
    return omit;
}

// ---- Grammar ----

RC GrammarWriterWriteGrammar(GrammarWriter* w)
{
    Grammar* grammar = w->grammar;
    RC_TRY(XmlWriterStartElement(w->xml, "grammar"));
    TarnString* text = nullptr;
    RC_TRY(GrammarQueryName(grammar, &text));
    if (text != nullptr)
        RC_TRY(XmlWriterWriteAttributeString(w->xml, "name", text));
    Structure* start = nullptr;
    RC_TRY(GrammarQueryStartNode(grammar, &start));
    if (start != nullptr)
        RC_TRY(structureReference(w, "start", start));
    using Query = RC (*)(Grammar*, TarnString**);
    static const struct {
        const char* name;
        Query query;
    } texts[] = {{"author", GrammarQueryAuthor},
                 {"email", GrammarQueryEmail},
                 {"fileextension", GrammarQueryFileExtension},
                 {"uti", GrammarQueryUTI}};
    for (const auto& entry : texts) {
        RC_TRY(entry.query(grammar, &text));
        if (text != nullptr)
            RC_TRY(XmlWriterWriteAttributeString(w->xml, entry.name, text));
    }
    bool complete = false;
    RC_TRY(GrammarQueryComplete(grammar, &complete));
    if (complete)
        RC_TRY(XmlWriterWriteAttributeBool(w->xml, "complete", true));
    RC_TRY(GrammarQueryDescription(grammar, &text));
    RC_TRY(GrammarWriterWriteDescription(w, text));
    GrowArray<Script*> scripts;
    RC_TRY(GrammarQueryAllScripts(grammar, &scripts));
    if (scripts.count > 0) {
        RC_TRY(XmlWriterStartElement(w->xml, "scripts"));
        for (uint64_t i = 0; i < scripts.count; ++i)
            RC_TRY(ScriptWriteToXmlWriter(scripts.data[i], w->xml));
        RC_TRY(XmlWriterEndElement(w->xml));
    }
    int32_t count = 0;
    RC_TRY(GrammarQueryNodeCount(grammar, &count));
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        RC_TRY(GrammarQueryNodeByIndex(grammar, i, &structure));
        RC_TRY(GrammarWriterWriteStructure(w, structure));
    }
    RC_TRY(XmlWriterEndElement(w->xml));
    return RC_SUCCESS;
}

RC writeDocument(XmlWriter* xml, Grammar* grammar, const char* version, bool byId)
{
    RC_TRY(XmlWriterStartDocument(xml));
    RC_TRY(XmlWriterStartElement(xml, "ufwb"));
    if (version != nullptr)
        RC_TRY(XmlWriterWriteAttribute(xml, "version", version));
    if (grammar != nullptr) {
        GrammarWriter w;
        w.xml = xml;
        w.grammar = grammar;
        w.byId = byId;
        RC_TRY(collectGrammar(&w));
        RC_TRY(GrammarWriterWriteGrammar(&w));
    }
    RC_TRY(XmlWriterEndElement(xml));
    RC_TRY(XmlWriterEndDocument(xml));
    return RC_SUCCESS;
}

} // namespace

RC GrammarWriteToStream(Grammar* grammar, const char* version, GioStream* stream, bool byId, bool closeStream)
{
    RC_REQUIRE(stream != nullptr);
    XmlWriter* xml = nullptr;
    RC_TRY(XmlWriterCreate(&xml));
    RC rc = XmlWriterOpen(xml, stream, closeStream);
    if (rc == RC_SUCCESS)
        rc = writeDocument(xml, grammar, version, byId);
    if (rc == RC_SUCCESS)
        rc = XmlWriterClose(xml);
    if (rc != RC_SUCCESS && GioDiscard(stream) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "stream", "GioDiscard");
    const RC destroyed = XmlWriterDestroy(xml);
    if (destroyed != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "XmlWriter", "XmlWriterDestroy");
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return destroyed == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(destroyed);
}

RC GrammarWriteToFile(Grammar* grammar, const char* version, const TarnString* fileName, bool byId)
{
    RC_REQUIRE(grammar != nullptr && fileName != nullptr);
    GioStream* stream = nullptr;
    RC_TRY(GioCreateFile(&stream));
    RC rc = GioOpen(stream, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, fileName);
    if (rc == RC_SUCCESS)
        rc = GrammarWriteToStream(grammar, version, stream, byId, true);
    if (rc == RC_SUCCESS) {
        TarnString* name = nullptr;
        rc = StringCreateCopy(&name, fileName);
        if (rc == RC_SUCCESS) {
            rc = GrammarSetFileName(grammar, name);
            RC_RELEASE(StringDestroy, name);
        }
    }
    if (GioDestroy(stream) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "stream", "GioDestroy");
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}
