// Private to the engine: not installed, not for host programs.
// What the structure's files share: the record, and the helpers more than one of them calls.
//   c/structure.cpp            the record's life cycle, links and flags, getters, change notification
//   c/structureproperties.cpp  setters, names and the parent link, with their notifications
//   c/structureelements.cpp    the element list and its name index
//   c/structureinherit.cpp     elements taken over from the parent, the parent's properties applied
//   c/structurecopy.cpp        copy and comparison
#ifndef PLENWOOD_STRUCTUREIMPL_H
#define PLENWOOD_STRUCTUREIMPL_H

#include "c/array.h"
#include "c/element.h"
#include "c/elementkind.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/lock.h"
#include "c/log.h"
#include "c/record.h"
#include "c/repeatbound.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/twexpeval.h"
#include "c/value.h"

#include <map>
#include <string>
#include <unordered_map>

struct _Structure {
    uint32_t tag;
    int32_t handles;
    int32_t uses;
    uint32_t id;
    Mutex mutex;          // guards the two counts and the tear-down flags
    Structure* parent;    // a use
    Structure* enclosing; // a use
    // The longest chain of links hanging below this structure by parent and by nesting links. Raised as
    // links are made, never lowered: a limit checked against it may refuse early, never late.
    uint32_t parentLinksBelow;
    uint32_t nestLinksBelow;
    StructureElement* ownElement; // an internal reference; the element stands for this structure
    StructureElement* filler;     // a handle
    TarnString* comment;
    TarnString* description;
    TarnString* name;
    TarnString* valueExpression;
    bool valueExpressionIsSet;
    bool disabled;
    LENGTH_DATA length;
    uint64_t alignment;
    bool alignmentIsSet;
    uint32_t lengthOffset;
    bool lengthOffsetIsSet;
    bool forwardDeclared;
    RecordEnd end; // under the mutex
    bool debug;
    bool debugIsSet;
    StructureElement* repeatCountElement; // a referrer
    REPEAT_BOUND repeatMin;
    REPEAT_BOUND repeatMax;
    ORDER_TYPE order;
    bool orderIsSet;
    GrowArray<StructureElement*> elements; // a handle each
    // Element name (its UTF-8 bytes) to element. Hashed, so that a structure of many elements takes
    // each new one without moving the others.
    std::unordered_map<std::string, StructureElement*> index;
    bool root;
    bool floating;
    bool listBusy; // an insertion or removal is under way: the list takes no other change meanwhile
    GrowArray<Structure*> floatingStructures; // a use each
    Structure* buildingBlock;                 // a use
    RGBCOLOR stroke;
    bool strokeIsSet;
    RGBCOLOR fill;
    bool fillIsSet;
    ENDIAN_TYPE endianness;
    bool endiannessIsSet;
    SIGNED_TYPE signedType;
    bool signedIsSet;
    StringEncoding encoding;
    bool encodingIsSet;
    Grammar* grammar; // a structure count
    void* userData;
    FNSTRUCTURE_RELEASE_USERDATA releaseUserData;
    FNSTRUCTURECHANGE callback;
    // Per name asked for a unique variant: numbers below it are known to be taken, so appending many
    // elements of one name does not probe every number again.
    std::unordered_map<std::string, uint32_t> uniqueHints;
    // The same for names whose numbered forms are cut short, in order: a freed number written after a cut
    // base reaches every name that begins with that base.
    std::map<std::string, uint32_t> cutHints;
    // Raised (from one counter for all structures, so a value is never seen twice) by every change of the
    // element list, of a listed element's name, kind or parent link.
    uint64_t listEpoch;
    // What the last take-over found: the first takeOverAligned elements bear the names and kinds of
    // takeOverFrom's elements at their places and derive from them, as of takeOverFrom's list at
    // takeOverEpoch. No reference: only compared with the parent.
    Structure* takeOverFrom;
    uint64_t takeOverEpoch;
    uint32_t takeOverAligned;
    // The parent's element last reported as of another kind than asked for, so that the element the reader
    // then reads in its place is not reported again.
    StructureElement* takeOverReported;
    bool parentBusy;   // a parent change is under way: no other one meanwhile
    bool takeOverBusy; // a take-over is under way: no other one meanwhile
    // The structures whose parent this one is, linked through their own fields: a name this one passes on
    // reaches the entries they are listed under. Each leaves the list as its parent link goes.
    Structure* firstHeir;
    Structure* nextHeir;
    Structure* previousHeir;
};


