// The grammar writer: references to structures and elements, and the walk before writing that finds what
// references name and where each structure's definition starts.

#include "c/element.h"
#include "c/elementoffset.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/structure.h"
#include "c/structurewriterimpl.h"
#include "c/strutil.h"
#include "c/trace.h"

ENGINE_SOURCE("c/structurewriterrefs");

// ---- References ----

std::string GrammarWriterUtf8Of(const TarnString* text)
{
    const char* bytes = nullptr;
    uint32_t length = 0;
    if (text == nullptr || StringQueryUTF8Bytes(text, &bytes, &length) != RC_SUCCESS || bytes == nullptr)
        return std::string();
    return std::string(bytes, length);
}

// Whether reading the file back finds the structure by its name: a top-level structure whose name no other
// top-level structure bears and that does not read as an id.
static bool resolvesByName(GrammarWriter* w, Structure* structure)
{
    bool topLevel = false;
    if (StructureQueryIsTopLevel(structure, &topLevel) != RC_SUCCESS || !topLevel)
        return false;
    TarnString* name = nullptr;
    if (StructureQueryName(structure, &name) != RC_SUCCESS || name == nullptr)
        return false;
    const std::string text = GrammarWriterUtf8Of(name);
    if (text.empty() || text.compare(0, 3, "id:") == 0)
        return false;
    const auto found = w->topLevelNames.find(text);
    return found != w->topLevelNames.end() && found->second == 1;
}

// A structure that an element reference names by id is named by id everywhere: the first reference to it
// in the file may have to make the entry that the element reference finds.
static bool structureById(GrammarWriter* w, Structure* structure)
{
    uint32_t id = 0;
    if (StructureQueryId(structure, &id) == RC_SUCCESS && id > INT32_MAX && resolvesByName(w, structure))
        return false;
    return w->byId || w->namedById.count(structure) != 0 || !resolvesByName(w, structure);
}

RC GrammarWriterStructureReference(GrammarWriter* w, const char* name, Structure* structure)
{
    uint32_t id = 0;
    RC_TRY(StructureQueryId(structure, &id));
    if (structureById(w, structure)) {
        RC_TRY(GrammarWriterWriteIdReference(w, name, id));
        return RC_SUCCESS;
    }
    TarnString* text = nullptr;
    RC_TRY(StructureQueryName(structure, &text));
    RC_TRY(GrammarWriterWriteAttributeString(w, name, text));
    return RC_SUCCESS;
}

// The record an element reference names: a structure element's structure, which reading resolves the same.
const void* GrammarWriterElementTarget(StructureElement* element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    Structure* structure = nullptr;
    if (StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_STRUCTURE &&
        StructureElementStructureQueryStructure(element, &structure) == RC_SUCCESS && structure != nullptr)
        return structure;
    return element;
}

RC GrammarWriterElementReference(GrammarWriter* w, const char* name, StructureElement* element)
{
    const void* target = GrammarWriterElementTarget(element);
    uint32_t id = 0;
    if (target != element)
        RC_TRY(StructureQueryId(static_cast<Structure*>(const_cast<void*>(target)), &id));
    else
        RC_TRY(StructureElementQueryId(element, &id));
    RC_TRY(GrammarWriterWriteIdReference(w, name, id));
    return RC_SUCCESS;
}

bool GrammarWriterWritesId(GrammarWriter* w, const void* record, uint32_t id)
{
    // The format reads ids as signed 32-bit numbers: larger ones cannot be carried.
    return id != 0 && id <= INT32_MAX && (w->byId || w->namedById.count(record) != 0);
}

// ---- The walk that finds what references name ----

static void noteElement(GrammarWriter* w, StructureElement* element)
{
    if (element == nullptr)
        return;
    const void* target = GrammarWriterElementTarget(element);
    w->referenced.insert(target);
    w->namedById.insert(target);
}

static void noteStructure(GrammarWriter* w, Structure* structure)
{
    if (structure == nullptr)
        return;
    w->referenced.insert(structure);
    if (!resolvesByName(w, structure))
        w->namedById.insert(structure);
}

static RC collectStructure(GrammarWriter* w, Structure* structure, uint32_t depth);

