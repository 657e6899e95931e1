// Private to the engine: not installed, not for host programs.
// The XML writer: every XML document the engine writes (grammar files, exported results) goes through it
// onto an engine stream, UTF-8 with the declaration, four blanks of indentation per level and booleans as
// "yes"/"no". Texts XML 1.0 cannot hold (invalid UTF-8, control characters other than tab, LF and CR,
// U+FFFE, U+FFFF) are refused and nothing is written; every failure of the XML layer or the stream is
// RC_XML_WRITE.
//
// Order of calls: create, open, start document, elements with their attributes right after each element
// start, text, end document, close or destroy. A stream that saw a failed write is the caller's to discard
// (GioDiscard).
//
// Threads: a writer is for one thread at a time.
#ifndef PLENWOOD_TWXMLWRITER_H
#define PLENWOOD_TWXMLWRITER_H

#include "c/rc.h"

#include <stddef.h>
#include <stdint.h>

typedef struct _XmlWriter XmlWriter;
typedef struct _GioStream GioStream;
typedef struct _TarnString TarnString;

// A closed writer; released with XmlWriterDestroy.
// The length of the well-formed UTF-8 character at `at` (below `length`), 0 for a byte that starts none;
// `allowed` tells whether XML 1.0 can hold it (not a control character other than tab, LF and CR, not
// U+FFFE or U+FFFF).
size_t XmlCharLength(const char* text, size_t length, size_t at, bool* allowed);

RC XmlWriterCreate(XmlWriter** writer);
// Binds the writer to a stream it does not own; with closeStream the stream is closed (not released) when
// the writer closes, else it stays open.
RC XmlWriterOpen(XmlWriter* writer, GioStream* stream, bool closeStream);
// Writes the declaration with version "1.0" and encoding "UTF-8".
RC XmlWriterStartDocument(XmlWriter* writer);
// Closes every open element; nothing when no document was started.
RC XmlWriterEndDocument(XmlWriter* writer);
RC XmlWriterStartElement(XmlWriter* writer, const char* name);
RC XmlWriterEndElement(XmlWriter* writer);
// Attributes of the element just started. Names are the caller's plain ASCII; values are escaped.
RC XmlWriterWriteAttribute(XmlWriter* writer, const char* name, const char* text);
// The string's text; an empty string gives an empty value.
RC XmlWriterWriteAttributeString(XmlWriter* writer, const char* name, const TarnString* string);
RC XmlWriterWriteAttributeBool(XmlWriter* writer, const char* name, bool value);
RC XmlWriterWriteAttributeInt(XmlWriter* writer, const char* name, int32_t value);
RC XmlWriterWriteAttributeInt64(XmlWriter* writer, const char* name, int64_t value);
// printf-style in the C locale, cut to 1,023 bytes at a character boundary.
RC XmlWriterWriteAttributeFormat(XmlWriter* writer, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Escaped character data, never a CDATA section.
RC XmlWriterWriteString(XmlWriter* writer, const TarnString* string);
// A comment; a blank goes between two hyphens in a row and after a final one, which XML forbids there.
RC XmlWriterWriteComment(XmlWriter* writer, const TarnString* string);
// Ends a started document, writes out what is buffered and lets go of the stream (closing it when asked
// to); the writer can be opened again. RC_XML_WRITE when anything on the way failed, a write or close of
// the stream included; the writer is closed either way. Nothing for a writer that is not open.
RC XmlWriterClose(XmlWriter* writer);
// Closes an open writer and frees it, in every case; the first failure is returned.
RC XmlWriterDestroy(XmlWriter* writer);

#endif
