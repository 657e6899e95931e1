// The grammar model's bookkeeping: its life, the callbacks it records, operands, what it reads of the engine
// and how it reads itself back.
#include "tests/c/grammar/model/grammar_model_impl.h"

namespace grammar_model {

Model::Model(Chooser& choose) : impl_(std::make_unique<ModelImpl>(choose)) {}

Model::~Model() = default;

const std::string& Model::problem() const
{
    return impl_->problem();
}

void Model::keepHistory(size_t length)
{
    impl_->keepHistory(length);
}

std::string Model::step()
{
    return impl_->step();
}

std::string Model::finish()
{
    return impl_->finish();
}

ModelImpl::ModelImpl(Chooser& choose) : choose_(choose)
{
    currentModel() = this;
    MemSetFreeHook(recordFreed);
    for (int g = 0; g < 2; g++)
        createGrammar(g);
}

ModelImpl::~ModelImpl()
{
    MemSetFreeHook(nullptr);
    currentModel() = nullptr;
}

// One operation and the checks after it; the first problem sticks.
std::string ModelImpl::step()
{
    if (!problem_.empty())
        return problem_;
    steps_++;
    beginOperation();
    std::string found = runOperation();
    settle();
    if (found.empty())
        found = checkAll();
    if (found.empty())
        forgetFreed();
    remember();
    if (!found.empty())
        problem_ = withHistory("step " + std::to_string(steps_) + " (" + operation_ + "): " + found);
    return problem_;
}

// Drops every reference the test holds, in random order, checking as it goes; then every record must
// have been freed once.
std::string ModelImpl::finish()
{
    if (!problem_.empty())
        return problem_;
    struct Hold {
        HoldKind what;
        void* record;
    };
    std::vector<Hold> holds;
    for (auto& s : structures_) {
        for (int i = 0; i < s.second.handles; i++)
            holds.push_back({STRUCTURE_HANDLE, s.first});
        for (int i = 0; i < s.second.uses; i++)
            holds.push_back({STRUCTURE_USE, s.first});
    }
    for (auto& e : elements_) {
        for (int i = 0; i < e.second.handles; i++)
            holds.push_back({ELEMENT_HANDLE, e.first});
        for (int i = 0; i < e.second.internal; i++)
            holds.push_back({ELEMENT_INTERNAL, e.first});
        for (int i = 0; i < e.second.referrers; i++)
            holds.push_back({ELEMENT_REFERRER, e.first});
    }
    for (int g = 0; g < 2; g++)
        for (int i = 0; i < grammars_[g].handles; i++)
            holds.push_back({GRAMMAR_HANDLE, &grammars_[g]});
    for (auto& script : scripts_)
        holds.push_back({SCRIPT_HANDLE, script.first});
    // A shuffle from the chooser (a fuzz input that ran out gives the plain order).
    for (size_t i = holds.size(); i > 1; i--)
        std::swap(holds[i - 1], holds[choose_.below(static_cast<uint32_t>(i))]);
    for (const Hold& hold : holds) {
        beginOperation();
        operation_ = "finish";
        const RC rc = release(hold.what, hold.record);
        settle();
        std::string found = rc != RC_SUCCESS ? "a release answered " + std::to_string(rc) : std::string();
        if (found.empty())
            found = checkEvents(rc, false);
        if (found.empty())
            found = checkAll();
        remember();
        if (!found.empty())
            return problem_ = withHistory("finish: " + found);
    }
    std::ostringstream out;
    if (elementTokens_ != 0 || structureTokens_ != 0)
        out << "user data left unreleased: " << elementTokens_ << " of elements, " << structureTokens_
            << " of structures; ";
    for (const auto& s : structures_)
        if (s.second.frees != 1)
            out << label(s.first) << " freed " << s.second.frees << " times"
                << (s.second.torn ? " (emptied)" : "") << (s.second.root ? " (root)" : "") << " h"
                << s.second.handles << " u" << s.second.uses << " own "
                << (s.second.own ? elementHandles(s.second.own) : -1) << " in "
                << (s.second.own ? label(elements_[s.second.own].holder) : "-") << " encl "
                << label(s.second.enclosing) << " g" << s.second.grammar << " alive "
                << grammars_[s.second.grammar].alive << grammars_[s.second.grammar].handles << " start "
                << (grammars_[s.second.grammar].start == s.first) << "; ";
    for (const auto& e : elements_)
        if (e.second.frees != 1)
            out << label(e.first) << " freed " << e.second.frees << " times; ";
    for (int g = 0; g < 2; g++)
        if (grammars_[g].frees != 1)
            out << "grammar " << g << " freed " << grammars_[g].frees << " times; ";
    if (!freeProblem_.empty())
        out << freeProblem_;
    problem_ = out.str();
    return problem_;
}

RC ModelImpl::onGrammarChange(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change, void* context)
{
    ModelImpl* model = static_cast<ModelImpl*>(context);
    const bool before = change->before != 0;
    const bool veto = before && model->vetoHere();
    model->events_.push_back({0, grammar, before, change->change, change->scope, true, veto, -1});
    return veto ? kVeto : RC_SUCCESS;
}

RC ModelImpl::onStructureChange(Structure* structure, bool before, STRUCTURE_CHANGE change)
{
    ModelImpl* model = currentModel();
    Grammar* grammar = nullptr;
    bool enabled = true;
    StructureQueryGrammar(structure, &grammar);
    if (grammar != nullptr)
        GrammarQueryChangeCallbackEnabled(grammar, &enabled);
    const bool veto = before && model->vetoHere();
    model->events_.push_back({1, structure, before, change, 0, enabled, veto, -1});
    return veto ? kVeto : RC_SUCCESS;
}

RC ModelImpl::onElementChange(StructureElement* element, bool before, uint32_t change)
{
    ModelImpl* model = currentModel();
    const bool veto = before && model->vetoHere();
    model->events_.push_back({2, element, before, change, 0, true, veto, -1});
    return veto ? kVeto : RC_SUCCESS;
}

// Called by the engine just before it frees a block: records are told apart by address, and each
// must carry its tag, or the "FRED" written over it, to the end.
void ModelImpl::recordFreed(void* block)
{
    ModelImpl* model = currentModel();
    if (model == nullptr)
        return;
    int* frees = nullptr;
    auto structure = model->structures_.find(static_cast<Structure*>(block));
    auto element = model->elements_.find(static_cast<StructureElement*>(block));
    // An address both maps know was a structure's and then an element's, or the reverse: the later one.
    const bool isStructure = structure != model->structures_.end();
    const bool isElement = element != model->elements_.end();
    if (isStructure && (!isElement || structure->second.serial > element->second.serial))
        frees = &structure->second.frees;
    else if (isElement)
        frees = &element->second.frees;
    // A grammar's address is its own until the grammar goes; afterwards it may be anybody's.
    for (GrammarState& g : model->grammars_)
        if (block == g.grammar && g.frees == 0)
            frees = &g.frees;
    if (frees == nullptr)
        return;
    uint32_t tag = 0;
    memcpy(&tag, block, sizeof tag);
    const bool tagged = tag == RecordTag("FRED") || tag == RecordTag("STRU") || tag == RecordTag("STEL") ||
                        tag == RecordTag("GRAM");
    // A freed record's address may come back as a block of another kind, or as a record the engine makes
    // and frees within one operation, before the model ever sees it: neither is ours. (A record freed
    // twice is the sanitizers' to catch.)
    if (*frees > 0)
        return;
    if (!tagged && model->freeProblem_.empty())
        model->freeProblem_ = "a record freed without its tag; ";
    ++*frees;
}

RC ModelImpl::releaseElementToken(void* token)
{
    StructureElement** element = static_cast<StructureElement**>(token);
    ModelImpl* model = currentModel();
    model->elementTokens_--;
    if (--model->tokenOwners_[*element] == 0)
        model->tokenOwners_.erase(*element);
    delete element;
    return RC_SUCCESS;
}

void* ModelImpl::elementToken(StructureElement* e)
{
    elementTokens_++;
    tokenOwners_[e]++;
    return new StructureElement*(e);
}

RC ModelImpl::releaseStructureToken(void* data)
{
    StructureToken* token = static_cast<StructureToken*>(data);
    ModelImpl* model = currentModel();
    RC rc = RC_SUCCESS;
    if (token->dropHandle)
        rc = StructureDestroy(token->structure, token);
    delete token;
    model->structureTokens_--;
    if (rc != RC_SUCCESS)
        model->tokenProblem_ = "the observer's handle release answered " + std::to_string(rc);
    return RC_SUCCESS;
}

void ModelImpl::beginOperation()
{
    events_.clear();
    beforeCalls_ = 0;
    vetoAt_ = choose_.chance(8) ? static_cast<int>(choose_.below(4)) : -1;
    vetoedCall_ = -1;
    suspendedBefore_[0] = grammars_[0].alive && grammars_[0].depth > 0;
    suspendedBefore_[1] = grammars_[1].alive && grammars_[1].depth > 0;
    enabling_ = -1;
    operation_.clear();
    detail_.clear();
}

// Drops one reference the test holds, the model following.
RC ModelImpl::release(HoldKind what, void* record)
{
    switch (what) {
    case STRUCTURE_HANDLE:
    case STRUCTURE_USE: {
        Structure* s = static_cast<Structure*>(record);
        const bool handle = what == STRUCTURE_HANDLE;
        (handle ? structures_[s].handles : structures_[s].uses)--;
        note(label(s) + (handle ? " handle" : " use"));
        return handle ? StructureDestroy(s, this) : StructureReleaseInternalReference(s, this);
    }
    case ELEMENT_HANDLE: {
        StructureElement* e = static_cast<StructureElement*>(record);
        elements_[e].handles--;
        note(label(e) + " handle");
        return StructureElementDestroy(e);
    }
    case ELEMENT_INTERNAL: {
        StructureElement* e = static_cast<StructureElement*>(record);
        elements_[e].internal--;
        elements_[e].internalReleased = true;
        note(label(e) + " internal");
        return StructureElementReleaseInternalReference(e);
    }
    case ELEMENT_REFERRER: {
        StructureElement* e = static_cast<StructureElement*>(record);
        elements_[e].referrers--;
        note(label(e) + " referrer");
        return StructureElementRemoveReferrer(e);
    }
    case SCRIPT_HANDLE: {
        Script* script = static_cast<Script*>(record);
        note("script #" + std::to_string(scripts_[script].serial));
        scripts_.erase(script);
        return ScriptDestroy(script);
    }
    default: {
        GrammarState* g = static_cast<GrammarState*>(record);
        g->handles--;
        note("grammar " + std::to_string(g - grammars_) + " left " + std::to_string(g->handles));
        // The other grammar passes its changes on to this one no more: the pointer would outlive it.
        RC rc = g->handles == 0 ? dropForwardersTo(static_cast<int>(g - grammars_)) : RC_SUCCESS;
        if (rc != RC_SUCCESS)
            return rc;
        rc = GrammarDestroy(g->grammar, this);
        if (g->handles == 0)
            grammarReleased(*g);
        return rc;
    }
    }
}

// The last operations, for the report of a disagreement.
void ModelImpl::remember()
{
    history_.push_back(std::to_string(steps_) + " " + operation_ + " " + detail_);
    if (history_.size() > historyLength_)
        history_.erase(history_.begin());
}

std::string ModelImpl::withHistory(const std::string& problem) const
{
    std::string text = problem + "\nlast steps:";
    for (const std::string& line : history_)
        text += "\n  " + line;
    return text;
}

bool ModelImpl::vetoHere()
{
    const int call = beforeCalls_++;
    if (call != vetoAt_)
        return false;
    vetoedCall_ = call;
    return true;
}

std::string ModelImpl::label(Structure* s)
{
    if (s == nullptr)
        return "none";
    auto found = structures_.find(s);
    if (found == structures_.end())
        return "structure ?";
    return "structure #" + std::to_string(found->second.serial);
}

std::string ModelImpl::label(StructureElement* e)
{
    if (e == nullptr)
        return "none";
    auto found = elements_.find(e);
    if (found == elements_.end())
        return "element ?";
    return "element #" + std::to_string(found->second.serial);
}

bool ModelImpl::live(Structure* s) const
{
    auto found = structures_.find(s);
    return s != nullptr && found != structures_.end() && !found->second.torn;
}

bool ModelImpl::usable(StructureElement* e) const
{
    auto found = elements_.find(e);
    return e != nullptr && found != elements_.end() && usable(found->second);
}

// Not emptied, and not the element of a structure that has ended.
bool ModelImpl::usable(const ElemState& state) const
{
    return !state.emptied && (state.standsFor == nullptr || live(state.standsFor));
}

// A structure's alignment filler holds a handle on it.
int ModelImpl::fillerHandles(StructureElement* e) const
{
    int count = 0;
    for (const auto& s : structures_)
        if (!s.second.torn && s.second.filler == e)
            count++;
    return count;
}

int ModelImpl::referrersOf(StructureElement* e) const
{
    int count = elements_.at(e).referrers;
    for (const auto& s : structures_)
        if (!s.second.torn && s.second.repeatCount == e)
            count++;
    return count;
}

int ModelImpl::elementHandles(StructureElement* e) const
{
    const ElemState& state = elements_.at(e);
    return state.handles + (state.holder != nullptr ? 1 : 0) + referrersOf(e) + fillerHandles(e);
}

ModelImpl::StructureHeld ModelImpl::structureHeld() const
{
    StructureHeld held;
    for (const auto& s : structures_)
        if (!s.second.torn) {
            if (s.second.repeatCount != nullptr)
                held.referrers[s.second.repeatCount]++;
            if (s.second.filler != nullptr)
                held.handles[s.second.filler]++;
        }
    return held;
}

int ModelImpl::countIn(const std::map<StructureElement*, int>& counts, StructureElement* e)
{
    auto found = counts.find(e);
    return found != counts.end() ? found->second : 0;
}

// Handles that keep an element whole: referrers keep only its record.
int ModelImpl::elementHandles(StructureElement* e, const ElemState& state, const StructureHeld& held) const
{
    return state.handles + (state.holder != nullptr ? 1 : 0) + countIn(held.handles, e);
}

int ModelImpl::elementReferrers(StructureElement* e, const ElemState& state, const StructureHeld& held) const
{
    return state.referrers + countIn(held.referrers, e);
}

// The element of a live structure stays whole without handles.
bool ModelImpl::keptWhole(StructureElement* e) const
{
    const ElemState& state = elements_.at(e);
    return state.standsFor != nullptr && live(state.standsFor);
}

// Handles on a structure, less the one an observer stands for.
int ModelImpl::structureHandles(Structure* s) const
{
    const StructState& state = structures_.at(s);
    const GrammarState& g = grammars_[state.grammar];
    int count = state.handles;
    // Referrers on its element (repeat counts, offsets) do not keep a structure.
    if (state.own != nullptr && usable(state.own) && elementHandles(state.own) - referrersOf(state.own) > 0)
        count++;
    if (g.alive && g.start == s)
        count++;
    if (g.alive && state.root)
        count++;
    return count;
}

void ModelImpl::tearDown(Structure* s)
{
    StructState& state = structures_[s];
    state.torn = true;
    // The elements it held lose their observers, whoever else holds them.
    for (StructureElement* e : state.list) {
        elements_[e].holder = nullptr;
        elements_[e].token = false;
        elements_[e].observed = false;
        // A structure listed here is defined nowhere once the list goes.
        Structure* listed = elements_[e].standsFor;
        if (listed != nullptr && structures_.count(listed) != 0 && structures_[listed].enclosing == s)
            structures_[listed].enclosing = nullptr;
    }
    state.list.clear();
    state.parent = nullptr;
    state.enclosing = nullptr;
    state.filler = nullptr;
    state.repeatCount = nullptr;
    state.observer = false;
    // The structure's internal reference on its own element goes.
    if (state.own != nullptr && elements_.count(state.own) != 0)
        elements_[state.own].internalReleased = true;
    // Structures defined in it keep the link as a use, or are taken out as a removal takes them out.
    for (auto& other : structures_)
        if (!other.second.torn && other.second.enclosing == s)
            enclosedByEnded_.insert(other.first);
}

void ModelImpl::empty(StructureElement* e)
{
    ElemState& state = elements_[e];
    state.emptied = true;
    setParent(e, nullptr);
    state.token = false;
    state.observed = false;
}

// A new parent link; the old parent's internal reference goes.
void ModelImpl::setParent(StructureElement* e, StructureElement* parent)
{
    ElemState& state = elements_[e];
    if (state.parent != nullptr && state.parent != parent)
        elements_[state.parent].internalReleased = true;
    state.parent = parent;
}

// Internal references on each element, less the test's: its structure's while the structure lasts, and
// one per element naming it as parent.
std::map<StructureElement*, int> ModelImpl::internalsLinked() const
{
    std::map<StructureElement*, int> linked;
    for (const auto& s : structures_)
        if (s.second.own != nullptr && !s.second.torn)
            linked[s.second.own]++;
    for (const auto& other : elements_)
        if (other.second.parent != nullptr)
            linked[other.second.parent]++;
    return linked;
}

// Carries out what dropped references lead to: structures at their floor are torn down, elements
// without handles (and not kept whole) are emptied.
void ModelImpl::settle()
{
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto& s : structures_)
            if (!s.second.torn && structureHandles(s.first) < 1) {
                tearDown(s.first);
                changed = true;
            }
        const StructureHeld held = structureHeld();
        const std::map<StructureElement*, int> linked = internalsLinked();
        for (auto& e : elements_) {
            if (e.second.emptied)
                continue;
            if (elementHandles(e.first, e.second, held) > 0) {
                e.second.handled = true;
                continue;
            }
            // Without handles, any reference that goes empties it; one that never had any stays whole
            // until then. Referrers alone keep it whole only until one goes, or a handle it had.
            auto links = linked.find(e.first);
            const bool lastInternalWent = e.second.internalReleased && e.second.internal == 0 &&
                                          (links == linked.end() || links->second == 0);
            if (elementReferrers(e.first, e.second, held) > 0) {
                e.second.referred = true;
                if (!e.second.handled && !lastInternalWent)
                    continue;
            }
            if ((e.second.handled || e.second.referred || lastInternalWent) && !keptWhole(e.first)) {
                empty(e.first);
                changed = true;
            }
        }
    }
}

