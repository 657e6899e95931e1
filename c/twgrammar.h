// Public header, installed for host programs (include/plenwood/c).
// Grammar: the root of the grammar model. It owns a root structure whose elements hold the grammar's
// top-level structures, names the start structure, hands out ids, shares one string factory and one log
// source with everything inside it, and tells its change callbacks of every change, in batches while they
// are suspended.
//
// Threads: a grammar and its structures are changed by one thread at a time. Only the two counts are
// atomic, so references may be taken and dropped on any thread.
#ifndef PLENWOOD_TWGRAMMAR_H
#define PLENWOOD_TWGRAMMAR_H

#include "c/array.h"
#include "c/rc.h"
#include "c/scripts.h"
#include "c/strfactory.h"

#include <stdint.h>

typedef struct _Grammar Grammar;
typedef struct _GrammarManager GrammarManager;
typedef struct _Structure Structure;
typedef struct _Log Log;
typedef struct _LogSrc LogSrc;

// What changed, as the grammar's callbacks are told.
typedef enum _GRAMMAR_CHANGE : uint32_t {
    GRAMMAR_CHANGE_STRUCTURE_COMMENT = 0,
    GRAMMAR_CHANGE_NAME = 1,
    GRAMMAR_CHANGE_FILE_EXTENSION = 2,
    GRAMMAR_CHANGE_UTI = 3,
    GRAMMAR_CHANGE_AUTHOR = 4,
    GRAMMAR_CHANGE_EMAIL = 5,
    GRAMMAR_CHANGE_COMPLETE = 6,
    GRAMMAR_CHANGE_DESCRIPTION = 7,
    GRAMMAR_CHANGE_FILE_NAME = 8,
    GRAMMAR_CHANGE_START_STRUCTURE = 9,
    GRAMMAR_CHANGE_TEXT = 11,     // a description, an element's name or a value expression
    GRAMMAR_CHANGE_PROPERTY = 12, // any other structure or element property
    GRAMMAR_CHANGE_COLOR = 13,
    GRAMMAR_CHANGE_ELEMENTS = 14, // the structures of the grammar or the elements of a structure
    GRAMMAR_CHANGE_SCRIPT = 16,
    GRAMMAR_CHANGE_SCRIPT_ADDED = 17,
    GRAMMAR_CHANGE_STRUCTURE_NAME = 18,
} GRAMMAR_CHANGE;

// Scope bits of a change: what an observer may have to redraw or redo.
enum {
    GRAMMAR_SCOPE_TEXT = 1,
    GRAMMAR_SCOPE_MAPPING = 2,
    GRAMMAR_SCOPE_COLOR = 4,
    GRAMMAR_SCOPE_NAME = 8,
};

typedef struct _GRAMMAR_CHANGE_DATA {
    uint8_t before;  // 1 before the change, 0 after it
    uint32_t change; // a GRAMMAR_CHANGE
    uint32_t scope;  // scope bits, less the grammar's scope mask
    uint64_t data;   // 0
} GRAMMAR_CHANGE_DATA;

// A change callback; a non-zero result before a change vetoes it.
typedef RC (*FNGRAMMARCHANGE)(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change, void* context);

// A new grammar with one reference, its root structure "Root node" (id 1) with the binary filler
// "Alignment", a string factory (without locking when singleThreaded) and a log source. With a manager
// the grammar holds a use of it while it lives, registers itself there (no path) and draws its later ids
// from it. The label and the owner name the first reference for diagnostics only.
RC GrammarCreate(Grammar** grammar, GrammarManager* manager, bool singleThreaded, const char* label,
                 const void* owner);
// A further reference, stored in out.
RC GrammarCreateReference(Grammar** out, Grammar* grammar, const char* label, const void* owner);
// Drops a reference; the last one releases the members, and the record goes once no structure of the
// grammar is left either.
RC GrammarDestroy(Grammar* grammar, const void* owner);
// The reference a structure holds on its grammar while it lives.
RC GrammarCreateInternalReference(Grammar** out, Grammar* grammar);
RC GrammarDestroyInternalReference(Grammar* grammar);

// The next id for a structure, an element or a script: from the grammar's manager when it has one, else
// 1, 2, 3, ... within the grammar.
RC GrammarCreateNodeId(Grammar* grammar, uint32_t* id);
// Raises the counter ids are drawn from (the manager's when there is one) to at least the id, so that ids
// handed out later pass it: for ids read from a file.
RC GrammarRaiseIdCounter(Grammar* grammar, uint32_t id);
// The last id the grammar may have handed out: the higher of its own counter and its manager's.
RC GrammarQueryIdCounter(Grammar* grammar, uint32_t* id);

// Borrowed: the root structure, which the grammar holds as long as it lives.
RC GrammarQueryRootNode(Grammar* grammar, Structure** root);
// Borrowed: where mapping starts, NULL when none is set.
RC GrammarQueryStartNode(Grammar* grammar, Structure** start);
// Makes a structure (or none) the start structure, telling the old and the new one.
RC GrammarSetStartNode(Grammar* grammar, Structure* start);
RC GrammarQueryGrammarManager(Grammar* grammar, GrammarManager** manager);
// Whether the last handle went and the members with it: structures still held keep the record, which holds
// no scripts, callbacks or attributes any more.
RC GrammarQueryReleased(Grammar* grammar, bool* released);

