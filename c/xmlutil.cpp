#include "c/xmlutil.h"

#include "c/error.h"
#include "c/textformat.h"
#include "c/trace.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <stdarg.h>
#include <string.h>

#include <mutex>

ENGINE_SOURCE("c/xmlutil");

// Grammar files never need anything from outside themselves; refusing every load keeps a hostile document
// from reading local files or the network through an external entity or DTD.
static xmlParserInputPtr refuseExternalLoad(const char* url, const char* id, xmlParserCtxtPtr)
{
    TraceMessage(nullptr, kEngineSource, __LINE__, "External XML resource refused: '%s'",
                 url != nullptr ? url : (id != nullptr ? id : ""));
    return nullptr;
}

static void traceGenericMessage(void*, const char* format, ...);

RC XmlInitialize(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuseExternalLoad);
        // Threads started from now on begin with the trace as their handler.
        xmlThrDefSetGenericErrorFunc(nullptr, traceGenericMessage);
    });
    return RC_SUCCESS;
}

namespace {
// libxml2 hands a message over in pieces, each printf-style, the last one ending the line.
struct PendingMessage {
    enum { SIZE = 2048 };
    char text[SIZE];
    size_t length;
};
} // namespace

static thread_local PendingMessage tPending;

static void traceLine(const char* text, size_t length)
{
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == ' '))
        length--;
    if (length > 0)
        TraceMessage(nullptr, kEngineSource, __LINE__, "%.*s", static_cast<int>(length), text);
}

// Writes every complete line, and with `all` the unfinished rest too.
static void flushLines(PendingMessage* pending, bool all)
{
    size_t start = 0;
    for (size_t i = 0; i < pending->length; i++) {
        if (pending->text[i] == '\n') {
            traceLine(pending->text + start, i - start);
            start = i + 1;
        }
    }
    if (all) {
        traceLine(pending->text + start, pending->length - start);
        start = pending->length;
    }
    memmove(pending->text, pending->text + start, pending->length - start);
    pending->length -= start;
}

static void traceGenericMessage(void*, const char* format, ...)
{
    if (format == nullptr)
        return;
    char piece[PendingMessage::SIZE];
    size_t length = 0;
    va_list arguments;
    va_start(arguments, format);
    const RC rc = TextFormatV(piece, sizeof(piece), &length, format, arguments);
    va_end(arguments);
    if (rc != RC_SUCCESS)
        return;
    PendingMessage* pending = &tPending;
    if (length > PendingMessage::SIZE - pending->length)
        flushLines(pending, true);
    memcpy(pending->text + pending->length, piece, length);
    pending->length += length;
    // A line too long for the buffer goes out in parts.
    flushLines(pending, pending->length + 1 >= PendingMessage::SIZE);
}

RC XmlUseTrace(void)
{
    XmlInitialize();
    // Called before every use of libxml2, so the per-thread handler is set only when it is not ours yet.
    if (xmlGenericError != traceGenericMessage)
        xmlSetGenericErrorFunc(nullptr, traceGenericMessage);
    return RC_SUCCESS;
}

LOG_SEVERITY XmlSeverityFromLevel(int level)
{
    switch (level) {
    case XML_ERR_FATAL:
        return SEVERITY_FATAL;
    case XML_ERR_ERROR:
        return SEVERITY_ERROR;
    case XML_ERR_WARNING:
        return SEVERITY_WARNING;
    default:
        return SEVERITY_INFO;
    }
}

// ---- Value syntax ----

bool XmlParseBool(const char* text)
{
    return text != nullptr && (strcmp(text, "yes") == 0 || strcmp(text, "true") == 0);
}

bool XmlParseSignedFlag(const char* text)
{
    return text != nullptr && (strcmp(text, "yes") == 0 || strcmp(text, "YES") == 0 ||
                               strcmp(text, "true") == 0 || strcmp(text, "TRUE") == 0);
}

static bool isUnlimited(const char* text)
{
    return strcmp(text, "unlimited") == 0;
}

int64_t XmlParseInteger(const char* text)
{
    if (text == nullptr)
        return 0;
    if (isUnlimited(text))
        return -1;
    return TextToInt64(text, nullptr, 0);
}

