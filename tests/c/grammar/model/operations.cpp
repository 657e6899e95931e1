// The operations on structures and elements: making, listing, naming, parents, lengths, references and
// observers.
#include "tests/c/grammar/model/grammar_model_impl.h"

namespace grammar_model {

std::string ModelImpl::runOperation()
{
    static const uint8_t weights[OP_COUNT] = {
        7,  // create structure
        9,  // create element
        14, // add element
        7,  // add structure
        11, // delete
        6,  // rename element
        4,  // rename structure
        5,  // structure parent
        3,  // enclosing
        5,  // element parent
        7,  // element length
        3,  // structure length
        7,  // unused
        4,  // element property
        8,  // structure property
        2,  // repeat
        2,  // floating
        2,  // suspend
        3,  // resume
        6,  // structure reference
        7,  // element reference
        1,  // grammar reference
        3,  // structure observer
        4,  // element observer
        1,  // grammar callback
        2,  // start
        2,  // repeat-count element
        2,  // alignment element
        2,  // unique name
        6,  // add unused
        5,  // derive
        4,  // copy element
        3,  // copy structure
        3,  // compare
        3,  // apply parent
        6,  // take over
        5,  // grammar node
        6,  // inherited property
        6,  // set kind
        9,  // kind setter
        5,  // script
        2,  // grammar attribute
        2,  // forwarder
        1,  // juggling
    };
    uint32_t total = 0;
    for (uint8_t w : weights)
        total += w;
    uint32_t choice = choose_.below(total);
    int op = 0;
    while (choice >= weights[op])
        choice -= weights[op++];
    switch (op) {
    case OP_CREATE_STRUCTURE:
        return createStructure();
    case OP_CREATE_ELEMENT:
        return createElement();
    case OP_ADD_ELEMENT:
        return addElement();
    case OP_ADD_STRUCTURE:
        return addStructure();
    case OP_DELETE:
        return deleteElement();
    case OP_RENAME_ELEMENT:
        return renameElement();
    case OP_RENAME_STRUCTURE:
        return renameStructure(pick(liveStructures(-1, false)));
    case OP_STRUCTURE_PARENT:
        return structureParent();
    case OP_ENCLOSING:
        return enclosingStructure();
    case OP_ELEMENT_PARENT:
        return elementParent();
    case OP_ELEMENT_LENGTH:
        return elementLength();
    case OP_STRUCTURE_LENGTH:
        return structureLength();
    case OP_UNUSED:
        return elementUnused();
    case OP_ELEMENT_PROPERTY:
        return elementProperty();
    case OP_STRUCTURE_PROPERTY:
        return structureProperty();
    case OP_REPEAT:
        return structureRepeat();
    case OP_FLOATING:
        return floatingStructure();
    case OP_SUSPEND:
        return suspend();
    case OP_RESUME:
        return resume();
    case OP_STRUCTURE_REFERENCE:
        return structureReference();
    case OP_ELEMENT_REFERENCE:
        return elementReference();
    case OP_GRAMMAR_REFERENCE:
        return grammarReference();
    case OP_STRUCTURE_OBSERVER:
        return structureObserver();
    case OP_ELEMENT_OBSERVER:
        return elementObserver();
    case OP_GRAMMAR_CALLBACK:
        return grammarCallback();
    case OP_START:
        return startStructure();
    case OP_REPEAT_COUNT_ELEMENT:
        return repeatCountElement();
    case OP_ALIGNMENT_ELEMENT:
        return alignmentElement();
    case OP_UNIQUE_NAME:
        return uniqueName();
    case OP_ADD_UNUSED:
        return addUnused();
    case OP_DERIVE:
        return deriveElement();
    case OP_COPY_ELEMENT:
        return copyElement();
    case OP_COPY_STRUCTURE:
        return copyStructure();
    case OP_COMPARE:
        return compare();
    case OP_APPLY_PARENT:
        return applyParent();
    case OP_TAKE_OVER:
        return takeOver();
    case OP_GRAMMAR_NODE:
        return grammarNode();
    case OP_INHERITED_PROPERTY:
        return inheritedProperty();
    case OP_SET_KIND:
        return setKind();
    case OP_KIND_SETTER:
        return kindSetter();
    case OP_SCRIPT:
        return scriptOperation();
    case OP_GRAMMAR_ATTRIBUTE:
        return grammarAttribute();
    case OP_FORWARDER:
        return forwarder();
    default:
        return juggling();
    }
}

// Common end of a call: the code against the expected ones, then the notifications. A refusal sends
// nothing; a veto at the first before-call changes nothing (the model is left as it was); a veto later
// leaves what was done, which the model reads back.
std::string ModelImpl::settleCall(const char* name, RC rc, const std::vector<RC>& expected, bool refusal,
                                  bool silent)
{
    operation_ = name;
    note("rc " + std::to_string(rc) + ", " + std::to_string(events_.size()) + " notifications" +
         (vetoed() ? ", vetoed at call " + std::to_string(vetoedCall_) : ""));
    if (vetoed()) {
        const std::string found = checkEvents(rc, false);
        if (!found.empty())
            return found;
        if (!vetoedFirst())
            resync();
        return std::string();
    }
    if (std::find(expected.begin(), expected.end(), rc) == expected.end()) {
        std::ostringstream out;
        out << "answered " << rc << ", expected";
        for (RC code : expected)
            out << " " << code;
        return out.str();
    }
    return checkEvents(rc, silent || (refusal && rc != RC_SUCCESS));
}

// A filler's name as the test last gave it, to see that the filler stays whole.
void ModelImpl::noteFillerName(StructureElement* e)
{
    if (fillerNames_.count(e) == 0)
        return;
    std::string name;
    const bool named = nameOf(e, &name);
    fillerNames_[e] = {named, name};
}

std::string ModelImpl::unchangedNames(const std::map<const void*, std::pair<bool, std::string>>& before)
{
    if (nameSnapshot() != before)
        return "names changed by a call that changed nothing";
    return std::string();
}

std::string ModelImpl::createStructure()
{
    std::vector<int> grammars;
    for (int g = 0; g < 2; g++)
        if (aliveGrammar(g) && liveStructures(g).size() < 14)
            grammars.push_back(g);
    if (grammars.empty())
        return std::string();
    const int g = pick(grammars);
    Structure* s = nullptr;
    const RC rc = StructureCreate(&s, grammars_[g].grammar, "model");
    if (rc != RC_SUCCESS)
        return "StructureCreate answered " + std::to_string(rc);
    track(s, g);
    structures_[s].handles = 1;
    note(label(s) + " in grammar " + std::to_string(g));
    // Every structure is observed, so that an operation's first before-call is always seen.
    StructureSetCallbackData(s, nullptr, nullptr, onStructureChange);
    return settleCall("create structure", rc, {RC_SUCCESS}, false, true);
}

std::string ModelImpl::createElement()
{
    if (usableElements([](StructureElement*, const ElemState& e) { return e.holder == nullptr; }).size() > 16)
        return std::string();
    const STRUCTURE_ELEMENT_TYPE kind = pickKind();
    const bool structureKind = kind == ELEMENT_STRUCTURE;
    bool none = false;
    const std::string name = pickName(nullptr, &none);
    Text text(none ? nullptr : &name);
    StructureElement* e = nullptr;
    const bool internal = choose_.chance(5);
    const bool defaults = choose_.chance(70);
    const RC rc = internal ? StructureElementCreateInternal(&e, kind, text.get(), defaults)
                           : StructureElementCreate(&e, kind, text.get(), defaults);
    operation_ = "create element";
    if (rc != RC_SUCCESS)
        return "element creation answered " + std::to_string(rc);
    track(e, kind);
    note(label(e) + (internal ? " internal " : " ") + kindName(kind) + (defaults ? " with defaults" : "") +
         " '" + name.substr(0, 20) + "'");
    if (internal)
        elements_[e].internal = 1;
    else
        elements_[e].handles = 1;
    elements_[e].handled = !internal;
    std::string found = kindDefaultsHold(e, kind, defaults);
    if (!found.empty())
        return found;
    // A custom element mostly comes with a script, which the grammar takes when it is listed.
    if (kind == ELEMENT_CUSTOM && !internal && choose_.chance(60)) {
        Script* script = pickScript(true);
        note("with " + scriptLabel(script));
        const RC set = StructureElementCustomSetScript(e, script);
        if (set != RC_SUCCESS)
            return fail("a new custom element refused a script: " + std::to_string(set));
    }
    if (!internal && choose_.chance(50)) {
        StructureElementSetCallbackData(e, elementToken(e), releaseElementToken, onElementChange);
        elements_[e].token = true;
        elements_[e].observed = true;
    }
    settle();
    std::string name2;
    const bool named = nameOf(e, &name2);
    if (structureKind ? named : (named != !none || name2 != name))
        return fail("a new element does not bear the name it was made with");
    return settleCall("create element", rc, {RC_SUCCESS}, false, true);
}

// Appends or inserts a free element (binary, or a structure element of no structure).
std::string ModelImpl::addElement()
{
    StructureElement* e = pick(usableElements([](StructureElement*, const ElemState& state) {
        return state.holder == nullptr && state.standsFor == nullptr;
    }));
    Structure* t = pick(liveStructures());
    if (e == nullptr || t == nullptr || structures_[t].list.size() >= 20)
        return std::string();
    return addTo(t, e);
}

// Appends or inserts an unused element of a small fixed length, as a grammar's padding: what removals
// merge into.
std::string ModelImpl::addUnused()
{
    Structure* t = pick(liveStructures());
    if (t == nullptr || structures_[t].list.size() >= 20)
        return std::string();
    bool none = false;
    const std::string name = choose_.chance(50) ? std::string("unused") : pickName(t, &none);
    Text text(none ? nullptr : &name);
    StructureElement* e = nullptr;
    RC rc = StructureElementCreate(&e, ELEMENT_BINARY, text.get(), false);
    if (rc != RC_SUCCESS)
        return "element creation answered " + std::to_string(rc);
    track(e, ELEMENT_BINARY);
    elements_[e].handles = 1;
    elements_[e].handled = true;
    note(label(e) + " unused");
    const int64_t length = choose_.chance(90) ? 1 + choose_.below(24) : pick(lengthValues());
    rc = StructureElementSetLength(e, length, nullptr, static_cast<LENGTH_UNIT>(choose_.below(2)));
    if (rc == RC_SUCCESS)
        rc = StructureElementSetUnused(e, true);
    if (rc != RC_SUCCESS)
        return "setting up an unused element answered " + std::to_string(rc);
    elements_[e].unused = true;
    const std::string found = addTo(t, e);
    if (!found.empty() || choose_.chance(30))
        return found;
    // Mostly the list's handle is the only one left, as after reading a grammar.
    elements_[e].handles--;
    const RC released = StructureElementDestroy(e);
    return released == RC_SUCCESS ? std::string() : "release answered " + std::to_string(released);
}

// Appends or inserts a structure's own element.
std::string ModelImpl::addStructure()
{
    Structure* s = pick(liveStructures(-1, false));
    if (s == nullptr)
        return std::string();
    StructState& state = structures_[s];
    if (state.own != nullptr && elements_[state.own].holder != nullptr)
        return std::string();
    // The target: mostly of the same grammar, now and then the structure itself or one it encloses.
    std::vector<Structure*> candidates = liveStructures(state.grammar);
    Structure* t = pick(candidates);
    if (choose_.chance(10))
        t = s;
    if (t == nullptr || structures_[t].list.size() >= 20)
        return std::string();
    StructureElement* own = nullptr;
    const RC rc = StructureQueryOwnElement(s, &own);
    operation_ = "own element";
    if (rc != RC_SUCCESS || own == nullptr)
        return "StructureQueryOwnElement answered " + std::to_string(rc);
    if (state.own == nullptr) {
        track(own, ELEMENT_STRUCTURE);
        note(label(own) + " stands for " + label(s));
        elements_[own].standsFor = s;
        state.own = own;
    } else if (own != state.own) {
        return fail("a second own element");
    }
    const std::string found = checkEvents(rc, true);
    if (!found.empty())
        return found;
    beginOperation();
    return addTo(t, own);
}

// Appends or inserts the element into the structure's list, through the grammar's node operations when
// a grammar is given (t is then its root structure). An element listed elsewhere is refused; the grammar
// may have announced the attempt, as long as every announcement has its end.
std::string ModelImpl::addTo(Structure* t, StructureElement* e, Grammar* grammar)
{
    StructState& target = structures_[t];
    ElemState& element = elements_[e];
    const int32_t count = static_cast<int32_t>(target.list.size());
    const bool append = choose_.chance(50);
    const int32_t index = append ? count : pickIndex(count, true);
    const bool badIndex = index < 0 || index > count;
    const bool cycle = element.standsFor != nullptr && structureChainHas(t, element.standsFor, true);
    const bool listed = element.holder != nullptr;
    std::string name;
    const bool named = nameOf(e, &name);
    // A structure element without a structure bears its parent element's name and is listed under none.
    const bool listedUnnamed = element.kind == ELEMENT_STRUCTURE && element.standsFor == nullptr;
    const std::string expectedName =
        named && !listedUnnamed && taken(t, name) ? predictUnique(t, name, false) : name;
    // A structure's unique name may be refused for its heirs: after the list change was announced, which
    // then ends as announced.
    const bool renameRefused = !badIndex && !cycle && !listed && uniqueNameRefused(t, e, expectedName);
    // A custom element's own script becomes one of its grammar's, unless the grammar holds it already;
    // a type without a list of its own fails the listing once it was announced, and leaves all as it was.
    Script* shared =
        element.kind == ELEMENT_CUSTOM ? StructureElementQueryKindData(e)->custom.script : nullptr;
    const GrammarState& owner = grammars_[target.grammar];
    bool shareRefused = false;
    bool shareAdds = false;
    int32_t scriptsBefore = 0;
    if (owner.alive)
        GrammarQueryScriptCount(owner.grammar, &scriptsBefore);
    if (shared != nullptr && !badIndex && !cycle && !listed && !renameRefused) {
        SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
        ScriptQueryType(shared, &type);
        uint32_t id = 0;
        ScriptQueryId(shared, &id);
        Script* known = nullptr;
        if (owner.alive && id != 0)
            GrammarQueryScriptById(owner.grammar, id, &known);
        // Another script bearing its id is not it: the grammar takes this one too, with an id of its own,
        // which the grammar the script told before hears of in the middle of the listing. The model does
        // not follow that third grammar's notifications (the unit tests do): such a listing is left out.
        if (known != nullptr && known != shared)
            return std::string();
        const bool held = known == shared;
        shareRefused = owner.alive && !held && !listedScriptType(type);
        shareAdds = !shareRefused && owner.alive && !held;
        note(scriptLabel(shared) + " of type " + std::to_string(type) + " id " + std::to_string(id) +
             (owner.alive ? "" : " (grammar released)") + (held ? " (held)" : "") +
             (shareAdds ? ", shared" : ""));
    }
    uint32_t idBefore = 0;
    StructureElementQueryId(e, &idBefore);
    const auto names = nameSnapshot();
    int32_t at = -1;
    note(label(e) + " '" + name.substr(0, 20) + "' into " + label(t) + " at " + std::to_string(index) +
         (grammar != nullptr ? " as a grammar node" : "") + (listed ? " (listed)" : ""));
    RC rc = RC_SUCCESS;
    if (grammar != nullptr)
        rc = append ? GrammarAddNode(grammar, element.standsFor)
                    : GrammarInsertNodeAtIndex(grammar, element.standsFor, index);
    else
        rc = append ? StructureAppendElement(t, e, &at) : StructureInsertElementAtIndex(t, e, index);
    std::vector<RC> expected = {RC_SUCCESS};
    if (badIndex && cycle)
        expected = {RC_OUT_OF_RANGE, RC_INVALID_PARAMETER};
    else if (badIndex)
        expected = {RC_OUT_OF_RANGE};
    else if (cycle)
        expected = {RC_INVALID_PARAMETER};
    else if (listed)
        expected = {RC_INVALID_CONTEXT};
    if (renameRefused)
        expected = {RC_INVALID_CONTEXT};
    if (shareRefused)
        expected = {RC_INVALID_PARAMETER};
    const char* operation =
        grammar != nullptr ? (append ? "add node" : "insert node") : (append ? "append" : "insert");
    std::string found = settleCall(operation, rc, expected,
                                   (grammar == nullptr && !renameRefused && !shareRefused) || badIndex);
    if (!found.empty() || vetoed())
        return found;
    int32_t scriptsAfter = 0;
    if (owner.alive)
        GrammarQueryScriptCount(owner.grammar, &scriptsAfter);
    if (scriptsAfter != scriptsBefore + (rc == RC_SUCCESS && shareAdds ? 1 : 0))
        return fail("the grammar counts " + std::to_string(scriptsAfter) + " scripts, " +
                    std::to_string(scriptsBefore) + " before");
    if (rc != RC_SUCCESS)
        return unchangedNames(names);
    if (shareAdds && scripts_.count(shared) != 0)
        scripts_[shared].context = target.grammar;
    found = checkFirstGrammarChange(GRAMMAR_CHANGE_ELEMENTS, GRAMMAR_SCOPE_MAPPING);
    if (!found.empty())
        return found;
    if (grammar == nullptr && append && at != count)
        return fail("append reported index " + std::to_string(at) + " of " + std::to_string(count));
    target.list.insert(target.list.begin() + index, e);
    element.holder = t;
    element.handled = true;
    if (idBefore == 0)
        element.idGrammar = target.grammar;
    if (element.standsFor != nullptr) {
        structures_[element.standsFor].enclosing = t;
        enclosedByEnded_.erase(element.standsFor);
        // A listed structure keeps the name it is listed under as its own.
        if (named)
            structures_[element.standsFor].ownNamed = true;
    }
    std::string now;
    const bool stillNamed = nameOf(e, &now);
    if (stillNamed != named || now != expectedName)
        return fail("took the name '" + now.substr(0, 60) + "' (" + std::to_string(now.size()) +
                    " bytes), expected '" + expectedName.substr(0, 60) + "' (" +
                    std::to_string(expectedName.size()) + " bytes)");
    if (!validUtf8(now))
        return fail("a generated name is not UTF-8");
    noteFillerName(e);
    return std::string();
}

// Whether listing a structure's element under a unique name is refused: the structure takes the name,
// and its nameless heirs move to it along with it, which none of them may where it is listed; one listed
// in the same list would bear it next to the structure.
bool ModelImpl::uniqueNameRefused(Structure* t, StructureElement* e, const std::string& unique)
{
    Structure* s = elements_[e].standsFor;
    std::string name;
    if (s == nullptr || !nameOf(e, &name) || unique == name)
        return false;
    if (heirsClash(s, true, name, unique))
        return true;
    const std::vector<Structure*> heirs = namelessHeirs(s);
    return std::any_of(heirs.begin(), heirs.end(), [&](Structure* heir) { return listedIn(heir) == t; });
}

// Deletes at an index of the list, through the grammar's node operation when a grammar is given (t is
// then its root structure).
std::string ModelImpl::deleteAt(Structure* t, Grammar* grammar)
{
    if (t == nullptr)
        return std::string();
    StructState& target = structures_[t];
    const int32_t count = static_cast<int32_t>(target.list.size());
    const int32_t index = pickIndex(count, false);
    const bool badIndex = index < 0 || index >= count;

    // What merging should do, from the lengths and flags as they are now.
    struct Merge {
        StructureElement* grows = nullptr; // the neighbour whose length changes
        int64_t value = 0;
        LENGTH_UNIT unit = LENGTH_BYTE;
        StructureElement* alsoRemoved = nullptr;
    } merge;
    if (!badIndex) {
        StructureElement* e = target.list[index];
        StructureElement* p = index > 0 ? target.list[index - 1] : nullptr;
        StructureElement* n = index + 1 < count ? target.list[index + 1] : nullptr;
        // A fixed length: set, without text, not "remaining" nor another negative marker.
        auto fixed = [this](StructureElement* x, LengthRead* read) {
            *read = lengthOf(x, true);
            return read->set && !read->text && read->value >= 0;
        };
        // A free neighbour: unused, of a kind with a length of its own to grow, and fixed.
        auto isFree = [&](StructureElement* x, LengthRead* read) {
            return x != nullptr && StructureElementQueryOwnLengthData(x) != nullptr && unusedOf(x) &&
                   fixed(x, read);
        };
        LengthRead l, pl, nl;
        if (fixed(e, &l)) {
            const bool pf = isFree(p, &pl);
            const bool nf = isFree(n, &nl);
            LengthRead sum;
            if (pf && n == nullptr) {
                merge.alsoRemoved = p; // no unused element stays at the end
            } else if (pf && nf) {
                if (addLengths(pl, l, &sum) && addLengths(sum, nl, &sum)) {
                    merge.grows = p;
                    merge.alsoRemoved = n;
                }
            } else if (pf) {
                if (addLengths(pl, l, &sum))
                    merge.grows = p;
            } else if (nf) {
                if (addLengths(l, nl, &sum))
                    merge.grows = n;
            }
            merge.value = sum.value;
            merge.unit = sum.unit;
        }
    }
    note(label(t) + " index " + std::to_string(index) + (grammar != nullptr ? " as a grammar node" : ""));
    const RC rc = grammar != nullptr ? GrammarDeleteNodeAtIndex(grammar, index)
                                     : StructureDeleteElementAtIndex(t, index);
    return changeAccepted(
        grammar != nullptr ? "delete node" : "delete", rc, {badIndex ? RC_OUT_OF_RANGE : RC_SUCCESS}, true,
        GRAMMAR_CHANGE_ELEMENTS, GRAMMAR_SCOPE_MAPPING, [&] {
            takeOut(t, target.list[index]);
            if (merge.alsoRemoved != nullptr)
                takeOut(t, merge.alsoRemoved);
            if (merge.grows == nullptr)
                return std::string();
            const LengthRead own = lengthOf(merge.grows, false);
            if (!own.set || own.text || own.value != merge.value || own.unit != merge.unit)
                return fail("merged length " + std::to_string(own.value) +
                            (own.unit == LENGTH_BIT ? " bits" : " bytes") + ", expected " +
                            std::to_string(merge.value) + (merge.unit == LENGTH_BIT ? " bits" : " bytes"));
            return std::string();
        });
}

// Lengths added in a common unit: bits when they differ. False when the sum does not fit.
bool ModelImpl::addLengths(const LengthRead& a, const LengthRead& b, LengthRead* sum)
{
    int64_t x = a.value;
    int64_t y = b.value;
    LENGTH_UNIT unit = a.unit;
    if (a.unit != b.unit) {
        if ((a.unit == LENGTH_BYTE && __builtin_mul_overflow(x, int64_t(8), &x)) ||
            (b.unit == LENGTH_BYTE && __builtin_mul_overflow(y, int64_t(8), &y)))
            return false;
        unit = LENGTH_BIT;
    }
    int64_t total = 0;
    if (__builtin_add_overflow(x, y, &total))
        return false;
    sum->value = total;
    sum->unit = unit;
    return true;
}

// An element leaves a list; a structure's element takes its structure out of the one it was in.
void ModelImpl::takeOut(Structure* t, StructureElement* e)
{
    StructState& target = structures_[t];
    target.list.erase(std::find(target.list.begin(), target.list.end(), e));
    ElemState& element = elements_[e];
    element.holder = nullptr;
    if (element.standsFor != nullptr && structures_[element.standsFor].enclosing == t) {
        structures_[element.standsFor].enclosing = nullptr;
        enclosedByEnded_.erase(element.standsFor);
    }
}

std::string ModelImpl::renameElement()
{
    StructureElement* e = pick(allUsableElements());
    if (e == nullptr)
        return std::string();
    ElemState& state = elements_[e];
    if (state.standsFor != nullptr)
        return renameStructure(state.standsFor, e);
    Structure* enclosing = nullptr;
    StructureElementQueryEnclosingStructure(e, &enclosing);
    bool none = false;
    const std::string name = pickName(state.holder != nullptr ? state.holder : enclosing, &none);
    std::string old;
    nameOf(e, &old);
    StructureElement* holderOfName = nullptr;
    const bool clash = !none && live(enclosing) && lookup(enclosing, &name, &holderOfName);
    std::vector<RC> expected = {RC_SUCCESS};
    if (state.kind == ELEMENT_STRUCTURE)
        expected = {RC_SUCCESS, RC_INVALID_PARAMETER, RC_INVALID_CONTEXT}; // no structure, no name
    else if (clash && (holderOfName == e || state.holder == nullptr))
        expected = {RC_SUCCESS, RC_INVALID_CONTEXT};
    else if (clash)
        expected = {RC_INVALID_CONTEXT};
    const auto names = nameSnapshot();
    Text text(none ? nullptr : &name);
    note(label(e) + " to '" + name.substr(0, 20) + "'" + (none ? " (none)" : ""));
    const RC rc = StructureElementSetName(e, text.get());
    std::string found = settleCall("rename element", rc, expected, clash && holderOfName != e);
    if (!found.empty() || vetoed())
        return found;
    if (rc != RC_SUCCESS)
        return unchangedNames(names);
    if (state.kind == ELEMENT_STRUCTURE)
        return std::string();
    found = checkFirstGrammarChange(GRAMMAR_CHANGE_TEXT, GRAMMAR_SCOPE_TEXT);
    if (!found.empty())
        return found;
    std::string now;
    const bool named = nameOf(e, &now);
    if (named == none || now != name)
        return fail("renamed to '" + now.substr(0, 40) + "', asked for '" + name.substr(0, 40) + "'");
    noteFillerName(e);
    return std::string();
}

// Renames a structure, directly or through its own element.
std::string ModelImpl::renameStructure(Structure* s, StructureElement* through)
{
    if (s == nullptr)
        return std::string();
    StructState& state = structures_[s];
    bool none = false;
    const std::string name = pickName(state.enclosing, &none);
    TarnString* current = nullptr;
    StructureQueryName(s, &current);
    // The same own name again, or the parent's name taken as own, changes nothing the index holds.
    bool inheritedNow = false;
    const std::string parentName = inheritedName(s, &inheritedNow);
    const bool unchanged = state.ownNamed ? !none && current != nullptr && textOf(current) == name
                                          : none || (inheritedNow && name == parentName);
    // Without a name of its own the structure is known by its parent's.
    const bool resultingNamed = !none || inheritedNow;
    const std::string resulting = none ? parentName : name;
    // The structures bearing its name for want of their own move along, where they are listed too.
    const bool clash =
        !unchanged && resultingNamed &&
        (nameClashes(s, resulting) || heirsClash(s, current != nullptr, textOf(current), resulting));
    const std::vector<RC> expected = {clash ? RC_INVALID_CONTEXT : RC_SUCCESS};
    const auto names = nameSnapshot();
    Text text(none ? nullptr : &name);
    note(label(s) + " to '" + name.substr(0, 20) + "'" + (none ? " (none)" : ""));
    const RC rc =
        through != nullptr ? StructureElementSetName(through, text.get()) : StructureSetName(s, text.get());
    std::string found = settleCall("rename structure", rc, expected, clash);
    if (!found.empty() || vetoed())
        return found;
    if (rc != RC_SUCCESS)
        return unchangedNames(names);
    found = checkFirstGrammarChange(GRAMMAR_CHANGE_STRUCTURE_NAME, GRAMMAR_SCOPE_TEXT | GRAMMAR_SCOPE_NAME);
    if (!found.empty())
        return found;
    state.ownNamed = !none;
    if (!none) {
        TarnString* now = nullptr;
        StructureQueryName(s, &now);
        if (now == nullptr || textOf(now) != name)
            return fail("the structure answers '" + textOf(now).substr(0, 40) + "' after a rename to '" +
                        name.substr(0, 40) + "'");
    }
    return std::string();
}

// The name a structure would inherit from its parent, and whether there is one.
std::string ModelImpl::inheritedName(Structure* s, bool* present)
{
    TarnString* name = nullptr;
    Structure* parent = structures_[s].parent;
    if (parent != nullptr)
        StructureQueryName(parent, &name);
    *present = name != nullptr;
    return textOf(name);
}

// Whether another element of the structure's enclosing structure bears the name.
bool ModelImpl::nameClashes(Structure* s, const std::string& name)
{
    const StructState& state = structures_[s];
    StructureElement* holder = nullptr;
    return live(state.enclosing) && lookup(state.enclosing, &name, &holder) &&
           (state.own == nullptr || holder != state.own);
}

// The structures that bear this one's name for want of their own: those extending it without a name of
// their own, and those extending them in turn.
std::vector<Structure*> ModelImpl::namelessHeirs(Structure* s) const
{
    std::vector<Structure*> heirs;
    std::set<Structure*> seen = {s};
    for (size_t k = 0; k <= heirs.size(); k++) {
        Structure* from = k == 0 ? s : heirs[k - 1];
        for (const auto& other : structures_)
            if (!other.second.torn && !other.second.ownNamed && other.second.parent == from &&
                seen.insert(other.first).second)
                heirs.push_back(other.first);
    }
    return heirs;
}

// The structure whose list holds the structure's own element (where it is defined); none otherwise.
Structure* ModelImpl::listedIn(Structure* s) const
{
    const StructState& state = structures_.at(s);
    if (state.own == nullptr || state.enclosing == nullptr)
        return nullptr;
    auto own = elements_.find(state.own);
    return own != elements_.end() && own->second.holder == state.enclosing ? state.enclosing : nullptr;
}

// Whether the structure's name changing to the new one is refused for its nameless heirs: one is listed
// where another element bears the new name, or two of them (or the structure and one of them) are listed
// in one structure, where both would bear it.
bool ModelImpl::heirsClash(Structure* s, bool oldNamed, const std::string& oldName,
                           const std::string& newName)
{
    if (oldNamed && oldName == newName)
        return false;
    std::set<Structure*> claimed;
    if (Structure* list = listedIn(s))
        claimed.insert(list);
    for (Structure* heir : namelessHeirs(s)) {
        Structure* list = listedIn(heir);
        if (list == nullptr || !live(list))
            continue;
        StructureElement* holder = nullptr;
        if ((lookup(list, &newName, &holder) && holder != structures_[heir].own) ||
            !claimed.insert(list).second)
            return true;
    }
    return false;
}

// What giving the structure this parent answers: a loop is refused, and so is a parent whose name the
// structure, or a nameless heir of it, would bear where another element bears it already.
RC ModelImpl::parentChange(Structure* s, Structure* parent)
{
    const StructState& state = structures_[s];
    if (parent == s)
        return RC_INVALID_PARAMETER;
    if (parent == state.parent)
        return RC_SUCCESS;
    if (parent != nullptr && structureChainHas(parent, s, false))
        return RC_INVALID_PARAMETER;
    if (!state.ownNamed && parent != nullptr) {
        TarnString* name = nullptr;
        TarnString* current = nullptr;
        StructureQueryName(parent, &name);
        StructureQueryName(s, &current);
        if (name != nullptr && (nameClashes(s, textOf(name)) ||
                                heirsClash(s, current != nullptr, textOf(current), textOf(name))))
            return RC_INVALID_CONTEXT;
    }
    return RC_SUCCESS;
}

// A new parent: a structure listed where it is defined, and without a name of its own, takes the
// parent's name as its own, the name it stays listed under. (Asked of the structure: the parent may
// have ended within the change since, and lost its name.)
void ModelImpl::parentTaken(Structure* s, Structure* parent)
{
    StructState& state = structures_[s];
    if (state.parent == parent)
        return; // the same parent again changes nothing
    state.parent = parent;
    TarnString* name = nullptr;
    if (parent != nullptr)
        StructureQueryName(s, &name);
    const bool listed =
        state.own != nullptr && state.enclosing != nullptr && elements_[state.own].holder == state.enclosing;
    if (!state.ownNamed && listed && name != nullptr)
        state.ownNamed = true;
}

std::string ModelImpl::structureParent()
{
    Structure* s = pick(liveStructures(-1, false));
    if (s == nullptr)
        return std::string();
    StructState& state = structures_[s];
    Structure* parent = nullptr;
    const uint32_t choice = choose_.below(10);
    if (choice == 0) {
        parent = s;
    } else if (choice <= 2) {
        // One that already extends this one, directly or further down.
        std::vector<Structure*> below;
        for (Structure* other : liveStructures(state.grammar))
            if (other != s && structureChainHas(other, s, false))
                below.push_back(other);
        parent = pick(below);
    } else if (choice <= 8) {
        parent = pick(liveStructures(state.grammar));
    }
    const RC expected = parentChange(s, parent);
    const bool rederive = choose_.chance(50) && roomFor(treeSize(parent));
    Rederive r;
    const bool follows = rederive && expected == RC_SUCCESS && parent != state.parent;
    if (follows)
        r = beforeRederive(s, parent);
    note(label(s) + " parent " + label(parent) + (rederive ? " re-deriving" : ""));
    const RC rc = StructureSetParent(s, parent, rederive);
    return parentChanged("structure parent", rc, expected, follows ? &r : nullptr,
                         [&] { parentTaken(s, parent); });
}

std::string ModelImpl::enclosingStructure()
{
    Structure* s = pick(liveStructures(-1, false));
    if (s == nullptr)
        return std::string();
    StructState& state = structures_[s];
    const bool listed = state.own != nullptr && elements_[state.own].holder != nullptr;
    Structure* enclosing = nullptr;
    const uint32_t choice = choose_.below(10);
    if (choice == 0) {
        enclosing = s;
    } else if (choice <= 3) {
        std::vector<Structure*> inside;
        for (Structure* other : liveStructures(state.grammar))
            if (other != s && structureChainHas(other, s, true))
                inside.push_back(other);
        enclosing = pick(inside);
    } else if (listed) {
        // A structure whose element sits in a list stays where the list is.
        enclosing = elements_[state.own].holder;
    } else if (choice <= 8) {
        enclosing = pick(liveStructures(state.grammar));
    }
    if (listed && enclosing == nullptr)
        return std::string();
    const bool refused = enclosing != nullptr && structureChainHas(enclosing, s, true);
    note(label(s) + " enclosing " + label(enclosing));
    const RC rc = StructureSetEnclosingStructure(s, enclosing);
    std::string found =
        settleCall("enclosing", rc, {refused ? RC_INVALID_PARAMETER : RC_SUCCESS}, true, true);
    if (!found.empty() || rc != RC_SUCCESS)
        return found;
    state.enclosing = enclosing;
    enclosedByEnded_.erase(s);
    return std::string();
}

std::string ModelImpl::elementParent()
{
    StructureElement* e = pick(usableElements([](StructureElement*, const ElemState& state) {
        return state.kind == ELEMENT_BINARY || state.standsFor != nullptr;
    }));
    if (e == nullptr)
        return std::string();
    ElemState& state = elements_[e];
    const bool ownKind = state.standsFor != nullptr;
    auto sameKind = [ownKind](StructureElement*, const ElemState& other) {
        return ownKind ? other.standsFor != nullptr : other.kind == ELEMENT_BINARY;
    };
    StructureElement* parent = nullptr;
    const uint32_t choice = choose_.below(10);
    if (choice == 0) {
        parent = e;
    } else if (choice <= 2) {
        std::vector<StructureElement*> below;
        for (StructureElement* other : usableElements(sameKind))
            if (other != e && elementChainHas(other, e))
                below.push_back(other);
        parent = pick(below);
    } else if (choice <= 8) {
        parent = pick(usableElements(sameKind));
    }
    Structure* parentStructure = parent != nullptr && ownKind ? elements_[parent].standsFor : nullptr;
    if (ownKind && parentStructure != nullptr &&
        structures_[parentStructure].grammar != structures_[state.standsFor].grammar)
        return std::string();
    RC expected = RC_SUCCESS;
    if (parent != nullptr && elementChainHas(parent, e))
        expected = RC_INVALID_PARAMETER;
    else if (ownKind)
        expected = parentChange(state.standsFor, parentStructure);
    const bool rederive = choose_.chance(50) && roomFor(treeSize(parentStructure));
    Rederive r;
    const bool follows = rederive && ownKind && expected == RC_SUCCESS &&
                         parentStructure != structures_[state.standsFor].parent;
    if (follows)
        r = beforeRederive(state.standsFor, parentStructure);
    if (follows && !heldBeyond(parent, r))
        return std::string();
    note(label(e) + " parent " + label(parent) + (rederive ? " re-deriving" : ""));
    if (ownKind)
        note("(" + label(state.standsFor) + " parent " + label(parentStructure) + ")");
    const RC rc = StructureElementSetParent(e, parent, rederive);
    return parentChanged("element parent", rc, expected, follows ? &r : nullptr, [&] {
        setParent(e, parent);
        if (ownKind)
            parentTaken(state.standsFor, parentStructure);
    });
}

// A text that does not evaluate, or a unit that does not exist, is refused before anything is sent.
std::string ModelImpl::refusedQuietly(RC rc)
{
    if (vetoed())
        return fail("a refused value was announced");
    if (rc == RC_SUCCESS)
        return fail("a text that does not evaluate, or a unit that does not exist, was taken");
    return checkEvents(rc, true);
}

std::string ModelImpl::elementLength()
{
    StructureElement* e = choose_.chance(65)
                              ? pickBinary(true)
                              : pick(usableElements([](StructureElement*, const ElemState& state) {
                                    return state.standsFor == nullptr;
                                }));
    if (e == nullptr)
        return std::string();
    const LengthText& text = choose_.chance(50) ? lengthTexts()[0] : pick(lengthTexts());
    const int64_t value = pickLength();
    const LENGTH_UNIT unit = static_cast<LENGTH_UNIT>(choose_.chance(3) ? 7 : choose_.below(3));
    const LengthRead before = lengthOf(e, false);
    std::string textString = text.text != nullptr ? text.text : "";
    Text engineText(text.text != nullptr ? &textString : nullptr);
    note(label(e) + " " + std::to_string(value) + " '" + textString + "' unit " + std::to_string(unit));
    const RC rc = StructureElementSetLength(e, value, engineText.get(), unit);
    operation_ = "element length";
    // A structure element without a structure has no length to set, nor have scripts, grammar references
    // and structure references without a structure (one with a structure sets its structure's).
    const bool noLength = StructureElementQueryOwnLengthData(e) == nullptr;
    const bool refused =
        !noLength && (unit > LENGTH_UNSPECIFIED || text.kind == TEXT_BAD || text.kind == TEXT_FAILING);
    std::string found;
    if (refused)
        found = refusedQuietly(rc);
    else if (noLength && unit > LENGTH_UNSPECIFIED)
        found = settleCall("element length", rc, {RC_SUCCESS, RC_INVALID_PARAMETER}, false, true);
    else
        found = settleCall("element length", rc, {RC_SUCCESS}, false, noLength);
    if (!found.empty() || vetoed())
        return found;
    const LengthRead after = lengthOf(e, false);
    if (refused || noLength) {
        if (after.set != before.set || after.value != before.value || after.unit != before.unit ||
            after.text != before.text)
            return fail("a refused length changed the element");
        return std::string();
    }
    const std::string first = checkFirstGrammarChange(GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING);
    if (!first.empty())
        return first;
    const LENGTH_UNIT unitNow = unit == LENGTH_UNSPECIFIED ? before.unit : unit;
    const bool keepsText = text.kind == TEXT_VARIABLE;
    int64_t expectedValue = text.kind == TEXT_CONSTANT ? text.value : keepsText ? 0 : value;
    // A length of 0 is everything that remains; a custom element's script gets that from a text of 0.
    const bool customText = elements_[e].kind == ELEMENT_CUSTOM && text.kind == TEXT_CONSTANT;
    if (!keepsText && expectedValue == 0 && !customText)
        expectedValue = -1;
    if (!after.set || after.text != keepsText || after.value != expectedValue || after.unit != unitNow)
        return fail("element length " + std::to_string(after.value) + (after.text ? " with text" : "") +
                    " unit " + std::to_string(after.unit) + ", expected " + std::to_string(expectedValue) +
                    (keepsText ? " with text" : "") + " unit " + std::to_string(unitNow));
    return std::string();
}

std::string ModelImpl::structureLength()
{
    Structure* s = pick(liveStructures());
    if (s == nullptr)
        return std::string();
    const LengthText& text = pick(lengthTexts());
    const int64_t value = pick(lengthValues());
    const LENGTH_UNIT unit = static_cast<LENGTH_UNIT>(choose_.below(3));
    std::string textString = text.text != nullptr ? text.text : "";
    Text engineText(text.text != nullptr ? &textString : nullptr);
    note(label(s) + " " + std::to_string(value) + " '" + textString + "' unit " + std::to_string(unit));
    const RC rc = StructureSetLength(s, value, engineText.get(), unit);
    operation_ = "structure length";
    // A constant that cannot be evaluated may be kept as text or refused; a refusal sends nothing.
    if (text.kind == TEXT_FAILING && rc != RC_SUCCESS && !vetoed())
        return refusedQuietly(rc);
    const std::string found = settleCall("structure length", rc, {RC_SUCCESS});
    if (!found.empty() || vetoed() || text.kind == TEXT_FAILING)
        return found;
    int64_t now = 0;
    TarnString* nowText = nullptr;
    StructureQueryLength(s, &now, &nowText, nullptr, nullptr);
    // A negative constant is logged and stored as 0; a text that does not parse is logged and kept.
    const bool keepsText = text.kind == TEXT_VARIABLE || text.kind == TEXT_BAD;
    const int64_t expectedValue = text.kind == TEXT_CONSTANT ? std::max<int64_t>(text.value, 0)
                                  : keepsText                ? 0
                                                             : value;
    if (now != expectedValue || (nowText != nullptr) != keepsText ||
        (keepsText && textOf(nowText) != textString))
        return fail("structure length " + std::to_string(now) + (nowText != nullptr ? " with text" : "") +
                    ", expected " + std::to_string(expectedValue) + (keepsText ? " with text" : ""));
    return std::string();
}

std::string ModelImpl::elementUnused()
{
    StructureElement* e = pickBinary(true);
    if (e == nullptr)
        return std::string();
    const bool flag = choose_.chance(70);
    note(label(e) + (flag ? " unused" : " used"));
    const RC rc = StructureElementSetUnused(e, flag);
    std::string found = settleCall("unused", rc, {RC_SUCCESS});
    if (!found.empty() || vetoed())
        return found;
    // The flag becomes the element's own, over a parent's answer too.
    const bool expected = flag;
    elements_[e].unused = flag;
    elements_[e].unusedKnown = true;
    const bool now = unusedOf(e);
    if (now != expected)
        return fail("unused answers " + std::to_string(!expected) + ", expected " + std::to_string(expected));
    return checkFirstGrammarChange(GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING);
}

std::string ModelImpl::elementProperty()
{
    StructureElement* e = pick(allUsableElements());
    if (e == nullptr)
        return std::string();
    bool none = false;
    const std::string value = pickName(nullptr, &none);
    Text text(none ? nullptr : &value);
    note(label(e));
    RC rc = RC_SUCCESS;
    const char* name = "element description";
    uint32_t kind = GRAMMAR_CHANGE_TEXT;
    uint32_t scope = GRAMMAR_SCOPE_TEXT;
    switch (choose_.below(3)) {
    case 0:
        rc = StructureElementSetDisabled(e, choose_.chance(50));
        name = "element disabled";
        kind = GRAMMAR_CHANGE_PROPERTY;
        scope = GRAMMAR_SCOPE_MAPPING;
        break;
    case 1:
        rc = StructureElementSetComment(e, text.get());
        name = "element comment";
        kind = GRAMMAR_CHANGE_STRUCTURE_COMMENT;
        scope = 0;
        break;
    default:
        rc = StructureElementSetDescription(e, text.get());
        break;
    }
    return changeAccepted(name, rc, {RC_SUCCESS}, false, kind, scope, [] {});
}

std::string ModelImpl::structureProperty()
{
    Structure* s = pick(liveStructures());
    if (s == nullptr)
        return std::string();
    static const float nan = NAN;
    const RGBCOLOR colors[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {nan, 0, 0}};
    bool none = false;
    const std::string value = pickName(nullptr, &none);
    Text text(none ? nullptr : &value);
    RC rc = RC_SUCCESS;
    note(label(s));
    uint32_t kind = GRAMMAR_CHANGE_PROPERTY;
    uint32_t scope = GRAMMAR_SCOPE_MAPPING;
    const char* name = "structure property";
    switch (choose_.below(16)) {
    case 0:
        rc = StructureSetAlignment(s, choose_.chance(50) ? choose_.below(9) : uint64_t(1) << 62);
        break;
    case 1:
        rc = StructureSetOrder(s, static_cast<ORDER_TYPE>(1 + choose_.below(2)));
        break;
    case 2:
        rc = StructureSetDefaultEndianness(s, static_cast<ENDIAN_TYPE>(choose_.below(5)));
        break;
    case 3:
        rc = StructureSetDefaultSigned(s, static_cast<SIGNED_TYPE>(choose_.below(3)));
        break;
    case 4:
        rc = StructureSetDebug(s, choose_.chance(50));
        break;
    case 5:
    case 6: {
        const RGBCOLOR* color = choose_.chance(25) ? nullptr : &colors[choose_.below(4)];
        rc = choose_.chance(50) ? StructureSetFillColor(s, color) : StructureSetStrokeColor(s, color);
        kind = GRAMMAR_CHANGE_COLOR;
        scope = GRAMMAR_SCOPE_COLOR;
        break;
    }
    case 7:
        rc = StructureSetFloating(s, choose_.chance(50));
        break;
    case 8:
        rc = StructureSetDescription(s, text.get());
        kind = GRAMMAR_CHANGE_TEXT;
        scope = GRAMMAR_SCOPE_TEXT;
        break;
    case 9:
        rc = StructureSetComment(s, text.get());
        kind = GRAMMAR_CHANGE_STRUCTURE_COMMENT;
        scope = 0;
        break;
    case 10:
        rc = StructureSetDisabled(s, choose_.chance(50));
        break;
    case 11:
        rc = StructureSetLengthOffset(s, choose_.chance(50) ? choose_.below(5) : UINT32_MAX);
        break;
    case 12:
        rc = StructureSetValueExpression(s, text.get());
        kind = GRAMMAR_CHANGE_TEXT;
        scope = GRAMMAR_SCOPE_TEXT | GRAMMAR_SCOPE_NAME;
        break;
    case 13:
        rc = StructureSetForwardDeclared(s, choose_.chance(50));
        break;
    case 14:
        rc = StructureSetDefaultEncoding(s, choose_.chance(50) ? StringEncodingUTF8 : StringEncodingDefault);
        break;
    default: {
        Structure* block = choose_.chance(20) ? nullptr : pick(liveStructures(structures_[s].grammar));
        rc = StructureSetBuildingBlock(s, block);
        name = "building block";
        break;
    }
    }
    return changeAccepted(name, rc, {RC_SUCCESS}, false, kind, scope, [] {});
}

std::string ModelImpl::structureRepeat()
{
    Structure* s = pick(liveStructures());
    if (s == nullptr)
        return std::string();
    const LengthText& text = pick(lengthTexts());
    const int64_t value = pick(lengthValues());
    const bool minimum = choose_.chance(50);
    auto read = [&](int64_t* number, TarnString** string) {
        if (minimum)
            StructureQueryRepeatMin(s, number, string, nullptr);
        else
            StructureQueryRepeatMax(s, number, string, nullptr);
    };
    int64_t oldValue = 0;
    TarnString* oldText = nullptr;
    read(&oldValue, &oldText);
    const bool hadText = oldText != nullptr;
    const std::string oldString = textOf(oldText);
    std::string textString = text.text != nullptr ? text.text : "";
    Text engineText(text.text != nullptr ? &textString : nullptr);
    const RC rc = minimum ? StructureSetRepeatMin(s, value, engineText.get())
                          : StructureSetRepeatMax(s, value, engineText.get());
    operation_ = "repeat";
    const bool refused = text.kind == TEXT_BAD || text.kind == TEXT_FAILING;
    const std::string found = refused ? refusedQuietly(rc) : settleCall("repeat", rc, {RC_SUCCESS});
    if (!found.empty() || vetoed())
        return found;
    int64_t now = 0;
    TarnString* nowText = nullptr;
    read(&now, &nowText);
    if (refused) {
        if (now != oldValue || (nowText != nullptr) != hadText || textOf(nowText) != oldString)
            return fail("a refused repeat text changed the repeat count");
        return std::string();
    }
    const bool keepsText = text.kind == TEXT_VARIABLE;
    const int64_t expectedValue = text.kind == TEXT_CONSTANT ? text.value : value;
    if ((nowText != nullptr) != keepsText || (!keepsText && now != expectedValue))
        return fail("repeat " + std::to_string(now) + (nowText != nullptr ? " with text" : "") +
                    ", expected " + std::to_string(expectedValue) + (keepsText ? " with text" : ""));
    return std::string();
}

std::string ModelImpl::floatingStructure()
{
    Structure* s = pick(liveStructures());
    if (s == nullptr)
        return std::string();
    Structure* floating = choose_.chance(15) ? s : pick(liveStructures(structures_[s].grammar));
    note(label(s) + " floating " + label(floating));
    const RC rc = StructureAddFloatingStructure(s, floating);
    return changeAccepted("floating", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING,
                          [&] { structures_[s].floating++; });
}

std::string ModelImpl::suspend()
{
    const int g = static_cast<int>(choose_.below(2));
    if (!aliveGrammar(g) || grammars_[g].depth > 3)
        return std::string();
    const RC rc = GrammarDisableChangeCallback(grammars_[g].grammar);
    std::string found = settleCall("suspend", rc, {RC_SUCCESS}, false, true);
    if (found.empty())
        grammars_[g].depth++;
    return found;
}

std::string ModelImpl::resume()
{
    const int g = static_cast<int>(choose_.below(2));
    if (!aliveGrammar(g))
        return std::string();
    const bool fire = choose_.chance(60);
    enabling_ = g;
    const RC rc = GrammarEnableChangeCallback(grammars_[g].grammar, fire);
    if (grammars_[g].depth > 0)
        grammars_[g].depth--;
    std::string found = settleCall("resume", rc, {RC_SUCCESS});
    if (!found.empty() || vetoed())
        return found;
    // The pending change fires as one before and one after, or not at all (the grammars it is passed on
    // to hear it as well).
    std::vector<Event> told;
    for (const Event& event : events_)
        if (event.level == 0 && event.who == grammars_[g].grammar)
            told.push_back(event);
    const size_t expected = static_cast<size_t>(grammars_[g].recorders()) * 2;
    if (!told.empty() &&
        (told.size() != expected || !fire || grammars_[g].depth != 0 ||
         told.front().change != told.back().change || told.front().scope != told.back().scope))
        return fail("resuming sent " + std::to_string(told.size()) + " notifications");
    return std::string();
}

std::string ModelImpl::structureReference()
{
    switch (choose_.below(4)) {
    case 0: {
        Structure* s = pick(liveStructures());
        if (s == nullptr)
            return std::string();
        Structure* out = nullptr;
        note(label(s));
        const RC rc = StructureCreateReference(&out, s, "model", this);
        std::string found = settleCall("structure reference", rc, {RC_SUCCESS}, false, true);
        if (found.empty() && out != s)
            found = fail("a reference to another structure");
        structures_[s].handles++;
        return found;
    }
    case 1: {
        Structure* s = pick(liveStructures());
        if (s == nullptr)
            return std::string();
        Structure* out = nullptr;
        note(label(s));
        const RC rc = StructureAddInternalReference(&out, s, "model", this);
        structures_[s].uses++;
        return settleCall("structure use", rc, {RC_SUCCESS}, false, true);
    }
    case 2: {
        std::vector<Structure*> used;
        for (const auto& s : structures_)
            if (s.second.uses > 0)
                used.push_back(s.first);
        inSerialOrder(&used);
        Structure* s = pick(used);
        if (s == nullptr)
            return std::string();
        return settleCall("structure use released", release(STRUCTURE_USE, s), {RC_SUCCESS}, false, true);
    }
    default: {
        std::vector<Structure*> held;
        for (Structure* s : liveStructures())
            if (structures_[s].handles > 0)
                held.push_back(s);
        Structure* s = pick(held);
        if (s == nullptr)
            return std::string();
        return settleCall("structure released", release(STRUCTURE_HANDLE, s), {RC_SUCCESS}, false, true);
    }
    }
}

std::string ModelImpl::elementReference()
{
    const uint32_t choice = choose_.below(6);
    if (choice < 3) {
        StructureElement* e = pick(allUsableElements());
        if (e == nullptr)
            return std::string();
        StructureElement* out = nullptr;
        RC rc = RC_SUCCESS;
        note(label(e) + (choice == 0 ? " handle" : choice == 1 ? " internal" : " referrer"));
        if (choice == 0) {
            rc = StructureElementCreateReference(&out, e);
            elements_[e].handles++;
        } else if (choice == 1) {
            rc = StructureElementAddInternalReference(&out, e);
            elements_[e].internal++;
        } else {
            rc = StructureElementAddReferrer(&out, e);
            elements_[e].referrers++;
        }
        std::string found = settleCall("element reference", rc, {RC_SUCCESS}, false, true);
        if (found.empty() && out != e)
            found = fail("a reference to another element");
        return found;
    }
    // Releases may reach emptied elements the test still holds internally.
    std::vector<StructureElement*> held;
    for (const auto& e : elements_) {
        const int count = choice == 3   ? e.second.handles
                          : choice == 4 ? e.second.internal
                                        : e.second.referrers;
        if (count > 0)
            held.push_back(e.first);
    }
    inSerialOrder(&held);
    StructureElement* e = pick(held);
    if (e == nullptr)
        return std::string();
    const HoldKind what = choice == 3 ? ELEMENT_HANDLE : choice == 4 ? ELEMENT_INTERNAL : ELEMENT_REFERRER;
    return settleCall("element released", release(what, e), {RC_SUCCESS}, false, true);
}

std::string ModelImpl::grammarReference()
{
    const int g = static_cast<int>(choose_.below(2));
    GrammarState& state = grammars_[g];
    if (state.handles == 0)
        return std::string();
    if (choose_.chance(60)) {
        Grammar* out = nullptr;
        const RC rc = GrammarCreateReference(&out, state.grammar, "model", this);
        state.handles++;
        std::string found = settleCall("grammar reference", rc, {RC_SUCCESS}, false, true);
        if (found.empty() && out != state.grammar)
            found = fail("a reference to another grammar");
        return found;
    }
    // Letting the last one go is rare: the structures the test holds live on without their grammar.
    if (state.handles == 1 && !choose_.chance(10))
        return std::string();
    return settleCall("grammar released", release(GRAMMAR_HANDLE, &state), {RC_SUCCESS}, false, true);
}

std::string ModelImpl::structureObserver()
{
    std::vector<Structure*> held;
    for (Structure* s : liveStructures())
        if (structures_[s].handles > 0)
            held.push_back(s);
    Structure* s = pick(held);
    if (s == nullptr)
        return std::string();
    StructState& state = structures_[s];
    RC rc = RC_SUCCESS;
    note(label(s) + (state.observer ? " had an observer" : ""));
    if (!state.observer && choose_.chance(60)) {
        // The observer holds a handle of its own, let go when its user data is released.
        Structure* out = nullptr;
        rc = StructureCreateReference(&out, s, "observer", this);
        if (rc != RC_SUCCESS)
            return "observer reference answered " + std::to_string(rc);
        StructureToken* token = new StructureToken{s, true};
        observerTokens_[s] = token;
        structureTokens_++;
        rc = StructureSetCallbackData(s, token, releaseStructureToken, onStructureChange);
        state.observer = true;
    } else {
        // The observer leaves: its user data goes, then its handle.
        bool hadObserver = state.observer;
        if (hadObserver)
            observerTokens_[s]->dropHandle = false;
        rc = StructureSetCallbackData(s, nullptr, nullptr, onStructureChange);
        state.observer = false;
        if (hadObserver && rc == RC_SUCCESS)
            rc = StructureDestroy(s, this);
    }
    return settleCall("structure observer", rc, {RC_SUCCESS}, false, true);
}

std::string ModelImpl::elementObserver()
{
    StructureElement* e = pick(allUsableElements());
    if (e == nullptr)
        return std::string();
    ElemState& state = elements_[e];
    // User data only where the model can tell when it goes: not on an element that stands for a
    // structure (its end depends on its children) nor on one that never had a handle.
    const bool withData = state.handled && state.standsFor == nullptr && choose_.chance(60);
    note(label(e) + (withData ? " with data" : ""));
    const bool observed = choose_.chance(80);
    RC rc = StructureElementSetCallbackData(e, withData ? elementToken(e) : nullptr,
                                            withData ? releaseElementToken : nullptr,
                                            observed ? onElementChange : nullptr);
    state.token = withData;
    state.observed = observed;
    return settleCall("element observer", rc, {RC_SUCCESS}, false, true);
}

std::string ModelImpl::grammarCallback()
{
    const int g = static_cast<int>(choose_.below(2));
    if (!aliveGrammar(g))
        return std::string();
    GrammarState& state = grammars_[g];
    RC rc = RC_SUCCESS;
    if (state.recorders() < 2 && choose_.chance(50)) {
        rc = GrammarAddChangeCallback(state.grammar, onGrammarChange, this);
        state.hooks.push_back({Hook::RECORDER, 0});
    } else {
        rc = GrammarRemoveChangeCallback(state.grammar, onGrammarChange, this);
        removeHook(&state, {Hook::RECORDER, 0});
    }
    return settleCall("grammar callback", rc, {RC_SUCCESS}, false, true);
}

std::string ModelImpl::startStructure()
{
    const int g = static_cast<int>(choose_.below(2));
    if (!aliveGrammar(g))
        return std::string();
    Structure* s = choose_.chance(20) ? nullptr : pick(liveStructures(g, false));
    note("grammar " + std::to_string(g) + " " + label(s));
    const RC rc = GrammarSetStartNode(grammars_[g].grammar, s);
    return changeAccepted("start structure", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_START_STRUCTURE,
                          GRAMMAR_SCOPE_MAPPING, [&] { grammars_[g].start = s; });
}

std::string ModelImpl::repeatCountElement()
{
    Structure* s = pick(liveStructures());
    if (s == nullptr)
        return std::string();
    // A field of the structure; not a structure's own element, whose handle would keep that structure,
    // and through its list perhaps this one, alive for ever once the two trade places.
    std::vector<StructureElement*> fields;
    for (StructureElement* listed : structures_[s].list)
        if (elements_[listed].kind == ELEMENT_BINARY)
            fields.push_back(listed);
    StructureElement* e = choose_.chance(80) ? pick(fields) : nullptr;
    note(label(s) + " " + label(e));
    const RC rc = StructureSetRepeatCountElement(s, e);
    return changeAccepted("repeat-count element", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY,
                          GRAMMAR_SCOPE_MAPPING, [&] { structures_[s].repeatCount = e; });
}

std::string ModelImpl::alignmentElement()
{
    Structure* s = pick(liveStructures());
    if (s == nullptr)
        return std::string();
    StructureElement* e =
        choose_.chance(20) ? nullptr : pick(usableElements([](StructureElement*, const ElemState& state) {
            return state.kind == ELEMENT_BINARY;
        }));
    note(label(s) + " " + label(e));
    const RC rc = StructureSetAlignmentElement(s, e);
    std::string found = settleCall("alignment element", rc, {RC_SUCCESS}, false, true);
    if (!found.empty())
        return found;
    structures_[s].filler = e;
    if (e != nullptr) {
        std::string name;
        const bool named = nameOf(e, &name);
        fillerNames_[e] = {named, name};
    }
    return std::string();
}

std::string ModelImpl::uniqueName()
{
    Structure* s = pick(liveStructures());
    if (s == nullptr)
        return std::string();
    bool none = false;
    std::string name = pickName(s, &none);
    const bool bracketed = choose_.chance(30);
    const std::string expected = predictUnique(s, name, bracketed);
    TarnString* unique = nullptr;
    const RC rc = StructureMakeUniqueElementName(s, name.c_str(), bracketed, &unique);
    std::string found = settleCall("unique name", rc, {RC_SUCCESS}, false, true);
    const std::string made = textOf(unique);
    if (unique != nullptr)
        StringDestroy(unique);
    if (!found.empty())
        return found;
    if (made != expected)
        return fail("unique name '" + made.substr(0, 60) + "' (" + std::to_string(made.size()) +
                    " bytes), expected '" + expected.substr(0, 60) + "' (" + std::to_string(expected.size()) +
                    " bytes)");
    return std::string();
}

} // namespace grammar_model
