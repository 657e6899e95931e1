// Public header, installed for host programs (include/plenwood/c).
// Engine strings: reference-counted texts held in a code page, UTF-8 and/or UTF-16, converted on demand,
// plus comparison, appending and small text tests.
//
// Readers take `const TarnString*`: filling a cached form is not a change of the text. A pointer handed
// out by a reader (the Query and Get readers, StringConvertToCodepage) points into the string and stays
// valid until its text changes (any Set, StringClear, any Append) or its last reference is released.
// StringConvertToCodepage keeps the bytes of each encoding asked for side by side, so exports to several
// encodings of an unchanged text are all valid at once; they are freed when the text changes.
//
// Threads: a string of a thread-safe factory may be shared. It carries a recursive lock that every
// operation takes while it converts or changes the string, so single calls need no outside lock; a
// sharer that keeps a handed-out pointer must hold StringLock from the read until its last use, or make
// sure that no thread changes the text meanwhile. Operations on two strings lock both (one given twice
// is locked once), a string before its factory. A string of a factory made with
// STRING_FACTORY_NOT_THREAD_SAFE has no lock and stays on the factory's one thread. Counts are atomic
// either way, and follow the one rule of c/record.h for a failing last release.
#ifndef PLENWOOD_STRUTIL_H
#define PLENWOOD_STRUTIL_H

#include "c/rc.h"
#include "c/strfactory.h"

#include <stddef.h>
#include <stdint.h>

typedef struct _TarnString TarnString;

// The form a text is held in; also the bits of a string's set of valid forms.
enum STRING_FORM {
    STRING_FORM_NONE = 0, // empty: never set, or cleared
    STRING_FORM_CODEPAGE = 1,
    STRING_FORM_UTF8 = 2,
    STRING_FORM_UTF16 = 4,
};

// Creation and release. A NULL factory means the default one. Each Create hands the caller one
// reference, released with StringDestroy.
RC StringCreate(TarnString** string, StringFactory* factory);
RC StringCreateFromCodepageString(TarnString** string, StringFactory* factory, StringEncoding encoding,
                                  const char* bytes);
RC StringCreateFromCodepageStringWithLength(TarnString** string, StringFactory* factory,
                                            StringEncoding encoding, const char* bytes, uint64_t length);
RC StringCreateFromDefaultCodepageString(TarnString** string, StringFactory* factory, const char* bytes);
RC StringCreateFromUtf8String(TarnString** string, StringFactory* factory, const char* text);
// A negative length means up to the terminating zero unit.
RC StringCreateFromUtf16String(TarnString** string, StringFactory* factory, const char16_t* units,
                               int64_t length);
// A new string of the source's factory with the same text.
RC StringCreateCopy(TarnString** string, const TarnString* source);
// Strings held by records. The new string goes into the slot before the old one is released, so a record
// handed back its own string keeps it; a failed release of the old one is traced. NULL clears the slot.
void StringReplaceHeld(TarnString** slot, TarnString* replacement);
// Holds a further reference on the string (StringRetain) in place of the slot's.
RC StringHoldReference(TarnString** slot, TarnString* string);
// Holds a new copy of the string (StringCreateCopy) in place of the slot's.
RC StringHoldCopy(TarnString** slot, const TarnString* string);
// Takes one more reference and stores the string in out.
RC StringRetain(TarnString** out, TarnString* string);
// Drops one reference; the last one frees the string or hands it back to a pooling factory. A last
// release while the calling thread still holds StringLock gives RC_DESTROY_SEMAPHORE on a string that is
// not pooled; the string is then kept with the caller's reference, to be destroyed after StringUnlock.
RC StringDestroy(TarnString* string);
// For the factory's pool only: frees a pooled string, which holds no reference of its own nor on its
// factory. RC_DESTROY_SEMAPHORE, with the string kept, while a thread holds its lock.
RC StringDestroyPooled(TarnString* string);

// Setting. Each makes the stored form current and the only valid one. Lengths above INT32_MAX give
// RC_OUT_OF_RANGE; RC_OUT_OF_MEMORY leaves the earlier text.
RC StringSetUTF16String(TarnString* string, const char16_t* units, int64_t length);
RC StringSetUTF8String(TarnString* string, const char* bytes, uint64_t length);
// Single-byte and stateful encodings keep the bytes (trailing zeros dropped); UTF-8 is kept as UTF-8;
// other encodings are decoded to UTF-16 at once. RC_OPEN_ICU_CONVERTER when ICU has no converter for
// the encoding.
RC StringSetCodepageString(TarnString* string, StringEncoding encoding, const char* bytes, uint64_t length);
// Copies the source's text; a source without text leaves the target unchanged.
RC StringSetString(TarnString* target, const TarnString* source);
// Empties the text; the buffers stay for reuse.
RC StringClear(TarnString* string);

