// The structure's element list: its name index, unique names, insertion and removal.

#include "c/element.h"
#include "c/elementkind.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/log.h"
#include "c/structure.h"
#include "c/structureimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <algorithm>
#include <new>
#include <string>

ENGINE_SOURCE("c/structureelements");

// ---- Name index ----

// The index key of a name: its UTF-8 bytes.
static bool nameKey(const TarnString* name, std::string* key)
{
    const char* utf8 = nullptr;
    uint32_t length = 0;
    if (name == nullptr || StringQueryUTF8Bytes(name, &utf8, &length) != RC_SUCCESS)
        return false;
    key->assign(utf8 != nullptr ? utf8 : "", length);
    return true;
}

// Unique names are at most this many bytes; a name cut to fit loses up to 3 more bytes, so as not to cut a
// character in two.
enum { UNIQUE_NAME_MAX = 255 };
static const size_t kUtf8CutSlack = 3;

// A name ending in "-<n>" (bracketed "<...-n>") written as the unique naming writes it: the hint of its
// base goes back to n, since n is free again.
static void freeUniqueNumber(Structure* structure, const std::string& name)
{
    if (structure->uniqueHints.empty() && structure->cutHints.empty())
        return;
    std::string text = name;
    std::string key = "n";
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
        text = text.substr(1, text.size() - 2);
        key = "b";
    }
    const size_t dash = text.rfind('-');
    if (dash == std::string::npos || dash + 1 >= text.size() || text.size() - dash - 1 > 10 ||
        text[dash + 1] == '0')
        return;
    uint64_t number = 0;
    for (size_t i = dash + 1; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return;
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    const std::string base = key + text.substr(0, dash);
    auto hint = structure->uniqueHints.find(base);
    if (hint != structure->uniqueHints.end() && number < hint->second)
        hint->second = static_cast<uint32_t>(number);
    // A name as long as a cut one may have been made from any longer name that begins with its base.
    if (name.size() + kUtf8CutSlack < UNIQUE_NAME_MAX) {
        auto exact = structure->cutHints.find(base);
        if (exact != structure->cutHints.end() && number < exact->second)
            exact->second = static_cast<uint32_t>(number);
        return;
    }
    for (auto cut = structure->cutHints.lower_bound(base);
         cut != structure->cutHints.end() && cut->first.compare(0, base.size(), base) == 0; ++cut)
        if (number < cut->second)
            cut->second = static_cast<uint32_t>(number);
}

