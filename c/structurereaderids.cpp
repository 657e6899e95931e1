// The grammar reader: ids and top-level names, the references that name them (also before their
// definitions), and what is resolved once the whole document is read.

#include "c/element.h"
#include "c/elementoffset.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/log.h"
#include "c/mem.h"
#include "c/structure.h"
#include "c/structurereaderimpl.h"
#include "c/strutil.h"
#include "c/twgrammar.h"
#include "c/xmlutil.h"

#include <algorithm>
#include <functional>
#include <new>
#include <stdio.h>
#include <string.h>

ENGINE_SOURCE("c/structurereaderids");

// ---- Id entries ----

static RC releaseStructureHandle(Structure* structure)
{
    return StructureDestroy(structure, nullptr);
}
using StructureHandleHolder = ScopedRef<Structure, releaseStructureHandle>;

RC GrammarReaderReleaseEntry(ReaderIdEntry* entry)
{
    FirstFailure failures;
    if (entry->structure != nullptr)
        failures.keep(StructureDestroy(entry->structure, nullptr));
    if (entry->element != nullptr)
        failures.keep(StructureElementDestroy(entry->element));
    if (entry->name != nullptr)
        failures.keep(StringDestroy(entry->name));
    MemFree(entry);
    return failures.result();
}

static RC newEntry(GrammarReader* reader, const char* label, int32_t id, ReaderIdEntry** made)
{
    RC_TRY(reader->entries.reserve(static_cast<uint64_t>(reader->entries.count) + 1));
    ReaderIdEntry* entry = static_cast<ReaderIdEntry*>(MemAllocZero(sizeof(ReaderIdEntry)));
    if (entry == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    snprintf(entry->label, sizeof entry->label, "%s", label);
    entry->id = id;
    RC_TRY(reader->entries.append(entry));
    *made = entry;
    return RC_SUCCESS;
}

static RC findById(GrammarReader* reader, int32_t id, ReaderIdEntry** entry)
{
    *entry = nullptr;
    if (id == 0)
        return RC_SUCCESS;
    const auto found = reader->byId.find(id);
    if (found != reader->byId.end())
        *entry = found->second;
    return RC_SUCCESS;
}

static RC registerId(GrammarReader* reader, ReaderIdEntry* entry, int32_t id)
{
    ReaderIdEntry* known = nullptr;
    RC_TRY(findById(reader, id, &known));
    if (id == 0 || known != nullptr)
        return RC_SUCCESS;
    entry->id = id;
    try {
        reader->byId.emplace(id, entry);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC findByName(GrammarReader* reader, const TarnString* name, ReaderIdEntry** entry)
{
    *entry = nullptr;
    const auto found = reader->byName.find(name);
    if (found != reader->byName.end())
        *entry = found->second;
    return RC_SUCCESS;
}

static RC registerName(GrammarReader* reader, ReaderIdEntry* entry, const TarnString* name)
{
    RC_TRY(StringCreateCopy(&entry->name, name));
    try {
        reader->byName.emplace(entry->name, entry);
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC newStructure(GrammarReader* reader, ReaderIdEntry* entry)
{
    RC_TRY(StructureCreate(&entry->structure, reader->grammar, "Structure created in grammar reading"));
    return RC_SUCCESS;
}

// An id of the file; 0 (none) for one below 1. Ids are handed out from 1 on: a negative one would turn into
// an unsigned id near the top and push the id counter round to the ids it already gave.
int32_t GrammarReaderFileId(const char* text)
{
    const int32_t id = XmlParseInteger32(text);
    return id > 0 ? id : 0;
}

// "id:" and a decimal id, else 0.
int32_t GrammarReaderReferenceId(const char* text)
{
    if (strncmp(text, "id:", 3) != 0)
        return 0;
    return GrammarReaderFileId(text + 3);
}

// The structure a reference text names, made forward-declared when it is not known yet. NULL when the id
// belongs to an element (logged).
RC GrammarReaderReferenceStructure(GrammarReader* reader, const char* text, const char* label,
                                   ReaderIdEntry** found)
{
    *found = nullptr;
    const bool byId = strncmp(text, "id:", 3) == 0;
    const int32_t id = byId ? GrammarReaderReferenceId(text) : 0;
    ReaderIdEntry* entry = nullptr;
    StringHolder name;
    if (byId) {
        RC_TRY(findById(reader, id, &entry));
    } else {
        TarnString* made = nullptr;
        RC_TRY(GrammarReaderMakeString(reader, text, &made));
        name.reset(made);
        RC_TRY(findByName(reader, made, &entry));
    }
    if (entry != nullptr && entry->structure == nullptr) {
        READER_LOG(reader, 0, SEVERITY_ERROR, "No element with unique ID '%d' found", id);
        return RC_SUCCESS;
    }
    if (entry == nullptr) {
        RC_TRY(newEntry(reader, label, id, &entry));
        RC_TRY(newStructure(reader, entry));
        RC_TRY(StructureSetForwardDeclared(entry->structure, true));
        if (byId) {
            RC_TRY(registerId(reader, entry, id));
            RC_TRY(StructureSetId(entry->structure, static_cast<uint32_t>(id)));
            RC_TRY(reader->fileIds.append(entry->structure));
        } else {
            RC_TRY(StructureSetName(entry->structure, name.get()));
            RC_TRY(registerName(reader, entry, name.get()));
        }
    }
    *found = entry;
    return RC_SUCCESS;
}

// Notes where a structure still forward-declared was referred to, so that the reference can move when the
// definition turns out to hold another entry.
RC GrammarReaderNoteUse(GrammarReader* reader, ReaderIdEntry* entry, ReaderUseKind kind,
                        StructureElement* element, Structure* structure)
{
    bool forward = false;
    RC_TRY(StructureQueryForwardDeclared(entry->structure, &forward));
    if (!forward)
        return RC_SUCCESS;
    RC_TRY(reader->uses.reserve(static_cast<uint64_t>(reader->uses.count) + 1));
    ReaderStructureUse use = {entry, kind, nullptr, nullptr};
    ElementHolder heldElement;
    StructureHandleHolder heldStructure;
    if (element != nullptr) {
        RC_TRY(StructureElementCreateReference(&use.element, element));
        heldElement.reset(use.element);
    }
    if (structure != nullptr) {
        RC_TRY(
            StructureCreateReference(&use.structure, structure, "Structure reference in reading", nullptr));
        heldStructure.reset(use.structure);
    }
    RC_TRY(reader->uses.append(use));
    heldElement.release(); // the reader's uses hold them now
    heldStructure.release();
    return RC_SUCCESS;
}

// The element an "id:" reference names: a placeholder number made when it is not known yet. A structure
// stands for its own element when asked; otherwise NULL (logged).
RC GrammarReaderReferenceElement(GrammarReader* reader, const char* text, const char* label, bool structures,
                                 bool earlier, StructureElement** element)
{
    *element = nullptr;
    const int32_t id = GrammarReaderReferenceId(text);
    ReaderIdEntry* entry = nullptr;
    RC_TRY(findById(reader, id, &entry));
    if (entry != nullptr && entry->structure != nullptr && structures) {
        RC_TRY(StructureQueryOwnElement(entry->structure, element));
        return RC_SUCCESS;
    }
    if (entry != nullptr && entry->element != nullptr && (!earlier || entry->defined)) {
        *element = entry->element;
        return RC_SUCCESS;
    }
    if (entry != nullptr || earlier) {
        READER_LOG(reader, 0, SEVERITY_ERROR, "No element with unique ID '%d' found", id);
        return RC_SUCCESS;
    }
    // A placeholder that the element's definition turns into itself; one without an id stays undefined.
    RC_TRY(newEntry(reader, label, id, &entry));
    RC_TRY(StructureElementCreate(&entry->element, ELEMENT_NUMBER, nullptr, false));
    if (id != 0) {
        RC_TRY(registerId(reader, entry, id));
        RC_TRY(StructureElementSetId(entry->element, static_cast<uint32_t>(id)));
    }
    *element = entry->element;
    return RC_SUCCESS;
}

// Makes the element of a definition through its id entry: the placeholder an earlier reference made
// becomes it.
RC GrammarReaderDefineElement(GrammarReader* reader, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name,
                              int32_t id, StructureElement** made)
{
    ReaderIdEntry* entry = nullptr;
    RC_TRY(findById(reader, id, &entry));
    if (entry != nullptr && entry->element != nullptr && !entry->defined) {
        RC_TRY(StructureElementSetType(entry->element, kind));
        RC_TRY(StructureElementSetName(entry->element, name));
        entry->defined = true;
        RC_TRY(StructureElementCreateReference(made, entry->element));
        RC_TRY(reader->fileIds.append(entry->element));
        return RC_SUCCESS;
    }
    StructureElement* element = nullptr;
    RC_TRY(StructureElementCreate(&element, kind, name, false));
    ElementHolder holder(element);
    if (id != 0) {
        RC_TRY(StructureElementSetId(element, static_cast<uint32_t>(id)));
        RC_TRY(reader->fileIds.append(element));
        if (entry == nullptr) {
            RC_TRY(newEntry(reader, "Element", id, &entry));
            RC_TRY(StructureElementCreateReference(&entry->element, element));
            entry->defined = true;
            RC_TRY(registerId(reader, entry, id));
        }
    }
    *made = holder.release();
    return RC_SUCCESS;
}

// Finds or makes the entry of a structure definition.
RC GrammarReaderDefineStructure(GrammarReader* reader, const TarnString* name, int32_t id, bool topLevel,
                                ReaderIdEntry** defined)
{
    ReaderIdEntry* entry = nullptr;
    RC_TRY(findById(reader, id, &entry));
    if (entry == nullptr && topLevel)
        RC_TRY(findByName(reader, name, &entry));
    if (entry != nullptr && (entry->defined || entry->structure == nullptr))
        entry = nullptr; // the id (or name) stays with the first holder
    if (entry != nullptr) {
        entry->defined = true;
        RC_TRY(StructureSetForwardDeclared(entry->structure, false));
        TarnString* known = nullptr;
        RC_TRY(StructureQueryName(entry->structure, &known));
        if (known == nullptr)
            RC_TRY(StructureSetName(entry->structure, name));
        // Found by name, the definition's id finds it too.
        RC_TRY(registerId(reader, entry, id));
    } else {
        RC_TRY(newEntry(reader, "Structure", id, &entry));
        RC_TRY(newStructure(reader, entry));
        entry->defined = true;
        RC_TRY(StructureSetName(entry->structure, name));
        RC_TRY(registerId(reader, entry, id));
    }
    if (id != 0) {
        RC_TRY(StructureSetId(entry->structure, static_cast<uint32_t>(id)));
        RC_TRY(reader->fileIds.append(entry->structure));
    }
    if (topLevel) {
        ReaderIdEntry* named = nullptr;
        RC_TRY(findByName(reader, name, &named));
        if (named != nullptr && named != entry && !named->defined && named->structure != nullptr) {
            // Referred to by name before and defined under an id referred to as well: one structure.
            named->alias = entry;
            named->defined = true;
            reader->byName.erase(named->name);
            named = nullptr;
        }
        if (named != nullptr && named != entry)
            READER_LOG(reader, 0, SEVERITY_ERROR, "Base structure with name '%s' defined more than once",
                       GrammarReaderText(name));
        else if (named == nullptr)
            RC_TRY(registerName(reader, entry, name));
    }
    *defined = entry;
    return RC_SUCCESS;
}

// ---- After the document ----

// Structures referred to but never defined join the grammar; elements referred to but never defined are
// named after their id and reported.
static RC resolveReferences(GrammarReader* reader)
{
    for (const auto& named : reader->byName) {
        ReaderIdEntry* entry = named.second;
        if (entry->defined || entry->structure == nullptr)
            continue;
        LogSrcMessage(reader->log, 0, nullptr, "SRD", 2000, SEVERITY_ERROR,
                      "Grammar inconsistency: Adding referenced structure '%s' to grammar",
                      GrammarReaderText(entry->name));
        RC_TRY(GrammarAddNode(reader->grammar, entry->structure));
        entry->defined = true;
    }
    for (const auto& numbered : reader->byId) {
        ReaderIdEntry* entry = numbered.second;
        if (entry->defined)
            continue;
        char text[32];
        snprintf(text, sizeof text, "ID: %d", entry->id);
        TarnString* name = nullptr;
        RC_TRY(GrammarReaderMakeString(reader, text, &name));
        StringHolder holder(name);
        if (entry->structure != nullptr) {
            RC_TRY(StructureSetName(entry->structure, name));
            LogSrcMessage(reader->log, 0, nullptr, "SRD", 2000, SEVERITY_ERROR,
                          "Grammar inconsistency: Adding referenced structure with id '%d' to grammar",
                          entry->id);
            RC_TRY(GrammarAddNode(reader->grammar, entry->structure));
        } else if (entry->element != nullptr) {
            RC_TRY(StructureElementSetName(entry->element, name));
            LogSrcMessage(
                reader->log, 0, nullptr, "SRD", 2000, SEVERITY_ERROR,
                "Grammar inconsistency: Referenced structure element '%s' with id '%d' doesn't exist",
                entry->label, entry->id);
        }
        entry->defined = true;
    }
    return RC_SUCCESS;
}

// References to a structure that turned out to be another entry's move to that entry's structure.
static RC moveAliasedUses(GrammarReader* reader)
{
    for (uint32_t i = 0; i < reader->uses.count; i++) {
        const ReaderStructureUse& use = reader->uses.data[i];
        if (use.entry->alias == nullptr)
            continue;
        Structure* target = use.entry->alias->structure;
        switch (use.kind) {
        case USE_START:
            RC_TRY(GrammarSetStartNode(reader->grammar, target));
            break;
        case USE_OFFSET:
            RC_TRY(StructureElementOffsetSetReferencedStructure(use.element, target));
            break;
        case USE_STRUCTREF:
            RC_TRY(StructureElementStructRefSetStructure(use.element, target));
            break;
        case USE_BUILDING_BLOCK:
            RC_TRY(StructureSetBuildingBlock(use.structure, target));
            break;
        }
    }
    return RC_SUCCESS;
}

namespace {
// One record holding an id: a structure or an element.
struct IdHolder {
    uint32_t id;
    uint32_t fileOrder; // place among the ids taken from the file; UINT32_MAX for ids handed out
    uint32_t walkOrder;
    bool isStructure;
    void* record;
};

struct FileOrder {
    void* record;
    uint32_t order;
};
} // namespace

static RC collectHolder(GrowArray<IdHolder>* holders, void* record, bool isStructure)
{
    uint32_t id = 0;
    if (isStructure)
        RC_TRY(StructureQueryId(static_cast<Structure*>(record), &id));
    else
        RC_TRY(StructureElementQueryId(static_cast<StructureElement*>(record), &id));
    if (id == 0)
        return RC_SUCCESS;
    RC_TRY(holders->append(IdHolder{id, UINT32_MAX, holders->count, isStructure, record}));
    return RC_SUCCESS;
}

// Every structure and element of the grammar, nested ones included, and the placeholders of the entries.
static RC collectHolders(GrammarReader* reader, GrowArray<IdHolder>* holders)
{
    Structure* root = nullptr;
    RC_TRY(GrammarQueryRootNode(reader->grammar, &root));
    GrowArray<Structure*> pending;
    RC_TRY(pending.append(root));
    while (pending.count > 0) {
        Structure* structure = pending.data[--pending.count];
        RC_TRY(collectHolder(holders, structure, true));
        int32_t count = 0;
        RC_TRY(StructureQueryElementCount(structure, &count));
        for (int32_t i = 0; i < count; i++) {
            StructureElement* element = nullptr;
            RC_TRY(StructureQueryElementByIndex(structure, i, &element));
            RC_TRY(collectHolder(holders, element, false));
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            RC_TRY(StructureElementQueryType(element, &kind));
            if (kind != ELEMENT_STRUCTURE)
                continue;
            Structure* nested = nullptr;
            RC_TRY(StructureElementStructureQueryStructure(element, &nested));
            Structure* enclosing = nullptr;
            if (nested != nullptr)
                RC_TRY(StructureQueryEnclosingStructure(nested, &enclosing));
            // Each structure is walked from the one it is defined in, so every structure once.
            if (nested != nullptr && enclosing == structure)
                RC_TRY(pending.append(nested));
        }
    }
    for (uint32_t i = 0; i < reader->entries.count; i++) {
        ReaderIdEntry* entry = reader->entries.data[i];
        if (entry->element != nullptr)
            RC_TRY(collectHolder(holders, entry->element, false));
    }
    return RC_SUCCESS;
}

// Ids from the file win over ids handed out while reading (the first holder of a file id keeps it, the root
// keeps 1); every other holder of a taken id gets a fresh one, after the counter passed the highest.
static RC makeIdsUnique(GrammarReader* reader)
{
    GrowArray<IdHolder> holders;
    RC_TRY(collectHolders(reader, &holders));
    GrowArray<FileOrder> fileOrders;
    RC_TRY(fileOrders.reserve(reader->fileIds.count));
    for (uint32_t j = 0; j < reader->fileIds.count; j++)
        RC_TRY(fileOrders.append(FileOrder{reader->fileIds.data[j], j}));
    std::sort(fileOrders.data, fileOrders.data + fileOrders.count,
              [](const FileOrder& a, const FileOrder& b) {
                  return a.record != b.record ? std::less<void*>()(a.record, b.record) : a.order < b.order;
              });
    for (uint32_t i = 0; i < holders.count; i++) {
        IdHolder& holder = holders.data[i];
        const FileOrder* found = std::lower_bound(
            fileOrders.data, fileOrders.data + fileOrders.count, holder.record,
            [](const FileOrder& entry, void* record) { return std::less<void*>()(entry.record, record); });
        if (found != fileOrders.data + fileOrders.count && found->record == holder.record)
            holder.fileOrder = found->order;
    }
    std::sort(holders.data, holders.data + holders.count, [](const IdHolder& a, const IdHolder& b) {
        if (a.id != b.id)
            return a.id < b.id;
        if (a.record != b.record)
            return std::less<void*>()(a.record, b.record);
        return a.walkOrder < b.walkOrder;
    });
    Structure* root = nullptr;
    RC_TRY(GrammarQueryRootNode(reader->grammar, &root));
    uint32_t highest = 0;
    GrowArray<IdHolder> losers;
    for (uint32_t i = 0; i < holders.count;) {
        uint32_t end = i;
        while (end < holders.count && holders.data[end].id == holders.data[i].id)
            end++;
        highest = holders.data[i].id > highest ? holders.data[i].id : highest;
        // The winner of the group: the root, else the first file holder, else the first walked.
        uint32_t winner = i;
        for (uint32_t k = i; k < end; k++) {
            const IdHolder& candidate = holders.data[k];
            const IdHolder& best = holders.data[winner];
            if (candidate.record == root) {
                winner = k;
                break;
            }
            if (candidate.fileOrder < best.fileOrder ||
                (candidate.fileOrder == best.fileOrder && candidate.walkOrder < best.walkOrder))
                winner = k;
        }
        for (uint32_t k = i; k < end; k++)
            if (holders.data[k].record != holders.data[winner].record &&
                (k == i || holders.data[k].record != holders.data[k - 1].record))
                RC_TRY(losers.append(holders.data[k]));
        i = end;
    }
    RC_TRY(GrammarRaiseIdCounter(reader->grammar, highest));
    for (uint32_t i = 0; i < losers.count; i++) {
        uint32_t id = 0;
        RC_TRY(GrammarCreateNodeId(reader->grammar, &id));
        if (losers.data[i].isStructure)
            RC_TRY(StructureSetId(static_cast<Structure*>(losers.data[i].record), id));
        else
            RC_TRY(StructureElementSetId(static_cast<StructureElement*>(losers.data[i].record), id));
    }
    return RC_SUCCESS;
}

RC GrammarReaderFinish(GrammarReader* reader)
{
    RC_TRY(moveAliasedUses(reader));
    RC_TRY(resolveReferences(reader));
    RC_TRY(GrammarReaderApplyDeferredParents(reader));
    RC_TRY(makeIdsUnique(reader));
    return RC_SUCCESS;
}
