// Public header, installed for host programs (include/plenwood/c).
// String factories: makers and pools of engine strings, owners of the interned encoding table, and
// the character-by-character decoder used by the hex view's text column.
//
// Threads: a thread-safe factory (made without STRING_FACTORY_NOT_THREAD_SAFE; the default factory is one)
// is shared. Its own lock guards its pool and encoding table, and each entry's lock guards the entry's ICU
// converter, so callers hold nothing to use it; lock order is factory, then entry. A factory made with
// STRING_FACTORY_NOT_THREAD_SAFE has no locks: it, its strings and its converters stay on one thread.
// A StringConverter is for one thread: its selected encoding is unguarded, and a decoding run holds the
// entry's lock from Begin to End. Its count is atomic, so references to it may be dropped anywhere.
// Counts of factories and converters follow the one rule of c/record.h: a failing last release returns
// its code and leaves the record alive with the caller's reference, for a later destroy to finish.
#ifndef PLENWOOD_STRFACTORY_H
#define PLENWOOD_STRFACTORY_H

#include "c/array.h"
#include "c/lock.h"
#include "c/rc.h"

#include <stdint.h>
#include <unicode/ucnv.h>

typedef struct _TarnString TarnString;
typedef struct _StringFactory StringFactory;
typedef struct _StringConverter StringConverter;

// An encoding name. Handles interned by StringFactoryQueryEncodingName are compared by address within
// one factory; the three static handles below are plain names usable wherever a name is expected.
typedef const char* StringEncoding;

extern const StringEncoding StringEncodingUTF8;    // "UTF-8"
extern const StringEncoding StringEncodingUTF16;   // "UTF-16"
extern const StringEncoding StringEncodingDefault; // "ISO_8859-1:1987"

// Creation flags of StringFactoryCreate.
enum STRING_FACTORY_FLAGS {
    STRING_FACTORY_NOT_THREAD_SAFE = 1, // no locks anywhere; factory and strings stay on one thread
    STRING_FACTORY_POOL = 2,            // released strings are kept and handed out again
};

// Encoding classes of StringFactoryQueryEncodingType.
enum STRING_ENCODING_TYPE {
    STRING_ENCODING_OTHER = 0,
    STRING_ENCODING_SINGLE_BYTE = 1, // single-byte or stateful: strings keep the bytes
    STRING_ENCODING_UTF8 = 2,
    STRING_ENCODING_MULTI_BYTE = 3,
    STRING_ENCODING_16BIT = 4,
    STRING_ENCODING_32BIT = 5,
};

enum { STRING_ENCODING_NAME_MAX = 255 };

// One registered encoding. Entries are allocated one by one and live as long as their factory, so
// the address of `name` is a stable handle. Every use of `converter` holds `lock` (when present).
typedef struct _StringEncodingEntry {
    Mutex* lock; // NULL in a factory without locks
    char name[STRING_ENCODING_NAME_MAX + 1];
    UConverter* converter; // NULL until first opened
    const void* savedContext;
    UConverterToUCallback savedCallback;
    int32_t decodingDepth; // nested decoding runs on the thread that holds `lock`
} StringEncodingEntry;

// A new factory with reference count 1; `initialNames` is an optional NULL-terminated array of strings
// whose UTF-8 texts are registered as encodings. The caller releases it with StringFactoryDestroy.
RC StringFactoryCreate(StringFactory** factory, TarnString* const* initialNames, uint32_t flags);
// Takes one more reference and stores the factory in out.
RC StringFactoryRetain(StringFactory** out, StringFactory* factory);
// Drops one reference; the last frees pooled strings, the encoding table and the lock. When one of them
// cannot go (RC_DESTROY_SEMAPHORE: a thread still holds its lock), the factory is kept with the caller's
// reference and a later destroy goes on from there.
RC StringFactoryDestroy(StringFactory* factory);
// The process-wide default factory (thread-safe, not pooling), created on first use; never released.
RC StringFactoryQueryDefault(StringFactory** factory);

// Interns a name (IANA standard name when ICU knows one); the handle belongs to the factory.
RC StringFactoryQueryEncodingName(StringFactory* factory, StringEncoding* encoding, const char* name);
// The STRING_ENCODING_TYPE class of an encoding, opening it.
RC StringFactoryQueryEncodingType(StringFactory* factory, const char* name, int32_t* type);
// Largest bytes per character of an encoding (4 for "UTF-8" without asking ICU).
RC StringFactoryQueryMaxCharSize(StringFactory* factory, const char* name, int32_t* size);
// Smallest bytes per character of an encoding.
RC StringFactoryQueryMinCharSize(StringFactory* factory, const char* name, int32_t* size);
// Whether the encoding can represent the string's text (one character: that character).
RC StringFactoryCanEncodeString(StringFactory* factory, const char* name, const TarnString* string,
                                bool* canEncode);