// Puts a name into the index. A name already there keeps its element.
static RC indexInsert(Structure* structure, const TarnString* name, StructureElement* element)
{
    std::string key;
    if (!nameKey(name, &key))
        return RC_FAIL(RC_INVALID_PARAMETER);
    try {
        const auto placed = structure->index.emplace(std::move(key), element);
        if (!placed.second && placed.first->second != element) {
            TraceMessage(nullptr, kEngineSource, __LINE__,
                         "Element of that name exists already in structure");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Takes the element's entry out of the index: found by its name when the entry under it is the element's,
// else by the element.
static RC indexRemove(Structure* structure, StructureElement* element, const TarnString* name)
{
    std::string key;
    if (!nameKey(name, &key))
        return RC_SUCCESS; // nameless elements are not in the index
    auto entry = structure->index.find(key);
    if (entry == structure->index.end() || entry->second != element) {
        entry = structure->index.begin();
        while (entry != structure->index.end() && entry->second != element)
            ++entry;
    }
    if (entry == structure->index.end())
        return RC_SUCCESS;
    freeUniqueNumber(structure, entry->first);
    structure->index.erase(entry);
    return RC_SUCCESS;
}

RC StructureRenameIndexEntry(Structure* structure, StructureElement* element, const TarnString* oldName,
                             const TarnString* newName)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    // A name another element bears is refused before the old entry goes.
    std::string key;
    if (nameKey(newName, &key)) {
        const auto entry = structure->index.find(key);
        if (entry != structure->index.end() && entry->second != element) {
            TraceMessage(nullptr, kEngineSource, __LINE__,
                         "Element of that name exists already in structure");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
    }
    StructureForgetTakeOver(structure);
    RC_TRY(indexRemove(structure, element, oldName));
    if (newName != nullptr)
        RC_TRY(indexInsert(structure, newName, element));
    return RC_SUCCESS;
}

// ---- Elements ----

RC StructureQueryElementCount(Structure* structure, int32_t* count)
{
    RC_REQUIRE(structure != nullptr && count != nullptr);
    *count = static_cast<int32_t>(structure->elements.count);
    return RC_SUCCESS;
}

RC StructureQueryElementByIndex(Structure* structure, int32_t index, StructureElement** element)
{
    if (structure == nullptr || index < 0 || static_cast<uint32_t>(index) >= structure->elements.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_REQUIRE(element != nullptr);
    *element = structure->elements[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

RC StructureQueryElementByName(Structure* structure, const TarnString* name, StructureElement** element,
                               bool* found)
{
    RC_REQUIRE(structure != nullptr && name != nullptr);
    std::string key;
    auto entry = structure->index.end();
    if (nameKey(name, &key))
        entry = structure->index.find(key);
    const bool present = entry != structure->index.end();
    if (element != nullptr)
        *element = present ? entry->second : nullptr;
    if (found != nullptr)
        *found = present;
    return RC_SUCCESS;
}

// The first `limit` bytes of a UTF-8 text, not cutting a character in two.
static std::string cutUtf8(const char* text, size_t limit)
{
    size_t length = strlen(text);
    if (length <= limit)
        return std::string(text, length);
    length = limit;
    while (length > 0 && StringIsUTF8ContinuationByte(static_cast<uint8_t>(text[length])))
        length--;
    return std::string(text, length);
}

// The candidate for number n (0: the name itself), at most UNIQUE_NAME_MAX bytes.
static std::string uniqueCandidate(const char* name, bool bracketed, uint32_t n)
{
    char suffix[16] = "";
    if (n > 0)
        snprintf(suffix, sizeof suffix, "-%u", n);
    const size_t room = UNIQUE_NAME_MAX - strlen(suffix) - (bracketed ? 2 : 0);
    std::string candidate = cutUtf8(name, room) + suffix;
    return bracketed ? "<" + candidate + ">" : candidate;
}

// The first number that may be free for a name (1 when none was asked for yet).
template <typename Hints> static uint32_t hintOf(const Hints& hints, const std::string& key)
{
    auto hint = hints.find(key);
    return hint != hints.end() ? hint->second : 1;
}

RC StructureMakeUniqueElementName(Structure* structure, const char* name, bool bracketed, TarnString** unique)
{
    RC_REQUIRE(structure != nullptr && name != nullptr && unique != nullptr);
    std::string candidate = uniqueCandidate(name, bracketed, 0);
    if (structure->index.count(candidate) == 0) {
        RC_TRY(StringCreateFromUtf8String(unique, StructureStringFactory(structure), candidate.c_str()));
        return RC_SUCCESS;
    }
    // Each name keeps a hint of the first number that may be free; names whose numbered forms are cut
    // short keep theirs apart, where a freed cut form finds them.
    const bool cut = strlen(name) + 11 + (bracketed ? 2 : 0) > UNIQUE_NAME_MAX;
    const std::string key = (bracketed ? "b" : "n") + std::string(name);
    uint32_t n = cut ? hintOf(structure->cutHints, key) : hintOf(structure->uniqueHints, key);
    for (; n < UINT32_MAX; n++) {
        candidate = uniqueCandidate(name, bracketed, n);
        if (structure->index.count(candidate) == 0) {
            RC_TRY(StringCreateFromUtf8String(unique, StructureStringFactory(structure), candidate.c_str()));
            try {
                if (cut)
                    structure->cutHints[key] = n;
                else
                    structure->uniqueHints[key] = n;
            } catch (const std::bad_alloc&) {
                // Without the hint the next search only starts lower.
            }
            return RC_SUCCESS;
        }
    }
    return RC_FAIL(RC_OUT_OF_RANGE);
}

// The name an element is listed under: a structure element's own structure's name (none without one), any
// other element's own name.
RC StructureListedName(StructureElement* element, TarnString** name)
{
    RC_TRY(StructureElementQueryListedName(element, name));
    return RC_SUCCESS;
}

// Enters the element in the name index, renamed to a unique variant when the name is taken.
static RC indexUnderFreeName(Structure* structure, StructureElement* element, TarnString** name)
{
    // One walk of the index when the name is free, as it mostly is.
    std::string key;
    if (!nameKey(*name, &key))
        return RC_FAIL(RC_INVALID_PARAMETER);
    try {
        const auto placed = structure->index.emplace(std::move(key), element);
        if (placed.second || placed.first->second == element)
            return RC_SUCCESS;
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // A structure renamed to a unique name takes its nameless heirs along: one listed here would bear the
    // same name beside it, so the listing is refused before anything is renamed.
    const ElementKindData* data = StructureElementQueryKindData(element);
    if (data->kind == ELEMENT_STRUCTURE && data->structure.structure != nullptr &&
        StructureHeirListedIn(data->structure.structure, structure)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element of that name exists already in structure");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    TarnString* unique = nullptr;
    RC_TRY(StructureMakeUniqueElementName(structure, StringGetUTF8String(*name), false, &unique));
    StringHolder uniqueHolder(unique);
    RC_TRY(StructureElementSetName(element, unique));
    RC_TRY(StructureListedName(element, name));
    RC_TRY(indexInsert(structure, *name, element));
    return RC_SUCCESS;
}

// The steps of taking an element in, after its handle was taken: an id, a unique name, the index entry,
// the enclosing structure and its place in the list. A failure leaves no index entry behind.
// A custom element's own script becomes one of the grammar's scripts unless the grammar has it already.
// A structure that outlived its grammar's members has no grammar to share it with.
static RC shareCustomScript(Structure* structure, StructureElement* element)
{
    Script* script = StructureElementQueryKindData(element)->custom.script;
    if (script == nullptr || structure->grammar == nullptr)
        return RC_SUCCESS;
    bool released = false;
    RC_TRY(GrammarQueryReleased(structure->grammar, &released));
    if (released)
        return RC_SUCCESS;
    uint32_t id = 0;
    RC_TRY(ScriptQueryId(script, &id));
    Script* known = nullptr;
    if (id != 0)
        RC_TRY(GrammarQueryScriptById(structure->grammar, id, &known));
    // Another script bearing its id is not it: the grammar gives this one an id of its own.
    if (known != script)
        RC_TRY(GrammarAddScript(structure->grammar, script));
    return RC_SUCCESS;
}

// The steps that list an element; `indexed` tells the caller's clean-up that its name went into the index.
static RC listElement(Structure* structure, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                      uint32_t at, TarnString** name, bool* indexed)
{
    // Room first: once the grammar took a custom element's script, the element goes in.
    RC_TRY(structure->elements.reserve(static_cast<uint64_t>(structure->elements.count) + 1));
    if (*name != nullptr)
        RC_TRY(indexUnderFreeName(structure, element, name));
    *indexed = true;
    if (kind == ELEMENT_STRUCTURE_REF)
        RC_TRY(StructureElementKeepListedName(element, *name));
    if (kind == ELEMENT_CUSTOM)
        RC_TRY(shareCustomScript(structure, element));
    RC_TRY(StructureElementSetEnclosingStructure(element, structure));
    RC_TRY(structure->elements.insertAt(at, &element, 1));
    return RC_SUCCESS;
}

static RC takeIn(Structure* structure, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind, uint32_t at)
{
    uint32_t id = 0;
    RC_TRY(StructureElementQueryId(element, &id));
    if (id == 0 && structure->grammar != nullptr) {
        RC_TRY(GrammarCreateNodeId(structure->grammar, &id));
        RC_TRY(StructureElementSetId(element, id));
    }
    Structure* own =
        kind == ELEMENT_STRUCTURE ? StructureElementQueryKindData(element)->structure.structure : nullptr;
    if (kind == ELEMENT_STRUCTURE)
        RC_TRY(StructureElementSetEnclosingStructure(element, nullptr));
    TarnString* name = nullptr;
    RC_TRY(StructureListedName(element, &name));
    // A listed structure keeps the name it is listed under, whatever its parent is called later; a
    // refused listing leaves it bearing its parent's.
    TarnString* adopted = nullptr;
    if (own != nullptr && own->name == nullptr && name != nullptr) {
        RC_TRY(StringHoldCopy(&own->name, name));
        adopted = own->name;
    }
    bool indexed = false;
    const RC rc = listElement(structure, element, kind, at, &name, &indexed);
    if (rc != RC_SUCCESS) {
        if (indexed && name != nullptr)
            indexRemove(structure, element, name);
        // A structure of its own goes back where it was defined: the caller puts it there.
        if (indexed && own == nullptr)
            StructureElementSetEnclosingStructure(element, nullptr);
        // An adopted name goes again; one given since by an announced rename stays.
        if (adopted != nullptr && own->name == adopted)
            StringReplaceHeld(&own->name, nullptr);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Starts an insertion or removal: the will-change, and no other list change until it ends.
static RC beginListChange(Structure* structure)
{
    if (structure->listBusy) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Elements of structure are being changed");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    structure->listBusy = true;
    const RC rc = StructureNotifyWillChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc != RC_SUCCESS) {
        structure->listBusy = false;
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Ends it with the did-change, which observers get whether or not the change succeeded.
static RC endListChange(Structure* structure, RC rc)
{
    structure->listBusy = false;
    return StructureFinishChange(structure, STRUCTURE_CHANGE_ELEMENTS, rc);
}

// The steps of an insertion inside its list change. The trial handle and a use of the structure a structure
// element's structure was enclosed by are handed out for the caller to undo a failure with.
static RC insertSteps(Structure* structure, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                      Structure* elementStructure, uint32_t at, ElementTrialHandle* trial,
                      Structure** oldEnclosing)
{
    RC_TRY(StructureElementTakeTrialHandle(element, trial));
    if (elementStructure != nullptr && elementStructure->enclosing != nullptr)
        RC_TRY(StructureAddInternalReference(oldEnclosing, elementStructure->enclosing, "Enclosing structure",
                                             structure));
    if (at > structure->elements.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(takeIn(structure, element, kind, at));
    return RC_SUCCESS;
}

// Puts an element into the list at an index. A refusal or failure leaves neither handle nor index entry
// behind, and a structure element's structure where it was defined before.
static RC insertElement(Structure* structure, StructureElement* element, uint32_t at)
{
    if (StructureElementQueryListedIn(element) != nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element is already in a structure");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    Structure* elementStructure =
        kind == ELEMENT_STRUCTURE ? StructureElementQueryKindData(element)->structure.structure : nullptr;
    if (elementStructure != nullptr)
        RC_TRY(StructureCheckEnclosing(elementStructure, structure));
    RC_TRY(beginListChange(structure));
    // A refused listing leaves an element held only internally as whole as it came.
    ElementTrialHandle trial;
    // A use of the old enclosing structure, so that a failure can put the structure back into it.
    Structure* oldEnclosing = nullptr;
    RC rc = insertSteps(structure, element, kind, elementStructure, at, &trial, &oldEnclosing);
    if (rc != RC_SUCCESS && elementStructure != nullptr && elementStructure->enclosing != oldEnclosing)
        StructureSetEnclosingStructure(elementStructure, oldEnclosing);
    StructureReleaseUse(&oldEnclosing, structure);
    // Listed, the handle is the list's, even when an observer of the did-change fails.
    const bool listed = rc == RC_SUCCESS;
    if (listed) {
        StructureElementSetListedIn(element, structure);
        StructureListChangedAt(structure, at);
    }
    rc = endListChange(structure, rc);
    if (!listed && trial.element != nullptr && StructureElementReturnTrialHandle(&trial) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "element", "insertElement");
    RC_TRY(rc);
    return RC_SUCCESS;
}

RC StructureAppendElement(Structure* structure, StructureElement* element, int32_t* index)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    if (structure->elements.count >= INT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const uint32_t at = structure->elements.count;
    RC_TRY(insertElement(structure, element, at));
    if (index != nullptr)
        *index = static_cast<int32_t>(at);
    return RC_SUCCESS;
}

RC StructureInsertElementAtIndex(Structure* structure, StructureElement* element, int32_t index)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    if (index < 0 || static_cast<uint32_t>(index) > structure->elements.count ||
        structure->elements.count >= INT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(insertElement(structure, element, static_cast<uint32_t>(index)));
    return RC_SUCCESS;
}

// Takes the element at the index out of the list, its name out of the index, and drops the list's handle.
static RC removeAt(Structure* structure, uint32_t at)
{
    StructureElement* element = structure->elements[at];
    TarnString* name = nullptr;
    RC_TRY(StructureListedName(element, &name));
    RC_TRY(indexRemove(structure, element, name));
    StructureLeaveList(structure, element);
    structure->elements.removeAt(at);
    StructureListChangedAt(structure, at);
    RC_TRY(StructureElementDestroyArrayItem(element));
    return RC_SUCCESS;
}

// A fixed length that can take part in merging: no text, not "remaining" or any other negative marker.
static bool fixedLength(StructureElement* element, int64_t* value, LENGTH_UNIT* unit)
{
    const LENGTH_DATA* length = nullptr;
    StructureElementQueryEffectiveLengthData(element, &length, true);
    if (!length->isSet || length->expressionText != nullptr || length->expression != nullptr ||
        length->value < 0)
        return false;
    *value = length->value;
    *unit = length->unit;
    return true;
}

// An unused neighbour with a fixed length of its own to grow.
static bool freeNeighbour(StructureElement* element, int64_t* value, LENGTH_UNIT* unit)
{
    bool unused = false;
    StructureElementQueryUnused(element, &unused);
    return unused && StructureElementQueryOwnLengthData(element) != nullptr &&
           fixedLength(element, value, unit);
}

// Adds lengths in a common unit (bits when they differ); false when the sum does not fit.
static bool addLengths(int64_t a, LENGTH_UNIT unitA, int64_t b, LENGTH_UNIT unitB, int64_t* sum,
                       LENGTH_UNIT* unit)
{
    if (unitA != unitB) {
        if (unitA == LENGTH_BYTE && LengthDataToBits(a, unitA, &a) != RC_SUCCESS)
            return false;
        if (unitB == LENGTH_BYTE && LengthDataToBits(b, unitB, &b) != RC_SUCCESS)
            return false;
        unitA = LENGTH_BIT;
    }
    if (a > INT64_MAX - b)
        return false;
    *sum = a + b;
    *unit = unitA;
    return true;
}

// Removes the element at the index and gives its fixed length to the unused neighbours around it.
static RC removeWithMerge(Structure* structure, uint32_t at)
{
    StructureElement* element = structure->elements[at];
    int64_t length = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    if (!fixedLength(element, &length, &unit))
        return removeAt(structure, at);
    const uint32_t count = structure->elements.count;
    StructureElement* previous = at > 0 ? structure->elements[at - 1] : nullptr;
    StructureElement* next = at + 1 < count ? structure->elements[at + 1] : nullptr;
    int64_t previousLength = 0, nextLength = 0;
    LENGTH_UNIT previousUnit = LENGTH_BYTE, nextUnit = LENGTH_BYTE;
    const bool previousFree = previous != nullptr && freeNeighbour(previous, &previousLength, &previousUnit);
    const bool nextFree = next != nullptr && freeNeighbour(next, &nextLength, &nextUnit);
    int64_t sum = 0;
    LENGTH_UNIT sumUnit = LENGTH_BYTE;
    if (previousFree && nextFree) {
        if (addLengths(previousLength, previousUnit, length, unit, &sum, &sumUnit) &&
            addLengths(sum, sumUnit, nextLength, nextUnit, &sum, &sumUnit)) {
            RC_TRY(StructureElementSetLength(previous, sum, nullptr, sumUnit));
            RC_TRY(removeAt(structure, at + 1));
        }
    } else if (previousFree && next == nullptr) {
        RC_TRY(removeAt(structure, at));
        RC_TRY(removeAt(structure, at - 1));
        return RC_SUCCESS;
    } else if (previousFree) {
        if (addLengths(previousLength, previousUnit, length, unit, &sum, &sumUnit))
            RC_TRY(StructureElementSetLength(previous, sum, nullptr, sumUnit));
    } else if (nextFree) {
        if (addLengths(length, unit, nextLength, nextUnit, &sum, &sumUnit))
            RC_TRY(StructureElementSetLength(next, sum, nullptr, sumUnit));
    }
    RC_TRY(removeAt(structure, at));
    return RC_SUCCESS;
}

// Removes with the grammar's change callback off for the length of the removal.
static RC removeWithoutCallback(Structure* structure, uint32_t at)
{
    Grammar* grammar = structure->grammar;
    if (grammar == nullptr)
        return removeWithMerge(structure, at);
    RC_TRY(GrammarDisableChangeCallback(grammar));
    const RC rc = removeWithMerge(structure, at);
    GrammarEnableChangeCallback(grammar, false);
    return rc;
}

RC StructureDeleteElementAtIndex(Structure* structure, int32_t index)
{
    RC_REQUIRE(structure != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) >= structure->elements.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(beginListChange(structure));
    RC_TRY(endListChange(structure, removeWithoutCallback(structure, static_cast<uint32_t>(index))));
    return RC_SUCCESS;
}

RC StructureQueryOwnElement(Structure* structure, StructureElement** element)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    if (structure->ownElement == nullptr) {
        if (StructureIsEmptied(structure))
            return RC_FAIL(RC_INVALID_CONTEXT);
        StructureElement* created = nullptr;
        RC_TRY(StructureElementCreateInternal(&created, ELEMENT_STRUCTURE, nullptr, false));
        ScopedRef<StructureElement, StructureElementReleaseInternalReference> held(created);
        RC_TRY(StructureElementStructureSetOwner(created, structure));
        structure->ownElement = held.release();
    }
    *element = structure->ownElement;
    return RC_SUCCESS;
}

static RC appendFloating(Structure* structure, Structure* floating)
{
    GrowArray<Structure*>& floatingStructures = structure->floatingStructures;
    RC_TRY(floatingStructures.reserve(static_cast<uint64_t>(floatingStructures.count) + 1));
    Structure* taken = nullptr;
    RC_TRY(StructureAddInternalReference(&taken, floating, "Reference to floating structure", structure));
    floatingStructures.append(taken); // room was reserved: cannot fail
    return RC_SUCCESS;
}

RC StructureAddFloatingStructure(Structure* structure, Structure* floating)
{
    RC_REQUIRE(structure != nullptr && floating != nullptr);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(StructureNotifyWillChange(structure, STRUCTURE_CHANGE_FLOATING_ADDED));
    RC_TRY(StructureFinishChange(structure, STRUCTURE_CHANGE_FLOATING_ADDED,
                                 appendFloating(structure, floating)));
    return RC_SUCCESS;
}
