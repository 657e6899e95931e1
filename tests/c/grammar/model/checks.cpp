// The checks of the whole model after each operation: lists, links, counts, notifications.
#include "tests/c/grammar/model/grammar_model_impl.h"

namespace grammar_model {

// Befores matched by afters at each level; what a veto or a refusal may leave out.
std::string ModelImpl::checkEvents(RC rc, bool refused)
{
    // A problem held in tokenProblem_ is answered before the events are looked at, so it hides
    // whatever they would have shown.
    if (!tokenProblem_.empty())
        return tokenProblem_;
    // A refused operation must not even have sent a before-call. Juggler calls count here too,
    // since the level is not looked at.
    if (refused && !events_.empty())
        return fail("a refused operation sent " + std::to_string(events_.size()) + " notifications");
    for (int g = 0; g < 2; g++) {
        // The grammar named by enabling_ is let off, because its callbacks may come back on during
        // this very operation.
        if (!suspendedBefore_[g] || enabling_ == g)
            continue;
        // Only calls at grammar level count against a suspension here. Structure and element
        // events of the same operation are judged further down.
        for (const Event& event : events_)
            if (event.level == 0 && event.who == grammars_[g].grammar)
                return fail("grammar " + std::to_string(g) + " was told of change " +
                            std::to_string(event.change) + " while its callbacks were suspended");
    }
    // A multiset, because changes nest: the same record can have two befores of one change and
    // scope open at once, and each needs its own after.
    std::multiset<std::tuple<int, const void*, uint32_t, uint32_t>> open;
    for (const Event& event : events_) {
        if (event.level == 3)
            continue; // a juggler's calls are checked call by call where they run
        const auto key = std::make_tuple(event.level, event.who, event.change, event.scope);
        if (event.before) {
            // A before-call that was vetoed, or that came while callbacks were off, is owed no
            // after. It is not entered, so an after for it fails unless an equal before is open.
            if (!event.vetoed && event.enabled)
                open.insert(key);
            continue;
        }
        if (!event.enabled)
            return fail("a structure's callback was told after change " + std::to_string(event.change) +
                        " while its grammar's callbacks were off");
        auto found = open.find(key);
        if (found == open.end())
            return fail("after-call without its before-call: level " + std::to_string(event.level) +
                        " change " + std::to_string(event.change) + " scope " + std::to_string(event.scope));
        // Erasing by iterator takes out one entry, while erasing by key would take out the equal
        // ones too. With two equal befores and one after, one entry stays open and is reported
        // below.
        open.erase(found);
    }
    // Only a successful operation must have closed its befores. One that failed or was vetoed may
    // stop between the two calls and leave some open.
    if (rc == RC_SUCCESS && !open.empty()) {
        // The multiset is ordered by key, so this is the open call with the lowest level, not the
        // one that came first in time.
        const auto& first = *open.begin();
        return fail("before-call without its after-call: level " + std::to_string(std::get<0>(first)) +
                    " change " + std::to_string(std::get<2>(first)) + " (" + std::to_string(open.size()) +
                    " open)");
    }
    if (vetoed() && rc != kVeto)
        return fail("a vetoed change answered " + std::to_string(rc) + ", not the veto");
    return std::string();
}

// The first notification the grammar saw, when it saw one, must be of this kind and scope.
std::string ModelImpl::checkFirstGrammarChange(uint32_t kind, uint32_t scope)
{
    // Only the first event at grammar level is compared. Structure and element events ahead of it
    // are passed over, and an operation the grammar heard nothing of passes.
    for (const Event& event : events_)
        if (event.level == 0) {
            if (event.change != kind || event.scope != scope || !event.before)
                return fail("first grammar notification " + std::string(event.before ? "before " : "after ") +
                            std::to_string(event.change) + "/" + std::to_string(event.scope) +
                            ", expected before " + std::to_string(kind) + "/" + std::to_string(scope));
            break;
        }
    return std::string();
}

// Answers the first difference found, or an empty string. The order matters: counters and frees
// come first, then structures, then elements, and last the ids that those two passes collected.
// The checks only query the engine, but checkStructure may bring the model's enclosing link up to
// date.
std::string ModelImpl::checkAll()
{
    for (int g = 0; g < 2; g++) {
        if (!grammars_[g].alive)
            continue;
        bool enabled = false;
        GrammarQueryChangeCallbackEnabled(grammars_[g].grammar, &enabled);
        // Suspensions nest, so callbacks must be on exactly when the depth is 0. After two
        // suspensions and one resume the depth is 1 and they must still be off.
        if (enabled != (grammars_[g].depth == 0))
            return fail("grammar " + std::to_string(g) + " callbacks " + (enabled ? "on" : "off") +
                        " after the test's suspensions came to " + std::to_string(grammars_[g].depth));
    }
    // This runs over elements_ as a whole, emptied ones included, since those are the ones that
    // must have let go of their user data. The count() comes before the subscript so that no entry
    // is made for an element that never had any.
    for (const auto& e : elements_) {
        const bool expected = e.second.token && !e.second.emptied;
        if ((expected ? 1 : 0) != (tokenOwners_.count(e.first) != 0 ? tokenOwners_[e.first] : 0))
            return label(e.first) + (expected ? ": user data released early" : ": user data kept");
    }
    if (structureTokens_ != expectedStructureTokens())
        return "structure user data alive: " + std::to_string(structureTokens_) + " (model " +
               std::to_string(expectedStructureTokens()) + ")";
    if (!freeProblem_.empty())
        return freeProblem_;
    // Both loops over frees come before the first query on a record. If the engine had already
    // freed one that the model holds to be in use, the queries further down would read released
    // memory.
    for (Structure* s : liveStructures())
        if (structures_[s].frees != 0)
            return label(s) + " freed while in use";
    for (StructureElement* e : allUsableElements())
        if (elements_[e].frees != 0)
            return label(e) + " freed while in use";
    // A chain without a loop meets each record at most once, so it cannot be longer than the
    // number of records. With 3 structures and 5 elements the bound is 10, and a walk that reaches
    // 11 steps must be going round.
    const size_t bound = structures_.size() + elements_.size() + 2;
    // One list per grammar, filled by checkStructure and checkElement and compared once both
    // passes are done.
    Ids ids[2];
    for (Structure* s : liveStructures()) {
        const std::string found = checkStructure(s, bound, ids);
        if (!found.empty())
            return label(s) + ": " + found;
    }
    // Counted in one pass over the structures, so that each element's numbers need not be gathered
    // by a search of its own. A torn structure no longer holds either element and is left out.
    std::map<StructureElement*, int> repeats;
    std::map<StructureElement*, int> fillers;
    for (const auto& s : structures_)
        if (!s.second.torn) {
            if (s.second.repeatCount != nullptr)
                repeats[s.second.repeatCount]++;
            // This is the structure's own alignment element, not the effective one that
            // checkStructure compares, because only the structure's own link keeps the element.
            if (s.second.filler != nullptr)
                fillers[s.second.filler]++;
        }
    // The referrers an element must report are the structures using it as repeat count plus the
    // references the test took. Two such structures and one reference of the test make 3.
    for (StructureElement* e : allUsableElements()) {
        const std::string found =
            checkElement(e, bound, ids, repeats[e] + elements_[e].referrers, fillers[e]);
        if (!found.empty())
            return label(e) + ": " + found;
    }
    // Structures and elements draw their ids from one counter per grammar.
    for (int g = 0; g < 2; g++) {
        // Sorting puts equal ids next to each other, so comparing neighbours is enough. A
        // structure and an element sharing an id are caught as well, since both are in the same
        // list.
        std::sort(ids[g].begin(), ids[g].end());
        for (size_t i = 1; i < ids[g].size(); i++)
            if (ids[g][i].first == ids[g][i - 1].first)
                return "grammar " + std::to_string(g) + " gave id " + std::to_string(ids[g][i].first) +
                       " twice";
    }
    return std::string();
}

// Compares what the engine answers for one structure with its StructState, and adds its id to ids.
// The structure must be live and not freed. The list comes first, because later steps rely on
// state.list matching the engine.
std::string ModelImpl::checkStructure(Structure* s, size_t bound, Ids* ids)
{
    StructState& state = structures_[s];
    // Starting at -1 keeps a query that leaves the count untouched from passing as an empty list.
    int32_t count = -1;
    if (StructureQueryElementCount(s, &count) != RC_SUCCESS ||
        count != static_cast<int32_t>(state.list.size()))
        return "element count " + std::to_string(count) + ", model " + std::to_string(state.list.size());
    std::vector<std::string_view> names;
    // The count equals the size of the model's list from here on, so i is a valid index into both.
    for (int32_t i = 0; i < count; i++) {
        StructureElement* e = nullptr;
        if (StructureQueryElementByIndex(s, i, &e) != RC_SUCCESS || e != state.list[i])
            return "index " + std::to_string(i) + " holds " + label(e) + ", model " + label(state.list[i]);
        const ElemState& element = elements_[e];
        TarnString* name = nullptr;
        StructureElementQueryName(e, &name);
        // A structure element without a structure bears its parent element's name and is listed under
        // none. Every other element, a structure bearing its parent's name among them, is found by the
        // name it bears.
        const bool indexed = element.standsFor != nullptr || element.kind != ELEMENT_STRUCTURE;
        // An element without a name is neither looked up nor collected, so several may stand in
        // one list. The empty name is a name like others, and two elements bearing it count as a
        // duplicate.
        if (name != nullptr && indexed) {
            // The element's own string is the key to look up: no copy per element and step.
            StructureElement* found = nullptr;
            // Both answers are needed: if two elements bore the same name, the lookup would be
            // present for both but could find only one of them.
            bool present = false;
            StructureQueryElementByName(s, name, &found, &present);
            if (!present || found != e)
                return "name '" + textOf(name).substr(0, 40) + "' at " + std::to_string(i) + " finds " +
                       label(found);
            // The views point into the engine's strings, so nothing that renames or frees an
            // element may be put between here and the duplicate check below.
            const char* text = StringGetUTF8String(name);
            names.push_back(text != nullptr ? std::string_view(text) : std::string_view());
        }
        // For an own element the link is checked both ways: the element leads to its structure,
        // and that structure names s as the one enclosing it.
        if (element.standsFor != nullptr) {
            Structure* enclosing = nullptr;
            Structure* stands = nullptr;
            StructureQueryEnclosingStructure(element.standsFor, &enclosing);
            StructureElementStructureQueryStructure(e, &stands);
            if (enclosing != s || stands != element.standsFor)
                return fail("the structure of " + label(e) + " is not enclosed by the list that holds it");
        } else if (element.kind != ELEMENT_STRUCTURE) {
            // A structure element that stands for no structure gets here by neither branch, so its
            // enclosing structure is not compared.
            Structure* enclosing = nullptr;
            StructureElementQueryEnclosingStructure(e, &enclosing);
            if (enclosing != s)
                return fail(label(e) + " in the list answers another enclosing structure");
        }
        uint32_t id = 0;
        StructureElementQueryId(e, &id);
        // An id of 0 means that none was given. Being in a list requires one, whereas checkElement
        // accepts 0.
        if (id == 0)
            return fail(label(e) + " in the list has no id");
    }
    // Once sorted, equal names are neighbours, so one pass finds a duplicate without comparing
    // each pair.
    std::sort(names.begin(), names.end());
    for (size_t i = 1; i < names.size(); i++)
        if (names[i] == names[i - 1])
            return "name '" + std::string(names[i].substr(0, 40)) + "' twice";
    Structure* link = nullptr;
    StructureQueryParent(s, &link);
    if (link != state.parent)
        return fail("parent " + label(link) + ", model " + label(state.parent));
    // Cleared so that a query leaving it untouched cannot hand on the parent from the query above.
    link = nullptr;
    StructureQueryEnclosingStructure(s, &link);
    // When the enclosing structure was emptied, the engine may drop the link at a time the model
    // cannot tell, so the model follows once. The entry is erased only when the link is in fact
    // null, and a later loss is then reported as a difference.
    if (link == nullptr && enclosedByEnded_.erase(s) != 0)
        state.enclosing = nullptr;
    if (link != state.enclosing)
        return fail("enclosing " + label(link) + ", model " + label(state.enclosing));
    // The first round follows the parent links, the second the enclosing links. Each chain must
    // end within the bound.
    for (int enclosing = 0; enclosing < 2; enclosing++) {
        size_t steps = 0;
        // The limit in the condition ends the walk even on a loop. With a bound of 10 it stops at
        // 11 steps, which the test after it tells apart from a chain that came to its end.
        for (Structure* walk = s; walk != nullptr && steps <= bound; steps++) {
            // Null on each step, so a query that sets nothing ends the walk instead of repeating
            // the last link.
            Structure* next = nullptr;
            if (enclosing)
                StructureQueryEnclosingStructure(walk, &next);
            else
                StructureQueryParent(walk, &next);
            walk = next;
        }
        if (steps > bound)
            return fail(enclosing ? "enclosing links loop" : "parent links loop");
    }
    int32_t floating = -1;
    StructureQueryFloatingStructureCount(s, &floating);
    if (floating != state.floating)
        return fail("floating count " + std::to_string(floating) + ", model " +
                    std::to_string(state.floating));
    // The address of the model's own record serves as a mark that no engine element can have. If
    // it is still there after the call, the query set nothing, which counts as no element. It is
    // only compared, never read through.
    StructureElement* repeat = reinterpret_cast<StructureElement*>(&state);
    StructureQueryRepeatCountElement(s, &repeat);
    if (repeat == reinterpret_cast<StructureElement*>(&state))
        repeat = nullptr;
    if (repeat != state.repeatCount)
        return fail("repeat-count element " + label(repeat) + ", model " + label(state.repeatCount));
    StructureElement* filler = nullptr;
    StructureQueryAlignmentElement(s, &filler);
    // effectiveFiller is asked rather than state.filler, since the element that applies need not
    // be the structure's own.
    if (filler != effectiveFiller(s))
        return fail("alignment element " + label(filler) + ", model " + label(effectiveFiller(s)));
    Grammar* grammar = nullptr;
    StructureQueryGrammar(s, &grammar);
    if (grammar != grammars_[state.grammar].grammar)
        return fail("answers another grammar");
    bool flag = false;
    StructureQueryIsStartStructure(s, &flag);
    const GrammarState& g = grammars_[state.grammar];
    // Once the grammar's members are released no structure may call itself the start, even if the
    // model's record still names one.
    if (flag != (g.alive && g.start == s))
        return fail(std::string("start structure ") + (flag ? "yes" : "no") + ", model otherwise");
    StructureQueryRoot(s, &flag);
    if (flag != state.root)
        return fail("root flag differs");
    // Only a root's list mirrors the grammar's top-level structures, and a grammar whose members
    // are released is not asked for them.
    if (state.root && g.alive) {
        const std::string nodes = checkNodes(g.grammar, state.list);
        if (!nodes.empty())
            return nodes;
    }
    uint32_t id = 0;
    StructureQueryId(s, &id);
    if (id == 0)
        return fail("no id");
    ids[state.grammar].push_back({id, s});
    // Without a name of its own a structure bears its parent's.
    if (!state.ownNamed && state.parent != nullptr && !state.root) {
        // Whether there is a name is compared apart from its text, because textOf turns a missing
        // name into an empty one and the two would look equal.
        TarnString* own = nullptr;
        TarnString* inherited = nullptr;
        StructureQueryName(s, &own);
        StructureQueryName(state.parent, &inherited);
        if ((own == nullptr) != (inherited == nullptr) || textOf(own) != textOf(inherited))
            return fail("bears the name '" + textOf(own).substr(0, 40) + "', its parent '" +
                        textOf(inherited).substr(0, 40) + "'");
    }
    const std::string getters = structureGettersAnswer(s);
    if (!getters.empty())
        return getters;
    // No entry for the structure's own element in its enclosing structure unless that list holds it.
    if (state.own != nullptr && elements_[state.own].holder == nullptr && live(state.enclosing)) {
        // Another element may rightly bear the same name in the enclosing structure. Only finding
        // this structure's own element there is an error.
        TarnString* name = nullptr;
        StructureQueryName(s, &name);
        if (name != nullptr) {
            const std::string text = textOf(name);
            StructureElement* found = nullptr;
            if (lookup(state.enclosing, &text, &found) && found == state.own)
                return fail("its name finds its element in a structure whose list does not hold it");
        }
    }
    return noStaleEntry(s);
}

// No entry is left under a name that the element it finds does not bear (a structure that bore its
// parent's name moves with it, and leaves the index when it bears none). Asked for the pool's names,
// which nearly every name comes from.
std::string ModelImpl::noStaleEntry(Structure* s)
{
    // The engine strings are made on the first call and kept by the model, because this check runs
    // for each live structure after each operation.
    if (poolTexts_.empty())
        for (const std::string& name : namePool())
            poolTexts_.push_back(std::make_unique<Text>(&name));
    const StructState& state = structures_[s];
    for (const auto& text : poolTexts_) {
        StructureElement* found = nullptr;
        bool present = false;
        StructureQueryElementByName(s, text->get(), &found, &present);
        // An absent name is no fault here. checkStructure has already looked up the listed
        // elements by their names, and this goes the other way, from names to elements.
        if (!present)
            continue;
        std::string borne;
        const std::string asked = textOf(text->get());
        // The list is searched first, so an element it does not hold is never asked for its name.
        // For example, when "a" was renamed to "b", asking for "a" must no longer find it.
        if (std::find(state.list.begin(), state.list.end(), found) == state.list.end() ||
            !nameOf(found, &borne) || borne != asked)
            return fail("'" + asked.substr(0, 40) + "' finds " + label(found) + ", which bears '" +
                        borne.substr(0, 40) + "'");
    }
    return std::string();
}

// The grammar's top-level structures are those its root structure's list holds.
std::string ModelImpl::checkNodes(Grammar* grammar, const std::vector<StructureElement*>& list)
{
    int32_t count = -1;
    GrammarQueryNodeCount(grammar, &count);
    if (count != static_cast<int32_t>(list.size()))
        return fail("the grammar counts " + std::to_string(count) + " structures, its root lists " +
                    std::to_string(list.size()));
    for (int32_t i = 0; i < count; i++) {
        Structure* node = nullptr;
        const RC rc = GrammarQueryNodeByIndex(grammar, i, &node);
        // An entry that stands for no structure still takes up a position but is not compared. If
        // the entries stand for A, nothing and B, the count is 3 and index 2 must give B.
        Structure* stands = elements_[list[i]].standsFor;
        if (stands != nullptr && (rc != RC_SUCCESS || node != stands))
            return fail("the grammar's structure at " + std::to_string(i) + " is " + label(node) + ", not " +
                        label(stands));
    }
    Structure* node = nullptr;
    // These are the values just outside the range on both sides and the largest one. For an empty
    // list count is 0, so index 0 must be refused as well.
    for (const int32_t index : {int32_t(-1), count, INT32_MAX})
        if (GrammarQueryNodeByIndex(grammar, index, &node) != RC_OUT_OF_RANGE)
            return fail("the grammar answered for structure index " + std::to_string(index));
    return std::string();
}

// Checks that the getters succeed, not what they answer. The outputs are shared between calls and
// thrown away, so a getter can be added with one more line.
std::string ModelImpl::structureGettersAnswer(Structure* s)
{
    RC rc = RC_SUCCESS;
    const char* which = nullptr;
    // Keeps the first failure only. The getters after it are still called, but cannot replace the
    // code and name to be reported.
    auto ask = [&](RC result, const char* name) {
        if (result != RC_SUCCESS && rc == RC_SUCCESS) {
            rc = result;
            which = name;
        }
    };
    TarnString* text = nullptr;
    bool flag = false;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    uint32_t u32 = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    Expression* expression = nullptr;
    ORDER_TYPE order = ORDER_FIXED;
    StringEncoding encoding = nullptr;
    ENDIAN_TYPE endian = ENDIAN_BIG;
    SIGNED_TYPE signedType = SIGNED_TYPE_NO;
    const RGBCOLOR* color = nullptr;
    LENGTH_DATA* length = nullptr;
    Structure* other = nullptr;
    ask(StructureQueryComment(s, &text), "comment");
    ask(StructureQueryDescription(s, &text), "description");
    ask(StructureQueryDisabled(s, &flag), "disabled");
    ask(StructureQueryFloating(s, &flag), "floating");
    ask(StructureQueryBuildingBlock(s, &other), "building block");
    ask(StructureQueryLengthData(s, &length), "length data");
    ask(StructureQueryAlignmentIsSet(s, &flag), "alignment set");
    ask(StructureQueryIsTopLevel(s, &flag), "top level");
    ask(StructureQueryForwardDeclared(s, &flag), "forward declared");
    ask(StructureQueryName(s, &text), "name");
    ask(StructureQueryAlignment(s, &u64), "alignment");
    ask(StructureQueryLength(s, &i64, &text, &expression, &unit), "length");
    ask(StructureQueryLengthOffset(s, &u32), "length offset");
    ask(StructureQueryRepeatMin(s, &i64, &text, &expression), "repeat min");
    ask(StructureQueryRepeatMax(s, &i64, &text, &expression), "repeat max");
    ask(StructureQueryOrder(s, &order), "order");
    ask(StructureQueryValueExpression(s, &text), "value expression");
    ask(StructureQueryDebug(s, &flag), "debug");
    ask(StructureQueryDefaultEncoding(s, &encoding), "encoding");
    ask(StructureQueryDefaultEndianness(s, &endian), "endianness");
    ask(StructureQueryDefaultSigned(s, &signedType), "signed");
    ask(StructureQueryStrokeColor(s, &color), "stroke colour");
    ask(StructureQueryFillColor(s, &color), "fill colour");
    ask(StructureQueryDefaultEncodingInherited(s, &flag), "encoding inherited");
    ask(StructureQueryDefaultEndiannessInherited(s, &flag), "endianness inherited");
    ask(StructureQueryDefaultSignedInherited(s, &flag), "signed inherited");
    ask(StructureQueryStrokeColorInherited(s, &flag), "stroke inherited");
    ask(StructureQueryFillColorInherited(s, &flag), "fill inherited");
    ask(StructureQueryRepeatMinInherited(s, &flag), "repeat min inherited");
    ask(StructureQueryRepeatMaxInherited(s, &flag), "repeat max inherited");
    ask(StructureQueryValueExpressionInherited(s, &flag), "value expression inherited");
    ask(StructureQueryDebugInherited(s, &flag), "debug inherited");
    // which is set together with rc, so it is not null when a failure is reported.
    if (rc != RC_SUCCESS)
        return fail(std::string("getter '") + which + "' answered " + std::to_string(rc));
    return std::string();
}

// Compares one usable element with its ElemState and adds its id to ids. The two counts come from
// checkAll's pass over the structures: how many referrers the element must report, and how many
// structures keep it as their alignment element.
std::string ModelImpl::checkElement(StructureElement* e, size_t bound, Ids* ids, int referrersHeld,
                                    int fillerHeld)
{
    ElemState& state = elements_[e];
    int32_t referrers = -1;
    StructureElementQueryReferrerCount(e, &referrers);
    if (referrers != referrersHeld)
        return fail("referrer count " + std::to_string(referrers) + ", model " +
                    std::to_string(referrersHeld));
    StructureElement* parent = nullptr;
    StructureElementQueryParent(e, &parent);
    if (parent != state.parent)
        return fail("parent " + label(parent) + ", model " + label(state.parent));
    size_t steps = 0;
    // The same bounded walk as for structures. It starts at the element itself, so an element that
    // is its own parent is caught too.
    for (StructureElement* walk = e; walk != nullptr && steps <= bound; steps++) {
        StructureElement* next = nullptr;
        StructureElementQueryParent(walk, &next);
        walk = next;
    }
    if (steps > bound)
        return fail("parent links loop");
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(e, &kind);
    if (kind != state.kind)
        return fail("kind " + std::to_string(kind) + ", model " + std::to_string(state.kind));
    RC rc = RC_SUCCESS;
    const char* which = nullptr;
    // As in structureGettersAnswer, the first failure is kept. Here id and enclosing are used
    // again after the calls, so no later getter may write into them.
    auto ask = [&](RC result, const char* name) {
        if (result != RC_SUCCESS && rc == RC_SUCCESS) {
            rc = result;
            which = name;
        }
    };
    TarnString* text = nullptr;
    bool flag = false;
    uint32_t id = 0;
    Grammar* grammar = nullptr;
    int64_t value = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    Expression* expression = nullptr;
    const LENGTH_DATA* length = nullptr;
    Structure* enclosing = nullptr;
    ask(StructureElementQueryComment(e, &text), "comment");
    ask(StructureElementQueryDescription(e, &text), "description");
    ask(StructureElementQueryDisabled(e, &flag), "disabled");
    ask(StructureElementQueryUnused(e, &flag), "unused");
    ask(StructureElementQueryName(e, &text), "name");
    ask(StructureElementQueryEnclosingStructure(e, &enclosing), "enclosing");
    ask(StructureElementQueryId(e, &id), "id");
    ask(StructureElementQueryGrammar(e, &grammar), "grammar");
    ask(StructureElementQueryLengthData(e, &value, &text, &unit), "length data");
    ask(StructureElementQueryLengthExpression(e, &expression), "length expression");
    ask(StructureElementQueryEffectiveLengthData(e, &length, true), "effective length");
    if (rc != RC_SUCCESS)
        return fail(std::string("getter '") + which + "' answered " + std::to_string(rc));
    // An element that has no id yet, or whose grammar the model does not know, is left out.
    // Several elements with id 0 would otherwise be reported as duplicates.
    if (state.idGrammar >= 0 && id != 0)
        ids[state.idGrammar].push_back({id, e});
    // A free element may remember the structure it left, but that structure must still be there and
    // must not find it by name.
    if (state.holder == nullptr && state.standsFor == nullptr && enclosing != nullptr) {
        // This must come before the lookup below, which would otherwise be made on a structure
        // that no longer exists.
        if (!live(enclosing))
            return fail("a free element answers an enclosing structure that is gone");
        TarnString* name = nullptr;
        StructureElementQueryName(e, &name);
        StructureElement* found = nullptr;
        bool present = false;
        // Without a name there is nothing to look up, and present stays false.
        if (name != nullptr)
            StructureQueryElementByName(enclosing, name, &found, &present);
        if (present && found == e)
            return fail("a free element is found by its name in " + label(enclosing));
    }
    // A filler stays whole while a structure keeps it, also when nobody else does.
    if (fillerHeld > 0 && fillerNames_.count(e) != 0) {
        std::string name;
        const bool named = nameOf(e, &name);
        // Both parts are compared, so a name that went missing is told from one that became empty.
        if (named != fillerNames_[e].first || name != fillerNames_[e].second)
            return fail("an alignment element lost its name while its structure holds it");
    }
    return std::string();
}

// The number checkAll expects in structureTokens_: one for each structure with an observer that is
// not torn, since tearing a structure down must release its user data.
int ModelImpl::expectedStructureTokens() const
{
    int count = 0;
    for (const auto& s : structures_)
        count += s.second.observer && !s.second.torn ? 1 : 0;
    return count;
}

} // namespace grammar_model
