// Public header, installed for host programs (include/plenwood/c).
// The grammar reader: fills an existing grammar from a grammar file, validating the document against the
// built-in schema of the grammar's manager while it reads (a grammar without a manager is read without
// validation). Problems of the document are logged under "SRD" and reading goes on; only a document that
// cannot be read at all fails.
#ifndef PLENWOOD_STRUCTUREREADER_H
#define PLENWOOD_STRUCTUREREADER_H

#include "c/rc.h"

typedef struct _Grammar Grammar;
typedef struct _GioStream GioStream;
typedef struct _TarnString TarnString;
typedef struct _Log Log;

// Size of the version buffer: the "ufwb" version, at most 19 characters and a NUL.
enum { GRAMMAR_VERSION_SIZE = 20 };

// Reads the regular file at the path into the grammar and records the path as the grammar's file name.
// version (may be NULL) receives the format version. The log (may be NULL) becomes the grammar's log.
// RC_XML_READ when the file cannot be opened or read.
RC GrammarReadFromFile(Grammar* grammar, char* version, const TarnString* fileName, Log* log);
// The same from an open, seekable stream; the URL (may be NULL) names the document in messages. The
// grammar's file name is not changed.
RC GrammarReadFromStream(Grammar* grammar, char* version, GioStream* stream, const char* url, Log* log);

#endif