void ModelImpl::grammarReleased(GrammarState& g)
{
    g.alive = false;
    g.depth = 0;
    g.hooks.clear();
    g.start = nullptr;
    // Its scripts tell nobody any more.
    for (auto& script : scripts_)
        if (script.second.context == &g - grammars_)
            script.second.context = -1;
}

Structure* ModelImpl::track(Structure* s, int grammar)
{
    StructState state;
    state.serial = ++serial_;
    state.grammar = grammar;
    auto old = structures_.find(s);
    if (old != structures_.end() && old->second.frees != 1 && freeProblem_.empty())
        freeProblem_ = label(s) + " was freed " + std::to_string(old->second.frees) +
                       " times before its address came back; ";
    // One that ended inside the operation now being read back ends in the model too.
    if (old != structures_.end() && !old->second.torn)
        tearDown(s);
    // What stood for the structure that had the address went with it.
    for (auto& e : elements_)
        if (e.second.standsFor == s) {
            e.second.standsFor = nullptr;
            e.second.emptied = true;
        }
    structures_[s] = state;
    return s;
}

StructureElement* ModelImpl::track(StructureElement* e, STRUCTURE_ELEMENT_TYPE kind)
{
    ElemState state;
    state.serial = ++serial_;
    state.kind = kind;
    auto old = elements_.find(e);
    if (old != elements_.end() && old->second.frees != 1 && freeProblem_.empty())
        freeProblem_ = label(e) + " was freed " + std::to_string(old->second.frees) +
                       " times before its address came back; ";
    // The structure whose own element had the address lost it with it.
    if (old != elements_.end())
        for (auto& s : structures_)
            if (s.second.own == e)
                s.second.own = nullptr;
    elements_[e] = state;
    return e;
}

