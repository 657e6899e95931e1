// Public header, installed for host programs (include/plenwood/c).
// Scripts and script lists: a script's source with its name, description, language and the type that says
// where an engine calls it; a grammar keeps its scripts in one list per type, script and custom elements
// hold one of their own. Engines cache the compiled code in the script.
//
// Threads: a script is changed by the thread that owns its grammar; its reference count is atomic, as
// runners and engines hold scripts on other threads.
#ifndef PLENWOOD_SCRIPTS_H
#define PLENWOOD_SCRIPTS_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _Script Script;
typedef struct _ScriptList ScriptList;
typedef struct _TarnString TarnString;
typedef struct _xmlTextReader* xmlTextReaderPtr;
typedef struct _XmlWriter XmlWriter;
typedef struct _LogSrc LogSrc;

typedef enum _SCRIPT_TYPE : uint32_t {
    SCRIPT_TYPE_NONE = 0,
    SCRIPT_TYPE_GENERIC = 1,
    SCRIPT_TYPE_GRAMMAR = 2,
    SCRIPT_TYPE_FILE = 3,
    SCRIPT_TYPE_PROCESS_RESULTS = 4,
    SCRIPT_TYPE_ELEMENT = 5,
    SCRIPT_TYPE_DATA_TYPE = 6,
    SCRIPT_TYPE_SELECTION = 7,
} SCRIPT_TYPE;

typedef enum _SCRIPT_LANGUAGE : uint32_t {
    SCRIPT_LANGUAGE_UNKNOWN = 0,
    SCRIPT_LANGUAGE_LUA = 1,
    SCRIPT_LANGUAGE_PYTHON = 3,
    SCRIPT_LANGUAGE_BINARY_TEMPLATE = 4,
} SCRIPT_LANGUAGE;

// Told of every change once it is stored; a failure is handed back to the setter's caller, the new value
// staying.
typedef RC (*FNSCRIPTCHANGE)(void* context, Script* script);
// Releases an engine's compiled code.
typedef RC (*FNSCRIPT_RELEASE_CODE)(void* code);

// A new script with one reference: Lua, an empty source, type 0, no name or description, stamped now.
RC ScriptCreate(Script** script);
// A new script with the other's description, language, name, source and type; not its id, code or callback.
RC ScriptCreateCopy(Script** script, const Script* source);
RC ScriptCreateReference(Script** out, Script* script);
// Drops a reference; the last one releases the strings and the compiled code.
RC ScriptDestroy(Script* script);
// Release function of arrays of scripts.
RC ScriptDestroyArrayItem(Script* script);

// Name, description and source keep a copy (none clears); an equal text changes nothing. A new source
// drops the compiled code.
RC ScriptSetName(Script* script, const TarnString* name);
RC ScriptSetDescription(Script* script, const TarnString* description);
RC ScriptSetSource(Script* script, const TarnString* source);
// Announced even when equal; the compiled code stays.
RC ScriptSetLanguage(Script* script, SCRIPT_LANGUAGE language);
// Drops the compiled code.
RC ScriptSetType(Script* script, SCRIPT_TYPE type);
RC ScriptSetId(Script* script, uint32_t id);
// Replaces the callback and its context; no callback: NULL.
RC ScriptSetChangeCallback(Script* script, FNSCRIPTCHANGE callback, void* context);
// Releases the present code through its release function (a failure is only traced), then keeps the new.
RC ScriptSetCompiledCode(Script* script, void* code, FNSCRIPT_RELEASE_CODE release);

RC ScriptQueryId(const Script* script, uint32_t* id);
// Borrowed; NULL when not set.
RC ScriptQueryName(const Script* script, TarnString** name);
RC ScriptQueryDescription(const Script* script, TarnString** description);
RC ScriptQueryLanguage(const Script* script, SCRIPT_LANGUAGE* language);
// Borrowed: the script's own source string.
RC ScriptQuerySource(const Script* script, TarnString** source);
RC ScriptQueryType(const Script* script, SCRIPT_TYPE* type);
// Seconds since 1970 of the last change.
RC ScriptQueryModificationTime(const Script* script, int64_t* time);
// Grows by one with every announced change, from 1 at creation: tells changes within one second apart.
RC ScriptQueryRevision(const Script* script, uint64_t* revision);
RC ScriptQueryCompiledCode(const Script* script, void** code);
// Whether a setter ran since the script was made.
RC ScriptQueryModified(const Script* script, bool* modified);
// The callback's context, NULL without a callback.
RC ScriptQueryChangeContext(const Script* script, FNSCRIPTCHANGE callback, void** context);

// 0 when equal (the same script included), else the first difference of description, language, name,
// source and type. A missing script compares as one with nothing set.
int ScriptCompare(const Script* a, const Script* b);

// Language and type texts as grammar files spell them; "unknown" for a language outside the table, NULL
// for a type outside 1..7.
const char* ScriptLanguageName(SCRIPT_LANGUAGE language);
const char* ScriptTypeName(SCRIPT_TYPE type);

// Reads the "script" element of a grammar file on whose start tag the reader stands into the script, and
// leaves the reader on that element's last node (its end tag, or the start tag of an empty element), so
// that the caller's next read goes on after it. Texts are taken as libxml2 hands them out, in UTF-8;
// `encoding` (the document's, may be NULL) and `log` are not used. RC_XML_READ when the document cannot be
// read on.
RC ScriptReadFromXmlReader(Script* script, xmlTextReaderPtr reader, const char* encoding, LogSrc* log);
// Writes the script as a "script" element with its "description" and "source" children.
RC ScriptWriteToXmlWriter(Script* script, XmlWriter* writer);

RC ScriptListCreate(ScriptList** list);
RC ScriptListDestroy(ScriptList* list);
// Appends a further reference on the script.
RC ScriptListAddScript(ScriptList* list, Script* script);
RC ScriptListQueryScriptCount(const ScriptList* list, int32_t* count);
// Borrowed; RC_OUT_OF_RANGE outside 0..count-1.
RC ScriptListQueryScriptByIndex(const ScriptList* list, int32_t index, Script** script);
RC ScriptListSetType(ScriptList* list, SCRIPT_TYPE type);
RC ScriptListQueryType(const ScriptList* list, SCRIPT_TYPE* type);

#endif
