// Public header, installed for host programs (include/plenwood/c).
// GrammarManager: the registry a set of grammars shares. It keeps the grammars read through it, cached by
// canonical path, finds grammars by file name, UTI or file extension (grammar-reference elements map a
// nested grammar this way), hands out ids unique across its grammars and compiles the built-in schema once.
//
// Lifetime: handles are held by users; uses by the grammars made with the manager. The last handle releases
// the registered grammars, and from then on the manager keeps none; the record and its schema go with the
// last use. So neither side keeps the other alive in a loop.
//
// Threads: a manager and its grammars are used by one thread at a time; only the counts are atomic.
#ifndef PLENWOOD_GRAMMARMGR_H
#define PLENWOOD_GRAMMARMGR_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _GrammarManager GrammarManager;
typedef struct _Grammar Grammar;
typedef struct _TarnString TarnString;
typedef struct _Log Log;
typedef struct _xmlSchema* xmlSchemaPtr;

// Asked for a grammar file name by UTI or by file extension (either may be NULL) when no registered grammar
// matches; leaves *fileName NULL when it knows none, else hands over a string the manager releases.
typedef RC (*FNGRAMMARLOOKUP)(void* context, const TarnString* uti, const TarnString* fileExtension,
                              TarnString** fileName);

// A new manager with one handle.
RC GrammarManagerCreate(GrammarManager** manager);
// A further handle, stored in out.
RC GrammarManagerCreateReference(GrammarManager** out, GrammarManager* manager);
// Drops a handle; the last one releases the registered grammars.
RC GrammarManagerDestroy(GrammarManager* manager);
// The use a grammar made with the manager holds while it lives.
RC GrammarManagerCreateInternalReference(GrammarManager** out, GrammarManager* manager);
RC GrammarManagerDestroyInternalReference(GrammarManager* manager);

// Folder for relative grammar file names (a copy; none clears).
RC GrammarManagerSetDirectory(GrammarManager* manager, const TarnString* directory);
// Log for schema messages and for grammars read by lookups (a further reference; none clears).
RC GrammarManagerSetLog(GrammarManager* manager, Log* log);
RC GrammarManagerSetLookupCallback(GrammarManager* manager, FNGRAMMARLOOKUP callback, void* context);

// Borrowed: the grammar of that file, read and cached on first request. The name as given when it has a
// folder part, then relative to the referring file's folder, then to the manager's folder; NULL (RC_SUCCESS)
// when none exists, and after the last handle went.
RC GrammarManagerQueryGrammarByFileName(GrammarManager* manager, const TarnString* fileName,
                                        const TarnString* referringPath, Grammar** grammar);
// Borrowed: the first registered grammar with that UTI (file extension), else through the lookup callback;
// NULL (RC_SUCCESS) when none.
RC GrammarManagerQueryGrammarByUTI(GrammarManager* manager, const TarnString* uti, Grammar** grammar);
RC GrammarManagerQueryGrammarByFileExtension(GrammarManager* manager, const TarnString* fileExtension,
                                             Grammar** grammar);
// Reads a grammar file into a new grammar of the manager and caches it under its canonical path; the
// caller gets one reference. version (20 characters, may be NULL) receives the file's format version. A
// failed read is neither kept nor registered.
RC GrammarManagerReadGrammarFile(GrammarManager* manager, char* version, const TarnString* path, Log* log,
                                 Grammar** grammar);
// Registers a grammar made elsewhere (a further reference), cached under the path (canonical when the file
// exists) when one is given. The manager's id counter is raised to at least the grammar's.
RC GrammarManagerRegisterGrammar(GrammarManager* manager, const TarnString* path, Grammar* grammar);
// Removes a registered grammar from the list and the cache, dropping the manager's reference; a grammar not
// registered is no failure.
RC GrammarManagerUnregisterGrammar(GrammarManager* manager, Grammar* grammar);
// The next id: 1, 2, 3, ... across the manager's grammars.
RC GrammarManagerCreateUniqueId(GrammarManager* manager, uint32_t* id);
// Raises the id counter to at least the id, so that ids handed out later pass it.
RC GrammarManagerRaiseIdCounter(GrammarManager* manager, uint32_t id);
// The last id handed out (0 before the first).
RC GrammarManagerQueryIdCounter(GrammarManager* manager, uint32_t* id);
// Borrowed: the built-in schema, compiled on first request (RC_READ_SCHEMA, RC_XML_READ on failure).
RC GrammarManagerCreateGrammarSchema(GrammarManager* manager, xmlSchemaPtr* schema);

#endif
