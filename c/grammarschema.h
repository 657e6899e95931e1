// Private to the engine: not installed, not for host programs.
// The built-in grammar schema (c/grammarschema.xsd), embedded at build time.
#ifndef PLENWOOD_GRAMMARSCHEMA_H
#define PLENWOOD_GRAMMARSCHEMA_H

#include <stddef.h>

extern const char kGrammarSchemaText[];
extern const size_t kGrammarSchemaSize; // bytes, without the terminating NUL

#endif
