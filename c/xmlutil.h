// Private to the engine: not installed, not for host programs.
// Shared pieces of the XML layer: libxml2 set up once, with its messages going to the trace instead of
// stderr, the value syntax of grammar files, and libxml2 error levels as log severities.
//
// Threads: every function may be called from any thread. libxml2 keeps its error handlers per thread, so
// each entry into libxml2 (reader, writer, schema) calls XmlUseTrace on its own thread first.
#ifndef PLENWOOD_XMLUTIL_H
#define PLENWOOD_XMLUTIL_H

#include "c/array.h"
#include "c/log.h"
#include "c/rc.h"
#include "c/types.h"

#include <stdint.h>

// Initialises libxml2 once per process (xmlInitParser) and refuses every external entity or document load.
// Always RC_SUCCESS.
RC XmlInitialize(void);
// XmlInitialize, then routes libxml2's generic messages on the calling thread to the trace (level 0, source
// "c/xmlutil"). Always RC_SUCCESS.
RC XmlUseTrace(void);

// libxml2's error level (xmlErrorLevel) as a severity: fatal 1, error 2, warning 3, anything else 4.
LOG_SEVERITY XmlSeverityFromLevel(int level);

// ---- Value syntax of grammar files ----
// None of them depends on the process locale. A NULL text reads as false, 0, no colour, no bytes, no
// endianness or no display.

// "yes" or "true", exactly.
bool XmlParseBool(const char* text);
// "yes", "YES", "true" or "TRUE".
bool XmlParseSignedFlag(const char* text);
// A signed integer with automatic base ("0x" hex, leading "0" octal, else decimal) as strtoll reads it;
// "unlimited" is -1. Text without digits reads as 0.
int64_t XmlParseInteger(const char* text);
// The same, saturated to a signed 32-bit value ("0xFFFFFFFF" gives 2147483647): ids, alignment and length
// offsets.
int32_t XmlParseInteger32(const char* text);
// An unsigned integer with automatic base over the full 64-bit range, as strtoull reads it (a "-" negates
// modulo 2^64, overflow gives all bits set); "unlimited" is all bits set.
uint64_t XmlParseUnsigned(const char* text);
// A decimal floating-point number in the C locale.
double XmlParseFloat(const char* text);
// Six hex digits "RRGGBB", read pair by pair like "%02x%02x%02x" (blanks before a pair skipped, a pair cut
// short by a non-digit); false, the colour untouched (and the trace line "Can't convert '%s' to an RGB
// color") when fewer than three pairs read.
bool XmlParseColor(const char* text, RGBCOLOR* color);
// Hex digit pairs, first digit high; other characters skipped; an odd count makes the first digit a byte of
// its own. Appends to bytes.
RC XmlParseHexBytes(const char* text, GrowArray<uint8_t>* bytes);
// "big", "little", "dynamic"; ENDIAN_UNDEFINED for anything else.
ENDIAN_TYPE XmlParseEndian(const char* text);
// "hex", "octal", "binary"; any other text decimal; NULL NUMBER_DISPLAY_NOT_SET.
NUMBER_DISPLAY_TYPE XmlParseDisplay(const char* text);
// The words files spell them with: "unknown", "big", "little", "dynamic"; "decimal", "exponent", "hex",
// "octal", "binary". NULL for codes without one.
const char* XmlEndianName(ENDIAN_TYPE endianness);
const char* XmlDisplayName(NUMBER_DISPLAY_TYPE display);

#endif