void ModelImpl::createGrammar(int index)
{
    GrammarState& g = grammars_[index];
    if (GrammarCreate(&g.grammar, nullptr, index == 0, "model", this) != RC_SUCCESS) {
        problem_ = "GrammarCreate failed";
        return;
    }
    g.handles = 1;
    Structure* root = nullptr;
    GrammarQueryRootNode(g.grammar, &root);
    track(root, index);
    structures_[root].root = true;
    structures_[root].ownNamed = true;
    StructureElement* filler = nullptr;
    StructureQueryAlignmentElement(root, &filler);
    if (filler == nullptr) {
        problem_ = "the root structure has no alignment filler";
        return;
    }
    track(filler, ELEMENT_BINARY);
    elements_[filler].handled = true;
    structures_[root].filler = filler;
    fillerNames_[filler] = {true, "Alignment"};
    GrammarAddChangeCallback(g.grammar, onGrammarChange, this);
    g.hooks.push_back({Hook::RECORDER, 0});
    StructureSetCallbackData(root, nullptr, nullptr, onStructureChange);
}

// Records the engine has freed once, after their end, leave the model.
void ModelImpl::forgetFreed()
{
    for (auto s = structures_.begin(); s != structures_.end();)
        if (s->second.torn && s->second.frees == 1 && s->second.uses == 0) {
            s = structures_.erase(s);
        } else {
            ++s;
        }
    for (auto e = elements_.begin(); e != elements_.end();)
        if (e->second.emptied && e->second.frees == 1 && e->second.internal == 0) {
            e = elements_.erase(e);
        } else {
            ++e;
        }
}