static RC collectElement(GrammarWriter* w, StructureElement* element, uint32_t depth)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    switch (kind) {
    case ELEMENT_STRUCTURE: {
        Structure* structure = nullptr;
        RC_TRY(StructureElementStructureQueryStructure(element, &structure));
        if (structure != nullptr)
            RC_TRY(collectStructure(w, structure, depth + 1));
        break;
    }
    case ELEMENT_OFFSET: {
        StructureElement* target = nullptr;
        RC_TRY(StructureElementOffsetQueryReferencedSize(element, &target));
        noteElement(w, target);
        RC_TRY(StructureElementOffsetQueryRelativeTo(element, &target));
        noteElement(w, target);
        Structure* structure = nullptr;
        RC_TRY(StructureElementOffsetQueryReferencedStructure(element, &structure));
        noteStructure(w, structure);
        break;
    }
    case ELEMENT_STRUCTURE_REF: {
        Structure* structure = nullptr;
        RC_TRY(StructureElementStructRefQueryStructure(element, &structure));
        noteStructure(w, structure);
        break;
    }
    default:
        break;
    }
    return RC_SUCCESS;
}

static RC collectStructure(GrammarWriter* w, Structure* structure, uint32_t depth)
{
    if (depth > WRITER_MAX_DEPTH)
        return RC_FAIL(RC_OUT_OF_RANGE);
    if (w->order.count(structure) == 0) {
        w->order.emplace(structure, static_cast<uint32_t>(w->order.size()));
        RC_TRY(w->ordered.append(structure));
    }
    StructureElement* repeat = nullptr;
    RC_TRY(StructureQueryRepeatCountElement(structure, &repeat));
    noteElement(w, repeat);
    Structure* linked = nullptr;
    RC_TRY(StructureQueryParent(structure, &linked));
    bool extends = false;
    RC_TRY(GrammarWriterWritesExtends(structure, linked, &extends));
    if (extends)
        noteStructure(w, linked);
    linked = nullptr;
    RC_TRY(StructureQueryBuildingBlock(structure, &linked));
    noteStructure(w, linked);
    int32_t count = 0;
    RC_TRY(StructureQueryElementCount(structure, &count));
    for (int32_t i = 0; i < count; ++i) {
        StructureElement* element = nullptr;
        RC_TRY(StructureQueryElementByIndex(structure, i, &element));
        RC_TRY(collectElement(w, element, depth));
    }
    return RC_SUCCESS;
}

RC GrammarWriterCollect(GrammarWriter* w)
{
    int32_t count = 0;
    RC_TRY(GrammarQueryNodeCount(w->grammar, &count));
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        RC_TRY(GrammarQueryNodeByIndex(w->grammar, i, &structure));
        TarnString* name = nullptr;
        RC_TRY(StructureQueryName(structure, &name));
        if (name != nullptr)
            w->topLevelNames[GrammarWriterUtf8Of(name)]++;
    }
    Structure* start = nullptr;
    RC_TRY(GrammarQueryStartNode(w->grammar, &start));
    noteStructure(w, start);
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        RC_TRY(GrammarQueryNodeByIndex(w->grammar, i, &structure));
        RC_TRY(collectStructure(w, structure, 1));
    }
    // A parent whose definition starts later in the file is linked once the whole file is read; a nested
    // structure takes its implicit parent late when its enclosing structure's parent comes late.
    for (uint64_t i = 0; i < w->ordered.count; ++i) {
        Structure* structure = w->ordered.data[i];
        Structure* parent = nullptr;
        RC_TRY(StructureQueryParent(structure, &parent));
        if (parent == nullptr)
            continue;
        const auto found = w->order.find(parent);
        bool late = found == w->order.end() || found->second > i;
        if (!late) {
            Structure* implicit = nullptr;
            RC_TRY(GrammarWriterImplicitParent(structure, &implicit));
            Structure* enclosing = nullptr;
            RC_TRY(StructureQueryEnclosingStructure(structure, &enclosing));
            late = parent == implicit && w->linkedLate.count(enclosing) != 0;
        }
        if (late)
            w->linkedLate.insert(structure);
    }
    return RC_SUCCESS;
}
