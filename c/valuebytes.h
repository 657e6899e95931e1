// Private to the engine: not installed, not for host programs.
// Values a results container keeps as a range of the mapped bytes and makes only when asked: a binary
// element's bytes or a string's text in the default code page. Mapped values of this kind are the bulk of
// a real format's results and most are never looked at one by one.
//
// A byte source keeps the array's pieces as they were when it was made (storages never change), so a
// value made from it after the array was edited still has the bytes that were mapped.
#ifndef PLENWOOD_VALUEBYTES_H
#define PLENWOOD_VALUEBYTES_H

#include "c/rc.h"
#include "c/value.h"

#include <stdint.h>

typedef struct _ByteView ByteView;
typedef struct _StringFactory StringFactory;
typedef struct _ValueByteSource ValueByteSource;

// How a range becomes a value. Apart from the VALUE_TYPE codes, so that a holder of small values tells them
// from numbers by the one type byte.
enum VALUE_BYTES_KIND : uint8_t {
    VALUE_BYTES_NONE = 0,
    VALUE_BYTES_BINARY = 0x81, // the range's first `payload` bytes as a binary value
    VALUE_BYTES_TEXT = 0x86,   // the range's first `payload` bytes as text of the default code page
};

inline bool ValueBytesKindIsOne(uint8_t kind)
{
    return kind == VALUE_BYTES_BINARY || kind == VALUE_BYTES_TEXT;
}

inline VALUE_TYPE ValueBytesKindType(uint8_t kind)
{
    return kind == VALUE_BYTES_BINARY ? VALUE_BINARY : VALUE_STRING;
}

// The bytes of the view's array as they are now, and the factory texts are made with (NULL: the default).
RC ValueByteSourceCreate(ValueByteSource** source, ByteView* view, StringFactory* factory);
RC ValueByteSourceDestroy(ValueByteSource* source);
// Whether values of the kind read through the view now may be made from the source: the same view, the
// array unchanged since the source was made, and for texts the same factory.
bool ValueByteSourceServes(const ValueByteSource* source, ByteView* view, uint8_t kind,
                           StringFactory* factory);
uint64_t ValueByteSourceMemoryUsage(const ValueByteSource* source);

// Whether the value may be kept as a kind and payload over the byte range {startBits, lengthBits} of the
// view: a binary value without name, description or user data whose bytes are those of the whole-byte
// range (up to the cap a binary element keeps), a string value whose text still waits, in the default
// code page, and is the range's first bytes, or a string value without a string (payload 0). The bytes are compared, so any caller may ask. *factory is the
// text's factory (NULL for binary values and the default).
RC ValueQueryByteRange(const Value* value, ByteView* view, int64_t startBits, int64_t lengthBits,
                       uint8_t* kind, uint64_t* payload, StringFactory** factory, bool* kept);
// A string value without a string, as an empty mapped text is (ValueClear of a string value).
RC ValueSetClearedString(Value* value);
// A new value (one reference) of the kind from the source's bytes at startBits, as ValueQueryByteRange
// described it.
RC ValueCreateFromByteSource(Value** value, const ValueByteSource* source, uint8_t kind, int64_t startBits,
                             uint64_t payload);

#endif