// Addresses order the maps; the serial keeps a run the same from one process to the next.
void ModelImpl::inSerialOrder(std::vector<Structure*>* records) const
{
    std::sort(records->begin(), records->end(), [this](Structure* a, Structure* b) {
        return structures_.at(a).serial < structures_.at(b).serial;
    });
}

void ModelImpl::inSerialOrder(std::vector<StructureElement*>* records) const
{
    std::sort(records->begin(), records->end(), [this](StructureElement* a, StructureElement* b) {
        return elements_.at(a).serial < elements_.at(b).serial;
    });
}

std::vector<Structure*> ModelImpl::liveStructures(int grammar, bool roots) const
{
    std::vector<std::pair<int, Structure*>> found;
    for (const auto& s : structures_)
        if (!s.second.torn && (grammar < 0 || s.second.grammar == grammar) && (roots || !s.second.root))
            found.push_back({s.second.serial, s.first});
    return bySerial(&found);
}

std::vector<StructureElement*> ModelImpl::allUsableElements() const
{
    return usableElements([](StructureElement*, const ElemState&) { return true; });
}

// A name from the pool, a sibling's name in `structure`, or none.
std::string ModelImpl::pickName(Structure* structure, bool* none)
{
    *none = false;
    const uint32_t choice = choose_.below(10);
    if (choice == 0) {
        *none = true;
        return std::string();
    }
    if (choice < 4 && live(structure) && !structures_[structure].list.empty()) {
        TarnString* name = nullptr;
        StructureElementQueryName(pick(structures_[structure].list), &name);
        if (name != nullptr)
            return textOf(name);
    }
    return pick(namePool());
}

