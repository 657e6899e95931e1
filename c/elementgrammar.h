// Public header, installed for host programs (include/plenwood/c).
// The grammar-reference element kind: maps the data at its position with another grammar, named by a file
// name, a UTI or a file extension and found through the grammar manager. Once found the element holds the
// grammar, whose changes are passed on to the grammar that holds the element. Its kind data is
// GrammarRefKindData (c/elementkind.h).
//
// Getters answer the element's own text when present, else the nearest grammar-reference element's up the
// parent chain; the chain ends at an element of another kind. Setters give RC_INVALID_PARAMETER for no
// element and RC_INVALID_CONTEXT for another kind.
#ifndef PLENWOOD_ELEMENTGRAMMAR_H
#define PLENWOOD_ELEMENTGRAMMAR_H

#include "c/elementkind.h"
#include "c/twgrammar.h"

extern const ElementKindDescriptor ElementKindGrammarRef;

RC StructureElementGrammarRefDestroy(ElementKindData* data);
// Copies of the three texts; not the grammar found.
RC StructureElementGrammarRefCopy(ElementKindData* target, const ElementKindData* source);
// a's own file name, UTI and file extension, where present, against b's effective ones.
int StructureElementGrammarRefCompare(const ElementKindData* a, const ElementKindData* b,
                                      StructureElement* elementB);
RC StructureElementGrammarRefConvert(ElementKindData* data);

// Borrowed; NULL when none up the chain.
RC StructureElementGrammarRefQueryFileName(StructureElement* element, TarnString** fileName);
RC StructureElementGrammarRefQueryUTI(StructureElement* element, TarnString** uti);
RC StructureElementGrammarRefQueryFileExtension(StructureElement* element, TarnString** fileExtension);
// A copy of the text (none clears); the grammar found before is dropped. No comparison with the old text.
RC StructureElementGrammarRefSetFileName(StructureElement* element, const TarnString* fileName);
RC StructureElementGrammarRefSetUTI(StructureElement* element, const TarnString* uti);
RC StructureElementGrammarRefSetFileExtension(StructureElement* element, const TarnString* fileExtension);
// Maps the data at the position with the grammar the element names, found through the mapping grammar's
// manager and then held (a use; dropped and looked up again once its owners let it go). A nested mapper
// continues the run into the caller's results: no value and no result of its own, the length it mapped and
// whether it failed. Nothing found is logged, with nothing mapped.
RC StructureElementGrammarRefMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                                 int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                                 bool* result);
// Borrowed: the grammar found by mapping, NULL before.
RC StructureElementGrammarRefQueryGrammar(StructureElement* element, Grammar** grammar);
// Lets go of the grammar found, removing the forwarder from it.
RC StructureElementGrammarRefReleaseGrammar(ElementKindData* data);
// The forwarder installed on a referenced grammar, its context the holding grammar: passes each
// notification on to the holding grammar. A notification never re-enters a grammar that is already
// forwarding it, so grammars referring to themselves or to each other do not loop.
RC StructureElementGrammarRefForwardChange(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change,
                                           void* context);

#endif