static const RGBCOLOR kWhite = {1.0f, 1.0f, 1.0f};
static const RGBCOLOR kBlack = {0.0f, 0.0f, 0.0f};


// A handle held for the length of an operation that calls out to observers, so that an observer letting go
// of the structure cannot empty it under the operation.
class StructureHold {
public:
    explicit StructureHold(Structure* structure);
    ~StructureHold();
    StructureHold(const StructureHold&) = delete;
    StructureHold& operator=(const StructureHold&) = delete;
    RC result() const { return rc_; }

private:
    Structure* structure_;
    RC rc_;
};

// Traced where a structure would become its own parent.
extern const char kStructureOwnParentText[];

// The first structure up the parent chain that holds its own value.
template <typename Own> Structure* StructureFindInParents(Structure* structure, Own own)
{
    LinkChainWalk steps("structure");
    for (; structure != nullptr && steps.goesOn(); structure = structure->parent)
        if (own(structure))
            return structure;
    return nullptr;
}

// ---- c/structure.cpp ----

// The name the structure is known by, its own or inherited; none for no structure.
TarnString* StructureKnownName(Structure* structure);
// Whether two texts are the same, byte for byte; two none are.
bool StructureSameText(const TarnString* a, const TarnString* b);
// A text's UTF-8 bytes for a message, "unknown" for none.
const char* StructureTextOrUnknown(const TarnString* text);
// Borrowed: the log and the string factory of the structure's grammar, none without one.
LogSrc* StructureLogSource(Structure* structure);
StringFactory* StructureStringFactory(Structure* structure);
// Whether `enclosing` can become the structure's enclosing structure; a refusal is traced.
RC StructureCheckEnclosing(Structure* structure, Structure* enclosing);
// A structure element held by `structure` (as filler or repeat-count element) may not stand for
// `structure` or a structure it lies in: the handles would hold each other for ever.
RC StructureCheckHeldElement(Structure* structure, StructureElement* element);
// The list changed at an index: what a take-over found below it still holds.
void StructureListChangedAt(Structure* structure, uint32_t at);
// Releases a use held in a slot; a failure is traced and the slot cleared all the same.
void StructureReleaseUse(Structure** slot, Structure* by);
// Enters the structure into, or takes it out of, its parent's list of heirs.
void StructureLinkHeir(Structure* heir);
void StructureUnlinkHeir(Structure* heir);
// An element leaves this structure's list: it lies here no longer, nor does a structure it stands for.
void StructureLeaveList(Structure* structure, StructureElement* element);

// ---- c/structureproperties.cpp ----

// Sends the after-step of a change whose before-step was accepted, whatever happened in between, so that
// observers see every change they were told of end; the first failure is returned.
RC StructureFinishChange(Structure* structure, STRUCTURE_CHANGE change, RC rc);
// Whether the structure can be known by the name in its enclosing structure: no other element bears it.
RC StructureCheckNameFree(Structure* structure, const TarnString* name);
// Whether the structure and its heirs without a name of their own can all be listed under the new name
// instead of the old: taken by no other element, nor claimed twice in one structure.
RC StructureCheckHeirNamesFree(Structure* structure, const TarnString* oldName, const TarnString* newName);
// Whether an heir going by this structure's name is listed in the list.
bool StructureHeirListedIn(Structure* structure, Structure* list);
// The heirs going by this structure's name move to the name it is known by now.
RC StructureRenameHeirs(Structure* structure, const TarnString* oldName);
// A further reference on the name the structure is known by now, none when it has none.
RC StructureHoldEffectiveName(Structure* structure, StringHolder* held);

// ---- c/structureelements.cpp ----

// The name an element is listed under: a structure element's own structure's name (none without one), any
// other element's own name.
RC StructureListedName(StructureElement* element, TarnString** name);

// ---- c/structureinherit.cpp ----

// Removes the elements that equal the old parent's element at their place. Decided first, removed after:
// each removal moves the later elements, and merging may already have taken one of them.
RC StructureRemoveEqualToParent(Structure* structure, Structure* oldParent, Structure* newParent);

#endif