// A binary element, mostly one in a list, so that neighbours to merge into come about.
StructureElement* ModelImpl::pickBinary(bool listed)
{
    auto binary = [](StructureElement*, const ElemState& state) { return state.kind == ELEMENT_BINARY; };
    auto inList = [](StructureElement*, const ElemState& state) {
        return state.kind == ELEMENT_BINARY && state.holder != nullptr;
    };
    StructureElement* e = listed && choose_.chance(75) ? pick(usableElements(inList)) : nullptr;
    return e != nullptr ? e : pick(usableElements(binary));
}

// A length: mostly a small fixed one, else from the edge values.
int64_t ModelImpl::pickLength()
{
    if (choose_.chance(50))
        return 1 + choose_.below(24);
    return pick(lengthValues());
}

// An index for a list of `count`: mostly inside (or one past for insertion), now and then outside.
int32_t ModelImpl::pickIndex(int32_t count, bool insertion)
{
    static const int32_t hostile[] = {-1, INT32_MIN, INT32_MAX};
    if (choose_.chance(8)) {
        if (choose_.chance(50))
            return insertion ? count + 1 : count;
        return hostile[choose_.below(3)];
    }
    const int32_t room = insertion ? count + 1 : count;
    return room == 0 ? 0 : static_cast<int32_t>(choose_.below(static_cast<uint32_t>(room)));
}

