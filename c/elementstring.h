// Public header, installed for host programs (include/plenwood/c).
// The string element kind: a text field, how its extent is found, its length, its character encoding and,
// for delimiter-terminated strings, the delimiter bytes. Its kind data is StringKindData (c/elementkind.h).
//
// Getters answer the element's own value when set, else the nearest string element up the parent chain that
// sets it; the chain ends at an element of another kind. A getter given no element, or an element of another
// kind, answers as at the end of the chain; setters give RC_INVALID_PARAMETER for no element and
// RC_INVALID_CONTEXT for another kind. Setters announce without comparing with the stored value.
#ifndef PLENWOOD_ELEMENTSTRING_H
#define PLENWOOD_ELEMENTSTRING_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindString;

// A string value keeps at most this many of its text's first bytes, ending after a whole character; the
// length read covers the whole field.
enum { STRING_VALUE_MAX_BYTES = 1048576 };

// With defaults the type becomes fixed-length and a length of "actual" "remaining".
RC StructureElementStringInit(ElementKindData* data, StructureElement* element, bool defaults);
RC StructureElementStringDestroy(ElementKindData* data);
RC StructureElementStringCopy(ElementKindData* target, const ElementKindData* source);
int StructureElementStringCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB);
// Another kind's block becomes an empty string block.
RC StructureElementStringConvert(ElementKindData* data);
// Finds the string's extent by its length type and decodes its text (see STRING_VALUE_MAX_BYTES) into a
// string value; the shortfalls of the data are logged and reported exceeded, with no value.
RC StructureElementStringMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result);

RC StructureElementStringQueryType(StructureElement* element, STRING_LENGTH_TYPE* type);
// Fixed-length turns a length of "actual" into "remaining".
RC StructureElementStringSetType(StructureElement* element, STRING_LENGTH_TYPE type);
// Interned encoding: own, else the parent's, else the enclosing structure's default, else
// "ISO_8859-1:1987" of the element's factory.
RC StructureElementStringQueryEncoding(StructureElement* element, StringEncoding* encoding);
RC StructureElementStringQueryEncodingIsInherited(StructureElement* element, bool* inherited);
// Resolves the name through the element's factory (its grammar's when it has none, else the default one).
RC StructureElementStringSetEncoding(StructureElement* element, const char* name);
// Borrowed bytes of the effective delimiter; NULL and 0 when none.
RC StructureElementStringQueryDelimiter(StructureElement* element, const uint8_t** bytes, uint32_t* count);
RC StructureElementStringSetDelimiter(StructureElement* element, const uint8_t* bytes, uint32_t count);
// The common length getters; outs may be NULL.
RC StructureElementStringQueryLength(StructureElement* element, int64_t* value, TarnString** text,
                                     LENGTH_UNIT* unit);
// StructureElementSetLength in bytes.
RC StructureElementStringSetLength(StructureElement* element, int64_t value, const TarnString* text);
// Keeps a reference on the factory (or none); no notification.
RC StructureElementStringSetStringFactory(StructureElement* element, StringFactory* factory);
// Own when set, else the parent's, else 1.
RC StructureElementStringQueryBytesPerChar(StructureElement* element, uint64_t* bytesPerChar);

#endif
