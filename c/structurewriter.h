// Public header, installed for host programs (include/plenwood/c).
// The grammar writer: writes a grammar of the model back as a grammar file that the grammar reader reads
// into the same grammar. What a structure or an element inherits is left out, so that reading the file
// back rebuilds the inheritance; what it states of its own is written, also where it equals a default
// that re-reading would not give it.
//
// References to structures are written by id ("id:%d") or by name; references to elements are always by id,
// and the ids they name are written on their targets either way.
//
// Threads: the grammar must not change while it is written.
#ifndef PLENWOOD_STRUCTUREWRITER_H
#define PLENWOOD_STRUCTUREWRITER_H

#include "c/rc.h"

typedef struct _Grammar Grammar;
typedef struct _GioStream GioStream;
typedef struct _TarnString TarnString;

// The version the writer's callers give the files they write.
#define GRAMMAR_FILE_VERSION "1.12"

// Writes the grammar to the file: a new file beside the target replaces it only once it is complete, so a
// failed write leaves the old file as it was and nothing new in its folder. The grammar takes the file name
// once the file is in place. version (may be NULL) becomes the "ufwb" version. RC_FILE_OPEN when the file
// cannot be made; the writer's codes otherwise (RC_XML_WRITE for a write or close that failed).
RC GrammarWriteToFile(Grammar* grammar, const char* version, const TarnString* fileName, bool byId);
// Writes the document onto an open stream; without a grammar only the "ufwb" element. With closeStream the
// stream is closed at the end; after a failure it is discarded first (GioDiscard), so a file stream being
// replaced keeps the old file. The first failure is returned.
RC GrammarWriteToStream(Grammar* grammar, const char* version, GioStream* stream, bool byId, bool closeStream);

#endif