bool ModelImpl::lookup(Structure* s, const std::string* name, StructureElement** found)
{
    Text text(name);
    bool present = false;
    *found = nullptr;
    StructureQueryElementByName(s, text.get(), found, &present);
    return present;
}

bool ModelImpl::taken(Structure* s, const std::string& name)
{
    StructureElement* found = nullptr;
    return lookup(s, &name, &found);
}

bool ModelImpl::nameOf(StructureElement* e, std::string* name)
{
    TarnString* text = nullptr;
    StructureElementQueryName(e, &text);
    *name = textOf(text);
    return text != nullptr;
}

std::string ModelImpl::predictUnique(Structure* s, const std::string& name, bool bracketed)
{
    const std::string open = bracketed ? "<" : "";
    const std::string close = bracketed ? ">" : "";
    const size_t room = 255 - open.size() - close.size();
    std::string candidate = open + cutUtf8(name, room) + close;
    for (int n = 1; taken(s, candidate) && n < 100000; n++) {
        const std::string suffix = "-" + std::to_string(n);
        candidate = open + cutUtf8(name, room - suffix.size()) + suffix + close;
    }
    return candidate;
}

// Names of every element in a live list and of every live structure, to see that nothing changed.
std::map<const void*, std::pair<bool, std::string>> ModelImpl::nameSnapshot()
{
    std::map<const void*, std::pair<bool, std::string>> names;
    for (const auto& s : structures_) {
        if (s.second.torn)
            continue;
        for (StructureElement* e : s.second.list) {
            std::string name;
            const bool present = nameOf(e, &name);
            names[e] = {present, name};
        }
        TarnString* name = nullptr;
        StructureQueryName(s.first, &name);
        names[s.first] = {name != nullptr, textOf(name)};
    }
    return names;
}

