// Private to the engine: not installed, not for host programs.
// What the element's files share: the record, and the helpers more than one of them calls.
//   c/element.cpp         the record's life cycle, getters, setters, change notification, kind and length
//   c/elementinherit.cpp  properties taken from the parent element
//   c/elementcopy.cpp     deriving, copying and comparing
#ifndef PLENWOOD_ELEMENTIMPL_H
#define PLENWOOD_ELEMENTIMPL_H

#include "c/array.h"
#include "c/element.h"
#include "c/elementkind.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/lock.h"
#include "c/record.h"
#include "c/repeatbound.h"
#include "c/resultmodifier.h"
#include "c/strutil.h"
#include "c/value.h"

struct _StructureElement {
    uint32_t tag;
    int32_t handles;
    int32_t internals;
    int32_t referrers;
    uint32_t id;
    // Its last handle went while it stood for a live structure: it is emptied once that structure ends,
    // as any other element is when its last handle goes, though elements deriving from it hold it still.
    bool handlesGone;
    Mutex mutex;              // guards the counts, the parent link and the life flags
    StructureElement* parent; // an internal reference
    // The longest chain of parent links hanging below this element; raised as links are made, never
    // lowered, so the depth limit may refuse early, never late.
    uint32_t linksBelow;
    TarnString* comment;
    TarnString* description;
    Structure* enclosing; // no reference: the structure's list holds the element, not the reverse
    TarnString* name;
    bool disabled;
    bool unused;
    bool unusedIsSet;
    ElementKindData kindData;
    REPEAT_BOUND repeatMin;
    REPEAT_BOUND repeatMax;
    ResultModifier* resultModifier;
    bool mustMatch;
    bool mustMatchIsSet;
    Value* minValue;
    bool minValueIsSet;
    Value* maxValue;
    bool maxValueIsSet;
    RGBCOLOR stroke;
    bool strokeIsSet;
    RGBCOLOR fill;
    bool fillIsSet;
    Script* script; // the element's own copy
    bool scriptIsSet;
    GrowArray<Value*> fixedValues; // a reference each
    bool fixedValuesOwn;
    void* userData;
    FNSTRUCTUREELEMENT_RELEASE_USERDATA releaseUserData;
    FNSTRUCTUREELEMENTCHANGE callback;
    Structure* listedIn; // the structure whose list holds the element
    RecordEnd end;       // under the mutex
};



// The first element up the parent chain that holds its own value.
template <typename Own> StructureElement* StructureElementFindInParents(StructureElement* element, Own own)
{
    LinkChainWalk steps("element");
    for (; element != nullptr && steps.goesOn(); element = element->parent)
        if (own(element))
            return element;
    return nullptr;
}

// ---- c/element.cpp ----

// A new element; `shared` is a name to hold a further reference on (a derived element's, its parent's),
// `name` one to copy.
RC StructureElementMake(StructureElement** element, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name,
                        bool defaults, bool internal, TarnString* shared = nullptr);
// The structure a structure element holds itself (not one it inherits), else none: only that one is
// renamed, moved or told through the element.
Structure* StructureElementOwnStructure(StructureElement* element);
// The first element up the parent chain whose own length is set.
const LENGTH_DATA* StructureElementInheritedLength(StructureElement* element);
// Announces a change around `store(context)`, the element held meanwhile; a veto before it stores nothing.
RC StructureElementRunChange(StructureElement* element, uint32_t change, void (*store)(void*), void* context);

// StructureElementRunChange with a callable.
template <typename Store>
RC StructureElementChangeProperty(StructureElement* element, uint32_t change, Store store)
{
    return StructureElementRunChange(
        element, change, [](void* context) { (*static_cast<Store*>(context))(); }, &store);
}

// ---- c/elementinherit.cpp ----

// The element whose list of fixed values applies, NULL when none does.
StructureElement* StructureElementFixedValuesHolder(StructureElement* element);

#endif