// Fill the UTF-16 or UTF-8 form from another form when it is not valid yet.
RC StringMakeUTF16(const TarnString* string);
RC StringMakeUTF8(const TarnString* string);

// Reading. The pointers belong to the string and live as the top of this file says.
RC StringQueryUTF8String(const TarnString* string, const char** text);
// The same with the count of bytes without the terminating zero, for texts that may hold zeros.
RC StringQueryUTF8Bytes(const TarnString* string, const char** text, uint32_t* length);
// Bytes the string record and its text buffers take (the cached exports left out).
RC StringQueryMemoryUsage(const TarnString* string, uint64_t* bytes);
// `length` (optional) receives the count of units without the terminating zero.
RC StringQueryUTF16String(const TarnString* string, const char16_t** units, uint32_t* length);
// As the Query readers, NULL on any failure; the code page is the export to "ISO_8859-1:1987".
const char* StringGetUTF8String(const TarnString* string);
const char16_t* StringGetUTF16String(const TarnString* string);
const char* StringGetCodepageString(const TarnString* string);
// The text in an encoding, NUL-terminated; `length` (optional) receives the byte count. Unrepresentable
// characters become the encoding's substitute. Each encoding keeps its own bytes until the text changes.
// RC_CONVERT_STRING when ICU reports a failure, RC_OPEN_ICU_CONVERTER when it has no converter.
RC StringConvertToCodepage(const TarnString* string, StringEncoding encoding, const char** bytes,
                           uint32_t* length);
// The encoding of the current form; left untouched for an empty (form 0) string.
RC StringQueryEncoding(const TarnString* string, StringEncoding* encoding);
// True for NULL, form 0, or a text of length 0.
bool StringIsEmpty(const TarnString* string);
RC StringQueryEmpty(const TarnString* string, bool* empty);

// The string's own recursive lock (nothing for strings of a factory without locks). RC_WAIT_SEMAPHORE /
// RC_SIGNAL_SEMAPHORE when the system refuses.
RC StringLock(const TarnString* string);
RC StringUnlock(const TarnString* string);

// Comparison: positive when first sorts before second, 0 when equal, negative otherwise. NULL sorts
// before every string. Never fails: a lock or conversion failure compares as equal (0).
int StringCompare(const TarnString* first, const TarnString* second);
int StringCompareExact(const TarnString* first, const TarnString* second);
// Compares the UTF-16 forms, so the order does not depend on the forms the strings hold.
int StringCompareAsUTF16(const TarnString* first, const TarnString* second);
// The usual sign instead (negative when first sorts before second): the UTF-8 bytes in order, a proper
// prefix first, NULL before every string, whatever forms the strings hold. A string that cannot be read
// compares as equal.
int StringCompareUTF8Bytes(const TarnString* first, const TarnString* second);

// Appending; the target keeps its earlier text when a buffer cannot grow (RC_OUT_OF_MEMORY).
RC StringAppend(TarnString* target, const TarnString* source);
RC StringAppendCodepageString(TarnString* target, StringEncoding encoding, const char* bytes,
                              uint64_t length);
// Appends printf-style text cut at 1,023 characters, as bytes in "ISO_8859-1:1987".
RC StringAppendFormat(TarnString* target, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The last unit of the current form (bytes sign-extended), 0 for an empty string.
RC StringQueryLastChar(const TarnString* string, char16_t* last);
// Whether the "ISO_8859-1:1987" export begins with the bytes of prefix.
bool StringStartsWithCString(const TarnString* string, const char* prefix);
// Whether every byte of the "ISO_8859-1:1987" export is a hexadecimal digit (true when empty).
bool StringIsHex(const TarnString* string);
// A copy of the UTF-8 text with blanks turned into "_"; the caller frees it with MemFree.
RC StringQueryUTF8WithUnderscores(const TarnString* string, char** text);

// Tests on plain bytes.
bool StringIsTrueWord(const char* text);
const char* BoolQueryYesNoText(bool flag);
bool StringIsUTF8LeadByte(uint8_t byte);
bool StringIsASCIIByte(uint8_t byte);
bool StringIsUTF8ContinuationByte(uint8_t byte);
// Number of units before the terminating zero.
uint32_t UTF16Length(const char16_t* units);
// Writes `width` binary digits (1-64) of value, or with width 0 the value byte by byte from its highest
// non-zero byte; out-of-range widths mean 64. RC_BUFFER_TOO_SMALL when the buffer cannot hold the digits
// and the NUL.
RC StringFormatBinary(char* buffer, size_t bufferSize, int32_t width, uint64_t value);

#endif