ModelImpl::LengthRead ModelImpl::lengthOf(StructureElement* e, bool inherit)
{
    const LENGTH_DATA* data = nullptr;
    StructureElementQueryEffectiveLengthData(e, &data, inherit);
    LengthRead read;
    if (data != nullptr) {
        read.set = data->isSet;
        read.text = data->expressionText != nullptr;
        read.value = data->value;
        read.unit = data->unit;
    }
    return read;
}

bool ModelImpl::unusedOf(StructureElement* e)
{
    bool unused = false;
    StructureElementQueryUnused(e, &unused);
    return unused;
}

bool ModelImpl::structureChainHas(Structure* from, Structure* target, bool enclosing) const
{
    int guard = 0;
    for (Structure* s = from; s != nullptr && guard < 10000; guard++) {
        if (s == target)
            return true;
        auto found = structures_.find(s);
        if (found == structures_.end())
            return false;
        s = enclosing ? found->second.enclosing : found->second.parent;
    }
    return false;
}

bool ModelImpl::elementChainHas(StructureElement* from, StructureElement* target) const
{
    int guard = 0;
    for (StructureElement* e = from; e != nullptr && guard < 10000; guard++) {
        if (e == target)
            return true;
        auto found = elements_.find(e);
        if (found == elements_.end())
            return false;
        e = found->second.parent;
    }
    return false;
}

// Own filler, else the parent's, else the enclosing structure's. Parent and enclosing links together
// may go round (A extends B, B inside A), so each question walks with its own record of where it has
// been: a structure already asked has nothing more to say.
StructureElement* ModelImpl::effectiveFiller(Structure* s, std::set<Structure*>* asked)
{
    if (s == nullptr || !asked->insert(s).second)
        return nullptr;
    auto found = structures_.find(s);
    if (found == structures_.end())
        return nullptr;
    StructureElement* filler = found->second.filler;
    if (filler == nullptr)
        filler = effectiveFiller(found->second.parent, asked);
    if (filler == nullptr)
        filler = effectiveFiller(found->second.enclosing, asked);
    return filler;
}

StructureElement* ModelImpl::effectiveFiller(Structure* s)
{
    std::set<Structure*> asked;
    return effectiveFiller(s, &asked);
}