// The grammar's top-level structures are the root structure's elements, each the structure's own element.
// Adding, inserting (0..count) and deleting (0..count-1) are announced as GRAMMAR_CHANGE_ELEMENTS with
// scope GRAMMAR_SCOPE_MAPPING before and after; an index outside gives RC_OUT_OF_RANGE before anything is
// announced.
RC GrammarAddNode(Grammar* grammar, Structure* structure);
RC GrammarInsertNodeAtIndex(Grammar* grammar, Structure* structure, int32_t index);
RC GrammarDeleteNodeAtIndex(Grammar* grammar, int32_t index);
RC GrammarQueryNodeCount(Grammar* grammar, int32_t* count);
// Borrowed: the structure at the index; RC_OUT_OF_RANGE outside 0..count-1.
RC GrammarQueryNodeByIndex(Grammar* grammar, int32_t index, Structure** structure);
// Borrowed: the top-level structure of that name, else NULL and found false (RC_SUCCESS). Either out may be
// NULL. A lookup that fails is logged ("Error querying structure '%s'") and its code returned.
RC GrammarQueryNodeByName(Grammar* grammar, const TarnString* name, Structure** structure, bool* found);
// Borrowed: the factory every string of the grammar comes from.
RC GrammarQueryStringFactory(Grammar* grammar, StringFactory** factory);
// Borrowed: the grammar's own message source.
RC GrammarQueryLogSrc(Grammar* grammar, LogSrc** source);
// Keeps a reference on the log (or none) and attaches the grammar's source to it.
RC GrammarSetLog(Grammar* grammar, Log* log);

// ---- Attributes ----

// Borrowed texts, NULL while absent.
RC GrammarQueryName(Grammar* grammar, TarnString** name);
RC GrammarQueryFileExtension(Grammar* grammar, TarnString** fileExtension);
RC GrammarQueryUTI(Grammar* grammar, TarnString** uti);
RC GrammarQueryAuthor(Grammar* grammar, TarnString** author);
RC GrammarQueryEmail(Grammar* grammar, TarnString** email);
RC GrammarQueryDescription(Grammar* grammar, TarnString** description);
RC GrammarQueryFileName(Grammar* grammar, TarnString** fileName);
RC GrammarQueryComplete(Grammar* grammar, bool* complete);
// Each keeps a further reference on the text (none makes it absent) and announces its change kind with
// scope 0 before and after. An equal text, or absent and empty on both sides, announces and changes nothing;
// for the file name only an equal text does.
RC GrammarSetName(Grammar* grammar, TarnString* name);
RC GrammarSetFileExtension(Grammar* grammar, TarnString* fileExtension);
RC GrammarSetUTI(Grammar* grammar, TarnString* uti);
RC GrammarSetAuthor(Grammar* grammar, TarnString* author);
RC GrammarSetEmail(Grammar* grammar, TarnString* email);
RC GrammarSetDescription(Grammar* grammar, TarnString* description);
RC GrammarSetFileName(Grammar* grammar, TarnString* fileName);
RC GrammarSetComplete(Grammar* grammar, bool complete);

// ---- Scripts ----

// Adds a further reference on the script to the list of its type (made on first use) and makes the grammar
// the script's change callback; announced as GRAMMAR_CHANGE_SCRIPT_ADDED. The script gets the next id when
// it has none or another script of the grammar has its id; an id from elsewhere moves the counter past it.
// Element scripts and numbers outside the types have no list: RC_INVALID_PARAMETER ("Script type '%d' has
// no script list"), nothing stored. A released grammar keeps none: RC_INVALID_CONTEXT.
RC GrammarAddScript(Grammar* grammar, Script* script);
// The script's change callback: GRAMMAR_CHANGE_SCRIPT before and after, scope GRAMMAR_SCOPE_TEXT for
// element and data-type scripts.
RC GrammarScriptChanged(Grammar* grammar, Script* script);
// Borrowed; NULL when the type has no list or none was made yet.
RC GrammarQueryScriptList(Grammar* grammar, SCRIPT_TYPE type, ScriptList** list);
// The scripts of every list in the order Generic, File, Grammar, ProcessResults, DataType, Selection.
RC GrammarQueryScriptCount(Grammar* grammar, int32_t* count);
// Borrowed; RC_OUT_OF_RANGE outside 0..count-1.
RC GrammarQueryScriptByIndex(Grammar* grammar, int32_t index, Script** script);
// Appends every script, borrowed, to the array.
RC GrammarQueryAllScripts(Grammar* grammar, GrowArray<Script*>* scripts);
// Borrowed; NULL (RC_SUCCESS) when no script has the id.
RC GrammarQueryScriptById(Grammar* grammar, uint32_t id, Script** script);

// ---- Change callbacks ----

// Change callbacks run in the order they were added; the same pair may be added twice. A callback may add
// or remove callbacks: each pair present when a notification starts is called at most once by it.
RC GrammarAddChangeCallback(Grammar* grammar, FNGRAMMARCHANGE callback, void* context);
// Removes the first pair equal in both members; an absent pair is no error.
RC GrammarRemoveChangeCallback(Grammar* grammar, FNGRAMMARCHANGE callback, void* context);
// Suspends the callbacks; calls nest. While suspended, the last change's kind and the union of the
// scopes are kept as the pending change.
RC GrammarDisableChangeCallback(Grammar* grammar);
// Ends one suspension; the outermost fires the pending change before and after when `fire` is set.
RC GrammarEnableChangeCallback(Grammar* grammar, bool fire);
RC GrammarQueryChangeCallbackEnabled(Grammar* grammar, bool* enabled);
// Scope bits taken out of every notification while set.
RC GrammarSetChangeScopeMask(Grammar* grammar, uint32_t mask);
RC GrammarQueryChangeScopeMask(Grammar* grammar, uint32_t* mask);
// The notifications structures send through their grammar.
RC GrammarNotifyWillChange(Grammar* grammar, uint32_t change, uint32_t scope);
RC GrammarNotifyChanged(Grammar* grammar, uint32_t change, uint32_t scope);

#endif
