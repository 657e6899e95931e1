// What must hold of any grammar the reader filled, whatever the document: every parent chain ends, and after
// a successful read no two structures or elements share an id. Shared by the hostile-document tests and
// the reader's fuzz target; each check answers an empty text when it holds, else what broke.
#ifndef PLENWOOD_TESTS_GRAMMAR_READ_CHECKS_H
#define PLENWOOD_TESTS_GRAMMAR_READ_CHECKS_H

#include "c/element.h"
#include "c/elementstructure.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/twgrammar.h"

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace grammar_read {

inline std::string nameOf(Structure* structure)
{
    TarnString* name = nullptr;
    StructureQueryName(structure, &name);
    const char* text = name != nullptr ? StringGetUTF8String(name) : nullptr;
    return text != nullptr ? text : "<unnamed>";
}

// The root, every top-level structure and every nested one, each once, in walking order (borrowed).
inline std::vector<Structure*> structuresOf(Grammar* grammar)
{
    std::vector<Structure*> found;
    std::set<Structure*> seen;
    Structure* root = nullptr;
    if (GrammarQueryRootNode(grammar, &root) != RC_SUCCESS || root == nullptr)
        return found;
    found.push_back(root);
    seen.insert(root);
    for (size_t next = 0; next < found.size(); next++) {
        int32_t count = 0;
        StructureQueryElementCount(found[next], &count);
        for (int32_t i = 0; i < count; i++) {
            StructureElement* element = nullptr;
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            if (StructureQueryElementByIndex(found[next], i, &element) != RC_SUCCESS ||
                StructureElementQueryType(element, &kind) != RC_SUCCESS || kind != ELEMENT_STRUCTURE)
                continue;
            Structure* nested = nullptr;
            StructureElementStructureQueryStructure(element, &nested);
            if (nested != nullptr && seen.insert(nested).second)
                found.push_back(nested);
        }
    }
    return found;
}

// A structure whose chain of parents comes back to a structure already passed. Linear in the structures,
// so that long chains stay cheap: each chain is walked up to a structure already known to end.
inline std::string parentLoop(Grammar* grammar)
{
    enum State { WALKING, ENDS };
    std::unordered_map<Structure*, State> states;
    for (Structure* structure : structuresOf(grammar)) {
        std::vector<Structure*> path;
        Structure* walk = structure;
        while (walk != nullptr) {
            const auto known = states.find(walk);
            if (known != states.end() && known->second == ENDS)
                break;
            if (known != states.end())
                return "the parents of '" + nameOf(structure) + "' loop at '" + nameOf(walk) + "'";
            states[walk] = WALKING;
            path.push_back(walk);
            Structure* parent = nullptr;
            StructureQueryParent(walk, &parent);
            walk = parent;
        }
        for (Structure* passed : path)
            states[passed] = ENDS;
    }
    return std::string();
}

// The most links of any parent chain (call only when no chain loops).
inline size_t longestParentChain(Grammar* grammar)
{
    std::unordered_map<Structure*, size_t> depths;
    size_t longest = 0;
    for (Structure* structure : structuresOf(grammar)) {
        std::vector<Structure*> path;
        size_t above = 0;
        for (Structure* walk = structure; walk != nullptr;) {
            const auto known = depths.find(walk);
            if (known != depths.end()) {
                above = known->second;
                break;
            }
            path.push_back(walk);
            Structure* parent = nullptr;
            StructureQueryParent(walk, &parent);
            walk = parent;
        }
        // The path's last structure is either the top of the chain (0 links) or the child of a known one.
        for (size_t i = path.size(); i-- > 0;) {
            Structure* parent = nullptr;
            StructureQueryParent(path[i], &parent);
            const size_t depth = parent == nullptr ? 0 : above + 1;
            depths[path[i]] = depth;
            above = depth;
            longest = depth > longest ? depth : longest;
        }
    }
    return longest;
}

// An id held by two records (structures, or elements of the walked structures).
inline std::string sharedId(Grammar* grammar)
{
    std::map<uint32_t, const void*> holders;
    std::string problem;
    const auto hold = [&](uint32_t id, const void* record, const std::string& what) {
        if (id == 0 || !problem.empty())
            return;
        const auto placed = holders.emplace(id, record);
        if (!placed.second && placed.first->second != record)
            problem = "id " + std::to_string(id) + " held twice (" + what + ")";
    };
    for (Structure* structure : structuresOf(grammar)) {
        uint32_t id = 0;
        StructureQueryId(structure, &id);
        hold(id, structure, "structure '" + nameOf(structure) + "'");
        int32_t count = 0;
        StructureQueryElementCount(structure, &count);
        for (int32_t i = 0; i < count; i++) {
            StructureElement* element = nullptr;
            if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS)
                continue;
            StructureElementQueryId(element, &id);
            hold(id, element, "an element of '" + nameOf(structure) + "'");
        }
    }
    return problem;
}

} // namespace grammar_read

#endif