// Whether the encoding's set of representable texts holds exactly these units.
RC StringFactoryCanEncodeUTF16(StringFactory* factory, const char* name, const char16_t* units, int32_t count,
                               bool* canEncode);
// The factory's entry of a name (searched as given) with its converter open; with `create` a missing
// entry is made, without it RC_NOT_FOUND. RC_OPEN_ICU_CONVERTER when ICU has no converter for the name.
// The entry belongs to the factory; lock entry->lock around every converter use.
RC StringFactoryOpenEncoding(StringFactory* factory, const char* name, bool create,
                             StringEncodingEntry** entry);
// Decodes bytes with the entry's converter (its lock held) into `units` from index `offset` on, growing
// the array as far as ICU needs; the count becomes offset + decoded units, NUL-terminated. On failure the
// count becomes `offset`. RC_OUT_OF_RANGE for more than INT32_MAX bytes, RC_CONVERT_STRING when ICU reports
// a failure.
RC StringEncodingEntryDecode(StringEncodingEntry* entry, const char* bytes, uint32_t count,
                             GrowArray<char16_t>* units, uint32_t offset);
// Encodes units with the entry's converter (its lock held) into `bytes`, NUL-terminated, count = bytes
// written. RC_CONVERT_STRING when ICU reports a failure.
RC StringEncodingEntryEncode(StringEncodingEntry* entry, const char16_t* units, uint32_t count,
                             GrowArray<char>* bytes);

// Resolves NULL to the default factory and takes its lock when it has one; stores the factory.
RC StringFactoryLock(StringFactory* factory, StringFactory** locked);
RC StringFactoryUnlock(StringFactory* factory);
// Whether strings of the factory carry a lock of their own.
RC StringFactoryQueryThreadSafe(StringFactory* factory, bool* threadSafe);
// Whether the factory keeps released strings for reuse.
RC StringFactoryQueryPooling(StringFactory* factory, bool* pooling);

// Pool hand-over for the string module; both take the factory's lock themselves. Take stores the string
// released last (NULL when there is none or the factory does not pool); the string holds no reference
// until the taker gives it one. Put keeps a cleared string, which holds no reference on the factory, and
// reports whether it kept it: it does not when the caller holds the factory's last reference.
RC StringFactoryPoolTake(StringFactory* factory, TarnString** string);
RC StringFactoryPoolPut(StringFactory* factory, TarnString* string, bool* pooled);

// A decoder over one factory's encodings; created with count 1 and a reference on the factory, released
// with StringConverterDestroy.
RC StringConverterCreate(StringConverter** converter, StringFactory* factory);
// Takes one more reference and stores the converter in out.
RC StringConverterRetain(StringConverter** out, StringConverter* converter);
// Drops one reference; the last releases the factory reference (a failure keeps the converter, as above).
RC StringConverterDestroy(StringConverter* converter);
// Selects an encoding by name; `changed` tells whether the selection moved. RC_OPEN_ICU_CONVERTER for
// names ICU cannot open, the earlier selection then stays.
RC StringConverterSetEncoding(StringConverter* converter, const char* name, bool* changed);
// A decoding run: Begin locks the encoding and makes bad input stop decoding; End restores both.
// Between them other threads wait to convert text in that encoding, so the running thread should not
// wait on a string that another thread is converting.
RC StringConverterBeginDecoding(StringConverter* converter);
// Decodes the next character at *bytes (below limit) and advances *bytes. With `classify`, whitespace
// gives a blank and control or undefined characters the substitute; a character beyond U+FFFF gives the
// substitute unit. RC_CONVERT_STRING for bytes that form no character (unit 0xFFFF, or the substitute when
// classifying). RC_INVALID_CONTEXT when no encoding is selected.
RC StringConverterDecodeChar(StringConverter* converter, const uint8_t** bytes, const uint8_t* limit,
                             char16_t substitute, bool classify, char16_t* unit, uint32_t* consumed);
RC StringConverterEndDecoding(StringConverter* converter);
// Decodes a whole buffer into the caller's UTF-16 array (NUL-terminated, count without it).
RC StringConverterDecodeBytes(StringConverter* converter, const GrowArray<uint8_t>* bytes,
                              char16_t substitute, bool classify, GrowArray<char16_t>* units);

// In place: whitespace becomes a blank, control and undefined units the substitute.
RC UTF16ReplaceControls(char16_t* units, uint32_t count, char16_t substitute);

#endif