int32_t XmlParseInteger32(const char* text)
{
    const int64_t value = XmlParseInteger(text);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// strtoull with base 0 in the C locale: blanks, an optional sign ("-" negates modulo 2^64), "0x" hex, a
// leading "0" octal, else decimal; the digits stop at the first that does not fit the base; overflow gives
// all bits set.
static uint64_t parseUnsigned(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (TextIsCSpace(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && kHexDigitValues[p[2]] >= 0) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; kHexDigitValues[*p] >= 0 && static_cast<unsigned>(kHexDigitValues[*p]) < base; p++) {
        const unsigned digit = static_cast<unsigned>(kHexDigitValues[*p]);
        if (value > (UINT64_MAX - digit) / base)
            overflow = true;
        value = value * base + digit;
    }
    if (overflow)
        return UINT64_MAX;
    return negative ? 0 - value : value;
}

uint64_t XmlParseUnsigned(const char* text)
{
    if (text == nullptr)
        return 0;
    if (isUnlimited(text))
        return UINT64_MAX;
    return parseUnsigned(text);
}

double XmlParseFloat(const char* text)
{
    if (text == nullptr)
        return 0.0;
    return TextToDouble(text, nullptr);
}

// One "%02x" of sscanf: blanks skipped, then one or two hex digits. -1 when there is no digit.
static int readHexPair(const unsigned char** cursor)
{
    const unsigned char* p = *cursor;
    while (TextIsCSpace(*p))
        p++;
    if (kHexDigitValues[*p] < 0)
        return -1;
    int value = kHexDigitValues[*p++];
    if (kHexDigitValues[*p] >= 0)
        value = value * 16 + kHexDigitValues[*p++];
    *cursor = p;
    return value;
}

bool XmlParseColor(const char* text, RGBCOLOR* color)
{
    if (text == nullptr || color == nullptr)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int components[3];
    for (int& component : components) {
        component = readHexPair(&p);
        if (component < 0) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Can't convert '%s' to an RGB color", text);
            return false;
        }
    }
    color->red = static_cast<float>(components[0]) / 255.0f;
    color->green = static_cast<float>(components[1]) / 255.0f;
    color->blue = static_cast<float>(components[2]) / 255.0f;
    return true;
}

RC XmlParseHexBytes(const char* text, GrowArray<uint8_t>* bytes)
{
    RC_REQUIRE(bytes != nullptr);
    if (text == nullptr)
        return RC_SUCCESS;
    uint64_t digits = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++)
        if (kHexDigitValues[*p] >= 0)
            digits++;
    if (bytes->reserve(static_cast<uint64_t>(bytes->count) + (digits + 1) / 2) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // With an odd count the first digit stands alone, so every later pair is aligned.
    bool high = digits % 2 == 0;
    uint8_t byte = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        const int8_t value = kHexDigitValues[*p];
        if (value < 0)
            continue;
        if (high) {
            byte = static_cast<uint8_t>(value << 4);
            high = false;
        } else {
            bytes->append(static_cast<uint8_t>(byte | value)); // room was reserved: cannot fail
            byte = 0;
            high = true;
        }
    }
    return RC_SUCCESS;
}

ENDIAN_TYPE XmlParseEndian(const char* text)
{
    if (text == nullptr)
        return ENDIAN_UNDEFINED;
    if (strcmp(text, "big") == 0)
        return ENDIAN_BIG;
    if (strcmp(text, "little") == 0)
        return ENDIAN_LITTLE;
    if (strcmp(text, "dynamic") == 0)
        return ENDIAN_DYNAMIC;
    return ENDIAN_UNDEFINED;
}

NUMBER_DISPLAY_TYPE XmlParseDisplay(const char* text)
{
    if (text == nullptr)
        return NUMBER_DISPLAY_NOT_SET;
    if (strcmp(text, "hex") == 0)
        return NUMBER_DISPLAY_HEX;
    if (strcmp(text, "octal") == 0)
        return NUMBER_DISPLAY_OCTAL;
    if (strcmp(text, "binary") == 0)
        return NUMBER_DISPLAY_BINARY;
    return NUMBER_DISPLAY_DECIMAL;
}

const char* XmlEndianName(ENDIAN_TYPE endianness)
{
    switch (endianness) {
    case ENDIAN_UNKNOWN:
        return "unknown";
    case ENDIAN_BIG:
        return "big";
    case ENDIAN_LITTLE:
        return "little";
    case ENDIAN_DYNAMIC:
        return "dynamic";
    default:
        return nullptr;
    }
}

const char* XmlDisplayName(NUMBER_DISPLAY_TYPE display)
{
    switch (display) {
    case NUMBER_DISPLAY_DECIMAL:
        return "decimal";
    case NUMBER_DISPLAY_EXPONENT:
        return "exponent";
    case NUMBER_DISPLAY_HEX:
        return "hex";
    case NUMBER_DISPLAY_OCTAL:
        return "octal";
    case NUMBER_DISPLAY_BINARY:
        return "binary";
    default:
        return nullptr;
    }
}
