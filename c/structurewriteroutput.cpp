// The grammar writer: output through the XML writer layer, or counting it while probing; comparisons; and
// how values, lengths and colours are spelled.

#include "c/element.h"
#include "c/elementnumber.h"
#include "c/error.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/structurewriterimpl.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/xmlutil.h"

#include <charconv>
#include <cmath>
#include <string.h>

ENGINE_SOURCE("c/structurewriteroutput");

// ---- Output, or counting it while probing ----

RC GrammarWriterStartElement(GrammarWriter* w, const char* name)
{
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterStartElement(w->xml, name));
    return RC_SUCCESS;
}

// The start of an element whose name and id alone do not count as content.
RC GrammarWriterStartOwnElement(GrammarWriter* w, const char* name)
{
    if (w->probing)
        return RC_SUCCESS;
    RC_TRY(XmlWriterStartElement(w->xml, name));
    return RC_SUCCESS;
}

RC GrammarWriterEndElement(GrammarWriter* w)
{
    if (w->probing)
        return RC_SUCCESS;
    RC_TRY(XmlWriterEndElement(w->xml));
    return RC_SUCCESS;
}

RC GrammarWriterWriteAttribute(GrammarWriter* w, const char* name, const char* text)
{
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterWriteAttribute(w->xml, name, text));
    return RC_SUCCESS;
}

RC GrammarWriterWriteAttributeString(GrammarWriter* w, const char* name, const TarnString* text)
{
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(XmlWriterWriteAttributeString(w->xml, name, text));
    return RC_SUCCESS;
}

RC GrammarWriterWriteAttributeBool(GrammarWriter* w, const char* name, bool value)
{
    return GrammarWriterWriteAttribute(w, name, value ? "yes" : "no");
}

RC GrammarWriterWriteAttributeInt64(GrammarWriter* w, const char* name, int64_t value)
{
    char digits[TEXT_DECIMAL_SIZE + 1];
    char* end = digits + TEXT_DECIMAL_SIZE;
    *end = '\0';
    return GrammarWriterWriteAttribute(w, name, TextFormatDecimal(value, end));
}

// Names and ids: what every written structure and element has, not content of its own.
RC GrammarWriterWriteName(GrammarWriter* w, const TarnString* name)
{
    if (w->probing)
        return RC_SUCCESS;
    RC_TRY(XmlWriterWriteAttributeString(w->xml, "name", name));
    return RC_SUCCESS;
}

RC GrammarWriterWriteId(GrammarWriter* w, uint32_t id)
{
    if (w->probing)
        return RC_SUCCESS;
    RC_TRY(XmlWriterWriteAttributeFormat(w->xml, "id", "%u", id));
    return RC_SUCCESS;
}

RC GrammarWriterWriteIdReference(GrammarWriter* w, const char* name, uint32_t id)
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

RC GrammarWriterWriteComment(GrammarWriter* w, const TarnString* text)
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

RC GrammarWriterWriteScript(GrammarWriter* w, Script* script)
{
    if (w->probing) {
        w->emitted++;
        return RC_SUCCESS;
    }
    RC_TRY(ScriptWriteToXmlWriter(script, w->xml));
    return RC_SUCCESS;
}

// ---- Comparisons ----

bool GrammarWriterSameText(const TarnString* a, const TarnString* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return StringCompareExact(a, b) == 0;
}

bool GrammarWriterSameLength(const LENGTH_DATA* a, const LENGTH_DATA* b)
{
    if (a->isSet != b->isSet)
        return false;
    return !a->isSet || (a->value == b->value && a->unit == b->unit &&
                         GrammarWriterSameText(a->expressionText, b->expressionText));
}

// Colours as the file spells them.
struct ColorBytes {
    uint8_t rgb[3];
    bool operator==(const ColorBytes& other) const { return memcmp(rgb, other.rgb, 3) == 0; }
};

static ColorBytes colorBytes(const RGBCOLOR& color)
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
    RC_TRY(GrammarWriterWriteAttribute(w, name, text));
    return RC_SUCCESS;
}

bool GrammarWriterSameValue(const Value* a, const Value* b)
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
static RC numberText(const Value* value, VALUE_TYPE type, NUMBER_DISPLAY_TYPE display, bool signedReading,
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
        RC_TRY(GrammarWriterWriteAttribute(w, name, text.c_str()));
        return RC_SUCCESS;
    }
    case VALUE_STRING: {
        TarnString* string = nullptr;
        RC_TRY(ValueQueryString(value, &string));
        if (string != nullptr)
            RC_TRY(GrammarWriterWriteAttributeString(w, name, string));
        else
            RC_TRY(GrammarWriterWriteAttribute(w, name, ""));
        return RC_SUCCESS;
    }
    default: {
        // Binary values as hex digit pairs; booleans as the engine shows them.
        TarnString* text = nullptr;
        RC_TRY(StringCreate(&text, nullptr));
        StringHolder holder(text);
        RC_TRY(ValueQueryStringRepresentation(value, text, display));
        RC_TRY(GrammarWriterWriteAttributeString(w, name, text));
        return RC_SUCCESS;
    }
    }
}

// ---- Lengths ----

// "actual" is a string's own length; on other elements it would read as "remaining".
static RC lengthText(const LENGTH_DATA* length, bool stringLength, std::string* text)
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
    RC_TRY(GrammarWriterWriteAttribute(w, "length", text.c_str()));
    if (!stringLength && length->unit == LENGTH_BIT)
        RC_TRY(GrammarWriterWriteAttribute(w, "lengthunit", "bit"));
    return RC_SUCCESS;
}

RC GrammarWriterWriteEndian(GrammarWriter* w, ENDIAN_TYPE endianness)
{
    if (const char* text = XmlEndianName(endianness))
        RC_TRY(GrammarWriterWriteAttribute(w, "endian", text));
    return RC_SUCCESS;
}

bool GrammarWriterSameColor(const RGBCOLOR& a, const RGBCOLOR& b)
{
    return colorBytes(a) == colorBytes(b);
}

RC GrammarWriterWriteRepeat(GrammarWriter* w, const char* name, int64_t value, const TarnString* text,
                            int64_t baseValue, const TarnString* baseText)
{
    if (text != nullptr || baseText != nullptr ? GrammarWriterSameText(text, baseText) : value == baseValue)
        return RC_SUCCESS;
    if (text != nullptr)
        RC_TRY(GrammarWriterWriteAttributeString(w, name, text));
    else
        RC_TRY(GrammarWriterWriteAttributeInt64(w, name, value));
    return RC_SUCCESS;
}