// The start structures first, then the links and lists of the structures still held, reached from what
// the test and the grammars hold through the lists; what is not reached ended (its elements lose their
// observers). Records the engine made inside the operation (derived or copied elements, the structures
// they stand for) join the model as the lists show them; the parent links are read last, of what is
// still whole.
void ModelImpl::resync()
{
    for (GrammarState& g : grammars_)
        if (g.alive) {
            Structure* start = nullptr;
            GrammarQueryStartNode(g.grammar, &start);
            g.start = start;
        }
    settle(); // an old start structure the change let go may be gone
    // Only structures something is known to hold are read: the test's, the grammars' roots and start
    // structures, those whose element the test holds, and those standing in the lists of these. A
    // structure the operation took out of every list may be gone.
    std::vector<Structure*> pending;
    for (Structure* s : liveStructures()) {
        StructState& state = structures_[s];
        const GrammarState& g = grammars_[state.grammar];
        const bool ownHeld = state.own != nullptr && usable(state.own) && elements_[state.own].handles > 0;
        if (state.handles > 0 || (g.alive && (state.root || g.start == s)) || ownHeld)
            pending.push_back(s);
    }
    std::set<Structure*> reached(pending.begin(), pending.end());
    std::set<Structure*> adopted;
    std::map<Structure*, std::vector<StructureElement*>> lists;
    for (size_t k = 0; k < pending.size(); k++) {
        Structure* s = pending[k];
        if (adopted.count(s) == 0)
            readLinks(s);
        int32_t count = 0;
        StructureQueryElementCount(s, &count);
        std::vector<StructureElement*>& list = lists[s];
        for (int32_t i = 0; i < count; i++) {
            StructureElement* e = nullptr;
            StructureQueryElementByIndex(s, i, &e);
            // A freed record may have left its address to a new one.
            auto known = elements_.find(e);
            if (known == elements_.end() || !usable(e) || known->second.frees > 0) {
                Structure* nested = adoptElement(e);
                uint32_t id = 0;
                StructureElementQueryId(e, &id);
                if (id != 0)
                    elements_[e].idGrammar = structures_[s].grammar;
                if (nested != nullptr)
                    adopted.insert(nested);
            }
            list.push_back(e);
            Structure* nested = elements_[e].standsFor;
            if (nested != nullptr && reached.insert(nested).second)
                pending.push_back(nested);
        }
    }
    // What nothing holds any more ended with the operation, its elements' observers with it.
    for (Structure* s : liveStructures())
        if (reached.count(s) == 0)
            tearDown(s);
    for (Structure* s : pending)
        for (StructureElement* e : structures_[s].list)
            elements_[e].holder = nullptr;
    for (Structure* s : pending) {
        structures_[s].list = lists[s];
        for (StructureElement* e : lists[s])
            elements_[e].holder = s;
    }
    // A structure listed with a name keeps it as its own (so does one without parent, trivially).
    for (Structure* s : pending) {
        StructState& state = structures_[s];
        TarnString* name = nullptr;
        StructureQueryName(s, &name);
        const bool listed = state.own != nullptr && elements_[state.own].holder != nullptr;
        if (state.parent == nullptr || (adopted.count(s) != 0 && listed))
            state.ownNamed = name != nullptr;
    }
    settle();
    // What is still whole is safe to read.
    for (StructureElement* e : allUsableElements()) {
        StructureElement* parent = nullptr;
        StructureElementQueryParent(e, &parent);
        setParent(e, parent);
    }
    settle();
}

// A structure's links as the engine has them. A new parent makes a listed structure without a name of
// its own take the parent's, as a parent change does.
void ModelImpl::readLinks(Structure* s)
{
    StructState& state = structures_[s];
    Structure* link = nullptr;
    StructureQueryParent(s, &link);
    parentTaken(s, link);
    link = nullptr;
    StructureQueryEnclosingStructure(s, &link);
    state.enclosing = link;
    StructureElement* repeat = nullptr;
    StructureQueryRepeatCountElement(s, &repeat);
    state.repeatCount = repeat;
    int32_t floating = 0;
    StructureQueryFloatingStructureCount(s, &floating);
    state.floating = floating;
}

// The structure an element stands for (its own element), from the kind's data: NULL for other kinds.
Structure* ModelImpl::ownedStructure(StructureElement* e)
{
    const ElementKindData* data = StructureElementQueryKindData(e);
    if (data == nullptr || data->kind != ELEMENT_STRUCTURE || !data->structure.standsFor)
        return nullptr;
    return data->structure.structure;
}

// An element the engine made joins the model; so does the structure it stands for, when that one is new
// (returned, so that its list is read too).
Structure* ModelImpl::adoptElement(StructureElement* e)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(e, &kind);
    track(e, kind);
    elements_[e].handled = true;
    elements_[e].unusedKnown = false;
    Structure* t = ownedStructure(e);
    if (t == nullptr)
        return nullptr;
    Structure* made = nullptr;
    if (!live(t) || structures_[t].frees > 0) {
        adoptStructure(t);
        made = t;
    }
    elements_[e].standsFor = t;
    structures_[t].own = e;
    return made;
}

void ModelImpl::adoptStructure(Structure* t)
{
    Grammar* grammar = nullptr;
    StructureQueryGrammar(t, &grammar);
    track(t, grammar == grammars_[1].grammar ? 1 : 0);
    note("made " + label(t));
    StructureSetCallbackData(t, nullptr, nullptr, onStructureChange);
    readLinks(t);
    TarnString* name = nullptr;
    StructureQueryName(t, &name);
    structures_[t].ownNamed = structures_[t].parent == nullptr && name != nullptr;
}

} // namespace grammar_model
